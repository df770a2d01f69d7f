// The editor object's separation of faces into free "_sep" patches and the
// hatch that fills the polygon of one whole line or column with triangles
// in a "_hatched" patch welded to it.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <vector>

namespace KovaraGL {

// Copies parts of patches into new ones. Separation extracts the given faces patch by patch, hides
// them in the source and selects the copies, which are left unwelded. The hatch takes the points
// of one line or column as a polygon, triangulates it into a new patch and welds that patch point
// by point to the source. Both send their changes through the given interface, or through the
// object itself when there is none.
void K3DMeshEditorObject::SeparateFaces(const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface)
{
    K3DMeshEditorInterface &target = pInterface != nullptr ? *pInterface : *this;
    PruneSelection();
    // A copy: the set may be the object's own selection, which the end
    // replaces; faces of patches the model does not hold are no faces here.
    K3DPatchFaceSet set(faces);
    RemoveForeignEntries(set);
    K3DPatchSet handled, created;
    for (uint32_t i = 0; i < set.GetLength(); ++i)
    {
        Patch *pSource = set[i].patch;
        // One extraction takes all of a patch's faces in the set, so later faces of the same patch
        // are skipped.
        if (pSource == nullptr || handled.Find(pSource) >= 0)
            continue;
        uint32_t c0 = 0, l0 = 0;
        // The copy is taken before the source faces are hidden below, while their face bytes are
        // still intact.
        Patch *pNew = ExtractSelectedFaces(c0, l0, pSource, set);
        if (pNew == nullptr)
            continue;
        NameAfter(pNew, *pSource, L"_sep");
        target.AddPatch(pNew);
        HideSelectedFaces(pSource, 0, set);
        target.NotifyUpdateFace(set);
        handled.Insert(pSource);
        created.Insert(pNew);
    }
    // When nothing was extracted, created is empty and the selection ends up empty too.
    SetSelectPatches(created);
    UpdateSelectionFromPatches();
}

void K3DMeshEditorObject::KeepPolygonTriangles(KSystem::KArray<uint32_t> &out, const KSystem::KArray<uint32_t> &corners,
                                               uint32_t n)
{
    out.RemoveAll();
    // Drops a triangle with a corner outside the n points, and an incomplete triple at the end.
    // For n = 4, corners 0 1 2 0 2 4 leave just 0 1 2.
    for (uint32_t t = 0; t + 3 <= corners.GetLength(); t += 3)
        if (corners[t] < n && corners[t + 1] < n && corners[t + 2] < n)
            for (uint32_t c = 0; c < 3; ++c)
                out.Add(corners[t + c]);
}

void K3DMeshEditorObject::HatchLine(const PatchLine &line, K3DMeshEditorInterface *pInterface)
{
    K3DMeshEditorInterface &target = pInterface != nullptr ? *pInterface : *this;
    Patch *pSource = line.patch;
    if (pSource == nullptr || GetPatchIndex(pSource) < 0)
        return;
    const uint32_t C = pSource->GetColumnCount(), L = pSource->GetLineCount();
    const bool bColumn = line.direction != 0;
    if (line.index >= (bColumn ? C : L))
        return;
    // The line's points in order, a column from line 0 up.
    const uint32_t n = bColumn ? L : C;
    if (n <= 2)
        return;
    std::vector<K3DFloatVector4> polygon(n);
    std::vector<uint32_t> indices(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        indices[i] = bColumn ? line.index + i * C : i + line.index * C;
        const K3DFloatVector p = pSource->GetPosition(indices[i]);
        polygon[i] = K3DFloatVector4(p.x, p.y, p.z, 0.0);
    }
    KSystem::KArray<uint32_t> corners, links;
    K3DMeshShaper::TriangulatePolygon(corners, links, polygon.data(), n);
    KSystem::KArray<uint32_t> kept;
    KeepPolygonTriangles(kept, corners, n);

    Patch *pHatch = CreatePatch();
    if (pHatch == nullptr)
        return;
    NameAfter(pHatch, *pSource, L"_hatched");
    // Until AddPatch the hatch belongs to this method, so the failure paths delete it.
    if (pHatch->InsertPoints(0, n) != 0)
    {
        delete pHatch;
        return;
    }
    const uint32_t nLayers = pHatch->GetWeightLayerCount();
    // Holds at least one element, so the data pointer is usable with no weight layers.
    std::vector<float> weights(nLayers != 0 ? nLayers : 1, 0.0f);
    PatchPointData data;
    data.weightCount = nLayers;
    data.weights = weights.data();
    for (uint32_t j = 0; j < n; ++j)
    {
        pSource->GetPointData(data, indices[j]);
        pHatch->SetPointData(j, data);
    }
    if (pHatch->InsertFaces(0, kept.GetLength() / 3) != 0)
    {
        delete pHatch;
        return;
    }
    // Hatch point j is polygon corner j, so the corner numbers serve as point indices unchanged.
    pHatch->m_extraTriangles = kept;
    pHatch->MarkAll();
    target.AddPatch(pHatch);
    for (uint32_t j = 0; j < n; ++j)
    {
        // Welds hatch point j to the source point it was copied from, once both patches are in the
        // model.
        K3DPatchPointSet pair;
        pair.Add(PatchPoint{pSource, indices[j]});
        pair.Add(PatchPoint{pHatch, j});
        pair.Sort();
        target.ShrinkPoints(pair, 1);
    }
}

} // namespace KovaraGL
