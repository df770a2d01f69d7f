// Applying baked scalar sequencers to their parameters, one frame step at a
// time, against a plain loop over the same samples in one flat array (a
// binary search of the keyframes for the segment, then the same blend).
#include "bench/bench_timing.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

// Measures what it costs to apply 10,000 baked spline sequencers to a target, compared with
// blending the same samples from one flat array. The setup bakes each sequencer and copies its
// samples into that array, so the curve calculation is in neither time. Both timed loops then walk
// the same 50 frame positions, and the value of parameter 0 is compared after the last one.
constexpr int kParameters = 10000;
constexpr int kKeyframes = 100;
constexpr int kKeySpacing = 10;
constexpr int kSteps = 50;

// A target of real parameters only.
class Target : public K3DSceneComposer::ParameterProperty
{
public:
    std::vector<double> values = std::vector<double>(kParameters);
    double GetParameterReal(int i) override { return values[i]; }
    void SetParameterReal(int i, double r) override { values[i] = r; }
    const wchar_t *GetId() override { return L"bench"; }
    void SetId(const wchar_t *) override {}
    int GetParameterCount() override { return kParameters; }
    const wchar_t *GetParameterName(int) override { return L"real"; }
    const wchar_t *GetParameterDisplayName(int) override { return nullptr; }
    const wchar_t *GetParameterDescription(int) override { return nullptr; }
    int FindParameter(const wchar_t *) override { return -1; }
    int GetParameterType(int) override { return K3DSceneComposer::typeReal; }
    uint32_t GetParameterFlags(int) override { return 0; }
    bool GetParameterRange(int, double &, double &) override { return false; }
    bool IsParameterEnabled(int) override { return true; }
    K3DSceneComposer::Sequencer *GetSequencer(int) override { return nullptr; }
    K3DSceneComposer::Sequencer *GetOrCreateSequencer(int) override { return nullptr; }
    void RemoveSequencer(int) override {}
    bool SetSequencer(int, K3DSceneComposer::Sequencer *) override { return false; }
};

} // namespace

int main()
{
    // The fixed seed makes the key values repeat from one run of the program to the next.
    std::mt19937 random(202);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::vector<std::unique_ptr<K3DSceneComposer::ScalarSequencer>> sequencers;
    std::vector<int32_t> keyFrames(kKeyframes);
    // Keys lie at frames 0, 10, up to 990, which makes 99 x 10 + 1 = 991 samples with both ends
    // included.
    const int nSpan = (kKeyframes - 1) * kKeySpacing + 1;
    std::vector<double> flat;
    flat.reserve((size_t)kParameters * nSpan);
    for (int k = 0; k < kKeyframes; ++k)
        keyFrames[k] = k * kKeySpacing;
    for (int p = 0; p < kParameters; ++p)
    {
        auto s = std::make_unique<K3DSceneComposer::ScalarSequencer>();
        s->SetInterpolation(K3DSceneComposer::Sequencer::kindSpline);
        for (int k = 0; k < kKeyframes; ++k)
        {
            // Keys are inserted in ascending frame order, so index k is still the right one when
            // the value is set on the next line.
            s->InsertKeyframe(k, K3DSceneComposer::KeyframeRecord{keyFrames[k], 0, 1, 1});
            s->SetParameterReal(k, unit(random));
        }
        // Baking must follow the last key and come before the samples are read.
        s->PrepareSequence();
        const K3DComposerSamples<double> &samples = s->GetSamples();
        // The plain loop finds parameter p at p x nSpan, so each sequencer must deliver exactly
        // nSpan samples.
        for (uint32_t i = 0; i < samples.m_samples.GetLength(); ++i)
            flat.push_back(samples.m_samples[i]);
        sequencers.push_back(std::move(s));
    }
    Target target;
    std::vector<double> plainOut(kParameters);
    double sink = 0;
    const double plain = BestOf(3, [&] {
        for (int step = 0; step < kSteps; ++step)
        {
            // The step of 7.25 gives fractions of 0, 0.25, 0.5 and 0.75 in turn, and the last
            // frame is 49 x 7.25 = 355.25, well inside the keys.
            const double frame = step * 7.25;
            for (int p = 0; p < kParameters; ++p)
            {
                const int32_t f = (int32_t)std::floor(frame);
                // The segment search the sequencer makes, then the blend.
                const auto it = std::lower_bound(keyFrames.begin(), keyFrames.end(), f);
                // The blend does not need the search result; adding it to sink keeps the compiler
                // from dropping the search.
                sink += (double)(it - keyFrames.begin());
                const double x = frame - f;
                const double *s = flat.data() + (size_t)p * nSpan;
                // Clamping both indices holds the end values outside the range. At frame 7.25 the
                // blend is 0.75 of sample 7 and 0.25 of sample 8.
                const int a = std::min(std::max(f, 0), nSpan - 1), b = std::min(std::max(f + 1, 0), nSpan - 1);
                plainOut[p] = s[a] * (1 - x) + s[b] * x;
            }
        }
    });
    const double applied = BestOf(3, [&] {
        for (int step = 0; step < kSteps; ++step)
        {
            const double frame = step * 7.25;
            for (int p = 0; p < kParameters; ++p)
                K3DSceneComposer::ApplySequencerValue(&target, K3DSceneComposer::typeReal, p, sequencers[p].get(), 0,
                                                      frame);
        }
    });
    // The comparison is exact, so both sides must round alike. sink cannot be negative; testing it
    // just keeps it in use.
    if (sink < 0 || target.values[0] != plainOut[0])
        std::printf("composer-sequencer: results differ\n");
    std::printf("composer-sequencer-apply/plain-loop: %.3f\n", applied / plain);
    return 0;
}
