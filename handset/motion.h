// The simulated handset's physical model: a gravity vector in the device frame, the readings and
// orientation code derived from it, and the deterministic demo motion.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cmath>
#include <string>

#include "sensor_record.h"

namespace handset {

// Codes written to EventChanged (bits 0-3).
enum Orientation : uint32_t {
    kLandscape = 0,
    kReverseLandscape = 1,
    kPortrait = 2,
    kUpsideDown = 3,
    kFaceDown = 4,
    kFaceUp = 5,
};
constexpr int kOrientationCount = 6;
constexpr int kNoOrientation = -1;

// Device frame: x to the right of the screen, y to its top, z out of the screen. The vector is
// the direction gravity pulls, in g: lying face up on a desk it is (0, 0, -1).
struct Vec3 {
    double x = 0, y = 0, z = 0;
};

constexpr double kMilliG = 1000.0;  // tilt counts per g

Vec3 PresetGravity(uint32_t orientation);
const char* OrientationName(uint32_t orientation);
// Accepts the names above plus "rev-landscape" and the digits 0-5.
bool OrientationFromName(const std::string& name, uint32_t* orientation);

// Tilts are the gravity components at kMilliG per g (saturating at int16); AngleX/AngleY are the
// degrees by which the x/y axis points below the horizontal, asin(component / |g|).
HandsetTiltRecord ReadingFromGravity(Vec3 gravity);

// A code is taken over only once it clearly wins, so a handset held near a boundary does not
// flicker: the candidate's axis must be within 60 degrees of the vertical (score >= 0.5) and
// beat the current code's score by kOrientationHysteresis; a reading far from 1 g (shaking, free
// fall) keeps the current code. previous may be kNoOrientation, then the best code is returned.
constexpr double kOrientationThreshold = 0.5;
constexpr double kOrientationHysteresis = 0.25;
constexpr double kMinMagnitude = 0.5;
constexpr double kMaxMagnitude = 1.5;
int DeriveOrientation(Vec3 gravity, int previous);

// The demo turns the handset through all six orientations, holding each for a moment, with a
// slight hand tremor; wheel turns and touches come every kDemoNavInterval seconds.
constexpr double kDemoHold = 1.5;
constexpr double kDemoTurn = 2.0;
constexpr double kDemoNavInterval = 2.5;
double DemoPeriod();
Vec3 DemoGravityAt(double seconds);

struct NavEvent {
    UINT message;
    uint64_t wParam;
};
// The k-th (k >= 1) navigation event of the demo, due at k * kDemoNavInterval.
NavEvent DemoNavEvent(int k);

// Real sensor data (a recording) is noisy: a phone in a car's cup holder shakes with the road,
// a hand trembles. The tracker smooths the vector (first-order low-pass in the recording's own
// time) and takes over a code only once DeriveOrientation has given it for kOrientationDwell
// without a break, as a real service filters its accelerometer. Samples far from 1 g (bumps,
// shaking) do not move the smoothed vector at all.
constexpr double kOrientationSmoothing = 0.3;  // seconds: the low-pass's time constant
constexpr double kOrientationDwell = 0.25;     // seconds a new code must hold before it is taken
class OrientationTracker {
public:
    explicit OrientationTracker(int current = kNoOrientation) : code_(current) {}
    // gravity in g, t in seconds (never less than the last t given); returns the code.
    int Update(Vec3 gravity, double t);

private:
    int code_;
    bool started_ = false;
    Vec3 smooth_{};
    double last_ = 0;
    int candidate_ = kNoOrientation;
    double candidateSince_ = 0;
};

// A person shaking the handset: a burst of about 5 Hz along the screen's x axis (and less along
// y and z), peaking near 3 g, ramped in and out; seconds from the burst's start, in g, added to
// the pose. The burst is long enough for the viewer's 100 ms poll to see its strong readings.
constexpr int64_t kShakeDefaultMs = 1000;
Vec3 ShakeOffset(double seconds, double duration);

// Normalised linear blend, used when the demo resumes from wherever injection left the pose.
Vec3 Blend(Vec3 from, Vec3 to, double t);

}  // namespace handset
