// The bone space's weight operations beyond the plain forwarders: the
// weight map set from a window of weights, the whole-range lock and the
// queries against a vertex bit set.
#include "threed/anim/k3d_model_bone_space.h"

#include "threed/anim/k3d_skeletal_model_interface.h"

#include <cstring>

namespace KovaraGL {

namespace {

// step(i) for every bit i of the mask lying over the weight map's range
// whose vertex first + i has a weight of at least 1e-8, until step answers
// true.  Bits outside the range have no weight, so they are not visited.
template <class Step> void ForWeightedBits(const K3DBoneWeightMap &weights, uint32_t first, uint32_t nBits, Step step)
{
    const int64_t lo = (int64_t)weights.GetFirst() - (int64_t)first;
    const int64_t hi = lo + (int64_t)weights.GetLength();
    const int64_t begin = lo > 0 ? lo : 0;
    const int64_t end = hi < (int64_t)nBits ? hi : (int64_t)nBits;
    for (int64_t i = begin; i < end; ++i)
        if (weights.GetWeight(first + (uint32_t)i) >= 1e-8f && step((uint32_t)i))
            return;
}

} // namespace

void K3DModelBoneSpace::ResetWeightMap(K3DSkeletalModelInterface *pModel)
{
    m_pModel = pModel;
    m_meshMatrices.RemoveAll();
    m_weights.Clear();
}

namespace {

const float kIdentity16[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

bool Meets(int64_t lo, int64_t n, int64_t a, int64_t e)
{
    return lo < e && a < lo + n;
}

} // namespace

void K3DModelBoneSpace::SetWeightMap(K3DSkeletalModelInterface *pModel, uint32_t first, uint32_t sourceFirst,
                                     uint32_t count, const float *pWeights)
{
    ResetWeightMap(pModel);
    if (pModel == nullptr || pWeights == nullptr || count == 0)
        return;
    // The window in the model's vertex numbering [a, e1) and in the source
    // (normal) numbering [b, e2), widened over every mesh either meets; the
    // sums run in 64 bits so that a count from a file cannot wrap them.
    int64_t a = first, e1 = (int64_t)first + count;
    int64_t b = sourceFirst, e2 = (int64_t)sourceFirst + count;
    int64_t before = 0, after = 0;
    // The vertex span of the meshes met: weights outside it would cover
    // vertices no mesh owns, so they are not stored.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    const uint32_t nMeshes = pModel->GetMeshCount();
    for (uint32_t i = 0; i < nMeshes; ++i)
    {
        uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
        if (!pModel->GetMeshVertexRun(i, nVertices, nFirst, nFirstNormal) || nVertices == 0)
            continue;
        const int64_t n = nVertices, f = nFirst, g = nFirstNormal;
        if (!Meets(f, n, a, e1) && !Meets(g, n, b, e2))
            continue;
        if (f < a)
        {
            before += a - f;
            b -= a - f;
            a = f;
        }
        if (g < b)
        {
            before += b - g;
            a -= b - g;
            b = g;
        }
        if (e1 < f + n)
        {
            after += f + n - e1;
            e2 += f + n - e1;
            e1 = f + n;
        }
        if (e2 < g + n)
        {
            after += g + n - e2;
            e1 += g + n - e2;
            e2 = g + n;
        }
        lo = f < lo ? f : lo;
        hi = f + n > hi ? f + n : hi;
        const int64_t jBegin = f - first > 0 ? f - first : 0;
        const int64_t jEnd = f + n - first < (int64_t)count ? f + n - first : (int64_t)count;
        for (int64_t j = jBegin; j < jEnd; ++j)
            if (pWeights[j] > 1e-5f)
            {
                MeshMatrix entry;
                entry.meshId = (int32_t)i;
                std::memcpy(entry.inverse, kIdentity16, sizeof entry.inverse);
                std::memcpy(entry.relative, kIdentity16, sizeof entry.relative);
                m_meshMatrices.Add(entry);
                break;
            }
    }
    if (lo >= hi)
        return;
    // The covered range and the stored weights, both cut to the meshes met.
    const int64_t rangeBegin = a > lo ? a : lo;
    const int64_t rangeEnd = a + before + after + count < hi ? a + before + after + count : hi;
    const int64_t storeBegin = (int64_t)first > lo ? (int64_t)first : lo;
    const int64_t storeEnd = (int64_t)first + count < hi ? (int64_t)first + count : hi;
    if (rangeBegin >= rangeEnd || rangeBegin < 0 || rangeEnd > 0x100000000ll)
        return;
    if (m_weights.SetRange((uint32_t)rangeBegin, (uint32_t)(rangeEnd - rangeBegin)) != 0)
        return;
    // The map widens an empty range from entry 0: the front is dropped again.
    m_weights.ShrinkRange((uint32_t)rangeBegin, 0);
    if (m_weights.GetFirst() != (uint32_t)rangeBegin)
    {
        // The re-cut could not get its pages.
        m_weights.Clear();
        m_meshMatrices.RemoveAll();
        return;
    }
    if (storeBegin < storeEnd)
        m_weights.SetWeights((uint32_t)storeBegin, pWeights + (storeBegin - first), (uint32_t)(storeEnd - storeBegin));
}

void K3DModelBoneSpace::RebuildWeightMap()
{
    K3DSkeletalModelInterface *pModel = m_pModel;
    m_weights.Trim();
    if (m_weights.GetLength() == 0)
    {
        ResetWeightMap(pModel);
        return;
    }
    uint32_t first = 0, count = 0;
    float *pWindow = LockWeights(first, count);
    if (pWindow == nullptr)
        return;
    KSystem::KArray<float> copy;
    const bool fCopied = copy.Resize(count) == 0;
    if (fCopied)
        std::memcpy(copy.GetBuffer(), pWindow, (size_t)count * sizeof(float));
    UnlockWeights(false);
    if (fCopied)
        SetWeightMap(pModel, first, first, count, copy.GetBuffer());
}

float *K3DModelBoneSpace::LockWeights(uint32_t &first, uint32_t &count)
{
    first = m_weights.GetFirst();
    count = m_weights.GetLength();
    return m_weights.LockWeights(first, count);
}

bool K3DModelBoneSpace::HasWeightInMask(uint32_t first, const K3DBoneVertexMask &mask) const
{
    bool fFound = false;
    ForWeightedBits(m_weights, first, mask.nBits, [&](uint32_t i) { return fFound = mask.Test(i); });
    return fFound;
}

bool K3DModelBoneSpace::MarkWeightedVertices(uint32_t first, K3DBoneVertexMask &mask) const
{
    bool fAny = false;
    ForWeightedBits(m_weights, first, mask.nBits, [&](uint32_t i) {
        mask.Set(i);
        fAny = true;
        return false;
    });
    return fAny;
}

} // namespace KovaraGL
