// The report of an exception that no frame of VM code caught: the register
// dump and a call trace walked over the VM stack go to the debug trace, a
// shorter form to a message box owned by the engine's first window.
#include "common/kovara/ksys_trace.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_platform.h"

#include <cstdio>
#include <cstring>

namespace NXSKovara2 {

namespace {

// Lines of the call trace the box shows before "...".
const uint32_t g_nBoxFrames = 8;
// Bounds the walk, so a damaged stack whose saved frame bases form a loop still ends the trace.
const uint32_t g_nMaxFrames = 256;

void AppendHex(KSystem::KString &str, uint64_t nValue, int nDigits)
{
    KSystem::KString strDigits;
    strDigits.SetInteger(static_cast<int64_t>(nValue), nDigits, 16);
    str.Append(strDigits);
}

void AppendText(KSystem::KString &str, const char *psz)
{
    str.AppendMultiByte(psz);
}

// pszFormat must hold exactly one %s. The text travels as its argument, so a percent sign in a
// function name or exception text is not read as a directive. bytes must outlive the Trace call,
// since psz may point into it.
void TraceLine(const char *pszFormat, const KSystem::KString &str)
{
    KSystem::KArray<char> bytes;
    const char *psz = str.ToMultiByte(bytes);
    KSystem::Trace(pszFormat, psz != nullptr ? psz : "");
}

bool IsCodeHandle(uint32_t nHandle)
{
    return nHandle >> handleTableShift == tableCode;
}

// p must have 8 readable bytes but need not be aligned, hence the memcpy.
uint64_t Word(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The low half is the offset, the high half the handle: 0x0000001200000040 gives handle 0x12,
// offset 0x40.
Address ToAddress(uint64_t v)
{
    return Address{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

} // namespace

// Steps from one frame to its caller: 0 with the record filled, or 1 with it untouched, since the
// first write comes after the last failing check. The record keeps pointers to the module's name
// and function info, so the caller holds the VM lock while it uses them; the lock is therefore
// taken again here on the same thread.
int StandardVM::WalkFrame(FrameRecord *pRecord, Address ip, Address frameBase)
{
    VMLock lock(this);
    if (!IsCodeHandle(ip.nHandle) || ip.nOffset == 0xFFFFFFFF)
        return 1;
    ExecutableModule *pModule = m_arrayModules.GetAt(ip.nHandle & handleIndexMask);
    if (pModule == nullptr)
        return 1;
    DualBufferObject &image = pModule->GetCodeImage();
    // The pristine copy when the JIT has patched the image.
    const uint8_t *pCode = image.GetShadow(1) != nullptr ? image.GetShadow(1) : image.GetData();
    const uint32_t nLength = image.GetLength();
    const FunctionInfo *pInfo = nullptr;
    const KSystem::KString *pName = pModule->FindFunctionAt(ip.nOffset, &pInfo);
    // nStart below nLength is needed before the prologue bytes at nStart are looked at.
    if (pName == nullptr || pInfo == nullptr || pCode == nullptr || pInfo->nStart >= nLength)
        return 1;
    const uint8_t *pFrame = static_cast<const uint8_t *>(TranslateAddress(frameBase.nOffset, frameBase.nHandle, 16));
    if (pFrame == nullptr)
        return 1;
    const uint64_t nCallerFrame = Word(pFrame);
    // A "push r9, n" prologue keeps n registers above the frame base.
    uint64_t nSlot = 1;
    // Word 0 of the frame is the caller's frame base and word nSlot the return address. The bytes
    // DE 09 03 put it at frameBase + 24; with any other prologue it is at frameBase + 8.
    if (static_cast<uint64_t>(pInfo->nStart) + 3 <= nLength && pCode[pInfo->nStart] == 0xDE &&
        pCode[pInfo->nStart + 1] == 0x09)
        nSlot = pCode[pInfo->nStart + 2];
    const uint64_t nReturnSlot = frameBase.nOffset + 8 * nSlot;
    // The sum is kept in 64 bits, so a frame near the top of the offset range fails here instead
    // of wrapping to a low offset of the same object.
    const uint8_t *pReturn =
        nReturnSlot <= 0xFFFFFFFFull
            ? static_cast<const uint8_t *>(TranslateAddress(static_cast<uint32_t>(nReturnSlot), frameBase.nHandle, 8))
            : nullptr;
    if (pReturn == nullptr)
        return 1;
    const Address returnAddress = ToAddress(Word(pReturn));
    // The sentinel that a call from the host leaves as return address ends the walk here.
    if (!IsCodeHandle(returnAddress.nHandle) || returnAddress.nOffset == 0xFFFFFFFF)
        return 1;
    ExecutableModule *pCaller = m_arrayModules.GetAt(returnAddress.nHandle & handleIndexMask);
    if (pCaller == nullptr)
        return 1;
    DualBufferObject &callerImage = pCaller->GetCodeImage();
    const uint8_t *pCallerCode = callerImage.GetShadow(1) != nullptr ? callerImage.GetShadow(1) : callerImage.GetData();
    // Five bytes are the opcode and the 32-bit immediate read below, so both reads stay inside the
    // caller's image.
    if (pCallerCode == nullptr || static_cast<uint64_t>(returnAddress.nOffset) + 5 > callerImage.GetLength())
        return 1;
    pRecord->pName = pName;
    pRecord->pFunction = pInfo;
    pRecord->nArguments = 0;
    pRecord->returnAddress = returnAddress;
    pRecord->callerFrame = ToAddress(nCallerFrame);
    // The caller drops its arguments with add.sp after the call: their
    // count is its immediate / 8.
    if (pCallerCode[returnAddress.nOffset] == 0x9A)
    {
        uint32_t nImmediate;
        memcpy(&nImmediate, pCallerCode + returnAddress.nOffset + 1, 4);
        // An immediate of 24 gives 3 arguments, read at nReturnSlot + 8, + 16 and + 24. The loop
        // also stops at the capacity of the record's array, whatever the immediate says.
        const uint32_t nCount = nImmediate / 8;
        for (uint32_t k = 0; k < nCount && pRecord->nArguments < sizeof(pRecord->arguments) / 8; ++k)
        {
            const uint64_t nOffset = nReturnSlot + 8 * (k + 1);
            const uint8_t *pWord = nOffset <= 0xFFFFFFFFull ? static_cast<const uint8_t *>(TranslateAddress(
                                                                  static_cast<uint32_t>(nOffset), frameBase.nHandle, 8))
                                                            : nullptr;
            // An unreadable slot ends the list but not the frame: the arguments read so far stay
            // and the walk succeeds.
            if (pWord == nullptr)
                break;
            pRecord->arguments[pRecord->nArguments++] = Word(pWord);
        }
    }
    return 0;
}

KSystem::KString StandardVM::FormatArguments(const FrameRecord &record)
{
    KSystem::KString str;
    for (uint32_t i = 0; i < record.nArguments; ++i)
    {
        if (i != 0)
            str.AppendText(L", ");
        str.Append(FormatValue(record.arguments[i]));
    }
    return str;
}

// The value carries no type, so its form is guessed in a fixed order: small integer, plausible
// double, negative 32-bit number, handle:offset, plain hex. Changing the order changes what
// ambiguous values show.
KSystem::KString StandardVM::FormatValue(uint64_t nValue)
{
    KSystem::KString str;
    const int64_t nSigned = static_cast<int64_t>(nValue);
    const uint32_t h = static_cast<uint32_t>(nValue >> 32);
    const uint32_t l = static_cast<uint32_t>(nValue);
    if (nSigned >= -1000000 && nSigned <= 1000000)
    {
        str.SetInteger(nSigned);
        return str;
    }
    // Below this high word a positive double is zero or denormal, so such values are not tried as
    // numbers.
    if (h >= 0x00100000)
    {
        double x;
        memcpy(&x, &nValue, 8);
        bool bObject;
        {
            VMLock lock(this);
            bObject = LookupObject(h) != nullptr;
        }
        // 1.5 is 0x3FF80000:00000000 and prints as a number, unless 0x3FF80000 is the handle of an
        // existing object; then it prints as an address. A NaN fails the comparisons and falls
        // through to hex.
        if (x >= -1000000.0 && x <= 1000000.0 && (x >= 0.01 || x <= -0.01) && !bObject)
        {
            str.SetNumber(x);
            return str;
        }
    }
    // Takes -1000001 down to -0x80000000, so the negation cannot overflow.
    if (h == 0xFFFFFFFF && (l & 0x80000000u) != 0)
    {
        str.SetString(L"-0x", -1);
        AppendHex(str, static_cast<uint64_t>(-nSigned), 0);
    }
    else if (h != 0)
    {
        // 5000000000 shows as 0x00000001:2A05F200.
        str.SetString(L"0x", -1);
        AppendHex(str, h, 8);
        str.AppendChar(L':');
        AppendHex(str, l, 8);
    }
    else
    {
        str.SetString(L"0x", -1);
        AppendHex(str, l, 0);
    }
    return str;
}

KSystem::KString StandardVM::HexDumpLine(Address address)
{
    KSystem::KString str;
    for (uint32_t k = 0; k < 16; ++k)
    {
        if (k != 0)
            str.AppendChar(L' ');
        const uint64_t nOffset = static_cast<uint64_t>(address.nOffset) + k;
        BlockRecord record = {};
        bool bInside = false;
        uint8_t nByte = 0;
        {
            VMLock lock(this);
            if (nOffset <= 0xFFFFFFFFull && GetObjectBuffer(&record, address.nHandle) && record.pData != nullptr &&
                NXSKovara2Processor::Context::InRecord(record, static_cast<uint32_t>(nOffset), 1))
            {
                bInside = true;
                // pData corresponds to offset nBase, so the base is subtracted after InRecord has
                // accepted the offset. The byte is copied while the lock still holds the buffer in
                // place.
                nByte = record.pData[static_cast<uint32_t>(nOffset) - record.nBase];
            }
        }
        if (bInside)
            AppendHex(str, nByte, 2);
        else
            str.AppendText(L"??");
    }
    return str;
}

// Appends to strOut, or returns false and leaves it as it was when the high half of the value
// names no object. An object without a buffer gets its heading but no dump.
bool StandardVM::DescribeObjectRegister(KSystem::KString &strOut, const wchar_t *pwszName, uint64_t nValue)
{
    const uint32_t h = static_cast<uint32_t>(nValue >> 32);
    const uint32_t l = static_cast<uint32_t>(nValue);
    VMLock lock(this);
    Object *pObject = LookupObject(h);
    if (pObject == nullptr)
        return false;
    strOut.AppendText(pwszName);
    strOut.AppendChar(L'=');
    AppendHex(strOut, h, 8);
    strOut.AppendChar(L':');
    AppendHex(strOut, l, 8);
    strOut.AppendText(L"\nObject #");
    AppendHex(strOut, h, 8);
    strOut.AppendText(L" : ");
    strOut.AppendText(pObject->GetVMClassName());
    BlockRecord record = {};
    record.nHandle = h;
    if (pObject->GetBuffer(&record) != nullptr)
    {
        strOut.AppendText(L"; ");
        AppendHex(strOut, record.nBase, 8);
        strOut.AppendChar(L'-');
        // The end is one past the last byte: base 0x1000 with length 0x20 shows 00001000-00001020.
        AppendHex(strOut, static_cast<uint32_t>(record.nBase + record.nLength), 8);
        for (uint32_t i = 0; i < 4; ++i)
        {
            strOut.AppendChar(L'\n');
            strOut.AppendText(pwszName);
            strOut.AppendChar(L'+');
            // The label counts lines of 16 bytes, not bytes: +02 starts at l + 32.
            AppendHex(strOut, i, 2);
            strOut.AppendText(L" : ");
            const uint64_t nLine = static_cast<uint64_t>(l) + 16 * i;
            strOut.Append(HexDumpLine(Address{static_cast<uint32_t>(nLine), h + static_cast<uint32_t>(nLine >> 32)}));
        }
    }
    strOut.AppendChar(L'\n');
    return true;
}

void StandardVM::ReportUnhandledException(NXSKovara2Processor::Context *pContext, const wchar_t *pwszText)
{
    if (pContext == nullptr)
        return;
    if (pwszText == nullptr)
        pwszText = L"";
    // A handler that returns true takes over the whole report: the run state stays unchanged and
    // neither trace nor box follows. It is called before this function takes the VM lock.
    if (m_pExceptionHandler != nullptr && m_pExceptionHandler->OnUnhandledException(this, pContext, pwszText))
        return;
    // Set ahead of the box, so the context is already marked finished while the box waits for the
    // user.
    pContext->SetRunState(NXSKovara2Processor::runFinished);
    const KSystem::KString strText(pwszText, -1);
    KSystem::Trace("unhandle exception error\n");
    TraceLine("%s\n\n", strText);
    pContext->DumpRegisters();

    KSystem::KString strBox(L"例外エラーが発生しました (", -1);
    AppendHex(strBox, pContext->GetIPHigh(), 8);
    strBox.AppendChar(L':');
    AppendHex(strBox, pContext->GetIPLow(), 8);
    strBox.AppendText(L")\n");
    strBox.Append(strText);
    strBox.AppendText(L"\n\n");
    {
        // Held over the whole walk, because each record points at names owned by the modules.
        VMLock lock(this);
        KSystem::Trace("\ncall trace;\n");
        AppendText(strBox, "call trace;\n");
        Address ip{pContext->GetIPLow(), pContext->GetIPHigh()};
        Address frameBase = ToAddress(pContext->m_registers[NXSKovara2Processor::registerBP]);
        FrameRecord first = {};
        bool bFirst = false;
        uint32_t nLines = 0;
        for (uint32_t m = 0; m < g_nMaxFrames; ++m)
        {
            FrameRecord record = {};
            if (WalkFrame(&record, ip, frameBase) != 0)
            {
                if (m > 0)
                    break;
                // A fault outside any function: the return address at sp.
                const uint64_t sp = pContext->m_registers[NXSKovara2Processor::registerSP];
                const uint8_t *pReturn = static_cast<const uint8_t *>(
                    TranslateAddress(static_cast<uint32_t>(sp), static_cast<uint32_t>(sp >> 32), 8));
                if (pReturn == nullptr)
                    break;
                ip = ToAddress(Word(pReturn));
                // frameBase stays as it is: after a call to a bad address the callee's prologue
                // has not run, so bp still belongs to the caller that the return address leads to.
                continue;
            }
            if (m == 0)
            {
                first = record;
                bFirst = true;
            }
            KSystem::KString strLine(*record.pName);
            strLine.AppendText(L"( ");
            strLine.Append(FormatArguments(record));
            strLine.AppendText(L" ) at ");
            AppendHex(strLine, ip.nHandle, 8);
            strLine.AppendChar(L':');
            AppendHex(strLine, ip.nOffset, 8);
            TraceLine("%s\n", strLine);
            // The trace gets every line, the box the first eight. With ten frames the ninth adds
            // the dots and the tenth adds nothing.
            if (nLines < g_nBoxFrames)
            {
                strBox.Append(strLine);
                strBox.AppendChar(L'\n');
            }
            else if (nLines == g_nBoxFrames)
            {
                strBox.AppendText(L"...");
            }
            ++nLines;
            // The return address and the saved frame base together describe the caller, so both
            // must move on in the same turn.
            ip = record.returnAddress;
            frameBase = record.callerFrame;
        }
        KSystem::Trace("\n");
        const uint64_t tp = pContext->m_registers[NXSKovara2Processor::registerTP];
        KSystem::KString strDescription;
        if (DescribeObjectRegister(strDescription, L"tp", tp))
        {
            strBox.AppendChar(L'\n');
            strBox.Append(strDescription);
            strBox.AppendChar(L'\n');
            TraceLine("%s\n", strDescription);
        }
        if (bFirst)
        {
            for (uint32_t i = 0; i < first.nArguments; ++i)
            {
                // The object at tp has just been described, so an argument with the same value is
                // not dumped twice. Argument objects go to the trace alone, which keeps the box
                // short.
                if (first.arguments[i] == tp)
                    continue;
                KSystem::KString strName(L"arg[", -1);
                KSystem::KString strIndex;
                strIndex.SetInteger(i);
                strName.Append(strIndex);
                strName.AppendChar(L']');
                KSystem::KString strArgument;
                if (DescribeObjectRegister(strArgument, strName.GetTerminatedText(), first.arguments[i]))
                    TraceLine("\n%s\n", strArgument);
            }
        }
    }
    // The box waits on this thread after the VM lock is let go.
    NXSKovara2Processor::Platform::ShowReportBox(strBox.GetTerminatedText(), L"Nolvix4 - Kovara2VM");
}

} // namespace NXSKovara2
