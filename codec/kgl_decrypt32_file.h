// Crypt32-enciphered files, read with random access, and the opener that
// hands out every file it opens deciphered.
//
// File layout (little-endian): the signature "scpd", the masked multiplier
// (the decryption multiplier XOR the password hash), the plain length as
// 64 bits and 8 reserved bytes, then the plain data enciphered in 32-byte
// blocks, the last block cut to its used length rounded up to whole words.
// Every block deciphers alone, so reads may start anywhere.
#pragma once

#include "codec/kgl_simple_crypt32_context.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_url_opener.h"

namespace Qorda {

class NSL_EXPORT KGLDecrypt32File : public KSystem::KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDecrypt32File)

public:
    enum
    {
        HEADER_SIZE = 24,
        RAW_PIECE = 4096
    };

    KGLDecrypt32File();
    // Closes.
    virtual ~KGLDecrypt32File();
    KGLDecrypt32File(const KGLDecrypt32File &) = delete;
    KGLDecrypt32File &operator=(const KGLDecrypt32File &) = delete;

    // Closes first, then takes the source (deleted on close when owned),
    // reads the header and keys the state with the password (null: none).
    // 0 on success; 1 when fewer than 24 header bytes could be read, the
    // file then being closed (an owned source deleted).  The signature is
    // not checked.
    int Open(KSystem::KFileInterface *pSource, bool bOwned, const wchar_t *pwszPassword);
    // Releases the source (deleting it when owned) and empties the buffers.
    void Close();

    // A new deciphering file over the source's own duplicate with the same
    // header and key, at position 0; without a source a new unopened one.
    // Null when the source cannot be duplicated.
    KSystem::KFileInterface *Duplicate() override;
    bool IsSeekable() override { return true; }
    // The plain length the header gives; 0 when nothing is open.
    uint64_t GetLength() override;
    // Origin 0 absolute, 1 from the position, 2 from the plain length; any
    // other origin leaves the position.  Clamped to [0, plain length].
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    uint64_t GetPosition() override { return static_cast<uint64_t>(m_nPosition); }
    // Not supported: 1.
    int SetEndOfFile() override { return 1; }

    // Plain bytes from the position; fewer at the plain length or where the
    // cipher data ends early.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    // The file is read-only: 0.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    const uint8_t *GetHeader() const { return m_bytHeader; }
    const KGLSimpleCrypt32Context &GetKeyState() const { return m_key; }

protected:
    // Deciphers the block holding the position into m_bytBlock; false when
    // there is none.
    bool LoadBlock();
    uint64_t GetPlainLength() const;

    KSystem::KFileInterface *m_pSource;
    bool m_bOwned;
    uint8_t m_bytHeader[HEADER_SIZE];
    int64_t m_nDataStart;
    KGLSimpleCrypt32Context m_key;
    int64_t m_nPosition;
    uint8_t *m_pRaw;
    uint32_t m_nRawLength;
    int64_t m_nRawPosition;
    uint32_t m_nRawFill;
    uint8_t m_bytBlock[KGLSimpleCrypt32Context::BLOCK_SIZE];
    uint32_t m_nBlockLength;
    int64_t m_nBlockPosition;
};

// An offset opener whose every opened file comes back deciphered with the
// configured password (read-only, whatever the flags asked for).
class NSL_EXPORT KGLDecrypt32FileOpener : public KSystem::KOffsetFileOpener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDecrypt32FileOpener)

public:
    // The first four arguments go to the offset opener unchanged.
    KGLDecrypt32FileOpener(const wchar_t *pwszBasePath, wchar_t chSeparator, KSystem::KFileOpener *pOpener,
                           bool bOwnOpener, const wchar_t *pwszPassword);
    virtual ~KGLDecrypt32FileOpener();

    // The inner file behind a KGLDecrypt32File that owns it; null when the
    // file does not open or its header cannot be read.
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override;

protected:
    KSystem::KString m_strPassword;
};

} // namespace Qorda
