// KovaraGL::K3DMeshEditorInterface: the edit interface of a patch model.
//
// Every structural edit of a mesh editor model that other holders of the
// same mesh must see goes through it: patches added, inserted, removed and
// reordered, lines and columns inserted, removed and swapped, points welded
// and released, and the two notifications for point and face data changed
// in place.  The base supplies working operations on the model that
// GetMeshEditor answers: it reads through the read form and changes through
// the modifying form; an implementation supplies the two forms and
// UpdateMesh.  The editor object edits itself through it, the edit bridge
// (k3d_mesh_editor_bridge.h) also replays every edit on its linked models.
//
// Calling order: CreatePatch, fill, then AddPatch or InsertPatchAt (the
// model then owns it; never use a patch after RemovePatchAt); change point
// or face data in the patches, then NotifyUpdateVertex or NotifyUpdateFace
// with what was touched; UpdateMesh when the built mesh is needed.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "threed/math/k3d_matrix.h"
#include "threed/mesh_edit/k3d_mesh_editor.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;

class NSL_EXPORT K3DMeshEditorInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMeshEditorInterface)

public:
    K3DMeshEditorInterface() {}
    ~K3DMeshEditorInterface() override;

    // The model: the read form and the modifying form (the same model in
    // every implementation here).
    virtual const K3DMeshEditor *GetMeshEditor() const = 0;
    virtual K3DMeshEditor *GetMeshEditor() = 0;
    // Brings whatever is built from the patches up to date.
    virtual void UpdateMesh() = 0;
    // Null here.
    virtual K3DMaterial *GetMaterial(uint32_t index);
    // The identity and the zero vector here.
    virtual void GetGlobalTransform(K3DMatrix &rotation, K3DVector &position);

    virtual uint32_t GetPatchCount() const;
    // Null at or past the count.
    virtual K3DMeshEditor::Patch *GetPatchAt(uint32_t index) const;
    // A new empty patch with the model's layer count, the caller's until
    // added.
    virtual K3DMeshEditor::Patch *CreatePatch();
    // The patch brought to the model's layers (surplus layers dropped,
    // missing ones zero) at the end, respectively at min(index, count); its
    // position.
    virtual uint32_t AddPatch(K3DMeshEditor::Patch *pPatch);
    virtual uint32_t InsertPatchAt(uint32_t index, K3DMeshEditor::Patch *pPatch);
    // Deletes the patch; nothing out of range (the change flags are set).
    virtual void RemovePatchAt(uint32_t index);
    // -1 for a patch not in the list.
    virtual int GetPatchIndex(const K3DMeshEditor::Patch *pPatch) const;
    virtual void SwapPatchOrder(uint32_t index1, uint32_t index2);

    // Grid edits of one patch: the model's change flags, then the patch's
    // own edit (which refuses what it cannot do).
    virtual void InsertLine(K3DMeshEditor::Patch *pPatch, uint32_t line, float ratio);
    virtual void InsertColumn(K3DMeshEditor::Patch *pPatch, uint32_t column, float ratio);
    virtual void RemoveLine(K3DMeshEditor::Patch *pPatch, uint32_t line);
    virtual void RemoveColumn(K3DMeshEditor::Patch *pPatch, uint32_t column);
    virtual void SwapLine(K3DMeshEditor::Patch *pPatch, uint32_t line1, uint32_t line2);

    // Welding, as the model does it.
    virtual void ChangeDegeneratedPointFlag(const K3DPatchPointSet &points, uint32_t flag);
    virtual void ShrinkPoints(const K3DPatchPointSet &points, uint32_t flag);
    virtual void UntiShrinkPoints(const K3DMeshEditor::PatchPoint &point);

    // Point or face data was changed in place: both change flags here; the
    // sets are for implementations that pass the change on.
    virtual void NotifyUpdateVertex(const K3DSelectPointSet &points);
    virtual void NotifyUpdateFace(const K3DPatchFaceSet &faces);

protected:
    // The two forms under names that say which one is meant.
    const K3DMeshEditor *ReadModel() const { return GetMeshEditor(); }
    K3DMeshEditor *WriteModel() { return GetMeshEditor(); }
};

} // namespace KovaraGL
