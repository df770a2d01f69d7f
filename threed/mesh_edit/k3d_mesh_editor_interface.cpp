// The working base operations of the edit interface.
#include "threed/mesh_edit/k3d_mesh_editor_interface.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshEditorInterface, NSLObject)

namespace KovaraGL {

K3DMeshEditorInterface::~K3DMeshEditorInterface() {}

// The base has no materials and answers null for any index; callers must allow for that.
K3DMaterial *K3DMeshEditorInterface::GetMaterial(uint32_t)
{
    return nullptr;
}

// Both outputs are always written, with a zero position, so callers need not set them beforehand.
void K3DMeshEditorInterface::GetGlobalTransform(K3DMatrix &rotation, K3DVector &position)
{
    rotation = K3DMatrix(1, 1, 1);
    position = K3DVector(0, 0, 0);
}

// Queries go through ReadModel and edits through WriteModel. A new operation has to pick the one
// that matches what it does.
uint32_t K3DMeshEditorInterface::GetPatchCount() const
{
    return ReadModel()->GetPatchCount();
}

// The patch returned can be changed even though this method is const. Such changes bypass
// WriteModel, so the NotifyUpdate methods are there to mark them.
K3DMeshEditor::Patch *K3DMeshEditorInterface::GetPatchAt(uint32_t index) const
{
    return ReadModel()->GetPatchAt(index);
}

K3DMeshEditor::Patch *K3DMeshEditorInterface::CreatePatch()
{
    return WriteModel()->CreatePatch();
}

// The model's result is cast to unsigned, so a value of -1 would reach the caller as 4294967295,
// not as a negative number.
uint32_t K3DMeshEditorInterface::AddPatch(K3DMeshEditor::Patch *pPatch)
{
    return (uint32_t)WriteModel()->AddPatch(pPatch);
}

uint32_t K3DMeshEditorInterface::InsertPatchAt(uint32_t index, K3DMeshEditor::Patch *pPatch)
{
    return (uint32_t)WriteModel()->InsertPatchAt(index, pPatch);
}

void K3DMeshEditorInterface::RemovePatchAt(uint32_t index)
{
    WriteModel()->RemovePatchAt(index);
}

int K3DMeshEditorInterface::GetPatchIndex(const K3DMeshEditor::Patch *pPatch) const
{
    return ReadModel()->GetPatchIndex(pPatch);
}

void K3DMeshEditorInterface::SwapPatchOrder(uint32_t index1, uint32_t index2)
{
    WriteModel()->SwapPatchOrder(index1, index2);
}

// The model is marked modified before the patch is looked at, so a null patch or a refused line
// still leaves it marked. The other line and column edits below follow the same order.
void K3DMeshEditorInterface::InsertLine(K3DMeshEditor::Patch *pPatch, uint32_t line, float ratio)
{
    WriteModel()->SetModified();
    if (pPatch != nullptr)
        pPatch->InsertLine(line, ratio);
}

void K3DMeshEditorInterface::InsertColumn(K3DMeshEditor::Patch *pPatch, uint32_t column, float ratio)
{
    WriteModel()->SetModified();
    if (pPatch != nullptr)
        pPatch->InsertColumn(column, ratio);
}

void K3DMeshEditorInterface::RemoveLine(K3DMeshEditor::Patch *pPatch, uint32_t line)
{
    WriteModel()->SetModified();
    if (pPatch != nullptr)
        pPatch->RemoveLine(line);
}

void K3DMeshEditorInterface::RemoveColumn(K3DMeshEditor::Patch *pPatch, uint32_t column)
{
    WriteModel()->SetModified();
    if (pPatch != nullptr)
        pPatch->RemoveColumn(column);
}

// Line numbers are checked by the patch itself, which ignores equal or out-of-range ones.
void K3DMeshEditorInterface::SwapLine(K3DMeshEditor::Patch *pPatch, uint32_t line1, uint32_t line2)
{
    WriteModel()->SetModified();
    if (pPatch != nullptr)
        pPatch->SwapLine(line1, line2);
}

// Unlike the line edits, this and the two shrink operations do no marking here and pass everything
// on to the model.
void K3DMeshEditorInterface::ChangeDegeneratedPointFlag(const K3DPatchPointSet &points, uint32_t flag)
{
    WriteModel()->ChangeDegeneratedPointFlag(points, flag);
}

void K3DMeshEditorInterface::ShrinkPoints(const K3DPatchPointSet &points, uint32_t flag)
{
    WriteModel()->ShrinkPoints(points, flag);
}

void K3DMeshEditorInterface::UntiShrinkPoints(const K3DMeshEditor::PatchPoint &point)
{
    WriteModel()->UntiShrinkPoints(point);
}

// Called after vertices were changed directly. The set of points is not used: the model is marked
// as a whole, whichever points are named.
void K3DMeshEditorInterface::NotifyUpdateVertex(const K3DSelectPointSet &)
{
    WriteModel()->SetModified();
}

// As for vertices, the faces named make no difference to what is marked.
void K3DMeshEditorInterface::NotifyUpdateFace(const K3DPatchFaceSet &)
{
    WriteModel()->SetModified();
}

} // namespace KovaraGL
