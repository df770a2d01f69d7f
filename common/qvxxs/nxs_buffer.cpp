/*
 * Manages growable byte blocks for the VM, writes them to streams and reads them back, and wraps
 * them as VM objects. The dual form calls the plain form's versions and then brings its two
 * shadows into line, while the plain form's allocate, load and assign code reaches the dual form's
 * Free through virtual calls. Memory goes through three overridable calls that pick a shared
 * allocator or the engine heap. A reference object holds no block: it passes block requests to its
 * target and is saved as a handle. Restoring one takes two steps, reading the handle first and
 * looking it up in OnRestored afterwards.
 */
#include "common/qvxxs/nxs_buffer.h"

#include "base/nsl_heap.h"
#include "base/nsl_little_endian.h"
#include "base/nsl_processor.h"
#include "common/kovara/ksys_file_interface.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::Buffer, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::DualBuffer, NXSKovara2::Buffer)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::BufferObject, NXSKovara2::Object, NXSKovara2::Buffer)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::DualBufferObject, NXSKovara2::Object, NXSKovara2::DualBuffer)

// The reference object's kind test and cast pass foreign classes on to the
// target, so its queries are its own (below).
const NSLRuntimeClass NXSKovara2::ReferenceObject::m_RuntimeClass = {"NXSKovara2::ReferenceObject",
                                                                      &NXSKovara2::Object::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::ReferenceObject, NXSKovara2::Object, KSystem::KSyncReference)

namespace NXSKovara2 {

namespace {

// Looked up at each memory operation and not remembered per buffer, so changing it while a block
// is live sends that block's later free or reallocation to the new allocator.
const Buffer::Allocator *g_pAllocator = nullptr;

} // namespace

const Buffer::Allocator *Buffer::SetAllocator(const Allocator *pAllocator)
{
    const Allocator *pPrevious = g_pAllocator;
    g_pAllocator = pAllocator;
    return pPrevious;
}

// ---- Buffer -----------------------------------------------------------------

Buffer::Buffer(const Buffer &buffer) : NSLObject(), m_pData(nullptr), m_nLength(0), m_nBase(0), m_nCapacity(0)
{
    // A constructor cannot report failure: if the memory cannot be had, the copy is simply empty,
    // so a caller that cares must compare lengths. An empty source leaves m_pData null, hence the
    // length test before the move.
    if (Buffer::Allocate(buffer.m_nLength, 0) == 0 && m_nLength != 0)
        nslMoveMemory(m_pData, buffer.m_pData, m_nLength);
}

Buffer &Buffer::operator=(const Buffer &buffer)
{
    // The self test must come first, because Allocate frees the current block and would destroy
    // the source. Allocate and the Free inside it are virtual, so a DualBuffer loses its old
    // shadows here too.
    if (&buffer != this && Allocate(buffer.m_nLength, 0) == 0 && m_nLength != 0)
        nslMoveMemory(m_pData, buffer.m_pData, m_nLength);
    return *this;
}

Buffer::~Buffer()
{
    // Only this class's own block is freed here; a derived class has freed
    // its shadows in its own destructor.
    Buffer::Free();
}

uint32_t Buffer::RoundCapacity(uint32_t nLength, bool *pbValid)
{
    *pbValid = nLength <= MaxLength;
    // Adding 15 and clearing the low four bits gives 20 -> 32, 32 -> 32 and 0 -> 0. The limit is
    // tested first, so the addition cannot wrap.
    return *pbValid ? (nLength + 15) & ~15u : 0;
}

int Buffer::Allocate(uint32_t nLength, uint32_t nBase)
{
    // Runs before the length is checked, so a refused request still costs the old contents; Resize
    // is the call that keeps them.
    Free();
    bool bValid;
    const uint32_t nCapacity = RoundCapacity(nLength, &bValid);
    // Free leaves the base alone, so it is cleared here for the failure returns below.
    m_nBase = 0;
    if (!bValid)
        return 1;
    // A zero length succeeds without a block, so success does not imply a non-null m_pData.
    if (nCapacity != 0) {
        m_pData = static_cast<uint8_t *>(AllocateMemory(nCapacity));
        if (m_pData == nullptr)
            return 1;
    }
    m_nLength = nLength;
    m_nBase = nBase;
    m_nCapacity = nCapacity;
    return 0;
}

int Buffer::Resize(uint32_t nLength, uint32_t nBase)
{
    // Only growth past the capacity touches memory. With length 20 and capacity 32, a resize to 30
    // stays in place and one to 40 reallocates to 48. Shrinking keeps the capacity, and bytes
    // gained by growing are not cleared.
    if (m_nCapacity < nLength || m_pData == nullptr) {
        bool bValid;
        const uint32_t nCapacity = RoundCapacity(nLength, &bValid);
        if (!bValid)
            return 1;
        if (nCapacity != 0) {
            // Held in a local so that a failed reallocation leaves m_pData, still valid, with its
            // old length and capacity.
            uint8_t *pData = static_cast<uint8_t *>(ReallocateMemory(m_pData, nCapacity));
            if (pData == nullptr)
                return 1;
            m_pData = pData;
            m_nCapacity = nCapacity;
        }
    }
    m_nLength = nLength;
    m_nBase = nBase;
    return 0;
}

int Buffer::SetCapacity(uint32_t nCapacity)
{
    // Equality passes, so asking for the current length trims the slack: with length 20 and
    // capacity 64, a request for 20 gives 32, while one for 10 returns here and keeps 64.
    if (nCapacity < m_nLength)
        return 0;
    bool bValid;
    const uint32_t nRounded = RoundCapacity(nCapacity, &bValid);
    if (!bValid)
        return 1;
    if (nRounded == m_nCapacity)
        return 0;
    // Reached only for a request of 0 on a buffer of length 0, so no contents are lost. Freeing
    // directly avoids asking the allocator for a zero-byte reallocation.
    if (nRounded == 0) {
        FreeMemory(m_pData);
        m_pData = nullptr;
        m_nCapacity = 0;
        return 0;
    }
    uint8_t *pData = static_cast<uint8_t *>(ReallocateMemory(m_pData, nRounded));
    if (pData == nullptr)
        return 1;
    m_pData = pData;
    m_nCapacity = nRounded;
    return 0;
}

// Leaves m_nBase as it was. Calling it again is harmless, since the pointer is nulled after the
// first time.
void Buffer::Free()
{
    if (m_pData != nullptr)
        FreeMemory(m_pData);
    m_pData = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
}

bool Buffer::ReadExactly(KSystem::KInputStream *pStream, void *pBuffer, uint32_t nBytes)
{
    uint8_t *p = static_cast<uint8_t *>(pBuffer);
    while (nBytes != 0) {
        const uint32_t nRead = pStream->Read(p, nBytes);
        // A stream may deliver in pieces, so the loop goes on until the count is met. Zero means
        // no more data; a count above the request is refused because nBytes would wrap and p would
        // pass the end of the buffer.
        if (nRead == 0 || nRead > nBytes)
            return false;
        p += nRead;
        nBytes -= nRead;
    }
    return true;
}

bool Buffer::WriteExactly(KSystem::KOutputStream *pStream, const void *pBuffer, uint32_t nBytes)
{
    // Unlike reading, a partial write is not continued. The zero test keeps the null data pointer
    // of an empty buffer away from the stream.
    return nBytes == 0 || pStream->Write(pBuffer, nBytes) == nBytes;
}

uint64_t Buffer::BytesLeft(KSystem::KInputStream *pStream)
{
    KSystem::KFileInterface *pFile =
        static_cast<KSystem::KFileInterface *>(pStream->DynamicCast(&KSystem::KFileInterface::m_RuntimeClass));
    // The unknown result is the largest value, so the size checks in the loaders pass and a short
    // stream is found by ReadExactly instead.
    if (pFile == nullptr || !pFile->IsSeekable())
        return UINT64_MAX;
    const uint64_t nLength = pFile->GetLength(), nPosition = pFile->GetPosition();
    // A position at or past the end gives 0; the plain subtraction would wrap to a huge count.
    return nPosition < nLength ? nLength - nPosition : 0;
}

int Buffer::SaveBuffer(KSystem::KOutputStream *pStream)
{
    if (pStream == nullptr)
        return 1;
    uint8_t words[8];
    nsl::PutU32(words, m_nLength);
    nsl::PutU32(words + 4, m_nBase);
    if (!WriteExactly(pStream, words, sizeof(words)) || !WriteExactly(pStream, m_pData, m_nLength))
        return 1;
    return 0;
}

int Buffer::LoadBuffer(KSystem::KInputStream *pStream)
{
    uint8_t words[8];
    if (pStream == nullptr || !ReadExactly(pStream, words, sizeof(words))) {
        Free();
        return 1;
    }
    const uint32_t nLength = nsl::GetU32(words), nBase = nsl::GetU32(words + 4);
    // Compared before allocating, so a damaged length word cannot demand up to a gigabyte for a
    // short file. The eight header bytes are already consumed and do not count as left.
    if (nLength > BytesLeft(pStream) || Allocate(nLength, nBase) != 0) {
        Free();
        return 1;
    }
    if (!ReadExactly(pStream, m_pData, nLength)) {
        Free();
        return 1;
    }
    return 0;
}

void *Buffer::AllocateMemory(uint32_t nBytes)
{
    if (g_pAllocator != nullptr)
        return g_pAllocator->pfnAllocate(nBytes);
    return nslHeapAllocate(nullptr, nBytes, 0);
}

void *Buffer::ReallocateMemory(void *pBlock, uint32_t nBytes)
{
    // Resize passes a null block when the buffer has none yet, so this path must also serve first
    // allocations.
    if (g_pAllocator != nullptr)
        return g_pAllocator->pfnReallocate(pBlock, nBytes);
    return nslHeapReallocate(nullptr, pBlock, nBytes, 0);
}

void Buffer::FreeMemory(void *pBlock)
{
    if (pBlock == nullptr)
        return;
    if (g_pAllocator != nullptr)
        g_pAllocator->pfnFree(pBlock);
    else
        nslHeapFree(nullptr, pBlock, 0);
}

// ---- DualBuffer -------------------------------------------------------------

DualBuffer::DualBuffer(const DualBuffer &buffer) : Buffer(buffer), m_pShadow{nullptr, nullptr}
{
    CopyShadows(buffer);
}

DualBuffer &DualBuffer::operator=(const DualBuffer &buffer)
{
    if (&buffer != this) {
        // The virtual Allocate inside drops this object's old shadows, so CopyShadows starts from
        // empty slots and sizes the new ones to the new capacity.
        Buffer::operator=(buffer);
        CopyShadows(buffer);
    }
    return *this;
}

DualBuffer::~DualBuffer()
{
    FreeShadows();
}

void DualBuffer::CopyShadows(const DualBuffer &buffer)
{
    // The null m_pData covers both an empty source and a failed block copy. If the shadows cannot
    // be allocated, the copy silently goes without them.
    if (buffer.m_pShadow[0] == nullptr || m_pData == nullptr || AllocateShadows() != 0)
        return;
    for (int i = 0; i < 2; ++i) {
        // Only the length is copied; the rest up to the capacity keeps the zeros from
        // AllocateShadows. For length 20 that is 20 bytes copied and 12 zero.
        if (buffer.m_pShadow[i] != nullptr)
            nslMoveMemory(m_pShadow[i], buffer.m_pShadow[i], m_nLength);
    }
}

void DualBuffer::FreeShadows()
{
    for (uint8_t *&pShadow : m_pShadow) {
        if (pShadow != nullptr)
            FreeMemory(pShadow);
        pShadow = nullptr;
    }
}

int DualBuffer::FollowCapacity(uint32_t nOldCapacity)
{
    if (m_nCapacity == nOldCapacity)
        return 0;
    for (uint8_t *&pShadow : m_pShadow) {
        if (pShadow == nullptr)
            continue;
        // The slot is overwritten only on success, so after a failure it still holds the old
        // shadow and FreeShadows can release it. A capacity of 0 also gives null here, but counts
        // as a normal drop and returns 0.
        uint8_t *pGrown = m_nCapacity != 0 ? static_cast<uint8_t *>(ReallocateMemory(pShadow, m_nCapacity)) : nullptr;
        if (pGrown == nullptr) {
            FreeShadows();
            return m_nCapacity != 0 ? 1 : 0;
        }
        pShadow = pGrown;
        // Going from 32 to 48 clears bytes 32 to 47. A shrinking shadow has nothing to clear.
        if (m_nCapacity > nOldCapacity)
            nslFillMemory(pShadow + nOldCapacity, 0, m_nCapacity - nOldCapacity);
    }
    return 0;
}

int DualBuffer::Resize(uint32_t nLength, uint32_t nBase)
{
    // Must be read before the base call, which overwrites m_nCapacity.
    const uint32_t nOldCapacity = m_nCapacity;
    if (Buffer::Resize(nLength, nBase) != 0)
        return 1;
    // A 1 from here means the shadows were lost although the block already has its new size; a 1
    // from the line above means nothing changed.
    return FollowCapacity(nOldCapacity);
}

int DualBuffer::SetCapacity(uint32_t nCapacity)
{
    const uint32_t nOldCapacity = m_nCapacity;
    if (Buffer::SetCapacity(nCapacity) != 0)
        return 1;
    return FollowCapacity(nOldCapacity);
}

void DualBuffer::Free()
{
    FreeShadows();
    // Qualified because a plain Free() would dispatch back to this method without end.
    Buffer::Free();
}

int DualBuffer::AllocateShadows()
{
    // Having no block also returns 0, so callers must still test GetShadow for null after success.
    if (m_pData == nullptr || m_pShadow[0] != nullptr)
        return 0;
    for (uint8_t *&pShadow : m_pShadow) {
        if (pShadow != nullptr)
            continue;
        // Sized by capacity and not by length, so a Resize within the capacity needs no shadow
        // work.
        pShadow = static_cast<uint8_t *>(AllocateMemory(m_nCapacity));
        if (pShadow == nullptr) {
            FreeShadows();
            return 1;
        }
        nslFillMemory(pShadow, 0, m_nCapacity);
    }
    return 0;
}

int DualBuffer::SaveBuffer(KSystem::KOutputStream *pStream)
{
    // The full stream for length 20 with both shadows is 8 + 20 + 4 + 20 + 20 = 72 bytes.
    if (Buffer::SaveBuffer(pStream) != 0)
        return 1;
    uint8_t flags[4];
    nsl::PutU32(flags, (m_pShadow[0] != nullptr ? uint32_t(flagShadow0) : 0u) |
                           (m_pShadow[1] != nullptr ? uint32_t(flagShadow1) : 0u));
    if (!WriteExactly(pStream, flags, sizeof(flags)))
        return 1;
    for (uint8_t *pShadow : m_pShadow) {
        if (pShadow != nullptr && !WriteExactly(pStream, pShadow, m_nLength))
            return 1;
    }
    return 0;
}

int DualBuffer::LoadBuffer(KSystem::KInputStream *pStream)
{
    if (Buffer::LoadBuffer(pStream) != 0)
        return 1;
    uint8_t bytes[4];
    if (!ReadExactly(pStream, bytes, sizeof(bytes))) {
        Free();
        return 1;
    }
    const uint32_t nFlags = nsl::GetU32(bytes);
    // Shadow 1 is honoured only together with shadow 0, matching AllocateShadows, which fills slot
    // 0 first and keeps neither on failure.
    if ((nFlags & flagShadow0) == 0 || m_nLength == 0)
        return 0;
    const uint64_t nNeeded = static_cast<uint64_t>(m_nLength) * ((nFlags & flagShadow1) != 0 ? 2 : 1);
    if (nNeeded > BytesLeft(pStream) || AllocateShadows() != 0) {
        Free();
        return 1;
    }
    // AllocateShadows made both shadows, so when only bit 0 is set, shadow 1 stays present and
    // zero-filled.
    if (!ReadExactly(pStream, m_pShadow[0], m_nLength) ||
        ((nFlags & flagShadow1) != 0 && !ReadExactly(pStream, m_pShadow[1], m_nLength)))
    {
        Free();
        return 1;
    }
    return 0;
}

// ---- BufferObject -----------------------------------------------------------

BufferObject::~BufferObject()
{
}

BlockRecord *BufferObject::GetBuffer(BlockRecord *pRecord)
{
    // The record points into the live block, so a later Allocate, Resize, SetCapacity or Free can
    // leave it stale.
    return DescribeBlock(pRecord);
}

const wchar_t *BufferObject::GetVMClassName()
{
    return L"KSystem::Buffer";
}

int BufferObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return SaveBuffer(pStream);
}

int BufferObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return LoadBuffer(pStream);
}

// ---- DualBufferObject -------------------------------------------------------

DualBufferObject::~DualBufferObject()
{
}

BlockRecord *DualBufferObject::GetBuffer(BlockRecord *pRecord)
{
    return DescribeBlock(pRecord);
}

void *DualBufferObject::GetSubBuffer(int nIndex)
{
    // Null for an index other than 0 or 1, and also while the shadows have not been allocated.
    return GetShadow(nIndex);
}

const wchar_t *DualBufferObject::GetVMClassName()
{
    return L"KSystem::DualBuffer";
}

int DualBufferObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return SaveBuffer(pStream);
}

int DualBufferObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return LoadBuffer(pStream);
}

// ---- ReferenceObject --------------------------------------------------------

ReferenceObject::~ReferenceObject()
{
}

const NSLRuntimeClass *ReferenceObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *ReferenceObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool ReferenceObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || ForwardIsKindOf(static_cast<const Object *>(this), GetReference(), pClass);
}

void *ReferenceObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    // The reference's own classes win, so asking for one it shares with its target yields the
    // reference and not the target.
    void *pResult = NSLClassCast(this, pClass);
    return pResult != nullptr ? pResult : ForwardCast(static_cast<Object *>(this), GetReference(), pClass);
}

Object *ReferenceObject::GetTargetObject() const
{
    KSystem::KObject *pTarget = GetReference();
    if (pTarget == nullptr)
        return nullptr;
    // A target that is not a VM object gives null as well; SaveState tells that case apart by
    // testing GetReference first.
    return static_cast<Object *>(pTarget->DynamicCast(&Object::m_RuntimeClass));
}

BlockRecord *ReferenceObject::GetBuffer(BlockRecord *pRecord)
{
    Object *pTarget = GetTargetObject();
    // The test against this keeps a reference that was set to itself from calling itself without
    // end.
    return pTarget != nullptr && pTarget != this ? pTarget->GetBuffer(pRecord) : nullptr;
}

void *ReferenceObject::GetSubBuffer(int nIndex)
{
    Object *pTarget = GetTargetObject();
    return pTarget != nullptr && pTarget != this ? pTarget->GetSubBuffer(nIndex) : nullptr;
}

const wchar_t *ReferenceObject::GetVMClassName()
{
    return L"KSystem::Reference";
}

int ReferenceObject::Suspend(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    Object *pTarget = GetTargetObject();
    if (pTarget == nullptr || pTarget == this)
        return 0;
    // Without a VM the registration is skipped, but the target is still suspended and its result
    // returned.
    if (pVM != nullptr)
        pVM->RegisterClass(pTarget->GetVMClassName());
    return pTarget->Suspend(pVM, pContext);
}

int ReferenceObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    // Stays 0 both without a target and with one that is not a VM object, so such a link is saved
    // as empty and not as an error.
    ObjectHandle nHandle = 0;
    if (GetReference() != nullptr) {
        Object *pTarget = GetTargetObject();
        if (pTarget != nullptr) {
            nHandle = pTarget->GetHandle();
            // A VM object outside the tables cannot be found again.
            if (nHandle == 0)
                return 1;
        }
    }
    uint8_t word[4];
    nsl::PutU32(word, nHandle);
    return pStream != nullptr && Buffer::WriteExactly(pStream, word, sizeof(word)) ? 0 : 1;
}

int ReferenceObject::SaveStateEx(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                                 NXSKovara2Processor::Context *pContext)
{
    // Qualified, so a derived class that overrides only SaveState does not change what this
    // writes.
    return ReferenceObject::SaveState(pStream, pVM, pContext);
}

int ReferenceObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    // Target and handle are cleared before reading, so a short stream cannot leave the old link in
    // place.
    SetReference(nullptr);
    m_nSavedHandle = 0;
    uint8_t word[4];
    if (pStream == nullptr || !Buffer::ReadExactly(pStream, word, sizeof(word)))
        return 1;
    m_nSavedHandle = nsl::GetU32(word);
    return 0;
}

int ReferenceObject::RestoreStateEx(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                                    NXSKovara2Processor::Context *pContext)
{
    return ReferenceObject::RestoreState(pStream, pVM, pContext);
}

int ReferenceObject::OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *)
{
    // A code image is never a reference's target: that would hand its bytes
    // to loads, stores and native pointers, which reach code through no
    // other handle.
    if (pVM == nullptr || m_nSavedHandle == 0 || m_nSavedHandle >> handleTableShift == tableCode)
        return 0;
    Object *pTarget = pVM->LookupObject(m_nSavedHandle);
    // A handle the VM does not know leaves the reference without a target and still returns 0;
    // GetSavedHandle then shows what was wanted.
    if (pTarget != nullptr)
        SetReference(pTarget);
    return 0;
}

} // namespace NXSKovara2

NXSKovara2::Object *nxs_new_object_KSystem_Buffer(NXSKovara2Processor::Context *, int)
{
    // The new object has no block until Allocate, Resize or RestoreState gives it one.
    return new NXSKovara2::BufferObject;
}

NXSKovara2::Object *nxs_new_object_KSystem_DualBuffer(NXSKovara2Processor::Context *, int)
{
    return new NXSKovara2::DualBufferObject;
}

NXSKovara2::Object *nxs_new_object_KSystem_Reference(NXSKovara2Processor::Context *, int)
{
    // Starts without a target, so block requests return null until one is set or restored.
    return new NXSKovara2::ReferenceObject;
}
