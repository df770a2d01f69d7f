/*
 * Reads an installer's settings and file sets from its configuration, then runs a script, an
 * uninstall or the install dialog. Main has to run before Execute, because it fills the names, the
 * operation and the file sets that the later steps use. AddFileSet splits a source into folder and
 * pattern, and CollectFiles walks the disk or an archive to list entries and add up their sizes.
 * Errors found on the way are stored as text in the file set, and Main shows them and drops the
 * sets. Uninstall works from the setup log in the installed folder and may end in a restart
 * through a replaceable hook.
 */
#include "apps/kgl_installer_application.h"

#include "apps/kgl_app_files.h"
#include "apps/kgl_confined_path.h"
#include "base/nsl_win32.h"
#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_xml_document.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_registry_key.h"
#include "win32/kovara/ksys_startup.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLInstallerApplication, KovaraGL::KGLStdApplication,
                            KSystem::KCustomDialog::Listener)

namespace KovaraGL {

namespace {

// Ends in a backslash so that the registry name can be appended directly: a name of "Sample" gives
// "...\Uninstall\Sample".
const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const wchar_t kScriptErrorHead[] = L"以下のエラーが発生しました：\n";

// Turns a null buffer into an empty literal, so callers can pass the result on without a null
// test. The pointer may lead into str itself, so use it only while str lives and stays unchanged.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

// ExitWindowsEx reports success as nonzero; the hook's convention is the reverse, 0 for success
// and 1 for failure.
int RestartSystem(uint32_t nFlags, uint32_t nReason)
{
    return ExitWindowsEx(nFlags, nReason) ? 0 : 1;
}

const KGLRestartHook kSystemRestart = {&RestartSystem};
// Shared by the whole process and read at the moment Uninstall wants to restart, so a replacement
// has to be set before that point.
const KGLRestartHook *g_pRestartHook = &kSystemRestart;

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The configuration value at the path, or the default.
KSystem::KString Config(NXSKovara2::EnvironmentVM &vm, const wchar_t *pwszPath, const wchar_t *pwszDefault)
{
    // The default is used when the lookup reports failure, so a missing setting does not stop the
    // start.
    KSystem::KString strValue;
    if (!vm.GetEnvironmentString(strValue, pwszPath))
        strValue = pwszDefault;
    return strValue;
}

// Path texts from the configuration and from listings are bounded.
bool IsPathTextTooLong(const KSystem::KString &str)
{
    // A length equal to MaxConfinedPathUnits still passes; the first one refused is one unit
    // longer.
    return static_cast<uint32_t>(str.GetLength()) > MaxConfinedPathUnits;
}

} // namespace

// Stores the pointer, not a copy, so the hook object must live as long as it is installed. The
// previous hook is returned so that a caller can put it back afterwards. Null is accepted and
// makes Uninstall finish without asking the system to restart.
const KGLRestartHook *SetRestartHook(const KGLRestartHook *pHook)
{
    const KGLRestartHook *pOld = g_pRestartHook;
    g_pRestartHook = pHook;
    return pOld;
}

const KGLRestartHook *GetRestartHook()
{
    return g_pRestartHook;
}

// ---- File sets -------------------------------------------------------------------

KGLInstallerApplication::FileSet::FileSet()
    : m_bOnline(false), m_pArchive(nullptr), m_nTotalSize(0), m_bEncrypt(false), m_bDecrypt(false)
{}

KGLInstallerApplication::FileSet::~FileSet()
{
    // The set owns its archive, which AddFileSet hands over after a successful open. For sets
    // without an archive the pointer is null, and delete does nothing.
    delete m_pArchive;
}

// ---- Construction ----------------------------------------------------------------

KGLInstallerApplication::KGLInstallerApplication()
    : m_bUpdateMode(false), m_bDesktopShortcuts(false), m_bStartMenuShortcuts(false), m_nTotalSize(0),
      m_pDialog(nullptr), m_pOwner(nullptr), m_bRunning(0), m_bCancelRequested(0)
{
    // The base class versions are named explicitly because this class's own getters just return
    // these members, which are still empty here. The base values become the defaults until
    // SetMachineUIDNames replaces them.
    KGLStdApplication::GetMachineUIDBaseDir(m_strUIDBaseDir);
    KGLStdApplication::GetMachineUIDFileName(m_strUIDFileName);
    KGLStdApplication::GetMachineUIDPassword(m_strUIDPassword);
}

KGLInstallerApplication::~KGLInstallerApplication() {}

int KGLInstallerApplication::ParseCommandLine(const wchar_t *)
{
    return 0;
}

KSystem::KString &KGLInstallerApplication::GetEnvironmentFileName(KSystem::KString &strName)
{
    strName = L"setup.xml";
    return strName;
}

KSystem::KString &KGLInstallerApplication::GetProfilePath(KSystem::KString &strPath)
{
    // Clears the caller's string, so a path left in it from earlier use is not mistaken for a
    // profile path.
    strPath = nullptr;
    return strPath;
}

KSystem::KString &KGLInstallerApplication::GetMachineUIDBaseDir(KSystem::KString &strDir)
{
    strDir = m_strUIDBaseDir;
    return strDir;
}

KSystem::KString &KGLInstallerApplication::GetMachineUIDFileName(KSystem::KString &strName)
{
    strName = m_strUIDFileName;
    return strName;
}

KSystem::KString &KGLInstallerApplication::GetMachineUIDPassword(KSystem::KString &strPassword)
{
    strPassword = m_strUIDPassword;
    return strPassword;
}

bool KGLInstallerApplication::ShouldSaveMachineUID()
{
    return false;
}

// Replaces all three values together; the getters above return the new ones from the next call on.
void KGLInstallerApplication::SetMachineUIDNames(const wchar_t *pwszBaseDir, const wchar_t *pwszFileName,
                                                 const wchar_t *pwszPassword)
{
    m_strUIDBaseDir = pwszBaseDir;
    m_strUIDFileName = pwszFileName;
    m_strUIDPassword = pwszPassword;
}

const wchar_t *KGLInstallerApplication::Localized(const wchar_t *pwszEnglish, const wchar_t *pwszJapanese)
{
    // Japanese is the fallback: any target language other than English gets the Japanese text.
    return KSystem::g_languageTarget == KSystem::languageEnglish ? pwszEnglish : pwszJapanese;
}

// ---- Configuration ---------------------------------------------------------------

int KGLInstallerApplication::Main()
{
    KSystem::KString strCaption;
    m_vm.GetApplicationName(strCaption);
    // The order of these reads matters. The caption is the default for app_name, and the resulting
    // application name is in turn the default for reg_name. With neither set, a caption of
    // "Sample" becomes both the application name and the registry name.
    m_strApplicationName = Config(m_vm, L"dorvane\\install\\app_name", Text(strCaption));
    m_strBrandName = Config(m_vm, L"dorvane\\install\\bland_name", L"");
    m_strRegistryName = Config(m_vm, L"dorvane\\install\\reg_name", Text(m_strApplicationName));
    m_strLogFileName = Config(m_vm, L"dorvane\\install\\log_file", L"");
    m_strUninstallerName = Config(m_vm, L"dorvane\\install\\uninst", L"");
    m_strOperation = Config(m_vm, L"dorvane\\install\\operation", L"");
    m_strScript = Config(m_vm, L"dorvane\\install\\script", L"");
    m_bUpdateMode = m_strOperation.Compare(L"update") == 0;

    KSystem::KXMLDocument *pSets = m_vm.GetDocument().GetElementByPath(L"dorvane\\install\\file_sets");
    // A configuration without file sets is valid, for example one that just uninstalls, so this
    // counts as success.
    if (pSets == nullptr)
        return 0;
    for (uint32_t i = 0; i < pSets->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pSet = pSets->GetChildAt(i);
        // Other node kinds and other tags between the file sets are passed over without an error.
        if (pSet == nullptr || pSet->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pSet->GetTag().Compare(L"file_set") != 0)
            continue;
        const KSystem::KString strDestination = pSet->GetAttrString(L"dst", L"");
        const KSystem::KString strSource = pSet->GetAttrString(L"src", L"");
        const KSystem::KString strPassword = pSet->GetAttrString(L"src_pass", L"");
        const KSystem::KString strArchive = pSet->GetAttrString(L"src_arc", L"");
        const KSystem::KString strSha256 = pSet->GetAttrString(L"sha256", L"");
        // The flags sub_dir and encrypt are on just for the text "true"; a missing attribute or a
        // value such as "1" leaves them off.
        AddFileSet(Text(strDestination), Text(strSource), pSet->GetAttrString(L"sub_dir", L"").Compare(L"true") == 0,
                   pSet->GetAttrString(L"encrypt", L"").Compare(L"true") == 0, Text(strPassword), Text(strArchive),
                   Text(strSha256));
        // AddFileSet appends its set even when it failed, so back() is the set just added and
        // carries its error text.
        const KSystem::KString &strError = m_fileSets.back()->m_strError;
        if (strError.GetLength() != 0)
        {
            ShowScriptError(Text(strError), 0, nullptr);
            // One bad set discards the good ones before it too, and the total goes back to zero to
            // match the empty list. The return value 1 tells the caller that the configuration
            // failed.
            m_fileSets.clear();
            m_nTotalSize = 0;
            return 1;
        }
    }
    return 0;
}

// Builds one set and appends it, whether or not it succeeded; failure shows in m_strError. Once
// that text is set, the archive is not opened and CollectFiles returns at once, so the set stays
// without entries.
void KGLInstallerApplication::AddFileSet(const wchar_t *pwszDestination, const wchar_t *pwszSource,
                                         bool bSubDirectories, bool bEncrypt, const wchar_t *pwszPassword,
                                         const wchar_t *pwszArchive, const wchar_t *pwszSha256)
{
    std::unique_ptr<FileSet> pSet(new FileSet);
    const KSystem::KString strSource = pwszSource;
    // Finds the position just after the last separator. For "C:\data\*.txt" nSplit stops at 8,
    // giving the folder "C:\data" and the pattern "*.txt". Without a separator it reaches 0, the
    // folder stays empty and the whole text is the pattern.
    int nSplit = strSource.GetLength();
    while (nSplit > 0 && !IsSeparator(strSource.GetBuffer()[nSplit - 1]))
        --nSplit;
    const KSystem::KString strPattern = strSource.Middle(nSplit, strSource.GetLength() - nSplit);
    pSet->m_strSourceFolder = nSplit > 0 ? strSource.Left(nSplit - 1) : KSystem::KString();
    pSet->m_strDestination = pwszDestination;
    pSet->m_bEncrypt = bEncrypt;
    pSet->m_strSha256 = pwszSha256;
    // Decryption needs both the encrypt flag and a nonempty password. A password without the flag
    // is ignored, and the flag without a password sets m_bEncrypt alone.
    if (bEncrypt && pwszPassword != nullptr && pwszPassword[0] != 0)
    {
        pSet->m_bDecrypt = true;
        pSet->m_strPassword = pwszPassword;
    }
    if (IsPathTextTooLong(strSource) || IsPathTextTooLong(pSet->m_strDestination))
        pSet->m_strError = L"パスが長すぎます";

    if (pSet->m_strError.GetLength() == 0 && pwszArchive != nullptr && pwszArchive[0] != 0)
    {
        KSystem::KArray<char> arrayName;
        const KSystem::KString strArchive = pwszArchive;
        KSystem::KFileInterface *pFile =
            OpenShellFile(pwszArchive, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
        if (pFile == nullptr)
            KSystem::Trace("failed to open '%s'\n", strArchive.ToMultiByte(arrayName));
        else
        {
            Qorda::KGLArchiveFile *pArchive = new Qorda::KGLArchiveFile;
            if (pArchive->Open(pFile, true, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead,
                               nullptr) != 0)
            {
                KSystem::Trace("failed to open archive '%s'\n", strArchive.ToMultiByte(arrayName));
                // Ownership passes to the set just on success, so a failed archive object has to
                // be freed here.
                delete pArchive;
            }
            else
                pSet->m_pArchive = pArchive;
        }
    }

    const bool bOnline =
        strSource.Left(7).CompareNoCase(L"http://") == 0 || strSource.Left(8).CompareNoCase(L"https://") == 0;
    // A web source cannot be listed like a folder, so the last part of the address becomes the
    // single entry. Its size is recorded as 0, so online sets add nothing to the total.
    if (pSet->m_strError.GetLength() == 0 && bOnline)
    {
        pSet->m_bOnline = true;
        pSet->m_entries.push_back(FileEntry{strPattern, 0});
    }
    else
        CollectFiles(*pSet, strPattern, bSubDirectories, 0);
    m_nTotalSize += pSet->m_nTotalSize;
    m_fileSets.push_back(std::move(pSet));
}

// Handles one folder level, with strPattern relative to the set's source folder. The first call
// gets a bare name pattern; nested calls get "sub\*.*", then "sub\deep\*.*" and so on. Entries
// keep the path relative to the source folder, so "C:\data\sub\a.txt" is stored as "sub\a.txt".
// Files of subfolders are added before those of the folder itself.
void KGLInstallerApplication::CollectFiles(FileSet &set, const KSystem::KString &strPattern, bool bSubDirectories,
                                           uint32_t nDepth)
{
    if (set.m_strError.GetLength() != 0)
        return;
    int nSplit = strPattern.GetLength();
    while (nSplit > 0 && !IsSeparator(strPattern.GetBuffer()[nSplit - 1]))
        --nSplit;
    const KSystem::KString strRelativeFolder = nSplit > 0 ? strPattern.Left(nSplit - 1) : KSystem::KString();
    const KSystem::KString strNamePattern = strPattern.Middle(nSplit, strPattern.GetLength() - nSplit);
    KSystem::KString strFolder = set.m_strSourceFolder;
    if (strRelativeFolder.GetLength() != 0)
        strFolder = strFolder.GetLength() != 0 ? strFolder.OffsetFilePath(strRelativeFolder) : strRelativeFolder;
    // A level adds at least a separator and one character to the path, so about half the path
    // limit is as deep as a valid tree can go. The check also ends the recursion before the stack
    // can grow without bound.
    if (IsPathTextTooLong(strFolder) || nDepth > MaxConfinedPathUnits / 2)
    {
        set.m_strError = L"パスが長すぎます";
        return;
    }

    if (bSubDirectories)
    {
        KSystem::KObjectArray<KSystem::KString> folders;
        if (set.m_pArchive != nullptr)
            set.m_pArchive->ListDirectories(folders, Text(strFolder));
        else
            KSystem::KFile::System::ListDirectories(folders, Text(strFolder));
        // The error test in the loop condition stops the outer levels too, once a nested call has
        // failed.
        for (uint32_t i = 0; i < folders.GetLength() && set.m_strError.GetLength() == 0; ++i)
        {
            const KSystem::KString &strName = *folders[i];
            // Following "." or ".." would list the same folder or its parent again. The name
            // pattern applies to folders as well: with "a*" a top folder "abc" is entered and
            // "xyz" is not.
            if (strName.Compare(L".") == 0 || strName.Compare(L"..") == 0 ||
                !KSystem::MatchWildcard(Text(strNamePattern), Text(strName)))
                continue;
            KSystem::KString strInner = strRelativeFolder;
            if (strInner.GetLength() != 0)
                strInner.AppendChar(L'\\');
            strInner += strName;
            // Below the first level everything is taken, since the original pattern has already
            // chosen the folder.
            strInner.AppendText(L"\\*.*");
            CollectFiles(set, strInner, true, nDepth + 1);
        }
    }

    KSystem::KObjectArray<KSystem::KString> files;
    if (set.m_pArchive != nullptr)
        set.m_pArchive->ListFiles(files, Text(strFolder));
    else
        KSystem::KFile::System::ListFiles(files, Text(strFolder));
    for (uint32_t i = 0; i < files.GetLength() && set.m_strError.GetLength() == 0; ++i)
    {
        const KSystem::KString &strName = *files[i];
        if (!KSystem::MatchWildcard(Text(strNamePattern), Text(strName)))
            continue;
        KSystem::KString strRelative = strRelativeFolder;
        if (strRelative.GetLength() != 0)
            strRelative.AppendChar(L'\\');
        strRelative += strName;
        const KSystem::KString strPath =
            set.m_strSourceFolder.GetLength() != 0 ? set.m_strSourceFolder.OffsetFilePath(strRelative) : strRelative;
        KSystem::FILE_STATE state{};
        const int nState = set.m_pArchive != nullptr ? set.m_pArchive->QueryFileState(Text(strPath), &state)
                                                     : KSystem::KFile::System::QueryFileState(Text(strPath), &state);
        // An entry whose state cannot be read is left out and does not fail the set.
        if (nState != 0)
            continue;
        // Tested before the push, so a set holds at most MaxFileSetEntries; one more matching file
        // turns the set into an error.
        if (set.m_entries.size() >= MaxFileSetEntries)
        {
            set.m_strError = L"ファイルセットのファイルが多すぎます";
            return;
        }
        // The limit applies to the full source path, not to the shorter relative path that is
        // stored.
        if (IsPathTextTooLong(strPath))
        {
            set.m_strError = L"パスが長すぎます";
            return;
        }
        set.m_entries.push_back(FileEntry{strRelative, state.nFileSize});
        set.m_nTotalSize += state.nFileSize;
    }
}

// ---- Running ---------------------------------------------------------------------

int KGLInstallerApplication::Execute()
{
    // A script takes precedence over the operation setting. Without one, "uninstall" removes the
    // program, and other values, "update" and empty included, lead to the install dialog.
    if (m_strScript.GetLength() != 0)
        RunScript();
    else if (m_strOperation.Compare(L"uninstall") == 0)
        Uninstall(nullptr);
    else
        RunInstallDialog(nullptr);
    return 0;
}

void KGLInstallerApplication::ShowScriptError(const wchar_t *pwszMessage, int nLine, const wchar_t *pwszSourceLine)
{
    KSystem::KString strText = kScriptErrorHead;
    strText.AppendText(pwszMessage != nullptr ? pwszMessage : L"");
    if (pwszSourceLine != nullptr)
    {
        KSystem::KString strNumber;
        strNumber.SetInteger(nLine);
        strText.AppendText(L"\n\n");
        strText += strNumber;
        strText.AppendText(L"行\n");
        KSystem::KString strLine = pwszSourceLine;
        // The edit is made in strLine, a copy, so the caller's script text keeps its tabs.
        for (uint32_t i = 0; i < static_cast<uint32_t>(strLine.GetLength()); ++i)
            if (strLine.GetBuffer()[i] == L'\t')
                strLine.GetBuffer()[i] = L' ';
        strLine.TrimLeft();
        strLine.TrimRight();
        strText += strLine;
    }
    KSystem::KString strCaption;
    m_vm.GetApplicationName(strCaption);
    KSystem::ShowMessageBox(Text(strText), Text(strCaption), KSystem::boxOK, nullptr);
}

bool KGLInstallerApplication::GetInstalledPath(const wchar_t *pwszRegistryName, KSystem::KString &strFolder)
{
    KSystem::KString strPath;
    // An empty path counts as not installed, and strFolder is written just on success, so the
    // caller's value survives a failure.
    if (KSystem::KFile::GetDefaultDirectory(strPath, L"AppInstalled", pwszRegistryName) != 0 ||
        strPath.GetLength() == 0)
        return false;
    strFolder = strPath;
    return true;
}

bool KGLInstallerApplication::IsInstalled(KSystem::KString &strFolder)
{
    return GetInstalledPath(Text(m_strRegistryName), strFolder);
}

// Removes the program after the user agrees, in a fixed order: load the log, remove the files,
// delete the log, delete the uninstall key. Each early return before the removal leaves the
// installation as it was.
void KGLInstallerApplication::Uninstall(KGLAbstractWindow *pOwner)
{
    KSystem::KString strCaption;
    m_vm.GetApplicationName(strCaption);
    KSystem::KString strFolder;
    if (!IsInstalled(strFolder))
    {
        const KSystem::KString strText =
            KSystem::KString(L"「") + m_strApplicationName + L"」はインストールされていません";
        KSystem::ShowMessageBox(Text(strText), Text(strCaption), KSystem::boxOK, pOwner);
        return;
    }
    const KSystem::KString strAsk = KSystem::KString(L"「") + m_strApplicationName + L"」をアンインストールします";
    if (KSystem::ShowMessageBox(Text(strAsk), Text(strCaption), KSystem::boxOKCancel, pOwner) != KSystem::resultOK)
        return;
    const KSystem::KString strLog = strFolder.OffsetFilePath(m_strLogFileName);
    // The log tells which files to remove, so nothing can be done without it. An empty log name is
    // refused before a load is tried.
    if (m_strLogFileName.GetLength() == 0 || m_setupLog.Load(Text(strLog)) != 0)
    {
        KSystem::ShowMessageBox(L"ログファイルの読み込みに失敗しました", Text(strCaption), KSystem::boxOK, pOwner);
        return;
    }
    // The log has to be loaded by now, as its file is deleted on the next step. The result says
    // whether a restart is needed to finish the removal.
    const bool bRestart = m_setupLog.RemoveInstalledFiles();
    DeleteFileW(Text(strLog));
    const KSystem::KString strKey = KSystem::KString(kUninstallKey) + m_strRegistryName;
    KSystem::KRegistryKey::DeleteKey(HKEY_LOCAL_MACHINE, Text(strKey));
    if (!bRestart)
        return;
    if (KSystem::ShowMessageBox(L"アンインストールを完了するには再起動が必要です。\n今すぐ再起動しますか？",
                                Text(strCaption), KSystem::boxYesNo, pOwner) != KSystem::resultYes)
        return;
    // A plain restart, not a forced one: programs with unsaved data may
    // still ask their users.
    const uint32_t nReason =
        SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_INSTALLATION | SHTDN_REASON_FLAG_PLANNED;
    // Windows refuses ExitWindowsEx with a reboot unless the shutdown privilege is enabled in the
    // process token, where it is normally present but disabled. The step is skipped for
    // platformBeforeXP.
    if (KSystem::g_infoPlatform.m_dwPlatform != KSystem::platformBeforeXP)
    {
        HANDLE hToken = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken))
            return;
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        const bool bLooked = LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid);
        // AdjustTokenPrivileges can return success without having granted the privilege, and then
        // GetLastError gives ERROR_NOT_ALL_ASSIGNED. The error code must therefore be read
        // directly after it, before CloseHandle can change it.
        const bool bAdjusted = bLooked && AdjustTokenPrivileges(hToken, FALSE, &privileges, 0, nullptr, nullptr) &&
                               GetLastError() == ERROR_SUCCESS;
        // Closed before the result is tested, so the token handle is released on both paths.
        CloseHandle(hToken);
        if (!bAdjusted)
            return;
    }
    const KGLRestartHook *pHook = g_pRestartHook;
    if (pHook != nullptr && pHook->pfnRestart != nullptr)
        pHook->pfnRestart(EWX_REBOOT, nReason);
}

} // namespace KovaraGL
