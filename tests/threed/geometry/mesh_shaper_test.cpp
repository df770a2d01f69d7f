// The mesh shaper's grid: counts of every flag combination, the index
// order of the cells, caps and loops, the grid mesh handed to a render
// buffer and the growing rule of its index array.
#include "tests/threed/support/triangle_list_capture.h"
#include "threed/geometry/k3d_mesh_shaper.h"

#include <gtest/gtest.h>
#include <vector>

using namespace KovaraGL;

namespace {

using Shaper = K3DMeshShaper;

std::vector<uint32_t> Indices(uint32_t nFlags, uint32_t nColumns, uint32_t nRows)
{
    Shaper::GridInfo info;
    std::vector<uint32_t> indices(3 * Shaper::GetGridInfo(info, nFlags, nColumns, nRows));
    if (!indices.empty())
        Shaper::MakeGridIndices(nFlags, nColumns, info, indices.data());
    return indices;
}

TEST(MeshShaperGrid, CountsOfEveryShape)
{
    struct Case
    {
        uint32_t nFlags, nColumns, nRows;
        Shaper::GridInfo expected;
    };
    const Case cases[] = {
        {0, 3, 2, {12, 12, 0, 12, 2}},
        {Shaper::gridLoopColumns, 3, 2, {16, 12, 0, 12, 2}},
        // The third band joins row 2 back to row 0.
        {Shaper::gridLoopRows, 3, 2, {18, 12, 0, 12, 3}},
        // One row of 4 between the two centres, the end centre at 5.
        {Shaper::gridCapFirst | Shaper::gridCapLast, 3, 2, {6, 6, 1, 5, 0}},
        {Shaper::gridCapFirst, 3, 0, {0, 0, 0, 0, 0}},
        {Shaper::gridCapFirst | Shaper::gridCapLast, 3, 1, {0, 0, 0, 0, 0}},
        {0, 0, 4, {0, 0, 0, 0, 0}},
        {0, 4, 0, {0, 0, 0, 0, 0}},
        // Indices beyond 32 bits count as empty.
        {0, 0xFFFFFFFFu, 2, {0, 0, 0, 0, 0}},
        {0, 70000, 70000, {0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases)
    {
        Shaper::GridInfo info{9, 9, 9, 9, 9};
        EXPECT_EQ(Shaper::GetGridInfo(info, c.nFlags, c.nColumns, c.nRows), c.expected.nTriangles)
            << c.nFlags << " " << c.nColumns << "x" << c.nRows;
        EXPECT_EQ(info.nTriangles, c.expected.nTriangles);
        EXPECT_EQ(info.nVertices, c.expected.nVertices);
        EXPECT_EQ(info.iFirst, c.expected.iFirst);
        EXPECT_EQ(info.iWrap, c.expected.iWrap);
        EXPECT_EQ(info.nBands, c.expected.nBands);
    }
}

TEST(MeshShaperGrid, IndexOrderOfCellsCapsAndLoops)
{
    EXPECT_EQ(Indices(0, 2, 1), (std::vector<uint32_t>{0, 1, 3, 1, 4, 3, 1, 2, 4, 2, 5, 4}));
    // The closing quad of a looped row after its cells.
    EXPECT_EQ(Indices(Shaper::gridLoopColumns, 1, 1), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2, 1, 0, 3, 0, 2, 3}));
    // The band after the last row leads back to the first.
    const std::vector<uint32_t> loop = Indices(Shaper::gridLoopRows, 1, 1);
    ASSERT_EQ(loop.size(), 12u);
    EXPECT_EQ(std::vector<uint32_t>(loop.begin() + 6, loop.end()), (std::vector<uint32_t>{2, 3, 0, 3, 1, 0}));
    // Fans: (0, j + 2, j + 1) first, (row + j, row + j + 1, centre) last.
    EXPECT_EQ(Indices(Shaper::gridCapFirst | Shaper::gridCapLast, 2, 2),
              (std::vector<uint32_t>{0, 2, 1, 0, 3, 2, 1, 2, 4, 2, 3, 4}));
    // Reversal keeps the first index and swaps the other two.
    const std::vector<uint32_t> plain = Indices(0, 3, 2), reversed = Indices(Shaper::gridReverse, 3, 2);
    ASSERT_EQ(plain.size(), reversed.size());
    for (size_t t = 0; t < plain.size(); t += 3)
        EXPECT_TRUE(reversed[t] == plain[t] && reversed[t + 1] == plain[t + 2] && reversed[t + 2] == plain[t + 1]);
}

TEST(MeshShaperGrid, AddGridMeshHandsTheListToTheTarget)
{
    threed_test::TriangleListCapture<threed_test::RecordingRenderSink> target;
    target.Script("AddIndexedTriangleList", 7);
    Shaper shaper;
    EXPECT_STREQ(shaper.GetClassName(), "KovaraGL::K3DMeshShaper");
    EXPECT_TRUE(shaper.IsKindOf(&NSLObject::m_RuntimeClass));
    K3DFloatVector4 vertices[6] = {};
    for (int i = 0; i < 6; ++i)
        vertices[i].x = (float)i;
    K3DMaterial *pMaterial = reinterpret_cast<K3DMaterial *>(0x1234);
    // The target's own result comes back.
    EXPECT_EQ(shaper.AddGridMesh(&target, pMaterial, 0, 2, 1, vertices, nullptr, nullptr, nullptr), 7);
    ASSERT_EQ(target.m_lists.size(), 1u);
    const auto &list = target.m_lists[0];
    EXPECT_EQ(list.pMaterial, pMaterial);
    EXPECT_EQ(list.nFlags, 0u);
    EXPECT_EQ(list.nTriangles, 4u);
    EXPECT_EQ(list.nVertices, 6u);
    EXPECT_FALSE(list.bNormals || list.bUV || list.bColors);
    EXPECT_EQ(list.positions[5].x, 5.0f);
    EXPECT_EQ(list.indices, (std::vector<uint32_t>{0, 1, 3, 1, 4, 3, 1, 2, 4, 2, 5, 4}));

    // No columns or rows: 1 and no call; nor without a target.
    EXPECT_EQ(shaper.AddGridMesh(&target, pMaterial, 0, 0, 1, vertices, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(shaper.AddGridMesh(&target, pMaterial, 0, 2, 0, vertices, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(shaper.AddGridMesh(nullptr, pMaterial, 0, 2, 1, vertices, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(target.m_lists.size(), 1u);
    EXPECT_EQ(target.m_calls.size(), 1u);
}

TEST(MeshShaperGrid, IndexArrayGrowsInStepsOf256AndNeverShrinks)
{
    threed_test::TriangleListCapture<threed_test::RecordingRenderSink> target;
    Shaper shaper;
    shaper.AddGridMesh(&target, nullptr, 0, 2, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(shaper.GetIndexArray().GetLength(), 256u);
    // 20 × 20 cells need 2400 indices.
    shaper.AddGridMesh(&target, nullptr, 0, 20, 20, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(shaper.GetIndexArray().GetLength(), 2560u);
    const uint32_t *pBuffer = shaper.GetIndexArray().GetBuffer();
    shaper.AddGridMesh(&target, nullptr, 0, 3, 3, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(shaper.GetIndexArray().GetLength(), 2560u);
    EXPECT_EQ(shaper.GetIndexArray().GetBuffer(), pBuffer);
    ASSERT_EQ(target.m_lists.size(), 3u);
    EXPECT_EQ(target.m_lists[2].indices, Indices(0, 3, 3));
}

} // namespace
