/*
 * Plugs a bit source, entropy decoders and a transform into QMACore::DecoderCore. DecodeSound
 * passes the caller's context to Engine::Run, which stores it and enters the core's Decode; the
 * core's reads then come back through the overrides to that context. Packets depend on stream
 * order, because calls without the lead flag go on with state that an earlier lead call prepared.
 */
#include "common/kovaragl/qma_decoder.h"

#include "codec/kernels/qdi_transform.h"
#include "codec/qorda_decode_context.h"
#include "codec/qorda_gamma_code.h"
#include "common/kovaragl/kgl_transform_kernels.h"
#include "common/kovaragl/qma_codec_core.h"

NSL_IMPLEMENT_RUNTIME_CLASS(QMADecoder, NSLObject)

class QMADecoder::Engine : public QMACore::DecoderCore
{
public:
    Engine() : DecoderCore(false) {}
    ~Engine() override { FreeRevolveTable(m_pTable); }

    int Run(QordaDecodeContext *context, const QMAPacketHeader &header, void *output)
    {
        if (context == nullptr)
            return 1;
        m_pContext = context;
        return Decode(header, output);
    }

protected:
    int TakeBit() override { return Qorda::Core::TakeBit(*m_pContext); }
    bool TakeBits(int n, uint32_t &value) override { return Qorda::Core::TakeBits(*m_pContext, n, value); }

    // Lead calls prepare the arithmetic decoder; others reset just the code and keep the models as
    // earlier packets left them. A short count is a failure.
    bool DecodeWords(int16_t *values, uint32_t count, bool lead) override
    {
        if (lead)
        {
            if (m_pContext->PrepareArithmeticDecoder() != 0)
                return false;
        }
        else
        {
            m_pContext->ResetArithmeticCode();
        }
        return m_pContext->DecodeQordaCodeWords(values, count) == count;
    }

    bool DecodeBytes(uint8_t *bytes, uint32_t count, bool lead) override
    {
        // Without lead no trees are prepared, so those of the last lead call stay in use.
        if (lead && m_pContext->PrepareHuffmanTrees(1) != 0)
            return false;
        return m_pContext->DecodeHuffmanCodeBytes(bytes, count) == count;
    }

    const float *SelectAngleTable(int degree) override
    {
        // The table of the previous call dies here, so its pointer must not be kept across calls.
        FreeRevolveTable(m_pTable);
        m_pTable = CreateRevolveTable(degree);
        return m_pTable;
    }

    void InverseDct(float *destination, const float *source, float *work, int degree) override
    {
        FastInverseDct(destination, source, 1, work, degree);
    }

    double EighthPi() const override { return 3.141592653589 * 0.125; }

private:
    // Borrowed from the caller; replaced by each Run that gets a context.
    QordaDecodeContext *m_pContext = nullptr;
    float *m_pTable = nullptr;
};

QMADecoder::QMADecoder() : m_pEngine(new Engine()) {}

QMADecoder::~QMADecoder()
{
    delete m_pEngine;
}

int QMADecoder::Initialize(const QMASoundInfo &info)
{
    return m_pEngine->Initialize(info, false);
}

void QMADecoder::Delete()
{
    m_pEngine->Delete();
}

int QMADecoder::DecodeSound(QordaDecodeContext *context, const QMAPacketHeader &header, void *output)
{
    return m_pEngine->Run(context, header, output);
}
