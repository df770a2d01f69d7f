/*
 * Reads and writes an archive of nested chunks, in which directories are sorted tables of entry
 * records and entry data may pass through a cipher, a compressor or both. Open takes in or lays
 * down the root directory; descending and opening entries move the current chunk, and closing and
 * ascending settle sizes and write the directories again in place. The current chunk, m_strPath
 * and m_pDirectory describe one place and must move together. Public operations hold m_lock and
 * call one another under it, so the lock has to be re-entrant. The opener methods resolve whole
 * paths through the directory cache.
 */
#include "codec/kgl_archive_file.h"

#include "base/nsl_result.h"
#include "codec/kcl_crc32_stream.h"
#include "codec/kgl_bit_stream.h"
#include "codec/kgl_crypt32_stream.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qorda_dir_entry.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_buffer.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLArchiveFile, KSystem::KChunkFile)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLArchiveFile::Directory, KSystem::KStackBuffer)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLArchiveFile::RefFile, KSystem::KSmartFile)

namespace Qorda {

namespace {

using KSystem::ChunkBytes::Load32;
using KSystem::ChunkBytes::Load64;
using KSystem::ChunkBytes::Store32;
using KSystem::ChunkBytes::Store64;

// A subdirectory is stored in a filedata chunk just as file content is, with its DirEntry chunk as
// the first thing inside. Both identifiers are compared on reading, so a change to either makes
// existing archives unreadable.
const char kDirEntryId[] = "DirEntry";
const char kFileDataId[] = "filedata";
const char kDescription[] = "Qorda archive file";

// Bit-stream buffers of the coder chains.
const uint32_t kWriteBitBuffer = 16384;
const uint32_t kReadBitBuffer = 65536;
// The two bits are tested separately when a chain is built, so an encoding that carries both gets
// the cipher and the Qorda-N coder stacked on each other.
const uint32_t kQordaNBit = 0x80000000u;
const uint32_t kCrypt32Bit = 0x20000000u;
// The answer of GetPosition and Seek while a coder chain is open.
const uint64_t kNoPosition = ~0ull;

// Raw is deliberately not among these: it needs no chain, and the callers test for it separately
// before they ask here.
bool IsReadableEncoding(uint32_t dwEncoding)
{
    return dwEncoding == KGLArchiveFile::encodingQordaCode || dwEncoding == KGLArchiveFile::encodingCrypt32 ||
           dwEncoding == KGLArchiveFile::encodingQordaCrypt32;
}

// A UTF-16 text as UTF-8 (one unit at a time), NUL terminated.
KSystem::KArray<char> Utf8Of(const wchar_t *pwszText)
{
    KSystem::KString text(pwszText != nullptr ? pwszText : L"");
    KSystem::KArray<char> bytes = text.ToUTF8();
    bytes.AddZero();
    return bytes;
}

inline char FoldLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name after a leading UTF-8 byte-order mark.
const char *SkipByteOrderMark(const char *pszName)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(pszName);
    // The tests stop at the first mismatch, so a name shorter than three bytes is not read past
    // its terminating NUL.
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        return pszName + 3;
    return pszName;
}

// The path as the cache keys it: lower case, '\' only, one trailing
// separator dropped.
KSystem::KString NormalPath(const wchar_t *pwszPath)
{
    KSystem::KString path(pwszPath != nullptr ? pwszPath : L"");
    path.MakeLower();
    path.ReplaceChar(L'/', L'\\');
    if (path.GetLength() != 0 && path.CharLastCodeAt(0) == L'\\')
        path.ChopRight(1);
    return path;
}

// The index of the last '\' or '/' of a text, or -1.
int LastSeparator(const KSystem::KString &path)
{
    // The length becomes signed before 1 is taken off, so an empty text starts at -1 and skips the
    // loop.
    for (int i = static_cast<int>(path.GetLength()) - 1; i >= 0; --i) {
        const wchar_t c = path.CharCodeAt(i);
        if (c == L'\\' || c == L'/')
            return i;
    }
    return -1;
}

void TraceMissing(const char *pszFormat, const wchar_t *pwszName)
{
    // The format strings take a narrow %s, so the wide name is converted first; a null name or an
    // empty conversion prints as nothing.
    const KSystem::KString name(pwszName != nullptr ? pwszName : L"");
    const KSystem::KArray<char> ansi = name.ToMultiByte();
    nslTrace(pszFormat, ansi.GetLength() != 0 ? ansi.GetBuffer() : "");
}

} // namespace

// ---------------------------------------------------------------------------
// The coder chains.  Each reads or writes a window over the archive's file
// (so that a reader never runs past the entry's chunk) and owns its members.

struct KGLArchiveFile::ReaderChain
{
    // Reading is pulled from the far end: a read on pCRC asks the decoder, which asks the bit
    // stream, then the cipher, then this window. The optional layers stay null when the encoding
    // does not use them. The checksum therefore covers the plain content and not the stored bytes.
    KSystem::KFileDomainInterface window;
    KGLDecrypt32InputStream *pCipher = nullptr;
    KGLDecodeBitStream *pBits = nullptr;
    KGLQordaNDecodeContext *pDecoder = nullptr;
    KovaraCL::CRC32InputStream *pCRC = nullptr;

    ~ReaderChain()
    {
        // Each layer holds a pointer to the one below it, so the outermost goes first. The window
        // is a member and outlives this body, which leaves the lowest layer a valid source until
        // it is gone.
        delete pCRC;
        delete pDecoder;
        delete pBits;
        delete pCipher;
    }

    // The chain of the encoding over [start, start + length) of the file,
    // which it does not own.  0, or 1 for an encoding it cannot read, a
    // Crypt32 entry without its check word, or no memory.
    int Build(KSystem::KFileInterface *pFile, int64_t nStart, int64_t nLength, const ENTRY_INFO &info,
              const uint8_t *pExtra, const wchar_t *pwszPassword)
    {
        if (!IsReadableEncoding(info.dwEncoding))
            return 1;
        window.Attach(pFile, false, 0, nStart, nLength);
        KSystem::KInputStream *pSource = window.GetInputStream();
        if ((info.dwEncoding & kCrypt32Bit) != 0) {
            // The extra information holds the CRC-32 at offset 0 and the cipher's check word at
            // offset 4, so its length has to be tested before the word is loaded.
            if (info.nExtraLength < MinExtraLength || pExtra == nullptr)
                return 1;
            pCipher = new KGLDecrypt32InputStream(pSource);
            if (pCipher == nullptr)
                return 1;
            pCipher->SetPassword(pwszPassword);
            pCipher->SetMaskedMultiplier(Load32(pExtra + 4));
            pSource = pCipher;
        }
        // The cipher was put in place above so that its output feeds the decoder: the writer
        // compresses first and encrypts the result, and reading undoes that in the opposite order.
        if ((info.dwEncoding & kQordaNBit) != 0) {
            pBits = new KGLDecodeBitStream(kReadBitBuffer);
            if (pBits == nullptr || !pBits->IsValid())
                return 1;
            pBits->AttachInputStream(pSource);
            pDecoder = new KGLQordaNDecodeContext(pBits);
            if (pDecoder == nullptr || pDecoder->PrepareDecoder() != 0)
                return 1;
            pSource = pDecoder;
        }
        pCRC = new KovaraCL::CRC32InputStream(pSource);
        return pCRC != nullptr ? 0 : 1;
    }

    // The checks once the content has been read: the CRC-32 in the extra
    // information when there is one; for a Qorda-N entry without it (as the
    // previous generation writes them) the XOR word at the end of the chunk.
    bool Check(const ENTRY_INFO &info, const uint8_t *pExtra)
    {
        // The stream keeps the running register, while the file holds its complement. Finish
        // stores the same complemented form, so both places have to change together.
        if (info.nExtraLength >= MinExtraLength && pExtra != nullptr)
            return Load32(pExtra) == ~pCRC->m_nCRC32;
        if (info.dwEncoding != encodingQordaCode)
            return true;
        // In a chunk of 100 bytes the word sits at offset 96. Reading it moves the window, so this
        // check belongs after the last content read.
        const int64_t nLength = static_cast<int64_t>(window.GetLength());
        uint8_t bytes[4];
        if (nLength < 4 || window.Seek(nLength - 4, seekBegin) != static_cast<uint64_t>(nLength - 4) ||
            window.Read(bytes, 4) != 4)
            return false;
        return Load32(bytes) == pCRC->m_nXOR32;
    }
};

struct KGLArchiveFile::WriterChain
{
    // Writing runs the opposite way from ReaderChain: bytes enter at pCRC and are pushed through
    // the encoder and the cipher into this window. Optional layers stay null here too, and the
    // checksum again sees plain content.
    KSystem::KFileDomainInterface window;
    KGLEncrypt32OutputStream *pCipher = nullptr;
    KGLEncodeBitStream *pBits = nullptr;
    KGLQordaNEncodeContext *pEncoder = nullptr;
    KovaraCL::CRC32OutputStream *pCRC = nullptr;

    ~WriterChain()
    {
        delete pCRC;
        delete pEncoder;
        delete pBits;
        delete pCipher;
    }

    // The chain of the encoding writing into the file from its position,
    // through a window that grows with the data.  The extra information
    // (at least MinExtraLength bytes) gets zeros and the check word.
    int Build(KSystem::KFileInterface *pFile, const ENTRY_INFO &info, uint8_t *pExtra, const wchar_t *pwszPassword)
    {
        if (!IsReadableEncoding(info.dwEncoding))
            return 1;
        // The window starts wherever the file stands, so the entry's chunk must have been entered
        // before the chain is built. Its length starts at 0 and later tells CloseEntry how many
        // bytes were stored.
        const int64_t nStart = static_cast<int64_t>(pFile->GetPosition());
        window.Attach(pFile, false, KSystem::KFileDomainInterface::domainWrite, nStart, 0);
        // Has to come before the cipher is set up, since clearing the bytes afterwards would wipe
        // the check word stored at offset 4.
        if (info.nExtraLength >= MinExtraLength && pExtra != nullptr)
            std::memset(pExtra, 0, MinExtraLength);
        KSystem::KOutputStream *pDestination = window.GetOutputStream();
        if ((info.dwEncoding & kCrypt32Bit) != 0) {
            if (info.nExtraLength < MinExtraLength || pExtra == nullptr)
                return 1;
            pCipher = new KGLEncrypt32OutputStream(pDestination);
            if (pCipher == nullptr)
                return 1;
            pCipher->SetPassword(pwszPassword);
            // This goes into the entry's record in memory, not into the data chunk. It reaches the
            // file when the directory holding the entry is written again.
            Store32(pExtra + 4, pCipher->MakeMaskedMultiplier());
            pDestination = pCipher;
        }
        if ((info.dwEncoding & kQordaNBit) != 0) {
            pBits = new KGLEncodeBitStream(kWriteBitBuffer);
            if (pBits == nullptr || pBits->HasFailed())
                return 1;
            pBits->m_pOutputStream = pDestination;
            pEncoder = new KGLQordaNEncodeContext(pBits);
            if (pEncoder == nullptr || pEncoder->PrepareEncoder() != 0)
                return 1;
            pDestination = pEncoder;
        }
        pCRC = new KovaraCL::CRC32OutputStream(pDestination);
        return pCRC != nullptr ? 0 : 1;
    }

    // Ends the code: the encoder (with its bit stream), then the cipher;
    // the CRC-32 goes into the extra information and, without a cipher,
    // the XOR word after the code.  0, or 1 when anything fell short.
    int Finish(const ENTRY_INFO &info, uint8_t *pExtra)
    {
        int nResult = 0;
        // Flushing the encoder pushes its last code into the cipher, so the cipher can only be
        // flushed after it. A failure is noted but the remaining steps still run.
        if (pEncoder != nullptr && pEncoder->Flush() != 0)
            nResult = 1;
        if (pCipher != nullptr && pCipher->Flush() != 0)
            nResult = 1;
        if (info.nExtraLength >= MinExtraLength && pExtra != nullptr)
            Store32(pExtra, ~pCRC->m_nCRC32);
        // The word goes straight to the window, behind the flushed code, where Check looks for it
        // in the last four bytes. Flushing later would put code after it and break that position.
        if (pCipher == nullptr) {
            uint8_t bytes[4];
            Store32(bytes, pCRC->m_nXOR32);
            if (window.Write(bytes, 4) != 4)
                nResult = 1;
        }
        return nResult;
    }
};

// ---------------------------------------------------------------------------
// Entry records

void KGLArchiveFile::ENTRY_INFO::Load(const uint8_t *p)
{
    // The offsets are the file format. Other methods reach into a stored record without this
    // function, writing the size at 0 and the offset at 16 and reading the extra length at 32, so
    // moving a field means changing those places as well.
    nSize = Load64(p);
    dwAttribute = Load32(p + 8);
    dwEncoding = Load32(p + 12);
    nOffset = Load64(p + 16);
    LoadTime(p + 24, time);
    nExtraLength = Load32(p + 32);
}

void KGLArchiveFile::ENTRY_INFO::Store(uint8_t *p) const
{
    Store64(p, nSize);
    Store32(p + 8, dwAttribute);
    Store32(p + 12, dwEncoding);
    Store64(p + 16, nOffset);
    StoreTime(p + 24, time);
    Store32(p + 32, nExtraLength);
}

// ---------------------------------------------------------------------------
// Directories

KGLArchiveFile::Directory::Directory() : m_nPosition(0), m_nWrittenLength(0)
{
    SetBlockSize(DefaultBlockSize);
}

KGLArchiveFile::Directory::Directory(const Directory &directory) : Directory()
{
    *this = directory;
}

KGLArchiveFile::Directory &KGLArchiveFile::Directory::operator=(const Directory &directory)
{
    // Without this test Clear would throw away the very entries about to be copied.
    if (&directory == this)
        return *this;
    Clear();
    m_nPosition = directory.m_nPosition;
    for (uint32_t i = 0; i < directory.GetEntryCount(); ++i) {
        const ENTRY &entry = directory.m_arrayEntries[i];
        // Each entry gets storage of its own, so the copy shares no record with the source. A
        // refused entry is skipped without a report, which is why callers that need a full copy
        // compare the entry counts afterwards.
        AddEntry(entry.pszName, directory.GetEntryInfo(i), entry.pExtra);
    }
    return *this;
}

KGLArchiveFile::Directory::~Directory() {}

void KGLArchiveFile::Directory::Clear()
{
    // Entries are bare pointers into the buffers made by AddEntry or into the body held by Parse.
    // They go together with that storage, and an ENTRY copied out earlier is invalid from here on.
    // Zeroing the written length lets the next WriteDirectory accept a body of a different size.
    m_arrayEntries.RemoveAll();
    m_arrayBuffers.RemoveAll();
    m_nWrittenLength = 0;
    Reset();
}

// Defines the sort order that both insertions and the binary search rely on. Only ASCII letters
// are folded and bytes compare unsigned: Ab.txt equals aB.TXT, while _ (0x5F) sorts before Z,
// which counts as z (0x7A). A prefix sorts before the longer name, and null counts as empty.
int KGLArchiveFile::Directory::CompareNames(const char *pszFirst, const char *pszSecond)
{
    const uint8_t *a = reinterpret_cast<const uint8_t *>(pszFirst != nullptr ? pszFirst : "");
    const uint8_t *b = reinterpret_cast<const uint8_t *>(pszSecond != nullptr ? pszSecond : "");
    for (;; ++a, ++b) {
        const uint8_t ca = static_cast<uint8_t>(FoldLower(static_cast<char>(*a)));
        const uint8_t cb = static_cast<uint8_t>(FoldLower(static_cast<char>(*b)));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
}

bool KGLArchiveFile::Directory::IsValidName(const char *pszName)
{
    if (pszName == nullptr)
        return false;
    KSystem::KString name;
    name.SetUTF8(SkipByteOrderMark(pszName));
    // A zero unit decoded from the bytes (an overlong form) would hide what
    // follows it from the check.
    if (KSystem::KString::TextLength(name.GetBuffer()) != static_cast<int>(name.GetLength()))
        return false;
    return QordaArchive::IsValidEntryName(name.GetBuffer());
}

int KGLArchiveFile::Directory::InsertEntry(const ENTRY &entry)
{
    // A table already in order costs one comparison per entry, because each is appended. Only an
    // entry that belongs before the current last one is placed by binary search, so a body stored
    // in another order still ends up searchable.
    uint32_t nIndex = m_arrayEntries.GetLength();
    if (nIndex != 0 && CompareNames(m_arrayEntries[nIndex - 1].pszName, entry.pszName) > 0) {
        uint32_t lo = 0;
        uint32_t hi = nIndex;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (CompareNames(m_arrayEntries[mid].pszName, entry.pszName) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        nIndex = lo;
    }
    return m_arrayEntries.InsertAt(nIndex, entry);
}

int KGLArchiveFile::Directory::Parse(KSystem::KInputStream *pStream, uint64_t nBytes)
{
    Clear();
    // The body is held whole; a length the address space cannot hold is
    // refused before anything is asked of the allocator.
    if (pStream == nullptr || nBytes < 4 || nBytes > 0x7FFFFFFFu)
        return 1;
    // The body stays allocated for as long as the entries do, because they point into it instead
    // of copying names and records.
    uint8_t *pBody = static_cast<uint8_t *>(Allocate(static_cast<uint32_t>(nBytes)));
    if (pBody == nullptr)
        return 1;
    uint32_t m = 0;
    while (m < nBytes) {
        // A stream may deliver less than asked, so reading goes on until the length is reached or
        // nothing more comes.
        const uint32_t n = pStream->Read(pBody + m, static_cast<uint32_t>(nBytes) - m);
        if (n == 0)
            break;
        m += n;
    }
    // The walker is bounded by the m bytes that really arrived, not by the length the chunk
    // claimed.
    QordaDirEntryWalker walker(pBody, m);
    uint32_t nCount = 0;
    int nResult = walker.ReadCount(nCount) && m_arrayEntries.Reserve(nCount) == 0 ? 0 : 1;
    for (uint32_t i = 0; i < nCount && nResult == 0; ++i) {
        QordaDirEntryRecord record;
        if (!walker.Next(record) || record.pName == nullptr) {
            nResult = 1;
            break;
        }
        ENTRY entry;
        // Records must be writable, since sizes, offsets and checksums are patched in place.
        // Casting const away is sound here because the bytes belong to this directory's own body.
        entry.pInfo = const_cast<uint8_t *>(record.pFixed);
        entry.pExtra = const_cast<uint8_t *>(record.pExtra);
        entry.nNameLength = record.nNameLength;
        entry.pszName = reinterpret_cast<char *>(const_cast<uint8_t *>(record.pName));
        if (!IsValidName(entry.pszName) || InsertEntry(entry) < 0)
            nResult = 1;
    }
    // A table that fails part of the way is dropped whole, so the caller sees either every entry
    // or none.
    if (nResult != 0)
        Clear();
    return nResult;
}

uint64_t KGLArchiveFile::Directory::GetBodyLength() const
{
    // Must agree byte for byte with WriteTo: a count of 4 bytes, then for each entry the fixed
    // record, the extra bytes, a 4-byte name length and the name. With 8 extra bytes and the name
    // a.txt, 6 bytes with its NUL, an entry adds ENTRY_INFO::Size + 18.
    uint64_t n = 4;
    for (uint32_t i = 0; i < GetEntryCount(); ++i) {
        const ENTRY &entry = m_arrayEntries[i];
        n += ENTRY_INFO::Size + Load32(entry.pInfo + 32) + 4 + entry.nNameLength;
    }
    return n;
}

int KGLArchiveFile::Directory::WriteTo(KSystem::KOutputStream *pStream) const
{
    if (pStream == nullptr)
        return 1;
    uint8_t word[4];
    Store32(word, GetEntryCount());
    if (pStream->Write(word, 4) != 4)
        return 1;
    for (uint32_t i = 0; i < GetEntryCount(); ++i) {
        const ENTRY &entry = m_arrayEntries[i];
        const uint32_t nExtra = Load32(entry.pInfo + 32);
        // The record promises extra bytes that are not there; writing it anyway would shift
        // everything behind it for a reader.
        if (nExtra != 0 && entry.pExtra == nullptr)
            return 1;
        Store32(word, entry.nNameLength);
        if (pStream->Write(entry.pInfo, ENTRY_INFO::Size) != ENTRY_INFO::Size ||
            (nExtra != 0 && pStream->Write(entry.pExtra, nExtra) != nExtra) || pStream->Write(word, 4) != 4 ||
            (entry.nNameLength != 0 && pStream->Write(entry.pszName, entry.nNameLength) != entry.nNameLength))
            return 1;
    }
    return 0;
}

int KGLArchiveFile::Directory::FindEntry(const char *pszName) const
{
    if (pszName == nullptr)
        return -1;
    // The bounds are signed because hi becomes -1 when the table is empty or the name sorts before
    // the first entry.
    int lo = 0;
    int hi = static_cast<int>(GetEntryCount()) - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int nOrder = CompareNames(m_arrayEntries[static_cast<uint32_t>(mid)].pszName, pszName);
        if (nOrder == 0)
            return mid;
        if (nOrder < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

int KGLArchiveFile::Directory::FindEntry(const wchar_t *pwszName) const
{
    if (pwszName == nullptr)
        return -1;
    const KSystem::KArray<char> name = Utf8Of(pwszName);
    return name.GetBuffer() != nullptr ? FindEntry(name.GetBuffer()) : -1;
}

int KGLArchiveFile::Directory::AddEntry(const char *pszName, const ENTRY_INFO &info, const void *pExtra)
{
    if (!IsValidName(pszName))
        return -1;
    const uint32_t nName = static_cast<uint32_t>(std::strlen(pszName)) + 1;
    // Every added entry gets at least the minimum extra space, so that WriterChain can later fill
    // in the CRC-32 and the check word without changing the length of the directory.
    const uint32_t nExtra = info.nExtraLength > MinExtraLength ? info.nExtraLength : MinExtraLength;
    const uint64_t nBytes = uint64_t(ENTRY_INFO::Size) + nExtra + 4 + nName;
    // The sum is formed in 64 bits, so a huge extra length is refused here instead of wrapping
    // into a small allocation.
    if (nBytes > 0x7FFFFFFFu || m_arrayBuffers.Reserve(m_arrayBuffers.GetLength() + 1) != 0)
        return -1;
    KSystem::KByteBuffer *pBuffer = new KSystem::KByteBuffer;
    if (pBuffer == nullptr)
        return -1;
    if (pBuffer->Resize(static_cast<uint32_t>(nBytes)) != 0) {
        delete pBuffer;
        return -1;
    }
    // One buffer per entry keeps the record pointers valid while more entries are added, even when
    // the arrays themselves are reallocated.
    m_arrayBuffers.Add(pBuffer);
    uint8_t *p = pBuffer->GetBuffer();
    ENTRY_INFO stored = info;
    stored.nExtraLength = nExtra;
    stored.Store(p);
    if (pExtra != nullptr && info.nExtraLength != 0)
        std::memcpy(p + ENTRY_INFO::Size, pExtra, info.nExtraLength);
    // The buffer repeats the layout used in the file: fixed record, extra bytes, name length,
    // name. The length counts the terminating NUL.
    Store32(p + ENTRY_INFO::Size + nExtra, nName);
    std::memcpy(p + ENTRY_INFO::Size + nExtra + 4, pszName, nName);
    ENTRY entry;
    entry.pInfo = p;
    entry.pExtra = p + ENTRY_INFO::Size;
    entry.nNameLength = nName;
    entry.pszName = reinterpret_cast<char *>(p + ENTRY_INFO::Size + nExtra + 4);
    // Before an equal name: the first entry not below it.
    uint32_t lo = 0;
    uint32_t hi = m_arrayEntries.GetLength();
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (CompareNames(m_arrayEntries[mid].pszName, pszName) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    const int nIndex = m_arrayEntries.InsertAt(lo, entry);
    // The buffer added last is the one made for this entry, so removing the final element undoes
    // the addition.
    if (nIndex < 0)
        m_arrayBuffers.RemoveAt(m_arrayBuffers.GetLength() - 1, 1);
    return nIndex;
}

int KGLArchiveFile::Directory::AddEntry(const wchar_t *pwszName, const ENTRY_INFO &info, const void *pExtra)
{
    const KSystem::KArray<char> name = Utf8Of(pwszName);
    return name.GetBuffer() != nullptr ? AddEntry(name.GetBuffer(), info, pExtra) : -1;
}

KGLArchiveFile::ENTRY_INFO KGLArchiveFile::Directory::GetEntryInfo(uint32_t nIndex) const
{
    ENTRY_INFO info{};
    if (const ENTRY *pEntry = GetEntry(nIndex))
        info.Load(pEntry->pInfo);
    return info;
}

KSystem::KString KGLArchiveFile::Directory::GetEntryName(uint32_t nIndex) const
{
    KSystem::KString name;
    if (const ENTRY *pEntry = GetEntry(nIndex))
        name.SetUTF8(SkipByteOrderMark(pEntry->pszName));
    return name;
}

// ---------------------------------------------------------------------------
// RefFile

KGLArchiveFile::RefFile::RefFile(KGLArchiveFile *pArchive)
    : KSmartFile(pArchive, pArchive, false), m_refArchive(pArchive),
      m_nEntrySerial(pArchive != nullptr ? pArchive->m_nEntrySerial : 0), m_nStatus(5)
{
}

KGLArchiveFile::RefFile::~RefFile()
{
    // The base destructor would only run its own detaching.
    DetachFile();
    m_refArchive.ReleaseReference();
}

// Null once the file has been detached or the reference no longer leads to an archive. The stream
// methods below ask here first, so a RefFile that outlives its archive answers with empty results
// instead of touching it.
KGLArchiveFile *KGLArchiveFile::RefFile::Archive() const
{
    return GetFile() != nullptr ? KSystem::TypedCast<KGLArchiveFile>(m_refArchive.GetReference()) : nullptr;
}

void KGLArchiveFile::RefFile::DetachFile()
{
    if (KGLArchiveFile *pArchive = Archive()) {
        // The comparison of serials and the closing have to be one step, or another thread could
        // open an entry between them and have it closed. A file made at serial 7 leaves the entry
        // alone once the archive has reached 8.
        KSystem::KCriticalSectionLock lock(&pArchive->m_lock);
        // An entry opened since belongs to someone else.
        m_nStatus = pArchive->m_nEntrySerial == m_nEntrySerial ? pArchive->CloseEntry() : 0;
    }
    KSmartFile::DetachFile();
}

uint32_t KGLArchiveFile::RefFile::Read(void *pBuffer, uint32_t nBytes)
{
    return Archive() != nullptr ? KSmartFile::Read(pBuffer, nBytes) : 0;
}

uint32_t KGLArchiveFile::RefFile::Write(const void *pBuffer, uint32_t nBytes)
{
    return Archive() != nullptr ? KSmartFile::Write(pBuffer, nBytes) : 0;
}

KSystem::KFileInterface *KGLArchiveFile::RefFile::Duplicate()
{
    KGLArchiveFile *pArchive = Archive();
    return pArchive != nullptr ? pArchive->Duplicate() : nullptr;
}

bool KGLArchiveFile::RefFile::IsSeekable()
{
    return Archive() != nullptr && KSmartFile::IsSeekable();
}

uint64_t KGLArchiveFile::RefFile::GetLength()
{
    return Archive() != nullptr ? KSmartFile::GetLength() : 0;
}

uint64_t KGLArchiveFile::RefFile::Seek(int64_t nOffset, int nOrigin)
{
    return Archive() != nullptr ? KSmartFile::Seek(nOffset, nOrigin) : 0;
}

uint64_t KGLArchiveFile::RefFile::GetPosition()
{
    return Archive() != nullptr ? KSmartFile::GetPosition() : 0;
}

int KGLArchiveFile::RefFile::SetEndOfFile()
{
    return Archive() != nullptr ? KSmartFile::SetEndOfFile() : 1;
}

// ---------------------------------------------------------------------------
// The archive

KGLArchiveFile::KGLArchiveFile()
    : m_pDirectory(nullptr), m_openEntry{}, m_bEntryOpen(false), m_nEntrySerial(0), m_bWriteFailed(false),
      m_pLoaded(nullptr), m_pReader(nullptr), m_pWriter(nullptr), m_nOpenFlags(0)
{
}

// Closing here still writes the directories of an archive under construction, but the result is
// lost. Call Close directly to learn whether they were written.
KGLArchiveFile::~KGLArchiveFile()
{
    Close();
}

// Both flags have to be set; one alone does not count as writing. Without a file the answer is
// false, whatever the flags say.
bool KGLArchiveFile::IsWriting() const
{
    const uint32_t nWrite = KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite;
    return m_pFile != nullptr && (m_nOpenFlags & nWrite) == nWrite;
}

// NewOpenFile uses this password when it opens an entry by path. OpenEntry takes a password of its
// own and does not fall back to this one.
void KGLArchiveFile::SetPassword(const wchar_t *pwszPassword)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    m_strPassword = pwszPassword;
}

// The qualified call avoids this class's GetPosition, which answers for a loaded entry or a coder
// chain. Entry offsets are stored relative to the current chunk, and this is the value they are
// taken from.
int64_t KGLArchiveFile::ChunkPosition()
{
    return static_cast<int64_t>(KFileDomainInterface::GetPosition());
}

void KGLArchiveFile::DeleteEntryState()
{
    delete m_pReader;
    m_pReader = nullptr;
    delete m_pWriter;
    m_pWriter = nullptr;
    delete m_pLoaded;
    m_pLoaded = nullptr;
}

int KGLArchiveFile::Open(KSystem::KFileInterface *pFile, bool bOwned, uint32_t nFlags, const Directory *pRoot)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    Close();
    if (pFile == nullptr)
        return 1;
    const bool bCreate = (nFlags & KSystem::KFileOpener::openCreate) != 0;
    FILE_HEADER header;
    MakeFileHeader(&header, ARCHIVE_VERSION, kDescription);
    // The missing root is tested first, so no header is written for an archive that cannot be
    // created. On either failure an owned file is deleted here, and the caller must not use it
    // again.
    if ((bCreate && pRoot == nullptr) || KChunkFile::Open(pFile, bOwned, nFlags, &header) != 0) {
        if (bOwned)
            delete pFile;
        return 1;
    }
    m_nOpenFlags = nFlags;
    m_strPath = nullptr;
    // Writing works on a copy, because sizes, offsets and checksums are patched into the records
    // as entries are written, and the caller's directory should not change.
    Directory *pDirectory = bCreate ? new Directory(*pRoot) : new Directory;
    // A copy that lost entries would write a different directory.
    if (pDirectory == nullptr || (bCreate && pDirectory->GetEntryCount() != pRoot->GetEntryCount()) ||
        m_cache.SetAs(L"", pDirectory) < 0) {
        delete pDirectory;
        Close();
        return 1;
    }
    // From here on the cache owns the directory and m_pDirectory merely points into it. That is
    // why later failures go through Close and do not delete it.
    m_pDirectory = pDirectory;
    // When creating, this first writing mainly reserves the space: the records do not have their
    // final sizes and offsets yet, and Close writes the same number of bytes over them.
    const int nResult = bCreate ? WriteDirectory(*pDirectory) : ReadDirectory(*pDirectory);
    if (nResult != 0) {
        Close();
        return 1;
    }
    return 0;
}

int KGLArchiveFile::Close()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // A check of an entry being read is the reader's business; what could
    // not be written is the archive's.
    const int nClosed = CloseEntry();
    int nResult = IsWriting() ? nClosed : 0;
    if (m_pFile != nullptr && IsWriting()) {
        // Every level is rewritten on the way up, the root last.
        while (m_strPath.GetLength() != 0) {
            if (AscendDirectory() != 0) {
                nResult = 1;
                break;
            }
        }
        // The path is tested again because the loop may have stopped early. The root table may
        // only be written while the root chunk is current; otherwise it would land inside a
        // subdirectory.
        if (m_strPath.GetLength() == 0 && m_pDirectory != nullptr) {
            KChunkFile::Seek(0, seekBegin);
            if (WriteDirectory(*m_pDirectory) != 0)
                nResult = 1;
        }
    }
    // Clearing the cache destroys the directories, so it has to wait until all of them are
    // written, and the pointer to the current one is reset with it.
    m_cache.RemoveAll();
    m_strPath = nullptr;
    m_pDirectory = nullptr;
    if (m_pFile != nullptr && KChunkFile::Close() != 0)
        nResult = 1;
    m_nOpenFlags = 0;
    return nResult;
}

int KGLArchiveFile::ReadDirectory(Directory &directory)
{
    // Taken before the chunk is entered: entry offsets count from the start of the directory's own
    // chunk header, and NewOpenFile adds this position to them.
    directory.SetPosition(static_cast<int64_t>(m_pFile->GetPosition()));
    if (KChunkFile::Descend(nullptr) != 0)
        return 1;
    int nResult = 1;
    if (IsCurrentChunk(kDirEntryId)) {
        KSystem::KFileDomainInterface window;
        window.Attach(m_pFile, false, 0, m_nWindowStart, m_nWindowLength);
        nResult = directory.Parse(window.GetInputStream(), static_cast<uint64_t>(m_nWindowLength));
    }
    // The chunk is left even when parsing failed, so that the nesting level is the same on return
    // as it was on entry.
    if (KChunkFile::Ascend() != 0)
        nResult = 1;
    return nResult;
}

int KGLArchiveFile::WriteDirectory(Directory &directory)
{
    // The first entry's data follows directly behind the table. If 200 bytes were written at
    // first, 230 would run 30 bytes into that data, so a directory can take no new entries once it
    // has been written. Patching sizes, offsets or checksums keeps the length.
    const uint64_t nLength = directory.GetBodyLength();
    // The rewriting overwrites the first writing in place.
    if (directory.m_nWrittenLength != 0 && directory.m_nWrittenLength != nLength)
        return 1;
    directory.SetPosition(static_cast<int64_t>(m_pFile->GetPosition()));
    if (KChunkFile::Descend(kDirEntryId) != 0)
        return 1;
    KSystem::KFileDomainInterface window;
    window.Attach(m_pFile, false, domainWrite, m_nWindowStart, 0);
    int nResult = directory.WriteTo(window.GetOutputStream());
    // The table went to the file through a separate window, so the chunk has not counted those
    // bytes. Its length must be raised by hand before Ascend finishes the chunk.
    if (static_cast<int64_t>(window.GetLength()) > m_nWindowLength)
        m_nWindowLength = static_cast<int64_t>(window.GetLength());
    KeepLength();
    if (KChunkFile::Ascend() != 0)
        nResult = 1;
    if (nResult == 0)
        directory.m_nWrittenLength = nLength;
    return nResult;
}

int KGLArchiveFile::DescendDirectory(const wchar_t *pwszName, const Directory *pDirectory)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    CloseEntry();
    if (m_pDirectory == nullptr || m_pFile == nullptr)
        return 1;
    const int nIndex = m_pDirectory->FindEntry(pwszName);
    if (nIndex < 0) {
        TraceMissing("not found '%s' directory entry.\n", pwszName);
        return 1;
    }
    const Directory::ENTRY &entry = *m_pDirectory->GetEntry(static_cast<uint32_t>(nIndex));
    const KSystem::KString strParent = m_strPath;
    KSystem::KString strPath = m_strPath;
    if (strPath.GetLength() != 0)
        strPath.AppendChar(L'\\');
    strPath.AppendText(pwszName);
    strPath.MakeLower();
    if (pDirectory != nullptr) {
        if (!IsWriting())
            return 1;
        Directory *pNew = new Directory(*pDirectory);
        if (pNew == nullptr || pNew->GetEntryCount() != pDirectory->GetEntryCount()) {
            delete pNew;
            return 1;
        }
        const uint64_t nOldOffset = Load64(entry.pInfo + 16);
        // The position has to be taken before Descend moves it into the new chunk. If entering or
        // caching fails, the old offset is put back so that the record does not point at an
        // abandoned chunk.
        Store64(entry.pInfo + 16, static_cast<uint64_t>(ChunkPosition()));
        if (KChunkFile::Descend(kFileDataId) != 0) {
            Store64(entry.pInfo + 16, nOldOffset);
            delete pNew;
            return 1;
        }
        if (m_cache.SetAs(strPath.GetBuffer(), pNew) < 0) {
            delete pNew;
            KChunkFile::Ascend();
            Store64(entry.pInfo + 16, nOldOffset);
            return 1;
        }
        m_strPath = strPath;
        m_pDirectory = pNew;
        // The table is written as the first thing in the new chunk, ahead of any entry data, and
        // AscendDirectory later returns to position 0 to write it again.
        return WriteDirectory(*pNew);
    }
    // Reading.  A failure leaves the chunk and keeps the path, so that the
    // current directory still matches both.
    if (IsWriting())
        return 1;
    // The offset is relative to the current directory's chunk, so this works only while that chunk
    // is the current one.
    KChunkFile::Seek(static_cast<int64_t>(Load64(entry.pInfo + 16)), seekBegin);
    if (KChunkFile::Descend(nullptr) != 0)
        return 1;
    if (!IsCurrentChunk(kFileDataId)) {
        KChunkFile::Ascend();
        return 1;
    }
    Directory *pCached = m_cache.GetAs(strPath.GetBuffer());
    // A directory visited before is not parsed again. Records handed out from it stay valid, since
    // the cache keeps it until the archive is closed.
    if (pCached == nullptr) {
        Directory *pNew = new Directory;
        if (pNew == nullptr || ReadDirectory(*pNew) != 0 || m_cache.SetAs(strPath.GetBuffer(), pNew) < 0) {
            delete pNew;
            KChunkFile::Ascend();
            m_strPath = strParent;
            return 1;
        }
        pCached = pNew;
    }
    m_strPath = strPath;
    m_pDirectory = pCached;
    return 0;
}

int KGLArchiveFile::AscendDirectory()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    int nResult = CloseEntry();
    if (m_pFile == nullptr || m_strPath.GetLength() == 0)
        return 1;
    if (m_pDirectory != nullptr && IsWriting()) {
        // By now every entry of this level has its size, offset and checksum, so the table can
        // take its final form. This must precede Ascend, while the directory's chunk is still the
        // current one.
        KChunkFile::Seek(0, seekBegin);
        if (WriteDirectory(*m_pDirectory) != 0)
            nResult = 1;
    }
    if (KChunkFile::Ascend() != 0)
        nResult = 1;
    const int nCut = LastSeparator(m_strPath);
    m_strPath = nCut < 0 ? KSystem::KString() : m_strPath.Left(nCut);
    m_pDirectory = m_cache.GetAs(m_strPath.GetBuffer());
    return m_pDirectory != nullptr ? nResult : 1;
}

KGLArchiveFile::Directory *KGLArchiveFile::FindDirectory(const wchar_t *pwszPath)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pFile == nullptr)
        return nullptr;
    const KSystem::KString path = NormalPath(pwszPath);
    // A hit leaves the current directory and any open entry alone. A miss while reading closes the
    // entry and walks down from the root, so afterwards the directory found is also the current
    // one.
    if (Directory *pCached = m_cache.GetAs(path.GetBuffer()))
        return pCached;
    // While writing, every directory with data is cached; walking would
    // finish the directories being written.
    if (IsWriting())
        return nullptr;
    CloseEntry();
    while (m_strPath.GetLength() != 0) {
        if (AscendDirectory() != 0)
            return nullptr;
    }
    int nStart = 0;
    const int nLength = static_cast<int>(path.GetLength());
    while (nStart <= nLength) {
        int nEnd = path.FindChar(L'\\', nStart);
        if (nEnd < 0)
            nEnd = nLength;
        const KSystem::KString component = path.Middle(nStart, nEnd - nStart);
        if (DescendDirectory(component.GetBuffer() != nullptr ? component.GetBuffer() : L"", nullptr) != 0)
            return nullptr;
        nStart = nEnd + 1;
    }
    return m_pDirectory;
}

int KGLArchiveFile::OpenEntry(const wchar_t *pwszName, const wchar_t *pwszPassword, int bStreaming)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    CloseEntry();
    if (m_pDirectory == nullptr || m_pFile == nullptr)
        return 1;
    const int nIndex = m_pDirectory->FindEntry(pwszName);
    if (nIndex < 0) {
        TraceMissing("not found '%s' file entry.\n", pwszName);
        return 1;
    }
    // The copy holds pointers only, so what is stored through it changes the directory's own
    // record. That is how sizes and checksums reach the table written later.
    const Directory::ENTRY entry = *m_pDirectory->GetEntry(static_cast<uint32_t>(nIndex));
    ENTRY_INFO info;
    info.Load(entry.pInfo);
    // A code no chain exists for is refused before anything is written or
    // entered.
    if (info.dwEncoding != encodingRaw && !IsReadableEncoding(info.dwEncoding))
        return 1;
    // Raised even if the opening fails further on: the previous entry is closed already, and a
    // RefFile made for it must not close whatever comes next.
    ++m_nEntrySerial;
    if (IsWriting()) {
        const uint64_t nOldOffset = info.nOffset;
        Store64(entry.pInfo + 16, static_cast<uint64_t>(ChunkPosition()));
        // The size starts at zero because Write adds to it for coded entries, while a raw entry
        // gets it from the chunk length on closing.
        Store64(entry.pInfo, 0);
        if (KChunkFile::Descend(kFileDataId) != 0) {
            Store64(entry.pInfo + 16, nOldOffset);
            return 1;
        }
        if (info.dwEncoding != encodingRaw) {
            m_pWriter = new WriterChain;
            if (m_pWriter == nullptr || m_pWriter->Build(m_pFile, info, entry.pExtra, pwszPassword) != 0) {
                // The chain goes before the chunk is left, and the old offset returns to the
                // record. The same undoing is needed for any step added between Descend and this
                // point.
                DeleteEntryState();
                KChunkFile::Ascend();
                Store64(entry.pInfo + 16, nOldOffset);
                return 1;
            }
        }
        m_openEntry = entry;
        m_bEntryOpen = true;
        m_bWriteFailed = false;
        return 0;
    }
    KChunkFile::Seek(static_cast<int64_t>(info.nOffset), seekBegin);
    if (KChunkFile::Descend(nullptr) != 0)
        return 1;
    if (!IsCurrentChunk(kFileDataId)) {
        KChunkFile::Ascend();
        return 1;
    }
    // Raw content needs no chain: Read and Seek work directly on the chunk's window.
    if (info.dwEncoding == encodingRaw) {
        m_openEntry = entry;
        m_bEntryOpen = true;
        return 0;
    }
    m_pReader = new ReaderChain;
    if (m_pReader == nullptr ||
        m_pReader->Build(m_pFile, m_nWindowStart, m_nWindowLength, info, entry.pExtra, pwszPassword) != 0) {
        DeleteEntryState();
        KChunkFile::Ascend();
        return 1;
    }
    // A small entry is decoded and verified at once, so the caller gets a seekable buffer and
    // learns of damage here. A streamed or larger one keeps its chain, can only be read forward
    // and is verified in CloseEntry.
    if (bStreaming == 0 && info.nSize <= LoadLimit) {
        m_pLoaded = LoadEntry(*m_pReader, info, entry.pExtra);
        // The chain has done its work whether loading succeeded or not, and leaving it would make
        // the archive report itself as unseekable.
        delete m_pReader;
        m_pReader = nullptr;
        if (m_pLoaded == nullptr) {
            KChunkFile::Ascend();
            return 1;
        }
    }
    m_openEntry = entry;
    m_bEntryOpen = true;
    return 0;
}

KSystem::KSmartBuffer *KGLArchiveFile::LoadEntry(ReaderChain &chain, const ENTRY_INFO &info, const uint8_t *pExtra)
{
    // Tested before the narrowing below, so that a size from the file cannot be cut down to a
    // smaller number.
    if (info.nSize > LoadLimit)
        return nullptr;
    KSystem::KSmartBuffer *pBuffer = new KSystem::KSmartBuffer;
    if (pBuffer == nullptr)
        return nullptr;
    // Content that ends before its size is damage, not a shorter file.
    const uint32_t nSize = static_cast<uint32_t>(info.nSize);
    // Check runs only after the full size has passed through pCRC, since the checksums are
    // complete only then.
    if (pBuffer->ReadFromStream(*chain.pCRC, static_cast<int>(nSize)) != nSize || !chain.Check(info, pExtra)) {
        delete pBuffer;
        return nullptr;
    }
    pBuffer->Seek(0, seekBegin);
    return pBuffer;
}

int KGLArchiveFile::CloseEntry()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Closing twice is harmless, which allows the other methods to call this without asking
    // whether an entry is open.
    if (!m_bEntryOpen) {
        delete m_pLoaded;
        m_pLoaded = nullptr;
        return 0;
    }
    int nResult = 0;
    ENTRY_INFO info;
    info.Load(m_openEntry.pInfo);
    if (IsWriting()) {
        nResult = m_bWriteFailed ? 1 : 0;
        if (m_pWriter != nullptr) {
            // Finish must come before the length is read, because flushing adds bytes. With 1000
            // bytes written, coded into 300 plus the XOR word, the record's size stays 1000 while
            // the chunk length becomes 304.
            if (m_pWriter->Finish(info, m_openEntry.pExtra) != 0)
                nResult = 1;
            const int64_t nWritten = static_cast<int64_t>(m_pWriter->window.GetLength());
            if (nWritten > m_nWindowLength)
                m_nWindowLength = nWritten;
            KeepLength();
        } else {
            Store64(m_openEntry.pInfo, static_cast<uint64_t>(m_nWindowLength));
        }
    } else if (m_pReader != nullptr && !m_pReader->Check(info, m_openEntry.pExtra)) {
        // A streamed entry closed before its end normally fails here, since the checksum covers
        // only what was read. Close ignores that result when the archive is being read.
        nResult = 1;
    }
    // The chain works on the archive's file inside this chunk, so it is removed before Ascend
    // leaves the chunk.
    DeleteEntryState();
    if (KChunkFile::Ascend() != 0)
        nResult = 1;
    m_bEntryOpen = false;
    m_openEntry = Directory::ENTRY{};
    return nResult;
}

// ---------------------------------------------------------------------------
// The stream faces

uint32_t KGLArchiveFile::Read(void *pBuffer, uint32_t nBytes)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pLoaded != nullptr)
        return m_pLoaded->Read(pBuffer, nBytes);
    if (m_pReader != nullptr)
        return m_pReader->pCRC->Read(pBuffer, nBytes);
    // An entry being written cannot be read back; without this test a raw one would fall through
    // to its own chunk.
    if (m_bEntryOpen && IsWriting())
        return 0;
    return KFileDomainInterface::Read(pBuffer, nBytes);
}

uint32_t KGLArchiveFile::Write(const void *pBuffer, uint32_t nBytes)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Only the entry being written takes bytes: anything else would land in
    // a directory's chunk.
    if (!m_bEntryOpen || !IsWriting())
        return 0;
    uint32_t n;
    if (m_pWriter != nullptr) {
        n = m_pWriter->pCRC->Write(pBuffer, nBytes);
        // The record counts plain bytes as the coder accepts them, which also makes GetLength
        // correct in the middle of writing. The stored length is settled in CloseEntry.
        Store64(m_openEntry.pInfo, Load64(m_openEntry.pInfo) + n);
    } else {
        n = KChunkFile::Write(pBuffer, nBytes);
    }
    // Later writes may succeed, so the shortfall is remembered and reported when the entry is
    // closed.
    if (n != nBytes)
        m_bWriteFailed = true;
    return n;
}

KSystem::KFileInterface *KGLArchiveFile::Duplicate()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pFile == nullptr)
        return nullptr;
    // A coder chain or a chunk being written has a single state that cannot be copied, so the new
    // file shares the open entry. It carries the same serial, and whichever of the sharing files
    // is detached first closes the entry for all.
    if (IsWriting() || IsChainOpen())
        return new RefFile(this);
    KSystem::KFileInterface *pCopy =
        m_pLoaded != nullptr ? m_pLoaded->Duplicate() : KFileDomainInterface::Duplicate();
    if (pCopy == nullptr)
        return nullptr;
    // The wrapper takes ownership of the copy, which has to be deleted by hand only when the
    // wrapper could not be made.
    KSystem::KSmartFile *pFile = new KSystem::KSmartFile(this, pCopy, true);
    if (pFile == nullptr)
        delete pCopy;
    return pFile;
}

bool KGLArchiveFile::IsSeekable()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return m_pFile != nullptr && !IsChainOpen();
}

uint64_t KGLArchiveFile::GetLength()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pLoaded != nullptr)
        return m_pLoaded->GetLength();
    if (m_bEntryOpen) {
        // A raw entry being written is as long as its chunk so far.
        if (IsWriting() && m_pWriter == nullptr)
            return static_cast<uint64_t>(m_nWindowLength);
        // The record holds the length of the plain content, unlike the chunk length of a coded
        // entry.
        return Load64(m_openEntry.pInfo);
    }
    return KFileDomainInterface::GetLength();
}

uint64_t KGLArchiveFile::Seek(int64_t nOffset, int nOrigin)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pLoaded != nullptr)
        return m_pLoaded->Seek(nOffset, nOrigin);
    if (IsChainOpen())
        return kNoPosition;
    return KChunkFile::Seek(nOffset, nOrigin);
}

uint64_t KGLArchiveFile::GetPosition()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pLoaded != nullptr)
        return m_pLoaded->GetPosition();
    if (IsChainOpen())
        return kNoPosition;
    return KFileDomainInterface::GetPosition();
}

int KGLArchiveFile::SetEndOfFile()
{
    // Reports success without cutting anything; the length of a chunk follows from what has been
    // written into it.
    return 0;
}

// ---------------------------------------------------------------------------
// The file-opener face

bool KGLArchiveFile::FindPathEntry(const wchar_t *pwszPath, Directory *&pDirectory, int &nIndex)
{
    const KSystem::KString path(pwszPath != nullptr ? pwszPath : L"");
    const int nSeparator = LastSeparator(path);
    const KSystem::KString directory = nSeparator < 0 ? KSystem::KString() : path.Left(nSeparator);
    const KSystem::KString name = path.Middle(nSeparator + 1);
    pDirectory = FindDirectory(directory.GetBuffer() != nullptr ? directory.GetBuffer() : L"");
    if (pDirectory == nullptr || name.GetLength() == 0)
        return false;
    nIndex = pDirectory->FindEntry(name.GetBuffer());
    return nIndex >= 0;
}

KSystem::KFileInterface *KGLArchiveFile::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // By default the file returned is independent of the current entry. With the flag, the entry
    // is looked up in the current directory and streamed through the archive itself, so opening
    // another one ends it.
    if ((nOpenFlags & openInCurrentDirectory) == 0)
        return NewOpenFile(pwszPath);
    if (OpenEntry(pwszPath, nullptr, 1) != 0)
        return nullptr;
    RefFile *pFile = new RefFile(this);
    if (pFile == nullptr)
        CloseEntry();
    return pFile;
}

KSystem::KFileInterface *KGLArchiveFile::NewOpenFile(const wchar_t *pwszPath)
{
    Directory *pDirectory = nullptr;
    int nIndex = -1;
    if (m_pFile == nullptr || !FindPathEntry(pwszPath, pDirectory, nIndex))
        return nullptr;
    const Directory::ENTRY &entry = *pDirectory->GetEntry(static_cast<uint32_t>(nIndex));
    const ENTRY_INFO info = pDirectory->GetEntryInfo(static_cast<uint32_t>(nIndex));
    if (info.dwEncoding != encodingRaw && !IsReadableEncoding(info.dwEncoding))
        return nullptr;
    // The header is read through the archive's own file, whose position
    // belongs to the current chunk: it is put back before returning.
    const int64_t nSaved = static_cast<int64_t>(m_pFile->GetPosition());
    const int64_t nFileLength = static_cast<int64_t>(m_pFile->GetLength());
    KSystem::KFileInterface *pResult = nullptr;
    uint8_t bytes[CHUNK_HEADER::Size];
    CHUNK_HEADER header;
    // With the directory's chunk at 64 and an entry offset of 500, the entry's chunk header is at
    // 564.
    const int64_t nHeader = pDirectory->GetPosition() + static_cast<int64_t>(info.nOffset);
    // The header size is subtracted from the file length and not added to the position, so a large
    // position cannot overflow the comparison, and a file shorter than a header fails it.
    bool bOk = info.nOffset < static_cast<uint64_t>(nFileLength) && nHeader >= 0 &&
               nHeader <= nFileLength - static_cast<int64_t>(CHUNK_HEADER::Size) &&
               m_pFile->Seek(nHeader, seekBegin) == static_cast<uint64_t>(nHeader) &&
               m_pFile->GetInputStream()->Read(bytes, sizeof(bytes)) == sizeof(bytes);
    int64_t nStart = nHeader + static_cast<int64_t>(CHUNK_HEADER::Size);
    int64_t nStored = 0;
    if (bOk) {
        header.Load(bytes);
        // Only a data chunk is an entry's data (an entry never written
        // points at its directory's own record), and it lies in the file.
        bOk = MatchChunkID(header.m_id, kFileDataId) &&
              header.m_nLength <= static_cast<uint64_t>(nFileLength - nStart);
        nStored = static_cast<int64_t>(header.m_nLength);
    }
    if (bOk && info.dwEncoding == encodingRaw) {
        // The bytes as a window on a file of their own.
        KSystem::KFileInterface *pCopy = info.nSize <= static_cast<uint64_t>(nStored) ? m_pFile->Duplicate() : nullptr;
        if (pCopy != nullptr) {
            pCopy->Seek(nStart, seekBegin);
            // The window takes over the copy, and the KSmartFile takes over the window; on failure
            // only the outermost object that exists is deleted. The window ends at the entry's
            // size even when the chunk is longer.
            KSystem::KFileDomainInterface *pWindow =
                new KSystem::KFileDomainInterface(pCopy, 0, nStart, static_cast<int64_t>(info.nSize));
            if (pWindow == nullptr) {
                delete pCopy;
            } else {
                pResult = new KSystem::KSmartFile(this, pWindow, true);
                if (pResult == nullptr)
                    delete pWindow;
            }
        }
    } else if (bOk) {
        KSystem::KFileInterface *pCopy = m_pFile->Duplicate();
        // If the file cannot be duplicated, the archive's own is used, which works because its
        // position is restored below.
        KSystem::KFileInterface *pSource = pCopy != nullptr ? pCopy : m_pFile;
        ReaderChain chain;
        pSource->Seek(nStart, seekBegin);
        if (chain.Build(pSource, nStart, nStored, info, entry.pExtra, m_strPassword.GetBuffer()) == 0) {
            // The content is decoded whole, so the result needs neither the chain nor the copy
            // afterwards. An entry above LoadLimit gives null here and has to be streamed from the
            // current directory instead.
            KSystem::KSmartBuffer *pLoaded = LoadEntry(chain, info, entry.pExtra);
            if (pLoaded != nullptr) {
                pResult = new KSystem::KSmartFile(this, pLoaded, true);
                if (pResult == nullptr)
                    delete pLoaded;
            }
        }
        // The chain's window refers to the copy: it goes first.
        chain.window.Attach(nullptr, false, 0, 0, 0);
        delete pCopy;
    }
    // Every path past the header read comes through here; returning earlier would leave the
    // current chunk at a foreign position.
    m_pFile->Seek(nSaved, seekBegin);
    return pResult;
}

bool KGLArchiveFile::IsExistingFile(const wchar_t *pwszPath)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    Directory *pDirectory = nullptr;
    int nIndex = -1;
    return m_pFile != nullptr && FindPathEntry(pwszPath, pDirectory, nIndex);
}

int KGLArchiveFile::QueryFileState(const wchar_t *pwszPath, KSystem::FILE_STATE *pState)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    Directory *pDirectory = nullptr;
    int nIndex = -1;
    if (pState == nullptr || m_pFile == nullptr || !FindPathEntry(pwszPath, pDirectory, nIndex))
        return 1;
    const ENTRY_INFO info = pDirectory->GetEntryInfo(static_cast<uint32_t>(nIndex));
    std::memset(pState, 0, sizeof(*pState));
    // The flags name the fields that are filled in; the others stay zero from the memset.
    pState->nFlags = KSystem::FILE_STATE::stateSize | KSystem::FILE_STATE::stateLastWrite;
    pState->nAttributes = 0;
    pState->nFileSize = info.nSize;
    pState->dtLastWrite.m_nYear = static_cast<int16_t>(info.time.wYear);
    pState->dtLastWrite.m_nMonth = info.time.bytMonth;
    pState->dtLastWrite.m_nDay = info.time.bytDay;
    pState->dtLastWrite.m_nDayOfWeek = info.time.bytDayOfWeek;
    pState->dtLastWrite.m_nHour = info.time.bytHour;
    pState->dtLastWrite.m_nMinute = info.time.bytMinute;
    pState->dtLastWrite.m_nSecond = info.time.bytSecond;
    pState->dtLastWrite.m_nMillisecond = 0;
    return 0;
}

KGLArchiveFile::Directory *KGLArchiveFile::ListEntries(KSystem::KObjectArray<KSystem::KString> &arrayNames,
                                                       const wchar_t *pwszDirectory, bool bDirectories)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Emptied before the lookup, so a directory that is not found leaves no names from an earlier
    // call.
    arrayNames.RemoveAll();
    Directory *pDirectory = m_pFile != nullptr ? FindDirectory(pwszDirectory) : nullptr;
    if (pDirectory == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < pDirectory->GetEntryCount(); ++i) {
        if (pDirectory->GetEntryInfo(i).IsDirectory() != bDirectories)
            continue;
        KSystem::KString *pName = new KSystem::KString(pDirectory->GetEntryName(i));
        if (pName == nullptr || arrayNames.Add(pName) < 0) {
            // When memory runs out the list ends early, yet the directory is still returned;
            // compare the counts if completeness matters.
            delete pName;
            break;
        }
    }
    return pDirectory;
}

void KGLArchiveFile::ListFiles(KSystem::KObjectArray<KSystem::KString> &arrayNames, const wchar_t *pwszDirectory)
{
    ListEntries(arrayNames, pwszDirectory, false);
}

void KGLArchiveFile::ListDirectories(KSystem::KObjectArray<KSystem::KString> &arrayNames,
                                     const wchar_t *pwszDirectory)
{
    ListEntries(arrayNames, pwszDirectory, true);
}

} // namespace Qorda
