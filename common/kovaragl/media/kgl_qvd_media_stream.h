// A QVD movie read as an audio and a video input stream: frames one by one
// in display order, and the movie's sound decoded along with them and
// handed out sample by sample.
#pragma once

#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "common/kovaragl/media/qorda_movie_file_player.h"

namespace KovaraGL {

class NSL_EXPORT KGLQVDMediaInputStream : public KGLAudioInputStream,
                                          public KGLVideoInputStream,
                                          public Qorda::KGLMovieFilePlayer
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQVDMediaInputStream)

public:
    KGLQVDMediaInputStream();
    virtual ~KGLQVDMediaInputStream();

    // Opens the path through the default opener chain: 0, or 1.
    int Open(const wchar_t *pwszPath);
    // Opens the movie, owning the file whatever happens: 0, or 1.
    int Open(KSystem::KFileInterface *pFile);
    void Close();

    int GetAudioFormat(KGLSoundFormat *pFormat) override;
    int GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo) override;
    uint64_t GetAudioLength() override;
    uint32_t ReadAudio(void *pBuffer, uint32_t nSamples) override;
    // Not supported: 1.
    int SeekAudio(uint64_t nSample) override;

    int GetImageFormat(KGLImageInfo *pInfo) override;
    int GetVideoOptinalInfo(KGLMediaOptionalInfo *pInfo) override;
    uint64_t GetVideoLength() override;
    int64_t GetVideoDuration() override;
    int ReadFrame(const KGLImageInfo *pInfo, void *pPixels) override;
    int SeekFrame(uint64_t nFrame) override;

protected:
    bool OpenSoundStream(uint32_t channels, uint32_t frequency, uint32_t bitsPerSample) override;
    void CloseSoundStream() override;
    void PushSoundData(const void *pBytes, uint32_t nBytes) override;

    bool m_bSoundOpen = false;
    KGLSoundFormat m_format = {};
    KSystem::KQueueBuffer m_pcm;
};

// Fills the optional information from a movie's or sound file's
// description text; clears the flags first.
NSL_EXPORT void kglReadMediaDescription(const Qorda::KGLMediaFile &file, KGLMediaOptionalInfo *pInfo);

} // namespace KovaraGL
