// Readers of media files: the container's reader walking every chunk, and
// the QDI decoder of the registries reading whole images.  Seeds are
// written by the container's writer: a lossless animation with palette,
// texts and sequence, a palette still and a lossy still (and, for the
// decoder, an animation naming a reference file, which the input file opens
// as a bitmap).  Every input opens or fails with 1 (or the chunk file's
// error) and never makes a huge image; the seeds open and decode.
#include "fuzz_harness.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "common/kovaragl/kgl_qd_image_codec.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"

#include "tests/support/kovaragl/qdi_test_support.h"

#include <cstring>
#include <vector>

namespace {

using KovaraGL::KGLImage;

// Copies a whole file into memory. ReadAt takes its own offset, so it does not matter where the
// writer left the file position.
Fuzz::Bytes Contents(KSystem::KSmartBuffer &file)
{
    // Sized from the file's length first; an empty file skips the read and gives an empty vector.
    Fuzz::Bytes bytes(static_cast<size_t>(file.GetLength()));
    if (!bytes.empty())
        file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// Fills every frame it can lock with a pattern that depends on byte position, seed and frame, so
// the seeds come out the same on each run and the frames differ. Byte 2 of row 1 with seed 1 is (6
// + 5) ^ 1 = 10 in frame 0 and 11 ^ 18 = 25 in frame 1.
void Paint(KGLImage &image, uint32_t seed)
{
    for (uint32_t f = 0; f < image.GetFrameCount(); ++f)
    {
        // The frame has to be selected before the lock, which hands out the buffer of the selected
        // frame.
        image.SelectFrame(static_cast<int32_t>(f), 0);
        KovaraGL::KGLImageInfo info;
        uint8_t *p = image.LockBuffer(&info, KovaraGL::lockWrite, nullptr);
        // A frame that gives no buffer is skipped without an unlock, since nothing was locked.
        if (p == nullptr)
            continue;
        // x counts bytes and not pixels, up to the used width of the row. Rows start pitchLine
        // bytes apart, so any padding behind the pixels is left alone.
        for (int y = 0; y < info.height; ++y)
            for (int x = 0; x < info.width * info.pitchPixel; ++x)
                p[y * info.pitchLine + x] = static_cast<uint8_t>((x * 3 + y * 5) ^ (seed + f * 17));
        image.UnlockBuffer(KovaraGL::lockWrite);
    }
    // Leaves the first frame selected for the caller, whichever frame was painted last.
    image.SelectFrame(0, 0);
}

// Seeds through the QDI encoder of the registries.
void MakeImageSeeds(std::vector<Fuzz::Seed> &seeds)
{
    {
        KGLImage image;
        image.CreateImage(12, 10, KovaraGL::formatRGB, 32, 0, 3, 300);
        Paint(image, 1);
        // Four steps over three frames: the last frame is named twice, so the sequence is longer
        // than the number of frames.
        const int32_t table[4] = {0, 1, 2, 2};
        image.SetSequenceTable(table, 4);
        image.SetImageOrigin(-2, 5);
        KSystem::KSmartBuffer file;
        KovaraGL::KGLQDImageEncoder encoder;
        // A file goes into the seeds only after an encode with 0. An encoder that fails leaves a
        // seed out instead of adding a broken file, which Read would then have to accept.
        if (encoder.EncodeImage(&file, &image, L"image/x-qdx", nullptr) == 0)
            seeds.push_back(Fuzz::MakeSeed("lossless animation", Contents(file)));
    }
    {
        KGLImage image;
        image.CreateImage(9, 7, KovaraGL::formatRGB | KovaraGL::formatFlagPalette, 8, 0, 1, 0);
        // With 8 bits a pixel the painted bytes are palette indexes; any value fits, as the table
        // set below has all 256 entries.
        Paint(image, 2);
        uint32_t palette[256];
        // An opaque grey ramp: the product repeats i in the three colour bytes, so entry 0x80
        // becomes 0xFF808080.
        for (uint32_t i = 0; i < 256; ++i)
            palette[i] = 0xFF000000u | i * 0x010101u;
        image.SetPaletteTable(palette, 256);
        KSystem::KSmartBuffer file;
        KovaraGL::KGLQDImageEncoder encoder;
        if (encoder.EncodeImage(&file, &image, nullptr, nullptr) == 0)
            seeds.push_back(Fuzz::MakeSeed("palette still", Contents(file)));
    }
    {
        KGLImage image;
        image.CreateImage(20, 18, KovaraGL::formatRGB, 32, 0, 1, 0);
        Paint(image, 3);
        KSystem::KSmartBuffer file;
        KovaraGL::KGLQDImageEncoder encoder;
        // The other two seeds pass no parameters; this one hands the encoder a quality and marks
        // the field as set through flagQuality.
        const KovaraGL::KGLImageEncodeParam param = {KovaraGL::KGLImageEncodeParam::flagQuality, 150};
        if (encoder.EncodeImage(&file, &image, nullptr, &param) == 0)
            seeds.push_back(Fuzz::MakeSeed("lossy still", Contents(file)));
    }
}

// Opens the container and walks its chunks without decoding a picture; QDIDecoderReader covers the
// decoding of the same kind of files.
class MediaFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "media_file"; }
    uint32_t SeedNumber() const override { return 0x3ED1A; }
    uint32_t ShortCount() const override { return 2000; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        MakeImageSeeds(seeds);
        KSystem::KSmartBuffer file;
        Qorda::KGLMediaFileWriter writer;
        // The records are written by hand between BeginHeader and EndHeader, then the stream
        // follows. The writer is closed before the file's contents are taken.
        writer.Open(&file, Qorda::KGLMediaFileWriter::descriptionImage, false);
        writer.BeginHeader(0, 0, 1);
        writer.WriteImageInfo(QDILosslessHeader(4, -4, 3, KovaraGL::formatRGB, 32, qdiArchitectureGamma));
        writer.WritePreviewInfo(QDILosslessHeader(2, -2, 3, KovaraGL::formatRGB, 32, qdiArchitectureGamma));
        writer.WriteCopyright(L"(c) test", -1);
        const Qorda::KGLMediaSequenceEntry entries[2] = {{0, 10}, {0, 20}};
        writer.WriteSequence(entries, 2);
        writer.EndHeader();
        // The stream is opened and ended with no frame in it, so a container that has nothing but
        // header records must open too.
        writer.BeginStream();
        writer.EndStream(0);
        writer.Close();
        seeds.push_back(Fuzz::MakeSeed("header records", Contents(file)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KSmartBuffer file;
        if (!input.empty())
            file.Write(input.data(), static_cast<uint32_t>(input.size()));
        // Writing left the position at the end; Open has to start at the first byte.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        Qorda::KGLMediaFile media;
        const int result = media.Open(&file, false);
        check.Expect(result == 0 || result == 1, "result other than 0 or 1");
        if (check.Intact())
            check.Expect(result == 0, "seed refused");
        // A refused file ends the test here, so the media object is used only after a successful
        // Open.
        if (result != 0)
            return;
        check.Expect(media.sequence.size() <= Qorda::KGLMediaFile::kMaxSequenceEntries, "sequence past the cap");
        std::vector<uint8_t> body;
        // Each Descend that returns 0 is paired with one Ascend, so the walk stays on one level.
        // The limit of 10000 chunks bounds the time spent on an input made of very many small
        // ones.
        for (int n = 0; n < 10000 && media.Descend(nullptr) == 0; ++n)
        {
            const int64_t length = media.GetCurrentRecord()->m_nLength;
            // The sign is tested before the cast, as a negative length would turn into a huge
            // unsigned one.
            check.Expect(length >= 0 && static_cast<uint64_t>(length) <= input.size(), "chunk past the file");
            // At most 4096 bytes of a chunk are read: a length of 100 reads 100, a length of 5000
            // reads 4096. Ascend therefore also has to leave chunks whose end was not reached.
            body.resize(static_cast<size_t>(length < 4096 ? length : 4096));
            if (!body.empty())
                media.Read(body.data(), static_cast<uint32_t>(body.size()));
            if (media.Ascend() != 0)
                break;
        }
    }
};

// The input file of the QDI reader: every path it is asked to open (the
// reference file a description names) opens a memory copy of the
// reference bitmap.
class ReferenceOpeningFile : public KSystem::KSmartBuffer
{
public:
    // Keeps a reference and no copy, so the bytes passed in must outlive this file.
    // QDIDecoderReader passes its own member.
    explicit ReferenceOpeningFile(const Fuzz::Bytes &reference) : m_reference(reference) {}
    // Path and mode are ignored. Each call makes a new file that is not remembered here, so
    // whoever opened it has to release it.
    KSystem::KFileInterface *OpenFile(const wchar_t *, int) override
    {
        KSystem::KSmartBuffer *pFile = new KSystem::KSmartBuffer();
        if (!m_reference.empty())
            pFile->Write(m_reference.data(), static_cast<uint32_t>(m_reference.size()));
        // Rewound, so the decoder of the reference reads from its start and not from behind the
        // bytes just written.
        pFile->Seek(0, KSystem::KFileInterface::seekBegin);
        return pFile;
    }
    const Fuzz::Bytes &m_reference;
};

// Decodes whole images. MakeSeeds also stores the bitmap that Read serves as the reference file,
// so it must run before Read; the registry set up in SetUp must exist by then as well.
class QDIDecoderReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qdi_decoder"; }
    uint32_t SeedNumber() const override { return 0x0D1D; }
    uint32_t ShortCount() const override { return 2000; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        MakeImageSeeds(seeds);
        // An animation of two frames naming a reference file, and the
        // bitmap every opened reference holds.
        KGLImage reference;
        // Has the same 6 by 5 size as the frames that refer to it, but 24 bits a pixel where they
        // have 32.
        reference.CreateImage(6, 5, KovaraGL::formatRGB, 24, 0, 1, 0);
        Paint(reference, 4);
        KSystem::KSmartBuffer bitmap;
        KovaraGL::KGLWindowsBitmapEncoder bitmapEncoder;
        // If this encode fails, m_reference stays empty and every reference opened later is an
        // empty file.
        if (bitmapEncoder.EncodeImage(&bitmap, &reference, L"image/bmp", nullptr) == 0)
            m_reference = Contents(bitmap);
        KSystem::KSmartBuffer file;
        Qorda::KGLMediaFileWriter writer;
        writer.Open(&file, Qorda::KGLMediaFileWriter::descriptionImage, false);
        writer.BeginHeader(0, 0, 1);
        writer.WriteImageInfo(QDILosslessHeader(6, -5, 3, KovaraGL::formatRGB, 32, qdiArchitectureGamma));
        // The description carries the reference: a marker line, then the path on a line of its
        // own. The path need not exist on disk, as ReferenceOpeningFile answers for any name.
        writer.WriteDescription(L"#reference-file\r\nreference.bmp\r\n");
        writer.EndHeader();
        writer.BeginStream();
        for (uint32_t f = 0; f < 2; ++f)
        {
            KGLImage frame;
            frame.CreateImage(6, 5, KovaraGL::formatRGB, 32, 0, 1, 0);
            // Each image has a single frame, so Paint's own frame term is 0 here; the seeds 8 and
            // 9 make the two frames differ.
            Paint(frame, 8 + f);
            writer.WriteImageFrame(&frame);
        }
        writer.EndStream(100);
        writer.Close();
        seeds.push_back(Fuzz::MakeSeed("reference file", Contents(file)));
    }
    // The reference is read through the registry's decoders (the engine's
    // own; the system's GDI+ is left out).
    void SetUp() override
    {
        KovaraGL::KGLImageDecoderManager::Initialize();
        auto *pDecoders = KovaraGL::KGLImageDecoderManager::m_arrayImageDecoder;
        // Runs from the last entry to the first, because RemoveAt moves the entries behind i and
        // those have been visited already. With three decoders i takes 2, 1 and 0; a null array
        // counts as length 0 and the loop is skipped.
        for (uint32_t i = pDecoders != nullptr ? pDecoders->GetLength() : 0; i-- > 0;)
            if (std::strcmp((*pDecoders)[i]->GetClassName(), "KovaraGL::KGLGdiplusImageDecoder") == 0)
                pDecoders->RemoveAt(i, 1);
    }
    // Undoes the Initialize of SetUp, and with it the removal made there.
    void TearDown() override { KovaraGL::KGLImageDecoderManager::Release(); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // One object plays both parts: its own contents are the input, and its OpenFile supplies
        // the reference when the decoder asks for one.
        ReferenceOpeningFile file(m_reference);
        if (!input.empty())
            file.Write(input.data(), static_cast<uint32_t>(input.size()));
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        KGLImage image;
        KovaraGL::KGLQDImageDecoder decoder;
        const int result = decoder.DecodeImage(&image, &file, 0);
        check.Expect(result == 0 || result == 1, "result other than 0 or 1");
        // Only an unchanged seed has to decode; for a changed one 1 is as good an answer as 0.
        if (check.Intact())
            check.Expect(result == 0, "seed refused");
    }

private:
    Fuzz::Bytes m_reference;
};

Fuzz::Registration<MediaFileReader> s_mediaFile;
Fuzz::Registration<QDIDecoderReader> s_qdiDecoder;

} // namespace
