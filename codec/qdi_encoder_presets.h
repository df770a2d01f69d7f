// The seven quality presets of the QDI image encoders, one table for both
// generations: row 0 is the finest (full-resolution colour), row 6 the
// smallest.  The two generations' parameter records have one sixteen-word
// layout and the rows differ only in word 0, so each row carries both
// values of that word; the newer encoder's LoadPreset and the previous
// generation's read the same rows.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

struct QDIEncoderPreset
{
    uint32_t flagsNewer;     // word 0 of the newer generation's record
    uint32_t flagsPrevious;  // word 0 of the previous generation's record
    float quality[6];        // words 1 to 6: first plane low, others low, first middle, ...
    int32_t deadZone[2];     // words 7 and 8
    int32_t keepCount[2];    // words 9 and 10
    int32_t word11;          // carried with the record, read by no encoder
    float diffFrameScale;    // word 12
    float bidirFrameScale;   // word 13
    uint32_t maxFrameBytes;  // word 14
    uint32_t minFrameBytes;  // word 15
    uint32_t transformation; // the information record's transformation (1 DCT, 5 LOT)
    uint32_t samplingFlags;  // and its sampling (0x00040404 or 0x00040101)
};

constexpr int kQDIEncoderPresetCount = 7;
NSL_EXPORT extern const QDIEncoderPreset g_qdiEncoderPresets[kQDIEncoderPresetCount];
