// KovaraGL::KGLStdApplication: the base of every program built on the
// engine.  It owns the environment VM (whose environment holds the
// configuration) and the per-user profile, and runs the start-up: the
// environment document, the single-instance guard, the profile with its
// mirror and backups, the main step and the exit.  It also keeps the
// machine identity, the profile's password and the key of other per-machine
// data, which the system library reaches through the shell hook that the
// application installs.
//
// A program drives it with RunApplication: ParseCommandLine, Run, Execute
// when Run answered 0, then Exit.
#pragma once

#include "apps/kgl_app_profile.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/qvxxs/nxs_environment_vm.h"

#include <cstdint>

namespace KSystem {
class KProgressiveUserInterface;
}

namespace KovaraGL {

class NSL_EXPORT KGLStdApplication : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLStdApplication)

public:
    // Results of Initialize.
    enum : int
    {
        initReady = 0,
        initNoEnvironment = 1,
        initOtherInstance = 2,
    };
    enum : int
    {
        MachineUIDLength = 256,
        // An identity file above this counts as unreadable.
        MaxMachineUIDFileSize = 64 * 1024,
    };

    // Installs the shell hook (the machine identity); the destructor puts
    // back the record it replaced.
    KGLStdApplication();
    virtual ~KGLStdApplication();
    KGLStdApplication(const KGLStdApplication &) = delete;
    KGLStdApplication &operator=(const KGLStdApplication &) = delete;

    virtual int ParseCommandLine(const wchar_t *pwszCommandLine);
    virtual int Run();
    virtual KSystem::KString &GetEnvironmentFileName(KSystem::KString &strName);
    virtual KSystem::KString &GetProfilePath(KSystem::KString &strPath);
    virtual KSystem::KString &GetProfileKey(KSystem::KString &strKey);
    // 0 ready, 1 no usable environment, 2 another instance runs.
    virtual int Initialize();
    virtual int Main();
    virtual int Exit(int nExitCode);
    virtual int Execute();
    virtual void PrepareMachineUID();
    virtual KSystem::KString &CreateMachineUID(KSystem::KString &strUID, const wchar_t *pwszBaseDir);
    virtual KSystem::KString &GetMachineUID(KSystem::KString &strUID);
    virtual int ReadMachineUIDFile(KSystem::KString &strUID, const wchar_t *pwszBaseDir);
    virtual int WriteMachineUIDFile(const wchar_t *pwszUID, const wchar_t *pwszBaseDir);
    virtual KSystem::KString &GetMachineUIDFilePath(KSystem::KString &strPath, const wchar_t *pwszBaseDir);
    virtual KSystem::KString &GetMachineUIDBaseDir(KSystem::KString &strDir);
    virtual KSystem::KString &GetMachineUIDFileName(KSystem::KString &strName);
    virtual KSystem::KString &GetMachineUIDPassword(KSystem::KString &strPassword);
    virtual bool ShouldSaveMachineUID();
    virtual KSystem::KProgressiveUserInterface *CreateProgressUserInterface();

    // True when another instance holds the single-instance mutex (or it
    // cannot be made); the handle is kept either way.
    bool CheckOtherInstance();
    void CloseInstanceMutex();
    // The mutex name CheckOtherInstance uses.
    KSystem::KString GetInstanceMutexName();
    NXSKovara2::EnvironmentVM &GetEnvironmentVM() { return m_vm; }
    KGLAppProfile &GetProfile() { return m_profile; }
    // The profile and its mirror, as Exit saves them (nothing without a
    // path).  0 when the main file was written.
    int SaveProfile();
    // Steps 7 to 11 of the start: the profile at GetProfilePath with its
    // mirror, backups and a new profile.  Always 0.
    int LoadProfileWithRecovery();
    void SetMachineUIDPassword(const wchar_t *pwszPassword);

    // Profile accessors: null or the default while the profile has no path.
    KSystem::KXMLDocument *GetProfileNode(const wchar_t *pwszPath);
    KSystem::KString GetProfileString(const wchar_t *pwszPath, const wchar_t *pwszName, const wchar_t *pwszDefault);
    int64_t GetProfileInteger(const wchar_t *pwszPath, const wchar_t *pwszName, int64_t nDefault);
    int64_t GetProfileHexInteger(const wchar_t *pwszPath, const wchar_t *pwszName, int64_t nDefault);
    double GetProfileReal(const wchar_t *pwszPath, const wchar_t *pwszName, double rDefault);
    int SetProfileString(const wchar_t *pwszPath, const wchar_t *pwszName, const wchar_t *pwszText);
    int SetProfileInteger(const wchar_t *pwszPath, const wchar_t *pwszName, int64_t nValue);
    int SetProfileHexInteger(const wchar_t *pwszPath, const wchar_t *pwszName, int64_t nValue);
    int SetProfileReal(const wchar_t *pwszPath, const wchar_t *pwszName, double rValue);

    // The machine identity, a copy; computed on first use.
    static KSystem::KString GetLocalMachineUID();
    static void SetLocalMachineUID(const wchar_t *pwszUID);
    static KSystem::KString ComputeHardwareUID();
    static KSystem::KString GetComputerName();
    static KSystem::KString GetUserName();
    static KSystem::KString GetOSName();
    static KSystem::KString GetSystemDescription();
    static int ReadEncryptedText(const wchar_t *pwszPath, KSystem::KString &strText, const wchar_t *pwszPassword);
    static int WriteEncryptedText(const wchar_t *pwszPath, const wchar_t *pwszText, const wchar_t *pwszPassword);
    static const wchar_t *GetEnvironmentVariable(const wchar_t *pwszName, KSystem::KString &strOut);
    static void GetEnvironmentVariableNames(KSystem::KObjectArray<KSystem::KString> &arrayNames);
    static KGLStdApplication *GetCurrentApplication();
    static void SetCurrentApplication(KGLStdApplication *pApplication);
    // The identity file's password that a new application starts with.
    static const wchar_t *GetDefaultMachineUIDPassword();

protected:
    NXSKovara2::EnvironmentVM m_vm;
    void *m_hInstanceMutex;
    KGLAppProfile m_profile;
    KSystem::KString m_strMachineUIDPassword;
    KSystem::KApplicationShellHook m_hook;
    const KSystem::KApplicationShellHook *m_pPreviousHook;
    // Set when a broken profile could not be moved aside: the new profile is
    // then saved to the mirror only, so the player's file stays as it was.
    bool m_bMirrorOnly;
};

// Drives an application as a program's entry does: ParseCommandLine with
// the command line, Run, Execute when Run answered 0, then Exit with the
// result; returns that result, the program's exit code.
NSL_EXPORT int RunApplication(KGLStdApplication &application, const wchar_t *pwszCommandLine);

} // namespace KovaraGL
