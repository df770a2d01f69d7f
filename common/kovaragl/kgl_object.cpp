#include "common/kovaragl/kgl_object.h"

#include "base/nsl_heap.h"

#include <new>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLObject, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLObjectSavingMapper, KSystem::KObject)

KGLNewObjectFuncMap *KGLObject::m_mapNewObjectFunc = nullptr;

namespace {

// The engine's own creatable classes, sorted by UTF-16 code units.  Every
// class here is registered in the map with the same function at start-up;
// the table only spares the map's search.  A class joins it at its sorted
// place once it exists.
const KGLBuiltinFactoryEntry g_builtinFactoryTable[] = {
    {L"KovaraGL::KGLObject", &KGLObject::CreateObject},
};

// Records nest through LoadObject and ReadObject; a nesting deeper than any
// saved tree has is corrupt input and would exhaust the stack.
const int kMaxRecordNesting = 256;
thread_local int t_nRecordNesting = 0;

// Where the body of the record being read ends (-1: no record, or its end
// is not known), and its stream.  A record nested in it (in the same
// stream) must lie inside it: a child that reads past its own end is set
// back, and without this bound its parent would read the same nested
// records again, so that each level of a corrupt tree doubled the work.
thread_local int64_t t_nEnclosingEnd = -1;
thread_local KSystem::KFileInterface *t_pEnclosingStream = nullptr;

struct NestingLevel
{
    NestingLevel() { ++t_nRecordNesting; }
    ~NestingLevel() { --t_nRecordNesting; }
    NestingLevel(const NestingLevel &) = delete;
    NestingLevel &operator=(const NestingLevel &) = delete;
};

bool WriteWord(KSystem::KFileInterface *pStream, uint32_t nValue)
{
    const uint8_t bytes[4] = {(uint8_t)nValue, (uint8_t)(nValue >> 8), (uint8_t)(nValue >> 16),
                              (uint8_t)(nValue >> 24)};
    return pStream->Write(bytes, 4) == 4;
}

bool ReadWord(KSystem::KFileInterface *pStream, uint32_t &nValue)
{
    uint8_t bytes[4];
    if (pStream->Read(bytes, 4) != 4)
        return false;
    nValue = (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    return true;
}

// Writes the UTF-16 units of a text, low byte first as in memory.
bool WriteUnits(KSystem::KFileInterface *pStream, const KSystem::KString &str)
{
    const uint32_t nBytes = str.GetLength() * (uint32_t)sizeof(wchar_t);
    return nBytes == 0 || pStream->Write(str.GetBuffer(), nBytes) == nBytes;
}

// Reads a record's class name: u32 n (0xFFFFFFFF: the empty name), then n
// code units.  False for a short read, an empty name or one longer than a
// class name can be (refused before anything is allocated).
bool ReadClassName(KSystem::KFileInterface *pStream, KSystem::KString &strName)
{
    uint32_t nLength = 0;
    if (!ReadWord(pStream, nLength) || nLength == 0 || nLength == 0xFFFFFFFFu ||
        nLength > KGLObject::maxClassNameLength)
        return false;
    wchar_t *pBuffer = strName.LockBuffer((int)nLength);
    if (pBuffer == nullptr)
        return false;
    const uint32_t nBytes = nLength * (uint32_t)sizeof(wchar_t);
    if (pStream->Read(pBuffer, nBytes) != nBytes)
        return false;
    strName.UnlockBuffer((int)nLength);
    return true;
}

int CompareUnits(const wchar_t *a, const wchar_t *b)
{
    for (;; ++a, ++b)
    {
        const unsigned int ca = (uint16_t)*a, cb = (uint16_t)*b;
        if (ca != cb)
            return (int)ca - (int)cb;
        if (ca == 0)
            return 0;
    }
}

NewObjectFunc FindBuiltin(const wchar_t *pwszClassName)
{
    int nLow = 0, nHigh = (int)(sizeof(g_builtinFactoryTable) / sizeof(g_builtinFactoryTable[0])) - 1;
    while (nLow <= nHigh)
    {
        const int nMiddle = (nLow + nHigh) / 2;
        const int nOrder = CompareUnits(g_builtinFactoryTable[nMiddle].m_pwszClassName, pwszClassName);
        if (nOrder == 0)
            return g_builtinFactoryTable[nMiddle].m_pfnNewObject;
        if (nOrder < 0)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle - 1;
    }
    return nullptr;
}

} // namespace

// Factory map ------------------------------------------------------------------

void *KGLNewObjectFuncEntry::operator new(size_t nSize) noexcept
{
    return nsl_stub_malloc(nSize);
}

void KGLNewObjectFuncEntry::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nsl_stub_free(pBlock);
}

KGLObject::~KGLObject() {}

KGLObject *KGLObject::Duplicate()
{
    return nullptr;
}

int KGLObject::SaveObject(KSystem::KFileInterface *)
{
    return 0;
}

int KGLObject::LoadObject(KSystem::KFileInterface *)
{
    return 0;
}

int KGLObject::OnLoaded()
{
    return 0;
}

NSLObject *KGLObject::CreateObject()
{
    return new KGLObject;
}

void KGLObject::ConvertClassName(KSystem::KString &strName, const char *pszClassName)
{
    // The system ANSI code page with precomposed characters; the engine's
    // class names are ASCII.
    strName = pszClassName;
}

NewObjectFunc KGLObject::AddNewObjectFunc(const char *pszClassName, NewObjectFunc pfnNewObject)
{
    InstallRawAllocator();
    // No class has an empty name, and an empty key would answer the null
    // name, which must find nothing.
    if (pszClassName == nullptr || pszClassName[0] == 0)
        return pfnNewObject;
    if (m_mapNewObjectFunc == nullptr)
    {
        void *pBlock = nsl_stub_malloc(sizeof(KGLNewObjectFuncMap));
        if (pBlock == nullptr)
            return pfnNewObject;
        m_mapNewObjectFunc = new (pBlock) KGLNewObjectFuncMap;
    }
    KSystem::KString strName;
    ConvertClassName(strName, pszClassName);
    // A name that finds no memory stays unregistered; the function is still
    // the class's own.
    m_mapNewObjectFunc->SetAs(strName.GetBuffer(), pfnNewObject);
    return pfnNewObject;
}

NewObjectFunc *KGLObject::FindNewObjectFunc(const wchar_t *pwszClassName)
{
    return m_mapNewObjectFunc != nullptr ? m_mapNewObjectFunc->Find(pwszClassName) : nullptr;
}

NSLObject *KGLObject::NewObject(const wchar_t *pwszClassName)
{
    if (pwszClassName == nullptr)
        pwszClassName = L"";
    NewObjectFunc pfnBuiltin = FindBuiltin(pwszClassName);
    if (pfnBuiltin != nullptr)
        return pfnBuiltin();
    NewObjectFunc *ppfnNewObject = FindNewObjectFunc(pwszClassName);
    if (ppfnNewObject != nullptr && *ppfnNewObject != nullptr)
        return (*ppfnNewObject)();
    return nullptr;
}

void KGLObject::FreeNewObjectFuncMap()
{
    KGLNewObjectFuncMap *pMap = m_mapNewObjectFunc;
    m_mapNewObjectFunc = nullptr;
    if (pMap != nullptr)
    {
        pMap->~KGLNewObjectFuncMap();
        nsl_stub_free(pMap);
    }
}

const KGLBuiltinFactoryEntry *KGLObject::GetBuiltinFactoryTable(uint32_t &nCount)
{
    nCount = (uint32_t)(sizeof(g_builtinFactoryTable) / sizeof(g_builtinFactoryTable[0]));
    return g_builtinFactoryTable;
}

// Records ----------------------------------------------------------------------

namespace {

// The record's head, its class name and the placeholder of the body size,
// and where the placeholder stands.  An ASCII name (every engine class has
// one) goes out with the placeholder in one write, its units widened as the
// conversion would; any other goes through the conversion.  False when a
// byte did not go out: a placeholder that did not would leave the body
// where the size belongs, so the record is lost and the caller must hear
// of it.
bool WriteRecordHead(KSystem::KFileInterface *pStream, const char *pszClassName, int64_t &nStart)
{
    constexpr uint32_t kMaxQuickName = 128;
    uint8_t head[8 + 2 * kMaxQuickName];
    uint32_t n = 0;
    while (pszClassName != nullptr && n < kMaxQuickName && pszClassName[n] != 0 && (uint8_t)pszClassName[n] < 0x80)
    {
        head[4 + 2 * n] = (uint8_t)pszClassName[n];
        head[5 + 2 * n] = 0;
        ++n;
    }
    if (pszClassName != nullptr && pszClassName[n] == 0)
    {
        head[0] = (uint8_t)n, head[1] = (uint8_t)(n >> 8), head[2] = 0, head[3] = 0;
        uint8_t *pSize = head + 4 + 2 * n;
        const uint32_t nSize = KGLObject::bodySizeUnknown;
        pSize[0] = (uint8_t)nSize, pSize[1] = (uint8_t)(nSize >> 8), pSize[2] = (uint8_t)(nSize >> 16),
        pSize[3] = (uint8_t)(nSize >> 24);
        const uint32_t nBytes = 8 + 2 * n;
        if (pStream->Write(head, nBytes) != nBytes)
            return false;
        nStart = (int64_t)pStream->GetPosition() - 4;
        return true;
    }
    KSystem::KString strName;
    KGLObject::ConvertClassName(strName, pszClassName);
    if (!WriteWord(pStream, strName.GetLength()) || !WriteUnits(pStream, strName))
        return false;
    nStart = (int64_t)pStream->GetPosition();
    return WriteWord(pStream, KGLObject::bodySizeUnknown);
}

} // namespace

int KGLObject::WriteObject(KGLObject *pObject, KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    if (pObject == nullptr)
        return WriteWord(pStream, 0) ? 0 : 1;
    int64_t nStart;
    if (!WriteRecordHead(pStream, pObject->GetClassName(), nStart))
        return 1;
    const int nStatus = pObject->SaveObject(pStream);
    const int64_t nEnd = (int64_t)pStream->GetPosition();
    if (nStart >= 0 && nEnd >= 0 && nEnd - nStart >= 4 && nEnd - nStart < ((int64_t)1 << 31))
    {
        if ((int64_t)pStream->Seek(nStart, KSystem::KFileInterface::seekBegin) == nStart)
        {
            // A size that did not go out leaves a record that reads wrong.
            if (!WriteWord(pStream, (uint32_t)(nEnd - nStart - 4)))
            {
                pStream->Seek(nEnd, KSystem::KFileInterface::seekBegin);
                return nStatus != 0 ? nStatus : 1;
            }
        }
        // The next record goes after this one's body, or not at all.
        if ((int64_t)pStream->Seek(nEnd, KSystem::KFileInterface::seekBegin) != nEnd)
            return nStatus != 0 ? nStatus : 1;
    }
    return nStatus;
}

KGLObject *KGLObject::ReadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr || t_nRecordNesting >= kMaxRecordNesting)
        return nullptr;
    NestingLevel level;
    const int64_t nOuterEnd = t_nEnclosingEnd;
    KSystem::KFileInterface *const pOuterStream = t_pEnclosingStream;
    const int64_t nEnclosingEnd = pOuterStream == pStream ? nOuterEnd : -1;
    if (nEnclosingEnd >= 0 && pStream->IsSeekable() && (int64_t)pStream->GetPosition() >= nEnclosingEnd)
        return nullptr;
    KSystem::KString strName;
    if (!ReadClassName(pStream, strName))
        return nullptr;
    NSLObject *pCreated = NewObject(strName.GetBuffer());
    KGLObject *pObject = KSystem::TypedCast<KGLObject>(pCreated);
    if (pObject == nullptr && pCreated != nullptr)
        delete pCreated;
    uint32_t nBodySize = bodySizeUnknown;
    if (!ReadWord(pStream, nBodySize))
    {
        if (pObject != nullptr)
            delete pObject;
        return nullptr;
    }
    const int64_t nBody = (int64_t)pStream->GetPosition();
    // Where the record ends, when it is known: every outcome leaves the
    // stream there, so that the caller reads on at the next field.
    const bool bEndKnown = nBodySize != bodySizeUnknown && nBody >= 0;
    const int64_t nEnd = nBody + nBodySize;
    if (bEndKnown && pStream->IsSeekable() && (uint64_t)nEnd > pStream->GetLength())
    {
        // The body would reach past the data: a truncated or corrupt record.
        if (pObject != nullptr)
            delete pObject;
        pStream->Seek(0, KSystem::KFileInterface::seekEnd);
        return nullptr;
    }
    if (bEndKnown && nEnclosingEnd >= 0 && nEnd > nEnclosingEnd)
    {
        // The body would reach past the record it is nested in.
        if (pObject != nullptr)
            delete pObject;
        pStream->Seek(nEnclosingEnd, KSystem::KFileInterface::seekBegin);
        return nullptr;
    }
    if (pObject != nullptr)
    {
        // The body's bound while it is read, the outer one again after.
        struct Bound
        {
            int64_t nEnd;
            KSystem::KFileInterface *pStream;
            ~Bound()
            {
                t_nEnclosingEnd = nEnd;
                t_pEnclosingStream = pStream;
            }
        } outer = {nOuterEnd, pOuterStream};
        if (bEndKnown)
        {
            t_nEnclosingEnd = nEnd;
            t_pEnclosingStream = pStream;
        }
        if (pObject->LoadObject(pStream) != 0)
        {
            delete pObject;
            pObject = nullptr;
        }
    }
    // The body's end, whatever LoadObject consumed: a reader that read less
    // skips the rest, one that read more is set back.
    if (bEndKnown)
        pStream->Seek(nEnd, KSystem::KFileInterface::seekBegin);
    return pObject;
}

// Saving mapper ----------------------------------------------------------------

KGLObjectSavingMapper::KGLObjectSavingMapper() {}

KGLObjectSavingMapper::~KGLObjectSavingMapper()
{
    if (GetCurrent() == this)
        Detach();
    for (uint32_t i = 0; i < m_arrayEntries.GetLength(); ++i)
    {
        Entry *pEntry = m_arrayEntries[i];
        pEntry->~Entry();
        nslHeapFree(nullptr, pEntry, 0);
    }
    m_arrayEntries.ReleaseBuffer();
}

const wchar_t *KGLObjectSavingMapper::FindName(const KGLObject *pObject)
{
    for (uint32_t i = 0; i < m_arrayEntries.GetLength(); ++i)
    {
        Entry *pEntry = m_arrayEntries[i];
        if (pEntry->m_pObject == pObject)
            return pEntry->m_strName.GetBuffer() != nullptr ? pEntry->m_strName.GetBuffer() : L"";
    }
    return nullptr;
}

KGLObject *KGLObjectSavingMapper::FindObject(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        pwszName = L"";
    for (uint32_t i = 0; i < m_arrayEntries.GetLength(); ++i)
    {
        Entry *pEntry = m_arrayEntries[i];
        const wchar_t *pwszEntry = pEntry->m_strName.GetBuffer() != nullptr ? pEntry->m_strName.GetBuffer() : L"";
        if (CompareUnits(pwszEntry, pwszName) == 0)
            return pEntry->m_pObject;
    }
    return nullptr;
}

int KGLObjectSavingMapper::RegisterObject(const wchar_t *pwszName, KGLObject *pObject)
{
    if (pwszName == nullptr)
        pwszName = L"";
    for (uint32_t i = 0; i < m_arrayEntries.GetLength(); ++i)
    {
        Entry *pEntry = m_arrayEntries[i];
        if (pEntry->m_pObject == pObject)
        {
            pEntry->m_strName = pwszName;
            return 0;
        }
    }
    for (uint32_t i = 0; i < m_arrayEntries.GetLength(); ++i)
    {
        Entry *pEntry = m_arrayEntries[i];
        const wchar_t *pwszEntry = pEntry->m_strName.GetBuffer() != nullptr ? pEntry->m_strName.GetBuffer() : L"";
        if (CompareUnits(pwszEntry, pwszName) == 0)
        {
            pEntry->m_pObject = pObject;
            return 0;
        }
    }
    void *pBlock = nslHeapAllocate(nullptr, sizeof(Entry), 0);
    if (pBlock == nullptr)
        return 1;
    Entry *pEntry = new (pBlock) Entry;
    pEntry->m_strName = pwszName;
    pEntry->m_pObject = pObject;
    if (m_arrayEntries.Add(pEntry) < 0 || (pwszName[0] != 0 && pEntry->m_strName.GetBuffer() == nullptr))
    {
        if (m_arrayEntries.GetLength() != 0 && m_arrayEntries[m_arrayEntries.GetLength() - 1] == pEntry)
            m_arrayEntries.RemoveOneAt(m_arrayEntries.GetLength() - 1);
        pEntry->~Entry();
        nslHeapFree(nullptr, pEntry, 0);
        return 1;
    }
    return 0;
}

int KGLObjectSavingMapper::WriteObjectReference(KSystem::KFileInterface *pStream, KGLObject *pObject, void *)
{
    if (pStream == nullptr)
        return 1;
    const wchar_t *pwszName = pObject != nullptr ? FindName(pObject) : nullptr;
    KSystem::KString strName(pwszName);
    if (!WriteWord(pStream, strName.GetLength()) || !WriteUnits(pStream, strName))
        return 1;
    return pObject != nullptr && pwszName == nullptr ? 1 : 0;
}

KGLObject *KGLObjectSavingMapper::ReadObjectReference(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return nullptr;
    KSystem::KString strName;
    if (pStream->ReadString(strName) != 0 || strName.GetLength() == 0)
        return nullptr;
    return KSystem::TypedCast<KGLObject>(FindObject(strName.GetBuffer()));
}

} // namespace KovaraGL
