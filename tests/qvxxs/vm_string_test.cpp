// Texts and listings stored into VMString and VMArray records of VM memory.
#include <gtest/gtest.h>

#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_vm_string.h"

#include <string>

using namespace NXSKovara2;

namespace {

// A record in VM memory and what it points at.
struct Records
{
    StandardVM vm;
    Address record = vm.AllocateMemory(64, 0);

    uint8_t *At(Address address, uint32_t nBytes)
    {
        return static_cast<uint8_t *>(vm.TranslateAddress(address.nOffset, address.nHandle, nBytes));
    }
    VMString Read(Address address) { return VMString::Read(At(address, 16)); }
    // The units of the record's buffer, the terminator included.
    std::wstring Units(Address address)
    {
        const VMString value = Read(address);
        const uint8_t *p = At(value.buffer, 2 * value.nCapacity);
        std::wstring units;
        for (uint32_t i = 0; p != nullptr && i < value.nCapacity; ++i)
            units.push_back(static_cast<wchar_t>(p[2 * i] | p[2 * i + 1] << 8));
        return units;
    }
};

TEST(VMStrings, StoreAllocatesThenResizes)
{
    Records r;
    ASSERT_NE(r.record.nHandle, 0u);
    memset(r.At(r.record, 16), 0, 16);
    ASSERT_EQ(r.vm.StoreVMString(nullptr, r.record, L"abc", 3), 0);
    VMString value = r.Read(r.record);
    EXPECT_NE(value.buffer.nHandle, 0u);
    EXPECT_EQ(value.nLength, 3u);
    EXPECT_EQ(value.nCapacity, 4u);
    EXPECT_EQ(r.Units(r.record), std::wstring(L"abc", 4));
    // A longer text moves the buffer as the allocator wants; the empty text
    // keeps one zero unit.
    ASSERT_EQ(r.vm.StoreVMString(nullptr, r.record, L"\u3042\u3044\u3046\u3048\u304A!", 6), 0);
    EXPECT_EQ(r.Read(r.record).nLength, 6u);
    EXPECT_EQ(r.Units(r.record), std::wstring(L"\u3042\u3044\u3046\u3048\u304A!", 7));
    ASSERT_EQ(r.vm.StoreVMString(nullptr, r.record, L"", 0), 0);
    value = r.Read(r.record);
    EXPECT_EQ(value.nLength, 0u);
    EXPECT_EQ(value.nCapacity, 1u);
    EXPECT_EQ(r.Units(r.record), std::wstring(1, L'\0'));
    // A record that does not translate stores nothing.
    EXPECT_EQ(r.vm.StoreVMString(nullptr, Address{r.record.nOffset + 60, r.record.nHandle}, L"x", 1), 1);
    EXPECT_EQ(r.vm.StoreVMString(nullptr, Address{0, 0}, L"x", 1), 1);
    // A count whose bytes leave 32 bits is refused.
    EXPECT_EQ(r.vm.StoreVMBuffer(r.record, 0x80000000u, 2), nullptr);
}

TEST(VMStrings, ListingsHoldOneRecordPerName)
{
    Records r;
    memset(r.At(r.record, 16), 0, 16);
    KSystem::KObjectArray<KSystem::KString> names;
    names.Add(new KSystem::KString(L"one", -1));
    names.Add(nullptr);
    names.Add(new KSystem::KString(L"three", -1));
    ASSERT_EQ(r.vm.StoreVMStringArray(nullptr, r.record, names), 0);
    const VMArray list = r.Read(r.record);
    EXPECT_EQ(list.nLength, 3u);
    EXPECT_EQ(list.nCapacity, 3u);
    const uint8_t *pElements = r.At(list.buffer, 24);
    ASSERT_NE(pElements, nullptr);
    const Address first{VMString::Word(pElements, 0), VMString::Word(pElements, 4)};
    const Address missing{VMString::Word(pElements, 8), VMString::Word(pElements, 12)};
    const Address third{VMString::Word(pElements, 16), VMString::Word(pElements, 20)};
    EXPECT_EQ(r.Units(first), std::wstring(L"one", 4));
    EXPECT_EQ(r.Read(first).nLength, 3u);
    EXPECT_EQ(missing.nOffset | missing.nHandle, 0u);
    EXPECT_EQ(r.Units(third), std::wstring(L"three", 6));
    EXPECT_EQ(r.Read(third).nCapacity, 6u);
    // An empty listing: count and capacity 0.
    KSystem::KObjectArray<KSystem::KString> none;
    ASSERT_EQ(r.vm.StoreVMStringArray(nullptr, r.record, none), 0);
    EXPECT_EQ(r.Read(r.record).nLength, 0u);
    EXPECT_EQ(r.Read(r.record).nCapacity, 0u);
}

} // namespace
