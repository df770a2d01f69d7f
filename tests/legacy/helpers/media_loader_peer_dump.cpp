// The engine's side of the media loader peer (under Wine):
//   media_loader_peer_dump load IN OUT ...
//     loads each IN with NGLMediaLoader::LoadFile and writes OUT: the frame
//     count, the total time and the sequence length (little-endian 32-bit
//     words), then per frame its width, height, depth, format word and
//     key (clip) colour and its pixels as RGB bytes, top line first;
//   media_loader_peer_dump savebmp IN OUT ...
//     loads each IN and saves the current image with SaveBMP;
//   media_loader_peer_dump bmp IN OUT ...
//     reads each IN by LoadBMP alone and writes OUT as for load, or an
//     empty OUT when LoadBMP refuses the file;
//   media_loader_peer_dump limit IN OUT L M ...
//     loads each IN with the frame limit L and the byte budget M;
//   media_loader_peer_dump saveavi IN OUT ...
//     loads each IN, makes its sequence [0, 0, 1] over 300 ms and saves it
//     with SaveAVI.
#include "base/system/nsl_file_object.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/image/ngl_media_loader.h"

#include <cstdio>
#include <cstdlib>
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

bool WriteFrames(const NGLMediaLoader &loader, const char *out)
{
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
        Word(bytes, image->keyColor);
        for (int32_t y = 0; y < image->height; ++y)
            for (int32_t x = 0; x < image->width; ++x)
                Pixel(image, image->pixels + int64_t(image->bytesPerLine) * y, x, bytes);
    }
    return WriteAll(out, bytes);
}

bool Dump(const char *in, const char *out, int32_t nFrameLimit = 0, uint32_t nByteBudget = 0)
{
    NGLMediaLoader loader;
    if (loader.LoadFile(in, 0, 0, nFrameLimit, nByteBudget) != 0)
    {
        std::fprintf(stderr, "%s: not loaded\n", in);
        return false;
    }
    return WriteFrames(loader, out);
}

bool DumpBmp(const char *in, const char *out)
{
    NGLMediaLoader loader;
    NRawFile file;
    if (file.Open(in, NSLFileObject::modeRead) != 0)
        return false;
    if (loader.LoadBMP(&file, 0, 0) != 0)
        return WriteAll(out, {});
    return WriteFrames(loader, out);
}

bool SaveAvi(const char *in, const char *out)
{
    NGLMediaLoader loader;
    if (loader.LoadFile(in, 0, 0, 0, 0) != 0 || loader.GetFrameCount() < 2)
        return false;
    NNumArray<uint32_t> &sequence = loader.GetSequence();
    sequence.RemoveAll();
    for (uint32_t frame : {0u, 0u, 1u})
        sequence.Add(frame);
    loader.m_nTotalTime = 300;
    return loader.ResetPosition() == 0 && loader.SaveAVI(out) == 0;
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
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    const int step = mode == "limit" ? 4 : 2;
    if ((argc - 2) % step != 0 || argc == 2)
        return 2;
    int failures = 0;
    for (int i = 2; i + step - 1 < argc; i += step)
    {
        bool ok = false;
        if (mode == "load")
            ok = Dump(argv[i], argv[i + 1]);
        else if (mode == "savebmp")
            ok = SaveBmp(argv[i], argv[i + 1]);
        else if (mode == "bmp")
            ok = DumpBmp(argv[i], argv[i + 1]);
        else if (mode == "limit")
            ok = Dump(argv[i], argv[i + 1], std::atoi(argv[i + 2]), uint32_t(std::strtoul(argv[i + 3], nullptr, 10)));
        else if (mode == "saveavi")
            ok = SaveAvi(argv[i], argv[i + 1]);
        if (!ok)
        {
            std::fprintf(stderr, "%s %s: failed\n", mode.c_str(), argv[i]);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
