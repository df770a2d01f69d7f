// The mesh-buffer item's parameters: the slot count, slots past the count,
// the raw-data protocol of stored meshes and instances with its refusals,
// the mode text, transparency, the instance rotation, and a set saved to
// and loaded from a slot's parameter.
#include <gtest/gtest.h>

#include "tests/threed/geometry/mesh_data_fixtures.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace mesh_data_test;

namespace {

// Writes values into fresh mesh-buffer items through numbered parameters and compares what the
// getters, the stored sets and the request flags say afterwards. Each test makes its own items, so
// no state passes between tests. Two builders supply the binary input, one for a mesh set and one
// for an instance list, and their bytes double as the expected output when a block is read back.
// Where a test expects a flag to stay down, it first clears it with LoadStoredMeshes or
// BuildCollision, so that a flag raised afterwards can only come from the write under test.
typedef K3DMeshBufferItemSerializer Item;

// The set is local and only its serialised bytes leave the function, so one block can be written
// to several slots and its size compared with what the item returns.
std::vector<uint8_t> OneMeshSet(uint32_t seed)
{
    K3DMeshDataSet set;
    set.AddMesh(MakeMesh(L"m", 4, 6, seed));
    return WriteSet(set);
}

// An instance-list block of n entries: entry e translated by (e, 2e, 3e)
// with the multiply colour alpha 0x40 × e.
std::vector<uint8_t> InstanceBlock(uint32_t n)
{
    // A 16-byte header, a 4-byte count and 72 bytes for each entry: n = 3 gives 20 + 216 = 236.
    // The zero fill also sets the header words at bytes 4 and 12, which are not written below.
    std::vector<uint8_t> bytes(20 + 72 * n, 0);
    PutWord(bytes, 0, 256);
    // The payload length covers everything after the 16 header bytes, the count word included: for
    // n = 3 it is 4 + 216 = 220, and 16 + 220 is the full 236.
    PutWord(bytes, 8, 4 + 72 * n);
    PutWord(bytes, 16, n);
    for (uint32_t e = 0; e < n; ++e)
    {
        // The rows are stored one after another with the translation in the fourth column, at
        // elements 3, 7 and 11, so entry 2 moves by (2, 4, 6).
        float m[16] = {1, 0, 0, (float)e, 0, 1, 0, 2.0f * e, 0, 0, 1, 3.0f * e, 0, 0, 0, 1};
        std::memcpy(bytes.data() + 20 + 72 * e, m, 64);
        // Alpha is the top byte, so entries 0 to 3 get 0x00, 0x40, 0x80 and 0xC0; from entry 4 on
        // the shift drops the carry and the alphas repeat.
        PutWord(bytes, 20 + 72 * e + 64, ((0x40u * e) << 24) | 0x123456);
        PutWord(bytes, 20 + 72 * e + 68, e);
    }
    return bytes;
}

} // namespace

// Covers both ends of the range, values inside it and the extremes of a signed integer. The
// parameter must read back the clamped count, not the number written: 7 reads back as 4.
TEST(MeshBufferParams, MaterialCountClampsToOneToFour)
{
    const struct
    {
        int32_t n;
        uint32_t nExpected;
    } cases[] = {{0, 1}, {7, 4}, {-3, 1}, {INT_MIN, 1}, {1, 1}, {3, 3}, {4, 4}, {INT_MAX, 4}};
    for (const auto &c : cases)
    {
        Item item;
        item.SetParameterInteger(Item::paramMaterialCount, c.n);
        EXPECT_EQ(c.nExpected, item.GetBufferCount()) << c.n;
        EXPECT_EQ((int32_t)c.nExpected, item.GetParameterInteger(Item::paramMaterialCount));
        // Below the count both the buffer and the mesh data must exist; from the count up, at
        // least one of the two pointers has to be null.
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(i < c.nExpected, item.GetBuffer(i) != nullptr && item.GetMeshData(i) != nullptr);
    }
}

// Parameters 22, 24 and 26 hold the stored meshes of slots 0, 1 and 2. Slot 0 lies below both
// counts and has to keep its mesh.
TEST(MeshBufferParams, LoweringTheCountDropsTheSlotsStoredMeshes)
{
    Item item;
    item.SetParameterInteger(Item::paramMaterialCount, 3);
    const std::vector<uint8_t> bytes = OneMeshSet(5);
    for (int nIndex : {22, 24, 26})
        EXPECT_EQ(bytes.size(), item.SetParameterData(nIndex, bytes.data(), (uint32_t)bytes.size()));
    // Going down to 1 and back to 3 makes slots 1 and 2 readable again, which shows that their
    // meshes were dropped and not merely hidden.
    item.SetParameterInteger(Item::paramMaterialCount, 1);
    item.SetParameterInteger(Item::paramMaterialCount, 3);
    EXPECT_EQ(1u, item.GetMeshData(0)->GetMeshCount());
    EXPECT_EQ(0u, item.GetMeshData(1)->GetMeshCount());
    EXPECT_EQ(0u, item.GetMeshData(2)->GetMeshCount());
}

// A new item has one slot, so 24, 26 and 28 address slots that do not exist yet. Reads give null
// or 0 bytes, and writes, raw or as text, neither ask for a rebuild nor raise the count.
TEST(MeshBufferParams, SlotsPastTheCountAnswerEmptyAndIgnoreWrites)
{
    Item item;
    const std::vector<uint8_t> bytes = OneMeshSet(3);
    item.LoadStoredMeshes();
    ASSERT_FALSE(item.IsRebuildRequested());
    for (int nIndex : {24, 26, 28})
    {
        SCOPED_TRACE(nIndex);
        EXPECT_EQ(nullptr, item.GetParameterString(nIndex));
        uint8_t header[16] = {};
        EXPECT_EQ(0u, item.GetParameterData(nullptr, 0, nIndex));
        EXPECT_EQ(0u, item.GetParameterData(header, 16, nIndex));
        EXPECT_EQ(0u, item.SetParameterData(nIndex, bytes.data(), (uint32_t)bytes.size()));
        item.SetParameterString(nIndex, L"AAIAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
        EXPECT_FALSE(item.IsRebuildRequested());
    }
    EXPECT_EQ(1u, item.GetBufferCount());
}

// The size passed to GetParameterData selects the answer: 0 with a null pointer asks for the
// length, 16 asks for the header alone, and the exact length asks for the whole block. Other sizes
// return 0. SetParameterData returns the number of bytes it consumed.
TEST(MeshBufferParams, MeshDataRawProtocolAndRefusal)
{
    Item item;
    const std::vector<uint8_t> bytes = OneMeshSet(9);
    const uint32_t s = (uint32_t)bytes.size();
    item.LoadStoredMeshes();
    EXPECT_EQ(s, item.SetParameterData(22, bytes.data(), s));
    EXPECT_TRUE(item.IsRebuildRequested());
    EXPECT_TRUE(item.IsColliderDirty());

    EXPECT_EQ(s, item.GetParameterData(nullptr, 0, 22));
    uint8_t header[16];
    EXPECT_EQ(16u, item.GetParameterData(header, 16, 22));
    const std::vector<uint8_t> head(header, header + 16);
    EXPECT_EQ(512u, Word(head, 0));
    EXPECT_EQ(0u, Word(head, 1));
    // Word counts in 32-bit words while PutWord takes a byte offset, so index 2 here is the
    // payload length at byte 8.
    EXPECT_EQ(s - 16, Word(head, 2));
    EXPECT_EQ(0u, Word(head, 3));
    std::vector<uint8_t> whole(s, 0xCC);
    EXPECT_EQ(s, item.GetParameterData(whole.data(), s, 22));
    EXPECT_EQ(bytes, whole);
    // One byte too many or too few is refused, and the 0xCC fill shows that nothing was written at
    // the start of the buffer.
    std::vector<uint8_t> other(s + 1, 0xCC);
    EXPECT_EQ(0u, item.GetParameterData(other.data(), s + 1, 22));
    EXPECT_EQ(0u, item.GetParameterData(other.data(), s - 1, 22));
    EXPECT_EQ(0xCC, other[0]);

    // A refused block is not reported as consumed; the slot is emptied and
    // rebuilt empty.
    item.LoadStoredMeshes();
    std::vector<uint8_t> bad = bytes;
    // Only the leading tag changes, from 512 to 300, so the refusal cannot come from the size or
    // the payload.
    PutWord(bad, 0, 300);
    EXPECT_EQ(0u, item.SetParameterData(22, bad.data(), (uint32_t)bad.size()));
    EXPECT_EQ(0u, item.GetMeshData(0)->GetMeshCount());
    EXPECT_TRUE(item.IsRebuildRequested());
    // The first 20 bytes hold a valid header whose payload length promises more than the 4 bytes
    // that follow.
    EXPECT_EQ(0u, item.SetParameterData(22, bytes.data(), 20));
}

// Instance lists follow the same size protocol as stored meshes, through parameter 35.
TEST(MeshBufferParams, InstanceRawProtocol)
{
    Item item;
    const std::vector<uint8_t> block = InstanceBlock(3);
    const uint32_t s = (uint32_t)block.size();
    // With no instances there is still a block: 16 header bytes plus a count of zero make 20.
    EXPECT_EQ(20u, item.GetParameterData(nullptr, 0, 35));
    EXPECT_EQ(s, item.SetParameterData(35, block.data(), s));
    EXPECT_EQ(3u, item.GetInstancingSerializer()->GetStoredCount());
    EXPECT_EQ(s, item.GetParameterData(nullptr, 0, 35));
    uint8_t header[16];
    EXPECT_EQ(16u, item.GetParameterData(header, 16, 35));
    const std::vector<uint8_t> head(header, header + 16);
    EXPECT_EQ((std::vector<uint32_t>{256, 0, 72 * 3 + 4, 0}),
              (std::vector<uint32_t>{Word(head, 0), Word(head, 1), Word(head, 2), Word(head, 3)}));
    std::vector<uint8_t> whole(s, 0);
    EXPECT_EQ(s, item.GetParameterData(whole.data(), s, 35));
    EXPECT_EQ(block, whole);
    EXPECT_EQ(0u, item.GetParameterData(whole.data(), s - 4, 35));

    // The text carries the same block.
    Item copy;
    copy.SetParameterString(35, item.GetParameterString(35));
    std::vector<uint8_t> again(s, 0);
    EXPECT_EQ(s, copy.GetParameterData(again.data(), s, 35));
    EXPECT_EQ(block, again);
}

// Each case damages one thing in a valid block of three entries. Unlike a refused mesh set, which
// empties its slot, a refused instance block leaves the three stored entries in place and the
// collider clean.
TEST(MeshBufferParams, InstanceBlocksThatDoNotCoverTheirCountChangeNothing)
{
    const std::vector<uint8_t> good = InstanceBlock(3);
    // The size is kept apart from the vector so that a case can offer fewer bytes than it holds.
    struct Case
    {
        const char *pszName;
        std::vector<uint8_t> bytes;
        uint32_t nSize;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> b = good;
    PutWord(b, 0, 255);
    cases.push_back({"other tag", b, (uint32_t)b.size()});
    // The header is complete at 16 bytes, but 19 cut off the last byte of the count word, which
    // ends at 20.
    cases.push_back({"shorter than a header", good, 19});
    b = good;
    // Adding the 16 header bytes in 32 bits gives 8, which would wrongly fit within the 236 bytes
    // at hand.
    PutWord(b, 8, 0xFFFFFFF8u);
    cases.push_back({"payload word wrapping 32 bits", b, (uint32_t)b.size()});
    b = good;
    // A payload of 221 needs 237 bytes, one more than the block has.
    PutWord(b, 8, 72 * 3 + 5);
    cases.push_back({"payload past the bytes", b, (uint32_t)b.size()});
    b = good;
    // Four entries need 4 + 288 = 292 payload bytes, but the header still announces 220.
    PutWord(b, 16, 4);
    cases.push_back({"count past the payload", b, (uint32_t)b.size()});
    b = good;
    // 2^30 - 1 entries of 72 bytes exceed 32 bits: the product wraps to 2^32 - 72, which reads as
    // -72 in a signed comparison.
    PutWord(b, 16, 0x3FFFFFFFu);
    cases.push_back({"count overflowing the entry size", b, (uint32_t)b.size()});
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        Item item;
        ASSERT_EQ(good.size(), item.SetParameterData(35, good.data(), (uint32_t)good.size()));
        // Storing the good block affects the collider, so it is built here; the flag checked below
        // then speaks for the refused write alone.
        item.BuildCollision();
        EXPECT_EQ(0u, item.SetParameterData(35, c.bytes.data(), c.nSize));
        EXPECT_EQ(3u, item.GetInstancingSerializer()->GetStoredCount());
        EXPECT_FALSE(item.IsColliderDirty());
        // The same block as text is refused too.
        KSystem::KString text;
        KSystem::KString::EncodeBase64(c.bytes.data(), text, c.nSize);
        item.SetParameterString(35, text.GetTerminatedText());
        EXPECT_EQ(3u, item.GetInstancingSerializer()->GetStoredCount());
    }
}

// The value is scaled by 256, rounded and clamped to 0 to 256, with NaN stored as 0. Halves go up
// and not to the even neighbour: 1.5 / 256 gives 2 and 2.5 / 256 gives 3.
TEST(MeshBufferParams, TransparencyRoundsInSinglePrecision)
{
    const struct
    {
        double r;
        int32_t nStored;
    } cases[] = {{0.5, 128}, {1.2, 256}, {-0.1, 0},      {std::numeric_limits<double>::quiet_NaN(), 0},
                 {0.0, 0},   {1.0, 256}, {1.5 / 256, 2}, {2.5 / 256, 3}};
    for (const auto &c : cases)
    {
        Item item;
        item.SetParameterReal(Item::paramTransparency, c.r);
        EXPECT_EQ(c.nStored, item.GetItemRecord()->m_nTransparency) << c.r;
        // The mark has to be set for each written value, including those that end up as 0.
        EXPECT_NE(0u, item.GetItemRecord()->m_nSetMarks & 0x4);
        EXPECT_DOUBLE_EQ(c.nStored / 256.0, item.GetParameterReal(Item::paramTransparency));
    }
}

// Texts must match exactly: "Static" with a capital is ignored, and an unknown word leaves the
// previous choice standing.
TEST(MeshBufferParams, ModeTextAndUncheckedIntegers)
{
    Item item;
    EXPECT_EQ(std::wstring(L"dynamic"), item.GetParameterString(19));
    item.LoadStoredMeshes();
    item.SetParameterString(19, L"Static");
    EXPECT_EQ(std::wstring(L"dynamic"), item.GetParameterString(19));
    // Writing the mode the item already has must not cost a rebuild; only the real change below
    // asks for one.
    item.SetParameterString(19, L"dynamic");
    EXPECT_FALSE(item.IsRebuildRequested());
    item.SetParameterString(19, L"static");
    EXPECT_EQ(Item::modeStatic, item.GetMeshMode());
    EXPECT_TRUE(item.IsRebuildRequested());
    // Stored without range checks, as documents may hold any bit sets.
    for (int nIndex : {30, 31, 32, 33})
    {
        item.SetParameterInteger(nIndex, -5);
        EXPECT_EQ(-5, item.GetParameterInteger(nIndex));
    }
    item.SetParameterInteger(18, 77);
    EXPECT_EQ(77, item.GetParameterInteger(18));
    EXPECT_EQ(std::wstring(g_k3dRenderClassNames[item.GetRenderClass()]), item.GetParameterString(17));
    item.SetParameterString(38, L"all_items");
    item.SetParameterString(39, L"by_z");
    item.SetParameterString(39, L"by_nothing");
    EXPECT_EQ(std::wstring(L"all_items"), item.GetParameterString(38));
    EXPECT_EQ(std::wstring(L"by_z"), item.GetParameterString(39));
    item.SetParameterReal(40, 0.1);
    // Parameter 40 is kept in single precision, so 0.1 comes back as the nearest float, while 43
    // below returns the double unchanged.
    EXPECT_EQ((double)0.1f, item.GetParameterReal(40));
    item.SetParameterReal(43, 0.1);
    EXPECT_EQ(0.1, item.GetParameterReal(43));
}

// Sends 50 pseudo-random rotations through parameter 36 and compares all nine elements, within a
// tolerance because the round trip need not be exact to the bit.
TEST(MeshBufferParams, InstanceRotationMatrixRoundTrips)
{
    Item item;
    K3DMatrix m;
    item.GetParameterMatrix(m, 36);
    EXPECT_EQ(1.0, m.m00);
    EXPECT_EQ(1.0, m.m22);
    // A fixed seed makes each run use the same rotations. The state wraps modulo 2^32, and reading
    // it as signed divided by 2^31 gives values from -1 up to, but not including, 1.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 251 + 9685387;
        return (double)(int32_t)state / 2147483648.0;
    };
    for (int n = 0; n < 50; ++n)
    {
        double w = next(), x = next(), y = next(), z = next();
        const double l = std::sqrt(w * w + x * x + y * y + z * z);
        // The matrix formula below yields a pure rotation only for a quaternion of length one.
        w /= l, x /= l, y /= l, z /= l;
        const K3DMatrix r(1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                          1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                          1 - 2 * (x * x + y * y));
        item.SetParameterMatrix(36, r);
        K3DMatrix back;
        item.GetParameterMatrix(back, 36);
        const double a[9] = {r.m00, r.m01, r.m02, r.m10, r.m11, r.m12, r.m20, r.m21, r.m22};
        const double b[9] = {back.m00, back.m01, back.m02, back.m10, back.m11, back.m12, back.m20, back.m21, back.m22};
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(a[k], b[k], 1e-12) << n << " " << k;
    }
    // Another matrix index reads the identity.
    K3DMatrix other;
    item.GetParameterMatrix(other, 5);
    EXPECT_EQ(1.0, other.m11);
    EXPECT_EQ(0.0, other.m01);
}

// Parameter 26 belongs to slot 2, so the count must be 3 before the set is saved; saving returns
// the number of bytes written.
TEST(MeshBufferParams, SetsSaveToAndLoadFromASlotParameter)
{
    Item item;
    item.SetParameterInteger(Item::paramMaterialCount, 3);
    K3DMeshDataSet source;
    source.SetHeader(K3DMeshDataSet::tagMeshData, 7);
    source.AddMesh(MakeMesh(L"first", 5, 9, 3));
    K3DMeshDataSet::Mesh *pMesh = MakeMesh(L"second", 3, 3, 8);
    // Five bytes are not a multiple of four, so the round trip also covers a block that does not
    // end on a word boundary.
    pMesh->SetBlock(L"weights", "\x01\x02\x03\x04\x05", 5);
    source.AddMesh(pMesh);
    const std::vector<uint8_t> bytes = WriteSet(source);
    EXPECT_EQ(bytes.size(), source.SaveToParameter(item, 26));

    K3DMeshDataSet loaded;
    EXPECT_TRUE(loaded.LoadFromParameter(item, 26));
    ASSERT_EQ(2u, loaded.GetMeshCount());
    EXPECT_TRUE(SameMesh(*source.GetMesh(0), *loaded.GetMesh(0)));
    EXPECT_TRUE(SameMesh(*source.GetMesh(1), *loaded.GetMesh(1)));
    uint32_t tag = 0, word = 0;
    loaded.GetHeader(tag, word);
    EXPECT_EQ(7u, word);

    // A slot past the count holds nothing: loading from it gives false;
    // a refused block saves as 0.
    item.SetParameterInteger(Item::paramMaterialCount, 2);
    // The set still holds the two meshes loaded above; a failed load has to empty it as well as
    // return false.
    EXPECT_FALSE(loaded.LoadFromParameter(item, 26));
    EXPECT_EQ(0u, loaded.GetMeshCount());
    EXPECT_EQ(0u, source.SaveToParameter(item, 26));
}
