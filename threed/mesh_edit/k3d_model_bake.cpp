// The composition bake's entry point, its walk over the space tree with the
// items' instances, the work lists and the helpers the steps share.
#include "common/kovara/ksys_status.h"
#include "threed/mesh_edit/k3d_model_bake.h"

#include "codec/kernels/qdi_sample_convert.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/mesh_edit/k3d_bone_phys_material_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/mesh_edit/k3d_model_bake_steps.h"
#include "threed/procedural/k3d_indirect_mesh_builder.h"
#include "threed/procedural/k3d_marker_item.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_scene_space.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace KovaraGL {

// Turns a composition into meshes, bones and a pose of a model buffer, and holds the lists and
// helpers that the baking steps share. The entry point keeps the bone, texture and group lists as
// locals, ties them together in a context handed to the steps, and runs these in a fixed order:
// pose, bones, material libraries, walk, merging, skinning. The walk descends the space tree and
// picks a builder by the type of each item it takes, once per placement where the item is
// instanced. A builder answers 0 or a code, and the first nonzero code ends the walk and goes back
// to the caller.
typedef K3DSceneComposer SC;

// Work lists -------------------------------------------------------------------

bool K3DBakeBoneList::Insert(const SC::ItemSerializer *pKey, K3DModelBoneSpace *pBone, SC::ItemSerializer *pSource)
{
    // The first entry of a key wins: a second insertion answers false and leaves the stored bone,
    // source and order as they were.
    if (pKey == nullptr || m_entries.Find(pKey) >= 0)
        return false;
    K3DBakeBone *pEntry = new K3DBakeBone;
    if (pEntry == nullptr)
        return false;
    pEntry->m_pBone = pBone;
    pEntry->m_pSource = pSource;
    // The number is taken here, but the counter moves on only after the insertion has worked, so a
    // failed one leaves no gap: after two stored bones the next gets 2, whether or not an attempt
    // failed in between.
    pEntry->m_nOrder = m_nCreated;
    if (m_entries.Insert(pKey, pEntry) < 0)
    {
        delete pEntry;
        return false;
    }
    ++m_nCreated;
    return true;
}

const K3DBakeBone *K3DBakeBoneList::Find(const SC::ItemSerializer *pKey) const
{
    return m_entries.GetAt(pKey);
}

// The pointers are borrowed: the entries still belong to this list, so the result must not be used
// after it is gone.
std::vector<const K3DBakeBone *> K3DBakeBoneList::InCreationOrder() const
{
    std::vector<const K3DBakeBone *> list;
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        if (const K3DBakeBone *pEntry = m_entries.GetValueAt(i))
            list.push_back(pEntry);
    // The table's own order is not relied on. Order numbers are unique, so the sort has no ties
    // and gives the same sequence for the same insertions.
    std::sort(list.begin(), list.end(),
              [](const K3DBakeBone *a, const K3DBakeBone *b) { return a->m_nOrder < b->m_nOrder; });
    return list;
}

// Makes a new group even when the name is already there, so a name can occur more than once. The
// returned pointer stays good while later insertions shift the vector, since the entries own their
// groups through pointers and only those move.
K3DBakeMeshGroup *K3DBakeMeshGroupList::Insert(const std::wstring &name)
{
    // The halving search; among equal names it stops where it meets one.
    size_t lo = 0, hi = m_entries.size();
    while (lo < hi)
    {
        const size_t mid = (lo + hi) / 2;
        const int c = m_entries[mid].first.compare(name);
        if (c == 0)
        {
            // The new group goes in front of the equal one that was met. With a, b, c stored,
            // inserting b probes index 1, stops there and gives a, new b, old b, c, which is still
            // sorted.
            lo = mid;
            break;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    std::unique_ptr<K3DBakeMeshGroup> pGroup(new K3DBakeMeshGroup);
    K3DBakeMeshGroup *pResult = pGroup.get();
    m_entries.insert(m_entries.begin() + (ptrdiff_t)lo, std::make_pair(name, std::move(pGroup)));
    return pResult;
}

bool K3DBakeMeshGroupList::HasGroup(const std::wstring &name) const
{
    // Depends on the order Insert keeps and must compare names the same way. Among equal names it
    // lands on the first one.
    const auto found = std::lower_bound(m_entries.begin(), m_entries.end(), name,
                                        [](const std::pair<std::wstring, std::unique_ptr<K3DBakeMeshGroup>> &entry,
                                           const std::wstring &key) { return entry.first.compare(key) < 0; });
    return found != m_entries.end() && found->first == name && found->second != nullptr;
}

// Shared helpers -----------------------------------------------------------------

std::wstring k3dBakeDecimal(uint64_t n)
{
    return std::to_wstring(n);
}

const wchar_t *k3dBakeText(const wchar_t *pwsz)
{
    return pwsz != nullptr ? pwsz : L"";
}

std::wstring k3dBakeString(const KSystem::KString &string)
{
    // The terminated text is asked of a local copy because the argument is const. The result is a
    // string of its own, since a pointer into the copy would end with this function.
    KSystem::KString copy(string);
    return k3dBakeText(copy.GetTerminatedText());
}

std::wstring k3dBakeBaseName(const K3DBakeContext &context, SC::ItemSerializer *pNaming)
{
    // The item's own id is used as it is, even when a group of that name exists; only the made-up
    // names are checked for being free.
    std::wstring name = pNaming != nullptr ? k3dBakeText(pNaming->GetId()) : L"";
    if (!name.empty())
        return name;
    name = L"mesh";
    // Tries mesh, mesh1, mesh2 and so on until no group has the name: with mesh and mesh1 taken
    // the answer is mesh2. Nothing is reserved here, so a second call before the group is inserted
    // gives the same name again.
    for (uint32_t n = 1; context.pGroups->HasGroup(name); ++n)
        name = L"mesh" + k3dBakeDecimal(n);
    return name;
}

// Describes a run of nCount meshes, but the centre is measured on the first mesh alone. It is the
// middle of that mesh's bounding box, not the mean of its points. A mesh without usable vertices
// leaves the record's centre as constructed.
K3DMeshGroupRecord k3dBakeMeshRecord(K3DModelBuffer &model, uint32_t iMesh, uint32_t nCount)
{
    K3DMeshGroupRecord record;
    record.m_firstMesh = iMesh;
    record.m_meshCount = nCount;
    uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
    if (!model.GetMeshVertexRun(iMesh, nVertices, nFirst, nFirstNormal) || nFirst >= model.GetVertexCount())
        return record;
    // The run is cut to the vertices that exist. The subtraction cannot wrap, because a start at
    // or past the end has returned above.
    nVertices = std::min(nVertices, model.GetVertexCount() - nFirst);
    if (nVertices == 0)
        return record;
    float lo[3], hi[3];
    for (uint32_t v = 0; v < nVertices; ++v)
    {
        const K3DFloatVector4 *p = model.GetVertexAt(nFirst + v);
        const float c[3] = {p->x, p->y, p->z};
        for (int k = 0; k < 3; ++k)
        {
            // The first vertex sets both bounds, so no starting extremes are needed and lo and hi
            // are filled before they are read.
            lo[k] = v == 0 ? c[k] : std::min(lo[k], c[k]);
            hi[k] = v == 0 ? c[k] : std::max(hi[k], c[k]);
        }
    }
    for (int k = 0; k < 3; ++k)
        record.m_center[k] = (double)((lo[k] + hi[k]) * 0.5f);
    return record;
}

// Works from the given mesh to the end of the model, so a caller that has just appended meshes
// passes the index of the first of them.
void k3dBakeSettleVertexW(K3DModelBuffer &model, uint32_t iFirstMesh)
{
    for (uint32_t m = iFirstMesh; m < model.GetMeshCount(); ++m)
    {
        uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
        if (!model.GetMeshVertexRun(m, nVertices, nFirst, nFirstNormal))
            continue;
        for (uint32_t v = 0; v < nVertices; ++v)
        {
            // In homogeneous coordinates a w of 1 lets a matrix's translation act on a position,
            // while the 0 given to normals below keeps a direction from being shifted.
            if (K3DFloatVector4 *p = model.GetVertexAt(nFirst + v))
                p->w = 1.0f;
            if (K3DFloatVector4 *n = model.GetNormalAt(nFirstNormal + v))
                n->w = 0.0f;
        }
    }
}

// Gives the bone the matrix that takes a point of the baked mesh into the bone's own space, and on
// request makes the bone carry the mesh's whole vertex run at full weight.
void k3dBindMeshToBone(K3DModelBuffer &model, K3DModelBoneSpace *pBone, uint32_t iMesh, bool fWholeWeight)
{
    if (pBone == nullptr || iMesh >= model.GetMeshCount())
        return;
    K3DMatrix m;
    K3DVector p;
    pBone->GetGlobalTransform(m, p);
    K3DMatrix inverse;
    inverse.InverseOf(m);
    K3DVector t;
    // The inverse of x = M p + t is p = M⁻¹ x − M⁻¹ t, so the position is negated and then turned
    // by the inverse. For an unrotated bone at (5, 0, 0) the translation is (-5, 0, 0), and a
    // vertex at x = 7 reads as 2 in bone space.
    p *= -1.0;
    inverse.TransformVector(t, p);
    // Row by row, with the translation as the fourth element of each row; a consumer expecting it
    // in the last row would need the transpose.
    const float bind[16] = {(float)inverse.m00,
                            (float)inverse.m01,
                            (float)inverse.m02,
                            (float)t.x,
                            (float)inverse.m10,
                            (float)inverse.m11,
                            (float)inverse.m12,
                            (float)t.y,
                            (float)inverse.m20,
                            (float)inverse.m21,
                            (float)inverse.m22,
                            (float)t.z,
                            0,
                            0,
                            0,
                            1};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    pBone->SetMeshMatrix((int32_t)iMesh, bind, identity);
    // The matrix is already set at this point, so leaving here or at one of the checks below still
    // keeps the mesh tied to the bone, only without weights written here.
    if (!fWholeWeight)
        return;
    uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
    if (!model.GetMeshVertexRun(iMesh, nVertices, nFirst, nFirstNormal) || nVertices == 0)
        return;
    K3DBoneWeightMap &map = pBone->GetWeightMap();
    // The range must be in place before the weights are locked, since the lock asks for exactly
    // this run of vertices.
    if (map.SetRange(nFirst, nVertices) != 0)
        return;
    if (float *pWeights = map.LockWeights(nFirst, nVertices))
    {
        std::fill(pWeights, pWeights + nVertices, 1.0f);
        map.UnlockWeights(true);
    }
}

// The walk --------------------------------------------------------------------------

void k3dAddBonePhysMaterial(K3DModelBuffer *pModel, SC::ItemSerializer *pItem)
{
    // Anything that is not a bone physics material is passed over silently, and so is one without
    // a name, because the name is the key it is stored under.
    K3DBonePhysMaterialSerializer *pMaterial = KSystem::TypedCast<K3DBonePhysMaterialSerializer>(pItem);
    if (pModel == nullptr || pMaterial == nullptr || *k3dBakeText(pMaterial->GetId()) == 0)
        return;
    // Into the model's own table, replacing the values of an entry of the
    // name.
    pModel->StorePhysMaterial(pMaterial->GetId(), pMaterial->GetPhysics());
}

// A point p of the source passes through the placement, then the placing item's global transform,
// then the bake transform. These are folded here into one matrix and one vector, so the builders
// need not know of the three stages.
int k3dBuildItemInstance(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                         uint32_t nInstance, const K4DFloatMatrix &placement, SC::ItemSerializer *pSource,
                         SC::ItemSerializer *pPlacing)
{
    K3DMatrix G(1.0, 1.0, 1.0);
    K3DVector g;
    if (pPlacing != nullptr)
        pPlacing->GetGlobalTransform(G, g);
    const K3DMatrix Q = matBake * G;
    const K3DMatrix P(placement.m[0][0], placement.m[0][1], placement.m[0][2], placement.m[1][0], placement.m[1][1],
                      placement.m[1][2], placement.m[2][0], placement.m[2][1], placement.m[2][2]);
    const K3DFloatMatrix matInstance(Q * P);
    // The placement's shift is turned by Q, while the item's own position g sees only the bake
    // transform. With a bake scale of 2, no rotation, g.x = 10, a placement shift of 3 and no
    // offset, the origin lands at x = 2·3 + 2·10 = 26.
    K3DVector vInstance = k3dBakeApply(Q, K3DVector(placement.m[0][3], placement.m[1][3], placement.m[2][3]));
    vInstance += k3dBakePlace(matBake, g, vOffset);
    if (K3DMeshEditorSerializer *pItem = KSystem::TypedCast<K3DMeshEditorSerializer>(pSource))
        return k3dBuildMeshEditorItem(context, matInstance, vInstance, pItem, pPlacing, nInstance);
    if (K3DMeshBufferItemSerializer *pItem = KSystem::TypedCast<K3DMeshBufferItemSerializer>(pSource))
        return k3dBuildMeshBufferItem(context, matInstance, vInstance, pItem, nInstance, nullptr);
    // A source of neither type counts as success and builds nothing.
    return KSystem::statusSuccess;
}

namespace {

// The placements of an instance set, in the order they are drawn.
std::vector<K4DFloatMatrix> PlacementsOf(SC::ItemSerializer *pSource)
{
    // The position in this list becomes the instance number given to the builders, so the order of
    // the appended parts matters. An item that is neither kind, or has no instance set, gives an
    // empty list.
    std::vector<K4DFloatMatrix> list;
    if (K3DMeshEditorSerializer *pItem = KSystem::TypedCast<K3DMeshEditorSerializer>(pSource))
    {
        const K3DMeshEditorSerializer::InstanceList *pSet = pItem->GetInstancingSerializer();
        list.assign(pSet->GetMatrices(), pSet->GetMatrices() + pSet->GetCount());
        list.insert(list.end(), pSet->GetExtraMatrices(), pSet->GetExtraMatrices() + pSet->GetExtraCount());
        return list;
    }
    K3DInstancingItemInterface *pFace = nullptr;
    if (K3DMeshBufferItemSerializer *pBuffer = KSystem::TypedCast<K3DMeshBufferItemSerializer>(pSource))
        pFace = pBuffer;
    K3DItemInstancingSerializer *pSet = pFace != nullptr ? pFace->GetInstancingSerializer() : nullptr;
    if (pSet == nullptr)
        return list;
    // A set that needs preparation is read from its render matrices alone; otherwise the stored
    // ones, unless hidden, come first and the working ones follow.
    if (pSet->NeedsPreparation())
        list.assign(pSet->GetRenderMatrices(), pSet->GetRenderMatrices() + pSet->GetRenderCount());
    else
    {
        if (!pSet->IsStoredHidden())
            list.assign(pSet->GetStoredMatrices(), pSet->GetStoredMatrices() + pSet->GetStoredCount());
        list.insert(list.end(), pSet->GetWorkingMatrices(), pSet->GetWorkingMatrices() + pSet->GetWorkingCount());
    }
    return list;
}

bool IsTaken(SC::ItemSerializer *pItem, const K3DBakeContext &context)
{
    if (context.Has(K3DModelBakeParam::flagAllItems))
        return true;
    SC::CommonSerializer *pCommon = KSystem::TypedCast<SC::CommonSerializer>(pItem);
    // Without the all-items flag, an item that has no common part is left out just like one whose
    // lowest flag bit is clear.
    return pCommon != nullptr && (pCommon->GetItemFlags() & 0x1) != 0;
}

} // namespace

int k3dBuildItemInstances(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                          SC::ItemSerializer *pSource, SC::ItemSerializer *pPlacing)
{
    // The placements are copied out before the first build. An empty list builds nothing and still
    // succeeds; a failure at one placement leaves the earlier instances in the model.
    const std::vector<K4DFloatMatrix> placements = PlacementsOf(pSource);
    for (uint32_t i = 0; i < placements.size(); ++i)
        if (const int r = k3dBuildItemInstance(context, matBake, vOffset, i, placements[i], pSource, pPlacing))
            return r;
    return KSystem::statusSuccess;
}

// Depth first: the child spaces are finished before the items of this space, which decides the
// order in which meshes reach the model. The bake transform goes down unchanged, because each item
// is asked for its global transform; multiplying in the space's transform here would apply it
// twice.
int k3dCollectSpaceMeshes(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                          SC::SpaceSerializer *pSpace)
{
    K3DSceneSpace *pBound = pSpace != nullptr ? pSpace->GetBoundSpace() : nullptr;
    if (pBound == nullptr)
        return KSystem::statusSuccess;
    for (uint32_t i = 0; i < pBound->GetSpaceCount(); ++i)
    {
        K3DSceneSpace *pChild = pBound->GetSpaceAt(i);
        SC::SpaceSerializer *pChildSpace = SC::SpaceSerializer::SerializerOf(pChild);
        if (pChildSpace == nullptr)
            continue;
        // Either of the two bits is enough to skip the child, and the whole subtree under it goes
        // with it.
        if ((pChild->GetFlags() & 0x1800) != 0 && !context.Has(K3DModelBakeParam::flagAllSpaces))
            continue;
        if (const int r = k3dCollectSpaceMeshes(context, matBake, vOffset, pChildSpace))
            return r;
    }
    for (uint32_t i = 0; i < pBound->GetItemCount(); ++i)
    {
        SC::ItemSerializer *pItem = SC::SpaceSerializer::SerializerOfItem(pBound->GetItemAt(i));
        // Child spaces also turn up among the items; they were dealt with by the loop above and
        // would otherwise be considered again.
        if (pItem == nullptr || KSystem::TypedCast<SC::SpaceSerializer>(pItem) != nullptr || !IsTaken(pItem, context))
            continue;
        int r = 0;
        if (KSystem::TypedCast<K3DMeshEditorSerializer>(pItem) != nullptr)
            r = k3dBuildItemInstances(context, matBake, vOffset, pItem, pItem);
        else if (K3DMeshBufferItemSerializer *pBuffer = KSystem::TypedCast<K3DMeshBufferItemSerializer>(pItem))
        {
            if (pBuffer->GetParameterBool(K3DMeshBufferItemSerializer::paramEnableInstancing))
                r = k3dBuildItemInstances(context, matBake, vOffset, pItem, pItem);
            else
            {
                // Without instancing the item is built once as instance 0, with its own global
                // transform and no placement matrix between.
                K3DMatrix G(1.0, 1.0, 1.0);
                K3DVector g;
                pItem->GetGlobalTransform(G, g);
                r = k3dBuildMeshBufferItem(context, K3DFloatMatrix(matBake * G), k3dBakePlace(matBake, g, vOffset),
                                           pBuffer, 0, nullptr);
            }
        }
        else if (KSystem::TypedCast<K3DIndirectMeshBuilderSerializer>(pItem) != nullptr)
            r = k3dBuildIndirectMeshItem(context, matBake, vOffset, pItem);
        else if (KSystem::TypedCast<K3DBonePhysMaterialSerializer>(pItem) != nullptr)
            k3dAddBonePhysMaterial(context.pModel, pItem);
        else if (K3DMarkerItemSerializer *pMarker = KSystem::TypedCast<K3DMarkerItemSerializer>(pItem))
            k3dAddMarkerItem(context, matBake, vOffset, pMarker);
        if (r != 0)
            return r;
    }
    return KSystem::statusSuccess;
}

namespace {

// The composition and its space tree written into the model's extension
// document as a document of one composition.
void EmbedComposition(K3DModelBuffer &model, SC::Composition &composition)
{
    SC *pComposer = composition.GetComposer();
    SC::CompositionInfo *pInfo = composition.GetInfo();
    if (pInfo == nullptr)
        return;
    // The fallback name, kept when there is no composer or the composer does not list this info.
    std::wstring name = L"scene";
    if (pComposer != nullptr)
    {
        const int nIndex = pComposer->IndexOfCompositionInfo(pInfo);
        if (nIndex >= 0)
            name = k3dBakeText(pComposer->GetCompositionIdAt((uint32_t)nIndex));
    }
    SC temporary(pComposer != nullptr ? pComposer->GetManager() : nullptr);
    // The space element is emptied and refilled on a copy, so the composition's own information
    // stays as it was.
    SC::CompositionInfo *pCopy = new SC::CompositionInfo(*pInfo);
    if (pCopy == nullptr)
        return;
    pCopy->GetSpaceElement().RemoveAll();
    composition.WriteXML(pComposer, &pCopy->GetSpaceElement(), 0);
    temporary.AddCompositionInfo(name.c_str(), pCopy);
    KSystem::KXMLDocument &document = model.GetSceneInformation();
    // The old content goes before the new is written, and the marking attribute is set last so
    // that neither step can remove it.
    document.RemoveAll();
    temporary.WriteXML(&document, L"", nullptr);
    document.SetAttribute(L"mesh_editor", L"true");
}

} // namespace

int k3dBuildModelFromComposition(K3DModelBuffer *pModel, SC::Composition *pComposition, SC::SpaceSerializer *pRoot,
                                 const K3DModelBakeParam *pParam)
{
    // The arguments are checked before anything is touched, so this answer leaves the model
    // unchanged.
    if (pModel == nullptr || pComposition == nullptr || pRoot == nullptr || pParam == nullptr)
        return KSystem::statusInvalidParameter;
    K3DBakeBoneList bones;
    K3DBakeTextureList textures;
    K3DBakeMeshGroupList groups;
    K3DBakeContext context;
    context.pModel = pModel;
    context.pComposition = pComposition;
    context.pBones = &bones;
    context.pTextures = &textures;
    context.pGroups = &groups;
    context.pParam = pParam;

    // 1, 2. The pose and its timing.
    std::unique_ptr<K3DModelPose> pose(new K3DModelPose);
    if (SC::CompositionInfo *pInfo = pComposition->GetInfo())
    {
        const double fps = (double)pInfo->GetFramesPerSec();
        const double scale = (double)pInfo->GetFrameScale();
        const double frames = (double)pInfo->GetTotalFrames();
        // In milliseconds: 90 frames at 30 per second with a frame scale of 2 last 1000·2·90/30 =
        // 6000. A zero rate gives 0 instead of a division by zero.
        pose->m_duration = fps != 0 ? (uint32_t)nslRoundToInteger64(1000.0 * scale * frames / fps) : 0;
        // Fixed point with 16 fraction bits: 30 per second at scale 2 is 15, stored as 983040.
        pose->m_frameRate = scale != 0 ? (uint32_t)nslRoundToInteger64(65536.0 * fps / scale) : 0;
    }
    // The plain pointer serves the bone step in both cases: with the no-pose flag the local owner
    // keeps the pose until the function returns, otherwise it has been released to the library.
    K3DModelPose *pPose = pose.get();
    if (!context.Has(K3DModelBakeParam::flagNoPose))
    {
        K3DModelPoseLibrary &library = context.Tables().GetPoseLibrary();
        const wchar_t *pwszName = k3dBakeText(pParam->m_pszName);
        library.RemovePose(pwszName);
        // A refusal clears the pointer, which skips the bone step below, while the rest of the
        // bake goes on.
        if (library.SetPose(pwszName, pose.release()) < 0)
            pPose = nullptr;
    }

    // 3. Bones and joints.
    if (pPose != nullptr && !context.Has(K3DModelBakeParam::flagWithoutBones))
    {
        k3dBuildBoneSpaces(context, pPose, pRoot, false, pParam->m_matTransform, pParam->m_vOffset);
        k3dLinkBoneSpaces(context, pParam->m_vOffset);
    }

    // 4. Material libraries first, when asked.
    if (context.Has(K3DModelBakeParam::flagMaterialLibraries))
        k3dTransferMaterialLibraries(context);

    // 5. The walk; a failing step ends the build with everything stored so
    // far left in the model (the caller deletes it).
    if (const int r = k3dCollectSpaceMeshes(context, pParam->m_matTransform, pParam->m_vOffset, pRoot))
        return r;

    // 6-10. Render data and the merging passes.
    pModel->RebuildRenderBuffer();
    // Materials are merged before meshes, so that meshes whose materials have just become one
    // already share it when the next pass compares them.
    if (context.Has(K3DModelBakeParam::flagMergeByMaterialId))
        k3dMergeMaterialsById(pModel);
    if (context.Has(K3DModelBakeParam::flagMergeByMaterial))
        k3dMergeMeshesByMaterial(pModel);
    else if (context.Has(K3DModelBakeParam::flagMergeMeshGroups))
        k3dMergeMeshGroups(pModel, groups);
    if (context.Has(K3DModelBakeParam::flagMergeByMeshId))
        k3dMergeMeshesById(pModel);
    // The bones bound to the meshes their weights cover, as a loaded model
    // has them, so that the model draws skinned without a round trip
    // through a file.
    if (!context.Has(K3DModelBakeParam::flagWithoutBones))
        pModel->RebuildSkinning();
    if (context.Has(K3DModelBakeParam::flagEmbedComposition))
        EmbedComposition(*pModel, *pComposition);
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
