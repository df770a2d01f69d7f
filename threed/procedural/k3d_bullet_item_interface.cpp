// The bullet store: spawning, the per-step simulation, the hit tests and
// their callbacks, collision registration and the listener calls.
#include "threed/procedural/k3d_bullet_item_interface.h"

#include "base/nsl_heap.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cmath>

// Owns the bullets and carries them from firing to release, with one lock around the list and the
// listener calls. Spawning allocates a block, lists it and tells the listeners. Each update lets
// the listeners act first, then moves, hit-tests and ages every bullet, frees the finished ones
// and closes the gaps in the list. Contacts travel from the collider through the two hit callbacks
// into a HitResult, from which NotifyHits reports them. The state bits in a bullet's m_flags link
// these steps: they tell whether it has moved, stopped, hit something or begun to end.
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::K3DBulletItemInterface)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::K3DBulletItemInterface::BulletListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DBulletItemInterface::Source, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DBulletItemInterface::BulletController, KovaraGL::K3DSceneComposer::Controller,
                            KovaraGL::K3DBulletItemInterface::BulletListener)

namespace KovaraGL {

namespace {

typedef K3DBulletItemInterface::Bullet Bullet;
typedef K3DBulletItemInterface::HitResult HitResult;
typedef K3DBulletItemInterface::HitRecord HitRecord;

// Rotates first and translates afterwards; NotifyHits undoes the two in the opposite order.
K3DVector Mapped(const K3DMatrix &m, const K3DVector &v, const K3DVector &t)
{
    K3DVector r;
    m.TransformVector(r, v);
    r += t;
    return r;
}

// The factor s multiplies d as given, so it is a distance just when d has unit length; with a
// velocity it is a time.
K3DVector Along(const K3DVector &p, const K3DVector &d, double s)
{
    return K3DVector(p.x + d.x * s, p.y + d.y * s, p.z + d.z * s);
}

// The free bullet's move: the track shifts by one point (dropping the
// oldest past nMax) and the new position becomes its first point.  Inline,
// since the update makes it for every free bullet.
inline void MoveAlongTrack(Bullet *b, const K3DVector &p, uint32_t nMax)
{
    // The count is of segments, not points: a track with count n holds points 0 to n, point 0
    // being the newest. With nMax 3 and a full track, n goes to 4 and back to 3, and the old
    // track[3] is overwritten.
    K3DVector *track = b->Track();
    uint32_t n = b->m_trackCount + 1;
    uint32_t nFlags = b->m_flags | K3DBulletItemInterface::stateMoved;
    if (n > nMax)
    {
        n = nMax;
        nFlags |= K3DBulletItemInterface::stateTrackDropped;
    }
    b->m_trackCount = n;
    b->m_flags = nFlags;
    // Runs from the tail forward, since copying from the front would spread the first point over
    // the whole track.
    for (uint32_t k = n; k >= 1; --k)
        track[k] = track[k - 1];
    b->m_position = p;
    track[0] = p;
}

K3DFloatVector UnitFloat(double x, double y, double z)
{
    const double l = std::sqrt(x * x + y * y + z * z);
    // A zero vector is returned as it is, which avoids a division by zero. Its product with any
    // normal is 0, and the two hit callbacks treat that value differently.
    if (l > 0)
        return K3DFloatVector((float)(x / l), (float)(y / l), (float)(z / l));
    return K3DFloatVector((float)x, (float)y, (float)z);
}

K3DFloatVector Rotated(const K3DFloatMatrix &m, const K3DFloatVector &v)
{
    K3DFloatVector r;
    m.TransformVector(r, v);
    return r;
}

// The contact in the queried world's space, with the outermost record.
void ContactInWorld(const K3DCollision::HitInfo &hit, K3DCollision::MeshCollision *pObject,
                    const K3DFloatVector &vPoint, const K3DFloatVector &vNormal, HitRecord &record)
{
    K3DCollision::MeshObjectTransform g;
    K3DCollision::GetMeshObjectTransform(g, hit, pObject);
    // The shape that reported the contact is kept beside the outermost object; duplicates are
    // recognised by the latter.
    record.m_pReported = pObject;
    record.m_pMeshObject = g.pMeshObject;
    record.m_pOwner = g.pOwner;
    record.m_vPoint = Rotated(g.rotation, vPoint);
    record.m_vPoint += g.vTranslation;
    // A normal is a direction, so it is rotated but not translated.
    record.m_vNormal = Rotated(g.rotation, vNormal);
}

int FindRecord(const HitResult &result, const K3DCollision::MeshCollision *pMeshObject)
{
    // Two parts of one outermost object count as the same hit. Returns -1 when the object has no
    // record yet.
    const HitRecord *p = result.m_records.GetBuffer();
    for (uint32_t i = 0; i < result.m_records.GetLength(); ++i)
        if (p[i].m_pMeshObject == pMeshObject)
            return (int)i;
    return -1;
}

// Newest first: the record goes in front.
bool InsertFront(HitResult &result, const HitRecord &record)
{
    const uint32_t n = result.m_records.GetLength();
    // When the list cannot grow, the new contact is dropped and the earlier records stay.
    if (result.m_records.Resize(n + 1) != 0)
        return false;
    HitRecord *p = result.m_records.GetBuffer();
    for (uint32_t i = n; i > 0; --i)
        p[i] = p[i - 1];
    p[0] = record;
    return true;
}

} // namespace

K3DBulletItemInterface::Source::~Source() = default;
K3DBulletItemInterface::BulletListener::~BulletListener() = default;
K3DBulletItemInterface::BulletController::~BulletController() = default;

K3DBulletItemInterface::K3DBulletItemInterface()
    : m_nextId(1), m_flags(0), m_maxTrackCount(2), m_colliderTrackCount(1), m_colliderRadius(0.1f),
      m_colliderClasses(0x41), m_collisionClasses(4), m_bulletLife(2.0), m_bulletFadeout(0.5), m_hitInterval(0.033),
      m_beamMaxLength(100.0)
{}

K3DBulletItemInterface::~K3DBulletItemInterface()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    ClearBullets();
    m_bullets.ReleaseBuffer();
    m_listeners.ReleaseBuffer();
}

uint64_t K3DBulletItemInterface::ColliderFilterWord(uint64_t nReset, uint32_t nColliderClasses)
{
    // Keeps bits 44 to 63 of the reset word and puts the low 22 class bits at 22 to 43, leaving
    // bits 0 to 21 zero. The default classes 0x41 give 0x10400000 in the lower field.
    const uint64_t nField = 0xFFFFFFFFFFFull; // bits 0-43
    return (nReset & ~nField) | ((uint64_t)(nColliderClasses & 0x3FFFFF) << 22);
}

Bullet *K3DBulletItemInterface::AllocateBullet()
{
    // The track lies in the same block as the bullet and has room for m_maxTrackCount as it is
    // now, so that count must not change while bullets live.
    const uint64_t nSize = BulletBlockSize(m_maxTrackCount);
    // The fill below takes a 32-bit size; the limit keeps the cast from cutting it.
    if (nSize > 0x7FFFFFFFull)
        return nullptr;
    Bullet *pBullet = static_cast<Bullet *>(nsl_stub_malloc((size_t)nSize));
    if (pBullet == nullptr)
        return nullptr;
    // Flags, age, track count, attachments and source all start at zero, and SpawnBullet relies on
    // this for the fields it does not set.
    nslFillMemory(pBullet, 0, (uint32_t)nSize);
    // The counter skips 0 after wrapping, so no bullet has id 0.
    if (m_nextId == 0)
        m_nextId = 1;
    pBullet->m_id = m_nextId++;
    return pBullet;
}

void K3DBulletItemInterface::FreeBullet(Bullet *pBullet)
{
    if (pBullet == nullptr)
        return;
    // Attached objects belong to the bullet and are deleted with it.
    for (uint32_t i = 0; i < pBullet->m_attachCount && i < maxAttachments; ++i)
        delete pBullet->m_attach[i];
    if (pBullet->m_source != nullptr)
        pBullet->m_source->ReleaseSource();
    nsl_stub_free(pBullet);
}

void K3DBulletItemInterface::ClearBullets()
{
    // The caller must hold m_lock. Pointers to bullets held elsewhere are dead afterwards;
    // FindBullet tells whether one still counts.
    Bullet **pp = m_bullets.GetBuffer();
    for (uint32_t i = 0; i < m_bullets.GetLength(); ++i)
        FreeBullet(pp[i]);
    m_bullets.Resize(0);
}

void K3DBulletItemInterface::SpawnBullets(const K3DVector *pPositions, const K3DVector *pVelocities,
                                          const float *pSizes, Source *const *ppSources, uint32_t nCount)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Rounds up to a multiple of 64: 60 bullets plus 5 new ones reserve 128 places.
    const uint64_t nNeeded = ((uint64_t)m_bullets.GetLength() + nCount + 63) / 64 * 64;
    // A reservation that cannot be had is left to the single spawns, which
    // grow the list themselves and refuse what does not fit.
    if (nNeeded <= 0x3FFFFFFFull)
        m_bullets.Reserve((uint32_t)nNeeded);
    // SpawnBullet takes m_lock again while it is held here, so the lock has to be one that the
    // same thread can enter twice.
    for (uint32_t i = 0; i < nCount; ++i)
        SpawnBullet(pPositions[i], pVelocities[i], pSizes[i], ppSources != nullptr ? ppSources[i] : nullptr);
}

Bullet *K3DBulletItemInterface::SpawnBullet(const K3DVector &vPosition, const K3DVector &vVelocity, float fpSize,
                                            Source *pSource)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    Bullet *pBullet = AllocateBullet();
    if (pBullet == nullptr)
        return nullptr;
    // The source is not yet stored at this point, so freeing the block on failure releases no
    // reference that was never taken.
    if (m_bullets.Add(pBullet) < 0)
    {
        FreeBullet(pBullet);
        return nullptr;
    }
    pBullet->m_position = vPosition;
    // The track starts with one point and count 0; the first segment appears with the first move.
    pBullet->Track()[0] = vPosition;
    pBullet->m_velocity = vVelocity;
    pBullet->m_beamLength = 0;
    pBullet->m_source = pSource;
    // Paired with ReleaseSource in FreeBullet.
    if (pSource != nullptr)
        pSource->AddSourceRef();
    pBullet->m_life = (float)m_bulletLife;
    pBullet->m_size = fpSize;
    // Listeners are told last, when the bullet is complete and listed, so they can change any of
    // its fields. They run with m_lock held.
    for (uint32_t i = 0; i < m_listeners.GetLength(); ++i)
        if (BulletListener *p = m_listeners.GetBuffer()[i])
            p->OnFire(this, pBullet);
    return pBullet;
}

int K3DBulletItemInterface::AdvanceBullet(double dt, Bullet *b)
{
    // Returns 0 when there is nothing to do, 1 when the step is made and 2 when the stopped
    // bullet's track is used up and the caller should free it. The moved bit keeps a bullet that a
    // listener has already advanced from moving twice.
    if ((b->m_flags & (stateMoved | stateKill)) != 0)
        return 0;
    K3DVector *track = b->Track();
    if ((b->m_flags & stateStopped) != 0)
    {
        // A stopped bullet stays in place while its track loses its oldest point each step. A
        // count of 6 goes to 5, 4 and 3, and the fourth step asks for release.
        if (b->m_trackCount <= 3)
            return 2;
        --b->m_trackCount;
        b->m_flags |= stateTrackDropped;
    }
    else if ((m_flags & flagLaser) != 0)
    {
        // Both beam kinds write track[1], so they need room for at least one segment.
        if (m_maxTrackCount >= 1)
        {
            K3DVector d = b->m_velocity;
            const double l = d.Length();
            if (l > 0)
                d = K3DVector(d.x / l, d.y / l, d.z / l);
            b->m_trackCount = 1;
            b->m_beamLength = (float)m_beamMaxLength;
            // For beams m_position stays at the origin, which is the older point; track[0] is the
            // far end. The whole segment is rebuilt each step, so it follows a changed position or
            // velocity.
            track[1] = b->m_position;
            track[0] = Along(b->m_position, d, m_beamMaxLength);
            b->m_flags |= stateReaimed;
        }
    }
    else if ((m_flags & flagDirection) != 0)
    {
        if (m_maxTrackCount >= 1)
        {
            const float s = (float)b->m_velocity.Length();
            if (s > 0)
            {
                b->m_trackCount = 1;
                // The beam grows by its speed per update, not per second.
                b->m_beamLength += s;
                track[1] = b->m_position;
                // Divides the speed out, since the velocity is not a unit vector. With speed 2 and
                // a length grown from 6 to 8, k is 4, and 4 times the velocity reaches 8 units.
                const double k = (1.0 / s) * b->m_beamLength;
                track[0] = Along(b->m_position, b->m_velocity, k);
                b->m_flags |= stateReaimed;
            }
        }
    }
    else
        MoveBullet(b, Along(b->m_position, b->m_velocity, dt));
    b->m_flags |= stateMoved;
    return 1;
}

void K3DBulletItemInterface::MoveBullet(Bullet *b, const K3DVector &p)
{
    // Sets the moved bit as well, so a listener that places a bullet itself replaces the move
    // Update would have made.
    MoveAlongTrack(b, p, m_maxTrackCount);
}

int32_t K3DBulletItemInterface::SphereHitCallback(K3DCollision::HitInfo &hit, const K3DFloatVector &vPoint,
                                                  const K3DFloatVector &vNormal, K3DCollision::MeshCollision *pObject,
                                                  uint32_t)
{
    HitResult &result = *static_cast<HitResult *>(hit.pUser);
    HitRecord record;
    ContactInWorld(hit, pObject, vPoint, vNormal, record);
    // Unit length makes the product below a cosine.
    record.m_vNormal = UnitFloat(record.m_vNormal.x, record.m_vNormal.y, record.m_vNormal.z);
    record.m_nSegment = result.m_nSegment;
    // Passes over surfaces facing along the travel direction. The limit 0.1 is an angle of about
    // 84 degrees, so a normal nearly square to the path is refused too. A zero direction gives 0
    // and lets the contact through.
    if (record.m_vNormal.InnerProduct(result.m_vDirection) >= 0.1f)
        return 1;
    // An object already recorded, by the sweep or at a newer track point, keeps its first contact.
    if (FindRecord(result, record.m_pMeshObject) >= 0)
        return 2;
    InsertFront(result, record);
    return (result.m_pInterface->m_flags & flagMultiHit) != 0 ? 2 : 0;
}

int32_t K3DBulletItemInterface::SweepHitCallback(K3DCollision::HitInfo &hit, const K3DFloatVector &vPoint,
                                                 const K3DFloatVector &vNormal, K3DCollision::MeshCollision *pObject,
                                                 uint32_t)
{
    HitResult &result = *static_cast<HitResult *>(hit.pUser);
    HitRecord record;
    ContactInWorld(hit, pObject, vPoint, vNormal, record);
    record.m_nSegment = result.m_nSegment;
    // The sign alone decides, so the normal needs no scaling. A bullet that has not moved has a
    // zero direction, gives 0 here and gets no sweep contact; the sphere tests can still find one.
    if (record.m_vNormal.InnerProduct(result.m_vDirection) >= 0)
        return 1;
    const int i = FindRecord(result, record.m_pMeshObject);
    // Unlike in the sphere callback, a later contact with the same object replaces the point and
    // normal.
    if (i >= 0)
    {
        result.m_records.GetBuffer()[i].m_vPoint = record.m_vPoint;
        result.m_records.GetBuffer()[i].m_vNormal = record.m_vNormal;
        return 0;
    }
    // Without multi-hit there is at most one record, and it holds the last contact accepted during
    // the sweep.
    if ((result.m_pInterface->m_flags & flagMultiHit) != 0 || result.m_records.GetLength() == 0)
        InsertFront(result, record);
    else
        result.m_records.GetBuffer()[0] = record;
    return 0;
}

void K3DBulletItemInterface::HitTest(HitResult &result, K3DCollider *pCollider, Bullet *b, const K3DMatrix &M,
                                     const K3DVector &T, float r)
{
    // One HitResult serves all bullets of an update, so the records of the previous bullet must go
    // first.
    result.m_records.Resize(0);
    result.m_nSegment = 0;
    if (pCollider == nullptr)
        return;
    const K3DVector *track = b->Track();
    // The sweep covers the newest segment from its older to its newer end, so an object lying
    // between two positions is not jumped over.
    if (b->m_trackCount >= 1)
    {
        const K3DVector a = Mapped(M, track[1], T), e = Mapped(M, track[0], T);
        result.m_vDirection = UnitFloat(e.x - a.x, e.y - a.y, e.z - a.z);
        K3DCollision::HitInfo hit;
        hit.pfnFilter = &SweepHitCallback;
        hit.pUser = &result;
        hit.nInclude = ColliderFilterWord(hit.nInclude, m_colliderClasses);
        pCollider->HitTestSweptSphere(a, e, r, hit);
    }
    // The loop reads point i + 1, which exists because i stays below the bullet's track count.
    // With 4 points asked for and a count of 2, points 0 and 1 are tested.
    const uint32_t n = m_colliderTrackCount < b->m_trackCount ? m_colliderTrackCount : b->m_trackCount;
    // Without multi-hit, one record from the sweep or an earlier point ends the search.
    for (uint32_t i = 0; i < n && ((m_flags & flagMultiHit) != 0 || result.m_records.GetLength() == 0); ++i)
    {
        const K3DVector p = Mapped(M, track[i], T), q = Mapped(M, track[i + 1], T);
        result.m_vDirection = UnitFloat(p.x - q.x, p.y - q.y, p.z - q.z);
        // The callback copies this into the record, which is how listeners learn which track point
        // was hit.
        result.m_nSegment = i;
        K3DCollision::HitInfo hit;
        hit.pfnFilter = &SphereHitCallback;
        hit.pUser = &result;
        hit.nInclude = ColliderFilterWord(hit.nInclude, m_colliderClasses);
        pCollider->HitTestSphere(p, r, hit);
    }
}

void K3DBulletItemInterface::NotifyHits(HitResult &result, const K3DFloatMatrix &Minv, const K3DFloatVector &T,
                                        Bullet *b)
{
    for (uint32_t k = 0; k < result.m_records.GetLength(); ++k)
    {
        const HitRecord record = result.m_records.GetBuffer()[k];
        // Takes the contact back to the bullets' space: with an identity matrix and T of (10, 0,
        // 0), the point (12, 0, 0) is reported as (2, 0, 0).
        const K3DFloatVector p = Rotated(Minv, record.m_vPoint - T), n = Rotated(Minv, record.m_vNormal);
        const float point[3] = {p.x, p.y, p.z}, normal[3] = {n.x, n.y, n.z};
        K3DSceneComposer::ItemSerializer *pItem = KSystem::TypedCast<K3DSceneComposer::ItemSerializer>(record.m_pOwner);
        for (uint32_t i = 0; i < m_listeners.GetLength(); ++i)
            if (BulletListener *pListener = m_listeners.GetBuffer()[i])
                pListener->OnHit(this, pItem, record.m_pMeshObject, point, normal, b, record.m_nSegment);
    }
}

void K3DBulletItemInterface::Update(K3DCollider *pCollider, const K3DMatrix &M, const K3DVector &T, float dt)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Two separate passes, so every listener has had OnBeginUpdate before the first OnUpdate. All
    // of this runs before any bullet moves, and listeners may move or mark bullets here.
    for (uint32_t i = 0; i < m_listeners.GetLength(); ++i)
        if (BulletListener *p = m_listeners.GetBuffer()[i])
            p->OnBeginUpdate(this, dt, m_bullets.GetBuffer(), m_bullets.GetLength());
    for (uint32_t i = 0; i < m_listeners.GetLength(); ++i)
        if (BulletListener *p = m_listeners.GetBuffer()[i])
            p->OnUpdate(this, dt, m_bullets.GetBuffer(), m_bullets.GetLength());

    HitResult result;
    result.m_pInterface = this;
    K3DMatrix inverse;
    inverse.InverseOf(M);
    const K3DFloatMatrix Minv(inverse);
    const K3DFloatVector Tf((float)T.x, (float)T.y, (float)T.z);
    bool bFreed = false;
    // Leaves a null in the list instead of closing the gap, so the indexes stay valid until the
    // loop is done.
    const auto release = [&](uint32_t i) {
        FreeBullet(m_bullets.GetBuffer()[i]);
        m_bullets.GetBuffer()[i] = nullptr;
        bFreed = true;
    };
    // Length and buffer are read anew each time, as a listener that spawns from OnHit can make the
    // list grow. Bullets added that way are stepped in this same pass.
    for (uint32_t i = 0; i < m_bullets.GetLength(); ++i)
    {
        Bullet *b = m_bullets.GetBuffer()[i];
        if (b == nullptr)
            continue;
        // A killed bullet goes without a move, a hit test or a fade-out.
        if ((b->m_flags & stateKill) != 0)
        {
            release(i);
            continue;
        }
        // A listener has already moved this bullet, so only the shrinking of a stopped track is
        // left. It follows the same rule as AdvanceBullet, which would return 0 here.
        if ((b->m_flags & stateMoved) != 0)
        {
            if ((b->m_flags & stateStopped) != 0)
            {
                if (b->m_trackCount <= 3)
                {
                    release(i);
                    continue;
                }
                --b->m_trackCount;
                b->m_flags |= stateTrackDropped;
            }
        }
        else if ((b->m_flags & stateStopped) == 0 && (m_flags & (flagLaser | flagDirection)) == 0)
            MoveAlongTrack(b, Along(b->m_position, b->m_velocity, dt), m_maxTrackCount);
        else if (AdvanceBullet(dt, b) == 2)
        {
            release(i);
            continue;
        }
        // Ending and stopped bullets hit nothing more, and a piercing bullet is left out until its
        // hit interval is over.
        if ((b->m_flags & (stateNoHitTest | stateEnding | stateHitFlash | stateStopped)) == 0 &&
            (m_flags & flagCollider) != 0)
        {
            // The radius grows with the bullet: 0.1 at size 2 tests with 0.2.
            HitTest(result, pCollider, b, M, T, m_colliderRadius * b->m_size);
            if (result.m_records.GetLength() != 0)
            {
                // The state changes before the listeners are called, so they see the bullet as
                // already stopped or marked and may still alter it.
                if ((m_flags & flagPierce) != 0)
                    MarkHit(b);
                else
                    b->m_flags |= stateStopped;
                NotifyHits(result, Minv, Tf, b);
                if ((m_flags & (flagDirection | flagLaser)) != 0)
                {
                    K3DVector d = b->m_velocity;
                    const double l = d.Length();
                    if (l > 0)
                        d = K3DVector(d.x / l, d.y / l, d.z / l);
                    const K3DFloatVector &h = result.m_records.GetBuffer()[0].m_vPoint;
                    b->m_beamLength = (float)(d.x * (h.x - b->m_position.x) + d.y * (h.y - b->m_position.y) +
                                              d.z * (h.z - b->m_position.z));
                    b->Track()[0] = Along(b->m_position, d, b->m_beamLength);
                }
            }
        }
        b->m_age += dt;
        b->m_stateTime += dt;
        b->m_flags &= ~stateTransient;
        // The hit test comes earlier in the step than this. With steps of 0.016 and an interval of
        // 0.033, a hit in step 1 reaches 0.016, 0.032 and 0.048, the mark goes in step 3, and
        // testing resumes in step 4.
        if ((b->m_flags & stateHitFlash) != 0 && b->m_stateTime >= m_hitInterval)
            b->m_flags &= ~stateHitFlash;
        // The timer restarts at zero, so the fade-out is measured from the end of life. An ending
        // bullet keeps moving while it fades.
        if ((b->m_flags & stateEnding) == 0 && b->m_age >= b->m_life)
        {
            b->m_flags = (b->m_flags | stateEnding) & ~stateHitFlash;
            b->m_stateTime = 0;
        }
        // With a fade-out of 0 this frees the bullet in the very step in which its life ends.
        if ((b->m_flags & stateEnding) != 0 && b->m_stateTime >= m_bulletFadeout)
            release(i);
    }
    // Closes the gaps while keeping the firing order.
    if (bFreed)
    {
        Bullet **pp = m_bullets.GetBuffer();
        uint32_t n = 0;
        for (uint32_t i = 0; i < m_bullets.GetLength(); ++i)
            if (pp[i] != nullptr)
                pp[n++] = pp[i];
        m_bullets.Resize(n);
    }
    result.m_records.ReleaseBuffer();
}

void K3DBulletItemInterface::RegisterCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    // With registration off, the listeners are not called either.
    if (pCollision == nullptr || (m_flags & flagCollision) == 0 || m_colliderTrackCount == 0)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    pCollision->PushTransformation();
    // Bullet positions go in untransformed. The push above and the pop at the end keep this from
    // affecting what is registered next.
    pCollision->SetMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), nullptr, 0);
    pCollision->SetAttributeBits(m_collisionClasses);
    for (uint32_t i = 0; i < m_listeners.GetLength(); ++i)
        if (BulletListener *p = m_listeners.GetBuffer()[i])
            p->OnRegisterCollision(pScene, pCollision, this, m_bullets.GetBuffer(), m_bullets.GetLength());
    KSystem::KArray<K3DFloatVector4> vertices;
    for (uint32_t i = 0; i < m_bullets.GetLength(); ++i)
    {
        Bullet *b = m_bullets.GetBuffer()[i];
        if (b == nullptr)
            continue;
        // The bit works once: the bullet is left out of this registration and returns at the next.
        if ((b->m_flags & stateSkipCollision) != 0)
        {
            b->m_flags &= ~stateSkipCollision;
            continue;
        }
        const uint32_t n = m_colliderTrackCount < b->m_trackCount ? m_colliderTrackCount : b->m_trackCount;
        const float r = m_colliderRadius * b->m_size;
        // Fewer than two points make no line, so the bullet is registered as a sphere. It brings
        // its own radius, hence the margin of 0.
        if (n < 2)
        {
            pCollision->SetMargin(0);
            const K3DVector &p = b->m_position;
            pCollision->AddSphere(K3DFloatVector((float)p.x, (float)p.y, (float)p.z), r, i);
            continue;
        }
        // If the array cannot grow, just this bullet is left out.
        if (vertices.Resize(n) != 0)
            continue;
        for (uint32_t k = 0; k < n; ++k)
        {
            const K3DVector &p = b->Track()[k];
            K3DFloatVector4 &v = vertices.GetBuffer()[k];
            v.x = (float)p.x;
            v.y = (float)p.y;
            v.z = (float)p.z;
            v.w = 0;
        }
        // The strip itself has no thickness; the margin gives it the bullet's radius. It is set to
        // 0 again after the loop.
        pCollision->SetMargin(r);
        pCollision->AddIndexedPrimitiveList(nullptr, 0, primitiveLineStrip, 0, n, vertices.GetBuffer(), nullptr,
                                            nullptr, nullptr, nullptr);
    }
    pCollision->SetMargin(0);
    pCollision->PopTransformation();
}

void K3DBulletItemInterface::NotifyRenderScene(K3DScene *pScene)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_listeners.GetLength(); ++i)
        if (BulletListener *p = m_listeners.GetBuffer()[i])
            p->OnRenderScene(pScene, this, m_bullets.GetBuffer(), m_bullets.GetLength());
}

bool K3DBulletItemInterface::ContainsBullet(const Bullet *pBullet)
{
    // Compares addresses without reading through pBullet, so a pointer to a freed bullet may be
    // passed. A new bullet can reuse the address, which FindBullet rules out by the id.
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_bullets.GetLength(); ++i)
        if (m_bullets.GetBuffer()[i] == pBullet)
            return true;
    return false;
}

Bullet *K3DBulletItemInterface::FindBullet(const Bullet *pBullet, uint32_t nId)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // The id is read from the listed bullet after the addresses match, never from the caller's
    // pointer.
    for (uint32_t i = 0; i < m_bullets.GetLength(); ++i)
        if (Bullet *b = m_bullets.GetBuffer()[i]; b == pBullet && b != nullptr && b->m_id == nId)
            return b;
    return nullptr;
}

bool K3DBulletItemInterface::AttachObject(Bullet *b, NSLObject *pObject)
{
    // On success the bullet owns the object and deletes it; on false it stays with the caller.
    if (b == nullptr || pObject == nullptr || b->m_attachCount >= maxAttachments)
        return false;
    b->m_attach[b->m_attachCount++] = pObject;
    return true;
}

NSLObject *K3DBulletItemInterface::FindAttachment(Bullet *b, const NSLRuntimeClass *pClass)
{
    for (uint32_t i = 0; b != nullptr && i < b->m_attachCount && i < maxAttachments; ++i)
        if (b->m_attach[i] != nullptr && b->m_attach[i]->IsKindOf(pClass))
            return b->m_attach[i];
    return nullptr;
}

void K3DBulletItemInterface::EndBullet(Bullet *b)
{
    // A second call must not restart the fade-out. EndBullet and MarkHit share m_stateTime, so a
    // bullet is either ending or marked as hit, not both.
    if ((b->m_flags & stateEnding) != 0)
        return;
    b->m_stateTime = 0;
    b->m_flags = (b->m_flags & ~stateHitFlash) | stateEnding;
}

void K3DBulletItemInterface::MarkHit(Bullet *b)
{
    // Ignored while ending, since resetting the timer would prolong the fade-out, and while
    // already marked, so the hit interval runs from the first hit.
    if ((b->m_flags & (stateEnding | stateHitFlash)) != 0)
        return;
    b->m_stateTime = 0;
    b->m_flags |= stateHitFlash;
}

void K3DBulletItemInterface::AddListener(BulletListener *pListener)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // The list neither owns its listeners nor looks for duplicates: one added twice is called
    // twice and must be removed twice.
    m_listeners.Add(pListener);
}

void K3DBulletItemInterface::RemoveListener(BulletListener *pListener)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    BulletListener **pp = m_listeners.GetBuffer();
    const uint32_t n = m_listeners.GetLength();
    for (uint32_t i = 0; i < n; ++i)
        if (pp[i] == pListener)
        {
            // Shifts the rest down so the remaining listeners keep their calling order.
            for (uint32_t k = i + 1; k < n; ++k)
                pp[k - 1] = pp[k];
            m_listeners.Resize(n - 1);
            return;
        }
}

K3DBulletItemInterface::BulletListener *K3DBulletItemInterface::GetListener(uint32_t i)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return i < m_listeners.GetLength() ? m_listeners.GetBuffer()[i] : nullptr;
}

void K3DBulletItemInterface::SetMaxTrackCount(int32_t n)
{
    if (n <= 0)
        return;
    const uint32_t nCount = (uint32_t)n > maxTrackCountLimit ? (uint32_t)maxTrackCountLimit : (uint32_t)n;
    // An unchanged count returns early and so spares the live bullets.
    if (nCount == m_maxTrackCount)
        return;
    // The update and the listeners hold m_lock while they use bullets, so
    // the store is discarded under it too (after the engine-wide mutex, the
    // order every caller keeps).
    KSystem::LockGlobalMutex(-1);
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        // Count and bullets change under one lock. A bullet kept from a smaller count would have
        // its track written past the end of its block.
        m_maxTrackCount = nCount;
        ClearBullets();
    }
    KSystem::UnlockGlobalMutex();
}

} // namespace KovaraGL
