// The software sound mixer and its line player.
//
// KGLSoundSoftwareMixer adds any number of PCM sources into one PCM stream
// in memory, one time slice per Mix, instead of sending them to a sound
// device; the mixed bytes wait in its output queue.  All mixing is done in
// signed 16-bit: each source is widened, brought to the output's channel
// count, stretched to the slice by linear interpolation and added with
// saturation.
//
// KGLSoundMixerLinePlayer is a full sound player whose samples go into a
// mixer instead of a device: a producer opens it, writes static or streamed
// data and plays it as it would a device player, and the mixer pulls its
// samples through its second face, KGLSoundMixerInputInterface.  A line may
// run its data through a list of sound filters first.
//
// Locks: the mixer's guards its input list and output queue and is held for
// the whole of Mix, every line pull included; a line's guards its queues,
// static read position and listener.  Lock order: mixer, then line.  A line
// never holds its own lock while it calls its listener or Stop, so the
// listener may write to the line.  Both locks are recursive.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/media/kgl_sound_player.h"

#include <cstdint>

namespace KovaraGL {

class KGLSoundFilterInterface;

// The mixer's view of a source.
class NSL_EXPORT KGLSoundMixerInputInterface
{
public:
    virtual const KGLSoundFormat *GetFormat() = 0;
    // Bytes delivered into the destination (at most nBytes).
    virtual uint32_t Read(void *pDestination, uint32_t nBytes) = 0;

protected:
    ~KGLSoundMixerInputInterface() {}
};

class NSL_EXPORT KGLSoundSoftwareMixer : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundSoftwareMixer)

public:
    KGLSoundSoftwareMixer();
    // Lines that still hold the mixer see a null mixer afterwards.
    virtual ~KGLSoundSoftwareMixer();

    // Set before mixing starts (not locked).
    void SetFormat(const KGLSoundFormat &format);
    const KGLSoundFormat *GetFormat() const { return &m_format; }

    // Appends the input unless it is listed already.
    void AddInput(KGLSoundMixerInputInterface *pInput);
    // Removes every occurrence.
    void RemoveInput(KGLSoundMixerInputInterface *pInput);
    bool IsInputListed(KGLSoundMixerInputInterface *pInput);
    uint32_t GetInputCount();

    // Mixes nMilliseconds of sound from the listed inputs and appends it to
    // the output queue.  Nothing happens while the output format has a zero
    // frequency, channel count or sample width, or for a slice of no frame.
    // The inputs pulled are those listed when the slice starts; one that
    // leaves meanwhile is not pulled.
    void Mix(uint32_t nMilliseconds);
    uint32_t GetOutputLength();
    // Bytes moved out of the output queue.
    uint32_t ReadOutput(void *pDestination, uint32_t nBytes);

    // The mixer's lock, for callers that measure and read in one step.
    void Lock();
    void Unlock();

    // One input's frames mixed into the output bytes (o output frames from
    // k input frames); the slice's arithmetic, open for tests.
    static void MixLine(const KGLSoundFormat &output, uint8_t *pOutput, uint64_t nOutputFrames,
                        const KGLSoundFormat &input, const uint8_t *pInput, uint64_t nInputFrames);
    // One sample of the width to signed 16-bit and back (the width's bytes,
    // little-endian; other widths give 0 and write nothing).
    static int16_t SampleTo16(const uint8_t *pSample, uint32_t nBits);
    static void SampleFrom16(uint8_t *pSample, uint32_t nBits, int16_t value);
    // A format that can be mixed: non-zero frequency and channels, 8, 16,
    // 24 or 32 bits.
    static bool IsMixableFormat(const KGLSoundFormat &format);

protected:
    KGLSoundFormat m_format;
    KSystem::KQueueBuffer m_queueOutput;
    KSystem::KArray<KGLSoundMixerInputInterface *> m_arrayInputs;
    void *m_pLock;
};

class NSL_EXPORT KGLSoundMixerLinePlayer : public KGLSoundPlayerInterface, public KGLSoundMixerInputInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundMixerLinePlayer)

public:
    explicit KGLSoundMixerLinePlayer(KGLSoundSoftwareMixer *pMixer);
    virtual ~KGLSoundMixerLinePlayer();
    KGLSoundMixerLinePlayer(const KGLSoundMixerLinePlayer &) = delete;
    KGLSoundMixerLinePlayer &operator=(const KGLSoundMixerLinePlayer &) = delete;

    // Copies the format, resets the playing position and initialises every
    // filter with the format.
    int Open(const KGLSoundFormat &format) override;
    // Stops, empties both queues and forgets the static sound.
    int Close() override;
    // Keeps the whole sound; the first pull queues it.
    int WriteStatic(const void *pSamples, uint32_t nBytes) override;
    int PrepareStream(uint32_t nBytes) override;
    uint32_t Write(const void *pSamples, uint32_t nBytes) override;
    // Lists the line in its mixer (while the mixer exists); flags bit 0
    // loops a static sound.
    int Play(int64_t flags) override;
    int Stop() override;
    // A paused line delivers nothing, so it mixes as silence.
    int Pause() override;
    int Restart() override;
    // Two gains (channel 0 and channel 1); further elements read 0.
    int GetVolume(float *pVolumes, uint32_t channels) override;
    int SetVolume(const float *pVolumes, uint32_t channels) override;
    bool IsPlaying() override;
    bool IsPaused() override;
    // Frames delivered to the mixer since Open, WriteStatic or
    // PrepareStream, or since the last seek of a static sound.
    int64_t GetPlayingPosition() override;
    // A byte offset into the static sound, kept as a frame; it takes
    // effect at the next re-queue of the static sound.
    int SeekPosition(int64_t offset) override;
    KGLSoundPlayerListener *SetListener(KGLSoundPlayerListener *pListener) override;

    // The input face: the line's format, and the pull.
    const KGLSoundFormat *GetFormat() override;
    uint32_t Read(void *pDestination, uint32_t nBytes) override;

    // Filters are not owned; one added while the line is open is
    // initialised with its format.  The index used is returned.
    int AddFilter(KGLSoundFilterInterface *pFilter);
    int InsertFilter(uint32_t nIndex, KGLSoundFilterInterface *pFilter);
    void RemoveFilter(KGLSoundFilterInterface *pFilter);
    void RemoveFilterAt(uint32_t nIndex);
    void RemoveAllFilters();
    // Runs the bytes through the filters into the output queue.
    int FilterBuffer(const void *pData, uint32_t nBytes);

    KGLSoundSoftwareMixer *GetMixer() const { return m_refMixer.Get(); }

    // The gains applied to bytes of the format (16-bit at most 16.0, 8-bit
    // at most 1.0; channels 2 and up take the mean of the two gains).
    static void ApplyVolume(void *pData, uint32_t nBytes, const KGLSoundFormat &format, float gain0, float gain1);

protected:
    uint32_t FrameBytes() const;
    // Runs got bytes of the scratch through the filter chain (the scratch
    // grows as the filters need); returns the bytes that came out.
    uint32_t RunFilters(KSystem::KArray<uint8_t> &arrayScratch, uint32_t nBytes);
    // Queues the static sound from its read position; false when the line
    // should stop instead.
    bool RequeueStatic();

    KSystem::KSmartReference<KGLSoundSoftwareMixer> m_refMixer;
    KGLSoundFormat m_format;
    void *m_pLock;
    KSystem::KQueueBuffer m_queueInput;
    uint64_t m_nPlayingPosition;
    bool m_flagOpened;
    bool m_flagPlaying;
    bool m_flagPaused;
    bool m_flagStatic;
    bool m_flagLoop;
    KSystem::KArray<uint8_t> m_arrayStatic;
    uint32_t m_nStaticLength;
    uint32_t m_nStaticPosition; // frames
    float m_fGain0;
    float m_fGain1;
    KSystem::KArray<KGLSoundFilterInterface *> m_arrayFilters;
    KSystem::KQueueBuffer m_queueOutput;
};

} // namespace KovaraGL
