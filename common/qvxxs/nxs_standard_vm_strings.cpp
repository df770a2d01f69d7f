// The standard VM's stores of texts and listings into VMString and VMArray
// records of VM memory.  Every step translates anew what it writes, since
// an allocation may add heap buffers meanwhile.
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_vm_string.h"

#include "common/kovara/ksys_status.h"
namespace NXSKovara2 {

// Gives the record a buffer of nCount elements of nSize bytes and returns its host pointer for the
// caller to fill. StoreVMString and StoreVMStringArray both size their buffers here.
void *StandardVM::StoreVMBuffer(Address record, uint32_t nCount, uint32_t nSize)
{
    // The product is taken in 64 bits so the range test below can see an overflow: 0x20000000
    // elements of 8 bytes make 0x100000000 and are refused, not wrapped to 0.
    const uint64_t nBytes = static_cast<uint64_t>(nCount) * nSize;
    uint8_t *pRecord = static_cast<uint8_t *>(TranslateAddress(record.nOffset, record.nHandle, VMString::RecordSize));
    if (pRecord == nullptr || nBytes > 0xFFFFFFFFull)
        return nullptr;
    VMString value = VMString::Read(pRecord);
    // A zero address means the record has no buffer yet; any other value is passed on for
    // reallocation, so the record must be zeroed or valid beforehand.
    const bool bNone = value.buffer.nOffset == 0 && value.buffer.nHandle == 0;
    const Address buffer = bNone ? AllocateMemory(static_cast<uint32_t>(nBytes), 0)
                                 : ReallocateMemory(value.buffer, static_cast<uint32_t>(nBytes));
    // Leaving here keeps the record's old fields unchanged. A zero address counts as failure only
    // when bytes were asked for.
    if (buffer.nOffset == 0 && buffer.nHandle == 0 && nBytes != 0)
        return nullptr;
    pRecord = static_cast<uint8_t *>(TranslateAddress(record.nOffset, record.nHandle, VMString::RecordSize));
    if (pRecord == nullptr)
        return nullptr;
    value.buffer = buffer;
    value.nLength = nCount;
    value.nCapacity = nCount;
    value.Write(pRecord);
    return TranslateAddress(buffer.nOffset, buffer.nHandle, static_cast<uint32_t>(nBytes));
}

int StandardVM::StoreVMString(NXSKovara2Processor::Context *, Address record, const wchar_t *pwszText, uint32_t nLength)
{
    // The limit keeps the byte count in 32 bits with the terminator included: 0x7FFFFFFE units
    // plus one, doubled, is 0xFFFFFFFE.
    if (nLength >= 0x7FFFFFFFu || (nLength != 0 && pwszText == nullptr))
        return KSystem::statusFailed;
    uint8_t *pUnits = static_cast<uint8_t *>(StoreVMBuffer(record, nLength + 1, 2));
    if (pUnits == nullptr)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nLength; ++i)
        nsl::PutU16(pUnits + 2 * i, static_cast<uint16_t>(pwszText[i]));
    nsl::PutU16(pUnits + 2 * nLength, 0);
    uint8_t *pRecord = static_cast<uint8_t *>(TranslateAddress(record.nOffset, record.nHandle, VMString::RecordSize));
    if (pRecord == nullptr)
        return KSystem::statusFailed;
    // StoreVMBuffer counted the terminator in the length. For "abc" it stored length 4 and
    // capacity 4; this puts the length back to 3.
    VMString::PutWord(pRecord, 8, nLength);
    return KSystem::statusSuccess;
}

int StandardVM::StoreVMStringArray(NXSKovara2Processor::Context *pContext, Address record,
                                   const KSystem::KObjectArray<KSystem::KString> &arrayNames)
{
    const uint32_t nCount = arrayNames.GetLength();
    if (StoreVMBuffer(record, nCount, 8) == nullptr && nCount != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const KSystem::KString *pName = arrayNames.GetAt(i);
        Address element = {0, 0};
        if (pName != nullptr)
            element = AllocateMemory(VMString::RecordSize, 0);
        // Both pointers are fetched after this round's allocation, and again each round because
        // StoreVMString allocates too.
        uint8_t *pRecord =
            static_cast<uint8_t *>(TranslateAddress(record.nOffset, record.nHandle, VMString::RecordSize));
        uint8_t *pElements = pRecord != nullptr
                                 ? static_cast<uint8_t *>(TranslateAddress(VMString::Word(pRecord, 0),
                                                                           VMString::Word(pRecord, 4), 8 * nCount))
                                 : nullptr;
        if (pElements == nullptr)
            return KSystem::statusFailed;
        // A null name or an element that does not translate leaves a zero address in its place,
        // and the loop goes on.
        uint8_t *pString = static_cast<uint8_t *>(TranslateAddress(element.nOffset, element.nHandle, 16));
        if (pString == nullptr)
            element = Address{0, 0};
        // Each element is an offset word and a handle word, so element 2 lies at bytes 16 and 20.
        VMString::PutWord(pElements, 8 * i, element.nOffset);
        VMString::PutWord(pElements, 8 * i + 4, element.nHandle);
        if (pString == nullptr)
            continue;
        // Zeroing makes StoreVMBuffer allocate a new buffer instead of reallocating whatever
        // address the block held.
        memset(pString, 0, VMString::RecordSize);
        StoreVMString(pContext, element, pName->GetBuffer(), static_cast<uint32_t>(pName->GetLength()));
    }
    return KSystem::statusSuccess;
}

} // namespace NXSKovara2
