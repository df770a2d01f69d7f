/*
 * Plays PCM sound through DirectSound, either as one whole sound in a static buffer or as a stream
 * over a looping buffer cut into two halves. InitializeDevice sets up the shared device first,
 * Open then stores the format, and WriteStatic or PrepareStream makes the buffer that Play starts.
 * While a stream with a listener plays, a thread polls the play cursor; a half the cursor leaves
 * is silenced and freed, and the listener refills it through Write. The player's mutex guards the
 * halves and is released around listener calls. Static initialization registers the player as the
 * default one.
 */
#include "win32/kovaragl/kgl_direct_sound_player.h"

#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_startup.h"

#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDirectSoundPlayer, KovaraGL::KGLSoundPlayerInterface)

namespace KovaraGL {

// Both device objects are shared by every player. InitializeDevice and ReleaseDevice change them
// under KGLGlobalLock, and a null m_idsound makes WriteStatic and PrepareStream fail.
IDirectSound *KGLDirectSoundPlayer::m_idsound = nullptr;
IDirectSoundBuffer *KGLDirectSoundPlayer::m_idsbPrimary = nullptr;

namespace {

// Waits of the player's lock: Write gives up after 100 ms, the stream
// thread skips a pass after 10 ms.
const long long kWriteLockWait = 100;
const long long kStreamLockWait = 10;
const long long kUnlimited = -1;

// The stream thread's longest wait.
const uint32_t kLongestStreamWait = 16;

// Gains below this are silence.
const double kSilentGain = 0.000001;

// The size DirectSound expects in a buffer descriptor (with the 3D
// algorithm).
const DWORD kBufferDescSize = 36;
// The 36 bytes are four DWORDs (16), a 4-byte format pointer and a 16-byte GUID. With 8-byte
// pointers the structure takes 40, and the build stops here rather than passing DirectSound a
// wrong dwSize.
static_assert(sizeof(DSBUFFERDESC) == kBufferDescSize, "DirectSound's buffer descriptor");

// Clears the pointer after the release, so a second call does nothing and the null tests elsewhere
// see the object as gone.
template <class T> void ReleaseInterface(T *&p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// Holds the player's lock for a scope (unlimited wait).
class PlayerLock
{
public:
    explicit PlayerLock(KSystem::KMutex &mutex) : m_mutex(mutex) { m_mutex.Lock(kUnlimited); }
    ~PlayerLock() { m_mutex.Unlock(); }
    PlayerLock(const PlayerLock &) = delete;
    PlayerLock &operator=(const PlayerLock &) = delete;

private:
    KSystem::KMutex &m_mutex;
};

// Both bounds are tested before the cast, because converting a double outside the integer's range
// is undefined; what lies between is cut toward zero.
int32_t Clamp(double value, int32_t lowest, int32_t highest)
{
    if (value < lowest)
        return lowest;
    if (value > highest)
        return highest;
    return static_cast<int32_t>(value);
}

} // namespace

// A play half of -1 means that the cursor has not yet been seen in either half, so
// GetCursorPosition has no half to silence on its first reading.
KGLDirectSoundPlayer::KGLDirectSoundPlayer()
    : m_pBuffer(nullptr), m_wfx(), m_nHalfSize(0), m_nWriteHalf(0), m_nPlayHalf(-1), m_nPlayedBytes(0),
      m_nPausedPosition(0), m_flagStreaming(0), m_flagPlaying(0), m_flagLooping(0), m_flagPaused(0),
      m_flagThreadRunning(0), m_pStreamThread(nullptr), m_nCursorHalf(0), m_nCursorOffset(0), m_dwStreamThreadId(0)
{
    // Without its mutex the player still works for one thread: Lock and
    // Unlock of a mutex with no handle fail without blocking.
    if (m_mutex.Create() != 0)
        KSystem::Trace("KGLDirectSoundPlayer: the player's mutex cannot be created\n");
}

// Must not run on the stream thread: EndStreamThread does not wait there, and the thread would go
// on using a deleted player.
KGLDirectSoundPlayer::~KGLDirectSoundPlayer()
{
    Close();
}

// Device ------------------------------------------------------------------

int KGLDirectSoundPlayer::InitializeDevice(const KGLSoundFormat &format)
{
    // Returns 0 on success and 1 on failure, and may be called again: once the primary buffer
    // exists, a further call only sets its format. COM must already be initialized on the calling
    // thread, or CoCreateInstance fails.
    KGLGlobalLock lock;
    if (m_idsbPrimary == nullptr)
    {
        if (m_idsound == nullptr)
        {
            void *pSound = nullptr;
            if (FAILED(::CoCreateInstance(CLSID_DirectSound, nullptr, CLSCTX_ALL, IID_IDirectSound, &pSound)) ||
                pSound == nullptr)
                return 1;
            m_idsound = static_cast<IDirectSound *>(pSound);
            // An object made through CoCreateInstance needs Initialize before any other use, and
            // null picks the default device. The priority level is what permits SetFormat on the
            // primary buffer below. After a failure the object is dropped, so the next call starts
            // afresh.
            if (FAILED(m_idsound->Initialize(nullptr)) ||
                FAILED(m_idsound->SetCooperativeLevel(::GetDesktopWindow(), DSSCL_PRIORITY)))
            {
                ReleaseInterface(m_idsound);
                return 1;
            }
        }
        DSBUFFERDESC desc = {};
        desc.dwSize = kBufferDescSize;
        desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
        // A failure here keeps m_idsound, so the next call retries only the primary buffer.
        if (FAILED(m_idsound->CreateSoundBuffer(&desc, &m_idsbPrimary, nullptr)) || m_idsbPrimary == nullptr)
        {
            m_idsbPrimary = nullptr;
            return 1;
        }
    }
    // The primary format is advisory: DirectSound mixes into whatever the
    // device takes.
    WAVEFORMATEX wfx;
    ToWaveFormat(wfx, format);
    m_idsbPrimary->SetFormat(&wfx);
    return 0;
}

void KGLDirectSoundPlayer::ReleaseDevice()
{
    // Until InitializeDevice succeeds again, no player can create a buffer.
    KGLGlobalLock lock;
    ReleaseInterface(m_idsbPrimary);
    ReleaseInterface(m_idsound);
}

void KGLDirectSoundPlayer::ToWaveFormat(WAVEFORMATEX &wfx, const KGLSoundFormat &format)
{
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = static_cast<WORD>(format.channels);
    wfx.nSamplesPerSec = format.frequency;
    wfx.wBitsPerSample = static_cast<WORD>(format.bitsPerSample);
    // For 16-bit stereo this is 2 * (16 / 8) = 4 bytes a frame, which at 44100 Hz gives 176400
    // bytes a second below.
    wfx.nBlockAlign = static_cast<WORD>(format.channels * (format.bitsPerSample / 8));
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * format.frequency;
    wfx.cbSize = 0;
}

// Volume ------------------------------------------------------------------

void KGLDirectSoundPlayer::GainsToLevels(float left, float right, int32_t &nVolume, int32_t &nPan)
{
    // DirectSound has one volume and one pan, both in hundredths of a decibel, so the louder side
    // becomes the volume and the ratio of the two sides the pan. Left 1.0 and right 0.5 give
    // volume 0 and pan log10(0.5) * 2000 = -602, toward the left.
    const double loud = left > right ? left : right;
    // The test is negated so that a NaN in loud also counts as silence.
    if (!(loud >= kSilentGain))
    {
        nVolume = DSBVOLUME_MIN;
        nPan = DSBPAN_CENTER;
        return;
    }
    // DSBVOLUME_MAX is 0, so gains above 1 are cut to full volume; DirectSound only attenuates.
    nVolume = Clamp(std::trunc(std::log10(loud) * 2000.0), DSBVOLUME_MIN, DSBVOLUME_MAX);
    const double ratio = (left > right ? right : left) / loud;
    // The quieter side sets how far the sound leans to the louder one.
    const double sign = right < left ? 1.0 : -1.0;
    // A silent quieter side takes the full pan directly, since the logarithm of 0 is minus
    // infinity.
    if (ratio < kSilentGain)
        nPan = sign < 0 ? DSBPAN_RIGHT : DSBPAN_LEFT;
    else
        nPan = Clamp(std::trunc(std::log10(ratio) * 2000.0 * sign), DSBPAN_LEFT, DSBPAN_RIGHT);
}

// The inverse of GainsToLevels up to rounding: the volume belongs to the louder side, and the pan
// lowers the other one. Volume 0 with pan -602 gives left 1.0 and right about 0.5. The lowest
// level of -10000 becomes exactly 0 instead of a tiny remainder.
void KGLDirectSoundPlayer::LevelsToGains(int32_t nVolume, int32_t nPan, float &left, float &right)
{
    double gain = 1.0;
    if (nVolume < 0)
        gain = nVolume < -9999 ? 0.0 : std::pow(10.0, nVolume / 2000.0);
    const int32_t nDistance = nPan < 0 ? -nPan : nPan;
    double other = gain;
    if (nPan != 0)
        other = nDistance > 9999 ? 0.0 : gain * std::pow(10.0, -nDistance / 2000.0);
    if (nPan <= 0)
    {
        left = static_cast<float>(gain);
        right = static_cast<float>(other);
    }
    else
    {
        left = static_cast<float>(other);
        right = static_cast<float>(gain);
    }
}

int KGLDirectSoundPlayer::SetVolume(const float *pGains, uint32_t count)
{
    if (m_pBuffer == nullptr || (count != 0 && pGains == nullptr))
        return 1;
    // With no gains given both sides play at full volume, one gain serves both sides, and gains
    // after the second are ignored.
    float left = 1.0f, right = 1.0f;
    if (count == 1)
        left = right = pGains[0];
    else if (count >= 2)
    {
        left = pGains[0];
        right = pGains[1];
    }
    int32_t nVolume = 0, nPan = 0;
    GainsToLevels(left, right, nVolume, nPan);
    // Both levels are set before either result is looked at, so a refused volume does not keep the
    // pan from changing.
    const bool volumeSet = SUCCEEDED(m_pBuffer->SetVolume(nVolume));
    const bool panSet = SUCCEEDED(m_pBuffer->SetPan(nPan));
    return volumeSet && panSet ? 0 : 1;
}

int KGLDirectSoundPlayer::GetVolume(float *pGains, uint32_t count)
{
    if (m_pBuffer == nullptr || (count != 0 && pGains == nullptr))
        return 1;
    // A level that cannot be read counts as 0 (full, centred).
    LONG nPan = 0, nVolume = 0;
    if (FAILED(m_pBuffer->GetPan(&nPan)))
        nPan = 0;
    if (FAILED(m_pBuffer->GetVolume(&nVolume)))
        nVolume = 0;
    float left = 0.0f, right = 0.0f;
    LevelsToGains(nVolume, nPan, left, right);
    // With a count of 1 the caller gets the left gain, which is the quieter one when the sound is
    // panned right.
    if (count >= 1)
        pGains[0] = left;
    if (count >= 2)
        pGains[1] = right;
    return 0;
}

// Buffers -----------------------------------------------------------------

uint32_t KGLDirectSoundPlayer::StreamHalfSize(uint32_t nBytes)
{
    // Gives half of the bytes asked for, rounded up to a multiple of 8, so the two halves together
    // hold at least that many unless the cap cuts them. For 1000 bytes, 1015 / 2 = 507 is cut to
    // 504, and two halves hold 1008.
    if (nBytes == 0)
        return DefaultHalfBytes;
    // In 64 bits: a count near 4 GiB must not wrap to a small half.  The
    // bound keeps the half below the top bit.
    const uint64_t nHalf = ((static_cast<uint64_t>(nBytes) + 15) / 2) & ~static_cast<uint64_t>(7);
    const uint64_t nLargest = (MaxBufferBytes / 2) & ~7u;
    return static_cast<uint32_t>(nHalf < nLargest ? nHalf : nLargest);
}

uint32_t KGLDirectSoundPlayer::StreamWaitTime(uint32_t nHalfBytes, uint32_t nBlockBytes, uint32_t nSamplesPerSec)
{
    // Gives the stream thread's polling period in milliseconds: the playing time of one half, kept
    // between 1 and 16, so that the cursor is read before it can cross a whole half. A half of 504
    // bytes with 4-byte frames at 44100 Hz is 126 frames, or 2 ms; one of 4096 bytes lasts 23 ms
    // and is cut to 16.
    if (nBlockBytes == 0 || nSamplesPerSec == 0)
        return kLongestStreamWait;
    const uint64_t nWait = static_cast<uint64_t>(nHalfBytes / nBlockBytes) * 1000 / nSamplesPerSec;
    if (nWait >= kLongestStreamWait)
        return kLongestStreamWait;
    return nWait == 0 ? 1 : static_cast<uint32_t>(nWait);
}

int KGLDirectSoundPlayer::CreateBuffer(uint32_t nBytes)
{
    // Uses the format stored by Open. m_pBuffer changes only on success, and the callers have
    // closed the old buffer before they come here.
    IDirectSound *pSound = m_idsound;
    if (pSound == nullptr)
        return 1;
    DSBUFFERDESC desc = {};
    desc.dwSize = kBufferDescSize;
    desc.dwFlags = SecondaryBufferFlags;
    desc.dwBufferBytes = nBytes;
    desc.lpwfxFormat = &m_wfx;
    desc.guid3DAlgorithm = GUID_NULL;
    IDirectSoundBuffer *pBuffer = nullptr;
    if (FAILED(pSound->CreateSoundBuffer(&desc, &pBuffer, nullptr)) || pBuffer == nullptr)
        return 1;
    m_pBuffer = pBuffer;
    return 0;
}

void KGLDirectSoundPlayer::Upload(uint32_t nOffset, const uint8_t *pBytes, uint32_t nBytes)
{
    // Copies bytes into the DirectSound buffer at a byte offset counted from the start of half 0.
    // A lost buffer refuses the lock, so it is restored and locked once more.
    if (m_pBuffer == nullptr || nBytes == 0)
        return;
    void *p1 = nullptr, *p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    HRESULT hr = m_pBuffer->Lock(nOffset, nBytes, &p1, &n1, &p2, &n2, 0);
    if (hr == DSERR_BUFFERLOST)
    {
        RestoreLostBuffer();
        hr = m_pBuffer->Lock(nOffset, nBytes, &p1, &n1, &p2, &n2, 0);
    }
    if (FAILED(hr))
        return; // the sound plays what the buffer held; the next pass uploads again
    // DirectSound hands back at most the bytes asked for, in two pieces
    // when the range wraps.
    if (n1 > nBytes)
        n1 = nBytes;
    if (n2 > nBytes - n1)
        n2 = nBytes - n1;
    std::memcpy(p1, pBytes, n1);
    if (p2 != nullptr && n2 != 0)
        std::memcpy(p2, pBytes + n1, n2);
    m_pBuffer->Unlock(p1, n1, p2, n2);
}

void KGLDirectSoundPlayer::RestoreLostBuffer()
{
    DWORD dwStatus = 0;
    if (m_pBuffer != nullptr && SUCCEEDED(m_pBuffer->GetStatus(&dwStatus)) && (dwStatus & DSBSTATUS_BUFFERLOST) != 0)
        m_pBuffer->Restore();
}

void KGLDirectSoundPlayer::FreeHalves()
{
    // The views point into the memory released here, so they are cleared along with it. Callers
    // hold the player's lock.
    for (BufferHalf &half : m_half)
    {
        half.m_memory.ReleaseBuffer();
        half.m_pView = nullptr;
        half.m_nViewLength = 0;
        half.m_nFilled = 0;
    }
}

void KGLDirectSoundPlayer::ResetHalves()
{
    // Clears only the player's own copy and its counters; DirectSound's buffer keeps its old sound
    // until Play uploads both halves. Callers hold the player's lock.
    for (BufferHalf &half : m_half)
    {
        std::memset(half.m_memory.GetBuffer(), 0, half.m_memory.GetLength());
        half.m_nFilled = 0;
    }
    m_nWriteHalf = 0;
    m_nPlayHalf = -1;
    m_nPlayedBytes = 0;
    m_nReportedBytes = 0;
    m_nCursorHalf = 0;
    m_nCursorOffset = 0;
}

int KGLDirectSoundPlayer::Open(const KGLSoundFormat &format)
{
    // Only stores the format; the DirectSound buffer is made later by WriteStatic or
    // PrepareStream, when its size is known.
    Close();
    ToWaveFormat(m_wfx, format);
    return 0;
}

int KGLDirectSoundPlayer::Close()
{
    // The thread is ended before the lock is taken: its listener may be waiting for that lock, and
    // waiting here for the thread while holding it would never end. The format in m_wfx survives,
    // so WriteStatic and PrepareStream can close first and still use it.
    EndStreamThread();
    PlayerLock lock(m_mutex);
    if (m_pBuffer != nullptr)
    {
        m_pBuffer->Stop();
        ReleaseInterface(m_pBuffer);
    }
    FreeHalves();
    m_nHalfSize = 0;
    m_nWriteHalf = 0;
    m_nPlayHalf = -1;
    m_nCursorHalf = 0;
    m_nCursorOffset = 0;
    m_flagStreaming = 0;
    m_flagPlaying = 0;
    m_flagPaused = 0;
    return 0;
}

int KGLDirectSoundPlayer::WriteStatic(const void *pSamples, uint32_t nBytes)
{
    // Puts one extra frame before the sound, so 1000 bytes of 4-byte frames make a buffer of 1004
    // with the sound at byte 4. A one-shot buffer's cursor returns to 0 at its end, and because
    // Play starts past the extra frame, IsPlaying can read 0 as finished. The previous sound is
    // gone even when this call fails.
    Close();
    const uint32_t nBlock = BlockBytes();
    // In 64 bits: a count near 4 GiB must not wrap to a small buffer.
    const uint64_t nTotal = static_cast<uint64_t>(nBytes) + nBlock;
    if (nTotal > MaxBufferBytes || (pSamples == nullptr && nBytes != 0) || m_idsound == nullptr)
        return 1;
    PlayerLock lock(m_mutex);
    BufferHalf &half = m_half[0];
    if (half.m_memory.Reserve(static_cast<uint32_t>(nTotal)) != 0 ||
        half.m_memory.Resize(static_cast<uint32_t>(nTotal)) != 0)
    {
        FreeHalves();
        return 1;
    }
    if (CreateBuffer(static_cast<uint32_t>(nTotal)) != 0)
    {
        FreeHalves();
        return 1;
    }
    m_flagStreaming = 0;
    // The leading copy of the first frame; a sound shorter than one frame
    // leads with itself and zeros.
    uint8_t *p = half.m_memory.GetBuffer();
    const uint32_t nLead = nBytes < nBlock ? nBytes : nBlock;
    if (nLead != 0)
        std::memcpy(p, pSamples, nLead);
    if (nBytes != 0)
        std::memcpy(p + nBlock, pSamples, nBytes);
    half.m_pView = p;
    half.m_nViewLength = static_cast<uint32_t>(nTotal);
    half.m_nFilled = half.m_nViewLength;
    m_pBuffer->SetCurrentPosition(nBlock);
    Upload(0, p, half.m_nViewLength);
    return 0;
}

int KGLDirectSoundPlayer::PrepareStream(uint32_t nBytes)
{
    Close();
    if (m_idsound == nullptr)
        return 1;
    PlayerLock lock(m_mutex);
    const uint32_t nHalf = StreamHalfSize(nBytes);
    for (BufferHalf &half : m_half)
    {
        if (half.m_memory.Reserve(nHalf) != 0 || half.m_memory.Resize(nHalf) != 0)
        {
            FreeHalves();
            return 1;
        }
        half.m_pView = half.m_memory.GetBuffer();
        half.m_nViewLength = nHalf;
    }
    // One DirectSound buffer holds both halves: half 0 starts at byte 0 and half 1 at nHalf.
    // StreamHalfSize bounds the half, so the doubling stays within 32 bits.
    if (CreateBuffer(nHalf * 2) != 0)
    {
        FreeHalves();
        return 1;
    }
    m_nHalfSize = nHalf;
    m_flagStreaming = 1;
    ResetHalves();
    return 0;
}

int KGLDirectSoundPlayer::GetCursorPosition(int32_t &nHalf, uint32_t &nOffset)
{
    if (m_pBuffer == nullptr)
        return 1;
    // The cursor is read under the lock: read outside it, an older reading
    // of the stream thread could be stored after a newer one of the caller,
    // and the position would go back.
    PlayerLock lock(m_mutex);
    // Write, GetPlayingPosition and StreamThread come here with the lock already held, so the
    // mutex has to let its owner lock it again.
    DWORD dwPlay = 0, dwWrite = 0;
    if (FAILED(m_pBuffer->GetCurrentPosition(&dwPlay, &dwWrite)))
        return 1;
    if (!m_flagStreaming)
    {
        nHalf = 0;
        nOffset = dwPlay;
        m_nCursorHalf = 0;
        m_nCursorOffset = dwPlay;
        return 0;
    }
    // Turns the buffer offset into a half and an offset within it: with halves of 4096 bytes, a
    // cursor at 5000 is half 1, offset 904.
    int32_t nFound = 0;
    uint32_t nAt = dwPlay;
    while (nFound < 1 && nAt >= m_half[nFound].m_nViewLength)
        nAt -= m_half[nFound++].m_nViewLength;
    // This is where a played half becomes free for Write and where whole cycles are counted. A
    // cycle counts only if a call sees the cursor pass from half 1 to half 0, so a playing stream
    // must be polled more often than once per half.
    if (nFound != m_nPlayHalf)
    {
        // The cursor left the play half: silence it, so that a producer
        // that falls behind leaves silence rather than an old echo.
        if (m_nPlayHalf >= 0)
        {
            BufferHalf &left = m_half[m_nPlayHalf];
            std::memset(left.m_pView, 0, left.m_nViewLength);
            left.m_nFilled = 0;
            Upload(m_nHalfSize * static_cast<uint32_t>(m_nPlayHalf), left.m_pView, left.m_nViewLength);
            // Back in half 0: one whole cycle more has played.  Before
            // the first play half nothing has.
            if (nFound == 0)
                m_nPlayedBytes += 2 * static_cast<uint64_t>(m_nHalfSize);
        }
        m_nPlayHalf = nFound;
    }
    nHalf = nFound;
    nOffset = nAt;
    m_nCursorHalf = nFound;
    m_nCursorOffset = nAt;
    return 0;
}

uint32_t KGLDirectSoundPlayer::Write(const void *pSamples, uint32_t nBytes)
{
    // Returns the number of bytes taken, which may be fewer than given or 0; the caller keeps the
    // rest for a later call. It does not wait for room, only briefly for the lock.
    if (!m_flagStreaming || m_pBuffer == nullptr || pSamples == nullptr || nBytes == 0)
        return 0;
    if (m_mutex.Lock(kWriteLockWait) != 0)
        return 0;
    const uint32_t nBlock = BlockBytes();
    // When the producer has fallen behind and the cursor is already in the half being written, the
    // fill mark jumps ahead of it; otherwise the samples would land where the cursor has been and
    // be heard a cycle late. At 44100 Hz with 4-byte frames and the cursor at 1000, the mark moves
    // to at least 1000 + 172 + 4 = 1176. The bytes skipped do not count as accepted.
    if (m_flagPlaying && !m_flagPaused)
    {
        int32_t nHalf = 0;
        uint32_t nOffset = 0;
        BufferHalf &half = m_half[m_nWriteHalf];
        if (GetCursorPosition(nHalf, nOffset) == 0 && nHalf == m_nWriteHalf)
        {
            // About one millisecond ahead of the cursor, on a whole frame.
            uint64_t nLeast = nOffset + static_cast<uint64_t>(m_wfx.nSamplesPerSec) * nBlock / 1024;
            if (nBlock != 0)
                nLeast = nLeast / nBlock * nBlock + nBlock;
            if (half.m_nFilled < nLeast)
                half.m_nFilled = nLeast < half.m_nViewLength ? static_cast<uint32_t>(nLeast) : half.m_nViewLength;
        }
    }
    const uint8_t *pFrom = static_cast<const uint8_t *>(pSamples);
    uint32_t nAccepted = 0;
    while (nAccepted < nBytes)
    {
        BufferHalf &half = m_half[m_nWriteHalf];
        const uint32_t nRoom = half.m_nViewLength - half.m_nFilled;
        if (nRoom != 0)
        {
            const uint32_t nRemaining = nBytes - nAccepted;
            const uint32_t n = nRemaining < nRoom ? nRemaining : nRoom;
            std::memcpy(half.m_pView + half.m_nFilled, pFrom + nAccepted, n);
            Upload(m_nHalfSize * static_cast<uint32_t>(m_nWriteHalf) + half.m_nFilled, half.m_pView + half.m_nFilled,
                   n);
            half.m_nFilled += n;
            nAccepted += n;
            continue;
        }
        // The current half is full. Writing moves on only if the other half is neither playing nor
        // full. Before Play no half is the play half, so both can be filled.
        const int32_t nOther = 1 - m_nWriteHalf;
        if (nOther == m_nPlayHalf || m_half[nOther].m_nFilled >= m_half[nOther].m_nViewLength)
            break;
        m_nWriteHalf = nOther;
    }
    m_mutex.Unlock();
    return nAccepted;
}

// Playback ----------------------------------------------------------------

void KGLDirectSoundPlayer::CallListener(KGLSoundPlayerListener *pListener)
{
    // Called without the player's lock, since the listener is expected to call back into Write and
    // other methods that take it.
    try
    {
        pListener->OnStream(this);
    }
    catch (...)
    {
        // A listener that throws loses only this pass.
        KSystem::KThread::TraceUncaughtException("KGLDirectSoundPlayer: the stream listener threw: %s\n");
    }
}

int KGLDirectSoundPlayer::Play(int64_t flags)
{
    if (m_pBuffer == nullptr)
        return 1;
    const uint32_t nBlock = BlockBytes();
    if (!m_flagStreaming)
    {
        if (m_flagPlaying)
            m_pBuffer->Stop();
        // A static sound may be played again while it still sounds; it goes on from its current
        // cursor, which SeekPosition may have moved. A cursor at 0 is moved past the leading
        // frame, as IsPlaying takes 0 for the end.
        m_flagPlaying = 0;
        m_flagLooping = 0;
        m_flagPaused = 0;
        RestoreLostBuffer();
        m_flagLooping = (flags & playLoop) != 0;
        DWORD dwPlay = 0, dwWrite = 0;
        if (SUCCEEDED(m_pBuffer->GetCurrentPosition(&dwPlay, &dwWrite)) && dwPlay == 0)
            m_pBuffer->SetCurrentPosition(nBlock);
        if (FAILED(m_pBuffer->Play(0, 0, m_flagLooping ? DSBPLAY_LOOPING : 0)))
            return 1;
        m_flagPlaying = 1;
        m_nPlayedBytes = 0;
        m_nReportedBytes = 0;
        return 0;
    }

    // A paused stream still counts as playing, so it is resumed with Restart and not with Play.
    if (m_flagPlaying)
        return 1;
    // Ended before this method takes the engine-wide mutex, because a listener that needs that
    // mutex could not return while this thread held it and waited.
    EndStreamThread();
    KSystem::LockGlobalMutex(kUnlimited);
    {
        PlayerLock lock(m_mutex);
        // Samples written before Play are discarded here; a stream's opening samples come from the
        // listener in the loop below.
        ResetHalves();
    }
    // While this thread waits for its own lock and the listener, other
    // threads may take the engine-wide mutex; it is taken back after.
    const int nGlobalCount = KSystem::UnlockGlobalMutexAll();
    m_mutex.Lock(kUnlimited);
    // Fills the buffer before the sound starts, calling the listener until half 0 is full. The
    // fill counts are compared around each call, so a listener with nothing more to give ends the
    // loop instead of holding it forever.
    while (m_half[0].m_nFilled < m_half[0].m_nViewLength && m_pListener != nullptr)
    {
        KGLSoundPlayerListener *pListener = m_pListener;
        const uint32_t nBefore = m_half[0].m_nFilled + m_half[1].m_nFilled;
        m_mutex.Unlock();
        KSystem::LockGlobalMutex(kUnlimited);
        CallListener(pListener);
        KSystem::UnlockGlobalMutex();
        m_mutex.Lock(kUnlimited);
        if (m_half[0].m_nFilled + m_half[1].m_nFilled == nBefore)
            break;
    }
    m_mutex.Unlock();
    if (nGlobalCount > 0)
        KSystem::RelockGlobalMutex(nGlobalCount);

    m_flagPlaying = 0;
    m_flagPaused = 0;
    RestoreLostBuffer();
    {
        // Uploads both halves whole, so that whatever the listener did not fill plays as silence.
        // Half 0 is named the play half before the start, which keeps Write from going round into
        // it while it sounds.
        PlayerLock lock(m_mutex);
        Upload(0, m_half[0].m_pView, m_half[0].m_nViewLength);
        Upload(m_nHalfSize, m_half[1].m_pView, m_half[1].m_nViewLength);
        m_pBuffer->SetCurrentPosition(0);
        m_nPlayHalf = 0;
        m_nCursorHalf = 0;
        m_nCursorOffset = 0;
    }
    if (FAILED(m_pBuffer->Play(0, 0, DSBPLAY_LOOPING)))
    {
        KSystem::UnlockGlobalMutex();
        return 1;
    }
    m_flagPlaying = 1;
    m_nPlayedBytes = 0;
    m_nReportedBytes = 0;
    if (m_pListener != nullptr)
        BeginStreamThread();
    KSystem::UnlockGlobalMutex();
    return 0;
}

int KGLDirectSoundPlayer::Stop()
{
    if (m_pBuffer == nullptr)
        return 1;
    // The thread is ended even if nothing plays and the call then returns 1. A stream's cursor
    // fields and played bytes stay, so GetPlayingPosition keeps giving the last position known.
    EndStreamThread();
    if (!m_flagPlaying)
        return 1;
    m_pBuffer->Stop();
    if (!m_flagStreaming)
        m_pBuffer->SetCurrentPosition(0);
    PlayerLock lock(m_mutex);
    m_nWriteHalf = 0;
    m_nPlayHalf = -1;
    m_flagPlaying = 0;
    m_flagPaused = 0;
    return 0;
}

int KGLDirectSoundPlayer::Pause()
{
    if (m_pBuffer == nullptr || !m_flagPlaying || m_flagPaused)
        return 1;
    EndStreamThread();
    if (m_flagStreaming)
    {
        int32_t nHalf = 0;
        uint32_t nOffset = 0;
        if (GetCursorPosition(nHalf, nOffset) == 0)
            m_nPausedPosition = m_nHalfSize * static_cast<uint32_t>(nHalf) + nOffset;
    }
    else
    {
        // A finished one-shot sound pauses at its end.
        DWORD dwPlay = 0, dwWrite = 0;
        // A finished one-shot has its cursor at 0, so the start of the last frame is used instead:
        // byte 1000 of a 1004-byte buffer with 4-byte frames.
        if (SUCCEEDED(m_pBuffer->GetCurrentPosition(&dwPlay, &dwWrite)))
            m_nPausedPosition = dwPlay != 0 ? dwPlay : m_half[0].m_nViewLength - BlockBytes();
    }
    m_pBuffer->Stop();
    m_flagPaused = 1;
    return 0;
}

int KGLDirectSoundPlayer::Restart()
{
    if (m_pBuffer == nullptr || !m_flagPlaying || !m_flagPaused)
        return 1;
    // The paused flag is cleared only once DirectSound plays again, so after a failure Restart can
    // be tried again.
    RestoreLostBuffer();
    m_pBuffer->SetCurrentPosition(m_nPausedPosition);
    const bool looping = m_flagStreaming || m_flagLooping;
    if (FAILED(m_pBuffer->Play(0, 0, looping ? DSBPLAY_LOOPING : 0)))
        return 1;
    m_flagPaused = 0;
    if (m_flagStreaming && m_pListener != nullptr)
        BeginStreamThread();
    return 0;
}

bool KGLDirectSoundPlayer::IsPlaying()
{
    if (m_pBuffer == nullptr || !m_flagPlaying)
        return false;
    // For these three the cursor tells nothing about an end. A one-shot sound that has run out
    // leaves m_flagPlaying set, so the cursor has to decide below.
    if (m_flagStreaming || m_flagPaused || m_flagLooping)
        return true;
    DWORD dwPlay = 0, dwWrite = 0;
    if (FAILED(m_pBuffer->GetCurrentPosition(&dwPlay, &dwWrite)))
        return false;
    return dwPlay != 0 && dwPlay < m_half[0].m_nViewLength;
}

bool KGLDirectSoundPlayer::IsPaused()
{
    return m_flagPaused != 0;
}

int64_t KGLDirectSoundPlayer::GetPlayingPosition()
{
    if (m_pBuffer == nullptr)
        return 0;
    // The result is in frames. With halves of 4096 bytes, 8192 bytes played and the cursor in half
    // 1 at 904, a stream gives (4096 + 8192 + 904) / 4 = 3298 for 4-byte frames. A static sound's
    // leading frame is counted too.
    PlayerLock lock(m_mutex);
    uint64_t nBytes = 0;
    if (m_flagPaused)
        nBytes = m_nPausedPosition + m_nPlayedBytes;
    else
    {
        // A stream's cursor moves only while it plays; a static buffer's is
        // read even before Play (its leading frame).
        if (!m_flagStreaming || m_flagPlaying)
        {
            int32_t nHalf = 0;
            uint32_t nOffset = 0;
            GetCursorPosition(nHalf, nOffset);
        }
        nBytes = static_cast<uint64_t>(m_nHalfSize) * static_cast<uint32_t>(m_nCursorHalf) + m_nPlayedBytes +
                 m_nCursorOffset;
        if (m_flagStreaming)
        {
            // The highest position reported is kept, so that a playing stream's clock does not run
            // backwards for its caller. Play and ResetHalves start it again from 0.
            if (nBytes < m_nReportedBytes)
                nBytes = m_nReportedBytes;
            m_nReportedBytes = nBytes;
        }
    }
    const uint32_t nBlock = BlockBytes();
    return static_cast<int64_t>(nBlock != 0 ? nBytes / nBlock : nBytes);
}

int KGLDirectSoundPlayer::SeekPosition(int64_t offset)
{
    PlayerLock lock(m_mutex);
    if (m_pBuffer == nullptr || m_flagStreaming)
        return 1;
    // The offset is in bytes from the sound's own first frame; adding one block steps over the
    // leading frame.
    const uint32_t nTarget = static_cast<uint32_t>(offset) + BlockBytes();
    // An offset DirectSound refuses (beyond the data) is reported.
    return SUCCEEDED(m_pBuffer->SetCurrentPosition(nTarget)) ? 0 : 1;
}

KGLSoundPlayerListener *KGLDirectSoundPlayer::SetListener(KGLSoundPlayerListener *pListener)
{
    // The lock pairs with StreamThread, which copies the listener pointer under it and makes the
    // call after letting it go.
    PlayerLock lock(m_mutex);
    return KGLSoundPlayerInterface::SetListener(pListener);
}

// Stream thread -----------------------------------------------------------

void KGLDirectSoundPlayer::BeginStreamThread()
{
    // Starts the thread unless one is running undisturbed. Failure is only traced: the stream
    // plays on, and the producer then has to call Write unprompted.
    if (m_flagThreadRunning)
    {
        if (!m_eventStop.IsSignaled() && !m_eventFinished.IsSignaled())
            return;
        // Asked to end from inside its own listener (Stop or Pause there):
        // called on that thread again, it simply keeps running; elsewhere
        // it is reaped before a new one starts.
        if (m_dwStreamThreadId == ::GetCurrentThreadId())
        {
            m_eventStop.ResetSignal();
            return;
        }
        EndStreamThread();
    }
    if (m_eventStop.Create(false) != 0 || m_eventFinished.Create(false) != 0)
    {
        KSystem::Trace("KGLDirectSoundPlayer: the stream thread's events cannot be created\n");
        return;
    }
    // Both fields are set before the thread starts. The thread stores its own identifier, which a
    // later reset would wipe out, and a Stop from its first listener call must already find it
    // marked as running.
    m_dwStreamThreadId = 0;
    m_flagThreadRunning = 1;
    m_pStreamThread = KSystem::KThread::BeginStockThread(&StreamThread, this);
    if (m_pStreamThread == nullptr)
    {
        m_flagThreadRunning = 0;
        KSystem::Trace("KGLDirectSoundPlayer: no stream thread could be started\n");
    }
}

void KGLDirectSoundPlayer::EndStreamThread()
{
    // Callers must not hold the player's lock, which the listener may need before the thread can
    // finish.
    if (!m_flagThreadRunning)
        return;
    m_eventStop.SetSignal();
    // Called from the listener on the stream thread itself: it ends after
    // the callback returns, and whoever next ends it waits for that.
    if (m_dwStreamThreadId == ::GetCurrentThreadId())
        return;
    m_eventFinished.Wait(kUnlimited);
    m_eventStop.Close();
    m_eventFinished.Close();
    m_pStreamThread = nullptr;
    m_dwStreamThreadId = 0;
    m_flagThreadRunning = 0;
}

void KGLDirectSoundPlayer::StreamThread(void *pArgument)
{
    KGLDirectSoundPlayer *pPlayer = static_cast<KGLDirectSoundPlayer *>(pArgument);
    pPlayer->m_dwStreamThreadId = ::GetCurrentThreadId();
    try
    {
        const uint32_t nWait =
            StreamWaitTime(pPlayer->m_nHalfSize, pPlayer->BlockBytes(), pPlayer->m_wfx.nSamplesPerSec);
        // The wait on the stop event also serves as the polling timer: a timeout means another
        // pass, and any other result ends the thread.
        while (pPlayer->m_eventStop.Wait(nWait) == KSystem::statusTimeout)
        {
            if (pPlayer->m_mutex.Lock(kStreamLockWait) != 0)
                continue;
            pPlayer->RestoreLostBuffer();
            int32_t nHalf = 0;
            uint32_t nOffset = 0;
            // Reading the cursor does the upkeep as well: it frees a half just played, so the
            // listener called next finds room to write.
            const bool known = pPlayer->GetCursorPosition(nHalf, nOffset) == 0;
            KGLSoundPlayerListener *pListener = pPlayer->m_pListener;
            pPlayer->m_mutex.Unlock();
            if (known && pListener != nullptr)
                pPlayer->CallListener(pListener);
        }
    }
    catch (...)
    {
        KSystem::KThread::TraceUncaughtException("KGLDirectSoundPlayer: the stream thread ended on: %s\n");
    }
    // The last touch of the player: whoever waits may delete it now.
    pPlayer->m_eventFinished.SetSignal();
}

// Installation ------------------------------------------------------------

namespace {

KGLSoundPlayerInterface *CreateDirectSoundPlayer(void *)
{
    return new KGLDirectSoundPlayer;
}

int SetPrimarySoundFormat(const KGLSoundFormat &format)
{
    return KGLDirectSoundPlayer::InitializeDevice(format);
}

void ReleaseSoundDevice()
{
    KGLDirectSoundPlayer::ReleaseDevice();
}

// The first step is empty because the device is not opened there but on the first call of
// SetPrimarySoundFormat.
const KGLStartupHook kSoundDeviceSteps = {nullptr, &ReleaseSoundDevice};
const KGLSoundDeviceHook kSoundDeviceHook = {&SetPrimarySoundFormat};

// The one instance registers everything from its constructor, during static initialization. It
// hands over pointers to the two constants above, which therefore need static storage.
struct DirectSoundInstallation
{
    DirectSoundInstallation()
    {
        KGLSoundPlayer::SetDefaultPlayerCreator(&CreateDirectSoundPlayer);
        SetStartupHook(startupSoundDevice, &kSoundDeviceSteps);
        SetSoundDeviceHook(&kSoundDeviceHook);
    }
} g_directSoundInstallation;

} // namespace

} // namespace KovaraGL
