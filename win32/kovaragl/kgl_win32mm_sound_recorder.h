// The recorder over the waveform-audio input functions, in exactly the
// format asked for.
//
// The device double-buffers over two halves of one capture buffer.  Its
// notification only marks the finished half and raises an event (the
// platform forbids handing buffers back inside the notification); a small
// thread of the recorder appends the recorded bytes to the queue and hands
// the half back to the device.
#pragma once

#include "base/nsl_win32.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovaragl/media/kgl_sound_recorder.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_thread.h"

#include <vector>

namespace KovaraGL {

class NSL_EXPORT KGLWin32MMSoundRecorder : public KGLSoundRecorderInterface, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWin32MMSoundRecorder)

public:
    // The wave-in functions the recorder calls; tests replace them to watch
    // the calls without a capture device.
    struct WaveInFunctions
    {
        UINT(WINAPI *pfnGetNumDevs)();
        MMRESULT(WINAPI *pfnGetDevCaps)(UINT_PTR, LPWAVEINCAPSA, UINT);
        MMRESULT(WINAPI *pfnOpen)(LPHWAVEIN, UINT, LPCWAVEFORMATEX, DWORD_PTR, DWORD_PTR, DWORD);
        MMRESULT(WINAPI *pfnClose)(HWAVEIN);
        MMRESULT(WINAPI *pfnPrepareHeader)(HWAVEIN, LPWAVEHDR, UINT);
        MMRESULT(WINAPI *pfnUnprepareHeader)(HWAVEIN, LPWAVEHDR, UINT);
        MMRESULT(WINAPI *pfnAddBuffer)(HWAVEIN, LPWAVEHDR, UINT);
        MMRESULT(WINAPI *pfnStart)(HWAVEIN);
        MMRESULT(WINAPI *pfnStop)(HWAVEIN);
        MMRESULT(WINAPI *pfnReset)(HWAVEIN);
    };

    KGLWin32MMSoundRecorder();
    // Closes.
    ~KGLWin32MMSoundRecorder() override;
    KGLWin32MMSoundRecorder(const KGLWin32MMSoundRecorder &) = delete;
    KGLWin32MMSoundRecorder &operator=(const KGLWin32MMSoundRecorder &) = delete;

    int EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity) override;
    // Refuses formats IsRecordableFormat refuses (1).
    int Open(int nDevice, const KGLSoundFormat *pFormat) override;
    int Close() override;
    // Below one block: 1/16 second; else rounded down to whole blocks.
    int PrepareStream(uint32_t nBytes) override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    int Start(uint32_t nParam1, uint32_t nParam2) override;
    // Stops the device and takes both halves back from it (waveInReset)
    // before unpreparing them; 1 when a half could not be unprepared.
    int Stop() override;
    // Fills 1.0; 0.  SetVolume: 1 (no volume control).
    int GetVolume(float *pVolumes, uint32_t nCount) override;
    int SetVolume(const float *pVolumes, uint32_t nCount) override;
    bool IsRecording() override { return m_flagRecording; }

    // The bytes of one half of the capture buffer (0 before PrepareStream).
    uint32_t GetHalfSize() const { return static_cast<uint32_t>(m_arrayCapture.size() / 2); }

    // Replaces the functions (null: the platform's); returns the previous.
    static const WaveInFunctions *SetWaveInFunctions(const WaveInFunctions *pFunctions);

    // The hand-back thread.
    int Execute() override;

private:
    static void CALLBACK OnWaveIn(HWAVEIN hWaveIn, UINT uMessage, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                  DWORD_PTR dwParam2);
    // Appends the finished halves' bytes; returns a bit per half taken.
    // Called with the lock held.
    int TakeFinishedHalves();

    HWAVEIN m_hWaveIn = nullptr;
    WAVEFORMATEX m_format = {};
    WAVEHDR m_headers[2] = {};
    std::vector<uint8_t> m_arrayCapture;
    KSystem::KCriticalSection m_section;
    KSystem::KQueueBuffer m_queue;
    bool m_flagRecording = false;
    // Set by the notification for a finished half, cleared when taken.
    bool m_flagFinished[2] = {false, false};
    bool m_flagStopping = false;
    bool m_flagQuit = false;
    void *m_pEvent = nullptr;
    KSystem::KThread m_thread;
    const WaveInFunctions *m_pFunctions;
};

} // namespace KovaraGL
