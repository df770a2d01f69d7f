/*
 * Turns the addresses and handles a native receives from the VM into native pointers, strings and
 * held objects, and enters new objects into the VM. Address work goes through LocateInBlock, which
 * finds the block and the offset in it; its callers then test that offset against the block's
 * length before they form a pointer. Lookup and registration of objects take the VM lock
 * themselves, registration inside the global lock.
 */
#include "common/qvxxs/natives/nxs_native_frame.h"

#include "common/qvxxs/nxs_standard_vm.h"

namespace NXSKovara2 {

namespace {

// The block of the address's object through the context's translation
// hook (under the VM lock), and the offset of the address in it; false when
// the address names no memory or lies below the block.
bool LocateInBlock(NXSKovara2Processor::Context *pContext, Address address, BlockRecord &record, uint32_t &nDelta)
{
    if (pContext == nullptr || pContext->m_pfnTranslateLocked == nullptr)
        return false;
    record = BlockRecord{};
    if (!pContext->m_pfnTranslateLocked(pContext, &record, address.nOffset, address.nHandle) || record.pData == nullptr)
        return false;
    // Read as signed, an offset below the base turns negative: 0x0FF0 against a base of 0x1000
    // gives -16. Distances of 2 GiB and more turn negative too and are refused.
    const int32_t nSigned = static_cast<int32_t>(address.nOffset - record.nBase);
    if (nSigned < 0)
        return false;
    nDelta = static_cast<uint32_t>(nSigned);
    return true;
}

} // namespace

void *TranslateArgument(NXSKovara2Processor::Context *pContext, Address address, uint64_t nBytes)
{
    if (IsNullAddress(address))
        return nullptr;
    BlockRecord record;
    uint32_t nDelta;
    if (!LocateInBlock(pContext, address, record, nDelta))
        return nullptr;
    // Testing nBytes first keeps the subtraction from wrapping. In a block of 100 bytes, 24 bytes
    // fit at offset 76 but not at 77.
    if (nBytes > record.nLength || nDelta > record.nLength - nBytes)
        return nullptr;
    return record.pData + nDelta;
}

void *TranslateArray(NXSKovara2Processor::Context *pContext, Address address, uint64_t nCount, uint32_t nSize)
{
    // A product beyond 32 bits is beyond every block.
    if (nSize != 0 && nCount > 0xFFFFFFFFull / nSize)
        return nullptr;
    return TranslateArgument(pContext, address, nCount * nSize);
}

void *TranslateToBlockEnd(NXSKovara2Processor::Context *pContext, Address address, uint32_t &nBytes)
{
    nBytes = 0;
    BlockRecord record;
    uint32_t nDelta;
    // An address exactly at the end is accepted and gives a pointer with nBytes 0, so callers must
    // tell failure by the null pointer.
    if (IsNullAddress(address) || !LocateInBlock(pContext, address, record, nDelta) || nDelta > record.nLength)
        return nullptr;
    nBytes = record.nLength - nDelta;
    return record.pData + nDelta;
}

StringResult ReadString(NXSKovara2Processor::Context *pContext, Address address, uint32_t nBytes,
                        KSystem::KString &strOut)
{
    strOut.SetString(L"", 0);
    if (IsNullAddress(address))
        return stringAbsent;
    BlockRecord record;
    uint32_t nDelta;
    if (!LocateInBlock(pContext, address, record, nDelta) || nDelta > record.nLength ||
        record.nLength - nDelta < nBytes)
        return stringRefused;
    const uint8_t *pText = record.pData + nDelta;
    // Whole units only: 7 bytes left give 3 units.
    const uint32_t nUnits = (record.nLength - nDelta) / 2;
    for (uint32_t i = 0; i < nUnits; ++i)
    {
        uint16_t nUnit;
        memcpy(&nUnit, pText + 2 * i, 2);
        if (nUnit == 0)
        {
            strOut.SetString(reinterpret_cast<const wchar_t *>(pText), static_cast<int>(i));
            return stringRead;
        }
    }
    return stringRefused;
}

Object *AcquireObject(NXSKovara2Processor::Context *pContext, ObjectHandle nHandle)
{
    if (pContext == nullptr || pContext->m_pVM == nullptr)
        return nullptr;
    // One hold covers the lookup and AcquireUse; otherwise the object could go between the two.
    VMLock lock(pContext->m_pVM);
    Object *pObject = pContext->m_pVM->LookupObject(nHandle);
    if (pObject != nullptr)
        pObject->AcquireUse();
    return pObject;
}

StandardVM *AsStandardVM(VirtualMachine *pVM)
{
    return pVM != nullptr ? static_cast<StandardVM *>(pVM->DynamicCast(&StandardVM::m_RuntimeClass)) : nullptr;
}

Address RegisterNewObject(NXSKovara2Processor::Context *pContext, Object *pObject, uint32_t nKind)
{
    Address address{0, 0};
    if (pObject != nullptr && pContext != nullptr && pContext->m_pVM != nullptr)
    {
        NXSKovara2Processor::LockGlobal();
        {
            VMLock lock(pContext->m_pVM);
            address = pContext->m_pVM->AddObject(pObject, nKind);
        }
        NXSKovara2Processor::UnlockGlobal();
    }
    // Handle 0 covers a null context as well as a failed AddObject. The object is gone then, so
    // the caller must test the handle before touching pObject again.
    if (address.nHandle == 0)
        delete pObject;
    if (pContext != nullptr)
        SetResult(pContext, AddressWord(address));
    return address;
}

} // namespace NXSKovara2
