/*
 * Converts the QMA records to and from their fixed byte layouts, fills encoder settings from a
 * preset table and tests whether settings can be used. The Read methods only decode: they check
 * neither buffer length nor values, so IsAccepted and IsUsable have to be called separately. Each
 * Read and Write pair shares the same offsets and must change together.
 */
#include "common/kovaragl/qma_sound_info.h"

#include "base/nsl_little_endian.h"

#include <cmath>
#include <cstring>

namespace {

struct PresetRow
{
    int quality; // C in 1/256
    int32_t emphasis;
    int32_t transient;
    uint32_t degree;
    bool rotation;
};

// Row order is the preset number, and LoadPreset clamps to this table's ends. Quality is divided
// by 256 there, so row 1 gives 140 / 256 = 0.546875.
constexpr PresetRow kPresets[QMAEncoderParameters::kPresetCount] = {
    {256, 0, 2, 9, false}, {140, 0, 2, 10, false}, {108, 0, 2, 10, true}, {95, 1, 2, 10, true}, {85, 1, 2, 10, true},
    {75, 1, 2, 10, true},  {57, 2, 4, 11, true},   {49, 2, 6, 11, true},  {42, 2, 8, 12, true}};

// Joins two little-endian words, low word first, and copies the bits with memcpy, since reading
// them through a cast pointer would break the aliasing rules.
double GetDouble(const uint8_t *p)
{
    const uint64_t bits = static_cast<uint64_t>(nsl::GetU32(p)) | (static_cast<uint64_t>(nsl::GetU32(p + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

void PutDouble(uint8_t *p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    nsl::PutU32(p, static_cast<uint32_t>(bits));
    nsl::PutU32(p + 4, static_cast<uint32_t>(bits >> 32));
}

} // namespace

void QMASoundInfo::Read(const uint8_t *p)
{
    version = nsl::GetU32(p);
    transformation = nsl::GetU32(p + 4);
    // The coder codes are negative, so the stored word 0xFFFFFFFF becomes -1, kQMAHuffman.
    architecture = static_cast<int32_t>(nsl::GetU32(p + 8));
    channelCount = nsl::GetU32(p + 12);
    sampleRate = nsl::GetU32(p + 16);
    blockSetCount = nsl::GetU32(p + 20);
    subbandDegree = nsl::GetU32(p + 24);
    totalSampleCount = nsl::GetU32(p + 28);
    lappingDegree = nsl::GetU32(p + 32);
    bitsPerSample = nsl::GetU32(p + 36);
}

void QMASoundInfo::Write(uint8_t *p) const
{
    nsl::PutU32(p, version);
    nsl::PutU32(p + 4, transformation);
    nsl::PutU32(p + 8, static_cast<uint32_t>(architecture));
    nsl::PutU32(p + 12, channelCount);
    nsl::PutU32(p + 16, sampleRate);
    nsl::PutU32(p + 20, blockSetCount);
    nsl::PutU32(p + 24, subbandDegree);
    nsl::PutU32(p + 28, totalSampleCount);
    nsl::PutU32(p + 32, lappingDegree);
    nsl::PutU32(p + 36, bitsPerSample);
}

bool QMASoundInfo::IsAccepted(bool withGamma) const
{
    if (channelCount != 1 && channelCount != 2)
        return false;
    // Lossless streams are decided here, so their subband and lapping degrees are not checked;
    // 8-bit samples pass only on this path.
    if (transformation == kQMALossless)
        return architecture == kQMAHuffmanPlanes && (bitsPerSample == 8 || bitsPerSample == 16);
    if (transformation != kQMALappedTransform && transformation != kQMAStereoRotation)
        return false;
    const bool coder = architecture == kQMAHuffman || architecture == kQMAHuffmanPlanes ||
                       architecture == kQMAArithmetic || (withGamma && architecture == kQMAGamma);
    return coder && bitsPerSample == 16 && subbandDegree >= 8 && subbandDegree <= 12 && lappingDegree == 1;
}

void QMAPacketHeader::Read(const uint8_t *p)
{
    version = p[0];
    flags = p[1];
    reserved = nsl::GetU16(p + 2);
    sampleCount = nsl::GetU32(p + 4);
}

void QMAPacketHeader::Write(uint8_t *p) const
{
    p[0] = version;
    p[1] = flags;
    nsl::PutU16(p + 2, reserved);
    nsl::PutU32(p + 4, sampleCount);
}

void QMAEncoderParameters::LoadPreset(int row, QMASoundInfo &info, bool newerGeneration)
{
    // Clamps the row before indexing: -3 picks row 0 and 12 picks row 8.
    const PresetRow &preset = kPresets[row < 0 ? 0 : row >= kPresetCount ? kPresetCount - 1 : row];
    LowBandFactor = 4.0;
    MiddleBandFactor = 3.0;
    QualityScale = preset.quality / 256.0;
    PeriodicEmphasis = preset.emphasis;
    TransientRatio = preset.transient;
    info.version = kQMAVersion;
    // Reads info.channelCount, so the caller must set it first. Row 2 gives 0x105 for two channels
    // but 5 for one.
    info.transformation = preset.rotation && info.channelCount == 2 ? kQMAStereoRotation : kQMALappedTransform;
    info.architecture = kQMAHuffman;
    info.subbandDegree = preset.degree;
    info.lappingDegree = 1;
    if (newerGeneration)
        info.blockSetCount = 0;
}

void QMAEncoderParameters::Read(const uint8_t *p)
{
    LowBandFactor = GetDouble(p);
    MiddleBandFactor = GetDouble(p + 8);
    QualityScale = GetDouble(p + 16);
    PeriodicEmphasis = static_cast<int32_t>(nsl::GetU32(p + 24));
    TransientRatio = static_cast<int32_t>(nsl::GetU32(p + 28));
}

void QMAEncoderParameters::Write(uint8_t *p) const
{
    PutDouble(p, LowBandFactor);
    PutDouble(p + 8, MiddleBandFactor);
    PutDouble(p + 16, QualityScale);
    nsl::PutU32(p + 24, static_cast<uint32_t>(PeriodicEmphasis));
    nsl::PutU32(p + 28, static_cast<uint32_t>(TransientRatio));
}

bool QMAEncoderParameters::IsUsable() const
{
    // The comparison alone would let positive infinity through; isfinite rejects it, along with
    // NaN.
    return std::isfinite(QualityScale) && QualityScale > 0.0;
}
