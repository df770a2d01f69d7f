// Mesh reduction fed from a byte description of positions and an index
// list (the mesh data of a model file): Analyse, GetCostStatistics, Reduce
// at the mean and GetIndexList.  Whatever the bytes say (NaN or huge
// coordinates, indices out of range, repeated corners, duplicated faces),
// an analysis that fails leaves nothing to reduce, and every triangle that
// comes back has three different corners below the vertex count.
//
// The description: u16 vertex count, that many x, y, z as f32, u16 triangle
// count, that many triples of u32 indices; missing bytes read as 0.
#include "fuzz_harness.h"

#include "common/kovara/ksys_array.h"
#include "threed/anim/k3d_mesh_reduction.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

using KovaraGL::K3DMeshReduction;

namespace {

// Reads little-endian values from the input in sequence. It keeps a reference, so the bytes must
// outlive it.
struct Cursor
{
    const Fuzz::Bytes &bytes;
    size_t at = 0;
    // Takes n bytes, lowest first; n must not exceed 4, or the shift would pass the width of the
    // value. The bytes 10 01 give 0x0110, or 272. At the end of the input the position stays put
    // and zeros fill the rest, so a lone 05 read with n = 4 gives 5.
    uint32_t Take(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i)
            value |= (at < bytes.size() ? (uint32_t)bytes[at++] : 0u) << (8 * i);
        return value;
    }
    // Copies the bit pattern unchanged, so NaN, infinities and denormals all reach the reduction.
    float TakeFloat()
    {
        const uint32_t bits = Take(4);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};

class MeshReductionReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "mesh_reduction"; }
    uint32_t SeedNumber() const override { return 0x3D200; }
    // 16 MiB. A tiny input can ask for a lot: 00 00 FF FF means no vertices and 65535 triangles,
    // whose 196605 indices take 786420 bytes before Analyse starts.
    size_t AllocationCap() const override { return 16u << 20; }

    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        struct Mesh
        {
            const char *name;
            std::vector<float> xyz;
            std::vector<uint32_t> indices;
        };
        // Read expects result 0 for an unmutated seed, so a mesh may stand here only if Analyse
        // accepts it. That includes the NaN and 1e38 coordinates, the face 0 0 1, and the face 0 1
        // 2 given twice and once reversed.
        std::vector<Mesh> meshes = {
            {"tetrahedron", {1, 1, 1, 1, -1, -1, -1, 1, -1, -1, -1, 1}, {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2}},
            {"odd coordinates", {0, 0, 0, nan, 1, 0, 1e38f, -1e38f, 0, 0, 1, 1}, {0, 1, 2, 0, 2, 3, 3, 2, 1}},
            {"repeated corners", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 1, 2, 0, 1, 2, 2, 1, 0}},
        };
        Mesh grid{"grid", {}, {}};
        // Sixteen vertices in rows of four; z is 1 where x and y are both odd, else 0, which keeps
        // the grid from being flat.
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                grid.xyz.insert(grid.xyz.end(), {(float)x, (float)y, (float)((x * y) % 2)});
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 3; ++x) {
                // The cell's first corner; a + 4 lies one row on. The last cell has a = 10 and
                // reaches vertex 15, the last one. Nine cells give 18 triangles.
                const uint32_t a = y * 4 + x;
                grid.indices.insert(grid.indices.end(), {a, a + 1, a + 4, a + 4, a + 1, a + 5});
            }
        meshes.push_back(grid);
        for (const Mesh &mesh : meshes) {
            Fuzz::Seed seed;
            seed.name = mesh.name;
            // Mirrors Cursor::Take: lowest byte first. The order of the puts below must stay that
            // of the takes in Read.
            auto put = [&](uint32_t value, int bytes) {
                for (int i = 0; i < bytes; ++i)
                    seed.bytes.push_back((uint8_t)(value >> (8 * i)));
            };
            // Offsets are noted before the value is put, so they name its first byte; two-byte
            // values go to fields16, four-byte ones to fields. For the tetrahedron the vertex
            // count is at 0, the coordinates start at 2, and the boundary and triangle count are
            // at 50.
            seed.fields16.push_back((uint32_t)seed.bytes.size());
            put((uint32_t)(mesh.xyz.size() / 3), 2);
            for (float f : mesh.xyz) {
                uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                seed.fields.push_back((uint32_t)seed.bytes.size());
                put(bits, 4);
            }
            seed.boundaries.push_back((uint32_t)seed.bytes.size());
            seed.fields16.push_back((uint32_t)seed.bytes.size());
            put((uint32_t)(mesh.indices.size() / 3), 2);
            for (uint32_t index : mesh.indices) {
                seed.fields.push_back((uint32_t)seed.bytes.size());
                put(index, 4);
            }
            seeds.push_back(seed);
        }
    }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        Cursor in{input};
        const uint32_t nVertices = in.Take(2);
        std::vector<K3DFloatVector4> positions(nVertices);
        for (auto &p : positions) {
            // The comma operator fixes the order x, y, z; as arguments of one call the reads could
            // happen in any order.
            p.x = in.TakeFloat(), p.y = in.TakeFloat(), p.z = in.TakeFloat();
            p.w = 1;
        }
        const uint32_t nTriangles = in.Take(2);
        std::vector<uint32_t> indices(3 * (size_t)nTriangles);
        for (uint32_t &index : indices)
            index = in.Take(4);

        K3DMeshReduction r;
        // With a count of zero the vector is empty and its data() may be null, so Analyse has to
        // go by the counts.
        const int result = r.Analyse(positions.data(), nVertices, indices.data(), nTriangles);
        check.Expect(result == 0 || result == 1, "result word");
        check.Expect(!check.Intact() || result == 0, "a seed was refused");
        float mean = 0, deviation = 0;
        // These calls are made after a failed analysis too, and must still answer 0.
        check.Expect(r.GetCostStatistics(mean, deviation) == 0, "statistics result");
        check.Expect(r.Reduce(mean) == 0, "reduce result");
        KSystem::KArray<uint32_t> out;
        const uint32_t n = r.GetIndexList(out);
        check.Expect(result == 0 || n == 0, "a failed analysis left triangles");
        check.Expect(n <= nTriangles, "the triangle count grew");
        // Checked ahead of the loop, which reads three entries of the list for each triangle
        // counted.
        check.Expect(out.GetLength() == 3 * n, "index list length");
        for (uint32_t f = 0; f < n; ++f) {
            const uint32_t a = out[3 * f], b = out[3 * f + 1], c = out[3 * f + 2];
            check.Expect(a < nVertices && b < nVertices && c < nVertices, "an index past the vertex count");
            check.Expect(a != b && b != c && a != c, "a degenerate triangle came back");
        }
    }
};

Fuzz::Registration<MeshReductionReader> s_meshReduction;

} // namespace
