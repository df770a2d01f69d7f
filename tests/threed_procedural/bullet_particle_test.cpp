// The bullet particle controller with a particle emitter: its parameter
// table and options, the particles of fired, hitting and flying bullets
// read back from the emitter (count, place on the track, colour of an
// ending bullet), the direction choices and the caps on the count.
#include <gtest/gtest.h>

#include "support/parameter_tables.h"
#include "base/nsl_scoped_lock.h"
#include "base/nsl_win32.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_bullet_particle_controller.h"

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using namespace procedural_test;
typedef K3DSceneComposer SC;
typedef K3DBulletParticleController Ctl;
typedef K3DParticleSerializer PS;
typedef K3DBulletItemSerializer Shots;
typedef K3DBulletItemInterface::Bullet Bullet;

namespace {

const ParameterRow kParticleRows[] = {
    {L"particle_target", SC::typeCommand, 0x5, L"対象パーティクル"},
    {L"gen_count", SC::typeInteger, 0x1, L"生成数"},
    {L"gen_count_by_thickness", SC::typeReal, 0x41, L"生成数影響度"},
    {L"timing", SC::typeCommand, 0x5, L"生成タイミング"},
    {L"flight_tracks", SC::typeInteger, 0x1, L"有効軌跡"},
    {L"dir_type", SC::typeCommand, 0x5, L"生成向き"},
    {L"direction", SC::typeDirection, 0x1, L"生成ベクトル"},
    {L"speed_dir_type", SC::typeCommand, 0x5, L"放出速度向き"},
    {L"gen_speed", SC::typeReal, 0x1, L"放出速度"},
    {L"gen_speed_scale", SC::typeReal, 0x1, L"放出弾速度比"},
    {L"speed_by_thickness", SC::typeReal, 0x41, L"放出速度影響度"},
    {L"zoom_scale", SC::typeReal, 0x1, L"パーティクル拡大率"},
    {L"zoom_by_thickness", SC::typeReal, 0x41, L"パーティクル拡大率影響度"},
    {L"face_dir_type", SC::typeCommand, 0x5, L"パーティクル面向き"},
    {L"use_color", SC::typeBool, 0x11, L"色を指定する"},
    {L"color_mul", SC::typeColor, 0x1, L"生成色（乗算）"},
    {L"color_add", SC::typeColor, 0x1, L"生成色（加算）"},
    {L"color_alpha", SC::typeReal, 0x41, L"生成不透明度"},
};

// A bullet item whose controller emits into a still emitter: no spread,
// no emission speed, no offset, so a particle sits where it was emitted
// and moves with its added velocity.
struct Fixture
{
    Shots shots;
    Ctl *pCtl = new Ctl;
    PS emitter;

    Fixture()
    {
        emitter.SetParameterReal(PS::paramEmissionCount, 0.0);
        emitter.SetParameterReal(PS::paramEmissionAngle, 0.0);
        emitter.SetParameterReal(PS::paramEmissionJitter, 0.0);
        emitter.SetParameterReal(PS::paramEmissionScale, 0.0);
        emitter.SetParameterReal(PS::paramEmissionSpeed, 0.0);
        emitter.SetRandomState(12345);
        shots.SetMaxTrackCount(6);
        shots.AddController(pCtl);
        pCtl->SetParticleTarget(static_cast<SC::ItemSerializer *>(&emitter));
    }
    ~Fixture() { pCtl->SetParticleTarget(nullptr); }
    std::vector<PS::Particle> Particles()
    {
        KSystem::KArray<PS::Particle> copy;
        emitter.CopyParticles(copy);
        return std::vector<PS::Particle>(copy.GetBuffer(), copy.GetBuffer() + copy.GetLength());
    }
    Bullet *Fire(const K3DVector &p, float size = 1.0f, const K3DVector &v = K3DVector(0, 0, 2))
    {
        return shots.SpawnBullet(p, v, size, nullptr);
    }
};

void ExpectAt(const PS::Particle &p, double x, double y, double z, const char *pszWhat)
{
    EXPECT_NEAR(x, p.position[0], 1e-5) << pszWhat;
    EXPECT_NEAR(y, p.position[1], 1e-5) << pszWhat;
    EXPECT_NEAR(z, p.position[2], 1e-5) << pszWhat;
}

} // namespace

TEST(BulletParticles, ParameterTableAndOptions)
{
    Ctl ctl;
    ExpectParameterRows(ctl, 0, kParticleRows);
    EXPECT_EQ(std::wstring(L"fire"), ctl.GetParameterString(Ctl::paramTiming));
    EXPECT_EQ(std::wstring(L"front"), ctl.GetParameterString(Ctl::paramDirType));
    EXPECT_EQ(std::wstring(L"back"), ctl.GetParameterString(Ctl::paramSpeedDirType));
    EXPECT_EQ(std::wstring(L"default"), ctl.GetParameterString(Ctl::paramFaceDirType));
    EXPECT_EQ(1, ctl.GetParameterInteger(Ctl::paramFlightTracks));
    EXPECT_EQ(std::wstring(L"パーティクル生成"), ctl.GetParameterGroupName(3));
    // Unknown texts (case included) fall back to the first option.
    ctl.SetParameterString(Ctl::paramTiming, L"hit");
    ctl.SetParameterString(Ctl::paramTiming, L"Flight");
    EXPECT_EQ(std::wstring(L"fire"), ctl.GetParameterString(Ctl::paramTiming));
    ctl.SetParameterString(Ctl::paramDirType, L"nowhere");
    EXPECT_EQ(std::wstring(L"default"), ctl.GetParameterString(Ctl::paramDirType));
    // The colours count only with use_color.
    for (int i : {15, 16, 17})
        EXPECT_FALSE(ctl.IsParameterEnabled(i)) << i;
    ctl.SetParameterBool(Ctl::paramUseColor, true);
    for (int i : {15, 16, 17})
        EXPECT_TRUE(ctl.IsParameterEnabled(i)) << i;
    ctl.SetParameterReal(Ctl::paramColorAlpha, 0.5);
    EXPECT_NEAR(128 / 255.0, ctl.GetParameterReal(Ctl::paramColorAlpha), 1e-12);
    ctl.SetParameterVector(Ctl::paramColorAdd, K3DVector(1.4, 300, -2));
    K3DVector v;
    ctl.GetParameterVector(v, Ctl::paramColorAdd);
    EXPECT_EQ(1.0, v.x);
    EXPECT_EQ(255.0, v.y);
    EXPECT_EQ(0.0, v.z);
    Ctl read;
    ASSERT_TRUE(ReadController(read, WrittenController(ctl)));
    EXPECT_EQ(WrittenController(ctl), WrittenController(read));
}

TEST(BulletParticles, FireHitAndEndingBullets)
{
    {
        Fixture f;
        f.Fire(K3DVector(1, 2, 3));
        EXPECT_TRUE(f.Particles().empty()) << "count 0 emits nothing";
        f.pCtl->SetParameterInteger(Ctl::paramGenCount, 5);
        f.Fire(K3DVector(1, 2, 3), 3.0f);
        const std::vector<PS::Particle> p = f.Particles();
        ASSERT_EQ(5u, p.size()) << "the size does not count with exponent 0";
        for (const PS::Particle &q : p)
            ExpectAt(q, 1, 2, 3, "fire");
    }
    {
        // Every particle of a hit at the hit position; none at firing.
        Fixture f;
        f.pCtl->SetParameterString(Ctl::paramTiming, L"hit");
        f.pCtl->SetParameterInteger(Ctl::paramGenCount, 4);
        Bullet *b = f.Fire(K3DVector(1, 2, 3));
        EXPECT_TRUE(f.Particles().empty());
        const float point[3] = {4, 5, 6}, normal[3] = {0, 1, 0};
        f.pCtl->OnHit(&f.shots, nullptr, nullptr, point, normal, b, 0);
        const std::vector<PS::Particle> p = f.Particles();
        ASSERT_EQ(4u, p.size());
        for (const PS::Particle &q : p)
            ExpectAt(q, 4, 5, 6, "hit");
    }
    {
        // An ending bullet halfway through its fade: alpha 127.
        Fixture f;
        f.pCtl->SetParameterString(Ctl::paramTiming, L"flight");
        f.pCtl->SetParameterInteger(Ctl::paramGenCount, 3);
        Bullet *b = f.Fire(K3DVector(0, 0, 0));
        b->m_flags |= K3DBulletItemInterface::stateEnding;
        b->m_stateTime = (float)(f.shots.GetBulletFadeout() / 2);
        f.pCtl->Emit(3, 0.0f, &f.shots, b, nullptr, nullptr);
        const std::vector<PS::Particle> p = f.Particles();
        ASSERT_EQ(3u, p.size());
        for (const PS::Particle &q : p)
        {
            EXPECT_EQ(127u, q.color.rgbMul >> 24);
            EXPECT_EQ(0x00FFFFFFu, q.color.rgbMul & 0x00FFFFFFu);
        }
    }
}

TEST(BulletParticles, FlightCountsAndPlacesOnTheNewestSegment)
{
    Fixture f;
    f.pCtl->SetParameterString(Ctl::paramTiming, L"flight");
    f.pCtl->SetParameterInteger(Ctl::paramGenCount, 30);
    // A bullet with an empty track emits at its current point.
    Bullet *b = f.Fire(K3DVector(0, 0, 0));
    std::vector<Bullet *> bullets{b};
    uint32_t nTotal = 0;
    const uint32_t nSteps = 10000;
    for (uint32_t s = 0; s < nSteps; ++s)
    {
        f.pCtl->OnUpdate(&f.shots, 1.0f / 60, bullets.data(), 1);
        const std::vector<PS::Particle> p = f.Particles();
        ASSERT_LE(p.size(), 1u);
        for (const PS::Particle &q : p)
            ExpectAt(q, 0, 0, 0, "empty track");
        nTotal += (uint32_t)p.size();
        f.emitter.ClearParticles();
    }
    EXPECT_NEAR(0.5, (double)nTotal / nSteps, 0.01);

    // flight_tracks 1: on the segment between the newest two points, or
    // on the older one.
    b->m_trackCount = 3;
    b->Track()[0] = K3DVector(10, 0, 0);
    b->Track()[1] = K3DVector(6, 0, 0);
    b->Track()[2] = K3DVector(0, 0, 0);
    b->Track()[3] = K3DVector(-5, 0, 0);
    uint32_t nOnOlder = 0, nBetween = 0;
    for (int s = 0; s < 50; ++s)
        f.pCtl->Emit(20, 0.0f, &f.shots, b, nullptr, nullptr);
    for (const PS::Particle &q : f.Particles())
    {
        EXPECT_GE(q.position[0], 6.0f - 1e-5f);
        EXPECT_LE(q.position[0], 10.0f + 1e-5f);
        if (q.position[0] == 6.0f)
            ++nOnOlder;
        else
            ++nBetween;
    }
    EXPECT_GT(nOnOlder, 100u);
    EXPECT_GT(nBetween, 100u);
}

TEST(BulletParticles, ChooseDirection)
{
    Ctl ctl;
    ctl.SetParameterVector(Ctl::paramDirection, K3DVector(0, 0, 7));
    const K3DFloatVector own(1, 2, 3), movement(2, -4, 0);
    const float normal[3] = {0, 2, 0};
    struct Case
    {
        int32_t type;
        bool bNormal;
        K3DFloatVector expected;
    };
    const Case cases[] = {
        {Ctl::dirDefault, true, own},
        {Ctl::dirFront, false, movement},
        {Ctl::dirBack, false, K3DFloatVector(-2, 4, 0)},
        {Ctl::dirHitNormal, true, K3DFloatVector(0, 2, 0)},
        {Ctl::dirHitNormal, false, own},
        {Ctl::dirHitReflect, true, K3DFloatVector(2, 4, 0)},
        {Ctl::dirHitReflect, false, own},
        {Ctl::dirOption, false, K3DFloatVector(0, 0, 7)},
        {99, true, own},
    };
    for (const Case &c : cases)
    {
        const K3DFloatVector d = ctl.ChooseDirection(c.type, own, movement, c.bNormal ? normal : nullptr);
        EXPECT_NEAR(c.expected.x, d.x, 1e-6) << c.type;
        EXPECT_NEAR(c.expected.y, d.y, 1e-6) << c.type;
        EXPECT_NEAR(c.expected.z, d.z, 1e-6) << c.type;
    }
}

TEST(BulletParticles, CountsAreCappedPerEvent)
{
    // A huge count emits at most the volley cap per event; a bullet of
    // size 0 with a negative exponent (an infinite count) emits nothing.
    Fixture f;
    f.pCtl->SetParameterInteger(Ctl::paramGenCount, 100000);
    f.Fire(K3DVector(0, 0, 0));
    EXPECT_EQ(4096u, f.emitter.GetParticleCount());
    f.emitter.ClearParticles();
    f.pCtl->SetParameterReal(Ctl::paramGenCountByThickness, -1.0);
    f.Fire(K3DVector(0, 0, 0), 0.0f);
    EXPECT_EQ(0u, f.emitter.GetParticleCount());
}

TEST(BulletParticles, EmissionDrawsUnderTheEmittersLock)
{
    // While another worker holds the emitter's lock, an emission takes no
    // draw from the emitter's generator: every draw waits for the lock.
    Fixture f;
    f.pCtl->SetParameterString(Ctl::paramTiming, L"flight");
    Bullet *b = f.Fire(K3DVector(0, 0, 0));
    b->m_trackCount = 2;
    std::atomic<bool> bHeld{false}, bRelease{false};
    std::thread holder([&] {
        NSLScopedLock<KSystem::KCriticalSection> lock(f.emitter.GetLock());
        bHeld = true;
        // Held until the test has looked; the bound by the clock only keeps
        // a broken run from holding it for ever.
        const ULONGLONG nGiveUp = ::GetTickCount64() + 120000;
        while (!bRelease && ::GetTickCount64() < nGiveUp)
            ::Sleep(1);
    });
    while (!bHeld)
        std::this_thread::yield();
    const uint32_t nState = f.emitter.GetRandomState();
    std::thread emitting([&] { f.pCtl->Emit(8, 0.0f, &f.shots, b, nullptr, nullptr); });
    ::Sleep(50);
    EXPECT_EQ(nState, f.emitter.GetRandomState()) << "a draw outside the emitter's lock";
    bRelease = true;
    holder.join();
    emitting.join();
    EXPECT_EQ(8u, f.emitter.GetParticleCount());
    EXPECT_NE(nState, f.emitter.GetRandomState());
}
