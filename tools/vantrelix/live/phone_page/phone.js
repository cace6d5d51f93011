// The phone's motion to the PC as it comes: each devicemotion event's accelerationIncludingGravity
// and its time, one message each, over a WebSocket (or POSTs to this page's own origin when the
// WebSocket is refused); deviceorientation's beta and gamma beside it, from which the PC finds the
// sign this browser gives its accelerometer. The PC answers with what the handset shows.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const pageId = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
  const hello = { page: pageId, origin: performance.timeOrigin, agent: navigator.userAgent };
  let ws = null;
  let mode = "ws";              // "ws", or "post" once a WebSocket has been refused
  let streaming = false;
  let everOpened = false;
  let failures = 0;
  let reconnectTimer = null;
  let sentThisSecond = 0;
  let perSecond = 0;
  let wakeLock = null;
  let hiddenAt = null;
  let lastOrientationSent = 0;
  const postQueue = [];
  let postsInFlight = 0;
  const MAX_POSTS = 4;
  const MAX_QUEUED = 120;

  function say(id, text) { $(id).textContent = text; }
  function problem(text) {
    const p = $("problem");
    p.hidden = !text;
    p.textContent = text || "";
  }

  function connected() { return mode === "post" || (ws && ws.readyState === WebSocket.OPEN); }

  function connect() {
    if (mode === "post") return;
    if (ws && (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING)) return;
    clearTimeout(reconnectTimer);
    let opened = false;
    try {
      ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
    } catch (e) {
      ws = null;
      refused();
      return;
    }
    say("connection", everOpened ? "reconnecting..." : "connecting...");
    ws.onopen = () => {
      opened = true;
      failures = 0;
      ws.send(JSON.stringify(hello));
      say("connection", everOpened ? "reconnected (live)" : "connected (live)");
      everOpened = true;
      if (streaming) ws.send(JSON.stringify({ hidden: document.hidden }));
    };
    ws.onmessage = (e) => { try { shown(JSON.parse(e.data)); } catch (err) { /* not the PC's */ } };
    ws.onclose = () => {
      ws = null;
      if (!opened) failures += 1;
      if (!everOpened && failures >= 2) { refused(); return; }
      if (opened) failures = 0;
      const wait = everOpened ? Math.min(5000, 500 * Math.pow(2, Math.min(failures, 4))) : 500;
      say("connection", everOpened ? "lost; reconnecting in " + (wait / 1000) + " s" : "connecting again...");
      reconnectTimer = setTimeout(connect, wait);
    };
  }

  // The WebSocket was refused (iPhone Safari does so to a certificate whose warning was
  // accepted): the samples go as POSTs to this page's own address instead.
  function refused() {
    mode = "post";
    say("connection", "live connection refused: sending by HTTPS requests instead");
    post([]);
  }

  function send(message) {
    if (mode === "post") {
      postQueue.push(message);
      if (postQueue.length > MAX_QUEUED) postQueue.shift();
      if (postsInFlight < MAX_POSTS) post(postQueue.splice(0));
      return;
    }
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  }

  function post(messages) {
    postsInFlight += 1;
    const body = Object.assign({}, hello, { m: messages });
    fetch("/samples", { method: "POST", body: JSON.stringify(body), credentials: "same-origin",
                        headers: { "Content-Type": "application/json" } })
      .then((r) => r.ok ? r.json() : Promise.reject(new Error("the PC answered " + r.status)))
      .then((state) => { say("connection", "connected (by HTTPS requests)"); shown(state); })
      .catch((e) => say("connection", "the PC did not answer (" + e.message + "); trying on"))
      .finally(() => {
        postsInFlight -= 1;
        if (postQueue.length && postsInFlight < MAX_POSTS) post(postQueue.splice(0));
      });
  }

  function shown(state) {
    if (state.sign) say("sign", state.sign);
    const rows = state.handset;
    if (rows) {
      say("orientation", rows["Orient."] || "(none)");
      say("readings", "X " + (rows.TiltX || "?") + "  Y " + (rows.TiltY || "?") + "  Z " + (rows.TiltZ || "?") + " mg");
    }
    const other = "another page drives the handset now";
    if (state.driving === false && streaming) say("note", other);
    else if (state.driving && $("note").textContent === other) say("note", "");
  }

  function motion(e) {
    if (!streaming) return;
    const a = e.accelerationIncludingGravity;
    send({ t: e.timeStamp, a: a ? [a.x, a.y, a.z] : [null, null, null] });
    sentThisSecond += 1;
  }

  function orientation(e) {
    if (!streaming || e.beta === null || e.gamma === null) return;
    // Enough for the PC to find the sign, a tenth of the motion's rate or so.
    if (e.timeStamp - lastOrientationSent < 50) return;
    lastOrientationSent = e.timeStamp;
    send({ t: e.timeStamp, o: [e.beta, e.gamma] });
  }

  async function keepAwake() {
    if (!("wakeLock" in navigator)) { say("wake", "may sleep (this browser cannot keep it on)"); return; }
    try {
      wakeLock = await navigator.wakeLock.request("screen");
      say("wake", "kept on while streaming");
      wakeLock.addEventListener("release", () => { wakeLock = null; });
    } catch (e) {
      say("wake", "may sleep (" + e.message + ")");
    }
  }

  async function start() {
    problem("");
    // iPhone Safari asks the user, and only from within the tap itself.
    for (const kind of [window.DeviceMotionEvent, window.DeviceOrientationEvent]) {
      if (kind && typeof kind.requestPermission === "function") {
        let answer;
        try { answer = await kind.requestPermission(); } catch (e) { answer = "denied (" + e.message + ")"; }
        if (answer !== "granted") {
          problem("Motion access was refused (" + answer + "). On an iPhone: close this tab, open the " +
                  "address again and tap Start, then Allow; or Settings, Safari, Advanced, Website Data: " +
                  "remove this PC's address and try again.");
          return;
        }
      }
    }
    if (!window.isSecureContext) { problem("This page is not secure (https), so the browser gives it no motion."); return; }
    if (!window.DeviceMotionEvent) { problem("This browser gives no motion (no DeviceMotionEvent)."); return; }
    streaming = true;
    $("start").disabled = true;
    $("stop").disabled = false;
    connect();
    window.addEventListener("devicemotion", motion);
    window.addEventListener("deviceorientation", orientation);
    keepAwake();
    if (connected()) send({ hidden: false });
  }

  function stop() {
    streaming = false;
    window.removeEventListener("devicemotion", motion);
    window.removeEventListener("deviceorientation", orientation);
    send({ stop: true });
    if (wakeLock) { wakeLock.release(); wakeLock = null; }
    say("wake", "-");
    $("start").disabled = false;
    $("stop").disabled = true;
    say("note", "stopped: the handset holds its last reading");
  }

  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      hiddenAt = Date.now();
      if (streaming) send({ hidden: true });
      return;
    }
    if (!streaming) return;
    if (hiddenAt !== null) {
      say("note", "samples stopped while this page was hidden (" + Math.round((Date.now() - hiddenAt) / 1000) + " s); going on");
      hiddenAt = null;
    }
    if (mode === "ws" && !connected()) connect();
    else send({ hidden: false });
    if (!wakeLock) keepAwake();
  });
  window.addEventListener("pageshow", () => { if (streaming && !connected()) connect(); });

  setInterval(() => {
    perSecond = sentThisSecond;
    sentThisSecond = 0;
    if (streaming) say("rate", perSecond + " a second");
    if (streaming && perSecond === 0 && connected()) say("note", "no motion from this browser yet");
  }, 1000);

  // The PC closes a socket that has said nothing for 30 s (a phone gone sends no close).
  setInterval(() => { if (ws && ws.readyState === WebSocket.OPEN) ws.send('{"alive":true}'); }, 10000);

  $("start").addEventListener("click", start);
  $("stop").addEventListener("click", stop);
  connect();
})();
