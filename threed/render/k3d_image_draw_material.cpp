/*
 * Translates 2D paint flags into surface flags, picks the image's device material for them, and
 * records triangle lists drawn with it. The rule function feeds the chooser, and the render
 * buffer's GetImageDrawMaterial keeps the chosen result in a record allocated from that buffer.
 * That record is then handed to the image overload of AddIndexedTriangleList, so it has to be
 * obtained before any list is added. The list path only adapts plain arrays to the vector types of
 * the ordinary triangle recorder.
 */
#include "threed/render/k3d_image_draw_material.h"

#include "common/kovaragl/kgl_paint_param.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/kgl_image_no_shade_material_interface.h"
#include "threed/render/k3d_render_buffer.h"

#include <cstring>
#include <new>
#include <vector>

namespace KovaraGL {

K3DImageDrawRule k3dImageDrawRule(uint64_t paintFlags)
{
    K3DImageDrawRule rule{0, false};
    // The no-write bit is tested first, so it wins when both depth bits are set. With
    // paintWithZOrder alone no depth flag is added at all.
    if ((paintFlags & paintWithZOrderNoWrite) != 0)
        rule.nSurfaceFlags |= shadingZBufferNoWrite;
    else if ((paintFlags & paintWithZOrder) == 0)
        rule.nSurfaceFlags |= shadingNoZBuffer;
    // The whole function field is compared, not one bit of it. An additive image leaves bMergeable
    // false and ignores paintUnsmoothStretch.
    if ((paintFlags & paintMaskFunction) == paintFunctionAdd)
        rule.nSurfaceFlags |= shadingTextureSmoothing | shadingMakeBlendAdd;
    else if ((paintFlags & paintUnsmoothStretch) == 0)
    {
        rule.nSurfaceFlags |= shadingTextureSmoothing | shadingVertexAlpha;
        rule.bMergeable = true;
    }
    return rule;
}

KGLImageDrawMaterial k3dChooseImageDrawMaterial(bool *pSmooth, KGLImageObject *pImage, uint64_t paintFlags,
                                                uint64_t baseMaterialFlags, uint64_t extraFlags)
{
    // The base flags are a full 64-bit value, so their high half reaches nFlags2 together with the
    // rule's extended flags. Of extraFlags the low 32 bits count.
    const uint64_t flags = k3dImageDrawRule(paintFlags).nSurfaceFlags | baseMaterialFlags;
    const uint32_t nFlags = static_cast<uint32_t>(flags);
    const uint32_t nFlags2 = static_cast<uint32_t>(flags >> 32) | static_cast<uint32_t>(extraFlags);
    // Read from the combined flags, so a smoothing bit that came in through baseMaterialFlags is
    // reported too.
    if (pSmooth != nullptr)
        *pSmooth = (nFlags & shadingTextureSmoothing) != 0;
    return KGLImageDrawMaterial{k3dGetImageDeviceTexture(pImage, nullptr, nFlags, nFlags2), nFlags, nFlags2};
}

int k3dAddImageDrawTriangles(K3DRenderBufferInterface *pTarget, const KGLImageDrawMaterial *pMaterial, uint32_t kind,
                             uint32_t countTriangle, uint32_t countVertex, const float *pPositions,
                             const float *pNormals, const float *pTexCoords, const uint32_t *pColors,
                             const uint32_t *pIndices)
{
    if (pTarget == nullptr || pMaterial == nullptr || pPositions == nullptr ||
        (countTriangle != 0 && pIndices == nullptr))
        return 3;
    // The casts below reinterpret the caller's arrays in place: four floats for a position, two
    // for a texture coordinate, two 32-bit words for a colour. Normals alone come as three floats
    // and need the widened copy.
    static_assert(sizeof(K3DFloatVector4) == 16 && sizeof(K2DFloatVector) == 8 && sizeof(Color3D) == 8);
    std::vector<K3DFloatVector4> normals;
    if (pNormals != nullptr)
    {
        try
        {
            normals.resize(countVertex);
        }
        catch (const std::bad_alloc &)
        {
            return 1;
        }
        for (uint32_t i = 0; i < countVertex; ++i)
            normals[i] = K3DFloatVector4(pNormals[3 * i], pNormals[3 * i + 1], pNormals[3 * i + 2], 0.0f);
    }
    // K3DRenderBuffer copies the arrays while it records, so the local normals may go away on
    // return.
    return pTarget->AddIndexedTriangleList(
        static_cast<K3DMaterial *>(pMaterial->pMaterial), kind, countTriangle, countVertex,
        reinterpret_cast<const K3DFloatVector4 *>(pPositions), pNormals != nullptr ? normals.data() : nullptr,
        reinterpret_cast<const K2DFloatVector *>(pTexCoords), reinterpret_cast<const Color3D *>(pColors), pIndices);
}

const KGLImageDrawMaterial *K3DRenderBuffer::GetImageDrawMaterial(bool *pSmooth, KGLImageObject *pImage,
                                                                  uint64_t paintFlags, uint64_t baseMaterialFlags,
                                                                  uint64_t extraFlags)
{
    const KGLImageDrawMaterial chosen =
        k3dChooseImageDrawMaterial(pSmooth, pImage, paintFlags, baseMaterialFlags, extraFlags);
    if (chosen.pMaterial == nullptr)
        return nullptr;
    // Allocated only once a material is known, so an image without one takes no room in the
    // buffer.
    auto *pRecord = static_cast<KGLImageDrawMaterial *>(AllocateLocked(1, sizeof(KGLImageDrawMaterial)));
    if (pRecord == nullptr)
        return nullptr;
    *pRecord = chosen;
    return pRecord;
}

int K3DRenderBuffer::AddIndexedTriangleList(const KGLImageDrawMaterial *pMaterial, uint32_t kind,
                                            uint32_t countTriangle, uint32_t countVertex, const float *pPositions,
                                            const float *pNormals, const float *pTexCoords, const uint32_t *pColors,
                                            const uint32_t *pIndices)
{
    return k3dAddImageDrawTriangles(this, pMaterial, kind, countTriangle, countVertex, pPositions, pNormals, pTexCoords,
                                    pColors, pIndices);
}

} // namespace KovaraGL
