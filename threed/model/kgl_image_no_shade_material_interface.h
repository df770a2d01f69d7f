// KGLImageNoShadeMaterialInterface: the unshaded materials an image carries
// for drawing it as a textured polygon through the 3D path.
//
// The interface is a copy of kind kglifNoShadeMaterial in the image's
// buffer-interface chain.  It holds fifteen materials that show the image
// without lighting and differ only in their face shading flags: five groups
// (smoothing, no smoothing, vertex alpha with smoothing, the same with
// additive blending, vertex alpha with dithering, smoothing and trimming),
// each plain, without z-buffer and without z-buffer writes.  Image drawing
// and the mesh shaper pick one by their flags, so no material is made per
// draw.  It lives until the image releases its interfaces, which deletes it
// and its materials; the next request makes a new set.
#pragma once

#include "common/kovaragl/kgl_image_buffer_interface.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;
struct KGLImageRect;

class NSL_EXPORT KGLImageNoShadeMaterialInterface : public KGLImageBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageNoShadeMaterialInterface)

public:
    enum : uint32_t
    {
        MaterialCount = 15,
    };

    // The fifteen materials for the image (its GetImageObject in slot 0).
    explicit KGLImageNoShadeMaterialInterface(KGLImageObject *pImage);
    virtual ~KGLImageNoShadeMaterialInterface();

    // The image's interface, made and attached on the first request; null
    // for a null image or one that keeps no interfaces.  *pInfo (optional)
    // receives the query's information: where the image lies in the
    // buffer the interface is attached to.
    static KGLImageNoShadeMaterialInterface *GetInterface(KGLImageObject *pImage, KGLImageRect *pInfo = nullptr);
    // The material for the shading flags (low word, high word): dithering,
    // else additive blending (bit 3 of the high word), else vertex alpha,
    // else smoothing picks the group, and no_zbuffer, else no_write_zbuffer,
    // the variant.  Null when there is no interface.
    static K3DMaterial *GetImageMaterial(KGLImageObject *pImage, KGLImageRect *pInfo, uint32_t flags,
                                         uint32_t flagsHigh);
    // Materials 0, 1 and 2: smoothing, plain / without z-buffer / without
    // z-buffer writes.
    static K3DMaterial *GetSmoothMaterial(KGLImageObject *pImage);
    static K3DMaterial *GetSmoothNoZBufferMaterial(KGLImageObject *pImage);
    static K3DMaterial *GetSmoothNoWriteZBufferMaterial(KGLImageObject *pImage);
    // The index of the material GetImageMaterial picks for the flags.
    static uint32_t SelectMaterial(uint32_t flags, uint32_t flagsHigh);

    K3DMaterial *GetMaterial(uint32_t index) const { return index < MaterialCount ? m_pMaterials[index] : nullptr; }
    KGLImageObject *GetImage() const { return m_pImage; }

    // The image's notifications change nothing here.
    int InvalidateBuffer(KGLImageBuffer *pBuffer, int value) override;
    int InvalidateRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    int UpdateFromBuffer(KGLImageBuffer *pBuffer) override;
    int ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    int InvalidateDevice() override;
    bool IsReleasedOnReformat(KGLImageBuffer *pBuffer) override;
    // Whether the image is the one the materials show.
    bool IsOwnedBy(KGLImageObject *pImage) override;

protected:
    K3DMaterial *m_pMaterials[MaterialCount];
    KGLImageObject *m_pImage;
};

// The same as KGLImageNoShadeMaterialInterface::GetImageMaterial, under the
// name image drawing and the mesh shaper know it by.
NSL_EXPORT K3DMaterial *k3dGetImageDeviceTexture(KGLImageObject *pImage, KGLImageRect *pInfo, uint32_t flags,
                                                 uint32_t flagsHigh);

} // namespace KovaraGL
