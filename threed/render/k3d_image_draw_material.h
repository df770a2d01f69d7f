// The material rule of 2D image drawing through a render buffer: which
// surface flags the paint flags ask of the image's no-shade material, and
// whether the lists drawn with it may be merged with others.
//
// Depth: "no_write_zbuffer" for paintWithZOrderNoWrite, else "no_zbuffer"
// unless paintWithZOrder.  The paint function Add (top byte 0x80) samples
// smoothly and blends additively (extended flag "blend_add"), never merged;
// paintUnsmoothStretch adds nothing and is never merged; otherwise the image
// is sampled smoothly with vertex alpha and its lists may be merged.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_image_draw_render_buffer.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;
class K3DRenderBufferInterface;

struct K3DImageDrawRule
{
    // The 64-bit surface flags: the face flags in the low word, the
    // extended flags in the high word.
    uint64_t nSurfaceFlags;
    bool bMergeable;
};

NSL_EXPORT K3DImageDrawRule k3dImageDrawRule(uint64_t paintFlags);

// The rule applied to the paint flags with the base flags ORed into the
// face flags and the extra flags into the extended word; the image's
// device material for them in *pMaterial (null when the image has none).
// *pSmooth (optional) receives whether the material samples smoothly.
NSL_EXPORT KGLImageDrawMaterial k3dChooseImageDrawMaterial(bool *pSmooth, KGLImageObject *pImage, uint64_t paintFlags,
                                                           uint64_t baseMaterialFlags, uint64_t extraFlags);

// The image-draw face's triangle list recorded through pTarget's own
// AddIndexedTriangleList: the record's material, kind as the primitive
// flags, normals of three floats widened to four.  3 without a record,
// positions or (for triangles) indices.
NSL_EXPORT int k3dAddImageDrawTriangles(K3DRenderBufferInterface *pTarget, const KGLImageDrawMaterial *pMaterial,
                                        uint32_t kind, uint32_t countTriangle, uint32_t countVertex,
                                        const float *pPositions, const float *pNormals, const float *pTexCoords,
                                        const uint32_t *pColors, const uint32_t *pIndices);

} // namespace KovaraGL
