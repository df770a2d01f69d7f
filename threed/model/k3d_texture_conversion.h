// Texture preparation of the 3D library: normal maps from bump (height)
// images and height maps back from normal maps, cube maps rendered into
// equirectangular panoramas and panoramas into dual-hemisphere maps, and
// the small bilinear sampler two of them share.
//
// The conversions run on the caller's thread over the images' locked
// buffers.  Each gives the destination a new buffer only once its sources
// are locked and found usable, so a failed conversion leaves the
// destination as it was; every image a call locked is unlocked on every
// exit.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/kgl_image_buffer.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;

// The texel at or before a point, the one after it, and the weights of the
// second in 256ths (0..255).
struct K3DImageSamplePosition
{
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
    int32_t fx;
    int32_t fy;
};

// A plain record over one locked 32-bit buffer, which it neither owns nor
// locks.  Texel (i, j) sits at the point (i, j): there is no half-texel
// offset, and coordinates outside the image are clamped.
class NSL_EXPORT K3DImageSampler
{
public:
    K3DImageSampler();
    K3DImageSampler(const KGLImageInfo &info, const uint8_t *pPixels);

    // Copies the information words and the address; non-zero when the
    // buffer does not have 32 bits per pixel (the record is filled anyway).
    int SetBuffer(const KGLImageInfo &info, const uint8_t *pPixels);
    void GetSamplePosition(float u, float v, K3DImageSamplePosition &position) const;
    // The four texels blended by the weights, 8-bit fixed point, two
    // channels per multiplication.
    uint32_t &FetchBilinear(uint32_t &color, const K3DImageSamplePosition &position) const;
    uint32_t &SampleBilinear(float u, float v, uint32_t &color) const;

    uint32_t format;
    uint32_t depth;
    int32_t width;
    int32_t height;
    int32_t originX;
    int32_t originY;
    uint32_t colorClip;
    int32_t pitchPixel;
    int32_t pitchLine;
    const uint8_t *pixels;
    uint32_t lastColumn;
    uint32_t lastRow;
};

// Each byte of the colour scaled by weight/256 (0..256), rounded down:
// red with blue and alpha with green in one multiplication each.
inline uint32_t k3dScaleColor(uint32_t color, uint32_t weight)
{
    return (((color & 0x00FF00FFu) * weight >> 8) & 0x00FF00FFu) |
           ((((color >> 8) & 0x00FF00FFu) * weight) & 0xFF00FF00u);
}

// The destination (re)made as a W × H ARGB normal map of the source's
// heights (its grey values; column 0 compares with the last column, row 0
// with the last row), or null when the source cannot be read or a buffer
// cannot be made.
NSL_EXPORT KGLImageObject *k3dMakeNormalMapFromBump(KGLImageObject *pDst, KGLImageObject *pSrc, float scale);
// The destination made an 8-bit grey height map of the source normal map
// (24 or 32 bits per pixel), stretched to 0..255; null on failure.
NSL_EXPORT KGLImageObject *k3dMakeHeightMapFromNormal(KGLImageObject *pDst, KGLImageObject *pSrc);
// The six frames of the cube map rendered into a W × H panorama; 0, or 1
// on failure.
NSL_EXPORT int k3dMakePanoramaFromCubeMap(KGLImageObject *pDst, int32_t nWidth, int32_t nHeight,
                                          KGLImageObject *pCubeMap);
// The panorama rendered into an N × 2N dual-hemisphere map (the upper
// hemisphere above the lower), turned by the rotation; 0, or 1 on failure.
NSL_EXPORT int k3dMakeHemisphereMapFromPanorama(KGLImageObject *pDst, int32_t nSize, double degRotation,
                                                KGLImageObject *pPanorama);

} // namespace KovaraGL
