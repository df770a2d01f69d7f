/*
 * Mixes PCM lines of differing formats into one output queue, a time slice at a time. Mix queues a
 * slice of silence, pulls the matching span of frames from each listed input through Read, and
 * MixLine converts and adds it. A line player is such an input: Play lists it with the mixer and
 * Stop takes it off, while its Read draws on queued bytes, filters, a stored sound or a listener
 * that supplies more. Mix holds the mixer's lock while a line takes its own, so the order is mixer
 * first, then line. A line may stop itself inside that pull, so the mixer's lock has to admit the
 * same thread again.
 */
#include "common/kovaragl/media/kgl_sound_mixer.h"

#include "common/kovaragl/media/kgl_media_platform.h"
#include "common/kovaragl/media/kgl_sound_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundSoftwareMixer, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundMixerLinePlayer, KovaraGL::KGLSoundPlayerInterface)

namespace KovaraGL {

namespace {

// The most bytes one slice or one pull may span: queue and read counts are
// 32-bit.
constexpr uint64_t kMaxSliceBytes = 0x40000000u;

// Takes 64 bits because the callers' channel sums are multiplied by up to 65536 before the shift.
int16_t Saturate16(int64_t value)
{
    return static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
}

int16_t Saturate16(int32_t value)
{
    return static_cast<int16_t>(std::clamp<int32_t>(value, -32768, 32767));
}

uint64_t FrameBytesOf(const KGLSoundFormat &format)
{
    return static_cast<uint64_t>(format.channels) * format.bitsPerSample / 8;
}

// Widens k frames of the input to 16-bit samples, interleaved.
void WidenTo16(std::vector<int16_t> &samples, const KGLSoundFormat &format, const uint8_t *pInput, uint64_t nFrames)
{
    // Needs a format that passed IsMixableFormat: the input is read in steps of whole bytes, and
    // other widths would come out as zeros.
    const uint32_t nBytes = format.bitsPerSample / 8;
    const uint64_t nSamples = nFrames * format.channels;
    samples.resize(nSamples);
    if (format.bitsPerSample == 16)
    {
        // Little-endian 16-bit samples are the mixing form already.
        std::memcpy(samples.data(), pInput, nSamples * 2);
        return;
    }
    for (uint64_t i = 0; i < nSamples; ++i)
        samples[i] = KGLSoundSoftwareMixer::SampleTo16(pInput + i * nBytes, format.bitsPerSample);
}

// Brings 16-bit frames from s to d channels.
void ConvertChannels(std::vector<int16_t> &samples, uint32_t s, uint32_t d, uint64_t nFrames)
{
    // With more channels out than in, the extra ones get the mean of the inputs; with fewer, the
    // last output gets the mean of the inputs that have no place of their own. Six to two keeps
    // channel 0 and averages channels 1 to 5 into channel 1.
    if (s == d)
        return;
    std::vector<int16_t> converted(nFrames * d);
    for (uint64_t f = 0; f < nFrames; ++f)
    {
        const int16_t *pSource = &samples[f * s];
        int16_t *pDestination = &converted[f * d];
        if (d >= s)
        {
            int64_t sum = 0;
            for (uint32_t c = 0; c < s; ++c)
            {
                pDestination[c] = pSource[c];
                sum += pSource[c];
            }
            // The mean is a 16.16 multiplication by 65536 / s. For a stereo pair of 100 and 201 it
            // gives 301 * 32768 >> 16 = 150; from mono the factor is 65536 and the sample is
            // copied as it is.
            const int16_t extra = Saturate16((sum * (65536 / s)) >> 16);
            for (uint32_t c = s; c < d; ++c)
                pDestination[c] = extra;
        }
        else
        {
            for (uint32_t c = 0; c + 1 < d; ++c)
                pDestination[c] = pSource[c];
            int64_t sum = 0;
            for (uint32_t c = d - 1; c < s; ++c)
                sum += pSource[c];
            pDestination[d - 1] = Saturate16((sum * (65536 / (s - d + 1))) >> 16);
        }
    }
    samples.swap(converted);
}

// Linear interpolation of k frames onto o frames (k >= 1).
void Resample(std::vector<int16_t> &samples, uint32_t nChannels, uint64_t k, uint64_t o)
{
    if (o == k)
        return;
    std::vector<int16_t> resampled(o * nChannels);
    // One output frame takes the first input frame; the step below would divide by o - 1 = 0.
    if (o == 1)
        std::copy(samples.begin(), samples.begin() + nChannels, resampled.begin());
    else if (o > 1)
    {
        // The step is 16.16 fixed point and spreads the first to the last input frame over the
        // output. For k = 4 and o = 8 it is 196608 / 7 = 28086, and the last position, 196602,
        // lies just short of frame 3. Truncation keeps p at or below (k - 1) * 65536, so no
        // position passes the last frame.
        const uint64_t step = ((k - 1) * 65536) / (o - 1);
        uint64_t p = 0;
        for (uint64_t j = 0; j < o; ++j, p += step)
        {
            const uint64_t i = p >> 16;
            const int64_t r = static_cast<int64_t>(p & 0xFFFF);
            const int16_t *pFrame = &samples[i * nChannels];
            int16_t *pOut = &resampled[j * nChannels];
            for (uint32_t c = 0; c < nChannels; ++c)
            {
                // Frame k - 1 can only be reached with r = 0, so this branch also keeps the read
                // of the following frame inside the buffer.
                if (r == 0)
                    pOut[c] = pFrame[c];
                else
                {
                    const int64_t a = pFrame[c];
                    const int64_t b = pFrame[nChannels + c];
                    // 64 bits are needed, as r * (b - a) can approach 65535 * 65535. The result
                    // lies between a and b and needs no saturation.
                    pOut[c] = static_cast<int16_t>(a + ((r * (b - a)) >> 16));
                }
            }
        }
    }
    samples.swap(resampled);
}

} // namespace

// Mixer ----------------------------------------------------------------------

KGLSoundSoftwareMixer::KGLSoundSoftwareMixer() : m_format{}, m_pLock(MediaPlatform::NewLock()) {}

KGLSoundSoftwareMixer::~KGLSoundSoftwareMixer()
{
    MediaPlatform::DeleteLock(m_pLock);
    m_pLock = nullptr;
    m_arrayInputs.RemoveAll();
    m_queueOutput.RemoveAll();
    if (m_pHead != nullptr)
        m_pHead->DetachAll();
}

void KGLSoundSoftwareMixer::SetFormat(const KGLSoundFormat &format)
{
    m_format = format;
}

void KGLSoundSoftwareMixer::AddInput(KGLSoundMixerInputInterface *pInput)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    // An input is listed once at most, so a second Play does not make it heard twice.
    if (m_arrayInputs.Find(pInput) < 0)
        m_arrayInputs.Add(pInput);
}

// Can be called from inside Mix, when the input being read stops itself; the search and removal
// then happen while Mix still holds the lock.
void KGLSoundSoftwareMixer::RemoveInput(KGLSoundMixerInputInterface *pInput)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    for (int i; (i = m_arrayInputs.Find(pInput)) >= 0;)
        m_arrayInputs.RemoveAt(static_cast<uint32_t>(i));
}

bool KGLSoundSoftwareMixer::IsInputListed(KGLSoundMixerInputInterface *pInput)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    return m_arrayInputs.Find(pInput) >= 0;
}

uint32_t KGLSoundSoftwareMixer::GetInputCount()
{
    const MediaPlatform::HeldLock lock(m_pLock);
    return m_arrayInputs.GetLength();
}

// The conversions rely on this check: it rules out a zero frequency or frame size, both of which
// are used as divisors, and widths that SampleTo16 does not handle.
bool KGLSoundSoftwareMixer::IsMixableFormat(const KGLSoundFormat &format)
{
    const uint32_t b = format.bitsPerSample;
    return format.frequency != 0 && format.channels != 0 && (b == 8 || b == 16 || b == 24 || b == 32);
}

// Brings a little-endian sample to 16 bits. At 8 bits 0, 128 and 255 become -32768, 0 and 32512;
// at 24 bits the low byte is dropped; 32 bits are read as a float, scaled, rounded and clamped.
int16_t KGLSoundSoftwareMixer::SampleTo16(const uint8_t *p, uint32_t nBits)
{
    switch (nBits)
    {
    case 8:
        return static_cast<int16_t>((p[0] - 128) * 256);
    case 16:
        return static_cast<int16_t>(p[0] | (p[1] << 8));
    case 24:
        return static_cast<int16_t>(p[1] | (p[2] << 8));
    case 32: {
        const uint32_t bits = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        float x;
        std::memcpy(&x, &bits, sizeof(x));
        const float scaled = x * 32768.0f;
        // NaN has no nearest integer: it reads as silence.
        if (!(scaled == scaled))
            return 0;
        return static_cast<int16_t>(std::clamp(std::nearbyint(scaled), -32768.0f, 32767.0f));
    }
    default:
        return 0;
    }
}

void KGLSoundSoftwareMixer::SampleFrom16(uint8_t *p, uint32_t nBits, int16_t value)
{
    const uint16_t v = static_cast<uint16_t>(value);
    switch (nBits)
    {
    case 8:
        // Flipping the top bit turns the signed high byte into the unsigned form: 0 gives 0x80 and
        // -32768 gives 0.
        p[0] = static_cast<uint8_t>((v >> 8) ^ 0x80);
        break;
    case 16:
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        break;
    case 24:
        p[0] = 0;
        p[1] = static_cast<uint8_t>(v);
        p[2] = static_cast<uint8_t>(v >> 8);
        break;
    case 32: {
        const float x = static_cast<float>(value) * (1.0f / 32768.0f);
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof(bits));
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(bits >> (8 * i));
        break;
    }
    default:
        break;
    }
}

// Adds k input frames to the first o frames already in pOutput and leaves the frames after them
// alone. The channels are converted before resampling, so Resample works with the output's channel
// count.
void KGLSoundSoftwareMixer::MixLine(const KGLSoundFormat &output, uint8_t *pOutput, uint64_t o,
                                    const KGLSoundFormat &input, const uint8_t *pInput, uint64_t k)
{
    if (k == 0 || o == 0 || !IsMixableFormat(output) || !IsMixableFormat(input))
        return;
    std::vector<int16_t> samples;
    WidenTo16(samples, input, pInput, k);
    ConvertChannels(samples, input.channels, output.channels, k);
    Resample(samples, output.channels, k, o);
    const uint32_t nBytes = output.bitsPerSample / 8;
    const uint64_t nSamples = o * output.channels;
    if (output.bitsPerSample == 16)
    {
        for (uint64_t i = 0; i < nSamples; ++i)
        {
            int16_t v;
            std::memcpy(&v, pOutput + 2 * i, 2);
            // Saturation follows each line, not the whole sum, so the order of lines can matter:
            // 30000 + 10000 stops at 32767, and a later -10000 gives 22767 rather than 30000.
            v = Saturate16(int32_t{v} + samples[i]);
            std::memcpy(pOutput + 2 * i, &v, 2);
        }
        return;
    }
    // Other widths are summed at 16 bits as well: the output sample is narrowed, added to and
    // written back.
    for (uint64_t i = 0; i < nSamples; ++i)
    {
        uint8_t *p = pOutput + i * nBytes;
        SampleFrom16(p, output.bitsPerSample, Saturate16(int64_t{SampleTo16(p, output.bitsPerSample)} + samples[i]));
    }
}

void KGLSoundSoftwareMixer::Mix(uint32_t nMilliseconds)
{
    // A copy, so that a SetFormat made by a listener during a pull cannot change the layout of the
    // slice being filled.
    const KGLSoundFormat output = m_format;
    if (output.frequency == 0 || output.channels == 0 || output.bitsPerSample == 0)
        return;
    const uint64_t f = kglMillisecondsToSamples(output, nMilliseconds);
    const uint64_t nBytes = f * output.bitsPerSample * output.channels / 8;
    if (f == 0 || nBytes == 0 || nBytes > kMaxSliceBytes)
        return;

    const MediaPlatform::HeldLock lock(m_pLock);
    uint8_t *pSlice = m_queueOutput.GetBackBuffer(static_cast<uint32_t>(nBytes));
    if (pSlice == nullptr)
        return;
    // The slice starts as silence and is queued even if no input delivers, so the output keeps its
    // length in time.
    std::memset(pSlice, output.bitsPerSample == 8 ? 0x80 : 0, static_cast<size_t>(nBytes));

    // The inputs listed when the slice starts: a line that stops inside its
    // pull leaves the list without moving another out of turn.
    const KSystem::KArray<KGLSoundMixerInputInterface *> arraySnapshot(m_arrayInputs);
    KSystem::KArray<uint8_t> arrayScratch;
    for (uint32_t i = 0; i < arraySnapshot.GetLength(); ++i)
    {
        KGLSoundMixerInputInterface *pInput = arraySnapshot[i];
        // One that left meanwhile (stopped by another line's listener, say)
        // may be gone already.
        if (pInput == nullptr || m_arrayInputs.Find(pInput) < 0)
            continue;
        const KGLSoundFormat *pFormat = pInput->GetFormat();
        if (pFormat == nullptr || !IsMixableFormat(*pFormat))
            continue;
        // Copied because Read may run a listener that reopens the line with another format.
        const KGLSoundFormat fmt = *pFormat;
        const uint64_t nFrameBytes = FrameBytesOf(fmt);
        // Input frames that span the slice. For 10 ms at 44100 Hz f is 441, and an input at 22050
        // Hz is asked for 220 (220.5 truncated). At least one frame is asked for, even if the
        // input's rate is very low.
        const uint64_t n = std::max<uint64_t>(1, fmt.frequency * f / output.frequency);
        const uint64_t nNeed = n * nFrameBytes;
        if (nNeed > kMaxSliceBytes || arrayScratch.EnsureLength(static_cast<uint32_t>(nNeed)) == nullptr)
            continue;
        // The count is capped at what was asked for, so MixLine does not read past the scratch
        // buffer.
        const uint32_t nGot = std::min<uint32_t>(pInput->Read(arrayScratch.GetBuffer(), static_cast<uint32_t>(nNeed)),
                                                 static_cast<uint32_t>(nNeed));
        const uint64_t k = nGot / nFrameBytes;
        if (k == 0)
            continue;
        uint64_t o = f;
        // A full read is stretched over the whole slice, which absorbs the truncation of n. A
        // short one keeps its own duration: 100 frames at 22050 Hz fill 200 of the 441, and
        // silence follows.
        if (nGot < nNeed)
            o = std::min<uint64_t>(f, output.frequency * k / fmt.frequency);
        MixLine(output, pSlice, o, fmt, arrayScratch.GetBuffer(), k);
    }
    m_queueOutput.ReleaseBackBuffer(static_cast<uint32_t>(nBytes));
}

uint32_t KGLSoundSoftwareMixer::GetOutputLength()
{
    const MediaPlatform::HeldLock lock(m_pLock);
    return static_cast<uint32_t>(m_queueOutput.GetLength());
}

uint32_t KGLSoundSoftwareMixer::ReadOutput(void *pDestination, uint32_t nBytes)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    return m_queueOutput.Read(pDestination, nBytes);
}

// Holds the lock that Mix and the list and output calls take, so a caller can keep them out across
// several steps.
void KGLSoundSoftwareMixer::Lock()
{
    MediaPlatform::HoldLock(m_pLock);
}

void KGLSoundSoftwareMixer::Unlock()
{
    MediaPlatform::ReleaseLock(m_pLock);
}

// Line -----------------------------------------------------------------------

KGLSoundMixerLinePlayer::KGLSoundMixerLinePlayer(KGLSoundSoftwareMixer *pMixer)
    : m_refMixer(pMixer), m_format{}, m_pLock(MediaPlatform::NewLock()), m_nPlayingPosition(0), m_flagOpened(false),
      m_flagPlaying(false), m_flagPaused(false), m_flagStatic(false), m_flagLoop(false), m_nStaticLength(0),
      m_nStaticPosition(0), m_fGain0(1.0f), m_fGain1(1.0f)
{}

KGLSoundMixerLinePlayer::~KGLSoundMixerLinePlayer()
{
    // The mixer's list holds a plain pointer to this line, so the line has to leave it before its
    // members go. The line's lock is deleted last because Close still takes it.
    if (m_flagPlaying)
        Stop();
    Close();
    m_arrayFilters.RemoveAll();
    m_arrayStatic.RemoveAll();
    m_refMixer.ReleaseReference();
    MediaPlatform::DeleteLock(m_pLock);
}

uint32_t KGLSoundMixerLinePlayer::FrameBytes() const
{
    // Capping keeps an oversized format from wrapping to a small or zero frame size. Zero is what
    // Read and SeekPosition refuse.
    return static_cast<uint32_t>(std::min<uint64_t>(FrameBytesOf(m_format), 0xFFFFFFFFu));
}

int KGLSoundMixerLinePlayer::Open(const KGLSoundFormat &format)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    m_format = format;
    m_nPlayingPosition = 0;
    m_flagOpened = true;
    // Filters restart with the stream, as their buffers depend on its format. One added while the
    // line is open is initialized by InsertFilter instead.
    for (uint32_t i = 0; i < m_arrayFilters.GetLength(); ++i)
        if (m_arrayFilters[i] != nullptr)
            m_arrayFilters[i]->Initialize(m_format);
    return 0;
}

int KGLSoundMixerLinePlayer::Close()
{
    // Stop runs before the line's lock is taken, as it enters the mixer, whose lock comes first in
    // the order.
    if (m_flagPlaying)
        Stop();
    const MediaPlatform::HeldLock lock(m_pLock);
    m_queueInput.RemoveAll();
    m_queueOutput.RemoveAll();
    m_flagOpened = false;
    m_flagStatic = false;
    m_nStaticLength = 0;
    return 0;
}

int KGLSoundMixerLinePlayer::WriteStatic(const void *pSamples, uint32_t nBytes)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    m_queueInput.RemoveAll();
    m_nPlayingPosition = 0;
    m_flagStatic = true;
    // Play sets the loop flag, so for a looped sound it has to come after this call. Nothing is
    // queued here: Read finds the input queue empty and has RequeueStatic fill it.
    m_flagLoop = false;
    if (m_arrayStatic.EnsureLength(nBytes) == nullptr && nBytes != 0)
    {
        m_nStaticLength = 0;
        return 1;
    }
    if (nBytes != 0)
        std::memcpy(m_arrayStatic.GetBuffer(), pSamples, nBytes);
    m_nStaticLength = nBytes;
    m_nStaticPosition = 0;
    return 0;
}

// Switches the line to streaming: bytes come from Write, and Read turns to the listener when they
// run short.
int KGLSoundMixerLinePlayer::PrepareStream(uint32_t)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    m_queueInput.RemoveAll();
    m_nPlayingPosition = 0;
    m_flagStatic = false;
    m_nStaticLength = 0;
    return 0;
}

uint32_t KGLSoundMixerLinePlayer::Write(const void *pSamples, uint32_t nBytes)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    return m_queueInput.Write(pSamples, nBytes);
}

int KGLSoundMixerLinePlayer::Play(int64_t flags)
{
    m_flagPlaying = true;
    m_flagLoop = (flags & playLoop) != 0;
    // The mixer reference can be empty; then only the line's own flags change. The same holds in
    // Stop.
    if (KGLSoundSoftwareMixer *pMixer = m_refMixer.Get())
        pMixer->AddInput(this);
    return 0;
}

int KGLSoundMixerLinePlayer::Stop()
{
    m_flagPlaying = false;
    if (KGLSoundSoftwareMixer *pMixer = m_refMixer.Get())
        pMixer->RemoveInput(this);
    return 0;
}

int KGLSoundMixerLinePlayer::Pause()
{
    // A paused line stays in the mixer's list. Its Read returns 0, so the queues and the position
    // stand still until Restart.
    m_flagPaused = true;
    return 0;
}

int KGLSoundMixerLinePlayer::Restart()
{
    m_flagPaused = false;
    return 0;
}

int KGLSoundMixerLinePlayer::GetVolume(float *pVolumes, uint32_t channels)
{
    // Only the first two channels have a gain of their own. The rest report 0 here, although
    // ApplyVolume scales them by the mean of the two.
    for (uint32_t i = 0; i < channels; ++i)
        pVolumes[i] = i == 0 ? m_fGain0 : i == 1 ? m_fGain1 : 0.0f;
    return 0;
}

int KGLSoundMixerLinePlayer::SetVolume(const float *pVolumes, uint32_t channels)
{
    if (channels > 0)
        m_fGain0 = pVolumes[0];
    if (channels > 1)
        m_fGain1 = pVolumes[1];
    return 0;
}

bool KGLSoundMixerLinePlayer::IsPlaying()
{
    return m_flagPlaying;
}

bool KGLSoundMixerLinePlayer::IsPaused()
{
    return m_flagPaused;
}

int64_t KGLSoundMixerLinePlayer::GetPlayingPosition()
{
    const MediaPlatform::HeldLock lock(m_pLock);
    // Counted in frames delivered, whereas SeekPosition takes bytes. It runs on when a static
    // sound loops.
    return static_cast<int64_t>(m_nPlayingPosition);
}

int KGLSoundMixerLinePlayer::SeekPosition(int64_t offset)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    const uint32_t nFrame = FrameBytes();
    if (nFrame == 0 || offset < 0)
        return 1;
    // Rounds down to a whole frame: with 4-byte frames, offsets 4000 to 4003 all mean frame 1000.
    // The queues are not touched, so the new place takes effect when RequeueStatic next runs,
    // after the bytes already queued.
    const uint64_t nFrames = static_cast<uint64_t>(offset) / nFrame;
    m_nStaticPosition = static_cast<uint32_t>(std::min<uint64_t>(nFrames, 0xFFFFFFFFu));
    if (m_flagStatic)
        m_nPlayingPosition = m_nStaticPosition;
    return 0;
}

KGLSoundPlayerListener *KGLSoundMixerLinePlayer::SetListener(KGLSoundPlayerListener *pListener)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    return KGLSoundPlayerInterface::SetListener(pListener);
}

const KGLSoundFormat *KGLSoundMixerLinePlayer::GetFormat()
{
    return &m_format;
}

uint32_t KGLSoundMixerLinePlayer::RunFilters(KSystem::KArray<uint8_t> &arrayScratch, uint32_t nBytes)
{
    // Each filter's output replaces the scratch contents and feeds the next filter. A filter may
    // return less than it took, even nothing while it builds up its latency, or more, so the
    // buffer is fitted to each result. Both callers hold the line's lock.
    for (uint32_t i = 0; i < m_arrayFilters.GetLength(); ++i)
    {
        KGLSoundFilterInterface *pFilter = m_arrayFilters[i];
        if (pFilter == nullptr)
            continue;
        pFilter->Write(arrayScratch.GetBuffer(), nBytes);
        const uint32_t nSize = pFilter->GetOutputSize();
        if (arrayScratch.EnsureLength(nSize) == nullptr)
            return 0;
        nBytes = pFilter->Read(arrayScratch.GetBuffer(), nSize);
    }
    return nBytes;
}

bool KGLSoundMixerLinePlayer::RequeueStatic()
{
    const MediaPlatform::HeldLock lock(m_pLock);
    const uint32_t nFrame = FrameBytes();
    if (nFrame == 0)
        return false;
    // The position is in frames and the length in bytes. With 4-byte frames and a 400-byte sound,
    // position 100 gives offset 400, the end: a looping line starts again at 0, another reports
    // false and Read stops it.
    uint64_t nOffset = static_cast<uint64_t>(m_nStaticPosition) * nFrame;
    if (nOffset >= m_nStaticLength)
    {
        if (!m_flagLoop)
            return false;
        nOffset = 0;
    }
    m_queueInput.Write(m_arrayStatic.GetBuffer() + nOffset, static_cast<uint32_t>(m_nStaticLength - nOffset));
    m_nStaticPosition = m_nStaticLength / nFrame;
    return true;
}

// Alternates between draining the queues and asking for more until the request is met or the
// source runs dry. A first Read of a static sound finds the queue empty, gets 0 bytes, requeues
// the sound and delivers on the second round.
uint32_t KGLSoundMixerLinePlayer::Read(void *pDestination, uint32_t nBytes)
{
    uint8_t *pOut = static_cast<uint8_t *>(pDestination);
    uint32_t nDelivered = 0;
    const uint32_t nFrame = FrameBytes();
    // A paused line, or one not opened, delivers nothing.
    if (m_flagPaused || nFrame == 0)
        return 0;
    while (nBytes > 0)
    {
        uint32_t m = 0;
        {
            const MediaPlatform::HeldLock lock(m_pLock);
            if (m_arrayFilters.GetLength() == 0 && m_queueOutput.GetLength() == 0)
            {
                // Nothing to filter and nothing waiting: the input goes
                // straight to the destination.
                m = m_queueInput.Read(pOut, nBytes);
            }
            else
            {
                KSystem::KArray<uint8_t> arrayScratch;
                if (arrayScratch.EnsureLength((nBytes + 7) & ~7u) == nullptr)
                    break;
                uint32_t nGot = m_queueInput.Read(arrayScratch.GetBuffer(), nBytes);
                nGot = RunFilters(arrayScratch, nGot);
                // Filters seldom return just what was asked for, so their output passes through a
                // queue and the surplus waits for a later round.
                m_queueOutput.Write(arrayScratch.GetBuffer(), nGot);
                m = m_queueOutput.Read(pOut, nBytes);
            }
            // The gain is applied to bytes as they leave, after the filters, so a new volume also
            // reaches sound queued earlier.
            ApplyVolume(pOut, m, m_format, m_fGain0, m_fGain1);
            m_nPlayingPosition += m / nFrame;
        }
        nDelivered += m;
        if (m >= nBytes)
            break;
        pOut += m;
        nBytes -= m;
        // Less than a frame of room is left, so fetching more data would be of no use.
        if (nBytes < nFrame)
            break;
        if (!m_flagStatic)
        {
            KGLSoundPlayerListener *pListener;
            {
                // The listener is copied under the lock but called without it, so that OnStream
                // can call Write or Stop on this line while the line's lock is free.
                const MediaPlatform::HeldLock lock(m_pLock);
                pListener = m_pListener;
            }
            if (pListener == nullptr)
                break;
            pListener->OnStream(this);
        }
        else if (!RequeueStatic())
        {
            Stop();
            break;
        }
        const MediaPlatform::HeldLock lock(m_pLock);
        // Ends the loop when the refill brought nothing, such as a listener that wrote no bytes or
        // an empty static sound set to loop; otherwise it would spin forever.
        if (m_queueInput.GetLength() == 0)
            break;
    }
    return nDelivered;
}

int KGLSoundMixerLinePlayer::AddFilter(KGLSoundFilterInterface *pFilter)
{
    return InsertFilter(0xFFFFFFFFu, pFilter);
}

int KGLSoundMixerLinePlayer::InsertFilter(uint32_t nIndex, KGLSoundFilterInterface *pFilter)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    nIndex = std::min(nIndex, m_arrayFilters.GetLength());
    const int nUsed = m_arrayFilters.InsertAt(nIndex, pFilter);
    // On a line not yet open the format is not known; Open initializes the filter later.
    if (nUsed >= 0 && m_flagOpened && pFilter != nullptr)
        pFilter->Initialize(m_format);
    return nUsed;
}

void KGLSoundMixerLinePlayer::RemoveFilter(KGLSoundFilterInterface *pFilter)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    // Only the list entry goes: bytes the filter still holds back are not moved to the line's
    // output.
    const int i = m_arrayFilters.Find(pFilter);
    if (i >= 0)
        m_arrayFilters.RemoveAt(static_cast<uint32_t>(i));
}

void KGLSoundMixerLinePlayer::RemoveFilterAt(uint32_t nIndex)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    if (nIndex < m_arrayFilters.GetLength())
        m_arrayFilters.RemoveAt(nIndex);
}

void KGLSoundMixerLinePlayer::RemoveAllFilters()
{
    const MediaPlatform::HeldLock lock(m_pLock);
    m_arrayFilters.RemoveAll();
}

// Filters the bytes at once and puts the result in the output queue, ahead of what waits in the
// input queue. A queue that is not empty sends Read down its filtered path, which delivers these
// bytes first. The result is 0 only if all the output was stored.
int KGLSoundMixerLinePlayer::FilterBuffer(const void *pData, uint32_t nBytes)
{
    const MediaPlatform::HeldLock lock(m_pLock);
    KSystem::KArray<uint8_t> arrayScratch;
    if (arrayScratch.EnsureLength(nBytes) == nullptr && nBytes != 0)
        return 1;
    if (nBytes != 0)
        std::memcpy(arrayScratch.GetBuffer(), pData, nBytes);
    const uint32_t nOut = RunFilters(arrayScratch, nBytes);
    return m_queueOutput.Write(arrayScratch.GetBuffer(), nOut) == nOut ? 0 : 1;
}

void KGLSoundMixerLinePlayer::ApplyVolume(void *pData, uint32_t nBytes, const KGLSoundFormat &format, float gain0,
                                          float gain1)
{
    const uint64_t nBits = static_cast<uint64_t>(format.channels) * format.bitsPerSample;
    // Widths other than 8 and 16 bits pass unchanged. The test on nBits catches a format of no
    // channels, which would make the division below one by zero.
    if (nBits < 8 || (format.bitsPerSample != 8 && format.bitsPerSample != 16))
        return;
    const uint32_t nFrames = static_cast<uint32_t>(nBytes / (nBits / 8));
    const bool b16 = format.bitsPerSample == 16;
    const float fScale = b16 ? 65536.0f : 256.0f;
    // Gains are fixed point, with 16 fraction bits for 16-bit samples and 8 for 8-bit ones. The
    // limits are therefore 16.0 and 1.0: 8-bit sound can be lowered but not raised.
    const int64_t nLimit = b16 ? 0x100000 : 256;
    auto gainOf = [&](uint32_t c) {
        const float g = c == 0 ? gain0 * fScale : c == 1 ? gain1 * fScale : (gain0 + gain1) * (fScale / 2);
        return std::min<int64_t>(std::llrint(g), nLimit);
    };
    uint8_t *p = static_cast<uint8_t *>(pData);
    for (uint32_t c = 0; c < format.channels; ++c)
    {
        const int64_t g = gainOf(c);
        if (b16 && g == 65536)
        {
            // Unit gain only lifts -32768 to the symmetric limit.
            for (uint32_t f = 0; f < nFrames; ++f)
            {
                uint8_t *q = p + (static_cast<uint64_t>(f) * format.channels + c) * 2;
                if (q[0] == 0x00 && q[1] == 0x80)
                    q[0] = 0x01;
            }
            continue;
        }
        for (uint32_t f = 0; f < nFrames; ++f)
        {
            if (b16)
            {
                uint8_t *q = p + (static_cast<uint64_t>(f) * format.channels + c) * 2;
                const int64_t v = static_cast<int16_t>(q[0] | (q[1] << 8));
                // The shift rounds down: at gain 0.5, g is 32768, so 1001 becomes 500 and -1001
                // becomes -501. The clamp is symmetric, so -32768 does not come out.
                const int64_t r = std::clamp<int64_t>((v * g) >> 16, -32767, 32767);
                q[0] = static_cast<uint8_t>(r);
                q[1] = static_cast<uint8_t>(r >> 8);
            }
            else
            {
                // Scales around the midpoint 128: at gain 0.5, g is 128, so a byte of 192 gives
                // (128 * 64 >> 8) + 128 = 160.
                uint8_t *q = p + static_cast<uint64_t>(f) * format.channels + c;
                *q = static_cast<uint8_t>(((g * (*q - 128)) >> 8) + 128);
            }
        }
    }
}

} // namespace KovaraGL
