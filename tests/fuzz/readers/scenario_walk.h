// The scenario readers' shared pieces: a module cache that never opens a
// file (the inputs name modules, and a mutated name must not reach the
// file system), and a bounded walk of a thread that enters blocks, jumps to
// labels and returns as block tags would.
#pragma once

#include "fuzz_harness.h"

#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_memory_reference_file.h"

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

} // namespace Fuzz
