// The editor object's sweep of the selected faces: the grid extended where
// every border loop runs along a whole line or column, otherwise the faces
// cut out into "_sweep" patches (with a turned "_back" copy when asked) and
// a two-line "_side" wall welded along every border loop.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <algorithm>
#include <vector>

namespace KovaraGL {

namespace {

typedef K3DMeshEditor::Patch Patch;
typedef K3DMeshEditor::PatchPoint PatchPoint;

// A patch cut out of a source: its grid position in the source.
struct CutPatch
{
    Patch *source;
    Patch *patch;
    uint32_t firstColumn;
    uint32_t firstLine;
};

const CutPatch *FindCut(const std::vector<CutPatch> &cuts, const Patch *pSource)
{
    for (const CutPatch &cut : cuts)
        if (cut.source == pSource)
            return &cut;
    return nullptr;
}

// The point of the cut patch at the source's column and line; false outside
// its rectangle.
bool PointInCut(uint32_t &out, const CutPatch &cut, uint32_t column, uint32_t line)
{
    if (cut.patch == nullptr || column < cut.firstColumn || line < cut.firstLine)
        return false;
    const uint32_t c = column - cut.firstColumn, l = line - cut.firstLine;
    if (c >= cut.patch->GetColumnCount() || l >= cut.patch->GetLineCount())
        return false;
    out = c + l * cut.patch->GetColumnCount();
    return true;
}

void WeldPair(K3DMeshEditorInterface &target, const PatchPoint &a, const PatchPoint &b)
{
    K3DPatchPointSet pair;
    pair.Add(a);
    pair.Add(b);
    pair.Sort();
    target.ShrinkPoints(pair, 0);
}

bool HasVisibleFace(const Patch &patch)
{
    for (uint32_t f = 0; f < patch.GetFaceCount(); ++f)
        if (patch.IsValidFace(f) && patch.GetFaceByte(f) != 0)
            return true;
    return false;
}

} // namespace

void K3DMeshEditorObject::SweepFaces(bool bBack, K3DMeshEditorInterface *pInterface)
{
    K3DMeshEditorInterface &target = pInterface != nullptr ? *pInterface : *this;
    PruneSelection();
    LoopList loops;
    FindBorderLoops(loops, m_setSelectFaces);
    if (loops.GetLength() == 0)
    {
        ClearSelection();
        return;
    }

    // The grid extension needs every loop to be a whole line or column, or
    // to lie on patches whose every visible face is selected, and one line
    // loop at least.
    std::vector<std::pair<const Patch *, bool>> wholly;
    const auto isWhole = [&wholly, this](const Patch *pPatch) {
        for (const auto &entry : wholly)
            if (entry.first == pPatch)
                return entry.second;
        const bool bWhole = IsPatchWhollySelected(pPatch, m_setSelectFaces);
        wholly.emplace_back(pPatch, bWhole);
        return bWhole;
    };
    bool bLineSeen = false, bRuledOut = false;
    for (uint32_t i = 0; i < loops.GetLength() && !bRuledOut; ++i)
    {
        PatchLine line;
        if (GetLoopLine(line, *loops[i]))
        {
            bLineSeen = true;
            continue;
        }
        for (uint32_t k = 0; k < loops[i]->GetLength() && !bRuledOut; ++k)
            bRuledOut = !isWhole((*loops[i])[k].patch);
    }

    if (!bBack && !bRuledOut && bLineSeen)
    {
        // A copy of each border line laid onto it.  A line inserted before a
        // later loop's line moves that line up by one.
        std::vector<PatchLine> inserted;
        for (uint32_t i = 0; i < loops.GetLength(); ++i)
        {
            PatchLine line;
            if (!GetLoopLine(line, *loops[i]))
                continue;
            uint32_t index = line.index;
            for (const PatchLine &earlier : inserted)
                if (earlier.patch == line.patch && earlier.direction == line.direction && earlier.index <= index)
                    ++index;
            const uint32_t at = index == 0 ? 1 : index;
            const float ratio = index == 0 ? 0.0f : 1.0f;
            if (line.direction == 0)
                target.InsertLine(line.patch, at, ratio);
            else
                target.InsertColumn(line.patch, at, ratio);
            inserted.push_back(PatchLine{line.direction, at, line.patch});
        }
        K3DPatchSet patches;
        for (uint32_t i = 0; i < m_setSelectFaces.GetLength(); ++i)
            patches.Add(m_setSelectFaces[i].patch);
        patches.Sort();
        patches.RemoveDuplicates();
        SetSelectPatches(patches);
        UpdateSelectionFromPatches();
        return;
    }

    // Cut-out: per source patch, the swept copy, the turned back copy, and
    // the source's selected faces hidden.
    std::vector<CutPatch> swept, back;
    for (uint32_t i = 0; i < m_setSelectFaces.GetLength(); ++i)
    {
        Patch *pSource = m_setSelectFaces[i].patch;
        if (pSource == nullptr || FindCut(swept, pSource) != nullptr)
            continue;
        uint32_t c0 = 0, l0 = 0;
        Patch *pSwept = ExtractSelectedFaces(c0, l0, pSource, m_setSelectFaces);
        if (pSwept != nullptr)
        {
            NameAfter(pSwept, *pSource, L"_sweep");
            target.AddPatch(pSwept);
        }
        uint32_t b0 = 0, m0 = 0;
        Patch *pBack = pSwept != nullptr && bBack ? ExtractSelectedFaces(b0, m0, pSource, m_setSelectFaces) : nullptr;
        if (pBack != nullptr)
        {
            NameAfter(pBack, *pSource, L"_back");
            target.AddPatch(pBack);
            K3DPatchFaceSet turned;
            VisibleFacesOfPatch(turned, pBack);
            for (uint32_t f = 0; f < turned.GetLength(); ++f)
            {
                const uint8_t b = pBack->GetFaceByte(turned[f].index);
                if (b == 1 || b == 255)
                    pBack->SetFaceByte(turned[f].index, b == 1 ? 255 : 1);
            }
            pBack->SetFacesChanged();
            SetModified();
            target.NotifyUpdateFace(turned);
            back.push_back(CutPatch{pSource, pBack, b0, m0});
        }
        swept.push_back(CutPatch{pSource, pSwept, c0, l0});
        HideSelectedFaces(pSource, 0, m_setSelectFaces);
        target.NotifyUpdateFace(m_setSelectFaces);
    }

    // Walls: one column per loop entry, line 0 welded to the swept patch and
    // line 1 to what stays (the back copy where there is one).  The loop's
    // last entry repeats its first, so the strip closes into a ring.
    const uint32_t nLayers = GetWeightLayerCount();
    std::vector<float> weights(nLayers != 0 ? nLayers : 1, 0.0f);
    PatchPointData data;
    data.weightCount = nLayers;
    data.weights = weights.data();
    for (uint32_t i = 0; i < loops.GetLength(); ++i)
    {
        const KSystem::KArray<PatchPoint> &loop = *loops[i];
        const uint32_t n = loop.GetLength();
        if (n == 0 || loop[0].patch == nullptr)
            continue;
        Patch *pWall = CreatePatch();
        if (pWall == nullptr)
            continue;
        NameAfter(pWall, *loop[0].patch, L"_side");
        pWall->SetSize(n, 2);
        pWall->SetModified();
        target.AddPatch(pWall);
        K3DSelectPointSet wallPoints;
        for (uint32_t j = 0; j < n; ++j)
        {
            Patch *pPatch = loop[j].patch;
            const uint32_t k = loop[j].index;
            pPatch->GetPointData(data, k);
            pWall->SetPointData(j, data);
            pWall->SetPointData(n + j, data);
            wallPoints.Insert(SelectPoint{pWall, j, 1.0f});
            wallPoints.Insert(SelectPoint{pWall, n + j, 1.0f});
            const uint32_t C = pPatch->GetColumnCount();
            const uint32_t c = C != 0 ? k % C : 0, l = C != 0 ? k / C : 0;
            uint32_t inCut = 0;
            const CutPatch *pSwept = FindCut(swept, pPatch);
            if (pSwept != nullptr && PointInCut(inCut, *pSwept, c, l))
                WeldPair(target, PatchPoint{pSwept->patch, inCut}, PatchPoint{pWall, j});
            const CutPatch *pBack = FindCut(back, pPatch);
            if (pBack == nullptr)
                WeldPair(target, PatchPoint{pPatch, k}, PatchPoint{pWall, n + j});
            else if (PointInCut(inCut, *pBack, c, l))
                WeldPair(target, PatchPoint{pBack->patch, inCut}, PatchPoint{pWall, n + j});
        }
        target.NotifyUpdateVertex(wallPoints);
    }

    // Sources left without a visible face go; the swept patches are the new
    // selection.
    K3DPatchSet selected;
    for (const CutPatch &cut : swept)
    {
        if (!HasVisibleFace(*cut.source))
        {
            const int index = GetPatchIndex(cut.source);
            if (index >= 0)
                target.RemovePatchAt((uint32_t)index);
        }
        if (cut.patch != nullptr)
            selected.Add(cut.patch);
    }
    selected.Sort();
    selected.RemoveDuplicates();
    SetSelectPatches(selected);
    UpdateSelectionFromPatches();
}

} // namespace KovaraGL
