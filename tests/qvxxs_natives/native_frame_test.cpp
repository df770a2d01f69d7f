// The native-call frame on a real machine: this lookups, address and array
// translation with its bounds, strings bounded by their block, the result
// words, and the use a native holds on the object it looked up.
#include <gtest/gtest.h>

#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "support/bounded_wait.h"
#include "support/guard_page_allocator.h"
#include "support/machine_fixture.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

using namespace NXSKovara2;
using NXSKovara2Processor::Context;
using NXSKovara2Processor::registerAcc;

namespace {

std::atomic<int> g_nEngineCalls(0);

constexpr auto g_textThis = ThisPointerText(L"Probe::Range");
constexpr auto g_textRange = PointerText(L"pRange", L"Probe::Range");
constexpr auto g_textString = PointerText(L"pszText", L"Probe::Text");

// this (a buffer object), address, count, element size: result 1 when
// count x size bytes translate.
const wchar_t *ProbeRange(Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<BufferObject> self = LookupThis<BufferObject>(pContext, args);
    if (!self)
        return g_textThis.Text();
    if (TranslateArray(pContext, args.Address(1), args.Slot(2), args.UInt32(3)) == nullptr)
        return g_textRange.Text();
    ++g_nEngineCalls;
    SetInt32(pContext, 1);
    return nullptr;
}

KSystem::KString g_strLastText;

// A static native: the string at slot 0.
const wchar_t *ProbeText(Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    if (ReadString(pContext, args.Address(0), 2, g_strLastText) != stringRead)
        return g_textString.Text();
    SetInt32(pContext, g_strLastText.GetLength());
    return nullptr;
}

// A machine whose context belongs to its VM (as when code is loaded).
struct BoundMachine : qvxxs_test::Machine
{
    explicit BoundMachine(bool bGuarded = false) : qvxxs_test::Machine(bGuarded) { Context().m_pVM = &VM(); }
};

std::wstring Text(const wchar_t *pwsz)
{
    return pwsz != nullptr ? std::wstring(pwsz) : std::wstring(L"(null)");
}

const wchar_t *Call(Context &context, const wchar_t *(*pfn)(Context *, void *), std::initializer_list<uint64_t> slots)
{
    uint64_t block[8] = {};
    size_t i = 0;
    for (uint64_t nSlot : slots)
        block[i++] = nSlot;
    return pfn(&context, block);
}

TEST(NativeFrame, ThisLookupAndAddressBounds)
{
    BoundMachine m;
    const uint32_t nData = m.DataObject().GetHandle();
    // An empty slot inside the table's count: an object added, then removed.
    Object *pGone = nxs_new_object_KSystem_HeapBuffer(nullptr, 0);
    const uint32_t nGone = m.VM().AddObject(pGone, 0).nHandle;
    Object *pOther = nxs_new_object_KSystem_HeapBuffer(nullptr, 0);
    const uint32_t nOther = m.VM().AddObject(pOther, 0).nHandle;
    m.VM().RemoveObject(0, nGone, nullptr);
    const uint64_t nThis = static_cast<uint64_t>(nData) << 32;
    const uint64_t nBase = m.DataAddress(0);
    const uint32_t L = qvxxs_test::Machine::DataLength;
    const struct
    {
        const char *pszCase;
        uint64_t nThis, nAddress, nCount;
        uint32_t nSize;
        const wchar_t *pwszText;
    } cases[] = {
        {"this beyond the table's count", (7ull << 24 | 0xFFFFF) << 32, nBase, 1, 1, g_textThis.Text()},
        {"this in an empty slot", static_cast<uint64_t>(nGone) << 32, nBase, 1, 1, g_textThis.Text()},
        {"this of another kind", static_cast<uint64_t>(nOther) << 32, nBase, 1, 1, g_textThis.Text()},
        {"below the block's first offset", nThis, m.DataAddress(0xFFFFFFFF), 1, 1, g_textRange.Text()},
        {"N bytes before the end", nThis, m.DataAddress(L - 8), 8, 1, nullptr},
        {"N = 0 just past the last byte", nThis, m.DataAddress(L), 0, 1, nullptr},
        {"one byte more than the block", nThis, m.DataAddress(L - 8), 9, 1, g_textRange.Text()},
        {"the whole block as elements", nThis, nBase, L / 8, 8, nullptr},
        {"count x size wrapping 32 bits", nThis, m.DataAddress(8), 0x20000001, 8, g_textRange.Text()},
        {"count beyond 32 bits", nThis, nBase, 0x100000000ull, 1, g_textRange.Text()},
        {"the address 0", nThis, 0, 1, 1, g_textRange.Text()},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.pszCase);
        g_nEngineCalls = 0;
        const wchar_t *pwszResult = Call(m.Context(), &ProbeRange, {row.nThis, row.nAddress, row.nCount, row.nSize});
        EXPECT_EQ(Text(pwszResult), Text(row.pwszText));
        EXPECT_EQ(g_nEngineCalls.load(), row.pwszText == nullptr ? 1 : 0);
    }
    EXPECT_EQ(std::wstring(g_textThis.Text()), L"invalid this pointer at Probe::Range");
    EXPECT_EQ(std::wstring(g_textRange.Text()), L"invalid pointer for pRange at Probe::Range");
}

TEST(NativeFrame, StringsEndInsideTheirBlock)
{
    // The data buffer ends flush against a guard page: a scan past the
    // block faults.
    qvxxs_test::GuardPageScope guard;
    BoundMachine m;
    const uint32_t L = qvxxs_test::Machine::DataLength;
    uint8_t *pData = m.Data();
    // Units 'a' everywhere, the terminator on the block's last unit.
    for (uint32_t i = 0; i < L / 2; ++i)
        pData[2 * i] = 'a', pData[2 * i + 1] = 0;
    pData[L - 2] = 0;
    ASSERT_EQ(Call(m.Context(), &ProbeText, {m.DataAddress(L - 6)}), nullptr);
    EXPECT_EQ(m.Reg(registerAcc), 2u);
    ASSERT_EQ(Call(m.Context(), &ProbeText, {m.DataAddress(0)}), nullptr);
    EXPECT_EQ(m.Reg(registerAcc), L / 2 - 1);
    // No terminator in the block: refused, nothing read beyond it.
    pData[L - 2] = 'z';
    EXPECT_EQ(Text(Call(m.Context(), &ProbeText, {m.DataAddress(0)})), Text(g_textString.Text()));
    EXPECT_EQ(Text(Call(m.Context(), &ProbeText, {m.DataAddress(L - 2)})), Text(g_textString.Text()));
    // Not even the terminator's 2 bytes fit.
    EXPECT_EQ(Text(Call(m.Context(), &ProbeText, {m.DataAddress(L - 1)})), Text(g_textString.Text()));
    EXPECT_EQ(Text(Call(m.Context(), &ProbeText, {m.DataAddress(L)})), Text(g_textString.Text()));
}

TEST(NativeFrame, ResultWords)
{
    BoundMachine m;
    Context &context = m.Context();
    const struct
    {
        const char *pszCase;
        void (*pfnSet)(Context *);
        uint64_t nExpected;
    } cases[] = {
        {"-5 as i32", [](Context *p) { SetInt32(p, -5); }, 0xFFFFFFFFFFFFFFFBull},
        {"0x80000000 as u32", [](Context *p) { SetUInt32(p, 0x80000000u); }, 0x0000000080000000ull},
        {"true", [](Context *p) { SetBool(p, true); }, ~0ull},
        {"false", [](Context *p) { SetBool(p, false); }, 0},
        {"i64", [](Context *p) { SetInt64(p, -0x123456789ll); }, static_cast<uint64_t>(-0x123456789ll)},
        {"an object", [](Context *p) { SetObject(p, 0x07000003u); }, 0x0700000300000000ull},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.pszCase);
        m.Reg(registerAcc) = 0x5A5A5A5AA5A5A5A5ull;
        row.pfnSet(&context);
        EXPECT_EQ(m.Reg(registerAcc), row.nExpected);
    }
    // Registered through the frame: the handle in the high word.
    Object *pBuffer = nxs_new_object_KSystem_HeapBuffer(nullptr, 0);
    const Address address = RegisterNewObject(&context, pBuffer, 0);
    ASSERT_NE(address.nHandle, 0u);
    EXPECT_EQ(pBuffer->GetHandle(), address.nHandle);
    EXPECT_EQ(m.Reg(registerAcc), static_cast<uint64_t>(address.nHandle) << 32);
    EXPECT_EQ(m.VM().LookupObject(address.nHandle), pBuffer);
}

TEST(NativeFrame, ArgumentView)
{
    uint64_t block[4];
    block[0] = 0x00000001FFFFFFFBull;
    block[1] = 0x0000000100000000ull;
    const double fValue = -2.5;
    memcpy(&block[2], &fValue, 8);
    block[3] = 0x0700000400000010ull;
    const NativeCallArgs args(block);
    EXPECT_EQ(args.Int32(0), -5);
    EXPECT_EQ(args.UInt32(0), 0xFFFFFFFBu);
    EXPECT_EQ(args.Int64(0), 0x00000001FFFFFFFBll);
    EXPECT_TRUE(args.Bool(1));
    EXPECT_FALSE(args.BoolLow(1));
    EXPECT_EQ(args.Double(2), -2.5);
    EXPECT_EQ(args.Address(3).nOffset, 0x10u);
    EXPECT_EQ(args.Address(3).nHandle, 0x07000004u);
    EXPECT_EQ(args.Handle(3), 0x07000004u);
}

// An object that records its close and its deletion.
struct Tracked
{
    std::atomic<bool> bClosed{false};
    std::atomic<bool> bDeleted{false};
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bRelease{false};
    std::atomic<bool> bSawDeleted{false};
};
Tracked g_tracked;

class TrackedObject : public BufferObject
{
public:
    ~TrackedObject() override { g_tracked.bDeleted = true; }
    void CloseObject(VirtualMachine *, Context *) override { g_tracked.bClosed = true; }
};

// Sits inside its "engine call" until released, then checks the object is
// still there.
const wchar_t *BlockingNative(Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<BufferObject> self = LookupThis<BufferObject>(pContext, args);
    if (!self)
        return g_textThis.Text();
    g_tracked.bEntered = true;
    qvxxs_test::WaitUntil([] { return g_tracked.bRelease.load(); }, 10000);
    g_tracked.bSawDeleted = g_tracked.bDeleted.load();
    return nullptr;
}

TEST(NativeFrame, RemovalWaitsForTheNativeUsingTheObject)
{
    BoundMachine m;
    TrackedObject *pObject = new TrackedObject;
    const uint32_t nHandle = m.VM().AddObject(pObject, 0).nHandle;
    ASSERT_NE(nHandle, 0u);
    std::atomic<bool> bDone(false);
    const wchar_t *pwszResult = L"not run";
    std::thread caller([&] {
        uint64_t block[1] = {static_cast<uint64_t>(nHandle) << 32};
        pwszResult = BlockingNative(&m.Context(), block);
        bDone = true;
    });
    ASSERT_TRUE(qvxxs_test::WaitUntil([] { return g_tracked.bEntered.load(); }, 60000));
    // Another VM thread deletes the object while the native uses it: it is
    // closed and gone from its slot at once, deleted only afterwards.
    m.VM().RemoveObject(0, nHandle, nullptr);
    EXPECT_TRUE(g_tracked.bClosed);
    EXPECT_EQ(m.VM().LookupObject(nHandle), nullptr);
    EXPECT_FALSE(g_tracked.bDeleted);
    g_tracked.bRelease = true;
    qvxxs_test::JoinWithin(caller, bDone, 10000, "the blocking native");
    EXPECT_EQ(pwszResult, nullptr);
    EXPECT_FALSE(g_tracked.bSawDeleted);
    EXPECT_TRUE(g_tracked.bDeleted);
}

} // namespace
