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
    void AddPhysicsTime(float fpSeconds) { m_secPhysicsPending += fpSeconds; }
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
    KSystem::KArray<void *> m_sortedEffectors;
    KSystem::KArray<KSystem::KSyncReference *> m_postEffectors;
    KSystem::KArray<void *> m_sortedPostEffectors;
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
    struct EnvMapGeneration
    {
        K3DVector vPosition;
        uint64_t nPassFlags = 0x4000000;
        uint64_t nClassMask = 0x7c0;
    } m_envMapGeneration;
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
