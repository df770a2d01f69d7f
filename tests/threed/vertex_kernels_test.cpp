// The vertex blend kernels: both processor paths at unaligned addresses,
// their skip rules, the transform and skinning kernels, the colour add over
// every channel value and factor, and the bounding box's ordering of signed
// zeros.  (numpy recomputes every float kernel: vertex_kernels_peer_test.sh.)
#include "base/nsl_win32.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_vertex_kernels.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Sets or clears the SSE bit of the processor features for its lifetime.
class FeatureGuard
{
public:
    // The whole feature word is saved, not just the one bit, so the destructor puts back the other
    // features too. Guards must end in the reverse order of their creation, which block scope
    // ensures.
    explicit FeatureGuard(bool flagSSE) : m_saved(KSystem::g_cpuFeatures)
    {
        // With true the bit is forced on whatever the word held before. The mask is complemented
        // as a 64-bit value, so only bit 3 is cleared and the upper half of the word survives.
        KSystem::g_cpuFeatures = flagSSE ? (m_saved | 0x08) : (m_saved & ~uint64_t(0x08));
    }
    ~FeatureGuard() { KSystem::g_cpuFeatures = m_saved; }
    // A copy would write the saved word back a second time when destroyed, possibly while a later
    // guard is in force, so copying is ruled out.
    FeatureGuard(const FeatureGuard &) = delete;
    FeatureGuard &operator=(const FeatureGuard &) = delete;

private:
    uint64_t m_saved;
};

// Arrays placed 4 bytes past a 16-byte boundary.
class Floats
{
public:
    // Rounding up moves the start by at most 15 bytes and the offset adds 4, so 19 of the 32 spare
    // bytes at most are used up and n floats still fit behind Data().
    explicit Floats(size_t n) : m_store(n + 8) {}
    float *Data()
    {
        uintptr_t p = reinterpret_cast<uintptr_t>(m_store.data());
        // A store at 0x1008 gives 0x1017 after the addition, 0x1010 after the mask and 0x1014 with
        // the offset. The address is worked out anew on each call and stays the same because
        // m_store is not resized.
        p = ((p + 15) & ~uintptr_t(15)) + 4;
        return reinterpret_cast<float *>(p);
    }
    // The floats are viewed in place as T, so T has to be a plain run of floats that needs no more
    // than 4-byte alignment.
    template <class T> T *As() { return reinterpret_cast<T *>(Data()); }

private:
    std::vector<float> m_store;
};

// The generator comes by reference, so successive calls draw different numbers. The order of the
// Fill calls in a test therefore decides its data.
void Fill(float *p, size_t n, std::mt19937 &random)
{
    std::uniform_real_distribution<float> value(-10, 10);
    for (size_t i = 0; i < n; ++i)
        p[i] = value(random);
}

// Weights with zeros and ones among them.
void FillWeights(float *p, size_t n, std::mt19937 &random)
{
    // The range reaches below 0 and above 1 on purpose. Indices 1, 6, 11 and 16 get zero and 3, 8,
    // 13 and 18 get one; as 5 and 4 share no factor, these special weights fall on every place
    // within a group of four.
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    for (size_t i = 0; i < n; ++i)
        p[i] = i % 5 == 1 ? 0.0f : i % 5 == 3 ? 1.0f : value(random);
}

// All nine entries are independent, so the matrix is in general neither a rotation nor symmetric,
// and a kernel that mixed up rows and columns would give other numbers.
K3DFloatMatrix RandomMatrix(std::mt19937 &random)
{
    K3DFloatMatrix m;
    float e[9];
    Fill(e, 9, random);
    m.m00 = e[0], m.m01 = e[1], m.m02 = e[2];
    m.m10 = e[3], m.m11 = e[4], m.m12 = e[5];
    m.m20 = e[6], m.m21 = e[7], m.m22 = e[8];
    return m;
}

// A kernel run over (dst, n): floats per element of dst.
struct Kernel
{
    const char *pszName;
    // Divides a float's index in dst to find its element: with 2 floats per element, float 7
    // belongs to element 3.
    uint32_t nFloats;
    // The lambdas stored here capture the test's locals by reference, so a Kernel must not outlive
    // the arrays, matrix and bones it was built from.
    std::function<void(float *dst, uint32_t n)> run;
    // Elements whose weight makes them skipped (bit for bit).
    std::function<bool(uint32_t i)> skipped;
    // Only x, y, z of each four-float element are results.
    bool flagXYZ;
};

} // namespace

TEST(VertexKernels, BothPathsAgreeAtUnalignedAddresses)
{
    std::mt19937 random(23115);
    // Running every count from 0 to 37 meets each possible remainder after groups of four, eight
    // or sixteen, and nine full groups of four at the top end.
    constexpr uint32_t kMax = 37;
    // Each element has room for four floats, the widest case. Kernels with one or two floats per
    // element use only the front of src and start.
    Floats src(4 * kMax), weights(kMax), start(4 * kMax);
    Fill(src.Data(), 4 * kMax, random);
    FillWeights(weights.Data(), kMax, random);
    // The destination begins with random values, not zeros, so a kernel that overwrites where it
    // should add, or touches a skipped element, shows up.
    Fill(start.Data(), 4 * kMax, random);
    const float *w = weights.Data();
    const K3DFloatMatrix m = RandomMatrix(random);
    const K3DFloatVector t(1.5f, -2.5f, 3.25f);
    std::vector<K3DFloatMatrix> bones = {RandomMatrix(random), RandomMatrix(random), RandomMatrix(random)};
    const K3DFloatVector moves[3] = {{1, 2, 3}, {-4, 5, -6}, {0.5f, 0.25f, 0.125f}};
    uint32_t boneOf[kMax];
    // As 7 leaves remainder 1 when divided by 3, this yields 0, 1, 2, 0, 1, 2 and so on.
    // Neighbouring vectors always use different bones, so a group cannot be handled with a single
    // matrix.
    for (uint32_t i = 0; i < kMax; ++i)
        boneOf[i] = (i * 7) % 3;
    auto never = [](uint32_t) { return false; };
    // Kernels that scale by the weight itself add nothing at weight 0, while the complement
    // kernels add nothing at weight 1, so each table row names the predicate that fits its
    // weighting.
    auto zero = [w](uint32_t i) { return w[i] == 0; };
    auto one = [w](uint32_t i) { return w[i] == 1; };
    const float *s = src.Data();
    // The casts give every kernel the same float-pointer signature, so one loop can run them all.
    // The last three rows set flagXYZ, because the fourth float of a transformed vector is not a
    // compared result.
    const Kernel kernels[] = {
        {"k3dAddScaledFloats", 1, [&](float *d, uint32_t n) { k3dAddScaledFloats(d, s, 0.75f, n); }, never, false},
        {"k3dAddScaledFloat2", 2,
         [&](float *d, uint32_t n) {
             k3dAddScaledFloat2(reinterpret_cast<K2DFloatVector *>(d), reinterpret_cast<const K2DFloatVector *>(s),
                                -1.25f, n);
         },
         never, false},
        {"k3dAddScaledFloat4", 4,
         [&](float *d, uint32_t n) {
             k3dAddScaledFloat4(reinterpret_cast<K3DFloatVector4 *>(d), reinterpret_cast<const K3DFloatVector4 *>(s),
                                0.3f, n);
         },
         never, false},
        {"k3dAddWeightedFloat4", 4,
         [&](float *d, uint32_t n) {
             k3dAddWeightedFloat4(reinterpret_cast<K3DFloatVector4 *>(d), reinterpret_cast<const K3DFloatVector4 *>(s),
                                  0.6f, w, n);
         },
         zero, false},
        {"k3dAddComplementWeightedFloat2", 2,
         [&](float *d, uint32_t n) {
             k3dAddComplementWeightedFloat2(reinterpret_cast<K2DFloatVector *>(d),
                                            reinterpret_cast<const K2DFloatVector *>(s), w, n);
         },
         one, false},
        {"k3dAddComplementWeightedFloat4", 4,
         [&](float *d, uint32_t n) {
             k3dAddComplementWeightedFloat4(reinterpret_cast<K3DFloatVector4 *>(d),
                                            reinterpret_cast<const K3DFloatVector4 *>(s), w, n);
         },
         one, false},
        {"TransformVectors", 4,
         [&](float *d, uint32_t n) {
             m.TransformVectors(reinterpret_cast<K3DFloatVector4 *>(d), reinterpret_cast<const K3DFloatVector4 *>(s), n,
                                t);
         },
         never, true},
        {"AddWeightedTransformVectors", 4,
         [&](float *d, uint32_t n) {
             m.AddWeightedTransformVectors(reinterpret_cast<K3DFloatVector4 *>(d),
                                           reinterpret_cast<const K3DFloatVector4 *>(s), w, n, t);
         },
         zero, true},
        {"k3dAddSkinnedVectors", 4,
         [&](float *d, uint32_t n) {
             k3dAddSkinnedVectors(reinterpret_cast<K3DFloatVector4 *>(d), bones.data(), moves,
                                  reinterpret_cast<const K3DFloatVector4 *>(s), boneOf, w, n);
         },
         zero, true},
    };
    for (const Kernel &kernel : kernels)
        for (uint32_t n = 0; n <= kMax; ++n)
        {
            Floats plain(4 * kMax), vector(4 * kMax);
            const size_t count = size_t(kernel.nFloats) * n;
            // All 592 bytes are reset for every n, not just the first n elements, so that writes
            // behind the end can be found by comparing with start.
            std::memcpy(plain.Data(), start.Data(), 4 * 4 * kMax);
            std::memcpy(vector.Data(), start.Data(), 4 * 4 * kMax);
            {
                // The inner block ends this guard before the next one starts, so the second guard
                // saves the original feature word and not the changed one.
                FeatureGuard guard(false);
                kernel.run(plain.Data(), n);
            }
            {
                FeatureGuard guard(true);
                kernel.run(vector.Data(), n);
            }
            // The loop covers the whole array and not only count floats, since the part behind n
            // has to be checked as well.
            for (size_t k = 0; k < 4 * kMax; ++k)
            {
                const uint32_t element = static_cast<uint32_t>(k / kernel.nFloats);
                const float a = plain.Data()[k], b = vector.Data()[k];
                // The bound has to be tested first. With two floats per element and n = 37, count
                // is 74, but k runs on to 147, which is element 73; skipped() would then read
                // beyond the 37 weights.
                if (k >= count || kernel.skipped(element))
                {
                    // Beyond n and for skipped elements: untouched, bit for bit.
                    EXPECT_EQ(std::memcmp(&a, start.Data() + k, 4), 0) << kernel.pszName << " n=" << n << " k=" << k;
                    EXPECT_EQ(std::memcmp(&b, start.Data() + k, 4), 0) << kernel.pszName << " n=" << n << " k=" << k;
                }
                else if (!kernel.flagXYZ || k % 4 != 3)
                {
                    // The two paths may round differently, so results are compared within a
                    // tolerance that is absolute near zero and relative for large values: 1e-5 at
                    // a = 0, about 0.001 at a = 100.
                    EXPECT_NEAR(a, b, 1e-5f * (1 + std::fabs(a))) << kernel.pszName << " n=" << n << " k=" << k;
                }
            }
        }
}

TEST(VertexKernels, IdentityTransformAddsTheTranslation)
{
    for (bool flagSSE : {false, true})
    {
        FeatureGuard guard(flagSSE);
        const K3DFloatMatrix identity(1, 1, 1);
        // The inputs are small binary fractions, so each sum is exact and can be tested for
        // equality, such as -8 + 3 = -5. The array out gets no values beforehand because
        // TransformVectors replaces its destination instead of adding to it.
        K3DFloatVector4 v[3] = {{1, 2, 3, 9}, {-1, 0, 4, 9}, {0.5f, 0.25f, -8, 9}}, out[3];
        identity.TransformVectors(out, v, 3, K3DFloatVector(1, 2, 3));
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ(out[i].x, v[i].x + 1);
            EXPECT_EQ(out[i].y, v[i].y + 2);
            EXPECT_EQ(out[i].z, v[i].z + 3);
        }
    }
}

// Each vector belongs to one bone, so a pass per bone over all vectors, with the weights of the
// other bones' vectors set to zero, must add up to the same result as a single skinning call.
TEST(VertexKernels, SkinningEqualsTheDenseWeightSum)
{
    std::mt19937 random(7);
    constexpr uint32_t n = 29, nBones = 4;
    K3DFloatMatrix bones[nBones];
    K3DFloatVector moves[nBones];
    for (uint32_t b = 0; b < nBones; ++b)
    {
        bones[b] = RandomMatrix(random);
        float e[3];
        Fill(e, 3, random);
        moves[b] = K3DFloatVector(e[0], e[1], e[2]);
    }
    Floats src(4 * n), weights(n);
    Fill(src.Data(), 4 * n, random);
    FillWeights(weights.Data(), n, random);
    uint32_t boneOf[n];
    for (uint32_t i = 0; i < n; ++i)
        boneOf[i] = random() % nBones;
    for (bool flagSSE : {false, true})
        for (bool flagMoves : {false, true})
        {
            FeatureGuard guard(flagSSE);
            // Both kernels add to their destination, so the two arrays have to start from the same
            // default-constructed vectors.
            std::vector<K3DFloatVector4> skinned(n), dense(n);
            // A null moves pointer has to act like a default-constructed translation for every
            // bone, which is what the dense passes below use when flagMoves is false.
            k3dAddSkinnedVectors(skinned.data(), bones, flagMoves ? moves : nullptr, src.As<K3DFloatVector4>(), boneOf,
                                 weights.Data(), n);
            // One dense pass a bone, with the other bones' weights zero.
            for (uint32_t b = 0; b < nBones; ++b)
            {
                std::vector<float> w(n);
                // A vector of bone 2 has weight zero in passes 0, 1 and 3 and is skipped there, so
                // it receives one contribution only. No rounding from extra additions arises,
                // which is why exact equality is asked for below.
                for (uint32_t i = 0; i < n; ++i)
                    w[i] = boneOf[i] == b ? weights.Data()[i] : 0.0f;
                bones[b].AddWeightedTransformVectors(dense.data(), src.As<K3DFloatVector4>(), w.data(), n,
                                                     flagMoves ? moves[b] : K3DFloatVector());
            }
            for (uint32_t i = 0; i < n; ++i)
            {
                EXPECT_EQ(skinned[i].x, dense[i].x) << i;
                EXPECT_EQ(skinned[i].y, dense[i].y) << i;
                EXPECT_EQ(skinned[i].z, dense[i].z) << i;
            }
        }
}

TEST(VertexKernels, ColourFactorRoundsAndClamps)
{
    // The factor is x * 256 rounded to an integer and held within 0 to 256: 0.999 gives 255.744
    // and so 256, 0.998 gives 255.488 and so 255. Halves go to the even neighbour, so 1/512 (0.5)
    // gives 0 and 3/512 (1.5) gives 2. NaN gives 0.
    const struct
    {
        float x;
        uint32_t q;
    } cases[] = {{1.0f, 256}, {0.999f, 256}, {0.998f, 255}, {0.5f, 128}, {0.0f, 0},       {-0.1f, 0},
                 {-5.0f, 0},  {2.0f, 256},   {1e20f, 256},  {NAN, 0},    {1.0f / 512, 0}, {3.0f / 512, 2}};
    for (const auto &c : cases)
    {
        EXPECT_EQ(k3dColorFactor(c.x), c.q) << c.x;
    }
}

TEST(VertexKernels, ColourAddMatchesThePerChannelRuleForEveryValue)
{
    // Every source channel value against every factor, in each channel
    // position, over a destination whose channels differ.
    const uint32_t base = 0x10E0F080u;
    for (int channel = 0; channel < 4; ++channel)
    {
        const int shift = 8 * channel;
        for (uint32_t q = 0; q <= 256; ++q)
        {
            uint32_t dst[512], src[512];
            for (uint32_t c = 0; c < 256; ++c)
            {
                // Each channel value fills a pair of words, because the kernel works on pairs. The
                // first lands on base and the second on base with the tested channel inverted, for
                // channel 0 on 0x80 and 0x7F, so two different sums are checked per value.
                src[2 * c] = c << shift;
                src[2 * c + 1] = c << shift;
                dst[2 * c] = base;
                dst[2 * c + 1] = base ^ (0xFFu << shift);
            }
            // The count is in pairs, so 256 covers all 512 words. Dividing q by 256 is exact in a
            // float, so no rounding of the argument can shift the factor.
            k3dAddScaledColorPairs(dst, src, static_cast<float>(q) / 256.0f, 256);
            for (uint32_t c = 0; c < 256; ++c)
                for (int k = 0; k < 2; ++k)
                {
                    const uint32_t before = k == 0 ? base : base ^ (0xFFu << shift);
                    const uint32_t d = (before >> shift) & 0xFF;
                    // The product is cut off, not rounded, before the add. With c = 200 and q =
                    // 128 the channel gains 100, so 0x80 (128) becomes 228, while 0xF0 (240) would
                    // become 340 and stops at 255.
                    const uint32_t want = std::min<uint32_t>(255, d + ((c * q) >> 8));
                    // The other three channels are expected unchanged, so a carry running out of
                    // the tested channel counts as a failure.
                    const uint32_t expected = (before & ~(0xFFu << shift)) | (want << shift);
                    // The words are compared by hand and the test ends at the first mismatch;
                    // otherwise one wrong rule could report up to half a million failures.
                    if (dst[2 * c + k] != expected)
                    {
                        ADD_FAILURE() << "channel " << channel << " c=" << c << " q=" << q << " got " << std::hex
                                      << dst[2 * c + k] << " want " << expected;
                        return;
                    }
                }
        }
    }
    // 200 + 100 saturates; the weighted forms skip their neutral weight.
    uint32_t dst[4] = {0x00C80000, 0x11223344, 0x01020304, 0x05060708};
    const uint32_t src[4] = {0x00640000, 0, 0xFFFFFFFF, 0xFFFFFFFF};
    // There is one weight per pair of colours: the first applies to words 0 and 1, the second to
    // words 2 and 3.
    const float w[2] = {0.5f, 0.0f}, one[2] = {1.0f, 0.0f};
    // The first pair's factor is 2.0 * 0.5 = 1, so 0xC8 + 0x64 = 300 stops at 255. The second pair
    // has weight 0 and keeps its values although its source words are all ones.
    k3dAddWeightedColorPairs(dst, src, 2.0f, w, 2);
    EXPECT_EQ(dst[0], 0x00FF0000u);
    EXPECT_EQ(dst[1], 0x11223344u);
    EXPECT_EQ(dst[2], 0x01020304u);
    // The roles are reversed here: weight 1 leaves the first pair alone, and weight 0 adds the
    // source in full, so every channel of words 2 and 3 saturates.
    k3dAddComplementWeightedColorPairs(dst, src, one, 2);
    EXPECT_EQ(dst[0], 0x00FF0000u);
    EXPECT_EQ(dst[2], 0xFFFFFFFFu);
    EXPECT_EQ(dst[3], 0xFFFFFFFFu);
    // A negative weight adds nothing.
    uint32_t keep[2] = {0x10101010, 0x20202020};
    const float negative[1] = {-1.0f};
    // The source starts at the pair of all-ones words, so a negative weight that was taken as
    // positive, or wrapped around, would change keep.
    k3dAddWeightedColorPairs(keep, src + 2, 1.0f, negative, 1);
    EXPECT_EQ(keep[0], 0x10101010u);
}

TEST(VertexKernels, BoundingBoxOrdersAsFloatsDo)
{
    for (bool flagSSE : {false, true})
    {
        FeatureGuard guard(flagSSE);
        K3DFloatVector4 high(1, 1, 1, 1), low(1, 1, 1, 1);
        // With no vectors the pointer may be null and both results are set to zero. They start as
        // ones so that a call leaving them alone is noticed. The order of the results is high then
        // low here, the opposite of k3dFoldBounds.
        k3dGetBoundingBox(high, low, nullptr, 0);
        EXPECT_EQ(high.x, 0.f);
        EXPECT_EQ(low.w, 0.f);
        const K3DFloatVector4 one(3, -4, 5, -6);
        k3dGetBoundingBox(high, low, &one, 1);
        EXPECT_EQ(std::memcmp(&high, &one, 16), 0);
        EXPECT_EQ(std::memcmp(&low, &one, 16), 0);
        // Compared as signed integer words, -0 would rank below -1e-30 in the first column, and
        // the negative numbers of the third column would sort backwards. Both columns therefore
        // need a true float ordering.
        const K3DFloatVector4 mixed[] = {{-0.0f, 0.0f, -1.0f, 2.0f},
                                         {0.0f, -0.0f, -3.0f, -2.0f},
                                         {-0.0f, -0.0f, -2.0f, 1e-30f},
                                         {-1e-30f, 0.0f, -0.5f, -1e30f}};
        k3dGetBoundingBox(high, low, mixed, 4);
        // These are compared by value, so either sign of zero is accepted; the tie rule for signed
        // zeros is tested for k3dFoldBounds instead.
        const float wantHigh[4] = {0.0f, 0.0f, -0.5f, 2.0f}, wantLow[4] = {-1e-30f, 0.0f, -3.0f, -1e30f};
        for (int k = 0; k < 4; ++k)
        {
            EXPECT_EQ((&high.x)[k], wantHigh[k]) << k << " sse " << flagSSE;
            EXPECT_EQ((&low.x)[k], wantLow[k]) << k << " sse " << flagSSE;
        }
    }
}

// The fold while copying gives the plain fold's bounds bit for bit and an
// exact copy.
static void ExpectCopyFoldsAlike(const K3DFloatVector4 *p, uint32_t n, const K3DFloatVector4 &low,
                                 const K3DFloatVector4 &high)
{
    Floats copy(n * 4);
    K3DFloatVector4 *pCopy = copy.As<K3DFloatVector4>();
    K3DFloatVector4 copyLow, copyHigh;
    // The call runs under whatever feature setting the caller's guard has made, so the copying
    // fold is compared with a plain fold made on the same path.
    k3dCopyFoldBounds(copyLow, copyHigh, pCopy, p, n);
    EXPECT_EQ(std::memcmp(&copyLow, &low, 16), 0) << n;
    EXPECT_EQ(std::memcmp(&copyHigh, &high, 16), 0) << n;
    // The comparison takes in the fourth float as well, although the bounds ignore it, and works
    // on bytes so that a NaN must be copied unchanged.
    EXPECT_EQ(std::memcmp(static_cast<const void *>(pCopy), p, (size_t)n * 16), 0) << n;
}

// The render buffer's bounds fold: fminf and fmaxf from the first vector on,
// so a tie keeps the signed zero met first and a value that is not a number
// is passed over (a leading one gives way to the first number), the same on
// both paths and at unaligned addresses.
TEST(VertexKernels, FoldBoundsKeepsTheFirstOfATieAndSkipsNonNumbers)
{
    const float nan = std::nanf("");
    struct Case
    {
        std::vector<K3DFloatVector4> vectors;
        // Only x, y and z have expected bounds per case; the fourth float of both results is
        // expected to be zero whatever the vectors hold there.
        float wantLow[3], wantHigh[3];
    };
    // In the second case x runs 2, NaN, 1 and gives 1 to 2, y runs 2, 5, NaN and gives 2 to 5, and
    // z runs 2, -5, 3 and gives -5 to 3. A column with no number at all, like z in the third case,
    // stays NaN.
    const Case cases[] = {
        {{{-0.0f, 0.0f, 1, 9}, {0.0f, -0.0f, 1, 9}}, {-0.0f, 0.0f, 1}, {-0.0f, 0.0f, 1}},
        {{{2, 2, 2, 0}, {nan, 5, -5, 0}, {1, nan, 3, 0}}, {1, 2, -5}, {2, 5, 3}},
        {{{nan, 1, nan, 0}, {4, 0, nan, 0}, {-4, 2, nan, 0}}, {-4, 0, nan}, {4, 2, nan}},
        {{{nan, nan, nan, nan}, {0.0f, -0.0f, 7, 0}, {-0.0f, 0.0f, 7, 0}}, {0.0f, -0.0f, 7}, {0.0f, -0.0f, 7}},
    };
    for (bool flagSSE : {false, true})
    {
        FeatureGuard guard(flagSSE);
        for (const Case &c : cases)
        {
            Floats store(c.vectors.size() * 4);
            K3DFloatVector4 *p = store.As<K3DFloatVector4>();
            std::memcpy(static_cast<void *>(p), c.vectors.data(), c.vectors.size() * 16);
            K3DFloatVector4 low, high;
            k3dFoldBounds(low, high, p, (uint32_t)c.vectors.size());
            ExpectCopyFoldsAlike(p, (uint32_t)c.vectors.size(), low, high);
            for (int k = 0; k < 3; ++k)
            {
                const float gotLow = (&low.x)[k], gotHigh = (&high.x)[k];
                // Comparing bits tells -0 from 0, which the tie rule needs. A NaN is accepted with
                // any bits, by the test that it differs from itself, since its payload is not part
                // of the rule.
                EXPECT_EQ(std::memcmp(&gotLow, &c.wantLow[k], 4) == 0 ||
                              (gotLow != gotLow && c.wantLow[k] != c.wantLow[k]),
                          true)
                    << k << " sse " << flagSSE << " low " << gotLow;
                EXPECT_EQ(std::memcmp(&gotHigh, &c.wantHigh[k], 4) == 0 ||
                              (gotHigh != gotHigh && c.wantHigh[k] != c.wantHigh[k]),
                          true)
                    << k << " sse " << flagSSE << " high " << gotHigh;
            }
            EXPECT_EQ(low.w, 0.f);
            EXPECT_EQ(high.w, 0.f);
        }
        // Random runs agree with std::fmin and std::fmax folded in order.
        std::mt19937 random(21);
        // The generator is seeded inside the path loop, so both paths fold the same numbers. The
        // counts include a single vector and runs that do not divide by four.
        for (uint32_t n : {1u, 2u, 7u, 100u})
        {
            Floats store(n * 4);
            K3DFloatVector4 *p = store.As<K3DFloatVector4>();
            Fill(&p->x, n * 4, random);
            K3DFloatVector4 low, high;
            k3dFoldBounds(low, high, p, n);
            ExpectCopyFoldsAlike(p, n, low, high);
            for (int k = 0; k < 3; ++k)
            {
                // Both bounds start from the first vector and the loop goes on from the second, in
                // the order the kernel is expected to follow.
                float wantLow = (&p[0].x)[k], wantHigh = wantLow;
                for (uint32_t i = 1; i < n; ++i)
                    wantLow = std::fmin(wantLow, (&p[i].x)[k]), wantHigh = std::fmax(wantHigh, (&p[i].x)[k]);
                EXPECT_EQ((&low.x)[k], wantLow);
                EXPECT_EQ((&high.x)[k], wantHigh);
            }
        }
    }
}

// The index check: every count around the vector width, the one offending
// index at each place, the limit itself and the largest word.
TEST(VertexKernels, IndicesBelowFindsEveryOffendingIndex)
{
    for (bool flagSSE : {false, true})
    {
        FeatureGuard guard(flagSSE);
        // No index can offend in an empty list, so the answer is true even for a null pointer and
        // a limit of zero.
        EXPECT_TRUE(k3dIndicesBelow(nullptr, 0, 0));
        const uint32_t zero = 0;
        // The limit is exclusive, so with limit 0 not even index 0 passes.
        EXPECT_FALSE(k3dIndicesBelow(&zero, 1, 0));
        for (uint32_t n = 1; n <= 19; ++n)
        {
            std::vector<uint32_t> store(n + 1);
            uint32_t *p = store.data() + 1; // 4 bytes past the vector's start
            for (uint32_t i = 0; i < n; ++i)
                p[i] = (i * 7) % 10;
            EXPECT_TRUE(k3dIndicesBelow(p, n, 10)) << n;
            // The check while copying answers alike and copies every index.
            std::vector<uint32_t> copy(n + 1);
            auto copyBelow = [&](uint32_t nLimit) {
                // The target is refilled before every call, so indices left by an earlier copy
                // cannot hide a missing write. Word 0 lies just before the target and must keep
                // its 77.
                std::fill(copy.begin(), copy.end(), 77u);
                const bool bBelow = k3dCopyIndicesBelow(copy.data() + 1, p, n, nLimit);
                // The copy has to be complete even when the answer is false; the kernel may not
                // stop at the first offending index.
                EXPECT_EQ(std::memcmp(copy.data() + 1, p, n * 4), 0) << n << " sse " << flagSSE;
                EXPECT_EQ(copy[0], 77u);
                return bBelow;
            };
            EXPECT_TRUE(copyBelow(10)) << n;
            EXPECT_FALSE(copyBelow(0)) << n;
            // 10 is the limit itself, and 0x80000000 and 0xFFFFFFFF are negative when read as
            // signed, so a signed comparison would wrongly take them to be below 10.
            for (uint32_t bad : {10u, 11u, 0x80000000u, 0xFFFFFFFFu})
                for (uint32_t at = 0; at < n; ++at)
                {
                    const uint32_t saved = p[at];
                    p[at] = bad;
                    EXPECT_FALSE(k3dIndicesBelow(p, n, 10)) << n << " at " << at << " sse " << flagSSE;
                    // With the largest word as limit every other value passes, and only an index
                    // equal to that word is refused.
                    EXPECT_EQ(k3dIndicesBelow(p, n, 0xFFFFFFFFu), bad != 0xFFFFFFFFu);
                    EXPECT_FALSE(copyBelow(10)) << n << " at " << at << " sse " << flagSSE;
                    EXPECT_EQ(copyBelow(0xFFFFFFFFu), bad != 0xFFFFFFFFu);
                    // The old index goes back before the next place is tried, so there is never
                    // more than one offending index in the list.
                    p[at] = saved;
                }
        }
    }
}

// The compaction's marks: indices marked as the literal loop marks them
// (those at or above the limit counted and left out), and the extent of
// mark arrays of every length around the vector width with a single set or
// clear byte at each place, on both paths and 4 bytes past a 16-byte
// boundary.
TEST(VertexKernels, MarksEqualTheLiteralLoops)
{
    std::mt19937 random(194);
    for (bool flagSSE : {false, true})
    {
        FeatureGuard guard(flagSSE);
        for (uint32_t n = 0; n <= 41; ++n)
            for (uint32_t nLimit : {0u, 1u, 13u, 40u})
            {
                std::vector<uint32_t> store(n + 1);
                uint32_t *p = store.data() + 1;
                // Every ninth index from 4 on is close to the largest word, such as 0xFFFFFFF4 at
                // i = 4, and would be a small negative number if read as signed. The others lie in
                // 0 to 47, on both sides of the limits.
                for (uint32_t i = 0; i < n; ++i)
                    p[i] = i % 9 == 4 ? 0xFFFFFFF0u + i % 16 : (uint32_t)(random() % 48);
                // The arrays have 48 bytes while the largest limit is 40, so a mark wrongly set
                // for an index from 40 to 47 still lands inside the array and shows in the
                // comparison.
                std::vector<uint8_t> want(48, 0), got(48, 0);
                uint32_t nWantOutside = 0;
                for (uint32_t i = 0; i < n; ++i)
                    if (p[i] < nLimit)
                        want[p[i]] = 1;
                    else
                        ++nWantOutside;
                EXPECT_EQ(k3dMarkIndices(got.data(), p, n, nLimit), nWantOutside) << n << " sse " << flagSSE;
                EXPECT_EQ(got, want) << n << " limit " << nLimit << " sse " << flagSSE;
            }
        for (uint32_t n = 0; n <= 50; ++n)
        {
            // These two are the extremes: for n > 0, all clear gives first 0, end 0 and no marks,
            // and all set gives n for all three results.
            std::vector<std::vector<uint8_t>> patterns = {std::vector<uint8_t>(n, 0), std::vector<uint8_t>(n, 1)};
            for (uint32_t at = 0; at < n; ++at)
            {
                patterns.push_back(std::vector<uint8_t>(n, 0));
                patterns.back()[at] = 1;
                patterns.push_back(std::vector<uint8_t>(n, 1));
                patterns.back()[at] = 0;
            }
            patterns.push_back(std::vector<uint8_t>(n));
            for (uint8_t &b : patterns.back())
                b = (uint8_t)(random() % 2);
            for (const auto &pattern : patterns)
            {
                std::vector<uint8_t> store(n + 20);
                // If the store is on a 16-byte boundary the shift is 16 + 4 = 20 bytes, the
                // largest possible, which is why the store has n + 20 bytes.
                uint8_t *pMarks = store.data() + (16 - reinterpret_cast<uintptr_t>(store.data()) % 16) + 4;
                std::copy(pattern.begin(), pattern.end(), pMarks);
                // first is the place of the first clear byte, or n if there is none; end is one
                // past the last set byte, or 0 if none is set. The marks 1, 1, 0, 1, 0 give first
                // 2, end 4 and three set.
                uint32_t wantFirst = n, wantEnd = 0, wantSet = 0;
                for (uint32_t i = 0; i < n; ++i)
                    if (pattern[i] != 0)
                        ++wantSet, wantEnd = i + 1;
                    else if (wantFirst == n)
                        wantFirst = i;
                // 99 is above every n used here, so a result the kernel fails to write cannot pass
                // by chance.
                uint32_t first = 99, end = 99, nSet = 99;
                k3dMarkExtent(pMarks, n, first, end, nSet);
                EXPECT_EQ(first, wantFirst) << n << " sse " << flagSSE;
                EXPECT_EQ(end, wantEnd) << n << " sse " << flagSSE;
                EXPECT_EQ(nSet, wantSet) << n << " sse " << flagSSE;
            }
        }
    }
}

// The array normalisation gives K3DNormalizeVector's bits for every vector,
// in groups of four and in the tail, at an unaligned address, w untouched:
// random lengths (with their correctly rounded roots and quotients), and
// groups holding a zero, a negative zero, a number too small for its
// squares, one whose squares overflow, an infinity and a NaN.
TEST(VertexKernels, NormalizeVectorsEqualsTheScalarRoutineBitForBit)
{
    std::mt19937 random(203);
    std::uniform_real_distribution<float> value(-10, 10);
    std::uniform_int_distribution<int> exponent(-60, 60);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The fourth float is 7 in each, so a kernel that scaled or cleared it would be caught
    // together with wrong x, y or z.
    const K3DFloatVector4 special[] = {{0, 0, 0, 7},       {-0.0f, 0, -0.0f, 7}, {1e-30f, -2e-30f, 0, 7},
                                       {1e-45f, 0, 0, 7},  {3e38f, 3e38f, 1, 7}, {inf, 1, 0, 7},
                                       {nan, 1, 2, 7},     {1, nan, 0, 7},       {-0.0f, 1e-20f, 0, 7},
                                       {0, 0, -1e-38f, 7}, {1e19f, 0, 1e19f, 7}, {-inf, -inf, inf, 7}};
    for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 8u, 11u, 64u, 67u})
        for (bool bSpecial : {false, true})
        {
            Floats store(n * 4);
            K3DFloatVector4 *p = store.As<K3DFloatVector4>();
            std::vector<K3DFloatVector4> want(n);
            for (uint32_t i = 0; i < n; ++i)
            {
                // One power of two, from 2^-60 to 2^60, scales all three components, so lengths of
                // very different size are tested without one component swamping the others through
                // scaling.
                const float scale = std::ldexp(1.0f, exponent(random));
                // The compiler may choose the order in which these arguments draw their numbers.
                // That does not matter, as the expected vector is computed from p[i] itself.
                p[i] =
                    K3DFloatVector4(value(random) * scale, value(random) * scale, value(random) * scale, value(random));
                // Special vectors sit at i = 2, 7, 12, 17 and so on, which moves them through all
                // four places of a group. Runs of 64 and 67 have 13 such places, enough for all
                // twelve entries.
                if (bSpecial && i % 5 == 2)
                    p[i] = special[(i / 5) % (sizeof(special) / sizeof(special[0]))];
                K3DFloatVector u(p[i].x, p[i].y, p[i].z);
                K3DNormalizeVector(u);
                want[i] = K3DFloatVector4(u.x, u.y, u.z, p[i].w);
            }
            k3dNormalizeVectors(p, n);
            for (uint32_t i = 0; i < n; ++i)
                EXPECT_EQ(std::memcmp(&p[i], &want[i], 16), 0)
                    << "n " << n << " vector " << i << ": " << p[i].x << " " << p[i].y << " " << p[i].z << " " << p[i].w
                    << " want " << want[i].x << " " << want[i].y << " " << want[i].z << " " << want[i].w;
        }
}

// Float triples read through a matrix in one pass give what a copy of them
// (w 0) and TransformVectors on both paths give, and the normalising form
// what k3dNormalizeVectors then makes, bit for bit: strides of packed,
// padded and interleaved triples, every count from 0 to 11 and longer runs,
// random, special and tiny values.  The source ends at a page without
// access, so a read past its last triple faults.
TEST(VertexKernels, TransformFloat3EqualsCopyThenTransform)
{
    std::mt19937 random(2031);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {0, -0.0f, 1e-40f, -1e-30f, 3e38f, inf, -inf, nan, 1e-20f};
    const size_t kPage = 4096;
    // Both pages come from one allocation, so they are adjacent, and the access change below turns
    // the second into a barrier right behind the first.
    uint8_t *pBase = static_cast<uint8_t *>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pBase, nullptr);
    DWORD old = 0;
    // VirtualProtect fails without a valid place for the old protection, so old is passed though
    // its value is not used.
    ASSERT_TRUE(VirtualProtect(pBase + kPage, kPage, PAGE_NOACCESS, &old));
    const K3DFloatMatrix m = RandomMatrix(random);
    const K3DFloatVector t(0.5f, -2.0f, 3.25f);
    for (uint32_t nStride : {12u, 16u, 20u, 32u})
        for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 64u, 67u})
            for (bool bSpecial : {false, true})
            {
                // The last triple's twelve bytes end at the page's end.
                const size_t nBytes = n == 0 ? 0 : static_cast<size_t>(n - 1) * nStride + 12;
                // For n = 3 and a stride of 20 the source takes 2 * 20 + 12 = 52 bytes; the
                // padding after the last triple is left out. The longest run, 66 * 32 + 12 = 2124
                // bytes, fits in the page. With n = 0 the pointer is on the barrier itself, so any
                // read faults.
                uint8_t *pSrc = pBase + kPage - nBytes;
                Floats copy(n * 4);
                K3DFloatVector4 *pCopy = copy.As<K3DFloatVector4>();
                for (uint32_t i = 0; i < n; ++i)
                {
                    float v[3];
                    Fill(v, 3, random);
                    // Only x or y is replaced: i = 1 puts -0 in y, i = 4 puts 3e38 in x, and i = 7
                    // puts a NaN in y.
                    if (bSpecial && i % 3 == 1)
                        v[i % 2] = special[i % (sizeof(special) / sizeof(special[0]))];
                    // The triple is written by bytes at its stride, and pCopy receives the same
                    // three values with a fourth float of zero, the form TransformVectors takes.
                    std::memcpy(pSrc + static_cast<size_t>(i) * nStride, v, sizeof(v));
                    pCopy[i] = K3DFloatVector4(v[0], v[1], v[2], 0);
                }
                for (bool bNormalize : {false, true})
                    for (bool flagSSE : {false, true})
                    {
                        Floats want(n * 4), got(n * 4);
                        K3DFloatVector4 *pWant = want.As<K3DFloatVector4>(), *pGot = got.As<K3DFloatVector4>();
                        std::memcpy(static_cast<void *>(pWant), pCopy, static_cast<size_t>(n) * 16);
                        // Filling the target with 0x7F bytes makes any element the kernel does not
                        // write differ from the expected one, the fourth float included.
                        std::memset(static_cast<void *>(pGot), 0x7F, static_cast<size_t>(n) * 16);
                        {
                            // The guard covers only the reference transform, which works in place.
                            // The one-pass kernels run after it has ended and must match the
                            // reference made on either path.
                            FeatureGuard guard(flagSSE);
                            // The normalising form takes no translation, so its reference is made
                            // with a default-constructed one.
                            m.TransformVectors(pWant, pWant, n, bNormalize ? K3DFloatVector() : t);
                        }
                        if (bNormalize)
                        {
                            k3dNormalizeVectors(pWant, n);
                            k3dTransformNormalizeFloat3(pGot, pSrc, nStride, n, m);
                        }
                        else
                            k3dTransformFloat3(pGot, pSrc, nStride, n, m, t);
                        for (uint32_t i = 0; i < n; ++i)
                            EXPECT_EQ(std::memcmp(&pGot[i], &pWant[i], 16), 0)
                                << "stride " << nStride << " n " << n << " vector " << i << " normalised " << bNormalize
                                << " sse " << flagSSE << ": " << pGot[i].x << " " << pGot[i].y << " " << pGot[i].z
                                << " " << pGot[i].w << " want " << pWant[i].x << " " << pWant[i].y << " " << pWant[i].z
                                << " " << pWant[i].w;
                    }
            }
    // MEM_RELEASE requires a size of zero and frees the whole reservation, both pages at once.
    VirtualFree(pBase, 0, MEM_RELEASE);
}
