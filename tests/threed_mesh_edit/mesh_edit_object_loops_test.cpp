// The editor object's border loops (found, chained and oriented, welded
// corners), the whole-line test, the whole-patch test, the extraction of
// selected faces and the face byte rewrites.
#include "tests/threed_mesh_edit/support/mesh_edit_object_tools.h"

#include <gtest/gtest.h>

#include <set>

using namespace KovaraGL;
using namespace mesh_edit_tools;

namespace {

std::set<uint32_t> Distinct(const KSystem::KArray<Editor::PatchPoint> &loop)
{
    std::set<uint32_t> out;
    for (uint32_t i = 0; i < loop.GetLength(); ++i)
        out.insert(loop[i].index);
    return out;
}

} // namespace

TEST(MeshEditObjectLoops, BorderLoopsOfFaceSets)
{
    struct Case
    {
        const char *name;
        uint32_t flags;
        std::vector<uint32_t> faces;
        bool bExtra;
        std::vector<uint32_t> loopLengths;
    } cases[] = {
        {"one middle face", 0, {5}, false, {5}},
        {"two adjacent faces", 0, {5, 6}, false, {7}},
        {"an extra face beside", 0, {5}, true, {5}},
        {"first two face lines of a column-wrapped patch",
         Patch::flagColumnsClosed,
         {0, 1, 2, 3, 4, 5, 6, 7},
         false,
         {5, 5}},
    };
    for (const Case &k : cases)
    {
        Object object;
        Patch *pPatch = AddGrid(object, 4, 4, k.flags);
        std::vector<Editor::PatchFace> faces = FacesOf(pPatch, k.faces);
        if (k.bExtra)
        {
            const K3DFloatVector p[3] = {K3DFloatVector(5, 0, 0), K3DFloatVector(6, 0, 0), K3DFloatVector(5, 1, 0)};
            pPatch->InsertExtraPoints(0, p, 3);
            const uint32_t corners[3] = {16, 17, 18};
            pPatch->InsertExtraTriangle(0, 1, corners);
            faces.push_back(Editor::PatchFace{pPatch, 16});
        }
        const K3DPatchFaceSet set = FaceSetOf(faces);
        Object::LoopList loops;
        object.FindBorderLoops(loops, set);
        ASSERT_EQ(k.loopLengths.size(), loops.GetLength()) << k.name;
        for (uint32_t i = 0; i < loops.GetLength(); ++i)
        {
            const KSystem::KArray<Editor::PatchPoint> &loop = *loops[i];
            ASSERT_EQ(k.loopLengths[i], loop.GetLength()) << k.name << " " << i;
            EXPECT_TRUE(loop[0] == loop[loop.GetLength() - 1]) << k.name;
            EXPECT_EQ(loop.GetLength() - 1, Distinct(loop).size()) << k.name;
            // The selected faces lie on side 1 of every join (on a ring, the
            // join across the wrap has its sides the other way round, so
            // the majority decides).
            uint32_t nSide1 = 0;
            for (uint32_t j = 0; j + 1 < loop.GetLength(); ++j)
            {
                uint32_t pair[2];
                ASSERT_TRUE(pPatch->GetEdgeFaces(pair, loop[j].index, loop[j + 1].index)) << k.name;
                nSide1 += set.Find(Editor::PatchFace{pPatch, pair[1]}) >= 0 ? 1 : 0;
            }
            EXPECT_EQ(loop.GetLength() - (k.flags != 0 ? 2 : 1), nSide1) << k.name;
        }
        if (k.flags != 0)
        {
            // One ring around point line 0, one around point line 2; the
            // repeated entry does not keep them from counting as lines.
            std::set<uint32_t> lines;
            for (uint32_t i = 0; i < loops.GetLength(); ++i)
            {
                Editor::PatchLine line{};
                ASSERT_TRUE(Object::GetLoopLine(line, *loops[i]));
                EXPECT_EQ(0, line.direction);
                lines.insert(line.index);
            }
            EXPECT_EQ((std::set<uint32_t>{0, 2}), lines);
        }
    }
    Object object;
    Object::LoopList loops;
    object.FindBorderLoops(loops, K3DPatchFaceSet());
    EXPECT_EQ(0u, loops.GetLength());
}

TEST(MeshEditObjectLoops, WeldedBorderEdgesAreNoBorder)
{
    // Two 3 × 3 grids side by side, the last column of A welded point by
    // point to the first column of B.
    Object object;
    Patch *pA = AddGrid(object, 3, 3, 0, L"a");
    Patch *pB = AddGrid(object, 3, 3, 0, L"b");
    for (uint32_t p = 0; p < 9; ++p)
    {
        K3DFloatVector q = pA->GetPosition(p);
        q.x += 2;
        pB->SetPosition(p, q);
    }
    for (uint32_t l = 0; l < 3; ++l)
    {
        K3DPatchPointSet pair;
        pair.Add(Editor::PatchPoint{pA, pA->PointIndex(2, l)});
        pair.Add(Editor::PatchPoint{pB, pB->PointIndex(0, l)});
        pair.Sort();
        object.K3DMeshEditor::ShrinkPoints(pair, 0);
    }
    const auto seamJoins = [&](const Object::LoopList &loops) {
        uint32_t n = 0;
        for (uint32_t i = 0; i < loops.GetLength(); ++i)
            for (uint32_t j = 0; j + 1 < loops[i]->GetLength(); ++j)
            {
                const Editor::PatchPoint &a = (*loops[i])[j], &b = (*loops[i])[j + 1];
                const uint32_t seamColumn = a.patch == pA ? 2 : 0;
                n += a.index % 3 == seamColumn && b.index % 3 == seamColumn ? 1 : 0;
            }
        return n;
    };
    // A alone: its seam column is part of its border.
    Object::LoopList aloneLoops;
    object.FindBorderLoops(aloneLoops, FaceSetOf(FacesOf(pA, {0, 1, 3, 4})));
    ASSERT_EQ(1u, aloneLoops.GetLength());
    EXPECT_EQ(9u, aloneLoops[0]->GetLength());
    EXPECT_EQ(2u, seamJoins(aloneLoops));
    // Faces on both sides: the welded edges lie inside the region.
    std::vector<Editor::PatchFace> both = FacesOf(pA, {1, 4});
    for (const Editor::PatchFace &f : FacesOf(pB, {0, 3}))
        both.push_back(f);
    Object::LoopList bothLoops;
    object.FindBorderLoops(bothLoops, FaceSetOf(both));
    EXPECT_EQ(0u, seamJoins(bothLoops));
}

TEST(MeshEditObjectLoops, LineTestWholePatchAndExtraction)
{
    Object object;
    Patch *pPatch = AddGrid(object, 4, 4);
    const auto loopOf = [pPatch](const std::vector<uint32_t> &points) {
        KSystem::KArray<Editor::PatchPoint> loop;
        for (uint32_t p : points)
            loop.Add(Editor::PatchPoint{pPatch, p});
        return loop;
    };
    struct Case
    {
        const char *name;
        std::vector<uint32_t> points;
        bool bLine;
        int direction;
        uint32_t index;
    } cases[] = {
        {"line 3", {12, 13, 14, 15}, true, 0, 3}, {"line 3 closed", {12, 13, 14, 15, 12}, true, 0, 3},
        {"column 2", {2, 6, 10, 14}, true, 1, 2}, {"leaving the line", {12, 13, 9, 15}, false, 0, 0},
        {"too short", {12, 13, 14}, false, 0, 0},
    };
    for (const Case &k : cases)
    {
        Editor::PatchLine line{9, 9, nullptr};
        EXPECT_EQ(k.bLine, Object::GetLoopLine(line, loopOf(k.points))) << k.name;
        if (k.bLine)
        {
            EXPECT_EQ(k.direction, line.direction) << k.name;
            EXPECT_EQ(k.index, line.index) << k.name;
            EXPECT_EQ(pPatch, line.patch) << k.name;
        }
    }

    EXPECT_FALSE(Object::IsPatchWhollySelected(pPatch, FaceSetOf(FacesOf(pPatch, {0, 1, 2, 4, 5, 6, 8, 9}))));
    pPatch->SetFaceByte(10, 0);
    EXPECT_TRUE(Object::IsPatchWhollySelected(pPatch, FaceSetOf(FacesOf(pPatch, {0, 1, 2, 4, 5, 6, 8, 9}))));

    // Columns 1 and 2 of face line 1 of a 5 × 4 patch.
    Patch *pWide = AddGrid(object, 5, 4);
    pWide->SetFaceByte(7, 255);
    const K3DPatchFaceSet set = FaceSetOf(FacesOf(pWide, {6, 7}));
    uint32_t c0 = 99, l0 = 99;
    Patch *pCut = object.ExtractSelectedFaces(c0, l0, pWide, set);
    ASSERT_NE(nullptr, pCut);
    EXPECT_EQ(1u, c0);
    EXPECT_EQ(1u, l0);
    EXPECT_EQ(3u, pCut->GetColumnCount());
    EXPECT_EQ(2u, pCut->GetLineCount());
    const uint8_t bytes[6] = {1, 255, 0, 0, 0, 0};
    for (uint32_t f = 0; f < 6; ++f)
        EXPECT_EQ(bytes[f], pCut->GetFaceByte(f)) << f;
    EXPECT_TRUE(pCut->GetPosition(0) == pWide->GetPosition(1, 1));
    EXPECT_TRUE(pCut->GetPosition(5) == pWide->GetPosition(3, 2));
    EXPECT_EQ(pWide->GetName(), pCut->GetName());
    EXPECT_EQ("", mesh_edit_fixtures::PatchFault(*pCut));
    delete pCut;
    EXPECT_EQ(nullptr, object.ExtractSelectedFaces(c0, l0, pPatch, set));

    // Faces across the wrap of a closed patch: the rectangle's last column
    // holds the wrapped-around points.
    Patch *pRing = AddGrid(object, 4, 3, Patch::flagColumnsClosed);
    Patch *pAround = object.ExtractSelectedFaces(c0, l0, pRing, FaceSetOf(FacesOf(pRing, {0, 1, 2, 3})));
    ASSERT_NE(nullptr, pAround);
    ASSERT_EQ(5u, pAround->GetColumnCount());
    for (uint32_t l = 0; l < 2; ++l)
        EXPECT_TRUE(pAround->GetPosition(4, l) == pRing->GetPosition(0, l)) << l;
    EXPECT_EQ(1, pAround->GetFaceByte(3));
    delete pAround;

    // The hide ignores its value; the other rewrite writes its value outside
    // the set, valid grid faces only.
    Object::HideSelectedFaces(pWide, 7, set);
    EXPECT_EQ(0, pWide->GetFaceByte(6));
    EXPECT_EQ(0, pWide->GetFaceByte(7));
    EXPECT_EQ(1, pWide->GetFaceByte(8));
    Object::SetUnselectedFaceBytes(pWide, 3, set);
    EXPECT_EQ(3, pWide->GetFaceByte(8));
    EXPECT_EQ(0, pWide->GetFaceByte(6));
    EXPECT_EQ(1, pWide->GetFaceByte(4)); // column 4 of an open patch is no face
}
