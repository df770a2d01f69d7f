// Source text to code trees: tokens, literals, brackets, comments, the
// automatic ";", the directives, imports, the parser's messages and deep
// bracket nests.
#include "velnor_fixture.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_code.h"
#include "velnor/vn_source_parser.h"

#include <cstdio>
#include <string>
#include "base/nsl_win32.h"
#include "common/kovara/ksys_xml_document.h"

#include <vector>

namespace VelnorTest {

namespace {

// One token per node, blank-separated: literals as I:text (Integer), N:text
// (Number), S:text (String); keywords, operators and names as their text;
// brackets with their children between their brackets; "@" a statement
// marker, "<script f>" an imported script.
std::wstring Shape(VNParenthesis *pBracket);

std::wstring NodeShape(VNCode *pNode)
{
    switch (pNode->GetKind())
    {
    case VNCode::kindLiteral: {
        VNObject *pValue = static_cast<VNCodeLiteral *>(pNode)->GetValue();
        int nId = pValue != nullptr ? pValue->GetTypeId() : -1;
        return (nId == VNObject::typeInteger ? L"I:" : nId == VNObject::typeNumber ? L"N:" : L"S:") + TextOf(pValue);
    }
    case VNCode::kindControl: {
        int32_t n = static_cast<VNCodeControl *>(pNode)->GetKeyword();
        return n == VNCode::statementMarker ? L"@" : VNCode::GetKeywordText(n);
    }
    case VNCode::kindOperator:
        return static_cast<VNCodeOperator *>(pNode)->GetText();
    case VNCode::kindSymbol:
        return Text(static_cast<VNCodeSymbol *>(pNode)->GetName());
    default:
        break;
    }
    VNParenthesis *pInner = static_cast<VNParenthesis *>(pNode);
    VNScript *pScript = KSystem::TypedCast<VNScript>(pNode);
    static const wchar_t *const s_apwszOpen[] = {L"(", L"[", L"{"};
    static const wchar_t *const s_apwszClose[] = {L")", L"]", L"}"};
    std::wstring inner = Shape(pInner);
    if (pScript != nullptr)
        return L"<script " + Text(pScript->GetFileName()) + (inner.empty() ? L"" : L" ") + inner + L">";
    return std::wstring(s_apwszOpen[pInner->GetBracket()]) + (inner.empty() ? L"" : L" ") + inner + L" " +
           s_apwszClose[pInner->GetBracket()];
}

std::wstring Shape(VNParenthesis *pBracket)
{
    std::wstring out;
    for (uint32_t i = 0; i < pBracket->GetChildCount(); i++)
        out += (out.empty() ? L"" : L" ") + NodeShape(pBracket->GetChildAt(i));
    return out;
}

// Counts the copies made of it (each use of its name in a parse).
class CountingValue : public VNObject
{
public:
    explicit CountingValue(int *pnCopies) : VNObject(nullptr, typeOther), m_pnCopies(pnCopies) {}
    VNObject *CloneDeep(VNContext *pContext) override
    {
        ++*m_pnCopies;
        return pContext->NewInteger(1, 7);
    }

private:
    int *m_pnCopies;
};

// A folder of the test's own under the temporary folder, removed with the
// object.
class TempFolder
{
public:
    TempFolder()
    {
        wchar_t szBase[MAX_PATH];
        ::GetTempPathW(MAX_PATH, szBase);
        m_path = std::wstring(szBase) + L"vn_parse_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                 std::to_wstring(::GetTickCount());
        ::CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~TempFolder()
    {
        for (const std::wstring &file : m_files)
            ::DeleteFileW(file.c_str());
        ::RemoveDirectoryW(m_path.c_str());
    }
    void Write(const wchar_t *pwszName, const std::string &bytes)
    {
        std::wstring file = m_path + L"\\" + pwszName;
        HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD nWritten = 0;
        ::WriteFile(h, bytes.data(), (DWORD)bytes.size(), &nWritten, nullptr);
        ::CloseHandle(h);
        m_files.push_back(file);
    }
    const std::wstring &Path() const { return m_path; }

private:
    std::wstring m_path;
    std::vector<std::wstring> m_files;
};

} // namespace

class SourceParserTest : public VelnorFixture
{
protected:
    void SetUp() override
    {
        VelnorFixture::SetUp();
        // Directives define their names in the frame's scope.
        m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 0, true, nullptr);
    }
    void TearDown() override
    {
        delete m_pScript;
        m_pScript = nullptr;
        m_pContext->PopFrame();
        VelnorFixture::TearDown();
    }

    // The shape of the text's tree; the messages in m_errors.
    std::wstring Parse(const wchar_t *pwszText, bool bAutoSemicolon = false, bool bDebug = false)
    {
        delete m_pScript;
        m_pScript = new VNScript();
        m_pScript->SetDebugMode(bDebug);
        m_errors.ClearAll();
        const uint32_t nAuto = VNContext::modeAutoSemicolon;
        m_pContext->ChangeModeFlags(bAutoSemicolon ? nAuto : 0u, bAutoSemicolon ? 0u : nAuto);
        EXPECT_EQ(0, m_pScript->ParseText(m_pContext, pwszText, &m_errors));
        return Shape(m_pScript);
    }

    std::wstring Messages()
    {
        std::wstring out;
        for (uint32_t i = 0; i < m_errors.GetErrorCount(); i++)
            out += (i != 0 ? L"|" : L"") + Text(m_errors.GetErrorAt(i)->strMessage);
        return out;
    }

    VNScript *m_pScript = nullptr;
    KSystem::KParserErrorLogger m_errors;
};

TEST_F(SourceParserTest, TokensLiteralsAndBrackets)
{
    struct Case
    {
        const wchar_t *pwszSource;
        bool bAutoSemicolon;
        const wchar_t *pwszShape;
    } aCases[] = {
        {L"a >> b", false, L"a > > b"},
        {L"a >>= b >= c <= d << e", false, L"a >>= b >= c <= d < < e"},
        {L"x->y.*z::w", false, L"x -> y .* z :: w"},
        {L"'AB' '\\n' 'A'", false, L"I:4259906 I:10 I:65"},
        {L"017 019 0x1F 1e3 1.5 7", false, L"I:15 I:19 I:31 N:1000. N:1.5 I:7"},
        {L"\"a\\tb\" \"\"", false, L"S:a\tb S:"},
        {L"class C extends B { int x; }", false, L"class C extends B { int x ; }"},
        {L"(a)[b]{c}()", false, L"( a ) [ b ] { c } ( )"},
        {L"a\nb", true, L"a ; b"},
        {L"a\nb", false, L"a b"},
        {L"a +\nb", true, L"a + b"},
        {L"a\n+ b", true, L"a + b"},
        {L"a\n(b)", true, L"a ( b )"},
        {L"f(x)\ny", true, L"f ( x ) ; y"},
        {L"", false, L""},
    };
    for (const Case &c : aCases)
    {
        EXPECT_EQ(c.pwszShape, Parse(c.pwszSource, c.bAutoSemicolon)) << Text(KSystem::KString(c.pwszSource));
        EXPECT_EQ(L"", Messages());
    }
    Parse(L"(a)[b]{c}");
    EXPECT_EQ(VNParenthesis::bracketScript, m_pScript->GetBracket());
    for (int32_t i = 0; i < 3; i++)
    {
        VNParenthesis *pBracket = static_cast<VNParenthesis *>(m_pScript->GetChildAt((uint32_t)i));
        EXPECT_EQ(i, pBracket->GetBracket());
        EXPECT_EQ(m_pScript, pBracket->GetParent());
        EXPECT_EQ(m_pScript, VNScript::EnclosingScript(pBracket));
    }
    EXPECT_EQ(L"(a)[b]{c}", Text(m_pScript->GetSourceText()));
    Parse(L"");
    EXPECT_EQ(0u, m_pScript->GetChildCount());
    EXPECT_EQ(0u, m_pScript->GetSourceText().GetLength());

    // Statement markers in debug mode: at the start, after "{" and ";".
    EXPECT_EQ(L"@ a ; @ b ; { @ c }", Parse(L"a; b; { c }", false, true));
}

TEST_F(SourceParserTest, CommentsAttachToTheirNodes)
{
    Parse(L"// first\nint x; // after\n/** block **/ y");
    ASSERT_EQ(4u, m_pScript->GetChildCount());
    const KSystem::KString *pBefore = m_pScript->GetChildAt(0)->GetAnnotation();
    ASSERT_NE(nullptr, pBefore);
    EXPECT_EQ(L"first\n", Text(*pBefore)) << "a comment on its own line goes to the next node";
    const KSystem::KString *pAfter = m_pScript->GetChildAt(2)->GetAnnotation();
    ASSERT_NE(nullptr, pAfter);
    EXPECT_EQ(L"after\n", Text(*pAfter)) << "a comment behind code goes to the node before it";
    EXPECT_EQ(nullptr, m_pScript->GetChildAt(1)->GetAnnotation());
    const KSystem::KString *pBlock = m_pScript->GetChildAt(3)->GetAnnotation();
    ASSERT_NE(nullptr, pBlock);
    EXPECT_EQ(L" block ", Text(*pBlock));
    EXPECT_EQ(3u, m_pScript->GetCommentCount());
    KSystem::KXMLDocument *pDocument = m_pScript->GetCommentDocument(0);
    ASSERT_NE(nullptr, pDocument);
    EXPECT_EQ(pDocument, m_pScript->GetCommentDocument(0)) << "made once";
}

TEST_F(SourceParserTest, Directives)
{
    int nCopies = 0;
    m_pContext->DefineVariable(L"COUNT", new CountingValue(&nCopies));
    struct Case
    {
        const wchar_t *pwszSource;
        const wchar_t *pwszShape;
        int nCopies;
    } aCases[] = {
        {L"#if 0\nx\n#else\ny\n#endif\nz", L"y z", 0},
        {L"#if 1\na\n#elif COUNT\nb\n#else\nc\n#endif", L"a", 0},
        {L"#if 0\na\n#elif COUNT\nb\n#endif", L"b", 1},
        {L"#if 0\n#if 1\na\n#endif\n#define HIDDEN 3\nb\n#endif\nHIDDEN", L"HIDDEN", 0},
        {L"#define LIMIT 10\nLIMIT + LIMIT", L"I:10 + I:10", 0},
        {L"#define TEXT \\\n  \"t\"\nTEXT", L"S:t", 0},
        {L"#importlib x\na", L"a", 0},
        {L"#if 1\n#if 0\na\n#elseif 1\nb\n#endif\n#endif", L"b", 0},
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(Text(KSystem::KString(c.pwszSource)).size());
        int nBefore = nCopies;
        EXPECT_EQ(c.pwszShape, Parse(c.pwszSource))
            << (const char *)KSystem::KString(c.pwszSource).ToUTF8().GetBuffer();
        EXPECT_EQ(L"", Messages());
        EXPECT_EQ(c.nCopies, nCopies - nBefore);
        EXPECT_EQ(0u, m_pScript->GetConditions().GetLength());
    }
}

// Every message at its place: (source, message, line, column).
TEST_F(SourceParserTest, MessagesAtTheirPlaces)
{
    struct Case
    {
        const wchar_t *pwszSource;
        const wchar_t *pwszMessage;
        int32_t nLine, nColumn;
    } aCases[] = {
        {L"a\n/* open", L"/* が */ で閉じられていません", 2, 3},
        {L"x = \"abc", L"二重引用符が閉じられていません", 1, 9},
        {L"x = 'a", L"引用符が閉じられていません", 1, 7},
        {L"a )", L"')' が '(' に対応していません", 1, 3},
        {L"[(a]", L"']' が '[' に対応していません", 1, 4},
        {L"a\n}", L"'}' が '{' に対応していません", 2, 1},
        {L"(a\n", L"括弧が閉じられていません", 2, 1},
        {L"#elif 1\n", L"#elseif に対応する #if がみつかりません", 2, 1},
        {L"#else\n", L"#else に対応する #if がみつかりません", 2, 1},
        {L"#endif\n", L"#endif に対応する #if がみつかりません", 2, 1},
        {L"#if 1\n#else x\n#endif\n", L"構文エラーです", 3, 1},
        {L"#define = 2\n", L"マクロ変数名が不正です", 2, 1},
        {L"a\n#pragma once\n", L"不正なディレクティブです", 3, 1},
        {L"#import \"no such file.vn\"\n", L"'no such file.vn' を開けません", 2, 1},
        {L"#import nofile\n", L"構文エラーです", 2, 1},
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE((const char *)KSystem::KString(c.pwszSource).ToUTF8().GetBuffer());
        Parse(c.pwszSource);
        ASSERT_EQ(1u, m_errors.GetErrorCount()) << Text(KSystem::KString(Messages().c_str()));
        const KSystem::KParserErrorLogger::ErrorRecord *pError = m_errors.GetErrorAt(0);
        EXPECT_EQ(c.pwszMessage, Text(pError->strMessage));
        EXPECT_EQ(c.nLine, pError->nLine);
        EXPECT_EQ(c.nColumn, pError->nColumn);
    }
    // A stray closer is dropped; a missing one leaves the bracket open.
    EXPECT_EQ(L"a b", Parse(L"a ) b"));
    EXPECT_EQ(L"( a", Parse(L"(a").substr(0, 3));
    VNScript script;
    EXPECT_EQ(1, script.LoadFile(m_pContext, L"no such folder\\none.vn", &m_errors));
    EXPECT_EQ(L"ソースファイルを読み込めませんでした",
              Text(m_errors.GetErrorAt(m_errors.GetErrorCount() - 1)->strMessage));
}

// A long line with an error at every character: one parse keeps the first
// thousand records (each holds the whole line) and counts the rest.
TEST_F(SourceParserTest, ErrorsPastTheLimitAreCountedNotKept)
{
    const std::wstring strLine = L"a" + std::wstring(2999, L')') + L"\n";
    Parse(strLine.c_str());
    ASSERT_EQ(1000u, m_errors.GetErrorCount());
    EXPECT_EQ(1999u, m_pScript->GetDroppedErrorCount());
    const KSystem::KParserErrorLogger::ErrorRecord *pLast = m_errors.GetErrorAt(999);
    EXPECT_EQ(1001, pLast->nColumn) << "the kept ones are the first";
    EXPECT_EQ(L"')' が '(' に対応していません", Text(pLast->strMessage));
    // The next parse has a limit of its own; the detached count takes in
    // every error.
    KSystem::KParserErrorLogger again;
    EXPECT_EQ(2999u, m_pScript->ParseDetached(m_pContext, strLine.c_str(), &again));
    EXPECT_EQ(1000u, again.GetErrorCount());
    EXPECT_EQ(3998u, m_pScript->GetDroppedErrorCount());
}

TEST_F(SourceParserTest, ImportsNestAndStopAtCycles)
{
    TempFolder folder;
    folder.Write(L"self.vn", "s1 s2\r\n#import \"self.vn\"\r\ns3");
    folder.Write(L"ping.vn", "p\r\n#import \"pong.vn\"\r\n");
    folder.Write(L"pong.vn", "q\r\n#import <ping.vn>\r\n");
    m_pMachine->AddSearchPath(folder.Path().c_str());

    EXPECT_EQ(L"a <script self.vn s1 s2 s3> b", Parse(L"a\n#import \"self.vn\"\nb"));
    EXPECT_EQ(L"'self.vn' を開けません", Messages()) << "the second level is refused";
    ASSERT_EQ(1u, m_errors.GetErrorCount());
    EXPECT_EQ(3, m_errors.GetErrorAt(0)->nLine) << "the imported file's place, behind the directive's line";
    EXPECT_EQ(L"self.vn", Text(m_errors.GetErrorAt(0)->strSourceName));

    VNScript *pImported = KSystem::TypedCast<VNScript>(m_pScript->GetChildAt(1));
    ASSERT_NE(nullptr, pImported);
    EXPECT_EQ(m_pScript, pImported->GetParent());
    EXPECT_EQ(L"s1 s2\r\n#import \"self.vn\"\r\ns3", Text(pImported->GetSourceText()));
    VNCode *pLast = pImported->GetLastChild();
    EXPECT_EQ(pImported, VNScript::EnclosingScript(pImported));
    // The imported script's text gives its nodes' lines.
    KSystem::KString strFile, strLine;
    int32_t nPosition = 0, nLine = 0;
    EXPECT_EQ(0, m_pContext->GetSourcePosition(strFile, strLine, nPosition, nLine, pImported, pLast->GetPosition()));
    EXPECT_EQ(3, nLine);
    EXPECT_EQ(L"self.vn", Text(strFile));

    EXPECT_EQ(L"<script ping.vn p <script pong.vn q>>", Parse(L"#import \"ping.vn\""));
    EXPECT_EQ(L"'ping.vn' を開けません", Messages());
}

#include "charset_fixture.inc"

// One script in five encodings gives one tree, with the character set
// named and detected.
TEST_F(SourceParserTest, ImportsReadEveryCharacterSet)
{
    TempFolder folder;
    m_pMachine->AddSearchPath(folder.Path().c_str());
    const std::wstring expected = L"<script f.vn " + Parse((const wchar_t *)c_aCharsetScript) + L">";
    ASSERT_EQ(L"", Messages());
    EXPECT_NE(std::wstring::npos, expected.find(L"S:こんにちは、世界（テスト）"));
    for (const CharsetFile &file : c_aCharsetFiles)
    {
        SCOPED_TRACE(file.pszName);
        folder.Write(L"f.vn", std::string((const char *)file.pData, file.nSize));
        std::wstring named = L"#import \"f.vn\", " + std::wstring(file.pszName, file.pszName + strlen(file.pszName));
        EXPECT_EQ(expected, Parse(named.c_str()));
        EXPECT_EQ(L"", Messages());
        EXPECT_EQ(expected, Parse(L"#import \"f.vn\"")) << "detected";
        EXPECT_EQ(L"", Messages());
    }
}

TEST_F(SourceParserTest, DeepNestsAreDeletedWithoutRecursion)
{
    const int nDepth = 10000;
    std::wstring text(nDepth, L'(');
    text += L"x";
    text += std::wstring(nDepth, L')');
    VNScript *pScript = new VNScript();
    EXPECT_EQ(0, pScript->ParseText(m_pContext, text.c_str(), &m_errors));
    EXPECT_EQ(0u, m_errors.GetErrorCount());
    VNParenthesis *pBracket = pScript;
    int nLevels = 0;
    while (pBracket->GetChildCount() == 1 && pBracket->GetChildAt(0)->GetKind() == VNCode::kindParenthesis)
    {
        pBracket = static_cast<VNParenthesis *>(pBracket->GetChildAt(0));
        nLevels++;
    }
    EXPECT_EQ(nDepth, nLevels);
    delete pScript;
}

} // namespace VelnorTest

#include "velnor/vn_code_stream.h"

namespace VelnorTest {

// The statements a skip passes over, one per skip.
TEST_F(SourceParserTest, SkippingStatements)
{
    Parse(L"a = 1; if (x) b; else { c } for (;;) d; function f(a) { }; class C { }; do x; while (y); "
          L"try { } catch (e) { } finally { } case 1 : default : {} z ;",
          false, true);
    VNCodeStream stream(m_pScript);
    std::vector<uint32_t> ends;
    while (!stream.AtEnd())
    {
        uint32_t nBefore = stream.GetCursor();
        stream.SkipStatement();
        ASSERT_GT(stream.GetCursor(), nBefore);
        ends.push_back(stream.GetCursor());
    }
    // Each end is the index behind the statement's last node.
    std::vector<std::wstring> last;
    for (uint32_t nEnd : ends)
    {
        VNCode *pNode = m_pScript->GetChildAt(nEnd - 1);
        last.push_back(NodeShape(pNode).substr(0, 1));
    }
    EXPECT_EQ((std::vector<std::wstring>{L";", L"{", L";", L";", L";", L";", L"{", L":", L":", L"{", L";"}), last);
    EXPECT_EQ(11u, ends.size());

    // Takes skip the markers in front; a failed take leaves the node.
    VNCodeStream again(m_pScript);
    EXPECT_EQ(nullptr, again.TakeKeyword(9));
    EXPECT_EQ(nullptr, again.TakeSymbol(L"b"));
    VNCodeSymbol *pA = again.TakeSymbol(L"a");
    ASSERT_NE(nullptr, pA);
    EXPECT_EQ(nullptr, again.FindParenthesis(VNParenthesis::bracketRound)) << "a ';' comes first";
    EXPECT_NE(nullptr, again.TakeOperator(25));
    EXPECT_NE(nullptr, again.TakeLiteral());
    EXPECT_NE(nullptr, again.TakeOperator(VNCode::operatorSemicolon));
    VNCodeControl *pIf = again.TakeKeyword(-1);
    ASSERT_NE(nullptr, pIf);
    EXPECT_EQ(9, pIf->GetKeyword());
    uint32_t nIndex = 0;
    VNParenthesis *pCondition = again.TakeParenthesis(VNParenthesis::bracketRound, &nIndex);
    ASSERT_NE(nullptr, pCondition);
    EXPECT_EQ(pCondition, m_pScript->GetChildAt(nIndex));
    VNCodeStream inner(pCondition);
    EXPECT_NE(nullptr, inner.TakeSymbol(L"x"));
    EXPECT_TRUE(inner.AtEnd());

    VNCodeStream range;
    range.SetRange(again, 1, 2);
    EXPECT_EQ(again.GetStart() + 1, range.GetStart());
    EXPECT_EQ(again.GetStart() + 2, range.GetEnd());
    range.SetRange(again, 0, 100000);
    EXPECT_EQ(again.GetEnd(), range.GetEnd()) << "limited to the other's end";
}

} // namespace VelnorTest

namespace VelnorTest {

// A look ahead or a failed take at a statement's end leaves the marker of
// the next statement in place, so that the statement loop still meets it;
// a take steps over the markers in front of what it takes.
TEST_F(SourceParserTest, LookingAheadLeavesTheNextStatementsMarker)
{
    Parse(L"a; b;", false, true);
    VNCodeStream stream(m_pScript);
    ASSERT_NE(nullptr, stream.TakeSymbol(L"a"));
    ASSERT_NE(nullptr, stream.TakeOperator(VNCode::operatorSemicolon));
    const uint32_t nAtMarker = stream.GetCursor();
    EXPECT_EQ(nullptr, stream.TakeOperator(VNCode::operatorSemicolon));
    EXPECT_EQ(nullptr, stream.TakeKeyword(10)) << "else";
    EXPECT_EQ(nullptr, stream.TakeSymbol(L"c"));
    EXPECT_EQ(nullptr, stream.TakeParenthesis(VNParenthesis::bracketCurly));
    ASSERT_NE(nullptr, stream.Peek());
    EXPECT_EQ(L"b", NodeShape(stream.Peek()));
    EXPECT_EQ(L";", NodeShape(stream.Peek(1)));
    EXPECT_EQ(nAtMarker, stream.GetCursor());
    VNCodeControl *pMarker = stream.TakeControl();
    ASSERT_NE(nullptr, pMarker);
    EXPECT_EQ(VNCode::statementMarker, pMarker->GetKeyword());
    stream.SetCursor(nAtMarker);
    EXPECT_NE(nullptr, stream.TakeSymbol(L"b"));
    EXPECT_EQ(nAtMarker + 2, stream.GetCursor());
}

} // namespace VelnorTest
