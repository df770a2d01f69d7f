/*
 * Converts a path to and from the raw bytes of the parameter interface, and finds the point at a
 * given phase along it. Incoming bytes are checked and decoded into a separate array before the
 * path is touched, so refused data changes nothing. Evaluation turns the phase into a segment and
 * a fraction, gathers that segment's control points from two neighbouring nodes and passes them to
 * the Bezier evaluator. Nothing is kept between calls; the node block belongs to the caller.
 */
#include "threed/geometry/k3d_path_curve.h"

#include "threed/math/k3d_bezier_curve.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

namespace {

using Block = K3DPathNodeBlock;

// Copies the bits rather than converting the value: 1.0f becomes 0x3F800000, not 1.
uint32_t FloatWord(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

} // namespace

float K3DPathCurvePoint::FloatOf(int nWord) const
{
    float f;
    std::memcpy(&f, &m_pNode->words[nWord], sizeof(f));
    return f;
}

// The column is stored as its unsigned bit pattern, so -1 is kept as 0xFFFFFFFF and Column() casts
// it back.
void K3DPathCurvePoint::Fill(K3DPathNodeBlock::Node &node, const K3DFloatVector &vPosition,
                             const K3DFloatVector &vInHandle, const K3DFloatVector &vOutHandle, float fScaleX,
                             float fScaleY, float fLengthScale, float fTwist, uint32_t nColor, int32_t nColumn)
{
    node.vectors[0] = vPosition;
    node.vectors[1] = vInHandle;
    node.vectors[2] = vOutHandle;
    node.words[0] = FloatWord(fScaleX);
    node.words[1] = FloatWord(fScaleY);
    node.words[2] = FloatWord(fLengthScale);
    node.words[3] = FloatWord(fTwist);
    node.words[4] = nColor;
    node.words[5] = (uint32_t)nColumn;
}

uint32_t k3dGetPathParameterData(const K3DPathNodeBlock &path, void *pBuffer, uint32_t nSize)
{
    const uint32_t nData = path.GetDataSize();
    const uint32_t nWhole = nData + k3dPathDataHeaderBytes;
    if (pBuffer == nullptr)
        return nWhole;
    // Checked before the first write, so a refused size leaves the buffer untouched. For two nodes
    // the accepted sizes are 16 and 152.
    if (nSize != k3dPathDataHeaderBytes && nSize != nWhole)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(pBuffer);
    Block::WriteWord(p, K3DPathNodeBlock::blockTag);
    Block::WriteWord(p + 4, 0);
    // The full data size is written even when only the header is asked for, so the header alone
    // tells a caller how much follows: 136 for two nodes.
    Block::WriteWord(p + 8, nData);
    Block::WriteWord(p + 12, 0);
    if (nSize == k3dPathDataHeaderBytes)
        return k3dPathDataHeaderBytes;
    path.WriteData(p + k3dPathDataHeaderBytes);
    return nWhole;
}

uint32_t k3dSetPathParameterData(K3DPathNodeBlock &path, const void *pData, uint32_t nSize)
{
    const uint8_t *p = static_cast<const uint8_t *>(pData);
    if (p == nullptr || nSize < K3DPathNodeBlock::headerBytes || Block::ReadWord(p) != K3DPathNodeBlock::blockTag)
        return 0;
    // The count is compared by division and the size word in 64 bits, so
    // that no count wraps into a small size.
    const uint32_t nCount = Block::ReadWord(p + 16);
    // The length check above keeps this subtraction from going below zero. 152 bytes leave room
    // for (152 - 32) / 60 = 2 nodes; bytes beyond the counted nodes are tolerated.
    if (nCount > (nSize - K3DPathNodeBlock::headerBytes) / K3DPathNodeBlock::nodeBytes)
        return 0;
    const uint64_t nSizeWord = Block::ReadWord(p + 8);
    if (nSizeWord != (uint64_t)nCount * K3DPathNodeBlock::nodeBytes + 16)
        return 0;
    KSystem::KArray<K3DPathNodeBlock::Node> nodes;
    // A count of 0 is valid and empties the path, so no array is allocated for it.
    if (nCount != 0 && nodes.Resize(nCount) != 0)
        return 0;
    for (uint32_t i = 0; i < nCount; ++i)
        K3DPathNodeBlock::ReadNode(nodes[i], p + K3DPathNodeBlock::headerBytes + K3DPathNodeBlock::nodeBytes * i);
    if (path.SetNodes(nCount, nodes.GetBuffer()) != 0)
        return 0;
    return (uint32_t)nSizeWord + k3dPathDataHeaderBytes;
}

bool k3dGetPathSegment(const K3DPathNodeBlock &path, uint32_t nSegment, K3DFloatVector (&vPoints)[4])
{
    const K3DPathNodeBlock::Node *pFrom = path.GetNode(nSegment);
    // For the largest index, adding 1 wraps to 0 and would pair the segment with the first node.
    const K3DPathNodeBlock::Node *pTo = nSegment + 1 != 0 ? path.GetNode(nSegment + 1) : nullptr;
    if (pFrom == nullptr || pTo == nullptr)
        return false;
    const K3DPathCurvePoint from(*pFrom), to(*pTo);
    vPoints[0] = from.Position();
    vPoints[1] = from.OutHandle();
    vPoints[2] = to.InHandle();
    vPoints[3] = to.Position();
    return true;
}

bool k3dEvaluatePathAt(const K3DPathNodeBlock &path, double dPhase, bool bLoopTurn, K3DFloatVector &vPoint,
                       uint32_t *pSegment, double *pFraction)
{
    const uint32_t n = path.GetCount();
    if (n < 2)
        return false;
    double v = dPhase;
    // A phase of 1.25 runs back to 0.75; beyond 2 the result is negative and the clamp below holds
    // it at the first point.
    if (bLoopTurn && v >= 1.0)
        v = 2.0 - v;
    const double dLast = (double)(n - 1);
    double u = dLast * v;
    // Written so that a NaN lands on the first point.
    if (!(u > 0.0))
        u = 0.0;
    else if (u > dLast)
        u = dLast;
    double dSegment = std::floor(u);
    // The last point has no segment of its own, so it becomes the end of the one before: with 3
    // points, u = 2 gives segment 1 and fraction 1, while u = 1.5 gives segment 1 and fraction
    // 0.5.
    if (dSegment > (double)(n - 2))
        dSegment = (double)(n - 2);
    const uint32_t k = (uint32_t)dSegment;
    const double f = u - dSegment;
    K3DFloatVector vPoints[4];
    // The result needs no check: k is at most n - 2, so both nodes exist.
    k3dGetPathSegment(path, k, vPoints);
    kglEvaluateFloatBezier(vPoints, 4, f, vPoint);
    if (pSegment != nullptr)
        *pSegment = k;
    if (pFraction != nullptr)
        *pFraction = f;
    return true;
}

} // namespace KovaraGL
