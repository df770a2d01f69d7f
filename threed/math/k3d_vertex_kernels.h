// Array kernels on single-precision vertex data: morph-target blending of
// positions, normals, texture coordinates and vertex colours, skinning by
// bone matrices, transformation and bounding boxes.  The render buffers,
// renderers, model loaders, mesh editor and procedural geometry use them.
//
// Every kernel accumulates into (or writes) a destination the caller has
// prepared; none allocates.  Vectors are four floats (x, y, z, w), 16 bytes
// apart, texture coordinates two floats, colours a pair of packed 32-bit
// words a vertex; no alignment is asked for.  All arithmetic is single
// precision, the products evaluated in the order the comments give.
// Elements whose weight contributes nothing (0, or 1 for the complement
// forms) are skipped and keep their bits.
//
// The float kernels take a vector path when bit 0x08 (SSE) of
// KSystem::g_cpuFeatures is set, read per call, and a scalar path
// otherwise; the two agree up to rounding order.
//
// The kernels check nothing: they are inner loops, and their callers check
// counts, bone indices and array sizes before calling.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

// dst[i] += s·src[i] over n floats.
NSL_EXPORT void k3dAddScaledFloats(float *pDst, const float *pSrc, float s, uint32_t n);
// dst[i] += s·src[i] over n two-float vectors.
NSL_EXPORT void k3dAddScaledFloat2(K2DFloatVector *pDst, const K2DFloatVector *pSrc, float s, uint32_t n);
// dst[i] += s·src[i] over n four-float vectors (all four components).
NSL_EXPORT void k3dAddScaledFloat4(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc, float s, uint32_t n);
// dst[i] += (w[i]·s)·src[i]; w[i] = 0 skipped.
NSL_EXPORT void k3dAddWeightedFloat4(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc, float s, const float *pWeights,
                                     uint32_t n);
// dst[i] += (1 − w[i])·src[i]; w[i] = 1 skipped.
NSL_EXPORT void k3dAddComplementWeightedFloat2(K2DFloatVector *pDst, const K2DFloatVector *pSrc, const float *pWeights,
                                               uint32_t n);
NSL_EXPORT void k3dAddComplementWeightedFloat4(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc,
                                               const float *pWeights, uint32_t n);

// The colour factor of a scale: round-to-nearest(x·256), 0 for negative
// values (and NaN), 256 for 256 and above.
NSL_EXPORT uint32_t k3dColorFactor(float x);
// Both colours of each pair: every channel d = min(255, d + ⌊c·Q/256⌋).
NSL_EXPORT void k3dAddScaledColorPairs(uint32_t *pDst, const uint32_t *pSrc, float s, uint32_t n);
// Q = k3dColorFactor (w[i]·s); w[i] = 0 skipped.
NSL_EXPORT void k3dAddWeightedColorPairs(uint32_t *pDst, const uint32_t *pSrc, float s, const float *pWeights,
                                         uint32_t n);
// Q = k3dColorFactor (1 − w[i]); w[i] = 1 skipped.
NSL_EXPORT void k3dAddComplementWeightedColorPairs(uint32_t *pDst, const uint32_t *pSrc, const float *pWeights,
                                                   uint32_t n);

struct K3DFloatMatrix;

// dst[i].xyz += w[i]·(matrices[B]·src[i].xyz + translations[B]) with
// B = bone[i]; without a translation table the translation is 0; w[i] = 0
// skipped.
NSL_EXPORT void k3dAddSkinnedVectors(K3DFloatVector4 *pDst, const K3DFloatMatrix *pMatrices,
                                     const K3DFloatVector *pTranslations, const K3DFloatVector4 *pSrc,
                                     const uint32_t *pBones, const float *pWeights, uint32_t n);
// The per-component maximum and minimum over n vectors (all four
// components); n = 0 gives zeros in both.
NSL_EXPORT void k3dGetBoundingBox(K3DFloatVector4 &vMax, K3DFloatVector4 &vMin, const K3DFloatVector4 *pVectors,
                                  uint32_t n);
// The per-component minimum and maximum of x, y and z over n >= 1 vectors as
// the C runtime's fminf and fmaxf fold them from the first vector on: a
// value that is not a number is passed over, a tie keeps the earlier value
// (so -0 and +0 stay as met first); a component that is no number in every
// vector stays so.  The w components of the results are 0.
NSL_EXPORT void k3dFoldBounds(K3DFloatVector4 &vMin, K3DFloatVector4 &vMax, const K3DFloatVector4 *pVectors,
                              uint32_t n);
// True when each of the n indices is below nLimit (an index list checked
// against its vertex count); true for n = 0.
NSL_EXPORT bool k3dIndicesBelow(const uint32_t *pIndices, uint32_t n, uint32_t nLimit);
// The n indices copied to the destination (which they do not overlap)
// and k3dIndicesBelow of them, in one pass.
NSL_EXPORT bool k3dCopyIndicesBelow(uint32_t *pDst, const uint32_t *pIndices, uint32_t n, uint32_t nLimit);
// k3dFoldBounds over the n >= 1 source vectors, which are copied to the
// destination in the same pass (the two arrays do not overlap).
NSL_EXPORT void k3dCopyFoldBounds(K3DFloatVector4 &vMin, K3DFloatVector4 &vMax, K3DFloatVector4 *pDst,
                                  const K3DFloatVector4 *pSrc, uint32_t n);
// x, y and z of each of n vectors scaled to unit length as
// K3DNormalizeVector scales a K3DFloatVector, bit for bit (w untouched);
// the vector path sits in kernels/k3d_vector_array_kernels.cpp, with the
// two below.
NSL_EXPORT void k3dNormalizeVectors(K3DFloatVector4 *pVectors, uint32_t n);
// dst[i] := (M·s[i] + t, 0) for the n float triples s[i] at pSrc, nStride
// bytes apart (read as bytes: no alignment), as a copy of them followed by
// M.TransformVectors (dst, dst, n, t) makes it, bit for bit; the
// destination does not overlap the source.  The second form then applies
// k3dNormalizeVectors (t = 0).
NSL_EXPORT void k3dTransformFloat3(K3DFloatVector4 *pDst, const uint8_t *pSrc, uint32_t nStride, uint32_t n,
                                   const K3DFloatMatrix &m, const K3DFloatVector &t);
NSL_EXPORT void k3dTransformNormalizeFloat3(K3DFloatVector4 *pDst, const uint8_t *pSrc, uint32_t nStride, uint32_t n,
                                            const K3DFloatMatrix &m);
// pMarks[index] := 1 for each of the n indices below nLimit (pMarks holds
// at least nLimit bytes); returns how many are not below it.
NSL_EXPORT uint32_t k3dMarkIndices(uint8_t *pMarks, const uint32_t *pIndices, uint32_t n, uint32_t nLimit);
// Over n mark bytes: the first that is 0 (n when none is), the end of the
// last that is not (0 when none is) and how many are not 0.
NSL_EXPORT void k3dMarkExtent(const uint8_t *pMarks, uint32_t n, uint32_t &iFirstClear, uint32_t &iEndSet,
                              uint32_t &nSet);
