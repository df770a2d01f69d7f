// The battery item: its parameter table, enable rules and document
// element, the fire timer and the frames of a step, the volley sizes and
// directions of the seven patterns, the random draws from the manager's
// generator, beam tracking (a reused block is not re-aimed), the target
// resolution, the volley-size caps, and batteries of two compositions
// firing on parallel threads while another changes the track count (the
// lock order and freed blocks watched).
#include <gtest/gtest.h>

#include "codec/kcl_randomizer.h"
#include "support/bullet_run.h"
#include "support/lock_order_recorder.h"
#include "support/parameter_tables.h"
#include "support/scripted_collider.h"
#include "tests/support/poisoned_heap.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_battery_item.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_marker_item.h"

#include <atomic>
#include <cstring>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace KovaraGL;
using namespace procedural_test;
typedef K3DSceneComposer SC;
typedef K3DBatteryItemSerializer Battery;
typedef K3DBulletItemSerializer Shots;

namespace {

const double kPi = 3.14159265358979323846;

const ParameterRow kBatteryRows[] = {
    {L"bullet_item", SC::typeString, 0x1004, L"弾アイテム"},
    {L"interval", SC::typeInteger, 0x1000, L"発射間隔"},
    {L"fire_count", SC::typeInteger, 0x1000, L"発射数"},
    {L"scatter_type", SC::typeString, 0x101C, L"撒布タイプ"},
    {L"direction", SC::typeDirection, 0x1000, L"方向"},
    {L"sub_direction", SC::typeDirection, 0x1000, L"副方向"},
    {L"speed", SC::typeReal, 0x1000, L"速度"},
    {L"thickness", SC::typeReal, 0x1040, L"太さ"},
    {L"scatter_angle", SC::typeReal, 0x1000, L"撒布範囲角"},
    {L"cone_angle", SC::typeReal, 0x1000, L"円錐角"},
};

struct Scene
{
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};
    Shots *pShots = nullptr;
    Battery *pBattery = nullptr;

    Scene()
    {
        info.SetFrameRate(60, 1);
        pShots = new Shots;
        EXPECT_EQ(0, comp.AddChild(&comp, pShots, L"shots"));
        EXPECT_EQ(0, comp.AddChild(&comp, new K3DMarkerItemSerializer, L"marker"));
        pBattery = AddBattery(L"gun");
    }
    Battery *AddBattery(const wchar_t *pwszId)
    {
        Battery *p = new Battery;
        EXPECT_EQ(0, comp.AddChild(&comp, p, pwszId));
        p->SetParameterString(Battery::paramBulletItem, L"shots");
        return p;
    }
};

} // namespace

TEST(BatteryItem, TableDefaultsAndEnableRules)
{
    Scene s;
    Battery &b = *s.pBattery;
    ExpectParameterRows(b, 19, kBatteryRows);
    EXPECT_EQ(std::wstring(L"battery"), b.GetTypeId());
    double lo = -1, hi = -1;
    EXPECT_TRUE(b.GetParameterRange(26, lo, hi));
    EXPECT_EQ(0.0, lo);
    EXPECT_EQ(1.0, hi);
    EXPECT_EQ(10, b.GetParameterInteger(20));
    EXPECT_EQ(1, b.GetParameterInteger(21));
    EXPECT_EQ(std::wstring(L"1way"), b.GetParameterString(22));
    K3DVector v;
    b.GetParameterVector(v, 23);
    EXPECT_EQ(1.0, v.z);
    b.GetParameterVector(v, 24);
    EXPECT_EQ(1.0, v.x);
    EXPECT_EQ(10.0, b.GetParameterReal(25));
    EXPECT_EQ(1.0, b.GetParameterReal(26));
    EXPECT_EQ(3.0, b.GetParameterReal(27));
    EXPECT_EQ(15.0, b.GetParameterReal(28));
    EXPECT_EQ(std::wstring(L"砲台設定"), b.GetParameterGroupName(1));
    EXPECT_NE(0u, b.GetFlags() & K3DSceneItem::flagUpdated);

    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(b.GetParameterOptions(22, options));
    ASSERT_EQ(7u, options.GetLength());
    EXPECT_EQ(std::wstring(L"event_x_way"), options.GetAt(3)->GetTerminatedText());
    KSystem::KObjectArray<KSystem::KString> items;
    EXPECT_TRUE(b.GetParameterOptions(19, items));
    ASSERT_EQ(1u, items.GetLength());
    EXPECT_EQ(std::wstring(L"shots"), items.GetAt(0)->GetTerminatedText());

    const bool sub[7] = {false, false, true, true, true, false, false};
    const bool scatter[7] = {false, false, false, false, true, true, true};
    for (int t = 0; t < 7; ++t)
    {
        b.SetParameterString(22, Battery::s_scatterNames[t]);
        EXPECT_EQ(t, b.GetScatterType());
        EXPECT_EQ(sub[t], b.IsParameterEnabled(24)) << t;
        EXPECT_EQ(scatter[t], b.IsParameterEnabled(27)) << t;
        EXPECT_EQ(t == 6, b.IsParameterEnabled(28)) << t;
        for (int i = 0; i < 29; ++i)
            if (i != 24 && i != 27 && i != 28)
            {
                EXPECT_EQ(!((i >= 2 && i <= 11) || (i >= 15 && i <= 17)), b.IsParameterEnabled(i)) << i;
            }
    }
    // An unknown text, or one differing in case, leaves the pattern.
    b.SetParameterString(22, L"ODD_X_WAY");
    b.SetParameterString(22, L"spiral");
    EXPECT_EQ(6, b.GetScatterType());
}

TEST(BatteryItem, DocumentElementRoundTrips)
{
    Battery b;
    b.SetParameterString(19, L"shots");
    b.SetParameterInteger(20, 4);
    b.SetParameterInteger(21, 7);
    b.SetParameterString(22, L"cone_3d_random");
    b.SetParameterVector(23, K3DVector(0, 1, 0));
    b.SetParameterVector(24, K3DVector(0, 0, 1));
    b.SetParameterReal(25, 2.5);
    b.SetParameterReal(26, 0.5);
    b.SetParameterReal(27, 12);
    b.SetParameterReal(28, 30);
    const std::wstring first = WrittenItem(b);
    Battery copy;
    ASSERT_TRUE(ReadItem(copy, first));
    EXPECT_EQ(first, WrittenItem(copy));
    EXPECT_EQ(std::wstring(L"shots"), copy.GetParameterString(19));
    EXPECT_EQ(6, copy.GetScatterType());
    EXPECT_EQ(7u, copy.GetFireCount());
    EXPECT_EQ(30.0, copy.GetConeAngle());
}

TEST(BatteryItem, FireTimerAndFramesOfAStep)
{
    const struct
    {
        uint32_t nInterval;
        int32_t nFireCount;
        uint32_t ms;
        int nUpdates;
        uint32_t nBullets;
    } cases[] = {
        // The first update fires (the timer goes below 0 at once, so the
        // second volley follows one frame early), then every interval
        // frames: updates 1, 3, 6 for interval 3.
        {3, 1, 16, 7, 3},
        {0, 1, 16, 4, 4},
        {10, 1, 16, 9, 1},
        {10, 1, 16, 10, 2},
        {10, 1, 16, 20, 3},
        // 14 ms is 0.84 frames: the second volley at update 12.
        {10, 1, 14, 11, 1},
        {10, 1, 14, 12, 2},
        {10, 0, 16, 5, 0},
    };
    for (const auto &c : cases)
    {
        Scene s;
        s.pShots->SetBulletLife(100);
        s.pBattery->SetParameterInteger(20, (int32_t)c.nInterval);
        s.pBattery->SetParameterInteger(21, c.nFireCount);
        for (int i = 0; i < c.nUpdates; ++i)
            s.pBattery->Update(nullptr, c.ms);
        EXPECT_EQ(c.nBullets, s.pShots->GetBulletCount()) << c.nInterval << " " << c.ms << " " << c.nUpdates;
        if (c.nFireCount == 0)
        {
            // The timer stays 0, so a volley leaves at once when firing
            // is turned on again.
            EXPECT_EQ(0.0, s.pBattery->GetFireTimer());
            s.pBattery->SetParameterInteger(21, 1);
            s.pBattery->Update(nullptr, 16);
            EXPECT_EQ(1u, s.pShots->GetBulletCount());
        }
    }
    Scene s;
    EXPECT_EQ(1.0, s.pBattery->FramesOfStep(16));
    EXPECT_EQ(14 / 1000.0 * 60, s.pBattery->FramesOfStep(14));
    EXPECT_EQ(2.0, s.pBattery->FramesOfStep(34));
    s.info.SetFrameRate(30, 0);
    EXPECT_EQ(0.0, s.pBattery->FramesOfStep(16));
    Battery loose;
    EXPECT_EQ(1.0, loose.FramesOfStep(500));
}

TEST(BatteryItem, VolleySizesOfThePatterns)
{
    const struct
    {
        const wchar_t *pwszPattern;
        int32_t n;
        uint32_t nBullets;
    } cases[] = {
        {L"1way", 5, 1},         {L"1way_beam", 3, 1},       {L"odd_x_way", 4, 3},      {L"odd_x_way", 5, 5},
        {L"odd_x_way", 1, 1},    {L"event_x_way", 3, 2},     {L"event_x_way", 1, 0},    {L"event_x_way", 4, 4},
        {L"2d_random", 3, 3},    {L"3d_random", 2, 2},       {L"cone_3d_random", 6, 6}, {L"odd_x_way", 100000, 4095},
        {L"event_x_way", -3, 0}, {L"2d_random", 4096, 4096},
    };
    for (const auto &c : cases)
    {
        Scene s;
        s.pBattery->SetParameterString(22, c.pwszPattern);
        s.pBattery->SetParameterInteger(21, c.n);
        s.pBattery->Update(nullptr, 16);
        EXPECT_EQ(c.nBullets, s.pShots->GetBulletCount()) << c.n;
        for (uint32_t i = 0; i < s.pShots->GetBulletCount(); ++i)
            EXPECT_NEAR(10.0, s.pShots->GetBullet(i)->m_velocity.Length(), 1e-9);
    }
    // A pattern index outside the table fires nothing.
    Scene s;
    s.pBattery->SetScatterType(7);
    s.pBattery->Fire(3);
    EXPECT_EQ(0u, s.pShots->GetBulletCount());
}

namespace {

// A rotation by angle a about the unit axis (x, y, z).
K3DMatrix AxisRotation(double x, double y, double z, double a)
{
    const double c = std::cos(a), s = std::sin(a), t = 1 - c;
    return K3DMatrix(t * x * x + c, t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
                     t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c);
}

} // namespace

TEST(BatteryItem, PairedPatternsLieAtMultiplesOfTheAngle)
{
    // The pairs lie at multiples of the angle between the two directions in
    // their common plane as the battery's pose turns them, moved, rotated
    // and zoomed alike.
    const double alpha = 10 * kPi / 180;
    const double r = 1 / std::sqrt(3.0);
    const struct
    {
        K3DMatrix rotation;
        double zoom;
    } poses[] = {{K3DMatrix(1, 1, 1), 1}, {AxisRotation(r, r, r, 2.0), 1}, {AxisRotation(0, 0.6, 0.8, -0.7), 2.5}};
    for (const auto &pose : poses)
        for (const bool bOdd : {true, false})
        {
            Scene s;
            Battery &b = *s.pBattery;
            b.SetParameterVector(0, K3DVector(1, 2, 3));
            b.SetParameterMatrix(1, pose.rotation);
            b.SetParameterVector(2, K3DVector(pose.zoom, pose.zoom, pose.zoom));
            b.SetParameterVector(23, K3DVector(0, 2, 0));
            b.SetParameterVector(24, K3DVector(0, std::cos(alpha), std::sin(alpha)));
            b.SetParameterString(22, bOdd ? L"odd_x_way" : L"event_x_way");
            b.SetParameterInteger(21, bOdd ? 7 : 6);
            b.SetParameterReal(26, 0.75);
            b.Update(nullptr, 16);
            ASSERT_EQ(bOdd ? 7u : 6u, s.pShots->GetBulletCount());
            // The battery's y and z axes in world space span the plane.
            K3DVector u(0, 1, 0), w(0, 0, 1);
            pose.rotation.Transform(u);
            pose.rotation.Transform(w);
            std::vector<double> angles;
            for (uint32_t i = 0; i < s.pShots->GetBulletCount(); ++i)
            {
                const K3DBulletItemInterface::Bullet *p = s.pShots->GetBullet(i);
                EXPECT_EQ(1.0, p->m_position.x);
                EXPECT_EQ(3.0, p->m_position.z);
                EXPECT_EQ(0.75f, p->m_size);
                const K3DVector &v = p->m_velocity;
                const double y = v.InnerProduct(u), z = v.InnerProduct(w);
                // In the plane of the two directions at the volley's speed.
                EXPECT_NEAR(10.0, std::sqrt(v.InnerProduct(v)), 1e-9) << i;
                EXPECT_NEAR(10.0, std::sqrt(y * y + z * z), 1e-9) << i;
                angles.push_back(std::atan2(z, y) / alpha);
            }
            const std::vector<double> expected =
                bOdd ? std::vector<double>{0, 1, -1, 2, -2, 3, -3} : std::vector<double>{1, -1, 3, -3, 5, -5};
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_NEAR(expected[i], angles[i], 1e-9) << i;
        }
}

TEST(BatteryItem, RandomPatternsDrawFromTheManagersGenerator)
{
    for (const int t : {4, 5, 6})
    {
        Scene s;
        Battery &b = *s.pBattery;
        b.SetParameterString(22, Battery::s_scatterNames[t]);
        b.SetParameterInteger(21, 3);
        b.SetParameterReal(27, 20);
        s.manager.GetRandomGenerator().SetState(12345);
        b.Update(nullptr, 16);
        ASSERT_EQ(3u, s.pShots->GetBulletCount());
        KovaraCL::KCLRandomizer model;
        model.SetState(12345);
        for (uint32_t i = 0; i < 3; ++i)
        {
            const K3DVector &v = s.pShots->GetBullet(i)->m_velocity;
            double theta = model.QuickReal(20 * kPi / 180);
            if (t == 4)
            {
                // Sub-direction (1, 0, 0) with direction (0, 0, 1): the plane xz.
                EXPECT_EQ(std::sin(theta) * 10, v.x) << i;
                EXPECT_EQ(std::cos(theta) * 10, v.z) << i;
                continue;
            }
            if (t == 6)
                theta += 15 * kPi / 180;
            const double phi = model.QuickReal(2 * kPi);
            EXPECT_NEAR(std::cos(theta) * 10, v.z, 1e-12) << i;
            EXPECT_NEAR(std::atan2(v.y, v.x),
                        std::atan2(std::sin(theta) * std::sin(phi), std::sin(theta) * std::cos(phi)), 1e-9)
                << i;
        }
        EXPECT_EQ(model.GetState(), s.manager.GetRandomGenerator().GetState());
    }
    {
        // A sub-direction along the direction leaves no plane: every
        // bullet flies along the direction, shortened by cos θ.
        Scene s;
        s.pBattery->SetParameterString(22, L"2d_random");
        s.pBattery->SetParameterVector(24, K3DVector(0, 0, 5));
        s.pBattery->SetParameterInteger(21, 4);
        s.pBattery->SetParameterReal(27, 60);
        s.pBattery->Update(nullptr, 16);
        for (uint32_t i = 0; i < 4; ++i)
        {
            const K3DVector &v = s.pShots->GetBullet(i)->m_velocity;
            EXPECT_EQ(0.0, v.x);
            EXPECT_EQ(0.0, v.y);
            EXPECT_GT(v.z, 10 * std::cos(kPi / 3) - 1e-9);
        }
    }
    // Outside a composition there is no generator: nothing is fired.
    Shots shots;
    Battery loose;
    loose.SetBulletItem(&shots, L"shots");
    loose.SetParameterString(22, L"3d_random");
    loose.Fire(3);
    EXPECT_EQ(0u, shots.GetBulletCount());
    loose.SetParameterString(22, L"1way");
    loose.Fire(3);
    EXPECT_EQ(1u, shots.GetBulletCount());
}

TEST(BatteryItem, BeamsFollowTheBattery)
{
    Scene s;
    Battery &b = *s.pBattery;
    b.SetParameterString(22, L"1way_beam");
    b.SetParameterInteger(20, 1000);
    // Without a directed bullet item the beam is not tracked.
    b.Update(nullptr, 16);
    EXPECT_EQ(1u, s.pShots->GetBulletCount());
    EXPECT_EQ(0u, b.GetBeamBulletCount());

    s.pShots->SetParameterBool(26, true);
    s.pShots->ClearBullets();
    b.SetFireTimer(0);
    b.Update(nullptr, 16);
    ASSERT_EQ(1u, b.GetBeamBulletCount());
    K3DBulletItemInterface::Bullet *pBeam = s.pShots->GetBullet(0);
    b.SetParameterVector(0, K3DVector(4, 5, 6));
    b.SetParameterVector(23, K3DVector(1, 0, 0));
    b.Update(nullptr, 16);
    EXPECT_EQ(4.0, pBeam->m_position.x);
    EXPECT_EQ(6.0, pBeam->m_position.z);
    EXPECT_EQ(10.0, pBeam->m_velocity.x);
    EXPECT_EQ(0.0, pBeam->m_velocity.z);

    // A block that now holds another bullet (another id) is not aimed,
    // and the entry goes.
    pBeam->m_id += 100;
    b.SetParameterVector(0, K3DVector(-1, -1, -1));
    b.Update(nullptr, 16);
    EXPECT_EQ(4.0, pBeam->m_position.x);
    EXPECT_EQ(0u, b.GetBeamBulletCount());

    // Without its target the battery fires nothing and empties the list.
    b.SetFireTimer(0);
    b.Update(nullptr, 16);
    ASSERT_EQ(1u, b.GetBeamBulletCount());
    b.SetParameterString(19, L"");
    b.Fire(1);
    EXPECT_EQ(0u, b.GetBeamBulletCount());
}

TEST(BatteryItem, TargetResolution)
{
    Scene s;
    Battery &b = *s.pBattery;
    EXPECT_EQ(s.pShots, b.GetBulletItem());
    EXPECT_EQ(0, b.AttachControllers(KSystem::TypedCast<KSystem::KObject>(&s.comp), 0x2) & 0x2);
    b.SetParameterString(19, L"missing");
    EXPECT_EQ(nullptr, b.GetBulletItem());
    EXPECT_EQ(0x2, b.AttachControllers(KSystem::TypedCast<KSystem::KObject>(&s.comp), 0x2) & 0x2);
    EXPECT_EQ(0, b.AttachControllers(KSystem::TypedCast<KSystem::KObject>(&s.comp), 0x1) & 0x2);
    // An item that is no bullet item resolves but is no target.
    b.SetParameterString(19, L"marker");
    EXPECT_TRUE(b.ResolveBulletItem());
    EXPECT_EQ(nullptr, b.GetBulletItem());
    b.Fire(1);
    EXPECT_EQ(0u, s.pShots->GetBulletCount());
    b.SetParameterString(19, L"");
    EXPECT_TRUE(b.ResolveBulletItem());
    Battery loose;
    loose.SetParameterString(19, L"shots");
    EXPECT_FALSE(loose.ResolveBulletItem());
    EXPECT_EQ(0x2, loose.AttachControllers(nullptr, 0x2) & 0x2);
}

TEST(BatteryItem, ParallelCompositionsShareTheGeneratorSafely)
{
    // Two compositions of one manager fire random volleys on two threads
    // while a third changes a track count: every draw steps the shared
    // generator exactly once.
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comps[2] = {{&composer, &info, nullptr, 0}, {&composer, &info, nullptr, 0}};
    Shots *shots[2];
    Battery *guns[2];
    for (int k = 0; k < 2; ++k)
    {
        shots[k] = new Shots;
        ASSERT_EQ(0, comps[k].AddChild(&comps[k], shots[k], L"shots"));
        guns[k] = new Battery;
        ASSERT_EQ(0, comps[k].AddChild(&comps[k], guns[k], L"gun"));
        guns[k]->SetParameterString(19, L"shots");
        guns[k]->SetParameterString(22, L"3d_random");
        guns[k]->SetParameterInteger(20, 0);
        guns[k]->SetParameterInteger(21, 32);
    }
    manager.GetRandomGenerator().SetState(12345);
    const int nUpdates = 1500;
    std::atomic<bool> bDone{false};
    std::thread changer([&] {
        for (int i = 0; !bDone.load(); ++i)
            shots[i & 1]->SetParameterInteger(29, 2 + (i % 5));
    });
    std::thread workers[2];
    for (int k = 0; k < 2; ++k)
        workers[k] = std::thread([&, k] {
            for (int i = 0; i < nUpdates; ++i)
            {
                guns[k]->Update(nullptr, 16);
                shots[k]->Update(nullptr, 16);
            }
        });
    for (std::thread &t : workers)
        t.join();
    bDone = true;
    changer.join();
    KovaraCL::KCLRandomizer model;
    model.SetState(12345);
    for (int i = 0; i < 2 * nUpdates * 32 * 2; ++i)
        model.QuickReal(1);
    EXPECT_EQ(model.GetState(), manager.GetRandomGenerator().GetState());
}

namespace {

// Under its store's lock (every listener call is made under it) it tells the
// recorder so, counts bullets whose numbers are not finite (a freed block
// reads as NaN under the poisoned heap) and hangs on every new bullet an
// object that, when the bullet is freed, notes the locks held again.
class LockNotingListener : public K3DBulletItemInterface::BulletController
{
public:
    typedef K3DBulletItemInterface Store;
    LockNotingListener(LockOrderRecorder &recorder) : BulletController(L"lock_noting_listener"), m_recorder(recorder) {}
    void OnFire(Store *pStore, Store::Bullet *b) override
    {
        Check(pStore, b);
        pStore->AttachObject(b, new FreedWitness(*this, pStore));
    }
    void OnHit(Store *, SC::ItemSerializer *, K3DCollision::MeshCollision *, const float *, const float *,
               Store::Bullet *, uint32_t) override
    {}
    void OnBeginUpdate(Store *, float, Store::Bullet *const *, uint32_t) override {}
    void OnUpdate(Store *pStore, float, Store::Bullet *const *pp, uint32_t n) override
    {
        for (uint32_t i = 0; i < n; ++i)
            if (pp[i] != nullptr)
                Check(pStore, pp[i]);
    }
    void OnRegisterCollision(K3DScene *, K3DCollision *, Store *, Store::Bullet *const *, uint32_t) override {}
    void OnRenderScene(K3DScene *, Store *, Store::Bullet *const *, uint32_t) override {}

    std::atomic<int> m_nNotFinite{0};
    std::atomic<int> m_nFreedUnguarded{0};
    std::atomic<int> m_nFreed{0};

private:
    class FreedWitness : public NSLObject
    {
    public:
        FreedWitness(LockNotingListener &owner, Store *pStore) : m_owner(owner), m_pStore(pStore) {}
        ~FreedWitness() override
        {
            ++m_owner.m_nFreed;
            if (m_pStore->GetInterfaceLock().GetLockCount() == 0)
                ++m_owner.m_nFreedUnguarded;
            m_owner.m_recorder.NoteInside(&m_pStore->GetInterfaceLock());
        }

    private:
        LockNotingListener &m_owner;
        Store *m_pStore;
    };

    void Check(Store *pStore, const Store::Bullet *b)
    {
        m_recorder.NoteInside(&pStore->GetInterfaceLock());
        const double values[] = {b->m_position.x, b->m_position.y, b->m_position.z,
                                 b->m_velocity.x, b->m_velocity.y, b->m_velocity.z};
        for (double v : values)
            if (!std::isfinite(v))
                ++m_nNotFinite;
    }

    LockOrderRecorder &m_recorder;
};

} // namespace

TEST(BatteryItem, ParallelSpacesKeepTheLockOrderAndUseNoFreedBullet)
{
    // Two compositions updated on two threads, each with a random, a paired
    // and a beam battery firing into its bullet item, while a third thread
    // changes the items' track counts (which frees every bullet): freed
    // blocks are poisoned and watched, and every wait on the engine-wide
    // mutex and every listener call is checked against the lock order
    // (engine-wide mutex, then a store's lock; the random lock alone).
    nolvix_test::PoisonedHeap heap;
    LockOrderRecorder recorder;
    recorder.Watch(&Battery::GetRandomLock());
    {
        K3DCompositionManager manager;
        SC composer{&manager};
        SC::CompositionInfo info;
        info.SetFrameRate(60, 1);
        SC::Composition comps[2] = {{&composer, &info, nullptr, 0}, {&composer, &info, nullptr, 0}};
        Shots *shots[2];
        std::vector<Battery *> guns[2];
        std::unique_ptr<LockNotingListener> listeners[2];
        const wchar_t *const patterns[] = {L"3d_random", L"odd_x_way", L"1way_beam"};
        for (int k = 0; k < 2; ++k)
        {
            shots[k] = new Shots;
            ASSERT_EQ(0, comps[k].AddChild(&comps[k], shots[k], L"shots"));
            shots[k]->SetParameterBool(Shots::paramEnableDirection, true);
            recorder.Watch(&shots[k]->GetInterfaceLock());
            listeners[k].reset(new LockNotingListener(recorder));
            shots[k]->AddListener(listeners[k].get());
            for (int i = 0; i < 3; ++i)
            {
                Battery *p = new Battery;
                ASSERT_EQ(0, comps[k].AddChild(&comps[k], p, (std::wstring(L"gun") + std::to_wstring(i)).c_str()));
                p->SetParameterString(19, L"shots");
                p->SetParameterString(22, patterns[i]);
                p->SetParameterInteger(20, i);
                p->SetParameterInteger(21, 5);
                guns[k].push_back(p);
            }
        }
        manager.GetRandomGenerator().SetState(12345);
        std::atomic<bool> bDone{false};
        std::thread changer([&] {
            for (int i = 0; !bDone.load(); ++i)
            {
                shots[i & 1]->SetParameterInteger(Shots::paramMaxTrackCount, 2 + (i % 5));
                std::this_thread::yield();
            }
        });
        std::thread workers[2];
        for (int k = 0; k < 2; ++k)
            workers[k] = std::thread([&, k] {
                for (int frame = 0; frame < 600; ++frame)
                {
                    for (Battery *p : guns[k])
                        p->Update(nullptr, 16);
                    shots[k]->Update(nullptr, 16);
                }
            });
        for (std::thread &t : workers)
            t.join();
        bDone = true;
        changer.join();
        EXPECT_GT(recorder.m_nWaits.load(), 0);
        EXPECT_EQ(0, recorder.m_nInversions.load());
        EXPECT_GT(recorder.m_nInsideNotes.load(), 0);
        EXPECT_EQ(0, recorder.m_nNested.load());
        // Some bullets were freed by a track-count change, under both locks.
        EXPECT_GT(recorder.m_nInsideWithGlobal.load(), 0);
        for (int k = 0; k < 2; ++k)
        {
            EXPECT_EQ(0, listeners[k]->m_nNotFinite.load()) << k;
            shots[k]->SetParameterInteger(Shots::paramMaxTrackCount, 9);
            EXPECT_EQ(0u, shots[k]->GetBulletCount());
            EXPECT_GT(listeners[k]->m_nFreed.load(), 0) << k;
            EXPECT_EQ(0, listeners[k]->m_nFreedUnguarded.load()) << k;
            shots[k]->RemoveListener(listeners[k].get());
        }
    }
    EXPECT_EQ(0u, nolvix_test::PoisonedHeap::Damaged());
}

namespace {

// A digest of every bullet's id, position, velocity, track, age and state
// bits after every frame of the reference run, and the count of stopped
// bullets seen.
std::vector<uint64_t> RunComposition(uint32_t nSeed)
{
    BulletRun run(nSeed);
    std::vector<uint64_t> digests;
    uint64_t nStopped = 0;
    for (int frame = 0; frame < 600; ++frame)
    {
        run.Step(frame);
        uint64_t h = 1469598103934665603ull;
        const auto mix = [&h](const void *p, size_t n) {
            for (size_t i = 0; i < n; ++i)
                h = (h ^ static_cast<const uint8_t *>(p)[i]) * 1099511628211ull;
        };
        for (Shots *p : run.shots)
            for (uint32_t i = 0; i < p->GetBulletCount(); ++i)
            {
                const K3DBulletItemInterface::Bullet *b = p->GetBullet(i);
                mix(&b->m_id, 4);
                mix(&b->m_flags, 4);
                mix(&b->m_age, 4);
                mix(&b->m_position, sizeof(K3DVector));
                mix(&b->m_velocity, sizeof(K3DVector));
                mix(b->Track(), sizeof(K3DVector) * (b->m_trackCount + 1));
                nStopped += (b->m_flags & K3DBulletItemInterface::stateStopped) != 0 ? 1 : 0;
            }
        digests.push_back(h);
    }
    digests.push_back(nStopped);
    return digests;
}

} // namespace

TEST(BatteryItem, RunsAreReproducibleFrameByFrame)
{
    const std::vector<uint64_t> first = RunComposition(12345);
    // Some bullets reached the plane and stopped there.
    EXPECT_NE(0u, first.back());
    EXPECT_EQ(first, RunComposition(12345));
    EXPECT_NE(first, RunComposition(12346));
}
