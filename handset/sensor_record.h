// The 20-byte record HTCSensorGetDataOutput fills, laid out as the handset's tilt driver delivers it.
#pragma once

#include <cstddef>
#include <cstdint>

struct HandsetTiltRecord {
    int16_t tiltX;
    int16_t tiltY;
    int16_t tiltZ;
    uint8_t reserved0[2];
    // The driver puts AngleY first; callers that assume X-then-Y read the angles swapped.
    int32_t angleY;
    int32_t angleX;
    uint8_t reserved1[4];
};

static_assert(sizeof(HandsetTiltRecord) == 20, "the viewer reads exactly 20 bytes");
static_assert(offsetof(HandsetTiltRecord, tiltX) == 0, "TiltX at 0");
static_assert(offsetof(HandsetTiltRecord, tiltY) == 2, "TiltY at 2");
static_assert(offsetof(HandsetTiltRecord, tiltZ) == 4, "TiltZ at 4");
static_assert(offsetof(HandsetTiltRecord, angleY) == 8, "AngleY at 8");
static_assert(offsetof(HandsetTiltRecord, angleX) == 12, "AngleX at 12");
