// The environment document: the loader that turns it into the save
// directory, the folders and archives of file routing, the online files to
// fetch, the application name, the machine settings, the update settings and
// the launch requirements.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_result.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"

#include <climits>
#include <cstdio>

namespace KSystem {

namespace {

// A string may have no buffer at all; the empty literal stands in for it, so callers can walk the
// text to its terminator without a null test.
const wchar_t *TextOf(const KString &str) { return str.GetBuffer() != nullptr ? str.GetBuffer() : L""; }

// A flag attribute: on only when its value is exactly "true".
bool IsOn(KXMLDocument *pElement, const wchar_t *pwszName)
{
    // An absent attribute and any other spelling, such as "1" or "yes", both count as off. A
    // setting that is on by default therefore cannot use this test, as LoadVMTag shows for
    // jit_compiler.
    const KString *pValue = pElement->GetAttribute(pwszName);
    return pValue != nullptr && pValue->Compare(L"true") == 0;
}

// A text attribute, empty when absent.
KString AttributeText(KXMLDocument *pElement, const wchar_t *pwszName) { return pElement->GetAttrString(pwszName, L""); }

// An integer attribute that must fit 32 bits once multiplied by the scale;
// the default for an absent, invalid or out-of-range value.
int32_t ScaledAttribute(KXMLDocument *pElement, const wchar_t *pwszName, int32_t nDefault, int32_t nScale)
{
    // The default is passed in the attribute's own unit: with a default of 1048576 and a scale of
    // 1024 it goes in as 1024 and is multiplied back below. A default that is no multiple of the
    // scale would come back rounded, so callers round it first.
    const int64_t nValue = pElement->GetAttrInteger(pwszName, nDefault / nScale);
    // The range is tested by division, before the multiplication. With a scale of 1024 the largest
    // value accepted is 2097151, which gives 2147482624; 2097152 would pass INT32_MAX and yields
    // the default.
    if (nValue > INT32_MAX / nScale || nValue < INT32_MIN / nScale)
        return nDefault;
    return (int32_t)(nValue * nScale);
}

// One name may stand for several bits, or for none: "sse2" sets 0x1A, which includes the 0xA of
// "sse", and "486" adds nothing.
struct NamedMask
{
    const wchar_t *pwszName;
    uint64_t nMask;
};

// Processor features the machine's compiler may use.
const NamedMask s_x86Features[] = {
    {L"486", 0}, {L"all", ~(uint64_t)0}, {L"mmx", 0x2}, {L"sse", 0xA}, {L"sse2", 0x1A}, {L"sse3", 0x3A},
};

// Processor features a launch may require.
const NamedMask s_requiredFeatures[] = {
    {L"saturation", 0x2},
    {L"float", 0x10},
    {L"simd64", 0x20},
    {L"simd128", 0x40},
};

bool IsListSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The OR of the masks of the names in the list (separated by white space,
// compared ignoring the case of ASCII letters); unknown names add nothing.
template <size_t N> uint64_t MaskOfNames(const KString &strList, const NamedMask (&table)[N])
{
    // The masks are joined by OR, so order and repetition do not matter: "mmx SSE2" gives 0x2 |
    // 0x1A = 0x1A, and "sse other" gives 0xA.
    uint64_t nMask = 0;
    const wchar_t *p = TextOf(strList);
    while (*p != 0)
    {
        while (IsListSpace(*p))
            ++p;
        const wchar_t *pStart = p;
        while (*p != 0 && !IsListSpace(*p))
            ++p;
        // An empty word arises only when white space ends the list; p then stands on the
        // terminator and the outer loop stops.
        if (p == pStart)
            continue;
        const KString strName(pStart, (int)(p - pStart));
        for (const NamedMask &entry : table)
            if (strName.CompareNoCase(entry.pwszName) == 0)
                nMask |= entry.nMask;
    }
    return nMask;
}

// What folders and archives both carry: the expanded path, the id, and
// whether (and with which cache size) they are fragment files.
struct StoredPlace
{
    // Members are initialised in the order of their declaration, not of this list: m_fFragment
    // must stay declared before m_nCacheSize, which reads it. The cache size is looked up for
    // fragment files only and is -1 otherwise.
    StoredPlace(KEnvironment &environment, KXMLDocument *pElement)
        : m_strPath(AttributeText(pElement, L"path")), m_strId(AttributeText(pElement, L"id")),
          m_fFragment(IsOn(pElement, L"fragment")),
          m_nCacheSize(m_fFragment ? (int)pElement->GetAttrInteger(L"fragment_cache", -1) : -1)
    {
        // The expansion works in place, which is why the path is the one member that is not const.
        environment.ExpandEnvironmentStrings(m_strPath);
    }
    KString m_strPath;
    const KString m_strId;
    const bool m_fFragment;
    const int m_nCacheSize;
};

// The path in the system code page, for the trace.
struct TracePath
{
    // m_pszText points into m_arrayBytes or at a literal, so the object must outlive the use of
    // the text. A temporary inside a trace call does, since it lasts to the end of the full
    // expression.
    explicit TracePath(const KString &strPath)
    {
        const char *psz = strPath.ToMultiByte(m_arrayBytes);
        m_pszText = psz != nullptr ? psz : "";
    }
    KArray<char> m_arrayBytes;
    const char *m_pszText;
};

} // namespace

// The result is that of the parse alone. LoadEnvironment runs on whatever the parse left in
// m_document, and its own result is not passed on. The file stays the caller's.
int KEnvironment::ReadEnvironmentFile(KFileInterface *pFile, KParserErrorInterface *pErrors)
{
    if (pFile == nullptr)
        return 1;
    const int nResult = m_document.ReadDocument(*pFile->GetInputStream(), pErrors);
    LoadEnvironment(&m_document);
    return nResult;
}

// Works in three steps whose order counts: the sections of the document, then the save directory
// with its fallback, then the dynamic document. It returns 1 only without a document or a root
// element; the results of the section handlers are ignored.
int KEnvironment::LoadEnvironment(KXMLDocument *pDocument)
{
    if (pDocument == nullptr)
        return 1;
    // Two root names are accepted; "dorvane" is looked for only when there is no "script".
    KXMLDocument *pRoot = pDocument->GetChild(L"script");
    if (pRoot == nullptr)
        pRoot = pDocument->GetChild(L"dorvane");
    if (pRoot == nullptr)
        return 1;

    // Maps each section's tag to the method that reads it. A new section needs a line here,
    // otherwise it falls to LoadOtherTag.
    static const struct
    {
        const wchar_t *pwszTag;
        int (KEnvironment::*pfnLoad)(KXMLDocument *);
    } s_handlers[] = {
        {L"save_dir", &KEnvironment::LoadSaveDirTag},   {L"file", &KEnvironment::LoadFileTag},
        {L"archive", &KEnvironment::LoadArchiveTag},    {L"display", &KEnvironment::LoadDisplayTag},
        {L"vm", &KEnvironment::LoadVMTag},              {L"update", &KEnvironment::LoadUpdateTag},
        {L"requirement", &KEnvironment::LoadRequirementTag},
    };
    // Children are handled in document order. A save_dir element also reads the downloaded list,
    // which the quick check in LoadArchiveTag searches, so a dynamic archive placed before it is
    // checked without that list's entries.
    for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i)
    {
        KXMLDocument *pChild = pRoot->GetChildAt(i);
        // Nodes that are not elements keep this default as well, so LoadOtherTag must be ready for
        // them.
        int (KEnvironment::*pfnLoad)(KXMLDocument *) = &KEnvironment::LoadOtherTag;
        if (pChild->GetNodeType() == KXMLDocument::nodeElement)
            for (const auto &handler : s_handlers)
                if (pChild->GetTag().Compare(handler.pwszTag) == 0)
                {
                    pfnLoad = handler.pfnLoad;
                    break;
                }
        (this->*pfnLoad)(pChild);
    }

    // Without a save directory the current directory is one; the list of
    // downloaded files is not read for it.
    if (m_pSaveDirOpener == nullptr)
    {
        KString strPath(L"$(CURRENT)");
        ExpandEnvironmentStrings(strPath);
        SetSaveDirOpener(NewDirectoryOpener(TextOf(strPath), false, -1));
    }
    // The base path is known only for an opener of this type; with another kind no directory is
    // created here.
    if (const KOffsetFileOpener *pSaveDir = TypedCast<KOffsetFileOpener>(m_pSaveDirOpener))
    {
        KString strBase;
        pSaveDir->GetBasePath(strBase);
        nslTrace("create save directory '%s'\n", TracePath(strBase).m_pszText);
        CreateDirectories(TextOf(strBase));
    }

    m_strDynamicPath = AttributeText(pRoot, L"dynamic_env");
    if (m_strDynamicPath.GetLength() == 0)
        return 0;
    // A document that does not load is merely traced. GetOrAddElement below then supplies a root,
    // so that archives fetched later can still be recorded in it and saved.
    if (m_docDynamic.LoadFile(TextOf(m_strDynamicPath), nullptr) != 0)
        nslTrace("failed to load dynamic environment '%s'\n", TracePath(m_strDynamicPath).m_pszText);
    m_pDynamicRoot = m_docDynamic.GetOrAddElement(L"dorvane");
    if (m_pDynamicRoot == nullptr)
        return 0;
    for (uint32_t i = 0; i < m_pDynamicRoot->GetChildCount(); ++i)
    {
        KXMLDocument *pChild = m_pDynamicRoot->GetChildAt(i);
        // Unlike the main document, this one is written back by the program itself, so its
        // archives must pass the check of their place first. Its other sections go to
        // LoadOtherTag, even those the table above has a handler for.
        if (pChild->GetNodeType() != KXMLDocument::nodeElement || pChild->GetTag().Compare(L"archive") != 0)
            LoadOtherTag(pChild);
        else if (IsDynamicArchiveInPlace(pChild))
            LoadArchiveTag(pChild);
    }
    return 0;
}

bool KEnvironment::IsDynamicArchiveInPlace(KXMLDocument *pElement)
{
    // Only an archive that is downloaded or copied is written.
    if (pElement->GetAttribute(L"download") == nullptr && pElement->GetChild(L"file") == nullptr)
        return true;
    // The path is expanded just as LoadArchiveTag does it, so the path tested here is the one the
    // archive would be written to.
    const StoredPlace place(*this, pElement);
    if (IsInsideSaveDirectory(TextOf(place.m_strPath)))
        return true;
    Trace("dynamic archive '%s' lies outside the save directory: skipped\n", TracePath(place.m_strPath).m_pszText);
    return false;
}

int KEnvironment::LoadSaveDirTag(KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    KString strPath = AttributeText(pElement, L"path");
    ExpandEnvironmentStrings(strPath);
    m_bAcceptOtherDirs = IsOn(pElement, L"accept_other_dir") ? 1 : 0;
    // The opener must be set before the list is read, because LoadDownloadedList opens its file
    // through it.
    SetSaveDirOpener(NewDirectoryOpener(TextOf(strPath), false, -1));
    LoadDownloadedList();
    return 0;
}

int KEnvironment::LoadFileTag(KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    const StoredPlace place(*this, pElement);
    const KString &strPath = place.m_strPath;
    const KString &strId = place.m_strId;
    // Without an opener the folder is not registered, but the records of its files are still made
    // below.
    if (KFileOpener *pOpener = NewDirectoryOpener(TextOf(strPath), place.m_fFragment, place.m_nCacheSize))
        AddArchive(pOpener, TextOf(strId));

    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild->GetNodeType() != KXMLDocument::nodeElement || pChild->GetTag().Compare(L"file") != 0)
            continue;
        OnlineFile *pRecord = new OnlineFile;
        if (pRecord == nullptr)
            return 1;
        pRecord->m_strId = strId;
        pRecord->m_strSource = AttributeText(pChild, L"path");
        ExpandEnvironmentStrings(pRecord->m_strSource);
        // The source's file name, in the folder.
        const wchar_t *pwszSource = TextOf(pRecord->m_strSource);
        // Both separators count, and the last one wins: "data/voice\one.dat" gives "one.dat". A
        // source without a separator is taken whole.
        const wchar_t *pwszName = pwszSource;
        for (const wchar_t *p = pwszSource; *p != 0; ++p)
            if (*p == L'/' || *p == L'\\')
                pwszName = p + 1;
        pRecord->m_strLocalPath = strPath.OffsetFilePath(pwszName, L'\\');
        pRecord->m_strDisplayName = AttributeText(pChild, L"display_name");
        // Missing figures read as 0 and are still binding: CheckLocalFile asks for a fetch
        // whenever the length of the local copy differs from m_nSize.
        pRecord->m_nCRC = (uint32_t)pChild->GetAttrHexInteger(L"crc", 0);
        pRecord->m_nSize = (uint64_t)pChild->GetAttrInteger(L"size", 0);
        // The array takes the record over once Add succeeds; on failure it is still ours and must
        // be deleted. Records added earlier stay in the array.
        if (m_arrayOnlineFiles.Add(pRecord) < 0)
        {
            delete pRecord;
            return 1;
        }
    }
    return 0;
}

// Takes ownership of the record, deleting it when it cannot be stored. Null is passed through, so
// a caller can nest the creating call and test the result once.
KEnvironment::OnlineFile *KEnvironment::AddDynamicRecord(OnlineFile *pRecord)
{
    if (pRecord == nullptr)
        return nullptr;
    pRecord->m_bDynamic = 1;
    if (m_arrayDynamicArchives.Add(pRecord) < 0)
    {
        delete pRecord;
        return nullptr;
    }
    return pRecord;
}

// An archive takes one of three forms: with a download attribute, with a file child, or already in
// place; the download attribute wins when both are there. Ordinary downloads and copies are queued
// for PrepareOnlineFiles. Dynamic ones are kept aside until LoadDynamicArchive asks for them,
// unless their local copy can be opened at once.
int KEnvironment::LoadArchiveTag(KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    const StoredPlace place(*this, pElement);
    const KString &strPath = place.m_strPath;
    const KString &strId = place.m_strId;
    const KString strKey = AttributeText(pElement, L"key");
    // Dynamic archives are found again by their id, so load_dynamic has no effect on an element
    // without one.
    const bool fDynamic = strId.GetLength() != 0 && IsOn(pElement, L"load_dynamic");
    const bool fEncrypt32 = IsOn(pElement, L"encrypt32");
    const wchar_t *pwszKey = TextOf(strKey);

    OnlineFile *pRecord = nullptr;
    if (const KString *pDownload = pElement->GetAttribute(L"download"))
    {
        const KString strDisplayName = AttributeText(pElement, L"display_name");
        const bool fUpdatable = IsOn(pElement, L"updatable");
        if (!fDynamic)
        {
            // Opened once the online files are ready.
            AddDownloadArchive(TextOf(strId), TextOf(strDisplayName), TextOf(strPath), TextOf(*pDownload), pwszKey,
                               fUpdatable, fEncrypt32);
            return 0;
        }
        // A repeated id reuses the record made first, which keeps its own attributes.
        pRecord = FindDynamicArchive(TextOf(strId));
        if (pRecord == nullptr)
            pRecord = AddDynamicRecord(NewDownloadRecord(TextOf(strId), TextOf(strDisplayName), TextOf(strPath),
                                                         TextOf(*pDownload), pwszKey, fUpdatable, fEncrypt32));
        if (pRecord == nullptr)
            return 1;
    }
    else if (KXMLDocument *pFile = pElement->GetChild(L"file"))
    {
        const KString strDisplayName = AttributeText(pFile, L"display_name");
        const KString strSource = AttributeText(pFile, L"path");
        const uint32_t nCRC = (uint32_t)pFile->GetAttrHexInteger(L"crc", 0);
        const uint64_t nSize = (uint64_t)pFile->GetAttrInteger(L"size", 0);
        if (!fDynamic)
        {
            AddCopyArchive(TextOf(strId), TextOf(strDisplayName), TextOf(strPath), TextOf(strSource), pwszKey, nCRC,
                           nSize, fEncrypt32);
            return 0;
        }
        pRecord = FindDynamicArchive(TextOf(strId));
        if (pRecord == nullptr)
            pRecord = AddDynamicRecord(NewCopyRecord(TextOf(strId), TextOf(strDisplayName), TextOf(strPath),
                                                     TextOf(strSource), pwszKey, nCRC, nSize, fEncrypt32));
        if (pRecord == nullptr)
            return 1;
    }
    // A dynamic archive opens now only when its local copy is complete.
    if (pRecord != nullptr && CheckLocalFile(pRecord, true, ProgressFace(nullptr)))
        return 0;

    // Reached by archives without a record, which must already be in place, and by dynamic ones
    // whose local copy passed the quick check.
    KFileOpener *pOpener = OpenArchiveFile(TextOf(strPath), pwszKey, place.m_fFragment, place.m_nCacheSize, fEncrypt32);
    if (pOpener == nullptr)
        return 1;
    AddArchive(pOpener, TextOf(strId));
    return 0;
}

int KEnvironment::LoadDisplayTag(KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    // Also the title of the message boxes the online files bring up; empty without a caption.
    m_strApplicationName = AttributeText(pElement, L"caption");
    return 0;
}

int KEnvironment::LoadVMTag(KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    const KString *pJITCompiler = pElement->GetAttribute(L"jit_compiler");
    // On when the attribute is absent and off for any value but "true", which is why IsOn does not
    // serve here.
    m_bJITCompiler = pJITCompiler == nullptr || pJITCompiler->Compare(L"true") == 0 ? 1 : 0;
    m_bJITBoundary = IsOn(pElement, L"jit_boundary") ? 1 : 0;
    m_nMaxHeapBlock = ScaledAttribute(pElement, L"max_heap_block", m_nMaxHeapBlock, 1);
    // Sizes in kilobytes; without the attribute the current size rounded
    // down to whole kilobytes.
    m_nHeapSize = ScaledAttribute(pElement, L"heap_size", m_nHeapSize / 1024 * 1024, 1024);
    m_nInitStackSize = ScaledAttribute(pElement, L"init_stack_size", m_nInitStackSize / 1024 * 1024, 1024);
    if (m_bJITCompiler != 0)
    {
        // Without the attribute all features are allowed; an empty one allows none. With the
        // compiler off the mask keeps its former value.
        const KString *pX86 = pElement->GetAttribute(L"x86");
        m_nJITFeatures = pX86 != nullptr ? MaskOfNames(*pX86, s_x86Features) : ~(uint64_t)0;
    }
    return 0;
}

int KEnvironment::LoadUpdateTag(KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    m_nApplicationVersion = pElement->GetAttrInteger(L"version", 0);
    const KString strURL = AttributeText(pElement, L"url");
    m_bUpdateEnabled = strURL.GetLength() != 0 ? 1 : 0;
    m_bUpdateAutoCheck = IsOn(pElement, L"auto_check") ? 1 : 0;
    m_bUpdateWithoutConfirmation = IsOn(pElement, L"no_confirm") ? 1 : 0;
    m_bUpdateMandatory = IsOn(pElement, L"must_update") ? 1 : 0;

    // The longest 64-bit number, with its sign, takes 20 characters, so the terminator fits too.
    char szVersion[24];
    std::snprintf(szVersion, sizeof szVersion, "%lld", (long long)m_nApplicationVersion);
    const KString strVersion(szVersion);
    // The entries point into strURL and strVersion, which must live until the filter has run. With
    // version 12, "%(version)" in the command becomes "12".
    KString::MappingEntry table[] = {
        {L"%(url)", TextOf(strURL)},
        {L"%(version)", TextOf(strVersion)},
    };
    KString::SortMappingTable(table, 2);
    // The raw address is put into the command first and the whole command expanded afterwards, so
    // variables within the address are resolved in the command as they are in m_strUpdateURL.
    m_strUpdateCommand = AttributeText(pElement, L"cmd").MappingFilter(table, 2);
    m_strUpdateURL = strURL;
    ExpandEnvironmentStrings(m_strUpdateURL);
    ExpandEnvironmentStrings(m_strUpdateCommand);
    return 0;
}

int KEnvironment::LoadRequirementTag(KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    m_nRequiredMemory = (uint32_t)pElement->GetAttrInteger(L"memory", 0);
    const KString *pFeatures = pElement->GetAttribute(L"cpu_features");
    // Absence means no requirement here, whereas for the compiler's x86 attribute it means every
    // feature. "float simd64" gives 0x10 | 0x20 = 0x30.
    m_nRequiredFeatures = pFeatures != nullptr ? (int32_t)MaskOfNames(*pFeatures, s_requiredFeatures) : 0;
    return 0;
}

// The environment's own document has no further sections; the machine's
// environment reads its own here.
int KEnvironment::LoadOtherTag(KXMLDocument *) { return 0; }

} // namespace KSystem
