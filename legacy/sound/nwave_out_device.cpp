/*
 * Plays wave buffers through one waveOut device. Open copies the format, starts a private thread
 * and opens the device with that thread's id as its callback data. The driver's callback only
 * posts a message to the thread, whose loop then calls OnBufferDone; there the client is asked for
 * another buffer, which is queued before the finished one is handed back. Headers enter and leave
 * the list under the device's lock, and a non-null m_pFormat is what counts as open. Closing runs
 * in a fixed order: reset, remaining headers, wave handle, format, and last the thread.
 */
#include "legacy/sound/nwave_out_device.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "base/qvx_library.h"
#include "legacy/sound/nwave_sound.h"

#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NWaveOutDevice, NSLObject)

static_assert(sizeof(CRITICAL_SECTION) <= 24, "the lock fits its slot");

namespace {

CRITICAL_SECTION *LockOf(unsigned char *slot)
{
    return reinterpret_cast<CRITICAL_SECTION *>(slot);
}

// Shared by the whole process, so it affects the next Open of each device, not of one alone.
int g_nFirstOpenAttempt = 0;

} // namespace

void NWaveOutDevice::SetFirstOpenAttempt(int nAttempt)
{
    // The clamp keeps the value a valid index into Open's four attempts: -1 becomes 0 and 7
    // becomes 3, so the loop there runs at least once.
    g_nFirstOpenAttempt = nAttempt < 0 ? 0 : nAttempt > 3 ? 3 : nAttempt;
}

// 0xFFFFFFFF in both volumes means that no master volume has been set; Open then adopts the one
// the device already has.
NWaveOutDevice::NWaveOutDevice()
    : m_pFormat(nullptr), m_hWaveOut(nullptr), m_hThread(nullptr), m_idThread(0), m_hReady(nullptr),
      m_nSavedVolumeLeft(0), m_nSavedVolumeRight(0), m_nVolumeLeft(0xFFFFFFFF), m_nVolumeRight(0xFFFFFFFF),
      m_fPaused(false)
{
    InitializeCriticalSection(LockOf(m_csLock));
}

NWaveOutDevice::~NWaveOutDevice()
{
    // By now a derived part is already destroyed, so virtual calls made below Close, such as
    // DeleteBuffer, also end in this class. The lock is deleted last because closing still enters
    // it.
    NWaveOutDevice::Close();
    DeleteCriticalSection(LockOf(m_csLock));
}

const char *NWaveOutDevice::OpenFailedMessage()
{
    return "音声出力デバイスを開けませんでした。";
}

const char *NWaveOutDevice::NotOpenMessage()
{
    return "音声出力デバイスが開かれていません。";
}

const char *NWaveOutDevice::BadBufferMessage()
{
    return "不正な音声バッファハンドルが指定されました。";
}

void NWaveOutDevice::Lock()
{
    EnterCriticalSection(LockOf(m_csLock));
}

void NWaveOutDevice::Unlock()
{
    LeaveCriticalSection(LockOf(m_csLock));
}

tWAVEFORMATEX *NWaveOutDevice::CopyFormat(const tWAVEFORMATEX *pFormat)
{
    if (pFormat == nullptr)
        return nullptr;
    // The base structure takes 18 bytes and cbSize counts what follows it, so a cbSize of 32 gives
    // 50. For PCM nothing past byte 16 is read, so a caller may pass a block that ends before
    // cbSize.
    const uint32_t bytes = pFormat->wFormatTag == WAVE_FORMAT_PCM ? 18u : 18u + pFormat->cbSize;
    auto *copy = static_cast<WAVEFORMATEX *>(nslHeapAllocate(nullptr, bytes, NSL_HEAP_ZERO_FILL));
    if (copy == nullptr)
        return nullptr;
    // A PCM format is copied as its 16 bytes and a cbSize of 0, whatever
    // the caller's cbSize says.
    std::memcpy(copy, pFormat, pFormat->wFormatTag == WAVE_FORMAT_PCM ? 16u : bytes);
    if (pFormat->wFormatTag == WAVE_FORMAT_PCM)
        copy->cbSize = 0;
    return copy;
}

// StopThread clears the handle even when it runs on the thread itself, and from then on this
// answers false there too.
bool NWaveOutDevice::IsCallbackThread() const
{
    return m_hThread != nullptr && GetCurrentThreadId() == m_idThread;
}

unsigned long __stdcall NWaveOutDevice::ThreadEntry(void *pDevice)
{
    // An exception that left a thread procedure would end the whole process.
    try
    {
        static_cast<NWaveOutDevice *>(pDevice)->RunThread();
    }
    catch (...)
    {
        // The thread ends; the device's Close still finds it gone.
    }
    return 0;
}

void NWaveOutDevice::RunThread()
{
    qvxInitializeTask();
    MSG msg;
    // A thread has no message queue until it first uses one, and posting to it fails before that.
    // The peek creates the queue, so it has to come before the ready event is set.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    SetEvent(m_hReady);
    ThreadProc();
    qvxCloseTask();
}

bool NWaveOutDevice::StartThread()
{
    m_hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hReady == nullptr)
        return false;
    DWORD id = 0;
    m_hThread = CreateThread(nullptr, 0, ThreadEntry, this, 0, &id);
    // The event created above stays open on this path; Open follows a failure with StopThread,
    // which closes it.
    if (m_hThread == nullptr)
        return false;
    m_idThread = id;
    // After this wait the thread id can be given to the driver, since a message posted to it will
    // find a queue.
    WaitForSingleObject(m_hReady, INFINITE);
    return true;
}

void NWaveOutDevice::StopThread()
{
    if (m_hThread != nullptr)
    {
        PostThreadMessageW(m_idThread, WM_QUIT, 0, 0);
        // On its own thread the call only asks the loop to end: the loop
        // leaves after the message it is inside and touches nothing of the
        // device after ThreadProc.  From any other thread the wait has no
        // time-out, so that nothing is freed under a client's callback.
        if (GetCurrentThreadId() != m_idThread)
            WaitForSingleObject(m_hThread, INFINITE);
        // Closing the handle does not end the thread. When the call comes from the thread itself,
        // it runs on until its loop reads the WM_QUIT.
        CloseHandle(m_hThread);
        m_hThread = nullptr;
        m_idThread = 0;
    }
    if (m_hReady != nullptr)
    {
        CloseHandle(m_hReady);
        m_hReady = nullptr;
    }
}

void __stdcall NWaveOutDevice::WaveOutCallback(void *, uint32_t uMessage, uintptr_t dwInstance, uintptr_t dwParam1,
                                               uintptr_t)
{
    // The driver calls this on a thread of its own, where calling waveOut functions can deadlock,
    // so the work is passed on by message. dwInstance is the thread id given to waveOutOpen and
    // dwParam1 the finished header; the device object itself is not touched.
    if (uMessage == WOM_DONE)
        PostThreadMessageW(static_cast<DWORD>(dwInstance), kBufferDoneMessage, static_cast<WPARAM>(dwParam1), 0);
}

NSLResult NWaveOutDevice::Open(const tWAVEFORMATEX *pFormat)
{
    // Opening an open device closes it first. That frees the old format, so pFormat must not be
    // the pointer returned by GetFormat.
    Close();
    m_pFormat = CopyFormat(pFormat);
    if (m_pFormat == nullptr)
        return NSL_RESULT_FAILED;
    if (!StartThread())
    {
        nslHeapFree(nullptr, m_pFormat, 0);
        m_pFormat = nullptr;
        StopThread();
        return NSL_RESULT_FAILED;
    }
    // First with a callback, then with a callback and synchronous drivers allowed, then both again
    // without a callback. The loop moves on only when the device opened but its volume could not
    // be read; when neither the mapper nor a single device opens, Open fails at once.
    static const DWORD kAttemptFlags[4] = {CALLBACK_FUNCTION, CALLBACK_FUNCTION | WAVE_ALLOWSYNC, 0, WAVE_ALLOWSYNC};
    for (int attempt = g_nFirstOpenAttempt; attempt < 4; ++attempt)
    {
        const DWORD flags = kAttemptFlags[attempt];
        const DWORD_PTR callback = (flags & CALLBACK_FUNCTION) != 0 ? reinterpret_cast<DWORD_PTR>(&WaveOutCallback) : 0;
        HWAVEOUT handle = nullptr;
        MMRESULT mr = waveOutOpen(&handle, WAVE_MAPPER, m_pFormat, callback, m_idThread, flags);
        if (mr != MMSYSERR_NOERROR)
        {
            const UINT devices = waveOutGetNumDevs();
            // The mapper refused the format, so the devices are tried by number and the first that
            // accepts it is kept; with three devices these are 0, 1 and 2.
            for (UINT id = 0; id < devices && mr != MMSYSERR_NOERROR; ++id)
                mr = waveOutOpen(&handle, id, m_pFormat, callback, m_idThread, flags);
            if (mr != MMSYSERR_NOERROR)
            {
                nslHeapFree(nullptr, m_pFormat, 0);
                m_pFormat = nullptr;
                StopThread();
                return nslResultFromText(OpenFailedMessage());
            }
        }
        m_hWaveOut = handle;
        DWORD volume = 0;
        if (waveOutGetVolume(handle, &volume) == MMSYSERR_NOERROR)
        {
            // The low word is the left channel and the high word the right: 0x8000FFFF gives left
            // 0xFFFF and right 0x8000. CloseDevice puts these values back.
            m_nSavedVolumeLeft = volume & 0xFFFF;
            m_nSavedVolumeRight = volume >> 16;
            if (m_nVolumeLeft == 0xFFFFFFFF && m_nVolumeRight == 0xFFFFFFFF)
            {
                m_nVolumeLeft = m_nSavedVolumeLeft;
                m_nVolumeRight = m_nSavedVolumeRight;
            }
            else
            {
                // A master volume set before, or kept from an earlier Open, is applied to the new
                // handle, so it survives reopening.
                waveOutSetVolume(handle, (m_nVolumeLeft & 0xFFFF) | (m_nVolumeRight << 16));
            }
            m_fPaused = false;
            return NSL_RESULT_SUCCESS;
        }
        nslTrace("m_hWaveOut = %08X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
        // After the last attempt the device is kept even though its volume cannot be read.
        if (attempt == 3)
        {
            m_fPaused = false;
            return NSL_RESULT_SUCCESS;
        }
        waveOutClose(handle);
        m_hWaveOut = nullptr;
    }
    return NSL_RESULT_SUCCESS;
}

void NWaveOutDevice::CloseDevice()
{
    if (m_pFormat != nullptr)
    {
        Lock();
        HWAVEOUT handle = static_cast<HWAVEOUT>(m_hWaveOut);
        if (handle != nullptr)
        {
            // The reset makes the driver give back its queued headers. It has to come before they
            // are deleted, because a header that is still queued cannot be unprepared.
            waveOutReset(handle);
            waveOutSetVolume(handle, (m_nSavedVolumeLeft & 0xFFFF) | (m_nSavedVolumeRight << 16));
        }
        // Each DeleteBuffer shortens the list, so it is walked from the end; with an empty list
        // the signed index starts at -1 and the body is skipped. DeleteBuffer refuses to work
        // without m_pFormat, so the format is cleared only afterwards. It enters the lock again,
        // which a critical section allows its owner.
        for (int32_t i = static_cast<int32_t>(m_listHeaders.GetSize()) - 1; i >= 0; --i)
        {
            WAVEHDR *header = m_listHeaders.GetAt(static_cast<uint32_t>(i));
            nslTrace("警告： 解放されていない音声出力バッファがあります。(%08XH)\n",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(header)));
            DeleteBuffer(header);
        }
        if (handle != nullptr)
            waveOutClose(handle);
        m_hWaveOut = nullptr;
        nslHeapFree(nullptr, m_pFormat, 0);
        m_pFormat = nullptr;
        Unlock();
    }
    // Called after Unlock: the thread may be waiting for the lock in OnBufferDone, and waiting for
    // the thread while holding it would never end.
    StopThread();
}

NSLResult NWaveOutDevice::Close()
{
    CloseDevice();
    return NSL_RESULT_SUCCESS;
}

WAVEHDR *NWaveOutDevice::AddHeader(NWaveStreamBuffer *pClient, const void *pData, uint32_t nLength, bool bPrepare)
{
    // The client's memory is its own contract: only a null pointer with a
    // length and absurd lengths are refused, without reading the memory.
    if (m_pFormat == nullptr || (pData == nullptr && nLength != 0) || nLength > kMaxBufferBytes)
        return nullptr;
    auto *header = static_cast<WAVEHDR *>(nslHeapAllocate(nullptr, sizeof(WAVEHDR), NSL_HEAP_ZERO_FILL));
    if (header == nullptr)
        return nullptr;
    // The header points straight into the client's memory, which must stay valid until the header
    // is deleted.
    header->lpData = static_cast<LPSTR>(const_cast<void *>(pData));
    header->dwBufferLength = nLength;
    header->dwBytesRecorded = nLength;
    // OnBufferDone and SetVolume find the client again through this field.
    header->dwUser = reinterpret_cast<DWORD_PTR>(pClient);
    Lock();
    const bool prepare = bPrepare && m_hWaveOut != nullptr;
    if (prepare)
        waveOutPrepareHeader(static_cast<HWAVEOUT>(m_hWaveOut), header, sizeof(WAVEHDR));
    // When the list cannot take the header, the steps are undone in reverse, as the driver must
    // let go of it before its memory is freed.
    if (m_listHeaders.Add(header) < 0)
    {
        if (prepare)
            waveOutUnprepareHeader(static_cast<HWAVEOUT>(m_hWaveOut), header, sizeof(WAVEHDR));
        nslHeapFree(nullptr, header, 0);
        header = nullptr;
    }
    Unlock();
    return header;
}

bool NWaveOutDevice::RemoveHeader(WAVEHDR *pHeader, bool bUnprepare)
{
    Lock();
    // Only the pointer is compared, so a header that is foreign or already freed is turned down
    // without being read.
    const int32_t index = pHeader != nullptr ? m_listHeaders.Find(pHeader) : -1;
    if (index >= 0)
    {
        if (bUnprepare && m_hWaveOut != nullptr)
            waveOutUnprepareHeader(static_cast<HWAVEOUT>(m_hWaveOut), pHeader, sizeof(WAVEHDR));
        m_listHeaders.RemoveAt(static_cast<uint32_t>(index));
        nslHeapFree(nullptr, pHeader, 0);
    }
    Unlock();
    return index >= 0;
}

WAVEHDR *NWaveOutDevice::CreateBuffer(NWaveStreamBuffer *pClient, const void *pData, uint32_t nLength)
{
    return AddHeader(pClient, pData, nLength, true);
}

NSLResult NWaveOutDevice::DeleteBuffer(WAVEHDR *pHeader)
{
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    return RemoveHeader(pHeader, true) ? NSL_RESULT_SUCCESS : nslResultFromText(BadBufferMessage());
}

NSLResult NWaveOutDevice::Write(NWaveStreamBuffer *pClient, WAVEHDR *pHeader)
{
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    if (pHeader == nullptr)
        return nslResultFromText(BadBufferMessage());
    Lock();
    pHeader->dwUser = reinterpret_cast<DWORD_PTR>(pClient);
    HWAVEOUT handle = static_cast<HWAVEOUT>(m_hWaveOut);
    waveOutWrite(handle, pHeader, sizeof(WAVEHDR));
    if (pClient != nullptr)
    {
        // The client is asked under the device's lock, and the CreateBuffer it normally calls
        // enters that lock again on the same thread. A null answer leaves just the one buffer
        // queued.
        WAVEHDR *next = pClient->GetNextBuffer(this);
        if (next != nullptr)
        {
            next->dwUser = reinterpret_cast<DWORD_PTR>(pClient);
            waveOutWrite(handle, next, sizeof(WAVEHDR));
        }
    }
    Unlock();
    return NSL_RESULT_SUCCESS;
}

// The argument is not used: the reset ends playback for the whole device, whichever client asks.
NSLResult NWaveOutDevice::Stop(NWaveStreamBuffer *)
{
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    waveOutReset(static_cast<HWAVEOUT>(m_hWaveOut));
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveOutDevice::Pause(NWaveStreamBuffer *pClient)
{
    // The mark is the client's own, but the pause that follows holds the entire device.
    if (pClient != nullptr)
        pClient->m_fPaused = 1;
    return PauseDevice();
}

NSLResult NWaveOutDevice::Resume(NWaveStreamBuffer *pClient)
{
    if (pClient != nullptr)
        pClient->m_fPaused = 0;
    return RestartDevice();
}

NSLResult NWaveOutDevice::PauseDevice()
{
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    if (waveOutPause(static_cast<HWAVEOUT>(m_hWaveOut)) != MMSYSERR_NOERROR)
        return NSL_RESULT_FAILED;
    m_fPaused = true;
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveOutDevice::RestartDevice()
{
    if (m_pFormat == nullptr)
        return nslResultFromText(NotOpenMessage());
    // A device that is not paused reports success without a call to the driver.
    if (m_fPaused)
    {
        if (waveOutRestart(static_cast<HWAVEOUT>(m_hWaveOut)) != MMSYSERR_NOERROR)
            return NSL_RESULT_FAILED;
        m_fPaused = false;
    }
    return NSL_RESULT_SUCCESS;
}

uint64_t NWaveOutDevice::GetPosition(NWaveStreamBuffer *)
{
    if (m_pFormat == nullptr)
        return 0;
    MMTIME time;
    std::memset(&time, 0, sizeof(time));
    time.wType = TIME_SAMPLES;
    if (waveOutGetPosition(static_cast<HWAVEOUT>(m_hWaveOut), &time, sizeof(time)) != MMSYSERR_NOERROR)
        return 0;
    // Counted by the device since it was opened or last reset, for all its output together. The
    // driver's counter has 32 bits, so the result stays below 2^32.
    return time.u.sample;
}

NSLResult NWaveOutDevice::GetVolume(int32_t pnVolume[2])
{
    // This is the master volume kept here, not a reading from the driver; until one is set or
    // adopted, both values come back as -1.
    pnVolume[0] = static_cast<int32_t>(m_nVolumeLeft);
    pnVolume[1] = static_cast<int32_t>(m_nVolumeRight);
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveOutDevice::SetVolume(const uint32_t pnVolume[2])
{
    Lock();
    m_nVolumeLeft = pnVolume[0];
    m_nVolumeRight = pnVolume[1];
    if (m_pFormat != nullptr)
    {
        WAVEHDR *first = m_listHeaders.GetAt(0);
        auto *client = first != nullptr ? reinterpret_cast<NWaveStreamBuffer *>(first->dwUser) : nullptr;
        if (client != nullptr)
        {
            // The device has a single volume, so master and gains must be merged into it; the
            // gains used are those of the client of the first listed header.
            const float gains[2] = {client->m_fGainLeft, client->m_fGainRight};
            SetChannelVolume(client, gains);
        }
        else
        {
            // Without the limit a left value of 0x10000 would spill into the lowest bit of the
            // right channel.
            if (m_nVolumeLeft > 0xFFFF)
                m_nVolumeLeft = 0xFFFF;
            if (m_nVolumeRight > 0xFFFF)
                m_nVolumeRight = 0xFFFF;
            waveOutSetVolume(static_cast<HWAVEOUT>(m_hWaveOut), m_nVolumeLeft | (m_nVolumeRight << 16));
        }
    }
    Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveOutDevice::GetChannelVolume(NWaveStreamBuffer *pClient, float pfGains[2])
{
    pfGains[0] = pClient->m_fGainLeft;
    pfGains[1] = pClient->m_fGainRight;
    return NSL_RESULT_SUCCESS;
}

NSLResult NWaveOutDevice::SetChannelVolume(NWaveStreamBuffer *pClient, const float pfGains[2])
{
    Lock();
    pClient->m_fGainLeft = pfGains[0];
    pClient->m_fGainRight = pfGains[1];
    // On a closed device the gains are only stored in the client.
    if (m_pFormat != nullptr)
    {
        uint32_t value[2];
        for (int i = 0; i < 2; ++i)
        {
            const float master = static_cast<float>(i == 0 ? m_nVolumeLeft : m_nVolumeRight);
            // A master of 32768 with a gain of 0.5 gives 16384; a gain of 3 gives 98304, which is
            // cut to 65535. The sign is dropped, so -0.5 is as loud as 0.5.
            float product = std::fabs(std::trunc(master * pfGains[i]));
            value[i] = product >= 65535.0f ? 0xFFFFu : static_cast<uint32_t>(product);
        }
        waveOutSetVolume(static_cast<HWAVEOUT>(m_hWaveOut), value[0] | (value[1] << 16));
    }
    Unlock();
    return NSL_RESULT_SUCCESS;
}

uint32_t NWaveOutDevice::ThreadProc()
{
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error, and both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
    {
        if (msg.hwnd != nullptr)
            continue;
        if (msg.message == kBufferDoneMessage)
            OnBufferDone(reinterpret_cast<WAVEHDR *>(msg.wParam));
    }
    return 0;
}

void NWaveOutDevice::OnBufferDone(WAVEHDR *pHeader)
{
    Lock();
    bool known = false;
    // The message may arrive after its header was deleted, so the pointer is looked up in the list
    // before anything is read through it.
    for (int32_t i = static_cast<int32_t>(m_listHeaders.GetSize()) - 1; i >= 0 && !known; --i)
        known = m_listHeaders.GetAt(static_cast<uint32_t>(i)) == pHeader;
    if (known)
    {
        auto *client = reinterpret_cast<NWaveStreamBuffer *>(pHeader->dwUser);
        if (client != nullptr)
        {
            WAVEHDR *next = client->GetNextBuffer(this);
            if (next != nullptr)
            {
                next->dwUser = reinterpret_cast<DWORD_PTR>(client);
                waveOutWrite(static_cast<HWAVEOUT>(m_hWaveOut), next, sizeof(WAVEHDR));
            }
            // The header's fields are read here, after GetNextBuffer, so that call must not delete
            // the finished header. Nothing touches it after this call.
            client->OnBufferDone(pHeader, pHeader->lpData, pHeader->dwBufferLength);
        }
    }
    Unlock();
}
