// The editor object: construction, the interface and model overrides, the
// owner data and the exchange form.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_string.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshEditorObject, KovaraGL::K3DMeshEditorInterface, KovaraGL::K3DMeshEditor)

namespace KovaraGL {

K3DMeshEditorObject::K3DMeshEditorObject()
{
    // Smooth edges with seam normals merged within the edge angle, no
    // subdivision, cubic division when asked for.
    m_meshParam.flags = MeshParam::edgeAllSmooth | MeshParam::flagEdgeAngle;
    m_meshParam.edgeAngle = 30.0f;
    m_meshParam.horizontalDivision = 1;
    m_meshParam.verticalDivision = 1;
    m_meshParam.divisionMethod = 1;
    m_meshParam.primitiveType = 0;
}

K3DMeshEditorObject::~K3DMeshEditorObject()
{
    SetAttachment(nullptr, false);
    // The patches go with the model part; the selection must not be asked
    // about them then.
    m_arrayPointWeights.RemoveAll();
}

K3DMaterial *K3DMeshEditorObject::GetMaterial(uint32_t index)
{
    return m_pParentInterface != nullptr ? m_pParentInterface->GetMaterial(index) : nullptr;
}

void K3DMeshEditorObject::GetGlobalTransform(K3DMatrix &rotation, K3DVector &position)
{
    if (m_pParentInterface != nullptr)
        m_pParentInterface->GetGlobalTransform(rotation, position);
    else
        K3DMeshEditorInterface::GetGlobalTransform(rotation, position);
}

void K3DMeshEditorObject::RemovePatchAt(uint32_t index)
{
    if (m_nActivePatch > (int)index)
        --m_nActivePatch;
    else if (m_nActivePatch == (int)index)
        m_nActivePatch = -1;
    K3DMeshEditor::RemovePatchAt(index);
}

namespace {

// An active index follows its entry through a swap.
void FollowSwap(int &nActive, uint32_t a, uint32_t b)
{
    if (nActive == (int)a)
        nActive = (int)b;
    else if (nActive == (int)b)
        nActive = (int)a;
}

} // namespace

void K3DMeshEditorObject::SwapPatchOrder(uint32_t index1, uint32_t index2)
{
    FollowSwap(m_nActivePatch, index1, index2);
    K3DMeshEditor::SwapPatchOrder(index1, index2);
}

void K3DMeshEditorObject::Update(const MeshParam &param)
{
    if (m_updatePending != 0)
        m_bCollisionDirty = 1;
    K3DMeshEditor::Update(param);
}

void K3DMeshEditorObject::InsertWeightLayer(uint32_t index, const wchar_t *pwszName)
{
    if (m_nActiveLayer >= (int)index)
        ++m_nActiveLayer;
    K3DMeshEditor::InsertWeightLayer(index, pwszName);
}

void K3DMeshEditorObject::RemoveWeightLayers(uint32_t index, uint32_t count)
{
    const uint32_t nLayers = GetWeightLayerCount();
    const uint32_t p = index < nLayers ? index : nLayers;
    const uint32_t n = count < nLayers - p ? count : nLayers - p;
    if (m_nActiveLayer >= (int)(p + n))
        m_nActiveLayer -= (int)n;
    else if (m_nActiveLayer >= (int)p)
        m_nActiveLayer = -1;
    K3DMeshEditor::RemoveWeightLayers(index, count);
}

void K3DMeshEditorObject::SwapWeightLayers(uint32_t a, uint32_t b)
{
    FollowSwap(m_nActiveLayer, a, b);
    K3DMeshEditor::SwapWeightLayers(a, b);
}

void K3DMeshEditorObject::SetAttachment(NSLObject *pObject, bool bOwn)
{
    if (m_bOwnAttachment != 0 && m_pAttachment != pObject)
        delete m_pAttachment;
    m_pAttachment = pObject;
    m_bOwnAttachment = bOwn ? 1 : 0;
}

K3DMeshDataSet &K3DMeshEditorObject::GetMeshDataText()
{
    if (m_modified != 0)
        SaveToMeshData(m_meshData);
    m_meshData.GetText();
    return m_meshData;
}

int K3DMeshEditorObject::GetMeshDataSize(uint32_t &nHeaderSize)
{
    if (m_modified != 0)
        SaveToMeshData(m_meshData);
    return (int)m_meshData.ComputeSize(nHeaderSize);
}

bool K3DMeshEditorObject::GetMeshData(void *pBuffer, uint32_t nSize, uint32_t nHeaderSize)
{
    if (m_modified != 0)
        SaveToMeshData(m_meshData);
    return m_meshData.Write(pBuffer, nSize, nHeaderSize);
}

void K3DMeshEditorObject::ReloadFromMeshData()
{
    LoadFromMeshData(m_meshData);
    m_bCollisionDirty = 1;
}

// A refused form must not replace the model: the data set empties itself
// before reading, so the form is tried on a scratch set first and only a
// form it accepts is read into the object's own set.
bool K3DMeshEditorObject::SetMeshData(const void *pData, uint32_t nSize)
{
    K3DMeshDataSet trial;
    if (!trial.Load(pData, nSize))
    {
        KSystem::Trace(
            "K3DMeshEditorObject::SetMeshData: a mesh data block of %u bytes was refused; the model is kept\n", nSize);
        return false;
    }
    m_meshData.Load(pData, nSize);
    ReloadFromMeshData();
    return true;
}

bool K3DMeshEditorObject::SetMeshDataText(const wchar_t *pwszText)
{
    KSystem::KArray<uint8_t> bytes;
    K3DMeshDataSet trial;
    if (KSystem::KString::DecodeBase64(bytes, pwszText != nullptr ? pwszText : L"") != 0 ||
        !trial.Load(bytes.GetBuffer(), bytes.GetLength()))
    {
        KSystem::Trace("K3DMeshEditorObject::SetMeshDataText: the text holds no mesh data block; the model is kept\n");
        return false;
    }
    m_meshData.SetText(pwszText);
    ReloadFromMeshData();
    return true;
}

} // namespace KovaraGL
