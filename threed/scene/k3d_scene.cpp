/*
 * Keeps a scene's tree of spaces, its current view and three collision worlds (static, dynamic and
 * the physics scene's own), and answers collider queries from those worlds. Adding a space first
 * recomputes its class bits from the bottom up; these bits then decide which worlds collect its
 * colliders. Setting a camera turns its stored vectors into world space, builds a view matrix and
 * hands it to the routine that stores eye, matrices and origin shift. The near and far tests
 * measure from that eye and shift, so they depend on the view set last.
 */
#include "threed/scene/k3d_scene.h"

#include "common/kovara/ksys_status.h"
#include "threed/scene/k3d_scene_camera.h"

#include "win32/kovara/ksys_startup.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DScene, KovaraGL::K3DCollider)

NSLRuntimeClass KovaraGL::K3DScenePhysicsSceneItem::m_RuntimeClass = {"KovaraGL::K3DScene::PhysicsSceneItem",
                                                                      &KovaraGL::K3DSceneItem::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DScenePhysicsSceneItem, KovaraGL::K3DSceneItem, KovaraGL::K3DPhysicsScene)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DScenePhysicsSceneItem)

namespace KovaraGL {

K3DScenePhysicsSceneItem::~K3DScenePhysicsSceneItem() {}

NSLObject *K3DScenePhysicsSceneItem::CreateObject()
{
    // The cast goes through K3DSceneItem to settle which base the returned NSLObject pointer
    // refers to, since K3DPhysicsScene derives from NSLObject as well.
    return static_cast<K3DSceneItem *>(new K3DScenePhysicsSceneItem);
}

K3DScene::K3DScene()
{
    m_pfnStartWorker = &KSystem::KThread::BeginStockThread;
    m_evWorkersDone.Create(true);
    // One fewer than the logical processors: 8 gives 7 and 1 gives 0. A count of 0 gives -1, which
    // the check below raises to 0.
    m_maxWorkers = (int32_t)KSystem::g_cpuLogicalCount - 1;
    if (m_maxWorkers < 0)
        m_maxWorkers = 0;
    // The root space refers back to its scene; the destructor releases this reference again.
    m_spaceRoot.OwnerReference().SetReference(this);
}

K3DScene::~K3DScene()
{
    // The removal thread is stopped before anything is released, so it cannot run on while the
    // scene's lists are being freed.
    if (m_flagRemovalThread)
        StopRemovalThread();
    m_spaceRoot.OwnerReference().ReleaseReference();
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i)
        delete m_effectors[i];
    for (uint32_t i = 0; i < m_postEffectors.GetLength(); ++i)
        delete m_postEffectors[i];
    for (uint32_t i = 0; i < m_threadCounters.GetLength(); ++i)
        delete m_threadCounters[i].m_pCounters;
    for (uint32_t i = 0; i < m_poolCounters.GetLength(); ++i)
        delete m_poolCounters[i];
    // Jobs are owned by whichever of the two lists holds them, so a job must not be in both when
    // the scene is destroyed.
    for (uint32_t i = 0; i < m_freeJobs.GetLength(); ++i)
        delete m_freeJobs[i];
    for (uint32_t i = 0; i < m_stackJobs.GetLength(); ++i)
        delete m_stackJobs[i];
}

// Collider face ---------------------------------------------------------------------

bool K3DScene::GetBoundingSphere(K3DVector &vCenter, double &fpRadius)
{
    // Grows one sphere over the worlds in turn. A world without bounds is passed over, and if none
    // has any the result is false and the outputs stay untouched.
    K3DCollision *worlds[3] = {&m_collisionStatic, &m_collisionDynamic, &m_physics.GetCollision()};
    bool bAny = false;
    for (K3DCollision *pWorld : worlds)
    {
        K3DVector c;
        double r = 0;
        if (!pWorld->GetBoundingSphere(c, r))
            continue;
        if (!bAny)
        {
            vCenter = c;
            fpRadius = r;
            bAny = true;
            continue;
        }
        K3DVector v(c.x - vCenter.x, c.y - vCenter.y, c.z - vCenter.z);
        const double d = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        // With coinciding centres v stays zero instead of being divided by zero; the shift then
        // comes out as 0 and the larger radius wins.
        if (d > 0)
            v = K3DVector(v.x / d, v.y / d, v.z / d);
        // Along the line between the centres the sphere so far covers -R to R and the new one d-r
        // to d+r; the union's midpoint and half length give the merged sphere. With R = 1, r = 1
        // and d = 4 the span is -1 to 5, so the centre moves by 2 and the radius becomes 3. A
        // sphere lying wholly inside leaves the result as it was.
        const double hi = std::max(fpRadius, d + r), lo = std::min(-fpRadius, d - r);
        const double shift = (hi + lo) / 2;
        vCenter = K3DVector(vCenter.x + v.x * shift, vCenter.y + v.y * shift, vCenter.z + v.z * shift);
        fpRadius = (hi - lo) / 2;
    }
    return bAny;
}

bool K3DScene::HitTestPoint(const K3DVector &vPoint, float fpRadius, K3DCollisionHitInfo &hit)
{
    // Stops at the first world that reports a hit, so the record describes that world's hit and
    // not necessarily the nearest one. The physics world is asked first here, but last in
    // HitTestSphere.
    return m_physics.GetCollision().HitTestPoint(vPoint, fpRadius, hit) ||
           m_collisionStatic.HitTestPoint(vPoint, fpRadius, hit) ||
           m_collisionDynamic.HitTestPoint(vPoint, fpRadius, hit);
}

bool K3DScene::HitTestSphere(const K3DVector &vCenter, float fpRadius, K3DCollisionHitInfo &hit)
{
    return m_collisionStatic.HitTestSphere(vCenter, fpRadius, hit) ||
           m_collisionDynamic.HitTestSphere(vCenter, fpRadius, hit) ||
           m_physics.GetCollision().HitTestSphere(vCenter, fpRadius, hit);
}

bool K3DScene::HitTestSweptSphere(const K3DVector &vStart, const K3DVector &vEnd, float fpRadius,
                                  K3DCollisionHitInfo &hit)
{
    // Every world is asked: the record keeps the nearest hit of the three.
    const bool bPhysics = m_physics.GetCollision().HitTestSweptSphere(vStart, vEnd, fpRadius, hit);
    const bool bStatic = m_collisionStatic.HitTestSweptSphere(vStart, vEnd, fpRadius, hit);
    const bool bDynamic = m_collisionDynamic.HitTestSweptSphere(vStart, vEnd, fpRadius, hit);
    // The results are combined only now, because chaining the calls with || would skip the later
    // worlds after a first hit.
    return bPhysics || bStatic || bDynamic;
}

// Locking -----------------------------------------------------------------------------

void K3DScene::Invalidate() {}

int K3DScene::Lock(long long nMilliseconds)
{
    return GetMutex()->Wait(nMilliseconds);
}

int K3DScene::Unlock()
{
    // The result of the release is not passed on; callers get success in every case.
    GetMutex()->Release();
    return KSystem::statusSuccess;
}

int K3DScene::GetLockCount()
{
    return GetMutex()->GetLockCount();
}

// Lock, Unlock and GetLockCount all fetch the mutex here. It comes from a global function that is
// told nothing about this scene, so it is not a lock of the scene's own.
KSystem::KSharableMutex *K3DScene::GetMutex()
{
    return KSystem::CreateGlobalMutex();
}

// Tree ------------------------------------------------------------------------------------

void K3DScene::AddSpace(Space *pSpace)
{
    // A null space, or one the root refuses, leaves the class bits and collision worlds unchanged.
    if (pSpace == nullptr || !m_spaceRoot.AddSpace(pSpace))
        return;
    // Must come before the lines below, which read the summary flags and class bits it stores in
    // the space.
    RecomputeClassBits(pSpace, true);
    // The root's bits are merged, not recomputed, so adding a space can only set bits there. The
    // flags in 0x1e00 stay with the space and are not passed up.
    m_spaceRoot.SetSummaryFlags(m_spaceRoot.GetSummaryFlags() | (pSpace->GetSummaryFlags() & ~0x1e00u));
    m_spaceRoot.SetClassBits(m_spaceRoot.GetClassBits() | pSpace->GetClassBits());
    m_collisionStatic.BeginUpdate();
    if (pSpace->GetClassBits() & 0x700)
    {
        // Class bits 8 to 10 go to the static world. The mask and the world's own stamp are set
        // before collecting, since the colliders are added during that call.
        m_maskCollecting = 0x700;
        m_collisionStatic.SetClassBits(0x700);
        m_collisionStatic.SetAttributeBits(0);
        pSpace->CollectColliders(this, &m_collisionStatic, 0x700);
    }
    m_collisionStatic.EndUpdate();
    // Classes 18 to 20 wait for the next physics step's rebuild.
    if (pSpace->GetClassBits() & 0x3f800)
    {
        // Class bits 11 to 17 go to the dynamic world. A space with bits in both ranges, such as
        // 0x900, is collected twice, once into each world.
        m_collisionDynamic.SetClassBits(0x3f800);
        m_maskCollecting = 0x3f800;
        pSpace->CollectColliders(this, &m_collisionDynamic, 0x3f800);
    }
}

// Works depth first, so the bits of each child are final before its parent reads them. bVisible is
// false below a hidden space.
void K3DScene::RecomputeClassBits(Space *pSpace, bool bVisible)
{
    uint32_t nBits = 0, nFlags = 0;
    for (uint32_t i = 0; i < pSpace->GetSpaceCount(); ++i)
    {
        Space *pChild = pSpace->GetSpaceAt(i);
        // A disabled child is not entered: it adds nothing here, and the bits stored in its
        // subtree keep their old values.
        if (pChild == nullptr || (pChild->GetFlags() & Space::flagDisabled) != 0)
            continue;
        RecomputeClassBits(pChild, bVisible && (pChild->GetFlags() & Space::flagHidden) == 0);
        nBits |= pChild->GetClassBits();
        nFlags |= pChild->GetSummaryFlags() & ~0x1e00u;
    }
    // Under a hidden space the items do not count, but the child spaces above were still visited
    // and can contribute their added classes.
    if (bVisible)
    {
        for (uint32_t i = 0; i < pSpace->GetItemCount(); ++i)
        {
            Item *pItem = pSpace->GetItemAt(i);
            // An item counts only if at least one of its two lowest flag bits is set and it is not
            // disabled.
            if (pItem == nullptr || (pItem->GetFlags() & 3) == 0 || (pItem->GetFlags() & Item::flagDisabled) != 0)
                continue;
            nBits |= pItem->GetClassBits();
            nFlags |= pItem->GetFlags() & 3;
        }
    }
    pSpace->SetSummaryFlags(nFlags | pSpace->GetFlags());
    // Layer classes are removed last, so they win over added ones: collected 0x100, added 0x400
    // and layer 0x100 leave 0x400.
    pSpace->SetClassBits((nBits | pSpace->GetAddedClasses()) & ~pSpace->GetLayerClasses());
}

// View --------------------------------------------------------------------------------------

namespace {

double EyeDistance(K3DScene &scene, K3DRenderBufferInterface *pContext)
{
    K3DMatrix m;
    K3DVector t;
    pContext->GetMatrixTransformation(m, t, nullptr, nullptr);
    const K3DVector &e = scene.GetEyePosition();
    const K3DVector &s = scene.GetOriginShift();
    // The shift is added to the eye so that both points are in the same space. With a camera
    // origin the shift is minus the eye, and the distance is measured from zero.
    const double dx = t.x - (e.x + s.x), dy = t.y - (e.y + s.y), dz = t.z - (e.z + s.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace

bool K3DScene::IsNear(K3DRenderBufferInterface *pContext)
{
    // The limit itself counts as near, as it counts as far in IsFarAway. A null context is
    // neither.
    return pContext != nullptr && EyeDistance(*this, pContext) <= m_zNearCull;
}

bool K3DScene::IsFarAway(K3DRenderBufferInterface *pContext)
{
    return pContext != nullptr && EyeDistance(*this, pContext) >= m_zFarCull;
}

void K3DScene::SetCurrentView(const K3DVector &vEye, const K3DMatrix &matView)
{
    m_vecEye = vEye;
    m_matView = matView;
    m_matViewInverse = matView.Inverse();
    matView.TransformVector(m_vecView, vEye);
    // With the camera origin flag set, the shift moves the eye to zero; otherwise it is zero and
    // world coordinates stay as they are.
    m_vecOriginShift = m_flagCameraOrigin ? K3DVector(-vEye.x, -vEye.y, -vEye.z) : K3DVector();
}

void K3DScene::SetCurrentCamera(K3DSceneCamera *pCamera)
{
    if (pCamera == nullptr)
    {
        // Only the camera and the shift are cleared; the eye and the view matrices keep the values
        // of the last view.
        m_cameraCurrent = nullptr;
        m_vecOriginShift = K3DVector();
        return;
    }
    m_cameraCurrent = pCamera;
    K3DVector p;
    // Only the matrix is kept; p just receives the position, and the eye comes from ToWorld below.
    pCamera->GetGlobalTransform(m_matCamera, p);
    // The stored values, as GetViewMatrix reads them: the view a camera
    // renders with, which for a camera with controllers is not the nominal
    // one its accessors give.
    pCamera->ToWorld(m_vecTarget, m_vecEye, m_vecTop, pCamera->GetStoredTarget(), pCamera->GetInfo().m_vLocal,
                     pCamera->GetStoredTop());
    K3DMatrix view;
    // Needs the world-space vectors that ToWorld has just written, so the two calls cannot change
    // places.
    view.CameraAngleOf(m_vecTarget, m_vecEye, m_vecTop);
    SetCurrentView(m_vecEye, view);
}

void K3DScene::SetCamera(Item *pCamera)
{
    // Only the camera item is replaced under the lock. The current view changes when
    // SetCurrentCamera or SetCurrentView is called.
    Lock(-1);
    m_camera = pCamera;
    Unlock();
}

// Physics controls ----------------------------------------------------------------------------

void K3DScene::SetCollisionParameters(const float parameters[2])
{
    m_collisionParameters[0] = parameters[0];
    m_collisionParameters[1] = parameters[1];
}

void K3DScene::GetCollisionParameters(float parameters[2]) const
{
    parameters[0] = m_collisionParameters[0];
    parameters[1] = m_collisionParameters[1];
}

void K3DScene::GetPhysicsStatistics(PhysicsStatistics &out) const
{
    // Raw totals: a caller working out the mean time must allow for nSteps being 0, as it is after
    // a reset.
    out.nSteps = m_countPhysicsSteps;
    out.msTotal = m_msPhysicsTotal;
    out.msLongest = m_msPhysicsMax;
}

void K3DScene::ResetPhysicsStatistics()
{
    // Count and total are cleared together, since a mean taken from only one fresh value would be
    // wrong.
    m_countPhysicsSteps = 0;
    m_msPhysicsTotal = 0;
    m_msPhysicsMax = 0;
}

} // namespace KovaraGL
