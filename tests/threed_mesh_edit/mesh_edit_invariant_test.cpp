// Random sequences of low-level, grid and welding edits on generated models (open
// grids, tubes, spheres with welded poles, two patches joined by seams):
// after every edit every invariant of the patches and the model holds, a
// line swapped twice gives back the patch, and a deep copy of the result
// equals it field by field with its seams on the copies.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>

using namespace KovaraGL;
using mesh_edit_fixtures::EditorFault;
using mesh_edit_fixtures::MakeGrid;
using mesh_edit_fixtures::SameArray;
using mesh_edit_fixtures::SamePatch;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;

namespace {

// Runs 500 random sequences of 20 edits on small generated models and checks the whole model after
// each edit. MakeModel builds one of four shapes, and Edit draws a patch, an operation and its
// arguments from the shared generator. Many arguments lie at or past the end, so the editing
// methods must cope with them without breaking an invariant. Each edit starts from the result of
// the one before, and a copy of the final model is compared with its source.
Patch *NewGrid(Editor &editor, uint32_t W, uint32_t H, uint32_t flags)
{
    Patch *pPatch = editor.CreatePatch();
    MakeGrid(*pPatch, W, H, flags, editor.GetWeightLayerCount());
    editor.AddPatch(pPatch);
    return pPatch;
}

// Joins the points of one grid line into a single degenerate set, which turns the end of a tube
// into a pole.
void WeldLine(Patch &patch, uint32_t line)
{
    std::vector<uint32_t> points;
    for (uint32_t c = 0; c < patch.m_nColumns; ++c)
        points.push_back(patch.PointIndex(c, line));
    patch.MakeDegenerateSet(0, points.data(), (uint32_t)points.size());
}

void MakeModel(Editor &editor, int kind, std::mt19937 &r)
{
    // The layer comes before any grid because NewGrid passes the current layer count to MakeGrid.
    editor.InsertWeightLayer(0, L"w");
    switch (kind)
    {
    case 0:
        NewGrid(editor, 1 + r() % 5, 1 + r() % 5, 0);
        break;
    case 1:
        NewGrid(editor, 3 + r() % 4, 2 + r() % 4, Patch::flagColumnsClosed);
        break;
    case 2: {
        // There are at least three lines, so the two welded lines are never the same one and an
        // unwelded line stays between them.
        Patch *pSphere = NewGrid(editor, 3 + r() % 4, 3 + r() % 3, Patch::flagColumnsClosed);
        WeldLine(*pSphere, 0);
        WeldLine(*pSphere, pSphere->m_nLines - 1);
        break;
    }
    default: {
        Patch *p = NewGrid(editor, 3, 2 + r() % 3, 0);
        // The second grid takes its line count from the first, so every l below is valid in both.
        // Column 2, the last of three, meets column 0 of the neighbour.
        Patch *q = NewGrid(editor, 3, p->m_nLines, 0);
        for (uint32_t l = 0; l < p->m_nLines; ++l)
        {
            const Editor::PatchPoint points[] = {{p, p->PointIndex(2, l)}, {q, q->PointIndex(0, l)}};
            editor.m_seams.AddSeam(0, points, 2);
        }
        break;
    }
    }
}

// Gives a number from 0 to n - 1, and 0 for n = 0 instead of dividing by zero. That 0 then names
// nothing, so callers either check for emptiness first or hand the edit an index it must tolerate.
uint32_t Below(std::mt19937 &r, uint32_t n)
{
    return n == 0 ? 0 : (uint32_t)(r() % n);
}

// One random low-level edit; the text names it for the failure message.
const char *Edit(Editor &editor, std::mt19937 &r)
{
    Patch &patch = *editor.GetPatchAt(Below(r, editor.GetPatchCount()));
    const uint32_t P = patch.GetPointCount(), W = patch.m_nColumns, G = patch.GetGridPointCount();
    // The draw gives 0 to 20: 0 to 19 have their own case and 20 falls to the default, so a new
    // case needs a larger modulus.
    switch (r() % 21)
    {
    case 0: {
        const K3DFloatVector positions[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
        patch.InsertExtraPoints(Below(r, P - G + 1), positions, 1 + r() % 3);
        return "insert extra points";
    }
    case 1:
        patch.RemoveExtraPoints(Below(r, P - G + 1), 1 + r() % 3);
        return "remove extra points";
    case 2:
        // A grid line with its faces, in step with the extra triangles.
        patch.InsertPoints(G, W);
        // Both calls use the old G, the first index after the last line. With 4 columns and 3
        // lines, points and faces 12 to 15 are added, and raising the line count to 4 makes the
        // grid size match them.
        patch.InsertFaces(G, W);
        ++patch.m_nLines;
        return "insert a grid line";
    case 3:
        if (patch.m_nLines > 1)
        {
            patch.RemovePoints(G - W, W);
            patch.RemoveFaces(G - W, W);
            --patch.m_nLines;
        }
        return "remove a grid line";
    case 4:
        if (P != 0)
        {
            const uint32_t corners[3] = {Below(r, P), Below(r, P), Below(r, P)};
            patch.InsertExtraTriangle(Below(r, patch.GetExtraTriangleCount() + 3), 1, corners);
        }
        return "insert an extra triangle";
    case 5:
        patch.RemoveExtraTriangle(Below(r, patch.GetExtraTriangleCount() + 1));
        return "remove an extra triangle";
    case 6:
        editor.InsertWeightLayer(Below(r, editor.GetWeightLayerCount() + 2), L"n");
        return "insert a weight layer";
    case 7:
        editor.RemoveWeightLayers(Below(r, editor.GetWeightLayerCount() + 1), 1 + r() % 2);
        return "remove weight layers";
    case 8:
        editor.SwapWeightLayers(Below(r, editor.GetWeightLayerCount() + 1), Below(r, editor.GetWeightLayerCount()));
        return "swap weight layers";
    case 9:
        if (P != 0)
        {
            // Distinct points only: a point belongs to one set.
            uint32_t chosen[4], nChosen = 0;
            const uint32_t n = 1 + r() % 4;
            for (uint32_t i = 0; i < n; ++i)
            {
                const uint32_t point = Below(r, P);
                bool bSeen = false;
                for (uint32_t k = 0; k < nChosen; ++k)
                    bSeen = bSeen || chosen[k] == point;
                // A repeated draw is dropped, not replaced: 5, 2, 5 gives the two points 5 and 2.
                if (!bSeen)
                    chosen[nChosen++] = point;
            }
            patch.MakeDegenerateSet(0, chosen, nChosen);
        }
        return "make a degenerate set";
    case 10:
        patch.ReleaseDegeneratedPoint(Below(r, P));
        return "release a degenerated point";
    case 11: {
        Editor::PatchPoint points[3];
        uint32_t n = 0;
        // The limit is drawn anew at every check but never exceeds 3, so the body runs one to
        // three times and n stays within the array.
        for (uint32_t i = 0; i < 1 + r() % 3; ++i)
        {
            Patch *pPatch = editor.GetPatchAt(Below(r, editor.GetPatchCount()));
            if (pPatch->GetPointCount() != 0)
                points[n++] = Editor::PatchPoint{pPatch, Below(r, pPatch->GetPointCount())};
        }
        editor.m_seams.AddSeam(0, points, n);
        return "add a seam";
    }
    case 12:
        // Each index is at or past the point count; with 12 points the positions tried are 12 to
        // 14.
        patch.SetPosition(P + r() % 3, K3DFloatVector(1, 1, 1));
        patch.SetUV(P + r() % 3, 0.5f, 0.5f);
        patch.SetWeight(patch.GetPointCount() + r() % 2, Below(r, editor.GetWeightLayerCount()), 0.25f);
        return "point setters past the end";
    case 13:
        patch.InsertLine(Below(r, patch.m_nLines + 2), 0.25f);
        return "insert a line";
    case 14:
        patch.InsertColumn(Below(r, W + 2), 0.75f);
        return "insert a column";
    case 15:
        patch.RemoveLine(Below(r, patch.m_nLines + 1));
        return "remove a line";
    case 16:
        patch.RemoveColumn(Below(r, W + 1));
        return "remove a column";
    case 17: {
        // Twice gives back the patch and the seams field for field.
        const uint32_t a = Below(r, patch.m_nLines + 1), b = Below(r, patch.m_nLines);
        Patch before(nullptr);
        before.CopyFrom(patch);
        Editor::SeamList seams;
        seams.Assign(editor.m_seams);
        patch.SwapLine(a, b);
        patch.SwapLine(a, b);
        // The two failure texts contain the word "changed", which the test searches for, so no
        // text of an ordinary edit may contain it.
        if (!SamePatch(before, patch))
            return "swap a line twice: the patch changed";
        for (uint32_t i = 0; i < seams.GetLength(); ++i)
            if (!SameArray(seams[i]->points, editor.m_seams[i]->points))
                return "swap a line twice: the seams changed";
        // A third swap leaves the lines exchanged, so the later steps run on the swapped patch.
        patch.SwapLine(a, b);
        return "swap a line";
    }
    case 18: {
        K3DPatchPointSet points;
        for (uint32_t i = 0; i < 1 + r() % 4; ++i)
        {
            Patch *pPatch = editor.GetPatchAt(Below(r, editor.GetPatchCount()));
            if (pPatch->GetPointCount() != 0)
                points.Insert(Editor::PatchPoint{pPatch, Below(r, pPatch->GetPointCount())});
        }
        editor.ShrinkPoints(points, r() % 2);
        return "shrink points";
    }
    case 19:
        if (P != 0)
            editor.UntiShrinkPoints(Editor::PatchPoint{&patch, Below(r, P)});
        return "release shrunk points";
    default:
        patch.SetFaceByte(patch.m_faceMap.GetLength() + r() % 3, 0xFF);
        patch.SetFaceShift(patch.m_faceShift.GetLength() + r() % 2, 1);
        return "face setters past the end";
    }
}

} // namespace

TEST(MeshEditInvariants, RandomEditSequencesKeepEveryInvariant)
{
    // The fixed seed makes a run repeatable, but one generator serves all sequences, so a late
    // sequence is reached only by replaying those before it.
    std::mt19937 random(204);
    for (int sequence = 0; sequence < 500; ++sequence)
    {
        Editor editor;
        const int kind = sequence % 4;
        MakeModel(editor, kind, random);
        // Checks the model before any edit, so a fault in the generated shape is not blamed on
        // step 0.
        ASSERT_EQ("", EditorFault(editor)) << "model " << kind;
        for (int step = 0; step < 20; ++step)
        {
            const char *pszEdit = Edit(editor, random);
            // Tested before the general checks, since a patch altered by a double swap can still
            // satisfy every invariant.
            ASSERT_EQ(nullptr, std::strstr(pszEdit, "changed")) << "sequence " << sequence << ": " << pszEdit;
            ASSERT_EQ("", EditorFault(editor)) << "sequence " << sequence << " step " << step << ": " << pszEdit;
            ASSERT_TRUE(editor.ValidateAllDegenerateSets()) << "sequence " << sequence << ": " << pszEdit;
        }
        Editor copy;
        ASSERT_EQ(0, copy.CopyFrom(editor));
        ASSERT_EQ("", EditorFault(copy)) << "copy of sequence " << sequence;
        ASSERT_EQ(editor.GetPatchCount(), copy.GetPatchCount());
        for (uint32_t i = 0; i < editor.GetPatchCount(); ++i)
            ASSERT_TRUE(SamePatch(*editor.GetPatchAt(i), *copy.GetPatchAt(i))) << "sequence " << sequence;
        ASSERT_EQ(editor.m_seams.GetLength(), copy.m_seams.GetLength());
        for (uint32_t s = 0; s < editor.m_seams.GetLength(); ++s)
        {
            const Editor::Seam &a = *editor.m_seams[s], &b = *copy.m_seams[s];
            ASSERT_EQ(a.flags, b.flags);
            ASSERT_EQ(a.points.GetLength(), b.points.GetLength());
            for (uint32_t i = 0; i < a.points.GetLength(); ++i)
            {
                // The copy has its own patch objects, so the pointers differ; seams are matched by
                // the patch's index within its own model.
                EXPECT_EQ(editor.GetPatchIndex(a.points[i].patch), copy.GetPatchIndex(b.points[i].patch));
                EXPECT_EQ(a.points[i].index, b.points[i].index);
            }
        }
        for (uint32_t k = 0; k < editor.GetWeightLayerCount(); ++k)
            EXPECT_EQ(0, std::memcmp(editor.GetWeightLayerInfo(k), copy.GetWeightLayerInfo(k),
                                     sizeof(Editor::WeightLayerInfo)));
    }
}
