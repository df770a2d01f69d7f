// KovaraGL::K3DScene: one 3D world.  It owns the root space under which
// every space and item hangs, the embedded physics scene item, the static
// and dynamic collision worlds, three render contexts, the projection,
// stereo and environment settings, and the job machinery through which the
// update of child spaces runs on pooled workers (k3d_scene_jobs.cpp).
//
// Every scene locks through the engine-wide sharable mutex
// KSystem::g_mutexGlobal.  The updating thread holds it from BeginUpdate to
// EndUpdate; workers running its jobs pass it through the mutex's sharing
// table.  Owners bracket changes of the tree and of the camera with Lock
// (-1) and Unlock.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_reference.h"
#include "threed/model/k3d_render_context.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_physics_scene.h"
#include "threed/scene/k3d_scene_item.h"
#include "threed/scene/k3d_scene_space.h"
#include "threed/scene/k3d_scene_timer.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_procedure_queue.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <cstdint>

namespace KovaraGL {

class K3DSceneLayeredEffector;
class K3DSceneLight;
class K3DSceneCamera;
class K3DSceneModelItem;
class K3DSceneBillboardItem;
class K3DSceneSoundItem;
class K3DSceneAnimation;
class K3DSceneRotationBezier;
class K3DSceneAngleBezier;
class K3DSceneZoomBezier;
class K3DSceneMoveBezier;
class K3DSceneTransparencyBezier;
class K3DSceneColorBezier;
class K3DSceneLayeredParamBezier;
class K3DSceneEffector;
class K3DSceneDepthOfFieldEffector;
class K3DSceneEmissiveGlowEffector;
class K3DSceneCurtainEffector;
class K3DSceneLayeredMeshEffector;
class K3DSceneMeshOperator;
class K3DRenderDevice;
class K3DRenderContextInterface;
class KGLSecondaryViewProducer;
class KGLAudioPlayerInterface;

// Seven floats: centre x, centre y, screen distance (0 parallel), zoom,
// pixel aspect, near z, far z.
struct K3DProjectionParam
{
    float xCenter = 320.0f;
    float yCenter = 240.0f;
    float zScreen = 1000.0f;
    float zScale = 1.0f;
    float pixelAspect = 1.0f;
    float zMin = 10.0f;
    float zMax = 10000.0f;

    // The screen point of a view-space point: s = zoom (parallel) or
    // zoom x screen distance / z; (s / aspect x x + centre x, s x y +
    // centre y).  ProjectScaled also gives the two scales.
    void Project(K2DVector &out, const K3DVector &v) const;
    void ProjectScaled(K2DVector &out, K2DVector &scale, const K3DVector &v) const;
};

// A scene item that is also a physics scene.
class NSL_EXPORT K3DScenePhysicsSceneItem : public K3DSceneItem, public K3DPhysicsScene
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DScenePhysicsSceneItem)

public:
    using K3DSceneItem::operator new;
    using K3DSceneItem::operator delete;

    K3DScenePhysicsSceneItem() {}
    ~K3DScenePhysicsSceneItem() override;
    static NSLObject *CreateObject();
};

// The deletion of removed items on the deferred-deletion thread: it takes
// over a list of objects and deletes them when it runs (or when it is
// destroyed unrun).
class NSL_EXPORT K3DSceneSpaceDelayRemoveProc : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneSpaceDelayRemoveProc)

public:
    // Takes every entry of the list, which is left empty.
    explicit K3DSceneSpaceDelayRemoveProc(KSystem::KPointerArray<K3DSceneItem> &list);
    ~K3DSceneSpaceDelayRemoveProc() override;
    int Execute() override;
    uint32_t GetLength() const { return m_objects.GetLength(); }

private:
    void DeleteAll();
    KSystem::KArray<KSystem::KObject *> m_objects;
};

class NSL_EXPORT K3DScene : public K3DCollider
{
    NSL_DECLARE_RUNTIME_CLASS(K3DScene)

public:
    using Item = K3DSceneItem;
    using Space = K3DSceneSpace;
    using Timer = K3DSceneTimer;
    using SpaceInfo = K3DSceneSpaceInfo;
    using ItemEventListener = K3DSceneItemEventListener;
    using LocalShader = K3DSceneLocalShader;
    using DrawLayerEffector = K3DSceneDrawLayerEffector;
    using PhysicsSceneItem = K3DScenePhysicsSceneItem;
    using SpaceDelayRemoveProc = K3DSceneSpaceDelayRemoveProc;
    using Light = K3DSceneLight;
    using Camera = K3DSceneCamera;
    using ModelItem = K3DSceneModelItem;
    using BillboardItem = K3DSceneBillboardItem;
    using SoundItem = K3DSceneSoundItem;
    using Animation = K3DSceneAnimation;
    using RotationBezier = K3DSceneRotationBezier;
    using AngleBezier = K3DSceneAngleBezier;
    using ZoomBezier = K3DSceneZoomBezier;
    using MoveBezier = K3DSceneMoveBezier;
    using TransparencyBezier = K3DSceneTransparencyBezier;
    using ColorBezier = K3DSceneColorBezier;
    using LayeredParamBezier = K3DSceneLayeredParamBezier;
    using Effector = K3DSceneEffector;
    using DepthOfFieldEffector = K3DSceneDepthOfFieldEffector;
    using EmissiveGlowEffector = K3DSceneEmissiveGlowEffector;
    using CurtainEffector = K3DSceneCurtainEffector;
    using LayeredEffector = K3DSceneLayeredEffector;
    using LayeredMeshEffector = K3DSceneLayeredMeshEffector;
    using MeshOperator = K3DSceneMeshOperator;

    // A counter that a caller waits on for the jobs it queued: its event is
    // signalled exactly while the count is 0.
    struct NSL_EXPORT JobCounter
    {
        KSystem::KCriticalSection m_cs;
        int32_t m_nCount = 0;
        KSystem::KSignalEvent m_event;

        JobCounter();
        void Raise();
        void Lower();
    };

    struct Job;
    typedef void (*JobFunction)(Job *pJob);
    struct Job
    {
        KSystem::KArray<JobCounter *> m_counters;
        K3DScene *m_pScene = nullptr;
        Space *m_pTarget = nullptr;
        int32_t m_nReserved = 0;
        uint8_t m_bArgument = 0;
        int32_t m_nArgument1 = 0;
        int32_t m_nArgument2 = 0;
        JobFunction m_pfnRun = nullptr;
    };

    // The counters a thread registered with BeginJobGroup.
    struct ThreadCounters
    {
        uint32_t m_dwThread;
        KSystem::KArray<JobCounter *> *m_pCounters;
    };

    // What starts a worker: KThread::BeginStockThread unless replaced.
    typedef KSystem::KThread *(*WorkerStartRoutine)(KSystem::KProcedureFunction pfnFunction, void *pArgument);

    // The view adjustment of one eye: rotation, offset, and the deltas of
    // centre x, centre y, screen distance and pixel aspect.
    struct EyeTransform
    {
        K3DMatrix matRotation{1, 1, 1};
        K3DVector vOffset;
        float fpDelta[4] = {0, 0, 0, 0};
    };

    // The state of one post-effect chain.  m_pImages[0] is the image that
    // holds the picture so far; m_pImages[1 + i] the copy of extra work
    // target i; effectors receive m_pImages and m_nImages.
    struct EffectPass
    {
        K3DRenderContextInterface *m_pContext = nullptr;
        uint8_t m_bOwnContext = 0;
        uint8_t m_bPrepared = 0;
        uint32_t m_nImages = 1;
        KGLImageObject *m_pWork = nullptr;
        KGLImageObject *m_pExtraWork[7] = {};
        KGLImageObject *m_pImages[8] = {};
        KGLImageObject *m_pMainZ = nullptr;
        KGLImageObject *m_pWorkZ = nullptr;
    };

    // Position, pass word and class mask of the environment-map generation.
    struct EnvMapGeneration
    {
        K3DVector vPosition;
        uint64_t nPassFlags = 0x4000000;
        uint64_t nClassMask = 0x7c0;
    };

    struct PhysicsStatistics
    {
        int32_t nSteps;
        double msTotal;
        double msLongest;
    };

    K3DScene();
    ~K3DScene() override;
    K3DScene(const K3DScene &) = delete;
    K3DScene &operator=(const K3DScene &) = delete;

    // Collider face over the static, the dynamic and the physics world.
    bool GetBoundingSphere(K3DVector &vCenter, double &fpRadius) override;
    bool HitTestPoint(const K3DVector &vPoint, float fpRadius, K3DCollisionHitInfo &hit) override;
    bool HitTestSphere(const K3DVector &vCenter, float fpRadius, K3DCollisionHitInfo &hit) override;
    bool HitTestSweptSphere(const K3DVector &vStart, const K3DVector &vEnd, float fpRadius,
                            K3DCollisionHitInfo &hit) override;

    // Gives the device to the three contexts and the space tree; the first
    // non-zero result of the contexts (main, effect, copy), else 0.
    virtual int32_t AttachRenderDevice(K3DRenderDevice *pDevice);
    virtual void GetProjection(K3DProjectionParam &out);
    virtual void GetCurrentProjection(K3DProjectionParam &out);
    // 3 with a view key: the scene keeps no per-view projections.
    virtual int GetProjection(K3DProjectionParam &out, const void *pViewKey);
    virtual void SetProjection(const K3DProjectionParam &param);
    // Parallax stereo; switches the explicit eye transforms off.
    virtual void SetStereoParams(double xParallax, double zFocusRate, double xScreenDelta);
    virtual void SetEyeTransforms(const EyeTransform &eye0, const EyeTransform &eye1);
    // PrepareFrame, then Render of eye -1 and EndFrame when it answered 0.
    virtual int RenderFrame(K3DSceneCamera *pCamera, K3DRenderContextInterface *pContext);
    // 0, or 1 when no camera is given or found.  Flags bit 0 skips the
    // shadow maps.
    virtual int PrepareFrame(K3DSceneCamera *pCamera, uint32_t nFlags, uint32_t nReserved);
    virtual int EndFrame();
    // One eye (-1 mono or both, 0, 1) of the prepared frame; a null context
    // draws through the scene's own into its targets.
    virtual void Render(K3DRenderContextInterface *pContext, int32_t nEye);

    // Empty here; the scene sprite asks for a new picture through it.
    virtual void Invalidate();
    virtual int Lock(long long nMilliseconds);
    virtual int Unlock();
    virtual int GetLockCount();
    virtual KSystem::KSharableMutex *GetMutex();

    // The space tree.
    Space &GetRootSpace() { return m_spaceRoot; }
    Item *FindItemInRoot(const wchar_t *pwszName) { return m_spaceRoot.FindItem(pwszName); }
    // Appends the space to the root and registers its colliders at once
    // (static classes as one subtree of the static world, dynamic classes
    // 11 to 17 one by one into the dynamic world).
    void AddSpace(Space *pSpace);
    static void RecomputeClassBits(Space *pSpace, bool bVisible);

    // Culling: whether the origin of the buffer's current transformation
    // lies at most the near, or at least the far, cull distance from the
    // eye.
    bool IsNear(K3DRenderBufferInterface *pContext);
    bool IsFarAway(K3DRenderBufferInterface *pContext);
    double GetNearCullDistance() const { return m_zNearCull; }
    double GetFarCullDistance() const { return m_zFarCull; }
    void SetCullDistances(double zNear, double zFar)
    {
        m_zNearCull = zNear;
        m_zFarCull = zFar;
    }

    // The view the items read while drawing.
    void SetCameraOrigin(bool bOn) { m_flagCameraOrigin = bOn ? 1 : 0; }
    bool IsCameraOrigin() const { return m_flagCameraOrigin != 0; }
    const K3DVector &GetOriginShift() const { return m_vecOriginShift; }
    const K3DVector &GetEyePosition() const { return m_vecEye; }
    const K3DMatrix &GetViewInverse() const { return m_matViewInverse; }
    // The current view: eye, view rotation (its inverse follows) and the
    // origin shift taken from the camera-origin setting.
    void SetCurrentView(const K3DVector &vEye, const K3DMatrix &matView);
    // The camera of the frame: its world target, eye and top, the look-at
    // view and its inverse, and the origin shift; null clears the camera
    // and the shift.
    void SetCurrentCamera(K3DSceneCamera *pCamera);
    Item *GetCurrentCamera() const { return m_cameraCurrent; }
    // The owner's camera (set under the scene lock), the listener of
    // positional sound when no frame runs.
    void SetCamera(Item *pCamera);
    Item *GetCamera() const { return m_camera; }
    const K3DMatrix &GetViewMatrix() const { return m_matView; }
    const K3DVector &GetTargetPosition() const { return m_vecTarget; }
    const K3DVector &GetTopVector() const { return m_vecTop; }
    int32_t GetCurrentClass() const { return m_classCurrent; }
    void SetCurrentClass(int32_t nClass) { m_classCurrent = nClass; }
    uint32_t GetCollectingMask() const { return m_maskCollecting; }

    // Physics controls.
    void SetCollisionParameters(const float parameters[2]);
    void GetCollisionParameters(float parameters[2]) const;
    void PausePhysics(bool bOn) { m_flagPhysicsPaused = bOn ? 1 : 0; }
    bool IsPhysicsPaused() const { return m_flagPhysicsPaused != 0; }
    // A value that is not finite is ignored: it would hold the pending time
    // at infinity or NaN and stop physics for good.
    void AddPhysicsTime(float fpSeconds);
    float GetPendingPhysicsTime() const { return m_secPhysicsPending; }
    void GetPhysicsStatistics(PhysicsStatistics &out) const;
    void ResetPhysicsStatistics();
    void RequestStaticRebuild() { m_flagRebuildStatic = 1; }
    bool IsStaticRebuildRequested() const { return m_flagRebuildStatic != 0; }
    bool IsPhysicsStepped() const { return m_flagPhysicsStepped != 0; }
    void ClearPhysicsStepped() { m_flagPhysicsStepped = 0; }
    PhysicsSceneItem &GetPhysicsSceneItem() { return m_physics; }
    K3DCollision &GetStaticCollision() { return m_collisionStatic; }
    K3DCollision &GetDynamicCollision() { return m_collisionDynamic; }

    const K3DProjectionParam &GetProjection() const { return m_projection; }
    // The perspective of the view being drawn, sixteen floats row by row.
    const K4DFloatMatrix &GetPerspectiveMatrix() const { return m_matPerspective; }
    void SetPerspectiveMatrix(const K4DFloatMatrix &m) { m_matPerspective = m; }
    double GetLastUpdateTime() const { return m_msLastUpdate; }

    // Settings (k3d_scene_settings.cpp) ---------------------------------------
    bool GetStereoParams(double &xParallax, double &zFocusRate, double &xScreenDelta) const;
    bool GetEyeTransforms(EyeTransform &eye0, EyeTransform &eye1) const;
    void SetEye1Targets(KGLImageObject *pImage, KGLImageObject *pWork, double xParallax, double zFocusRate);
    // The eye x to the side, turned in toward the point at distance z on
    // the centre line, its projection centre shifted by xScreenDelta.
    static void MakeStereoEyeTransform(EyeTransform &out, double x, double z, double xScreenDelta);
    void SetTargetImages(KGLImageObject *pImage, KGLImageObject *pZBuffer, const void *pView, KGLImageObject *pWork,
                         KGLImageObject *pWorkZ);
    void SetMultiTargetImages(KGLImageObject *const *ppImages, uint32_t nCount, KGLImageObject *const *ppWork);
    void SetEffectImages(KGLImageObject *pTarget, KGLImageObject *pZBuffer, KGLImageObject *pCopy,
                         KGLImageObject *pZCopy);
    void SetExtraImages(KGLImageObject *const *ppImages, uint32_t nCount);
    KGLImageObject *GetFirstExtraImage() const;
    void SetMultiTargetMask(uint32_t nMask) { m_maskMultiTarget = nMask; }
    uint32_t GetMultiTargetMask() const { return m_maskMultiTarget; }
    uint32_t GetMultiTargetMaskUsed() const { return m_maskMultiTargetUsed; }
    uint32_t GetShadingFlags() const { return m_flagsShading; }
    void SetShadingFlags(uint32_t n) { m_flagsShading = n; }
    void SetNotifyPerspective(bool bOn) { m_flagNotifyPerspective = bOn ? 1 : 0; }
    bool IsNotifyPerspective() const { return m_flagNotifyPerspective != 0; }
    bool GetClearColor(int32_t &rgb) const;
    void SetClearColor(int32_t rgb, bool bOn);
    bool GetFog(int32_t &rgbFog, double &zNear, double &zFar) const;
    void SetFog(int32_t rgbFog, double zNear, double zFar, bool bOn);
    void EnableFog(bool bOn) { m_flagFog = bOn ? 1 : 0; }
    void GetEnvironmentMapping(EnvMappingParam &out) const { out = m_envMapping; }
    void SetEnvironmentMapping(const EnvMappingParam &param) { m_envMapping = param; }
    // Classes outside 0 to 21 are ignored; their getter answers 0, 0.
    void SetEffectSource(int32_t nRenderClass, int32_t nFront, int32_t nBack);
    void GetEffectSource(int32_t nRenderClass, int32_t &nFront, int32_t &nBack) const;
    void EnableDynamicEnvMap(bool bOn) { m_flagDynamicEnvMap = bOn ? 1 : 0; }
    bool IsDynamicEnvMap() const { return m_flagDynamicEnvMap != 0; }
    void SetDynamicEnvMapImages(KGLImageObject *pImage, KGLImageObject *pZBuffer);
    bool GetEnvMapGeneration(EnvMapGeneration &out) const;
    void SetEnvMapGeneration(const EnvMapGeneration &record);
    void InvalidateEnvMap() { m_flagEnvMapDirty = 1; }
    bool IsEnvMapDirty() const { return m_flagEnvMapDirty != 0; }
    void GetOffsetBorder(OffsetBorderParam &out) const { out = m_offsetBorder; }
    void SetOffsetBorder(const OffsetBorderParam &param) { m_offsetBorder = param; }
    void SetRenderingBufferSize(uint32_t n) { m_sizeRenderingBuffer = n; }
    double GetLastBrightness() const { return m_brightnessLast; }
    void SetLightScales(double fpLight, double fpAmbient);
    double GetLightScale() const { return m_fpLightScale; }
    double GetAmbientScale() const { return m_fpAmbientScale; }

    // Effector lists, each change under Lock (-1) and m_csScene.
    void AddEffector(KSystem::KObject *pEffector);
    void AddEffector(NSLObject *pEffector);
    void AddPostEffector(KSystem::KObject *pEffector);
    void AddPostEffector(NSLObject *pEffector);
    void RemoveEffector(K3DSceneEffector *pEffector);
    void RemovePostEffector(K3DSceneEffector *pEffector);
    void RemoveAllEffectors();
    void RemoveAllPostEffectors();
    // Class 16 sets layered1, 17 layered2; other classes do nothing.
    void SetLayeredEffector(int32_t nRenderClass, KSystem::KObject *pEffector);
    void SetLayeredEffector(int32_t nRenderClass, NSLObject *pEffector);
    K3DSceneLayeredEffector *GetLayeredEffector(int32_t nRenderClass) const;
    K3DSceneEffector *GetEffectorAt(uint32_t index) const;
    K3DSceneEffector *GetPostEffectorAt(uint32_t index) const;
    uint32_t GetEffectorCount() const { return m_effectors.GetLength(); }
    uint32_t GetPostEffectorCount() const { return m_postEffectors.GetLength(); }

    // Views.  The ray of a screen point from the camera (or from the origin
    // along +Z without one).
    void ScreenToWorldRay(K3DVector &vDirection, K3DVector &vOrigin, const K2DVector &vScreen, K3DSceneCamera *pCamera);
    // The screen point's ray on the plane through origin spanned by the
    // two axes (in the space's coordinates): its coordinates along them,
    // (0, 0) for a ray parallel to the plane.
    void ScreenToPlane(K2DVector &vPoint, K3DSceneCamera *pCamera, Space *pSpace, const K3DVector &vOrigin,
                       const K3DVector &vAxisU, const K3DVector &vAxisV);
    void ProjectPoint(K2DVector &out, const K3DVector &v) const { m_projectionCurrent.Project(out, v); }
    void ProjectPointScaled(K2DVector &out, K2DVector &scale, const K3DVector &v) const
    {
        m_projectionCurrent.ProjectScaled(out, scale, v);
    }
    // Whether a sphere (an ellipsoid under its matrix) touches the view of
    // the screen rectangle (left, top, width, height).
    bool IsSphereInView(const K3DMatrix &matrix, const K3DVector &vCenter, const int32_t rect[4], double radius);
    void WorldToView(K3DVector &v, Item *pItem) const;
    void SpaceToView(K3DVector &v, Space *pSpace) const;
    // 1 without a player; else the player's Play (a low, b high word)
    // after the item is placed for the owner's camera.
    int PlaySoundItem(K3DSceneSoundItem *pItem, uint32_t a, uint32_t b);

    // Hit tests answering the item hit (the physics scene item when the
    // owner is no item), null without a hit.
    Item *HitTestItem(const K3DVector &vPoint, float fpRadius, K3DCollisionHitInfo &hit);
    // The sphere again against the mesh record the hit holds, after its
    // last element; null when the record is no longer in its world.
    Item *HitTestItemNext(const K3DVector &vPoint, float fpRadius, K3DCollisionHitInfo &hit);
    Item *HitTestItemSegment(const K3DVector &vFrom, const K3DVector &vTo, K3DCollisionHitInfo &hit);

    // Frame cycle (k3d_scene_frame.cpp) ----------------------------------------
    void Update(uint32_t msElapsed);
    void StepPhysics();
    void PrepareSpace(Space *pSpace, bool bVisible);
    void QueuePrepareSpace(Space *pSpace, bool bVisible, JobCounter *pCounter);
    void RunSpaceHook(Space *pSpace, int32_t nRenderClass);
    void CollectColliders(K3DCollision *pWorld, Space *pSpace, uint32_t nMask);
    void AccumulateLightAtCamera(const K3DMatrix &m, const K3DVector &p, const K3DLightEntry &entry);
    // The world-space entry of one light.
    void BuildLightEntry(K3DLightEntry &entry, K3DSceneLight *pLight) const;
    // The light's cascades into m_rcMain; i counts the maps of the frame.
    void DrawShadowMaps(K3DSceneLight *pLight, int32_t nIndex, const K3DLightEntry &entry, uint32_t &i,
                        uint32_t nCapacity);
    void ApplyLights(K3DRenderContextInterface *pContext);
    int ApplyEnvironment(K3DRenderContextInterface *pContext, bool bNoEnvironment);

    // Drawing (k3d_scene_render.cpp).
    void RenderClassPass(K3DRenderContextInterface *pContext, Space *pSpace, int32_t nRenderClass, uint32_t nFlagsLow,
                         uint32_t nFlagsHigh, uint32_t nOptions);
    void RenderLayeredSpace(K3DRenderContextInterface *pContext, Space *pSpace, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                            uint32_t nOptions);
    void RenderLayeredSpaces(K3DRenderContextInterface *pContext, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                             uint32_t nOptions);
    void RenderView(K3DRenderContextInterface *pContext, K3DSceneCamera *pCamera, uint32_t nClear, uint32_t nFlagsLow,
                    uint32_t nFlagsHigh, uint32_t nMaskLow, uint32_t nMaskHigh);
    void GenerateEnvironmentMap(KGLImageObject *pImage, KGLImageObject *pZBuffer, const EnvMapGeneration &record);

    // Post effects (k3d_scene_effect_pass.cpp).
    K3DRenderContextInterface *PrepareEffectContext(EffectPass &pass, K3DRenderContextInterface *pContext);
    void CopyToEffectImage(EffectPass &pass, K3DRenderContextInterface *pContext);
    void RunEffectorChain(K3DRenderContextInterface *pContext, K3DRenderContextInterface *pEffect,
                          const KSystem::KArray<K3DSceneDrawLayerEffector *> &list, EffectPass &pass, uint32_t nBits);
    void BindEffectSources(K3DRenderContextInterface *pContext, KGLImageObject *pSource, KGLImageObject *pDepth,
                           int32_t nFront, int32_t nBack);
    void RebuildSortedEffectors(KSystem::KArray<K3DSceneDrawLayerEffector *> &sorted,
                                const KSystem::KArray<KSystem::KSyncReference *> &references);
    void InsertSortedEffector(KSystem::KArray<K3DSceneDrawLayerEffector *> &sorted, K3DSceneDrawLayerEffector *p);
    static uint32_t CombineEffectorTargetBits(const KSystem::KArray<K3DSceneDrawLayerEffector *> &sorted);
    static uint32_t FindEffectorInsertIndex(const KSystem::KArray<K3DSceneDrawLayerEffector *> &sorted, int32_t nKey);
    // An effector for the frame being prepared only: into the sorted list
    // drawn above the content (the final post-effectors) or below it (the
    // layer post-effectors), after the entries of equal order.
    void AddFrameEffector(K3DSceneDrawLayerEffector *p, bool bAbove)
    {
        InsertSortedEffector(bAbove ? m_sortedPostEffectors : m_sortedEffectors, p);
    }

    // What the frame holds between PrepareFrame and EndFrame.
    uint32_t GetLightCount() const { return m_lights.GetLength(); }
    K3DSceneLight *GetLightAt(uint32_t i) const { return i < m_lights.GetLength() ? m_lights[i] : nullptr; }
    const K3DLightEntry *GetLightEntries() const { return m_lightEntries.GetBuffer(); }
    uint32_t GetLightEntryCount() const { return m_lightEntries.GetLength(); }
    uint32_t GetShadowLightCount() const { return m_shadowLights.GetLength(); }
    K3DSceneCamera *GetCameraFound() const { return m_cameraFound; }
    uint32_t GetLayeredSpaceCount() const { return m_layeredSpaces.GetLength(); }
    Space *GetLayeredSpaceAt(uint32_t i) const
    {
        return i < m_layeredSpaces.GetLength() ? m_layeredSpaces[i] : nullptr;
    }
    const KSystem::KArray<K3DSceneDrawLayerEffector *> &GetSortedEffectors() const { return m_sortedEffectors; }
    const KSystem::KArray<K3DSceneDrawLayerEffector *> &GetSortedPostEffectors() const { return m_sortedPostEffectors; }
    int32_t GetCurrentEye() const { return m_eyeCurrent; }
    int32_t GetPassKind() const { return m_passKind; }
    const K3DVector &GetViewVector() const { return m_vecView; }
    double GetBrightness() const { return m_brightness; }
    K3DRenderContext &GetMainContext() { return m_rcMain; }
    K3DRenderContext &GetEffectContext() { return m_rcEffect; }
    K3DRenderContext &GetCopyContext() { return m_rcCopy; }

    // Worker jobs (k3d_scene_jobs.cpp) --------------------------------------
    int BeginUpdate();
    int EndUpdate();
    int WaitPendingJobs();
    JobCounter *AcquireJobCounter();
    // Helps with the queued jobs until the counter is 0, then returns it to
    // the pool; a null counter returns at once.
    void WaitJobCounter(JobCounter *pCounter);
    JobCounter *BeginJobGroup();
    void EndJobGroup(JobCounter *pCounter);
    // Queued as a job while an update is open and the stack has room, else
    // run at once.
    void QueueSpaceUpdate(Space *pSpace, uint32_t msElapsed);
    void QueuePrepareRender(Space *pSpace, int32_t nRenderClass);
    int32_t GetMaxWorkers() const { return m_maxWorkers; }
    void SetMaxWorkers(int32_t n) { m_maxWorkers = n; }
    bool IsUpdating() const { return __atomic_load_n(&m_countUpdating, __ATOMIC_ACQUIRE) > 0; }
    int32_t GetWorkerCount() const { return __atomic_load_n(&m_countWorkers, __ATOMIC_ACQUIRE); }
    // Replaces the routine that starts workers; the previous one.
    WorkerStartRoutine SetWorkerStartRoutine(WorkerStartRoutine pfnStart);

    // Deferred deletion.  StartRemovalThread: 0, 6 when the thread runs
    // already, 1 when it cannot start.
    int StartRemovalThread();
    int StopRemovalThread();
    int WaitRemovalQueue(long long nMilliseconds);
    void MarkRemovalQueue();
    intptr_t PostRemovalProcedure(KSystem::KProcedure *pProcedure, KSystem::KSignalEvent *pParameter, bool bMark);
    intptr_t PostRemovalFunction(KSystem::KProcedureFunction pfnFunction, void *pArgument,
                                 KSystem::KSignalEvent *pParameter, bool bMark);
    bool IsRemovalThreadRunning() const { return m_flagRemovalThread != 0; }
    // The space's items to delete: handed to the deferred-deletion thread
    // while it runs, else deleted at once.
    void DeleteRemovedItems(Space *pSpace);

protected:
    // The queue-or-run rule: true when the job was queued.
    bool QueueJob(JobFunction pfnRun, Space *pTarget, uint8_t bArgument, int32_t nArgument1, int32_t nArgument2,
                  JobCounter *pCounter);
    void StartWorker();
    Job *TakeJobRecord();
    void AttachJobCounters(Job *pJob, JobCounter *pCounter);
    void RunJob(Job *pJob);
    void RunQueuedJobs();
    static void WorkerProcedure(void *pScene);
    KSystem::KArray<JobCounter *> *FindThreadCounters(uint32_t dwThread, bool bCreate, uint32_t *pIndex = nullptr);
    static void RunSpaceUpdate(Job *pJob);
    static void RunPrepareRender(Job *pJob);
    static void RunPrepareSpace(Job *pJob);
    static K3DSceneEffector *EffectorOf(const KSystem::KSyncReference *pReference);
    static K3DSceneLayeredEffector *LayeredEffectorOf(const KSystem::KSyncReference &reference);
    void RemoveFromList(KSystem::KArray<KSystem::KSyncReference *> &list, K3DSceneEffector *pEffector);
    void ClearList(KSystem::KArray<KSystem::KSyncReference *> &list);
    // Through each space's local transform up the parent chain.
    static void SpaceChainToWorld(K3DVector &v, Space *pSpace);
    Item *HitItemOf(const K3DCollisionHitInfo &hit);
    // The eye transform of eye 0 or 1 for the view being drawn.
    void SelectEyeTransform(EyeTransform &out, int32_t nEye, KGLSecondaryViewProducer *pView);
    // Steps 9 and 10 of a render: the target list from the mask.
    void BuildTargetList(KSystem::KArray<KGLImageObject *> &list);
    void RenderEffectBlock(EffectPass &pass, K3DRenderContextInterface *pContext,
                           const KSystem::KArray<KGLImageObject *> &targets, const K3DMatrix &R, const K3DVector &t);
    void RenderLayeredClass(EffectPass &pass, K3DRenderContextInterface *pContext, K3DRenderContextInterface *pEffect,
                            const KSystem::KArray<KGLImageObject *> &targets, int32_t nRenderClass,
                            KSystem::KSyncReference &refLayered);
    void CopyEffectIfNeeded(EffectPass &pass, K3DRenderContextInterface *pSource);

    KSystem::KPerformanceTimer m_timerUpdate;
    double m_msLastUpdate = 0;
    int32_t m_countUpdating = 0;
    uint8_t m_flagUpdating = 0;

    KSystem::KCriticalSection m_csJobs;
    KSystem::KArray<JobCounter *> m_poolCounters;
    KSystem::KArray<Job *> m_freeJobs;
    KSystem::KArray<Job *> m_stackJobs;
    JobCounter m_counterPending;
    int32_t m_countWorkers = 0;
    KSystem::KSignalEvent m_evWorkersDone;
    int32_t m_maxWorkers = 0;
    KSystem::KArray<ThreadCounters> m_threadCounters;
    WorkerStartRoutine m_pfnStartWorker;

    uint8_t m_flagRebuildStatic = 1;
    uint8_t m_flagPhysicsStepped = 0;
    K3DCollision m_collisionStatic;
    K3DCollision m_collisionDynamic;
    PhysicsSceneItem m_physics;
    float m_collisionParameters[2] = {0.0001f, 0.001f};
    uint8_t m_flagPhysicsPaused = 0;
    float m_secPhysicsPending = 0;
    KSystem::KPerformanceTimer m_timerPhysics;
    double m_msPhysicsMax = 0;
    double m_msPhysicsTotal = 0;
    int32_t m_countPhysicsSteps = 0;
    K3DRenderContext m_rcMain;
    K3DRenderContext m_rcEffect;
    K3DRenderContext m_rcCopy;
    KSystem::KCriticalSection m_csRender;
    KGLImageObject *m_imgTarget = nullptr;
    KGLImageObject *m_imgWork = nullptr;
    KGLImageObject *m_imgZBuffer = nullptr;
    KGLImageObject *m_imgWorkZ = nullptr;
    int32_t m_viewport[4] = {0, 0, 0, 0};
    int32_t m_viewportCurrent[4] = {0, 0, 0, 0};
    KSystem::KArray<KGLImageObject *> m_imgsMultiTargetWork;
    KSystem::KArray<KGLImageObject *> m_imgsMultiTarget;
    KGLImageObject *m_imgEffectCopy = nullptr;
    KGLImageObject *m_imgEffectTarget = nullptr;
    KGLImageObject *m_imgEffectZCopy = nullptr;
    KGLImageObject *m_imgEffectZBuffer = nullptr;
    KSystem::KArray<KGLImageObject *> m_imgsExtra;
    uint32_t m_maskMultiTarget = 0;
    uint32_t m_maskMultiTargetUsed = 0;
    KGLImageObject *m_imgEye1Target = nullptr;
    KGLImageObject *m_imgEye1Work = nullptr;
    double m_xParallax = 0;
    double m_zFocusRate = 1.0;
    double m_xScreenDelta = 0;
    uint8_t m_flagEyeTransforms = 0;
    EyeTransform m_eyeTransforms[2];
    KSystem::KArray<KSystem::KSyncReference *> m_effectors;
    KSystem::KArray<K3DSceneDrawLayerEffector *> m_sortedEffectors;
    KSystem::KArray<KSystem::KSyncReference *> m_postEffectors;
    KSystem::KArray<K3DSceneDrawLayerEffector *> m_sortedPostEffectors;
    KSystem::KSyncReference m_refLayered1;
    KSystem::KSyncReference m_refLayered2;
    KSystem::KCriticalSection m_csScene;
    K3DProjectionParam m_projection;
    K3DProjectionParam m_projectionCurrent;
    uint32_t m_flagsShading = 4;
    uint8_t m_flagNotifyPerspective = 0;
    uint8_t m_flagClear = 0;
    int32_t m_rgbClear = 0;
    double m_zNearCull = 300.0;
    double m_zFarCull = 5000.0;
    uint8_t m_flagFog = 0;
    int32_t m_rgbFog = 0;
    double m_zFogNear = 0;
    double m_zFogFar = 10000.0;
    EnvMappingParam m_envMapping = {nullptr, 0, K3DFloatMatrix(1, 1, 1)};
    uint8_t m_flagDynamicEnvMap = 0;
    uint8_t m_flagEnvMapDirty = 0;
    uint8_t m_flagEnvMapFixed = 0;
    EnvMapGeneration m_envMapGeneration;
    KGLImageObject *m_imgEnvMap = nullptr;
    KGLImageObject *m_imgEnvMapZ = nullptr;
    int32_t m_effectSourceFront[renderClassCount] = {};
    int32_t m_effectSourceBack[renderClassCount] = {};
    OffsetBorderParam m_offsetBorder = {0, {0, 0}};
    Space m_spaceRoot;
    K3DSceneCamera *m_cameraFound = nullptr;
    KSystem::KArray<K3DLightEntry> m_lightEntries;
    KSystem::KArray<K3DSceneLight *> m_lights;
    KSystem::KArray<int32_t> m_shadowLights;
    double m_brightness = 0;
    double m_brightnessLast = 0;
    double m_fpLightScale = 1.0;
    double m_fpAmbientScale = 1.0;
    Item *m_camera = nullptr;
    Item *m_cameraCurrent = nullptr;
    K3DMatrix m_matCamera;
    K3DMatrix m_matView;
    K3DVector m_vecView;
    K3DMatrix m_matViewInverse;
    K3DVector m_vecTarget, m_vecEye, m_vecTop;
    uint8_t m_flagCameraOrigin = 0;
    K3DVector m_vecOriginShift;
    K4DFloatMatrix m_matPerspective;
    KSystem::KArray<Space *> m_layeredSpaces;
    int32_t m_passKind = 0;
    int32_t m_eyeCurrent = -1;
    int32_t m_classCurrent = renderClassEndFrame;
    uint32_t m_maskCollecting = 0;
    uint32_t m_sizeRenderingBuffer = 0x10000;
    KSystem::KProcedureQueue m_queueRemoval;
    uint8_t m_flagRemovalThread = 0;
};

} // namespace KovaraGL
