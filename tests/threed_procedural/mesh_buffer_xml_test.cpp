// A mesh-buffer item with every parameter set, four slots of stored meshes
// and stored instances, written as its document element and read into a
// new item: the same values, and the same element again.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "tests/threed/geometry/mesh_data_fixtures.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <cmath>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace mesh_data_test;
typedef K3DMeshBufferItemSerializer Item;

namespace {

// Writes the item straight into a document object that serves as its element and returns the text.
// The result is a copy, so it outlives the local KString.
std::wstring Written(Item &item)
{
    KSystem::KXMLDocument element;
    item.WriteXML(nullptr, &element, 0);
    KSystem::KString text;
    element.ToString(text);
    return text.GetTerminatedText();
}

} // namespace

// Compares the two written texts first and then the values one by one. The second pass matters: a
// parameter that is neither written nor read would leave both texts equal, yet the copy would
// still hold its default.
TEST(MeshBufferXml, EveryParameterRoundTrips)
{
    Item item;
    item.SetParameterString(19, L"updatable");
    // Opens all four slots before they are filled, since slots 1 to 3 are enabled only by a count
    // of 2, 3 and 4.
    item.SetParameterInteger(20, 4);
    const wchar_t *const names[4] = {L"m0", L"lib#m1", L"m2", L"m3"};
    for (int i = 0; i < 4; ++i)
    {
        item.SetParameterString(21 + 2 * i, names[i]);
        K3DMeshDataSet set;
        // The arguments vary with the slot, so meshes that come back in the wrong slot do not
        // compare equal.
        set.AddMesh(MakeMesh(L"slot", 3 + i, 6, 10 + i));
        const std::vector<uint8_t> bytes = WriteSet(set);
        ASSERT_EQ(bytes.size(), item.SetParameterData(22 + 2 * i, bytes.data(), (uint32_t)bytes.size()));
    }
    item.SetParameterBool(29, true);
    item.SetParameterInteger(30, 0x105);
    item.SetParameterInteger(31, 200);
    item.SetParameterInteger(32, 0x5);
    item.SetParameterInteger(33, 0x3);
    item.SetParameterBool(34, true);
    // The block is a 20-byte head and 72 bytes for each of two entries, 164 in all. The word at 8
    // is 148, the bytes from offset 16 to the end, and the word at 16 is the entry count. An entry
    // holds 16 floats, then one word at 64, and its last four bytes stay zero.
    std::vector<uint8_t> block(20 + 72 * 2, 0);
    PutWord(block, 0, 256);
    PutWord(block, 8, 4 + 72 * 2);
    PutWord(block, 16, 2);
    for (uint32_t e = 0; e < 2; ++e)
    {
        const float m[16] = {1, 0, 0, 1.5f * e, 0, 1, 0, 2, 0, 0, 1, -3, 0, 0, 0, 1};
        std::memcpy(block.data() + 20 + 72 * e, m, 64);
        PutWord(block, 20 + 72 * e + 64, 0xFF00FF00u + e);
    }
    ASSERT_EQ(block.size(), item.SetParameterData(35, block.data(), (uint32_t)block.size()));
    K3DMatrix r(1, 1, 1);
    // A quarter turn: its text form (six decimals) is exact.
    r.RotateZ(1, 0);
    item.SetParameterMatrix(36, r);
    item.SetParameterVector(37, K3DVector(1, 2, 3));
    item.SetParameterString(38, L"only_transparenct");
    item.SetParameterString(39, L"by_frustum");
    item.SetParameterReal(40, 0.5);
    item.SetParameterReal(41, 900);
    item.SetParameterReal(42, 1.25);
    item.SetParameterReal(43, 15);
    item.SetParameterReal(3, 0.25);
    item.SetParameterVector(0, K3DVector(4, 5, 6));

    const std::wstring first = Written(item);
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(first.c_str(), nullptr));
    Item copy;
    // Takes the last top-level child, so whatever the text holds ahead of the item's element is
    // passed over.
    copy.ReadXML(nullptr, nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1));
    EXPECT_EQ(first, Written(copy));

    EXPECT_EQ(std::wstring(L"updatable"), copy.GetParameterString(19));
    EXPECT_EQ(4u, copy.GetBufferCount());
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(std::wstring(names[i]), copy.GetParameterString(21 + 2 * i));
        ASSERT_EQ(1u, copy.GetMeshData(i)->GetMeshCount());
        EXPECT_TRUE(SameMesh(*item.GetMeshData(i)->GetMesh(0), *copy.GetMeshData(i)->GetMesh(0)));
    }
    for (int nIndex : {30, 31, 32, 33})
        EXPECT_EQ(item.GetParameterInteger(nIndex), copy.GetParameterInteger(nIndex)) << nIndex;
    EXPECT_TRUE(copy.GetParameterBool(29));
    EXPECT_TRUE(copy.GetParameterBool(34));
    std::vector<uint8_t> again(block.size(), 0);
    EXPECT_EQ(block.size(), copy.GetParameterData(again.data(), (uint32_t)again.size(), 35));
    EXPECT_EQ(block, again);
    K3DMatrix back;
    copy.GetParameterMatrix(back, 36);
    EXPECT_NEAR(r.m01, back.m01, 1e-12);
    EXPECT_NEAR(r.m10, back.m10, 1e-12);
    EXPECT_EQ(std::wstring(L"only_transparenct"), copy.GetParameterString(38));
    EXPECT_EQ(std::wstring(L"by_frustum"), copy.GetParameterString(39));
    // Exact comparison works because 0.25, 0.5, 900, 1.25 and 15 have short decimal forms and
    // exact binary ones.
    for (int nIndex : {3, 40, 41, 42, 43})
        EXPECT_EQ(item.GetParameterReal(nIndex), copy.GetParameterReal(nIndex)) << nIndex;
}
