// KovaraGL::K3DSceneSprite: a 3D scene shown inside the 2D sprite tree.  It
// is at once a multi-view sprite and a scene: the tree's frame clock
// advances the scene, each view (the window, a secondary window, both eyes
// of a head-mounted display) renders it into that view's off-screen buffer
// with up to eight colour targets and a depth target (multisampled with
// resolve when the buffer asks for it), and pointer input that lands on it
// goes to the 2D item sprites placed in the scene.
//
// Views: one ViewEntry per view producer, sorted by the producer's address,
// holds the record the scene is drawn with for that view (projection,
// camera, eye transforms, targets).  Applications register the views they
// drive with AddView; a VR producer's record can take its projection, eyes
// and buffer size from the producer.
//
// Lock: the sprite lock (the sharable mutex the sprite holds) is also the
// scene's lock.  The scene's preparation and rendering run through the
// render context's CallFunction, which may run them on the device's
// thread while the frame thread holds the lock; they take a share of the
// mutex.  Lock order: the frame thread takes the sprite lock before any call
// into the render device, never the other way round.
//
// The named maps and the item-sprite list are used from the frame thread
// and take no lock of their own.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_sprite_multi_view.h"
#include "threed/scene/k3d_scene.h"

#include <cstdint>

namespace KovaraGL {

class K3DSceneItemSprite;
class KGLVRViewProducer;

class NSL_EXPORT K3DSceneSprite : public KGLSpriteMultiView, public K3DScene
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneSprite)

public:
    using KGLSpriteMultiView::operator new;
    using KGLSpriteMultiView::operator delete;

    class InternalBuffer;

    // What makes the object a view's buffer is given when it is (re)made.
    class NSL_EXPORT BufferObjectSource
    {
    public:
        virtual KGLObject *MakeBufferObject(int nArgument) = 0;

    protected:
        ~BufferObjectSource() = default;
    };

    enum : uint32_t
    {
        // ViewRecord flags.
        viewEyesFromProducer = 0x1,
        viewProjectionFromProducer = 0x2,
    };

    enum : uint64_t
    {
        // Image-buffer flags.
        bufferNonPowerOf2 = 8,
        bufferForRenderTarget = 64,
        bufferOnDeviceOnly = 256,
        bufferDeviceRenderBuffer = 512,
        bufferMultisample = 1024,
        bufferMultisampleMask = 0x600,
    };

    enum : uint32_t
    {
        formatDepth = 0x12005,
        targetCount = 8,
        // Targets 1 to 5 form the scene's target list, 6 and 7 its extras.
        targetListEnd = 6,
    };

    struct NSL_EXPORT ViewRecord
    {
        uint32_t nFlags = 0;
        K3DProjectionParam projection;
        K3DSceneItem *pCamera = nullptr;
        K3DScene::EyeTransform eyeLeft;
        K3DScene::EyeTransform eyeRight;
        BufferObjectSource *pSource = nullptr;
        KGLImageObject *pTarget = nullptr;
        KGLImageObject *pTargetResolve = nullptr;
        KGLImageObject *pDepth = nullptr;
        KGLImageObject *pDepthResolve = nullptr;
        // Colour targets 1 to n-1 (null where the mask bit is clear).
        KSystem::KArray<KGLImageObject *> targets;
        KSystem::KArray<KGLImageObject *> resolves;
    };

    struct ViewEntry
    {
        KGLSecondaryViewProducer *pProducer;
        ViewRecord record;
    };

    // An item sprite of the last preparation with its world placement.
    struct ItemSpriteEntry
    {
        KSystem::KSyncReference reference;
        K3DMatrix matRotation{1, 1, 1};
        K3DVector vPosition;
    };

    // A space or item registered under a name.
    template <class T> struct NamedEntry
    {
        KSystem::KString name;
        T *pObject;
    };
    using NamedSpace = NamedEntry<K3DSceneSpace>;
    using NamedItem = NamedEntry<K3DSceneItem>;

    // A touch pointer moving through the scene (a VR hand, a finger).
    struct TouchPointer
    {
        KSystem::KSyncReference target;
        uint8_t bPressed = 0;
        uint16_t nPointer = 0;
        double fpPressDistance = 0;
        double fpReach = 0;
    };

    K3DSceneSprite();
    K3DSceneSprite(const K3DSceneSprite &) = delete;
    K3DSceneSprite &operator=(const K3DSceneSprite &) = delete;
    // Leaves the parent first (waiting for the lock past the reported
    // time-out, so the sprite is never freed while still listed), then the
    // item-sprite entries, both named maps and every view entry go.
    ~K3DSceneSprite() override;

    static NSLObject *CreateObject();

    // Takes the sprite's lock with a time-out; when the lock is not had in
    // time, reports the source name and line and waits without limit, so
    // that the sprite is out of its parent's child list before it is freed.
    static void DetachFromParent(KGLSprite *pSprite, const char *pszFile, int nLine);
    // The trace line of a timed lock that was not had in time.
    static void ReportLockTimeout(const char *pszFile, int nLine);

    // Sprite face ---------------------------------------------------------------
    void UpdateFrame(uint32_t nElapsed) override;
    void PostUpdateFrame() override;
    void Draw(int nView) override;
    void OnPostPaint(int nView) override;
    // Shows the buffer image, or the preview target.
    void PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
    KGLSprite *GetHitSpriteAt(K2DVector &point) override;
    // The render device (the code carries its address) to the scene's three
    // contexts, the space tree and every buffer.
    int BufferOperation(int nCode) override;
    bool GetFillBackColor(uint32_t *pArgb) override;
    int SetFillBackColor(uint32_t nArgb, bool bFill) override;
    void SetViewProjection(const K3DVector &vScreen, double zScale, double pixelAspect) override;
    void SetViewParallax(double xParallax, double zFocusRate, double xScreenDelta) override;
    // One lock for both faces: these serve the scene's Lock, Unlock and
    // GetLockCount too.
    int Lock(int64_t nTimeout = -1) override;
    // A time-out is reported with the source location.
    int LockAt(const char *pszFile, int nLine, int64_t nTimeout = -1) override;
    int Unlock() override;
    int GetLockCount() override;
    void SelectView(KGLSecondaryViewProducer *pKey) override;
    void OnViewBufferCreated(SecondaryBuffer *pBuffer, const KGLSize &size, const KGLSize &secondSize, uint32_t nFormat,
                             uint32_t nDepth, uint64_t nFlags, bool bZBuffer, bool bStereo) override;
    void OnViewObjectReleased(NSLObject *pObject) override;

    // Scene face ------------------------------------------------------------------
    int32_t AttachRenderDevice(K3DRenderDevice *pDevice) override;
    int GetProjection(K3DProjectionParam &out, const void *pViewKey) override;
    using K3DScene::GetProjection;
    void SetProjection(const K3DProjectionParam &param) override;
    void SetStereoParams(double xParallax, double zFocusRate, double xScreenDelta) override;
    int PrepareFrame(K3DSceneCamera *pCamera, uint32_t nFlags, uint32_t nReserved) override;
    int EndFrame() override;
    // The scene's redraw request: the next frame invalidates the sprite.
    void Invalidate() override;
    KSystem::KSharableMutex *GetMutex() override;

    // Views -----------------------------------------------------------------------
    int AddView(KGLSecondaryViewProducer *pProducer, const ViewRecord &record);
    ViewRecord *FindViewRecord(KGLSecondaryViewProducer *pProducer);
    void RemoveView(KGLSecondaryViewProducer *pProducer);
    void RemoveAllViews();
    void CaptureViewRecord(ViewRecord &record);
    void BuildVRViewRecord(ViewRecord &record, KGLSize &size, KGLVRViewProducer *pProducer, float zNear, float zFar,
                           K3DSceneItem *pCamera, BufferObjectSource *pSource);
    ViewRecord *GetCurrentViewRecord() const { return m_pCurrentView != nullptr ? &m_pCurrentView->record : nullptr; }
    uint32_t GetViewEntryCount() const { return m_viewEntries.GetLength(); }

    // Named spaces and items --------------------------------------------------------
    void AddNamedSpace(const wchar_t *pwszName, K3DSceneSpace *pSpace);
    K3DSceneSpace *FindNamedSpace(const wchar_t *pwszName);
    void RemoveNamedSpace(const wchar_t *pwszName);
    void RemoveSpace(K3DSceneSpace *pSpace);
    void AddNamedItem(const wchar_t *pwszName, K3DSceneItem *pItem);
    K3DSceneItem *FindNamedItem(const wchar_t *pwszName);
    void RemoveNamedItem(const wchar_t *pwszName);
    void RemoveItem(K3DSceneItem *pItem);
    void RemoveAllNamed();
    uint32_t GetNamedSpaceCount() const { return m_namedSpaces.GetLength(); }
    uint32_t GetNamedItemCount() const { return m_namedItems.GetLength(); }
    const NamedSpace *GetNamedSpaceAt(uint32_t i) const { return m_namedSpaces[i]; }

    // Item sprites ------------------------------------------------------------------
    void AttachItemSprite(K3DSceneItemSprite *pSprite);
    uint32_t GetItemSpriteCount() const { return m_itemSprites.GetLength(); }
    K3DSceneItemSprite *GetItemSpriteAt(uint32_t i) const;
    // The best hit along the ray among the item sprites (deep: the child
    // found in the hit sprite); the point receives its local point.
    KGLSprite *HitTestItemSprites(K2DVector &point, double &distance, const K3DVector &vDirection,
                                  const K3DVector &vOrigin, bool bDeep);
    KGLSprite *PickItemSpriteNear(K2DVector &point, double &distance, const K3DVector &vPosition, double reach);
    void UpdateTouchPointer(TouchPointer &pointer, const K3DVector &vPosition);

    // Targets and previews ------------------------------------------------------------
    // Bits 0 to 7 only count; they take effect at the next buffer creation.
    void SetTargetMask(int32_t nMask) { m_nTargetMask = nMask; }
    int32_t GetTargetMask() const { return m_nTargetMask; }
    void SetPreviewTarget(int32_t nIndex) { m_nPreviewTarget = nIndex; }
    int32_t GetPreviewTarget() const { return m_nPreviewTarget; }
    bool IsRedrawPending() const { return m_bRedrawPending != 0; }
    // Installs a new depth drawer (the previous drawer deleted).
    void EnableDepthDrawer();

    // The image a preview index shows for the current buffer, or the given
    // image when the index shows none.
    KGLImageObject *PreviewImage(KGLImageObject *pImage);

protected:
    // The scene pointed at the current buffer's images (SelectView step d,
    // OnViewBufferCreated step f), with the second-eye images when wanted.
    void PointSceneAtBuffer(Buffer *pBuffer, bool bSecond);
    // The four effect images from the record's or the internal buffer's
    // first target and depth.
    void SetEffectImagesFrom(KGLImageObject *pTarget, KGLImageObject *pResolve, KGLImageObject *pDepth,
                             KGLImageObject *pDepthResolve);
    // Forgets every target of the scene (the view went away).
    void ForgetTargets();
    // Rebuilds both eye transforms of the current view from the stereo
    // parameters.
    void RebuildCurrentEyes();
    uint32_t FindViewIndex(KGLSecondaryViewProducer *pProducer, bool &bFound) const;
    template <class T>
    static uint32_t FindNameIndex(const KSystem::KArray<T *> &list, const wchar_t *pwszName, bool &bFound);
    // The named maps' steps, the same for spaces and items: insertion
    // beside equal names, look-up, and removal by name or by object (the
    // object taken out of its owner space).
    template <class T>
    static void InsertNamed(KSystem::KArray<NamedEntry<T> *> &list, const wchar_t *pwszName, T *pObject);
    template <class T> static T *FindNamed(const KSystem::KArray<NamedEntry<T> *> &list, const wchar_t *pwszName);
    template <class T> static void RemoveNamedAt(KSystem::KArray<NamedEntry<T> *> &list, uint32_t index);
    template <class T> static void RemoveNamedObject(KSystem::KArray<NamedEntry<T> *> &list, T *pObject);
    template <class T> static void DeleteNamed(KSystem::KArray<NamedEntry<T> *> &list);
    void DeleteItemSpriteEntries();
    // The effective mask: bits 0 to 7 of the stored one.
    uint32_t EffectiveMask() const { return (uint32_t)m_nTargetMask & 0xFFu; }

    KSystem::KArray<ViewEntry *> m_viewEntries;
    ViewEntry *m_pCurrentView;
    KSystem::KArray<NamedSpace *> m_namedSpaces;
    KSystem::KArray<NamedItem *> m_namedItems;
    KSystem::KArray<ItemSpriteEntry *> m_itemSprites;
    int32_t m_nTargetMask;
    int32_t m_nPreviewTarget;
    uint8_t m_bRedrawPending;
};

// The sprite's extension of a view buffer: the render targets and their
// resolve images, and two contexts that resolve a multisampled target for
// the preview.
class NSL_EXPORT K3DSceneSprite::InternalBuffer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(InternalBuffer)

public:
    InternalBuffer();
    ~InternalBuffer() override;

    KGLImage m_targets[targetCount];
    KGLImage m_resolves[targetCount];
    KGLImage m_depth;
    KGLImage m_depthResolve;
    K3DRenderContext m_contexts[2];
    // Which images were made for the present mask.
    uint32_t m_nMadeMask = 0;
    bool m_bDepthMade = false;
    bool m_bMultisampled = false;
};

} // namespace KovaraGL
