// The image-buffer natives against their kernel: 10,000 blends of one
// 256x256 32-bit image onto another through kglBlendImageBuffer, called from
// a VM loop written in the listing language on descriptors in VM memory,
// and the same kernel called directly from C++ on the same pixel blocks.
//
// Prints "native-kgl-blend/direct: R", calls per second through the native
// over calls per second direct (1 means the native costs nothing over the
// kernel).
#include "base/nsl_processor.h"
#include "bench_kovara2_machine.h"
#include "bench_timing.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/qvxxs/natives/nxs_builtin_native_table.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/nxs_processor.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;

namespace {

const uint32_t g_nCalls = 10000;
const int32_t g_nSide = 256;

// blend (count, destination descriptor, source descriptor): count blends.
const char g_source[] = R"(
.function blend
  load.64 r10,[sp+8]
  load.64 r1,[sp+16]
  load.64 r2,[sp+24]
  move r3,0
  move r4,0
  move r5,0
  move r11,0
  move r12,1
blend_loop:
  push r1,5
  .native KovaraGL::kglBlendImageBuffer
  add.sp 40
  add r11,r12
  move r13,r11
  cmp.lt r13,r10
  cjump r13,blend_loop
  ret
.end
)";

KovaraGL::KGLImageInfo SquareInfo()
{
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatARGB;
    info.depth = 32;
    info.width = g_nSide;
    info.height = g_nSide;
    info.pitchPixel = 4;
    info.pitchLine = g_nSide * 4;
    return info;
}

struct Machine : BenchKovara2Machine
{
    // A descriptor of the square image over the pixel block at the address.
    uint64_t Descriptor(uint64_t nPixels)
    {
        uint8_t *p;
        const uint64_t nAddress = Buffer(56, p);
        WriteImageInfo(p, SquareInfo());
        memcpy(p + 48, &nPixels, 8);
        return nAddress;
    }

    bool Blend(uint64_t nCount, uint64_t nDst, uint64_t nSrc)
    {
        const FunctionInfo *pInfo = module.GetFunctions().Find(L"blend");
        const uint64_t arguments[3] = {nCount, nDst, nSrc};
        return pInfo != nullptr &&
               pShell->CallFunction(pInfo->nStart, module.GetCodeImage().GetHandle(), arguments, 3) == nullptr &&
               pShell->m_registers[registerAcc] == 0;
    }
};

} // namespace

int main()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    NXSKovara2Processor::Initialize();
    InstallBuiltinNativeTables();
    Machine m;
    if (!m.Start(g_source))
        return 1;
    const uint32_t nBytes = static_cast<uint32_t>(g_nSide * g_nSide * 4);
    uint8_t *pDst, *pSrc;
    const uint64_t nDstPixels = m.Buffer(nBytes, pDst);
    const uint64_t nSrcPixels = m.Buffer(nBytes, pSrc);
    for (uint32_t i = 0; i < nBytes; i += 4)
    {
        // Half-transparent premultiplied source over an opaque destination.
        const uint32_t src = 0x80000000u | ((i * 7) & 0x7F) << 16 | ((i * 3) & 0x7F) << 8 | ((i >> 4) & 0x7F);
        const uint32_t dst = 0xFF000000u | (i & 0xFFFFFF);
        memcpy(pSrc + i, &src, 4);
        memcpy(pDst + i, &dst, 4);
    }
    const uint64_t nDst = m.Descriptor(nDstPixels);
    const uint64_t nSrc = m.Descriptor(nSrcPixels);
    if (!m.Blend(1, nDst, nSrc))
    {
        std::printf("the native failed\n");
        return 1;
    }

    const KovaraGL::KGLImageInfo info = SquareInfo();
    KovaraGL::KGLImageBuffer dst, src;
    KovaraGL::kglInitImageBuffer(&dst, &info);
    KovaraGL::kglInitImageBuffer(&src, &info);
    dst.ptrBuffer = pDst;
    src.ptrBuffer = pSrc;
    volatile int nFailures = 0;
    const double direct = BestOf(3, [&] {
        for (uint32_t i = 0; i < g_nCalls; ++i)
            nFailures = nFailures + (KovaraGL::kglBlendImageBuffer(&dst, &src, 0, 0, nullptr) != 0);
    });
    bool bNative = true;
    const double native = BestOf(3, [&] { bNative = m.Blend(g_nCalls, nDst, nSrc) && bNative; });
    if (!bNative || nFailures != 0)
    {
        std::printf("a blend failed\n");
        return 1;
    }
    std::printf("direct: %.0f calls/s\n", g_nCalls / direct);
    std::printf("native: %.0f calls/s\n", g_nCalls / native);
    std::printf("native-kgl-blend/direct: %.3f\n", direct / native);
    return 0;
}
