// The intrinsic functions: the sorted table and its look-up, one table of
// calls over the simple intrinsics, and the edge cases of formatted print,
// memory, objects, exceptions, atomics, system locks and platform queries.
#include <gtest/gtest.h>

#include "common/kovara/ksys_millisecond_clock.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "support/guard_page_allocator.h"
#include "support/test_natives.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_synchronism.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;
using qvxxs_test::BoxCapture;
using qvxxs_test::ShellMachine;
using qvxxs_test::TraceRecorder;

namespace {

// Gives the bit pattern of a double, since arguments and acc are 64-bit words: D(1.0) is
// 0x3FF0000000000000. The memcpy reinterprets the bits without converting the number or breaking
// the aliasing rules.
uint64_t D(double d)
{
    uint64_t v;
    memcpy(&v, &d, 8);
    return v;
}

// The inverse of D, so that a result in acc can be compared as a number with a tolerance.
double R(uint64_t v)
{
    double d;
    memcpy(&d, &v, 8);
    return d;
}

// A machine that calls intrinsics with their arguments at the shell's stack
// top, as a system call passes them.
class Intrinsics : public ShellMachine
{
public:
    // Looks the native up by name, puts the arguments in fresh stack slots with the first one
    // lowest, calls it and gives the slots back. The result is the native's own return value:
    // nullptr when the call went through, otherwise its error text. The value computed is left in
    // acc.
    const wchar_t *Invoke(const char *pszName, const std::vector<uint64_t> &arguments)
    {
        // Widens byte by byte, which holds only for ASCII names.
        const std::wstring name(pszName, pszName + strlen(pszName));
        NativeFunction pfn = VM().ResolveNativeCall(name.c_str());
        EXPECT_NE(nullptr, pfn) << pszName;
        // EXPECT_NE does not leave the function, so this return keeps a missing native from being
        // called through a null pointer.
        if (pfn == nullptr)
            return L"<missing>";
        uint64_t *pTop = nullptr;
        // A call without arguments still gets one slot, so pTop points at real stack and the
        // 8-byte clear below has room.
        const int nCount = arguments.empty() ? 1 : static_cast<int>(arguments.size());
        EXPECT_EQ(nullptr, Shell().AllocateStack(&pTop, nCount));
        if (pTop == nullptr)
            return L"<no stack>";
        memset(pTop, 0, 8);
        if (!arguments.empty())
            memcpy(pTop, arguments.data(), arguments.size() * 8);
        Shell().SelectStack();
        const wchar_t *pwszText = pfn(&Shell(), pTop);
        // Must release the same count that was allocated; otherwise repeated calls on one machine
        // would creep along the stack.
        Shell().ReleaseStack(nCount);
        return pwszText;
    }
    uint64_t Acc() { return Reg(registerAcc); }

    // A VM text object (no terminator when bTerminate is false).
    uint64_t Text(const wchar_t *pwszText, bool bTerminate = true)
    {
        // Without the terminator the block is exactly as long as the text, so a reader has only
        // the block's length to stop at.
        const size_t nUnits = wcslen(pwszText) + (bTerminate ? 1 : 0);
        BufferObject *pBuffer = new BufferObject;
        pBuffer->Allocate(static_cast<uint32_t>(nUnits * 2), 0);
        memcpy(pBuffer->GetData(), pwszText, nUnits * 2);
        const Address address = VM().AddObject(pBuffer, 0);
        // A VM address holds the object's handle in the upper 32 bits and the byte offset in the
        // lower 32, here 0.
        return static_cast<uint64_t>(address.nHandle) << 32;
    }
    // n is a byte offset, but nUnits counts 16-bit units. The length is explicit, so the result
    // can include a terminator or show text that has none.
    std::wstring DataText(uint32_t n, uint32_t nUnits)
    {
        return std::wstring(reinterpret_cast<const wchar_t *>(Data() + n), nUnits);
    }
};

// Handle 0x07EE0000 with offset 0. Its top byte is 7, as in the addresses malloc returns, but the
// tests rely on no object having this handle.
const uint64_t kUnmapped = 0x07EE000000000000ull;

TEST(IntrinsicTable, SortedAndFoundByBisection)
{
    // The count is pinned: adding or removing an intrinsic means changing this number too.
    ASSERT_EQ(54u, countSysCall);
    Intrinsics m;
    for (uint32_t i = 0; i < countSysCall; ++i)
    {
        // The last entry is not compared with its successor, whose name is null and would break
        // strcmp.
        if (i + 1 < countSysCall)
        {
            // Strictly less, so duplicate names fail as well. The order is by byte value, which
            // puts the capital K of the KSystem names before lower-case names such as "fabs".
            EXPECT_LT(strcmp(entrySysCall[i].pszName, entrySysCall[i + 1].pszName), 0);
        }
        const std::wstring name(entrySysCall[i].pszName, entrySysCall[i].pszName + strlen(entrySysCall[i].pszName));
        EXPECT_EQ(entrySysCall[i].pfnFunction, m.VM().ResolveNativeCall(name.c_str())) << entrySysCall[i].pszName;
    }
    // The array holds one entry more than countSysCall, and its null name marks the end.
    EXPECT_EQ(nullptr, entrySysCall[countSysCall].pszName);
}

// Each row is one call with the word expected in acc. The round and floor rows expect integers,
// not doubles: ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, and floor(-1.5)
// gives -2 as a 64-bit integer. The fabs row with only the sign bit set is -0.0, which must become
// plain 0.
TEST(Intrinsics, SimpleCallsTable)
{
    const double kPi = 3.14159265358979323846;
    const struct
    {
        const char *pszName;
        std::vector<uint64_t> arguments;
        uint64_t nAcc;
    } rows[] = {
        {"fabs", {D(-2.5)}, D(2.5)},
        {"fabs", {0x8000000000000000ull}, 0},
        {"log", {D(std::exp(1.0))}, D(1.0)},
        {"log10", {D(1000.0)}, D(3.0)},
        {"pow", {D(2.0), D(10.0)}, D(1024.0)},
        {"sqrt", {D(2.25)}, D(1.5)},
        {"sin", {D(0.0)}, D(0.0)},
        {"cos", {D(0.0)}, D(1.0)},
        {"tan", {D(0.0)}, D(0.0)},
        {"asin", {D(1.0)}, D(kPi / 2)},
        {"acos", {D(1.0)}, D(0.0)},
        {"atan", {D(1.0)}, D(kPi / 4)},
        {"atan2", {D(1.0), D(-1.0)}, D(3 * kPi / 4)},
        {"round", {D(2.5)}, 2},
        {"round", {D(3.5)}, 4},
        {"round", {D(-2.5)}, static_cast<uint64_t>(-2)},
        {"floor", {D(-1.5)}, static_cast<uint64_t>(-2)},
        {"floor", {D(7.9)}, 7},
        {"KSystem::GetCPUFamily", {}, 0},
        {"KSystem::GetCPUFeatures", {}, KSystem::DetectProcessorFeatures()},
        {"KSystem::GetLogicalProcessorCount", {}, KSystem::GetLogicalProcessorCount()},
        {"KSystem::GetPerformanceFrequency", {}, static_cast<uint64_t>(KSystem::GetPerformanceFrequency())},
    };
    Intrinsics m;
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.pszName);
        // A marker left from before the call, so a native that fails to write acc cannot pass on
        // the previous row's result.
        m.Reg(registerAcc) = 0xBAD;
        EXPECT_EQ(nullptr, m.Invoke(row.pszName, row.arguments));
        // These names give integers or an exact bit pattern and are compared word for word. The
        // remaining functions may differ in the last bits between math libraries, so they are
        // compared as doubles within 1e-12.
        if (std::strncmp(row.pszName, "KSystem::", 9) == 0 || std::strcmp(row.pszName, "round") == 0 ||
            std::strcmp(row.pszName, "floor") == 0 || std::strcmp(row.pszName, "fabs") == 0)
            EXPECT_EQ(row.nAcc, m.Acc());
        else
            EXPECT_NEAR(R(row.nAcc), R(m.Acc()), 1e-12);
    }
    // Kept out of the table because NaN is near to nothing, itself included, and EXPECT_NEAR would
    // fail.
    EXPECT_EQ(nullptr, m.Invoke("sqrt", {D(-1.0)}));
    EXPECT_TRUE(std::isnan(R(m.Acc())));
    // Intrinsics without effect leave acc alone.
    for (const char *pszName : {"KSystem::Assert", "KSystem::SetMemoryAllocationMode", "free", "KSystem::Trace"})
    {
        m.Reg(registerAcc) = 0x1234;
        // Three zero slots are enough for the four names, which read different numbers of
        // arguments. For Trace the format address is then 0.
        EXPECT_EQ(nullptr, m.Invoke(pszName, {0, 0, 0}));
        EXPECT_EQ(0x1234u, m.Acc()) << pszName;
    }
    // The clock is read before and after the call, so the result can be bounded without assuming
    // how long the call takes.
    const uint64_t nBefore = KSystem::GetMilliseconds();
    EXPECT_EQ(nullptr, m.Invoke("KSystem::CurrentMilliSec", {}));
    EXPECT_GE(m.Acc(), nBefore);
    EXPECT_LE(m.Acc(), KSystem::GetMilliseconds());
    EXPECT_EQ(0x3Au, KSystem::DetectProcessorFeatures() & 0x3A) << "the test host has SSE3";
}

TEST(Intrinsics, MemoryAndObjects)
{
    BoxCapture boxes;
    Intrinsics m;
    for (int i = 0; i < 16; ++i)
        m.Data()[i] = static_cast<uint8_t>(i);
    // Source and target overlap. A plain forward byte copy would read bytes it had already
    // overwritten and leave 0, 1, 2, 3 at offsets 8 to 11 instead of 4, 5, 6, 7.
    EXPECT_EQ(nullptr, m.Invoke("memmove", {m.DataAddress(4), m.DataAddress(0), 8}));
    EXPECT_EQ(m.DataAddress(4), m.Acc());
    const uint8_t moved[12] = {0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(0, memcmp(moved, m.Data(), 12));
    // Eight bytes from offset 250 do not fit in the data block, and the failure shows as acc 0,
    // not as an error text.
    EXPECT_EQ(nullptr, m.Invoke("memmove", {m.DataAddress(250), m.DataAddress(0), 8}));
    EXPECT_EQ(0u, m.Acc());
    // Only the low byte of the fill value counts: 0x1AB writes 0xAB. Offset 3, just past the
    // count, must keep its old 3.
    EXPECT_EQ(nullptr, m.Invoke("memset", {m.DataAddress(0), 0x1AB, 3}));
    EXPECT_EQ(m.DataAddress(0), m.Acc());
    EXPECT_EQ(0xAB, m.Data()[2]);
    EXPECT_EQ(3, m.Data()[3]);
    EXPECT_EQ(nullptr, m.Invoke("memset", {kUnmapped, 0, 3}));
    EXPECT_EQ(0u, m.Acc());

    EXPECT_EQ(nullptr, m.Invoke("malloc", {100}));
    const uint64_t nBlock = m.Acc();
    // The top byte of the address tells the kinds of memory apart: 7 for malloc and object_new, 8
    // for the shared variants.
    EXPECT_EQ(7u, static_cast<uint32_t>(nBlock >> 56));
    // MapAddress takes the offset first and the handle second, the reverse of their order in the
    // 64-bit address.
    ASSERT_NE(nullptr, m.Shell().MapAddress(static_cast<uint32_t>(nBlock), static_cast<uint32_t>(nBlock >> 32), 100));
    // Within the small-block limit the block stays in its heap buffer.
    EXPECT_EQ(nullptr, m.Invoke("realloc", {nBlock, 300}));
    const uint64_t nGrown = m.Acc();
    // Only the handle half is compared, as the block may move within its buffer. From here on
    // nGrown is the valid address, not nBlock.
    EXPECT_EQ(nBlock >> 32, nGrown >> 32);
    EXPECT_NE(nullptr, m.Shell().MapAddress(static_cast<uint32_t>(nGrown), static_cast<uint32_t>(nGrown >> 32), 300));
    // Its heap buffer held no other block: freeing it removes the heap.
    EXPECT_EQ(nullptr, m.Invoke("free", {nGrown}));
    EXPECT_EQ(nullptr, m.Shell().MapAddress(0, static_cast<uint32_t>(nGrown >> 32), 1));
    EXPECT_EQ(nullptr, m.Invoke("shared_malloc", {8}));
    EXPECT_EQ(8u, static_cast<uint32_t>(m.Acc() >> 56));
    // Address 0 makes realloc a plain allocation, as in C.
    EXPECT_EQ(nullptr, m.Invoke("realloc", {0, 16}));
    EXPECT_NE(0u, m.Acc());
    // A failed allocation registers nothing.
    EXPECT_EQ(nullptr, m.Invoke("malloc", {0xFFFFFFF0u}));
    EXPECT_EQ(0u, m.Acc());
    ThreadObject *pThread = m.VM().GetMainThread();
    ASSERT_NE(nullptr, pThread);
    // The handle here belongs to a living object, unlike kUnmapped below, so the refusal depends
    // on the kind of object and not on a failed look-up.
    EXPECT_EQ(nullptr, m.Invoke("realloc", {static_cast<uint64_t>(pThread->GetHandle()) << 32, 16}));
    EXPECT_EQ(0u, m.Acc()) << "a thread's stack is not VM memory";
    EXPECT_EQ(nullptr, m.Invoke("realloc", {kUnmapped, 16}));
    EXPECT_EQ(0u, m.Acc());

    const int nClass = m.VM().RegisterClass(L"KSystem::Buffer");
    // object_new takes the class index that RegisterClass returned, not a name.
    EXPECT_EQ(nullptr, m.Invoke("object_new", {static_cast<uint64_t>(nClass)}));
    const uint64_t nObject = m.Acc();
    EXPECT_EQ(7u, static_cast<uint32_t>(nObject >> 56));
    Object *pObject = m.VM().LookupObject(static_cast<uint32_t>(nObject >> 32));
    ASSERT_NE(nullptr, pObject);
    EXPECT_STREQ(L"KSystem::Buffer", pObject->GetVMClassName());
    EXPECT_EQ(nullptr, m.Invoke("object_shared_new", {static_cast<uint64_t>(nClass)}));
    EXPECT_EQ(8u, static_cast<uint32_t>(m.Acc() >> 56));
    EXPECT_EQ(nullptr, m.Invoke("object_delete", {nObject}));
    EXPECT_EQ(nullptr, m.VM().LookupObject(static_cast<uint32_t>(nObject >> 32)));
    // Deleting the same address again finds no object and still returns without an error text.
    EXPECT_EQ(nullptr, m.Invoke("object_delete", {nObject}));
    // Registering an unknown name does give an index; the failure comes only when an object of
    // that class is to be made, and then as an error text.
    EXPECT_STREQ(L"object の生成に失敗しました",
                 m.Invoke("object_new", {static_cast<uint64_t>(m.VM().RegisterClass(L"No::Such"))}));
}

TEST(Intrinsics, FormattedPrint)
{
    Intrinsics m;
    const uint64_t nFormat = m.Text(L"%d-%s!");
    const uint64_t nWord = m.Text(L"ab");
    m.Reg(registerAcc) = 0;
    // The slots are buffer, capacity in 16-bit units, format, then one 8-byte slot for each value.
    // "7-ab!" has 5 units, and acc returns that length without the terminator.
    EXPECT_EQ(nullptr, m.Invoke("sprintf_s", {m.DataAddress(0), 64, nFormat, 7, nWord}));
    EXPECT_EQ(5u, m.Acc());
    EXPECT_EQ(std::wstring(L"7-ab!\0", 6), m.DataText(0, 6));
    // Capacity equal to the length: no terminator, the capacity returned.
    memset(m.Data(), 0x55, 32);
    EXPECT_EQ(nullptr, m.Invoke("sprintf_s", {m.DataAddress(0), 5, nFormat, 7, nWord}));
    EXPECT_EQ(5u, m.Acc());
    EXPECT_EQ(L"7-ab!", m.DataText(0, 5));
    // Five units fill bytes 0 to 9, so byte 10 shows whether a terminator was written past the
    // capacity.
    EXPECT_EQ(0x55, m.Data()[10]);
    // With too little room acc returns the capacity, 3, and not the full length of 5.
    EXPECT_EQ(nullptr, m.Invoke("sprintf_s", {m.DataAddress(0), 3, nFormat, 7, nWord}));
    EXPECT_EQ(3u, m.Acc());
    // An unmapped buffer (or one too short for what is copied) gets nothing.
    EXPECT_EQ(nullptr, m.Invoke("sprintf_s", {kUnmapped, 64, nFormat, 7, nWord}));
    EXPECT_EQ(5u, m.Acc());
    EXPECT_EQ(nullptr, m.Invoke("sprintf_s", {m.DataAddress(250), 64, nFormat, 7, nWord}));
    EXPECT_EQ(5u, m.Acc());
    // An unreadable format gives all ones in acc, whereas an unusable buffer above still gave the
    // text's length.
    EXPECT_EQ(nullptr, m.Invoke("sprintf_s", {m.DataAddress(0), 64, kUnmapped, 7}));
    EXPECT_EQ(~0ull, m.Acc());

    // vsprintf_s takes its arguments from an array in VM memory.
    uint64_t values[2] = {12, nWord};
    memcpy(m.Data() + 128, values, 16);
    EXPECT_EQ(nullptr, m.Invoke("vsprintf_s", {m.DataAddress(0), 64, nFormat, m.DataAddress(128)}));
    EXPECT_EQ(L"12-ab!", m.DataText(0, 6));
    // An array that does not map at all fails with all ones. This differs from an array that
    // starts inside a block and runs out, tested next.
    EXPECT_EQ(nullptr, m.Invoke("vsprintf_s", {m.DataAddress(0), 64, nFormat, kUnmapped}));
    EXPECT_EQ(~0ull, m.Acc());
    // Past the array's block the arguments read as 0 and "(null)".
    uint64_t last = 3;
    // Only the block's last word is an argument: %d takes 3 and %s finds nothing, giving the nine
    // units "3-(null)!".
    memcpy(m.Data() + ShellMachine::DataLength - 8, &last, 8);
    EXPECT_EQ(nullptr,
              m.Invoke("vsprintf_s", {m.DataAddress(0), 64, nFormat, m.DataAddress(ShellMachine::DataLength - 8)}));
    EXPECT_EQ(L"3-(null)!", m.DataText(0, 9));

    TraceRecorder trace;
    EXPECT_EQ(nullptr, m.Invoke("KSystem::Trace", {m.Text(L"trace %d %s\n"), 99, nWord}));
    EXPECT_EQ("trace 99 ab\n", trace.Text());
}

TEST(Intrinsics, TextsStopAtTheirBlockEnd)
{
    // Guarded blocks of eight units (their whole capacity): a read past a
    // text's block would fault.
    qvxxs_test::GuardPageScope guard;
    BoxCapture boxes;
    boxes.answer = 6; // IDYES
    Intrinsics m;
    const uint64_t nText = m.Text(L"abcdefgh", false);
    const uint64_t nCaption = m.Text(L"captions", false);
    EXPECT_EQ(nullptr, m.Invoke("KSystem::MessageBox", {nText, nCaption, 2, 0}));
    // The answer set above is the Windows button code; the native must translate it to the KSystem
    // result before storing it in acc.
    EXPECT_EQ(static_cast<uint64_t>(KSystem::resultYes), m.Acc());
    ASSERT_EQ(1u, boxes.texts.size());
    EXPECT_EQ(L"abcdefgh", boxes.texts[0]);
    EXPECT_EQ(L"captions", boxes.captions[0]);
    EXPECT_EQ(nullptr, boxes.owners[0]);

    TraceRecorder trace;
    // The format itself fills its eight units exactly. Only the first %s has an argument, so the
    // other two print "(null)".
    EXPECT_EQ(nullptr, m.Invoke("KSystem::Trace", {m.Text(L"[%s]%s%s", false), nText}));
    EXPECT_EQ("[abcdefgh](null)(null)", trace.Text());
    EXPECT_EQ(nullptr, m.Invoke("sprintf_s", {m.DataAddress(0), 64, m.Text(L"%s%s%s%s", false), nText, nCaption}));
    // 8 + 8 units of text and twice the 6 units of "(null)" make 28.
    EXPECT_EQ(L"abcdefghcaptions(null)(null)", m.DataText(0, 28));

    // With XP at 0 there is no exception frame to go to, so the throw ends in a returned text.
    m.Reg(registerXP) = 0;
    const wchar_t *pwszText = m.Invoke("throw_exception", {0x80000000u, nText, 0, 0});
    ASSERT_NE(nullptr, pwszText);
    EXPECT_STREQ(L"abcdefgh", pwszText);
    // Register 144 receives the thrown code sign-extended from 32 bits: 0x80000000 becomes
    // 0xFFFFFFFF80000000.
    EXPECT_EQ(0xFFFFFFFF80000000ull, m.Reg(144));
    // Code 1 gives the general "unhandled exception" text although nText is readable. The next
    // line gets it with code 0x80000000 because the text does not map. The thrown text is returned
    // only when both fit.
    EXPECT_STREQ(L"処理されない例外がスローされました", m.Invoke("throw_exception", {1, nText, 0, 0}));
    EXPECT_STREQ(L"処理されない例外がスローされました", m.Invoke("throw_exception", {0x80000000u, kUnmapped, 0, 0}));
}

TEST(Intrinsics, ThrowThroughAFrameOnAnotherModule)
{
    BoxCapture boxes;
    ShellMachine m;
    // The push leaves r1 at the stack top, so 0x77 is the code and 0x88 the second argument. If
    // the throw came back here, acc would end as 1.
    ASSERT_TRUE(m.Load(".function thrower\n"
                       "  move r1,0x77\n"
                       "  move r2,0x88\n"
                       "  push r1,2\n"
                       "  .native throw_exception\n"
                       "  move acc,1\n"
                       "  ret\n"
                       ".end\n"));
    // The handler finds the code in r144 and the second argument in r145. It drops the 16 bytes
    // thrower pushed, so that its ret uses thrower's return address and ends the outer call.
    ASSERT_TRUE(m.Load(".function catcher\n"
                       "  move acc,r145\n"
                       "  add acc,r144\n"
                       "  add.sp 16\n"
                       "  ret\n"
                       ".end\n"));
    // Index 1 is the module loaded second, so control has to pass from the thrower's module to
    // another one.
    uint64_t nHandler = m.Function("catcher", 1);
    // The first word of a frame is the handler's address, and XP points at the frame. Here the
    // frame lies in the data block instead of on the stack.
    memcpy(m.Data(), &nHandler, 8);
    m.Reg(registerXP) = m.DataAddress(0);
    EXPECT_EQ(nullptr, m.Call("thrower"));
    // 0x77 + 0x88 = 0xFF shows that the handler ran and received both values.
    EXPECT_EQ(0xFFu, m.Reg(registerAcc));
    EXPECT_TRUE(boxes.texts.empty());
}

TEST(Intrinsics, ThrowWithoutFrameEndsTheCallWithItsText)
{
    BoxCapture boxes;
    ShellMachine m;
    // At entry the return address is at sp, so the call's first argument, the text address, is at
    // sp+8.
    ASSERT_TRUE(m.Load(".function thrower\n"
                       "  load.64 r2,[sp+8]\n"
                       "  move r1,0xFFFFFFFF80000000\n"
                       "  push r1,2\n"
                       "  .native throw_exception\n"
                       "  add.sp 16\n"
                       "  ret\n"
                       ".end\n"));
    BufferObject *pText = new BufferObject;
    // Twelve bytes are the six units of "thrown" with no terminator, so the length must come from
    // the block.
    pText->Allocate(12, 0);
    memcpy(pText->GetData(), L"thrown", 12);
    const Address text = m.VM().AddObject(pText, 0);
    m.Reg(registerXP) = 0;
    EXPECT_STREQ(L"thrown", m.Call("thrower", {static_cast<uint64_t>(text.nHandle) << 32}));
    ASSERT_EQ(1u, boxes.texts.size());
    // The box shows the thrown text on a line of its own, followed by an empty line, within a
    // longer message.
    EXPECT_NE(std::wstring::npos, boxes.texts[0].find(L")\nthrown\n\n"));
}

TEST(Intrinsics, AtomicOperations)
{
    Intrinsics m;
    uint64_t nWord = 5;
    memcpy(m.Data() + 8, &nWord, 8);
    // The rows depend on their order, each working on the word the one before left: 5, 9, 12, 10,
    // 15, 6, 5. Xchg returns the old word in acc, the others the new one.
    const struct
    {
        const char *pszName;
        uint64_t nValue;
        uint64_t nAcc;
        uint64_t nWord;
    } rows[] = {
        {"KSystem::AtomicXchg", 9, 5, 9}, {"KSystem::AtomicAdd", 3, 12, 12}, {"KSystem::AtomicSub", 2, 10, 10},
        {"KSystem::AtomicOr", 5, 15, 15}, {"KSystem::AtomicAnd", 6, 6, 6},   {"KSystem::AtomicXor", 3, 5, 5},
    };
    for (const auto &row : rows)
    {
        EXPECT_EQ(nullptr, m.Invoke(row.pszName, {m.DataAddress(8), row.nValue}));
        EXPECT_EQ(row.nAcc, m.Acc()) << row.pszName;
        memcpy(&nWord, m.Data() + 8, 8);
        EXPECT_EQ(row.nWord, nWord) << row.pszName;
    }
    EXPECT_EQ(nullptr, m.Invoke("KSystem::AtomicXchg", {kUnmapped, 9}));
    EXPECT_EQ(0u, m.Acc());
    // Only four bytes are left at this address, too few for the 8-byte word, so the call gives 0
    // like an unmapped address.
    EXPECT_EQ(nullptr, m.Invoke("KSystem::AtomicXchg", {m.DataAddress(ShellMachine::DataLength - 4), 9}));
    EXPECT_EQ(0u, m.Acc());

    // Eight threads adding to one word.  Each add takes and gives back the
    // global lock (two event calls to the Wine server, about 1 ms in the
    // emulated test machine), so the count per thread is kept small.
    memset(m.Data() + 8, 0, 8);
    const int kAdds = 1000;
    NativeFunction pfnAdd = m.VM().ResolveNativeCall(L"KSystem::AtomicAdd");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each thread needs a context of its own, with only the VM set; the arguments come
            // from a local array, so no VM stack is involved.
            Context context;
            context.m_pVM = &m.VM();
            uint64_t arguments[2] = {m.DataAddress(8), 1};
            for (int i = 0; i < kAdds; ++i)
                pfnAdd(&context, arguments);
        });
    for (std::thread &thread : threads)
        thread.join();
    memcpy(&nWord, m.Data() + 8, 8);
    // A single lost update would leave the sum below 8000.
    EXPECT_EQ(8u * kAdds, nWord);
}

// A data object another thread removed while the caller was in a native
// (neither waits for the other, and the removal clears no other context's
// caches) is not reached through the record of it the caller's cache kept
// from before: here it stays alive through a use of the test's own.
TEST(Intrinsics, AtomicsReachNoObjectRemovedMeanwhile)
{
    Intrinsics m;
    BufferObject *pObject = new BufferObject;
    ASSERT_EQ(0, pObject->Allocate(16, 0));
    memset(pObject->GetData(), 0, 16);
    const uint32_t nHandle = m.VM().AddObject(pObject, 0).nHandle;
    ASSERT_NE(0u, nHandle);
    // Keeps the object's memory valid after the removal, so the test can still read the word
    // below.
    pObject->AcquireUse();
    const uint64_t nAddress = static_cast<uint64_t>(nHandle) << 32 | 8;
    EXPECT_EQ(nullptr, m.Invoke("KSystem::AtomicAdd", {nAddress, 1}));
    EXPECT_EQ(1u, m.Acc());
    // Joined at once: the removal is complete before the next call, but was made on another thread
    // and without this machine's context.
    std::thread([&] { m.VM().RemoveDataObject(nHandle, nullptr); }).join();
    EXPECT_EQ(nullptr, m.Invoke("KSystem::AtomicAdd", {nAddress, 1}));
    EXPECT_EQ(0u, m.Acc());
    uint64_t nWord;
    memcpy(&nWord, pObject->GetData() + 8, 8);
    EXPECT_EQ(1u, nWord) << "the removed object was changed";
    // Comes last, because the object may be freed once this use is gone.
    pObject->DropUse();
}

TEST(Intrinsics, SystemLocks)
{
    Intrinsics m;
    // In a finished context LockSystem returns 2 without taking the lock.
    m.Shell().m_nRunState = runFinished;
    EXPECT_EQ(nullptr, m.Invoke("KSystem::LockSystem", {0}));
    EXPECT_EQ(2u, m.Acc());
    m.Shell().m_nRunState = runRunning;

    // The handshake with the holder thread: 1 means it has the lock, 2 tells it to let go. A
    // second thread is needed, as the lock can be taken again by the thread that owns it.
    std::atomic<int> nStep(0);
    std::thread holder([&] {
        KSystem::LockGlobalMutex(-1);
        nStep = 1;
        while (nStep != 2)
            KSystem::Sleep(1);
        // Holds the lock a little longer after the signal, so the unlimited LockSystem below is
        // likely to start while it is taken and has to wait.
        KSystem::Sleep(50);
        KSystem::UnlockGlobalMutex();
    });
    while (nStep != 1)
        KSystem::Sleep(1);
    // While another thread holds the lock, a wait of 0 and one of 25 both end with 4 in acc.
    EXPECT_EQ(nullptr, m.Invoke("KSystem::LockSystem", {0}));
    EXPECT_EQ(4u, m.Acc());
    EXPECT_EQ(nullptr, m.Invoke("KSystem::LockSystem", {25}));
    EXPECT_EQ(4u, m.Acc());
    nStep = 2;
    EXPECT_EQ(nullptr, m.Invoke("KSystem::LockSystem", {~0ull}));
    EXPECT_EQ(0u, m.Acc());
    holder.join();
    // The second lock on this thread, so UnlockAllSystem has two to release and returns that
    // count.
    EXPECT_EQ(nullptr, m.Invoke("KSystem::LockSystem", {~0ull}));
    EXPECT_EQ(nullptr, m.Invoke("KSystem::UnlockAllSystem", {}));
    EXPECT_EQ(2u, m.Acc());
    EXPECT_EQ(0, KSystem::GetGlobalMutexLockCount());
    EXPECT_EQ(nullptr, m.Invoke("KSystem::LockSystem", {~0ull}));
    EXPECT_EQ(nullptr, m.Invoke("KSystem::UnlockSystem", {}));
    EXPECT_EQ(0u, m.Acc());
    EXPECT_EQ(0, KSystem::GetGlobalMutexLockCount());

    // A QuickUnlock of a thread that does not hold the lock changes nothing.
    EXPECT_EQ(nullptr, m.Invoke("KSystem::QuickLock", {}));
    EXPECT_EQ(nullptr, m.Invoke("KSystem::QuickLock", {}));
    std::thread stray([&] {
        Context context;
        uint64_t arguments[1] = {};
        // Called directly and not through Invoke, which would use the shell's stack from a second
        // thread.
        m.VM().ResolveNativeCall(L"KSystem::QuickUnlock")(&context, arguments);
    });
    stray.join();
    EXPECT_EQ(2, mutexQuickLock->GetLockCount());
    EXPECT_EQ(nullptr, m.Invoke("KSystem::QuickUnlock", {}));
    EXPECT_EQ(nullptr, m.Invoke("KSystem::QuickUnlock", {}));
    EXPECT_EQ(0, mutexQuickLock->GetLockCount());
}

TEST(Intrinsics, TimeAndPlatformRecords)
{
    Intrinsics m;
    // SleepFrame does not block: it records the state and the number of frames in the context.
    EXPECT_EQ(nullptr, m.Invoke("KSystem::SleepFrame", {3}));
    EXPECT_EQ(static_cast<uint32_t>(runWaitingFrames), m.Shell().m_nRunState);
    EXPECT_EQ(3, m.Shell().m_nWaitFrames);

    EXPECT_EQ(nullptr, m.Invoke("KSystem::GetMemoryStatus", {m.DataAddress(0)}));
    uint64_t nTotal, nAvail;
    memcpy(&nTotal, m.Data(), 8);
    memcpy(&nAvail, m.Data() + 8, 8);
    EXPECT_GT(nTotal, 0u);
    EXPECT_LE(nAvail, nTotal);
    // The 16 bytes left would hold the two words read above, but not the whole record, so the call
    // is refused with a text.
    EXPECT_STREQ(L"invalid pointer (KSystem::GetMemoryStatus)",
                 m.Invoke("KSystem::GetMemoryStatus", {m.DataAddress(ShellMachine::DataLength - 16)}));

    EXPECT_EQ(nullptr, m.Invoke("KSystem::CurrentLocalDate", {m.DataAddress(0)}));
    uint16_t nYear, nMonth;
    memcpy(&nYear, m.Data(), 2);
    memcpy(&nMonth, m.Data() + 2, 2);
    EXPECT_GE(nYear, 2020);
    EXPECT_TRUE(nMonth >= 1 && nMonth <= 12);
    EXPECT_STREQ(L"invalid pointer (KSystem::CurrentLocalDate)", m.Invoke("KSystem::CurrentLocalDate", {kUnmapped}));

    wchar_t wszZone[128] = {};
    // The platform's own answer is the expected value, so the test holds in any time zone.
    const int nBias = KSystem::QueryTimeZone(wszZone, 128);
    memset(m.Data(), 0x55, 128);
    EXPECT_EQ(nullptr, m.Invoke("KSystem::DifferenceInLocalTime", {m.DataAddress(0), 64}));
    // The cast through int64_t extends the sign: a bias of -540 is expected as 0xFFFFFFFFFFFFFDE4.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<int64_t>(nBias)), m.Acc());
    EXPECT_EQ(std::wstring(wszZone), std::wstring(reinterpret_cast<const wchar_t *>(m.Data())));
    // A buffer whose capacity does not map gets nothing.
    memset(m.Data(), 0x55, 8);
    // The capacity counts 16-bit units, so DataLength of them need twice the bytes the block has.
    EXPECT_EQ(nullptr, m.Invoke("KSystem::DifferenceInLocalTime", {m.DataAddress(0), ShellMachine::DataLength}));
    EXPECT_EQ(0x55, m.Data()[0]);

    // -1 runs without an environment, 0 with one whose JIT compiler is off, 1 with it on.
    for (int nJit : {-1, 0, 1})
    {
        SCOPED_TRACE(nJit);
        KSystem::KEnvironment *pEnvironment = nullptr;
        if (nJit >= 0)
        {
            pEnvironment = new KSystem::KEnvironment;
            pEnvironment->EnableKovara2JITCompiler(nJit == 1);
        }
        m.VM().SetEnvironment(pEnvironment);
        // The fill pattern shows which words of the record the native leaves unwritten.
        memset(m.Data(), 0xEE, 32);
        EXPECT_EQ(nullptr, m.Invoke("KSystem::GetPlatformInformation", {m.DataAddress(0)}));
        uint32_t words[8];
        memcpy(words, m.Data(), 32);
        KSystem::PLATFORM_INFORMATION info = {};
        KSystem::GetPlatformInformation(&info);
        EXPECT_EQ(0u, words[0]);
        EXPECT_EQ(info.m_dwPlatform, words[1]);
        EXPECT_EQ(info.m_dwVersion, words[2]);
        EXPECT_EQ(32u, words[3]);
        const uint32_t nFlags = (KSystem::DetectProcessorFeatures() & 0x10) != 0 ? 0x73 : 0x11;
        // Word 4 is written only when the JIT compiler is on. Otherwise it keeps the fill pattern,
        // so a caller must set it beforehand.
        EXPECT_EQ(nJit == 1 ? nFlags : 0xEEEEEEEEu, words[4]);
        for (int i = 5; i < 8; ++i)
            EXPECT_EQ(0xEEEEEEEEu, words[i]);
        // The environment is detached before it is deleted, so the VM does not keep a pointer to
        // freed memory.
        m.VM().SetEnvironment(nullptr);
        delete pEnvironment;
    }
    EXPECT_STREQ(L"invalid pointer (KSystem::GetPlatformInformation)",
                 m.Invoke("KSystem::GetPlatformInformation", {kUnmapped}));
}

TEST(Intrinsics, ModuleExportFunction)
{
    Intrinsics m;
    ASSERT_TRUE(m.Load(".function first\n  ret\n.end\n"));
    ASSERT_TRUE(m.Load(".function second\n  ret\n.end\n"));
    // "second" is exported by the module loaded second, so the search must go beyond the first
    // module.
    EXPECT_EQ(nullptr, m.Invoke("KSystem::GetModuleExportFunction", {m.Text(L"second"), 0}));
    EXPECT_EQ(m.Function("second", 1), m.Acc());
    EXPECT_EQ(nullptr, m.Invoke("KSystem::GetModuleExportFunction", {m.Text(L"third"), 0}));
    EXPECT_EQ(0u, m.Acc());
    // A value other than 0, so the 0 expected below must come from the call itself.
    m.Reg(registerAcc) = 5;
    EXPECT_EQ(nullptr, m.Invoke("KSystem::GetModuleExportFunction", {kUnmapped, 0}));
    EXPECT_EQ(0u, m.Acc());
}

} // namespace

namespace {

TEST(Intrinsics, ArgumentsStopAtTheStackEnd)
{
    // The stack in a guarded block: memmove's three slots past the one
    // slot above sp would be read from beyond it.
    qvxxs_test::GuardPageScope guard;
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function f\n  move acc,7\n  .native memmove\n  ret\n.end\n"));
    EXPECT_EQ(nullptr, m.Call("f"));
    // The 7 set before the call must be replaced by memmove's failure result, 0, which shows that
    // the native ran and refused its arguments.
    EXPECT_EQ(0u, m.Reg(registerAcc));
}

} // namespace
