// Sound recording.
//
// KGLSoundRecorderInterface is what recording back ends implement (Core
// Audio capture and the wave-in functions of the Windows half).
// KGLSoundRecorder is the recorder everything else creates: it forwards
// every operation to a back end made on its first EnumerateDevices or Open,
// by the process-wide creator when one is installed (tests install
// recorders that deliver known PCM), else by the default creator the
// Windows half installs.  Recording is pull-based: the device side fills a
// queue and Read takes what has arrived, converted.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_sound_format.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSoundRecorderInterface : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundRecorderInterface)

public:
    virtual ~KGLSoundRecorderInterface();

    // Device names one after another, each ending with a zero character,
    // while they fit whole; returns the number written.
    virtual int EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity) = 0;
    // Opens the device for the format's frequency, channels and bits; 0 on
    // success.
    virtual int Open(int nDevice, const KGLSoundFormat *pFormat) = 0;
    virtual int Close() = 0;
    virtual int PrepareStream(uint32_t nBytes) = 0;
    // Bytes delivered into the buffer.
    virtual uint32_t Read(void *pBuffer, uint32_t nBytes) = 0;
    virtual int Start(uint32_t nParam1, uint32_t nParam2) = 0;
    virtual int Stop() = 0;
    virtual int GetVolume(float *pVolumes, uint32_t nCount) = 0;
    virtual int SetVolume(const float *pVolumes, uint32_t nCount) = 0;
    virtual bool IsRecording() = 0;

    // One string per device name (EnumerateDevices over a 65 536-character
    // buffer); returns the count EnumerateDevices gave.
    int EnumerateDeviceNames(KSystem::KObjectArray<KSystem::KString> &arrayNames);

    // A format the recorders can deliver: a frequency above 0, 1 to 65 535
    // channels (a wave format's channel field) and 8 or 16 bits.  Anything else would make the rate arithmetic
    // divide by zero or consume recorded sound without delivering it.
    static bool IsRecordableFormat(const KGLSoundFormat *pFormat);
    // Writes the name after the ones already in the buffer when it fits
    // whole with its zero character; true when it was written.
    static bool AppendDeviceName(wchar_t *pwszNames, uint32_t nCapacity, uint32_t &nUsed, const wchar_t *pwszName);
};

class NSL_EXPORT KGLSoundRecorder : public KGLSoundRecorderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundRecorder)

public:
    using Creator = KGLSoundRecorderInterface *(*)();

    KGLSoundRecorder() {}
    KGLSoundRecorder(const KGLSoundRecorder &) = delete;
    KGLSoundRecorder &operator=(const KGLSoundRecorder &) = delete;
    // Deletes an owned back end.
    ~KGLSoundRecorder() override;

    int EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity) override;
    int Open(int nDevice, const KGLSoundFormat *pFormat) override;
    int Close() override;
    int PrepareStream(uint32_t nBytes) override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    int Start(uint32_t nParam1, uint32_t nParam2) override;
    int Stop() override;
    int GetVolume(float *pVolumes, uint32_t nCount) override;
    int SetVolume(const float *pVolumes, uint32_t nCount) override;
    bool IsRecording() override;

    // Replaces the back end, deleting the previous one when it was owned.
    void SetRecorder(KGLSoundRecorderInterface *pRecorder, bool owns);
    KGLSoundRecorderInterface *GetRecorder() const { return m_pRecorder; }

    // The process-wide creator, replaced under the engine-wide lock; null
    // restores the default.  Returns the one replaced.
    static Creator SetRecorderCreator(Creator creator);
    // The default back end's creator (installed by the Windows half at
    // static initialisation); returns the one replaced.
    static Creator SetDefaultRecorderCreator(Creator creator);

private:
    // Makes the back end when there is none; false when none could be had.
    bool EnsureRecorder();

    KGLSoundRecorderInterface *m_pRecorder = nullptr;
    bool m_flagOwnsRecorder = false;
};

} // namespace KovaraGL
