// Sample kernels of the previous generation's wave-out mixer: frame counts
// across sample rates, format conversion of PCM blocks, mixing a block into
// the output at a volume, silence, and changing the volume of a block that
// was already mixed.
//
// Formats are linear PCM described by WAVEFORMATEX; only nChannels (1 or 2),
// nSamplesPerSec and wBitsPerSample (8 or 16) are read.  8-bit samples are
// unsigned with 128 as silence, 16-bit samples signed; stereo frames hold
// left then right.  Volumes are one float per channel (1.0 unchanged); the
// kernels round each to four significant bits, cap it at 1.0 and work with
// a 16.16 factor (0.7 mixes as 0.6875, 1.5 as 1.0).
//
// Results: 0 success, 1 no memory for a temporary buffer (nothing written),
// 3 unsupported format.  Buffer sizes are the caller's contract: dst holds
// count destination frames, src the source frames nglWaveFrameCount names.
// With MMX enabled the 16-bit mixing loops work eight samples at a time;
// for mono and non-unity stereo that form drops the low two bits of each
// scaled sample ((s * (factor >> 2)) >> 16, times 4) where the scalar form
// keeps them ((s * (factor >> 1)) >> 15).
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

struct tWAVEFORMATEX;

// direction 0: source frames needed for count destination frames,
// ceil(count * srcRate / dstRate); otherwise destination frames made from
// count source frames, floor(count * dstRate / srcRate).  A non-zero count
// gives at least 1; a zero rate in the divisor gives 0.
NSL_API uint32_t nglWaveFrameCount(const tWAVEFORMATEX *dstFormat, const tWAVEFORMATEX *srcFormat, uint32_t count,
                                   int32_t direction);
// Writes count frames in dstFormat from ceil(count * srcRate / dstRate)
// frames of src.  Power-of-two rate ratios average or ramp between frames,
// other ratios interpolate linearly with a 16.16 step.  A zero rate is an
// unsupported format.
NSL_API int32_t nglConvertWave(const tWAVEFORMATEX *dstFormat, void *dst, const tWAVEFORMATEX *srcFormat,
                               const void *src, uint32_t count);
// dst += src * volumes over count frames, clamped to the sample range.
// count 0 or all factors 0 leave dst untouched.
NSL_API int32_t nglMixWave(const tWAVEFORMATEX *format, void *dst, const void *src, const float *volumes,
                           uint32_t count);
// Fills count frames with silence (any channel count).
NSL_API int32_t nglFillWaveSilence(const tWAVEFORMATEX *format, void *buffer, uint32_t count);
// src was mixed into dst at oldVolumes: changes that mix to newVolumes,
// with one mix of the difference when it is exact in four bits, otherwise
// by mixing src out at the old volumes and in at the new ones.
NSL_API int32_t nglRemixWave(const tWAVEFORMATEX *format, void *dst, const void *src, const float *newVolumes,
                             const float *oldVolumes, uint32_t count);
