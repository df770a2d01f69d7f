// KovaraGL::K3DMeshBufferItemSerializer, the "mesh_buffer" item: a scene
// item owning one to four vertex buffers, each drawn with its own
// material.  A buffer's geometry is the slot's stored meshes ("mesh_data"
// to "mesh_data3") followed by what the attached generator controllers
// append.  'static' items are built on request and baked into one list per
// buffer, 'updatable' ones are built on request and refreshed by the
// generators' UpdateMesh every frame, 'dynamic' ones are rebuilt every
// frame.  The item can be a collider (its buffers in a collision world of
// its own, added to the scene's), draws itself as instances (stored ones
// and ones deposited this frame) and is a render target of particle
// emitters.
//
// Locks: m_lock guards the buffers and the instance list; it is taken
// before any other lock (a generator's, a collision world's).  Outside
// writers of a 'dynamic' item's first buffer take it around their
// additions.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/geometry/k3d_mesh_data_set.h"
#include "threed/procedural/k3d_mesh_controller.h"
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;
class K3DVertexBuffer;

class NSL_EXPORT K3DMeshBufferItemSerializer : public K3DSceneComposer::ItemBasicSerializer,
                                               public K3DParticleInstanceTarget,
                                               public K3DInstancingItemInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMeshBufferItemSerializer)

public:
    typedef K3DMeshBufferItemController MeshController;

    enum : int32_t
    {
        modeStatic = 0,
        modeUpdatable = 1,
        modeDynamic = 2,
        maxBuffers = 4,
    };
    enum : int
    {
        paramDynamicMesh = 19,
        paramMaterialCount = 20,
        paramMaterial = 21,
        paramMeshData = 22,
        paramEnableCollider = 29,
        paramColliderClasses = 30,
        paramCollisionAlpha = 31,
        paramVisibleMask = 32,
        paramColliderMask = 33,
        paramEnableInstancing = 34,
        paramInstancing = 35,
        paramInstanceRotate = 36,
        paramInstanceZoom = 37,
        paramSortingMethod = 38,
        paramCullingMethod = 39,
        paramCullingNearZ = 40,
        paramCullingFarZ = 41,
        paramCullingOffset = 42,
        paramCullingAngleGap = 43,
        paramCount = 44,
    };
    static const wchar_t *const s_modeNames[3];
    static const DescriptorTable s_meshBufferTable;

    K3DMeshBufferItemSerializer();
    ~K3DMeshBufferItemSerializer() override;
    static NSLObject *CreateObject();

    // The generator pass over an item's controllers into the caller's
    // buffers (the caller holds what locks it needs).
    static void InvokeGenerators(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                                 K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount);
    // The stored meshes of slot i into buffers[i], then the generators.
    void BuildMeshes(K3DScene *pScene, K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount);

    // Typed accessors of the parameters (k3d_mesh_buffer_item_params.cpp).
    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    void ApplySequencers(double frame, int nMode) override;
    void OnControllerAttached(K3DSceneComposer::Controller *pController) override;
    void OnControllerDetached(K3DSceneComposer::Controller *pController) override;
    K3DCollider *GetCollider() override;
    // Buffer 0 (the item's render buffer).
    K3DVertexBuffer *GetVertexBuffers() override;
    // Bit 0x1 of the mask resolves the material names.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    // The scene's per-frame start of the item.
    void PrepareFrame(K3DScene *pScene) override;

    // The listener events (k3d_mesh_buffer_item_events.cpp).
    int32_t OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord) override;
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    void OnItemCollision(K3DScene *pScene, K3DCollision *pCollision) override;
    void OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;

    // The render-target face (particles become instances of the frame).
    void GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset) override;

    // The instancing face.
    void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                      K3DSceneComposer::ItemSerializer *pSource) override;
    K3DItemInstancingSerializer *GetInstancingSerializer() override { return &m_instances; }

    // Plain accessors.
    uint32_t GetBufferCount() const { return m_nBufferCount; }
    K3DVertexBuffer *GetBuffer(uint32_t i) const { return i < m_nBufferCount ? m_buffers.GetAt(i) : nullptr; }
    K3DMaterial *GetMaterial(uint32_t i) const { return i < maxBuffers ? m_materials[i] : nullptr; }
    const KSystem::KString *GetMaterialName(uint32_t i) const { return i < maxBuffers ? &m_materialNames[i] : nullptr; }
    K3DMeshDataSet *GetMeshData(uint32_t i) const { return i < m_nBufferCount ? m_meshData.GetAt(i) : nullptr; }
    bool IsInstancingEnabled() const { return m_bEnableInstancing != 0; }
    // Ignored for a slot at or above the buffer count.
    void SetMaterial(uint32_t i, K3DMaterial *pMaterial, const wchar_t *pwszName);
    void RequestRebuild() { m_bRebuild = 1; }
    bool IsRebuildRequested() const { return m_bRebuild != 0; }
    bool IsColliderDirty() const { return m_bColliderDirty != 0; }
    int32_t GetMeshMode() const { return m_nMeshMode; }
    // Buffer 0 of a 'dynamic' item, else null.
    K3DVertexBuffer *GetDynamicBuffer() const;
    K3DCollision &GetOwnCollision() { return m_collision; }
    KSystem::KCriticalSection &GetItemLock() { return m_lock; }

    // n − 1 clamped to 0..3, plus 1 (0 and below give 1); dropped slots
    // lose their buffers and stored meshes, new ones start empty.
    void SetMaterialCount(int32_t n);
    // The buffer pointers, copied; the count in nCount.
    K3DVertexBufferInterface *const *GetGeneratorBuffers(uint32_t &nCount);
    void ResolveMaterials();

    // The rebuild steps, each under the lock.
    void LoadStoredMeshes();
    void RunGenerators(K3DScene *pScene);
    void RunUpdaters(K3DScene *pScene);
    void BakeBuffers();
    void BuildCollision();

    // The 64-bit class word of the item's collision world.
    static uint64_t CollisionClassWord(uint32_t nRenderMask, int32_t nRenderClass, uint32_t nColliderClasses);
    // Transparency value to the record's 0..256: round to nearest, ties
    // away from zero, in single precision; NaN gives 0.
    static int32_t TransparencyToRecord(double r);

private:
    void CollectFrameInstances();
    K3DMaterial *ResolveMaterial(K3DSceneComposer *pComposer, const KSystem::KString &strName);
    uint32_t GetMeshDataRaw(K3DMeshDataSet *pSet, void *pBuffer, uint32_t nSize);
    uint32_t GetInstanceRaw(void *pBuffer, uint32_t nSize);
    uint32_t SetInstanceRaw(const void *pData, uint32_t nSize);
    // The particles' instances into the frame's list, under the item's
    // lock.
    void DepositParticleInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t nCount) override;
    void RenderSlot(K3DRenderContextInterface *pContext, uint32_t i, K3DMaterial *pMaterial);

    int32_t m_nMeshMode;
    uint8_t m_bRebuild;
    uint8_t m_bEnableCollider;
    uint8_t m_bColliderDirty;
    uint8_t m_bEnableInstancing;
    uint32_t m_nBufferCount;
    uint32_t m_nColliderClasses;
    uint32_t m_nVisibleMask;
    uint32_t m_nColliderMask;
    KSystem::KObjectArray<K3DMeshDataSet> m_meshData;
    K3DMaterial *m_materials[maxBuffers];
    KSystem::KString m_materialNames[maxBuffers];
    KSystem::KObjectArray<K3DVertexBuffer> m_buffers;
    KSystem::KArray<K3DVertexBufferInterface *> m_generatorBuffers;
    K3DCollision m_collision;
    K3DItemInstancingSerializer m_instances;
    int32_t m_nCollisionAlpha;
    double m_rCullingOffset;
    double m_rCullingAngleGap;
    KSystem::KCriticalSection m_lock;
};

} // namespace KovaraGL
