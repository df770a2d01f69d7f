// The edit bridge: each edit on the own model, then recorded and replayed on
// the linked bridges of the same item.
#include "threed/mesh_edit/k3d_mesh_editor_bridge.h"

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

// Turns each mesh edit into a small command object that can be repeated on other models. A public
// operation runs the base class edit, describes the affected patch by its list position and hands
// the command to DispatchFunction, which calls Execute on the other bridges. Execute calls the
// matching On... method, which works through the base class or directly on the patch and so starts
// no second dispatch. Patch pointers have meaning only inside one model, so they become positions
// before the dispatch and pointers again in each target. Adding and inserting instead carry the
// source patch itself, from which each target makes a copy.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshEditorBridge, KovaraGL::K3DMeshEditorInterface)

namespace KovaraGL {

namespace {

typedef K3DMeshEditor::Patch Patch;

// Stands for "no such patch" both in recorded positions and in the results of InsertCopy.
const uint32_t kNoPatch = 0xFFFFFFFFu;

// The reference is taken without a null test, so a bridge must have its model before any replay
// reaches it.
const K3DMeshEditor &ReadModelOf(const K3DMeshEditorBridge *pBridge)
{
    return *pBridge->GetMeshEditor();
}

// The patch at a recorded position in the target's model, or null.
Patch *PatchOf(const K3DMeshEditorBridge *pBridge, uint32_t index)
{
    return ReadModelOf(pBridge).GetPatchAt(index);
}

// The recorded points as this target's patch pointers, entries naming no
// patch of its model dropped; false when nothing is left to replay.
bool TargetPoints(K3DSelectPointSet &work, const K3DSelectPointSet &recorded, const K3DMeshEditorBridge *pTarget)
{
    // The conversion below rewrites the set in place, so it works on a fresh copy. The recorded
    // set has to keep its positions for the next target, whose patches are other objects.
    work = recorded;
    const K3DMeshEditor &model = ReadModelOf(pTarget);
    model.IndicesToPatches(work);
    // Runs after the conversion, because only then do the entries hold pointers that can be
    // checked against this model.
    model.RemoveForeignEntries(work);
    return work.GetLength() != 0;
}

class FunctionAddPatch : public K3DMeshEditorBridge::Function
{
public:
    explicit FunctionAddPatch(const Patch *pSource) : m_pSource(pSource) {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnAddPatch(m_pSource); }

private:
    // Borrowed, not owned: the targets copy from it while the dispatch runs, and the record never
    // deletes it.
    const Patch *m_pSource;
};

class FunctionInsertPatch : public K3DMeshEditorBridge::Function
{
public:
    FunctionInsertPatch(uint32_t index, const Patch *pSource) : m_index(index), m_pSource(pSource) {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnInsertPatchAt(m_index, m_pSource); }

private:
    uint32_t m_index;
    const Patch *m_pSource;
};

class FunctionRemovePatch : public K3DMeshEditorBridge::Function
{
public:
    explicit FunctionRemovePatch(uint32_t index) : m_index(index) {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnRemovePatchAt(m_index); }

private:
    uint32_t m_index;
};

class FunctionSwapPatchOrder : public K3DMeshEditorBridge::Function
{
public:
    FunctionSwapPatchOrder(uint32_t index1, uint32_t index2) : m_index1(index1), m_index2(index2) {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnSwapPatchOrder(m_index1, m_index2); }

private:
    uint32_t m_index1, m_index2;
};

// The grid edits share one record shape: patch position, two arguments.
class FunctionGridEdit : public K3DMeshEditorBridge::Function
{
public:
    // Edits that need fewer values pass 0 for the rest, and their Execute does not read those
    // fields.
    FunctionGridEdit(uint32_t patchIndex, uint32_t a, uint32_t b, float ratio)
        : m_patchIndex(patchIndex), m_a(a), m_b(b), m_ratio(ratio)
    {}

protected:
    uint32_t m_patchIndex, m_a, m_b;
    float m_ratio;
};

class FunctionInsertLine : public FunctionGridEdit
{
public:
    FunctionInsertLine(uint32_t patchIndex, uint32_t line, float ratio) : FunctionGridEdit(patchIndex, line, 0, ratio)
    {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnInsertLine(m_patchIndex, m_a, m_ratio); }
};

class FunctionInsertColumn : public FunctionGridEdit
{
public:
    FunctionInsertColumn(uint32_t patchIndex, uint32_t column, float ratio)
        : FunctionGridEdit(patchIndex, column, 0, ratio)
    {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnInsertColumn(m_patchIndex, m_a, m_ratio); }
};

class FunctionRemoveLine : public FunctionGridEdit
{
public:
    FunctionRemoveLine(uint32_t patchIndex, uint32_t line) : FunctionGridEdit(patchIndex, line, 0, 0) {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnRemoveLine(m_patchIndex, m_a); }
};

class FunctionRemoveColumn : public FunctionGridEdit
{
public:
    FunctionRemoveColumn(uint32_t patchIndex, uint32_t column) : FunctionGridEdit(patchIndex, column, 0, 0) {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnRemoveColumn(m_patchIndex, m_a); }
};

class FunctionSwapLine : public FunctionGridEdit
{
public:
    FunctionSwapLine(uint32_t patchIndex, uint32_t line1, uint32_t line2)
        : FunctionGridEdit(patchIndex, line1, line2, 0)
    {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnSwapLine(m_patchIndex, m_a, m_b); }
};

// The two welding records: recorded points, the flag and the work set that
// each target refills with its own patch pointers.
class FunctionWeldPoints : public K3DMeshEditorBridge::Function
{
public:
    FunctionWeldPoints(const K3DSelectPointSet &recorded, uint32_t flag) : m_recorded(recorded), m_flag(flag) {}

protected:
    // A reference to a local of the recording operation, so that set must stay alive and unchanged
    // until the dispatch has returned.
    const K3DSelectPointSet &m_recorded;
    uint32_t m_flag;
    K3DSelectPointSet m_work;
};

class FunctionChangeDegeneratedPointFlag : public FunctionWeldPoints
{
public:
    using FunctionWeldPoints::FunctionWeldPoints;
    void Execute(K3DMeshEditorBridge *pTarget) override
    {
        if (TargetPoints(m_work, m_recorded, pTarget))
            pTarget->OnChangeDegeneratedPointFlag(m_work, m_flag);
    }
};

class FunctionShrinkPoints : public FunctionWeldPoints
{
public:
    using FunctionWeldPoints::FunctionWeldPoints;
    void Execute(K3DMeshEditorBridge *pTarget) override
    {
        if (TargetPoints(m_work, m_recorded, pTarget))
            pTarget->OnShrinkPoints(m_work, m_flag);
    }
};

class FunctionUntiShrinkPoints : public K3DMeshEditorBridge::Function
{
public:
    // Only the patch is translated between models. The point index goes over unchanged, so it
    // names the matching point only while the linked patches have the same grid.
    FunctionUntiShrinkPoints(uint32_t patchIndex, uint32_t pointIndex) : m_patchIndex(patchIndex), m_point(pointIndex)
    {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnUntiShrinkPoints(m_patchIndex, m_point); }

private:
    uint32_t m_patchIndex, m_point;
};

class FunctionNotifyUpdateVertex : public K3DMeshEditorBridge::Function
{
public:
    FunctionNotifyUpdateVertex(const K3DSelectPointSet &recorded, const K3DMeshEditor &source)
        : m_recorded(recorded), m_source(source)
    {}
    // The set is passed on still in its recorded form, with positions in the patch fields. An
    // override must look up the patches itself and must not dereference those fields.
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnNotifyUpdateVertex(m_recorded, m_source); }

private:
    const K3DSelectPointSet &m_recorded;
    const K3DMeshEditor &m_source;
};

class FunctionNotifyUpdateFace : public K3DMeshEditorBridge::Function
{
public:
    FunctionNotifyUpdateFace(const K3DPatchFaceSet &recorded, const K3DMeshEditor &source)
        : m_recorded(recorded), m_source(source)
    {}
    void Execute(K3DMeshEditorBridge *pTarget) override { pTarget->OnNotifyUpdateFace(m_recorded, m_source); }

private:
    const K3DPatchFaceSet &m_recorded;
    const K3DMeshEditor &m_source;
};

// Gives null both for a null object and for one whose runtime class is not a bridge, so a caller
// can test owner and controllers alike with one null check.
K3DMeshEditorBridge *BridgeOf(NSLObject *pObject)
{
    return pObject != nullptr
               ? static_cast<K3DMeshEditorBridge *>(pObject->DynamicCast(&K3DMeshEditorBridge::m_RuntimeClass))
               : nullptr;
}

} // namespace

K3DMeshEditorBridge::Function::~Function() {}

K3DMeshEditorBridge::~K3DMeshEditorBridge() {}

uint32_t K3DMeshEditorBridge::PatchPosition(const Patch *pPatch) const
{
    // The lookup reports a missing patch as a negative index. Mapping it to kNoPatch lets the
    // record go out anyway, and the replays then find no patch at that position.
    const int index = ReadModel()->GetPatchIndex(pPatch);
    return index < 0 ? kNoPatch : (uint32_t)index;
}

void K3DMeshEditorBridge::RecordPoints(K3DSelectPointSet &recorded, const K3DPatchPointSet &points) const
{
    // Two steps: the points first become a selection that still holds this model's patch pointers,
    // then those pointers are replaced in place by list positions. The second step needs the
    // patches to be in this model's list to give usable positions.
    ReadModel()->SelectionFromPoints(recorded, points);
    ReadModel()->PatchesToIndices(recorded);
}

void K3DMeshEditorBridge::DispatchFunction(Function &function)
{
    K3DSceneComposer::ItemSerializer *pOwner = GetLinkOwner();
    // Without an owner or with the link off, the edit stays on the own model alone.
    if (pOwner == nullptr || !IsLinkEnabled())
        return;
    K3DMeshEditorBridge *pItem = BridgeOf(pOwner);
    // When the edit began on the item's own bridge, pItem is this bridge and must be skipped, or
    // the edit would be applied to its model twice.
    if (pItem != nullptr && pItem != this && pItem->IsLinkEnabled())
        function.Execute(pItem);
    const int nControllers = pOwner->GetControllerCount();
    // The editing bridge is passed over here too. If the second of three controllers makes the
    // edit and all are enabled bridges, the replay runs on the item, then on controller 0, then on
    // controller 2. The count is read once, so a replay must not shorten the controller list.
    for (int i = 0; i < nControllers; ++i)
    {
        K3DMeshEditorBridge *pTarget = BridgeOf(pOwner->GetControllerAt(i));
        if (pTarget == nullptr || pTarget == this || !pTarget->IsLinkEnabled())
            continue;
        function.Execute(pTarget);
    }
}

uint32_t K3DMeshEditorBridge::AddPatch(Patch *pPatch)
{
    // The returned index is the position in the own model; what the replays return is dropped by
    // Execute.
    const uint32_t index = K3DMeshEditorInterface::AddPatch(pPatch);
    FunctionAddPatch function(pPatch);
    DispatchFunction(function);
    return index;
}

uint32_t K3DMeshEditorBridge::InsertPatchAt(uint32_t index, Patch *pPatch)
{
    const uint32_t at = K3DMeshEditorInterface::InsertPatchAt(index, pPatch);
    // Records the index the caller asked for, not the position in at, so each target resolves the
    // same request against its own list.
    FunctionInsertPatch function(index, pPatch);
    DispatchFunction(function);
    return at;
}

void K3DMeshEditorBridge::RemovePatchAt(uint32_t index)
{
    K3DMeshEditorInterface::RemovePatchAt(index);
    // A plain number is enough here and stays valid although the own patch has already left the
    // list.
    FunctionRemovePatch function(index);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::SwapPatchOrder(uint32_t index1, uint32_t index2)
{
    K3DMeshEditorInterface::SwapPatchOrder(index1, index2);
    FunctionSwapPatchOrder function(index1, index2);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::InsertLine(Patch *pPatch, uint32_t line, float ratio)
{
    K3DMeshEditorInterface::InsertLine(pPatch, line, ratio);
    // The position is looked up after the own edit, so it tells where the patch stands in the list
    // at the time of the replay. The same order holds for the other grid edits.
    FunctionInsertLine function(PatchPosition(pPatch), line, ratio);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::InsertColumn(Patch *pPatch, uint32_t column, float ratio)
{
    K3DMeshEditorInterface::InsertColumn(pPatch, column, ratio);
    FunctionInsertColumn function(PatchPosition(pPatch), column, ratio);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::RemoveLine(Patch *pPatch, uint32_t line)
{
    K3DMeshEditorInterface::RemoveLine(pPatch, line);
    FunctionRemoveLine function(PatchPosition(pPatch), line);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::RemoveColumn(Patch *pPatch, uint32_t column)
{
    K3DMeshEditorInterface::RemoveColumn(pPatch, column);
    FunctionRemoveColumn function(PatchPosition(pPatch), column);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::SwapLine(Patch *pPatch, uint32_t line1, uint32_t line2)
{
    K3DMeshEditorInterface::SwapLine(pPatch, line1, line2);
    FunctionSwapLine function(PatchPosition(pPatch), line1, line2);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::ChangeDegeneratedPointFlag(const K3DPatchPointSet &points, uint32_t flag)
{
    K3DMeshEditorInterface::ChangeDegeneratedPointFlag(points, flag);
    // DispatchFunction tests the link again; testing it here as well saves building the recorded
    // set when nobody would receive it.
    if (!IsLinkEnabled())
        return;
    K3DSelectPointSet recorded;
    RecordPoints(recorded, points);
    FunctionChangeDegeneratedPointFlag function(recorded, flag);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::ShrinkPoints(const K3DPatchPointSet &points, uint32_t flag)
{
    K3DMeshEditorInterface::ShrinkPoints(points, flag);
    if (!IsLinkEnabled())
        return;
    K3DSelectPointSet recorded;
    // The own edit has already run, so the points are converted against the model as that edit
    // left it.
    RecordPoints(recorded, points);
    FunctionShrinkPoints function(recorded, flag);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::UntiShrinkPoints(const K3DMeshEditor::PatchPoint &point)
{
    K3DMeshEditorInterface::UntiShrinkPoints(point);
    if (!IsLinkEnabled())
        return;
    FunctionUntiShrinkPoints function(PatchPosition(point.patch), point.index);
    DispatchFunction(function);
}

void K3DMeshEditorBridge::NotifyUpdateVertex(const K3DSelectPointSet &points)
{
    // No base edit is called: the own model is only marked as modified, and this happens whether
    // or not the link is on.
    WriteModel()->SetModified();
    if (!IsLinkEnabled())
        return;
    // The caller's set is const and keeps its patch pointers, so the change to positions is made
    // on a copy. RecordPoints is not needed, as the points already come as a selection.
    K3DSelectPointSet recorded(points);
    ReadModel()->PatchesToIndices(recorded);
    FunctionNotifyUpdateVertex function(recorded, *ReadModel());
    DispatchFunction(function);
}

void K3DMeshEditorBridge::NotifyUpdateFace(const K3DPatchFaceSet &faces)
{
    WriteModel()->SetModified();
    if (!IsLinkEnabled())
        return;
    K3DPatchFaceSet recorded(faces);
    ReadModel()->PatchesToIndices(recorded);
    // The record carries positions and face indices but no face values. The targets read those
    // from the source model during the dispatch.
    FunctionNotifyUpdateFace function(recorded, *ReadModel());
    DispatchFunction(function);
}

// A copy of the source made for this model and inserted at the index
// (weights dropped first unless kept); its position, or kNoPatch.
uint32_t K3DMeshEditorBridge::InsertCopy(uint32_t index, const Patch *pSource, bool bKeepWeights)
{
    K3DMeshEditor *pModel = WriteModel();
    Patch *pCopy = pSource != nullptr ? pModel->CreatePatch() : nullptr;
    if (pCopy == nullptr)
        return kNoPatch;
    // A result other than 0 means the copy failed. The new patch is in no model yet, so it has to
    // be deleted here.
    if (pCopy->CopyFrom(*pSource) != 0)
    {
        delete pCopy;
        return kNoPatch;
    }
    // Has to come before the insertion, which fits the patch to the layers of the receiving model.
    if (!bKeepWeights)
        pCopy->RemoveWeightLayers(0, pCopy->GetWeightLayerCount());
    const int at = pModel->InsertPatchAt(index, pCopy);
    // Once inserted, the patch belongs to the model; after a refusal it is still owned here and is
    // deleted. The negative result needs no special case if it is -1, since the cast turns that
    // into 0xFFFFFFFF, the value of kNoPatch.
    if (at < 0)
        delete pCopy;
    return (uint32_t)at;
}

uint32_t K3DMeshEditorBridge::OnAddPatch(const Patch *pSource)
{
    // Linked models may hold other layer sets: the copy arrives without
    // weights and the insertion gives it the model's layers, all zero.
    return InsertCopy(GetPatchCount(), pSource, false);
}

uint32_t K3DMeshEditorBridge::OnInsertPatchAt(uint32_t index, const Patch *pSource)
{
    return InsertCopy(index, pSource, true);
}

void K3DMeshEditorBridge::OnRemovePatchAt(uint32_t index)
{
    // The explicit base class call matters: the bridge's own RemovePatchAt would dispatch again,
    // reach the bridge where the edit began and send the two replaying to each other without end.
    // The other replays that use the base class rely on the same rule.
    K3DMeshEditorInterface::RemovePatchAt(index);
}

void K3DMeshEditorBridge::OnSwapPatchOrder(uint32_t index1, uint32_t index2)
{
    K3DMeshEditorInterface::SwapPatchOrder(index1, index2);
}

void K3DMeshEditorBridge::OnInsertLine(uint32_t patchIndex, uint32_t line, float ratio)
{
    Patch *pPatch = PatchOf(this, patchIndex);
    if (pPatch == nullptr || line > pPatch->GetLineCount())
        return;
    // The patch is edited directly, not through the interface, so the model is marked here. This
    // comes after the checks, so a rejected replay leaves the model unmarked.
    WriteModel()->SetModified();
    pPatch->InsertLine(line, ratio);
}

void K3DMeshEditorBridge::OnInsertColumn(uint32_t patchIndex, uint32_t column, float ratio)
{
    Patch *pPatch = PatchOf(this, patchIndex);
    if (pPatch == nullptr || column > pPatch->GetColumnCount())
        return;
    WriteModel()->SetModified();
    pPatch->InsertColumn(column, ratio);
}

void K3DMeshEditorBridge::OnRemoveLine(uint32_t patchIndex, uint32_t line)
{
    Patch *pPatch = PatchOf(this, patchIndex);
    if (pPatch == nullptr || line >= pPatch->GetLineCount())
        return;
    WriteModel()->SetModified();
    pPatch->RemoveLine(line);
}

void K3DMeshEditorBridge::OnRemoveColumn(uint32_t patchIndex, uint32_t column)
{
    Patch *pPatch = PatchOf(this, patchIndex);
    if (pPatch == nullptr || column >= pPatch->GetColumnCount())
        return;
    WriteModel()->SetModified();
    pPatch->RemoveColumn(column);
}

void K3DMeshEditorBridge::OnSwapLine(uint32_t patchIndex, uint32_t line1, uint32_t line2)
{
    Patch *pPatch = PatchOf(this, patchIndex);
    if (pPatch == nullptr || line1 > pPatch->GetLineCount() || line2 > pPatch->GetLineCount())
        return;
    WriteModel()->SetModified();
    pPatch->SwapLine(line1, line2);
}

void K3DMeshEditorBridge::OnChangeDegeneratedPointFlag(const K3DSelectPointSet &points, uint32_t flag)
{
    K3DPatchPointSet selected;
    // The base operation takes a point set, so the selection is turned back into one. This
    // reverses the first step of RecordPoints, now with this model's patches.
    ReadModel()->PointsFromSelection(selected, points, 0.0f);
    K3DMeshEditorInterface::ChangeDegeneratedPointFlag(selected, flag);
}

void K3DMeshEditorBridge::OnShrinkPoints(const K3DSelectPointSet &points, uint32_t flag)
{
    K3DPatchPointSet selected;
    ReadModel()->PointsFromSelection(selected, points, 0.0f);
    K3DMeshEditorInterface::ShrinkPoints(selected, flag);
}

void K3DMeshEditorBridge::OnUntiShrinkPoints(uint32_t patchIndex, uint32_t pointIndex)
{
    Patch *pPatch = PatchOf(this, patchIndex);
    // A position with no patch here ends the replay quietly, which also covers a record made with
    // kNoPatch.
    if (pPatch != nullptr)
        K3DMeshEditorInterface::UntiShrinkPoints(K3DMeshEditor::PatchPoint{pPatch, pointIndex});
}

void K3DMeshEditorBridge::OnNotifyUpdateVertex(const K3DSelectPointSet &, const K3DMeshEditor &) {}

void K3DMeshEditorBridge::OnNotifyUpdateFace(const K3DPatchFaceSet &recorded, const K3DMeshEditor &source)
{
    for (uint32_t i = 0; i < recorded.GetLength(); ++i)
    {
        const K3DMeshEditor::PatchFace &face = recorded[i];
        // In a recorded set this field holds a list position stored as a pointer value, so it must
        // be cast and never dereferenced. A patch at position 2 arrives as the pointer value 2 and
        // becomes index 2 again, used for both the source and the target model.
        const uint32_t patchIndex = (uint32_t)(uintptr_t)face.patch;
        const Patch *pSource = source.GetPatchAt(patchIndex);
        Patch *pTarget = PatchOf(this, patchIndex);
        // An entry without a counterpart is skipped by itself, and the remaining faces are still
        // copied.
        if (pSource == nullptr || pTarget == nullptr || face.index >= pTarget->GetFaceCount())
            continue;
        pTarget->SetFaceByte(face.index, pSource->GetFaceByte(face.index));
        pTarget->SetFaceShift(face.index, pSource->GetFaceShift(face.index));
        pTarget->MarkAll();
    }
    WriteModel()->SetModified();
}

} // namespace KovaraGL
