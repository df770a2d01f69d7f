// The physics scene: rigid bodies (actors) moved by gravity and a moving
// medium, swept through a collider and pushed out of and bounced off what
// they hit.
//
// Step integrates every actor on the calling thread, then runs the
// collision pass of every actor on up to 32 parts at once.  A pass writes
// only its own actor: a contact with another actor is recorded under the
// scene's lock and resolved after every pass has finished, in the order of
// the two actors' list indices, so the result is the same for any number
// of parts.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_object.h"
#include "threed/math/k3d_float_quaternion.h"
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_parallel_procedure.h"

#include <cstdint>

namespace KovaraGL {

class K3DOPhysicsDynamicInstancingInterface;

class NSL_EXPORT K3DPhysicsScene : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DPhysicsScene)

public:
    // An actor's physics parameters; shared, not owned by the actor.
    struct Material
    {
        enum : uint32_t
        {
            flagNoRotation = 0x1,
            flagNoMove = 0x2,
        };
        uint32_t flags = 0;
        float weight = 1.0f;
        float rot_weight = 1.0f;
        float volume = 1.0f;
        float stillFriction = 1.0f;
        float resistance = 0.3f;
        float elasticity = 0.5f;
    };

    struct Environment
    {
        K3DFloatVector vGravity{0, 9.8f, 0};
        K3DFloatVector vMediumVelocity{0, 0, 0};
        float fpMediumDensity = 0.01f;
        float fpReserve = 0.5f;
    };

    struct CollisionSphere
    {
        float x, y, z, radius;
    };

    class Actor;

    // Every participant of a contact: actors, and scene items.
    class NSL_EXPORT Object : public KGLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Object)

    public:
        virtual Actor *GetActor() = 0;
        virtual void *GetOwner() = 0;
        virtual K3DVector GetPosition() = 0;
        virtual void SetPosition(const K3DVector &vPosition) = 0;
        virtual K3DFloatQuaternion GetOrientation() = 0;
        virtual void SetOrientation(const K3DFloatQuaternion &q) = 0;
    };

    // One contact of a collision pass.
    struct Contact
    {
        uint8_t nKind; // 1 swept, 0 overlap
        float fpDistance;
        uint32_t nSphere;
        Object *pOther;
        K3DFloatVector vPoint;
        K3DFloatVector vDirection;
        K3DFloatVector vNormal;
    };

    // The nearest three contacts of one pass, by ascending distance.
    struct ContactSet
    {
        K3DPhysicsScene *pScene;
        Actor *pActor;
        K3DFloatVector vDirection;
        uint32_t nCount;
        Contact contacts[3];
    };

    class CollisionProc;

    // Keeps the three nearest contacts of a pass; a hit whose record has no
    // owner object is not recorded.
    static void RecordContact(ContactSet &set, const K3DCollision::HitInfo &hit, float fpDistance, uint8_t nKind,
                              uint32_t nSphere, const K3DFloatVector &vPoint, const K3DFloatVector &vDirection,
                              const K3DFloatVector &vNormal);

    K3DPhysicsScene();
    ~K3DPhysicsScene() override;

    // collisionParameters: the collision margin (float) and a word that is
    // carried and not read.
    void Step(K3DCollider *pCollider, const float collisionParameters[2], float dt);

    void SetEnvironment(const Environment &environment) { m_environment = environment; }
    const Environment &GetEnvironment() const { return m_environment; }

    // The actor list; none of these lock, and the list stays unchanged
    // during Step.
    void AddObject(Actor *pActor) { m_actors.Add(pActor); }
    void AddObjects(Actor *const *ppActors, uint32_t n);
    uint32_t GetObjectCount() const { return m_actors.GetLength(); }
    Actor *GetObjectAt(uint32_t index) const { return index < m_actors.GetLength() ? m_actors[index] : nullptr; }
    int32_t FindObject(const Actor *pActor) const;
    void ClearObjects() { m_actors.Resize(0); }

    // Shapes of the scene's own collision world on behalf of owner, stamped
    // with attribute value 0x41 and the world's current class bits.
    int32_t AddCollisionSphere(NSLObject *pOwner, const K3DFloatVector &vCenter, float fpRadius, uint32_t nId);
    int32_t AddCollisionBox(NSLObject *pOwner, const K3DFloatVector &vCenter, const K3DFloatVector &vHalfExtents,
                            uint32_t nId);
    int32_t AddCollisionMesh(NSLObject *pOwner, K3DCollider *pCollider, const K4DFloatMatrix *pInstance, uint32_t nId);
    K3DCollision &GetCollision() { return *m_pCollision; }

    void LockCollision() { m_pCollision->GetLock().Lock(); }
    void UnlockCollision() { m_pCollision->GetLock().Unlock(); }
    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }

    // Whether other was a pair partner of actor in the last Step.
    bool HasContact(Actor *pActor, Object *pOther);

    // A contact between two actors found by a pass, resolved after all
    // passes (called under the scene's lock).
    struct PairRecord
    {
        uint32_t nA;
        Actor *pB;
        K3DVector vPoint;
        K3DFloatVector vNormal;
        uint32_t bAxis;
        K3DFloatVector vAxis;
    };
    void DeferPair(const PairRecord &record) { m_pairs.Add(record); }

private:
    void StampOwner(NSLObject *pOwner);
    void ResolvePairs();

    Environment m_environment;
    K3DCollision *m_pCollision;
    KSystem::KArray<Actor *> m_actors;
    KSystem::KCriticalSection m_lock;
    KSystem::KArray<PairRecord> m_pairs;
};

class NSL_EXPORT K3DPhysicsScene::Actor : public K3DPhysicsScene::Object
{
    NSL_DECLARE_RUNTIME_CLASS(Actor)

public:
    explicit Actor(K3DOPhysicsDynamicInstancingInterface *pOwner = nullptr);
    // Every field but the contact list, which starts empty.
    Actor(const Actor &actor);
    Actor &operator=(const Actor &) = delete;
    ~Actor() override;

    Actor *GetActor() override { return this; }
    void *GetOwner() override { return m_pOwner; }
    K3DVector GetPosition() override { return m_vPosition; }
    void SetPosition(const K3DVector &vPosition) override { m_vPosition = vPosition; }
    K3DFloatQuaternion GetOrientation() override { return m_orientation; }
    void SetOrientation(const K3DFloatQuaternion &q) override { m_orientation = q; }

    // Contact filter: by default whether the record or an enclosing one
    // has attribute bit 0x01 or 0x40.
    virtual bool AcceptContact(K3DCollision::HitInfo &hit, Object *pOther, const K3DFloatVector &vPoint,
                               const K3DFloatVector &vNormal, K3DCollision::MeshCollision *pMeshObject,
                               uint32_t nTriangle);
    // True when the hook handled the contact (the default response is then
    // skipped); false by default.
    virtual bool OnCollision(Object *pOther, const K3DVector &vPoint, const K3DFloatVector &vNormal, float dt);
    virtual void ApplyEnvironment(K3DPhysicsScene::Environment &environment);
    virtual void Integrate(const K3DPhysicsScene::Environment &environment, float dt);

    void RespondToContact(const K3DVector &vPoint, const K3DFloatVector &vNormal, const K3DFloatVector &vOther,
                          float fpWeight);
    void CollideStatic(const K3DVector &vPoint, const K3DFloatVector &vNormal)
    {
        RespondToContact(vPoint, vNormal, K3DFloatVector(0, 0, 0), 1);
    }
    void CollideWith(K3DPhysicsScene &scene, Object *pOther, const K3DVector &vPoint, const K3DFloatVector &vNormal);
    void CollideActors(K3DPhysicsScene &scene, Actor *pOther, const K3DVector &vPoint, const K3DFloatVector &vNormal);
    void AddAngularVelocity(float fpRate, const K3DFloatVector &vAxis);
    static void SpinFromLever(const K3DFloatVector &vLever, const K3DFloatVector &vVelocity, float fpDistance,
                              K3DFloatVector &vAxis, float &fpRate);
    // The spin keeps only its part about the axis, which it becomes.
    void ConstrainSpin(const K3DFloatVector &vAxis);

    // A material that exists and holds only finite values; an actor without
    // one is neither integrated nor collided.
    const K3DPhysicsScene::Material *GetUsableMaterial() const;
    // The collision pass of this actor (on any thread; index is its place
    // in the scene's list).
    void RunCollisionPass(K3DPhysicsScene &scene, uint32_t nIndex, K3DCollider *pCollider, float fpMargin, float dt);

    K3DOPhysicsDynamicInstancingInterface *m_pOwner;
    const K3DPhysicsScene::Material *m_pMaterial;
    K3DVector m_vPosition;
    K3DVector m_vPreviousPosition;
    K3DFloatVector m_vVelocity;
    K3DFloatVector m_vPreviousVelocity;
    K3DFloatQuaternion m_orientation;
    K3DFloatQuaternion m_previousOrientation;
    K3DFloatVector m_vSpinAxis;
    float m_fpSpinSpeed;
    K3DFloatVector m_vScale;
    const K3DPhysicsScene::CollisionSphere *m_pSpheres;
    uint32_t m_nSpheres;
    KSystem::KArray<Object *> m_contacts;

    static const K3DPhysicsScene::Material s_defaultMaterial;
};

// Hands out one actor at a time to the parts of the collision pass; the
// context record of a part holds the index of its actor.
class K3DPhysicsScene::CollisionProc : public KSystem::KParallelProcedure
{
public:
    CollisionProc(K3DPhysicsScene *pScene, K3DCollider *pCollider, const float parameters[2], float dt, uint32_t nCount,
                  Actor *const *ppActors)
        : m_pScene(pScene), m_pCollider(pCollider), m_fpMargin(parameters[0]), m_fpParameter(parameters[1]), m_fpDt(dt),
          m_nNext(0), m_nCount(nCount), m_ppActors(ppActors)
    {}
    bool NextWork(void *pContext) override;
    void DoWork(void *pContext) override;

private:
    K3DPhysicsScene *m_pScene;
    K3DCollider *m_pCollider;
    float m_fpMargin;
    float m_fpParameter;
    float m_fpDt;
    uint32_t m_nNext;
    uint32_t m_nCount;
    Actor *const *m_ppActors;
};

} // namespace KovaraGL
