// The particle emitter: emission, motion, life, the hand-over to its render
// target, the particle cap, the manager's fixed seeds and the shooter.
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/extra/k3d_particle_shooter.h"
#include "threed/composer/k3d_composer_limits.h"

#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_composer/recording_particle_target.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_collision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using KovaraGL::K3DParticleSerializer;
using KovaraGL::K3DParticleShootSerializer;
using nolvix_test::FloorCollider;
using nolvix_test::RecordingParticleTarget;
typedef K3DParticleSerializer PS;

namespace {

// An emitter at the origin aimed at a recording target, emitting nothing on
// its own.
struct EmitterFixture
{
    // With the emission count at 0, Update adds no particles of its own, so a test sees just what
    // it places or emits; tests of automatic emission raise the count again. The fixed random
    // state makes every draw repeatable.
    EmitterFixture()
    {
        emitter.SetRenderTarget(static_cast<KovaraGL::K3DSceneComposer::ItemSerializer *>(&target), L"t");
        emitter.SetParameterReal(PS::paramEmissionCount, 0.0);
        emitter.SetRandomState(12345);
    }
    // One update and one prerender pass.
    void Frame(uint32_t ms = 16)
    {
        // The order matters: the update ages and moves the particles, and the pass after it hands
        // that state to the target. Swapped, LastCall() would show the particles one step behind.
        emitter.Update(nullptr, ms);
        emitter.OnPostUpdate(nullptr, 2);
    }
    // Returns a snapshot in storage of its own, so a test can hold a "before" state while later
    // updates change the emitter.
    std::vector<PS::Particle> Particles()
    {
        KSystem::KArray<PS::Particle> copy;
        emitter.CopyParticles(copy);
        return std::vector<PS::Particle>(copy.GetBuffer(), copy.GetBuffer() + copy.GetLength());
    }
    // One still particle at p (no speed, no jitter).
    void Place(const K3DVector &p, const K3DFloatVector &v = K3DFloatVector(0, 0, 0))
    {
        // Size 1 and opaque white are passed explicitly, so a size or alpha read later at the
        // target shows the effect of scaling or fading directly, such as 1.5 for a scale or 128
        // for a half fade.
        const float one = 1.0f;
        const Color3D white(0xFFFFFFFFu, 0);
        emitter.AddParticles(1, &p, &v, &white, &one, nullptr);
    }

    // Declared before the emitter on purpose: members are destroyed in reverse order, so the
    // target outlives the emitter that holds a pointer to it.
    RecordingParticleTarget target;
    K3DParticleSerializer emitter;
};

// Takes the top byte of the multiplying colour: 0x7F804020 gives 0x7F, which is 127.
uint32_t AlphaOf(const Color3D &c)
{
    return c.rgbMul >> 24;
}

} // namespace

// The fraction of an amount acts as the chance of one more particle, so 2.25 gives 2 or 3 and
// averages out to 2.25 over many calls. Plain truncation would lose the quarter on each call.
TEST(ParticleEmitter, RoundingOfAmounts)
{
    K3DParticleSerializer emitter;
    emitter.SetRandomState(7);
    int nThree = 0;
    for (int i = 0; i < 10000; ++i)
    {
        const uint32_t n = emitter.RoundParticleCount(2.25);
        ASSERT_TRUE(n == 2 || n == 3) << n;
        nThree += n == 3;
    }
    // The standard deviation of this share is sqrt(0.25 * 0.75 / 10000), about 0.0043, so 0.015
    // leaves some three and a half deviations. Fewer rounds would need a wider tolerance.
    EXPECT_NEAR(nThree / 10000.0, 0.25, 0.015);
    // Amounts without a meaningful count give nothing; huge finite ones
    // stop at the cap.
    const struct
    {
        // 1e9 fits in 32 unsigned bits and is cut to the cap, while 5e9 lies above 4,294,967,295
        // and gives 0. The sign is dropped, so -3.0 counts as 3, and whole amounts involve no
        // chance.
        double x;
        uint32_t n;
    } cases[] = {{NAN, 0},  {INFINITY, 0}, {-INFINITY, 0}, {5e9, 0}, {1e9, KovaraGL::kMaxParticlesPerEmitter},
                 {-3.0, 3}, {0.0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.n, emitter.RoundParticleCount(c.x)) << c.x;
}

TEST(ParticleEmitter, ParameterWords)
{
    K3DParticleSerializer emitter;
    EXPECT_STREQ(L"no_rotation", emitter.GetParameterString(PS::paramRotationType));
    emitter.SetParameterString(PS::paramRotationType, L"rotation_3d");
    EXPECT_STREQ(L"rotation_3d", emitter.GetParameterString(PS::paramRotationType));
    // An unknown rotation word resets the type to no_rotation, even though rotation_3d was set
    // just before.
    emitter.SetParameterString(PS::paramRotationType, L"spin");
    EXPECT_STREQ(L"no_rotation", emitter.GetParameterString(PS::paramRotationType));
    // Going through rotation_2d first shows that no_rotation clears the flag bits again and does
    // not merely leave them unset.
    emitter.SetParameterString(PS::paramRotationType, L"rotation_2d");
    emitter.SetParameterString(PS::paramRotationType, L"no_rotation");
    PS::ParticleParameters particle;
    emitter.GetParticleParameters(particle);
    EXPECT_EQ(0u, particle.nFlags & (PS::particleRotation2D | PS::particleRotation3D));

    // An unknown shape word is ignored and the earlier shape stays, unlike the rotation type,
    // which falls back to its default word.
    emitter.SetParameterString(PS::paramEmissionShape, L"disc");
    emitter.SetParameterString(PS::paramEmissionShape, L"cube");
    EXPECT_STREQ(L"disc", emitter.GetParameterString(PS::paramEmissionShape));
    // Negative frame counts are raised to 0.
    emitter.SetParameterInteger(PS::paramBlurFrames, -3);
    EXPECT_EQ(0, emitter.GetParameterInteger(PS::paramBlurFrames));

    // The acceleration and the stream are kept as edited, their products in
    // the physics block.
    emitter.SetParameterReal(PS::paramStreamVelocity, 2.0);
    // Each block entry is a speed multiplied by its direction. The stream speed of 2 along the
    // default direction appears as 2 in z, and the untouched acceleration appears as 9.8 in y, so
    // positive y is the way particles fall.
    PS::PhysicsParameters physics;
    emitter.GetPhysicsParameters(physics);
    EXPECT_FLOAT_EQ(9.8f, physics.acceleration[1]);
    EXPECT_FLOAT_EQ(2.0f, physics.stream[2]);
    EXPECT_EQ(std::wstring(L"物理設定"), emitter.GetParameterGroupName(3));
    EXPECT_FALSE(emitter.IsParameterEnabled(1));
    EXPECT_TRUE(emitter.IsParameterEnabled(6));
    EXPECT_TRUE(emitter.IsParameterEnabled(PS::paramAbsorbRadius));
}

TEST(ParticleEmitter, EmissionAlongTheDirectionWithSerials)
{
    EmitterFixture f;
    f.emitter.SetParameterReal(PS::paramEmissionAngle, 0.0);
    f.emitter.SetParameterReal(PS::paramEmissionJitter, 0.0);
    f.emitter.SetParameterReal(PS::paramEmissionScale, 2.0);
    // Numbering starts at the largest 32-bit value so that the wrap falls inside this batch. The
    // serial after it is 1, not 0: the three particles get 0xFFFFFFFF, 1 and 2.
    f.emitter.SetNextSerial(0xFFFFFFFFu);
    const K3DFloatVector direction(1, 0, 0);
    // With angle and jitter at 0, every particle follows the given direction exactly. It starts at
    // the position plus the emission scale along that direction, 5 + 2 * 1 = 7 in x, and moves at
    // the default speed of 10.
    ASSERT_EQ(3u, f.emitter.EmitParticles(3, K3DVector(5, 0, 0), &direction, nullptr, nullptr, nullptr, 1, 1, 1, 0));
    const std::vector<PS::Particle> p = f.Particles();
    const uint32_t serials[3] = {0xFFFFFFFFu, 1, 2};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(7.0f, p[i].position[0], 1e-5f);
        EXPECT_NEAR(0.0f, p[i].position[1], 1e-5f);
        EXPECT_NEAR(10.0f, p[i].velocity[0], 1e-4f);
        EXPECT_NEAR(0.0f, p[i].velocity[2], 1e-4f);
        EXPECT_EQ(serials[i], p[i].nSerial);
    }
}

TEST(ParticleEmitter, MotionUnderGravityStreamAndDrag)
{
    EmitterFixture f;
    f.emitter.SetParameterReal(PS::paramStreamVelocity, 2.0);
    f.emitter.SetParameterBool(PS::paramUseDuration, true);
    // A life of 100 s keeps the particle well clear of its end, as the 60 updates of 16 ms cover
    // 0.96 s.
    f.emitter.SetParameterReal(PS::paramLifeDuration, 100.0);
    f.Place(K3DVector(0, 0, 0), K3DFloatVector(1, 0, 0));
    float x[3] = {0, 0, 0}, v[3] = {1, 0, 0};
    // The damping factor is a power of the step length, so the decay depends on elapsed time and
    // not on how it is cut into steps. One 16 ms step keeps 0.01^0.016, about 0.929; the steps of
    // a full second multiply to 0.01.
    const float dt = 0.016f, k = std::pow(1.0f - 0.99f, dt);
    const float a[3] = {0, 9.8f * dt, 0}, s[3] = {0, 0, 2};
    for (int i = 0; i < 60; ++i)
    {
        f.emitter.Update(nullptr, 16);
        for (int c = 0; c < 3; ++c)
        {
            // Drag acts on the speed relative to the stream, so a particle drifts toward the
            // stream's velocity and not toward rest. In z the first step gives (0 - 2) * 0.929 +
            // 2, about 0.142. The position then uses the new velocity; using the old one would
            // drift away from the emitter's result.
            v[c] = (v[c] + a[c] - s[c]) * k + s[c];
            x[c] += v[c] * dt;
        }
    }
    const PS::Particle p = f.Particles().at(0);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(x[c], p.position[c], 1e-5 * std::max(1.0f, std::fabs(x[c]))) << c;
    // The history of past positions stops growing at 4, although 60 updates have run.
    EXPECT_EQ(4u, p.nHistory);
}

TEST(ParticleEmitter, AngularSpeedsAreDampedAndAddedOncePerUpdate)
{
    EmitterFixture f;
    f.emitter.SetParameterString(PS::paramRotationType, L"rotation_3d");
    f.emitter.SetParameterReal(PS::paramRotationSpeed, 90.0);
    f.emitter.SetParameterBool(PS::paramUseDuration, true);
    f.Place(K3DVector(0, 0, 0));
    const PS::Particle before = f.Particles().at(0);
    f.emitter.Update(nullptr, 500);
    const PS::Particle after = f.Particles().at(0);
    // Half a second of the default damping keeps 0.01^0.5 = 0.1 of the angular speed.
    const float k = std::pow(1.0f - 0.99f, 0.5f);
    for (int c = 0; c < 3; ++c)
    {
        EXPECT_FLOAT_EQ(before.angularSpeed[c] * k, after.angularSpeed[c]);
        // The damped speed is added whole, with no time factor: a 500 ms update turns the particle
        // by the same rule as a short one. Angular speeds are therefore amounts per update, not
        // per second.
        EXPECT_FLOAT_EQ(before.angle[c] + before.angularSpeed[c] * k, after.angle[c]);
    }
}

TEST(ParticleEmitter, Absorption)
{
    EmitterFixture f;
    f.emitter.SetParameterBool(PS::paramWithAbsorption, true);
    f.emitter.SetParameterBool(PS::paramUseDuration, true);
    // Gravity, drag and the constant pull are switched off, so every change of velocity left over
    // comes from the ratio pull alone.
    f.emitter.SetParameterReal(PS::paramAccelerationVelocity, 0.0);
    f.emitter.SetParameterReal(PS::paramAttenuation, 0.0);
    f.emitter.SetParameterReal(PS::paramAbsorbAccel, 0.0);
    f.emitter.SetParameterReal(PS::paramAbsorbRadius, 0.5);
    f.emitter.SetParameterReal(PS::paramEmissionScale, 3.0);
    // Inside the radius; crossing the centre within one step; outside the
    // emission radius (pulled by the ratio); inside the emission radius but
    // not absorbed (left alone).
    f.Place(K3DVector(0.2, 0, 0));
    // This particle moves 1000 * 0.01 = 10 units, from x = -5 to x = 5. Both ends lie outside the
    // radius of 0.5, so it is absorbed only if the whole path is tested and not just the end
    // point.
    f.Place(K3DVector(-5, 0, 0), K3DFloatVector(1000, 0, 0));
    f.Place(K3DVector(10, 0, 0));
    f.Place(K3DVector(0, 2, 0));
    f.emitter.Update(nullptr, 10);
    const std::vector<PS::Particle> p = f.Particles();
    // The first two particles are gone and the rest keep their order, so p[0] is the one placed at
    // x = 10 and p[1] the one at y = 2, within the emission radius of 3.
    ASSERT_EQ(2u, p.size());
    // The pull is the distance to the centre times 0.1: 10 units away gives a velocity of -1
    // toward it.
    EXPECT_NEAR(-10 * 0.1f, p[0].velocity[0], 1e-5f);
    EXPECT_NEAR(0.0f, p[1].velocity[1], 1e-6f);
}

TEST(ParticleEmitter, CollisionReflectsOrExtinguishes)
{
    for (const bool bExtinction : {false, true})
    {
        EmitterFixture f;
        FloorCollider floor(1.0);
        f.emitter.SetCollider(&floor);
        f.emitter.SetParameterBool(PS::paramWithCollision, true);
        f.emitter.SetParameterBool(PS::paramWithExtinction, bExtinction);
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        f.emitter.SetParameterReal(PS::paramAccelerationVelocity, 0.0);
        f.emitter.SetParameterReal(PS::paramAttenuation, 0.0);
        // In 100 ms the particle would go from y = 0.9 to 1.9 and so passes the floor at 1.0
        // during the step.
        f.Place(K3DVector(0, 0.9, 0), K3DFloatVector(0.5f, 10, 0));
        f.emitter.Update(nullptr, 100);
        const std::vector<PS::Particle> p = f.Particles();
        if (bExtinction)
        {
            EXPECT_TRUE(p.empty());
            continue;
        }
        ASSERT_EQ(1u, p.size());
        // On a hit the speed across the surface is reversed and halved, 10 to -5, while the speed
        // along it stays at 0.5. The particle is put at the surface, y = 1, not at the end of its
        // free path.
        EXPECT_NEAR(-5.0f, p[0].velocity[1], 1e-5f);
        EXPECT_NEAR(0.5f, p[0].velocity[0], 1e-5f);
        EXPECT_NEAR(1.0f, p[0].position[1], 1e-5f);
    }
}

namespace {

// A field item whose collision is a box centred at (0, 2, 0), half extents
// (1, 0.5, 1): its face toward -y lies at y = 1.5.
class BoxItem : public KovaraGL::K3DSceneItem
{
public:
    BoxItem()
    {
        SetRenderClass(KovaraGL::renderClassField);
        ModifyFlags(flagCollides, 0);
    }
    // The scene argument is left unnamed because the box does not depend on it. The box spans -1
    // to 1 in x and z, so a particle rising at x = 0.25, z = 0 meets the lower face well away from
    // its edges.
    void RegisterCollision(KovaraGL::K3DScene *, KovaraGL::K3DCollision *pCollision) override
    {
        pCollision->AddBox(K3DFloatVector(0, 2, 0), K3DFloatVector(1, 0.5f, 1), 0);
    }
};

} // namespace

TEST(ParticleEmitter, CollisionWithTheScenesWorld)
{
    // The manager is declared before the run that points to it, so it is destroyed after it.
    KovaraGL::K3DCompositionManager manager;
    nolvix_test::CompositionRun run(&manager);
    ASSERT_EQ(0, run.LoadText(L"<scene><compositions><composition id=\"main\" frames_per_sec=\"60\" "
                              L"frame_scale=\"1\"><space id=\"\"><children><particle_emitter id=\"e\">"
                              L"<emission_count value=\"0\"/><with_collision value=\"true\"/>"
                              L"<use_duration value=\"true\"/><acceleration_velocity value=\"0\"/>"
                              L"<attenuation value=\"0\"/></particle_emitter></children></space></composition>"
                              L"</compositions></scene>"));
    ASSERT_TRUE(run.Create(L"main"));
    auto *pEmitter = dynamic_cast<K3DParticleSerializer *>(run.Item(L"e"));
    ASSERT_NE(nullptr, pEmitter);
    BoxItem box;
    run.Scene().GetRootSpace().AddItem(&box);
    // No collider is set on the emitter here; it has to find the box through the scene. The item
    // is added, the rebuild requested and the physics stepped before any particle moves, so the
    // box is in the collision world by then.
    run.Scene().RequestStaticRebuild();
    run.Scene().StepPhysics();
    const K3DVector p(0.25, 1.4, 0);
    // At speed 10 one frame at 60 per second covers about 0.16 units, from 1.4 to roughly 1.56,
    // just past the face at 1.5. A start much lower would not reach the box within the single
    // step.
    const K3DFloatVector v(0, 10, 0);
    pEmitter->AddParticles(1, &p, &v, nullptr, nullptr, nullptr);
    run.Step(1);
    KSystem::KArray<PS::Particle> particles;
    pEmitter->CopyParticles(particles);
    ASSERT_EQ(1u, particles.GetLength());
    EXPECT_NEAR(-5.0f, particles.GetBuffer()[0].velocity[1], 1e-5);
    EXPECT_NEAR(1.5f, particles.GetBuffer()[0].position[1], 1e-3);
    // With extinction the particle vanishes on the hit.
    pEmitter->SetParameterBool(PS::paramWithExtinction, true);
    // The particle that bounced in the first half must go first, or it would still be counted
    // after the second step.
    pEmitter->ClearParticles();
    pEmitter->AddParticles(1, &p, &v, nullptr, nullptr, nullptr);
    run.Step(1);
    EXPECT_EQ(0u, pEmitter->GetParticleCount());
    // The box is declared after the run and so is destroyed before the scene. It has to leave the
    // root space first, or the space would keep a pointer to a dead item.
    run.Scene().GetRootSpace().RemoveItem(&box);
}

TEST(ParticleEmitter, LifeAndHandOverOnce)
{
    // Without a life every particle is handed over once.
    EmitterFixture f;
    // The emission count is a rate per second: 100 over 100 ms makes 10 particles, the lower bound
    // checked below.
    f.emitter.SetParameterReal(PS::paramEmissionCount, 100.0);
    f.Frame(100);
    ASSERT_EQ(1u, f.target.m_calls.size());
    const uint32_t nFirst = f.target.m_calls[0].nCount;
    EXPECT_GE(nFirst, 10u);
    f.Frame(100);
    ASSERT_EQ(2u, f.target.m_calls.size());
    EXPECT_EQ(f.Particles().size(), (size_t)f.target.m_calls[1].nCount);
    // Particles emitted in the latest update have age 0, while one kept from the frame before
    // would have aged by 0.1 s. Age 0 throughout shows that the first batch left after its
    // hand-over.
    const std::vector<PS::Particle> p = f.Particles();
    for (const PS::Particle &q : p)
        EXPECT_EQ(0.0f, q.fpAge) << "an old particle survived";

    // With a life of 1 s each lives 1 s and fades over its last 0.5 s.
    EmitterFixture g;
    g.emitter.SetParameterBool(PS::paramUseDuration, true);
    g.Place(K3DVector(0, 0, 0));
    // The three frames bring the age to 0.25, 0.75 and 1.0 s. At 0.75 s a quarter second of the
    // half-second fade is left, so the alpha is 255 * 0.5 = 127.5, rounded to 128. Reaching
    // exactly 1.0 s already removes the particle.
    g.Frame(250);
    EXPECT_EQ(255u, AlphaOf(g.target.LastCall()->colors[0])) << "before the fade";
    g.Frame(500);
    EXPECT_EQ(128u, AlphaOf(g.target.LastCall()->colors[0])) << "half way through the fade";
    g.Frame(250);
    EXPECT_EQ(0u, g.Particles().size());
}

TEST(ParticleEmitter, FadeOutParticles)
{
    EmitterFixture f;
    f.emitter.SetParameterBool(PS::paramUseDuration, true);
    f.emitter.SetParameterReal(PS::paramLifeDuration, 3.0);
    f.emitter.SetParameterReal(PS::paramFadeOutDuration, 1.0);
    f.Place(K3DVector(0, 0, 0));
    // Fading out does not touch colours. It moves the age forward to where the normal fade begins,
    // life minus fade time: 3 - 1 = 2.
    f.emitter.FadeOutParticles();
    EXPECT_FLOAT_EQ(2.0f, f.Particles().at(0).fpAge);
    f.emitter.SetParameterReal(PS::paramFadeOutDuration, 0.0);
    // With no fade time that age equals the life, so the particle is removed at once, without
    // waiting for an update.
    f.emitter.FadeOutParticles();
    EXPECT_TRUE(f.Particles().empty());
}

TEST(ParticleEmitter, ParticleCap)
{
    EmitterFixture f;
    f.emitter.SetParameterReal(PS::paramEmissionCount, 1e9);
    f.emitter.SetParameterBool(PS::paramUseDuration, true);
    // The very long life ensures that no particle dies in the 60 s step below, so the count is
    // held down by the cap and not by ageing.
    f.emitter.SetParameterReal(PS::paramLifeDuration, 1e6);
    // A rate of 1e9 over 16 ms asks for 16 million particles in a single update, and the list is
    // filled exactly to the cap.
    f.emitter.Update(nullptr, 16);
    EXPECT_EQ(KovaraGL::kMaxParticlesPerEmitter, f.emitter.GetParticleCount());
    f.emitter.Update(nullptr, 60000);
    EXPECT_LE(f.emitter.GetParticleCount(), KovaraGL::kMaxParticlesPerEmitter);
    const K3DVector p(0, 0, 0);
    // A full emitter refuses further particles and reports 0 added. Callers must use the returned
    // count and not assume that their request was met.
    EXPECT_EQ(0u, f.emitter.AddParticles(1, &p, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, f.emitter.EmitParticles(10, p, nullptr, nullptr, nullptr, nullptr, 1, 1, 1, 0));

    // A fresh emitter is needed because the first one is full and could not show that a rate
    // without a meaningful value emits nothing.
    EmitterFixture g;
    for (const float x : {NAN, INFINITY})
    {
        g.emitter.SetParameterReal(PS::paramEmissionCount, x);
        g.emitter.Update(nullptr, 16);
        EXPECT_EQ(0u, g.emitter.GetParticleCount());
    }
}

TEST(ParticleEmitter, SurfaceWithoutFacesEmitsNothing)
{
    EmitterFixture f;
    // A buffer without meshes; the mesh list names one it does not have.
    KovaraGL::K3DRenderBuffer buffer;
    const K3DMatrix m(1, 1, 1);
    // A null list of length 0 stands for all meshes of the buffer, as the next test uses it; here
    // there are none to choose from.
    EXPECT_EQ(0u, f.emitter.EmitFromSurface(&buffer, m, K3DVector(0, 0, 0), 10, 0, Color3D(0xFFFFFFFF, 0),
                                            Color3D(0xFFFFFFFF, 0), 1, 1, 1, 0, nullptr, 0));
    const uint32_t list[1] = {1};
    EXPECT_EQ(0u, f.emitter.EmitFromSurface(&buffer, m, K3DVector(0, 0, 0), 10, 0, Color3D(0xFFFFFFFF, 0),
                                            Color3D(0xFFFFFFFF, 0), 1, 1, 1, 0, list, 1));
    EXPECT_EQ(0u, f.emitter.GetParticleCount());
}

TEST(ParticleEmitter, SurfaceColoursAndPlaces)
{
    // One face (0, 0, 0), (1, 0, 0), (0, 1, 0) of colour 0xFF804020: the
    // pair is B applied after A applied after the face colour; flag bit 1
    // keeps the item's pair.
    KovaraGL::K3DSurfaceAttribute attribute;
    attribute.colorBase = Color3D(0xFF804020u, 0);
    KovaraGL::K3DMaterial material(attribute);
    KovaraGL::K3DRenderBuffer buffer;
    K3DFloatVector4 vertices[3] = {};
    vertices[1].x = 1;
    vertices[2].y = 1;
    const uint32_t indices[3] = {0, 1, 2};
    ASSERT_EQ(0, buffer.AddIndexedTriangleList(&material, 0, 1, 3, vertices, nullptr, nullptr, nullptr, indices));
    const Color3D A(0x7FFFFFFFu, 0x00000010u), B(0xFFFFFFFFu, 0x00100000u);
    // In the first row the multiplying alpha is 0xFF scaled by 0x7F, giving 0x7F with the face's
    // 0x804020 kept, and the added parts 0x10 and 0x100000 join to 0x00100010. In the second row
    // the expected colour is not read, since bItemPair selects the item's own pair.
    const struct
    {
        uint32_t nFlags;
        bool bItemPair;
        Color3D expected;
    } cases[] = {{0, false, Color3D(0x7F804020u, 0x00100010u)}, {2, true, Color3D()}};
    for (const auto &c : cases)
    {
        EmitterFixture f;
        f.emitter.SetParameterReal(PS::paramEmissionJitter, 0.0);
        Color3D item;
        f.emitter.GetColor(item);
        const K3DMatrix twice(2, 2, 2);
        // All four particles come from the one face and start at its centroid: (1/3, 1/3, 0)
        // scaled by 2 gives 2/3 in x and y, and the offset adds 5 in z. They leave along the face
        // normal, which the order of the corners points toward +z, at the default speed of 10.
        ASSERT_EQ(4u, f.emitter.EmitFromSurface(&buffer, twice, K3DVector(0, 0, 5), 4, c.nFlags, A, B, 1, 1, 1, 0,
                                                nullptr, 0));
        for (const PS::Particle &p : f.Particles())
        {
            const Color3D want = c.bItemPair ? item : c.expected;
            EXPECT_EQ(want.rgbMul, p.color.rgbMul) << c.nFlags;
            EXPECT_EQ(want.rgbAdd, p.color.rgbAdd) << c.nFlags;
            EXPECT_NEAR(2.0f / 3.0f, p.position[0], 1e-6);
            EXPECT_NEAR(2.0f / 3.0f, p.position[1], 1e-6);
            EXPECT_NEAR(5.0f, p.position[2], 1e-6);
            EXPECT_NEAR(10.0f, p.velocity[2], 1e-5);
        }
    }
}

// Hand-over -------------------------------------------------------------------------------

TEST(ParticleHandOver, BlurTrails)
{
    // The rows agree with one entry for the particle itself plus min(blur, history) segments of 32
    // / blur points each: {4, 4} gives 4 * 8, {1, 4} gives 1 * 32 and {2, 1} gives 1 * 16. The
    // blur count is cut to 4 first.
    const struct
    {
        int32_t nBlur;
        uint32_t nHistory;
        uint32_t nExpected;
    } cases[] = {
        {7, 4, 1 + 4 * 8},                                            // behaves as 4: at most 8 points per segment
        {4, 4, 1 + 4 * 8}, {1, 4, 1 + 32}, {2, 1, 1 + 16}, {4, 0, 1}, // no history: one entry
    };
    for (const auto &c : cases)
    {
        EmitterFixture f;
        f.emitter.SetParameterInteger(PS::paramBlurFrames, c.nBlur);
        f.emitter.SetParameterReal(PS::paramBlurSupplement, 0.001);
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        // Without gravity and drag the speed stays at 100, so each 10 ms update adds a segment of
        // length 1. That is long against the supplement of 0.001, so the point limit decides the
        // count.
        f.emitter.SetParameterReal(PS::paramAccelerationVelocity, 0.0);
        f.emitter.SetParameterReal(PS::paramAttenuation, 0.0);
        f.Place(K3DVector(0, 0, 0), K3DFloatVector(100, 0, 0));
        // Each update adds one past position, up to the limit of 4, so the number of updates sets
        // the length of the history.
        for (uint32_t i = 0; i < c.nHistory; ++i)
            f.emitter.Update(nullptr, 10);
        f.emitter.PrepareRenderTarget(nullptr);
        ASSERT_NE(nullptr, f.target.LastCall());
        EXPECT_EQ(c.nExpected, f.target.LastCall()->nCount) << c.nBlur << " " << c.nHistory;
    }
}

TEST(ParticleHandOver, FadeInScaleAndFrames)
{
    // Fade-in 0.2 at age 0.1 halves the alpha.
    {
        EmitterFixture f;
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        f.emitter.SetParameterReal(PS::paramFadeInDuration, 0.2);
        // A long life keeps the fade-out away from age 0.1, so the alpha shows the fade-in alone:
        // 255 * 0.1 / 0.2 = 127.5, rounded to 128.
        f.emitter.SetParameterReal(PS::paramLifeDuration, 10.0);
        const Color3D white(0xFFFFFFFF, 0);
        const K3DVector p(0, 0, 0);
        f.emitter.AddParticles(1, &p, nullptr, &white, nullptr, nullptr);
        f.Frame(100);
        EXPECT_EQ(128u, AlphaOf(f.target.LastCall()->colors[0]));
    }
    // particle_scale_end 2 doubles the size over the life, with or without
    // use_duration; a life of 0 keeps it.
    const struct
    {
        bool bDuration;
        double life;
        double expected;
    } scales[] = {{true, 2.0, 1.5}, {false, 2.0, 1.5}, {false, 0.0, 1.0}};
    for (const auto &c : scales)
    {
        EmitterFixture f;
        f.emitter.SetParameterReal(PS::paramParticleScaleEnd, 2.0);
        f.emitter.SetParameterReal(PS::paramLifeDuration, 2.0);
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        f.Place(K3DVector(0, 0, 0));
        f.emitter.Update(nullptr, 1000);
        // The life and the switch under test are set after the update, so the particle has already
        // reached age 1 s in the same way in all rows. The size is then 1 + (2 - 1) * 1 / 2 = 1.5.
        // With a life of 0 there is no ratio to form and the size stays 1.
        f.emitter.SetParameterReal(PS::paramLifeDuration, c.life);
        f.emitter.SetParameterBool(PS::paramUseDuration, c.bDuration);
        f.emitter.PrepareRenderTarget(nullptr);
        ASSERT_NE(nullptr, f.target.LastCall());
        EXPECT_NEAR(c.expected, f.target.LastCall()->sizes[0], 1e-5) << c.bDuration << " " << c.life;
    }
    // An animated target of 30 frames over 1 s: frame round(29 t), at most 29.
    for (const double t : {0.0, 0.5, 0.51, 0.99, 5.0})
    {
        EmitterFixture f;
        f.target.m_bAnimated = true;
        f.target.m_seconds = 1.0;
        f.target.m_nFrames = 30;
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        f.emitter.SetParameterReal(PS::paramLifeDuration, 100.0);
        f.Place(K3DVector(0, 0, 0));
        // At 0 the particle is handed over without any update, which covers the first frame of the
        // animation.
        if (t > 0)
            f.emitter.Update(nullptr, (uint32_t)std::lround(t * 1000));
        f.emitter.PrepareRenderTarget(nullptr);
        // The expected frame is taken from the particle's own time, so both sides round the same
        // float. 0.5 s gives 14.5, rounded up to 15; 0.99 s gives 28.71 and so 29; 5 s would give
        // 145 and is held at the last frame, 29.
        const long expected = std::min(29L, std::lround(29 * f.Particles().at(0).fpAnimationTime));
        EXPECT_EQ((uint32_t)expected, f.target.LastCall()->frames[0]) << t;
        EXPECT_LE(f.target.LastCall()->frames[0], 29u);
    }
}

TEST(ParticleHandOver, InstancesAndMoveAspect)
{
    // Instances without rotation, face direction or move aspect: the
    // identity turned 1 radian about z, scaled by the size, one range of
    // history + 1 positions.
    {
        EmitterFixture f;
        f.target.m_bInstances = true;
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        f.Place(K3DVector(1, 2, 3));
        // Two updates give a history of 2, so the range holds 3 positions: the current one and two
        // past ones. The range starts at 0 because this is the first particle.
        f.emitter.Update(nullptr, 10);
        f.emitter.Update(nullptr, 10);
        f.emitter.PrepareRenderTarget(nullptr);
        const RecordingParticleTarget::Call *pCall = f.target.LastCall();
        ASSERT_NE(nullptr, pCall);
        ASSERT_TRUE(pCall->bInstances);
        const float size = f.Particles().at(0).fpSize, c = std::cos(1.0f) * size, s = std::sin(1.0f) * size;
        const K3DFloatMatrix &m = pCall->matrices[0];
        // The signs fix the matrix convention: m10 is +sin and m01 is -sin, a counter-clockwise
        // turn about z for column vectors. The size multiplies all three axes.
        EXPECT_NEAR(c, m.m00, 1e-6);
        EXPECT_NEAR(s, m.m10, 1e-6);
        EXPECT_NEAR(-s, m.m01, 1e-6);
        EXPECT_NEAR(c, m.m11, 1e-6);
        EXPECT_NEAR(size, m.m22, 1e-6);
        EXPECT_EQ(3u, pCall->ranges[0].nCount);
        EXPECT_EQ(0u, pCall->ranges[0].nFirst);
        EXPECT_EQ(3u, pCall->positions.size());
    }
    // Move aspect at twice the base speed: twice the size, stretch 0.5; at
    // the base speed: size kept, stretch 1, angle 0 about the view axis.
    for (const float speed : {2.0f, 1.0f})
    {
        EmitterFixture f;
        f.emitter.SetParameterBool(PS::paramUseMoveAspect, true);
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        f.Place(K3DVector(0, 0, 0), K3DFloatVector(speed, 0, 0));
        // No update comes before the hand-over, so the velocity is still exactly the one placed,
        // without gravity or drag.
        f.emitter.PrepareRenderTarget(nullptr);
        const RecordingParticleTarget::Call *pCall = f.target.LastCall();
        ASSERT_NE(nullptr, pCall);
        const float size = f.Particles().at(0).fpSize;
        ASSERT_EQ(1u, pCall->stretches.size());
        // Size and stretch change in opposite ways, 2 * 0.5 = 1, so their product stays at the
        // particle's own size and just one dimension grows with the speed.
        EXPECT_NEAR(size * speed, pCall->sizes[0], 1e-5);
        EXPECT_NEAR(1.0f / speed, pCall->stretches[0], 1e-6);
        if (speed == 1.0f)
        {
            EXPECT_EQ(0.0f, pCall->orientations[0].w);
            EXPECT_EQ(-1.0f, pCall->orientations[0].z);
        }
    }
}

TEST(ParticleHandOver, FaceDirectionAndItemOpacity)
{
    // The emitter's own emission takes its face direction; with use_face_dir
    // alone the orientation is that direction with the angle 1.0.  Half the
    // item's transparency: the item's pair carries alpha 127, and the
    // hand-over scales it by the item's opacity 127 once more.
    EmitterFixture f;
    f.emitter.SetParameterBool(PS::paramUseFaceDir, true);
    f.emitter.SetParameterVector(PS::paramFaceDir, K3DVector(1, 0, 0));
    f.emitter.SetParameterVector(KovaraGL::K3DSceneComposer::CommonSerializer::paramColorMul, K3DVector(255, 255, 255));
    f.emitter.SetParameterReal(KovaraGL::K3DSceneComposer::CommonSerializer::paramTransparency, 0.5);
    // 1000 per second over 16 ms gives about 16 particles, all created by the emitter's own
    // emission. Particles placed by hand would not show that this path takes the face direction.
    f.emitter.SetParameterReal(PS::paramEmissionCount, 1000.0);
    f.Frame(16);
    const RecordingParticleTarget::Call *pCall = f.target.LastCall();
    ASSERT_NE(nullptr, pCall);
    ASSERT_FALSE(pCall->orientations.empty());
    for (uint32_t i = 0; i < pCall->nCount; ++i)
    {
        EXPECT_EQ(1.0f, pCall->orientations[i].x);
        EXPECT_EQ(0.0f, pCall->orientations[i].z);
        EXPECT_EQ(1.0f, pCall->orientations[i].w);
    }
    Color3D item;
    f.emitter.GetColor(item);
    // This repeats the hand-over's integer arithmetic: (127 + 1) * 127 = 16256, and shifting by 8
    // bits gives 63. Working in floats or leaving out the + 1 could land on a neighbouring value.
    const uint32_t nAlpha = (((item.rgbMul >> 24) + 1) * 127) >> 8;
    EXPECT_EQ(127u, item.rgbMul >> 24);
    EXPECT_EQ(63u, nAlpha);
    EXPECT_EQ(nAlpha, AlphaOf(pCall->colors[0]));
}

TEST(ParticleHandOver, FullTransparencyAsksButHandsNothing)
{
    EmitterFixture f;
    f.Place(K3DVector(0, 0, 0));
    f.emitter.SetParameterReal(KovaraGL::K3DSceneComposer::CommonSerializer::paramTransparency, 1.0);
    f.emitter.PrepareRenderTarget(nullptr);
    EXPECT_TRUE(f.target.m_calls.empty());
    // The target is still asked its questions, in this order, although nothing is visible. The
    // frame count is asked for only when the target is animated, which the second half shows.
    const std::vector<std::string> order = {"instance", "transform", "length"};
    EXPECT_EQ(order, f.target.m_order);
    f.target.m_order.clear();
    f.target.m_bAnimated = true;
    f.emitter.PrepareRenderTarget(nullptr);
    const std::vector<std::string> animated = {"instance", "transform", "length", "frames"};
    EXPECT_EQ(animated, f.target.m_order);
    EXPECT_TRUE(f.target.m_calls.empty());
}

TEST(ParticleHandOver, TargetSpaceAndLocalParticles)
{
    // A target turned 90 degrees about y and scaled 2 receives its inverse
    // world transform applied to the world positions.
    const K3DVector world(3, 1, -2);
    {
        EmitterFixture f;
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        f.Place(world);
        // Target world transform: R = rotation about y by 90 degrees times
        // 2, position (1, 0, 4).
        const K3DMatrix W(0, 0, 2, 0, 2, 0, -2, 0, 0);
        const K3DVector pw(1, 0, 4);
        K3DMatrix inverse;
        inverse.InverseOf(W);
        K3DVector o;
        inverse.TransformVector(o, pw);
        f.target.m_rotation = inverse;
        // The offset is minus the inverse applied to the target's position, so the hand-over can
        // compute inverse * p + offset. Here inverse * pw is (-2, 0, 0.5) and the offset (2, 0,
        // -0.5); the particle gives (1, 0.5, 1.5) + (2, 0, -0.5) = (3, 0.5, 1).
        f.target.m_offset = K3DVector(-o.x, -o.y, -o.z);
        f.emitter.PrepareRenderTarget(nullptr);
        const K3DFloatVector4 &q = f.target.LastCall()->positions[0];
        // (world - pw) = (2, 1, -6); inverse: x' = -z / 2 = 3, y' = 0.5, z' = x / 2 = 1.
        EXPECT_NEAR(3.0f, q.x, 1e-5);
        EXPECT_NEAR(0.5f, q.y, 1e-5);
        EXPECT_NEAR(1.0f, q.z, 1e-5);
    }
    // An unrotated target gets the offset alone; a local-space emitter at
    // (10, 0, 0) hands over the same world positions as a world-space one
    // there.
    std::vector<K3DFloatVector4> handed[2];
    for (int nLocal = 0; nLocal < 2; ++nLocal)
    {
        EmitterFixture f;
        f.target.m_offset = K3DVector(0, -1, 0);
        f.emitter.SetParameterVector(KovaraGL::K3DSceneComposer::CommonSerializer::paramPosition, K3DVector(10, 0, 0));
        f.emitter.SetParameterBool(PS::paramLocalSpace, nLocal != 0);
        f.emitter.SetParameterBool(PS::paramUseDuration, true);
        f.emitter.SetParameterReal(PS::paramEmissionCount, 100.0);
        // Both runs restart from the same random state, so their draws match one by one and the
        // local-space switch is the only difference between them.
        f.emitter.SetRandomState(99);
        const K3DFloatVector up(0, -1, 0);
        // The position passed is the same in both runs, so EmitParticles must read it as a world
        // position even when the emitter stores its particles in local space.
        f.emitter.EmitParticles(2, K3DVector(12, 0, 0), &up, nullptr, nullptr, nullptr, 1, 1, 1, 0);
        for (int i = 0; i < 5; ++i)
            f.Frame(16);
        handed[nLocal] = f.target.LastCall()->positions;
    }
    ASSERT_EQ(handed[0].size(), handed[1].size());
    // More than two positions means that the emitter's own emission is compared as well, not just
    // the two particles emitted by hand.
    ASSERT_GT(handed[0].size(), 2u);
    for (size_t i = 0; i < handed[0].size(); ++i)
    {
        EXPECT_NEAR(handed[0][i].x, handed[1][i].x, 1e-4) << i;
        EXPECT_NEAR(handed[0][i].y, handed[1][i].y, 1e-4) << i;
        EXPECT_NEAR(handed[0][i].z, handed[1][i].z, 1e-4) << i;
    }
}

// Documents -------------------------------------------------------------------------------

namespace {

// Emitters a and b share the target t, so their hand-overs end up in one list. The third names a
// target that does not exist and serves the test of unresolved paths.
const wchar_t kTwoEmitters[] =
    L"<scene><compositions><composition id=\"main\" total_frames=\"200\" frames_per_sec=\"60\" frame_scale=\"1\">"
    L"<space id=\"\"><children><test_particle_target id=\"t\"/>"
    L"<particle_emitter id=\"a\"><render_target value=\"t\"/><rotation_type value=\"rotation_3d\"/>"
    L"<blur_frames value=\"2\"/><use_duration value=\"true\"/></particle_emitter>"
    L"<particle_emitter id=\"b\"><render_target value=\"t\"/><emission_shape value=\"disc\"/>"
    L"<rotation_type value=\"rotation_3d\"/><blur_frames value=\"2\"/><use_duration value=\"true\"/>"
    L"</particle_emitter><particle_emitter id=\"lost\"><render_target value=\"nobody\"/></particle_emitter>"
    L"</children></space></composition></compositions></scene>";

// Plays the two emitters 120 frames and answers every array handed over,
// as bytes.
std::vector<uint8_t> PlayTwoEmitters(bool bFixed)
{
    KovaraGL::K3DCompositionManager manager;
    // The recording target's element has to be known to the manager before the document that uses
    // it is loaded, and the seed setting is likewise in place before any emitter is created.
    nolvix_test::RegisterRecordingParticleTarget(manager);
    manager.SetFixedRandomSeed(bFixed, 1234);
    nolvix_test::CompositionRun run(&manager);
    EXPECT_EQ(0, run.LoadText(kTwoEmitters));
    EXPECT_TRUE(run.Create(L"main"));
    auto *pTarget = dynamic_cast<RecordingParticleTarget *>(run.Item(L"t"));
    auto *pA = dynamic_cast<K3DParticleSerializer *>(run.Item(L"a"));
    auto *pB = dynamic_cast<K3DParticleSerializer *>(run.Item(L"b"));
    if (pTarget == nullptr || pA == nullptr || pB == nullptr)
    {
        // The fatal ASSERT macros work only in functions returning void, so a missing item is
        // reported as a failure and answered with an empty array, which the caller has to check
        // for.
        ADD_FAILURE() << "items missing";
        return {};
    }
    EXPECT_EQ(pTarget, dynamic_cast<RecordingParticleTarget *>(pA->GetRenderTarget()));
    for (int i = 0; i < 120; ++i)
    {
        run.Step(1);
        pA->PrepareRenderTarget(&run.Scene());
        pB->PrepareRenderTarget(&run.Scene());
    }
    std::vector<uint8_t> bytes;
    // Raw bytes are collected so that two runs are compared bit by bit, with no tolerance.
    // Positions, colours, sizes and orientations are included; a difference in stretches, frames
    // or instance matrices would go unnoticed here.
    const auto append = [&](const void *p, size_t n) {
        bytes.insert(bytes.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    };
    for (const RecordingParticleTarget::Call &call : pTarget->m_calls)
    {
        append(call.positions.data(), call.positions.size() * sizeof(K3DFloatVector4));
        append(call.colors.data(), call.colors.size() * sizeof(Color3D));
        append(call.sizes.data(), call.sizes.size() * sizeof(float));
        append(call.orientations.data(), call.orientations.size() * sizeof(K3DFloatVector4));
    }
    // 120 frames with two explicit hand-over requests each allow for 240 calls. The lower bound
    // keeps the comparison from succeeding on almost no data.
    EXPECT_GT(pTarget->m_calls.size(), 200u);
    return bytes;
}

} // namespace

TEST(ParticleDocument, FixedSeedRepeatsEveryRun)
{
    const std::vector<uint8_t> first = PlayTwoEmitters(true), second = PlayTwoEmitters(true);
    // Two failed runs would both return empty arrays and compare as equal, so the first must hold
    // data.
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == second);
    // Without a fixed seed, two runs of the same document must differ. This also shows that the
    // equality above comes from the seed and not from emission without chance.
    EXPECT_FALSE(PlayTwoEmitters(false) == PlayTwoEmitters(false));
}

TEST(ParticleDocument, TargetOptionsAndUnresolvedPath)
{
    KovaraGL::K3DCompositionManager manager;
    nolvix_test::RegisterRecordingParticleTarget(manager);
    nolvix_test::CompositionRun run(&manager);
    ASSERT_EQ(0, run.LoadText(kTwoEmitters));
    ASSERT_TRUE(run.Create(L"main"));
    auto *pLost = dynamic_cast<K3DParticleSerializer *>(run.Item(L"lost"));
    ASSERT_NE(nullptr, pLost);
    // A target name that matches no item leaves the pointer null, and the item itself is still
    // created.
    EXPECT_EQ(nullptr, pLost->GetRenderTarget());
    // The requested bit 0x2 comes back set while the target name remains unresolved.
    EXPECT_EQ(0x2, pLost->AttachControllers(
                       static_cast<KovaraGL::K3DSceneComposer::ItemSerializer *>(run.Composition()), 0x2) &
                       0x2);
    // The choices offered hold just the item that can receive particles; the three emitters in the
    // same space are not listed.
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(pLost->GetParameterOptions(PS::paramRenderTarget, options));
    ASSERT_EQ(1u, options.GetLength());
    EXPECT_STREQ(L"t", options.GetAt(0)->GetTerminatedText());
}

// Shooter ---------------------------------------------------------------------------------

namespace {

struct ShooterFixture
{
    // The emitter's own emission is off, so every particle counted comes from the shooter. Jitter
    // and angle at 0 make the direction exact, and the life of 1000 s keeps particles from dying
    // during a test, so counts only grow until they are cleared.
    ShooterFixture()
    {
        emitter.SetParameterReal(PS::paramEmissionCount, 0.0);
        emitter.SetParameterReal(PS::paramEmissionJitter, 0.0);
        emitter.SetParameterReal(PS::paramEmissionAngle, 0.0);
        emitter.SetParameterBool(PS::paramUseDuration, true);
        emitter.SetParameterReal(PS::paramLifeDuration, 1000.0);
        emitter.SetRandomState(5);
        shooter.SetEmitterItem(static_cast<KovaraGL::K3DSceneItem *>(&emitter));
        shooter.SetParameterReal(K3DParticleShootSerializer::paramGenCount, 30.0);
    }
    // Declared first so that it is destroyed after the shooter that refers to it.
    K3DParticleSerializer emitter;
    K3DParticleShootSerializer shooter;
};

} // namespace

TEST(ParticleShooter, RatesPerSecondAndPerFrame)
{
    ShooterFixture f;
    uint32_t nBefore = 0;
    for (int i = 0; i < 600; ++i)
    {
        // The integer division gives 16 ms, so 600 updates cover 9.6 s and not 10. At 30 per
        // second the expected total is 288, with a tolerance of a tenth, 28.8.
        f.shooter.Update(nullptr, 1000 / 60);
        const uint32_t n = f.emitter.GetParticleCount();
        // One update is worth 30 * 0.016 = 0.48 particles, so it yields 0 or 1. The subtraction is
        // unsigned, so a falling count would wrap to a huge number and fail here too.
        ASSERT_LE(n - nBefore, 1u);
        nBefore = n;
    }
    EXPECT_NEAR(30.0 * 600 * (16.0 / 1000.0), (double)nBefore, 30.0 * 600 * 0.016 * 0.1);
    f.emitter.ClearParticles();
    f.shooter.SetParameterBool(K3DParticleShootSerializer::paramCountPerFrame, true);
    // Counted per frame, the 30 arrive in a single update and the 16 ms play no part.
    f.shooter.Update(nullptr, 16);
    EXPECT_EQ(30u, f.emitter.GetParticleCount());
}

TEST(ParticleShooter, SpaceScaleAndStoredDirections)
{
    // A mirrored axis must not turn the scale negative: the factors -2, 2, 2 still give 2. A
    // negative scale would reverse speeds and sizes.
    EXPECT_DOUBLE_EQ(2.0, K3DParticleShootSerializer::SpaceScaleOf(K3DMatrix(-2, 2, 2)));
    EXPECT_NEAR(2.0, K3DParticleShootSerializer::SpaceScaleOf(K3DMatrix(2, 2, 2)), 1e-12);
    // A shooter scaled 2 with use_space_scale: twice the size and speed.
    float sizes[2], speeds[2];
    for (int nScaled = 0; nScaled < 2; ++nScaled)
    {
        // Each round starts from a fresh fixture with the same random state, so the zoom is the
        // only thing that can change the size or speed.
        ShooterFixture f;
        f.shooter.SetParameterBool(K3DParticleShootSerializer::paramCountPerFrame, true);
        f.shooter.SetParameterReal(K3DParticleShootSerializer::paramGenCount, 1.0);
        f.shooter.SetParameterReal(K3DParticleShootSerializer::paramEmissionSpeed, 1.0);
        if (nScaled != 0)
            f.shooter.SetParameterVector(KovaraGL::K3DSceneComposer::CommonSerializer::paramZoom, K3DVector(2, 2, 2));
        f.shooter.Update(nullptr, 16);
        KSystem::KArray<PS::Particle> p;
        f.emitter.CopyParticles(p);
        ASSERT_EQ(1u, p.GetLength());
        sizes[nScaled] = p.GetBuffer()[0].fpSize;
        // The emitter itself is not updated in this test, so the velocity is the one given at
        // emission, before gravity or drag.
        const float *v = p.GetBuffer()[0].velocity;
        speeds[nScaled] = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // All use_ switches off: the stored direction (0, -1, 0) unturned and
        // the face direction (0, 0, 1).
        EXPECT_NEAR(-speeds[nScaled], v[1], 1e-5);
        EXPECT_EQ(1.0f, p.GetBuffer()[0].faceDir[2]);
    }
    EXPECT_NEAR(2 * sizes[0], sizes[1], 1e-5);
    EXPECT_NEAR(2 * speeds[0], speeds[1], 1e-4);
}

TEST(ParticleShooter, NonEmitterItemEmitsNothing)
{
    ShooterFixture f;
    RecordingParticleTarget other;
    f.shooter.SetEmitterItem(static_cast<KovaraGL::K3DSceneItem *>(&other));
    // A full second would yield 30 particles from a working emitter. An item of another type is
    // accepted by the setter but resolves to a null emitter, and the update then passes without
    // emitting.
    f.shooter.Update(nullptr, 1000);
    EXPECT_EQ(nullptr, f.shooter.GetEmitter());
    EXPECT_EQ(0u, f.emitter.GetParticleCount());
}
