// The editor object's border loops of a face set (found, chained and
// oriented), the whole-line and whole-patch tests, the extraction of a
// patch's selected faces into a new patch, and the face byte rewrites by
// membership in a face set.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

namespace KovaraGL {

namespace {

typedef K3DMeshEditor::Patch Patch;
typedef K3DMeshEditor::PatchEdge PatchEdge;
typedef K3DMeshEditor::PatchPoint PatchPoint;
typedef K3DMeshEditor::PatchFace PatchFace;

// The four edges of grid face f, in the order (c0, c1), (c1, c3), (c0, c2),
// (c2, c3) of its corners.
void FaceEdges(PatchEdge out[4], Patch *pPatch, uint32_t f)
{
    const uint32_t C = pPatch->GetColumnCount(), L = pPatch->GetLineCount();
    const uint32_t column = f % C, line = f / C;
    const uint32_t c0 = f, c1 = C * line + (column + 1) % C, c2 = column + C * ((line + 1) % L),
                   c3 = (column + 1) % C + C * ((line + 1) % L);
    out[0] = K3DMeshEditor::MakeEdge(pPatch, c0, c1);
    out[1] = K3DMeshEditor::MakeEdge(pPatch, c1, c3);
    out[2] = K3DMeshEditor::MakeEdge(pPatch, c0, c2);
    out[3] = K3DMeshEditor::MakeEdge(pPatch, c2, c3);
}

bool IsGridFace(const PatchFace &face)
{
    return face.patch != nullptr && face.index < face.patch->GetGridPointCount();
}

bool IsVisible(const Patch &patch, uint32_t face)
{
    return patch.IsValidFace(face) && patch.GetFaceByte(face) != 0;
}

bool InSet(const K3DPatchFaceSet &faces, Patch *pPatch, uint32_t face)
{
    return faces.Find(PatchFace{pPatch, face}) >= 0;
}

// Every edge of every grid face of the set, face by face in set order.
template <class Visit> void ForGridFaceEdges(const K3DPatchFaceSet &faces, Visit visit)
{
    for (uint32_t i = 0; i < faces.GetLength(); ++i)
    {
        if (!IsGridFace(faces[i]))
            continue;
        PatchEdge edges[4];
        FaceEdges(edges, faces[i].patch, faces[i].index);
        for (const PatchEdge &e : edges)
            visit(e);
    }
}

// Every valid grid face of the patch whose membership in the set is the one
// asked for.
template <class Visit> void ForValidGridFaces(Patch *pPatch, const K3DPatchFaceSet &faces, bool bMember, Visit visit)
{
    const uint32_t C = pPatch->GetColumnCount();
    for (uint32_t l = 0; l < pPatch->GetFaceLineCount(); ++l)
        for (uint32_t c = 0; c < pPatch->GetFaceColumnCount(); ++c)
        {
            const uint32_t face = c + l * C;
            if (InSet(faces, pPatch, face) == bMember)
                visit(face);
        }
}

} // namespace

void K3DMeshEditorObject::FindBorderLoops(LoopList &loops, const K3DPatchFaceSet &faces) const
{
    // Candidates: every edge of a grid face of the set; an edge met twice
    // lies between two selected faces.
    K3DPatchEdgeSet candidates;
    KSystem::KArraySet<PatchEdge> shared;
    ForGridFaceEdges(faces, [&](const PatchEdge &e) {
        if (candidates.Find(e) >= 0)
            shared.Add(e);
        else
            candidates.Insert(e);
    });
    // An edge whose two corners are welded to the two ends of another
    // candidate edge (the other side of a seam, or a collapsed pole) lies
    // between two selected faces of the welded surface too.
    KSystem::KArray<PatchPoint> lowerGroup, higherGroup;
    for (uint32_t i = 0; i < candidates.GetLength(); ++i)
    {
        const PatchEdge e = candidates[i];
        lowerGroup.RemoveAll();
        higherGroup.RemoveAll();
        if (!CollectWeldedPoints(lowerGroup, PatchPoint{e.patch, e.lower}) ||
            !CollectWeldedPoints(higherGroup, PatchPoint{e.patch, e.higher}))
            continue;
        for (uint32_t a = 0; a < lowerGroup.GetLength(); ++a)
            for (uint32_t b = 0; b < higherGroup.GetLength(); ++b)
            {
                const PatchPoint &u = lowerGroup[a], &v = higherGroup[b];
                if (u.patch != v.patch || u.index == v.index)
                    continue;
                const PatchEdge twin = MakeEdge(u.patch, u.index, v.index);
                if (twin == e || candidates.Find(twin) < 0 || !u.patch->IsNeighbour(u.index, v.index))
                    continue;
                shared.Add(e);
                shared.Add(twin);
            }
    }
    // Edges through welded corners: neighbouring points welded to one corner
    // of a selected face are candidates too.
    K3DPatchPointSet group;
    ForGridFaceEdges(faces, [&](const PatchEdge &e) {
        for (const uint32_t x : {e.lower, e.higher})
        {
            group.RemoveAll();
            if (!CollectWeldedPoints(group, PatchPoint{e.patch, x}))
                continue;
            group.Sort();
            group.RemoveDuplicates();
            for (uint32_t a = 0; a < group.GetLength(); ++a)
                for (uint32_t b = a + 1; b < group.GetLength(); ++b)
                {
                    const PatchPoint &u = group[a], &v = group[b];
                    if (u.patch != v.patch || !u.patch->IsNeighbour(u.index, v.index))
                        continue;
                    const PatchEdge other = MakeEdge(u.patch, u.index, v.index);
                    if (!(other == e))
                        candidates.Insert(other);
                }
        }
    });
    shared.Sort();
    shared.RemoveDuplicates();
    candidates.Subtract(shared);
    K3DPatchEdgeSet &border = candidates;

    // Chaining: a path grows from a border edge along the first border edge
    // of its patch at its end; where it meets one of its own points it
    // closes into a loop (the edges before that point go back), and where
    // it cannot go on it steps back.
    const uint32_t nFirstLoop = loops.GetLength();
    KSystem::KArray<PatchPoint> path;
    KSystem::KArray<PatchEdge> taken;
    bool bPath = false;
    while (border.GetLength() != 0)
    {
        if (!bPath)
        {
            const PatchEdge e = border[0];
            border.RemoveAt(0);
            path.RemoveAll();
            taken.RemoveAll();
            path.Add(PatchPoint{e.patch, e.lower});
            path.Add(PatchPoint{e.patch, e.higher});
            taken.Add(e);
            taken.Add(e);
            bPath = true;
            continue;
        }
        const PatchPoint x = path[path.GetLength() - 1];
        int found = -1;
        for (uint32_t i = 0; i < border.GetLength() && found < 0; ++i)
            if (border[i].patch == x.patch && (border[i].lower == x.index || border[i].higher == x.index))
                found = (int)i;
        if (found < 0)
        {
            if (path.GetLength() < 2)
                bPath = false;
            else
                path.RemoveLast();
            continue;
        }
        const PatchEdge e = border[(uint32_t)found];
        border.RemoveAt((uint32_t)found);
        const PatchPoint next{e.patch, e.lower == x.index ? e.higher : e.lower};
        path.Add(next);
        taken.Add(e);
        const uint32_t n = path.GetLength();
        if (n < 3)
            continue;
        for (uint32_t j = 0; j + 3 <= n; ++j)
        {
            if (!(path[j] == next))
                continue;
            if (j > 0)
            {
                for (uint32_t t = 1; t <= j && t < taken.GetLength(); ++t)
                    border.Insert(taken[t]);
                path.RemoveBetween(0, j);
            }
            KSystem::KArray<PatchPoint> *pLoop = new KSystem::KArray<PatchPoint>(path);
            if (pLoop != nullptr && loops.SetAt(loops.GetLength(), pLoop) != 0)
                delete pLoop;
            bPath = false;
            break;
        }
    }
    for (uint32_t i = nFirstLoop; i < loops.GetLength(); ++i)
        if (loops[i] != nullptr && loops[i]->GetLength() > 1)
            OrientBorderLoop(*loops[i], faces);
}

void K3DMeshEditorObject::OrientBorderLoops(LoopList &loops, const K3DPatchFaceSet &faces)
{
    for (uint32_t i = 0; i < loops.GetLength(); ++i)
        if (loops[i] != nullptr && loops[i]->GetLength() > 1)
            OrientBorderLoop(*loops[i], faces);
}

void K3DMeshEditorObject::OrientBorderLoop(KSystem::KArray<PatchPoint> &loop, const K3DPatchFaceSet &faces)
{
    if (loop.GetLength() < 2)
        return;
    const uint32_t k = loop.GetLength() - 1;
    uint32_t sides[2] = {0, 0};
    for (uint32_t i = 0; i < k; ++i)
    {
        const PatchPoint &from = loop[i], &to = loop[i + 1];
        uint32_t pair[2];
        if (from.patch == nullptr || from.patch != to.patch || !from.patch->GetEdgeFaces(pair, from.index, to.index))
            continue;
        for (int s = 0; s < 2; ++s)
            if (InSet(faces, from.patch, pair[s]) && from.patch->GetFaceByte(pair[s]) != 0)
                ++sides[s];
    }
    if (sides[1] < sides[0])
        for (uint32_t i = 0; i < k - i; ++i)
        {
            const PatchPoint t = loop[i];
            loop[i] = loop[k - i];
            loop[k - i] = t;
        }
}

bool K3DMeshEditorObject::GetLoopLine(PatchLine &out, const KSystem::KArray<PatchPoint> &loop)
{
    uint32_t n = loop.GetLength();
    if (n == 0 || loop[0].patch == nullptr)
        return false;
    // A loop as FindBorderLoops forms it repeats its first point; that entry
    // is no further point of the line.
    if (n >= 2 && loop[n - 1] == loop[0])
        --n;
    const PatchPoint first = loop[0];
    const uint32_t C = first.patch->GetColumnCount(), L = first.patch->GetLineCount();
    if (C == 0)
        return false;
    bool bLine = n == C, bColumn = n == L;
    for (uint32_t i = 1; i < n; ++i)
    {
        if (!(bLine || bColumn) || loop[i].patch != first.patch)
            return false;
        if (loop[i].index / C != first.index / C)
            bLine = false;
        if (loop[i].index % C != first.index % C)
            bColumn = false;
    }
    if (bLine)
        out = PatchLine{0, first.index / C, first.patch};
    else if (bColumn)
        out = PatchLine{1, first.index % C, first.patch};
    return bLine || bColumn;
}

bool K3DMeshEditorObject::IsPatchWhollySelected(const Patch *pPatch, const K3DPatchFaceSet &faces)
{
    if (pPatch == nullptr)
        return false;
    for (uint32_t f = 0; f < pPatch->GetFaceCount(); ++f)
        if (IsVisible(*pPatch, f) && !InSet(faces, const_cast<Patch *>(pPatch), f))
            return false;
    return true;
}

K3DMeshEditor::Patch *K3DMeshEditorObject::ExtractSelectedFaces(uint32_t &firstColumn, uint32_t &firstLine,
                                                                Patch *pPatch, const K3DPatchFaceSet &faces)
{
    if (pPatch == nullptr)
        return nullptr;
    const uint32_t C = pPatch->GetColumnCount(), L = pPatch->GetLineCount();
    if (C == 0 || L == 0)
        return nullptr;
    // The rectangle of the selected visible grid faces; extra faces cannot
    // be copied with a rectangle and take no part.
    uint32_t c0 = 0, c1 = 0, l0 = 0, l1 = 0;
    bool bAny = false;
    for (uint32_t i = 0; i < faces.GetLength(); ++i)
    {
        const PatchFace &face = faces[i];
        if (face.patch != pPatch || face.index >= C * L || !IsVisible(*pPatch, face.index))
            continue;
        const uint32_t c = face.index % C, l = face.index / C;
        c0 = !bAny || c < c0 ? c : c0;
        c1 = !bAny || c > c1 ? c : c1;
        l0 = !bAny || l < l0 ? l : l0;
        l1 = !bAny || l > l1 ? l : l1;
        bAny = true;
    }
    if (!bAny)
        return nullptr;
    const uint32_t W = c1 - c0 + 2, H = l1 - l0 + 2;
    Patch *pNew = CreatePatch();
    if (pNew == nullptr)
        return nullptr;
    NameAfter(pNew, *pPatch, L"");
    pNew->SetSize(W, H);
    pNew->InsertWeightLayers(0, pPatch->GetWeightLayerCount());
    const Patch::Rect rect{c0, l0, W < C - c0 ? W : C - c0, H < L - l0 ? H : L - l0};
    pNew->CopyRegion(*pPatch, rect);
    // Where the faces run across the wrap of a closed patch the rectangle
    // reaches past the source's last column or line: those points are the
    // wrapped-around ones, not default points at the origin.
    if (rect.width < W || rect.height < H)
    {
        const uint32_t nLayers = pPatch->GetWeightLayerCount();
        KSystem::KArray<float> weights;
        weights.Resize(nLayers + 1);
        PatchPointData data;
        data.weightCount = nLayers;
        data.weights = weights.GetBuffer();
        for (uint32_t i = 0; i < H; ++i)
            for (uint32_t j = 0; j < W; ++j)
                if (j >= rect.width || i >= rect.height)
                {
                    pPatch->GetPointData(data, (c0 + j) % C + ((l0 + i) % L) * C);
                    pNew->SetPointData(j + i * W, data);
                }
    }
    pNew->ClearDegenerateSets();
    for (uint32_t i = 0; i < H; ++i)
        for (uint32_t j = 0; j < W; ++j)
        {
            const uint32_t source = (c0 + j) % C + ((l0 + i) % L) * C;
            if (j < pNew->GetFaceColumnCount() && i < pNew->GetFaceLineCount() && InSet(faces, pPatch, source))
                continue;
            pNew->SetFaceByte(j + i * W, 0);
            pNew->SetFacesChanged();
        }
    pNew->SetModified();
    firstColumn = c0;
    firstLine = l0;
    return pNew;
}

void K3DMeshEditorObject::NameAfter(Patch *pTarget, const Patch &source, const wchar_t *pwszSuffix)
{
    KSystem::KString name(source.GetName());
    name.AppendText(pwszSuffix);
    pTarget->m_strName = name;
    pTarget->SetModified();
}

void K3DMeshEditorObject::HideSelectedFaces(Patch *pPatch, uint8_t, const K3DPatchFaceSet &faces)
{
    if (pPatch == nullptr)
        return;
    ForValidGridFaces(pPatch, faces, true, [pPatch](uint32_t face) {
        pPatch->SetFaceByte(face, 0);
        pPatch->SetFacesChanged();
    });
}

void K3DMeshEditorObject::SetUnselectedFaceBytes(Patch *pPatch, uint8_t value, const K3DPatchFaceSet &faces)
{
    if (pPatch == nullptr)
        return;
    ForValidGridFaces(pPatch, faces, false, [pPatch, value](uint32_t face) {
        pPatch->SetFaceByte(face, value);
        pPatch->SetFacesChanged();
    });
}

} // namespace KovaraGL
