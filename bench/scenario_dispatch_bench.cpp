// Scenario tag dispatch: a module of 100,000 mixed core tags ("nop", an "if"
// with a small condition, an "eval" of a small expression) stepped through
// a kernel with the core processor, once with the elements' handler caches
// and once with every element's cache cleared before its step (so each step
// looks its tag up in the kernel's table).  Conditions and scripts are
// compiled by a warm-up pass before either run.  Prints
// "scenario-dispatch/uncached: R", the steps per second cached over
// uncached.
#include "bench/bench_timing.h"
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>
#include <string>

namespace {

constexpr int kTags = 100000;
constexpr int kRounds = 10;

class CacheOnlyManager : public CalvoriaGL::CGLModuleManager
{
public:
    KSystem::KFileInterface *OpenFile(const wchar_t *) override { return nullptr; }
};

// Steps a new thread through the whole module; the steps taken.
int Run(CalvoriaGL::CGLKernel &kernel, bool bClearCaches)
{
    using CalvoriaGL::CGLThread;
    KSystem::KSmartReference<CGLThread> refThread = kernel.CreateThread(L"bench.xmlcgl", nullptr, nullptr, nullptr);
    CGLThread *pThread = refThread.Get();
    int nSteps = 0;
    while (pThread->GetStatus() == CGLThread::threadExecute)
    {
        CalvoriaGL::CGLCode *pCode = pThread->GetCurrentCode();
        if (pCode != nullptr)
        {
            if (bClearCaches)
                pCode->SetHandler(nullptr, nullptr, nullptr);
            if (kernel.ExecuteCode(pThread, pCode) != 2)
                pThread->Advance();
        }
        else
            pThread->Advance();
        ++nSteps;
    }
    kernel.RemoveThread(pThread);
    kernel.ExecuteFrame();
    return nSteps;
}

} // namespace

int main()
{
    std::string strModule = "<cglx_script><code>";
    for (int i = 0; i < kTags; ++i)
    {
        switch (i % 3)
        {
        case 0:
            strModule += "<nop/>";
            break;
        case 1:
            strModule += "<if cond='" + std::to_string(i % 7) + " &lt; 9'/>";
            break;
        default:
            strModule += "<eval src='" + std::to_string(i % 5) + " + 1'/>";
            break;
        }
    }
    strModule += "</code></cglx_script>";

    CacheOnlyManager manager;
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory((void *)strModule.data(), (uint32_t)strModule.size());
    CalvoriaGL::CGLModule *pModule = manager.LoadModuleFrom(&file, L"bench.xmlcgl");
    if (pModule == nullptr)
    {
        std::printf("scenario-dispatch: the module did not load\n");
        return 1;
    }
    Velnor::VNVirtualMachine machine;
    machine.InitializeBuiltinClasses(0xFFFFFFFFu);
    int nResult = 0;
    {
        CalvoriaGL::CGLKernel kernel;
        CalvoriaGL::CGLLumicCoreProcessor core;
        kernel.SetVirtualMachine(&machine);
        kernel.SetModuleManager(&manager);
        kernel.AddProcessor(&core);
        const int nWarm = Run(kernel, false);
        int nCached = 0, nUncached = 0;
        const double rCached = BestOf(kRounds, [&] { nCached = Run(kernel, false); });
        const double rUncached = BestOf(kRounds, [&] { nUncached = Run(kernel, true); });
        if (nWarm != nCached || nCached != nUncached || nCached < kTags || rCached <= 0)
        {
            std::printf("scenario-dispatch: the runs took different steps (%d, %d, %d)\n", nWarm, nCached, nUncached);
            nResult = 1;
        }
        else
            std::printf("scenario-dispatch/uncached: %.2f\n", rUncached / rCached);
        kernel.Close();
    }
    manager.ReleaseModule(pModule);
    machine.ClearClasses();
    return nResult;
}
