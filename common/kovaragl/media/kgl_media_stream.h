// Media streams: sound read and written sample frame by sample frame and
// pictures frame by frame, whatever the container behind them (WAVE and AVI
// files, QVD movies, window capture), the optional information of a sound,
// and the adapter that reads any decoder of the decoder registry as an audio
// input stream.
//
// A "sample" here is one sample frame (one value per channel); its size in
// bytes, the block size, is channels x bits per sample / 8.  A format whose
// channels x bits is below 8 counts as no format.  Operations return 0 for
// success and 1 for failure, counts are 0 at the end or on failure; nothing
// throws.
//
// A class that implements both an audio and a video interface carries each
// as a base sub-object and lists both in its run-time class record, so that
// kind tests answer for both and a cast to the video interface yields the
// video face.
#pragma once

#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_sound_format.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

struct KGLImageInfo;
struct KGLAudioDecoderInfo;
class KGLAudioDecoderInterface;

// The optional descriptive information of a sound: loop points and texts,
// each valid when its flag is set.  It lives on the stack or inside its
// owner and is never referenced.
class NSL_EXPORT KGLMediaOptionalInfo : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLMediaOptionalInfo)

public:
    enum : int64_t
    {
        flagLoopStart = 0x01,
        flagLoopEnd = 0x02,
        flagTitle = 0x04,
        flagVocalPlayer = 0x08,
        flagComposer = 0x10,
        flagArranger = 0x20,
    };

    // Every member zero or empty.
    KGLMediaOptionalInfo();
    KGLMediaOptionalInfo(const KGLMediaOptionalInfo &info);
    KGLMediaOptionalInfo &operator=(const KGLMediaOptionalInfo &info) { return AssignFrom(info); }
    virtual ~KGLMediaOptionalInfo();

    // Copies the three integers and assigns each text from the source's.
    KGLMediaOptionalInfo &AssignFrom(const KGLMediaOptionalInfo &info);
    // Takes a decoder's information record: the flags rebuilt from the
    // record's, the loop points and texts whose flags are set.  Texts whose
    // flag is set become the member's value (a null text counts as empty).
    void AssignDecoderInfo(const KGLAudioDecoderInfo &info);

    int64_t m_nFlags;
    int64_t m_nLoopStart; // sample frame
    int64_t m_nLoopEnd;   // sample frame
    KSystem::KString m_strTitle;
    KSystem::KString m_strPlayer; // vocal performer
    KSystem::KString m_strComposer;
    KSystem::KString m_strArranger;
};

class NSL_EXPORT KGLAudioInputStream : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAudioInputStream)

public:
    // The most bytes one ReadAudio delivers (cut to whole samples).
    static constexpr uint32_t kMaxReadBytes = 0x80000000u;

    KGLAudioInputStream() {}
    virtual ~KGLAudioInputStream();

    // The bytes a read of nSamples samples of nBlockBytes each delivers at
    // most: computed in 64 bits (a large count must not wrap to a small
    // one) and cut to whole samples of at most kMaxReadBytes.  0 for a
    // block size of 0.
    static uint32_t ReadByteCount(uint32_t nSamples, uint32_t nBlockBytes);

    // 0 when the record was filled.
    virtual int GetAudioFormat(KGLSoundFormat *pFormat) = 0;
    virtual int GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo) = 0;
    // Total length in samples; 0 when unknown or when there is no sound.
    virtual uint64_t GetAudioLength() = 0;
    // Whole samples written to the buffer (at most nSamples); 0 at the end
    // or on failure.
    virtual uint32_t ReadAudio(void *pBuffer, uint32_t nSamples) = 0;
    // 0 when the next read starts at the sample.
    virtual int SeekAudio(uint64_t nSample) = 0;
};

class NSL_EXPORT KGLAudioOutputStream : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAudioOutputStream)

public:
    KGLAudioOutputStream() {}
    virtual ~KGLAudioOutputStream();

    // Prepared once before the first write: 0 when the stream accepts the
    // format.  The count is -1 when unknown; the information may be null.
    virtual int PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples, const KGLMediaOptionalInfo *pInfo) = 0;
    // Samples written.
    virtual uint32_t WriteAudio(const void *pBuffer, uint32_t nSamples) = 0;
};

class NSL_EXPORT KGLVideoInputStream : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLVideoInputStream)

public:
    KGLVideoInputStream() {}
    virtual ~KGLVideoInputStream();

    // 0 when the record describes the frames ReadFrame delivers.
    virtual int GetImageFormat(KGLImageInfo *pInfo) = 0;
    virtual int GetVideoOptinalInfo(KGLMediaOptionalInfo *pInfo) = 0;
    // Number of frames.
    virtual uint64_t GetVideoLength() = 0;
    // Total duration in milliseconds.
    virtual int64_t GetVideoDuration() = 0;
    // Decodes the next frame into the destination, converting to its
    // format; 0 on success.
    virtual int ReadFrame(const KGLImageInfo *pInfo, void *pPixels) = 0;
    // 0 when the next ReadFrame delivers that frame.
    virtual int SeekFrame(uint64_t nFrame) = 0;
};

class NSL_EXPORT KGLVideoOutputStream : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLVideoOutputStream)

public:
    KGLVideoOutputStream() {}
    virtual ~KGLVideoOutputStream();

    // Declares the frame format and, through count and duration, the frame
    // rate; the information may be null.  0 on success.
    virtual int PrepareVideo(const KGLImageInfo *pInfo, int64_t nFrames, int64_t nDuration,
                             const KGLMediaOptionalInfo *pOptionalInfo) = 0;
    // Appends one frame read from the image (its line pitch honoured); 0 on
    // success.
    virtual int WriteFrame(const KGLImageInfo *pInfo, const void *pPixels) = 0;
};

// Any decoder of the decoder registry read as an audio input stream: the
// decoder's pieces ("blocks") handed out sample by sample.
class NSL_EXPORT KGLAudioDecoderStream : public KGLAudioInputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAudioDecoderStream)

public:
    // Attaches the decoder (may be null), owned when bOwned.
    explicit KGLAudioDecoderStream(KGLAudioDecoderInterface *pDecoder = nullptr, bool bOwned = false);
    virtual ~KGLAudioDecoderStream();
    KGLAudioDecoderStream(const KGLAudioDecoderStream &) = delete;
    KGLAudioDecoderStream &operator=(const KGLAudioDecoderStream &) = delete;

    // Lets go of the decoder, then takes an opened decoder of the registry
    // for the path (through the default environment), owned: 0, or 1 when
    // none opens it.
    int Open(const wchar_t *pwszPath);
    // The same for an open file.  With bOwnFile the stream takes the file
    // whatever happens: the decoder that opens it deletes it when it is
    // done, and when none does the file is deleted here.
    int Open(KSystem::KFileInterface *pFile, bool bOwnFile);
    // Lets go of the current decoder, takes the given one (may be null),
    // clears the block counters and reads its format.
    void AttachDecoder(KGLAudioDecoderInterface *pDecoder, bool bOwned);
    // Lets go of the decoder (deleting an owned one).
    void Close();
    KGLAudioDecoderInterface *GetDecoder() const { return m_pDecoder; }

    int GetAudioFormat(KGLSoundFormat *pFormat) override;
    int GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo) override;
    uint64_t GetAudioLength() override;
    uint32_t ReadAudio(void *pBuffer, uint32_t nSamples) override;
    int SeekAudio(uint64_t nSample) override;

protected:
    KGLAudioDecoderInterface *m_pDecoder;
    bool m_bOwned;
    KGLSoundFormat m_format;
    // The decoded block the decoder holds now and its bytes delivered.
    uint32_t m_nBlockBytes;
    uint32_t m_nBlockDelivered;
};

} // namespace KovaraGL
