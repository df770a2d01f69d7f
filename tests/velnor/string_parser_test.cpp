// The script StringParser: an attached String that changes between reads
// (freed blocks overwritten), array readers asked for far more values than
// the text holds, the exception texts, the value protocol of a parser, and
// the Python peers of the radix readers and the comma-separated records.
#include "snippet_fixture.h"

#include "dump_buffer.h"
#include "tests/support/counting_allocator.h"
#include "velnor/system/vn_string.h"
#include "velnor/system/vn_string_parser.h"

#include <algorithm>
#include <vector>

namespace VelnorTest {

namespace {

#include "text_fixture.inc"

// While it lives, every block the raw allocator frees or moves is filled
// with 0xCD first, so reading released text shows as garbage.
class FreedBlockScribbler : public CountingAllocatorTest
{
public:
    FreedBlockScribbler() { SetUp(); }
    ~FreedBlockScribbler() override
    {
        nsl_stub_malloc = s_pfnMalloc;
        nsl_stub_relloc = s_pfnRelloc;
        nsl_stub_free = s_pfnFree;
    }
    void TestBody() override {}
};

} // namespace

class StringParserTest : public SnippetFixture
{
protected:
    VNStringParser *NewParser(const wchar_t *pwszText)
    {
        VNStringParser *pParser = new VNStringParser(Find(L"StringParser"));
        pParser->SetOwnText(KSystem::KString(pwszText));
        return pParser;
    }
};

TEST_F(StringParserTest, AnAttachedStringIsReadAsItIsNow)
{
    FreedBlockScribbler scribbler;
    EXPECT_EQ(L"alpha|5\n"
              L"gamma|11\n"
              L"-|12\n"
              L"|2|2|ab\n"
              L"cd|5\n",
              RunScript(L"var s = new String(\"alpha beta\");"
                        L"var p = new StringParser(\"\");"
                        L"p.attachString(s);"
                        L"log(p.getToken(), p.getIndex());"
                        L"s.setString(\"alpha gamma-delta-epsilon-zeta and more words after it\");"
                        L"p.seekIndex(5);"
                        L"log(p.getToken(), p.getIndex());"
                        L"log(p.getToken(), p.getIndex());"
                        L"s.setString(\"ab\");"
                        L"log(p.getToken(), p.getIndex(), p.getLength(), p);"
                        L"s.setString(\"ab cd\");"
                        L"log(p.getToken(), p.getIndex());"));
}

// Each value needs a unit of text, so a huge count asks for no more room
// than the text warrants.
TEST_F(StringParserTest, ArrayReadersAskForNoMoreValuesThanTheTextHolds)
{
    struct Case
    {
        const wchar_t *pwszElement;
        const wchar_t *pwszCall;
        const wchar_t *pwszLog;
    };
    static const Case s_aCases[] = {
        {L"long", L"p.parseIntegerArray(a, 0x7FFFFFFF)", L"3|1|2|3\n"},
        {L"long", L"p.parseHexIntegerArray(a, 0x7FFFFFFF)", L"3|1|2|3\n"},
        {L"double", L"p.parseNumberArray(a, 0x7FFFFFFF)", L"3|1.|2.|3.\n"},
        {L"long", L"p.parseIntegerArray(a, -5)", L"0|0|0|0\n"},
    };
    for (const Case &c : s_aCases)
    {
        LargestBlockWatch watch;
        std::wstring strScript = L"var p = new StringParser(\"1 2 3\"); var a = new ";
        strScript += c.pwszElement;
        strScript += L"[3]; var n = ";
        strScript += c.pwszCall;
        strScript += L"; log(n, a[0], a[1], a[2]);";
        EXPECT_EQ(std::wstring(c.pwszLog), RunScript(strScript.c_str())) << c.pwszCall;
        EXPECT_LT(watch.Largest(), 4096u) << c.pwszCall;
    }
}

// Arrays longer than the readers' buffer: the count, the index after and the
// values agree with one engine call over the whole count, also where the
// separators stop right after a full buffer of values.
TEST_F(StringParserTest, LongArraysReadAsOneEngineCall)
{
    struct Case
    {
        int nValues;
        int nStopAfter; // a ';' in place of the separator after that value (0: none)
        const wchar_t *pwszSeparator;
        int nCount;
    };
    static const Case s_aCases[] = {
        {9000, 0, L",", 9000},    {9000, 0, L",", 0x7FFFFFFF}, {9000, 4096, L",", 9000}, {9000, 8192, L",", 9000},
        {9000, 4095, L",", 9000}, {9000, 0, nullptr, 8192},    {8192, 0, L",", 8192},
    };
    for (const Case &c : s_aCases)
    {
        std::wstring strText;
        for (int i = 1; i <= c.nValues; i++)
        {
            strText += std::to_wstring(i % 1000);
            if (i < c.nValues)
                strText += i == c.nStopAfter ? L"; " : (c.pwszSeparator != nullptr ? L", " : L" ");
        }
        const int nAsk = std::min(c.nCount, c.nValues);
        std::vector<double> numbers((size_t)nAsk);
        KSystem::KStringParser engine(strText.c_str());
        const int nNumbers = engine.ParseNumberArray(numbers.data(), nAsk, 0, c.pwszSeparator);
        std::vector<int64_t> integers((size_t)nAsk);
        KSystem::KStringParser engineIntegers(strText.c_str());
        const int nIntegers = engineIntegers.ParseIntegerArray(integers.data(), nAsk, 0, c.pwszSeparator);
        const std::wstring strExpected = std::to_wstring(nNumbers) + L"|" + std::to_wstring(engine.GetIndex()) +
                                         L"|0|" + std::to_wstring(nIntegers) + L"|" +
                                         std::to_wstring(engineIntegers.GetIndex()) + L"|0\n";

        const std::wstring strArguments =
            std::to_wstring(c.nCount) + L", 0" +
            (c.pwszSeparator != nullptr ? L", \"" + std::wstring(c.pwszSeparator) + L"\"" : L"") + L")";
        const std::wstring strScript =
            L"function wrong(a, n) { var k = 0; for (var i = 0; i < n; i++) if (a[i] != (i + 1) % 1000) k++;"
            L" return k; }"
            L"var p = new StringParser(\"" +
            strText +
            L"\"); var a = new double[10000];"
            L"var n = p.parseNumberArray(a, " +
            strArguments +
            L";"
            L"var q = new StringParser(\"" +
            strText +
            L"\"); var b = new long[10000];"
            L"var m = q.parseIntegerArray(b, " +
            strArguments +
            L";"
            L"log(n, p.getIndex(), wrong(a, n), m, q.getIndex(), wrong(b, m));";
        EXPECT_EQ(strExpected, RunScript(strScript.c_str())) << c.nValues << " " << c.nStopAfter;
    }
}

// Where a read of numbers meets the array: its limit inside and at the end
// of a buffer of values, elements already held before and after the index,
// an unbounded array, and a text whose numbers stop early so the room taken
// for the rest is not filled.  The count, the length, the sum, first and
// last element and the exception stay those of one store per value.
TEST_F(StringParserTest, NumberArraysFillToTheirLimitAroundHeldElements)
{
    struct Case
    {
        const wchar_t *pwszArray;
        const wchar_t *pwszBefore;
        int nCount;
        bool bTail;
        const wchar_t *pwszLog;
    };
    static const Case s_aCases[] = {
        {L"new double[5000]", L"", 9000, false, L"9000|61889|5000|12500000.|0.5|4999.5|\n"},
        {L"new double[4096]", L"", 9000, false, L"9000|61889|4096|8388608.|0.5|4095.5|\n"},
        {L"new double[10000]", L"a[0] = 7; a[1] = 8; a[2] = 9;", 9000, false,
         L"9000|61889|9000|40500000.|0.5|8999.5|\n"},
        {L"new double[10000]", L"a[6000] = 7;", 9000, false, L"9000|61889|9000|40500000.|0.5|8999.5|\n"},
        {L"new double[10000]", L"a[9500] = 7;", 9000, false, L"9000|61889|9501|40500007.|0.5|7|\n"},
        {L"new double[]", L"", 9000, false, L"9000|61889|9000|40500000.|0.5|8999.5|\n"},
        {L"new double[]", L"", 5000, false, L"5000|33889|5000|12500000.|0.5|4999.5|\n"},
        {L"new double[20000]", L"", 20000, true, L"9000|61889|9000|40500000.|0.5|8999.5|\n"},
    };
    std::wstring strText;
    for (int i = 0; i < 9000; i++)
        strText += std::to_wstring(i) + L".5 ";
    std::wstring strTail;
    for (int i = 0; i < 2000; i++)
        strTail += L" and then words for a long way after the numbers";
    for (const Case &c : s_aCases)
    {
        const std::wstring strScript =
            L"function sum(a) { var s = 0; for (var i = 0; i < a.length(); i++) s += a[i]; return s; }"
            L"var p = new StringParser(\"" +
            strText + (c.bTail ? strTail : L"") + L"\"); var a = " + c.pwszArray + L"; " + c.pwszBefore +
            L" var e = \"\"; var n = 0;"
            L"try { n = p.parseNumberArray(a, " +
            std::to_wstring(c.nCount) +
            L"); } catch (x) { e = x.getClass().getName(); }"
            L"log(n, p.getIndex(), a.length(), sum(a), a[0], a[a.length() - 1], e);";
        std::wstring strException;
        EXPECT_EQ(std::wstring(c.pwszLog), RunScript(strScript.c_str(), &strException))
            << c.pwszArray << " " << c.pwszBefore;
        EXPECT_EQ(L"", strException) << c.pwszArray << " " << c.pwszBefore;
    }
}

TEST_F(StringParserTest, ExceptionTexts)
{
    struct Case
    {
        const wchar_t *pwszScript;
        const wchar_t *pwszException;
        const wchar_t *pwszLog;
    };
    static const Case s_aCases[] = {
        {L"new StringParser(null);", L"StringParser 構築関数の引数が null です", L""},
        {L"var p = new StringParser(\"1 2\"); try { p.parseIntegerArray(null, 5); } catch (e) { log(e, "
         L"e.getClass().getName(), p.getIndex()); }",
         L"", L"StringParser.parseIntegerArray 関数の引数が null です|NullPointerException|3\n"},
        {L"var p = new StringParser(\"f 1\"); try { p.parseHexIntegerArray(null, 5); } catch (e) { log(e, "
         L"p.getIndex()); }",
         L"", L"StringParser.parseHexIntegerArray 関数の引数が null です|3\n"},
        {L"var p = new StringParser(\"1.5\"); try { p.parseNumberArray(null, 5); } catch (e) { log(e, p.getIndex()); "
         L"}",
         L"", L"StringParser.parseNumberArray 関数の引数が null です|3\n"},
        {L"var p = new StringParser(\"a,b\\nc\"); try { p.parseCommaSeparatedValues(null); } catch (e) { log(e, "
         L"p.getIndex()); }",
         L"", L"StringParser.parseCommaSeparatedValues 関数の引数が null です|4\n"},
        {L"new StringParser(\"\").attachString(null);", L"StringParser.attachString 関数の引数が null です", L""},
        {L"var p = new StringParser(\"x\"); try { p.readTextFile(null); } catch (e) { log(e, e.getClass().getName(), "
         L"p); }",
         L"", L"StringParser.readTextFile の引数が null です|Exception|x\n"},
    };
    for (const Case &c : s_aCases)
    {
        std::wstring strException;
        EXPECT_EQ(std::wstring(c.pwszLog), RunScript(c.pwszScript, &strException)) << c.pwszScript;
        EXPECT_EQ(std::wstring(c.pwszException), strException) << c.pwszScript;
    }

    VNClass *pClass = Find(L"StringParser");
    VNObject *pNumber = m_pContext->NewInteger(1, VNInteger::kindInt64);
    VNObject *pText = Str(L"t");
    struct ThisCase
    {
        const wchar_t *pwszMember;
        VNObject *pArgument;
        const wchar_t *pwszMessage;
    };
    const ThisCase aThisCases[] = {
        {L"getToken", nullptr, L"StringParser.getToken 関数の this が StringParser ではありません"},
        {L"<init>", pText, L"StringParser 構築関数の this が StringParser ではありません"},
        {L"getLength", nullptr, L"StringParser.getLength 関数の this が StringParser ではありません"},
        {L"getExpression", pText, L"StringParser.getExpression 関数の this が StringParser ではありません"},
    };
    for (const ThisCase &c : aThisCases)
    {
        VNObject *pResult = c.pArgument != nullptr ? CallOn(pClass, pNumber, c.pwszMember, {c.pArgument})
                                                   : CallOn(pClass, pNumber, c.pwszMember);
        Free(pResult);
        EXPECT_EQ(std::wstring(c.pwszMessage), TakePending()) << c.pwszMember;
    }

    // Assigning a value without a text raises; the parser is then empty.
    VNStringParser *pParser = NewParser(L"abc");
    EXPECT_EQ(nullptr, pParser->OperatorMove(m_pContext, nullptr));
    EXPECT_EQ(L"文字列へ変換できません", TakePending());
    Free(pParser);
    Free(pNumber);
    Free(pText);
}

TEST_F(StringParserTest, ValueProtocol)
{
    VNStringParser *pParser = NewParser(L"abc");
    pParser->Parser().SeekIndex(1);
    KSystem::KString strText;
    ASSERT_TRUE(pParser->ToString(strText));
    EXPECT_EQ(L"abc", std::wstring(strText.GetTerminatedText()));
    VNObject *pSame = Str(L"abc");
    VNObject *pOther = Str(L"abd");
    EXPECT_TRUE(pParser->Equals(pSame));
    EXPECT_FALSE(pParser->Equals(pOther));
    EXPECT_FALSE(pParser->Equals(nullptr));
    DumpBuffer dump;
    pParser->WriteDump(dump.File(), 1, L"");
    EXPECT_EQ("\"abc\", index=1", dump.Text());

    // An attached String is attached again by a copy, at the same index with
    // mark 0, and let go by ResetForReuse.
    VNString *pString = KSystem::TypedCast<VNString>(Str(L"hello world"));
    const int32_t nCount = pString->GetReferenceCount();
    pParser->AttachString(pString);
    pParser->Parser().SeekIndex(6);
    pParser->Parser().MarkIndex();
    VNStringParser *pClone = KSystem::TypedCast<VNStringParser>(pParser->CloneDeep(m_pContext));
    ASSERT_NE(nullptr, pClone);
    EXPECT_EQ(pString, pClone->GetAttached());
    EXPECT_EQ(6u, pClone->Parser().GetIndex());
    EXPECT_EQ(0u, pClone->Parser().GetMark());
    EXPECT_EQ(L"world", std::wstring(pClone->Parser().GetToken().GetTerminatedText()));
    Free(pClone);
    pParser->ResetForReuse(m_pContext);
    EXPECT_EQ(nCount, pString->GetReferenceCount());
    EXPECT_EQ(0u, pParser->Parser().GetLength());
    Free(pString);
    Free(pParser);
    Free(pSame);
    Free(pOther);

    EXPECT_EQ(L"6|hello |world|hello world\n",
              RunScript(L"var s = new String(\"hello world\"); var p = new StringParser(\"\"); p.attachString(s);"
                        L"p.seekIndex(6); p.markIndex(); var q = new StringParser(p);"
                        L"log(q.getIndex(), q.subStringFromMark(), q.getToken(), p);"));
}

// Numbers written in radices 2, 8, 10 and 16 with their suffixes or "0x",
// read by nextInteger of the matching type as int(text, base) reads them.
TEST_F(StringParserTest, RadixNumbersAgainstPython)
{
    for (const RadixPeer &peer : s_aRadixPeers)
    {
        VNStringParser *pParser = NewParser(peer.pwszText);
        KSystem::KStringParser &parser = pParser->Parser();
        EXPECT_EQ(peer.nValue, parser.NextInteger(peer.nType)) << std::wstring(peer.pwszText);
        EXPECT_TRUE(parser.IsIndexOverflow()) << std::wstring(peer.pwszText);
        Free(pParser);
    }
}

// Records written by csv.writer read as csv.reader reads them, through the
// script member.
TEST_F(StringParserTest, CommaSeparatedRecordsAgainstPython)
{
    for (const CsvPeer &peer : s_aCsvPeers)
    {
        VNStringParser *pParser = NewParser(peer.pwszRecord);
        VNObject *pArray = m_pContext->NewArray(0x7FFFFFFF, Find(L"String"));
        VNObject *pStatus = Call(pParser, L"parseCommaSeparatedValues", {pArray});
        EXPECT_EQ(L"0", TextOf(pStatus)) << std::wstring(peer.pwszRecord);
        std::wstring strFields;
        for (uint32_t i = 0; i < pArray->GetElementCount(); i++)
        {
            VNObject *pField = pArray->GetElementAt(m_pContext, i);
            strFields += (i != 0 ? L"|" : L"") + TextOf(pField != nullptr ? pField->Dereference() : nullptr);
            Free(pField);
        }
        EXPECT_EQ(std::wstring(peer.pwszFields), strFields) << std::wstring(peer.pwszRecord);
        EXPECT_TRUE(pParser->Parser().IsIndexOverflow());
        Free(pStatus);
        Free(pArray);
        Free(pParser);
    }
}

} // namespace VelnorTest
