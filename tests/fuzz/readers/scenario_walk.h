// The scenario readers' shared pieces: a module cache that never opens a
// file (the inputs name modules, and a mutated name must not reach the
// file system), a bounded walk of a thread that enters blocks, jumps to
// labels and returns as block tags would, and a bounded run of a module's
// threads through a kernel with the core processor.
#pragma once

#include "fuzz_harness.h"

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_performance_timer.h"
#include "velnor/vn_virtual_machine.h"

namespace Fuzz {

class CacheOnlyManager : public CalvoriaGL::CGLModuleManager
{
public:
    KSystem::KFileInterface *OpenFile(const wchar_t *) override { return nullptr; }
};

// A read-only file over the input's bytes.
class InputFile : public KSystem::KMemoryReferenceFile
{
public:
    explicit InputFile(const Bytes &bytes) : m_bytes(bytes)
    {
        AttachMemory(m_bytes.empty() ? nullptr : m_bytes.data(), (uint32_t)m_bytes.size());
    }

private:
    Bytes m_bytes;
};

// Runs the thread for at most nSteps elements; the path through a module
// depends only on the module.
inline void WalkThread(CalvoriaGL::CGLThread &thread, int nSteps)
{
    using CalvoriaGL::CGLThread;
    for (int i = 0; i < nSteps && thread.GetStatus() == CGLThread::threadExecute; ++i) {
        CalvoriaGL::CGLCode *pCode = thread.GetCurrentCode();
        CalvoriaGL::CGLModule *pModule = thread.GetModule();
        CalvoriaGL::CGLModule::CodeBlock *pBlock =
            pCode != nullptr && pModule != nullptr ? pModule->FindBlock(pCode) : nullptr;
        if (pBlock != nullptr && thread.GetMicrocodeCount() == 0) {
            thread.PushFrame(1);
            thread.SetPosition(pBlock, 0, (i & 1) != 0 ? (uint32_t)CGLThread::flagLoop : 0u);
            continue;
        }
        if (pCode != nullptr && pCode->GetTag() == L"jump" && (i % 5) == 0) {
            KSystem::KString strLabel = pCode->GetAttrString(L"label");
            if (thread.Jump(nullptr, strLabel.GetTerminatedText(), 0) == 0)
                continue;
        }
        if (pCode != nullptr && pCode->GetTag() == L"break") {
            thread.ReturnTo(CGLThread::flagLoop);
            continue;
        }
        thread.Advance();
    }
}

// The script machine of the conditions, made once.
inline Velnor::VNVirtualMachine *ScenarioMachine()
{
    static Velnor::VNVirtualMachine *s_pMachine = [] {
        Velnor::VNVirtualMachine *pMachine = new Velnor::VNVirtualMachine;
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        return pMachine;
    }();
    return s_pMachine;
}

// Runs a thread of the module and the threads it starts through a kernel
// with the core processor, for at most nSteps elements in all, each step as
// the kernel's frame run takes it.  The steps are taken here, one thread
// after the other, so that a loop that never ends its frame (a "while"
// without children) stays bounded; a waiting thread moves the frame-step
// clock on by a frame, so waits end.  Every thread is gone afterwards.
inline void RunThroughKernel(CalvoriaGL::CGLModuleManager &manager, const wchar_t *pwszModule, int nSteps)
{
    using CalvoriaGL::CGLThread;
    KSystem::SetFrameStepMode(true);
    {
        CalvoriaGL::CGLKernel kernel;
        CalvoriaGL::CGLLumicCoreProcessor core;
        kernel.SetVirtualMachine(ScenarioMachine());
        kernel.SetModuleManager(&manager);
        kernel.AddProcessor(&core);
        kernel.CreateThread(pwszModule, nullptr, nullptr, L"main");
        int nStep = 0;
        while (nStep < nSteps && kernel.GetThreadCount() != 0) {
            for (uint32_t i = 0; i < kernel.GetThreadCount() && nStep < nSteps; ++i, ++nStep) {
                CGLThread *pThread = kernel.GetThreadAt(i);
                if (pThread->GetStatus() != CGLThread::threadExecute) {
                    kernel.RemoveThread(pThread);
                    continue;
                }
                CalvoriaGL::CGLCode *pCode = pThread->GetCurrentCode();
                const int nResult = pCode != nullptr ? kernel.ExecuteCode(pThread, pCode) : 1;
                if (nResult == 3) {
                    pThread->CheckInterrupt();
                    KSystem::AdvanceFrameStepClock(16);
                } else if (nResult != 2)
                    pThread->Advance();
            }
        }
        kernel.RemoveAllThreads();
        // Deletes the removed threads; with no thread left it runs none.
        kernel.ExecuteFrame();
    }
    KSystem::SetFrameStepMode(false);
}

} // namespace Fuzz
