// The string parser: text selection, index and marks, scanning, reading and
// the character classes.
#include "common/kovara/ksys_string_parser.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KStringParser, NSLObject, KSystem::KString)

namespace KSystem {

namespace {

// Bit n stands for unit n.
struct CharacterTable
{
    uint32_t words[4];

    bool Has(wchar_t c) const
    {
        // The unit is widened without a sign, and the test below 128 keeps the word index within 0
        // to 3. For '[' (0x5B = 91) that is word 2, bit 27.
        const unsigned int u = (uint16_t)c;
        return u < 128 && (words[u >> 5] & (1u << (u & 31))) != 0;
    }
};

// Gives only the place within a word. The word itself is chosen by where the entry stands in the
// table, so '{' (0x7B) has to be listed in the fourth word.
constexpr uint32_t Bit(unsigned int c)
{
    return 1u << (c & 31);
}

// " ' ( ) , ; < > [ ] { }
constexpr CharacterTable kSpecialMarks = {{
    0,
    Bit('"') | Bit('\'') | Bit('(') | Bit(')') | Bit(',') | Bit(';') | Bit('<') | Bit('>'),
    Bit('[') | Bit(']'),
    Bit('{') | Bit('}'),
}};

// 0x00-0x2F, : ; < = >, [ \ ] ^, the grave accent, { | } ~ and 0x7F.
constexpr CharacterTable kPunctuation = {{
    0xFFFFFFFFu,
    0x0000FFFFu | Bit(':') | Bit(';') | Bit('<') | Bit('=') | Bit('>'),
    Bit('[') | Bit('\\') | Bit(']') | Bit('^'),
    Bit('`') | Bit('{') | Bit('|') | Bit('}') | Bit('~') | Bit(0x7F),
}};

// Bounds the recursion between PassExpressionTerm and PassExpression. At this depth an opener is
// passed as a plain token instead of starting another level.
const int kMaxTermDepth = 256;

const wchar_t kCR = 0x0D;
const wchar_t kLF = 0x0A;

// Only a to z are folded; accented and full-width letters compare as they are.
inline wchar_t FoldUpper(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? (wchar_t)(c - (L'a' - L'A')) : c;
}

// The caller owns the copy and releases it with nsl_stub_free. Null comes back for a null text and
// for a failed allocation alike.
wchar_t *CopyText(const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return nullptr;
    const uint32_t n = (uint32_t)KString::TextLength(pwszText);
    wchar_t *pCopy = (wchar_t *)nsl_stub_malloc((n + 1) * sizeof(wchar_t));
    if (pCopy != nullptr)
        nslMoveMemory(pCopy, pwszText, (n + 1) * sizeof(wchar_t));
    return pCopy;
}

// The units [start, end) as a new string.
KString Units(const wchar_t *pData, uint32_t nStart, uint32_t nEnd)
{
    // An inverted range counts as empty. The test must come before the subtraction, which is
    // unsigned and would wrap.
    if (pData == nullptr || nEnd <= nStart)
        return KString();
    return KString(pData + nStart, (int)(nEnd - nStart));
}

// Sets the string to the units [nStart, nEnd) as assigning Units() would,
// without the temporary copy in between.
void AssignUnits(KString &str, const wchar_t *pData, uint32_t nStart, uint32_t nEnd)
{
    if (pData == nullptr || nEnd <= nStart)
        str.FreeString();
    else
        str.InitString(pData + nStart, (int)(nEnd - nStart));
}

} // namespace

// Construction -----------------------------------------------------------------

KStringParser::KStringParser()
    : m_pwszText(nullptr), m_nTextLength(0), m_nIndex(0), m_nMark(0), m_pwszFileName(nullptr),
      m_nTermDepth(0), m_fOwnText(false)
{
}

KStringParser::KStringParser(const KString &string) : KStringParser()
{
    SetText(string);
}

KStringParser::KStringParser(const wchar_t *pwszText, int nLength) : KStringParser()
{
    SetText(pwszText, nLength);
}

KStringParser::KStringParser(const char *pszText, int nLength) : KStringParser()
{
    SetText(pszText, nLength);
}

// A parser with its own text gets a copy of the string, while one with an attached text shares it,
// so that text must outlive both parsers. The nesting depth starts at 0 because no scan is running
// in the new object.
KStringParser::KStringParser(const KStringParser &parser)
    : NSLObject(), KString(static_cast<const KString &>(parser)), m_pwszText(parser.m_pwszText),
      m_nTextLength(parser.m_nTextLength), m_nIndex(parser.m_nIndex), m_nMark(parser.m_nMark),
      m_pwszFileName(CopyText(parser.m_pwszFileName)), m_nTermDepth(0),
      m_fOwnText(parser.m_fOwnText)
{
    // The initializer took over the pointer into the other parser's buffer; it has to be turned to
    // this object's own copy before anything is read.
    if (m_fOwnText)
    {
        m_pwszText = m_pBuffer;
        m_nTextLength = m_nLength;
    }
}

KStringParser &KStringParser::operator=(const KStringParser &parser)
{
    if (&parser == this)
        return *this;
    if (parser.m_fOwnText)
    {
        KString::operator=(static_cast<const KString &>(parser));
        const uint32_t nIndex = parser.m_nIndex;
        AttachOwnText();
        // AttachOwnText puts the index back to 0, so the source's index can only be applied after
        // it.
        SeekIndex(nIndex);
    }
    else
    {
        FreeString();
        Detach(parser.m_pwszText, parser.m_nTextLength);
        m_nIndex = parser.m_nIndex;
        m_nMark = parser.m_nMark;
    }
    return *this;
}

// Only the file name is released here: an own text belongs to the KString base, and an attached
// one to whoever supplied it.
KStringParser::~KStringParser()
{
    if (m_pwszFileName != nullptr)
        nsl_stub_free(m_pwszFileName);
}

// Text selection ----------------------------------------------------------------

void KStringParser::AttachOwnText()
{
    // The text pointer and length are copies of the string's fields, so this has to follow each
    // change of the own string, whose buffer may have moved. Index and mark start again at 0.
    m_fOwnText = true;
    m_pwszText = m_pBuffer;
    m_nTextLength = m_nLength;
    m_nIndex = 0;
    m_nMark = 0;
}

// Takes a view of a text without copying it, so the text must stay in place while it is scanned.
// The own string is not freed here; callers do that first. A null text forces the length to 0,
// whatever was passed.
void KStringParser::Detach(const wchar_t *pwszText, uint32_t nLength)
{
    m_fOwnText = false;
    m_pwszText = pwszText;
    m_nTextLength = pwszText != nullptr ? nLength : 0;
    m_nIndex = 0;
    m_nMark = 0;
}

void KStringParser::AttachString(const KString &string)
{
    // Attaching the parser to its own string must not reach FreeString below, which would free the
    // very text to be scanned.
    if (static_cast<const KString *>(this) == &string)
    {
        AttachOwnText();
        return;
    }
    FreeString();
    Detach(string.GetBuffer(), string.GetLength());
}

void KStringParser::AttachString(const wchar_t *pwszText, int nLength)
{
    // A negative length means a terminated text, which is measured here.
    const uint32_t n = nLength < 0 ? (uint32_t)TextLength(pwszText) : (uint32_t)nLength;
    // The addresses are compared as integers because the two pointers may belong to unrelated
    // buffers. The bound is the capacity rather than the length, so a pointer behind the current
    // text but within the allocation is recognized too.
    const uintptr_t address = (uintptr_t)pwszText;
    const uintptr_t begin = (uintptr_t)m_pBuffer;
    if (pwszText != nullptr && m_pBuffer != nullptr && address >= begin &&
        address < begin + (uintptr_t)m_nCapacity * sizeof(wchar_t))
    {
        // A text inside the own buffer would be freed with it: the part is
        // kept as the own text instead.
        KString part(pwszText, (int)n);
        KString::operator=(part);
        AttachOwnText();
        return;
    }
    FreeString();
    Detach(pwszText, n);
}

void KStringParser::AttachString(const KStringParser &parser, int nStart, int nEnd)
{
    const wchar_t *pData = parser.Data();
    const uint32_t nSize = parser.Size();
    // Both ends are clamped to the text and a negative end means its end. With 10 units, (3, -1)
    // attaches 7 units and (8, 4) attaches none.
    const uint32_t nFirst = nStart < 0 ? 0 : ((uint32_t)nStart < nSize ? (uint32_t)nStart : nSize);
    const uint32_t nLast = nEnd < 0 || (uint32_t)nEnd > nSize ? nSize : (uint32_t)nEnd;
    // Only an own text needs the copy, since FreeString below would release it. If this parser is
    // attached to an outside text, that text survives and only the view is narrowed.
    if (&parser == this && m_fOwnText)
    {
        // The part of the own text is kept as the own text.
        KString part = Units(pData, nFirst, nLast);
        KString::operator=(part);
        AttachOwnText();
        return;
    }
    FreeString();
    Detach(pData != nullptr ? pData + nFirst : nullptr, nLast > nFirst ? nLast - nFirst : 0);
}

void KStringParser::AttachString(const KString &string, int nStart, int nEnd)
{
    const uint32_t nSize = string.GetLength();
    const uint32_t nFirst = nStart < 0 ? 0 : ((uint32_t)nStart < nSize ? (uint32_t)nStart : nSize);
    const uint32_t nLast = nEnd < 0 || (uint32_t)nEnd > nSize ? nSize : (uint32_t)nEnd;
    if (static_cast<const KString *>(this) == &string)
    {
        // The range is taken from the own string, even if the parser is attached to another text
        // at the moment. It is copied out first because the assignment replaces the buffer it lies
        // in.
        KString part = Units(m_pBuffer, nFirst, nLast);
        KString::operator=(part);
        AttachOwnText();
        return;
    }
    FreeString();
    const wchar_t *pData = string.GetBuffer();
    Detach(pData != nullptr ? pData + nFirst : nullptr, nLast > nFirst ? nLast - nFirst : 0);
}

// Unlike AttachString this copies the text, so the source may change or go away afterwards.
void KStringParser::SetText(const KString &string)
{
    if (static_cast<const KString *>(this) != &string)
        KString::operator=(string);
    AttachOwnText();
}

void KStringParser::SetText(const wchar_t *pwszText, int nLength)
{
    // The source may be the attached text of this very parser, which the
    // copy does not touch, or lie in the own buffer, which InitString allows.
    InitString(pwszText, nLength);
    AttachOwnText();
}

void KStringParser::SetText(const char *pszText, int nLength)
{
    SetMultiByte(pszText, nLength);
    AttachOwnText();
}

// Leaves the parser with no text, index and mark at 0. The file name is kept.
void KStringParser::ReleaseString()
{
    FreeString();
    Detach(nullptr, 0);
}

void KStringParser::SetFileName(const wchar_t *pwszFileName)
{
    // The copy is made before the old name is freed, so the parser's own file name may be passed
    // in. Null clears the name.
    wchar_t *pCopy = CopyText(pwszFileName);
    if (m_pwszFileName != nullptr)
        nsl_stub_free(m_pwszFileName);
    m_pwszFileName = pCopy;
}

// Index and marks ---------------------------------------------------------------

uint32_t KStringParser::SeekIndex(uint32_t nIndex)
{
    // The index may equal the size, which stands for the end of the text; larger values are
    // brought back to it.
    m_nIndex = nIndex < Size() ? nIndex : Size();
    return m_nIndex;
}

// Searches forward from the index and stops on the first unit of the match, not behind it. Without
// a match, or for an empty search text, the index stays where it was.
bool KStringParser::SeekString(const wchar_t *pwszText)
{
    const uint32_t nFind = (uint32_t)TextLength(pwszText);
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    if (nFind == 0 || pData == nullptr)
        return false;
    // Comparing the units left, rather than i + nFind, cannot overflow. With 10 units and a search
    // text of 3 the last start tried is 7.
    for (uint32_t i = At(); i < nSize && nSize - i >= nFind; ++i)
    {
        uint32_t k = 0;
        while (k < nFind && pData[i + k] == pwszText[k])
            ++k;
        if (k == nFind)
        {
            m_nIndex = i;
            return true;
        }
    }
    return false;
}

bool KStringParser::SeekAnyCharacters(const wchar_t *pwszChars)
{
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    for (uint32_t i = At(); i < nSize; ++i)
        if (IsOneOf(pData[i], pwszChars))
        {
            // The index is left on the unit found, so the caller can still read which one it was.
            m_nIndex = i;
            return true;
        }
    return false;
}

bool KStringParser::IsOneOf(wchar_t c, const wchar_t *pwszChars) const
{
    if (pwszChars == nullptr)
        return false;
    // The terminator ends the set before it is compared, so a zero unit in the text matches no
    // set.
    for (; *pwszChars != 0; ++pwszChars)
        if (*pwszChars == c)
            return true;
    return false;
}

void KStringParser::MarkIndex()
{
    m_nMark = At();
}

void KStringParser::SeekToMark()
{
    m_nIndex = m_nMark < Size() ? m_nMark : Size();
}

void KStringParser::ReleaseMark()
{
    // There is one mark and no stack of them: releasing it moves it to the present index, and an
    // earlier mark does not come back.
    m_nMark = At();
}

KString KStringParser::SubString(int nStart, int nCount)
{
    const uint32_t nSize = Size();
    if (nStart < 0)
        nStart = 0;
    if ((uint32_t)nStart >= nSize)
        return KString();
    uint32_t nEnd = nSize;
    // The count is compared with what is left instead of being added to the start, which avoids
    // overflow. With 10 units, start 6 and count 9, only 4 are left and the end stays 10. A
    // negative count takes the rest.
    if (nCount >= 0 && (uint32_t)nCount < nSize - (uint32_t)nStart)
        nEnd = (uint32_t)nStart + (uint32_t)nCount;
    return Units(Data(), (uint32_t)nStart, nEnd);
}

KString KStringParser::SubStringFromMark()
{
    // The mark then moves up to the index, so repeated calls cut adjoining pieces. If the index
    // has gone back before the mark, the result is empty.
    KString result = Units(Data(), m_nMark, At());
    m_nMark = At();
    return result;
}

KString KStringParser::SubStringFrom(int nStart)
{
    if (nStart < 0 || (uint32_t)nStart >= Size() || (uint32_t)nStart >= At())
        return KString();
    return Units(Data(), (uint32_t)nStart, At());
}

int KStringParser::GetLineNumberOf(int nIndex, int *pLineStart)
{
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    const uint32_t nEnd = nIndex < 0 ? 0 : ((uint32_t)nIndex < nSize ? (uint32_t)nIndex : nSize);
    int nLine = 1;
    uint32_t nLineStart = 0;
    uint32_t i = 0;
    while (i < nEnd)
    {
        const wchar_t c = pData[i];
        if (c == kCR)
        {
            // A CR whose LF is the position itself still ends nothing: the
            // position is that line's own break.
            if (i + 1 < nSize && pData[i + 1] == kLF)
            {
                if (i + 1 >= nEnd)
                    break;
                i += 2;
            }
            else
            {
                ++i;
            }
        }
        else if (c == kLF)
        {
            ++i;
        }
        else
        {
            ++i;
            // Ordinary units skip the counting below, which is reached only behind a complete
            // break.
            continue;
        }
        ++nLine;
        nLineStart = i;
    }
    if (pLineStart != nullptr)
        *pLineStart = (int)nLineStart;
    return nLine;
}

int KStringParser::GetLineInfo(KString &strLine, int &nIndex)
{
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    const uint32_t nAt = nIndex < 0 ? 0 : ((uint32_t)nIndex < nSize ? (uint32_t)nIndex : nSize);
    int nLineStart = 0;
    const int nLine = GetLineNumberOf((int)nAt, &nLineStart);
    // The end is searched from the start of the line, not from the position, so a position on the
    // LF of a CR LF pair still gets the whole line with both break units.
    uint32_t nEnd = (uint32_t)nLineStart;
    while (nEnd < nSize && pData[nEnd] != kCR && pData[nEnd] != kLF)
        ++nEnd;
    if (nEnd < nSize)
        nEnd += (pData[nEnd] == kCR && nEnd + 1 < nSize && pData[nEnd + 1] == kLF) ? 2 : 1;
    AssignUnits(strLine, pData, (uint32_t)nLineStart, nEnd);
    nIndex = (int)(nAt - (uint32_t)nLineStart) + 1;
    return nLine;
}

// Scanning -----------------------------------------------------------------------

bool KStringParser::PassSpace()
{
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    uint32_t i = At();
    while (i < nSize && IsCharacterSpace(pData[i]))
        ++i;
    m_nIndex = i;
    // False means that nothing but spaces was left and the index is now at the end; the reading
    // methods use this as their end test.
    return i < nSize;
}

// Moves behind the next break and returns its units as a number, with CR LF as the single value
// 0x0D0A. 0 means the text ended without a break, so the units passed may still be a last line.
int KStringParser::SeekToNextLine()
{
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    for (uint32_t i = At(); i < nSize; ++i)
    {
        if (pData[i] == kCR)
        {
            if (i + 1 < nSize && pData[i + 1] == kLF)
            {
                m_nIndex = i + 2;
                return 0x0D0A;
            }
            m_nIndex = i + 1;
            return 0x0D;
        }
        if (pData[i] == kLF)
        {
            m_nIndex = i + 1;
            return 0x0A;
        }
    }
    m_nIndex = nSize;
    return 0;
}

void KStringParser::PassString()
{
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    uint32_t i = At();
    while (i < nSize && !IsCharacterSpace(pData[i]))
        ++i;
    m_nIndex = i;
}

// Expects the opener to be passed already and stops on the closer without consuming it. If the
// closer is missing, the index ends up at the end of the text.
void KStringParser::PassEnclosedString(wchar_t chCloser, int nFlags)
{
    // The CSV rule applies to double quotes only and switches backslash escapes off. Other closers
    // than the two quotes know no escapes at all, whatever the flags say.
    const bool fCSV = chCloser == L'"' && (nFlags & ctrlEscCSVInDQuote) != 0;
    const bool fEscapes = !fCSV && ((chCloser == L'"' && (nFlags & ctrlNoEscInDQuote) == 0) ||
                                    (chCloser == L'\'' && (nFlags & ctrlNoEscInQuote) == 0));
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    uint32_t i = At();
    while (i < nSize)
    {
        if (pData[i] == chCloser)
        {
            // A doubled quote of a CSV field is part of its text.
            if (fCSV && i + 1 < nSize && pData[i + 1] == chCloser)
            {
                // For the units a""b" the scan steps over the pair at 1 and 2 and stops on the
                // quote at 4.
                i += 2;
                continue;
            }
            break;
        }
        // The escaped unit is stepped over; the index never passes the end.
        if (fEscapes && pData[i] == L'\\' && i + 1 < nSize)
            ++i;
        ++i;
    }
    m_nIndex = i;
}

// Passes one token from the index without skipping spaces first; a space is consumed as a single
// unit with tokenInvalid. The text a+=(b gives a, +=, ( and b in four calls.
int KStringParser::PassToken()
{
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    uint32_t i = At();
    if (i >= nSize)
        return tokenInvalid;
    const wchar_t c = pData[i++];
    int nType;
    if (IsCharacterSpace(c))
    {
        nType = tokenInvalid;
    }
    else if (IsSpecialMark(c))
    {
        // This test must precede the one for punctuation, whose table contains the special marks
        // as well. A special mark is a token by itself, so (( gives two tokens.
        nType = tokenSpecialMark;
    }
    else if (IsPunctuation(c))
    {
        nType = tokenPunctuation;
        // Spaces and special marks are in the punctuation table too and have to be excluded here,
        // otherwise +=( would become one token.
        while (i < nSize && IsPunctuation(pData[i]) && !IsSpecialMark(pData[i]) &&
               !IsCharacterSpace(pData[i]))
            ++i;
    }
    else
    {
        nType = tokenNormal;
        // A full stop is punctuation and an underscore is not: 3.14 gives three tokens, a_1 gives
        // one.
        while (i < nSize && !IsPunctuation(pData[i]))
            ++i;
    }
    m_nIndex = i;
    return nType;
}

// Passes a quoted text, a bracketed group or a single token. For the first two the result is the
// closer that was passed, or 0 if it is missing; for a token it is the type from PassToken.
int KStringParser::PassExpressionTerm(int nFlags)
{
    if (!PassSpace())
        return 0;
    const wchar_t c = CurrentCharacter();
    // Kept as a terminated text of one unit because PassExpression and HasToComeChar take a set of
    // closers.
    wchar_t szCloser[2] = {0, 0};
    if (c == L'"' || c == L'\'')
        szCloser[0] = c;
    else if (c == L'(')
        szCloser[0] = L')';
    else if (c == L'[')
        szCloser[0] = L']';
    else if (c == L'{')
        szCloser[0] = L'}';
    if (szCloser[0] == 0 || m_nTermDepth >= kMaxTermDepth)
        return PassToken();

    // The opener has to be consumed first: a quote would otherwise be taken for its own closer,
    // and a bracket would be entered again and again.
    GetCharacter();
    if (c == L'"' || c == L'\'')
    {
        PassEnclosedString(c, nFlags);
    }
    else
    {
        // The depth is raised only while the inner expression is scanned. For (a (b) c) it goes to
        // 1, 2, 1 and back to 0.
        ++m_nTermDepth;
        PassExpression(szCloser, nFlags);
        --m_nTermDepth;
    }
    return HasToComeChar(szCloser);
}

void KStringParser::PassExpression(const wchar_t *pwszClosers, int nFlags)
{
    while (PassSpace())
    {
        // Returns on the closer without consuming it. Only the closers of this level count, so a ]
        // inside parentheses is passed as an ordinary token.
        if (IsOneOf(CurrentCharacter(), pwszClosers))
            return;
        const uint32_t nBefore = At();
        // Nested groups and quoted texts are passed whole, so closers within them do not end the
        // scan. With a comma as the closer, f(a, b), c stops at the second comma.
        PassExpressionTerm(nFlags);
        // A replaced term operation that passes nothing must not hold the
        // scan in place for ever.
        if (At() == nBefore)
            GetCharacter();
    }
}

// Reading ---------------------------------------------------------------------------

int KStringParser::GetLine(KString &strLine)
{
    // The line handed out includes its break units; the returned code tells how many there are.
    const uint32_t nStart = At();
    const int nBreak = SeekToNextLine();
    AssignUnits(strLine, Data(), nStart, At());
    return nBreak;
}

KString KStringParser::GetLine(int *pBreak)
{
    KString strLine;
    const int nBreak = GetLine(strLine);
    if (pBreak != nullptr)
        *pBreak = nBreak;
    return strLine;
}

bool KStringParser::GetString(KString &str)
{
    if (!PassSpace())
    {
        str.FreeString();
        return false;
    }
    const uint32_t nStart = At();
    PassString();
    AssignUnits(str, Data(), nStart, At());
    return true;
}

KString KStringParser::GetString()
{
    KString str;
    GetString(str);
    return str;
}

wchar_t KStringParser::GetEnclosedString(KString &str, wchar_t chCloser, int nFlags)
{
    // The content is taken as written: backslashes and doubled quotes stay in the text, and only
    // the enclosing quotes are left out.
    const uint32_t nStart = At();
    PassEnclosedString(chCloser, nFlags);
    AssignUnits(str, Data(), nStart, At());
    // Without a closer the result is 0, yet str holds everything up to the end of the text.
    if (IsIndexOverflow())
        return 0;
    GetCharacter();
    return chCloser;
}

KString KStringParser::GetEnclosedString(wchar_t chCloser, int nFlags)
{
    KString str;
    GetEnclosedString(str, chCloser, nFlags);
    return str;
}

int KStringParser::GetToken(KString &strToken)
{
    if (!PassSpace())
    {
        strToken.FreeString();
        return tokenInvalid;
    }
    const uint32_t nStart = At();
    const int nType = PassToken();
    AssignUnits(strToken, Data(), nStart, At());
    return nType;
}

KString KStringParser::GetToken()
{
    KString strToken;
    GetToken(strToken);
    return strToken;
}

// False means only that the text was used up. An empty quoted text, or one whose closing quote is
// missing, still gives true.
bool KStringParser::GetStringTerm(KString &str, int nFlags)
{
    if (!PassSpace())
    {
        str.FreeString();
        return false;
    }
    const wchar_t c = CurrentCharacter();
    if (c != L'"' && c != L'\'')
        return GetString(str);
    GetCharacter();
    GetEnclosedString(str, c, nFlags);
    return true;
}

KString KStringParser::GetStringTerm(int nFlags)
{
    KString str;
    GetStringTerm(str, nFlags);
    return str;
}

int KStringParser::GetExpressionTerm(KString &str, int nFlags)
{
    // Spaces are passed before the start is noted, so they stay out of the result. Quotes and
    // brackets around the term are part of it.
    PassSpace();
    const uint32_t nStart = At();
    const int nResult = PassExpressionTerm(nFlags);
    AssignUnits(str, Data(), nStart, At());
    return nResult;
}

KString KStringParser::GetExpressionTerm(int nFlags)
{
    KString str;
    GetExpressionTerm(str, nFlags);
    return str;
}

// The closer is consumed but not stored. For the text a + b ) c with ) as the closer, str becomes
// "a + b", the result is ) and the index stands behind it. 0 means that the text ended first.
wchar_t KStringParser::GetExpression(KString &str, const wchar_t *pwszClosers, int nFlags)
{
    PassSpace();
    const uint32_t nStart = At();
    PassExpression(pwszClosers, nFlags);
    // The spaces before the closer are not part of the expression.
    const wchar_t *pData = Data();
    uint32_t nEnd = At();
    while (nEnd > nStart && IsCharacterSpace(pData[nEnd - 1]))
        --nEnd;
    AssignUnits(str, pData, nStart, nEnd);
    return HasToComeChar(pwszClosers);
}

KString KStringParser::GetExpression(const wchar_t *pwszClosers, int nFlags)
{
    KString str;
    GetExpression(str, pwszClosers, nFlags);
    return str;
}

// Leading spaces are passed even when the expected unit does not follow; that unit itself is then
// left in place.
wchar_t KStringParser::HasToComeChar(const wchar_t *pwszChars)
{
    if (!PassSpace())
        return 0;
    const wchar_t c = CurrentCharacter();
    if (!IsOneOf(c, pwszChars))
        return 0;
    GetCharacter();
    return c;
}

namespace {

inline wchar_t SameUnit(wchar_t c)
{
    return c;
}

// Passes the text when the units from index i equal it (after mapping both
// sides); returns the new index, or i when they differ.
template <class Map>
uint32_t PassEqualText(const wchar_t *pData, uint32_t nSize, uint32_t i, const wchar_t *pwszText, Map map)
{
    const uint32_t n = (uint32_t)KString::TextLength(pwszText);
    // The index must not exceed the size, or the unsigned difference would wrap and let the
    // comparison read past the end.
    if (n > nSize - i)
        return i;
    for (uint32_t k = 0; k < n; ++k)
        if (map(pData[i + k]) != map(pwszText[k]))
            return i;
    return i + n;
}

} // namespace

bool KStringParser::HasToComeString(const wchar_t *pwszText)
{
    PassSpace();
    const uint32_t i = At();
    m_nIndex = PassEqualText(Data(), Size(), i, pwszText, SameUnit);
    // A match is recognized by the moved index. An empty text moves nothing, so it needs the
    // second test to count as found. Word ends are not checked: "form" is found at the start of
    // "format".
    return m_nIndex != i || TextLength(pwszText) == 0;
}

bool KStringParser::HasToComeNoCaseString(const wchar_t *pwszText)
{
    PassSpace();
    const uint32_t i = At();
    m_nIndex = PassEqualText(Data(), Size(), i, pwszText, FoldUpper);
    return m_nIndex != i || TextLength(pwszText) == 0;
}

// Compares a whole token, so "form" does not match "format". On failure the index returns to where
// it was before the spaces, unlike in the two methods above.
bool KStringParser::HasToComeToken(const wchar_t *pwszText)
{
    const uint32_t nBefore = At();
    KString strToken;
    GetToken(strToken);
    if (pwszText != nullptr && strToken == pwszText)
        return true;
    m_nIndex = nBefore;
    return false;
}

wchar_t KStringParser::CurrentCharacter() const
{
    // 0 stands for the end but may also be a zero unit of the text, so the value alone does not
    // prove that the end is reached.
    return m_nIndex < Size() ? Data()[m_nIndex] : 0;
}

wchar_t KStringParser::OffsetAt(int nOffset) const
{
    // A negative offset works through unsigned wrapping: index 2 with -1 gives 1, while index 0
    // with -1 gives 0xFFFFFFFF, which fails the size test and yields 0.
    const uint32_t nAt = At() + (uint32_t)nOffset;
    return nAt < Size() ? Data()[nAt] : 0;
}

wchar_t KStringParser::GetCharacter()
{
    if (m_nIndex >= Size())
        return 0;
    return Data()[m_nIndex++];
}

// Character classes -----------------------------------------------------------------

bool KStringParser::IsCharacterSpace(wchar_t c)
{
    // All control units count as spaces, line breaks and zero units included. 0xFEFF lets a
    // leading byte order mark be skipped; the ideographic space 0x3000 is not in the set.
    return (uint16_t)c <= 0x20 || c == 0x00A0 || c == 0xFEFF;
}

bool KStringParser::IsSpecialMark(wchar_t c)
{
    return kSpecialMarks.Has(c);
}

bool KStringParser::IsPunctuation(wchar_t c)
{
    // The table ends at 127, so Japanese punctuation and brackets are not recognized here and stay
    // inside normal tokens.
    return kPunctuation.Has(c);
}

} // namespace KSystem
