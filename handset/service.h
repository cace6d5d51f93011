// The simulated handset's G-sensor service: the service event, the shared state and the
// orientation registry value it owns, the demo motion, the commands it applies, and the
// recording or live feed that moves it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commands.h"
#include "handset_shared.h"
#include "motion.h"
#include "trace.h"

namespace handset {

// The player's and the command loop's lines never interleave; each is written whole.
void PrintOut(const std::string& line);
void PrintErr(const std::string& line);  // "gsensor-service: " + line, on stderr
int64_t NowUs();                         // the performance counter, in microseconds

struct OpenedTrace {
    std::unique_ptr<TraceReader> reader;
    TraceOptions options;
    std::string name;  // as given, for messages
};

// Opens a recording and reads its header and first sample; *error names the file and line.
// Once *cancel is set (a stop came after the trace) and the opening has gone on for 50 ms (its
// first lines have not all come) it gives up.
bool OpenTrace(const std::string& name, const TraceOptions& options, OpenedTrace* out,
               std::string* error, const std::atomic<bool>* cancel = nullptr);

class Service {
public:
    bool Start(bool demo, bool ack, std::string* error);
    void Stop();
    // Applies everything but sync and quit, which the command loop handles itself. A trace's
    // opening gives up once *cancel is set.
    bool Apply(const Command& cmd, std::string* error, const std::atomic<bool>* cancel = nullptr);
    // Prints the first state line (after "ready") and from then on every change.
    void AnnounceState();
    void PlayTrace(OpenedTrace trace);
    // Stops a trace; with settle the handset holds the last sample as a pose it rests in.
    // notify is false when the caller's own change prints the state.
    void StopTrace(bool settle = false, bool notify = true);
    void SetTimingLog(FILE* f) { timing_ = f; }
    // A live feed's samples, applied as they come; the first after anything else starts a new
    // stream (the tracker from the orientation the handset has).
    bool ApplyLiveSample(const Command& cmd, std::string* error);
    void EndLive(bool settle);

private:
    class Player;  // trace_player.cpp
    void NotifyStateLocked();
    void PublishLocked();
    void JoinPlayer();  // with traceMu_ held
    void PlayLoop(OpenedTrace trace, uint64_t generation);
    bool ApplySample(const TraceSample& s, double traceTime, uint64_t generation);
    // One sample of a recording or a live feed: the pose, its readings, and the orientation
    // tracker's step at time t (the recording's or the phone's seconds).
    bool StepSampleLocked(Vec3 milliG, double t, std::string* error);
    void FinishTrace(uint64_t generation);
    void SettleLocked();
    void ShakeLoop();
    void SetPoseLocked(Vec3 gravity);
    bool WriteOrientationLocked(uint32_t value, std::string* error);
    // Returns false with a note when the handset would not deliver the message.
    bool Post(UINT message, uint64_t wParam, std::string* note);
    void EventLoop();
    void DemoLoop();

    HANDLE event_ = nullptr;
    HANDLE stop_ = nullptr;
    HANDLE mapping_ = nullptr;
    HKEY key_ = nullptr;
    Shared* s_ = nullptr;

    std::mutex mu_;  // guards everything below and the single-writer reading seqlock
    HandsetTiltRecord reading_{};
    Vec3 pose_{0, 0, -1};
    int orientation_ = kFaceUp;
    bool demoOn_ = false;
    double demoTime_ = 0;
    Vec3 blendFrom_{};
    double blendLeft_ = 0;
    int nextNavEvent_ = 1;
    std::atomic<DWORD> eventLagMs_{0};
    bool ack_ = false;
    std::atomic<bool> announced_{false};  // the first state line is out: reports may follow
    std::string lastState_;
    bool tracing_ = false;
    uint64_t traceGeneration_ = 0;
    OrientationTracker tracker_;
    double traceTime_ = 0;  // the tracker's clock: seconds of the recording played
    bool live_ = false;     // a live feed's samples drive the tracker, in the phone's time
    int64_t shakeStartUs_ = 0;
    double shakeSeconds_ = 0;  // 0: not shaking
    FILE* timing_ = nullptr;

    std::mutex traceMu_;  // serialises starting and stopping the player
    HANDLE traceStop_ = nullptr;
    std::atomic<bool> traceStopping_{false};  // with traceStop_: the player is to end now
    HANDLE shakeKick_ = nullptr;
    std::thread eventThread_;
    std::thread demoThread_;
    std::thread traceThread_;
    std::thread shakeThread_;
};

}  // namespace handset
