// The movie sprite: a media player shown in the sprite tree.
#include "common/kovaraglx/sprite/kglx_sprite_movie.h"

#include "codec/kgl_affine.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMovie, KovaraGL::KGLSprite, KovaraGL::KGLMediaPlayerFrameNotification)

namespace {

// The saved state word.
enum : uint32_t
{
    // These bits go into saved streams, so a changed value would misread movies already stored.
    // SaveObject sets the paused bit only beside the playing bit; a movie that is playing, paused
    // and looping is saved as 0x13.
    statePlaying = 0x01,
    statePaused = 0x02,
    stateLoop = 0x10,
};
// The number of volume words is part of the saved layout: SaveObject writes all eight whatever the
// player has, and LoadObject finds the loop range by reading past them.
constexpr uint32_t kSavedVolumes = 8;

KGLMediaPlayer *NewMediaPlayer()
{
    return new KGLMediaPlayer;
}

// Never null: it starts at the default maker and SetPlayerFactory turns null into that default, so
// OpenMovieFile can call the loaded pointer untested. Being atomic, it can be swapped while
// another thread opens a movie.
std::atomic<KGLSpriteMovie::PlayerFactory> g_pfnPlayerFactory{&NewMediaPlayer};

// The window of the window sprite above the sprite (a sprite that is also
// a window ends the walk); the walk passes from a basic form's stub sprite
// through the form items that host it.  Null when there is none.  The given
// points are carried along the walk into the coordinates of the window
// sprite (or of the root's parent when there is no window).
KGLAbstractWindow *FindWindowAbove(KGLSprite *pSprite, KGLSprite **ppWindowSprite, K2DVector *pPoints = nullptr,
                                   int nPoints = 0)
{
    for (KGLSprite *p = pSprite; p != nullptr;)
    {
        // The test comes before the points are moved, so when a window sprite is found they are
        // left in its own coordinates and not its parent's.
        if (KGLAbstractWindow *pWindow = KSystem::TypedCast<KGLAbstractWindow>(p))
        {
            *ppWindowSprite = p;
            return pWindow;
        }
        KGLSprite *pParent = p->GetParent();
        if (pParent == nullptr && KSystem::TypedCast<KGLBasicForm::Sprite::StubSprite>(p) != nullptr)
        {
            // The call without a point fetches the host; the calls below then carry each point
            // across. With no host the points stay as they are, p becomes null and the walk ends.
            KGLSprite *pHost = KGLBasicForm::Sprite::StubSprite::ContinueWalk(p, nullptr);
            for (int i = 0; i < nPoints && pHost != nullptr; ++i)
                KGLBasicForm::Sprite::StubSprite::ContinueWalk(p, &pPoints[i]);
            p = pHost;
            continue;
        }
        for (int i = 0; i < nPoints; ++i)
            p->LocalToParent(pPoints[i]);
        p = pParent;
    }
    *ppWindowSprite = nullptr;
    return nullptr;
}

// A coordinate held to the 32-bit range; not a number gives 0.
int32_t ClampToInt(double v)
{
    if (!(v == v))
        return 0;
    // The limits are tested before the cast because converting a double outside the int range is
    // undefined in C++; 3e9 gives 2147483647.
    return v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
}

KGLAudioPlayer *AudioOf(KGLMediaPlayer *pPlayer)
{
    return pPlayer != nullptr ? KSystem::TypedCast<KGLAudioPlayer>(pPlayer) : nullptr;
}

int WriteWide(KSystem::KFileInterface *pStream, uint64_t n)
{
    // Low word first, which ReadWide relies on: 0x100000002 goes out as 2, then 1. A failed first
    // word skips the second.
    return SavedBody::WriteWord(pStream, static_cast<uint32_t>(n)) == 0 &&
                   SavedBody::WriteWord(pStream, static_cast<uint32_t>(n >> 32)) == 0
               ? 0
               : 1;
}

int ReadWide(KSystem::KFileInterface *pStream, int64_t &n)
{
    uint32_t low = 0;
    uint32_t high = 0;
    if (SavedBody::ReadWord(pStream, low) != 0 || SavedBody::ReadWord(pStream, high) != 0)
        return 1;
    n = static_cast<int64_t>(static_cast<uint64_t>(low) | static_cast<uint64_t>(high) << 32);
    return 0;
}

uint32_t FloatBits(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return bits;
}

float BitsFloat(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

} // namespace

NSLObject *KGLSpriteMovie::CreateObject()
{
    return static_cast<KGLObject *>(new KGLSpriteMovie);
}

KGLSpriteMovie::PlayerFactory KGLSpriteMovie::SetPlayerFactory(PlayerFactory pfnFactory)
{
    return g_pfnPlayerFactory.exchange(pfnFactory != nullptr ? pfnFactory : &NewMediaPlayer);
}

KGLSpriteMovie::KGLSpriteMovie()
    : m_pPlayer(nullptr), m_bOwnPlayer(false), m_bEnded(false), m_bResumePlaying(false), m_bResumePaused(false),
      m_bDrawDirect(false), m_bLoop(false), m_nLoopStart(0), m_nLoopEnd(0), m_nVideoWidth(0), m_nVideoHeight(0),
      m_pWindowSprite(nullptr), m_view{0, 0, 0, 0}
{}

KGLSpriteMovie::KGLSpriteMovie(const KGLSpriteMovie &sprite)
    : KGLSprite(sprite), m_pPlayer(nullptr), m_bOwnPlayer(false), m_bEnded(false), m_bResumePlaying(false),
      m_bResumePaused(false), m_bDrawDirect(false), m_bLoop(false), m_nLoopStart(0), m_nLoopEnd(0), m_nVideoWidth(0),
      m_nVideoHeight(0), m_pWindowSprite(nullptr), m_view{0, 0, 0, 0}
{
    // The sprite starts without a player, and each early return below leaves it that way, with an
    // empty path: the path is taken over only once the clone is usable.
    KGLMediaPlayer *pSource = sprite.m_pPlayer;
    if (pSource == nullptr)
        return;
    KGLAudioPlayerInterface *pClone = pSource->ClonePlayer();
    KGLMediaPlayer *pPlayer = KSystem::TypedCast<KGLMediaPlayer>(pClone);
    if (pPlayer == nullptr)
    {
        delete pClone;
        return;
    }
    m_strPath = sprite.m_strPath;
    // The player has to be adopted first, since the loop, seek and play calls do nothing while
    // m_pPlayer is null. Loop and position are set before playback starts, and the pause comes
    // after the play.
    AdoptPlayer(pPlayer);
    SetMovieLoop(sprite.m_bLoop, sprite.m_nLoopStart, sprite.m_nLoopEnd);
    SeekMovie(pSource->GetPosition());
    if (pSource->IsPlaying())
    {
        PlayMovie(sprite.m_bDrawDirect ? int64_t(playDrawDirect) : int64_t(0));
        if (pSource->IsPaused())
            PauseMovie();
    }
}

KGLSpriteMovie::~KGLSpriteMovie()
{
    DetachSyncTimeout(100);
    KGLMediaPlayer *pPlayer;
    bool bOwned;
    {
        // Clearing the pointer under the lock makes a frame callback that gets the lock afterwards
        // find no player and return, instead of using one that is about to be deleted.
        KGLX_HOLD_SPRITE_LOCK(this);
        pPlayer = m_pPlayer;
        bOwned = m_bOwnPlayer;
        m_pPlayer = nullptr;
        m_bOwnPlayer = false;
    }
    m_strPath.FreeString();
    // Outside the lock: the player's thread may be waiting for it.
    if (pPlayer != nullptr && bOwned)
        delete pPlayer;
}

KGLObject *KGLSpriteMovie::Duplicate()
{
    return new KGLSpriteMovie(*this);
}

const wchar_t *KGLSpriteMovie::GetScriptClassName()
{
    return L"MovieSprite";
}

// The movie ---------------------------------------------------------------------------------

void KGLSpriteMovie::AdoptPlayer(KGLMediaPlayer *pPlayer)
{
    // OpenMovieFile calls this with the lock already held, so the same thread must be able to take
    // the lock twice; OnUpdateVideoFrame relies on the same thing through UpdateVideoView.
    KGLX_HOLD_SPRITE_LOCK(this);
    m_pPlayer = pPlayer;
    m_bOwnPlayer = true;
    m_bEnded = false;
    // From here on the player may report frames from its own thread. Such a report waits for the
    // lock and so sees the video size set below.
    pPlayer->SetFrameNotification(this);
    int32_t w = 0;
    int32_t h = 0;
    if (pPlayer->GetVideoSize(&w, &h) != 0)
        w = h = 0;
    m_nVideoWidth = w;
    m_nVideoHeight = h;
    InvalidateSprite();
}

int KGLSpriteMovie::OpenMovieFile(const wchar_t *pwszPath)
{
    CloseMovieFile();
    KGLMediaPlayer *pPlayer = g_pfnPlayerFactory.load()();
    if (pPlayer == nullptr)
        return 1;
    // The player is opened before the sprite knows it, and the lock is taken only afterwards; on
    // failure it can simply be deleted, with nothing to undo.
    const int result = pPlayer->Open(pwszPath, 0, nullptr);
    if (result != 0)
    {
        delete pPlayer;
        return result;
    }
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        m_strPath = pwszPath != nullptr ? pwszPath : L"";
        AdoptPlayer(pPlayer);
    }
    return 0;
}

int KGLSpriteMovie::CloseMovieFile()
{
    KGLMediaPlayer *pPlayer = nullptr;
    bool bOwned = false;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        if (m_pPlayer != nullptr)
        {
            // Asked for while m_pPlayer is still set, when GetSpriteRect still counts the video's
            // area; after the lines below that area is gone from the answer.
            InvalidateSprite();
            pPlayer = m_pPlayer;
            bOwned = m_bOwnPlayer;
            m_pPlayer = nullptr;
            m_bOwnPlayer = false;
        }
        m_strPath.FreeString();
        m_bLoop = false;
        m_nVideoWidth = 0;
        m_nVideoHeight = 0;
    }
    // Outside the lock: the player's thread may be waiting for it.
    if (pPlayer != nullptr && bOwned)
        delete pPlayer;
    return 0;
}

int KGLSpriteMovie::PlayMovie(int64_t flags)
{
    if (m_pPlayer == nullptr)
        return 1;
    // The draw mode must be set before UpdateVideoView, which passes it to the player, and the
    // player gets its view before it starts. The end flag is cleared before Play, because an end
    // reported by the new run could otherwise be wiped out.
    m_bDrawDirect = (flags & playDrawDirect) != 0;
    UpdateVideoView();
    m_bEnded = false;
    return m_pPlayer->Play(flags);
}

int KGLSpriteMovie::StopMovie()
{
    return m_pPlayer != nullptr ? m_pPlayer->Stop() : 1;
}

int KGLSpriteMovie::PauseMovie()
{
    return m_pPlayer != nullptr ? m_pPlayer->Pause() : 1;
}

int KGLSpriteMovie::RestartMovie()
{
    if (m_pPlayer == nullptr)
        return 1;
    UpdateVideoView();
    return m_pPlayer->Restart();
}

int KGLSpriteMovie::SetMovieLoop(bool bLoop, int64_t nStart, int64_t nEnd)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_pPlayer == nullptr)
        return 1;
    m_pPlayer->SetLoop(bLoop, nStart, nEnd);
    m_bLoop = bLoop;
    m_nLoopStart = nStart;
    m_nLoopEnd = nEnd;
    return 0;
}

bool KGLSpriteMovie::GetMovieLoop(int64_t *pStart, int64_t *pEnd) const
{
    if (pStart != nullptr)
        *pStart = m_nLoopStart;
    if (pEnd != nullptr)
        *pEnd = m_nLoopEnd;
    return m_bLoop;
}

int KGLSpriteMovie::GetVolume(float *pVolumes, uint32_t nChannels)
{
    return m_pPlayer != nullptr ? m_pPlayer->GetVolume(pVolumes, nChannels) : 1;
}

int KGLSpriteMovie::SetVolume(const float *pVolumes, uint32_t nChannels)
{
    return m_pPlayer != nullptr ? m_pPlayer->SetVolume(pVolumes, nChannels) : 1;
}

void KGLSpriteMovie::ResetVolumeLine()
{
    if (KGLAudioPlayer *pAudio = AudioOf(m_pPlayer))
        pAudio->ResetVolumeLineMask();
}

void KGLSpriteMovie::SetVolumeLine(uint32_t nLine)
{
    if (KGLAudioPlayer *pAudio = AudioOf(m_pPlayer))
        pAudio->SetVolumeLine(nLine);
}

bool KGLSpriteMovie::IsMoviePlaying()
{
    return m_pPlayer != nullptr && m_pPlayer->IsPlaying();
}

bool KGLSpriteMovie::IsMoviePaused()
{
    return m_pPlayer != nullptr && m_pPlayer->IsPaused();
}

uint32_t KGLSpriteMovie::GetMovieFrequency()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetSampleFrequency() : 0;
}

int64_t KGLSpriteMovie::GetMovieLength()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetTotalLength() : 0;
}

int64_t KGLSpriteMovie::GetMoviePosition()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetPosition() : 0;
}

void KGLSpriteMovie::SeekMovie(int64_t nPosition)
{
    if (m_pPlayer != nullptr)
        m_pPlayer->SeekPosition(nPosition);
}

void KGLSpriteMovie::GetViewRect(int32_t view[4]) const
{
    for (int i = 0; i < 4; ++i)
        view[i] = m_view[i];
}

// The video view ----------------------------------------------------------------------------

void KGLSpriteMovie::ComputeViewRect(int32_t view[4])
{
    // The video's corners are carried to the window one by one, so a form
    // item's placement and rotation on the way are taken as they are; the
    // view is the bounds of the four.
    const double w = m_nVideoWidth, h = m_nVideoHeight;
    // A quarter turn shows why all four are needed: 640 by 480 turned so that (x, y) becomes (-y,
    // x) gives (0, 0), (0, 640), (-480, 0) and (-480, 640), so the view is -480, 0, 480, 640.
    K2DVector corners[4] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    KGLSprite *pWindowSprite = nullptr;
    FindWindowAbove(this, &pWindowSprite, corners, 4);
    double minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for (const K2DVector &corner : corners)
    {
        minX = std::min(minX, (double)corner.x);
        maxX = std::max(maxX, (double)corner.x);
        minY = std::min(minY, (double)corner.y);
        maxY = std::max(maxY, (double)corner.y);
    }
    // Rounding outward keeps partly covered pixels inside: 10.3 to 20.2 becomes x 10 and width 21
    // - 10 = 11.
    view[0] = ClampToInt(std::floor(minX));
    view[1] = ClampToInt(std::floor(minY));
    // The difference is taken in 64 bits, since two clamped edges can lie almost 2^32 apart:
    // -2000000000 to 2000000000 is 4000000000, which is held to 2147483647.
    view[2] = static_cast<int32_t>(std::clamp<int64_t>(ClampToInt(std::ceil(maxX)) - (int64_t)view[0], 0, INT32_MAX));
    view[3] = static_cast<int32_t>(std::clamp<int64_t>(ClampToInt(std::ceil(maxY)) - (int64_t)view[1], 0, INT32_MAX));
}

void KGLSpriteMovie::UpdateVideoView()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_pPlayer == nullptr)
        return;
    ComputeViewRect(m_view);
    KGLSprite *pWindowSprite = nullptr;
    KGLAbstractWindow *pWindow = FindWindowAbove(this, &pWindowSprite);
    m_pWindowSprite = pWindowSprite;
    m_pPlayer->SetVideoView(pWindow, m_view[0], m_view[1], m_view[2], m_view[3],
                            m_bDrawDirect ? viewPlayerDraws : viewOwnerDraws, 0);
}

void KGLSpriteMovie::OnUpdateVideoFrame()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_pPlayer == nullptr)
        return;
    int32_t view[4];
    ComputeViewRect(view);
    // Sending the view on every frame is avoided: it goes out again only when the rectangle
    // differs from the last one sent or no window sprite is known.
    if (m_pWindowSprite == nullptr || std::memcmp(view, m_view, sizeof(view)) != 0)
        UpdateVideoView();
    InvalidateSprite();
}

void KGLSpriteMovie::OnEndOfDuration()
{
    // Runs without the sprite lock; the flag is atomic, so the player's thread can set it while
    // another thread polls HasEndedOfDuration.
    m_bEnded = true;
}

void KGLSpriteMovie::OnFrameUpdated(KGLMediaPlayerInterface *)
{
    OnUpdateVideoFrame();
}

void KGLSpriteMovie::OnPlayFinished(KGLMediaPlayerInterface *)
{
    OnEndOfDuration();
}

// Drawing and geometry --------------------------------------------------------------------

void KGLSpriteMovie::Paint(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    if (m_pPlayer != nullptr && pContext != nullptr && IsVisible())
    {
        KGLPaintParam param;
        KGLAffine affine;
        if (GetTransform(&param, &affine, pView, nView))
        {
            pContext->PushTransformation();
            pContext->AppendTransformation(affine, param.nTransparency);
            // The video is drawn at its own size from 0, 0; placement, scaling and transparency
            // come from the transformation pushed above, which must be popped again so the base
            // painting starts from the old state.
            m_pPlayer->DrawVideo(pContext, 0, 0, m_nVideoWidth, m_nVideoHeight, static_cast<uint32_t>(param.nFlags), 0);
            pContext->PopTransformation();
        }
    }
    // The sprite's image and children lie in front of the video.
    KGLSprite::Paint(pContext, pView, nView);
}

bool KGLSpriteMovie::GetSpriteRect(KGLSpriteRect *pRect)
{
    if (m_pPlayer != nullptr && pRect != nullptr)
    {
        // Right and bottom are inclusive: a 640 by 480 video gives 0, 0, 639, 479.
        KGLSpriteRect rect = {0, 0, m_nVideoWidth - 1, m_nVideoHeight - 1};
        if (LocalRectToParent(rect))
        {
            KGLSpriteRect own;
            // An own rectangle with right below left or bottom below top is empty and is left out;
            // joining it would stretch the result towards a place where nothing is drawn.
            if (KGLSprite::GetSpriteRect(&own) && own.right >= own.left && own.bottom >= own.top)
            {
                rect.left = own.left < rect.left ? own.left : rect.left;
                rect.top = own.top < rect.top ? own.top : rect.top;
                rect.right = own.right > rect.right ? own.right : rect.right;
                rect.bottom = own.bottom > rect.bottom ? own.bottom : rect.bottom;
            }
            *pRect = rect;
            return true;
        }
    }
    return KGLSprite::GetSpriteRect(pRect);
}

// Saving --------------------------------------------------------------------------------------

int KGLSpriteMovie::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    uint32_t nState = 0;
    uint32_t nMask = 1;
    int64_t nPosition = 0;
    float volumes[kSavedVolumes];
    for (float &v : volumes)
        v = 1.0f;
    KSystem::KString strPath;
    int64_t nLoopStart;
    int64_t nLoopEnd;
    {
        // Everything is copied under the lock and written after it is released, so a slow stream
        // does not hold up the player's thread.
        KGLX_HOLD_SPRITE_LOCK(this);
        strPath = m_strPath;
        nLoopStart = m_nLoopStart;
        nLoopEnd = m_nLoopEnd;
        if (m_bLoop)
            nState |= stateLoop;
        if (m_pPlayer != nullptr)
        {
            if (m_pPlayer->IsPlaying())
            {
                nState |= statePlaying;
                if (m_pPlayer->IsPaused())
                    nState |= statePaused;
            }
            if (KGLAudioPlayer *pAudio = AudioOf(m_pPlayer))
                nMask = pAudio->GetVolumeLineMask();
            nPosition = m_pPlayer->GetPosition();
            if (m_pPlayer->GetVolume(volumes, kSavedVolumes) != 0)
                for (float &v : volumes)
                    v = 1.0f;
        }
    }
    // A field that cannot be written is a failed save, not a short one.
    if (SavedBody::WriteText(pStream, strPath) != 0 || SavedBody::WriteWord(pStream, nState) != 0 ||
        SavedBody::WriteWord(pStream, nMask) != 0 || WriteWide(pStream, static_cast<uint64_t>(nPosition)) != 0)
        return 1;
    // After the path come sixteen words: state, mask, two for the position, eight volumes and two
    // for each end of the loop. LoadObject reads them in this order.
    for (float v : volumes)
        if (SavedBody::WriteWord(pStream, FloatBits(v)) != 0)
            return 1;
    if (WriteWide(pStream, static_cast<uint64_t>(nLoopStart)) != 0 ||
        WriteWide(pStream, static_cast<uint64_t>(nLoopEnd)) != 0)
        return 1;
    return 0;
}

int KGLSpriteMovie::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr || KGLSprite::LoadObject(pStream) != 0)
        return 1;
    KSystem::KString strPath;
    uint32_t nState = 0;
    uint32_t nMask = 1;
    int64_t nPosition = 0;
    float volumes[kSavedVolumes];
    for (float &v : volumes)
        v = 1.0f;
    int64_t nLoopStart = 0;
    int64_t nLoopEnd = 0;
    // Each field keeps its default from the first one the stream lacks.
    if (pStream->ReadString(strPath) != 0)
        strPath.FreeString();
    else if (SavedBody::ReadWord(pStream, nState) == 0 && SavedBody::ReadWord(pStream, nMask) == 0 &&
             ReadWide(pStream, nPosition) == 0)
    {
        // The loop range is read only after all eight volumes: a stream that ends after three
        // leaves volumes 3 to 7 at 1.0 and the range at 0 to 0.
        bool bVolumes = true;
        for (uint32_t i = 0; i < kSavedVolumes && bVolumes; ++i)
        {
            uint32_t bits = 0;
            bVolumes = SavedBody::ReadWord(pStream, bits) == 0;
            if (bVolumes)
                volumes[i] = BitsFloat(bits);
        }
        if (bVolumes && ReadWide(pStream, nLoopStart) == 0)
            ReadWide(pStream, nLoopEnd);
    }
    // Cleared before the open, so a movie that fails to open cannot be resumed on the strength of
    // an earlier load.
    m_bResumePlaying = false;
    m_bResumePaused = false;
    // A movie that does not open leaves the sprite (and the tree being read)
    // loaded without a player.
    if (strPath.GetLength() != 0 && OpenMovieFile(strPath.GetTerminatedText()) == 0)
    {
        // The default lines are added to the saved mask, so a stored mask cannot switch them off.
        if (KGLAudioPlayer *pAudio = AudioOf(m_pPlayer))
            pAudio->SetVolumeLineMask(nMask | KGLAudioPlayer::kDefaultLineMask);
        SetMovieLoop((nState & stateLoop) != 0, nLoopStart, nLoopEnd);
        m_pPlayer->SetVolume(volumes, kSavedVolumes);
        SeekMovie(nPosition);
        // Playback waits for OnLoaded, where UpdateVideoView walks up the tree to find the window;
        // here the sprites above may not be in place yet.
        m_bResumePlaying = (nState & statePlaying) != 0;
        m_bResumePaused = (nState & statePaused) != 0;
    }
    return 0;
}

int KGLSpriteMovie::OnLoaded()
{
    const int result = KGLSprite::OnLoaded();
    if (m_bResumePlaying && m_pPlayer != nullptr)
    {
        // The draw mode is not saved, so a resumed movie is drawn by the sprite.
        m_bDrawDirect = false;
        UpdateVideoView();
        m_bEnded = false;
        m_pPlayer->Play(0);
        if (m_bResumePaused)
            m_pPlayer->Pause();
    }
    // Cleared so that a second OnLoaded does not start the movie again.
    m_bResumePlaying = false;
    m_bResumePaused = false;
    return result;
}

} // namespace KovaraGL
