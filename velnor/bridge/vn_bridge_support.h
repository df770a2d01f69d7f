// What the bridge natives share: reading argument slots, finding the script
// context of the calling VM thread, results in acc, the argument arrays of
// the call natives and the mappers of raw pointers.
#pragma once

#include "base/nsl_heap.h"
#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "velnor/vn_context.h"

#include <cstring>

namespace NXSKovara2 {
class StandardVM;
} // namespace NXSKovara2

namespace Velnor {

class VNArrayBuffer;
class VNPointerMapper;

namespace Bridge {

// The handle of the range a raw pointer belongs to: moves keep a pointer
// within 2^31 bytes of its range's start, before it too (the compiler's
// move guard), so the range is the one whose start lies nearest.
inline uint32_t HandleOfPointer(uint64_t nPointer)
{
    return static_cast<uint32_t>((nPointer + 0x80000000ull) >> 32);
}

// The whole 64-bit slot.
inline uint64_t Slot(const void *pArguments, uint32_t nIndex)
{
    uint64_t nValue;
    std::memcpy(&nValue, static_cast<const uint8_t *>(pArguments) + nIndex * 8u, sizeof(nValue));
    return nValue;
}
// The low 32 bits of the slot as a host address.
template <class T> inline T *Host(const void *pArguments, uint32_t nIndex)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(static_cast<uint32_t>(Slot(pArguments, nIndex))));
}
inline VNObject *Value(const void *pArguments, uint32_t nIndex)
{
    return Host<VNObject>(pArguments, nIndex);
}

inline void SetResult(NXSKovara2Processor::Context *pContext, uint64_t nValue)
{
    pContext->m_registers[NXSKovara2Processor::registerAcc] = nValue;
}
inline void SetValue(NXSKovara2Processor::Context *pContext, VNObject *pValue)
{
    SetResult(pContext, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pValue)));
}
inline void SetTruth(NXSKovara2Processor::Context *pContext, bool bValue)
{
    SetResult(pContext, bValue ? ~0ull : 0);
}

// The thread object of an owner that is no context's own thread object
// (asked for its class), or null.
NSL_EXPORT NXSKovara2::ThreadObject *ForeignOwnerThread(NXSKovara2::Object *pOwner);

// The thread object of the calling context, or null.  Every native asks:
// only a thread object names itself the owner of a context, its own, so an
// owner that holds the context at a thread object's place is answered
// without a class look-up.
inline NXSKovara2::ThreadObject *OwnerThread(NXSKovara2Processor::Context *pContext)
{
    NXSKovara2::Object *pOwner = pContext != nullptr ? pContext->m_pOwner : nullptr;
    if (pOwner == nullptr)
        return nullptr;
    NXSKovara2::ThreadObject *pThread = static_cast<NXSKovara2::ThreadObject *>(pOwner);
    if (static_cast<NXSKovara2Processor::Context *>(pThread) == pContext)
        return pThread;
    return ForeignOwnerThread(pOwner);
}

// The script context the calling context's thread object carries in its
// user word, or null; the thread object in *ppThread (null when there is
// none), for a native that also measures its argument block.
inline VNContext *ContextOf(NXSKovara2Processor::Context *pContext, NXSKovara2::ThreadObject **ppThread)
{
    NXSKovara2::ThreadObject *pThread = OwnerThread(pContext);
    *ppThread = pThread;
    return pThread != nullptr ? reinterpret_cast<VNContext *>(pThread->GetUserWord()) : nullptr;
}
inline VNContext *ContextOf(NXSKovara2Processor::Context *pContext)
{
    NXSKovara2::ThreadObject *pThread;
    return ContextOf(pContext, &pThread);
}

// The slots from the argument block to the end of the calling thread's
// stack (0 when the block lies outside it).
NSL_EXPORT uint32_t SlotsLeft(NXSKovara2Processor::Context *pContext, const void *pArguments);
inline uint32_t SlotsLeft(NXSKovara2::ThreadObject *pThread, const void *pArguments)
{
    // The stack is the thread object's buffer, ending at the top of its
    // segment.
    if (pThread == nullptr || pThread->GetData() == nullptr)
        return 0;
    const uintptr_t nStart = reinterpret_cast<uintptr_t>(pThread->GetData());
    const uintptr_t nEnd = nStart + pThread->GetLength();
    const uintptr_t nBlock = reinterpret_cast<uintptr_t>(pArguments);
    if (nBlock < nStart || nBlock > nEnd)
        return 0;
    return static_cast<uint32_t>((nEnd - nBlock) / 8);
}

// The values of slots nCountSlot + 1 on, as many as slot nCountSlot counts,
// into ppValues when the count slot and every value slot lie on the calling
// thread's stack and the count is at most fixedCount of ArgumentArray: true
// with the count in nCount.  False for any other block, read no further than
// the stack (ArgumentArray takes it then and raises what it must).
inline bool TakeFixedArguments(NXSKovara2::ThreadObject *pThread, const void *pArguments, uint32_t nCountSlot,
                               VNObject **ppValues, uint32_t &nCount);

// The n values of slots nFirst to nFirst + n - 1 as one contiguous array:
// up to fixedCount on the object's own storage, more in a heap block.
// Valid() is false after raising "引数が多すぎます" (the count reaches past
// the stack) or "メモリを確保できません".
class NSL_EXPORT ArgumentArray
{
public:
    enum : uint32_t
    {
        fixedCount = 15,
    };
    // pThread is the calling context's thread object (ContextOf).
    ArgumentArray(NXSKovara2::ThreadObject *pThread, VNContext *pScript, const void *pArguments, uint32_t nCountSlot)
        : m_ppValues(m_apFixed), m_nCount(0), m_bValid(false)
    {
        if (TakeFixedArguments(pThread, pArguments, nCountSlot, m_apFixed, m_nCount))
            m_bValid = true;
        else
            Take(SlotsLeft(pThread, pArguments), pScript, pArguments, nCountSlot);
    }
    ~ArgumentArray()
    {
        if (m_ppValues != m_apFixed)
            nsl_stub_free(m_ppValues);
    }
    ArgumentArray(const ArgumentArray &) = delete;
    ArgumentArray &operator=(const ArgumentArray &) = delete;

    bool Valid() const { return m_bValid; }
    VNObject **Values() { return m_ppValues; }
    uint32_t Count() const { return m_nCount; }

private:
    // The checked way for any count: nLeft is SlotsLeft of the block.
    void Take(uint32_t nLeft, VNContext *pScript, const void *pArguments, uint32_t nCountSlot);

    VNObject *m_apFixed[fixedCount];
    VNObject **m_ppValues;
    uint32_t m_nCount;
    bool m_bValid;
};

inline bool TakeFixedArguments(NXSKovara2::ThreadObject *pThread, const void *pArguments, uint32_t nCountSlot,
                               VNObject **ppValues, uint32_t &nCount)
{
    const uint32_t nLeft = SlotsLeft(pThread, pArguments);
    if (nLeft <= nCountSlot)
        return false;
    const uint32_t nSlotCount = static_cast<uint32_t>(Slot(pArguments, nCountSlot));
    if (nSlotCount > ArgumentArray::fixedCount || nSlotCount > nLeft - nCountSlot - 1)
        return false;
    // The low word of each slot, walked by pointer.
    const uint8_t *pSlot = static_cast<const uint8_t *>(pArguments) + (nCountSlot + 1) * 8u;
    for (const uint8_t *pEnd = pSlot + nSlotCount * 8u; pSlot != pEnd; pSlot += 8)
        *ppValues++ = Value(pSlot, 0);
    nCount = nSlotCount;
    return true;
}

// The mapper of a raw pointer's handle, looked up under the VM lock; null
// for any other object or none.
NSL_EXPORT VNPointerMapper *FindMapper(NXSKovara2Processor::Context *pContext, uint64_t nPointer);

// Registers a new mapper over the range (the buffer's count, which may be
// null, passes to it) and gives its raw pointer; 0 after raising "メモリを
// 確保できません" when the mapper or its handle cannot be had (the buffer
// count is then released).
NSL_EXPORT uint64_t PublishMapper(NXSKovara2Processor::Context *pContext, VNContext *pScript, VNArrayBuffer *pBuffer,
                                  uint32_t nOffset, uint32_t nLength);
// The mapper (whose range is set) in the VM: the address a free slot gave,
// else a slot of the grown table under the global lock; the raw pointer,
// or 0 with the mapper deleted and the script's no-memory exception.
NSL_EXPORT uint64_t RegisterMapper(NXSKovara2::StandardVM *pVM, VNContext *pScript, VNPointerMapper *pMapper,
                                   NXSKovara2::Address address);

extern const wchar_t g_wszNoMemory[];

} // namespace Bridge
} // namespace Velnor

// The first statement of every native: the script context, or the status
// text that names the native.
#define VN_BRIDGE_CONTEXT(pScript, name)                                                                               \
    Velnor::VNContext *pScript = Velnor::Bridge::ContextOf(pContext);                                                  \
    if (pScript == nullptr)                                                                                            \
        return L"velnor context missing (" #name ")";
// The same, with the calling thread object in pThread.
#define VN_BRIDGE_THREAD_CONTEXT(pThread, pScript, name)                                                               \
    NXSKovara2::ThreadObject *pThread = nullptr;                                                                       \
    Velnor::VNContext *pScript = Velnor::Bridge::ContextOf(pContext, &pThread);                                        \
    if (pScript == nullptr)                                                                                            \
        return L"velnor context missing (" #name ")";
