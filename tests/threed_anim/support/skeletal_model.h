// A small model for the pose and bone tests: bones by name with a root
// space, mesh groups and divisions, meshes with vertex runs and morph-target
// names, a material library, and the variant face recorded per mesh.
#pragma once

#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_skeletal_model_interface.h"
#include "threed/model/k3d_material_library.h"
#include "threed/scene/k3d_scene_item.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pose_test {

using namespace KovaraGL;

// A skeletal model held in standard containers: a test builds it with the Add calls, and code that
// takes the interface then queries it. What such code sets (morph weights, visibility, material,
// the modified flag) is kept in public fields, where a test can read it back. Bones, groups and
// divisions live in maps, so an index means the position in name order, and adding a name may
// shift the indices after it. Meshes keep the order in which they were added. Pointers and
// references handed out belong to the model and end with it.
class TestModel : public K3DSkeletalModelInterface
{
public:
    struct Mesh
    {
        uint32_t nVertices = 0, nFirstVertex = 0, nFirstNormal = 0;
        KSystem::KObjectArray<KSystem::KString> targets;
        // Target index and weight pairs of the latest SetMorphingApplication, in the order given.
        std::vector<std::pair<int32_t, float>> applied;
        bool visible = true;
        // Null until SetMaterialToRenderMesh sets it; the destructor does not delete it.
        K3DMaterial *pMaterial = nullptr;
    };

    // Of the two root spaces only m_root is tied to the model here. It is the one GetRootSpace
    // returns, while bones without a parent hang under m_boneRoot.
    TestModel() { m_root.ResetWeightMap(this); }
    ~TestModel() override
    {
        // The map frees its bones without regard to the tree, so a parent may go before its child.
        // All links are taken apart first, so that no space still refers to one already freed.
        for (auto &bone : m_bones)
            bone.second->RemoveAllSpaces();
        m_boneRoot.RemoveAllSpaces();
    }

    K3DModelBoneSpace *AddBone(const std::wstring &name, K3DModelBoneSpace *pParent = nullptr)
    {
        // The reference stays valid while other bones are added, as a std::map does not move its
        // elements. Give every bone a name of its own, because the reset below deletes a bone
        // already held under the name.
        auto &slot = m_bones[name];
        slot.reset(new K3DModelBoneSpace);
        (pParent != nullptr ? pParent : &m_boneRoot)->AddSpace(slot.get());
        slot->ResetWeightMap(this);
        return slot.get();
    }
    Mesh &AddMesh(uint32_t nVertices, uint32_t nFirstVertex, uint32_t nFirstNormal,
                  const std::vector<std::wstring> &targets = {})
    {
        // Meshes sit behind pointers, so the returned reference survives later AddMesh calls that
        // make the vector grow.
        m_meshes.emplace_back(new Mesh);
        Mesh &mesh = *m_meshes.back();
        mesh.nVertices = nVertices;
        mesh.nFirstVertex = nFirstVertex;
        mesh.nFirstNormal = nFirstNormal;
        for (const auto &t : targets)
            mesh.targets.Add(new KSystem::KString(t.c_str()));
        return mesh;
    }
    void AddGroup(const std::wstring &name, uint32_t first, uint32_t count)
    {
        K3DMeshGroupRecord group;
        group.m_firstMesh = first;
        group.m_meshCount = count;
        // A second group of the same name replaces the first. The range is stored as given,
        // without a check against the meshes.
        m_groups[name] = group;
    }
    // A division of names with parts, each part a name and its names.
    K3DMeshDivision &AddDivision(const std::wstring &name, const std::vector<std::wstring> &names)
    {
        auto &slot = m_divisions[name];
        slot.reset(new K3DMeshDivision);
        for (const auto &n : names)
            slot->m_names.Add(new KSystem::KString(n.c_str()));
        return *slot;
    }
    // It works on the division passed in and needs nothing of the model, hence static. Use it with
    // the reference that AddDivision returns.
    static void AddPart(K3DMeshDivision &division, const std::wstring &name, const std::vector<std::wstring> &names)
    {
        K3DMeshDivisionPart *pPart = new K3DMeshDivisionPart;
        pPart->m_name = name.c_str();
        for (const auto &n : names)
            pPart->m_names.Add(new KSystem::KString(n.c_str()));
        division.m_parts.Add(pPart);
    }

    // These three are borrowed: a test sets them when it needs them, the getters return them as
    // they are, and the destructor leaves them alone.
    K3DSkeletalModelInterface *m_pBase = nullptr;
    K3DMaterialLibrary *m_pLibrary = nullptr;
    K3DSceneItem *m_pItem = nullptr;
    bool m_bonesModified = false;
    K3DModelBoneSpace m_root, m_boneRoot;
    std::map<std::wstring, std::unique_ptr<K3DModelBoneSpace>> m_bones;
    std::vector<std::unique_ptr<Mesh>> m_meshes;
    std::map<std::wstring, K3DMeshGroupRecord> m_groups;
    std::map<std::wstring, std::unique_ptr<K3DMeshDivision>> m_divisions;

    K3DSkeletalModelInterface *GetBaseModel() override { return m_pBase; }
    uint32_t GetBoneCount() override { return (uint32_t)m_bones.size(); }
    const wchar_t *GetBoneName(uint32_t index) override { return Nth(m_bones, index)->first.c_str(); }
    K3DModelBoneSpace *GetBoneAt(uint32_t index) override { return Nth(m_bones, index)->second.get(); }
    K3DModelBoneSpace *GetBone(const wchar_t *pwszName) override
    {
        // A null name is looked up as the empty name, which finds nothing unless a bone was added
        // under it.
        auto it = m_bones.find(pwszName != nullptr ? pwszName : L"");
        return it != m_bones.end() ? it->second.get() : nullptr;
    }
    K3DModelBoneSpace *GetRootSpace() override { return &m_root; }
    uint32_t GetMeshGroupCount() override { return (uint32_t)m_groups.size(); }
    const wchar_t *GetMeshGroupName(uint32_t index) override { return Nth(m_groups, index)->first.c_str(); }
    const K3DMeshGroupRecord *GetMeshGroupAt(uint32_t index) override { return &Nth(m_groups, index)->second; }
    const K3DMeshGroupRecord *GetMeshGroup(const wchar_t *pwszName) override
    {
        auto it = m_groups.find(pwszName != nullptr ? pwszName : L"");
        return it != m_groups.end() ? &it->second : nullptr;
    }
    const K3DMeshDivision *GetMeshDivision(const wchar_t *pwszName) override
    {
        auto it = m_divisions.find(pwszName != nullptr ? pwszName : L"");
        return it != m_divisions.end() ? it->second.get() : nullptr;
    }
    K3DMaterialLibrary *GetMaterialLibrary() override { return m_pLibrary; }
    uint32_t GetMeshCount() override { return (uint32_t)m_meshes.size(); }
    bool GetMeshVertexRun(uint32_t iMesh, uint32_t &nVertices, uint32_t &nFirstVertex, uint32_t &nFirstNormal) override
    {
        // For an index past the last mesh the three outputs keep the caller's values.
        if (iMesh >= m_meshes.size())
            return false;
        nVertices = m_meshes[iMesh]->nVertices;
        nFirstVertex = m_meshes[iMesh]->nFirstVertex;
        nFirstNormal = m_meshes[iMesh]->nFirstNormal;
        return true;
    }
    const KSystem::KObjectArray<KSystem::KString> *GetMeshMorphNames(uint32_t iMesh) override
    {
        return iMesh < m_meshes.size() ? &m_meshes[iMesh]->targets : nullptr;
    }
    int32_t SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                   uint32_t nCount) override
    {
        if (iMesh >= m_meshes.size())
            return 1;
        auto &applied = m_meshes[iMesh]->applied;
        // Each call replaces the whole list instead of adding to it, so a count of 0 clears the
        // mesh's weights.
        applied.clear();
        for (uint32_t i = 0; i < nCount; ++i)
            applied.emplace_back((int32_t)pTargets[i], pWeights[i]);
        return 0;
    }
    int32_t GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry) override
    {
        // The answer 1 marks the end of the list as well as a missing mesh, so a caller can count
        // iEntry up from 0 until it gets 1.
        if (iMesh >= m_meshes.size() || iEntry >= m_meshes[iMesh]->applied.size())
            return 1;
        *pTarget = (uint32_t)m_meshes[iMesh]->applied[iEntry].first;
        *pWeight = m_meshes[iMesh]->applied[iEntry].second;
        return 0;
    }
    int32_t EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable) override
    {
        // The end is exclusive and is cut to the mesh count: with 4 meshes, first 2 and end 9
        // change meshes 2 and 3.
        for (int32_t i = iFirstMesh; i < iEndMesh && i < (int32_t)m_meshes.size(); ++i)
            m_meshes[(size_t)i]->visible = flagEnable;
        return 0;
    }
    int32_t SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial) override
    {
        // An index past the last mesh is ignored and still answers 0, unlike the morphing calls.
        if (iMesh < m_meshes.size())
            m_meshes[iMesh]->pMaterial = pMaterial;
        return 0;
    }
    void SetBonesModified(bool fModified) override { m_bonesModified = fModified; }
    bool IsBonesModified() override { return m_bonesModified; }
    K3DSceneItem *GetOwnerItem() override { return m_pItem; }

private:
    // Walks from the start, so the cost grows with the index. The index must be below the size.
    // With bones root, arm and hand, index 1 is hand, whatever order they were added in.
    template <class M> static typename M::iterator Nth(M &m, uint32_t index)
    {
        auto it = m.begin();
        std::advance(it, index);
        return it;
    }
};

} // namespace pose_test
