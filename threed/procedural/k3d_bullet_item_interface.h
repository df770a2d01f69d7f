// KovaraGL::K3DBulletItemInterface: the projectile store of the composer.
// It keeps the live bullets of one bullet item with their tracks, moves
// them each step (free bullets, growing beams, lasers), tests them against
// the scene's collision worlds, registers them as shapes that others can
// hit, ages and removes them, and tells every attached listener about each
// event under its lock.
//
// A bullet is one zero-filled heap block: the fixed fields, then
// (max track count + 1) track points of three doubles.  Changing the track
// count therefore discards every bullet.
//
// Locks: g_mutexGlobal (taken only by SetMaxTrackCount) before m_lock;
// every listener call happens under m_lock, which is recursive, so a
// listener may spawn, attach and move bullets on the same thread.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class K3DScene;

class NSL_EXPORT K3DBulletItemInterface
{
    NSL_DECLARE_INTERFACE_CLASS(K3DBulletItemInterface)

public:
    // Interface flags, one per boolean parameter of the bullet item.
    enum : uint32_t
    {
        flagCollider = 0x1,
        flagCollision = 0x2,
        flagPierce = 0x100,
        flagDirection = 0x200,
        flagLaser = 0x400,
        flagMultiHit = 0x800,
    };
    // Bullet state bits.
    enum : uint32_t
    {
        stateNoHitTest = 0x1,
        stateEnding = 0x2,
        stateHitFlash = 0x4,
        stateStopped = 0x8,
        stateMoved = 0x100,
        stateReaimed = 0x200,
        stateTrackDropped = 0x400,
        stateSpare = 0x800,
        stateSkipCollision = 0x1000,
        stateKill = 0x2000,
        stateTransient = 0xF00,
    };
    enum : uint32_t
    {
        maxAttachments = 8,
        // Larger track counts are stored as this; it bounds a bullet block.
        maxTrackCountLimit = 4096,
    };

    // The spawner's source object: counted by the bullets that name it and
    // deleted when the last one lets go.
    class NSL_EXPORT Source : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Source)

    public:
        Source() : m_nRefCount(0) {}
        ~Source() override;
        void AddSourceRef() { __atomic_add_fetch(&m_nRefCount, 1, __ATOMIC_ACQ_REL); }
        // Deletes the object when the count drops to 0 or below.
        void ReleaseSource()
        {
            if (__atomic_sub_fetch(&m_nRefCount, 1, __ATOMIC_ACQ_REL) <= 0)
                delete this;
        }
        int32_t GetSourceRefCount() const { return __atomic_load_n(&m_nRefCount, __ATOMIC_ACQUIRE); }

    private:
        int32_t m_nRefCount;
    };

    struct Bullet
    {
        uint32_t m_attachCount;
        NSLObject *m_attach[maxAttachments];
        Source *m_source;
        float m_age;
        float m_life;
        float m_stateTime;
        float m_size;
        float m_beamLength;
        K3DVector m_position;
        K3DVector m_velocity;
        uint32_t m_id;
        uint32_t m_flags;
        uint32_t m_trackCount;
        uint32_t m_reserved;

        // The track points follow the fixed fields in the same block.
        K3DVector *Track() { return reinterpret_cast<K3DVector *>(this + 1); }
        const K3DVector *Track() const { return reinterpret_cast<const K3DVector *>(this + 1); }
    };

    struct HitRecord
    {
        K3DCollision::MeshCollision *m_pReported;
        K3DCollision::MeshCollision *m_pMeshObject;
        NSLObject *m_pOwner;
        K3DFloatVector m_vPoint;
        K3DFloatVector m_vNormal;
        uint32_t m_nSegment;
    };

    // One hit test's records, newest first; reused for every bullet of an
    // update.
    struct HitResult
    {
        KSystem::KArray<HitRecord> m_records;
        K3DBulletItemInterface *m_pInterface = nullptr;
        K3DFloatVector m_vDirection;
        uint32_t m_nSegment = 0;
    };

    // What bullet controllers are told.  The bullet array may hold nulls.
    class NSL_EXPORT BulletListener
    {
        NSL_DECLARE_INTERFACE_CLASS(BulletListener)

    public:
        virtual ~BulletListener();
        virtual bool IsListenerDisabled() = 0;
        virtual void OnFire(K3DBulletItemInterface *pInterface, Bullet *pBullet) = 0;
        virtual void OnHit(K3DBulletItemInterface *pInterface, K3DSceneComposer::ItemSerializer *pHitItem,
                           K3DCollision::MeshCollision *pHitObject, const float *pLocalPoint, const float *pLocalNormal,
                           Bullet *pBullet, uint32_t nSegment) = 0;
        virtual void OnBeginUpdate(K3DBulletItemInterface *pInterface, float dt, Bullet *const *ppBullets,
                                   uint32_t nCount) = 0;
        virtual void OnUpdate(K3DBulletItemInterface *pInterface, float dt, Bullet *const *ppBullets,
                              uint32_t nCount) = 0;
        virtual void OnRegisterCollision(K3DScene *pScene, K3DCollision *pCollision, K3DBulletItemInterface *pInterface,
                                         Bullet *const *ppBullets, uint32_t nCount) = 0;
        virtual void OnRenderScene(K3DScene *pScene, K3DBulletItemInterface *pInterface, Bullet *const *ppBullets,
                                   uint32_t nCount) = 0;
    };

    // A composer controller with the listener face; the bullet item adds
    // it to its listeners when it is attached.
    class NSL_EXPORT BulletController : public K3DSceneComposer::Controller, public BulletListener
    {
        NSL_DECLARE_RUNTIME_CLASS(BulletController)

    public:
        explicit BulletController(const wchar_t *pwszTypeWord) : Controller(pwszTypeWord) {}
        ~BulletController() override;
        bool IsListenerDisabled() override { return (GetFlags() & flagDisabled) != 0; }
    };

    K3DBulletItemInterface();
    K3DBulletItemInterface(const K3DBulletItemInterface &) = delete;
    K3DBulletItemInterface &operator=(const K3DBulletItemInterface &) = delete;
    virtual ~K3DBulletItemInterface();

    virtual void SpawnBullets(const K3DVector *pPositions, const K3DVector *pVelocities, const float *pSizes,
                              Source *const *ppSources, uint32_t nCount);
    // Null, nothing spawned and no listener told, when the block or the
    // list cannot grow.
    virtual Bullet *SpawnBullet(const K3DVector &vPosition, const K3DVector &vVelocity, float fpSize, Source *pSource);
    virtual Bullet *AllocateBullet();
    virtual void FreeBullet(Bullet *pBullet);
    // Takes no lock: the caller holds m_lock.
    virtual void ClearBullets();
    virtual void Update(K3DCollider *pCollider, const K3DMatrix &matrix, const K3DVector &vOffset, float dt);
    virtual void RegisterCollision(K3DScene *pScene, K3DCollision *pCollision);
    virtual void NotifyRenderScene(K3DScene *pScene);

    // 0 not moved, 1 moved, 2 remove it.
    int AdvanceBullet(double dt, Bullet *pBullet);
    void HitTest(HitResult &result, K3DCollider *pCollider, Bullet *pBullet, const K3DMatrix &matrix,
                 const K3DVector &vOffset, float fpRadius);
    void NotifyHits(HitResult &result, const K3DFloatMatrix &inverse, const K3DFloatVector &vOffset, Bullet *pBullet);
    void MoveBullet(Bullet *pBullet, const K3DVector &vPosition);
    bool ContainsBullet(const Bullet *pBullet);
    // A listed bullet with this id, searched under the lock; null when none.
    Bullet *FindBullet(const Bullet *pBullet, uint32_t nId);
    bool AttachObject(Bullet *pBullet, NSLObject *pObject);
    NSLObject *FindAttachment(Bullet *pBullet, const NSLRuntimeClass *pClass);
    void EndBullet(Bullet *pBullet);
    void MarkHit(Bullet *pBullet);
    void StopBullet(Bullet *pBullet) { pBullet->m_flags |= stateStopped; }
    void KillBullet(Bullet *pBullet) { pBullet->m_flags |= stateKill; }

    void AddListener(BulletListener *pListener);
    void RemoveListener(BulletListener *pListener);
    uint32_t GetListenerCount() const { return m_listeners.GetLength(); }
    BulletListener *GetListener(uint32_t i);

    uint32_t GetBulletCount() const { return m_bullets.GetLength(); }
    Bullet *GetBullet(uint32_t i) const { return i < m_bullets.GetLength() ? m_bullets.GetBuffer()[i] : nullptr; }

    uint32_t GetInterfaceFlags() const { return m_flags; }
    void SetInterfaceFlags(uint32_t n) { m_flags = n; }
    void ModifyInterfaceFlags(uint32_t nSet, uint32_t nClear) { m_flags = (m_flags & ~nClear) | nSet; }
    uint32_t GetColliderTrackCount() const { return m_colliderTrackCount; }
    void SetColliderTrackCount(uint32_t n) { m_colliderTrackCount = n; }
    float GetColliderRadius() const { return m_colliderRadius; }
    void SetColliderRadius(float r) { m_colliderRadius = r; }
    uint32_t GetColliderClasses() const { return m_colliderClasses; }
    void SetColliderClasses(uint32_t n) { m_colliderClasses = n; }
    uint32_t GetCollisionClasses() const { return m_collisionClasses; }
    void SetCollisionClasses(uint32_t n) { m_collisionClasses = n; }
    double GetBulletLife() const { return m_bulletLife; }
    void SetBulletLife(double r) { m_bulletLife = r; }
    double GetBulletFadeout() const { return m_bulletFadeout; }
    void SetBulletFadeout(double r) { m_bulletFadeout = r; }
    double GetHitInterval() const { return m_hitInterval; }
    void SetHitInterval(double r) { m_hitInterval = r; }
    double GetBeamMaxLength() const { return m_beamMaxLength; }
    void SetBeamMaxLength(double r) { m_beamMaxLength = r; }
    uint32_t GetMaxTrackCount() const { return m_maxTrackCount; }
    // 0 or below, or the current value: nothing.  Above the limit the
    // limit is stored.  Otherwise every bullet is discarded (no listener
    // is told), under g_mutexGlobal and then m_lock.
    void SetMaxTrackCount(int32_t n);
    uint32_t GetNextId() const { return m_nextId; }
    void SetNextId(uint32_t n) { m_nextId = n; }
    KSystem::KCriticalSection &GetInterfaceLock() { return m_lock; }

    // The block size of a bullet with k track points behind the current
    // position.
    static uint64_t BulletBlockSize(uint32_t nMaxTrackCount)
    {
        return (uint64_t)sizeof(Bullet) + ((uint64_t)nMaxTrackCount + 1) * sizeof(K3DVector);
    }
    // The class filter of the hit tests: bits 22-43 from the low 22 bits
    // of the collider classes, bits 0-21 clear, the rest as given.
    static uint64_t ColliderFilterWord(uint64_t nReset, uint32_t nColliderClasses);

    // The hit tests' contact callbacks (the query's filter).
    static int32_t SphereHitCallback(K3DCollision::HitInfo &hit, const K3DFloatVector &vPoint,
                                     const K3DFloatVector &vNormal, K3DCollision::MeshCollision *pObject,
                                     uint32_t nElement);
    static int32_t SweepHitCallback(K3DCollision::HitInfo &hit, const K3DFloatVector &vPoint,
                                    const K3DFloatVector &vNormal, K3DCollision::MeshCollision *pObject,
                                    uint32_t nElement);

protected:
    KSystem::KArray<Bullet *> m_bullets;
    uint32_t m_nextId;
    uint32_t m_flags;
    uint32_t m_maxTrackCount;
    uint32_t m_colliderTrackCount;
    float m_colliderRadius;
    uint32_t m_colliderClasses;
    uint32_t m_collisionClasses;
    double m_bulletLife;
    double m_bulletFadeout;
    double m_hitInterval;
    double m_beamMaxLength;
    KSystem::KArray<BulletListener *> m_listeners;
    KSystem::KCriticalSection m_lock;
};

} // namespace KovaraGL
