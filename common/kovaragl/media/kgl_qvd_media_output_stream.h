// The engine's own media files written from output streams: a QMA sound
// file from an audio output stream, and a QVD movie from an audio and a
// video output stream.  The media-file writer does the coding and the chunk
// layout; these classes hold the records and tuning that describe the file,
// decide when its header is written and its stream begins, convert the
// frames handed to them and compute the duration written at the close.
//
// The QMA stream begins at PrepareAudio; the QVD stream at its first write,
// once both faces had the chance to be prepared.  A call of WriteAudio with
// more than kMaxPacketFrames samples is written as several packets of at
// most that many.  Neither stream locks: each is used by one thread at a
// time.
#pragma once

#include "common/kovaragl/kgl_image_encoder.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "common/kovaragl/qdi_image_info.h"
#include "common/kovaragl/qma_sound_info.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLQMAAudioOutputStream : public KGLAudioOutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQMAAudioOutputStream)

public:
    // The most samples one packet of a WriteAudio call holds.
    static constexpr uint32_t kMaxPacketFrames = 65536;
    // The encoder preset a new stream (and ResetSoundParameters) takes.
    static constexpr int kSoundPreset = 4;

    KGLQMAAudioOutputStream();
    // Performs Close.
    virtual ~KGLQMAAudioOutputStream();
    KGLQMAAudioOutputStream(const KGLQMAAudioOutputStream &) = delete;
    KGLQMAAudioOutputStream &operator=(const KGLQMAAudioOutputStream &) = delete;

    // 1 without a file, once the stream has begun, for no format or a
    // frequency or channel count of 0, and when the encoder refuses the
    // format (16-bit PCM of one or two channels is what it codes); else the
    // header is written and the stream begins: 0.
    int PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples, const KGLMediaOptionalInfo *pInfo) override;
    // The samples written (all of them, or those of the packets written
    // before one failed); 0 before the stream has begun.
    uint32_t WriteAudio(const void *pBuffer, uint32_t nSamples) override;

    // Closes what is open and creates the container on the file.  With
    // bOwned the stream takes the file whatever happens.  0, or 1.
    virtual int Open(KSystem::KFileInterface *pFile, bool bOwned);
    // Creates the file through the default opener chain (writing outside
    // the environment only where it accepts other folders): 0, or 1.
    virtual int Open(const wchar_t *pwszPath);
    // Finishes a begun stream (the header records get the final counts and
    // the duration) and closes the container: 0, or 1 when finishing
    // failed.
    virtual int Close();
    // The "SoundInf" record, then, when information is given and flags a
    // loop point or a text, the "descript" text of those tags.
    virtual int WriteSoundHeader(const KGLMediaOptionalInfo *pInfo);

    // Encoder preset 4 again (records and tuning).
    void ResetSoundParameters();
    void SetSoundInfo(const QMASoundInfo &info) { m_soundInfo = info; }
    // The 32-byte encoder tuning block (QMAEncoderParameters' layout).
    void SetSoundParameters(const uint8_t *pParameters);

    const QMASoundInfo &GetSoundInfo() const { return m_soundInfo; }
    uint64_t GetSamplesWritten() const { return m_nSamples; }
    bool IsBegun() const { return m_bBegun; }

protected:
    // Creates the container with the description of the index.
    int OpenContainer(KSystem::KFileInterface *pFile, bool bOwned, int nDescription);
    // Writes the samples in packets of at most kMaxPacketFrames.
    uint32_t WritePackets(const void *pBuffer, uint32_t nSamples);
    // The sound's channels, frequency and bits into the record: 0, or 1 for
    // a format the stream cannot describe.
    int TakeSoundFormat(const KGLSoundFormat *pFormat, int64_t nSamples);
    // The "SoundInf" record of the held information.
    int WriteSoundInfo();
    // The encoder tuning to the writer.
    void HandOnSoundParameters();

    Qorda::KGLMediaFileWriter m_writer;
    QMASoundInfo m_soundInfo;
    QMAEncoderParameters m_soundParameters;
    bool m_bFileOpen;
    bool m_bBegun;
    uint64_t m_nSamples;
};

class NSL_EXPORT KGLQVDMediaOutputStream : public KGLQMAAudioOutputStream, public KGLVideoOutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQVDMediaOutputStream)

public:
    // The QDI encoder preset a new stream (and ResetImageParameters) takes.
    static constexpr int kImagePreset = 1;

    KGLQVDMediaOutputStream();
    // Performs Close.
    virtual ~KGLQVDMediaOutputStream();

    using KGLQMAAudioOutputStream::Open;
    // The container with the movie's description.
    int Open(KSystem::KFileInterface *pFile, bool bOwned) override;
    // Finishes a begun stream with the duration of its frames at the
    // stream's rate, closes the container and clears the counters.
    int Close() override;
    // Writes the header (frame information when video was prepared, sound
    // information when audio was) and begins the stream: 0; 1 without a
    // file, once begun, or when the writer refuses.
    virtual int BeginStream();

    // Records the sound format for the header: 0; 1 once begun, for no
    // format or a frequency or channel count of 0.  The information is not
    // used.
    int PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples, const KGLMediaOptionalInfo *pInfo) override;
    // Begins the stream when needed (0 when it cannot), then as the QMA
    // stream: the writer places the sound before the next reference frame.
    uint32_t WriteAudio(const void *pBuffer, uint32_t nSamples) override;

    // The frame format (the header's height as given: rows stored bottom-up) and
    // the rate: frames x 1000 over the duration, reduced by their greatest
    // common divisor.  1 once begun, for no information, a frame count of
    // 0 or less, or a frame size outside 1 to 16384 pixels a side; else 0.
    // The information is not used.
    int PrepareVideo(const KGLImageInfo *pInfo, int64_t nFrames, int64_t nDuration,
                     const KGLMediaOptionalInfo *pOptionalInfo) override;
    // Begins the stream when needed, converts the frame into the working
    // image and writes it: 0, or 1.
    int WriteFrame(const KGLImageInfo *pInfo, const void *pPixels) override;

    void SetFrameOrder(uint32_t nKeyFrameInterval, uint32_t nBidirectionalPeriod);
    // QDI encoder preset 1 for the current frame information.
    void ResetImageParameters();
    void SetImageInfo(const QDIImageInfo &info) { m_imageInfo = info; }
    void SetImageParameters(const Qorda::KGLImageEncoder::Parameters &parameters) { m_imageParameters = parameters; }

    const QDIImageInfo &GetImageInfo() const { return m_imageInfo; }
    int64_t GetFrameRate() const { return m_nRate; }
    int64_t GetFrameScale() const { return m_nScale; }
    uint64_t GetFramesWritten() const { return m_nFrames; }

protected:
    bool m_bAudioPrepared;
    bool m_bVideoPrepared;
    QDIImageInfo m_imageInfo;
    Qorda::KGLImageEncoder::Parameters m_imageParameters;
    // Every frame is converted into this image before it is coded.
    KGLImage m_frame;
    uint64_t m_nFrames;
    // rate / scale frames per second.
    int64_t m_nRate;
    int64_t m_nScale;
    uint32_t m_nKeyFrameInterval;
    uint32_t m_nBidirectionalPeriod;
};

} // namespace KovaraGL
