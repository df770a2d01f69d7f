// The mesh-buffer item's frame: the per-frame start, the listener events
// (the initial build with its device commit, the prerender passes, the
// collision and the drawing), the render-target face with its particle
// instances and the instancing face.
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer.h"

namespace KovaraGL {

namespace {

// Carries a mesh-buffer item through its frame. PrepareFrame empties the working instances and,
// outside dynamic mode, refills the buffers only when m_bRebuild is set; OnItemNotify does the
// whole build at once and commits the buffers to the device. OnPostUpdate then runs updaters or
// generators in one pass and prepares the instance list in another, and OnItemCollision and
// OnItemRender read the results. Stored and working instances are separate lists, and m_lock
// guards both along with the buffers while they are submitted.
typedef KSystem::KCriticalSectionLock ItemLock;
typedef K3DSceneComposer::Controller Controller;

const double kPi = 3.141592653589793;
// The render classes of the two preparation passes.
const int32_t kPrerender = 2;
const int32_t kPrerender2 = 3;

// The low 32 bits of the shading flags are tested against a, the high 32 bits against b, and one
// shared bit in either half rejects the material. With flags 0x0000000200000001, a = 1 rejects,
// while a = 2 and b = 1 passes. Zero masks reject nothing.
bool PassesExcludeMasks(K3DMaterial *pMaterial, uint32_t a, uint32_t b)
{
    const uint64_t nFlags = pMaterial->FaceAttribute().flagsShading;
    return ((a & (uint32_t)nFlags) | (b & (uint32_t)(nFlags >> 32))) == 0;
}

} // namespace

void K3DMeshBufferItemSerializer::CollectFrameInstances()
{
    // No instance-entry controllers are built yet: the frame's list starts
    // empty and takes what emitters and other items deposit.  The item's
    // lock first, as every writer of the list takes it.
    ItemLock lock(&m_lock);
    // The list has its own lock, taken second. DepositParticleInstances and AddInstances nest the
    // two in the same order; reversing it in one place could deadlock two threads.
    ItemLock listLock(&m_instances.GetLock());
    m_instances.ClearWorking();
}

void K3DMeshBufferItemSerializer::ApplySequencers(double frame, int nMode)
{
    ItemBasicSerializer::ApplySequencers(frame, nMode);
    // Dynamic geometry is generated again in the prerender pass, so a collider built from the
    // earlier shape is out of date.
    if (m_nMeshMode == modeDynamic)
        m_bColliderDirty = 1;
    if (nMode == 3)
    {
        m_bRebuild = 1;
        CollectFrameInstances();
    }
}

// Only controllers derived from MeshController add geometry, so only they mark the buffers for a
// rebuild; other kinds just go to the base.
void K3DMeshBufferItemSerializer::OnControllerAttached(Controller *pController)
{
    if (pController != nullptr && pController->IsKindOf(&MeshController::m_RuntimeClass))
        m_bRebuild = 1;
    ItemBasicSerializer::OnControllerAttached(pController);
}

void K3DMeshBufferItemSerializer::OnControllerDetached(Controller *pController)
{
    if (pController != nullptr && pController->IsKindOf(&MeshController::m_RuntimeClass))
        m_bRebuild = 1;
    ItemBasicSerializer::OnControllerDetached(pController);
}

K3DCollider *K3DMeshBufferItemSerializer::GetCollider()
{
    return &m_collision;
}

// Gives the first slot's buffer only; null means the item has no slots.
K3DVertexBuffer *K3DMeshBufferItemSerializer::GetVertexBuffers()
{
    return m_nBufferCount != 0 ? m_buffers.GetAt(0) : nullptr;
}

int K3DMeshBufferItemSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    const int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    // Bit 0 of the mask triggers a new material lookup, after the base has attached. The base's
    // result is returned unchanged.
    if ((nMask & 0x1) != 0)
        ResolveMaterials();
    return nResult;
}

void K3DMeshBufferItemSerializer::PrepareFrame(K3DScene *pScene)
{
    CollectFrameInstances();
    if (m_nMeshMode == modeDynamic)
    {
        // The generators run later, in the prerender pass.
        LoadStoredMeshes();
        return;
    }
    // Without the mark the buffers keep the geometry of an earlier build, and no generator runs.
    if (m_bRebuild == 0)
        return;
    ItemLock lock(&m_lock);
    // Generators append to what the buffers hold, so the stored meshes must be loaded first, and
    // baking must wait until both have contributed.
    LoadStoredMeshes();
    RunGenerators(pScene);
    BakeBuffers();
}

int32_t K3DMeshBufferItemSerializer::OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord)
{
    const int32_t nResult = ItemBasicSerializer::OnItemNotify(pDevice, nWord);
    CollectFrameInstances();
    K3DScene *pScene = ItemCommonSerializer::GetScene();
    {
        // The lock covers the build and ends with this block, so the device commits below run
        // without holding it.
        ItemLock lock(&m_lock);
        // The full build in every mode: the buffers are refilled from the
        // start, so a built item does not collect a second copy.
        m_bRebuild = 1;
        LoadStoredMeshes();
        RunGenerators(pScene);
        BakeBuffers();
        if (m_bEnableCollider != 0)
            BuildCollision();
    }
    // With no device the geometry is still built; only the commit is left out.
    if (pDevice != nullptr)
        for (uint32_t i = 0; i < m_nBufferCount; ++i)
            pDevice->CommitVertexBuffer(m_buffers.GetAt(i), (int64_t)10);
    return nResult;
}

void K3DMeshBufferItemSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
    if (nRenderClass == kPrerender)
    {
        // Updaters change buffers that still hold their geometry, whereas generators append to the
        // stored meshes that PrepareFrame loaded for this frame. In the remaining mode the pass
        // adds nothing.
        if (m_nMeshMode == modeUpdatable)
            RunUpdaters(pScene);
        else if (m_nMeshMode == modeDynamic)
            RunGenerators(pScene);
    }
    else if (nRenderClass == kPrerender2)
    {
        ItemLock lock(&m_lock);
        m_instances.ResetDrawOrder();
        if (m_instances.NeedsPreparation())
        {
            K3DMatrix m;
            K3DVector p;
            ItemCommonSerializer::GetGlobalTransform(m, p);
            // The angle gap is kept in degrees and converted here: 90 becomes about 1.5708
            // radians. RenderSlot later draws the list prepared by this call.
            m_instances.PrepareRenderInstances(pScene, m, p, m_rCullingOffset, m_rCullingAngleGap * kPi / 180.0);
        }
    }
}

void K3DMeshBufferItemSerializer::OnItemCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    ItemBasicSerializer::OnItemCollision(pScene, pCollision);
    if (m_bEnableCollider == 0 || pCollision == nullptr)
        return;
    ItemLock lock(&m_lock);
    BuildCollision();
    pCollision->SetAttributeBits(m_nColliderClasses);
    // Without instancing the mesh is submitted once, with no matrix and index 0, and the instance
    // lists are ignored.
    if (m_bEnableInstancing == 0)
    {
        pCollision->AddMeshObject(&m_collision, nullptr, 0);
        return;
    }
    pCollision->BeginUpdate();
    // The threshold is compared with the top byte of the multiply colour. At 128, a colour of
    // 0x80FFFFFF takes part and 0x7FFFFFFF does not; 0 admits every instance. A negative setting
    // turns into a huge unsigned number that no byte reaches.
    const uint32_t nAlpha = (uint32_t)m_nCollisionAlpha;
    // The index advances for skipped instances too, so it names a position in the lists and not a
    // count of submitted meshes. With three stored instances, the second too transparent, the
    // indices are 0 and 2, and working instances start at 3. If the stored list is hidden, they
    // start at 0.
    uint32_t nIndex = 0;
    if (!m_instances.IsStoredHidden())
        for (uint32_t i = 0; i < m_instances.GetStoredCount(); ++i, ++nIndex)
            if ((m_instances.GetStoredColors()[i].rgbMul >> 24) >= nAlpha)
                pCollision->AddMeshObject(&m_collision, &m_instances.GetStoredMatrices()[i], nIndex);
    for (uint32_t i = 0; i < m_instances.GetWorkingCount(); ++i, ++nIndex)
        if ((m_instances.GetWorkingColors()[i].rgbMul >> 24) >= nAlpha)
            pCollision->AddMeshObject(&m_collision, &m_instances.GetWorkingMatrices()[i], nIndex);
    pCollision->EndUpdate();
}

void K3DMeshBufferItemSerializer::RenderSlot(K3DRenderContextInterface *pContext, uint32_t i, K3DMaterial *pMaterial)
{
    K3DVertexBuffer *pBuffer = m_buffers.GetAt(i);
    if (m_bEnableInstancing == 0)
    {
        pContext->AddVertexBuffer(pMaterial, 0, pBuffer, 0, -1, 0, nullptr, nullptr);
        return;
    }
    // A prepared list replaces both source lists, so drawing those as well would show instances
    // twice. An empty prepared list draws nothing.
    if (m_instances.NeedsPreparation())
    {
        if (m_instances.GetRenderCount() != 0)
            pContext->AddVertexBuffer(pMaterial, 0, pBuffer, 0, -1, m_instances.GetRenderCount(),
                                      m_instances.GetRenderMatrices(), m_instances.GetRenderColors());
        return;
    }
    // Unprepared lists go out as two separate calls. With instancing on and both lists empty, the
    // slot is not drawn at all.
    if (m_instances.GetStoredCount() != 0 && !m_instances.IsStoredHidden())
        pContext->AddVertexBuffer(pMaterial, 0, pBuffer, 0, -1, m_instances.GetStoredCount(),
                                  m_instances.GetStoredMatrices(), m_instances.GetStoredColors());
    if (m_instances.GetWorkingCount() != 0)
        pContext->AddVertexBuffer(pMaterial, 0, pBuffer, 0, -1, m_instances.GetWorkingCount(),
                                  m_instances.GetWorkingMatrices(), m_instances.GetWorkingColors());
}

void K3DMeshBufferItemSerializer::OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1,
                                               uint32_t w2)
{
    ItemBasicSerializer::OnItemRender(pScene, pContext, w1, w2);
    if (pContext == nullptr)
        return;
    ItemLock lock(&m_lock);
    for (uint32_t i = 0; i < m_nBufferCount; ++i)
    {
        K3DMaterial *pMaterial = m_materials[i];
        // Bit i of the visible mask belongs to slot i: 0x5 shows slots 0 and 2. A slot without a
        // resolved material is skipped, as its shading flags could not be read.
        if (((m_nVisibleMask >> i) & 1u) == 0 || pMaterial == nullptr || !PassesExcludeMasks(pMaterial, w1, w2))
            continue;
        RenderSlot(pContext, i, pMaterial);
    }
}

// The global placement is fetched on each call, so the result holds for where the item stands at
// that moment.
void K3DMeshBufferItemSerializer::GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset)
{
    K3DMatrix m;
    K3DVector p;
    ItemCommonSerializer::GetGlobalTransform(m, p);
    WorldToItemTransform(m, p, rotation, vOffset);
}

void K3DMeshBufferItemSerializer::DepositParticleInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                           uint32_t nCount)
{
    ItemLock lock(&m_lock);
    ItemLock listLock(&m_instances.GetLock());
    // The item names itself as the source of these entries, where AddInstances passes on the
    // source its caller gives.
    m_instances.AddEntries(pMatrices, pColors, (int32_t)nCount, this);
}

void K3DMeshBufferItemSerializer::AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                                               K3DSceneComposer::ItemSerializer *pSource)
{
    // Zero and negative counts leave before either lock is taken.
    if (nCount <= 0)
        return;
    ItemLock lock(&m_lock);
    ItemLock listLock(&m_instances.GetLock());
    m_instances.AddEntries(pMatrices, pColors, nCount, pSource);
}

} // namespace KovaraGL
