// Helper of color_planes_peer_test.sh: converts seeded planes (the pair path
// for the first half, one element a call for the second) and writes one
// element a line: the three inputs and the three results as the
// hexadecimal of their float bits.
//
//   color_planes_peer_dump OUT [COUNT]
//
// Exit code 0 when the file was written, else 1.
#include "kernels/ngl_color_planes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const uint32_t count = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1000;
    std::mt19937 generator(0xC0105);
    std::uniform_real_distribution<float> value(-512.0f, 512.0f);
    std::vector<float> in(3 * count);
    for (float &f : in)
        f = value(generator);
    // Whole pixel values too, as the encoder feeds them.
    for (uint32_t i = 0; i < count; i += 4)
        for (uint32_t k = 0; k < 3; ++k)
            in[k * count + i] = static_cast<float>(generator() % 256);
    std::vector<float> out = in;
    const uint32_t half = count / 2;
    // The first half apart (two at a time); the rest one element a call.
    std::vector<float> p1(out.begin(), out.begin() + half), p2(out.begin() + count, out.begin() + count + half),
        p3(out.begin() + 2 * count, out.begin() + 2 * count + half);
    ConvertPlanesToLumaChroma(p1.data(), p2.data(), p3.data(), half);
    for (uint32_t i = 0; i < half; ++i)
    {
        out[i] = p1[i];
        out[count + i] = p2[i];
        out[2 * count + i] = p3[i];
    }
    for (uint32_t i = half; i < count; ++i)
        ConvertPlanesToLumaChroma(&out[i], &out[count + i], &out[2 * count + i], 1);
    FILE *file = std::fopen(argv[1], "w");
    if (file == nullptr)
        return 1;
    for (uint32_t i = 0; i < count; ++i)
        std::fprintf(file, "%08x %08x %08x %08x %08x %08x\n", Bits(in[i]), Bits(in[count + i]), Bits(in[2 * count + i]),
                     Bits(out[i]), Bits(out[count + i]), Bits(out[2 * count + i]));
    return std::fclose(file) == 0 ? 0 : 1;
}
