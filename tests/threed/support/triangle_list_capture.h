// Keeps a copy of every indexed triangle list a recording double receives
// (the call is still recorded and answered by the double), so a test can
// compare the vertices and indices a builder handed over, not only the
// pointers.  RecordingRenderSink is the plain render-buffer double the
// capture goes on when a test needs no vertex buffer or render context.
#pragma once

#include "recording_render_buffer.h"

#include <cstdint>
#include <vector>

namespace threed_test {

class RecordingRenderSink : public RecordingRenderBuffer<K3DRenderBufferInterface>
{
public:
    int32_t PushTransformation() override { return Record<int32_t>("PushTransformation"); }
    int32_t PopTransformation() override { return Record<int32_t>("PopTransformation"); }
    int32_t ResetTransformation() override { return Record<int32_t>("ResetTransformation"); }
    int32_t Flush() override { return Record<int32_t>("Flush"); }
};

template <class Base> class TriangleListCapture : public Base
{
public:
    struct List
    {
        K3DMaterial *pMaterial;
        uint32_t nFlags;
        uint32_t nTriangles;
        uint32_t nVertices;
        std::vector<K3DFloatVector4> positions;
        bool bNormals, bUV, bColors;
        std::vector<uint32_t> indices;
        std::vector<K3DFloatVector4> normals;
        std::vector<K2DFloatVector> uvs;
        std::vector<Color3D> colours;
    };
    std::vector<List> m_lists;

    int32_t AddIndexedTriangleList(K3DMaterial *a, uint32_t b, uint32_t c, uint32_t d, const K3DFloatVector4 *e,
                                   const K3DFloatVector4 *f, const K2DFloatVector *g, const Color3D *h,
                                   const uint32_t *i) override
    {
        List list{a, b, c, d, {}, f != nullptr, g != nullptr, h != nullptr, {}, {}, {}, {}};
        if (e != nullptr)
            list.positions.assign(e, e + d);
        if (i != nullptr)
            list.indices.assign(i, i + 3 * c);
        if (f != nullptr)
            list.normals.assign(f, f + d);
        if (g != nullptr)
            list.uvs.assign(g, g + d);
        if (h != nullptr)
            list.colours.assign(h, h + d);
        m_lists.push_back(list);
        return Base::AddIndexedTriangleList(a, b, c, d, e, f, g, h, i);
    }
};

} // namespace threed_test
