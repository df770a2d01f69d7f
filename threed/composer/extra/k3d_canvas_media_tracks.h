// The canvas's media tracks: controllers that play a sound or a movie asset
// in step with the composition clock.  K3DCanvasBasicMediaController turns
// the composition's frame position into a media time (from the start
// position, or from the last key of the playing switch) and starts, feeds
// and stops the media; K3DCanvasAudioTrackController ("audio_track")
// streams an audio asset into a sound output with volume and pan;
// K3DCanvasMovieTrackController ("movie_track") does the same with a
// movie's sound and decodes its video frames into an image drawn on the
// canvas.
//
// The output is kept filled 0.1 s ahead of the composition time.  Each feed
// decodes at most one second of sample frames and the queue holds at most
// one second of bytes beyond what the output accepted; a target more than
// one second past what was written (a jump forward, a stalled output)
// empties the queue and seeks the source to the target.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/media/kgl_sound_format.h"
#include "common/kovaragl/media/kgl_sound_player.h"
#include "threed/composer/extra/k3d_canvas_controllers.h"

#include <cstdint>

namespace KovaraGL {

class KGLAudioPlayerInterface;
class KGLAudioInputStream;
class KGLMediaPlayerInterface;
class KGLVideoInputStream;
class KGLImage;

class NSL_EXPORT K3DCanvasBasicMediaController : public K3DCanvasBasicController
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCanvasBasicMediaController)

public:
    enum : int
    {
        paramMediaSource = 6,
        paramPlaying = 7,
        paramSeekPos = 8,
    };

    explicit K3DCanvasBasicMediaController(const wchar_t *pwszTypeWord);
    ~K3DCanvasBasicMediaController() override;

    virtual void OpenSource();
    virtual void StartMedia(double t);
    virtual void StopMedia();
    virtual void UpdateMedia(double t);

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    void OnCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c) override;
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;
    void CollectImages(KGLDrawImageParamList &) override {}

    bool IsStarted() const { return m_bStarted != 0; }
    double GetStartPosition() const { return m_rStart; }

    // The sample frame of a media time: rint(t x 1000) ms x frequency /
    // 1000 in unsigned 64-bit arithmetic; a time below 0 counts as 0.
    static uint64_t SampleOfTime(double t, uint32_t nFrequency);

protected:
    // The media time of the frame; false in bValid without a composition
    // and its settings.
    double MediaTime(K3DSceneComposer::ItemSerializer *pSerializer, double frame, bool &bValid);
    void SetSeekMaximum(double rMaximum);

    KSystem::KString m_strMediaId;
    uint8_t m_bPlaying;
    uint8_t m_bStarted;
    double m_rStart;
};

class NSL_EXPORT K3DCanvasAudioTrackController : public K3DCanvasBasicMediaController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCanvasAudioTrackController)

public:
    enum : int
    {
        paramVolume = 9,
        paramPan = 10,
    };

    K3DCanvasAudioTrackController();
    ~K3DCanvasAudioTrackController() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    bool IsParameterEnabled(int nIndex) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    void OpenSource() override;
    void StartMedia(double t) override;
    void StopMedia() override;
    void UpdateMedia(double t) override;

    // The stream given back, the player object deleted, the output stopped
    // and the queue emptied.
    void ReleaseSource();
    void StopOutput();
    void FeedOutput(double t);

    bool IsOpened() const { return m_bOpened != 0; }
    uint64_t GetWritten() const { return m_nWritten; }
    uint32_t GetQueuedBytes() { return (uint32_t)m_queue.GetLength(); }
    KGLAudioInputStream *GetStream() const { return m_pStream; }
    KGLSoundPlayer &GetOutput() { return m_output; }

protected:
    explicit K3DCanvasAudioTrackController(const wchar_t *pwszTypeWord);
    // The player object and its stream taken over.
    void TakePlayer(KGLAudioPlayerInterface *pPlayer);
    uint32_t FrameBytes() const { return m_format.channels * m_format.bitsPerSample / 8; }
    // The bytes the queue holds offered to the output.
    void OfferQueue();

    KGLAudioPlayerInterface *m_pPlayerObject;
    uint8_t m_bOwned;
    KGLAudioInputStream *m_pStream;
    KGLSoundFormat m_format;
    KGLSoundPlayer m_output;
    KSystem::KQueueBuffer m_queue;
    uint8_t m_bOpened;
    uint64_t m_nWritten;
    double m_rVolume;
    double m_rPan;
    KSystem::KSyncReference m_refHolder;
};

class NSL_EXPORT K3DCanvasMovieTrackController : public K3DCanvasAudioTrackController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCanvasMovieTrackController)

public:
    K3DCanvasMovieTrackController();
    ~K3DCanvasMovieTrackController() override;
    static NSLObject *CreateObject();

    bool IsParameterEnabled(int nIndex) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    void OpenSource() override;
    void StartMedia(double t) override;
    void StopMedia() override;
    void UpdateMedia(double t) override;
    void CollectImages(KGLDrawImageParamList &list) override;

    void SyncVideo(double t);
    void DecodeNextFrame();
    uint64_t GetLastFrame() const { return m_nLastFrame; }
    KGLImage *GetFrameImage() const { return m_pFrame; }

protected:
    void ReleaseVideo();

    KGLMediaPlayerInterface *m_pMediaPlayer;
    KGLVideoInputStream *m_pVideo;
    KGLImageInfo m_frameFormat;
    KGLImage *m_pFrame;
    uint64_t m_nLastFrame;
};

} // namespace KovaraGL
