// The "mesh_editor" item's rebuild: the model through the item's mesh
// controllers, the bone layers' deformation and the subdivision into the
// four vertex buffers and the four collision worlds.
//
// The item's own model is never changed by a rebuild: the first step that
// must change it (a controller, the subdivision ahead of the controllers,
// the bone deformation) makes one private copy, which the later steps
// rewrite in place and which is deleted at the end.
#include "threed/composer/k3d_composition.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/model/k3d_material.h"
#include "threed/procedural/k3d_mesh_controller.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene_space.h"

#include <memory>

namespace KovaraGL {

namespace {

// The run-time class of the baked modifier, recognised by name so that the
// item does not depend on the modifiers.
const char kBakedControllerClass[] = "KovaraGL::K3DBakedMeshController";

bool IsDisabled(const K3DSceneComposer::Controller *pController)
{
    return (pController->GetFlags() & K3DSceneComposer::Controller::flagDisabled) != 0;
}

// A bone layer's placement: C (the bone in item space) after the inverse of
// the layer's stored matrix L.
struct BoneEntry
{
    // Index of the weight layer in the model; the deformation reads each point's weight for this
    // bone through it.
    uint32_t layer;
    K3DMatrix rotation;
    // The bone's origin in item space, added after the rotation has been applied.
    K3DVector position;
    K3DMatrix inverseL;
    // The translation part of L. It is subtracted before inverseL is applied, so the two together
    // undo L in full.
    K3DVector translationL;
};

} // namespace

// Makes pWorking safe to write. On success pWorking points to something other than m_editor; if
// the copy fails, pWorking is left as it was, pPrivate is null again and the caller has to skip
// its step. The copy belongs to RebuildMesh, which deletes it.
bool K3DMeshEditorSerializer::MakePrivate(K3DMeshEditor *&pWorking, K3DMeshEditor *&pPrivate)
{
    // A working model that already differs from m_editor is kept, whether it is the private copy
    // or a result handed back by a modifier. Copying again here would throw away the steps done so
    // far.
    if (pWorking != &m_editor)
        return true;
    if (pPrivate == nullptr)
    {
        pPrivate = new K3DMeshEditor;
        if (pPrivate == nullptr)
            return false;
        if (pPrivate->CopyFrom(m_editor) != 0)
        {
            delete pPrivate;
            pPrivate = nullptr;
            return false;
        }
    }
    pWorking = pPrivate;
    return true;
}

// Runs the steps in a fixed order: controllers, bones, Update, then the buffers. The bones
// therefore deform what the controllers produced, and the buffers are left alone when nothing was
// applied and nothing had changed.
void K3DMeshEditorSerializer::RebuildMesh(K3DScene *pScene)
{
    // A frozen mesh is still built once. BuildRenderBuffers sets m_frozenBuilt whether or not
    // freezing is on, so freezing an item that has already been built stops rebuilds at once.
    if (m_freezeMesh != 0 && m_frozenBuilt != 0)
        return;
    K3DMeshEditor *pWorking = &m_editor;
    K3DMeshEditor *pPrivate = nullptr;
    // Must be read before m_controllersApplied is cleared. If the last pass applied a controller
    // or bones and this one applies none, the buffers still hold the deformed mesh and need one
    // more build to return to the plain model.
    const bool bChanged = m_controllersApplied != 0 || m_editor.IsUpdatePending();
    m_controllersApplied = 0;
    const bool bApplied = ApplyMeshControllers(pScene, pWorking, pPrivate);
    bool bBuild = bApplied || bChanged;
    if (m_enableBone != 0 && MakePrivate(pWorking, pPrivate))
        if (ApplyBoneDeformation(*pWorking))
        {
            m_controllersApplied = 1;
            bBuild = true;
        }
    if (bBuild)
    {
        pWorking->Update(m_editor.GetMeshParam());
        BuildRenderBuffers(*pWorking);
    }
    // Deletes the private copy and not pWorking, because pWorking may be a modifier's own result
    // or m_editor itself. With no copy made this deletes null, which does nothing.
    delete pPrivate;
}

// Walks the controllers in list order, handing the working model from one to the next. Modifiers
// rewrite or replace it, and generators add patches to it. Returns true when at least one of them
// ran; the subdivision ahead of the controllers does not count by itself.
bool K3DMeshEditorSerializer::ApplyMeshControllers(K3DScene *pScene, K3DMeshEditor *&pWorking, K3DMeshEditor *&pPrivate)
{
    (void)pScene;
    const MeshParam &param = m_editor.GetMeshParam();
    // The controllers get the finer mesh here. BuildRenderBuffers and BuildCollisionMeshes both
    // test m_divAhead, so the model is not divided a second time.
    if (m_divAhead != 0 && (param.horizontalDivision > 1 || param.verticalDivision > 1) &&
        MakePrivate(pWorking, pPrivate))
        pPrivate->BuildSubdivided(m_editor, param);

    const int nCount = GetControllerCount();
    int nStart = 0;
    // Searches backwards for the last enabled baked controller and starts there, since whatever
    // comes earlier is replaced by the baked result. With five controllers and baked ones at 1 and
    // 3, only 3 and 4 run; with none, nStart stays 0.
    for (int i = nCount - 1; i >= 0; --i)
    {
        const K3DSceneComposer::Controller *pController = GetControllerAt(i);
        if (pController != nullptr && !IsDisabled(pController) && pController->IsKindOfName(kBakedControllerClass))
        {
            nStart = i;
            break;
        }
    }

    bool bApplied = false;
    std::unique_ptr<K3DRenderBuffer> scratch[slotCount];
    for (int i = nStart; i < nCount; ++i)
    {
        K3DSceneComposer::Controller *pController = GetControllerAt(i);
        if (pController == nullptr || IsDisabled(pController))
            continue;
        // The modifier type is tried first, so a controller that is both kinds runs as a modifier
        // only. One that is neither is passed over below.
        if (MeshController *pModifier = KSystem::TypedCast<MeshController>(pController))
        {
            if (!MakePrivate(pWorking, pPrivate))
                continue;
            K3DMeshEditor *pResult = pModifier->ModifyMeshEditor(pWorking, &m_editor);
            // The item's own model never becomes the working model again.
            if (pResult != nullptr && pResult != &m_editor)
                pWorking = pResult;
            m_controllersApplied = 1;
            bApplied = true;
            continue;
        }
        K3DMeshBufferItemController *pGenerator = KSystem::TypedCast<K3DMeshBufferItemController>(pController);
        if (pGenerator == nullptr || !MakePrivate(pWorking, pPrivate))
            continue;
        // The scratch buffers are made at the first generator and live
        // until the end of the pass.
        if (scratch[0] == nullptr)
            for (std::unique_ptr<K3DRenderBuffer> &pBuffer : scratch)
                pBuffer.reset(new K3DRenderBuffer);
        K3DRenderBuffer *buffers[slotCount];
        bool bReady = true;
        for (uint32_t k = 0; k < slotCount; ++k)
        {
            buffers[k] = scratch[k].get();
            bReady = bReady && buffers[k] != nullptr;
        }
        if (!bReady)
            continue;
        RunMeshGenerator(pScene, *pGenerator, *pWorking, buffers);
        m_controllersApplied = 1;
        bApplied = true;
    }
    return bApplied;
}

// Lets the generator fill one buffer per material slot and turns each buffer that holds meshes
// into a new patch. If only buffer 2 was filled, the model gains one patch with material 2.
void K3DMeshEditorSerializer::RunMeshGenerator(K3DScene *pScene, K3DMeshBufferItemController &generator,
                                               K3DMeshEditor &model, K3DRenderBuffer *const *ppBuffers)
{
    K3DVertexBufferInterface *buffers[slotCount];
    for (uint32_t i = 0; i < slotCount; ++i)
    {
        // The same scratch buffers serve each generator of the pass. Without the clear, meshes of
        // the previous generator would be imported a second time.
        ppBuffers[i]->ClearBuffer();
        buffers[i] = ppBuffers[i];
    }
    generator.Generate(pScene, this, buffers, slotCount);
    for (uint32_t i = 0; i < slotCount; ++i)
    {
        if (ppBuffers[i]->GetMeshCount() == 0)
            continue;
        // The new patch belongs to this function until AddPatch accepts it, which is why a
        // negative result deletes it.
        K3DMeshEditor::Patch *pPatch = model.CreatePatch();
        if (pPatch == nullptr)
            continue;
        pPatch->ImportVertexBuffer(*ppBuffers[i]);
        pPatch->SetMaterial((int32_t)i);
        // The model brings the patch to its weight layers as it takes it.
        if (model.AddPatch(pPatch) < 0)
            delete pPatch;
    }
}

// Blends each weighted point between the bones: a bone first undoes its layer's stored matrix L,
// then applies its present placement. With L moving by (1,0,0) and an unrotated bone now at
// (3,0,0), point (2,0,0) becomes local (1,0,0) and lands at (4,0,0). Returns false, with the model
// untouched, when there is no composition or no layer finds its bone.
bool K3DMeshEditorSerializer::ApplyBoneDeformation(K3DMeshEditor &model)
{
    K3DSceneComposer::Composition *pComposition = GetComposition();
    if (pComposition == nullptr)
        return false;
    K3DMatrix matItem;
    K3DVector vItem;
    ItemCommonSerializer::GetGlobalTransform(matItem, vItem);
    K3DMatrix matInverse;
    matInverse.InverseOf(matItem);

    KSystem::KArray<BoneEntry> bones;
    for (uint32_t layer = 0; layer < model.GetWeightLayerCount(); ++layer)
    {
        const K3DMeshEditor::WeightLayerInfo *pInfo = model.GetWeightLayerInfo(layer);
        // The layer's name doubles as the path of its bone item. A layer without the bone flag, a
        // name or an item at that path is left out, and its weights do not enter the sums below.
        const wchar_t *pwszName = model.GetWeightLayerName(layer);
        if (pInfo == nullptr || (pInfo->flags & K3DMeshEditor::WeightLayerInfo::flagBoneWeights) == 0 ||
            pwszName == nullptr)
            continue;
        K3DSceneSpace *pSpace = pComposition->FindItemByPath(pwszName);
        if (pSpace == nullptr)
            continue;
        BoneEntry entry;
        entry.layer = layer;
        K3DMatrix matBone;
        K3DVector vBone;
        pSpace->GetGlobalTransform(matBone, vBone);
        entry.rotation = matInverse * matBone;
        // The difference of the two global origins is still in global axes; the inverse item
        // matrix turns it into item axes.
        const K3DVector vOffset(vBone.x - vItem.x, vBone.y - vItem.y, vBone.z - vItem.z);
        matInverse.TransformVector(entry.position, vOffset);
        // Columns 0 to 2 of the stored matrix are its linear part and column 3 its translation.
        const K4DFloatMatrix &l = pInfo->matrix;
        const K3DMatrix matL(l.m[0][0], l.m[0][1], l.m[0][2], l.m[1][0], l.m[1][1], l.m[1][2], l.m[2][0], l.m[2][1],
                             l.m[2][2]);
        entry.inverseL.InverseOf(matL);
        entry.translationL = K3DVector(l.m[0][3], l.m[1][3], l.m[2][3]);
        bones.Add(entry);
    }
    if (bones.GetLength() == 0)
        return false;

    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
    {
        K3DMeshEditor::Patch *pPatch = model.GetPatchAt(i);
        if (pPatch == nullptr)
            continue;
        bool bTouched = false;
        for (uint32_t point = 0; point < pPatch->GetPointCount(); ++point)
        {
            double sum = 0;
            for (uint32_t b = 0; b < bones.GetLength(); ++b)
                sum += pPatch->GetWeight(point, bones.GetBuffer()[b].layer);
            // A point without bone weight stays where it is, and the division below never sees a
            // zero sum.
            if (sum == 0)
                continue;
            const K3DFloatVector p = pPatch->GetPosition(point);
            K3DVector out;
            for (uint32_t b = 0; b < bones.GetLength(); ++b)
            {
                const BoneEntry &bone = bones.GetBuffer()[b];
                // Dividing by the sum means stored weights need not add up to 1: weights 1 and 3
                // count as 0.25 and 0.75.
                const double w = pPatch->GetWeight(point, bone.layer) / sum;
                if (w == 0)
                    continue;
                K3DVector local(p.x - bone.translationL.x, p.y - bone.translationL.y, p.z - bone.translationL.z);
                bone.inverseL.TransformVector(local);
                K3DVector placed;
                bone.rotation.TransformVector(placed, local);
                out.x += w * (placed.x + bone.position.x);
                out.y += w * (placed.y + bone.position.y);
                out.z += w * (placed.z + bone.position.z);
            }
            pPatch->SetPosition(point, K3DFloatVector((float)out.x, (float)out.y, (float)out.z));
            bTouched = true;
        }
        if (bTouched)
            pPatch->SetPositionsChanged();
    }
    model.SetModified();
    return true;
}

// Fills the four drawing buffers from the finished working model, then rebuilds the collision
// worlds or marks them as out of date. The parameters come from the item's own model even when the
// one passed in is a copy.
void K3DMeshEditorSerializer::BuildRenderBuffers(K3DMeshEditor &model)
{
    const MeshParam &param = m_editor.GetMeshParam();
    K3DRenderBuffer *buffers[slotCount];
    const K3DMaterial *materials[slotCount];
    for (uint32_t s = 0; s < slotCount; ++s)
    {
        // An unresolved slot is drawn with the first default material, so the builder gets no null
        // material here.
        K3DMaterial *pMaterial = m_materials[s] != nullptr ? m_materials[s] : &g_defaultMaterials[0];
        m_vertexBuffers[s].ClearBuffer();
        buffers[s] = RenderBufferOf(m_vertexBuffers[s]);
        materials[s] = pMaterial;
    }
    // The division goes into a temporary model. The one passed in stays undivided, and the
    // collision build can then apply its own division counts to it.
    if (m_divAhead == 0 && (param.horizontalDivision > 1 || param.verticalDivision > 1))
    {
        K3DMeshEditor subdivided;
        subdivided.BuildSubdivided(model, param);
        subdivided.BuildMeshes(buffers, materials, m_meshCounts, param, 0);
    }
    else
        model.BuildMeshes(buffers, materials, m_meshCounts, param, 0);

    if (m_freezeMesh != 0)
        for (uint32_t s = 0; s < slotCount; ++s)
            if (buffers[s] != nullptr && buffers[s]->GetMeshCount() > 1)
                // One indexed list per buffer; a buffer whose meshes cannot
                // join stays as built.
                buffers[s]->MergePrimitives();
    m_frozenBuilt = 1;
    if (m_enableCollider != 0 || m_enableColliderAll != 0)
        BuildCollisionMeshes(model);
    else
        m_collisionDirty = 1;
}

// Refills the four collision worlds from the same model that was drawn. Each world is cleared and
// given its owner and class bits, then opened with BeginUpdate; EndUpdate closes it once the
// meshes are in.
void K3DMeshEditorSerializer::BuildCollisionMeshes(K3DMeshEditor &model)
{
    K3DRenderBuffer *worlds[slotCount];
    const K3DMaterial *materials[slotCount];
    for (uint32_t s = 0; s < slotCount; ++s)
    {
        K3DCollision &world = m_collisions[s];
        world.ClearBuffer();
        world.SetOwner(static_cast<K3DSceneItem *>(this));
        world.SetClassBits(GetClassBits());
        world.SetAttributeBits((uint32_t)m_colliderClasses);
        world.BeginUpdate();
        worlds[s] = &world;
        materials[s] = m_materials[s];
    }
    // Colliders for the whole mesh take precedence: when both switches are on, mode 1 is used.
    const uint32_t nMode = m_enableColliderAll != 0 ? 1 : 2;
    if (m_divAhead == 0 && (m_colDivHorz > 1 || m_colDivVert > 1))
    {
        // A copy, so that the collision counts do not overwrite the item's drawing parameters. The
        // drawing counts play no part in this subdivision: a mesh drawn with 4 by 4 can collide
        // with 2 by 2.
        MeshParam param = m_editor.GetMeshParam();
        param.horizontalDivision = (uint32_t)m_colDivHorz;
        param.verticalDivision = (uint32_t)m_colDivVert;
        K3DMeshEditor subdivided;
        subdivided.BuildSubdivided(model, param);
        subdivided.BuildMeshes(worlds, materials, m_collisionMeshCounts, param, nMode);
    }
    else
        model.BuildMeshes(worlds, materials, m_collisionMeshCounts, m_editor.GetMeshParam(), nMode);
    for (uint32_t s = 0; s < slotCount; ++s)
        m_collisions[s].EndUpdate();
    m_collisionDirty = 0;
}

} // namespace KovaraGL
