// Cloth collision kernels in both sets: the unit cube's inside tests and the
// differing early-out bounds, the nearest of parallel triangles, segment
// crossings, storage counting and reuse, records made by several threads
// at once, and corrupt meshes read only within their blocks.
#include "kernels/ngl_cloth_kernels.h"

#include "base/nsl_win32.h"
#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

// A mesh primitive over owned arrays: positions of four floats per vertex
// and a face block of entryCount 8-byte entries and the polygon list.
struct MeshFixture
{
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<uint8_t> block;
    // The primitive holds raw pointers into the vectors above, so the fixture must outlive every
    // build that reads it, and a copied fixture would still point into the original's storage.
    N3D_MODEL_PRIMITIVE primitive{};

    // Lays the polygon list out as a zero word, the polygon count, then each polygon's vertex
    // count and its indices. A single triangle {0, 1, 2} gives the words 0, 1, 3, 0, 1, 2, placed
    // right after the entries.
    MeshFixture(std::vector<float> xyz, const std::vector<std::vector<uint32_t>> &polygons, uint32_t entries = 2)
    {
        for (size_t i = 0; i + 2 < xyz.size(); i += 3)
            positions.insert(positions.end(), {xyz[i], xyz[i + 1], xyz[i + 2], 0.0f});
        std::vector<uint32_t> list = {0, uint32_t(polygons.size())};
        for (const auto &p : polygons)
        {
            list.push_back(uint32_t(p.size()));
            list.insert(list.end(), p.begin(), p.end());
        }
        // The entries come first and take 8 bytes each, so with the default of 2 the list starts
        // at byte 16.
        block.assign(entries * 8, 0xCD);
        const size_t at = block.size();
        block.resize(at + list.size() * 4);
        std::memcpy(block.data() + at, list.data(), list.size() * 4);
        // Pointers are taken only now, after the last insert or resize, since growing a vector may
        // move its storage.
        primitive.flags = N3D_PRIMITIVE_MESH;
        primitive.mesh.vertexCount = uint32_t(positions.size() / 4);
        primitive.mesh.positions = positions.data();
        primitive.mesh.entryCount = entries;
        primitive.mesh.faceBlock = block.data();
        primitive.mesh.faceBlockBytes = uint32_t(block.size());
    }
};

// The cube [-0.5, 0.5]^3 as 12 triangles wound outward.
MeshFixture UnitCube()
{
    std::vector<float> v;
    // The bits of a corner's index choose the signs of x, y and z: corner 5 is binary 101 and lies
    // at (0.5, -0.5, 0.5).
    for (int i = 0; i < 8; ++i)
        v.insert(v.end(), {(i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f});
    // Two triangles per face. For {0, 2, 3} the cross product of its edges from corner 0 points
    // along -z, away from the centre, as the face z = -0.5 needs.
    return MeshFixture(v, {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                           {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}});
}

// Owns one kernels record from creation to Release. It must not be copied, because both copies
// would release the same record.
struct Kernels
{
    NGL_CLOTH_KERNELS *k = nglCreateClothKernels();
    ~Kernels()
    {
        if (k != nullptr)
            k->Release(k);
    }
    int32_t Build(std::vector<const N3D_MODEL_PRIMITIVE *> primitives)
    {
        return k->BuildMesh(k, primitives.data(), uint32_t(primitives.size()));
    }
    // Returns -1 for inside and 0 for outside. The result starts at 7, which is neither answer, so
    // a call that succeeds without writing it shows up in the caller's comparison.
    int32_t Inside(float x, float y, float z, float radius)
    {
        const float p[3] = {x, y, z};
        int32_t result = 7;
        EXPECT_EQ(k->IsInside(k, p, radius, &result), 0);
        return result;
    }
};

TEST(ClothKernelsTest, RecordLayoutAndUnitCubeInsideTests)
{
    ForEachProcessorForm([](uint32_t form) {
        const bool sse = (form & 0x08) != 0;
        MeshFixture cube = UnitCube();
        Kernels kk;
        ASSERT_NE(kk.k, nullptr);
        // The leading null primitive has to be passed over without failing the build.
        ASSERT_EQ(kk.Build({nullptr, &cube.primitive}), 0);
        NGL_CLOTH_KERNELS *k = kk.k;
        EXPECT_EQ(k->triangleCount, 12);
        EXPECT_EQ(k->boundsStarted, 1);
        // Half the cube's diagonal, about 0.8660, widened by a thousandth to about 0.8669.
        EXPECT_FLOAT_EQ(k->boundRadius, std::sqrt(3.0f) * 0.5f * 1.001f);
        EXPECT_EQ(k->boundCenter[0], 0.0f);
        // Twelve records of 80 bytes make 960. The SSE form asks for 16 bytes more, which leaves
        // room to move the first record up to a 16-byte boundary.
        EXPECT_EQ(nslHeapGetLength(nglGetClothKernelsHeap(), k->triangleBlock), sse ? 976 : 960);
        EXPECT_EQ(uintptr_t(k->triangles) % (sse ? 16 : 1), 0u);
        for (int i = 0; i < 12; ++i)
        {
            const NGL_CLOTH_TRIANGLE &t = k->triangles[i];
            // The cube is centred on the origin, so a triangle's centroid also gives the outward
            // direction, and a positive dot product with the normal proves the orientation.
            const float c[3] = {(t.p0[0] + t.p1[0] + t.p2[0]) / 3, (t.p0[1] + t.p1[1] + t.p2[1]) / 3,
                                (t.p0[2] + t.p1[2] + t.p2[2]) / 3};
            EXPECT_GT(c[0] * t.normal[0] + c[1] * t.normal[1] + c[2] * t.normal[2], 0.0f) << "outward " << i;
            // Both edge lengths times the cosine must give the dot product of the edges meeting at
            // p1. One is added to each side because that product is 0 at a right angle, where a
            // relative comparison would leave no room for rounding.
            EXPECT_FLOAT_EQ(t.edge01 * t.edge21 * t.cosAtP1 + 1.0f,
                            1.0f + (t.p0[0] - t.p1[0]) * (t.p2[0] - t.p1[0]) +
                                (t.p0[1] - t.p1[1]) * (t.p2[1] - t.p1[1]) + (t.p0[2] - t.p1[2]) * (t.p2[2] - t.p1[2]));
        }
        EXPECT_EQ(kk.Inside(0, 0, 0, 0.1f), -1);
        // The point is 0.05 beyond the face x = 0.5, so a radius of 0.1 reaches it and 0.04 does
        // not.
        EXPECT_EQ(kk.Inside(0.55f, 0, 0, 0.1f), -1);
        EXPECT_EQ(kk.Inside(0.55f, 0, 0, 0.04f), 0);
        EXPECT_EQ(kk.Inside(0, 0, std::numeric_limits<float>::quiet_NaN(), 0.1f), 0);
        EXPECT_EQ(kk.Inside(0, 0, 0, std::numeric_limits<float>::quiet_NaN()), 0);
        // Between boundRadius and boundRadius + radius from the centre: only
        // the x87 bound lets the planes decide.
        EXPECT_EQ(kk.Inside(0.87f, 0, 0, 0.5f), sse ? 0 : -1);
        // FindContact must follow the same bound as IsInside. At 0.87 the point is just past the
        // bound of about 0.8669 yet only 0.37 from the face, well within the radius 0.5, so the
        // early out alone makes the two forms differ.
        int32_t hit = 7;
        const float point[3] = {0.87f, 0, 0};
        ASSERT_EQ(k->FindContact(k, point, 0.5f, &hit, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(hit, sse ? 0 : -1);
    });
}

TEST(ClothKernelsTest, NeverBuiltRecordHasNoTriangles)
{
    ForEachProcessorForm([](uint32_t) {
        Kernels kk;
        EXPECT_EQ(kk.k->triangleCount, 0);
        // Without triangles there is no plane to reject a point, so the bound alone decides: the
        // origin counts as inside, a point 5 away does not.
        EXPECT_EQ(kk.Inside(0, 0, 0, 0.1f), -1);
        EXPECT_EQ(kk.Inside(5, 0, 0, 0.1f), 0);
        const float a[3] = {0, 0, -1}, b[3] = {0, 0, 1};
        int32_t hit = 7;
        EXPECT_EQ(kk.k->FindSegmentContact(kk.k, a, b, 0.0f, &hit, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(hit, 0);
    });
}

// Two large triangles parallel to z = 0 at heights 0.3 and 0.1 (the point at
// the origin), normals +z, in either order.
TEST(ClothKernelsTest, FindContactKeepsTheNearestPlane)
{
    ForEachProcessorForm([](uint32_t) {
        for (bool nearFirst : {false, true})
        {
            const float hz[2] = {nearFirst ? 0.1f : 0.3f, nearFirst ? 0.3f : 0.1f};
            MeshFixture mesh({-2, -2, hz[0], 2, -2, hz[0], 0, 3, hz[0], -2, -2, hz[1], 2, -2, hz[1], 0, 3, hz[1]},
                             {{0, 1, 2}, {3, 4, 5}});
            Kernels kk;
            ASSERT_EQ(kk.Build({&mesh.primitive}), 0);
            const float point[3] = {0, 0, 0};
            float cp[3] = {}, cn[3] = {}, velocity[3] = {1, 2, 3};
            int32_t hit = 0;
            ASSERT_EQ(kk.k->FindContact(kk.k, point, 0.5f, &hit, cp, cn, velocity), 0);
            EXPECT_EQ(hit, -1);
            // Both planes lie within the radius 0.5, so the nearer one must win even when it comes
            // second in the mesh.
            EXPECT_FLOAT_EQ(cp[2], 0.1f);
            EXPECT_EQ(cn[2], 1.0f);
            EXPECT_FLOAT_EQ(velocity[0], 1.0f);
            // The velocity is mirrored at the plane: with normal +z, (1, 2, 3) becomes (1, 2, -3).
            EXPECT_FLOAT_EQ(velocity[2], -3.0f);
            // A radius short of both planes: no contact, velocity untouched.
            velocity[2] = 3.0f;
            ASSERT_EQ(kk.k->FindContact(kk.k, point, 0.05f, &hit, nullptr, nullptr, velocity), 0);
            EXPECT_EQ(hit, 0);
            EXPECT_EQ(velocity[2], 3.0f);
            // A foot outside the triangle by more than the widening.
            const float aside[3] = {10, 0, 0};
            // Both planes are still within reach in z, but the foot at x = 10 is far outside
            // triangles that end at x = 2.
            kk.k->FindContact(kk.k, aside, 0.5f, &hit, nullptr, nullptr, nullptr);
            EXPECT_EQ(hit, 0);
        }
    });
}

TEST(ClothKernelsTest, SegmentContacts)
{
    ForEachProcessorForm([](uint32_t) {
        MeshFixture mesh({-1, -1, 0, 1, -1, 0, 0, 1, 0}, {{0, 1, 2}});
        Kernels kk;
        ASSERT_EQ(kk.Build({&mesh.primitive}), 0);
        struct Case
        {
            float from[3], to[3];
            int32_t hit;
        };
        const Case cases[] = {
            {{0, 0, 1}, {0, 0, 0}, -1},        // ends exactly on the triangle
            {{0, 0, 1}, {0, 0, -1}, -1},       // crosses it
            {{0, 0, 1}, {0, 0, 1}, 0},         // from = to
            {{-2, 0, 0.0f}, {2, 0, 0.0f}, 0},  // in the plane: parallel
            {{-2, 0, 0.5f}, {2, 0, 0.5f}, 0},  // parallel above it
            {{0, 0, 1}, {0, 0, 0.01f}, 0},     // stops short
            {{3, 0, 1}, {3, 0, -1}, 0},        // crosses the plane beside it
            {{0, 0, std::numeric_limits<float>::quiet_NaN()}, {0, 0, -1}, 0},
        };
        for (const Case &c : cases)
        {
            int32_t hit = 7;
            float cp[3] = {9, 9, 9}, cn[3] = {}, reflection[3] = {};
            ASSERT_EQ(kk.k->FindSegmentContact(kk.k, c.from, c.to, 0.0f, &hit, cp, cn, reflection), 0);
            EXPECT_EQ(hit, c.hit) << c.from[0] << " " << c.from[2] << " -> " << c.to[0] << " " << c.to[2];
            if (c.hit != 0)
            {
                EXPECT_NEAR(cp[2], 0.0f, 1e-6f);
                // Either sign is accepted, so the test does not fix which side the normal faces.
                EXPECT_EQ(std::fabs(cn[2]), 1.0f);
                // The reflection is the whole step from start to end with z turned round, not a
                // unit vector: going from 1 to -1 is a step of -2 and gives 2.
                EXPECT_FLOAT_EQ(reflection[2], c.from[2] - c.to[2]);
            }
        }
    });
}

TEST(ClothKernelsTest, StorageCountingAndReuse)
{
    ForEachProcessorForm([](uint32_t form) {
        const bool sse = (form & 0x08) != 0;
        // The winding a, b, c gives a normal of +z, so the reference normal -z is opposed to it
        // and the flip can be seen in the result.
        const float a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0}, up[3] = {0, 0, -1};
        N3D_POLYGON_VERTEX v[3] = {{a, up, {}}, {b, up, {}}, {c, up, {}}};
        N3D_MODEL_PRIMITIVE two{}, three{}, other{};
        two.flags = 0;
        two.polygon.vertexCount = 2;
        two.polygon.vertices = v;
        three.flags = N3D_PRIMITIVE_VERTEX_NORMALS;
        three.polygon.vertexCount = 3;
        three.polygon.vertices = v;
        other.flags = 0x08; // neither polygon nor mesh
        other.polygon.vertexCount = 3;
        other.polygon.vertices = v;
        Kernels kk;
        NGL_CLOTH_KERNELS *k = kk.k;
        ASSERT_EQ(kk.Build({&two, &three, &other}), 0);
        EXPECT_EQ(k->triangleCount, 1);
        // There is room for two 80-byte records although only one triangle is made, so the block's
        // size must not be taken for the triangle count.
        EXPECT_EQ(nslHeapGetLength(nglGetClothKernelsHeap(), k->triangleBlock), sse ? 176 : 160);
        EXPECT_EQ(k->triangles[0].normal[2], -1.0f) << "turned to the reference normal";

        MeshFixture cube = UnitCube();
        ASSERT_EQ(kk.Build({&cube.primitive}), 0);
        // A second build of the same mesh fits the block it already has, so the address must not
        // change.
        void *const block = k->triangleBlock;
        ASSERT_EQ(kk.Build({&cube.primitive}), 0);
        EXPECT_EQ(k->triangleBlock, block);
        EXPECT_EQ(k->triangleCount, 12);
        ASSERT_EQ(kk.Build({&cube.primitive, &cube.primitive}), 0);
        EXPECT_EQ(k->triangleCount, 24);
        EXPECT_GE(nslHeapGetLength(nglGetClothKernelsHeap(), k->triangleBlock), 24 * 80);
        // An empty build is valid: it succeeds, gives up the block and clears the bound.
        ASSERT_EQ(kk.Build({}), 0);
        EXPECT_EQ(k->triangleCount, 0);
        EXPECT_EQ(k->triangleBlock, nullptr);
        EXPECT_EQ(k->boundRadius, 0.0f);
    });
}

TEST(ClothKernelsTest, RecordsFromEightThreadsShareOneHeap)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&failures] {
            // An exception leaving a thread's function would end the whole process, so it is
            // counted as a failure instead.
            try
            {
                MeshFixture cube = UnitCube();
                const N3D_MODEL_PRIMITIVE *list[1] = {&cube.primitive};
                for (int i = 0; i < 40; ++i)
                {
                    NGL_CLOTH_KERNELS *k = nglCreateClothKernels();
                    int32_t inside = 0;
                    const float centre[3] = {0, 0, 0};
                    // The order matters: the null test comes first, and BuildMesh has to succeed
                    // before IsInside is asked about the centre.
                    if (k == nullptr || nslHeapGetLength(nglGetClothKernelsHeap(), k) != 88 ||
                        k->BuildMesh(k, list, 1) != 0 || k->IsInside(k, centre, 0.1f, &inside) != 0 || inside != -1)
                        ++failures;
                    if (k != nullptr)
                        k->Release(k);
                }
            }
            catch (...)
            {
                ++failures;
            }
        });
    // The heap chain may be walked only after every thread has stopped allocating from it.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(nslVerifyHeapChain(nglGetClothKernelsHeap()), 0);
}

// A face block that ends at a page with no access behind it: any read past
// the block faults.
class GuardedBlock
{
public:
    // Commits two pages, closes the second and puts the bytes right against it. A block of 56
    // bytes starts at offset 4040, and reading byte 56 touches the closed page. The bytes must fit
    // in one page, or the copy would start before the allocation.
    explicit GuardedBlock(const std::vector<uint8_t> &bytes)
    {
        base_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old);
        data_ = base_ + kPage - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    // MEM_RELEASE needs the address VirtualAlloc returned and a size of 0, hence base_ and not
    // data_.
    ~GuardedBlock() { VirtualFree(base_, 0, MEM_RELEASE); }
    const uint8_t *data() const { return data_; }

private:
    static constexpr size_t kPage = 4096;
    uint8_t *base_;
    uint8_t *data_;
};

TEST(ClothKernelsTest, CorruptMeshesAreSkippedWithinTheirBlocks)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Vertices 0 to 3 form the unit square, 4 lies on the line through 0 and 1, and 5 has a NaN x.
    const std::vector<float> square = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0, nan, 0, 0};
    struct Case
    {
        const char *name;
        std::vector<std::vector<uint32_t>> polygons;
        // Changes after the fixture is made: one word of the list, the
        // record's counts, bytes cut off the block's end.
        uint32_t patchAt, patchValue, vertexCount, entryCount, trimBytes;
        int32_t triangles;
    };
    const uint32_t keep = 0xFFFFFFFF;
    // Patch positions count words of the list: word 1 is the polygon count, and word 6 is the
    // second triangle's vertex count, after 0, 2, 3, 0, 1, 2. Trimming 4 bytes removes the last
    // index of the second triangle, so only the first remains. An entry count of 0x20000000 times
    // 8 bytes is 2^32, which wraps to 0 in 32 bits and would otherwise look like a list at the
    // block's start.
    const Case cases[] = {
        {"sound", {{0, 1, 2}, {0, 2, 3}}, 0, 0, keep, keep, 0, 2},
        {"index past the vertices", {{0, 1, 2}, {0, 6, 3}, {0, 2, 0x40000000}, {2, 3, 0}}, 0, 0, keep, keep, 0, 2},
        {"absurd polygon count", {{0, 1, 2}}, 1, 0x7FFFFFFF, keep, keep, 0, 1},
        {"absurd vertex count in a polygon", {{0, 1, 2}, {0, 2, 3}}, 6, 0xFFFFFFF0u, keep, keep, 0, 1},
        {"list cut short", {{0, 1, 2}, {0, 2, 3}}, 0, 0, keep, keep, 4, 1},
        {"entries past the block", {{0, 1, 2}}, 0, 0, keep, 0x20000000, 0, 0},
        {"too many vertices", {{0, 1, 2}}, 0, 0, 0x01000001, keep, 0, 0},
        {"repeated corner", {{0, 0, 1}, {0, 1, 2}}, 0, 0, keep, keep, 0, 1},
        {"collinear corners", {{0, 1, 4}, {0, 1, 2}}, 0, 0, keep, keep, 0, 1},
        {"NaN corner", {{0, 5, 2}, {0, 1, 2}}, 0, 0, keep, keep, 0, 1},
        {"two-vertex polygon", {{0, 1}, {0, 1, 2}}, 0, 0, keep, keep, 0, 1},
    };
    ForEachProcessorForm([&](uint32_t) {
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.name);
            MeshFixture mesh(square, c.polygons);
            std::vector<uint8_t> bytes = mesh.block;
            // Skips the fixture's two 8-byte entries to reach the list. Word 0 cannot be patched,
            // as 0 here means no change.
            if (c.patchAt != 0)
                std::memcpy(bytes.data() + 2 * 8 + 4 * c.patchAt, &c.patchValue, 4);
            bytes.resize(bytes.size() - c.trimBytes);
            GuardedBlock guarded(bytes);
            mesh.primitive.mesh.faceBlock = guarded.data();
            mesh.primitive.mesh.faceBlockBytes = uint32_t(bytes.size());
            if (c.vertexCount != keep)
                mesh.primitive.mesh.vertexCount = c.vertexCount;
            if (c.entryCount != keep)
                mesh.primitive.mesh.entryCount = c.entryCount;
            Kernels kk;
            // A damaged mesh is not an error: the build still answers 0 and keeps whatever
            // triangles are sound.
            ASSERT_EQ(kk.Build({&mesh.primitive}), 0);
            EXPECT_EQ(kk.k->triangleCount, c.triangles);
        }
    });
}

TEST(ClothKernelsTest, BuildOverTheTriangleCapLeavesAnEmptyMesh)
{
    const float a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
    N3D_POLYGON_VERTEX v[3] = {{a, nullptr, {}}, {b, nullptr, {}}, {c, nullptr, {}}};
    N3D_MODEL_PRIMITIVE polygon{};
    polygon.polygon.vertexCount = 3;
    polygon.polygon.vertices = v;
    // One pointer more than the cap, all to the same triangle, passes the limit without storing
    // that many polygons.
    std::vector<const N3D_MODEL_PRIMITIVE *> many(size_t(kNglClothMaxTriangles) + 1, &polygon);
    ForEachProcessorForm([&](uint32_t) {
        Kernels kk;
        // A good mesh is built first, so the failing build has something to drop and cannot pass
        // by leaving the record as it was.
        ASSERT_EQ(kk.Build({&polygon}), 0);
        EXPECT_EQ(kk.k->triangleCount, 1);
        EXPECT_EQ(kk.k->BuildMesh(kk.k, many.data(), uint32_t(many.size())), 1);
        EXPECT_EQ(kk.k->triangleCount, 0);
        EXPECT_EQ(kk.k->triangleBlock, nullptr);
        EXPECT_EQ(kk.Inside(3, 3, 3, 0.1f), 0);
    });
}

} // namespace
