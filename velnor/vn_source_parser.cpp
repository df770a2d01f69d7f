/*
 * Turns script text into a tree of code nodes, with bracket nodes holding what stands between
 * their brackets. The entry points at the end wrap their input in a parser and reach
 * VNScript::Parse, which puts an error limit in front of the caller's error sink and runs one
 * VNScriptParse. That pass walks the text once and sends each position to the comment, directive
 * or token step, and tokens are added under the current bracket. Directives are carried out during
 * the walk, so a #define affects only the text after it, and an #import runs a nested pass on the
 * same script state.
 */
#include "velnor/vn_source_parser.h"

#include "common/kovara/ksys_trace.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_code.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object.h"
#include "velnor/vn_virtual_machine.h"

#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSourceParser, KSystem::KStringParser)

namespace Velnor {

VNSourceParser::~VNSourceParser() {}

void VNErrorCounter::OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage)
{
    // Counts even with no target. Warnings are passed on but do not change the count.
    m_nErrors++;
    if (m_pTarget != nullptr)
        m_pTarget->OnError(pParser, pwszMessage);
}

void VNErrorCounter::OnWarning(KSystem::KStringParser *pParser, const wchar_t *pwszMessage)
{
    if (m_pTarget != nullptr)
        m_pTarget->OnWarning(pParser, pwszMessage);
}

void VNErrorLimit::OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage)
{
    // The first errorsKept errors go through; later ones are only counted, and Parse reads that
    // count after its run. Warnings are neither limited nor counted.
    if (m_nPassed >= errorsKept)
    {
        m_nDropped++;
        return;
    }
    m_nPassed++;
    if (m_pTarget != nullptr)
        m_pTarget->OnError(pParser, pwszMessage);
}

void VNErrorLimit::OnWarning(KSystem::KStringParser *pParser, const wchar_t *pwszMessage)
{
    if (m_pTarget != nullptr)
        m_pTarget->OnWarning(pParser, pwszMessage);
}

// Cuts the angle-bracket operators, "->" and ".*" itself and leaves the rest to the base class.
// Longer forms are tried first, so ">>=" is one token, but ">>" comes out as two ">" tokens and
// "<<" as two "<".
int VNSourceParser::PassToken()
{
    const wchar_t *p = GetText();
    uint32_t n = GetLength();
    uint32_t i = GetIndex();
    if (i >= n || p[i] <= 32)
        return tokenInvalid;
    auto Follows = [&](const wchar_t *pwszText) {
        uint32_t k = (uint32_t)wcslen(pwszText);
        // The length test comes before the compare, so an operator cut off by the end of the text
        // is not read past it.
        return i + k <= n && wmemcmp(p + i, pwszText, k) == 0;
    };
    uint32_t nStep = 0;
    if (Follows(L"->") || Follows(L".*"))
        nStep = 2;
    else if (p[i] == L'<')
        nStep = Follows(L"<=") ? 2 : 1;
    else if (p[i] == L'>')
        nStep = Follows(L">>=") ? 3 : Follows(L">=") ? 2 : 1;
    if (nStep == 0)
        return KSystem::KStringParser::PassToken();
    SeekIndex(i + nStep);
    return tokenPunctuation;
}

// The parse pass -----------------------------------------------------------------------

// The state of one Parse call over one text.  The conditional stack, the
// comment list, the debug flag and the import stack are the script's, so an
// imported file shares them with the file importing it.
class VNScriptParse
{
public:
    // Both flags start as true, so a '#' at the very beginning counts as a directive and the first
    // statement can get its debug marker.
    VNScriptParse(VNScript *pScript, VNParenthesis *pRoot, VNContext *pContext, uint32_t nFlags,
                  KSystem::KStringParser *pParser, KSystem::KParserErrorInterface *pErrors)
        : m_pScript(pScript), m_pRoot(pRoot), m_pCurrent(pRoot), m_pContext(pContext), m_nFlags(nFlags),
          m_pParser(pParser), m_pErrors(pErrors), m_bLineStart(true), m_bStatementStart(true)
    {}

    void Run();

private:
    void Report(const wchar_t *pwszMessage)
    {
        if (m_pErrors != nullptr)
            m_pErrors->OnError(m_pParser, pwszMessage);
    }
    void ReportOn(KSystem::KStringParser *pParser, const wchar_t *pwszMessage)
    {
        if (m_pErrors != nullptr)
            m_pErrors->OnError(pParser, pwszMessage);
    }
    // Tests the outermost nEntries conditions. Passing the depth minus one asks whether the region
    // around the innermost #if is active; an empty stack is active.
    bool AllActive(uint32_t nEntries) const
    {
        KSystem::KArray<VNScript::Condition> &conditions = m_pScript->m_arrayConditions;
        for (uint32_t i = 0; i < nEntries && i < conditions.GetLength(); i++)
        {
            if (conditions[i].m_nState != 2)
                return false;
        }
        return true;
    }
    bool IsSkipping() const { return !AllActive(m_pScript->m_arrayConditions.GetLength()); }
    // False when the comment is not closed (the pass then ends).
    bool Comment(bool bBlock);
    void Token(wchar_t c);
    void CloseBracket(wchar_t c);
    void Emit(VNCode *pNode);
    void Directive();
    void Import(KSystem::KStringParser &arguments);
    bool Evaluate(KSystem::KString &strText);

    VNScript *m_pScript;
    VNParenthesis *m_pRoot;
    VNParenthesis *m_pCurrent;
    VNContext *m_pContext;
    uint32_t m_nFlags;
    KSystem::KStringParser *m_pParser;
    KSystem::KParserErrorInterface *m_pErrors;
    bool m_bLineStart;
    bool m_bStatementStart;
    KSystem::KString m_strComment;
};

// The order of the tests matters. Comments come first, so a '#' inside a block comment is never a
// directive, even in a skipped region. Directives come before the skip test, because otherwise the
// #else or #endif that ends a skipped region would be dropped with its lines. Each branch must
// move the index forward or the loop would not end.
void VNScriptParse::Run()
{
    while (!m_pParser->IsIndexOverflow())
    {
        const wchar_t *p = m_pParser->GetText();
        uint32_t i = m_pParser->GetIndex();
        wchar_t c = p[i];
        wchar_t next = i + 1 < m_pParser->GetLength() ? p[i + 1] : 0;
        if ((m_nFlags & VNScript::parseNoComments) == 0 && c == L'/' && (next == L'/' || next == L'*'))
        {
            if (!Comment(next == L'*'))
                return;
        }
        else if (c <= 32)
        {
            // Blanks leave m_bLineStart as it is, so an indented '#' still starts a directive.
            // Only the line feed sets it.
            m_pParser->GetCharacter();
            if (c == 10)
                m_bLineStart = true;
        }
        else if (c == L'#' && m_bLineStart && (m_nFlags & VNScript::parseNoDirectives) == 0)
            Directive();
        else if ((m_nFlags & VNScript::parseNoDirectives) == 0 && IsSkipping())
        {
            m_pParser->SeekToNextLine();
            m_bLineStart = true;
        }
        else
            Token(c);
    }
    // Reported once, however many brackets are open. An imported file has its own root, so its
    // brackets must be closed within that file.
    if (m_pCurrent != m_pRoot)
        Report(L"括弧が閉じられていません");
}

bool VNScriptParse::Comment(bool bBlock)
{
    const wchar_t *p = m_pParser->GetText();
    uint32_t n = m_pParser->GetLength();
    uint32_t i = m_pParser->GetIndex() + 2;
    KSystem::KString strText;
    if (!bBlock)
    {
        // Further slashes and one space are left out of the text, so "/// abc" gives "abc" and
        // what follows up to the start of the next line.
        while (i < n && p[i] == L'/')
            i++;
        if (i < n && p[i] == L' ')
            i++;
        m_pParser->SeekIndex(i);
        m_pParser->SeekToNextLine();
        strText = m_pParser->SubString((int)i, (int)(m_pParser->GetIndex() - i));
    }
    else
    {
        while (i < n && p[i] == L'*')
            i++;
        m_pParser->SeekIndex(i);
        if (!m_pParser->SeekString(L"*/"))
        {
            Report(L"/* が */ で閉じられていません");
            return false;
        }
        uint32_t nEnd = m_pParser->GetIndex();
        uint32_t nTextEnd = nEnd;
        while (nTextEnd > i && p[nTextEnd - 1] == L'*')
            nTextEnd--;
        strText = m_pParser->SubString((int)i, (int)(nTextEnd - i));
        m_pParser->SeekIndex(nEnd + 2);
    }
    // Comments on lines of their own gather here until Emit attaches them to the next node.
    m_strComment.Append(strText);
    if (!m_bLineStart)
    {
        // A comment behind code on the same line belongs to that code.
        m_pScript->AttachComment(m_pCurrent->GetLastChild(), m_strComment);
        m_strComment.FreeString();
    }
    // The line end was consumed together with the comment, so Run will not see it and the flag has
    // to be set here.
    if (!bBlock)
        m_bLineStart = true;
    return true;
}

void VNScriptParse::Token(wchar_t c)
{
    uint32_t nStart = m_pParser->GetIndex();
    if (c == L'"' || c == L'\'')
    {
        m_pParser->GetCharacter();
        KSystem::KString strRaw;
        // An unclosed quote is reported, but a literal is still made from what was read, so the
        // pass goes on.
        if (m_pParser->GetEnclosedString(strRaw, c) == 0)
            Report(c == L'"' ? L"二重引用符が閉じられていません" : L"引用符が閉じられていません");
        KSystem::KString strText;
        KSystem::KString::DecodeCLangString(strText, strRaw.GetTerminatedText());
        VNObject *pValue;
        if (c == L'"')
            pValue = m_pContext->NewString(strText.GetLength() != 0 ? strText.GetBuffer() : nullptr);
        else
        {
            // The units are shifted in from the right: 'AB' is A << 16 | B.
            uint64_t nValue = 0;
            // 'AB' gives 65 * 65536 + 66 = 4259906, and an empty pair of quotes gives 0. The cast
            // keeps each unit to 16 bits, so four units fill the value; with five, the first is
            // shifted out.
            for (uint32_t k = 0; k < strText.GetLength(); k++)
                nValue = nValue * 65536 + (uint16_t)strText.GetBuffer()[k];
            pValue = m_pContext->NewInteger((int64_t)nValue, 7);
        }
        Emit(new VNCodeLiteral(pValue, (int32_t)m_pParser->GetIndex()));
        return;
    }
    if (c >= L'0' && c <= L'9')
    {
        int nType = m_pParser->IsNextNumber(KSystem::KStringParser::ctrlCStyleNumber |
                                            KSystem::KStringParser::ctrlNoRadixPostfix);
        VNObject *pValue;
        if (nType != KSystem::KStringParser::numberInvalid && (nType & KSystem::KStringParser::numberFlagReal) != 0)
            pValue = m_pContext->NewNumber(m_pParser->NextRealNumber(nType));
        else
            pValue = m_pContext->NewInteger(m_pParser->NextInteger(nType), 7);
        // If the number reader took nothing, one unit is passed anyway, since Run would otherwise
        // come back to the same position forever.
        if (m_pParser->GetIndex() == nStart)
            m_pParser->GetCharacter();
        Emit(new VNCodeLiteral(pValue, (int32_t)m_pParser->GetIndex()));
        return;
    }
    if (c == L'(' || c == L'[' || c == L'{')
    {
        m_pParser->GetCharacter();
        // The numbers 0, 1 and 2 must agree with those in CloseBracket, which compares them and
        // uses them as the index of its messages.
        int32_t nBracket = c == L'(' ? 0 : c == L'[' ? 1 : 2;
        VNParenthesis *pBracket = new VNParenthesis(m_pCurrent, nBracket, (int32_t)nStart);
        if (m_pCurrent->AddChild(pBracket) >= 0)
            m_pCurrent = pBracket;
        if (c == L'{')
            m_bStatementStart = true;
        // Brackets do not go through Emit, so the flag is cleared here. It also means that no
        // automatic semicolon is put before an opening bracket: a line starting with '(' continues
        // the one before.
        m_bLineStart = false;
        return;
    }
    if (c == L')' || c == L']' || c == L'}')
    {
        CloseBracket(c);
        return;
    }
    // The marker is added directly and not through Emit, so a waiting comment goes to the real
    // node and not to the marker.
    if (m_bStatementStart && m_pScript->GetDebugMode())
        m_pCurrent->AddChild(new VNCodeControl(VNCode::statementMarker, (int32_t)nStart));
    KSystem::KString strToken;
    m_pParser->GetToken(strToken);
    if (m_pParser->GetIndex() == nStart)
    {
        // A unit no token rule takes is passed on its own.
        m_pParser->GetCharacter();
        strToken = m_pParser->SubString((int)nStart, 1);
    }
    const wchar_t *pwszToken = strToken.GetTerminatedText();
    // Keywords are looked up first, then operators, then names known to the context. A #define
    // therefore cannot replace a keyword or an operator.
    int32_t nIndex = VNCode::FindKeyword(pwszToken);
    if (nIndex >= 0)
    {
        m_bStatementStart = false;
        Emit(new VNCodeControl(nIndex, (int32_t)nStart));
        return;
    }
    nIndex = VNCode::FindOperator(pwszToken);
    if (nIndex >= 0)
    {
        m_bStatementStart = nIndex == VNCode::operatorSemicolon;
        Emit(new VNCodeOperator(nIndex, (int32_t)nStart));
        return;
    }
    m_bStatementStart = false;
    VNObject *pKnown = m_pContext->LookupSymbol(pwszToken);
    if (pKnown != nullptr)
    {
        // A name already defined at this point becomes a literal holding its value. The deep copy
        // gives each use its own value, so a later #define of the same name leaves earlier uses as
        // they are.
        VNObject *pCopy = pKnown->CloneDeep(m_pContext);
        m_pContext->ReleaseObject(pKnown);
        Emit(new VNCodeLiteral(pCopy, (int32_t)nStart));
        return;
    }
    Emit(new VNCodeSymbol(pwszToken, (int32_t)nStart));
}

// Closes the current bracket, or recovers from a wrong one. For "( [ )" the ')' meets the open
// '[', so the error is reported once, the walk goes up to '(' and both are closed. If no open
// bracket of that kind is found below the root, the current bracket stays open and the stray one
// is just passed.
void VNScriptParse::CloseBracket(wchar_t c)
{
    int32_t nBracket = c == L')' ? 0 : c == L']' ? 1 : 2;
    if (m_pCurrent == m_pRoot || m_pCurrent->GetBracket() != nBracket)
    {
        static const wchar_t *const s_apwszMessages[] = {
            L"')' が '(' に対応していません", L"']' が '[' に対応していません", L"'}' が '{' に対応していません"};
        Report(s_apwszMessages[nBracket]);
        for (VNParenthesis *p = m_pCurrent; p != nullptr && p != m_pRoot; p = p->GetParent())
        {
            if (p->GetBracket() == nBracket)
            {
                m_pCurrent = p;
                break;
            }
        }
    }
    // The root is never left, so a surplus bracket in an imported file cannot close one opened by
    // the importing file.
    if (m_pCurrent != m_pRoot && m_pCurrent->GetParent() != nullptr && m_pCurrent->GetBracket() == nBracket)
        m_pCurrent = m_pCurrent->GetParent();
    m_pParser->GetCharacter();
}

// Adds a node under the current bracket. In automatic semicolon mode a line break ends a statement
// unless an operator stands on either side of it: "a = 1" followed by "b = 2" gets a semicolon
// before b, while "a +" followed by "b", or "a" followed by "+ b", goes on.
void VNScriptParse::Emit(VNCode *pNode)
{
    if (pNode == nullptr)
        return;
    VNCode *pLast = m_pCurrent->GetLastChild();
    if (m_bLineStart && pNode->GetKind() != VNCode::kindOperator && pLast != nullptr &&
        pLast->GetKind() != VNCode::kindOperator && m_pContext->IsAutoSemicolonMode())
    {
        m_pCurrent->AddChild(new VNCodeOperator(VNCode::operatorSemicolon, pNode->GetPosition()));
        m_bStatementStart = false;
    }
    m_pScript->AttachComment(pNode, m_strComment);
    m_pCurrent->AddChild(pNode);
    m_bLineStart = false;
}

bool VNScriptParse::Evaluate(KSystem::KString &strText)
{
    // A null result counts as false. An exception from the expression is cleared and not carried
    // into the rest of the parse; #define, in contrast, reports it.
    VNObject *pValue = m_pContext->EvaluateParsedHere(strText.GetTerminatedText(), m_pErrors);
    bool bTrue = pValue != nullptr && pValue->AsBoolean();
    m_pContext->ReleaseObject(pValue);
    m_pContext->ClearException();
    return bTrue;
}

void VNScriptParse::Directive()
{
    m_pParser->GetCharacter();
    KSystem::KString strName;
    m_pParser->GetToken(strName);
    // The argument is the rest of the line; a line ending in a backslash
    // goes on in the next one (the backslash becomes one space).
    KSystem::KString strArgument;
    for (;;)
    {
        KSystem::KString strLine;
        m_pParser->GetLine(strLine);
        uint32_t nLength = strLine.GetLength();
        // Blanks and control characters at the end are cut first, so a backslash followed by
        // spaces still continues the line.
        while (nLength > 0 && strLine.GetBuffer()[nLength - 1] < 33)
            nLength--;
        bool bContinued = nLength > 0 && strLine.GetBuffer()[nLength - 1] == L'\\';
        if (!bContinued)
        {
            strArgument.Append(KSystem::KString(strLine.GetBuffer(), (int)nLength));
            break;
        }
        strArgument.Append(KSystem::KString(strLine.GetBuffer(), (int)(nLength - 1)));
        strArgument.AppendChar(L' ');
        // A backslash on the last line of the text has nothing to join, and the loop ends here.
        if (m_pParser->IsIndexOverflow())
            break;
    }
    m_bLineStart = true;
    VNSourceParser arguments(strArgument);
    KSystem::KArray<VNScript::Condition> &conditions = m_pScript->m_arrayConditions;
    uint32_t nDepth = conditions.GetLength();
    bool bRemains = arguments.PassSpace();
    const wchar_t *pwszName = strName.GetTerminatedText();
    auto Is = [&](const wchar_t *pwszText) { return pwszName != nullptr && wcscmp(pwszName, pwszText) == 0; };
    if (Is(L"if"))
    {
        // State 0 means that no branch was taken yet, 2 that the present branch is active, and 1
        // that an earlier branch was taken. An #if in a skipped region is pushed too, without
        // evaluating its argument, so that its #endif removes this entry and not an outer one.
        VNScript::Condition entry = {0, 0};
        if (AllActive(nDepth) && Evaluate(strArgument))
            entry.m_nState = 2;
        conditions.Add(entry);
    }
    else if (Is(L"elif") || Is(L"elseif"))
    {
        if (nDepth == 0 || (conditions[nDepth - 1].m_nPhase != 0 && conditions[nDepth - 1].m_nPhase != 1))
        {
            Report(L"#elseif に対応する #if がみつかりません");
            return;
        }
        VNScript::Condition &entry = conditions[nDepth - 1];
        // The argument is evaluated only if the surrounding region is active and no branch was
        // taken. After a true #if the state goes from 2 to 1 and stays there; after a false one it
        // is still 0, and the first true #elif makes it 2.
        if (!AllActive(nDepth - 1) || entry.m_nState != 0)
        {
            if (entry.m_nState == 2)
                entry.m_nState = 1;
        }
        else if (Evaluate(strArgument))
            conditions[nDepth - 1].m_nState = 2;
        conditions[nDepth - 1].m_nPhase = 1;
    }
    else if (Is(L"else"))
    {
        if (nDepth == 0 || (conditions[nDepth - 1].m_nPhase != 0 && conditions[nDepth - 1].m_nPhase != 1))
        {
            Report(L"#else に対応する #if がみつかりません");
            return;
        }
        VNScript::Condition &entry = conditions[nDepth - 1];
        // Takes the branch only if none was taken before: 0 becomes 2, while 1 and 2 become 1.
        // Inside a skipped region a 2 here has no effect, because AllActive also looks at the
        // outer entries.
        entry.m_nState = entry.m_nState == 0 ? 2 : 1;
        if (bRemains)
            Report(L"構文エラーです");
    }
    else if (Is(L"endif"))
    {
        if (nDepth == 0 || conditions[nDepth - 1].m_nPhase < 0 || conditions[nDepth - 1].m_nPhase > 3)
        {
            Report(L"#endif に対応する #if がみつかりません");
            return;
        }
        if (bRemains)
            Report(L"構文エラーです");
        conditions.RemoveAt(nDepth - 1);
    }
    else if (Is(L"define"))
    {
        // Definitions and imports in a skipped region are skipped with it.
        if (!AllActive(nDepth))
            return;
        KSystem::KString strMacro;
        if (arguments.GetToken(strMacro) != KSystem::KStringParser::tokenNormal)
        {
            Report(L"マクロ変数名が不正です");
            return;
        }
        KSystem::KString strValue = arguments.SubString((int)arguments.GetIndex());
        // The value is evaluated once, now, and is not pasted in as text: after "#define N 2+3",
        // N*2 is 5*2 = 10 and not 2+3*2 = 8.
        VNObject *pValue = m_pContext->EvaluateParsedHere(strValue.GetTerminatedText(), m_pErrors);
        m_pContext->DefineVariable(strMacro.GetTerminatedText(), pValue);
        m_pContext->ReportPendingException(m_pErrors);
    }
    else if (Is(L"import"))
    {
        if (AllActive(nDepth))
            Import(arguments);
    }
    else if (!Is(L"importlib"))
        Report(L"不正なディレクティブです");
}

void VNScriptParse::Import(KSystem::KStringParser &arguments)
{
    wchar_t chOpen = arguments.HasToComeChar(L"<\"'");
    KSystem::KString strPath;
    // The flags turn off escapes in both kinds of quotes, so backslashes in a path stay as
    // written.
    if (chOpen == 0 || arguments.GetEnclosedString(strPath, chOpen == L'<' ? L'>' : chOpen,
                                                   KSystem::KStringParser::ctrlNoEscInQuote |
                                                       KSystem::KStringParser::ctrlNoEscInDQuote) == 0)
    {
        Report(L"構文エラーです");
        return;
    }
    KSystem::KString strNotFound(L"'");
    strNotFound.Append(strPath);
    strNotFound.AppendText(L"' を開けません");
    // A file already being imported, or imports nested too deeply, would
    // recurse without end.
    KSystem::KArray<KSystem::KString *> &imports = m_pScript->m_arrayImports;
    // Paths are compared as written, so a cycle through different spellings is stopped by the
    // depth limit instead. Both cases give the same message as a file that cannot be opened.
    bool bCycle = imports.GetLength() >= VNScript::maxImportDepth;
    for (uint32_t i = 0; !bCycle && i < imports.GetLength(); i++)
        bCycle = imports[i]->Compare(strPath) == 0;
    VNVirtualMachine *pMachine = m_pContext->GetVirtualMachine();
    KSystem::KFileInterface *pFile =
        bCycle || pMachine == nullptr ? nullptr : pMachine->OpenScriptFile(strPath.GetTerminatedText());
    if (pFile == nullptr)
    {
        Report(strNotFound.GetTerminatedText());
        return;
    }
    int nEncoding = KSystem::KStringParser::encodingUnknown;
    if (arguments.HasToComeChar(L",") != 0)
    {
        static const wchar_t *const s_apwszCharsets[] = {L"shift_jis", L"utf-8", L"iso-2022-jp", L"euc-jp", L"utf-16"};
        KSystem::KString strCharset;
        arguments.GetToken(strCharset);
        // The name may hold '-' and '_', which the token rule cuts.
        while (!arguments.IsIndexOverflow() && arguments.CurrentCharacter() > 32 &&
               arguments.CurrentCharacter() != L',')
            strCharset.AppendChar(arguments.GetCharacter());
        for (int i = 0; i < 5; i++)
        {
            // The position in the table is used as the encoding value, "utf-8" giving 1, so the
            // order of the names must follow the parser's encoding constants. An unknown name
            // leaves encodingUnknown.
            if (strCharset.CompareNoCase(s_apwszCharsets[i]) == 0)
                nEncoding = i;
        }
    }
    if (arguments.PassSpace())
        Report(L"構文エラーです");
    VNSourceParser text;
    int nRead = text.ReadTextFile(*pFile, nEncoding);
    delete pFile;
    if (nRead != 0)
    {
        Report(L"ファイルを読み込めませんでした");
        return;
    }
    VNScript *pImported = new VNScript();
    if (pImported == nullptr)
        return;
    pImported->SetParent(m_pCurrent);
    pImported->SetFileName(strPath.GetTerminatedText());
    pImported->SetDebugMode(m_pScript->GetDebugMode());
    // The imported node keeps its own source, since the positions of the nodes below it are
    // indexes into that text and not into the importing one.
    pImported->m_strSource.SetString(text.GetText(), (int)text.GetLength());
    if (m_pCurrent->AddChild(pImported) < 0)
        return;
    KSystem::KString *pEntry = new KSystem::KString(strPath);
    if (pEntry == nullptr || imports.Add(pEntry) < 0)
    {
        delete pEntry;
        return;
    }
    text.SetFileName(strPath.GetTerminatedText());
    // The imported text shares this parse's error limit.
    VNScriptParse imported(m_pScript, pImported, m_pContext, 0, &text, m_pErrors);
    imported.Run();
    // Nested imports have removed their own entries by now, so the last entry is this one. Once it
    // is gone, the same file may be imported again later.
    imports.RemoveAt(imports.GetLength() - 1);
    delete pEntry;
}

// Entry points of the script ----------------------------------------------------------

int VNScript::Parse(VNParenthesis *pRoot, VNContext *pContext, uint32_t nFlags, KSystem::KStringParser *pParser,
                    KSystem::KParserErrorInterface *pErrors)
{
    VNErrorLimit limit(pErrors);
    VNScriptParse parse(this, pRoot != nullptr ? pRoot : this, pContext, nFlags, pParser,
                        pErrors != nullptr ? &limit : nullptr);
    parse.Run();
    const uint32_t nDropped = limit.GetDroppedCount();
    if (nDropped != 0)
    {
        m_nDroppedErrors += nDropped;
        KSystem::Trace("velnor parser: %u more errors not kept\n", nDropped);
    }
    // The result is 0 even when errors were found; they are seen only through the error interface
    // and m_nDroppedErrors.
    return 0;
}

int VNScript::ParseParser(VNContext *pContext, KSystem::KStringParser *pParser, KSystem::KParserErrorInterface *pErrors)
{
    int nResult = Parse(this, pContext, 0, pParser, pErrors);
    if (nResult == 0)
        m_strSource.Append(KSystem::KString(pParser->GetText(), (int)pParser->GetLength()));
    return nResult;
}

int VNScript::ParseText(VNContext *pContext, const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors)
{
    VNSourceParser parser;
    parser.SetText(pwszText != nullptr ? pwszText : L"");
    return ParseParser(pContext, &parser, pErrors);
}

uint32_t VNScript::ParseDetached(VNContext *pContext, const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors)
{
    // The names of the evaluating context must not become literals, so the
    // parse runs in a context of its own whose one frame holds what the
    // text's directives define.
    VNContext parseContext(pContext->GetVirtualMachine());
    // The mode flags are carried over because the parse asks its own context for the automatic
    // semicolon mode.
    parseContext.ChangeModeFlags(pContext->GetModeFlags(), ~0u);
    parseContext.PushFrame(nullptr, parseContext.NewLocalScope(), 0, true, nullptr);
    KSystem::KParserErrorTracer tracer;
    // The counter always has a target, and handing it on keeps error reporting active when the
    // caller gave no interface.
    VNErrorCounter counter(pErrors != nullptr ? pErrors : &tracer);
    // Parses are serialised under the machine's VM lock, not the engine-wide
    // one, so that script threads go on running while a long text parses.
    VNVirtualMachine *pMachine = pContext->GetVirtualMachine();
    const bool bLocked = pMachine != nullptr && pMachine->LockMachineForParse();
    const uint32_t nDroppedBefore = m_nDroppedErrors;
    ParseText(&parseContext, pwszText, &counter);
    if (bLocked)
        pMachine->UnlockMachine();
    parseContext.PopFrame();
    // The limit stands in front of the counter, which therefore sees only the errors let through.
    // If 5 more were dropped, the growth of m_nDroppedErrors adds those 5; the difference is taken
    // because the member sums over several parses.
    return counter.GetErrorCount() + (m_nDroppedErrors - nDroppedBefore);
}

int VNScript::ParseBuffer(VNContext *pContext, const wchar_t *pwszText, uint32_t nLength,
                          KSystem::KParserErrorInterface *pErrors)
{
    VNSourceParser parser;
    parser.AttachString(pwszText, (int)nLength);
    return ParseParser(pContext, &parser, pErrors);
}

int VNScript::LoadFile(VNContext *pContext, const wchar_t *pwszPath, KSystem::KParserErrorInterface *pErrors)
{
    VNSourceParser parser;
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    // A file that did not open counts as a read failure, so both cases end in the same message and
    // return 1. Syntax errors do not: the result is then that of Parse.
    int nRead = pFile != nullptr ? parser.ReadTextFile(*pFile, KSystem::KStringParser::encodingUnknown) : 1;
    delete pFile;
    if (nRead != 0)
    {
        if (pErrors != nullptr)
            pErrors->OnError(&parser, L"ソースファイルを読み込めませんでした");
        return 1;
    }
    // The name is set before the parse, because errors are reported together with this parser.
    parser.SetFileName(pwszPath);
    int nResult = Parse(this, pContext, 0, &parser, pErrors);
    m_strSource.Append(KSystem::KString(parser.GetText(), (int)parser.GetLength()));
    SetFileName(pwszPath);
    return nResult;
}

} // namespace Velnor
