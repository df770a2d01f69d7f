// Helper of water_peer_test.sh: writes the simple water controller's waves
// and shader blocks, one line each, every float as the hexadecimal of its
// bits and every input double as %.17g.
//   wave SEED I: amplitude, frequency, phase speed, direction x, y of wave I
//   block: seed, master amplitude, scale and time speed, time, the nine
//          rotation entries row by row, then the 48 floats of the block
//
//   water_peer_dump OUT
//
// Exit code 0 when the file was written, else 1.
#include "threed/composer/extra/k3d_simple_water_shader_controller.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace KovaraGL;

namespace {

typedef K3DSimpleWaterShaderController Water;

uint32_t Bits(float f)
{
    uint32_t u = 0;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

struct BlockCase
{
    uint32_t seed;
    double amplitude, scale, speed, time;
    // The rotation as an angle about an axis.
    double angle, ax, ay, az;
};

const BlockCase kCases[] = {
    {0, 1.0, 1.0, 1.0, 0.0, 0, 0, 1, 0},      {7, 1.0, 2.0, 1.0, 1.5, 0, 0, 1, 0},
    {42, 0.5, 1.0, 3.0, 12.25, 30, 0, 1, 0},  {99, 2.0, 0.75, 0.5, 100.0, 90, 1, 0, 0},
    {13, 1.25, 1.5, 1.0, 0.016, 45, 1, 1, 1}, {64, 0.0, 1.0, 1.0, 7.0, -120, 0.2, 0.9, 0.4},
};

K3DMatrix Rotation(const BlockCase &c)
{
    const double n = std::sqrt(c.ax * c.ax + c.ay * c.ay + c.az * c.az);
    const double x = c.ax / n, y = c.ay / n, z = c.az / n;
    const double t = c.angle * 3.14159265358979323846 / 180.0, s = std::sin(t), k = std::cos(t), v = 1 - k;
    return K3DMatrix(k + x * x * v, x * y * v - z * s, x * z * v + y * s, y * x * v + z * s, k + y * y * v,
                     y * z * v - x * s, z * x * v - y * s, z * y * v + x * s, k + z * z * v);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: water_peer_dump OUT\n");
        return 1;
    }
    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr)
        return 1;
    for (uint32_t s = 0; s < Water::seedCount; ++s)
    {
        Water::Wave waves[Water::waveCount];
        Water::GenerateWaves(s, waves);
        for (uint32_t i = 0; i < Water::waveCount; ++i)
            std::fprintf(out, "wave %u %u %08x %08x %08x %08x %08x\n", s, i, Bits(waves[i].amplitude),
                         Bits(waves[i].frequency), Bits(waves[i].phaseSpeed), Bits(waves[i].directionX),
                         Bits(waves[i].directionY));
    }
    for (const BlockCase &c : kCases)
    {
        Water water;
        water.SetParameterInteger(Water::paramSeed, (int32_t)c.seed);
        water.SetParameterReal(Water::paramMasterAmplitude, c.amplitude);
        water.SetParameterReal(Water::paramMasterScale, c.scale);
        water.SetParameterReal(Water::paramMasterTimeSpeed, c.speed);
        water.SetParameterString(Water::paramTimeMethod, L"by_parameter");
        water.SetParameterReal(Water::paramTime, c.time);
        const K3DMatrix m = Rotation(c);
        water.SetParameterMatrix(Water::paramRotation, m);
        float block[Water::blockLength];
        water.BuildBlock(block);
        std::fprintf(out, "block %u %.17g %.17g %.17g %.17g", c.seed, c.amplitude, c.scale, c.speed, c.time);
        const double entries[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
        for (double e : entries)
            std::fprintf(out, " %.17g", e);
        for (float f : block)
            std::fprintf(out, " %08x", Bits(f));
        std::fprintf(out, "\n");
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
