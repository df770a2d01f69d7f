// Parser error sinks: the tracer's one line per error, the logger's records
// with line, column and line text after each kind of line break, the user
// parameter kept per record, its trace lines, and the class information.
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string_parser.h"

#include "tests/kovara/parser_test_support.h"
#include "tests/kovara/startup_trace_support.h"

#include <gtest/gtest.h>
#include <string>

using KSystem::KParserErrorInterface;
using KSystem::KParserErrorLogger;
using KSystem::KParserErrorTracer;
using KSystem::KStringParser;
using ParserTestSupport::Text;
using StartupTest::SplitLines;
using StartupTest::TraceCapture;

namespace {

// The captured text is compared whole, so a warning that printed anything or an extra line after
// an error would fail the test.
TEST(ParserError, TracerPrintsErrorsOnly)
{
    KParserErrorTracer tracer;
    KStringParser parser(L"text");
    TraceCapture capture;
    tracer.OnWarning(&parser, L"ignored");
    EXPECT_EQ("", capture.Text());
    tracer.OnError(&parser, L"bad \u3042");
    // A null parser and a null message are both accepted: the line is still printed, with nothing
    // after the prefix.
    tracer.OnError(nullptr, nullptr);
    // The message arrives in the system code page (Shift-JIS here).
    EXPECT_EQ("parser error: bad \x82\xA0\nparser error: \n", capture.Text());
}

// A tracer with a name of its own, as the XML document has.
class KNamedTracer : public KParserErrorTracer
{
public:
    // The returned name becomes the start of the printed line, ahead of " error: ", so overriding
    // this one method changes the prefix without touching OnError.
    const char *GetParserName() const override { return "xml parser"; }
};

TEST(ParserError, LoggerRecordsPositions)
{
    struct Case
    {
        const wchar_t *pwszText;
        uint32_t nIndex;
        int nLine;
        int nColumn;
        const wchar_t *pwszLine;
    };
    const Case cases[] = {
        {L"one line", 0, 1, 1, L"one line"},
        {L"one line", 4, 1, 5, L"one line"},
        {L"a\r\nbc\r\n", 3, 2, 1, L"bc\r\n"},
        {L"a\rbc", 3, 2, 2, L"bc"},
        {L"a\nbc", 2, 2, 1, L"bc"},
        {L"ab\n", 3, 2, 1, L""},
        {L"", 0, 1, 1, L""},
    };
    // One logger serves all the cases, so records pile up and the newest is at count - 1. The
    // total after the loop shows that each report added exactly one.
    KParserErrorLogger logger;
    for (const Case &c : cases)
    {
        KStringParser parser(c.pwszText);
        parser.SeekIndex(c.nIndex);
        logger.OnError(&parser, L"message");
        const KParserErrorLogger::ErrorRecord *p = logger.GetErrorAt(logger.GetErrorCount() - 1);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.nLine, p->nLine) << Text(c.pwszText) << c.nIndex;
        EXPECT_EQ(c.nColumn, p->nColumn) << Text(c.pwszText) << c.nIndex;
        EXPECT_EQ(std::wstring(c.pwszLine), Text(p->strLineText)) << Text(c.pwszText);
        EXPECT_EQ(L"message", Text(p->strMessage));
        // No file name: an empty source name.
        EXPECT_EQ(L"", Text(p->strSourceName));
        // The report does not move the parser.
        EXPECT_EQ(c.nIndex, parser.GetIndex());
    }
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), logger.GetErrorCount());
    EXPECT_EQ(0u, logger.GetWarningCount());
    // An index equal to the count is already out of range, and -1 converts to the largest
    // uint32_t. Both give null, as does index 0 of the empty warning list.
    EXPECT_EQ(nullptr, logger.GetErrorAt(logger.GetErrorCount()));
    EXPECT_EQ(nullptr, logger.GetErrorAt((uint32_t)-1));
    EXPECT_EQ(nullptr, logger.GetWarningAt(0));
}

TEST(ParserError, LoggerKeepsUserParameterAndSource)
{
    KParserErrorLogger logger;
    KStringParser parser(L"x");
    parser.SetFileName(L"dir\\source.xml");
    logger.SetUserParam(7);
    logger.OnError(&parser, L"first");
    logger.OnWarning(&parser, L"careful");
    // The parameter is copied into a record when it is made. The first error and the warning
    // therefore keep 7, and only the second error gets 9.
    logger.SetUserParam(9);
    EXPECT_EQ(9, logger.GetUserParam());
    logger.OnError(&parser, L"second");
    ASSERT_EQ(2u, logger.GetErrorCount());
    ASSERT_EQ(1u, logger.GetWarningCount());
    EXPECT_EQ(7, logger.GetErrorAt(0)->nUserParam);
    EXPECT_EQ(9, logger.GetErrorAt(1)->nUserParam);
    EXPECT_EQ(7, logger.GetWarningAt(0)->nUserParam);
    EXPECT_EQ(L"dir\\source.xml", Text(logger.GetErrorAt(0)->strSourceName));
    EXPECT_EQ(L"careful", Text(logger.GetWarningAt(0)->strMessage));

    // Records of the caller's join the arrays and are the logger's.
    KParserErrorLogger::ErrorRecord *pRecord = new KParserErrorLogger::ErrorRecord;
    EXPECT_EQ(0, pRecord->nLine);
    pRecord->strMessage = L"added";
    // The return value is the index of the new record: two errors are already stored, so this one
    // is at 2, and the warning after it is at 1.
    EXPECT_EQ(2, logger.AddError(pRecord));
    EXPECT_EQ(1, logger.AddWarning(new KParserErrorLogger::ErrorRecord));
    EXPECT_EQ(L"added", Text(logger.GetErrorAt(2)->strMessage));

    logger.ClearAll();
    EXPECT_EQ(0u, logger.GetErrorCount());
    EXPECT_EQ(0u, logger.GetWarningCount());
    // With no parser there is no position, so the line stays 0, a value no real position has
    // because lines start at 1. The record is at index 0 again after the clear.
    logger.OnError(nullptr, L"no parser");
    EXPECT_EQ(0, logger.GetErrorAt(0)->nLine);
}

// Many errors on one long line keep the line's text only while the
// records' texts together stay within the allowance; every record keeps its
// line and column, and clearing the records frees the allowance.
TEST(ParserError, LoggerBoundsKeptLineText)
{
    const uint32_t nLine = 65536;
    const std::wstring text = L"first\n" + std::wstring(nLine, L'x');
    KStringParser parser(text.c_str());
    KParserErrorLogger logger;
    // The second pass repeats the first on the same logger. If ClearAll did not give the allowance
    // back, the first record of this pass would have no line text.
    for (int nPass = 0; nPass < 2; ++nPass)
    {
        // Enough records that keeping every line text would take about twice the allowance. If the
        // allowance held four such lines, this would make eight records.
        const uint32_t nRecords = 2 * KParserErrorLogger::MaxKeptLineText / nLine;
        uint64_t nKept = 0;
        for (uint32_t i = 0; i < nRecords; ++i)
        {
            parser.SeekIndex(6 + i);
            // Errors and warnings alternate because they share one allowance. With one allowance
            // for each kind, each half would fit its own and the total would exceed the limit
            // checked below.
            if (i % 2 == 0)
                logger.OnError(&parser, L"error");
            else
                logger.OnWarning(&parser, L"warning");
        }
        ASSERT_EQ(nRecords, logger.GetErrorCount() + logger.GetWarningCount());
        for (uint32_t i = 0; i < nRecords; ++i)
        {
            // Undoes the alternation: record 4 is error 2 and record 5 is warning 2.
            const KParserErrorLogger::ErrorRecord *p =
                i % 2 == 0 ? logger.GetErrorAt(i / 2) : logger.GetWarningAt(i / 2);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(2, p->nLine);
            EXPECT_EQ(static_cast<int>(i + 1), p->nColumn);
            const uint32_t nUnits = p->strLineText.GetLength();
            // A line text is kept whole or dropped, never cut short.
            EXPECT_TRUE(nUnits == 0 || nUnits == nLine) << nUnits;
            nKept += nUnits;
        }
        EXPECT_LE(nKept, KParserErrorLogger::MaxKeptLineText);
        // The first records keep the whole line.
        EXPECT_EQ(std::wstring(nLine, L'x'), Text(logger.GetErrorAt(0)->strLineText));
        logger.ClearAll();
    }
}

TEST(ParserError, LoggerTraceLines)
{
    KParserErrorLogger logger;
    KStringParser parser(L"ab\r\ncd");
    parser.SeekIndex(5);
    {
        // The inner scope ends this capture before the second one starts. The two quiet reports
        // print nothing but are still recorded, which is why the counts at the end are 2 and 2.
        TraceCapture capture;
        logger.OnError(&parser, L"quiet");
        logger.OnWarning(&parser, L"quiet");
        EXPECT_EQ("", capture.Text());
    }
    logger.EnableTrace();
    TraceCapture capture;
    logger.OnError(&parser, L"bad \u3044");
    logger.OnWarning(&parser, L"odd");
    const std::vector<std::string> lines = SplitLines(capture.Text());
    // An error traces two lines, message and position, but a warning only its message, so the two
    // reports give three lines.
    ASSERT_EQ(3u, lines.size()) << capture.Text();
    EXPECT_EQ("parser error: bad \x82\xA2", lines[0]);
    // The line and column in the engine's Japanese form, the line text last.
    EXPECT_EQ(std::string("(2") + "\x8D\x73" + " 2" + "\x8C\x85" + "):cd", lines[1]);
    EXPECT_EQ("parser warning: odd", lines[2]);
    EXPECT_EQ(2u, logger.GetErrorCount());
    EXPECT_EQ(2u, logger.GetWarningCount());
}

TEST(ParserError, NamesAndClassInformation)
{
    KNamedTracer named;
    TraceCapture capture;
    named.OnError(nullptr, L"m");
    EXPECT_EQ("xml parser error: m\n", capture.Text());

    KParserErrorTracer tracer;
    KParserErrorLogger logger;
    EXPECT_STREQ("parser", logger.GetParserName());
    EXPECT_STREQ("KSystem::KParserErrorTracer", tracer.GetClassName());
    EXPECT_STREQ("KSystem::KParserErrorLogger", logger.GetClassName());
    EXPECT_EQ(&KParserErrorTracer::m_RuntimeClass, tracer.GetRuntimeClass());
    // The base links run from logger to tracer to interface and end in null. IsKindOf is true for
    // a class and its bases, and false for a derived class.
    EXPECT_EQ(&KParserErrorInterface::m_RuntimeClass, KParserErrorTracer::m_RuntimeClass.m_pBaseClass);
    EXPECT_EQ(&KParserErrorTracer::m_RuntimeClass, KParserErrorLogger::m_RuntimeClass.m_pBaseClass);
    EXPECT_EQ(nullptr, KParserErrorInterface::m_RuntimeClass.m_pBaseClass);

    EXPECT_TRUE(tracer.IsKindOf(&KParserErrorInterface::m_RuntimeClass));
    EXPECT_FALSE(tracer.IsKindOf(&KParserErrorLogger::m_RuntimeClass));
    EXPECT_TRUE(logger.IsKindOf(&KParserErrorTracer::m_RuntimeClass));
    EXPECT_TRUE(logger.IsKindOf(&KParserErrorLogger::m_RuntimeClass));
    EXPECT_EQ(&tracer, tracer.DynamicCast(&KParserErrorTracer::m_RuntimeClass));
    EXPECT_EQ(nullptr, tracer.DynamicCast(&KParserErrorLogger::m_RuntimeClass));
    EXPECT_EQ(&logger, logger.DynamicCast(&KParserErrorLogger::m_RuntimeClass));
    // The interface's record is known by its name.
    static const char szName[] = "KSystem::KParserErrorInterface";
    // This record has a different address from the interface's own and shares only the name, so
    // the cast can succeed only by comparing names.
    const NSLRuntimeClass sameName = {szName, nullptr, nullptr};
    EXPECT_EQ(static_cast<KParserErrorInterface *>(&logger), logger.DynamicCast(&sameName));
    EXPECT_EQ(nullptr, logger.DynamicCast(&KSystem::KString::m_RuntimeClass));
    EXPECT_EQ(nullptr, logger.DynamicCast(nullptr));

    // Through the interface a logger still records.
    KParserErrorInterface &sink = logger;
    KStringParser parser(L"p");
    sink.OnWarning(&parser, L"w");
    EXPECT_EQ(1u, logger.GetWarningCount());
}

} // namespace
