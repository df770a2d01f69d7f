/*
 * Writes sound files and movies through one container writer, the movie stream building on the
 * sound stream. A caller opens a file, prepares the formats, writes data and closes. The sound
 * stream writes its header already in PrepareAudio; the movie stream just records what is prepared
 * and writes the header at the first frame or sound block, when it is known which kinds the file
 * holds. m_bFileOpen and m_bBegun guard that order. At Close the sound stream derives the duration
 * from the samples written, the movie stream from the frames.
 */
#include "common/kovaragl/media/kgl_qvd_media_output_stream.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaragl/media/kgl_media_tag_list.h"

#include <numeric>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLQMAAudioOutputStream, KovaraGL::KGLAudioOutputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLQVDMediaOutputStream, KovaraGL::KGLQMAAudioOutputStream,
                            KovaraGL::KGLVideoOutputStream)

namespace KovaraGL {

namespace {

// Create, write and make the missing folders.
const int kWriteFlags =
    KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite | KSystem::KFileOpener::openMakeDirectories;

// Interval of the lead packets that restart the sound decoder's models.
const uint32_t kLeadPacketInterval = 16;
// Frame order of the QMA stream's header (it holds no frames).
const uint32_t kSoundKeyFrameInterval = 15;
const uint32_t kSoundBidirectionalPeriod = 3;

// Durations are written as 32-bit milliseconds.
uint32_t Milliseconds(int64_t nValue)
{
    // Negative values become 0, and anything past 32 bits stays at 4294967295, about 49.7 days,
    // instead of wrapping to a short duration.
    return nValue <= 0 ? 0 : nValue >= INT64_C(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<uint32_t>(nValue);
}

} // namespace

// QMA sound file -------------------------------------------------------------------

KGLQMAAudioOutputStream::KGLQMAAudioOutputStream() : m_bFileOpen(false), m_bBegun(false), m_nSamples(0)
{
    m_soundParameters.LoadPreset(kSoundPreset, m_soundInfo);
}

KGLQMAAudioOutputStream::~KGLQMAAudioOutputStream()
{
    KGLQMAAudioOutputStream::Close();
}

void KGLQMAAudioOutputStream::ResetSoundParameters()
{
    m_soundParameters.LoadPreset(kSoundPreset, m_soundInfo);
}

void KGLQMAAudioOutputStream::SetSoundParameters(const uint8_t *pParameters)
{
    // Takes effect for the next stream begun: the parameters go to the writer once, just before
    // its BeginStream. A null pointer leaves them as they are.
    if (pParameters != nullptr)
        m_soundParameters.Read(pParameters);
}

int KGLQMAAudioOutputStream::OpenContainer(KSystem::KFileInterface *pFile, bool bOwned, int nDescription)
{
    Close();
    if (pFile == nullptr)
        return 1;
    if (m_writer.Open(pFile, nDescription, bOwned) != 0)
    {
        // The container did not take the file.
        if (bOwned)
            delete pFile;
        // With bOwned true the file is already deleted at this point, so a caller such as Open
        // with a path must not delete it again.
        return 1;
    }
    m_bFileOpen = true;
    return 0;
}

int KGLQMAAudioOutputStream::Open(KSystem::KFileInterface *pFile, bool bOwned)
{
    return OpenContainer(pFile, bOwned, Qorda::KGLMediaFileWriter::descriptionSound);
}

int KGLQMAAudioOutputStream::Open(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return 1;
    // The environment first; past it the URL opener and a plain file only
    // where the environment accepts writing outside its folders.
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, kWriteFlags);
    if (pFile == nullptr)
        return 1;
    return Open(pFile, true);
}

int KGLQMAAudioOutputStream::TakeSoundFormat(const KGLSoundFormat *pFormat, int64_t nSamples)
{
    // A frequency of 0 would make the duration at the close a division by
    // zero, a channel count of 0 a stream without samples.
    if (pFormat == nullptr || pFormat->frequency == 0 || pFormat->channels == 0)
        return 1;
    m_soundInfo.channelCount = pFormat->channels;
    m_soundInfo.sampleRate = pFormat->frequency;
    m_soundInfo.bitsPerSample = pFormat->bitsPerSample;
    // The low 32 bits; the close writes the real total.
    m_soundInfo.totalSampleCount = static_cast<uint32_t>(nSamples);
    return 0;
}

int KGLQMAAudioOutputStream::PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples,
                                          const KGLMediaOptionalInfo *pInfo)
{
    // TakeSoundFormat comes last so that a call refused during a running stream leaves m_soundInfo
    // alone; the frame size and the duration are computed from it.
    if (!m_bFileOpen || m_bBegun || TakeSoundFormat(pFormat, nSamples) != 0)
        return 1;
    if (m_writer.BeginHeader(kSoundKeyFrameInterval, kLeadPacketInterval, kSoundBidirectionalPeriod) != 0 ||
        WriteSoundHeader(pInfo) != 0 || m_writer.EndHeader() != 0)
        return 1;
    // Parameters are handed over between the end of the header and the start of the stream, as in
    // the movie's BeginStream. A failure in these steps leaves m_bBegun false, and Close then
    // skips EndStream.
    HandOnSoundParameters();
    if (m_writer.BeginStream() != 0)
        return 1;
    m_bBegun = true;
    m_nSamples = 0;
    return 0;
}

int KGLQMAAudioOutputStream::WriteSoundInfo()
{
    uint8_t record[QMASoundInfo::kSize];
    m_soundInfo.Write(record);
    return m_writer.WriteSoundInfo(record);
}

void KGLQMAAudioOutputStream::HandOnSoundParameters()
{
    uint8_t parameters[QMAEncoderParameters::kSize];
    m_soundParameters.Write(parameters);
    m_writer.SetSoundEncodeParameters(parameters);
}

// Writes the sound record, then an optional description of loop points and texts. A loop start of
// 44100 becomes "#rewind-point" CR LF "44100" CR LF, which the QMA decoder reads as the first
// rewind integer.
int KGLQMAAudioOutputStream::WriteSoundHeader(const KGLMediaOptionalInfo *pInfo)
{
    if (WriteSoundInfo() != 0)
        return 1;
    if (pInfo == nullptr)
        return 0;
    Qorda::KGLMediaTagList tags;
    KSystem::KString number;
    if ((pInfo->m_nFlags & KGLMediaOptionalInfo::flagLoopStart) != 0)
        tags.AddTag(Qorda::KGLMediaTagList::tagRewindPoint,
                    number.Format(L"%lld", static_cast<long long>(pInfo->m_nLoopStart)));
    if ((pInfo->m_nFlags & KGLMediaOptionalInfo::flagLoopEnd) != 0)
        tags.AddTag(Qorda::KGLMediaTagList::tagEndLoopPoint,
                    number.Format(L"%lld", static_cast<long long>(pInfo->m_nLoopEnd)));
    const struct
    {
        int64_t flag;
        int tag;
        const KSystem::KString *text;
    } texts[] = {
        {KGLMediaOptionalInfo::flagTitle, Qorda::KGLMediaTagList::tagTitle, &pInfo->m_strTitle},
        {KGLMediaOptionalInfo::flagVocalPlayer, Qorda::KGLMediaTagList::tagVocalPlayer, &pInfo->m_strPlayer},
        {KGLMediaOptionalInfo::flagComposer, Qorda::KGLMediaTagList::tagComposer, &pInfo->m_strComposer},
        {KGLMediaOptionalInfo::flagArranger, Qorda::KGLMediaTagList::tagArranger, &pInfo->m_strArranger},
    };
    // A flagged but empty text is still written, as a tag with empty contents, so a reader can
    // tell it from an absent one.
    for (const auto &text : texts)
        if ((pInfo->m_nFlags & text.flag) != 0)
            tags.AddTag(text.tag, text.text->GetLength() != 0 ? text.text->GetBuffer() : L"");
    // Information that flags nothing has nothing to describe.
    if (tags.GetCount() == 0)
        return 0;
    KSystem::KString description;
    tags.FormatDescription(description);
    return m_writer.WriteDescription(description.GetBuffer());
}

// Cuts the samples into packets of at most kMaxPacketFrames: two and a half times that many become
// two full packets and a half one. It stops at the first failure and returns the samples written
// so far, so a result below nSamples tells the caller of it.
uint32_t KGLQMAAudioOutputStream::WritePackets(const void *pBuffer, uint32_t nSamples)
{
    if (pBuffer == nullptr || nSamples == 0)
        return 0;
    // Bytes of one sample over all channels, 2 * 16 / 8 = 4 for 16-bit stereo; 64 bits keep the
    // byte offset below from wrapping.
    const uint64_t nFrameBytes = static_cast<uint64_t>(m_soundInfo.channelCount) * m_soundInfo.bitsPerSample / 8;
    const uint8_t *pBytes = static_cast<const uint8_t *>(pBuffer);
    uint32_t nWritten = 0;
    while (nWritten < nSamples)
    {
        const uint32_t nPiece = nSamples - nWritten < kMaxPacketFrames ? nSamples - nWritten : kMaxPacketFrames;
        if (m_writer.WriteSoundData(pBytes + nWritten * nFrameBytes, nPiece) != 0)
            break;
        nWritten += nPiece;
    }
    // Counts what the writer took, so after a failure the duration at Close still covers just the
    // samples written.
    m_nSamples += nWritten;
    return nWritten;
}

uint32_t KGLQMAAudioOutputStream::WriteAudio(const void *pBuffer, uint32_t nSamples)
{
    return m_bBegun ? WritePackets(pBuffer, nSamples) : 0;
}

int KGLQMAAudioOutputStream::Close()
{
    int result = 0;
    if (m_bBegun)
    {
        // PrepareAudio refuses a frequency of 0.
        const int64_t nDuration =
            m_soundInfo.sampleRate != 0 ? static_cast<int64_t>(m_nSamples * 1000 / m_soundInfo.sampleRate) : 0;
        // 132300 samples at 44100 a second give 132300 * 1000 / 44100 = 3000 ms.
        result = m_writer.EndStream(Milliseconds(nDuration));
    }
    // The writer is closed even when EndStream failed, and either failure shows in the result. The
    // flags are cleared regardless, so a second Close returns 0.
    if (m_bFileOpen && m_writer.Close() != 0)
        result = 1;
    m_bBegun = false;
    m_bFileOpen = false;
    m_nSamples = 0;
    return result;
}

// QVD movie -----------------------------------------------------------------------

KGLQVDMediaOutputStream::KGLQVDMediaOutputStream()
    : m_bAudioPrepared(false), m_bVideoPrepared(false), m_nFrames(0), m_nRate(30), m_nScale(1), m_nKeyFrameInterval(15),
      m_nBidirectionalPeriod(3)
{
    m_imageParameters.SetDefault();
    m_imageParameters.LoadPreset(kImagePreset, m_imageInfo);
}

KGLQVDMediaOutputStream::~KGLQVDMediaOutputStream()
{
    KGLQVDMediaOutputStream::Close();
}

void KGLQVDMediaOutputStream::SetFrameOrder(uint32_t nKeyFrameInterval, uint32_t nBidirectionalPeriod)
{
    // Read when BeginStream writes the header, so a change after the first frame or sound block
    // waits for the next file; Close does not reset it.
    m_nKeyFrameInterval = nKeyFrameInterval;
    m_nBidirectionalPeriod = nBidirectionalPeriod;
}

void KGLQVDMediaOutputStream::ResetImageParameters()
{
    m_imageParameters.LoadPreset(kImagePreset, m_imageInfo);
}

int KGLQVDMediaOutputStream::Open(KSystem::KFileInterface *pFile, bool bOwned)
{
    return OpenContainer(pFile, bOwned, Qorda::KGLMediaFileWriter::descriptionMovie);
}

// Notes the format for the header that BeginStream writes later. Once the stream has begun the
// header is out, so the call is refused.
int KGLQVDMediaOutputStream::PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples, const KGLMediaOptionalInfo *)
{
    if (m_bBegun || TakeSoundFormat(pFormat, nSamples) != 0)
        return 1;
    m_bAudioPrepared = true;
    return 0;
}

int KGLQVDMediaOutputStream::PrepareVideo(const KGLImageInfo *pInfo, int64_t nFrames, int64_t nDuration,
                                          const KGLMediaOptionalInfo *)
{
    // A frame count of 0 would leave a rate of 0 for the close to divide by.
    if (m_bBegun || pInfo == nullptr || nFrames <= 0 || nFrames > INT64_MAX / 1000 || pInfo->width <= 0 ||
        pInfo->height <= 0 || static_cast<uint32_t>(pInfo->width) > kglMaxImageSide ||
        static_cast<uint32_t>(pInfo->height) > kglMaxImageSide)
        return 1;
    // WriteFrame converts each picture into this image, whose format is the one the header names.
    if (m_frame.CreateImage(pInfo->width, pInfo->height, pInfo->format, pInfo->depth, 0, 1, 0) != 0)
        return 1;
    m_imageInfo.formatType = pInfo->format;
    m_imageInfo.width = pInfo->width;
    m_imageInfo.height = pInfo->height;
    m_imageInfo.bitsPerPixel = pInfo->depth;
    m_imageInfo.clippedPixel = pInfo->colorClip;
    m_bVideoPrepared = true;
    // Frames per second as a reduced fraction: 300 frames in 10010 ms give 300000 / 10010, with a
    // common divisor of 10, so rate 30000 and scale 1001, about 29.97.
    const int64_t nRate = nFrames * 1000;
    if (nDuration > 0)
    {
        const int64_t nDivisor = std::gcd(nRate, nDuration);
        m_nRate = nRate / nDivisor;
        m_nScale = nDuration / nDivisor;
    }
    else
    {
        // Without a duration above 0 the scale comes to 0 or less, and Close then passes on a
        // duration of 0.
        m_nRate = 1;
        m_nScale = nDuration / nRate;
    }
    return 0;
}

// Called by whichever of WriteFrame and WriteAudio comes first, so both Prepare calls have to
// precede the first data. Image and sound records are written for the prepared kinds alone,
// between BeginHeader and EndHeader, and the encoder parameters follow before the writer starts.
int KGLQVDMediaOutputStream::BeginStream()
{
    if (!m_bFileOpen || m_bBegun)
        return 1;
    if (m_writer.BeginHeader(m_nKeyFrameInterval, kLeadPacketInterval, m_nBidirectionalPeriod) != 0)
        return 1;
    if (m_bVideoPrepared && m_writer.WriteImageInfo(m_imageInfo) != 0)
        return 1;
    if (m_bAudioPrepared && WriteSoundInfo() != 0)
        return 1;
    if (m_writer.EndHeader() != 0)
        return 1;
    if (m_bVideoPrepared)
        m_writer.SetImageEncodeParameters(m_imageParameters);
    if (m_bAudioPrepared)
        HandOnSoundParameters();
    if (m_writer.BeginStream() != 0)
        return 1;
    m_bBegun = true;
    m_nSamples = 0;
    m_nFrames = 0;
    return 0;
}

int KGLQVDMediaOutputStream::WriteFrame(const KGLImageInfo *pInfo, const void *pPixels)
{
    if (pInfo == nullptr || pPixels == nullptr || !m_bVideoPrepared)
        return 1;
    if (!m_bBegun && BeginStream() != 0)
        return 1;
    {
        // The block releases the lock before the writer is given m_frame.
        ScopedImageLock frame(&m_frame, lockWrite);
        if (!frame.IsLocked())
            return 1;
        KGLImageBuffer source;
        kglInitImageBuffer(&source, pInfo);
        source.ptrBuffer = static_cast<uint8_t *>(const_cast<void *>(pPixels));
        if (kglConvertImageBuffer(frame.Buffer(), &source, 0, 0, nullptr) != 0)
            return 1;
    }
    if (m_writer.WriteImageFrame(&m_frame) != 0)
        return 1;
    ++m_nFrames;
    return 0;
}

uint32_t KGLQVDMediaOutputStream::WriteAudio(const void *pBuffer, uint32_t nSamples)
{
    if (!m_bAudioPrepared || (!m_bBegun && BeginStream() != 0))
        return 0;
    return WritePackets(pBuffer, nSamples);
}

int KGLQVDMediaOutputStream::Close()
{
    int result = 0;
    if (m_bBegun)
    {
        // PrepareVideo keeps the rate above 0; a stream without video keeps
        // the default 30 over 1.
        int64_t nDuration = 0;
        // 300 frames at 30000 over 1001 give 300 * 1001 * 1000 / 30000 = 10010 ms. The limit is
        // tested by division beforehand, as multiplying first could overflow; Milliseconds then
        // caps INT64_MAX to 32 bits.
        if (m_nRate > 0 && m_nScale > 0)
            nDuration = m_nFrames > static_cast<uint64_t>(INT64_MAX / 1000 / m_nScale)
                            ? INT64_MAX
                            : static_cast<int64_t>(m_nFrames) * m_nScale * 1000 / m_nRate;
        result = m_writer.EndStream(Milliseconds(nDuration));
    }
    if (m_bFileOpen && m_writer.Close() != 0)
        result = 1;
    m_bBegun = false;
    m_bFileOpen = false;
    // The next file is prepared anew.
    m_bAudioPrepared = false;
    m_bVideoPrepared = false;
    m_nSamples = 0;
    m_nFrames = 0;
    return result;
}

} // namespace KovaraGL
