// The path curve functions over the path node block: a node's words as path
// point fields, the raw-data form of the path controllers (sizes, header,
// whole block, the refusals that keep the path unchanged) and the point at a
// phase (clamped at both ends, folded with the loop).
#include "tests/threed/geometry/path_node_fixtures.h"
#include "common/kovara/ksys_text_encoding.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/math/k3d_bezier_curve.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Gives a fresh copy of the fixture block, so a test can damage its own bytes without touching the
// shared array.
std::vector<uint8_t> Fixture()
{
    return std::vector<uint8_t>(path_node_fixtures::kBlock,
                                path_node_fixtures::kBlock + sizeof(path_node_fixtures::kBlock));
}

// Writes a word low byte first whatever the machine's own byte order, as the block stores it.
// Nothing checks the range: at + 3 must lie inside the vector.
void PutWord(std::vector<uint8_t> &bytes, size_t at, uint32_t n)
{
    for (int b = 0; b < 4; ++b)
        bytes[at + b] = (uint8_t)(n >> (8 * b));
}

// Serialises each node to its 60 bytes (nine floats, then six 32-bit words), so paths are compared
// bit for bit rather than by float equality.
std::vector<uint8_t> NodeBytes(const K3DPathNodeBlock &path)
{
    std::vector<uint8_t> bytes(60 * path.GetCount());
    for (uint32_t i = 0; i < path.GetCount(); ++i)
        K3DPathNodeBlock::WriteNode(bytes.data() + 60 * i, *path.GetNode(i));
    return bytes;
}

// Takes the stored length instead of stopping at a terminator, so a wrong length shows up in a
// comparison too.
std::wstring Text(const K3DPathNodeBlock &path)
{
    return std::wstring(path.GetText().GetBuffer(), path.GetText().GetLength());
}

// A path of three points on the x axis at 0, 10 and 20, each handle a third
// of the way to its neighbour, so that the curve runs straight and evenly.
K3DPathNodeBlock StraightPath()
{
    K3DPathNodeBlock::Node nodes[3];
    for (int i = 0; i < 3; ++i)
    {
        // With control points 0, 10/3, 20/3 and 10 the cubic reduces to x = 10t, so the expected x
        // in PointAtAPhase can be worked out by hand: halfway through the first segment is 5.
        const float x = 10.0f * i;
        K3DPathCurvePoint::Fill(nodes[i], K3DFloatVector(x, 0, 0), K3DFloatVector(x - 10.0f / 3, 0, 0),
                                K3DFloatVector(x + 10.0f / 3, 0, 0));
    }
    K3DPathNodeBlock path;
    // 0 means success. EXPECT is used because gtest's ASSERT macros need a function that returns
    // void.
    EXPECT_EQ(path.SetNodes(3, nodes), 0);
    return path;
}

} // namespace

TEST(K3DPathCurve, PointFieldsAreTheNodeWords)
{
    K3DPathNodeBlock path;
    path.SetText(path_node_fixtures::kText);
    ASSERT_EQ(path.GetCount(), 3u);
    const K3DPathCurvePoint third(*path.GetNode(2));
    EXPECT_EQ(third.Position(), K3DFloatVector(9, 8, 7));
    EXPECT_EQ(third.InHandle(), K3DFloatVector(6, 5, 4));
    EXPECT_EQ(third.OutHandle(), K3DFloatVector(3, 2, 1));
    const K3DPathCurvePoint first(*path.GetNode(0));
    EXPECT_EQ(first.Color(), 0x0000002Au);
    EXPECT_EQ(first.Column(), (int32_t)0xA1B2C3D4) << "the column is signed";

    // Nearly every field gets a value of its own, so two fields written to each other's place
    // cannot pass unnoticed.
    K3DPathNodeBlock::Node node;
    K3DPathCurvePoint::Fill(node, K3DFloatVector(1, 2, 3), K3DFloatVector(4, 5, 6), K3DFloatVector(7, 8, 9), 0.5f, 2.0f,
                            3.0f, -90.0f, 0x80FF0000u, -1);
    uint8_t bytes[60];
    K3DPathNodeBlock::WriteNode(bytes, node);
    // Copies the four bytes out, because a float read through a cast pointer would break the
    // aliasing rules and might be misaligned.
    auto FloatAt = [&bytes](int at) {
        float f;
        std::memcpy(&f, bytes + at, 4);
        return f;
    };
    EXPECT_EQ(FloatAt(0), 1.0f);
    // Each vector takes 12 bytes: byte 20 is the z of the in handle (12 + 8) and byte 32 the z of
    // the out handle (24 + 8). The six words follow from byte 36.
    EXPECT_EQ(FloatAt(20), 6.0f);
    EXPECT_EQ(FloatAt(32), 9.0f);
    EXPECT_EQ(FloatAt(36), 0.5f);
    EXPECT_EQ(FloatAt(40), 2.0f);
    EXPECT_EQ(FloatAt(44), 3.0f);
    EXPECT_EQ(FloatAt(48), -90.0f);
    // The top byte is widened before its shift, since 0x80 << 24 does not fit a signed int.
    EXPECT_EQ(bytes[52] | bytes[53] << 8 | bytes[54] << 16 | (uint32_t)bytes[55] << 24, 0x80FF0000u);
    // The AND is 0xFF only if all four bytes are, which is -1 as a 32-bit word.
    EXPECT_EQ(bytes[56] & bytes[57] & bytes[58] & bytes[59], 0xFF);
    const K3DPathCurvePoint view(node);
    EXPECT_EQ(view.ScaleX(), 0.5f);
    EXPECT_EQ(view.ScaleY(), 2.0f);
    EXPECT_EQ(view.LengthScale(), 3.0f);
    EXPECT_EQ(view.Twist(), -90.0f);
    EXPECT_EQ(view.Column(), -1);
}

// A null buffer asks for the whole size and the size argument is then ignored. With a buffer, only
// 16 (the start of the header) or the exact whole size is answered; another size gives 0.
TEST(K3DPathCurve, RawDataOut)
{
    K3DPathNodeBlock empty;
    EXPECT_EQ(k3dGetPathParameterData(empty, nullptr, 0), 32u);
    // Filled with 0xEE so that a header word left unwritten differs from the zeros expected below.
    std::vector<uint8_t> emptyBlock(32, 0xEE);
    EXPECT_EQ(k3dGetPathParameterData(empty, emptyBlock.data(), 32), 32u);
    std::vector<uint8_t> expected(32, 0);
    PutWord(expected, 0, 0x300);
    // The size word is 60 × count + 16, so 16 for a path without nodes.
    PutWord(expected, 8, 16);
    EXPECT_EQ(emptyBlock, expected);

    // The fixture's text gives back the fixture's bytes.
    K3DPathNodeBlock path;
    path.SetText(path_node_fixtures::kText);
    const uint32_t nWhole = 3 * 60 + 32;
    EXPECT_EQ(k3dGetPathParameterData(path, nullptr, 12345), nWhole);
    std::vector<uint8_t> whole(nWhole, 0xEE);
    EXPECT_EQ(k3dGetPathParameterData(path, whole.data(), nWhole), nWhole);
    EXPECT_EQ(whole, Fixture());

    std::vector<uint8_t> header(16, 0xEE);
    EXPECT_EQ(k3dGetPathParameterData(path, header.data(), 16), 16u);
    EXPECT_EQ(header, std::vector<uint8_t>(whole.begin(), whole.begin() + 16));

    // 32 is the right size for an empty path only; this one needs 212. The buffer is compared in
    // full after each call, so a refusal that wrote even one byte would fail.
    for (uint32_t nSize : {0u, 4u, 15u, 17u, 32u, nWhole - 1, nWhole + 1, 0xFFFFFFFFu})
    {
        std::vector<uint8_t> untouched(nWhole + 1, 0xEE);
        EXPECT_EQ(k3dGetPathParameterData(path, untouched.data(), nSize), 0u) << nSize;
        EXPECT_EQ(untouched, std::vector<uint8_t>(nWhole + 1, 0xEE)) << nSize;
    }
}

TEST(K3DPathCurve, RawDataInTakesOnlyWholeConsistentBlocks)
{
    // A block read in rebuilds the text: the fixture's bytes give the
    // fixture's text, point for point.
    K3DPathNodeBlock path;
    // Marked first, so that the IsOutdated check below tests what reading the block does and not
    // the state of a new path.
    path.MarkChanged();
    const std::vector<uint8_t> fixture = Fixture();
    EXPECT_EQ(k3dSetPathParameterData(path, fixture.data(), (uint32_t)fixture.size()), fixture.size());
    EXPECT_EQ(path.GetCount(), 3u);
    EXPECT_FALSE(path.IsOutdated());
    EXPECT_EQ(Text(path), std::wstring(path_node_fixtures::kText));
    EXPECT_EQ(NodeBytes(path), std::vector<uint8_t>(fixture.begin() + 32, fixture.end()));

    std::vector<uint8_t> noNodes(32, 0);
    PutWord(noNodes, 0, 0x300);
    PutWord(noNodes, 8, 16);

    std::vector<uint8_t> wrongTag = fixture;
    // Byte 1 holds the 3 of the tag 0x300, so the tag becomes 0x400.
    wrongTag[1] = 4;
    // Count and size word agree with each other here, so only the real size can refuse the block:
    // four nodes need 4 × 60 + 32 = 272 bytes and 212 are given.
    std::vector<uint8_t> countTooLarge = fixture;
    PutWord(countTooLarge, 16, 4);
    PutWord(countTooLarge, 8, 4 * 60 + 16);
    std::vector<uint8_t> wrappingCount = fixture;
    // Computed in 32 bits, the block would seem to need 44 + 32 = 76 bytes and pass with 212. The
    // size word is wrapped in the same way, so it does not give the count away.
    PutWord(wrappingCount, 16, 0x04444445u); // 60 × count wraps to 44 in 32 bits
    PutWord(wrappingCount, 8, 0x04444445u * 60u + 16u);
    std::vector<uint8_t> sizeWordDisagrees = fixture;
    PutWord(sizeWordDisagrees, 8, 2 * 60 + 16);
    std::vector<uint8_t> trailing = fixture;
    // 59 bytes are one short of another node. The answer stays 212, the bytes used, and not the
    // 271 given.
    trailing.resize(fixture.size() + 59, 0x55);

    // nAnswer is the number of bytes taken, or 0 for a refusal. nCount is the node count
    // afterwards: 3 on a refusal, because each block starts with the fixture's three nodes, and 0
    // once a valid block without nodes has replaced them.
    struct Case
    {
        const char *name;
        std::vector<uint8_t> bytes;
        uint32_t nSize;
        uint32_t nAnswer;
        uint32_t nCount;
    } cases[] = {
        {"no nodes", noNodes, 32, 32, 0},
        {"bytes after the nodes", trailing, (uint32_t)trailing.size(), 212, 3},
        {"one byte short of its nodes", fixture, (uint32_t)fixture.size() - 1, 0, 3},
        {"a wrong tag", wrongTag, (uint32_t)wrongTag.size(), 0, 3},
        {"below 32 bytes", noNodes, 31, 0, 3},
        {"a count too large for the size", countTooLarge, (uint32_t)countTooLarge.size(), 0, 3},
        {"a count whose byte size wraps", wrappingCount, (uint32_t)wrappingCount.size(), 0, 3},
        {"a size word that disagrees with the count", sizeWordDisagrees, (uint32_t)sizeWordDisagrees.size(), 0, 3},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        K3DPathNodeBlock block;
        block.SetText(path_node_fixtures::kText);
        EXPECT_EQ(k3dSetPathParameterData(block, c.bytes.data(), c.nSize), c.nAnswer);
        EXPECT_EQ(block.GetCount(), c.nCount);
        if (c.nAnswer == 0)
        {
            EXPECT_EQ(Text(block), std::wstring(path_node_fixtures::kText)) << "a refused block changes nothing";
            EXPECT_EQ(NodeBytes(block), std::vector<uint8_t>(fixture.begin() + 32, fixture.end()));
        }
    }
    K3DPathNodeBlock block;
    EXPECT_EQ(k3dSetPathParameterData(block, nullptr, 32), 0u);

    // Out and in again: the same nodes and text.
    std::vector<uint8_t> out(k3dGetPathParameterData(path, nullptr, 0));
    ASSERT_EQ(k3dGetPathParameterData(path, out.data(), (uint32_t)out.size()), out.size());
    K3DPathNodeBlock again;
    EXPECT_EQ(k3dSetPathParameterData(again, out.data(), (uint32_t)out.size()), out.size());
    EXPECT_EQ(NodeBytes(again), NodeBytes(path));
    EXPECT_EQ(Text(again), Text(path));
}

TEST(K3DPathCurve, PointAtAPhase)
{
    const K3DPathNodeBlock path = StraightPath();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two segments share the phase range 0 to 1, so phase 0.25 gives 0.25 × 2 = 0.5, the middle of
    // segment 0. A joint belongs to the later segment, except that the end stays in segment 1 at
    // fraction 1. With the loop, phases from 1 to 2 run back: 1.75 acts as 0.25. Beyond 2 it is
    // clamped to the start, not folded again, and NaN counts as 0.
    struct Case
    {
        double dPhase;
        bool bLoop;
        float fX;
        uint32_t nSegment;
        double dFraction;
    } cases[] = {
        {0.0, false, 0.0f, 0, 0.0},  {0.25, false, 5.0f, 0, 0.5}, {0.5, false, 10.0f, 1, 0.0},
        {1.0, false, 20.0f, 1, 1.0}, {1.0, true, 20.0f, 1, 1.0},  {1.5, true, 10.0f, 1, 0.0},
        {1.75, true, 5.0f, 0, 0.5},  {1.5, false, 20.0f, 1, 1.0}, {-0.2, false, 0.0f, 0, 0.0},
        {2.5, true, 0.0f, 0, 0.0},   {nan, false, 0.0f, 0, 0.0},  {nan, true, 0.0f, 0, 0.0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "phase " << c.dPhase << (c.bLoop ? " looped" : ""));
        // None of these starting values is an expected result, so an output left unwritten fails
        // its check.
        K3DFloatVector v(-1, -1, -1);
        uint32_t nSegment = 99;
        double dFraction = -1;
        ASSERT_TRUE(k3dEvaluatePathAt(path, c.dPhase, c.bLoop, v, &nSegment, &dFraction));
        // A tolerance is needed because 10/3 has no exact float.
        EXPECT_NEAR(v.x, c.fX, 1e-5);
        EXPECT_EQ(v.y, 0.0f);
        EXPECT_EQ(nSegment, c.nSegment);
        EXPECT_DOUBLE_EQ(dFraction, c.dFraction);
    }

    // The point is the float Bezier evaluation of the segment found, and
    // the ends are the end points exactly.
    K3DPathNodeBlock curved;
    curved.SetText(path_node_fixtures::kText);
    K3DFloatVector segment[4], expected, v;
    ASSERT_TRUE(k3dGetPathSegment(curved, 1, segment));
    EXPECT_EQ(segment[0], K3DPathCurvePoint(*curved.GetNode(1)).Position());
    EXPECT_EQ(segment[1], K3DPathCurvePoint(*curved.GetNode(1)).OutHandle());
    EXPECT_EQ(segment[2], K3DPathCurvePoint(*curved.GetNode(2)).InHandle());
    EXPECT_EQ(segment[3], K3DPathCurvePoint(*curved.GetNode(2)).Position());
    // Three nodes make two segments, so index 2 is out of range. Segment 1 is fetched again
    // afterwards, so nothing depends on what the failed call leaves in the array.
    EXPECT_FALSE(k3dGetPathSegment(curved, 2, segment));
    ASSERT_TRUE(k3dGetPathSegment(curved, 1, segment));
    ASSERT_TRUE(k3dEvaluatePathAt(curved, 0.8, false, v));
    // The local fraction is spelled out instead of written as 0.6, because 0.8 * 2 - 1 in doubles
    // is not exactly 0.6 and the points are compared exactly.
    kglEvaluateFloatBezier(segment, 4, 0.8 * 2 - 1, expected);
    EXPECT_EQ(v, expected);
    ASSERT_TRUE(k3dEvaluatePathAt(curved, 1.0, false, v));
    EXPECT_EQ(v, K3DFloatVector(9, 8, 7));

    // Fewer than two points: no point, nothing written.
    K3DPathNodeBlock one;
    one.SetNodes(1, curved.GetNode(0));
    K3DFloatVector untouched(7, 7, 7);
    EXPECT_FALSE(k3dEvaluatePathAt(one, 0.5, false, untouched));
    EXPECT_EQ(untouched, K3DFloatVector(7, 7, 7));
    EXPECT_FALSE(k3dEvaluatePathAt(K3DPathNodeBlock(), 0.5, false, untouched));
}
