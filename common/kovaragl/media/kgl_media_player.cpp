/*
 * Forwards movie player calls to one back end held in m_pPlayer and routes volume, play and stop
 * through the embedded m_audio, which borrows the same back end. Opening tries players in turn:
 * the present one, a QVD player, then whatever the system factory makes. Each replacement goes
 * through DropPlayer, so m_audio lets go before an owned back end is deleted. Between a detach and
 * the next successful open or Play, m_audio may hold nothing while m_pPlayer is still set, and
 * Stop and SetMutex check for that.
 */
#include "common/kovaragl/media/kgl_media_player.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/media/kgl_media_platform.h"
#include "common/kovaragl/media/kgl_qvd_media_player.h"

#include <atomic>

const NSLRuntimeClass KovaraGL::KGLMediaPlayer::m_RuntimeClass = {
    "KovaraGL::KGLMediaPlayer", &KovaraGL::KGLMediaPlayerInterface::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::KGLMediaPlayer, KovaraGL::KGLMediaPlayerInterface)

namespace KovaraGL {

namespace {

// Shared by all front ends and atomic, so a factory can be exchanged while another thread opens a
// movie. It holds no null, because SetSystemPlayerFactory puts the default in its place; Open and
// OpenFile therefore call it unchecked and test only the player it returns.
std::atomic<KGLMediaPlayer::BackEndFactory> g_pfnSystemFactory{&MediaPlatform::NewSystemMediaPlayer};

} // namespace

KGLMediaPlayer::KGLMediaPlayer() : m_pPlayer(nullptr), m_bOwned(false), m_nVolumeLine(KGLAudioPlayer::lineComposition)
{}

KGLMediaPlayer::KGLMediaPlayer(KGLMediaPlayerInterface *pPlayer)
    : m_pPlayer(pPlayer), m_bOwned(pPlayer != nullptr), m_nVolumeLine(KGLAudioPlayer::lineComposition)
{
    m_audio.AttachPlayer(m_pPlayer);
}

KGLMediaPlayer::~KGLMediaPlayer()
{
    // Runs while m_audio is still alive, since members are destroyed after this body; the back end
    // is detached from it first.
    DropPlayer();
}

const NSLRuntimeClass *KGLMediaPlayer::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KGLMediaPlayer::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool KGLMediaPlayer::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass))
        return true;
    // Asked only when the front end's own classes do not match. DynamicCast keeps the same order,
    // so a class the front end itself has resolves to it and not to the back end.
    return ForwardIsKindOf(this, &m_audio, pClass);
}

void *KGLMediaPlayer::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return ForwardCast(this, &m_audio, pClass);
}

KGLMediaPlayer *KGLMediaPlayer::CreateVideoCapturePlayer()
{
    // If the platform gives no capture player, the caller still gets a front end, an empty one
    // that owns nothing.
    return new KGLMediaPlayer(MediaPlatform::NewVideoCapturePlayer());
}

KGLMediaPlayer::BackEndFactory KGLMediaPlayer::SetSystemPlayerFactory(BackEndFactory pfnFactory)
{
    // Affects only later opens; a back end already made by the old factory stays in use.
    return g_pfnSystemFactory.exchange(pfnFactory != nullptr ? pfnFactory : &MediaPlatform::NewSystemMediaPlayer);
}

// Back ends --------------------------------------------------------------------------

void KGLMediaPlayer::DropPlayer()
{
    // The embedded player (and through it the audio service thread) lets go
    // of the back end before it can be deleted.
    m_audio.AttachPlayer(nullptr);
    if (m_bOwned)
        delete m_pPlayer;
    // Cleared for a borrowed back end too, which is forgotten but not deleted. With both members
    // reset, a second call does nothing more.
    m_pPlayer = nullptr;
    m_bOwned = false;
}

void KGLMediaPlayer::SetOwnedPlayer(KGLMediaPlayerInterface *pPlayer)
{
    // Must come before the assignment, as DropPlayer deletes whatever m_pPlayer points to.
    DropPlayer();
    m_pPlayer = pPlayer;
    m_bOwned = pPlayer != nullptr;
    // The mutex is handed over directly because m_audio is not attached here. Open and OpenFile
    // attach it once the back end has opened.
    if (pPlayer != nullptr)
        pPlayer->SetMutex(m_audio.GetMutex());
}

void KGLMediaPlayer::AttachPlayer(KGLMediaPlayerInterface *pPlayer, bool bOwned)
{
    // Attaching the present back end again must not delete it; in that case only the ownership
    // changes, for example from borrowed to owned.
    if (pPlayer != m_pPlayer)
    {
        DropPlayer();
        m_pPlayer = pPlayer;
    }
    m_bOwned = bOwned && pPlayer != nullptr;
    m_audio.AttachPlayer(m_pPlayer);
}

bool KGLMediaPlayer::IsQVDPlayer() const
{
    return m_pPlayer != nullptr && m_pPlayer->IsKindOf(&KGLQVDMediaPlayer::m_RuntimeClass);
}

int KGLMediaPlayer::Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment)
{
    if (m_pPlayer == nullptr)
        SetOwnedPlayer(new KGLQVDMediaPlayer);
    // The embedded player stays detached during all attempts, so it does not hold a back end that
    // is half open or about to be replaced.
    m_audio.AttachPlayer(nullptr);
    int result = m_pPlayer->Open(pwszPath, flags, pEnvironment);
    if (result != 0)
    {
        // A borrowed back end is the caller's choice and is not replaced. It stays in m_pPlayer,
        // detached from m_audio until Play or another attach.
        if (!m_bOwned)
            return result;
        // The system framework cannot read the engine's own movies: a back
        // end of another kind left from an earlier open gives way to a QVD
        // player first.
        if (!IsQVDPlayer())
        {
            SetOwnedPlayer(new KGLQVDMediaPlayer);
            result = m_pPlayer->Open(pwszPath, flags, pEnvironment);
        }
        if (result != 0)
        {
            // From here on result is left alone: it holds the QVD player's status, which is what
            // the caller gets if the system player is missing or fails too.
            SetOwnedPlayer(g_pfnSystemFactory.load()());
            if (m_pPlayer == nullptr || m_pPlayer->Open(pwszPath, flags, pEnvironment) != 0)
            {
                DropPlayer();
                return result;
            }
        }
    }
    m_audio.AttachPlayer(m_pPlayer);
    return 0;
}

int KGLMediaPlayer::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags)
{
    // Rejected before anything changes, so the present back end stays as it was.
    if (pFile == nullptr)
        return 1;
    if (m_pPlayer == nullptr)
        SetOwnedPlayer(new KGLQVDMediaPlayer);
    m_audio.AttachPlayer(nullptr);
    // The movie may begin inside a larger file. If the position is 4096 on entry, each retry
    // starts again at 4096 and not at 0.
    const uint64_t nStart = pFile->GetPosition();
    // A QVD player lets go of a file it was to own when it fails to open
    // it, and the file is still needed for the next attempt: it opens
    // without ownership and adopts the file once it succeeded.
    auto attempt = [&]() {
        // The kind is tested on each call, since the back end changes between attempts; a system
        // player gets bDeleteFile as the caller passed it.
        if (!IsQVDPlayer())
            return m_pPlayer->OpenFile(pFile, bDeleteFile, flags);
        const int nResult = m_pPlayer->OpenFile(pFile, false, flags);
        if (nResult == 0 && bDeleteFile)
            static_cast<KGLQVDMediaPlayer *>(m_pPlayer)->AdoptFile();
        return nResult;
    };
    int result = attempt();
    if (result != 0)
    {
        if (!m_bOwned)
            return result;
        if (!IsQVDPlayer())
        {
            SetOwnedPlayer(new KGLQVDMediaPlayer);
            // The failed attempt may have read part of the file and moved its position.
            pFile->Seek(static_cast<int64_t>(nStart), KSystem::KFileInterface::seekBegin);
            result = attempt();
        }
        if (result != 0)
        {
            SetOwnedPlayer(g_pfnSystemFactory.load()());
            pFile->Seek(static_cast<int64_t>(nStart), KSystem::KFileInterface::seekBegin);
            if (m_pPlayer == nullptr || attempt() != 0)
            {
                // Nothing took the file: it stays the caller's.
                DropPlayer();
                return result;
            }
        }
    }
    m_audio.AttachPlayer(m_pPlayer);
    return 0;
}

KGLAudioPlayerInterface *KGLMediaPlayer::ClonePlayer()
{
    KGLMediaPlayer *pClone = new KGLMediaPlayer;
    pClone->m_nVolumeLine = m_nVolumeLine;
    // Set before the back end is attached, so that the clone and the original work under the same
    // mutex.
    pClone->SetMutex(m_audio.GetMutex());
    if (m_pPlayer != nullptr)
    {
        KGLAudioPlayerInterface *pBackEnd = m_pPlayer->ClonePlayer();
        // The back end's ClonePlayer promises only an audio player. A result that is no movie
        // player is deleted, and the clone is returned without a back end.
        KGLMediaPlayerInterface *pMovie = KSystem::TypedCast<KGLMediaPlayerInterface>(pBackEnd);
        if (pMovie != nullptr)
            pClone->AttachPlayer(pMovie, true);
        else
            delete pBackEnd;
    }
    return pClone;
}

int KGLMediaPlayer::Close()
{
    // Only the embedded player lets go. The back end itself is kept, and the next Open tries it
    // first whatever its kind.
    m_audio.AttachPlayer(nullptr);
    return m_pPlayer != nullptr ? m_pPlayer->Close() : 1;
}

// Control ----------------------------------------------------------------------------

int KGLMediaPlayer::Play(int64_t flags)
{
    if (m_pPlayer == nullptr)
        return 1;
    // Needed after Close or a failed open of a borrowed back end, both of which leave m_audio
    // detached.
    m_audio.AttachPlayer(m_pPlayer);
    // Lines 0 and 1 join the movie's line; the output volume is computed
    // here and again as the embedded player plays.
    m_audio.SetVolumeLineMask(1u << (m_nVolumeLine & 31));
    return m_audio.Play(flags);
}

int KGLMediaPlayer::Stop()
{
    if (m_pPlayer == nullptr)
        return 1;
    // A back end started through m_audio is stopped through it as well. When m_audio is detached,
    // the back end is told directly.
    if (m_audio.GetPlayer() == m_pPlayer)
        return m_audio.Stop();
    return m_pPlayer->Stop();
}

int KGLMediaPlayer::SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd)
{
    return m_pPlayer != nullptr ? m_pPlayer->SetLoop(bLoop, nLoopStart, nLoopEnd) : 1;
}

int KGLMediaPlayer::Pause()
{
    return m_pPlayer != nullptr ? m_pPlayer->Pause() : 1;
}

int KGLMediaPlayer::Restart()
{
    return m_pPlayer != nullptr ? m_pPlayer->Restart() : 1;
}

int KGLMediaPlayer::GetVolume(float *pVolumes, uint32_t nChannels)
{
    return m_pPlayer != nullptr ? m_audio.GetVolume(pVolumes, nChannels) : 1;
}

int KGLMediaPlayer::SetVolume(const float *pVolumes, uint32_t nChannels)
{
    // The volume goes to m_audio and not straight to the back end, so that the line volumes are
    // still applied to it.
    return m_pPlayer != nullptr ? m_audio.SetVolume(pVolumes, nChannels) : 1;
}

bool KGLMediaPlayer::IsPlaying()
{
    return m_pPlayer != nullptr && m_pPlayer->IsPlaying();
}

bool KGLMediaPlayer::IsPaused()
{
    return m_pPlayer != nullptr && m_pPlayer->IsPaused();
}

uint32_t KGLMediaPlayer::GetSampleFrequency()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetSampleFrequency() : 0;
}

int64_t KGLMediaPlayer::GetTotalLength()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetTotalLength() : 0;
}

int64_t KGLMediaPlayer::GetPosition()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetPosition() : 0;
}

void KGLMediaPlayer::SeekPosition(int64_t nSample)
{
    if (m_pPlayer != nullptr)
        m_pPlayer->SeekPosition(nSample);
}

KGLAudioInputStream *KGLMediaPlayer::GetAudioInputStream()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetAudioInputStream() : nullptr;
}

void KGLMediaPlayer::ReservedHook(uint32_t nArgument)
{
    if (m_pPlayer != nullptr)
        m_pPlayer->ReservedHook(nArgument);
}

void KGLMediaPlayer::SetMutex(KSystem::KSharableMutex *pMutex)
{
    // The embedded player keeps it and hands it to the back end it borrows.
    m_audio.SetMutex(pMutex);
    // Covers the time when m_audio is detached and cannot pass the mutex on, such as after Close.
    if (m_pPlayer != nullptr && m_audio.GetPlayer() != m_pPlayer)
        m_pPlayer->SetMutex(m_audio.GetMutex());
}

// Pictures -------------------------------------------------------------------------------

int KGLMediaPlayer::GetVideoSize(int32_t *pWidth, int32_t *pHeight)
{
    return m_pPlayer != nullptr ? m_pPlayer->GetVideoSize(pWidth, pHeight) : 1;
}

int KGLMediaPlayer::SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width, int32_t height,
                                 uint32_t nViewFlags, uint32_t nViewWord)
{
    if (m_pPlayer == nullptr)
        return 0;
    // The front end keeps no copy of the view. It has to be set once a back end is present, and
    // again when an open has replaced that back end.
    return m_pPlayer->SetVideoView(pWindow, left, top, width, height, nViewFlags, nViewWord);
}

int KGLMediaPlayer::DrawVideo(KGLPaintContextInterface *pContext, int32_t left, int32_t top, int32_t width,
                              int32_t height, uint32_t nPaintFlags, uint32_t nTransparency)
{
    if (m_pPlayer == nullptr)
        return 1;
    return m_pPlayer->DrawVideo(pContext, left, top, width, height, nPaintFlags, nTransparency);
}

KGLMediaPlayerFrameNotification *KGLMediaPlayer::SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification)
{
    // The listener is stored by the back end alone, so one made later does not know it. The
    // listener is called with the back end and not with this front end.
    return m_pPlayer != nullptr ? m_pPlayer->SetFrameNotification(pNotification) : nullptr;
}

KGLVideoInputStream *KGLMediaPlayer::GetVideoInputStream()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetVideoInputStream() : nullptr;
}

void KGLMediaPlayer::ReservedVideoHook(uint32_t nArgument)
{
    if (m_pPlayer != nullptr)
        m_pPlayer->ReservedVideoHook(nArgument);
}

} // namespace KovaraGL
