// K3DScene::Space, the node of the scene tree, and K3DScene::DrawLayerEffector,
// the layer-drawing interface of layered spaces and post-effects.
//
// A space holds child spaces, items and animations (none owned, except
// owned animations and the items given to DeleteItem).  It has a local
// transform, colour and transparency (its SpaceInfo base), an attachment to
// a parent space, a custom shader with uniforms (its LocalShader base) and
// can be drawn as a layer of its own.  Each frame the scene updates the root,
// recomputes the summaries, runs one pass per render class and collects
// colliders.  The tree operations take no lock: callers hold the scene lock
// or run inside the frame cycle.
#pragma once

#include "common/kovara/ksys_array.h"
#include "threed/scene/k3d_scene_item.h"
#include "threed/scene/k3d_scene_timer.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;

class NSL_EXPORT K3DSceneDrawLayerEffector
{
public:
    // Place among its siblings; effector chains ascend, layered spaces
    // descend.
    virtual int32_t GetLayerOrder() = 0;
    // Bit n: image n of DrawLayer's array is needed (bit 0 always is).
    virtual uint32_t GetLayerChannels() = 0;
    virtual void DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                           uint32_t nImages, KGLImageObject *pDepth) = 0;

protected:
    ~K3DSceneDrawLayerEffector() = default;
};

class NSL_EXPORT K3DSceneSpace : public KGLObject,
                                 public K3DSceneLocalShader,
                                 public K3DSceneSpaceInfo,
                                 public K3DSceneDrawLayerEffector
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneSpace)

public:
    using KGLObject::operator new;
    using KGLObject::operator delete;

    enum : uint32_t
    {
        flagPrepareFrame = 0x8,
        flagDetached = 0x10,
        flagFollowCameraPosition = 0x20,
        flagFollowCamera = 0x40,
        flagsAbsolute = 0x70,
        flagNearCull = 0x200,
        flagFarCull = 0x400,
        flagHidden = 0x800,
        flagDisabled = 0x1000,
    };

    K3DSceneSpace();
    // Shader, uniforms, SpaceInfo, name, attachment and every word from the
    // summary flags to the layer drawer; owner and parent the source's; the
    // same child and item pointers; no effectors, animations or items to
    // delete.
    K3DSceneSpace(const K3DSceneSpace &source);
    K3DSceneSpace &operator=(const K3DSceneSpace &) = delete;
    ~K3DSceneSpace() override;

    static NSLObject *CreateObject();

    // Both need the thread's saving mapper (1 without it).  LoadObject
    // first releases what the space holds; references the mapper cannot
    // resolve, and objects of another class, are skipped (the mapper's
    // objects are never deleted); a child that would close a loop is
    // skipped.  1 on a short read, a uniform type outside the table or
    // uniform data longer than the body.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;

    virtual void GetGlobalTransform(K3DMatrix &m, K3DVector &p);
    virtual K3DVector GetGlobalPosition();
    virtual void GetColor(Color3D &color);
    virtual void GetViewTransform(K3DMatrix &m, K3DVector &p, K3DSceneSpace *pSpace);
    virtual K3DMatrix GetLocalMatrix();
    virtual void SetLocalMatrix(const K3DMatrix &m);
    virtual K3DVector GetLocalPosition();
    virtual void SetLocalPosition(const K3DVector &v);
    virtual void Update(K3DScene *pScene, uint32_t msElapsed);
    virtual void FinishAnimations(K3DScene *pScene);
    virtual void PrepareFrame(K3DScene *pScene);
    virtual int32_t AttachRenderDevice(K3DRenderDevice *pDevice);
    virtual int32_t CommitResources(K3DRenderDevice *pDevice, int32_t nWord);
    virtual void PrepareRender(K3DScene *pScene, int32_t nRenderClass);
    virtual int32_t CollectColliders(K3DScene *pScene, K3DCollision *pCollision, uint32_t nMask);
    virtual void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t nOptions, int32_t nRenderClass,
                        uint32_t w1, uint32_t w2);
    virtual void RenderSelf(K3DScene *pScene, K3DRenderContextInterface *pContext, int32_t nRenderClass, uint32_t w1,
                            uint32_t w2);
    virtual int LockScene(long long nMilliseconds);
    virtual int UnlockScene();
    virtual int GetSceneLockCount();

    // The pass slots, called only when the subtree takes part.
    void PrepareRenderIfPresent(K3DScene *pScene, int32_t nRenderClass);
    int32_t CollectCollidersIfPresent(K3DScene *pScene, K3DCollision *pCollision, uint32_t nMask, int32_t nDefault);
    void RenderIfPresent(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t nOptions, int32_t nRenderClass,
                         uint32_t w1, uint32_t w2);

    // DrawLayerEffector.
    int32_t GetLayerOrder() override { return m_nLayerOrder; }
    uint32_t GetLayerChannels() override;
    void DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                   uint32_t nImages, KGLImageObject *pDepth) override;

    // Items.  Null is ignored.
    void AddItem(K3DSceneItem *pItem);
    void InsertItem(uint32_t index, K3DSceneItem *pItem);
    void RemoveItem(K3DSceneItem *pItem);
    // Removed, and deleted later by the scene or with the space.
    void DeleteItem(K3DSceneItem *pItem);
    void RemoveAllItems();
    uint32_t GetItemCount() const { return m_items.GetLength(); }
    K3DSceneItem *GetItemAt(uint32_t index) const;
    int32_t FindItemIndex(const wchar_t *pwszName) const;
    K3DSceneItem *FindItem(const wchar_t *pwszName) const;
    KSystem::KObjectArray<K3DSceneItem> &GetItemsToDelete() { return m_itemsToDelete; }

    // Child spaces.  Null, the space itself and any of its ancestors are
    // ignored, so that no walk of the tree loops.
    bool AddSpace(K3DSceneSpace *pSpace);
    bool InsertSpace(uint32_t index, K3DSceneSpace *pSpace);
    void RemoveSpace(K3DSceneSpace *pSpace);
    void RemoveAllSpaces();
    uint32_t GetSpaceCount() const { return m_children.GetLength(); }
    K3DSceneSpace *GetSpaceAt(uint32_t index) const;
    int32_t FindSpaceIndex(const wchar_t *pwszName) const;
    K3DSceneSpace *FindSpace(const wchar_t *pwszName) const;

    // Animations.
    void AddAnimation(K3DSceneTimer *pAnimation);
    void RemoveAnimation(K3DSceneTimer *pAnimation);
    void RemoveAllAnimations();
    uint32_t GetAnimationCount() const { return m_animations.GetLength(); }
    K3DSceneTimer *GetAnimationAt(uint32_t index) const;
    int32_t FindAnimationIndex(const NSLRuntimeClass *pClass, uint32_t nStart) const;
    K3DSceneTimer *FindAnimation(const NSLRuntimeClass *pClass, uint32_t nStart) const;

    // Effectors of the layer, ascending by layer order (equal ones keep
    // their order of addition).
    void AddEffector(K3DSceneDrawLayerEffector *pEffector);
    void RemoveAllEffectors() { m_effectors.Resize(0); }
    uint32_t GetEffectorCount() const { return m_effectors.GetLength(); }
    K3DSceneDrawLayerEffector *GetEffectorAt(uint32_t index) const;
    const KSystem::KArray<K3DSceneDrawLayerEffector *> &GetEffectors() const { return m_effectors; }

    K3DSceneSpace *GetOwnerSpace() const;
    K3DScene *GetOwnerScene() const;
    K3DSceneSpace *GetParentSpace() const;
    K3DScene *GetScene() const;
    // Whether this space is met walking up the owners from the space.
    bool IsAncestorOf(const K3DSceneSpace *pSpace) const;

    void GetBaseTransform(K3DMatrix &m, K3DVector &p);
    void SetParentSpace(K3DSceneSpace *pSpace);
    void MoveToParentSpace(K3DSceneSpace *pSpace);

    // Accessors; class numbers are taken modulo 32.
    const wchar_t *GetName() const { return m_pwszName; }
    void SetName(const wchar_t *pwszName) { m_pwszName = pwszName; }
    uint32_t GetFlags() const { return m_nFlags; }
    uint32_t ModifyFlags(uint32_t nSet, uint32_t nClear);
    uint32_t GetSummaryFlags() const { return m_nSummaryFlags; }
    void SetSummaryFlags(uint32_t nFlags) { m_nSummaryFlags = nFlags; }
    uint32_t GetClassBits() const { return m_nClassBits; }
    void SetClassBits(uint32_t nBits) { m_nClassBits = nBits; }
    uint32_t GetAddedClasses() const { return m_nAddedClasses; }
    void AddClass(uint32_t c) { m_nAddedClasses |= 1u << (c & 31); }
    void RemoveClass(uint32_t c) { m_nAddedClasses &= ~(1u << (c & 31)); }
    uint32_t GetLayerClasses() const { return m_nLayerClasses; }
    bool HasLayerClass(uint32_t c) const { return (m_nLayerClasses >> (c & 31)) & 1; }
    uint32_t ModifyLayerClasses(uint32_t nSet, uint32_t nClear);
    void AddLayerClass(uint32_t c) { m_nLayerClasses |= 1u << (c & 31); }
    void RemoveLayerClass(uint32_t c) { m_nLayerClasses &= ~(1u << (c & 31)); }
    void SetLayerOrder(int32_t nOrder) { m_nLayerOrder = nOrder; }
    void SetLayerChannels(uint32_t nChannels) { m_nLayerChannels = nChannels; }
    float GetLayerTransparency() const { return m_fpLayerTransparency; }
    void SetLayerTransparency(float fp) { m_fpLayerTransparency = fp; }
    void GetEffectSource(int32_t &nFront, int32_t &nBack) const;
    void SetEffectSource(int32_t nFront, int32_t nBack);
    K3DSceneItemEventListener *GetEventListener() const { return m_pListener; }
    K3DSceneItemEventListener *SetEventListener(K3DSceneItemEventListener *pListener);
    K3DSceneDrawLayerEffector *GetLayerDrawer() const { return m_pLayerDrawer; }
    K3DSceneDrawLayerEffector *SetLayerDrawer(K3DSceneDrawLayerEffector *pDrawer);
    const K3DMatrix &GetBaseMatrix() const { return m_matBase; }
    const K3DVector &GetBaseOffset() const { return m_vBase; }

    KSystem::KSyncReference &OwnerReference() { return m_refOwner; }
    KSystem::KSyncReference &ParentReference() { return m_refParent; }

protected:
    bool Accepts(const K3DSceneSpace *pSpace) const;
    // The space's transformation for drawing and collision: at its world
    // placement when re-parented onto a space other than its owner, else
    // composed down the owner chain.
    void PlaceOn(K3DScene *pScene, K3DRenderBufferInterface *pBuffer, const Color3D *pColor, int32_t nTransparency);

    const wchar_t *m_pwszName = nullptr;
    KSystem::KSyncReference m_refOwner;
    KSystem::KSyncReference m_refParent;
    K3DMatrix m_matBase{1, 1, 1};
    K3DVector m_vBase;
    uint32_t m_nSummaryFlags = 1;
    uint32_t m_nClassBits = 0;
    uint32_t m_nFlags = 0;
    uint32_t m_nAddedClasses = 0;
    uint32_t m_nLayerClasses = 0;
    int32_t m_nLayerOrder = 0;
    uint32_t m_nLayerChannels = 0;
    float m_fpLayerTransparency = 0;
    int32_t m_effectSource[2] = {0, 0};
    K3DSceneItemEventListener *m_pListener = nullptr;
    K3DSceneDrawLayerEffector *m_pLayerDrawer = nullptr;
    KSystem::KArray<K3DSceneDrawLayerEffector *> m_effectors;
    KSystem::KArray<K3DSceneSpace *> m_children;
    KSystem::KArray<K3DSceneItem *> m_items;
    KSystem::KPointerArray<K3DSceneTimer> m_animations;
    KSystem::KObjectArray<K3DSceneItem> m_itemsToDelete;
};

} // namespace KovaraGL
