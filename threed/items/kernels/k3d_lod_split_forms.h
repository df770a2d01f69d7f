// The two forms of the level-of-detail split behind k3dSplitLODInstances
// and k3dShapeLODMatrices: the same four-lane code in the SSE encoding and
// in the three-operand AVX encoding (fewer instructions: no register
// copies, unaligned memory operands), the same operations in the same
// order, so the same bits (which of two different NaNs comes out where
// they meet in one operation is the compiler's choice of operand order,
// made apart in each form).
#pragma once

#include "threed/items/kernels/k3d_lod_split_kernel.h"

namespace KovaraGL {

namespace K3DLODSplitSSE {
void SplitInstances(const K3DLODSplitFrame &frame, const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                    int32_t nFirst, int32_t nCount, K3DLODSplitOutput &out);
void ShapeMatrices(const K3DLODSplitFrame &frame, K4DFloatMatrix *pMatrices, uint32_t n);
} // namespace K3DLODSplitSSE

// Only where k3dLODSplitHasAVX() says so.
namespace K3DLODSplitAVX {
void SplitInstances(const K3DLODSplitFrame &frame, const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                    int32_t nFirst, int32_t nCount, K3DLODSplitOutput &out);
void ShapeMatrices(const K3DLODSplitFrame &frame, K4DFloatMatrix *pMatrices, uint32_t n);
} // namespace K3DLODSplitAVX

} // namespace KovaraGL
