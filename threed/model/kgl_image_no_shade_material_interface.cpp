/*
 * Keeps with an image a set of ready-made materials that take their texture from it and differ
 * only in their shading flags. A request looks for the set among the image's buffer interfaces,
 * builds and attaches it if missing, then turns the caller's flags into an index. The set owns its
 * materials, so a returned pointer lasts only as long as the set does.
 */
#include "threed/model/kgl_image_no_shade_material_interface.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "threed/model/k3d_material.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageNoShadeMaterialInterface, KovaraGL::KGLImageBufferInterface)

namespace {

// The face shading flags of the fifteen materials, before the flags all of
// them share.
const uint64_t s_flagsMaterial[KGLImageNoShadeMaterialInterface::MaterialCount] = {
    0x400,
    0x20400,
    0x40400,
    0,
    0x20000,
    0x40000,
    0x20000400,
    0x20020400,
    0x20040400,
    0x20000400 | shadingMakeBlendAdd,
    0x20020400 | shadingMakeBlendAdd,
    0x20040400 | shadingMakeBlendAdd,
    0x20000E00,
    0x20020E00,
    0x20040E00,
};

// texture_mapping, no_shadow_object, no_reflect_object.
const uint64_t s_flagsShared = 0x5001000;

} // namespace

// The kind given to the base class is the key GetInterface looks up. When the image names another
// image object, that one is stored and used as the texture; otherwise the given pointer is.
KGLImageNoShadeMaterialInterface::KGLImageNoShadeMaterialInterface(KGLImageObject *pImage)
    : KGLImageBufferInterface(kglifNoShadeMaterial),
      m_pImage(pImage != nullptr && pImage->GetImageObject() != nullptr ? pImage->GetImageObject() : pImage)
{
    for (uint32_t i = 0; i < MaterialCount; ++i)
    {
        K3DMaterial *pMaterial = new K3DMaterial();
        m_pMaterials[i] = pMaterial;
        if (pMaterial == nullptr)
            continue;
        K3DSurfaceAttribute attribute;
        pMaterial->GetSurfaceAttribute(&attribute);
        // Only the flags are replaced; the other attributes keep the values just read. Entry 7
        // becomes 0x20020400 | 0x5001000 = 0x25021400.
        attribute.flagsShading = s_flagsMaterial[i] | s_flagsShared;
        pMaterial->SetSurfaceAttribute(attribute);
        pMaterial->SetTexture(m_pImage, 0, 0, 1.0f, 0.0f, L"");
        pMaterial->EnableBackSurfaceAttribute(false);
    }
}

KGLImageNoShadeMaterialInterface::~KGLImageNoShadeMaterialInterface()
{
    for (uint32_t i = 0; i < MaterialCount; ++i)
    {
        delete m_pMaterials[i];
        m_pMaterials[i] = nullptr;
    }
}

KGLImageNoShadeMaterialInterface *KGLImageNoShadeMaterialInterface::GetInterface(KGLImageObject *pImage,
                                                                                 KGLImageRect *pInfo)
{
    if (pImage == nullptr)
        return nullptr;
    KGLImageRect info;
    // The rectangle goes to a local first, so the caller's stays untouched when a later step
    // fails.
    KGLImageBufferInterface *pFound = pImage->GetBufferInterface(kglifNoShadeMaterial, &info, false);
    if (pFound == nullptr)
    {
        KGLImageNoShadeMaterialInterface *pNew = new KGLImageNoShadeMaterialInterface(pImage);
        if (pNew == nullptr)
            return nullptr;
        // An image without a buffer keeps no interfaces.
        if (!pImage->AttachBufferInterface(pNew, false))
        {
            // After a refused attachment the new object still belongs to this function and would
            // leak if not deleted.
            delete pNew;
            return nullptr;
        }
        pFound = pImage->GetBufferInterface(kglifNoShadeMaterial, &info, false);
    }
    KGLImageNoShadeMaterialInterface *pInterface = KSystem::TypedCast<KGLImageNoShadeMaterialInterface>(pFound);
    if (pInterface != nullptr && pInfo != nullptr)
        *pInfo = info;
    return pInterface;
}

// The index is a group start plus a depth-buffer offset, so it depends on the order of
// s_flagsMaterial: groups of three starting at 0, 3, 6, 9 and 12. Dithering takes precedence over
// additive blending, then vertex alpha, then smoothing. Vertex alpha with shadingZBufferNoWrite
// gives 6 + 2 = 8.
uint32_t KGLImageNoShadeMaterialInterface::SelectMaterial(uint32_t flags, uint32_t flagsHigh)
{
    uint32_t index = 3;
    if ((flags & shadingTextureDithering) != 0)
        index = 12;
    else if ((flagsHigh & (uint32_t)(shadingMakeBlendAdd >> 32)) != 0)
        index = 9;
    else if ((flags & shadingVertexAlpha) != 0)
        index = 6;
    else if ((flags & shadingTextureSmoothing) != 0)
        index = 0;
    // With both depth flags set, shadingNoZBuffer wins. The largest result is 12 + 2 = 14, the
    // last entry.
    if ((flags & shadingNoZBuffer) != 0)
        index += 1;
    else if ((flags & shadingZBufferNoWrite) != 0)
        index += 2;
    return index;
}

K3DMaterial *KGLImageNoShadeMaterialInterface::GetImageMaterial(KGLImageObject *pImage, KGLImageRect *pInfo,
                                                                uint32_t flags, uint32_t flagsHigh)
{
    KGLImageNoShadeMaterialInterface *pInterface = GetInterface(pImage, pInfo);
    return pInterface != nullptr ? pInterface->GetMaterial(SelectMaterial(flags, flagsHigh)) : nullptr;
}

// Entry 0 is what SelectMaterial picks for shadingTextureSmoothing alone; the next two functions
// take its depth variants, 1 and 2.
K3DMaterial *KGLImageNoShadeMaterialInterface::GetSmoothMaterial(KGLImageObject *pImage)
{
    KGLImageNoShadeMaterialInterface *pInterface = GetInterface(pImage);
    return pInterface != nullptr ? pInterface->GetMaterial(0) : nullptr;
}

K3DMaterial *KGLImageNoShadeMaterialInterface::GetSmoothNoZBufferMaterial(KGLImageObject *pImage)
{
    KGLImageNoShadeMaterialInterface *pInterface = GetInterface(pImage);
    return pInterface != nullptr ? pInterface->GetMaterial(1) : nullptr;
}

K3DMaterial *KGLImageNoShadeMaterialInterface::GetSmoothNoWriteZBufferMaterial(KGLImageObject *pImage)
{
    KGLImageNoShadeMaterialInterface *pInterface = GetInterface(pImage);
    return pInterface != nullptr ? pInterface->GetMaterial(2) : nullptr;
}

// The materials refer to the image and no pixels are copied here, so this and the following
// notifications have nothing to refresh.
int KGLImageNoShadeMaterialInterface::InvalidateBuffer(KGLImageBuffer *, int)
{
    return 0;
}
int KGLImageNoShadeMaterialInterface::InvalidateRect(KGLImageBuffer *, const KGLImageRect *)
{
    return 0;
}
int KGLImageNoShadeMaterialInterface::UpdateFromBuffer(KGLImageBuffer *)
{
    return 0;
}
int KGLImageNoShadeMaterialInterface::ReadToBuffer(KGLImageBuffer *, const KGLImageRect *)
{
    return 0;
}
int KGLImageNoShadeMaterialInterface::InvalidateDevice()
{
    return 0;
}
bool KGLImageNoShadeMaterialInterface::IsReleasedOnReformat(KGLImageBuffer *)
{
    return false;
}

// Compares with the image the constructor stored, so an image that was resolved to another object
// does not match, while that object does.
bool KGLImageNoShadeMaterialInterface::IsOwnedBy(KGLImageObject *pImage)
{
    return pImage != nullptr && pImage == m_pImage;
}

K3DMaterial *k3dGetImageDeviceTexture(KGLImageObject *pImage, KGLImageRect *pInfo, uint32_t flags, uint32_t flagsHigh)
{
    return KGLImageNoShadeMaterialInterface::GetImageMaterial(pImage, pInfo, flags, flagsHigh);
}

} // namespace KovaraGL
