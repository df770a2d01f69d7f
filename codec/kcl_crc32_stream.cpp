#include "codec/kcl_crc32_stream.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraCL::CRC32InputStream, KSystem::KInputStream, KovaraCL::CRC32Context)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraCL::CRC32OutputStream, KSystem::KOutputStream, KovaraCL::CRC32Context)

namespace KovaraCL {

CRC32InputStream::CRC32InputStream(KSystem::KInputStream *pSource) : m_pSource(pSource)
{
}

CRC32InputStream::~CRC32InputStream()
{
}

uint32_t CRC32InputStream::Read(void *pBuffer, uint32_t nBytes)
{
    if (nBytes == 0 || m_pSource == nullptr)
        return 0;
    const uint32_t n = m_pSource->Read(pBuffer, nBytes);
    // A stream that claims more than it was offered is not believed past
    // the buffer's end.
    const uint32_t nTaken = n < nBytes ? n : nBytes;
    if (nTaken > 0) {
        CRC32Context::Update(pBuffer, nTaken);
        XOR32Context::Update(pBuffer, nTaken);
    }
    return nTaken;
}

CRC32OutputStream::CRC32OutputStream(KSystem::KOutputStream *pDestination) : m_pDestination(pDestination)
{
}

CRC32OutputStream::~CRC32OutputStream()
{
}

uint32_t CRC32OutputStream::Write(const void *pBuffer, uint32_t nBytes)
{
    if (nBytes == 0 || m_pDestination == nullptr)
        return 0;
    const uint32_t n = m_pDestination->Write(pBuffer, nBytes);
    const uint32_t nTaken = n < nBytes ? n : nBytes;
    if (nTaken > 0) {
        CRC32Context::Update(pBuffer, nTaken);
        XOR32Context::Update(pBuffer, nTaken);
    }
    return nTaken;
}

} // namespace KovaraCL
