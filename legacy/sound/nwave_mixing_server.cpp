/*
 * Mixes the sound of several clients into two output buffers used in turn and sends them to
 * waveOut, a stream or a clocked silent sink; in DirectSound mode a channel instead fills its own
 * looping buffer, half by half. A client's headers enter through StartChannel, FetchSamples
 * converts them to the output format, Mix adds them with the client's gains, and ReviewDoneBuffers
 * hands them back once the position has passed their end. m_iCurrent, m_nMixed and the channels'
 * m_nConverted describe the buffer pair together and change together at a swap. Lock is taken
 * again by methods called under it, so it must be re-entrant.
 */
#include "legacy/sound/nwave_mixing_server.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "base/qvx_library.h"
#include "kernels/ngl_wave_mix.h"
#include "legacy/sound/nwave_sound.h"

#include <mmreg.h>
#include <msacm.h>
#include <objbase.h>
#include <dsound.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(NWaveMixingServer, NWaveOutDevice)

namespace {

// These hooks are process-wide: a clock or size filter set here serves every server object. A null
// clock means timeGetTime, and a null filter leaves the answers of acmStreamSize as they are.
NWaveMixingServer::Clock g_pfnClock = nullptr;
void *g_pClockContext = nullptr;
NWaveMixingServer::AcmSizeFilter g_pfnAcmSize = nullptr;
void *g_pAcmSizeContext = nullptr;

const WAVEFORMATEX *AsFormat(const uint8_t *bytes)
{
    return reinterpret_cast<const WAVEFORMATEX *>(bytes);
}

IDirectSoundBuffer *DSBufferOf(void *p)
{
    return static_cast<IDirectSoundBuffer *>(p);
}

// acmStreamSize through the test filter.
MMRESULT StreamSize(HACMSTREAM stream, DWORD nBytes, DWORD *pnOut, DWORD dwFlags)
{
    MMRESULT mr = acmStreamSize(stream, nBytes, pnOut, dwFlags);
    // The real acmStreamSize has already run, so the filter receives its size and its result and
    // may replace both. FillAcmQueue has to cope with refusals and zero sizes from either source.
    if (g_pfnAcmSize != nullptr)
    {
        uint32_t out = *pnOut;
        mr = static_cast<MMRESULT>(g_pfnAcmSize(g_pAcmSizeContext, nBytes, &out, dwFlags, static_cast<long>(mr)));
        *pnOut = out;
    }
    return mr;
}

// The requests of the source-size question stop doubling here.
constexpr uint32_t kMaxAcmRequest = 0x40000000;

} // namespace

// WAVE_MIXER_CHANNEL

WAVE_MIXER_CHANNEL::WAVE_MIXER_CHANNEL()
    : m_pServer(nullptr), m_pStream(nullptr), m_fPaused(0),
      m_nStart(0), m_pConverted{nullptr, nullptr}, m_nConverted{0, 0}, m_nConvertedCapacity(0), m_nSavedPosition(0),
      m_nOffset(0), m_pCurrent(nullptr), m_nProduced(0), m_pDSBuffer(nullptr), m_hNotify{nullptr, nullptr},
      m_iFillHalf(0), m_nBase(0), m_hAcm(nullptr), m_pAcmSource(nullptr), m_bAcmFirstRead(true), m_bListed(false)
{
    std::memset(m_format, 0, sizeof(m_format));
}

// Frees what the channel owns: converted buffers, event handles, codec stream and DirectSound
// buffer. It does not take the channel off a server's list, so a listed channel has to go through
// DeleteChannel.
WAVE_MIXER_CHANNEL::~WAVE_MIXER_CHANNEL()
{
    for (int i = 0; i < 2; ++i)
    {
        if (m_pConverted[i] != nullptr)
            nslHeapFree(nullptr, m_pConverted[i], 0);
        if (m_hNotify[i] != nullptr)
            CloseHandle(m_hNotify[i]);
    }
    if (m_hAcm != nullptr)
        acmStreamClose(static_cast<HACMSTREAM>(m_hAcm), 0);
    if (m_pDSBuffer != nullptr)
        DSBufferOf(m_pDSBuffer)->Release();
}

// NWaveMixingServer

NWaveMixingServer::NWaveMixingServer()
    : m_nBufferSamples(0), m_nTotalSamples(0), m_iCurrent(0), m_tBufferStart(0),
      m_tPaused(0), m_pOutput{nullptr, nullptr}, m_hdrOutput{nullptr, nullptr}, m_nMixed{0, 0},
      m_hDone(nullptr), m_fReturned{1, 1}, m_nPeriod(33), m_idTimer(0), m_nTimerState(0), m_pDS(nullptr),
      m_pDSPrimary(nullptr), m_pStream(nullptr), m_nRendered(0), m_fOwnStream(false), m_mode(modeClosed),
      m_bCoInitialized(false)
{
    // Auto-reset and signalled from the start, in line with m_fReturned, which begins with both
    // buffers counted as back. OpenWaveOut resets it before the first buffers are queued.
    m_hDone = CreateEventW(nullptr, FALSE, TRUE, nullptr);
}

NWaveMixingServer::~NWaveMixingServer()
{
    if (m_pFormat != nullptr || m_pDS != nullptr)
        NWaveMixingServer::Close();
    if (m_hDone != nullptr)
        CloseHandle(m_hDone);
}

const char *NWaveMixingServer::BadChannelCountMessage()
{
    return "無効なチャネル数を指定しています。";
}

const char *NWaveMixingServer::BadBitsMessage()
{
    return "無効なビット分解能を指定しています。";
}

const char *NWaveMixingServer::DirectSoundMessage()
{
    return "DirectSound の生成に失敗しました。";
}

const char *NWaveMixingServer::DirectSoundBufferMessage()
{
    return "DirectSoundBuffer の生成に失敗しました。";
}

const char *NWaveMixingServer::AcmOpenMessage()
{
    return "ACM ストリームを開けませんでした。";
}

const char *NWaveMixingServer::BadStreamMessage()
{
    return "無効な音声ストリームバッファを指定します。";
}

const char *NWaveMixingServer::BadHeaderMessage()
{
    return "無効な音声バッファハンドルが指定されています。";
}

const char *NWaveMixingServer::BadHandleMessage()
{
    return "不正な音声バッファハンドルです。";
}

void NWaveMixingServer::SetClock(Clock pfnClock, void *pContext)
{
    g_pfnClock = pfnClock;
    g_pClockContext = pContext;
}

void NWaveMixingServer::SetAcmSizeFilter(AcmSizeFilter pfnFilter, void *pContext)
{
    g_pfnAcmSize = pfnFilter;
    g_pAcmSizeContext = pContext;
}

uint32_t NWaveMixingServer::Now() const
{
    // The clock counts milliseconds in 32 bits and wraps. Elapsed times are taken as unsigned
    // differences, which stay right across the wrap.
    return g_pfnClock != nullptr ? g_pfnClock(g_pClockContext) : timeGetTime();
}

uint32_t NWaveMixingServer::BlockAlign() const
{
    return m_pFormat != nullptr ? m_pFormat->nBlockAlign : 0;
}

uint32_t NWaveMixingServer::OutputRate() const
{
    return m_pFormat != nullptr ? m_pFormat->nSamplesPerSec : 0;
}

WAVE_MIXER_CHANNEL *NWaveMixingServer::ChannelOf(NWaveStreamBuffer *pClient) const
{
    // A client keeps its channel object after the channel has left the mix, so a non-null
    // m_pChannel is not enough: the channel must also be listed, and by this server. Null
    // therefore means that nothing of the client is being mixed here.
    if (pClient == nullptr || pClient->m_pChannel == nullptr || !pClient->m_pChannel->m_bListed ||
        pClient->m_pChannel->m_pServer != this)
        return nullptr;
    return pClient->m_pChannel;
}

void NWaveMixingServer::RemoveChannel(WAVE_MIXER_CHANNEL *pChannel)
{
    // Takes the channel off the list without freeing it; the client still points to it and
    // StartChannel may reopen it. For a channel that is not in the list Find gives a negative
    // index, so a second call changes nothing.
    const int32_t index = m_listChannels.Find(pChannel);
    if (index >= 0)
        m_listChannels.RemoveAt(static_cast<uint32_t>(index));
    pChannel->m_bListed = false;
}

void NWaveMixingServer::DeleteChannel(WAVE_MIXER_CHANNEL *pChannel)
{
    if (pChannel == nullptr)
        return;
    // An unlisted channel needs neither server nor lock. A listed one leaves the list under the
    // lock first, since the server's thread may be walking the list.
    NWaveMixingServer *server = pChannel->m_bListed ? pChannel->m_pServer : nullptr;
    if (server != nullptr)
    {
        server->Lock();
        server->RemoveChannel(pChannel);
        server->Unlock();
    }
    delete pChannel;
}

// Opening

NSLResult NWaveMixingServer::PrepareOpen(uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate, uint32_t nChannels,
                                         uint32_t nBits)
{
    // An open server is closed before the arguments are checked, so a refused open still ends the
    // output that was running. m_pDS is tested too, as OpenDirectSound sets it before m_pFormat.
    if (m_pFormat != nullptr || m_pDS != nullptr)
        Close();
    if (nChannels != 1 && nChannels != 2)
        return nslResultFromText(BadChannelCountMessage());
    if (nBits != 8 && nBits != 16)
        return nslResultFromText(BadBitsMessage());
    // Rates and lengths outside these ranges would make the buffer size
    // wrap or the closing wait divide by zero.
    if (nRate < kMinRate || nRate > kMaxRate || nBufferMs < kMinBufferMs || nBufferMs > kMaxBufferMs)
        return NSL_RESULT_FAILED;
    // The timer period never exceeds the buffer length. In DirectSound mode Update notices only by
    // looking that playback has left a half, so ticks must not be further apart than a half lasts.
    m_nPeriod = std::min(nBufferMs, nPeriodMs);
    if (m_nPeriod == 0)
        m_nPeriod = 1;
    // Rounds up to a multiple of 4096 samples: 500 ms at 44100 Hz are 22050, and (22050 + 4095) /
    // 4096 = 6 blocks make 24576 samples, about 557 ms. The product is taken in 64 bits so that it
    // cannot overflow.
    m_nBufferSamples = static_cast<uint32_t>((uint64_t(nBufferMs) * nRate / 1000 + 4095) / 4096 * 4096);
    m_nTotalSamples = 0;
    m_iCurrent = 0;
    m_nMixed[0] = m_nMixed[1] = 0;
    m_fReturned[0] = m_fReturned[1] = 0;
    m_nRendered = 0;
    m_tPaused = 0;
    m_nTimerState = 0;
    return NSL_RESULT_SUCCESS;
}

static WAVEFORMATEX OutputFormat(uint32_t nRate, uint32_t nChannels, uint32_t nBits)
{
    WAVEFORMATEX format;
    std::memset(&format, 0, sizeof(format));
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(nChannels);
    format.nSamplesPerSec = nRate;
    format.wBitsPerSample = static_cast<WORD>(nBits);
    // For 16-bit stereo this is 2 * 16 / 8 = 4 bytes, and 44100 Hz then gives 176400 bytes per
    // second. The sample counts of this class are counts of such blocks, one value for each output
    // channel.
    format.nBlockAlign = static_cast<WORD>(nChannels * nBits / 8);
    format.nAvgBytesPerSec = nRate * format.nBlockAlign;
    return format;
}

bool NWaveMixingServer::AllocateOutputBuffers()
{
    const uint32_t bytes = m_nBufferSamples * BlockAlign();
    for (int i = 0; i < 2; ++i)
    {
        m_pOutput[i] = static_cast<uint8_t *>(nslHeapAllocate(nullptr, bytes, 0));
        m_hdrOutput[i] = static_cast<WAVEHDR *>(nslHeapAllocate(nullptr, sizeof(WAVEHDR), NSL_HEAP_ZERO_FILL));
        // On failure whatever was allocated stays in the members; the Open methods then call
        // Close, whose FreeOutputBuffers skips the null entries.
        if (m_pOutput[i] == nullptr || m_hdrOutput[i] == nullptr)
            return false;
        nglFillWaveSilence(m_pFormat, m_pOutput[i], m_nBufferSamples);
        m_hdrOutput[i]->lpData = reinterpret_cast<LPSTR>(m_pOutput[i]);
        m_hdrOutput[i]->dwBufferLength = bytes;
    }
    return true;
}

void NWaveMixingServer::FreeOutputBuffers()
{
    for (int i = 0; i < 2; ++i)
    {
        if (m_pOutput[i] != nullptr)
            nslHeapFree(nullptr, m_pOutput[i], 0);
        if (m_hdrOutput[i] != nullptr)
            nslHeapFree(nullptr, m_hdrOutput[i], 0);
        m_pOutput[i] = nullptr;
        m_hdrOutput[i] = nullptr;
    }
}

NSLResult NWaveMixingServer::OpenWaveOut(uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate, uint32_t nChannels,
                                         uint32_t nBits)
{
    NSLResult result = PrepareOpen(nBufferMs, nPeriodMs, nRate, nChannels, nBits);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    const WAVEFORMATEX format = OutputFormat(nRate, nChannels, nBits);
    Lock();
    // The device's Open closes first (this class's Close, which leaves the
    // mode closed): the mode is set once the device is open.
    result = NWaveOutDevice::Open(&format);
    if (result != NSL_RESULT_SUCCESS)
    {
        Unlock();
        Close();
        return result;
    }
    m_mode = modeWaveOut;
    // The event may still be signalled from construction; left so, the wait in Close would end
    // before the device had given its buffers back.
    ResetEvent(m_hDone);
    if (!AllocateOutputBuffers())
    {
        Unlock();
        Close();
        return NSL_RESULT_FAILED;
    }
    HWAVEOUT handle = static_cast<HWAVEOUT>(m_hWaveOut);
    // The device is held while both silent buffers are queued, so playback starts with the pair
    // complete and m_tBufferStart, read right after the restart, marks the first sample of buffer
    // 0. Later mixing writes into these buffers while the device holds them.
    waveOutPause(handle);
    for (int i = 0; i < 2; ++i)
    {
        if (waveOutPrepareHeader(handle, m_hdrOutput[i], sizeof(WAVEHDR)) != MMSYSERR_NOERROR ||
            waveOutWrite(handle, m_hdrOutput[i], sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
            nslTrace("m_hWaveOut = %08X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    }
    waveOutRestart(handle);
    m_tBufferStart = Now();
    m_tPaused = 0;
    Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveMixingServer::OpenDirectSound(uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate, uint32_t nChannels,
                                             uint32_t nBits)
{
    NSLResult result = PrepareOpen(nBufferMs, nPeriodMs, nRate, nChannels, nBits);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    WAVEFORMATEX format = OutputFormat(nRate, nChannels, nBits);
    m_mode = modeDirectSound;
    // The thread's Update can run before the device exists: with m_pDSPrimary null and no channels
    // listed it finds nothing to do. The mode is set first so that Close takes the DirectSound
    // path if a later step fails.
    if (!StartThread())
    {
        Close();
        return NSL_RESULT_FAILED;
    }
    // S_FALSE, which means COM was already initialised on this thread, also counts as success and
    // also needs its own CoUninitialize. The flag tells Close whether that call is owed.
    m_bCoInitialized = SUCCEEDED(CoInitialize(nullptr));
    IDirectSound *ds = nullptr;
    if (FAILED(CoCreateInstance(CLSID_DirectSound, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectSound,
                                reinterpret_cast<void **>(&ds))) ||
        ds == nullptr)
    {
        Close();
        return nslResultFromText(DirectSoundMessage());
    }
    m_pDS = ds;
    ds->Initialize(nullptr);
    ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY);
    DSBUFFERDESC desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.dwSize = 36;
    desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
    IDirectSoundBuffer *primary = nullptr;
    if (FAILED(ds->CreateSoundBuffer(&desc, &primary, nullptr)) || primary == nullptr)
    {
        Close();
        return nslResultFromText(DirectSoundBufferMessage());
    }
    m_pDSPrimary = primary;
    primary->SetFormat(&format);
    m_nVolumeLeft = m_nVolumeRight = 0xFFFF;
    // The format is set last: StartChannel and SetChannelVolume take a non-null m_pFormat as the
    // sign of an open server and until here answer that it is not open.
    m_pFormat = CopyFormat(&format);
    return m_pFormat != nullptr ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

NSLResult NWaveMixingServer::OpenStream(NStreamBuffer *pStream, uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate,
                                        uint32_t nChannels, uint32_t nBits)
{
    NSLResult result = PrepareOpen(nBufferMs, nPeriodMs, nRate, nChannels, nBits);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    const WAVEFORMATEX format = OutputFormat(nRate, nChannels, nBits);
    m_pFormat = CopyFormat(&format);
    m_mode = modeStream;
    if (m_pFormat == nullptr || !AllocateOutputBuffers())
    {
        Close();
        return NSL_RESULT_FAILED;
    }
    // The stream is stored once the buffers exist, so the Close of a failed open neither writes to
    // it nor deletes it. It stays the caller's and must live until Close, which still writes two
    // buffers to it.
    m_pStream = pStream;
    m_fOwnStream = false;
    m_nVolumeLeft = m_nVolumeRight = 0xFFFF;
    m_tBufferStart = Now();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveMixingServer::OpenSilent(uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate, uint32_t nChannels,
                                        uint32_t nBits)
{
    NStreamBuffer *stream = new NStreamBuffer();
    const NSLResult result = OpenStream(stream, nBufferMs, nPeriodMs, nRate, nChannels, nBits);
    if (result != NSL_RESULT_SUCCESS)
    {
        // A failed OpenStream has not taken the stream over, so it is deleted here. After success
        // m_fOwnStream leaves the deletion to Close.
        delete stream;
        return result;
    }
    m_fOwnStream = true;
    m_mode = modeSilent;
    m_hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    m_hThread = m_hReady != nullptr ? CreateThread(nullptr, 0, SilentEntry, this, 0, &id) : nullptr;
    if (m_hThread == nullptr)
    {
        Close();
        return NSL_RESULT_FAILED;
    }
    m_idThread = id;
    WaitForSingleObject(m_hReady, INFINITE);
    return NSL_RESULT_SUCCESS;
}

unsigned long __stdcall NWaveMixingServer::SilentEntry(void *pServer)
{
    try
    {
        auto *server = static_cast<NWaveMixingServer *>(pServer);
        qvxInitializeTask();
        MSG msg;
        // PeekMessageW makes the system create this thread's message queue. It has to come before
        // m_hReady lets OpenSilent return, or a WM_QUIT posted soon afterwards would have no queue
        // to arrive in.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(server->m_hReady);
        server->RunSilentLoop();
        qvxCloseTask();
    }
    catch (...)
    {
        // The silent output ends; Close still finds the thread gone.
    }
    return 0;
}

void NWaveMixingServer::RunSilentLoop()
{
    uint32_t last = Now();
    uint32_t carry = 0;
    std::vector<uint8_t> sink(16384);
    for (;;)
    {
        MSG msg;
        bool quit = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            quit = quit || msg.message == WM_QUIT;
        if (quit)
            break;
        Lock();
        const uint32_t now = Now();
        // 31 ms at 44100 Hz give 1367100, so 1367 samples are due and 100 is carried. The carry,
        // in thousandths of a sample, keeps the rounding from slowing the silent output over time.
        const uint64_t scaled = uint64_t(now - last) * OutputRate() + carry;
        const uint64_t due = scaled / 1000;
        // Fewer than 128 due samples wait for the next step; the time since
        // the last rendered step keeps counting.
        if (due >= 128)
        {
            carry = static_cast<uint32_t>(scaled % 1000);
            last = now;
            Render(static_cast<uint32_t>(std::min<uint64_t>(due, 0x7FFFFFFF)));
            // The stream is read until it is empty; otherwise it would grow by a buffer with every
            // Emit.
            while (m_pStream->Read(sink.data(), 16384) != 0)
            {}
        }
        Unlock();
        ::Sleep(30);
    }
}

// Closing

NSLResult NWaveMixingServer::Close()
{
    // The branches bring channels and buffers home in the way of each mode; the lines after them
    // release what may be left from any mode. The Open methods therefore also use Close after
    // failing part-way.
    const Mode mode = m_mode;
    if (mode == modeDirectSound)
    {
        Lock();
        while (m_listChannels.GetSize() != 0)
        {
            WAVE_MIXER_CHANNEL *channel = m_listChannels.GetAt(m_listChannels.GetSize() - 1);
            // Stop hands the client's headers back and calls DeleteBuffer, which refuses once
            // m_pFormat is null, so the format is freed after this loop. Stop can also return
            // early without unlisting the channel; RemoveChannel then still shortens the list and
            // the loop ends.
            if (channel->m_pStream != nullptr)
                Stop(channel->m_pStream);
            RemoveChannel(channel);
        }
        if (m_pFormat != nullptr)
            nslHeapFree(nullptr, m_pFormat, 0);
        m_pFormat = nullptr;
        Unlock();
    }
    else if (mode == modeStream || mode == modeSilent)
    {
        // The thread is stopped before the lock is taken: the silent loop takes the lock on each
        // pass, and waiting for its end while holding the lock would block both.
        if (m_fOwnStream)
            StopThread();
        Lock();
        while (m_listChannels.GetSize() != 0)
        {
            WAVE_MIXER_CHANNEL *channel = m_listChannels.GetAt(m_listChannels.GetSize() - 1);
            if (channel->m_pStream != nullptr)
                Stop(channel->m_pStream);
            RemoveChannel(channel);
        }
        if (m_pStream != nullptr && m_pOutput[0] != nullptr)
        {
            // What was mixed goes out: the current buffer, then the next.
            for (int i = 0; i < 2; ++i)
            {
                // No channel is listed any more, so Mix completes the buffer with silence. After
                // the first Emit m_iCurrent is the other buffer, and the part of it that was mixed
                // ahead goes out in the second round.
                Mix(m_iCurrent, m_nBufferSamples - m_nMixed[m_iCurrent]);
                Emit();
            }
        }
        if (m_fOwnStream)
            delete m_pStream;
        m_pStream = nullptr;
        m_fOwnStream = false;
        if (m_pFormat != nullptr)
            nslHeapFree(nullptr, m_pFormat, 0);
        m_pFormat = nullptr;
        Unlock();
    }
    else if (mode == modeWaveOut && m_pFormat != nullptr)
    {
        Lock();
        HWAVEOUT handle = static_cast<HWAVEOUT>(m_hWaveOut);
        // From here on a returned output buffer only counts as returned.
        m_mode = modeClosed;
        if (handle != nullptr)
        {
            // waveOutReset gives back the buffers still queued. OnBufferDone then sees the closed
            // mode, counts them in m_fReturned and does not queue them again.
            waveOutReset(handle);
            for (int i = 0; i < 2; ++i)
                if (m_hdrOutput[i] != nullptr)
                    waveOutUnprepareHeader(handle, m_hdrOutput[i], sizeof(WAVEHDR));
        }
        // Unlike in the other modes the channels are unlisted without Stop, so this loop calls no
        // client's OnBufferDone.
        while (m_listChannels.GetSize() != 0)
            RemoveChannel(m_listChannels.GetAt(m_listChannels.GetSize() - 1));
        const uint32_t rate = OutputRate();
        // The wait is limited to the playing time of both buffers: 2 * 24576 samples at 44100 Hz
        // give 1114 ms.
        const uint32_t wait = rate != 0 ? static_cast<uint32_t>(2ull * m_nBufferSamples * 1000 / rate) : 0;
        Unlock();
        // Returned buffers are handled on the server's own thread, so waiting there would hold up
        // the very thing waited for. The lock is released beforehand because OnBufferDone needs
        // it.
        if (!IsCallbackThread())
            WaitForSingleObject(m_hDone, wait);
        ResetEvent(m_hDone);
        m_fReturned[0] = m_fReturned[1] = 0;
    }
    m_mode = modeClosed;
    Lock();
    FreeOutputBuffers();
    m_nTimerState = 0;
    Unlock();
    // The primary buffer goes before the DirectSound object that made it, and both go before COM
    // is closed.
    if (m_pDSPrimary != nullptr)
        DSBufferOf(m_pDSPrimary)->Release();
    m_pDSPrimary = nullptr;
    if (m_pDS != nullptr)
        static_cast<IDirectSound *>(m_pDS)->Release();
    m_pDS = nullptr;
    if (m_bCoInitialized)
        CoUninitialize();
    m_bCoInitialized = false;
    CloseDevice();
    return NSL_RESULT_SUCCESS;
}

// Buffers

WAVEHDR *NWaveMixingServer::CreateBuffer(NWaveStreamBuffer *pClient, const void *pData, uint32_t nLength)
{
    // The mixer reads the data itself: nothing is prepared with waveOut.
    return AddHeader(pClient, pData, nLength, false);
}

NSLResult NWaveMixingServer::DeleteBuffer(WAVEHDR *pHeader)
{
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    return RemoveHeader(pHeader, false) ? NSL_RESULT_SUCCESS : nslResultFromText(BadHandleMessage());
}

// Channels

void NWaveMixingServer::CloseAcm(WAVE_MIXER_CHANNEL *pChannel)
{
    // The queued bytes belong to this codec stream's source. Left in place, they would be decoded
    // or played ahead of the next header's sound.
    if (pChannel->m_hAcm != nullptr)
        acmStreamClose(static_cast<HACMSTREAM>(pChannel->m_hAcm), 0);
    pChannel->m_hAcm = nullptr;
    pChannel->m_pAcmSource = nullptr;
    pChannel->m_acmPcm.Delete();
    pChannel->m_acmSource.Delete();
}

NSLResult NWaveMixingServer::OpenChannel(WAVE_MIXER_CHANNEL *pChannel, NWaveStreamBuffer *pClient, WAVEHDR *pHeader)
{
    // Serves new channels and reopened ones: buffers that are large enough are kept, while the
    // playing state starts afresh. After a failure the caller deletes the channel, and its
    // destructor frees what was made so far.
    const uint32_t bytes = m_nBufferSamples * BlockAlign();
    for (int i = 0; i < 2; ++i)
    {
        if (pChannel->m_pConverted[i] == nullptr || pChannel->m_nConvertedCapacity < bytes)
        {
            if (pChannel->m_pConverted[i] != nullptr)
                nslHeapFree(nullptr, pChannel->m_pConverted[i], 0);
            pChannel->m_pConverted[i] = static_cast<uint8_t *>(nslHeapAllocate(nullptr, bytes, 0));
            if (pChannel->m_pConverted[i] == nullptr)
                return NSL_RESULT_FAILED;
        }
        nglFillWaveSilence(m_pFormat, pChannel->m_pConverted[i], m_nBufferSamples);
        pChannel->m_nConverted[i] = 0;
    }
    // Raised only after both buffers have been handled. Done inside the loop, the new capacity
    // from buffer 0 would make an old, smaller buffer 1 look large enough.
    pChannel->m_nConvertedCapacity = std::max(pChannel->m_nConvertedCapacity, bytes);
    pChannel->m_pServer = this;
    pChannel->m_pStream = pClient;
    // A client paused before it had a channel starts out paused: StartChannel lists the channel
    // without mixing it, and Resume begins it at position 0.
    pChannel->m_fPaused = pClient->m_fPaused;
    pChannel->m_nStart = 0;
    pChannel->m_nSavedPosition = 0;
    pChannel->m_preroll.Delete();
    pChannel->m_nOffset = 0;
    pChannel->m_pCurrent = pHeader;
    pChannel->m_nProduced = 0;
    pChannel->m_listQueued.RemoveAll();
    pChannel->m_listDone.RemoveAll();
    pChannel->m_bAcmFirstRead = true;
    CloseAcm(pChannel);
    const WAVEFORMATEX *source = pClient->m_pFormat;
    if (source == nullptr)
        return nslResultFromText(BadStreamMessage());
    WAVEFORMATEX pcm;
    std::memset(&pcm, 0, sizeof(pcm));
    if (source->wFormatTag == WAVE_FORMAT_PCM)
    {
        // Only 16 bytes are read because a plain PCM format may be stored without the cbSize
        // field; cbSize is set to 0 below.
        std::memcpy(&pcm, source, 16);
    }
    else
    {
        // A compressed source is decoded to 16-bit PCM at its own rate and channel count; changing
        // those is left to nglConvertWave, as for PCM sources. m_format therefore describes what
        // the converter reads, not what the client supplied.
        pcm.wFormatTag = WAVE_FORMAT_PCM;
        pcm.nChannels = source->nChannels;
        pcm.nSamplesPerSec = source->nSamplesPerSec;
        pcm.wBitsPerSample = 16;
        pcm.nBlockAlign = static_cast<WORD>(2 * source->nChannels);
        pcm.nAvgBytesPerSec = pcm.nBlockAlign * pcm.nSamplesPerSec;
        HACMSTREAM stream = nullptr;
        if (acmStreamOpen(&stream, nullptr, const_cast<WAVEFORMATEX *>(source), &pcm, nullptr, 0, 0,
                          ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR)
            return nslResultFromText(AcmOpenMessage());
        pChannel->m_hAcm = stream;
        pChannel->m_pAcmSource = source;
    }
    pcm.cbSize = 0;
    std::memcpy(pChannel->m_format, &pcm, sizeof(pChannel->m_format));
    if (m_mode == modeDirectSound && pChannel->m_pDSBuffer == nullptr)
    {
        DSBUFFERDESC desc;
        std::memset(&desc, 0, sizeof(desc));
        desc.dwSize = 36;
        desc.dwFlags = 0x181E0;
        // Two halves of one output buffer each: 24576 samples of 4 bytes make 196608 bytes in all.
        // The buffer has the output format, as FetchSamples has converted the samples before they
        // are copied in.
        desc.dwBufferBytes = 2 * bytes;
        desc.lpwfxFormat = m_pFormat;
        IDirectSoundBuffer *buffer = nullptr;
        if (FAILED(static_cast<IDirectSound *>(m_pDS)->CreateSoundBuffer(&desc, &buffer, nullptr)) || buffer == nullptr)
            return nslResultFromText(DirectSoundBufferMessage());
        pChannel->m_pDSBuffer = buffer;
    }
    return NSL_RESULT_SUCCESS;
}

bool NWaveMixingServer::ReopenChannel(WAVE_MIXER_CHANNEL *pChannel, NWaveStreamBuffer *pClient, WAVEHDR *pHeader)
{
    // Reuse asks for the same server, client, rate and channel count and for large enough buffers.
    // Bit depth is compared for PCM sources only, since for a compressed one m_format holds the
    // decoder's 16 bits. On false StartChannel deletes the channel and makes a new one.
    const WAVEFORMATEX *source = pClient->m_pFormat;
    const WAVEFORMATEX *old = AsFormat(pChannel->m_format);
    if (pChannel->m_pServer != this || pChannel->m_pStream != pClient || source == nullptr ||
        pChannel->m_nConvertedCapacity < m_nBufferSamples * BlockAlign() || old->nChannels != source->nChannels ||
        old->nSamplesPerSec != source->nSamplesPerSec ||
        (source->wFormatTag == WAVE_FORMAT_PCM && old->wBitsPerSample != source->wBitsPerSample))
        return false;
    if (m_mode == modeDirectSound)
    {
        if (pChannel->m_pDSBuffer == nullptr)
            return false;
        DWORD status = 0;
        DSBufferOf(pChannel->m_pDSBuffer)->GetStatus(&status);
        // A lost DirectSound buffer cannot be locked for filling until it has been restored.
        if ((status & DSBSTATUS_BUFFERLOST) != 0 && FAILED(DSBufferOf(pChannel->m_pDSBuffer)->Restore()))
            return false;
    }
    else if (pChannel->m_pDSBuffer != nullptr)
    {
        DSBufferOf(pChannel->m_pDSBuffer)->Release();
        pChannel->m_pDSBuffer = nullptr;
    }
    return OpenChannel(pChannel, pClient, pHeader) == NSL_RESULT_SUCCESS;
}

NSLResult NWaveMixingServer::Write(NWaveStreamBuffer *pClient, WAVEHDR *pHeader)
{
    return StartChannel(pClient, pHeader, kWriteLatencyMs);
}

NSLResult NWaveMixingServer::StartChannel(NWaveStreamBuffer *pClient, WAVEHDR *pHeader, uint32_t nLatencyMs)
{
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    if (pHeader == nullptr)
        return nslResultFromText(BadHeaderMessage());
    Lock();
    WAVE_MIXER_CHANNEL *channel = ChannelOf(pClient);
    if (channel != nullptr)
    {
        // A listed channel without a current header has run dry but still has finished headers
        // waiting to be heard. The new header becomes current at once; the queue is looked at only
        // when a current header ends, so there it would never be reached.
        if (channel->m_pCurrent != nullptr)
        {
            channel->m_listQueued.Add(pHeader);
        }
        else
        {
            channel->m_pCurrent = pHeader;
            channel->m_nOffset = 0;
            channel->m_bAcmFirstRead = true;
            channel->m_nStart += m_nBufferSamples;
        }
        Unlock();
        return NSL_RESULT_SUCCESS;
    }
    channel = pClient->m_pChannel;
    if (channel != nullptr && !ReopenChannel(channel, pClient, pHeader))
    {
        pClient->m_pChannel = nullptr;
        DeleteChannel(channel);
        channel = nullptr;
    }
    if (channel == nullptr)
    {
        channel = new WAVE_MIXER_CHANNEL();
        const NSLResult result = OpenChannel(channel, pClient, pHeader);
        if (result != NSL_RESULT_SUCCESS)
        {
            delete channel;
            Unlock();
            return result;
        }
    }
    if (m_listChannels.Add(channel) < 0)
    {
        Unlock();
        return NSL_RESULT_FAILED;
    }
    channel->m_bListed = true;
    pClient->m_pChannel = channel;
    if (channel->m_fPaused == 0)
    {
        if (m_mode == modeDirectSound)
        {
            StartDSChannel(channel);
        }
        else
        {
            uint32_t count = m_nBufferSamples;
            // One buffer length is converted into the preroll before the mix position is read. On
            // the waveOut clock time runs on during the conversion, and a position taken first
            // could already have been played when the samples are mixed.
            FetchSamples(channel, -1, 0, &count);
            const uint32_t at = GetMixPosition(nLatencyMs);
            // The count of output samples at which the channel's first sample sounds. With 49152
            // samples in finished buffers and at = 6616 it is 55768, and GetPosition reports 0
            // until the output gets there.
            channel->m_nStart = m_nTotalSamples + at;
            MixChannelFrom(channel, at);
        }
    }
    Unlock();
    return NSL_RESULT_SUCCESS;
}

// Conversion

void NWaveMixingServer::FinishSourceBuffer(WAVE_MIXER_CHANNEL *pChannel, uint32_t nProducedNow)
{
    WAVEHDR *header = pChannel->m_pCurrent;
    // nProducedNow covers the running FetchSamples, which adds to m_nProduced only at its end. The
    // result is in source samples, the unit of GetPosition: 88200 output samples at 44100 Hz from
    // a 22050 Hz source end at 44100.
    const uint64_t end =
        (pChannel->m_nProduced + nProducedNow) * AsFormat(pChannel->m_format)->nSamplesPerSec / OutputRate();
    // The header was not prepared with waveOut, so its fields serve the mixer: dwFlags and dwLoops
    // hold the low and high 32 bits of the end, and dwUser 0 says that playback has not been seen
    // to pass it.
    header->dwFlags = static_cast<DWORD>(end);
    header->dwLoops = static_cast<DWORD>(end >> 32);
    header->dwUser = 0;
    pChannel->m_listDone.Add(header);
    pChannel->m_pCurrent = nullptr;
    // Queued headers come first; with none left the client is asked for one. If that gives null
    // the channel runs dry, and ReviewDoneBuffers unlists it once its last header has gone back.
    if (pChannel->m_listQueued.GetSize() != 0)
    {
        pChannel->m_pCurrent = pChannel->m_listQueued.GetAt(0);
        pChannel->m_listQueued.RemoveAt(0);
    }
    else if (pChannel->m_pStream != nullptr)
    {
        pChannel->m_pCurrent = pChannel->m_pStream->GetNextBuffer(this);
    }
    pChannel->m_nOffset = 0;
    pChannel->m_bAcmFirstRead = true;
    pChannel->m_acmSource.Delete();
    pChannel->m_acmPcm.Delete();
}

uint32_t NWaveMixingServer::ConvertFromSource(WAVE_MIXER_CHANNEL *pChannel, uint8_t *pTarget, uint32_t nCount)
{
    const WAVEFORMATEX *source = AsFormat(pChannel->m_format);
    WAVEHDR *header = pChannel->m_pCurrent;
    const uint32_t frame = source->nBlockAlign;
    const uint32_t length = header->dwBufferLength;
    // Less than one frame left counts as the end: with 4-byte frames, 3 trailing bytes are
    // dropped. Moving m_nOffset to the length, here and after a failed conversion, makes
    // FetchSamples finish this header instead of trying it again.
    const uint32_t available = frame != 0 && pChannel->m_nOffset < length ? (length - pChannel->m_nOffset) / frame : 0;
    if (available == 0)
    {
        pChannel->m_nOffset = length;
        return 0;
    }
    const uint8_t *from = reinterpret_cast<const uint8_t *>(header->lpData) + pChannel->m_nOffset;
    // With 0 as last argument nglWaveFrameCount is used for the source frames that nCount output
    // frames need, with 1 for the output frames that given source frames yield. From 22050 to
    // 44100 Hz, 1000 output frames need about 500 source frames.
    const uint32_t need = nglWaveFrameCount(m_pFormat, source, nCount, 0);
    if (need <= available)
    {
        if (nglConvertWave(m_pFormat, pTarget, source, from, nCount) != 0)
        {
            pChannel->m_nOffset = length;
            return 0;
        }
        pChannel->m_nOffset += need * frame;
        return nCount;
    }
    // The end of the buffer: what the remaining source samples give.
    const uint32_t made = nglWaveFrameCount(m_pFormat, source, available, 1);
    if (made != 0 && nglConvertWave(m_pFormat, pTarget, source, from, made) != 0)
    {
        pChannel->m_nOffset = length;
        return 0;
    }
    pChannel->m_nOffset = length;
    return made;
}

bool NWaveMixingServer::FillAcmQueue(WAVE_MIXER_CHANNEL *pChannel, uint32_t nBytes)
{
    HACMSTREAM stream = static_cast<HACMSTREAM>(pChannel->m_hAcm);
    WAVEHDR *header = pChannel->m_pCurrent;
    const uint32_t length = header->dwBufferLength;
    const uint32_t align = std::max<uint32_t>(pChannel->m_pAcmSource->nBlockAlign, 1);
    // Runs until nBytes of PCM wait in m_acmPcm or the header is used up. m_acmSource carries
    // compressed bytes that the codec has not yet taken from one pass to the next.
    while (pChannel->m_acmPcm.GetLength() < nBytes &&
           (pChannel->m_nOffset < length || pChannel->m_acmSource.GetLength() != 0))
    {
        if (pChannel->m_nOffset < length)
        {
            // The source bytes for the PCM still wanted, asking again with
            // twice the amount while the manager gives no answer; it stops
            // before 2^31, and the conversion waits for the next tick.
            DWORD request = nBytes - pChannel->m_acmPcm.GetLength();
            DWORD sourceBytes = 0;
            while (StreamSize(stream, request, &sourceBytes, ACM_STREAMSIZEF_DESTINATION) != MMSYSERR_NOERROR ||
                   sourceBytes == 0)
            {
                if (request >= kMaxAcmRequest)
                    return false;
                request *= 2;
            }
            // At least one block is asked for, as the codec can do nothing with less. The limit
            // below stops at the header's end, where the last block may be short.
            sourceBytes = std::max<DWORD>(sourceBytes, align);
            const uint32_t take = std::min<uint32_t>(sourceBytes, length - pChannel->m_nOffset);
            pChannel->m_acmSource.Write(header->lpData + pChannel->m_nOffset, take);
            pChannel->m_nOffset += take;
        }
        const bool reachesEnd = pChannel->m_nOffset >= length;
        std::vector<uint8_t> source(pChannel->m_acmSource.GetLength());
        const uint32_t sourceLength = pChannel->m_acmSource.Read(source.data(), static_cast<uint32_t>(source.size()));
        DWORD outBytes = 0;
        // Without a usable answer the output is sized from the input: 1024 source bytes get room
        // for 1024 * 8 + 4096 = 12288.
        if (StreamSize(stream, sourceLength, &outBytes, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR || outBytes == 0)
            outBytes = sourceLength * 8 + 4096;
        std::vector<uint8_t> output(outBytes);
        ACMSTREAMHEADER convert;
        std::memset(&convert, 0, sizeof(convert));
        convert.cbStruct = sizeof(convert);
        convert.pbSrc = source.data();
        convert.cbSrcLength = sourceLength;
        convert.pbDst = output.data();
        convert.cbDstLength = outBytes;
        // BLOCKALIGN converts whole blocks and leaves a partial one unread. At the header's end it
        // is dropped and END asks for what the codec still holds, so that the tail is not kept
        // back.
        DWORD flags = ACM_STREAMCONVERTF_BLOCKALIGN;
        if (reachesEnd)
            flags = ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END;
        else if (pChannel->m_bAcmFirstRead)
            flags = ACM_STREAMCONVERTF_START;
        pChannel->m_bAcmFirstRead = false;
        if (acmStreamPrepareHeader(stream, &convert, 0) != MMSYSERR_NOERROR)
            return false;
        const MMRESULT mr = acmStreamConvert(stream, &convert, flags);
        acmStreamUnprepareHeader(stream, &convert, 0);
        if (mr != MMSYSERR_NOERROR)
            return false;
        const uint32_t used = std::min<uint32_t>(convert.cbSrcLengthUsed, sourceLength);
        if (convert.cbDstLengthUsed != 0)
            pChannel->m_acmPcm.Write(output.data(), convert.cbDstLengthUsed);
        // Bytes the codec left go back to be joined with the next ones. At the header's end they
        // are dropped; kept, they would stop both this loop and the used-up test in FetchSamples
        // from finishing.
        if (used < sourceLength && !reachesEnd)
            pChannel->m_acmSource.Write(source.data() + used, sourceLength - used);
        // The codec took nothing and gave nothing. The loop is left rather than repeated; the
        // bytes are back in m_acmSource, and the next call adds more to them.
        if (used == 0 && convert.cbDstLengthUsed == 0 && !reachesEnd)
            return false;
    }
    return true;
}

uint32_t NWaveMixingServer::ConvertFromAcm(WAVE_MIXER_CHANNEL *pChannel, uint8_t *pTarget, uint32_t nCount)
{
    const WAVEFORMATEX *pcm = AsFormat(pChannel->m_format);
    const uint32_t frame = pcm->nBlockAlign;
    const uint32_t need = nglWaveFrameCount(m_pFormat, pcm, nCount, 0);
    // The result is not decisive: what counts below is how much PCM is waiting and whether the
    // source is exhausted, for a failure may still leave enough decoded samples from before.
    const bool filled = FillAcmQueue(pChannel, need * frame);
    const uint32_t available = pChannel->m_acmPcm.GetLength() / frame;
    const bool sourceDone =
        pChannel->m_nOffset >= pChannel->m_pCurrent->dwBufferLength && pChannel->m_acmSource.GetLength() == 0;
    uint32_t made = nCount;
    uint32_t take = need;
    if (available < need)
    {
        if (!sourceDone)
        {
            // The manager failed or stalled: nothing more this tick.
            (void)filled;
            // No PCM has been read yet, so what is decoded so far stays for the next call.
            // FetchSamples gets 0 for a header that is not used up and leaves its loop.
            return 0;
        }
        // At the end of the source, made is what the waiting PCM yields, and take is worked back
        // from it to find the frames that this many output samples read.
        made = nglWaveFrameCount(m_pFormat, pcm, available, 1);
        take = made != 0 ? nglWaveFrameCount(m_pFormat, pcm, made, 0) : 0;
    }
    if (made != 0)
    {
        std::vector<uint8_t> samples(size_t(take) * frame);
        pChannel->m_acmPcm.Read(samples.data(), take * frame);
        if (nglConvertWave(m_pFormat, pTarget, pcm, samples.data(), made) != 0)
            made = 0;
    }
    if (available < need || sourceDone)
    {
        // A remainder smaller than a frame cannot give a sample. Unless it is dropped, m_acmPcm
        // would not become empty and FetchSamples would not see the header as used up.
        if (sourceDone && pChannel->m_acmPcm.GetLength() < frame)
            pChannel->m_acmPcm.Delete();
    }
    return made;
}

uint8_t *NWaveMixingServer::FetchSamples(WAVE_MIXER_CHANNEL *pChannel, int32_t index, uint32_t nStart,
                                         uint32_t *pnCount)
{
    // Delivers up to *pnCount output samples, the preroll first and then newly converted ones,
    // running on from header to header. *pnCount returns the number obtained, which is smaller
    // when the client has no more data. With a negative index the samples are appended to the
    // preroll; otherwise they land at nStart in m_pConverted[index].
    const uint32_t frame = BlockAlign();
    const uint32_t wanted = *pnCount;
    uint32_t delivered = 0;
    uint8_t *target = nullptr;
    if (index < 0)
    {
        target = pChannel->m_preroll.PutBuffer(std::max(wanted * frame, 1u));
        if (target == nullptr)
        {
            *pnCount = 0;
            return nullptr;
        }
    }
    else
    {
        uint8_t *buffer = pChannel->m_pConverted[index];
        // A gap since the last converted sample holds silence, so that a
        // later change of gains finds nothing of the channel there.
        if (nStart > pChannel->m_nConverted[index])
            nglFillWaveSilence(m_pFormat, buffer + size_t(pChannel->m_nConverted[index]) * frame,
                               nStart - pChannel->m_nConverted[index]);
        target = buffer + size_t(nStart) * frame;
        const uint32_t waiting = pChannel->m_preroll.GetLength() / frame;
        const uint32_t take = std::min(waiting, wanted);
        if (take != 0)
            pChannel->m_preroll.Read(target, take * frame);
        // Preroll samples were counted in m_nProduced when they were converted, so they enter
        // delivered but not producedNow.
        delivered = take;
    }
    uint32_t producedNow = 0;
    while (delivered < wanted && pChannel->m_pCurrent != nullptr)
    {
        uint8_t *at = target + size_t(delivered) * frame;
        const uint32_t made = pChannel->m_hAcm != nullptr ? ConvertFromAcm(pChannel, at, wanted - delivered)
                                                          : ConvertFromSource(pChannel, at, wanted - delivered);
        delivered += made;
        producedNow += made;
        const bool usedUp = pChannel->m_hAcm != nullptr
                                ? pChannel->m_nOffset >= pChannel->m_pCurrent->dwBufferLength &&
                                      pChannel->m_acmSource.GetLength() == 0 && pChannel->m_acmPcm.GetLength() == 0
                                : pChannel->m_nOffset >= pChannel->m_pCurrent->dwBufferLength;
        // A loop pass may finish a header and go on with the next, so a short header leaves no
        // gap. A pass that made nothing from an unfinished header means a stalled codec, and the
        // loop ends.
        if (usedUp)
            FinishSourceBuffer(pChannel, producedNow);
        else if (made == 0)
            break;
    }
    // Added after the loop, because FinishSourceBuffer is given producedNow separately and would
    // otherwise count these samples twice.
    pChannel->m_nProduced += producedNow;
    if (index < 0)
        pChannel->m_preroll.CommitBuffer(delivered * frame);
    else
        pChannel->m_nConverted[index] = nStart + delivered;
    *pnCount = delivered;
    return target;
}

// Mixing

void NWaveMixingServer::MixChannelRange(WAVE_MIXER_CHANNEL *pChannel, uint32_t index, uint32_t nFrom, uint32_t nTo)
{
    if (nTo <= nFrom || m_pOutput[index] == nullptr)
        return;
    uint32_t count = nTo - nFrom;
    const uint8_t *samples = FetchSamples(pChannel, static_cast<int32_t>(index), nFrom, &count);
    if (count == 0 || samples == nullptr)
        return;
    // Gains enter at this point and m_pConverted keeps the samples without them. SetChannelVolume
    // and Pause rely on that to replace or take out what was mixed with the old gains.
    const float gains[2] = {pChannel->m_pStream->m_fGainLeft, pChannel->m_pStream->m_fGainRight};
    nglMixWave(m_pFormat, m_pOutput[index] + size_t(nFrom) * BlockAlign(), samples, gains, count);
}

// Mixes the channel into everything prepared from the mix position on: the
// rest of the current buffer and all of the other, or, when the position lies
// beyond the current buffer's mixed part, the other from that far in.
void NWaveMixingServer::MixChannelFrom(WAVE_MIXER_CHANNEL *pChannel, uint32_t nAt)
{
    const uint32_t current = m_iCurrent;
    const uint32_t other = 1 - current;
    // With 24576 samples mixed in the current buffer and 4000 in the other, nAt = 20000 covers
    // 20000 to 24576 and then 0 to 4000 of the other; nAt = 25000 covers 424 to 4000 of the other.
    // What lies beyond is added by later calls of Mix.
    if (nAt < m_nMixed[current])
    {
        MixChannelRange(pChannel, current, nAt, m_nMixed[current]);
        MixChannelRange(pChannel, other, 0, m_nMixed[other]);
    }
    else
        MixChannelRange(pChannel, other, nAt - m_nMixed[current], m_nMixed[other]);
}

void NWaveMixingServer::Mix(uint32_t index, uint32_t nCount)
{
    Lock();
    if (m_pOutput[index] == nullptr || m_nMixed[index] >= m_nBufferSamples)
    {
        Unlock();
        return;
    }
    const uint32_t count = std::min(nCount, m_nBufferSamples - m_nMixed[index]);
    if (count == 0)
    {
        Unlock();
        return;
    }
    const uint32_t from = m_nMixed[index];
    // The new stretch is silenced first, as the buffer still holds old sound and the channels add
    // to what is there. It begins where the last call ended: with 4000 mixed and a count of 2616
    // it is 4000 to 6616.
    nglFillWaveSilence(m_pFormat, m_pOutput[index] + size_t(from) * BlockAlign(), count);
    for (int32_t i = static_cast<int32_t>(m_listChannels.GetSize()) - 1; i >= 0; --i)
    {
        WAVE_MIXER_CHANNEL *channel = m_listChannels.GetAt(static_cast<uint32_t>(i));
        if (channel != nullptr && channel->m_fPaused == 0)
            MixChannelRange(channel, index, from, from + count);
    }
    ReviewDoneBuffers();
    m_nMixed[index] += count;
    Unlock();
}

void NWaveMixingServer::ReviewDoneBuffers()
{
    // The walk goes backwards and checks the index again, since OnBufferDone is client code and
    // may stop channels, which shortens the list.
    for (int32_t i = static_cast<int32_t>(m_listChannels.GetSize()) - 1; i >= 0; --i)
    {
        if (static_cast<uint32_t>(i) >= m_listChannels.GetSize())
            continue;
        WAVE_MIXER_CHANNEL *channel = m_listChannels.GetAt(static_cast<uint32_t>(i));
        NWaveStreamBuffer *client = channel->m_pStream;
        const uint64_t position = GetPosition(client);
        for (uint32_t k = 0; k < channel->m_listDone.GetSize();)
        {
            WAVEHDR *header = channel->m_listDone.GetAt(k);
            // A header goes back in two steps: the review that finds the position at or past its
            // end sets dwUser, and a later review returns it. With an end of 44100, position 44099
            // leaves it and 44100 marks it. The client is called before DeleteBuffer, while the
            // header still exists.
            if (header->dwUser != 0)
            {
                channel->m_listDone.RemoveAt(k);
                client->OnBufferDone(header, header->lpData, header->dwBufferLength);
                DeleteBuffer(header);
                continue;
            }
            const uint64_t end = uint64_t(header->dwLoops) << 32 | header->dwFlags;
            if (position >= end)
                header->dwUser = 1;
            ++k;
        }
        // With no current header and none waiting to be heard the channel leaves the mix. Its
        // object stays with the client, where ReopenChannel can take it up again.
        if (channel->m_bListed && channel->m_pCurrent == nullptr && channel->m_listDone.GetSize() == 0)
        {
            CloseAcm(channel);
            if (channel->m_pDSBuffer != nullptr)
                DSBufferOf(channel->m_pDSBuffer)->Stop();
            RemoveChannel(channel);
        }
    }
}

void NWaveMixingServer::Emit()
{
    // The whole buffer goes out, so callers complete it with Mix first. The finished buffer
    // becomes the one mixed ahead and starts from 0, and m_nTotalSamples grows by a buffer length
    // as m_nRendered returns to 0, so positions run on without a jump.
    const uint32_t finished = m_iCurrent;
    if (m_pStream != nullptr)
        m_pStream->Write(m_pOutput[finished], m_nBufferSamples * BlockAlign());
    m_iCurrent = 1 - finished;
    m_nMixed[finished] = 0;
    for (uint32_t i = 0; i < m_listChannels.GetSize(); ++i)
        m_listChannels.GetAt(i)->m_nConverted[finished] = 0;
    m_nTotalSamples += m_nBufferSamples;
    m_nRendered = 0;
    m_tBufferStart = Now();
}

NSLResult NWaveMixingServer::Render(uint32_t nSamples)
{
    if (m_pStream == nullptr || m_pOutput[0] == nullptr)
        return NSL_RESULT_FAILED;
    Lock();
    while (nSamples != 0)
    {
        // With buffers of 4096 samples, Render(5000) first takes 4096, completes both buffers and
        // emits one; the remaining 904 then set m_nRendered to 904 and mix the other buffer that
        // far. The mix thus stays one buffer ahead of the rendered position.
        const uint32_t n = std::min(nSamples, m_nBufferSamples - m_nRendered);
        m_nRendered += n;
        nSamples -= n;
        const uint32_t current = m_iCurrent;
        const uint32_t other = 1 - current;
        Mix(current, m_nBufferSamples - m_nMixed[current]);
        if (m_nRendered > m_nMixed[other])
            Mix(other, m_nRendered - m_nMixed[other]);
        if (m_nRendered >= m_nBufferSamples)
            Emit();
    }
    Unlock();
    return NSL_RESULT_SUCCESS;
}

uint32_t NWaveMixingServer::GetMixPosition(uint32_t nLeadMs)
{
    // In the stream modes the output advances only through Render, so no lead time is needed and
    // nLeadMs is ignored.
    if (m_mode == modeStream || m_mode == modeSilent)
        return m_nRendered;
    // 50 ms after the buffer's start, with a lead of 100 ms at 44100 Hz, this is 150 * 44100 /
    // 1000 = 6615 before RoundUp8. A start still ahead of the clock reads as negative and gives 0.
    // The result may exceed the current buffer; callers then take the excess as an offset into the
    // other.
    const uint32_t v = (Now() + nLeadMs - m_tBufferStart) * OutputRate() / 1000;
    if (static_cast<int32_t>(v) <= 0)
        return 0;
    return RoundUp8(v);
}

// The unheard part of a channel's converted samples from a mix position:
// up to two (buffer, from, to) ranges, no earlier than the channel's start.
namespace {

struct Range
{
    uint32_t index;
    uint32_t from;
    uint32_t to;
};

} // namespace

static uint32_t UnheardRanges(const WAVE_MIXER_CHANNEL *pChannel, uint32_t nCurrent, uint32_t nBufferSamples,
                              uint64_t nTotal, uint32_t nPosition, Range *pRanges)
{
    const uint32_t other = 1 - nCurrent;
    // The channel's start relative to the current buffer. With buffers of 4096, a start 1000
    // samples in and position 500, the ranges begin at 1000 in the current buffer and 0 in the
    // other; with position 5000 only the other counts, from 904. A range may come out empty or
    // reversed, so callers compare from and to.
    const int64_t startRel = int64_t(pChannel->m_nStart) - int64_t(nTotal);
    uint32_t n = 0;
    if (nPosition < nBufferSamples)
    {
        const uint32_t from =
            static_cast<uint32_t>(std::max<int64_t>(nPosition, std::min<int64_t>(startRel, nBufferSamples)));
        pRanges[n++] = {nCurrent, from, pChannel->m_nConverted[nCurrent]};
        const uint32_t otherFrom =
            static_cast<uint32_t>(std::clamp<int64_t>(startRel - nBufferSamples, 0, nBufferSamples));
        pRanges[n++] = {other, otherFrom, pChannel->m_nConverted[other]};
    }
    else
    {
        const uint32_t from = static_cast<uint32_t>(std::max<int64_t>(
            nPosition - nBufferSamples, std::clamp<int64_t>(startRel - nBufferSamples, 0, nBufferSamples)));
        pRanges[n++] = {other, from, pChannel->m_nConverted[other]};
    }
    return n;
}

// Pause, resume, stop, gains

NSLResult NWaveMixingServer::Stop(NWaveStreamBuffer *pClient)
{
    WAVE_MIXER_CHANNEL *channel = ChannelOf(pClient);
    if (channel == nullptr)
        return NSL_RESULT_SUCCESS;
    if (m_mode != modeDirectSound)
    {
        // Setting the gains to zero takes the client's unheard samples out of the output already
        // mixed. The real gains are put back afterwards, so a later Write plays at the client's
        // own volume.
        const float saved[2] = {pClient->m_fGainLeft, pClient->m_fGainRight};
        const float silent[2] = {0.0f, 0.0f};
        const NSLResult result = SetChannelVolume(pClient, silent);
        pClient->m_fGainLeft = saved[0];
        pClient->m_fGainRight = saved[1];
        if (result != NSL_RESULT_SUCCESS)
            return result;
    }
    Lock();
    // The headers are collected in playing order: finished, current, queued. They all go back to
    // the client, whether they were heard or not.
    std::vector<WAVEHDR *> headers;
    for (uint32_t i = 0; i < channel->m_listDone.GetSize(); ++i)
        headers.push_back(channel->m_listDone.GetAt(i));
    if (channel->m_pCurrent != nullptr)
        headers.push_back(channel->m_pCurrent);
    for (uint32_t i = 0; i < channel->m_listQueued.GetSize(); ++i)
        headers.push_back(channel->m_listQueued.GetAt(i));
    // The lists are emptied before the callbacks, so a call into the server from OnBufferDone
    // finds none of these headers in the channel.
    channel->m_listDone.RemoveAll();
    channel->m_listQueued.RemoveAll();
    channel->m_pCurrent = nullptr;
    for (WAVEHDR *header : headers)
    {
        pClient->OnBufferDone(header, header->lpData, header->dwBufferLength);
        DeleteBuffer(header);
    }
    CloseAcm(channel);
    if (channel->m_pDSBuffer != nullptr)
        DSBufferOf(channel->m_pDSBuffer)->Stop();
    channel->m_preroll.Delete();
    RemoveChannel(channel);
    Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveMixingServer::Pause(NWaveStreamBuffer *pClient)
{
    // Set even when the client has no channel; OpenChannel copies the flag when one is made.
    pClient->m_fPaused = 1;
    Lock();
    WAVE_MIXER_CHANNEL *channel = m_pFormat != nullptr ? ChannelOf(pClient) : nullptr;
    if (channel != nullptr && channel->m_fPaused == 0)
    {
        const uint32_t frame = BlockAlign();
        NStreamBuffer kept;
        if (m_mode == modeDirectSound)
        {
            IDirectSoundBuffer *buffer = DSBufferOf(channel->m_pDSBuffer);
            DWORD play = 0;
            DWORD write = 0;
            buffer->GetCurrentPosition(&play, &write);
            buffer->Stop();
            const uint32_t halfBytes = m_nBufferSamples * frame;
            const uint32_t half = halfBytes != 0 ? std::min<uint32_t>(play / halfBytes, 1) : 0;
            // After play has wrapped into half 0 and before Update has refilled half 1, m_nBase is
            // still one round behind and two buffer lengths are added. With 4096 samples per half,
            // base 0 and play at sample 100 the position is 8292.
            channel->m_nSavedPosition =
                channel->m_nBase + play / frame +
                (half != channel->m_iFillHalf && channel->m_iFillHalf == 1 ? 2ull * m_nBufferSamples : 0);
            const uint32_t at = (play - half * halfBytes) / frame;
            if (channel->m_nConverted[half] > at)
                kept.Write(channel->m_pConverted[half] + size_t(at) * frame,
                           (channel->m_nConverted[half] - at) * frame);
            const uint32_t other = 1 - half;
            // The other half holds sound still to come only while playback is in the half that is
            // to be refilled next. Otherwise it has just been played, and keeping it would repeat
            // it.
            if (half == channel->m_iFillHalf && channel->m_nConverted[other] != 0)
                kept.Write(channel->m_pConverted[other], channel->m_nConverted[other] * frame);
            channel->m_nConverted[0] = channel->m_nConverted[1] = 0;
        }
        else
        {
            // Samples before this point are left to play out, since the device may already be
            // reading them; the saved position is counted to the same point, so the channel
            // resumes where its sound ends.
            const uint32_t at = GetMixPosition(kLeadMs);
            const int64_t saved = int64_t(m_nTotalSamples) + at - int64_t(channel->m_nStart);
            channel->m_nSavedPosition = saved > 0 ? uint64_t(saved) : 0;
            Range ranges[2];
            const uint32_t n = UnheardRanges(channel, m_iCurrent, m_nBufferSamples, m_nTotalSamples, at, ranges);
            const float gains[2] = {pClient->m_fGainLeft, pClient->m_fGainRight};
            const float silent[2] = {0.0f, 0.0f};
            for (uint32_t r = 0; r < n; ++r)
            {
                const Range &range = ranges[r];
                if (range.to <= range.from)
                    continue;
                const uint8_t *samples = channel->m_pConverted[range.index] + size_t(range.from) * frame;
                // Silent as new gains against the client's gains as old ones takes the channel's
                // share out of the output. The unscaled samples are kept in playing order, current
                // buffer first.
                nglRemixWave(m_pFormat, m_pOutput[range.index] + size_t(range.from) * frame, samples, silent, gains,
                             range.to - range.from);
                kept.Write(samples, (range.to - range.from) * frame);
                // Pulled back so that the samples just taken out no longer count as mixed; a later
                // change of gains would otherwise take them out again.
                channel->m_nConverted[range.index] = range.from;
            }
        }
        // The unheard samples come first when the channel resumes, then
        // what was waiting in the preroll.
        std::vector<uint8_t> rest(channel->m_preroll.GetLength());
        channel->m_preroll.Read(rest.data(), static_cast<uint32_t>(rest.size()));
        if (!rest.empty())
            kept.Write(rest.data(), static_cast<uint32_t>(rest.size()));
        channel->m_preroll.Delete();
        std::vector<uint8_t> all(kept.GetLength());
        kept.Read(all.data(), static_cast<uint32_t>(all.size()));
        if (!all.empty())
            channel->m_preroll.Write(all.data(), static_cast<uint32_t>(all.size()));
        channel->m_fPaused = 1;
    }
    Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveMixingServer::Resume(NWaveStreamBuffer *pClient)
{
    pClient->m_fPaused = 0;
    Lock();
    WAVE_MIXER_CHANNEL *channel = m_pFormat != nullptr ? ChannelOf(pClient) : nullptr;
    if (channel != nullptr && channel->m_fPaused != 0)
    {
        channel->m_fPaused = 0;
        if (m_mode == modeDirectSound)
        {
            StartDSChannel(channel);
        }
        else
        {
            const uint32_t at = GetMixPosition(kLeadMs);
            // Chosen so that GetPosition goes on from the saved value. With a total of 0, at =
            // 1000 and 5000 saved, the start is -4000 as a signed number, and 1000 + 4000 gives
            // 5000 again.
            channel->m_nStart = m_nTotalSamples + at - channel->m_nSavedPosition;
            const uint32_t current = m_iCurrent;
            const uint32_t other = 1 - current;
            // Converted samples from the mix position on are forgotten. FetchSamples then fills
            // any gap before it with silence and takes the kept samples from the preroll.
            channel->m_nConverted[current] = std::min(channel->m_nConverted[current], at);
            channel->m_nConverted[other] = 0;
            MixChannelFrom(channel, at);
        }
    }
    Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveMixingServer::SetChannelVolume(NWaveStreamBuffer *pClient, const float pfGains[2])
{
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    Lock();
    WAVE_MIXER_CHANNEL *channel = ChannelOf(pClient);
    if (channel != nullptr && m_mode == modeDirectSound)
    {
        pClient->m_fGainLeft = pfGains[0];
        pClient->m_fGainRight = pfGains[1];
        ApplyVolume(channel);
    }
    else if (channel != nullptr && channel->m_fPaused == 0)
    {
        // The change is heard after the lead time: samples before this position keep the old
        // gains, those after it are remixed from the unscaled copy. A paused channel needs no
        // remixing, as its samples wait in the preroll and get the gains on Resume.
        const uint32_t at = GetMixPosition(kLeadMs);
        Range ranges[2];
        const uint32_t n = UnheardRanges(channel, m_iCurrent, m_nBufferSamples, m_nTotalSamples, at, ranges);
        const float old[2] = {pClient->m_fGainLeft, pClient->m_fGainRight};
        const uint32_t frame = BlockAlign();
        for (uint32_t r = 0; r < n; ++r)
        {
            const Range &range = ranges[r];
            if (range.to > range.from)
                nglRemixWave(m_pFormat, m_pOutput[range.index] + size_t(range.from) * frame,
                             channel->m_pConverted[range.index] + size_t(range.from) * frame, pfGains, old,
                             range.to - range.from);
        }
    }
    // Stored after the remix, which needs the old gains to know what to take out. Without a
    // channel this is all that happens, and the next start uses them.
    pClient->m_fGainLeft = pfGains[0];
    pClient->m_fGainRight = pfGains[1];
    Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveMixingServer::SetVolume(const uint32_t pnVolume[2])
{
    Lock();
    m_nVolumeLeft = std::min<uint32_t>(pnVolume[0], 0xFFFF);
    m_nVolumeRight = std::min<uint32_t>(pnVolume[1], 0xFFFF);
    if (m_mode == modeDirectSound)
    {
        for (uint32_t i = 0; i < m_listChannels.GetSize(); ++i)
            ApplyVolume(m_listChannels.GetAt(i));
    }
    else if (m_mode == modeWaveOut && m_pFormat != nullptr)
    {
        // The left volume goes in the low word and the right in the high word: 0x8000 and 0xFFFF
        // give 0xFFFF8000. In the stream modes the values are only stored here.
        waveOutSetVolume(static_cast<HWAVEOUT>(m_hWaveOut), m_nVolumeLeft | (m_nVolumeRight << 16));
    }
    Unlock();
    return NSL_RESULT_SUCCESS;
}

uint64_t NWaveMixingServer::GetPosition(NWaveStreamBuffer *pClient)
{
    if (m_pFormat == nullptr)
        return 0;
    Lock();
    WAVE_MIXER_CHANNEL *channel = ChannelOf(pClient);
    uint64_t position = 0;
    if (channel != nullptr)
    {
        if (channel->m_fPaused != 0)
        {
            position = channel->m_nSavedPosition;
        }
        else if (m_mode == modeDirectSound)
        {
            position = GetChannelPosition(channel);
        }
        else
        {
            uint64_t into = m_nRendered;
            // While the device is paused the moment of pausing stands in for the clock, so the
            // position holds still. In the stream modes m_nRendered is used as it is.
            if (m_mode == modeWaveOut)
                into = uint64_t(uint32_t((m_tPaused != 0 ? m_tPaused : Now()) - m_tBufferStart)) * OutputRate() / 1000;
            const int64_t value = int64_t(into + m_nTotalSamples) - int64_t(channel->m_nStart);
            position = value > 0 ? uint64_t(value) : 0;
        }
        // From output samples to the source's rate: 22050 output samples at 44100 Hz are 11025
        // samples of a 22050 Hz source.
        position = position * AsFormat(channel->m_format)->nSamplesPerSec / OutputRate();
    }
    Unlock();
    return position;
}

NSLResult NWaveMixingServer::PauseDevice()
{
    if (m_mode == modeDirectSound)
    {
        if (m_pDSPrimary != nullptr)
            DSBufferOf(m_pDSPrimary)->Stop();
        return NSL_RESULT_SUCCESS;
    }
    if (m_mode == modeStream || m_mode == modeSilent)
        return NSL_RESULT_SUCCESS;
    if (m_tPaused == 0)
    {
        // 0 means not paused, so a clock reading of exactly 0 is stored as 1. A second pause keeps
        // the first moment.
        m_tPaused = Now();
        if (m_tPaused == 0)
            m_tPaused = 1;
    }
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    if (waveOutPause(static_cast<HWAVEOUT>(m_hWaveOut)) != MMSYSERR_NOERROR)
        return NSL_RESULT_FAILED;
    m_fPaused = true;
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveMixingServer::RestartDevice()
{
    if (m_mode == modeDirectSound)
    {
        if (m_pDSPrimary != nullptr)
            DSBufferOf(m_pDSPrimary)->Play(0, 0, DSBPLAY_LOOPING);
        return NSL_RESULT_SUCCESS;
    }
    if (m_mode == modeStream || m_mode == modeSilent)
        return NSL_RESULT_SUCCESS;
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    if (m_fPaused)
    {
        if (waveOutRestart(static_cast<HWAVEOUT>(m_hWaveOut)) != MMSYSERR_NOERROR)
            return NSL_RESULT_FAILED;
        m_fPaused = false;
    }
    if (m_tPaused != 0)
    {
        // The buffer's start moves on by the length of the pause. Started at 5000, paused at 5200
        // and restarted at 6200, it becomes 6000, and 200 ms count as played, as before the pause.
        m_tBufferStart += Now() - m_tPaused;
        m_tPaused = 0;
    }
    return NSL_RESULT_SUCCESS;
}

// The server's thread and the output buffers coming back

uint32_t NWaveMixingServer::ThreadProc()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    m_idTimer = SetTimer(nullptr, 0, m_nPeriod, nullptr);
    // The timer is the thread's own; after the loop the server may already
    // be gone (closed from a client's callback on this thread).
    const UINT_PTR timer = m_idTimer;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
    {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr)
        {
            Update();
            if (m_mode == modeWaveOut && m_hdrOutput[0] != nullptr)
            {
                Lock();
                WAVEHDR *current = m_hdrOutput[m_iCurrent];
                // m_nTimerState tells how returned buffers are noticed: 0 not yet known, 1 by
                // message, -1 by polling WHDR_DONE here. If both headers are done before any
                // message was handled, polling takes over until the server is closed or opened
                // again.
                if (m_nTimerState == -1)
                {
                    if ((current->dwFlags & WHDR_DONE) != 0)
                        OnBufferDone(current);
                }
                else if (m_nTimerState == 0 && (m_hdrOutput[0]->dwFlags & WHDR_DONE) != 0 &&
                         (m_hdrOutput[1]->dwFlags & WHDR_DONE) != 0)
                {
                    OnBufferDone(current);
                    m_nTimerState = -1;
                }
                Unlock();
            }
        }
        else if (msg.message == kBufferDoneMessage && msg.hwnd == nullptr)
        {
            // Once polling has taken over, messages are ignored; acting on both would swap the
            // buffers twice for one return.
            if (m_nTimerState != -1)
            {
                OnBufferDone(reinterpret_cast<WAVEHDR *>(msg.wParam));
                m_nTimerState = 1;
            }
        }
        else
        {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (timer != 0)
        KillTimer(nullptr, timer);
    return 0;
}

void NWaveMixingServer::OnBufferDone(WAVEHDR *pHeader)
{
    Lock();
    int32_t k = -1;
    if (pHeader != nullptr && pHeader == m_hdrOutput[0])
        k = 0;
    else if (pHeader != nullptr && pHeader == m_hdrOutput[1])
        k = 1;
    // A header that is neither output buffer (a stray or late message) is
    // not ours to act on.
    if (k < 0)
    {
        Unlock();
        return;
    }
    const uint32_t back = static_cast<uint32_t>(k);
    // The other buffer is the one now playing. The returned one starts again at 0 for the mixer
    // and for every channel alike, or FetchSamples would take its old samples for current ones.
    m_iCurrent = 1 - back;
    m_nMixed[back] = 0;
    for (uint32_t i = 0; i < m_listChannels.GetSize(); ++i)
        m_listChannels.GetAt(i)->m_nConverted[back] = 0;
    if (m_mode == modeWaveOut && m_pFormat != nullptr)
    {
        // The buffer now playing is completed first, since its unmixed rest is needed sooner than
        // anything in the returned one.
        Mix(m_iCurrent, m_nBufferSamples - m_nMixed[m_iCurrent]);
        HWAVEOUT handle = static_cast<HWAVEOUT>(m_hWaveOut);
        if (waveOutUnprepareHeader(handle, pHeader, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
        {
            // If unpreparing fails the header is rebuilt from nothing, so no old flags are carried
            // into the next prepare.
            std::memset(pHeader, 0, sizeof(WAVEHDR));
            pHeader->lpData = reinterpret_cast<LPSTR>(m_pOutput[back]);
            pHeader->dwBufferLength = m_nBufferSamples * BlockAlign();
        }
        waveOutPrepareHeader(handle, pHeader, sizeof(WAVEHDR));
        // Queued with its old contents, which are overwritten while it waits behind the playing
        // buffer: a lead's length just below, the rest by Update as the clock advances.
        waveOutWrite(handle, pHeader, sizeof(WAVEHDR));
        m_nTotalSamples += m_nBufferSamples;
        m_tBufferStart = Now();
        const uint32_t ahead = std::min(m_nBufferSamples, RoundUp8(kLeadMs * OutputRate() / 1000));
        if (ahead != 0)
            Mix(back, ahead);
    }
    else
    {
        // Closing, or not playing through waveOut: the buffer is only counted, and the second one
        // to come back releases the wait in Close.
        m_fReturned[back] = 1;
        if (m_fReturned[0] != 0 && m_fReturned[1] != 0)
            SetEvent(m_hDone);
    }
    Unlock();
}

void NWaveMixingServer::Update()
{
    Lock();
    if (m_mode == modeWaveOut || m_mode == modeStream || m_mode == modeSilent)
    {
        if (m_pOutput[0] != nullptr)
        {
            const uint32_t current = m_iCurrent;
            const uint32_t other = 1 - current;
            // The current buffer is completed, and the other is mixed as far as playback has come
            // in the current one, plus the lead. Mixing stays more than a buffer ahead without
            // converting everything at once.
            Mix(current, m_nBufferSamples - m_nMixed[current]);
            const uint32_t target = std::min(m_nBufferSamples, RoundUp8(GetMixPosition(kLeadMs)));
            if (target > m_nMixed[other])
                Mix(other, target - m_nMixed[other]);
        }
    }
    else if (m_mode == modeDirectSound)
    {
        DWORD status = 0;
        if (m_pDSPrimary != nullptr && SUCCEEDED(DSBufferOf(m_pDSPrimary)->GetStatus(&status)) &&
            (status & DSBSTATUS_BUFFERLOST) != 0)
            DSBufferOf(m_pDSPrimary)->Restore();
        const uint32_t halfBytes = m_nBufferSamples * BlockAlign();
        for (uint32_t i = 0; i < m_listChannels.GetSize(); ++i)
        {
            WAVE_MIXER_CHANNEL *channel = m_listChannels.GetAt(i);
            IDirectSoundBuffer *buffer = DSBufferOf(channel->m_pDSBuffer);
            if (buffer == nullptr || channel->m_fPaused != 0)
                continue;
            status = 0;
            if (SUCCEEDED(buffer->GetStatus(&status)) && (status & DSBSTATUS_BUFFERLOST) != 0 &&
                FAILED(buffer->Restore()))
                continue;
            DWORD play = 0;
            DWORD write = 0;
            buffer->GetCurrentPosition(&play, &write);
            const uint32_t half = halfBytes != 0 ? std::min<uint32_t>(play / halfBytes, 1) : 0;
            // m_iFillHalf is the half that playback was last seen in. Once play has moved on, that
            // half is free and gets the samples for the next round: with halves of 16384 bytes and
            // play at 20000, half 0 is refilled.
            if (half != channel->m_iFillHalf)
            {
                FillHalf(channel, channel->m_iFillHalf);
                // Refilling half 1 means that play has gone back to the start, so one full round
                // of two buffer lengths is added to the base.
                if (channel->m_iFillHalf == 1)
                    channel->m_nBase += 2ull * m_nBufferSamples;
                channel->m_iFillHalf = 1 - channel->m_iFillHalf;
            }
        }
        ReviewDoneBuffers();
    }
    Unlock();
}

// DirectSound channels

void NWaveMixingServer::ComputeVolumeAndPan(double fLeft, double fRight, long *pnVolume, long *pnPan)
{
    // Volume is in hundredths of a decibel and follows the louder side; pan then lowers the
    // quieter one. A louder gain of 0.5 gives 2000 * log10(0.5), cut to -602. Gains above 1 are
    // limited to 0, since DirectSound can only attenuate.
    const double louder = std::max(fLeft, fRight);
    const double quieter = std::min(fLeft, fRight);
    if (louder < 1e-6)
    {
        *pnVolume = -10000;
        *pnPan = 0;
        return;
    }
    *pnVolume = static_cast<long>(std::clamp(2000.0 * std::log10(louder), -10000.0, 0.0));
    if (fLeft == fRight)
    {
        *pnPan = 0;
        return;
    }
    const double ratio = quieter / louder;
    // Left 1.0 and right 0.5 give a ratio of 0.5 and a pan of -602; a negative pan lowers the
    // right side. A ratio near 0 takes the limit directly, as its logarithm has no usable value.
    const double magnitude = ratio < 1e-6 ? 10000.0 : std::min(-2000.0 * std::log10(ratio), 10000.0);
    *pnPan = static_cast<long>(fLeft > fRight ? -magnitude : magnitude);
}

void NWaveMixingServer::ApplyVolume(WAVE_MIXER_CHANNEL *pChannel)
{
    if (pChannel->m_pDSBuffer == nullptr)
        return;
    // The server's volume and the client's gain are multiplied: 0x8000 of 65535 with a gain of 0.5
    // is about 0.25, or -1204 when both sides are equal.
    const double left = double(m_nVolumeLeft) * pChannel->m_pStream->m_fGainLeft / 65535.0;
    const double right = double(m_nVolumeRight) * pChannel->m_pStream->m_fGainRight / 65535.0;
    long volume = 0;
    long pan = 0;
    ComputeVolumeAndPan(left, right, &volume, &pan);
    DSBufferOf(pChannel->m_pDSBuffer)->SetVolume(volume);
    DSBufferOf(pChannel->m_pDSBuffer)->SetPan(pan);
}

bool NWaveMixingServer::FillHalf(WAVE_MIXER_CHANNEL *pChannel, uint32_t nHalf)
{
    IDirectSoundBuffer *buffer = DSBufferOf(pChannel->m_pDSBuffer);
    const uint32_t frame = BlockAlign();
    pChannel->m_nConverted[nHalf] = 0;
    uint32_t count = m_nBufferSamples;
    const uint8_t *samples = FetchSamples(pChannel, static_cast<int32_t>(nHalf), 0, &count);
    void *part1 = nullptr;
    void *part2 = nullptr;
    DWORD bytes1 = 0;
    DWORD bytes2 = 0;
    const uint32_t halfBytes = m_nBufferSamples * frame;
    // A half lies within the buffer, so the locked region does not wrap round its end and part1
    // covers it.
    if (buffer == nullptr || FAILED(buffer->Lock(nHalf * halfBytes, halfBytes, &part1, &bytes1, &part2, &bytes2, 0)))
        return false;
    const uint32_t copy = std::min<uint32_t>(count * frame, bytes1);
    if (copy != 0 && samples != nullptr)
        std::memcpy(part1, samples, copy);
    // What the channel could not fill becomes silence, or the loop would play old sound again.
    // 8-bit PCM is unsigned with its middle at 0x80; 16-bit silence is 0.
    if (bytes1 > copy)
        std::memset(static_cast<uint8_t *>(part1) + copy, m_pFormat->wBitsPerSample == 8 ? 0x80 : 0, bytes1 - copy);
    buffer->Unlock(part1, bytes1, part2, bytes2);
    return count == m_nBufferSamples;
}

void NWaveMixingServer::StartDSChannel(WAVE_MIXER_CHANNEL *pChannel)
{
    // Both halves are filled before playing starts at byte 0. After a pause the preroll supplies
    // the unheard samples first, and m_nBase goes on from the saved position, so play / frame can
    // simply be added to it.
    ApplyVolume(pChannel);
    FillHalf(pChannel, 0);
    FillHalf(pChannel, 1);
    pChannel->m_nBase = pChannel->m_nSavedPosition;
    pChannel->m_iFillHalf = 0;
    IDirectSoundBuffer *buffer = DSBufferOf(pChannel->m_pDSBuffer);
    if (buffer != nullptr)
    {
        buffer->SetCurrentPosition(0);
        buffer->Play(0, 0, DSBPLAY_LOOPING);
    }
}

uint64_t NWaveMixingServer::GetChannelPosition(WAVE_MIXER_CHANNEL *pChannel)
{
    IDirectSoundBuffer *buffer = DSBufferOf(pChannel->m_pDSBuffer);
    if (buffer == nullptr)
        return pChannel->m_nBase;
    DWORD play = 0;
    DWORD write = 0;
    buffer->GetCurrentPosition(&play, &write);
    const uint32_t frame = BlockAlign();
    const uint32_t halfBytes = m_nBufferSamples * frame;
    const uint32_t half = halfBytes != 0 ? std::min<uint32_t>(play / halfBytes, 1) : 0;
    // Play in half 0 while half 1 is still due for refilling means that the buffer has wrapped but
    // Update has not yet raised m_nBase; the missing round is added here, so the position does not
    // jump back.
    return pChannel->m_nBase + play / frame + (half < pChannel->m_iFillHalf ? 2ull * m_nBufferSamples : 0);
}
