/*
 * Reads and writes layered picture files whose numbers are stored high byte first. Opening a file
 * parses the header, the colour data and each layer record, and works out where the layers' pixel
 * data start; pixels are read later, one layer or the merged picture at a time, through those
 * stored positions. Both kinds of image go through the same row reader, which hides whether rows
 * are raw or packed, and the same routine that spreads plane bytes over interleaved pixels.
 * Writing is strictly sequential: create, add the layers and group marks, write the layer images,
 * then the merged image. The last two steps seek back to fill in lengths that creation left as
 * zeros, so the output file has to be seekable.
 */
#include "common/kovaragl/psd_file.h"

#include "base/nsl_charcode.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_codec_bytes.h"
#include "common/kovaragl/kgl_image_object.h"

#include <cstring>
#include <new>

NSL_IMPLEMENT_INTERFACE_CLASS(PSD::FileReadListener)
NSL_IMPLEMENT_INTERFACE_CLASS(PSD::FileWriteListener)
NSL_IMPLEMENT_RUNTIME_CLASS(PSD::FileReader, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(PSD::FileWriter, NSLObject)

using namespace KovaraGL;

namespace PSD {

namespace {

// The first four bytes of the file: Open refuses a file without them and Create writes them.
const uint8_t kSignature[4] = {'8', 'B', 'P', 'S'};
// Opens each tagged block; the writer also puts it before a layer's blend key and inside the
// section block.
const uint8_t kBlockSignature[4] = {'8', 'B', 'I', 'M'};

// The array type of five characters admits just four-letter literals with their terminator, so a
// key of another length does not compile. p must have four readable bytes.
bool IsKey(const uint8_t *p, const char (&key)[5]) { return GetU32(p) == MakeKey(key); }

// A rectangle (top, left, bottom, right) that is not inverted and whose
// sides fit an image.
bool IsSoundRect(const uint8_t *p)
{
    // The sides are taken in 64 bits because the four values come straight from the file: a bottom
    // of 2^31 - 1 with a top of -2^31 gives 2^32 - 1, which would not fit 32 bits. A rectangle
    // with no area passes; layers without pixels have one.
    const int64_t top = GetS32(p), left = GetS32(p + 4), bottom = GetS32(p + 8), right = GetS32(p + 12);
    return bottom >= top && right >= left && bottom - top <= kglMaxImageSide && right - left <= kglMaxImageSide;
}

// One PackBits row: stops when the row is full or fewer than two source
// bytes remain.  The header -128 is no operation, as the published scheme
// has it.
void UnpackBitsRow(uint8_t *pDst, uint32_t countDst, const uint8_t *pSrc, uint32_t countSrc)
{
    // Both indices stay at or below their counts, so the unsigned differences countDst - out and
    // countSrc - in cannot wrap.
    uint32_t out = 0, in = 0;
    // A run needs its header and at least one data byte, hence two source bytes.
    while (out < countDst && countSrc - in >= 2)
    {
        // The header is a signed byte: 0x02 is 2 and copies the next 3 bytes, 0xFE is -2 and
        // repeats the next byte 3 times.
        const int n = static_cast<int8_t>(pSrc[in++]);
        if (n >= 0)
        {
            // A literal run is cut twice, to the room left in the row and to the bytes left in the
            // source, so a damaged header can neither write past the row nor read past its data.
            uint32_t count = static_cast<uint32_t>(n) + 1;
            if (count > countDst - out)
                count = countDst - out;
            if (count > countSrc - in)
                count = countSrc - in;
            std::memcpy(pDst + out, pSrc + in, count);
            // The source index moves by the header's own count, not by the cut one, and stops at
            // the end of the source.
            out += count;
            in += static_cast<uint32_t>(n) + 1 < countSrc - in ? static_cast<uint32_t>(n) + 1 : countSrc - in;
        }
        else if (n != -128)
        {
            // For n from -1 to -127 this gives 2 to 128 copies.
            uint32_t count = static_cast<uint32_t>(1 - n);
            if (count > countDst - out)
                count = countDst - out;
            // The byte read here exists: the loop condition counted it together with the header.
            std::memset(pDst + out, pSrc[in++], count);
            out += count;
        }
    }
    // The scratch row is reused from row to row; without this fill a row with too little data
    // would end in bytes of the row unpacked before it.
    if (out < countDst)
        std::memset(pDst + out, 0, countDst - out);
}

// Rows of one or more planes as read from the file: raw rows of a fixed
// length, or run-length rows with their byte counts.
class PlaneRows
{
public:
    // Row must not be called before a Read has succeeded; until then there are no data behind it.
    PlaneRows() : m_flagPacked(false), m_lengthRow(0) {}

    // Reads rowCount rows of lengthRow bytes after the compression word; 1
    // for an unknown compression, a short read or data past the file's end.
    int Read(KSystem::KFileInterface *pFile, uint64_t remaining, uint32_t compression, uint32_t rowCount,
             uint32_t lengthRow)
    {
        // The row length is kept for Row, and the offsets of an earlier Read are dropped, so one
        // object can serve channel after channel with different sizes.
        m_lengthRow = lengthRow;
        m_arrayOffset.RemoveAll();
        if (compression == 0)
        {
            m_flagPacked = false;
            // The product is formed in 64 bits and checked by ReadData before it is narrowed.
            const uint64_t n = static_cast<uint64_t>(rowCount) * lengthRow;
            return ReadData(pFile, remaining, n);
        }
        if (compression != 1)
            return 1;
        m_flagPacked = true;
        // Packed data begin with a table of one 16-bit byte count a row, for all rows, ahead of
        // the first row's data.
        const uint64_t countBytes = static_cast<uint64_t>(rowCount) * 2;
        // The table is held against the bytes left in the file before anything is allocated, so a
        // false row count fails early. One more offset than rows is kept so that the last row has
        // an end too.
        if (countBytes > remaining || m_arrayOffset.Resize(rowCount + 1) != 0)
            return 1;
        KSystem::KArray<uint8_t> arrayCount;
        if (arrayCount.Resize(static_cast<uint32_t>(countBytes)) != 0 ||
            !kglCodecReadFully(pFile, arrayCount.GetBuffer(), static_cast<uint32_t>(countBytes)))
            return 1;
        // Turns the counts into running offsets: counts 5, 3 and 7 give 0, 5, 8 and 15, and row 1
        // is the bytes from 5 up to 8. The sum is kept in 64 bits; if it outgrows the 32-bit
        // offsets, ReadData refuses it and the cut offsets are not used.
        uint64_t sum = 0;
        for (uint32_t r = 0; r < rowCount; ++r)
        {
            m_arrayOffset[r] = static_cast<uint32_t>(sum);
            sum += GetU16(arrayCount.GetBuffer() + 2 * r);
        }
        m_arrayOffset[rowCount] = static_cast<uint32_t>(sum);
        // The count table has been consumed, so its bytes no longer belong to what remains.
        return ReadData(pFile, remaining - countBytes, sum);
    }

    // Row r, unpacked into the scratch row when packed.
    const uint8_t *Row(uint32_t r)
    {
        // A raw row is a pointer into the data and lasts until the next Read; a packed row lies in
        // the shared scratch row and is overwritten by the next call. r must be below the row
        // count given to Read.
        if (!m_flagPacked)
            return m_arrayData.GetBuffer() + static_cast<size_t>(r) * m_lengthRow;
        const uint32_t begin = m_arrayOffset[r], end = m_arrayOffset[r + 1];
        UnpackBitsRow(m_arrayRow.GetBuffer(), m_lengthRow, m_arrayData.GetBuffer() + begin, end - begin);
        return m_arrayRow.GetBuffer();
    }

private:
    int ReadData(KSystem::KFileInterface *pFile, uint64_t remaining, uint64_t n)
    {
        // The first test keeps a claimed length from allocating more than the file can supply; the
        // second keeps the narrowing casts below exact.
        if (n > remaining || n > 0x7FFFFFFFu)
            return 1;
        // The scratch row has one byte more than a row, so it is not empty even when the row
        // length is 0.
        if (m_arrayData.Resize(static_cast<uint32_t>(n)) != 0 || m_arrayRow.Resize(m_lengthRow + 1) != 0)
            return 1;
        return kglCodecReadFully(pFile, m_arrayData.GetBuffer(), static_cast<uint32_t>(n)) ? 0 : 1;
    }

    // Chooses between the two ways Row finds its bytes; set by Read.
    bool m_flagPacked;
    uint32_t m_lengthRow;
    // Start of each packed row in m_arrayData plus the end of the last; empty for raw rows.
    KSystem::KArray<uint32_t> m_arrayOffset;
    KSystem::KArray<uint8_t> m_arrayData;
    KSystem::KArray<uint8_t> m_arrayRow;
};

// Stores a row's bytes into one byte of consecutive pixels from column x0;
// columns outside the image are skipped with their bytes.  multiply: the
// stored byte becomes (source + 1) * byte >> 8.
void PutRow(uint8_t *pLine, int32_t width, int32_t pitchPixel, int32_t x0, const uint8_t *pRow, uint32_t lengthRow,
            uint32_t byteIndex, bool multiply)
{
    // The part of the row that falls on the image, as indices into the row. With x0 = -3, width 10
    // and a row of 8 bytes, begin is 3 and end is 8, so row bytes 3 to 7 land in columns 0 to 4.
    // The sums are in 64 bits because x0 may lie far outside the image.
    const int64_t begin = x0 < 0 ? -static_cast<int64_t>(x0) : 0;
    const int64_t end = static_cast<int64_t>(width) - x0 < lengthRow ? static_cast<int64_t>(width) - x0 : lengthRow;
    if (begin >= end)
        return;
    // x0 + begin is the first column written: 0 when the row starts left of the image, x0
    // otherwise.
    uint8_t *p = pLine + (x0 + begin) * pitchPixel + byteIndex;
    const uint8_t *q = pRow + begin;
    const size_t n = static_cast<size_t>(end - begin);
    // Adding 1 to the source makes 255 neutral: 256 * 200 >> 8 is 200 again, while 127 halves it
    // to 100 and 0 clears it.
    if (multiply)
        for (size_t i = 0; i < n; ++i, p += pitchPixel)
            *p = static_cast<uint8_t>(((q[i] + 1u) * *p) >> 8);
    else
        for (size_t i = 0; i < n; ++i, p += pitchPixel)
            *p = q[i];
}

// The mask's offset in its layer; offsets past any image side are cut, so
// that the sums below stay in range.
int32_t Offset(int32_t maskPosition, int32_t layerPosition)
{
    // The mask's sides are at most kglMaxImageSide, so a mask whose offset is cut at four times
    // that still lies wholly outside the layer, as it did before the cut.
    const int64_t d = static_cast<int64_t>(maskPosition) - layerPosition;
    const int64_t limit = 4 * static_cast<int64_t>(kglMaxImageSide);
    return static_cast<int32_t>(d < -limit ? -limit : d > limit ? limit : d);
}

// A new record at the end of the list, or null when there is no memory.
LayerRecord *AppendRecord(KSystem::KObjectArray<LayerRecord> &arrayRecord)
{
    // A record that could not be added is in no list and is deleted here; one that was added is
    // reached through the list from then on, and the returned pointer serves to fill it in.
    LayerRecord *pRecord = new (std::nothrow) LayerRecord();
    if (pRecord != nullptr && arrayRecord.Add(pRecord) < 0)
    {
        delete pRecord;
        pRecord = nullptr;
    }
    return pRecord;
}

// Makes the image's one-frame buffer in the format and depth of create and
// locks it for reading and writing.  An image far larger than the
// lengthData bytes that describe it is refused before its buffer is made.
// Null on failure, with the result in result.
uint8_t *CreateLocked(KGLImageObject *pImage, KGLImageInfo &create, uint32_t width, uint32_t height,
                      uint64_t lengthData, KGLImageInfo &locked, int &result)
{
    // The caller sets format and depth; the size and pitches are filled in here. After a pointer
    // is returned the caller must unlock the image with lockReadWrite, on its failure paths as
    // well.
    const uint32_t pixelBytes = create.depth / 8;
    // Stays 1 through the size refusal and a failed lock; a failed CreateBuffer puts its own code
    // in its place.
    result = 1;
    // Packed rows can grow a good deal, two bytes making up to 128, so the limit is a multiple of
    // the data length plus a margin for small images. It stops a few bytes with a huge claimed
    // size from costing a huge allocation.
    if (static_cast<uint64_t>(width) * height * pixelBytes > lengthData * kMaxExpansion + kExpansionMargin)
        return nullptr;
    create.width = static_cast<int32_t>(width);
    create.height = static_cast<int32_t>(height);
    create.pitchPixel = static_cast<int32_t>(pixelBytes);
    create.pitchLine = static_cast<int32_t>(pixelBytes * width);
    const int created = pImage->CreateBuffer(&create, 0, 1, 0);
    if (created != 0)
    {
        result = created;
        return nullptr;
    }
    uint8_t *pPixels = pImage->LockBuffer(&locked, lockReadWrite, nullptr);
    if (pPixels != nullptr)
        result = 0;
    return pPixels;
}

// The bytes from the file's position to the given end.
uint64_t RemainingOf(KSystem::KFileInterface *pFile, uint64_t lengthFile)
{
    // A position past the end answers 0 instead of a wrapped, enormous count, which would disable
    // the checks made against it.
    const uint64_t position = pFile->GetPosition();
    return lengthFile > position ? lengthFile - position : 0;
}

} // namespace

// Records and information ----------------------------------------------------

LayerRecord::LayerRecord()
    : rect{}, channelCount{}, channels{}, blendSignature{}, blendKey{}, opacity(0), clipping(0), flags(0), filler(0),
      extraLength{}, maskLength(0), mask{}, kind(kindNormal), sectionKey{}, pImage(nullptr)
{
}

LayerInfo::LayerInfo()
    : x(0), y(0), width(0), height(0), maskX(0), maskY(0), maskWidth(0), maskHeight(0), countChannel(0), channels{},
      blendKey(0), transparency(0), flags(0), maskFlags(0), maskDefaultColor(0), kind(kindNormal), sectionKey(0)
{
}

// Defaults to 8 bits a channel, the depth the image readers here accept, and to no colour data.
FileInfo::FileInfo()
    : colorMode(modeRGB), width(0), height(0), countChannel(0), bitsPerChannel(8), lengthColorData(0), pColorData(nullptr)
{
}

FileReadListener::~FileReadListener() {}

int FileReadListener::OnReadProgress(FileReader *, int32_t, int32_t) { return 0; }

FileWriteListener::~FileWriteListener() {}

int FileWriteListener::OnWriteLayer(FileWriter *, int32_t, int32_t, uint32_t) { return 0; }

int FileWriteListener::OnWriteProgress(FileWriter *, int32_t, int32_t, uint32_t) { return 0; }

// Reader -----------------------------------------------------------------------

FileReader::FileReader()
    : m_pFile(nullptr), m_flagOwnsFile(false), m_header{}, m_posChannelData(0), m_posMergedImage(0), m_lengthFile(0)
{
}

FileReader::~FileReader()
{
    Close();
}

// May be called at any time and repeatedly. Open calls it first and again on each failure after
// that, so a failed Open leaves a reader without a file, for which ReadLayerImage answers 1.
void FileReader::Close()
{
    m_arrayColorData.RemoveAll();
    m_arrayRecord.RemoveAll();
    m_arrayDataPosition.RemoveAll();
    // A file passed in by the caller stays the caller's; the flag is set just for the memory copy
    // Open makes of a stream that cannot seek.
    if (m_flagOwnsFile)
        delete m_pFile;
    m_pFile = nullptr;
    m_flagOwnsFile = false;
    std::memset(m_header, 0, sizeof m_header);
    m_posChannelData = m_posMergedImage = m_lengthFile = 0;
}

// pHeader must have room for kHeaderSize bytes; they are copied as stored, high byte first, and
// are zeros when no file is open.
void FileReader::GetHeader(uint8_t *pHeader) const
{
    std::memcpy(pHeader, m_header, kHeaderSize);
}

// These decode the raw header on each call, at the offsets where FileWriter::Create puts the same
// fields. Without an open file they answer 0.
uint32_t FileReader::GetChannelCount() const { return GetU16(m_header + 12); }
uint32_t FileReader::GetHeight() const { return GetU32(m_header + 14); }
uint32_t FileReader::GetWidth() const { return GetU32(m_header + 18); }
uint32_t FileReader::GetBitsPerChannel() const { return GetU16(m_header + 22); }
uint32_t FileReader::GetColorMode() const { return GetU16(m_header + 24); }

uint64_t FileReader::Remaining()
{
    return RemainingOf(m_pFile, m_lengthFile);
}

// Reads from the file's current position; position serves for the range check alone, so callers
// must pass the place where the file stands.
bool FileReader::ReadBlock(KSystem::KArray<uint8_t> &array, uint64_t position, uint64_t n)
{
    // The position is tested before the subtraction, which would wrap for a position past the end.
    if (n > 0x7FFFFFFFu || position > m_lengthFile || n > m_lengthFile - position)
        return false;
    if (array.Resize(static_cast<uint32_t>(n)) != 0)
        return false;
    return kglCodecReadFully(m_pFile, array.GetBuffer(), static_cast<uint32_t>(n));
}

// Walks the sections in file order: header, colour data, image resources, layer records. The file
// is kept and read again by ReadLayerImage, so the caller must keep its own file alive until Close
// or the next Open.
int FileReader::Open(KSystem::KFileInterface *pFile, FileReadListener *)
{
    Close();
    if (pFile == nullptr)
        return 1;
    if (!pFile->IsSeekable())
    {
        // The reader seeks: a stream that cannot is read into memory first.
        KSystem::KSmartBuffer *pCopy = new KSystem::KSmartBuffer();
        if (pCopy == nullptr)
            return 1;
        if (!kglCodecCopyStream(pFile, *pCopy))
        {
            delete pCopy;
            return 1;
        }
        // From here on the copy stands in for the stream, and the flag makes Close delete it, on
        // the failure paths below too.
        pFile = pCopy;
        m_flagOwnsFile = true;
    }
    m_pFile = pFile;
    // Taken once; the range checks of this reader are made against this value.
    m_lengthFile = pFile->GetLength();
    // Of the header just the signature is judged here. Size, depth and channel count are checked
    // when an image is asked for, so the layer list of a file with unsupported pixels can still be
    // read.
    if (!kglCodecReadFully(pFile, m_header, kHeaderSize) || std::memcmp(m_header, kSignature, 4) != 0)
    {
        Close();
        return 1;
    }
    uint8_t word[4];
    // The colour data have a 32-bit length in front and are kept whole.
    if (!kglCodecReadFully(pFile, word, 4) || !ReadBlock(m_arrayColorData, pFile->GetPosition(), GetU32(word)))
    {
        Close();
        return 1;
    }
    if (!kglCodecReadFully(pFile, word, 4))
    {
        Close();
        return 1;
    }
    // The image resources are stepped over, not kept. The sum is in 64 bits, and the seek must
    // arrive exactly there before the next length is read.
    const uint64_t posAfterResources = pFile->GetPosition() + GetU32(word);
    if (posAfterResources > m_lengthFile ||
        pFile->Seek(static_cast<int64_t>(posAfterResources), KSystem::KFileInterface::seekBegin) != posAfterResources ||
        !kglCodecReadFully(pFile, word, 4))
    {
        Close();
        return 1;
    }
    const uint32_t lengthLayerAndMask = GetU32(word);
    // The merged image starts right behind the layer section, so its place follows from the
    // section's length whatever the parsing below makes of the contents.
    m_posMergedImage = pFile->GetPosition() + lengthLayerAndMask;
    if (lengthLayerAndMask != 0)
    {
        uint8_t head[6];
        if (!kglCodecReadFully(pFile, head, 6))
        {
            Close();
            return 1;
        }
        // The six bytes are the layer block's own length, not used here, and a signed layer count.
        // A negative count still gives the number of records by its size: -3 means three. Widening
        // to 32 bits first lets -32768 be negated.
        const int32_t count = static_cast<int16_t>(GetU16(head + 4));
        const uint32_t countLayer = static_cast<uint32_t>(count < 0 ? -count : count);
        for (uint32_t i = 0; i < countLayer; ++i)
            if (ReadRecord() != 0)
            {
                Close();
                return 1;
            }
    }
    // The records lie back to back, and the pixel data of the first layer follow the last record
    // directly.
    m_posChannelData = pFile->GetPosition();
    if (m_arrayDataPosition.Resize(m_arrayRecord.GetLength()) != 0)
    {
        Close();
        return 1;
    }
    // A layer's data start where the lengths of the channels before it end: if layer 0 has two
    // channels of 102 bytes, layer 1 starts 204 bytes further on. The length follows the 2-byte id
    // in each channel entry. Whether the data fit the file is checked in ReadLayerImage.
    uint64_t position = m_posChannelData;
    for (uint32_t i = 0; i < m_arrayRecord.GetLength(); ++i)
    {
        const LayerRecord *pRecord = m_arrayRecord[i];
        m_arrayDataPosition[i] = position;
        for (uint32_t k = 0; k < GetU16(pRecord->channelCount); ++k)
            position += GetU32(pRecord->channels[k] + 2);
    }
    return 0;
}

namespace {

// The record's fixed part: the rectangle, the channel count and entries,
// and the blend fields up to the extra length; false on a short read, too
// many channels or an unsound rectangle.
bool ReadRecordFields(KSystem::KFileInterface *pFile, LayerRecord *pRecord)
{
    // 16 bytes of rectangle and 2 of channel count.
    uint8_t fixed[18];
    if (!kglCodecReadFully(pFile, fixed, 18))
        return false;
    std::memcpy(pRecord->rect, fixed, 16);
    std::memcpy(pRecord->channelCount, fixed + 16, 2);
    const uint32_t countChannel = GetU16(pRecord->channelCount);
    // This test has to come before the loop, which stores one entry a channel into an array of
    // fixed size.
    if (countChannel > kMaxChannels || !IsSoundRect(pRecord->rect))
        return false;
    // Each entry is a 2-byte id and a 4-byte data length, kept in file byte order and decoded when
    // needed.
    for (uint32_t k = 0; k < countChannel; ++k)
        if (!kglCodecReadFully(pFile, pRecord->channels[k], 6))
            return false;
    // Signature, blend key, four single bytes and the length of the extra data, 4 bytes each.
    uint8_t blend[16];
    if (!kglCodecReadFully(pFile, blend, 16))
        return false;
    std::memcpy(pRecord->blendSignature, blend, 4);
    std::memcpy(pRecord->blendKey, blend + 4, 4);
    pRecord->opacity = blend[8];
    pRecord->clipping = blend[9];
    pRecord->flags = blend[10];
    pRecord->filler = blend[11];
    std::memcpy(pRecord->extraLength, blend + 12, 4);
    return true;
}

// The extra data's mask, blending ranges and Shift-JIS name, each cut at
// the end; *pc moves past them.  False for mask data whose rectangle is
// unsound.
bool ReadMaskAndName(LayerRecord *pRecord, const uint8_t *pExtra, uint32_t end, uint32_t *pc)
{
    // c stays at or below end throughout, so end - c cannot wrap. take keeps that rule for lengths
    // read from the file: with end 100 and c 90, a length of 20 moves c to 100.
    uint32_t c = 0;
    auto take = [&](uint32_t n) { c = n < end - c ? c + n : end; };
    if (end - c >= 4)
    {
        const uint32_t lengthMask = GetU32(pExtra + c);
        c += 4;
        // The copy is limited by the record's mask field and by the data present; the bytes not
        // copied keep the zeros the record was made with.
        const uint32_t kept = lengthMask < kMaskBytes ? lengthMask : kMaskBytes;
        // The full claimed length is kept. GetLayerInfo uses it to tell a layer with a mask from
        // one without.
        pRecord->maskLength = lengthMask;
        std::memcpy(pRecord->mask, pExtra + c, kept < end - c ? kept : end - c);
        take(lengthMask);
        // Any mask data make the kept bytes the mask rectangle, the bytes a
        // short block lacks reading as zeros: it must be sound as well.
        if (lengthMask != 0 && !IsSoundRect(pRecord->mask))
            return false;
    }
    else
        c = end;
    // The blending ranges are skipped by their length.
    if (end - c >= 4)
    {
        const uint32_t lengthRanges = GetU32(pExtra + c);
        c += 4;
        take(lengthRanges);
    }
    else
        c = end;
    if (c < end)
    {
        // A length byte followed by that many bytes of text, cut to what the extra data hold.
        const uint32_t lengthName = pExtra[c];
        const uint32_t available = end - c - 1;
        const uint32_t n = lengthName < available ? lengthName : available;
        const char *pName = reinterpret_cast<const char *>(pExtra + c + 1);
        // The first call, with no destination, counts the wide characters; the second converts
        // into a buffer of that size. A name that gives none is left empty.
        const int units = nslShiftJisToUnicode(pName, static_cast<int>(n), nullptr, 0);
        if (units > 0)
        {
            wchar_t *pText = pRecord->name.LockBuffer(units);
            if (pText != nullptr)
            {
                nslShiftJisToUnicode(pName, static_cast<int>(n), pText, units);
                pRecord->name.UnlockBuffer(units);
            }
        }
        // Length byte and text together fill a multiple of four bytes: a name of 3 takes 4 bytes,
        // one of 5 takes 8. BuildLayerExtra pads the same way.
        take(lengthName / 4 * 4 + 4);
    }
    *pc = c;
    return true;
}

// The tagged blocks from c to the end: the Unicode name and the kind
// (background, group, end of group).
void ReadRecordBlocks(LayerRecord *pRecord, const uint8_t *pExtra, uint32_t c, uint32_t end)
{
    pRecord->kind = kindNormal;
    // A block's head is 12 bytes: signature, key and length. The walk ends at the first place
    // without the signature, and blocks with unknown keys are passed over.
    while (end - c >= 12 && std::memcmp(pExtra + c, kBlockSignature, 4) == 0)
    {
        const uint8_t *pKey = pExtra + c + 4;
        const uint32_t length = GetU32(pExtra + c + 8);
        const uint32_t begin = c + 12;
        // A length that runs past the extra data is cut, so the branches below need to test just
        // size.
        const uint32_t size = length < end - begin ? length : end - begin;
        const uint8_t *pData = pExtra + begin;
        if (IsKey(pKey, "luni") && size >= 4)
        {
            const uint32_t count = GetU32(pData);
            // The character count in the block is limited by the bytes that follow it: a size of
            // 12 has room for 4 units, whatever the count says. This name replaces the one taken
            // from the Shift-JIS text.
            const uint32_t units = count < (size - 4) / 2 ? count : (size - 4) / 2;
            wchar_t *pText = pRecord->name.LockBuffer(static_cast<int>(units));
            // With no units the pointer is not touched by the loop, so null is acceptable there.
            if (pText != nullptr || units == 0)
            {
                for (uint32_t i = 0; i < units; ++i)
                    pText[i] = static_cast<wchar_t>(GetU16(pData + 4 + 2 * i));
                pRecord->name.UnlockBuffer(static_cast<int>(units));
            }
        }
        else if (IsKey(pKey, "lnsr") && size >= 4)
        {
            if (IsKey(pData, "bgnd"))
                pRecord->kind = kindBackground;
            else if (IsKey(pData, "lset"))
                pRecord->kind = kindGroup;
        }
        else if (IsKey(pKey, "lsct"))
        {
            if (size < 12)
                pRecord->kind = kindEndOfGroup;
            else
            {
                // The types written by BuildLayerExtra are 1 for a group and 3 for its end. Type 0
                // leaves the kind that an earlier block may have set.
                const uint32_t type = GetU32(pData);
                // Type 0 marks an ordinary layer in the format.
                if (type == 3)
                    pRecord->kind = kindEndOfGroup;
                else if (type != 0)
                    pRecord->kind = kindGroup;
                // Behind the type and a signature, four bytes each.
                std::memcpy(pRecord->sectionKey, pData + 8, 4);
            }
        }
        // size was cut to the end, so c cannot pass it, and each turn moves c by at least the 12
        // bytes of the head, so the walk ends.
        c = begin + size;
    }
}

} // namespace

// The record enters the list before it is filled; when a step fails it is still there, and Open
// clears the list through Close.
int FileReader::ReadRecord()
{
    LayerRecord *pRecord = AppendRecord(m_arrayRecord);
    if (pRecord == nullptr || !ReadRecordFields(m_pFile, pRecord))
        return 1;

    // The extra data may end early (the rest reads as zeros) but may not
    // claim more than the file holds.
    const uint32_t lengthExtra = GetU32(pRecord->extraLength);
    // Tested before the allocation, whose size comes from the file.
    if (lengthExtra > Remaining())
        return 1;
    KSystem::KArray<uint8_t> arrayExtra;
    if (arrayExtra.Resize(lengthExtra) != 0)
        return 1;
    uint8_t *pExtra = arrayExtra.GetBuffer();
    // Read may deliver less than asked for, so it is repeated until the block is full. No bytes,
    // or more than were asked for, ends the loop.
    for (uint32_t got = 0; got < lengthExtra;)
    {
        const uint32_t n = m_pFile->Read(pExtra + got, lengthExtra - got);
        if (n == 0 || n > lengthExtra - got)
            break;
        got += n;
    }
    // c carries the place where the name ended over to the tagged blocks.
    uint32_t c = 0;
    if (!ReadMaskAndName(pRecord, pExtra, lengthExtra, &c))
        return 1;
    ReadRecordBlocks(pRecord, pExtra, c, lengthExtra);
    return 0;
}

int FileReader::GetLayerInfo(LayerInfo *pInfo, uint32_t index) const
{
    const LayerRecord *pRecord = m_arrayRecord.GetAt(index);
    if (pInfo == nullptr || pRecord == nullptr)
        return 1;
    // ReadRecordFields accepted the rectangle through IsSoundRect, so the differences below are
    // neither negative nor out of range.
    const int32_t top = GetS32(pRecord->rect), left = GetS32(pRecord->rect + 4);
    pInfo->x = left;
    pInfo->y = top;
    pInfo->width = GetS32(pRecord->rect + 12) - left;
    pInfo->height = GetS32(pRecord->rect + 8) - top;
    // Without mask data the mask takes the layer's own rectangle, so a user mask channel then
    // covers exactly the layer.
    if (pRecord->maskLength != 0)
    {
        const int32_t maskTop = GetS32(pRecord->mask), maskLeft = GetS32(pRecord->mask + 4);
        pInfo->maskX = maskLeft;
        pInfo->maskY = maskTop;
        pInfo->maskWidth = GetS32(pRecord->mask + 12) - maskLeft;
        pInfo->maskHeight = GetS32(pRecord->mask + 8) - maskTop;
    }
    else
    {
        pInfo->maskX = pInfo->x;
        pInfo->maskY = pInfo->y;
        pInfo->maskWidth = pInfo->width;
        pInfo->maskHeight = pInfo->height;
    }
    pInfo->countChannel = GetU16(pRecord->channelCount);
    // Copies the whole fixed array; entries past countChannel are zeros from the record's
    // construction.
    for (uint32_t k = 0; k < kMaxChannels; ++k)
    {
        pInfo->channels[k].id = static_cast<int16_t>(GetU16(pRecord->channels[k]));
        pInfo->channels[k].length = GetU32(pRecord->channels[k] + 2);
    }
    pInfo->blendKey = GetU32(pRecord->blendKey);
    // Maps opacity 0 to 255 onto a transparency of 256 to 0. Adding the top bit stretches 255 to
    // 256: opacity 255 gives 0, 128 gives 256 - 129 = 127, and 0 gives 256.
    pInfo->transparency = 256u - (pRecord->opacity + (pRecord->opacity >> 7u));
    pInfo->flags = pRecord->flags;
    // The two bytes behind the mask rectangle. They are 0 without mask data, and a default colour
    // of 0 makes ReadLayerChannel clear what lies outside a user mask.
    pInfo->maskDefaultColor = pRecord->mask[16];
    pInfo->maskFlags = pRecord->mask[17];
    pInfo->kind = pRecord->kind;
    pInfo->sectionKey = GetU32(pRecord->sectionKey);
    pInfo->name = pRecord->name;
    return 0;
}

namespace {

// The image a layer's channels make: grey, a palette, grey with alpha or
// colour; *pCountRead the channels read (an indexed layer only its first).
void ChooseLayerFormat(uint32_t mode, uint32_t countChannel, KGLImageInfo *pCreate, bool *pGreyWithAlpha,
                       uint32_t *pCountRead)
{
    *pGreyWithAlpha = false;
    *pCountRead = countChannel;
    // One or two channels mean grey in any mode but the indexed one; in grey mode further channels
    // are still read and multiplied into the alpha byte.
    if (countChannel <= 2 || mode == modeGrayScale || mode == modeIndexed)
    {
        pCreate->depth = 8;
        if (mode == modeIndexed)
        {
            pCreate->format = formatARGB | formatFlagPalette;
            *pCountRead = 1;
        }
        else if (countChannel >= 2)
        {
            // Grey with alpha needs two bytes a pixel but is held in a 32-bit colour image.
            // ReadLayerImage copies the grey into all three colours afterwards.
            pCreate->format = formatARGB | formatFlagNoProductOfAlpha;
            pCreate->depth = 32;
            *pGreyWithAlpha = true;
        }
        else
            pCreate->format = formatGray;
    }
    else
    {
        // Layer colours are stored without having been multiplied by alpha, and the flag says so.
        // Three channels leave no alpha to mark.
        pCreate->format = countChannel == 3 ? formatRGB : formatARGB | formatFlagNoProductOfAlpha;
        pCreate->depth = 32;
    }
}

// The locked pixels a layer's channels are written into.
struct ChannelTarget
{
    uint8_t *pPixels;
    // A reference to the caller's lock result, which must outlive this record.
    const KGLImageInfo &locked;
    uint32_t pixelBytes;
};

// Channel k of the layer, whose data start at posChannel, into its byte of
// every pixel: a colour channel as it is, the others multiplied into what
// an earlier non-colour channel left; a user mask at its own rectangle,
// clearing the pixels outside it when its default colour is 0.  0 or 1.
int ReadLayerChannel(KSystem::KFileInterface *pFile, uint64_t lengthFile, const LayerInfo &info, uint32_t k,
                     uint64_t posChannel, PlaneRows &rows, const ChannelTarget &target, bool *pOtherWritten)
{
    const KGLImageInfo &locked = target.locked;
    uint8_t *pPixels = target.pPixels;
    const int16_t id = info.channels[k].id;
    uint8_t word[2];
    // Each channel is reached by its absolute position, so it does not matter how many bytes
    // reading the one before consumed. The 2-byte word is the channel's own compression.
    if (pFile->Seek(static_cast<int64_t>(posChannel), KSystem::KFileInterface::seekBegin) != posChannel ||
        !kglCodecReadFully(pFile, word, 2))
        return 1;
    int32_t x0 = 0, y0 = 0, lengthRow = info.width, countRow = info.height;
    const bool userMask = id == channelUserMask;
    // A mask has its own rectangle in picture coordinates, turned here into an offset in the
    // layer: a mask at x = 30 over a layer at x = 10 starts in column 20. It can be negative or
    // lie beyond the layer.
    if (userMask)
    {
        x0 = Offset(info.maskX, info.x);
        y0 = Offset(info.maskY, info.y);
        lengthRow = info.maskWidth;
        countRow = info.maskHeight;
    }
    if (rows.Read(pFile, RemainingOf(pFile, lengthFile), GetU16(word), static_cast<uint32_t>(countRow),
                  static_cast<uint32_t>(lengthRow)) != 0)
        return 1;
    const bool colour = id == 0 || id == 1 || id == 2;
    // Pixels hold blue, green, red, alpha in bytes 0 to 3, so id 0 goes to byte 2 and id 2 to byte
    // 0. Ids other than 0, 1 and 2 share byte 3, and one-byte pixels have just byte 0.
    const uint32_t byteIndex = target.pixelBytes == 1 ? 0 : (id == 0 ? 2 : id == 1 ? 1 : id == 2 ? 0 : 3);
    // The first non-colour channel is stored as it is, since its byte holds nothing to multiply
    // yet; later ones scale it. An alpha of 200 under a mask value of 127 becomes 100.
    const bool multiply = !colour && *pOtherWritten;
    for (int32_t r = 0; r < countRow; ++r)
    {
        const int64_t y = static_cast<int64_t>(y0) + r;
        const uint8_t *pRow = rows.Row(static_cast<uint32_t>(r));
        // Rows above the layer are passed over; below its bottom edge the loop can end, because y
        // just grows.
        if (y < 0)
            continue;
        if (y >= locked.height)
            break;
        PutRow(pPixels + y * locked.pitchLine, locked.width, locked.pitchPixel, x0, pRow,
               static_cast<uint32_t>(lengthRow), byteIndex, multiply);
    }
    if (!colour)
        *pOtherWritten = true;
    // PutRow touches just the pixels under the mask, so the alpha outside it would stay as the
    // earlier channels left it. With another default colour that is the outcome kept.
    if (userMask && info.maskDefaultColor == 0)
        for (int32_t y = 0; y < locked.height; ++y)
            for (int32_t x = 0; x < locked.width; ++x)
                if (x < x0 || y < y0 || static_cast<int64_t>(x) >= static_cast<int64_t>(x0) + lengthRow ||
                    static_cast<int64_t>(y) >= static_cast<int64_t>(y0) + countRow)
                    pPixels[y * locked.pitchLine + x * locked.pitchPixel + byteIndex] = 0;
    return 0;
}

} // namespace

// Index -1 asks for the merged image. The image is left unlocked whether the read succeeds or not;
// a read that fails midway leaves it with the channels stored so far.
int FileReader::ReadLayerImage(KGLImageObject *pImage, int32_t index, FileReadListener *)
{
    if (m_pFile == nullptr || pImage == nullptr)
        return 1;
    if (index == -1)
        return ReadMergedImage(pImage);
    if (index < 0)
        return 1;
    LayerInfo info;
    if (GetLayerInfo(&info, static_cast<uint32_t>(index)) != 0)
        return 1;
    // Open made this array as long as the record list, so an index GetLayerInfo accepted is valid
    // here too.
    const uint64_t position = m_arrayDataPosition[static_cast<uint32_t>(index)];
    const uint32_t countChannel = info.countChannel;
    if (countChannel == 0)
        return 1;
    uint64_t lengthData = 0;
    for (uint32_t k = 0; k < countChannel; ++k)
        lengthData += info.channels[k].length;
    // The channels' listed lengths must fit the file. That also keeps a false length from
    // loosening the size limit in CreateLocked, which is measured against this sum.
    if (position > m_lengthFile || lengthData > m_lengthFile - position)
        return 1;

    const uint32_t mode = GetColorMode();
    if (GetBitsPerChannel() != 8)
        return 1;
    KGLImageInfo create;
    bool greyWithAlpha = false;
    uint32_t countRead = countChannel;
    ChooseLayerFormat(mode, countChannel, &create, &greyWithAlpha, &countRead);
    if (info.width == 0 || info.height == 0)
    {
        // A layer without area (a group record) has no pixels to hold.
        pImage->ReleaseBuffer();
        // Counts as success, so a caller walking all layers can pass over group marks without
        // treating them as errors.
        return 0;
    }
    KGLImageInfo locked;
    int result = 0;
    uint8_t *pPixels = CreateLocked(pImage, create, static_cast<uint32_t>(info.width),
                                    static_cast<uint32_t>(info.height), lengthData, locked, result);
    if (pPixels == nullptr)
        return result;

    // Shared by all channels of the layer, so that the second non-colour channel knows to
    // multiply.
    bool otherWritten = false;
    PlaneRows rows;
    const ChannelTarget target = {pPixels, locked, create.depth / 8};
    uint64_t posChannel = position;
    for (uint32_t k = 0; k < countRead && result == 0; ++k)
    {
        result = ReadLayerChannel(m_pFile, m_lengthFile, info, k, posChannel, rows, target, &otherWritten);
        // Advances by the length in the channel list, the same lengths Open summed for the layer
        // positions.
        posChannel += info.channels[k].length;
    }
    // Channel 0 went into byte 2; copying it to bytes 0 and 1 makes the pixel grey.
    if (result == 0 && greyWithAlpha)
        for (int32_t y = 0; y < locked.height; ++y)
            for (int32_t x = 0; x < locked.width; ++x)
            {
                uint8_t *p = pPixels + y * locked.pitchLine + x * locked.pitchPixel;
                p[0] = p[1] = p[2];
            }
    pImage->UnlockBuffer(lockReadWrite);
    return result;
}

// The merged picture has the size and channel count of the header and no rectangles or ids: its
// planes are told apart by their order alone.
int FileReader::ReadMergedImage(KGLImageObject *pImage)
{
    if (m_pFile == nullptr || pImage == nullptr)
        return 1;
    const uint32_t countChannel = GetChannelCount();
    const uint32_t mode = GetColorMode();
    const uint32_t width = GetWidth(), height = GetHeight();
    // Zero sizes and sides beyond kglMaxImageSide are refused here because Open did not judge the
    // header's numbers.
    if (countChannel == 0 || GetBitsPerChannel() != 8 || width == 0 || height == 0 || width > kglMaxImageSide ||
        height > kglMaxImageSide || m_posMergedImage > m_lengthFile)
        return 1;
    KGLImageInfo create;
    uint32_t countRead = countChannel;
    if (mode == modeIndexed)
    {
        create.format = formatARGB | formatFlagPalette;
        create.depth = 8;
        countRead = 1;
    }
    else if (countChannel <= 2 || mode == modeGrayScale)
    {
        // Unlike a layer, a second channel does not make a colour image with alpha here: it is
        // multiplied into the grey itself.
        create.format = formatGray;
        create.depth = 8;
    }
    else
    {
        create.format = countChannel == 3 ? formatRGB : formatARGB;
        create.depth = 32;
    }
    const uint32_t pixelBytes = create.depth / 8;
    KGLImageInfo locked;
    int result = 0;
    // No length is stored for the merged image, so everything from its start to the end of the
    // file counts as its data.
    uint8_t *pPixels =
        CreateLocked(pImage, create, width, height, m_lengthFile - m_posMergedImage, locked, result);
    if (pPixels == nullptr)
        return result;
    // Assume failure until the rows are in; the image is locked by now, so every path has to reach
    // the unlock below.
    result = 1;
    uint8_t word[2];
    PlaneRows rows;
    // One compression word covers all planes, which are read as one run of height * countChannel
    // rows. A packed image keeps the counts of all planes in front, so they cannot be read one by
    // one.
    if (m_pFile->Seek(static_cast<int64_t>(m_posMergedImage), KSystem::KFileInterface::seekBegin) == m_posMergedImage &&
        kglCodecReadFully(m_pFile, word, 2) &&
        rows.Read(m_pFile, Remaining(), GetU16(word), height * countChannel, width) == 0)
    {
        result = 0;
        for (uint32_t c = 0; c < countRead; ++c)
        {
            // Planes come as red, green, blue, alpha and go to bytes 2, 1, 0 and 3. Planes after
            // the fourth are multiplied into byte 3. Row y of plane c is row c * height + y: with
            // height 100, row 5 of plane 2 is row 205.
            const uint32_t byteIndex = pixelBytes == 1 ? 0 : (c < 3 ? 2 - c : 3);
            const bool multiply = pixelBytes == 1 ? c != 0 : c > 3;
            for (uint32_t y = 0; y < height && static_cast<int32_t>(y) < locked.height; ++y)
                PutRow(pPixels + y * locked.pitchLine, locked.width, locked.pitchPixel, 0, rows.Row(c * height + y),
                       width, byteIndex, multiply);
        }
    }
    pImage->UnlockBuffer(lockReadWrite);
    return result;
}

// Writer -----------------------------------------------------------------------

FileWriter::FileWriter() : m_pFile(nullptr), m_flagOwnsFile(false), m_header{}, m_posLayerAndMask(0) {}

FileWriter::~FileWriter()
{
    m_arrayRecord.RemoveAll();
    if (m_flagOwnsFile)
        delete m_pFile;
}

// Answers false before Create has given the writer a file.
bool FileWriter::Write(const void *p, uint32_t n)
{
    return m_pFile != nullptr && kglCodecWriteFully(m_pFile, p, n);
}

// Unlike Write it does not test for a file, so callers must have done so.
bool FileWriter::SeekTo(uint64_t position)
{
    return m_pFile->Seek(static_cast<int64_t>(position), KSystem::KFileInterface::seekBegin) == position;
}

// Starts a file and forgets the records of an earlier one. pFile is used by the later calls as
// well and must stay alive until the merged image is written.
int FileWriter::Create(const FileInfo &info, KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr || (info.lengthColorData != 0 && info.pColorData == nullptr))
        return 1;
    m_pFile = pFile;
    m_arrayRecord.RemoveAll();
    std::memset(m_header, 0, sizeof m_header);
    std::memcpy(m_header, kSignature, 4);
    PutU16(m_header + 4, 1);
    PutU16(m_header + 12, info.countChannel);
    PutU32(m_header + 14, info.height);
    PutU32(m_header + 18, info.width);
    PutU16(m_header + 22, info.bitsPerChannel);
    PutU16(m_header + 24, info.colorMode);
    uint8_t word[4];
    PutU32(word, info.lengthColorData);
    const uint8_t zero[4] = {};
    // The last four zero bytes are the length of an empty image resource section, the section Open
    // steps over.
    if (!Write(m_header, kHeaderSize) || !Write(word, 4) || !Write(info.pColorData, info.lengthColorData) ||
        !Write(zero, 4))
        return 1;
    // The later seeks are measured from here. The ten zeros hold the place of the section length
    // (4 bytes, filled in by WriteMergedImage), then the layer block's length (4) and the layer
    // count (2), both filled in by WriteLayerImages.
    m_posLayerAndMask = pFile->GetPosition();
    const uint8_t placeholders[10] = {};
    return Write(placeholders, sizeof placeholders) ? 0 : 1;
}

namespace {

// The record of a layer over the image (none, or one without pixels: an
// empty layer): rectangle, channels, blend fields, kind and name; answers
// the channel count.
uint32_t FillLayerRecord(LayerRecord *pRecord, const wchar_t *pwszName, KGLImageObject *pImage, int32_t x, int32_t y,
                         uint32_t blendKey, uint32_t opacity, uint32_t clipping, uint32_t flags, int32_t kind,
                         uint32_t sectionKey)
{
    // These values stand for an empty layer, as groups use: four channels of no pixels, each still
    // holding its compression word.
    uint32_t countChannel = 4, width = 0, height = 0;
    bool bgr = false;
    KGLImageInfo info;
    // An image without pixels is written as an empty layer.
    if (pImage != nullptr && pImage->GetImageInfo(&info) == 0 && info.width > 0 && info.height > 0 &&
        info.depth >= 8)
    {
        // Just the pointer is kept, and the pixels are read in WriteLayerImages, so the image must
        // live until then.
        pRecord->pImage = pImage;
        countChannel = (info.format & formatFlagAlpha) ? 4 : 3;
        // A pixel cannot supply more channels than it has bytes: an 8-bit image gives one.
        if (countChannel > info.depth / 8)
            countChannel = info.depth / 8;
        width = static_cast<uint32_t>(info.width);
        height = static_cast<uint32_t>(info.height);
        bgr = (info.format & formatTypeMask) == formatBGR;
    }
    PutU32(pRecord->rect, static_cast<uint32_t>(y));
    PutU32(pRecord->rect + 4, static_cast<uint32_t>(x));
    // Added as unsigned so that negative positions wrap properly: y = -5 with height 20 stores a
    // bottom of 15.
    PutU32(pRecord->rect + 8, static_cast<uint32_t>(y) + height);
    PutU32(pRecord->rect + 12, static_cast<uint32_t>(x) + width);
    PutU16(pRecord->channelCount, countChannel);
    // Entry k names the channel held in byte k of a pixel: byte 0 is blue (id 2), or red (id 0) in
    // the BGR format. WriteLayerImages writes byte k as channel k, so this order and that loop
    // must change together.
    static const int16_t kIds[2][4] = {{2, 1, 0, -1}, {0, 1, 2, -1}};
    for (uint32_t k = 0; k < countChannel; ++k)
    {
        PutU16(pRecord->channels[k], static_cast<uint16_t>(kIds[bgr ? 1 : 0][k]));
        // The 2 is the compression word before the samples: a layer of 10 by 20 lists 202 bytes a
        // channel.
        PutU32(pRecord->channels[k] + 2, width * height + 2);
    }
    std::memcpy(pRecord->blendSignature, kBlockSignature, 4);
    PutU32(pRecord->blendKey, blendKey);
    pRecord->opacity = static_cast<uint8_t>(opacity > 255 ? 255 : opacity);
    pRecord->clipping = static_cast<uint8_t>(clipping);
    pRecord->flags = static_cast<uint8_t>(flags);
    pRecord->filler = 0;
    pRecord->kind = kind;
    PutU32(pRecord->sectionKey, sectionKey);
    pRecord->name = pwszName != nullptr ? pwszName : L"";
    return countChannel;
}

// The record's extra data: mask, blending ranges, the name in the system
// code page and in UTF-16, and the section block of a group's records;
// false when memory runs out.
bool BuildLayerExtra(LayerRecord *pRecord, int32_t kind, uint32_t sectionKey)
{
    KSystem::KArray<uint8_t> &extra = pRecord->arrayExtra;
    bool ok = true;
    // Appends to the block; a failed Resize is remembered in ok and reported at the end, so the
    // steps below need no tests of their own.
    auto bytes = [&](const void *p, uint32_t n) {
        const uint32_t at = extra.GetLength();
        if (extra.Resize(at + n) != 0)
            ok = false;
        else if (n != 0)
            std::memcpy(extra.GetBuffer() + at, p, n);
    };
    auto u32 = [&](uint32_t v) {
        uint8_t b[4];
        PutU32(b, v);
        bytes(b, 4);
    };
    auto block = [&](const char (&key)[5], uint32_t length) {
        bytes(kBlockSignature, 4);
        u32(MakeKey(key));
        u32(length);
    };
    // The length must match the 16 + 4 bytes that follow. The mask rectangle written is the
    // layer's own.
    u32(kMaskBytes);
    bytes(pRecord->rect, 16);
    const uint8_t maskTail[4] = {};
    bytes(maskTail, 4);
    // Ten ranges of four bytes, written by the loop below.
    u32(40);
    static const uint8_t kRange[4] = {0x00, 0x00, 0xFF, 0xFF};
    for (int i = 0; i < 10; ++i)
        bytes(kRange, 4);
    // The name in the system code page, cut at 255 bytes between characters.
    const int countUnit = pRecord->name.GetLength();
    const wchar_t *pText = pRecord->name.GetTerminatedText();
    char nameBytes[256 + 4] = {};
    uint32_t lengthName = 0;
    // Converting one unit at a time keeps a two-byte character from being split at the limit of
    // 255, the most the length byte can express. The name also ends at the first unit that cannot
    // be converted.
    for (int i = 0; i < countUnit; ++i)
    {
        char one[4];
        const int n = nslUnicodeToShiftJis(pText + i, 1, one, sizeof one);
        if (n <= 0 || lengthName + static_cast<uint32_t>(n) > 255)
            break;
        std::memcpy(nameBytes + 1 + lengthName, one, static_cast<size_t>(n));
        lengthName += static_cast<uint32_t>(n);
    }
    nameBytes[0] = static_cast<char>(lengthName);
    // Length byte, text and padding as a multiple of four: 5 characters take 8 bytes, 255 take
    // 256. The padding comes from the zeroed buffer, and ReadMaskAndName skips the same number.
    bytes(nameBytes, (lengthName + 4) / 4 * 4);
    block("lspf", 4);
    u32(0);
    // Four bytes of count and two a unit: a name of two units makes a block of 8 bytes. This copy
    // of the name is not cut.
    block("luni", 2 * static_cast<uint32_t>(countUnit) + 4);
    u32(static_cast<uint32_t>(countUnit));
    for (int i = 0; i < countUnit; ++i)
    {
        uint8_t b[2];
        PutU16(b, static_cast<uint16_t>(pText[i]));
        bytes(b, 2);
    }
    block("tsly", 4);
    const uint8_t tsly[4] = {static_cast<uint8_t>(kind == kindEndOfGroup ? 0 : 1), 0, 0, 0};
    bytes(tsly, 4);
    // Type, signature and section key make the 12 bytes, and ReadRecordBlocks finds the key at
    // offset 8. Ordinary layers get no such block.
    if (kind == kindGroup || kind == kindEndOfGroup)
    {
        block("lsct", 12);
        u32(kind == kindGroup ? 1 : 3);
        bytes(kBlockSignature, 4);
        u32(sectionKey);
    }
    return ok;
}

} // namespace

// Writes the layer's record at once but none of its pixels. The records must lie back to back, so
// every layer and group mark has to be added before WriteLayerImages.
int FileWriter::AddLayer(const wchar_t *pwszName, KGLImageObject *pImage, int32_t x, int32_t y, uint32_t blendKey,
                         uint32_t opacity, uint32_t clipping, uint32_t flags, int32_t kind, uint32_t sectionKey)
{
    if (m_pFile == nullptr)
        return 1;
    LayerRecord *pRecord = AppendRecord(m_arrayRecord);
    if (pRecord == nullptr)
        return 1;
    const uint32_t countChannel =
        FillLayerRecord(pRecord, pwszName, pImage, x, y, blendKey, opacity, clipping, flags, kind, sectionKey);
    if (!BuildLayerExtra(pRecord, kind, sectionKey))
        return 1;
    KSystem::KArray<uint8_t> &extra = pRecord->arrayExtra;
    // The length stands in front of the extra data, which is why these are built in memory first.
    PutU32(pRecord->extraLength, extra.GetLength());

    bool written = Write(pRecord->rect, 16) && Write(pRecord->channelCount, 2);
    for (uint32_t k = 0; k < countChannel && written; ++k)
        written = Write(pRecord->channels[k], 6);
    // The four single bytes and the extra length, in the order ReadRecordFields takes them apart.
    const uint8_t tail[8] = {pRecord->opacity, pRecord->clipping, pRecord->flags, pRecord->filler,
                             pRecord->extraLength[0], pRecord->extraLength[1], pRecord->extraLength[2],
                             pRecord->extraLength[3]};
    written = written && Write(pRecord->blendSignature, 4) && Write(pRecord->blendKey, 4) && Write(tail, 8) &&
              Write(extra.GetBuffer(), extra.GetLength());
    return written ? 0 : 1;
}

// A group's mark is a layer without an image, told apart by its section block. Marks go into the
// file in the order of the calls, and nothing here checks that they pair up.
int FileWriter::BeginGroup(const wchar_t *pwszName)
{
    return AddLayer(pwszName, nullptr, 0, 0, MakeKey("norm"), 255, 0, 0, kindGroup, MakeKey("pass"));
}

int FileWriter::EndGroup(const wchar_t *pwszName)
{
    return AddLayer(pwszName, nullptr, 0, 0, MakeKey("norm"), 255, 0, 0, kindEndOfGroup, MakeKey("norm"));
}

// Writes the planes of the layers in record order, then fills in the layer block's length and
// count. Call it once, after the last AddLayer and before WriteMergedImage.
int FileWriter::WriteLayerImages()
{
    if (m_pFile == nullptr)
        return 1;
    bool ok = true;
    KSystem::KArray<uint8_t> arrayRow;
    for (uint32_t i = 0; i < m_arrayRecord.GetLength() && ok; ++i)
    {
        LayerRecord *pRecord = m_arrayRecord[i];
        const uint32_t countChannel = GetU16(pRecord->channelCount);
        // The size comes from the record as written, not from the image, because the lengths
        // already in the file were computed from it.
        const uint32_t width = static_cast<uint32_t>(GetS32(pRecord->rect + 12) - GetS32(pRecord->rect + 4));
        const uint32_t height = static_cast<uint32_t>(GetS32(pRecord->rect + 8) - GetS32(pRecord->rect));
        KGLImageInfo locked;
        uint8_t *pPixels = nullptr;
        if (pRecord->pImage != nullptr)
        {
            pPixels = pRecord->pImage->LockBuffer(&locked, lockRead, nullptr);
            // The channel list promised width * height bytes a channel: an
            // image that cannot be locked, or has changed its size, gets
            // zero planes of that length.
            if (pPixels != nullptr &&
                (static_cast<uint32_t>(locked.width) != width || static_cast<uint32_t>(locked.height) != height ||
                 static_cast<uint32_t>(locked.pitchPixel) < countChannel))
            {
                pRecord->pImage->UnlockBuffer(lockRead);
                pPixels = nullptr;
            }
        }
        if (arrayRow.Resize(width + 2) != 0)
            ok = false;
        for (uint32_t k = 0; k < countChannel && ok; ++k)
        {
            // Zero marks raw rows, so each channel takes exactly the width * height + 2 bytes its
            // list entry states.
            const uint8_t compression[2] = {};
            ok = Write(compression, 2);
            uint8_t *pRow = arrayRow.GetBuffer();
            // Filled once for all rows: without pixels nothing below overwrites the row.
            if (pPixels == nullptr)
                std::memset(pRow, 0, width);
            for (uint32_t y = 0; y < height && ok; ++y)
            {
                if (pPixels != nullptr)
                {
                    // Byte k of each pixel is channel k, matching the ids FillLayerRecord chose.
                    const uint8_t *pLine = pPixels + static_cast<size_t>(y) * locked.pitchLine + k;
                    for (uint32_t x = 0; x < width; ++x)
                        pRow[x] = pLine[static_cast<size_t>(x) * locked.pitchPixel];
                }
                ok = Write(pRow, width);
            }
        }
        if (pPixels != nullptr)
            pRecord->pImage->UnlockBuffer(lockRead);
    }
    if (!ok)
        return 1;
    const uint64_t posEnd = m_pFile->GetPosition();
    uint8_t info[6];
    // The 8 covers the section length and this length field itself, leaving the count, records and
    // planes. With the section at 34 and the end at 1000 the value is 958.
    PutU32(info, static_cast<uint32_t>(posEnd - (m_posLayerAndMask + 8)));
    PutU16(info + 4, m_arrayRecord.GetLength());
    // The length and count replace the last six placeholder bytes; the file then returns to its
    // end, where the next data belong.
    if (!SeekTo(m_posLayerAndMask + 4) || !Write(info, 6) || !SeekTo(posEnd))
        return 1;
    uint8_t globalMask[18] = {};
    // The length 14 covers the rest of the 18-byte array.
    PutU32(globalMask, 14);
    globalMask[16] = 0x80;
    uint8_t pattern[12];
    std::memcpy(pattern, kBlockSignature, 4);
    PutU32(pattern + 4, MakeKey("Patt"));
    // A block with no data: its head is all that is written.
    PutU32(pattern + 8, 0);
    return Write(globalMask, sizeof globalMask) && Write(pattern, sizeof pattern) ? 0 : 1;
}

// Must follow WriteLayerImages directly, because the file's position on entry is taken as the end
// of the layer section. The section length is filled in even when the image cannot be written, and
// the result is then still 1.
int FileWriter::WriteMergedImage(KGLImageObject *pImage)
{
    if (m_pFile == nullptr)
        return 1;
    const uint64_t posMerged = m_pFile->GetPosition();
    const uint32_t countChannel = GetU16(m_header + 12);
    KGLImageInfo locked;
    uint8_t *pPixels = pImage != nullptr ? pImage->LockBuffer(&locked, lockRead, nullptr) : nullptr;
    bool ok = false;
    if (pPixels != nullptr)
    {
        const uint32_t pixelBytes = locked.depth / 8;
        // The planes must match the size and channel count Create put in the header, as no other
        // size is stored with them. Four channels is the limit of the byte table below.
        if (static_cast<uint32_t>(locked.width) == GetU32(m_header + 18) &&
            static_cast<uint32_t>(locked.height) == GetU32(m_header + 14) && countChannel <= pixelBytes &&
            countChannel <= 4 && static_cast<uint32_t>(locked.pitchPixel) >= pixelBytes)
        {
            const uint8_t compression[2] = {};
            ok = Write(compression, 2);
            const bool bgr = (locked.format & formatTypeMask) == formatBGR;
            // Planes go out as red, green, blue, alpha, which lie in bytes 2, 1, 0 and 3 of a
            // pixel; the BGR format already has them in plane order. ReadMergedImage applies the
            // same mapping the other way.
            static const uint32_t kBytes[4] = {2, 1, 0, 3};
            KSystem::KArray<uint8_t> arrayRow;
            ok = ok && arrayRow.Resize(static_cast<uint32_t>(locked.width)) == 0;
            for (uint32_t c = 0; c < countChannel && ok; ++c)
            {
                // Pixels of fewer than three bytes keep channel c in byte c.
                const uint32_t byteIndex = bgr || pixelBytes < 3 ? c : kBytes[c];
                for (int32_t y = 0; y < locked.height && ok; ++y)
                {
                    const uint8_t *pLine = pPixels + static_cast<size_t>(y) * locked.pitchLine + byteIndex;
                    for (int32_t x = 0; x < locked.width; ++x)
                        arrayRow[static_cast<uint32_t>(x)] = pLine[static_cast<size_t>(x) * locked.pitchPixel];
                    ok = Write(arrayRow.GetBuffer(), static_cast<uint32_t>(locked.width));
                }
            }
        }
        pImage->UnlockBuffer(lockRead);
    }
    // Taken after the planes, so that the file is left at its end once the length has been filled
    // in.
    const uint64_t posEnd = m_pFile->GetPosition();
    uint8_t word[4];
    // The length leaves out its own four bytes: a section starting at 34 with the merged image at
    // 1030 gives 992. Open adds it to the position behind the length field to find the merged
    // image.
    PutU32(word, static_cast<uint32_t>(posMerged - m_posLayerAndMask - 4));
    if (!SeekTo(m_posLayerAndMask) || !Write(word, 4) || !SeekTo(posEnd))
        return 1;
    return ok ? 0 : 1;
}

} // namespace PSD
