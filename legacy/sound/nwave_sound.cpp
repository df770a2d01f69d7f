/*
 * Holds a sound's format and sample data and feeds them to a wave output device. Data come in by
 * copy, by reference or from a RIFF file, and each of these ways first empties the sound through
 * FreeData. Play hands over everything from the start position as one buffer, PlayRange only a
 * first block; after that the device asks GetNextBuffer for more and returns finished buffers to
 * OnBufferDone, which reports the end after the last one. Positions are counted in samples, and
 * conversions for compressed formats go through ACM. Play and PlayRange take the device's lock
 * before the sound's, the same order in which the device's calls arrive.
 */
#include "legacy/sound/nwave_sound.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "legacy/sound/nwave_mixing_server.h"
#include "legacy/sound/nwave_out_device.h"

#include <mmreg.h>
#include <msacm.h>

#include <algorithm>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NWaveStreamBuffer, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NWaveSound, NWaveStreamBuffer)

namespace {

CRITICAL_SECTION *LockOf(unsigned char *slot)
{
    return reinterpret_cast<CRITICAL_SECTION *>(slot);
}

// The 16-bit PCM form of a format (same channels and rate).
WAVEFORMATEX PcmFormOf(const WAVEFORMATEX *pFormat)
{
    WAVEFORMATEX pcm;
    std::memset(&pcm, 0, sizeof(pcm));
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = pFormat->nChannels;
    pcm.nSamplesPerSec = pFormat->nSamplesPerSec;
    pcm.wBitsPerSample = 16;
    // Two bytes for each channel: stereo at 44100 gives a block of 4 bytes and 176400 bytes per
    // second.
    pcm.nBlockAlign = static_cast<WORD>(2 * pFormat->nChannels);
    pcm.nAvgBytesPerSec = pcm.nBlockAlign * pFormat->nSamplesPerSec;
    return pcm;
}

// acmStreamSize through a stream of its own from the format to its 16-bit
// PCM form; 0 when the stream does not open or the size is refused.
uint32_t AcmSize(const WAVEFORMATEX *pFormat, uint32_t nBytes, DWORD dwFlags)
{
    WAVEFORMATEX pcm = PcmFormOf(pFormat);
    HACMSTREAM stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, const_cast<WAVEFORMATEX *>(pFormat), &pcm, nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR)
        return 0;
    DWORD size = 0;
    // With the source flag nBytes is compressed data and the result its decoded size; with the
    // destination flag it is the other way round.
    if (acmStreamSize(stream, nBytes, &size, dwFlags) != MMSYSERR_NOERROR)
        size = 0;
    acmStreamClose(stream, 0);
    return size;
}

uint32_t ReadLE32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t BytesLeft(NSLFileObject *pFile)
{
    const uint32_t length = pFile->GetLength();
    const uint32_t at = pFile->GetPosition();
    // A position past the end counts as nothing left instead of wrapping to a huge number.
    return length > at ? length - at : 0;
}

// Skips a chunk body with its pad byte (RIFF keeps chunks at even offsets);
// false when the file holds fewer bytes than that.  A missing pad byte at
// the very end of the file is accepted.
bool SkipChunk(NSLFileObject *pFile, uint32_t nSize)
{
    const uint32_t left = BytesLeft(pFile);
    if (nSize > left)
        return false;
    // A body of 5 bytes with 10 left skips 6; with exactly 5 left it skips 5.
    const uint32_t skip = nSize + ((nSize & 1) != 0 && nSize < left ? 1u : 0u);
    pFile->Seek(static_cast<int32_t>(skip), NSLFileObject::FromCurrent);
    return true;
}

} // namespace

// NWaveStreamBuffer

NWaveStreamBuffer::NWaveStreamBuffer()
    : m_nFormatSize(0), m_pFormat(nullptr), m_fPaused(0), m_fGainLeft(1.0f), m_fGainRight(1.0f), m_pChannel(nullptr)
{}

NWaveStreamBuffer::~NWaveStreamBuffer()
{
    FreeChannel();
    if (m_pFormat != nullptr)
        nslHeapFree(nullptr, m_pFormat, 0);
}

void NWaveStreamBuffer::OnBufferDone(wavehdr_tag *, void *, uint32_t) {}

// A client that does not override this plays only the buffer it wrote itself.
wavehdr_tag *NWaveStreamBuffer::GetNextBuffer(NWaveOutDevice *)
{
    return nullptr;
}

void NWaveStreamBuffer::FreeChannel()
{
    if (m_pChannel != nullptr)
    {
        WAVE_MIXER_CHANNEL *channel = m_pChannel;
        // The field is cleared first, so that the sound no longer refers to the channel while it
        // is being deleted.
        m_pChannel = nullptr;
        NWaveMixingServer::DeleteChannel(channel);
    }
}

// Null simply clears the format and counts as success. The old block is freed before the new one
// is read, so pFormat must not point to this object's own format. On a failed allocation the sound
// is left without a format and with a size of 0.
NSLResult NWaveStreamBuffer::SetFormat(const tWAVEFORMATEX *pFormat)
{
    FreeChannel();
    if (m_pFormat != nullptr)
        nslHeapFree(nullptr, m_pFormat, 0);
    m_pFormat = nullptr;
    m_nFormatSize = 0;
    if (pFormat == nullptr)
        return NSL_RESULT_SUCCESS;
    const uint32_t bytes = pFormat->wFormatTag == WAVE_FORMAT_PCM ? 18u : 18u + pFormat->cbSize;
    m_pFormat = static_cast<WAVEFORMATEX *>(nslHeapAllocate(nullptr, bytes, NSL_HEAP_ZERO_FILL));
    if (m_pFormat == nullptr)
        return NSL_RESULT_FAILED;
    // For PCM the two bytes of cbSize are not copied and stay 0 from the zero-filled block.
    std::memcpy(m_pFormat, pFormat, pFormat->wFormatTag == WAVE_FORMAT_PCM ? 16u : bytes);
    m_nFormatSize = bytes;
    return NSL_RESULT_SUCCESS;
}

uint32_t NWaveStreamBuffer::MillisecondsToSamples(const tWAVEFORMATEX *pFormat, uint32_t nMilliseconds)
{
    if (pFormat == nullptr)
        return 0;
    // 33 ms at 44100 gives 1455, the fraction being dropped. The product is formed in 64 bits,
    // since 100000 ms at that rate already passes 2^32.
    return static_cast<uint32_t>(int64_t(nMilliseconds) * pFormat->nSamplesPerSec / 1000);
}

uint32_t NWaveStreamBuffer::SamplesToMilliseconds(const tWAVEFORMATEX *pFormat, uint64_t nSamples)
{
    if (pFormat == nullptr || pFormat->nSamplesPerSec == 0)
        return 0;
    // Rounds down as well, so a round trip can lose a millisecond: 1455 samples at 44100 come back
    // as 32, not 33.
    return static_cast<uint32_t>(nSamples * 1000 / pFormat->nSamplesPerSec);
}

uint32_t NWaveStreamBuffer::SamplesToBytes(const tWAVEFORMATEX *pFormat, uint32_t nSamples)
{
    if (pFormat == nullptr)
        return 0;
    if (pFormat->wFormatTag == WAVE_FORMAT_PCM)
        return static_cast<uint32_t>(uint64_t(pFormat->nChannels) * pFormat->wBitsPerSample * nSamples / 8);
    // Asks ACM how many compressed bytes decode to this many 16-bit samples; the result is 0 when
    // ACM has no answer.
    return AcmSize(pFormat, nSamples * pFormat->nChannels * 2, ACM_STREAMSIZEF_DESTINATION);
}

uint32_t NWaveStreamBuffer::BytesToSamples(const tWAVEFORMATEX *pFormat, uint32_t nBytes)
{
    if (pFormat == nullptr)
        return 0;
    if (pFormat->wFormatTag == WAVE_FORMAT_PCM)
    {
        const uint32_t frame = uint32_t(pFormat->nChannels) * pFormat->wBitsPerSample / 8;
        // An incomplete sample at the end is dropped: 10 bytes of 16-bit stereo are 2 samples.
        return frame != 0 ? nBytes / frame : 0;
    }
    // Compressed data are measured by their decoded 16-bit size, so stereo divides by 4 bytes.
    const uint32_t frame = 16u * pFormat->nChannels / 8;
    return frame != 0 ? AcmSize(pFormat, nBytes, ACM_STREAMSIZEF_SOURCE) / frame : 0;
}

uint32_t NWaveStreamBuffer::MillisecondsToSamples(uint32_t nMilliseconds) const
{
    return MillisecondsToSamples(m_pFormat, nMilliseconds);
}

uint32_t NWaveStreamBuffer::SamplesToMilliseconds(uint64_t nSamples) const
{
    return SamplesToMilliseconds(m_pFormat, nSamples);
}

uint32_t NWaveStreamBuffer::SamplesToBytes(uint32_t nSamples) const
{
    return SamplesToBytes(m_pFormat, nSamples);
}

uint32_t NWaveStreamBuffer::BytesToSamples(uint32_t nBytes) const
{
    return BytesToSamples(m_pFormat, nBytes);
}

// NWaveSound

NWaveSound::NWaveSound(NWaveOutDevice *pServer)
    : m_pServer(pServer), m_hEvent(nullptr), m_hWndNotify(nullptr), m_msgNotify(0), m_lParamNotify(0),
      m_fPlaying(false), m_fFinished(false), m_fLoop(false), m_fOwnsData(false), m_nDataBytes(0), m_pData(nullptr),
      m_nLoopStart(0), m_nEnd(0), m_nPosition(0), m_nBlockSamples(0), m_nPassStart(0), m_pCurrentBuffer(nullptr),
      m_nPlayedSamples(0)
{
    InitializeCriticalSection(LockOf(m_csLock));
}

NWaveSound::~NWaveSound()
{
    // FreeData enters the lock, so the lock can be deleted only after it.
    NWaveSound::FreeData();
    DeleteCriticalSection(LockOf(m_csLock));
}

const char *NWaveSound::HeaderReadMessage()
{
    return "音声ヘッダの読みこみに失敗しました。";
}

const char *NWaveSound::BadHeaderMessage()
{
    return "無効な音声ヘッダです。";
}

const char *NWaveSound::FormatReadMessage()
{
    return "音声フォーマットの読み込みに失敗しました。";
}

const char *NWaveSound::BadDataHeaderMessage()
{
    return "無効な音声データヘッダです。";
}

const char *NWaveSound::DataReadMessage()
{
    return "音声データの読み込みに失敗しました。";
}

const char *NWaveSound::BadBufferMessage()
{
    return "無効な音声バッファハンドルが指定されています。";
}

void NWaveSound::Lock()
{
    EnterCriticalSection(LockOf(m_csLock));
}

void NWaveSound::Unlock()
{
    LeaveCriticalSection(LockOf(m_csLock));
}

void NWaveSound::LockWithServer()
{
    // The device calls GetNextBuffer and OnBufferDone with its own lock held, and these then take
    // the sound's. Taking the two in the opposite order here could deadlock with the callback
    // thread.
    if (m_pServer != nullptr)
        m_pServer->Lock();
    Lock();
}

void NWaveSound::UnlockWithServer()
{
    Unlock();
    if (m_pServer != nullptr)
        m_pServer->Unlock();
}

uint32_t NWaveSound::DataSamples() const
{
    // Counts whole units of nBlockAlign, which for PCM are samples; without a format or with a
    // zero alignment the count is 0.
    return m_pFormat != nullptr && m_pFormat->nBlockAlign != 0 ? m_nDataBytes / m_pFormat->nBlockAlign : 0;
}

// Called with the lock held. The state is cleared before the event is set, so that a thread woken
// by it finds the sound stopped. The window message is posted, not sent, so the lock is not held
// while the window handles it; its wParam is this sound.
void NWaveSound::SignalEnd()
{
    m_fPlaying = false;
    m_fFinished = false;
    m_pCurrentBuffer = nullptr;
    if (m_hEvent != nullptr)
        SetEvent(m_hEvent);
    if (m_hWndNotify != nullptr)
        PostMessageW(static_cast<HWND>(m_hWndNotify), m_msgNotify, reinterpret_cast<WPARAM>(this), m_lParamNotify);
}

void NWaveSound::OnBufferDone(wavehdr_tag *pHeader, void *, uint32_t)
{
    Lock();
    // Both conditions are needed. With A and B queued and B the last, the return of A finds
    // m_fFinished set but is not the current buffer; only the return of B ends the sound.
    if (pHeader == m_pCurrentBuffer && m_fFinished)
        SignalEnd();
    Unlock();
}

wavehdr_tag *NWaveSound::GetNextBuffer(NWaveOutDevice *pServer)
{
    Lock();
    WAVEHDR *header = nullptr;
    bool finished = false;
    if (m_nPosition >= m_nEnd)
    {
        if (!m_fLoop)
        {
            finished = true;
        }
        else if (m_nLoopStart < m_nEnd)
        {
            // Books the finished pass and begins the next at the loop start. With an end of 10000,
            // a start of 2000 and a loop start of 4000, the first pass adds 8000 and each later
            // one 6000. GetPlayPosition relies on these sums. When the loop range is empty, the
            // position stays at the end, the length below comes out as 0 and the sound finishes.
            m_nPlayedSamples += uint64_t(m_nEnd) - m_nPassStart;
            m_nPosition = m_nPassStart = m_nLoopStart;
        }
    }
    if (!finished && m_pFormat != nullptr)
    {
        const uint32_t from = SamplesToBytes(m_nPosition);
        int64_t length = 0;
        // A compressed format is sent in one piece up to the end. PCM goes out in full blocks with
        // a shorter last one: 10000 samples in blocks of 4096 give 4096, 4096 and 1808. The sum is
        // taken in 64 bits so that it cannot wrap near the top of the range.
        if (m_pFormat->wFormatTag != WAVE_FORMAT_PCM || uint64_t(m_nEnd) < uint64_t(m_nPosition) + m_nBlockSamples)
        {
            length = int64_t(SamplesToBytes(m_nEnd)) - from;
            m_nPosition = m_nEnd;
        }
        else
        {
            length = SamplesToBytes(m_nBlockSamples);
            m_nPosition += m_nBlockSamples;
        }
        // The length is signed so that a position beyond the end shows as negative. A block
        // reaching past the data is refused and ends the sound: 4 bytes from offset 8 do not fit
        // into 10.
        if (length > 0 && uint64_t(from) + uint64_t(length) <= m_nDataBytes)
            header = pServer->CreateBuffer(this, m_pData + from, static_cast<uint32_t>(length));
        if (header != nullptr)
            m_pCurrentBuffer = header;
        else
            finished = true;
    }
    if (finished)
        m_fFinished = true;
    Unlock();
    return header;
}

void NWaveSound::FreeData()
{
    // The device has to stop before the data go, because its headers point into them. The call is
    // made without the sound's lock, since the device may take its own.
    if (m_fPlaying && m_pServer != nullptr)
        m_pServer->Stop(this);
    Lock();
    m_fPlaying = false;
    SetFormat(nullptr);
    // Data set by reference belong to someone else and are only forgotten.
    if (m_fOwnsData && m_pData != nullptr)
        nslHeapFree(nullptr, m_pData, 0);
    m_pData = nullptr;
    m_nDataBytes = 0;
    m_fOwnsData = false;
    Unlock();
}

NSLResult NWaveSound::ShareData(const NWaveSound *pOther)
{
    FreeData();
    if (pOther == nullptr)
        return NSL_RESULT_SUCCESS;
    // The format is copied but the samples are not, so the other sound must keep its data as long
    // as this one uses them. Sharing a sound with itself leaves it empty, because FreeData has run
    // by then.
    return SetDataRef(pOther->m_pFormat, pOther->m_pData, pOther->m_nDataBytes);
}

NSLResult NWaveSound::SetData(const tWAVEFORMATEX *pFormat, const void *pData, uint32_t nBytes)
{
    // This frees the present format and data, so neither argument may point into them.
    FreeData();
    Lock();
    NSLResult result = SetFormat(pFormat);
    if (result == NSL_RESULT_SUCCESS && nBytes != 0)
    {
        m_pData = static_cast<uint8_t *>(nslHeapAllocate(nullptr, nBytes, 0));
        if (m_pData == nullptr)
        {
            result = NSL_RESULT_FAILED;
        }
        else
        {
            // A null pData with a length reserves the block and leaves its contents unset.
            if (pData != nullptr)
                std::memcpy(m_pData, pData, nBytes);
            m_nDataBytes = nBytes;
            m_fOwnsData = true;
        }
    }
    Unlock();
    return result;
}

NSLResult NWaveSound::SetDataRef(const tWAVEFORMATEX *pFormat, const void *pData, uint32_t nBytes)
{
    FreeData();
    Lock();
    const NSLResult result = SetFormat(pFormat);
    m_pData = static_cast<uint8_t *>(const_cast<void *>(pData));
    // A null pointer always gets a length of 0, whatever the caller passed.
    m_nDataBytes = pData != nullptr ? nBytes : 0;
    m_fOwnsData = false;
    Unlock();
    return result;
}

void NWaveSound::SetServer(NWaveOutDevice *pServer)
{
    // The mixer channel goes with the old server; setting the same server again keeps it.
    if (pServer != m_pServer)
        FreeChannel();
    m_pServer = pServer;
}

NSLResult NWaveSound::Play(bool bLoop, void *hEvent)
{
    // The loop start of -1 is raised to 0 in the full version, so loops return to the first
    // sample.
    return Play(-1, bLoop, hEvent, 33, 0);
}

NSLResult NWaveSound::Play(int32_t nLoopStart, bool bLoop, void *hEvent)
{
    return Play(nLoopStart, bLoop, hEvent, 33, 0);
}

NSLResult NWaveSound::Play(int32_t nLoopStart, bool bLoop, void *hEvent, uint32_t nLatencyMs, uint32_t nStartSample)
{
    if (m_pServer == nullptr || m_pData == nullptr || m_pFormat == nullptr)
        return NSL_RESULT_FAILED;
    // Stopped before the locks are taken, so that the old run's buffers are given back before its
    // state is overwritten.
    if (m_fPlaying)
        m_pServer->Stop(this);
    LockWithServer();
    m_nLoopStart = static_cast<uint32_t>(std::max(nLoopStart, 0));
    m_fLoop = bLoop;
    m_fFinished = false;
    m_hEvent = hEvent;
    // A start beyond the data falls back to the beginning instead of failing.
    const uint32_t start = nStartSample > DataSamples() ? 0 : nStartSample;
    m_nPassStart = start;
    // The position is put at the end at once because the first buffer already holds everything
    // from the start on. The next GetNextBuffer therefore either finishes or begins a loop pass,
    // and only those passes are cut into the blocks set below.
    m_nEnd = m_nPosition = BytesToSamples(m_nDataBytes);
    m_nBlockSamples = 4096;
    m_nPlayedSamples = 0;
    uint32_t offset = SamplesToBytes(start);
    if (offset >= m_nDataBytes)
        offset = 0;
    m_pCurrentBuffer = m_pServer->CreateBuffer(this, m_pData + offset, m_nDataBytes - offset);
    WAVEHDR *buffer = m_pCurrentBuffer;
    UnlockWithServer();

    // A plain device gets the buffer through Write, which tests for a closed device and a null
    // header itself; for a mixer both tests are made here. The latency matters only to the mixer.
    auto *mixer = static_cast<NWaveMixingServer *>(m_pServer->DynamicCast(&NWaveMixingServer::m_RuntimeClass));
    NSLResult result;
    if (mixer == nullptr)
    {
        result = m_pServer->Write(this, buffer);
    }
    else if (!mixer->IsOpen())
    {
        result = nslResultFromText(NWaveOutDevice::NotOpenMessage());
    }
    else if (buffer == nullptr)
    {
        result = nslResultFromText(BadBufferMessage());
    }
    else
    {
        result = mixer->StartChannel(this, buffer, nLatencyMs);
    }
    m_fPlaying = result == NSL_RESULT_SUCCESS;
    return result;
}

NSLResult NWaveSound::PlayRange(uint32_t nStartSample, int32_t nEndSample, bool bLoop, int32_t nLoopStart)
{
    if (m_pServer == nullptr || m_pData == nullptr || m_pFormat == nullptr)
        return NSL_RESULT_FAILED;
    if (m_fPlaying)
        m_pServer->Stop(this);
    LockWithServer();
    // An end of -1 stands for the end of the data.
    m_nEnd = nEndSample == -1 ? BytesToSamples(m_nDataBytes) : static_cast<uint32_t>(nEndSample);
    m_fLoop = bLoop;
    m_nLoopStart = static_cast<uint32_t>(std::max(nLoopStart, 0));
    m_fFinished = false;
    m_nPosition = m_nPassStart = nStartSample > DataSamples() ? 0 : nStartSample;
    // An eighth of a second: at 44100 this is 5512 samples.
    m_nBlockSamples = m_pFormat->nSamplesPerSec / 8;
    m_nPlayedSamples = 0;
    m_pCurrentBuffer = nullptr;
    // The first block is cut by the same code as the later ones, so a short range or a loop needs
    // no case of its own. Write then asks for the second block.
    WAVEHDR *buffer = GetNextBuffer(m_pServer);
    UnlockWithServer();
    if (buffer == nullptr)
    {
        m_fPlaying = true;
        return NSL_RESULT_SUCCESS;
    }
    const NSLResult result = m_pServer->Write(this, buffer);
    m_fPlaying = result == NSL_RESULT_SUCCESS;
    return result;
}

NSLResult NWaveSound::Stop()
{
    if (m_pServer == nullptr)
        return NSL_RESULT_FAILED;
    NSLResult result = NSL_RESULT_SUCCESS;
    // A sound that is not playing leaves the device alone; on a plain device the stop would cut
    // off other sounds too.
    if (m_fPlaying)
    {
        m_fPlaying = false;
        result = m_pServer->Stop(this);
        // Clears the pause mark so that it does not carry over into the next run.
        m_fPaused = 0;
    }
    return result;
}

NSLResult NWaveSound::Pause()
{
    if (m_pServer == nullptr)
        return NSL_RESULT_FAILED;
    // Skipped when the sound is not playing, because a plain device would pause as a whole.
    return m_fPlaying ? m_pServer->Pause(this) : NSL_RESULT_SUCCESS;
}

NSLResult NWaveSound::Resume()
{
    if (m_pServer == nullptr)
        return NSL_RESULT_FAILED;
    return m_fPlaying ? m_pServer->Resume(this) : NSL_RESULT_SUCCESS;
}

NSLResult NWaveSound::SetLoop(uint32_t nLoopStart, int32_t nEndSample, bool bLoop)
{
    // May be called during playback: the new range counts from the next GetNextBuffer on, while
    // buffers already queued play out unchanged.
    Lock();
    m_nLoopStart = nLoopStart;
    m_nEnd = nEndSample == -1 ? BytesToSamples(m_nDataBytes) : static_cast<uint32_t>(nEndSample);
    m_fLoop = bLoop;
    Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveSound::GetGains(float *pfLeft, float *pfRight)
{
    *pfLeft = m_fGainLeft;
    *pfRight = m_fGainRight;
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveSound::SetGains(float fLeft, float fRight)
{
    // The gains are stored by the device's SetChannelVolume, so with no server the values are
    // dropped, and success is still returned.
    if (m_pServer == nullptr)
        return NSL_RESULT_SUCCESS;
    const float gains[2] = {fLeft, fRight};
    return m_pServer->SetChannelVolume(this, gains);
}

uint32_t NWaveSound::GetPlayPosition()
{
    if (m_pServer == nullptr)
        return 0;
    const uint64_t p = m_pServer->GetPosition(this);
    // m_nPlayedSamples is the total of the passes already cut. With a pass start of 4000, a total
    // of 8000 and a device count of 9000, the position is 4000 + 1000 = 5000.
    if (p >= m_nPlayedSamples)
        return static_cast<uint32_t>(m_nPassStart + p - m_nPlayedSamples);
    // An empty loop range would make the divisor below zero or wrap it.
    if (m_nLoopStart >= m_nEnd)
        return static_cast<uint32_t>(p);
    // Blocks are queued ahead, so a new pass may be booked while the previous one is still heard;
    // the position is then counted back from the end. With an end of 10000, a total of 8000 and a
    // count of 7000, it is 10000 - 1000 = 9000.
    return static_cast<uint32_t>(m_nEnd - (m_nPlayedSamples - p) % (m_nEnd - m_nLoopStart));
}

NSLResult NWaveSound::LoadWaveFile(NSLFileObject *pFile)
{
    // The old sound is given up before the file is looked at, so it is gone even when loading
    // fails.
    FreeData();
    Lock();
    NSLResult result = NSL_RESULT_SUCCESS;
    uint8_t head[12];
    uint8_t chunk[8];
    uint8_t *format = nullptr;
    if (pFile->Read(head, 12) != 12)
    {
        result = nslResultFromText(HeaderReadMessage());
    }
    else if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0 || pFile->Read(chunk, 8) != 8)
    {
        result = nslResultFromText(BadHeaderMessage());
    }
    else
    {
        // Other chunks before the format are passed over, each skip followed by reading the next
        // 8-byte chunk header. The loop ends with the format's header in chunk, or with an error
        // when the file runs out.
        while (result == NSL_RESULT_SUCCESS && std::memcmp(chunk, "fmt ", 4) != 0)
        {
            if (!SkipChunk(pFile, ReadLE32(chunk + 4)) || pFile->Read(chunk, 8) != 8)
                result = nslResultFromText(BadHeaderMessage());
        }
        const uint32_t size = ReadLE32(chunk + 4);
        // The size comes from the file, so it is limited before memory is allocated for it.
        if (result == NSL_RESULT_SUCCESS && (size < kMinFormatChunk || size > kMaxFormatChunk))
            result = nslResultFromText(BadHeaderMessage());
        if (result == NSL_RESULT_SUCCESS)
        {
            // The format block is never shorter than a WAVEFORMATEX, so a
            // short chunk reads as zeros past its end.
            format = static_cast<uint8_t *>(nslHeapAllocate(nullptr, std::max(18u, size), NSL_HEAP_ZERO_FILL));
            if (format == nullptr)
                result = NSL_RESULT_FAILED;
            else if (pFile->Read(format, size) != size)
                result = nslResultFromText(FormatReadMessage());
        }
        if (result == NSL_RESULT_SUCCESS)
        {
            // An odd chunk is followed by a pad byte, which must be passed before the next chunk
            // header is read.
            if ((size & 1) != 0 && BytesLeft(pFile) != 0)
                pFile->Seek(1, NSLFileObject::FromCurrent);
            const auto *fmt = reinterpret_cast<const WAVEFORMATEX *>(format);
            const uint32_t channels = format[2] | format[3] << 8;
            const uint32_t rate = ReadLE32(format + 4);
            const uint32_t align = format[12] | format[13] << 8;
            const uint32_t bits = format[14] | format[15] << 8;
            const uint32_t extra = format[16] | format[17] << 8;
            const uint32_t tag = format[0] | format[1] << 8;
            // The cbSize in the block must fit into the chunk, because SetFormat and CopyFormat
            // later copy 18 + cbSize bytes: a chunk of 50 allows at most 32, and one of 16 reads
            // as 0 from the zero fill. Zero channels, rate or alignment are refused since other
            // code computes with them.
            if (channels == 0 || rate == 0 || align == 0 || (tag == WAVE_FORMAT_PCM && bits != 8 && bits != 16) ||
                extra > (size > 18 ? size - 18 : 0))
                result = nslResultFromText(BadHeaderMessage());
            (void)fmt;
        }
        if (result == NSL_RESULT_SUCCESS)
        {
            m_pFormat = reinterpret_cast<WAVEFORMATEX *>(format);
            m_nFormatSize = size;
            // The sound owns the block from here on; clearing the local pointer keeps the clean-up
            // at the end from freeing it too.
            format = nullptr;
            // Only a data chunk after the format is found; one that came before it was skipped
            // with the others.
            for (;;)
            {
                if (pFile->Read(chunk, 8) != 8)
                {
                    result = nslResultFromText(BadDataHeaderMessage());
                    break;
                }
                if (std::memcmp(chunk, "data", 4) == 0)
                    break;
                if (!SkipChunk(pFile, ReadLE32(chunk + 4)))
                {
                    result = nslResultFromText(BadDataHeaderMessage());
                    break;
                }
            }
        }
        if (result == NSL_RESULT_SUCCESS)
        {
            const uint32_t bytes = ReadLE32(chunk + 4);
            // The declared size is compared with what the file still holds before memory is
            // requested.
            if (bytes > BytesLeft(pFile))
            {
                result = nslResultFromText(DataReadMessage());
            }
            else
            {
                // An empty data chunk still gets one byte, so m_pData is not null and Play does
                // not refuse the sound for that.
                m_pData = static_cast<uint8_t *>(nslHeapAllocate(nullptr, std::max(bytes, 1u), 0));
                if (m_pData == nullptr)
                    result = NSL_RESULT_FAILED;
                else if (pFile->Read(m_pData, bytes) != bytes)
                    result = nslResultFromText(DataReadMessage());
                m_nDataBytes = bytes;
                // Set even when the read failed, so that FreeData below releases the block.
                m_fOwnsData = true;
            }
        }
    }
    if (format != nullptr)
        nslHeapFree(nullptr, format, 0);
    Unlock();
    // Whatever step failed, the sound ends up empty and not half loaded.
    if (result != NSL_RESULT_SUCCESS)
        FreeData();
    return result;
}

NSLResult NWaveSound::SaveWaveFile(NSLFileObject *pFile)
{
    Lock();
    NSLResult result = NSL_RESULT_FAILED;
    if (m_pFormat != nullptr)
    {
        uint8_t head[20];
        std::memcpy(head, "RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes. The 20 are "WAVE" (4), the format
        // chunk's header (8) and the data chunk's header (8); a 16-byte format with 1000 bytes of
        // data gives 1036, in a file of 1044 bytes.
        PutLE32(head + 4, m_nDataBytes + m_nFormatSize + 20);
        std::memcpy(head + 8, "WAVEfmt ", 8);
        PutLE32(head + 16, m_nFormatSize);
        uint8_t dataHead[8];
        std::memcpy(dataHead, "data", 4);
        PutLE32(dataHead + 4, m_nDataBytes);
        // Every write is checked: a short one (a full disk) is a failure,
        // not a truncated file reported as saved.
        const bool ok = pFile->Write(head, 20) == 20 && pFile->Write(m_pFormat, m_nFormatSize) == m_nFormatSize &&
                        pFile->Write(dataHead, 8) == 8 &&
                        (m_nDataBytes == 0 || pFile->Write(m_pData, m_nDataBytes) == m_nDataBytes);
        result = ok ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
    }
    Unlock();
    return result;
}
