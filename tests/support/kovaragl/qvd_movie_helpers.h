// QVD movies in memory for the movie tests and the mutation harness,
// written by the media-file writer from synthetic frames whose number is
// painted as large flat grey blocks (readable after lossy coding), with an
// optional QMA sound track, palette and description.
#pragma once

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_encoder.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "common/kovaragl/qma_sound_info.h"
#include "tests/support/kovaragl/qma_stream_helpers.h"

#include "codec/kgl_bit_stream.h"
#include "common/kovaragl/kgl_sound_decoder.h"
#include "tests/support/kovaragl/qma_file_helpers.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace QVDTest {

typedef std::vector<uint8_t> Bytes;

struct MovieSpec
{
    int32_t width = 64;
    int32_t height = 48;
    bool lossy = true;
    // Lossy frames ask the decoder for the half-pixel display copy.
    bool halfPel = true;
    // The header's height is positive (rows stored bottom-up) rather than
    // negative (top-down).
    bool bottomUp = false;
    uint32_t keyInterval = 15;
    uint32_t cadence = 3;
    uint32_t frames = 30;
    uint32_t duration = 0;
    bool sound = false;
    uint32_t soundRate = 8000;
    const wchar_t *description = nullptr;
    // A palette chunk of this many entries before frame paletteBefore.
    uint32_t paletteEntries = 0;
    uint32_t paletteBefore = 0;
    // Paints frame n into the image (of the movie's size); null paints the
    // frame's number.
    std::function<void(KovaraGL::KGLImage &, uint32_t)> painter;
};

// The grid of number blocks: 4 x 2 cells (8 bits) on frames of 32 pixels
// and more across, else 2 x 2 (4 bits).
inline void Grid(int32_t width, int &columns, int &rows)
{
    columns = width >= 32 ? 4 : 2;
    rows = 2;
}

inline uint32_t CellValue(uint32_t number, int cell)
{
    return (number >> cell) & 1 ? 0xFFF0F0F0u : 0xFF101010u;
}

// Frame number n painted into a w x h RGB image of 32 bits.
inline void PaintNumber(KovaraGL::KGLImage &image, int32_t w, int32_t h, uint32_t n)
{
    image.CreateImage(w, h, KovaraGL::formatRGB, 32, 0, 1, 0);
    KovaraGL::KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, KovaraGL::lockWrite, nullptr);
    if (p == nullptr)
        return;
    int columns, rows;
    Grid(w, columns, rows);
    for (int y = 0; y < info.height; ++y)
        for (int x = 0; x < info.width; ++x) {
            const int cell = (y * rows / info.height) * columns + x * columns / info.width;
            const uint32_t v = CellValue(n, cell);
            std::memcpy(p + y * info.pitchLine + x * info.pitchPixel, &v, 4);
        }
    image.UnlockBuffer(KovaraGL::lockWrite);
}

// The pixels of an image's selected frame as 32-bit RGB words, rows from
// the top.
inline std::vector<uint32_t> Pixels(KovaraGL::KGLImageObject *pImage, int32_t *pWidth = nullptr,
                                    int32_t *pHeight = nullptr)
{
    std::vector<uint32_t> pixels;
    KovaraGL::KGLImageInfo info;
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0 || info.width <= 0 || info.height <= 0)
        return pixels;
    KovaraGL::KGLImageInfo dest;
    dest.format = KovaraGL::formatRGB;
    dest.depth = 32;
    dest.width = info.width;
    dest.height = info.height;
    dest.pitchPixel = 4;
    dest.pitchLine = info.width * 4;
    pixels.resize(size_t(info.width) * info.height);
    int32_t side = 0;
    const int32_t frame = pImage->GetSelectedFrame(&side);
    if (pImage->ReadFrameBuffer(&dest, reinterpret_cast<uint8_t *>(pixels.data()),
                                frame < 0 ? 0 : static_cast<uint32_t>(frame), side) != 0)
        pixels.clear();
    if (pWidth != nullptr)
        *pWidth = info.width;
    if (pHeight != nullptr)
        *pHeight = info.height;
    return pixels;
}

// The number painted in a picture, read at the centre of each block; -1
// when there is no picture.
inline int64_t ReadNumber(KovaraGL::KGLImageObject *pImage)
{
    int32_t w = 0, h = 0;
    const std::vector<uint32_t> pixels = Pixels(pImage, &w, &h);
    if (pixels.empty())
        return -1;
    int columns, rows;
    Grid(w, columns, rows);
    uint32_t n = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int x = (2 * c + 1) * w / (2 * columns), y = (2 * r + 1) * h / (2 * rows);
            const uint32_t v = pixels[size_t(y) * w + x];
            const uint32_t luma = ((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF)) / 3;
            if (luma > 128)
                n |= 1u << (r * columns + c);
        }
    return n;
}

inline QMASoundInfo SoundInfo(uint32_t rate)
{
    QMASoundInfo info = QMATest::LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 8);
    info.sampleRate = rate;
    return info;
}

// The movie's sound: a tone of one channel, samples per frame from the
// rate and the duration (at least 100 when the duration is 0).
inline Bytes SoundFor(const MovieSpec &spec, uint32_t frame, uint32_t &count)
{
    count =
        spec.duration != 0 ? static_cast<uint32_t>(uint64_t(spec.soundRate) * spec.duration / spec.frames / 1000) : 100;
    Bytes pcm(size_t(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t t = frame * count + i;
        const int v = static_cast<int>(7000.0 * std::sin(0.03 * t) * (t % 900 < 450 ? 1.0 : 0.4));
        pcm[2 * i] = static_cast<uint8_t>(v);
        pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return pcm;
}

inline QDIImageInfo FrameHeader(const MovieSpec &spec, Qorda::KGLImageEncoder::Parameters *pParameters = nullptr)
{
    QDIImageInfo info;
    info.version = qdiVersionLossless2;
    info.transformation = qdiTransformLossless;
    info.architecture = qdiArchitectureGamma;
    info.formatType = KovaraGL::formatRGB;
    info.width = spec.width;
    info.height = spec.bottomUp ? spec.height : -spec.height;
    info.bitsPerPixel = 32;
    info.blockingDegree = 3;
    if (spec.lossy) {
        Qorda::KGLImageEncoder::Parameters p;
        p.SetDefault();
        p.LoadPreset(1, info);
        if (!spec.halfPel)
            p.flags &= ~1u;
        if (pParameters != nullptr)
            *pParameters = p;
    }
    return info;
}

inline Bytes FileBytes(KSystem::KSmartBuffer &file)
{
    Bytes bytes(static_cast<size_t>(file.GetLength()));
    if (!bytes.empty())
        file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// The movie's file; empty when writing fails.
inline Bytes WriteMovie(const MovieSpec &spec)
{
    KSystem::KSmartBuffer file;
    Qorda::KGLMediaFileWriter writer;
    Qorda::KGLImageEncoder::Parameters parameters;
    const QDIImageInfo info = FrameHeader(spec, &parameters);
    if (spec.lossy)
        writer.SetImageEncodeParameters(parameters);
    if (writer.Open(&file, Qorda::KGLMediaFileWriter::descriptionMovie, false) != 0 ||
        writer.BeginHeader(spec.keyInterval, 0, spec.cadence) != 0 || writer.WriteImageInfo(info) != 0)
        return Bytes();
    if (spec.sound) {
        uint8_t record[QMASoundInfo::kSize];
        SoundInfo(spec.soundRate).Write(record);
        if (writer.WriteSoundInfo(record) != 0)
            return Bytes();
    }
    if ((spec.description != nullptr && writer.WriteDescription(spec.description) != 0) || writer.EndHeader() != 0 ||
        writer.BeginStream() != 0)
        return Bytes();
    for (uint32_t f = 0; f < spec.frames; ++f) {
        if (spec.paletteEntries != 0 && f == spec.paletteBefore) {
            std::vector<uint32_t> colours(spec.paletteEntries);
            for (uint32_t i = 0; i < spec.paletteEntries; ++i)
                colours[i] = 0xFF000000u | (i * 0x010203u);
            if (writer.WritePalette(colours.data(), spec.paletteEntries) != 0)
                return Bytes();
        }
        if (spec.sound) {
            uint32_t count = 0;
            const Bytes pcm = SoundFor(spec, f, count);
            if (writer.WriteSoundData(pcm.data(), count) != 0)
                return Bytes();
        }
        KovaraGL::KGLImage image;
        if (spec.painter)
            spec.painter(image, f);
        else
            PaintNumber(image, spec.width, spec.height, f);
        if (writer.WriteImageFrame(&image) != 0)
            return Bytes();
    }
    if (writer.EndStream(spec.duration) != 0 || writer.Close() != 0)
        return Bytes();
    return FileBytes(file);
}

// A memory file holding the bytes, positioned at its start (owned by the
// caller).
inline KSystem::KSmartBuffer *MemoryFile(const Bytes &bytes)
{
    KSystem::KSmartBuffer *pFile = new KSystem::KSmartBuffer();
    if (!bytes.empty())
        pFile->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    return pFile;
}

// The stream's chunks of a movie, in order.
struct StreamChunk
{
    std::string id;
    Bytes body;
};

inline std::vector<StreamChunk> StreamChunks(const Bytes &movie)
{
    std::vector<StreamChunk> chunks;
    KSystem::KSmartBuffer file;
    file.Write(movie.data(), static_cast<uint32_t>(movie.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    Qorda::KGLMediaFile media;
    if (media.Open(&file, false) != 0)
        return chunks;
    while (media.Descend(nullptr) == 0) {
        StreamChunk chunk;
        chunk.id.assign(media.GetCurrentRecord()->m_id, 8);
        chunk.body.resize(static_cast<size_t>(media.GetCurrentRecord()->m_nLength));
        if (!chunk.body.empty())
            media.Read(chunk.body.data(), static_cast<uint32_t>(chunk.body.size()));
        chunks.push_back(chunk);
        media.Ascend();
    }
    return chunks;
}

// The sound of a movie decoded packet by packet in stream order; empty when
// a packet fails.
inline Bytes DecodedSound(const Bytes &movie, uint32_t rate)
{
    Bytes pcm;
    Qorda::KGLSoundDecoder decoder;
    if (decoder.Initialize(SoundInfo(rate)) != 0)
        return pcm;
    Qorda::KGLDecodeBitStream bits(16384);
    for (const QMATest::Packet &packet : QMATest::ReadPackets(movie)) {
        Bytes out(size_t(packet.header.sampleCount) * 2);
        KSystem::KSmartBuffer input;
        if (!packet.payload.empty())
            input.Write(packet.payload.data(), static_cast<uint32_t>(packet.payload.size()));
        input.Seek(0, KSystem::KFileInterface::seekBegin);
        bits.AttachInputStream(input.GetInputStream());
        const int result = decoder.DecodeSound(&bits, packet.header, out.data());
        bits.AttachInputStream(nullptr);
        if (result != 0)
            return Bytes();
        pcm.insert(pcm.end(), out.begin(), out.end());
    }
    return pcm;
}

} // namespace QVDTest
