// The engine's side of the media loader peer (under Wine):
//   media_loader_peer_dump load IN OUT ...
//     loads each IN with NGLMediaLoader::LoadFile and writes OUT: the frame
//     count, the total time and the sequence length (little-endian 32-bit
//     words), then per frame its width, height, depth and format word and
//     its pixels as RGB bytes, top line first;
//   media_loader_peer_dump savebmp IN OUT ...
//     loads each IN and saves the current image with SaveBMP.
#include "base/system/nsl_file_object.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/image/ngl_media_loader.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Word(std::vector<uint8_t> &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// The RGB colour of pixel x of a line in any of the loader's depths.
void Pixel(const NGL_IMAGE_INFO *image, const uint8_t *line, int32_t x, std::vector<uint8_t> &out)
{
    uint32_t bgr = 0;
    const uint32_t depth = image->bitsPerPixel;
    if (depth <= 8)
    {
        const uint32_t bit = uint32_t(x) * depth;
        const uint32_t index = (line[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        if (image->palette != nullptr && index < image->paletteCount)
            bgr = image->palette[index];
        else if ((image->format & 0xFFFFFF) == 2)
            bgr = index * 0x010101u;
    }
    else if (depth == 16)
    {
        const uint32_t v = line[x * 2] | uint32_t(line[x * 2 + 1]) << 8;
        const uint32_t b = v & 31, g = (v >> 5) & 31, r = (v >> 10) & 31;
        bgr = (b << 3 | b >> 2) | (g << 3 | g >> 2) << 8 | (r << 3 | r >> 2) << 16;
    }
    else
    {
        const uint8_t *p = line + x * (depth / 8);
        bgr = p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
    out.push_back(uint8_t(bgr >> 16));
    out.push_back(uint8_t(bgr >> 8));
    out.push_back(uint8_t(bgr));
}

bool WriteAll(const char *path, const std::vector<uint8_t> &bytes)
{
    FILE *file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

bool Dump(const char *in, const char *out)
{
    NGLMediaLoader loader;
    if (loader.LoadFile(in, 0, 0, 0, 0) != 0)
    {
        std::fprintf(stderr, "%s: not loaded\n", in);
        return false;
    }
    std::vector<uint8_t> bytes;
    Word(bytes, loader.GetFrameCount());
    Word(bytes, loader.m_nTotalTime);
    Word(bytes, loader.GetSequenceLength());
    for (uint32_t f = 0; f < loader.GetFrameCount(); ++f)
    {
        const NGL_IMAGE_INFO *image = loader.GetFrame(f);
        Word(bytes, uint32_t(image->width));
        Word(bytes, uint32_t(image->height));
        Word(bytes, image->bitsPerPixel);
        Word(bytes, image->format);
        for (int32_t y = 0; y < image->height; ++y)
            for (int32_t x = 0; x < image->width; ++x)
                Pixel(image, image->pixels + int64_t(image->bytesPerLine) * y, x, bytes);
    }
    return WriteAll(out, bytes);
}

bool SaveBmp(const char *in, const char *out)
{
    NGLMediaLoader loader;
    NRawFile file;
    return loader.LoadFile(in, 0, 0, 0, 0) == 0 &&
           file.Open(out, NSLFileObject::modeCreate | NSLFileObject::modeWrite) == 0 && loader.SaveBMP(&file) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (argc - 2) % 2 != 0)
        return 2;
    const std::string mode = argv[1];
    int failures = 0;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const bool ok =
            mode == "load" ? Dump(argv[i], argv[i + 1]) : mode == "savebmp" && SaveBmp(argv[i], argv[i + 1]);
        if (!ok)
        {
            std::fprintf(stderr, "%s %s: failed\n", mode.c_str(), argv[i]);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
