// Small patch models for the mesh editor tests, and the invariants every
// operation on a patch and a model keeps.
#pragma once

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <cstring>
#include <string>

namespace mesh_edit_fixtures {

using Editor = KovaraGL::K3DMeshEditor;

// Sizes a patch as a W × H grid with every face a front face and L layers;
// point p has position (p, 2p, 3p) and weight 100k + p in layer k.
inline void MakeGrid(Editor::Patch &patch, uint32_t W, uint32_t H, uint32_t flags = 0, uint32_t layers = 0)
{
    patch.m_nColumns = W;
    patch.m_nLines = H;
    patch.m_flags = flags;
    patch.InsertWeightLayers(0, layers);
    patch.InsertPoints(0, W * H);
    patch.InsertFaces(0, W * H);
    for (uint32_t p = 0; p < W * H; ++p)
    {
        patch.SetPosition(p, K3DFloatVector((float)p, 2.0f * p, 3.0f * p));
        for (uint32_t k = 0; k < layers; ++k)
            patch.SetWeight(p, k, 100.0f * k + p);
    }
}

// A W × H grid of front faces in the plane z = 0, columns along x and lines
// along y.
inline void MakeFlatGrid(Editor::Patch &patch, uint32_t W, uint32_t H, uint32_t flags = 0, uint32_t layers = 0)
{
    MakeGrid(patch, W, H, flags, layers);
    for (uint32_t l = 0; l < H; ++l)
        for (uint32_t c = 0; c < W; ++c)
            patch.SetPosition(c, l, K3DFloatVector((float)c, (float)l, 0));
}

template <class T> inline bool SameArray(const KSystem::KArray<T> &a, const KSystem::KArray<T> &b)
{
    return a.GetLength() == b.GetLength() &&
           (a.GetLength() == 0 || std::memcmp(a.GetBuffer(), b.GetBuffer(), a.GetLength() * sizeof(T)) == 0);
}

// Every stored field of two patches equal (the derived vertex list aside).
inline bool SamePatch(const Editor::Patch &a, const Editor::Patch &b)
{
    return a.m_nColumns == b.m_nColumns && a.m_nLines == b.m_nLines && a.m_nWeightLayers == b.m_nWeightLayers &&
           a.m_flags == b.m_flags && a.m_iMaterial == b.m_iMaterial && a.m_strName == b.m_strName &&
           SameArray(a.m_positions, b.m_positions) && SameArray(a.m_normals, b.m_normals) &&
           SameArray(a.m_faceNormals, b.m_faceNormals) && SameArray(a.m_uvs, b.m_uvs) &&
           SameArray(a.m_colors, b.m_colors) && SameArray(a.m_weights, b.m_weights) &&
           SameArray(a.m_edges, b.m_edges) && SameArray(a.m_faceMap, b.m_faceMap) &&
           SameArray(a.m_faceShift, b.m_faceShift) && SameArray(a.m_degenerateMap, b.m_degenerateMap) &&
           SameArray(a.m_degenerateSets.entries, b.m_degenerateSets.entries) &&
           SameArray(a.m_degenerateSets.members, b.m_degenerateSets.members) &&
           SameArray(a.m_extraTriangles, b.m_extraTriangles);
}

// Every invariant of a patch; the text names the first one broken, empty
// when all hold.
inline std::string PatchFault(const Editor::Patch &patch)
{
    const uint32_t P = patch.m_positions.GetLength();
    const uint32_t T = patch.m_extraTriangles.GetLength() / 3;
    const uint32_t F = patch.GetGridPointCount() + T;
    if (patch.m_normals.GetLength() != P || patch.m_uvs.GetLength() != P || patch.m_colors.GetLength() != P ||
        patch.m_degenerateMap.GetLength() != P)
        return "per-point array lengths";
    if (patch.m_weights.GetLength() != patch.m_nWeightLayers * P)
        return "weight count";
    if (patch.m_extraTriangles.GetLength() % 3 != 0)
        return "triangle corners";
    if (patch.m_faceMap.GetLength() < F || patch.m_faceNormals.GetLength() != patch.m_faceMap.GetLength() ||
        patch.m_faceShift.GetLength() != patch.m_faceMap.GetLength())
        return "face array lengths";
    for (uint32_t i = 0; i < patch.m_extraTriangles.GetLength(); ++i)
        if (patch.m_extraTriangles[i] >= P)
            return "triangle corner past the points";
    if (!patch.ValidateDegenerateSets())
        return "degenerate sets against the map";
    // Every map value names a set that lists the point.
    for (uint32_t p = 0; p < P; ++p)
    {
        const uint32_t v = patch.m_degenerateMap[p];
        if (v == 0)
            continue;
        Editor::DegenerateSet entry;
        const uint32_t *pMembers = patch.GetDegenerateSet(entry, p);
        bool bListed = false;
        for (uint32_t i = 0; pMembers != nullptr && i < entry.count; ++i)
            bListed = bListed || pMembers[i] == p;
        if (!bListed)
            return "map value of point " + std::to_string(p) + " names a set without it";
    }
    for (uint32_t i = 0; i + 1 < patch.m_edges.GetLength(); ++i)
        if (Editor::Patch::CompareEdges(patch.m_edges[i], patch.m_edges[i + 1]) >= 0)
            return "edges out of order";
    return std::string();
}

// The invariants of a model: its patches' and every seam entry naming a
// patch of the model and a point below its count.
inline std::string EditorFault(const Editor &editor)
{
    for (uint32_t i = 0; i < editor.GetPatchCount(); ++i)
    {
        const Editor::Patch *pPatch = editor.GetPatchAt(i);
        const std::string fault = PatchFault(*pPatch);
        if (!fault.empty())
            return "patch " + std::to_string(i) + ": " + fault;
        if (pPatch->m_nWeightLayers != editor.GetWeightLayerCount())
            return "patch " + std::to_string(i) + ": layer count";
        if (pPatch->m_pSeams != &editor.m_seams)
            return "patch " + std::to_string(i) + ": seam list";
    }
    if (editor.m_layerInfos.GetLength() != editor.m_layerNames.GetLength())
        return "layer records";
    for (uint32_t s = 0; s < editor.m_seams.GetLength(); ++s)
    {
        const Editor::Seam *pSeam = editor.m_seams[s];
        for (uint32_t i = 0; i < pSeam->points.GetLength(); ++i)
        {
            const Editor::PatchPoint &point = pSeam->points[i];
            if (editor.GetPatchIndex(point.patch) < 0)
                return "seam " + std::to_string(s) + " names a patch outside the model";
            if (point.index >= point.patch->GetPointCount())
                return "seam " + std::to_string(s) + " names a point past its patch";
        }
    }
    return std::string();
}

} // namespace mesh_edit_fixtures
