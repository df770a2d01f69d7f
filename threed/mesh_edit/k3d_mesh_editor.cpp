// KovaraGL::K3DMeshEditor: the patch list, the weight layers and the bone
// weight operations of a patch model.
#include "threed/mesh_edit/k3d_mesh_editor.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

// Keeps a patch model's parallel parts in step: the patch list, the seams that point at those
// patches, and the two layer lists whose position i describes weight i of the patches' points.
// Operations on layers change the name list, the record list and then the patches with the same
// index, and the name list's length is the layer count. Patches are built with a pointer to this
// editor's seam list, so seam entries must be dropped or renamed whenever a patch leaves or is
// replaced. The bone weight operations pick their layers by the flag in the layer records and
// rescale the patches' weights point by point.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshEditor, NSLObject)

namespace KovaraGL {

K3DMeshEditor::K3DMeshEditor() {}

// Does not call OnRemovingPatches: during a base destructor the call would reach this class's
// empty version, not an override.
K3DMeshEditor::~K3DMeshEditor()
{
    m_layerInfos.RemoveAll();
    m_layerNames.RemoveAll();
    m_seams.RemoveAll();
    m_patches.RemoveAll();
}

void K3DMeshEditor::DeleteLayers()
{
    m_layerNames.RemoveAll();
    m_layerInfos.RemoveAll();
}

void K3DMeshEditor::OnRemovingPatches(uint32_t) {}

// Unlike RemoveAllPatches this also drops the layers, and it lowers m_updatePending, so a caller
// that refills the model must raise it again, as CopyFrom does.
void K3DMeshEditor::Clear()
{
    OnRemovingPatches(allPatches);
    m_patches.RemoveAll();
    m_seams.RemoveAll();
    DeleteLayers();
    m_updatePending = 0;
}

int K3DMeshEditor::CopyLayersFrom(const K3DMeshEditor &source)
{
    // The two lists are filled pairwise, so that they have equal length after each pass.
    for (uint32_t i = 0; i < source.m_layerNames.GetLength(); ++i)
    {
        const KSystem::KString *pName = source.m_layerNames[i];
        KSystem::KString *pCopy = new KSystem::KString(pName != nullptr ? pName->GetBuffer() : nullptr);
        WeightLayerInfo *pInfo = new WeightLayerInfo;
        const WeightLayerInfo *pSourceInfo = source.m_layerInfos.GetAt(i);
        // A null source record leaves the copy with the default record, which keeps the positions
        // aligned.
        if (pInfo != nullptr && pSourceInfo != nullptr)
            *pInfo = *pSourceInfo;
        if (pCopy == nullptr || pInfo == nullptr || m_layerNames.Add(pCopy) < 0)
        {
            delete pCopy;
            delete pInfo;
            return 1;
        }
        if (m_layerInfos.Add(pInfo) < 0)
        {
            delete pInfo;
            // The name went in but its record did not; taking the name back keeps the lists
            // equally long.
            m_layerNames.RemoveAt(m_layerNames.GetLength() - 1, 1);
            return 1;
        }
    }
    return 0;
}

int K3DMeshEditor::CopyFrom(const K3DMeshEditor &source)
{
    // Clear below would empty the source if it were this model.
    if (&source == this)
        return 0;
    Clear();
    int nResult = 0;
    // The copied seams still name the source's patches here; the patch loop redirects them one
    // patch at a time.
    if (m_patches.Reserve(source.m_patches.GetLength()) != 0 || m_seams.Assign(source.m_seams) != 0)
        nResult = 1;
    if (CopyLayersFrom(source) != 0)
        nResult = 1;
    for (uint32_t i = 0; i < source.m_patches.GetLength(); ++i)
    {
        const Patch *pSource = source.m_patches[i];
        // The copy is tied to this editor's seam list, not to the source's.
        Patch *pCopy = new Patch(&m_seams);
        if (pCopy == nullptr)
        {
            nResult = 1;
            break;
        }
        // A patch that copies only in part is still added, and the failure is remembered in the
        // result.
        if (pSource != nullptr && pCopy->CopyFrom(*pSource) != 0)
            nResult = 1;
        if (m_patches.Add(pCopy) < 0)
        {
            delete pCopy;
            nResult = 1;
            break;
        }
        // Seam entries that named the source patch now name its copy; without this they would
        // point into the other model.
        m_seams.ReplacePatch(pSource, pCopy);
    }
    m_updatePending = 1;
    return nResult;
}

// Only ever raises the flag; a pending update makes the scan needless, and the first stale patch
// ends it.
void K3DMeshEditor::CheckPatchesModified()
{
    if (m_updatePending != 0)
        return;
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
    {
        const Patch *pPatch = m_patches[i];
        if (pPatch != nullptr && (pPatch->IsFaceNormalsStale() || pPatch->IsTopologyStale()))
        {
            m_updatePending = 1;
            return;
        }
    }
}

int K3DMeshEditor::GetPatchIndex(const Patch *pPatch) const
{
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
        if (m_patches[i] == pPatch)
            return (int)i;
    return -1;
}

K3DMeshEditor::Patch *K3DMeshEditor::CreatePatch()
{
    Patch *pPatch = new Patch(&m_seams);
    if (pPatch != nullptr)
        pPatch->m_nWeightLayers = GetWeightLayerCount();
    return pPatch;
}

int K3DMeshEditor::InsertPatchAt(uint32_t index, Patch *pPatch)
{
    SetModified();
    if (pPatch == nullptr)
        return -1;
    // Done before the insertion, so a patch that cannot be brought to the layer count never enters
    // the list.
    if (FitPatchLayers(pPatch) != 0)
        return -1;
    return m_patches.InsertAt(index, pPatch);
}

void K3DMeshEditor::RemovePatchAt(uint32_t index)
{
    Patch *pPatch = m_patches.GetAt(index);
    if (pPatch != nullptr)
    {
        // The order matters: the hook sees the patch in place, then the seams let go of its
        // pointer, and only then is it deleted. Seam entries left behind would name a deleted
        // patch.
        OnRemovingPatches(index);
        m_seams.RemovePatchPoints(pPatch, 0, 0xFFFFFFFFu);
        m_patches.RemoveAt(index, 1);
    }
    SetModified();
}

void K3DMeshEditor::RemoveAllPatches()
{
    OnRemovingPatches(allPatches);
    m_seams.RemoveAll();
    m_patches.RemoveAll();
    SetModified();
}

void K3DMeshEditor::SwapPatchOrder(uint32_t a, uint32_t b)
{
    if (a >= m_patches.GetLength() || b >= m_patches.GetLength())
        return;
    m_patches.Swap(a, b);
    // Positions and welds are unchanged, so no update is requested, but the order matters for
    // saving: records follow the list and the stored seams name patches by position.
    m_modified = 1;
}

const wchar_t *K3DMeshEditor::GetWeightLayerName(uint32_t index) const
{
    const KSystem::KString *pName = m_layerNames.GetAt(index);
    return pName != nullptr ? pName->GetBuffer() : nullptr;
}

void K3DMeshEditor::SetWeightLayerName(uint32_t index, const wchar_t *pwszName)
{
    KSystem::KString *pName = m_layerNames.GetAt(index);
    if (pName != nullptr)
        *pName = pwszName;
}

void K3DMeshEditor::SetWeightLayerInfo(uint32_t index, const WeightLayerInfo &info)
{
    WeightLayerInfo *pInfo = m_layerInfos.GetAt(index);
    if (pInfo != nullptr)
        *pInfo = info;
}

int K3DMeshEditor::FindWeightLayer(const wchar_t *pwszName) const
{
    const wchar_t *pwszText = pwszName != nullptr ? pwszName : L"";
    uint32_t nLength = 0;
    while (pwszText[nLength] != 0)
        ++nLength;
    for (uint32_t i = 0; i < m_layerNames.GetLength(); ++i)
    {
        const KSystem::KString *pName = m_layerNames[i];
        // A null name counts as length 0, so it matches an empty text; the character loop then
        // does not run and the null pointer is not read.
        const uint32_t nNameLength = pName != nullptr ? pName->GetLength() : 0;
        if (nNameLength != nLength)
            continue;
        bool bEqual = true;
        for (uint32_t k = 0; k < nLength && bEqual; ++k)
            bEqual = pName->GetBuffer()[k] == pwszText[k];
        if (bEqual)
            return (int)i;
    }
    return -1;
}

void K3DMeshEditor::InsertWeightLayer(uint32_t index, const wchar_t *pwszName)
{
    // The clamped position serves both lists and every patch, so the new layer has the same index
    // everywhere.
    const uint32_t p = index < GetWeightLayerCount() ? index : GetWeightLayerCount();
    KSystem::KString *pName = new KSystem::KString(pwszName);
    WeightLayerInfo *pInfo = new WeightLayerInfo;
    if (pName == nullptr || pInfo == nullptr || m_layerNames.InsertAt(p, pName) < 0)
    {
        delete pName;
        delete pInfo;
        return;
    }
    if (m_layerInfos.InsertAt(p, pInfo) < 0)
    {
        delete pInfo;
        m_layerNames.RemoveAt(p, 1);
        return;
    }
    // The patches change only after both lists have accepted the layer, so a failure above leaves
    // them untouched.
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
        if (m_patches[i] != nullptr)
            m_patches[i]->InsertWeightLayers(p, 1);
    m_modified = 1;
}

void K3DMeshEditor::RemoveWeightLayers(uint32_t index, uint32_t count)
{
    const uint32_t nLayers = GetWeightLayerCount();
    const uint32_t p = index < nLayers ? index : nLayers;
    // Comparing with the rest avoids the overflow of index + count. With 5 layers, index 3 and
    // count 0xFFFFFFFF, p is 3 and count becomes 2; an index of 9 gives p = 5 and count 0.
    if (count > nLayers - p)
        count = nLayers - p;
    m_layerNames.RemoveAt(p, count);
    m_layerInfos.RemoveAt(p, count);
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
        if (m_patches[i] != nullptr)
            m_patches[i]->RemoveWeightLayers(p, count);
    m_modified = 1;
}

void K3DMeshEditor::SwapWeightLayers(uint32_t a, uint32_t b)
{
    const uint32_t nLayers = GetWeightLayerCount();
    if (a >= nLayers || b >= nLayers)
        return;
    m_layerNames.Swap(a, b);
    m_layerInfos.Swap(a, b);
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
        if (m_patches[i] != nullptr)
            m_patches[i]->SwapWeightLayers(a, b);
    m_modified = 1;
}

void K3DMeshEditor::ListAttributeLayers(KSystem::KArray<int> &out) const
{
    // The output is replaced here, while ListBoneLayers appends to it; a null record is listed by
    // neither.
    out.RemoveAll();
    for (uint32_t i = 0; i < m_layerInfos.GetLength(); ++i)
        if (m_layerInfos[i] != nullptr && (m_layerInfos[i]->flags & WeightLayerInfo::flagBoneWeights) == 0)
            out.Add((int)i);
}

namespace {

// The layers holding bone weights, in layer order.
void ListBoneLayers(const KSystem::KObjectArray<K3DMeshEditor::WeightLayerInfo> &infos, KSystem::KArray<uint32_t> &out)
{
    for (uint32_t i = 0; i < infos.GetLength(); ++i)
        if (infos[i] != nullptr && (infos[i]->flags & K3DMeshEditor::WeightLayerInfo::flagBoneWeights) != 0)
            out.Add(i);
}

} // namespace

void K3DMeshEditor::NormalizeBoneWeights()
{
    KSystem::KArray<uint32_t> bones;
    ListBoneLayers(m_layerInfos, bones);
    const uint32_t nLayers = GetWeightLayerCount();
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
    {
        Patch *pPatch = m_patches[i];
        // A patch with fewer layers than the editor is passed over, since the bone indices could
        // lie past its weights.
        if (pPatch == nullptr || pPatch->m_nWeightLayers < nLayers)
            continue;
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
        {
            float s = 0;
            for (uint32_t b = 0; b < bones.GetLength(); ++b)
                s += pPatch->GetWeight(p, bones[b]);
            // Written as a negation so that a NaN sum is skipped as well as zero and negative
            // ones.
            if (!(s > 0))
                continue;
            // Bone weights 1 and 3 give s = 4 and r = 0.25, so they become 0.25 and 0.75;
            // attribute layers take no part in the sum or the scaling.
            const float r = 1.0f / s;
            for (uint32_t b = 0; b < bones.GetLength(); ++b)
                if (float *pWeight = pPatch->GetWeightPtr(p, bones[b]))
                    *pWeight *= r;
            pPatch->SetModified();
        }
    }
}

// For each point the positive bone weights are sorted, the first four are scaled by their own sum
// and the rest set to 0. Weights 2, 0.5, 4, 1, 3 in layers 0 to 4 keep 4, 3, 2, 1 with s = 10 and
// become 0.2, 0, 0.4, 0.1, 0.3.
void K3DMeshEditor::OptimizeBoneWeights()
{
    KSystem::KArray<uint32_t> bones;
    ListBoneLayers(m_layerInfos, bones);
    if (bones.GetLength() == 0)
        return;
    KSystem::KArray<uint32_t> order;
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
    {
        Patch *pPatch = m_patches[i];
        if (pPatch == nullptr)
            continue;
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
        {
            order.Resize(0);
            // Only weights above 0 are listed, so the sum of the kept ones is above 0 and the
            // division below is by no zero.
            for (uint32_t b = 0; b < bones.GetLength(); ++b)
                if (pPatch->GetWeight(p, bones[b]) > 0)
                    order.Add(bones[b]);
            const uint32_t n = order.GetLength();
            if (n == 0)
                continue;
            // Decreasing weight; the scan keeps the earlier of equal ones, so
            // a tie puts the lower layer first.
            for (uint32_t a = 0; a < n; ++a)
            {
                // A selection sort on layer indices; the weights themselves stay in place until
                // the final loop.
                uint32_t nBest = a;
                for (uint32_t c = a + 1; c < n; ++c)
                    if (pPatch->GetWeight(p, order[c]) > pPatch->GetWeight(p, order[nBest]))
                        nBest = c;
                order.Swap(a, nBest);
            }
            const uint32_t k = n < 4 ? n : 4;
            float s = 0;
            for (uint32_t a = 0; a < k; ++a)
                s += pPatch->GetWeight(p, order[a]);
            const float r = 1.0f / s;
            for (uint32_t a = 0; a < n; ++a)
            {
                float *pWeight = pPatch->GetWeightPtr(p, order[a]);
                if (pWeight != nullptr)
                    *pWeight = a < k ? *pWeight * r : 0.0f;
                pPatch->SetModified();
            }
        }
    }
}

// Stops at the first patch that fails; null entries are passed over, and a model without patches
// is valid.
bool K3DMeshEditor::ValidateAllDegenerateSets() const
{
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
        if (m_patches[i] != nullptr && !m_patches[i]->ValidateDegenerateSets())
            return false;
    return true;
}

} // namespace KovaraGL
