// Helper of save_peer_test.sh: writes a module into the folder, runs a thread
// three blocks deep into it and writes the thread's save as thread.sav, and
// the save of a kernel with the core processor and one thread in that
// module as kernel.sav, for the peer to read.
//   calvoria_save_peer FOLDER
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_smart_buffer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool WriteFile(const std::string &strPath, const void *pData, size_t n)
{
    FILE *f = std::fopen(strPath.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool fOk = std::fwrite(pData, 1, n, f) == n;
    // The close is called before fOk is looked at, so the file is closed even after a short write.
    // A failed close counts as a failure because buffered bytes may reach the disk only then.
    return std::fclose(f) == 0 && fOk;
}

bool WriteSaved(CalvoriaGL::CGLObject &object, const std::string &strPath)
{
    KSystem::KSmartBuffer buffer;
    if (object.SaveObject(&buffer) != 0)
        return false;
    std::vector<uint8_t> bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return WriteFile(strPath, bytes.data(), bytes.size());
}

// Returns 0, or a separate code for the step that failed: 2 the module file, 3 the jump, 4 the
// block, 5 the thread's save, 6 the kernel's save. The program adds 1 for wrong usage and 7 for an
// exception.
int Run(const std::string &strFolder)
{
    using CalvoriaGL::CGLThread;
    // Each element holds just one other, so the loop below enters the blocks of a, b and c in turn
    // and ends at d.
    const std::string strModule = "<cglx_script><code><a><b><c><d/></c></b></a></code></cglx_script>";
    const std::string strPath = strFolder + "/nest.xmlcgl";
    if (!WriteFile(strPath, strModule.data(), strModule.size()))
        return 2;
    CalvoriaGL::CGLModuleManager manager;
    CGLThread thread(&manager, nullptr);
    if (thread.Jump(KSystem::KString(strPath.c_str()).GetTerminatedText(), nullptr, CGLThread::flagThread) != 0)
        return 3;
    // One frame is pushed for each of these flag values, so the save holds a loop frame, a called
    // frame and a plain one.
    const uint32_t flags[3] = {CGLThread::flagLoop, CGLThread::flagCalled, 0};
    for (uint32_t nFlags : flags)
    {
        CalvoriaGL::CGLModule::CodeBlock *pBlock = thread.GetModule()->FindBlock(thread.GetCurrentCode());
        if (pBlock == nullptr)
            return 4;
        // The frame is pushed before the position is set, so the new position goes into the new
        // frame and the outer frame keeps its own.
        thread.PushFrame(1);
        thread.SetPosition(pBlock, 0, nFlags);
    }
    thread.SetInterruptDisabled(true);
    thread.SetName(L"peer");
    thread.PushMicrocode(L"wait", L"time", (int64_t)30);
    if (!WriteSaved(thread, strFolder + "/thread.sav"))
        return 5;
    CalvoriaGL::CGLKernel kernel;
    CalvoriaGL::CGLLumicCoreProcessor core;
    kernel.SetModuleManager(&manager);
    kernel.AddProcessor(&core);
    kernel.CreateThread(KSystem::KString(strPath.c_str()).GetTerminatedText(), nullptr, nullptr, L"main");
    return WriteSaved(kernel, strFolder + "/kernel.sav") ? 0 : 6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: calvoria_save_peer FOLDER\n");
        return 1;
    }
    try
    {
        return Run(argv[1]);
    }
    catch (...)
    {
        return 7;
    }
}
