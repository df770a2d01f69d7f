// A recording render vertex buffer that also writes down what the mesh
// operations hand over (counts and the values of every array), so that the
// model buffer's tests can compare the data of two runs whose arrays lie at
// other addresses: the original Add operations and a rebuild.
#pragma once

#include "tests/threed/support/recording_vertex_buffer.h"

#include <sstream>
#include <string>
#include <vector>

namespace model_test {

using namespace KovaraGL;

// Turns each overridden mesh call into a line of text and then forwards the same arguments to
// RecordingVertexBuffer, whose result is returned. The three Add operations go through Write,
// which also stores their indices; the other overrides format their own line and leave m_indices
// alone, so positions in the two lists need not match. Array contents are written instead of array
// addresses, but the material is written as a pointer, so lines from two runs match only if both
// use the same material objects.
class MeshContentBuffer : public threed_test::RecordingVertexBuffer
{
public:
    using RecordingVertexBuffer::RecordingVertexBuffer;

    // One line per mesh operation, in call order.
    std::vector<std::string> m_content;
    // The index lists handed to the Add operations.
    std::vector<std::vector<uint32_t>> m_indices;

    int32_t AddIndexedTriangleList(K3DMaterial *a, uint32_t b, uint32_t c, uint32_t d, const K3DFloatVector4 *e,
                                   const K3DFloatVector4 *f, const K2DFloatVector *g, const Color3D *h,
                                   const uint32_t *i) override
    {
        // This call has no type parameter, so a fixed 4 fills that column. Three indices belong to
        // each triangle, and the 64-bit factor keeps 3 * c from wrapping.
        Write("list", a, b, 4, c, d, e, f, g, h, i, 3ull * c);
        return RecordingVertexBuffer::AddIndexedTriangleList(a, b, c, d, e, f, g, h, i);
    }
    int32_t AddTriangleStrip(K3DMaterial *a, uint32_t b, uint32_t c, const K3DFloatVector4 *d, const K3DFloatVector4 *e,
                             const K2DFloatVector *f, const Color3D *g) override
    {
        // A strip of c triangles has c + 2 vertices, so 2 triangles read 4 entries from each
        // array. Without indices, an empty list is still added to m_indices.
        Write("strip", a, b, 5, c, c + 2, d, e, f, g, nullptr, 0);
        return RecordingVertexBuffer::AddTriangleStrip(a, b, c, d, e, f, g);
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *a, uint32_t b, int32_t c, uint32_t d, uint32_t e,
                                    const K3DFloatVector4 *f, const K3DFloatVector4 *g, const K2DFloatVector *h,
                                    const Color3D *i, const uint32_t *j) override
    {
        // Here the caller chooses the type, and d serves both as the written count and as the
        // number of indices read, without the factor of three used for triangle lists.
        Write("primitives", a, b, c, d, e, f, g, h, i, j, d);
        return RecordingVertexBuffer::AddIndexedPrimitiveList(a, b, c, d, e, f, g, h, i, j);
    }
    int32_t SetExtendVertexAttribute(uint32_t a, uint32_t b, uint32_t c, const uint32_t *d) override
    {
        std::ostringstream line;
        line << "extend " << a << ' ' << b << ' ' << c;
        // Reads b * c words, multiplied in 64 bits; a null array leaves just the three numbers on
        // the line.
        for (uint64_t k = 0; d != nullptr && k < (uint64_t)b * c; ++k)
            line << ' ' << d[k];
        m_content.push_back(line.str());
        return RecordingVertexBuffer::SetExtendVertexAttribute(a, b, c, d);
    }
    int32_t SetSubMeshDensity(uint32_t a, float b, int32_t c) override
    {
        std::ostringstream line;
        line << "density " << a << ' ' << b << ' ' << c;
        m_content.push_back(line.str());
        return RecordingVertexBuffer::SetSubMeshDensity(a, b, c);
    }
    int32_t UpdateSubIndexedTriangleList(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint32_t *e) override
    {
        std::ostringstream line;
        line << "sub " << a << ' ' << b << ' ' << c << ' ' << d;
        // Here d counts triangles, so d = 2 writes six indices.
        for (uint64_t k = 0; e != nullptr && k < 3ull * d; ++k)
            line << ' ' << e[k];
        m_content.push_back(line.str());
        return RecordingVertexBuffer::UpdateSubIndexedTriangleList(a, b, c, d, e);
    }

private:
    // The arrays must hold nVertices elements, or nIndices for pi, unless they are null. A null
    // array is left out of the line, and the letter before each value shows which array it came
    // from, so a missing normal array cannot pass for a missing colour array.
    void Write(const char *pszKind, K3DMaterial *pMaterial, uint32_t nFlags, int32_t type, uint32_t nPrimitives,
               uint32_t nVertices, const K3DFloatVector4 *pv, const K3DFloatVector4 *pn, const K2DFloatVector *puv,
               const Color3D *pc, const uint32_t *pi, uint64_t nIndices)
    {
        std::ostringstream line;
        // Floats use the stream's default six significant digits, so values that differ only
        // beyond those produce equal text.
        line << pszKind << ' ' << pMaterial << ' ' << nFlags << ' ' << type << ' ' << nPrimitives << ' ' << nVertices;
        for (uint32_t k = 0; k < nVertices; ++k)
        {
            if (pv != nullptr)
                line << " v" << pv[k].x << ',' << pv[k].y << ',' << pv[k].z;
            if (pn != nullptr)
                line << " n" << pn[k].x << ',' << pn[k].y << ',' << pn[k].z;
            if (puv != nullptr)
                line << " t" << puv[k].x << ',' << puv[k].y;
            if (pc != nullptr)
                line << " c" << pc[k].rgbMul << ',' << pc[k].rgbAdd;
        }
        // Pushed even when empty, so m_indices gains one entry per Add operation, in call order.
        std::vector<uint32_t> indices;
        for (uint64_t k = 0; pi != nullptr && k < nIndices; ++k)
        {
            line << " i" << pi[k];
            indices.push_back(pi[k]);
        }
        m_content.push_back(line.str());
        m_indices.push_back(indices);
    }
};

} // namespace model_test
