// The panel's page: the viewer's real window and rows as the server reads them, a handset model
// turned by the mouse, charts, a recording to play and the viewer's boxes. Everything it loads
// comes from the panel's own server.
"use strict";

const READINGS = ["AngleX", "AngleY", "TiltX", "TiltY", "TiltZ"];
const EVENT_ROWS = ["Orient.", "Gesture", "Touch"];
const SPAN_S = 30;
const GRAVITY_PER_S = 20;
const FOLLOW_AFTER_MS = 600;      // the model follows the handset once the mouse has let go this long
const DEG_PER_PIXEL = 0.5;        // 180 pixels are a quarter turn
const MODEL_FPS = 15;

const $ = (id) => document.getElementById(id);
const panel = { pictures: 0, seq: 0, state: null, events: [], sent: 0, playNote: null };
window.panel = panel;

let ws = null;
// The phone page's addresses as QR codes, while its phone has sent nothing: made again only
// when the addresses change.
let liveCodesShown = "";
function showLiveCodes(codes) {
  const key = codes.map(([address]) => address).join(" ");
  if (key === liveCodesShown) return;
  liveCodesShown = key;
  const box = $("live-codes");
  box.textContent = "";
  box.hidden = codes.length === 0;
  for (const [address, uri] of codes) {
    const figure = document.createElement("figure");
    const img = document.createElement("img");
    img.src = uri;
    img.alt = "QR code of " + address;
    const caption = document.createElement("figcaption");
    caption.textContent = address;
    figure.append(img, caption);
    box.appendChild(figure);
  }
}

function send(msg) {
  if (ws && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify(msg));
    panel.sent++;
  }
}

// ---------------------------------------------------------------------------------------------
// The window's picture

let pictureUrl = null;
let screenAt = 0;
const SCREEN_EVERY_MS = 500;
const screenCanvas = document.createElement("canvas");
screenCanvas.width = 240;
screenCanvas.height = 320;

function drawScreenPlaceholder() {
  const c = screenCanvas.getContext("2d");
  c.fillStyle = "#e8e8e8";
  c.fillRect(0, 0, 240, 320);
  c.fillStyle = "#1f3b63";
  c.fillRect(0, 0, 240, 26);
  c.fillStyle = "#fff";
  c.font = "bold 15px sans-serif";
  c.fillText("Vantrelix", 8, 18);
}
drawScreenPlaceholder();

function showPicture(data) {
  const seq = new DataView(data, 0, 4).getUint32(0);
  const blob = new Blob([data.slice(4)], { type: "image/png" });
  const url = URL.createObjectURL(blob);
  const img = new Image();
  img.src = url;
  img.decode().then(() => {
    const shown = $("window");
    shown.src = url;
    if (pictureUrl) URL.revokeObjectURL(pictureUrl);
    pictureUrl = url;
    panel.pictures++;
    panel.seq = seq;
    requestAnimationFrame(() => {
      send({ do: "shown", seq: seq });
      // The model's screen is a small copy: it follows at a slower pace, so that drawing the
      // model does not hold up the window's own picture.
      const now = performance.now();
      if (model && now - screenAt >= SCREEN_EVERY_MS) {
        screenAt = now;
        screenCanvas.getContext("2d").drawImage(img, 0, 0, 240, 320);
        model.screenTexture.needsUpdate = true;
        model.redraw = true;
      }
    });
  }).catch(() => URL.revokeObjectURL(url));
}

function savePicture() {
  if (!pictureUrl) return;
  const a = document.createElement("a");
  const t = new Date().toISOString().replace(/[-:]/g, "").replace("T", "-").slice(0, 15);
  a.href = pictureUrl;
  a.download = "vantrelix-" + t + ".png";
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// ---------------------------------------------------------------------------------------------
// The handset model. The scene is seen from above a desk: the world's down points into the page
// (-z), so lying face up the handset shows its screen, and a drag across the page turns it
// about the page's vertical axis.

let model = null;

function makeModel() {
  const holder = $("model");
  const width = holder.clientWidth, height = holder.clientHeight;
  let renderer;
  try {
    renderer = new THREE.WebGLRenderer({ antialias: false });
  } catch (e) {
    holder.textContent = "This browser cannot draw the 3D model (no WebGL); the buttons and keys still work.";
    return null;
  }
  renderer.setSize(width, height);
  holder.appendChild(renderer.domElement);
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0xdfe4ea);
  const camera = new THREE.PerspectiveCamera(35, width / height, 0.1, 100);
  camera.position.set(0, -3.2, 11);
  camera.up.set(0, 1, 0);
  camera.lookAt(0, 0, 0);
  scene.add(new THREE.AmbientLight(0xffffff, 0.55));
  const light = new THREE.DirectionalLight(0xffffff, 0.6);
  light.position.set(3, 4, 10);
  scene.add(light);

  // The desk below, for a sense of which way is down.
  const grid = new THREE.GridHelper(12, 12, 0x9aa5b4, 0xbfc7d2);
  grid.rotation.x = Math.PI / 2;
  grid.position.z = -2.6;
  scene.add(grid);

  const handset = new THREE.Group();
  const body = new THREE.Mesh(new THREE.BoxGeometry(2.4, 4.6, 0.45),
    new THREE.MeshPhongMaterial({ color: 0x2b2f36, shininess: 40 }));
  handset.add(body);
  const screenTexture = new THREE.CanvasTexture(screenCanvas);
  // Not a power of two: no mipmaps, so WebGL takes it as it is.
  screenTexture.magFilter = THREE.NearestFilter;
  screenTexture.minFilter = THREE.LinearFilter;
  screenTexture.generateMipmaps = false;
  const screen = new THREE.Mesh(new THREE.PlaneGeometry(1.95, 2.6),
    new THREE.MeshBasicMaterial({ map: screenTexture }));
  screen.position.set(0, 0.68, 0.226);
  handset.add(screen);
  const ring = new THREE.Mesh(new THREE.RingGeometry(0.28, 0.52, 40),
    new THREE.MeshPhongMaterial({ color: 0x8d96a3, side: THREE.DoubleSide }));
  ring.position.set(0, -1.45, 0.227);
  handset.add(ring);
  const centre = new THREE.Mesh(new THREE.CircleGeometry(0.22, 32),
    new THREE.MeshPhongMaterial({ color: 0xc9ced6 }));
  centre.position.set(0, -1.45, 0.228);
  handset.add(centre);
  // The top edge, so that upside down is told from upright at a glance.
  const earpiece = new THREE.Mesh(new THREE.BoxGeometry(0.6, 0.08, 0.02),
    new THREE.MeshBasicMaterial({ color: 0x111111 }));
  earpiece.position.set(0, 2.12, 0.23);
  handset.add(earpiece);
  scene.add(handset);

  const m = { renderer, scene, camera, handset, screenTexture, target: null, dragging: false,
    lastDrag: 0, gravityDue: 0, gravityTimer: null };
  attachDrag(m, holder);
  // Drawn only when something of it changed: a software-drawn scene at every frame would take
  // the page's thread from its clicks.
  const drawn = new THREE.Quaternion(2, 0, 0, 0);
  let drawnAt = 0;
  function frame(now) {
    requestAnimationFrame(frame);
    // At most MODEL_FPS drawings a second (a drag is drawn at once).
    if (!m.dragging && now - drawnAt < 1000 / MODEL_FPS) return;
    if (!m.dragging && m.target) {
      handset.quaternion.slerp(m.target, 0.6);
      if (handset.quaternion.angleTo(m.target) < 0.002) {
        handset.quaternion.copy(m.target);
        m.target = null;
      }
    }
    if (m.redraw || !handset.quaternion.equals(drawn)) {
      m.redraw = false;
      drawn.copy(handset.quaternion);
      drawnAt = now;
      renderer.render(scene, camera);
    }
  }
  requestAnimationFrame(frame);
  return m;
}

const WORLD_DOWN = () => new THREE.Vector3(0, 0, -1);

// The gravity the model's pose implies, in the handset's own axes (x right of the screen, y to
// its top, z out of it), in milli-g.
function modelGravity(q) {
  const g = WORLD_DOWN().applyQuaternion(q.clone().inverse());
  return [Math.round(g.x * 1000), Math.round(g.y * 1000), Math.round(g.z * 1000)];
}

function attachDrag(m, holder) {
  let last = null;
  holder.addEventListener("pointerdown", (e) => {
    last = [e.clientX, e.clientY];
    m.dragging = true;
    m.target = null;
    holder.classList.add("dragging");
    holder.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  holder.addEventListener("pointermove", (e) => {
    if (!m.dragging || !last) return;
    const dx = e.clientX - last[0], dy = e.clientY - last[1];
    last = [e.clientX, e.clientY];
    const rad = DEG_PER_PIXEL * Math.PI / 180;
    const turn = new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(0, 1, 0), dx * rad);
    const tip = new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(1, 0, 0), dy * rad);
    m.handset.quaternion.premultiply(turn).premultiply(tip);
    m.lastDrag = performance.now();
    queueGravity(m);
  });
  const end = (e) => {
    if (!m.dragging) return;
    m.dragging = false;
    last = null;
    holder.classList.remove("dragging");
    m.lastDrag = performance.now();
    queueGravity(m);
  };
  holder.addEventListener("pointerup", end);
  holder.addEventListener("pointercancel", end);
}

// At most GRAVITY_PER_S a second: the newest pose goes when the next one may.
function queueGravity(m) {
  if (m.gravityTimer) return;
  const wait = Math.max(0, m.gravityDue - performance.now());
  m.gravityTimer = setTimeout(() => {
    m.gravityTimer = null;
    m.gravityDue = performance.now() + 1000 / GRAVITY_PER_S;
    send({ do: "gravity", g: modelGravity(m.handset.quaternion) });
  }, wait);
}

// The handset moved by something else (the demo, a recording, a pose): a small move turns the
// model the least way that gives it the handset's gravity; a jump (a pose) puts it as that pose
// is seen from the front, upright on the page, so that a drag across the page from face up
// turns it about its own long axis.
const JUMP_RAD = 0.5;

function followReading(reading) {
  if (!model || !reading || model.dragging || model.gravityTimer) return;
  if (performance.now() - model.lastDrag < FOLLOW_AFTER_MS) return;
  const want = new THREE.Vector3(reading[0], reading[1], reading[2]);
  if (want.length() < 100) return;
  want.normalize();
  const base = model.target || model.handset.quaternion;
  const now = WORLD_DOWN().applyQuaternion(base.clone().inverse());
  const angle = now.angleTo(want);
  if (angle < 0.01) return;
  if (angle > JUMP_RAD) {
    model.target = new THREE.Quaternion().setFromUnitVectors(want, WORLD_DOWN());
  } else {
    const r = new THREE.Quaternion().setFromUnitVectors(now, want);
    model.target = base.clone().multiply(r.inverse());
  }
}

// ---------------------------------------------------------------------------------------------
// Charts

let charts = null;
const history = { t0: null, samples: [], last: {} };

function makeCharts() {
  const colours = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"];
  const line = (canvas, names, first, title) => new Chart($(canvas).getContext("2d"), {
    type: "line",
    data: { datasets: names.map((n, i) => ({ label: n, data: [], borderColor: colours[first + i],
      backgroundColor: colours[first + i], borderWidth: 1.5, pointRadius: 0, stepped: true })) },
    options: { animation: false, parsing: false, normalized: true, responsive: true,
      maintainAspectRatio: false,
      scales: { x: { type: "linear", min: -SPAN_S, max: 0, title: { display: false },
        ticks: { callback: (v) => v + " s" } }, y: { title: { display: true, text: title } } },
      plugins: { legend: { position: "right" }, tooltip: { enabled: false } } },
  });
  const strip = new Chart($("events").getContext("2d"), {
    type: "scatter",
    data: { datasets: EVENT_ROWS.map((n, i) => ({ label: n, data: [], pointRadius: 5,
      backgroundColor: colours[i + 2], borderColor: colours[i + 2] })) },
    options: { animation: false, parsing: false, responsive: true, maintainAspectRatio: false,
      scales: { x: { type: "linear", min: -SPAN_S, max: 0, ticks: { callback: (v) => v + " s" } },
        y: { min: -0.5, max: 2.5, reverse: true,
          afterBuildTicks: (axis) => { axis.ticks = [0, 1, 2].map((v) => ({ value: v })); },
          ticks: { callback: (v) => EVENT_ROWS[v] || "" } } },
      plugins: { legend: { display: false },
        tooltip: { callbacks: { label: (c) => c.raw.name } } } },
  });
  return { angles: line("angles", ["AngleX", "AngleY"], 0, "degrees"),
    tilts: line("tilts", ["TiltX", "TiltY", "TiltZ"], 2, "milli-g"), strip };
}

function addSample(state) {
  const values = {};
  for (const [label, text] of state.rows) values[label] = text;
  if (!state.rows.length) return;
  const t = state.t;
  for (const name of READINGS) {
    const v = parseInt(values[name], 10);
    history.samples.push([t, name, isNaN(v) ? null : v]);
  }
  for (const name of EVENT_ROWS) {
    const text = values[name] || "";
    if (text && text !== (history.last[name] || "")) {
      panel.events.push({ t, row: name, text });
      if (panel.events.length > 200) panel.events.shift();
      showEvents();
    }
    history.last[name] = text;
  }
  while (history.samples.length && history.samples[0][0] < t - SPAN_S - 5) history.samples.shift();
}

let chartsDue = 0;
function drawCharts() {
  requestAnimationFrame(drawCharts);
  const now = performance.now();
  if (!charts || now < chartsDue || !panel.state) return;
  chartsDue = now + 250;
  const end = panel.state.t + (now - panel.stateAt) / 1000;
  const byName = {};
  for (const n of READINGS) byName[n] = [];
  for (const [t, name, v] of history.samples) {
    if (v !== null) byName[name].push({ x: t - end, y: v });
  }
  for (const n of READINGS) {
    const pts = byName[n];
    if (pts.length) pts.push({ x: 0, y: pts[pts.length - 1].y });
  }
  charts.angles.data.datasets.forEach((d) => { d.data = byName[d.label]; });
  charts.tilts.data.datasets.forEach((d) => { d.data = byName[d.label]; });
  charts.strip.data.datasets.forEach((d, i) => {
    d.data = panel.events.filter((e) => e.row === EVENT_ROWS[i] && e.t >= end - SPAN_S)
      .map((e) => ({ x: e.t - end, y: i, name: e.text }));
  });
  charts.angles.update("none");
  charts.tilts.update("none");
  charts.strip.update("none");
}

function showEvents() {
  const list = $("last-events");
  list.textContent = "";
  for (const e of panel.events.slice(-8).reverse()) {
    const li = document.createElement("li");
    li.textContent = e.t.toFixed(1).padStart(7) + " s  " + e.row.padEnd(8) + " " + e.text;
    list.appendChild(li);
  }
}

// ---------------------------------------------------------------------------------------------
// State

function seconds(s) {
  if (s === null || s === undefined) return "?";
  const m = Math.floor(s / 60);
  return m + ":" + (s - m * 60).toFixed(1).padStart(4, "0");
}

// The service reports a trace's place once a second; between the reports the clock moves on at
// the trace's speed, never past its end (a loop's next report brings it back to its start).
function playingElapsed(p) {
  if (p.at === null) return null;
  const moved = p.at + (p.age + (performance.now() - panel.stateAt) / 1000) * p.speed;
  return p.total === null ? moved : Math.min(moved, p.total);
}

// What plays, after what became of the last file sent, if that has not become a play.
function showPlaying() {
  const p = panel.state && panel.state.playing;
  let text = "nothing plays";
  if (p) {
    const elapsed = playingElapsed(p);
    text = "playing " + p.kind + " " + p.name + ": " +
      (elapsed === null ? "starting" : seconds(elapsed) + " of " + seconds(p.total)) + (p.loop ? " (looping)" : "");
  }
  if (panel.playNote) text = panel.playNote + (p ? "; " + text : "");
  const playStatus = $("play-status");
  if (playStatus.textContent !== text) playStatus.textContent = text;
}
setInterval(showPlaying, 100);

function showState(state) {
  panel.state = state;
  panel.stateAt = performance.now();
  $("display").textContent = state.display ? "(virtual display " + state.display + ")" : "";
  const tbody = document.querySelector("#rows tbody");
  const rows = state.rows.length ? state.rows : READINGS.concat(EVENT_ROWS).map((n) => [n, ""]);
  if (tbody.children.length !== rows.length) {
    tbody.textContent = "";
    for (let i = 0; i < rows.length; i++) {
      const tr = document.createElement("tr");
      tr.appendChild(document.createElement("td"));
      tr.appendChild(document.createElement("td"));
      tbody.appendChild(tr);
    }
  }
  rows.forEach(([label, text], i) => {
    const tr = tbody.children[i];
    tr.dataset.row = label;
    tr.children[0].textContent = label;
    tr.children[1].textContent = text;
    tr.classList.toggle("lit", EVENT_ROWS.includes(label) && text !== "");
  });
  const sv = state.service;
  let line = sv.running
    ? "handset service: running  demo motion: " + (sv.demo ? "on" : "off") + "  wheel: " +
      (sv.wheel ? "connected" : "not connected") + (sv.trace === "playing" ? "  trace: playing" : "")
    : "handset service: ended";
  if (state.viewer !== "up") line = "viewer: " + (state.viewer === "closed" ? "window closed" : "starting") + "  " + line;
  $("service").textContent = line;
  $("service").dataset.trace = sv.trace;
  $("demo").textContent = sv.demo ? "Pause demo" : "Resume demo";
  $("restart").disabled = sv.running;
  const rec = $("rec");
  rec.hidden = !state.recording;
  if (state.recording) rec.textContent = "REC " + Math.floor(state.recording.seconds) + " s: " + state.recording.file;
  $("record").textContent = state.recording ? "Stop recording" : "Record";
  const downloads = $("downloads");
  downloads.textContent = "";
  for (const f of state.recorded) {
    const a = document.createElement("a");
    a.href = "download/" + encodeURIComponent(f.id);
    a.download = f.name;
    a.textContent = f.name;
    downloads.appendChild(a);
  }
  showPlaying();
  $("stop-play").disabled = !state.playing;
  $("live").hidden = !state.live;
  $("live").textContent = state.live ? "live feed: " + state.live : "";
  showLiveCodes(state.live_codes || []);
  $("status").textContent = state.status;
  const messages = $("messages");
  messages.textContent = "";
  for (const [n, text, error] of state.messages.slice().reverse()) {
    const li = document.createElement("li");
    li.textContent = text;
    if (error) li.className = "error";
    messages.appendChild(li);
  }
  const box = $("box");
  if (state.boxes.length) {
    $("box-caption").textContent = state.boxes[0][0];
    $("box-text").textContent = state.boxes[0][1];
    box.hidden = false;
  } else {
    box.hidden = true;
  }
  addSample(state);
  followReading(state.reading);
}

// ---------------------------------------------------------------------------------------------
// Recordings to play

function options() {
  return {
    speed: $("opt-speed").value, from: $("opt-from").value, to: $("opt-to").value,
    units: $("opt-units").value, time_units: $("opt-time-units").value,
    loop: $("opt-loop").checked, gravity: $("opt-gravity").checked,
  };
}

function play(file) {
  if (!file) return;
  panel.playNote = "sending " + file.name + " ...";
  showPlaying();
  fetch("upload", { method: "POST", body: file, credentials: "same-origin",
    headers: { "Content-Type": "application/octet-stream", "X-File-Name": encodeURIComponent(file.name) } })
    .then((r) => r.json().then((j) => [r.ok, j]))
    .then(([ok, j]) => {
      if (!ok) throw new Error(j.error || "refused");
      panel.playNote = null;
      send({ do: "play", upload: j.upload, options: options() });
    })
    .catch((e) => { panel.playNote = "not played: " + e.message; showPlaying(); });
}

// ---------------------------------------------------------------------------------------------
// Controls and keys

const ARROWS = { ArrowRight: [1, 0, 0], ArrowLeft: [-1, 0, 0], ArrowUp: [0, 1, 0], ArrowDown: [0, -1, 0] };
const POSES = ["landscape", "reverse-landscape", "portrait", "upside-down", "face-down", "face-up"];
const TOUCH_KEYS = { l: "left", r: "right", w: "wheel", c: "centre" };
const TURN_KEYS = { ".": 5, ",": -5, ">": 1, "<": -1 };

function answerBox() {
  if (panel.state && panel.state.boxes.length) send({ do: "answer" });
}

function quit() {
  send({ do: "quit" });
  $("status").textContent = "closing the viewer...";
}

function keys(e) {
  const tag = e.target.tagName;
  if (tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA" || e.ctrlKey || e.metaKey || e.altKey) return;
  const k = e.key;
  if (k === "Enter") { answerBox(); e.preventDefault(); return; }
  if (tag === "BUTTON" && k === " ") return;
  if (k >= "1" && k <= "6") send({ do: "pose", name: POSES[+k - 1] });
  else if (ARROWS[k]) send({ do: "tilt", axis: ARROWS[k], deg: e.shiftKey ? 1 : 10 });
  else if (TURN_KEYS[k]) send({ do: "turn", deg: TURN_KEYS[k] });
  else if (k === "x") send({ do: "shake" });
  else if (k === "[") send({ do: "gesture", way: "ccw" });
  else if (k === "]") send({ do: "gesture", way: "cw" });
  else if (TOUCH_KEYS[k]) send({ do: "touch", area: TOUCH_KEYS[k] });
  else if (k === " ") send({ do: "demo" });
  else if (k === "R") send({ do: "record" });
  else if (k === "s") savePicture();
  else if (k === ":") $("command").focus();
  else if (k === "h") send({ do: "service" });
  else if (k === "q") { if (window.confirm("Quit the panel: close the viewer and stop everything?")) quit(); }
  else return;
  e.preventDefault();
}

function wire() {
  document.querySelectorAll("[data-pose]").forEach((b) =>
    b.addEventListener("click", (e) => {
      // When the click came, on the machine's clock, for the bench.
      panel.clickedAt = performance.timeOrigin + e.timeStamp;
      send({ do: "pose", name: b.dataset.pose });
    }));
  document.querySelectorAll("[data-gesture]").forEach((b) =>
    b.addEventListener("click", () => send({ do: "gesture", way: b.dataset.gesture })));
  document.querySelectorAll("[data-touch]").forEach((b) =>
    b.addEventListener("click", () => send({ do: "touch", area: b.dataset.touch })));
  $("shake").addEventListener("click", () => send({ do: "shake" }));
  $("demo").addEventListener("click", () => send({ do: "demo" }));
  $("restart").addEventListener("click", () => send({ do: "service" }));
  $("record").addEventListener("click", () => send({ do: "record" }));
  $("stop-play").addEventListener("click", () => send({ do: "stop" }));
  $("quit").addEventListener("click", quit);
  $("box-ok").addEventListener("click", answerBox);
  $("save-picture").addEventListener("click", savePicture);
  $("command-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const line = $("command").value.trim();
    if (line) send({ do: "command", line });
    $("command").value = "";
    $("command").blur();
  });
  $("command").addEventListener("keydown", (e) => {
    if (e.key === "Escape") { $("command").value = ""; $("command").blur(); }
  });
  $("pick").addEventListener("change", (e) => { play(e.target.files[0]); e.target.value = ""; });
  const drop = $("drop");
  ["dragenter", "dragover"].forEach((n) => drop.addEventListener(n, (e) => {
    e.preventDefault();
    drop.classList.add("over");
  }));
  ["dragleave", "drop"].forEach((n) => drop.addEventListener(n, () => drop.classList.remove("over")));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    if (e.dataTransfer && e.dataTransfer.files.length) play(e.dataTransfer.files[0]);
  });
  // A file dropped beside the zone is not opened by the browser in place of the panel.
  window.addEventListener("dragover", (e) => e.preventDefault());
  window.addEventListener("drop", (e) => e.preventDefault());
  document.addEventListener("keydown", keys);
}

function connect() {
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
  ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  ws.onmessage = (e) => {
    if (typeof e.data !== "string") { showPicture(e.data); return; }
    const msg = JSON.parse(e.data);
    if (msg.type === "state") showState(msg);
    else if (msg.type === "refused") $("status").textContent = "refused: " + msg.text;
  };
  ws.onclose = () => { $("gone").hidden = false; panel.closed = true; };
}

wire();
model = makeModel();
panel.model = model;
panel.modelGravity = () => (model ? modelGravity(model.handset.quaternion) : null);
charts = makeCharts();
requestAnimationFrame(drawCharts);
connect();
