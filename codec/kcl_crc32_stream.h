// Pass-through streams that run the CRC-32 register and the XOR32 sum over
// the bytes flowing through them: the plain-data end of an archive entry's
// stream chain.  Neither buffers, owns or closes its stream; the sums cover
// exactly the bytes the source delivered or the destination accepted, and a
// short count is passed up unchanged.  The owner reads m_nCRC32 (started at
// 0xFFFFFFFF, so the stored check word is its complement) and m_nXOR32 when
// the entry is closed.
#pragma once

#include "codec/kcl_crc32_context.h"
#include "common/kovara/ksys_stream.h"

namespace KovaraCL {

class NSL_EXPORT CRC32InputStream : public KSystem::KInputStream, public CRC32Context, public XOR32Context
{
    NSL_DECLARE_RUNTIME_CLASS(CRC32InputStream)

public:
    // The source may be null: nothing is then read.
    explicit CRC32InputStream(KSystem::KInputStream *pSource);
    virtual ~CRC32InputStream();

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

    KSystem::KInputStream *GetSource() const { return m_pSource; }

protected:
    KSystem::KInputStream *m_pSource;
};

class NSL_EXPORT CRC32OutputStream : public KSystem::KOutputStream, public CRC32Context, public XOR32Context
{
    NSL_DECLARE_RUNTIME_CLASS(CRC32OutputStream)

public:
    // The destination may be null: nothing is then written.
    explicit CRC32OutputStream(KSystem::KOutputStream *pDestination);
    virtual ~CRC32OutputStream();

    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    KSystem::KOutputStream *GetDestination() const { return m_pDestination; }

protected:
    KSystem::KOutputStream *m_pDestination;
};

} // namespace KovaraCL
