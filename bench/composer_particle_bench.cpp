// The particle emitter's update of 50,000 particles (gravity, stream, drag,
// rotation_3d, no collision, no emission) over 100 updates, against a plain
// loop over arrays of floats doing the same arithmetic per particle: the
// ratio is the overhead of the emitter's record layout, its lock and its
// compaction.
#include "bench_timing.h"

#include "threed/composer/extra/k3d_particle_serializer.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

// Runs the emitter and a hand-written loop from the same starting particles for the same 100 steps
// of 16 ms and prints the ratio of their best times. MakeEmitter and PlainParticles::Reset both
// draw on StartPosition and StartVelocity, and Step uses constants that match the emitter's
// settings, so the last particle's height can be compared at the end. A second emitter with a huge
// emission count is then timed at its particle cap.
const uint32_t kParticles = 50000;
const int kUpdates = 100;
const uint32_t kMs = 16;

K3DVector StartPosition(uint32_t i)
{
    return K3DVector((i % 101) * 0.1, (i % 37) * -0.2, (i % 53) * 0.05);
}

K3DFloatVector StartVelocity(uint32_t i)
{
    // The different divisors spread the velocities: x runs from 0.5 to 4.5, y from -1 to 1 and z
    // from 0.75 to 2. Particle 49,999 has 49,999 % 5 = 4, so its y velocity is 1.
    return K3DFloatVector(0.5f + (i % 17) * 0.25f, -1.0f + (i % 5) * 0.5f, 2.0f - (i % 11) * 0.125f);
}

std::unique_ptr<K3DParticleSerializer> MakeEmitter()
{
    std::unique_ptr<K3DParticleSerializer> pEmitter(new K3DParticleSerializer);
    pEmitter->SetRandomState(219);
    pEmitter->SetParameterReal(K3DParticleSerializer::paramEmissionCount, 0.0);
    pEmitter->SetParameterReal(K3DParticleSerializer::paramStreamVelocity, 2.0);
    pEmitter->SetParameterString(K3DParticleSerializer::paramRotationType, L"rotation_3d");
    pEmitter->SetParameterReal(K3DParticleSerializer::paramRotationSpeed, 90.0);
    pEmitter->SetParameterBool(K3DParticleSerializer::paramUseDuration, true);
    // The run covers 100 x 0.016 = 1.6 s, far below this life, so no particle expires and the
    // count stays fixed.
    pEmitter->SetParameterReal(K3DParticleSerializer::paramLifeDuration, 1000.0);
    std::vector<K3DVector> positions(kParticles);
    std::vector<K3DFloatVector> velocities(kParticles);
    for (uint32_t i = 0; i < kParticles; ++i)
    {
        positions[i] = StartPosition(i);
        velocities[i] = StartVelocity(i);
    }
    pEmitter->AddParticles(kParticles, positions.data(), velocities.data(), nullptr, nullptr, nullptr);
    return pEmitter;
}

// The same step over plain arrays.
struct PlainParticles
{
    // Vectors lie flat with three floats per particle. The history takes twelve, four earlier
    // positions with the newest first.
    std::vector<float> position, velocity, angle, angularSpeed, history, age, ageRate;
    std::vector<uint32_t> nHistory;

    void Reset()
    {
        position.assign(kParticles * 3, 0);
        velocity.assign(kParticles * 3, 0);
        // Angle and angular speed get arbitrary equal values; they cost the same work per particle
        // and never enter the positions that are compared.
        angle.assign(kParticles * 3, 0.1f);
        angularSpeed.assign(kParticles * 3, 0.01f);
        history.assign(kParticles * 12, 0);
        age.assign(kParticles, 0);
        ageRate.assign(kParticles, 1.0f);
        nHistory.assign(kParticles, 0);
        for (uint32_t i = 0; i < kParticles; ++i)
        {
            const K3DVector p = StartPosition(i);
            const K3DFloatVector v = StartVelocity(i);
            position[3 * i] = (float)p.x;
            position[3 * i + 1] = (float)p.y;
            position[3 * i + 2] = (float)p.z;
            velocity[3 * i] = v.x;
            velocity[3 * i + 1] = v.y;
            velocity[3 * i + 2] = v.z;
        }
    }
    void Step(float dt, float life)
    {
        const float a[3] = {0, 9.8f * dt, 0}, s[3] = {0, 0, 2};
        // The drag keeps about 1% of the relative velocity per second; for dt = 0.016 the factor
        // is 0.01 to the power 0.016, about 0.929.
        const float k = std::pow(1.0f - 0.99f, dt);
        for (uint32_t i = 0; i < kParticles; ++i)
        {
            age[i] += dt * ageRate[i];
            // The age is advanced first, so a particle reaching its life in this step no longer
            // moves. The negated test also skips a NaN age.
            if (!(age[i] < life))
                continue;
            float *h = &history[12 * i];
            // Shifting from the back reads each value before it is overwritten; going forward
            // would copy the newest position into all the slots.
            for (int j = 11; j >= 3; --j)
                h[j] = h[j - 3];
            float *p = &position[3 * i], *v = &velocity[3 * i], *r = &angle[3 * i], *w = &angularSpeed[3 * i];
            for (int c = 0; c < 3; ++c)
                h[c] = p[c];
            nHistory[i] = nHistory[i] + 1 < 4 ? nHistory[i] + 1 : 4;
            for (int c = 0; c < 3; ++c)
            {
                // Drag acts on the velocity relative to the stream, so it tends to s and not to
                // zero. A y velocity of -1 becomes (-1 + 0.1568) x 0.929, about -0.783, and this
                // new velocity moves the position.
                const float n = (v[c] + a[c] - s[c]) * k + s[c];
                p[c] += n * dt;
                v[c] = n;
                w[c] *= k;
                r[c] += w[c];
            }
        }
    }
};

} // namespace

int main()
{
    // A negative time stands for no measurement yet.
    double emitterTime = -1, plainTime = -1;
    float checksum[2] = {0, 0};
    for (int round = 0; round < 3; ++round)
    {
        // Both sides are rebuilt each round, outside the timed part, so that each round starts
        // from the same state.
        std::unique_ptr<K3DParticleSerializer> pEmitter = MakeEmitter();
        double start = Now();
        for (int i = 0; i < kUpdates; ++i)
            pEmitter->Update(nullptr, kMs);
        emitterTime = Best(emitterTime, Now() - start);
        KSystem::KArray<K3DParticleSerializer::Particle> copy;
        pEmitter->CopyParticles(copy);
        // This relies on the emitter keeping its particles in the order they were added.
        checksum[0] = copy.GetLength() != 0 ? copy.GetBuffer()[kParticles - 1].position[1] : 0.0f;

        PlainParticles plain;
        plain.Reset();
        start = Now();
        for (int i = 0; i < kUpdates; ++i)
            plain.Step((float)kMs / 1000.0f, 1000.0f);
        plainTime = Best(plainTime, Now() - start);
        checksum[1] = plain.position[3 * (kParticles - 1) + 1];
    }
    // A document's absurd rate: the emitter stays at the cap, and one
    // update of a full emitter is timed (aim: well under 50 ms).
    std::unique_ptr<K3DParticleSerializer> pFlood(new K3DParticleSerializer);
    pFlood->SetParameterReal(K3DParticleSerializer::paramEmissionCount, 1e9);
    pFlood->SetParameterBool(K3DParticleSerializer::paramUseDuration, true);
    pFlood->SetParameterReal(K3DParticleSerializer::paramLifeDuration, 1000.0);
    // The first update fills the emitter and is left out of the timing.
    pFlood->Update(nullptr, kMs);
    const double floodTime = BestOf(5, [&] { pFlood->Update(nullptr, kMs); });
    std::printf("composer-particle-capped-count: %u\n", pFlood->GetParticleCount());
    std::printf("composer-particle-capped-update-ms: %.2f\n", floodTime * 1000.0);
    // The tolerance allows for rounding differences between the two float calculations.
    std::printf("composer-particle positions agree: %s\n", std::fabs(checksum[0] - checksum[1]) < 1e-3f ? "yes" : "no");
    std::printf("composer-particle-update/plain-loop: %.2f\n", plainTime > 0 ? emitterTime / plainTime : 0.0);
    return 0;
}
