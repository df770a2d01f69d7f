/*
 * Records from Core Audio endpoints, including what a render endpoint plays, and hands the sound
 * out in the format the caller asked for. Open picks the endpoint and the device format; Start
 * runs a thread that polls the capture client and queues raw device bytes; Read turns queued bytes
 * into 16-bit frames, maps channels, resamples and writes 16- or 8-bit output. The queue is shared
 * under the critical section, and two running frame counters tie each read to the previous ones. A
 * global object registers the factory that chooses between this recorder and the wave-in one.
 */
#include "win32/kovaragl/kgl_win_core_audio_recorder.h"

#include "win32/kovaragl/kgl_media_win32.h"
#include "win32/kovaragl/kgl_win32mm_sound_recorder.h"

#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWinCoreAudioRecorder, KovaraGL::KGLSoundRecorderInterface, KSystem::KProcedure)

namespace KovaraGL {

namespace {

// Nulling the pointer makes a second release do nothing, which lets Close run on half-opened and
// already closed recorders.
template <class T> void ReleaseInterface(T *&pInterface)
{
    if (pInterface != nullptr)
        pInterface->Release();
    pInterface = nullptr;
}

// Needs COM initialized on the calling thread; otherwise the result is null, which callers treat
// as having no devices. The caller releases the enumerator.
IMMDeviceEnumerator *NewEnumerator()
{
    IMMDeviceEnumerator *pEnumerator = nullptr;
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void **>(&pEnumerator))))
        return nullptr;
    return pEnumerator;
}

// The active endpoints of one direction, or null.
IMMDeviceCollection *ActiveEndpoints(IMMDeviceEnumerator *pEnumerator, EDataFlow flow, UINT &nCount)
{
    // Zeroed first so that a null result comes with a count of 0: EnumerateDevices loops up to the
    // count without testing the pointer.
    nCount = 0;
    IMMDeviceCollection *pDevices = nullptr;
    if (FAILED(pEnumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &pDevices)) || pDevices == nullptr)
        return nullptr;
    if (FAILED(pDevices->GetCount(&nCount)))
        nCount = 0;
    return pDevices;
}

// One device sample as a 16-bit sample.
int16_t DeviceSample(const uint8_t *pSample, uint32_t nBits)
{
    switch (nBits)
    {
    // 8-bit samples are unsigned with their middle at 128: 0 gives -32768, 128 gives 0 and 255
    // gives 32512.
    case 8:
        return static_cast<int16_t>(pSample[0] * 256 - 32768);
    case 16:
        return static_cast<int16_t>(pSample[0] | (pSample[1] << 8));
    case 24:
        return static_cast<int16_t>(pSample[1] | (pSample[2] << 8));
    // 32 bits are read as float, not as an integer: 0.5 gives 16384, while 1.0 scales to 32768 and
    // is cut to 32767.
    case 32: {
        float value;
        std::memcpy(&value, pSample, sizeof value);
        double scaled = std::nearbyint(static_cast<double>(value) * 32768.0);
        if (!(scaled >= -32768.0)) // NaN too
            return scaled != scaled ? 0 : -32768;
        return static_cast<int16_t>(scaled > 32767.0 ? 32767 : scaled);
    }
    default:
        return 0;
    }
}

// Render endpoints count too, so a machine with speakers but no microphone still gets the Core
// Audio recorder; the wave-in one serves when no active endpoint is found.
KGLSoundRecorderInterface *CreateDefaultRecorder()
{
    if (KGLWinCoreAudioRecorder::CountActiveEndpoints() > 0)
        return new KGLWinCoreAudioRecorder;
    return new KGLWin32MMSoundRecorder;
}

struct DefaultRecorderInstallation
{
    DefaultRecorderInstallation() { KGLSoundRecorder::SetDefaultRecorderCreator(&CreateDefaultRecorder); }
} g_defaultRecorderInstallation;

} // namespace

KGLWinCoreAudioRecorder::~KGLWinCoreAudioRecorder()
{
    Close();
}

uint32_t KGLWinCoreAudioRecorder::CountActiveEndpoints()
{
    IMMDeviceEnumerator *pEnumerator = NewEnumerator();
    if (pEnumerator == nullptr)
        return 0;
    uint32_t nTotal = 0;
    for (EDataFlow flow : {eCapture, eRender})
    {
        UINT nCount = 0;
        IMMDeviceCollection *pDevices = ActiveEndpoints(pEnumerator, flow, nCount);
        nTotal += nCount;
        ReleaseInterface(pDevices);
    }
    pEnumerator->Release();
    return nTotal;
}

// Lists capture endpoints before render endpoints, the order in which Open numbers them. The first
// name that does not fit ends the listing for both directions.
int KGLWinCoreAudioRecorder::EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity)
{
    IMMDeviceEnumerator *pEnumerator = NewEnumerator();
    if (pEnumerator == nullptr)
        return 0;
    int nWritten = 0;
    uint32_t nUsed = 0;
    bool fits = true;
    for (EDataFlow flow : {eCapture, eRender})
    {
        UINT nCount = 0;
        IMMDeviceCollection *pDevices = ActiveEndpoints(pEnumerator, flow, nCount);
        for (UINT i = 0; fits && i < nCount; ++i)
        {
            IMMDevice *pDevice = nullptr;
            IPropertyStore *pStore = nullptr;
            if (SUCCEEDED(pDevices->Item(i, &pDevice)) && pDevice != nullptr &&
                SUCCEEDED(pDevice->OpenPropertyStore(STGM_READ, &pStore)) && pStore != nullptr)
            {
                PROPVARIANT name;
                ::PropVariantInit(&name);
                if (SUCCEEDED(pStore->GetValue(PKEY_Device_FriendlyName, &name)) && name.vt == VT_LPWSTR &&
                    name.pwszVal != nullptr)
                {
                    fits = AppendDeviceName(pwszNames, nCapacity, nUsed, name.pwszVal);
                    nWritten += fits ? 1 : 0;
                }
                ::PropVariantClear(&name);
            }
            ReleaseInterface(pStore);
            ReleaseInterface(pDevice);
        }
        ReleaseInterface(pDevices);
    }
    pEnumerator->Release();
    return nWritten;
}

int KGLWinCoreAudioRecorder::Open(int nDevice, const KGLSoundFormat *pFormat)
{
    Close();
    if (!IsRecordableFormat(pFormat) || nDevice < 0)
        return 1;
    IMMDeviceEnumerator *pEnumerator = NewEnumerator();
    if (pEnumerator == nullptr)
        return 1;
    // 1. The endpoint: capture endpoints first, then render endpoints.
    UINT nCaptures = 0, nRenders = 0;
    IMMDeviceCollection *pCaptures = ActiveEndpoints(pEnumerator, eCapture, nCaptures);
    IMMDeviceCollection *pRenders = ActiveEndpoints(pEnumerator, eRender, nRenders);
    // Numbers run on from the capture endpoints into the render endpoints. With 2 captures and 3
    // renders, device 1 is capture index 1, device 3 is render index 1 in loopback, and device 5
    // gives render index 3, which the check below refuses, leaving m_pDevice null.
    bool loopback = static_cast<UINT>(nDevice) >= nCaptures;
    UINT nIndex = loopback ? static_cast<UINT>(nDevice) - nCaptures : static_cast<UINT>(nDevice);
    IMMDeviceCollection *pDevices = loopback ? pRenders : pCaptures;
    if (pDevices != nullptr && nIndex < (loopback ? nRenders : nCaptures))
        pDevices->Item(nIndex, &m_pDevice);
    ReleaseInterface(pCaptures);
    ReleaseInterface(pRenders);
    pEnumerator->Release();
    auto fail = [this]() {
        Close();
        return 1;
    };
    if (m_pDevice == nullptr || FAILED(m_pDevice->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                                           reinterpret_cast<void **>(&m_pAudioClient))))
        return fail();
    // 2. The mix format, the share mode and the stream flags.
    WAVEFORMATEX *pMixFormat = nullptr;
    if (FAILED(m_pAudioClient->GetMixFormat(&pMixFormat)) || pMixFormat == nullptr)
        return fail();
    WAVEFORMATEXTENSIBLE format = {};
    // The size copied depends on the tag: a plain WAVEFORMATEX block is shorter than the
    // extensible one, and copying the larger size would read past its end.
    std::memcpy(&format, pMixFormat,
                pMixFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    ::CoTaskMemFree(pMixFormat);
    // Loopback capture exists only in shared mode; capture endpoints are tried in exclusive mode
    // first.
    AUDCLNT_SHAREMODE shareMode = loopback ? AUDCLNT_SHAREMODE_SHARED : AUDCLNT_SHAREMODE_EXCLUSIVE;
    DWORD streamFlags = loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0;
    // 3. Shared mode with the closest match when the mode refuses it.
    WAVEFORMATEX *pClosest = nullptr;
    HRESULT hr = m_pAudioClient->IsFormatSupported(shareMode, &format.Format,
                                                   shareMode == AUDCLNT_SHAREMODE_SHARED ? &pClosest : nullptr);
    // S_FALSE is a success code meaning that only a near match is supported, so the test is
    // against S_OK and not SUCCEEDED.
    if (hr != S_OK)
    {
        if (pClosest != nullptr)
            ::CoTaskMemFree(pClosest);
        pClosest = nullptr;
        shareMode = AUDCLNT_SHAREMODE_SHARED;
        hr = m_pAudioClient->IsFormatSupported(shareMode, &format.Format, &pClosest);
        if (hr == S_FALSE && pClosest != nullptr)
            std::memcpy(&format, pClosest,
                        pClosest->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                       : sizeof(WAVEFORMATEX));
        if (pClosest != nullptr)
            ::CoTaskMemFree(pClosest);
        if (hr != S_OK && hr != S_FALSE)
            return fail();
    }
    else if (pClosest != nullptr)
        ::CoTaskMemFree(pClosest);
    // 4. The device's frame layout.
    m_nDeviceSamplesPerSec = format.Format.nSamplesPerSec;
    m_nDeviceChannels = format.Format.nChannels;
    m_nDeviceBitsPerSample = format.Format.wBitsPerSample;
    // 5. The minimum period, realigned once when the buffer is not aligned.
    REFERENCE_TIME period = 0;
    if (FAILED(m_pAudioClient->GetDevicePeriod(nullptr, &period)))
        return fail();
    hr = m_pAudioClient->Initialize(shareMode, streamFlags, period, period, &format.Format, nullptr);
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED)
    {
        UINT32 nFrames = 0;
        if (FAILED(m_pAudioClient->GetBufferSize(&nFrames)) || m_nDeviceSamplesPerSec == 0)
            return fail();
        // The aligned buffer length in 100-nanosecond units, rounded: 448 frames at 44100 Hz give
        // 101587, about 10.16 ms.
        period = static_cast<REFERENCE_TIME>((10000000.0 * nFrames) / m_nDeviceSamplesPerSec + 0.5);
        // After this error the client has to be replaced, not initialized again, so a new one is
        // activated from the same device.
        ReleaseInterface(m_pAudioClient);
        if (FAILED(m_pDevice->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                       reinterpret_cast<void **>(&m_pAudioClient))))
            return fail();
        hr = m_pAudioClient->Initialize(shareMode, streamFlags, period, period, &format.Format, nullptr);
    }
    if (FAILED(hr))
        return fail();
    // 6. The capture service.
    if (FAILED(
            m_pAudioClient->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void **>(&m_pCaptureClient))) ||
        m_pCaptureClient == nullptr)
        return fail();
    m_flagOpen = true;
    m_format = *pFormat;
    return 0;
}

// Opens without a device, for bytes supplied through FeedDeviceBytes. No audio client exists, so
// Start returns 1, yet Read works; it returns 0 if the device format has a zero rate or block
// size.
int KGLWinCoreAudioRecorder::OpenFed(const KGLSoundFormat &deviceFormat, const KGLSoundFormat *pFormat)
{
    Close();
    if (!IsRecordableFormat(pFormat))
        return 1;
    m_nDeviceSamplesPerSec = deviceFormat.frequency;
    m_nDeviceChannels = deviceFormat.channels;
    m_nDeviceBitsPerSample = deviceFormat.bitsPerSample;
    m_format = *pFormat;
    m_flagOpen = true;
    return 0;
}

void KGLWinCoreAudioRecorder::FeedDeviceBytes(const void *pBytes, uint32_t nBytes)
{
    KSystem::KCriticalSectionLock lock(&m_section);
    m_queue.Write(pBytes, nBytes);
}

int KGLWinCoreAudioRecorder::Close()
{
    // The thread uses the capture client, so it has to be gone before the interfaces are released.
    Stop();
    ReleaseInterface(m_pCaptureClient);
    ReleaseInterface(m_pAudioClient);
    ReleaseInterface(m_pDevice);
    m_flagOpen = false;
    m_nDeviceFramesConsumed = 0;
    m_nOutputFramesProduced = 0;
    KSystem::KCriticalSectionLock lock(&m_section);
    m_queue.RemoveAll();
    return 0;
}

int KGLWinCoreAudioRecorder::PrepareStream(uint32_t)
{
    return m_flagOpen ? 0 : 1;
}

int KGLWinCoreAudioRecorder::Start(uint32_t, uint32_t)
{
    if (!m_flagOpen || m_pAudioClient == nullptr)
        return 1;
    if (m_flagRecording)
        return 0;
    if (FAILED(m_pAudioClient->Start()))
        return 1;
    // A stop request left from the last recording would end the new thread at once. Both counters
    // restart together because Read derives the output due from the pair.
    m_flagStopRequest = false;
    m_nDeviceFramesConsumed = 0;
    m_nOutputFramesProduced = 0;
    if (m_thread.Begin(this) != 0)
    {
        m_thread.Close();
        m_pAudioClient->Stop();
        return 1;
    }
    m_flagRecording = true;
    return 0;
}

int KGLWinCoreAudioRecorder::Stop()
{
    if (!m_flagRecording)
        return 0;
    // The thread tests this flag between packets and after each sleep. Bytes already queued stay
    // readable until Close.
    m_flagStopRequest = true;
    m_thread.Wait(-1);
    m_thread.Close();
    if (m_pAudioClient != nullptr)
        m_pAudioClient->Stop();
    m_flagRecording = false;
    return 0;
}

int KGLWinCoreAudioRecorder::GetVolume(float *, uint32_t)
{
    return 1;
}

int KGLWinCoreAudioRecorder::SetVolume(const float *, uint32_t)
{
    return 1;
}

// Polls: takes packets until none is waiting, then sleeps a millisecond. A failing call only ends
// the inner loop, and the next round tries again.
int KGLWinCoreAudioRecorder::Execute()
{
    const uint32_t nBlock = m_nDeviceChannels * m_nDeviceBitsPerSample / 8;
    while (!m_flagStopRequest)
    {
        UINT32 nPacket = 0;
        HRESULT hr = m_pCaptureClient->GetNextPacketSize(&nPacket);
        while (SUCCEEDED(hr) && !m_flagStopRequest && nPacket > 0)
        {
            BYTE *pData = nullptr;
            UINT32 nFrames = 0;
            DWORD flags = 0;
            if (FAILED(m_pCaptureClient->GetBuffer(&pData, &nFrames, &flags, nullptr, nullptr)))
                break;
            if (pData != nullptr && nFrames > 0 && nBlock > 0)
            {
                KSystem::KCriticalSectionLock lock(&m_section);
                m_queue.Write(pData, nFrames * nBlock);
            }
            m_pCaptureClient->ReleaseBuffer(nFrames);
            hr = m_pCaptureClient->GetNextPacketSize(&nPacket);
        }
        ::Sleep(1);
    }
    return 0;
}

uint32_t KGLWinCoreAudioRecorder::Read(void *pBuffer, uint32_t nBytes)
{
    if (!m_flagOpen || pBuffer == nullptr)
        return 0;
    // 1. The blocks and the device bytes the wanted output frames need.
    const uint32_t nOutChannels = m_format.channels;
    const uint32_t nOutBlock = nOutChannels * m_format.bitsPerSample / 8;
    const uint32_t nDeviceBytesPerSample = m_nDeviceBitsPerSample / 8;
    const uint32_t nDeviceBlock = m_nDeviceChannels * nDeviceBytesPerSample;
    if (nOutBlock == 0 || nDeviceBlock == 0 || m_nDeviceSamplesPerSec == 0)
        return 0;
    const uint64_t nWanted = nBytes / nOutBlock;
    // Example: 1764 bytes of 16-bit stereo at 44100 Hz are 441 frames; a 48000 Hz float stereo
    // device must supply 441 * 48000 / 44100 = 480 frames of 8 bytes, 3840 bytes.
    uint64_t nDeviceBytesWanted = nWanted * m_nDeviceSamplesPerSec / m_format.frequency * nDeviceBlock;
    if (nDeviceBytesWanted > 0x7FFFFFFFu)
        nDeviceBytesWanted = 0x7FFFFFFFu - 0x7FFFFFFFu % nDeviceBlock;
    // 2. A contiguous view of the queue.
    KSystem::KCriticalSectionLock lock(&m_section);
    uint32_t nSeen = static_cast<uint32_t>(nDeviceBytesWanted);
    const uint8_t *pDevice = nSeen > 0 ? m_queue.GetFrontBuffer(nSeen) : nullptr;
    if (nSeen > nDeviceBytesWanted)
        nSeen = static_cast<uint32_t>(nDeviceBytesWanted); // the view may hold more than asked for
    // A partial frame at the end of the view is not counted and stays queued for a later read.
    const uint32_t nDeviceFrames = pDevice != nullptr ? nSeen / nDeviceBlock : 0;
    // Computed from running totals so that rounding does not add up. From 48000 to 44100 Hz, three
    // reads of 100 device frames reach 91, 183 and 275 frames, that is 91, 92 and 92 new ones;
    // rounding each read alone would give 273.
    const uint64_t nTarget = (m_nDeviceFramesConsumed + nDeviceFrames) * m_format.frequency / m_nDeviceSamplesPerSec;
    if (nDeviceFrames == 0 || nTarget <= m_nOutputFramesProduced)
    {
        // Gives the view back without consuming anything; the same bytes serve the next read.
        if (pDevice != nullptr)
            m_queue.ReleaseFrontBuffer(0);
        return 0;
    }
    // 3. The new output frames, never more than the buffer holds (the
    // rounding of the two divisions can give one more); the rest follows
    // with the next read.
    uint64_t nNew = nTarget - m_nOutputFramesProduced;
    if (nNew > nWanted)
        nNew = nWanted;
    const uint32_t n = static_cast<uint32_t>(nNew);
    // 4. 16-bit device frames of the asked channels.
    m_arrayDeviceFrames.resize(static_cast<size_t>(nDeviceFrames) * nOutChannels);
    for (uint32_t frame = 0; frame < nDeviceFrames; ++frame)
        for (uint32_t c = 0; c < nOutChannels; ++c)
        {
            // Output channels beyond the device's repeat its last one, so a mono device fills both
            // sides of stereo; surplus device channels are dropped, not mixed.
            uint32_t nSource = c < m_nDeviceChannels ? c : m_nDeviceChannels - 1;
            m_arrayDeviceFrames[static_cast<size_t>(frame) * nOutChannels + c] =
                DeviceSample(pDevice + static_cast<size_t>(frame) * nDeviceBlock + nSource * nDeviceBytesPerSample,
                             m_nDeviceBitsPerSample);
        }
    // 5. Linear resampling onto n frames in 32.32 fixed point.
    m_arrayOutputFrames.resize(static_cast<size_t>(n) * nOutChannels);
    // Spreads n positions from 0 to just short of the last device frame, so frame i + 1 exists
    // whenever the fraction is not 0; a single device frame gives a step of 0. The early returns
    // above ensure that n is at least 1. Example: 3 device frames onto 4 give a step of 0.5 and
    // the positions 0, 0.5, 1 and 1.5.
    const uint64_t nStep = (static_cast<uint64_t>(nDeviceFrames - 1) << 32) / n;
    for (uint32_t c = 0; c < nOutChannels; ++c)
    {
        uint64_t nPosition = 0;
        for (uint32_t j = 0; j < n; ++j, nPosition += nStep)
        {
            const size_t i = static_cast<size_t>(nPosition >> 32);
            const int f = static_cast<int>((nPosition >> 24) & 0xFF);
            int value = m_arrayDeviceFrames[i * nOutChannels + c];
            // f is the fraction in 256ths: halfway between samples 0 and 100, f is 128 and the
            // value becomes (100 * 128) >> 8 = 50.
            if (f != 0)
                value += ((m_arrayDeviceFrames[(i + 1) * nOutChannels + c] - value) * f) >> 8;
            m_arrayOutputFrames[static_cast<size_t>(j) * nOutChannels + c] = static_cast<int16_t>(value);
        }
    }
    // 6. The device bytes leave the queue; the counters move on.
    m_queue.ReleaseFrontBuffer(static_cast<int>(nDeviceFrames * nDeviceBlock));
    m_nDeviceFramesConsumed += nDeviceFrames;
    // Counts the n frames delivered, not nTarget, so a frame held back by the buffer limit is
    // still owed to a later read.
    m_nOutputFramesProduced += n;
    // 7. 16 bits as they are, 8 bits biased (Open admits no other).
    const size_t nSamples = static_cast<size_t>(n) * nOutChannels;
    if (m_format.bitsPerSample == 16)
        std::memcpy(pBuffer, m_arrayOutputFrames.data(), nSamples * sizeof(int16_t));
    else
    {
        uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
        // Examples: -32768 becomes 128 + 128 = 256, which wraps to 0; 0 becomes 128; 32767 becomes
        // 127 + 128 = 255.
        for (size_t k = 0; k < nSamples; ++k)
            pOut[k] = static_cast<uint8_t>(((m_arrayOutputFrames[k] >> 8) & 0xFF) + 128);
    }
    return n * nOutBlock;
}

} // namespace KovaraGL
