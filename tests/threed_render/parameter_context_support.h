// A concrete parameter context for the tests: the drawing operations a
// renderer supplies record what reached them (each DrawImage with its flags,
// transformation and vertices), the rest answer 0.
#pragma once

#include "threed/render/k3d_render_parameter_context.h"

#include <cstdint>
#include <vector>

namespace threed_render_test {

using namespace KovaraGL;

// The state under test lives in the base class. Only operations that a renderer has to supply are
// given here, so a test sees what the base hands down to them.
class TestParameterContext : public K3DRenderParameterContext
{
public:
    // The affine and the vertices are copied by value, because the parameter block points to
    // memory that its caller may reuse after the call. The image pointer is kept only for
    // comparison and owns nothing.
    struct Draw
    {
        uint64_t nFlags;
        KGLAffine affine;
        float vertices[6];
        uint32_t countVertex;
        KGLImageObject *pImage;
        bool flagClip;
    };
    std::vector<Draw> m_draws;
    int m_nFlushes = 0, m_nFinishes = 0;

    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, int32_t) override { return 0; }
    int FillPolygon(const float *, uint32_t, uint32_t, double, int32_t) override { return 0; }
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override
    {
        Draw draw = {};
        draw.nFlags = param.nFlags;
        if (param.pAffine != nullptr)
            draw.affine = *param.pAffine;
        draw.countVertex = param.countVertex;
        // At most three points are kept, two floats each. With four vertices the first three are
        // stored and countVertex still says 4; places without a point stay 0.
        for (uint32_t i = 0; i < 6 && param.pVertices != nullptr && i < 2 * param.countVertex; ++i)
            draw.vertices[i] = param.pVertices[i];
        draw.pImage = pSource;
        draw.flagClip = pClip != nullptr;
        m_draws.push_back(draw);
        // A value other than 0 lets the tests see that DrawTriangleImage and DrawImages pass the
        // result of a draw on to their caller.
        return 7;
    }
    int Flush() override { return ++m_nFlushes, 0; }
    int Finish() override { return ++m_nFinishes, 0; }
    int GetRenderingCapacity(void *) override { return 0; }
    int32_t AddIndexedTriangleList(K3DMaterial *, uint32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                   const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                   const uint32_t *) override
    {
        return 0;
    }
    int32_t AddTriangleStrip(K3DMaterial *, uint32_t, uint32_t, const K3DFloatVector4 *, const K3DFloatVector4 *,
                             const K2DFloatVector *, const Color3D *) override
    {
        return 0;
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *, uint32_t, int32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                    const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                    const uint32_t *) override
    {
        return 0;
    }
    int32_t AddVertexBuffer(K3DMaterial *, uint32_t, K3DVertexBufferInterface *, int32_t, int32_t, uint32_t,
                            const K4DFloatMatrix *, const Color3D *) override
    {
        return 0;
    }
};

inline K3DMatrix IdentityMatrix()
{
    // The vector fills the diagonal, so three ones give the identity.
    return K3DMatrix(K3DVector(1, 1, 1));
}

} // namespace threed_render_test
