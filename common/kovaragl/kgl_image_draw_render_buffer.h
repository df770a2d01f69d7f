// KovaraGL::KGLImageDrawRenderBuffer: the two operations of a 3D render
// buffer through which batched 2D image draws become indexed triangle
// lists.  The render buffers implement it; the draw-image list calls it.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;

// The material a render buffer chose for the 2D draw of an image: the
// buffer's own material record (opaque here) and its two flag words, which
// callers test against exclusion masks.  The buffer owns it.
struct KGLImageDrawMaterial
{
    void *pMaterial;
    uint32_t nFlags;
    uint32_t nFlags2;
};

class NSL_EXPORT KGLImageDrawRenderBuffer
{
public:
    virtual ~KGLImageDrawRenderBuffer();

    // The no-shade material for drawing pImage with the paint flags; null
    // when the buffer has none.  *pSmooth (optional) receives whether the
    // image is sampled smoothly.
    virtual const KGLImageDrawMaterial *GetImageDrawMaterial(bool *pSmooth, KGLImageObject *pImage,
                                                             uint64_t paintFlags, uint64_t baseMaterialFlags,
                                                             uint64_t extraFlags) = 0;
    // Adds countTriangle triangles over countVertex vertices: positions of
    // four floats per vertex, optional normals of three, texture coordinates
    // of two (in pixels of the material's image), colours of two ARGB words
    // (multiply, add) and three indices per triangle.  0 on success.
    virtual int AddIndexedTriangleList(const KGLImageDrawMaterial *pMaterial, uint32_t kind, uint32_t countTriangle,
                                       uint32_t countVertex, const float *pPositions, const float *pNormals,
                                       const float *pTexCoords, const uint32_t *pColors,
                                       const uint32_t *pIndices) = 0;
};

} // namespace KovaraGL
