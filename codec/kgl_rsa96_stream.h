// The RSA96 cipher streams: one enciphers what is written to it into a
// destination stream, the other deciphers a source stream.  Neither owns
// its stream.  Both work in batches of twelve blocks: 132 plain bytes, 144
// cipher bytes.
//
// The key state is the Qorda::RSA96CryptContext base (a cast of the stream
// to the context yields that part).  Receiving side: SetPassword,
// GenerateKey (hand the masked key to the sender), then Read until the end.
// Sending side: SetPassword, SetPublicKey, Write as often as needed, Flush
// once at the end.  See rsa96_crypt_context.h: this is obfuscation, not
// protection.
#pragma once

#include "codec/rsa96_crypt_context.h"
#include "common/kovara/ksys_stream.h"

namespace Qorda {

class NSL_EXPORT KGLEncryptRSA96OutputStream : public KSystem::KOutputStream, public RSA96CryptContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLEncryptRSA96OutputStream)

public:
    enum
    {
        BATCH_BLOCKS = 12,
        PLAIN_BATCH = BATCH_BLOCKS * PLAIN_BLOCK,
        CIPHER_BATCH = BATCH_BLOCKS * CIPHER_BLOCK
    };

    explicit KGLEncryptRSA96OutputStream(KSystem::KOutputStream *pDestination);
    // Neither flushes nor touches the destination.
    virtual ~KGLEncryptRSA96OutputStream();
    KGLEncryptRSA96OutputStream(const KGLEncryptRSA96OutputStream &) = delete;
    KGLEncryptRSA96OutputStream &operator=(const KGLEncryptRSA96OutputStream &) = delete;

    // Gathers the bytes into batches and writes each full batch enciphered.
    // Returns the bytes taken: all of them, unless the destination accepts
    // less than a whole batch; the count then stops before this call's
    // bytes in that batch, and the stream stays failed (later writes take
    // nothing).  0 without a destination or a modulus.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // Enciphers and writes what is held, the last block filled up to 11
    // bytes with 0xFF; nothing held writes nothing.  0 on success; 1 when
    // the destination refused bytes now or in an earlier Write, so the
    // enciphered data is incomplete.
    int Flush();
    bool IsFailed() const { return m_bFailed; }

protected:
    // Enciphers nBlocks held blocks and writes them; false when the
    // destination took less.
    bool WriteBlocks(uint32_t nBlocks);

    KSystem::KOutputStream *m_pDestination;
    uint8_t m_bytPlain[PLAIN_BATCH];
    uint8_t m_bytCipher[CIPHER_BATCH];
    uint32_t m_nPlainCount;
    // Set once the destination has accepted less than it was offered.
    bool m_bFailed;
};

class NSL_EXPORT KGLDecryptRSA96InputStream : public KSystem::KInputStream, public RSA96CryptContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDecryptRSA96InputStream)

public:
    enum
    {
        BATCH_BLOCKS = KGLEncryptRSA96OutputStream::BATCH_BLOCKS,
        PLAIN_BATCH = KGLEncryptRSA96OutputStream::PLAIN_BATCH,
        CIPHER_BATCH = KGLEncryptRSA96OutputStream::CIPHER_BATCH
    };

    explicit KGLDecryptRSA96InputStream(KSystem::KInputStream *pSource);
    virtual ~KGLDecryptRSA96InputStream();
    KGLDecryptRSA96InputStream(const KGLDecryptRSA96InputStream &) = delete;
    KGLDecryptRSA96InputStream &operator=(const KGLDecryptRSA96InputStream &) = delete;

    // Delivers deciphered bytes: 11 for every whole 12-byte block of the
    // source, the sender's 0xFF fill of the last block included (the
    // message's length is known from elsewhere).  Bytes of a block that the
    // source cuts short are not delivered.  Without a private key nothing is
    // delivered.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

protected:
    KSystem::KInputStream *m_pSource;
    uint8_t m_bytCipher[CIPHER_BATCH];
    uint8_t m_bytPlain[PLAIN_BATCH];
    uint32_t m_nCipherCount;
    uint32_t m_nPlainRemaining;
    uint32_t m_nPlainPosition;
    // Set once the source has returned 0 bytes.
    bool m_bEnd;
};

} // namespace Qorda
