// Readers of image files: the Windows bitmap, TGA and GDI+ decoders, each
// from a memory file into an image that already holds a picture, which a refused
// input must leave as it was.
#include "fuzz_harness.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_tga_image_decoder.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"
#include "win32/kovaragl/kgl_gdiplus_image_codec.h"

#include <cstring>

namespace {

// Builds small bitmap and TGA files byte by byte, and has GDI+ encode a few more, as seeds for
// three decoders. Each reader's Read passes its decoder to DecodeInto, which holds the checks
// common to all three: the result word, the buffer kept on refusal and a picture with a size on
// success. The bitmap and TGA readers make a fresh decoder for each input, while the GDI+ reader
// keeps one from SetUp to TearDown and reads nothing outside that span. Seed headers have no
// struct behind them: the order of the Put16, Put32 and push_back calls is the file layout.
void Put16(Fuzz::Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, so the bytes come out little-endian: 0x00010203 becomes 03 02 01 00. Put16 drops
// the bits above 16 by itself.
void Put32(Fuzz::Bytes &b, uint32_t v)
{
    Put16(b, v);
    Put16(b, v >> 16);
}

// Decodes the input into a 1 x 1 image; the result must be 0 or 1, and 1
// must leave the image's buffer in place.
void DecodeInto(KovaraGL::KGLImageDecoderInterface &decoder, const Fuzz::Bytes &input, Fuzz::Check &check)
{
    KSystem::KSmartBuffer file;
    // An empty vector may give a null data pointer, so nothing is written and the decoder gets an
    // empty file.
    if (!input.empty())
        file.Write(input.data(), static_cast<uint32_t>(input.size()));
    // The decoder has to start at the first byte, not where the write ended.
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    KovaraGL::KGLSmartImage image;
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatARGB;
    info.depth = 32;
    info.width = info.height = 1;
    if (image.CreateBuffer(&info, 0, 1, 0) != 0)
        return;
    // The later comparison is of this pointer, so it tells whether the buffer was replaced, not
    // whether its pixels changed.
    KovaraGL::KGLImageBuffer *pBefore = image.GetImageBuffer();
    const int result = decoder.DecodeImage(&image, &file, 0);
    check.Expect(result == 0 || result == 1, "result other than 0 or 1");
    if (result != 0)
        check.Expect(image.GetImageBuffer() == pBefore, "refused input changed the image");
    // An altered input may be refused or decoded; only an unaltered seed has to decode.
    if (check.Intact())
        check.Expect(result == 0, "seed refused");
    if (result == 0)
    {
        KovaraGL::KGLImageInfo got;
        check.Expect(image.GetImageInfo(&got) == 0 && got.width > 0 && got.height > 0, "decoded image empty");
    }
}

// A negative height asks for top-down rows: the header keeps the sign, while sizes use the
// magnitude.
Fuzz::Bytes BitmapSeed(int32_t width, int32_t height, uint32_t bits, uint32_t used, uint32_t compression)
{
    Fuzz::Bytes b = {'B', 'M'};
    // Only 8-bit files carry a palette, and a used count of 0 stands for the full 256 entries.
    const uint32_t entries = bits == 8 ? (used != 0 ? used : 256) : 0;
    // Compression 3 puts three 32-bit channel masks between the header and the pixels, which moves
    // the pixel offset by 12.
    const uint32_t masks = compression == 3 ? 12 : 0;
    // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, and (15 + 3)
    // & ~3 gives 16.
    const uint32_t stride = ((uint32_t)width * (bits / 8) + 3) & ~3u;
    const uint32_t rows = (uint32_t)(height < 0 ? -height : height);
    // 54 is the 14-byte file header plus the 40-byte info header. The 6 x 2 seed with 16 colours
    // comes to 54 + 64 + 8 * 2 = 134 bytes.
    Put32(b, 54 + masks + 4 * entries + stride * rows);
    Put32(b, 0);
    // Offset of the pixels from the start of the file; it must count the same masks and palette
    // that are written below.
    Put32(b, 54 + masks + 4 * entries);
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(width));
    Put32(b, static_cast<uint32_t>(height));
    Put16(b, 1);
    Put16(b, bits);
    Put32(b, compression);
    Put32(b, stride * rows);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, used);
    Put32(b, 0);
    if (compression == 3)
    {
        // Red, green and blue masks of a 5-6-5 pixel, in the order the format expects.
        Put32(b, 0xF800);
        Put32(b, 0x07E0);
        Put32(b, 0x001F);
    }
    for (uint32_t i = 0; i < entries; ++i)
        Put32(b, i * 0x010203u);
    for (uint32_t i = 0; i < stride * rows; ++i)
        b.push_back(static_cast<uint8_t>(i * 7 + 3));
    return b;
}

class BitmapReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "bitmap_decoder"; }
    uint32_t SeedNumber() const override { return 0xB3B; }
    uint32_t ShortCount() const override { return 3000; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("24 bits", BitmapSeed(5, 3, 24, 0, 0)));
        seeds.push_back(Fuzz::MakeSeed("32 bits top-down", BitmapSeed(3, -4, 32, 0, 0)));
        seeds.push_back(Fuzz::MakeSeed("8 bits, 16 colours", BitmapSeed(6, 2, 8, 16, 0)));
        seeds.push_back(Fuzz::MakeSeed("16 bits, 5-6-5 fields", BitmapSeed(3, 3, 16, 0, 3)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::KGLWindowsBitmapDecoder decoder;
        DecodeInto(decoder, input, check);
    }
};

// Bit 3 of the type selects run-length packets: 9 and 10 are the packed forms of 1 and 2. The
// packed form needs at least four pixels, since its first run always covers four.
Fuzz::Bytes TgaSeed(uint8_t type, uint16_t width, uint16_t height, uint8_t bits, uint16_t mapLength, uint8_t mapBits)
{
    // The leading 4 is the length of the identification field, which follows the 18-byte header as
    // the letters "seed"; changing one means changing the other.
    Fuzz::Bytes b = {4, static_cast<uint8_t>(mapLength != 0), type};
    Put16(b, 0);
    Put16(b, mapLength);
    b.push_back(mapBits);
    Put32(b, 0);
    Put16(b, width);
    Put16(b, height);
    b.push_back(bits);
    b.push_back(0);
    b.insert(b.end(), {'s', 'e', 'e', 'd'});
    // The colour map comes before the pixels: 16 entries of 24 bits make 48 bytes, and a map
    // length of 0 writes none.
    for (uint32_t i = 0; i < mapLength * (mapBits / 8u); ++i)
        b.push_back(static_cast<uint8_t>(i * 5));
    const uint32_t size = bits / 8u;
    const uint32_t count = static_cast<uint32_t>(width) * height;
    if (type & 8)
    {
        // A run, then raw packets to the end.
        b.push_back(0x83);
        // In the packet byte 0x83 the high bit marks a run and the low seven bits hold the count
        // less one, so this one pixel value stands for four pixels.
        for (uint32_t k = 0; k < size; ++k)
            b.push_back(static_cast<uint8_t>(0x40 + k));
        // Starts at 4 for the pixels of the run. A raw packet holds at most 128 pixels, with the
        // count less one in its first byte: the 9 x 5 seed has 41 left, so one packet headed by
        // 40.
        for (uint32_t done = 4; done < count;)
        {
            const uint32_t n = count - done < 128 ? count - done : 128;
            b.push_back(static_cast<uint8_t>(n - 1));
            for (uint32_t i = 0; i < n * size; ++i)
                b.push_back(static_cast<uint8_t>(i * 3 + 1));
            done += n;
        }
    }
    else
        for (uint32_t i = 0; i < count * size; ++i)
            b.push_back(static_cast<uint8_t>(i * 11 + 2));
    return b;
}

class TgaReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "tga_decoder"; }
    uint32_t SeedNumber() const override { return 0x7A6; }
    uint32_t ShortCount() const override { return 3000; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("32 bits raw", TgaSeed(2, 4, 3, 32, 0, 0)));
        seeds.push_back(Fuzz::MakeSeed("16 bits raw", TgaSeed(2, 3, 2, 16, 0, 0)));
        seeds.push_back(Fuzz::MakeSeed("24 bits run-length", TgaSeed(10, 9, 5, 24, 0, 0)));
        seeds.push_back(Fuzz::MakeSeed("colour-mapped run-length", TgaSeed(9, 6, 6, 8, 16, 24)));
        seeds.push_back(Fuzz::MakeSeed("colour-mapped raw", TgaSeed(1, 5, 2, 8, 8, 32)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::KGLTGAImageDecoder decoder;
        DecodeInto(decoder, input, check);
    }
};

// A small image in one of the system's formats, written by GDI+ itself
// (empty when GDI+ cannot write it).
Fuzz::Bytes GdiplusSeed(KovaraGL::KGLGdiplusImageEncoder &encoder, uint32_t format, uint32_t depth,
                        const wchar_t *pwszMIME)
{
    KovaraGL::KGLSmartImage image;
    KovaraGL::KGLImageInfo info;
    info.format = format;
    info.depth = depth;
    info.width = 7;
    info.height = 5;
    if (image.CreateBuffer(&info, 0, 1, 0) != 0)
        return {};
    const uint32_t palette[4] = {0x000000, 0xFF8000, 0x00FF80, 0x8000FF};
    // Only the palette format needs a table; its four entries limit the pixel values written below
    // to 0 to 3.
    if (depth == 8)
        image.SetPaletteTable(palette, 4);
    KovaraGL::KGLImageInfo locked;
    uint8_t *p = image.LockBuffer(&locked, KovaraGL::lockWrite, nullptr);
    if (p == nullptr)
        return {};
    // x counts bytes, not pixels, and rows are pitchLine apart, so any padding at a row's end is
    // left alone. At depth 8 each byte is a palette index: x = 6, y = 4 gives 10 % 4 = 2.
    for (int32_t y = 0; y < locked.height; ++y)
        for (int32_t x = 0; x < locked.width * locked.pitchPixel; ++x)
            p[y * locked.pitchLine + x] = static_cast<uint8_t>(depth == 8 ? (x + y) % 4 : x * 37 + y * 11);
    // Writing ends before the encoder is given the image, with the same mode as the lock.
    image.UnlockBuffer(KovaraGL::lockWrite);
    KSystem::KSmartBuffer file;
    if (encoder.EncodeImage(&file, &image, pwszMIME, nullptr) != 0)
        return {};
    Fuzz::Bytes bytes(static_cast<size_t>(file.GetLength()));
    file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// The system's GDI+ decoder, bound once for the whole run.
class GdiplusReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "gdiplus_decoder"; }
    uint32_t SeedNumber() const override { return 0x6D1; }
    // GDI+ decodes far more slowly than the engine's own decoders.
    uint32_t ShortCount() const override { return 300; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KovaraGL::KGLGdiplusImageEncoder encoder;
        const struct
        {
            const char *name;
            uint32_t format;
            uint32_t depth;
            const wchar_t *mime;
        } kinds[] = {
            {"PNG with alpha", KovaraGL::formatARGB | KovaraGL::formatFlagNoProductOfAlpha, 32, L"image/png"},
            {"JPEG", KovaraGL::formatRGB, 24, L"image/jpeg"},
            {"GIF", KovaraGL::formatRGB | KovaraGL::formatFlagPalette, 8, L"image/gif"},
        };
        for (const auto &kind : kinds)
        {
            Fuzz::Bytes bytes = GdiplusSeed(encoder, kind.format, kind.depth, kind.mime);
            // A format that could not be encoded is left out, and the run goes on with the other
            // seeds.
            if (!bytes.empty())
                seeds.push_back(Fuzz::MakeSeed(kind.name, bytes));
        }
    }
    void SetUp() override { m_pDecoder = new KovaraGL::KGLGdiplusImageDecoder(); }
    void TearDown() override
    {
        delete m_pDecoder;
        // Cleared so that a Read after this does nothing instead of using a deleted decoder.
        m_pDecoder = nullptr;
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (m_pDecoder != nullptr)
            DecodeInto(*m_pDecoder, input, check);
    }

private:
    KovaraGL::KGLGdiplusImageDecoder *m_pDecoder = nullptr;
};

Fuzz::Registration<BitmapReader> s_bitmap;
Fuzz::Registration<TgaReader> s_tga;
Fuzz::Registration<GdiplusReader> s_gdiplus;

} // namespace
