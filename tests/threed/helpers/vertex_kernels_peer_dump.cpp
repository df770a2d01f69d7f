// Helper of vertex_kernels_peer_test.sh: runs every float vertex kernel on
// both processor paths over seeded inputs of 0 to 37 elements at unaligned
// addresses and writes one case a line: the kernel's name, the path (0
// scalar, 1 vector), the count, then every input and the destination after
// the call as the hexadecimal of their float bits.
//
//   vertex_kernels_peer_dump OUT
//
// Exit code 0 when the file was written, else 1.
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_vertex_kernels.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One case is one pass of the three nested loops: it fills fresh buffers from a single generator,
// writes the inputs through Line, switches KSystem::g_cpuFeatures to the wanted path, calls the
// kernel and appends the destination. The generator runs on from case to case, so the two paths of
// a kernel get different inputs at the same count. A line therefore holds all that is needed to
// recompute its result. Changing the order or number of draws changes the cases that follow.
constexpr uint32_t kMax = 37;

class Line
{
public:
    Line(const char *name, int path, uint32_t n)
    {
        char head[96];
        std::snprintf(head, sizeof head, "%s %d %u", name, path, n);
        m_text = head;
    }
    // The bits are copied with memcpy rather than printed as a decimal number, so -0, NaN and a
    // difference in the last bit stay visible. 1.0f becomes " 3f800000". Returning the object lets
    // the calls be chained in the order the fields appear.
    Line &Floats(const float *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
        {
            uint32_t u;
            std::memcpy(&u, p + i, 4);
            char hex[16];
            std::snprintf(hex, sizeof hex, " %08x", u);
            m_text += hex;
        }
        return *this;
    }
    // Indices are written in decimal, unlike the floats, so a reader has to split the line by
    // position.
    Line &Words(const uint32_t *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            m_text += " " + std::to_string(p[i]);
        return *this;
    }
    const std::string &Text() const { return m_text; }

private:
    std::string m_text;
};

// Floats 4 bytes past a 16-byte boundary.
struct Unaligned
{
    // The 8 spare floats cover the shift made by Data: at most 3 floats to reach the boundary and
    // 1 beyond it, so 4 * 37 floats still fit.
    std::vector<float> store = std::vector<float>(4 * kMax + 8);
    float *Data()
    {
        uintptr_t p = reinterpret_cast<uintptr_t>(store.data());
        // The 4 is added to an integer address, so it means 4 bytes and not 4 floats: 0x1008 is
        // rounded up to 0x1010 and gives 0x1014.
        return reinterpret_cast<float *>(((p + 15) & ~uintptr_t(15)) + 4);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    FILE *pFile = std::fopen(argv[1], "w");
    if (pFile == nullptr)
        return 1;
    std::mt19937 random(115);
    std::uniform_real_distribution<float> value(-10, 10), weight(-0.5f, 1.5f);
    const uint64_t saved = KSystem::g_cpuFeatures;
    const char *names[] = {"scaled1",     "scaled2",   "scaled4",      "weighted4", "complement2",
                           "complement4", "transform", "addtransform", "skinned"};
    for (int kernel = 0; kernel < 9; ++kernel)
        for (int path = 0; path < 2; ++path)
            for (uint32_t n = 0; n <= kMax; ++n)
            {
                Unaligned dst, src, w;
                // The whole buffer is filled whatever n and the kernel's width are, so the filling
                // does not depend on the case. The destination gets random values too, because the
                // result is checked on top of what was there.
                for (uint32_t i = 0; i < 4 * kMax; ++i)
                    dst.Data()[i] = value(random), src.Data()[i] = value(random);
                // Exact 0 and 1 are mixed in at fixed places (elements 1, 6, 11 and 3, 8, 13),
                // since random weights would hardly hit them. The others may lie outside 0 to 1.
                for (uint32_t i = 0; i < kMax; ++i)
                    w.Data()[i] = i % 5 == 1 ? 0.0f : i % 5 == 3 ? 1.0f : weight(random);
                const float s = value(random) * 0.2f;
                float m[3][12], t[3][3];
                // Every fourth float of a matrix (k = 3, 7, 11) is 0, the rest lie within -3 to 3.
                for (auto &row : m)
                    for (int k = 0; k < 12; ++k)
                        row[k] = k % 4 == 3 ? 0.0f : value(random) * 0.3f;
                for (auto &row : t)
                    for (float &x : row)
                        x = value(random);
                uint32_t bones[kMax];
                for (uint32_t i = 0; i < kMax; ++i)
                    bones[i] = random() % 3;
                K3DFloatMatrix matrices[3];
                // The copies rely on the layout of the types: 12 floats a matrix and 3 floats a
                // vector, with nothing in between.
                std::memcpy(matrices, m, sizeof m);
                K3DFloatVector moves[3];
                std::memcpy(moves, t, sizeof t);
                // Floats per element: 1 for scaled1, 2 for scaled2 and complement2, 4 for the
                // others. It must match the types passed in the switch below.
                const uint32_t width = kernel == 0 ? 1 : kernel == 1 || kernel == 4 ? 2 : 4;
                Line line(names[kernel], path, n);
                // This has to happen before the call, which overwrites the destination. Inputs the
                // kernel does not use are written as well, so the lines of all kernels share one
                // layout.
                line.Floats(&s, 1).Floats(dst.Data(), width * n).Floats(src.Data(), width * n).Floats(w.Data(), n);
                line.Floats(&m[0][0], 36).Floats(&t[0][0], 9).Words(bones, n);
                // Only bit 0x08 is changed, and path 1 sets it even if the saved value lacks it,
                // so the processor must be able to run the vector path.
                KSystem::g_cpuFeatures = path != 0 ? (saved | 0x08) : (saved & ~uint64_t(0x08));
                float *d = dst.Data();
                const float *p = src.Data(), *q = w.Data();
                auto *d4 = reinterpret_cast<K3DFloatVector4 *>(d);
                auto *p4 = reinterpret_cast<const K3DFloatVector4 *>(p);
                auto *d2 = reinterpret_cast<K2DFloatVector *>(d);
                auto *p2 = reinterpret_cast<const K2DFloatVector *>(p);
                switch (kernel)
                {
                case 0:
                    k3dAddScaledFloats(d, p, s, n);
                    break;
                case 1:
                    k3dAddScaledFloat2(d2, p2, s, n);
                    break;
                case 2:
                    k3dAddScaledFloat4(d4, p4, s, n);
                    break;
                case 3:
                    k3dAddWeightedFloat4(d4, p4, s, q, n);
                    break;
                case 4:
                    k3dAddComplementWeightedFloat2(d2, p2, q, n);
                    break;
                case 5:
                    k3dAddComplementWeightedFloat4(d4, p4, q, n);
                    break;
                case 6:
                    matrices[0].TransformVectors(d4, p4, n, moves[0]);
                    break;
                case 7:
                    matrices[0].AddWeightedTransformVectors(d4, p4, q, n, moves[0]);
                    break;
                default:
                    k3dAddSkinnedVectors(d4, matrices, moves, p4, bones, q, n);
                    break;
                }
                KSystem::g_cpuFeatures = saved;
                line.Floats(dst.Data(), width * n);
                std::fprintf(pFile, "%s\n", line.Text().c_str());
            }
    // Closing writes out what is still buffered, so a late write error can surface here and must
    // reach the exit code.
    return std::fclose(pFile) == 0 ? 0 : 1;
}
