/*
 * Reads and writes a chunked media file: a header chunk of records and texts, then a stream chunk
 * of coded frames and sound packets. The reader gathers the header records and stops inside the
 * stream chunk. The writer is a state machine: Open, BeginHeader, the info records, EndHeader,
 * BeginStream, frames and sound, then EndStream, each refusing a call made in the wrong state.
 * Lossy frames are decoded again after coding, and that picture is the reference for the next
 * difference. Totals known at the end are patched into records whose file positions were noted
 * while the header was written.
 */
#include "common/kovaragl/media/kgl_media_file.h"

#include "base/nsl_little_endian.h"
#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaragl/kgl_sound_encoder.h"

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLMediaFile, KSystem::KChunkFile)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLMediaFileWriter, Qorda::KGLMediaFile)

namespace Qorda {

using KovaraGL::KGLImage;
using KovaraGL::KGLImageInfo;
using KovaraGL::KGLImageObject;
using KovaraGL::ScopedImageLock;

namespace {

const uint32_t kBitStreamBytes = 64 * 1024;
// Picked by the index given to the writer's Open, which refuses anything outside 0 to 2.
const char *const kDescriptions[3] = {"Qorda Dense Image", "Quantised Multichannel Audio", "Qorda Video Data"};
// Byte offsets of 32-bit fields in the raw sound info record. EndStream patches the total;
// SoundBytes uses the other two.
const uint32_t kSoundChannelOffset = 12;
const uint32_t kSoundTotalOffset = 28;
const uint32_t kSoundBitsOffset = 36;
// Sound queued or packed at one time is refused beyond this many bytes.
const uint64_t kMaxSoundBytes = 0x7FFFFFFF;

// The bytes of a memory buffer from its start.
std::vector<uint8_t> BytesOf(KSystem::KSmartBuffer &buffer)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(buffer.GetLength()));
    // The vector is cut to the count ReadAt reports, so a short read leaves no zero bytes at the
    // end.
    if (!bytes.empty())
        bytes.resize(buffer.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size())));
    return bytes;
}

// Codes pixels through a bit stream with the writer's buffer size into out.
int EncodeInto(KGLImageEncoder &encoder, const KGLImageInfo &info, const uint8_t *pixels, uint32_t flags,
               KSystem::KOutputStream *out)
{
    KGLEncodeBitStream bits(kBitStreamBytes);
    bits.m_pOutputStream = out;
    const int result = encoder.EncodeImage(info, pixels, &bits, flags);
    if (result != 0)
        return result;
    // The bit stream holds up to a buffer of coded bytes; without this flush the tail would not
    // reach the output. After a failed encode it is left out and the encoder's own result is
    // returned.
    return bits.Flush();
}

// Frames are coded with the row-order bit, so the coding walks the buffer
// opposite to the order the header's sign gives alone: from the last line
// for a positive height (rows stored bottom-up), from the first for a
// negative one.  Motion estimation follows the header's sign alone, so it
// is always shown the buffer upside down; with a negative height its own
// turn then gives the buffer's order back.  Either way its macroblocks and
// vectors fall where the coding and the decoder put them.
KovaraGL::KGLImageBuffer MotionView(const KovaraGL::KGLImageBuffer *pBuffer)
{
    KovaraGL::KGLImageBuffer view = *pBuffer;
    if (view.height > 0)
    {
        // With height 4 and pitch 100 the pointer moves 300 bytes on, to the last row, and the
        // pitch becomes -100. Only the view changes; the pixels are shared with the buffer passed
        // in.
        view.ptrBuffer += static_cast<intptr_t>(view.height - 1) * view.pitchLine;
        view.pitchLine = -view.pitchLine;
    }
    return view;
}

} // namespace

// File header record -----------------------------------------------------------

void KGLMediaFileHeader::Read(const uint8_t *bytes)
{
    // Five 32-bit little-endian fields at offsets 0, 4, 8, 12 and 16. Write uses the same layout,
    // and the two must be changed together.
    version = nsl::GetU32(bytes);
    contentsFlags = nsl::GetU32(bytes + 4);
    keyFrameInterval = nsl::GetU32(bytes + 8);
    frameCount = nsl::GetU32(bytes + 12);
    totalTime = nsl::GetU32(bytes + 16);
}

void KGLMediaFileHeader::Write(uint8_t *bytes) const
{
    nsl::PutU32(bytes, version);
    nsl::PutU32(bytes + 4, contentsFlags);
    nsl::PutU32(bytes + 8, keyFrameInterval);
    nsl::PutU32(bytes + 12, frameCount);
    nsl::PutU32(bytes + 16, totalTime);
}

// Reader -------------------------------------------------------------------------

KGLMediaFile::KGLMediaFile() {}

KGLMediaFile::~KGLMediaFile()
{
    ClearRecords();
    KChunkFile::Close();
}

void KGLMediaFile::ClearRecords()
{
    // The fixed-size records keep their old contents, so flagsPresent has to be tested before one
    // of them is used.
    flagsPresent = 0;
    palette.clear();
    sequence.clear();
    copyright = nullptr;
    description = nullptr;
}

uint32_t KGLMediaFile::SoundChannelCount(const uint8_t *info) { return nsl::GetU32(info + kSoundChannelOffset); }

uint32_t KGLMediaFile::SoundBitsPerSample(const uint8_t *info) { return nsl::GetU32(info + kSoundBitsOffset); }

// Reads until the request is filled or Read gives 0, since a single Read may deliver less than
// asked. Callers find a short record by comparing the returned count with the one they wanted.
uint32_t KGLMediaFile::ReadChunk(void *pBuffer, uint32_t nBytes)
{
    uint32_t done = 0;
    uint8_t *p = static_cast<uint8_t *>(pBuffer);
    while (done < nBytes)
    {
        const uint32_t n = Read(p + done, nBytes - done);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

uint64_t KGLMediaFile::CurrentChunkLength() const
{
    // No current record, or a length of zero or less, counts as an empty chunk.
    const CHUNK_RECORD *pRecord = GetCurrentRecord();
    return pRecord != nullptr && pRecord->m_nLength > 0 ? static_cast<uint64_t>(pRecord->m_nLength) : 0;
}

int KGLMediaFile::ReadTextChunk(KSystem::KString &text)
{
    const uint64_t length = CurrentChunkLength();
    // Checked before the allocation below, so a length taken from the file cannot ask for an
    // arbitrary amount of memory.
    if (length > kMaxTextBytes)
        return 1;
    std::vector<uint8_t> body(static_cast<size_t>(length));
    if (length != 0 && ReadChunk(body.data(), static_cast<uint32_t>(length)) != length)
        return 1;
    if (length > 1 && body[0] == 0xFF && body[1] == 0xFE)
    {
        // A 10-byte body holds 10 / 2 - 1 = 4 units after the mark; an 11-byte one also gives 4,
        // its odd last byte being ignored.
        const uint32_t count = static_cast<uint32_t>(length / 2 - 1);
        std::vector<wchar_t> units(count);
        for (uint32_t i = 0; i < count; ++i)
            units[i] = static_cast<wchar_t>(nsl::GetU16(&body[2 + 2 * i]));
        text.SetString(units.data(), static_cast<int>(count));
        return 0;
    }
    // Without the FF FE mark the body is taken as UTF-8, and a leading EF BB BF is skipped so that
    // it does not become part of the text.
    size_t start = 0;
    if (length > 2 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF)
        start = 3;
    text.SetUTF8(reinterpret_cast<const char *>(body.data()) + start, static_cast<int>(length - start));
    return 0;
}

// On success the stream chunk has been entered, so the caller's next Descend looks inside it. The
// header must hold a complete file header and at least one of the image and sound records; the
// other records are optional.
int KGLMediaFile::Open(KSystem::KFileInterface *pFile, bool ownsFile)
{
    ClearRecords();
    int result = KChunkFile::Open(pFile, ownsFile, 0, nullptr);
    if (result != 0)
        return result;
    if ((result = Descend("Header  ")) != 0)
        return result;
    // The records may stand in any order, the file header among them.
    while (Descend(nullptr) == 0)
    {
        if (IsCurrentChunk("FileHdr "))
        {
            uint8_t bytes[KGLMediaFileHeader::kSize];
            if (ReadChunk(bytes, sizeof(bytes)) != sizeof(bytes))
                return 1;
            fileHeader.Read(bytes);
            // A version above kRecordVersion fails the whole open, as does a short file header.
            // The info and sequence records are treated more mildly: a short one just stays
            // unflagged.
            if (fileHeader.version > kRecordVersion)
                return 1;
            flagsPresent |= presentFileHeader;
        }
        else if (IsCurrentChunk("PrevwInf") || IsCurrentChunk("ImageInf"))
        {
            const bool preview = IsCurrentChunk("PrevwInf");
            uint8_t bytes[QDIImageInfo::kSize];
            if (ReadChunk(bytes, sizeof(bytes)) == sizeof(bytes))
            {
                (preview ? previewInfo : imageInfo).Read(bytes);
                flagsPresent |= preview ? presentPreviewInfo : presentImageInfo;
            }
        }
        else if (IsCurrentChunk("SoundInf"))
        {
            if (ReadChunk(soundInfo, sizeof(soundInfo)) == sizeof(soundInfo))
                flagsPresent |= presentSoundInfo;
        }
        else if (IsCurrentChunk("Sequence"))
        {
            // Entries take 8 bytes, so a 20-byte chunk gives 2 entries and its last 4 bytes are
            // ignored. A count over the limit leaves the sequence empty without failing the open.
            const uint64_t count = CurrentChunkLength() / 8;
            if (count <= kMaxSequenceEntries)
            {
                std::vector<uint8_t> bytes(static_cast<size_t>(count * 8));
                if (ReadChunk(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size())
                {
                    sequence.resize(static_cast<size_t>(count));
                    for (size_t i = 0; i < sequence.size(); ++i)
                    {
                        sequence[i].frameIndex = static_cast<int32_t>(nsl::GetU32(&bytes[8 * i]));
                        sequence[i].duration = static_cast<int32_t>(nsl::GetU32(&bytes[8 * i + 4]));
                    }
                    flagsPresent |= presentSequence;
                }
            }
        }
        else if (IsCurrentChunk("cpyright"))
        {
            // The flag records that the chunk exists, even when its text cannot be read and the
            // string is set to null.
            flagsPresent |= presentCopyright;
            if (ReadTextChunk(copyright) != 0)
                copyright = nullptr;
        }
        else if (IsCurrentChunk("descript"))
        {
            flagsPresent |= presentDescription;
            if (ReadTextChunk(description) != 0)
                description = nullptr;
        }
        // Leaves the record however much of it was read, so unknown chunks and unread tails are
        // passed over.
        if ((result = Ascend()) != 0)
            return result;
    }
    if ((result = Ascend()) != 0)
        return result;
    if ((flagsPresent & presentFileHeader) == 0)
        return 1;
    if ((flagsPresent & (presentImageInfo | presentSoundInfo)) == 0)
        return 1;
    return Descend("Stream  ");
}

// Writer -------------------------------------------------------------------------

KGLMediaFileWriter::KGLMediaFileWriter()
{
    keyParameters.SetDefault();
    diffParameters.SetDefault();
    bidirParameters.SetDefault();
    // Two doubles 4.0 and 3.0, a double 0.5, two integers 1 and 2.
    const double reals[3] = {4.0, 3.0, 0.5};
    // Each double is stored as two little-endian halves, low half first, whatever the machine's
    // byte order. For example 0.5 has the bits 3FE0000000000000 and is written as 00000000, then
    // 3FE00000. The three take bytes 0 to 23 and the integers below fill the record to 32.
    for (int i = 0; i < 3; ++i)
    {
        uint64_t bits;
        std::memcpy(&bits, &reals[i], sizeof(bits));
        nsl::PutU32(soundParameters + 8 * i, static_cast<uint32_t>(bits));
        nsl::PutU32(soundParameters + 8 * i + 4, static_cast<uint32_t>(bits >> 32));
    }
    nsl::PutU32(soundParameters + 24, 1);
    nsl::PutU32(soundParameters + 28, 2);
}

KGLMediaFileWriter::~KGLMediaFileWriter() { Close(); }

void KGLMediaFileWriter::ReleaseHeldBackFrames()
{
    // The queue owns these copies, made by WriteImageFrame.
    for (KGLImage *pImage : heldBackImages)
        delete pImage;
    heldBackImages.clear();
    heldBackFlags.clear();
}

// Called from Close, EndStream and the failure paths of BeginStream, so it must cope with objects
// that were not made and with repeated calls. Setting the pointers to null provides for that, and
// other methods test some of them to see whether a stream is running.
void KGLMediaFileWriter::ReleaseStreamObjects()
{
    if (keyEncoder != nullptr)
        keyEncoder->Release();
    if (diffEncoder != nullptr)
        diffEncoder->Release();
    if (soundEncoder != nullptr)
        soundEncoder->Delete();
    delete keyEncoder;
    delete diffEncoder;
    delete soundEncoder;
    keyEncoder = diffEncoder = nullptr;
    soundEncoder = nullptr;
    delete m_reconstructionDecoder;
    m_reconstructionDecoder = nullptr;
    delete referenceImage;
    delete reconstructedImage;
    delete workImage;
    referenceImage = reconstructedImage = workImage = nullptr;
    ReleaseHeldBackFrames();
}

// Does not finish a stream: held-back frames are discarded, queued sound is not written and the
// header keeps its first values unless EndStream ran before. A second call finds stateClosed and
// returns 0.
int KGLMediaFileWriter::Close()
{
    ReleaseStreamObjects();
    int result = 0;
    if (state != stateClosed)
        result = KChunkFile::Close();
    state = stateClosed;
    return result;
}

int KGLMediaFileWriter::Open(KSystem::KFileInterface *pFile, int descriptionIndex, bool ownsFile)
{
    // Whatever was open before is closed even when the arguments are then refused, which leaves
    // the writer in stateClosed.
    Close();
    ClearRecords();
    if (pFile == nullptr || descriptionIndex < 0 || descriptionIndex > 2)
        return 1;
    FILE_HEADER header;
    MakeFileHeader(&header, kFileVersion, kDescriptions[descriptionIndex]);
    if (KChunkFile::Open(pFile, ownsFile, domainWrite, &header) != 0)
        return 1;
    fileHeader = KGLMediaFileHeader();
    sequenceWritten = 0;
    state = stateOpen;
    return 0;
}

int KGLMediaFileWriter::WriteChunk(const char *pszId, const void *pBytes, uint32_t nBytes)
{
    if (Descend(pszId) != 0)
        return 1;
    // Zero bytes make an empty chunk. Ascend runs after a short write too, so that the chunk
    // nesting stays balanced for the next call.
    const bool written = nBytes == 0 || Write(pBytes, nBytes) == nBytes;
    const int ascended = Ascend();
    return written && ascended == 0 ? 0 : 1;
}

int KGLMediaFileWriter::RewriteAt(uint64_t position, const uint8_t *pBytes, uint32_t nBytes)
{
    // Straight on the underlying file, so that no chunk grows or moves.
    const uint64_t back = m_pFile->GetPosition();
    // The position must be one that m_pFile itself reported, as the two noted body positions are.
    m_pFile->Seek(static_cast<int64_t>(position), seekBegin);
    const bool written = m_pFile->GetOutputStream()->Write(pBytes, nBytes) == nBytes;
    // Returns to the place where writing stood, after a failed write as well, so that later output
    // continues from there.
    m_pFile->Seek(static_cast<int64_t>(back), seekBegin);
    return written ? 0 : 1;
}

int KGLMediaFileWriter::BeginHeader(uint32_t interval, uint32_t soundInterval, uint32_t cadence)
{
    if (state != stateOpen)
        return 1;
    keyFrameInterval = interval;
    soundKeyInterval = soundInterval;
    // WriteImageFrame divides by the cadence, so 0 becomes 1. With 1 no frame is held back.
    bidirCadence = cadence != 0 ? cadence : 1;
    if (Descend("Header  ") != 0)
        return 1;
    fileHeader = KGLMediaFileHeader();
    fileHeader.version = kRecordVersion;
    fileHeader.keyFrameInterval = interval;
    if (Descend("FileHdr ") != 0)
        return 1;
    // Noted inside the chunk, at the first byte of its body. The record written here is
    // provisional: its contents flags, frame count and total time are still 0, and EndStream
    // overwrites it with one of the same size.
    m_fileHeaderPosition = m_pFile->GetPosition();
    uint8_t bytes[KGLMediaFileHeader::kSize];
    fileHeader.Write(bytes);
    const bool written = Write(bytes, sizeof(bytes)) == sizeof(bytes);
    // Ascend comes first in the test so that the chunk is left even when the write was short.
    if (Ascend() != 0 || !written)
        return 1;
    flagsPresent |= presentFileHeader;
    frameCount = 0;
    framesSinceKey = 0;
    soundPacketCount = 0;
    totalSamples = 0;
    pendingSampleCount = 0;
    pendingSamples.RemoveAll();
    keyFlagPending = 0;
    ReleaseHeldBackFrames();
    state = stateHeader;
    return 0;
}

int KGLMediaFileWriter::WritePreviewInfo(const QDIImageInfo &info)
{
    if (state != stateHeader)
        return 1;
    // Kept for WritePreviewImage, which sets up its encoder from this record.
    previewInfo = info;
    uint8_t bytes[QDIImageInfo::kSize];
    info.Write(bytes);
    if (WriteChunk("PrevwInf", bytes, sizeof(bytes)) != 0)
        return 1;
    flagsPresent |= presentPreviewInfo;
    return 0;
}

int KGLMediaFileWriter::WriteImageInfo(const QDIImageInfo &info)
{
    if (state != stateHeader)
        return 1;
    // Kept because BeginStream sizes the encoders and working images from it, and WriteImageFrame
    // asks it whether the coding is lossless.
    imageInfo = info;
    uint8_t bytes[QDIImageInfo::kSize];
    info.Write(bytes);
    if (WriteChunk("ImageInf", bytes, sizeof(bytes)) != 0)
        return 1;
    flagsPresent |= presentImageInfo;
    // BeginStream makes the image objects only when this bit is set. The bit itself reaches the
    // file when EndStream rewrites the file header.
    fileHeader.contentsFlags |= KGLMediaFileHeader::contentsImage;
    return 0;
}

int KGLMediaFileWriter::WriteSoundInfo(const uint8_t *info)
{
    if (state != stateHeader || info == nullptr)
        return 1;
    soundInfoPosition = GetPosition();
    std::memcpy(soundInfo, info, sizeof(soundInfo));
    if (Descend("SoundInf") != 0)
        return 1;
    // The start of the record's body, which EndStream needs to patch in the number of samples
    // written.
    m_soundInfoBodyPosition = m_pFile->GetPosition();
    const bool written = Write(soundInfo, sizeof(soundInfo)) == sizeof(soundInfo);
    if (Ascend() != 0 || !written)
        return 1;
    flagsPresent |= presentSoundInfo;
    fileHeader.contentsFlags |= KGLMediaFileHeader::contentsSound;
    return 0;
}

int KGLMediaFileWriter::WriteTextChunk(const char *pszId, const wchar_t *pwszText, int length)
{
    // The FF FE mark tells ReadTextChunk that UTF-16 follows. The text "ab" becomes the 6 bytes FF
    // FE 61 00 62 00, with no terminating zero.
    std::vector<uint8_t> bytes(2 + 2 * static_cast<size_t>(length));
    bytes[0] = 0xFF;
    bytes[1] = 0xFE;
    for (int i = 0; i < length; ++i)
        nsl::PutU16(&bytes[2 + 2 * i], static_cast<uint16_t>(pwszText[i]));
    return WriteChunk(pszId, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

int KGLMediaFileWriter::WriteCopyright(const wchar_t *pwszText, int length)
{
    if (state != stateHeader || pwszText == nullptr)
        return 1;
    // A negative length means a zero-terminated text, which is measured here.
    if (length < 0)
        length = KSystem::KString::TextLength(pwszText);
    // The reader's own limit, counting the two bytes of the mark, so that no text is written that
    // ReadTextChunk would refuse.
    if (static_cast<uint64_t>(length) * 2 + 2 > kMaxTextBytes)
        return 1;
    copyright.AppendText(pwszText, length);
    if (WriteTextChunk("cpyright", pwszText, length) != 0)
        return 1;
    flagsPresent |= presentCopyright;
    return 0;
}

int KGLMediaFileWriter::WriteDescription(const wchar_t *pwszText)
{
    if (state != stateHeader || pwszText == nullptr)
        return 1;
    const int length = KSystem::KString::TextLength(pwszText);
    if (static_cast<uint64_t>(length) * 2 + 2 > kMaxTextBytes)
        return 1;
    description.AppendText(pwszText, length);
    if (WriteTextChunk("descript", pwszText, length) != 0)
        return 1;
    flagsPresent |= presentDescription;
    return 0;
}

int KGLMediaFileWriter::WriteSequence(const KGLMediaSequenceEntry *pEntries, uint32_t count)
{
    // A null pointer is accepted with a count of 0, which writes an empty sequence chunk. The
    // upper limit is the one the reader applies.
    if (state != stateHeader || (pEntries == nullptr && count != 0) || count > kMaxSequenceEntries)
        return 1;
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * 8);
    for (uint32_t i = 0; i < count; ++i)
    {
        nsl::PutU32(&bytes[8 * i], static_cast<uint32_t>(pEntries[i].frameIndex));
        nsl::PutU32(&bytes[8 * i + 4], static_cast<uint32_t>(pEntries[i].duration));
    }
    if (WriteChunk("Sequence", bytes.data(), static_cast<uint32_t>(bytes.size())) != 0)
        return 1;
    sequence.assign(pEntries, pEntries + count);
    flagsPresent |= presentSequence;
    // With a sequence, the header's frame count is the number of its entries, not of coded frames.
    // The sequenceWritten mark keeps EndStream from replacing it.
    fileHeader.frameCount = count;
    sequenceWritten = 1;
    return 0;
}

int KGLMediaFileWriter::EndHeader()
{
    if (state != stateHeader)
        return 1;
    endOfHeaderPosition = GetPosition();
    if (Ascend() != 0)
        return 1;
    // Back to stateOpen, the state BeginStream requires.
    state = stateOpen;
    return 0;
}

// Derives the difference and bidirectional settings from one set given for key frames. The
// bidirectional keep counts are computed from the difference ones, so the order of the two blocks
// matters.
void KGLMediaFileWriter::SetImageEncodeParameters(const KGLImageEncoder::Parameters &p)
{
    keyParameters = p;
    diffParameters = p;
    // A quality of 80 with a scale of 0.5 gives 40 here, and 30 and 20 for the two qualities
    // derived from it below.
    diffParameters.lumaQuality0 = p.lumaQuality0 * p.diffFrameScale;
    diffParameters.chromaQuality0 = p.chromaQuality0 * p.diffFrameScale;
    diffParameters.lumaQuality1 = diffParameters.lumaQuality0 * 0.75f;
    diffParameters.chromaQuality1 = diffParameters.chromaQuality0 * 0.75f;
    diffParameters.lumaQuality2 = diffParameters.lumaQuality0 * 0.5f;
    diffParameters.chromaQuality2 = diffParameters.chromaQuality0 * 0.5f;
    // The distance from 64 shrinks to a third: a keep count of 34 becomes 64 - 30 / 3 = 54. The
    // bidirectional set then halves what remains, (54 + 64) / 2 = 59.
    diffParameters.lumaKeepCount = 64 - (64 - p.lumaKeepCount) / 3;
    diffParameters.chromaKeepCount = 64 - (64 - p.chromaKeepCount) / 3;
    // Byte bounds in double precision, rounded to single, then truncated.
    auto bound = [](uint32_t bytes, float scale, double factor) {
        const float value = static_cast<float>(static_cast<double>(bytes) * static_cast<double>(scale) * factor);
        // Converting a float outside the range of uint32_t is undefined, so values are clamped
        // first. 4294967040 is the largest float below 2 to the power of 32.
        return value <= 0.0f ? 0u : value >= 4294967040.0f ? 0xFFFFFF00u : static_cast<uint32_t>(value);
    };
    // A limit of 100000 bytes with a scale of 0.5 becomes 100000 * 0.5 * 0.65 = 32500.
    diffParameters.maxFrameBytes = bound(p.maxFrameBytes, p.diffFrameScale, 0.65);
    diffParameters.minFrameBytes = bound(p.minFrameBytes, p.diffFrameScale, 0.4);

    bidirParameters = p;
    bidirParameters.lumaQuality0 = p.lumaQuality0 * p.bidirFrameScale;
    bidirParameters.chromaQuality0 = p.chromaQuality0 * p.bidirFrameScale;
    bidirParameters.lumaQuality1 = bidirParameters.lumaQuality0 * 0.75f;
    bidirParameters.chromaQuality1 = bidirParameters.chromaQuality0 * 0.75f;
    bidirParameters.lumaQuality2 = bidirParameters.lumaQuality0 * 0.5f;
    bidirParameters.chromaQuality2 = bidirParameters.chromaQuality0 * 0.5f;
    bidirParameters.lumaKeepCount = (diffParameters.lumaKeepCount + 64) / 2;
    bidirParameters.chromaKeepCount = (diffParameters.chromaKeepCount + 64) / 2;
    bidirParameters.maxFrameBytes = bound(p.maxFrameBytes, p.bidirFrameScale, 0.5);
    bidirParameters.minFrameBytes = bound(p.minFrameBytes, p.bidirFrameScale, 0.333);

    // Encoders of a running stream take the new settings at once. The bidirectional set is handed
    // over by EncodeQueuedFrames when it has frames to code.
    if (keyEncoder != nullptr)
        keyEncoder->SetParameters(keyParameters);
    if (diffEncoder != nullptr)
        diffEncoder->SetParameters(diffParameters);
}

void KGLMediaFileWriter::SetSoundEncodeParameters(const uint8_t *parameters)
{
    if (parameters == nullptr)
        return;
    // The raw record is kept even when no encoder exists yet; BeginStream applies it once it has
    // made one.
    std::memcpy(soundParameters, parameters, sizeof(soundParameters));
    if (soundEncoder != nullptr)
        ApplySoundParameters();
}

void KGLMediaFileWriter::ApplySoundParameters()
{
    // The 32 bytes are the encoder's tuning record; a record the encoder
    // refuses leaves its defaults.
    QMAEncoderParameters parameters;
    parameters.Read(soundParameters);
    soundEncoder->SetParameter(parameters);
}

int KGLMediaFileWriter::BeginStream()
{
    if (state != stateOpen)
        return 1;
    // What the header announced decides which objects are made, so the info records must be
    // written before this call.
    const bool images = (fileHeader.contentsFlags & KGLMediaFileHeader::contentsImage) != 0;
    const bool sound = (fileHeader.contentsFlags & KGLMediaFileHeader::contentsSound) != 0;
    if (images)
    {
        keyEncoder = new KGLImageEncoder();
        diffEncoder = new KGLImageEncoder();
        if (keyEncoder == nullptr || diffEncoder == nullptr || keyEncoder->Initialize(imageInfo) != 0 ||
            diffEncoder->Initialize(imageInfo) != 0)
        {
            // Frees whatever was made so far. The state is still stateOpen, so the call can be
            // repeated.
            ReleaseStreamObjects();
            return 1;
        }
        keyEncoder->SetParameters(keyParameters);
        diffEncoder->SetParameters(diffParameters);
    }
    if (sound)
    {
        QMASoundInfo info;
        info.Read(soundInfo);
        soundEncoder = KGLSoundEncoder::Create();
        if (soundEncoder == nullptr || soundEncoder->Initialize(info) != 0)
        {
            ReleaseStreamObjects();
            return 1;
        }
        ApplySoundParameters();
    }
    if (images)
    {
        const int32_t width = imageInfo.width;
        // The sign of the height gives the row order; the working images are created with its
        // absolute value.
        const int32_t height = imageInfo.height < 0 ? -imageInfo.height : imageInfo.height;
        // referenceImage is the picture the next difference is taken from, reconstructedImage the
        // latest frame as decoded, and workImage the source frame being coded.
        KGLImage **images3[3] = {&referenceImage, &reconstructedImage, &workImage};
        for (KGLImage **ppImage : images3)
        {
            *ppImage = new KGLImage();
            if (*ppImage == nullptr ||
                (*ppImage)->CreateImage(width, height, imageInfo.formatType, imageInfo.bitsPerPixel, 0, 1, 0) != 0)
            {
                ReleaseStreamObjects();
                return 1;
            }
        }
    }
    // Set before the Descend because EndStream, which cleans up when that fails, refuses any other
    // state.
    state = stateStream;
    if (Descend("Stream  ") != 0)
    {
        EndStream(0);
        return 1;
    }
    return 0;
}

int KGLMediaFileWriter::WritePalette(const uint32_t *pColors, uint32_t count)
{
    if (state != stateStream || (pColors == nullptr && count != 0) || count > 65536)
        return 1;
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * 4);
    for (uint32_t i = 0; i < count; ++i)
        nsl::PutU32(&bytes[4 * i], pColors[i]);
    if (WriteChunk("Palette ", bytes.data(), static_cast<uint32_t>(bytes.size())) != 0)
        return 1;
    palette.assign(pColors, pColors + count);
    // The header chunk is already closed by now, so this bit reaches the file through EndStream's
    // rewrite.
    fileHeader.contentsFlags |= KGLMediaFileHeader::contentsPalette;
    return 0;
}

int KGLMediaFileWriter::WritePreviewImage(KGLImageObject *pImage, uint32_t flags)
{
    if (state != stateStream || pImage == nullptr)
        return 1;
    // A separate encoder keeps the preview from disturbing the settings and motion data of the
    // stream's own encoders.
    KGLImageEncoder encoder;
    if (encoder.Initialize(previewInfo) != 0)
        return 1;
    // Locked before the chunk is begun, so an image that cannot be locked leaves no empty chunk
    // behind.
    ScopedImageLock lock(pImage, KovaraGL::lockRead);
    if (!lock.IsLocked())
        return 1;
    if (Descend("Preview ") != 0)
        return 1;
    const int result = EncodeInto(encoder, lock.Info(), lock.Pixels(), flags, GetOutputStream());
    const int ascended = Ascend();
    return result != 0 ? result : ascended;
}

// Two channels of 16 bits make 4 bytes per sample frame, so 1000 samples give 4000. A size over
// the limit gives 0, and callers therefore read 0 for a non-zero count as a refusal.
uint64_t KGLMediaFileWriter::SoundBytes(uint32_t sampleCount) const
{
    const uint64_t frameBytes = static_cast<uint64_t>(SoundChannelCount(soundInfo)) * SoundBitsPerSample(soundInfo) / 8;
    const uint64_t bytes = frameBytes * sampleCount;
    return bytes <= kMaxSoundBytes ? bytes : 0;
}

int KGLMediaFileWriter::WriteSoundPacket(const void *pSamples, uint32_t sampleCount, bool key)
{
    if (soundEncoder == nullptr || Descend("SoundStm") != 0)
        return 1;
    QMAPacketHeader packet;
    packet.flags = key ? QMAPacketHeader::kLead : 0;
    packet.sampleCount = sampleCount;
    uint8_t header[QMAPacketHeader::kSize];
    packet.Write(header);
    // The packet header is written directly and must precede the coded data, which goes through
    // the bit stream into the same chunk.
    int result = Write(header, sizeof(header)) == sizeof(header) ? 0 : 1;
    if (result == 0)
    {
        KGLEncodeBitStream bits(kBitStreamBytes);
        bits.m_pOutputStream = GetOutputStream();
        result = soundEncoder->EncodeSound(&bits, packet, pSamples);
        if (result == 0)
            result = bits.Flush();
    }
    const int ascended = Ascend();
    return result != 0 ? result : ascended;
}

int KGLMediaFileWriter::FlushSound()
{
    // With nothing queued, a pending key flag is left standing, so the next packet that is really
    // written carries it.
    if (pendingSampleCount == 0)
        return 0;
    const bool key = keyFlagPending != 0;
    keyFlagPending = 0;
    std::vector<uint8_t> samples(static_cast<size_t>(pendingSamples.GetLength()));
    if (!samples.empty())
        samples.resize(pendingSamples.Read(samples.data(), static_cast<uint32_t>(samples.size())));
    const uint32_t count = pendingSampleCount;
    const int result = WriteSoundPacket(samples.data(), count, key);
    // A failed packet adds nothing to the total, but the queue is emptied in either case.
    if (result == 0)
        totalSamples += count;
    pendingSamples.RemoveAll();
    pendingSampleCount = 0;
    return result;
}

int KGLMediaFileWriter::WriteSoundData(const void *pSamples, uint32_t sampleCount)
{
    if (state != stateStream || soundEncoder == nullptr || (pSamples == nullptr && sampleCount != 0))
        return 1;
    const uint64_t bytes = SoundBytes(sampleCount);
    // No bytes for a non-zero count means that the data is too large or that the sound record
    // describes no sample size.
    if (bytes == 0 && sampleCount != 0)
        return 1;
    // With images in the file the samples are queued, and success means only that they were
    // accepted; coding errors appear later, from WriteImageFrame or EndStream.
    if ((fileHeader.contentsFlags & KGLMediaFileHeader::contentsImage) != 0)
    {
        // Packed just before the next frame chunk, after any held-back frames.
        if (SoundBytes(pendingSampleCount + sampleCount) == 0 && pendingSampleCount + sampleCount != 0)
            return 1;
        if (bytes != 0 && pendingSamples.Write(pSamples, static_cast<uint32_t>(bytes)) != bytes)
            return 1;
        pendingSampleCount += sampleCount;
        return 0;
    }
    // An interval of 4 makes packets 0, 4 and 8 key packets; an interval of 0 makes the first one
    // alone.
    const bool key = soundKeyInterval != 0 ? soundPacketCount % soundKeyInterval == 0 : soundPacketCount == 0;
    const int result = WriteSoundPacket(pSamples, sampleCount, key);
    if (result == 0)
    {
        ++soundPacketCount;
        totalSamples += sampleCount;
    }
    return result;
}

// Codes a frame as a key frame and, where allowed, also as a difference, then writes the one
// chosen by size. Lossy frames that fall between two cadence steps are queued instead and are
// written when the next reference frame arrives.
int KGLMediaFileWriter::WriteImageFrame(KGLImageObject *pImage)
{
    if (state != stateStream || pImage == nullptr || workImage == nullptr)
        return 1;
    const bool lossy = !imageInfo.IsLossless();
    // An interval of 30 makes frames 0, 30 and 60 key frames; 0 schedules the first frame alone.
    const bool scheduledKey = keyFrameInterval != 0 ? frameCount % keyFrameInterval == 0 : frameCount == 0;
    int32_t side = 0;
    const int32_t frame = pImage->GetSelectedFrame(&side);
    const uint32_t frameIndex = frame < 0 ? 0 : static_cast<uint32_t>(frame);

    // With cadence 3, the two frames after a key frame give remainders 1 and 2 and are held back;
    // the third gives 0 and is coded as their later reference.
    if (lossy && !scheduledKey && (framesSinceKey + 1) % bidirCadence != 0)
    {
        // Held back, to be coded later between this reference and the next.
        KGLImage *pCopy = new KGLImage();
        if (pCopy == nullptr)
            return 1;
        int result = pCopy->CreateImage(imageInfo.width, static_cast<int32_t>(StoredHeight()), imageInfo.formatType,
                                        imageInfo.bitsPerPixel, 0, 1, 0);
        if (result == 0)
        {
            // The lock sits in its own block so that it is released before the copy can be deleted
            // below.
            ScopedImageLock copy(pCopy, KovaraGL::lockWrite);
            result = copy.IsLocked() ? pImage->ReadFrameBuffer(&copy.Info(), copy.Pixels(), frameIndex, side) : 1;
        }
        if (result != 0)
        {
            delete pCopy;
            return 1;
        }
        heldBackImages.push_back(pCopy);
        heldBackFlags.push_back(0);
        // Counted when queued, so that the key schedule and the cadence follow the incoming
        // frames.
        ++frameCount;
        ++framesSinceKey;
        return 0;
    }

    // Both codings go to memory first, since the choice between them needs their sizes.
    std::vector<uint8_t> diffBytes;
    std::vector<uint8_t> keyBytes;
    bool keyByThreshold = false;
    {
        ScopedImageLock work(workImage, KovaraGL::lockReadWrite);
        if (!work.IsLocked())
            return 1;
        // Lossless differences are added back by the decoder at 24 and 32
        // bits only.
        const bool differenceAllowed = lossy || work.Info().pitchPixel >= 3;
        if (!scheduledKey && differenceAllowed)
        {
            ScopedImageLock reference(referenceImage, KovaraGL::lockRead);
            if (!reference.IsLocked() || pImage->ReadFrameBuffer(&work.Info(), work.Pixels(), frameIndex, side) != 0)
                return 1;
            uint32_t flags = qdiDecodeInvertRows;
            if (lossy)
            {
                int32_t error = 0;
                KovaraGL::KGLImageBuffer current = MotionView(work.Buffer());
                const KovaraGL::KGLImageBuffer forward = MotionView(reference.Buffer());
                if (diffEncoder->EstimateMotion(&current, &forward, error) != 0)
                    return 1;
                // When the motion search leaves too large an error, the difference is not coded at
                // all and the frame becomes a key frame.
                keyByThreshold = error >= keyParameters.keyFrameThreshold;
                flags |= qdiDecodeDifference;
            }
            else
            {
                SubtractImage(work.Buffer(), reference.Buffer());
            }
            if (keyByThreshold)
            {
                diffEncoder->motionMacroblocks = 0;
            }
            else
            {
                KSystem::KSmartBuffer memory;
                // Set for each frame because EncodeQueuedFrames leaves the bidirectional settings
                // on this encoder.
                diffEncoder->SetParameters(diffParameters);
                if (EncodeInto(*diffEncoder, work.Info(), work.Pixels(), flags, &memory) != 0)
                    return 1;
                diffBytes = BytesOf(memory);
            }
        }
        // Reads the source again, because the key coding needs the plain picture and not what the
        // difference step may have left. In the lossless case this content also becomes the next
        // reference.
        if (pImage->ReadFrameBuffer(&work.Info(), work.Pixels(), frameIndex, side) != 0)
            return 1;
        KSystem::KSmartBuffer memory;
        keyEncoder->SetParameters(keyParameters);
        const int result = EncodeInto(*keyEncoder, work.Info(), work.Pixels(), qdiDecodeInvertRows, &memory);
        if (result != 0)
            return result;
        keyBytes = BytesOf(memory);
    }
    // diffBytes is also empty when no difference was allowed for this pixel format, which makes
    // the frame a key frame.
    bool key = scheduledKey || keyByThreshold || diffBytes.empty();
    if (!key)
    {
        ++framesSinceKey;
        // The lossy weight grows with the distance from the last key frame. At cadence 1 and 9
        // frames after it, a difference of 1000 bytes counts as 1000 * 16 / 8 = 2000, so a key
        // frame of 1900 bytes wins. One frame after it the factor is 8 / 8. Equal sizes keep the
        // difference.
        uint64_t weighted = diffBytes.size();
        if (lossy)
            weighted = weighted * (framesSinceKey / bidirCadence + 7) / 8;
        if (keyBytes.size() < weighted)
            key = true;
    }
    if (key)
        framesSinceKey = 0;
    ++frameCount;
    const std::vector<uint8_t> &chosen = key ? keyBytes : diffBytes;

    int result = 0;
    if (lossy)
    {
        // Decoded before anything is written, because the held-back frames need this picture as
        // their later reference. Their chunks go out inside EncodeQueuedFrames, ahead of this
        // frame's own chunk, so the chunks follow the order in which the frames came in.
        result = Reconstruct(chosen, key);
        // Held-back frames are coded only against a reference the decoder
        // will have; without one they are dropped.
        if (result == 0)
            result = EncodeQueuedFrames();
        else
            ReleaseHeldBackFrames();
        // The reference is replaced only now: the queue had to be coded between the old reference
        // and the new picture.
        ScopedImageLock reconstructed(reconstructedImage, KovaraGL::lockRead);
        ScopedImageLock reference(referenceImage, KovaraGL::lockWrite);
        if (result == 0 && (!reconstructed.IsLocked() || !reference.IsLocked()))
            result = 1;
        if (result == 0)
            kglCopyImageBuffer(reference.Buffer(), reconstructed.Buffer(), 0, 0, nullptr);
    }
    else
    {
        // The next difference is taken against this source frame.
        ScopedImageLock work(workImage, KovaraGL::lockRead);
        ScopedImageLock reference(referenceImage, KovaraGL::lockWrite);
        if (!work.IsLocked() || !reference.IsLocked())
            return 1;
        kglCopyImageBuffer(reference.Buffer(), work.Buffer(), 0, 0, nullptr);
    }
    // Set before the flush, so that the sound packet placed directly before a key frame is the one
    // marked as a lead packet.
    if (key)
        keyFlagPending = 1;
    if (FlushSound() != 0)
        return 1;
    if (WriteChunk(key ? "ImageFrm" : "DiffeFrm", chosen.data(), static_cast<uint32_t>(chosen.size())) != 0)
        return 1;
    return result;
}

uint32_t KGLMediaFileWriter::StoredHeight() const
{
    // Widened to 64 bits before the sign change, since the negated smallest int32_t does not fit
    // in 32 signed bits.
    return static_cast<uint32_t>(imageInfo.height < 0 ? -static_cast<int64_t>(imageInfo.height) : imageInfo.height);
}

int KGLMediaFileWriter::Reconstruct(const std::vector<uint8_t> &bytes, bool key)
{
    // The decoder's own view of the frame, unchanged, so that the encoder's
    // reference and the decoder's stay identical.
    if (m_reconstructionDecoder == nullptr)
    {
        // Made for the first lossy frame and kept for the rest of the stream; ReleaseStreamObjects
        // deletes it.
        m_reconstructionDecoder = new KGLImageDecoder();
        if (m_reconstructionDecoder == nullptr || m_reconstructionDecoder->Initialize(imageInfo) != 0)
            return 1;
    }
    KGLImageDecoder &decoder = *m_reconstructionDecoder;
    ScopedImageLock reconstructed(reconstructedImage, KovaraGL::lockReadWrite);
    ScopedImageLock reference(referenceImage, KovaraGL::lockRead);
    if (!reconstructed.IsLocked() || !reference.IsLocked())
        return 1;
    uint32_t flags = qdiDecodeInvertRows | qdiDecodeNoHalfPel;
    if (!key)
    {
        flags |= qdiDecodeDifference;
        // A reference frame leans on the previous reference alone, so the second pair, for a later
        // picture, stays null.
        decoder.SetReferenceImages(&reference.Info(), reference.Pixels(), nullptr, nullptr);
    }
    else
    {
        // Clears the pointers set for an earlier difference frame, as a key frame is decoded
        // without a reference.
        decoder.SetReferenceImages(nullptr, nullptr, nullptr, nullptr);
    }
    KSystem::KSmartBuffer memory;
    if (!bytes.empty() && memory.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size())
        return 1;
    // Writing left the position at the end, so decoding has to start from a rewound buffer.
    memory.Seek(0, KSystem::KFileInterface::seekBegin);
    KGLDecodeBitStream bits(kBitStreamBytes);
    bits.AttachInputStream(&memory);
    return decoder.DecodeImage(reconstructed.Info(), reconstructed.Pixels(), &bits, flags);
}

int KGLMediaFileWriter::EncodeQueuedFrames()
{
    int result = 0;
    if (!heldBackImages.empty())
    {
        diffEncoder->SetParameters(bidirParameters);
        // The old reference lies before the held-back frames and the newly decoded picture after
        // them. This holds only while WriteImageFrame has not yet copied the one over the other.
        ScopedImageLock forward(referenceImage, KovaraGL::lockRead);
        ScopedImageLock backward(reconstructedImage, KovaraGL::lockRead);
        if (!forward.IsLocked() || !backward.IsLocked())
            result = 1;
        for (size_t i = 0; i < heldBackImages.size() && result == 0; ++i)
        {
            // The first frame that fails ends the queue with its result.
            ScopedImageLock held(heldBackImages[i], KovaraGL::lockReadWrite);
            int32_t error = 0;
            if (!held.IsLocked())
            {
                result = 1;
                break;
            }
            KovaraGL::KGLImageBuffer current = MotionView(held.Buffer());
            const KovaraGL::KGLImageBuffer forwardView = MotionView(forward.Buffer());
            const KovaraGL::KGLImageBuffer backwardView = MotionView(backward.Buffer());
            // The second view lets motion be searched in both directions. A failure here comes
            // before Descend, so it leaves no chunk open.
            if (diffEncoder->EstimateMotion(&current, &forwardView, error, &backwardView) != 0)
            {
                result = 1;
                break;
            }
            if (Descend("DiffeFrm") != 0)
            {
                result = 1;
                break;
            }
            // Coded straight into the file, with no key frame alternative to compare against.
            result = EncodeInto(*diffEncoder, held.Info(), held.Pixels(), qdiDecodeInvertRows | qdiDecodeDifference,
                                GetOutputStream());
            if (Ascend() != 0 && result == 0)
                result = 1;
        }
    }
    // The queue is emptied after a failure as well, so frames not yet coded are dropped. The locks
    // on them have ended with the blocks above, before the images are deleted.
    ReleaseHeldBackFrames();
    return result;
}

// Finishes the stream and returns the writer to stateOpen. After a failed step the remaining ones
// still run, so that the objects are freed and the header is patched, and the first failure is the
// one returned.
int KGLMediaFileWriter::EndStream(uint32_t totalTime)
{
    if (state != stateStream)
        return 1;
    int result = 0;
    if (!heldBackImages.empty())
    {
        // The last held-back frame becomes a key frame, the rest of the
        // queue coded against it.  It was counted when it was held back.
        KGLImage *pLast = heldBackImages.back();
        // Taken off the queue first, because WriteImageFrame codes everything still queued against
        // this frame.
        heldBackImages.pop_back();
        heldBackFlags.pop_back();
        // WriteImageFrame counts the frame again.
        --frameCount;
        const uint32_t interval = keyFrameInterval;
        // With an interval of 1 each count has remainder 0, so the frame is a scheduled key frame
        // and cannot be held back again. The caller's interval is restored afterwards.
        keyFrameInterval = 1;
        result = WriteImageFrame(pLast);
        keyFrameInterval = interval;
        delete pLast;
    }
    // Writes sound that arrived after the last frame; it must run before the sound encoder is
    // released below.
    if (FlushSound() != 0 && result == 0)
        result = 1;
    ReleaseStreamObjects();
    if (Ascend() != 0 && result == 0)
        result = 1;
    state = stateOpen;
    // The final values go into the records written at the header's start,
    // in place and at the same size.
    if (!sequenceWritten)
        fileHeader.frameCount = frameCount;
    fileHeader.totalTime = totalTime;
    uint8_t bytes[KGLMediaFileHeader::kSize];
    fileHeader.Write(bytes);
    if (RewriteAt(m_fileHeaderPosition, bytes, sizeof(bytes)) != 0 && result == 0)
        result = 1;
    if ((fileHeader.contentsFlags & KGLMediaFileHeader::contentsSound) != 0)
    {
        // The total goes into the record in memory first, and the whole record is then rewritten
        // at its old size.
        nsl::PutU32(soundInfo + kSoundTotalOffset, totalSamples);
        if (RewriteAt(m_soundInfoBodyPosition, soundInfo, sizeof(soundInfo)) != 0 && result == 0)
            result = 1;
    }
    return result;
}

} // namespace Qorda
