// The decoder of RIFF WAVE files (extension "wav"): PCM straight from the
// file, every other wave format converted to 16-bit PCM by the platform's
// Audio Compression Manager through KGLWaveACMDecodeStream.
//
// Files are outside input: an "fmt " chunk above 64 KiB, a compressed
// format whose extra bytes run past its chunk, PCM without channels or rate
// or of a width other than 8, 16, 24 or 32 bits, an ADPCM record the
// platform's codec cannot decode safely (see KGLWaveACMDecodeStream::Open),
// and a missing "fmt " or "data" chunk fail the opening; a "data" chunk longer than the file is cut
// to the bytes the file has.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"

#include <cstdint>

namespace KovaraGL {

// The fields of a wave format record (WAVEFORMATEX, 18 bytes on file).
struct KGLWaveFormat
{
    enum : uint16_t
    {
        tagPCM = 1,
        tagADPCM = 2,
        tagIMAADPCM = 0x11,
    };
    static constexpr uint32_t kSize = 18;

    uint16_t formatTag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t extraSize;

    // From at least kSize bytes, little-endian.
    void Read(const uint8_t *bytes);
};

// A conversion from a wave format to 16-bit PCM of its channels and rate,
// fed with source bytes in any pieces; source bytes that do not fill a
// whole block wait for the next piece.  PCM passes through unchanged.
class NSL_EXPORT KGLWaveACMDecodeStream : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWaveACMDecodeStream)

public:
    KGLWaveACMDecodeStream();
    virtual ~KGLWaveACMDecodeStream();
    KGLWaveACMDecodeStream(const KGLWaveACMDecodeStream &) = delete;
    KGLWaveACMDecodeStream &operator=(const KGLWaveACMDecodeStream &) = delete;

    // Closes, then prepares the conversion of the format record (the
    // record's bytes with its extra bytes behind it): 0, or 1 when the
    // platform has no conversion for it, or when an ADPCM record (tags 2
    // and 0x11) is not one its codec decodes safely: 1 or 2 channels of 4
    // bits, a block size that holds the block headers and matches the
    // samples per block, and for tag 2 at least seven coefficient pairs
    // inside the extra bytes.
    int Open(const uint8_t *pSourceFormat, uint32_t nFormatBytes);
    void Close();
    // Empties both queues; the next conversion starts the stream afresh.
    void Reset();
    // Converts (or queues) the bytes; returns nBytes.
    uint32_t Convert(const void *pSource, uint32_t nBytes);
    // The size estimates of the conversion (the argument itself without
    // one); 0 when the platform cannot tell.
    virtual uint32_t DestinationSizeOf(uint32_t nSourceBytes);
    virtual uint32_t SourceSizeOf(uint32_t nDestinationBytes);

    bool IsConverting() const { return m_hStream != nullptr; }
    const KGLWaveFormat &GetDestinationFormat() const { return m_destinationFormat; }
    // The converted PCM waits here.
    KSystem::KQueueBuffer &GetOutput() { return m_output; }

protected:
    // The platform's stream handle (HACMSTREAM), null for pass-through.
    void *m_hStream = nullptr;
    KSystem::KQueueBuffer m_input;
    KSystem::KQueueBuffer m_output;
    KGLWaveFormat m_destinationFormat = {};
    bool m_bFirst = true;
};

class NSL_EXPORT KGLWaveFormAudioDecoder : public KGLAudioDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWaveFormAudioDecoder)

public:
    // Largest "fmt " chunk read.
    static constexpr uint32_t kMaxFormatBytes = 64 * 1024;
    // PCM piece of DecodeNext, and the PCM an ACM source piece is sized for.
    static constexpr uint32_t kPieceBytes = 16384;

    KGLWaveFormAudioDecoder();
    virtual ~KGLWaveFormAudioDecoder();

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    KGLAudioDecoderInterface *CreateInstance() override;
    int Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment) override;
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile) override;
    int Close() override;
    int GetFormat(KGLSoundFormat &format) override;
    // A wave file carries none of the information: no flags.
    int GetOptinalInfo(KGLAudioDecoderInfo &info) override;
    int64_t GetTotalLength() override;
    int SeekPosition(int64_t nSample) override;
    uint32_t DecodeNext() override;
    uint32_t ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset) override;

    bool IsConverting() const { return m_bACM; }
    const KGLWaveFormat &GetSourceFormat() const { return m_format; }
    uint64_t GetDataStart() const { return m_nDataStart; }
    uint32_t GetDataSize() const { return m_nDataSize; }
    uint32_t GetDataOffset() const { return m_nDataOffset; }

protected:
    // The conversion every ACM call of the decoder goes through.
    virtual KGLWaveACMDecodeStream &GetACMStream() { return m_acm; }
    // Reads chunk headers until one of the identifier, passing over the
    // others (and their pad bytes); false when none can be read.
    bool FindChunk(const char *pszId, uint32_t &nSize);
    // The bytes of one sample frame of PCM (0 before a format).
    uint32_t FrameBytes();

    KSystem::KFileInterface *m_pFile = nullptr;
    bool m_bDeleteFile = false;
    // The "fmt " chunk's bytes (at least 18, zero-filled past the chunk).
    KSystem::KArray<uint8_t> m_arrayFormat;
    KGLWaveFormat m_format = {};
    bool m_bFormat = false;
    bool m_bACM = false;
    uint64_t m_nDataStart = 0;
    uint32_t m_nDataSize = 0;
    uint32_t m_nDataOffset = 0;
    KSystem::KArray<uint8_t> m_arrayDecoded;
    KGLWaveACMDecodeStream m_acm;
};

} // namespace KovaraGL
