#include "codec/kcl_crc32_stream.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraCL::CRC32InputStream, KSystem::KInputStream, KovaraCL::CRC32Context)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraCL::CRC32OutputStream, KSystem::KOutputStream, KovaraCL::CRC32Context)

namespace KovaraCL {

namespace {

// Runs both sums over the bytes a transfer moved and returns that count.  A
// stream that claims more than it was offered is not believed past the
// buffer's end.
uint32_t Account(CRC32Context &crc, XOR32Context &sum, const void *pBuffer, uint32_t nOffered, uint32_t nMoved)
{
    const uint32_t nTaken = nMoved < nOffered ? nMoved : nOffered;
    if (nTaken > 0) {
        crc.Update(pBuffer, nTaken);
        sum.Update(pBuffer, nTaken);
    }
    return nTaken;
}

} // namespace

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
    return Account(*this, *this, pBuffer, nBytes, m_pSource->Read(pBuffer, nBytes));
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
    return Account(*this, *this, pBuffer, nBytes, m_pDestination->Write(pBuffer, nBytes));
}

} // namespace KovaraCL
