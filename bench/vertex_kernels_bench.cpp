// The vertex blend kernels on 100,000 vertices, each against a reference
// measured in the same run: skinning by four bones
// (AddWeightedTransformVectors, one pass a bone) and morphing by eight
// targets (k3dAddWeightedFloat4, one pass a target), vector path against
// the scalar path (the aim: at least 1.5 times as fast); and the colour-pair
// kernels against a loop over the four channels of each colour with the
// same rule (the aim: at least twice as fast).  Rates in Mvertices/s, the
// best of several rounds.
#include "bench/bench_timing.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_vertex_kernels.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int kRounds = 7;
constexpr uint32_t kVertices = 100000, kBones = 4, kTargets = 8;

void SetVectorPath(bool flagSSE, uint64_t saved)
{
    KSystem::g_cpuFeatures = flagSSE ? (saved | 0x08) : (saved & ~uint64_t(0x08));
}

void Report(const char *pszWhat, double seconds, double reference, const char *pszReference)
{
    const double rate = kVertices / seconds / 1e6, rateReference = kVertices / reference / 1e6;
    std::printf("%-28s %8.2f Mvertices/s   %-24s %8.2f Mvertices/s   ratio %.2f\n", pszWhat, rate, pszReference,
                rateReference, reference / seconds);
}

// The colour add of one colour, channel by channel.
uint32_t AddChannels(uint32_t d, uint32_t c, uint32_t q)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        uint32_t v = ((d >> shift) & 0xFF) + ((((c >> shift) & 0xFF) * q) >> 8);
        out |= (v > 255 ? 255 : v) << shift;
    }
    return out;
}

} // namespace

int main()
{
    const uint64_t saved = KSystem::g_cpuFeatures;
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1, 1), weight(0, 1);
    std::vector<K3DFloatVector4> src(kVertices), dst(kVertices);
    for (K3DFloatVector4 &v : src)
        v = K3DFloatVector4(value(random), value(random), value(random), 1);
    std::vector<std::vector<float>> weights(kTargets, std::vector<float>(kVertices));
    for (auto &w : weights)
        for (float &x : w)
            x = weight(random);
    std::vector<std::vector<K3DFloatVector4>> targets(kTargets, src);
    K3DFloatMatrix bones[kBones];
    for (K3DFloatMatrix &m : bones)
    {
        m = K3DFloatMatrix(1, 1, 1);
        m.m01 = value(random), m.m12 = value(random);
    }
    const K3DFloatVector t(0.5f, -0.25f, 2);

    auto skin = [&] {
        for (uint32_t b = 0; b < kBones; ++b)
            bones[b].AddWeightedTransformVectors(dst.data(), src.data(), weights[b].data(), kVertices, t);
    };
    auto morph = [&] {
        for (uint32_t k = 0; k < kTargets; ++k)
            k3dAddWeightedFloat4(dst.data(), targets[k].data(), 0.125f, weights[k].data(), kVertices);
    };
    SetVectorPath(true, saved);
    const double skinVector = BestOf(kRounds, skin), morphVector = BestOf(kRounds, morph);
    SetVectorPath(false, saved);
    const double skinScalar = BestOf(kRounds, skin), morphScalar = BestOf(kRounds, morph);
    KSystem::g_cpuFeatures = saved;

    std::vector<uint32_t> colors(2 * kVertices), sums(2 * kVertices);
    for (uint32_t &c : colors)
        c = static_cast<uint32_t>(random());
    const double pairs = BestOf(kRounds, [&] {
        for (uint32_t k = 0; k < kTargets; ++k)
            k3dAddWeightedColorPairs(sums.data(), colors.data(), 0.125f, weights[k].data(), kVertices);
    });
    const double channels = BestOf(kRounds, [&] {
        for (uint32_t k = 0; k < kTargets; ++k)
            for (uint32_t i = 0; i < kVertices; ++i)
            {
                const float w = weights[k][i];
                if (w == 0)
                    continue;
                const uint32_t q = k3dColorFactor(w * 0.125f);
                sums[2 * i] = AddChannels(sums[2 * i], colors[2 * i], q);
                sums[2 * i + 1] = AddChannels(sums[2 * i + 1], colors[2 * i + 1], q);
            }
    });
    std::printf("vertex kernels, %u vertices (rates per pass over all vertices with all bones/targets)\n", kVertices);
    Report("skinning, 4 bones, SSE", skinVector, skinScalar, "scalar path");
    Report("morphing, 8 targets, SSE", morphVector, morphScalar, "scalar path");
    Report("colour pairs, 8 targets", pairs, channels, "per-channel loop");
    return dst[0].x == 12345 && sums[0] == 1 ? 1 : 0;
}
