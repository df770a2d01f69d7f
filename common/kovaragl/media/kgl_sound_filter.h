// Sound filters: objects that turn a PCM byte stream into another of the
// same format, with queues of their own so that they may hold data back.
// Mixer lines run the bytes they pull through their filter lists.
//
// KGLSoundEqualizerFilter is the library's filter: a short-time transform
// that cuts each channel into overlapping frames of N = 2^n samples, H = N
// / D apart, weights them with a cumulative Kaiser window, transforms them
// with the fast DCT, lets its spectral processors change the coefficients,
// transforms back and overlap-adds.  It defines no bands or gains of its
// own: all shaping is the processors'.  With no processor the output is the
// input (up to rounding), the latest N - H frames held back until more
// input or Flush arrives; this holds when D divides N and is 1 or even.
// A filter serves one thread at a time; its processor list is changed only
// while no Write runs.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovaragl/media/kgl_sound_format.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSoundFilterInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundFilterInterface)

public:
    KGLSoundFilterInterface() {}
    virtual ~KGLSoundFilterInterface();

    // Prepares for a stream of the format: 0 on success.
    virtual int Initialize(const KGLSoundFormat &format) = 0;
    // Pushes held-back data out; the result of the Write it makes.
    virtual uint32_t Flush() = 0;
    // The bytes accepted.
    virtual uint32_t Write(const void *pData, uint32_t nBytes) = 0;
    // Bytes ready to be read.
    virtual uint32_t GetOutputSize() = 0;
    // Bytes moved into the destination (at most nBytes).
    virtual uint32_t Read(void *pDestination, uint32_t nBytes) = 0;
};

// A spectral stage of the equaliser: changes one channel's N coefficients
// of the current frame in place.
class NSL_EXPORT KGLSoundEqualizerProcessor : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundEqualizerProcessor)

public:
    KGLSoundEqualizerProcessor() {}
    virtual ~KGLSoundEqualizerProcessor();

    virtual void Process(uint32_t nChannel, float *pSpectrum, uint32_t nCount) = 0;
};

class NSL_EXPORT KGLSoundEqualizerFilter : public KGLSoundFilterInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundEqualizerFilter)

public:
    // No window yet (n = 0, D = 1).
    KGLSoundEqualizerFilter();
    virtual ~KGLSoundEqualizerFilter();
    KGLSoundEqualizerFilter(const KGLSoundEqualizerFilter &) = delete;
    KGLSoundEqualizerFilter &operator=(const KGLSoundEqualizerFilter &) = delete;

    // Frames of 2^nDegree samples (degree 2 to 12) nDivisor to a frame
    // length apart (divisor 1 to N); builds the window.  0, or 1 (nothing
    // changed) for a degree or divisor outside those ranges.  Called before
    // Initialize.
    int SetWindow(uint32_t nDegree, uint32_t nDivisor);

    // Restarts from silence: 0, or 1 (nothing changed) before a window is
    // set or for a format of no channel or of a width other than 8, 16, 24
    // or 32 bits.
    int Initialize(const KGLSoundFormat &format) override;
    // Writes N frames of silence, which push the held-back tail out.
    uint32_t Flush() override;
    // Queues the bytes and processes every whole hop now available; the
    // bytes given, or 0 (nothing queued) before Initialize.
    uint32_t Write(const void *pData, uint32_t nBytes) override;
    uint32_t GetOutputSize() override;
    uint32_t Read(void *pDestination, uint32_t nBytes) override;

    // Processors are not owned.  Each returns the index used.
    int AddProcessor(KGLSoundEqualizerProcessor *pProcessor);
    int InsertProcessor(uint32_t nIndex, KGLSoundEqualizerProcessor *pProcessor);
    void RemoveProcessor(KGLSoundEqualizerProcessor *pProcessor);
    void RemoveProcessorAt(uint32_t nIndex);
    void RemoveAllProcessors();
    uint32_t GetProcessorCount() const { return m_arrayProcessors.GetLength(); }

    uint32_t GetFrameLength() const { return m_nFrameLength; }
    uint32_t GetHop() const { return m_nHop; }
    // N values (null before SetWindow).
    const float *GetWindow() const { return m_arrayWindow.GetBuffer(); }

protected:
    // One hop of H frames from the front of the input queue.
    void ProcessHop(const uint8_t *pFrames);
    float ReadSample(const uint8_t *p) const;
    void WriteSample(uint8_t *p, float v) const;

    KGLSoundFormat m_format;
    uint32_t m_nFrameBytes;
    uint32_t m_nDegree;
    uint32_t m_nDivisor;
    uint32_t m_nFrameLength;
    uint32_t m_nHop;
    KSystem::KArray<float> m_arrayWindow;
    KSystem::KArray<float> m_arrayAccumulators; // N per channel
    KSystem::KArray<float> m_arrayHistory;      // N per channel
    KSystem::KArray<float> m_arraySpectrum;
    KSystem::KArray<float> m_arrayInverse;
    KSystem::KArray<float> m_arrayWork;
    KSystem::KArray<float> m_arrayAnalysis;
    KSystem::KQueueBuffer m_queueInput;
    KSystem::KQueueBuffer m_queueOutput;
    uint32_t m_nLatency;
    KSystem::KArray<KGLSoundEqualizerProcessor *> m_arrayProcessors;
};

} // namespace KovaraGL
