// The bullet cases of procedural_peer_dump: the paired volleys of moved,
// rotated and zoomed batteries, and free bullets swept through a real
// collision world.
#include "tests/threed_procedural/helpers/bullet_peer_dump.h"
#include "tests/threed_procedural/support/bullet_run.h"

#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/procedural/k3d_battery_item.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/scene/k3d_collision.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace KovaraGL;

namespace procedural_peer {

namespace {

typedef K3DSceneComposer SC;
typedef K3DBulletItemInterface Store;

struct Draw
{
    uint32_t state = 20261228;
    // In [-1, 1).
    double Next()
    {
        state = state * 251 + 9685387;
        return (double)(int32_t)state / 2147483648.0;
    }
    double Between(double a, double b) { return a + (b - a) * (Next() + 1) / 2; }
    K3DVector Vector(double s) { return K3DVector(Next() * s, Next() * s, Next() * s); }
    // A point within s of c along each axis.
    K3DVector Near(const K3DVector &c, double s)
    {
        K3DVector v = Vector(s);
        v += c;
        return v;
    }
};

void PutVector(FILE *pOut, const char *pszTag, const K3DVector &v)
{
    std::fprintf(pOut, "%s %.17g %.17g %.17g\n", pszTag, v.x, v.y, v.z);
}

// Notes the hit records of one update.
class HitNotes : public Store::BulletController
{
public:
    HitNotes() : BulletController(L"hit_notes") {}
    void OnFire(Store *, Store::Bullet *) override {}
    void OnHit(Store *, SC::ItemSerializer *, K3DCollision::MeshCollision *pObject, const float *p, const float *n,
               Store::Bullet *, uint32_t) override
    {
        m_hits.push_back(Hit{{p[0], p[1], p[2]}, {n[0], n[1], n[2]}, pObject != nullptr ? pObject->nId : ~0u});
    }
    void OnBeginUpdate(Store *, float, Store::Bullet *const *, uint32_t) override {}
    void OnUpdate(Store *, float, Store::Bullet *const *, uint32_t) override {}
    void OnRegisterCollision(K3DScene *, K3DCollision *, Store *, Store::Bullet *const *, uint32_t) override {}
    void OnRenderScene(K3DScene *, Store *, Store::Bullet *const *, uint32_t) override {}

    struct Hit
    {
        float p[3];
        float n[3];
        uint32_t nId;
    };
    std::vector<Hit> m_hits;
};

// Numbers as the bits of their storage, so the peer sees them exactly.
void PutBits(FILE *pOut, double v)
{
    uint64_t n;
    std::memcpy(&n, &v, sizeof(n));
    std::fprintf(pOut, " %016llx", (unsigned long long)n);
}

void PutBits(FILE *pOut, float v)
{
    uint32_t n;
    std::memcpy(&n, &v, sizeof(n));
    std::fprintf(pOut, " %08x", (unsigned)n);
}

void PutBits(FILE *pOut, const K3DVector &v)
{
    PutBits(pOut, v.x);
    PutBits(pOut, v.y);
    PutBits(pOut, v.z);
}

void PutBits(FILE *pOut, const K3DMatrix &m)
{
    for (double v : {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22})
        PutBits(pOut, v);
}

} // namespace

// "b PATTERN N SPEED" (0 odd, 1 even), "m" with the nine elements of the
// battery's world matrix, "o X Y Z" its world position, "d" and "s" the
// direction and sub-direction in battery space, then "v X Y Z PX PY PZ" per
// bullet: velocity and position in firing order.
int DumpVolleys(FILE *pOut, int nCount)
{
    Draw draw;
    for (int i = 0; i < nCount; ++i)
    {
        K3DCompositionManager manager;
        SC composer{&manager};
        SC::CompositionInfo info;
        info.SetFrameRate(60, 1);
        SC::Composition comp{&composer, &info, nullptr, 0};
        K3DBulletItemSerializer *pShots = new K3DBulletItemSerializer;
        K3DBatteryItemSerializer *pGun = new K3DBatteryItemSerializer;
        if (comp.AddChild(&comp, pShots, L"shots") != 0 || comp.AddChild(&comp, pGun, L"gun") != 0)
            return 4;
        pGun->SetParameterString(K3DBatteryItemSerializer::paramBulletItem, L"shots");
        const bool bOdd = (i & 1) == 0;
        const int n = 1 + i % 9;
        const double speed = draw.Between(0.5, 40);
        pGun->SetParameterString(K3DBatteryItemSerializer::paramScatterType, bOdd ? L"odd_x_way" : L"event_x_way");
        pGun->SetParameterInteger(K3DBatteryItemSerializer::paramFireCount, n);
        pGun->SetParameterReal(K3DBatteryItemSerializer::paramSpeed, speed);
        K3DQuaternion q;
        double l = 0;
        do
        {
            q = K3DQuaternion(draw.Next(), draw.Next(), draw.Next(), draw.Next());
            l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        } while (l < 0.1);
        q = K3DQuaternion(q.w / l, q.x / l, q.y / l, q.z / l);
        const double zoom = draw.Between(0.25, 4);
        pGun->SetParameterVector(0, draw.Vector(50));
        pGun->SetParameterMatrix(1, K3DMatrix(q));
        pGun->SetParameterVector(2, K3DVector(zoom, zoom, zoom));
        // Directions more than 5 degrees from parallel, at most 40 apart.
        K3DVector d, s;
        for (;;)
        {
            d = draw.Vector(1);
            s = draw.Vector(1);
            const double a = d.Length(), b = s.Length();
            if (a < 0.1 || b < 0.1)
                continue;
            const double c = d.InnerProduct(s) / (a * b);
            if (c < std::cos(5 * 3.14159265358979323846 / 180) && c > std::cos(40 * 3.14159265358979323846 / 180))
                break;
        }
        pGun->SetParameterVector(K3DBatteryItemSerializer::paramDirection, d);
        pGun->SetParameterVector(K3DBatteryItemSerializer::paramSubDirection, s);
        pGun->Update(nullptr, 16);
        K3DMatrix M;
        K3DVector T;
        pGun->SC::ItemCommonSerializer::GetGlobalTransform(M, T);
        std::fprintf(pOut, "b %d %d %.17g\n", bOdd ? 0 : 1, n, speed);
        std::fprintf(pOut, "m %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", M.m00, M.m01, M.m02, M.m10,
                     M.m11, M.m12, M.m20, M.m21, M.m22);
        PutVector(pOut, "o", T);
        PutVector(pOut, "d", d);
        PutVector(pOut, "s", s);
        for (uint32_t k = 0; k < pShots->GetBulletCount(); ++k)
        {
            const Store::Bullet *b = pShots->GetBullet(k);
            std::fprintf(pOut, "v %.17g %.17g %.17g %.17g %.17g %.17g\n", b->m_velocity.x, b->m_velocity.y,
                         b->m_velocity.z, b->m_position.x, b->m_position.y, b->m_position.z);
        }
    }
    return 0;
}

// "w CX CY CZ R BX BY BZ" once: the sphere (id 1) and the box of half
// extent 1 (id 2) of the world; then per sample "s PX PY PZ VX VY VZ RADIUS"
// (one update of dt 1 sweeps the bullet from P to P + V) and a line per hit
// record, "h X Y Z NX NY NZ ID", or "n" when there is none.
int DumpSweeps(FILE *pOut, int nCount)
{
    const K3DFloatVector centre(1.5f, -0.5f, 2.0f), box(41.5f, -0.5f, 2.0f);
    const float R = 2.0f;
    K3DCollision world;
    if (world.AddSphere(centre, R, 1) != 0 || world.AddBox(box, K3DFloatVector(1, 1, 1), 2) != 0)
        return 4;
    std::fprintf(pOut, "w %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", centre.x, centre.y, centre.z, R, box.x, box.y, box.z);
    Draw draw;
    const K3DVector c(centre.x, centre.y, centre.z);
    for (int i = 0; i < nCount; ++i)
    {
        Store store;
        HitNotes notes;
        store.AddListener(&notes);
        store.SetInterfaceFlags(Store::flagCollider);
        store.SetColliderTrackCount(0);
        store.SetColliderRadius(1.0f);
        const float size = (float)draw.Between(0.05, 1.5);
        const K3DVector p = draw.Near(c, 6);
        // Most samples aim near the sphere, some anywhere.
        K3DVector v = draw.Near(c, (i % 4) == 3 ? 6 : 3);
        v -= p;
        const double l = v.Length();
        const double length = draw.Between(0.2, 1.6) * l;
        if (l > 0)
            v = K3DVector(v.x / l * length, v.y / l * length, v.z / l * length);
        if (store.SpawnBullet(p, v, size, nullptr) == nullptr)
            return 5;
        store.Update(&world, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 1.0f);
        std::fprintf(pOut, "s %.17g %.17g %.17g %.17g %.17g %.17g %.9g\n", p.x, p.y, p.z, v.x, v.y, v.z, (double)size);
        if (notes.m_hits.empty())
            std::fprintf(pOut, "n\n");
        for (const HitNotes::Hit &h : notes.m_hits)
            std::fprintf(pOut, "h %.9g %.9g %.9g %.9g %.9g %.9g %u\n", h.p[0], h.p[1], h.p[2], h.n[0], h.n[1], h.n[2],
                         h.nId);
        store.RemoveListener(&notes);
    }
    return 0;
}

// The reference run of support/bullet_run.h for nCount frames, every
// number as the bits of its storage (doubles 16 hex digits, floats 8):
// "seed S"; per battery "g INDEX ITEM PATTERN N INTERVAL" and "gv" with its
// direction, sub-direction, speed, thickness, scatter and cone angles, world
// matrix and position; "r" with the beam battery's matrix and offset in
// item b's space; then per frame "f FRAME" with the beam battery's
// direction, and per bullet "b ITEM ID FLAGS TRACKCOUNT" with its age, state
// time, beam length (floats), position, velocity and track points 0 to
// track count; at the end "state" with the generator's state word.
int DumpRun(FILE *pOut, int nCount)
{
    const uint32_t nSeed = 12345;
    procedural_test::BulletRun run(nSeed);
    std::fprintf(pOut, "seed %u\n", nSeed);
    for (int i = 0; i < procedural_test::BulletRun::gunCount; ++i)
    {
        K3DBatteryItemSerializer *p = run.guns[i];
        const procedural_test::BulletRun::Gun &g = procedural_test::BulletRun::Guns()[i];
        std::fprintf(pOut, "g %d %ls %ls %d %u\n", i, g.pwszTarget, g.pwszPattern, g.n, g.nInterval);
        K3DVector d, s;
        p->GetParameterVector(d, p->paramDirection);
        p->GetParameterVector(s, p->paramSubDirection);
        K3DMatrix M;
        K3DVector T;
        p->SC::ItemCommonSerializer::GetGlobalTransform(M, T);
        std::fprintf(pOut, "gv");
        PutBits(pOut, d);
        PutBits(pOut, s);
        for (int k = p->paramSpeed; k <= p->paramConeAngle; ++k)
            PutBits(pOut, p->GetParameterReal(k));
        PutBits(pOut, M);
        PutBits(pOut, T);
        std::fprintf(pOut, "\n");
    }
    {
        K3DMatrix M;
        K3DVector T;
        run.shots[1]->RelativeTransform(M, T, run.guns[procedural_test::BulletRun::beamGun]);
        std::fprintf(pOut, "r");
        PutBits(pOut, M);
        PutBits(pOut, T);
        std::fprintf(pOut, "\n");
    }
    for (int frame = 0; frame < nCount; ++frame)
    {
        const K3DVector d = run.Step(frame);
        std::fprintf(pOut, "f %d", frame);
        PutBits(pOut, d);
        std::fprintf(pOut, "\n");
        for (int k = 0; k < 2; ++k)
            for (uint32_t i = 0; i < run.shots[k]->GetBulletCount(); ++i)
            {
                const Store::Bullet *b = run.shots[k]->GetBullet(i);
                std::fprintf(pOut, "b %d %u %x %u", k, b->m_id, b->m_flags, b->m_trackCount);
                PutBits(pOut, b->m_age);
                PutBits(pOut, b->m_stateTime);
                PutBits(pOut, b->m_beamLength);
                PutBits(pOut, b->m_position);
                PutBits(pOut, b->m_velocity);
                for (uint32_t t = 0; t <= b->m_trackCount; ++t)
                    PutBits(pOut, b->Track()[t]);
                std::fprintf(pOut, "\n");
            }
    }
    std::fprintf(pOut, "state %08x\n", (unsigned)run.manager.GetRandomGenerator().GetState());
    return 0;
}

} // namespace procedural_peer
