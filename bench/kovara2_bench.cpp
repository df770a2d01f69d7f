// The Kovara2 interpreter against plain C++ doing the same work in the same
// run: an integer sum loop, a byte-copy loop over a buffer, recursive
// fib(24) through call and ret, a Mandelbrot row in doubles and a
// saturating packed add over a buffer.  The kernels are written in the test
// assembler's language and run on a context shell with a stack buffer of
// its own; the C++ forms read their input from memory and store their
// result through a volatile, so the compiler cannot fold them (this program
// is built with -fno-tree-vectorize, and without loop-to-memcpy patterns).
//
// Prints one line per kernel and the geometric mean of the time ratios as
// "kovara2-interp/cpp: R" (interpreter time over C++ time).  The same
// kernels run again compiled by CompileNative with the generic assembler:
// "kovara2-jit-generic/interp: S" (the geometric mean of interpreter time
// over compiled time), "kovara2-jit-generic/cpp: R" (compiled time over C++
// time), and the compile speed over a generated module of about 1 MB of
// code, from the driver's own "finished %d [ms]", as
// "kovara2-jit-compile: N KB/ms".  Then once more compiled with the SSE2
// assembler (every feature allowed, as the environment's default mask):
// "kovara2-jit-sse2/cpp: R" (the geometric mean of compiled time over C++
// time) and "kovara2-jit-sse2/generic: S" (of generic time over SSE2 time).
//
// Then the memory of VM code: 100,000 AllocateMemory/FreeMemory pairs of 16
// to 1024 bytes (64 blocks live at a time, the oldest freed before each new
// one) against nslHeapAllocate/nslHeapFree of the same sizes in the same
// order, as "kovara2-alloc/engine-heap: R" (time ratio).
#include "base/nsl_debug_output.h"
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "bench_kovara2_machine.h"
#include "bench_timing.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/qvxxs/nxs_context_shell.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "support/k2_assembler.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;

namespace {

const char g_source[] = R"(
.function sum
  load.64 r1,[sp+8]
  move r2,0
  move r3,1
  move acc,0
sum_loop:
  add acc,r2
  add r2,r3
  move r4,r2
  cmp.lt r4,r1
  cjump r4,sum_loop
  ret
.end
.function copy
  load.64 r1,[sp+8]
  load.64 r2,[sp+16]
  load.64 r7,[sp+24]
  move r3,0
  move r6,1
copy_loop:
  load.uint8 r5,[r1+r3*1]
  store.uint8 [r2+r3*1],r5
  add r3,r6
  move r4,r3
  cmp.lt r4,r7
  cjump r4,copy_loop
  move acc,r3
  ret
.end
.function fib
fib:
  load.64 r1,[sp+8]
  move r2,r1
  move r3,2
  cmp.lt r2,r3
  cjump r2,fib_small
  push r1
  move r4,-1
  add r1,r4
  push r1
  call fib
  add.sp 8
  pop r1
  push acc
  move r4,-2
  add r1,r4
  push r1
  call fib
  add.sp 8
  pop r5
  add acc,r5
  ret
fib_small:
  move acc,r1
  ret
.end
.function mandel
  load.64 r20,[sp+8]
  load.64 r21,[sp+16]
  load.64 r30,[sp+24]
  load.64 r31,[sp+32]
  load.64 r32,[sp+40]
  move r33,0x4010000000000000
  move r34,1
  move r22,0
  move acc,0
mandel_x:
  move r23,r22
  cvt.i2f r23,r23
  fmul r23,r31
  fadd r23,r30
  move r24,0
  move r25,0
  move r26,0
mandel_i:
  move r27,r24
  fmul r27,r24
  move r28,r25
  fmul r28,r25
  move r29,r27
  fadd r29,r28
  fcmp.gt r29,r33
  cjump r29,mandel_done
  fmul r25,r24
  fadd r25,r25
  fadd r25,r32
  move r24,r27
  fsub r24,r28
  fadd r24,r23
  add r26,r34
  move r29,r26
  cmp.lt r29,r21
  cjump r29,mandel_i
mandel_done:
  add acc,r26
  add r22,r34
  move r29,r22
  cmp.lt r29,r20
  cjump r29,mandel_x
  ret
.end
.function padd
  load.64 r1,[sp+8]
  load.64 r2,[sp+16]
  load.64 r7,[sp+24]
  move r3,0
  move r6,8
padd_loop:
  load.64 r5,[r1+r3*1]
  load.64 r4,[r2+r3*1]
  padd.ub r5,r4
  store.64 [r1+r3*1],r5
  add r3,r6
  move r4,r3
  cmp.lt r4,r7
  cjump r4,padd_loop
  move acc,r3
  ret
.end
)";

volatile uint64_t g_sink;

uint64_t D(double d)
{
    uint64_t v;
    memcpy(&v, &d, 8);
    return v;
}

// ---- The C++ forms ------------------------------------------------------------

uint64_t CppSum(const volatile uint64_t *pN)
{
    const uint64_t n = *pN;
    uint64_t acc = 0;
    for (uint64_t i = 0; i < n; ++i)
        acc += i;
    return acc;
}

uint64_t CppCopy(const uint8_t *pSource, uint8_t *pDest, uint32_t n)
{
    uint32_t i = 0;
    for (; i < n; ++i)
        pDest[i] = pSource[i];
    return i;
}

uint64_t CppFib(uint64_t n)
{
    return n < 2 ? n : CppFib(n - 1) + CppFib(n - 2);
}

uint64_t CppMandel(uint64_t nWidth, uint64_t nMax, double x0, double dx, double ci)
{
    uint64_t acc = 0;
    for (uint64_t x = 0; x < nWidth; ++x)
    {
        const double cr = static_cast<double>(x) * dx + x0;
        double zr = 0, zi = 0;
        uint64_t it = 0;
        for (;;)
        {
            const double zr2 = zr * zr, zi2 = zi * zi;
            if (zr2 + zi2 > 4.0)
                break;
            zi = zi * zr;
            zi = zi + zi + ci;
            zr = zr2 - zi2 + cr;
            if (++it >= nMax)
                break;
        }
        acc += it;
    }
    return acc;
}

uint64_t CppPackedAdd(uint8_t *pDest, const uint8_t *pSource, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        const unsigned v = pDest[i] + pSource[i];
        pDest[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
    return n;
}

// ---- The machine ----------------------------------------------------------------

struct Machine : BenchKovara2Machine
{
    uint64_t Call(const wchar_t *pwszName, const std::vector<uint64_t> &arguments)
    {
        const FunctionInfo *pInfo = module.GetFunctions().Find(pwszName);
        if (pInfo == nullptr)
            return 0;
        const wchar_t *pwszText = pShell->CallFunction(pInfo->nStart, module.GetCodeImage().GetHandle(),
                                                       arguments.data(), static_cast<int>(arguments.size()));
        if (pwszText != nullptr)
            std::printf("kernel failed\n");
        return pShell->m_registers[registerAcc];
    }
};

// The sizes of the allocation run: 16 to 1024 bytes from a fixed sequence.
std::vector<uint32_t> AllocationSizes(uint32_t nCount)
{
    std::vector<uint32_t> sizes(nCount);
    uint32_t nState = 12345;
    for (uint32_t &nSize : sizes)
    {
        nState = nState * 1103515245u + 12345u;
        nSize = 16 + (nState >> 8) % 1009;
    }
    return sizes;
}

const uint32_t g_nLiveBlocks = 64;

double TimeVMAllocations(const std::vector<uint32_t> &sizes)
{
    StandardVM vm;
    std::vector<Address> live(g_nLiveBlocks, Address{0, 0});
    return BestOf(3, [&] {
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            Address &slot = live[i % g_nLiveBlocks];
            if (slot.nHandle != 0)
                vm.FreeMemory(slot, nullptr);
            slot = vm.AllocateMemory(sizes[i], 0);
        }
        for (Address &slot : live)
        {
            if (slot.nHandle != 0)
                vm.FreeMemory(slot, nullptr);
            slot = Address{0, 0};
        }
    });
}

double TimeHeapAllocations(const std::vector<uint32_t> &sizes)
{
    std::vector<void *> live(g_nLiveBlocks, nullptr);
    return BestOf(3, [&] {
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            void *&slot = live[i % g_nLiveBlocks];
            if (slot != nullptr)
                nslHeapFree(nullptr, slot, 0);
            slot = nslHeapAllocate(nullptr, sizes[i], 0);
        }
        for (void *&slot : live)
        {
            if (slot != nullptr)
                nslHeapFree(nullptr, slot, 0);
            slot = nullptr;
        }
    });
}

constexpr int kernelCount = 5;

const char *const g_kernelNames[kernelCount] = {"sum", "copy", "fib24", "mandel", "padd"};

// Times the five kernels on the machine (best of three each) and keeps
// their results.
void TimeKernels(Machine &m, double times[kernelCount], uint64_t results[kernelCount])
{
    const uint32_t nBytes = 65536;
    uint8_t *pSource = nullptr, *pDest = nullptr;
    const uint64_t nSource = m.Buffer(nBytes, pSource);
    const uint64_t nDest = m.Buffer(nBytes, pDest);
    for (uint32_t i = 0; i < nBytes; ++i)
        pSource[i] = static_cast<uint8_t>(i * 7);
    const double x0 = -2.0, dx = 3.0 / 256, ci = 0.3;
    const volatile uint64_t nSumCount = 200000;
    uint64_t *r = results;
    times[0] = BestOf(3, [&] { r[0] = m.Call(L"sum", {nSumCount}); });
    times[1] = BestOf(3, [&] { r[1] = m.Call(L"copy", {nSource, nDest, nBytes}); });
    times[2] = BestOf(3, [&] { r[2] = m.Call(L"fib", {24}); });
    times[3] = BestOf(3, [&] { r[3] = m.Call(L"mandel", {256, 256, D(x0), D(dx), D(ci)}); });
    times[4] = BestOf(3, [&] { r[4] = m.Call(L"padd", {nDest, nSource, nBytes}); });
}

// The driver's own "finished %d [ms]" trace, read through the debug-output
// hook.
int g_nFinishedMs = -1;

void ReadFinished(const char *pszText, void *)
{
    int nMs;
    if (pszText != nullptr && std::sscanf(pszText, "finished %d [ms]", &nMs) == 1)
        g_nFinishedMs = nMs;
}

// A generated module of about 1 MB of code: 256 functions of straight-line
// arithmetic, loads and stores, a counted loop and calls between them.
double CompileThroughput(uint32_t *pnBytes)
{
    std::string text;
    uint32_t nState = 7;
    auto next = [&nState](uint32_t n) {
        nState = nState * 1103515245u + 12345u;
        return (nState >> 8) % n;
    };
    for (int f = 0; f < 256; ++f)
    {
        text += ".function f" + std::to_string(f) + "\nf" + std::to_string(f) + ":\n  move r30,8\nl" +
                std::to_string(f) + ":\n";
        for (int i = 0; i < 760; ++i)
        {
            const std::string d = "r" + std::to_string(16 + next(12)), s = "r" + std::to_string(16 + next(12));
            switch (next(6))
            {
            case 0:
                text += "  add " + d + "," + s + "\n";
                break;
            case 1:
                text += "  add " + d + "," + s + "," + std::to_string(next(1000)) + "\n";
                break;
            case 2:
                text += "  load.64 " + d + ",[r12+" + std::to_string(8 * next(32)) + "]\n";
                break;
            case 3:
                text += "  store.int32 [r12+" + std::to_string(4 * next(64)) + "]," + s + "\n";
                break;
            case 4:
                text += "  xor " + d + "," + s + "\n";
                break;
            default:
                text += "  srl " + d + "," + s + "," + std::to_string(next(64)) + "\n";
                break;
            }
        }
        text += "  add r30,r30,-1\n  move r31,r30\n  cmp.ne r31,#zero\n  cjump r31,l" + std::to_string(f) + "\n";
        if (f + 1 < 256)
            text += "  call f" + std::to_string(f + 1) + "\n";
        text += "  ret\n.end\n";
    }
    // The module outlives the VM it is attached to.
    ExecutableModuleMaker *pModule = new ExecutableModuleMaker;
    double rSeconds = 0;
    {
        StandardVM vm;
        pModule->InitializeHeader();
        std::string error;
        if (qvxxs_test::Assemble(*pModule, text, &error) && pModule->Finish() == 0 && vm.AttachModule(pModule) >= 0)
        {
            *pnBytes = pModule->GetCodeImage().GetLength();
            NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&ReadFinished, nullptr);
            rSeconds = BestOf(1, [&] { pModule->CompileNative(0, 0, 0); });
            nslSetDebugOutputHook(pfnPrevious, nullptr);
            if (g_nFinishedMs >= 0)
                rSeconds = g_nFinishedMs / 1000.0;
        }
        else
            std::printf("assembly failed: %s\n", error.c_str());
    }
    delete pModule;
    return rSeconds;
}

} // namespace

int main()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    NXSKovara2Processor::Initialize();
    double interp[kernelCount], compiled[kernelCount], sse2[kernelCount], cpp[kernelCount];
    uint64_t nInterp[kernelCount], nCompiled[kernelCount], nSSE2[kernelCount], nCpp[kernelCount];
    {
        Machine m;
        if (!m.Start(g_source))
            return 1;
        TimeKernels(m, interp, nInterp);
    }
    {
        // The same kernels compiled with the generic assembler.
        Machine m;
        if (!m.Start(g_source))
            return 1;
        m.module.CompileNative(0, 0, 0);
        TimeKernels(m, compiled, nCompiled);
    }
    {
        // And with the SSE2 assembler.
        Machine m;
        if (!m.Start(g_source))
            return 1;
        m.module.CompileNative(0, 0xFFFFFFFFu, 0xFFFFFFFFu);
        TimeKernels(m, sse2, nSSE2);
    }
    {
        const uint32_t nBytes = 65536;
        std::vector<uint8_t> cppSource(nBytes), cppDest(nBytes, 0);
        for (uint32_t i = 0; i < nBytes; ++i)
            cppSource[i] = static_cast<uint8_t>(i * 7);
        const double x0 = -2.0, dx = 3.0 / 256, ci = 0.3;
        const volatile uint64_t nSumCount = 200000;
        cpp[0] = BestOf(3, [&] { g_sink = nCpp[0] = CppSum(&nSumCount); });
        cpp[1] = BestOf(3, [&] { g_sink = nCpp[1] = CppCopy(cppSource.data(), cppDest.data(), nBytes); });
        cpp[2] = BestOf(3, [&] { g_sink = nCpp[2] = CppFib(g_sink * 0 + 24); });
        cpp[3] = BestOf(3, [&] { g_sink = nCpp[3] = CppMandel(256, 256, x0, dx, ci); });
        cpp[4] = BestOf(3, [&] { g_sink = nCpp[4] = CppPackedAdd(cppDest.data(), cppSource.data(), nBytes); });
    }
    double rLogInterp = 0, rLogSpeedUp = 0, rLogCompiled = 0, rLogSSE2 = 0, rLogSSE2SpeedUp = 0;
    for (int k = 0; k < kernelCount; ++k)
    {
        const double rCpp = cpp[k] > 0 ? cpp[k] : 1e-9;
        const double rCompiled = compiled[k] > 0 ? compiled[k] : 1e-9;
        std::printf("%-8s interp %.6f s  jit %.6f s  cpp %.6f s  interp/cpp %.1f  interp/jit %.1f%s\n",
                    g_kernelNames[k], interp[k], compiled[k], cpp[k], interp[k] / rCpp, interp[k] / rCompiled,
                    nInterp[k] == nCpp[k] && nCompiled[k] == nCpp[k] ? "" : "  (results differ)");
        rLogInterp += std::log(interp[k] / rCpp);
        rLogSpeedUp += std::log(interp[k] / rCompiled);
        rLogCompiled += std::log(rCompiled / rCpp);
        const double rSSE2 = sse2[k] > 0 ? sse2[k] : 1e-9;
        std::printf("%-8s sse2 %.6f s  sse2/cpp %.1f  jit/sse2 %.1f%s\n", g_kernelNames[k], sse2[k], rSSE2 / rCpp,
                    rCompiled / rSSE2, nSSE2[k] == nCpp[k] ? "" : "  (results differ)");
        rLogSSE2 += std::log(rSSE2 / rCpp);
        rLogSSE2SpeedUp += std::log(rCompiled / rSSE2);
    }
    std::printf("kovara2-interp/cpp: %.1f\n", std::exp(rLogInterp / kernelCount));
    std::printf("kovara2-jit-generic/interp: %.1f\n", std::exp(rLogSpeedUp / kernelCount));
    std::printf("kovara2-jit-generic/cpp: %.1f\n", std::exp(rLogCompiled / kernelCount));
    std::printf("kovara2-jit-sse2/cpp: %.1f\n", std::exp(rLogSSE2 / kernelCount));
    std::printf("kovara2-jit-sse2/generic: %.1f\n", std::exp(rLogSSE2SpeedUp / kernelCount));
    uint32_t nCodeBytes = 0;
    const double rCompileSeconds = CompileThroughput(&nCodeBytes);
    std::printf("compile  %u bytes of code in %.0f ms\n", nCodeBytes, rCompileSeconds * 1000);
    std::printf("kovara2-jit-compile: %.1f KB/ms\n",
                nCodeBytes / 1024.0 / (rCompileSeconds > 0 ? rCompileSeconds * 1000 : 1));

    // Without an environment: the small-block limit of 1024 bytes and heap
    // buffers of 61440 bytes.
    KSystem::KEnvironmentInterface *pDefault = KSystem::KEnvironmentInterface::m_pDefault;
    KSystem::KEnvironmentInterface::m_pDefault = nullptr;
    const std::vector<uint32_t> sizes = AllocationSizes(100000);
    const double rVM = TimeVMAllocations(sizes);
    const double rHeap = TimeHeapAllocations(sizes);
    KSystem::KEnvironmentInterface::m_pDefault = pDefault;
    std::printf("alloc    vm %.6f s  engine heap %.6f s\n", rVM, rHeap);
    std::printf("kovara2-alloc/engine-heap: %.2f\n", rVM / (rHeap > 0 ? rHeap : 1e-9));
    NXSKovara2Processor::Close();
    return 0;
}
