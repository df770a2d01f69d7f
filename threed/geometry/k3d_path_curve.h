// The composer's path curves over the path node block: what the words of a
// node mean to the path controllers, the raw-data form the controllers hand
// out and take through their parameter interface, and the point at a phase
// of the path.
//
// A node is a path point: its position, the control point before it (the
// in-handle) and the one after it (the out-handle), all absolute; scale x,
// scale y, length scale and twist in degrees (floats in the first four
// words), a colour 0xAARRGGBB and a column.  The segment from point k to
// point k + 1 is the cubic Bezier curve (position k, out-handle k, in-handle
// k + 1, position k + 1).
//
// Raw-data form: the 16-byte header {0x300, 0, size = 60n + 16, 0}, then the
// node block's data ({n, 0, 0, 0} and the n nodes), 60n + 32 bytes in all.
#pragma once

#include "base/nsl_export.h"
#include "threed/geometry/k3d_path_node_block.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

// A read view of one node as a path point; the node must outlive the view.
class NSL_EXPORT K3DPathCurvePoint
{
public:
    explicit K3DPathCurvePoint(const K3DPathNodeBlock::Node &node) : m_pNode(&node) {}

    const K3DFloatVector &Position() const { return m_pNode->vectors[0]; }
    const K3DFloatVector &InHandle() const { return m_pNode->vectors[1]; }
    const K3DFloatVector &OutHandle() const { return m_pNode->vectors[2]; }
    float ScaleX() const { return FloatOf(0); }
    float ScaleY() const { return FloatOf(1); }
    float LengthScale() const { return FloatOf(2); }
    float Twist() const { return FloatOf(3); }
    uint32_t Color() const { return m_pNode->words[4]; }
    int32_t Column() const { return (int32_t)m_pNode->words[5]; }

    // Fills a node with the given point fields.
    static void Fill(K3DPathNodeBlock::Node &node, const K3DFloatVector &vPosition, const K3DFloatVector &vInHandle,
                     const K3DFloatVector &vOutHandle, float fScaleX = 1.0f, float fScaleY = 1.0f,
                     float fLengthScale = 1.0f, float fTwist = 0.0f, uint32_t nColor = 0xFFFFFFFF, int32_t nColumn = 0);

private:
    float FloatOf(int nWord) const;

    const K3DPathNodeBlock::Node *m_pNode;
};

enum : uint32_t
{
    // The raw-data header that precedes the node block's data.
    k3dPathDataHeaderBytes = 16,
};

// The controllers' GetParameterData for a path: with no buffer the size
// needed (60n + 32); with size 16 the header alone (16); with size exactly
// 60n + 32 the header and the nodes (60n + 32); any other size 0.  The text
// is not looked at: the nodes are the path.
NSL_EXPORT uint32_t k3dGetPathParameterData(const K3DPathNodeBlock &path, void *pBuffer, uint32_t nSize);

// The controllers' SetParameterData for a path: a block is taken only when
// it is at least 32 bytes, starts with the tag 0x300, holds the n nodes its
// count (offset 16) gives and its size word (offset 8) is 60n + 16; the
// nodes then replace the path's, the text is rebuilt and the answer is the
// size word + 16.  Anything else (or memory running out) answers 0 and
// leaves the path as it was.
NSL_EXPORT uint32_t k3dSetPathParameterData(K3DPathNodeBlock &path, const void *pData, uint32_t nSize);

// The four control points of segment k (k + 1 below the count); false
// (nothing written) otherwise.
NSL_EXPORT bool k3dGetPathSegment(const K3DPathNodeBlock &path, uint32_t nSegment, K3DFloatVector (&vPoints)[4]);

// Where a phase puts the movement on a path of n ≥ 2 points: with the loop
// flag a phase v ≥ 1 runs back (2 − v); u = (n − 1) × v clamped to
// [0, n − 1] (a NaN phase gives 0), k = min(⌊u⌋, n − 2), f = u − k, so the
// end of a pass is the last point and a phase before the start the first.
// The point is the float Bezier evaluation of segment k at f.  False, with
// nothing written, when the path has fewer than two points.
NSL_EXPORT bool k3dEvaluatePathAt(const K3DPathNodeBlock &path, double dPhase, bool bLoopTurn, K3DFloatVector &vPoint,
                                  uint32_t *pSegment = nullptr, double *pFraction = nullptr);

} // namespace KovaraGL
