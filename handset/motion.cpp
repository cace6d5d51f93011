// Pose-to-reading model and the demo path of the simulated handset.
#include "motion.h"

#include <algorithm>
#include <cmath>

#include "handset_shared.h"

namespace handset {
namespace {

constexpr double kPi = 3.14159265358979323846;

const char* const kNames[kOrientationCount] = {"landscape", "reverse-landscape", "portrait",
                                               "upside-down", "face-down", "face-up"};

// Neighbours on this route are always 90 degrees apart, so each turn is a plain quarter arc.
const uint32_t kDemoRoute[] = {kFaceUp,   kPortrait,         kLandscape,
                               kFaceDown, kReverseLandscape, kUpsideDown};
constexpr int kRouteLength = sizeof kDemoRoute / sizeof kDemoRoute[0];

// hypot: squaring a component past 1e154 would make the length infinite and every angle 0.
double Length(Vec3 v) { return std::hypot(v.x, v.y, v.z); }
double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

int16_t Saturate16(double v) {
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

int32_t AxisAngle(double component, double length) {
    if (length <= 0) return 0;
    return static_cast<int32_t>(
        std::lround(std::asin(std::clamp(component / length, -1.0, 1.0)) * 180.0 / kPi));
}

}  // namespace

Vec3 PresetGravity(uint32_t orientation) {
    switch (orientation) {
        case kLandscape: return {-1, 0, 0};  // left edge down
        case kReverseLandscape: return {1, 0, 0};
        case kPortrait: return {0, -1, 0};
        case kUpsideDown: return {0, 1, 0};
        case kFaceDown: return {0, 0, 1};
        default: return {0, 0, -1};
    }
}

const char* OrientationName(uint32_t orientation) {
    return orientation < static_cast<uint32_t>(kOrientationCount) ? kNames[orientation] : "unknown";
}

bool OrientationFromName(const std::string& name, uint32_t* orientation) {
    if (name == "rev-landscape") {
        *orientation = kReverseLandscape;
        return true;
    }
    for (uint32_t i = 0; i < static_cast<uint32_t>(kOrientationCount); ++i) {
        if (name == kNames[i] || name == std::to_string(i)) {
            *orientation = i;
            return true;
        }
    }
    return false;
}

HandsetTiltRecord ReadingFromGravity(Vec3 g) {
    HandsetTiltRecord r{};
    r.tiltX = Saturate16(g.x * kMilliG);
    r.tiltY = Saturate16(g.y * kMilliG);
    r.tiltZ = Saturate16(g.z * kMilliG);
    double length = Length(g);
    r.angleX = AxisAngle(g.x, length);
    r.angleY = AxisAngle(g.y, length);
    return r;
}

int DeriveOrientation(Vec3 g, int previous) {
    bool known = previous >= 0 && previous < kOrientationCount;
    double length = Length(g);
    if (length <= 0) return known ? previous : static_cast<int>(kFaceUp);
    if (known && (length < kMinMagnitude || length > kMaxMagnitude)) return previous;
    Vec3 n{g.x / length, g.y / length, g.z / length};
    double score[kOrientationCount];
    int best = 0;
    for (int i = 0; i < kOrientationCount; ++i) {
        score[i] = Dot(n, PresetGravity(static_cast<uint32_t>(i)));
        if (score[i] > score[best]) best = i;
    }
    if (!known) return best;
    if (best != previous && score[best] >= kOrientationThreshold &&
        score[best] - score[previous] >= kOrientationHysteresis) {
        return best;
    }
    return previous;
}

int OrientationTracker::Update(Vec3 g, double t) {
    double length = Length(g);
    bool believable = length >= kMinMagnitude && length <= kMaxMagnitude;
    if (!started_) {
        // The first sample starts the smoothing; it changes the code only as any other
        // does, once the dwell has passed, since one sample of a noisy recording proves little.
        if (!believable) return code_;
        started_ = true;
        smooth_ = g;
        last_ = t;
        if (code_ < 0) code_ = DeriveOrientation(g, kNoOrientation);
    }
    double dt = std::max(t - last_, 0.0);
    last_ = t;
    if (believable) {
        double k = 1.0 - std::exp(-dt / kOrientationSmoothing);
        smooth_ = {smooth_.x + (g.x - smooth_.x) * k, smooth_.y + (g.y - smooth_.y) * k,
                   smooth_.z + (g.z - smooth_.z) * k};
    }
    int wanted = DeriveOrientation(smooth_, code_);
    if (wanted == code_) {
        candidate_ = kNoOrientation;
    } else if (wanted != candidate_) {
        candidate_ = wanted;
        candidateSince_ = t;
    }
    if (candidate_ != kNoOrientation && t - candidateSince_ >= kOrientationDwell) {
        code_ = candidate_;
        candidate_ = kNoOrientation;
    }
    return code_;
}

Vec3 ShakeOffset(double s, double duration) {
    if (s < 0 || s >= duration) return {};
    // Ramps of up to 0.15 s at both ends: a hand speeds up and slows down.
    double ramp = std::min({1.0, s / 0.15, (duration - s) / 0.15});
    // 5.7 swings a second: at 5, half the viewer's ten polls a second, every poll met the swing
    // at the same point, and a shake that began near a crossing read weak from end to end.
    double w = 2 * kPi * 5.7 * s;
    return {ramp * 2.8 * std::sin(w), ramp * 0.9 * std::sin(w + 1.1),
            ramp * 0.6 * std::sin(2 * w + 0.4)};
}

double DemoPeriod() { return kRouteLength * (kDemoHold + kDemoTurn); }

Vec3 DemoGravityAt(double seconds) {
    double segment = kDemoHold + kDemoTurn;
    double t = std::fmod(std::max(seconds, 0.0), DemoPeriod());
    int i = std::min(static_cast<int>(t / segment), kRouteLength - 1);
    double u = t - i * segment;
    Vec3 from = PresetGravity(kDemoRoute[i]);
    Vec3 to = PresetGravity(kDemoRoute[(i + 1) % kRouteLength]);
    double s = 0;
    if (u > kDemoHold) {
        double p = (u - kDemoHold) / kDemoTurn;
        s = p * p * (3 - 2 * p);  // smoothstep: the turn starts and ends at rest
    }
    double a = s * kPi / 2;
    Vec3 v{from.x * std::cos(a) + to.x * std::sin(a), from.y * std::cos(a) + to.y * std::sin(a),
           from.z * std::cos(a) + to.z * std::sin(a)};
    // Hand tremor of a few degrees and a touch of hand acceleration, smooth and repeatable.
    v.x += 0.04 * std::sin(2.1 * seconds);
    v.y += 0.04 * std::sin(1.3 * seconds + 0.7);
    v.z += 0.04 * std::sin(1.7 * seconds + 1.9);
    double scale = (1.0 + 0.015 * std::sin(5.3 * seconds)) / Length(v);
    return {v.x * scale, v.y * scale, v.z * scale};
}

NavEvent DemoNavEvent(int k) {
    static const NavEvent kCycle[] = {
        {kMsgWheel, (kWheelClockwise << 8) | 1},
        {kMsgWheel, (kWheelClockwise << 8) | 2},
        {kMsgTouch, (kAreaWheel << 8) | kTouchPressed},
        {kMsgWheel, (kWheelCounterClockwise << 8) | 1},
        {kMsgTouch, (kAreaLeft << 8) | kTouchPressed},
        {kMsgTouch, (kAreaRight << 8) | kTouchPressed},
        {kMsgTouch, (kAreaCentre << 8) | kTouchPressed},
    };
    constexpr int n = sizeof kCycle / sizeof kCycle[0];
    return kCycle[((k - 1) % n + n) % n];
}

Vec3 Blend(Vec3 from, Vec3 to, double t) {
    t = std::clamp(t, 0.0, 1.0);
    Vec3 v{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t,
           from.z + (to.z - from.z) * t};
    double target = Length(from) + (Length(to) - Length(from)) * t;
    double length = Length(v);
    if (length < 1e-6) return to;  // opposite vectors: no sensible midpoint, jump
    return {v.x * target / length, v.y * target / length, v.z * target / length};
}

}  // namespace handset
