// The render buffer: recording, render state and its freezing, sort keys,
// primitive buffers, flush and clear, and its mesh face (reads, updates,
// bones, morphing, bounds, device copies).  Bad counts and indices from
// model files or scripts must be refused with 1 and change nothing.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_stack_buffer.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_buffer.h"

#include "../threed/support/vtable_slot.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using threed_test::Slot;

namespace {

using Entry = K3DRenderBuffer::PrimitiveEntry;

// Lays n points in rows of seven on the plane z, with w = 1: index 8 becomes (1, 1, z, 1). The
// first seven share y = 0, so Grid(3) is a flat strip from x = 0 to x = 2, and other tests read
// vertex 1 back by its x of 1.
std::vector<K3DFloatVector4> Grid(uint32_t n, float z = 0)
{
    std::vector<K3DFloatVector4> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = K3DFloatVector4((float)(i % 7), (float)(i / 7), z, 1);
    return v;
}

// Writes only the diagonal, so the result is an identity only as long as a default-constructed
// K3DMatrix has zeros elsewhere.
K3DMatrix Identity()
{
    K3DMatrix m;
    m.m00 = m.m11 = m.m22 = 1;
    return m;
}

// A device copy that logs each notification under its one-letter name and then calls the base
// version, so its log line comes before whatever the base does. The log shows in which order the
// nodes of a chain are told. The log and the death counter are borrowed and must outlive the node,
// because even the destructor writes to the counter.
class DeviceNode : public K3DVertexDeviceBufferInterface
{
public:
    DeviceNode(std::vector<std::string> *pLog, char name, int *pDeaths, uint32_t nKey = 0)
        : m_pLog(pLog), m_name(name), m_pDeaths(pDeaths)
    {
        SetDeviceKey(nKey);
    }
    ~DeviceNode() override { ++*m_pDeaths; }
    void Note(const std::string &s) { m_pLog->push_back(std::string(1, m_name) + ":" + s); }
    void OnFlushBuffer(K3DVertexBufferInterface *b) override
    {
        Note("Flush");
        K3DVertexDeviceBufferInterface::OnFlushBuffer(b);
    }
    void OnUpdateMesh(K3DVertexBufferInterface *b, uint32_t m, uint32_t f, uint32_t i, uint32_t v,
                      const K3DFloatVector4 *p, const K3DFloatVector4 *n, const K2DFloatVector *t, const Color3D *c,
                      const uint32_t *x) override
    {
        // The line holds the mesh, the index count and the vertex count; the flags are left out.
        // One triangle over four vertices in mesh 0 gives "UpdateMesh 0 3 4".
        Note("UpdateMesh " + std::to_string(m) + " " + std::to_string(i) + " " + std::to_string(v));
        K3DVertexDeviceBufferInterface::OnUpdateMesh(b, m, f, i, v, p, n, t, c, x);
    }
    void OnUpdateSubIndexList(K3DVertexBufferInterface *b, uint32_t m, uint32_t s, uint32_t v, uint32_t t,
                              const uint32_t *x) override
    {
        // Gives the sub-list number first, then the two counts as passed: a call with list 2, 5
        // and one triangle is logged as "SubIndex 2 5 1". The mesh number is not logged.
        Note("SubIndex " + std::to_string(s) + " " + std::to_string(v) + " " + std::to_string(t));
        K3DVertexDeviceBufferInterface::OnUpdateSubIndexList(b, m, s, v, t, x);
    }
    void OnSetExtendVertexAttribute(K3DVertexBufferInterface *b, uint32_t m, uint32_t w, uint32_t v,
                                    const uint32_t *x) override
    {
        Note("Extend " + std::to_string(w));
        K3DVertexDeviceBufferInterface::OnSetExtendVertexAttribute(b, m, w, v, x);
    }
    void OnSetBoneWeightMap(K3DVertexBufferInterface *b, uint32_t m, uint32_t n, const float *const *w) override
    {
        Note("Weights " + std::to_string(n));
        K3DVertexDeviceBufferInterface::OnSetBoneWeightMap(b, m, n, w);
    }
    void OnAllocateMorphing(K3DVertexBufferInterface *b, uint32_t m, uint32_t n) override
    {
        Note("Morphing " + std::to_string(n));
        K3DVertexDeviceBufferInterface::OnAllocateMorphing(b, m, n);
    }
    void OnSetMorphingTargetMesh(K3DVertexBufferInterface *b, uint32_t m, uint32_t g, uint32_t v,
                                 const K3DFloatVector4 *p, const K3DFloatVector4 *n, const K2DFloatVector *t,
                                 const Color3D *c) override
    {
        Note("Target " + std::to_string(g) + " " + std::to_string(v));
        K3DVertexDeviceBufferInterface::OnSetMorphingTargetMesh(b, m, g, v, p, n, t, c);
    }
    void OnReleaseBuffer(K3DVertexBufferInterface *b) override
    {
        // The word logged is "Clear" because ClearBuffer is the call that leads here in the chain
        // test.
        Note("Clear");
        K3DVertexDeviceBufferInterface::OnReleaseBuffer(b);
    }

private:
    std::vector<std::string> *m_pLog;
    char m_name;
    int *m_pDeaths;
};

} // namespace

// A stack buffer can only take back its newest piece, since older ones have live data behind them.
// ReleaseIfLast returns 0 when the piece was given back and 1 when it was refused, which covers
// both an older piece and a null pointer.
TEST(RenderBufferStackBuffer, ReleaseIfLastGivesBackOnlyTheNewestPiece)
{
    KSystem::KStackBuffer stack;
    void *a = stack.Allocate(40);
    void *b = stack.Allocate(24);
    EXPECT_EQ(1, stack.ReleaseIfLast(a, 40)); // b lies after it
    EXPECT_EQ(0, stack.ReleaseIfLast(b, 24));
    // Getting the same address again shows that the 24 bytes really came back, not merely that the
    // call reported success.
    EXPECT_EQ(b, stack.Allocate(24));
    EXPECT_EQ(1, stack.ReleaseIfLast(nullptr, 0));
}

TEST(RenderBuffer, NewBufferIsEmpty)
{
    K3DRenderBuffer buffer;
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(0u, buffer.GetMeshCount());
    // The outputs start at 5 so that the zeros below can only come from the calls: an empty buffer
    // returns false or 0 but still overwrites what the caller passed in.
    K3DFloatVector vMin(5, 5, 5), vMax(5, 5, 5), c(5, 5, 5);
    EXPECT_FALSE(buffer.GetCircumscribedParallelepiped(vMin, vMax));
    EXPECT_EQ(0.0f, vMin.x + vMin.y + vMin.z + vMax.x + vMax.y + vMax.z);
    EXPECT_EQ(0.0f, buffer.GetCircumscribedSphere(c));
    EXPECT_EQ(0.0f, c.x + c.y + c.z);
    EXPECT_TRUE(buffer.IsKindOf(&K3DRenderBufferInterface::m_RuntimeClass));
    // The runtime class chain leaves out K3DVertexBufferInterface, although the buffer's virtual
    // operations continue that interface's slots. Code that asks IsKindOf for the vertex-buffer
    // class therefore gets no for this buffer.
    EXPECT_FALSE(buffer.IsKindOf(&K3DVertexBufferInterface::m_RuntimeClass));
}

TEST(RenderBuffer, RecordingCountsByKind)
{
    K3DRenderBuffer buffer;
    K3DMaterial material;
    // Entries recorded with a null material take this one, which the check of pMaterial below
    // relies on. Only the pointer is compared, so the material must live as long as the entries
    // that name it.
    buffer.AttachDefaultMaterial(&material);
    auto v = Grid(12);
    ASSERT_EQ(0, buffer.AddTriangleStrip(nullptr, 0, 4, v.data(), nullptr, nullptr, nullptr));
    const Entry *e = buffer.GetEntryAt(0);
    EXPECT_EQ(primitiveTriangleStrip, e->typePrimitive);
    // A strip of 4 triangles needs 4 + 2 = 6 vertices. With no index list the index count still
    // follows the vertex count, while pIndexedList stays null, so a reader must test the pointer
    // before using nIndices to walk a list.
    EXPECT_EQ(6u, e->nVertices);
    EXPECT_EQ(6u, e->nIndices);
    EXPECT_EQ(6u, e->nIndexCapacity);
    EXPECT_EQ(nullptr, e->pIndexedList);
    EXPECT_EQ(4u, e->nPrimitives);
    EXPECT_EQ(&material, e->pMaterial);
    EXPECT_EQ(0, buffer.UpdateTriangleStrip(0, 0, 4, v.data(), nullptr, nullptr, nullptr));

    ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveLineStrip, 5, 5, v.data(), nullptr, nullptr,
                                                nullptr, nullptr));
    // Without indices, 5 points joined in a row make 5 - 1 = 4 lines.
    EXPECT_EQ(4u, buffer.GetEntryAt(1)->nPrimitives);
    const uint32_t idx[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveLineStrip, 8, 12, v.data(), nullptr, nullptr,
                                                nullptr, idx));
    // With an index list the same kind is counted in pairs: 8 indices give 8 / 2 = 4 lines, not 7.
    EXPECT_EQ(4u, buffer.GetEntryAt(2)->nPrimitives);
    ASSERT_EQ(0, buffer.AddIndexedTriangleList(nullptr, 0, 4, 12, v.data(), nullptr, nullptr, nullptr, idx));
    EXPECT_EQ(12u, buffer.GetEntryAt(3)->nIndices);
    // A list keeps whole primitives of its indices.
    ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 11, 12, v.data(), nullptr, nullptr,
                                                nullptr, idx));
    // 11 / 3 leaves 3 whole triangles, so 9 indices are kept and the last two are dropped.
    EXPECT_EQ(9u, buffer.GetEntryAt(4)->nIndices);
    EXPECT_EQ(3u, buffer.GetEntryAt(4)->nPrimitives);
    EXPECT_EQ(5u, buffer.GetMeshCount());
    EXPECT_FALSE(buffer.IsEmpty());
}

// Counts and indices a model file or script may get wrong: each is refused
// with 1 and nothing is recorded.
TEST(RenderBuffer, RefusesBadCountsAndIndices)
{
    K3DRenderBuffer buffer;
    auto v = Grid(8);
    // For 8 vertices the valid indices are 0 to 7, so 8 is the first one that must be refused.
    const uint32_t bad[3] = {0, 1, 8};
    // The bad index in the part of a primitive the list would cut, and at
    // the end of a list long enough for an array of its own.
    const uint32_t badTail[4] = {0, 1, 2, 8};
    std::vector<uint32_t> badLong(1200, 3);
    badLong.back() = 8;
    // One row per refused or empty input. The flags come last and have a default, so that only the
    // row that needs a fence has to give them.
    struct Case
    {
        const char *name;
        int32_t kind;
        uint32_t ni, nv;
        const uint32_t *idx;
        int32_t result;
        uint32_t flags = 0;
    } cases[] = {
        {"index at the vertex count in a cut primitive", primitiveTriangle, 4, 8, badTail, 1},
        {"index at the vertex count at the end of a long list", primitiveTriangle, 1200, 8, badLong.data(), 1},
        {"index at the vertex count with a fence", primitiveTriangle, 3, 8, bad, 1, renderFenceOrder},
        {"strip of 2 vertices", primitiveTriangleStrip, 2, 2, nullptr, 1},
        {"strip of 1 vertex", primitiveTriangleStrip, 1, 1, nullptr, 1},
        {"line strip of 1 vertex", primitiveLineStrip, 1, 1, nullptr, 1},
        {"index at the vertex count", primitiveTriangle, 3, 8, bad, 1},
        {"0 vertices", primitiveTriangle, 0, 0, nullptr, 0},
        {"unknown kind", 9, 3, 8, nullptr, 1},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(c.result, buffer.AddIndexedPrimitiveList(nullptr, c.flags, c.kind, c.ni, c.nv, v.data(), nullptr,
                                                           nullptr, nullptr, c.idx))
            << c.name;
        // This also holds for the row with 0 vertices, the one that returns 0: having nothing to
        // draw counts as success, yet it leaves no entry behind.
        EXPECT_EQ(0u, buffer.GetMeshCount()) << c.name;
    }
    // The long list once right is recorded whole.
    badLong.back() = 7;
    ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 1200, 8, v.data(), nullptr, nullptr,
                                                nullptr, badLong.data()));
    EXPECT_EQ(1u, buffer.GetMeshCount());
    // Compares the stored indices one by one with the source, so an array that was cut short or
    // only partly copied would show.
    EXPECT_EQ(badLong,
              std::vector<uint32_t>(buffer.GetEntryAt(0)->pIndexedList, buffer.GetEntryAt(0)->pIndexedList + 1200));
    buffer.ClearBuffer();
    // Sizes of outside counts are computed in 64 bits: 0x05555556 x 48
    // bytes wraps to 32 in 32-bit arithmetic.
    K3DVertexBufferInterface::PrimitiveBuffer pb;
    EXPECT_EQ(1, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangle, 0, 0x05555556u));
    EXPECT_EQ(nullptr, pb.pvVertex);
    // A failed allocation holds nothing: the lock is free for another
    // thread, and nothing is left to add or free.
    EXPECT_EQ(0, buffer.GetLock().GetLockCount());
    // The attempt has to come from another thread. The lock is recursive, so this thread would get
    // it even if the failed allocation had left it held.
    bool bTaken = false;
    std::thread([&] {
        bTaken = buffer.GetLock().TryLock();
        if (bTaken)
            buffer.GetLock().Unlock();
    }).join();
    EXPECT_TRUE(bTaken);
    // The vertex count is the triangle count plus 2, and 0xFFFFFFFF + 2 would wrap to 1 in 32
    // bits. The call must be refused before such a count reaches an allocation or a copy.
    EXPECT_EQ(1, buffer.AddTriangleStrip(nullptr, 0, 0xFFFFFFFFu, v.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, buffer.GetMeshCount());
}

// Recording freezes the current transformation and options into the entry. Entries recorded with
// no state change between them point to the same frozen copy; a change gives the next entry a new
// copy and leaves the older entries as they were.
TEST(RenderBuffer, FrozenTransformationIsSharedUntilChanged)
{
    K3DRenderBuffer buffer;
    auto v = Grid(3);
    buffer.SetMatrixTransformation(Identity(), K3DVector(1, 2, 3), nullptr, 0);
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    EXPECT_NE(nullptr, buffer.GetEntryAt(0)->pTransformation);
    // The pointers are compared, not the values: two equal copies would fail here.
    EXPECT_EQ(buffer.GetEntryAt(0)->pTransformation, buffer.GetEntryAt(1)->pTransformation);
    EXPECT_EQ(buffer.GetEntryAt(0)->pOptionState, buffer.GetEntryAt(1)->pOptionState);
    buffer.SetMatrixTransformation(Identity(), K3DVector(4, 5, 6), nullptr, 0);
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    // Entry 0 must keep its own copy. If the new position were written into the shared one, strips
    // already recorded would move along with it.
    EXPECT_NE(buffer.GetEntryAt(0)->pTransformation, buffer.GetEntryAt(2)->pTransformation);
    EXPECT_EQ(4.0, buffer.GetEntryAt(2)->pTransformation->vPosition.x);
}

// Covers three parts of the current state: what push and pop restore, how transparencies combine,
// and how the shader index follows either the shading flags or the attached custom shader.
TEST(RenderBuffer, StackStateAndTransparency)
{
    K3DRenderBuffer buffer;
    buffer.PushTransformation();
    buffer.SetShadingFlag(2, 0);
    buffer.PushTransformation();
    buffer.SetShadingFlag(4, 0);
    buffer.PopTransformation();
    // The inner level changed the flags to 4; popping it brings back the 2 that was current at the
    // second push.
    EXPECT_EQ(2u, buffer.GetShadingFlag());
    buffer.PopTransformation();
    // Popping the last level does not go back to the state before the first push: the flags stay
    // at 2. A caller that needs the earlier flags has to set them again.
    EXPECT_EQ(2u, buffer.GetShadingFlag());
    // There is no level left for this third pop, so it returns 1.
    EXPECT_EQ(1, buffer.PopTransformation());

    buffer.SetMatrixTransformation(Identity(), K3DVector(), nullptr, 128);
    buffer.AddMatrixTransformation(Identity(), K3DVector(), nullptr, 128);
    // Adding combines the two instead of summing them. Each 128 lets half through, half of a half
    // is a quarter, and so 256 - 64 = 192 remains.
    EXPECT_EQ(192u, buffer.GetCurrentTransparency());

    // Built-in shader index and the custom-shader table.
    buffer.SetShadingFlag(0xC, 0);
    EXPECT_EQ(3u, buffer.GetShaderIndex());
    // These pointers are made-up addresses that are only compared and must not be dereferenced.
    // The second is lower than the first, which shows that indices are given in order of first
    // attachment and not by address.
    auto *pA = reinterpret_cast<K3DCustomShader *>(0x1000), *pB = reinterpret_cast<K3DCustomShader *>(0x800);
    buffer.AttachCustomShader(pA);
    EXPECT_EQ(4u, buffer.GetShaderIndex());
    buffer.AttachCustomShader(pB);
    EXPECT_EQ(5u, buffer.GetShaderIndex());
    // Attaching a known shader again finds its old place, so the index goes back to 4 and does not
    // grow to 6.
    buffer.AttachCustomShader(pA);
    EXPECT_EQ(4u, buffer.GetShaderIndex());
    // With a custom shader the flags are stored without a new index.
    buffer.SetShadingFlag(2, 0);
    EXPECT_EQ(4u, buffer.GetShaderIndex());
    buffer.AttachCustomShader(nullptr);
    // Detaching computes the index from the flags stored meanwhile: flag 2 gives 1. An index kept
    // from the earlier flags 0xC would be 3.
    EXPECT_EQ(1u, buffer.GetShaderIndex());
}

// Entries are ordered by a state key and then by a depth key, both ascending. The depth key falls
// as z grows, so with equal state the entries with the largest z come first. The second half
// checks how materials shape the state key.
TEST(RenderBuffer, SortKeys)
{
    K3DRenderBuffer buffer;
    auto v = Grid(3);
    const float depths[] = {-2, 2, -0.0f, 1, 0.0f, -1};
    for (float d : depths)
    {
        // The whole strip lies in one plane, so its depth is d whatever way its points are
        // averaged.
        auto w = Grid(3, d);
        buffer.AddTriangleStrip(nullptr, 0, 1, w.data(), nullptr, nullptr, nullptr);
    }
    std::vector<Entry *> entries;
    for (uint32_t i = 0; i < buffer.GetMeshCount(); ++i)
        entries.push_back(buffer.GetEntryAt(i));
    buffer.SortEntries(entries.data(), (uint32_t)entries.size());
    std::vector<float> sorted;
    for (Entry *e : entries)
        sorted.push_back(e->pvVertex[0].z);
    EXPECT_EQ(2.0f, sorted[0]);
    EXPECT_EQ(1.0f, sorted[1]);
    EXPECT_EQ(-1.0f, sorted[4]);
    EXPECT_EQ(-2.0f, sorted[5]);
    // Both zero planes average to a depth of +0, so they tie; a depth of +0
    // itself (reached through a transformation) keys before -0.
    EXPECT_EQ(0.0f, sorted[2]);
    EXPECT_EQ(0.0f, sorted[3]);
    // Bare entries passed straight to SetSortKeys, so that the sign of zero is the only difference
    // between the two keys.
    Entry plus{}, minus{};
    buffer.SetSortKeys(&plus, 0.0f);
    buffer.SetSortKeys(&minus, -0.0f);
    EXPECT_LT(plus.nDepthKey, minus.nDepthKey);

    // Alpha-hinted material without "hint_no_z_soft": low 16 bits 0xFF.
    K3DMaterial mA(K3DSurfaceAttribute(shadingHintPriority2, 0xFFFFFFFF, 0, 1));
    // This has the same attributes as mA but is a separate object. The two must get equal state
    // keys, or sprites that differ only in their material object would no longer be ordered by
    // depth among each other.
    K3DMaterial mB(K3DSurfaceAttribute(shadingHintPriority2, 0xFFFFFFFF, 0, 1));
    K3DMaterial mZ(K3DSurfaceAttribute(shadingNoZBuffer, 0xFFFFFFFF, 0, 1));
    K3DMaterial mW(K3DSurfaceAttribute(shadingZBufferNoWrite, 0xFFFFFFFF, 0, 1));
    for (K3DMaterial *m : {&mA, &mB, &mZ, &mW})
        buffer.AddTriangleStrip(m, 0, 1, v.data(), nullptr, nullptr, nullptr);
    // Entries 0 to 5 are the depth strips above, so the four materials are at 6 to 9 in the order
    // of the loop.
    EXPECT_EQ(0xFFu, buffer.GetEntryAt(6)->nStateKey & 0xFFFF);
    EXPECT_EQ(buffer.GetEntryAt(6)->nStateKey, buffer.GetEntryAt(7)->nStateKey);
    // The whole key is fixed here because its size decides the drawing order: keys sort ascending,
    // so the material that does not write depth (0x44000000) comes before the one without a depth
    // buffer (0x48000000).
    EXPECT_EQ(0x48000000u, buffer.GetEntryAt(8)->nStateKey);
    EXPECT_EQ(0x44000000u, buffer.GetEntryAt(9)->nStateKey);
}

// Checks order and completeness apart for several sizes. The fixed seed repeats the same data on
// each run, so a failure can be reproduced.
TEST(RenderBuffer, SortEntriesIsASortedPermutation)
{
    K3DRenderBuffer buffer;
    std::mt19937 rng(7);
    for (uint32_t n : {2u, 4u, 5u, 50u, 300u})
    {
        std::vector<Entry> store(n);
        std::vector<Entry *> p(n);
        for (uint32_t i = 0; i < n; ++i)
        {
            // Four state keys times eight depth keys give only 32 combinations, so the larger
            // sizes are sure to contain ties. The order among tied entries is not checked.
            store[i].nStateKey = rng() % 4;
            store[i].nDepthKey = rng() % 8;
            p[i] = &store[i];
        }
        buffer.SortEntries(p.data(), n);
        for (uint32_t i = 1; i < n; ++i)
            EXPECT_TRUE(p[i - 1]->nStateKey < p[i]->nStateKey ||
                        (p[i - 1]->nStateKey == p[i]->nStateKey && p[i - 1]->nDepthKey <= p[i]->nDepthKey));
        // The order check alone would accept a sort that wrote one entry twice and lost another.
        // Comparing the sorted pointers with the addresses of the whole store rules that out; b
        // needs no sorting because the elements of a vector lie at rising addresses.
        std::vector<Entry *> a(p), b;
        for (auto &e : store)
            b.push_back(&e);
        std::sort(a.begin(), a.end());
        EXPECT_EQ(a, b);
    }
}

// Entries already in order, in reverse order, or all with one key (sprites
// at one depth with one material) are sorted in n log n: a plain quicksort
// on the last element takes n^2 steps on each, minutes for 200,000.
TEST(RenderBuffer, SortEntriesOfOrderedAndEqualKeysStayFast)
{
    K3DRenderBuffer buffer;
    const uint32_t n = 200000;
    std::vector<Entry> store(n);
    std::vector<Entry *> p(n);
    // Patterns 0 to 3 are rising keys, falling keys, one key for every entry, and a single depth
    // with three state keys in turn. The last one makes the state key decide while the depth
    // always ties.
    for (int pattern = 0; pattern < 4; ++pattern)
    {
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t k = pattern == 0 ? i : pattern == 1 ? n - i : pattern == 2 ? 7 : i % 3;
            store[i].nStateKey = pattern == 3 ? k : 0x10000;
            store[i].nDepthKey = pattern == 3 ? 5 : k;
            p[i] = &store[i];
        }
        buffer.SortEntries(p.data(), n);
        // ASSERT stops at the first pair out of order; EXPECT could print up to 199,999 failures.
        for (uint32_t i = 1; i < n; ++i)
            ASSERT_FALSE(p[i]->nStateKey < p[i - 1]->nStateKey ||
                         (p[i]->nStateKey == p[i - 1]->nStateKey && p[i]->nDepthKey < p[i - 1]->nDepthKey))
                << "pattern " << pattern << " at " << i;
        // With n slots a lost entry means that another appears twice, so finding no equal
        // neighbours among the sorted pointers is enough. This avoids building a second list to
        // compare with.
        std::vector<Entry *> a(p);
        std::sort(a.begin(), a.end());
        ASSERT_TRUE(std::adjacent_find(a.begin(), a.end()) == a.end()) << "pattern " << pattern;
    }
}

// With sorting on, a flush orders only the entries recorded since the flush before it. Committed
// entries keep their places, as a consumer may already be working through them.
TEST(RenderBuffer, FlushSortsOnlyNewEntries)
{
    K3DRenderBuffer buffer;
    buffer.EnableSortOnFlush();
    for (float z : {1.0f, 2.0f})
    {
        auto w = Grid(3, z);
        buffer.AddTriangleStrip(nullptr, 0, 1, w.data(), nullptr, nullptr, nullptr);
    }
    buffer.Flush();
    EXPECT_EQ(2u, buffer.GetCommittedCount());
    // The strip at z = 2 was recorded second and moves to the front, because larger depths are
    // drawn first.
    EXPECT_EQ(2.0f, buffer.GetEntryAt(0)->pvVertex[0].z);
    for (float z : {3.0f, 4.0f})
    {
        auto w = Grid(3, z);
        buffer.AddTriangleStrip(nullptr, 0, 1, w.data(), nullptr, nullptr, nullptr);
    }
    buffer.Flush();
    // Depth 4 would lead if the sort took in the whole buffer. It only leads the second batch, at
    // index 2.
    EXPECT_EQ(2.0f, buffer.GetEntryAt(0)->pvVertex[0].z);
    EXPECT_EQ(4.0f, buffer.GetEntryAt(2)->pvVertex[0].z);
    // The strips were recorded with flags 0, so the fence on the last entry comes from the flush.
    // It marks the end of the batch, which a later sort must not move entries across.
    EXPECT_TRUE(buffer.GetEntryAt(3)->nFlags & renderFenceOrder);
}

// Freeing a primitive buffer gives its storage back only if nothing was allocated after it.
// Otherwise the call still succeeds and ends the allocation, but the bytes stay in use until the
// buffer is cleared.
TEST(RenderBuffer, PrimitiveBufferFreeKeepsLaterEntries)
{
    K3DRenderBuffer buffer;
    auto v = Grid(3);
    K3DVertexBufferInterface::PrimitiveBuffer pb;
    ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangleStrip, 0, 3));
    // The same thread records meanwhile (the lock is recursive).
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    EXPECT_EQ(0, buffer.FreePrimitiveBuffer(pb));
    // The entry's storage must not be handed out again.
    auto w = Grid(3, 9);
    // The z of 9 marks this strip: if the free had rewound past entry 0, these vertices would land
    // on it and the next check would read 9 instead of 0.
    buffer.AddTriangleStrip(nullptr, 0, 1, w.data(), nullptr, nullptr, nullptr);
    EXPECT_EQ(0.0f, buffer.GetEntryAt(0)->pvVertex[0].z);
    EXPECT_EQ(1.0f, buffer.GetEntryAt(0)->pvVertex[1].x);

    // Most recent allocation: its storage comes back.
    ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangle, 3, 3));
    K3DFloatVector4 *pFirst = pb.pvVertex;
    buffer.FreePrimitiveBuffer(pb);
    ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangle, 3, 3));
    EXPECT_EQ(pFirst, pb.pvVertex);
    // Three positions of four 4-byte floats each: 3 x 16 = 48 bytes.
    std::memcpy(pb.pvVertex, v.data(), 48);
    pb.pIndexedList[0] = 0, pb.pIndexedList[1] = 1, pb.pIndexedList[2] = 2;
    EXPECT_EQ(0, buffer.AddPrimitiveBuffer(nullptr, 0, primitiveTriangle, pb, 3, 3));
    // The entry takes over the storage that was handed out and makes no copy. After the add the
    // caller must therefore not write through pb any more.
    EXPECT_EQ(pb.pvVertex, buffer.GetEntryAt(2)->pvVertex);
    // Allocating takes the lock and adding gives it back, so the count returns to 0 once each
    // allocation has been added or freed.
    EXPECT_EQ(0, buffer.GetLock().GetLockCount());
}

// Between allocating and adding or freeing, the calling thread owns the buffer's lock, and
// recordings from other threads wait. Without this, two threads could fill or release the same
// storage.
TEST(RenderBuffer, AllocatedPrimitiveBufferHoldsTheLock)
{
    K3DRenderBuffer buffer;
    K3DVertexBufferInterface::PrimitiveBuffer pb;
    ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangleStrip, 0, 3));
    std::atomic<bool> done{false};
    std::thread other([&] {
        auto v = Grid(3);
        buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
        done = true;
    });
    ::Sleep(100);
    // The pause gives the thread time to reach the lock. A thread that starts late leaves done
    // false as well, so timing cannot make this line fail.
    EXPECT_FALSE(done.load());
    // The free has to come before the join: the other thread waits for this lock, and joining
    // first would block both for good.
    buffer.FreePrimitiveBuffer(pb);
    other.join();
    EXPECT_TRUE(done.load());
}

// Clearing drops the entries of a frame but not the transformation stack, so that a caller may set
// up its view once and record many frames with it.
TEST(RenderBuffer, ClearForgetsEntriesKeepsStack)
{
    K3DRenderBuffer buffer;
    auto v = Grid(3);
    buffer.SetMatrixTransformation(Identity(), K3DVector(1, 0, 0), nullptr, 0);
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    buffer.ClearBuffer();
    EXPECT_TRUE(buffer.IsEmpty());
    K3DMatrix m;
    K3DVector p;
    EXPECT_TRUE(buffer.GetCurrentTransformation(m, p));
    EXPECT_EQ(1.0, p.x);
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    // No state call lies between the clear and this strip. The entry must still get a valid frozen
    // transformation, so nothing frozen for the old frame may be taken as still in place.
    ASSERT_NE(nullptr, buffer.GetEntryAt(0)->pTransformation);
    EXPECT_EQ(1.0, buffer.GetEntryAt(0)->pTransformation->vPosition.x);
}

// Follows option values through setting, reading and freezing. Two refusals are told apart: 1 for
// a feature that cannot be set or read, and 3 for data of the wrong size.
TEST(RenderBuffer, FeaturesAndUniforms)
{
    K3DRenderBuffer buffer;
    const float size = 3;
    const double other = 5;
    EXPECT_EQ(0, buffer.SetOptionalFeature(featurePointSize, 0, &size, 4));
    // Eight bytes for a four-byte value are answered with 0, yet the value stays 3 as read below.
    // A return of 0 therefore does not prove that the value was taken.
    EXPECT_EQ(0, buffer.SetOptionalFeature(featurePointSize, 0, &other, 8));
    float got = 0;
    EXPECT_EQ(0, buffer.GetOptionalFeature(featurePointSize, 0, &got, 4));
    EXPECT_EQ(3.0f, got);
    EXPECT_EQ(3, buffer.GetOptionalFeature(featurePointSize, 0, &got, 2));
    EXPECT_EQ(1, buffer.SetOptionalFeature(0, 0, nullptr, 0));
    EXPECT_EQ(1, buffer.SetOptionalFeature(1, 0, nullptr, 0));
    EXPECT_EQ(3, buffer.SetOptionalFeature(featureOffsetBorder, 0, &size, 4));
    // This feature carries its value in the second argument and needs no data; reading it back
    // gives the value as a 4-byte word.
    EXPECT_EQ(0, buffer.SetOptionalFeature(featureFaceCulling, 2, nullptr, 0));
    int32_t word = 0;
    EXPECT_EQ(0, buffer.GetOptionalFeature(featureFaceCulling, 0, &word, 4));
    EXPECT_EQ(2, word);
    OptionalContextSet set{};
    // Only the fields named in the mask are taken from the set; the others need not hold
    // meaningful values.
    set.nOptionMask = optionShadingFlag | optionDepthMask;
    set.nShadingFlags = 4;
    set.depthMask = 3;
    EXPECT_EQ(0, buffer.SetOptionalFeature(featureContextSet, 0, &set, sizeof set));
    EXPECT_EQ(4u, buffer.GetShadingFlag());
    // The flags went in through the set, which skips the step that SetShadingFlag does, so the
    // shader index is still the one from before.
    EXPECT_EQ(0u, buffer.GetShaderIndex()); // not recomputed
    EXPECT_EQ(3, buffer.GetCurrentOptions().depthMask);
    // A context set can be written but not read back as one block.
    EXPECT_EQ(1, buffer.GetOptionalFeature(featureContextSet, 0, &set, sizeof set));

    // Uniforms on an empty stack make a node; only set values are frozen.
    const float f[2] = {1, 2};
    EXPECT_EQ(0, buffer.SetCustomShaderUniform(L"a", uniformFloat, f, 2));
    // A count of 0 is accepted but stores no value, so this name must not reach the frozen state;
    // the single uniform counted below is "a".
    EXPECT_EQ(0, buffer.SetCustomShaderUniform(L"b", uniformFloat, f, 0));
    auto v = Grid(3);
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    const auto *pState = buffer.GetEntryAt(0)->pOptionState;
    ASSERT_EQ(1u, pState->nUniforms);
    EXPECT_STREQ(L"a", pState->pUniforms[0].pwszName);
    EXPECT_EQ(2.0f, static_cast<const float *>(pState->pUniforms[0].pData)[1]);
    buffer.ResetCustomShaderUniform();
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    // The reset shows in entries recorded after it. The frozen state of this second entry is a new
    // one with no uniforms.
    EXPECT_EQ(0u, buffer.GetEntryAt(1)->pOptionState->nUniforms);
}

// Missing vertex arrays are built when a flag asks for them, either while recording or later
// through CompleteVertexArrays. The triangle lies in the xy plane and is wound so that (1, 0, 0) x
// (0, 1, 0) points along +z, which is the normal expected.
TEST(RenderBuffer, AutomaticArrays)
{
    K3DRenderBuffer buffer;
    const K3DFloatVector4 tri[3] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
    ASSERT_EQ(0, buffer.AddIndexedTriangleList(nullptr, renderAutoNormal | renderAutoColor, 1, 3, tri, nullptr,
                                               nullptr, nullptr, nullptr));
    const Entry *e = buffer.GetEntryAt(0);
    ASSERT_NE(nullptr, e->pvNormal);
    EXPECT_FLOAT_EQ(1.0f, e->pvNormal[1].z);
    ASSERT_NE(nullptr, e->pColor);
    EXPECT_EQ(0xFFFFFFFFu, e->pColor[2].rgbMul);
    // The flag is cleared once the array exists, so a later pass does not take the entry as still
    // waiting for colours.
    EXPECT_EQ(0u, e->nFlags & renderAutoColor);

    ASSERT_EQ(0, buffer.AddTriangleStrip(nullptr, 0, 1, tri, nullptr, nullptr, nullptr));
    Entry *s = buffer.GetEntryAt(1);
    EXPECT_EQ(nullptr, s->pvNormal);
    const K2DFloatVector uv[3] = {{0, 0}, {1, 0}, {0, 1}};
    // The entry only borrows this local array, and the completion below reads it. The cast is
    // there because the field is not const.
    s->pvUVMap = const_cast<K2DFloatVector *>(uv);
    EXPECT_EQ(0, buffer.CompleteVertexArrays(s, renderAutoNormal | renderAutoColor | renderAutoTexAxis));
    ASSERT_NE(nullptr, s->pvNormal);
    EXPECT_FLOAT_EQ(1.0f, s->pvNormal[0].z);
    ASSERT_NE(nullptr, s->pColor);
    ASSERT_NE(nullptr, s->pvTangent);
    // The texture coordinates equal x and y here, so u grows along x and v along y; tangent and
    // binormal must follow those two axes.
    EXPECT_FLOAT_EQ(1.0f, s->pvTangent[0].x);
    EXPECT_FLOAT_EQ(1.0f, s->pvBinormal[0].y);
}

// Arrays above half a block come back from the frame before: the new
// frame's positions land in storage the old frame held, and an array the
// caller does not fill (tangents without texture coordinates) still starts
// zeroed, as a fresh block does.
TEST(RenderBuffer, LargeArraysOfTheFrameBeforeAreReusedZeroed)
{
    K3DRenderBuffer buffer;
    const uint32_t n = 400; // 6400 bytes of positions, above half a 4096-byte block
    std::vector<K3DFloatVector4> strip(n), other(n);
    std::vector<K2DFloatVector> uv(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        // Pairs of points form a ladder: i = 5 gives (2, 1, 0). The second array swaps the axes
        // and uses z = 1, so positions left over from the old frame cannot pass for the new ones.
        strip[i] = K3DFloatVector4(i / 2, i % 2, 0, 1);
        other[i] = K3DFloatVector4(i % 2, i / 2, 1, 1);
        uv[i] = K2DFloatVector(i / 2 * 0.01f, i % 2);
    }
    ASSERT_EQ(0, buffer.AddTriangleStrip(nullptr, renderAutoTexAxis, n - 2, strip.data(), nullptr, uv.data(), nullptr));
    const Entry *pFirst = buffer.GetEntryAt(0);
    ASSERT_NE(nullptr, pFirst->pvTangent);
    // The old tangents must not be zero, or the check for zeroed storage in the next frames would
    // pass without proving anything.
    ASSERT_NE(0.0f, pFirst->pvTangent[0].x);
    const std::vector<const void *> old = {pFirst->pvVertex, pFirst->pvUVMap, pFirst->pvTangent, pFirst->pvBinormal};
    // The first round gets the arrays of the strip above, the second those of the first round.
    // Only the first compares addresses, since the saved list describes just that one frame.
    for (int frame = 0; frame < 2; ++frame)
    {
        buffer.ClearBuffer();
        ASSERT_EQ(0,
                  buffer.AddTriangleStrip(nullptr, renderAutoTexAxis, n - 2, other.data(), nullptr, nullptr, nullptr));
        const Entry *e = buffer.GetEntryAt(0);
        if (frame == 0)
        {
            EXPECT_NE(std::find(old.begin(), old.end(), static_cast<const void *>(e->pvVertex)), old.end());
        }
        EXPECT_EQ(0, std::memcmp(e->pvVertex, other.data(), n * 16));
        // The tangents were asked for without texture coordinates. The array exists all the same,
        // and as nothing can be computed for it, it must read as zeros and not as the old frame's
        // tangents.
        ASSERT_NE(nullptr, e->pvTangent);
        for (uint32_t i = 0; i < n; ++i)
        {
            ASSERT_EQ(0.0f, e->pvTangent[i].x) << i;
            ASSERT_EQ(0.0f, e->pvBinormal[i].y) << i;
        }
        // The arrays must start on 16-byte boundaries, also when they come from reused storage and
        // not from a fresh block.
        EXPECT_EQ(0u, (uintptr_t)e->pvVertex % 16);
        EXPECT_EQ(0u, (uintptr_t)e->pvTangent % 16);
    }
}

// Skin arrays above half a block come back from the frame before too: a
// joint map alone still starts with zero weights, and the joints and
// weights given are what the mesh holds.
TEST(RenderBuffer, LargeSkinArraysOfTheFrameBeforeHoldWhatIsGiven)
{
    K3DRenderBuffer buffer;
    const uint32_t n = 400; // two slots of 4-byte weights: 3200 bytes, above half a 4096-byte block
    std::vector<K3DFloatVector4> strip(n);
    std::vector<float> weights0(n), weights1(n);
    std::vector<uint32_t> joints0(n), joints1(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        strip[i] = K3DFloatVector4(i / 2, i % 2, 0, 1);
        // No weight is zero, so one left from the frame before would show in the zero check. The
        // joints below stay under the bone count of 7: i % 7 reaches 6 at most, and 6 - i % 5 runs
        // from 2 to 6.
        weights0[i] = 0.25f + i % 3, weights1[i] = 0.75f;
        joints0[i] = i % 7, joints1[i] = 6 - i % 5;
    }
    const float *ppWeights[2] = {weights0.data(), weights1.data()};
    const uint32_t *ppJoints[2] = {joints0.data(), joints1.data()};
    // Frames 0 and 1 set the joint map first and the weights second. Frame 2 sets the weights
    // alone, so they must also get a correct array when no joint map has made one.
    for (int frame = 0; frame < 3; ++frame)
    {
        buffer.ClearBuffer();
        ASSERT_EQ(0, buffer.AddTriangleStrip(nullptr, 0, n - 2, strip.data(), nullptr, nullptr, nullptr));
        if (frame != 2)
        {
            ASSERT_EQ(0, buffer.SetBoneJointMap(0, 7, 2, ppJoints));
            const Entry *e = buffer.GetEntryAt(0);
            ASSERT_NE(nullptr, e->pWeights);
            ASSERT_NE(nullptr, e->pJoints);
            for (uint32_t i = 0; i < 2 * n; ++i)
                ASSERT_EQ(0.0f, e->pWeights[i]) << frame << ' ' << i;
            // The slots lie one after the other, not mixed per vertex: the n joints of slot 0 come
            // first, then the n of slot 1. The weights below use the same layout.
            EXPECT_EQ(0, std::memcmp(e->pJoints, joints0.data(), n * 4)) << frame;
            EXPECT_EQ(0, std::memcmp(e->pJoints + n, joints1.data(), n * 4)) << frame;
        }
        ASSERT_EQ(0, buffer.SetBoneWeightMap(0, 2, ppWeights));
        const Entry *e = buffer.GetEntryAt(0);
        EXPECT_EQ(0, std::memcmp(e->pWeights, weights0.data(), n * 4)) << frame;
        EXPECT_EQ(0, std::memcmp(e->pWeights + n, weights1.data(), n * 4)) << frame;
    }
}

// Goes through the calls that change or read one recorded mesh. An update may shrink a list but
// not outgrow the room set at recording, and a refused update leaves the counts as they were.
TEST(RenderBufferMesh, MeshInfoAndUpdates)
{
    K3DRenderBuffer buffer;
    auto v = Grid(4);
    const uint32_t idx[6] = {0, 1, 2, 1, 2, 3};
    ASSERT_EQ(0, buffer.AddIndexedTriangleList(nullptr, 0, 2, 4, v.data(), nullptr, nullptr, nullptr, idx));
    // Updates: more indices fail, an index at the vertex count fails,
    // fewer succeed and set the count.
    const uint32_t more[9] = {};
    // The entry was recorded with 2 triangles and so has room for 6 indices; 9 are refused
    // although each of them is a valid index.
    EXPECT_EQ(1, buffer.UpdateIndexedPrimitiveList(0, 0, 9, 4, nullptr, nullptr, nullptr, nullptr, more));
    const uint32_t badIdx[3] = {0, 1, 4};
    EXPECT_EQ(1, buffer.UpdateIndexedTriangleList(0, 0, 1, 4, nullptr, nullptr, nullptr, nullptr, badIdx));
    EXPECT_EQ(6u, buffer.GetEntryAt(0)->nIndices);
    const uint32_t fewer[3] = {3, 2, 1};
    EXPECT_EQ(0, buffer.UpdateIndexedTriangleList(0, 0, 1, 4, nullptr, nullptr, nullptr, nullptr, fewer));
    EXPECT_EQ(3u, buffer.GetEntryAt(0)->nIndices);
    EXPECT_EQ(1u, buffer.GetEntryAt(0)->nPrimitives);
    const K3DFloatVector4 nrm[4] = {};
    // The mesh was recorded without normals and has no array to put them in, so the update is
    // refused and the data is not quietly dropped.
    EXPECT_EQ(1, buffer.UpdateIndexedTriangleList(0, 0, 1, 4, nullptr, nrm, nullptr, nullptr, nullptr));

    // GetMeshInfoAt: the index list holds exactly what countPrimitive says;
    // a sub-list goes only into a buffer whose capacity word covers it.
    uint32_t indices[16], sub0[16], sub1[1];
    K3DFloatVector4 pos[4];
    K3DVertexBufferInterface::MeshInfo info{};
    info.pvVertex = pos;
    info.pIndexedList = indices;
    info.pSubIndexedList[0] = sub0;
    info.pSubIndexedList[1] = sub1;
    // These words say how many indices each target can hold. The mesh now has 3, so the list with
    // room for 16 is filled and the one with room for 1 is not.
    info.nSubIndexReserved[0] = 16;
    info.nSubIndexReserved[1] = 1;
    // The fill value makes stray writes visible: after three indices are copied, the fourth must
    // still hold it.
    std::fill(std::begin(indices), std::end(indices), 0xEEEEEEEEu);
    EXPECT_EQ(0, buffer.GetMeshInfoAt(info, 0, 10, 1, 0));
    EXPECT_EQ(1u, info.countPrimitive);
    EXPECT_EQ(3u, indices[0]);
    EXPECT_EQ(0xEEEEEEEEu, indices[3]);
    // The copy was asked to start at vertex 1, so the first output position is the mesh's second
    // vertex.
    EXPECT_EQ(v[1].x, pos[0].x);
    EXPECT_EQ(sub0, info.pSubIndexedList[0]);
    // A null pointer tells the caller that this sub-list did not fit. The caller's own pointer is
    // overwritten, so it must be set again before the structure is used for another read.
    EXPECT_EQ(nullptr, info.pSubIndexedList[1]);
    // The mesh has vertices 0 to 3; a start at 4 leaves nothing to copy and gives 3, while a mesh
    // that does not exist gives 1.
    EXPECT_EQ(3, buffer.GetMeshInfoAt(info, 0, 1, 4, 0));
    EXPECT_EQ(1, buffer.GetMeshInfoAt(info, 1, 0, 0, 0));

    // Sub-lists: a bad index is refused, a list with its own array accepts
    // at most its count.
    EXPECT_EQ(1, buffer.UpdateSubIndexedTriangleList(0, 4, 0, 1, fewer));
    EXPECT_EQ(1, buffer.UpdateSubIndexedTriangleList(0, 1, 0, 1, badIdx));
    EXPECT_EQ(0, buffer.UpdateSubIndexedTriangleList(0, 1, 0, 1, fewer));
    // The call before gave list 1 an array of its own with 3 indices. That size is now its limit,
    // so two triangles with 6 indices no longer fit, although the main list once had room for
    // them.
    EXPECT_EQ(1, buffer.UpdateSubIndexedTriangleList(0, 1, 0, 2, idx));

    // Extended attributes.
    const uint32_t attr[8] = {};
    // The attributes must cover the whole mesh: 3 vertices are refused for a mesh of 4.
    EXPECT_EQ(1, buffer.SetExtendVertexAttribute(0, 2, 3, attr));
    EXPECT_EQ(0, buffer.SetExtendVertexAttribute(0, 2, 4, attr));
    // The first accepted call set 2 words per vertex as the width. A wider one is refused, while
    // the narrower one below still fits.
    EXPECT_EQ(1, buffer.SetExtendVertexAttribute(0, 3, 4, attr));
    EXPECT_EQ(0, buffer.SetExtendVertexAttribute(0, 1, 4, attr));

    // A strip update keeps at least one triangle.
    auto s = Grid(3);
    ASSERT_EQ(0, buffer.AddTriangleStrip(nullptr, 0, 1, s.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, buffer.UpdateTriangleStrip(1, 0, 0, s.data(), nullptr, nullptr, nullptr));
    // 0xFFFFFFFF + 2 would wrap to 1 vertex and slip under the entry's size, so the triangle count
    // has to be checked before the 2 is added.
    EXPECT_EQ(1, buffer.UpdateTriangleStrip(1, 0, 0xFFFFFFFFu, s.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(0, buffer.UpdateTriangleStrip(1, 0, 1, s.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, buffer.GetEntryAt(1)->nPrimitives);
}

// An entry that refers to another buffer has no vertices of its own to copy. The call returns 1
// but still fills in the material, so a caller must not take 1 to mean that the structure is
// untouched.
TEST(RenderBufferMesh, VertexBufferEntryGivesOnlyItsMaterial)
{
    K3DRenderBuffer source, buffer;
    auto v = Grid(3);
    source.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    K3DMaterial material;
    buffer.AddVertexBuffer(&material, 0, &source, 0, -1, 0, nullptr, nullptr);
    K3DVertexBufferInterface::MeshInfo info{};
    EXPECT_EQ(1, buffer.GetMeshInfoAt(info, 0, 0, 0, 0));
    EXPECT_EQ(&material, info.pMaterial);
    EXPECT_EQ(0u, info.countVertex);
}

TEST(RenderBufferMesh, VertexBufferRangeIsLimitedToTheSourceMeshes)
{
    // Three meshes away from the origin: a mesh past the source's count
    // would pull the recorded sphere (and so the depth key) towards it.
    K3DRenderBuffer source;
    for (float z : {5.0f, 6.0f, 7.0f})
    {
        auto v = Grid(3, z);
        source.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    }
    K3DMaterial material;
    K3DRenderBuffer exact;
    // The range runs from the first mesh up to, but not including, the end: 1 to 3 takes the
    // meshes at z = 6 and 7. This entry is the reference for the ranges that reach too far.
    ASSERT_EQ(0, exact.AddVertexBuffer(&material, 0, &source, 1, 3, 0, nullptr, nullptr));
    const auto *pExact = exact.GetEntryAt(0);
    // Both ends lie past the 3 meshes and must come down to 3. The largest 32-bit value also
    // checks that no sum with the end overflows on the way.
    for (int32_t end : {3 + 5, 0x7FFFFFFF})
    {
        K3DRenderBuffer buffer;
        EXPECT_EQ(0, buffer.AddVertexBuffer(&material, 0, &source, 1, end, 0, nullptr, nullptr)) << end;
        const auto *pEntry = buffer.GetEntryAt(0);
        ASSERT_NE(nullptr, pEntry) << end;
        EXPECT_EQ(1, pEntry->iFirstMesh);
        EXPECT_EQ(3, pEntry->iEndMesh) << end;
        // An equal depth key shows that the bounds were taken over the limited range, not only
        // that the stored end looks right.
        EXPECT_EQ(pExact->nDepthKey, pEntry->nDepthKey) << end;
    }
    // A first mesh at or past the count records nothing.
    K3DRenderBuffer buffer;
    EXPECT_EQ(1, buffer.AddVertexBuffer(&material, 0, &source, 3, 0x7FFFFFFF, 0, nullptr, nullptr));
    // An end of -1 stands for the last mesh. It must not make a first mesh far beyond the count
    // acceptable.
    EXPECT_EQ(1, buffer.AddVertexBuffer(&material, 0, &source, 0x7FFFFFF0, -1, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, buffer.GetEntryAt(0));
}

// Bone data is sized by the weight maps or by the joint map, and later calls must agree with that
// size. Joints have to be below the bone count, since they serve as indices into the bone arrays.
TEST(RenderBufferMesh, BonesAreSizedAndChecked)
{
    K3DRenderBuffer buffer;
    auto v = Grid(3);
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    const float ones[3] = {1, 1, 1}, half[3] = {0.5f, 1, 1};
    const float *rows[2] = {ones, half};
    ASSERT_EQ(0, buffer.SetBoneWeightMap(0, 2, rows));
    // The first map is 1 on every vertex and the second is not, so one of the two counts as rigid.
    EXPECT_EQ(1u, buffer.GetEntryAt(0)->nRigidMaps);
    // The entry already has two weight maps; a call with another number of them is refused.
    EXPECT_EQ(1, buffer.SetBoneWeightMap(0, 1, rows));
    // Weights without SetBoneMatrix: identity bones, never null arrays.
    K3DFloatMatrix m[60];
    K3DFloatVector t[60];
    // Up to 60 bones are asked for, but the return value is the real number: with no joint map,
    // one per weight map, so 2.
    EXPECT_EQ(2u, buffer.GetBoneMatrix(0, 60, m, t));
    EXPECT_EQ(1.0f, m[1].m11);

    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    // Nothing has set a bone count for this mesh yet, so there are no arrays to take the matrices.
    // The same call works once four weight maps are in place.
    EXPECT_EQ(1, buffer.SetBoneMatrix(1, 4, m, t));
    const float *four[4] = {ones, ones, half, half};
    ASSERT_EQ(0, buffer.SetBoneWeightMap(1, 4, four));
    EXPECT_EQ(0, buffer.SetBoneMatrix(1, 4, m, t));
    // With 60 bones, 59 is the last valid joint and 60 the first one refused.
    const uint32_t joints[3] = {0, 59, 2}, badJoints[3] = {0, 60, 2};
    const uint32_t *jrows[1] = {badJoints};
    EXPECT_EQ(1, buffer.SetBoneJointMap(1, 60, 1, jrows));
    jrows[0] = joints;
    ASSERT_EQ(0, buffer.SetBoneJointMap(1, 60, 1, jrows));
    // A mesh takes one joint map; a second is refused even with the same content.
    EXPECT_EQ(1, buffer.SetBoneJointMap(1, 60, 1, jrows));
    // The joint map's bone count reallocates the bone arrays (identity).
    K3DFloatMatrix fresh[60];
    ASSERT_EQ(60u, buffer.GetBoneMatrix(1, 60, fresh, t));
    EXPECT_EQ(1.0f, fresh[59].m11);
    EXPECT_EQ(1.0f, fresh[30].m22);
    // 60 matrices go into arrays of 60.
    for (auto &x : m)
        x.m00 = 2;
    EXPECT_EQ(0, buffer.SetBoneMatrix(1, 60, m, t));
    K3DFloatMatrix back[60];
    EXPECT_EQ(60u, buffer.GetBoneMatrix(1, 60, back, t));
    // The last of the 60 matrices is read back. Arrays still sized for the 4 bones of the weight
    // maps would not have held it.
    EXPECT_EQ(2.0f, back[59].m00);
}

// Morphing blends target meshes into the recorded one. Room for the targets must be allocated
// first, and their number is then fixed: asking for the same number again succeeds, another number
// is refused.
TEST(RenderBufferMesh, Morphing)
{
    K3DRenderBuffer buffer;
    std::vector<K3DFloatVector4> v = {{0, 0, 0, 1}, {2, 0, 0, 1}, {1, 0, 0, 1}};
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    const uint32_t targets[3] = {0, 1, 0xFFFFFFFFu};
    const float weights[3] = {0.25f, 0.25f, 0.5f};
    // There are no targets yet, so even an application with a count of 0 is refused.
    EXPECT_EQ(1, buffer.SetMorphingApplication(0, targets, weights, 0));
    ASSERT_EQ(0, buffer.AllocateMorphing(0, 2));
    EXPECT_EQ(0, buffer.AllocateMorphing(0, 2));
    EXPECT_EQ(1, buffer.AllocateMorphing(0, 3));

    uint32_t t;
    float w;
    EXPECT_EQ(0, buffer.SetMorphingApplication(0, targets, weights, 0));
    ASSERT_EQ(0, buffer.GetMorphingApplication(0, &t, &w, 0));
    // With nothing applied, the list still has one item: the number 0xFFFFFFFF with the full
    // weight of 1.
    EXPECT_EQ(0xFFFFFFFFu, t);
    EXPECT_EQ(1.0f, w);
    EXPECT_EQ(0, buffer.SetMorphingApplication(0, targets, weights, 2));
    EXPECT_EQ(0, buffer.GetMorphingApplication(0, &t, &w, 2));
    // The two given weights add up to 0.5, and the rest, 1 - 0.25 - 0.25 = 0.5, is added as an
    // item after them.
    EXPECT_EQ(0.5f, w);
    EXPECT_EQ(0, buffer.SetMorphingApplication(0, targets, weights, 3));
    // These three weights already add up to 1, so no item is added and index 3 does not exist.
    EXPECT_EQ(1, buffer.GetMorphingApplication(0, &t, &w, 3));
    const uint32_t badTarget[1] = {2};
    EXPECT_EQ(1, buffer.SetMorphingApplication(0, badTarget, weights, 1));
    // With 2 targets the list takes at most 3 items. The arrays here hold just 3, so the count
    // must be refused before they are read.
    EXPECT_EQ(1, buffer.SetMorphingApplication(0, targets, weights, 4));

    // A target outside the box grows box and sphere.
    std::vector<K3DFloatVector4> far = {{0, 0, 10, 1}, {2, 0, 10, 1}, {1, 0, 10, 1}};
    // The targets are numbered 0 and 1; number 2 is refused and must not change the bounds.
    EXPECT_EQ(1, buffer.SetMorphingTargetMesh(0, 2, 3, far.data(), nullptr, nullptr, nullptr));
    ASSERT_EQ(0, buffer.SetMorphingTargetMesh(0, 1, 3, far.data(), nullptr, nullptr, nullptr));
    K3DFloatVector vMin, vMax;
    EXPECT_TRUE(buffer.GetCircumscribedParallelepiped(vMin, vMax));
    EXPECT_EQ(10.0f, vMax.z);
    // The box now reaches from z = 0 to z = 10, so half of its depth, 5, is the least radius that
    // can enclose it.
    EXPECT_GE(buffer.GetEntryAt(0)->fpRadius, 5.0f);

    // In float, 1 - 5e-9 rounds to 1, because the step just below 1 is about 6e-8. The 0.999 is
    // clearly below and must not count as a full weight.
    const float near1[3] = {1 - 5e-9f, 0.5f, 0.5f}, off[3] = {0.999f, 0.5f, 0.5f};
    EXPECT_EQ(0, buffer.SetMorphingTargetWeight(0, 0, 3, off));
    EXPECT_EQ(0, buffer.GetEntryAt(0)->pTargetWeightFlags[0]);
    EXPECT_EQ(0, buffer.SetMorphingTargetWeight(0, 0, 3, near1));
    // One vertex with full weight is enough to set the flag; the other two are at 0.5.
    EXPECT_EQ(1, buffer.GetEntryAt(0)->pTargetWeightFlags[0]);
}

TEST(RenderBufferMesh, Bounds)
{
    K3DRenderBuffer buffer;
    std::vector<K3DFloatVector4> v = {{0, 0, 0, 1}, {2, 0, 0, 1}, {1, 0, 0, 1}};
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    K3DFloatVector c;
    // The points reach only 1 away from the centre (1, 0, 0), but the value returned is 2, the
    // full length of the box. Callers must not take it for the distance from the centre to the
    // edge.
    EXPECT_EQ(2.0f, buffer.GetCircumscribedSphere(c));
    EXPECT_EQ(1.0f, c.x);
    EXPECT_EQ(0.0f, c.y);
}

// Device copies hang on the buffer as a chain, and the one attached last is told first. Attaching
// hands the nodes over: ReleaseDeviceBuffers destroys them, and the destructor of the buffer must
// not do so again.
TEST(RenderBufferMesh, DeviceChain)
{
    std::vector<std::string> log;
    int deaths = 0;
    {
        // The buffer lives in an inner block so that the log and the counter are still there when
        // it is destroyed.
        K3DRenderBuffer buffer;
        auto *a = new DeviceNode(&log, 'a', &deaths, 7);
        auto *b = new DeviceNode(&log, 'b', &deaths, 9);
        buffer.AttachDeviceBuffer(a);
        buffer.AttachDeviceBuffer(b);
        EXPECT_EQ(a, buffer.FindDeviceBuffer(7));
        EXPECT_EQ(b, buffer.FindDeviceBuffer(9));
        EXPECT_EQ(nullptr, buffer.FindDeviceBuffer(8));
        // Both nodes match this class; the search returns the one nearest to the head, which is
        // the node attached last.
        EXPECT_EQ(b, buffer.FindDeviceBufferOf(&K3DVertexDeviceBufferInterface::m_RuntimeClass));
        auto v = Grid(4);
        const uint32_t idx[3] = {0, 1, 2};
        buffer.AddIndexedTriangleList(nullptr, 0, 1, 4, v.data(), nullptr, nullptr, nullptr, idx);
        buffer.Flush();
        buffer.UpdateIndexedTriangleList(0, 0, 1, 4, v.data(), nullptr, nullptr, nullptr, idx);
        buffer.UpdateSubIndexedTriangleList(0, 2, 5, 1, idx);
        const uint32_t attr[4] = {};
        buffer.SetExtendVertexAttribute(0, 1, 4, attr);
        const float ones[4] = {1, 1, 1, 1};
        const float *rows[1] = {ones};
        buffer.SetBoneWeightMap(0, 1, rows);
        buffer.AllocateMorphing(0, 1);
        buffer.SetMorphingTargetMesh(0, 0, 4, v.data(), nullptr, nullptr, nullptr);
        // Clearing tells the nodes but keeps them attached: they are destroyed only by the release
        // below.
        buffer.ClearBuffer();
        const std::vector<std::string> expected = {
            "b:Flush",       "a:Flush",       "b:UpdateMesh 0 3 4", "a:UpdateMesh 0 3 4", "b:SubIndex 2 5 1",
            "a:SubIndex 2 5 1", "b:Extend 1", "a:Extend 1",        "b:Weights 1",        "a:Weights 1",
            "b:Morphing 1",  "a:Morphing 1",  "b:Target 0 4",       "a:Target 0 4",       "b:Clear",
            "a:Clear",
        };
        // The log begins with the flush, so recording the mesh told the device copies nothing.
        // From then on each change is passed on once to each node.
        EXPECT_EQ(expected, log);
        buffer.ReleaseDeviceBuffers();
        EXPECT_EQ(2, deaths);
        EXPECT_EQ(nullptr, buffer.FindDeviceBuffer(7));
    }
    // Still 2 after the buffer is gone; a second delete of the nodes would have raised the count.
    EXPECT_EQ(2, deaths);
}

// The buffer's own slots follow the vertex-buffer interface's last one.
TEST(RenderBufferSlots, OwnOperationsFollowTheInterface)
{
    using B = K3DRenderBuffer;
    // Callers built against the interface reach virtual functions by their slot. Inserting or
    // moving one of these operations shifts those that follow, and such callers would then run the
    // wrong function.
    const int last = Slot(&K3DVertexBufferInterface::AttachDeviceBuffer);
    EXPECT_EQ(last + 1, Slot(&B::IsEmpty));
    EXPECT_EQ(last + 2, Slot(&B::SortEntries));
    EXPECT_EQ(last + 3, Slot(&B::PrepareEntry));
    EXPECT_EQ(last + 4, Slot(&B::FillEntryArrays));
    EXPECT_EQ(last + 5, Slot(&B::SetSortKeys));
}

// Random sequences against a small model of the entry counts.
TEST(RenderBufferFuzz, RandomSequencesKeepCounts)
{
    // The seed is fixed, so a failing step comes back in the next run.
    std::mt19937 rng(1234);
    K3DRenderBuffer buffer;
    auto v = Grid(32);
    std::vector<uint32_t> idx(96);
    uint32_t nModel = 0, nPrims = 0;
    // Holds the expected primitive count of each entry in recording order. Comparing by position
    // at the end works because sorting on flush is not switched on here.
    std::vector<uint32_t> prims;
    for (int step = 0; step < 3000; ++step)
    {
        const uint32_t op = rng() % 9;
        const uint32_t nv = rng() % 33;
        switch (op)
        {
        case 0: {
            const uint32_t ni = rng() % 97;
            for (auto &x : idx)
                x = rng() % 34; // sometimes at or past the vertex count
            // Only the first ni indices are passed, so only those count. With 0 vertices the call
            // succeeds whatever the indices are, as nothing is recorded.
            const bool bOk = nv == 0 || std::all_of(idx.begin(), idx.begin() + ni, [&](uint32_t x) { return x < nv; });
            const int32_t r = buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, ni, nv, v.data(), nullptr,
                                                             nullptr, nullptr, idx.data());
            EXPECT_EQ(bOk ? 0 : 1, r);
            // A list with vertices but fewer than 3 indices is still recorded, as an entry with 0
            // primitives, so the model has to count it.
            if (r == 0 && nv != 0)
                prims.push_back(ni / 3), ++nModel;
            break;
        }
        case 1: {
            const int32_t r = buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangleStrip, nv, nv, v.data(),
                                                             nullptr, nullptr, nullptr, nullptr);
            // 0 vertices mean nothing to do and succeed; 1 or 2 cannot form a triangle and are
            // refused.
            EXPECT_EQ(nv == 1 || nv == 2 ? 1 : 0, r);
            if (r == 0 && nv != 0)
                prims.push_back(nv - 2), ++nModel;
            break;
        }
        case 2:
            buffer.PushTransformation();
            break;
        case 3:
            buffer.PopTransformation();
            break;
        case 4:
            buffer.SetMatrixTransformation(Identity(), K3DVector(rng() % 5, 0, 0), nullptr, rng() % 300);
            break;
        case 5: {
            K3DVertexBufferInterface::PrimitiveBuffer pb;
            // A refused allocation hands out nothing and leaves the lock free, so there is nothing
            // to fill, add or free.
            if (buffer.AllocatePrimitiveBuffer(pb, primitiveTriangleStrip, 0, nv) != 0)
                break;
            std::memcpy(pb.pvVertex, v.data(), (size_t)nv * 16);
            // Half of the allocations are given back and half are added. Both ways, also an add
            // that is refused, must release the lock, which is checked at the end of the step.
            if (rng() % 2)
                buffer.FreePrimitiveBuffer(pb);
            else if (buffer.AddPrimitiveBuffer(nullptr, 0, primitiveTriangleStrip, pb, nv, nv) == 0 && nv >= 3)
                prims.push_back(nv - 2), ++nModel;
            break;
        }
        case 6:
            buffer.Flush();
            EXPECT_EQ(nModel, buffer.GetCommittedCount());
            break;
        case 7:
            // Clears only one time in eight, so that the buffer grows long enough between clears
            // for the other operations to meet many entries.
            if (rng() % 8 == 0)
            {
                buffer.ClearBuffer();
                nModel = 0;
                prims.clear();
            }
            break;
        case 8:
            if (nModel != 0)
            {
                const uint32_t m = rng() % nModel;
                const Entry *e = buffer.GetEntryAt(m);
                if (e->typePrimitive == primitiveTriangleStrip)
                {
                    // Updating a strip with its own sizes must succeed, wherever the entry lies
                    // and whether or not it has been flushed.
                    const int32_t r = buffer.UpdateIndexedPrimitiveList(m, 0, e->nVertices, e->nVertices, v.data(),
                                                                        nullptr, nullptr, nullptr, nullptr);
                    EXPECT_EQ(0, r);
                }
            }
            break;
        }
        // Checked after every step, so a failure points to the operation that caused it.
        ASSERT_EQ(nModel, buffer.GetMeshCount());
        EXPECT_EQ(0, buffer.GetLock().GetLockCount());
    }
    nPrims = 0;
    for (uint32_t i = 0; i < nModel; ++i)
    {
        EXPECT_EQ(prims[i], buffer.GetEntryAt(i)->nPrimitives);
        nPrims += prims[i];
    }
    EXPECT_EQ(nPrims, buffer.CountOfTotalPolygons());
}

namespace {

// Reaches the pools and the in-flight count, which a consumer holds while it
// draws an entry.
class PoolProbe : public K3DRenderBuffer
{
public:
    // The capacity is the size asked for, while VertexArray gives the size the array really has.
    // They differ during a frame that needs more than the pool holds, and agree again after a
    // clear.
    uint32_t VertexCapacity(int i) const { return m_pools[i].nVertexCapacity; }
    uint32_t IndexCapacity(int i) const { return m_pools[i].nIndexCapacity; }
    size_t VertexArray(int i) const { return m_pools[i].positions.size(); }
    size_t IndexArray(int i) const { return m_pools[i].indices.size(); }
    bool InPool(int i, const void *p) const
    {
        // Compares addresses against the half-open byte range of the pool's positions. With a pool
        // that has no array yet the range is empty, so the answer is false.
        const auto *b = reinterpret_cast<const uint8_t *>(m_pools[i].positions.data());
        const auto *q = static_cast<const uint8_t *>(p);
        return q >= b && q < b + m_pools[i].positions.size() * sizeof(K3DFloatVector4);
    }
    void Hold()
    {
        // The count and the event change together under the lock, so a clear cannot see one
        // without the other. Hold and Release must come in pairs: a missing Release leaves a clear
        // waiting.
        KSystem::KCriticalSectionLock lock(&m_lock);
        ++m_nInFlight;
        m_eventIdle.ResetSignal();
    }
    void Release()
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        if (--m_nInFlight == 0)
            m_eventIdle.SetSignal();
    }
};

// Allocates, fills and adds one indexed primitive buffer: a fan of triangles
// over nv vertices (or points / lines over them in order).
int32_t AddPooled(K3DRenderBuffer &buffer, int32_t kind, uint32_t nv, float z,
                  K3DVertexBufferInterface::PrimitiveBuffer *pOut = nullptr, K3DMaterial *pMaterial = nullptr)
{
    K3DVertexBufferInterface::PrimitiveBuffer pb;
    const uint32_t nPer = K3DVerticesPerPrimitive(kind);
    // A fan over nv points has nv - 2 triangles, so triangles need at least 3 points. Other kinds
    // use as many points as make whole primitives: 5 points taken as lines give 4 indices.
    const uint32_t ni = kind == primitiveTriangle ? 3 * (nv - 2) : nv - nv % nPer;
    if (buffer.AllocatePrimitiveBuffer(pb, kind, ni, nv) != 0)
        return -1;
    auto v = Grid(nv, z);
    std::memcpy(pb.pvVertex, v.data(), (size_t)nv * 16);
    // Each triangle starts at vertex 0 and takes the next two neighbours. For i = 4 this is 4 / 3
    // + 4 % 3 = 2 and for i = 5 it is 3, so the second triangle is 0, 2, 3.
    for (uint32_t i = 0; i < ni; ++i)
        pb.pIndexedList[i] = kind == primitiveTriangle ? (i % 3 == 0 ? 0 : i / 3 + i % 3) : i;
    // Cleared so that the added primitives all carry positions only; entries with different sets
    // of arrays could not be joined.
    pb.pvNormal = nullptr, pb.pvUVMap = nullptr, pb.pColor = nullptr;
    // Copied before the add so that callers can compare the address handed out. After the add the
    // storage belongs to the entry.
    if (pOut != nullptr)
        *pOut = pb;
    // Returns the result of the add. A failed allocation gives -1 instead, so the two cases can be
    // told apart.
    return buffer.AddPrimitiveBuffer(pMaterial, 0, kind, pb, ni, nv);
}

} // namespace

// Follows pooled recording over two frames. In the first, primitives only add to the recorded
// demand and each gets its own entry; the clear then sizes the pools, and in the second frame
// neighbouring lists grow one entry.
TEST(RenderBufferPool, DemandThenOneEntryWithRebasedIndices)
{
    PoolProbe buffer;
    buffer.SetBufferControlFlags(bufferAutoMerge);
    // Frame 1: no pool yet; the demand is recorded.
    K3DVertexBufferInterface::PrimitiveBuffer pb;
    ASSERT_EQ(0, AddPooled(buffer, primitiveTriangle, 4, 0, &pb));
    EXPECT_FALSE(buffer.InPool(2, pb.pvVertex));
    ASSERT_EQ(0, AddPooled(buffer, primitiveTriangle, 300, 0));
    ASSERT_EQ(0, AddPooled(buffer, primitiveLine, 4, 0));
    EXPECT_EQ(3u, buffer.GetMeshCount());
    // The demand of the triangle pool is the sum over the frame, 4 + 300 vertices, and 3 x 2 + 3 x
    // 298 = 900 indices. The arrays do not grow yet, as entries may point into them.
    EXPECT_EQ(304u, buffer.VertexCapacity(2));
    EXPECT_EQ(6u + 894u, buffer.IndexCapacity(2));
    buffer.ClearBuffer();
    // Rounded up to 256 vertices and 1024 indices.
    const uint32_t capacities[][2] = {{0, 0}, {256, 1024}, {512, 1024}};
    // Pool 1 serves the lines and pool 2 the triangles. 304 vertices round up to 512 and 900
    // indices to 1024; the 4 points of the lines still get the smallest step, 256. Pool 0 was not
    // asked for anything and stays empty.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(capacities[i][0], buffer.VertexCapacity(i)) << i;
        EXPECT_EQ(capacities[i][1], buffer.IndexCapacity(i)) << i;
        EXPECT_EQ(capacities[i][0], buffer.VertexArray(i)) << i;
        EXPECT_EQ(capacities[i][1], buffer.IndexArray(i)) << i;
    }

    // Frame 2: consecutive pooled primitives make one entry.
    ASSERT_EQ(0, AddPooled(buffer, primitiveTriangle, 4, 0, &pb));
    EXPECT_TRUE(buffer.InPool(2, pb.pvVertex));
    ASSERT_EQ(0, AddPooled(buffer, primitiveTriangle, 3, 1));
    ASSERT_EQ(0, AddPooled(buffer, primitiveTriangle, 5, 2));
    ASSERT_EQ(1u, buffer.GetMeshCount());
    const Entry *e = buffer.GetEntryAt(0);
    EXPECT_EQ(primitiveTriangle, e->typePrimitive);
    EXPECT_EQ(12u, e->nVertices);
    EXPECT_EQ(2u + 1u + 3u, e->nPrimitives);
    EXPECT_EQ(18u, e->nIndices);
    EXPECT_EQ(18u, e->nIndexCapacity);
    // The sub-lists have no indices of their own here, so their counts must grow along with the
    // main list.
    for (uint32_t n : e->nSubIndices)
        EXPECT_EQ(18u, n);
    // Each primitive's own indices are raised by the vertices already in the entry: the second
    // starts at 4, the third at 4 + 3 = 7, so its triangle 0, 2, 3 becomes 7, 9, 10.
    const uint32_t expected[] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 7, 8, 9, 7, 9, 10, 7, 10, 11};
    for (uint32_t i = 0; i < 18; ++i)
        EXPECT_EQ(expected[i], e->pIndexedList[i]) << i;
    EXPECT_EQ(2.0f, e->vMax.z);
    EXPECT_EQ(0.0f, e->vMin.z);
    // The box is joined as well: z runs from 0 to 2, which puts the centre at 1.
    EXPECT_EQ(1.0f, e->vCenter.z);
    EXPECT_EQ(1.0f, e->pvVertex[4].z);
    EXPECT_EQ(0, buffer.GetLock().GetLockCount());
    // A smaller frame keeps the capacity the earlier ones needed.
    buffer.ClearBuffer();
    // This frame needed only 12 vertices. Keeping the largest size saves a new allocation when a
    // bigger frame follows.
    EXPECT_EQ(512u, buffer.VertexCapacity(2));
    EXPECT_EQ(512u, buffer.VertexArray(2));
}

// A primitive joins the last entry only if that entry is an uncommitted list with the same
// material. Strips stay apart, because laying one behind another would create triangles between
// them.
TEST(RenderBufferPool, WhatDoesNotContinueTheEntry)
{
    PoolProbe buffer;
    buffer.SetBufferControlFlags(bufferAutoMerge);
    K3DMaterial material;
    // A warm-up frame: the demand it leaves makes the clear below create the pools, without which
    // nothing would be joined.
    for (int k : {primitiveTriangle, primitiveTriangleStrip, primitiveLine})
        AddPooled(buffer, k, 40, 0);
    buffer.ClearBuffer();
    struct Case
    {
        const char *what;
        int32_t first, kind;
        bool bFlush;
        K3DMaterial *pMaterial;
        uint32_t nEntries;
    } cases[] = {
        {"same kind", primitiveTriangle, primitiveTriangle, false, nullptr, 1},
        {"list, then strip", primitiveTriangle, primitiveTriangleStrip, false, nullptr, 2},
        {"strip, then strip", primitiveTriangleStrip, primitiveTriangleStrip, false, nullptr, 2},
        {"committed entry", primitiveTriangle, primitiveTriangle, true, nullptr, 2},
        {"other material", primitiveTriangle, primitiveTriangle, false, &material, 2},
    };
    for (const Case &c : cases)
    {
        ASSERT_EQ(0, AddPooled(buffer, c.first, 4, 0));
        // A flush hands the first entry to the consumer, so it may not grow any more.
        if (c.bFlush)
            buffer.Flush();
        K3DVertexBufferInterface::PrimitiveBuffer pb;
        ASSERT_EQ(0, AddPooled(buffer, c.kind, 4, 1, &pb, c.pMaterial)) << c.what;
        // The second primitive comes from the pool in each case, so a separate entry is due to the
        // rule under test and not to other storage.
        EXPECT_TRUE(buffer.InPool(2, pb.pvVertex)) << c.what;
        EXPECT_EQ(c.nEntries, buffer.GetMeshCount()) << c.what;
        const Entry *e = buffer.GetEntryAt(buffer.GetMeshCount() - 1);
        EXPECT_EQ(c.pMaterial, e->pMaterial) << c.what;
        EXPECT_EQ(c.kind, e->typePrimitive) << c.what;
        // Every index stays within its entry's vertices.
        for (uint32_t m = 0; m < buffer.GetMeshCount(); ++m)
            for (uint32_t i = 0; i < buffer.GetEntryAt(m)->nIndices; ++i)
                EXPECT_LT(buffer.GetEntryAt(m)->pIndexedList[i], buffer.GetEntryAt(m)->nVertices) << c.what;
        buffer.ClearBuffer();
    }
}

TEST(RenderBufferPool, BadCountsAndIndicesAreRefused)
{
    PoolProbe buffer;
    buffer.SetBufferControlFlags(bufferAutoMerge);
    AddPooled(buffer, primitiveTriangle, 40, 0);
    buffer.ClearBuffer();
    // This entry is the witness: the refused primitives below would continue it, and its counts
    // are read again at the end.
    ASSERT_EQ(0, AddPooled(buffer, primitiveTriangle, 4, 0));
    for (bool bPooled : {true, false})
    {
        K3DVertexBufferInterface::PrimitiveBuffer pb;
        // 600 vertices do not fit the pool: the stack buffer serves them.
        const uint32_t nv = bPooled ? 3 : 600;
        ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangle, 3, nv));
        EXPECT_EQ(bPooled, buffer.InPool(2, pb.pvVertex));
        auto v = Grid(nv);
        std::memcpy(pb.pvVertex, v.data(), (size_t)nv * 16);
        // The third index equals the vertex count and is the first one out of range. If it were
        // raised and joined to the pooled entry, it would point past that entry's vertices.
        pb.pIndexedList[0] = 0, pb.pIndexedList[1] = 1, pb.pIndexedList[2] = nv;
        // Arrays as the pooled entry's, so that the primitive would continue it.
        pb.pvNormal = nullptr, pb.pvUVMap = nullptr, pb.pColor = nullptr;
        EXPECT_EQ(1, buffer.AddPrimitiveBuffer(nullptr, 0, primitiveTriangle, pb, 3, nv));
        // An add ends the allocation even when it is refused, so the lock must be free and the
        // caller must not free the buffer afterwards.
        EXPECT_EQ(0, buffer.GetLock().GetLockCount());
        // More than was handed out, of vertices or of indices.
        const uint32_t tooMany[][2] = {{3, nv + 1}, {6, nv}};
        // Storage for 3 indices and nv vertices is handed out; each row claims more of one of
        // them. The indices themselves are valid, so the refusal can only come from the counts.
        for (const auto &counts : tooMany)
        {
            ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangle, 3, nv));
            pb.pIndexedList[0] = 0, pb.pIndexedList[1] = 1, pb.pIndexedList[2] = 2;
            pb.pvNormal = nullptr, pb.pvUVMap = nullptr, pb.pColor = nullptr;
            EXPECT_EQ(1, buffer.AddPrimitiveBuffer(nullptr, 0, primitiveTriangle, pb, counts[0], counts[1]));
            EXPECT_EQ(0, buffer.GetLock().GetLockCount());
        }
    }
    ASSERT_EQ(1u, buffer.GetMeshCount());
    EXPECT_EQ(4u, buffer.GetEntryAt(0)->nVertices);
    EXPECT_EQ(6u, buffer.GetEntryAt(0)->nIndices);
}

// A change of transformation does not split the entry. The new vertices are converted into the
// frame the entry was started with, so that one transformation still draws the whole entry.
TEST(RenderBufferPool, NewVerticesMoveIntoTheEntryFrame)
{
    PoolProbe buffer;
    buffer.SetBufferControlFlags(bufferAutoMerge);
    AddPooled(buffer, primitiveTriangle, 40, 0);
    buffer.ClearBuffer();
    // Entry frame: a quarter turn about z, then (1, 2, 3).
    K3DMatrix a;
    // This matrix takes (x, y, z) to (-y, x, z), which is written out by hand in the check below.
    a.m01 = -1, a.m10 = 1, a.m22 = 1;
    const K3DVector ta(1, 2, 3);
    buffer.SetMatrixTransformation(a, ta, nullptr, 0);
    ASSERT_EQ(0, AddPooled(buffer, primitiveTriangle, 3, 0));
    // Second frame: scale 2, then (5, −1, 0).
    K3DMatrix b;
    b.m00 = b.m11 = b.m22 = 2;
    const K3DVector tb(5, -1, 0);
    buffer.SetMatrixTransformation(b, tb, nullptr, 0);
    K3DVertexBufferInterface::PrimitiveBuffer pb;
    ASSERT_EQ(0, AddPooled(buffer, primitiveTriangle, 3, 4, &pb));
    ASSERT_EQ(1u, buffer.GetMeshCount());
    const Entry *e = buffer.GetEntryAt(0);
    ASSERT_NE(nullptr, e->pTransformation);
    EXPECT_EQ(1.0, e->pTransformation->vPosition.x);
    // Drawn through the entry's frame, each new vertex lands where the
    // second frame puts it.
    auto v = Grid(3, 4);
    for (uint32_t i = 0; i < 3; ++i)
    {
        const K3DFloatVector4 &p = e->pvVertex[3 + i];
        // Vertex 1 is (1, 0, 4), and the second frame puts it at (7, -1, 8). In the entry's frame
        // it must therefore be stored as (-3, -6, 5): -(-6) + 1 = 7, -3 + 2 = -1 and 5 + 3 = 8.
        const double wx = -p.y + ta.x, wy = p.x + ta.y, wz = p.z + ta.z;
        EXPECT_NEAR(2 * v[i].x + tb.x, wx, 1e-5) << i;
        EXPECT_NEAR(2 * v[i].y + tb.y, wy, 1e-5) << i;
        EXPECT_NEAR(2 * v[i].z + tb.z, wz, 1e-5) << i;
        EXPECT_EQ(1.0f, p.w);
    }
}

TEST(RenderBufferPool, FreeAndLockOfPooledBuffers)
{
    PoolProbe buffer;
    buffer.SetBufferControlFlags(bufferAutoMerge);
    AddPooled(buffer, primitiveTriangle, 40, 0);
    buffer.ClearBuffer();
    K3DVertexBufferInterface::PrimitiveBuffer pb, again;
    ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangle, 3, 3));
    ASSERT_TRUE(buffer.InPool(2, pb.pvVertex));
    // The pool is handed out: a second allocation takes the stack buffer.
    ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(again, primitiveTriangle, 3, 3));
    // Only one piece of the pool can be out at a time, as its final size is not known before the
    // add. The nested allocation still works, from other storage.
    EXPECT_FALSE(buffer.InPool(2, again.pvVertex));
    buffer.FreePrimitiveBuffer(again);
    buffer.FreePrimitiveBuffer(pb);
    // Each allocation took the recursive lock once, so it takes both frees to bring the count to
    // 0.
    EXPECT_EQ(0, buffer.GetLock().GetLockCount());
    // The freed room is handed out again.
    ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(again, primitiveTriangle, 3, 3));
    EXPECT_EQ(pb.pvVertex, again.pvVertex);
    buffer.FreePrimitiveBuffer(again);

    // Another thread's recording waits for the pooled buffer's add.
    ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, primitiveTriangle, 3, 3));
    std::atomic<bool> done{false};
    std::thread other([&] {
        auto v = Grid(3);
        const uint32_t idx[] = {0, 1, 2};
        buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 3, 3, v.data(), nullptr, nullptr, nullptr, idx);
        done = true;
    });
    ::Sleep(100);
    EXPECT_FALSE(done.load());
    auto v = Grid(3);
    std::memcpy(pb.pvVertex, v.data(), 48);
    pb.pIndexedList[0] = 0, pb.pIndexedList[1] = 1, pb.pIndexedList[2] = 2;
    // The add lets the other thread go on, so it has to come before the join.
    EXPECT_EQ(0, buffer.AddPrimitiveBuffer(nullptr, 0, primitiveTriangle, pb, 3, 3));
    other.join();
    EXPECT_TRUE(done.load());
    // The other thread recorded with AddIndexedPrimitiveList, which does not draw on the pool; its
    // triangle gets an entry of its own.
    EXPECT_EQ(2u, buffer.GetMeshCount());
}

// The popped transformation is the one a pop would bring back. It is null while the stack has no
// second level, also when one transformation has been set.
TEST(RenderBuffer, PoppedTransformationIsTheNodeBelowTheTop)
{
    K3DRenderBuffer buffer;
    EXPECT_EQ(nullptr, buffer.GetPoppedTransformation());
    buffer.SetMatrixTransformation(Identity(), K3DVector(1, 0, 0), nullptr, 0);
    EXPECT_EQ(nullptr, buffer.GetPoppedTransformation());
    buffer.PushTransformation();
    buffer.SetMatrixTransformation(Identity(), K3DVector(2, 0, 0), nullptr, 0);
    const K3DRenderBuffer::TransformationNode *pBelow = buffer.GetPoppedTransformation();
    ASSERT_NE(nullptr, pBelow);
    // The push kept the first position in the node below, and the later set changed only the top.
    EXPECT_EQ(1.0, pBelow->vPosition.x);
    buffer.PopTransformation();
    EXPECT_EQ(nullptr, buffer.GetPoppedTransformation());
}

// A clear gives back storage that entries point into, so it has to wait until no consumer holds an
// entry.
TEST(RenderBuffer, ClearWaitsForAHeldEntry)
{
    PoolProbe buffer;
    auto v = Grid(3);
    buffer.AddTriangleStrip(nullptr, 0, 1, v.data(), nullptr, nullptr, nullptr);
    buffer.Flush();
    buffer.Hold();
    std::atomic<bool> done{false};
    std::thread other([&] {
        buffer.ClearBuffer();
        done = true;
    });
    ::Sleep(150);
    EXPECT_FALSE(done.load());
    // The held entry is intact while the clear waits.
    EXPECT_EQ(1u, buffer.GetMeshCount());
    EXPECT_EQ(1.0f, buffer.GetEntryAt(0)->pvVertex[1].x);
    // Release takes the same lock as the clear. It can only get it if the waiting clear does not
    // keep the lock; otherwise both threads would stand still here.
    buffer.Release();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(buffer.IsEmpty());
}

// Random pooled recording: primitive and vertex totals match the model and
// every index stays within its entry.
TEST(RenderBufferFuzz, RandomPooledSequencesKeepTotals)
{
    std::mt19937 rng(77);
    PoolProbe buffer;
    buffer.SetBufferControlFlags(bufferAutoMerge);
    // Keeps totals and not counts per entry, since how many entries are made depends on which
    // primitives happen to be joined.
    uint64_t nPrims = 0, nVerts = 0;
    const int32_t kinds[] = {primitivePoint, primitiveLine, primitiveTriangle, primitiveTriangleStrip};
    for (int step = 0; step < 2000; ++step)
    {
        const uint32_t op = rng() % 10;
        if (op < 5)
        {
            const int32_t kind = kinds[rng() % 4];
            const uint32_t nv = 3 + rng() % 30;
            // Strips are recorded without indices and so cannot go through AddPooled, which writes
            // an index list.
            if (kind == primitiveTriangleStrip)
            {
                K3DVertexBufferInterface::PrimitiveBuffer pb;
                ASSERT_EQ(0, buffer.AllocatePrimitiveBuffer(pb, kind, 0, nv));
                auto v = Grid(nv);
                std::memcpy(pb.pvVertex, v.data(), (size_t)nv * 16);
                pb.pvNormal = nullptr, pb.pvUVMap = nullptr, pb.pColor = nullptr;
                ASSERT_EQ(0, buffer.AddPrimitiveBuffer(nullptr, 0, kind, pb, 0, nv));
                nPrims += nv - 2;
            }
            else
            {
                ASSERT_EQ(0, AddPooled(buffer, kind, nv, (float)(rng() % 3)));
                nPrims += kind == primitiveTriangle ? nv - 2 : nv / K3DVerticesPerPrimitive(kind);
            }
            // Counts every vertex handed over, also one that no primitive uses: 5 points taken as
            // lines give 2 lines but 5 vertices.
            nVerts += nv;
        }
        else if (op == 5)
        {
            K3DVertexBufferInterface::PrimitiveBuffer pb;
            // The result is not looked at: a request that is refused is followed by a free just
            // like one that succeeds, and the lock count must be 0 after either.
            buffer.AllocatePrimitiveBuffer(pb, kinds[rng() % 4], rng() % 9, 1 + rng() % 9);
            buffer.FreePrimitiveBuffer(pb);
        }
        else if (op == 6)
            buffer.Flush();
        else if (op == 7)
            buffer.SetMatrixTransformation(Identity(), K3DVector(rng() % 3, 0, 0), nullptr, 0);
        else if (op == 8 && rng() % 4 == 0)
        {
            // Reached about once in 40 steps. It is here that the pools take on the size of the
            // demand, so steps before and after it cover both ways of storing.
            buffer.ClearBuffer();
            nPrims = nVerts = 0;
        }
        ASSERT_EQ(0, buffer.GetLock().GetLockCount());
    }
    uint64_t nSeenPrims = 0, nSeenVerts = 0;
    for (uint32_t m = 0; m < buffer.GetMeshCount(); ++m)
    {
        const Entry *e = buffer.GetEntryAt(m);
        nSeenPrims += e->nPrimitives;
        nSeenVerts += e->nVertices;
        for (uint32_t i = 0; i < e->nIndices; ++i)
            ASSERT_LT(e->pIndexedList[i], e->nVertices);
    }
    // Joining may change the number of entries, but it must neither lose nor repeat a primitive or
    // a vertex.
    EXPECT_EQ(nPrims, nSeenPrims);
    EXPECT_EQ(nVerts, nSeenVerts);
    EXPECT_EQ(nPrims, buffer.CountOfTotalPolygons());
}
