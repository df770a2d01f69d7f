// The model-reference generator: one mesh group of a model asset copied.
#include "threed/procedural/k3d_model_ref_mesh_controller.h"

#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/procedural/k3d_generator_support.h"

// Copies one named mesh group of a model asset into one of the item's vertex buffers, turned,
// zoomed and shifted on the way. Changing either name, or attaching to a composition, runs
// Resolve, which looks up the model and group pointers that Generate depends on. Generate walks
// the group's range of meshes and CopyMesh checks and appends each one. The rotation and zoom
// setters both renew m_combined, the matrix used for positions, while normals use the rotation
// alone.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DModelRefMeshController, KovaraGL::K3DMeshBufferItemController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
using namespace generator_support;

// These values are the row positions in kParameters, which the constructor registers from top to
// bottom. A row inserted or moved there needs the same change here, or the accessors would answer
// for the wrong parameter.
enum : int
{
    paramRefModel = 0,
    paramRefMesh = 1,
    paramOutBuffer = 2,
    paramRotate = 3,
    paramZoom = 4,
    paramPosition = 5,
};

const Desc kParameters[] = {
    {L"ref_model", K3DSceneComposer::typeCommand, 0x15, L"参照モデル", nullptr, 0, 0.0, 1.0},
    {L"ref_mesh", K3DSceneComposer::typeCommand, 0x05, L"参照メッシュ", nullptr, 0, 0.0, 1.0},
    {L"out_buffer", K3DSceneComposer::typeInteger, 0x01, L"出力バッファ番号", nullptr, 0, 0.0, 1.0},
    {L"rotate", K3DSceneComposer::typeRotation, 0x01, L"回転", nullptr, 0, 0.0, 1.0},
    {L"zoom", K3DSceneComposer::typeScale, 0x01, L"拡大率", nullptr, 0, 0.0, 1.0},
    {L"position", K3DSceneComposer::typeVector, 0x01, L"頂点オフセット", nullptr, 0, 0.0, 1.0},
};

} // namespace

// Starts with neutral transforms and null pointers, so Generate copies nothing until both names
// have been resolved.
K3DModelRefMeshController::K3DModelRefMeshController()
    : K3DMeshBufferItemController(L"ref_model_mesh"), m_pModel(nullptr), m_pGroup(nullptr), m_combined(1, 1, 1),
      m_rotation(1, 1, 1), m_zoom(1, 1, 1), m_offset(0, 0, 0), m_nOutBuffer(0)
{
    for (const Desc &desc : kParameters)
        AddParameter(desc);
}

K3DModelRefMeshController::~K3DModelRefMeshController() = default;

NSLObject *K3DModelRefMeshController::CreateObject()
{
    return new K3DModelRefMeshController();
}

void K3DModelRefMeshController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = nIndex == paramRotate ? (K3DMatrix)m_rotation : K3DMatrix(1, 1, 1);
}

void K3DModelRefMeshController::GetParameterVector(K3DVector &v, int nIndex)
{
    v = nIndex == paramZoom ? (K3DVector)m_zoom : nIndex == paramPosition ? (K3DVector)m_offset : K3DVector(0, 0, 0);
}

int32_t K3DModelRefMeshController::GetParameterInteger(int nIndex)
{
    return nIndex == paramOutBuffer ? m_nOutBuffer : 0;
}

const wchar_t *K3DModelRefMeshController::GetParameterString(int nIndex)
{
    if (nIndex == paramRefModel)
        return ComposerText(m_strModel);
    if (nIndex == paramRefMesh)
        return ComposerText(m_strGroup);
    return nullptr;
}

void K3DModelRefMeshController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex != paramRotate)
        return;
    m_rotation = m;
    // m_combined is derived from the rotation and the zoom. Without this step positions would keep
    // the old rotation while normals already took the new one.
    m_combined = m_rotation.Product(K3DFloatMatrix(m_zoom.x, m_zoom.y, m_zoom.z));
}

void K3DModelRefMeshController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramZoom)
    {
        // The zoom enters the product as a diagonal matrix. The offset is not part of it: CopyMesh
        // passes that separately, so a new position needs no recalculation.
        m_zoom = v;
        m_combined = m_rotation.Product(K3DFloatMatrix(m_zoom.x, m_zoom.y, m_zoom.z));
    }
    else if (nIndex == paramPosition)
        m_offset = v;
}

void K3DModelRefMeshController::SetParameterInteger(int nIndex, int32_t n)
{
    // Stored without a range check, because the number of buffers is known only when Generate is
    // called.
    if (nIndex == paramOutBuffer)
        m_nOutBuffer = n;
}

void K3DModelRefMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    KSystem::KString *pTarget = nIndex == paramRefModel ? &m_strModel : nIndex == paramRefMesh ? &m_strGroup : nullptr;
    if (pTarget == nullptr)
        return;
    const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
    // Setting the same name again keeps the pointers already found and avoids a lookup.
    if (pTarget->Compare(pwszName) == 0)
        return;
    *pTarget = pwszName;
    // Either name resolves both pointers again, so the two may be set in any order: a mesh name
    // given first simply finds its group once the model name arrives.
    Resolve();
}

bool K3DModelRefMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramRefModel)
    {
        if (K3DSceneComposer *pComposer = ComposerOf(this))
            pComposer->GetAssets().EnumerateAssetNames(options, 4);
        return true;
    }
    if (nIndex == paramRefMesh)
    {
        // The choices come from the model resolved at this moment, so they follow ref_model.
        AppendMeshGroupNames(m_pModel, options);
        return true;
    }
    return false;
}

uint32_t K3DModelRefMeshController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                      uint32_t nMask)
{
    const uint32_t nResult = K3DMeshBufferItemController::AttachComposition(pComposition, pSerializer, nMask);
    // Names may be set before a composer can be reached, in which case Resolve leaves both
    // pointers null. Attaching with bit 0 set is the second chance to find them, and that bit is
    // then reported in the result.
    if ((nMask & 1) == 0)
        return nResult;
    Resolve();
    return nResult | 1;
}

void K3DModelRefMeshController::Resolve()
{
    // Both pointers are cleared before any early return, so a failed lookup cannot leave a group
    // that belongs to the previous model. The model and group are only borrowed; nothing here
    // releases them.
    m_pModel = nullptr;
    m_pGroup = nullptr;
    if (m_strModel.GetLength() == 0)
        return;
    K3DSceneComposer *pComposer = ComposerOf(this);
    if (pComposer == nullptr)
        return;
    m_pModel = pComposer->GetAssets().GetModel(ComposerText(m_strModel));
    if (m_pModel != nullptr)
        m_pGroup = m_pModel->FindMeshGroup(ComposerText(m_strGroup));
}

void K3DModelRefMeshController::CopyMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh)
{
    const K3DModelBuffer::MeshRecord *pMesh = m_pModel->GetMeshRecordAt(iMesh);
    if (pMesh == nullptr)
        return;
    const uint32_t nVertices = pMesh->m_nVertices;
    const uint64_t nIndices = pMesh->GetIndexCount();
    // Only meshes whose data lie within the model's arrays, and whose
    // indices name their own vertices, are copied.
    if (!RunFits(pMesh->m_iFirstVertex, nVertices, m_pModel->GetVertexCount()) ||
        !RunFits(pMesh->m_iFirstNormal, nVertices, m_pModel->GetNormalCount()) ||
        pMesh->m_indices.GetLength() < nIndices)
        return;
    // All indices are checked before space is reserved, so a refused mesh leaves no half-filled
    // primitive behind. With 3 vertices the indices 0 to 2 are valid, and a single 3 rejects the
    // whole mesh.
    for (uint64_t i = 0; i < nIndices; ++i)
        if (pMesh->m_indices[(uint32_t)i] >= nVertices)
            return;
    K3DVertexBufferInterface::PrimitiveBuffer arrays;
    // A non-zero result means the arrays cannot be used, and the mesh is left out.
    if (ReservePrimitive(pBuffer, arrays, pMesh->m_typePrimitive, nIndices, nVertices) != 0)
        return;
    if (nVertices != 0)
    {
        // Positions take rotation, zoom and offset together.
        m_combined.TransformVectors(arrays.pvVertex, m_pModel->GetVertexAt((uint32_t)pMesh->m_iFirstVertex), nVertices,
                                    m_offset);
        // Normals are directions, so they get a zero offset; moving the mesh must not change them.
        m_rotation.TransformVectors(arrays.pvNormal, m_pModel->GetNormalAt((uint32_t)pMesh->m_iFirstNormal), nVertices,
                                    K3DFloatVector(0, 0, 0));
    }
    // A map shorter than the vertex count is treated as absent for the whole mesh, so it is never
    // read past its end. With 10 vertices and 9 UV entries, all 10 get zero coordinates; a short
    // colour map gives every vertex the same white default.
    const bool bUV = pMesh->m_uvMap.GetLength() >= nVertices;
    const bool bColour = pMesh->m_colorMap.GetLength() >= nVertices;
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        arrays.pvVertex[i].w = 0.0f;
        arrays.pvNormal[i].w = 0.0f;
        if (bUV)
            arrays.pvUVMap[i] = pMesh->m_uvMap[i];
        else
            arrays.pvUVMap[i].x = arrays.pvUVMap[i].y = 0.0f;
        arrays.pColor[i] = bColour ? pMesh->m_colorMap[i] : Color3D(0xFFFFFFFFu, 0);
    }
    // Indices are copied unchanged: they count from the mesh's own first vertex, and the reserved
    // arrays also begin there.
    for (uint64_t i = 0; i < nIndices; ++i)
        arrays.pIndexedList[i] = pMesh->m_indices[(uint32_t)i];
    pBuffer->AddPrimitiveBuffer(nullptr, 0, pMesh->m_typePrimitive, arrays, (uint32_t)nIndices, nVertices);
}

int32_t K3DModelRefMeshController::Generate(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                            K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
{
    // The buffer number is taken unsigned: a negative one is out of range.
    const uint32_t iBuffer = (uint32_t)m_nOutBuffer;
    // A buffer number of -1 turns into 4294967295 and fails the first test. The null tests cover
    // names that have not been resolved; a result of 1 means nothing was copied.
    if (iBuffer >= nCount || ppBuffers == nullptr || ppBuffers[iBuffer] == nullptr || m_pModel == nullptr ||
        m_pGroup == nullptr)
        return 1;
    const uint32_t nMeshes = m_pModel->GetMeshRecordCount();
    // The end is summed in 64 bits so it cannot wrap, and the loop also stops at the model's mesh
    // count. A group starting at 5 with 4 meshes in a model of 7 copies only meshes 5 and 6.
    const uint64_t iEnd = (uint64_t)m_pGroup->m_firstMesh + m_pGroup->m_meshCount;
    for (uint64_t i = m_pGroup->m_firstMesh; i < iEnd && i < nMeshes; ++i)
        CopyMesh(ppBuffers[iBuffer], (uint32_t)i);
    return 0;
}

// Nothing is written per frame, so in the updatable mode the buffers keep what Generate appended.
int32_t K3DModelRefMeshController::UpdateMesh(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                              K3DVertexBufferInterface *const *, uint32_t)
{
    return 0;
}

} // namespace KovaraGL
