// The composer's path node block: fixtures built by Python's struct and
// base64 (tools/gen_path_node_fixtures.py) read back, the engine's text
// decodes to the same bytes, the validity rules, the node list operations
// and the record defaults.
#include "tests/threed/geometry/path_node_fixtures.h"
#include "common/kovara/ksys_text_encoding.h"
#include "threed/geometry/k3d_composer_records.h"
#include "threed/geometry/k3d_path_node_block.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Compares floats by pattern: as values, a NaN differs from itself and -0 equals 0.
uint32_t FloatBits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// Flattens a node into 15 words, nine float patterns and then the six plain words, so that one
// vector comparison covers the whole node.
std::vector<uint32_t> Fields(const K3DPathNodeBlock::Node &node)
{
    std::vector<uint32_t> fields;
    for (const K3DFloatVector &v : node.vectors)
        for (float f : {v.x, v.y, v.z})
            fields.push_back(FloatBits(f));
    fields.insert(fields.end(), node.words, node.words + 6);
    return fields;
}

// Builds the expected nodes straight from the fixture's word table without going through the
// block's decoder, so a decoding mistake cannot appear on both sides of a comparison.
std::vector<K3DPathNodeBlock::Node> FixtureNodes()
{
    std::vector<K3DPathNodeBlock::Node> nodes(path_node_fixtures::kNodeCount);
    for (uint32_t i = 0; i < nodes.size(); ++i)
    {
        float f[9];
        // The first nine words are float patterns, so they are copied as bytes; a numeric
        // conversion would change them.
        std::memcpy(f, path_node_fixtures::kNodes[i], sizeof(f));
        for (int v = 0; v < 3; ++v)
            nodes[i].vectors[v] = K3DFloatVector(f[3 * v], f[3 * v + 1], f[3 * v + 2]);
        std::memcpy(nodes[i].words, path_node_fixtures::kNodes[i] + 9, sizeof(nodes[i].words));
    }
    return nodes;
}

std::wstring Base64(const std::vector<uint8_t> &bytes)
{
    KSystem::KString text;
    KSystem::EncodeBase64(text, bytes.data(), (uint32_t)bytes.size());
    return std::wstring(text.GetBuffer(), text.GetLength());
}

std::wstring Text(const K3DPathNodeBlock &block)
{
    return std::wstring(block.GetText().GetBuffer(), block.GetText().GetLength());
}

// A block with the count word and the size given apart.
std::vector<uint8_t> BlockOf(uint32_t nCount, uint32_t nBytes)
{
    std::vector<uint8_t> bytes(nBytes, 0x11);
    // The products wrap in 32 bits for the huge counts, which is wanted: the size word then agrees
    // with the wrapped count and only a check of the count itself can refuse the block.
    const uint32_t words[8] = {0x300, 0, nCount * 60 + 16, 0, nCount, 0, 0, 0};
    // A header word that would not fit whole into nBytes is left out, so short blocks can be built
    // without writing past the end.
    for (int i = 0; i < 8 && 4u * i + 4 <= nBytes; ++i)
        for (int b = 0; b < 4; ++b)
            bytes[4 * i + b] = (uint8_t)(words[i] >> (8 * b));
    return bytes;
}

} // namespace

// Goes both ways: text to nodes, then nodes to text, with the result also decoded and compared as
// bytes. Together they show that reading and writing agree with the fixture and not merely with
// each other.
TEST(K3DPathNodeBlock, ReadsTheScriptsBlockAndWritesTheSameBytes)
{
    const std::vector<K3DPathNodeBlock::Node> nodes = FixtureNodes();
    K3DPathNodeBlock block;
    block.SetText(path_node_fixtures::kText);
    ASSERT_EQ(block.GetCount(), path_node_fixtures::kNodeCount);
    for (uint32_t i = 0; i < block.GetCount(); ++i)
        EXPECT_EQ(Fields(*block.GetNode(i)), Fields(nodes[i])) << i;
    EXPECT_EQ(Text(block), std::wstring(path_node_fixtures::kText));
    EXPECT_FALSE(block.IsOutdated());

    K3DPathNodeBlock made;
    ASSERT_EQ(made.SetNodes((uint32_t)nodes.size(), nodes.data()), 0);
    KSystem::KArray<uint8_t> decoded;
    const std::wstring text = Text(made);
    EXPECT_EQ(KSystem::DecodeBase64(decoded, text.c_str(), -1), 0);
    ASSERT_EQ(decoded.GetLength(), sizeof(path_node_fixtures::kBlock));
    EXPECT_EQ(std::memcmp(decoded.GetBuffer(), path_node_fixtures::kBlock, decoded.GetLength()), 0);
    EXPECT_EQ(text, std::wstring(path_node_fixtures::kText));

    // WriteData: the block less its first 16 bytes.
    std::vector<uint8_t> data(made.GetDataSize());
    // The 16 bytes left out are half of the 32-byte header, so the data begins with the count
    // word.
    ASSERT_EQ(data.size(), 3u * 60 + 16);
    EXPECT_EQ(made.WriteData(data.data()), data.size());
    EXPECT_EQ(std::memcmp(data.data(), path_node_fixtures::kBlock + 16, data.size()), 0);

    // Every float pattern is kept, a signalling NaN too.
    K3DPathNodeBlock::Node odd = nodes[0];
    const uint32_t signalling = 0x7F800001u, negativeZero = 0x80000000u;
    // The pattern is put in as bytes because passing a signalling NaN through a float operation
    // may turn it into a quiet one.
    std::memcpy(&odd.vectors[0].x, &signalling, 4);
    std::memcpy(&odd.vectors[2].z, &negativeZero, 4);
    K3DPathNodeBlock oddBlock, oddBack;
    ASSERT_EQ(oddBlock.SetNodes(1, &odd), 0);
    oddBack.SetText(Text(oddBlock).c_str());
    ASSERT_EQ(oddBack.GetCount(), 1u);
    EXPECT_EQ(Fields(*oddBack.GetNode(0)), Fields(odd));

    // One node through SetNodes and back through SetText.
    K3DPathNodeBlock one, back;
    ASSERT_EQ(one.SetNodes(1, &nodes[1]), 0);
    back.SetText(Text(one).c_str());
    ASSERT_EQ(back.GetCount(), 1u);
    EXPECT_EQ(Fields(*back.GetNode(0)), Fields(nodes[1]));
}

// Text that is refused leaves the block without nodes but is still kept as given, and the block
// does not count as outdated. ValidateText answers null for a valid block of no nodes as well, so
// null alone does not mean damaged text.
TEST(K3DPathNodeBlock, Validity)
{
    const std::string fixture(reinterpret_cast<const char *>(path_node_fixtures::kBlock),
                              sizeof(path_node_fixtures::kBlock));
    std::vector<uint8_t> valid(fixture.begin(), fixture.end());
    std::vector<uint8_t> badTag = valid;
    badTag[1] = 4;
    std::vector<uint8_t> shortByOne(valid.begin(), valid.end() - 1);
    // The count word decides, provided the bytes suffice. 200 bytes have room for two nodes (32 +
    // 2 × 60 = 152), yet a count of 1 gives one node. The count 0x04444445 wraps to 44 bytes of
    // nodes, which would seem to fit into 200.
    struct Case
    {
        const char *name;
        std::wstring text;
        uint32_t nCount;
    } cases[] = {
        {"the fixture", Base64(valid), 3},
        {"a block of no nodes (32 bytes)", Base64(BlockOf(0, 32)), 0},
        {"a one-node block of 92 bytes", Base64(BlockOf(1, 92)), 1},
        {"91 bytes", Base64(BlockOf(0, 91)), 0},
        {"a wrong tag", Base64(badTag), 0},
        {"one byte short of its nodes", Base64(shortByOne), 0},
        {"a count whose byte size wraps to a small one", Base64(BlockOf(0x04444445u, 200)), 0},
        {"the largest count", Base64(BlockOf(0xFFFFFFFFu, 200)), 0},
        {"fewer nodes than the bytes hold", Base64(BlockOf(1, 200)), 1},
        {"trailing garbage after the Base64", Base64(valid) + L"!!**garbage", 3},
        {"text that is not Base64", L"not a block at all", 0},
        {"an empty text", L"", 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        K3DPathNodeBlock block;
        // Makes the IsOutdated check below depend on SetText and not on the state of a new block.
        block.MarkChanged();
        block.SetText(c.text.c_str());
        EXPECT_EQ(block.GetCount(), c.nCount);
        EXPECT_FALSE(block.IsOutdated());
        EXPECT_EQ(Text(block), c.text);
        KSystem::KArray<uint8_t> buffer;
        const uint8_t *pCount = K3DPathNodeBlock::ValidateText(c.text.c_str(), buffer);
        EXPECT_EQ(pCount != nullptr, c.nCount != 0);
        if (pCount != nullptr)
        {
            // The answer points at the count word inside the caller's buffer, so it holds only
            // while that buffer is kept unchanged.
            EXPECT_EQ(pCount, buffer.GetBuffer() + 16);
        }
    }
    K3DPathNodeBlock block;
    block.SetText(nullptr);
    EXPECT_EQ(block.GetCount(), 0u);
}

TEST(K3DPathNodeBlock, NodeListOperations)
{
    const std::vector<K3DPathNodeBlock::Node> nodes = FixtureNodes();
    K3DPathNodeBlock block;
    // Unlike SetNodes, AssignNodes leaves the text alone, which is why it is still empty here with
    // two nodes in place.
    ASSERT_EQ(block.AssignNodes(2, nodes.data()), 0);
    EXPECT_EQ(Text(block), L"");
    EXPECT_EQ(block.GetNode(2), nullptr);

    block.InsertNode(3, nodes[2]);
    EXPECT_EQ(block.GetCount(), 2u) << "beyond the count nothing is inserted";
    block.InsertNode(2, nodes[2]);
    ASSERT_EQ(block.GetCount(), 3u) << "at the count the node is appended";
    EXPECT_EQ(Fields(*block.GetNode(2)), Fields(nodes[2]));
    // Inserting at 0 moves the others up: the list is now fixture nodes 2, 0, 1, 2.
    block.InsertNode(0, nodes[2]);
    ASSERT_EQ(block.GetCount(), 4u);
    EXPECT_EQ(Fields(*block.GetNode(1)), Fields(nodes[0]));

    // An index equal to the count is ignored by SetNode and RemoveNode, whereas InsertNode appends
    // there.
    block.SetNode(4, nodes[0]);
    EXPECT_EQ(block.GetCount(), 4u);
    block.SetNode(0, nodes[1]);
    EXPECT_EQ(Fields(*block.GetNode(0)), Fields(nodes[1]));
    block.RemoveNode(4);
    EXPECT_EQ(block.GetCount(), 4u);
    block.RemoveNode(0);
    ASSERT_EQ(block.GetCount(), 3u);
    EXPECT_EQ(Fields(*block.GetNode(0)), Fields(nodes[0]));

    // The text follows the nodes only through UpdateText after MarkChanged.
    block.UpdateText();
    EXPECT_EQ(Text(block), L"");
    block.MarkChanged();
    block.UpdateText();
    EXPECT_FALSE(block.IsOutdated());
    K3DPathNodeBlock back;
    back.SetText(Text(block).c_str());
    ASSERT_EQ(back.GetCount(), 3u);
    EXPECT_EQ(Fields(*back.GetNode(2)), Fields(nodes[2]));
    block.RemoveNode(0);
    // The removal left two nodes but the text still holds three. Decoding therefore discards an
    // edit that was not written to the text first.
    block.Decode();
    EXPECT_EQ(block.GetCount(), 3u) << "Decode takes the nodes of the stored text";

    K3DFloatVector copies[3];
    k3dCopyFloatVectors(copies, nodes[0].vectors, 3);
    EXPECT_EQ(copies[2].z, nodes[0].vectors[2].z);
}

TEST(K3DComposerRecords, Defaults)
{
    const K3DBulletRenderParam render;
    // The record mixes floats and integers, so its first 44 bytes are compared as raw words. This
    // ties the test to the order of the fields as well as to their values.
    uint32_t words[11];
    std::memcpy(words, &render, sizeof(words));
    const uint32_t one = FloatBits(1.0f);
    const uint32_t expected[11] = {0, one, 16, 8, one, one, 0, 0, one, 0xFFFFFFFFu, 0};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(words[i], expected[i]) << i;

    const K3DCompositionBakeParam bake;
    EXPECT_EQ(bake.nFlags, 0u);
    EXPECT_EQ(bake.pParam, nullptr);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Compares bytes, so the matrix must begin with nine consecutive doubles, and a -0.0 among
    // them would fail.
    EXPECT_EQ(std::memcmp(&bake.matrix, identity, sizeof(identity)), 0);
    EXPECT_EQ(bake.vector.x, 0.0);
    EXPECT_EQ(bake.vector.y, 0.0);
    EXPECT_EQ(bake.vector.z, 0.0);
}
