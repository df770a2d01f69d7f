// Baking one instance of a mesh editor item: a working copy of its patch
// model runs through the item's mesh modifiers and its subdivision, every
// patch is tessellated into the model under the instance's transform, and
// the meshes are named, grouped by material slot and bound to bones with
// per-vertex weights.
#include "common/kovara/ksys_status.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/mesh_edit/k3d_model_bake_steps.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/render/k3d_render_buffer.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace KovaraGL {

namespace {

// Tessellates a mesh editor item into the model patch by patch, without changing the item's stored
// patch model. k3dBuildMeshEditorItem resolves materials, sends a copy through ModifyAndDivide,
// picks the bones, then emits, names, groups and binds each usable patch. WorkingModels keeps the
// intermediate models alive until the call ends. The base pass notes in recordFirst where each
// patch's mesh landed, and AddMorphMeshes relies on that to attach morph meshes, so it has to run
// last. Patches of the base and of a morph are matched by position, not by name.
typedef K3DSceneComposer SC;

// Compared by class name in two places: ModifyAndDivide passes over controllers of this kind, and
// the last loop of the build picks them out.
const char kMorphControllerClass[] = "KovaraGL::K3DMorphMeshController";

bool IsDisabled(const SC::Controller *pController)
{
    return (pController->GetFlags() & SC::Controller::flagDisabled) != 0;
}

// The working models of one call; each step may hand back a new one.
class WorkingModels
{
public:
    // The list owns the model. The returned pointer stays good while the list lives, even after
    // further calls, because only the owning pointers move when the vector grows.
    K3DMeshEditor *Make()
    {
        m_models.emplace_back(new K3DMeshEditor);
        return m_models.back().get();
    }

private:
    std::vector<std::unique_ptr<K3DMeshEditor>> m_models;
};

// The model through the item's mesh modifiers from controller nFirst on
// (morph controllers and switched-off ones left out), then subdivided when
// the item asks; each step may hand back another model.
K3DMeshEditor *ModifyAndDivide(K3DMeshEditorSerializer &item, int nFirst, K3DMeshEditor *pModel,
                               const K3DMeshEditor &source, const K3DMeshEditor::MeshParam &param,
                               WorkingModels &models)
{
    // The base model starts at controller 0. A morph made by controller d starts at d + 1, so only
    // the modifiers that follow it are applied.
    for (int i = nFirst; i < item.GetControllerCount(); ++i)
    {
        SC::Controller *pController = item.GetControllerAt(i);
        if (pController == nullptr || IsDisabled(pController) || pController->IsKindOfName(kMorphControllerClass))
            continue;
        if (auto *pModifier = KSystem::TypedCast<K3DMeshEditorSerializer::MeshController>(pController))
            if (K3DMeshEditor *pResult = pModifier->ModifyMeshEditor(pModel, &source))
                if (pResult != &source)
                    pModel = pResult;
    }
    // A division of 1 in both directions leaves the patches as they are, so no further model is
    // made.
    if (param.horizontalDivision > 1 || param.verticalDivision > 1)
    {
        K3DMeshEditor *pDivided = models.Make();
        pDivided->BuildSubdivided(*pModel, param);
        pModel = pDivided;
    }
    return pModel;
}

// Patch name, "." and the instance counter placed before the suffix.
std::wstring MeshName(const std::wstring &prefix, const std::wstring &suffix, const wchar_t *pwszPatch, bool fWithPatch,
                      K3DModelBuffer &model, uint32_t nInstance)
{
    // Prefix "body", patch "P1" and suffix "@head" give "body.P1@head", or "body@head" without the
    // patch part.
    std::wstring candidate = prefix + (fWithPatch ? L"." + std::wstring(pwszPatch) : std::wstring()) + suffix;
    // A numbered name carries the patch name even when the first candidate did not: if "body@head"
    // is taken, instance 0 tries "body.P1.1@head".
    for (uint64_t k = (uint64_t)nInstance + 1; model.FindMeshGroup(candidate.c_str()) != nullptr; ++k)
        candidate = prefix + L"." + pwszPatch + L"." + k3dBakeDecimal(k) + suffix;
    return candidate;
}

// Binds the mesh to one bone without the whole-weight option, then fills the bone's weights over
// the mesh's vertex run from weight layer nLayer of the patch. It is called once per bone layer,
// so one mesh can be bound to several bones.
void SetSkinWeights(K3DModelBuffer &model, K3DModelBoneSpace *pBone, uint32_t iMesh, const K3DMeshEditor::Patch &patch,
                    uint32_t nLayer, const K3DMeshEditor::PatchMesh &output)
{
    k3dBindMeshToBone(model, pBone, iMesh, false);
    uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
    if (!model.GetMeshVertexRun(iMesh, nVertices, nFirst, nFirstNormal) || nVertices == 0)
        return;
    // The loop below reads one point index per mesh vertex, so a shorter tessellation record would
    // be read past its end.
    if (output.vertexCount < nVertices || output.pointIndices.GetLength() < nVertices)
        return;
    K3DBoneWeightMap &map = pBone->GetWeightMap();
    if (map.SetRange(nFirst, nVertices) != 0)
        return;
    float *pWeights = map.LockWeights(nFirst, nVertices);
    if (pWeights == nullptr)
        return;
    // Tessellation can make several vertices from one point, so each vertex looks up the point it
    // came from: if pointIndices[5] is 2, vertex 5 takes the weight of point 2.
    for (uint32_t v = 0; v < nVertices; ++v)
        pWeights[v] = patch.GetWeight(*output.pointIndices.GetAt(v), nLayer);
    map.UnlockWeights(true);
}

// The vertex data of one patch of a morph model, tessellated and emitted
// as the base patch was; false when the patch gives none.
bool EmitMorphPatch(K3DVertexBufferData &data, const K3DMeshEditor::Patch &patch, K3DMaterial *pMaterial,
                    const K3DFloatMatrix &matInstance, const K3DFloatVector &vPosition,
                    const K3DMeshEditor::MeshParam &param, K3DMeshEditor::PatchMesh &output)
{
    if (patch.GetPointCount() == 0)
        return false;
    // A scratch buffer takes the drawing, since a morph must not appear in the model as a mesh of
    // its own.
    K3DRenderBuffer buffer;
    if (patch.GetGridPointCount() != 0)
    {
        patch.BuildMesh(output, param);
        K3DMeshEditor::EmitGrid(&buffer, pMaterial, matInstance, vPosition, output, param);
    }
    else
        K3DMeshEditor::EmitExtraFaces(&buffer, pMaterial, matInstance, vPosition, patch, output, param);
    // The caller reuses data for every patch and the next call appends, so vertices of the
    // previous patch have to go first.
    data.Clear();
    return K3DVertexBufferData::AppendVertexBuffer(data, &buffer) == 0;
}

// Copies the vertex data into a new morph mesh that the caller receives. Position, normal, UV and
// colour arrays the data lacks stay empty, while the weights get one entry for every vertex.
K3DModelBuffer::MorphMesh *NewMorphMesh(const K3DVertexBufferData &data)
{
    K3DModelBuffer::MorphMesh *pMorph = new K3DModelBuffer::MorphMesh;
    if (pMorph == nullptr)
        return nullptr;
    const uint32_t n = data.GetVertexCount();
    const uint32_t w = data.GetExtendWidth();
    pMorph->m_nVertices = n;
    for (uint32_t v = 0; v < n; ++v)
    {
        // The fourth components as the base mesh's (see
        // k3dBakeSettleVertexW).
        if (data.GetPositions() != nullptr)
        {
            K3DFloatVector4 p = data.GetPositions()[v];
            p.w = 1.0f;
            pMorph->m_vertices.Add(p);
        }
        if (data.GetNormals() != nullptr)
        {
            // Within this block n is the normal and hides the vertex count of the same name.
            K3DFloatVector4 n = data.GetNormals()[v];
            n.w = 0.0f;
            pMorph->m_normals.Add(n);
        }
        if (data.GetUVMaps() != nullptr)
            pMorph->m_uvMap.Add(data.GetUVMaps()[v]);
        if (data.GetColors() != nullptr)
            pMorph->m_colorMap.Add(data.GetColors()[v]);
        // One float per vertex: the first attribute of each vertex.
        const float *pExtend = data.GetExtendAttributes();
        // With width 3, vertex 2 reads element 6. The index is widened before multiplying so that
        // a large mesh cannot overflow 32 bits, and data without attributes gives 0.
        pMorph->m_weights.Add(pExtend != nullptr && w != 0 ? pExtend[(size_t)v * w] : 0.0f);
    }
    return pMorph;
}

// Builds the shape of morph controller d from its own patch model, sent through the same later
// modifiers and subdivision as the base. Each patch that matches a base mesh is stored as a morph
// mesh, and its name is added to that mesh's record.
void AddMorphMeshes(K3DModelBuffer &model, const K3DBakeContext &context, K3DMeshEditorSerializer &item, int d,
                    const K3DMeshEditor &morphSource, const K3DMeshEditor::MeshParam &param, K3DMaterial *pMaterial,
                    const std::vector<int64_t> &recordFirst, uint32_t nInstance, WorkingModels &models,
                    const K3DFloatMatrix &matInstance, const K3DFloatVector &vPosition)
{
    K3DMeshEditor *pTarget = models.Make();
    // A failed copy drops this controller's morphs only; the item's build goes on.
    if (pTarget->CopyFrom(morphSource) != 0)
        return;
    pTarget = ModifyAndDivide(item, d + 1, pTarget, morphSource, param, models);
    pTarget->Update(param);
    K3DMeshEditor::PatchMesh output;
    pTarget->ListAttributeLayers(output.layers);
    const std::wstring controller = k3dBakeText(item.GetControllerAt(d)->GetId());
    K3DVertexBufferData data;
    // Position v pairs the morph patch with the base patch there. The models may differ in patch
    // count, and the shorter one sets the limit.
    for (uint32_t v = 0; v < pTarget->GetPatchCount() && v < recordFirst.size(); ++v)
    {
        const K3DMeshEditor::Patch *pPatch = pTarget->GetPatchAt(v);
        uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
        if (pPatch == nullptr || recordFirst[v] < 0 ||
            !model.GetMeshVertexRun((uint32_t)recordFirst[v], nVertices, nFirst, nNormal))
            continue;
        // A morph patch of another vertex count than its base mesh gives
        // nothing.
        if (!EmitMorphPatch(data, *pPatch, pMaterial, matInstance, vPosition, param, output) ||
            data.GetVertexCount() != nVertices)
            continue;
        const std::wstring patchName = k3dBakeString(pPatch->GetName());
        // Controller "smile" gives "smile" for a single patch and "smile.P1" for one of several.
        // If taken, instance 0 tries "smile.P1.1".
        std::wstring name = controller + (pTarget->GetPatchCount() > 1 ? L"." + patchName : std::wstring());
        for (uint64_t k = (uint64_t)nInstance + 1; context.Tables().FindMorphMesh(name.c_str()) != nullptr; ++k)
            name = controller + L"." + patchName + L"." + k3dBakeDecimal(k);
        K3DModelBuffer::MorphMesh *pMorph = NewMorphMesh(data);
        if (pMorph == nullptr || model.SetMorphMesh(name.c_str(), pMorph) == nullptr)
            continue;
        K3DModelBuffer::MeshRecord *pRecord = model.GetMeshRecordAt((uint32_t)recordFirst[v]);
        KSystem::KString *pName = new KSystem::KString(name.c_str());
        // The record owns the string once Add accepts it. With no record, or when Add returns a
        // negative value, it is still ours and is deleted.
        if (pRecord == nullptr || pName == nullptr || pRecord->m_morphTargetNames.Add(pName) < 0)
            delete pName;
    }
}

} // namespace

// pNaming supplies the base name and the owner bone, while pItem supplies the geometry, materials
// and controllers; the two can be different items.
int k3dBuildMeshEditorItem(const K3DBakeContext &context, const K3DFloatMatrix &matInstance, const K3DVector &vInstance,
                           K3DMeshEditorSerializer *pItem, SC::ItemSerializer *pNaming, uint32_t nInstance)
{
    if (pItem == nullptr)
        return KSystem::statusSuccess;
    K3DModelBuffer &model = *context.pModel;
    const bool fStrict = context.Has(K3DModelBakeParam::flagStrict);
    const bool fWithoutBones = context.Has(K3DModelBakeParam::flagWithoutBones);

    // 1. The four material slots; a strict build refuses one not loaded yet
    // before anything is added.
    K3DMaterial *resolved[K3DMeshEditorSerializer::slotCount] = {};
    for (uint32_t s = 0; s < K3DMeshEditorSerializer::slotCount; ++s)
    {
        K3DMaterial *pMaterial = pItem->GetMaterial(s);
        const wchar_t *pwszName =
            k3dBakeText(pItem->GetParameterString(K3DMeshEditorSerializer::paramMaterial0 + (int)s));
        if (pMaterial != nullptr && *pwszName != 0)
        {
            resolved[s] = k3dTransferMaterial(context, pMaterial, pwszName);
            if (resolved[s] == nullptr && fStrict)
                return KSystem::statusFailed;
        }
        else if (pMaterial == nullptr && *pwszName != 0 && fStrict)
            return KSystem::statusFailed;
    }

    // 2, 3. The working model through the modifiers and the subdivision.
    const K3DMeshEditorSerializer::MeshParam &param = pItem->GetEditorObject().GetMeshParam();
    const K3DMeshEditor &source = pItem->GetEditorObject();
    WorkingModels models;
    K3DMeshEditor *pWorking = models.Make();
    // A copy that ran out of memory fails the build rather than leave the
    // item out unnoticed.
    if (pWorking->CopyFrom(source) != 0)
        return KSystem::statusFailed;
    pWorking = ModifyAndDivide(*pItem, 0, pWorking, source, param, models);
    // 4. Bones: per bone layer the bone of the object it names, else the
    // item's own bone.
    const bool fSkinned = pItem->IsBoneEnabled() && pItem->IsBoneLayerBound();
    // Sized from the modified model, since the modifiers and the subdivision may hand back one
    // with other layers. The index is the weight layer number, used again when weights are read.
    std::vector<K3DModelBoneSpace *> layerBones(pWorking->GetWeightLayerCount(), nullptr);
    K3DModelBoneSpace *pOwnBone = nullptr;
    if (fSkinned)
    {
        if (context.Has(K3DModelBakeParam::flagOptimizeBones))
            pWorking->OptimizeBoneWeights();
        else
            pWorking->NormalizeBoneWeights();
        for (uint32_t k = 0; k < pWorking->GetWeightLayerCount(); ++k)
        {
            const K3DMeshEditor::WeightLayerInfo *pInfo = pWorking->GetWeightLayerInfo(k);
            // Layers not marked as bone weights keep a null bone and are passed over when the
            // meshes are bound.
            if (pInfo == nullptr || (pInfo->flags & K3DMeshEditor::WeightLayerInfo::flagBoneWeights) == 0)
                continue;
            SC::ItemSerializer *pTarget =
                context.pComposition != nullptr
                    ? context.pComposition->FindItemInScope(k3dBakeText(pWorking->GetWeightLayerName(k)))
                    : nullptr;
            const K3DBakeBone *pEntry = pTarget != nullptr ? context.pBones->Find(pTarget) : nullptr;
            layerBones[k] = pEntry != nullptr ? pEntry->m_pBone : nullptr;
        }
    }
    else if (!fWithoutBones)
        pOwnBone = k3dFindOwnerBone(*context.pBones, context.pComposition, pNaming);

    // 5, 6. The base name, split at its first '@'.
    const std::wstring base = k3dBakeBaseName(context, pNaming);
    // "body@head" splits into "body" and "@head". The suffix keeps its '@', so patch names and
    // counters go in before it.
    const size_t at = base.find(L'@');
    const std::wstring prefix = at == std::wstring::npos ? base : base.substr(0, at);
    const std::wstring suffix = at == std::wstring::npos ? std::wstring() : base.substr(at);
    pWorking->Update(param);
    K3DMeshEditor::PatchMesh output;
    pWorking->ListAttributeLayers(output.layers);

    // 7. The patches.
    K3DBakeMeshGroup *groups[K3DMeshEditorSerializer::slotCount] = {};
    const K3DFloatVector vPosition((float)vInstance.x, (float)vInstance.y, (float)vInstance.z);
    const uint32_t nPatches = pWorking->GetPatchCount();
    // Per patch position the first mesh of its stored record, for the morph
    // pass; -1 for a patch that gave none.
    std::vector<int64_t> recordFirst(nPatches, -1);
    for (uint32_t u = 0; u < nPatches; ++u)
    {
        const K3DMeshEditor::Patch *pPatch = pWorking->GetPatchAt(u);
        // A patch skipped here or by the checks below leaves -1 in recordFirst, so the morph pass
        // skips that position too.
        if (pPatch == nullptr || (pPatch->GetFlags() & K3DMeshEditor::Patch::flagHidden) != 0)
            continue;
        const int32_t nSlot = pPatch->GetMaterial();
        if (nSlot < 0 || nSlot >= (int32_t)K3DMeshEditorSerializer::slotCount)
            continue;
        if (pPatch->GetPointCount() == 0)
            continue;
        // Fetched on first use and kept for the slot, so an item whose patches all have their own
        // materials does not bring in the default one.
        if (resolved[nSlot] == nullptr)
            resolved[nSlot] = k3dTransferDefaultMaterial(context);
        K3DMaterial *pMaterial = resolved[nSlot];
        const uint32_t first = model.GetMeshCount();
        if (pPatch->GetGridPointCount() != 0)
        {
            // Only the grid: the extra triangles of a grid patch are left
            // out of the baked model.
            switch (param.flags & K3DMeshEditor::MeshParam::edgeMethodMask)
            {
            case K3DMeshEditor::MeshParam::edgePartial:
                pPatch->BuildPartialEdgeMesh(output, param);
                break;
            case K3DMeshEditor::MeshParam::edgeAllSmooth:
                pPatch->BuildSmoothMesh(output, param);
                break;
            default:
                pPatch->BuildDividedMesh(output, param);
                break;
            }
            K3DMeshEditor::EmitGrid(&model, pMaterial, matInstance, vPosition, output, param);
        }
        else
        {
            const uint32_t n = pPatch->GetPointCount();
            // A patch without a grid has one vertex per point. SetSkinWeights checks this count,
            // so it must not keep the value of the patch before.
            output.vertexCount = n;
            K3DMeshEditor::EmitExtraFaces(&model, pMaterial, matInstance, vPosition, *pPatch, output, param);
            // The indices left by the previous patch are replaced by 0, 1, 2 and so on, which
            // makes each vertex look up the weight of its own point.
            output.pointIndices.RemoveAll();
            for (uint32_t v = 0; v < n; ++v)
                output.pointIndices.Add(v);
        }
        k3dBakeSettleVertexW(model, first);
        const uint32_t nMeshes = model.GetMeshCount() - first;
        const K3DMeshGroupRecord record = k3dBakeMeshRecord(model, first, nMeshes);
        const std::wstring name =
            MeshName(prefix, suffix, k3dBakeString(pPatch->GetName()).c_str(), nPatches >= 2, model, nInstance);
        if (K3DMeshGroupRecord *pOld = model.FindMeshGroup(name.c_str()))
            *pOld = record;
        else
            model.InsertMeshGroup(name.c_str(), record);

        // A slot gets its group with its first mesh, and later patches of the same slot join it.
        // Unused slots make no group.
        if (groups[nSlot] == nullptr)
        {
            std::wstring group = base;
            // Slot 0 takes the base name even if another group has it, since the list allows equal
            // names. Slot 2 of "body" becomes "body.2", or "body.2.1" for instance 0 when that is
            // taken.
            if (nSlot > 0)
            {
                group = base + L"." + k3dBakeDecimal((uint32_t)nSlot);
                for (uint64_t k = (uint64_t)nInstance + 1; context.pGroups->HasGroup(group); ++k)
                    group = base + L"." + k3dBakeDecimal((uint32_t)nSlot) + L"." + k3dBakeDecimal(k);
            }
            groups[nSlot] = context.pGroups->Insert(group);
        }
        if (groups[nSlot] != nullptr)
            groups[nSlot]->push_back(name);
        recordFirst[u] = first;

        // If the patch added no mesh, there is nothing at this index to bind.
        if (first >= model.GetMeshCount())
            continue;
        if (fSkinned && !fWithoutBones)
        {
            for (uint32_t k = 0; k < layerBones.size(); ++k)
                if (layerBones[k] != nullptr)
                    SetSkinWeights(model, layerBones[k], first, *pPatch, k, output);
        }
        else if (pOwnBone != nullptr)
            k3dBindMeshToBone(model, pOwnBone, first, true);
    }

    // 9. A morph mesh per patch for every morph controller.
    for (int d = 0; d < pItem->GetControllerCount(); ++d)
    {
        SC::Controller *pController = pItem->GetControllerAt(d);
        if (pController == nullptr || !pController->IsKindOfName(kMorphControllerClass))
            continue;
        K3DMeshEditorBridge *pBridge = KSystem::TypedCast<K3DMeshEditorBridge>(pController);
        // A morph controller that offers no patch model of its own adds nothing.
        const K3DMeshEditor *pMorphSource = pBridge != nullptr ? pBridge->GetMeshEditor() : nullptr;
        if (pMorphSource != nullptr)
            AddMorphMeshes(model, context, *pItem, d, *pMorphSource, param, resolved[0], recordFirst, nInstance, models,
                           matInstance, vPosition);
    }
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
