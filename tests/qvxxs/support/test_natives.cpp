/*
 * Supplies native functions for module code to call, a machine that runs such code on a context
 * shell, and hooks that record message boxes and debug output. ShellMachine registers the natives
 * when it is built; Load then adds modules, and Call looks a function up and runs it. Logged calls
 * gather in one global list until TakeNativeLog empties it. All blocking calls share one event,
 * and one lock guards both the log and the trace text.
 */
#include "support/test_natives.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_win32.h"
#include "support/k2_assembler.h"
#include "win32/kovara/ksys_synchronism.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;

namespace qvxxs_test {

namespace {

std::mutex g_logLock;
std::vector<NativeLogEntry> g_log;
KSystem::KSignalEvent *g_pBlockRelease = nullptr;
std::once_flag g_blockOnce;

// Creates the event on first use; call_once lets a blocked thread and the releasing test arrive
// here at the same time and still get the same event.
KSystem::KSignalEvent *BlockEvent()
{
    std::call_once(g_blockOnce, [] { g_pBlockRelease = KSystem::NewSignalEvent(false); });
    return g_pBlockRelease;
}

// Copies the slot with memcpy, so the argument block needs no particular alignment.
uint64_t Slot(void *pArguments, int k)
{
    uint64_t v;
    memcpy(&v, static_cast<uint8_t *>(pArguments) + 8 * k, 8);
    return v;
}

// How many of the first four 8-byte slots at p can be read.  A call pushes
// as few arguments as it likes and its stack may end on a guard page right
// after them, so the log reads no slot past the readable region; the slots
// it cannot read stay 0.
int ReadableSlots(const void *p)
{
    MEMORY_BASIC_INFORMATION info;
    // PAGE_GUARD is a modifier bit combined with the page's protection, hence the mask test rather
    // than a comparison.
    if (VirtualQuery(p, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT ||
        (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
        return 0;
    // The region is measured from BaseAddress, the start of the page holding p, so the bytes left
    // are counted from p itself. With 20 bytes left, 20 / 8 gives 2 whole slots.
    const uintptr_t nEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    const uintptr_t nAvailable = nEnd - reinterpret_cast<uintptr_t>(p);
    return nAvailable >= 32 ? 4 : static_cast<int>(nAvailable / 8);
}

// The entry is filled before the lock is taken, which keeps the locked part down to the append.
const wchar_t *TestLog(Context *pContext, void *pArguments)
{
    NativeLogEntry entry;
    const int nSlots = ReadableSlots(pArguments);
    for (int k = 0; k < 4; ++k)
        entry.slots[k] = k < nSlots ? Slot(pArguments, k) : 0;
    entry.pContext = pContext;
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.push_back(entry);
    return nullptr;
}

// Reads two slots without a check, so the caller must push at least two arguments. The sum wraps
// at 64 bits.
const wchar_t *TestAdd(Context *pContext, void *pArguments)
{
    pContext->m_registers[registerAcc] = Slot(pArguments, 0) + Slot(pArguments, 1);
    return nullptr;
}

// A native reports failure by returning a text; the other natives here return null.
const wchar_t *TestFail(Context *, void *)
{
    return L"test failure";
}

// The accumulator receives the result of the wait.
const wchar_t *TestBlock(Context *pContext, void *)
{
    pContext->m_registers[registerAcc] =
        static_cast<uint64_t>(pContext->m_pVM->WaitContext(pContext, BlockEvent(), ~0ull));
    return nullptr;
}

} // namespace

void RegisterTestNatives(StandardVM &vm)
{
    static const NativeRegistration s_rows[] = {
        {L"nxs_nakedcall_Test_Log", reinterpret_cast<void *>(&TestLog)},
        {L"nxs_nakedcall_Test_Add", reinterpret_cast<void *>(&TestAdd)},
        {L"nxs_nakedcall_Test_Fail", reinterpret_cast<void *>(&TestFail)},
        {L"nxs_nakedcall_Test_Block", reinterpret_cast<void *>(&TestBlock)},
        {nullptr, nullptr},
    };
    vm.RegisterNatives(s_rows, -1);
}

// Swapping under the lock takes the entries and empties the log in one step, so each entry is
// handed out once.
std::vector<NativeLogEntry> TakeNativeLog()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    std::vector<NativeLogEntry> log;
    log.swap(g_log);
    return log;
}

void ReleaseTestBlock()
{
    BlockEvent()->SetSignal();
}

// The event is shared by the whole process, so a test that released it must reset it before
// another can block.
void ResetTestBlock()
{
    BlockEvent()->ResetSignal();
}

// ---- ShellMachine ------------------------------------------------------------------

ShellMachine::ShellMachine(StandardVM *pVM, ContextShell *pShell)
    : m_pVM(pVM != nullptr ? pVM : new StandardVM), m_pStack(new BufferObject), m_pData(new BufferObject),
      m_pShell(pShell != nullptr ? pShell : new ContextShell)
{
    m_pStack->Allocate(StackLength, 0);
    m_pData->Allocate(DataLength, 0);
    memset(m_pStack->GetData(), 0, StackLength);
    memset(m_pData->GetData(), 0, DataLength);
    m_pVM->AddObject(m_pStack, 0);
    m_pVM->AddObject(m_pData, 0);
    m_pShell->Initialize(StackLength, m_pStack->GetHandle());
    m_pShell->m_pVM = m_pVM;
    RegisterTestNatives(*m_pVM);
}

// The shell goes before the VM it points to, and the modules go last, after the VM they were
// attached to. The two buffers were given to the VM and are not deleted here.
ShellMachine::~ShellMachine()
{
    delete m_pShell;
    delete m_pVM;
    for (ExecutableModuleMaker *pModule : m_modules)
        delete pModule;
}

// The steps run in order and stop at the first failure. A failed module is deleted and not listed,
// so it takes no index in m_modules.
bool ShellMachine::Load(const std::string &text, std::string *pError)
{
    ExecutableModuleMaker *pModule = new ExecutableModuleMaker;
    pModule->InitializeHeader();
    if (!Assemble(*pModule, text, pError) || pModule->Finish() != 0 || m_pVM->AttachModule(pModule) < 0)
    {
        delete pModule;
        return false;
    }
    m_modules.push_back(pModule);
    return true;
}

// Packs the code handle above the start offset. An unknown name fails the test but execution goes
// on with offset 0; a bad module index throws from at().
uint64_t ShellMachine::Function(const char *pszName, int nModule) const
{
    const ExecutableModuleMaker *pModule = m_modules.at(static_cast<size_t>(nModule));
    const std::wstring name(pszName, pszName + strlen(pszName));
    const FunctionInfo *pInfo = pModule->GetFunctions().Find(name.c_str());
    EXPECT_NE(nullptr, pInfo) << pszName;
    return static_cast<uint64_t>(pModule->GetCodeImage().GetHandle()) << 32 | (pInfo != nullptr ? pInfo->nStart : 0);
}

// Splits the packed address again: the low half is the offset, the high half the handle.
const wchar_t *ShellMachine::Call(const char *pszName, const std::vector<uint64_t> &arguments, int nModule)
{
    const uint64_t nAddress = Function(pszName, nModule);
    return m_pShell->CallFunction(static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32),
                                  arguments.empty() ? nullptr : arguments.data(), static_cast<int>(arguments.size()));
}

uint64_t ShellMachine::DataAddress(uint32_t n) const
{
    return static_cast<uint64_t>(m_pData->GetHandle()) << 32 | n;
}

uint64_t ShellMachine::StackAddress(uint32_t n) const
{
    return static_cast<uint64_t>(m_pStack->GetHandle()) << 32 | n;
}

// ---- Captures ------------------------------------------------------------------------

BoxCapture::BoxCapture()
{
    m_pfnPrevious = nslSetPromptHook(&BoxCapture::Hook, this);
}

BoxCapture::~BoxCapture()
{
    nslSetPromptHook(m_pfnPrevious, nullptr);
}

// Each request adds one element to all four lists, with null texts stored as empty, so index i
// refers to the same box throughout.
int32_t BoxCapture::Hook(NSLPromptRequest *pRequest, void *pContext)
{
    BoxCapture *pSelf = static_cast<BoxCapture *>(pContext);
    pSelf->texts.push_back(pRequest->pwszText != nullptr ? pRequest->pwszText : L"");
    pSelf->captions.push_back(pRequest->pwszCaption != nullptr ? pRequest->pwszCaption : L"");
    pSelf->types.push_back(pRequest->nType);
    pSelf->owners.push_back(pRequest->hOwner);
    return pSelf->answer;
}

// The previous hook is kept as a plain pointer and cast back to its type when the destructor
// restores it.
TraceRecorder::TraceRecorder()
{
    m_pfnPrevious = reinterpret_cast<void *>(nslSetDebugOutputHook(&TraceRecorder::Hook, this));
}

TraceRecorder::~TraceRecorder()
{
    nslSetDebugOutputHook(reinterpret_cast<NSLDebugOutputHook>(m_pfnPrevious), nullptr);
}

// Returns a copy made under the lock, since Hook may append from another thread.
std::string TraceRecorder::Text()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    return m_text;
}

void TraceRecorder::Hook(const char *pszText, void *pContext)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    static_cast<TraceRecorder *>(pContext)->m_text += pszText;
}

} // namespace qvxxs_test

// Reads one slot unchecked, so the caller must push at least one argument.
const wchar_t *nxs_nakedcall_Test_Exported(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    uint64_t v;
    memcpy(&v, pArguments, 8);
    pContext->m_registers[registerAcc] = v * 2;
    return nullptr;
}
