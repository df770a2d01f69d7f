// Fixtures for the tests of the editor object's geometry tools: grids added
// to an object, selections set in one call, and an item whose linked
// controller mirrors vertex data, so that every tool run through the item's
// bridge must leave both models with the same byte form.
#pragma once

#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/threed_mesh_edit/support/mesh_edit_link_owner.h"
#include "tests/threed_mesh_edit/support/mesh_edit_random_edits.h"

#include <vector>

namespace mesh_edit_tools {

using Editor = KovaraGL::K3DMeshEditor;
using Patch = KovaraGL::K3DMeshEditor::Patch;
using Object = KovaraGL::K3DMeshEditorObject;

inline Patch *AddGrid(Object &object, uint32_t W, uint32_t H, uint32_t flags = 0, const wchar_t *pwszName = L"grid")
{
    Patch *pPatch = object.CreatePatch();
    mesh_edit_fixtures::MakeFlatGrid(*pPatch, W, H, flags);
    pPatch->SetName(pwszName);
    object.AddPatch(pPatch);
    return pPatch;
}

// The listed points of the patch selected at weight 1, the rest derived.
inline void SelectPoints(Object &object, Patch *pPatch, const std::vector<uint32_t> &points)
{
    KovaraGL::K3DSelectPointSet set;
    for (uint32_t p : points)
        set.Add(Editor::SelectPoint{pPatch, p, 1.0f});
    set.Sort();
    object.SetSelectPoints(set);
    object.UpdateSelectionFromPoints();
}

inline void SelectFaces(Object &object, const std::vector<Editor::PatchFace> &faces)
{
    KSystem::KArray<Editor::PatchFace> list;
    for (const Editor::PatchFace &f : faces)
        list.Add(f);
    object.SetSelectFaces(list);
    object.UpdateSelectionFromFaces();
}

inline std::vector<Editor::PatchFace> FacesOf(Patch *pPatch, const std::vector<uint32_t> &faces)
{
    std::vector<Editor::PatchFace> out;
    for (uint32_t f : faces)
        out.push_back(Editor::PatchFace{pPatch, f});
    return out;
}

inline KovaraGL::K3DPatchFaceSet FaceSetOf(const std::vector<Editor::PatchFace> &faces)
{
    KovaraGL::K3DPatchFaceSet set;
    for (const Editor::PatchFace &f : faces)
        set.Add(f);
    set.Sort();
    set.RemoveDuplicates();
    return set;
}

// Whether the two points are welded.
inline bool Welded(const Editor &model, Patch *pA, uint32_t a, Patch *pB, uint32_t b)
{
    KSystem::KArray<Editor::PatchPoint> group;
    if (!model.CollectWeldedPoints(group, Editor::PatchPoint{pA, a}))
        return false;
    for (uint32_t i = 0; i < group.GetLength(); ++i)
        if (group[i].patch == pB && group[i].index == b)
            return true;
    return false;
}

// The first patch of the model with the name, or null.
inline Patch *FindPatch(const Editor &model, const wchar_t *pwszName)
{
    const KSystem::KString name(pwszName);
    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
        if (model.GetPatchAt(i)->GetName() == name)
            return model.GetPatchAt(i);
    return nullptr;
}

inline uint32_t CountPatches(const Editor &model, const wchar_t *pwszName)
{
    const KSystem::KString name(pwszName);
    uint32_t n = 0;
    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
        n += model.GetPatchAt(i)->GetName() == name ? 1 : 0;
    return n;
}

// A controller that copies the data of every point it is told of from the
// source model, as controllers mirroring vertex data do.
class MirrorController : public mesh_edit_link::BridgeController
{
public:
    MirrorController() : BridgeController(true) {}

    void OnNotifyUpdateVertex(const KovaraGL::K3DSelectPointSet &recorded, const Editor &source) override
    {
        const uint32_t nLayers = object.GetWeightLayerCount();
        std::vector<float> weights(nLayers + 1, 0.0f);
        Editor::PatchPointData data;
        data.weightCount = nLayers;
        data.weights = weights.data();
        for (uint32_t i = 0; i < recorded.GetLength(); ++i)
        {
            const uint32_t index = (uint32_t)(uintptr_t)recorded[i].patch;
            const Patch *pFrom = source.GetPatchAt(index);
            Patch *pTo = object.GetPatchAt(index);
            const uint32_t p = recorded[i].index;
            if (pFrom == nullptr || pTo == nullptr || p >= pFrom->GetPointCount() || p >= pTo->GetPointCount())
                continue;
            pFrom->GetPointData(data, p);
            pTo->SetPointData(p, data);
        }
        object.SetModified();
    }
};

// An item with one mirroring controller holding a copy of the item's model.
struct MirroredItem
{
    mesh_edit_link::OwnerItem item;
    MirrorController *mirror = new MirrorController;

    MirroredItem() { item.AddController(mirror); }
    Object &Source() { return item.object; }
    // Called once the item's model is built.
    void Link() { mirror->object.CopyFrom(item.object); }
    bool Same() { return mesh_edit_edits::FreshBytes(item.object) == mesh_edit_edits::FreshBytes(mirror->object); }
};

} // namespace mesh_edit_tools
