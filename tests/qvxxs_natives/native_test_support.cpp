/*
 * Lets a test stand in for the VM when it calls a native: arguments go into VM memory, the native
 * gets a block of slots, and records it produced are read back. A VM address travels as one 64-bit
 * word, the offset in the low half and the object's handle in the high half, and At turns such a
 * word into a native pointer. On, TextOn and FailureText all go through the vector form of Call,
 * which presets the result words to Sentinel. FailureText depends on that preset to see whether a
 * native wrote a result.
 */
#include "native_test_support.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_startup.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <cstring>

using namespace NXSKovara2;

namespace qvxxs_natives_test {

uint64_t NativeMachine::Allocate(uint32_t nBytes)
{
    const Address address = VM().AllocateMemory(nBytes, 0);
    uint8_t *p = At(AddressWord(address), nBytes);
    EXPECT_NE(p, nullptr);
    // The expectation above does not end the test, so this check keeps memset away from a null
    // pointer.
    if (p != nullptr)
        memset(p, 0, nBytes);
    return AddressWord(address);
}

uint64_t NativeMachine::AllocateAtBlockEnd(uint32_t nBytes)
{
    // Blocks above the small-block limit are objects of their own.
    const uint32_t nBlock = std::max<uint32_t>(nBytes, VM().GetSmallBlockLimit() + 1);
    const uint64_t nAddress = Allocate(nBlock);
    uint32_t nToEnd = 0;
    EXPECT_NE(TranslateToBlockEnd(
                  Context(), Address{static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32)}, nToEnd),
              nullptr);
    EXPECT_GE(nToEnd, nBytes);
    // The distance to the end is measured, not taken from nBlock, so a block larger than asked for
    // leaves no spare bytes behind the result. With 24 bytes wanted and 4096 to the end, the
    // address moves up by 4072.
    return nAddress + (nToEnd - nBytes);
}

uint64_t NativeMachine::Text(const std::wstring &text)
{
    // Two bytes a unit and one unit for the terminator, which Allocate's zeroing supplies: "abc"
    // takes 8 bytes.
    const uint32_t nBytes = static_cast<uint32_t>(2 * (text.size() + 1));
    const uint64_t nAddress = Allocate(nBytes);
    uint8_t *p = At(nAddress, nBytes);
    for (size_t i = 0; p != nullptr && i < text.size(); ++i)
    {
        p[2 * i] = static_cast<uint8_t>(text[i]);
        p[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return nAddress;
}

uint8_t *NativeMachine::At(uint64_t nAddress, uint32_t nBytes)
{
    return static_cast<uint8_t *>(
        VM().TranslateAddress(static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32), nBytes));
}

uint64_t NativeMachine::Read64(uint64_t nAddress)
{
    uint64_t nValue = 0;
    if (const uint8_t *p = At(nAddress, 8))
        memcpy(&nValue, p, 8);
    return nValue;
}

std::wstring NativeMachine::ReadVMString(uint64_t nRecord)
{
    const uint8_t *pRecord = At(nRecord, 16);
    if (pRecord == nullptr)
    {
        ADD_FAILURE() << "no record";
        return std::wstring();
    }
    const VMString value = VMString::Read(pRecord);
    EXPECT_EQ(value.nCapacity, value.nLength + 1);
    // The capacity counts the terminator, so a text of length 3 has capacity 4 and needs 8
    // readable bytes.
    const uint8_t *pUnits = At(AddressWord(value.buffer), 2 * value.nCapacity);
    if (pUnits == nullptr)
    {
        ADD_FAILURE() << "no buffer";
        return std::wstring();
    }
    std::wstring text;
    for (uint32_t i = 0; i < value.nLength; ++i)
        text.push_back(static_cast<wchar_t>(pUnits[2 * i] | pUnits[2 * i + 1] << 8));
    EXPECT_EQ(pUnits[2 * value.nLength] | pUnits[2 * value.nLength + 1], 0);
    return text;
}

std::vector<std::wstring> NativeMachine::ReadVMStringArray(uint64_t nRecord)
{
    std::vector<std::wstring> texts;
    const uint8_t *pRecord = At(nRecord, 16);
    if (pRecord == nullptr)
        return texts;
    const VMArray list = VMArray::Read(pRecord);
    EXPECT_EQ(list.nLength, list.nCapacity);
    // The elements are 8-byte addresses of string records, not the records themselves, hence the
    // extra Read64.
    for (uint32_t i = 0; i < list.nLength; ++i)
        texts.push_back(ReadVMString(Read64(AddressWord(list.buffer) + 8 * i)));
    return texts;
}

const wchar_t *NativeMachine::Call(NXSKovara2Processor::NativeFunction pfnNative, std::initializer_list<uint64_t> slots)
{
    return Call(pfnNative, std::vector<uint64_t>(slots));
}

std::wstring NativeMachine::FailureText(NXSKovara2Processor::NativeFunction pfnNative,
                                        const std::vector<uint64_t> &slots)
{
    const wchar_t *pwszText = Call(pfnNative, slots);
    // Checked on either outcome, so a native that succeeds and writes another result fails the
    // case here too.
    EXPECT_EQ(Result(), Sentinel);
    return pwszText != nullptr ? pwszText : L"(none)";
}

uint64_t NativeMachine::On(NXSKovara2Processor::NativeFunction pfnNative, uint32_t hThis, std::vector<uint64_t> slots)
{
    slots.insert(slots.begin(), Ref(hThis));
    const wchar_t *pwszText = Call(pfnNative, slots);
    EXPECT_EQ(pwszText, nullptr) << "failure text " << (pwszText != nullptr ? pwszText : L"");
    return Result();
}

std::wstring NativeMachine::TextOn(NXSKovara2Processor::NativeFunction pfnNative, uint32_t hThis,
                                   std::vector<uint64_t> slots)
{
    slots.insert(slots.begin(), Ref(hThis));
    return FailureText(pfnNative, slots);
}

void StartSoundDevice()
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    KovaraGL::Initialize();
}

void StopSoundDevice()
{
    // The reverse of the start-up order: the library closes while COM is still initialized on this
    // thread.
    KovaraGL::Finalize();
    ::CoUninitialize();
}

KovaraGL::KGLImageInfo ArgbInfo(int32_t nWidth, int32_t nHeight)
{
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatARGB;
    info.depth = 32;
    info.width = nWidth;
    info.height = nHeight;
    info.pitchPixel = 4;
    info.pitchLine = nWidth * 4;
    return info;
}

const wchar_t *NativeMachine::Call(NXSKovara2Processor::NativeFunction pfnNative, const std::vector<uint64_t> &slots)
{
    // Zero slots past those given, for natives that read optional ones.
    std::vector<uint64_t> block(slots.size() < 16 ? 16 : slots.size(), 0);
    std::copy(slots.begin(), slots.end(), block.begin());
    Reg(NXSKovara2Processor::registerAcc) = Sentinel;
    return pfnNative(Context(), block.data());
}

} // namespace qvxxs_natives_test
