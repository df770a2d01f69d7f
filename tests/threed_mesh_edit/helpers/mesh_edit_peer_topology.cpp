// The topology dump of mesh_edit_peer_dump (mesh_edit_peer_dump topology OUT
// COUNT): COUNT random sequences of the editor object's geometry tools and
// grid edits on generated models (open grids, tubes, spheres with welded
// poles, two patches welded along a border), and COUNT sequences of the
// tools on disk-shaped regions whose change of the welded surface's Euler
// characteristic and boundary loops is known.
//
// Lines: "seq SEED KIND" (KIND random or table); per state "step NAME DCHI
// DLOOPS" (the expected changes, "x" when not checked), per patch "patch
// POINTS", "c" with the weld class of every point (the smallest model-wide
// point number welded to it), "t A B C" per visible triangle of
// BuildTriangles, then "seam PATCH:POINT..." per seam and "fault TEXT" when
// an invariant of the model fails; "end" closes the state.  After a cut-out
// sweep of a table sequence the swept patch is moved by (0, 0, 1) and
// updated, and every column of its wall gives "wall" with the wall's two
// points and the points they are welded to (the swept patch and the
// surface), positions as the hexadecimal of their float bits ("missing"
// when a weld is not found).
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/support/threed_mesh_edit/mesh_edit_models.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using KovaraGL::K3DMeshEditor;
using KovaraGL::K3DMeshEditorObject;
using Patch = K3DMeshEditor::Patch;
using Object = K3DMeshEditorObject;

int DumpTopology(std::FILE *pFile, uint32_t nCount);

namespace {

unsigned FloatBits(float value)
{
    unsigned bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float Random(std::mt19937 &r, float lo, float hi)
{
    return mesh_edit_models::Uniform(r, lo, hi);
}

uint32_t Pick(std::mt19937 &r, uint32_t n)
{
    return n == 0 ? 0 : r() % n;
}

Patch *AddPatch(Object &object, uint32_t W, uint32_t H, uint32_t flags, const wchar_t *pwszName)
{
    Patch *pPatch = object.CreatePatch();
    pPatch->SetName(pwszName);
    pPatch->SetFlags(flags);
    pPatch->SetSize(W, H);
    object.AddPatch(pPatch);
    return pPatch;
}

Patch *AddOpenGrid(Object &object, std::mt19937 &r, uint32_t W, uint32_t H, float x0, const wchar_t *pwszName)
{
    Patch *pPatch = AddPatch(object, W, H, 0, pwszName);
    for (uint32_t l = 0; l < H; ++l)
        for (uint32_t c = 0; c < W; ++c)
            pPatch->SetPosition(c, l, K3DFloatVector(x0 + (float)c, (float)l, Random(r, -0.1f, 0.1f)));
    return pPatch;
}

// Columns closed around the z axis; with poles the first and last lines
// shrink to a point each and are welded there.
Patch *AddRound(Object &object, std::mt19937 &r, bool bPoles, const wchar_t *pwszName)
{
    const uint32_t W = 4 + Pick(r, 3), H = 4 + Pick(r, 3);
    Patch *pPatch = AddPatch(object, W, H, Patch::flagColumnsClosed, pwszName);
    for (uint32_t l = 0; l < H; ++l)
    {
        const float a = bPoles ? 3.14159265f * (float)l / (float)(H - 1) : 0.0f;
        const float radius = bPoles ? std::sin(a) : 1.0f, z = bPoles ? -std::cos(a) : (float)l;
        for (uint32_t c = 0; c < W; ++c)
        {
            const float b = 6.2831853f * (float)c / (float)W;
            pPatch->SetPosition(c, l, K3DFloatVector(radius * std::cos(b), radius * std::sin(b), z));
        }
    }
    if (bPoles)
    {
        mesh_edit_models::WeldGridLine(*pPatch, 0);
        mesh_edit_models::WeldGridLine(*pPatch, H - 1);
        for (uint32_t c = 0; c < W; ++c)
        {
            pPatch->SetPosition(c, 0, K3DFloatVector(0, 0, -1));
            pPatch->SetPosition(c, H - 1, K3DFloatVector(0, 0, 1));
        }
    }
    return pPatch;
}

// Two open grids side by side, the last column of the first welded point by
// point to the first column of the second.
void AddSeamed(Object &object, std::mt19937 &r)
{
    const uint32_t H = 3 + Pick(r, 3);
    Patch *pA = AddOpenGrid(object, r, 3 + Pick(r, 3), H, 0, L"left");
    Patch *pB = AddOpenGrid(object, r, 3 + Pick(r, 3), H, (float)(pA->GetColumnCount() - 1), L"right");
    for (uint32_t l = 0; l < H; ++l)
    {
        pB->SetPosition(0, l, pA->GetPosition(pA->GetColumnCount() - 1, l));
        KovaraGL::K3DPatchPointSet pair;
        pair.Add(K3DMeshEditor::PatchPoint{pA, pA->PointIndex(pA->GetColumnCount() - 1, l)});
        pair.Add(K3DMeshEditor::PatchPoint{pB, pB->PointIndex(0, l)});
        pair.Sort();
        object.K3DMeshEditor::ShrinkPoints(pair, 0);
    }
}

// Model-wide point numbers: patch i's points from offset[i] on.
void WriteState(std::FILE *pFile, const Object &object, const char *pszStep, const char *pszChi, const char *pszLoops)
{
    std::fprintf(pFile, "step %s %s %s\n", pszStep, pszChi, pszLoops);
    std::vector<uint32_t> offsets;
    uint32_t nTotal = 0;
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
    {
        offsets.push_back(nTotal);
        nTotal += object.GetPatchAt(i)->GetPointCount();
    }
    KSystem::KArray<K3DMeshEditor::PatchPoint> group;
    K3DMeshEditor::PatchMesh mesh;
    std::string fault;
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
    {
        const Patch *pPatch = object.GetPatchAt(i);
        const uint32_t P = pPatch->GetPointCount();
        std::fprintf(pFile, "patch %u\nc", P);
        for (uint32_t p = 0; p < P; ++p)
        {
            uint32_t cls = offsets[i] + p;
            group.RemoveAll();
            if (object.CollectWeldedPoints(group, K3DMeshEditor::PatchPoint{const_cast<Patch *>(pPatch), p}))
                for (uint32_t k = 0; k < group.GetLength(); ++k)
                {
                    const int at = object.GetPatchIndex(group[k].patch);
                    if (at < 0 || group[k].index >= group[k].patch->GetPointCount())
                        fault = "a weld names a point outside the model";
                    else if (offsets[(uint32_t)at] + group[k].index < cls)
                        cls = offsets[(uint32_t)at] + group[k].index;
                }
            std::fprintf(pFile, " %u", cls);
        }
        std::fprintf(pFile, "\n");
        pPatch->BuildTriangles(mesh);
        for (uint32_t t = 0; t + 3 <= mesh.indices.GetLength(); t += 3)
        {
            const uint32_t face = Object::FaceOfTriangle(*pPatch, t / 3);
            if (pPatch->GetFaceByte(face) == 0)
                continue;
            std::fprintf(pFile, "t %u %u %u\n", mesh.indices[t], mesh.indices[t + 1], mesh.indices[t + 2]);
        }
    }
    for (uint32_t s = 0; s < object.GetSeams().GetLength(); ++s)
    {
        const K3DMeshEditor::Seam &seam = *object.GetSeams()[s];
        std::fprintf(pFile, "seam");
        for (uint32_t k = 0; k < seam.points.GetLength(); ++k)
            std::fprintf(pFile, " %d:%u", object.GetPatchIndex(seam.points[k].patch), seam.points[k].index);
        std::fprintf(pFile, "\n");
    }
    if (fault.empty())
        fault = mesh_edit_fixtures::EditorFault(object);
    if (!fault.empty())
        std::fprintf(pFile, "fault %s\n", fault.c_str());
    std::fprintf(pFile, "end\n");
}

// A random rectangle of grid faces of the patch (an empty choice for a
// patch without faces).
void SelectRandomFaces(Object &object, Patch *pPatch, std::mt19937 &r)
{
    KSystem::KArray<K3DMeshEditor::PatchFace> faces;
    const uint32_t FC = pPatch->GetColumnCount() * pPatch->GetLineCount() == 0 ? 0 : pPatch->GetFaceColumnCount();
    const uint32_t FL = FC == 0 ? 0 : pPatch->GetFaceLineCount();
    if (FC != 0 && FL != 0)
    {
        const uint32_t c0 = Pick(r, FC), l0 = Pick(r, FL);
        const uint32_t w = 1 + Pick(r, FC - c0), h = 1 + Pick(r, FL - l0);
        for (uint32_t l = l0; l < l0 + h; ++l)
            for (uint32_t c = c0; c < c0 + w; ++c)
                faces.Add(K3DMeshEditor::PatchFace{pPatch, pPatch->PointIndex(c, l)});
    }
    object.SetSelectFaces(faces);
    object.UpdateSelectionFromFaces();
}

void SelectRandomPoints(Object &object, std::mt19937 &r)
{
    KovaraGL::K3DSelectPointSet points;
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
    {
        Patch *pPatch = object.GetPatchAt(i);
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
            if (r() % 4 == 0)
                points.Add(K3DMeshEditor::SelectPoint{pPatch, p, (float)(1 + r() % 4) * 0.25f});
    }
    points.Sort();
    object.SetSelectPoints(points);
    object.UpdateSelectionFromPoints();
}

const char *const randomSteps[] = {"sweep",       "sweep_back",    "separate",    "hatch",         "shrink",
                                   "weld",        "release",       "transform",   "align",         "split",
                                   "insert_line", "insert_column", "remove_line", "remove_column", "swap_line"};

void RandomStep(Object &object, int op, std::mt19937 &r)
{
    Patch *pPatch = object.GetPatchCount() != 0 ? object.GetPatchAt(Pick(r, object.GetPatchCount())) : nullptr;
    if (pPatch == nullptr)
        return;
    switch (op)
    {
    case 0:
    case 1:
        SelectRandomFaces(object, pPatch, r);
        object.SweepFaces(op == 1, &object);
        break;
    case 2: {
        SelectRandomFaces(object, pPatch, r);
        const KovaraGL::K3DPatchFaceSet faces = object.GetSelectFaces();
        object.SeparateFaces(faces, &object);
        break;
    }
    case 3: {
        const int32_t direction = (int32_t)(r() % 2);
        const uint32_t n = direction == 0 ? pPatch->GetLineCount() : pPatch->GetColumnCount();
        object.HatchLine(K3DMeshEditor::PatchLine{direction, Pick(r, n + 1), pPatch}, &object);
        break;
    }
    case 4:
        SelectRandomPoints(object, r);
        object.ShrinkSelectedPoints(0, &object);
        break;
    case 5:
        SelectRandomPoints(object, r);
        object.WeldNearPoints(Object::WeldParam{(int)(r() % 3), Random(r, 0, 1.5f)}, 0, &object);
        break;
    case 6:
        SelectRandomPoints(object, r);
        object.UntiShrinkSelectedPoints(&object);
        break;
    case 7:
        SelectRandomPoints(object, r);
        object.TransformSelectedPoints(K3DFloatMatrix(1, 1, 1), K3DFloatVector(0, 0, Random(r, -1, 1)), &object);
        break;
    case 8:
        SelectRandomPoints(object, r);
        object.AlignSelectedPoints(Object::AlignParam{(int)(r() % 5), (int)(r() % 4), 0.5f}, &object);
        break;
    case 9:
        SelectRandomPoints(object, r);
        object.SplitSharedExtraPoints(0);
        break;
    case 10:
        object.InsertLine(pPatch, Pick(r, pPatch->GetLineCount() + 2), Random(r, 0, 1));
        break;
    case 11:
        object.InsertColumn(pPatch, Pick(r, pPatch->GetColumnCount() + 2), Random(r, 0, 1));
        break;
    case 12:
        object.RemoveLine(pPatch, Pick(r, pPatch->GetLineCount() + 1));
        break;
    case 13:
        object.RemoveColumn(pPatch, Pick(r, pPatch->GetColumnCount() + 1));
        break;
    default:
        object.SwapLine(pPatch, Pick(r, pPatch->GetLineCount()), Pick(r, pPatch->GetLineCount()));
        break;
    }
}

void RandomSequence(std::FILE *pFile, uint32_t seed)
{
    std::mt19937 r(seed);
    Object object;
    const int kind = (int)(seed % 5);
    if (kind == 0)
        AddOpenGrid(object, r, 3 + Pick(r, 4), 3 + Pick(r, 4), 0, L"grid");
    else if (kind == 1)
        AddRound(object, r, false, L"tube");
    else if (kind == 2)
        AddRound(object, r, true, L"sphere");
    else if (kind == 3)
        AddSeamed(object, r);
    else
        mesh_edit_models::MakeModel(object, seed);
    std::fprintf(pFile, "seq %u random\n", seed);
    WriteState(pFile, object, "start", "x", "x");
    for (int step = 0; step < 8; ++step)
    {
        const int op = (int)(r() % (sizeof randomSteps / sizeof randomSteps[0]));
        RandomStep(object, op, r);
        WriteState(pFile, object, randomSteps[op], "x", "x");
    }
    std::fprintf(pFile, "done\n");
}

// Whether the patch is welded to nothing (no degenerate set, no seam entry)
// and shows every face.
bool IsFree(const Object &object, const Patch *pPatch)
{
    for (uint32_t s = 0; s < pPatch->GetDegenerateSets().GetSetCount(); ++s)
    {
        K3DMeshEditor::DegenerateSet entry;
        if (pPatch->GetDegenerateSets().GetSet(entry, s) != nullptr && entry.count != 0)
            return false;
    }
    for (uint32_t s = 0; s < object.GetSeams().GetLength(); ++s)
        for (uint32_t k = 0; k < object.GetSeams()[s]->points.GetLength(); ++k)
            if (object.GetSeams()[s]->points[k].patch == pPatch)
                return false;
    for (uint32_t f = 0; f < pPatch->GetFaceCount(); ++f)
        if (pPatch->IsValidFace(f) && pPatch->GetFaceByte(f) == 0)
            return false;
    return true;
}

bool AllFacesVisible(const Patch *pPatch)
{
    for (uint32_t f = 0; f < pPatch->GetFaceCount(); ++f)
        if (pPatch->IsValidFace(f) && pPatch->GetFaceByte(f) == 0)
            return false;
    return true;
}

// A rectangle of the grid's faces that stays clear of the grid's border and
// of every hidden face by one face all round (so that it is a disk inside
// untouched surface); false when the tries find none.
bool SelectDisk(Object &object, Patch *pGrid, std::mt19937 &r)
{
    const uint32_t FC = pGrid->GetFaceColumnCount(), FL = pGrid->GetFaceLineCount();
    for (int attempt = 0; attempt < 40 && FC > 2 && FL > 2; ++attempt)
    {
        const uint32_t c0 = 1 + Pick(r, FC - 2), l0 = 1 + Pick(r, FL - 2);
        const uint32_t w = 1 + Pick(r, 3), h = 1 + Pick(r, 3);
        if (c0 + w + 1 > FC || l0 + h + 1 > FL)
            continue;
        bool bClear = true;
        for (uint32_t l = l0 - 1; l <= l0 + h && bClear; ++l)
            for (uint32_t c = c0 - 1; c <= c0 + w && bClear; ++c)
                bClear = pGrid->GetFaceByte(c, l) != 0;
        if (!bClear)
            continue;
        KSystem::KArray<K3DMeshEditor::PatchFace> faces;
        for (uint32_t l = l0; l < l0 + h; ++l)
            for (uint32_t c = c0; c < c0 + w; ++c)
                faces.Add(K3DMeshEditor::PatchFace{pGrid, pGrid->PointIndex(c, l)});
        object.SetSelectFaces(faces);
        object.UpdateSelectionFromFaces();
        return true;
    }
    return false;
}

void WriteWalls(std::FILE *pFile, Object &object, Patch *pGrid)
{
    if (object.GetSelectPatches().GetLength() != 1)
        return;
    Patch *pSwept = object.GetSelectPatches()[0];
    const KSystem::KString sideName(L"grid_side");
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
    {
        Patch *pWall = object.GetPatchAt(i);
        if (!(pWall->GetName() == sideName) || pWall->GetLineCount() != 2)
            continue;
        const uint32_t n = pWall->GetColumnCount();
        // Only the wall of this sweep: its top line welded to the swept patch.
        KSystem::KArray<K3DMeshEditor::PatchPoint> group;
        bool bOurs = false;
        if (object.CollectWeldedPoints(group, K3DMeshEditor::PatchPoint{pWall, 0}))
            for (uint32_t k = 0; k < group.GetLength(); ++k)
                bOurs = bOurs || group[k].patch == pSwept;
        if (!bOurs)
            continue;
        for (uint32_t j = 0; j < n; ++j)
        {
            std::fprintf(pFile, "wall");
            const Patch *const partners[2] = {pSwept, pGrid};
            for (int side = 0; side < 2; ++side)
            {
                const uint32_t p = side == 0 ? j : n + j;
                const K3DFloatVector own = pWall->GetPosition(p);
                std::fprintf(pFile, " %08x %08x %08x", FloatBits(own.x), FloatBits(own.y), FloatBits(own.z));
                group.RemoveAll();
                bool bFound = false;
                if (object.CollectWeldedPoints(group, K3DMeshEditor::PatchPoint{pWall, p}))
                    for (uint32_t k = 0; k < group.GetLength() && !bFound; ++k)
                        if (group[k].patch == partners[side])
                        {
                            const K3DFloatVector q = group[k].patch->GetPosition(group[k].index);
                            std::fprintf(pFile, " %08x %08x %08x", FloatBits(q.x), FloatBits(q.y), FloatBits(q.z));
                            bFound = true;
                        }
                if (!bFound)
                    std::fprintf(pFile, " missing");
            }
            std::fprintf(pFile, "\n");
        }
    }
}

void TableSequence(std::FILE *pFile, uint32_t seed)
{
    std::mt19937 r(seed);
    Object object;
    Patch *pGrid = AddOpenGrid(object, r, 8 + Pick(r, 3), 8 + Pick(r, 3), 0, L"grid");
    Patch *pTube = AddRound(object, r, false, L"tube");
    // Two separate disks whose corners meet.
    Patch *pA = AddOpenGrid(object, r, 3 + Pick(r, 2), 3 + Pick(r, 2), 20, L"disk_a");
    Patch *pB = AddOpenGrid(object, r, 3 + Pick(r, 2), 3 + Pick(r, 2), 30, L"disk_b");
    pB->SetPosition(0, pA->GetPosition(pA->GetPointCount() - 1));
    bool bShrunk = false, bHatched[2] = {false, false};
    std::fprintf(pFile, "seq %u table\n", seed);
    WriteState(pFile, object, "start", "0", "0");
    for (int step = 0; step < 8; ++step)
    {
        switch (r() % 8)
        {
        case 0:
        case 1: {
            const bool bBack = r() % 2 != 0;
            if (!SelectDisk(object, pGrid, r))
                break;
            object.SweepFaces(bBack, &object);
            if (bBack)
            {
                WriteState(pFile, object, "sweep_back", "1", "1");
                break;
            }
            WriteState(pFile, object, "sweep", "0", "0");
            object.TransformSelectedPoints(K3DFloatMatrix(1, 1, 1), K3DFloatVector(0, 0, 1), &object);
            object.Update(object.GetMeshParam());
            WriteWalls(pFile, object, pGrid);
            break;
        }
        case 2: {
            if (!SelectDisk(object, pGrid, r))
                break;
            const KovaraGL::K3DPatchFaceSet faces = object.GetSelectFaces();
            object.SeparateFaces(faces, &object);
            WriteState(pFile, object, "separate", "0", "2");
            break;
        }
        case 3: {
            // Every face of the tube: both rims are whole lines.
            KSystem::KArray<Patch *> patches;
            patches.Add(pTube);
            object.SetSelectPatches(patches);
            object.UpdateSelectionFromPatches();
            const uint32_t nPatches = object.GetPatchCount();
            object.SweepFaces(false, &object);
            WriteState(pFile, object, nPatches == object.GetPatchCount() ? "extend" : "extend_cut", "0", "0");
            break;
        }
        case 4: {
            const int rim = (int)(r() % 2);
            if (bHatched[rim])
                break;
            bHatched[rim] = true;
            object.HatchLine(K3DMeshEditor::PatchLine{0, rim == 0 ? 0 : pTube->GetLineCount() - 1, pTube}, &object);
            WriteState(pFile, object, "hatch", "1", "-1");
            break;
        }
        case 5: {
            if (bShrunk)
                break;
            bShrunk = true;
            KovaraGL::K3DSelectPointSet points;
            points.Add(K3DMeshEditor::SelectPoint{pA, pA->GetPointCount() - 1, 1.0f});
            points.Add(K3DMeshEditor::SelectPoint{pB, 0, 1.0f});
            points.Sort();
            object.SetSelectPoints(points);
            object.UpdateSelectionFromPoints();
            object.ShrinkSelectedPoints(0, &object);
            WriteState(pFile, object, "shrink", "-1", "-1");
            break;
        }
        default: {
            // Grid edits where they cannot change the surface: lines and
            // columns inside patches that show every face (columns of a
            // closed patch and swaps only where nothing is welded).
            Patch *const candidates[4] = {pGrid, pTube, pA, pB};
            Patch *pPatch = candidates[r() % 4];
            if (!AllFacesVisible(pPatch))
                break;
            const uint32_t kind = r() % 3;
            if (kind == 0 && pPatch->GetLineCount() > 1)
                object.InsertLine(pPatch, 1 + Pick(r, pPatch->GetLineCount() - 1), Random(r, 0, 1));
            else if (kind == 1 && (pPatch != pTube || IsFree(object, pPatch)))
                object.InsertColumn(pPatch, 1 + Pick(r, pPatch->GetColumnCount() - 1), Random(r, 0, 1));
            else if (kind == 2 && IsFree(object, pPatch))
                object.SwapLine(pPatch, Pick(r, pPatch->GetLineCount()), Pick(r, pPatch->GetLineCount()));
            else
                break;
            WriteState(pFile, object, kind == 0 ? "insert_line" : (kind == 1 ? "insert_column" : "swap_line"), "0",
                       "0");
            break;
        }
        }
    }
    std::fprintf(pFile, "done\n");
}

} // namespace

int DumpTopology(std::FILE *pFile, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; ++i)
    {
        RandomSequence(pFile, 1000 + i);
        TableSequence(pFile, 5000 + i);
    }
    return 0;
}
