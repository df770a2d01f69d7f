// The distance split of the level-of-detail instance renderer, four
// instances a step: which instances lie beyond the switching distance, and
// the far matrices scaled and turned to face the eye about the top axis.
// Every product and sum is taken in the order of a plain one-instance
// loop in single precision, so the results are those of such a loop bit for
// bit.
#pragma once

#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KovaraGL {

struct K3DLODSplitFrame
{
    // The item's rotation and position, the eye, the unit top axis and the
    // unit model front projected normal to it.
    float R[3][3];
    float P[3];
    float eye[3];
    float top[3];
    float frontInPlane[3];
    // T T' and the cross-product matrix [T]x of the top axis T (the split
    // takes T T' as symmetric and the diagonal of [T]x as +0).
    float topTop[3][3];
    float topCross[3][3];
    // The scaling of the far matrices, the squared switching distance, the
    // cosine of the dip angle and the shortest projection that still turns.
    float scale[3];
    float distance2;
    float dipCosine;
    float minimumProjection;
    // Billboards: the dip test of far instances and the turn towards the
    // eye; bTurn is off when the front has no direction normal to the top.
    bool bBillboard;
    bool bTurn;
    // Whether the split shapes the far matrices (off: they are copied as
    // they stand, for k3dShapeLODMatrices afterwards).
    bool bShape;
};

// Where the split appends: the far and near arrays (each with room for
// every instance split) and their counts.  Places past the counts may be
// written.
//
// bNearInPlace, set before the first split (nNear 0) by a caller that
// passes the same arrays to every split: while the near instances are one
// block of the input, pMatrices[nNearFirst .. nNearFirst + nNear - 1] and
// its colours, they are not copied (the near arrays are left unset).  The
// first near instance that does not extend the block has the block copied
// into the near arrays and clears the flag.
struct K3DLODSplitOutput
{
    K4DFloatMatrix *pFar;
    Color3D *pFarColors;
    K4DFloatMatrix *pNear;
    Color3D *pNearColors;
    uint32_t nFar;
    uint32_t nNear;
    bool bNearInPlace;
    int32_t nNearFirst;
};

// The code that runs the split: chosen by the processor (the AVX encoding
// where the processor and the system offer AVX, else the SSE one), or one
// of the two named (the AVX one asked for where k3dLODSplitHasAVX() is
// false runs the SSE one).  Both give the same bits, except which of two
// different NaNs comes out where they meet in one sum or product.
enum class K3DLODSplitForm
{
    chosen,
    sse,
    avx,
};

// Whether the processor and the system offer AVX.
bool k3dLODSplitHasAVX();

// Appends the instances nFirst .. nFirst + nCount - 1 to the far or near
// arrays in their order (colours white without an array), the far
// matrices shaped when the frame says so.
void k3dSplitLODInstances(const K3DLODSplitFrame &frame, const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                          int32_t nFirst, int32_t nCount, K3DLODSplitOutput &out,
                          K3DLODSplitForm form = K3DLODSplitForm::chosen);

// Shapes n far matrices in place: each 3x3 part and the first three of the
// fourth row scaled (with billboards the 3x3 part first replaced by the
// turn about the top axis from the front onto the view vector, the scaling
// then times the part's column lengths); translations unchanged.
void k3dShapeLODMatrices(const K3DLODSplitFrame &frame, K4DFloatMatrix *pMatrices, uint32_t n,
                         K3DLODSplitForm form = K3DLODSplitForm::chosen);

} // namespace KovaraGL
