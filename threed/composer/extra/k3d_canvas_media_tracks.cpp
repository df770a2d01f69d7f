// The canvas's media tracks: the media time from the composition clock, the
// audio track's streaming into its sound output and the movie track's
// frames.
#include "threed/composer/extra/k3d_canvas_media_tracks.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"

#include <cmath>
#include <cstring>

// Drives sound and movie playback from the composition's frame position. LateAdvance turns the
// frame into a media time through MediaTime, then calls StartMedia, UpdateMedia or StopMedia,
// which the audio and movie classes override. The audio class reads samples from its own clone of
// the asset into a queue and offers the queue to the sound output; the movie class adds a decoded
// picture. m_bStarted links the passes: when a new source or a stop clears it, the next playing
// pass starts the media again. A source must be released before the next one is taken, because the
// streams belong to the player object being deleted.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCanvasBasicMediaController, KovaraGL::K3DCanvasBasicController)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCanvasAudioTrackController, KovaraGL::K3DCanvasBasicMediaController)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCanvasMovieTrackController, KovaraGL::K3DCanvasAudioTrackController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

// Added in this order, so the rows must stay in step with paramMediaSource, paramPlaying and
// paramSeekPos. The maximum of 10.0 for seek_pos holds only until TakePlayer replaces it with the
// length of the source.
const Desc kMediaParameters[] = {
    {L"media_source", SC::typeString, 0x1014, L"ソース", nullptr, 0, 0, 0},
    {L"playing", SC::typeBool, 0x1080, L"再生", nullptr, 0, 0, 0},
    {L"seek_pos", SC::typeReal, 0x10c0, L"再生開始位置", nullptr, 0, 0.0, 10.0},
};

// Same rule as above: the rows follow the media parameters, in the order of paramVolume and
// paramPan.
const Desc kAudioParameters[] = {
    {L"volume", SC::typeReal, 0x1040, L"音量", nullptr, 0, 0.0, 1.0},
    {L"pan", SC::typeReal, 0x1040, L"パン", nullptr, 0, -1.0, 1.0},
};

// The output runs this far ahead of the composition time.
constexpr double kFeedAhead = 0.1;

// Lets a null text count as an empty id, since wcscmp must not be given null.
const wchar_t *TextOrEmpty(const wchar_t *pwszText)
{
    return pwszText != nullptr ? pwszText : L"";
}

double Clamp01(double x)
{
    return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
}

// The length of an audio player in seconds; 0 without a frequency.
double LengthInSeconds(KGLAudioPlayerInterface *pPlayer)
{
    // For example, 66150 sample frames at 44100 give 1.5 s; a negative length also gives 0.
    const uint32_t nFrequency = pPlayer->GetSampleFrequency();
    const int64_t nLength = pPlayer->GetTotalLength();
    return nFrequency != 0 && nLength > 0 ? (double)nLength / nFrequency : 0.0;
}

} // namespace

// The shared media controller -----------------------------------------------------------

K3DCanvasBasicMediaController::K3DCanvasBasicMediaController(const wchar_t *pwszTypeWord)
    : K3DCanvasBasicController(pwszTypeWord), m_bPlaying(1), m_bStarted(0), m_rStart(0)
{
    for (const Desc &desc : kMediaParameters)
        AddParameter(desc);
}

K3DCanvasBasicMediaController::~K3DCanvasBasicMediaController() {}

void K3DCanvasBasicMediaController::OpenSource() {}

void K3DCanvasBasicMediaController::StartMedia(double) {}

void K3DCanvasBasicMediaController::StopMedia() {}

void K3DCanvasBasicMediaController::UpdateMedia(double) {}

// The time is rounded to whole milliseconds first, so positions move in steps of 1 ms: 0.0333 s at
// 44100 becomes 33 ms, and 33 x 44100 / 1000 gives sample 1455.
uint64_t K3DCanvasBasicMediaController::SampleOfTime(double t, uint32_t nFrequency)
{
    // A start before the source's beginning (a negative position from a
    // document) plays from its first sample.
    const double ms = std::rint(t * 1000.0);
    // Written as a negated test so that a NaN also ends at 0 instead of reaching the integer cast.
    if (!(ms > 0.0))
        return 0;
    // Keeps the cast below in range, as 2^64 is about 1.845e19. The result here doesn't depend on
    // the frequency.
    if (ms >= 1.8e19)
        return UINT64_MAX / 1000;
    return (uint64_t)ms * nFrequency / 1000;
}

const wchar_t *K3DCanvasBasicMediaController::GetParameterString(int nIndex)
{
    if (nIndex == paramMediaSource)
        return ComposerText(m_strMediaId);
    return K3DCanvasBasicController::GetParameterString(nIndex);
}

void K3DCanvasBasicMediaController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramMediaSource)
    {
        Controller::SetParameterString(nIndex, pwszText);
        return;
    }
    // Setting the same id again must not reach OpenSource, which would stop a sound that is
    // playing and clone the asset anew.
    if (std::wcscmp(ComposerText(m_strMediaId), TextOrEmpty(pwszText)) == 0)
        return;
    // Stored before OpenSource, which reads the id from m_strMediaId.
    m_strMediaId.SetString(TextOrEmpty(pwszText));
    OpenSource();
}

bool K3DCanvasBasicMediaController::GetParameterBool(int nIndex)
{
    if (nIndex == paramPlaying)
        return m_bPlaying != 0;
    return K3DCanvasBasicController::GetParameterBool(nIndex);
}

void K3DCanvasBasicMediaController::SetParameterBool(int nIndex, bool f)
{
    // Only the flag changes here; the media starts or stops at the next LateAdvance.
    if (nIndex == paramPlaying)
        m_bPlaying = f ? 1 : 0;
    else
        K3DCanvasBasicController::SetParameterBool(nIndex, f);
}

double K3DCanvasBasicMediaController::GetParameterReal(int nIndex)
{
    if (nIndex == paramSeekPos)
        return m_rStart;
    return K3DCanvasBasicController::GetParameterReal(nIndex);
}

void K3DCanvasBasicMediaController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramSeekPos)
        m_rStart = r;
    else
        K3DCanvasBasicController::SetParameterReal(nIndex, r);
}

const wchar_t *K3DCanvasBasicMediaController::GetParameterGroupName(int nGroup)
{
    return nGroup == 1 ? L"メディア設定" : K3DCanvasBasicController::GetParameterGroupName(nGroup);
}

uint32_t K3DCanvasBasicMediaController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                          uint32_t nMask)
{
    // The base call comes first because OpenSource looks up the id in the owner's assets, which
    // are there only once the controller is attached.
    const uint32_t nResult = Controller::AttachComposition(pComposition, pSerializer, nMask);
    if ((nMask & 1) != 0)
        OpenSource();
    return nResult;
}

void K3DCanvasBasicMediaController::OnCommand(const wchar_t *pwszCommand, uint32_t, uint32_t, uint32_t)
{
    if (pwszCommand == nullptr || std::wcscmp(pwszCommand, L"StopItem") != 0 || m_bStarted == 0)
        return;
    StopMedia();
    // With the flag cleared, a later LateAdvance that still finds the switch on goes through
    // StartMedia again, at the media time of that frame.
    m_bStarted = 0;
}

void K3DCanvasBasicMediaController::SetSeekMaximum(double rMaximum)
{
    if (m_descriptors.GetLength() > (uint32_t)paramSeekPos)
        m_descriptors[paramSeekPos].m_rMaximum = rMaximum;
}

// The time is a start position plus the time elapsed since frame s. With 30 frames per second, a
// frame scale of 1, a playing key at frame 30 and a seek value of 2.0 there, frame 45 gives 2.0 +
// (45 - 30) / 30 = 2.5 s.
double K3DCanvasBasicMediaController::MediaTime(SC::ItemSerializer *pSerializer, double frame, bool &bValid)
{
    SC::Composition *pComposition = pSerializer != nullptr ? pSerializer->GetComposition() : nullptr;
    SC::CompositionInfo *pInfo = pComposition != nullptr ? pComposition->GetInfo() : nullptr;
    bValid = pInfo != nullptr;
    if (!bValid)
        return 0.0;
    // k is the frame at which the seek track is read, s the frame from which elapsed time counts.
    // Without a playing key at or before the frame, k stays the current frame and s stays 0.
    int32_t k = (int32_t)std::floor(frame);
    int32_t s = 0;
    // A keyed switch counts from its last key at or before the frame.
    if (SC::Sequencer *pPlaying = GetSequencer(paramPlaying))
    {
        int i = pPlaying->FindKeyframe(k);
        SC::KeyframeRecord record;
        // Unless the key found lies exactly on k, the one before it is the last key not after the
        // frame. An index of -1 means there is none.
        if (!(pPlaying->GetKeyframe(i, record) && record.m_nFrame == k))
            --i;
        if (i >= 0 && pPlaying->GetKeyframe(i, record))
            k = s = record.m_nFrame;
    }
    SC::Sequencer *pSeek = GetSequencer(paramSeekPos);
    // While the switch is off the time rests at m_rStart and no elapsed time is added, so it
    // doesn't move with the frame.
    double p = m_bPlaying != 0 && pSeek != nullptr ? pSeek->GetRealAt(k) : m_rStart;
    const uint32_t nFramesPerSec = pInfo->GetFramesPerSec();
    // Uses the unfloored frame, so the time also advances between whole frames. A rate of 0 leaves
    // the start position alone.
    if (m_bPlaying != 0 && nFramesPerSec != 0)
        p += (frame - s) * (double)pInfo->GetFrameScale() / (double)nFramesPerSec;
    return p;
}

void K3DCanvasBasicMediaController::LateAdvance(SC::ItemSerializer *pSerializer, double frame, int nMode)
{
    bool bValid = false;
    const double t = MediaTime(pSerializer, frame, bValid);
    if (!bValid)
        return;
    // The initial mode counts as not playing, even when the switch is on.
    if (nMode != SC::Composition::modeInitial && m_bPlaying != 0)
    {
        if (m_bStarted == 0)
        {
            StartMedia(t);
            // Set whether or not StartMedia could open an output. A failed start is therefore not
            // retried on every pass, only after a stop or a change of source.
            m_bStarted = 1;
        }
        else
            UpdateMedia(t);
        return;
    }
    if (m_bStarted != 0)
    {
        StopMedia();
        m_bStarted = 0;
    }
    // Also runs while stopped: the audio part returns at once because its output is closed, but a
    // movie still brings its picture to t.
    UpdateMedia(t);
}

// The audio track -----------------------------------------------------------------------

K3DCanvasAudioTrackController::K3DCanvasAudioTrackController() : K3DCanvasAudioTrackController(L"audio_track") {}

K3DCanvasAudioTrackController::K3DCanvasAudioTrackController(const wchar_t *pwszTypeWord)
    : K3DCanvasBasicMediaController(pwszTypeWord), m_pPlayerObject(nullptr), m_bOwned(0),
      m_pStream(nullptr), m_format{}, m_bOpened(0), m_nWritten(0), m_rVolume(1.0), m_rPan(0.0)
{
    for (const Desc &desc : kAudioParameters)
        AddParameter(desc);
}

// Closes the output and deletes the player; the virtual OpenSource and StopMedia play no part
// here.
K3DCanvasAudioTrackController::~K3DCanvasAudioTrackController()
{
    ReleaseSource();
}

NSLObject *K3DCanvasAudioTrackController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DCanvasAudioTrackController);
}

double K3DCanvasAudioTrackController::GetParameterReal(int nIndex)
{
    if (nIndex == paramVolume)
        return m_rVolume;
    if (nIndex == paramPan)
        return m_rPan;
    return K3DCanvasBasicMediaController::GetParameterReal(nIndex);
}

void K3DCanvasAudioTrackController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramVolume)
        m_rVolume = r;
    else if (nIndex == paramPan)
        m_rPan = r;
    else
        K3DCanvasBasicMediaController::SetParameterReal(nIndex, r);
}

bool K3DCanvasAudioTrackController::IsParameterEnabled(int nIndex)
{
    // A sound has no picture to place.
    return nIndex >= basicCount && nIndex < GetParameterCount();
}

bool K3DCanvasAudioTrackController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    // Returns true for the source parameter even without assets; the list then simply gains no
    // entries.
    if (nIndex != paramMediaSource)
        return false;
    if (SC::ResourceAssets *pAssets = GetOwnerAssets())
        pAssets->EnumerateAssetsOfClass(options, &KGLAudioPlayerInterface::m_RuntimeClass);
    return true;
}

// Takes ownership of the player and overwrites the old pointers without deleting anything, so
// ReleaseSource has to run first. The stream is obtained from the player and is not deleted
// separately. A null player leaves the seek maximum as it was.
void K3DCanvasAudioTrackController::TakePlayer(KGLAudioPlayerInterface *pPlayer)
{
    m_pPlayerObject = pPlayer;
    m_bOwned = pPlayer != nullptr ? 1 : 0;
    m_pStream = pPlayer != nullptr ? pPlayer->GetAudioInputStream() : nullptr;
    if (pPlayer != nullptr)
        SetSeekMaximum(LengthInSeconds(pPlayer));
}

void K3DCanvasAudioTrackController::OpenSource()
{
    // Done before the lookup, so an id that isn't found leaves the controller with no source
    // rather than the previous one.
    ReleaseSource();
    const wchar_t *pwszId = ComposerText(m_strMediaId);
    if (ResolveRecord(pwszId, m_refHolder) == nullptr)
        return;
    // GetOwnerAssets can be used unchecked because ResolveRecord has just found a record in those
    // assets.
    KGLAudioPlayer *pAsset = GetOwnerAssets()->GetAudio(pwszId);
    TakePlayer(pAsset != nullptr ? pAsset->ClonePlayer() : nullptr);
    // The holder is referenced only while the asset is being cloned; playback uses the clone.
    m_refHolder.ReleaseReference();
}

// The output is closed and the stream pointer dropped before the player is deleted. Flags and
// pointers are cleared at the end, so a second call, as happens when a movie controller is
// destroyed, finds nothing left to free.
void K3DCanvasAudioTrackController::ReleaseSource()
{
    StopOutput();
    m_pStream = nullptr;
    if (m_bOwned != 0)
        delete m_pPlayerObject;
    m_pPlayerObject = nullptr;
    m_bOwned = 0;
    m_queue.RemoveAll();
}

void K3DCanvasAudioTrackController::StopOutput()
{
    if (m_bOpened != 0)
        m_output.Close();
    // Cleared here as well as in LateAdvance, because a change of source reaches this method
    // directly and the new source must be started on the next playing pass.
    m_bStarted = 0;
    m_bOpened = 0;
    m_queue.RemoveAll();
}

void K3DCanvasAudioTrackController::StartMedia(double t)
{
    if (m_pStream == nullptr)
        return;
    // A nonzero result is a failure. The format is needed to open the output, to turn times into
    // samples and to size a sample frame.
    if (m_pStream->GetAudioFormat(&m_format) != 0)
        return;
    m_bOpened = m_output.Open(m_format) == 0 ? 1 : 0;
    if (m_bOpened == 0)
        return;
    m_output.PrepareStream(0);
    // m_nWritten is the position in the source up to which samples have been queued, so it must be
    // set to the same sample the stream seeks to.
    m_nWritten = SampleOfTime(t, m_format.frequency);
    m_pStream->SeekAudio(m_nWritten);
    m_output.Play(0);
    // Fills the lead at once: for t = 2.0 at 44100, m_nWritten is 88200 and the target 92610, so
    // 4410 sample frames are requested.
    FeedOutput(t + kFeedAhead);
}

void K3DCanvasAudioTrackController::StopMedia()
{
    StopOutput();
}

void K3DCanvasAudioTrackController::UpdateMedia(double t)
{
    if (m_bOpened == 0 || m_pStream == nullptr)
        return;
    // Pan lowers the opposite channel and leaves the other at the full volume: volume 0.8 with pan
    // 0.5 gives 0.4 for the first channel and 0.8 for the second.
    const float volumes[2] = {(float)(m_rVolume * Clamp01(1.0 - m_rPan)), (float)(m_rVolume * Clamp01(1.0 + m_rPan))};
    m_output.SetVolume(volumes, 2);
    FeedOutput(t + kFeedAhead);
}

// Decodes from m_nWritten up to the sample of t, as far as the queue has room, then offers the
// queue to the output. Callers pass the composition time plus kFeedAhead.
void K3DCanvasAudioTrackController::FeedOutput(double t)
{
    if (m_bOpened == 0 || m_pStream == nullptr)
        return;
    const uint32_t nFrameBytes = FrameBytes();
    const uint64_t nSecond = m_format.frequency;
    // Both values must be nonzero: nFrameBytes is a divisor below, and a frequency of 0 would
    // leave no room in the queue.
    if (nFrameBytes == 0 || nSecond == 0)
        return;
    const uint64_t nSecondBytes = nSecond * nFrameBytes;
    const uint64_t nTarget = SampleOfTime(t, m_format.frequency);
    // Far behind the target (a jump forward, a stalled output): what is
    // queued is stale, and decoding the gap would take as long as it lasts.
    if (nTarget > m_nWritten + nSecond)
    {
        // Seek and m_nWritten move together. The target then equals m_nWritten, so this call
        // decodes nothing and reading resumes with the next feed. At 44100 with 44100 written, a
        // target of 88200 is still decoded normally, while 88201 jumps.
        m_queue.RemoveAll();
        m_pStream->SeekAudio(nTarget);
        m_nWritten = nTarget;
    }
    // A target at or behind m_nWritten decodes nothing; bytes left in the queue are still offered
    // below.
    if (nTarget > m_nWritten)
    {
        const uint64_t nQueued = m_queue.GetLength();
        uint64_t n = nTarget - m_nWritten;
        // Room in whole sample frames: with 4 bytes per frame at 44100 the limit is 176400 bytes,
        // so 176000 queued bytes leave room for 100 frames.
        const uint64_t nRoom = nQueued < nSecondBytes ? (nSecondBytes - nQueued) / nFrameBytes : 0;
        if (n > nRoom)
            n = nRoom;
        if (n > 0)
        {
            const uint32_t nBytes = (uint32_t)(n * nFrameBytes);
            if (uint8_t *pBytes = m_queue.GetBackBuffer(nBytes))
            {
                const uint32_t m = m_pStream->ReadAudio(pBytes, (uint32_t)n);
                if (m > 0)
                {
                    // Only the frames really read are kept and counted. After a short read the
                    // next feed asks for the rest.
                    m_queue.ReleaseBackBuffer(m * nFrameBytes);
                    m_nWritten += m;
                }
                else
                {
                    // Past the end: silence, not an underrun.
                    std::memset(pBytes, 0, nBytes);
                    m_queue.ReleaseBackBuffer(nBytes);
                    // Silence counts as written too; otherwise the target would run more than a
                    // second ahead and cause a seek past the end again and again.
                    m_nWritten += n;
                }
            }
        }
    }
    // Reached even when nothing was decoded, so bytes the output refused earlier get another
    // chance.
    OfferQueue();
}

// Loops because the front buffer may cover only part of the queue. It ends when the queue is empty
// or the output takes less than it was offered; the remainder stays queued for the next feed.
void K3DCanvasAudioTrackController::OfferQueue()
{
    for (;;)
    {
        uint32_t nBytes = (uint32_t)m_queue.GetLength();
        if (nBytes == 0)
            return;
        const uint8_t *pBytes = m_queue.GetFrontBuffer(nBytes);
        if (pBytes == nullptr || nBytes == 0)
            return;
        const uint32_t nAccepted = m_output.Write(pBytes, nBytes);
        // The smaller count is released, so no more bytes leave the queue than were offered.
        m_queue.ReleaseFrontBuffer((int)(nAccepted < nBytes ? nAccepted : nBytes));
        if (nAccepted < nBytes)
            return;
    }
}

// The movie track -----------------------------------------------------------------------

K3DCanvasMovieTrackController::K3DCanvasMovieTrackController()
    : K3DCanvasAudioTrackController(L"movie_track"), m_pMediaPlayer(nullptr), m_pVideo(nullptr), m_pFrame(nullptr),
      m_nLastFrame(UINT64_MAX)
{}

K3DCanvasMovieTrackController::~K3DCanvasMovieTrackController()
{
    // Runs before ReleaseSource, since the video pointers come from the player that ReleaseSource
    // deletes.
    ReleaseVideo();
    ReleaseSource();
}

NSLObject *K3DCanvasMovieTrackController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DCanvasMovieTrackController);
}

bool K3DCanvasMovieTrackController::IsParameterEnabled(int nIndex)
{
    // Unlike a sound, a movie has a picture, so the placement parameters are enabled again.
    return nIndex >= 0 && nIndex < GetParameterCount();
}

bool K3DCanvasMovieTrackController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramMediaSource)
        return false;
    if (SC::ResourceAssets *pAssets = GetOwnerAssets())
        pAssets->EnumerateAssetsOfClass(options, &KGLMediaPlayerInterface::m_RuntimeClass);
    return true;
}

// The player and video pointers are only cleared, as they belong to the object held in
// m_pPlayerObject; the frame image is owned here and deleted. UINT64_MAX in m_nLastFrame means
// that no frame has been decoded yet.
void K3DCanvasMovieTrackController::ReleaseVideo()
{
    m_pVideo = nullptr;
    m_pMediaPlayer = nullptr;
    delete m_pFrame;
    m_pFrame = nullptr;
    m_nLastFrame = UINT64_MAX;
}

void K3DCanvasMovieTrackController::OpenSource()
{
    ReleaseVideo();
    ReleaseSource();
    const wchar_t *pwszId = ComposerText(m_strMediaId);
    if (ResolveRecord(pwszId, m_refHolder) == nullptr)
        return;
    KGLMediaPlayer *pAsset = GetOwnerAssets()->GetMovie(pwszId);
    KGLAudioPlayerInterface *pCopy = pAsset != nullptr ? pAsset->ClonePlayer() : nullptr;
    m_refHolder.ReleaseReference();
    if (pCopy == nullptr)
        return;
    // Checked before TakePlayer, so a clone without the media interface is deleted here and never
    // becomes the source.
    auto *pMedia = static_cast<KGLMediaPlayerInterface *>(pCopy->DynamicCast(&KGLMediaPlayerInterface::m_RuntimeClass));
    if (pMedia == nullptr)
    {
        delete pCopy;
        return;
    }
    TakePlayer(pCopy);
    m_pMediaPlayer = pMedia;
    m_pVideo = pMedia->GetVideoInputStream();
    if (m_pVideo != nullptr && m_pVideo->GetImageFormat(&m_frameFormat) == 0)
    {
        m_pFrame = new KGLImage;
        // If the buffer can't be created m_pFrame goes back to null, and CollectImages then draws
        // nothing while the sound can still play.
        if (m_pFrame->CreateBuffer(&m_frameFormat, 0, 0, 0) != 0)
        {
            delete m_pFrame;
            m_pFrame = nullptr;
        }
        m_nLastFrame = UINT64_MAX;
        // Decodes the picture at the start position right away, so there is something to draw
        // before playback begins.
        SyncVideo(m_rStart);
    }
}

void K3DCanvasMovieTrackController::StartMedia(double t)
{
    // Picture and sound start independently: a movie without a sound stream still shows its
    // frames, and one without video still plays.
    if (m_pVideo != nullptr)
        SyncVideo(t);
    if (m_pStream != nullptr)
        K3DCanvasAudioTrackController::StartMedia(t);
}

void K3DCanvasMovieTrackController::UpdateMedia(double t)
{
    if (m_pVideo != nullptr)
        SyncVideo(t);
    K3DCanvasAudioTrackController::UpdateMedia(t);
}

void K3DCanvasMovieTrackController::StopMedia()
{
    // Only the output stops; the frame image is kept, so the canvas goes on drawing a picture.
    StopOutput();
}

void K3DCanvasMovieTrackController::SyncVideo(double t)
{
    if (m_pVideo == nullptr)
        return;
    // Frames per millisecond: the frame count over the duration.
    const int64_t nNumerator = (int64_t)m_pVideo->GetVideoLength();
    const int64_t nDenominator = m_pVideo->GetVideoDuration();
    if (nNumerator <= 0 || nDenominator <= 0)
        return;
    // For example, 300 frames over 10000 ms at t = 1.5 give 300 x 1500 / 10000 = frame 45.
    const double rIndex = std::floor((double)nNumerator * t * 1000.0 / (double)nDenominator);
    // Times below the first frame give 0. The upper limit is UINT64_MAX - 1 because UINT64_MAX
    // itself stands for no frame.
    const uint64_t nIndex = rIndex > 0.0 ? (rIndex < 1.8e19 ? (uint64_t)rIndex : UINT64_MAX - 1) : 0;
    // Several composition frames can fall on one video frame; the picture already decoded is then
    // kept.
    if (nIndex == m_nLastFrame)
        return;
    // Consecutive frames are read on without a seek. For a newly opened source m_nLastFrame + 1
    // wraps to 0, so frame 0 is also read straight from the stream's starting position.
    if (nIndex != m_nLastFrame + 1)
        m_pVideo->SeekFrame(nIndex);
    m_nLastFrame = nIndex;
    DecodeNextFrame();
}

// Reads whatever frame the stream stands at, so SyncVideo has to position it first. The one image
// made in OpenSource is overwritten each time.
void K3DCanvasMovieTrackController::DecodeNextFrame()
{
    if (m_pFrame == nullptr || m_pVideo == nullptr)
        return;
    KGLImageInfo info;
    if (uint8_t *pPixels = m_pFrame->LockBuffer(&info, 2, nullptr))
    {
        m_pVideo->ReadFrame(&info, pPixels);
        m_pFrame->UnlockBuffer(2);
    }
}

void K3DCanvasMovieTrackController::CollectImages(KGLDrawImageParamList &list)
{
    // Nothing is added for a source without video or before one has been opened.
    if (m_pFrame == nullptr)
        return;
    KGLPaintParam param;
    param.nFlags = 0x110;
    list.AddDrawImage(param, m_pFrame, nullptr);
}

} // namespace KovaraGL
