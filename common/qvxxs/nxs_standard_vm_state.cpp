// The standard VM's state: the suspension before a save, and the whole VM
// (main thread, class and native names, heap 7 with every object) saved to
// and restored from one stream.
//
// Stream (32-bit little-endian words): flags (7 with a main thread: bit 0
// the main thread's state, bit 1 the class names, bit 2 the native names
// follow; else 0), those parts, then heap 7's stream (nxs_object_heap.h).
// A name list is its count, then per name the length in UTF-16 units (-1
// for an empty place) and the units.
//
// A saved state is outside input: counts and lengths are checked against
// fixed limits and against what the stream has left before anything is
// allocated for them.
#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_stream.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_thread_object.h"

namespace NXSKovara2 {

namespace {

bool WriteWord(KSystem::KOutputStream *pStream, uint32_t nValue)
{
    uint8_t word[4];
    nsl::PutU32(word, nValue);
    return Buffer::WriteExactly(pStream, word, sizeof(word));
}

bool ReadWord(KSystem::KInputStream *pStream, uint32_t *pnValue)
{
    uint8_t word[4];
    if (!Buffer::ReadExactly(pStream, word, sizeof(word)))
        return false;
    *pnValue = nsl::GetU32(word);
    return true;
}

int WriteNames(KSystem::KOutputStream *pStream, const NameList &list)
{
    if (pStream == nullptr || !WriteWord(pStream, list.GetLength()))
        return 1;
    uint8_t units[512];
    for (uint32_t i = 0; i < list.GetLength(); ++i)
    {
        const KSystem::KString *pName = list.GetAt(i);
        if (pName == nullptr)
        {
            if (!WriteWord(pStream, 0xFFFFFFFFu))
                return 1;
            continue;
        }
        const uint32_t nLength = pName->GetLength();
        if (!WriteWord(pStream, nLength))
            return 1;
        for (uint32_t nAt = 0; nAt < nLength;)
        {
            uint32_t nPart = 0;
            for (; nPart < sizeof(units) / 2 && nAt < nLength; ++nPart, ++nAt)
                nsl::PutU16(units + 2 * nPart, static_cast<uint16_t>(pName->GetBuffer()[nAt]));
            if (!Buffer::WriteExactly(pStream, units, 2 * nPart))
                return 1;
        }
    }
    return 0;
}

} // namespace

int StandardVM::ReadStateText(KSystem::KInputStream *pStream, uint32_t nUnits, KSystem::KString &strOut)
{
    strOut.SetString(L"", 0);
    if (pStream == nullptr || nUnits > MaxStateNameUnits || 2ull * nUnits > Buffer::BytesLeft(pStream))
        return 1;
    // In parts, so that a length the stream does not hold costs no more
    // memory than the units it did deliver.
    uint8_t bytes[512];
    wchar_t units[sizeof(bytes) / 2];
    while (nUnits != 0)
    {
        const uint32_t nPart = nUnits < sizeof(units) / sizeof(units[0]) ? nUnits : sizeof(units) / sizeof(units[0]);
        if (!Buffer::ReadExactly(pStream, bytes, 2 * nPart))
            return 1;
        for (uint32_t i = 0; i < nPart; ++i)
            units[i] = static_cast<wchar_t>(nsl::GetU16(bytes + 2 * i));
        const uint32_t nBefore = strOut.AppendUnits(units, nPart);
        if (strOut.GetLength() != nBefore + nPart)
            return 1;
        nUnits -= nPart;
    }
    return 0;
}

int StandardVM::SaveClassNames(KSystem::KOutputStream *pStream)
{
    VMLock lock(this);
    return WriteNames(pStream, m_listClasses);
}

int StandardVM::SaveNativeNames(KSystem::KOutputStream *pStream)
{
    VMLock lock(this);
    return WriteNames(pStream, m_listNatives);
}

int StandardVM::LoadNames(KSystem::KInputStream *pStream, NameList &list, KSystem::KArray<uintptr_t> &arrayCache)
{
    VMLock lock(this);
    // Contexts drop what they remember of the old names.
    NXSKovara2Processor::NotePreparedStateChange();
    list.RemoveAll();
    arrayCache.RemoveAll();
    uint32_t nCount;
    // Every name takes at least its length word.
    if (pStream == nullptr || !ReadWord(pStream, &nCount) || nCount > MaxStateNames ||
        4ull * nCount > Buffer::BytesLeft(pStream))
        return 1;
    KSystem::KString strName;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        uint32_t nLength;
        if (!ReadWord(pStream, &nLength))
            return 1;
        if (nLength == 0xFFFFFFFFu)
            strName.SetString(L"", 0);
        else if (ReadStateText(pStream, nLength, strName) != 0)
            return 1;
        // Appended without a lookup: each name keeps its saved index.
        if (list.Append(strName.GetBuffer(), strName.GetLength()) < 0)
            return 1;
    }
    return 0;
}

int StandardVM::LoadClassNames(KSystem::KInputStream *pStream)
{
    return LoadNames(pStream, m_listClasses, m_arrayFactoryCache);
}

int StandardVM::LoadNativeNames(KSystem::KInputStream *pStream)
{
    return LoadNames(pStream, m_listNatives, m_arrayNativeCache);
}

int StandardVM::WriteVMHeader(KSystem::KOutputStream *pStream, NXSKovara2Processor::Context *pContext)
{
    ThreadObject *pMain = GetMainThreadIfAny();
    if (pStream == nullptr || !WriteWord(pStream, pMain != nullptr ? 7 : 0))
        return 1;
    if (pMain == nullptr)
        return 0;
    // The main thread's own state form.
    const int nResult = pMain->SaveState(pStream, this, pContext);
    if (nResult != 0)
        return nResult;
    if (SaveClassNames(pStream) != 0 || SaveNativeNames(pStream) != 0)
        return 1;
    return 0;
}

int StandardVM::ReadVMHeader(KSystem::KInputStream *pStream, NXSKovara2Processor::Context *pContext)
{
    uint32_t nFlags;
    if (pStream == nullptr || !ReadWord(pStream, &nFlags))
        return 1;
    if ((nFlags & 1) != 0)
    {
        ThreadObject *pMain = GetMainThread();
        if (pMain == nullptr)
            return 1;
        const int nResult = pMain->RestoreState(pStream, this, pContext);
        if (nResult != 0)
            return nResult;
    }
    if ((nFlags & 2) != 0 && LoadClassNames(pStream) != 0)
        return 1;
    if ((nFlags & 4) != 0 && LoadNativeNames(pStream) != 0)
        return 1;
    return 0;
}

int StandardVM::SaveVMHeader(KSystem::KOutputStream *pStream)
{
    ThreadObject *pThread = BeginCall();
    const int nResult = WriteVMHeader(pStream, pThread);
    EndCall(pThread);
    return nResult;
}

int StandardVM::RestoreVMHeader(KSystem::KInputStream *pStream)
{
    ThreadObject *pThread = BeginCall();
    const int nResult = ReadVMHeader(pStream, pThread);
    EndCall(pThread);
    return nResult;
}

int StandardVM::Suspend(VirtualMachine *, NXSKovara2Processor::Context *pContext)
{
    ThreadObject *pThread = BeginCall();
    NXSKovara2Processor::Context *pCall = pThread != nullptr ? pThread : pContext;
    int nCount = 0;
    ThreadObject *pMain = GetMainThreadIfAny();
    if (pMain != nullptr && pMain->Suspend(this, pCall) != 0)
        ++nCount;
    {
        VMLock lock(this);
        nCount += m_heaps[0].Suspend(this, pCall);
    }
    EndCall(pThread);
    return nCount;
}

int StandardVM::WriteState(KSystem::KOutputStream *pStream, NXSKovara2Processor::Context *pContext, bool bEx)
{
    ThreadObject *pThread = BeginCall();
    NXSKovara2Processor::Context *pCall = pThread != nullptr ? pThread : pContext;
    int nResult = WriteVMHeader(pStream, pCall);
    if (nResult == 0)
    {
        VMLock lock(this);
        nResult =
            bEx ? m_heaps[0].SaveObjectsForVM(pStream, this, pCall) : m_heaps[0].SaveObjects(pStream, this, pCall);
    }
    EndCall(pThread);
    return nResult;
}

int StandardVM::ReadState(KSystem::KInputStream *pStream, NXSKovara2Processor::Context *pContext, bool bEx)
{
    ThreadObject *pThread = BeginCall();
    NXSKovara2Processor::Context *pCall = pThread != nullptr ? pThread : pContext;
    {
        VMLock lock(this);
        m_heaps[0].ClearObjects(this, pCall);
        HeapList &list = GetHeapList(1);
        list.arrayHandles.RemoveAll();
        list.nCurrent = 0;
    }
    // The main thread restores outside the VM lock: it may wait for a host
    // thread of its own to end.
    int nResult = ReadVMHeader(pStream, pCall);
    if (nResult == 0)
    {
        VMLock lock(this);
        nResult =
            bEx ? m_heaps[0].LoadObjectsForVM(pStream, this, pCall) : m_heaps[0].LoadObjects(pStream, this, pCall);
    }
    // The restored heap buffers (also those of a partial restore) serve new
    // small blocks of the default kind again.
    {
        VMLock lock(this);
        ListHeapBuffers(GetHeapList(1).arrayHandles, tableHeap7);
    }
    EndCall(pThread);
    return nResult;
}

int StandardVM::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *pContext)
{
    return WriteState(pStream, pContext, false);
}

int StandardVM::SaveStateEx(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *pContext)
{
    return WriteState(pStream, pContext, true);
}

int StandardVM::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *pContext)
{
    return ReadState(pStream, pContext, false);
}

int StandardVM::RestoreStateEx(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *pContext)
{
    return ReadState(pStream, pContext, true);
}

} // namespace NXSKovara2
