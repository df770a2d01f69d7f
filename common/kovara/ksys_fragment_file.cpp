// The fragment file and its opener.
#include "common/kovara/ksys_fragment_file.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_smart_file.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"
#include "win32/kovara/ksys_critical_section.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KFragmentFile, KSystem::KFileInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KFragmentFile::CacheEntry, KSystem::KSmartBuffer)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KFragmentFileOpener, KSystem::KOffsetFileOpener)

namespace KSystem {

namespace {

KFragmentDecoderFunc s_pfnDecoder = nullptr;

// Open flags of a fragment's file: read access, shared reading.
const int kFragmentOpenFlags = KFileOpener::openRead | KFileOpener::openShareRead;

// Index documents report nothing.
class SilentErrors : public KParserErrorInterface
{
};

enum SizeReading
{
    sizeRead,
    sizeInvalid, // negative, or beyond what 63 bits hold
};

// The "size" attribute: the parser's number reading; missing, or text that
// does not begin with a number, gives 0.
SizeReading ReadSize(const KString *pText, int64_t &nSize)
{
    nSize = 0;
    if (pText == nullptr)
        return sizeRead;
    KStringParser parser(*pText);
    const int nType = parser.IsNextNumber();
    if (nType == KStringParser::numberInvalid)
        return sizeRead;
    // The integer reading wraps on overflow; the real reading of the same
    // digits tells a huge value from a wrapped one.
    KStringParser parserReal(*pText);
    const double rSize = parserReal.NextRealNumber(nType);
    nSize = parser.NextInteger(nType);
    if (nSize < 0 || rSize < 0 || rSize >= 9.2233720368547758e18)
        return sizeInvalid;
    return sizeRead;
}

} // namespace

KFragmentDecoderFunc SetFragmentDecoder(KFragmentDecoderFunc pfnDecoder)
{
    return __atomic_exchange_n(&s_pfnDecoder, pfnDecoder, __ATOMIC_ACQ_REL);
}

void *KFragmentFile::FragmentInfo::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KFragmentFile::FragmentInfo::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// The shared cache --------------------------------------------------------------

struct KFragmentFile::SharedCache
{
    KObjectArray<CacheEntry> m_arrayEntries;
    KCriticalSection m_lock;
    int32_t m_nReferences;
    uint32_t m_nLimit;
    // The per-folder opener the fragment paths go through, when the opener
    // of the index document made one for this family of files.
    KFileOpener *m_pOwnedOpener;

    SharedCache() : m_nReferences(1), m_nLimit(4), m_pOwnedOpener(nullptr) {}
    ~SharedCache() { delete m_pOwnedOpener; }

    static void *operator new(size_t nSize) noexcept { return nslHeapAllocate(nullptr, (uint32_t)nSize, 0); }
    static void operator delete(void *pBlock) noexcept
    {
        if (pBlock != nullptr)
            nslHeapFree(nullptr, pBlock, 0);
    }

    // Index of the entry of fragment i, or -1.  Under the lock.
    int Find(uint32_t nIndex) const
    {
        for (uint32_t k = 0; k < m_arrayEntries.GetLength(); ++k)
        {
            if (m_arrayEntries.GetAt(k)->m_nIndex == nIndex)
                return (int)k;
        }
        return -1;
    }
};

KFragmentFile::CacheEntry::~CacheEntry() {}

KFileInterface *KFragmentFile::CacheEntry::Duplicate()
{
    CacheEntry *pEntry = new CacheEntry;
    if (pEntry == nullptr)
        return nullptr;
    if (pEntry->CopyFrom(*this) != 0)
    {
        delete pEntry;
        return nullptr;
    }
    pEntry->m_nOffset = m_nOffset;
    pEntry->m_nIndex = m_nIndex;
    return pEntry;
}

// The fragment file ----------------------------------------------------------------

KFragmentFile::KFragmentFile()
    : m_pCache(nullptr), m_nBase(0), m_nLength(0), m_pOpener(nullptr), m_fOwnOpener(false)
{
}

KFragmentFile::~KFragmentFile()
{
    ReleaseCache();
    if (m_fOwnOpener)
        delete m_pOpener;
}

void KFragmentFile::ReleaseCache()
{
    SharedCache *pCache = m_pCache;
    m_pCache = nullptr;
    if (pCache != nullptr && __atomic_sub_fetch(&pCache->m_nReferences, 1, __ATOMIC_ACQ_REL) == 0)
        delete pCache;
}

uint32_t KFragmentFile::GetCachedCount() const
{
    if (m_pCache == nullptr)
        return 0;
    m_pCache->m_lock.Lock();
    const uint32_t n = m_pCache->m_arrayEntries.GetLength();
    m_pCache->m_lock.Unlock();
    return n;
}

int KFragmentFile::OpenFragments(KInputStream &streamIndex, KFileOpener *pOpener)
{
    return OpenFragments(streamIndex, pOpener, nullptr);
}

int KFragmentFile::OpenFragments(KInputStream &streamIndex, KFileOpener *pOpener, KFileOpener *pOwnedOpener)
{
    ReleaseCache();
    if (m_fOwnOpener)
        delete m_pOpener;
    m_bufCurrent.Clear();
    m_nBase = 0;
    m_arrayFragments.RemoveAll();
    m_nLength = 0;
    m_pOpener = pOpener;
    m_fOwnOpener = false;
    m_pCache = new SharedCache;
    if (m_pCache == nullptr)
    {
        delete pOwnedOpener;
        m_pOpener = nullptr;
        return 1;
    }
    m_pCache->m_pOwnedOpener = pOwnedOpener;

    KXMLDocument document;
    SilentErrors errors;
    if (document.ReadDocument(streamIndex, &errors) != 0)
        return 1;
    const KXMLDocument *pRoot = document.GetChild(L"fragments");
    if (pRoot == nullptr)
        return 1;
    for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i)
    {
        KXMLDocument *pNode = pRoot->GetChildAt(i);
        if (pNode->GetNodeType() != KXMLDocument::nodeElement || pNode->GetTag().Compare(L"fragment") != 0)
            continue;
        int64_t nSize;
        // A negative size would run the fragments backwards, and a sum beyond
        // 63 bits has no position: such an index is refused whole.
        if (ReadSize(pNode->GetAttribute(L"size"), nSize) != sizeRead || nSize > INT64_MAX - m_nLength)
        {
            m_arrayFragments.RemoveAll();
            m_nLength = 0;
            return 1;
        }
        FragmentInfo *pInfo = new FragmentInfo;
        if (pInfo == nullptr)
            return 1;
        pInfo->m_nOffset = m_nLength;
        pInfo->m_nSize = nSize;
        if (const KString *pPath = pNode->GetAttribute(L"file"))
            pInfo->m_strPath = *pPath;
        const KString *pEncode = pNode->GetAttribute(L"encode");
        pInfo->m_nEncoding = pEncode != nullptr && pEncode->Compare(L"qdx") == 0 ? encodingHuffman : encodingStored;
        if (m_arrayFragments.Add(pInfo) < 0)
        {
            delete pInfo;
            return 1;
        }
        m_nLength += nSize;
    }
    return LoadFragmentAt(0);
}

void KFragmentFile::SetCacheLimit(uint32_t nLimit)
{
    if (m_pCache != nullptr && nLimit != 0)
        __atomic_store_n(&m_pCache->m_nLimit, nLimit, __ATOMIC_RELEASE);
}

struct KFragmentFile::FragmentSource
{
    KFileInterface *m_pFile = nullptr;
    KInputStream *m_pDecoder = nullptr;

    ~FragmentSource()
    {
        delete m_pDecoder;
        delete m_pFile;
    }

    // The stream to read, or null when the fragment cannot be opened.
    KInputStream *Open(KFileOpener *pOpener, const FragmentInfo &info)
    {
        // An empty path would name the index document's folder itself.
        if (pOpener == nullptr || info.m_strPath.GetLength() == 0)
            return nullptr;
        m_pFile = pOpener->OpenFile(info.m_strPath.GetBuffer(), kFragmentOpenFlags);
        if (m_pFile == nullptr)
            return nullptr;
        if (info.m_nEncoding != encodingHuffman)
            return m_pFile->GetInputStream();
        KFragmentDecoderFunc pfnDecoder = __atomic_load_n(&s_pfnDecoder, __ATOMIC_ACQUIRE);
        if (pfnDecoder == nullptr)
            return nullptr;
        m_pDecoder = pfnDecoder(m_pFile->GetInputStream());
        return m_pDecoder;
    }
};

int KFragmentFile::LoadFragmentAt(int64_t nPosition)
{
    m_bufCurrent.Clear();
    m_nBase = 0;
    const uint32_t nCount = m_arrayFragments.GetLength();
    if (nCount == 0 || m_pCache == nullptr)
        return 1;
    uint32_t i = 0;
    for (; i < nCount; ++i)
    {
        const FragmentInfo *pInfo = m_arrayFragments.GetAt(i);
        const int64_t nEnd = pInfo->m_nOffset + pInfo->m_nSize;
        if (pInfo->m_nSize != 0 && nEnd > nPosition)
            break;
        m_nBase = nEnd;
    }
    if (i == nCount)
        return 1;
    const FragmentInfo &info = *m_arrayFragments.GetAt(i);
    m_nBase = info.m_nOffset;

    SharedCache &cache = *m_pCache;
    bool fFound = false;
    int nShared = 0;
    cache.m_lock.Lock();
    const int k = cache.Find(i);
    if (k >= 0)
    {
        CacheEntry *pEntry = cache.m_arrayEntries.GetAt((uint32_t)k);
        nShared = m_bufCurrent.CopyFrom(*pEntry);
        cache.m_arrayEntries.RemoveBetween((uint32_t)k, 1);
        cache.m_arrayEntries.InsertAt(0, pEntry);
        fFound = true;
    }
    cache.m_lock.Unlock();
    if (fFound && nShared != 0)
    {
        m_bufCurrent.Clear();
        return 1;
    }

    if (!fFound)
    {
        // A fragment is counted in 31 bits: a larger one would read a wrong
        // amount, so it does not load at all.
        if (info.m_nSize > MaxFragmentSize)
            return 1;
        FragmentSource source;
        KInputStream *pStream = source.Open(m_pOpener, info);
        if (pStream == nullptr)
            return 1;
        CacheEntry *pEntry = new CacheEntry;
        if (pEntry == nullptr)
            return 1;
        // The blocks are made as the bytes arrive: a short file takes only
        // what it holds, and the entry keeps that.
        pEntry->ReadFromStream(*pStream, (int)info.m_nSize);
        pEntry->m_nOffset = info.m_nOffset;
        pEntry->m_nIndex = i;
        if (m_bufCurrent.CopyFrom(*pEntry) != 0)
        {
            delete pEntry;
            m_bufCurrent.Clear();
            return 1;
        }
        cache.m_lock.Lock();
        const int kOld = cache.Find(i);
        if (kOld >= 0)
            cache.m_arrayEntries.RemoveAt((uint32_t)kOld, 1);
        if (cache.m_arrayEntries.InsertAt(0, pEntry) < 0)
            delete pEntry;
        const uint32_t nLimit = __atomic_load_n(&cache.m_nLimit, __ATOMIC_ACQUIRE);
        if (cache.m_arrayEntries.GetLength() > nLimit)
            cache.m_arrayEntries.RemoveAt(nLimit, cache.m_arrayEntries.GetLength() - nLimit);
        cache.m_lock.Unlock();
    }
    m_bufCurrent.Seek(nPosition - m_nBase, seekBegin);
    return 0;
}

uint32_t KFragmentFile::Read(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr)
        return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nTotal = 0;
    bool fFresh = false;
    while (nBytes > 0)
    {
        const uint32_t nRead = m_bufCurrent.Read(pOut, nBytes);
        pOut += nRead;
        nBytes -= nRead;
        nTotal += nRead;
        if (nBytes == 0)
            break;
        // A fragment just loaded that has nothing at the position ended
        // before its size: loading it again would give the same.
        if (nRead == 0 && fFresh)
            break;
        const uint64_t nPosition = GetPosition();
        if (nPosition >= (uint64_t)m_nLength)
            break;
        if (LoadFragmentAt((int64_t)nPosition) != 0)
            break;
        fFresh = true;
    }
    return nTotal;
}

uint32_t KFragmentFile::Write(const void *, uint32_t) { return 0; }

KFileInterface *KFragmentFile::Duplicate()
{
    KFragmentFile *pFile = new KFragmentFile;
    if (pFile == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < m_arrayFragments.GetLength(); ++i)
    {
        const FragmentInfo *pInfo = m_arrayFragments.GetAt(i);
        FragmentInfo *pCopy = new FragmentInfo;
        if (pCopy == nullptr)
        {
            delete pFile;
            return nullptr;
        }
        pCopy->m_strPath = pInfo->m_strPath;
        pCopy->m_nEncoding = pInfo->m_nEncoding;
        pCopy->m_nOffset = pInfo->m_nOffset;
        pCopy->m_nSize = pInfo->m_nSize;
        if (pFile->m_arrayFragments.Add(pCopy) < 0)
        {
            delete pCopy;
            delete pFile;
            return nullptr;
        }
    }
    if (pFile->m_bufCurrent.CopyFrom(m_bufCurrent) != 0)
    {
        delete pFile;
        return nullptr;
    }
    pFile->m_nBase = m_nBase;
    pFile->m_nLength = m_nLength;
    pFile->m_pOpener = m_pOpener;
    pFile->m_fOwnOpener = false;
    if (m_pCache != nullptr)
    {
        __atomic_add_fetch(&m_pCache->m_nReferences, 1, __ATOMIC_ACQ_REL);
        pFile->m_pCache = m_pCache;
    }
    return pFile;
}

bool KFragmentFile::IsSeekable() { return true; }

uint64_t KFragmentFile::GetLength() { return (uint64_t)m_nLength; }

uint64_t KFragmentFile::Seek(int64_t nOffset, int nOrigin)
{
    int64_t nFrom = 0;
    if (nOrigin == seekCurrent)
        nFrom = (int64_t)GetPosition();
    else if (nOrigin == seekEnd)
        nFrom = m_nLength;
    // Both terms are at most 63 bits; the sum is held at its limits.
    int64_t nTarget;
    if (__builtin_add_overflow(nFrom, nOffset, &nTarget))
        nTarget = nOffset < 0 ? INT64_MIN : INT64_MAX;
    if (nTarget >= m_nBase && nTarget - m_nBase < (int64_t)m_bufCurrent.GetLength())
        m_bufCurrent.Seek(nTarget - m_nBase, seekBegin);
    else
        LoadFragmentAt(nTarget);
    return GetPosition();
}

uint64_t KFragmentFile::GetPosition() { return (uint64_t)(m_nBase + (int64_t)m_bufCurrent.GetPosition()); }

int KFragmentFile::SetEndOfFile() { return 1; }

// The opener ---------------------------------------------------------------------

namespace {

// A holder owning an opener rooted where the inner opener is (which it
// then owns), or null with the inner opener left alone.
KObject *NewFragmentsHolder(KFileOpener *pOpener)
{
    KSmartObject *pHolder = new KSmartObject(nullptr);
    if (pHolder == nullptr)
        return nullptr;
    KOffsetFileOpener *pFragments = new KOffsetFileOpener(L"", L'/', pOpener, true);
    if (pFragments == nullptr)
    {
        delete pHolder;
        return nullptr;
    }
    pHolder->m_pObject = pFragments;
    return pHolder;
}

} // namespace

// The index documents are opened through the inner opener, which the holder
// owns (this opener, when the holder could not be made).
KFragmentFileOpener::KFragmentFileOpener(KFileOpener *pOpener)
    : KOffsetFileOpener(L"", L'/', pOpener, false), m_refFragments(NewFragmentsHolder(pOpener)), m_nCacheSize(-1)
{
}

KFragmentFileOpener::~KFragmentFileOpener()
{
    if (m_refFragments.GetReference() == nullptr)
        delete GetOpener();
}

KFileInterface *KFragmentFileOpener::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    KObject *pHolder = m_refFragments.GetReference();
    if (pHolder == nullptr)
        return nullptr;
    KFileInterface *pIndex = KOffsetFileOpener::OpenFile(pwszPath, nOpenFlags);
    if (pIndex == nullptr)
        return nullptr;
    KFragmentFile *pFile = new KFragmentFile;
    // The file's fragments are read through a file referencing the holder:
    // the fragment file and its duplicates own it.
    KSmartFile *pHeld = new KSmartFile(pHolder, nullptr, false);
    if (pFile == nullptr || pHeld == nullptr)
    {
        delete pHeld;
        delete pFile;
        delete pIndex;
        return nullptr;
    }
    const KString strDirectory = KString(pwszPath).GetFileDirectoryPart(L'\\');
    KFileOpener *pOpener = pHeld;
    if (strDirectory.GetLength() != 0 && strDirectory.Compare(L"/") != 0 && strDirectory.Compare(L"\\") != 0)
    {
        KOffsetFileOpener *pFolder = new KOffsetFileOpener(strDirectory.GetBuffer(), L'/', pHeld, true);
        if (pFolder == nullptr)
        {
            delete pHeld;
            delete pFile;
            delete pIndex;
            return nullptr;
        }
        pOpener = pFolder;
    }
    const int nResult = pFile->OpenFragments(*pIndex->GetInputStream(), pOpener, pOpener);
    delete pIndex;
    if (nResult != 0)
    {
        delete pFile;
        return nullptr;
    }
    if (m_nCacheSize >= 1)
        pFile->SetCacheLimit((uint32_t)m_nCacheSize);
    return pFile;
}

} // namespace KSystem
