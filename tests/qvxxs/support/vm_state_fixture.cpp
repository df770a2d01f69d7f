/*
 * Builds a sample VM, carries its state through a byte vector and back, and turns a VM into text,
 * so that a test can compare two VMs as strings. FillSampleVM writes seeded byte patterns into
 * heap objects and allocated blocks, SaveVMState and RestoreVMState move the state through a
 * KSmartBuffer, and DescribeVM prints what is found afterwards. The thread-local names are shared
 * by the filling and the describing side, so a name added to that list is both set and printed.
 */
#include "support/vm_state_fixture.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_thread_object.h"

#include <cstdio>

namespace qvxxs_test {

using namespace NXSKovara2;

namespace {

// Byte i is the low byte of i * 13, xored with the seed: seed 1 gives 1, 12, 27, 38. Two different
// seeds differ at every position, so swapped buffers show up; one pattern repeats after 256 bytes.
void Pattern(uint8_t *p, uint32_t nBytes, uint8_t nSeed)
{
    for (uint32_t i = 0; i < nBytes; ++i)
        p[i] = static_cast<uint8_t>(nSeed ^ (i * 13));
}

// An address that does not translate for the full nBytes leaves memory untouched, and the caller
// is not told.
void PatternAt(StandardVM &vm, Address address, uint32_t nBytes, uint8_t nSeed)
{
    uint8_t *p = static_cast<uint8_t *>(vm.TranslateAddress(address.nOffset, address.nHandle, nBytes));
    if (p != nullptr)
        Pattern(p, nBytes, nSeed);
}

// Two digits a byte, high half first, so 0x5A becomes "5a". A null p appends nothing.
void AppendBytes(std::string &text, const uint8_t *p, uint32_t nBytes)
{
    static const char s_hex[] = "0123456789abcdef";
    for (uint32_t i = 0; p != nullptr && i < nBytes; ++i)
    {
        text += s_hex[p[i] >> 4];
        text += s_hex[p[i] & 15];
    }
}

// The thread-local names the sample's main thread holds (a name that is a
// prefix of another, an empty one).
const wchar_t *const g_localNames[] = {L"", L"level", L"level2", L"score"};

void DescribeThread(std::string &text, const char *pszWhat, ThreadObject &thread)
{
    char line[160];
    std::snprintf(line, sizeof(line), "%s base %08X length %u ip %08X:%08X mode %u run %u saved %u locals %u ", pszWhat,
                  thread.GetBase(), thread.GetLength(), thread.GetIPHigh(), thread.GetIPLow(), thread.GetMode(),
                  static_cast<uint32_t>(thread.m_nRunState), thread.GetSavedRunState(), thread.GetLocalValueCount());
    text += line;
    // The stack bytes go straight into the text, since their length is not bounded by the 160
    // characters of line.
    AppendBytes(text, thread.GetData(), thread.GetLength());
    text += "\n registers";
    for (uint32_t i = 0; i < 256; ++i)
    {
        std::snprintf(line, sizeof(line), " %llx", static_cast<unsigned long long>(thread.m_registers[i]));
        text += line;
    }
    // Only the listed names are looked up; a local value under another name shows just in the
    // count printed above.
    for (const wchar_t *pwszName : g_localNames)
    {
        std::snprintf(line, sizeof(line), "\n local '%ls' %llx", pwszName,
                      static_cast<unsigned long long>(thread.GetLocalValue(pwszName)));
        text += line;
    }
    text += '\n';
}

} // namespace

void FillSampleVM(StandardVM &vm, bool bMainThread)
{
    BufferObject *pBuffer = new BufferObject;
    pBuffer->Allocate(40, 0x100);
    Pattern(pBuffer->GetData(), 40, 1);
    vm.AddObject(pBuffer, 1);

    DualBufferObject *pDual = new DualBufferObject;
    pDual->Allocate(24, 0);
    pDual->AllocateShadows();
    // Seeds 2, 3 and 4 keep the main bytes and the two shadows distinguishable, so a restore that
    // mixed them up would change the description.
    Pattern(pDual->GetData(), 24, 2);
    Pattern(pDual->GetShadow(0), 24, 3);
    Pattern(pDual->GetShadow(1), 24, 4);
    vm.AddObject(pDual, 1);

    ReferenceObject *pToBuffer = new ReferenceObject;
    pToBuffer->SetReference(pBuffer);
    vm.AddObject(pToBuffer, 1);
    ReferenceObject *pToReference = new ReferenceObject;
    pToReference->SetReference(static_cast<Object *>(pToBuffer));
    vm.AddObject(pToReference, 1);

    // Live blocks with freed ones between them, and one freed at the end.
    const Address a = vm.AllocateMemory(100, 0), b = vm.AllocateMemory(200, 0), c = vm.AllocateMemory(300, 0);
    const Address d = vm.AllocateMemory(40, 0);
    PatternAt(vm, a, 100, 5);
    PatternAt(vm, c, 300, 6);
    vm.FreeMemory(b, nullptr);
    vm.FreeMemory(d, nullptr);
    // One byte over the small block limit, so the request cannot be served as a small block. Only
    // its first 64 bytes get a pattern.
    const Address large = vm.AllocateMemory(vm.GetSmallBlockLimit() + 1, 0);
    PatternAt(vm, large, 64, 7);

    // Multiplication binds before the xor, so register 2 becomes 0x8202020202020202. Register 0
    // and those from 32 up are not set here.
    if (bMainThread)
    {
        ThreadObject *pMain = vm.GetMainThread();
        if (pMain == nullptr)
            return;
        // Registers and thread-local values the state must carry.
        for (uint32_t i = 1; i < 32; ++i)
            pMain->m_registers[i] = 0x0101010101010101ull * i ^ 0x8000000000000000ull;
        // The high half is set so that a value cut to 32 bits would be noticed; the empty name
        // gets ...01 and "score" ...04.
        uint64_t nValue = 0xFFFFFFFF00000001ull;
        for (const wchar_t *pwszName : g_localNames)
            pMain->SetLocalValue(pwszName, nValue++);
    }
}

Bytes SaveVMState(StandardVM &vm)
{
    vm.Suspend(&vm, nullptr);
    KSystem::KSmartBuffer stream;
    if (vm.SaveState(&stream, &vm, nullptr) != 0)
        return Bytes();
    Bytes bytes(stream.GetLength());
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

int RestoreVMState(StandardVM &vm, const Bytes &bytes)
{
    KSystem::KSmartBuffer stream;
    stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Writing leaves the position behind the data, so the stream is rewound before RestoreState
    // reads it.
    stream.Seek(0, 0);
    const int nResult = vm.RestoreState(&stream, &vm, nullptr);
    // After a failed restore neither follow-up call runs, and the VM keeps whatever RestoreState
    // left in it.
    if (nResult == 0)
    {
        vm.OnRestored(&vm, nullptr);
        vm.AttachVM(&vm, nullptr);
    }
    return nResult;
}

void CopyClassNames(StandardVM &source, StandardVM &target)
{
    for (uint32_t i = 0; i < source.GetClassRegistry().GetLength(); ++i)
    {
        // The local copy supplies the terminated text and lives until RegisterClass has returned.
        KSystem::KString name(*source.GetClassRegistry().GetAt(i));
        target.RegisterClass(name.GetTerminatedText());
    }
}

std::string DescribeVM(StandardVM &vm)
{
    std::string text;
    char line[96];
    ObjectHeap &heap = vm.GetHeap(7);
    std::snprintf(line, sizeof(line), "heap live %u hint %u count %u\n", heap.GetLiveCount(), heap.GetHint(),
                  heap.GetCount());
    text += line;
    for (uint32_t i = 0; i < heap.GetCount(); ++i)
    {
        Object *pObject = heap.GetAt(i);
        // Empty slots print no line, but the slot number on the following lines still reveals the
        // gap.
        if (pObject == nullptr)
            continue;
        KSystem::KString name(pObject->GetVMClassName(), -1);
        std::snprintf(line, sizeof(line), "%u %ls handle %08X", i, name.GetTerminatedText(), pObject->GetHandle());
        text += line;
        // Zeroed first, because the shadow loop below uses nLength even when GetBuffer returned
        // null.
        BlockRecord record = {};
        if (pObject->GetBuffer(&record) != nullptr)
        {
            std::snprintf(line, sizeof(line), " base %08X length %u ", record.nBase, record.nLength);
            text += line;
            AppendBytes(text, record.pData, record.nLength);
        }
        for (int nShadow = 0; nShadow < 2; ++nShadow)
        {
            uint8_t *pShadow = static_cast<uint8_t *>(pObject->GetSubBuffer(nShadow));
            if (pShadow != nullptr)
            {
                text += " shadow ";
                AppendBytes(text, pShadow, record.nLength);
            }
        }
        // Compares the exact class, so an object of a class derived from ReferenceObject prints no
        // target.
        ReferenceObject *pReference = pObject->GetRuntimeClass() == &ReferenceObject::m_RuntimeClass
                                          ? static_cast<ReferenceObject *>(pObject)
                                          : nullptr;
        if (pReference != nullptr)
        {
            Object *pTarget = pReference->GetTargetObject();
            // A reference without a target prints 00000000.
            std::snprintf(line, sizeof(line), " target %08X", pTarget != nullptr ? pTarget->GetHandle() : 0);
            text += line;
        }
        text += '\n';
        ThreadObject *pThread = static_cast<ThreadObject *>(pObject->DynamicCast(&ThreadObject::m_RuntimeClass));
        if (pThread != nullptr)
            DescribeThread(text, " thread", *pThread);
    }
    ThreadObject *pMain = vm.GetMainThreadIfAny();
    if (pMain != nullptr)
        DescribeThread(text, "main", *pMain);
    return text;
}

} // namespace qvxxs_test
