// The install dialog of KGLInstallerApplication and the installation it
// runs: the copy of every file set on a pooled thread, the install log, the
// scheduled deletions an earlier uninstallation left, the shortcuts, the
// Uninstall entry and the shell items.
#include "apps/kgl_installer_application.h"

#include "apps/kgl_app_files.h"
#include "apps/kgl_confined_path.h"
#include "base/nsl_win32.h"
#include "codec/kgl_archive_file.h"
#include "codec/kgl_decrypt32_file.h"
#include "codec/kgl_encrypt32_file_writer.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_http_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_xml_document.h"
#include "win32/kovara/ksys_browse_dialog.h"
#include "win32/kovara/ksys_http_file.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_registry_key.h"
#include "win32/kovara/ksys_shell.h"
#include "win32/kovara/ksys_thread.h"

#include <bcrypt.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>

namespace KovaraGL {

namespace {

const wchar_t kErrorCaption[] = L"エラー";
// These names tie the item table in RunInstallDialog to the calls that later read, set or enable
// an item, so both sides must use the same text.
const wchar_t kEditFolder[] = L"ID_EDIT_INST_DIR";
const wchar_t kButtonBrowse[] = L"ID_BUTTON_BROWSE";
const wchar_t kCheckDesktop[] = L"ID_CHECK_SHORTCUT_DESKTOP";
const wchar_t kCheckStartMenu[] = L"ID_CHECK_START_MENU";
const wchar_t kProgressTotal[] = L"ID_PROGRESS_TOTAL";
const wchar_t kTextFile[] = L"ID_TEXT_FILE";
const wchar_t kProgressFile[] = L"ID_PROGRESS_FILE";
const wchar_t kButtonInstall[] = L"ID_INSTALL";
const wchar_t kButtonCancel[] = L"ID_CANCEL";
const wchar_t kOnlineOpenFailed[] = L"オンラインファイルを開けませんでした。";
const wchar_t kWriteFailed[] = L"ファイルの書き出しに失敗しました";
const wchar_t kReadFailed[] = L"ファイルの読み込みに失敗しました";
const wchar_t kDownloadBroken[] = L"ダウンロードが中断しました";
// Windows keeps the file operations it is to carry out at the next start in a value under this
// key; UpdatePendingRenames edits that list.
const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Gives an empty text for a string without a buffer, so that callers such as Join and EqualNoCase
// can walk the result without a null test.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The path joined onto the folder with '\'; the path alone when the folder
// is empty, the folder alone when the path is.
KSystem::KString Join(const KSystem::KString &strFolder, const KSystem::KString &strPath)
{
    if (strFolder.GetLength() == 0)
        return strPath;
    if (strPath.GetLength() == 0)
        return strFolder;
    KSystem::KString strResult = strFolder;
    // Exactly one separator ends up between the halves: "C:\App\" with "\bin" gives "C:\App\bin",
    // as the folder's own is kept and the leading ones of the path are skipped.
    if (!IsSeparator(strResult.CharLastCodeAt(0)))
        strResult.AppendChar(L'\\');
    const wchar_t *pPath = Text(strPath);
    while (IsSeparator(*pPath))
        ++pPath;
    strResult.AppendText(pPath);
    return strResult;
}

// True when the folder's last component is the name (ASCII letters folded).
bool EndsWithComponent(const KSystem::KString &strFolder, const KSystem::KString &strName)
{
    KSystem::KString strTrimmed = strFolder;
    while (strTrimmed.GetLength() > 0 && IsSeparator(strTrimmed.CharLastCodeAt(0)))
        strTrimmed.ChopRight(1);
    const int nName = strName.GetLength();
    const int nFolder = strTrimmed.GetLength();
    if (nName == 0 || nFolder < nName)
        return false;
    // The unit before the match must be a separator. For "D:\XFoo" and "Foo" it is index 7 - 3 - 1
    // = 3, the "X", so the folder does not count as ending in that component.
    if (nFolder > nName && !IsSeparator(strTrimmed.GetBuffer()[nFolder - nName - 1]))
        return false;
    return strTrimmed.Right(nName).CompareNoCase(strName) == 0;
}

wchar_t FoldAscii(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool EqualNoCase(const wchar_t *pA, const wchar_t *pB)
{
    for (; *pA != 0 && *pB != 0; ++pA, ++pB)
        if (FoldAscii(*pA) != FoldAscii(*pB))
            return false;
    // Equal only when both texts ended together; a text that is a mere prefix of the other stops
    // with one side non-zero.
    return *pA == *pB;
}

// SHA-256 through the system's cryptography provider.
class Sha256
{
public:
    // A failure here is not reported at once: the handles stay null, Add then does nothing and
    // Matches returns false, so a missing provider can never pass for a matching digest.
    Sha256()
    {
        if (BCryptOpenAlgorithmProvider(&m_hAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
            m_hAlgorithm = nullptr;
        else if (BCryptCreateHash(m_hAlgorithm, &m_hHash, nullptr, 0, nullptr, 0, 0) != 0)
            m_hHash = nullptr;
    }
    ~Sha256()
    {
        if (m_hHash != nullptr)
            BCryptDestroyHash(m_hHash);
        if (m_hAlgorithm != nullptr)
            BCryptCloseAlgorithmProvider(m_hAlgorithm, 0);
    }
    // The object owns two system handles, and a copy would release them a second time.
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void Add(const void *pBytes, uint32_t nBytes)
    {
        // One failed update marks the whole digest as failed, since the bytes it dropped cannot be
        // added later.
        if (m_hHash != nullptr && nBytes != 0 &&
            BCryptHashData(m_hHash, static_cast<PUCHAR>(const_cast<void *>(pBytes)), nBytes, 0) != 0)
            m_bFailed = true;
    }
    // True when the digest equals the hexadecimal text (either case).
    bool Matches(const KSystem::KString &strHex)
    {
        // Finishing ends the hash object, so Matches gives a meaningful answer once per instance
        // and nothing may be added after it.
        uint8_t digest[32];
        if (m_hHash == nullptr || m_bFailed || BCryptFinishHash(m_hHash, digest, sizeof(digest), 0) != 0 ||
            strHex.GetLength() != 64)
            return false;
        static const wchar_t kDigits[] = L"0123456789ABCDEF";
        for (int i = 0; i < 64; ++i)
        {
            // Even positions take the high half of a byte and odd ones the low half: a byte 0x3A
            // is compared with "3" and then "A".
            const uint8_t nNibble = (i & 1) != 0 ? (digest[i / 2] & 0x0F) : (digest[i / 2] >> 4);
            if (FoldAscii(strHex.GetBuffer()[i]) != kDigits[nNibble])
                return false;
        }
        return true;
    }

private:
    BCRYPT_ALG_HANDLE m_hAlgorithm = nullptr;
    BCRYPT_HASH_HANDLE m_hHash = nullptr;
    bool m_bFailed = false;
};

// Tests the form alone, 64 digits for the 32 bytes of SHA-256, so that InstallEntry can refuse an
// online set before it sends a request.
bool IsHexDigest(const KSystem::KString &strHex)
{
    if (strHex.GetLength() != 64)
        return false;
    for (int i = 0; i < 64; ++i)
    {
        const wchar_t c = FoldAscii(strHex.GetBuffer()[i]);
        if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F')))
            return false;
    }
    return true;
}

// The dialog hands back the nUserData of the item, which RunInstallDialog filled with the
// application's own pointer; the other two item handlers work the same way.
bool OnBrowseItem(KSystem::KCustomDialog *, KSystem::KCustomDialog::Item *, int, uintptr_t nUserData)
{
    return reinterpret_cast<KGLInstallerApplication *>(nUserData)->OnBrowse();
}

bool OnInstallItem(KSystem::KCustomDialog *, KSystem::KCustomDialog::Item *, int, uintptr_t nUserData)
{
    return reinterpret_cast<KGLInstallerApplication *>(nUserData)->OnInstall();
}

bool OnCancelItem(KSystem::KCustomDialog *, KSystem::KCustomDialog::Item *, int, uintptr_t nUserData)
{
    return reinterpret_cast<KGLInstallerApplication *>(nUserData)->OnCancel();
}

// Entry point on the pooled thread; the argument is the application pointer that OnInstall gave to
// BeginStockThread.
void InstallThread(void *pArgument)
{
    try
    {
        static_cast<KGLInstallerApplication *>(pArgument)->InstallFiles();
    }
    catch (...)
    {
        KSystem::KThread::TraceUncaughtException();
    }
}

// Closes the source and destination of one copy, whatever way it ends.
struct CopyFiles
{
    // Each pointer is owned while it is set. Code that hands a file on to another object must null
    // the member first, or the destructor would delete it again.
    KSystem::KFileInterface *m_pSource = nullptr;
    KSystem::KFileInterface *m_pDestination = nullptr;
    Qorda::KGLEncrypt32FileWriter *m_pEncipherer = nullptr;
    ~CopyFiles()
    {
        // The encipherer goes first because it may still write to the destination it was opened
        // on.
        delete m_pEncipherer;
        delete m_pDestination;
        delete m_pSource;
    }
    // The copy loop writes through this, so it need not know whether the set is enciphered.
    KSystem::KFileInterface *Output() const
    {
        return m_pEncipherer != nullptr ? static_cast<KSystem::KFileInterface *>(m_pEncipherer) : m_pDestination;
    }
};

} // namespace

// ---- The dialog ------------------------------------------------------------------

int KGLInstallerApplication::Box(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind)
{
    // With a dialog window on screen the message belongs to it; before that, the owner passed to
    // RunInstallDialog is the parent.
    KSystem::KCustomDialog *pDialog = GetDialog();
    if (pDialog != nullptr && pDialog->GetWindowHandle() != nullptr)
        return pDialog->MessageBox(pwszText, pwszCaption, nKind);
    return KSystem::ShowMessageBox(pwszText, pwszCaption, nKind, m_pOwner);
}

// Shows the dialog modally and comes back only after it has closed and no installation runs any
// more. The result is 0 in every case, so it tells nothing about how the installation ended.
int KGLInstallerApplication::RunInstallDialog(KGLAbstractWindow *pOwner)
{
    KSystem::KString strCaption;
    m_vm.GetApplicationName(strCaption);
    m_pOwner = pOwner;
    if (m_bUpdateMode)
    {
        // Update mode works on an existing installation; without one a message is shown and no
        // dialog opens.
        if (!IsInstalled(m_strInstallFolder))
        {
            const KSystem::KString strText = strCaption + L"のインストール情報が見つかりません。";
            KSystem::ShowMessageBox(Text(strText), kErrorCaption, KSystem::boxOK, pOwner);
            return 0;
        }
    }
    const uintptr_t nSelf = reinterpret_cast<uintptr_t>(this);
    typedef KSystem::KCustomDialog D;
    // The table is built for each call because captions depend on the language and the handlers
    // need nSelf. Both progress items carry ProgressSteps, the same constant to which InstallEntry
    // scales its byte counts.
    const D::ItemInfo items[] = {
        {nullptr, D::kindGroupBox, 0x21, 0, 0, Localized(L"Install destination", L"インストール先"), 0, 0, 0, nullptr,
         0},
        {kEditFolder, D::kindEdit, 0x400, 0, 320, L"", 0, 0, 0, nullptr, 0},
        {kButtonBrowse, D::kindButton, 0x1, 0, 0, Localized(L"Browse", L"参照"), 0, 0, 0, &OnBrowseItem, nSelf},
        {kCheckDesktop, D::kindCheckBox, 0x1, 0, 0,
         Localized(L"Create shortcut on the Desktop", L"デスクトップにショートカットを作成する"), 1, 0, 0, nullptr, 0},
        {kCheckStartMenu, D::kindCheckBox, 0x4, 0, 0,
         Localized(L"Create shortcut into Start Menu", L"スタートメニューに登録する"), 1, 0, 0, nullptr, 0},
        {nullptr, 0, 0x1, 0, 0, L"", 0, 0, 0, nullptr, 0},
        {nullptr, D::kindGroupBox, 0x21, 0, 0, Localized(L"Progress", L"進行状況"), 0, 0, 0, nullptr, 0},
        {nullptr, D::kindText, 0x1, 0, 0, Localized(L"Total progress", L"全体の進行状況"), 0, 0, 0, nullptr, 0},
        {kProgressTotal, D::kindProgress, 0x401, 0, 380, L"", 0, 0, ProgressSteps, nullptr, 0},
        {kTextFile, D::kindText, 0x401, 0, 380, Localized(L"Current file", L"現在のファイル"), 0, 0, 0, nullptr, 0},
        {kProgressFile, D::kindProgress, 0x404, 0, 380, L"", 0, 0, ProgressSteps, nullptr, 0},
        {nullptr, 0, 0x1, 0, 0, L"", 0, 0, 0, nullptr, 0},
        {kButtonInstall, D::kindButton, 0x10, 0, 0, Localized(L"Install", L"インストール"), 0, 0, 0, &OnInstallItem,
         nSelf},
        {kButtonCancel, D::kindButton, 0x211, 0, 0, Localized(L"Cancel", L"キャンセル"), 0, 0, 0, &OnCancelItem, nSelf},
    };
    KSystem::KCustomDialog dialog;
    dialog.SetCaption(Text(strCaption));
    dialog.SetItems(items, static_cast<int>(sizeof(items) / sizeof(items[0])));
    if (m_bUpdateMode)
    {
        // Clearing both check boxes matters beyond the looks: OnInstall reads them back, so an
        // update creates no shortcuts.
        dialog.SetItemText(kEditFolder, Text(m_strInstallFolder));
        dialog.SetItemInteger(kCheckDesktop, 0);
        dialog.SetItemInteger(kCheckStartMenu, 0);
    }
    else
    {
        KSystem::KString strProgramFiles;
        KSystem::KFile::GetDefaultDirectory(strProgramFiles, L"WindowsProgramFiles");
        // With brand "Brand" and application "App" the proposal is the program files folder
        // followed by "Brand\App"; an empty brand name simply drops out, because Join returns the
        // other half.
        const KSystem::KString strFolder = Join(Join(strProgramFiles, m_strBrandName), m_strApplicationName);
        dialog.SetItemText(kEditFolder, Text(strFolder));
    }
    dialog.SetListener(this);
    // Stored before DoModal, because the handlers and the installation thread need the dialog
    // while that call is still running.
    __atomic_store_n(&m_pDialog, &dialog, __ATOMIC_RELEASE);
    dialog.DoModal(pOwner);
    // The installation thread ends the dialog as its last use of it, but
    // still clears its flag afterwards.
    while (IsRunning())
        Sleep(10);
    // The dialog is a local object, so the pointer is cleared after the thread has finished and
    // before the object goes out of scope.
    __atomic_store_n(&m_pDialog, static_cast<KSystem::KCustomDialog *>(nullptr), __ATOMIC_RELEASE);
    return 0;
}

// In update mode the folder is fixed and shortcuts are not offered, so the items that would change
// them are locked.
void KGLInstallerApplication::OnInitDialog(KSystem::KCustomDialog *pDialog)
{
    if (!m_bUpdateMode)
        return;
    pDialog->EnableItem(kEditFolder, false);
    pDialog->EnableItem(kButtonBrowse, false);
    pDialog->EnableItem(kCheckDesktop, false);
    pDialog->EnableItem(kCheckStartMenu, false);
}

// Completes a chosen folder so that it ends in the application's own folder without doubling a
// part. With brand "Brand" and application "App", "D:\Brand" becomes "D:\Brand\App", "D:\App"
// stays as it is, and "D:\Tools" becomes "D:\Tools\Brand\App".
KSystem::KString KGLInstallerApplication::CompleteInstallFolder(const wchar_t *pwszChosen) const
{
    const KSystem::KString strChosen = pwszChosen;
    if (EndsWithComponent(strChosen, m_strBrandName))
        return Join(strChosen, m_strApplicationName);
    if (EndsWithComponent(strChosen, m_strApplicationName))
        return strChosen;
    return Join(Join(strChosen, m_strBrandName), m_strApplicationName);
}

bool KGLInstallerApplication::OnBrowse()
{
    KSystem::KCustomDialog *pDialog = GetDialog();
    if (pDialog == nullptr)
        return true;
    pDialog->UpdateItemValues();
    const wchar_t *pwszTitle = Localized(L"Install destination", L"インストール先");
    KSystem::KString strChosen;
    // A result of 0 means that a folder was chosen; otherwise the edit field keeps its text.
    if (KSystem::BrowseFolder(strChosen, pwszTitle != nullptr ? pwszTitle : L"ディレクトリ選択",
                              pDialog->GetItemText(kEditFolder), pDialog->GetWindowHandle()) == 0)
        pDialog->SetItemText(kEditFolder, Text(CompleteInstallFolder(Text(strChosen))));
    return true;
}

// Takes the choices over from the dialog, locks the items and starts the thread. The members are
// written before the thread begins, so InstallFiles can read them without a lock.
bool KGLInstallerApplication::OnInstall()
{
    KSystem::KCustomDialog *pDialog = GetDialog();
    // A second press during a run is swallowed here, so two threads never work on the same
    // members.
    if (pDialog == nullptr || IsRunning())
        return true;
    pDialog->UpdateItemValues();
    pDialog->EnableItem(kEditFolder, false);
    pDialog->EnableItem(kButtonBrowse, false);
    pDialog->EnableItem(kCheckDesktop, false);
    pDialog->EnableItem(kCheckStartMenu, false);
    pDialog->EnableItem(kButtonInstall, false);
    m_strInstallFolder = pDialog->GetItemText(kEditFolder);
    // Trailing separators are dropped down to three units, so "D:\App\" becomes "D:\App" while
    // "D:\" stays a root.
    while (m_strInstallFolder.GetLength() > 3 && IsSeparator(m_strInstallFolder.CharLastCodeAt(0)))
        m_strInstallFolder.ChopRight(1);
    m_bDesktopShortcuts = pDialog->GetItemInteger(kCheckDesktop) != 0;
    m_bStartMenuShortcuts = pDialog->GetItemInteger(kCheckStartMenu) != 0;
    __atomic_store_n(&m_bCancelRequested, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    // The flag is raised before the thread starts. Raised afterwards, it could overwrite the
    // thread's own clearing and leave RunInstallDialog waiting for ever.
    __atomic_store_n(&m_bRunning, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
    if (KSystem::KThread::BeginStockThread(&InstallThread, this) == nullptr)
    {
        // No thread will clear the flag in this case, so it is taken back here before the dialog
        // ends.
        __atomic_store_n(&m_bRunning, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
        pDialog->EndDialog(1);
    }
    return true;
}

// During a run this only leaves a request, which the copy loops look at after each block; the
// dialog stays open until the thread ends it. The result is true while a run is on and false
// otherwise.
bool KGLInstallerApplication::OnCancel()
{
    if (IsRunning())
    {
        __atomic_store_n(&m_bCancelRequested, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
        return true;
    }
    return false;
}

// Closing the window is treated like the Cancel button, so it cannot remove the dialog from under
// a running installation.
bool KGLInstallerApplication::OnQueryClose(KSystem::KCustomDialog *)
{
    return OnCancel();
}

bool KGLInstallerApplication::OnClose(KSystem::KCustomDialog *pDialog)
{
    return OnQueryClose(pDialog);
}

// ---- The installation ------------------------------------------------------------

void KGLInstallerApplication::InstallFiles()
{
    KSystem::KCustomDialog *pDialog = GetDialog();
    PendingRenameList pending;
    // The log is emptied and then filled from the file of an earlier installation, so the entries
    // of this run join the ones already there.
    m_setupLog.Clear();
    const KSystem::KString strLogPath = Join(m_strInstallFolder, m_strLogFileName);
    if (m_strLogFileName.GetLength() != 0)
        m_setupLog.Load(Text(strLogPath)); // a missing log is no error
    m_setupLog.GetDirectory(Text(m_strInstallFolder));

    // 0 means go on, 1 a failure that InstallEntry has already shown, and 2 a cancellation, which
    // is announced further down. Any value other than 0 stops both loops.
    int nOutcome = 0;
    uint64_t nDoneTotal = 0;
    for (size_t nSet = 0; nSet < m_fileSets.size() && nOutcome == 0; ++nSet)
    {
        FileSet &set = *m_fileSets[nSet];
        m_setupLog.GetDirectory(Text(Join(m_strInstallFolder, set.m_strDestination)));
        for (size_t nEntry = 0; nEntry < set.m_entries.size() && nOutcome == 0; ++nEntry)
            nOutcome = InstallEntry(set, set.m_entries[nEntry], nDoneTotal, pending);
    }
    // Done whatever the outcome, since files already replaced must not be removed by an operation
    // still scheduled for the next start.
    if (pending.m_bChanged)
        UpdatePendingRenames(pending);

    pDialog->SetItemText(kTextFile, L"");
    pDialog->SetItemInteger(kProgressFile, 0);
    pDialog->SetItemInteger(kProgressTotal, 0);
    // The log is written before the outcome is looked at, so a failed or cancelled run also leaves
    // a record of the files it touched. The log file is listed in itself.
    if (m_strLogFileName.GetLength() != 0)
    {
        m_setupLog.AddFile(Text(strLogPath));
        m_setupLog.Save(Text(strLogPath));
    }
    KSystem::KString strCaption;
    m_vm.GetApplicationName(strCaption);
    if (nOutcome != 0)
    {
        if (nOutcome == 2)
            Box(L"インストールはキャンセルされました", Text(strCaption), KSystem::boxOK);
        pDialog->EndDialog(1);
        // Cleared last, because RunInstallDialog may return as soon as it sees the flag at 0, and
        // its dialog is gone then.
        __atomic_store_n(&m_bRunning, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
        return;
    }

    pDialog->SetItemText(kTextFile, L"ショートカットを作成しています…");
    KSystem::KXMLDocument &document = m_vm.GetDocument();
    if (m_bDesktopShortcuts)
    {
        KSystem::KString strDesktop;
        KSystem::KFile::GetDefaultDirectory(strDesktop, L"WindowsDesktop");
        // A configuration without this element gives null, which CreateShortcuts takes as nothing
        // to do.
        CreateShortcuts(Text(strDesktop), document.GetElementByPath(L"dorvane\\install\\desktop"));
    }
    if (m_bStartMenuShortcuts)
    {
        KSystem::KString strStartMenu;
        KSystem::KFile::GetDefaultDirectory(strStartMenu, L"WindowsStartMenu");
        // Start menu links go two levels down, brand then application, and both folders are
        // entered in the log before the links themselves.
        const KSystem::KString strBrandFolder = Join(strStartMenu, m_strBrandName);
        const KSystem::KString strAppFolder = Join(strBrandFolder, m_strApplicationName);
        m_setupLog.GetDirectory(Text(strBrandFolder));
        m_setupLog.GetDirectory(Text(strAppFolder));
        CreateShortcuts(Text(strAppFolder), document.GetElementByPath(L"dorvane\\install\\start_menu"));
    }
    // Saved a second time because the shortcuts were added after the first save.
    if (m_strLogFileName.GetLength() != 0)
        m_setupLog.Save(Text(strLogPath));
    if (!m_bUpdateMode)
    {
        KSystem::KString strUninstall;
        // The path is put in quotes because it may contain spaces, as under "Program Files".
        // Without an uninstaller name the text stays empty and null is passed, so no
        // UninstallString is written.
        if (m_strUninstallerName.GetLength() != 0)
            strUninstall = KSystem::KString(L"\"") + Join(m_strInstallFolder, m_strUninstallerName) + L"\"";
        WriteUninstallEntry(Text(m_strRegistryName), Text(m_strApplicationName),
                            strUninstall.GetLength() != 0 ? Text(strUninstall) : nullptr, Text(m_strInstallFolder),
                            m_strBrandName.GetLength() != 0 ? Text(m_strBrandName) : nullptr);
    }
    RunShellItems();
    Box(L"インストールが完了しました", Text(strCaption), KSystem::boxOK);
    pDialog->EndDialog(0);
    __atomic_store_n(&m_bRunning, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
}

// Installs one file: it checks the target, opens the source, deciphers and enciphers as the set
// asks, copies block by block, and verifies what came from the network. Returns 0 when done, 1
// after a failure the user has been told of, and 2 when cancelled. nDoneTotal runs on across
// entries and sets to feed the total progress bar.
int KGLInstallerApplication::InstallEntry(FileSet &set, const FileEntry &entry, uint64_t &nDoneTotal,
                                          PendingRenameList &pending)
{
    KSystem::KCustomDialog *pDialog = GetDialog();
    // An online source is a URL and is joined with "/", while Join would insert a backslash.
    const KSystem::KString strSource =
        set.m_bOnline ? set.m_strSourceFolder + L"/" + entry.m_strPath : Join(set.m_strSourceFolder, entry.m_strPath);
    const KSystem::KString strDestination = Join(Join(m_strInstallFolder, set.m_strDestination), entry.m_strPath);
    pDialog->SetItemText(kTextFile, Text(entry.m_strPath));
    pDialog->SetItemInteger(kProgressFile, 0);
    // Entry paths come from listings and archives, destinations from the
    // configuration: none may lead out of the installation folder.
    if (!IsPathInsideFolder(Text(strDestination), Text(m_strInstallFolder), false))
    {
        // An entry such as "..\x.dll" ends here through its dot segment. The false argument also
        // refuses a path equal to the installation folder itself.
        Box(kWriteFailed, kErrorCaption, KSystem::boxOK);
        return 1;
    }
    // Without a well-formed digest the download could not be verified afterwards, so nothing is
    // requested at all.
    if (set.m_bOnline && !IsHexDigest(set.m_strSha256))
    {
        Box(kOnlineOpenFailed, kErrorCaption, KSystem::boxOK);
        return 1;
    }

    // Declared ahead of the first open, so that every early return below closes whatever is open
    // by then.
    CopyFiles files;
    const int nRead = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
    // Each Retry goes through the whole opening again; the loop is left with a source or through
    // the return.
    for (;;)
    {
        if (set.m_pArchive != nullptr)
        {
            // The archive streams one entry of its current directory.
            const KSystem::KString strPath = strSource;
            // The path is split at the file name: "data\img\a.png" gives index 9, the folder
            // "data\img" once its trailing separator is cut, and the name "a.png".
            const int nName = strPath.GetFileNameIndex();
            KSystem::KString strFolder = strPath.Left(nName);
            while (strFolder.GetLength() > 0 && IsSeparator(strFolder.CharLastCodeAt(0)))
                strFolder.ChopRight(1);
            // The lookup has to come first, because openInCurrentDirectory makes OpenFile depend
            // on the directory selected by it.
            if (set.m_pArchive->FindDirectory(Text(strFolder)) != nullptr)
                files.m_pSource = set.m_pArchive->OpenFile(strPath.GetFileNamePart(),
                                                           nRead | Qorda::KGLArchiveFile::openInCurrentDirectory);
        }
        else if (set.m_bOnline)
        {
            // The response itself, whatever its status: a refused request
            // is told apart from a file that does not open.
            KSystem::KHttpFile *pHttpFile = new KSystem::KHttpFile;
            if (pHttpFile->Request(Text(strSource), nullptr, nullptr, -1, nullptr, 1) == 0)
                files.m_pSource = pHttpFile;
            else
                delete pHttpFile;
        }
        else
            files.m_pSource = OpenShellFile(Text(strSource), nRead);
        if (files.m_pSource != nullptr)
            break;
        const KSystem::KString strText =
            set.m_bOnline ? KSystem::KString(kOnlineOpenFailed) : strSource + L" を開けませんでした";
        if (Box(Text(strText), kErrorCaption, KSystem::boxRetryCancel) != KSystem::resultRetry)
            return 1;
    }
    // The object is asked rather than m_bOnline, because OpenShellFile also goes through URL
    // schemes, so a set not marked online may be read over HTTP too.
    KSystem::KHttpFileInterface *pHttp = KSystem::TypedCast<KSystem::KHttpFileInterface>(files.m_pSource);
    if (pHttp != nullptr)
    {
        int32_t nStatus = 0;
        if (pHttp->QueryStatusCode(nStatus) != 0 || nStatus != 200)
        {
            Box(L"オンラインファイルへ接続できませんでした。", kErrorCaption, KSystem::boxOK);
            return 1;
        }
    }
    // What the network sent is hashed as it arrives.
    Sha256 hash;
    // Set once the raw bytes went into the hash during buffering. The copy loop then sees
    // deciphered bytes, which must not be added, as the digest covers the data as it was sent.
    bool bHashed = false;
    if (set.m_bDecrypt)
    {
        // The decipherer is given a source that can seek, so a network or other forward-only
        // source is first collected whole in memory.
        if (set.m_bOnline || !files.m_pSource->IsSeekable())
        {
            std::unique_ptr<KSystem::KSmartBuffer> pBuffer(new KSystem::KSmartBuffer);
            const uint64_t nLength = files.m_pSource->GetLength();
            // Both 0 and the all-ones value count as no announced length; then there is no
            // progress to show and no total to check.
            const bool bKnown = nLength != 0 && nLength != ~0ull;
            const KSystem::KString strShown = KSystem::KString(L"ダウンロードしています…") + entry.m_strPath;
            pDialog->SetItemText(kTextFile, Text(strShown));
            std::unique_ptr<uint8_t[]> pBlock(new uint8_t[BlockSize]);
            uint64_t nDone = 0;
            for (;;)
            {
                const uint32_t n = files.m_pSource->Read(pBlock.get(), BlockSize);
                if (n == 0)
                    break;
                hash.Add(pBlock.get(), n);
                if (pBuffer->Write(pBlock.get(), n) != n)
                {
                    Box(kReadFailed, kErrorCaption, KSystem::boxOK);
                    return 1;
                }
                nDone += n;
                if (bKnown)
                    pDialog->SetItemInteger(kProgressFile, static_cast<int>(nDone * ProgressSteps / nLength));
                // Nothing has been written at this point, so returning is enough; the CopyFiles
                // destructor closes the source.
                if (__atomic_load_n(&m_bCancelRequested, __ATOMIC_ACQUIRE) != 0)
                    return 2;
            }
            // A connection that breaks off looks like a normal end to Read, so only the comparison
            // with the announced length reveals it.
            if (bKnown && nDone != nLength)
            {
                Box(kDownloadBroken, kErrorCaption, KSystem::boxOK);
                return 1;
            }
            bHashed = true;
            pDialog->SetItemText(kTextFile, Text(entry.m_strPath));
            pDialog->SetItemInteger(kProgressFile, 0);
            // Writing left the buffer at its end; the decipherer has to start from the first byte.
            pBuffer->Seek(0, 0);
            // The drained source is closed before the buffer takes its place, and release passes
            // the buffer's ownership to files.
            delete files.m_pSource;
            files.m_pSource = pBuffer.release();
        }
        Qorda::KGLDecrypt32File *pDecipher = new Qorda::KGLDecrypt32File;
        KSystem::KFileInterface *pRaw = files.m_pSource;
        // The true argument to Open hands pRaw over, so the member is nulled first; otherwise
        // CopyFiles would delete the same file again.
        files.m_pSource = nullptr;
        if (pDecipher->Open(pRaw, true, Text(set.m_strPassword)) != 0)
        {
            delete pDecipher;
            Box(Text(strSource + L" を開けませんでした"), kErrorCaption, KSystem::boxOK);
            return 1;
        }
        files.m_pSource = pDecipher;
    }

    // An online file is written under a temporary name and takes its final
    // name only once its digest matched.
    const KSystem::KString strWritten = set.m_bOnline ? strDestination + L".download" : strDestination;
    for (;;)
    {
        // Missing folders on the way are made by the open itself. The loop lets the user free a
        // file that is in use and try again.
        files.m_pDestination = KSystem::KFile::NewOpen(Text(strWritten), KSystem::KFileOpener::openCreate |
                                                                             KSystem::KFileOpener::openWrite |
                                                                             KSystem::KFileOpener::openMakeDirectories);
        if (files.m_pDestination != nullptr)
            break;
        if (Box(Text(strWritten + L" を開けませんでした"), kErrorCaption, KSystem::boxRetryCancel) !=
            KSystem::resultRetry)
            return 1;
    }
    if (set.m_bEncrypt)
    {
        files.m_pEncipherer = new Qorda::KGLEncrypt32FileWriter;
        // The machine's UID text serves as the password, so reading the installed file back needs
        // the same text.
        const KSystem::KString strUID = GetLocalMachineUID();
        KSystem::KFileInterface *pDestination = files.m_pDestination;
        // Ownership moves to the encipherer, as with the decipherer above, and Output then returns
        // the encipherer.
        files.m_pDestination = nullptr;
        if (files.m_pEncipherer->Open(pDestination, true, Text(strUID)) != 0)
        {
            Box(kWriteFailed, kErrorCaption, KSystem::boxOK);
            return 1;
        }
    }
    // Logged before the first byte is copied, so a file left half written is in the log as well.
    // The final name is entered, not the temporary one.
    m_setupLog.AddFile(Text(strDestination));

    // The copy: an announced length must be met; without one (or with 0 from
    // the network) the copy runs to the source's end.
    const uint64_t nLength = files.m_pSource->GetLength();
    // A length of 0 counts as real for a local or deciphered source: the loop is then skipped and
    // an empty file results. From a plain HTTP source it counts as unknown.
    const bool bKnown = nLength != ~0ull && !(nLength == 0 && pHttp != nullptr && !set.m_bDecrypt);
    std::unique_ptr<uint8_t[]> pBlock(new uint8_t[BlockSize]);
    uint64_t nDone = 0;
    int nResult = 0;
    while (!bKnown || nDone < nLength)
    {
        const uint64_t nBlock = BlockSize;
        // The last read asks only for the remainder, so a known length is never overrun even if
        // the source holds more.
        const uint32_t nWant = static_cast<uint32_t>(bKnown && nLength - nDone < nBlock ? nLength - nDone : nBlock);
        const uint32_t n = files.m_pSource->Read(pBlock.get(), nWant);
        if (n == 0)
        {
            // An end of data is the normal finish when the length is unknown, but a failure when
            // bytes are still owed.
            if (!bKnown)
                break;
            Box(pHttp != nullptr ? kDownloadBroken : kReadFailed, kErrorCaption, KSystem::boxOK);
            nResult = 1;
            break;
        }
        // Without buffering, the bytes read here are the bytes sent, so they are hashed on the way
        // through.
        if (!bHashed)
            hash.Add(pBlock.get(), n);
        if (files.Output()->Write(pBlock.get(), n) != n)
        {
            Box(kWriteFailed, kErrorCaption, KSystem::boxOK);
            nResult = 1;
            break;
        }
        nDone += n;
        nDoneTotal += n;
        if (bKnown && nLength != 0)
            pDialog->SetItemInteger(kProgressFile, static_cast<int>(nDone * ProgressSteps / nLength));
        if (m_nTotalSize != 0)
        {
            // More bytes may be copied than m_nTotalSize foresaw; with a total of 1000 and 1200
            // copied, 1000 is shown and the bar stays at ProgressSteps.
            const uint64_t nShown = nDoneTotal < m_nTotalSize ? nDoneTotal : m_nTotalSize;
            pDialog->SetItemInteger(kProgressTotal, static_cast<int>(nShown * ProgressSteps / m_nTotalSize));
        }
        // Looked at after the block is written, so a request takes effect within one block. One
        // made during the last block still counts, and the result is 2.
        if (__atomic_load_n(&m_bCancelRequested, __ATOMIC_ACQUIRE) != 0)
        {
            nResult = 2;
            break;
        }
    }
    // Closed explicitly because deleting could not report a failure. Close runs whatever nResult
    // is, but the message appears only when no earlier result stands.
    if (files.m_pEncipherer != nullptr && files.m_pEncipherer->Close() != 0 && nResult == 0)
    {
        Box(kWriteFailed, kErrorCaption, KSystem::boxOK);
        nResult = 1;
    }
    delete files.m_pEncipherer;
    files.m_pEncipherer = nullptr;
    // The handle has to be gone before the rename or deletion below, which Windows would normally
    // refuse on a file still open.
    delete files.m_pDestination;
    files.m_pDestination = nullptr;

    if (set.m_bOnline)
    {
        // The digest is compared before the rename, so a mismatch leaves a file already at the
        // destination as it was.
        if (nResult == 0 && !hash.Matches(set.m_strSha256))
        {
            Box(kOnlineOpenFailed, kErrorCaption, KSystem::boxOK);
            nResult = 1;
        }
        // An existing file of that name is replaced, which an update relies on.
        if (nResult == 0 && !MoveFileExW(Text(strWritten), Text(strDestination), MOVEFILE_REPLACE_EXISTING))
        {
            Box(kWriteFailed, kErrorCaption, KSystem::boxOK);
            nResult = 1;
        }
        // An unchecked download never stays.
        if (nResult != 0)
            DeleteFileW(Text(strWritten));
    }
    // A local copy that failed has still created or overwritten its destination, so it counts as
    // written. A failed online copy only touched the temporary name and does not.
    if (nResult == 0 || !set.m_bOnline)
    {
        // Stored in full form because the system's list holds full paths, and UpdatePendingRenames
        // compares the two as text.
        pending.m_written.push_back(CanonicalPath(Text(strDestination)));
        pending.m_bChanged = true;
    }
    return nResult;
}

// Takes operations on files just installed off the system's list for the next start. It gives up
// without a message when the key cannot be opened or read, and the installation goes on.
void KGLInstallerApplication::UpdatePendingRenames(PendingRenameList &pending)
{
    KSystem::KRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kSessionManager, KEY_ALL_ACCESS) != 0)
        return;
    KSystem::KStringGroupList groups;
    if (key.GetPendingFileRenameOperations(groups) != 0)
        return;
    bool bRemoved = false;
    // Runs from the back so that RemoveAt does not shift groups still to be visited. With three
    // groups i takes 2, 1 and 0, and the test before the decrement keeps the unsigned index from
    // wrapping.
    for (uint32_t i = groups.GetLength(); i-- > 0;)
    {
        KSystem::KStringGroup *pGroup = groups[i];
        if (pGroup == nullptr || pGroup->GetLength() == 0 || (*pGroup)[0] == nullptr)
            continue;
        const wchar_t *pwszFirst = Text(*(*pGroup)[0]);
        if (wcsncmp(pwszFirst, L"\\??\\", 4) == 0)
            pwszFirst += 4;
        for (const KSystem::KString &strWritten : pending.m_written)
            if (strWritten.GetLength() != 0 && EqualNoCase(pwszFirst, Text(strWritten)))
            {
                // The whole group goes, source and target together, and the break is needed
                // because index i now names another group or none.
                groups.RemoveAt(i, 1);
                bRemoved = true;
                break;
            }
    }
    // The value is written back only after a removal, so an unaffected list is left alone.
    if (bRemoved)
        key.SetPendingFileRenameOperations(groups);
}

// ---- After the copy --------------------------------------------------------------

void KGLInstallerApplication::CreateShortcuts(const wchar_t *pwszFolder, KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return;
    const KSystem::KString strFolder = pwszFolder;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pShortcut = pElement->GetChildAt(i);
        // Only direct children that are `shortcut` elements count; other nodes are passed over.
        if (pShortcut == nullptr || pShortcut->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pShortcut->GetTag().Compare(L"shortcut") != 0)
            continue;
        const KSystem::KString strName = pShortcut->GetAttrString(L"name", L"");
        // The link's file name defaults to the shown name with ".lnk" added, so name "Tool" gives
        // "Tool.lnk"; a file attribute replaces that whole name, extension included.
        const KSystem::KString strFile = pShortcut->GetAttrString(L"file", Text(strName + L".lnk"));
        const KSystem::KString strLink = pShortcut->GetAttrString(L"link", L"");
        const KSystem::KString strArguments = pShortcut->GetAttrString(L"arg", L"");
        const KSystem::KString strLinkFile = Join(strFolder, strFile);
        // The target is taken relative to the installation folder; an empty link attribute makes
        // it that folder itself.
        const KSystem::KString strTarget = Join(m_strInstallFolder, strLink);
        // Only links that were really saved enter the log.
        if (CreateShellLink(Text(strLinkFile), Text(strName), Text(strTarget), Text(strArguments)))
            m_setupLog.AddFile(Text(strLinkFile));
    }
}

// Builds the link through the shell's COM object and saves it through that object's IPersistFile
// side. The result is true only when the save succeeded; failures of the single settings before it
// are not looked at.
bool KGLInstallerApplication::CreateShellLink(const wchar_t *pwszLinkFile, const wchar_t *pwszDescription,
                                              const wchar_t *pwszTarget, const wchar_t *pwszArguments)
{
    const KSystem::KString strLinkFile = pwszLinkFile;
    const KSystem::KString strTarget = pwszTarget;
    KSystem::KString strLinkFolder = strLinkFile.GetFileDirectoryPart();
    KSystem::KString strWorking = strTarget.GetFileDirectoryPart();
    // The working folder is the target's own folder without a trailing separator, except for a
    // drive root, which keeps its three units.
    while (strWorking.GetLength() > 3 && IsSeparator(strWorking.CharLastCodeAt(0)))
        strWorking.ChopRight(1);
    // The folder must exist before Save, for example a start menu folder on a first installation.
    if (strLinkFolder.GetLength() != 0)
        KSystem::KFile::CreateDirectoryTree(Text(strLinkFolder));
    // UTF-16 throughout, so that paths outside the system code page stay
    // whole.
    const HRESULT hrInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool bSaved = false;
    IShellLinkW *pLink = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void **>(&pLink))))
    {
        pLink->SetPath(Text(strTarget));
        pLink->SetDescription(pwszDescription != nullptr ? pwszDescription : L"");
        pLink->SetWorkingDirectory(Text(strWorking));
        if (pwszArguments != nullptr && pwszArguments[0] != 0)
            pLink->SetArguments(pwszArguments);
        // The second interface holds its own reference, so each of the two is released separately.
        IPersistFile *pFile = nullptr;
        if (SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&pFile))))
        {
            bSaved = SUCCEEDED(pFile->Save(Text(strLinkFile), TRUE));
            pFile->Release();
        }
        pLink->Release();
    }
    // Every successful CoInitializeEx needs its own CoUninitialize, also when COM was already
    // running on this thread. After a failure, such as a different threading model, the call must
    // not be balanced.
    if (SUCCEEDED(hrInit))
        CoUninitialize();
    return bSaved;
}

// Writes the entry from which Windows lists installed programs. A null argument leaves its value
// unwritten, and if the key cannot be made the method returns without a message.
void KGLInstallerApplication::WriteUninstallEntry(const wchar_t *pwszRegistryName, const wchar_t *pwszDisplayName,
                                                  const wchar_t *pwszUninstallString, const wchar_t *pwszLocation,
                                                  const wchar_t *pwszPublisher)
{
    KSystem::KRegistryKey key;
    const KSystem::KString strKey = KSystem::KString(kUninstallKey) + pwszRegistryName;
    if (key.Create(Text(strKey)) != 0)
        return;
    if (pwszDisplayName != nullptr)
        key.SetString(L"DisplayName", pwszDisplayName);
    if (pwszUninstallString != nullptr)
        key.SetString(L"UninstallString", pwszUninstallString);
    if (pwszLocation != nullptr)
        key.SetString(L"InstallLocation", pwszLocation);
    if (pwszPublisher != nullptr)
        key.SetString(L"Publisher", pwszPublisher);
}

// Opens the files that the configuration names, as the last step before the closing message and
// only after a successful copy.
void KGLInstallerApplication::RunShellItems()
{
    KSystem::KXMLDocument *pShell = m_vm.GetDocument().GetElementByPath(L"dorvane\\install\\shell");
    if (pShell == nullptr)
        return;
    for (uint32_t i = 0; i < pShell->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pOpen = pShell->GetChildAt(i);
        if (pOpen == nullptr || pOpen->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pOpen->GetTag().Compare(L"open") != 0)
            continue;
        // Without a file attribute Join returns the folder alone, so the installation folder
        // itself is opened.
        const KSystem::KString strFile = Join(m_strInstallFolder, pOpen->GetAttrString(L"file", L""));
        // This is the KSystem function that opens a file through the shell, not
        // KovaraGL::OpenShellFile, which returns a file object. Its result is ignored, so one
        // failed item does not stop the others.
        KSystem::OpenShellFile(Text(strFile), nullptr, nullptr, 0, nullptr);
    }
}

} // namespace KovaraGL
