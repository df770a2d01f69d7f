/*
 * Connects the shared QMA encoding core to this generation's entropy coders and transform kernels,
 * and lets a process-wide factory replace the encoder that Create returns. The public class
 * forwards its calls to an engine it owns. For a packet the engine attaches the output stream to
 * its three contexts and starts the core, which comes back through the overrides to prepare the
 * coders, write codes and run the transform. The factory and its context are shared by all callers
 * and are read and written under the global lock.
 */
#include "common/kovaragl/kgl_sound_encoder.h"

#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_transform_kernels.h"
#include "common/kovaragl/qma_codec_core.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLSoundEncoder, NSLObject)

namespace Qorda {

namespace {

// Null means that Create builds the standard encoder.
KGLSoundEncoder::Factory g_soundEncoderFactory = nullptr;
void *g_soundEncoderContext = nullptr;

} // namespace

class KGLSoundEncoder::Engine : public QMACore::EncoderCore
{
public:
    Engine() : m_gamma(nullptr), m_huffman(nullptr), m_arithmetic(nullptr) {}

    int Run(KGLEncodeBitStream *bits, const QMAPacketHeader &header, const void *samples)
    {
        if (bits == nullptr)
            return 1;
        // Set before Encode, since PutBits writes through this pointer; the engine borrows the
        // stream and does not delete it.
        m_pBits = bits;
        m_gamma.AttachBitStream(bits);
        m_huffman.AttachBitStream(bits);
        m_arithmetic.AttachBitStream(bits);
        return Encode(header, samples);
    }

protected:
    int PutBits(uint32_t value, int n) override { return m_pBits->PutBits(value, n); }

    bool Prepare(bool lead) override
    {
        switch (GetInfo().architecture)
        {
        case kQMAArithmetic:
            if (lead)
                return m_arithmetic.PrepareEncoder() == 0;
            // Without lead the arithmetic code restarts but PrepareEncoder is not called, matching
            // the decoder, which then resets its code and keeps its model.
            m_arithmetic.RestartArithmeticCode();
            return true;
        case kQMAGamma:
            return true;
        default:
            // Other architectures prepare the Huffman trees on lead; without lead this succeeds at
            // once and the existing trees serve on.
            return !lead || m_huffman.PrepareHuffmanTrees(1) == 0;
        }
    }

    bool CodeWords(const int16_t *values, uint32_t count) override
    {
        // The flush comes last so that codes still held by the context reach the stream. It is
        // skipped when fewer than count values were coded, and the block then fails.
        if (GetInfo().architecture == kQMAGamma)
            return m_gamma.EncodeGammaCodes(values, count) == count && m_gamma.Flush() == 0;
        return m_arithmetic.EncodeQordaCodeWords(values, count) == count && m_arithmetic.Flush() == 0;
    }

    bool CodeBytes(const uint8_t *bytes, uint32_t count) override
    {
        return m_huffman.EncodeSymbols(bytes, count) == count && m_huffman.Flush() == 0;
    }

    const float *SelectAngleTable(int degree) override { return qordaGetRotationTable(degree); }

    void ForwardDct(float *destination, float *source, float *work, int degree) override
    {
        RecursiveFastDct(destination, 1, source, work, degree);
    }

    double Pi() const override { return M_PI; }
    double HalfPi() const override { return M_PI / 2; }

private:
    KGLEncodeBitStream *m_pBits = nullptr;
    KGLGammaEncodeContext m_gamma;
    KGLHuffmanEncodeContext m_huffman;
    KGLQordaEncodeContext m_arithmetic;
};

KGLSoundEncoder::KGLSoundEncoder() : m_pEngine(new Engine()) {}

KGLSoundEncoder::~KGLSoundEncoder()
{
    delete m_pEngine;
}

int KGLSoundEncoder::Initialize(const QMASoundInfo &info)
{
    return m_pEngine->Initialize(info, true);
}

void KGLSoundEncoder::Delete()
{
    m_pEngine->Delete();
}

int KGLSoundEncoder::EncodeSound(KGLEncodeBitStream *bitStream, const QMAPacketHeader &header, const void *samples)
{
    return m_pEngine->Run(bitStream, header, samples);
}

int KGLSoundEncoder::SetParameter(const QMAEncoderParameters &parameters)
{
    return m_pEngine->SetParameter(parameters);
}

const QMAEncoderParameters &KGLSoundEncoder::GetParameter() const
{
    return m_pEngine->GetParameter();
}

void KGLSoundEncoder::SetFactory(Factory factory, void *context)
{
    // Both globals change under one lock, so Create cannot pair a new factory with an old context.
    KovaraGL::KGLGlobalLock lock;
    g_soundEncoderFactory = factory;
    g_soundEncoderContext = factory != nullptr ? context : nullptr;
}

KGLSoundEncoder *KGLSoundEncoder::Create()
{
    Factory factory;
    void *context;
    {
        // The pair is copied under the lock and the factory is called after its release, so a slow
        // factory does not hold up other users of the lock. A Create that has already copied the
        // pair may therefore still call the old factory after SetFactory returns.
        KovaraGL::KGLGlobalLock lock;
        factory = g_soundEncoderFactory;
        context = g_soundEncoderContext;
    }
    return factory != nullptr ? factory(context) : new KGLSoundEncoder();
}

} // namespace Qorda
