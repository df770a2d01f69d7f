/*
 * Compiles a usage into a tree of elements, then matches that tree against a parser's text or
 * searches the text for a place where it fits. Compiling is recursive: a bracketed group is cut
 * out by index and compiled as a text of its own, while one capture flag spans all depths.
 * Matching recurses over the tree with the parser's index as shared cursor, and a step that fails
 * puts the index back where it began. A wildcard consumes nothing by itself; it asks the search
 * methods where the following element fits and jumps there. Captured texts gather in local lists
 * and reach the caller only when their sequence succeeds. A usage must be set before matching or
 * searching.
 */
#include "common/kovara/ksys_usage_matcher.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string_parser.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KUsageMatcher, NSLObject)

namespace {

using Element = KUsageMatcher::Element;

// The sink of trial matches.
class DiscardingSink : public KParserErrorInterface
{
};

// Groups nested deeper than this are refused, so that a hostile usage cannot
// exhaust the stack.
const int kMaxGroupDepth = 64;

inline bool IsHexDigit(wchar_t c, bool fLowerToo)
{
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') ||
           (fLowerToo && c >= L'a' && c <= L'f');
}

// Only a to z change, by 32 (97 becomes 65), so the comparison does not depend on a locale and
// full-width letters stay distinct.
inline wchar_t FoldUpper(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? (wchar_t)(c - (L'a' - L'A')) : c;
}

// Both texts must hold at least n units. With n = 0 the answer is true, so a caller that wants
// empty texts to fail has to test for that itself.
bool UnitsEqual(const wchar_t *p, const wchar_t *q, uint32_t n, bool fNoCase)
{
    for (uint32_t i = 0; i < n; ++i)
        if (fNoCase ? FoldUpper(p[i]) != FoldUpper(q[i]) : p[i] != q[i])
            return false;
    return true;
}

// The range is half open: nStart is included and nEnd is not. An empty or reversed range gives an
// empty string.
KString Units(const wchar_t *p, uint32_t nStart, uint32_t nEnd)
{
    return nEnd > nStart ? KString(p + nStart, (int)(nEnd - nStart)) : KString();
}

// The list owns the copy once Add returns an index; after a negative result the copy still belongs
// to this function and is freed here.
void AddParam(KObjectArray<KString> *pParams, const KString &text)
{
    if (pParams == nullptr)
        return;
    KString *p = new KString(text);
    if (p != nullptr && pParams->Add(p) < 0)
        delete p;
}

// Moves the parameters of one list to the end of another (null: dropped).
void MoveParams(KObjectArray<KString> &from, KObjectArray<KString> *pTo)
{
    // Add hands over the pointer itself, so the source slot is nulled before RemoveAll; otherwise
    // both lists would hold the same text. Whatever was not handed over is freed with the source
    // list.
    for (uint32_t i = 0; i < from.GetLength(); ++i)
    {
        if (pTo != nullptr && pTo->Add(from[i]) >= 0)
            from[i] = nullptr;
    }
    from.RemoveAll();
}

// The capture starts inside an element, nested groups included.
int CountCaptures(const Element *p)
{
    // Each start stands for one parameter, so this is the number of parameters the element yields
    // when it matches once.
    int n = p->nKind == KUsageMatcher::elementCaptureStart ? 1 : 0;
    for (uint32_t i = 0; i < p->arrayChildren.GetLength(); ++i)
        n += CountCaptures(p->arrayChildren.GetAt(i));
    return n;
}

// Keeps parameter positions fixed when a group is skipped: with one capture in a skipped optional
// group and one after it, the caller still gets two parameters, the first of them empty.
void AddEmptyParams(KObjectArray<KString> *pParams, int n)
{
    for (int i = 0; i < n; ++i)
        AddParam(pParams, KString());
}

// Compiling ------------------------------------------------------------------

class UsageCompiler
{
public:
    explicit UsageCompiler(KParserErrorInterface &sink) : m_sink(sink), m_fCapture(false) {}

    // Compiles the parser's whole text into the sequence: 0, or 1 after an
    // error was reported.
    int Compile(KStringParser &parser, Element *pSequence, int nDepth);

private:
    Element *Add(Element *pSequence, int32_t nKind)
    {
        Element *p = new Element(nKind, pSequence);
        if (p != nullptr && pSequence->arrayChildren.Add(p) < 0)
        {
            delete p;
            p = nullptr;
        }
        return p;
    }
    int Error(KStringParser &parser, const wchar_t *pwszMessage)
    {
        m_sink.OnError(&parser, pwszMessage);
        return 1;
    }
    int Fail(KStringParser &parser, const KString &message)
    {
        // The local copy lives until the sink has returned, which keeps the terminated text valid
        // for the whole report.
        KString copy(message);
        return Error(parser, copy.GetTerminatedText());
    }
    // A class member: a backslash takes the next unit, '%' up to two digits.
    static wchar_t ClassMember(KStringParser &parser);
    void CompileClass(KStringParser &parser, Element *pClass);
    // The end of a group's body: the index of its closer, or the text's end.
    static uint32_t GroupEnd(KStringParser &parser, wchar_t chOpen, wchar_t chClose);
    int CompileRange(KStringParser &parser, Element *pSequence, uint32_t nStart, uint32_t nEnd,
                     int nDepth);

    KParserErrorInterface &m_sink;
    // True between '(' and its ')'. It belongs to the compiler and not to a parser, so a '(' in a
    // nested group is also refused while an outer capture is open.
    bool m_fCapture;
};

// The caller makes sure that a unit is left. Only upper-case digits count here: %41 gives 4 * 16 +
// 1 = 65, the letter A; %4 before a non-digit gives 4; a '%' with no digit after it stands for
// itself.
wchar_t UsageCompiler::ClassMember(KStringParser &parser)
{
    const wchar_t c = parser.GetCharacter();
    if (c == L'\\' && !parser.IsIndexOverflow())
        return parser.GetCharacter();
    if (c != L'%')
        return c;
    int nDigits = 0;
    unsigned int code = 0;
    while (nDigits < 2 && IsHexDigit(parser.CurrentCharacter(), false) && !parser.IsIndexOverflow())
    {
        code = code * 16 + (unsigned int)KString::HexDigitValue(parser.GetCharacter());
        ++nDigits;
    }
    return nDigits == 0 ? L'%' : (wchar_t)code;
}

void UsageCompiler::CompileClass(KStringParser &parser, Element *pClass)
{
    // Only a '-' in first place negates: <-0-9> matches any unit except a digit. A '-' as a plain
    // member can be escaped or put last, as in <a->.
    if (parser.CurrentCharacter() == L'-' && !parser.IsIndexOverflow())
    {
        pClass->nFlags |= KUsageMatcher::flagNegated;
        parser.GetCharacter();
    }
    // The last single member, which a following '-' may turn into the start of a range; -1 when
    // there is none. It is reset after a range, so <a-c-e> holds a, b, c, '-' and e.
    int previous = -1;
    // Members below 0x80 go into the bitmap and the others into the element's text. MatchElement
    // looks them up by the same split, so both places must change together.
    auto add = [&](wchar_t c) {
        if (c < 0x80)
            pClass->SetBit(c);
        else
            pClass->strText.AppendChar(c);
    };
    while (!parser.IsIndexOverflow() && parser.CurrentCharacter() != L'>')
    {
        // The '-' makes a range only if a member stands before it and something other than the
        // closing '>' follows.
        if (parser.CurrentCharacter() == L'-' && previous >= 0 && parser.OffsetAt(1) != L'>' &&
            parser.GetIndex() + 1 < parser.GetLength())
        {
            parser.GetCharacter();
            const wchar_t last = ClassMember(parser);
            if (last >= 0x80)
                add(last);
            else
                for (int c = previous; c <= last; ++c)
                    add((wchar_t)c);
            previous = -1;
            continue;
        }
        const wchar_t c = ClassMember(parser);
        add(c);
        previous = c;
    }
    if (parser.CurrentCharacter() == L'>' && !parser.IsIndexOverflow())
        parser.GetCharacter();
    // A '*' directly after '>' belongs to the class and never becomes a repeat element. The class
    // then takes a run of one or more units in a single step.
    if (parser.CurrentCharacter() == L'*' && !parser.IsIndexOverflow())
    {
        pClass->nFlags |= KUsageMatcher::flagRepeats;
        parser.GetCharacter();
    }
}

// The index must stand on the first unit of the body. Only brackets of the group's own kind are
// counted: in the body a[b]c] the first ']' lowers the level from 1 to 0 and the second, met at
// level 0, is returned as index 5. Without a closer the body is the rest of the text.
uint32_t UsageCompiler::GroupEnd(KStringParser &parser, wchar_t chOpen, wchar_t chClose)
{
    const wchar_t *p = parser.GetText();
    const uint32_t n = parser.GetLength();
    int nLevel = 0;
    for (uint32_t i = parser.GetIndex(); i < n; ++i)
    {
        if (p[i] == L'\\' || (p[i] == L'%' && i + 1 < n && p[i + 1] == L'c'))
        {
            // The loop adds one more, so this passes the backslash with its unit, or all three
            // units of %cX. A bracket written in either way does not count as one.
            i += p[i] == L'\\' ? 1 : 2;
            continue;
        }
        if (p[i] == chOpen)
            ++nLevel;
        else if (p[i] == chClose && nLevel-- == 0)
            return i;
    }
    return n;
}

// The body gets a parser of its own, so the outer index does not move. An error inside the group
// is reported with the body's parser, not with the outer one.
int UsageCompiler::CompileRange(KStringParser &parser, Element *pSequence, uint32_t nStart,
                                uint32_t nEnd, int nDepth)
{
    KStringParser body;
    body.AttachString(parser, (int)nStart, (int)nEnd);
    return Compile(body, pSequence, nDepth);
}

// On an error the sequence may already hold some elements; they stay in the tree, and SetUsage
// discards the whole tree.
int UsageCompiler::Compile(KStringParser &parser, Element *pSequence, int nDepth)
{
    const uint32_t nBegin = parser.GetIndex();
    // The whole usage is depth 0 and each '[' or '{' adds one, so 64 nested groups compile and the
    // 65th is refused.
    if (nDepth > kMaxGroupDepth)
        return Error(parser, L"括弧の入れ子が深すぎます");
    int nResult = 0;
    while (nResult == 0 && !parser.IsIndexOverflow())
    {
        const wchar_t c = parser.CurrentCharacter();
        // A run of spaces becomes one element, which also matches where the text has no space.
        if (KStringParser::IsCharacterSpace(c))
        {
            Add(pSequence, KUsageMatcher::elementSpaces);
            parser.PassSpace();
            continue;
        }
        parser.GetCharacter();
        Element *pElement = nullptr;
        switch (c)
        {
        case L'%':
        {
            const wchar_t u = parser.GetCharacter();
            if (u == L't' || u == L's' || u == L'x' || u == L'n')
            {
                Add(pSequence, u == L't'   ? KUsageMatcher::elementAnyToken
                               : u == L's' ? KUsageMatcher::elementWildUsage
                               : u == L'x' ? KUsageMatcher::elementWildExpression
                                           : KUsageMatcher::elementNumber);
            }
            else if (u == L'c')
            {
                if ((pElement = Add(pSequence, KUsageMatcher::elementUpTo)) != nullptr)
                    pElement->strText.AppendChar(parser.GetCharacter());
            }
            else if (IsHexDigit(u, true))
            {
                // This digit must be upper case although the first may be lower case. For %4B the
                // unit is 4 * 16 + 11 = 75, the letter K. A first 'c' is taken by the up-to branch
                // above, so a code that starts with C needs the capital letter.
                const wchar_t low = parser.CurrentCharacter();
                if (!IsHexDigit(low, false) || parser.IsIndexOverflow())
                {
                    nResult = Error(parser, L"%## による文字コードの書式が不正です");
                    break;
                }
                parser.GetCharacter();
                if ((pElement = Add(pSequence, KUsageMatcher::elementLiteral)) != nullptr)
                    pElement->strText.AppendChar(
                        (wchar_t)(KString::HexDigitValue(u) * 16 + KString::HexDigitValue(low)));
            }
            else
            {
                KString message(L"%");
                // Appending a zero unit would end the message before its explanation.
                if (u != 0)
                    message.AppendChar(u);
                message.AppendText(L" は定義されていないトークンタイプの指定です");
                nResult = Fail(parser, message);
            }
            break;
        }
        case L'\\':
            // A backslash with nothing behind it asks for the end of the text; before any other
            // unit it makes that unit a literal. Moving to the end stops the loop.
            if (parser.IsIndexOverflow() || parser.CurrentCharacter() == 0)
            {
                Add(pSequence, KUsageMatcher::elementEnd);
                parser.SeekIndex(parser.GetLength());
                break;
            }
            if ((pElement = Add(pSequence, KUsageMatcher::elementLiteral)) != nullptr)
                pElement->strText.AppendChar(parser.GetCharacter());
            break;
        case L'<':
            if ((pElement = Add(pSequence, KUsageMatcher::elementClass)) != nullptr)
                CompileClass(parser, pElement);
            break;
        // Text between two '&' is taken as it stands: &+...& ignores ASCII case, and &!...& does
        // so while comparing a whole token. Inside a group, the group's own bracket needs a
        // backslash even here, because GroupEnd cuts the body before this case sees it.
        case L'&':
        {
            pElement = Add(pSequence, KUsageMatcher::elementLiteral);
            if (pElement == nullptr)
                break;
            if (parser.CurrentCharacter() == L'+' || parser.CurrentCharacter() == L'!')
            {
                pElement->nFlags |= KUsageMatcher::flagNoCase;
                if (parser.GetCharacter() == L'!')
                    pElement->nKind = KUsageMatcher::elementToken;
            }
            while (!parser.IsIndexOverflow() && parser.CurrentCharacter() != L'&')
            {
                wchar_t u = parser.GetCharacter();
                if (u == L'\\' && !parser.IsIndexOverflow())
                    u = parser.GetCharacter();
                pElement->strText.AppendChar(u);
            }
            parser.GetCharacter();
            break;
        }
        case L'(':
            if (m_fCapture)
            {
                nResult = Error(parser, L"() 括弧が二重に定義されています");
                break;
            }
            m_fCapture = true;
            Add(pSequence, KUsageMatcher::elementCaptureStart);
            break;
        case L')':
            if (!m_fCapture)
            {
                nResult = Error(parser, L"')' 括弧に対応する '(' 括弧がありません");
                break;
            }
            m_fCapture = false;
            Add(pSequence, KUsageMatcher::elementCaptureEnd);
            break;
        case L'[':
        case L'{':
        {
            const bool fOptional = c == L'[';
            const uint32_t nStart = parser.GetIndex();
            const uint32_t nEnd = GroupEnd(parser, c, fOptional ? L']' : L'}');
            // The outer loop has to go on behind the closer, so the index moves now; the body is
            // reached through nStart and nEnd.
            parser.SeekIndex(nEnd + 1);
            pElement = Add(pSequence, fOptional ? KUsageMatcher::elementOptional
                                                : KUsageMatcher::elementAlternatives);
            if (pElement == nullptr)
                break;
            if (fOptional)
            {
                nResult = CompileRange(parser, pElement, nStart, nEnd, nDepth + 1);
                break;
            }
            // Branches are cut at the '|' that stand outside nested groups.
            const wchar_t *p = parser.GetText();
            // Start of the current branch. For the body ab|c the '|' at offset 2 closes the branch
            // 0 to 2, and the extra round at i == nEnd closes the last one, 3 to 4. An empty
            // branch is allowed and matches without consuming anything.
            uint32_t nBranch = nStart;
            int nLevel = 0;
            for (uint32_t i = nStart; nResult == 0 && i <= nEnd; ++i)
            {
                if (i < nEnd && (p[i] == L'\\' || (p[i] == L'%' && i + 1 < nEnd && p[i + 1] == L'c')))
                {
                    i += p[i] == L'\\' ? 1 : 2;
                    continue;
                }
                if (i < nEnd && (p[i] == L'{' || p[i] == L'['))
                    ++nLevel;
                else if (i < nEnd && (p[i] == L'}' || p[i] == L']'))
                    --nLevel;
                else if (i >= nEnd || (p[i] == L'|' && nLevel == 0))
                {
                    Element *pBranch = Add(pElement, KUsageMatcher::elementSequence);
                    if (pBranch != nullptr)
                        nResult = CompileRange(parser, pBranch, nBranch, i < nEnd ? i : nEnd, nDepth + 1);
                    nBranch = i + 1;
                }
            }
            break;
        }
        case L'*':
            Add(pSequence, KUsageMatcher::elementRepeat);
            break;
        default:
        {
            // The unit was already read for the switch; stepping back lets PassToken see the token
            // from its first unit.
            parser.SeekIndex(parser.GetIndex() - 1);
            const uint32_t nToken = parser.GetIndex();
            parser.PassToken();
            // If no token can be passed here, one unit is taken as the token. Without this the
            // loop would stay on the same index for ever.
            if (parser.GetIndex() == nToken)
                parser.GetCharacter();
            if ((pElement = Add(pSequence, KUsageMatcher::elementToken)) != nullptr)
                pElement->strText = Units(parser.GetText(), nToken, parser.GetIndex());
            break;
        }
        }
    }
    if (nResult != 0)
        parser.SeekIndex(nBegin);
    return nResult;
}

} // namespace

// Elements and the matcher ------------------------------------------------------

KUsageMatcher::Element::Element(int32_t kind, Element *parent)
    : nKind(kind), nFlags(0), pParent(parent), aBits{0, 0, 0, 0}
{
}

KUsageMatcher::KUsageMatcher() : m_pRoot(nullptr), m_fUsage(false) {}

KUsageMatcher::~KUsageMatcher()
{
    Clear();
}

// Deleting the root frees the whole tree, since each element's child list owns its children.
// Afterwards Match returns 1 and Find returns -1 until a usage is set; clearing twice is harmless.
void KUsageMatcher::Clear()
{
    delete m_pRoot;
    m_pRoot = nullptr;
    m_fUsage = false;
}

int KUsageMatcher::SetUsage(const wchar_t *pwszUsage, KParserErrorInterface *pSink)
{
    Clear();
    DiscardingSink discard;
    KParserErrorInterface &sink = pSink != nullptr ? *pSink : discard;
    Element *pRoot = new Element(elementSequence, nullptr);
    if (pRoot == nullptr)
        return 1;
    KStringParser parser;
    parser.AttachString(pwszUsage != nullptr ? pwszUsage : L"");
    UsageCompiler compiler(sink);
    if (compiler.Compile(parser, pRoot, 0) != 0)
    {
        delete pRoot;
        return 1;
    }
    // The new tree is stored only after it compiled completely, so a match never meets a partial
    // one. A usage without elements is valid and matches at any index.
    m_pRoot = pRoot;
    m_fUsage = true;
    return 0;
}

int KUsageMatcher::Parse(KStringParser &parser, const wchar_t *pwszUsage,
                         KObjectArray<KString> *pParams, KParserErrorInterface *pSink)
{
    if (SetUsage(pwszUsage, pSink) != 0)
        return 1;
    // The old parameters go only once the usage has compiled; after a syntax error the caller's
    // list is untouched. Match itself appends, so the emptying has to happen here.
    if (pParams != nullptr)
        pParams->RemoveAll();
    return Match(parser, pParams, pSink);
}

int KUsageMatcher::ParseNext(KStringParser &parser, const wchar_t *pwszUsage, int nWildCardType,
                             KParserErrorInterface *pSink)
{
    // -1 therefore means either a syntax error or no place found; only the first is reported to
    // the sink.
    if (SetUsage(pwszUsage, pSink) != 0)
        return -1;
    return Find(parser, nWildCardType);
}

int KUsageMatcher::Match(KStringParser &parser, KObjectArray<KString> *pParams,
                         KParserErrorInterface *pSink)
{
    if (!m_fUsage || m_pRoot == nullptr)
        return 1;
    DiscardingSink discard;
    return MatchElements(parser, m_pRoot, 0, pParams, pSink != nullptr ? *pSink : discard);
}

int KUsageMatcher::Find(KStringParser &parser, int nWildCardType)
{
    if (!m_fUsage || m_pRoot == nullptr)
        return -1;
    return FindElement(parser, nullptr, 0, m_pRoot, nWildCardType);
}

// Each case returns 0 by itself on success. Leaving the switch by break means failure: the shared
// end reports the message and restores the index.
int KUsageMatcher::MatchElement(KStringParser &parser, Element *pElement,
                                KObjectArray<KString> *pParams, KParserErrorInterface &sink)
{
    const uint32_t nStart = parser.GetIndex();
    const wchar_t *pText = parser.GetText();
    const uint32_t nSize = parser.GetLength();
    const bool fNoCase = (pElement->nFlags & flagNoCase) != 0;
    const wchar_t *pwszMessage = nullptr;
    KString message;
    switch (pElement->nKind)
    {
    case elementToken:
    case elementLiteral:
    {
        const uint32_t nWanted = pElement->strText.GetLength();
        uint32_t nEnd;
        // A token element must equal the whole next token, while a literal compares only as many
        // units as it has and may end in the middle of a token.
        if (pElement->nKind == elementToken)
        {
            parser.PassToken();
            nEnd = parser.GetIndex();
        }
        else
        {
            // The end is cut to the text that is left: with 5 units wanted and 3 left, the length
            // test below fails before any unit is compared, and the message quotes the 3 that are
            // there.
            nEnd = nStart + (nWanted < nSize - nStart ? nWanted : nSize - nStart);
        }
        // An empty literal never matches.
        if (nWanted != 0 && nEnd - nStart == nWanted &&
            UnitsEqual(pText + nStart, pElement->strText.GetBuffer(), nWanted, fNoCase))
        {
            parser.SeekIndex(nEnd);
            return 0;
        }
        message = Units(pText, nStart, nEnd);
        message.AppendText(L" が ");
        message.Append(pElement->strText);
        message.AppendText(L" と一致しません");
        break;
    }
    case elementSpaces:
        parser.PassSpace();
        return 0;
    case elementUpTo:
    {
        // The index stops on the character itself, so the usage needs a further element to take
        // it.
        const wchar_t x = pElement->strText.CharCodeAt(0);
        parser.PassEnclosedString(x, 0);
        if (!parser.IsIndexOverflow() && parser.CurrentCharacter() == x)
            return 0;
        message = pElement->strText;
        message.AppendText(L" 記号が見つかりません");
        break;
    }
    case elementAnyToken:
        // This also matches at the end of the text, where no token is left; a capture around it is
        // then empty.
        parser.PassToken();
        return 0;
    case elementNumber:
        // Spaces may stand before and after the sign, so "- 12" is a number. A capture around %n
        // keeps the sign and those spaces.
        parser.PassSpace();
        if (parser.CurrentCharacter() == L'+' || parser.CurrentCharacter() == L'-')
            parser.GetCharacter();
        parser.PassSpace();
        if (parser.CurrentCharacter() >= L'0' && parser.CurrentCharacter() <= L'9' &&
            !parser.IsIndexOverflow())
        {
            while (!parser.IsIndexOverflow() && parser.CurrentCharacter() >= L'0' &&
                   parser.CurrentCharacter() <= L'9')
                parser.GetCharacter();
            return 0;
        }
        pwszMessage = L"10進数文字列ではありません";
        break;
    case elementEnd:
        // Spaces at the end are passed first and so do not count as leftover text.
        if (!parser.PassSpace())
            return 0;
        pwszMessage = L"末尾に不正な文字を発見しました";
        break;
    case elementClass:
    {
        // The flag inverts the lookup: for <-0-9> the unit 5 is found, true != true is false, and
        // it is refused; x is not found and is accepted.
        auto belongs = [&](wchar_t c) {
            const bool fIn = c < 0x80 ? pElement->HasBit(c) : pElement->strText.FindChar(c) >= 0;
            return fIn != ((pElement->nFlags & flagNegated) != 0);
        };
        // A negated class needs a unit as well, so it does not match at the end of the text.
        if (!parser.IsIndexOverflow() && belongs(parser.CurrentCharacter()))
        {
            parser.GetCharacter();
            if (pElement->nFlags & flagRepeats)
                while (!parser.IsIndexOverflow() && belongs(parser.CurrentCharacter()))
                    parser.GetCharacter();
            return 0;
        }
        pwszMessage = L"文字コードが適合しません";
        break;
    }
    case elementOptional:
    case elementSequence:
        // Reached for an optional group when it is repeated. Here a group that does not fit is a
        // failure, which ends the repetition, whereas MatchElements skips the group and goes on.
        if (MatchElements(parser, pElement, 0, pParams, sink) == 0)
            return 0;
        parser.SeekIndex(nStart);
        return 1;
    case elementAlternatives:
        // Branches that were not taken leave no empty parameters on this path, unlike in
        // MatchElements, so a repeated group adds only the captures of the branch that matched.
        for (uint32_t i = 0; i < pElement->arrayChildren.GetLength(); ++i)
            if (MatchElements(parser, pElement->arrayChildren.GetAt(i), 0, pParams, sink) == 0)
                return 0;
        parser.SeekIndex(nStart);
        return 1;
    default:
        // Wildcards, repetitions and captures act only inside a sequence.
        parser.SeekIndex(nStart);
        return 1;
    }
    if (pwszMessage == nullptr)
        pwszMessage = message.GetTerminatedText();
    // The report comes before the index is restored, so the sink sees the parser where the
    // mismatch was noticed.
    sink.OnError(&parser, pwszMessage != nullptr ? pwszMessage : L"");
    parser.SeekIndex(nStart);
    return 1;
}

// Matches the children in order and does not go back to an earlier child when a later one fails.
// Captures wait in a local list, so a failing sequence leaves the caller's parameters as they
// were.
int KUsageMatcher::MatchElements(KStringParser &parser, Element *pSequence, uint32_t nFirst,
                                 KObjectArray<KString> *pParams, KParserErrorInterface &sink)
{
    const uint32_t nStart = parser.GetIndex();
    DiscardingSink trial;
    KObjectArray<KString> params;
    int nCapture = -1;
    bool fFailed = false;
    const uint32_t nCount = pSequence->arrayChildren.GetLength();
    for (uint32_t k = nFirst; k < nCount && !fFailed; ++k)
    {
        Element *pChild = pSequence->arrayChildren.GetAt(k);
        switch (pChild->nKind)
        {
        case elementWildUsage:
        case elementWildExpression:
        {
            // The element kind is passed on as the wildcard type, so the values 5 and 6 must stay
            // the same in both enums. The first place found is final: "%s b c" on "a b d b c"
            // stops at the first b, then c meets d and the match fails. With nothing after it to
            // search for, a wildcard fails; a final backslash lets it reach the end.
            const int p = FindElements(parser, pSequence, k + 1, pChild->nKind);
            if (p < 0)
            {
                sink.OnError(&parser, L"適合する書式が見つかりません");
                fFailed = true;
                break;
            }
            parser.SeekIndex((uint32_t)p);
            break;
        }
        case elementRepeat:
        {
            if (k == nFirst)
                break;
            // The loop over the children has already handled this element once, so '*' adds
            // further matches and a plain element still needs at least one. Writing [a*] allows
            // none.
            Element *pPrevious = pSequence->arrayChildren.GetAt(k - 1);
            // A round that consumes nothing ends the repetition, so that an
            // element matching the empty text cannot repeat for ever.
            for (;;)
            {
                const uint32_t nBefore = parser.GetIndex();
                KObjectArray<KString> round;
                if (MatchElement(parser, pPrevious, &round, trial) != 0)
                    break;
                if (parser.GetIndex() == nBefore)
                    break;
                MoveParams(round, &params);
            }
            break;
        }
        case elementCaptureStart:
            // The start is local to this call, so a '(' and its ')' pair up within one sequence.
            nCapture = (int)parser.GetIndex();
            break;
        case elementCaptureEnd:
            if (nCapture < 0)
            {
                sink.OnError(&parser, L"パラメータの開始位置が見つかりません");
                break;
            }
            // The parameter is the raw text between the two marks, spaces included.
            AddParam(&params, Units(parser.GetText(), (uint32_t)nCapture, parser.GetIndex()));
            nCapture = -1;
            break;
        case elementOptional:
        {
            KObjectArray<KString> group;
            if (MatchElements(parser, pChild, 0, &group, trial) == 0)
                MoveParams(group, &params);
            else
                AddEmptyParams(&params, CountCaptures(pChild));
            break;
        }
        case elementAlternatives:
        {
            const uint32_t nBranches = pChild->arrayChildren.GetLength();
            // nBranches stands for "none chosen yet". The first branch that matches wins, even if
            // a later one would take more text. Only the last branch reports to the caller's sink,
            // so a failed group does not give one message per branch.
            uint32_t nChosen = nBranches;
            KObjectArray<KString> branch;
            for (uint32_t b = 0; b < nBranches && nChosen == nBranches; ++b)
            {
                branch.RemoveAll();
                if (MatchElements(parser, pChild->arrayChildren.GetAt(b), 0, &branch,
                                  b + 1 == nBranches ? sink : trial) == 0)
                    nChosen = b;
            }
            if (nChosen == nBranches)
            {
                fFailed = true;
                break;
            }
            // Every branch keeps its own parameter places: "{a (%t)|b (%t)}" on "b x" yields an
            // empty text for the first branch and then x.
            for (uint32_t b = 0; b < nBranches; ++b)
            {
                if (b == nChosen)
                    MoveParams(branch, &params);
                else
                    AddEmptyParams(&params, CountCaptures(pChild->arrayChildren.GetAt(b)));
            }
            break;
        }
        case elementSequence:
            fFailed = MatchElements(parser, pChild, 0, &params, sink) != 0;
            break;
        default:
            fFailed = MatchElement(parser, pChild, &params, sink) != 0;
            break;
        }
    }
    if (fFailed)
    {
        parser.SeekIndex(nStart);
        return 1;
    }
    MoveParams(params, pParams);
    return 0;
}

// Finds where the text fits the next element that can serve as a landmark, starting with child
// nChild; -1 if there is none. The parser's index ends where it was, because FindElement restores
// it.
int KUsageMatcher::FindElements(KStringParser &parser, Element *pSequence, uint32_t nChild,
                                int nWildCardType)
{
    const uint32_t nCount = pSequence->arrayChildren.GetLength();
    for (uint32_t k = nChild; k < nCount; ++k)
    {
        Element *pChild = pSequence->arrayChildren.GetAt(k);
        switch (pChild->nKind)
        {
        // These could fit at any index and would stop the search at once, so the element behind
        // them decides.
        case elementSpaces:
        case elementCaptureStart:
        case elementCaptureEnd:
            continue;
        case elementRepeat:
        {
            // The repetition may also begin right away.
            const int nRest = FindElements(parser, pSequence, k + 1, nWildCardType);
            if (k == 0)
                return nRest;
            // Text after the wildcard may be one more match of the repeated element or already the
            // element behind the repetition, so the nearer index wins: with nRest 9 and nAgain 4
            // the result is 4.
            const int nAgain = FindElement(parser, pSequence, k - 1,
                                           pSequence->arrayChildren.GetAt(k - 1), nWildCardType);
            if (nRest < 0)
                return nAgain;
            return (nAgain >= 0 && nAgain < nRest) ? nAgain : nRest;
        }
        default:
            return FindElement(parser, pSequence, k, pChild, nWildCardType);
        }
    }
    // The search goes on after this sequence in the nearest enclosing
    // sequence or optional group.
    Element *pInner = pSequence;
    // In "[%s] end" the wildcard is last in its group, so the search goes on with the token end in
    // the outer sequence. Alternatives are climbed over because the branch next to this one does
    // not follow it in the text.
    Element *pOuter = pSequence->pParent;
    while (pOuter != nullptr && pOuter->nKind == elementAlternatives)
    {
        pInner = pOuter;
        pOuter = pOuter->pParent;
    }
    if (pOuter == nullptr)
        return -1;
    for (uint32_t k = 0; k < pOuter->arrayChildren.GetLength(); ++k)
        if (pOuter->arrayChildren.GetAt(k) == pInner)
            return FindElements(parser, pOuter, k + 1, nWildCardType);
    return -1;
}

int KUsageMatcher::FindElement(KStringParser &parser, Element *pSequence, uint32_t nPosition,
                               Element *pElement, int nWildCardType)
{
    if (pElement->nKind == elementOptional)
    {
        // A place found for the group's content wins even if the element after the group stands
        // nearer; that element is searched for only when the content is not found.
        const int nInside = FindElements(parser, pElement, 0, nWildCardType);
        if (nInside >= 0 || pSequence == nullptr)
            return nInside;
        return FindElements(parser, pSequence, nPosition + 1, nWildCardType);
    }
    if (pElement->nKind == elementAlternatives)
    {
        // The branch found nearest to the index decides, whatever the order of the branches.
        int nBest = -1;
        for (uint32_t b = 0; b < pElement->arrayChildren.GetLength(); ++b)
        {
            const int n = FindElements(parser, pElement->arrayChildren.GetAt(b), 0, nWildCardType);
            if (n >= 0 && (nBest < 0 || n < nBest))
                nBest = n;
        }
        return nBest;
    }
    // A whole usage advances as its first element asks.
    const Element *pGuide = pElement;
    if (pGuide->nKind == elementSequence && pGuide->arrayChildren.GetLength() != 0)
        pGuide = pGuide->arrayChildren.GetAt(0);
    // Literals and classes may begin inside a token: a usage search finds the literal b at offset
    // 1 of abc, where a step by token would jump over it.
    const bool fByUnit = nWildCardType != utWildCardExpression && nWildCardType != utWildCardToken &&
                         (pGuide->nKind == elementLiteral || pGuide->nKind == elementClass);
    const uint32_t nSaved = parser.GetIndex();
    DiscardingSink trial;
    int nFound = -1;
    for (;;)
    {
        // Kept before the trial because a successful match moves the index to its end, while the
        // result is the start.
        const uint32_t nTry = parser.GetIndex();
        if (MatchElement(parser, pElement, nullptr, trial) == 0)
        {
            nFound = (int)nTry;
            break;
        }
        // Tested only after the trial, so that an element asking for the end of the text can still
        // match there.
        if (parser.IsIndexOverflow())
            break;
        if (nWildCardType == utWildCardExpression)
            parser.PassExpressionTerm(0);
        else if (fByUnit)
            parser.GetCharacter();
        else
            parser.PassToken();
        // Steps by token or term start the next trial on text. A step by unit leaves spaces alone,
        // since a literal or class may match one.
        if (!fByUnit)
            parser.PassSpace();
        // If the step passed nothing, one unit is skipped so that the search still comes to an
        // end.
        if (parser.GetIndex() == nTry)
            parser.GetCharacter();
    }
    parser.SeekIndex(nSaved);
    return nFound;
}

// The C string's double backslash is one backslash in the usage, the end mark: "pass abc" yields
// abc, and "pass a b" is refused because b is left over. The result is emptied first, so it holds
// no old token after a failure.
int KUsageMatcher::MatchPassCommand(const wchar_t *pwszText, KString &strToken)
{
    strToken.FreeString();
    KUsageMatcher matcher;
    KStringParser parser;
    parser.AttachString(pwszText != nullptr ? pwszText : L"");
    KObjectArray<KString> params;
    if (matcher.Parse(parser, L"pass (%t)\\", &params) != 0 || params.GetLength() == 0)
        return 1;
    strToken = *params.GetAt(0);
    return 0;
}

} // namespace KSystem
