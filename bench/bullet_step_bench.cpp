// The bullet store's step of 4,096 free bullets (track of 8, no hit test,
// no listener) against a plain loop over plain structs doing the same
// advance, track shift and aging with the same arithmetic; the results are
// compared bit for bit.  Also the step with a bullet drawer handing every
// bullet to a target that only counts them.
#include "bench_timing.h"

#include "threed/procedural/k3d_bullet_draw_controller.h"
#include "threed/procedural/k3d_bullet_item.h"

#include <cstdio>
#include <cstring>
#include <vector>

using namespace KovaraGL;

namespace {

// Races two versions of the same bullet motion and then times the store with drawing added. Each
// round of main fills a new store, steps it, rebuilds the plain list from the same start values,
// runs PlainStep over it and compares the two end states. Fill and StartVelocity fix the start
// values, so the setup code for the plain list has to mirror them. The last part repeats the steps
// with a draw controller attached that feeds CountingTarget.
const uint32_t kBullets = 4096;
const uint32_t kTrack = 8;
const int kSteps = 600;
const float kDt = 0.016f;

struct PlainBullet
{
    double position[3];
    double velocity[3];
    // Slot 0 holds the current position and slots 1 to kTrack the older ones, hence the extra
    // element: nTrack may reach 8 and is itself a valid index.
    double track[kTrack + 1][3];
    uint32_t nTrack;
    uint32_t nFlags;
    float age;
    float stateTime;
    float life;
};

// Depends on the index alone, so the store and the plain list get identical velocities without
// sharing data. Bullet 20 gets (1.25, -1.0, 0.875), as 20 % 17 is 3, 20 % 5 is 0 and 20 % 11 is 9.
K3DVector StartVelocity(uint32_t i)
{
    return K3DVector(0.5 + (i % 17) * 0.25, -1.0 + (i % 5) * 0.5, 2.0 - (i % 11) * 0.125);
}

void PlainStep(std::vector<PlainBullet> &list, float dt)
{
    for (PlainBullet &b : list)
    {
        double p[3];
        // The float step is widened before the multiplication, so the sum is done in double. A
        // double literal 0.016 would differ slightly from the widened 0.016f and give other
        // positions.
        for (int k = 0; k < 3; ++k)
            p[k] = b.position[k] + b.velocity[k] * (double)dt;
        // The count grows by one a step until the track is full: the ninth step makes it 9, which
        // is put back to 8 and flagged.
        if (++b.nTrack > kTrack)
        {
            b.nTrack = kTrack;
            b.nFlags |= 0x400;
        }
        // Shifts from the oldest slot down, so that each copy reads a slot not yet overwritten.
        // Going upwards would spread slot 0 over the whole track.
        for (uint32_t k = b.nTrack; k >= 1; --k)
            std::memcpy(b.track[k], b.track[k - 1], sizeof(b.track[k]));
        // Slot 0 may change only after the shift, which has just moved its old value to slot 1.
        for (int k = 0; k < 3; ++k)
            b.position[k] = b.track[0][k] = p[k];
        b.age += dt;
        b.stateTime += dt;
        b.nFlags &= ~0xF00u;
        // Bit 0x2 lets the expiry happen once, so stateTime restarts a single time. With a life of
        // 1000 and 600 steps of 0.016 the age ends near 9.6, and this branch is not taken in the
        // benchmark.
        if ((b.nFlags & 0x2) == 0 && b.age >= b.life)
        {
            b.nFlags |= 0x2;
            b.stateTime = 0;
        }
    }
}

// Counts what it is handed.
class CountingTarget : public KSystem::KObject, public K3DParticleRenderTarget
{
public:
    bool GetAnimationLength(double &rSeconds) override
    {
        rSeconds = 0;
        return false;
    }
    int32_t GetAnimationFrameCount() override { return 1; }
    void GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset) override
    {
        rotation = K3DMatrix(1, 1, 1);
        vOffset = K3DVector(0, 0, 0);
    }
    void SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *, const uint32_t *, const Color3D *, const float *,
                            const K3DFloatVector4 *, const float *) override
    {
        m_nSprites += nCount;
    }
    bool IsInstanceTarget() override { return false; }
    void SetParticleInstances(uint32_t, const K3DFloatVector4 *, const Range *, const uint32_t *, const Color3D *,
                              const K3DFloatMatrix *) override
    {}
    uint64_t m_nSprites = 0;
};

// The start position (i * 0.01, 0, 0) and the life of 1000 are repeated by hand in main for the
// plain list; change both together or the comparison fails.
void Fill(K3DBulletItemInterface &store)
{
    store.SetMaxTrackCount((int32_t)kTrack);
    store.SetBulletLife(1000);
    for (uint32_t i = 0; i < kBullets; ++i)
        store.SpawnBullet(K3DVector(i * 0.01, 0, 0), StartVelocity(i), 1.0f, nullptr);
}

} // namespace

int main()
{
    const K3DMatrix identity(1, 1, 1);
    const K3DVector zero(0, 0, 0);
    // Setup and comparison outside the timed part: only the 600 steps.
    bool bEqual = true;
    double storeTime = -1, plainTime = -1;
    std::vector<PlainBullet> plain(kBullets);
    for (int round = 0; round < 5; ++round)
    {
        // A new store each round starts again from age zero and the spawn positions, so every
        // round does the same work.
        K3DBulletItemInterface store;
        Fill(store);
        double start = Now();
        for (int s = 0; s < kSteps; ++s)
            store.Update(nullptr, identity, zero, kDt);
        storeTime = Best(storeTime, Now() - start);

        for (uint32_t i = 0; i < kBullets; ++i)
        {
            // Wipes the track, age and flags left by the round before, and sets y and z of the
            // position to zero as in Fill. The struct holds only numbers, so clearing its bytes is
            // valid.
            std::memset(&plain[i], 0, sizeof(PlainBullet));
            const K3DVector v = StartVelocity(i);
            // Slot 0 of the track needs the start position too, because the first step copies it
            // to slot 1.
            plain[i].position[0] = plain[i].track[0][0] = i * 0.01;
            plain[i].velocity[0] = v.x;
            plain[i].velocity[1] = v.y;
            plain[i].velocity[2] = v.z;
            plain[i].life = 1000.0f;
        }
        start = Now();
        for (int s = 0; s < kSteps; ++s)
            PlainStep(plain, kDt);
        plainTime = Best(plainTime, Now() - start);

        for (uint32_t i = 0; i < kBullets; ++i)
        {
            const K3DBulletItemInterface::Bullet *b = store.GetBullet(i);
            // Exact equality holds only while both sides do the same operations in the same
            // precision and order. The null test comes before the first access, and one mismatch
            // keeps bEqual false for the remaining rounds. After 600 steps the last track slot
            // holds the position of eight steps earlier.
            bEqual = bEqual && b != nullptr && b->m_trackCount == plain[i].nTrack && b->m_age == plain[i].age &&
                     b->m_position.x == plain[i].position[0] && b->m_position.y == plain[i].position[1] &&
                     b->m_position.z == plain[i].position[2] && b->Track()[kTrack].x == plain[i].track[kTrack][0] &&
                     b->Track()[kTrack].z == plain[i].track[kTrack][2];
        }
    }
    const double storeOnly = storeTime;

    CountingTarget target;
    // Filling the item and attaching the drawer happen inside the lambda, so the time per step
    // printed below carries a share of them.
    const double drawTime = BestOf(5, [&] {
        K3DBulletItemSerializer item;
        Fill(item);
        K3DBulletDrawController *pDrawer = new K3DBulletDrawController;
        item.AddController(pDrawer);
        pDrawer->SetRenderTarget(&target);
        for (int s = 0; s < kSteps; ++s)
        {
            // The qualified call runs the base class's step even if the serializer overrides
            // Update, which keeps it the same step as in the first part; drawing is then requested
            // separately.
            item.K3DBulletItemInterface::Update(nullptr, identity, zero, kDt);
            item.NotifyRenderScene(nullptr);
        }
        // Detaches the target, which lives outside the lambda, before the item goes out of scope.
        pDrawer->SetRenderTarget(nullptr);
    });
    std::printf("bullet-step results equal: %s (%llu sprites drawn)\n", bEqual ? "yes" : "no",
                (unsigned long long)target.m_nSprites);
    // Plain time over store time, so a larger number favours the store: 3 ms against 2 ms prints
    // 1.50.
    std::printf("bullet-step/plain-loop: %.2f\n", storeOnly > 0 ? plainTime / storeOnly : 0.0);
    std::printf("bullet-step/with-drawer: %.3f\n", drawTime * 1000.0 / kSteps);
    return bEqual ? 0 : 1;
}
