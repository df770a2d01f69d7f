// The bone space's weight operations beyond the plain forwarders: the
// weight map set from a window of weights, the whole-range lock and the
// queries against a vertex bit set.
#include "threed/anim/k3d_model_bone_space.h"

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

void K3DModelBoneSpace::ResetWeightMap(K3DModelBuffer *pModel)
{
    m_pModel = pModel;
    m_meshMatrices.RemoveAll();
    m_weights.Clear();
}

void K3DModelBoneSpace::SetWeightMap(K3DModelBuffer *pModel, uint32_t first, uint32_t sourceFirst, uint32_t count,
                                     const float *pWeights)
{
    // The source numbering only places the weights against the buffer's
    // meshes; a range of the window alone has no use for it.
    (void)sourceFirst;
    ResetWeightMap(pModel);
    if (pModel == nullptr || pWeights == nullptr || count == 0)
        return;
    // Without the buffer's meshes the range is the window itself.  The map
    // widens an empty range from entry 0, so the front is dropped again; a
    // range past 2^32 entries leaves the map empty, so a damaged count never
    // half-fills it.
    if (m_weights.SetRange(first, count) != 0)
        return;
    m_weights.ShrinkRange(first, 0);
    if (m_weights.GetFirst() != first)
    {
        // The re-cut could not get its pages.
        m_weights.Clear();
        return;
    }
    m_weights.SetWeights(first, pWeights, count);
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
