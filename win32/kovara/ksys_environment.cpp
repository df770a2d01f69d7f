// The environment object: settings, values, environment strings, file
// routing and the archive registry.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_fragment_file.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_smart_file.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KEnvironment, KSystem::KEnvironmentInterface, KSystem::KProgressiveUserInterface)

namespace KSystem {

namespace {

// Shared by all environments and not owned. It is exchanged with release and read with acquire
// ordering, so a thread that sees a new hook also sees the contents filled in before it was set.
// The hook must stay alive while it is installed.
const KArchiveCodecHook *s_pArchiveCodecHook = nullptr;

const KArchiveCodecHook *ArchiveCodecHook()
{
    return __atomic_load_n(&s_pArchiveCodecHook, __ATOMIC_ACQUIRE);
}

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

// Turns a string without a buffer into an empty text. The pointer may lead into the string, so it
// holds only while that string lives unchanged; a temporary passed here lasts to the end of the
// full expression, which covers the call it is used in.
const wchar_t *TextOf(const KString &str) { return str.GetBuffer() != nullptr ? str.GetBuffer() : L""; }

// A scheme: no leading separator and "//" right after the first ':'.
bool HasSchemePath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || IsSlash(pwszPath[0]))
        return false;
    for (const wchar_t *p = pwszPath; *p != 0; ++p)
        if (*p == L':')
            return p[1] == L'/' && p[2] == L'/';
    return false;
}

// The path in the system code page, for the trace.
struct AnsiPath
{
    // The converted bytes are kept in the object, so the text must not be used after it. In the
    // Trace calls the temporary lives until the call has returned.
    explicit AnsiPath(const wchar_t *pwszPath)
    {
        KString strPath(pwszPath != nullptr ? pwszPath : L"");
        const char *psz = strPath.ToMultiByte(m_arrayBytes);
        m_pszText = psz != nullptr ? psz : "";
    }
    KArray<char> m_arrayBytes;
    const char *m_pszText;
};

} // namespace

// Gives back the hook that was installed before, so that a caller can restore it. Null takes the
// hook out, after which OpenArchiveFile fails at its codec test.
const KArchiveCodecHook *SetArchiveCodecHook(const KArchiveCodecHook *pHook)
{
    return __atomic_exchange_n(&s_pArchiveCodecHook, pHook, __ATOMIC_ACQ_REL);
}

const KArchiveCodecHook *GetArchiveCodecHook() { return ArchiveCodecHook(); }

// The entry owns its opener, so pointers obtained through GetArchiveAt end with the entry.
KEnvironment::ArchiveEntry::~ArchiveEntry() { delete m_pOpener; }

KEnvironment::KEnvironment()
    : m_pSaveDirOpener(nullptr), m_fHasSaveDir(0), m_bJITCompiler(0), m_bJITBoundary(1), m_bAcceptOtherDirs(0),
      m_nJITFeatures(~(uint64_t)0), m_nMaxHeapBlock(DefaultMaxHeapBlock), m_nHeapSize(DefaultHeapSize),
      m_nInitStackSize(DefaultInitStackSize), m_nOnlineDocumentLimit(DefaultOnlineDocumentLimit), m_nRequiredMemory(0), m_nRequiredFeatures(0), m_bUpdateEnabled(0),
      m_bUpdateAutoCheck(0), m_bUpdateWithoutConfirmation(0), m_bUpdateMandatory(0), m_nApplicationVersion(0),
      m_pDynamicRoot(nullptr)
{
    // Reset deletes m_pSaveDirOpener, so the initialiser list must have set it to null before this
    // call.
    Reset();
}

KEnvironment::~KEnvironment()
{
    Reset();
}

// Brings the object back to its defaults, for reuse as well as for construction and destruction.
// The application name and the base directory are not touched and survive it. A new setting needs
// its default both here and in the constructor's list.
void KEnvironment::Reset()
{
    m_dlgProgress.Close();
    m_arrayArchives.RemoveAll();
    delete m_pSaveDirOpener;
    m_pSaveDirOpener = nullptr;
    m_fHasSaveDir = 0;
    m_arrayFragmentDirs.RemoveAll();
    m_document.RemoveAll();
    m_stringsEnvironment.RemoveAll();
    m_bJITCompiler = 0;
    m_bJITBoundary = 1;
    m_bAcceptOtherDirs = 0;
    // The cast comes before the complement so that all 64 bits are set.
    m_nJITFeatures = ~(uint64_t)0;
    m_nMaxHeapBlock = DefaultMaxHeapBlock;
    m_nHeapSize = DefaultHeapSize;
    m_nInitStackSize = DefaultInitStackSize;
    m_nOnlineDocumentLimit = DefaultOnlineDocumentLimit;
    m_nRequiredMemory = 0;
    m_nRequiredFeatures = 0;
    m_bUpdateEnabled = 0;
    m_bUpdateAutoCheck = 0;
    m_bUpdateWithoutConfirmation = 0;
    m_bUpdateMandatory = 0;
    m_nApplicationVersion = 0;
    m_strUpdateURL = nullptr;
    m_strUpdateCommand = nullptr;
    m_docDownloaded.RemoveAll();
    m_arrayOnlineFiles.RemoveAll();
    m_strDynamicPath = nullptr;
    m_pDynamicRoot = nullptr;
    m_docDynamic.RemoveAll();
    m_arrayDynamicArchives.RemoveAll();
}

// Settings ------------------------------------------------------------------

void KEnvironment::GetApplicationName(KString &strName) { strName = m_strApplicationName; }
void KEnvironment::SetApplicationName(const wchar_t *pwszName) { m_strApplicationName = pwszName; }
bool KEnvironment::IsEnabledKovara2JITCompiler() { return m_bJITCompiler != 0; }
void KEnvironment::EnableKovara2JITCompiler(bool fEnable) { m_bJITCompiler = fEnable ? 1 : 0; }
bool KEnvironment::IsEnabledKovara2JITBoundary() { return m_bJITBoundary != 0; }
void KEnvironment::EnableKovara2JITBoundary(bool fEnable) { m_bJITBoundary = fEnable ? 1 : 0; }
uint64_t KEnvironment::GetJITProcessorFeatures() { return m_nJITFeatures; }
int KEnvironment::GetMaxHeapBlock() { return m_nMaxHeapBlock; }
void KEnvironment::SetMaxHeapBlock(int nSize) { m_nMaxHeapBlock = nSize; }
int KEnvironment::GetHeapSize() { return m_nHeapSize; }
void KEnvironment::SetHeapSize(int nSize) { m_nHeapSize = nSize; }
int KEnvironment::GetInitStackSize() { return m_nInitStackSize; }
void KEnvironment::SetInitStackSize(int nSize) { m_nInitStackSize = nSize; }
uint32_t KEnvironment::GetOnlineDocumentLimit() { return m_nOnlineDocumentLimit; }
void KEnvironment::SetOnlineDocumentLimit(uint32_t nBytes) { m_nOnlineDocumentLimit = nBytes; }
bool KEnvironment::CanOpenAllFileForWriting() { return m_bAcceptOtherDirs != 0; }
void KEnvironment::AcceptAllFileForWriting(bool fAccept) { m_bAcceptOtherDirs = fAccept ? 1 : 0; }
// Hands out the member itself: a change made through the reference changes the base directory used
// by MakeBasePath.
KString &KEnvironment::GetBaseDirectory() { return m_strBaseDirectory; }
void KEnvironment::SetBaseDirectory(const wchar_t *pwszDirectory) { m_strBaseDirectory = pwszDirectory; }

KString &KEnvironment::MakeBasePath(KString &strResult, const wchar_t *pwszRelative)
{
    strResult = m_strBaseDirectory.OffsetFilePath(pwszRelative, L'\\');
    return strResult;
}

// Values and environment strings ----------------------------------------------

bool KEnvironment::GetEnvironmentString(KString &strValue, const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return false;
    const KString *pValue = m_document.GetValueByPath(pwszPath);
    if (pValue == nullptr)
        return false;
    // Works on a copy, so the document keeps its $(name) references and each query expands them
    // with the strings set at that time. strValue is written only on success.
    KString strText(*pValue);
    ExpandEnvironmentStrings(strText);
    strValue = strText;
    return true;
}

// Replaces each $(name) that has a value, in one pass from left to right. With N set to "xyz",
// "a$(N)b" has nStart 1 and nEnd 4; the name is the 1 character at 3, the text becomes "axyzb" and
// the search goes on at 1 + 3 = 4.
void KEnvironment::ExpandEnvironmentStrings(KString &strText)
{
    int nPosition = 0;
    for (;;)
    {
        const int nStart = strText.Find(L"$(", nPosition);
        if (nStart < 0)
            return;
        const int nEnd = strText.FindChar(L')', nStart + 2);
        // A "$(" that is never closed stays in the text as it is, with all that follows it.
        if (nEnd < 0)
            return;
        const KString strName = strText.Middle(nStart + 2, nEnd - nStart - 2);
        const KString *pValue = m_stringsEnvironment.GetAs(TextOf(strName));
        if (pValue == nullptr)
        {
            // An unknown name is left as written; stepping past its bracket keeps the loop from
            // finding it again for ever.
            nPosition = nEnd + 1;
            continue;
        }
        KString strExpanded = strText.Left(nStart);
        strExpanded.Append(*pValue);
        strExpanded.Append(strText.Middle(nEnd + 1));
        strText = strExpanded;
        // The search resumes behind the inserted value, so a reference inside a value is not
        // expanded. This also ends the loop for a value that contains its own name.
        nPosition = nStart + (int)pValue->GetLength();
    }
}

void KEnvironment::SetEnvironmentString(const wchar_t *pwszName, const wchar_t *pwszValue)
{
    KString *pValue = new KString(pwszValue != nullptr ? pwszValue : L"");
    if (pValue == nullptr)
        return;
    // A negative result means that the list did not take the string, which is then still ours to
    // delete. A null value is stored as an empty text, so the name stays defined and expands to
    // nothing.
    if (m_stringsEnvironment.SetAs(pwszName, pValue) < 0)
        delete pValue;
}

namespace {

// A directory the system reports in the system code page, read whole with
// the length the system asks for: the UTF-16 text, empty on failure.
KString SystemDirectoryText(UINT (*pfnRead)(char *, UINT))
{
    KString strText;
    UINT nSize = MAX_PATH;
    // The text may grow between two calls, as when the current directory changes, so the size is
    // asked for again, four times at most.
    for (int nTry = 0; nTry < 4; ++nTry)
    {
        KArray<char> arrayBytes;
        if (arrayBytes.Resize(nSize + 1) != 0)
            return strText;
        const UINT n = pfnRead(arrayBytes.GetBuffer(), nSize + 1);
        if (n == 0)
            return strText;
        // On success n excludes the terminator; when the buffer is too small it includes it. The
        // first buffer has 261 bytes: a result of 300 leads to one of 301, and the next read then
        // returns 299, which passes this test.
        if (n <= nSize)
        {
            strText.SetMultiByte(arrayBytes.GetBuffer(), (int)n);
            return strText;
        }
        // Too small: n is the size the text needs.
        nSize = n;
    }
    return strText;
}

// GetCurrentDirectoryA takes the size first and GetWindowsDirectoryA the buffer first; the two
// wrappers give them the one signature that SystemDirectoryText calls.
UINT ReadCurrentDirectory(char *pBuffer, UINT nSize) { return ::GetCurrentDirectoryA(nSize, pBuffer); }
UINT ReadWindowsDirectory(char *pBuffer, UINT nSize) { return ::GetWindowsDirectoryA(pBuffer, nSize); }

} // namespace

void KEnvironment::InitEnvironmentStrings()
{
    // These are values of the moment: a later change of the current directory does not reach
    // CURRENT until this method runs again. A directory that cannot be read is stored as an empty
    // text, so its $(name) disappears from expanded texts instead of staying visible.
    const KString strCurrent = SystemDirectoryText(&ReadCurrentDirectory);
    SetEnvironmentString(L"CURRENT", TextOf(strCurrent));
    const KString strWindows = SystemDirectoryText(&ReadWindowsDirectory);
    SetEnvironmentString(L"SYSTEM", TextOf(strWindows));
    // The first two characters are the drive: "C:\Windows" gives "C:".
    SetEnvironmentString(L"SYSDRV", TextOf(strWindows.Left(2)));
    KString strAppData;
    KFile::GetDefaultDirectory(strAppData, L"AppData");
    SetEnvironmentString(L"APPDATA", TextOf(strAppData));
    KString strDocuments;
    KFile::GetDefaultDirectory(strDocuments, L"UserDocuments");
    SetEnvironmentString(L"DOCUMENTS", TextOf(strDocuments));
}

KString KEnvironment::GetText(const wchar_t *pwszId, const wchar_t *pwszDefaultText)
{
    // The order is the precedence: a text under the first root hides one with the same id under
    // the second. A value that is found but empty also counts as found, and the default is used
    // only when neither root has the id.
    static const wchar_t *const s_rootPaths[] = {L"script\\text\\", L"dorvane\\text\\"};
    for (const wchar_t *pwszRoot : s_rootPaths)
    {
        KString strPath(pwszRoot);
        strPath.AppendText(pwszId != nullptr ? pwszId : L"");
        KString strValue;
        if (GetEnvironmentString(strValue, TextOf(strPath)))
            return strValue;
    }
    return KString(pwszDefaultText != nullptr ? pwszDefaultText : L"");
}

namespace {

struct BuiltInText
{
    const wchar_t *pwszId;
    const wchar_t *pwszText;
};

// Each text holds two strings in a row, the English one behind its "\x1b[en]" mark and then the
// Japanese one, both closed by a written \0; the literal's own terminator adds the empty string at
// the end. Code that measures such a text as an ordinary string sees the first part alone. In a
// new entry, a digit from 0 to 7 right after \0 would become part of the escape, so split the
// literal there.
const BuiltInText s_builtInTexts[] = {
    {L"ID_CONFIRM_UPDATE_APP",
     L"\x1b[en]Will you download following files;\n\n%(0)\0以下の更新ファイルをダウンロードしますか？\n\n%(0)\0"},
    {L"ID_CONFIRM_DOWNLOAD",
     L"\x1b[en]Should download %(0) files (%(1)MB)\0"
     L"%(0) 個のファイルをローカルストレージにダウンロードする必要があります (%(1)MB)\0"},
    {L"ID_CONFIRM_DOWNLOAD_AND_COPY",
     L"\x1b[en]Should download or copy %(0) files (%(1)MB)\0"
     L"%(0) 個のファイルをローカルストレージにダウンロード及びコピーする必要があります (%(1)MB)\0"},
    {L"ID_CONFIRM_INIT_COPY",
     L"\x1b[en]Should copy %(0) files (%(1)MB)\0"
     L"%(0) 個のファイルをローカルストレージにコピーする必要があります (%(1)MB)\0"},
    {L"ID_CONFIRM_REQ_MEMORY",
     L"\x1b[en]Not enough memory to launch.\n(recommends : %(0) MB)\nWill you launch?\0"
     L"メモリの空き容量が不足しています。\n（推奨空きメモリサイズ：%(0) MB）\n起動しますか？\0"},
    {L"ID_CONFIRM_REQ_JIT_FEATURES",
     L"\x1b[en]Not recommended processor features.\n(Will not be enough performance to run)\nWill you launch?\0"
     L"CPU が推奨環境の条件を満たしていません。\n（実行に十分なパフォーマンスが得られない可能性があります）\n起動しますか？\0"},
};

} // namespace

// The result points into the static table: it stays valid and must not be freed. An unknown id
// gives null, not an empty text.
const wchar_t *KEnvironment::GetBuiltInText(const wchar_t *pwszId)
{
    if (pwszId == nullptr)
        return nullptr;
    for (const BuiltInText &text : s_builtInTexts)
        if (KString::CompareText(text.pwszId, pwszId) == 0)
            return text.pwszText;
    return nullptr;
}

// File routing ------------------------------------------------------------------

bool KEnvironment::IsRootedPath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return false;
    if (IsSlash(pwszPath[0]))
        return true;
    for (const wchar_t *p = pwszPath; *p != 0; ++p)
        if (*p == L':')
            return true;
    return false;
}

bool KEnvironment::MapSaveDirPath(KString &strMapped, const wchar_t *pwszPath) const
{
    return KEnvironmentInterface::MapSaveDirPath(strMapped, pwszPath, m_bAcceptOtherDirs != 0);
}

bool KEnvironment::IsInsideSaveDirectory(const wchar_t *pwszPath) const
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return false;
    KString strMapped;
    // Passes true in place of the object's own setting, so the answer for a relative path does not
    // depend on AcceptAllFileForWriting.
    if (!IsRootedPath(pwszPath))
        return KEnvironmentInterface::MapSaveDirPath(strMapped, pwszPath, true);
    // A rooted path: the save directory's folder, a separator, and a rest
    // that is relative and does not climb out.
    const KOffsetFileOpener *pSaveDir = TypedCast<KOffsetFileOpener>(m_pSaveDirOpener);
    // Without a save directory, or with an opener that is no KOffsetFileOpener, there is no base
    // path to compare with.
    if (pSaveDir == nullptr)
        return false;
    KString strBase;
    pSaveDir->GetBasePath(strBase);
    const wchar_t *pBase = strBase.GetBuffer() != nullptr ? strBase.GetBuffer() : L"";
    // Folds ASCII letters only; other letters must match exactly.
    auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? (wchar_t)(c - L'a' + L'A') : c; };
    int nBase = (int)strBase.GetLength();
    // Trailing separators are dropped so that the separator can be tested on its own below:
    // "C:\save\" has 8 characters and leaves nBase at 7.
    while (nBase > 0 && IsSlash(pBase[nBase - 1]))
        --nBase;
    if (nBase == 0)
        return false;
    // Compares the prefix without regard to letter case or kind of slash. The test for b == 0
    // comes first, so a path shorter than the base ends the loop before anything behind its
    // terminator is read.
    for (int i = 0; i < nBase; ++i)
    {
        const wchar_t a = pBase[i], b = pwszPath[i];
        if (b == 0 || !(fold(a) == fold(b) || (IsSlash(a) && IsSlash(b))))
            return false;
    }
    // Keeps out folders that merely begin with the same letters: with the base "C:\save", the path
    // "C:\saved\x" has 'd' at index 7 and is refused, while "c:/SAVE/x" has a slash there and goes
    // on with the rest "x".
    if (!IsSlash(pwszPath[nBase]))
        return false;
    const wchar_t *pRest = pwszPath + nBase;
    while (IsSlash(*pRest))
        ++pRest;
    // The folder itself, with nothing behind it, is not inside. A rest that is rooted again, as in
    // "C:\save\D:\x", is refused before it is mapped.
    return *pRest != 0 && !IsRootedPath(pRest) && KEnvironmentInterface::MapSaveDirPath(strMapped, pRest, true);
}

// Tries the places in a fixed order and returns the first file that opens: the save directory, the
// enabled archives, the URL opener, then the file system. A file in the save directory therefore
// hides one of the same name in an archive. Requests to write end after the save directory step.
KFileInterface *KEnvironment::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    if (pwszPath == nullptr)
        return nullptr;
    const bool fRooted = IsRootedPath(pwszPath);
    if (m_pSaveDirOpener != nullptr)
    {
        KFileInterface *pFile = nullptr;
        KString strMapped;
        // With other directories not accepted, a path must map into the save directory to be
        // opened here. Otherwise a rooted path is first opened where it points, for writing too,
        // and the save directory is tried only if that fails.
        if (m_bAcceptOtherDirs == 0)
        {
            if (MapSaveDirPath(strMapped, pwszPath))
                pFile = m_pSaveDirOpener->OpenFile(TextOf(strMapped), nOpenFlags);
        }
        else
        {
            if (fRooted)
                pFile = g_pURLOpener != nullptr ? g_pURLOpener->OpenFile(pwszPath, nOpenFlags)
                                                : KFile::NewOpen(pwszPath, nOpenFlags);
            if (pFile == nullptr && MapSaveDirPath(strMapped, pwszPath))
                pFile = m_pSaveDirOpener->OpenFile(TextOf(strMapped), nOpenFlags);
        }
        if (pFile != nullptr)
            return pFile;
    }
    // Nothing else is written through the environment.
    if ((nOpenFlags & KFileOpener::openWrite) != 0)
        return nullptr;
    if (!fRooted)
    {
        const uint32_t nCount = m_arrayArchives.GetLength();
        // Archives are asked in index order, so of two that hold the same file the one with the
        // lower index wins.
        for (uint32_t i = 0; i < nCount; ++i)
        {
            const ArchiveEntry *pEntry = m_arrayArchives.GetAt(i);
            if (pEntry == nullptr || pEntry->m_bDisabled != 0 || pEntry->m_pOpener == nullptr)
                continue;
            if (KFileInterface *pFile = pEntry->m_pOpener->OpenFile(pwszPath, nOpenFlags))
                return pFile;
        }
    }
    if (g_pURLOpener != nullptr)
    {
        if (KFileInterface *pFile = g_pURLOpener->OpenFile(pwszPath, nOpenFlags))
            return pFile;
    }
    if (HasSchemePath(pwszPath))
        return nullptr;
    return KFile::NewOpen(pwszPath, nOpenFlags);
}

bool KEnvironment::IsExistingFile(const wchar_t *pwszPath)
{
    const uint32_t nCount = m_arrayArchives.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const ArchiveEntry *pEntry = m_arrayArchives.GetAt(i);
        if (pEntry != nullptr && pEntry->m_pOpener != nullptr && pEntry->m_pOpener->IsExistingFile(pwszPath))
            return true;
    }
    KString strMapped;
    if (m_pSaveDirOpener == nullptr || !MapSaveDirPath(strMapped, pwszPath))
        return false;
    return m_pSaveDirOpener->IsExistingFile(TextOf(strMapped));
}

// Returns 0 as soon as one opener reports success with 0. The archives come before the save
// directory here, the reverse of the order in OpenFile, and a path that does not map gives 1.
int KEnvironment::QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState)
{
    const uint32_t nCount = m_arrayArchives.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const ArchiveEntry *pEntry = m_arrayArchives.GetAt(i);
        if (pEntry != nullptr && pEntry->m_pOpener != nullptr && pEntry->m_pOpener->QueryFileState(pwszPath, pState) == 0)
            return 0;
    }
    KString strMapped;
    if (m_pSaveDirOpener == nullptr || !MapSaveDirPath(strMapped, pwszPath))
        return 1;
    return m_pSaveDirOpener->QueryFileState(TextOf(strMapped), pState);
}

// The archive registry ------------------------------------------------------------

unsigned int KEnvironment::GetArchiveCount() { return m_arrayArchives.GetLength(); }

// A null id is looked for as an empty one, so it finds the first entry without an id. Ids need not
// be unique; the first match is the one that RemoveArchive and EnableArchive act on.
int KEnvironment::FindArchive(const wchar_t *pwszId)
{
    const uint32_t nCount = m_arrayArchives.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const ArchiveEntry *pEntry = m_arrayArchives.GetAt(i);
        if (pEntry != nullptr && KString::CompareText(TextOf(pEntry->m_strId), pwszId != nullptr ? pwszId : L"") == 0)
            return (int)i;
    }
    return -1;
}

KFileOpener *KEnvironment::GetArchiveAt(unsigned int index)
{
    const ArchiveEntry *pEntry = m_arrayArchives.GetAt(index);
    return pEntry != nullptr ? pEntry->m_pOpener : nullptr;
}

bool KEnvironment::GetArchiveIdAt(KString &strId, unsigned int index)
{
    const ArchiveEntry *pEntry = m_arrayArchives.GetAt(index);
    if (pEntry == nullptr || pEntry->m_strId.GetLength() == 0)
        return false;
    strId = pEntry->m_strId;
    return true;
}

// Takes the opener over in every case: when it cannot be registered it is deleted, and the caller
// is not told. The caller must not delete it or rely on the pointer afterwards.
void KEnvironment::AddArchive(KFileOpener *pOpener, const wchar_t *pwszId)
{
    ArchiveEntry *pEntry = new ArchiveEntry;
    if (pEntry == nullptr)
    {
        // The opener was handed over: it must not leak.
        delete pOpener;
        return;
    }
    pEntry->m_strId = pwszId;
    pEntry->m_pOpener = pOpener;
    if (m_arrayArchives.Add(pEntry) < 0)
        delete pEntry;
}

int KEnvironment::RemoveArchive(const wchar_t *pwszId)
{
    const int index = FindArchive(pwszId);
    if (index < 0)
        return -1;
    m_arrayArchives.RemoveAt((uint32_t)index, 1);
    return 0;
}

void KEnvironment::EnableArchive(const wchar_t *pwszId, bool fEnable)
{
    const int index = FindArchive(pwszId);
    if (index < 0)
        return;
    // The entry keeps its opener and its index while disabled, so enabling it again restores its
    // old place in the search order of OpenFile.
    m_arrayArchives.GetAt((uint32_t)index)->m_bDisabled = fEnable ? 0 : 1;
}

KFileOpener *KEnvironment::GetSaveDirOpener() { return m_pSaveDirOpener; }

void KEnvironment::SetSaveDirOpener(KFileOpener *pOpener)
{
    // Setting the opener that is already in use must not delete it. Any other value, null
    // included, ends the old one, which this object owns.
    if (pOpener != m_pSaveDirOpener)
        delete m_pSaveDirOpener;
    m_pSaveDirOpener = pOpener;
    m_fHasSaveDir = pOpener != nullptr ? 1 : 0;
}

// Openers of folders and archives ------------------------------------------------

KFileOpener *KEnvironment::NewDirectoryOpener(const wchar_t *pwszPath, bool fFragment, int nCacheSize)
{
    // The cache size belongs to the document loader.
    (void)nCacheSize;
    KOffsetFileOpener *pOpener = CreateDirectoryOpener(pwszPath);
    if (!fFragment || pOpener == nullptr)
        return pOpener;
    KFragmentFileOpener *pFragments = new KFragmentFileOpener(pOpener);
    if (pFragments == nullptr)
        delete pOpener;
    return pFragments;
}

// Finds or makes the shared opener of one folder. The array keeps references to holders and not
// the holders' lifetime: once a holder is gone its entry yields null and is passed over, and a new
// holder is made for the folder. Use the result at once, by putting a reference on it as
// OpenArchiveFile does through KSmartFile.
KObject *KEnvironment::GetFragmentDirectoryHolder(const wchar_t *pwszDirectory)
{
    const wchar_t *pwszWanted = pwszDirectory != nullptr ? pwszDirectory : L"";
    const uint32_t nCount = m_arrayFragmentDirs.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        KSyncReference *pReference = m_arrayFragmentDirs.GetAt(i);
        KObject *pHolder = pReference != nullptr ? pReference->GetReference() : nullptr;
        KOffsetFileOpener *pOpener = TypedCast<KOffsetFileOpener>(pHolder);
        if (pOpener == nullptr)
            continue;
        KString strBase;
        pOpener->GetBasePath(strBase);
        if (KString::CompareText(TextOf(strBase), pwszWanted) == 0)
            return pHolder;
    }
    KStandardFileOpener *pStandard = new KStandardFileOpener;
    if (pStandard == nullptr)
        return nullptr;
    // From here on each object built takes in the one before, so a failing step deletes only the
    // outermost: the opener, then the holder, then the reference.
    KOffsetFileOpener *pOpener = new KOffsetFileOpener(pwszWanted, L'/', pStandard, true);
    if (pOpener == nullptr)
    {
        delete pStandard;
        return nullptr;
    }
    // The holder deletes the opener, and itself, when its last reference
    // lets go.
    KSmartObject *pHolder = new KSmartObject(pOpener);
    if (pHolder == nullptr)
    {
        delete pOpener;
        return nullptr;
    }
    KSyncReference *pReference = new KSyncReference(pHolder);
    if (pReference == nullptr)
    {
        delete pHolder;
        return nullptr;
    }
    if (m_arrayFragmentDirs.Add(pReference) < 0)
    {
        delete pReference;
        return nullptr;
    }
    return pHolder;
}

KOffsetFileOpener *KEnvironment::GetFragmentDirectoryOpener(const wchar_t *pwszDirectory)
{
    return TypedCast<KOffsetFileOpener>(GetFragmentDirectoryHolder(pwszDirectory));
}

// Builds a chain in which pFile is always the current outermost layer: the plain file, optionally
// the fragments it indexes, optionally the deciphering file, and at last the archive opener made
// by the codec hook. Each early return before the hook is called deletes the layer it holds. Null
// means failure.
KFileOpener *KEnvironment::OpenArchiveFile(const wchar_t *pwszPath, const wchar_t *pwszKey, bool fFragment,
                                           int nCacheSize, bool fEncrypt32)
{
    KFileInterface *pFile = OpenForReading(pwszPath);
    if (pFile == nullptr)
    {
        Trace("failed to open archive %s\n", AnsiPath(pwszPath).m_pszText);
        return nullptr;
    }
    KPerformanceTimer timer;
    if (fFragment)
    {
        // The folder of the index document, with its separator.
        int nDirectory = KString::TextLength(pwszPath);
        // Cuts behind the last separator: "data/arc/index" gives nDirectory 9 and the folder
        // "data/arc/". A path without a separator gives 0 and an empty folder.
        while (nDirectory > 0 && !IsSlash(pwszPath[nDirectory - 1]))
            --nDirectory;
        const KString strDirectory(pwszPath, nDirectory);
        KFragmentFile *pFragments = new KFragmentFile;
        // The fragments are read through a file holding a reference to the
        // folder's opener: the fragment file and its duplicates own it, so
        // the opener outlives Reset while any of them is open.
        KObject *pHolder = GetFragmentDirectoryHolder(TextOf(strDirectory));
        KSmartFile *pDirectory = pHolder != nullptr ? new KSmartFile(pHolder, nullptr, false) : nullptr;
        // Starts as failure, so an object that could not be created takes the same way out as an
        // index that could not be read.
        int nResult = 1;
        if (pFragments != nullptr && pDirectory != nullptr)
            nResult = pFragments->OpenFragments(*pFile->GetInputStream(), pDirectory, pDirectory);
        else
            delete pDirectory;
        // The index has been read by now, and pFile is about to stand for the fragments instead.
        delete pFile;
        if (nResult != 0)
        {
            delete pFragments;
            return nullptr;
        }
        // A size of 0 or less leaves the fragment file's own cache limit as it is.
        if (nCacheSize >= 1)
            pFragments->SetCacheLimit((uint32_t)nCacheSize);
        pFile = pFragments;
    }
    const KArchiveCodecHook *pCodec = ArchiveCodecHook();
    // Tested before the file is handed over, while it can still be deleted here. Once a hook
    // function has been given the file, this method does not delete it, even if the function
    // returns null, so a hook must deal with it on failure too.
    if (pCodec == nullptr || pCodec->m_pfnOpenArchive == nullptr ||
        (fEncrypt32 && pCodec->m_pfnOpenDecrypt32 == nullptr))
    {
        delete pFile;
        Trace("failed to open archive %s\n", AnsiPath(pwszPath).m_pszText);
        return nullptr;
    }
    if (fEncrypt32)
    {
        // Deciphering with an empty key would only give noise.
        KString strUID;
        if (!GetShellMachineUID(strUID))
        {
            delete pFile;
            Trace("no machine identifier for archive %s\n", AnsiPath(pwszPath).m_pszText);
            return nullptr;
        }
        pFile = pCodec->m_pfnOpenDecrypt32(pFile, TextOf(strUID));
        if (pFile == nullptr)
            return nullptr;
    }
    KFileOpener *pArchive = pCodec->m_pfnOpenArchive(pFile, pwszKey);
    if (pArchive == nullptr)
    {
        Trace("failed to open archive %s\n", AnsiPath(pwszPath).m_pszText);
        return nullptr;
    }
    Trace("open archive %s : %f [ms]\n", AnsiPath(pwszPath).m_pszText, timer.GetTimeAsDouble());
    return pArchive;
}

// Creates the folders of a path one after another, each level from the outside in. For "C:\a\b"
// nStart is 2, and "C:\a" and "C:\a\b" are created in turn. The last part is treated as a folder
// too, so a file name must be cut off by the caller.
int KEnvironment::CreateDirectories(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return 1;
    const int nLength = KString::TextLength(pwszPath);
    int nColon = -1;
    for (int i = 0; i < nLength; ++i)
        if (pwszPath[i] == L':')
        {
            nColon = i;
            break;
        }
    KOffsetFileOpener *pScheme = nullptr;
    int nStart = 0;
    if (nColon >= 0)
    {
        nStart = nColon + 1;
        if (nColon + 2 < nLength && pwszPath[nColon + 1] == L'/' && pwszPath[nColon + 2] == L'/')
        {
            nStart = nColon + 3;
            const KString strPrefix(pwszPath, nStart);
            pScheme = CreateDirectoryOpener(TextOf(strPrefix));
            if (pScheme == nullptr)
                return 1;
        }
    }
    else if (nLength >= 2 && ((pwszPath[0] == L'/' && pwszPath[1] == L'/') || (pwszPath[0] == L'\\' && pwszPath[1] == L'\\')))
    {
        // A network path: the server name is no folder.
        nStart = 2;
        while (nStart < nLength && !IsSlash(pwszPath[nStart]))
            ++nStart;
    }
    // Stays 1 when the path names no folder, as "C:\" does. Later it holds the result of the
    // latest level only: a failure on an outer one, which may simply exist already, does not stop
    // the loop or decide the outcome.
    int nResult = 1;
    int i = nStart;
    while (i < nLength)
    {
        while (i < nLength && IsSlash(pwszPath[i]))
            ++i;
        if (i >= nLength)
            break;
        while (i < nLength && !IsSlash(pwszPath[i]))
            ++i;
        if (pScheme != nullptr)
        {
            const KString strRelative(pwszPath + nStart, i - nStart);
            nResult = pScheme->CreateDirectory(TextOf(strRelative), 0);
        }
        else
        {
            // Takes the path from its very start, so the drive or server name stays in front of
            // each folder.
            const KString strFolder(pwszPath, i);
            nResult = KFile::System::CreateDirectory(TextOf(strFolder));
        }
    }
    delete pScheme;
    return nResult;
}

// The progress face ------------------------------------------------------------------

int KEnvironment::Create() { return m_dlgProgress.Create(); }
void KEnvironment::Close() { m_dlgProgress.Close(); }
int KEnvironment::SetCaption(const wchar_t *pwszText) { return m_dlgProgress.SetCaption(pwszText); }
int KEnvironment::SetMessage(const wchar_t *pwszText) { return m_dlgProgress.SetMessage(pwszText); }
int KEnvironment::SetStatus(uint32_t nPosition, uint32_t nTotal) { return m_dlgProgress.SetStatus(nPosition, nTotal); }
bool KEnvironment::IsCanceled() { return m_dlgProgress.IsCanceled(); }

int KEnvironment::MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind)
{
    return m_dlgProgress.MessageBox(pwszText, pwszCaption, nKind);
}

} // namespace KSystem
