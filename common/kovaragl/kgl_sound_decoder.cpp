/*
 * Connects the shared QMA decoding core to this generation's entropy decoders and transform
 * kernels. The public class forwards its calls to an engine it owns, which derives from the core.
 * For a packet the engine first attaches the bit stream to its three contexts, then starts the
 * core, which comes back through the overrides for bits, words, bytes and transforms. The contexts
 * live as long as the engine, so their state can carry over between packets.
 */
#include "common/kovaragl/kgl_sound_decoder.h"

#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qorda_gamma_code.h"
#include "common/kovaragl/kgl_transform_kernels.h"
#include "common/kovaragl/qma_codec_core.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLSoundDecoder, NSLObject)

namespace Qorda {

class KGLSoundDecoder::Engine : public QMACore::DecoderCore
{
public:
    Engine() : DecoderCore(true), m_gamma(nullptr), m_huffman(nullptr), m_arithmetic(nullptr) {}

    int Run(KGLDecodeBitStream *bits, const QMAPacketHeader &header, void *output)
    {
        if (bits == nullptr)
            return 1;
        // The stream must be in place before Decode, because TakeBit and TakeBits read through
        // this pointer while the contexts read through their own attachment.
        m_pBits = bits;
        m_gamma.AttachBitStream(bits);
        m_huffman.AttachBitStream(bits);
        m_arithmetic.AttachBitStream(bits);
        return Decode(header, output);
    }

protected:
    int TakeBit() override { return Core::TakeBit(*m_pBits); }
    bool TakeBits(int n, uint32_t &value) override { return Core::TakeBits(*m_pBits, n, value); }

    bool DecodeWords(int16_t *values, uint32_t count, bool lead) override
    {
        if (GetInfo().architecture == kQMAGamma)
        {
            // Gamma words start a new run length for every block, so lead makes no difference on
            // this path.
            m_gamma.StartRunLength();
            return m_gamma.DecodeGammaCodeWords(values, count) == count;
        }
        if (lead)
        {
            if (m_arithmetic.PrepareDecoder() != 0)
                return false;
        }
        else
        {
            // A block that is not lead restarts the arithmetic code without preparing the decoder
            // again; the model built up so far stays in use.
            m_arithmetic.ResetArithmeticCode();
        }
        return m_arithmetic.DecodeQordaCodeWords(values, count) == count;
    }

    bool DecodeBytes(uint8_t *bytes, uint32_t count, bool lead) override
    {
        // PrepareHuffmanTrees runs for lead blocks alone; other blocks decode with the trees the
        // context already holds. Fewer bytes than count is a failure.
        if (lead && m_huffman.PrepareHuffmanTrees(1) != 0)
            return false;
        return m_huffman.DecodeHuffmanCodeBytes(bytes, count) == count;
    }

    const float *SelectAngleTable(int degree) override { return qordaGetRotationTable(degree); }

    void InverseDct(float *destination, const float *source, float *work, int degree) override
    {
        RecursiveFastIdct(destination, source, 1, work, degree);
    }

    double EighthPi() const override { return M_PI / 8; }

private:
    KGLDecodeBitStream *m_pBits = nullptr;
    KGLGammaDecodeContext m_gamma;
    KGLHuffmanDecodeContext m_huffman;
    KGLQordaDecodeContext m_arithmetic;
};

KGLSoundDecoder::KGLSoundDecoder() : m_pEngine(new Engine()) {}

KGLSoundDecoder::~KGLSoundDecoder()
{
    delete m_pEngine;
}

int KGLSoundDecoder::Initialize(const QMASoundInfo &info)
{
    return m_pEngine->Initialize(info, true);
}

void KGLSoundDecoder::Delete()
{
    m_pEngine->Delete();
}

int KGLSoundDecoder::DecodeSound(KGLDecodeBitStream *bitStream, const QMAPacketHeader &header, void *output)
{
    return m_pEngine->Run(bitStream, header, output);
}

} // namespace Qorda
