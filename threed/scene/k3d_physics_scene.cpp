// The physics scene: its actor list and own collision world, the step and
// the deferred resolution of contacts between actors.
#include "threed/scene/k3d_physics_scene.h"

#include "win32/kovara/ksys_startup.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DPhysicsScene, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DPhysicsScene::Object, KovaraGL::KGLObject)

namespace KovaraGL {

K3DPhysicsScene::K3DPhysicsScene() : m_pCollision(new K3DCollision) {}

K3DPhysicsScene::~K3DPhysicsScene()
{
    delete m_pCollision;
}

void K3DPhysicsScene::AddObjects(Actor *const *ppActors, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        m_actors.Add(ppActors[i]);
}

// Linear search that gives the first match, so an actor added twice reports its lower index, and
// one that is not listed gives -1.
int32_t K3DPhysicsScene::FindObject(const Actor *pActor) const
{
    for (uint32_t i = 0; i < m_actors.GetLength(); ++i)
        if (m_actors[i] == pActor)
            return (int32_t)i;
    return -1;
}

// Owner and attribute bits are state of the collision world, not arguments of its Add calls, so
// each shape call sets them immediately before it adds.
void K3DPhysicsScene::StampOwner(NSLObject *pOwner)
{
    m_pCollision->SetOwner(pOwner);
    m_pCollision->SetAttributeBits(0x41);
}

int32_t K3DPhysicsScene::AddCollisionSphere(NSLObject *pOwner, const K3DFloatVector &vCenter, float fpRadius,
                                            uint32_t nId)
{
    if (m_pCollision == nullptr)
        return 1;
    StampOwner(pOwner);
    return m_pCollision->AddSphere(vCenter, fpRadius, nId);
}

int32_t K3DPhysicsScene::AddCollisionBox(NSLObject *pOwner, const K3DFloatVector &vCenter,
                                         const K3DFloatVector &vHalfExtents, uint32_t nId)
{
    if (m_pCollision == nullptr)
        return 1;
    StampOwner(pOwner);
    return m_pCollision->AddBox(vCenter, vHalfExtents, nId);
}

int32_t K3DPhysicsScene::AddCollisionMesh(NSLObject *pOwner, K3DCollider *pCollider, const K4DFloatMatrix *pInstance,
                                          uint32_t nId)
{
    if (m_pCollision == nullptr)
        return 1;
    StampOwner(pOwner);
    return m_pCollision->AddMeshObject(pCollider, pInstance, nId);
}

bool K3DPhysicsScene::HasContact(Actor *pActor, Object *pOther)
{
    if (pActor == nullptr)
        return false;
    // The contact list belongs to the actor, but it is read here under the scene's lock. The next
    // Step that gets past its time check empties it.
    Lock();
    const bool bFound = pActor->m_contacts.Find(pOther) >= 0;
    Unlock();
    return bFound;
}

bool K3DPhysicsScene::CollisionProc::NextWork(void *pContext)
{
    if (m_nNext >= m_nCount)
        return false;
    *static_cast<uint32_t *>(pContext) = m_nNext++;
    return true;
}

void K3DPhysicsScene::CollisionProc::DoWork(void *pContext)
{
    const uint32_t i = *static_cast<uint32_t *>(pContext);
    if (Actor *pActor = m_ppActors[i])
        pActor->RunCollisionPass(*m_pScene, i, m_pCollider, m_fpMargin, m_fpDt);
}

void K3DPhysicsScene::Step(K3DCollider *pCollider, const float collisionParameters[2], float dt)
{
    // Written as a negated comparison so that a NaN dt is turned away too. The contacts of the
    // previous step survive such a call.
    if (!(dt > 1e-5f))
        return;
    const uint32_t n = m_actors.GetLength();
    for (uint32_t i = 0; i < n; ++i)
        if (Actor *pActor = m_actors[i])
        {
            // All actors have lost their old contacts and been moved before the first pass starts,
            // so no pass meets a partner that is still to be integrated.
            pActor->m_contacts.Resize(0);
            pActor->Integrate(m_environment, dt);
        }
    m_pairs.Resize(0);
    if (pCollider != nullptr && n > 0)
    {
        // At least one part runs even if the processor count is 0, and MaxParts caps the number
        // because both arrays below have that fixed size.
        const unsigned int nParts = std::min<uint32_t>(std::max<uint32_t>(KSystem::g_cpuLogicalCount, 1),
                                                       KSystem::KParallelProcedure::MaxParts);
        uint32_t indices[KSystem::KParallelProcedure::MaxParts];
        void *contexts[KSystem::KParallelProcedure::MaxParts];
        for (unsigned int k = 0; k < nParts; ++k)
            contexts[k] = &indices[k];
        // The procedure keeps the raw buffer pointer and the count n, so adding actors while it
        // runs could leave it reading freed memory.
        CollisionProc proc(this, pCollider, collisionParameters, dt, n, m_actors.GetBuffer());
        proc.Execute(contexts, nParts);
    }
    ResolvePairs();
}

void K3DPhysicsScene::ResolvePairs()
{
    const uint32_t n = m_pairs.GetLength();
    if (n == 0)
        return;
    // Partners outside the list sort after every listed actor, by address
    // only as a last resort.
    const auto indexOf = [this](const Actor *p) {
        // The -1 of an unlisted partner becomes the largest unsigned value and therefore sorts
        // last.
        const int32_t i = FindObject(p);
        return i >= 0 ? (uint32_t)i : 0xFFFFFFFFu;
    };
    PairRecord *p = m_pairs.GetBuffer();
    // Passes may record pairs in any order, so they are sorted by first actor, then by partner
    // index: (2,0), (0,5), (0,3) becomes (0,3), (0,5), (2,0). Each response changes what the next
    // one starts from, which is why the order matters.
    std::stable_sort(p, p + n, [&](const PairRecord &a, const PairRecord &b) {
        if (a.nA != b.nA)
            return a.nA < b.nA;
        return indexOf(a.pB) < indexOf(b.pB);
    });
    for (uint32_t i = 0; i < n; ++i)
    {
        const PairRecord r = m_pairs[i];
        Actor *pA = m_actors[r.nA];
        pA->CollideActors(*this, r.pB, r.vPoint, r.vNormal);
        // The axis limit comes after the response, so that it also applies to spin the collision
        // has just added.
        if (r.bAxis)
            pA->ConstrainSpin(r.vAxis);
    }
    m_pairs.Resize(0);
}

} // namespace KovaraGL
