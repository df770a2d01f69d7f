// The transfer of online files: each record's data is copied from its
// source beside its local path, checked by length and CRC-32, put in place
// of the local copy and recorded in the application's install log.  When
// the configuration names a privileged write server, the application shell
// starts it and every write goes through it.
//
// The data is written to a file beside the local path and replaces the
// local copy only once it verified: an unreachable source, bad data, a
// failed write or a cancellation leaves the old copy as it was and removes
// what was written.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"

namespace KSystem {

const wchar_t *const KEnvironment::TransferSuffix = L".download";

namespace {

const wchar_t *TextOf(const KString &str) { return str.GetBuffer() != nullptr ? str.GetBuffer() : L""; }

const wchar_t kDownloadingCaption[] = L"ファイルをダウンロードしています…";
const wchar_t kCopyingCaption[] = L"ファイルをコピーしています…";
const char kCreateFailed[] = "書き出し先ファイルを作成出来ませんでした";
const char kDownloadFailed[] = "ファイルのダウンロードが失敗しました";
const char kCopyFailed[] = "ファイルのコピーが失敗しました";
const char kWriteFailed[] = "ファイルの書き込みに失敗しました";

const uint32_t kTransferBlock = 65536;
const int kLogAttempts = 8;
const DWORD kLogRetryPause = 100;

uint32_t Kilobytes(uint64_t nBytes)
{
    const uint64_t n = nBytes / 1024;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
}

KString DecimalText(uint64_t nValue)
{
    KString str;
    str.SetInteger((int64_t)nValue);
    return str;
}

// The path in the system code page, for the trace.
struct AnsiText
{
    explicit AnsiText(const KString &str)
    {
        const char *psz = str.ToMultiByte(m_arrayBytes);
        m_pszText = psz != nullptr ? psz : "";
    }
    KArray<char> m_arrayBytes;
    const char *m_pszText;
};

// The write server for one transfer, when the configuration names one and
// the shell could start it; stopped and deleted at every exit.
class WriteServer
{
public:
    WriteServer() : m_pHook(GetApplicationShellHook()), m_pClient(nullptr) {}
    WriteServer(const WriteServer &) = delete;
    WriteServer &operator=(const WriteServer &) = delete;
    ~WriteServer() { Stop(); }

    void Start(const KString &strCommandLine)
    {
        if (m_pHook == nullptr || m_pHook->m_pfnNewPrivilegeWriteClient == nullptr ||
            m_pHook->m_pfnStartWriteServer == nullptr || m_pHook->m_pfnOpenWriteServerFile == nullptr ||
            m_pHook->m_pfnRemoveWriteServerFile == nullptr || strCommandLine.GetLength() == 0)
            return;
        m_pClient = m_pHook->m_pfnNewPrivilegeWriteClient();
        if (m_pClient != nullptr && m_pHook->m_pfnStartWriteServer(m_pClient, TextOf(strCommandLine)) != 0)
        {
            delete m_pClient;
            m_pClient = nullptr;
        }
    }
    void Stop()
    {
        if (m_pClient == nullptr)
            return;
        if (m_pHook->m_pfnStopWriteServer != nullptr)
            m_pHook->m_pfnStopWriteServer(m_pClient);
        delete m_pClient;
        m_pClient = nullptr;
    }
    bool IsUsed() const { return m_pClient != nullptr; }
    KFileInterface *OpenFile(const wchar_t *pwszPath) { return m_pHook->m_pfnOpenWriteServerFile(m_pClient, pwszPath); }
    int RemoveFile(const wchar_t *pwszPath) { return m_pHook->m_pfnRemoveWriteServerFile(m_pClient, pwszPath); }

private:
    const KApplicationShellHook *m_pHook;
    NSLObject *m_pClient;
};

// Opens the path for writing: through the server when it is used, else
// through the default environment and, for a rooted path, when that refuses
// and writing elsewhere is accepted (or there is no environment), the URL
// schemes or the operating system.  A relative path belongs to the save
// directory alone: when the save directory cannot create it (or there is
// no default environment to route it there), it is not written into the
// current directory instead.
KFileInterface *OpenForWriting(WriteServer &server, const wchar_t *pwszPath)
{
    if (server.IsUsed())
        return server.OpenFile(pwszPath);
    KEnvironmentInterface *pDefault = KEnvironmentInterface::m_pDefault;
    const bool fRooted = KEnvironment::IsRootedPath(pwszPath);
    if (pDefault == nullptr && !fRooted)
        return nullptr;
    KFileInterface *pFile = nullptr;
    if (pDefault != nullptr)
    {
        pFile = pDefault->OpenFile(pwszPath, KEnvironment::openForWriting);
        if (pFile != nullptr || !fRooted || !pDefault->CanOpenAllFileForWriting())
            return pFile;
    }
    if (g_pURLOpener != nullptr)
        pFile = g_pURLOpener->OpenFile(pwszPath, KEnvironment::openForWriting);
    if (pFile == nullptr)
        pFile = KFile::NewOpen(pwszPath, KEnvironment::openForWriting);
    return pFile;
}

// Deletes a file this transfer wrote: through the server, or where routing
// finds it (the save directory first).
void RemoveWritten(WriteServer &server, const wchar_t *pwszPath)
{
    if (server.IsUsed())
        server.RemoveFile(pwszPath);
    else
        KSystem::RemoveFile(pwszPath);
}

// Writes the install log's document: through the server into the file it
// opens, else through the URL schemes, else as a plain file.  0 when the
// whole document was written.
int WriteInstallLog(WriteServer &server, KXMLDocument &docLog, const wchar_t *pwszPath)
{
    KFileInterface *pFile = nullptr;
    if (server.IsUsed())
    {
        pFile = server.OpenFile(pwszPath);
        if (pFile == nullptr)
            return 1;
    }
    else if (g_pURLOpener != nullptr)
        pFile = g_pURLOpener->OpenFile(pwszPath, KEnvironment::openForWriting);
    if (pFile == nullptr)
        return docLog.SaveFile(pwszPath);
    const int nResult = docLog.WriteDocument(*pFile->GetOutputStream());
    delete pFile;
    return nResult;
}

// Records the verified file in the install log the configuration names,
// when the shell offers the log, and saves the log; a log that cannot be
// loaded is left alone.
void RecordInstalledFile(KEnvironment &environment, WriteServer &server, const wchar_t *pwszLocalPath)
{
    KString strLogPath;
    if (!environment.GetEnvironmentString(strLogPath, L"dorvane\\install\\log_file") || strLogPath.GetLength() == 0)
        return;
    const KApplicationShellHook *pHook = GetApplicationShellHook();
    if (pHook == nullptr || pHook->m_pfnNewSetupFileManager == nullptr || pHook->m_pfnLoadSetupFile == nullptr ||
        pHook->m_pfnAddSetupFile == nullptr || pHook->m_pfnGetSetupDocument == nullptr)
        return;
    NSLObject *pManager = pHook->m_pfnNewSetupFileManager();
    if (pManager == nullptr)
        return;
    // A log that cannot be loaded is left alone.
    if (pHook->m_pfnLoadSetupFile(pManager, TextOf(strLogPath)) == 0)
    {
        // The log names files where the system finds them: a local path
        // inside the save directory is recorded with the directory's place.
        KString strInstalled;
        if (KSystem::GetFullPath(strInstalled, pwszLocalPath) != 0 || strInstalled.GetLength() == 0)
            strInstalled = pwszLocalPath;
        pHook->m_pfnAddSetupFile(pManager, TextOf(strInstalled));
        KXMLDocument *pDocument = pHook->m_pfnGetSetupDocument(pManager);
        bool fSaved = false;
        for (int nAttempt = 0; pDocument != nullptr && nAttempt < kLogAttempts && !fSaved; ++nAttempt)
        {
            fSaved = WriteInstallLog(server, *pDocument, TextOf(strLogPath)) == 0;
            // Another process (an installer, a virus scanner) may hold the
            // log for a moment.
            if (!fSaved && nAttempt + 1 < kLogAttempts)
                ::Sleep(kLogRetryPause);
        }
        if (!fSaved)
            Trace("failed to save install log %s\n", AnsiText(strLogPath).m_pszText);
    }
    delete pManager;
}

// Puts the verified file in place of the local copy: 0, or 1 (the local
// copy then as it was, unless the server's copy failed midway).
int ReplaceLocalFile(WriteServer &server, const wchar_t *pwszWritten, const wchar_t *pwszLocalPath)
{
    if (!server.IsUsed())
    {
        // The written file's place as the system sees it; the local path is
        // the same place without the suffix.
        KString strWritten;
        if (KSystem::GetFullPath(strWritten, pwszWritten) != 0)
            return 1;
        const wchar_t *pwszSuffix = KEnvironment::TransferSuffix;
        const int nSuffix = KString::TextLength(pwszSuffix);
        const int nLength = (int)strWritten.GetLength();
        if (nLength <= nSuffix || KString::CompareText(TextOf(strWritten) + nLength - nSuffix, pwszSuffix) != 0 ||
            g_defURLOpener.FindScheme(TextOf(strWritten)) >= 0)
            return 1;
        const KString strLocal = strWritten.Left(nLength - nSuffix);
        // One step: the old copy stays whole until the new one takes its
        // place.
        return ::MoveFileExW(TextOf(strWritten), TextOf(strLocal), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : 1;
    }
    // The server only opens, writes and deletes: the verified file is
    // copied over the local copy through it.
    KFileInterface *pSource = KEnvironment::OpenForReading(pwszWritten);
    if (pSource == nullptr)
        return 1;
    KFileInterface *pLocal = server.OpenFile(pwszLocalPath);
    if (pLocal == nullptr)
    {
        delete pSource;
        return 1;
    }
    KArray<uint8_t> arrayBlock;
    int nResult = arrayBlock.Resize(kTransferBlock) != 0 ? 1 : 0;
    const uint64_t nLength = pSource->GetLength();
    uint64_t nDone = 0;
    while (nResult == 0)
    {
        const uint32_t n = pSource->Read(arrayBlock.GetBuffer(), kTransferBlock);
        if (n == 0)
            break;
        if (pLocal->Write(arrayBlock.GetBuffer(), n) != n)
            nResult = 1;
        nDone += n;
    }
    if (nDone != nLength)
        nResult = 1;
    delete pLocal;
    delete pSource;
    if (nResult == 0)
        server.RemoveFile(pwszWritten);
    return nResult;
}

} // namespace

int KEnvironment::DownloadOnlineFiles(KProgressiveUserInterface *pUI)
{
    KProgressiveUserInterface *pFace = ProgressFace(pUI);
    // Local paths may lie outside the save directory for the whole transfer.
    const uint8_t bAcceptOtherDirs = m_bAcceptOtherDirs;
    m_bAcceptOtherDirs = 1;
    struct RestoreFlag
    {
        uint8_t &m_bFlag;
        uint8_t m_bSaved;
        ~RestoreFlag() { m_bFlag = m_bSaved; }
    } restore{m_bAcceptOtherDirs, bAcceptOtherDirs};

    pFace->SetCaption(kDownloadingCaption);
    pFace->SetMessage(L"");
    pFace->SetStatus(0, 1);

    WriteServer server;
    KString strServerCommand;
    if (GetEnvironmentString(strServerCommand, L"dorvane\\update\\serv_cmd_line"))
        server.Start(strServerCommand);

    const KArchiveCodecHook *pCodec = GetArchiveCodecHook();
    const uint32_t nCount = m_arrayOnlineFiles.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        OnlineFile *pRecord = m_arrayOnlineFiles.GetAt(i);
        if (pRecord == nullptr || pRecord->m_bReady != 0)
            continue;
        const bool fDownload = IsOnlineSource(TextOf(pRecord->m_strSource));
        const char *pszFailure = fDownload ? kDownloadFailed : kCopyFailed;
        const KString strName = OnlineFileName(*pRecord);
        const wchar_t *pwszLocal = TextOf(pRecord->m_strLocalPath);
        KString strWritten(pwszLocal);
        strWritten.AppendText(TransferSuffix);

        KArray<uint8_t> arrayBlock;
        KFileInterface *pSource = nullptr;
        KFileInterface *pTarget = nullptr;
        bool fWritten = false;
        if (arrayBlock.Resize(kTransferBlock) != 0)
            pszFailure = kWriteFailed;
        else
        {
            // The folders of a relative path are made by the save
            // directory as it opens the file.
            const KString strFolder = pRecord->m_strLocalPath.GetFileDirectoryPart(L'\\');
            if (strFolder.GetLength() != 0 && IsRootedPath(TextOf(strFolder)))
                CreateDirectories(TextOf(strFolder));
            // The source first: nothing is written when it cannot be read.
            pSource = OpenForReading(TextOf(pRecord->m_strSource));
        }
        if (pSource != nullptr)
        {
            pTarget = OpenForWriting(server, TextOf(strWritten));
            if (pTarget == nullptr)
            {
                Trace("failed to create file '%s'\n", AnsiText(strWritten).m_pszText);
                pszFailure = kCreateFailed;
            }
            else
                fWritten = true;
        }
        if (pTarget != nullptr && pRecord->m_bEncrypt32 != 0)
        {
            KString strUID;
            if (pCodec == nullptr || pCodec->m_pfnNewEncrypt32Writer == nullptr ||
                pCodec->m_pfnCloseEncrypt32Writer == nullptr || !GetShellMachineUID(strUID))
            {
                delete pTarget;
                pTarget = nullptr;
            }
            else
                pTarget = pCodec->m_pfnNewEncrypt32Writer(pTarget, TextOf(strUID));
            if (pTarget == nullptr)
                pszFailure = kWriteFailed;
        }

        bool fVerified = false;
        if (pTarget != nullptr)
        {
            KString strCaption(fDownload ? kDownloadingCaption : kCopyingCaption);
            strCaption.AppendText(L" [");
            strCaption.Append(DecimalText(i + 1));
            strCaption.AppendText(L"/");
            strCaption.Append(DecimalText(nCount));
            strCaption.AppendText(L"]");
            pFace->SetCaption(TextOf(strCaption));
            KString strMessage(strName);
            strMessage.AppendText(L"... ");
            pFace->SetMessage(TextOf(strMessage));

            const bool fChecksum = pCodec != nullptr && pCodec->m_pfnUpdateCRC32 != nullptr;
            uint32_t nCRC = 0;
            uint64_t nDone = 0;
            uint32_t nShown = 0;
            bool fWriteFailed = false;
            for (;;)
            {
                const uint32_t n = pSource->Read(arrayBlock.GetBuffer(), kTransferBlock);
                if (n == 0)
                    break;
                // More than the record's size is bad data, and a source that
                // sends without end would otherwise fill the disk.
                if (n > pRecord->m_nSize - nDone)
                {
                    nDone += n;
                    break;
                }
                if (pTarget->Write(arrayBlock.GetBuffer(), n) < n)
                {
                    fWriteFailed = true;
                    break;
                }
                if (fChecksum)
                    nCRC = pCodec->m_pfnUpdateCRC32(nCRC, arrayBlock.GetBuffer(), n);
                nDone += n;
                pFace->SetStatus(Kilobytes(nDone), Kilobytes(pRecord->m_nSize));
                if (pFace->IsCanceled())
                {
                    delete pSource;
                    if (pRecord->m_bEncrypt32 != 0)
                        pCodec->m_pfnCloseEncrypt32Writer(pTarget);
                    delete pTarget;
                    RemoveWritten(server, TextOf(strWritten));
                    return 1;
                }
                if (Kilobytes(nDone) > nShown)
                {
                    nShown = Kilobytes(nDone);
                    KString strProgress(strName);
                    strProgress.AppendText(L"... ");
                    strProgress.Append(DecimalText(nShown));
                    strProgress.AppendText(L"/");
                    strProgress.Append(DecimalText(Kilobytes(pRecord->m_nSize)));
                    strProgress.AppendText(L"[kb]");
                    pFace->SetMessage(TextOf(strProgress));
                }
            }
            pRecord->m_bNeedsVerification = 1;
            // An enciphered file is complete only once its writer closed.
            if (pRecord->m_bEncrypt32 != 0 && pCodec->m_pfnCloseEncrypt32Writer(pTarget) != 0)
                fWriteFailed = true;
            delete pTarget;
            pTarget = nullptr;
            if (fWriteFailed)
                pszFailure = kWriteFailed;
            else
                fVerified = fChecksum && nDone == pRecord->m_nSize && nCRC == pRecord->m_nCRC;
        }
        delete pSource;

        if (fVerified && ReplaceLocalFile(server, TextOf(strWritten), pwszLocal) != 0)
        {
            fVerified = false;
            pszFailure = kWriteFailed;
        }
        if (!fVerified)
        {
            if (fWritten)
                RemoveWritten(server, TextOf(strWritten));
            const KString strFailure(pszFailure);
            pFace->MessageBox(TextOf(strFailure), TextOf(m_strApplicationName), 0);
            return 1;
        }
        RecordInstalledFile(*this, server, pwszLocal);
    }
    return 0;
}

} // namespace KSystem
