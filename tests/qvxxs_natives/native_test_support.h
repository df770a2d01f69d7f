// A VM for the natives' tests: the machine tests' shell machine with
// helpers that place texts and records in VM memory and call a native with
// argument slots.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_vm_string.h"
#include "support/test_natives.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace qvxxs_natives_test {

class NativeMachine : public qvxxs_test::ShellMachine
{
public:
    NXSKovara2Processor::Context *Context() { return &Shell(); }

    // New VM memory of the size (zeroed): its VM address.
    uint64_t Allocate(uint32_t nBytes);
    // New VM memory (zeroed) of a block of its own, of which exactly nBytes
    // lie from the address to the block's end: the address.
    uint64_t AllocateAtBlockEnd(uint32_t nBytes);
    // The text with its terminator in new VM memory.
    uint64_t Text(const std::wstring &text);
    // Native pointer of n bytes at the address, or null.
    uint8_t *At(uint64_t nAddress, uint32_t nBytes);
    uint64_t Read64(uint64_t nAddress);
    // The text a VMString record at the address holds (its length's units),
    // checked to carry capacity length + 1 and a zero unit.
    std::wstring ReadVMString(uint64_t nRecord);
    // The texts of a VMArray record of VMString addresses.
    std::vector<std::wstring> ReadVMStringArray(uint64_t nRecord);

    // Calls the native; the result words are preset to a sentinel.
    const wchar_t *Call(NXSKovara2Processor::NativeFunction pfnNative, std::initializer_list<uint64_t> slots);
    const wchar_t *Call(NXSKovara2Processor::NativeFunction pfnNative, const std::vector<uint64_t> &slots);
    // The text the native fails with ("(none)" when it does not), checked
    // to leave the result words alone.
    std::wstring FailureText(NXSKovara2Processor::NativeFunction pfnNative, const std::vector<uint64_t> &slots);
    uint64_t Result() { return Reg(NXSKovara2Processor::registerAcc); }
    // A method native with the object's handle in slot 0 before the slots:
    // its result, a failure text failing the case; or the text it fails
    // with, as FailureText.
    uint64_t On(NXSKovara2Processor::NativeFunction pfnNative, uint32_t hThis, std::vector<uint64_t> slots = {});
    std::wstring TextOn(NXSKovara2Processor::NativeFunction pfnNative, uint32_t hThis,
                        std::vector<uint64_t> slots = {});
    // The object of the handle cast to T, or null.
    template <class T> T *ObjectOf(uint32_t hObject)
    {
        NXSKovara2::Object *pObject = VM().LookupObject(hObject);
        return pObject != nullptr ? static_cast<T *>(pObject->DynamicCast(&T::m_RuntimeClass)) : nullptr;
    }

    enum : uint64_t
    {
        Sentinel = 0x5A5A5A5AA5A5A5A5ull,
    };
};

// The library's start-up with the sound device (DirectSound over the
// runner's ALSA null device), made inside COM on the calling thread as the
// program's start-up makes it; and its close.
void StartSoundDevice();
void StopSoundDevice();

// A 32-bit image information (ARGB, 4 bytes a pixel, rows packed).
KovaraGL::KGLImageInfo ArgbInfo(int32_t nWidth, int32_t nHeight);

// A reference slot for an object handle.
inline uint64_t Ref(uint32_t nHandle)
{
    return static_cast<uint64_t>(nHandle) << 32;
}

} // namespace qvxxs_natives_test
