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
//
//   particle_peer_dump OUT
//
// Exit code 0 when the file was written, else 1.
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
    return std::fclose(pFile) == 0 ? 0 : 1;
}
