/*
 * Binds the shared QMA encoder core to a caller-supplied QordaEncodeContext. QMAEncoder forwards
 * each call to its owned Engine; Run stores the context, then starts Encode, and the overrides
 * send bits, symbols and code words to that context. The context is borrowed, so it must outlive
 * the call.
 */
#include "common/kovaragl/qma_encoder.h"

#include "codec/kernels/qdi_transform.h"
#include "codec/qorda_encode_context.h"
#include "common/kovaragl/kgl_transform_kernels.h"
#include "common/kovaragl/qma_codec_core.h"

NSL_IMPLEMENT_RUNTIME_CLASS(QMAEncoder, NSLObject)

class QMAEncoder::Engine : public QMACore::EncoderCore
{
public:
    ~Engine() override { FreeRevolveTable(m_pTable); }

    int Run(QordaEncodeContext *context, const QMAPacketHeader &header, const void *samples)
    {
        // A null context is refused before m_pContext changes, because the overrides dereference
        // that pointer unchecked.
        if (context == nullptr)
            return 1;
        m_pContext = context;
        return Encode(header, samples);
    }

protected:
    int PutBits(uint32_t value, int n) override { return m_pContext->PutBits(value, n); }

    // Returns true on success, turning the context's 0 into true. A non-lead packet restarts the
    // arithmetic code, while with the other architectures it leaves the context untouched.
    bool Prepare(bool lead) override
    {
        if (GetInfo().architecture == kQMAArithmetic)
        {
            if (lead)
                return m_pContext->PrepareArithmeticEncoder() == 0;
            m_pContext->RestartArithmeticCode();
            return true;
        }
        return !lead || m_pContext->PrepareHuffmanTrees(1) == 0;
    }

    bool CodeWords(const int16_t *values, uint32_t count) override
    {
        // A short count stops the expression here, so Finish runs only after all words were coded.
        return m_pContext->EncodeQordaCodeWords(values, count) == count && m_pContext->Finish() == 0;
    }

    bool CodeBytes(const uint8_t *bytes, uint32_t count) override
    {
        return m_pContext->EncodeSymbols(bytes, count) == count && m_pContext->Finish() == 0;
    }

    const float *SelectAngleTable(int degree) override
    {
        // The engine owns one table at a time, so the pointer returned earlier is dead after this
        // call.
        FreeRevolveTable(m_pTable);
        m_pTable = CreateRevolveTable(degree);
        return m_pTable;
    }

    void ForwardDct(float *destination, float *source, float *work, int degree) override
    {
        FastForwardDct(destination, 1, source, work, degree);
    }

    // Pi cut to twelve decimals; HalfPi is exactly half of it, so change them together.
    double Pi() const override { return 3.141592653589; }
    double HalfPi() const override { return 1.5707963267945; }

private:
    QordaEncodeContext *m_pContext = nullptr;
    float *m_pTable = nullptr;
};

QMAEncoder::QMAEncoder() : m_pEngine(new Engine()) {}

QMAEncoder::~QMAEncoder()
{
    delete m_pEngine;
}

int QMAEncoder::Initialize(const QMASoundInfo &info)
{
    return m_pEngine->Initialize(info, false);
}

void QMAEncoder::Delete()
{
    m_pEngine->Delete();
}

int QMAEncoder::EncodeSound(QordaEncodeContext *context, const QMAPacketHeader &header, const void *samples)
{
    return m_pEngine->Run(context, header, samples);
}

int QMAEncoder::SetParameter(const QMAEncoderParameters &parameters)
{
    return m_pEngine->SetParameter(parameters);
}

const QMAEncoderParameters &QMAEncoder::GetParameter() const
{
    return m_pEngine->GetParameter();
}
