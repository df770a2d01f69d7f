// Material and texture transfer of a composition bake: a material met in
// the composition is copied once into the model's material library under
// its name, and every texture image it uses is stored once in the model's
// texture library, however many materials use it.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovara/ksys_status.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/mesh_edit/k3d_model_bake_steps.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_texture_library.h"

#include <cwchar>
#include <memory>

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;

const wchar_t kDefaultMaterialName[] = L"@default_material";

KGLImageObject *SlotImage(const K3DMaterial &material, int nSlot, bool fBack)
{
    return fBack ? material.GetBackTexture(nSlot) : material.GetTexture(nSlot);
}

const wchar_t *SlotName(const K3DMaterial &material, int nSlot, bool fBack)
{
    return fBack ? material.GetBackTextureName(nSlot) : material.GetTextureName(nSlot);
}

// The name under which the composition's document holds the image among
// its assets; empty when it holds none.
std::wstring ResourceNameOf(SC::Composition *pComposition, KGLImageObject *pImage)
{
    SC *pComposer = pComposition != nullptr ? pComposition->GetComposer() : nullptr;
    if (pComposer == nullptr)
        return std::wstring();
    return k3dBakeText(pComposer->GetAssets().FindIdOfObject(pImage));
}

// "material.NNN" for slot + i, i = 0, 1, ... until a name no texture of the
// library has.  The counter runs on until a free name is found, so an
// existing texture is never replaced (a material stored earlier may still
// point at it); the library is finite, so a free name exists.
std::wstring FreeTextureName(K3DTextureLibrary &library, const wchar_t *pwszMaterial, int nSlot)
{
    for (uint32_t i = 0;; ++i)
    {
        wchar_t suffix[16];
        swprintf(suffix, 16, L".%03u", (uint32_t)nSlot + i);
        const std::wstring candidate = std::wstring(k3dBakeText(pwszMaterial)) + suffix;
        if (library.GetTexture(candidate.c_str(), false) == nullptr)
            return candidate;
    }
}

} // namespace

void k3dTransferTexture(const K3DBakeContext &context, K3DMaterial *pTarget, K3DMaterial *pSource, int nSlot,
                        bool fBack, const wchar_t *pwszMaterialName)
{
    if (pTarget == nullptr || pSource == nullptr)
        return;
    KGLImageObject *pImage = SlotImage(*pSource, nSlot, fBack);
    if (pImage == nullptr)
        return;
    K3DBakeTexture *pRecord = context.pTextures->GetAt(pImage);
    // A record the list could not take still serves this slot.
    std::unique_ptr<K3DBakeTexture> unlisted;
    if (pRecord == nullptr)
    {
        K3DTextureLibrary &library = context.Tables().GetTextureLibrary();
        std::wstring name = k3dBakeText(SlotName(*pSource, nSlot, fBack));
        if (name.empty())
            name = ResourceNameOf(context.pComposition, pImage);
        if (name.empty())
            name = FreeTextureName(library, pwszMaterialName, nSlot);
        KGLImageObject *pStored = pImage;
        if (context.Has(K3DModelBakeParam::flagShareImages))
            library.AttachTexture(name.c_str(), pImage);
        else
        {
            pStored = pImage->NewReference(nullptr, -1, 0);
            if (pStored == nullptr)
                return;
            library.SetTexture(name.c_str(), pStored);
        }
        pRecord = new K3DBakeTexture;
        pRecord->m_pImage = pStored;
        pRecord->m_strName.SetString(name.c_str());
        if (context.pTextures->Insert(pImage, pRecord) < 0)
            unlisted.reset(pRecord);
    }
    if (nSlot < 0 || nSlot >= 5)
        return;
    if (fBack)
        pTarget->SetBackTexture(pRecord->m_pImage, nSlot, pSource->GetBackTextureFlags(nSlot),
                                pSource->GetBackTextureApplication(nSlot), pSource->GetBackTextureParameter(nSlot),
                                pRecord->m_strName.GetTerminatedText());
    else
        pTarget->SetTexture(pRecord->m_pImage, nSlot, pSource->GetTextureFlags(nSlot),
                            pSource->GetTextureApplication(nSlot), pSource->GetTextureParameter(nSlot),
                            pRecord->m_strName.GetTerminatedText());
    pTarget->NotifyModified();
}

K3DMaterial *k3dTransferMaterial(const K3DBakeContext &context, K3DMaterial *pSource, const wchar_t *pwszName)
{
    K3DMaterialLibrary *pLibrary = context.Tables().GetMaterialLibrary();
    if (pLibrary == nullptr || pSource == nullptr)
        return nullptr;
    // The first material stored under a name wins for the whole build.
    if (K3DMaterial *pFound = pLibrary->GetMaterial(k3dBakeText(pwszName)))
        return pFound;
    if (context.Has(K3DModelBakeParam::flagShareMaterials))
    {
        pLibrary->AttachMaterial(k3dBakeText(pwszName), pSource);
        return pSource;
    }
    K3DMaterial *pMaterial = new K3DMaterial;
    if (pMaterial == nullptr)
        return nullptr;
    pMaterial->SetSurfaceAttribute(pSource->FaceAttribute());
    pMaterial->NotifyModified();
    pMaterial->SetBackSurfaceAttribute(pSource->BackAttribute());
    pMaterial->NotifyModified();
    pMaterial->EnableBackSurfaceAttribute(pSource->IsEnabledBackSurfaceAttribute());
    pMaterial->NotifyModified();
    if (pLibrary->SetMaterial(k3dBakeText(pwszName), pMaterial) != 0)
    {
        delete pMaterial;
        return nullptr;
    }
    const bool fStrict = context.Has(K3DModelBakeParam::flagStrict);
    for (int nSlot = 0; nSlot < 5; ++nSlot)
    {
        // A slot that names a texture not loaded yet fails a strict build;
        // the copy stays in the library with the slots transferred so far.
        if (pSource->GetTexture(nSlot) != nullptr)
            k3dTransferTexture(context, pMaterial, pSource, nSlot, false, pwszName);
        else if (fStrict && *k3dBakeText(pSource->GetTextureName(nSlot)) != 0)
            return nullptr;
        if (!pSource->IsEnabledBackSurfaceAttribute())
            continue;
        if (pSource->GetBackTexture(nSlot) != nullptr)
            k3dTransferTexture(context, pMaterial, pSource, nSlot, true, pwszName);
        else if (fStrict && *k3dBakeText(pSource->GetBackTextureName(nSlot)) != 0)
            return nullptr;
    }
    return pMaterial;
}

K3DMaterial *k3dTransferDefaultMaterial(const K3DBakeContext &context)
{
    return k3dTransferMaterial(context, &g_defaultMaterials[0], kDefaultMaterialName);
}

int k3dTransferMaterialLibraries(const K3DBakeContext &context)
{
    SC *pComposer = context.pComposition != nullptr ? context.pComposition->GetComposer() : nullptr;
    if (pComposer == nullptr)
        return KSystem::statusInvalidParameter;
    SC::ResourceAssets &assets = pComposer->GetAssets();
    for (uint32_t i = 0; i < assets.GetRecordCount(); ++i)
    {
        const wchar_t *pwszId = assets.GetRecordIdAt(i);
        SC::ResourceContainer *pRecord = assets.GetRecordAt(i);
        if (pwszId == nullptr || *pwszId == 0 || pRecord == nullptr)
            continue;
        K3DMaterialLibrary *pLibrary = KSystem::TypedCast<K3DMaterialLibrary>(pRecord->GetObject());
        if (pLibrary == nullptr)
            continue;
        for (int k = 0; k < pLibrary->GetMaterialCount(); ++k)
        {
            K3DMaterial *pMaterial = pLibrary->GetMaterialAt(k);
            const wchar_t *pwszName = pLibrary->GetMaterialName(k);
            if (pMaterial != nullptr && pwszName != nullptr)
                k3dTransferMaterial(context, pMaterial, pwszName);
        }
    }
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
