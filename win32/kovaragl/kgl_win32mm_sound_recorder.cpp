/*
 * Records sound through a table of waveform-audio input functions and keeps it in a byte queue
 * until it is read. The device fills two halves in turn; the notification flags a finished half,
 * the recorder's thread copies it into the queue and requeues it, and Read drains the queue. The
 * calls go Open, PrepareStream, Start, Read, Stop, Close. One critical section guards the queue
 * and the finished, stopping and quit flags; the device functions are called outside it because
 * the notification takes the same lock.
 */
#include "win32/kovaragl/kgl_win32mm_sound_recorder.h"

#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/media/kgl_media_platform.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWin32MMSoundRecorder, KovaraGL::KGLSoundRecorderInterface, KSystem::KProcedure)

namespace KovaraGL {

namespace {

const KGLWin32MMSoundRecorder::WaveInFunctions kPlatformFunctions = {
    &::waveInGetNumDevs,      &::waveInGetDevCapsA, &::waveInOpen,  &::waveInClose, &::waveInPrepareHeader,
    &::waveInUnprepareHeader, &::waveInAddBuffer,   &::waveInStart, &::waveInStop,  &::waveInReset};

const KGLWin32MMSoundRecorder::WaveInFunctions *g_pWaveInFunctions = &kPlatformFunctions;

} // namespace

// Swaps the table for recorders constructed from now on; existing ones keep the pointer they took
// in their constructor. Only the pointer is stored, so a replacement table must outlive the
// recorders built with it.
const KGLWin32MMSoundRecorder::WaveInFunctions *
KGLWin32MMSoundRecorder::SetWaveInFunctions(const WaveInFunctions *pFunctions)
{
    KGLGlobalLock lock;
    const WaveInFunctions *pPrevious = g_pWaveInFunctions;
    g_pWaveInFunctions = pFunctions != nullptr ? pFunctions : &kPlatformFunctions;
    return pPrevious;
}

KGLWin32MMSoundRecorder::KGLWin32MMSoundRecorder()
{
    KGLGlobalLock lock;
    m_pFunctions = g_pWaveInFunctions;
}

KGLWin32MMSoundRecorder::~KGLWin32MMSoundRecorder()
{
    // Close comes first: it ends the thread that waits on the event and closes the device whose
    // notification raises it, and only then can the event go.
    Close();
    MediaPlatform::DeleteEvent(m_pEvent);
}

int KGLWin32MMSoundRecorder::EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity)
{
    int nWritten = 0;
    uint32_t nUsed = 0;
    UINT nDevices = m_pFunctions->pfnGetNumDevs();
    for (UINT i = 0; i < nDevices; ++i)
    {
        WAVEINCAPSA caps = {};
        if (m_pFunctions->pfnGetDevCaps(i, &caps, sizeof caps) != MMSYSERR_NOERROR)
            continue;
        wchar_t name[MAXPNAMELEN + 1] = {};
        // The conversion below is given the length -1 and reads up to a terminator, so one is
        // forced into the last byte in case the name fills the whole field.
        caps.szPname[MAXPNAMELEN - 1] = '\0';
        if (::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, caps.szPname, -1, name, MAXPNAMELEN) <= 0)
            continue;
        if (!AppendDeviceName(pwszNames, nCapacity, nUsed, name))
            break;
        ++nWritten;
    }
    return nWritten;
}

int KGLWin32MMSoundRecorder::Open(int nDevice, const KGLSoundFormat *pFormat)
{
    Close();
    if (!IsRecordableFormat(pFormat))
        return 1;
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(pFormat->channels);
    format.nSamplesPerSec = pFormat->frequency;
    format.wBitsPerSample = static_cast<WORD>(pFormat->bitsPerSample);
    format.nBlockAlign = static_cast<WORD>(format.nChannels * (format.wBitsPerSample / 8));
    format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
    format.cbSize = 0;
    HWAVEIN hWaveIn = nullptr;
    // A device number of -1 becomes WAVE_MAPPER in the cast, which lets the system choose the
    // device. The instance value must be a pointer of exactly this class, since OnWaveIn casts it
    // straight back and the class has two bases.
    if (m_pFunctions->pfnOpen(&hWaveIn, static_cast<UINT>(nDevice), &format, reinterpret_cast<DWORD_PTR>(&OnWaveIn),
                              reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
        return 1;
    m_hWaveIn = hWaveIn;
    m_format = format;
    return 0;
}

int KGLWin32MMSoundRecorder::Close()
{
    if (m_hWaveIn == nullptr)
        return 0;
    // waveInClose refuses a device that still has buffers queued, so a running recording is
    // stopped first.
    if (m_flagRecording)
        Stop();
    m_pFunctions->pfnClose(m_hWaveIn);
    m_hWaveIn = nullptr;
    KSystem::KCriticalSectionLock lock(&m_section);
    m_queue.RemoveAll();
    return 0;
}

// Sizes the capture buffer for two equal halves. Refused while recording because the device's
// headers point into the vector, which assign may move. Example: with a 4-byte block at 44100 Hz,
// nBytes = 0 gives 4 * (44100 / 16) = 4 * 2756 = 11024 bytes a half, and nBytes = 1001 gives 1000.
int KGLWin32MMSoundRecorder::PrepareStream(uint32_t nBytes)
{
    if (m_hWaveIn == nullptr || m_flagRecording)
        return 1;
    uint32_t nBlock = m_format.nBlockAlign;
    uint32_t nHalf = nBytes < nBlock ? nBlock * (m_format.nSamplesPerSec / 16) : nBytes - nBytes % nBlock;
    m_arrayCapture.assign(static_cast<size_t>(nHalf) * 2, 0);
    return 0;
}

uint32_t KGLWin32MMSoundRecorder::Read(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || nBytes == 0)
        return 0;
    KSystem::KCriticalSectionLock lock(&m_section);
    return m_queue.Read(pBuffer, nBytes);
}

int KGLWin32MMSoundRecorder::Start(uint32_t, uint32_t)
{
    if (m_hWaveIn == nullptr)
        return 1;
    if (m_flagRecording)
        return 0;
    uint32_t nHalf = GetHalfSize();
    if (nHalf == 0)
        return 1; // nothing prepared: no buffer to record into
    if (m_pEvent == nullptr && (m_pEvent = MediaPlatform::NewEvent()) == nullptr)
        return 1;
    for (int i = 0; i < 2; ++i)
    {
        m_headers[i] = WAVEHDR();
        m_headers[i].lpData = reinterpret_cast<LPSTR>(m_arrayCapture.data() + i * nHalf);
        m_headers[i].dwBufferLength = nHalf;
        if (m_pFunctions->pfnPrepareHeader(m_hWaveIn, &m_headers[i], sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
        {
            if (i == 1)
                m_pFunctions->pfnUnprepareHeader(m_hWaveIn, &m_headers[0], sizeof(WAVEHDR));
            return 1;
        }
    }
    {
        KSystem::KCriticalSectionLock lock(&m_section);
        m_flagFinished[0] = m_flagFinished[1] = false;
        m_flagStopping = false;
        m_flagQuit = false;
    }
    // Stop raises the event after setting the quit flag, and the old thread may have left before
    // that, so a raised event can remain from the last recording.
    MediaPlatform::LowerEvent(m_pEvent);
    if (m_thread.Begin(this) != 0)
    {
        m_thread.Close();
        for (WAVEHDR &header : m_headers)
            m_pFunctions->pfnUnprepareHeader(m_hWaveIn, &header, sizeof(WAVEHDR));
        return 1;
    }
    m_pFunctions->pfnReset(m_hWaveIn);
    // Both halves are queued before the device starts, so it can run on into the second while the
    // thread empties the first.
    m_pFunctions->pfnAddBuffer(m_hWaveIn, &m_headers[0], sizeof(WAVEHDR));
    m_pFunctions->pfnAddBuffer(m_hWaveIn, &m_headers[1], sizeof(WAVEHDR));
    m_pFunctions->pfnStart(m_hWaveIn);
    m_flagRecording = true;
    return 0;
}

int KGLWin32MMSoundRecorder::Stop()
{
    if (m_hWaveIn == nullptr)
        return 1;
    if (!m_flagRecording)
        return 0;
    {
        KSystem::KCriticalSectionLock lock(&m_section);
        m_flagStopping = true; // the thread no longer hands halves back
    }
    // Called without the lock: the buffers that the stop and the reset return are reported to
    // OnWaveIn, which needs it.
    m_pFunctions->pfnStop(m_hWaveIn);
    // A half still queued in the device cannot be unprepared: the reset
    // returns both (with what they hold) before they are.
    m_pFunctions->pfnReset(m_hWaveIn);
    {
        KSystem::KCriticalSectionLock lock(&m_section);
        m_flagQuit = true;
    }
    MediaPlatform::RaiseEvent(m_pEvent);
    m_thread.Wait(-1);
    m_thread.Close();
    // The thread may have handed a half back after the reset above (it took
    // the half before the stop was flagged): with the thread gone, a second
    // reset returns whatever is still queued.
    m_pFunctions->pfnReset(m_hWaveIn);
    m_flagRecording = false;
    int nResult = 0;
    {
        KSystem::KCriticalSectionLock lock(&m_section);
        // Picks up halves returned after the thread's last pass, so the end of the recording stays
        // readable after Stop.
        TakeFinishedHalves();
    }
    for (WAVEHDR &header : m_headers)
        if (m_pFunctions->pfnUnprepareHeader(m_hWaveIn, &header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
            nResult = 1;
    return nResult;
}

int KGLWin32MMSoundRecorder::GetVolume(float *pVolumes, uint32_t nCount)
{
    for (uint32_t i = 0; pVolumes != nullptr && i < nCount; ++i)
        pVolumes[i] = 1.0f;
    return 0;
}

int KGLWin32MMSoundRecorder::SetVolume(const float *, uint32_t)
{
    return 1;
}

void CALLBACK KGLWin32MMSoundRecorder::OnWaveIn(HWAVEIN, UINT uMessage, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                                DWORD_PTR)
{
    if (uMessage != WIM_DATA || dwInstance == 0)
        return;
    KGLWin32MMSoundRecorder *pRecorder = reinterpret_cast<KGLWin32MMSoundRecorder *>(dwInstance);
    const WAVEHDR *pHeader = reinterpret_cast<const WAVEHDR *>(dwParam1);
    KSystem::KCriticalSectionLock lock(&pRecorder->m_section);
    for (int i = 0; i < 2; ++i)
        if (pHeader == &pRecorder->m_headers[i])
            pRecorder->m_flagFinished[i] = true;
    MediaPlatform::RaiseEvent(pRecorder->m_pEvent);
}

// The mask is 1 for half 0, 2 for half 1 and 3 for both. Flag and byte count are cleared as a half
// is taken, so its bytes enter the queue once.
int KGLWin32MMSoundRecorder::TakeFinishedHalves()
{
    int nTaken = 0;
    for (int i = 0; i < 2; ++i)
    {
        if (!m_flagFinished[i])
            continue;
        m_flagFinished[i] = false;
        WAVEHDR &header = m_headers[i];
        DWORD nRecorded = header.dwBytesRecorded <= header.dwBufferLength ? header.dwBytesRecorded : 0;
        if (nRecorded > 0)
            m_queue.Write(header.lpData, nRecorded);
        header.dwBytesRecorded = 0;
        nTaken |= 1 << i;
    }
    return nTaken;
}

int KGLWin32MMSoundRecorder::Execute()
{
    for (;;)
    {
        MediaPlatform::WaitEvent(m_pEvent);
        int nTaken = 0;
        {
            KSystem::KCriticalSectionLock lock(&m_section);
            // Lowered under the lock before the flags are read: a half finishing later has to wait
            // for the lock and then raises the event anew, so no wake-up is lost.
            MediaPlatform::LowerEvent(m_pEvent);
            nTaken = TakeFinishedHalves();
            if (m_flagQuit)
                return 0;
            if (m_flagStopping)
                nTaken = 0;
        }
        // Handed back outside the lock: the device's thread takes it in
        // the notification.
        for (int i = 0; i < 2; ++i)
            if (nTaken & (1 << i))
                m_pFunctions->pfnAddBuffer(m_hWaveIn, &m_headers[i], sizeof(WAVEHDR));
    }
}

} // namespace KovaraGL
