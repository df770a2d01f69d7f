/*
 * Lets a script run a child virtual machine: the object opens an environment from a document or an
 * archive, runs its main on a pooled thread and can be saved and restored with its parent. ResetVM
 * brings the object back to its unopened state, and opening or restoring goes through it first.
 * Two events tie the threads together: m_eventIdle is set while no pooled routine uses the object,
 * and m_eventFinished once the exit code may be read. A restore takes two steps: ReadObjectState
 * reopens the environment and notes the saved module state, then AttachVM starts or resumes main
 * from it.
 */
#include "win32/qvxxs/natives/nxs_kovara2_vm_object.h"

#include "base/nsl_little_endian.h"
#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/qvxxs/natives/nxs_module_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "win32/kovara/ksys_thread.h"

using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2Processor::Context;

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::Kovara2VMObject, NXSKovara2::EnvironmentVM)

namespace NXSKovara2 {

namespace {

// How long a stop request waits for the pooled run before it asks again:
// a run that was just starting sets its thread running again.
const long long StopRequestMilliseconds = 100;

// A null stream or a short read gives false and leaves nWord as it was, so callers must not use
// the word without testing the result.
bool ReadWord(KSystem::KInputStream *pStream, uint32_t &nWord)
{
    uint8_t word[4];
    if (pStream == nullptr || !Buffer::ReadExactly(pStream, word, 4))
        return false;
    nWord = nsl::GetU32(word);
    return true;
}

bool WriteWord(KSystem::KOutputStream *pStream, uint32_t nWord)
{
    uint8_t word[4];
    nsl::PutU32(word, nWord);
    return pStream != nullptr && Buffer::WriteExactly(pStream, word, 4);
}

// The folder of a path, up to and including its last separator ("" when
// it has none).
KSystem::KString FolderOf(const KSystem::KString &strPath)
{
    // nEnd ends one past the last separator of either kind: for "data\game\start.xml" it is 5
    // after the first and 10 after the second, and Left(10) gives "data\game\".
    int nEnd = 0;
    for (int i = 0; i < static_cast<int>(strPath.GetLength()); ++i)
        if (strPath.GetBuffer()[i] == L'\\' || strPath.GetBuffer()[i] == L'/')
            nEnd = i + 1;
    return strPath.Left(nEnd);
}

// The configuration file for reading: through the default environment
// (never this child's own), else the URL schemes, else the file system.
KSystem::KFileInterface *OpenConfigurationFile(KSystem::KEnvironmentInterface *pSelf, const wchar_t *pwszPath)
{
    KSystem::KEnvironmentInterface *pDefault = KSystem::KEnvironmentInterface::GetDefault();
    KSystem::KFileInterface *pFile = nullptr;
    // Each opener is tried only when the one before gave no file, so the default environment can
    // shadow a file of the same name on disk. The result is null when all of them fail; otherwise
    // the caller owns the file.
    if (pDefault != nullptr && pDefault != pSelf)
        pFile = pDefault->OpenFile(pwszPath, Kovara2VMObject::openConfiguration);
    if (pFile == nullptr)
        pFile = KSystem::g_defURLOpener.OpenFile(pwszPath, Kovara2VMObject::openConfiguration);
    if (pFile == nullptr)
        pFile = KSystem::KFile::NewOpen(pwszPath, Kovara2VMObject::openConfiguration);
    return pFile;
}

} // namespace

Kovara2VMObject::Kovara2VMObject()
    : m_nOpenedKind(kindNotOpened), m_nExitCode(-1), m_bStopping(0), m_nRestoredState(stateConstructed)
{
    // Idle starts out set, as no routine runs yet; StopRun relies on this to return at once for an
    // object that was never started.
    m_eventFinished.Create(false);
    m_eventIdle.Create(true);
}

Kovara2VMObject::~Kovara2VMObject()
{
    // The pooled run uses this object: it leaves before anything goes.
    StopRun();
}

// Ends a pooled run and returns only when the routine has left the object. It must not be called
// from that routine, which sets m_eventIdle as its last step and would wait for itself.
void Kovara2VMObject::StopRun()
{
    if (m_eventIdle.IsSignaled())
        return;
    // Set before the run is asked to finish, so that RunMain, on its way out, neither takes an
    // exit code from a run cut short nor unloads the module.
    m_bStopping = 1;
    // A caller holding the engine-wide mutex (a parent VM clearing its
    // heaps) lets it go while it waits: the child's code may be waiting for
    // it.
    const int nReleased = KSystem::UnlockGlobalMutexAll();
    do
    {
        // There may be no main thread yet when the run has only just begun; the loop then simply
        // waits and asks again.
        if (ThreadObject *pMain = GetMainThreadIfAny())
            pMain->SetRunState(NXSKovara2Processor::runFinished);
    } while (m_eventIdle.Wait(StopRequestMilliseconds) != 0);
    // Taken back as many times as it was released, so the caller's own unlocks still match.
    if (nReleased > 0)
        KSystem::RelockGlobalMutex(nReleased);
    // Cleared only after the wait has seen idle, by which time RunMain has made its last test of
    // the flag.
    m_bStopping = 0;
}

void Kovara2VMObject::ResetVM()
{
    // The run has to end before Terminate takes away the modules it is executing.
    StopRun();
    EnvironmentVM::Terminate();
    m_nOpenedKind = kindNotOpened;
    m_strPath.SetString(L"", 0);
    m_nRestoredState = stateConstructed;
    // Without this a waiter on the next run would be let through at once with the exit code of the
    // last one.
    m_eventFinished.ResetSignal();
}

void Kovara2VMObject::CloseObject(VirtualMachine *, NXSKovara2Processor::Context *)
{
    ResetVM();
}

int Kovara2VMObject::OpenEnvironment(const wchar_t *pwszPath, int nKind)
{
    // Comes before the arguments are checked, so a refused call also closes whatever was open.
    ResetVM();
    if (pwszPath == nullptr || (nKind != kindDocument && nKind != kindArchive) || !IsLocalModulePath(pwszPath))
        return KSystem::statusFailed;
    KSystem::KFileInterface *pFile = OpenConfigurationFile(EnvironmentFace(), pwszPath);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    // For a document the opened file is itself the configuration. For an archive pFile goes to the
    // archive, and pConfiguration is replaced by an entry opened from inside it.
    KSystem::KFileInterface *pConfiguration = pFile;
    KSystem::KString strFolder;
    if (nKind == kindDocument)
    {
        strFolder = FolderOf(KSystem::KString(pwszPath));
        AddArchive(new KSystem::KOffsetFileOpener(strFolder.GetTerminatedText(), L'\\',
                                                  new KSystem::KStandardFileOpener, true),
                   pwszPath);
    }
    else
    {
        Qorda::KGLArchiveFile *pArchive = new Qorda::KGLArchiveFile;
        // A failed open deletes the file it was given.
        if (pArchive->Open(pFile, true, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead,
                           nullptr) != 0)
        {
            delete pArchive;
            ResetVM();
            return KSystem::statusFailed;
        }
        // Once added, the archive is left to the environment: the failure path below resets and
        // does not delete it, unlike the one above.
        AddArchive(pArchive, pwszPath);
        pConfiguration = pArchive->OpenFile(L"dorvane.xml", openConfiguration);
        if (pConfiguration == nullptr)
        {
            ResetVM();
            return KSystem::statusFailed;
        }
    }
    int nResult = ReadEnvironment(pConfiguration, nullptr);
    // Each step runs only if the one before returned 0. CURRENT is in place before the main module
    // is loaded and its static initialiser runs; for an archive strFolder was never filled.
    if (nResult == 0)
    {
        SetEnvironmentString(L"CURRENT", strFolder.GetTerminatedText());
        nResult = LoadMainModule(nullptr);
    }
    if (nResult == 0)
        nResult = StaticInitialize();
    // Deleted on success and failure alike, and ahead of the reset, because in the archive case it
    // was opened from an archive the environment holds.
    delete pConfiguration;
    if (nResult != 0)
    {
        ResetVM();
        return nResult;
    }
    // Recorded only after full success. WriteObjectState saves this pair, and a restore uses it to
    // open the same environment again.
    m_nOpenedKind = nKind;
    m_strPath.SetString(pwszPath, -1);
    return KSystem::statusSuccess;
}

int Kovara2VMObject::OpenVM(const wchar_t *pwszPath, const wchar_t *pwszArgument, int nKind)
{
    const int nResult = OpenEnvironment(pwszPath, nKind);
    if (nResult != 0)
        return nResult;
    // Returns as soon as main has been started, not when it ends; a status of 0 says nothing about
    // the exit code, which comes through WaitExitCode.
    return StartMain(pwszArgument);
}

int Kovara2VMObject::StartRun(void (*pfnRoutine)(void *))
{
    // Must precede the thread's start. A short run could otherwise set the event first and have it
    // cleared here, and StopRun would then wait without end.
    m_eventIdle.ResetSignal();
    if (KSystem::KThread::BeginStockThread(pfnRoutine, this) == nullptr)
    {
        // No routine will come to set the event, so it is set back here.
        m_eventIdle.SetSignal();
        return KSystem::statusFailed;
    }
    return KSystem::statusSuccess;
}

int Kovara2VMObject::StartMain(const wchar_t *pwszArgument)
{
    // Kept in a member because main reads it on another thread, when the caller's string may be
    // gone.
    m_strArgument.SetString(pwszArgument != nullptr ? pwszArgument : L"", -1);
    return StartRun(&MainRoutine);
}

int Kovara2VMObject::ResumeMain()
{
    return StartRun(&ResumeRoutine);
}

// Runs on the pooled thread; pObject is the object StartRun passed. Exceptions are caught so that
// none leaves the thread's entry point.
void Kovara2VMObject::MainRoutine(void *pObject)
{
    try
    {
        static_cast<Kovara2VMObject *>(pObject)->RunMain(false);
    }
    catch (...)
    {
        // The run ends here; RunMain's own steps raise nothing.
    }
}

void Kovara2VMObject::ResumeRoutine(void *pObject)
{
    try
    {
        static_cast<Kovara2VMObject *>(pObject)->RunMain(true);
    }
    catch (...)
    {
        // As above.
    }
}

void Kovara2VMObject::RunMain(bool bResume)
{
    // Stays -1 unless main ends by itself with result 0.
    m_nExitCode = -1;
    int nResult = KSystem::statusFailed;
    ThreadObject *pMain = nullptr;
    if (!bResume)
    {
        nResult = CallMain(m_strArgument.GetTerminatedText());
        pMain = GetMainThreadIfAny();
    }
    else if ((pMain = GetMainThreadIfAny()) != nullptr)
    {
        // The restored main context goes on from where it was saved.
        m_nModuleState = stateMainRunning;
        nResult = KSystem::statusSuccess;
        // RunHandled can come back without a text before the context has finished, so it is called
        // until the state is runFinished. A text means an unhandled exception, which is reported
        // and ends the run as failed.
        for (;;)
        {
            if (const wchar_t *pwszText = pMain->RunHandled())
            {
                ReportUnhandledException(pMain, pwszText);
                nResult = KSystem::statusFailed;
                break;
            }
            if (pMain->m_nRunState == NXSKovara2Processor::runFinished)
                break;
        }
    }
    if (nResult == 0 && pMain != nullptr && !m_bStopping)
        m_nExitCode = static_cast<int64_t>(pMain->m_registers[NXSKovara2Processor::registerAcc]);
    // When the run was stopped, the module is left to the caller of StopRun, which is about to
    // tear the VM down.
    if (!m_bStopping)
        UnloadMainModule();
    m_nModuleState = stateMainDone;
    // The order matters. The exit code is written before finished is set, so a waiter reads the
    // final value. Idle comes last: after it StopRun may return and the object may be destroyed,
    // so no member may be touched below this.
    m_eventFinished.SetSignal();
    m_eventIdle.SetSignal();
}

int Kovara2VMObject::WaitExitCode(int64_t *pnExitCode, int64_t nTimeout)
{
    // On a time-out the wait's non-zero result is returned and *pnExitCode is not written; a null
    // pointer just waits.
    const int nResult = m_eventFinished.Wait(nTimeout);
    if (nResult == 0 && pnExitCode != nullptr)
        *pnExitCode = m_nExitCode;
    return nResult;
}

int Kovara2VMObject::WriteObjectState(KSystem::KOutputStream *pStream, NXSKovara2Processor::Context *pContext, bool bEx)
{
    // Layout, little endian: kind (4 bytes), path length in units (4), the units (2 each), module
    // state (4), then the VM's own state. The 7-unit path "a\b.xml" makes 4 + 4 + 14 + 4 = 26
    // bytes ahead of that state. ReadObjectState must read in the same order.
    const uint32_t nLength = m_strPath.GetLength();
    if (!WriteWord(pStream, static_cast<uint32_t>(m_nOpenedKind)) || !WriteWord(pStream, nLength))
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nLength; ++i)
    {
        uint8_t unit[2];
        nsl::PutU16(unit, static_cast<uint16_t>(m_strPath.GetBuffer()[i]));
        if (!Buffer::WriteExactly(pStream, unit, 2))
            return KSystem::statusFailed;
    }
    if (!WriteWord(pStream, m_nModuleState))
        return KSystem::statusFailed;
    return bEx ? StandardVM::SaveStateEx(pStream, this, pContext) : StandardVM::SaveState(pStream, this, pContext);
}

int Kovara2VMObject::ReadObjectState(KSystem::KInputStream *pStream, NXSKovara2Processor::Context *pContext, bool bEx)
{
    uint32_t nKind, nLength, nState;
    // The length is checked against the limit before any text is read, so a damaged count cannot
    // ask for a huge string.
    if (!ReadWord(pStream, nKind) || !ReadWord(pStream, nLength) || nLength > MaxSavedPathUnits)
        return KSystem::statusFailed;
    KSystem::KString strPath;
    if (nLength != 0 && StandardVM::ReadStateText(pStream, nLength, strPath) != 0)
        return KSystem::statusFailed;
    const int nOpenedKind = static_cast<int32_t>(nKind);
    if (!ReadWord(pStream, nState) || nState > stateMainDone ||
        (nOpenedKind != kindNotOpened && nOpenedKind != kindDocument && nOpenedKind != kindArchive))
        return KSystem::statusFailed;
    // Only now, with the whole head read and checked, is the present child given up; a malformed
    // head leaves it as it was.
    ResetVM();
    if (nOpenedKind != kindNotOpened)
    {
        // Opening loads the module and runs its static initialiser afresh; the saved state is then
        // restored over the result.
        const int nResult = OpenEnvironment(strPath.GetTerminatedText(), nOpenedKind);
        if (nResult != 0)
            return nResult;
    }
    const int nResult =
        bEx ? StandardVM::RestoreStateEx(pStream, this, pContext) : StandardVM::RestoreState(pStream, this, pContext);
    // Only noted here, since main must not run until AttachVM. An object saved unopened keeps
    // stateConstructed, so AttachVM starts nothing for it.
    if (nResult == 0 && nOpenedKind != kindNotOpened)
        m_nRestoredState = nState;
    return nResult;
}

void Kovara2VMObject::AdoptExceptionHandler(VirtualMachine *pParent)
{
    StandardVM *pStandard = AsStandardVM(pParent);
    // A handler the child already has is kept, and the parent's is taken only to fill a gap.
    if (GetExceptionHandler() == nullptr && pStandard != nullptr && pStandard != this)
        SetExceptionHandler(pStandard->GetExceptionHandler());
}

int Kovara2VMObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    // The child's objects are saved with the child's own call thread.
    return WriteObjectState(pStream, nullptr, false);
}

int Kovara2VMObject::SaveStateEx(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return WriteObjectState(pStream, nullptr, true);
}

int Kovara2VMObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *)
{
    // Adopted before reading, because reopening the environment runs the child's static
    // initialiser, which may already need the handler.
    AdoptExceptionHandler(pVM);
    return ReadObjectState(pStream, nullptr, false);
}

int Kovara2VMObject::RestoreStateEx(KSystem::KInputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *)
{
    AdoptExceptionHandler(pVM);
    return ReadObjectState(pStream, nullptr, true);
}

int Kovara2VMObject::OnRestored(VirtualMachine *, NXSKovara2Processor::Context *)
{
    // The child's heap hears of its own VM, not of the parent.
    return StandardVM::OnRestored(this, nullptr);
}

int Kovara2VMObject::AttachVM(VirtualMachine *, NXSKovara2Processor::Context *)
{
    const int nResult = StandardVM::AttachVM(this, nullptr);
    if (nResult != 0)
        return nResult;
    // Taken once and cleared, so a second attach without a new restore starts nothing.
    const uint32_t nState = m_nRestoredState;
    m_nRestoredState = stateConstructed;
    if (nState == stateStaticInitializing)
    {
        // The static initialiser goes on to its end on the main context.
        ThreadObject *pMain = GetMainThreadIfAny();
        // The text for a missing main thread only has to be non-null: it makes the first test
        // below true, and pMain is then never dereferenced.
        const wchar_t *pwszText = pMain != nullptr ? pMain->RunHandled() : L"";
        if (pwszText != nullptr || pMain->m_nRunState != NXSKovara2Processor::runFinished ||
            static_cast<uint32_t>(pMain->m_registers[NXSKovara2Processor::registerAcc]) != 0)
        {
            // An initialiser that raised, did not finish or returned non-zero leaves the module
            // loaded but main unstarted. The attach itself still succeeds, so the parent's restore
            // goes on.
            m_nModuleState = stateModuleLoaded;
            return KSystem::statusSuccess;
        }
        m_nModuleState = stateStaticInitialized;
    }
    switch (nState)
    {
    // With static initialisation complete but main not yet begun, main is started from the top
    // with an empty argument. Only stateMainRunning continues a saved context.
    case stateStaticInitializing:
    case stateStaticInitialized:
        m_nModuleState = stateStaticInitialized;
        StartMain(L"");
        break;
    case stateMainRunning:
        ResumeMain();
        break;
    case stateMainDone:
        m_nModuleState = stateMainDone;
        m_eventFinished.SetSignal();
        break;
    default:
        break;
    }
    return KSystem::statusSuccess;
}

} // namespace NXSKovara2

// ---- Natives --------------------------------------------------------------------

namespace {

using NXSKovara2::Kovara2VMObject;
using NXSKovara2::PointerText;
using NXSKovara2::ThisPointerText;

// A string argument translated with no bytes beyond its start; one that
// does not translate, or whose terminator is not inside its block, is empty.
KSystem::KString StringOrEmpty(Context *pContext, Address address)
{
    KSystem::KString strText;
    NXSKovara2::ReadString(pContext, address, 0, strText);
    return strText;
}

bool IsCallerRunning(Context *pContext)
{
    // Any other run state ends the waits in GetExitCode, so a caller that is being stopped does
    // not hang on its child.
    return pContext->m_nRunState == NXSKovara2Processor::runRunning;
}

} // namespace

NXSKovara2::Object *nxs_new_object_KSystem_Kovara2VM(Context *pContext, int)
{
    Kovara2VMObject *pChild = new Kovara2VMObject;
    // Gives the child the creating VM's handler from the start; restoring tries the same again for
    // a child that has none.
    if (pChild != nullptr && pContext != nullptr)
        pChild->AdoptExceptionHandler(pContext->m_pVM);
    return pChild;
}

const wchar_t *nxs_nakedcall_KSystem_Kovara2VM_OpenVM(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Kovara2VM::OpenVM");
    const NativeCallArgs args(pArguments);
    NativeObjectRef<Kovara2VMObject> self = NXSKovara2::LookupThis<Kovara2VMObject>(pContext, args);
    if (!self)
        return s_textThis.Text();
    // A path or argument that cannot be read goes on as an empty string, so a bad "this" is the
    // one case answered with a text.
    KSystem::KString strPath = StringOrEmpty(pContext, args.Address(1));
    KSystem::KString strArgument = StringOrEmpty(pContext, args.Address(2));
    NXSKovara2::SetInt32(pContext,
                         self->OpenVM(strPath.GetTerminatedText(), strArgument.GetTerminatedText(), args.Int32(3)));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Kovara2VM_ReleaseVM(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Kovara2VM::ReleaseVM");
    NativeObjectRef<Kovara2VMObject> self =
        NXSKovara2::LookupThis<Kovara2VMObject>(pContext, NativeCallArgs(pArguments));
    if (!self)
        return s_textThis.Text();
    // Returns after the pooled run has ended. The object itself stays and can be opened again with
    // OpenVM.
    self->ResetVM();
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Kovara2VM_GetExitCode(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Kovara2VM::GetExitCode");
    static constexpr auto s_textCode = PointerText(L"codeExit", L"Kovara2VM::GetExitCode");
    enum : int
    {
        exitStored = 0,
        exitStopped = 2,
        exitTimedOut = 4,
    };
    const NativeCallArgs args(pArguments);
    NativeObjectRef<Kovara2VMObject> self = NXSKovara2::LookupThis<Kovara2VMObject>(pContext, args);
    if (!self)
        return s_textThis.Text();
    const Address code = args.Address(1);
    // A null address is accepted, for a caller that wants only the result; another address is
    // checked before the wait, not after it.
    if (!NXSKovara2::IsNullAddress(code) && NXSKovara2::TranslateArgument(pContext, code, 8) == nullptr)
        return s_textCode.Text();
    const int64_t nTimeout = args.Int64(2);
    int64_t nExitCode = 0;
    // The starting value stands if the caller's context leaves runRunning before the child
    // finishes.
    int nResult = exitStopped;
    if (nTimeout == -1)
    {
        // -1 waits without limit, but in slices of 30 milliseconds so that the caller's run state
        // is looked at between them.
        while (IsCallerRunning(pContext))
        {
            if (self->WaitExitCode(&nExitCode, 30) == 0)
            {
                nResult = exitStored;
                break;
            }
        }
    }
    else if (IsCallerRunning(pContext))
    {
        // The time-out is tested before any wait: 0 answers at once.
        const uint64_t nStart = KSystem::GetMilliseconds();
        for (;;)
        {
            const uint64_t nElapsed = KSystem::GetMilliseconds() - nStart;
            // The sign is tested before the cast, which would turn a negative time-out into a huge
            // one; negative values other than -1 therefore time out at once.
            if (nTimeout < 0 || nElapsed >= static_cast<uint64_t>(nTimeout))
            {
                nResult = exitTimedOut;
                break;
            }
            // Slices are at most 10 milliseconds and the last is cut to what is left: a time-out
            // of 25 waits 10, 10 and about 5.
            const uint64_t nRest = static_cast<uint64_t>(nTimeout) - nElapsed;
            if (self->WaitExitCode(&nExitCode, nRest < 10 ? static_cast<int64_t>(nRest) : 10) == 0)
            {
                nResult = exitStored;
                break;
            }
            if (!IsCallerRunning(pContext))
                break;
        }
    }
    if (nResult == exitStored)
    {
        // Translated again: the wait may have let the memory move.
        if (uint8_t *pCode = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, code, 8)))
        {
            // Written as two little-endian words, low word first; an exit code of -1 fills all
            // eight bytes with FF.
            nsl::PutU32(pCode, static_cast<uint32_t>(nExitCode));
            nsl::PutU32(pCode + 4, static_cast<uint32_t>(static_cast<uint64_t>(nExitCode) >> 32));
        }
    }
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
}
