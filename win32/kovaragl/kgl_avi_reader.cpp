/*
 * Walks an AVI file chunk by chunk and delivers its first acceptable video stream as pixels and
 * its first acceptable audio stream as PCM. Opening records the RIFF segments, the headers and the
 * legacy index, and leaves the chunk stack inside a "movi" list. Frames and sound are then fetched
 * through the same chunk search, each stream from its own searchPosition, so the two can be read
 * in turn. A table of frame positions, extended as frames are read or scanned, serves seeking in
 * both streams. The file position and the chunk stack are shared state that nothing here locks.
 */
#include "win32/kovaragl/kgl_avi_reader.h"

#include "base/nsl_guard.h"
#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <vfw.h>

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowsAVIReader, KovaraGL::KGLAudioInputStream, KovaraGL::KGLVideoInputStream)

namespace KovaraGL {

namespace {

// Read and share-read.
const int kReadFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
// The bytes of a stream header body and of the main header body.
const uint32_t kStreamHeaderBytes = 56;
const uint32_t kMainHeaderBytes = 56;
// Four 32-bit fields per entry: identifier, flags, offset and size.
const uint32_t kIndexEntryBytes = 16;

// RIFF pads a chunk of odd size with one byte, so 7 becomes 8 and 8 stays 8. The sum is taken in
// 64 bits, where a 32-bit chunk size cannot wrap.
uint64_t Even(uint64_t n)
{
    return n + (n & 1);
}

// The line pitch of a DIB: whole 32-bit words per line.
uint64_t DibPitch(uint32_t bits, uint32_t width)
{
    // For 24 bits and a width of 5, (120 + 31) / 8 is 18, and clearing the low two bits gives 16,
    // the 15 bytes of pixels rounded up to a multiple of four.
    return ((uint64_t(bits) * width + 31) / 8) & ~uint64_t(3);
}

// Negates in unsigned arithmetic, so the smallest 32-bit integer gives 2147483648 instead of a
// signed overflow.
uint32_t Magnitude(int32_t n)
{
    return n < 0 ? uint32_t(0) - uint32_t(n) : uint32_t(n);
}

// A hexadecimal digit of a chunk's stream number, or -1.
int StreamDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The stream number of a "movi" chunk identifier ("NNxx"), or -1.
int StreamNumber(uint32_t nId)
{
    // Identifiers are loaded little-endian, so the first character is the low byte and holds the
    // high digit: "01wb" is stream 1 and "1Awb" is stream 26.
    const int high = StreamDigit(static_cast<uint8_t>(nId));
    const int low = StreamDigit(static_cast<uint8_t>(nId >> 8));
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The two letters after the stream number.
uint32_t ChunkKind(uint32_t nId)
{
    // The third character ends up in the low byte of the result, which is why the constants below
    // put their first letter there.
    return nId >> 16;
}

const uint32_t kKindCompressed = 'd' | ('c' << 8);
const uint32_t kKindUncompressed = 'd' | ('b' << 8);
const uint32_t kKindWave = 'w' | ('b' << 8);

// The platform's bitmap header from the fields.
BITMAPINFOHEADER PlatformHeader(const KGLAVIBitmapHeader &header)
{
    BITMAPINFOHEADER bih = {};
    bih.biSize = header.size;
    bih.biWidth = header.width;
    bih.biHeight = header.height;
    bih.biPlanes = header.planes;
    bih.biBitCount = header.bitCount;
    bih.biCompression = header.compression;
    bih.biSizeImage = header.sizeImage;
    bih.biXPelsPerMeter = header.xPelsPerMeter;
    bih.biYPelsPerMeter = header.yPelsPerMeter;
    bih.biClrUsed = header.clrUsed;
    bih.biClrImportant = header.clrImportant;
    return bih;
}

// Numbers inside a cinepak frame are stored high byte first, unlike those of the AVI container, so
// the little-endian helpers do not fit here.
uint32_t GetU16BE(const uint8_t *p)
{
    return uint32_t(p[0]) << 8 | p[1];
}

// The platform's cinepak decompressor believes the sizes inside a frame: a
// codebook that claims more bytes than its strip holds is read past the
// frame and written past the decompressor's own tables.  A frame is handed
// to it only when its strips and chunks nest inside each other, within the
// picture and with codebooks of at most 256 entries.
bool IsSoundCinepakFrame(const uint8_t *pData, uint32_t nData, uint32_t nWidth, uint32_t nHeight)
{
    const uint32_t kMaxStrips = 32;
    // A chunk header, the update masks of a partial codebook and 256 entries
    // of six bytes.
    const uint32_t kMaxCodebookBytes = 4 + 32 + 256 * 6;
    // The frame header takes ten bytes, and the reads below reach up to the last of them.
    if (nData < 10)
        return false;
    // The frame states its own length in 24 bits. It bounds the walk only when it lies between the
    // header size and the data present: with 500 bytes of data, a stated 480 ends the walk at 480,
    // while a stated 600 leaves it at 500.
    const uint32_t nFrame = uint32_t(pData[1]) << 16 | uint32_t(pData[2]) << 8 | pData[3];
    const uint32_t nEnd = nFrame >= 10 && nFrame < nData ? nFrame : nData;
    const uint32_t nStrips = GetU16BE(pData + 8);
    // Cinepak codes blocks of four by four pixels, so a side may be rounded up to the next
    // multiple of four: a picture 322 wide admits a frame of 324.
    if (GetU16BE(pData + 4) > ((nWidth + 3) & ~3u) || GetU16BE(pData + 6) > ((nHeight + 3) & ~3u) ||
        nStrips > kMaxStrips)
        return false;
    uint32_t nAt = 10;
    for (uint32_t s = 0; s < nStrips; ++s)
    {
        // The subtraction cannot wrap: nAt starts at 10, nEnd is at least 10, and each strip taken
        // is no longer than what is left.
        if (nEnd - nAt < 12)
            return false;
        const uint32_t nStrip = GetU16BE(pData + nAt + 2);
        const uint32_t nTop = GetU16BE(pData + nAt + 4), nLeft = GetU16BE(pData + nAt + 6);
        const uint32_t nBottom = GetU16BE(pData + nAt + 8), nRight = GetU16BE(pData + nAt + 10);
        // A strip covers at least its own 12-byte header, so each pass moves nAt forward. Its
        // height is compared as bottom minus top, in the same rounding to four as the frame's
        // sides.
        if (nStrip < 12 || nStrip > nEnd - nAt || nLeft > nRight || nRight > ((nWidth + 3) & ~3u) || nTop > nBottom ||
            nBottom - nTop > ((nHeight + 3) & ~3u))
            return false;
        // The chunks must fill the strip exactly. The loop ends when nChunk reaches the strip's
        // end, and a remainder of one to three bytes, too short for a chunk header, refuses the
        // frame.
        for (uint32_t nChunk = nAt + 12; nChunk < nAt + nStrip;)
        {
            if (nAt + nStrip - nChunk < 4)
                return false;
            const uint32_t nId = GetU16BE(pData + nChunk);
            const uint32_t nSize = GetU16BE(pData + nChunk + 2);
            // The size includes the chunk's four header bytes. The lower bound also keeps the loop
            // moving, as a size of 0 would examine the same chunk forever.
            if (nSize < 4 || nSize > nAt + nStrip - nChunk)
                return false;
            // Identifiers 0x2000 to 0x2FFF are codebooks, which have the extra limit of 1572
            // bytes; other chunks need only to fit in their strip.
            if ((nId & 0xF000) == 0x2000 && nSize > kMaxCodebookBytes)
                return false;
            nChunk += nSize;
        }
        nAt += nStrip;
    }
    return true;
}

bool IsCinepak(uint32_t nCode)
{
    // The four characters without regard to case.
    return (nCode | 0x20202020u) == ('c' | 'v' << 8 | 'i' << 16 | 'd' << 24);
}

// One call of the decompressor, run under the structured-exception guard.
struct DecompressCall
{
    HIC hic;
    BITMAPINFOHEADER *pSource;
    void *pSourceBits;
    BITMAPINFOHEADER *pOutput;
    void *pOutputBits;
    // Preset to ICERR_ERROR by DecodeFrame, so it reads as a failure until the decompressor has
    // returned a result of its own.
    DWORD result;
};

// The guard passes a single pointer, so the arguments and the result travel together in a
// DecompressCall. The record and the buffers it points to must outlive the guarded call.
void RunDecompress(void *argument)
{
    DecompressCall *pCall = static_cast<DecompressCall *>(argument);
    pCall->result = ICDecompress(pCall->hic, 0, pCall->pSource, pCall->pSourceBits, pCall->pOutput, pCall->pOutputBits);
}

} // namespace

// Takes each field from its fixed little-endian offset, so the bytes need no alignment. The caller
// must provide 40 readable bytes; AcceptVideoStream checks the length against kSize first.
void KGLAVIBitmapHeader::Read(const uint8_t *bytes)
{
    size = nsl::GetU32(bytes);
    width = static_cast<int32_t>(nsl::GetU32(bytes + 4));
    height = static_cast<int32_t>(nsl::GetU32(bytes + 8));
    planes = nsl::GetU16(bytes + 12);
    bitCount = nsl::GetU16(bytes + 14);
    compression = nsl::GetU32(bytes + 16);
    sizeImage = nsl::GetU32(bytes + 20);
    xPelsPerMeter = static_cast<int32_t>(nsl::GetU32(bytes + 24));
    yPelsPerMeter = static_cast<int32_t>(nsl::GetU32(bytes + 28));
    clrUsed = nsl::GetU32(bytes + 32);
    clrImportant = nsl::GetU32(bytes + 36);
}

// The counterpart of Read, with the same offsets and byte order; a field changed in one has to be
// changed in the other.
void KGLAVIBitmapHeader::Write(uint8_t *bytes) const
{
    nsl::PutU32(bytes, size);
    nsl::PutU32(bytes + 4, static_cast<uint32_t>(width));
    nsl::PutU32(bytes + 8, static_cast<uint32_t>(height));
    nsl::PutU16(bytes + 12, planes);
    nsl::PutU16(bytes + 14, bitCount);
    nsl::PutU32(bytes + 16, compression);
    nsl::PutU32(bytes + 20, sizeImage);
    nsl::PutU32(bytes + 24, static_cast<uint32_t>(xPelsPerMeter));
    nsl::PutU32(bytes + 28, static_cast<uint32_t>(yPelsPerMeter));
    nsl::PutU32(bytes + 32, clrUsed);
    nsl::PutU32(bytes + 36, clrImportant);
}

// Puts the first character in the low byte, so the result equals what nsl::GetU32 loads from the
// file: "RIFF" gives 0x46464952. The string must hold at least four characters.
uint32_t KGLWindowsAVIReader::FourCC(const char *pszId)
{
    return uint32_t(uint8_t(pszId[0])) | uint32_t(uint8_t(pszId[1])) << 8 | uint32_t(uint8_t(pszId[2])) << 16 |
           uint32_t(uint8_t(pszId[3])) << 24;
}

KGLWindowsAVIReader::KGLWindowsAVIReader()
    : m_pFile(nullptr), m_bOwned(false), m_mainHeader{}, m_nCurrentFrame(0), m_nAudioPosition(0),
      m_pVideoStream(nullptr), m_videoSource{}, m_videoOutput{},
      m_pAudioStream(nullptr), m_audioSource{}, m_audioOutput{}, m_nSamplesPerSourceBlock(0), m_hDecompressor(nullptr),
      m_bDecompressing(false)
{}

KGLWindowsAVIReader::~KGLWindowsAVIReader()
{
    Close();
}

int KGLWindowsAVIReader::Open(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return 1;
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, kReadFlags);
    if (pFile == nullptr)
        return 1;
    // Passed as owned, so a file opened here is deleted by Close. That holds for a refused file
    // too, which stays with the reader until then.
    return Open(pFile, true);
}

int KGLWindowsAVIReader::Open(KSystem::KFileInterface *pFile, bool bOwned)
{
    // Lets one reader open several files in turn. As Close deletes an owned file, pFile must not
    // be the one the reader already owns.
    Close();
    if (pFile == nullptr)
        return 1;
    m_pFile = pFile;
    m_bOwned = bOwned;
    if (ReadHeaders())
        return 0;
    // Nothing of what was read stays; the file stays until Close.
    m_bOwned = false;
    // With the ownership flag lowered, Close drops everything parsed so far but leaves the file
    // object alive. The pointer and the caller's flag are put back afterwards.
    Close();
    m_pFile = pFile;
    m_bOwned = bOwned;
    return 1;
}

// Returns the reader to the state the constructor sets up. It can be called repeatedly, since each
// pointer and handle is cleared once it has been released.
void KGLWindowsAVIReader::Close()
{
    if (m_bOwned)
        delete m_pFile;
    m_pFile = nullptr;
    m_bOwned = false;
    m_mainHeader = KGLAVIMainHeader{};
    m_arrayRiff.RemoveAll();
    m_arrayIndex.RemoveAll();
    m_arrayVideoEntries.RemoveAll();
    m_arrayFrames.RemoveAll();
    m_arrayChunks.RemoveAll();
    m_nCurrentFrame = 0;
    m_nAudioPosition = 0;
    delete m_pVideoStream;
    m_pVideoStream = nullptr;
    delete m_pAudioStream;
    m_pAudioStream = nullptr;
    m_videoSource = KGLAVIBitmapHeader{};
    m_videoOutput = KGLAVIBitmapHeader{};
    m_arrayDecoded.RemoveAll();
    m_arrayVideoChunk.RemoveAll();
    m_arraySoundChunk.RemoveAll();
    m_audioSource = KGLWaveFormat{};
    m_audioOutput = KGLWaveFormat{};
    m_nSamplesPerSourceBlock = 0;
    if (m_hDecompressor != nullptr)
    {
        HIC hic = static_cast<HIC>(m_hDecompressor);
        // ICDecompressEnd pairs with a successful ICDecompressBegin and has to come before
        // ICClose, which ends the handle's life.
        if (m_bDecompressing)
            ICDecompressEnd(hic);
        ICClose(hic);
    }
    m_hDecompressor = nullptr;
    m_bDecompressing = false;
    m_acm.Close();
}

// Chunks -------------------------------------------------------------------------

int KGLWindowsAVIReader::DescendChunk(uint32_t nId)
{
    // Looks from the current file position for a chunk with the given identifier, skipping its
    // siblings, and pushes it on the stack; an nId of 0 takes the next chunk whatever it is. On
    // success the file stands at the first body byte. On failure the stack is unchanged, but the
    // file may have moved on.
    if (m_pFile == nullptr)
        return 1;
    const uint64_t nLength = m_pFile->GetLength();
    uint64_t nEnd = nLength;
    if (m_arrayChunks.GetLength() != 0)
    {
        const ChunkEntry &parent = m_arrayChunks[m_arrayChunks.GetLength() - 1];
        // The search stays inside the innermost open chunk. With an empty stack it runs to the end
        // of the file.
        nEnd = parent.position + parent.size;
    }
    for (;;)
    {
        const uint64_t nAt = m_pFile->GetPosition();
        // A chunk needs its eight header bytes inside the parent. This is also the ordinary way a
        // walk over siblings ends.
        if (nAt + 8 > nEnd)
            return 1;
        uint8_t header[8];
        if (m_pFile->Read(header, sizeof(header)) != sizeof(header))
            return 1;
        const uint32_t nChunkId = nsl::GetU32(header);
        const uint32_t nSize = nsl::GetU32(header + 4);
        // Sizes of 2 GB and more, those with the top bit set, are refused.
        if (static_cast<int32_t>(nSize) < 0)
            return 1;
        if (nId == 0 || nChunkId == nId)
        {
            ChunkEntry entry = {nChunkId, nSize, nAt + 8};
            // The stored position is that of the body, eight bytes after the header. ReadChunk,
            // AscendChunk and the segment test in FindStreamChunk all reckon from it.
            return m_arrayChunks.Add(entry) < 0 ? 1 : 0;
        }
        const uint64_t nNext = nAt + 8 + Even(nSize);
        // For a chunk at 100 with size 7 the next one starts at 100 + 8 + 8 = 116. A position at
        // or past the parent's end belongs to no sibling, so the search fails there.
        if (nNext >= nEnd || m_pFile->Seek(static_cast<int64_t>(nNext), KSystem::KFileInterface::seekBegin) != nNext)
            return 1;
    }
}

// Closes the innermost chunk and moves the file to its next sibling, past the padding byte,
// however much of the body was read. Each successful DescendChunk must be matched by one call
// unless the whole stack is cleared.
int KGLWindowsAVIReader::AscendChunk()
{
    const uint32_t nCount = m_arrayChunks.GetLength();
    if (nCount == 0 || m_pFile == nullptr)
        return 1;
    // Copied and not referenced, because the element is removed before its position and size are
    // used.
    const ChunkEntry entry = m_arrayChunks[nCount - 1];
    m_arrayChunks.Resize(nCount - 1);
    const uint64_t nNext = entry.position + Even(entry.size);
    m_pFile->Seek(static_cast<int64_t>(nNext), KSystem::KFileInterface::seekBegin);
    return 0;
}

// Reads from the current position but not past the end of the innermost chunk: with 10 bytes left,
// a request for 16 returns at most 10. With an empty stack nothing but the file limits the read.
// Callers must compare the returned count, since a short read is no separate error.
uint32_t KGLWindowsAVIReader::ReadChunk(void *pBuffer, uint32_t nBytes)
{
    if (m_pFile == nullptr || pBuffer == nullptr)
        return 0;
    if (m_arrayChunks.GetLength() != 0)
    {
        const ChunkEntry &entry = m_arrayChunks[m_arrayChunks.GetLength() - 1];
        const uint64_t nEnd = entry.position + entry.size;
        const uint64_t nAt = m_pFile->GetPosition();
        if (nAt >= nEnd)
            return 0;
        if (nEnd - nAt < nBytes)
            nBytes = static_cast<uint32_t>(nEnd - nAt);
    }
    return m_pFile->Read(pBuffer, nBytes);
}

// Gives the size the chunk header declares, which a truncated file may not hold. LoadStreamChunk
// and ReadIndex therefore compare it with the file length before they allocate.
uint64_t KGLWindowsAVIReader::GetChunkSize()
{
    if (m_arrayChunks.GetLength() == 0)
        return m_pFile != nullptr ? m_pFile->GetLength() : 0;
    return m_arrayChunks[m_arrayChunks.GetLength() - 1].size;
}

uint32_t KGLWindowsAVIReader::GetChunkID()
{
    if (m_arrayChunks.GetLength() == 0)
        return 0;
    return m_arrayChunks[m_arrayChunks.GetLength() - 1].id;
}

// False with an empty stack, where the identifier is 0 and matches no four-character code.
bool KGLWindowsAVIReader::IsChunkID(const char *pszId)
{
    return pszId != nullptr && GetChunkID() == FourCC(pszId);
}

// Tries the lists at the current level in turn. A list names its type in the first four body
// bytes, so on success the file stands at the first chunk inside "movi" and the list stays on the
// stack. On failure the stack is as deep as it was on entry.
int KGLWindowsAVIReader::FindMovi()
{
    for (;;)
    {
        if (DescendChunk(FourCC("LIST")) != 0)
            return 1;
        uint8_t type[4];
        if (ReadChunk(type, 4) == 4 && nsl::GetU32(type) == FourCC("movi"))
            return 0;
        AscendChunk();
    }
}

// Must be called with an empty stack and the file at a segment boundary. On success the stack
// holds exactly the RIFF chunk and its "movi" list, the depth of two that FindStreamChunk and
// ReadIndex test for. A segment without a "movi" list is closed and the next one tried.
int KGLWindowsAVIReader::EnterNextRiff()
{
    for (;;)
    {
        if (DescendChunk(FourCC("RIFF")) != 0)
            return 1;
        uint8_t type[4];
        if (ReadChunk(type, 4) == 4)
        {
            const uint32_t nType = nsl::GetU32(type);
            if ((nType == FourCC("AVI ") || nType == FourCC("AVIX")) && FindMovi() == 0)
                return 0;
        }
        AscendChunk();
    }
}

// The table holds the start of each segment and, as its last element, the end of the last one. An
// interval leaves out its start and includes its end: with 0, 1000 and 1800, position 1000 belongs
// to segment 0 and 1002 to segment 1. A search position that has run to the very end of a segment
// thus still belongs to it, and FindStreamChunk goes on from there.
int KGLWindowsAVIReader::SegmentOf(uint64_t nPosition) const
{
    const uint32_t nCount = m_arrayRiff.GetLength();
    for (uint32_t i = 0; i + 1 < nCount; ++i)
    {
        if (m_arrayRiff[i] < nPosition && nPosition <= m_arrayRiff[i + 1])
            return static_cast<int>(i);
    }
    return -1;
}

// Opening ------------------------------------------------------------------------

bool KGLWindowsAVIReader::ReadHeaders()
{
    // The AVI data begins wherever the file stands on entry, which need not be 0.
    const uint64_t nStart = m_pFile->GetPosition();
    const uint64_t nLength = m_pFile->GetLength();
    // The RIFF segments: the first "AVI ", the others "AVIX" (or "AVI ").
    // Each must move the scan forward.
    uint64_t nAt = nStart;
    while (nAt < nLength)
    {
        // "RIFF", the size and the type word.
        uint8_t header[12];
        if (m_pFile->Seek(static_cast<int64_t>(nAt), KSystem::KFileInterface::seekBegin) != nAt ||
            m_pFile->Read(header, sizeof(header)) != sizeof(header) || nsl::GetU32(header) != FourCC("RIFF"))
        {
            // Without a first segment the file is refused. After one, whatever follows that is no
            // RIFF chunk merely ends the table.
            if (m_arrayRiff.GetLength() == 0)
                return false;
            break;
        }
        const uint32_t nType = nsl::GetU32(header + 8);
        const bool bFirst = m_arrayRiff.GetLength() == 0;
        if (nType != FourCC("AVI ") && (bFirst || nType != FourCC("AVIX")))
            return false;
        const uint32_t nSize = nsl::GetU32(header + 4);
        // The size counts the type word, so a smaller one cannot be a segment.
        if (nSize < 4)
            break;
        if (m_arrayRiff.Add(nAt) < 0)
            return false;
        nAt += 8 + Even(nSize);
    }
    // The end position closes the table as the upper bound of the last segment, so the table has
    // one element more than there are segments.
    if (m_arrayRiff.GetLength() == 0 || m_arrayRiff.Add(nAt) < 0)
        return false;

    // The first segment's header list and its main header.
    m_arrayChunks.RemoveAll();
    m_pFile->Seek(static_cast<int64_t>(nStart), KSystem::KFileInterface::seekBegin);
    uint8_t type[4];
    // Opens the RIFF chunk, the "hdrl" list and "avih" in this order. The list and the header must
    // each come first in their parent, because DescendChunk without an identifier takes whatever
    // stands next.
    if (DescendChunk(FourCC("RIFF")) != 0 || ReadChunk(type, 4) != 4 || DescendChunk() != 0 || !IsChunkID("LIST") ||
        ReadChunk(type, 4) != 4 || nsl::GetU32(type) != FourCC("hdrl") || DescendChunk() != 0 || !IsChunkID("avih"))
        return false;
    // Zeroed beforehand, so fields missing from a short header read as 0.
    uint8_t main[kMainHeaderBytes] = {};
    const uint32_t nMainSize = static_cast<uint32_t>(GetChunkSize());
    ReadChunk(main, kMainHeaderBytes);
    m_mainHeader.fcc = FourCC("avih");
    m_mainHeader.cb = nMainSize >= 8 ? nMainSize - 8 : 0;
    m_mainHeader.microSecPerFrame = nsl::GetU32(main);
    m_mainHeader.maxBytesPerSec = nsl::GetU32(main + 4);
    m_mainHeader.paddingGranularity = nsl::GetU32(main + 8);
    m_mainHeader.flags = nsl::GetU32(main + 12);
    m_mainHeader.totalFrames = nsl::GetU32(main + 16);
    m_mainHeader.initialFrames = nsl::GetU32(main + 20);
    m_mainHeader.streams = nsl::GetU32(main + 24);
    m_mainHeader.suggestedBufferSize = nsl::GetU32(main + 28);
    m_mainHeader.width = nsl::GetU32(main + 32);
    m_mainHeader.height = nsl::GetU32(main + 36);
    for (uint32_t i = 0; i < 4; ++i)
        m_mainHeader.reserved[i] = nsl::GetU32(main + 40 + 4 * i);
    AscendChunk();

    // The stream lists.
    uint32_t nStream = 0;
    while (DescendChunk(FourCC("LIST")) == 0)
    {
        if (ReadChunk(type, 4) == 4 && nsl::GetU32(type) == FourCC("strl"))
        {
            ReadStreamList(nStream);
            // Counted for refused streams too: the digits in a "movi" chunk identifier number the
            // stream lists by their place in the header.
            ++nStream;
        }
        AscendChunk();
    }
    // Out of "hdrl" to the "movi" list of the first segment.
    if (AscendChunk() != 0 || FindMovi() != 0)
        return false;
    // The first byte after the "movi" type word, where the search of both streams begins.
    const uint64_t nMovi = m_pFile->GetPosition();
    m_nCurrentFrame = 0;
    m_nAudioPosition = 0;
    // Entry i holds the position from which the search for frame i starts and the sound samples
    // passed before it. This first entry must exist before any seek, as SeekFrameIndex extends the
    // table from its last one.
    FrameEntry first = {nMovi, 0};
    if (m_arrayFrames.Add(first) < 0)
        return false;
    if (m_pVideoStream != nullptr)
    {
        m_pVideoStream->searchPosition = nMovi;
        OpenDecompressor();
    }
    if (m_pAudioStream != nullptr)
    {
        m_pAudioStream->searchPosition = nMovi;
        // Sound that cannot be converted costs the clip only its sound. With the pointer cleared,
        // StreamOfChunk no longer reports its chunks.
        if (!OpenAudioConversion())
        {
            delete m_pAudioStream;
            m_pAudioStream = nullptr;
        }
    }
    // Runs after the streams are settled, because it sorts the index entries with StreamOfChunk,
    // and while the stack still holds the RIFF chunk and "movi".
    ReadIndex();
    m_pFile->Seek(static_cast<int64_t>(nMovi), KSystem::KFileInterface::seekBegin);
    return true;
}

// Reads one "strl" list into a new record, taking the first "strh" and the first "strf" of
// acceptable size in whichever order they come. The record is owned here until an accept method
// keeps it; otherwise it is deleted at the end.
void KGLWindowsAVIReader::ReadStreamList(uint32_t nNumber)
{
    KGLAVIStreamRecord *pStream = new (std::nothrow) KGLAVIStreamRecord();
    if (pStream == nullptr)
        return;
    pStream->number = nNumber;
    bool bHeader = false;
    bool bFormat = false;
    while (DescendChunk() == 0)
    {
        const uint32_t nSize = static_cast<uint32_t>(GetChunkSize());
        if (IsChunkID("strh") && !bHeader)
        {
            // Zeroed, so a short stream header leaves its missing fields at 0.
            uint8_t body[kStreamHeaderBytes] = {};
            ReadChunk(body, kStreamHeaderBytes);
            pStream->fcc = FourCC("strh");
            pStream->cb = nSize;
            pStream->fccType = nsl::GetU32(body);
            pStream->fccHandler = nsl::GetU32(body + 4);
            pStream->flags = nsl::GetU32(body + 8);
            pStream->priority = nsl::GetU16(body + 12);
            pStream->language = nsl::GetU16(body + 14);
            pStream->initialFrames = nsl::GetU32(body + 16);
            pStream->scale = nsl::GetU32(body + 20);
            pStream->rate = nsl::GetU32(body + 24);
            pStream->start = nsl::GetU32(body + 28);
            pStream->length = nsl::GetU32(body + 32);
            pStream->suggestedBufferSize = nsl::GetU32(body + 36);
            pStream->quality = nsl::GetU32(body + 40);
            pStream->sampleSize = nsl::GetU32(body + 44);
            for (int i = 0; i < 4; ++i)
                pStream->frame[i] = static_cast<int16_t>(nsl::GetU16(body + 48 + 2 * i));
            bHeader = true;
        }
        else if (IsChunkID("strf") && !bFormat && nSize <= kMaxFormatBytes)
        {
            // The bytes the file holds of it; a short one is refused below.
            if (pStream->format.Resize(nSize) == 0)
                pStream->format.Resize(ReadChunk(pStream->format.GetBuffer(), nSize));
            bFormat = true;
        }
        AscendChunk();
    }
    bool bKept = false;
    if (bHeader && bFormat)
    {
        // A refused stream leaves the member null, so a later stream of the same type can still be
        // accepted; once one is kept, further ones are dropped.
        if (pStream->fccType == FourCC("vids") && m_pVideoStream == nullptr)
            bKept = AcceptVideoStream(pStream);
        else if (pStream->fccType == FourCC("auds") && m_pAudioStream == nullptr)
            bKept = AcceptAudioStream(pStream);
    }
    if (!bKept)
        delete pStream;
}

// Checks the format and, on success, takes over the record and sets the source and output headers.
// On failure no member has changed and the caller still owns the record.
bool KGLWindowsAVIReader::AcceptVideoStream(KGLAVIStreamRecord *pStream)
{
    if (pStream->format.GetLength() < KGLAVIBitmapHeader::kSize)
        return false;
    KGLAVIBitmapHeader source;
    source.Read(pStream->format.GetBuffer());
    // A width of zero or less becomes 0 and is refused just below. A negative height is valid and
    // marks a top-down picture, so only its magnitude is checked.
    const uint32_t nWidth = source.width > 0 ? uint32_t(source.width) : 0;
    const uint32_t nHeight = Magnitude(source.height);
    if (nWidth < 1 || nWidth > kglMaxImageSide || nHeight < 1 || nHeight > kglMaxImageSide)
        return false;
    // A compressed stream is decompressed to 24 bits.
    const uint32_t nBits = source.compression != 0 ? 24 : source.bitCount;
    if (nBits == 0 || nBits > 32)
        return false;
    // Multiplied in 64 bits before the limit is applied, so the later narrowing of sizeImage works
    // on a checked number. At 320 by 240 and 24 bits this is 960 * 240 = 230400 bytes.
    const uint64_t nBytes = DibPitch(nBits, nWidth) * nHeight;
    if (nBytes > kglMaxImageBytes)
        return false;
    m_videoSource = source;
    m_videoOutput = KGLAVIBitmapHeader{};
    m_videoOutput.size = KGLAVIBitmapHeader::kSize;
    m_videoOutput.width = static_cast<int32_t>(nWidth);
    // Positive even for a top-down source, so decompressed pictures come out bottom-up.
    // DecodeFrame relies on this when it puts this header in place of the source's.
    m_videoOutput.height = static_cast<int32_t>(nHeight);
    m_videoOutput.planes = 1;
    m_videoOutput.bitCount = static_cast<uint16_t>(nBits);
    m_videoOutput.compression = 0;
    m_videoOutput.sizeImage = static_cast<uint32_t>(nBytes);
    m_pVideoStream = pStream;
    return true;
}

bool KGLWindowsAVIReader::AcceptAudioStream(KGLAVIStreamRecord *pStream)
{
    const uint32_t nBytes = pStream->format.GetLength();
    if (nBytes < 16)
        return false;
    // A 16-byte record has no extra bytes; the record is copied with the
    // extra bytes it declares, which must lie inside the chunk.
    uint8_t *pFormat = pStream->format.GetBuffer();
    const uint32_t nExtra = nBytes >= KGLWaveFormat::kSize ? nsl::GetU16(pFormat + 16) : 0;
    // With a chunk of kSize + 10 bytes, nExtra may be up to 10. A shorter record, which ends
    // before the extra-size field, has nExtra 0 and passes.
    if (KGLWaveFormat::kSize + nExtra > (nBytes > KGLWaveFormat::kSize ? nBytes : KGLWaveFormat::kSize))
        return false;
    // Cuts off bytes beyond the declared extra ones, or extends a short record to full size.
    if (pStream->format.Resize(KGLWaveFormat::kSize + nExtra) != 0)
        return false;
    // Taken again, as the old pointer may not outlast the Resize. The extra-size field is then
    // written, because a record that was just extended had none.
    pFormat = pStream->format.GetBuffer();
    nsl::PutU16(pFormat + 16, static_cast<uint16_t>(nExtra));
    KGLWaveFormat source;
    source.Read(pFormat);
    if (source.samplesPerSec == 0 || source.channels == 0)
        return false;
    if (source.formatTag == KGLWaveFormat::tagPCM)
    {
        const uint16_t bits = source.bitsPerSample;
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return false;
        // Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes. The header's own value is replaced, since
        // byte counts are divided by this block to obtain samples.
        const uint32_t nBlock = uint32_t(source.channels) * bits / 8;
        // The block of PCM follows from its channels and width.
        source.blockAlign = static_cast<uint16_t>(nBlock);
    }
    else if (source.blockAlign == 0)
        return false;
    m_audioSource = source;
    m_pAudioStream = pStream;
    return true;
}

bool KGLWindowsAVIReader::OpenAudioConversion()
{
    KGLAVIStreamRecord *pStream = m_pAudioStream;
    if (m_acm.Open(pStream->format.GetBuffer(), pStream->format.GetLength()) != 0)
        return false;
    m_audioOutput = m_acm.GetDestinationFormat();
    // Sound that needs no conversion is handed on in its source layout, where one block is one
    // sample across all channels, hence the count of 1 below.
    if (!m_acm.IsConverting())
    {
        m_audioOutput.blockAlign = m_audioSource.blockAlign;
        m_audioOutput.avgBytesPerSec = m_audioSource.blockAlign * m_audioSource.samplesPerSec;
        m_nSamplesPerSourceBlock = 1;
        return true;
    }
    // The samples one source block gives, so that the sound passed while
    // scanning for frames counts in samples.
    const uint32_t nOut = m_acm.DestinationSizeOf(m_audioSource.blockAlign);
    // If one source block turns into 4608 bytes and an output sample takes 4, the block counts as
    // 1152 samples. The test avoids a division by zero, and the return below then refuses such a
    // format.
    m_nSamplesPerSourceBlock = m_audioOutput.blockAlign != 0 ? nOut / m_audioOutput.blockAlign : 0;
    return m_audioOutput.blockAlign != 0;
}

void KGLWindowsAVIReader::OpenDecompressor()
{
    if (m_videoSource.compression == 0)
        return;
    // The platform reads the source record with whatever follows it in the
    // "strf" chunk; the stored copy is aligned.
    BITMAPINFOHEADER *pSource = reinterpret_cast<BITMAPINFOHEADER *>(m_pVideoStream->format.GetBuffer());
    BITMAPINFOHEADER output = PlatformHeader(m_videoOutput);
    // The handler code from the stream header is the first hint. The two formats let the platform
    // choose a decompressor that can turn one into the other.
    HIC hic = ICLocate(ICTYPE_VIDEO, m_pVideoStream->fccHandler, pSource, &output, ICMODE_DECOMPRESS);
    if (hic == nullptr)
        return;
    m_hDecompressor = hic;
    // The handle is kept even when this fails: Close still has to release it, and DecodeFrame sees
    // the lowered flag and refuses the frames.
    m_bDecompressing = ICDecompressBegin(hic, pSource, &output) == ICERR_OK;
}

void KGLWindowsAVIReader::ReadIndex()
{
    // The legacy index follows the first "movi" list in its segment.
    if (m_arrayChunks.GetLength() != 2)
        return;
    // Copied before the list is closed, since its position is needed to return to it.
    const ChunkEntry movi = m_arrayChunks[1];
    AscendChunk();
    const bool bFound = DescendChunk(FourCC("idx1")) == 0;
    if (bFound)
    {
        const uint64_t nAt = m_pFile->GetPosition();
        const uint64_t nLength = m_pFile->GetLength();
        const uint64_t nLeft = nLength > nAt ? nLength - nAt : 0;
        const uint64_t nSize = GetChunkSize();
        // The declared size is compared with the bytes left in the file and with the limit before
        // anything is allocated from it.
        if (nSize <= nLeft && nSize <= kMaxIndexBytes)
        {
            // An incomplete last entry is dropped: 40 bytes give 2 entries.
            const uint32_t nEntries = static_cast<uint32_t>(nSize / kIndexEntryBytes);
            KSystem::KArray<uint8_t> bytes;
            if (nEntries != 0 && bytes.Resize(nEntries * kIndexEntryBytes) == 0 && m_arrayIndex.Resize(nEntries) == 0)
            {
                const uint32_t nRead = ReadChunk(bytes.GetBuffer(), nEntries * kIndexEntryBytes) / kIndexEntryBytes;
                // Shrunk to the entries actually read, so no unfilled one can be consulted.
                m_arrayIndex.Resize(nRead);
                for (uint32_t i = 0; i < nRead; ++i)
                {
                    const uint8_t *p = bytes.GetBuffer() + i * kIndexEntryBytes;
                    IndexEntry &entry = m_arrayIndex[i];
                    entry.id = nsl::GetU32(p);
                    entry.flags = nsl::GetU32(p + 4);
                    entry.offset = nsl::GetU32(p + 8);
                    entry.size = nsl::GetU32(p + 12);
                    // Records which index entries belong to the video stream, in file order. Video
                    // frame k is described by m_arrayIndex[m_arrayVideoEntries[k]], which is how
                    // SeekFrame finds the key flags.
                    if (StreamOfChunk(entry.id) == 1 && m_arrayVideoEntries.Add(i) < 0)
                        break;
                }
            }
        }
        AscendChunk();
    }
    // Back into "movi".
    m_pFile->Seek(static_cast<int64_t>(movi.position - 8), KSystem::KFileInterface::seekBegin);
    // Descending again from the list's header, eight bytes before its body, restores the stack
    // entry that was popped. The second seek steps over the four-byte type word.
    if (DescendChunk(FourCC("LIST")) == 0)
        m_pFile->Seek(static_cast<int64_t>(movi.position + 4), KSystem::KFileInterface::seekBegin);
}

// Stream chunks ------------------------------------------------------------------

int KGLWindowsAVIReader::StreamOfChunk(uint32_t nId) const
{
    // Returns 1 for a chunk of the video stream, 2 for one of the audio stream and 0 for anything
    // else. The names without two leading hexadecimal digits, such as "JUNK" or "LIST", end here.
    const int nNumber = StreamNumber(nId);
    if (nNumber < 0)
        return 0;
    const uint32_t nKind = ChunkKind(nId);
    if (m_pVideoStream != nullptr && uint32_t(nNumber) == m_pVideoStream->number &&
        (nKind == kKindCompressed || nKind == kKindUncompressed))
        return 1;
    if (m_pAudioStream != nullptr && uint32_t(nNumber) == m_pAudioStream->number && nKind == kKindWave)
        return 2;
    return 0;
}

// Finds the next chunk of pStream from its searchPosition, crossing into later segments where
// needed. On success the chunk is left open on the stack with the file at its body, and the caller
// must close it and advance searchPosition. If pCounter is given, it receives the total bytes of
// pOther's chunks passed on the way.
int KGLWindowsAVIReader::FindStreamChunk(KGLAVIStreamRecord *pStream, KGLAVIStreamRecord *pOther, uint64_t *pCounter)
{
    if (m_pFile == nullptr || pStream == nullptr)
        return 1;
    const int nWanted = pStream == m_pVideoStream ? 1 : 2;
    // A missing other stream becomes -1, which no result of StreamOfChunk equals, so nothing is
    // counted.
    const int nOther = pOther == nullptr ? -1 : (pOther == m_pVideoStream ? 1 : 2);
    // Into the segment of the search position, unless the reader stands in
    // its "movi" list already.
    const int nSegment = SegmentOf(pStream->searchPosition);
    if (nSegment < 0)
        return 1;
    const uint64_t nSegmentStart = m_arrayRiff[nSegment];
    // The stack can be reused only when it is exactly two deep and its RIFF body starts eight
    // bytes after this segment's header. After the other stream has moved to a different segment,
    // or a search has run off the end, it is rebuilt from empty.
    if (m_arrayChunks.GetLength() != 2 || m_arrayChunks[0].position != nSegmentStart + 8)
    {
        m_arrayChunks.RemoveAll();
        m_pFile->Seek(static_cast<int64_t>(nSegmentStart), KSystem::KFileInterface::seekBegin);
        if (EnterNextRiff() != 0)
            return 1;
    }
    // The two streams share one file position, so each search first returns to its own.
    if (m_pFile->Seek(static_cast<int64_t>(pStream->searchPosition), KSystem::KFileInterface::seekBegin) !=
        pStream->searchPosition)
        return 1;
    if (pCounter != nullptr)
        *pCounter = 0;
    for (;;)
    {
        if (DescendChunk() == 0)
        {
            const int nKind = StreamOfChunk(GetChunkID());
            if (nKind == nWanted)
                return 0;
            if (nKind == nOther && pCounter != nullptr)
                *pCounter += GetChunkSize();
            AscendChunk();
            continue;
        }
        // The end of this "movi" list: on into the next segment's.
        if (m_arrayChunks.GetLength() != 2)
            return 1;
        // Closes "movi" and then the RIFF chunk, which leaves the file at the next segment's
        // header and the stack empty, as EnterNextRiff needs.
        AscendChunk();
        AscendChunk();
        if (EnterNextRiff() != 0)
            return 1;
    }
}

// Finds the stream's next chunk, copies its bytes and moves searchPosition behind it. A chunk cut
// short by the end of the file still succeeds with the bytes that are there, so callers must go by
// the array's length.
int KGLWindowsAVIReader::LoadStreamChunk(KSystem::KArray<uint8_t> &chunk, KGLAVIStreamRecord *pStream,
                                         KGLAVIStreamRecord *pOther, uint64_t *pCounter)
{
    if (FindStreamChunk(pStream, pOther, pCounter) != 0)
        return 1;
    // The bytes the file holds of the chunk, at most kMaxChunkBytes.
    const uint64_t nAt = m_pFile->GetPosition();
    const uint64_t nLength = m_pFile->GetLength();
    uint64_t nSize = GetChunkSize();
    // A chunk that declares 5000 bytes with 1200 left in the file is cut to 1200 before the buffer
    // is sized.
    if (nLength < nAt + nSize)
        nSize = nLength > nAt ? nLength - nAt : 0;
    if (nSize > kMaxChunkBytes)
        nSize = kMaxChunkBytes;
    int result = 0;
    if (chunk.Resize(static_cast<uint32_t>(nSize)) != 0)
        result = 1;
    else
        chunk.Resize(ReadChunk(chunk.GetBuffer(), static_cast<uint32_t>(nSize)));
    // Skips the whole declared chunk even when only part of it was copied or the buffer could not
    // be made, so the next call goes on to the following chunk.
    AscendChunk();
    pStream->searchPosition = m_pFile->GetPosition();
    return result;
}

// Video --------------------------------------------------------------------------

bool KGLWindowsAVIReader::GetVideoSourceFormat(KGLAVIBitmapHeader &header) const
{
    if (m_pVideoStream == nullptr)
        return false;
    header = m_videoSource;
    return true;
}

int KGLWindowsAVIReader::GetImageFormat(KGLImageInfo *pInfo)
{
    if (pInfo == nullptr || m_pVideoStream == nullptr)
        return 1;
    // Describes the picture after decoding, not the stored one: a compressed stream shows 24 bits
    // here, and the height is positive even for a top-down source.
    const uint32_t nBits = m_videoOutput.bitCount;
    *pInfo = KGLImageInfo();
    pInfo->format = nBits == 32 ? formatARGB : formatRGB;
    pInfo->depth = nBits;
    pInfo->width = m_videoOutput.width;
    pInfo->height = m_videoOutput.height;
    pInfo->pitchPixel = static_cast<int32_t>((nBits + 7) / 8);
    pInfo->pitchLine = static_cast<int32_t>(DibPitch(nBits, static_cast<uint32_t>(m_videoOutput.width)));
    return 0;
}

int KGLWindowsAVIReader::GetVideoOptinalInfo(KGLMediaOptionalInfo *pInfo)
{
    if (pInfo == nullptr)
        return 1;
    pInfo->m_nFlags = 0;
    return 0;
}

uint64_t KGLWindowsAVIReader::GetVideoLength()
{
    if (m_pFile == nullptr)
        return 0;
    // The stream's own count takes precedence; the total in the main header serves when there is
    // no video stream.
    return m_pVideoStream != nullptr ? m_pVideoStream->length : m_mainHeader.totalFrames;
}

int64_t KGLWindowsAVIReader::GetVideoDuration()
{
    // Microseconds to milliseconds, rounded down: 250 frames of 40000 microseconds last 10000
    // milliseconds.
    return static_cast<int64_t>(GetVideoLength() * m_mainHeader.microSecPerFrame / 1000);
}

// Turns one chunk into pixels in the caller's format. Data of a decompressor goes through
// m_arrayDecoded first, otherwise the chunk itself is taken as the DIB; either is then wrapped in
// an image buffer and converted into pPixels.
int KGLWindowsAVIReader::DecodeFrame(const KGLImageInfo *pInfo, void *pPixels, KSystem::KArray<uint8_t> &chunk)
{
    KGLAVIBitmapHeader frame = m_videoSource;
    const uint8_t *pData = chunk.GetBuffer();
    uint64_t nData = chunk.GetLength();
    if (m_hDecompressor != nullptr)
    {
        // Decompressors work in blocks: a picture whose sides are no multiple
        // of their block is written past its last line on either side (the
        // lines below the picture come before it in a bottom-up DIB), so
        // the frame lies between margins of four lines.
        const uint32_t nMargin =
            static_cast<uint32_t>(4 * DibPitch(m_videoOutput.bitCount, uint32_t(m_videoOutput.width) + 4) + 64);
        // At 24 bits and a width of 320 the margin is 4 * 972 + 64 = 3952 bytes, added before and
        // after the picture. An empty chunk holds nothing to decompress and fails the frame.
        if (!m_bDecompressing || chunk.GetLength() == 0 ||
            m_arrayDecoded.Resize(m_videoOutput.sizeImage + 2 * nMargin) != 0)
            return 1;
        if (IsCinepak(m_videoSource.compression) &&
            !IsSoundCinepakFrame(chunk.GetBuffer(), chunk.GetLength(), static_cast<uint32_t>(m_videoOutput.width),
                                 static_cast<uint32_t>(m_videoOutput.height)))
            return 1;
        // The stored source record carries this frame's size.
        nsl::PutU32(m_pVideoStream->format.GetBuffer() + 20, chunk.GetLength());
        BITMAPINFOHEADER output = PlatformHeader(m_videoOutput);
        DecompressCall call = {static_cast<HIC>(m_hDecompressor),
                               reinterpret_cast<BITMAPINFOHEADER *>(m_pVideoStream->format.GetBuffer()),
                               chunk.GetBuffer(),
                               &output,
                               m_arrayDecoded.GetBuffer() + nMargin,
                               static_cast<DWORD>(ICERR_ERROR)};
        // A fault inside the decompressor fails the frame.
        if (nslGuardedCall(&RunDecompress, &call) != 0 || call.result != static_cast<DWORD>(ICERR_OK))
            return 1;
        // From here on the output header describes the data, in place of the source header, and
        // the data starts behind the leading margin.
        frame = m_videoOutput;
        pData = m_arrayDecoded.GetBuffer() + nMargin;
        nData = m_videoOutput.sizeImage;
    }
    const uint32_t nBits = frame.bitCount;
    if (nBits != 8 && nBits != 16 && nBits != 24 && nBits != 32)
        return 1;
    const uint32_t nWidth = static_cast<uint32_t>(m_videoOutput.width);
    const uint32_t nHeight = static_cast<uint32_t>(m_videoOutput.height);
    const uint64_t nPitch = DibPitch(nBits, nWidth);
    // Counts whole lines only. At a pitch of 960 with 240 lines, 96000 bytes hold 100 lines, and
    // the picture is converted from those alone. The pitch cannot be 0, as the depth is at least 8
    // and the width at least 1.
    const uint64_t nPresent = nData / nPitch;
    const uint32_t nLines = static_cast<uint32_t>(nPresent < nHeight ? nPresent : nHeight);
    if (nLines == 0)
        return 1;
    KGLImageInfo sourceInfo;
    sourceInfo.format = nBits == 32 ? formatARGB : formatRGB;
    sourceInfo.depth = nBits;
    sourceInfo.width = static_cast<int32_t>(nWidth);
    sourceInfo.height = static_cast<int32_t>(nLines);
    sourceInfo.pitchPixel = static_cast<int32_t>(nBits / 8);
    KGLImageBuffer source;
    kglInitImageBuffer(&source, &sourceInfo);
    // A bottom-up DIB starts with the bottom line: its lines present are the
    // picture's lowest.  A top-down one (negative height) is read as it is.
    int y = 0;
    if (frame.height > 0)
    {
        source.pitchLine = -static_cast<int32_t>(nPitch);
        // Points at the last line present, the highest one of the picture, and the negative pitch
        // walks down the picture from there. With 100 lines of 960 bytes that is offset 95040, and
        // y becomes 240 - 100 = 140.
        source.ptrBuffer = const_cast<uint8_t *>(pData) + (nLines - 1) * nPitch;
        y = static_cast<int>(nHeight - nLines);
    }
    else
    {
        source.pitchLine = static_cast<int32_t>(nPitch);
        source.ptrBuffer = const_cast<uint8_t *>(pData);
    }
    KGLImageBuffer target;
    kglInitImageBuffer(&target, pInfo);
    target.ptrBuffer = static_cast<uint8_t *>(pPixels);
    return kglConvertImageBuffer(&target, &source, 0, y, nullptr) == 0 ? 0 : 1;
}

uint32_t KGLWindowsAVIReader::AudioBlockAlign() const
{
    return m_pAudioStream != nullptr ? m_audioSource.blockAlign : 0;
}

// Partial blocks are dropped, since the division comes first: 4410 bytes in blocks of 4 with one
// sample each count as 1102 samples.
uint64_t KGLWindowsAVIReader::SamplesOfBytes(uint64_t nBytes) const
{
    const uint32_t nBlock = AudioBlockAlign();
    return nBlock != 0 ? nBytes / nBlock * m_nSamplesPerSourceBlock : 0;
}

int KGLWindowsAVIReader::ReadFrame(const KGLImageInfo *pInfo, void *pPixels)
{
    if (m_pVideoStream == nullptr || pInfo == nullptr || pPixels == nullptr)
        return 1;
    uint64_t nSoundBytes = 0;
    // The bytes of sound passed on the way to the frame are collected here, so the table can tell
    // how much sound lies before each frame.
    if (LoadStreamChunk(m_arrayVideoChunk, m_pVideoStream, m_pAudioStream, &nSoundBytes) != 0 ||
        DecodeFrame(pInfo, pPixels, m_arrayVideoChunk) != 0)
        return 1;
    ++m_nCurrentFrame;
    m_nAudioPosition += SamplesOfBytes(nSoundBytes);
    // Adds an entry only at the table's end. Opening leaves entry 0; reading frame 0 makes the
    // current frame 1 and adds entry 1, while reading frame 0 again later adds nothing.
    if (m_nCurrentFrame >= m_arrayFrames.GetLength())
    {
        FrameEntry entry = {m_pVideoStream->searchPosition, m_nAudioPosition};
        m_arrayFrames.Add(entry);
    }
    return 0;
}

// Looks up where the search for nFrame starts and extends the table if it does not reach that far.
// If the file ends first, the call fails, but the entries found until then remain.
int KGLWindowsAVIReader::SeekFrameIndex(uint64_t &nTarget, uint64_t nFrame, bool bVideo)
{
    if (m_arrayFrames.GetLength() == 0)
        return 1;
    if (nFrame >= m_arrayFrames.GetLength())
    {
        if (m_pVideoStream == nullptr)
            return 1;
        const FrameEntry last = m_arrayFrames[m_arrayFrames.GetLength() - 1];
        // The scan resumes at the last known entry, so the stretch of file already covered is not
        // read again. Each video chunk is stepped over undecoded and yields the entry for the
        // frame after it.
        m_pVideoStream->searchPosition = last.position;
        m_nCurrentFrame = m_arrayFrames.GetLength() - 1;
        m_nAudioPosition = last.audioPosition;
        while (nFrame >= m_arrayFrames.GetLength())
        {
            uint64_t nSoundBytes = 0;
            if (FindStreamChunk(m_pVideoStream, m_pAudioStream, &nSoundBytes) != 0)
                return 1;
            AscendChunk();
            m_pVideoStream->searchPosition = m_pFile->GetPosition();
            ++m_nCurrentFrame;
            m_nAudioPosition += SamplesOfBytes(nSoundBytes);
            FrameEntry entry = {m_pVideoStream->searchPosition, m_nAudioPosition};
            if (m_arrayFrames.Add(entry) < 0)
                return 1;
        }
    }
    const FrameEntry &entry = m_arrayFrames[static_cast<uint32_t>(nFrame)];
    nTarget = entry.position;
    // The sound passed belongs to the video's place in the table: only a
    // move of the video changes it.
    if (bVideo)
        m_nAudioPosition = entry.audioPosition;
    return 0;
}

// Moves the video so that the next ReadFrame delivers nFrame. When the index shows that nFrame
// depends on an earlier key frame, the frames between are decoded first, because the decompressor
// builds each one on the picture before it.
int KGLWindowsAVIReader::SeekFrame(uint64_t nFrame)
{
    if (m_pVideoStream == nullptr)
        return 1;
    if (nFrame == m_nCurrentFrame)
        return 0;
    // The current frame and the table's indices are 32 bits wide, so larger numbers are refused
    // before they are narrowed.
    if (nFrame > 0xFFFFFFFEull)
        return 1;
    const uint32_t nEntries = m_arrayVideoEntries.GetLength();
    // The index is used only if it covers the frame and its first video entry is a key frame. The
    // walk back below therefore ends at a key frame at the latest at entry 0.
    if (m_arrayIndex.GetLength() != 0 && nEntries != 0 && nFrame > 0 && nFrame < nEntries &&
        (m_arrayIndex[m_arrayVideoEntries[0]].flags & indexKeyFrame) != 0)
    {
        uint32_t nKey = static_cast<uint32_t>(nFrame);
        while (nKey > 0 && (m_arrayIndex[m_arrayVideoEntries[nKey]].flags & indexKeyFrame) == 0)
            --nKey;
        if (nKey < nFrame)
        {
            // With key frame 40 and target 50, a reader at frame 45 simply decodes on. From 30 or
            // from 60 it must first go to 40, since what the decompressor holds there does not
            // lead to the target.
            if (nKey > m_nCurrentFrame || nFrame < m_nCurrentFrame)
            {
                if (SeekFrameIndex(m_pVideoStream->searchPosition, nKey, true) != 0)
                    return 1;
                m_nCurrentFrame = nKey;
            }
            KGLImageInfo info;
            info.format = formatRGB;
            info.depth = 32;
            info.width = m_videoOutput.width;
            info.height = m_videoOutput.height;
            KGLImageInfo held;
            const bool bHeld =
                m_imageCatchUp.GetImageInfo(&held) == 0 && held.width == info.width && held.height == info.height;
            // The catch-up pictures are thrown away and only bring the decompressor up to date.
            // The scratch image is kept between seeks and made anew when the size differs.
            if (!bHeld && m_imageCatchUp.CreateBuffer(&info, 0, 1, 0) != 0)
                return 1;
            int result = 0;
            KGLImageInfo locked;
            uint8_t *pPixels = m_imageCatchUp.LockBuffer(&locked, lockWrite, nullptr);
            if (pPixels == nullptr)
                return 1;
            const DWORD nStart = ::GetTickCount();
            // The catch-up is limited in time so that a distant key frame does not stall the
            // caller. The unsigned difference of the tick counts stays right when the counter
            // wraps around.
            while (m_nCurrentFrame < nFrame && result == 0 && ::GetTickCount() - nStart <= kCatchUpMilliseconds)
                result = ReadFrame(&locked, pPixels);
            m_imageCatchUp.UnlockBuffer(lockWrite);
            if (m_nCurrentFrame < nFrame)
            {
                // Reached when time ran out or a frame failed. The reader then jumps straight to
                // the target, and the result of this jump replaces that of the failed frame.
                result = SeekFrameIndex(m_pVideoStream->searchPosition, nFrame, true);
                if (result == 0)
                    m_nCurrentFrame = static_cast<uint32_t>(nFrame);
            }
            return result;
        }
    }
    // The direct move, for a target that is itself a key frame or for which the index gives no
    // help.
    const int result = SeekFrameIndex(m_pVideoStream->searchPosition, nFrame, true);
    if (result == 0)
        m_nCurrentFrame = static_cast<uint32_t>(nFrame);
    return result;
}

// Sound --------------------------------------------------------------------------

int KGLWindowsAVIReader::GetAudioFormat(KGLSoundFormat *pFormat)
{
    if (pFormat == nullptr || m_pAudioStream == nullptr)
        return 1;
    pFormat->format = KGLSoundFormat::formatPCM;
    pFormat->frequency = m_audioOutput.samplesPerSec;
    pFormat->channels = m_audioOutput.channels;
    pFormat->bitsPerSample = m_audioOutput.bitsPerSample;
    return 0;
}

int KGLWindowsAVIReader::GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo)
{
    if (pInfo == nullptr)
        return 1;
    pInfo->m_nFlags = 0;
    return 0;
}

uint64_t KGLWindowsAVIReader::GetAudioLength()
{
    if (m_pAudioStream == nullptr)
        return 0;
    // The header counts in its own units of scale / rate seconds (for PCM
    // one sample; for compressed sound often one block): turned into
    // samples of the output.
    const KGLAVIStreamRecord &stream = *m_pAudioStream;
    // Without usable units the header's count is passed on unchanged.
    if (stream.scale == 0 || stream.rate == 0)
        return stream.length;
    // For 100 units with scale 1152 and rate 44100 this is about 2.612 seconds, or 115200 samples
    // at an output rate of 44100. The added half rounds to the nearest sample.
    const double seconds = double(stream.length) * stream.scale / stream.rate;
    return static_cast<uint64_t>(seconds * m_audioOutput.samplesPerSec + 0.5);
}

// The converted bytes are not returned but collect in the converter's output queue, which
// ReadAudio empties.
void KGLWindowsAVIReader::ConvertSound(const uint8_t *pBytes, uint32_t nBytes)
{
    if (nBytes != 0)
        m_acm.Convert(pBytes, nBytes);
}

// Fills the buffer from the queue of converted sound, loading and converting another chunk each
// time the queue is empty. Returns the samples delivered, fewer than asked for at the end of the
// stream.
uint32_t KGLWindowsAVIReader::ReadAudio(void *pBuffer, uint32_t nSamples)
{
    if (m_pAudioStream == nullptr || pBuffer == nullptr)
        return 0;
    const uint32_t nBlock = m_audioOutput.blockAlign;
    uint32_t nWanted = ReadByteCount(nSamples, nBlock);
    if (nWanted == 0)
        return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nDelivered = 0;
    KSystem::KQueueBuffer &decoded = m_acm.GetOutput();
    KSystem::KArray<uint8_t> &chunk = m_arraySoundChunk;
    while (nWanted != 0)
    {
        // Sound left over from an earlier call is delivered before a new chunk is loaded, which
        // keeps the samples in order across calls.
        if (decoded.GetLength() != 0)
        {
            const uint32_t n = decoded.Read(pOut, nWanted);
            if (n == 0)
                break;
            pOut += n;
            nDelivered += n;
            nWanted -= n;
            continue;
        }
        // A chunk that converts to nothing just leads to another pass, so the loop ends when the
        // request is met or no further chunk can be loaded.
        if (LoadStreamChunk(chunk, m_pAudioStream, nullptr, nullptr) != 0)
            break;
        ConvertSound(chunk.GetBuffer(), chunk.GetLength());
    }
    return nDelivered / nBlock;
}

// Sets the place in the file from which ReadAudio loads next. The place is as coarse as a table
// entry or a sound chunk, so reading may resume somewhat before the requested sample.
int KGLWindowsAVIReader::SeekAudio(uint64_t nSample)
{
    if (m_pAudioStream == nullptr || m_arrayFrames.GetLength() == 0)
        return 1;
    const uint64_t nLength = GetVideoLength();
    const int64_t nDuration = GetVideoDuration();
    if (m_pVideoStream != nullptr && nLength != 0 && nDuration > 0)
    {
        // The frame whose interval holds the sample (computed in floating
        // point: the products of large counts pass 64 bits).
        const double ms = double(nSample) * 1000.0 / m_audioSource.samplesPerSec;
        // Sample 88200 at 44100 per second lies at 2000 milliseconds; with 250 frames in 10000
        // milliseconds that is frame 50. Larger results are capped at the frame count.
        double frame = ms * double(nLength) / double(nDuration);
        if (frame > double(nLength))
            frame = double(nLength);
        // Frames past the end of the file leave the table at the last one
        // found.
        uint64_t nPosition = 0;
        // Called to extend the table up to the frame; the position it returns is not used, as the
        // entry is chosen below.
        SeekFrameIndex(nPosition, static_cast<uint64_t>(frame), false);
        uint32_t nEntry = m_arrayFrames.GetLength() - 1;
        if (uint64_t(frame) < nEntry)
            nEntry = static_cast<uint32_t>(frame);
        // Frame times are only an estimate of where the sound lies, so the walk goes back to an
        // entry with fewer samples before it than nSample, or to entry 0.
        while (nEntry > 0 && m_arrayFrames[nEntry].audioPosition >= nSample)
            --nEntry;
        m_pAudioStream->searchPosition = m_arrayFrames[nEntry].position;
    }
    else
    {
        // No frames to go by: scan the sound chunks from the start, to the
        // one that holds the sample.
        m_pAudioStream->searchPosition = m_arrayFrames[0].position;
        uint64_t nPassed = 0;
        while (FindStreamChunk(m_pAudioStream, nullptr, nullptr) == 0)
        {
            // The start of the chunk's header, eight bytes before the body where the file now
            // stands. It has to be taken before the chunk is closed, and it makes the next search
            // find this same chunk again.
            const uint64_t nChunkStart = m_pFile->GetPosition() - 8;
            const uint64_t nChunkSamples = SamplesOfBytes(GetChunkSize());
            // With chunks of 1000 samples and sample 2500, two chunks are passed and the third is
            // chosen, as 2000 + 1000 exceeds 2500.
            if (nPassed + nChunkSamples > nSample)
            {
                AscendChunk();
                m_pAudioStream->searchPosition = nChunkStart;
                break;
            }
            nPassed += nChunkSamples;
            AscendChunk();
            m_pAudioStream->searchPosition = m_pFile->GetPosition();
        }
    }
    // ReadAudio empties the converter's queue before it loads from the new position, so what was
    // converted at the old place has to go first.
    m_acm.Reset();
    return 0;
}

} // namespace KovaraGL
