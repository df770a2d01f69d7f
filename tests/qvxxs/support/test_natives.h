// The test natives every VM test can link against, and a small machine that
// runs module code on a context shell with a stack buffer of its own.
//
// Natives (register them with RegisterTestNatives):
//   nxs_nakedcall_Test_Log       appends its first four slots and the
//                                calling context to the log
//   nxs_nakedcall_Test_Add       acc = a0 + a1
//   nxs_nakedcall_Test_Fail      fails with "test failure"
//   nxs_nakedcall_Test_Block     waits through WaitContext until released
//                                or the caller stops running
//   nxs_nakedcall_Test_Exported  exported from the test program (not
//                                registered): acc = a0 * 2
#pragma once

#include "base/nsl_prompt.h"
#include "common/qvxxs/nxs_context_shell.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <string>
#include <vector>

NSL_API const wchar_t *nxs_nakedcall_Test_Exported(NXSKovara2Processor::Context *pContext, void *pArguments);

namespace qvxxs_test {

struct NativeLogEntry
{
    uint64_t slots[4];
    NXSKovara2Processor::Context *pContext;
};

void RegisterTestNatives(NXSKovara2::StandardVM &vm);
std::vector<NativeLogEntry> TakeNativeLog();
// Lets every Test_Block call return (until ResetTestBlock).
void ReleaseTestBlock();
void ResetTestBlock();

class ShellMachine
{
public:
    enum : uint32_t
    {
        StackLength = 1024,
        DataLength = 256,
    };

    // vm: a VM of the caller's (owned), or null for a standard one; shell
    // the same for the context.
    explicit ShellMachine(NXSKovara2::StandardVM *pVM = nullptr, NXSKovara2Processor::ContextShell *pShell = nullptr);
    ~ShellMachine();
    ShellMachine(const ShellMachine &) = delete;
    ShellMachine &operator=(const ShellMachine &) = delete;

    // Assembles a module and attaches it (the first is module 0); the test
    // natives are registered.  False with the error on failure.
    bool Load(const std::string &text, std::string *pError = nullptr);
    // The address of a function of module n.
    uint64_t Function(const char *pszName, int nModule = 0) const;
    // Calls the function with the arguments on the shell.
    const wchar_t *Call(const char *pszName, const std::vector<uint64_t> &arguments = {}, int nModule = 0);

    NXSKovara2::StandardVM &VM() { return *m_pVM; }
    NXSKovara2Processor::ContextShell &Shell() { return *m_pShell; }
    NXSKovara2::ExecutableModuleMaker &Module(int n = 0) { return *m_modules[static_cast<size_t>(n)]; }
    uint64_t &Reg(int r) { return m_pShell->m_registers[r]; }
    uint64_t DataAddress(uint32_t n = 0) const;
    uint64_t StackAddress(uint32_t n) const;
    uint8_t *Data() { return m_pData->GetData(); }
    NXSKovara2::BufferObject &DataObject() { return *m_pData; }

private:
    NXSKovara2::StandardVM *m_pVM;
    std::vector<NXSKovara2::ExecutableModuleMaker *> m_modules;
    NXSKovara2::BufferObject *m_pStack;
    NXSKovara2::BufferObject *m_pData;
    NXSKovara2Processor::ContextShell *m_pShell;
};

// Answers every message box (OK) and keeps its texts and owner.
class BoxCapture
{
public:
    BoxCapture();
    ~BoxCapture();
    BoxCapture(const BoxCapture &) = delete;
    BoxCapture &operator=(const BoxCapture &) = delete;

    std::vector<std::wstring> texts;
    std::vector<std::wstring> captions;
    std::vector<uint32_t> types;
    std::vector<void *> owners;
    int32_t answer = 1;

private:
    static int32_t Hook(NSLPromptRequest *pRequest, void *pContext);
    NSLPromptHook m_pfnPrevious;
};

// Collects the debug trace while it lives.
class TraceRecorder
{
public:
    TraceRecorder();
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder &) = delete;
    TraceRecorder &operator=(const TraceRecorder &) = delete;
    std::string Text();

private:
    static void Hook(const char *pszText, void *pContext);
    void *m_pfnPrevious;
    std::string m_text;
};

} // namespace qvxxs_test
