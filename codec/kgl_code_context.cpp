/*
 * Puts the bit-level reads and the flush of the stream coders on top of an attached bit stream,
 * with a defined result when none is attached.
 */
#include "codec/kgl_code_context.h"

#include "codec/qorda_gamma_code.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLAbstractDecodeContext, KSystem::KInputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLAbstractEncodeContext, KSystem::KOutputStream)

namespace Qorda {

KGLAbstractDecodeContext::~KGLAbstractDecodeContext() {}

int32_t KGLAbstractDecodeContext::ReadBit()
{
    if (m_pBitStream == nullptr)
        return 1;
    const int nBit = Core::TakeBit(*m_pBitStream);
    // Negating maps a 1 bit to -1 and leaves 0 alone; a negative result from TakeBit becomes 1.
    return nBit < 0 ? 1 : -nBit;
}

uint32_t KGLAbstractDecodeContext::ReadBits(int n)
{
    if (m_pBitStream == nullptr || n <= 0)
        return 0;
    uint32_t dwValue;
    Core::TakeBits(*m_pBitStream, n > 32 ? 32 : n, dwValue);
    return dwValue;
}

KGLAbstractEncodeContext::~KGLAbstractEncodeContext() {}

int KGLAbstractEncodeContext::Flush()
{
    return m_pBitStream == nullptr ? 1 : m_pBitStream->Flush();
}

} // namespace Qorda
