// The mesh data set: its byte form laid out word by word, the kept header
// words, the text form, reading of damaged blocks (every offset and size
// kept inside the data, a damaged mesh skipped), the size limit of one
// document value, the marks that make the text re-encode, and the meshes
// written into a vertex buffer.
#include "threed/geometry/k3d_mesh_data_set.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/model/k3d_vertex_buffer_data.h"

#include "../support/recording_vertex_buffer.h"
#include "mesh_data_fixtures.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace KovaraGL;
using namespace mesh_data_test;

namespace {

typedef K3DMeshDataSet::Mesh Mesh;

void ExpectSameMesh(const Mesh &a, const Mesh &b)
{
    EXPECT_TRUE(SameMesh(a, b)) << KSystem::KString(a.m_name).ToUTF8().GetBuffer();
}

TEST(MeshDataSet, ByteFormLayout)
{
    struct Case
    {
        const char *pszName;
        std::vector<Mesh *> (*pfnMeshes)();
        uint32_t nTable;
        // Word index and value pairs of the byte form.
        std::vector<std::pair<uint32_t, uint32_t>> words;
        uint32_t nSize;
    };
    const Case cases[] = {
        {"empty", [] { return std::vector<Mesh *>{}; }, 16, {{0, 512}, {1, 0}, {2, 16}, {3, 0}, {4, 0}}, 32},
        // Header 44 + 4 bytes, block 48 + 48 + 12 rounded to 112.
        {"one mesh, positions only",
         [] { return std::vector<Mesh *>{PositionsOnly(L"a", 3, 3)}; },
         16,
         {{2, 128},
          {4, 1},
          {5, 16},
          {6, 112},
          // The block: kind, name offset, word, v, i, index offset, n.
          {8, 4},
          {9, 44},
          {10, 0},
          {11, 3},
          {12, 3},
          {13, 96},
          {14, 1},
          // The positions entry.
          {15, 0},
          {16, 0},
          {17, 48},
          {18, 48},
          // The name "a" and its terminator.
          {19, 0x61}},
         144},
        // Normals shorter than v are left out: the same bytes.
        {"normals short of v",
         [] {
             Mesh *p = PositionsOnly(L"a", 3, 3);
             p->m_normals.Resize(2);
             return std::vector<Mesh *>{p};
         },
         16,
         {{6, 112}, {14, 1}},
         144},
        // A 5-byte block takes 8 bytes of data space; its entry says 5.
        {"named block of 5 bytes",
         [] {
             Mesh *p = PositionsOnly(L"a", 3, 3);
             p->SetBlock(L"xy", "12345", 5);
             return std::vector<Mesh *>{p};
         },
         16,
         // Header 28 + 32 + 4 + 6 → 80; indices at 80 + 48 + 8.
         {{6, 160}, {13, 136}, {14, 2}, {19, 4}, {20, 64}, {21, 128}, {22, 5}},
         192},
        // Blocks in name order, a prefix first; a block without data is
        // neither written nor counted.
        {"blocks in name order",
         [] {
             Mesh *p = PositionsOnly(L"", 1, 0);
             p->SetBlock(L"b", "B", 1);
             p->SetBlock(L"ab", "AB", 2);
             p->SetBlock(L"empty", "", 0);
             p->SetBlock(L"a", "A", 1);
             return std::vector<Mesh *>{p};
         },
         16,
         // Header 28 + 64 + 2 + 4 + 6 + 4 → 112, one position, then the
         // blocks at 128, 132, 136.
         {{6, 144},
          {14, 4},
          {19, 4},
          {20, 94},
          {21, 128},
          {22, 1},
          {24, 98},
          {25, 132},
          {26, 2},
          {28, 104},
          {29, 136},
          {30, 1}},
         176},
        // Three meshes: the table area is 4 + 24 bytes rounded up to 32.
        {"three meshes",
         [] {
             return std::vector<Mesh *>{PositionsOnly(L"a", 3, 3), PositionsOnly(L"b", 3, 3),
                                        PositionsOnly(L"c", 3, 3)};
         },
         32,
         {{4, 3}, {5, 32}, {6, 112}, {7, 144}, {8, 112}, {9, 256}, {10, 112}},
         16 + 32 + 3 * 112},
    };
    for (const Case &c : cases)
    {
        K3DMeshDataSet set;
        for (Mesh *p : c.pfnMeshes())
            set.AddMesh(p);
        const std::vector<uint8_t> bytes = WriteSet(set);
        uint32_t nTable = 0;
        const uint32_t nSize = set.ComputeSize(nTable);
        EXPECT_EQ(nTable, c.nTable) << c.pszName;
        EXPECT_EQ(nSize, bytes.size()) << c.pszName;
        EXPECT_EQ(nSize, c.nSize) << c.pszName;
        for (const auto &w : c.words)
            EXPECT_EQ(Word(bytes, w.first), w.second) << c.pszName << " word " << w.first;
        if (std::string(c.pszName) == "blocks in name order")
        {
            // Names follow the mesh name in entry order: "a", "ab", "b".
            const uint32_t nBlock = 16 + nTable;
            EXPECT_EQ(bytes[nBlock + 94], 'a');
            EXPECT_EQ(bytes[nBlock + 98], 'a');
            EXPECT_EQ(bytes[nBlock + 100], 'b');
            EXPECT_EQ(bytes[nBlock + 104], 'b');
            EXPECT_EQ(std::memcmp(&bytes[nBlock + 128], "A\0\0\0AB\0\0B", 9), 0);
        }
        // The form is one whole: it loads back and writes the same bytes.
        K3DMeshDataSet copy;
        ASSERT_TRUE(copy.Load(bytes.data(), (uint32_t)bytes.size())) << c.pszName;
        EXPECT_EQ(WriteSet(copy), bytes) << c.pszName;
    }
}

TEST(MeshDataSet, KeptHeaderAndText)
{
    // Data tagged 528 loads and writes back 528 with its word.
    K3DMeshDataSet source;
    source.SetHeader(528, 0x1234);
    source.AddMesh(MakeMesh(L"m", 4, 6, 7));
    const std::vector<uint8_t> bytes = WriteSet(source);
    K3DMeshDataSet set;
    ASSERT_TRUE(set.Load(bytes.data(), (uint32_t)bytes.size()));
    uint32_t tag = 0, word = 0;
    set.GetHeader(tag, word);
    EXPECT_EQ(tag, 528u);
    EXPECT_EQ(word, 0x1234u);
    EXPECT_EQ(Word(WriteSet(set), 0), 528u);

    // The text round trip gives the same meshes, field by field.
    K3DMeshDataSet fromText;
    fromText.SetText(source.GetText());
    ASSERT_EQ(fromText.GetMeshCount(), 1u);
    ExpectSameMesh(*fromText.GetMesh(0), *source.GetMesh(0));
    EXPECT_EQ(std::wstring(fromText.GetText()), std::wstring(source.GetText()));

    // Text that is not a valid block leaves the set empty, and GetText then
    // gives the empty set's text, not the text given.
    K3DMeshDataSet empty;
    const std::wstring emptyText = empty.GetText();
    EXPECT_EQ(emptyText, L"AAIAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    for (const wchar_t *pwszText :
         {L"not base64 at all", L"AAAA", L"", L"AQIAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})
    {
        K3DMeshDataSet bad;
        bad.AddMesh(MakeMesh(L"old", 3, 3, 0));
        bad.SetText(pwszText);
        EXPECT_EQ(bad.GetMeshCount(), 0u) << pwszText;
        EXPECT_EQ(std::wstring(bad.GetText()), emptyText) << pwszText;
    }
}

TEST(MeshDataSet, ChangesMakeTheTextReEncode)
{
    struct Case
    {
        const char *pszName;
        void (*pfnChange)(K3DMeshDataSet &);
    };
    const Case cases[] = {
        {"SwapMeshes", [](K3DMeshDataSet &s) { s.SwapMeshes(0, 1); }},
        {"RemoveMesh", [](K3DMeshDataSet &s) { s.RemoveMesh(0); }},
        {"MarkChanged",
         [](K3DMeshDataSet &s) {
             Mesh *p = s.GetMesh(1);
             p->m_positions[0].x = 42.0f;
             p->m_normals.RemoveAll();
             EXPECT_EQ(s.MarkChanged(p), p);
         }},
    };
    for (const Case &c : cases)
    {
        K3DMeshDataSet set;
        set.AddMesh(MakeMesh(L"a", 3, 3, 1));
        set.AddMesh(MakeMesh(L"b", 4, 6, 2));
        const std::wstring before = set.GetText();
        EXPECT_FALSE(set.IsModified());
        c.pfnChange(set);
        EXPECT_TRUE(set.IsModified()) << c.pszName;
        const std::wstring after = set.GetText();
        EXPECT_NE(after, before) << c.pszName;
        EXPECT_FALSE(set.IsModified());
        K3DMeshDataSet check;
        check.SetText(after.c_str());
        ASSERT_EQ(check.GetMeshCount(), set.GetMeshCount()) << c.pszName;
        for (uint32_t i = 0; i < set.GetMeshCount(); ++i)
            ExpectSameMesh(*check.GetMesh(i), *set.GetMesh(i));
    }
}

// A valid set of two meshes, the first damaged in one word of its block,
// of the table or of the header.
struct Damage
{
    const char *pszName;
    // Byte offset from the first mesh block's start (or, with bTable, from
    // the start of the data), and the word written there.
    uint32_t nAt;
    uint32_t nValue;
    bool bTable;
    // What loads: -1 for a refusal, else the meshes kept.
    int nExpected;
};

TEST(MeshDataSet, DamagedBlocksAreSkipped)
{
    K3DMeshDataSet source;
    Mesh *pFirst = MakeMesh(L"first", 3, 3, 1);
    pFirst->SetBlock(L"blk", "12345", 5);
    source.AddMesh(pFirst);
    source.AddMesh(MakeMesh(L"second", 4, 6, 2));
    const std::vector<uint8_t> good = WriteSet(source);
    const uint32_t nFirst = 16 + Word(good, 5);
    const uint32_t nBlockSize = Word(good, 6);
    // The first block's layout: 4 attributes (positions, normals, texture
    // coordinates, colour pairs) and the block; its entries from byte 28.
    ASSERT_EQ(Word(good, nFirst / 4 + 6), 5u);
    const uint32_t nBlockEntry = 28 + 4 * 16;

    const Damage damages[] = {
        // Table and header.
        {"table entry past the payload", 24, 0x1000, true, 1},
        {"table offset wrapping 32 bits", 20, 0xFFFFFFF0u, true, 1},
        {"table size wrapping 32 bits", 24, 0xFFFFFFF0u, true, 1},
        {"mesh count beyond the data", 16, 0x20000000u, true, 2},
        {"payload word wrapping 32 bits", 8, 0xFFFFFFF8u, true, -1},
        {"payload longer than the data", 8, 0x10000, true, -1},
        {"other tag", 0, 513, true, -1},
        // Inside the first block.
        {"name offset outside", 4, 0x7FFFFFF0u, false, 1},
        {"name offset at the end", 4, nBlockSize - 1, false, 1},
        {"attribute count beyond the block", 24, 0x10000000u, false, 1},
        {"index offset outside", 20, nBlockSize - 8, false, 1},
        {"index offset wrapping", 20, 0xFFFFFFFCu, false, 1},
        {"vertex count wrapping v × 16", 12, 0x10000001u, false, 1},
        {"positions offset outside", 28 + 8, nBlockSize - 16, false, 1},
        {"normals offset wrapping", 28 + 16 + 8, 0xFFFFFFF0u, false, 1},
        {"block data past the end", nBlockEntry + 12, 0x1000, false, 1},
        {"block data offset wrapping", nBlockEntry + 8, 0xFFFFFFFEu, false, 1},
        {"block name offset outside", nBlockEntry + 4, 0x40000000u, false, 1},
        {"positions entry repeated", 28 + 16, 0, false, 1},
        // An unknown attribute type is skipped, the mesh kept (its normals
        // lost with it).
        {"unknown attribute type", 28 + 16, 9, false, 2},
    };
    for (const Damage &d : damages)
    {
        std::vector<uint8_t> bytes = good;
        PutWord(bytes, (d.bTable ? 0 : nFirst) + d.nAt, d.nValue);
        K3DMeshDataSet set;
        set.AddMesh(MakeMesh(L"stale", 3, 3, 0));
        const bool bLoaded = set.Load(bytes.data(), (uint32_t)bytes.size());
        EXPECT_EQ(bLoaded, d.nExpected >= 0) << d.pszName;
        EXPECT_EQ((int)set.GetMeshCount(), d.nExpected < 0 ? 0 : d.nExpected) << d.pszName;
        if (d.nExpected == 1)
            ExpectSameMesh(*set.GetMesh(0), *source.GetMesh(1));
        // Whatever loaded writes back and loads to the same meshes.
        const std::vector<uint8_t> again = WriteSet(set);
        K3DMeshDataSet reloaded;
        ASSERT_TRUE(reloaded.Load(again.data(), (uint32_t)again.size())) << d.pszName;
        ASSERT_EQ(reloaded.GetMeshCount(), set.GetMeshCount()) << d.pszName;
        for (uint32_t i = 0; i < set.GetMeshCount(); ++i)
            ExpectSameMesh(*reloaded.GetMesh(i), *set.GetMesh(i));
    }
    // Short data is refused.
    K3DMeshDataSet set;
    EXPECT_FALSE(set.Load(good.data(), 27));
    EXPECT_FALSE(set.Load(nullptr, 0));
}

TEST(MeshDataSet, TooLargeForOneValue)
{
    // Three meshes whose blocks each fit but whose sum passes 2^31 bytes
    // (and wraps 32 bits): no byte form, the previous text kept.
    K3DMeshDataSet set;
    set.AddMesh(MakeMesh(L"a", 3, 3, 0));
    const std::wstring before = set.GetText();
    for (int k = 0; k < 3; ++k)
    {
        Mesh *p = new Mesh;
        p->m_vertexCount = 0x6000000;
        set.AddMesh(p);
    }
    uint32_t nTable = 0;
    EXPECT_EQ(set.ComputeSize(nTable), 0u);
    EXPECT_EQ(std::wstring(set.GetText()), before);
    EXPECT_TRUE(set.IsModified());
    // One mesh past a 32-bit block size alone.
    K3DMeshDataSet single;
    Mesh *p = new Mesh;
    p->m_vertexCount = 0x10000001;
    single.AddMesh(p);
    EXPECT_EQ(single.ComputeSize(nTable), 0u);
    uint8_t out[64] = {};
    EXPECT_FALSE(single.Write(out, sizeof(out), 16));
}

// A render vertex buffer that really reserves primitives, keeps a copy of
// every list added and describes it back; a reservation can be refused.
class StoringVertexBuffer : public threed_test::RecordingVertexBuffer
{
public:
    struct Stored
    {
        int32_t kind;
        uint32_t nIndices, nVertices;
        std::vector<K3DFloatVector4> positions, normals;
        std::vector<K2DFloatVector> uvs;
        std::vector<Color3D> colors;
        std::vector<uint32_t> indices;
    };
    std::vector<Stored> m_stored;
    int m_nRefuse = -1;
    int m_nReserved = 0, m_nEnded = 0, m_nCalls = 0;

    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t kind, uint32_t i, uint32_t v) override
    {
        if (m_nCalls++ == m_nRefuse)
        {
            buffer = PrimitiveBuffer{};
            return 1;
        }
        const int32_t nResult = K3DVertexBufferInterface::AllocatePrimitiveBuffer(buffer, kind, i, v);
        if (nResult == 0)
        {
            ++m_nReserved;
            // Garbage where the set must write zeros.
            std::memset((void *)buffer.pvVertex, 0xA5, (size_t)v * 48);
            if (buffer.pIndexedList != nullptr)
                std::memset(buffer.pIndexedList, 0xA5, (size_t)i * 4);
        }
        return nResult;
    }
    int32_t AddPrimitiveBuffer(K3DMaterial *a, uint32_t b, int32_t c, PrimitiveBuffer &d, uint32_t e,
                               uint32_t f) override
    {
        return K3DVertexBufferInterface::AddPrimitiveBuffer(a, b, c, d, e, f);
    }
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &buffer) override
    {
        ++m_nEnded;
        return K3DVertexBufferInterface::FreePrimitiveBuffer(buffer);
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *, uint32_t, int32_t kind, uint32_t i, uint32_t v,
                                    const K3DFloatVector4 *pv, const K3DFloatVector4 *pn, const K2DFloatVector *puv,
                                    const Color3D *pc, const uint32_t *pi) override
    {
        Stored s{kind, i, v, {pv, pv + v}, {pn, pn + v}, {puv, puv + v}, {pc, pc + v}, {pi, pi + i}};
        m_stored.push_back(s);
        return 0;
    }
    uint32_t GetMeshCount() override { return (uint32_t)m_stored.size(); }
    int32_t GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopy, uint32_t, uint32_t) override
    {
        if (iMesh >= m_stored.size())
            return 1;
        const Stored &s = m_stored[iMesh];
        info.typeMesh = s.kind;
        info.countPrimitive = s.nIndices / 3;
        info.countVertex = s.nVertices;
        if (nCopy == 0)
            return 0;
        std::copy(s.positions.begin(), s.positions.end(), info.pvVertex);
        std::copy(s.normals.begin(), s.normals.end(), info.pvNormal);
        std::copy(s.uvs.begin(), s.uvs.end(), info.pvUVMap);
        std::copy(s.colors.begin(), s.colors.end(), info.pColor);
        if (info.pIndexedList != nullptr)
            std::copy(s.indices.begin(), s.indices.end(), info.pIndexedList);
        return 0;
    }
};

TEST(MeshDataSet, WriteToBuffer)
{
    K3DMeshDataSet set;
    // Written: a full mesh, and one lacking normals, texture coordinates
    // and colour pairs, whose indices do not match their count either.
    set.AddMesh(MakeMesh(L"full", 4, 6, 1));
    Mesh *pBare = MakeMesh(L"bare", 3, 3, 2);
    pBare->m_normals.RemoveAll();
    pBare->m_texCoords.Resize(1);
    pBare->m_colors.RemoveAll();
    pBare->m_indices.Resize(2);
    pBare->m_kind = 3;
    set.AddMesh(pBare);
    // Skipped: positions short of v, and an index not below v.
    Mesh *pShort = MakeMesh(L"short", 4, 6, 3);
    pShort->m_positions.Resize(3);
    set.AddMesh(pShort);
    Mesh *pOutside = MakeMesh(L"outside", 4, 6, 4);
    pOutside->m_indices[5] = 4;
    set.AddMesh(pOutside);
    // No vertices but indices that are not stored (they would read 0).
    Mesh *pNoVertices = MakeMesh(L"none", 0, 3, 5);
    pNoVertices->m_indices.RemoveAll();
    set.AddMesh(pNoVertices);
    set.AddMesh(MakeMesh(L"last", 3, 3, 6));

    StoringVertexBuffer *pStore = new StoringVertexBuffer;
    K3DVertexBuffer front(pStore, true);
    EXPECT_EQ(set.WriteToBuffer(&front), 0);
    ASSERT_EQ(pStore->m_stored.size(), 3u);
    EXPECT_EQ(pStore->m_nReserved, 3);
    EXPECT_EQ(pStore->m_nEnded, 3);

    const Mesh &full = *set.GetMesh(0);
    const StoringVertexBuffer::Stored &s0 = pStore->m_stored[0];
    EXPECT_EQ(s0.kind, 4);
    EXPECT_EQ(std::memcmp(s0.positions.data(), full.m_positions.GetBuffer(), 4 * 16), 0);
    EXPECT_EQ(std::memcmp(s0.normals.data(), full.m_normals.GetBuffer(), 4 * 16), 0);
    EXPECT_EQ(std::memcmp(s0.uvs.data(), full.m_texCoords.GetBuffer(), 4 * 8), 0);
    EXPECT_EQ(std::memcmp(s0.colors.data(), full.m_colors.GetBuffer(), 4 * 8), 0);
    EXPECT_EQ(s0.indices, std::vector<uint32_t>(full.m_indices.GetBuffer(), full.m_indices.GetBuffer() + 6));
    // Missing attributes and unstored indices are zero.
    const StoringVertexBuffer::Stored &s1 = pStore->m_stored[1];
    const std::vector<uint8_t> zeros(3 * 16, 0);
    EXPECT_EQ(std::memcmp(s1.normals.data(), zeros.data(), 3 * 16), 0);
    EXPECT_EQ(std::memcmp(s1.uvs.data(), zeros.data(), 3 * 8), 0);
    EXPECT_EQ(std::memcmp(s1.colors.data(), zeros.data(), 3 * 8), 0);
    EXPECT_EQ(s1.indices, std::vector<uint32_t>(3, 0));
    EXPECT_EQ(s1.kind, 3);
    EXPECT_EQ(pStore->m_stored[2].positions[0].x, set.GetMesh(5)->m_positions[0].x);

    // Read back through the front as one set: the full mesh's data.
    K3DMeshDataSet single;
    single.AddMesh(MakeMesh(L"full", 4, 6, 4));
    StoringVertexBuffer *pOne = new StoringVertexBuffer;
    K3DVertexBuffer one(pOne, true);
    ASSERT_EQ(single.WriteToBuffer(&one), 0);
    K3DVertexBufferData data;
    ASSERT_EQ(K3DVertexBufferData::AppendVertexBuffer(data, &one), 0);
    const Mesh &m = *single.GetMesh(0);
    ASSERT_EQ(data.GetVertexCount(), 4u);
    ASSERT_EQ(data.GetIndexCount(), 6u);
    EXPECT_EQ(std::memcmp(data.GetPositions(), m.m_positions.GetBuffer(), 4 * 16), 0);
    EXPECT_EQ(std::memcmp(data.GetNormals(), m.m_normals.GetBuffer(), 4 * 16), 0);
    EXPECT_EQ(std::memcmp(data.GetUVMaps(), m.m_texCoords.GetBuffer(), 4 * 8), 0);
    EXPECT_EQ(std::memcmp(data.GetColors(), m.m_colors.GetBuffer(), 4 * 8), 0);
    EXPECT_EQ(std::memcmp(data.GetIndices(), m.m_indices.GetBuffer(), 6 * 4), 0);
}

TEST(MeshDataSet, RefusedReservationSkipsOnlyItsMesh)
{
    for (int nRefuse = 0; nRefuse < 3; ++nRefuse)
    {
        K3DMeshDataSet set;
        for (uint32_t k = 0; k < 3; ++k)
            set.AddMesh(MakeMesh(L"m", 3 + k, 3, k));
        StoringVertexBuffer *pStore = new StoringVertexBuffer;
        pStore->m_nRefuse = nRefuse;
        K3DVertexBuffer front(pStore, true);
        EXPECT_EQ(set.WriteToBuffer(&front), 1);
        ASSERT_EQ(pStore->m_stored.size(), 2u);
        // Every reservation made was ended; the refused one added nothing.
        EXPECT_EQ(pStore->m_nEnded, pStore->m_nReserved);
        uint32_t k = 0;
        for (const auto &s : pStore->m_stored)
        {
            if ((int)k == nRefuse)
                ++k;
            EXPECT_EQ(s.nVertices, 3 + k) << nRefuse;
            ++k;
        }
    }
}

} // namespace
