// The recorder over Core Audio capture: from capture endpoints in exclusive
// mode, from render endpoints in loopback, converting the device's format to
// the one asked for.
//
// A capture thread appends the device's packets to a byte queue; Read
// converts what has arrived to 16-bit samples of the asked channels, then
// resamples it linearly to the asked rate (32.32 fixed point) and delivers
// 8 or 16 bits.  Output channel c takes device channel min(c, device
// channels - 1), so more channels than the device has repeat its last one.
#pragma once

#include "base/nsl_win32.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovaragl/media/kgl_sound_recorder.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_thread.h"

#include <vector>

struct IMMDevice;
struct IAudioClient;
struct IAudioCaptureClient;

namespace KovaraGL {

class NSL_EXPORT KGLWinCoreAudioRecorder : public KGLSoundRecorderInterface, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWinCoreAudioRecorder)

public:
    KGLWinCoreAudioRecorder() {}
    // Closes.
    ~KGLWinCoreAudioRecorder() override;
    KGLWinCoreAudioRecorder(const KGLWinCoreAudioRecorder &) = delete;
    KGLWinCoreAudioRecorder &operator=(const KGLWinCoreAudioRecorder &) = delete;

    // Active capture endpoints first, then active render endpoints.
    int EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity) override;
    // Refuses formats IsRecordableFormat refuses (1).
    int Open(int nDevice, const KGLSoundFormat *pFormat) override;
    int Close() override;
    int PrepareStream(uint32_t nBytes) override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    int Start(uint32_t nParam1, uint32_t nParam2) override;
    int Stop() override;
    // Not supported: 1.
    int GetVolume(float *pVolumes, uint32_t nCount) override;
    int SetVolume(const float *pVolumes, uint32_t nCount) override;
    bool IsRecording() override { return m_flagRecording; }

    // The feeding seam: opens without a device, taking the device's rate,
    // channels and bits from the first format, the asked one from the
    // second (refused as Open refuses); FeedDeviceBytes then queues device
    // bytes as the capture thread would.
    int OpenFed(const KGLSoundFormat &deviceFormat, const KGLSoundFormat *pFormat);
    void FeedDeviceBytes(const void *pBytes, uint32_t nBytes);
    uint64_t GetDeviceFramesConsumed() const { return m_nDeviceFramesConsumed; }
    uint64_t GetOutputFramesProduced() const { return m_nOutputFramesProduced; }

    // The number of active capture and render endpoints (0 when the
    // device enumerator cannot be had).
    static uint32_t CountActiveEndpoints();

    // The capture thread.
    int Execute() override;

private:
    IMMDevice *m_pDevice = nullptr;
    IAudioClient *m_pAudioClient = nullptr;
    IAudioCaptureClient *m_pCaptureClient = nullptr;
    bool m_flagOpen = false;
    bool m_flagRecording = false;
    volatile bool m_flagStopRequest = false;
    uint32_t m_nDeviceSamplesPerSec = 0;
    uint32_t m_nDeviceChannels = 0;
    uint32_t m_nDeviceBitsPerSample = 0;
    KGLSoundFormat m_format = {};
    uint64_t m_nDeviceFramesConsumed = 0;
    uint64_t m_nOutputFramesProduced = 0;
    KSystem::KQueueBuffer m_queue;
    std::vector<int16_t> m_arrayDeviceFrames;
    std::vector<int16_t> m_arrayOutputFrames;
    KSystem::KThread m_thread;
    KSystem::KCriticalSection m_section;
};

} // namespace KovaraGL
