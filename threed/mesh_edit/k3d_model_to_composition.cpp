// Converting a model buffer into composition items, and the mesh editor
// item's loading of one mesh (patch, extended attributes, bone weights,
// morph targets).
#include "threed/mesh_edit/k3d_model_to_composition.h"

#include "threed/anim/k3d_model_bone_space.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/geometry/k3d_mesh_data_set.h"
#include "threed/mesh_edit/k3d_bone_phys_material_serializer.h"
#include "threed/mesh_edit/k3d_bone_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/model/k3d_material_library.h"

#include <cstring>
#include <cwchar>

namespace KovaraGL {

namespace {

// Rebuilds the bones, physics records, markers and triangle meshes of a loaded model as serializer
// items in a composition. The bone pass runs first and fills a dictionary from the model's bone
// name to the id its item received; markers then use it to find a parent, and meshes use it to
// name their bone weight layers. A mesh item joins the composition before it is loaded, and its
// patch must exist before bone weights and morph targets are read. Objects the composition refuses
// are deleted by the function that created them.
typedef K3DSceneComposer SC;

// Turns null into an empty text, because the result is used to build std::wstring keys and a null
// pointer there is undefined behaviour.
const wchar_t *TextOrEmpty(const wchar_t *pwsz)
{
    return pwsz != nullptr ? pwsz : L"";
}

// A new plain space under the parent.
SC::SpaceSerializer *AddSpace(SC::Composition *pComposition, SC::SpaceSerializer *pParent, const wchar_t *pwszName)
{
    SC::SpaceSerializer *pSpace = new SC::SpaceSerializer;
    if (pSpace == nullptr)
        return nullptr;
    if (!k3dAddCompositionObject(pComposition, pParent, pwszName, pSpace))
    {
        // A refused space has no owner in the composition, so it is released here.
        delete pSpace;
        return nullptr;
    }
    return pSpace;
}

// Follows composition to composer to manager and answers null at the first gap, so callers need a
// single test before creating items by type word.
K3DCompositionManager *ManagerOf(SC::Composition *pComposition)
{
    SC *pComposer = pComposition != nullptr ? pComposition->GetComposer() : nullptr;
    return pComposer != nullptr ? pComposer->GetManager() : nullptr;
}

// Sets a parameter through its key text, which works without the concrete class of the object. A
// key the object does not have is ignored.
void SetByKey(SC::ParameterProperty &object, const wchar_t *pwszKey, bool f)
{
    const int nIndex = object.FindParameter(pwszKey);
    if (nIndex >= 0)
        object.SetParameterBool(nIndex, f);
}

} // namespace

// Returns true when AddChild answers 0. On false the object still belongs to the caller, and the
// callers here delete it. A null name is passed on as an empty one. Since the final name may
// differ from the requested one, code that needs it must read GetId after this call.
bool k3dAddCompositionObject(SC::Composition *pComposition, SC::SpaceSerializer *pParent, const wchar_t *pwszName,
                             SC::ItemSerializer *pObject)
{
    if (pComposition == nullptr || pParent == nullptr || pObject == nullptr)
        return false;
    // The composition makes the name unique and registers the object.
    return pComposition->AddChild(pParent, pObject, TextOrEmpty(pwszName)) == 0;
}

// Recurses through the bone tree in pre-order: a bone's item is added and entered in the
// dictionary before its children are built under it. A bone that is skipped takes its whole
// subtree with it, because the recursion is the last step of the loop body.
void k3dBuildBoneSpaceItems(SC::SpaceSerializer *pParent, SC::Composition *pComposition,
                            K3DBoneNameDictionary &dictionary, K3DModelBuffer *pModel, K3DModelBoneSpace *pBoneSpace)
{
    if (pParent == nullptr || pModel == nullptr || pBoneSpace == nullptr)
        return;
    for (uint32_t i = 0; i < pBoneSpace->GetSpaceCount(); ++i)
    {
        K3DModelBoneSpace *pBone = KSystem::TypedCast<K3DModelBoneSpace>(pBoneSpace->GetSpaceAt(i));
        // Child spaces that are not bones, and bones missing from the model's bone table, give -1
        // and are left out; the table index is needed for the name.
        const int nEntry = pBone != nullptr ? pModel->FindBoneEntry(pBone) : -1;
        if (nEntry < 0)
            continue;
        const wchar_t *pwszName = TextOrEmpty(pModel->GetBoneName((uint32_t)nEntry));
        K3DBoneSerializer *pItem = new K3DBoneSerializer;
        if (pItem == nullptr)
            continue;
        pItem->SetParameterVector(SC::CommonSerializer::paramPosition, pBone->GetLocalPosition());
        pItem->SetParameterVector(K3DBoneSerializer::paramBoneHandle, pBone->GetHandle());
        const K3DBoneIKParameter &ik = pBone->GetIKParameter();
        // One stored direction serves both flag 0x4 and flag 0x8 below; the flags decide which
        // switch is turned on beside it. With flags 0x6, for example, the bend direction is
        // enabled and the maximum angle is copied, while the parent axis and terminate switches
        // stay at the item's defaults.
        const K3DVector vBend(ik.bendDir[0], ik.bendDir[1], ik.bendDir[2]);
        if ((ik.flags & 0x4) != 0)
        {
            pItem->SetParameterBool(K3DBoneSerializer::paramEnableBendDir, true);
            pItem->SetParameterVector(K3DBoneSerializer::paramBendDir, vBend);
        }
        if ((ik.flags & 0x8) != 0)
        {
            pItem->SetParameterBool(K3DBoneSerializer::paramUseParentAxis, true);
            pItem->SetParameterVector(K3DBoneSerializer::paramBendDir, vBend);
        }
        if ((ik.flags & 0x8000) != 0)
            pItem->SetParameterBool(K3DBoneSerializer::paramIkTerminate, true);
        // The angle is copied only under its flag, so otherwise the item keeps its own default;
        // the weight after it is copied in every case.
        if ((ik.flags & 0x2) != 0)
            pItem->SetParameterReal(K3DBoneSerializer::paramBendMaxAngle, ik.maxBent);
        pItem->SetParameterReal(K3DBoneSerializer::paramBendWeight, ik.weight);
        K4DMatrix matOriginal;
        const float *pOriginal = pBone->GetOriginalMatrix();
        // Copies the flat array row by row, one element at a time, so that each value takes the
        // matrix's own element type. Element 6, for example, lands in m[1][2].
        for (int k = 0; k < 16; ++k)
            matOriginal.m[k / 4][k % 4] = pOriginal[k];
        pItem->SetParameterData(K3DBoneSerializer::paramOrgMatrix, &matOriginal, (uint32_t)sizeof(matOriginal));
        pItem->SetParameterBool(K3DBoneSerializer::paramEnablePhysics, (pBone->GetFlags() & 0x1) != 0);
        pItem->SetParameterBool(K3DBoneSerializer::paramDisableBoneCollision, (pBone->GetFlags() & 0x10) != 0);
        // The record as stored, the mask's added bit 16 included.
        pItem->GetPhysics() = pBone->GetPhysMaterial();
        if (!k3dAddCompositionObject(pComposition, pParent, pwszName, pItem))
        {
            delete pItem;
            continue;
        }
        pItem->SetPhysMaterialName(const_cast<KSystem::KString &>(pBone->GetPhysRefId()).GetTerminatedText());
        // Must follow the add, since the composition may have changed the name to make it unique.
        // The key stays the model's name, which markers and bindings refer to. If two bones share
        // a name, the one visited later replaces the earlier entry.
        dictionary[pwszName] = TextOrEmpty(pItem->GetId());
        k3dBuildBoneSpaceItems(pItem, pComposition, dictionary, pModel, pBone);
    }
}

// Copies each physics record of the model into an item of its own. A model without such records
// gets no "phys_params" space at all.
void k3dAddBonePhysMaterialItems(SC::SpaceSerializer *pParent, SC::Composition *pComposition, K3DModelBuffer *pModel)
{
    if (pModel == nullptr || pModel->GetPhysMaterialCount() == 0)
        return;
    SC::SpaceSerializer *pSpace = AddSpace(pComposition, pParent, L"phys_params");
    if (pSpace == nullptr)
        return;
    for (uint32_t i = 0; i < pModel->GetPhysMaterialCount(); ++i)
    {
        K3DBonePhysMaterialSerializer *pItem = new K3DBonePhysMaterialSerializer;
        if (pItem == nullptr)
            continue;
        pItem->GetPhysics() = *pModel->GetPhysMaterialAt(i);
        if (!k3dAddCompositionObject(pComposition, pSpace, pModel->GetPhysMaterialName(i), pItem))
            delete pItem;
    }
}

// Creates one item per marker, fills it through parameter keys, and hangs it under the bone the
// marker refers to or else under pMarkers. The dictionary must already be filled by the bone pass,
// or the markers all end up under pMarkers.
void k3dAddMarkerItems(SC::Composition *pComposition, SC::SpaceSerializer *pMarkers, K3DBoneNameDictionary &dictionary,
                       K3DModelBuffer *pModel)
{
    K3DCompositionManager *pManager = ManagerOf(pComposition);
    if (pManager == nullptr || pModel == nullptr)
        return;
    for (uint32_t i = 0; i < pModel->GetMarkerCount(); ++i)
    {
        K3DModelBuffer::Marker *pMarker = pModel->GetMarkerAt(i);
        if (pMarker == nullptr)
            continue;
        // The marker item is created by its type word, so that this area
        // needs none of its code.
        SC::ItemSerializer *pItem = pManager->CreateItem(L"marker");
        SC::CommonSerializer *pCommon = KSystem::TypedCast<SC::CommonSerializer>(pItem);
        if (pCommon == nullptr)
        {
            // The type word is the same for each marker, so a failed creation or cast ends the
            // whole pass instead of skipping one marker. The delete also covers a null item.
            delete pItem;
            return;
        }
        // Pairs each parameter key with the marker's number for it, so that the three share the
        // lookup and conversion below.
        const struct
        {
            const wchar_t *pwszKey;
            int32_t nValue;
        } words[] = {{L"marker_type", pMarker->m_nKind},
                     {L"shape_type", pMarker->m_nShape},
                     {L"collider_class", pMarker->m_iCollider}};
        for (const auto &word : words)
        {
            const int nIndex = pItem->FindParameter(word.pwszKey);
            if (nIndex < 0)
                continue;
            // A choice parameter takes the text of its option of that
            // number (the kind and the shape are texts on the item).
            KSystem::KObjectArray<KSystem::KString> options;
            // GetParameterOptions has to run first, as it fills the list whose length is tested
            // next. With three options, the number 2 picks the third text; -1, 3 or a parameter
            // without options gives null, and the number is then stored as an integer.
            const KSystem::KString *pOption = pItem->GetParameterOptions(nIndex, options) && word.nValue >= 0 &&
                                                      (uint32_t)word.nValue < options.GetLength()
                                                  ? options.GetAt((uint32_t)word.nValue)
                                                  : nullptr;
            // The option is copied into a temporary KString because it is const here; the
            // temporary lives until the call has finished.
            if (pOption != nullptr)
                pItem->SetParameterString(nIndex, KSystem::KString(*pOption).GetTerminatedText());
            else
                pItem->SetParameterInteger(nIndex, word.nValue);
        }
        const uint32_t nFlags = pCommon->GetItemFlags();
        // Bit 0x2 follows whether the kind is nonzero and the other bits are kept: flags 0x5 with
        // kind 1 become 0x7, and flags 0x7 with kind 0 become 0x5.
        pCommon->SetItemFlags(pMarker->m_nKind != 0 ? (nFlags | 0x2) : (nFlags & ~0x2u));
        const int nDirection = pItem->FindParameter(L"direction");
        if (nDirection >= 0)
            pItem->SetParameterVector(
                nDirection, K3DVector(pMarker->m_direction[0], pMarker->m_direction[1], pMarker->m_direction[2]));
        pItem->SetParameterVector(SC::CommonSerializer::paramZoom,
                                  K3DVector(pMarker->m_scale[0], pMarker->m_scale[1], pMarker->m_scale[2]));
        const int nRadius = pItem->FindParameter(L"marker_radius");
        if (nRadius >= 0)
            pItem->SetParameterReal(nRadius, pMarker->m_fpRadius);
        pItem->SetParameterVector(SC::CommonSerializer::paramPosition,
                                  K3DVector(pMarker->m_position[0], pMarker->m_position[1], pMarker->m_position[2]));
        // The marker stores its turn as a quaternion while the rotation parameter takes a matrix,
        // so it is converted here with the four components in stored order.
        K3DMatrix rotation;
        K3DQuaternion(pMarker->m_q[0], pMarker->m_q[1], pMarker->m_q[2], pMarker->m_q[3]).ToMatrix(rotation);
        pItem->SetParameterMatrix(SC::CommonSerializer::paramRotation, rotation);

        SC::SpaceSerializer *pParent = pMarkers;
        const auto found = dictionary.find(TextOrEmpty(pMarker->m_strRefBone.GetTerminatedText()));
        // The length test matters because an unnamed bone is entered under the empty key, and a
        // marker without a bone reference would otherwise land below it. The lookup in the
        // composition uses the item's id from the dictionary, not the model's bone name. A failed
        // lookup leaves the marker under pMarkers.
        if (pMarker->m_strRefBone.GetLength() != 0 && found != dictionary.end())
            if (SC::SpaceSerializer *pBone =
                    KSystem::TypedCast<SC::SpaceSerializer>(pComposition->FindItemInScope(found->second.c_str())))
                pParent = pBone;
        if (!k3dAddCompositionObject(pComposition, pParent, pModel->GetMarkerEntryAt(i), pItem))
            delete pItem;
    }
}

// Checks each mesh before its item is created, so a rejected one leaves nothing behind. The
// loading steps depend on their order: the patch comes first, bone weights append layers after the
// extended attributes, and morph targets start from a copy of the finished editor.
void k3dAddMeshEditorItems(SC::Composition *pComposition, SC::SpaceSerializer *pMeshes,
                           K3DBoneNameDictionary &dictionary, K3DModelBuffer *pModel)
{
    if (pModel == nullptr)
        return;
    K3DMaterialLibrary *pLibrary = pModel->GetMaterialLibrary();
    for (uint32_t i = 0; i < pModel->GetMeshRecordCount(); ++i)
    {
        K3DModelBuffer::MeshRecord *pMesh = pModel->GetMeshRecordAt(i);
        if (pMesh == nullptr || !K3DMeshEditorSerializer::IsMeshInsideModel(*pModel, *pMesh))
            continue;
        KSystem::KString strName;
        // A mesh with a group of its own takes that group's name; otherwise the record index is
        // used, so record 3 becomes "mesh3". The buffer holds the longest case, 4 letters, 10
        // digits and the terminator.
        if (const wchar_t *pwszGroup = pModel->FindOwnSingleMeshGroup(i))
            strName.SetString(pwszGroup);
        else
        {
            wchar_t name[24];
            swprintf(name, 24, L"mesh%u", i);
            strName.SetString(name);
        }
        K3DMeshEditorSerializer *pItem = new K3DMeshEditorSerializer;
        if (pItem == nullptr)
            continue;
        // The item must be in the composition before it is loaded, because LoadMeshMorphs reaches
        // the manager through GetComposition.
        if (!k3dAddCompositionObject(pComposition, pMeshes, strName.GetTerminatedText(), pItem))
        {
            delete pItem;
            continue;
        }
        const wchar_t *pwszMaterial = pLibrary != nullptr && pMesh->m_pMaterial != nullptr
                                          ? pLibrary->GetNameOfMaterial(pMesh->m_pMaterial)
                                          : nullptr;
        pItem->SetMaterialName0(TextOrEmpty(pwszMaterial));
        pItem->LoadMeshPatch(*pModel, strName.GetTerminatedText(), *pMesh);
        // Bones are switched on only if at least one binding became a weight layer.
        if (pItem->LoadMeshBoneWeights(*pModel, *pMesh, dictionary))
            pItem->EnableBone();
        pItem->LoadMeshMorphs(*pModel, *pMesh);
        pItem->ResolveMaterials();
        pItem->ResolveBoneSpace();
    }
}

// Runs the passes in the order the dictionary requires, with bones ahead of markers and meshes.
// The "markers" space is made only when the model has markers, while "meshs" is created even if it
// stays empty. The result is 0 on each path, including null arguments, so it tells the caller
// nothing about what was built.
int k3dBuildCompositionFromModel(SC::SpaceSerializer *pParent, SC::Composition *pComposition, K3DModelBuffer *pModel)
{
    if (pParent == nullptr || pComposition == nullptr || pModel == nullptr)
        return 0;
    K3DBoneNameDictionary dictionary;
    k3dBuildBoneSpaceItems(pParent, pComposition, dictionary, pModel, &pModel->GetBoneRoot());
    k3dAddBonePhysMaterialItems(pParent, pComposition, pModel);
    if (pModel->GetMarkerCount() != 0)
        if (SC::SpaceSerializer *pMarkers = AddSpace(pComposition, pParent, L"markers"))
            k3dAddMarkerItems(pComposition, pMarkers, dictionary, pModel);
    if (SC::SpaceSerializer *pMeshes = AddSpace(pComposition, pParent, L"meshs"))
        k3dAddMeshEditorItems(pComposition, pMeshes, dictionary, pModel);
    return 0;
}

// The mesh editor item's loading ----------------------------------------------------

bool K3DMeshEditorSerializer::IsMeshInsideModel(K3DModelBuffer &model, const K3DModelBuffer::MeshRecord &mesh)
{
    // Held in 64 bits so that the range sums below cannot wrap. A first vertex of 10 and a count
    // of 4294967290 would give 4 in 32 bits and pass the test.
    const uint64_t n = mesh.m_nVertices;
    // Only primitive type 4 is accepted, and negative starts are refused before the casts below
    // would turn them into huge values.
    if (mesh.m_typePrimitive != 4 || mesh.m_iFirstVertex < 0 || mesh.m_iFirstNormal < 0)
        return false;
    if ((uint64_t)mesh.m_iFirstVertex + n > model.GetVertexCount() ||
        (uint64_t)mesh.m_iFirstNormal + n > model.GetNormalCount())
        return false;
    // An empty UV or colour array means the mesh has none; one that is present must cover every
    // vertex.
    if ((mesh.m_uvMap.GetLength() != 0 && mesh.m_uvMap.GetLength() < n) ||
        (mesh.m_colorMap.GetLength() != 0 && mesh.m_colorMap.GetLength() < n))
        return false;
    // The 64-bit product matters: 1431655766 primitives would need only 2 indices if the
    // multiplication wrapped at 32 bits. LoadMeshPatch repeats it in 32 bits and relies on this
    // test having passed.
    const uint64_t nIndices = 3ull * mesh.m_nPrimitives;
    if (mesh.m_indices.GetLength() < nIndices)
        return false;
    // Indices count from the start of the mesh's own vertex run, so the limit is n and not the
    // model's vertex count.
    for (uint64_t k = 0; k < nIndices; ++k)
        if (*mesh.m_indices.GetAt((uint32_t)k) >= n)
            return false;
    return true;
}

// Gathers the mesh's run of the model arrays into one record, imports it as a new patch, then adds
// the extended attributes as weight layers. The range check is made again here, so the unchecked
// reads below hold for any caller.
bool K3DMeshEditorSerializer::LoadMeshPatch(K3DModelBuffer &model, const wchar_t *pwszName,
                                            const K3DModelBuffer::MeshRecord &mesh)
{
    if (!IsMeshInsideModel(model, mesh))
        return false;
    const uint32_t n = mesh.m_nVertices;
    K3DMeshDataSet::Mesh record;
    record.m_name.SetString(pwszName != nullptr ? pwszName : L"");
    record.m_kind = 4;
    record.m_vertexCount = n;
    record.m_indexCount = 3 * mesh.m_nPrimitives;
    for (uint32_t j = 0; j < n; ++j)
    {
        record.m_positions.Add(*model.GetVertexAt((uint32_t)mesh.m_iFirstVertex + j));
        record.m_normals.Add(*model.GetNormalAt((uint32_t)mesh.m_iFirstNormal + j));
        // UVs and colours are added for every vertex or for none, which keeps each array either
        // empty or exactly n long.
        if (mesh.m_uvMap.GetLength() != 0)
            record.m_texCoords.Add(*mesh.m_uvMap.GetAt(j));
        if (mesh.m_colorMap.GetLength() != 0)
            record.m_colors.Add(*mesh.m_colorMap.GetAt(j));
    }
    for (uint32_t k = 0; k < record.m_indexCount; ++k)
        record.m_indices.Add(*mesh.m_indices.GetAt(k));
    K3DMeshEditor::Patch *pPatch = CreatePatch();
    if (pPatch == nullptr)
        return false;
    pPatch->ImportMeshRecord(record);
    AddPatch(pPatch);

    // Extended attributes: one layer per component.
    const uint32_t w = mesh.m_nExtendWidth;
    // Attributes are dropped as a whole if the array is too short for w values per vertex; the
    // mesh itself is still loaded.
    if (w != 0 && (uint64_t)mesh.m_extendAttributes.GetLength() >= (uint64_t)w * n)
    {
        for (uint32_t i = 0; i < w; ++i)
        {
            wchar_t name[24];
            swprintf(name, 24, L"ex_attr%u", i);
            m_editor.InsertWeightLayer(i, name);
            for (uint32_t j = 0; j < n && j < pPatch->GetPointCount(); ++j)
            {
                float value;
                // Values are interleaved by vertex: with a width of 3, component 1 of vertex 2 is
                // element 7. The bits are copied as they are, not converted as a number.
                memcpy(&value, mesh.m_extendAttributes.GetAt(j * w + i), sizeof value);
                pPatch->SetWeight(j, i, value);
            }
        }
        pPatch->SetModified();
    }
    MarkForRebuild();
    return true;
}

// Adds one weight layer per binding to the first patch and returns whether there was at least one.
// A binding is skipped if it has no bone, or if the bone is missing from the model's table or the
// dictionary.
bool K3DMeshEditorSerializer::LoadMeshBoneWeights(K3DModelBuffer &model, const K3DModelBuffer::MeshRecord &mesh,
                                                  const std::map<std::wstring, std::wstring> &dictionary)
{
    K3DMeshEditor::Patch *pPatch = m_editor.GetPatchCount() != 0 ? m_editor.GetPatchAt(0) : nullptr;
    if (pPatch == nullptr)
        return false;
    bool bAdded = false;
    for (uint32_t b = 0; b < mesh.m_bindings.GetLength(); ++b)
    {
        const K3DModelBuffer::BoneBinding &binding = *mesh.m_bindings.GetAt(b);
        const int nEntry = binding.pBone != nullptr ? model.FindBoneEntry(binding.pBone) : -1;
        if (nEntry < 0)
            continue;
        const auto found = dictionary.find(TextOrEmpty(model.GetBoneName((uint32_t)nEntry)));
        if (found == dictionary.end())
            continue;
        // New layers go behind the existing ones, so after two extended attributes the first bone
        // layer has index 2. The layer carries the id of the bone's item, which is how it refers
        // to the composition.
        const uint32_t layer = m_editor.GetWeightLayerCount();
        m_editor.InsertWeightLayer(layer, found->second.c_str());
        K3DMeshEditor::WeightLayerInfo info;
        info.flags = K3DMeshEditor::WeightLayerInfo::flagBoneWeights;
        K4DFloatMatrix first;
        memcpy(first.m, binding.inverse, sizeof first.m);
        // The binding stores an inverse matrix, so it is inverted once more for the layer.
        info.matrix.InverseOf(first);
        m_editor.SetWeightLayerInfo(layer, info);
        // Weights outside the bone's covered range or on a missing page are
        // 0 (the weight map answers so).
        for (uint32_t j = 0; j < mesh.m_nVertices && j < pPatch->GetPointCount(); ++j)
            pPatch->SetWeight(j, layer, binding.pBone->GetWeight((uint32_t)mesh.m_iFirstVertex + j));
        pPatch->SetModified();
        bAdded = true;
    }
    if (bAdded)
        MarkForRebuild();
    return bAdded;
}

// Creates one morph controller for each target name that has a morph mesh in the source model;
// names without one are skipped. It needs the first patch in place, since the morph shape is a
// changed copy of this item's mesh.
void K3DMeshEditorSerializer::LoadMeshMorphs(K3DModelBuffer &model, const K3DModelBuffer::MeshRecord &mesh)
{
    if (m_editor.GetPatchCount() == 0)
        return;
    SC::Composition *pComposition = GetComposition();
    K3DCompositionManager *pManager = ManagerOf(pComposition);
    if (pManager == nullptr)
        return;
    K3DModelBuffer &tables = model.GetSourceModel();
    for (uint32_t t = 0; t < mesh.m_morphTargetNames.GetLength(); ++t)
    {
        const wchar_t *pwszName = mesh.m_morphTargetNames.GetAt(t)->GetTerminatedText();
        K3DModelBuffer::MorphMesh *pMorph = pwszName != nullptr ? tables.FindMorphMesh(pwszName) : nullptr;
        if (pMorph == nullptr)
            continue;
        // The morph controller is created by its type word and reached
        // through its bridge face.
        SC::Controller *pController = pManager->CreateController(L"morph_mesh");
        K3DMeshEditorBridge *pBridge = KSystem::TypedCast<K3DMeshEditorBridge>(pController);
        K3DMeshEditor *pModel = pBridge != nullptr ? pBridge->GetMeshEditor() : nullptr;
        if (pModel == nullptr)
        {
            // Each target uses the same type word, so a controller without a mesh editor ends the
            // pass rather than being retried for the next name.
            delete pController;
            return;
        }
        pModel->CopyFrom(m_editor);
        // The copy brings along the attribute and bone layers loaded earlier; they are removed so
        // that the mask is layer 0, the index SetWeight uses below.
        if (pModel->GetWeightLayerCount() != 0)
            pModel->RemoveWeightLayers(0, pModel->GetWeightLayerCount());
        pModel->InsertWeightLayer(0, L"morph_mask");
        K3DMeshEditor::Patch *pPatch = pModel->GetPatchCount() != 0 ? pModel->GetPatchAt(0) : nullptr;
        // Morph data is applied only if the vertex counts agree. Otherwise the controller is still
        // added, holding the unchanged base shape and without "auto_sync_mesh" being set.
        if (pPatch != nullptr && pMorph->m_nVertices == pPatch->GetPointCount())
        {
            for (uint32_t j = 0; j < pMorph->m_nVertices; ++j)
            {
                // Each morph array may lack an entry for a vertex. The position, normal, UV or
                // colours copied from the base mesh then stay, and a missing weight counts as 1.
                if (const K3DFloatVector4 *pV = pMorph->m_vertices.GetAt(j))
                    pPatch->SetPosition(j, K3DFloatVector(pV->x, pV->y, pV->z));
                if (const K3DFloatVector4 *pN = pMorph->m_normals.GetAt(j))
                    pPatch->SetNormal(j, K3DFloatVector(pN->x, pN->y, pN->z));
                if (const K2DFloatVector *pT = pMorph->m_uvMap.GetAt(j))
                    pPatch->SetUV(j, pT->x, pT->y);
                if (const Color3D *pC = pMorph->m_colorMap.GetAt(j))
                    pPatch->SetColors(j, pC->rgbMul, pC->rgbAdd);
                const float *pWeight = pMorph->m_weights.GetAt(j);
                pPatch->SetWeight(j, 0, pWeight != nullptr ? *pWeight : 1.0f);
            }
            pPatch->MarkGeometry();
            SetByKey(*pController, L"auto_sync_mesh", true);
        }
        pController->SetId(pwszName);
        AddController(pController);
    }
}

} // namespace KovaraGL
