// Formatting with VM arguments: the argument supplier over 8-byte slots and
// the VM's text formatter built on the engine's format engine.
#include "common/kovara/ksys_string_parser.h"
#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <cstring>

namespace NXSKovara2 {

// Hands out the slots in order and underlies all the typed getters, so each getter call consumes
// exactly one argument, whatever its type.
bool VirtualMachine::KFormatVarArg::Next(uint64_t *pnSlot)
{
    if (m_pSlots == nullptr || m_nNext >= m_nSlots)
    {
        // The index moves on past the end too: a request at index 2 of 2 slots yields 0 and leaves
        // 3.
        ++m_nNext;
        *pnSlot = 0;
        return false;
    }
    memcpy(pnSlot, m_pSlots + m_nNext, 8);
    ++m_nNext;
    return true;
}

int64_t VirtualMachine::KFormatVarArg::GetInteger()
{
    uint64_t nSlot;
    Next(&nSlot);
    return static_cast<int64_t>(nSlot);
}

// Reinterprets the slot's bits without numeric conversion: 0x3FF0000000000000 reads as 1.0, while
// an integer 1 would read as a tiny denormal.
double VirtualMachine::KFormatVarArg::GetReal()
{
    uint64_t nSlot;
    Next(&nSlot);
    double r;
    memcpy(&r, &nSlot, 8);
    return r;
}

wchar_t VirtualMachine::KFormatVarArg::GetChar()
{
    uint64_t nSlot;
    Next(&nSlot);
    return static_cast<wchar_t>(nSlot & 0xFFFF);
}

const wchar_t *VirtualMachine::KFormatVarArg::GetString(KSystem::KString &strScratch)
{
    uint64_t nSlot;
    // Next runs first, so an unreadable address still uses up its slot and later arguments stay in
    // step.
    if (!Next(&nSlot) || !CopyText(m_pVM, strScratch, nSlot))
        strScratch.SetString(L"(null)", -1);
    return strScratch.GetTerminatedText();
}

bool VirtualMachine::KFormatVarArg::CopyText(VirtualMachine *pVM, KSystem::KString &strOut, uint64_t nAddress)
{
    strOut.SetString(L"", 0);
    const uint32_t nLow = static_cast<uint32_t>(nAddress);
    const uint32_t nHigh = static_cast<uint32_t>(nAddress >> 32);
    // Code images are not data, as for every mapped pointer.
    if (pVM == nullptr || nHigh >> handleTableShift == tableCode)
        return false;
    // The lock spans lookup and copy, because record.pData points into the object's own memory.
    pVM->LockVM();
    BlockRecord record = {};
    bool bCopied = false;
    if (pVM->GetObjectBuffer(&record, nHigh) && record.pData != nullptr)
    {
        const int32_t nDelta = static_cast<int32_t>(nLow - record.nBase);
        // An address below the block's base gives a negative offset. The sum is 64-bit so that
        // adding 2 cannot wrap, and at least one whole unit must fit.
        if (nDelta >= 0 && static_cast<uint64_t>(static_cast<uint32_t>(nDelta)) + 2 <= record.nLength)
        {
            // Bounds the scan when no terminator exists: length 11 and offset 4 allow 3 units, the
            // odd last byte being ignored.
            const uint32_t nUnits = (record.nLength - static_cast<uint32_t>(nDelta)) / 2;
            const uint8_t *p = record.pData + nDelta;
            uint32_t n = 0;
            for (; n < nUnits; ++n)
            {
                wchar_t c;
                memcpy(&c, p + 2 * n, 2);
                if (c == 0)
                    break;
            }
            // The units are copied one by one: the block need not be aligned.
            wchar_t *pBuffer = strOut.LockBuffer(static_cast<int>(n));
            if (pBuffer != nullptr)
            {
                memcpy(pBuffer, p, static_cast<size_t>(n) * 2);
                strOut.UnlockBuffer(static_cast<int>(n));
            }
            bCopied = true;
        }
    }
    pVM->UnlockVM();
    return bCopied;
}

void StandardVM::FormatVMText(KSystem::KString &strOut, const wchar_t *pwszFormat, const uint64_t *pSlots,
                              uint32_t nSlots)
{
    // A fresh supplier per call; the parser draws the arguments from it as it formats.
    KFormatVarArg supplier(this, pSlots, nSlots);
    KSystem::KStringParser parser(pwszFormat != nullptr ? pwszFormat : L"", -1);
    parser.FormatString(strOut, supplier);
}

} // namespace NXSKovara2
