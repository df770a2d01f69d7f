// The decoder of the engine's own QMA sound files (extension "qma"): an
// adapter of the audio decoder interface over the sound-file player.
// Seeks are remembered and done at the next DecodeNext; the piece decoded
// there starts skip bytes before the requested position, which
// ReadDecodedBuffer leaves out.
#pragma once

#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_media_tag_list.h"
#include "common/kovaragl/media/kgl_sound_file_player.h"

namespace KovaraGL {

class NSL_EXPORT KGLQMAAudioDecoder : public KGLAudioDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQMAAudioDecoder)

public:
    KGLQMAAudioDecoder();
    virtual ~KGLQMAAudioDecoder();

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    KGLAudioDecoderInterface *CreateInstance() override;
    int Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment) override;
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile) override;
    int Close() override;
    int GetFormat(KGLSoundFormat &format) override;
    // The loop points and texts of the file's description.  The texts are
    // the tags' contents without the line break that ends them.
    int GetOptinalInfo(KGLAudioDecoderInfo &info) override;
    int64_t GetTotalLength() override;
    // Remembered for the next DecodeNext (the file is not touched): 0, or 1
    // for a negative position.
    int SeekPosition(int64_t nSample) override;
    uint32_t DecodeNext() override;
    uint32_t ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset) override;

    Qorda::KGLSoundFilePlayer &GetPlayer() { return m_player; }

protected:
    Qorda::KGLSoundFilePlayer m_player;
    KSystem::KArray<uint8_t> m_arrayDecoded;
    bool m_bSeekPending = false;
    uint32_t m_nSkip = 0;
    int64_t m_nSeekPosition = 0;
    // The parsed description and the texts GetOptinalInfo hands out (the
    // title, vocal player, composer and arranger without their final line
    // break).
    Qorda::KGLMediaTagList m_tags;
    KSystem::KString m_texts[4];
};

} // namespace KovaraGL
