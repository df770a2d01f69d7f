// KovaraGL::K3DMeshEditorBridge: the edit interface that keeps linked copies
// of one mesh in step.
//
// A mesh editor item and those of its controllers that keep a model of their
// own each carry one bridge.  Every edit made through a bridge happens on
// its own model first; then, while the bridge is linked (GetLinkOwner
// answers an item and IsLinkEnabled true), the edit is recorded as a
// Function and replayed on every other enabled bridge of the item: the
// item's own bridge first, then the controllers' in list order.  A replay
// changes only its target's model and is never forwarded, so each edit
// reaches every linked model once.  Replays name patches by their position
// in the patch list (recorded point and face sets carry the position in
// their patch field, 0xFFFFFFFF for a patch not in the list), because every
// linked model owns its own patch objects.
//
// Dispatch runs on the editing thread and takes no lock.
#pragma once

#include "threed/composer/k3d_scene_composer.h"
#include "threed/mesh_edit/k3d_mesh_editor_interface.h"

namespace KovaraGL {

class NSL_EXPORT K3DMeshEditorBridge : public K3DMeshEditorInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMeshEditorBridge)

public:
    // One recorded edit; each edit operation builds its own record on the
    // stack, dispatches it and drops it before returning.
    class NSL_EXPORT Function
    {
    public:
        virtual ~Function();
        virtual void Execute(K3DMeshEditorBridge *pTarget) = 0;
    };

    K3DMeshEditorBridge() {}
    ~K3DMeshEditorBridge() override;

    // The edit operations: the base edit on the own model, then the replay.
    uint32_t AddPatch(K3DMeshEditor::Patch *pPatch) override;
    uint32_t InsertPatchAt(uint32_t index, K3DMeshEditor::Patch *pPatch) override;
    void RemovePatchAt(uint32_t index) override;
    void SwapPatchOrder(uint32_t index1, uint32_t index2) override;
    void InsertLine(K3DMeshEditor::Patch *pPatch, uint32_t line, float ratio) override;
    void InsertColumn(K3DMeshEditor::Patch *pPatch, uint32_t column, float ratio) override;
    void RemoveLine(K3DMeshEditor::Patch *pPatch, uint32_t line) override;
    void RemoveColumn(K3DMeshEditor::Patch *pPatch, uint32_t column) override;
    void SwapLine(K3DMeshEditor::Patch *pPatch, uint32_t line1, uint32_t line2) override;
    void ChangeDegeneratedPointFlag(const K3DPatchPointSet &points, uint32_t flag) override;
    void ShrinkPoints(const K3DPatchPointSet &points, uint32_t flag) override;
    void UntiShrinkPoints(const K3DMeshEditor::PatchPoint &point) override;
    void NotifyUpdateVertex(const K3DSelectPointSet &points) override;
    void NotifyUpdateFace(const K3DPatchFaceSet &faces) override;

    // The item the bridge belongs to (the item's own serializer for the
    // item's bridge, the item a controller is attached to), or null.
    virtual K3DSceneComposer::ItemSerializer *GetLinkOwner() = 0;
    virtual bool IsLinkEnabled() = 0;

    // Replays, called only by Function::Execute during a dispatch.
    // Appends a copy of the source without its weights (the model gives it
    // zero layers); its position.
    virtual uint32_t OnAddPatch(const K3DMeshEditor::Patch *pSource);
    // Inserts a full copy (weights brought to the model's layers).
    virtual uint32_t OnInsertPatchAt(uint32_t index, const K3DMeshEditor::Patch *pSource);
    virtual void OnRemovePatchAt(uint32_t index);
    virtual void OnSwapPatchOrder(uint32_t index1, uint32_t index2);
    // The grid edits do nothing unless a patch stands at the index and the
    // line (column) lies within its range.
    virtual void OnInsertLine(uint32_t patchIndex, uint32_t line, float ratio);
    virtual void OnInsertColumn(uint32_t patchIndex, uint32_t column, float ratio);
    virtual void OnRemoveLine(uint32_t patchIndex, uint32_t line);
    virtual void OnRemoveColumn(uint32_t patchIndex, uint32_t column);
    virtual void OnSwapLine(uint32_t patchIndex, uint32_t line1, uint32_t line2);
    // The welding operations on the points of weight above 0 (patch
    // pointers of this model; entries naming no patch are already gone).
    virtual void OnChangeDegeneratedPointFlag(const K3DSelectPointSet &points, uint32_t flag);
    virtual void OnShrinkPoints(const K3DSelectPointSet &points, uint32_t flag);
    virtual void OnUntiShrinkPoints(uint32_t patchIndex, uint32_t pointIndex);
    // Nothing here; controllers that mirror vertex data override it.
    virtual void OnNotifyUpdateVertex(const K3DSelectPointSet &recorded, const K3DMeshEditor &source);
    // Copies the face byte and face-shifter byte of every recorded face
    // that both patches at its position hold.
    virtual void OnNotifyUpdateFace(const K3DPatchFaceSet &recorded, const K3DMeshEditor &source);

    // Executes the record on every other enabled bridge of the owner.
    void DispatchFunction(Function &function);

private:
    // The patch's list position in the read-form model, 0xFFFFFFFF when
    // absent.
    uint32_t PatchPosition(const K3DMeshEditor::Patch *pPatch) const;
    // The recorded form of a point set of the own model.
    void RecordPoints(K3DSelectPointSet &recorded, const K3DPatchPointSet &points) const;
    uint32_t InsertCopy(uint32_t index, const K3DMeshEditor::Patch *pSource, bool bKeepWeights);
};

} // namespace KovaraGL
