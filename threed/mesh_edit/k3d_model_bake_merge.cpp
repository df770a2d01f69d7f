// The merging passes of a baked model: materials whose names share the
// identifier after '@' become one material, the meshes of each mesh group
// one mesh, and meshes whose names share an identifier one mesh named by
// it.  The model joins; these passes choose what and how to name it.
#include "threed/mesh_edit/k3d_model_bake_steps.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_texture_library.h"

#include <set>
#include <utility>
#include <vector>

namespace KovaraGL {

namespace {

// The part after the first '@'; false for a name without one.
bool IdentifierOf(const wchar_t *pwszName, std::wstring &id)
{
    const std::wstring name = k3dBakeText(pwszName);
    const size_t at = name.find(L'@');
    if (at == std::wstring::npos)
        return false;
    id = name.substr(at + 1);
    return true;
}

bool IsTextureReferenced(K3DMaterialLibrary &library, const KGLImageObject *pImage)
{
    for (int m = 0; m < library.GetMaterialCount(); ++m)
    {
        const K3DMaterial *pMaterial = library.GetMaterialAt(m);
        if (pMaterial == nullptr)
            continue;
        for (int s = 0; s < 5; ++s)
            if (pMaterial->GetTexture(s) == pImage || pMaterial->GetBackTexture(s) == pImage)
                return true;
    }
    return false;
}

// D, else D.1, D.2, ... the first name the test finds free.
template <class Taken> std::wstring FreeName(const std::wstring &id, Taken taken)
{
    std::wstring name = id;
    for (uint64_t n = 1; taken(name); ++n)
        name = id + L"." + k3dBakeDecimal(n);
    return name;
}

} // namespace

void k3dMergeMaterialsById(K3DModelBuffer *pModel)
{
    if (pModel == nullptr)
        return;
    K3DModelBuffer &tables = pModel->GetSourceModel();
    K3DMaterialLibrary *pLibrary = tables.GetMaterialLibrary();
    if (pLibrary == nullptr)
        return;
    for (int i = 0; i < pLibrary->GetMaterialCount();)
    {
        K3DMaterial *pFirst = pLibrary->GetMaterialAt(i);
        const std::wstring name = k3dBakeText(pLibrary->GetMaterialName(i));
        std::wstring id;
        if (pFirst == nullptr || !IdentifierOf(name.c_str(), id))
        {
            ++i;
            continue;
        }
        std::vector<K3DMaterial *> list{pFirst};
        for (int k = i + 1; k < pLibrary->GetMaterialCount(); ++k)
        {
            std::wstring other;
            K3DMaterial *pOther = pLibrary->GetMaterialAt(k);
            if (pOther != nullptr && IdentifierOf(pLibrary->GetMaterialName(k), other) && other == id)
                list.push_back(pOther);
        }
        if (list.size() >= 2)
            pModel->MergeMaterialsIntoAtlas(list.data(), (uint32_t)list.size(), (id + L"_").c_str(),
                                            (id + L"_back_").c_str());
        const std::wstring target =
            FreeName(id, [&](const std::wstring &n) { return pLibrary->GetMaterial(n.c_str()) != nullptr; });
        const int rc = pLibrary->RenameMaterial(pFirst, target.c_str());
        // A rename moves the entry, so the scan stays at i; when it failed,
        // or the entry at i is still the same one, the scan moves on, or it
        // would meet the same name for ever.
        if (rc != 0 || (i < pLibrary->GetMaterialCount() && pLibrary->GetMaterialAt(i) == pFirst &&
                        name == k3dBakeText(pLibrary->GetMaterialName(i))))
            ++i;
    }

    // Textures no material refers to any more.
    K3DTextureLibrary &textures = tables.GetTextureLibrary();
    for (uint32_t t = 0; t < textures.GetOwnTextureCount();)
    {
        // After a removal the scan stays at the same index.
        KGLImageObject *pImage = textures.GetTextureAt((int)t);
        const uint32_t nBefore = textures.GetOwnTextureCount();
        if (pImage != nullptr && !IsTextureReferenced(*pLibrary, pImage))
        {
            textures.RemoveTexture(k3dBakeText(textures.GetTextureName((int)t)));
            if (textures.GetOwnTextureCount() < nBefore)
                continue;
        }
        ++t;
    }
}

void k3dMergeMeshGroups(K3DModelBuffer *pModel, const K3DBakeMeshGroupList &groups)
{
    if (pModel == nullptr)
        return;
    for (uint32_t g = 0; g < groups.GetCount(); ++g)
    {
        const K3DBakeMeshGroup *pGroup = groups.GetGroupAt(g);
        if (pGroup == nullptr || pGroup->size() < 2)
            continue;
        std::set<uint32_t> meshes;
        for (const std::wstring &name : *pGroup)
            if (const K3DMeshGroupRecord *pRecord = pModel->FindMeshGroup(name.c_str()))
                for (uint32_t k = 0; k < pRecord->m_meshCount; ++k)
                    meshes.insert(pRecord->m_firstMesh + k);
        if (meshes.size() < 2)
            continue;
        const std::vector<uint32_t> list(meshes.begin(), meshes.end());
        // The model joins them only when they all use one material.
        pModel->MergeMeshes(list.data(), (uint32_t)list.size());
    }

    // Every named mesh to its title, unless the title is taken.
    K3DModelBuffer &tables = pModel->GetSourceModel();
    std::vector<std::pair<std::wstring, K3DMeshGroupRecord>> entries;
    std::set<std::wstring> oldNames;
    for (uint32_t i = 0; i < tables.GetMeshGroupCount(); ++i)
    {
        const K3DMeshGroupRecord *pRecord = tables.GetMeshGroupAt(i);
        if (pRecord == nullptr)
            continue;
        entries.emplace_back(k3dBakeText(tables.GetMeshGroupName(i)), *pRecord);
        oldNames.insert(entries.back().first);
    }
    std::set<std::wstring> newNames;
    for (auto &entry : entries)
    {
        const std::wstring title = k3dBakeString(KSystem::KString(entry.first.c_str()).GetFileTitlePart());
        if (oldNames.count(title) == 0 && newNames.count(title) == 0)
            entry.first = title;
        newNames.insert(entry.first);
    }
    tables.RemoveAllMeshGroups();
    for (const auto &entry : entries)
        tables.InsertMeshGroup(entry.first.c_str(), entry.second);
}

void k3dMergeMeshesById(K3DModelBuffer *pModel)
{
    if (pModel == nullptr)
        return;
    for (uint32_t i = 0; i < pModel->GetMeshCount(); ++i)
    {
        std::wstring id;
        const std::wstring full = k3dBakeText(pModel->FindSingleMeshGroup(i));
        if (full.empty() || !IdentifierOf(full.c_str(), id))
            continue;
        std::vector<uint32_t> list{i};
        for (uint32_t k = i + 1; k < pModel->GetMeshCount(); ++k)
        {
            std::wstring other;
            if (IdentifierOf(pModel->FindSingleMeshGroup(k), other) && other == id)
                list.push_back(k);
        }
        if (list.size() >= 2)
            pModel->MergeMeshes(list.data(), (uint32_t)list.size());
        const std::wstring target =
            FreeName(id, [&](const std::wstring &n) { return pModel->FindMeshGroup(n.c_str()) != nullptr; });
        pModel->RenameMeshGroup(full.c_str(), target.c_str());
    }
}

void k3dMergeMeshesByMaterial(K3DModelBuffer *pModel)
{
    K3DMaterialLibrary *pLibrary = pModel != nullptr ? pModel->GetSourceModel().GetMaterialLibrary() : nullptr;
    if (pLibrary == nullptr)
        return;
    for (int i = 0; i < pLibrary->GetMaterialCount(); ++i)
        if (K3DMaterial *pMaterial = pLibrary->GetMaterialAt(i))
            pModel->MergeMeshesOfMaterial(pMaterial);
}

} // namespace KovaraGL
