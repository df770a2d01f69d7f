// Helper of particle_peer_test.sh: runs seeded particle cases and writes
// their inputs and results, one case a line: the case's name, then every
// value as the hexadecimal of its bits (8 digits for a float or a 32-bit
// word).
//   emit: seed, shape, the direction, min angle, angle range, radius, speed,
//         jitter, zoom, zoom jitter, rotation speed, then for each of ten
//         particles its position, velocity, size, angles and angular speeds
//   motion: the start position and velocity of a particle, then its
//           position after each of 60 updates of 16 ms under the emitter's
//           default gravity, attenuation 0.99 and a stream of 2 along z
//   repeat: a document of two emitters (sphere and disc, rotation_3d,
//           blur 2) played 120 frames at 60 fps with the manager's fixed
//           seed into a recording target: the number of hand-overs and a
//           64-bit FNV-1a hash of every array handed over (two processes
//           must write the same line)
//
//   particle_peer_dump OUT
//
// Exit code 0 when the file was written, else 1.
#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_composer/recording_particle_target.h"
#include "threed/composer/extra/k3d_particle_serializer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using namespace KovaraGL;

namespace {

class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    Line &operator<<(uint32_t u)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, " %08x", u);
        m_text += hex;
        return *this;
    }
    Line &operator<<(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return *this << u;
    }
    void WriteTo(FILE *pFile) const { std::fprintf(pFile, "%s\n", m_text.c_str()); }

private:
    std::string m_text;
};

struct EmitCase
{
    uint32_t nSeed;
    int32_t nShape;
    float direction[3];
    float fpMinAngle, fpAngle, fpRadius, fpSpeed, fpJitter, fpZoom, fpZoomJitter, fpRotationSpeed;
};

void Emit(FILE *pFile, const EmitCase &c)
{
    K3DParticleSerializer emitter;
    emitter.SetParameterReal(K3DParticleSerializer::paramEmissionCount, 0.0);
    emitter.SetParameterString(K3DParticleSerializer::paramRotationType, L"rotation_3d");
    emitter.SetParameterReal(K3DParticleSerializer::paramRotationSpeed, c.fpRotationSpeed);
    emitter.SetParameterReal(K3DParticleSerializer::paramParticleZoom, c.fpZoom);
    emitter.SetParameterReal(K3DParticleSerializer::paramParticleZoomJitter, c.fpZoomJitter);
    K3DParticleSerializer::EmissionParameters e;
    emitter.GetEmissionParameters(e);
    for (int i = 0; i < 3; ++i)
    {
        e.direction[i] = c.direction[i];
        e.baseVelocity[i] = 0.0f;
    }
    e.fpMinAngle = c.fpMinAngle;
    e.fpAngleRange = c.fpAngle;
    e.fpRadius = c.fpRadius;
    e.fpSpeed = c.fpSpeed;
    e.fpSpeedJitter = c.fpJitter;
    e.nShape = c.nShape;
    emitter.SetEmissionParameters(e);
    emitter.SetRandomState(c.nSeed);
    const Color3D white(0xFFFFFFFFu, 0);
    emitter.EmitParticles(10, K3DVector(0, 0, 0), nullptr, nullptr, nullptr, &white, 1.0f, 1.0f, 1.0f, 0.0f);
    KSystem::KArray<K3DParticleSerializer::Particle> particles;
    emitter.CopyParticles(particles);
    Line line("emit");
    line << c.nSeed << (uint32_t)c.nShape << c.direction[0] << c.direction[1] << c.direction[2] << c.fpMinAngle
         << c.fpAngle << c.fpRadius << c.fpSpeed << c.fpJitter << c.fpZoom << c.fpZoomJitter << c.fpRotationSpeed;
    for (uint32_t i = 0; i < particles.GetLength(); ++i)
    {
        const K3DParticleSerializer::Particle &p = particles.GetBuffer()[i];
        for (int k = 0; k < 3; ++k)
            line << p.position[k];
        for (int k = 0; k < 3; ++k)
            line << p.velocity[k];
        line << p.fpSize;
        for (int k = 0; k < 3; ++k)
            line << p.angle[k];
        for (int k = 0; k < 3; ++k)
            line << p.angularSpeed[k];
    }
    line.WriteTo(pFile);
}

void Motion(FILE *pFile, const K3DVector &start, const K3DFloatVector &velocity)
{
    K3DParticleSerializer emitter;
    emitter.SetParameterReal(K3DParticleSerializer::paramEmissionCount, 0.0);
    emitter.SetParameterReal(K3DParticleSerializer::paramStreamVelocity, 2.0);
    emitter.SetParameterBool(K3DParticleSerializer::paramUseDuration, true);
    emitter.SetParameterReal(K3DParticleSerializer::paramLifeDuration, 100.0);
    emitter.AddParticles(1, &start, &velocity, nullptr, nullptr, nullptr);
    Line line("motion");
    line << (float)start.x << (float)start.y << (float)start.z << velocity.x << velocity.y << velocity.z;
    for (int i = 0; i < 60; ++i)
    {
        emitter.Update(nullptr, 16);
        KSystem::KArray<K3DParticleSerializer::Particle> particles;
        emitter.CopyParticles(particles);
        for (int k = 0; k < 3; ++k)
            line << particles.GetBuffer()[0].position[k];
    }
    line.WriteTo(pFile);
}

void Repeat(FILE *pFile)
{
    K3DCompositionManager manager;
    nolvix_test::RegisterRecordingParticleTarget(manager);
    manager.SetFixedRandomSeed(true, 1234);
    nolvix_test::CompositionRun run(&manager);
    Line line("repeat");
    const bool bRead =
        run.LoadText(L"<scene><compositions><composition id=\"main\" total_frames=\"200\" frames_per_sec=\"60\" "
                     L"frame_scale=\"1\"><space id=\"\"><children><test_particle_target id=\"t\"/>"
                     L"<particle_emitter id=\"a\"><render_target value=\"t\"/><rotation_type value=\"rotation_3d\"/>"
                     L"<blur_frames value=\"2\"/><use_duration value=\"true\"/></particle_emitter>"
                     L"<particle_emitter id=\"b\"><render_target value=\"t\"/><emission_shape value=\"disc\"/>"
                     L"<rotation_type value=\"rotation_3d\"/><blur_frames value=\"2\"/>"
                     L"<use_duration value=\"true\"/></particle_emitter></children></space></composition>"
                     L"</compositions></scene>") == 0 &&
        run.Create(L"main");
    auto *pTarget = bRead ? dynamic_cast<nolvix_test::RecordingParticleTarget *>(run.Item(L"t")) : nullptr;
    auto *pA = bRead ? dynamic_cast<K3DParticleSerializer *>(run.Item(L"a")) : nullptr;
    auto *pB = bRead ? dynamic_cast<K3DParticleSerializer *>(run.Item(L"b")) : nullptr;
    if (pTarget == nullptr || pA == nullptr || pB == nullptr)
    {
        line.WriteTo(pFile);
        return;
    }
    for (int i = 0; i < 120; ++i)
    {
        run.Step(1);
        pA->PrepareRenderTarget(&run.Scene());
        pB->PrepareRenderTarget(&run.Scene());
    }
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](const void *p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<const uint8_t *>(p)[i]) * 1099511628211ull;
    };
    for (const nolvix_test::RecordingParticleTarget::Call &call : pTarget->m_calls)
    {
        mix(call.positions.data(), call.positions.size() * sizeof(K3DFloatVector4));
        mix(call.frames.data(), call.frames.size() * sizeof(uint32_t));
        mix(call.colors.data(), call.colors.size() * sizeof(Color3D));
        mix(call.sizes.data(), call.sizes.size() * sizeof(float));
        mix(call.orientations.data(), call.orientations.size() * sizeof(K3DFloatVector4));
    }
    line << (uint32_t)pTarget->m_calls.size() << (uint32_t)(hash >> 32) << (uint32_t)hash;
    line.WriteTo(pFile);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    FILE *pFile = std::fopen(argv[1], "w");
    if (pFile == nullptr)
        return 1;
    const EmitCase cases[] = {
        {1234, 0, {0, -1, 0}, 0, 30, 1, 10, 0.5f, 1, 0, 0},
        {0xDEADBEEF, 0, {0.3f, 0.4f, -0.8f}, 10, 45, 2.5f, 7, 0.25f, 1.5f, 0.3f, 90},
        {42, 1, {0, -1, 0}, 0, 30, 1, 10, 0.5f, 1, 0, 0},
        {0x12345678, 1, {1, 2, 3}, 5, 80, 3, 4, 0.75f, 2, 0.5f, 45},
    };
    for (const EmitCase &c : cases)
        Emit(pFile, c);
    Motion(pFile, K3DVector(0, 0, 0), K3DFloatVector(1, 0, 0));
    Motion(pFile, K3DVector(1, -2, 3), K3DFloatVector(-3, 5, 0.5f));
    Repeat(pFile);
    return std::fclose(pFile) == 0 ? 0 : 1;
}
