#include "common/qvxxs/jit/nxs_jit_driver.h"

#include "base/nsl_processor.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_trace.h"
#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/jit/nxs_jit_native_compiler.h"
#include "common/qvxxs/jit/nxs_jit_sse2_assembler.h"
#include "common/qvxxs/jit/nxs_jit_x86_assembler.h"
#include "common/qvxxs/nxs_executable_module.h"
#include "common/qvxxs/nxs_processor.h"

#include <new>

namespace NXSKovara2JIT {

bool IsCompilableFunction(const NXSKovara2::FunctionInfo &info, uint32_t nCodeLength)
{
    if ((info.nAttributes & NXSKovara2::FunctionInfo::attributeCompile) == 0 || info.nSize < 0)
        return false;
    return static_cast<uint64_t>(info.nStart) + static_cast<uint32_t>(info.nSize) <= nCodeLength;
}

std::vector<uint32_t> SelectCompilableFunctions(const NXSKovara2::ExecutableModule &module)
{
    std::vector<uint32_t> result;
    const NXSKovara2::FunctionTable &table = module.GetFunctions();
    const uint32_t nCodeLength = module.GetCodeImage().GetLength();
    for (uint32_t i = 0; i < table.GetLength(); ++i)
    {
        const NXSKovara2::FunctionInfo *pInfo = table.GetValueAt(i);
        if (pInfo != nullptr && IsCompilableFunction(*pInfo, nCodeLength))
            result.push_back(i);
    }
    return result;
}

} // namespace NXSKovara2JIT

namespace NXSKovara2 {

namespace {

// Puts the image back as it was before compilation and drops the code:
// the module then runs in the interpreter.
void AbandonCompilation(ExecutableModule &module)
{
    DualBufferObject &image = module.GetCodeImage();
    uint8_t *pTable = image.GetShadow(0);
    uint8_t *pCopy = image.GetShadow(1);
    if (pCopy != nullptr && image.GetData() != nullptr)
        nslMoveMemory(image.GetData(), pCopy, image.GetLength());
    if (pTable != nullptr)
        nslFillMemory(pTable, 0, image.GetCapacity());
    module.SetCodeBuffer(0, nullptr, 0);
    module.SetCodeBuffer(1, nullptr, 0);
    KSystem::Trace("JIT compiling failed\n");
}

} // namespace

void ExecutableModule::CompileNative(int bNoBounds, uint32_t nFeaturesLow, uint32_t)
{
    using namespace NXSKovara2JIT;
    // The processor's features as the engine enabled them at start-up (the
    // portable face of the detection); SSE2 is used when both they and the
    // caller's mask allow it.
    const uint32_t nFeatures = nglGetProcessorType();
    KSystem::Trace("JIT compiling for x86 family CPU\n");
    const bool bSSE2 = (nFeaturesLow & nFeatures & NSL_PROCESSOR_SSE2) != 0;
    // Compiled before: the image still holds that compilation's entry
    // points, so it goes back to the pristine copy in shadow 1 (and the old
    // table entries to 0) before it is copied and patched again.
    DualBufferObject &image = GetCodeImage();
    // The image and its compiled table change in place: a run resumed after
    // a system call takes them again.
    NXSKovara2Processor::NotePreparedStateChange();
    if (GetCodeBuffer(0) != nullptr || GetCodeBuffer(1) != nullptr)
    {
        if (image.GetShadow(1) != nullptr && image.GetData() != nullptr)
            nslMoveMemory(image.GetData(), image.GetShadow(1), image.GetLength());
        if (image.GetShadow(0) != nullptr)
            nslFillMemory(image.GetShadow(0), 0, image.GetCapacity());
    }
    X86GenericAssembler *pMain, *pSide;
    if (bSSE2)
    {
        KSystem::Trace("enabled SSE2 instruction set\n");
        pMain = new (std::nothrow) X86SSE2Assembler;
        pSide = new (std::nothrow) X86SSE2Assembler;
    }
    else
    {
        pMain = new (std::nothrow) X86GenericAssembler;
        pSide = new (std::nothrow) X86GenericAssembler;
    }
    X86CodeBuffer *pMainBuffer = new X86CodeBuffer;
    X86CodeBuffer *pSideBuffer = new X86CodeBuffer;
    SetCodeBuffer(0, pMainBuffer, 0);
    SetCodeBuffer(1, pSideBuffer, 0);
    image.AllocateShadows();
    uint8_t *pTable = static_cast<uint8_t *>(image.GetSubBuffer(0));
    uint8_t *pCopy = static_cast<uint8_t *>(image.GetSubBuffer(1));
    if (pCopy != nullptr && image.GetData() != nullptr)
        nslMoveMemory(pCopy, image.GetData(), image.GetLength());
    if (pMain == nullptr || pSide == nullptr || pMainBuffer == nullptr || pSideBuffer == nullptr || pTable == nullptr ||
        pCopy == nullptr)
    {
        AbandonCompilation(*this);
        delete pMain;
        delete pSide;
        NXSKovara2Processor::NotePreparedStateChange();
        return;
    }
    for (X86GenericAssembler *pAssembler : {pMain, pSide})
    {
        pAssembler->SetCallConvention(true, X86::ECX, X86::EDX, X86::EAX, X86::EAX, 2);
        pAssembler->SetNoBounds(bNoBounds != 0);
    }
    pMain->SetBuffers(pMainBuffer, pSideBuffer);
    pSide->SetBuffers(pSideBuffer, nullptr);

    KSystem::Trace("start JIT compiling...");
    KSystem::KPerformanceTimer timer;
    // Each selected function is analysed and, when accepted, compiled; the
    // selection already refuses every range that would reach outside the
    // image.
    {
        NativeCompiler compiler(pMain, pSide);
        const FunctionTable &table = GetFunctions();
        for (uint32_t i : SelectCompilableFunctions(*this))
        {
            const FunctionInfo *pInfo = table.GetValueAt(i);
            const uint32_t nStart = pInfo->nStart;
            compiler.SetFunction(image.GetData() + nStart, pTable + nStart, nStart,
                                 static_cast<uint32_t>(pInfo->nSize));
            if (compiler.Analyze())
                compiler.Compile();
        }
    }

    pMain->GetHomeBuffer()->Finalize();
    pSide->GetHomeBuffer()->Finalize();
    const bool bFailed = pMainBuffer->HasFailed() || pSideBuffer->HasFailed();
    KSystem::Trace("finished %d [ms]\n", static_cast<int>(static_cast<uint32_t>(timer.GetTime())));
    delete pMain;
    delete pSide;
    if (bFailed)
        AbandonCompilation(*this);
    NXSKovara2Processor::NotePreparedStateChange();
}

} // namespace NXSKovara2
