// The writer of Crypt32-enciphered files (the layout KGLDecrypt32File
// reads).  Enciphered blocks are gathered in a queue and written in
// 65,536-byte pieces; Close writes the rest and rewrites the header with the
// final plain length, so the file is complete only after a Close that
// succeeded.
#pragma once

#include "codec/kgl_simple_crypt32_context.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_queue_buffer.h"

namespace Qorda {

class NSL_EXPORT KGLEncrypt32FileWriter : public KSystem::KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLEncrypt32FileWriter)

public:
    enum
    {
        HEADER_SIZE = 24,
        WRITE_PIECE = 65536
    };

    KGLEncrypt32FileWriter();
    // Closes (a failure there is lost: call Close to learn it).
    virtual ~KGLEncrypt32FileWriter();
    KGLEncrypt32FileWriter(const KGLEncrypt32FileWriter &) = delete;
    KGLEncrypt32FileWriter &operator=(const KGLEncrypt32FileWriter &) = delete;

    // Closes first, then takes the destination (deleted on close when
    // owned), keys the state with the password (null: none), draws the
    // multiplier and writes the header at the destination's position.  0 on
    // success; 1 when the header could not be written whole, the
    // destination then being released.
    int Open(KSystem::KFileInterface *pDestination, bool bOwned, const wchar_t *pwszPassword);
    // Enciphers the last partial block, writes everything queued, rewrites
    // the header's plain length and releases the destination.  0 on
    // success; 1 when any byte or the header failed to reach the
    // destination here or in an earlier Write (the file is then incomplete).
    // Without a destination: 0.
    int Close();

    // Takes plain bytes; fewer than offered when the destination refused a
    // piece, after which the writer takes nothing more and Close fails.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // The file is write-only: 0.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    // A new, unopened writer.
    KSystem::KFileInterface *Duplicate() override;
    bool IsSeekable() override { return false; }
    // The plain bytes taken so far, for all three (Seek ignores its
    // arguments).
    uint64_t GetLength() override { return m_nPlainLength; }
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    uint64_t GetPosition() override { return m_nPlainLength; }
    int SetEndOfFile() override { return 1; }

    bool IsFailed() const { return m_bFailed; }
    const uint8_t *GetHeader() const { return m_bytHeader; }

protected:
    // Writes the first n queued bytes to the destination and removes them;
    // false (the writer failed) when fewer were accepted.
    bool WriteQueued(uint32_t nBytes);
    // Puts the plain length into the header's field.
    void StorePlainLength();
    // Deletes an owned destination and forgets it.
    void ReleaseDestination();

    KSystem::KFileInterface *m_pDestination;
    bool m_bOwned;
    KSystem::KQueueBuffer m_queue;
    KGLSimpleCrypt32Context m_key;
    int64_t m_nHeaderPosition;
    uint8_t m_bytHeader[HEADER_SIZE];
    uint64_t m_nPlainLength;
    // Set once the destination refused bytes (or the queue had no memory).
    bool m_bFailed;
};

} // namespace Qorda
