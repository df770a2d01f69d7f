// Baking a mesh buffer item or an indirect mesh builder: the stored meshes
// and the generating controllers render into one scratch buffer per
// material, which is read back, moved into model space, added to the model,
// named and bound to the item's owner bone.
#include "common/kovara/ksys_status.h"
#include "threed/mesh_edit/k3d_model_bake_steps.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/procedural/k3d_indirect_mesh_builder.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene.h"

#include <cstring>
#include <memory>
#include <vector>

namespace KovaraGL {

namespace {

// Turns buffer geometry into model meshes, one for each scratch buffer that ends up holding
// vertices. k3dBuildIndirectMeshItem is a thin front: it finds the builder's target, folds the
// builder's global transform into the bake transform and calls k3dBuildMeshBufferItem with the
// builder as generator. There the index i ties the resolved material, the scratch buffer and the
// mesh name together. Materials come first, because the buffers take them before drawing and a
// strict build must be refused before any mesh is added.
typedef K3DSceneComposer SC;

// The name for buffer i: the base, "." i when there are several, and the
// instance counter while the name is taken.
std::wstring BufferMeshName(const std::wstring &base, uint32_t i, uint32_t n, K3DModelBuffer &model, uint32_t nInstance)
{
    // With base "wall", buffer 1 of 3 gives "wall.1", while a lone buffer keeps plain "wall".
    const std::wstring stem = n > 1 ? base + L"." + k3dBakeDecimal(i) : base;
    std::wstring name = stem;
    // The counter starts one above the instance: if "wall" is taken, instance 2 tries "wall.3",
    // then "wall.4". Widening before the addition keeps the largest instance number from wrapping
    // to 0.
    for (uint64_t k = (uint64_t)nInstance + 1; model.FindMeshGroup(name.c_str()) != nullptr; ++k)
        name = stem + L"." + k3dBakeDecimal(k);
    return name;
}

} // namespace

int k3dBuildMeshBufferItem(const K3DBakeContext &context, const K3DFloatMatrix &matInstance, const K3DVector &vInstance,
                           K3DMeshBufferItemSerializer *pItem, uint32_t nInstance, SC::ItemSerializer *pGenerator)
{
    if (pItem == nullptr)
        return KSystem::statusSuccess;
    K3DModelBuffer &model = *context.pModel;
    const bool fStrict = context.Has(K3DModelBakeParam::flagStrict);
    const uint32_t n = pItem->GetBufferCount();

    // 1. Materials; only the first four have any.
    std::vector<K3DMaterial *> resolved(n, nullptr);
    // Buffers past maxBuffers keep a null entry and take the default material later, if they yield
    // vertices.
    for (uint32_t i = 0; i < n && i < (uint32_t)K3DMeshBufferItemSerializer::maxBuffers; ++i)
    {
        K3DMaterial *pMaterial = pItem->GetMaterial(i);
        const KSystem::KString *pName = pItem->GetMaterialName(i);
        const std::wstring name = pName != nullptr ? k3dBakeString(*pName) : std::wstring();
        if (pMaterial == nullptr)
        {
            if (!name.empty() && fStrict)
                return KSystem::statusFailed;
            continue;
        }
        // A material without a name is not transferred, even in a strict build; its buffer falls
        // back to the default material.
        if (name.empty())
            continue;
        resolved[i] = k3dTransferMaterial(context, pMaterial, name.c_str());
        if (resolved[i] == nullptr && fStrict)
            return KSystem::statusFailed;
    }

    // 2, 3. The scratch buffers and the geometry.
    std::vector<std::unique_ptr<K3DRenderBuffer>> buffers;
    // Borrowed pointers in buffer order; the buffers vector owns the objects, and its growth does
    // not move them.
    std::vector<K3DVertexBufferInterface *> targets;
    for (uint32_t i = 0; i < n; ++i)
    {
        buffers.emplace_back(new K3DRenderBuffer);
        if (resolved[i] != nullptr)
            buffers.back()->AttachDefaultMaterial(resolved[i]);
        targets.push_back(buffers.back().get());
    }
    std::unique_ptr<K3DScene> scene(new K3DScene);
    SC::ItemSerializer *pNaming = pItem;
    if (pGenerator != nullptr)
    {
        // A generator that is not a common item serializer draws nothing, so its buffers stay
        // empty and are passed over below.
        if (auto *pCommon = KSystem::TypedCast<SC::ItemCommonSerializer>(pGenerator))
            K3DMeshBufferItemSerializer::InvokeGenerators(scene.get(), pCommon, targets.data(), n);
        pNaming = pGenerator;
    }
    else if (n != 0)
        pItem->BuildMeshes(scene.get(), targets.data(), n);

    // 4. Name and bone.
    const std::wstring base = k3dBakeBaseName(context, pNaming);
    K3DModelBoneSpace *pBone = context.Has(K3DModelBakeParam::flagWithoutBones)
                                   ? nullptr
                                   : k3dFindOwnerBone(*context.pBones, context.pComposition, pNaming);

    // 5. Each buffer read back and added.
    const K3DFloatVector vPosition((float)vInstance.x, (float)vInstance.y, (float)vInstance.z);
    K3DVertexBufferData data;
    for (uint32_t i = 0; i < n; ++i)
    {
        data.Clear();
        // An empty buffer uses up its index without making a mesh: if buffer 1 of 3 is empty, the
        // names are "wall.0" and "wall.2".
        if (K3DVertexBufferData::AppendVertexBuffer(data, targets[i]) != 0 || data.GetVertexCount() == 0)
            continue;
        // Must precede both the add and the bounding box, so that vertices and stored centre are
        // in model space.
        data.Transform(matInstance, vPosition);
        const uint32_t first = model.GetMeshCount();
        if (resolved[i] == nullptr)
            resolved[i] = k3dTransferDefaultMaterial(context);
        const uint32_t nVertices = data.GetVertexCount();
        if (model.AddIndexedPrimitiveList(resolved[i], 0, data.GetPrimitiveType(), data.GetIndexCount(), nVertices,
                                          data.GetPositions(), data.GetNormals(), data.GetUVMaps(), data.GetColors(),
                                          data.GetIndices()) == 0 &&
            data.GetExtendWidth() != 0 && data.GetExtendAttributes() != nullptr)
        {
            const uint32_t w = data.GetExtendWidth();
            std::vector<uint32_t> words((size_t)w * nVertices);
            // The attributes are floats handed on as 32-bit words, so their bits are copied and no
            // value is converted; width 4 and 3 vertices make 12 words.
            memcpy(words.data(), data.GetExtendAttributes(), words.size() * sizeof(uint32_t));
            model.SetExtendVertexAttribute(first, w, nVertices, words.data());
        }
        k3dBakeSettleVertexW(model, first);
        K3DMeshGroupRecord record;
        record.m_firstMesh = first;
        record.m_meshCount = model.GetMeshCount() - first;
        K3DFloatVector vMin, vMax;
        if (data.GetBoundingBox(vMin, vMax))
        {
            // Midpoint of the box: x from -1 to 3 gives 1.
            record.m_center[0] = (double)((vMin.x + vMax.x) * 0.5f);
            record.m_center[1] = (double)((vMin.y + vMax.y) * 0.5f);
            record.m_center[2] = (double)((vMin.z + vMax.z) * 0.5f);
        }
        const std::wstring name = BufferMeshName(base, i, n, model, nInstance);
        model.InsertMeshGroup(name.c_str(), record);
        if (pBone != nullptr && first < model.GetMeshCount())
            k3dBindMeshToBone(model, pBone, first, true);
    }
    return KSystem::statusSuccess;
}

int k3dBuildIndirectMeshItem(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                             SC::ItemSerializer *pBuilder)
{
    K3DIndirectMeshBuilderSerializer *pIndirect = KSystem::TypedCast<K3DIndirectMeshBuilderSerializer>(pBuilder);
    K3DMeshBufferItemSerializer *pTarget = pIndirect != nullptr ? pIndirect->GetTarget() : nullptr;
    // A builder of another type, or one without a target, adds nothing and still counts as
    // success.
    if (pTarget == nullptr)
        return KSystem::statusSuccess;
    K3DMatrix G(1.0, 1.0, 1.0);
    K3DVector g;
    pBuilder->GetGlobalTransform(G, g);
    // A point p ends at matBake * (G * p + g) + vOffset: the builder's own transform first, then
    // the bake's.
    return k3dBuildMeshBufferItem(context, K3DFloatMatrix(matBake * G), k3dBakePlace(matBake, g, vOffset), pTarget, 0,
                                  pBuilder);
}

} // namespace KovaraGL
