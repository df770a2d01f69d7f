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
#include "base/nstream_wide_string.h"

#include <cstring>
#include <new>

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
const char kNotAtEnd[] = "リソースセクションの位置がファイルの末端にありません。";
const char kHeadWriteFailed[] = "PE イメージの書き出し中に失敗しました。";
const char kDirectoryWriteFailed[] = "リソースデータの書き出しに失敗しました。";
const char kWritingNotBegun[] = "BeginWritingPEImage 関数が呼び出されていません。";
const char kEntryNotFound[] = "リソースデータエントリが見つかりません。";
const char kWriteFailed[] = "ファイルへの書き出しに失敗しました。";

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
constexpr uint32_t kSectionVirtualSize = 8;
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
      m_pResourceSection(nullptr), m_nResourceOffset(0), m_nResourceSize(0), m_nImageBytes(0),
      m_pOutputFile(nullptr)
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
    m_resourceList.RemoveAll();
    m_pOutputFile = nullptr;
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

// ---- Writing a copy with a rebuilt resource section -----------------------

namespace {

// IMAGE_OPTIONAL_HEADER32 fields the writer reads or updates.
constexpr uint32_t kOptionalMagic = 0;
constexpr uint32_t kOptionalSectionAlignment = 32;
constexpr uint32_t kOptionalFileAlignment = 36;
constexpr uint32_t kOptionalSizeOfImage = 56;
constexpr uint32_t kOptionalNumberOfRvaAndSizes = 92;
// The resource table's entry in the data directory (the third).
constexpr uint32_t kOptionalResourceDirectory = 96 + 2 * 8;
constexpr uint32_t kOptionalMinimumSize = kOptionalResourceDirectory + 8;
constexpr uint16_t kPE32Magic = 0x10B;
// Resource data are copied from a source file in blocks of this size.
constexpr uint32_t kCopyBlock = 4096;

bool IsPowerOfTwo(uint32_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

uint64_t AlignUp(uint64_t n, uint32_t nAlignment)
{
    return (n + nAlignment - 1) / nAlignment * nAlignment;
}

// The identifier text of a type or name argument: "#" and the decimal id,
// or the text converted from the system ANSI code page.  An identifier
// starting with "#" is numeric and must name an id below 0x10000.
bool MakeIdentifier(const char *pszKey, NWideString *pText, bool *pbNumeric, uint32_t *pnId)
{
    if (!IsText(pszKey)) {
        NWideString digits;
        digits.SetInteger(static_cast<int64_t>(reinterpret_cast<uintptr_t>(pszKey)));
        *pText = L"#";
        *pText += digits;
        *pbNumeric = true;
        *pnId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pszKey));
        return true;
    }
    *pText = pszKey;
    if (pszKey[0] != '\0' && pText->GetLength() == 0)
        return false;
    *pbNumeric = pText->GetLength() > 0 && pText->GetAt(0) == L'#';
    *pnId = 0;
    if (*pbNumeric) {
        NStreamWideString number(static_cast<const wchar_t *>(*pText) + 1);
        if (number.GetNumberRadix() < 0)
            return false;
        const int64_t nId = number.ReadLargeInteger(0);
        if (nId < 0 || nId >= static_cast<int64_t>(kFirstTextAddress))
            return false;
        *pnId = static_cast<uint32_t>(nId);
    }
    return true;
}

wchar_t FoldAscii(wchar_t ch)
{
    return ch >= L'a' && ch <= L'z' ? static_cast<wchar_t>(ch - L'a' + L'A') : ch;
}

// The order of a directory table: named entries first by name with ASCII
// letters folded to upper case (exact units break ties), then numbered
// entries by id.
template <class List>
int CompareOrder(const List &a, const List &b)
{
    if (a.m_bNumeric != b.m_bNumeric)
        return a.m_bNumeric ? 1 : -1;
    if (a.m_bNumeric && a.m_nId != b.m_nId)
        return a.m_nId < b.m_nId ? -1 : 1;
    const uint32_t nLength = a.m_strId.GetLength() < b.m_strId.GetLength() ? a.m_strId.GetLength()
                                                                           : b.m_strId.GetLength();
    for (int nPass = 0; nPass < 2; ++nPass) {
        for (uint32_t i = 0; i < nLength; ++i) {
            wchar_t ca = a.m_strId.GetAt(i), cb = b.m_strId.GetAt(i);
            if (nPass == 0) {
                ca = FoldAscii(ca);
                cb = FoldAscii(cb);
            }
            if (ca != cb)
                return static_cast<uint16_t>(ca) < static_cast<uint16_t>(cb) ? -1 : 1;
        }
        if (a.m_strId.GetLength() != b.m_strId.GetLength())
            return a.m_strId.GetLength() < b.m_strId.GetLength() ? -1 : 1;
    }
    return 0;
}

bool SameText(const NWideString &a, const NWideString &b)
{
    if (a.GetLength() != b.GetLength())
        return false;
    for (uint32_t i = 0; i < a.GetLength(); ++i) {
        if (a.GetAt(i) != b.GetAt(i))
            return false;
    }
    return true;
}

// The entry of the list with the identifier, inserted at its place in the
// table order when missing and bCreate is set; null otherwise.
template <class List>
List *FindOrCreate(NObjArray<List> &list, const char *pszKey, bool bCreate)
{
    List key;
    if (!MakeIdentifier(pszKey, &key.m_strId, &key.m_bNumeric, &key.m_nId))
        return nullptr;
    uint32_t nPlace = list.GetSize();
    for (uint32_t i = 0; i < list.GetSize(); ++i) {
        List *pEntry = list.GetAt(i);
        if (SameText(pEntry->m_strId, key.m_strId))
            return pEntry;
        if (nPlace == list.GetSize() && CompareOrder(key, *pEntry) < 0)
            nPlace = i;
    }
    if (!bCreate)
        return nullptr;
    List *pEntry = new (std::nothrow) List();
    if (pEntry == nullptr)
        return nullptr;
    pEntry->m_strId = key.m_strId;
    pEntry->m_bNumeric = key.m_bNumeric;
    pEntry->m_nId = key.m_nId;
    if (!list.InsertAt(nPlace, pEntry)) {
        delete pEntry;
        return nullptr;
    }
    return pEntry;
}

// A directory table's header: Characteristics, TimeDateStamp and the
// versions zero, then the two counts.
void PutDirectory(uint8_t *p, uint32_t nNamed, uint32_t nIds)
{
    std::memset(p, 0, kDirectorySize);
    PutU16(p + kDirectoryNamedEntries, nNamed);
    PutU16(p + kDirectoryIdEntries, nIds);
}

// Counts a list's named and numbered entries into its parent's table.
template <class List>
bool CountEntries(const NObjArray<List> &list, uint16_t *pnNamed, uint16_t *pnIds)
{
    uint32_t nNamed = 0, nIds = 0;
    for (uint32_t i = 0; i < list.GetSize(); ++i)
        ++(list.GetAt(i)->m_bNumeric ? nIds : nNamed);
    if (nNamed > 0xFFFF || nIds > 0xFFFF)
        return false;
    *pnNamed = static_cast<uint16_t>(nNamed);
    *pnIds = static_cast<uint16_t>(nIds);
    return true;
}

// Gives a type or name its Name word: its id, or the offset of its string
// (appended to the string area at *pnStrings) with the high bit set.
template <class List>
void PlaceName(List *pEntry, uint64_t *pnStrings)
{
    if (pEntry->m_bNumeric) {
        pEntry->m_nName = pEntry->m_nId;
    } else {
        pEntry->m_nName = static_cast<uint32_t>(*pnStrings) | kHighBit;
        *pnStrings += 2 + 2 * static_cast<uint64_t>(pEntry->m_strId.GetLength());
    }
}

} // namespace

EXEImageFileObject::ResourceDataEntry *EXEImageFileObject::FindResourceEntry(const char *pszType,
                                                                             const char *pszName,
                                                                             uint16_t nLanguage, bool bCreate)
{
    NRsrcNameList *pType = FindOrCreate(m_resourceList, pszType, bCreate);
    if (pType == nullptr)
        return nullptr;
    NRsrcDataList *pName = FindOrCreate(pType->m_children, pszName, bCreate);
    if (pName == nullptr) {
        // A type made for this call alone is not left behind empty.
        if (pType->m_children.GetSize() == 0)
            m_resourceList.RemoveAt(static_cast<uint32_t>(m_resourceList.Find(pType)));
        return nullptr;
    }
    NObjArray<NRsrcDataEntry> &languages = pName->m_children;
    uint32_t nPlace = languages.GetSize();
    for (uint32_t i = 0; i < languages.GetSize(); ++i) {
        NRsrcDataEntry *pEntry = languages.GetAt(i);
        if (pEntry->m_nLanguage == nLanguage)
            return &pEntry->m_entry;
        if (nPlace == languages.GetSize() && nLanguage < pEntry->m_nLanguage)
            nPlace = i;
    }
    NRsrcDataEntry *pEntry = bCreate ? new (std::nothrow) NRsrcDataEntry() : nullptr;
    if (pEntry != nullptr) {
        pEntry->m_nLanguage = nLanguage;
        if (!languages.InsertAt(nPlace, pEntry)) {
            delete pEntry;
            pEntry = nullptr;
        }
    }
    if (pEntry == nullptr) {
        if (languages.GetSize() == 0) {
            pType->m_children.RemoveAt(static_cast<uint32_t>(pType->m_children.Find(pName)));
            if (pType->m_children.GetSize() == 0)
                m_resourceList.RemoveAt(static_cast<uint32_t>(m_resourceList.Find(pType)));
        }
        return nullptr;
    }
    return &pEntry->m_entry;
}

NSLResult EXEImageFileObject::AddResourceEntry(const char *pszType, const char *pszName, uint16_t nLanguage,
                                               uint32_t nSize)
{
    ResourceDataEntry *pEntry = FindResourceEntry(pszType, pszName, nLanguage, true);
    if (pEntry == nullptr)
        return NSL_RESULT_FAILED;
    pEntry->OffsetToData = 0;
    pEntry->Size = nSize;
    pEntry->CodePage = 0;
    pEntry->Reserved = 0;
    return NSL_RESULT_SUCCESS;
}

namespace {

typedef EXEImageFileObject::NRsrcNameList NRsrcNameList;
typedef EXEImageFileObject::NRsrcDataList NRsrcDataList;
typedef EXEImageFileObject::NRsrcDataEntry NRsrcDataEntry;
template <class Child> using NRsrcList = EXEImageFileObject::NRsrcList<Child>;

// The resource section must come last in the file and in memory, and
// nothing may follow its raw data (an overlay or a certificate table would
// be cut off by the new end of file): null, or the reason.
const char *CheckSectionIsLast(const uint8_t *pSectionTable, uint32_t nSections, const uint8_t *pResourceSection,
                               const SectionPlace &section, uint64_t nImageBytes, uint64_t nImageLength)
{
    if (section.nPointerToRawData > nImageBytes)
        return kNotPEImage;
    if (static_cast<uint64_t>(section.nPointerToRawData) + section.nSizeOfRawData < nImageLength)
        return kNotAtEnd;
    for (uint32_t i = 0; i < nSections; ++i) {
        const uint8_t *pHeader = pSectionTable + i * kSectionHeaderSize;
        if (pHeader == pResourceSection)
            continue;
        const SectionPlace other(pHeader);
        const uint64_t nRawEnd = static_cast<uint64_t>(other.nPointerToRawData) + other.nSizeOfRawData;
        if (other.nPointerToRawData > section.nPointerToRawData ||
            (other.nSizeOfRawData != 0 && nRawEnd > section.nPointerToRawData) ||
            other.nVirtualAddress >= section.nVirtualAddress)
            return kNotAtEnd;
    }
    return nullptr;
}

// Where the new section's areas lie, from its start: directory tables in
// pre-order, the data entries, the strings, then the data.
struct ResourceLayout
{
    uint64_t nEntryArea;
    uint64_t nStringArea;
    uint64_t nDataArea;
    uint64_t nVirtualSize;
};

// Gives every table its directory offset, every entry its place and every
// name its string; false when the data would pass 4 GB.
bool LayOutResources(NObjArray<NRsrcNameList> &list, ResourceLayout *pLayout)
{
    uint64_t nOffset = kDirectorySize + kEntrySize * static_cast<uint64_t>(list.GetSize());
    uint64_t nLanguages = 0;
    for (uint32_t t = 0; t < list.GetSize(); ++t) {
        NRsrcNameList *pType = list.GetAt(t);
        pType->m_nOffsetToData = static_cast<uint32_t>(nOffset) | kHighBit;
        nOffset += kDirectorySize + kEntrySize * static_cast<uint64_t>(pType->m_children.GetSize());
        for (uint32_t n = 0; n < pType->m_children.GetSize(); ++n) {
            NRsrcDataList *pName = pType->m_children.GetAt(n);
            pName->m_nOffsetToData = static_cast<uint32_t>(nOffset) | kHighBit;
            nOffset += kDirectorySize + kEntrySize * static_cast<uint64_t>(pName->m_children.GetSize());
            nLanguages += pName->m_children.GetSize();
        }
    }
    // Each area is padded to its multiple in size: the directory to 8, the
    // data entries and the strings to 16, so the data start 8-aligned.
    const uint64_t nEntryArea = AlignUp(nOffset, 8);
    const uint64_t nStringArea = nEntryArea + AlignUp(kDataEntrySize * nLanguages, 16);
    uint64_t nStrings = nStringArea;
    uint64_t nData = 0;
    uint64_t nEntry = nEntryArea;
    for (uint32_t t = 0; t < list.GetSize(); ++t) {
        NRsrcNameList *pType = list.GetAt(t);
        PlaceName(pType, &nStrings);
        for (uint32_t n = 0; n < pType->m_children.GetSize(); ++n) {
            NRsrcDataList *pName = pType->m_children.GetAt(n);
            PlaceName(pName, &nStrings);
            for (uint32_t l = 0; l < pName->m_children.GetSize(); ++l) {
                NRsrcDataEntry *pEntry = pName->m_children.GetAt(l);
                pEntry->m_nEntryOffset = static_cast<uint32_t>(nEntry - nEntryArea);
                nEntry += kDataEntrySize;
                // Kept as a place for now; the RVA follows with the tables.
                pEntry->m_entry.OffsetToData = static_cast<uint32_t>(nData);
                nData += AlignUp(pEntry->m_entry.Size, 8);
                if (nData > 0xFFFFFFFFu)
                    return false;
            }
        }
    }
    pLayout->nEntryArea = nEntryArea;
    pLayout->nStringArea = nStringArea;
    pLayout->nDataArea = nStringArea + AlignUp(nStrings - nStringArea, 16);
    pLayout->nVirtualSize = pLayout->nDataArea + nData;
    return true;
}

// The headers as they will be, into one block (the optional header, then
// the section header): the section's sizes, the image's size (the end of
// the last section in memory) and the resource table.  False when they do
// not fit.
bool BuildNewHeaders(HeapBlock *pHeaders, const uint8_t *pOptionalHeader, uint32_t nOptionalSize,
                     const uint8_t *pSectionTable, uint32_t nSections, const uint8_t *pResourceSection,
                     const SectionPlace &section, uint64_t nVirtualSize, uint64_t nRawSize, uint32_t nSectionAlignment)
{
    if (!pHeaders->Allocate(nOptionalSize + kSectionHeaderSize))
        return false;
    uint8_t *pOptional = pHeaders->Get();
    uint8_t *pSection = pOptional + nOptionalSize;
    std::memcpy(pOptional, pOptionalHeader, nOptionalSize);
    std::memcpy(pSection, pResourceSection, kSectionHeaderSize);
    PutU32(pSection + kSectionVirtualSize, static_cast<uint32_t>(nVirtualSize));
    PutU32(pSection + kSectionSizeOfRawData, static_cast<uint32_t>(nRawSize));
    uint64_t nImageEnd = section.nVirtualAddress + nVirtualSize;
    for (uint32_t i = 0; i < nSections; ++i) {
        const uint8_t *pHeader = pSectionTable + i * kSectionHeaderSize;
        if (pHeader == pResourceSection)
            continue;
        const uint32_t nSize = GetU32(pHeader + kSectionVirtualSize) != 0 ? GetU32(pHeader + kSectionVirtualSize)
                                                                          : GetU32(pHeader + kSectionSizeOfRawData);
        const uint64_t nEnd = static_cast<uint64_t>(GetU32(pHeader + kSectionVirtualAddress)) + nSize;
        if (nEnd > nImageEnd)
            nImageEnd = nEnd;
    }
    const uint64_t nSizeOfImage = AlignUp(nImageEnd, nSectionAlignment);
    if (nSizeOfImage > 0xFFFFFFFFu)
        return false;
    PutU32(pOptional + kOptionalSizeOfImage, static_cast<uint32_t>(nSizeOfImage));
    PutU32(pOptional + kOptionalResourceDirectory, section.nVirtualAddress);
    PutU32(pOptional + kOptionalResourceDirectory + 4, static_cast<uint32_t>(nVirtualSize));
    return true;
}

// The directory tables and the data entries, whose data offsets become
// RVAs; false when a table has too many entries.
bool PutResourceTables(uint8_t *p, NObjArray<NRsrcNameList> &list, const ResourceLayout &layout, uint32_t nSectionRva)
{
    uint16_t nNamed = 0, nIds = 0;
    if (!CountEntries(list, &nNamed, &nIds))
        return false;
    PutDirectory(p, nNamed, nIds);
    for (uint32_t t = 0; t < list.GetSize(); ++t) {
        NRsrcNameList *pType = list.GetAt(t);
        PutU32(p + kDirectorySize + t * kEntrySize, pType->m_nName);
        PutU32(p + kDirectorySize + t * kEntrySize + 4, pType->m_nOffsetToData);
        uint8_t *pTypeTable = p + (pType->m_nOffsetToData & ~kHighBit);
        if (!CountEntries(pType->m_children, &nNamed, &nIds))
            return false;
        PutDirectory(pTypeTable, nNamed, nIds);
        for (uint32_t n = 0; n < pType->m_children.GetSize(); ++n) {
            NRsrcDataList *pName = pType->m_children.GetAt(n);
            PutU32(pTypeTable + kDirectorySize + n * kEntrySize, pName->m_nName);
            PutU32(pTypeTable + kDirectorySize + n * kEntrySize + 4, pName->m_nOffsetToData);
            uint8_t *pNameTable = p + (pName->m_nOffsetToData & ~kHighBit);
            if (pName->m_children.GetSize() > 0xFFFF)
                return false;
            PutDirectory(pNameTable, 0, pName->m_children.GetSize());
            for (uint32_t l = 0; l < pName->m_children.GetSize(); ++l) {
                NRsrcDataEntry *pEntry = pName->m_children.GetAt(l);
                const uint32_t nEntryOffset = static_cast<uint32_t>(layout.nEntryArea) + pEntry->m_nEntryOffset;
                PutU32(pNameTable + kDirectorySize + l * kEntrySize, pEntry->m_nLanguage);
                PutU32(pNameTable + kDirectorySize + l * kEntrySize + 4, nEntryOffset);
                pEntry->m_entry.OffsetToData += nSectionRva + static_cast<uint32_t>(layout.nDataArea);
                PutU32(p + nEntryOffset, pEntry->m_entry.OffsetToData);
                PutU32(p + nEntryOffset + 4, pEntry->m_entry.Size);
                PutU32(p + nEntryOffset + 8, pEntry->m_entry.CodePage);
                PutU32(p + nEntryOffset + 12, pEntry->m_entry.Reserved);
            }
        }
    }
    return true;
}

// The strings: a length and the UTF-16 units, no terminator.
void PutResourceStrings(uint8_t *p, NObjArray<NRsrcNameList> &list)
{
    for (uint32_t t = 0; t < list.GetSize(); ++t) {
        NRsrcNameList *pType = list.GetAt(t);
        for (uint32_t n = 0; n <= pType->m_children.GetSize(); ++n) {
            const NRsrcList<NRsrcDataList> *pTypeList = pType;
            const NWideString &text = n == 0 ? pTypeList->m_strId : pType->m_children.GetAt(n - 1)->m_strId;
            const bool bNumeric = n == 0 ? pType->m_bNumeric : pType->m_children.GetAt(n - 1)->m_bNumeric;
            const uint32_t nName = n == 0 ? pType->m_nName : pType->m_children.GetAt(n - 1)->m_nName;
            if (bNumeric)
                continue;
            uint8_t *pString = p + (nName & ~kHighBit);
            PutU16(pString, text.GetLength());
            for (uint32_t u = 0; u < text.GetLength(); ++u)
                PutU16(pString + 2 + 2 * u, static_cast<uint16_t>(text.GetAt(u)));
        }
    }
}

} // namespace

const char *EXEImageFileObject::BeginWritingPEImage(NSLFileObject *pOutput)
{
    if (m_pImage == nullptr || m_pResourceSection == nullptr)
        return kNoResourceSection;
    if (pOutput == nullptr)
        return kHeadWriteFailed;

    // 1. The headers the writer updates must be a 32-bit optional header
    // with a resource entry in its data directory, all held in memory.
    const uint32_t nSections = GetU16(m_pFileHeader + kFileHeaderNumberOfSections);
    const uint32_t nOptionalSize = GetU16(m_pFileHeader + kFileHeaderSizeOfOptionalHeader);
    const uint64_t nOptionalPosition = static_cast<uint64_t>(m_pOptionalHeader - m_pImage);
    const uint64_t nSectionTable = static_cast<uint64_t>(m_pSectionTable - m_pImage);
    const uint64_t nResourceHeader = static_cast<uint64_t>(m_pResourceSection - m_pImage);
    if (nOptionalSize < kOptionalMinimumSize || nSectionTable + nSections * kSectionHeaderSize > m_nImageBytes ||
        GetU16(m_pOptionalHeader + kOptionalMagic) != kPE32Magic ||
        GetU32(m_pOptionalHeader + kOptionalNumberOfRvaAndSizes) < 3)
        return kNotPEImage;
    const uint32_t nFileAlignment = GetU32(m_pOptionalHeader + kOptionalFileAlignment);
    const uint32_t nSectionAlignment = GetU32(m_pOptionalHeader + kOptionalSectionAlignment);
    if (!IsPowerOfTwo(nFileAlignment) || !IsPowerOfTwo(nSectionAlignment))
        return kNotPEImage;

    // 2. The section last in the file and in memory.
    const SectionPlace section(m_pResourceSection);
    if (const char *pszWhy =
            CheckSectionIsLast(m_pSectionTable, nSections, m_pResourceSection, section, m_nImageBytes, m_nImageLength))
        return pszWhy;

    // 3. The layout.  Every offset must fit the 31 bits of a directory
    // offset and the section the address space.
    ResourceLayout layout;
    if (!LayOutResources(m_resourceList, &layout))
        return kHeadWriteFailed;
    const uint64_t nRawSize = AlignUp(layout.nVirtualSize, nFileAlignment);
    if (layout.nDataArea >= kHighBit || section.nVirtualAddress + nRawSize > 0xFFFFFFFFu ||
        section.nPointerToRawData + nRawSize > 0xFFFFFFFFu)
        return kHeadWriteFailed;

    // 4. The headers as they will be.
    HeapBlock headers;
    if (!BuildNewHeaders(&headers, m_pOptionalHeader, nOptionalSize, m_pSectionTable, nSections, m_pResourceSection,
                         section, layout.nVirtualSize, nRawSize, nSectionAlignment))
        return kHeadWriteFailed;
    const uint8_t *pOptional = headers.Get();
    const uint8_t *pSection = pOptional + nOptionalSize;

    // 5. The directory, data entries and strings, zero-padded up to the data.
    HeapBlock block;
    if (!block.Allocate(static_cast<uint32_t>(layout.nDataArea)))
        return kHeadWriteFailed;
    uint8_t *p = block.Get();
    std::memset(p, 0, static_cast<size_t>(layout.nDataArea));
    if (!PutResourceTables(p, m_resourceList, layout, section.nVirtualAddress))
        return kHeadWriteFailed;
    PutResourceStrings(p, m_resourceList);

    // 6. Everything before the section, the new directory, the new end of
    // the file, then the updated headers at their places.
    if (pOutput->SeekLarge(0, FromBegin) != 0 ||
        pOutput->Write(m_pImage, section.nPointerToRawData) != section.nPointerToRawData)
        return kHeadWriteFailed;
    if (pOutput->Write(p, static_cast<uint32_t>(layout.nDataArea)) != layout.nDataArea)
        return kDirectoryWriteFailed;
    const uint64_t nFileEnd = section.nPointerToRawData + nRawSize;
    if (pOutput->SeekLarge(static_cast<int64_t>(nFileEnd), FromBegin) != nFileEnd ||
        pOutput->SetEndOfFile() != NSL_RESULT_SUCCESS ||
        pOutput->SeekLarge(static_cast<int64_t>(nOptionalPosition), FromBegin) != nOptionalPosition ||
        pOutput->Write(pOptional, nOptionalSize) != nOptionalSize ||
        pOutput->SeekLarge(static_cast<int64_t>(nResourceHeader), FromBegin) != nResourceHeader ||
        pOutput->Write(pSection, kSectionHeaderSize) != kSectionHeaderSize)
        return kHeadWriteFailed;
    m_pOutputFile = pOutput;
    return nullptr;
}

const char *EXEImageFileObject::SeekResourceData(const char *pszType, const char *pszName, uint16_t nLanguage,
                                                 uint32_t *pnSize)
{
    if (m_pOutputFile == nullptr)
        return kWritingNotBegun;
    const ResourceDataEntry *pEntry = FindResourceEntry(pszType, pszName, nLanguage, false);
    const SectionPlace section(m_pResourceSection);
    // An entry declared after the writing began has no place.
    if (pEntry == nullptr || pEntry->OffsetToData < section.nVirtualAddress || pEntry->OffsetToData == 0)
        return kEntryNotFound;
    const uint64_t nPosition =
        static_cast<uint64_t>(section.nPointerToRawData) + (pEntry->OffsetToData - section.nVirtualAddress);
    if (m_pOutputFile->SeekLarge(static_cast<int64_t>(nPosition), FromBegin) != nPosition)
        return kWriteFailed;
    *pnSize = pEntry->Size;
    return nullptr;
}

const char *EXEImageFileObject::WriteResourceData(const char *pszType, const char *pszName, uint16_t nLanguage,
                                                  const void *pData, uint32_t nBytes)
{
    uint32_t nSize = 0;
    if (const char *pszResult = SeekResourceData(pszType, pszName, nLanguage, &nSize))
        return pszResult;
    if (nBytes > nSize)
        nBytes = nSize;
    return m_pOutputFile->Write(pData, nBytes) == nBytes ? nullptr : kWriteFailed;
}

const char *EXEImageFileObject::WriteResourceData(const char *pszType, const char *pszName, uint16_t nLanguage,
                                                  NSLFileObject *pSource)
{
    uint32_t nSize = 0;
    if (const char *pszResult = SeekResourceData(pszType, pszName, nLanguage, &nSize))
        return pszResult;
    uint8_t buffer[kCopyBlock];
    uint32_t nWritten = 0;
    while (nWritten < nSize) {
        const uint32_t nRead = pSource->Read(buffer, kCopyBlock);
        uint32_t nPiece = nSize - nWritten;
        if (nPiece > nRead)
            nPiece = nRead;
        if (m_pOutputFile->Write(buffer, nPiece) != nPiece)
            return kWriteFailed;
        nWritten += nPiece;
        if (nRead < kCopyBlock)
            break;
    }
    return nullptr;
}

NSLResult EXEImageFileObject::EndWritingPEImage()
{
    m_resourceList.RemoveAll();
    m_pOutputFile = nullptr;
    return NSL_RESULT_SUCCESS;
}
