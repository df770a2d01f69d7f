// An allocator for the VM's buffers that places every block flush against a
// PAGE_NOACCESS page, so that a host access one byte past a block faults at
// once instead of reading or damaging a neighbour.
//
// Install it with a GuardPageScope (tests) or Install/Uninstall (the
// mutation harness's reader).  It counts live blocks, refuses requests above
// a cap (counted), and takes no part in the engine heap's own accounting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvxxs_test {

class GuardPageAllocator
{
public:
    // Routes NXSKovara2::Buffer's memory here; nCap bytes is the largest
    // block granted (larger requests fail as if memory ran out).  Starts
    // the count of refused requests again.
    static void Install(uint32_t nCap = 0x3FFFFFF0u);
    static void Uninstall();
    // One block ending flush against a guard page, outside the buffers'
    // routing (a context, a test's own memory); freed with FreeBlock.
    static void *AllocateBlock(uint32_t nBytes);
    static void FreeBlock(void *pBlock);
    static uint32_t LiveBlocks();
    static uint32_t RefusedRequests();
    static void ResetRefused();
};

struct GuardPageScope
{
    explicit GuardPageScope(uint32_t nCap = 0x3FFFFFF0u) { GuardPageAllocator::Install(nCap); }
    ~GuardPageScope() { GuardPageAllocator::Uninstall(); }
    GuardPageScope(const GuardPageScope &) = delete;
    GuardPageScope &operator=(const GuardPageScope &) = delete;
};

} // namespace qvxxs_test
