/*
 * Runs a PCM stream through a windowed DCT, hands each channel's coefficients to a list of
 * processors and rebuilds the stream by overlap-add. SetWindow has to come first, because
 * Initialize sizes the per-channel buffers from the frame length; until Initialize succeeds, Write
 * and Flush accept nothing. Write queues bytes and passes whole hops to ProcessHop, which appends
 * finished samples to the queue that Read drains. The silent hop queued by Initialize and the
 * latency count work as a pair: when the divisor divides the frame length, the first frame read is
 * the first frame written.
 */
#include "common/kovaragl/media/kgl_sound_filter.h"

#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/kgl_transform_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundFilterInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundEqualizerProcessor, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundEqualizerFilter, KovaraGL::KGLSoundFilterInterface)

namespace KovaraGL {

namespace {

std::once_flag g_transformTablesOnce;

// Rounds to nearest and clamps; NaN reads as the middle of the range.
int32_t RoundClamped(float v, int32_t nLow, int32_t nHigh)
{
    // Only NaN differs from itself. The middle of 0 to 255 is 128 and that of -32768 to 32767 is
    // 0, so NaN comes out as silence at either kind of width.
    if (!(v == v))
        return (nLow + nHigh + 1) / 2;
    const float r = std::nearbyint(v);
    // The limits are tested before the cast, since converting a float beyond the range of int32_t
    // is undefined.
    if (r <= static_cast<float>(nLow))
        return nLow;
    if (r >= static_cast<float>(nHigh))
        return nHigh;
    return static_cast<int32_t>(r);
}

} // namespace

KGLSoundFilterInterface::~KGLSoundFilterInterface() {}

KGLSoundEqualizerProcessor::~KGLSoundEqualizerProcessor() {}

KGLSoundEqualizerFilter::KGLSoundEqualizerFilter()
    : m_format{}, m_nFrameBytes(0), m_nDegree(0), m_nDivisor(1), m_nFrameLength(1), m_nHop(1), m_nLatency(0)
{}

KGLSoundEqualizerFilter::~KGLSoundEqualizerFilter() {}

int KGLSoundEqualizerFilter::SetWindow(uint32_t nDegree, uint32_t nDivisor)
{
    if (nDegree < 2 || nDegree > 12)
        return 1;
    const uint32_t n = 1u << nDegree;
    if (nDivisor < 1 || nDivisor > n)
        return 1;
    const uint32_t h = n / 2;
    // Both arrays are local so that a failed allocation leaves the previous window and its sizes
    // in place.
    KSystem::KArray<float> arrayWindow, arrayKaiser;
    if (arrayWindow.EnsureLength(n) == nullptr || arrayKaiser.EnsureLength(h + 1) == nullptr)
        return 1;
    float *w = arrayWindow.GetBuffer();
    qordaCumulativeKaiserWindow(w, arrayKaiser.GetBuffer(), static_cast<double>(nDivisor), static_cast<int>(h));
    // Only the first half is computed; the second mirrors it, so with n = 8, w[4] takes w[3] and
    // w[7] takes w[0].
    for (uint32_t k = 0; k < h; ++k)
        w[h + k] = w[h - 1 - k];
    m_arrayWindow = arrayWindow;
    m_nDegree = nDegree;
    m_nDivisor = nDivisor;
    m_nFrameLength = n;
    // Truncates: 1024 / 4 gives a hop of 256, 16 / 3 gives 5. Buffers made by an earlier
    // Initialize keep their old length, so it has to run again before more data is written.
    m_nHop = n / nDivisor;
    return 0;
}

int KGLSoundEqualizerFilter::Initialize(const KGLSoundFormat &format)
{
    const uint32_t b = format.bitsPerSample;
    if (m_nDegree == 0 || format.channels == 0 || (b != 8 && b != 16 && b != 24 && b != 32))
        return 1;
    const uint64_t nFrameBytes = static_cast<uint64_t>(format.channels) * b / 8;
    const uint64_t nValues = static_cast<uint64_t>(format.channels) * m_nFrameLength;
    // This also bounds nValues, as a sample takes at least one byte, so the 32-bit casts below
    // lose nothing.
    if (nFrameBytes * m_nFrameLength > 0x10000000u)
        return 1;
    std::call_once(g_transformTablesOnce, [] { qordaInitializeTransformTables(); });
    const uint32_t n = m_nFrameLength;
    m_arrayAccumulators.RemoveAll();
    m_arrayHistory.RemoveAll();
    m_arraySpectrum.RemoveAll();
    m_arrayInverse.RemoveAll();
    m_arrayWork.RemoveAll();
    m_arrayAnalysis.RemoveAll();
    if (m_arrayAccumulators.EnsureLength(static_cast<uint32_t>(nValues)) == nullptr ||
        m_arrayHistory.EnsureLength(static_cast<uint32_t>(nValues)) == nullptr ||
        m_arraySpectrum.EnsureLength(n) == nullptr || m_arrayInverse.EnsureLength(n) == nullptr ||
        m_arrayWork.EnsureLength(n) == nullptr || m_arrayAnalysis.EnsureLength(n) == nullptr)
    {
        // A zero frame size marks the filter as not initialized, which keeps Write and Flush away
        // from the incomplete buffers.
        m_nFrameBytes = 0;
        return 1;
    }
    m_format = format;
    m_nFrameBytes = static_cast<uint32_t>(nFrameBytes);
    m_nLatency = n;
    m_queueInput.RemoveAll();
    m_queueOutput.RemoveAll();
    // The primed hop: H frames of silence (0x80 bytes at 8 bits).
    const uint32_t nPrime = m_nHop * m_nFrameBytes;
    // The next Write consumes this hop, however few bytes it brings. Without it the output
    // swallowed at the start would include a hop of real sound.
    if (uint8_t *p = m_queueInput.GetBackBuffer(nPrime))
    {
        std::memset(p, b == 8 ? 0x80 : 0, nPrime);
        m_queueInput.ReleaseBackBuffer(nPrime);
    }
    return 0;
}

uint32_t KGLSoundEqualizerFilter::Flush()
{
    if (m_nFrameBytes == 0)
        return 0;
    KSystem::KArray<uint8_t> arraySilence;
    // The silence also completes a hop left partial in the input queue. With N = 8, H = 4 and no
    // partial hop, it makes two hops: the first releases the 4 held frames, the second yields 4
    // silent ones.
    const uint32_t nBytes = m_nFrameLength * m_nFrameBytes;
    if (arraySilence.EnsureLength(nBytes) == nullptr)
        return 0;
    if (m_format.bitsPerSample == 8)
        std::memset(arraySilence.GetBuffer(), 0x80, nBytes);
    return Write(arraySilence.GetBuffer(), nBytes);
}

uint32_t KGLSoundEqualizerFilter::Write(const void *pData, uint32_t nBytes)
{
    if (m_nFrameBytes == 0)
        return 0;
    const uint32_t nAccepted = m_queueInput.Write(pData, nBytes);
    const uint32_t nHopBytes = m_nHop * m_nFrameBytes;
    while (m_queueInput.GetLength() >= nHopBytes)
    {
        uint32_t nLocked = nHopBytes;
        const uint8_t *pFrames = m_queueInput.GetFrontBuffer(nLocked);
        if (pFrames == nullptr || nLocked < nHopBytes)
        {
            // No memory to join the hop: it waits for the next Write.
            m_queueInput.ReleaseFrontBuffer(0);
            break;
        }
        ProcessHop(pFrames);
        // pFrames points into the queue, so the hop is released only after ProcessHop has read it.
        m_queueInput.ReleaseFrontBuffer(static_cast<int>(nHopBytes));
    }
    return nAccepted;
}

uint32_t KGLSoundEqualizerFilter::GetOutputSize()
{
    return static_cast<uint32_t>(m_queueOutput.GetLength());
}

uint32_t KGLSoundEqualizerFilter::Read(void *pDestination, uint32_t nBytes)
{
    return m_queueOutput.Read(pDestination, nBytes);
}

// Maps a little-endian sample to a nominal -1 to 1. A 32-bit sample is taken as float bits, not as
// an integer, and passes unscaled.
float KGLSoundEqualizerFilter::ReadSample(const uint8_t *p) const
{
    switch (m_format.bitsPerSample)
    {
    case 8:
        return static_cast<float>(p[0] - 128) / 128.0f;
    case 16:
        return static_cast<float>(static_cast<int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
    case 24: {
        int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        // Sign-extends from bit 23: 0xFFFFFF is 16777215 and becomes -1.
        if (v & 0x800000)
            v -= 0x1000000;
        return static_cast<float>(v) / 8388608.0f;
    }
    default: {
        const uint32_t bits = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        float v;
        std::memcpy(&v, &bits, sizeof(v));
        return v;
    }
    }
}

// Reverses ReadSample. At 16 bits 1.0 scales to 32768 and is clamped to 32767; at 32 bits the
// float is stored unclamped, so values beyond 1 survive.
void KGLSoundEqualizerFilter::WriteSample(uint8_t *p, float v) const
{
    switch (m_format.bitsPerSample)
    {
    case 8:
        p[0] = static_cast<uint8_t>(RoundClamped(v * 128.0f + 128.0f, 0, 255));
        break;
    case 16: {
        const int32_t s = RoundClamped(v * 32768.0f, -32768, 32767);
        p[0] = static_cast<uint8_t>(s);
        p[1] = static_cast<uint8_t>(s >> 8);
        break;
    }
    case 24: {
        const int32_t s = RoundClamped(v * 8388608.0f, -8388608, 8388607);
        p[0] = static_cast<uint8_t>(s);
        p[1] = static_cast<uint8_t>(s >> 8);
        p[2] = static_cast<uint8_t>(s >> 16);
        break;
    }
    default: {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof(bits));
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(bits >> (8 * i));
        break;
    }
    }
}

void KGLSoundEqualizerFilter::ProcessHop(const uint8_t *pFrames)
{
    const uint32_t n = m_nFrameLength;
    const uint32_t h = m_nHop;
    const uint32_t nChannels = m_format.channels;
    const uint32_t nSampleBytes = m_format.bitsPerSample / 8;
    const float *w = m_arrayWindow.GetBuffer();
    float *pAnalysis = m_arrayAnalysis.GetBuffer();
    float *pSpectrum = m_arraySpectrum.GetBuffer();
    float *pInverse = m_arrayInverse.GetBuffer();
    float *pWork = m_arrayWork.GetBuffer();
    const float fFlatScale = 2.0f / static_cast<float>(h);
    // When D divides N this is 2/N, the scale of the flat case, times 2/D, which undoes the sum of
    // D overlapping windows. For N = 1024 and D = 4, H is 256 and the scale 4 / (16 * 256) =
    // 1/1024.
    const float fWindowScale = 4.0f / static_cast<float>(static_cast<uint64_t>(m_nDivisor) * m_nDivisor * h);
    for (uint32_t c = 0; c < nChannels; ++c)
    {
        float *pHistory = m_arrayHistory.GetBuffer() + static_cast<size_t>(c) * n;
        // Keeps the latest N samples of the channel, newest last. The two ranges can overlap,
        // hence memmove.
        std::memmove(pHistory, pHistory + h, (n - h) * sizeof(float));
        for (uint32_t i = 0; i < h; ++i)
            pHistory[n - h + i] = ReadSample(pFrames + (static_cast<size_t>(i) * nChannels + c) * nSampleBytes);
        if (m_nDivisor <= 1)
            for (uint32_t k = 0; k < n; ++k)
                pAnalysis[k] = pHistory[k] * fFlatScale;
        else
            for (uint32_t k = 0; k < n; ++k)
                pAnalysis[k] = pHistory[k] * (w[k] * fWindowScale);
        RecursiveFastDct(pSpectrum, 1, pAnalysis, pWork, static_cast<int>(m_nDegree));
        // Processors run in list order on the same coefficients, so each sees the changes of those
        // before it. The spectrum buffer is reused for the next channel.
        for (uint32_t i = 0; i < m_arrayProcessors.GetLength(); ++i)
            if (KGLSoundEqualizerProcessor *pProcessor = m_arrayProcessors[i])
                pProcessor->Process(c, pSpectrum, n);
        RecursiveFastIdct(pInverse, pSpectrum, 1, pWork, static_cast<int>(m_nDegree));
        float *pAccumulator = m_arrayAccumulators.GetBuffer() + static_cast<size_t>(c) * n;
        // Moves the sums along by one hop and clears the newest H places before adding this frame.
        // The first H sums have then received their last contribution and are ready to be written.
        std::memmove(pAccumulator, pAccumulator + h, (n - h) * sizeof(float));
        std::fill(pAccumulator + (n - h), pAccumulator + n, 0.0f);
        for (uint32_t k = 0; k < n; ++k)
            pAccumulator[k] += pInverse[k];
    }
    // Swallows output until the sums reach real input. With N = 8 and H = 4 the count goes 8, 4, 0
    // over two hops; the third hop writes the samples of the second, which is the first after the
    // primed silence.
    if (m_nLatency >= h)
    {
        m_nLatency -= h;
        return;
    }
    const uint32_t nBytes = h * m_nFrameBytes;
    uint8_t *pOut = m_queueOutput.GetBackBuffer(nBytes);
    if (pOut == nullptr)
        return;
    for (uint32_t c = 0; c < nChannels; ++c)
    {
        const float *pAccumulator = m_arrayAccumulators.GetBuffer() + static_cast<size_t>(c) * n;
        for (uint32_t i = 0; i < h; ++i)
            WriteSample(pOut + (static_cast<size_t>(i) * nChannels + c) * nSampleBytes, pAccumulator[i]);
    }
    m_queueOutput.ReleaseBackBuffer(nBytes);
}

int KGLSoundEqualizerFilter::AddProcessor(KGLSoundEqualizerProcessor *pProcessor)
{
    return InsertProcessor(0xFFFFFFFFu, pProcessor);
}

int KGLSoundEqualizerFilter::InsertProcessor(uint32_t nIndex, KGLSoundEqualizerProcessor *pProcessor)
{
    // An index past the end is cut to the length, which is how AddProcessor appends.
    return m_arrayProcessors.InsertAt(std::min(nIndex, m_arrayProcessors.GetLength()), pProcessor);
}

void KGLSoundEqualizerFilter::RemoveProcessor(KGLSoundEqualizerProcessor *pProcessor)
{
    // Takes out one entry per call, so a processor inserted twice stays listed once.
    const int i = m_arrayProcessors.Find(pProcessor);
    if (i >= 0)
        m_arrayProcessors.RemoveAt(static_cast<uint32_t>(i));
}

void KGLSoundEqualizerFilter::RemoveProcessorAt(uint32_t nIndex)
{
    if (nIndex < m_arrayProcessors.GetLength())
        m_arrayProcessors.RemoveAt(nIndex);
}

void KGLSoundEqualizerFilter::RemoveAllProcessors()
{
    m_arrayProcessors.RemoveAll();
}

} // namespace KovaraGL
