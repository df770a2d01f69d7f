/*
 * Carries out the updater's command line and its update run. ParseCommandLine stores the version,
 * mode, parent id and token in members, and Execute picks the update or the write server from
 * them. RunUpdate waits for the instance mutex, loads the version list and gives each selected
 * package to a KGLVersionDownloader. The downloader reports to this same object through the
 * listener methods, which build the texts of the progress dialog and pass a cancel back. Files
 * that stay in use are retried, then handed to the rename list, or the run fails.
 * StartUpdateCommand comes last, because it gives up the mutex that kept other instances out.
 */
#include "apps/kgl_updater_application.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_shell.h"

#include <string>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLUpdaterApplication, KovaraGL::KGLStdApplication,
                            KovaraGL::KGLVersionDownloader::DownloadListener)

namespace KovaraGL {

namespace {

const wchar_t kNoUpdate[] = L"更新はありません";
const wchar_t kNoVersionList[] = L"更新情報を取得できませんでした";
const wchar_t kEndApplication[] = L"アプリケーションを終了してください";
const wchar_t kReplaceFailed[] = L"ファイルの置き換えに失敗しました。";

// Turns a null buffer into an empty text. The pointer belongs to str, so with a temporary it is
// good only until the end of the full expression.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// One item of a command line: a quoted text, or a switch ('/' and a word of
// letters and underscores, so that a number may follow it at once), or a
// run of units up to the next space.
KSystem::KString NextItem(KSystem::KStringParser &parser)
{
    parser.PassSpace();
    const wchar_t *pText = parser.GetText();
    const uint32_t nStart = parser.GetIndex();
    const uint32_t nLength = parser.GetLength();
    // An empty item marks the end of the text, but an empty quoted item looks the same. The caller
    // therefore also checks the parser's index.
    if (nStart >= nLength)
        return KSystem::KString();
    const wchar_t cFirst = pText[nStart];
    if (cFirst == L'"' || cFirst == L'\'')
    {
        uint32_t nEnd = nStart + 1;
        while (nEnd < nLength && pText[nEnd] != cFirst)
            ++nEnd;
        // An unclosed quote runs to the end of the text; otherwise the index moves past the
        // closing one. For "a b" in quotes at index 0, nEnd is 4, the item has 3 units and parsing
        // goes on at 5.
        parser.SeekIndex(nEnd < nLength ? nEnd + 1 : nEnd);
        return KSystem::KString(pText + nStart + 1, static_cast<int>(nEnd - nStart - 1));
    }
    uint32_t nEnd = nStart + 1;
    if (cFirst == L'/')
    {
        // Stops at the first unit that is no letter or underscore: "/version12" gives "/version"
        // and leaves 12 for the number parser, and "/parent:77" leaves ":77" for SwitchValue.
        while (nEnd < nLength && ((pText[nEnd] >= L'a' && pText[nEnd] <= L'z') ||
                                  (pText[nEnd] >= L'A' && pText[nEnd] <= L'Z') || pText[nEnd] == L'_'))
            ++nEnd;
        // A switch followed by other units than a number or ':' is one item.
        if (nEnd < nLength && pText[nEnd] != L' ' && pText[nEnd] != L'\t' && pText[nEnd] != L':' &&
            !(pText[nEnd] >= L'0' && pText[nEnd] <= L'9') && pText[nEnd] != L'-')
            while (nEnd < nLength && pText[nEnd] != L' ' && pText[nEnd] != L'\t')
                ++nEnd;
    }
    else
        while (nEnd < nLength && pText[nEnd] != L' ' && pText[nEnd] != L'\t')
            ++nEnd;
    parser.SeekIndex(nEnd);
    return KSystem::KString(pText + nStart, static_cast<int>(nEnd - nStart));
}

// The value after a switch's ':' up to the next space; empty without one.
KSystem::KString SwitchValue(KSystem::KStringParser &parser)
{
    // Without a ':' the index stays where it is, so the next item is read as usual.
    if (parser.CurrentCharacter() != L':')
        return KSystem::KString();
    parser.GetCharacter();
    const wchar_t *pText = parser.GetText();
    const uint32_t nStart = parser.GetIndex();
    uint32_t nEnd = nStart;
    // Quotes have no meaning here, so a value cannot hold a space or a tab.
    while (nEnd < parser.GetLength() && pText[nEnd] != L' ' && pText[nEnd] != L'\t')
        ++nEnd;
    parser.SeekIndex(nEnd);
    return KSystem::KString(pText + nStart, static_cast<int>(nEnd - nStart));
}

// The pending replacements appended to the rename list file (created when
// missing), as the launcher reads it: 0, else 1.  The file is the
// installation's own, written as a plain file of the system.
int AppendToRenameList(KGLVersionDownloader &downloader, const wchar_t *pwszPath)
{
    KSystem::KXMLDocument list;
    KSystem::KFile *pExisting =
        KSystem::KFile::NewOpen(pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    if (pExisting != nullptr)
    {
        const int nRead = list.ReadDocument(*pExisting, &list);
        delete pExisting;
        // Stops before the file is opened for writing, so a list that cannot be parsed is not
        // replaced by one with only the new entries.
        if (nRead != 0)
            return KSystem::statusFailed;
    }
    KSystem::KXMLDocument *pList = list.GetOrAddElement(L"list");
    if (pList == nullptr)
        return KSystem::statusFailed;
    downloader.AppendRenameList(pList);
    KSystem::KFile *pFile =
        KSystem::KFile::NewOpen(pwszPath, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                              KSystem::KFileOpener::openMakeDirectories);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    // The result is kept until the file object is deleted, so the file is released on failure as
    // well.
    const int nResult = list.WriteDocument(*pFile);
    delete pFile;
    return nResult;
}

} // namespace

// ---- Construction and command line -----------------------------------------------

KGLUpdaterApplication::KGLUpdaterApplication()
    : m_nInstalledVersion(-1), m_bWriteServerMode(false), m_bDialogOpen(false), m_nFileIndex(0), m_nFileCount(0),
      m_nParentProcessId(0), m_hClientProcess(nullptr), m_hServerWindow(nullptr), m_hQueueEvent(nullptr),
      m_hQuitEvent(nullptr), m_pServerThread(nullptr), m_pServerProc(nullptr)
{
    m_szClassName[0] = 0;
    // The updater is the update: the environment's own check of the version
    // list, which would start another updater, is left out of its record.
    m_hook.m_pfnNewVersionDownloader = nullptr;
    m_hook.m_pfnLoadVersionList = nullptr;
    m_hook.m_pfnSelectPackages = nullptr;
    m_hook.m_pfnGetPackageInfo = nullptr;
}

KGLUpdaterApplication::~KGLUpdaterApplication()
{
    if (m_bDialogOpen)
        m_dialog.Close();
    if (m_hClientProcess != nullptr)
        CloseHandle(static_cast<HANDLE>(m_hClientProcess));
    if (m_hQueueEvent != nullptr)
        CloseHandle(static_cast<HANDLE>(m_hQueueEvent));
    if (m_hQuitEvent != nullptr)
        CloseHandle(static_cast<HANDLE>(m_hQuitEvent));
    // Both are null from the constructor on unless a server was set up, and delete accepts null.
    delete m_pServerThread;
    delete m_pServerProc;
}

// Unknown items are skipped and a repeated switch overrides the earlier one when its value is
// good. The result is 0 even for bad values, which leave the members as they were; a missing
// version shows up later as -1 in RunUpdate.
int KGLUpdaterApplication::ParseCommandLine(const wchar_t *pwszCommandLine)
{
    KSystem::KStringParser parser(pwszCommandLine != nullptr ? pwszCommandLine : L"");
    for (;;)
    {
        const KSystem::KString strItem = NextItem(parser);
        // Both tests are needed: an empty quoted item in the middle of the line must not end the
        // parsing.
        if (strItem.GetLength() == 0 && parser.IsIndexOverflow())
            break;
        if (strItem.CompareNoCase(L"/version") == 0)
        {
            parser.PassSpace();
            int nType = KSystem::KStringParser::numberDefault;
            const int64_t nVersion = parser.NextInteger(&nType, 0);
            if (nType != KSystem::KStringParser::numberInvalid)
                m_nInstalledVersion = nVersion;
        }
        else if (strItem.CompareNoCase(L"/write_server") == 0)
            m_bWriteServerMode = true;
        else if (strItem.CompareNoCase(L"/parent") == 0)
        {
            bool bFailed = false;
            const int64_t nId = SwitchValue(parser).AsInteger(10, false, &bFailed);
            // The range check keeps the cast to 32 bits from changing the id, and 0 remains the
            // mark for no parent.
            if (!bFailed && nId > 0 && nId <= 0xFFFFFFFFll)
                m_nParentProcessId = static_cast<uint32_t>(nId);
        }
        else if (strItem.CompareNoCase(L"/token") == 0)
        {
            // Parsed into a local first, so a text that is refused leaves m_token untouched.
            KGLWriteToken token;
            if (token.FromText(Text(SwitchValue(parser))))
                m_token = token;
        }
    }
    return 0;
}

KSystem::KString &KGLUpdaterApplication::GetEnvironmentFileName(KSystem::KString &strName)
{
    strName = L"updater.xml";
    return strName;
}

KSystem::KString &KGLUpdaterApplication::GetProfilePath(KSystem::KString &strPath)
{
    // The updater keeps no profile: without a path the base saves nothing and its accessors answer
    // null or their defaults.
    strPath = nullptr;
    return strPath;
}

int KGLUpdaterApplication::Execute()
{
    return m_bWriteServerMode ? RunWriteServer() : RunUpdate();
}

KSystem::KString KGLUpdaterApplication::GetProgramFolder()
{
    std::wstring name(MAX_PATH, L'\0');
    for (;;)
    {
        // A result equal to the buffer size means the path was cut, so the buffer doubles: 260,
        // 520 and so on up to 33280, where the test against 32768 gives up with an empty text.
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0)
            return KSystem::KString();
        if (n < name.size())
        {
            name.resize(n);
            break;
        }
        if (name.size() >= 32768)
            return KSystem::KString();
        name.assign(name.size() * 2, L'\0');
    }
    while (!name.empty() && !IsSeparator(name.back()))
        name.pop_back();
    return KSystem::KString(name.c_str(), static_cast<int>(name.size()));
}

KSystem::KString KGLUpdaterApplication::GetDestinationFolder() const
{
    KSystem::KString strFolder = m_strDestinationFolder.GetLength() != 0 ? m_strDestinationFolder : GetProgramFolder();
    // Trims final separators, but not below three units, so "C:\Game\" becomes "C:\Game" while the
    // root "C:\" keeps the separator it needs.
    while (strFolder.GetLength() > 3 && IsSeparator(strFolder.CharLastCodeAt(0)))
        strFolder.ChopRight(1);
    return strFolder;
}

// ---- The update run --------------------------------------------------------------

int KGLUpdaterApplication::ShowBox(const wchar_t *pwszText, int nKind)
{
    // While the progress dialog is open the box goes through it; otherwise it has no owner.
    if (m_bDialogOpen)
        return m_dialog.MessageBox(pwszText, Text(m_strCaption), nKind);
    return KSystem::ShowMessageBox(pwszText, Text(m_strCaption), nKind, nullptr);
}

bool KGLUpdaterApplication::WaitForApplicationEnd()
{
    uint64_t nStart = KSystem::GetMilliseconds();
    Sleep(100);
    // CheckOtherInstance keeps its handle even when it answers true, and it also answers true when
    // the mutex cannot be made, so that case waits and asks as well.
    while (CheckOtherInstance())
    {
        if (KSystem::GetMilliseconds() - nStart >= static_cast<uint64_t>(QuestionInterval))
        {
            if (ShowBox(kEndApplication, KSystem::boxOKCancel) == KSystem::resultCancel)
                return false;
            // The interval starts again after the answer, so the time the box was open does not
            // count towards the next question.
            nStart = KSystem::GetMilliseconds();
        }
        Sleep(100);
    }
    return true;
}

int KGLUpdaterApplication::ReplacePending(KGLVersionDownloader &downloader)
{
    for (;;)
    {
        // One round is ten tries with 100 ms before each, about a second. Only the Retry answer
        // starts another round; any other result gives up.
        for (int nAttempt = 0; nAttempt < ReplacementAttempts; ++nAttempt)
        {
            Sleep(100);
            if (downloader.RetryReplacement() == KGLVersionDownloader::replacementDone)
                return 0;
        }
        if (ShowBox(kReplaceFailed, KSystem::boxRetryCancel) != KSystem::resultRetry)
            return 1;
    }
}

int KGLUpdaterApplication::RunUpdate()
{
    // Read first, because every box from here on uses the caption, including the one in
    // WaitForApplicationEnd.
    m_vm.GetApplicationName(m_strCaption);
    if (!WaitForApplicationEnd())
        return -1;
    // A negative version means that no usable "/version" was given; 0 is accepted.
    if (m_nInstalledVersion < 0)
        return -1;
    Sleep(500);
    // A URL already in the member wins over the configuration.
    if (m_strUpdateURL.GetLength() == 0 && !m_vm.GetEnvironmentString(m_strUpdateURL, L"dorvane\\update\\url"))
    {
        ShowBox(kNoUpdate, KSystem::boxOK);
        return 0;
    }
    if (m_strLogFile.GetLength() == 0)
        m_vm.GetEnvironmentString(m_strLogFile, L"dorvane\\install\\log_file");

    KGLVersionDownloader downloader;
    if (downloader.LoadVersionList(Text(m_strUpdateURL)) != 0)
    {
        ShowBox(kNoVersionList, KSystem::boxOK);
        // Nothing has been changed at this point, so the configured command can still be started
        // after the message.
        return StartUpdateCommand();
    }
    KSystem::KArray<KSystem::KXMLDocument *> arrayPackages;
    if (downloader.SelectPackages(arrayPackages, m_nInstalledVersion) == 0)
    {
        ShowBox(kNoUpdate, KSystem::boxOK);
        return 0;
    }
    if (m_strLogFile.GetLength() != 0)
        downloader.LoadSetupFile(Text(m_strLogFile));
    const KSystem::KString strFolder = GetDestinationFolder();
    downloader.SetListener(this);
    m_dialog.SetCaption(Text(m_strCaption));
    // The run goes on when the dialog cannot be opened: ShowBox then uses plain boxes and
    // OnProgress never reports a cancel.
    m_bDialogOpen = m_dialog.Open(nullptr) == 0;

    bool bFailed = false;
    for (uint32_t i = 0; i < arrayPackages.GetLength() && !bFailed; ++i)
    {
        if (downloader.DownloadPackage(arrayPackages[i], Text(strFolder)) != 0)
        {
            bFailed = true;
            break;
        }
        if (downloader.HasPendingReplacements() && ReplacePending(downloader) != 0)
        {
            // The files still in use: the launcher completes them at the
            // next start when the configuration names its rename list;
            // without one the run ends here, so that the game never starts
            // with a mix of old and new files.
            KSystem::KString strRenameList;
            if (m_vm.GetEnvironmentString(strRenameList, L"dorvane\\update\\rename_list") &&
                strRenameList.GetLength() != 0)
            {
                // The pending files are forgotten only once the rename list is written. If that
                // fails they are discarded and the run counts as failed.
                if (AppendToRenameList(downloader, Text(strRenameList)) == 0)
                    downloader.ForgetReplacement();
                else
                {
                    downloader.DiscardReplacement();
                    bFailed = true;
                }
            }
            else
            {
                downloader.DiscardReplacement();
                bFailed = true;
            }
        }
        // Saved after each package rather than once at the end, so a later failure does not lose
        // the record of those already installed.
        if (m_strLogFile.GetLength() != 0)
            downloader.SaveSetupFile(Text(m_strLogFile));
    }
    // Detached before the dialog closes, so that no later report reaches a closed dialog.
    downloader.SetListener(nullptr);
    if (m_bDialogOpen)
        m_dialog.Close();
    m_bDialogOpen = false;
    // After a failure the command is not started.
    if (bFailed)
        return -1;
    return StartUpdateCommand();
}

int KGLUpdaterApplication::StartUpdateCommand()
{
    if (m_strUpdateCommand.GetLength() == 0 && !m_vm.GetEnvironmentString(m_strUpdateCommand, L"dorvane\\update\\cmd"))
        return -1;
    if (m_strUpdateCommand.GetLength() == 0)
        return -1;
    KSystem::KString strProgram, strParameters;
    KSystem::KEnvironment::SplitCommand(m_strUpdateCommand, strProgram, strParameters);
    // Must come before the start: a started program that checks the same mutex would otherwise
    // find this process holding it and take it for another instance.
    CloseInstanceMutex();
    // With parameters, these go first and the program second; without them, the program itself is
    // what the shell opens.
    const int nShell = strParameters.GetLength() != 0
                           ? KSystem::OpenShellFile(Text(strParameters), Text(strProgram), nullptr, 0, nullptr)
                           : KSystem::OpenShellFile(Text(strProgram), nullptr, nullptr, 0, nullptr);
    // The shell call answers 0 on failure, the reverse of the results used here.
    return nShell == 0 ? -1 : 0;
}

// ---- The listener face -----------------------------------------------------------

void KGLUpdaterApplication::OnBeginFile(const wchar_t *pwszPackage, int nIndex, int nCount, uint64_t, uint64_t,
                                        const wchar_t *, const wchar_t *pwszPath, const wchar_t *)
{
    m_strPackageName = pwszPackage;
    const KSystem::KString strPath(pwszPath != nullptr ? pwszPath : L"");
    m_strFileName = strPath.GetFileNamePart();
    m_nFileIndex = nIndex;
    m_nFileCount = nCount;
    // Builds the fixed part of the message, which OnProgress extends. nIndex counts from 0, so
    // index 2 of 5 in package "Data" shows "Data [3/5 files]" with the file name on the next line.
    m_strProgressText = m_strPackageName;
    KSystem::KString strNumber;
    m_strProgressText.AppendText(L" [");
    strNumber.SetInteger(static_cast<int64_t>(nIndex) + 1);
    m_strProgressText += strNumber;
    m_strProgressText.AppendChar(L'/');
    strNumber.SetInteger(nCount);
    m_strProgressText += strNumber;
    m_strProgressText.AppendText(L" files]\n");
    m_strProgressText += m_strFileName;
    m_strProgressMessage = m_strProgressText;
    m_dialog.SetMessage(Text(m_strProgressText));
}

// Nothing to undo, as the next OnBeginFile builds the text anew.
void KGLUpdaterApplication::OnEndFile() {}

int KGLUpdaterApplication::OnProgress(uint64_t nDone, uint64_t nSize)
{
    // Starts again from the fixed part, so the sizes of earlier calls do not pile up. They are
    // whole KB rounded down: 1536 bytes show as 1.
    m_strProgressMessage = m_strProgressText;
    KSystem::KString strNumber;
    m_strProgressMessage.AppendText(L" [");
    strNumber.SetInteger(static_cast<int64_t>(nDone / 1024));
    m_strProgressMessage += strNumber;
    m_strProgressMessage.AppendChar(L'/');
    strNumber.SetInteger(static_cast<int64_t>(nSize / 1024));
    m_strProgressMessage += strNumber;
    m_strProgressMessage.AppendText(L"KB]");
    m_dialog.SetMessage(Text(m_strProgressMessage));
    // Halves both values until the size is below 65536, so that the casts to 32 bits lose nothing
    // and the ratio stays nearly the same: 100000 of 200000 becomes 25000 of 50000.
    while (nSize >= 65536)
    {
        nDone /= 2;
        nSize /= 2;
    }
    m_dialog.SetStatus(static_cast<uint32_t>(nDone), static_cast<uint32_t>(nSize));
    // A result of 2 reports the user's cancel to the downloader; 0 lets it go on.
    return m_bDialogOpen && m_dialog.IsCanceled() ? 2 : 0;
}

// Only shows the text and changes no state; RunUpdate learns of a failure from the result of the
// downloader's call.
void KGLUpdaterApplication::OnError(const wchar_t *pwszText)
{
    KSystem::ShowMessageBox(pwszText, Text(m_strCaption), KSystem::boxOK, nullptr);
}

} // namespace KovaraGL
