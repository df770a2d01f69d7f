/*
 * Puts one front over an exchangeable back end: calls are forwarded to it, and Open swaps in
 * another kind when the current one cannot read the sound. The volume the back end gets is the
 * product of the front's channel volumes and the line volumes its mask selects. Playing fronts sit
 * in a global list, which line changes and the fade job walk through VisitPlaying. The list and
 * the job's flags belong to the engine-wide lock, volumes and fade data to each front's section;
 * where both are held, the engine-wide lock is taken first.
 */
#include "common/kovaragl/media/kgl_audio_player.h"

#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/media/kgl_audio_decoding_player.h"
#include "common/kovaragl/media/kgl_media_platform.h"

#include <atomic>
#include <vector>

const NSLRuntimeClass KovaraGL::KGLAudioPlayer::m_RuntimeClass = {
    "KovaraGL::KGLAudioPlayer", &KovaraGL::KGLAudioPlayerInterface::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::KGLAudioPlayer, KovaraGL::KGLAudioPlayerInterface)

namespace KovaraGL {

namespace {

// The line volumes are read by any thread without a lock; each is one
// atomic word.
std::atomic<float> g_lineVolumes[KGLAudioPlayer::lineCount] = {
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

// Under the engine-wide critical section: the playing list, the service
// thread's state and its restart flag.
KGLAudioPlayer *g_pPlayingHead = nullptr;
bool g_bServiceRunning = false;
bool g_bServiceRestart = false;

KGLAudioPlayerInterface *NewDecodingPlayer()
{
    return new KGLAudioDecodingPlayer;
}

// Atomic because a factory may be exchanged while another thread is in Open; the setters replace
// null by the built-in function, so a load can be called without a test.
std::atomic<KGLAudioPlayer::BackEndFactory> g_pfnDecodingFactory{&NewDecodingPlayer};
std::atomic<KGLAudioPlayer::BackEndFactory> g_pfnSystemFactory{&MediaPlatform::NewSystemAudioPlayer};

} // namespace

// Construction -------------------------------------------------------------------

KGLAudioPlayer::KGLAudioPlayer() : KGLAudioPlayer(nullptr, false) {}

// Ownership of a null player is dropped here, so m_bOwned implies a back end. The decoding flag
// comes from the runtime class, not from the caller.
KGLAudioPlayer::KGLAudioPlayer(KGLAudioPlayerInterface *pPlayer, bool bOwned)
    : m_pPlayer(pPlayer), m_bOwned(bOwned && pPlayer != nullptr),
      m_bDecodingPlayer(pPlayer != nullptr && pPlayer->IsKindOf(&KGLAudioDecodingPlayer::m_RuntimeClass)),
      m_nLineMask(kDefaultLineMask), m_pPrevious(nullptr), m_pNext(nullptr), m_nFadeDuration(0), m_nFadeElapsed(0),
      m_pMutex(MediaPlatform::GetGlobalMutex()), m_pSection(MediaPlatform::NewLock()), m_nVisits(0)
{}

// Copies the settings and asks the back end for a clone. Fade data and list membership are not
// taken over: the copy starts outside the playing list with no fade, and stays without a back end
// when the source has none or cannot clone it.
KGLAudioPlayer::KGLAudioPlayer(const KGLAudioPlayer &player) : KGLAudioPlayer(nullptr, false)
{
    m_nLineMask = player.m_nLineMask;
    m_pMutex = player.m_pMutex;
    {
        // The source may be fading, and the service thread then rewrites this array under the
        // source's section.
        MediaPlatform::HeldLock held(player.m_pSection);
        m_arrayVolumes = player.m_arrayVolumes;
    }
    if (player.m_pPlayer != nullptr)
    {
        KGLAudioPlayerInterface *pClone = player.m_pPlayer->ClonePlayer();
        if (pClone != nullptr)
        {
            // The flag is taken from the source, not from the clone's class, so a back end made by
            // a replaced decoding factory still counts as a decoding one in Open.
            SetOwnedPlayer(pClone, player.m_bDecodingPlayer);
            ComputeOutputVolume();
        }
    }
}

// Waits until no visit holds the player before anything is freed. It must therefore not run inside
// a visit of this same player: the count would not fall until the callback returned, and the wait
// would not end.
KGLAudioPlayer::~KGLAudioPlayer()
{
    RemovePlaying();
    // Snapshots taken from here on see null; a visit already under way holds
    // the player until it ends.
    for (;;)
    {
        {
            KGLGlobalLock lock;
            if (m_pHead != nullptr)
                m_pHead->DetachAll();
            // Tested under the same lock that VisitPlaying holds while it reads a reference and
            // raises the count, so after a zero here no new visit can begin.
            if (m_nVisits == 0)
                break;
        }
        // Sleeps with the lock released, because the visitor needs it to lower the count.
        MediaPlatform::SleepFor(1);
    }
    if (m_bOwned)
        delete m_pPlayer;
    m_pPlayer = nullptr;
    MediaPlatform::DeleteLock(m_pSection);
    m_pSection = nullptr;
}

const NSLRuntimeClass *KGLAudioPlayer::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KGLAudioPlayer::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool KGLAudioPlayer::IsKindOf(const NSLRuntimeClass *pClass) const
{
    // The front's own class chain answers first; only a class outside it goes to the forwarding
    // helper together with the back end. DynamicCast keeps the same order, so the two agree.
    if (NSLClassKindOf(pClass))
        return true;
    return ForwardIsKindOf(this, m_pPlayer, pClass);
}

void *KGLAudioPlayer::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return ForwardCast(this, m_pPlayer, pClass);
}

// Back ends ----------------------------------------------------------------------

void KGLAudioPlayer::DropPlayer()
{
    // Leaves the list before the back end goes, so later snapshots do not find a front without
    // one. A borrowed back end is only forgotten, not deleted.
    RemovePlaying();
    if (m_bOwned)
        delete m_pPlayer;
    m_pPlayer = nullptr;
    m_bOwned = false;
    m_bDecodingPlayer = false;
}

// Overwrites the pointer without deleting what was there, so callers come here with an empty slot:
// a new front, or one after DropPlayer. Null clears both flags.
void KGLAudioPlayer::SetOwnedPlayer(KGLAudioPlayerInterface *pPlayer, bool bDecoding)
{
    m_pPlayer = pPlayer;
    m_bOwned = pPlayer != nullptr;
    m_bDecodingPlayer = pPlayer != nullptr && bDecoding;
}

void KGLAudioPlayer::AttachPlayer(KGLAudioPlayerInterface *pPlayer)
{
    // Attaching the present back end again only hands its ownership to the caller; playback and
    // list membership go on. Any other player replaces the old one and is borrowed, since
    // DropPlayer has cleared m_bOwned.
    if (pPlayer == m_pPlayer)
    {
        m_bOwned = false;
        return;
    }
    DropPlayer();
    m_pPlayer = pPlayer;
    m_bDecodingPlayer = pPlayer != nullptr && pPlayer->IsKindOf(&KGLAudioDecodingPlayer::m_RuntimeClass);
}

KGLAudioPlayer::BackEndFactory KGLAudioPlayer::SetDecodingPlayerFactory(BackEndFactory pfnFactory)
{
    // Returns the factory in force until now, so the caller can put it back later. Null restores
    // the built-in one.
    return g_pfnDecodingFactory.exchange(pfnFactory != nullptr ? pfnFactory : &NewDecodingPlayer);
}

KGLAudioPlayer::BackEndFactory KGLAudioPlayer::SetSystemPlayerFactory(BackEndFactory pfnFactory)
{
    return g_pfnSystemFactory.exchange(pfnFactory != nullptr ? pfnFactory : &MediaPlatform::NewSystemAudioPlayer);
}

KGLAudioPlayerInterface *KGLAudioPlayer::MakeDecodingPlayer()
{
    return g_pfnDecodingFactory.load()();
}

KGLAudioPlayerInterface *KGLAudioPlayer::MakeSystemPlayer()
{
    return g_pfnSystemFactory.load()();
}

// Tries up to three back ends in turn: the present one (a decoding player if there is none), a
// decoding player if the present one was an owned system player, then a fresh system player. For
// example, a front left with a system player by an earlier Open gets system, decoding, system.
// When all fail the front ends up with no back end, and Play returns 1.
int KGLAudioPlayer::Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment)
{
    if (m_pPlayer == nullptr)
        SetOwnedPlayer(g_pfnDecodingFactory.load()(), true);
    int result = m_pPlayer != nullptr ? m_pPlayer->Open(pwszPath, flags, pEnvironment) : 1;
    // A borrowed back end that fails skips this step and goes straight to the system player; a
    // decoding one has had its turn already.
    if (result != 0 && m_pPlayer != nullptr && m_bOwned && !m_bDecodingPlayer)
    {
        // A back end of the media framework cannot read the engine's own
        // formats: a decoding player gets its turn first.
        DropPlayer();
        SetOwnedPlayer(g_pfnDecodingFactory.load()(), true);
        result = m_pPlayer != nullptr ? m_pPlayer->Open(pwszPath, flags, pEnvironment) : 1;
    }
    if (result != 0)
    {
        DropPlayer();
        SetOwnedPlayer(g_pfnSystemFactory.load()(), false);
        result = m_pPlayer != nullptr ? m_pPlayer->Open(pwszPath, flags, pEnvironment) : 1;
        if (result != 0)
        {
            DropPlayer();
            return result;
        }
    }
    // Result 0 implies a back end here. It may have been created just now, so it is given the
    // front's mutex and volumes only at this point.
    m_pPlayer->SetMutex(m_pMutex);
    ComputeOutputVolume();
    return result;
}

// Uses the present back end or a new decoding one, without Open's fallback to the system player. A
// back end that fails stays attached.
int KGLAudioPlayer::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags)
{
    if (m_pPlayer == nullptr)
        SetOwnedPlayer(g_pfnDecodingFactory.load()(), true);
    if (m_pPlayer == nullptr)
        return 1;
    const int result = m_pPlayer->OpenFile(pFile, bDeleteFile, flags);
    ComputeOutputVolume();
    return result;
}

KGLAudioPlayerInterface *KGLAudioPlayer::ClonePlayer()
{
    return new KGLAudioPlayer(*this);
}

int KGLAudioPlayer::Close()
{
    if (m_pPlayer == nullptr)
        return 1;
    // The back end stays attached after closing, so the next Open tries it first.
    RemovePlaying();
    return m_pPlayer->Close();
}

int KGLAudioPlayer::Play(int64_t flags)
{
    if (m_pPlayer == nullptr)
        return 1;
    // Line changes reach only players in the list, so one that was outside it may hold an old
    // product; it is computed afresh before the sound starts.
    ComputeOutputVolume();
    AddPlaying();
    return m_pPlayer->Play(flags);
}

int KGLAudioPlayer::Stop()
{
    if (m_pPlayer == nullptr)
        return 1;
    // Outside the list the service job no longer steps this player's fade. The fade data stays,
    // and AddPlaying takes the fade up again at the next Play.
    RemovePlaying();
    return m_pPlayer->Stop();
}

int KGLAudioPlayer::SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd)
{
    return m_pPlayer != nullptr ? m_pPlayer->SetLoop(bLoop, nLoopStart, nLoopEnd) : 1;
}

int KGLAudioPlayer::Pause()
{
    return m_pPlayer != nullptr ? m_pPlayer->Pause() : 1;
}

int KGLAudioPlayer::Restart()
{
    return m_pPlayer != nullptr ? m_pPlayer->Restart() : 1;
}

// Gives the front's own channel volumes, without the line volumes. Channels not held read as 1.0:
// with two held and four asked for, the last two are 1.0.
int KGLAudioPlayer::GetVolume(float *pVolumes, uint32_t nChannels)
{
    if (pVolumes == nullptr)
        return nChannels == 0 ? 0 : 1;
    MediaPlatform::HeldLock held(m_pSection);
    const uint32_t nHeld = m_arrayVolumes.GetLength();
    for (uint32_t i = 0; i < nChannels; ++i)
        pVolumes[i] = i < nHeld ? m_arrayVolumes[i] : 1.0f;
    return 0;
}

int KGLAudioPlayer::SetVolume(const float *pVolumes, uint32_t nChannels)
{
    if (pVolumes == nullptr && nChannels != 0)
        return 1;
    {
        MediaPlatform::HeldLock held(m_pSection);
        const uint32_t nHeld = m_arrayVolumes.GetLength();
        // The array grows but does not shrink: setting one channel while two are held leaves the
        // second as it was. A failed Resize returns before any value is written.
        if (nChannels > nHeld)
        {
            if (m_arrayVolumes.Resize(nChannels) != 0)
                return 1;
            for (uint32_t i = nHeld; i < nChannels; ++i)
                m_arrayVolumes[i] = 1.0f;
        }
        for (uint32_t i = 0; i < nChannels; ++i)
            m_arrayVolumes[i] = pVolumes[i];
    }
    // Called after the section is released, since ComputeOutputVolume takes it itself and then
    // calls into the back end.
    ComputeOutputVolume();
    return 0;
}

bool KGLAudioPlayer::IsPlaying()
{
    return m_pPlayer != nullptr && m_pPlayer->IsPlaying();
}

bool KGLAudioPlayer::IsPaused()
{
    return m_pPlayer != nullptr && m_pPlayer->IsPaused();
}

uint32_t KGLAudioPlayer::GetSampleFrequency()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetSampleFrequency() : 0;
}

int64_t KGLAudioPlayer::GetTotalLength()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetTotalLength() : 0;
}

int64_t KGLAudioPlayer::GetPosition()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetPosition() : 0;
}

void KGLAudioPlayer::SeekPosition(int64_t nSample)
{
    if (m_pPlayer != nullptr)
        m_pPlayer->SeekPosition(nSample);
}

KGLAudioInputStream *KGLAudioPlayer::GetAudioInputStream()
{
    return m_pPlayer != nullptr ? m_pPlayer->GetAudioInputStream() : nullptr;
}

void KGLAudioPlayer::ReservedHook(uint32_t nArgument)
{
    if (m_pPlayer != nullptr)
        m_pPlayer->ReservedHook(nArgument);
}

void KGLAudioPlayer::SetMutex(KSystem::KSharableMutex *pMutex)
{
    // Kept in the front as well as passed on, so that a back end Open creates later gets it too.
    m_pMutex = pMutex != nullptr ? pMutex : MediaPlatform::GetGlobalMutex();
    if (m_pPlayer != nullptr)
        m_pPlayer->SetMutex(m_pMutex);
}

// Volume lines -------------------------------------------------------------------

void KGLAudioPlayer::ResetVolumeLineMask()
{
    m_nLineMask = kDefaultLineMask;
    ComputeOutputVolume();
}

void KGLAudioPlayer::SetVolumeLineMask(uint32_t nMask)
{
    // The default lines are ORed in here and in ResetVolumeLine, so no caller can take a player
    // off them.
    m_nLineMask = nMask | kDefaultLineMask;
    ComputeOutputVolume();
}

void KGLAudioPlayer::SetVolumeLine(uint32_t nLine)
{
    m_nLineMask |= 1u << (nLine & 31);
    ComputeOutputVolume();
}

void KGLAudioPlayer::ResetVolumeLine(uint32_t nLine)
{
    m_nLineMask = (m_nLineMask & ~(1u << (nLine & 31))) | kDefaultLineMask;
    ComputeOutputVolume();
}

void KGLAudioPlayer::SetVolumeLineMask(KGLAudioPlayerInterface *pPlayer, uint32_t nMask)
{
    // A player that does not cast to a front has no line mask and is left alone.
    if (KGLAudioPlayer *pFront = KSystem::TypedCast<KGLAudioPlayer>(pPlayer))
        pFront->SetVolumeLineMask(nMask);
}

void KGLAudioPlayer::SetLineVolume(uint32_t nLine, double volume)
{
    if (nLine >= lineCount)
        return;
    g_lineVolumes[nLine].store(static_cast<float>(volume));
    // Only listed players are recomputed now; the others pick the new value up in Play.
    UpdateAllVolumes();
}

double KGLAudioPlayer::GetLineVolume(uint32_t nLine)
{
    return nLine < lineCount ? static_cast<double>(g_lineVolumes[nLine].load()) : 1.0;
}

// Multiplies each channel by every selected line and hands the back end the result; m_arrayVolumes
// itself stays free of line volumes, so repeated calls do not compound. With one held channel at
// 0.5 and one selected line at 0.8, the back end gets 0.4 and 0.8.
void KGLAudioPlayer::ComputeOutputVolume()
{
    KGLAudioPlayerInterface *pPlayer = m_pPlayer;
    if (pPlayer == nullptr)
        return;
    float values[kMaxOutputChannels];
    for (float &value : values)
        value = 1.0f;
    uint32_t nCount;
    {
        MediaPlatform::HeldLock held(m_pSection);
        nCount = m_arrayVolumes.GetLength();
        // The local array has room for kMaxOutputChannels; channels beyond that are held but not
        // sent to the back end.
        if (nCount > kMaxOutputChannels)
            nCount = kMaxOutputChannels;
        for (uint32_t i = 0; i < nCount; ++i)
            values[i] = m_arrayVolumes[i];
    }
    // At least two channels are sent, so the line volumes reach the back end even when no channel
    // volume was ever set. Channels not held count as 1.0.
    if (nCount < 2)
        nCount = 2;
    const uint32_t nMask = m_nLineMask;
    for (uint32_t line = 0; line < lineCount; ++line)
    {
        if ((nMask & (1u << line)) == 0)
            continue;
        const float lineVolume = g_lineVolumes[line].load();
        for (uint32_t i = 0; i < nCount; ++i)
            values[i] *= lineVolume;
    }
    pPlayer->SetVolume(values, nCount);
}

// The playing list ---------------------------------------------------------------

void KGLAudioPlayer::AddPlaying()
{
    KGLGlobalLock lock;
    // A sole list member has null links too, so only the head test tells it from an unlisted
    // player. This makes a second Play without a Stop harmless to the list.
    if (m_pPrevious == nullptr && m_pNext == nullptr && g_pPlayingHead != this)
    {
        m_pNext = g_pPlayingHead;
        if (g_pPlayingHead != nullptr)
            g_pPlayingHead->m_pPrevious = this;
        g_pPlayingHead = this;
    }
    // The job ends when no listed player fades, so a fade begun before Play needs a new kick. The
    // engine-wide lock is still held here and is taken again inside KickServiceThread, so it has
    // to be reentrant.
    if (IsVolumeFading())
        KickServiceThread();
}

void KGLAudioPlayer::RemovePlaying()
{
    KGLGlobalLock lock;
    if (m_pPrevious == nullptr && m_pNext == nullptr && g_pPlayingHead != this)
        return;
    if (m_pPrevious != nullptr)
        m_pPrevious->m_pNext = m_pNext;
    else
        g_pPlayingHead = m_pNext;
    if (m_pNext != nullptr)
        m_pNext->m_pPrevious = m_pPrevious;
    // AddPlaying and a repeated RemovePlaying read null links as unlisted, so they must be cleared
    // here.
    m_pPrevious = nullptr;
    m_pNext = nullptr;
}

// Calls back for each player listed at the start, without holding the engine-wide lock, so a
// callback may change the list or call a back end. References turn null when their player is
// destroyed, and m_nVisits holds a player during its visit. Returns true if any callback did.
bool KGLAudioPlayer::VisitPlaying(bool (*pfnVisit)(KGLAudioPlayer *pPlayer, void *pContext), void *pContext)
{
    std::vector<KSystem::KSmartReference<KGLAudioPlayer>> snapshot;
    {
        KGLGlobalLock lock;
        uint32_t nCount = 0;
        for (KGLAudioPlayer *p = g_pPlayingHead; p != nullptr; p = p->m_pNext)
            ++nCount;
        // Counting first lets the vector allocate once, so references already added are not moved
        // while the list is copied.
        snapshot.reserve(nCount);
        for (KGLAudioPlayer *p = g_pPlayingHead; p != nullptr; p = p->m_pNext)
            snapshot.emplace_back(p);
    }
    bool bAny = false;
    for (KSystem::KSmartReference<KGLAudioPlayer> &reference : snapshot)
    {
        KGLAudioPlayer *pPlayer;
        {
            KGLGlobalLock lock;
            pPlayer = reference.Get();
            if (pPlayer != nullptr)
                ++pPlayer->m_nVisits;
        }
        if (pPlayer == nullptr)
            continue;
        // The OR does not short-circuit: later players are visited even after one has returned
        // true.
        bAny |= pfnVisit(pPlayer, pContext);
        KGLGlobalLock lock;
        --pPlayer->m_nVisits;
    }
    // The references let go here, each under the engine-wide section.
    return bAny;
}

void KGLAudioPlayer::UpdateAllVolumes()
{
    VisitPlaying(
        [](KGLAudioPlayer *pPlayer, void *) {
            // Sounds that ended by themselves do not pass through Stop; they are taken off the
            // list here, at the next line change. The walk goes over a snapshot, so removing is
            // allowed.
            if (pPlayer->IsPlaying())
                pPlayer->ComputeOutputVolume();
            else
                pPlayer->RemovePlaying();
            return false;
        },
        nullptr);
}

// Fades --------------------------------------------------------------------------

void KGLAudioPlayer::BeginFadeVolume(const float *pVolumes, uint32_t nChannels, uint32_t nMilliseconds)
{
    // Cancelling leaves the volumes where the old fade had brought them, and the new fade starts
    // from there. This happens even if the arguments then start nothing.
    CancelFadeVolume();
    // A zero duration means no fade in m_nFadeDuration, so it cannot be stored and the target is
    // set at once.
    if (nMilliseconds == 0)
    {
        SetVolume(pVolumes, nChannels);
        return;
    }
    if (nChannels == 0 || pVolumes == nullptr)
        return;
    {
        MediaPlatform::HeldLock held(m_pSection);
        // The start covers exactly the target's channels: a shorter start
        // is padded with 1.0, a longer one cut (the channels beyond the
        // target keep their volumes).
        if (m_arrayFadeStart.Resize(nChannels) != 0 || m_arrayFadeTarget.Resize(nChannels) != 0)
        {
            m_arrayFadeStart.RemoveAll();
            m_arrayFadeTarget.RemoveAll();
            return;
        }
        const uint32_t nHeld = m_arrayVolumes.GetLength();
        for (uint32_t i = 0; i < nChannels; ++i)
        {
            m_arrayFadeStart[i] = i < nHeld ? m_arrayVolumes[i] : 1.0f;
            m_arrayFadeTarget[i] = pVolumes[i];
        }
        m_nFadeDuration = nMilliseconds;
        m_nFadeElapsed = 0;
    }
    // Kicked only after the section is released: AddPlaying takes the engine-wide lock first and
    // the section second, and the opposite order here could deadlock.
    KickServiceThread();
}

bool KGLAudioPlayer::IsVolumeFading()
{
    MediaPlatform::HeldLock held(m_pSection);
    return m_nFadeDuration != 0;
}

void KGLAudioPlayer::CancelFadeVolume()
{
    MediaPlatform::HeldLock held(m_pSection);
    m_arrayFadeStart.RemoveAll();
    m_arrayFadeTarget.RemoveAll();
    m_nFadeDuration = 0;
    m_nFadeElapsed = 0;
}

void KGLAudioPlayer::FlushFadeVolume()
{
    KSystem::KArray<float> target;
    {
        MediaPlatform::HeldLock held(m_pSection);
        if (m_nFadeDuration == 0)
            return;
        // The target is copied out and the fade cleared under the section; SetVolume follows
        // outside, because it takes the section again.
        target = m_arrayFadeTarget;
        m_arrayFadeStart.RemoveAll();
        m_arrayFadeTarget.RemoveAll();
        m_nFadeDuration = 0;
        m_nFadeElapsed = 0;
    }
    if (target.GetLength() != 0)
        SetVolume(target.GetBuffer(), target.GetLength());
}

// Moves the fade on by the given time and returns true while more steps are needed. The last step
// sets the exact target through FlushFadeVolume, so rounding leaves no remainder.
bool KGLAudioPlayer::StepFadeVolume(uint32_t nMilliseconds)
{
    float values[kMaxOutputChannels];
    std::vector<float> wide;
    float *pValues = values;
    uint32_t nCount;
    {
        MediaPlatform::HeldLock held(m_pSection);
        nCount = m_arrayFadeStart.GetLength();
        if (m_nFadeDuration == 0 || nCount == 0 || nCount != m_arrayFadeTarget.GetLength())
            return false;
        // Summed in 64 bits, because a long fade plus a large step could wrap 32 bits and seem to
        // start over.
        const uint64_t nElapsed = static_cast<uint64_t>(m_nFadeElapsed) + nMilliseconds;
        if (nElapsed < m_nFadeDuration)
        {
            m_nFadeElapsed = static_cast<uint32_t>(nElapsed);
            if (nCount > kMaxOutputChannels)
            {
                wide.resize(nCount);
                pValues = wide.data();
            }
            // Linear between start and target: 200 ms elapsed plus a step of 50 in a fade of 1000
            // gives t = 0.25, and from 1.0 to 0.2 the value is 0.8. The start has its own array
            // because SetVolume overwrites m_arrayVolumes at each step.
            const double t = static_cast<double>(nElapsed) / static_cast<double>(m_nFadeDuration);
            for (uint32_t i = 0; i < nCount; ++i)
            {
                const double start = m_arrayFadeStart[i];
                pValues[i] = static_cast<float>((static_cast<double>(m_arrayFadeTarget[i]) - start) * t + start);
            }
        }
        else
            nCount = 0;
    }
    if (nCount == 0)
    {
        FlushFadeVolume();
        return false;
    }
    SetVolume(pValues, nCount);
    return true;
}

// The audio service thread -------------------------------------------------------

bool KGLAudioPlayer::IsServiceRunning()
{
    KGLGlobalLock lock;
    return g_bServiceRunning;
}

void KGLAudioPlayer::KickServiceThread()
{
    KGLGlobalLock lock;
    if (g_bServiceRunning)
    {
        // The running job may already have finished a walk that missed this fade; the flag makes
        // it go round once more instead of ending.
        g_bServiceRestart = true;
        return;
    }
    g_bServiceRunning = true;
    g_bServiceRestart = false;
    // The running flag is set before the launch, so no second job can start; a refused launch
    // takes it back, and the next kick tries again.
    if (!MediaPlatform::RunPooledJob(&KGLAudioPlayer::ServiceJob, nullptr))
        g_bServiceRunning = false;
}

void KGLAudioPlayer::ServiceJob(void *)
{
    try
    {
        uint64_t nPrevious = KSystem::GetMilliseconds();
        for (;;)
        {
            MediaPlatform::SleepFor(kServiceTickMilliseconds);
            // Fades advance by measured time, not by the nominal tick, so a late wake-up does not
            // lengthen them.
            const uint64_t nNow = KSystem::GetMilliseconds();
            uint32_t nDelta = static_cast<uint32_t>(nNow - nPrevious);
            const bool bFading =
                VisitPlaying([](KGLAudioPlayer *pPlayer,
                                void *pContext) { return pPlayer->StepFadeVolume(*static_cast<uint32_t *>(pContext)); },
                             &nDelta);
            // Testing the restart flag and clearing the running flag under one lock leaves no gap:
            // a kick either comes before and is seen here, or comes after and starts a new job.
            KGLGlobalLock lock;
            if (!bFading && !g_bServiceRestart)
            {
                g_bServiceRunning = false;
                return;
            }
            g_bServiceRestart = false;
            // The time taken before the walk, so what the visits themselves used counts towards
            // the next step.
            nPrevious = nNow;
        }
    }
    catch (...)
    {
        // Nothing may leave a pooled thread: the service ends, and the next
        // fade begun or played starts it anew.
        KGLGlobalLock lock;
        g_bServiceRunning = false;
    }
}

} // namespace KovaraGL
