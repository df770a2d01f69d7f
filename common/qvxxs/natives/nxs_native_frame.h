// The frame every native of the native-call library works through: the view
// over its argument block, the result words, address translation with the
// bounds test, strings copied out of VM memory, object lookups that hold a
// use on the object for the native's call, the registration of new objects
// and the constant failure texts.
//
// Argument slot k is 64 bits, low word first; a method has "this" in slot 0
// (its handle in the high word).  Extents are formed in 64 bits, so that a
// large count times an element size cannot wrap past the block's end.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NXSKovara2 {

// A view over a native's argument block.
class NativeCallArgs
{
public:
    explicit NativeCallArgs(const void *pArguments) : m_pBytes(static_cast<const uint8_t *>(pArguments)) {}

    uint64_t Slot(int k) const
    {
        uint64_t nValue;
        memcpy(&nValue, m_pBytes + 8 * k, 8);
        return nValue;
    }
    int32_t Int32(int k) const { return static_cast<int32_t>(static_cast<uint32_t>(Slot(k))); }
    uint32_t UInt32(int k) const { return static_cast<uint32_t>(Slot(k)); }
    int64_t Int64(int k) const { return static_cast<int64_t>(Slot(k)); }
    double Double(int k) const
    {
        const uint64_t nBits = Slot(k);
        double fValue;
        memcpy(&fValue, &nBits, 8);
        return fValue;
    }
    // True when any bit of the slot is set; BoolLow tests the low word only.
    bool Bool(int k) const { return Slot(k) != 0; }
    bool BoolLow(int k) const { return UInt32(k) != 0; }
    NXSKovara2::Address Address(int k) const
    {
        const uint64_t nSlot = Slot(k);
        return NXSKovara2::Address{static_cast<uint32_t>(nSlot), static_cast<uint32_t>(nSlot >> 32)};
    }
    // The object a reference slot names (its high word).
    ObjectHandle Handle(int k) const { return static_cast<ObjectHandle>(Slot(k) >> 32); }

private:
    const uint8_t *m_pBytes;
};

inline bool IsNullAddress(const Address &address)
{
    return address.nOffset == 0 && address.nHandle == 0;
}

inline uint64_t AddressWord(const Address &address)
{
    return static_cast<uint64_t>(address.nHandle) << 32 | address.nOffset;
}

// The result words.  A native without a result calls none of them.
inline void SetResult(NXSKovara2Processor::Context *pContext, uint64_t nValue)
{
    pContext->m_registers[NXSKovara2Processor::registerAcc] = nValue;
}
inline void SetInt32(NXSKovara2Processor::Context *pContext, int32_t nValue)
{
    SetResult(pContext, static_cast<uint64_t>(static_cast<int64_t>(nValue)));
}
inline void SetUInt32(NXSKovara2Processor::Context *pContext, uint32_t nValue)
{
    SetResult(pContext, nValue);
}
inline void SetInt64(NXSKovara2Processor::Context *pContext, int64_t nValue)
{
    SetResult(pContext, static_cast<uint64_t>(nValue));
}
inline void SetBool(NXSKovara2Processor::Context *pContext, bool bValue)
{
    SetResult(pContext, bValue ? ~0ull : 0);
}
inline void SetObject(NXSKovara2Processor::Context *pContext, ObjectHandle nHandle)
{
    SetResult(pContext, static_cast<uint64_t>(nHandle) << 32);
}

// The native pointer of nBytes at the address, or null when the address
// names no memory or the range leaves its block.  The address 0 gives null.
NSL_EXPORT void *TranslateArgument(NXSKovara2Processor::Context *pContext, Address address, uint64_t nBytes);
// An array of nCount elements of nSize bytes (the product in 64 bits).
NSL_EXPORT void *TranslateArray(NXSKovara2Processor::Context *pContext, Address address, uint64_t nCount,
                                uint32_t nSize);
// The native pointer of the address and the bytes from it to its block's
// end (nBytes), or null (nBytes 0) when it names no memory.
NSL_EXPORT void *TranslateToBlockEnd(NXSKovara2Processor::Context *pContext, Address address, uint32_t &nBytes);

enum StringResult
{
    stringAbsent,  // the address was 0: the string is absent
    stringRead,    // copied up to its terminator
    stringRefused, // untranslatable, or no terminator inside the block
};

// Copies the zero-terminated UTF-16 text at the address.  At least nBytes
// must translate (2 for most strings); the terminator is looked for only
// inside the block, never beyond it.  strOut is empty unless the text was
// read.
NSL_EXPORT StringResult ReadString(NXSKovara2Processor::Context *pContext, Address address, uint32_t nBytes,
                                   KSystem::KString &strOut);

// An object found for a native, with a use held on it until the reference
// goes (see Object::AcquireUse); null when the lookup or the cast failed.
template <class T> class NativeObjectRef
{
public:
    NativeObjectRef() : m_pObject(nullptr), m_pCast(nullptr) {}
    NativeObjectRef(Object *pObject, T *pCast) : m_pObject(pObject), m_pCast(pCast) {}
    NativeObjectRef(NativeObjectRef &&other) noexcept : m_pObject(other.m_pObject), m_pCast(other.m_pCast)
    {
        other.m_pObject = nullptr;
        other.m_pCast = nullptr;
    }
    NativeObjectRef(const NativeObjectRef &) = delete;
    NativeObjectRef &operator=(const NativeObjectRef &) = delete;
    NativeObjectRef &operator=(NativeObjectRef &&) = delete;
    ~NativeObjectRef()
    {
        if (m_pObject != nullptr)
            m_pObject->DropUse();
    }

    T *Get() const { return m_pCast; }
    T *operator->() const { return m_pCast; }
    explicit operator bool() const { return m_pCast != nullptr; }
    // The VM object the handle named.
    Object *GetObject() const { return m_pObject; }

private:
    Object *m_pObject;
    T *m_pCast;
};

// The object the handle names with a use taken on it, both under the VM
// lock; null when there is none.  The caller drops the use.
NSL_EXPORT Object *AcquireObject(NXSKovara2Processor::Context *pContext, ObjectHandle nHandle);

template <class T> NativeObjectRef<T> LookupObjectArgument(NXSKovara2Processor::Context *pContext, ObjectHandle nHandle)
{
    Object *pObject = AcquireObject(pContext, nHandle);
    if (pObject == nullptr)
        return NativeObjectRef<T>();
    T *pCast = static_cast<T *>(pObject->DynamicCast(&T::m_RuntimeClass));
    if (pCast == nullptr)
    {
        pObject->DropUse();
        return NativeObjectRef<T>();
    }
    return NativeObjectRef<T>(pObject, pCast);
}

template <class T> NativeObjectRef<T> LookupThis(NXSKovara2Processor::Context *pContext, const NativeCallArgs &args)
{
    return LookupObjectArgument<T>(pContext, args.Handle(0));
}

// The VM as the standard VM, or null when it is null or of another class.
NSL_EXPORT StandardVM *AsStandardVM(VirtualMachine *pVM);

// Enters a new object into the VM's heap of the kind under the processor's
// global lock and the VM lock, and writes its address as the result (0, the
// object deleted, when it is null or no slot is left).
NSL_EXPORT Address RegisterNewObject(NXSKovara2Processor::Context *pContext, Object *pObject, uint32_t nKind);

// A failure text assembled at compile time, so that each native's text is
// one constant.
template <size_t N> struct NativeText
{
    wchar_t m_text[N];
    constexpr const wchar_t *Text() const { return m_text; }
};

template <size_t... N> constexpr NativeText<(N + ...) - sizeof...(N) + 1> JoinNativeText(const wchar_t (&...parts)[N])
{
    NativeText<(N + ...) - sizeof...(N) + 1> text{};
    size_t nAt = 0;
    (
        [&](const wchar_t *pPart, size_t nLength) {
            for (size_t i = 0; i + 1 < nLength; ++i)
                text.m_text[nAt++] = pPart[i];
        }(parts, N),
        ...);
    text.m_text[nAt] = 0;
    return text;
}

// "invalid this pointer at Class::Method"
template <size_t M> constexpr auto ThisPointerText(const wchar_t (&method)[M])
{
    return JoinNativeText(L"invalid this pointer at ", method);
}
// "invalid pointer for param at Class::Method"
template <size_t P, size_t M> constexpr auto PointerText(const wchar_t (&param)[P], const wchar_t (&method)[M])
{
    return JoinNativeText(L"invalid pointer for ", param, L" at ", method);
}
// "invalid pointer for param of kglOperation"
template <size_t P, size_t M>
constexpr auto OperationPointerText(const wchar_t (&param)[P], const wchar_t (&operation)[M])
{
    return JoinNativeText(L"invalid pointer for ", param, L" of ", operation);
}
// "invalid object pointer at Class::Method"
template <size_t M> constexpr auto ObjectPointerText(const wchar_t (&method)[M])
{
    return JoinNativeText(L"invalid object pointer at ", method);
}
// "invalid buffer pointer at Class::Method"
template <size_t M> constexpr auto BufferPointerText(const wchar_t (&method)[M])
{
    return JoinNativeText(L"invalid buffer pointer at ", method);
}

} // namespace NXSKovara2
