// DXT1 stage: the endpoint search, by density, refined along the axis of
// the two endpoints found.
#include "common/kovaragl/kernels/kgl_dxt1_block.h"

#include "common/kovaragl/kgl_dxt1_compressor.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {
namespace DXT1Stages {

namespace {

// The bits of a float that is not negative: they order such floats as the
// floats themselves order.
inline int32_t OrderOf(float f)
{
    int32_t n;
    std::memcpy(&n, &f, sizeof n);
    return n;
}

// Among included pixels whose code differs from the anchor's and whose
// squared distance to it (the anchor's row of the distance table) is below
// no more than q (a whole distance is below q when it is below q's ceiling):
// the greatest distance x weight (the first on ties); the anchor itself when
// there is none.  The products are taken four at a time and, never being
// negative, compared by their bits.
int FarDensePixel(const BlockSearch &search, int anchor, int32_t nCeilingOfQ)
{
    const int32_t *distances = search.distances[anchor];
    alignas(16) int32_t scores[16];
    for (int j = 0; j < 16; j += 4)
        _mm_store_ps(reinterpret_cast<float *>(&scores[j]),
                     _mm_mul_ps(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(&distances[j]))),
                                _mm_load_ps(&search.weights[j])));
    int best = anchor;
    int32_t nBestScore = -1;
    for (int j = 0; j < 16; ++j)
    {
        if (!search.included[j] || search.codes[j] == search.codes[anchor] || distances[j] < nCeilingOfQ)
            continue;
        if (scores[j] > nBestScore)
        {
            nBestScore = scores[j];
            best = j;
        }
    }
    return best;
}

} // namespace

void FindEndpoints(const BlockSearch &search, int &low, int &high)
{
    const int n = search.n;
    const bool *included = search.included;
    // The sum of all distances in single precision, added pixel by pixel:
    // exact, and so the integer total, while that total stays below 2^24.
    float sumD2 = 0.0f;
    if (search.nTotal < (1u << 24))
        sumD2 = (float)search.nTotal;
    else
        for (int j = 0; j < 16; ++j)
            for (int k = 0; k < 16; ++k)
                if (included[j] && k != j && included[k])
                    sumD2 += (float)search.distances[j][k];
    // The densest pixel (the first on ties; weights are never negative).
    int t = -1;
    for (int j = 0; j < 16; ++j)
        if (included[j] && (t < 0 || OrderOf(search.weights[j]) > OrderOf(search.weights[t])))
            t = j;
    const float q = n >= 2 ? 0.5f * (sumD2 / (float)(n * (n - 1))) : 0.5f * sumD2;
    const int32_t nCeilingOfQ = (int32_t)std::ceil(q);
    int u = FarDensePixel(search, t, nCeilingOfQ);
    t = FarDensePixel(search, u, nCeilingOfQ);

    // Refine along the axis from t to u.
    alignas(16) float channels[3][16];
    for (int ch = 0; ch < 3; ++ch)
        for (int j = 0; j < 16; j += 4)
            _mm_store_ps(&channels[ch][j], _mm_cvtepi32_ps(_mm_load_si128(
                                               reinterpret_cast<const __m128i *>(&search.wholeChannels[ch][j]))));
    const float colourT[3] = {channels[0][t], channels[1][t], channels[2][t]};
    const float colourU[3] = {channels[0][u], channels[1][u], channels[2][u]};
    float axis[3] = {colourU[0] - colourT[0], colourU[1] - colourT[1], colourU[2] - colourT[2]};
    kglNormalizeVector3(axis);
    float centre[3];
    kglAddVector3(centre, colourT, colourU);
    for (float &c : centre)
        c *= 0.5f;
    // Every pixel's position along the axis, four at a time in the scalar
    // order of operations; the cosine to the axis only for a pixel that
    // passes an end (it changes nothing for the others).
    alignas(16) float positions[16];
    {
        const __m128 a0 = _mm_set1_ps(axis[0]), a1 = _mm_set1_ps(axis[1]), a2 = _mm_set1_ps(axis[2]);
        const __m128 m0 = _mm_set1_ps(centre[0]), m1 = _mm_set1_ps(centre[1]), m2 = _mm_set1_ps(centre[2]);
        for (int j = 0; j < 16; j += 4)
        {
            const __m128 r0 = _mm_sub_ps(_mm_load_ps(&channels[0][j]), m0);
            const __m128 r1 = _mm_sub_ps(_mm_load_ps(&channels[1][j]), m1);
            const __m128 r2 = _mm_sub_ps(_mm_load_ps(&channels[2][j]), m2);
            _mm_store_ps(&positions[j],
                         _mm_add_ps(_mm_add_ps(_mm_mul_ps(r0, a0), _mm_mul_ps(r1, a1)), _mm_mul_ps(r2, a2)));
        }
    }
    auto cosineOf = [&](int j, float proj) {
        float rel[3];
        for (int ch = 0; ch < 3; ++ch)
            rel[ch] = channels[ch][j] - centre[ch];
        float length = std::sqrt(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]);
        return length > 0.0f ? proj / length : 0.0f;
    };
    low = t;
    high = u;
    float projLow = positions[low], projHigh = positions[high];
    for (int j = 0; j < 16; ++j)
    {
        if (!included[j])
            continue;
        const float proj = positions[j];
        const bool fBelow = proj < projLow;
        const bool fAbove = proj > projHigh;
        if (!fBelow && !fAbove)
            continue;
        const float cosine = cosineOf(j, proj);
        if (fBelow && cosine < -0.966f)
        {
            low = j;
            projLow = proj;
        }
        else if (fAbove && cosine > 0.966f)
        {
            high = j;
            projHigh = proj;
        }
    }
}

} // namespace DXT1Stages
} // namespace KovaraGL
