// Script parse errors through the debug tracer to an editor host, and value
// texts turned into typed editor calls.
#include <gtest/gtest.h>

#include "common/kovara/ksys_string_parser.h"
#include "tests/support/trace_capture.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_composition_editor_interface.h"
#include "threed/composer/k3d_scene_debug_tracer.h"

#include <string>
#include <vector>

#include "base/nsl_win32.h"

using namespace KovaraGL;

namespace {

// Turns each call into one string with a prefix for its kind, so the order of the calls and their
// arguments can be compared together.
class RecordingHost : public K3DSceneComposer::HostInterface
{
public:
    std::vector<std::wstring> calls;
    void ReportErrorAt(const wchar_t *pwszMessage, const wchar_t *pwszSource, int nLine,
                       const wchar_t *pwszLineText) override
    {
        // Message, source, line number and line text, separated by bars. The three texts are
        // appended to a std::wstring and so must not be null.
        calls.push_back(std::wstring(L"at:") + pwszMessage + L"|" + pwszSource + L"|" + std::to_wstring(nLine) + L"|" +
                        pwszLineText);
    }
    void OutputText(const wchar_t *pwszText) override { calls.push_back(std::wstring(L"text:") + pwszText); }
};

// Notes which typed setter was reached. Most setters record only their kind; the integer, bool and
// data ones add what the test compares.
class RecordingEditor : public K3DCompositionEditorInterface
{
public:
    std::vector<std::string> calls;
    void SetMatrixValue(uint32_t, uint32_t, uint32_t, const K3DMatrix &, uint32_t, uint32_t) override
    {
        calls.push_back("matrix");
    }
    void SetVectorValue(uint32_t, uint32_t, uint32_t, const K3DVector &, uint32_t, uint32_t) override
    {
        calls.push_back("vector");
    }
    void SetRealValue(uint32_t, uint32_t, uint32_t, double, uint32_t, uint32_t) override { calls.push_back("real"); }
    void SetIntegerValue(uint32_t a, uint32_t, uint32_t, int32_t value, uint32_t, uint32_t e) override
    {
        // The first and last argument words are added to the value, so "integer 42 1 5" shows that
        // the outer words of SetParameterText arrive in their places.
        calls.push_back("integer " + std::to_string(value) + " " + std::to_string(a) + " " + std::to_string(e));
    }
    void SetBoolValue(uint32_t, uint32_t, uint32_t, bool value, uint32_t, uint32_t) override
    {
        calls.push_back(value ? "bool true" : "bool false");
    }
    void SetTextValue(uint32_t, uint32_t, uint32_t, const wchar_t *, uint32_t, uint32_t) override
    {
        calls.push_back("text");
    }
    void ReservedValueSlot() override {}
    void SetDataValue(uint32_t, uint32_t, uint32_t, const void *, uint32_t nBytes, uint32_t, uint32_t) override
    {
        calls.push_back("data " + std::to_string(nBytes));
    }
};

} // namespace

TEST(ComposerReports, TracerSendsTheStructuredCallThenTheText)
{
    KSystem::KStringParser parser(L"a = 1;\nb = ;\n");
    parser.SetFileName(L"door.vn");
    parser.SeekToNextLine();
    parser.PassSpace();
    RecordingHost host;
    K3DSceneDebugTracer tracer(&host);
    tracer.OnError(&parser, L"bad");
    ASSERT_EQ(2u, host.calls.size());
    EXPECT_EQ(L"at:bad|door.vn|2|b = ;", host.calls[0]);
    // The text form repeats the message after "error:" and then gives file, line, column and the
    // line's text. Both positions count from 1.
    EXPECT_EQ(L"text:error:bad\ndoor.vn(2行 1桁):b = ;\n", host.calls[1]);

    // An empty line text: the structured call, then only the message line.
    KSystem::KStringParser empty(L"");
    RecordingHost quiet;
    K3DSceneDebugTracer second(&quiet);
    second.OnError(&empty, L"eof");
    ASSERT_EQ(2u, quiet.calls.size());
    EXPECT_EQ(L"text:error:eof\n", quiet.calls[1]);
    // A warning goes out without the "error:" prefix.
    second.OnWarning(&empty, L"note");
    EXPECT_EQ(L"text:note\n", quiet.calls.back());

    // With no host both calls must simply return.
    K3DSceneDebugTracer none(nullptr);
    none.OnError(&parser, L"ignored");
    none.OnWarning(&parser, L"ignored");
}

// Each row gives a type, a text and the one setter it must reach. Lists of numbers arrive as
// doubles: 16 numbers make 16 * 8 = 128 bytes, 4 make 32 and 2 make 16. Too few numbers, a word
// for an integer, "TRUE" in capitals and types outside the known ones are refused.
TEST(ComposerReports, ValueTextsBecomeTypedEditorCalls)
{
    struct Case
    {
        int type;
        const wchar_t *text;
        bool result;
        // Empty where the text is refused, as no call is expected then.
        const char *call;
    } cases[] = {
        {7, L"abc", false, ""},
        {7, L"42", true, "integer 42 1 5"},
        {0, L"1 0 0 0 1 0 0 0 1", true, "matrix"},
        {4, L"1 2", false, ""},
        {5, L"255 0 0", true, "vector"},
        {6, L"0.5", true, "real"},
        {8, L"true", true, "bool true"},
        {8, L"TRUE", false, ""},
        {11, L"pose", true, "text"},
        {13, L"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", true, "data 128"},
        {14, L"1 2 3 4", true, "data 32"},
        {15, L"1 2", true, "data 16"},
        {16, L"1", false, ""},
        {-1, L"1", false, ""},
    };
    for (const Case &c : cases)
    {
        RecordingEditor editor;
        EXPECT_EQ(c.result, editor.SetParameterText(1, 2, c.type, 3, c.text, 4, 5)) << c.type;
        // A refused text must not reach any setter, and an accepted one must reach exactly one.
        EXPECT_EQ(c.result ? 1u : 0u, editor.calls.size()) << c.type;
        // Guards the access below, since a failed expectation does not stop the test and the
        // vector may be empty.
        if (c.result && !editor.calls.empty())
        {
            EXPECT_EQ(c.call, editor.calls[0]);
        }
    }
}

// ReportError's lines reach the trace hook in the program's 8-bit texts:
// Shift-JIS bytes under code page 932.
TEST(ComposerReports, ReportErrorLinesAreShiftJisInTheTrace)
{
    // The expected bytes hold only under this code page, so the test is skipped elsewhere instead
    // of failing.
    if (::GetACP() != 932)
        GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 932";
    K3DCompositionManager manager;
    K3DSceneComposer composer(&manager);
    nolvix_test::TraceCapture trace;
    // Without a fourth text there is one line; with one, as in the next call, a second line
    // starting with ">>" follows.
    composer.ReportError(L"x", L"a.xml", 3, nullptr);
    composer.ReportError(L"不正", L"a.xml", 3, L"補足");
    EXPECT_EQ(trace.Text(), "a.xml(3):error:x\n"
                            "a.xml(3):error:\x95\x73\x90\xB3\n"
                            ">>\x95\xE2\x91\xAB\n");
}
