// KovaraGL::KGLInstallerApplication: the setup program and the uninstaller
// it leaves in the installation folder.  Its configuration "setup.xml"
// names the application, its brand and registry name, the file sets to
// install (folders, archives or online files), the shortcuts and the
// programs to open afterwards.  It installs through a dialog (destination,
// two shortcut options, two progress bars; kgl_install_dialog.cpp) that
// copies on a pooled thread, records every folder and file in the install
// log and registers the installation under the Uninstall key; with the
// operation "uninstall" it removes what the log lists.  An installer script
// (install\script) may drive both through the script class "Installer".
//
// The configuration, archives and online files are outside input: file
// sets above MaxFileSetEntries entries or paths above the path limit are
// refused, every destination must stay below the installation folder, and
// an online file needs its SHA-256 digest (`sha256`), checked before the
// file takes its final name.
#pragma once

#include "apps/kgl_setup_file_manager.h"
#include "apps/kgl_std_application.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_custom_dialog.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Qorda {
class KGLArchiveFile;
}
namespace KSystem {
class KFileOpener;
class KXMLDocument;
} // namespace KSystem
namespace KovaraGL {
class KGLAbstractWindow;
}

namespace KovaraGL {

// The system restart that an uninstallation may ask for, through a seam so
// that tests record the call: ExitWindowsEx's flags and reason.
struct KGLRestartHook
{
    int (*pfnRestart)(uint32_t nFlags, uint32_t nReason);
};
NSL_EXPORT const KGLRestartHook *SetRestartHook(const KGLRestartHook *pHook);
NSL_EXPORT const KGLRestartHook *GetRestartHook();

class NSL_EXPORT KGLInstallerApplication : public KGLStdApplication, public KSystem::KCustomDialog::Listener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLInstallerApplication)

public:
    enum : uint32_t
    {
        // A file set with more entries is refused.
        MaxFileSetEntries = 65536,
        // Bytes of one copy step.
        BlockSize = 65536,
        // Steps of the progress bars.
        ProgressSteps = 4096,
    };

    struct FileEntry
    {
        KSystem::KString m_strPath;
        uint64_t m_nSize;
    };

    struct NSL_EXPORT FileSet
    {
        FileSet();
        ~FileSet();
        FileSet(const FileSet &) = delete;
        FileSet &operator=(const FileSet &) = delete;

        bool m_bOnline;
        KSystem::KString m_strDestination;
        KSystem::KString m_strSourceFolder;
        std::vector<FileEntry> m_entries;
        Qorda::KGLArchiveFile *m_pArchive;
        uint64_t m_nTotalSize;
        bool m_bEncrypt;
        bool m_bDecrypt;
        KSystem::KString m_strPassword;
        // An online file's digest (64 hexadecimal digits); empty otherwise.
        KSystem::KString m_strSha256;
        // Set when the set could not be built (too many entries, a path too
        // long): Main refuses the configuration.
        KSystem::KString m_strError;
    };

    // The "PendingFileRenameOperations" entries of one installation run.
    struct PendingRenameList
    {
        std::vector<KSystem::KString> m_written;
        bool m_bChanged = false;
    };

    KGLInstallerApplication();
    virtual ~KGLInstallerApplication();

    int ParseCommandLine(const wchar_t *pwszCommandLine) override;
    KSystem::KString &GetEnvironmentFileName(KSystem::KString &strName) override;
    KSystem::KString &GetProfilePath(KSystem::KString &strPath) override;
    // Reads the configuration and builds the file sets: 0, or 1 when the
    // configuration was refused (the script-error box shown).
    int Main() override;
    int Execute() override;
    KSystem::KString &GetMachineUIDBaseDir(KSystem::KString &strDir) override;
    KSystem::KString &GetMachineUIDFileName(KSystem::KString &strName) override;
    KSystem::KString &GetMachineUIDPassword(KSystem::KString &strPassword) override;
    bool ShouldSaveMachineUID() override;

    // In update mode the folder and the options are fixed from the start.
    void OnInitDialog(KSystem::KCustomDialog *pDialog) override;
    // The dialog's close query: true refuses the close box.
    bool OnClose(KSystem::KCustomDialog *pDialog) override;
    bool OnQueryClose(KSystem::KCustomDialog *pDialog);

    // The install dialog (0) and the uninstallation, owned by the window.
    virtual int RunInstallDialog(KGLAbstractWindow *pOwner);
    virtual void Uninstall(KGLAbstractWindow *pOwner);
    void SetMachineUIDNames(const wchar_t *pwszBaseDir, const wchar_t *pwszFileName, const wchar_t *pwszPassword);
    bool IsInstalled(KSystem::KString &strFolder);
    static bool GetInstalledPath(const wchar_t *pwszRegistryName, KSystem::KString &strFolder);

    void AddFileSet(const wchar_t *pwszDestination, const wchar_t *pwszSource, bool bSubDirectories, bool bEncrypt,
                    const wchar_t *pwszPassword, const wchar_t *pwszArchive, const wchar_t *pwszSha256);
    void CollectFiles(FileSet &set, const KSystem::KString &strPattern, bool bSubDirectories, uint32_t nDepth);

    // Dialog handlers: true keeps the dialog open.
    bool OnBrowse();
    bool OnInstall();
    bool OnCancel();
    // The installation thread's work.
    void InstallFiles();
    void CreateShortcuts(const wchar_t *pwszFolder, KSystem::KXMLDocument *pElement);
    bool CreateShellLink(const wchar_t *pwszLinkFile, const wchar_t *pwszDescription, const wchar_t *pwszTarget,
                         const wchar_t *pwszArguments);
    void WriteUninstallEntry(const wchar_t *pwszRegistryName, const wchar_t *pwszDisplayName,
                             const wchar_t *pwszUninstallString, const wchar_t *pwszLocation,
                             const wchar_t *pwszPublisher);
    void RunShellItems();
    // The browse rule: the folder chosen joined with what it lacks of brand
    // and application name.
    KSystem::KString CompleteInstallFolder(const wchar_t *pwszChosen) const;

    const std::vector<std::unique_ptr<FileSet>> &GetFileSets() const { return m_fileSets; }
    uint64_t GetTotalSize() const { return m_nTotalSize; }
    const KSystem::KString &GetApplicationName() const { return m_strApplicationName; }
    const KSystem::KString &GetBrandName() const { return m_strBrandName; }
    const KSystem::KString &GetRegistryName() const { return m_strRegistryName; }
    const KSystem::KString &GetInstallFolder() const { return m_strInstallFolder; }
    KGLSetupFileManager &GetSetupLog() { return m_setupLog; }
    // The dialog while it is shown, else null.
    KSystem::KCustomDialog *GetDialog() const { return __atomic_load_n(&m_pDialog, __ATOMIC_ACQUIRE); }
    bool IsRunning() const { return __atomic_load_n(&m_bRunning, __ATOMIC_ACQUIRE) != 0; }

protected:
    // The text in the user's language.
    static const wchar_t *Localized(const wchar_t *pwszEnglish, const wchar_t *pwszJapanese);
    void ShowScriptError(const wchar_t *pwszMessage, int nLine, const wchar_t *pwszSourceLine);
    // Runs the configured installer script (kgl_installer_script.cpp).
    void RunScript();
    // One entry of InstallFiles: 0 done, 1 failed (message shown), 2
    // cancelled.
    int InstallEntry(FileSet &set, const FileEntry &entry, uint64_t &nDoneTotal, PendingRenameList &pending);
    // Drops the scheduled deletions of the files written: the value is read
    // again here, so entries other programs added meanwhile stay.
    void UpdatePendingRenames(PendingRenameList &pending);
    int Box(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind);

    bool m_bUpdateMode;
    KSystem::KString m_strBrandName;
    KSystem::KString m_strApplicationName;
    KSystem::KString m_strRegistryName;
    KSystem::KString m_strLogFileName;
    KSystem::KString m_strUninstallerName;
    KGLSetupFileManager m_setupLog;
    KSystem::KString m_strInstallFolder;
    bool m_bDesktopShortcuts;
    bool m_bStartMenuShortcuts;
    KSystem::KString m_strOperation;
    KSystem::KString m_strScript;
    std::vector<std::unique_ptr<FileSet>> m_fileSets;
    uint64_t m_nTotalSize;
    KSystem::KCustomDialog *m_pDialog;
    KGLAbstractWindow *m_pOwner;
    uint8_t m_bRunning;
    uint8_t m_bCancelRequested;
    KSystem::KString m_strUIDBaseDir;
    KSystem::KString m_strUIDFileName;
    KSystem::KString m_strUIDPassword;
};

} // namespace KovaraGL
