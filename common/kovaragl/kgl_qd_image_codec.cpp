/*
 * Reads and writes QDI images through the Qorda media file classes. Decoding opens the file,
 * checks the header, counts the frame chunks, creates the image and then walks the chunks in
 * order, because palettes and difference frames depend on what came before them; a reference image
 * is added last. Encoding writes header, description, optional sequence and then the frames, and
 * one result value carries the first failure through the steps. A thread-local depth counter is
 * shared between the decoder and the reference loader, so a reference cannot pull in another one.
 */
#include "common/kovaragl/kgl_qd_image_codec.h"

#include "base/nsl_little_endian.h"
#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_encoder.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "common/kovaragl/media/kgl_media_tag_list.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"

#include <memory>
#include <numeric>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLQDImageDecoder, KovaraGL::KGLImageDecoderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLQDImageEncoder, KovaraGL::KGLImageEncoderInterface)

namespace KovaraGL {

namespace {

const uint32_t kBitStreamBytes = 64 * 1024;
// Open flags of images opened for reading (read, others may read).
const int kOpenForReading = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
// Above this many pixel bytes a file must hold at least one coded byte per
// kMinPixelBytesPerCodedByte of them, so that a small file cannot make a
// huge image.
const uint64_t kLargeImageBytes = uint64_t(16) << 20;
const uint64_t kMinPixelBytesPerCodedByte = 4096;
const int32_t kMinSequenceStep = 8;

// Reference images decoded on this thread: their own references are not
// followed (a file naming itself would never end).
thread_local int t_referenceDepth = 0;

// Holds the count up for the lifetime of the object, so AddReferenceFile restores it on its early
// return as well.
class ReferenceDepth
{
public:
    ReferenceDepth() { ++t_referenceDepth; }
    ~ReferenceDepth() { --t_referenceDepth; }
};

// 17 gives 32, while 16 stays 16.
uint32_t RoundUp16(uint32_t v) { return (v + 15) & ~15u; }

// The frame table of a sequence: each entry's frame index repeated
// ceil(duration / step) times, the step being the durations' greatest common
// divisor (at least 8 ms).  One entry per frame when the table would pass
// the cap.
std::vector<int32_t> FrameTable(const std::vector<Qorda::KGLMediaSequenceEntry> &sequence)
{
    // gcd(0, x) is x, so the first entry sets the step. Durations 100 and 150 give step 50 and 2
    // and 3 repeats; 33 and 50 have divisor 1, are raised to step 8 and give 5 and 7 repeats.
    int32_t step = 0;
    for (const Qorda::KGLMediaSequenceEntry &entry : sequence)
    {
        // A zero duration ends the search, and the step found so far is used for the entire
        // sequence.
        if (entry.duration == 0)
            break;
        step = std::gcd(step, entry.duration < 0 ? -entry.duration : entry.duration);
    }
    if (step < kMinSequenceStep)
        step = kMinSequenceStep;
    // The length is summed in 64 bits before anything is allocated, so the cap also limits the
    // memory. Entries without a positive duration add nothing here and get no place in the
    // expanded table.
    uint64_t total = 0;
    for (const Qorda::KGLMediaSequenceEntry &entry : sequence)
        total += entry.duration > 0 ? (static_cast<uint64_t>(entry.duration) + step - 1) / step : 0;
    std::vector<int32_t> table;
    if (total > KGLQDImageDecoder::kMaxSequenceTable)
    {
        for (const Qorda::KGLMediaSequenceEntry &entry : sequence)
            table.push_back(entry.frameIndex);
        return table;
    }
    table.reserve(static_cast<size_t>(total));
    for (const Qorda::KGLMediaSequenceEntry &entry : sequence)
    {
        const int64_t repeats = entry.duration > 0 ? (static_cast<int64_t>(entry.duration) + step - 1) / step : 0;
        for (int64_t k = 0; k < repeats; ++k)
            table.push_back(entry.frameIndex);
    }
    return table;
}

// The frame chunks of the stream (up to limit), the stream left where it
// was.
uint32_t CountFrameChunks(Qorda::KGLMediaFile &media, uint32_t limit)
{
    // Each chunk is entered and left again without reading its contents. The position is saved
    // because DecodeImage walks the same chunks a second time.
    const uint64_t start = media.GetPosition();
    uint32_t count = 0;
    while (count < limit && media.Descend(nullptr) == 0)
    {
        if (media.IsCurrentChunk("ImageFrm") || media.IsCurrentChunk("DiffeFrm"))
            ++count;
        if (media.Ascend() != 0)
            break;
    }
    // Without the seek back the decoding loop would start behind the frames just counted.
    media.Seek(static_cast<int64_t>(start), KSystem::KFileInterface::seekBegin);
    return count;
}

// Adds the reference file's pixels to each of the image's frameCount frames
// (those present in the stream) that the reference also has.
void AddReferenceFile(KGLImageObject *pImage, KSystem::KFileInterface *pFile, const KSystem::KString &name,
                      uint32_t frameCount)
{
    std::unique_ptr<KSystem::KFileInterface> file(pFile->OpenFile(name.GetBuffer(), kOpenForReading));
    if (!file)
        return;
    KGLImage reference;
    {
        // The depth is raised only while the reference is being read. DecodeImage tests it before
        // following a reference name, which is what stops the recursion.
        ReferenceDepth depth;
        if (reference.ReadImage(file.get(), nullptr) != 0)
            return;
    }
    for (uint32_t i = 0; i < frameCount; ++i)
    {
        // A frame that either image lacks is passed over and keeps its pixels as decoded.
        if (pImage->SelectFrame(static_cast<int32_t>(i), -1) != 0 ||
            reference.SelectFrame(static_cast<int32_t>(i), -1) != 0)
            continue;
        // Both locks end with the loop body, before the next SelectFrame changes the frame of
        // either image.
        ScopedImageLock target(pImage, lockReadWrite);
        ScopedImageLock source(&reference, lockRead);
        if (target.IsLocked() && source.IsLocked())
            Qorda::AddImage(target.Buffer(), source.Buffer());
    }
}

} // namespace

// Decoder ----------------------------------------------------------------------

KGLQDImageDecoder::~KGLQDImageDecoder() {}

bool KGLQDImageDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return kglIsCodecName(pwszExtension, L"qdi");
}

bool KGLQDImageDecoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return kglIsCodecName(pwszMIMEType, L"image/x-qdi");
}

// The name is judged character by character: one separator, colon or control character rejects it
// at once, while dots matter only if nothing else is present. So "base.qdi" and "..a" pass, but
// ".." and "a/b" do not.
bool KGLQDImageDecoder::IsPlainFileName(const wchar_t *pwszName)
{
    if (pwszName == nullptr || pwszName[0] == 0)
        return false;
    bool dotsOnly = true;
    for (const wchar_t *p = pwszName; *p != 0; ++p)
    {
        if (*p == L'/' || *p == L'\\' || *p == L':' || *p < 0x20)
            return false;
        if (*p != L'.')
            dotsOnly = false;
    }
    return !dotsOnly;
}

// Errors found before CreateBuffer leave pImage untouched. Later errors return with the image
// created and possibly partly filled, so a caller must go by the result and not by the presence of
// frames.
int KGLQDImageDecoder::DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame)
{
    if (pImage == nullptr || pFile == nullptr)
        return 1;
    Qorda::KGLMediaFile media;
    int result = media.Open(pFile, false);
    if (result != 0)
        return result;
    // Both parts are needed: the image info gives size and format, the file header the frame count
    // and the total time.
    const uint32_t needed = Qorda::KGLMediaFile::presentFileHeader | Qorda::KGLMediaFile::presentImageInfo;
    if ((media.flagsPresent & needed) != needed)
        return 1;
    const QDIImageInfo &header = media.imageInfo;
    // The height may be negative. It is widened before the sign changes, since the lowest 32-bit
    // value has no positive counterpart.
    const int64_t storedHeight = header.height < 0 ? -static_cast<int64_t>(header.height) : header.height;
    if (header.width <= 0 || header.width > kMaxSide || storedHeight == 0 || storedHeight > kMaxSide)
        return 1;

    KGLImageInfo info;
    info.format = header.formatType;
    info.width = header.width;
    info.height = static_cast<int32_t>(storedHeight);
    info.colorClip = header.clippedPixel;
    // 24-bit images are decoded into 32-bit pixels, so pitchPixel becomes 4.
    info.depth = header.bitsPerPixel == 24 ? 32 : header.bitsPerPixel;
    // Lossy images get a buffer of whole 16 x 16 blocks. A 100 x 50 image is created as 112 x 64,
    // and NormalizeFormat is then given the header's 100 x 50.
    const bool padded = header.IsLossy() && (info.width % 16 != 0 || info.height % 16 != 0);
    if (padded)
    {
        info.width = static_cast<int32_t>(RoundUp16(static_cast<uint32_t>(info.width)));
        info.height = static_cast<int32_t>(RoundUp16(static_cast<uint32_t>(info.height)));
    }
    info.pitchPixel = static_cast<int32_t>((info.depth + 7) / 8);
    // Lines are rounded up to a multiple of 4 bytes: 5 pixels of 8 bits take 8 bytes.
    info.pitchLine = (info.width * info.pitchPixel + 3) & ~3;

    // Hot spot and reference file from the description.
    KSystem::KString referenceName;
    if (media.flagsPresent & Qorda::KGLMediaFile::presentDescription)
    {
        Qorda::KGLMediaTagList tags;
        tags.ParseDescription(media.description.GetLength() != 0 ? media.description.GetBuffer() : L"");
        int32_t x = 0, y = 0;
        if (tags.GetContents(Qorda::KGLMediaTagList::tagHotSpot) != nullptr)
        {
            tags.GetHotSpot(x, y);
            info.ptOrigin.x = x;
            info.ptOrigin.y = y;
        }
        // The contents end with the line break of their text form.
        if (const KSystem::KString *pName = tags.GetContents(Qorda::KGLMediaTagList::tagReferenceFile))
        {
            referenceName = *pName;
            referenceName.TrimLeft();
            referenceName.TrimRight();
        }
    }

    // The frames are the frame chunks present, up to the header's count
    // (with a sequence the header counts its entries): a header claiming
    // frames the stream does not hold makes no blank frames and asks no
    // memory for them.
    const bool hasSequence = (media.flagsPresent & Qorda::KGLMediaFile::presentSequence) && !media.sequence.empty();
    // The header's count is the limit of the search, so a count of 0 yields no frames and fails
    // below.
    uint32_t frames = CountFrameChunks(media, media.fileHeader.frameCount);
    if (countMaxFrame != 0 && countMaxFrame < frames)
        frames = countMaxFrame;
    if (frames == 0)
        return 1;
    // Computed in 64 bits from the padded size and the frames really to be made. An image of 32
    // MiB needs a file of at least 33554432 / 4096 = 8192 bytes.
    const uint64_t pixelBytes = static_cast<uint64_t>(info.pitchLine) * info.height * frames;
    if (pixelBytes > kLargeImageBytes && pixelBytes / kMinPixelBytesPerCodedByte > pFile->GetLength())
        return 1;
    // The time is shared out when only some frames are made: 4 of 10 frames with a total time of
    // 1000 get 400. The product is formed in 64 bits so that it cannot wrap.
    const uint32_t totalTime =
        media.fileHeader.frameCount != 0
            ? static_cast<uint32_t>(static_cast<uint64_t>(frames) * media.fileHeader.totalTime / media.fileHeader.frameCount)
            : 0;
    if ((result = pImage->CreateBuffer(&info, 0, frames, totalTime)) != 0)
        return result;
    if (padded)
        pImage->NormalizeFormat(info.format, info.depth, normalizeFormatCastSize, static_cast<uint32_t>(header.width),
                                static_cast<uint32_t>(storedHeight));
    if (hasSequence)
    {
        const std::vector<int32_t> table = FrameTable(media.sequence);
        if (!table.empty())
            pImage->SetSequenceTable(table.data(), static_cast<uint32_t>(table.size()));
    }

    Qorda::KGLImageDecoder decoder;
    Qorda::KGLDecodeBitStream bits(kBitStreamBytes);
    if (!bits.IsValid())
        return 1;
    if ((result = decoder.Initialize(header)) != 0)
        return result;
    std::vector<uint32_t> palette;
    uint32_t frame = 0;
    // Only frame chunks advance the frame index. Chunks of other kinds are entered and left
    // without effect, apart from palettes.
    while (frame < frames && media.Descend(nullptr) == 0)
    {
        const bool key = media.IsCurrentChunk("ImageFrm");
        if (key || media.IsCurrentChunk("DiffeFrm"))
        {
            if ((result = pImage->SelectFrame(static_cast<int32_t>(frame), -1)) != 0)
                return result;
            // A palette stays in force for all later frames until another palette chunk replaces
            // it, so it is set again on each frame.
            if ((info.format & formatFlagPalette) && !palette.empty())
                pImage->SetPaletteTable(palette.data(), static_cast<uint32_t>(palette.size()));
            KGLImageInfo lockInfo;
            uint8_t *pixels = pImage->LockBuffer(&lockInfo, lockReadWrite, nullptr);
            if (pixels == nullptr)
                return 1;
            uint32_t flags = qdiDecodeInvertRows;
            // A difference frame is decoded on top of its predecessor's pixels, which must be in
            // the buffer before the decoder runs. Frame 0 has no predecessor and is decoded as a
            // full frame, whatever its chunk is called.
            if (!key && frame > 0)
            {
                pImage->ReadFrameBuffer(&lockInfo, pixels, frame - 1, -1);
                flags |= qdiDecodeDifference;
            }
            // Attached anew for every frame, as each one has its own chunk.
            bits.AttachInputStream(media.GetInputStream());
            result = decoder.DecodeImage(lockInfo, pixels, &bits, flags);
            // Unlocked before the result is looked at, so a failed frame does not leave the buffer
            // locked.
            pImage->UnlockBuffer(lockReadWrite);
            if (result != 0)
                return result;
            ++frame;
        }
        else if (media.IsCurrentChunk("Palette "))
        {
            // Entries are 4 bytes each and at most 65536 are taken, which bounds the allocation
            // whatever length the record states. A remainder is dropped: 1026 bytes give 256
            // entries.
            const uint64_t count = media.GetCurrentRecord()->m_nLength / 4;
            std::vector<uint8_t> bytes(static_cast<size_t>(count < 65536 ? count : 65536) * 4);
            const uint32_t read = bytes.empty() ? 0 : media.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
            // Sized by what was really read, so a short read makes a shorter palette. An empty one
            // means that later frames get no palette call.
            palette.resize(read / 4);
            for (size_t i = 0; i < palette.size(); ++i)
                palette[i] = nsl::GetU32(&bytes[4 * i]);
        }
        // Leaves the chunk so that the next Descend finds its neighbour. A failure here ends the
        // loop but not the decoding: the frames made so far are kept.
        if (media.Ascend() != 0)
            break;
    }

    // Done after the last frame on purpose. Difference frames start from the previous frame's
    // pixels, so a reference added earlier would be carried into them and then added a second
    // time.
    if (referenceName.GetLength() != 0 && t_referenceDepth == 0 && IsPlainFileName(referenceName.GetTerminatedText()))
        AddReferenceFile(pImage, pFile, referenceName, frames);
    pImage->SelectFrame(0, -1);
    return 0;
}

// Encoder ----------------------------------------------------------------------

KGLQDImageEncoder::~KGLQDImageEncoder() {}

// strMIMEType is written only when the extension matches.
bool KGLQDImageEncoder::GetMIMETypeOfExtension(const wchar_t *pwszExtension, KSystem::KString &strMIMEType)
{
    if (!kglIsCodecName(pwszExtension, L"qdi"))
        return false;
    strMIMEType = L"image/x-qdi";
    return true;
}

bool KGLQDImageEncoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return kglIsCodecName(pwszMIMEType, L"image/x-qdi") || kglIsCodecName(pwszMIMEType, L"image/x-qdx") ||
           kglIsCodecName(pwszMIMEType, L"image/x-qorda");
}

// Runs as a chain in which a nonzero result skips the writer calls that follow, while EndStream
// (once the stream has begun) and Close still run. The image's selected frame and side are put
// back at the end.
int KGLQDImageEncoder::EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage,
                                   const wchar_t *pwszMIMEType, const KGLImageEncodeParam *pParam)
{
    if (pFile == nullptr || pImage == nullptr)
        return 1;
    KGLImageInfo image;
    if (pImage->GetImageInfo(&image) != 0)
        return 1;
    // The header gives one side of a side-by-side pair, as the frames are
    // written: a view of both sides (what a decoded pair shows) is twice as
    // wide, and its width would double the pair on every save.
    if (image.format & formatFlagSideBySide)
    {
        int32_t side = 0;
        const int32_t selected = pImage->GetSelectedFrame(&side);
        pImage->SelectFrame(selected, 0);
        const int read = pImage->GetImageInfo(&image);
        // The selection is restored before the read result is tested, so the caller's image is
        // unchanged on the error path too.
        pImage->SelectFrame(selected, side);
        if (read != 0)
            return 1;
    }
    QDIImageInfo header;
    // The MIME type chooses the entropy coder. Null counts as image/x-qdi, and a name that matches
    // neither of the two tested ends in the arithmetic branch.
    if (pwszMIMEType == nullptr || kglIsCodecName(pwszMIMEType, L"image/x-qdi"))
    {
        header.version = qdiVersionLossless1;
        header.architecture = qdiArchitectureGamma;
    }
    else if (kglIsCodecName(pwszMIMEType, L"image/x-qdx"))
    {
        header.version = qdiVersionLossless2;
        header.architecture = qdiArchitectureHuffman;
    }
    else
    {
        header.version = qdiVersionLossless2;
        header.architecture = qdiArchitectureArithmetic;
    }
    header.transformation = qdiTransformLossless;
    header.formatType = image.format;
    header.width = image.width;
    // Stored negative; DecodeImage takes the absolute value.
    header.height = -image.height;
    header.bitsPerPixel = image.depth;
    header.clippedPixel = image.colorClip;
    header.blockingDegree = 3;

    std::unique_ptr<Qorda::KGLMediaFileWriter> writer(new Qorda::KGLMediaFileWriter());
    if (!writer)
        return 1;
    if (pParam != nullptr && (pParam->flags & KGLImageEncodeParam::flagQuality) && pParam->quality < 256)
    {
        // Between two neighbouring presets: level L's record with its six
        // quality words moved toward level L + 1's.
        const int level = 3 - static_cast<int>(pParam->quality / 64);
        // w is the share of level L + 1. Quality 100 gives level 2 and 100 % 64 = 36, so w = (256
        // - 144) / 256 = 0.4375. A multiple of 64 gives w = 1, the next level's words alone, so
        // the scale has no jump where the level changes: 127 is almost level 2 and 128 is exactly
        // level 2.
        const float w = static_cast<float>(256 - 4 * static_cast<int>(pParam->quality % 64)) / 256.0f;
        Qorda::KGLImageEncoder::Parameters first, second;
        first.SetDefault();
        first.LoadPreset(level, header);
        // Loaded against a copy, so whatever LoadPreset sets in its header argument for level + 1
        // stays out of the header that is written.
        QDIImageInfo scratch = header;
        second.SetDefault();
        second.LoadPreset(level + 1, scratch);
        auto blend = [w](float a, float b) { return (1.0f - w) * a + w * b; };
        first.lumaQuality0 = blend(first.lumaQuality0, second.lumaQuality0);
        first.chromaQuality0 = blend(first.chromaQuality0, second.chromaQuality0);
        first.lumaQuality1 = blend(first.lumaQuality1, second.lumaQuality1);
        first.chromaQuality1 = blend(first.chromaQuality1, second.chromaQuality1);
        first.lumaQuality2 = blend(first.lumaQuality2, second.lumaQuality2);
        first.chromaQuality2 = blend(first.chromaQuality2, second.chromaQuality2);
        writer->SetImageEncodeParameters(first);
    }

    int result = writer->Open(pFile, Qorda::KGLMediaFileWriter::descriptionImage, false);
    // Cadence 1: the decoder predicts every difference frame from the frame
    // before it, so no frame may be held back for two-reference coding.
    if (result == 0)
        result = writer->BeginHeader(0, 0, 1);
    if (result == 0)
        result = writer->WriteImageInfo(header);
    if (result == 0)
    {
        Qorda::KGLMediaTagList tags;
        KSystem::KString spot(static_cast<long long>(image.ptOrigin.x), 0, 10);
        spot.AppendChar(L',');
        spot.Append(KSystem::KString(static_cast<long long>(image.ptOrigin.y), 0, 10));
        tags.AddTag(Qorda::KGLMediaTagList::tagHotSpot, spot.GetTerminatedText());
        KSystem::KString text;
        tags.FormatDescription(text);
        result = writer->WriteDescription(text.GetTerminatedText());
    }
    const uint32_t sequenceLength = pImage->GetSequenceLength();
    // A sequence is written only when it has more than one entry.
    if (result == 0 && sequenceLength > 1)
    {
        std::vector<int32_t> table(sequenceLength);
        const uint32_t n = pImage->GetSequenceTable(table.data(), sequenceLength);
        const int64_t total = pImage->GetTotalTime();
        std::vector<Qorda::KGLMediaSequenceEntry> entries(n);
        for (uint32_t k = 0; k < n; ++k)
        {
            entries[k].frameIndex = table[k];
            // Differences of running totals keep the rounding from adding up: a total of 100 over
            // 3 entries gives 33, 33 and 34, whose sum is again 100.
            entries[k].duration = static_cast<int32_t>((k + 1) * total / n - k * total / n);
        }
        result = writer->WriteSequence(entries.data(), n);
    }
    if (result == 0)
        result = writer->EndHeader();
    if (result == 0)
        result = writer->BeginStream();
    if (result == 0)
    {
        int32_t side = 0;
        const int32_t selected = pImage->GetSelectedFrame(&side);
        const uint32_t frames = pImage->GetFrameCount();
        for (uint32_t i = 0; i < frames && result == 0; ++i)
        {
            // Side 0 is selected for every frame, in keeping with the one-sided size in the
            // header.
            pImage->SelectFrame(static_cast<int32_t>(i), 0);
            uint32_t palette[256];
            const uint32_t count = pImage->GetPaletteTable(palette, 256);
            // The palette goes ahead of its frame, because the decoder applies the last palette it
            // has met.
            if (count != 0 && writer->state == Qorda::KGLMediaFileWriter::stateStream)
                result = writer->WritePalette(palette, count);
            if (result == 0)
                result = writer->WriteImageFrame(pImage);
        }
        pImage->SelectFrame(selected, side);
        // The stream is ended even after a failed frame, but the frame's error takes precedence
        // over the result of ending.
        const int ended = writer->EndStream(static_cast<uint32_t>(pImage->GetTotalTime()));
        if (result == 0)
            result = ended;
    }
    // Close runs on every path from here, and its own failure is reported only when nothing failed
    // earlier.
    const int closed = writer->Close();
    return result != 0 ? result : closed;
}

} // namespace KovaraGL
