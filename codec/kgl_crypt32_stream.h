// The Crypt32 cipher streams that the archives chain into enciphered
// entries: one enciphers what is written to it into a destination stream,
// the other deciphers a source stream.  Neither owns its stream.
//
// The key state is the Qorda::KGLSimpleCrypt32Context base; the owner sets
// the password and the multiplier through it (a cast of the stream to the
// context yields that part) before the first byte.
#pragma once

#include "codec/kgl_simple_crypt32_context.h"
#include "common/kovara/ksys_stream.h"

namespace Qorda {

class NSL_EXPORT KGLEncrypt32OutputStream : public KSystem::KOutputStream, public KGLSimpleCrypt32Context
{
    NSL_DECLARE_RUNTIME_CLASS(KGLEncrypt32OutputStream)

public:
    explicit KGLEncrypt32OutputStream(KSystem::KOutputStream *pDestination);
    // Neither flushes nor touches the destination.
    virtual ~KGLEncrypt32OutputStream();
    KGLEncrypt32OutputStream(const KGLEncrypt32OutputStream &) = delete;
    KGLEncrypt32OutputStream &operator=(const KGLEncrypt32OutputStream &) = delete;

    // Gathers the bytes into blocks and writes each full block enciphered.
    // Returns the bytes taken: all of them, unless the destination accepts
    // less than a whole block; the count then stops before the bytes of
    // this call in that block, and the stream stays failed (later writes
    // take nothing).  0 without a destination.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // Enciphers and writes the last partial block (the held bytes rounded up
    // to whole words).  0 on success; 1 when the destination refused bytes
    // now or in an earlier Write, so the enciphered data is incomplete.
    int Flush();
    bool IsFailed() const { return m_bFailed; }

protected:
    KSystem::KOutputStream *m_pDestination;
    // Set once the destination has accepted less than it was offered.
    bool m_bFailed;
};

class NSL_EXPORT KGLDecrypt32InputStream : public KSystem::KInputStream, public KGLSimpleCrypt32Context
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDecrypt32InputStream)

public:
    enum
    {
        SOURCE_PIECE = 512,
        OUTPUT_SIZE = SOURCE_PIECE + BLOCK_SIZE
    };

    explicit KGLDecrypt32InputStream(KSystem::KInputStream *pSource);
    virtual ~KGLDecrypt32InputStream();
    KGLDecrypt32InputStream(const KGLDecrypt32InputStream &) = delete;
    KGLDecrypt32InputStream &operator=(const KGLDecrypt32InputStream &) = delete;

    // Delivers deciphered bytes, reading the source in 512-byte pieces.
    // Once the source ends the last partial block is deciphered as whole
    // words, so the stream has the length of the cipher data: the plain
    // data and up to three zero bytes; readers stop at the plain length
    // they know.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

protected:
    KSystem::KInputStream *m_pSource;
    uint8_t m_bytOutput[OUTPUT_SIZE];
    uint32_t m_nOutputFill;
    uint32_t m_nOutputPosition;
    // Set once the source has returned 0 bytes.
    bool m_bEnd;
};

} // namespace Qorda
