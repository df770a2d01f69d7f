/*
 * Loads a chunked module file into images, name lists and tables, and then patches the code image
 * so that it can run beside other modules. ReadModule walks the chunks and hands them to
 * ReadChunk, which uses a bounded reader; once the last chunk is in, CheckCodeOffsets tests the
 * stored offsets against the code image. Link then stamps the module index and turns list
 * positions into registry indexes, and LinkExternals fills in addresses found in other modules by
 * name. The steps share the code image and the offset lists, so they must run in that order.
 */
#include "common/qvxxs/nxs_executable_module.h"

#include "base/nsl_heap.h"
#include "base/nsl_little_endian.h"
#include "base/nsl_result.h"
#include "codec/ksys_chunk_file.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::ExecutableModule, NSLObject)

namespace NXSKovara2 {

namespace {

// Backs the class-level operator new of the record types. Those operators are noexcept, so a null
// result makes the new expression yield null without running a constructor, which is why callers
// test the pointer. The narrowing to 32 bits fits because the sizes passed are those of small
// records.
void *HeapAllocate(size_t nSize)
{
    return nslHeapAllocate(nullptr, static_cast<uint32_t>(nSize), 0);
}

void HeapFree(void *pBlock)
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// Reads inside the current chunk of a module file.  Every count is checked
// against the bytes the chunk has left before anything is allocated.
class ChunkReader
{
public:
    explicit ChunkReader(KSystem::KChunkFile &file) : m_file(file) {}

    // Compares before subtracting, because the difference is unsigned: a position past the end
    // would otherwise wrap to a huge number and let a bad count through.
    uint64_t Left()
    {
        const uint64_t nLength = m_file.GetLength(), nPosition = m_file.GetPosition();
        return nPosition < nLength ? nLength - nPosition : 0;
    }

    bool Read(void *pBuffer, uint32_t nBytes)
    {
        return Buffer::ReadExactly(&m_file, pBuffer, nBytes);
    }

    // Goes through a byte array, so the value does not depend on the byte order of the host.
    bool Word(uint32_t &nValue)
    {
        uint8_t bytes[4];
        if (!Read(bytes, sizeof(bytes)))
            return false;
        nValue = nsl::GetU32(bytes);
        return true;
    }

    // A count of records of at least nRecordBytes each.
    bool Count(uint32_t &nCount, uint32_t nRecordBytes)
    {
        // The product is formed in 64 bits. In 32 bits a count of 0x40000000 four-byte records
        // would wrap to 0 and pass; here it is 4 GB and fails unless the chunk really holds that
        // much.
        return Word(nCount) && static_cast<uint64_t>(nCount) * nRecordBytes <= Left();
    }

    bool Name(KSystem::KString &name)
    {
        uint32_t nCount;
        if (!Count(nCount, 2))
            return false;
        KSystem::KArray<wchar_t> units;
        // Count has already bounded nCount * 2 by the bytes left, so neither the allocation nor
        // the read can exceed the chunk. An empty name skips both.
        if (nCount != 0 && (units.Resize(nCount) != 0 || !Read(units.GetBuffer(), nCount * 2)))
            return false;
        // The units were read as bytes; each is rebuilt from its two bytes.
        uint8_t *pBytes = reinterpret_cast<uint8_t *>(units.GetBuffer());
        // The conversion runs in place and relies on a 16-bit wchar_t: unit i is written over the
        // same two bytes it was read from, so later units are still untouched.
        for (uint32_t i = 0; i < nCount; ++i)
            units[i] = static_cast<wchar_t>(nsl::GetU16(pBytes + 2 * i));
        name.SetString(nCount != 0 ? units.GetBuffer() : L"", static_cast<int>(nCount));
        // The length comparison is how a copy that did not succeed is noticed and reported as a
        // failed read.
        return name.GetLength() == nCount;
    }

    // Appends a word array.
    bool Words(OffsetArray &array)
    {
        uint32_t nCount;
        if (!Count(nCount, 4))
            return false;
        // Existing words are kept and the new ones go behind them, so a chunk that occurs twice
        // extends the array.
        const uint32_t nFirst = array.GetLength();
        if (nCount == 0)
            return true;
        if (array.Resize(nFirst + nCount) != 0)
            return false;
        uint32_t *pWords = array.GetBuffer() + nFirst;
        if (!Read(pWords, nCount * 4)) {
            // Cuts the array back to its former length, so that a failed read leaves no
            // unconverted words behind.
            array.Resize(nFirst);
            return false;
        }
        const uint8_t *pBytes = reinterpret_cast<const uint8_t *>(pWords);
        // Converts in place. Word i is read from its own four bytes before it is overwritten, so
        // the order of the loop does not matter.
        for (uint32_t i = 0; i < nCount; ++i)
            pWords[i] = nsl::GetU32(pBytes + 4 * i);
        return true;
    }

    bool NamedList(NamedOffsetList &list)
    {
        uint32_t nCount;
        // The smallest record is 8 bytes: a name count of 0 followed by a word count of 0.
        if (!Count(nCount, 8))
            return false;
        for (uint32_t i = 0; i < nCount; ++i) {
            KSystem::KString name;
            OffsetList *pOffsets = new OffsetList;
            // Until Set is called the list belongs to this loop, which deletes it on failure.
            // Afterwards it belongs to the map, which also deletes it when it cannot store it, so
            // the failure path of Set must not delete it again.
            if (pOffsets == nullptr || !Name(name) || !Words(*pOffsets)) {
                delete pOffsets;
                return false;
            }
            if (list.Set(name.GetBuffer(), name.GetLength(), pOffsets) == nullptr)
                return false;
        }
        return true;
    }

private:
    KSystem::KChunkFile &m_file;
};

// The extra block of a function entry: {kind, length, bytes} records.
bool ParseExtras(FunctionInfo &info, const uint8_t *pBlock, uint32_t nLength)
{
    uint32_t nAt = 0;
    // nAt never passes nLength, so the unsigned difference cannot wrap. Fewer than 8 trailing
    // bytes cannot hold a record header and are ignored: in a 15-byte block whose first record has
    // 4 bytes, that record takes 12 and the last 3 are dropped.
    while (nLength - nAt >= 8) {
        const uint32_t nKind = nsl::GetU32(pBlock + nAt), nBytes = nsl::GetU32(pBlock + nAt + 4);
        nAt += 8;
        // A record claiming more than the block holds ends the parse.
        if (nBytes > nLength - nAt)
            break;
        FunctionExtra *pExtra = new FunctionExtra;
        if (pExtra == nullptr)
            return false;
        pExtra->nKind = nKind;
        // The bytes are sized before the record is added, so that a failure can still delete it
        // here. Once Add succeeds the record belongs to info, and the copy below fills it through
        // the same pointer.
        if ((nBytes != 0 && pExtra->arrayBytes.Resize(nBytes) != 0) || info.arrayExtras.Add(pExtra) < 0) {
            delete pExtra;
            return false;
        }
        if (nBytes != 0)
            nslMoveMemory(pExtra->arrayBytes.GetBuffer(), pBlock + nAt, nBytes);
        nAt += nBytes;
    }
    return true;
}

// Replaces the low 24 bits of the word at the offset.
void SetIndexBits(uint8_t *pWord, uint32_t nIndex)
{
    nsl::PutU32(pWord, (nsl::GetU32(pWord) & ~handleIndexMask) | (nIndex & handleIndexMask));
}

// Tests a whole field, not just its first byte: in an image of 100 bytes a 4-byte field fits at 96
// but not at 97. The 64-bit sum keeps an offset near 0xFFFFFFFF from wrapping to a small number.
bool Inside(uint32_t nOffset, uint32_t nBytes, uint32_t nLength)
{
    return static_cast<uint64_t>(nOffset) + nBytes <= nLength;
}

bool AllInside(const OffsetArray &array, uint32_t nBytes, uint32_t nLength)
{
    for (uint32_t i = 0; i < array.GetLength(); ++i)
        if (!Inside(array[i], nBytes, nLength))
            return false;
    return true;
}

// The value 0xFFFFFFFF, which is -1 in the header fields, means that there is no entry and is
// accepted. An entry equal to the length is refused, since no code byte lies there.
bool EntryInside(uint32_t nEntry, uint32_t nLength)
{
    return nEntry == 0xFFFFFFFFu || nEntry < nLength;
}

// Maps a module's names onto a registry: map[p] = the registry's index.
// Whether a native name reaches a bridge native: its export form (each
// "::" and lone ':' as '_') begins with "__nvn_".
bool IsBridgeNativeName(const KSystem::KString &name)
{
    static const wchar_t s_wszPrefix[] = L"__nvn_";
    const wchar_t *p = name.GetBuffer();
    const wchar_t *pEnd = p + name.GetLength();
    // Walks the prefix and the name together without building the export form. For ":::nvn:Open"
    // the "::" and the next ':' give the two underscores, "nvn" matches itself and the last ':'
    // gives the final one, so it matches. "::nvn::Open" fails at the second character because it
    // starts with a single underscore.
    for (const wchar_t *q = s_wszPrefix; *q != 0; ++q)
    {
        if (p == pEnd)
            return false;
        if (*p == L':')
        {
            if (*q != L'_')
                return false;
            // The end test comes first, so a ':' at the very end of the name counts as a lone one
            // and the unit behind it is not examined.
            p += (p + 1 != pEnd && p[1] == L':') ? 2 : 1;
        }
        else if (*p++ != *q)
        {
            return false;
        }
    }
    return true;
}

bool MapNames(const NameList &names, NameList *pRegistry, OffsetArray &map, bool bLinkBridge = true)
{
    if (map.Resize(names.GetLength()) != 0)
        return false;
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        const KSystem::KString &name = *names.GetAt(i);
        // Without a registry the map is the identity, and the positions in the code stay as they
        // are.
        int nIndex = static_cast<int>(i);
        if (pRegistry != nullptr && !bLinkBridge && IsBridgeNativeName(name))
        {
            // The marked name still takes a registry index, so the reference in the code gets a
            // definite value, but that index is not the one of the plain name and so does not lead
            // to the native registered under it.
            KSystem::KString strUnlinked;
            strUnlinked.AppendChar(ExecutableModule::UnlinkedNativeMark);
            strUnlinked.Append(name);
            nIndex = pRegistry->Add(strUnlinked);
        }
        else if (pRegistry != nullptr)
        {
            nIndex = pRegistry->Add(name);
        }
        map[i] = nIndex >= 0 ? static_cast<uint32_t>(nIndex) : i;
    }
    return true;
}

// Replaces list positions in the code by mapped indexes: if the second name of the module has
// registry index 7, a referenced word holding 1 becomes 7. This must be done once per loaded
// image, because a second pass would take the 7 for a list position. Words beyond the map are left
// alone.
void Rewrite(uint8_t *pCode, uint32_t nLength, const OffsetArray &references, const OffsetArray &map)
{
    for (uint32_t i = 0; i < references.GetLength(); ++i) {
        const uint32_t nOffset = references[i];
        if (!Inside(nOffset, 4, nLength))
            continue;
        const uint32_t nPosition = nsl::GetU32(pCode + nOffset);
        if (nPosition < map.GetLength())
            nsl::PutU32(pCode + nOffset, map[nPosition]);
    }
}

} // namespace

// ---- ModuleHeader -----------------------------------------------------------

void ModuleHeader::SetDefaults()
{
    nWord0 = 1;
    nWord4 = 64;
    nWord8 = 257;
    nWord12 = 0;
    nStackSize = 4096;
    nHeapSize = 4096;
    nMainEntry = -1;
    nStaticInitializer = -1;
    nWord32 = 0xFFFFFFFFu;
}

void ModuleHeader::Store(uint8_t *pBytes) const
{
    // The order of this array is the file layout. It must agree with the byte offsets in Load,
    // where for example nMainEntry is word 6 at byte 24.
    const uint32_t words[9] = {nWord0,     nWord4,    nWord8,
                               nWord12,    nStackSize, nHeapSize,
                               static_cast<uint32_t>(nMainEntry), static_cast<uint32_t>(nStaticInitializer), nWord32};
    for (int i = 0; i < 9; ++i)
        nsl::PutU32(pBytes + 4 * i, words[i]);
}

void ModuleHeader::Load(const uint8_t *pBytes)
{
    nWord0 = nsl::GetU32(pBytes);
    nWord4 = nsl::GetU32(pBytes + 4);
    nWord8 = nsl::GetU32(pBytes + 8);
    nWord12 = nsl::GetU32(pBytes + 12);
    nStackSize = nsl::GetU32(pBytes + 16);
    nHeapSize = nsl::GetU32(pBytes + 20);
    nMainEntry = static_cast<int32_t>(nsl::GetU32(pBytes + 24));
    nStaticInitializer = static_cast<int32_t>(nsl::GetU32(pBytes + 28));
    nWord32 = nsl::GetU32(pBytes + 32);
}

// ---- NameList ---------------------------------------------------------------

NameList::~NameList()
{
}

// The result also orders NameMap, so a change here affects the binary searches of both containers.
// The cast to 16 bits makes units from 0x8000 up sort high even where wchar_t is signed. "ab"
// against "abc" gives -1.
int NameList::Compare(const wchar_t *pA, uint32_t nA, const wchar_t *pB, uint32_t nB)
{
    const uint32_t n = nA < nB ? nA : nB;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned a = static_cast<uint16_t>(pA[i]), b = static_cast<uint16_t>(pB[i]);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return nA == nB ? 0 : (nA < nB ? -1 : 1);
}

// Rebuilds the index lazily, so a run of Append calls costs one sort at the next lookup. It writes
// mutable members, which means that a const lookup can change the object.
void NameList::Sort() const
{
    if (!m_bUnsorted)
        return;
    const uint32_t n = m_arrayNames.GetLength();
    // The unsorted flag stays set on this path, so the next lookup tries the rebuild again.
    if (m_arrayIndex.Resize(n) != 0)
        return;
    for (uint32_t i = 0; i < n; ++i)
        m_arrayIndex[i] = i;
    const KSystem::KObjectArray<KSystem::KString> &names = m_arrayNames;
    std::sort(m_arrayIndex.GetBuffer(), m_arrayIndex.GetBuffer() + n, [&names](uint32_t a, uint32_t b) {
        const KSystem::KString *pA = names.GetAt(a), *pB = names.GetAt(b);
        const int nOrder = Compare(pA->GetBuffer(), pA->GetLength(), pB->GetBuffer(), pB->GetLength());
        // Equal names are ordered by position, because std::sort does not keep their order and
        // Search relies on the lowest position coming first.
        return nOrder != 0 ? nOrder < 0 : a < b;
    });
    m_bUnsorted = false;
}

// Returns a position in the name array, not a place in the index; the place goes to pnInsert. With
// the names b, a, b the index is 1, 0, 2: looking for "b" stops at place 1 and returns position 0,
// while "c" gives place 3 and -1.
int NameList::Search(const wchar_t *pwszName, uint32_t nLength, uint32_t *pnInsert) const
{
    Sort();
    // The first index entry not below the name: the lowest position of an
    // equal name, or where a new one goes.
    uint32_t nLow = 0, nHigh = m_arrayIndex.GetLength();
    while (nLow < nHigh) {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const KSystem::KString *pName = m_arrayNames.GetAt(m_arrayIndex[nMiddle]);
        if (Compare(pName->GetBuffer(), pName->GetLength(), pwszName, nLength) < 0)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    if (pnInsert != nullptr)
        *pnInsert = nLow;
    if (nLow < m_arrayIndex.GetLength()) {
        const KSystem::KString *pName = m_arrayNames.GetAt(m_arrayIndex[nLow]);
        if (Compare(pName->GetBuffer(), pName->GetLength(), pwszName, nLength) == 0)
            return static_cast<int>(m_arrayIndex[nLow]);
    }
    return -1;
}

int NameList::Find(const wchar_t *pwszName, uint32_t nLength) const
{
    return Search(pwszName, nLength, nullptr);
}

int NameList::Append(const wchar_t *pwszName, uint32_t nLength)
{
    KSystem::KString *pName = new KSystem::KString;
    if (pName == nullptr)
        return -1;
    pName->SetString(nLength != 0 ? pwszName : L"", static_cast<int>(nLength));
    const int nPosition = pName->GetLength() == nLength ? m_arrayNames.Add(pName) : -1;
    if (nPosition < 0) {
        delete pName;
        return -1;
    }
    // The index does not know the new name yet. Add clears the flag again when it has inserted the
    // position itself.
    m_bUnsorted = true;
    return nPosition;
}

// Positions handed out earlier stay valid, since a new name goes to the end of the name array and
// only the index shifts. Adding "ab" to b, a returns 2 and turns the index 1, 0 into 1, 2, 0. If
// the index insertion fails, the flag left by Append forces a rebuild and the name is still found.
int NameList::Add(const wchar_t *pwszName, uint32_t nLength)
{
    uint32_t nInsert = 0;
    const int nFound = Search(pwszName, nLength, &nInsert);
    if (nFound >= 0)
        return nFound;
    const int nPosition = Append(pwszName, nLength);
    if (nPosition < 0)
        return -1;
    // The index stays sorted: the new position goes to its place.
    if (m_arrayIndex.InsertAt(nInsert, static_cast<uint32_t>(nPosition)) >= 0)
        m_bUnsorted = false;
    return nPosition;
}

void NameList::RemoveAll()
{
    m_arrayNames.RemoveAll();
    m_arrayNames.ReleaseBuffer();
    m_arrayIndex.RemoveAll();
    m_bUnsorted = false;
}

// ---- records ----------------------------------------------------------------

void *FunctionExtra::operator new(size_t nSize) noexcept
{
    return HeapAllocate(nSize);
}

void FunctionExtra::operator delete(void *pBlock) noexcept
{
    HeapFree(pBlock);
}

void *FunctionInfo::operator new(size_t nSize) noexcept
{
    return HeapAllocate(nSize);
}

void FunctionInfo::operator delete(void *pBlock) noexcept
{
    HeapFree(pBlock);
}

// The source must be another object, because the extras held here are removed before those of the
// source are read. A return of 1 leaves the fields and the extras copied so far in place.
int FunctionInfo::CopyFrom(const FunctionInfo &info)
{
    nAttributes = info.nAttributes;
    nStart = info.nStart;
    nSize = info.nSize;
    nExtraLength = info.nExtraLength;
    arrayExtras.RemoveAll();
    for (uint32_t i = 0; i < info.arrayExtras.GetLength(); ++i) {
        const FunctionExtra *pSource = info.arrayExtras.GetAt(i);
        FunctionExtra *pExtra = new FunctionExtra;
        if (pExtra == nullptr)
            return 1;
        pExtra->nKind = pSource->nKind;
        pExtra->arrayBytes = pSource->arrayBytes;
        // The assignment is checked by comparing lengths, which catches a copy that came out
        // short.
        if (pExtra->arrayBytes.GetLength() != pSource->arrayBytes.GetLength() || arrayExtras.Add(pExtra) < 0) {
            delete pExtra;
            return 1;
        }
    }
    return 0;
}

void *SymbolInfo::operator new(size_t nSize) noexcept
{
    return HeapAllocate(nSize);
}

void SymbolInfo::operator delete(void *pBlock) noexcept
{
    HeapFree(pBlock);
}

void *OffsetList::operator new(size_t nSize) noexcept
{
    return HeapAllocate(nSize);
}

void OffsetList::operator delete(void *pBlock) noexcept
{
    HeapFree(pBlock);
}

// ---- ExecutableModule -------------------------------------------------------

ExecutableModule::ExecutableModule()
    : m_nModuleIndex(-1), m_pFileProvider(nullptr), m_nLinkFlags(0),
      m_bInProcess(false), m_pCodeBuffer{nullptr, nullptr}, m_nCodeBufferSize{0, 0}
{
    m_header.SetDefaults();
}

ExecutableModule::~ExecutableModule()
{
    // Release keeps the file provider, so the destructor has to delete it separately.
    ExecutableModule::Release();
    delete m_pFileProvider;
}

void ExecutableModule::SetFileProvider(KSystem::KFileInterface *pProvider)
{
    // Setting the same provider again must not delete it, or the member would be left pointing at
    // a freed object. Passing null deletes the current one.
    if (pProvider != m_pFileProvider)
        delete m_pFileProvider;
    m_pFileProvider = pProvider;
}

// Takes ownership of the buffer and deletes the one it replaces, unless both are the same object,
// in which case only the size changes. The index is reduced to 0 or 1.
void ExecutableModule::SetCodeBuffer(int nIndex, NSLObject *pBuffer, uint32_t nSize)
{
    if (m_pCodeBuffer[nIndex & 1] != pBuffer)
        delete m_pCodeBuffer[nIndex & 1];
    m_pCodeBuffer[nIndex & 1] = pBuffer;
    m_nCodeBufferSize[nIndex & 1] = nSize;
}

// Needed before a new read, since the readers append to lists and arrays. m_bInProcess is not
// changed here, which is why ReadModule clears it itself.
void ExecutableModule::Release()
{
    m_imageCode.Free();
    m_imageGlobal.Free();
    m_imageConstant.Free();
    m_imageShared.Free();
    m_arrayInitializers.RemoveAll();
    m_arrayFinalizers.RemoveAll();
    m_listClasses.RemoveAll();
    m_listNatives.RemoveAll();
    m_tableFunctions.RemoveAll();
    m_tableSymbols.RemoveAll();
    for (OffsetArray &array : m_arrayRelocations)
        array.RemoveAll();
    m_arrayClassReferences.RemoveAll();
    m_arrayNativeReferences.RemoveAll();
    m_nLinkFlags = 0;
    m_listExternalFunctions.RemoveAll();
    for (NamedOffsetList &list : m_listExternalSymbols)
        list.RemoveAll();
    for (int i = 0; i < 2; ++i)
        SetCodeBuffer(i, nullptr, 0);
}

int ExecutableModule::ReadImage(KSystem::KChunkFile &file, Buffer &buffer)
{
    const uint64_t nLength = file.GetLength();
    // The limit is 64 << 20, or 67108864 bytes. Testing the 64-bit length first makes the casts to
    // 32 bits below lossless.
    if (nLength > MaxImageLength) {
        nslTrace("module image of %llu bytes refused\n", static_cast<unsigned long long>(nLength));
        return 1;
    }
    if (buffer.Allocate(static_cast<uint32_t>(nLength), 0) != 0 ||
        !Buffer::ReadExactly(&file, buffer.GetData(), static_cast<uint32_t>(nLength)))
    {
        // A partly read image is dropped, so a failure does not leave half-filled code or data in
        // the buffer.
        buffer.Free();
        return 1;
    }
    return 0;
}

int ExecutableModule::ReadChunk(KSystem::KChunkFile &file)
{
    ChunkReader reader(file);
    if (file.IsCurrentChunk("header")) {
        uint8_t bytes[ModuleHeader::Size];
        m_header.SetDefaults();
        // The defaults are written to the byte form first and the chunk is read over them. A
        // header chunk of 24 bytes thus replaces the first six words, while nMainEntry,
        // nStaticInitializer and nWord32 remain -1.
        m_header.Store(bytes);
        file.Read(bytes, sizeof(bytes));
        m_header.Load(bytes);
        return 0;
    }
    if (file.IsCurrentChunk("image"))
        return ReadImage(file, m_imageCode);
    if (file.IsCurrentChunk("imgglobl"))
        return ReadImage(file, m_imageGlobal);
    if (file.IsCurrentChunk("imgconst"))
        return ReadImage(file, m_imageConstant);
    if (file.IsCurrentChunk("imgshare"))
        return ReadImage(file, m_imageShared);
    if (file.IsCurrentChunk("classinf")) {
        uint32_t nCount;
        if (!reader.Count(nCount, 4))
            return 1;
        for (uint32_t i = 0; i < nCount; ++i) {
            KSystem::KString name;
            // Append is used rather than Add because code refers to a class by its position in
            // this list. Merging a duplicate would shift the positions of the names after it.
            if (!reader.Name(name) || m_listClasses.Append(name.GetBuffer(), name.GetLength()) < 0)
                return 1;
        }
        return 0;
    }
    if (file.IsCurrentChunk("initnfnc"))
        return reader.Words(m_arrayInitializers) && reader.Words(m_arrayFinalizers) ? 0 : 1;
    if (file.IsCurrentChunk("funcinfo")) {
        uint32_t nCount;
        // The smallest entry is 20 bytes: the 16-byte record and the count of an empty name.
        if (!reader.Count(nCount, FunctionInfo::RecordSize + 4))
            return 1;
        for (uint32_t i = 0; i < nCount; ++i) {
            uint8_t record[FunctionInfo::RecordSize];
            KSystem::KString name;
            if (!reader.Read(record, sizeof(record)) || !reader.Name(name))
                return 1;
            FunctionInfo *pInfo = new FunctionInfo;
            if (pInfo == nullptr)
                return 1;
            pInfo->nAttributes = nsl::GetU32(record);
            pInfo->nStart = nsl::GetU32(record + 4);
            pInfo->nSize = static_cast<int32_t>(nsl::GetU32(record + 8));
            pInfo->nExtraLength = nsl::GetU32(record + 12);
            if (pInfo->nExtraLength != 0) {
                KSystem::KArray<uint8_t> block;
                // The extra length is a separate number from the file that Count has not covered,
                // so it is compared with the bytes left before the block is allocated.
                if (pInfo->nExtraLength > reader.Left() || block.Resize(pInfo->nExtraLength) != 0 ||
                    !reader.Read(block.GetBuffer(), pInfo->nExtraLength) ||
                    !ParseExtras(*pInfo, block.GetBuffer(), pInfo->nExtraLength))
                {
                    delete pInfo;
                    return 1;
                }
            }
            // The table owns the record from here, even when Set fails, so there is no delete on
            // this path. If a name occurs twice, the later record replaces the earlier one.
            if (m_tableFunctions.Set(name.GetBuffer(), name.GetLength(), pInfo) == nullptr)
                return 1;
        }
        return 0;
    }
    if (file.IsCurrentChunk("symblinf")) {
        uint32_t nCount;
        if (!reader.Count(nCount, SymbolInfo::RecordSize + 4))
            return 1;
        for (uint32_t i = 0; i < nCount; ++i) {
            uint8_t record[SymbolInfo::RecordSize];
            KSystem::KString name;
            if (!reader.Read(record, sizeof(record)) || !reader.Name(name))
                return 1;
            SymbolInfo *pInfo = new SymbolInfo;
            if (pInfo == nullptr)
                return 1;
            pInfo->nWord0 = nsl::GetU32(record);
            pInfo->nWord1 = nsl::GetU32(record + 4);
            pInfo->address.nOffset = nsl::GetU32(record + 8);
            pInfo->address.nHandle = nsl::GetU32(record + 12);
            if (m_tableSymbols.Set(name.GetBuffer(), name.GetLength(), pInfo) == nullptr)
                return 1;
        }
        return 0;
    }
    if (file.IsCurrentChunk("linkex64")) {
        uint8_t flags[4] = {};
        // The array starts as zeros, so flag bytes that are not read count as clear bits.
        file.Read(flags, sizeof(flags));
        m_nLinkFlags |= nsl::GetU32(flags);
        // The layout of the chunk follows its own flags, not the accumulated m_nLinkFlags, which
        // may hold bits from an earlier chunk of the same kind.
        const bool bExternal = (nsl::GetU32(flags) & linkExternalFunctions) != 0;
        // The reading order is the file order: lists 1 to 3, then list 0 if flagged, then the
        // external symbols, then the external functions if flagged. Changing it would make one
        // list be read as another.
        for (int i = 1; i <= 3; ++i)
            if (!reader.Words(m_arrayRelocations[i]))
                return 1;
        if (bExternal && !reader.Words(m_arrayRelocations[0]))
            return 1;
        for (NamedOffsetList &list : m_listExternalSymbols)
            if (!reader.NamedList(list))
                return 1;
        if (bExternal && !reader.NamedList(m_listExternalFunctions))
            return 1;
        return 0;
    }
    if (file.IsCurrentChunk("refclass"))
        return reader.Words(m_arrayClassReferences) ? 0 : 1;
    if (file.IsCurrentChunk("impnativ")) {
        for (;;) {
            // The position is taken before Descend so that a normal end, where nothing was left,
            // can be told from a damaged tail.
            const uint64_t nBefore = file.GetPosition();
            if (file.Descend(nullptr) != 0) {
                // Bytes left that hold no whole sub-chunk are damage.
                return nBefore < file.GetLength() ? 1 : 0;
            }
            if (file.IsCurrentChunk("nakedfnc")) {
                ChunkReader inner(file);
                uint32_t nCount;
                if (!inner.Count(nCount, 4))
                    return 1;
                for (uint32_t i = 0; i < nCount; ++i) {
                    KSystem::KString name;
                    // Names from several sub-chunks form one list, and the native references count
                    // positions over the whole of it. Duplicates therefore have to keep their own
                    // places.
                    if (!inner.Name(name) || m_listNatives.Append(name.GetBuffer(), name.GetLength()) < 0)
                        return 1;
                }
                if (!inner.Words(m_arrayNativeReferences))
                    return 1;
            }
            // Leaves the sub-chunk whether or not its bytes were used, so one with another name is
            // skipped.
            file.Ascend();
        }
    }
    // A chunk that matched no name above also ends here with success, and ReadModule then skips it
    // by ascending.
    return 0;
}

int ExecutableModule::ReadModule(KSystem::KFileInterface *pFile)
{
    Release();
    // Cleared before the file is opened, so even a failed read leaves the module without the right
    // to link bridge natives.
    m_bInProcess = false;
    KSystem::KChunkFile file;
    if (pFile == nullptr || file.Open(pFile, false, 0, nullptr) != 0)
        return 1;
    int nResult = 0;
    for (;;) {
        const uint64_t nBefore = file.GetPosition();
        if (file.Descend(nullptr) != 0) {
            // The end of the file, or a chunk header that is cut short or
            // claims more than the file holds.
            if (nBefore < file.GetLength())
                nResult = 1;
            break;
        }
        if (ReadChunk(file) != 0) {
            nResult = 1;
            break;
        }
        file.Ascend();
    }
    file.Close();
    // The check has to wait for the last chunk: the reference lists may come before the code image
    // in the file, when its length is not yet known.
    if (nResult == 0 && CheckCodeOffsets() != 0) {
        nslTrace("module refused: a code offset lies outside its code image\n");
        nResult = 1;
    }
    return nResult;
}

int ExecutableModule::CheckCodeOffsets() const
{
    const uint32_t nLength = m_imageCode.GetLength();
    // A relocation or an external place covers 8 bytes, an offset word and a handle word, while a
    // class or native reference is a single 4-byte word. The sizes must match what Link and
    // LinkExternals write.
    for (const OffsetArray &array : m_arrayRelocations)
        if (!AllInside(array, 8, nLength))
            return 1;
    if (!AllInside(m_arrayClassReferences, 4, nLength) || !AllInside(m_arrayNativeReferences, 4, nLength))
        return 1;
    for (uint32_t i = 0; i < m_listExternalFunctions.GetLength(); ++i)
        if (!AllInside(*m_listExternalFunctions.GetValueAt(i), 8, nLength))
            return 1;
    for (const NamedOffsetList &list : m_listExternalSymbols)
        for (uint32_t i = 0; i < list.GetLength(); ++i)
            if (!AllInside(*list.GetValueAt(i), 8, nLength))
                return 1;
    if (!EntryInside(static_cast<uint32_t>(m_header.nMainEntry), nLength) ||
        !EntryInside(static_cast<uint32_t>(m_header.nStaticInitializer), nLength))
        return 1;
    for (const OffsetArray *pArray : {&m_arrayInitializers, &m_arrayFinalizers})
        for (uint32_t i = 0; i < pArray->GetLength(); ++i)
            if (!EntryInside((*pArray)[i], nLength))
                return 1;
    for (uint32_t i = 0; i < m_tableFunctions.GetLength(); ++i) {
        const FunctionInfo *pInfo = m_tableFunctions.GetValueAt(i);
        // A range may end exactly at the end of the image, and an empty one may start there.
        // Functions with a negative size have no range to test.
        if (pInfo->HasCodeRange() && !Inside(pInfo->nStart, static_cast<uint32_t>(pInfo->nSize), nLength))
            return 1;
    }
    return 0;
}

// Must run before LinkExternals, which copies the handles of other modules' symbols and so needs
// their index bits set. The table bits of relocations and symbols are preserved.
int ExecutableModule::Link(int nModuleIndex, NameList *pClassRegistry, NameList *pNativeRegistry)
{
    m_nModuleIndex = nModuleIndex;
    const uint32_t nIndex = static_cast<uint32_t>(nModuleIndex);
    uint8_t *pCode = m_imageCode.GetData();
    const uint32_t nLength = m_imageCode.GetLength();
    // Offsets outside the image are skipped: the reader and the maker refuse
    // them, and a module built by hand must not write outside its image.
    for (const OffsetArray &array : m_arrayRelocations)
        for (uint32_t i = 0; i < array.GetLength(); ++i)
            if (Inside(array[i], 8, nLength))
                SetIndexBits(pCode + array[i] + 4, nIndex);
    OffsetArray map;
    if (MapNames(m_listClasses, pClassRegistry, map))
        Rewrite(pCode, nLength, m_arrayClassReferences, map);
    // MapNames resizes the map to the native list, so the class map can be reused. Passing
    // m_bInProcess is what keeps bridge natives unlinked in modules read from a file.
    if (MapNames(m_listNatives, pNativeRegistry, map, m_bInProcess))
        Rewrite(pCode, nLength, m_arrayNativeReferences, map);
    for (uint32_t i = 0; i < m_tableSymbols.GetLength(); ++i) {
        SymbolInfo *pSymbol = m_tableSymbols.GetValueAt(i);
        pSymbol->address.nHandle = (pSymbol->address.nHandle & ~handleIndexMask) | (nIndex & handleIndexMask);
    }
    return static_cast<int>(m_tableSymbols.GetLength());
}

// The first module in the array that defines a name wins. Function handles are built from the
// array position but symbol handles come from the module's own Link call, so a module's place in
// the array must equal the index it was linked with.
int ExecutableModule::LinkExternals(const KSystem::KPointerArray<ExecutableModule> &arrayModules)
{
    int nUnresolved = 0;
    uint8_t *pCode = m_imageCode.GetData();
    const uint32_t nLength = m_imageCode.GetLength();
    // Writes one resolved address to the places listed for a name, the offset first and the handle
    // in the next word.
    auto write = [pCode, nLength](const OffsetArray &offsets, uint32_t nOffset, uint32_t nHandle) {
        for (uint32_t i = 0; i < offsets.GetLength(); ++i) {
            if (!Inside(offsets[i], 8, nLength))
                continue;
            nsl::PutU32(pCode + offsets[i], nOffset);
            nsl::PutU32(pCode + offsets[i] + 4, nHandle);
        }
    };
    for (uint32_t n = 0; n < m_listExternalFunctions.GetLength(); ++n) {
        const KSystem::KString &name = m_listExternalFunctions.GetAt(n)->name;
        bool bFound = false;
        for (uint32_t j = 0; j < arrayModules.GetLength() && !bFound; ++j) {
            const ExecutableModule *pModule = arrayModules.GetAt(j);
            const FunctionInfo *pInfo = pModule != nullptr ? pModule->m_tableFunctions.Find(name) : nullptr;
            if (pInfo != nullptr) {
                write(*m_listExternalFunctions.GetValueAt(n), pInfo->nStart,
                      (tableCode << handleTableShift) | (j & handleIndexMask));
                bFound = true;
            }
        }
        // Names are counted, not places: a missing name with five places adds 1, and one missing
        // from two symbol lists adds 2. The places of an unresolved name keep their present
        // contents.
        nUnresolved += bFound ? 0 : 1;
    }
    for (const NamedOffsetList &list : m_listExternalSymbols) {
        for (uint32_t n = 0; n < list.GetLength(); ++n) {
            const KSystem::KString &name = list.GetAt(n)->name;
            bool bFound = false;
            for (uint32_t j = 0; j < arrayModules.GetLength() && !bFound; ++j) {
                const ExecutableModule *pModule = arrayModules.GetAt(j);
                const SymbolInfo *pSymbol = pModule != nullptr ? pModule->m_tableSymbols.Find(name) : nullptr;
                if (pSymbol != nullptr) {
                    write(*list.GetValueAt(n), pSymbol->address.nOffset, pSymbol->address.nHandle);
                    bFound = true;
                }
            }
            nUnresolved += bFound ? 0 : 1;
        }
    }
    return nUnresolved;
}

// Scans linearly because the table is sorted by name, not by address. The returned pointers refer
// to the table's own entries and end with them, for instance at Release. If nothing matches,
// *ppInfo is left unchanged.
const KSystem::KString *ExecutableModule::FindFunctionAt(uint32_t nOffset, const FunctionInfo **ppInfo) const
{
    for (uint32_t i = 0; i < m_tableFunctions.GetLength(); ++i) {
        const FunctionInfo *pInfo = m_tableFunctions.GetValueAt(i);
        // The range excludes its end: start 100 and size 20 cover 100 to 119, and a size of 0
        // covers nothing. The 64-bit sum keeps a start near the 32-bit limit from wrapping.
        if (pInfo->HasCodeRange() && nOffset >= pInfo->nStart &&
            static_cast<uint64_t>(nOffset) < static_cast<uint64_t>(pInfo->nStart) + static_cast<uint32_t>(pInfo->nSize))
        {
            if (ppInfo != nullptr)
                *ppInfo = pInfo;
            return &m_tableFunctions.GetAt(i)->name;
        }
    }
    return nullptr;
}

} // namespace NXSKovara2
