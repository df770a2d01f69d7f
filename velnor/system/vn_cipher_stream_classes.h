// The class objects of the cipher stream script classes Encrypt32OutputStream,
// Decrypt32InputStream (Crypt32) and EncryptRSA96OutputStream,
// DecryptRSA96InputStream (RSA96), and the engine streams they hold.
//
// A cipher stream is a native object that owns its engine cipher stream and
// is written or read through the members it inherits from OutputStream or
// InputStream.  The engine stream writes to or reads from the engine stream
// of another script stream; it keeps a counted hold on the smart holder that
// owns that stream, so closing or dropping the underlying script stream
// first leaves the file open until the cipher stream lets go, and the
// native object keeps the underlying script object as a referenced object.
//
// A Crypt32 stream takes and delivers no byte before its key call
// (generateKey on the writing side, setDecryptKey on the reading side):
// before it the key state is a multiplier of 1 over a zero key block, which
// would write the bytes in the clear.
#pragma once

#include "codec/kgl_crypt32_stream.h"
#include "codec/kgl_rsa96_stream.h"
#include "common/kovara/ksys_reference.h"
#include "velnor/vn_class.h"

namespace Velnor {

// The hold on what owns the underlying stream.  Empty when the cipher stream
// has no underlying stream; when the target it was set to is gone (an
// engine object the script object held directly and the engine destroyed),
// the stream is cut off.
class NSL_EXPORT VNUnderlyingHold
{
public:
    explicit VNUnderlyingHold(KSystem::KObject *pOwner) : m_refOwner(pOwner), m_bHeld(pOwner != nullptr) {}
    bool IsCutOff() const { return m_bHeld && m_refOwner.GetReference() == nullptr; }

private:
    KSystem::KSyncReference m_refOwner;
    bool m_bHeld;
};

class NSL_EXPORT VNEncrypt32Stream : public Qorda::KGLEncrypt32OutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(VNEncrypt32Stream)

public:
    VNEncrypt32Stream(KSystem::KOutputStream *pDestination, KSystem::KObject *pOwner);
    virtual ~VNEncrypt32Stream();
    // Nothing before the key.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // The pending bytes enciphered and written; nothing before the key.
    int FlushData();
    void SetKeyed() { m_bKeyed = true; }

private:
    VNUnderlyingHold m_hold;
    bool m_bKeyed;
};

class NSL_EXPORT VNDecrypt32Stream : public Qorda::KGLDecrypt32InputStream
{
    NSL_DECLARE_RUNTIME_CLASS(VNDecrypt32Stream)

public:
    VNDecrypt32Stream(KSystem::KInputStream *pSource, KSystem::KObject *pOwner);
    virtual ~VNDecrypt32Stream();
    // Nothing before the key.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    void SetKeyed() { m_bKeyed = true; }

private:
    VNUnderlyingHold m_hold;
    bool m_bKeyed;
};

class NSL_EXPORT VNEncryptRSA96Stream : public Qorda::KGLEncryptRSA96OutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(VNEncryptRSA96Stream)

public:
    VNEncryptRSA96Stream(KSystem::KOutputStream *pDestination, KSystem::KObject *pOwner);
    virtual ~VNEncryptRSA96Stream();
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    int FlushData();

private:
    VNUnderlyingHold m_hold;
};

class NSL_EXPORT VNDecryptRSA96Stream : public Qorda::KGLDecryptRSA96InputStream
{
    NSL_DECLARE_RUNTIME_CLASS(VNDecryptRSA96Stream)

public:
    VNDecryptRSA96Stream(KSystem::KInputStream *pSource, KSystem::KObject *pOwner);
    virtual ~VNDecryptRSA96Stream();
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

private:
    VNUnderlyingHold m_hold;
};

// The four class objects: each is based on OutputStream or InputStream,
// found by name when it is defined.
class NSL_EXPORT VNEncrypt32OutputStreamClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNEncrypt32OutputStreamClass)

public:
    explicit VNEncrypt32OutputStreamClass(VNClass *pMetaclass);
    virtual ~VNEncrypt32OutputStreamClass();
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNDecrypt32InputStreamClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNDecrypt32InputStreamClass)

public:
    explicit VNDecrypt32InputStreamClass(VNClass *pMetaclass);
    virtual ~VNDecrypt32InputStreamClass();
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNEncryptRSA96OutputStreamClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNEncryptRSA96OutputStreamClass)

public:
    explicit VNEncryptRSA96OutputStreamClass(VNClass *pMetaclass);
    virtual ~VNEncryptRSA96OutputStreamClass();
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNDecryptRSA96InputStreamClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNDecryptRSA96InputStreamClass)

public:
    explicit VNDecryptRSA96InputStreamClass(VNClass *pMetaclass);
    virtual ~VNDecryptRSA96InputStreamClass();
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
