/*
 * Loads an XML package list, picks the packages whose condition holds and installs a package in
 * two phases: each file is first copied to a temporary name and checked, and only when all have
 * passed are they moved over their destinations. Entries whose move fails collect in m_pending, on
 * which the retry, discard and rename list methods work. LoadVersionList has to run before
 * SelectPackages and DownloadPackage, because urls are resolved against the location it stores.
 * Selected packages are pointers into m_versionList, so they must not be kept across another load.
 */
#include "apps/kgl_version_downloader.h"

#include "apps/kgl_app_files.h"
#include "apps/kgl_confined_path.h"
#include "apps/kgl_version_condition.h"
#include "base/nsl_win32.h"
#include "codec/kcl_crc32_context.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_status.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include <memory>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVersionDownloader, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVersionDownloader::DownloadListener, NSLObject)

namespace KovaraGL {

namespace {

const wchar_t kCannotCreate[] = L" を生成できませんでした";
const wchar_t kCannotDownload[] = L" をダウンロードできませんでした";
const wchar_t kCannotWrite[] = L"ファイルへの書き出しが出来ません。\nディスクの空き容量を確認してください。";
const wchar_t kCRCMismatch[] = L"CRC が一致しません。";

// Turns a null buffer into an empty string, so that system calls and pointer walks get terminated
// text.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

bool IsElement(const KSystem::KXMLDocument *pNode, const wchar_t *pwszTag)
{
    return pNode->GetNodeType() == KSystem::KXMLDocument::nodeElement && pNode->GetTag() == pwszTag;
}

bool Exists(const KSystem::KString &strPath)
{
    // Folders count as existing too, and any failure to read the attributes counts as absent.
    return GetFileAttributesW(Text(strPath)) != INVALID_FILE_ATTRIBUTES;
}

// The scheme of a location ("http", "c" for a drive), empty without one.
KSystem::KString SchemeOf(const KSystem::KString &strLocation)
{
    // The drive part ends in its colon, which Left cuts off: "http:" gives "http".
    const KSystem::KString strDrive = strLocation.GetFileDrivePart();
    return strDrive.GetLength() > 1 ? strDrive.Left(strDrive.GetLength() - 1) : KSystem::KString();
}

bool IsWebScheme(const KSystem::KString &strScheme)
{
    return strScheme.CompareNoCase(L"http") == 0 || strScheme.CompareNoCase(L"https") == 0;
}

// "scheme://host:port" of a web URL with the port made explicit and the
// letters folded; empty when it is not one.
KSystem::KString OriginOf(const KSystem::KString &strURL)
{
    const KSystem::KString strScheme = SchemeOf(strURL);
    if (!IsWebScheme(strScheme))
        return KSystem::KString();
    // Steps over the scheme and its colon; a web location must go on with two slashes.
    const wchar_t *p = Text(strURL) + strScheme.GetLength() + 1;
    if (p[0] != L'/' || p[1] != L'/')
        return KSystem::KString();
    p += 2;
    // The fetcher takes the authority up to the first '/'.  One holding
    // credentials ('@', which would hide the real host), '\\', '?', '#',
    // blanks or control units (which the number reader passes over in the
    // port) is refused, so that this reading and the fetcher's agree.
    const wchar_t *pEnd = p;
    while (*pEnd != 0 && *pEnd != L'/')
    {
        if (*pEnd <= L' ' || *pEnd == 0x7F || *pEnd == L'@' || *pEnd == L'\\' || *pEnd == L'?' || *pEnd == L'#')
            return KSystem::KString();
        ++pEnd;
    }
    KSystem::KString strAuthority(p, static_cast<int>(pEnd - p));
    if (strAuthority.GetLength() == 0)
        return KSystem::KString();
    KSystem::KString strHost = strAuthority;
    KSystem::KString strPort = strScheme.CompareNoCase(L"https") == 0 ? L"443" : L"80";
    const int nColon = strAuthority.FindChar(L':');
    if (nColon >= 0)
    {
        strHost = strAuthority.Left(nColon);
        strPort = strAuthority.Middle(nColon + 1);
        bool bFailed = false;
        const int64_t nPort = strPort.AsInteger(10, false, &bFailed);
        if (bFailed || nPort <= 0 || nPort > 65535)
            return KSystem::KString();
        // Writing the parsed number back drops leading zeros, so ports "080" and "80" give the
        // same origin.
        strPort.SetInteger(nPort);
    }
    KSystem::KString strOrigin = strScheme;
    strOrigin.AppendText(L"://");
    strOrigin += strHost;
    strOrigin.AppendChar(L':');
    strOrigin += strPort;
    // Scheme and host ignore case, so folding them lets ResolveSourceURL compare origins exactly.
    // Scheme HTTP with host Srv and no port ends up as http, srv and 80.
    strOrigin.MakeLower();
    return strOrigin;
}

// A path within the length limit and without a zero unit inside (which the
// system would cut the path at).
bool IsPlainPathText(const KSystem::KString &strPath)
{
    // TextLength stops at the first zero unit: a string of 3 units with a zero in the middle
    // measures 1 and is refused.
    return strPath.GetLength() <= MaxConfinedPathUnits &&
           static_cast<uint32_t>(KSystem::KString::TextLength(Text(strPath))) == strPath.GetLength();
}

// Closes a file interface when it goes out of scope.
struct FileHolder
{
    // Takes ownership of the pointer, which may be null because delete accepts that. Copies are
    // forbidden since two holders would delete the same file.
    explicit FileHolder(KSystem::KFileInterface *pFile) : m_pFile(pFile) {}
    ~FileHolder() { delete m_pFile; }
    FileHolder(const FileHolder &) = delete;
    FileHolder &operator=(const FileHolder &) = delete;
    void Close()
    {
        delete m_pFile;
        m_pFile = nullptr;
    }
    KSystem::KFileInterface *m_pFile;
};

} // namespace

// ---- Listener ------------------------------------------------------------------

KGLVersionDownloader::DownloadListener::~DownloadListener() {}

void KGLVersionDownloader::DownloadListener::OnBeginFile(const wchar_t *, int, int, uint64_t, uint64_t, const wchar_t *,
                                                         const wchar_t *, const wchar_t *)
{}

void KGLVersionDownloader::DownloadListener::OnEndFile() {}

// Zero lets the download go on, so a listener that does not override this never aborts.
int KGLVersionDownloader::DownloadListener::OnProgress(uint64_t, uint64_t)
{
    return 0;
}

void KGLVersionDownloader::DownloadListener::OnError(const wchar_t *pwszText)
{
    KSystem::ShowMessageBox(pwszText, nullptr, KSystem::boxOK, nullptr);
}

// ---- The list ------------------------------------------------------------------

KGLVersionDownloader::KGLVersionDownloader() : m_pListener(nullptr) {}

// The listener is not deleted, so whoever set it keeps ownership and must keep it alive while
// downloads run. Entries still in m_pending vanish with the object, while their temporary files
// stay on disk.
KGLVersionDownloader::~KGLVersionDownloader() {}

int KGLVersionDownloader::LoadVersionList(const wchar_t *pwszLocation)
{
    const KSystem::KString strLocation(pwszLocation != nullptr ? pwszLocation : L"");
    // Both locations are stored before the file is opened, so after a failed open they already
    // name the new list while the old entries are gone.
    m_strBaseLocation = strLocation.Left(strLocation.GetFileNameIndex());
    m_strListLocation = strLocation;
    m_versionList.RemoveAll();
    KSystem::KFileInterface *pFile =
        OpenShellFile(Text(strLocation), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    const int nResult = m_versionList.ReadDocument(*pFile, &m_versionList);
    // Released before the result is tested, so a document that fails to parse does not leak the
    // file.
    delete pFile;
    if (nResult != 0)
        return nResult;
    uint32_t nFiles = 0;
    KSystem::KXMLDocument *pVersions = m_versionList.GetChild(L"versions");
    // A document without a "versions" element loads successfully; SelectPackages then finds
    // nothing.
    for (uint32_t i = 0; pVersions != nullptr && i < pVersions->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pPackage = pVersions->GetChildAt(i);
        if (!IsElement(pPackage, L"package"))
            continue;
        // The count runs over all packages together, not per package. The limit itself is allowed:
        // 65536 files pass, and the next one empties the list and fails the load.
        for (uint32_t j = 0; j < pPackage->GetChildCount(); ++j)
            if (IsElement(pPackage->GetChildAt(j), L"file") && ++nFiles > MaxListEntries)
            {
                m_versionList.RemoveAll();
                return KSystem::statusFailed;
            }
    }
    return KSystem::statusSuccess;
}

int KGLVersionDownloader::SelectPackages(KSystem::KArray<KSystem::KXMLDocument *> &arrayPackages, int64_t nVersion)
{
    arrayPackages.RemoveAll();
    KSystem::KXMLDocument *pVersions = m_versionList.GetChild(L"versions");
    if (pVersions == nullptr)
        return 0;
    for (uint32_t i = 0; i < pVersions->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pPackage = pVersions->GetChildAt(i);
        if (!IsElement(pPackage, L"package"))
            continue;
        const KSystem::KString strCondition = pPackage->GetAttrString(L"condition", L"");
        // A package without a condition yields an empty text, which does not parse, so it is not
        // selected. A package meant for every version needs a condition such as "1".
        if (EvaluateVersionCondition(Text(strCondition), nVersion))
            arrayPackages.Add(pPackage);
    }
    return static_cast<int>(arrayPackages.GetLength());
}

void KGLVersionDownloader::GetPackageInfo(KSystem::KXMLDocument *pPackage, PackageInfo &info)
{
    // Resetting first means a null package answers zeros and empty texts instead of values from an
    // earlier call.
    info = PackageInfo();
    if (pPackage == nullptr)
        return;
    info.m_nVersion = static_cast<int32_t>(pPackage->GetAttrInteger(L"version", 0));
    info.m_strDisplayName = pPackage->GetAttrString(L"display_name", L"");
    info.m_strDescription = pPackage->GetAttrString(L"description", L"");
    for (uint32_t i = 0; i < pPackage->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pFile = pPackage->GetChildAt(i);
        if (!IsElement(pFile, L"file"))
            continue;
        ++info.m_nFileCount;
        // A file without a size adds 0, so the total can be lower than the bytes transferred.
        // DownloadPackage uses it only for the listener's display.
        info.m_nTotalSize += static_cast<uint64_t>(pFile->GetAttrInteger(L"size", 0));
    }
}

KSystem::KString KGLVersionDownloader::ResolveSourceURL(const wchar_t *pwszListLocation, const wchar_t *pwszURL)
{
    const KSystem::KString strListLocation(pwszListLocation != nullptr ? pwszListLocation : L"");
    // Derived from the argument rather than from m_strBaseLocation, because this method is static
    // and has no loaded list to rely on.
    const KSystem::KString strBase = strListLocation.Left(strListLocation.GetFileNameIndex());
    const KSystem::KString strURL(pwszURL != nullptr ? pwszURL : L"");
    if (strURL.GetLength() == 0 || strURL.GetLength() > static_cast<int>(MaxConfinedPathUnits))
        return KSystem::KString();
    const KSystem::KString strListOrigin = OriginOf(strListLocation);
    if (strListOrigin.GetLength() == 0)
    {
        // A list on disk (or in an archive) fetches only beside itself.
        if (!IsConfinedRelativePath(Text(strURL)))
            return KSystem::KString();
        return strBase.OffsetFilePath(strURL, L'/');
    }
    // A url with a scheme is taken as it stands; any other is joined to the list's folder.
    const KSystem::KString strSource =
        SchemeOf(strURL).GetLength() != 0 ? strURL : strBase.OffsetFilePath(strURL, L'/');
    // The origin is taken from the finished URL, so absolute and joined urls pass the same test.
    // For an http list on port 80, an absolute url that spells out port 80 passes and one with
    // 8080 does not. A drive path such as "c:\x" has no origin, and an empty origin differs from
    // the list's.
    if (OriginOf(strSource) != strListOrigin)
        return KSystem::KString();
    return strSource;
}

// ---- Downloading ---------------------------------------------------------------

void KGLVersionDownloader::ReportError(const KSystem::KString &strSubject, const wchar_t *pwszText)
{
    // Without a listener the failure shows only in the return value of DownloadPackage.
    if (m_pListener == nullptr)
        return;
    KSystem::KString strText = strSubject;
    strText.AppendText(pwszText);
    m_pListener->OnError(Text(strText));
    // Closes the OnBeginFile of the failed file, so a listener sees an end after errors as well as
    // after success. An abort through OnProgress sends neither OnError nor OnEndFile.
    m_pListener->OnEndFile();
}

bool KGLVersionDownloader::MoveIntoPlace(const ReplaceEntry &entry)
{
    // No copy flag is given, so this works only within one volume; DownloadPackage meets that by
    // placing the temporary file beside its destination. It also fails while the destination is
    // held open, which is what leaves an entry pending.
    if (!MoveFileExW(Text(entry.m_strTemporary), Text(entry.m_strDestination), MOVEFILE_REPLACE_EXISTING))
        return false;
    m_setupLog.AddFile(Text(entry.m_strDestination));
    return true;
}

// Failures inside the loop set nResult and leave it, so cleanup happens in one place and the
// destinations and m_pending stay as they were. A move that fails afterwards still answers
// success, so callers have to ask HasPendingReplacements.
int KGLVersionDownloader::DownloadPackage(KSystem::KXMLDocument *pPackage, const wchar_t *pwszDestinationFolder)
{
    if (pPackage == nullptr)
        return KSystem::statusFailed;
    PackageInfo info;
    GetPackageInfo(pPackage, info);
    const KSystem::KString strFolder(pwszDestinationFolder != nullptr ? pwszDestinationFolder : L"");
    uint64_t nPackageDone = 0;
    std::vector<ReplaceEntry> local;
    int nResult = KSystem::statusSuccess;
    std::unique_ptr<uint8_t[]> block(new uint8_t[BlockSize]);

    for (uint32_t i = 0; i < pPackage->GetChildCount() && nResult == 0; ++i)
    {
        KSystem::KXMLDocument *pFile = pPackage->GetChildAt(i);
        if (!IsElement(pFile, L"file"))
            continue;
        const KSystem::KString strPath = pFile->GetAttrString(L"path", L"");
        const KSystem::KString strURL = pFile->GetAttrString(L"url", L"");
        KSystem::KString strName = pFile->GetAttrString(L"name", nullptr);
        // Tests for the attribute rather than for empty text: a missing name falls back to the
        // path's title, while a name given as empty stays empty.
        if (pFile->GetAttribute(L"name") == nullptr)
            strName = strPath.GetFileTitlePart();
        // A missing size and a size of "0" both read as 0, so this flag keeps them apart: only a
        // given size is enforced after the copy.
        const bool bSizeGiven = pFile->GetAttribute(L"size") != nullptr;
        const uint64_t nSize = static_cast<uint64_t>(pFile->GetAttrInteger(L"size", 0));
        // A missing crc32 reads as 0. An empty file matches that, since its register stays
        // 0xFFFFFFFF and the complement is 0.
        const uint32_t nCRC = static_cast<uint32_t>(pFile->GetAttrHexInteger(L"crc32", 0));

        if (m_pListener != nullptr)
        {
            m_pListener->OnBeginFile(Text(info.m_strDisplayName), static_cast<int>(i),
                                     static_cast<int>(info.m_nFileCount), nPackageDone, info.m_nTotalSize,
                                     Text(strName), Text(strPath), Text(strURL));
            // Asked before anything is created, so an abort here leaves no temporary file for this
            // entry.
            nResult = m_pListener->OnProgress(0, nSize);
            if (nResult != 0)
                break;
        }

        // The destination must stay below the folder.
        const KSystem::KString strDestination = strFolder.OffsetFilePath(strPath);
        // Checks the path as written in the list and also the joined result, before any file or
        // folder is created.
        if (!IsConfinedRelativePath(Text(strPath)) || !IsPathInsideFolder(Text(strDestination), Text(strFolder), false))
        {
            ReportError(strPath, kCannotCreate);
            nResult = KSystem::statusFailed;
            break;
        }
        KSystem::KString strTemporary = strDestination;
        strTemporary.AppendText(L".tmp");
        // Skips names already taken, so the temporary file of an earlier pending replacement is
        // not overwritten. If a package lists one path twice, the second copy gets its own name
        // and is moved last.
        for (int n = 0; n < 1000 && Exists(strTemporary); ++n)
        {
            strTemporary = strDestination;
            KSystem::KString strNumber;
            strNumber.SetInteger(n, 3);
            strTemporary.AppendChar(L'.');
            strTemporary += strNumber;
        }
        // The holder closes the file at the end of each pass. That matters because the moves and
        // the cleanup after the loop need it closed.
        FileHolder temporary(KSystem::KFile::NewOpen(
            Text(strTemporary), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                    KSystem::KFileOpener::openMakeDirectories));
        if (temporary.m_pFile == nullptr)
        {
            ReportError(strTemporary, kCannotCreate);
            nResult = KSystem::statusFailed;
            break;
        }
        // Recorded only once the file is open, so cleanup removes just what this call opened, and
        // before the source is tried, so a failed download is cleaned up too.
        local.push_back(ReplaceEntry{strDestination, strTemporary});

        const KSystem::KString strSource = ResolveSourceURL(Text(m_strListLocation), Text(strURL));
        // A url refused by ResolveSourceURL becomes a null source and is reported like a download
        // that failed to open.
        FileHolder source(
            strSource.GetLength() != 0
                ? OpenShellFile(Text(strSource), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead)
                : nullptr);
        if (source.m_pFile == nullptr)
        {
            ReportError(strURL, kCannotDownload);
            nResult = KSystem::statusFailed;
            break;
        }

        // The CRC-32 register starts with all bits set and is complemented at the end. Carrying it
        // from block to block checks the file without holding it in memory.
        uint32_t nRegister = 0xFFFFFFFFu;
        uint64_t nDone = 0;
        for (;;)
        {
            // Zero ends the copy without telling why; the size and CRC tests below decide whether
            // the file is complete.
            const uint32_t nRead = source.m_pFile->Read(block.get(), BlockSize);
            if (nRead == 0)
                break;
            nRegister = KovaraCL::CRC32Context::UpdateRegister(nRegister, block.get(), nRead);
            if (temporary.m_pFile->Write(block.get(), nRead) != nRead)
            {
                ReportError(KSystem::KString(), kCannotWrite);
                nResult = KSystem::statusFailed;
                break;
            }
            nDone += nRead;
            if (m_pListener != nullptr)
            {
                nResult = m_pListener->OnProgress(nDone, nSize);
                if (nResult != 0)
                    break;
            }
        }
        // The breaks above leave only the copy loop. This one leaves the file loop, before the
        // checks below could report a second error for the same file.
        if (nResult != 0)
            break;
        // A short (or overlong) transfer fails even when its CRC matches.
        if (bSizeGiven && nDone != nSize)
        {
            ReportError(strURL, kCannotDownload);
            nResult = KSystem::statusFailed;
            break;
        }
        if (~nRegister != nCRC)
        {
            ReportError(KSystem::KString(), kCRCMismatch);
            nResult = KSystem::statusFailed;
            break;
        }
        if (m_pListener != nullptr)
            m_pListener->OnEndFile();
        // Adds the listed size, not the received bytes, to stay in step with m_nTotalSize. With
        // files of 100 and 300, the second one begins at 100 of 400.
        nPackageDone += nSize;
    }

    if (nResult != 0)
    {
        // Removes the files that had already passed as well, so one bad file keeps the whole
        // package from being installed.
        for (const ReplaceEntry &entry : local)
            KSystem::KFile::System::RemoveFile(Text(entry.m_strTemporary));
        return nResult;
    }
    for (const ReplaceEntry &entry : local)
        if (!MoveIntoPlace(entry))
            m_pending.push_back(entry);
    return KSystem::statusSuccess;
}

int KGLVersionDownloader::RetryReplacement()
{
    std::vector<ReplaceEntry> left;
    for (const ReplaceEntry &entry : m_pending)
    {
        // An entry whose temporary file is gone has nothing left to move and is dropped as
        // settled. Of three entries, one missing, one moved and one still blocked, only the last
        // remains and the answer is replacementPending.
        if (!Exists(entry.m_strTemporary))
            continue;
        if (!MoveIntoPlace(entry))
            left.push_back(entry);
    }
    m_pending.swap(left);
    return m_pending.empty() ? replacementDone : replacementPending;
}

void KGLVersionDownloader::DiscardReplacement()
{
    for (const ReplaceEntry &entry : m_pending)
    {
        if (KSystem::g_infoPlatform.m_dwPlatform == KSystem::platformBeforeXP)
        {
            KSystem::KArray<char> arrayPath;
            // The converted path lives in arrayPath, which therefore has to outlast the call.
            DeleteFileA(entry.m_strTemporary.ToMultiByte(arrayPath));
        }
        else
            DeleteFileW(Text(entry.m_strTemporary));
    }
    // The results of the deletions are not looked at, so a file that could not be deleted stays on
    // disk but is no longer tracked.
    m_pending.clear();
}

// ---- Rename lists --------------------------------------------------------------

int KGLVersionDownloader::SaveRenameList(const wchar_t *pwszPath)
{
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *pList = document.GetOrAddElement(L"list");
    if (pList == nullptr)
        return KSystem::statusFailed;
    // The entries also stay in m_pending; a caller that hands them on through the list calls
    // ForgetReplacement afterwards.
    AppendRenameList(pList);
    return document.SaveFile(pwszPath);
}

void KGLVersionDownloader::AppendRenameList(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return;
    for (const ReplaceEntry &entry : m_pending)
    {
        KSystem::KXMLDocument *pRename = pElement->CreateNode();
        if (pRename == nullptr)
            return;
        pRename->SetTag(L"rename");
        pRename->SetAttribute(L"old", Text(entry.m_strTemporary));
        pRename->SetAttribute(L"new", Text(entry.m_strDestination));
        if (pElement->AddChildNode(pRename) < 0)
        {
            // The element takes over the node only when adding succeeds; until then it belongs to
            // this method.
            delete pRename;
            return;
        }
    }
}

int KGLVersionDownloader::LoadRenameList(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return KSystem::statusFailed;
    // Entries are gathered here first, so a refused list leaves m_pending unchanged.
    std::vector<ReplaceEntry> loaded;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pRename = pElement->GetChildAt(i);
        if (!IsElement(pRename, L"rename"))
            continue;
        // The initializer follows the member order, destination before temporary, so "new" is read
        // ahead of "old".
        ReplaceEntry entry{pRename->GetAttrString(L"new", L""), pRename->GetAttrString(L"old", L"")};
        // Tested before the entry is added, so 65536 entries are accepted and one more refuses the
        // list.
        if (loaded.size() >= MaxListEntries || !IsPlainPathText(entry.m_strDestination) ||
            !IsPlainPathText(entry.m_strTemporary))
            return KSystem::statusFailed;
        loaded.push_back(entry);
    }
    // Adds to the entries already pending. Loading one list twice doubles them, but once the first
    // copy has been moved, RetryReplacement drops the second because its temporary file is gone.
    m_pending.insert(m_pending.end(), loaded.begin(), loaded.end());
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
