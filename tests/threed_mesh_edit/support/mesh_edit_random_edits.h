// Random edits through the edit interface, one of every operation it has,
// and the byte form of a model saved afresh, for the bridge, undo and redo
// tests.  The choice of an edit depends only on the random source and the
// model's shape, so the same seed makes the same edits on equal models.
#pragma once

#include "tests/support/threed_mesh_edit/mesh_edit_models.h"
#include "threed/mesh_edit/k3d_mesh_editor_interface.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include <random>
#include <vector>

namespace mesh_edit_edits {

using Editor = KovaraGL::K3DMeshEditor;
using Patch = KovaraGL::K3DMeshEditor::Patch;

enum Edit
{
    editAddPatch,
    editInsertPatch,
    editRemovePatch,
    editSwapPatches,
    editInsertLine,
    editInsertColumn,
    editRemoveLine,
    editRemoveColumn,
    editSwapLine,
    editFlagPoints,
    editShrinkPoints,
    editReleasePoint,
    editNotifyVertex,
    editNotifyFace,
    editCount,
};

// The model saved into a new data set from a copy (saving binds patches to
// the set's records, so the model itself is left alone).
inline std::vector<uint8_t> FreshBytes(const Editor &model)
{
    Editor copy;
    copy.CopyFrom(model);
    KovaraGL::K3DMeshDataSet data;
    copy.SaveToMeshData(data);
    return mesh_edit_models::SetBytes(data);
}

// A model saved afresh as loading gives it back: a seam left with fewer
// than two points (a patch removal keeps emptied seams) joins nothing and
// is not read back.
inline std::vector<uint8_t> FreshBytesAsLoaded(const Editor &model)
{
    Editor copy;
    copy.CopyFrom(model);
    for (uint32_t s = copy.GetSeams().GetLength(); s-- > 0;)
        if (copy.GetSeams()[s]->points.GetLength() < 2)
            copy.GetSeams().RemoveAt(s, 1);
    return FreshBytes(copy);
}

// The exchange form the object hands out.
inline std::vector<uint8_t> ObjectBytes(KovaraGL::K3DMeshEditorObject &object)
{
    uint32_t nHeader = 0;
    const int nSize = object.GetMeshDataSize(nHeader);
    std::vector<uint8_t> bytes((size_t)nSize, 0);
    if (nSize <= 0 || !object.GetMeshData(bytes.data(), (uint32_t)nSize, nHeader))
        bytes.clear();
    return bytes;
}

// A small grid made through the interface, weights in every layer.
inline Patch *NewGridPatch(KovaraGL::K3DMeshEditorInterface &target, std::mt19937 &r)
{
    Patch *pPatch = target.CreatePatch();
    const uint32_t W = 2 + r() % 3, H = 2 + r() % 3;
    pPatch->SetSize(W, H);
    pPatch->SetName(L"added");
    for (uint32_t p = 0; p < W * H; ++p)
    {
        pPatch->SetPosition(p, K3DFloatVector(mesh_edit_models::Uniform(r, -1, 1), (float)p, 0.5f));
        for (uint32_t k = 0; k < pPatch->GetWeightLayerCount(); ++k)
            pPatch->SetWeight(p, k, 0.25f + (float)k);
    }
    return pPatch;
}

inline uint32_t Pick(std::mt19937 &r, uint32_t n)
{
    return n == 0 ? 0 : r() % n;
}

// Up to three points of one patch and one of another, as a point set.
inline void SomePoints(KovaraGL::K3DPatchPointSet &points, const Editor &model, std::mt19937 &r)
{
    for (int k = 0; k < 3; ++k)
    {
        Patch *pPatch = model.GetPatchAt(Pick(r, model.GetPatchCount()));
        if (pPatch != nullptr && pPatch->GetPointCount() != 0)
            points.Add(Editor::PatchPoint{pPatch, Pick(r, pPatch->GetPointCount())});
    }
    points.Sort();
    points.RemoveDuplicates();
}

// Makes one edit of the kind through the interface; pAdded receives the
// patch an AddPatch appended (null otherwise).
inline void ApplyEdit(KovaraGL::K3DMeshEditorInterface &target, int edit, std::mt19937 &r, Patch **pAdded = nullptr)
{
    const Editor &model = *static_cast<const KovaraGL::K3DMeshEditorInterface &>(target).GetMeshEditor();
    const uint32_t nPatches = target.GetPatchCount();
    Patch *pPatch = target.GetPatchAt(Pick(r, nPatches));
    if (pAdded != nullptr)
        *pAdded = nullptr;
    switch (edit)
    {
    case editAddPatch: {
        Patch *pNew = NewGridPatch(target, r);
        target.AddPatch(pNew);
        if (pAdded != nullptr)
            *pAdded = pNew;
        break;
    }
    case editInsertPatch:
        target.InsertPatchAt(Pick(r, nPatches + 2), NewGridPatch(target, r));
        break;
    case editRemovePatch:
        target.RemovePatchAt(Pick(r, nPatches + 1));
        break;
    case editSwapPatches:
        target.SwapPatchOrder(Pick(r, nPatches + 1), Pick(r, nPatches + 1));
        break;
    case editInsertLine:
        if (pPatch != nullptr)
            target.InsertLine(pPatch, Pick(r, pPatch->GetLineCount() + 1), mesh_edit_models::Uniform(r, 0, 1));
        break;
    case editInsertColumn:
        if (pPatch != nullptr)
            target.InsertColumn(pPatch, Pick(r, pPatch->GetColumnCount() + 1), mesh_edit_models::Uniform(r, 0, 1));
        break;
    case editRemoveLine:
        if (pPatch != nullptr)
            target.RemoveLine(pPatch, Pick(r, pPatch->GetLineCount() + 1));
        break;
    case editRemoveColumn:
        if (pPatch != nullptr)
            target.RemoveColumn(pPatch, Pick(r, pPatch->GetColumnCount() + 1));
        break;
    case editSwapLine:
        if (pPatch != nullptr)
            target.SwapLine(pPatch, Pick(r, pPatch->GetLineCount()), Pick(r, pPatch->GetLineCount()));
        break;
    case editFlagPoints:
    case editShrinkPoints: {
        KovaraGL::K3DPatchPointSet points;
        SomePoints(points, model, r);
        if (edit == editFlagPoints)
            target.ChangeDegeneratedPointFlag(points, r() % 2);
        else
            target.ShrinkPoints(points, r() % 2);
        break;
    }
    case editReleasePoint:
        if (pPatch != nullptr && pPatch->GetPointCount() != 0)
            target.UntiShrinkPoints(Editor::PatchPoint{pPatch, Pick(r, pPatch->GetPointCount())});
        break;
    case editNotifyVertex: {
        // The notification alone: linked models do not mirror point data.
        KovaraGL::K3DSelectPointSet points;
        if (pPatch != nullptr && pPatch->GetPointCount() != 0)
            points.Add(Editor::SelectPoint{pPatch, Pick(r, pPatch->GetPointCount()), 1.0f});
        target.NotifyUpdateVertex(points);
        break;
    }
    case editNotifyFace: {
        KovaraGL::K3DPatchFaceSet faces;
        if (pPatch != nullptr && pPatch->GetFaceCount() != 0)
        {
            const uint32_t f = Pick(r, pPatch->GetFaceCount());
            pPatch->SetFaceByte(f, (uint8_t)(r() % 3));
            pPatch->SetFaceShift(f, (uint8_t)(r() % 4));
            faces.Add(Editor::PatchFace{pPatch, f});
        }
        target.NotifyUpdateFace(faces);
        break;
    }
    default:
        break;
    }
}

} // namespace mesh_edit_edits
