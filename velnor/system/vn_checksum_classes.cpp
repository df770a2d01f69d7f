/*
 * Gives scripts a CRC-32 and an MD5 digest that can be fed piece by piece. The running state sits
 * in the script value itself: each native casts this to its value class, and stream has
 * StreamWindow check the byte window before the state is touched. The CRC can be read at any
 * moment, since reading only complements the register, while MD5 has a separate finishing step,
 * flush, that belongs before the digest is read. A wrong this or a bad window raises in the
 * context and leaves the state as it was. The class objects at the end bind the script names to
 * the natives.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_checksum_classes.h"

#include "codec/kcl_crc32_context.h"
#include "common/kovara/ksys_string.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_object_classes.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCRC32Context, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMD5DigestContext, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCRC32ContextClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMD5DigestContextClass, Velnor::VNClass)

namespace Velnor {

namespace {

const wchar_t c_wszBadStream[] = L"stream 引数が無効なポインタ、又は範囲です";

// This as the value class T, or null after raising the class's text.
template <class T> T *ThisOf(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMessage)
{
    T *pValue = pThis != nullptr ? KSystem::TypedCast<T>(pThis) : nullptr;
    // An exception already pending is kept, so that the script sees the first cause.
    if (pValue == nullptr && !pContext->HasException())
        pContext->ThrowException(pwszMessage);
    return pValue;
}

VNCRC32Context *CRCOf(VNContext *pContext, VNObject *pThis)
{
    return ThisOf<VNCRC32Context>(pContext, pThis, L"this が CRC32Context ではありません");
}

VNMD5DigestContext *MD5Of(VNContext *pContext, VNObject *pThis)
{
    return ThisOf<VNMD5DigestContext>(pContext, pThis, L"this が MD5DigestContext ではありません");
}

// The bytes of stream: the second argument's low 32 bits (0 without it) as
// the count, the first argument's window at least that long; null after
// raising.
const uint8_t *StreamWindow(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments, uint32_t &nBytes)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    int64_t nCount = 0;
    VNObject *pCount = nArguments >= 2 ? arguments.GetObjectAt(1) : nullptr;
    if (pCount == nullptr || !pCount->AsInteger(nCount))
        nCount = 0;
    // The count is cut to 32 bits before the window is asked for, so the check and the update use
    // the same number: 2^32 + 5 checks and feeds 5 bytes, and -1 asks for 0xFFFFFFFF.
    nBytes = (uint32_t)nCount;
    const uint8_t *pData = static_cast<const uint8_t *>(arguments.GetTypedPointerAt(0, nBytes));
    if (pData == nullptr && !pContext->HasException())
        pContext->ThrowException(c_wszBadStream);
    return pData;
}

// CRC32Context --------------------------------------------------------------------------

VNObject *CRCInitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // The same value as the constructor sets, so running this on a used value starts a new
    // checksum.
    if (VNCRC32Context *pValue = CRCOf(pContext, pThis))
        pValue->m_nRegister = 0xFFFFFFFFu;
    return nullptr;
}

VNObject *CRCStreamNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNCRC32Context *pValue = CRCOf(pContext, pThis);
    uint32_t nBytes = 0;
    // A wrong this has already raised, and the arguments are then not looked at. nBytes has a
    // meaning only along with a non-null pointer.
    const uint8_t *pData = pValue != nullptr ? StreamWindow(pContext, ppArguments, nArguments, nBytes) : nullptr;
    // The register is kept without the final complement, so data fed in several pieces gives the
    // same checksum as in one.
    if (pData != nullptr)
        pValue->m_nRegister = KovaraCL::CRC32Context::UpdateRegister(pValue->m_nRegister, pData, nBytes);
    return nullptr;
}

VNObject *GetCRC32Native(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNCRC32Context *pValue = CRCOf(pContext, pThis);
    if (pValue == nullptr)
        return nullptr;
    // Only the returned number is complemented; the register stays, and stream may go on. The cast
    // keeps the result in 0 to 0xFFFFFFFF: after the nine characters 123456789 the register is
    // 0x340BC6D9 and the script gets 0xCBF43926; with no data it gets 0.
    return pContext->NewInteger((int64_t)(uint32_t)~pValue->m_nRegister, VNInteger::kindInt64);
}

// MD5DigestContext ----------------------------------------------------------------------

VNObject *MD5InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (VNMD5DigestContext *pValue = MD5Of(pContext, pThis))
        pValue->m_context.Initialize();
    return nullptr;
}

VNObject *MD5StreamNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNMD5DigestContext *pValue = MD5Of(pContext, pThis);
    uint32_t nBytes = 0;
    const uint8_t *pData = pValue != nullptr ? StreamWindow(pContext, ppArguments, nArguments, nBytes) : nullptr;
    if (pData != nullptr)
        pValue->m_context.Update(pData, nBytes);
    return nullptr;
}

VNObject *MD5FlushNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // MD5 ends with padding and the message length, which is why it needs this step and the CRC
    // does not.
    if (VNMD5DigestContext *pValue = MD5Of(pContext, pThis))
        pValue->m_context.Finish();
    return nullptr;
}

VNObject *GetDigestNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNMD5DigestContext *pValue = MD5Of(pContext, pThis);
    if (pValue == nullptr)
        return nullptr;
    // The digest is written straight into the script's memory, so the window must hold all
    // DIGEST_SIZE bytes before GetDigest may run.
    uint8_t *pDigest = static_cast<uint8_t *>(
        VNContext::KArgList(ppArguments, nArguments).GetTypedPointerAt(0, KovaraCL::MD5Context::DIGEST_SIZE));
    if (pDigest == nullptr)
    {
        if (!pContext->HasException())
            pContext->ThrowException(L"getDigest 引数が無効なポインタ、又は範囲です");
        return nullptr;
    }
    pValue->m_context.GetDigest(pDigest);
    return nullptr;
}

VNObject *GetDigestHexNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNMD5DigestContext *pValue = MD5Of(pContext, pThis);
    if (pValue == nullptr)
        return nullptr;
    KSystem::KString strDigest;
    pValue->m_context.GetDigestString(strDigest);
    return pContext->NewString(strDigest.GetTerminatedText());
}

} // namespace

// Values ------------------------------------------------------------------------------------

VNCRC32Context::VNCRC32Context(VNClass *pClass) : VNObject(pClass, typeOther), m_nRegister(0xFFFFFFFFu) {}

VNCRC32Context::~VNCRC32Context() {}

// The two values share no state afterwards: bytes fed to one do not show in the other.
VNObject *VNCRC32Context::CloneDeep(VNContext *)
{
    VNCRC32Context *pCopy = new VNCRC32Context(m_pClass);
    pCopy->m_nRegister = m_nRegister;
    return pCopy;
}

VNMD5DigestContext::VNMD5DigestContext(VNClass *pClass) : VNObject(pClass, typeOther) {}

VNMD5DigestContext::~VNMD5DigestContext() {}

VNObject *VNMD5DigestContext::CloneDeep(VNContext *)
{
    return new VNMD5DigestContext(m_pClass);
}

// Class objects -----------------------------------------------------------------------------

VNCRC32ContextClass::VNCRC32ContextClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"CRC32Context", 0) {}

VNCRC32ContextClass::~VNCRC32ContextClass() {}

void VNCRC32ContextClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNCRC32Context(this));
    AddDirectMethod(this, pContext, L"<init>", L"", &CRCInitNative);
    // StreamWindow reads the pointer as argument 0 and the count as argument 1, so this list and
    // the one of MD5DigestContext must keep that order.
    AddDirectMethod(this, pContext, L"stream", L"Uint8Pointer ptrData, int nBytes = 0", &CRCStreamNative);
    AddNativeMethod(pContext, nullptr, L"getCRC32", L"int", L"", &GetCRC32Native, VNFunctionPrototype::flagConst);
}

VNMD5DigestContextClass::VNMD5DigestContextClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"MD5DigestContext", 0) {}

VNMD5DigestContextClass::~VNMD5DigestContextClass() {}

void VNMD5DigestContextClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNMD5DigestContext(this));
    AddDirectMethod(this, pContext, L"<init>", L"", &MD5InitNative);
    AddDirectMethod(this, pContext, L"stream", L"Uint8Pointer ptrData, int nBytes = 0", &MD5StreamNative);
    AddDirectMethod(this, pContext, L"flush", L"", &MD5FlushNative);
    // Both digest readers are declared const, unlike <init>, stream and flush, which change the
    // running state.
    AddNativeMethod(pContext, nullptr, L"getDigest", nullptr, L"Uint8Pointer digest", &GetDigestNative,
                    VNFunctionPrototype::flagConst);
    AddNativeMethod(pContext, nullptr, L"getDigestHex", L"String", L"", &GetDigestHexNative,
                    VNFunctionPrototype::flagConst);
}

} // namespace Velnor
