// The level-of-detail split in the SSE encoding, and the choice of form:
// the AVX form where the processor and the system offer AVX, else this one.
#include "threed/items/kernels/k3d_lod_split_forms.h"

#include <cpuid.h>
#include <cstring>
#include <xmmintrin.h>

#define K3D_LOD_SPLIT_FORM K3DLODSplitSSE
#define K3D_LOD_SPLIT_LEAVE() ((void)0)
#include "threed/items/kernels/k3d_lod_split_lanes.inl"

namespace KovaraGL {

namespace {

// AVX in the processor (leaf 1, ECX bit 28) and its register state kept by
// the system (ECX bit 27, then bits 1 and 2 of XCR0).
bool DetectAVX()
{
    unsigned int eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 27)) == 0 || (ecx & (1u << 28)) == 0)
        return false;
    uint32_t xcr0Low, xcr0High;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    return (xcr0Low & 6u) == 6u;
}

// The AVX form unless the SSE one is asked for; never where the processor
// lacks AVX.
bool UseAVX(K3DLODSplitForm form)
{
    return form != K3DLODSplitForm::sse && k3dLODSplitHasAVX();
}

} // namespace

bool k3dLODSplitHasAVX()
{
    static const bool bAVX = DetectAVX();
    return bAVX;
}

void k3dSplitLODInstances(const K3DLODSplitFrame &frame, const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                          int32_t nFirst, int32_t nCount, K3DLODSplitOutput &out, K3DLODSplitForm form)
{
    if (UseAVX(form))
        K3DLODSplitAVX::SplitInstances(frame, pMatrices, pColors, nFirst, nCount, out);
    else
        K3DLODSplitSSE::SplitInstances(frame, pMatrices, pColors, nFirst, nCount, out);
}

void k3dShapeLODMatrices(const K3DLODSplitFrame &frame, K4DFloatMatrix *pMatrices, uint32_t n, K3DLODSplitForm form)
{
    if (UseAVX(form))
        K3DLODSplitAVX::ShapeMatrices(frame, pMatrices, n);
    else
        K3DLODSplitSSE::ShapeMatrices(frame, pMatrices, n);
}

} // namespace KovaraGL
