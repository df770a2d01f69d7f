// The unhandled-exception report: the dump in the trace, the call trace
// walked over frames with the push r9 prologue, argument formatting, object
// descriptions with hex dumps, the box and the handler that takes it over.
#include <gtest/gtest.h>

#include "support/test_natives.h"

#include <cstring>
#include <string>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;
using qvxxs_test::BoxCapture;
using qvxxs_test::ShellMachine;
using qvxxs_test::TraceRecorder;

namespace {

// f0 calls f1 with the argument 0, ..., f(n-1) calls fn with n-1; fn
// divides by zero.  Every function keeps bp with the push r9 prologue.
std::string Chain(int n)
{
    std::string text;
    // The bound is inclusive, so Chain(12) writes thirteen functions, f0 to f12, and only the last
    // one takes the dividing branch.
    for (int k = 0; k <= n; ++k)
    {
        // The number goes into both the .function name and the label, and the k + 1 in the call
        // below has to match the next label.
        text += ".function f" + std::to_string(k) + "\nf" + std::to_string(k) + ":\n  push r9,1\n  move bp,sp\n";
        if (k < n)
            text +=
                "  move r1," + std::to_string(k) + "\n  push r1\n  call f" + std::to_string(k + 1) + "\n  add.sp 8\n";
        else
            text += "  move r2,0\n  div r1,r2\n";
        // The caller has already dropped its 8-byte argument with add.sp 8, so this pop meets the
        // r9 saved by the prologue.
        text += "  pop r9,1\n  ret\n.end\n";
    }
    return text;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". A leading "\n" in the part ties a match to the start of a line.
size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The same count for the box text, which is wide while the trace is narrow.
size_t Count(const std::wstring &text, const std::wstring &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Copies by length instead of stopping at a zero, and gives gtest a type it compares by content
// with a wide literal.
std::wstring W(const KSystem::KString &str)
{
    return std::wstring(str.GetBuffer(), str.GetLength());
}

TEST(ExceptionReport, TwelveFramesInTheTraceAndEightInTheBox)
{
    BoxCapture boxes;
    TraceRecorder trace;
    ShellMachine m;
    std::string error;
    ASSERT_TRUE(m.Load(Chain(12), &error)) << error;
    EXPECT_STREQ(L"ゼロ除算例外が発生しました", m.Call("f0"));
    const std::string text = trace.Text();
    // Position 0, not just a match somewhere: the dump has to open the trace.
    EXPECT_EQ(0u, text.find("unhandle exception error\n"));
    EXPECT_EQ(1u, Count(text, "\ncall trace;\n"));
    char ip[32];
    // The address is read back from the shell after the call, so a change to the instructions in
    // Chain needs no new constant here.
    snprintf(ip, sizeof(ip), "ip=%08X:%08X\n", m.Shell().GetIPHigh(), m.Shell().GetIPLow());
    EXPECT_EQ(1u, Count(text, ip));
    // 256 registers at four to a line make 64 lines, the first starting with r0 and the last
    // running from r252 to r255.
    EXPECT_EQ(64u, Count(text, "\nr")) << "64 register lines";
    EXPECT_EQ(1u, Count(text, " r255="));
    EXPECT_EQ(1u, Count(text, "\nr252=00000000:"));
    // f(k-1) pushes k - 1, so f1 shows 0 and f12 shows 11.
    for (int k = 1; k <= 12; ++k)
        EXPECT_EQ(1u, Count(text, "\nf" + std::to_string(k) + "( " + std::to_string(k - 1) + " ) at ")) << k;
    // The function entered from the host gets no line of its own, which leaves twelve frames for
    // thirteen functions.
    EXPECT_EQ(0u, Count(text, "\nf0("));
    char line[64];
    // The innermost frame carries the faulting address itself, the same pair as in the ip line
    // above.
    snprintf(line, sizeof(line), "\nf12( 11 ) at %08X:%08X\n", m.Shell().GetIPHigh(), m.Shell().GetIPLow());
    EXPECT_EQ(1u, Count(text, line));

    ASSERT_EQ(1u, boxes.texts.size());
    const std::wstring &box = boxes.texts[0];
    // The finished text is 60 characters plus the terminator, so 64 is a close fit; a longer
    // message needs a larger buffer here.
    wchar_t head[64];
    swprintf(head, 64, L"例外エラーが発生しました (%08X:%08X)\nゼロ除算例外が発生しました\n\ncall trace;\n",
             m.Shell().GetIPHigh(), m.Shell().GetIPLow());
    EXPECT_EQ(0u, box.find(head)) << std::string(box.begin(), box.end());
    // Eight frames counted from the innermost are f12 down to f5; f4 is the first one cut, and a
    // single "..." line stands for the rest.
    EXPECT_EQ(8u, Count(box, L" ) at "));
    EXPECT_NE(std::wstring::npos, box.find(L"f5( 4 ) at "));
    EXPECT_EQ(std::wstring::npos, box.find(L"f4( 3 )"));
    EXPECT_EQ(1u, Count(box, L"\n..."));
    EXPECT_EQ(L"Nolvix4 - Kovara2VM", boxes.captions[0]);
    EXPECT_EQ(nullptr, boxes.owners[0]);
    // The mask keeps the icon bits of the message box type and ignores the button bits below them.
    EXPECT_EQ(0x40u, boxes.types[0] & 0xF0) << "the information icon";
    EXPECT_EQ(static_cast<uint32_t>(runFinished), m.Shell().m_nRunState);
}

// loose has neither a .function record nor the prologue, so bp still holds inner's frame when the
// division faults. The first line of the trace is therefore inner, at the address loose would
// return to.
TEST(ExceptionReport, FaultOutsideAnyFunctionStartsAtTheReturnAddress)
{
    BoxCapture boxes;
    TraceRecorder trace;
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function outer\n  push r9,1\n  move bp,sp\n  call inner\n  pop r9,1\n  ret\n.end\n"
                       ".function inner\ninner:\n  push r9,1\n  move bp,sp\n  call loose\n  pop r9,1\n  ret\n.end\n"
                       "loose:\n  move r2,0\n  div r1,r2\n  ret\n"));
    EXPECT_NE(nullptr, m.Call("outer"));
    const std::string text = trace.Text();
    // inner was called without arguments, so nothing stands between the two spaces inside the
    // parentheses.
    EXPECT_EQ(1u, Count(text, "\ninner(  ) at "));
    EXPECT_EQ(0u, Count(text, "\nouter("));
    ASSERT_EQ(1u, boxes.texts.size());
    // The match ends at the colon, which leaves the low half, dependent on instruction sizes,
    // unpinned.
    EXPECT_NE(std::wstring::npos, boxes.texts[0].find(L"call trace;\ninner(  ) at 01000000:"));
}

// A VM whose table 0x3F answers the handle 0x3FF80000 (the high word of
// the double 1.5) with an object.
class DoubleHandleVM : public StandardVM
{
public:
    Object *LookupObject(ObjectHandle nHandle) override
    {
        // Every other handle, and this one while m_bAnswer is false, goes to the base lookup, so
        // one VM can format the same value both ways.
        return nHandle == 0x3FF80000u && m_bAnswer ? &m_object : StandardVM::LookupObject(nHandle);
    }
    bool m_bAnswer = false;
    BufferObject m_object;
};

// Values from -1000000 to 1000000 print in decimal. Beyond that come hex, with a minus sign for
// -2000000, and the high:low form once 32 bits are not enough, as for 0xFFFFFFFF7FFFFFFF.
TEST(ExceptionReport, FormatValue)
{
    DoubleHandleVM vm;
    uint64_t nHalf;
    const double rHalf = 1.5;
    memcpy(&nHalf, &rHalf, 8);
    const struct
    {
        uint64_t nValue;
        const wchar_t *pwszText;
    } rows[] = {
        {42, L"42"},
        {static_cast<uint64_t>(-5), L"-5"},
        {1000000, L"1000000"},
        {static_cast<uint64_t>(-1000000), L"-1000000"},
        {0x0000000100000010ull, L"0x00000001:00000010"},
        {nHalf, L"1.5"},
        {static_cast<uint64_t>(-2000000), L"-0x1E8480"},
        {0x80000000ull, L"0x80000000"},
        {1000001, L"0xF4241"},
        {0xFFFFFFFF7FFFFFFFull, L"0xFFFFFFFF:7FFFFFFF"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.pwszText, W(vm.FormatValue(row.nValue))) << std::hex << row.nValue;
    // With the handle now known, the object reading wins over the double, so 1.5 prints as an
    // address.
    vm.m_bAnswer = true;
    EXPECT_EQ(L"0x3FF80000:00000000", W(vm.FormatValue(nHalf)));

    FrameRecord record = {};
    EXPECT_EQ(L"", W(vm.FormatArguments(record)));
    record.arguments[0] = 42;
    record.arguments[1] = static_cast<uint64_t>(-5);
    record.nArguments = 2;
    EXPECT_EQ(L"42, -5", W(vm.FormatArguments(record)));
}

TEST(ExceptionReport, ThreadRegisterObjectIsDescribedWithItsBytes)
{
    BoxCapture boxes;
    TraceRecorder trace;
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function f\n  move r2,0\n  div r1,r2\n  ret\n.end\n"));
    for (uint32_t i = 0; i < ShellMachine::DataLength; ++i)
        m.Data()[i] = static_cast<uint8_t>(i);
    m.Reg(registerTP) = m.DataAddress(ShellMachine::DataLength - 40);
    EXPECT_NE(nullptr, m.Call("f"));
    char head[128];
    // The high half of the data address is the object's handle, so it appears both in the tp value
    // and after "Object #".
    snprintf(head, sizeof(head), "tp=%08X:000000D8\nObject #%08X : KSystem::Buffer; 00000000-00000100\n",
             static_cast<unsigned>(m.DataAddress() >> 32), static_cast<unsigned>(m.DataAddress() >> 32));
    const std::string text = trace.Text();
    EXPECT_EQ(1u, Count(text, head)) << text.substr(text.find("\ncall trace;"));
    EXPECT_EQ(1u, Count(text, "tp+00 : D8 D9 DA DB DC DD DE DF E0 E1 E2 E3 E4 E5 E6 E7\n"));
    EXPECT_EQ(1u, Count(text, "tp+02 : F8 F9 FA FB FC FD FE FF ?? ?? ?? ?? ?? ?? ?? ??\n"));
    EXPECT_EQ(1u, Count(text, "tp+03 : ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??\n"));
    ASSERT_EQ(1u, boxes.texts.size());
    EXPECT_NE(std::wstring::npos, boxes.texts[0].find(L"\ntp+01 : E8 E9 EA EB EC ED EE EF F0 F1 F2 F3 F4 F5 F6 F7\n"));

    KSystem::KString description;
    // No object answers to handle 5 here, so the call returns false and leaves the string empty.
    EXPECT_FALSE(m.VM().DescribeObjectRegister(description, L"r1", 0x0000000500000000ull));
    EXPECT_EQ(0, description.GetLength());
}

class Handled : public ExceptionHandler
{
public:
    bool OnUnhandledException(StandardVM *, Context *, const wchar_t *pwszText) override
    {
        // Copies the text, so the test can read it after the callback has returned.
        m_text = pwszText;
        // True claims the exception, which suppresses both the trace and the box.
        return true;
    }
    std::wstring m_text;
};

TEST(ExceptionReport, HandlerThatHandlesItLeavesNothing)
{
    BoxCapture boxes;
    TraceRecorder trace;
    ShellMachine m;
    Handled handler;
    m.VM().SetExceptionHandler(&handler);
    ASSERT_TRUE(m.Load(".function f\n  move r2,0\n  div r1,r2\n  ret\n.end\n"));
    EXPECT_NE(nullptr, m.Call("f"));
    EXPECT_EQ(L"ゼロ除算例外が発生しました", handler.m_text);
    EXPECT_EQ("", trace.Text());
    EXPECT_TRUE(boxes.texts.empty());
    // handler is declared after m and so destroyed before it; unregistering keeps the VM from
    // holding a pointer to a dead object.
    m.VM().SetExceptionHandler(nullptr);
}

} // namespace
