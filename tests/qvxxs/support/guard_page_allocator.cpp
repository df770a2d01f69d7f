/*
 * Serves blocks from their own VirtualAlloc mappings, each ending exactly where a no-access page
 * begins, with a small header in front that leads back to the mapping. Buffer requests come
 * through Allocate and its cap, while AllocateBlock goes straight to MapBlock; both kinds are
 * freed by Free and share one live count.
 */
#include "support/guard_page_allocator.h"

#include "base/nsl_win32.h"
#include "common/qvxxs/nxs_buffer.h"

#include <atomic>
#include <cstring>

namespace qvxxs_test {

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMagic = 0x6A9D0B1Cu;

// Kept just before the block, inside the same mapping.
struct Header
{
    uint32_t nMagic;
    uint32_t nSize;
    void *pMapping;
    uint32_t nReserved;
};

std::atomic<uint32_t> g_nLive{0};
std::atomic<uint32_t> g_nRefused{0};
uint32_t g_nCap = 0;
// There is one slot for the allocator that was replaced, so each Install needs its Uninstall
// before the next Install.
const NXSKovara2::Buffer::Allocator *g_pPrevious = nullptr;

Header *HeaderOf(void *pBlock)
{
    return static_cast<Header *>(pBlock) - 1;
}

void *MapBlock(uint32_t nBytes)
{
    // Summed in 64 bits so that a size near 4 GB cannot wrap. With a 24-byte header, 100 bytes
    // need one page plus the guard, and the block starts at offset 3996; 4096 bytes need two, and
    // it starts at 4096.
    const uint64_t nUsed = static_cast<uint64_t>(nBytes) + sizeof(Header);
    const uint64_t nPages = (nUsed + kPage - 1) / kPage;
    const uint64_t nTotal = (nPages + 1) * kPage;
    if (nTotal > 0x7FFFFFFFu)
        return nullptr;
    uint8_t *pMapping = static_cast<uint8_t *>(
        ::VirtualAlloc(nullptr, static_cast<SIZE_T>(nTotal), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (pMapping == nullptr)
        return nullptr;
    uint8_t *pGuard = pMapping + nPages * kPage;
    DWORD nOld = 0;
    if (!::VirtualProtect(pGuard, kPage, PAGE_NOACCESS, &nOld)) {
        ::VirtualFree(pMapping, 0, MEM_RELEASE);
        return nullptr;
    }
    uint8_t *pBlock = pGuard - nBytes;
    Header *pHeader = HeaderOf(pBlock);
    pHeader->nMagic = kMagic;
    pHeader->nSize = nBytes;
    pHeader->pMapping = pMapping;
    pHeader->nReserved = 0;
    ++g_nLive;
    return pBlock;
}

void *Allocate(uint32_t nBytes)
{
    if (nBytes > g_nCap)
    {
        ++g_nRefused;
        return nullptr;
    }
    return MapBlock(nBytes);
}

void Free(void *pBlock)
{
    if (pBlock == nullptr)
        return;
    Header *pHeader = HeaderOf(pBlock);
    // A pointer without the magic is left alone and not counted.
    if (pHeader->nMagic != kMagic)
        return;
    pHeader->nMagic = 0;
    ::VirtualFree(pHeader->pMapping, 0, MEM_RELEASE);
    --g_nLive;
}

void *Reallocate(void *pBlock, uint32_t nBytes)
{
    if (pBlock == nullptr)
        return Allocate(nBytes);
    // The old block is freed only after the copy, so a refused request leaves it valid for the
    // caller.
    void *pNew = Allocate(nBytes);
    if (pNew == nullptr)
        return nullptr;
    const uint32_t nOld = HeaderOf(pBlock)->nSize;
    std::memcpy(pNew, pBlock, nOld < nBytes ? nOld : nBytes);
    Free(pBlock);
    return pNew;
}

const NXSKovara2::Buffer::Allocator g_allocator = {&Allocate, &Reallocate, &Free};

} // namespace

void GuardPageAllocator::Install(uint32_t nCap)
{
    // Each installation counts its own refusals: a test that asks for none
    // must not see those of a test before it with a smaller cap.
    g_nRefused.store(0);
    g_nCap = nCap;
    g_pPrevious = NXSKovara2::Buffer::SetAllocator(&g_allocator);
}

void GuardPageAllocator::Uninstall()
{
    NXSKovara2::Buffer::SetAllocator(g_pPrevious);
    g_pPrevious = nullptr;
}

void *GuardPageAllocator::AllocateBlock(uint32_t nBytes)
{
    // Bypasses the cap, which is 0 until the first Install.
    return MapBlock(nBytes);
}

void GuardPageAllocator::FreeBlock(void *pBlock)
{
    Free(pBlock);
}

uint32_t GuardPageAllocator::LiveBlocks()
{
    return g_nLive.load();
}

uint32_t GuardPageAllocator::RefusedRequests()
{
    return g_nRefused.load();
}

void GuardPageAllocator::ResetRefused()
{
    g_nRefused.store(0);
}

} // namespace qvxxs_test
