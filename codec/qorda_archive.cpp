/*
 * Reads and writes archives in which each directory level is a "DirEntry" record followed by
 * "filedata" chunks, a subdirectory being a data chunk with a level of its own inside. The open
 * levels form a stack linked by m_pParent that moves in step with the chunk nesting below it. One
 * entry can be open at a time: OpenFile enters its chunk and builds the coders, Read and Write
 * pass through them, and CloseFile finishes, checks and leaves it. A level being written gets its
 * record twice, first to reserve the room and finally with the offsets, sizes and check values, so
 * its entry list must be complete from the start.
 */
#include "codec/qorda_archive.h"

#include "base/nsl_charcode.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "codec/kcl_crc32_stream.h"
#include "codec/kgl_bit_stream.h"
#include "codec/kgl_crypt32_stream.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qorda_decode_context.h"
#include "codec/qorda_dir_entry.h"
#include "codec/qorda_encode_context.h"
#include "common/kovara/ksys_nsl_file_bridge.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

const NSLRuntimeClass NQordaArchiveDirectory::m_RuntimeClass = {"QordaArchive::NDirectory",
                                                                &NPtrArray::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NQordaArchiveDirectory, NPtrArray)
NSL_IMPLEMENT_QUERIES_(NQordaArchiveDirectory)

NSL_IMPLEMENT_RUNTIME_CLASS(QordaArchive, NMCFile)

namespace {

using KSystem::ChunkBytes::Load32;
using KSystem::ChunkBytes::Load64;
using KSystem::ChunkBytes::Store32;
using KSystem::ChunkBytes::Store64;

// Eight characters without a terminating NUL, so these ids must not be given to string functions.
const char kDirEntryId[8] = {'D', 'i', 'r', 'E', 'n', 't', 'r', 'y'};
const char kFileDataId[8] = {'f', 'i', 'l', 'e', 'd', 'a', 't', 'a'};

// The directory record: the body of a level's "DirEntry" chunk, read by
// ReadDirectory and written by WriteDirectory field by field, every number
// little-endian.
//
//   offset    size  field
//   0         4     n, the number of entry records that follow
//   then n entry records, each:
//   +0        8     size: the content length in bytes
//   +8        4     attribute: attributeDirectory (0x10) for a directory;
//                   attributeUtf8Name (0x01000000) when the name is UTF-8
//                   (this writer always sets it; without it the name is in
//                   the system code page); other bits are kept as they are
//   +12       4     encoding code (the encoding... enumerators; 0 for a
//                   directory)
//   +16       8     offset of the entry's "filedata" chunk header in the
//                   level's body
//   +24       8     time (local): second, minute, hour, day of week
//                   (0 = Sunday), day, month, 16-bit year
//   +32       4     e, the length of the extra information
//   +36       e     extra information (Crypt32 entries: at least 8 bytes,
//                   the CRC-32 and the check word)
//   +36+e     4     k, the name's length with its terminating NUL (0: none)
//   +40+e     k     the name, NUL-terminated; read up to its first NUL
//
// The walk over the records with its bounds checks is QordaDirEntryWalker's.
// Loading reads the content in blocks of this size.
const uint32_t kLoadBlock = 16384;
// The memory a compressed entry being loaded gets before its content shows
// that it needs more.
const uint32_t kLoadReserve = 16 * 1024 * 1024;
// Buffer sizes of the Crypt32 chain's bit streams.
const uint32_t kWriteBitBuffer = 16384;
const uint32_t kReadBitBuffer = 65536;
// The encoding bit of the Qorda-N encodings, and that of the Crypt32 ones.
const uint32_t kQordaNBit = 0x80000000;
const uint32_t kCrypt32Bit = 0x20000000;
// Crypt32 entries carry the CRC-32 and the check word.
const uint32_t kCrypt32Extra = 8;

const char kMissingEntry[] = "\"%s\" は現在のディレクトリエントリには存在しません。\n";

const char kErrNotOpen[] = "the archive is not open";
const char kErrNoMemory[] = "not enough memory";
const char kErrNotArchive[] = "not an archive (bad file header)";
const char kErrNoDirEntry[] = "the directory chunk is missing or damaged";
const char kErrBadRecord[] = "a directory record runs past its chunk";
const char kErrBadName[] = "an entry name cannot be a file name: empty, ending with a dot or blank, holding a "
                           "separator, a reserved or control character, or naming a device";
const char kErrNoEntry[] = "no such entry in the current directory";
const char kErrNoFileData[] = "the entry's data chunk is missing or damaged";
const char kErrEncoding[] = "unknown encoding code";
const char kErrSize[] = "the entry's size does not fit its stored data";
const char kErrTooLarge[] = "the entry is too large to be loaded into memory";
const char kErrShort[] = "the entry's data ends early";
const char kErrCheck[] = "the entry's check value does not match its content";
const char kErrWrite[] = "the archive could not be written";
const char kErrDirEntryLength[] = "the directory record changed its length";
const char kErrNotWriting[] = "the directory is not being written";
const char kErrWriting[] = "a directory being written needs its entry list";
const char kErrPath[] = "the path names no open directory";
const char kErrNameClash[] = "two entries of one directory have names equal ignoring case";
const char kErrTooDeep[] = "directories nested too deeply";

inline bool IsLeadByte(uint8_t c) { return ::IsDBCSLeadByte(c) != FALSE; }

// Characters no entry name may hold: control characters, the separators and
// the characters the file system reserves.
bool IsRefusedNameCharacter(uint32_t c)
{
    // The parameter is wide enough for bytes and UTF-16 units alike. Bytes must come in unsigned,
    // or those from 0x80 up would turn into huge values.
    return c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' ||
           c == '<' || c == '>' || c == '|';
}

// The name in UTF-16 as the system's code page gives it (empty when none).
std::wstring WideName(const char *pszName)
{
    // The count includes the terminating NUL because the length is given as -1: "ab" gives 3 and
    // ends as a string of 2. A count of 0, a failed conversion, and of 1, an empty name, both give
    // the empty string.
    const int n = ::MultiByteToWideChar(CP_ACP, 0, pszName, -1, nullptr, 0);
    if (n <= 1)
        return std::wstring();
    std::wstring name(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, pszName, -1, &name[0], n);
    name.resize(static_cast<size_t>(n - 1));
    return name;
}

// True for the system's device names, alone or before an extension, in any
// case and with blanks before the dot: such a name opens the device, not a
// file in the folder.
bool IsDeviceName(const std::wstring &name)
{
    // The stem ends at the first dot, not the last: "nul .tar.gz" is cut to "nul ", loses its
    // blank and is found as NUL.
    size_t nStem = name.find(L'.');
    if (nStem == std::wstring::npos)
        nStem = name.size();
    while (nStem > 0 && name[nStem - 1] == L' ')
        --nStem;
    std::wstring stem = name.substr(0, nStem);
    for (wchar_t &ch : stem) {
        if (ch >= L'a' && ch <= L'z')
            ch = static_cast<wchar_t>(ch - L'a' + L'A');
    }
    static const wchar_t *const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
    for (const wchar_t *pszDevice : kDevices) {
        if (stem == pszDevice)
            return true;
    }
    // COM0-COM9 and LPT0-LPT9, the superscript digits one to three included.
    if (stem.size() != 4 || (stem.compare(0, 3, L"COM") != 0 && stem.compare(0, 3, L"LPT") != 0))
        return false;
    // Only four-character stems come this far, so "com1.txt" is a device name and "com10" is not.
    const wchar_t digit = stem[3];
    return (digit >= L'0' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
}

// These encodings end their data chunk with four bytes holding the XOR of the plain content.
// CloseFile writes them and CheckXorWord compares them; the Crypt32 encodings keep their CRC-32 in
// the entry's extra information instead.
bool IsEncodingWithXorWord(uint32_t dwEncoding)
{
    return dwEncoding == QordaArchive::encodingQordaCode || dwEncoding == QordaArchive::encodingBshfCrypt ||
           dwEncoding == QordaArchive::encodingQordaCrypt;
}

bool IsCrypt32Encoding(uint32_t dwEncoding)
{
    return dwEncoding == QordaArchive::encodingCrypt32 || dwEncoding == QordaArchive::encodingQordaCrypt32;
}

bool IsChunk(uint64_t nId, const char *pId)
{
    return nId == Load64(reinterpret_cast<const uint8_t *>(pId));
}

// A growable byte buffer for directory records.
class RecordWriter
{
public:
    ~RecordWriter() { delete[] m_pBytes; }
    bool Put(const void *pBytes, uint32_t nBytes)
    {
        if (!Reserve(nBytes))
            return false;
        // An empty extra block comes with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (nBytes != 0)
            std::memcpy(m_pBytes + m_nLength, pBytes, nBytes);
        m_nLength += nBytes;
        return true;
    }
    bool Put32(uint32_t v)
    {
        uint8_t b[4];
        Store32(b, v);
        return Put(b, 4);
    }
    bool Put64(uint64_t v)
    {
        uint8_t b[8];
        Store64(b, v);
        return Put(b, 8);
    }
    bool PutZeros(uint32_t n)
    {
        if (!Reserve(n))
            return false;
        std::memset(m_pBytes + m_nLength, 0, n);
        m_nLength += n;
        return true;
    }
    const uint8_t *Bytes() const { return m_pBytes; }
    uint32_t Length() const { return m_nLength; }
    bool Failed() const { return m_bFailed; }

private:
    bool Reserve(uint32_t n)
    {
        // A failure is kept, so each later Put fails too. WriteDirectory can therefore ignore the
        // results of its single calls and ask Failed once at the end.
        if (m_bFailed)
            return false;
        // The total stays within 0x7FFFFFFF, which keeps m_nLength + n below from wrapping.
        if (n > 0x7FFFFFFFu - m_nLength) {
            m_bFailed = true;
            return false;
        }
        if (m_nLength + n <= m_nCapacity)
            return true;
        // Grows by doubling from 256, so 300 bytes get a block of 512. Above 0x3FFFFFFF the next
        // step goes straight to the limit, because another doubling would pass it.
        uint32_t nCapacity = m_nCapacity < 256 ? 256 : m_nCapacity;
        while (nCapacity < m_nLength + n)
            nCapacity = nCapacity > 0x3FFFFFFFu ? 0x7FFFFFFFu : nCapacity * 2;
        uint8_t *p = new (std::nothrow) uint8_t[nCapacity];
        if (p == nullptr) {
            m_bFailed = true;
            return false;
        }
        if (m_nLength != 0)
            std::memcpy(p, m_pBytes, m_nLength);
        delete[] m_pBytes;
        m_pBytes = p;
        m_nCapacity = nCapacity;
        return true;
    }

    uint8_t *m_pBytes = nullptr;
    uint32_t m_nLength = 0;
    uint32_t m_nCapacity = 0;
    bool m_bFailed = false;
};

// The ANSI name of an entry written as UTF-8 bytes (a UTF-16 detour).
bool Utf8ToAnsi(const char *pBytes, int nBytes, NString &strName)
{
    if (nBytes == 0) {
        strName = "";
        return true;
    }
    // The first call has no buffer and only counts the units; the second fills a block of that
    // size plus one for the NUL.
    const int nUnits = nslDecodeUtf8(nullptr, 0, pBytes, nBytes);
    wchar_t *pUnits = new (std::nothrow) wchar_t[nUnits + 1];
    if (pUnits == nullptr)
        return false;
    nslDecodeUtf8(pUnits, nUnits, pBytes, nBytes);
    pUnits[nUnits] = 0;
    strName = NString(pUnits, nUnits);
    delete[] pUnits;
    return true;
}

// The UTF-8 bytes of an ANSI name (through UTF-16), appended with a NUL.
bool PutUtf8Name(RecordWriter &out, const char *pszName)
{
    const NWideString wide(pszName);
    const wchar_t *pUnits = wide;
    const int nUnits = static_cast<int>(wide.GetLength());
    // Measures first, then encodes. The length written counts the NUL, so "abc" is stored as 4
    // followed by the bytes 61 62 63 00.
    const int nBytes = nslEncodeUtf8(pUnits, nUnits, nullptr, 0);
    char *p = new (std::nothrow) char[nBytes + 1];
    if (p == nullptr)
        return false;
    nslEncodeUtf8(pUnits, nUnits, p, nBytes);
    p[nBytes] = '\0';
    const bool bDone = out.Put32(static_cast<uint32_t>(nBytes) + 1) && out.Put(p, static_cast<uint32_t>(nBytes) + 1);
    delete[] p;
    return bDone;
}

void PutTime(RecordWriter &out, const NQordaArchiveFileTime &t)
{
    uint8_t b[8];
    QordaArchiveFormat::StoreTime(b, t);
    out.Put(b, 8);
}

// Every name of a list that is to be written must be acceptable, and no two
// may name one file: null, or the cause.
const char *ListNamesError(const NQordaArchiveDirectory &list)
{
    // Both ways of starting a level for writing, Open and DescendDirectory, call this before a
    // chunk is begun. The result is a constant text that can go to Fail as it is.
    for (uint32_t i = 0; i < list.GetEntryCount(); ++i) {
        const NQordaArchiveFileInfo *pInfo = list.GetEntryInfo(i);
        if (pInfo == nullptr || !QordaArchive::IsValidEntryName(pInfo->GetName()))
            return kErrBadName;
    }
    uint32_t nFirst = 0;
    uint32_t nSecond = 0;
    return QordaArchive::FindLevelClash(list, nFirst, nSecond) ? kErrNameClash : nullptr;
}

// The previous generation's coders of the block-shuffle and Qorda-N
// encodings, for either direction: the cipher coder on the chunk, and the
// Qorda-N coder on the cipher coder or, alone, on the chunk.
struct DecoderSide
{
    // Gives the decode context's calls the names BuildLegacyCoders uses; EncoderSide does the same
    // for the encode context, so the two directions share one order of construction.
    typedef QordaDecodeContext Context;
    static void AttachFile(Context *pContext, NSLFileObject *pFile) { pContext->AttachInputFile(pFile); }
    static void AttachContext(Context *pContext, Context *pOther) { pContext->AttachInputContext(pOther); }
    static NSLResult PrepareQordaN(Context *pContext) { return pContext->PrepareQordaNDecoder(); }
};

struct EncoderSide
{
    typedef QordaEncodeContext Context;
    static void AttachFile(Context *pContext, NSLFileObject *pFile) { pContext->AttachOutputFile(pFile); }
    static void AttachContext(Context *pContext, Context *pOther) { pContext->AttachOutputContext(pOther); }
    static NSLResult PrepareQordaN(Context *pContext) { return pContext->PrepareQordaNEncoder(); }
};

// Both pointers must be null on entry, because a non-null pBshf decides what the Qorda-N coder is
// attached to. With encodingQordaCrypt reading deciphers first and then decompresses, and writing
// compresses first and then enciphers. A coder is stored in the caller's pointer before it is
// prepared, so after a failure DeleteCoders finds and frees what was built.
template <class Side>
NSLResult BuildLegacyCoders(typename Side::Context *&pQordaN, typename Side::Context *&pBshf, NSLFileObject *pChunk,
                            uint32_t dwEncoding, const char *pszPassword)
{
    typedef typename Side::Context Context;
    if (dwEncoding == QordaArchive::encodingBshfCrypt || dwEncoding == QordaArchive::encodingQordaCrypt) {
        pBshf = new Context;
        if (pBshf == nullptr)
            return NSL_RESULT_FAILED;
        Side::AttachFile(pBshf, pChunk);
        if (pBshf->PrepareBshfCode(pszPassword) != 0)
            return NSL_RESULT_FAILED;
    }
    if ((dwEncoding & kQordaNBit) != 0) {
        pQordaN = new Context;
        if (pQordaN == nullptr)
            return NSL_RESULT_FAILED;
        if (pBshf != nullptr)
            Side::AttachContext(pQordaN, pBshf);
        else
            Side::AttachFile(pQordaN, pChunk);
        if (Side::PrepareQordaN(pQordaN) != 0)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Entry records

NQordaArchiveFileInfo::NQordaArchiveFileInfo()
    : m_nSize(0), m_dwAttribute(0), m_dwEncoding(0), m_nOffset(0), m_time{}, m_nExtraLength(0),
      m_pExtra(nullptr), m_nNameLength(0), m_pszName(nullptr)
{
}

// The default constructor runs first because CopyFrom deletes the old extra block and name, which
// must be null by then.
NQordaArchiveFileInfo::NQordaArchiveFileInfo(const NQordaArchiveFileInfo &info) : NQordaArchiveFileInfo()
{
    CopyFrom(info);
}

NQordaArchiveFileInfo &NQordaArchiveFileInfo::operator=(const NQordaArchiveFileInfo &info)
{
    // The operator cannot report a lack of memory. Code that has to know calls CopyFrom itself, as
    // AddEntryInfo does.
    if (this != &info)
        CopyFrom(info);
    return *this;
}

NQordaArchiveFileInfo::~NQordaArchiveFileInfo()
{
    delete[] m_pExtra;
    delete[] m_pszName;
}

bool NQordaArchiveFileInfo::CopyFrom(const NQordaArchiveFileInfo &info)
{
    if (this == &info)
        return true;
    m_nSize = info.m_nSize;
    m_dwAttribute = info.m_dwAttribute;
    m_dwEncoding = info.m_dwEncoding;
    m_nOffset = info.m_nOffset;
    m_time = info.m_time;
    // Both copies are attempted before the results are combined, so after a failure each of the
    // two is either complete or empty.
    const bool bExtra = SetExtraInfo(info.m_pExtra, info.m_nExtraLength);
    const bool bName = SetName(info.m_pszName);
    return bExtra && bName;
}

bool NQordaArchiveFileInfo::SetExtraInfo(const void *pBytes, uint32_t nLength)
{
    // The new block is filled before the old one is freed, so the source may be this record's own
    // extra block. When memory runs out the old content is gone as well and the length is 0: a
    // length other than 0 means a block is there, which the reads at m_pExtra + 4 rely on.
    uint8_t *p = nullptr;
    if (pBytes != nullptr && nLength != 0) {
        p = new (std::nothrow) uint8_t[nLength];
        if (p != nullptr)
            std::memcpy(p, pBytes, nLength);
    }
    delete[] m_pExtra;
    m_pExtra = p;
    m_nExtraLength = p != nullptr ? nLength : 0;
    return p != nullptr || pBytes == nullptr || nLength == 0;
}

// A negative length means a NUL-terminated name. m_nNameLength counts the NUL, so "abc" is held
// with 4, while a null or empty name is held as a null pointer with length 0.
bool NQordaArchiveFileInfo::SetName(const char *pszName, int nLength)
{
    uint32_t n = 0;
    if (pszName != nullptr)
        n = nLength < 0 ? static_cast<uint32_t>(std::strlen(pszName)) : static_cast<uint32_t>(nLength);
    char *p = nullptr;
    if (n != 0) {
        p = new (std::nothrow) char[n + 1];
        if (p != nullptr) {
            std::memcpy(p, pszName, n);
            p[n] = '\0';
        }
    }
    delete[] m_pszName;
    m_pszName = p;
    m_nNameLength = p != nullptr ? n + 1 : 0;
    return p != nullptr || n == 0;
}

// ---------------------------------------------------------------------------
// Directory levels and entry lists

NQordaArchiveDirectory::NQordaArchiveDirectory() : m_strName(""), m_pParent(nullptr), m_bWriting(false), m_nDirEntryLength(0) {}

NQordaArchiveDirectory::~NQordaArchiveDirectory() {}

NQordaArchiveFileInfo *NQordaArchiveDirectory::AddEntry(const char *pszName, uint32_t dwAttribute,
                                                        uint32_t dwEncoding, const FILE_TIME *pTime)
{
    // The entry starts with size and offset 0, and with a zero time when none is given. OpenFile
    // and CloseFile fill in offset and size while the level is written.
    FILE_INFO info;
    info.m_dwAttribute = dwAttribute;
    info.m_dwEncoding = dwEncoding;
    if (pTime != nullptr)
        info.m_time = *pTime;
    if (!info.SetName(pszName))
        return nullptr;
    return AddEntryInfo(info);
}

NQordaArchiveFileInfo *NQordaArchiveDirectory::AddEntryInfo(const FILE_INFO &info)
{
    // The list keeps a deep copy, so the caller's record can go or change afterwards. The record
    // returned belongs to the list.
    FILE_INFO *pCopy = new (std::nothrow) FILE_INFO;
    if (pCopy == nullptr)
        return nullptr;
    if (!pCopy->CopyFrom(info)) {
        delete pCopy;
        return nullptr;
    }
    // SetAt deletes the copy when it cannot be stored.
    const int32_t index = SetAt(pCopy, NQordaFileName(pCopy->GetName()));
    return index < 0 ? nullptr : GetEntryInfo(static_cast<uint32_t>(index));
}

bool NQordaArchiveDirectory::CopyEntries(const NQordaArchiveDirectory &source)
{
    // Adding to the list while walking the same list would not end properly, so a copy onto itself
    // is skipped. Entries are added to those already present, and after a failure the ones copied
    // so far remain.
    if (&source == this)
        return true;
    for (uint32_t i = 0; i < source.GetEntryCount(); ++i) {
        const FILE_INFO *pInfo = source.GetEntryInfo(i);
        if (pInfo != nullptr && AddEntryInfo(*pInfo) == nullptr)
            return false;
    }
    return true;
}

NQordaArchiveFileInfo *NQordaArchiveDirectory::FindEntry(const char *pszName) const
{
    int32_t index;
    // The search depends on the list being sorted by NQordaFileName's comparison, the order
    // InsertReadEntry keeps. The index has a meaning only when the search succeeds.
    if (!Search([pszName](const NQordaFileName &key) { return key.Compare(pszName); }, index))
        return nullptr;
    return ElementAt(index)->GetValue();
}

NQordaArchiveFileInfo *NQordaArchiveDirectory::GetEntryInfo(uint32_t nIndex) const
{
    const Element *pElement = NPtrObjArray<Element>::GetAt(nIndex);
    return pElement != nullptr ? pElement->GetValue() : nullptr;
}

const NQordaFileName *NQordaArchiveDirectory::GetEntryName(uint32_t nIndex) const
{
    const Element *pElement = NPtrObjArray<Element>::GetAt(nIndex);
    return pElement != nullptr ? &pElement->GetKey() : nullptr;
}

bool NQordaArchiveDirectory::InsertReadEntry(FILE_INFO *pInfo)
{
    const NQordaFileName key(pInfo->GetName());
    uint32_t index = GetSize();
    // Records that arrive in order need no search: when the last entry is not above the new name,
    // the index stays at the end and the entry is appended. Otherwise, with a, c and e held and
    // another c read, the search narrows from 0..3 to 1, in front of the c already there.
    if (index != 0 && GetEntryName(index - 1)->Compare(key) > 0) {
        // The first entry not below the name, so that an entry read later
        // stands before an earlier one of an equal name.
        uint32_t lo = 0;
        uint32_t hi = index;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (GetEntryName(mid)->Compare(key) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        index = lo;
    }
    Element *pElement = new Element(pInfo, key);
    if (pElement == nullptr) {
        delete pInfo;
        return false;
    }
    // The key as held by the element is compared with the wanted one before it goes in, since an
    // incomplete key would break the order FindEntry searches by. The record is this method's to
    // free from the call on: ReadDirectory does not delete it after a false result.
    if (pElement->GetKey().Compare(key) != 0 || !InsertAt(index, pElement)) {
        delete pElement;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The current chunk as a file object for the coders: reads stop at the
// chunk's end, writes extend a chunk being written.

class QordaArchive::NChunkWindow : public NSLFileObject
{
public:
    explicit NChunkWindow(QordaArchive *pArchive) : m_pArchive(pArchive)
    {
        m_nOpenFlags = pArchive->GetOpenFlags();
    }

    NSLFileObject *Duplicate() override { return nullptr; }
    // The calls name NMCFile explicitly. Through the archive's own Read they would come back to
    // the coder that is asking for bytes and never reach the chunk.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override { return m_pArchive->NMCFile::Read(pBuffer, nBytes); }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        return m_pArchive->NMCFile::Write(pBuffer, nBytes);
    }
    uint32_t GetLength() override { return m_pArchive->NMCFile::GetLength(); }
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override { return m_pArchive->NMCFile::Seek(nDistance, nOrigin); }
    uint32_t GetPosition() override { return m_pArchive->NMCFile::GetPosition(); }
    uint64_t GetLargeLength() override { return m_pArchive->NMCFile::GetLargeLength(); }
    uint64_t SeekLarge(int64_t nDistance, int32_t nOrigin) override
    {
        return m_pArchive->NMCFile::SeekLarge(nDistance, nOrigin);
    }
    uint64_t GetLargePosition() override { return m_pArchive->NMCFile::GetLargePosition(); }

private:
    QordaArchive *m_pArchive;
};

// ---------------------------------------------------------------------------
// The archive

QordaArchive::QordaArchive()
    : m_pDirectory(nullptr), m_pRoot(nullptr), m_pOpenEntry(nullptr), m_bEntryWriting(false),
      m_nWriteResult(NSL_RESULT_SUCCESS), m_pQordaNDecoder(nullptr), m_pBshfDecoder(nullptr),
      m_pLoadedFile(nullptr), m_pWindow(nullptr), m_pQordaNEncoder(nullptr), m_pBshfEncoder(nullptr),
      m_nContentCount(0), m_pszError(nullptr)
{
}

QordaArchive::~QordaArchive()
{
    // An archive still being written is completed here, but a failure can no longer be reported.
    // Callers that need the result call Close themselves.
    Close();
}

NSLResult QordaArchive::Fail(const char *pszText)
{
    // Only the pointer is kept, so the text must live as long as the archive may be asked for it.
    // The callers here pass constants or a pointer saved from m_pszError.
    m_pszError = pszText;
    return NSL_RESULT_FAILED;
}

bool QordaArchive::IsValidEntryName(const char *pszName)
{
    if (pszName == nullptr || pszName[0] == '\0')
        return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(pszName);
    while (*p != 0) {
        // The byte after c can always be looked at, since it is the terminating NUL at the latest,
        // and a NUL pairs with no lead byte.
        const uint8_t c = *p;
        // Only a real trail byte pairs with a lead byte: an unpaired lead
        // byte stands alone, so a separator after it is still seen, whatever
        // a conversion later makes of the broken pair.  A paired trail byte
        // 0x5C is part of its character, not a separator.
        const uint8_t t = p[1];
        if (IsLeadByte(c) && ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC))) {
            p += 2;
            continue;
        }
        if (IsRefusedNameCharacter(c))
            return false;
        ++p;
    }
    // The name again in the form the file system gets: a byte that the code
    // page cannot pair with the one before it may come out as a character
    // of its own.
    return IsValidEntryName(WideName(pszName).c_str());
}

bool QordaArchive::IsValidEntryName(const wchar_t *pwszName)
{
    if (pwszName == nullptr || pwszName[0] == L'\0')
        return false;
    const std::wstring name(pwszName);
    for (wchar_t ch : name) {
        if (IsRefusedNameCharacter(ch))
            return false;
    }
    // The system drops trailing dots and blanks, so such a name would not
    // name the file it says ("." and ".." name folders, "..." the folder
    // itself).
    if (name.back() == L'.' || name.back() == L' ')
        return false;
    return !IsDeviceName(name);
}

bool QordaArchive::IsKnownEncoding(uint32_t dwEncoding)
{
    // Whole codes are compared instead of bits, so an unknown combination of known bits is
    // refused. A new encoding must be added here and be handled by BuildReader and BuildWriter
    // too.
    switch (dwEncoding) {
    case encodingRaw:
    case encodingQordaCode:
    case encodingBshfCrypt:
    case encodingQordaCrypt:
    case encodingCrypt32:
    case encodingQordaCrypt32:
        return true;
    default:
        return false;
    }
}

void QordaArchive::PushLevel(NDirectory *pLevel)
{
    // The stack takes ownership of the level; PopLevel deletes it. Neither moves in the file, so
    // the callers must enter or leave the matching chunk themselves.
    pLevel->m_pParent = m_pDirectory;
    m_pDirectory = pLevel;
}

void QordaArchive::PopLevel()
{
    NDirectory *pLevel = m_pDirectory;
    if (pLevel == nullptr)
        return;
    m_pDirectory = pLevel->m_pParent;
    // m_pRoot only points into the stack, so it has to be cleared when its level goes.
    if (pLevel == m_pRoot)
        m_pRoot = nullptr;
    delete pLevel;
}

uint32_t QordaArchive::SubLevelCount() const
{
    // The root itself is not counted: 0 at the root, 2 in a folder of a folder. Should the root
    // not be on the stack, the walk ends at its bottom.
    uint32_t n = 0;
    for (const NDirectory *p = m_pDirectory; p != nullptr && p != m_pRoot; p = p->m_pParent)
        ++n;
    return n;
}

NSLResult QordaArchive::Open(NSLFileObject *pFile, const NDirectory *pList)
{
    Close();
    // Cleared after Close, which may have set a text about the previous archive.
    m_pszError = nullptr;
    if (pFile == nullptr)
        return Fail(kErrNotOpen);
    // Writing needs both the create mode and a list. A file opened in create mode without a list
    // goes the reading way below.
    if ((pFile->GetOpenFlags() & modeCreate) != 0 && pList != nullptr) {
        // Nothing is written for a list that would be refused.
        if (const char *pszError = ListNamesError(*pList))
            return Fail(pszError);
        FILE_HEADER header;
        MakeFileHeader(&header, ARCHIVE_VERSION, nullptr);
        if (NMCFile::Open(pFile, &header) != NSL_RESULT_SUCCESS)
            return Fail(kErrWrite);
        NDirectory *pRoot = new NDirectory;
        if (pRoot == nullptr || !pRoot->CopyEntries(*pList)) {
            delete pRoot;
            NMCFile::Close();
            return Fail(kErrNoMemory);
        }
        // The level works on its own copy of the list; offsets and sizes are entered there and not
        // in the caller's list. The record written next still holds provisional values and fixes
        // the length its final form must have.
        pRoot->m_bWriting = true;
        PushLevel(pRoot);
        m_pRoot = pRoot;
        return WriteDirectory();
    }
    if (NMCFile::Open(pFile, nullptr) != NSL_RESULT_SUCCESS)
        return Fail(kErrNotArchive);
    NDirectory *pBase = new NDirectory;
    if (pBase == nullptr) {
        NMCFile::Close();
        return Fail(kErrNoMemory);
    }
    // An archive being read has this empty level beneath its root, one being written has not.
    // Walks up the stack therefore stop at m_pRoot and not at a null parent.
    PushLevel(pBase);
    if (ReadDirectory() != NSL_RESULT_SUCCESS) {
        // Saved first, because Close may replace the text with one of its own.
        const char *pszError = m_pszError;
        Close();
        return Fail(pszError);
    }
    m_pRoot = m_pDirectory;
    return NSL_RESULT_SUCCESS;
}

NSLResult QordaArchive::Close()
{
    // The entry is closed before any record is rewritten, since its size and check value enter the
    // level's list only then.
    NSLResult result = CloseFile();
    for (;;) {
        if (m_pDirectory == nullptr)
            break;
        // Works from the innermost level outwards. Each written level goes back to the start of
        // its body, puts the final record over the first one, and only then leaves its chunk for
        // the parent, whose record follows in the next pass.
        if (m_pDirectory->m_bWriting) {
            NMCFile::SeekLarge(0, FromBegin);
            if (WriteDirectory() != NSL_RESULT_SUCCESS) {
                result = NSL_RESULT_FAILED;
                break;
            }
        }
        PopLevel();
        if (m_pDirectory != nullptr && NMCFile::Ascend() != NSL_RESULT_SUCCESS) {
            result = Fail(kErrWrite);
            break;
        }
    }
    // Reached with levels left only after a failure; these are dropped without being written. The
    // file is closed in any case, and the first failure outranks the result of that.
    while (m_pDirectory != nullptr)
        PopLevel();
    m_pRoot = nullptr;
    const NSLResult closed = NMCFile::Close();
    return result != NSL_RESULT_SUCCESS ? result : closed;
}

NSLResult QordaArchive::GetFileEntries(NDirectory *pList)
{
    if (m_pDirectory == nullptr || pList == nullptr)
        return Fail(kErrNotOpen);
    // The caller gets copies, which stay usable after this level is left.
    if (!pList->CopyEntries(*m_pDirectory))
        return Fail(kErrNoMemory);
    return NSL_RESULT_SUCCESS;
}

bool QordaArchive::FindLevelClash(const NDirectory &level, uint32_t &nFirst, uint32_t &nSecond)
{
    const uint32_t nCount = level.GetEntryCount();
    std::vector<std::wstring> names(nCount);
    std::vector<uint32_t> order(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        const FILE_INFO *pInfo = level.GetEntryInfo(i);
        names[i] = pInfo != nullptr ? WideName(pInfo->GetName()) : std::wstring();
        order[i] = i;
    }
    // The system's own case folding, which also folds the letters beyond
    // ASCII that the format's order keeps apart; equal names then sort
    // side by side.
    const auto compare = [&names](uint32_t a, uint32_t b) {
        // CompareStringOrdinal returns 1, 2 or 3 for less, equal and greater, and 0 when it fails,
        // so its result is compared with the CSTR constants and not with zero.
        return ::CompareStringOrdinal(names[a].c_str(), static_cast<int>(names[a].size()), names[b].c_str(),
                                      static_cast<int>(names[b].size()), TRUE);
    };
    std::sort(order.begin(), order.end(), [&compare](uint32_t a, uint32_t b) { return compare(a, b) == CSTR_LESS_THAN; });
    for (uint32_t i = 1; i < nCount; ++i) {
        if (compare(order[i - 1], order[i]) == CSTR_EQUAL) {
            // The sort may leave equal names in either order, so the smaller index is reported
            // first. For the entries "Readme", "b" and "README" the sorted neighbours are 0 and 2,
            // and the result is nFirst 0 and nSecond 2.
            nFirst = std::min(order[i - 1], order[i]);
            nSecond = std::max(order[i - 1], order[i]);
            return true;
        }
    }
    return false;
}

NSLResult QordaArchive::FindNameClash(NString &strFirst, NString &strSecond, const NString &strPath,
                                      uint32_t nDepth)
{
    // The recursion goes as deep as the folders stored in the archive, so it is bounded before the
    // call stack is. strFirst then names the folder at which the check stopped.
    if (nDepth > kMaxCheckDepth) {
        strFirst = strPath;
        return Fail(kErrTooDeep);
    }
    if (m_pDirectory == nullptr)
        return Fail(kErrNotOpen);
    uint32_t nFirst = 0;
    uint32_t nSecond = 0;
    if (FindLevelClash(*m_pDirectory, nFirst, nSecond)) {
        const FILE_INFO *pFirst = m_pDirectory->GetEntryInfo(nFirst);
        const FILE_INFO *pSecond = m_pDirectory->GetEntryInfo(nSecond);
        strFirst = strPath + pFirst->GetName() + (pFirst->IsDirectory() ? "\\" : "");
        strSecond = strPath + pSecond->GetName() + (pSecond->IsDirectory() ? "\\" : "");
        return Fail(kErrNameClash);
    }
    // The names are copied first: descending replaces the current level.
    std::vector<NString> folders;
    for (uint32_t i = 0; i < m_pDirectory->GetEntryCount(); ++i) {
        const FILE_INFO *pInfo = m_pDirectory->GetEntryInfo(i);
        if (pInfo != nullptr && pInfo->IsDirectory())
            folders.push_back(NString(pInfo->GetName()));
    }
    for (const NString &folder : folders) {
        if (DescendDirectory(folder, nullptr) != NSL_RESULT_SUCCESS) {
            strFirst = strPath + folder + "\\";
            return NSL_RESULT_FAILED;
        }
        const NSLResult result = FindNameClash(strFirst, strSecond, strPath + folder + "\\", nDepth + 1);
        // The level is left before either result is looked at, so the search climbs back towards
        // where it began after a clash as well.
        const NSLResult ascended = AscendDirectory();
        if (result != NSL_RESULT_SUCCESS)
            return result;
        if (ascended != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult QordaArchive::FindNameClash(NString &strFirst, NString &strSecond)
{
    strFirst = NString();
    strSecond = NString();
    CloseFile();
    // Going down without a list is refused while a level is being written, so the search could not
    // enter any folder there.
    if (IsWritingLevel())
        return Fail(kErrWriting);
    return FindNameClash(strFirst, strSecond, NString(), 0);
}

NSLResult QordaArchive::ReadDirectory()
{
    if (!IsOpen())
        return Fail(kErrNotOpen);
    if (NMCFile::Descend(nullptr) != NSL_RESULT_SUCCESS)
        return Fail(kErrNoDirEntry);
    // Everything is read and checked against the chunk before the level
    // is pushed, so a damaged record leaves the archive where it was.
    const uint64_t nLength = m_pChunk->m_nLength;
    // Four bytes are the least a record can have, its entry count. The upper limit lets the length
    // be used as a 32-bit number and as an int.
    if (!IsChunk(GetCurrentChunkId(), kDirEntryId) || nLength < 4 || nLength > 0x7FFFFFFFu) {
        NMCFile::Ascend();
        return Fail(kErrNoDirEntry);
    }
    const uint32_t nBytes = static_cast<uint32_t>(nLength);
    uint8_t *pBytes = new (std::nothrow) uint8_t[nBytes];
    NDirectory *pLevel = new NDirectory;
    const char *pszError = nullptr;
    if (pBytes == nullptr || pLevel == nullptr)
        pszError = kErrNoMemory;
    else if (NMCFile::Read(pBytes, nBytes) != nBytes)
        pszError = kErrNoDirEntry;
    if (pszError == nullptr) {
        QordaDirEntryWalker in(pBytes, nBytes);
        uint32_t nCount = 0;
        if (!in.ReadCount(nCount))
            pszError = kErrBadRecord;
        for (uint32_t i = 0; i < nCount && pszError == nullptr; ++i) {
            QordaDirEntryRecord record;
            if (!in.Next(record)) {
                pszError = kErrBadRecord;
                break;
            }
            const uint8_t *pFixed = record.pFixed;
            const uint8_t *pExtra = record.pExtra;
            const uint8_t *pName = record.pName;
            const uint32_t nExtra = record.nExtraLength;
            const uint32_t nName = record.nNameLength;
            FILE_INFO *pInfo = new (std::nothrow) FILE_INFO;
            if (pInfo == nullptr) {
                pszError = kErrNoMemory;
                break;
            }
            pInfo->m_nSize = Load64(pFixed);
            pInfo->m_dwAttribute = Load32(pFixed + 8);
            pInfo->m_dwEncoding = Load32(pFixed + 12);
            pInfo->m_nOffset = Load64(pFixed + 16);
            QordaArchiveFormat::LoadTime(pFixed + 24, pInfo->m_time);
            // The name is kept up to its first NUL.
            const char *pszStored = reinterpret_cast<const char *>(pName);
            // strlen stops only at a NUL, so the walker must deliver names that hold one within
            // their nName bytes.
            const int nStored = nName != 0 ? static_cast<int>(std::strlen(pszStored)) : 0;
            NString strName;
            bool bDone = pInfo->SetExtraInfo(pExtra, nExtra);
            // In memory a name is in the system code page whichever form was stored. The
            // conversion stands before "&& bDone" so that it runs even if the extra information
            // could not be copied; one test below covers all of it.
            if ((pInfo->m_dwAttribute & attributeUtf8Name) != 0)
                bDone = Utf8ToAnsi(pszStored, nStored, strName) && bDone;
            else
                strName = NString(pszStored, nStored);
            bDone = pInfo->SetName(strName, static_cast<int>(strName.GetLength())) && bDone;
            if (!bDone) {
                delete pInfo;
                pszError = kErrNoMemory;
            } else if (!IsValidEntryName(pInfo->GetName())) {
                delete pInfo;
                pszError = kErrBadName;
            } else if (!pLevel->InsertReadEntry(pInfo)) {
                pszError = kErrNoMemory;
            }
        }
    }
    delete[] pBytes;
    // Up to here only the local level has been filled, so deleting it and leaving the chunk
    // restores the state before the call.
    if (pszError != nullptr) {
        delete pLevel;
        NMCFile::Ascend();
        return Fail(pszError);
    }
    PushLevel(pLevel);
    if (NMCFile::Ascend() != NSL_RESULT_SUCCESS) {
        PopLevel();
        return Fail(kErrNoDirEntry);
    }
    return NSL_RESULT_SUCCESS;
}

// Called twice for each level being written: once on entering it, to reserve the room, and once on
// leaving it, with the final values. Both calls expect the position to be at the start of the
// level's body. Names, entry count and the lengths of the extra information must not change in
// between.
NSLResult QordaArchive::WriteDirectory()
{
    NDirectory *pLevel = m_pDirectory;
    if (pLevel == nullptr || !IsOpen())
        return Fail(kErrNotOpen);
    RecordWriter out;
    out.Put32(pLevel->GetEntryCount());
    for (uint32_t i = 0; i < pLevel->GetEntryCount(); ++i) {
        const FILE_INFO *pInfo = pLevel->GetEntryInfo(i);
        if (pInfo == nullptr)
            return Fail(kErrNoMemory);
        out.Put64(pInfo->m_nSize);
        out.Put32(pInfo->m_dwAttribute | attributeUtf8Name);
        out.Put32(pInfo->m_dwEncoding);
        out.Put64(pInfo->m_nOffset);
        PutTime(out, pInfo->m_time);
        // The CRC-32 and the check word are not known at the first writing, so eight zero bytes
        // keep their place. Without them the final record would be eight bytes longer for each
        // such entry and be refused below.
        if ((pInfo->m_dwEncoding & kCrypt32Bit) != 0 && pInfo->m_nExtraLength < kCrypt32Extra) {
            out.Put32(kCrypt32Extra);
            out.PutZeros(kCrypt32Extra);
        } else {
            out.Put32(pInfo->m_nExtraLength);
            out.Put(pInfo->m_pExtra, pInfo->m_nExtraLength);
        }
        if (pInfo->m_pszName != nullptr && pInfo->m_pszName[0] != '\0') {
            if (!PutUtf8Name(out, pInfo->m_pszName))
                return Fail(kErrNoMemory);
        } else {
            out.Put32(0);
        }
    }
    if (out.Failed())
        return Fail(kErrNoMemory);
    // The final record overwrites the first in place: a different length
    // would cut into the entries' data or leave a gap.
    if (pLevel->m_nDirEntryLength != 0 && pLevel->m_nDirEntryLength != out.Length())
        return Fail(kErrDirEntryLength);
    if (NMCFile::Descend(kDirEntryId) != NSL_RESULT_SUCCESS)
        return Fail(kErrWrite);
    const bool bWritten = NMCFile::Write(out.Bytes(), out.Length()) == out.Length();
    // Ascend stands first in the condition so that the chunk is left even after a short write.
    if (NMCFile::Ascend() != NSL_RESULT_SUCCESS || !bWritten)
        return Fail(kErrWrite);
    pLevel->m_nDirEntryLength = out.Length();
    return NSL_RESULT_SUCCESS;
}

// Without a list this enters a stored folder for reading; with one it starts the folder in a level
// being written. In both cases the name must already be a directory entry of the current level. On
// success the folder's data chunk stays entered until AscendDirectory or Close leaves it.
NSLResult QordaArchive::DescendDirectory(const char *pszName, const NDirectory *pList)
{
    CloseFile();
    if (m_pDirectory == nullptr)
        return Fail(kErrNotOpen);
    FILE_INFO *pInfo = m_pDirectory->FindEntry(pszName);
    if (pInfo == nullptr || !pInfo->IsDirectory()) {
        nslTrace(kMissingEntry, pszName != nullptr ? pszName : "");
        return Fail(kErrNoEntry);
    }
    const NString strName(pInfo->GetName());
    if (pList == nullptr) {
        if (m_pDirectory->m_bWriting)
            return Fail(kErrWriting);
        // A directory never written has no data chunk of its own: whatever
        // lies at its offset is not taken for one.
        if (pInfo->m_nOffset > NMCFile::GetLargeLength())
            return Fail(kErrNoFileData);
        // The position is counted within the current chunk, so an entry's offset is relative to
        // the body of its level and not to the file.
        NMCFile::SeekLarge(static_cast<int64_t>(pInfo->m_nOffset), FromBegin);
        if (NMCFile::Descend(nullptr) != NSL_RESULT_SUCCESS)
            return Fail(kErrNoFileData);
        if (!IsChunk(GetCurrentChunkId(), kFileDataId)) {
            NMCFile::Ascend();
            return Fail(kErrNoFileData);
        }
        if (ReadDirectory() != NSL_RESULT_SUCCESS) {
            const char *pszError = m_pszError;
            NMCFile::Ascend();
            return Fail(pszError);
        }
        m_pDirectory->SetName(strName);
        return NSL_RESULT_SUCCESS;
    }
    if (!m_pDirectory->m_bWriting)
        return Fail(kErrNotWriting);
    if (const char *pszError = ListNamesError(*pList))
        return Fail(pszError);
    NDirectory *pLevel = new NDirectory;
    if (pLevel == nullptr || !pLevel->CopyEntries(*pList)) {
        delete pLevel;
        return Fail(kErrNoMemory);
    }
    const uint64_t nOldOffset = pInfo->m_nOffset;
    // Taken before Descend, since the offset has to lead to the chunk's header and not to its
    // body. pInfo belongs to the parent level, which stays on the stack, and reaches the file with
    // that level's final record.
    pInfo->m_nOffset = NMCFile::GetLargePosition();
    if (NMCFile::Descend(kFileDataId) != NSL_RESULT_SUCCESS) {
        pInfo->m_nOffset = nOldOffset;
        delete pLevel;
        return Fail(kErrWrite);
    }
    pLevel->SetName(strName);
    pLevel->m_bWriting = true;
    PushLevel(pLevel);
    if (WriteDirectory() != NSL_RESULT_SUCCESS) {
        // Undone in reverse order: the level, the chunk, then the offset, so that the entry does
        // not point at a folder that was never completed.
        PopLevel();
        NMCFile::Ascend();
        pInfo->m_nOffset = nOldOffset;
        return Fail(kErrWrite);
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult QordaArchive::AscendDirectory()
{
    CloseFile();
    if (m_pDirectory == nullptr)
        return NSL_RESULT_SUCCESS;
    if (m_pDirectory->m_bWriting) {
        // The first record was written at the start of the level's body, and the final one must
        // cover it exactly. This has to happen while the level's chunk is still entered.
        NMCFile::SeekLarge(0, FromBegin);
        if (WriteDirectory() != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    PopLevel();
    return NMCFile::Ascend();
}

// Paths start at the root, wherever the archive stands. Open levels that agree with the path are
// kept, those below them are left, and the rest of the path is entered. With a\b open, the path
// "a\c\" keeps a, leaves b and enters c. A failure partway leaves the archive at the last level it
// reached.
NSLResult QordaArchive::ChangeDirectory(const char *pszPath)
{
    CloseFile();
    if (m_pDirectory == nullptr || m_pRoot == nullptr)
        return Fail(kErrNotOpen);
    // The open levels below the root, from the root outwards.
    const uint32_t nLevels = SubLevelCount();
    {
        // Makes sure the root really lies under the current level before the levels between them
        // are collected.
        const NDirectory *p = m_pDirectory;
        for (uint32_t i = 0; i < nLevels; ++i)
            p = p->m_pParent;
        if (p != m_pRoot)
            return Fail(kErrPath);
    }
    NPtrObjArray<NDirectory> levels;
    if (!levels.SetSize(nLevels))
        return Fail(kErrNoMemory);
    {
        // The stack links only upwards, so the array is filled from its end; index 0 becomes the
        // level directly below the root.
        NDirectory *p = m_pDirectory;
        for (uint32_t i = nLevels; i > 0; --i, p = p->m_pParent)
            levels.SetAt(i - 1, p);
    }
    // The components: each text before a backslash, then the final one
    // after the last backslash (empty when the path ends with one).
    NObjArray<NQordaFileName> components;
    const char *pPath = pszPath != nullptr ? pszPath : "";
    const char *pStart = pPath;
    for (const char *p = pPath;; ++p) {
        if (*p == '\\' || *p == '\0') {
            NQordaFileName *pComponent = new NQordaFileName(pStart, static_cast<int>(p - pStart));
            if (pComponent == nullptr || components.Add(pComponent) < 0) {
                delete pComponent;
                return Fail(kErrNoMemory);
            }
            if (*p == '\0')
                break;
            pStart = p + 1;
        } else if (IsLeadByte(static_cast<uint8_t>(*p)) && p[1] != '\0') {
            // Skips the second byte of a double-byte character, which may be 0x5C and would
            // otherwise split the name. The test for the NUL keeps the loop from running past the
            // end of the path.
            ++p;
        }
    }
    // There is at least one component, because even an empty path adds an empty one; the
    // subtraction cannot wrap.
    const uint32_t nFinal = components.GetSize() - 1;
    uint32_t i = 0;
    bool bStopped = false;
    bool bFinalMatched = false;
    for (; i < nLevels; ++i) {
        const bool bEqual = components.GetAt(i)->Compare(levels.GetAt(i)->m_strName) == 0;
        if (i == nFinal) {
            bStopped = true;
            bFinalMatched = bEqual;
            break;
        }
        if (!bEqual) {
            bStopped = true;
            break;
        }
    }
    if (bStopped) {
        for (uint32_t j = i; j < nLevels; ++j) {
            if (AscendDirectory() != NSL_RESULT_SUCCESS)
                return NSL_RESULT_FAILED;
        }
    }
    if (!bFinalMatched) {
        for (uint32_t j = i; j <= nFinal; ++j) {
            const NQordaFileName *pComponent = components.GetAt(j);
            // A path ending with a backslash, or holding two in a row, has empty components, and
            // these name no folder.
            if (pComponent->IsEmpty())
                continue;
            if (DescendDirectory(*pComponent, nullptr) != NSL_RESULT_SUCCESS)
                return NSL_RESULT_FAILED;
        }
    }
    return NSL_RESULT_SUCCESS;
}

void QordaArchive::DeleteCoders()
{
    // The chains are taken apart from the content's end, since each stream refers to the one
    // behind it. The window goes last because all of them reach the chunk through it. Writers must
    // have been flushed or finished before, as CloseFile does, or their buffered data is lost.
    m_readCRC.Clear();
    m_readDecoder.Clear();
    m_readBits.Clear();
    m_readCipher.Clear();
    m_readFile.Clear();
    m_writeCRC.Clear();
    m_writeEncoder.Clear();
    m_writeBits.Clear();
    m_writeCipher.Clear();
    m_writeFile.Clear();
    // The Qorda-N coder reads from or writes into the cipher coder.
    delete m_pQordaNDecoder;
    m_pQordaNDecoder = nullptr;
    delete m_pBshfDecoder;
    m_pBshfDecoder = nullptr;
    delete m_pQordaNEncoder;
    m_pQordaNEncoder = nullptr;
    delete m_pBshfEncoder;
    m_pBshfEncoder = nullptr;
    delete m_pWindow;
    m_pWindow = nullptr;
}

NSLResult QordaArchive::BuildReader(const FILE_INFO &info, const char *pszPassword)
{
    const uint32_t dwEncoding = info.m_dwEncoding;
    // A raw entry gets neither coder nor window. Read and Write take the missing window as the
    // sign that bytes go straight to the chunk.
    if (dwEncoding == encodingRaw)
        return NSL_RESULT_SUCCESS;
    m_pWindow = new NChunkWindow(this);
    if (m_pWindow == nullptr)
        return NSL_RESULT_FAILED;
    if (IsCrypt32Encoding(dwEncoding)) {
        m_readFile.Set(new KNSLFileInterface(m_pWindow, false));
        if (!m_readFile)
            return NSL_RESULT_FAILED;
        m_readCipher.Set(new Qorda::KGLDecrypt32InputStream(m_readFile.m_pObject));
        if (!m_readCipher)
            return NSL_RESULT_FAILED;
        const NWideString strPassword(pszPassword != nullptr ? pszPassword : "");
        m_readCipher->SetPassword(strPassword);
        // Without a stored check word the key is taken as the directory
        // writer's padding leaves it: zero.
        m_readCipher->SetMaskedMultiplier(info.m_nExtraLength >= kCrypt32Extra ? Load32(info.m_pExtra + 4) : 0);
        // pSource is the outermost stream so far. For encodingQordaCrypt32 the bytes pass from the
        // chunk through the cipher, the bit stream and the decoder to the CRC stream, which so
        // sees the plain content. After a failure the parts already built stay in the members, and
        // OpenFile removes them with DeleteCoders.
        KSystem::KInputStream *pSource = m_readCipher.m_pObject;
        if (dwEncoding == encodingQordaCrypt32) {
            m_readBits.Set(new Qorda::KGLDecodeBitStream(kReadBitBuffer));
            if (!m_readBits || !m_readBits->IsValid())
                return NSL_RESULT_FAILED;
            m_readBits->AttachInputStream(pSource);
            m_readDecoder.Set(new Qorda::KGLQordaNDecodeContext(m_readBits.m_pObject));
            if (!m_readDecoder || m_readDecoder->PrepareDecoder() != 0)
                return NSL_RESULT_FAILED;
            pSource = m_readDecoder.m_pObject;
        }
        m_readCRC.Set(new KovaraCL::CRC32InputStream(pSource));
        return m_readCRC ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
    }
    return BuildLegacyCoders<DecoderSide>(m_pQordaNDecoder, m_pBshfDecoder, m_pWindow, dwEncoding, pszPassword);
}

NSLResult QordaArchive::BuildWriter(FILE_INFO &info, const char *pszPassword)
{
    const uint32_t dwEncoding = info.m_dwEncoding;
    if (dwEncoding == encodingRaw)
        return NSL_RESULT_SUCCESS;
    m_pWindow = new NChunkWindow(this);
    if (m_pWindow == nullptr)
        return NSL_RESULT_FAILED;
    if (IsCrypt32Encoding(dwEncoding)) {
        // Makes room for both words before the check word is stored at offset 4. Shorter extra
        // information keeps its bytes and is filled up with zeros, to the same eight bytes the
        // first directory record reserved.
        if (info.m_nExtraLength < kCrypt32Extra) {
            uint8_t extra[kCrypt32Extra] = {};
            if (info.m_nExtraLength != 0)
                std::memcpy(extra, info.m_pExtra, info.m_nExtraLength);
            if (!info.SetExtraInfo(extra, kCrypt32Extra))
                return NSL_RESULT_FAILED;
        }
        m_writeFile.Set(new KNSLFileInterface(m_pWindow, false));
        if (!m_writeFile)
            return NSL_RESULT_FAILED;
        m_writeCipher.Set(new Qorda::KGLEncrypt32OutputStream(m_writeFile.m_pObject));
        if (!m_writeCipher)
            return NSL_RESULT_FAILED;
        const NWideString strPassword(pszPassword != nullptr ? pszPassword : "");
        m_writeCipher->SetPassword(strPassword);
        // Kept in the entry only for now; it reaches the file with the level's final record.
        // Reading needs it to set up the cipher, so that record has to be written.
        Store32(info.m_pExtra + 4, m_writeCipher->MakeMaskedMultiplier());
        KSystem::KOutputStream *pDestination = m_writeCipher.m_pObject;
        if (dwEncoding == encodingQordaCrypt32) {
            m_writeBits.Set(new Qorda::KGLEncodeBitStream(kWriteBitBuffer));
            if (!m_writeBits || m_writeBits->HasFailed())
                return NSL_RESULT_FAILED;
            m_writeBits->m_pOutputStream = pDestination;
            m_writeEncoder.Set(new Qorda::KGLQordaNEncodeContext(m_writeBits.m_pObject));
            if (!m_writeEncoder || m_writeEncoder->PrepareEncoder() != 0)
                return NSL_RESULT_FAILED;
            // The encoder stands in front of the cipher, so data is compressed before it is
            // enciphered. The CRC stream goes in front of both and counts the plain content.
            pDestination = m_writeEncoder.m_pObject;
        }
        m_writeCRC.Set(new KovaraCL::CRC32OutputStream(pDestination));
        return m_writeCRC ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
    }
    return BuildLegacyCoders<EncoderSide>(m_pQordaNEncoder, m_pBshfEncoder, m_pWindow, dwEncoding, pszPassword);
}

// In a level being written this begins the entry's data; otherwise it reads, either as a stream or
// with the whole content loaded into memory. On success the entry's chunk stays entered until
// CloseFile leaves it.
NSLResult QordaArchive::OpenFile(const char *pszName, const char *pszPassword, int bStreaming)
{
    CloseFile();
    if (m_pDirectory == nullptr || !IsOpen())
        return Fail(kErrNotOpen);
    FILE_INFO *pInfo = m_pDirectory->FindEntry(pszName);
    if (pInfo == nullptr || pInfo->IsDirectory()) {
        nslTrace(kMissingEntry, pszName != nullptr ? pszName : "");
        return Fail(kErrNoEntry);
    }
    // Checked before anything is entered, so a refused code leaves the
    // archive where it was.
    if (!IsKnownEncoding(pInfo->m_dwEncoding))
        return Fail(kErrEncoding);
    m_nContentCount = 0;
    m_xor = KovaraCL::XOR32Context();
    if (m_pDirectory->m_bWriting) {
        const uint64_t nOldOffset = pInfo->m_nOffset;
        // The chunk will begin at the present position, so the offset is taken before Descend
        // moves into its body. It is put back if the entry cannot be started.
        pInfo->m_nOffset = NMCFile::GetLargePosition();
        if (NMCFile::Descend(kFileDataId) != NSL_RESULT_SUCCESS) {
            pInfo->m_nOffset = nOldOffset;
            return Fail(kErrWrite);
        }
        if (BuildWriter(*pInfo, pszPassword) != NSL_RESULT_SUCCESS) {
            DeleteCoders();
            NMCFile::Ascend();
            pInfo->m_nOffset = nOldOffset;
            return Fail(kErrNoMemory);
        }
        // Set only when everything is ready. Until then CloseFile would not leave the chunk, so
        // each failure above has to do that itself.
        m_pOpenEntry = pInfo;
        m_bEntryWriting = true;
        m_nWriteResult = NSL_RESULT_SUCCESS;
        return NSL_RESULT_SUCCESS;
    }
    // Compared as unsigned numbers before the cast, so an offset that would turn negative is
    // already refused.
    if (pInfo->m_nOffset > NMCFile::GetLargeLength())
        return Fail(kErrNoFileData);
    NMCFile::SeekLarge(static_cast<int64_t>(pInfo->m_nOffset), FromBegin);
    if (NMCFile::Descend(nullptr) != NSL_RESULT_SUCCESS)
        return Fail(kErrNoFileData);
    // An entry never written points at whatever lies at its offset (its
    // directory's record, normally): only a data chunk is an entry's data.
    const char *pszError = nullptr;
    // The chunk's own length, from which the later tests work in order. Fewer than 4 bytes are
    // refused first where a XOR word is expected, so the subtraction after it cannot wrap. An
    // uncompressed entry with that word in a chunk of 36 bytes may claim at most 32 bytes of
    // content; a raw one may claim all 36.
    const uint64_t nStored = NMCFile::GetLargeLength();
    if (!IsChunk(GetCurrentChunkId(), kFileDataId))
        pszError = kErrNoFileData;
    else if (IsEncodingWithXorWord(pInfo->m_dwEncoding) && nStored < 4)
        pszError = kErrSize;
    else if ((pInfo->m_dwEncoding & kQordaNBit) == 0 &&
             pInfo->m_nSize > nStored - (IsEncodingWithXorWord(pInfo->m_dwEncoding) ? 4 : 0))
        // Without compression the content is never longer than its bytes.
        pszError = kErrSize;
    else if (!bStreaming && pInfo->m_nSize > 0xFFFFFFFFu)
        pszError = kErrTooLarge;
    else if (BuildReader(*pInfo, pszPassword) != NSL_RESULT_SUCCESS)
        pszError = kErrNoMemory;
    if (pszError != nullptr) {
        DeleteCoders();
        NMCFile::Ascend();
        return Fail(pszError);
    }
    m_pOpenEntry = pInfo;
    m_bEntryWriting = false;
    // A streamed entry is checked only when it is closed. A loaded one has been checked by the
    // time OpenFile returns.
    if (bStreaming)
        return NSL_RESULT_SUCCESS;
    const NSLResult result = LoadEntry(*pInfo);
    if (result != NSL_RESULT_SUCCESS) {
        // Cleared because the chunk is left here; otherwise the next CloseFile would leave a
        // second one.
        m_pOpenEntry = nullptr;
        DeleteCoders();
        delete m_pLoadedFile;
        m_pLoadedFile = nullptr;
        NMCFile::Ascend();
    }
    return result;
}

uint32_t QordaArchive::ReadContent(void *pBuffer, uint32_t nBytes)
{
    if (m_readCRC)
        return m_readCRC->Read(pBuffer, nBytes);
    // Asked before the cipher decoder: with encodingQordaCrypt both exist, and the cipher's output
    // is still compressed. This method neither counts the bytes nor adds them to the XOR, which
    // LoadEntry and Read do for themselves.
    if (m_pQordaNDecoder != nullptr)
        return m_pQordaNDecoder->DecodeBytes(pBuffer, nBytes);
    if (m_pBshfDecoder != nullptr)
        return m_pBshfDecoder->DecodeBytes(pBuffer, nBytes);
    return NMCFile::Read(pBuffer, nBytes);
}

NSLResult QordaArchive::LoadEntry(FILE_INFO &info)
{
    // The cast loses nothing, because OpenFile has refused sizes above 0xFFFFFFFF for loading.
    const uint32_t nSize = static_cast<uint32_t>(info.m_nSize);
    // A compressed entry's size is only a claim until its data has been
    // decoded, so memory beyond a first reserve is taken as the content
    // arrives; other entries were checked against their stored bytes.
    uint32_t nReserve = nSize;
    if ((info.m_dwEncoding & kQordaNBit) != 0 && nReserve > kLoadReserve)
        nReserve = kLoadReserve;
    NMemoryFile *pMemory = new NMemoryFile;
    // The block is never empty, so that a 0-byte entry loads too.
    if (pMemory == nullptr || pMemory->Create(nReserve != 0 ? nReserve : 1) != NSL_RESULT_SUCCESS) {
        delete pMemory;
        return Fail(kErrTooLarge);
    }
    // Stored at once, so that OpenFile frees it if a later step fails.
    m_pLoadedFile = pMemory;
    uint8_t *pBlock = new (std::nothrow) uint8_t[kLoadBlock];
    if (pBlock == nullptr)
        return Fail(kErrNoMemory);
    uint32_t nLoaded = 0;
    while (nLoaded < nSize) {
        // The last block takes what is left: 40000 bytes are read as 16384, 16384 and 7232.
        const uint32_t n = nSize - nLoaded < kLoadBlock ? nSize - nLoaded : kLoadBlock;
        if (ReadContent(pBlock, n) != n) {
            delete[] pBlock;
            return Fail(kErrShort);
        }
        m_xor.Update(pBlock, n);
        if (pMemory->Write(pBlock, n) != n) {
            delete[] pBlock;
            return Fail(kErrNoMemory);
        }
        nLoaded += n;
        const NSLResult progress = OnLoadingProgress(nLoaded, nSize);
        // Any result other than success ends the loading and becomes the result of OpenFile.
        if (progress != NSL_RESULT_SUCCESS) {
            delete[] pBlock;
            return progress;
        }
    }
    delete[] pBlock;
    m_nContentCount = nLoaded;
    if (m_readCRC) {
        // Taken before DeleteCoders, which frees the stream that holds it. An entry with fewer
        // than eight bytes of extra information has no stored value and is accepted without a
        // comparison.
        const uint32_t nCRC = ~m_readCRC->m_nCRC32;
        DeleteCoders();
        if (info.m_nExtraLength >= kCrypt32Extra && Load32(info.m_pExtra) != nCRC)
            return Fail(kErrCheck);
    } else if (IsEncodingWithXorWord(info.m_dwEncoding)) {
        // With the coders gone CloseFile has nothing left to compare, so a loaded entry is not
        // checked a second time.
        DeleteCoders();
        if (!CheckXorWord())
            return Fail(kErrCheck);
    }
    // The writes left the position at the end; the caller's first Read must start at the
    // beginning.
    pMemory->Seek(0, FromBegin);
    return NSL_RESULT_SUCCESS;
}

bool QordaArchive::CheckXorWord()
{
    const uint64_t nLength = NMCFile::GetLargeLength();
    if (nLength < 4)
        return false;
    // The word is the last four bytes of the current chunk, at offset 32 in a chunk of 36. It is
    // read directly from the chunk because it is not enciphered, and the chunk must still be
    // entered for this.
    NMCFile::SeekLarge(static_cast<int64_t>(nLength - 4), FromBegin);
    uint8_t bytes[4];
    if (NMCFile::Read(bytes, 4) != 4)
        return false;
    return Load32(bytes) == m_xor.m_nXOR32;
}

NSLResult QordaArchive::CloseFile()
{
    if (m_pOpenEntry == nullptr) {
        // No chunk is entered in this state, so nothing has to be left.
        delete m_pLoadedFile;
        m_pLoadedFile = nullptr;
        return NSL_RESULT_SUCCESS;
    }
    FILE_INFO &info = *m_pOpenEntry;
    NSLResult result = NSL_RESULT_SUCCESS;
    if (m_bEntryWriting) {
        // Starts from the writes so far: one short Write makes the closing fail even if all steps
        // below succeed.
        result = m_nWriteResult;
        if (m_writeCRC) {
            // The encoder is flushed before the cipher, since its last output still has to be
            // enciphered.
            if (m_writeEncoder && m_writeEncoder->Flush() != 0)
                result = NSL_RESULT_FAILED;
            if (m_writeCipher->Flush() != 0)
                result = NSL_RESULT_FAILED;
            // The value goes into the entry in memory and reaches the file with the level's final
            // record. It is read before DeleteCoders frees the stream.
            if (info.m_nExtraLength >= kCrypt32Extra)
                Store32(info.m_pExtra, ~m_writeCRC->m_nCRC32);
            DeleteCoders();
            info.m_nSize = m_nContentCount;
        } else if (m_pQordaNEncoder != nullptr || m_pBshfEncoder != nullptr) {
            // The Qorda-N coder ends first: its last bits go into the cipher.
            if (m_pQordaNEncoder != nullptr && m_pQordaNEncoder->Finish() != 0)
                result = NSL_RESULT_FAILED;
            if (m_pBshfEncoder != nullptr && m_pBshfEncoder->Finish() != 0)
                result = NSL_RESULT_FAILED;
            DeleteCoders();
            // Written once the coders have put out their last bytes, and past them, so that the
            // word stands plain at the chunk's very end. It is not part of m_nSize.
            uint8_t bytes[4];
            Store32(bytes, m_xor.m_nXOR32);
            if (NMCFile::Write(bytes, 4) != 4)
                result = NSL_RESULT_FAILED;
            info.m_nSize = m_nContentCount;
        } else {
            // A raw entry can be sought in while it is written, and m_nContentCount would count
            // bytes written twice. The larger of length and position is the size: length 100 with
            // position 10 gives 100.
            const uint64_t nLength = NMCFile::GetLargeLength();
            const uint64_t nPosition = NMCFile::GetLargePosition();
            info.m_nSize = nLength > nPosition ? nLength : nPosition;
        }
        if (result != NSL_RESULT_SUCCESS)
            m_pszError = kErrWrite;
    } else if (m_readCRC) {
        // Both checks cover the bytes that have been read. An entry streamed only in part will as
        // a rule not match and reports kErrCheck, while a raw entry has no check at all.
        const uint32_t nCRC = ~m_readCRC->m_nCRC32;
        DeleteCoders();
        if (info.m_nExtraLength >= kCrypt32Extra && Load32(info.m_pExtra) != nCRC)
            result = Fail(kErrCheck);
    } else if (m_pQordaNDecoder != nullptr || m_pBshfDecoder != nullptr) {
        DeleteCoders();
        if (!CheckXorWord())
            result = Fail(kErrCheck);
    }
    DeleteCoders();
    m_pOpenEntry = nullptr;
    m_bEntryWriting = false;
    // Done after a failure too, so that the archive is back in the level's body before another
    // entry or folder is opened.
    if (NMCFile::Ascend() != NSL_RESULT_SUCCESS)
        result = Fail(kErrWrite);
    delete m_pLoadedFile;
    m_pLoadedFile = nullptr;
    return result;
}

// The directory part is looked up from the root, and the entry is loaded into memory with a null
// password. The archive stays in that directory afterwards, even if the entry cannot be opened.
NSLResult QordaArchive::OpenFileByPath(const char *pszPath)
{
    NString strPath(pszPath != nullptr ? pszPath : "");
    const NString strDirectory = strPath.GetFileDirectoryPart();
    const NString strName(strPath.GetFileNamePart());
    if (ChangeDirectory(strDirectory) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    return OpenFile(strName, nullptr, 0);
}

NSLResult QordaArchive::OnLoadingProgress(uint64_t, uint64_t)
{
    // LoadEntry passes the bytes loaded so far and the total after each block. The success
    // returned here lets it run on to the end.
    return NSL_RESULT_SUCCESS;
}

NSLFileObject *QordaArchive::Duplicate()
{
    // A loaded entry is duplicated with its decoded content; otherwise the duplicate is one of the
    // chunk file beneath.
    if (m_pLoadedFile != nullptr)
        return m_pLoadedFile->Duplicate();
    return NMCFile::Duplicate();
}

uint32_t QordaArchive::Read(void *pBuffer, uint32_t nBytes)
{
    if (m_pLoadedFile != nullptr)
        return m_pLoadedFile->Read(pBuffer, nBytes);
    // Without an open entry, or with a raw one being written, the bytes come straight from the
    // current chunk. An encoded entry being written cannot be read, since its coders work in one
    // direction only, and gives 0 bytes.
    if (m_pOpenEntry == nullptr || (m_bEntryWriting && m_pWindow == nullptr))
        return NMCFile::Read(pBuffer, nBytes);
    if (m_bEntryWriting)
        return 0;
    if (m_readCRC) {
        const uint32_t n = m_readCRC->Read(pBuffer, nBytes);
        m_nContentCount += n;
        return n;
    }
    if (m_pQordaNDecoder != nullptr || m_pBshfDecoder != nullptr) {
        // The content ends at the size in the entry's record, not where the decoder's output would
        // end. With 90 of 100 bytes read, a request for 50 is cut to 10, and the next one gives 0.
        const uint64_t nLeft = m_pOpenEntry->m_nSize > m_nContentCount ? m_pOpenEntry->m_nSize - m_nContentCount : 0;
        if (nLeft < nBytes)
            nBytes = static_cast<uint32_t>(nLeft);
        const uint32_t n = nBytes != 0 ? ReadContent(pBuffer, nBytes) : 0;
        // Just the n bytes delivered enter the XOR, which CloseFile compares with the stored word.
        m_xor.Update(pBuffer, n);
        m_nContentCount += n;
        return n;
    }
    return NMCFile::Read(pBuffer, nBytes);
}

uint32_t QordaArchive::Write(const void *pBuffer, uint32_t nBytes)
{
    if (m_pOpenEntry == nullptr || !m_bEntryWriting) {
        // An entry open for reading through coders refuses writes, since they would land among its
        // coded bytes. The window exists exactly for such entries.
        if (m_pOpenEntry != nullptr && m_pWindow != nullptr)
            return 0;
        return NMCFile::Write(pBuffer, nBytes);
    }
    uint32_t n;
    if (m_writeCRC) {
        n = m_writeCRC->Write(pBuffer, nBytes);
    } else if (m_pQordaNEncoder != nullptr || m_pBshfEncoder != nullptr) {
        // Content enters at the Qorda-N coder when there is one; that coder passes its output on
        // to the cipher by itself.
        QordaEncodeContext *pEncoder = m_pQordaNEncoder != nullptr ? m_pQordaNEncoder : m_pBshfEncoder;
        n = pEncoder->EncodeBytes(pBuffer, nBytes);
        // Taken over the plain bytes the coder accepted, so the word matches what a reader gets
        // after decoding.
        m_xor.Update(pBuffer, n);
    } else {
        n = NMCFile::Write(pBuffer, nBytes);
    }
    m_nContentCount += n;
    // A short count means the data did not reach the archive: the entry
    // cannot close as complete.
    if (n != nBytes)
        m_nWriteResult = NSL_RESULT_FAILED;
    return n;
}

uint64_t QordaArchive::GetLargeLength()
{
    if (m_pLoadedFile != nullptr)
        return m_pLoadedFile->GetLargeLength();
    if (m_pOpenEntry == nullptr)
        return NMCFile::GetLargeLength();
    // For an entry being read this is the content's length from its record, which differs from the
    // chunk's length once the data is compressed or carries a XOR word.
    if (!m_bEntryWriting)
        return m_pOpenEntry->m_nSize;
    if (m_pQordaNEncoder != nullptr || m_pBshfEncoder != nullptr)
        return m_nContentCount;
    const uint64_t nLength = NMCFile::GetLargeLength();
    if (m_writeCRC)
        return nLength;
    const uint64_t nPosition = NMCFile::GetLargePosition();
    return nLength > nPosition ? nLength : nPosition;
}

uint64_t QordaArchive::GetLargePosition()
{
    if (m_pLoadedFile != nullptr)
        return m_pLoadedFile->GetLargePosition();
    // Under these coders the chunk's position counts coded bytes, so the content bytes passed
    // through so far are reported instead.
    if (m_pOpenEntry != nullptr &&
        (m_pQordaNEncoder != nullptr || m_pBshfEncoder != nullptr || m_pQordaNDecoder != nullptr ||
         m_pBshfDecoder != nullptr))
        return m_nContentCount;
    return NMCFile::GetLargePosition();
}

uint64_t QordaArchive::SeekLarge(int64_t nDistance, int32_t nOrigin)
{
    if (m_pLoadedFile != nullptr)
        return m_pLoadedFile->SeekLarge(nDistance, nOrigin);
    return NMCFile::SeekLarge(nDistance, nOrigin);
}

uint32_t QordaArchive::GetLength()
{
    // Only the low 32 bits are returned: a length of 0x100000010 comes out as 0x10. Entries that
    // may reach 4 GB need GetLargeLength.
    return static_cast<uint32_t>(GetLargeLength());
}

uint32_t QordaArchive::Seek(int32_t nDistance, int32_t nOrigin)
{
    return static_cast<uint32_t>(SeekLarge(nDistance, nOrigin));
}

uint32_t QordaArchive::GetPosition()
{
    return static_cast<uint32_t>(GetLargePosition());
}

NSLFileObject *QordaArchive::OpenRelativeFile(const wchar_t *pszFileName, uint32_t)
{
    // Finds an entry of the current level by name and returns a new file object standing in its
    // data chunk. No coder is attached, so the caller reads the stored bytes as they are. Null is
    // returned when the entry or its chunk cannot be found.
    if (m_pDirectory == nullptr || pszFileName == nullptr)
        return nullptr;
    const NString strName(pszFileName);
    const FILE_INFO *pInfo = m_pDirectory->FindEntry(strName);
    if (pInfo == nullptr)
        return nullptr;
    // Working on a duplicate leaves this archive's position and its open entry untouched.
    NMCFile *pCopy = static_cast<NMCFile *>(NMCFile::Duplicate());
    if (pCopy == nullptr)
        return nullptr;
    // With an entry open the duplicate stands inside that entry's chunk and must first go up to
    // the level, because the offset is relative to the level's body.
    if (m_pOpenEntry != nullptr)
        pCopy->Ascend();
    // The tests run in order and stop at the first failure: the offset within the level, the seek
    // really arriving there, a chunk to enter, and its id. The duplicate is deleted after any of
    // them fails.
    if (pInfo->m_nOffset > pCopy->GetLargeLength() ||
        pCopy->SeekLarge(static_cast<int64_t>(pInfo->m_nOffset), FromBegin) != pInfo->m_nOffset ||
        pCopy->Descend(nullptr) != NSL_RESULT_SUCCESS || !IsChunk(pCopy->GetCurrentChunkId(), kFileDataId)) {
        delete pCopy;
        return nullptr;
    }
    return pCopy;
}
