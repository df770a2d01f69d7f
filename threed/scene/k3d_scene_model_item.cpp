/*
 * Draws one model in the passes that its render class takes part in and feeds a second model to
 * the scene's collision. Render sets the drawing state with ApplyRenderState, hands the meshes to
 * DrawMeshRange, pops the transformation and then runs the base class. RegisterCollision gives out
 * the item's own collision world if RebuildCollision has filled it, and otherwise renders the
 * collision model into the caller's world. Both models are held as bare pointers that the
 * destructor here does not release, so they must stay alive while they are set.
 */
#include "threed/scene/k3d_scene_model_item.h"

#include "common/kovara/ksys_status.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_scene.h"

#include <cstring>

NSLRuntimeClass KovaraGL::K3DSceneModelItem::m_RuntimeClass = {"KovaraGL::K3DScene::ModelItem",
                                                               &KovaraGL::K3DSceneItem::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneModelItem, KovaraGL::K3DSceneItem, KovaraGL::K3DSceneLocalShader)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneModelItem)

namespace KovaraGL {

namespace {

// Shared by all items and kept as a pointer without a copy, so a record must stay alive for as
// long as it is installed.
const K3DSceneModelItem::ModelCommitHook *g_pModelCommitHook = nullptr;

// The shading bits the item's render options switch: low 0x8 and 0x80000,
// high 0x10 and 0x20.
constexpr uint64_t kOptionShadingBits = 0x8ull | 0x80000ull | (0x10ull << 32) | (0x20ull << 32);

} // namespace

// The replaced record is returned so that an installer can put it back when it is done.
const K3DSceneModelItem::ModelCommitHook *K3DSceneModelItem::SetModelCommitHook(const ModelCommitHook *pHook)
{
    const ModelCommitHook *pPrevious = g_pModelCommitHook;
    g_pModelCommitHook = pHook;
    return pPrevious;
}

const K3DSceneModelItem::ModelCommitHook *K3DSceneModelItem::GetModelCommitHook()
{
    return g_pModelCommitHook;
}

K3DSceneModelItem::K3DSceneModelItem()
{
    m_nRenderClass = renderClassStaticItem1;
}

K3DSceneModelItem::~K3DSceneModelItem() {}

NSLObject *K3DSceneModelItem::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DSceneModelItem);
}

void K3DSceneModelItem::SetModel(K3DVertexBufferInterface *pModel)
{
    m_pModel = pModel;
    const uint32_t nFlag = flagModel;
    ModifyFlags(pModel != nullptr ? nFlag : 0u, pModel != nullptr ? 0u : nFlag);
}

// Without bRebuild the own world is left as it is, and a world built earlier stays the one that
// GetCollisionSource and RegisterCollision use.
void K3DSceneModelItem::SetCollisionModel(K3DVertexBufferInterface *pModel, bool bRebuild)
{
    m_pCollisionModel = pModel;
    const uint32_t nFlag = flagCollisionModel;
    ModifyFlags(pModel != nullptr ? nFlag : 0u, pModel != nullptr ? 0u : nFlag);
    if (bRebuild && pModel != nullptr)
        RebuildCollision();
}

// Clearing first keeps a repeated rebuild from adding the same geometry twice. Owner, class bits
// and attribute are set before the model is rendered in; a later SetCollisionAttribute changes the
// field alone and reaches this world's own attribute bits at the next rebuild.
void K3DSceneModelItem::RebuildCollision()
{
    m_collision.ClearBuffer();
    if (m_pCollisionModel == nullptr)
    {
        m_bCollisionBuilt = 0;
        return;
    }
    m_collision.SetOwner(static_cast<K3DSceneItem *>(this));
    m_collision.SetClassBits(GetClassBits());
    m_collision.SetAttributeBits(m_nCollisionAttribute);
    m_pCollisionModel->RenderBufferTo(&m_collision, 0, 0, 0, -1, 0, nullptr, nullptr);
    m_bCollisionBuilt = 1;
}

void K3DSceneModelItem::ClearCollision()
{
    m_bCollisionBuilt = 0;
    m_collision.ClearBuffer();
}

K3DRenderBufferInterface *K3DSceneModelItem::GetCollisionSource()
{
    if (m_bCollisionBuilt)
        return &m_collision;
    return m_pCollisionModel;
}

void K3DSceneModelItem::RegisterCollision(K3DScene *, K3DCollision *pCollision)
{
    if (pCollision == nullptr)
        return;
    // The built world is added as one mesh object, so the model need not be rendered again for
    // each registration. If neither a built world nor a collision model exists, nothing is
    // registered.
    if (m_bCollisionBuilt)
    {
        pCollision->SetAttributeBits(m_nCollisionAttribute);
        pCollision->AddMeshObject(static_cast<K3DCollider *>(&m_collision), nullptr, 0);
    }
    else if (m_pCollisionModel != nullptr)
    {
        pCollision->SetAttributeBits(m_nCollisionAttribute);
        m_pCollisionModel->RenderBufferTo(pCollision, 0, 0, 0, -1, 0, nullptr, nullptr);
    }
}

int32_t K3DSceneModelItem::CommitResources(K3DRenderDevice *pDevice, int32_t)
{
    if (m_pModel == nullptr || pDevice == nullptr)
        return KSystem::statusSuccess;
    // The hook goes first; when it is absent, has no function or returns false, the device commits
    // the buffer itself. Having no model or no device counts as success, since there is nothing to
    // commit.
    const ModelCommitHook *pHook = g_pModelCommitHook;
    if (pHook != nullptr && pHook->pfnCommitModel != nullptr && pHook->pfnCommitModel(m_pModel, pDevice))
        return KSystem::statusSuccess;
    return pDevice->CommitVertexBuffer(m_pModel, 0);
}

// The transformation pushed here is left for the caller to pop, as Render does after drawing.
void K3DSceneModelItem::ApplyRenderState(K3DRenderContextInterface *pContext, uint64_t &nSaved)
{
    K3DRenderBufferInterface *pBuffer = pContext;
    pBuffer->PushTransformation();
    nSaved = pBuffer->GetShadingFlag();
    // The option bits are cleared before the chosen ones are set, so an option that is off here
    // also switches off a bit inherited from the context.
    uint64_t nNew = nSaved & ~kOptionShadingBits;
    const uint32_t w = m_info.m_nRenderOptions;
    // The upper half of the options word masks out bits of the lower half. With w = 0x00010003,
    // bit 0 is masked and bit 1 stays, so 0x80000 is set and 0x8 is not.
    const uint32_t f = w & ~(w >> 16);
    if (f & 0x1)
        nNew |= 0x8;
    if (f & 0x2)
        nNew |= 0x80000;
    if (f & 0x4)
        nNew |= 0x10ull << 32;
    if (f & 0x10)
        nNew |= 0x20ull << 32;
    // An item without a shader of its own keeps whatever shader the context already has.
    if (m_pShader != nullptr)
        pBuffer->AttachCustomShader(m_pShader);
    if (nNew != nSaved)
        pBuffer->SetShadingFlag((uint32_t)nNew, (uint32_t)(nNew >> 32));
    ApplyUniforms(pBuffer);
    if (m_bOffsetBorder)
    {
        pBuffer->SetOffsetBorderColor(m_offsetBorder.rgbBorder);
        pBuffer->SetOffsetBorderCoefficient(m_offsetBorder.fpCoefficient[0], m_offsetBorder.fpCoefficient[1]);
    }
}

uint64_t K3DSceneModelItem::MeshFlagsOf(const K3DVertexBufferInterface::MeshInfo &info)
{
    // The shading flags of the mesh's material, as its surface carries them
    // ("no_fog_effect" and the like), with the words the buffer may leave in
    // the reserved fields: the render buffers leave those as zeroed, so the
    // material is what a filter can meet.
    const uint64_t nReserved = ((uint64_t)info.nSubIndexReserved[1] << 32) | info.nSubIndexReserved[0];
    return nReserved | (info.pMaterial != nullptr ? info.pMaterial->FaceAttribute().flagsShading : 0);
}

// Without a filter the range goes to the model unchecked in a single call. With one, each run of
// matching meshes costs one call: for meshes 2 to 5 of 10 (iFirst 2, iEnd 6) where 2, 3 and 5
// match, the calls cover 2 to 4 and 5 to 6, ends excluded.
void K3DSceneModelItem::DrawMeshRange(K3DVertexBufferInterface *pModel, K3DRenderBufferInterface *pContext,
                                      uint32_t nFilterLow, uint32_t nFilterHigh, uint32_t nFlagsLow,
                                      uint32_t nFlagsHigh, int32_t iFirst, int32_t iEnd)
{
    if (pModel == nullptr || pContext == nullptr)
        return;
    if (nFilterLow == 0 && nFilterHigh == 0)
    {
        pModel->RenderBufferTo(pContext, nFlagsLow, nFlagsHigh, iFirst, iEnd, 0, nullptr, nullptr);
        return;
    }
    const int32_t n = (int32_t)pModel->GetMeshCount();
    if (iFirst < 0 || iFirst >= n)
        return;
    // An end below the start, such as the default -1, or one past the count means up to the last
    // mesh. An end equal to the start leaves the range empty.
    const int32_t iStop = iFirst <= iEnd && iEnd < n ? iEnd : n;
    const uint64_t nFilter = ((uint64_t)nFilterHigh << 32) | nFilterLow;
    int32_t iRun = -1;
    for (int32_t i = iFirst; i < iStop; ++i)
    {
        // Zeroed for each mesh so that reserved words from the previous one cannot leak into
        // MeshFlagsOf. A mesh whose description cannot be read counts as not drawn and closes the
        // run.
        K3DVertexBufferInterface::MeshInfo info{};
        const bool bDrawn =
            pModel->GetMeshInfoAt(info, (uint32_t)i, 0, 0, 0) == 0 && (MeshFlagsOf(info) & nFilter) != 0;
        if (bDrawn && iRun < 0)
            iRun = i;
        else if (!bDrawn && iRun >= 0)
        {
            pModel->RenderBufferTo(pContext, nFlagsLow, nFlagsHigh, iRun, i, 0, nullptr, nullptr);
            iRun = -1;
        }
    }
    // A run that reaches the end of the range has met no mesh to close it, so it is drawn here.
    if (iRun >= 0)
        pModel->RenderBufferTo(pContext, nFlagsLow, nFlagsHigh, iRun, iStop, 0, nullptr, nullptr);
}

void K3DSceneModelItem::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    // The scene's current class decides the pass; without a scene the item's own class stands in.
    const int32_t nClass = pScene != nullptr ? pScene->GetCurrentClass() : m_nRenderClass;
    if (m_pModel != nullptr && pContext != nullptr && TakesPartIn(nClass) &&
        m_pModel->IsBufferIntoView(pContext, 0.5f, 1.0f))
    {
        uint64_t nSaved = 0;
        ApplyRenderState(pContext, nSaved);
        const uint32_t lo = w1 | m_nRenderFlags[0];
        const uint32_t hi = w2 | m_nRenderFlags[1];
        DrawMeshRange(m_pModel, pContext, m_nMeshFilter[0], m_nMeshFilter[1], lo, hi, m_iFirstMesh, m_iEndMesh);
        static_cast<K3DRenderBufferInterface *>(pContext)->PopTransformation();
    }
    // Runs even if the model was skipped, and gets the caller's flags without the item's own
    // added.
    K3DSceneItem::Render(pScene, pContext, w1, w2);
}

int K3DSceneModelItem::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneItem::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr)
        return KSystem::statusFailed;
    // The model comes before the collision model, and LoadObject must read them in the same order.
    if (K3DSceneStream::WriteReference(pStream, pMapper, KSystem::TypedCast<KGLObject>(m_pModel)) != 0 ||
        K3DSceneStream::WriteReference(pStream, pMapper, KSystem::TypedCast<KGLObject>(m_pCollisionModel)) != 0)
        return KSystem::statusFailed;
    return KSystem::statusSuccess;
}

int K3DSceneModelItem::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneItem::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr)
        return KSystem::statusFailed;
    // Both references are read before either is set, so a failed read leaves the item's two model
    // pointers unchanged.
    KGLObject *pModel = nullptr;
    KGLObject *pCollision = nullptr;
    if (K3DSceneStream::ReadReference(pStream, pMapper, pModel) != 0 ||
        K3DSceneStream::ReadReference(pStream, pMapper, pCollision) != 0)
        return KSystem::statusFailed;
    SetModel(KSystem::TypedCast<K3DVertexBufferInterface>(pModel));
    SetCollisionModel(KSystem::TypedCast<K3DVertexBufferInterface>(pCollision), false);
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
