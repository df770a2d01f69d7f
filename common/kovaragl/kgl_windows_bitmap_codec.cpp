/*
 * Converts between uncompressed Windows bitmap streams and image objects. Decoding checks the
 * headers, masks, palette and size limits against the stream first, then creates the image buffer
 * and copies rows through a scratch row. Encoding takes the opposite path: it derives all offsets
 * from the image information, writes headers, masks and palette, and then the locked pixel rows
 * from the bottom up. Both directions depend on rows padded to four bytes in the file, while the
 * image's own line pitch is taken from the locked buffer. The integer results are 0 for success
 * and non-zero for failure.
 */
#include "common/kovaragl/kgl_windows_bitmap_codec.h"

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_codec_bytes.h"
#include "common/kovaragl/kgl_image_object.h"

#include <cstring>
#include <new>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowsBitmapDecoder, KovaraGL::KGLImageDecoderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowsBitmapEncoder, KovaraGL::KGLImageEncoderInterface)

namespace KovaraGL {

namespace {

const uint32_t kFileHeaderSize = 14;
const uint32_t kInfoHeaderSize = 40;
const uint32_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;
const uint32_t kCompressionNone = 0;
const uint32_t kCompressionBitFields = 3;
const uint32_t kMasks565[3] = {0xF800, 0x07E0, 0x001F};
const uint32_t kMasks555[3] = {0x7C00, 0x03E0, 0x001F};

// Rounds a row up to a multiple of four bytes: 5 pixels of 3 bytes make 15, and (15 + 3) with the
// low two bits cleared is 16. The 64-bit product keeps a large width from wrapping before the
// caller compares the area with its limit.
uint64_t RowStride(uint32_t width, uint32_t bytesPerPixel) { return ((uint64_t)width * bytesPerPixel + 3) & ~(uint64_t)3; }

// Compares three consecutive 32-bit masks in the order red, green, blue; p must have 12 readable
// bytes.
bool SameMasks(const uint8_t *p, const uint32_t *pMasks)
{
    for (int i = 0; i < 3; ++i)
        if (nsl::GetU32(p + 4 * i) != pMasks[i])
            return false;
    return true;
}

} // namespace

// Decoder ----------------------------------------------------------------------

KGLWindowsBitmapDecoder::~KGLWindowsBitmapDecoder() {}

bool KGLWindowsBitmapDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return kglIsCodecName(pwszExtension, L"bmp");
}

bool KGLWindowsBitmapDecoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return kglIsCodecName(pwszMIMEType, L"image/bmp");
}

// Every check up to CreateBuffer leaves the image untouched, so a refused header does not disturb
// what the object held. Failures of the buffer creation are passed on with their own code; the
// other failures return 1.
int KGLWindowsBitmapDecoder::DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t)
{
    if (pImage == nullptr || pFile == nullptr)
        return 1;
    // The pixel offset in the header counts from the start of the bitmap, so the position is
    // remembered for bitmaps that begin in the middle of a stream.
    const uint64_t start = pFile->GetPosition();
    uint8_t header[kHeadersSize];
    if (!kglCodecReadFully(pFile, header, kHeadersSize) || header[0] != 'B' || header[1] != 'M')
        return 1;
    const uint32_t offsetPixels = nsl::GetU32(header + 10);
    // Both reserved words must be zero, and a pixel offset below 54 would point into the headers
    // just read.
    if (nsl::GetU16(header + 6) != 0 || nsl::GetU16(header + 8) != 0 || offsetPixels < kHeadersSize)
        return 1;
    const uint8_t *pInfo = header + kFileHeaderSize;
    const uint32_t compression = nsl::GetU32(pInfo + 16);
    const uint32_t bits = nsl::GetU16(pInfo + 14);
    if (nsl::GetU32(pInfo) != kInfoHeaderSize || (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return 1;
    // 16-bit pixels: 5-5-5 without bit fields; bit fields must name 5-5-5
    // or 5-6-5.
    bool widen555 = bits == 16;
    // The lowest acceptable pixel offset: 54 bytes of headers, or 66 once the three masks follow
    // them.
    uint32_t offsetMin = kHeadersSize;
    if (compression == kCompressionBitFields && bits == 16)
    {
        // The masks lie directly behind the information header, which is where the stream stands
        // now, so they must be read before anything else moves it.
        uint8_t masks[12];
        if (!kglCodecReadFully(pFile, masks, sizeof(masks)))
            return 1;
        if (SameMasks(masks, kMasks565))
            widen555 = false;
        else if (!SameMasks(masks, kMasks555))
            return 1;
        offsetMin += sizeof(masks);
    }
    else if (compression != kCompressionNone)
        return 1;
    if (offsetPixels < offsetMin)
        return 1;

    // Sizes: positive width, non-zero height, both sides and the pixel area
    // under the image cap.
    const int32_t width = static_cast<int32_t>(nsl::GetU32(pInfo + 4));
    const int32_t heightField = static_cast<int32_t>(nsl::GetU32(pInfo + 8));
    // INT32_MIN is refused because the negation below has no 32-bit result for it.
    if (width <= 0 || heightField == 0 || heightField == INT32_MIN)
        return 1;
    // A height field of -480 means 480 rows stored from the top down; 480 means the same rows
    // stored from the bottom up.
    const bool topDown = heightField < 0;
    const uint32_t height = static_cast<uint32_t>(topDown ? -heightField : heightField);
    if ((uint32_t)width > kglMaxImageSide || height > kglMaxImageSide)
        return 1;
    const uint32_t bytesPerPixel = (bits + 7) / 8;
    const uint64_t stride = RowStride(width, bytesPerPixel);
    // Computed in 64 bits so that the comparison with the image cap sees the true size.
    const uint64_t area = stride * height;
    if (area > kglMaxImageBytes)
        return 1;

    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = bits;
    info.width = width;
    info.height = static_cast<int32_t>(height);
    info.pitchPixel = static_cast<int32_t>(bytesPerPixel);
    info.pitchLine = static_cast<int32_t>(stride);

    uint32_t palette[256];
    uint32_t countPalette = 0;
    if (bits == 8)
    {
        const uint32_t used = nsl::GetU32(pInfo + 32);
        if (used > 256)
            return 1;
        // A zero count in the header stands for the full 256 entries.
        countPalette = used != 0 ? used : 256;
        uint8_t entries[4 * 256];
        if (!kglCodecReadFully(pFile, entries, 4 * countPalette))
            return 1;
        // Only a complete table whose entry i is (i, i, i) counts as grey; the fourth byte of an
        // entry is ignored. A shorter ramp stays a palette image. The table is attached to the
        // image further down in either case.
        bool gray = countPalette == 256;
        for (uint32_t i = 0; i < countPalette; ++i)
        {
            palette[i] = nsl::GetU32(entries + 4 * i);
            const uint8_t *e = entries + 4 * i;
            if (e[0] != i || e[1] != i || e[2] != i)
                gray = false;
        }
        info.format = gray ? formatGray : formatRGB | formatFlagPalette;
    }

    // The pixel area must be in the file, save for a cut-off end.
    const uint64_t length = pFile->GetLength();
    const uint64_t offsetArea = start + offsetPixels;
    // Guards the unsigned subtraction: an offset at or beyond the end of the file yields 0 instead
    // of a huge number.
    const uint64_t present = length > offsetArea ? length - offsetArea : 0;
    // The half is rounded up, so an area of 101 bytes needs 51. Testing this before the
    // allocations keeps a tiny file with a large declared size from claiming memory.
    if (present < area - area / 2)
        return 1;
    // File rows are read here first because their padded length need not match the image's line
    // pitch.
    std::vector<uint8_t> row;
    try
    {
        row.resize(static_cast<size_t>(stride));
    }
    catch (const std::bad_alloc &)
    {
        return 1;
    }

    const int created = pImage->CreateBuffer(&info, 0, 1, 0);
    if (created != 0)
        return created;
    if (countPalette != 0)
        pImage->SetPaletteTable(palette, countPalette);
    // Skips whatever lies between the headers, masks or palette and the pixel area.
    pFile->Seek(static_cast<int64_t>(offsetArea), KSystem::KFileInterface::seekBegin);

    KGLImageInfo locked;
    uint8_t *pPixels = pImage->LockBuffer(&locked, lockReadWrite, nullptr);
    if (pPixels == nullptr)
        return 1;
    const uint32_t rowBytes = static_cast<uint32_t>(width) * bytesPerPixel;
    for (uint32_t r = 0; r < height; ++r)
    {
        // The scratch row must fill completely before anything is copied, so a partly read row
        // never reaches the image. Leaving by break still unlocks the buffer and reports success.
        if (!kglCodecReadFully(pFile, row.data(), static_cast<uint32_t>(stride)))
            break;
        // In a bottom-up file of 100 rows, the first row read goes to y = 99 and the last to y =
        // 0.
        const uint32_t y = topDown ? r : height - 1 - r;
        uint8_t *pRow = pPixels + static_cast<size_t>(y) * locked.pitchLine;
        if (widen555)
        {
            for (int32_t x = 0; x < width; ++x)
                nsl::PutU16(pRow + 2 * x, kglCodec555To565(nsl::GetU16(row.data() + 2 * x)));
        }
        else
            std::memcpy(pRow, row.data(), rowBytes);
    }
    pImage->UnlockBuffer(lockReadWrite);
    return 0;
}

// Encoder ----------------------------------------------------------------------

KGLWindowsBitmapEncoder::~KGLWindowsBitmapEncoder() {}

bool KGLWindowsBitmapEncoder::GetMIMETypeOfExtension(const wchar_t *pwszExtension, KSystem::KString &strMIMEType)
{
    if (!kglIsCodecName(pwszExtension, L"bmp"))
        return false;
    strMIMEType = L"image/bmp";
    return true;
}

bool KGLWindowsBitmapEncoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return kglIsCodecName(pwszMIMEType, L"image/bmp");
}

int KGLWindowsBitmapEncoder::EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage, const wchar_t *,
                                         const KGLImageEncodeParam *)
{
    if (pImage == nullptr || pFile == nullptr)
        return 1;
    KGLImageInfo info;
    if (pImage->GetImageInfo(&info) != 0)
        return 1;
    const uint32_t bits = info.depth;
    // The pixel pitch must be positive because it is converted to unsigned for the row size below.
    if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || (info.format & 0x1000) != 0 || info.width <= 0 ||
        info.height <= 0 || info.pitchPixel <= 0)
        return 1;
    uint32_t palette[256];
    uint32_t countPalette = pImage->GetPaletteTable(palette, 256);
    if (countPalette > 256)
        countPalette = 256;
    if (bits == 8 && countPalette == 0)
    {
        // Repeats the index in the three colour bytes: 0x80 becomes 0x808080.
        for (uint32_t i = 0; i < 256; ++i)
            palette[i] = i * 0x010101u;
        countPalette = 256;
    }
    const bool bitFields = bits == 16;
    const uint32_t rowBytes = static_cast<uint32_t>(info.width) * static_cast<uint32_t>(info.pitchPixel);
    const uint64_t stride = (static_cast<uint64_t>(rowBytes) + 3) & ~(uint64_t)3;
    const uint64_t area = stride * static_cast<uint32_t>(info.height);
    // Must equal the bytes written ahead of the pixels. An 8-bit image with 256 entries gets 54 +
    // 1024 = 1078, a 16-bit image without palette 54 + 12 = 66.
    const uint32_t offsetPixels = kHeadersSize + (bitFields ? 12 : 0) + 4 * countPalette;
    if (area > kglMaxImageBytes)
        return 1;

    // Zero-filled, so the reserved words and the fields not set below are written as 0. The extra
    // 12 bytes hold the masks and are written only for 16-bit images.
    uint8_t header[kHeadersSize + 12] = {};
    header[0] = 'B';
    header[1] = 'M';
    nsl::PutU32(header + 2, static_cast<uint32_t>(offsetPixels + area));
    nsl::PutU32(header + 10, offsetPixels);
    uint8_t *pInfo = header + kFileHeaderSize;
    nsl::PutU32(pInfo, kInfoHeaderSize);
    nsl::PutU32(pInfo + 4, static_cast<uint32_t>(info.width));
    // The positive height declares bottom-up rows, which the loop at the end has to match.
    nsl::PutU32(pInfo + 8, static_cast<uint32_t>(info.height));
    nsl::PutU16(pInfo + 12, 1);
    nsl::PutU16(pInfo + 14, bits);
    nsl::PutU32(pInfo + 16, bitFields ? kCompressionBitFields : kCompressionNone);
    nsl::PutU32(pInfo + 20, static_cast<uint32_t>(area));
    nsl::PutU32(pInfo + 32, countPalette);
    if (bitFields)
        for (int i = 0; i < 3; ++i)
            nsl::PutU32(header + kHeadersSize + 4 * i, kMasks565[i]);
    if (!kglCodecWriteFully(pFile, header, kHeadersSize + (bitFields ? 12 : 0)))
        return 1;
    uint8_t entries[4 * 256];
    for (uint32_t i = 0; i < countPalette; ++i)
        nsl::PutU32(entries + 4 * i, palette[i]);
    if (!kglCodecWriteFully(pFile, entries, 4 * countPalette))
        return 1;

    KGLImageInfo locked;
    uint8_t *pPixels = pImage->LockBuffer(&locked, lockRead, nullptr);
    if (pPixels == nullptr)
        return 1;
    int result = 0;
    // The padding is at most three bytes, so this array covers any row.
    const uint8_t zeros[4] = {};
    for (int32_t y = info.height - 1; y >= 0; --y)
    {
        const uint8_t *pRow = pPixels + static_cast<size_t>(y) * locked.pitchLine;
        if (!kglCodecWriteFully(pFile, pRow, rowBytes) ||
            !kglCodecWriteFully(pFile, zeros, static_cast<uint32_t>(stride - rowBytes)))
        {
            // Stops without returning, because the buffer still has to be unlocked.
            result = 1;
            break;
        }
    }
    pImage->UnlockBuffer(lockRead);
    return result;
}

} // namespace KovaraGL
