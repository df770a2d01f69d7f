/*
 * Turns a TGA byte stream into one image frame. DecodeImage reads strictly forward through header,
 * identification field, colour map and pixels, gathers them in its own buffers, and creates the
 * image only once the input has passed its checks, so a refused file leaves the caller's image
 * alone. Run-length data goes through DecodeRuns; the last loop copies the rows out in reverse
 * order and converts 16-bit pixels on the way.
 */
#include "common/kovaragl/kgl_tga_image_decoder.h"

#include "common/kovaragl/kgl_codec_bytes.h"
#include "common/kovaragl/kgl_image_object.h"

#include <cstring>
#include <new>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLTGAImageDecoder, KovaraGL::KGLImageDecoderInterface)

namespace KovaraGL {

namespace {

const uint32_t kHeaderSize = 18;

// A 15- or 16-bit colour-map entry as blue, green, red and a zero high byte.
uint32_t Widen555(uint16_t v)
{
    // The top bits of each 5-bit channel are repeated below it so that full scale stays full: 31
    // becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132. Bit 15 is dropped.
    const uint32_t b = v & 31, g = (v >> 5) & 31, r = (v >> 10) & 31;
    return ((b << 3) | (b >> 2)) | (((g << 3) | (g >> 2)) << 8) | (((r << 3) | (r >> 2)) << 16);
}

// n copies of one pixel; the sizes of the TGA pixels as constants, so each
// copy is one store.
template <uint32_t Size> void FillRunOf(uint8_t *pOut, const uint8_t *pPixel, size_t n)
{
    uint8_t value[Size];
    std::memcpy(value, pPixel, Size);
    for (size_t i = 0; i < n; ++i)
        std::memcpy(pOut + i * Size, value, Size);
}

void FillRun(uint8_t *pOut, const uint8_t *pPixel, size_t n, uint32_t pixelSize)
{
    switch (pixelSize)
    {
    case 4:
        return FillRunOf<4>(pOut, pPixel, n);
    case 3:
        return FillRunOf<3>(pOut, pPixel, n);
    case 2:
        return FillRunOf<2>(pOut, pPixel, n);
    default:
        for (size_t i = 0; i < n; ++i)
            std::memcpy(pOut + i * pixelSize, pPixel, pixelSize);
    }
}

// Run-length packets from the input into the zeroed pixels; stops when the
// pixels are full or the input is used up.
void DecodeRuns(const uint8_t *pIn, size_t nIn, uint8_t *pOut, size_t countPixel, uint32_t pixelSize)
{
    size_t in = 0, done = 0;
    while (done < countPixel && in < nIn)
    {
        const uint8_t h = pIn[in++];
        // The low seven bits hold the count less one and the top bit picks the kind: 0x83 repeats
        // one pixel four times, 0x03 is followed by four separate pixels.
        size_t n = (h & 0x7F) + 1u;
        // A packet that claims more pixels than are left is cut, which keeps the writes inside the
        // output.
        if (n > countPixel - done)
            n = countPixel - done;
        if (h & 0x80)
        {
            if (nIn - in < pixelSize)
                break;
            FillRun(pOut + done * pixelSize, pIn + in, n, pixelSize);
            in += pixelSize;
            done += n;
        }
        else
        {
            size_t bytes = n * pixelSize;
            // Only whole pixels are taken from a short input: four 3-byte pixels with 8 bytes left
            // give 6 bytes, two pixels, and the loop then ends.
            if (bytes > nIn - in)
                bytes = (nIn - in) / pixelSize * pixelSize;
            std::memcpy(pOut + done * pixelSize, pIn + in, bytes);
            in += bytes;
            done += bytes / pixelSize;
            if (bytes < n * pixelSize)
                break;
        }
    }
}

} // namespace

KGLTGAImageDecoder::~KGLTGAImageDecoder() {}

bool KGLTGAImageDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return kglIsCodecName(pwszExtension, L"tga");
}

bool KGLTGAImageDecoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return kglIsCodecName(pwszMIMEType, L"image/tga");
}

// Returns 0, 1 for input it refuses, or the code of a failing CreateBuffer. The frame limit is
// left unnamed and unused, as there is a single frame.
int KGLTGAImageDecoder::DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t)
{
    if (pImage == nullptr || pFile == nullptr)
        return 1;
    uint8_t header[kHeaderSize];
    if (!kglCodecReadFully(pFile, header, kHeaderSize))
        return 1;
    const uint32_t type = header[2];
    const uint32_t bits = header[16];
    if ((type != 1 && type != 2 && type != 9 && type != 10) || (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return 1;
    // Types 1 and 9 are colour-mapped, 2 and 10 true-colour. The run-length types are 8 higher
    // than the raw ones, so bits 0 and 3 tell all four apart.
    const bool mapped = (type & 1) != 0;
    const bool runs = (type & 8) != 0;
    // Colour-mapped pixels are indices into an image palette of 256 entries.
    if (mapped && bits != 8)
        return 1;
    const uint32_t width = nsl::GetU16(header + 12);
    const uint32_t height = nsl::GetU16(header + 14);
    if (width == 0 || height == 0 || width > kglMaxImageSide || height > kglMaxImageSide)
        return 1;
    const uint32_t pixelSize = bits / 8;

    // The field's length is a single byte, so 255 bytes hold the longest one.
    uint8_t skipped[255];
    if (!kglCodecReadFully(pFile, skipped, header[0]))
        return 1;

    uint32_t palette[256];
    uint32_t countPalette = 0;
    if (mapped)
    {
        const uint32_t countMap = nsl::GetU16(header + 5);
        const uint32_t entryBits = header[7];
        // 15-bit entries fill two bytes, where 15 / 8 would give one. The limit of four bytes
        // below keeps the shifts that assemble an entry at 24 or less.
        const uint32_t entrySize = entryBits == 15 ? 2 : entryBits / 8;
        if (entrySize > 4)
            return 1;
        std::vector<uint8_t> map;
        try
        {
            map.resize(static_cast<size_t>(countMap) * entrySize);
        }
        catch (const std::bad_alloc &)
        {
            return 1;
        }
        // The whole map is read even beyond 256 entries, because the pixels are read from where it
        // ends.
        if (!kglCodecReadFully(pFile, map.data(), static_cast<uint32_t>(map.size())))
            return 1;
        countPalette = entrySize != 0 ? (countMap < 256 ? countMap : 256) : 0;
        for (uint32_t i = 0; i < countPalette; ++i)
        {
            const uint8_t *e = map.data() + i * entrySize;
            uint32_t v = 0;
            if (entrySize == 2)
                v = Widen555(nsl::GetU16(e));
            else
                for (uint32_t k = 0; k < entrySize; ++k)
                    v |= static_cast<uint32_t>(e[k]) << (8 * k);
            palette[i] = v;
        }
    }

    const size_t countPixel = static_cast<size_t>(width) * height;
    const size_t pixelBytes = countPixel * pixelSize;
    const uint64_t remaining = kglCodecRemaining(pFile);
    // Never more input than the longest run-length form of the pixels.
    const uint64_t longest = static_cast<uint64_t>(countPixel) * (pixelSize + 1);
    size_t inputBytes = 0;
    if (runs)
    {
        // A packet yields at most 128 pixels, so fewer bytes than countPixel / 128 cannot fill the
        // image: 1024 x 1024 pixels need at least 8192. The test comes before the pixel buffer is
        // allocated.
        if (remaining == 0 || countPixel / 128 > remaining)
            return 1;
        inputBytes = static_cast<size_t>(remaining < longest ? remaining : longest);
    }
    else if (remaining < pixelBytes)
        return 1;

    std::vector<uint8_t> pixels;
    try
    {
        pixels.assign(pixelBytes, 0);
        if (runs)
        {
            std::vector<uint8_t> input(inputBytes);
            if (!kglCodecReadFully(pFile, input.data(), static_cast<uint32_t>(inputBytes)))
                return 1;
            DecodeRuns(input.data(), input.size(), pixels.data(), countPixel, pixelSize);
        }
        else if (!kglCodecReadFully(pFile, pixels.data(), static_cast<uint32_t>(pixelBytes)))
            return 1;
    }
    catch (const std::bad_alloc &)
    {
        return 1;
    }

    KGLImageInfo info;
    info.format = bits == 32 ? formatARGB : formatRGB;
    if (mapped)
        info.format |= formatFlagPalette;
    info.depth = bits;
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.pitchPixel = static_cast<int32_t>(pixelSize);
    info.pitchLine = static_cast<int32_t>(pixelSize * width);
    const int created = pImage->CreateBuffer(&info, 0, 1, 0);
    if (created != 0)
        return created;
    if (countPalette != 0)
        pImage->SetPaletteTable(palette, countPalette);

    KGLImageInfo locked;
    uint8_t *pDst = pImage->LockBuffer(&locked, lockReadWrite, nullptr);
    if (pDst == nullptr)
        return 1;
    const size_t rowBytes = static_cast<size_t>(pixelSize) * width;
    for (uint32_t r = 0; r < height; ++r)
    {
        const uint8_t *pSrc = pixels.data() + r * rowBytes;
        // File row 0 is the bottom one: with three rows, r = 0, 1, 2 land in rows 2, 1, 0. The
        // step is the pitchLine reported by the lock, which is not assumed to equal rowBytes.
        uint8_t *pRow = pDst + static_cast<size_t>(height - 1 - r) * locked.pitchLine;
        if (bits == 16)
        {
            for (uint32_t x = 0; x < width; ++x)
                nsl::PutU16(pRow + 2 * x, kglCodec555To565(nsl::GetU16(pSrc + 2 * x)));
        }
        else
            std::memcpy(pRow, pSrc, rowBytes);
    }
    pImage->UnlockBuffer(lockReadWrite);
    return 0;
}

} // namespace KovaraGL
