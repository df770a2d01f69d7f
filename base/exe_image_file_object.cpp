// Reading the resource section of a 32-bit PE image.
//
// All structures are read field by field, little-endian, from byte buffers.
// Positions are computed in 64 bits and checked before every access: a file
// position against the file's length, a directory position against the bytes
// held in memory and the end of the resource section's raw data.  Each walk
// over the directory tree is also limited to as many entries as the section
// could hold without overlapping directories, so a tree whose entries lead
// back into shared or cyclic directories ends instead of running on.
#include "base/exe_image_file_object.h"

#include "base/nsl_heap.h"
#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(EXEImageFileObject, NSLFileObject)

namespace {

using nsl::GetU16;
using nsl::GetU32;
using nsl::PutU16;
using nsl::PutU32;

const char kMappingObjectFailed[] = "ファイルマッピングオブジェクトの生成に失敗しました。";
const char kMappingFailed[] = "ファイルマッピングに失敗しました。";
const char kNotPEImage[] = "有効な PE イメージファイルではありません。";
const char kBadSectionHeader[] = "セクションヘッダが不正です。";
const char kNoResourceSection[] = "リソースセクションがありません。";
const char kTypeNotFound[] = "リソースタイプが見つかりません。";
const char kNameNotFound[] = "リソース識別子が見つかりません。";
const char kLanguageNotFound[] = "言語識別子が見つかりません。";
const char kBadDataEntry[] = "データエントリが不正です。";
const char kResourceDataFault[] = "リソースデータが見つかりませんでした。";
const char kNotOpenedFromFile[] = "OpenPEImageFile 関数でイメージファイルが開かれていません。";

// MS-DOS header: 64 bytes, e_lfanew at offset 60.
constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kNewHeaderField = 60;
// The least length of an image after e_lfanew.
constexpr uint32_t kMinimumAfterNewHeader = 228;
// "PE" and two zero bytes, then IMAGE_FILE_HEADER.
constexpr uint32_t kSignatureSize = 4;
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kFileHeaderNumberOfSections = 2;
constexpr uint32_t kFileHeaderSizeOfOptionalHeader = 16;
// IMAGE_SECTION_HEADER.
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSectionVirtualAddress = 12;
constexpr uint32_t kSectionSizeOfRawData = 16;
constexpr uint32_t kSectionPointerToRawData = 20;
// IMAGE_RESOURCE_DIRECTORY, its entries and IMAGE_RESOURCE_DATA_ENTRY.
constexpr uint32_t kDirectorySize = 16;
constexpr uint32_t kDirectoryNamedEntries = 12;
constexpr uint32_t kDirectoryIdEntries = 14;
constexpr uint32_t kEntrySize = 8;
constexpr uint32_t kDataEntrySize = 16;
// In an entry's Name: the name is a string; in its OffsetToData: the entry
// leads to a subdirectory.
constexpr uint32_t kHighBit = 0x80000000u;

// Type and name arguments below this value are numeric ids.
constexpr uintptr_t kFirstTextAddress = 0x10000;

bool IsText(const char *pszKey)
{
    return reinterpret_cast<uintptr_t>(pszKey) >= kFirstTextAddress;
}

bool IsResourceSectionName(const uint8_t *pSectionHeader)
{
    static const uint8_t name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    return std::memcmp(pSectionHeader, name, sizeof(name)) == 0;
}

bool IsPESignature(const uint8_t *p)
{
    return p[0] == 'P' && p[1] == 'E' && p[2] == 0 && p[3] == 0;
}

// The fields of the resource section header that locate its data.
struct SectionPlace
{
    uint32_t nVirtualAddress;
    uint32_t nSizeOfRawData;
    uint32_t nPointerToRawData;

    explicit SectionPlace(const uint8_t *pHeader)
        : nVirtualAddress(GetU32(pHeader + kSectionVirtualAddress)),
          nSizeOfRawData(GetU32(pHeader + kSectionSizeOfRawData)),
          nPointerToRawData(GetU32(pHeader + kSectionPointerToRawData))
    {
    }

    // The datum's offset within the section when the data entry's RVA and
    // size lie inside the section's raw data.
    bool LocateData(uint32_t nRva, uint32_t nSize, uint32_t *pnOffset) const
    {
        if (nRva < nVirtualAddress)
            return false;
        const uint64_t nOffset = static_cast<uint64_t>(nRva) - nVirtualAddress;
        if (nOffset + nSize > nSizeOfRawData)
            return false;
        *pnOffset = static_cast<uint32_t>(nOffset);
        return true;
    }

    // An upper bound of the directory entries that the part of the raw data
    // readable below nLimit (an image or file offset) can hold.
    uint32_t EntryBudget(uint64_t nLimit) const
    {
        uint64_t nEnd = static_cast<uint64_t>(nPointerToRawData) + nSizeOfRawData;
        if (nLimit < nEnd)
            nEnd = nLimit;
        return nEnd > nPointerToRawData ? static_cast<uint32_t>((nEnd - nPointerToRawData) / kEntrySize) + 1 : 1;
    }
};

// A temporary block on the default heap, freed when it goes out of scope.
class HeapBlock
{
public:
    HeapBlock() : m_pBlock(nullptr) {}
    ~HeapBlock() { Free(); }
    HeapBlock(const HeapBlock &) = delete;
    HeapBlock &operator=(const HeapBlock &) = delete;

    // A block of nSize bytes; false when the heap cannot supply it (the
    // caller then reports the image as unreadable rather than waiting on
    // the heap's no-memory prompt).
    bool Allocate(uint32_t nSize)
    {
        Free();
        m_pBlock = static_cast<uint8_t *>(
            nslHeapAllocate(nullptr, nSize != 0 ? nSize : 1, NSL_HEAP_FAIL_SILENTLY));
        return m_pBlock != nullptr;
    }
    void Free()
    {
        if (m_pBlock != nullptr)
            nslHeapFree(nullptr, m_pBlock, 0);
        m_pBlock = nullptr;
    }
    uint8_t *Get() const { return m_pBlock; }
    uint8_t *Release()
    {
        uint8_t *pBlock = m_pBlock;
        m_pBlock = nullptr;
        return pBlock;
    }

private:
    uint8_t *m_pBlock;
};

// Reads exactly nBytes at a position of the file, which must lie within the
// file's length.
bool ReadAt(NSLFileObject *pFile, uint64_t nLength, uint64_t nPosition, void *pBuffer,
            uint32_t nBytes)
{
    if (nPosition > nLength || nBytes > nLength - nPosition)
        return false;
    if (pFile->SeekLarge(static_cast<int64_t>(nPosition), NSLFileObject::FromBegin) != nPosition)
        return false;
    return pFile->Read(pBuffer, nBytes) == nBytes;
}

// The resource directory as read from the source file, for finding the head
// length: every read is bounded by the section's raw data and the file.
class FileResourceReader
{
public:
    FileResourceReader(NSLFileObject *pFile, uint64_t nLength, const SectionPlace &section)
        : m_pFile(pFile), m_nLength(nLength), m_section(section)
    {
    }

    // Reads the directory at a section offset: its entries go to the block
    // (8 bytes each), their number to *pnCount.
    bool ReadDirectory(uint32_t nOffset, HeapBlock *pEntries, uint32_t *pnCount)
    {
        uint8_t header[kDirectorySize];
        if (!ReadInSection(nOffset, header, kDirectorySize))
            return false;
        const uint32_t nCount = static_cast<uint32_t>(GetU16(header + kDirectoryNamedEntries)) +
                                GetU16(header + kDirectoryIdEntries);
        const uint32_t nBytes = nCount * kEntrySize;
        if (!pEntries->Allocate(nBytes))
            return false;
        if (!ReadInSection(static_cast<uint64_t>(nOffset) + kDirectorySize, pEntries->Get(), nBytes))
            return false;
        *pnCount = nCount;
        return true;
    }

    bool ReadInSection(uint64_t nOffset, void *pBuffer, uint32_t nBytes)
    {
        if (nOffset + nBytes > m_section.nSizeOfRawData)
            return false;
        return ReadAt(m_pFile, m_nLength, m_section.nPointerToRawData + nOffset, pBuffer, nBytes);
    }

private:
    NSLFileObject *m_pFile;
    uint64_t m_nLength;
    const SectionPlace &m_section;
};

// Walks the tree below the root and finds the smallest file position of a
// resource datum that lies inside the section and the file.  Directories
// and data entries that cannot be read in full are passed over.  False when
// the root cannot be read or the walk runs past the entry budget.
bool FindFirstDatum(NSLFileObject *pFile, uint64_t nLength, const SectionPlace &section,
                    uint64_t *pnFirst)
{
    FileResourceReader reader(pFile, nLength, section);
    uint32_t nBudget = section.EntryBudget(nLength);
    uint64_t nFirst = UINT64_MAX;

    HeapBlock types;
    uint32_t nTypes = 0;
    if (!reader.ReadDirectory(0, &types, &nTypes))
        return false;
    for (uint32_t t = 0; t < nTypes; ++t) {
        if (nBudget-- == 0)
            return false;
        const uint32_t nTypeOffset = GetU32(types.Get() + t * kEntrySize + 4);
        HeapBlock names;
        uint32_t nNames = 0;
        if ((nTypeOffset & kHighBit) == 0 || !reader.ReadDirectory(nTypeOffset & ~kHighBit, &names, &nNames))
            continue;
        for (uint32_t n = 0; n < nNames; ++n) {
            if (nBudget-- == 0)
                return false;
            const uint32_t nNameOffset = GetU32(names.Get() + n * kEntrySize + 4);
            HeapBlock languages;
            uint32_t nLanguages = 0;
            if ((nNameOffset & kHighBit) == 0 ||
                !reader.ReadDirectory(nNameOffset & ~kHighBit, &languages, &nLanguages))
                continue;
            for (uint32_t l = 0; l < nLanguages; ++l) {
                if (nBudget-- == 0)
                    return false;
                const uint32_t nDataEntry = GetU32(languages.Get() + l * kEntrySize + 4);
                uint8_t entry[kDataEntrySize];
                if ((nDataEntry & kHighBit) != 0 || !reader.ReadInSection(nDataEntry, entry, kDataEntrySize))
                    continue;
                const uint32_t nSize = GetU32(entry + 4);
                uint32_t nOffset = 0;
                if (!section.LocateData(GetU32(entry), nSize, &nOffset))
                    continue;
                const uint64_t nPosition = static_cast<uint64_t>(section.nPointerToRawData) + nOffset;
                if (nPosition + nSize > nLength)
                    continue;
                if (nPosition < nFirst)
                    nFirst = nPosition;
            }
        }
    }
    if (nFirst == UINT64_MAX)
        return false;
    *pnFirst = nFirst;
    return true;
}

// The resource directory inside the in-memory image.  Offsets are relative
// to the section start; nothing is read past the limit (an image offset).
class ResourceTree
{
public:
    ResourceTree(const uint8_t *pImage, uint64_t nLimit, const SectionPlace &section)
        : m_pImage(pImage), m_nLimit(nLimit), m_section(section)
    {
    }

    const SectionPlace &Section() const { return m_section; }

    // The number of entries of the directory at the offset, all of which
    // lie within the limit.
    bool GetDirectory(uint32_t nOffset, uint32_t *pnCount) const
    {
        if (!Holds(nOffset, kDirectorySize))
            return false;
        const uint8_t *p = At(nOffset);
        const uint32_t nCount = static_cast<uint32_t>(GetU16(p + kDirectoryNamedEntries)) +
                                GetU16(p + kDirectoryIdEntries);
        if (!Holds(static_cast<uint64_t>(nOffset) + kDirectorySize, static_cast<uint64_t>(nCount) * kEntrySize))
            return false;
        *pnCount = nCount;
        return true;
    }

    // An entry of a directory that GetDirectory accepted.
    void GetEntry(uint32_t nDirectory, uint32_t nIndex, uint32_t *pnName, uint32_t *pnOffset) const
    {
        const uint8_t *p = At(static_cast<uint64_t>(nDirectory) + kDirectorySize +
                              static_cast<uint64_t>(nIndex) * kEntrySize);
        *pnName = GetU32(p);
        *pnOffset = GetU32(p + 4);
    }

    // The directory string a named entry's Name word points at.
    bool GetName(uint32_t nName, const uint8_t **ppUnits, uint32_t *pnLength) const
    {
        const uint64_t nOffset = nName & ~kHighBit;
        if (!Holds(nOffset, 2))
            return false;
        const uint32_t nLength = GetU16(At(nOffset));
        if (!Holds(nOffset + 2, static_cast<uint64_t>(nLength) * 2))
            return false;
        *ppUnits = At(nOffset + 2);
        *pnLength = nLength;
        return true;
    }

    // The name converted to the system ANSI code page.
    bool GetNameText(uint32_t nName, NString *pText) const
    {
        const uint8_t *pUnits = nullptr;
        uint32_t nLength = 0;
        if (!GetName(nName, &pUnits, &nLength))
            return false;
        NWideString wide;
        wchar_t *pBuffer = wide.LockBuffer(nLength);
        if (pBuffer == nullptr)
            return false;
        for (uint32_t i = 0; i < nLength; ++i)
            pBuffer[i] = static_cast<wchar_t>(GetU16(pUnits + 2 * i));
        wide.SetLength(static_cast<int>(nLength));
        *pText = NString(static_cast<const wchar_t *>(wide), static_cast<int>(nLength));
        return static_cast<const char *>(*pText) != nullptr;
    }

    bool GetDataEntry(uint32_t nOffset, uint32_t *pnRva, uint32_t *pnSize) const
    {
        if (!Holds(nOffset, kDataEntrySize))
            return false;
        const uint8_t *p = At(nOffset);
        *pnRva = GetU32(p);
        *pnSize = GetU32(p + 4);
        return true;
    }

private:
    bool Holds(uint64_t nOffset, uint64_t nBytes) const
    {
        return m_section.nPointerToRawData + nOffset + nBytes <= m_nLimit;
    }
    const uint8_t *At(uint64_t nOffset) const
    {
        return m_pImage + m_section.nPointerToRawData + nOffset;
    }

    const uint8_t *m_pImage;
    uint64_t m_nLimit;
    const SectionPlace &m_section;
};

enum class Lookup
{
    Found,
    NotFound,
    Fault,
};

// The first entry of the directory whose type or name matches the argument:
// a text only the named entry whose string equals it unit by unit, an id
// only the numbered entry of that id.
Lookup FindNamedEntry(const ResourceTree &tree, uint32_t nDirectory, const char *pszKey,
                      uint32_t *pnOffset)
{
    uint32_t nCount = 0;
    if (!tree.GetDirectory(nDirectory, &nCount))
        return Lookup::Fault;

    NWideString key;
    if (IsText(pszKey)) {
        key = pszKey;
        // A text the code page cannot convert names no entry.
        if (pszKey[0] != '\0' && key.GetLength() == 0)
            return Lookup::NotFound;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t nName = 0, nOffset = 0;
        tree.GetEntry(nDirectory, i, &nName, &nOffset);
        bool bMatch = false;
        if (!IsText(pszKey)) {
            bMatch = (nName & kHighBit) == 0 && nName == reinterpret_cast<uintptr_t>(pszKey);
        } else if ((nName & kHighBit) != 0) {
            const uint8_t *pUnits = nullptr;
            uint32_t nLength = 0;
            if (!tree.GetName(nName, &pUnits, &nLength))
                return Lookup::Fault;
            bMatch = nLength == key.GetLength();
            for (uint32_t u = 0; bMatch && u < nLength; ++u)
                bMatch = GetU16(pUnits + 2 * u) == static_cast<uint16_t>(key.GetAt(u));
        }
        if (bMatch) {
            *pnOffset = nOffset;
            return Lookup::Found;
        }
    }
    return Lookup::NotFound;
}

// The first language entry (any, for language 0) of the directory.
Lookup FindLanguageEntry(const ResourceTree &tree, uint32_t nDirectory, uint16_t nLanguage,
                         uint32_t *pnOffset)
{
    uint32_t nCount = 0;
    if (!tree.GetDirectory(nDirectory, &nCount))
        return Lookup::Fault;
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t nName = 0, nOffset = 0;
        tree.GetEntry(nDirectory, i, &nName, &nOffset);
        if (nLanguage == 0 || nName == nLanguage) {
            *pnOffset = nOffset;
            return Lookup::Found;
        }
    }
    return Lookup::NotFound;
}

// One type or name entry against an EnumResources filter.  *pszArgument
// receives what the hook is given: the name's text (held by *pText) or the
// id.  False when the entry cannot be read or is not a valid one.
bool MatchEnumEntry(const ResourceTree &tree, uint32_t nName, const char *pszFilter, NString *pText,
                    const char **ppszArgument, bool *pbMatch)
{
    *pbMatch = false;
    if ((nName & kHighBit) != 0) {
        // A numeric filter never matches a named entry.
        if (pszFilter != nullptr && !IsText(pszFilter))
            return true;
        if (!tree.GetNameText(nName, pText))
            return false;
        const char *pszText = *pText;
        if (pszFilter != nullptr && std::strcmp(pszText, pszFilter) != 0)
            return true;
        *ppszArgument = pszText;
    } else {
        // Ids are 16-bit; a larger one would reach the hook looking like a
        // text address.
        if (nName >= kFirstTextAddress)
            return false;
        if (pszFilter != nullptr && (IsText(pszFilter) || reinterpret_cast<uintptr_t>(pszFilter) != nName))
            return true;
        *ppszArgument = reinterpret_cast<const char *>(static_cast<uintptr_t>(nName));
    }
    *pbMatch = true;
    return true;
}

} // namespace

EXEImageFileObject::EXEImageFileObject()
    : m_pSourceFile(nullptr), m_hMapping(nullptr), m_pImage(nullptr), m_nImageLength(0),
      m_pFileHeader(nullptr), m_pOptionalHeader(nullptr), m_pSectionTable(nullptr),
      m_pResourceSection(nullptr), m_nResourceOffset(0), m_nResourceSize(0), m_nImageBytes(0)
{
}

EXEImageFileObject::~EXEImageFileObject()
{
    ClosePEImage();
}

void EXEImageFileObject::ClosePEImage()
{
    if (m_hMapping != nullptr) {
        // Nothing is left to report a failure to: the image is dropped
        // either way.
        UnmapViewOfFile(m_pImage);
        CloseHandle(m_hMapping);
    } else if (m_pImage != nullptr) {
        nslHeapFree(nullptr, m_pImage, 0);
    }
    m_hMapping = nullptr;
    m_pImage = nullptr;
    m_nImageLength = 0;
    m_nImageBytes = 0;
    m_pSourceFile = nullptr;
    m_pFileHeader = nullptr;
    m_pOptionalHeader = nullptr;
    m_pSectionTable = nullptr;
    m_pResourceSection = nullptr;
    m_nResourceOffset = 0;
    m_nResourceSize = 0;
    m_nOpenFlags = 0;
}

void EXEImageFileObject::SetHeaderPointers(uint32_t nNewHeader, uint32_t nSectionTable,
                                           int64_t nResourceSection)
{
    m_pFileHeader = m_pImage + nNewHeader + kSignatureSize;
    m_pOptionalHeader = m_pFileHeader + kFileHeaderSize;
    m_pSectionTable = m_pImage + nSectionTable;
    m_pResourceSection = nResourceSection >= 0 ? m_pImage + nResourceSection : nullptr;
}

uint64_t EXEImageFileObject::GetDirectoryLimit() const
{
    const SectionPlace section(m_pResourceSection);
    const uint64_t nSectionEnd = static_cast<uint64_t>(section.nPointerToRawData) + section.nSizeOfRawData;
    return nSectionEnd < m_nImageBytes ? nSectionEnd : m_nImageBytes;
}

const char *EXEImageFileObject::OpenPEImageFile(NSLFileObject *pFile)
{
    ClosePEImage();
    if (pFile == nullptr)
        return kNotPEImage;

    // Positions in an image are 32-bit; anything past 4 GiB cannot belong
    // to it.
    uint64_t nLength = pFile->GetLargeLength();
    if (nLength > 0xFFFFFFFFu)
        nLength = 0xFFFFFFFFu;

    uint8_t dosHeader[kDosHeaderSize];
    if (!ReadAt(pFile, nLength, 0, dosHeader, kDosHeaderSize))
        return kNotPEImage;
    const uint32_t nNewHeader = GetU32(dosHeader + kNewHeaderField);
    if (static_cast<uint64_t>(nNewHeader) + kMinimumAfterNewHeader > nLength)
        return kNotPEImage;

    uint8_t signature[kSignatureSize];
    uint8_t fileHeader[kFileHeaderSize];
    if (!ReadAt(pFile, nLength, nNewHeader, signature, kSignatureSize) || !IsPESignature(signature) ||
        !ReadAt(pFile, nLength, static_cast<uint64_t>(nNewHeader) + kSignatureSize, fileHeader,
                kFileHeaderSize))
        return kNotPEImage;
    const uint32_t nSections = GetU16(fileHeader + kFileHeaderNumberOfSections);
    const uint64_t nSectionTable = static_cast<uint64_t>(nNewHeader) + kSignatureSize + kFileHeaderSize +
                                   GetU16(fileHeader + kFileHeaderSizeOfOptionalHeader);

    // The first section named ".rsrc".
    uint8_t sectionHeader[kSectionHeaderSize];
    uint64_t nResourceSection = 0;
    bool bFound = false;
    for (uint32_t i = 0; i < nSections && !bFound; ++i) {
        nResourceSection = nSectionTable + static_cast<uint64_t>(i) * kSectionHeaderSize;
        if (!ReadAt(pFile, nLength, nResourceSection, sectionHeader, kSectionHeaderSize))
            return kNotPEImage;
        bFound = IsResourceSectionName(sectionHeader);
    }
    if (!bFound)
        return kNotPEImage;
    const SectionPlace section(sectionHeader);

    // The head runs up to the first resource datum and must hold every
    // header the object points into.
    uint64_t nHead = 0;
    if (!FindFirstDatum(pFile, nLength, section, &nHead) ||
        nHead < nResourceSection + kSectionHeaderSize)
        return kNotPEImage;
    HeapBlock head;
    if (!head.Allocate(static_cast<uint32_t>(nHead)) ||
        !ReadAt(pFile, nLength, 0, head.Get(), static_cast<uint32_t>(nHead)))
        return kNotPEImage;

    m_pSourceFile = pFile;
    m_nOpenFlags = modeRead;
    m_nImageLength = static_cast<uint32_t>(nLength);
    m_pImage = head.Release();
    m_nImageBytes = static_cast<uint32_t>(nHead);
    SetHeaderPointers(nNewHeader, static_cast<uint32_t>(nSectionTable), static_cast<int64_t>(nResourceSection));
    return nullptr;
}

const char *EXEImageFileObject::OpenPEImage(NSLFileObject *pFile, bool bMap)
{
    ClosePEImage();
    if (pFile == nullptr)
        return kNotPEImage;

    // A 32-bit process cannot hold more, nor can an image be larger.
    const uint64_t nLargeLength = pFile->GetLargeLength();
    if (nLargeLength > 0xFFFFFFFFu)
        return kNotPEImage;
    const uint32_t nLength = static_cast<uint32_t>(nLargeLength);

    NRawFile *pRawFile =
        bMap ? static_cast<NRawFile *>(pFile->DynamicCast(&NRawFile::m_RuntimeClass)) : nullptr;
    if (pRawFile != nullptr) {
        HANDLE hMapping = CreateFileMappingW(pRawFile->GetHandle(), nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (hMapping == nullptr)
            return kMappingObjectFailed;
        void *pView = MapViewOfFile(hMapping, FILE_MAP_READ, 0, 0, 0);
        if (pView == nullptr) {
            CloseHandle(hMapping);
            return kMappingFailed;
        }
        m_hMapping = hMapping;
        m_pImage = static_cast<uint8_t *>(pView);
    } else {
        if (nLength < kDosHeaderSize)
            return kNotPEImage;
        HeapBlock image;
        if (!image.Allocate(nLength) || pFile->SeekLarge(0, FromBegin) != 0 ||
            pFile->Read(image.Get(), nLength) != nLength)
            return kNotPEImage;
        m_pImage = image.Release();
    }
    m_nImageLength = nLength;
    m_nImageBytes = nLength;

    const uint64_t nImage = nLength;
    const uint32_t nNewHeader = nLength >= kDosHeaderSize ? GetU32(m_pImage + kNewHeaderField) : 0;
    if (nLength < kDosHeaderSize || nNewHeader + static_cast<uint64_t>(kMinimumAfterNewHeader) > nImage ||
        !IsPESignature(m_pImage + nNewHeader)) {
        ClosePEImage();
        return kNotPEImage;
    }
    const uint8_t *pFileHeader = m_pImage + nNewHeader + kSignatureSize;
    const uint32_t nSections = GetU16(pFileHeader + kFileHeaderNumberOfSections);
    const uint64_t nSectionTable = static_cast<uint64_t>(nNewHeader) + kSignatureSize + kFileHeaderSize +
                                   GetU16(pFileHeader + kFileHeaderSizeOfOptionalHeader);
    if (nSectionTable + static_cast<uint64_t>(nSections) * kSectionHeaderSize > nImage) {
        ClosePEImage();
        return kNotPEImage;
    }

    // Every section's raw data must lie in the image; the resource section
    // is the last one named ".rsrc".
    int64_t nResourceSection = -1;
    for (uint32_t i = 0; i < nSections; ++i) {
        const uint64_t nHeader = nSectionTable + static_cast<uint64_t>(i) * kSectionHeaderSize;
        const uint8_t *pHeader = m_pImage + nHeader;
        const uint64_t nEnd = static_cast<uint64_t>(GetU32(pHeader + kSectionPointerToRawData)) +
                              GetU32(pHeader + kSectionSizeOfRawData);
        if (nEnd > nImage) {
            ClosePEImage();
            return kBadSectionHeader;
        }
        if (IsResourceSectionName(pHeader))
            nResourceSection = static_cast<int64_t>(nHeader);
    }
    SetHeaderPointers(nNewHeader, static_cast<uint32_t>(nSectionTable), nResourceSection);
    return nullptr;
}

const char *EXEImageFileObject::OpenResource(const char *pszType, const char *pszName, uint16_t nLanguage)
{
    if (m_pSourceFile == nullptr)
        return kNotOpenedFromFile;
    if (m_pResourceSection == nullptr)
        return kNoResourceSection;

    const SectionPlace section(m_pResourceSection);
    const ResourceTree tree(m_pImage, GetDirectoryLimit(), section);

    uint32_t nOffset = 0;
    switch (FindNamedEntry(tree, 0, pszType, &nOffset)) {
    case Lookup::Found:
        break;
    case Lookup::NotFound:
        return kTypeNotFound;
    case Lookup::Fault:
        return kResourceDataFault;
    }
    if ((nOffset & kHighBit) == 0)
        return kResourceDataFault;
    switch (FindNamedEntry(tree, nOffset & ~kHighBit, pszName, &nOffset)) {
    case Lookup::Found:
        break;
    case Lookup::NotFound:
        return kNameNotFound;
    case Lookup::Fault:
        return kResourceDataFault;
    }
    if ((nOffset & kHighBit) == 0)
        return kResourceDataFault;
    switch (FindLanguageEntry(tree, nOffset & ~kHighBit, nLanguage, &nOffset)) {
    case Lookup::Found:
        break;
    case Lookup::NotFound:
        return kLanguageNotFound;
    case Lookup::Fault:
        return kResourceDataFault;
    }

    // A language entry leads to a data entry, never to a further directory.
    uint32_t nRva = 0, nSize = 0;
    if ((nOffset & kHighBit) != 0 || !tree.GetDataEntry(nOffset, &nRva, &nSize))
        return kResourceDataFault;
    uint32_t nData = 0;
    if (!section.LocateData(nRva, nSize, &nData))
        return kBadDataEntry;
    const uint64_t nPosition = static_cast<uint64_t>(section.nPointerToRawData) + nData;
    // The section's raw data may claim more than a truncated file holds.
    if (nPosition + nSize > m_nImageLength)
        return kBadDataEntry;
    if (m_pSourceFile->SeekLarge(static_cast<int64_t>(nPosition), FromBegin) != nPosition)
        return kResourceDataFault;
    m_nResourceOffset = static_cast<uint32_t>(nPosition);
    m_nResourceSize = nSize;
    return nullptr;
}

NSLResult EXEImageFileObject::CloseResource()
{
    m_nResourceOffset = 0;
    m_nResourceSize = 0;
    return NSL_RESULT_SUCCESS;
}

const char *EXEImageFileObject::EnumResources(const char *pszType, const char *pszName, uint16_t nLanguage)
{
    if (m_pImage == nullptr || m_pResourceSection == nullptr)
        return kNoResourceSection;
    // An image opened by OpenPEImageFile holds only its head: the data the
    // hook would be shown are not in memory.
    if (m_pSourceFile != nullptr)
        return kResourceDataFault;

    const SectionPlace section(m_pResourceSection);
    const uint64_t nLimit = GetDirectoryLimit();
    const ResourceTree tree(m_pImage, nLimit, section);
    uint32_t nBudget = section.EntryBudget(nLimit);

    uint32_t nTypes = 0;
    if (!tree.GetDirectory(0, &nTypes))
        return kResourceDataFault;
    for (uint32_t t = 0; t < nTypes; ++t) {
        if (nBudget-- == 0)
            return kResourceDataFault;
        uint32_t nTypeName = 0, nTypeOffset = 0;
        tree.GetEntry(0, t, &nTypeName, &nTypeOffset);
        NString typeText;
        const char *pszTypeArgument = nullptr;
        bool bMatch = false;
        if (!MatchEnumEntry(tree, nTypeName, pszType, &typeText, &pszTypeArgument, &bMatch))
            return kResourceDataFault;
        if (!bMatch)
            continue;
        uint32_t nNames = 0;
        const uint32_t nNameDirectory = nTypeOffset & ~kHighBit;
        if ((nTypeOffset & kHighBit) == 0 || !tree.GetDirectory(nNameDirectory, &nNames))
            return kResourceDataFault;

        for (uint32_t n = 0; n < nNames; ++n) {
            if (nBudget-- == 0)
                return kResourceDataFault;
            uint32_t nNameName = 0, nNameOffset = 0;
            tree.GetEntry(nNameDirectory, n, &nNameName, &nNameOffset);
            NString nameText;
            const char *pszNameArgument = nullptr;
            if (!MatchEnumEntry(tree, nNameName, pszName, &nameText, &pszNameArgument, &bMatch))
                return kResourceDataFault;
            if (!bMatch)
                continue;
            uint32_t nLanguages = 0;
            const uint32_t nLanguageDirectory = nNameOffset & ~kHighBit;
            if ((nNameOffset & kHighBit) == 0 || !tree.GetDirectory(nLanguageDirectory, &nLanguages))
                return kResourceDataFault;

            for (uint32_t l = 0; l < nLanguages; ++l) {
                if (nBudget-- == 0)
                    return kResourceDataFault;
                uint32_t nLanguageName = 0, nDataEntry = 0;
                tree.GetEntry(nLanguageDirectory, l, &nLanguageName, &nDataEntry);
                if (nLanguage != 0 && nLanguageName != nLanguage)
                    continue;
                uint32_t nRva = 0, nSize = 0;
                if ((nDataEntry & kHighBit) != 0 || !tree.GetDataEntry(nDataEntry, &nRva, &nSize))
                    return kResourceDataFault;
                uint32_t nData = 0;
                if (!section.LocateData(nRva, nSize, &nData))
                    return kBadDataEntry;
                // OpenPEImage has checked that the raw data lies in the image.
                const uint8_t *pData = m_pImage + section.nPointerToRawData + nData;
                const char *pszResult = OnEnumResource(pszTypeArgument, pszNameArgument,
                                                       static_cast<uint16_t>(nLanguageName), pData, nSize);
                if (pszResult != nullptr)
                    return pszResult;
            }
        }
    }
    return nullptr;
}

const char *EXEImageFileObject::OnEnumResource(const char *, const char *, uint16_t, const void *, uint32_t)
{
    return nullptr;
}

NSLFileObject *EXEImageFileObject::Duplicate()
{
    return nullptr;
}

uint32_t EXEImageFileObject::Read(void *pBuffer, uint32_t nBytes)
{
    if (m_pSourceFile == nullptr || (m_nResourceOffset == 0 && m_nResourceSize == 0))
        return 0;
    const uint64_t nPosition = m_pSourceFile->GetLargePosition();
    const uint64_t nEnd = static_cast<uint64_t>(m_nResourceOffset) + m_nResourceSize;
    // Outside the resource (the caller moved the source file) there is
    // nothing of it to read.
    if (nPosition < m_nResourceOffset || nPosition >= nEnd)
        return 0;
    if (nBytes > nEnd - nPosition)
        nBytes = static_cast<uint32_t>(nEnd - nPosition);
    return m_pSourceFile->Read(pBuffer, nBytes);
}

uint32_t EXEImageFileObject::Write(const void *, uint32_t)
{
    return 0;
}

uint32_t EXEImageFileObject::GetLength()
{
    return m_nResourceSize;
}

uint32_t EXEImageFileObject::Seek(int32_t nDistance, int32_t nOrigin)
{
    if (m_pSourceFile == nullptr || (m_nResourceOffset == 0 && m_nResourceSize == 0))
        return 0;
    int64_t nTarget = nDistance;
    if (nOrigin == FromCurrent)
        nTarget += GetPosition();
    else if (nOrigin == FromEnd)
        nTarget += m_nResourceSize;
    if (nTarget < 0)
        nTarget = 0;
    else if (nTarget > static_cast<int64_t>(m_nResourceSize))
        nTarget = m_nResourceSize;
    const uint64_t nPosition =
        m_pSourceFile->SeekLarge(static_cast<int64_t>(m_nResourceOffset) + nTarget, FromBegin);
    // A source that failed to move reports a position outside the resource.
    if (nPosition < m_nResourceOffset)
        return 0;
    return static_cast<uint32_t>(nPosition - m_nResourceOffset);
}

uint32_t EXEImageFileObject::GetPosition()
{
    if (m_pSourceFile == nullptr || (m_nResourceOffset == 0 && m_nResourceSize == 0))
        return 0;
    const uint64_t nPosition = m_pSourceFile->GetLargePosition();
    if (nPosition < m_nResourceOffset)
        return 0;
    const uint64_t nRelative = nPosition - m_nResourceOffset;
    return nRelative > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(nRelative);
}
