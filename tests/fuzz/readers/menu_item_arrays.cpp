// Reader of window-menu item arrays: a mutated count and 40-byte item
// records (captions, names and sub-item arrays pointing into the same
// block) placed in VM memory and converted by CreateMenu without a window.
// Whatever the bytes, the conversion reads only inside the block, stops at
// its depth and item limits and builds a menu (empty when refused).
#include "fuzz_harness.h"

#include "support/guard_page_allocator.h"
#include "support/vm_state_fixture.h"

#include "base/nsl_little_endian.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_window_menu_entries.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/qvxxs/natives/nxs_window_menu_object.h"

#include <cstring>
#include <string>

namespace {

using NXSKovara2::Address;
using qvxxs_test::GuardPageAllocator;

// In the seed, an address whose handle word is this names an offset in the
// block itself; the reader points it at the block.
constexpr uint32_t kSelf = 1;
constexpr uint32_t kRecord = 40;

class MenuItemArraysReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "menu_item_arrays"; }
    uint32_t SeedNumber() const override { return 0x4D49; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The count, then: a sub-menu of two items up to its terminator, a
        // separator and a checked item, the terminator, the two sub-items
        // with their terminator, and the texts.
        Fuzz::Bytes bytes(8 + 8 * kRecord, 0);
        std::vector<std::wstring> texts;
        auto text = [&](const std::wstring &value) {
            const uint32_t nAt = static_cast<uint32_t>(bytes.size());
            for (wchar_t c : value + L'\0') {
                bytes.push_back(static_cast<uint8_t>(c));
                bytes.push_back(static_cast<uint8_t>(c >> 8));
            }
            return nAt;
        };
        auto record = [&](uint32_t nIndex, uint32_t nFlags, uint32_t nCaption, uint32_t nName, uint32_t nSub,
                          int32_t nSubCount) {
            uint8_t *p = bytes.data() + 8 + nIndex * kRecord;
            nsl::PutU32(p, nFlags);
            const uint32_t fields[3] = {nCaption, nName, nSub};
            for (int i = 0; i < 3; ++i)
                if (fields[i] != 0) {
                    nsl::PutU32(p + 8 + 8 * i, fields[i]);
                    nsl::PutU32(p + 12 + 8 * i, kSelf);
                }
            nsl::PutU32(p + 32, static_cast<uint32_t>(nSubCount));
        };
        const uint32_t nFile = text(L"ファイル"), nOpen = text(L"open"), nSave = text(L"save");
        const uint32_t nGrid = text(L"grid");
        record(0, 0x2000, nFile, nFile, 8 + 4 * kRecord, -1);
        record(1, 0x1000, 0, 0, 0, 0);
        record(2, 0x11, nGrid, nGrid, 0, 0);
        record(4, 0x10, nOpen, nOpen, 0, 0);
        record(5, 0, nSave, nSave, 0, 0);
        nsl::PutU32(bytes.data(), static_cast<uint32_t>(-1));
        seeds.push_back(Fuzz::MakeSeed("menu", bytes));
    }
    void SetUp() override
    {
        NXSKovara2Processor::Initialize();
        GuardPageAllocator::Install(static_cast<uint32_t>(AllocationCap()));
    }
    void TearDown() override { GuardPageAllocator::Uninstall(); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.size() < 8 || input.size() > (1u << 20))
            return;
        Convert(input, check);
        // The process-wide command-ID table keeps every name it was given.
        KovaraGL::KGLWindowMenu::ClearCommandIDs();
    }
    void Convert(const Fuzz::Bytes &input, Fuzz::Check &check)
    {
        qvxxs_test::NoEnvironment none;
        NXSKovara2::StandardVM vm;
        NXSKovara2Processor::Context context;
        context.m_pVM = &vm;
        context.m_nRunState = NXSKovara2Processor::runRunning;
        const uint32_t nBytes = static_cast<uint32_t>(input.size() - 8);
        const Address block = vm.AllocateMemory(nBytes, 0);
        uint8_t *pBlock = static_cast<uint8_t *>(vm.TranslateAddress(block.nOffset, block.nHandle, nBytes));
        if (pBlock == nullptr)
            return;
        std::memcpy(pBlock, input.data() + 8, nBytes);
        // Addresses of the block itself, at the records' address fields.
        for (uint32_t nAt = 0; nAt + kRecord <= nBytes; nAt += kRecord)
            for (uint32_t nField = 8; nField <= 24; nField += 8)
                if (nsl::GetU32(pBlock + nAt + nField + 4) == kSelf) {
                    nsl::PutU32(pBlock + nAt + nField, block.nOffset + nsl::GetU32(pBlock + nAt + nField) - 8);
                    nsl::PutU32(pBlock + nAt + nField + 4, block.nHandle);
                }
        NXSKovara2::WindowMenuObject *pMenu = new NXSKovara2::WindowMenuObject;
        vm.AddObject(pMenu, 0);
        uint64_t slots[3] = {
            static_cast<uint64_t>(pMenu->GetHandle()) << 32, static_cast<uint64_t>(block.nHandle) << 32 | block.nOffset,
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(nsl::GetU32(input.data()))))};
        check.Expect(nxs_nakedcall_KovaraGL_WindowMenu_CreateMenu(&context, slots) == nullptr, "CreateMenu failed");
        check.Expect(pMenu->GetMenuHandle() != nullptr, "no menu built");
        check.Expect(pMenu->GetItemCount() <= static_cast<uint32_t>(NXSKovara2::WindowMenuObject::maxItems),
                     "more items than a menu holds");
        check.Expect(pMenu->GetItemCount() == 5 || !check.Intact(), "the seed's menu lost items");
    }
};

Fuzz::Registration<MenuItemArraysReader> s_menuItemArrays;

} // namespace
