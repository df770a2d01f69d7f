// Icon, cursor and bitmap files.
//
// All structures are read and written field by field, little-endian.  Sizes
// taken from a file are computed in 64 bits and must fit in the bytes the
// file holds after the current position (or, for an image, after its
// offset), so a damaged file gives a message and never a large allocation.
#include "base/nwin32_icon_file.h"

#include "base/nsl_little_endian.h"
#include "base/system/nsl_file_object.h"

#include <cstring>
#include <new>

// Holds a set of icon images in memory, filled from an icon or bitmap file and written back as an
// icon file. Two parallel arrays carry the state: directory entries in m_entries and image bytes
// in m_images, with one index naming the same image in both. The readers empty the arrays first,
// check sizes against the file, and pass each image through AddImage, which fills both arrays or
// neither. A bitmap is first rebuilt as an icon image with a mask. The writer recomputes sizes and
// offsets from the held bytes, so these fields in stored entries need not be current.
NSL_IMPLEMENT_RUNTIME_CLASS(NWin32IconFile, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NWin32IconFile::NImageEntry, NStreamBuffer)

namespace {

using nsl::GetU16;
using nsl::GetU32;
using nsl::PutU16;
using nsl::PutU32;

// The readers, AddImage and the writer return one of these static texts on failure and null on
// success, so a caller tests for null and must not free the result.
const char kHeaderUnreadable[] = "ファイルヘッダを読み込めませんでした。";
const char kNotIconFile[] = "アイコンファイルではありません。";
const char kEntriesUnreadable[] = "アイコンエントリテーブルを読み込めませんでした。";
const char kImageUnreadable[] = "画像データの読み込みに失敗しました。";
const char kFileHeaderFailed[] = "ファイルヘッダの読み込みに失敗しました。";
const char kNotBitmapFile[] = "ビットマップファイルではありません。";
const char kInfoHeaderFailed[] = "ビットマップヘッダの読み込みに失敗しました。";
const char kBadBitmap[] = "有効なビットマップではありません。";
const char kPaletteFailed[] = "パレットテーブルの読み込みに失敗しました。";
const char kBitsFailed[] = "ビットマップの読み込みに失敗しました。";
const char kNoIconData[] = "アイコンデータがありません。";
const char kHeaderWriteFailed[] = "ファイルヘッダの書き出しに失敗しました。";
const char kEntryWriteFailed[] = "アイコンエントリの書き出しに失敗しました。";
const char kImageWriteFailed[] = "画像データの書き出しに失敗しました。";

// Sizes of the structures as stored in the file. They are spelled out because the code works on
// byte buffers, where the padding of a C++ struct plays no part.
constexpr uint32_t kIconHeaderSize = 6;
constexpr uint32_t kIconEntrySize = 16;
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint16_t kBitmapType = 0x4D42;  // "BM"
constexpr uint32_t kMaxImages = 0xFFFF;

// The bytes the file holds after its current position.
uint64_t Remaining(NSLFileObject *pFile)
{
    // A position at or past the end gives 0; a plain subtraction would wrap to a huge unsigned
    // count and let every size check pass.
    const uint64_t nLength = pFile->GetLargeLength();
    const uint64_t nPosition = pFile->GetLargePosition();
    return nPosition < nLength ? nLength - nPosition : 0;
}

// Reads exactly n bytes, which must lie within the rest of the file.
bool ReadExactly(NSLFileObject *pFile, void *pBuffer, uint64_t nBytes)
{
    if (nBytes > Remaining(pFile))
        return false;
    // The cast loses nothing as long as the callers keep nBytes within 32 bits; ReadBitmapFile
    // does so by limiting nTotal, which includes the palette and the colour bits. A short read
    // counts as failure.
    return pFile->Read(pBuffer, static_cast<uint32_t>(nBytes)) == nBytes;
}

// p must hold kIconEntrySize bytes. The field offsets have to stay the same as in FormatEntry,
// which is the exact inverse.
void ParseEntry(const uint8_t *p, NWin32IconFile::ICON_ENTRY *pEntry)
{
    pEntry->bWidth = p[0];
    pEntry->bHeight = p[1];
    pEntry->bColorCount = p[2];
    pEntry->bReserved = p[3];
    pEntry->wPlanes = GetU16(p + 4);
    pEntry->wBitCount = GetU16(p + 6);
    pEntry->dwBytesInRes = GetU32(p + 8);
    pEntry->dwImageOffset = GetU32(p + 12);
}

void FormatEntry(const NWin32IconFile::ICON_ENTRY &entry, uint8_t *p)
{
    p[0] = entry.bWidth;
    p[1] = entry.bHeight;
    p[2] = entry.bColorCount;
    p[3] = entry.bReserved;
    PutU16(p + 4, entry.wPlanes);
    PutU16(p + 6, entry.wBitCount);
    PutU32(p + 8, entry.dwBytesInRes);
    PutU32(p + 12, entry.dwImageOffset);
}

// The byte count of rows of nBits-bit pixels, each padded to 32 bits.
uint64_t RowBytes(uint64_t nBits, uint64_t nWidth)
{
    // Adding 31 before the division rounds up to whole 32-bit words. Three 24-bit pixels are 72
    // bits: (72 + 31) / 32 = 3 words, or 12 bytes. The 64-bit parameters keep the product from
    // wrapping for any 32-bit width.
    return (nBits * nWidth + 31) / 32 * 4;
}

} // namespace

NWin32IconFile::NImageEntry::NImageEntry() : m_pImage(nullptr), m_nImageSize(0)
{
}

// Replaces the held bytes with a copy of pBytes, so the caller keeps its own buffer. pBytes must
// not point into this entry's current image, because that is deleted before the copy. Zero bytes
// succeed and leave a null image of size 0.
bool NWin32IconFile::NImageEntry::SetImage(const void *pBytes, uint32_t nBytes)
{
    Delete();
    m_pImage = nullptr;
    m_nImageSize = 0;
    if (nBytes == 0)
        return true;
    // One reservation keeps the image in one block.
    uint8_t *pRoom = PutBuffer(nBytes);
    if (pRoom == nullptr)
        return false;
    std::memcpy(pRoom, pBytes, nBytes);
    CommitBuffer(nBytes);
    uint32_t nHeld = 0;
    m_pImage = GetBuffer(nBytes, &nHeld);
    // m_pImage points straight into the stream buffer, so the full size must be readable from that
    // one address. If fewer bytes are held there, the entry is emptied instead of keeping a
    // partial image.
    if (m_pImage == nullptr || nHeld != nBytes) {
        Delete();
        m_pImage = nullptr;
        return false;
    }
    m_nImageSize = nBytes;
    return true;
}

NWin32IconFile::NWin32IconFile() : m_nReserved(0), m_nType(0), m_nCount(0)
{
}

NWin32IconFile::~NWin32IconFile()
{
    DeleteAllImages();
}

// Empties both arrays together so that their indexes stay paired. The header fields m_nReserved,
// m_nType and m_nCount keep their values.
void NWin32IconFile::DeleteAllImages()
{
    m_entries.RemoveAll();
    m_images.RemoveAll();
}

const NWin32IconFile::ICON_ENTRY *NWin32IconFile::GetIconEntry(uint32_t nIndex) const
{
    return m_entries.GetAt(nIndex);
}

const uint8_t *NWin32IconFile::GetImageData(uint32_t nIndex) const
{
    // Null is returned both for a missing image and for one of zero bytes; the size is 0 in both
    // cases too.
    const NImageEntry *pImage = m_images.GetAt(nIndex);
    return pImage != nullptr ? pImage->GetImage() : nullptr;
}

uint32_t NWin32IconFile::GetImageSize(uint32_t nIndex) const
{
    const NImageEntry *pImage = m_images.GetAt(nIndex);
    return pImage != nullptr ? pImage->GetImageSize() : 0;
}

// Copies the bytes and, when pEntry is given, the entry, so both remain the caller's. Without
// pEntry the entry is derived from the image's own header. m_nCount is not changed here; the
// readers set it.
const char *NWin32IconFile::AddImage(const void *pBytes, uint32_t nBytes, const ICON_ENTRY *pEntry)
{
    ICON_ENTRY *pNewEntry = new (std::nothrow) ICON_ENTRY();
    NImageEntry *pImage = new NImageEntry();
    if (pNewEntry == nullptr || pImage == nullptr || !pImage->SetImage(pBytes, nBytes)) {
        delete pNewEntry;
        delete pImage;
        return kImageUnreadable;
    }
    if (pEntry != nullptr) {
        *pNewEntry = *pEntry;
    } else {
        // The entry follows the image's header; an image too short to hold
        // one gets an entry of zeros apart from its size.
        if (nBytes >= kInfoHeaderSize) {
            const uint8_t *p = static_cast<const uint8_t *>(pBytes);
            const int32_t nHeight = static_cast<int32_t>(GetU32(p + 8));
            const uint16_t nBitCount = GetU16(p + 14);
            // The entry has one byte for each dimension, so only the low eight bits are kept: 48
            // stays 48, while 256 becomes 0, the usual icon notation for 256.
            pNewEntry->bWidth = static_cast<uint8_t>(GetU32(p + 4));
            // The header's height covers the colour bits and the mask.
            pNewEntry->bHeight = static_cast<uint8_t>(nHeight / 2);
            // A 4-bit image gives 16 colours. From 8 bits on the count no longer fits in a byte (1
            // << 8 is 256), and 0 is stored.
            pNewEntry->bColorCount = nBitCount < 8 ? static_cast<uint8_t>(1u << nBitCount) : 0;
        }
        pNewEntry->dwBytesInRes = nBytes;
    }
    if (m_entries.Add(pNewEntry) < 0) {
        delete pNewEntry;
        delete pImage;
        return kImageUnreadable;
    }
    if (m_images.Add(pImage) < 0) {
        // The entry just added is taken out again; otherwise the entries would be one longer than
        // the images and later additions would pair with the wrong index.
        m_entries.RemoveAt(m_entries.GetSize() - 1);
        delete pImage;
        return kImageUnreadable;
    }
    return nullptr;
}

// Reads all images of an icon file, or hands over to ReadBitmapFile when the file starts with the
// bitmap signature. A failure partway keeps the images added so far, while m_nCount already has
// the header's count. A count of zero succeeds with no images.
const char *NWin32IconFile::ReadIconFile(NSLFileObject *pFile)
{
    DeleteAllImages();
    // Remembered because the test of the first word consumes six bytes, and ReadBitmapFile must
    // see the file header from its first byte.
    const uint64_t nStart = pFile->GetLargePosition();
    uint8_t header[kIconHeaderSize];
    if (!ReadExactly(pFile, header, kIconHeaderSize))
        return kHeaderUnreadable;
    const uint16_t nReserved = GetU16(header);
    if (nReserved != 0) {
        if (nReserved != kBitmapType)
            return kNotIconFile;
        if (pFile->SeekLarge(static_cast<int64_t>(nStart), NSLFileObject::FromBegin) != nStart)
            return kFileHeaderFailed;
        return ReadBitmapFile(pFile);
    }
    m_nReserved = nReserved;
    m_nType = GetU16(header + 2);
    m_nCount = GetU16(header + 4);

    // At most 65535 * 16 = 1048560 bytes, so the 32-bit product cannot overflow.
    const uint32_t nTableBytes = static_cast<uint32_t>(m_nCount) * kIconEntrySize;
    uint8_t *pTable = nTableBytes != 0 && nTableBytes <= Remaining(pFile)
                          ? new (std::nothrow) uint8_t[nTableBytes]
                          : nullptr;
    if (nTableBytes != 0 && (pTable == nullptr || !ReadExactly(pFile, pTable, nTableBytes))) {
        delete[] pTable;
        return kEntriesUnreadable;
    }

    const uint64_t nLength = pFile->GetLargeLength();
    const char *pszResult = nullptr;
    for (uint32_t i = 0; i < m_nCount && pszResult == nullptr; ++i) {
        ICON_ENTRY entry;
        // dwImageOffset is measured from the beginning of the file, not from the end of the table.
        // Its sum with the size is formed in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32
        // bits and pass the length check.
        ParseEntry(pTable + i * kIconEntrySize, &entry);
        // The image must lie inside the file before its bytes are taken.
        if (static_cast<uint64_t>(entry.dwImageOffset) + entry.dwBytesInRes > nLength ||
            pFile->SeekLarge(entry.dwImageOffset, NSLFileObject::FromBegin) != entry.dwImageOffset) {
            pszResult = kImageUnreadable;
            break;
        }
        // An entry of zero size needs no buffer, but is still added so that later images keep the
        // index they have in the file.
        uint8_t *pBytes = entry.dwBytesInRes != 0 ? new (std::nothrow) uint8_t[entry.dwBytesInRes] : nullptr;
        if (entry.dwBytesInRes != 0 && (pBytes == nullptr || !ReadExactly(pFile, pBytes, entry.dwBytesInRes)))
            pszResult = kImageUnreadable;
        else
            pszResult = AddImage(pBytes, entry.dwBytesInRes, &entry);
        // AddImage has made its own copy, so the buffer is released on success and failure alike.
        delete[] pBytes;
    }
    delete[] pTable;
    return pszResult;
}

const char *NWin32IconFile::ReadBitmapFile(NSLFileObject *pFile)
{
    DeleteAllImages();
    uint8_t fileHeader[kFileHeaderSize];
    if (!ReadExactly(pFile, fileHeader, kFileHeaderSize))
        return kFileHeaderFailed;
    // The smallest accepted data offset is 14 + 40 = 54, the end of the two headers.
    if (GetU16(fileHeader) != kBitmapType || GetU16(fileHeader + 6) != 0 || GetU16(fileHeader + 8) != 0 ||
        GetU32(fileHeader + 10) < kFileHeaderSize + kInfoHeaderSize)
        return kNotBitmapFile;

    uint8_t info[kInfoHeaderSize];
    if (!ReadExactly(pFile, info, kInfoHeaderSize))
        return kInfoHeaderFailed;
    const int32_t nWidth = static_cast<int32_t>(GetU32(info + 4));
    const int32_t nHeight = static_cast<int32_t>(GetU32(info + 8));
    const uint16_t nBitCount = GetU16(info + 14);
    const uint32_t nImageSize = GetU32(info + 20);
    const uint32_t nColorsUsed = GetU32(info + 32);
    // Top-down (negative height) bitmaps, empty ones and pixel formats that
    // an icon cannot hold are refused; the doubled height must still fit.
    const bool bKnownDepth = nBitCount == 1 || nBitCount == 4 || nBitCount == 8 || nBitCount == 16 ||
                             nBitCount == 24 || nBitCount == 32;
    if (GetU32(info) != kInfoHeaderSize || GetU32(info + 16) != 0 || nWidth <= 0 || nHeight <= 0 ||
        nHeight > 0x3FFFFFFF || !bKnownDepth)
        return kBadBitmap;

    uint64_t nPalette = 0;
    if (nBitCount <= 8) {
        const uint32_t nMaxColors = 1u << nBitCount;
        if (nColorsUsed > nMaxColors)
            return kBadBitmap;
        // A colour count of 0 stands for the full table of the depth. Each colour takes four
        // bytes, so an 8-bit bitmap without a count has 256 * 4 = 1024 bytes.
        nPalette = static_cast<uint64_t>(nColorsUsed != 0 ? nColorsUsed : nMaxColors) * 4;
    }
    const uint64_t nRemaining = Remaining(pFile);
    if (nPalette > nRemaining)
        return kPaletteFailed;
    // The colour bits must be in the file whichever size the header gives;
    // that also bounds the mask, which is never larger.
    const uint64_t nComputedBits = RowBytes(nBitCount, static_cast<uint64_t>(nWidth)) * static_cast<uint64_t>(nHeight);
    const uint64_t nBits = nImageSize != 0 ? nImageSize : nComputedBits;
    if (nComputedBits > nRemaining - nPalette || nBits > nRemaining - nPalette)
        return kBitsFailed;
    // The mask has one bit per pixel with its own row padding. A 32 x 32 bitmap of 4 bits with a
    // full palette needs 40 + 64 + 512 + 128 = 744 bytes in total.
    const uint64_t nMask = RowBytes(1, static_cast<uint64_t>(nWidth)) * static_cast<uint64_t>(nHeight);
    const uint64_t nTotal = kInfoHeaderSize + nPalette + nBits + nMask;
    if (nTotal > 0xFFFFFFFFu)
        return kBitsFailed;

    // The image is assembled in place: header with the height doubled, the
    // colour table, the colour bits, then an all-opaque mask.
    NStreamBuffer image;
    uint8_t *p = image.PutBuffer(static_cast<uint32_t>(nTotal));
    if (p == nullptr)
        return kBitsFailed;
    std::memcpy(p, info, kInfoHeaderSize);
    // Icon images state the height of colour bits and mask together, so 32 is stored as 64.
    // AddImage halves it again for the entry.
    PutU32(p + 8, static_cast<uint32_t>(nHeight) * 2);
    if (nPalette != 0 && !ReadExactly(pFile, p + kInfoHeaderSize, nPalette))
        return kPaletteFailed;
    if (!ReadExactly(pFile, p + kInfoHeaderSize + nPalette, nBits))
        return kBitsFailed;
    std::memset(p + kInfoHeaderSize + nPalette + nBits, 0, static_cast<size_t>(nMask));
    image.CommitBuffer(static_cast<uint32_t>(nTotal));

    // Set only once the whole bitmap has been read, so a refused bitmap leaves the earlier header
    // values in place.
    m_nReserved = 0;
    m_nType = 1;
    m_nCount = 1;
    // p belongs to the local buffer, which ends with this function; AddImage copies the bytes
    // before that.
    return AddImage(p, static_cast<uint32_t>(nTotal), nullptr);
}

// Writes header, entry table and images in that order from the current position. All limits are
// checked before the first write, but a write that fails later leaves a partial file behind. The
// type comes from nType, not from m_nType.
const char *NWin32IconFile::WriteIconFile(NSLFileObject *pFile, uint16_t nType)
{
    const uint32_t nCount = m_images.GetSize() < m_entries.GetSize() ? m_images.GetSize() : m_entries.GetSize();
    if (nCount == 0)
        return kNoIconData;
    // The header's count is 16 bits: a larger set cannot be described.
    if (nCount > kMaxImages)
        return kHeaderWriteFailed;
    // Offsets are 32-bit: the images must end within 4 GiB.
    uint64_t nEnd = kIconHeaderSize + static_cast<uint64_t>(kIconEntrySize) * nCount;
    for (uint32_t i = 0; i < nCount; ++i)
        nEnd += m_images.GetAt(i)->GetImageSize();
    if (nEnd > 0xFFFFFFFFu)
        return kHeaderWriteFailed;
    uint8_t header[kIconHeaderSize];
    PutU16(header, 0);
    PutU16(header + 2, nType);
    PutU16(header + 4, nCount);
    if (pFile->Write(header, kIconHeaderSize) != kIconHeaderSize)
        return kHeaderWriteFailed;

    // Offsets count from the header's first byte, so they match file positions when writing begins
    // at position 0. With two images of 744 and 100 bytes, the first starts at 6 + 2 * 16 = 38 and
    // the second at 782.
    uint64_t nOffset = kIconHeaderSize + static_cast<uint64_t>(kIconEntrySize) * nCount;
    for (uint32_t i = 0; i < nCount; ++i) {
        // A copy is adjusted, so the stored entry keeps the size and offset it had.
        ICON_ENTRY entry = *m_entries.GetAt(i);
        entry.dwBytesInRes = m_images.GetAt(i)->GetImageSize();
        entry.dwImageOffset = static_cast<uint32_t>(nOffset);
        nOffset += entry.dwBytesInRes;
        uint8_t bytes[kIconEntrySize];
        FormatEntry(entry, bytes);
        if (pFile->Write(bytes, kIconEntrySize) != kIconEntrySize)
            return kEntryWriteFailed;
    }
    // The images must follow in index order without gaps, since the offsets already written assume
    // exactly that.
    for (uint32_t i = 0; i < nCount; ++i) {
        const NImageEntry *pImage = m_images.GetAt(i);
        if (pFile->Write(pImage->GetImage(), pImage->GetImageSize()) != pImage->GetImageSize())
            return kImageWriteFailed;
    }
    return nullptr;
}
