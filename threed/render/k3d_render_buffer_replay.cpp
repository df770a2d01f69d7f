// Replay of a render buffer into another render-buffer face: the whole
// recording in one pass (optionally once an instance), the committed
// entries one at a time by consumer threads, and the morph and skin
// deformation that replay applies to primitive lists on the way.
//
// Deformed arrays are made lazily in the stack buffer.  The stack buffer is
// shared with the recording thread and with other consumers, so every
// allocation outside RenderBufferTo's lock takes the lock; the arithmetic
// itself runs outside it (an entry is held by one consumer at a time).
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/render/k3d_render_parameter_context.h"
#include "threed/render/k3d_render_variant_buffer.h"

#include "threed/math/k3d_vertex_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace KovaraGL {

namespace {

// Passed as the bone translation when normals are skinned, because a direction must turn with the
// bone but must not move with it.
const K3DFloatVector s_vZero;

// Sets the diagonal only, so it depends on the default constructor of K3DMatrix leaving the other
// elements at zero.
K3DMatrix IdentityMatrix()
{
    K3DMatrix m;
    m.m00 = m.m11 = m.m22 = 1;
    return m;
}

// Gives an entry taken from the committed range back however the replay of
// it ends, so that ClearBuffer never waits for an entry nobody holds.
class TakenEntry
{
public:
    // Taking happens in the constructor, so a null Get() means the committed range was used up and
    // nothing was counted as in flight. The destructor then has nothing to give back.
    explicit TakenEntry(K3DRenderBuffer &buffer) : m_buffer(buffer), m_pEntry(buffer.TakeCommittedEntry()) {}
    ~TakenEntry()
    {
        if (m_pEntry != nullptr)
            m_buffer.ReleaseEntry(true);
    }
    // A copy would call ReleaseEntry a second time for one take. The in-flight count would reach
    // zero while another consumer still held its entry.
    TakenEntry(const TakenEntry &) = delete;
    TakenEntry &operator=(const TakenEntry &) = delete;
    K3DRenderBuffer::PrimitiveEntry *Get() const { return m_pEntry; }

private:
    K3DRenderBuffer &m_buffer;
    K3DRenderBuffer::PrimitiveEntry *m_pEntry;
};

} // namespace

// Takes the lock for this one allocation. ApplySkinning and MorphEntry also come here beneath
// RenderBufferTo, whose thread holds m_lock already, so the lock has to be re-entrant. The result
// may be null, and the callers test for it or leave the matching array out.
void *K3DRenderBuffer::AllocateLocked(uint64_t nCount, uint64_t nSize)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return AllocateArray(nCount, nSize);
}

// Tells whether replay skips a material for the given shading flags. A material is skipped only if
// no face of it remains to be drawn: the front must carry a flag of the mask, and so must the back
// if it has attributes of its own. A null material or an empty mask excludes nothing.
bool K3DRenderBuffer::IsExcludedByMask(K3DMaterial *pMaterial, uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    // The two halves form one 64-bit mask: nFlagsLow = 0 with nFlagsHigh = 1 tests bit 32 of
    // flagsShading.
    const uint64_t nMask = (uint64_t)nFlagsHigh << 32 | nFlagsLow;
    if (pMaterial == nullptr || nMask == 0)
        return false;
    K3DSurfaceAttribute face;
    pMaterial->GetSurfaceAttribute(&face);
    if ((face.flagsShading & nMask) == 0)
        return false;
    // Without separate back attributes the front alone decides, and it has matched the mask by
    // now.
    if (!pMaterial->IsEnabledBackSurfaceAttribute())
        return true;
    // A back face free of the masked flags keeps the whole entry in the replay, even though the
    // front matched.
    return (pMaterial->BackAttribute().flagsShading & nMask) != 0;
}

// Prepares the record of what the target currently has set, which SendState compares against to
// leave out redundant calls. It has to run once for each target and pass, before the first entry
// is sent.
void K3DRenderBuffer::InitializeReplayState(K3DRenderBufferInterface *pTarget, ReplayState &state)
{
    state.pLastState = nullptr;
    std::memset(&state.options, 0, sizeof state.options);
    state.options.nOptionMask = optionContextAll;
    // A target without the feature leaves the set as initialised.
    OptionalContextSet current = state.options;
    // The query writes into a copy, so that a call that fails halfway cannot leave a partly filled
    // set in the state.
    if (pTarget->GetOptionalFeature(featureContextSet, 0, &current, sizeof current) == 0)
        state.options = current;
}

// Finds the render buffer that really holds the entries behind a vertex buffer: the buffer itself,
// the source of a variant, or the render buffer of a K3DVertexBuffer. Other kinds give null, so
// callers must test the result.
K3DRenderBuffer *K3DRenderBuffer::EntriesOf(K3DVertexBufferInterface *pBuffer)
{
    if (K3DRenderBuffer *pRender = KSystem::TypedCast<K3DRenderBuffer>(pBuffer))
        return pRender;
    if (K3DRenderVariantBuffer *pVariant = KSystem::TypedCast<K3DRenderVariantBuffer>(pBuffer))
        return pVariant->GetSourceRenderBuffer();
    if (K3DVertexBuffer *pFront = KSystem::TypedCast<K3DVertexBuffer>(pBuffer))
        return KSystem::TypedCast<K3DRenderBuffer>(pFront->GetRenderVertexBuffer());
    return nullptr;
}

// The lock is held for the whole replay, calls into the target included, so recording and
// consumers on other threads wait until it ends.
int32_t K3DRenderBuffer::RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                                        int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                        const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return RenderEntriesTo(pTarget, nFlagsLow, nFlagsHigh, iFirstMesh, iEndMesh, nInstances, pInstanceMatrices,
                           pInstanceColors);
}

// Replays the meshes from iFirstMesh up to but not including iEndMesh. The caller holds the lock.
// With instance matrices it calls itself once for each instance inside a pushed transformation;
// otherwise it walks the entries, sends primitive lists singly and gathers runs of references. A
// null target gives 3, while an empty buffer or a first mesh out of range is no error and gives 0.
// A failing entry does not stop the pass: the last nonzero result is returned.
int32_t K3DRenderBuffer::RenderEntriesTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                                         int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                         const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    if (pTarget == nullptr)
        return 3;
    const uint32_t n = GetMeshCount();
    if (n == 0 || iFirstMesh < 0 || (uint32_t)iFirstMesh >= n)
        return 0;
    // Both a count and matrices are needed for instancing; a count without matrices falls through
    // and draws the entries once.
    if (nInstances != 0 && pInstanceMatrices != nullptr)
    {
        for (uint32_t i = 0; i < nInstances; ++i)
        {
            const K4DFloatMatrix &m = pInstanceMatrices[i];
            // A last element of 0 would turn every vertex into infinities.
            const float w = m.m[3][3] != 0 ? m.m[3][3] : 1.0f;
            // The 4x4 matrix is split into a 3x3 part and a position, both divided by the last
            // element. With m[3][3] = 2, an m[0][0] of 4 becomes a scale of 2 and an m[0][3] of 10
            // becomes an x of 5. The rest of the bottom row is not used.
            K3DMatrix matrix;
            matrix.m00 = m.m[0][0] / w, matrix.m01 = m.m[0][1] / w, matrix.m02 = m.m[0][2] / w;
            matrix.m10 = m.m[1][0] / w, matrix.m11 = m.m[1][1] / w, matrix.m12 = m.m[1][2] / w;
            matrix.m20 = m.m[2][0] / w, matrix.m21 = m.m[2][1] / w, matrix.m22 = m.m[2][2] / w;
            const K3DVector vPosition(m.m[0][3] / w, m.m[1][3] / w, m.m[2][3] / w);
            const Color3D *pColor = pInstanceColors != nullptr ? &pInstanceColors[i] : nullptr;
            // The top byte of rgbMul is opacity while the target takes transparency, hence the
            // reversal: 0xC0FFFFFF has 192 on top and gives 63. Without a colour the instance is
            // opaque.
            const int32_t nTransparency = pColor != nullptr ? 255 - (int32_t)(pColor->rgbMul >> 24) : 0;
            pTarget->PushTransformation();
            pTarget->AddMatrixTransformation(matrix, vPosition, pColor, nTransparency);
            // The instance count of 0 ends the recursion after one level. The inner call pushes
            // its own transformation, so the matrices its entries set are undone before the next
            // instance.
            RenderEntriesTo(pTarget, nFlagsLow, nFlagsHigh, iFirstMesh, iEndMesh, 0, nullptr, nullptr);
            pTarget->PopTransformation();
        }
        return 0;
    }
    ReplayState state;
    InitializeReplayState(pTarget, state);
    pTarget->PushTransformation();
    // An end before the start, such as -1, or one past the count means all remaining meshes. With
    // 5 meshes and a start of 2, ends of -1 and 9 both give 5, and an end of 4 stays 4. An end
    // equal to the start draws nothing.
    const uint32_t iEnd = (iEndMesh < iFirstMesh || (uint32_t)iEndMesh > n) ? n : (uint32_t)iEndMesh;
    int32_t nResult = 0;
    std::vector<K4DFloatMatrix> matrices;
    std::vector<Color3D> colors;
    for (uint32_t i = (uint32_t)iFirstMesh; i < iEnd;)
    {
        PrimitiveEntry *pEntry = GetEntryAt(i);
        if (pEntry == nullptr)
        {
            // A null entry has two meanings: the index is past the present count, which ends the
            // pass, or there is a gap, which is stepped over.
            if (i >= GetMeshCount())
                break;
            ++i;
            continue;
        }
        if (pEntry->bVisible == 0 || IsExcludedByMask(pEntry->pMaterial, nFlagsLow, nFlagsHigh))
        {
            ++i;
            continue;
        }
        if (pEntry->typePrimitive >= 0)
        {
            const int32_t r = RenderEntryTo(pTarget, pEntry, state);
            if (r != 0)
                nResult = r;
            ++i;
            continue;
        }
        // A run of references to the same meshes under the same options
        // becomes one instanced draw; missing and invisible entries inside
        // it are passed over.
        uint32_t j = i + 1, nMembers = 1;
        // The result j is the first entry that does not belong to the run. If entries 4 and 6
        // refer to the same meshes, 5 is invisible and 7 is a primitive list, the loop stops at j
        // = 7 with nMembers = 2. Option states are compared by pointer, as SendState does.
        for (; j < iEnd; ++j)
        {
            const PrimitiveEntry *pNext = GetEntryAt(j);
            if (pNext == nullptr || pNext->bVisible == 0)
                continue;
            if (pNext->typePrimitive >= 0 || pNext->pSourceBuffer != pEntry->pSourceBuffer ||
                pNext->iFirstMesh != pEntry->iFirstMesh || pNext->iEndMesh != pEntry->iEndMesh ||
                pNext->pOptionState != pEntry->pOptionState)
                break;
            ++nMembers;
        }
        // A lone reference goes the ordinary way, which hands its own instance arrays on
        // unchanged. Continuing at j also skips the null and invisible entries passed while
        // looking for a partner.
        if (nMembers == 1)
        {
            const int32_t r = RenderEntryTo(pTarget, pEntry, state);
            if (r != 0)
                nResult = r;
            i = j;
            continue;
        }
        // This sends the options and uniforms the run has in common. The transformation it sets as
        // well is that of the first entry only and is replaced below.
        SendState(pTarget, pEntry, state);
        // Instance positions are taken relative to the first entry, and this origin goes to the
        // target as a transformation. BuildInstanceList must receive the same origin, or the whole
        // run would be displaced.
        const K3DVector vOrigin = pEntry->pTransformation != nullptr ? pEntry->pTransformation->vPosition : K3DVector();
        // The count passed is j - i and not nMembers, since the span still contains null and
        // invisible entries; BuildInstanceList leaves those out by the same test as the loop
        // above.
        const uint32_t nBuilt = BuildInstanceList(i, j - i, vOrigin, matrices, colors);
        const Color3D neutral(0xFFFFFF, 0);
        // Rotation, colour and transparency of each entry are already in the lists. The target
        // therefore gets an identity matrix and a neutral colour, otherwise those of the first
        // entry would be applied twice.
        pTarget->SetMatrixTransformation(IdentityMatrix(), vOrigin, &neutral, 0);
        const int32_t r =
            pTarget->AddVertexBuffer(pEntry->pMaterial, pEntry->nFlags, pEntry->pSourceBuffer, pEntry->iFirstMesh,
                                     pEntry->iEndMesh, nBuilt, matrices.data(), colors.data());
        if (r != 0)
            nResult = r;
        i = j;
    }
    pTarget->PopTransformation();
    return nResult;
}

// Passes the meshes on as ranges of a vertex buffer instead of sending their arrays, so no
// morphing or skinning is done here. pVariant decides which meshes are enabled and may supply the
// deformed form; null stands for this buffer itself. Range limits and results follow the same
// rules as in RenderEntriesTo.
int32_t K3DRenderBuffer::RenderVertexBufferTo(K3DRenderBufferInterface *pTarget, K3DVertexBufferInterface *pVariant,
                                              uint32_t nFlagsLow, uint32_t nFlagsHigh, int32_t iFirstMesh,
                                              int32_t iEndMesh, uint32_t nInstances,
                                              const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    if (pTarget == nullptr)
        return 3;
    const uint32_t n = GetMeshCount();
    if (n == 0 || iFirstMesh < 0 || (uint32_t)iFirstMesh >= n)
        return 0;
    if (pVariant == nullptr)
        pVariant = this;
    pTarget->PushTransformation();
    // The variant's own instances are drawn through it as source.
    const bool bInstancedSource =
        nInstances == 0 && pVariant->IsMultiInstancingMode() && pVariant->GetInstanceCount() != 0;
    const uint32_t iEnd = (iEndMesh < iFirstMesh || (uint32_t)iEndMesh > n) ? n : (uint32_t)iEndMesh;
    int32_t nResult = 0;
    for (uint32_t i = (uint32_t)iFirstMesh; i < iEnd;)
    {
        PrimitiveEntry *pEntry = GetEntryAt(i);
        if (pEntry == nullptr)
        {
            if (i >= GetMeshCount())
                break;
            ++i;
            continue;
        }
        if (!pVariant->IsEnabledToRenderMesh(i) || IsExcludedByMask(pEntry->pMaterial, nFlagsLow, nFlagsHigh))
        {
            ++i;
            continue;
        }
        // One call serves the whole run collected below, because each member must share this very
        // transformation pointer.
        if (const TransformationState *pT = pEntry->pTransformation)
            pTarget->SetMatrixTransformation(pT->matrix, pT->vPosition, &pT->color, (int32_t)pT->nTransparency);
        int32_t r;
        if (pEntry->typePrimitive < 0)
        {
            // Instances recorded with the reference take precedence over those passed in; the two
            // sets are not multiplied with each other.
            const bool bOwn = pEntry->nInstances != 0;
            r = pTarget->AddVertexBuffer(pEntry->pMaterial, pEntry->nFlags, pEntry->pSourceBuffer, pEntry->iFirstMesh,
                                         pEntry->iEndMesh, bOwn ? pEntry->nInstances : nInstances,
                                         bOwn ? pEntry->pInstanceMatrices : pInstanceMatrices,
                                         bOwn ? pEntry->pInstanceColors : pInstanceColors);
            ++i;
        }
        else
        {
            // A run of one material and one frozen transformation; a
            // reference ends it (it is not a mesh of this buffer's kind).
            bool bDeformed = pEntry->nBones != 0 || pEntry->nTargets != 0;
            uint32_t j = i + 1;
            for (; j < iEnd; ++j)
            {
                const PrimitiveEntry *pNext = GetEntryAt(j);
                if (pNext == nullptr || pNext->typePrimitive < 0 || pNext->pMaterial != pEntry->pMaterial ||
                    pNext->pTransformation != pEntry->pTransformation)
                    break;
                // One deformed member is enough to send the whole run through the variant, since a
                // draw can name only one source.
                bDeformed = bDeformed || pNext->nBones != 0 || pNext->nTargets != 0;
            }
            K3DVertexBufferInterface *pSource = (bInstancedSource || bDeformed) ? pVariant : this;
            // The target receives the half-open range from i to j: members 3, 4 and 5 are sent as
            // 3 and 6.
            r = pTarget->AddVertexBuffer(pEntry->pMaterial, pEntry->nFlags, pSource, (int32_t)i, (int32_t)j, nInstances,
                                         pInstanceMatrices, pInstanceColors);
            i = j;
        }
        if (r != 0)
            nResult = r;
    }
    pTarget->PopTransformation();
    return nResult;
}

// Brings the target to the options, uniforms and transformation of an entry, and must run before
// the entry is drawn. Option states are compared by pointer first, so consecutive entries that
// share one cost only the transformation call.
void K3DRenderBuffer::SendState(K3DRenderBufferInterface *pTarget, const PrimitiveEntry *pEntry, ReplayState &state)
{
    const OptionState *pState = pEntry->pOptionState;
    if (pState != state.pLastState)
    {
        state.pLastState = pState;
        if (pState == nullptr)
        {
            // An entry without options only detaches the shader and leaves the target's other
            // options alone. The null is noted in the state too, so that a later set with a shader
            // compares as different and is sent again.
            pTarget->AttachCustomShader(nullptr);
            state.options.pShader = nullptr;
        }
        else if (!K3DRenderParameterContext::SameOptionSet(state.options, pState->options))
        {
            pTarget->SetOptionalFeature(featureContextSet, 0, &pState->options, sizeof pState->options);
            state.options = pState->options;
        }
        // Uniforms are reset at each change of state, even when the option sets are equal, so that
        // values of the entry before do not carry over into this one.
        pTarget->ResetCustomShaderUniform();
        if (pState != nullptr)
            for (uint32_t u = 0; u < pState->nUniforms; ++u)
                pTarget->SetCustomShaderUniform(pState->pUniforms[u].pwszName, pState->pUniforms[u].nType,
                                                pState->pUniforms[u].pData, pState->pUniforms[u].nCount);
    }
    if (const TransformationState *pT = pEntry->pTransformation)
        pTarget->SetMatrixTransformation(pT->matrix, pT->vPosition, &pT->color, (int32_t)pT->nTransparency);
}

// Sends one entry to the target, deforming it first if needed. The state goes out before either
// kind of draw. With applied targets the morph runs first and leads on into skinning; with bones
// alone only skinning runs. Whichever wrote last has set pDeformVertex, and that is what gets
// drawn.
int32_t K3DRenderBuffer::RenderEntryTo(K3DRenderBufferInterface *pTarget, PrimitiveEntry *pEntry, ReplayState &state)
{
    SendState(pTarget, pEntry, state);
    if (pEntry->typePrimitive < 0)
        return pTarget->AddVertexBuffer(pEntry->pMaterial, pEntry->nFlags, pEntry->pSourceBuffer, pEntry->iFirstMesh,
                                        pEntry->iEndMesh, pEntry->nInstances, pEntry->pInstanceMatrices,
                                        pEntry->pInstanceColors);
    bool bMorphed = false;
    if (pEntry->nTargets != 0 && pEntry->nApplications != 0)
    {
        ApplyMorphing(pEntry);
        // The morph arrays stay null if their allocation failed; the entry is then drawn from its
        // recorded arrays, or from skinned ones if it has bones.
        bMorphed = pEntry->pMorphVertex != nullptr;
    }
    else if (pEntry->nBones != 0)
        ApplySkinning(pEntry);
    // pDeformVertex alone does not suffice, because it may still point to a morph of an earlier
    // replay. If all applications have been removed since and there are no bones, the recorded
    // vertices are the right ones.
    const bool bDeformed = pEntry->pDeformVertex != nullptr && (bMorphed || pEntry->nBones != 0);
    const K3DFloatVector4 *pvVertex = bDeformed ? pEntry->pDeformVertex : pEntry->pvVertex;
    const K3DFloatVector4 *pvNormal = bDeformed ? pEntry->pDeformNormal : pEntry->pvNormal;
    // Texture coordinates and colours are changed by morphing but not by skinning, so they come
    // from the morph arrays or, where those do not exist, from the recording.
    const K2DFloatVector *pvUVMap = bMorphed && pEntry->pMorphUVMap != nullptr ? pEntry->pMorphUVMap : pEntry->pvUVMap;
    const Color3D *pColor = bMorphed && pEntry->pMorphColor != nullptr ? pEntry->pMorphColor : pEntry->pColor;
    return pTarget->AddIndexedPrimitiveList(pEntry->pMaterial, pEntry->nFlags, pEntry->typePrimitive, pEntry->nIndices,
                                            pEntry->nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                                            pEntry->pIndexedList);
}

// Fills one matrix and one colour for each instance of a run and returns their number. An entry
// with instances of its own contributes all of them, so three members of which one has 4 instances
// give 1 + 1 + 4 = 6. Both vectors are emptied first and stay equal in length, as the target gets
// a single count for the two.
uint32_t K3DRenderBuffer::BuildInstanceList(uint32_t iFirst, uint32_t nCount, const K3DVector &vOrigin,
                                            std::vector<K4DFloatMatrix> &matrices, std::vector<Color3D> &colors)
{
    matrices.clear();
    colors.clear();
    // The index is 64 bits wide so that iFirst + nCount cannot wrap around and end the loop early.
    for (uint64_t i = iFirst; i < (uint64_t)iFirst + nCount; ++i)
    {
        const PrimitiveEntry *pEntry = GetEntryAt((uint32_t)i);
        if (pEntry == nullptr || pEntry->bVisible == 0)
            continue;
        K3DMatrix R = IdentityMatrix();
        K3DVector t;
        Color3D c(0xFFFFFF, 0);
        uint32_t nTransparency = 0;
        if (const TransformationState *pT = pEntry->pTransformation)
        {
            R = pT->matrix;
            t = pT->vPosition;
            c = pT->color;
            nTransparency = pT->nTransparency;
        }
        // Maps transparency to an opacity byte: 0 gives 256, limited to 255; 128 gives 128; 256
        // and above give 0.
        const int32_t alpha = std::min(255, std::max(0, 256 - (int32_t)nTransparency));
        // The origin is subtracted before the cast to float, so that only the distance within the
        // run is rounded and not the full position. An x of 1002.5 with an origin of 1000 is
        // stored as 2.5.
        const K4DFloatMatrix E(R.m00, R.m01, R.m02, (float)(t.x - vOrigin.x), R.m10, R.m11, R.m12,
                               (float)(t.y - vOrigin.y), R.m20, R.m21, R.m22, (float)(t.z - vOrigin.z), 0, 0, 0, 1);
        if (pEntry->nInstances == 0 || pEntry->pInstanceMatrices == nullptr)
        {
            matrices.push_back(E);
            colors.push_back(Color3D((c.rgbMul & 0xFFFFFF) | (uint32_t)alpha << 24, c.rgbAdd));
            continue;
        }
        for (uint32_t m = 0; m < pEntry->nInstances; ++m)
        {
            matrices.push_back(E.Product(pEntry->pInstanceMatrices[m]));
            // An instance without a colour counts as opaque white with nothing added, which leaves
            // the colour of the entry in force.
            const Color3D own = pEntry->pInstanceColors != nullptr ? pEntry->pInstanceColors[m] : Color3D(~0u, 0);
            Color3D combined = c;
            combined.Combine(own);
            const uint32_t a = own.rgbMul >> 24;
            // The opacity byte left by Combine is replaced by the product of both opacities.
            // Adding 1 before the shift keeps full opacity exact: 255 * 256 >> 8 = 255, while 128
            // with an alpha of 127 gives 128 * 128 >> 8 = 64.
            combined.rgbMul = (combined.rgbMul & 0xFFFFFF) | ((a * (uint32_t)(alpha + 1)) >> 8) << 24;
            colors.push_back(combined);
        }
    }
    return (uint32_t)matrices.size();
}

// Hands the next committed entry to one consumer. m_nFirstMesh is the cursor shared by the
// consumers and moves under the lock, so no entry is given out twice. Each entry that is not null
// must be matched by one ReleaseEntry(true).
K3DRenderBuffer::PrimitiveEntry *K3DRenderBuffer::TakeCommittedEntry()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_nFirstMesh >= m_nCommitted)
        return nullptr;
    const uint32_t i = m_nFirstMesh++;
    if (i >= m_entries.size())
        return nullptr;
    // The idle event is reset on the step from 0 to 1 while the lock is still held, so a waiting
    // thread cannot find it signalled once an entry is out.
    if (m_nInFlight++ == 0)
        ResetIdleEvent();
    return m_entries[i];
}

// Ends one take, whether of a single entry or of a whole range. The last one to come back signals
// the idle event. With bTaken false nothing was counted, and the call does nothing.
void K3DRenderBuffer::ReleaseEntry(bool bTaken)
{
    if (!bTaken)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_nInFlight != 0)
        --m_nInFlight;
    if (m_nInFlight < 1)
        m_eventIdle.SetSignal();
}

// Drains the committed entries one by one. Several threads may run it at once, each with its own
// target state, and they divide the entries between them through TakeCommittedEntry. The order of
// drawing across different threads is therefore not fixed.
int32_t K3DRenderBuffer::RenderCommittedTo(K3DRenderBufferInterface *pTarget)
{
    if (pTarget == nullptr)
        return 3;
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        // An early look spares the target a query and an empty push and pop. It promises nothing:
        // another consumer may take the rest after the lock is released, and the loop then ends at
        // its first null.
        if (m_nFirstMesh >= m_nCommitted)
            return 0;
    }
    ReplayState state;
    InitializeReplayState(pTarget, state);
    pTarget->PushTransformation();
    int32_t nResult = 0;
    for (;;)
    {
        // Constructed anew in each round, so the entry is given back at the end of the round, also
        // when an invisible one is skipped by continue.
        TakenEntry taken(*this);
        PrimitiveEntry *pEntry = taken.Get();
        if (pEntry == nullptr)
            break;
        if (pEntry->bVisible == 0)
            continue;
        const int32_t r = RenderEntryTo(pTarget, pEntry, state);
        if (r != 0)
            nResult = r;
    }
    pTarget->PopTransformation();
    return nResult;
}

// Claims all committed entries not yet taken as one block, which keeps their recorded order within
// a single consumer. The outputs are written only if the result is true.
bool K3DRenderBuffer::TakeCommittedRange(uint32_t &iFirst, uint32_t &iEnd)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // The commit mark is limited to the entries present. With the cursor at 3, a mark of 10 and 8
    // entries, the range is 3 to 8 and the cursor moves to 8.
    const uint32_t nEnd = m_nCommitted < m_entries.size() ? m_nCommitted : (uint32_t)m_entries.size();
    if (m_nFirstMesh >= nEnd)
        return false;
    iFirst = m_nFirstMesh;
    iEnd = nEnd;
    m_nFirstMesh = nEnd;
    // The range counts as one take however many entries it has, so it needs exactly one
    // ReleaseEntry(true).
    if (m_nInFlight++ == 0)
        ResetIdleEvent();
    return true;
}

// Draws a range obtained from TakeCommittedRange. It does not release the range; the caller must
// do that after the return, on the early returns as well, or the idle event stays reset.
int32_t K3DRenderBuffer::RenderTakenRangeTo(K3DRenderBufferInterface *pTarget, uint32_t iFirst, uint32_t iEnd)
{
    if (pTarget == nullptr)
        return 3;
    if (iFirst >= iEnd)
        return 0;
    ReplayState state;
    InitializeReplayState(pTarget, state);
    pTarget->PushTransformation();
    int32_t nResult = 0;
    for (uint32_t i = iFirst; i < iEnd; ++i)
    {
        // The entry array may grow while recording goes on; the entries
        // themselves stay while the range is in flight.
        PrimitiveEntry *pEntry;
        {
            KSystem::KCriticalSectionLock lock(&m_lock);
            pEntry = i < m_entries.size() ? m_entries[i] : nullptr;
        }
        if (pEntry == nullptr)
            break;
        if (pEntry->bVisible == 0)
            continue;
        const int32_t r = RenderEntryTo(pTarget, pEntry, state);
        if (r != 0)
            nResult = r;
    }
    pTarget->PopTransformation();
    return nResult;
}

// Runs morphing before skinning, because the skin takes the morphed vertices as its source.
// MorphEntry marks the skin as dirty when it has worked, so both calls do nothing for an entry
// that has not changed.
void K3DRenderBuffer::ApplyMorphing(PrimitiveEntry *pEntry)
{
    if (pEntry->nTargets != 0 && pEntry->bMorphDirty != 0)
        MorphEntry(pEntry);
    // Skinning follows its own dirty byte (new bones, or a new morph).
    ApplySkinning(pEntry);
}

// Morphs a whole entry into arrays that it keeps for later replays. If there is no memory for
// positions or normals it returns with bMorphDirty still set, and the next replay tries again.
void K3DRenderBuffer::MorphEntry(PrimitiveEntry *pEntry)
{
    const uint32_t n = pEntry->nVertices;
    if (pEntry->pMorphVertex == nullptr)
    {
        auto *pVertex = static_cast<K3DFloatVector4 *>(AllocateLocked(n, 16));
        auto *pNormal = static_cast<K3DFloatVector4 *>(AllocateLocked(n, 16));
        if (pVertex == nullptr || pNormal == nullptr)
            return;
        pEntry->pMorphVertex = pVertex;
        pEntry->pMorphNormal = pNormal;
    }
    // A failed allocation here is tolerated: MorphInto passes over a null array, and RenderEntryTo
    // then sends the recorded coordinates or colours.
    if (pEntry->pvUVMap != nullptr && pEntry->pMorphUVMap == nullptr)
        pEntry->pMorphUVMap = static_cast<K2DFloatVector *>(AllocateLocked(n, 8));
    if (pEntry->pColor != nullptr && pEntry->pMorphColor == nullptr)
        pEntry->pMorphColor = static_cast<Color3D *>(AllocateLocked(n, 8));
    // The morph result is the deformed form for now. If the entry has bones, ApplySkinning
    // redirects both pointers to its own arrays afterwards, and if that fails the morphed form
    // remains in use.
    pEntry->pDeformVertex = pEntry->pMorphVertex;
    pEntry->pDeformNormal = pEntry->pvNormal != nullptr ? pEntry->pMorphNormal : nullptr;
    MeshInfo info{};
    info.pvVertex = pEntry->pMorphVertex;
    info.pvNormal = pEntry->pvNormal != nullptr ? pEntry->pMorphNormal : nullptr;
    info.pvUVMap = pEntry->pMorphUVMap;
    info.pColor = pEntry->pMorphColor;
    MorphInto(info, pEntry, 0, n);
    pEntry->bMorphDirty = 0;
    if (pEntry->nBones != 0)
        pEntry->bSkinDirty = 1;
}

// Writes the morphed form of nCount vertices, starting at iFirst, into the arrays of info. Those
// arrays begin at the first vertex requested, whereas the recorded and target arrays cover the
// whole entry and are offset by iFirst. An attribute is written only if the entry has it and info
// offers an array for it.
void K3DRenderBuffer::MorphInto(MeshInfo &info, const PrimitiveEntry *pEntry, uint32_t iFirst, uint32_t nCount)
{
    if (pEntry->nTargets == 0 || pEntry->pApplyTargets == nullptr)
        return;
    const uint32_t n = nCount, nAll = pEntry->nVertices;
    K3DFloatVector4 *pP = info.pvVertex, *pN = pEntry->pvNormal != nullptr ? info.pvNormal : nullptr;
    K2DFloatVector *pU = pEntry->pvUVMap != nullptr ? info.pvUVMap : nullptr;
    // Colours are handled as pairs of 32-bit words. The offset by iFirst is added below while the
    // pointer is still a Color3D, so it counts vertices and not words.
    auto *pC = pEntry->pColor != nullptr ? reinterpret_cast<uint32_t *>(info.pColor) : nullptr;
    const K3DFloatVector4 *bP = pEntry->pvVertex + iFirst, *bN = pEntry->pvNormal ? pEntry->pvNormal + iFirst : nullptr;
    const K2DFloatVector *bU = pEntry->pvUVMap ? pEntry->pvUVMap + iFirst : nullptr;
    const auto *bC = pEntry->pColor ? reinterpret_cast<const uint32_t *>(pEntry->pColor + iFirst) : nullptr;
    // With no target applied the result is the recorded form, copied as it is.
    if (pEntry->nApplications == 0)
    {
        if (pP != nullptr)
            std::memcpy(pP, bP, (size_t)n * 16);
        if (pN != nullptr)
            std::memcpy(pN, bN, (size_t)n * 16);
        if (pU != nullptr)
            std::memcpy(pU, bU, (size_t)n * 8);
        if (pC != nullptr)
            std::memcpy(pC, bC, (size_t)n * 8);
        return;
    }
    // The destination is cleared because the blending below only adds to it; without this, values
    // of an earlier morph would be summed in.
    if (pP != nullptr)
        std::memset(static_cast<void *>(pP), 0, (size_t)n * 16);
    if (pN != nullptr)
        std::memset(static_cast<void *>(pN), 0, (size_t)n * 16);
    if (pU != nullptr)
        std::memset(static_cast<void *>(pU), 0, (size_t)n * 8);
    if (pC != nullptr)
        std::memset(pC, 0, (size_t)n * 8);
    // Targets lie one after another, each with nAll vertices. For target 2 of an entry with 100
    // vertices and iFirst = 10, the data start at element 210. The product is formed in size_t so
    // that large entries do not overflow 32 bits.
    auto targetP = [&](int32_t t) { return pEntry->pTargetVertex + (size_t)t * nAll + iFirst; };
    auto targetN = [&](int32_t t) { return pEntry->pTargetNormal + (size_t)t * nAll + iFirst; };
    auto targetU = [&](int32_t t) { return pEntry->pTargetUVMap + (size_t)t * nAll + iFirst; };
    auto targetC = [&](int32_t t) {
        return reinterpret_cast<const uint32_t *>(pEntry->pTargetColor + (size_t)t * nAll + iFirst);
    };
    auto targetV = [&](int32_t t) { return pEntry->pTargetVertexWeights + (size_t)t * nAll + iFirst; };
    // With one weight for each target, a negative target index stands for the recorded form. It
    // receives whatever the real targets leave of 1, and its own stored weight is ignored. Targets
    // -1, 0 and 2 with weights of 0.3 and 0.2 for the last two give s = 0.5, so the recorded form
    // enters with 0.5. If no index is negative, it is not added at all.
    if (!pEntry->bPerVertexWeights)
    {
        float s = 0;
        for (uint32_t a = 0; a < pEntry->nApplications; ++a)
            if (pEntry->pApplyTargets[a] >= 0)
                s += pEntry->pApplyWeights[a];
        for (uint32_t a = 0; a < pEntry->nApplications; ++a)
        {
            const int32_t t = pEntry->pApplyTargets[a];
            const float w = t < 0 ? 1.0f - s : pEntry->pApplyWeights[a];
            // A contribution this small would cost a pass over all vertices for no visible change.
            if (std::fabs(w) < 1e-8f)
                continue;
            if (pP != nullptr)
                k3dAddScaledFloat4(pP, t < 0 ? bP : targetP(t), w, n);
            if (pN != nullptr)
                k3dAddScaledFloat4(pN, t < 0 ? bN : targetN(t), w, n);
            if (pU != nullptr)
                k3dAddScaledFloat2(pU, t < 0 ? bU : targetU(t), w, n);
            if (pC != nullptr)
                k3dAddScaledColorPairs(pC, t < 0 ? bC : targetC(t), w, n);
        }
        return;
    }
    // With weights for each vertex, S collects the total target weight of every vertex.
    // Applications of 0.5 and 0.25 on a vertex weighted 0.4 and 0.8 give 0.2 + 0.2 = 0.4. The
    // recorded form is then blended in from S vertex by vertex and needs no negative index, which
    // is why the last loop skips such indices.
    std::vector<float> S(n, 0.0f);
    for (uint32_t a = 0; a < pEntry->nApplications; ++a)
        if (pEntry->pApplyTargets[a] >= 0)
            k3dAddScaledFloats(S.data(), targetV(pEntry->pApplyTargets[a]), pEntry->pApplyWeights[a], n);
    if (pP != nullptr)
        k3dAddComplementWeightedFloat4(pP, bP, S.data(), n);
    if (pN != nullptr)
        k3dAddComplementWeightedFloat4(pN, bN, S.data(), n);
    if (pU != nullptr)
        k3dAddComplementWeightedFloat2(pU, bU, S.data(), n);
    if (pC != nullptr)
        k3dAddComplementWeightedColorPairs(pC, bC, S.data(), n);
    for (uint32_t a = 0; a < pEntry->nApplications; ++a)
    {
        const int32_t t = pEntry->pApplyTargets[a];
        if (t < 0)
            continue;
        const float w = pEntry->pApplyWeights[a];
        const float *V = targetV(t);
        if (pP != nullptr)
            k3dAddWeightedFloat4(pP, targetP(t), w, V, n);
        if (pN != nullptr)
            k3dAddWeightedFloat4(pN, targetN(t), w, V, n);
        if (pU != nullptr)
        {
            const K2DFloatVector *src = targetU(t);
            for (uint32_t i = 0; i < n; ++i)
            {
                if (V[i] == 0)
                    continue;
                const float k = w * V[i];
                pU[i].x += k * src[i].x;
                pU[i].y += k * src[i].y;
            }
        }
        if (pC != nullptr)
            k3dAddWeightedColorPairs(pC, targetC(t), w, V, n);
    }
}

// Skins a whole entry into arrays it keeps, and only if its dirty byte is set. Without memory it
// returns with the byte still set, so the next replay tries again and this one draws the form
// before skinning.
void K3DRenderBuffer::ApplySkinning(PrimitiveEntry *pEntry)
{
    if (pEntry->nBones == 0 || pEntry->bSkinDirty == 0 || pEntry->pWeights == nullptr)
        return;
    const uint32_t n = pEntry->nVertices;
    if (pEntry->pSkinVertex == nullptr)
    {
        auto *pVertex = static_cast<K3DFloatVector4 *>(AllocateLocked(n, 16));
        auto *pNormal = static_cast<K3DFloatVector4 *>(AllocateLocked(n, 16));
        if (pVertex == nullptr || pNormal == nullptr)
            return;
        pEntry->pSkinVertex = pVertex;
        pEntry->pSkinNormal = pNormal;
    }
    // The morph arrays are the source only while targets are really applied. They outlive the
    // applications, so their existence alone would pick up an old morph.
    const bool bMorphed = pEntry->nTargets != 0 && pEntry->nApplications != 0 && pEntry->pMorphVertex != nullptr;
    const K3DFloatVector4 *pSrcP = bMorphed ? pEntry->pMorphVertex : pEntry->pvVertex;
    const K3DFloatVector4 *pSrcN =
        pEntry->pvNormal == nullptr ? nullptr : (bMorphed ? pEntry->pMorphNormal : pEntry->pvNormal);
    K3DFloatVector4 *pP = pEntry->pSkinVertex, *pN = pSrcN != nullptr ? pEntry->pSkinNormal : nullptr;
    // From here on the skinned arrays are what replay draws. A null normal pointer is passed on
    // for entries recorded without normals.
    pEntry->pDeformVertex = pP;
    pEntry->pDeformNormal = pN;
    // Each bone adds its weighted share to the sum, so the sum must start from zero.
    std::memset(static_cast<void *>(pP), 0, (size_t)n * 16);
    if (pN != nullptr)
        std::memset(static_cast<void *>(pN), 0, (size_t)n * 16);
    // Without joint indices, weight map b belongs to bone b and holds one weight for each vertex.
    // The loop is bounded by both counts, so neither a bone without a map nor a map without a bone
    // is read.
    if (pEntry->pJoints == nullptr)
    {
        for (uint32_t b = 0; b < pEntry->nBones && b < pEntry->nWeightMaps; ++b)
        {
            const float *W = pEntry->pWeights + (size_t)b * n;
            pEntry->pBoneMatrices[b].AddWeightedTransformVectors(pP, pSrcP, W, n, pEntry->pBoneTranslations[b]);
            if (pN != nullptr)
                pEntry->pBoneMatrices[b].AddWeightedTransformVectors(pN, pSrcN, W, n, s_vZero);
        }
    }
    else
    {
        // With joint indices a map is no longer tied to one bone: entry i of map j names the bone
        // in J and its share in W. Four maps thus allow each vertex up to four bones, however many
        // bones the entry has.
        for (uint32_t j = 0; j < pEntry->nWeightMaps; ++j)
        {
            const float *W = pEntry->pWeights + (size_t)j * n;
            const uint32_t *J = pEntry->pJoints + (size_t)j * n;
            k3dAddSkinnedVectors(pP, pEntry->pBoneMatrices, pEntry->pBoneTranslations, pSrcP, J, W, n);
            // The null translation plays the part that s_vZero has in the other branch: normals
            // are turned but not moved.
            if (pN != nullptr)
                k3dAddSkinnedVectors(pN, pEntry->pBoneMatrices, nullptr, pSrcN, J, W, n);
        }
    }
    pEntry->bSkinDirty = 0;
}

// Skins nCount vertices from iFirst on in the arrays of info. The caller must have filled these
// arrays beforehand, with morphed or recorded vertices. The entry is only read: its kept arrays
// and dirty bytes stay as they are.
void K3DRenderBuffer::SkinInto(MeshInfo &info, const PrimitiveEntry *pEntry, uint32_t iFirst, uint32_t nCount)
{
    if (pEntry->nBones == 0 || pEntry->pWeights == nullptr)
        return;
    const uint32_t n = nCount, nAll = pEntry->nVertices;
    // The buffers are the source (a morph written first is skinned) and the
    // destination.
    for (K3DFloatVector4 *pDst : {info.pvVertex, pEntry->pvNormal != nullptr ? info.pvNormal : nullptr})
    {
        if (pDst == nullptr)
            continue;
        // The same loop body serves positions and normals, told apart by comparing pointers, so
        // the two arrays of info must not be the same one.
        const bool bPosition = pDst == info.pvVertex;
        // The source is copied because the destination is cleared and summed up in place; each
        // further weight map still needs the vertices as they were before skinning.
        std::vector<K3DFloatVector4> source(pDst, pDst + n);
        std::memset(static_cast<void *>(pDst), 0, (size_t)n * 16);
        for (uint32_t j = 0; j < pEntry->nWeightMaps; ++j)
        {
            // Maps cover the whole entry, so the stride is nAll even for a partial range: map 2 of
            // 100 vertices with iFirst = 10 starts at 210.
            const float *W = pEntry->pWeights + (size_t)j * nAll + iFirst;
            if (pEntry->pJoints == nullptr)
            {
                // Without joint indices the map number is the bone number, so maps beyond the last
                // bone have no matrix to use.
                if (j >= pEntry->nBones)
                    break;
                pEntry->pBoneMatrices[j].AddWeightedTransformVectors(
                    pDst, source.data(), W, n, bPosition ? pEntry->pBoneTranslations[j] : s_vZero);
            }
            else
                k3dAddSkinnedVectors(pDst, pEntry->pBoneMatrices, bPosition ? pEntry->pBoneTranslations : nullptr,
                                     source.data(), pEntry->pJoints + (size_t)j * nAll + iFirst, W, n);
        }
    }
}

} // namespace KovaraGL
