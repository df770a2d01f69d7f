// The environment's online files: the records of files and archives that
// must be brought into local storage, the check of their local copies
// against the downloaded list and the download information, the user's
// confirmation, and the archives registered once the files are there.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_result.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_shell.h"

namespace KSystem {

// Opened through the save directory's opener, for reading and writing alike.
const wchar_t *const KEnvironment::DownloadedListName = L"downloaded.xml";

namespace {

const wchar_t *TextOf(const KString &str) { return str.GetBuffer() != nullptr ? str.GetBuffer() : L""; }

const wchar_t kCheckingCaption[] = L"ファイルをチェックしています…";
const char kReadBackFailed[] = "ファイルの書き込みに失敗しました";
const wchar_t kInformationFailed[] = L"ファイル情報をインターネットから取得出来ませんでした";

// The block the CRC-32 of a local copy is computed in.
const uint32_t kCheckBlock = 65536;

// An unsigned number text in the radix (10 or 16), spaces around it
// allowed; false when it holds anything else or exceeds the limit.
bool ReadNumber(const KString *pText, int nRadix, uint64_t nLimit, uint64_t &nValue)
{
    // nValue is written only on success, so a caller's variable keeps its value when the text is
    // refused.
    if (pText == nullptr)
        return false;
    const wchar_t *p = TextOf(*pText);
    while (*p == L' ' || *p == L'\t')
        ++p;
    uint64_t n = 0;
    int nDigits = 0;
    for (;; ++p, ++nDigits)
    {
        // In radix 10 a letter such as 'a' has a digit value of 10 or more and ends the digits;
        // the test of the remaining text then refuses it.
        const int nDigit = KString::HexDigitValue(*p);
        if (nDigit < 0 || nDigit >= nRadix)
            break;
        // Tested before multiplying, so n cannot overflow. For the limit 0xFFFFFFFF in radix 16, n
        // = 0x0FFFFFFF still takes the digit F, as (0xFFFFFFFF - 0xF) / 16 is 0x0FFFFFFF; n =
        // 0x10000000 takes no further digit. Leading zeros do no harm.
        if (n > (nLimit - (uint64_t)nDigit) / (uint64_t)nRadix)
            return false;
        n = n * (uint64_t)nRadix + (uint64_t)nDigit;
    }
    while (*p == L' ' || *p == L'\t')
        ++p;
    // Refuses an empty text, spaces alone, a sign, a "0x" prefix and a second number after a
    // space.
    if (nDigits == 0 || *p != 0)
        return false;
    nValue = n;
    return true;
}

// A hexadecimal CRC-32.
bool ReadCRC(const KString *pText, uint32_t &nCRC)
{
    uint64_t nValue = 0;
    if (!ReadNumber(pText, 16, 0xFFFFFFFFu, nValue))
        return false;
    // The limit given above makes this cast lossless.
    nCRC = (uint32_t)nValue;
    return true;
}

// A decimal length that fits a signed 64-bit count.
bool ReadSize(const KString *pText, uint64_t &nSize)
{
    return ReadNumber(pText, 10, 0x7FFFFFFFFFFFFFFFull, nSize);
}

KString HexText(uint32_t nValue)
{
    KString str;
    str.SetHex(nValue);
    return str;
}

KString DecimalText(uint64_t nValue)
{
    // A length accepted by ReadSize survives the cast to signed, since its limit is the largest
    // signed 64-bit value.
    KString str;
    str.SetInteger((int64_t)nValue);
    return str;
}

// The element's attribute matches the record's CRC-32 and length.
bool EntryMatches(KXMLDocument *pEntry, uint32_t nCRC, uint64_t nSize, bool fSizeToo)
{
    // Numbers are compared, not texts, so "00012" and "12" are the same CRC. An attribute that is
    // absent or does not read counts as a mismatch. Without fSizeToo the nSize argument is not
    // looked at.
    uint32_t nEntryCRC = 0;
    uint64_t nEntrySize = 0;
    if (!ReadCRC(pEntry->GetAttribute(L"crc"), nEntryCRC) || nEntryCRC != nCRC)
        return false;
    return !fSizeToo || (ReadSize(pEntry->GetAttribute(L"size"), nEntrySize) && nEntrySize == nSize);
}

// The length of the URL's folder: the text through its last '/' or '\\'.
int FolderLength(const wchar_t *pwszURL)
{
    // Counts back from the end and keeps the separator: "data/info.xml" gives 5. A text without a
    // separator gives 0.
    int nFolder = KString::TextLength(pwszURL);
    while (nFolder > 0 && pwszURL[nFolder - 1] != L'/' && pwszURL[nFolder - 1] != L'\\')
        --nFolder;
    return nFolder;
}

// Whether a source lies in the folder of the information URL, as the data
// of download information read from there does.  The downloaded list is
// kept in the save directory, where scripts write: a source it names
// anywhere else is not taken from it.
bool LiesBesideInformation(const KString &strSource, const KString &strInformationURL)
{
    // With the information at "data/info.xml", the source "data/pack.bin" passes this first test
    // and leaves "pack.bin" to examine, while "other/pack.bin" fails it. A source that is nothing
    // but the folder fails too, and so does every source when the information has no folder.
    const wchar_t *pwszURL = TextOf(strInformationURL);
    const int nFolder = FolderLength(pwszURL);
    if (nFolder == 0 || (int)strSource.GetLength() <= nFolder ||
        KString::CompareText(TextOf(strSource.Left(nFolder)), TextOf(strInformationURL.Left(nFolder))) != 0)
        return false;
    // Sharing the folder's text is not enough: the rest must itself be a relative path that
    // MapSaveDirPath accepts. The mapped path is discarded; only the verdict counts.
    const wchar_t *pwszRest = TextOf(strSource) + nFolder;
    KString strMapped;
    return !KEnvironment::IsRootedPath(pwszRest) && KEnvironmentInterface::MapSaveDirPath(strMapped, pwszRest, true);
}

uint32_t Megabytes(uint64_t nBytes)
{
    // Rounds down, so a file under one megabyte shows as 0, and values too large for the 32-bit
    // progress display are held at its maximum.
    const uint64_t n = nBytes / 1048576;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
}

} // namespace

// Records --------------------------------------------------------------------------

KString KEnvironment::OnlineFileName(const OnlineFile &record)
{
    // The name is meant for messages: the display name when there is one, otherwise the last
    // component of the local path.
    if (record.m_strDisplayName.GetLength() != 0)
        return record.m_strDisplayName;
    const wchar_t *pwszPath = TextOf(record.m_strLocalPath);
    const wchar_t *pwszName = pwszPath;
    for (const wchar_t *p = pwszPath; *p != 0; ++p)
        if (*p == L'/' || *p == L'\\')
            pwszName = p + 1;
    return KString(pwszName);
}

bool KEnvironment::IsOnlineSource(const wchar_t *pwszSource)
{
    // The scheme decides, not the reachability of the source. A source whose scheme has no entry
    // is not online, so CheckOnlineFiles counts it as a copy.
    const KVirtualURLOpener::SCHEME_ENTRY *pEntry = g_defURLOpener.GetEntry(g_defURLOpener.FindScheme(pwszSource));
    return pEntry != nullptr && (pEntry->nFlags & KVirtualURLOpener::schemeOnline) != 0;
}

// Tries the default environment, then the global opener, then the plain file system; the first
// that yields a file wins. The caller owns the file and must delete it. An empty path gives null
// without a try.
KFileInterface *KEnvironment::OpenForReading(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return nullptr;
    KFileInterface *pFile = nullptr;
    if (KEnvironmentInterface *pDefault = m_pDefault)
        pFile = pDefault->OpenFile(pwszPath, openForReading);
    if (pFile == nullptr && g_pURLOpener != nullptr)
        pFile = g_pURLOpener->OpenFile(pwszPath, openForReading);
    if (pFile == nullptr)
        pFile = KFile::NewOpen(pwszPath, openForReading);
    return pFile;
}

// The record starts without source, CRC and length; FetchOnlineFileInfo fills them in from the
// downloaded list or the download information. The caller owns the result until a list takes it.
KEnvironment::OnlineFile *KEnvironment::NewDownloadRecord(const wchar_t *pwszId, const wchar_t *pwszDisplayName,
                                                          const wchar_t *pwszPath, const wchar_t *pwszInformationURL,
                                                          const wchar_t *pwszKey, bool fUpdatable, bool fEncrypt32)
{
    OnlineFile *pRecord = new OnlineFile;
    if (pRecord == nullptr)
        return nullptr;
    // Kind 1 means that the source must be looked up through the information; kind 0, as in
    // NewCopyRecord, carries its source and figures from the start.
    pRecord->m_bKind = 1;
    // OpenOnlineArchives opens marked records alone; the loose files of a folder are reached
    // through the folder.
    pRecord->m_bArchive = 1;
    pRecord->m_bUpdatable = fUpdatable ? 1 : 0;
    pRecord->m_bEncrypt32 = fEncrypt32 ? 1 : 0;
    pRecord->m_strId = pwszId;
    pRecord->m_strLocalPath = pwszPath;
    pRecord->m_strInformationURL = pwszInformationURL;
    pRecord->m_strKey = pwszKey;
    pRecord->m_strDisplayName = pwszDisplayName;
    return pRecord;
}

KEnvironment::OnlineFile *KEnvironment::NewCopyRecord(const wchar_t *pwszId, const wchar_t *pwszDisplayName,
                                                      const wchar_t *pwszPath, const wchar_t *pwszSource,
                                                      const wchar_t *pwszKey, uint32_t nCRC, uint64_t nSize,
                                                      bool fEncrypt32)
{
    OnlineFile *pRecord = new OnlineFile;
    if (pRecord == nullptr)
        return nullptr;
    pRecord->m_bKind = 0;
    pRecord->m_bArchive = 1;
    pRecord->m_bEncrypt32 = fEncrypt32 ? 1 : 0;
    pRecord->m_strId = pwszId;
    pRecord->m_strLocalPath = pwszPath;
    pRecord->m_strSource = pwszSource;
    // Expanded here because IsOnlineSource later judges the stored text by its scheme.
    ExpandEnvironmentStrings(pRecord->m_strSource);
    pRecord->m_strKey = pwszKey;
    pRecord->m_strDisplayName = pwszDisplayName;
    pRecord->m_nCRC = nCRC;
    pRecord->m_nSize = nSize;
    return pRecord;
}

namespace {

KEnvironment::OnlineFile *FindRecord(KObjectArray<KEnvironment::OnlineFile> &arrayRecords, const wchar_t *pwszId)
{
    // Null is searched for as an empty id, which matches the first record without an id. With
    // repeated ids the earliest record is returned.
    const wchar_t *pwszWanted = pwszId != nullptr ? pwszId : L"";
    const uint32_t nCount = arrayRecords.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        KEnvironment::OnlineFile *pRecord = arrayRecords.GetAt(i);
        if (pRecord != nullptr && KString::CompareText(TextOf(pRecord->m_strId), pwszWanted) == 0)
            return pRecord;
    }
    return nullptr;
}

} // namespace

KEnvironment::OnlineFile *KEnvironment::FindOnlineFile(const wchar_t *pwszId)
{
    return FindRecord(m_arrayOnlineFiles, pwszId);
}

// A separate list from the online files: those are emptied at the end of PrepareOnlineFiles, while
// these records stay for LoadDynamicArchive to copy from.
KEnvironment::OnlineFile *KEnvironment::FindDynamicArchive(const wchar_t *pwszId)
{
    return FindRecord(m_arrayDynamicArchives, pwszId);
}

bool KEnvironment::HasOnlineFiles() { return m_arrayOnlineFiles.GetLength() != 0; }

// Takes ownership like AddDynamicRecord: the record belongs to the array afterwards, or is deleted
// and null returned.
KEnvironment::OnlineFile *KEnvironment::AppendOnlineRecord(OnlineFile *pRecord)
{
    if (pRecord == nullptr)
        return nullptr;
    if (m_arrayOnlineFiles.Add(pRecord) < 0)
    {
        delete pRecord;
        return nullptr;
    }
    return pRecord;
}

bool KEnvironment::IsOnlineIdTaken(const wchar_t *pwszId)
{
    // An empty id is never taken, so several archives without an id can be queued side by side.
    if (pwszId == nullptr || pwszId[0] == 0)
        return false;
    // Looks at archives already registered as well as those still waiting in the queue.
    return FindArchive(pwszId) >= 0 || FindOnlineFile(pwszId) != nullptr;
}

KEnvironment::OnlineFile *KEnvironment::AddDownloadArchive(const wchar_t *pwszId, const wchar_t *pwszDisplayName,
                                                           const wchar_t *pwszPath, const wchar_t *pwszInformationURL,
                                                           const wchar_t *pwszKey, bool fUpdatable, bool fEncrypt32)
{
    // Tested before the record is made, so the first archive under an id stays and a later one is
    // dropped. Null therefore means either a taken id or a failure to add.
    if (IsOnlineIdTaken(pwszId))
        return nullptr;
    return AppendOnlineRecord(
        NewDownloadRecord(pwszId, pwszDisplayName, pwszPath, pwszInformationURL, pwszKey, fUpdatable, fEncrypt32));
}

KEnvironment::OnlineFile *KEnvironment::AddCopyArchive(const wchar_t *pwszId, const wchar_t *pwszDisplayName,
                                                       const wchar_t *pwszPath, const wchar_t *pwszSource,
                                                       const wchar_t *pwszKey, uint32_t nCRC, uint64_t nSize,
                                                       bool fEncrypt32)
{
    if (IsOnlineIdTaken(pwszId))
        return nullptr;
    return AppendOnlineRecord(
        NewCopyRecord(pwszId, pwszDisplayName, pwszPath, pwszSource, pwszKey, nCRC, nSize, fEncrypt32));
}

// Queues a declared archive for fetching by copying its dynamic record into the online files;
// nothing is opened yet. The archive becomes usable once PrepareOnlineFiles has run. A second call
// before that adds nothing, because the id is then taken.
void KEnvironment::LoadDynamicArchive(const wchar_t *pwszId)
{
    if (FindArchive(pwszId) >= 0)
        return;
    const OnlineFile *pRecord = FindDynamicArchive(pwszId);
    if (pRecord == nullptr || m_pDynamicRoot == nullptr)
        return;
    // The records copied here carry no dynamic mark: the dynamic document
    // already declares these archives, so nothing is added to it for them.
    if (pRecord->m_bKind == 1)
        AddDownloadArchive(pwszId, TextOf(pRecord->m_strDisplayName), TextOf(pRecord->m_strLocalPath),
                           TextOf(pRecord->m_strInformationURL), TextOf(pRecord->m_strKey), pRecord->m_bUpdatable != 0,
                           pRecord->m_bEncrypt32 != 0);
    else
        AddCopyArchive(pwszId, TextOf(pRecord->m_strDisplayName), TextOf(pRecord->m_strLocalPath),
                       TextOf(pRecord->m_strSource), TextOf(pRecord->m_strKey), pRecord->m_nCRC, pRecord->m_nSize,
                       pRecord->m_bEncrypt32 != 0);
}

// The downloaded list ----------------------------------------------------------------

int KEnvironment::LoadDownloadedList()
{
    // The callers ignore the result: without a list, on a first start for instance, missing
    // entries are made as they are needed.
    if (m_pSaveDirOpener == nullptr)
        return 1;
    KFileInterface *pFile = m_pSaveDirOpener->OpenFile(DownloadedListName, openForReading);
    if (pFile == nullptr)
        return 1;
    // Read apart, so that a damaged file leaves the list as it was: every
    // copy whose entry is then missing is verified by its CRC-32.
    KXMLDocument docRead;
    const int nResult = docRead.ReadDocument(*pFile->GetInputStream(), nullptr);
    delete pFile;
    // Finds the first element among the top-level nodes, passing over nodes of other types, so
    // that the root's name can be tested. A document that parsed but has another root is refused
    // like one that did not parse.
    KXMLDocument *pFirst = nullptr;
    for (uint32_t i = 0; i < docRead.GetChildCount() && pFirst == nullptr; ++i)
    {
        KXMLDocument *pChild = docRead.GetChildAt(i);
        if (pChild != nullptr && pChild->GetNodeType() == KXMLDocument::nodeElement)
            pFirst = pChild;
    }
    if (nResult != 0 || pFirst == nullptr || KString::CompareText(TextOf(pFirst->GetTag()), L"downloaded") != 0)
    {
        Trace("damaged downloaded.xml: the list is kept\n");
        return 1;
    }
    // The old list is copied before anything is removed, since the copy of the new one may fail
    // part way; the old list is then put back. If even this first copy fails, m_docDownloaded is
    // still untouched.
    KXMLDocument docKept;
    if (docKept.CopyFrom(m_docDownloaded) != 0)
        return 1;
    m_docDownloaded.RemoveAll();
    if (m_docDownloaded.CopyFrom(docRead) != 0)
    {
        m_docDownloaded.RemoveAll();
        m_docDownloaded.CopyFrom(docKept);
        return 1;
    }
    return 0;
}

int KEnvironment::SaveDownloadedList()
{
    if (m_pSaveDirOpener == nullptr)
        return 1;
    KFileInterface *pFile = m_pSaveDirOpener->OpenFile(DownloadedListName, openForWriting);
    if (pFile == nullptr)
        return 1;
    // The file is deleted whether or not the writing succeeds, and the writer's result is
    // returned.
    const int nResult = m_docDownloaded.WriteDocument(*pFile->GetOutputStream());
    delete pFile;
    return nResult;
}

KXMLDocument *KEnvironment::FindDownloadedEntry(const wchar_t *pwszPath)
{
    KXMLDocument *pList = m_docDownloaded.GetChild(L"downloaded");
    if (pList == nullptr)
        return nullptr;
    // Paths are compared as text and not resolved: "data\a.bin" and ".\data\a.bin" would be two
    // entries. The expanded local path must thus be spelled alike from run to run for an entry to
    // be found.
    const wchar_t *pwszWanted = pwszPath != nullptr ? pwszPath : L"";
    const uint32_t nCount = pList->GetChildCount();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        KXMLDocument *pEntry = pList->GetChildAt(i);
        if (pEntry == nullptr || pEntry->GetNodeType() != KXMLDocument::nodeElement ||
            KString::CompareText(TextOf(pEntry->GetTag()), L"file") != 0)
            continue;
        const KString *pEntryPath = pEntry->GetAttribute(L"path");
        if (pEntryPath != nullptr && KString::CompareText(TextOf(*pEntryPath), pwszWanted) == 0)
            return pEntry;
    }
    return nullptr;
}

// Finds the entry or adds one; it belongs to m_docDownloaded, so the caller must not delete it. A
// new entry has no CRC or length, so EntryMatches fails on it and FetchOnlineFileInfo marks the
// record for verification.
KXMLDocument *KEnvironment::GetDownloadedEntry(const wchar_t *pwszPath)
{
    if (KXMLDocument *pEntry = FindDownloadedEntry(pwszPath))
        return pEntry;
    KXMLDocument *pList = m_docDownloaded.GetOrAddElement(L"downloaded");
    if (pList == nullptr)
        return nullptr;
    KXMLDocument *pEntry = pList->CreateNode();
    if (pEntry == nullptr)
        return nullptr;
    pEntry->SetTag(L"file");
    pEntry->SetAttribute(L"path", pwszPath != nullptr ? pwszPath : L"");
    if (pList->AddChildNode(pEntry) < 0)
        return nullptr;
    return pEntry;
}

int KEnvironment::SaveDynamicEnvironment()
{
    // PrepareOnlineFiles tests the same three conditions before calling, so there a result other
    // than 0 means a failed write and not that there was nothing to save.
    if (m_strDynamicPath.GetLength() == 0 || m_pDynamicRoot == nullptr || m_pSaveDirOpener == nullptr)
        return 1;
    KFileInterface *pFile = m_pSaveDirOpener->OpenFile(TextOf(m_strDynamicPath), openForWriting);
    if (pFile == nullptr)
        return 1;
    const int nResult = m_pDynamicRoot->WriteDocument(*pFile->GetOutputStream());
    delete pFile;
    return nResult;
}

// The check -------------------------------------------------------------------------

int KEnvironment::FetchOnlineFileInfo(OnlineFile *pRecord, KProgressiveUserInterface *pUI)
{
    // pFace is used below without a null test, so ProgressFace has to supply a face for a null pUI
    // as well.
    KProgressiveUserInterface *pFace = ProgressFace(pUI);
    if (pRecord == nullptr)
        return 1;
    // Once the source is known, a repeated check, as in the loop of PrepareOnlineFiles, does not
    // read the information again.
    if (pRecord->m_bKind == 1 && pRecord->m_strSource.GetLength() == 0)
    {
        // An updatable archive skips the list on purpose: its information must be read anew to
        // learn of changed data. For others a usable entry saves that access.
        if (pRecord->m_bUpdatable == 0)
        {
            if (KXMLDocument *pEntry = FindDownloadedEntry(TextOf(pRecord->m_strLocalPath)))
            {
                // Read into locals first, so an entry with one bad figure leaves the record
                // untouched.
                uint32_t nCRC = 0;
                uint64_t nSize = 0;
                const KString *pURL = pEntry->GetAttribute(L"url");
                // An entry whose figures do not read, or whose source is not
                // where the information puts the data, is no entry: the
                // information is read again.
                if (pURL != nullptr && LiesBesideInformation(*pURL, pRecord->m_strInformationURL) &&
                    ReadCRC(pEntry->GetAttribute(L"crc"), nCRC) && ReadSize(pEntry->GetAttribute(L"size"), nSize))
                {
                    pRecord->m_strSource = *pURL;
                    pRecord->m_nCRC = nCRC;
                    pRecord->m_nSize = nSize;
                }
            }
        }
        if (pRecord->m_strSource.GetLength() == 0 && ReadDownloadInformation(pRecord) != 0)
        {
            pFace->MessageBox(kInformationFailed, TextOf(m_strApplicationName), 0);
            return 1;
        }
    }
    KXMLDocument *pEntry = GetDownloadedEntry(TextOf(pRecord->m_strLocalPath));
    if (pEntry == nullptr)
        return 1;
    // A match means that the list already holds these very figures; the record is not marked, and
    // CheckLocalFile can then accept a copy by its length.
    if (EntryMatches(pEntry, pRecord->m_nCRC, pRecord->m_nSize, true))
        return 0;
    {
        KArray<char> arrayBytes;
        const char *pszPath = pRecord->m_strLocalPath.ToMultiByte(arrayBytes);
        nslTrace("needs to update %s\n", pszPath != nullptr ? pszPath : "");
    }
    // The mark has to be set together with the new figures. Once they are in the entry, the next
    // call finds a match and would not set it, so the mark alone keeps the CRC check due until
    // CheckLocalFile clears it.
    pRecord->m_bNeedsVerification = 1;
    pEntry->SetAttribute(L"url", TextOf(pRecord->m_strSource));
    pEntry->SetAttribute(L"crc", TextOf(HexText(pRecord->m_nCRC)));
    pEntry->SetAttribute(L"size", TextOf(DecimalText(pRecord->m_nSize)));
    return 0;
}

int KEnvironment::ReadDownloadInformation(OnlineFile *pRecord)
{
    // The record is changed only at the end, after every part of the information has been
    // accepted; any failure returns 1 and leaves it as it was.
    KFileInterface *pFile = OpenForReading(TextOf(pRecord->m_strInformationURL));
    if (pFile == nullptr)
        return 1;
    KXMLDocument docInformation;
    const int nRead = docInformation.ReadDocument(*pFile->GetInputStream(), nullptr);
    delete pFile;
    KXMLDocument *pFileElement = docInformation.GetChild(L"file");
    if (nRead != 0 || pFileElement == nullptr)
        return 1;
    const KString *pPath = pFileElement->GetAttribute(L"path");
    uint32_t nCRC = 0;
    uint64_t nSize = 0;
    // The strict readers are used so that a missing or damaged figure refuses the information
    // instead of passing as 0.
    if (pPath == nullptr || pPath->GetLength() == 0 || !ReadCRC(pFileElement->GetAttribute(L"crc"), nCRC) ||
        !ReadSize(pFileElement->GetAttribute(L"size"), nSize))
        return 1;
    // The data lies beside the information: a path that names a drive, a
    // scheme or a root of its own would make the information reach anywhere.
    const wchar_t *pwszPath = TextOf(*pPath);
    if (IsRootedPath(pwszPath))
        return 1;
    const wchar_t *pwszURL = TextOf(pRecord->m_strInformationURL);
    // The folder keeps its last separator: for information at "data/info.xml" the path "pack.bin"
    // is joined to "data/".
    const KString strFolder(pwszURL, FolderLength(pwszURL));
    pRecord->m_strSource = strFolder.OffsetFilePath(pwszPath, L'\\');
    pRecord->m_nCRC = nCRC;
    pRecord->m_nSize = nSize;
    return 0;
}

// True means that the file must be fetched. The length is compared first, being cheap. After that
// the quick mode relies on the downloaded list, an unmarked record needs no more, and a marked one
// is read through for its CRC-32. The quick mode does not set m_bReady.
bool KEnvironment::CheckLocalFile(OnlineFile *pRecord, bool fQuick, KProgressiveUserInterface *pUI)
{
    if (pRecord == nullptr)
        return true;
    KFileInterface *pFile = OpenForReading(TextOf(pRecord->m_strLocalPath));
    if (pFile == nullptr)
        return true;
    if (pUI != nullptr)
    {
        KString strMessage = OnlineFileName(*pRecord);
        strMessage.AppendText(L" ...");
        pUI->SetMessage(TextOf(strMessage));
    }
    const KArchiveCodecHook *pCodec = GetArchiveCodecHook();
    if (pRecord->m_bEncrypt32 != 0)
    {
        // An encrypt32 copy is keyed with the machine identifier. Without the identifier or the
        // decrypting hook it cannot be read, so it counts as missing.
        KString strUID;
        if (pCodec == nullptr || pCodec->m_pfnOpenDecrypt32 == nullptr || !GetShellMachineUID(strUID))
        {
            delete pFile;
            return true;
        }
        // The hook is expected to take the file over: from here on only the file it returns is
        // deleted, and after a null result none is.
        pFile = pCodec->m_pfnOpenDecrypt32(pFile, TextOf(strUID));
        if (pFile == nullptr)
            return true;
    }
    // For an encrypt32 copy this is the length reported by the decrypting file, to be compared
    // with the length of the data itself.
    const uint64_t nLength = pFile->GetLength();
    bool fNeeds = true;
    if (nLength != pRecord->m_nSize)
        fNeeds = true;
    else if (fQuick)
    {
        // The CRC in the list is compared, not that of the file. The 0 is a filler: with the size
        // switched off it is not read, and the real length has matched already.
        KXMLDocument *pEntry = FindDownloadedEntry(TextOf(pRecord->m_strLocalPath));
        fNeeds = pEntry == nullptr || !EntryMatches(pEntry, pRecord->m_nCRC, 0, false);
    }
    else if (pRecord->m_bNeedsVerification == 0)
    {
        // A ready record is passed over by later calls of CheckOnlineFiles.
        pRecord->m_bReady = 1;
        fNeeds = false;
    }
    else if (pCodec == nullptr || pCodec->m_pfnUpdateCRC32 == nullptr)
    {
        // Without the checksum nothing can be trusted.
        fNeeds = true;
    }
    else
    {
        // Working block by block keeps memory small and sets how often progress is shown and a
        // cancel is noticed: a file of 100000 bytes takes two reads, of up to 65536 and then 34464
        // bytes.
        KArray<uint8_t> arrayBlock;
        if (arrayBlock.Resize(kCheckBlock) != 0)
        {
            delete pFile;
            return true;
        }
        uint32_t nCRC = 0;
        uint64_t nDone = 0;
        bool fCanceled = false;
        while (nDone < nLength)
        {
            const uint32_t n = pFile->Read(arrayBlock.GetBuffer(), kCheckBlock);
            // A read that yields nothing before the end leaves nDone short of nLength, and the
            // test after the loop then refuses the copy.
            if (n == 0)
                break;
            // The CRC is carried from block to block, starting at 0.
            nCRC = pCodec->m_pfnUpdateCRC32(nCRC, arrayBlock.GetBuffer(), n);
            nDone += n;
            if (pUI != nullptr)
            {
                pUI->SetStatus(Megabytes(nDone), Megabytes(nLength));
                if (pUI->IsCanceled())
                {
                    fCanceled = true;
                    break;
                }
            }
        }
        // A cancelled check returns false although nothing was verified, and m_bReady stays unset.
        // The caller must therefore ask IsCanceled before using the result, as CheckOnlineFiles
        // does.
        if (fCanceled)
            fNeeds = false;
        else if (nDone == nLength && nCRC == pRecord->m_nCRC)
        {
            // Both change together: the mark is cleared only by a full match of length and CRC.
            pRecord->m_bNeedsVerification = 0;
            pRecord->m_bReady = 1;
            fNeeds = false;
        }
    }
    delete pFile;
    return fNeeds;
}

// Returns how many records still need fetching, or -1 when information is missing or the user
// cancels. pStats is written only when the whole list was gone through. Records found ready
// earlier are skipped, so a repeated call looks only at the rest.
int KEnvironment::CheckOnlineFiles(OnlineFileStats *pStats, KProgressiveUserInterface *pUI)
{
    KProgressiveUserInterface *pFace = ProgressFace(pUI);
    pFace->SetCaption(kCheckingCaption);
    pFace->SetMessage(L"");
    pFace->SetStatus(0, 1);
    OnlineFileStats stats = {0, 0, 0, 0};
    int n = 0;
    const uint32_t nCount = m_arrayOnlineFiles.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        OnlineFile *pRecord = m_arrayOnlineFiles.GetAt(i);
        if (pRecord == nullptr || pRecord->m_bReady != 0)
            continue;
        pFace->SetMessage(TextOf(OnlineFileName(*pRecord)));
        // Must come before the check: it supplies the length, the CRC and the verification mark
        // that CheckLocalFile goes by.
        if (FetchOnlineFileInfo(pRecord, pFace) != 0)
            return -1;
        const bool fNeeds = CheckLocalFile(pRecord, false, pFace);
        if (pFace->IsCanceled())
            return -1;
        if (!fNeeds)
            continue;
        ++n;
        // Downloads and copies are counted apart because the question put to the user is worded by
        // which of them occur.
        if (IsOnlineSource(TextOf(pRecord->m_strSource)))
        {
            ++stats.m_nDownloadCount;
            stats.m_nDownloadBytes += pRecord->m_nSize;
        }
        else
        {
            ++stats.m_nCopyCount;
            stats.m_nCopyBytes += pRecord->m_nSize;
        }
    }
    if (pStats != nullptr)
        *pStats = stats;
    return n;
}

// Start-up ----------------------------------------------------------------------------

int KEnvironment::PrepareOnlineFiles(bool fWithoutConfirmation, KProgressiveUserInterface *pUI)
{
    // Repeats confirming, transferring and checking until nothing is left to fetch, then opens the
    // archives and saves both lists. Returns 0 when done, 1 on a failed or cancelled check, 2 when
    // the user declines, or the transfer's own result when that is not 0.
    KProgressiveUserInterface *pFace = ProgressFace(pUI);
    if (m_arrayOnlineFiles.GetLength() == 0)
        return 0;
    // Read before the check, which compares the records with its entries; when it cannot be read,
    // the list in memory is used as it stands.
    LoadDownloadedList();
    OnlineFileStats stats = {0, 0, 0, 0};
    pFace->Create();
    int n = CheckOnlineFiles(&stats, pFace);
    // The progress display is closed before the question is shown and created again for the
    // transfer.
    pFace->Close();
    if (n < 0)
        return 1;
    int nResult = 0;
    while (n > 0)
    {
        if (!fWithoutConfirmation)
        {
            // Both counts cannot be 0 here, since n is their sum and above 0. Three downloads and
            // no copy select the first text, copies alone the second, a mixture the third.
            const wchar_t *pwszId = stats.m_nCopyCount == 0     ? L"ID_CONFIRM_DOWNLOAD"
                                    : stats.m_nDownloadCount == 0 ? L"ID_CONFIRM_INIT_COPY"
                                                                  : L"ID_CONFIRM_DOWNLOAD_AND_COPY";
            const KString strTemplate = GetText(pwszId, SelectLanguageText(GetBuiltInText(pwszId)));
            const KString strCount = DecimalText((uint64_t)n);
            // Rounded down: 5.6 megabytes are announced as 5, and anything below one as 0.
            const KString strMegabytes = DecimalText((stats.m_nDownloadBytes + stats.m_nCopyBytes) / 1048576);
            // The last entry turns a backslash followed by n, written out in the text, into a line
            // break. The values point into strCount and strMegabytes, which must outlive the
            // filter.
            KString::MappingEntry table[] = {
                {L"%(0)", TextOf(strCount)},
                {L"%(1)", TextOf(strMegabytes)},
                {L"\\n", L"\n"},
            };
            KString::SortMappingTable(table, 3);
            const KString strText = strTemplate.MappingFilter(table, 3);
            // Only OK goes on: Cancel, or a box that could not be shown,
            // leaves the files as they are.
            if (pFace->MessageBox(TextOf(strText), TextOf(m_strApplicationName), boxOKCancel) != resultOK)
            {
                // Leaves the loop without returning: the archives that can be opened are still
                // registered and the lists saved, and the caller learns of the refusal from the 2.
                nResult = 2;
                break;
            }
        }
        pFace->Create();
        // A failed transfer returns at once; the online files stay in the list, and no archive is
        // opened.
        const int r = DownloadOnlineFiles(pFace);
        if (r != 0)
        {
            pFace->Close();
            return r;
        }
        // Progress is required in each round. If 3 files were needed and 1 still is, the loop goes
        // on with that one; if 3 are needed again, it stops with a message.
        const int nBefore = n;
        n = CheckOnlineFiles(&stats, pFace);
        pFace->Close();
        if (n < 0)
            return 1;
        // Every record the transfer wrote verified there: one that still
        // does not check out cannot be read back where it was written, and
        // fetching it again would never end.
        if (n >= nBefore)
        {
            const KString strFailure(kReadBackFailed);
            pFace->MessageBox(TextOf(strFailure), TextOf(m_strApplicationName), 0);
            return 1;
        }
    }
    // Has to run before the list is emptied, as it walks those records, and before the dynamic
    // document is saved, as it may add elements to that.
    OpenOnlineArchives();
    // A list that cannot be written only costs a verification next time.
    SaveDownloadedList();
    m_arrayOnlineFiles.RemoveAll();
    if (m_pDynamicRoot != nullptr && m_strDynamicPath.GetLength() != 0 && m_pSaveDirOpener != nullptr &&
        SaveDynamicEnvironment() != 0)
    {
        KArray<char> arrayBytes;
        const char *pszPath = m_strDynamicPath.ToMultiByte(arrayBytes);
        Trace("failed to save %s\n", pszPath != nullptr ? pszPath : "");
    }
    return nResult;
}

void KEnvironment::OpenOnlineArchives()
{
    const uint32_t nCount = m_arrayOnlineFiles.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // Records that are not archives need no opener of their own here.
        const OnlineFile *pRecord = m_arrayOnlineFiles.GetAt(i);
        if (pRecord == nullptr || pRecord->m_bArchive == 0)
            continue;
        // OpenArchiveFile keys an encrypt32 copy with the machine identifier.
        KFileOpener *pOpener = OpenArchiveFile(TextOf(pRecord->m_strLocalPath), TextOf(pRecord->m_strKey), false, -1,
                                               pRecord->m_bEncrypt32 != 0);
        // An archive that does not open is passed over without an error, which can happen after
        // the user declined the transfer.
        if (pOpener != nullptr)
            AddArchive(pOpener, TextOf(pRecord->m_strId));
        // The element is added whether or not the archive opened, so that a later start can take
        // it up again.
        if (pRecord->m_bDynamic != 0 && m_pDynamicRoot != nullptr)
            AddDynamicArchiveElement(*pRecord);
    }
}

void KEnvironment::AddDynamicArchiveElement(const OnlineFile &record)
{
    // An archive element with the same id stops the addition, so repeated runs do not pile up
    // copies. The root must not be null; OpenOnlineArchives tests it beforehand.
    const uint32_t nChildren = m_pDynamicRoot->GetChildCount();
    for (uint32_t i = 0; i < nChildren; ++i)
    {
        KXMLDocument *pChild = m_pDynamicRoot->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KXMLDocument::nodeElement ||
            KString::CompareText(TextOf(pChild->GetTag()), L"archive") != 0)
            continue;
        const KString *pId = pChild->GetAttribute(L"id");
        if (pId != nullptr && KString::CompareText(TextOf(*pId), TextOf(record.m_strId)) == 0)
            return;
    }
    KXMLDocument *pArchive = m_pDynamicRoot->CreateNode();
    if (pArchive == nullptr)
        return;
    // The names written are the ones LoadArchiveTag reads at the next start. No load_dynamic is
    // written, so the archive is then queued like an ordinary online file.
    pArchive->SetTag(L"archive");
    pArchive->SetAttribute(L"id", TextOf(record.m_strId));
    pArchive->SetAttribute(L"path", TextOf(record.m_strLocalPath));
    pArchive->SetAttribute(L"key", TextOf(record.m_strKey));
    pArchive->SetAttribute(L"display_name", TextOf(record.m_strDisplayName));
    // Flags are written only when on, since IsOn takes an absent attribute as off.
    if (record.m_bUpdatable != 0)
        pArchive->SetAttribute(L"updatable", L"true");
    if (record.m_bEncrypt32 != 0)
        pArchive->SetAttribute(L"encrypt32", L"true");
    // A download keeps just the address of its information, from which source and figures are
    // found again. A copy has no information to turn to, so its source, CRC and length go into a
    // file child.
    if (record.m_bKind == 1)
        pArchive->SetAttribute(L"download", TextOf(record.m_strInformationURL));
    else if (KXMLDocument *pFile = pArchive->CreateNode())
    {
        pFile->SetTag(L"file");
        pFile->SetAttribute(L"path", TextOf(record.m_strSource));
        pFile->SetAttribute(L"crc", TextOf(HexText(record.m_nCRC)));
        pFile->SetAttribute(L"size", TextOf(DecimalText(record.m_nSize)));
        pArchive->AddChildNode(pFile);
    }
    // Attached last, so the document receives the element with its attributes and file child in
    // place.
    m_pDynamicRoot->AddChildNode(pArchive);
}

} // namespace KSystem
