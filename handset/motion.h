// The simulated handset's physical model: a gravity vector in the device frame, the readings and
// orientation code derived from it, and the deterministic demo motion.
#pragma once

#include <windows.h>

#include <cstdint>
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

// Normalised linear blend, used when the demo resumes from wherever injection left the pose.
Vec3 Blend(Vec3 from, Vec3 to, double t);

}  // namespace handset
