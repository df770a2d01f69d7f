#include "velnor/bridge/vn_pointer_mapper.h"

#include "common/kovara/ksys_interlocked.h"
#include "velnor/system/vn_typed_memory.h"

#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNPointerMapper, NXSKovara2::Object)

namespace Velnor {

namespace {

// The pool: blocks in static storage (nothing to free at exit), handed out
// first from the stack of returned ones, then once each in order.  The
// lock is held for a few instructions only, so contenders spin.
constexpr uint32_t c_nPooledBlocks = 64;

struct alignas(16) MapperBlock
{
    unsigned char bytes[sizeof(VNPointerMapper)];
};

MapperBlock s_blocks[c_nPooledBlocks];
uint8_t s_freeBlocks[c_nPooledBlocks];
uint32_t s_nFreeBlocks = 0;
uint32_t s_nIssuedBlocks = 0;
volatile int32_t s_nPoolLock = 0;

void LockPool()
{
    while (__atomic_exchange_n(&s_nPoolLock, 1, __ATOMIC_ACQUIRE) != 0)
        while (__atomic_load_n(&s_nPoolLock, __ATOMIC_RELAXED) != 0)
            __builtin_ia32_pause();
}

void UnlockPool()
{
    __atomic_store_n(&s_nPoolLock, 0, __ATOMIC_RELEASE);
}

} // namespace

void *VNPointerMapper::operator new(size_t nSize) noexcept
{
    void *pBlock = nullptr;
    if (nSize <= sizeof(MapperBlock))
    {
        LockPool();
        if (s_nFreeBlocks != 0)
            pBlock = &s_blocks[s_freeBlocks[--s_nFreeBlocks]];
        else if (s_nIssuedBlocks < c_nPooledBlocks)
            pBlock = &s_blocks[s_nIssuedBlocks++];
        UnlockPool();
    }
    return pBlock != nullptr ? pBlock : ::operator new(nSize, std::nothrow);
}

void VNPointerMapper::operator delete(void *pBlock) noexcept
{
    const uintptr_t nBlock = reinterpret_cast<uintptr_t>(pBlock);
    const uintptr_t nFirst = reinterpret_cast<uintptr_t>(s_blocks);
    if (nBlock < nFirst || nBlock >= nFirst + sizeof(s_blocks))
    {
        ::operator delete(pBlock);
        return;
    }
    LockPool();
    s_freeBlocks[s_nFreeBlocks++] = static_cast<uint8_t>((nBlock - nFirst) / sizeof(MapperBlock));
    UnlockPool();
}

VNPointerMapper::VNPointerMapper() : m_pBuffer(nullptr), m_nOffset(0), m_nLength(0), m_nPointerReferences(1) {}

VNPointerMapper::~VNPointerMapper()
{
    VNObject::Release(m_pBuffer);
    m_pBuffer = nullptr;
}

NXSKovara2::BlockRecord *VNPointerMapper::GetBuffer(NXSKovara2::BlockRecord *pRecord)
{
    if (m_pBuffer == nullptr || pRecord == nullptr)
        return nullptr;
    // The range was the buffer's when it was set; the buffer may since
    // cover less, or nothing (memory it was attached to was detached):
    // only what it still covers is given, so an access past that fails
    // its check instead of reaching memory that is gone.
    uint8_t *pData = m_pBuffer->GetData();
    const uint32_t nCovered = m_pBuffer->GetLength();
    if (pData == nullptr || m_nOffset > nCovered)
        return nullptr;
    pRecord->nBase = 0;
    pRecord->nLength = m_nLength < nCovered - m_nOffset ? m_nLength : nCovered - m_nOffset;
    pRecord->pData = pData + m_nOffset;
    return pRecord;
}

const wchar_t *VNPointerMapper::GetVMClassName()
{
    return L"PointerMapper";
}

void VNPointerMapper::SetRange(VNArrayBuffer *pBuffer, uint32_t nOffset, uint32_t nLength)
{
    VNObject::Release(m_pBuffer);
    m_pBuffer = pBuffer;
    m_nOffset = nOffset;
    m_nLength = nLength;
}

void VNPointerMapper::Recycle()
{
    SetRange(nullptr, 0, 0);
    m_nPointerReferences = 1;
}

int32_t VNPointerMapper::AddPointerReference()
{
    return KSystem::InterlockedAdd(&m_nPointerReferences, 1);
}

int32_t VNPointerMapper::ReleasePointerReference()
{
    return KSystem::InterlockedSubtract(&m_nPointerReferences, 1);
}

} // namespace Velnor
