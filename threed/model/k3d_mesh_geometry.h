// Geometry helpers of the render buffers' meshes: the index list of a
// triangle strip, vertex normals and tangent frames by primitive kind.
//
// Positions, normals, tangents and bitangents are four floats per vertex
// (x, y, z used; the helpers write w = 0), texture coordinates two.  Normals
// are normalised where they are formed, and a zero vector stays zero, so a
// degenerate triangle adds nothing and leaves no NaN behind.  Indices that
// name a vertex past the vertex count (a damaged model file) make a helper
// answer false before it writes anything.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

// The primitive kinds the helpers act on.
enum K3DMeshPrimitiveKind
{
    meshPrimitiveTriangle = 4,
    meshPrimitiveTriangleStrip = 5,
};

// Makes arrayIndices 3 × count indices long and fills triangle i with
// {i, i + 1 + (i AND 1), i + 1 + (NOT i AND 1)}: every second triangle is
// flipped to keep the winding of the strip.  Answers the buffer, or null
// (the array untouched) when the list would pass 2^31 bytes or its memory
// cannot be had.
NSL_EXPORT uint32_t *MakeTriangleStripIndices(KSystem::KArray<uint32_t> &arrayIndices, uint32_t count);

// Vertex normals: a triangle list (kind 4) with an index list gets smooth
// normals (the unit face normals (P1 − P0) × (P2 − P0) summed per vertex,
// then normalised); a strip (kind 5) without one gets smooth normals over
// its nVertices − 2 triangles, every second one flipped; a list without
// indices gets flat normals (each triangle's three vertices its unit face
// normal).  Any other combination, or an index past nVertices, answers false
// with pNormals untouched.  Trailing indices or vertices that make no whole
// triangle are not used.
NSL_EXPORT bool ComputeVertexNormals(int kind, const K3DFloatVector4 *pPositions, uint32_t nVertices,
                                     const uint32_t *pIndices, uint32_t nIndices, K3DFloatVector4 *pNormals);

// The tangent and bitangent of one triangle from its positions and texture
// coordinates: with E1 = P1 − P0, E2 = P2 − P0, (du1, dv1), (du2, dv2) the
// coordinate edges and det = du1·dv2 − du2·dv1, tangent = (E1·dv2 − E2·dv1)
// / det and bitangent = (E2·du1 − E1·du2) / det; both zero when |det| is
// not above 1e-8.
NSL_EXPORT void ComputeTriangleTangents(const K3DFloatVector &p0, const K3DFloatVector &p1, const K3DFloatVector &p2,
                                        const K2DFloatVector &t0, const K2DFloatVector &t1, const K2DFloatVector &t2,
                                        K3DFloatVector &vTangent, K3DFloatVector &vBitangent);

// Tangent frames: a triangle list (kind 4) with an index list, or a strip
// (kind 5) without one.  Each triangle's pair is added to its three
// vertices, and every vertex's sums are divided by the number of its
// triangles; a vertex that no triangle uses gets zeros.  Any other
// combination, or an index past nVertices, answers false with the outputs
// untouched.
NSL_EXPORT bool ComputeTangentFrames(int kind, const K3DFloatVector4 *pPositions, const K2DFloatVector *pTexCoords,
                                     uint32_t nVertices, const uint32_t *pIndices, uint32_t nIndices,
                                     K3DFloatVector4 *pTangents, K3DFloatVector4 *pBitangents);

} // namespace KovaraGL
