/*
 * Lets scripts lay an encrypting writer or a decrypting reader over another stream. Each wrapper
 * derives from an engine cipher stream, keeps a hold on the owner of the stream beneath it and
 * passes no data once that hold is cut off. A script constructor attaches the wrapper to the
 * native object behind this and references the script stream; the other methods fetch the wrapper
 * back by a cast. After the constructor come initialize with the password and then the key. In the
 * 32 pair the writer makes the key and the reader is given it; in the RSA96 pair it is the other
 * way round.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_cipher_stream_classes.h"

#include "common/kovara/ksys_string.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_object_classes.h"
#include "velnor/system/vn_number.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNEncrypt32Stream, Qorda::KGLEncrypt32OutputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDecrypt32Stream, Qorda::KGLDecrypt32InputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNEncryptRSA96Stream, Qorda::KGLEncryptRSA96OutputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDecryptRSA96Stream, Qorda::KGLDecryptRSA96InputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNEncrypt32OutputStreamClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDecrypt32InputStreamClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNEncryptRSA96OutputStreamClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDecryptRSA96InputStreamClass, Velnor::VNClass)

namespace Velnor {

// The engine streams ---------------------------------------------------------------------

VNEncrypt32Stream::VNEncrypt32Stream(KSystem::KOutputStream *pDestination, KSystem::KObject *pOwner)
    : Qorda::KGLEncrypt32OutputStream(pDestination), m_hold(pOwner), m_bKeyed(false)
{}

VNEncrypt32Stream::~VNEncrypt32Stream() {}

// Nothing is passed on until SetKeyed has been called, so no data goes out before a key is in
// place; a refusal shows only as 0 bytes written. The base is named in the call because a plain
// Write would come back to this override.
uint32_t VNEncrypt32Stream::Write(const void *pBuffer, uint32_t nBytes)
{
    if (!m_bKeyed || m_hold.IsCutOff())
        return 0;
    return Qorda::KGLEncrypt32OutputStream::Write(pBuffer, nBytes);
}

// Held back by the same two conditions as Write, so a flush cannot reach the destination when a
// write could not.
int VNEncrypt32Stream::FlushData()
{
    if (!m_bKeyed || m_hold.IsCutOff())
        return 0;
    return Flush();
}

VNDecrypt32Stream::VNDecrypt32Stream(KSystem::KInputStream *pSource, KSystem::KObject *pOwner)
    : Qorda::KGLDecrypt32InputStream(pSource), m_hold(pOwner), m_bKeyed(false)
{}

VNDecrypt32Stream::~VNDecrypt32Stream() {}

// Without a key, or once cut off, this gives 0 bytes, raises nothing and leaves the buffer
// untouched, so callers must go by the returned count.
uint32_t VNDecrypt32Stream::Read(void *pBuffer, uint32_t nBytes)
{
    if (!m_bKeyed || m_hold.IsCutOff())
        return 0;
    return Qorda::KGLDecrypt32InputStream::Read(pBuffer, nBytes);
}

VNEncryptRSA96Stream::VNEncryptRSA96Stream(KSystem::KOutputStream *pDestination, KSystem::KObject *pOwner)
    : Qorda::KGLEncryptRSA96OutputStream(pDestination), m_hold(pOwner)
{}

VNEncryptRSA96Stream::~VNEncryptRSA96Stream() {}

// Unlike the 32 pair, this wrapper has no keyed flag: only the hold is asked, and how a missing
// key is treated is left to the engine stream.
uint32_t VNEncryptRSA96Stream::Write(const void *pBuffer, uint32_t nBytes)
{
    return m_hold.IsCutOff() ? 0 : Qorda::KGLEncryptRSA96OutputStream::Write(pBuffer, nBytes);
}

int VNEncryptRSA96Stream::FlushData()
{
    return m_hold.IsCutOff() ? 0 : Flush();
}

VNDecryptRSA96Stream::VNDecryptRSA96Stream(KSystem::KInputStream *pSource, KSystem::KObject *pOwner)
    : Qorda::KGLDecryptRSA96InputStream(pSource), m_hold(pOwner)
{}

VNDecryptRSA96Stream::~VNDecryptRSA96Stream() {}

// Only the hold is tested, as in the RSA96 writer; a cut-off reader gives 0 bytes and does not
// write to the buffer.
uint32_t VNDecryptRSA96Stream::Read(void *pBuffer, uint32_t nBytes)
{
    return m_hold.IsCutOff() ? 0 : Qorda::KGLDecryptRSA96InputStream::Read(pBuffer, nBytes);
}

namespace {

// The target of the value's native object (a smart holder passes casts on
// to the engine object it owns, which need not be a KSystem::KObject).
KSystem::KObject *TargetOf(VNObject *pValue)
{
    // No value, nothing behind the reference and an object that is no native object all give a
    // null target, and the callers' casts then find no stream.
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    VNNativeObject *pNative = pObject != nullptr ? KSystem::TypedCast<VNNativeObject>(pObject) : nullptr;
    return pNative != nullptr ? pNative->GetTarget() : nullptr;
}

// The engine stream of this cast to T, or null after raising
// "this が <Class> ではありません".
template <class T> T *StreamOf(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClass)
{
    // The cast asks for the wrapper type T, which keeps a method from running on another class's
    // stream: setDecryptKey called on an Encrypt32OutputStream raises.
    T *pStream = KSystem::TypedCast<T>(TargetOf(pThis));
    if (pStream == nullptr && !pContext->HasException())
        VNNativeObject::RaiseThisMismatch(pContext, pwszClass);
    return pStream;
}

// The constructors: this as a native object, the underlying script stream's
// engine stream cast to S (null allowed) and its owner; the new engine
// stream attached, the script stream kept.
template <class T, class S>
VNObject *Construct(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                    const wchar_t *pwszClass)
{
    // Tested before anything is made, so a this that cannot be constructed leaves no stream
    // behind.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, pwszClass);
    if (pNative == nullptr)
        return nullptr;
    VNObject *pUnderlying = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    KSystem::KObject *pOwner = TargetOf(pUnderlying);
    // S sets the direction: a writer needs an output stream beneath it, a reader an input stream.
    // Any other object counts as null without an exception, and the owner is then dropped too, so
    // the hold does not depend on an object the wrapper does not use.
    S *pStream = KSystem::TypedCast<S>(pOwner);
    if (pStream == nullptr)
        pOwner = nullptr;
    // The new stream is not kept here: it goes to the native object, and later methods reach it
    // through TargetOf.
    pNative->AttachObject(new T(pStream, pOwner));
    // The wrapper was handed a bare pointer, so the script stream is referenced to stay alive as
    // long as the native object needs it. pUnderlying cannot be null here, since pStream was found
    // through it.
    if (pStream != nullptr)
        pNative->AddReferencedObject(pUnderlying->Dereference());
    return nullptr;
}

void PasswordOf(KSystem::KString &strPassword, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strPassword, 0, nullptr);
}

// The first argument's low 32 bits; 0 when it is absent or no integer.
uint32_t WordArgument(VNObject **ppArguments, uint32_t nArguments)
{
    // generateKey hands out its key as a non-negative 64-bit number, and the cut to 32 bits gives
    // back the same word, also from its signed form: 4026531841 and -268435455 both give
    // 0xF0000001.
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    int64_t n = 0;
    if (pValue == nullptr || !pValue->AsInteger(n))
        return 0;
    return (uint32_t)n;
}

// These four names serve twice: the constructors below pass them to VNClass as the names of the
// script classes, and they stand in the text raised for a wrong this.
const wchar_t c_wszEncrypt32[] = L"Encrypt32OutputStream";
const wchar_t c_wszDecrypt32[] = L"Decrypt32InputStream";
const wchar_t c_wszEncryptRSA96[] = L"EncryptRSA96OutputStream";
const wchar_t c_wszDecryptRSA96[] = L"DecryptRSA96InputStream";

// Encrypt32OutputStream ----------------------------------------------------------------

VNObject *Encrypt32Init(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Construct<VNEncrypt32Stream, KSystem::KOutputStream>(pContext, pThis, ppArguments, nArguments,
                                                                c_wszEncrypt32);
}

VNObject *Encrypt32Initialize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    VNEncrypt32Stream *pStream = StreamOf<VNEncrypt32Stream>(pContext, pThis, c_wszEncrypt32);
    if (pStream == nullptr)
        return nullptr;
    KSystem::KString strPassword;
    PasswordOf(strPassword, ppArguments, nArguments);
    // The password alone does not open the stream: Write goes on returning 0 until generateKey has
    // called SetKeyed.
    pStream->SetPassword(strPassword.GetTerminatedText());
    return nullptr;
}

VNObject *Encrypt32GenerateKey(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNEncrypt32Stream *pStream = StreamOf<VNEncrypt32Stream>(pContext, pThis, c_wszEncrypt32);
    if (pStream == nullptr)
        return nullptr;
    // The key is made before SetKeyed lets Write through. The script has to keep the returned
    // number, for it is what setDecryptKey on the reading side takes; widened from an unsigned
    // 32-bit value, it is never negative.
    const uint32_t nKey = pStream->MakeMaskedMultiplier();
    pStream->SetKeyed();
    return pContext->NewInteger((int64_t)nKey, VNInteger::kindInt64);
}

VNObject *Encrypt32FlushData(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // The result is dropped, so the script is not told of a flush that was held back for want of a
    // key.
    if (VNEncrypt32Stream *pStream = StreamOf<VNEncrypt32Stream>(pContext, pThis, c_wszEncrypt32))
        pStream->FlushData();
    return nullptr;
}

// Decrypt32InputStream -----------------------------------------------------------------

VNObject *Decrypt32Init(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Construct<VNDecrypt32Stream, KSystem::KInputStream>(pContext, pThis, ppArguments, nArguments,
                                                               c_wszDecrypt32);
}

VNObject *Decrypt32Initialize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    VNDecrypt32Stream *pStream = StreamOf<VNDecrypt32Stream>(pContext, pThis, c_wszDecrypt32);
    if (pStream == nullptr)
        return nullptr;
    KSystem::KString strPassword;
    PasswordOf(strPassword, ppArguments, nArguments);
    // This leaves the reader closed; setDecryptKey opens it.
    pStream->SetPassword(strPassword.GetTerminatedText());
    return nullptr;
}

VNObject *Decrypt32SetDecryptKey(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    VNDecrypt32Stream *pStream = StreamOf<VNDecrypt32Stream>(pContext, pThis, c_wszDecrypt32);
    if (pStream == nullptr)
        return nullptr;
    // The value goes in before the flag, so Read is not let through ahead of its key.
    pStream->SetMaskedMultiplier(WordArgument(ppArguments, nArguments));
    pStream->SetKeyed();
    return nullptr;
}

// EncryptRSA96OutputStream -------------------------------------------------------------

VNObject *EncryptRSA96Init(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Construct<VNEncryptRSA96Stream, KSystem::KOutputStream>(pContext, pThis, ppArguments, nArguments,
                                                                   c_wszEncryptRSA96);
}

VNObject *EncryptRSA96Initialize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    VNEncryptRSA96Stream *pStream = StreamOf<VNEncryptRSA96Stream>(pContext, pThis, c_wszEncryptRSA96);
    if (pStream == nullptr)
        return nullptr;
    KSystem::KString strPassword;
    PasswordOf(strPassword, ppArguments, nArguments);
    pStream->SetPassword(strPassword.GetTerminatedText());
    return nullptr;
}

VNObject *EncryptRSA96SetPublicKey(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                   uint32_t nArguments)
{
    VNEncryptRSA96Stream *pStream = StreamOf<VNEncryptRSA96Stream>(pContext, pThis, c_wszEncryptRSA96);
    if (pStream == nullptr)
        return nullptr;
    // The window is asked for at the full KEY_SIZE, so a shorter one is refused here and
    // SetPublicKey is not reached. The pointer that generateKey of the reader returns covers a
    // buffer of exactly this size.
    const uint8_t *pKey = static_cast<const uint8_t *>(
        VNContext::KArgList(ppArguments, nArguments).GetTypedPointerAt(0, Qorda::RSA96CryptContext::KEY_SIZE));
    if (pKey == nullptr)
    {
        if (!pContext->HasException())
            pContext->ThrowException(L"EncryptRSA96OutputStream.setPublicKey の引数が不正です");
        return nullptr;
    }
    pStream->SetPublicKey(pKey);
    return nullptr;
}

VNObject *EncryptRSA96FlushData(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (VNEncryptRSA96Stream *pStream = StreamOf<VNEncryptRSA96Stream>(pContext, pThis, c_wszEncryptRSA96))
        pStream->FlushData();
    return nullptr;
}

// DecryptRSA96InputStream --------------------------------------------------------------

VNObject *DecryptRSA96Init(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Construct<VNDecryptRSA96Stream, KSystem::KInputStream>(pContext, pThis, ppArguments, nArguments,
                                                                  c_wszDecryptRSA96);
}

VNObject *DecryptRSA96Initialize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    VNDecryptRSA96Stream *pStream = StreamOf<VNDecryptRSA96Stream>(pContext, pThis, c_wszDecryptRSA96);
    if (pStream == nullptr)
        return nullptr;
    KSystem::KString strPassword;
    PasswordOf(strPassword, ppArguments, nArguments);
    // Has to come before generateKey, which the engine refuses without a password.
    pStream->SetPassword(strPassword.GetTerminatedText());
    return nullptr;
}

// Null, raising nothing, when the engine refuses (no password set, or the
// random source failed); the reader then stays without a key.
VNObject *DecryptRSA96GenerateKey(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNDecryptRSA96Stream *pStream = StreamOf<VNDecryptRSA96Stream>(pContext, pThis, c_wszDecryptRSA96);
    if (pStream == nullptr)
        return nullptr;
    // The key goes into a local array first, so that no buffer has to be released when the engine
    // refuses. A result of 0 is success.
    uint8_t abKey[Qorda::RSA96CryptContext::KEY_SIZE];
    if (pStream->GenerateKey(abKey) != 0)
        return nullptr;
    VNArrayBuffer *pBuffer = new VNArrayBuffer(pContext->GetClassAt(VNContext::classArrayBuffer));
    // Allocate also answers 0 for success. On failure the new buffer is released and the script
    // gets null, the same as for a refused key.
    if (pBuffer->Allocate(sizeof(abKey)) != 0)
    {
        VNObject::Release(pBuffer);
        return nullptr;
    }
    // The bytes are copied because abKey ends with this function, while the script goes on using
    // the pointer it gets.
    for (uint32_t i = 0; i < sizeof(abKey); i++)
        pBuffer->GetData()[i] = abKey[i];
    return pContext->NewTypedArrayPointer(pBuffer, 0, 0, -1);
}

// The base class by name, then the members.
void DefineOn(VNClass *pClass, VNContext *pContext, const wchar_t *pwszBase)
{
    // Only the base is set here; the members come from each class's DefineMembers. Without a
    // context or a class of that name the base stays as it was. The test against pClass keeps a
    // class from becoming its own base, which would make the chain of bases endless.
    VNClass *pBase = pContext != nullptr ? pContext->FindClass(pwszBase) : nullptr;
    if (pBase != nullptr && pBase != pClass)
        pClass->SetBaseClass(pContext, pBase);
}

} // namespace

// Class objects ------------------------------------------------------------------------------

VNEncrypt32OutputStreamClass::VNEncrypt32OutputStreamClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszEncrypt32, 0)
{}

VNEncrypt32OutputStreamClass::~VNEncrypt32OutputStreamClass() {}

void VNEncrypt32OutputStreamClass::Define(VNContext *pContext)
{
    // The base is set first so that it is in place when VNClass::Define runs; the other three
    // classes keep the same order.
    DefineOn(this, pContext, L"OutputStream");
    VNClass::Define(pContext);
}

void VNEncrypt32OutputStreamClass::DefineMembers(VNContext *pContext)
{
    // The prototype is a native object without an engine stream; <init> attaches one to the object
    // being constructed.
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"<init>", L"OutputStream stream", &Encrypt32Init);
    AddDirectMethod(this, pContext, L"initialize", L"String password", &Encrypt32Initialize);
    // Declared through AddNativeMethod because it returns a value, whose type has to be named; the
    // direct methods here return nothing.
    AddNativeMethod(pContext, nullptr, L"generateKey", L"int", L"", &Encrypt32GenerateKey);
    AddDirectMethod(this, pContext, L"flushData", L"", &Encrypt32FlushData);
}

VNDecrypt32InputStreamClass::VNDecrypt32InputStreamClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszDecrypt32, 0)
{}

VNDecrypt32InputStreamClass::~VNDecrypt32InputStreamClass() {}

void VNDecrypt32InputStreamClass::Define(VNContext *pContext)
{
    DefineOn(this, pContext, L"InputStream");
    VNClass::Define(pContext);
}

void VNDecrypt32InputStreamClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"<init>", L"InputStream stream", &Decrypt32Init);
    AddDirectMethod(this, pContext, L"initialize", L"String password", &Decrypt32Initialize);
    AddDirectMethod(this, pContext, L"setDecryptKey", L"int key", &Decrypt32SetDecryptKey);
}

VNEncryptRSA96OutputStreamClass::VNEncryptRSA96OutputStreamClass(VNClass *pMetaclass)
    : VNClass(pMetaclass, c_wszEncryptRSA96, 2)
{}

VNEncryptRSA96OutputStreamClass::~VNEncryptRSA96OutputStreamClass() {}

void VNEncryptRSA96OutputStreamClass::Define(VNContext *pContext)
{
    DefineOn(this, pContext, L"OutputStream");
    VNClass::Define(pContext);
}

void VNEncryptRSA96OutputStreamClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"<init>", L"OutputStream stream", &EncryptRSA96Init);
    AddDirectMethod(this, pContext, L"initialize", L"String password", &EncryptRSA96Initialize);
    // There is no generateKey on this side: the key comes from the reader's generateKey, whose
    // result has the type this parameter asks for.
    AddDirectMethod(this, pContext, L"setPublicKey", L"Uint8Pointer key", &EncryptRSA96SetPublicKey);
    AddDirectMethod(this, pContext, L"flushData", L"", &EncryptRSA96FlushData);
}

VNDecryptRSA96InputStreamClass::VNDecryptRSA96InputStreamClass(VNClass *pMetaclass)
    : VNClass(pMetaclass, c_wszDecryptRSA96, 2)
{}

VNDecryptRSA96InputStreamClass::~VNDecryptRSA96InputStreamClass() {}

void VNDecryptRSA96InputStreamClass::Define(VNContext *pContext)
{
    DefineOn(this, pContext, L"InputStream");
    VNClass::Define(pContext);
}

void VNDecryptRSA96InputStreamClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"<init>", L"InputStream stream", &DecryptRSA96Init);
    AddDirectMethod(this, pContext, L"initialize", L"String password", &DecryptRSA96Initialize);
    // Scripts have to expect null from this in spite of the declared type, since a refusal by the
    // engine raises nothing.
    AddNativeMethod(pContext, nullptr, L"generateKey", L"Uint8Pointer", L"", &DecryptRSA96GenerateKey);
}

} // namespace Velnor
