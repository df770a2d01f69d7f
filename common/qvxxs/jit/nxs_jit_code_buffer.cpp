/*
 * Hands out host memory for emitted code and constants, one block at a time. The first write,
 * reservation or address query creates a block. Write and Reserve move on to a new one through
 * AppendBlock, which has LinkBlock join the two so execution runs across the seam. A sticky
 * failure flag and the finalized flag are tested before anything is written, so callers can emit
 * without checking each step and ask HasFailed once, after Finalize.
 */
#include "common/qvxxs/jit/nxs_jit_code_buffer.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2JIT::CodeBuffer, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2JIT::X86CodeBuffer, NXSKovara2JIT::CodeBuffer)

namespace NXSKovara2JIT {

namespace {

// Both hooks are shared by all buffers and read at each call. Blocks from the allocation hook are
// still released with VirtualFree, so it has to return the base of a VirtualAlloc region.
CodeBuffer::AllocationHook g_pfnAllocationHook = nullptr;
CodeBuffer::ProtectionHook g_pfnProtectionHook = nullptr;

// Never returns 0, because AllocateMemory divides by the result.
uint32_t PageSize()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize != 0 ? info.dwPageSize : 4096;
}

} // namespace

void CodeBuffer::SetAllocationHook(AllocationHook pfnHook)
{
    g_pfnAllocationHook = pfnHook;
}

void CodeBuffer::SetProtectionHook(ProtectionHook pfnHook)
{
    g_pfnProtectionHook = pfnHook;
}

CodeBuffer::CodeBuffer()
    : m_pHead(nullptr), m_pTail(nullptr), m_nBlockSize(DefaultBlockSize), m_nMargin(DefaultMargin), m_bFailed(false),
      m_bFinalized(false)
{}

CodeBuffer::~CodeBuffer()
{
    // The derived destructors free the chain through their own FreeMemory;
    // what is left here (a buffer of no derived class) goes back directly.
    Block *pBlock = m_pHead;
    while (pBlock != nullptr)
    {
        Block *pNext = pBlock->pNext;
        VirtualFree(pBlock->pBase, 0, MEM_RELEASE);
        nslHeapFree(nullptr, pBlock, 0);
        pBlock = pNext;
    }
    m_pHead = m_pTail = nullptr;
}

void *CodeBuffer::AllocateMemory(uint32_t *pnSize)
{
    const uint32_t nPage = PageSize();
    // The sum is taken in 64 bits so that a size near 4 GB cannot wrap to a small one. With
    // 4096-byte pages, 65537 becomes 69632; 0 stays 0 and is refused below.
    const uint64_t nRounded = (static_cast<uint64_t>(*pnSize) + nPage - 1) / nPage * nPage;
    if (nRounded == 0 || nRounded > 0x7FFFFFFFu)
        return nullptr;
    *pnSize = static_cast<uint32_t>(nRounded);
    if (g_pfnAllocationHook != nullptr)
        return g_pfnAllocationHook(*pnSize);
    return VirtualAlloc(nullptr, *pnSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void CodeBuffer::FreeMemory(void *pAddress, uint32_t)
{
    if (pAddress != nullptr)
        VirtualFree(pAddress, 0, MEM_RELEASE);
}

bool CodeBuffer::FinalizeMemory(void *pAddress, uint32_t nSize)
{
    if (g_pfnProtectionHook != nullptr)
    {
        if (!g_pfnProtectionHook(pAddress, nSize))
            return false;
    }
    else
    {
        DWORD dwOld = 0;
        if (VirtualProtect(pAddress, nSize, PAGE_EXECUTE_READ, &dwOld) == 0)
            return false;
    }
    FlushInstructionCache(GetCurrentProcess(), pAddress, nSize);
    return true;
}

CodeBuffer::Block *CodeBuffer::NewBlock()
{
    Block *pBlock = static_cast<Block *>(nslHeapAllocate(nullptr, sizeof(Block), 0));
    if (pBlock == nullptr)
        return nullptr;
    uint32_t nSize = m_nBlockSize;
    uint8_t *pBase = static_cast<uint8_t *>(AllocateMemory(&nSize));
    if (pBase == nullptr)
    {
        nslHeapFree(nullptr, pBlock, 0);
        return nullptr;
    }
    // Code starts on a 16-byte boundary. A base ending in 8 moves the start up by 8 and costs 8
    // bytes of capacity, so start plus capacity still ends exactly at the allocation's end.
    uint8_t *pStart = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(pBase) + 15) & ~uintptr_t(15));
    pBlock->pNext = nullptr;
    pBlock->pBase = pBase;
    pBlock->pStart = pStart;
    pBlock->nAllocated = nSize;
    pBlock->nCapacity = nSize - static_cast<uint32_t>(pStart - pBase);
    pBlock->nUsed = 0;
    pBlock->nReserved = 0;
    return pBlock;
}

void CodeBuffer::FreeBlocks(Block *pFirst)
{
    while (pFirst != nullptr)
    {
        Block *pNext = pFirst->pNext;
        FreeMemory(pFirst->pBase, pFirst->nAllocated);
        nslHeapFree(nullptr, pFirst, 0);
        pFirst = pNext;
    }
}

void CodeBuffer::AppendBlock()
{
    if (m_bFailed || m_bFinalized)
        return;
    Block *pBlock = NewBlock();
    if (pBlock == nullptr)
    {
        m_bFailed = true;
        return;
    }
    if (m_pTail == nullptr)
    {
        m_pHead = m_pTail = pBlock;
        return;
    }
    Block *pOld = m_pTail;
    pOld->pNext = pBlock;
    m_pTail = pBlock;
    // LinkBlock writes into the old block directly, not through Write, which would now target the
    // new tail. The first block has no predecessor and needs no jump.
    LinkBlock(pOld, pBlock->pStart);
}

// Ask again after each Write: a write that closes the block moves this position to the start of
// the next one.
uint8_t *CodeBuffer::GetCurrentAddress()
{
    if (m_pTail == nullptr)
        AppendBlock();
    if (m_bFailed || m_pTail == nullptr)
        return nullptr;
    return m_pTail->pStart + m_pTail->nUsed;
}

void CodeBuffer::Write(const void *pBytes, uint32_t nCount)
{
    if (m_pTail == nullptr)
        AppendBlock();
    if (m_bFailed || m_bFinalized || m_pTail == nullptr)
        return;
    if (nCount > MaxWrite || nCount > m_pTail->GetFree())
    {
        m_bFailed = true;
        return;
    }
    memcpy(m_pTail->pStart + m_pTail->nUsed, pBytes, nCount);
    m_pTail->nUsed += nCount;
    // With the default margin, an open block has at least 65 bytes free. A 32-byte write then
    // leaves 33, enough for the 5-byte jump.
    if (m_pTail->GetFree() <= m_nMargin)
        AppendBlock();
}

uint8_t *CodeBuffer::Reserve(uint32_t nCount, uint32_t nAlignment)
{
    if (m_pTail == nullptr)
        AppendBlock();
    if (m_bFailed || m_bFinalized || m_pTail == nullptr)
        return nullptr;
    Block *pBlock = m_pTail;
    // Padding is counted from the block's end, a page boundary for system memory. With 4 bytes
    // reserved, 8 more at alignment 16 give 12, rounded to 16, so the result lies 16 below the
    // end.
    uint32_t nReserved = pBlock->nReserved + nCount;
    if (nAlignment > 1)
        nReserved = (nReserved + nAlignment - 1) / nAlignment * nAlignment;
    // The constants must leave the margin free below them.
    if (nCount > MaxWrite || static_cast<uint64_t>(nReserved) + pBlock->nUsed + 5 > pBlock->nCapacity)
    {
        m_bFailed = true;
        return nullptr;
    }
    pBlock->nReserved = nReserved;
    uint8_t *pResult = pBlock->pStart + pBlock->nCapacity - nReserved;
    if (pBlock->GetFree() <= m_nMargin)
        AppendBlock();
    return pResult;
}

void CodeBuffer::Finalize()
{
    // Code in a block that stayed writable and not executable cannot run:
    // the buffer fails and the driver abandons the compilation.
    for (Block *pBlock = m_pHead; pBlock != nullptr; pBlock = pBlock->pNext)
        if (!FinalizeMemory(pBlock->pBase, pBlock->nAllocated))
            m_bFailed = true;
    m_bFinalized = true;
}

X86CodeBuffer::~X86CodeBuffer()
{
    // Must happen here, while FreeMemory still dispatches to this class; the null head then leaves
    // the base destructor nothing to free twice.
    FreeBlocks(m_pHead);
    m_pHead = m_pTail = nullptr;
}

void X86CodeBuffer::LinkBlock(Block *pOld, uint8_t *pNewStart)
{
    uint8_t *pAt = pOld->pStart + pOld->nUsed;
    // The displacement counts from the end of the jump: from 0x1000 to 0x3000 it is 0x3000 -
    // 0x1005 = 0x1FFB.
    const int32_t nRelative = static_cast<int32_t>(pNewStart - (pAt + 5));
    pAt[0] = 0xE9;
    memcpy(pAt + 1, &nRelative, 4);
    pOld->nUsed += 5;
}

} // namespace NXSKovara2JIT
