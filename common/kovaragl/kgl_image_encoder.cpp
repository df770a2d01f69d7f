#include "common/kovaragl/kgl_image_encoder.h"

namespace Qorda {

namespace {

struct PresetRow
{
    KGLImageEncoder::Parameters parameters;
    uint32_t transformation;
    uint32_t samplingFlags;
};

constexpr PresetRow kPresets[KGLImageEncoder::kPresetCount] = {
    {{1, 0.5f, 0.35f, 0.3f, 0.25f, 0.2f, 0.2f, 0, 0, 64, 64, 288, 1.5f, 1.0f, 0, 0}, qdiTransformDct, qdiSampling444},
    {{1, 0.25f, 0.2f, 0.06f, 0.05f, 0.03f, 0.025f, 0, 0, 64, 64, 288, 1.5f, 1.0f, 0, 0}, qdiTransformDct, qdiSampling411},
    {{1, 0.2f, 0.18f, 0.05f, 0.04f, 0.025f, 0.02f, 1, 1, 63, 63, 288, 1.2f, 0.85f, 0, 0}, qdiTransformDct, qdiSampling411},
    {{1, 0.15f, 0.1f, 0.04f, 0.025f, 0.02f, 0.01f, 1, 1, 43, 43, 320, 1.2f, 0.85f, 8000, 6000}, qdiTransformDct, qdiSampling411},
    {{1, 0.15f, 0.1f, 0.03f, 0.02f, 0.02f, 0.01f, 1, 1, 36, 36, 384, 1.0f, 0.7f, 6000, 4000}, qdiTransformDct, qdiSampling411},
    {{1, 0.12f, 0.09f, 0.02f, 0.02f, 0.01f, 0.01f, 1, 1, 28, 28, 384, 0.9f, 0.6f, 4000, 3000}, qdiTransformLot, qdiSampling411},
    {{1, 0.12f, 0.09f, 0.02f, 0.02f, 0.01f, 0.01f, 2, 2, 28, 28, 384, 0.9f, 0.6f, 3000, 2000}, qdiTransformLot, qdiSampling411},
};

} // namespace

void KGLImageEncoder::Parameters::SetDefault()
{
    *this = Parameters{0, 0.5f, 0.3f, 0.25f, 0.2f, 0.25f, 0.2f, 0, 0, 64, 64, 288, 1.0f, 0.9f, 0, 0};
}

void KGLImageEncoder::Parameters::LoadPreset(int level, QDIImageInfo &info)
{
    if (level < 0 || level >= kPresetCount)
        return;
    const PresetRow &row = kPresets[level];
    *this = row.parameters;
    info.version = qdiVersionLossy;
    info.transformation = row.transformation;
    info.architecture = qdiArchitectureGamma;
    info.samplingFlags = row.samplingFlags;
    info.blockingDegree = 3;
}

} // namespace Qorda
