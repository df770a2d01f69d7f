// A decoder wrapper that decodes one piece ahead on a pooled stock thread,
// so that a player asking for the next piece usually finds it decoded.
//
// The wrapped decoder is used by one thread at a time: every operation that
// touches it waits for a running prefetch first, and the prefetch touches
// only DecodeNext.  The piece handed out is copied into the wrapper's own
// held block, so the wrapped decoder's output may be overwritten by the
// next prefetch meanwhile.  The wrapper itself serves one calling thread.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLThreadingAudioDecoder : public KGLAudioDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLThreadingAudioDecoder)

public:
    // Wraps the decoder (may be null), deleted with the wrapper when owned.
    KGLThreadingAudioDecoder(KGLAudioDecoderInterface *pDecoder, bool bOwned);
    // Finishes the prefetch, closes the wrapped decoder and deletes an
    // owned one.
    virtual ~KGLThreadingAudioDecoder();
    KGLThreadingAudioDecoder(const KGLThreadingAudioDecoder &) = delete;
    KGLThreadingAudioDecoder &operator=(const KGLThreadingAudioDecoder &) = delete;

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    // A wrapper owning the wrapped decoder's new instance (a wrapper of
    // nothing without a wrapped decoder).
    KGLAudioDecoderInterface *CreateInstance() override;
    int Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment) override;
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile) override;
    int Close() override;
    int GetFormat(KGLSoundFormat &format) override;
    int GetOptinalInfo(KGLAudioDecoderInfo &info) override;
    int64_t GetTotalLength() override;
    // A successful seek starts the prefetch of the piece at the sample.
    int SeekPosition(int64_t nSample) override;
    // The prefetched piece (or one decoded now when none is running), then
    // the prefetch of the next.
    uint32_t DecodeNext() override;
    // From the held block.
    uint32_t ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset) override;

    KGLAudioDecoderInterface *GetDecoder() const { return m_pDecoder; }

protected:
    // Waits for a running prefetch, keeping its piece for DecodeNext.
    void WaitPrefetch();
    // Waits for a running prefetch and drops it.
    void FinishPrefetch();
    void StartPrefetch();
    static void PrefetchJob(void *pArgument);

    KGLAudioDecoderInterface *m_pDecoder;
    bool m_bOwned;
    bool m_bPrefetchRunning;
    // The prefetch's manual-reset event (platform event; null when it could
    // not be made, and then every piece is decoded on the caller).
    void *m_pPrefetchEvent;
    // The bytes the prefetch decoded.
    uint32_t m_nPrefetchBytes;
    KSystem::KArray<uint8_t> m_arrayHeld;
};

} // namespace KovaraGL
