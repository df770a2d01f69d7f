// Child virtual machines started by VM code: a complete environment VM that
// is at the same time an object of the VM that made it.  It opens from an
// environment document (kind 0: its folder becomes the child's "$(CURRENT)"
// and an archive of the child's environment) or from an archive holding
// "dorvane.xml" (kind 1), loads and initialises its main module, and runs
// main on a pooled thread; the parent waits for the finished event and
// reads the exit code.
//
// Locations are local paths and the local URL schemes only: a path whose
// scheme reaches the network is refused before any opener is asked.
//
// A reset (ReleaseVM, a new OpenVM, the object's release) stops the child's
// threads and waits until its pooled run has left, then clears the child.
//
// Saved state (little-endian): i32 opened kind (-1 when not opened), u32
// path length in UTF-16 units and the units, u32 run state (the
// environment VM's, 0 to 6), then the child's own state and its default
// object heap as the VM writes them.  A restore re-opens the child from its
// path first; by the run state, a child that was ready starts main, one
// whose main was running resumes it, one whose main had finished reports
// finished.
#pragma once

#include "common/qvxxs/natives/nxs_kovara2_vm_entries.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/qvxxs/nxs_environment_vm.h"

namespace NXSKovara2 {

class NSL_EXPORT Kovara2VMObject : public EnvironmentVM
{
    NSL_DECLARE_RUNTIME_CLASS(Kovara2VMObject)

public:
    enum : int
    {
        kindNotOpened = -1,
        kindDocument = 0,
        kindArchive = 1,
    };
    enum : uint32_t
    {
        // Mode flags of the configuration's opening.
        openConfiguration = 0x12,
        // The longest path a saved state may carry.
        MaxSavedPathUnits = 32767,
    };

    Kovara2VMObject();
    // Stops and clears the child first.
    ~Kovara2VMObject() override;

    // Opens the child and starts main on a pooled thread: 0, the opening's
    // result, or 1 when no thread could be had.
    virtual int OpenVM(const wchar_t *pwszPath, const wchar_t *pwszArgument, int nKind);
    // Waits for the end of main (time-out in milliseconds, -1 without
    // limit): 0 with the exit code stored (when pnExitCode is given), 4
    // time-out, 1 failure.
    virtual int WaitExitCode(int64_t *pnExitCode, int64_t nTimeout);
    // Resets, then reads the environment, loads the main module and runs
    // its static initialisers: 0, or the first failing step's result (the
    // child then reset).
    virtual int OpenEnvironment(const wchar_t *pwszPath, int nKind);
    // Stops every thread of the child, waits for its pooled run to leave,
    // clears it; not opened afterwards, the finished event reset (argument
    // and exit code kept).
    virtual void ResetVM();
    // Main with the argument, or the restored main going on, on a pooled
    // thread: 0, or 1 when the thread could not be started.
    int StartMain(const wchar_t *pwszArgument);
    int ResumeMain();

    // The parent's release of the object resets the child.
    void CloseObject(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int SaveStateEx(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                    NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    int RestoreStateEx(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                       NXSKovara2Processor::Context *pContext) override;
    int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    // Without a handler of its own, the child reports the exceptions nothing
    // caught through the parent's.
    void AdoptExceptionHandler(VirtualMachine *pParent);

    int GetOpenedKind() const { return m_nOpenedKind; }
    const KSystem::KString &GetConfigurationPath() const { return m_strPath; }
    const KSystem::KString &GetArgument() const { return m_strArgument; }
    int64_t GetExitCode() const { return m_nExitCode; }
    bool IsFinished() { return m_eventFinished.IsSignaled(); }
    // A pooled run is under way.
    bool IsMainActive() { return !m_eventIdle.IsSignaled(); }

private:
    static void MainRoutine(void *pObject);
    static void ResumeRoutine(void *pObject);
    int StartRun(void (*pfnRoutine)(void *));
    void RunMain(bool bResume);
    void StopRun();
    int WriteObjectState(KSystem::KOutputStream *pStream, NXSKovara2Processor::Context *pContext, bool bEx);
    int ReadObjectState(KSystem::KInputStream *pStream, NXSKovara2Processor::Context *pContext, bool bEx);

    int m_nOpenedKind;
    KSystem::KString m_strPath;
    KSystem::KString m_strArgument;
    KSystem::KSignalEvent m_eventFinished;
    volatile int64_t m_nExitCode;
    // Set while no pooled run is under way.
    KSystem::KSignalEvent m_eventIdle;
    volatile uint8_t m_bStopping;
    // The run state a restore read, for AttachVM.
    uint32_t m_nRestoredState;
};

} // namespace NXSKovara2
