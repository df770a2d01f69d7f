// Reading XML text into a KXMLDocument: a forgiving single forward pass over
// the decoded text that reports each problem to the caller's error sink and
// keeps whatever it could make sense of.

#include "common/kovara/ksys_xml_document.h"

#include "base/nsl_charcode.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_http_file_interface.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_text_encoding.h"

namespace KSystem {

namespace {

const wchar_t *TextOf(const KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

// Units the calling thread's reads have examined in their searches.
thread_local uint64_t t_nScannedUnits = 0;

} // namespace

uint64_t KXMLDocument::GetScannedUnits() { return t_nScannedUnits; }

struct KXMLDocument::ReadContext
{
    // The terminators the reader searches for.
    enum
    {
        termComment,     // "-->"
        termCDATA,       // "]]>"
        termInstruction, // "?>"
        termCloseTag,    // ">" of a close tag
        termCount,
    };

    KStringParser m_parser;
    KParserErrorInterface *m_pErrors = nullptr;
    // The document's own tracer face: as the sink it gets the first
    // MaxTracedErrors errors of the read and then one line saying the rest
    // go untraced.  The errors are counted in the result all the same; a
    // sink of the caller's own gets every one.
    KParserErrorInterface *m_pOwnTracer = nullptr;
    uint32_t m_nTracedErrors = 0;
    KStrSortObjectArray<KString> m_entities;
    // Units the entity references of this read have produced so far.
    uint32_t m_nEntityUnits = 0;
    bool m_fEntityCapReported = false;
    uint32_t m_nDepth = 0;
    // Where a search for each terminator found none: no search from there
    // on can find one, since the text does not change during a read.
    uint32_t m_nUnfoundFrom[termCount] = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
    // An entity name of the document holds '&' (only then can a reference
    // name that holds one be defined).
    int m_nAmpersandNames = 0;
    // RefuseZeroUnit ended the read.
    bool m_fZeroRefused = false;
    // Room reused for each attribute name and each close tag's name, which
    // are needed only until the next one is read.
    KString m_strAttributeName;
    KString m_strCloseName;

    // Moves to the next occurrence of the terminator, as SeekString does;
    // an unclosed construct repeated through the text is so searched to the
    // end once, not once for each repetition.
    bool SeekTerminator(int nTerminator)
    {
        static const wchar_t *const s_texts[termCount] = {L"-->", L"]]>", L"?>", L">"};
        const uint32_t nStart = m_parser.GetIndex();
        if (nStart >= m_nUnfoundFrom[nTerminator])
            return false;
        const bool fFound = m_parser.SeekString(s_texts[nTerminator]);
        t_nScannedUnits += (fFound ? m_parser.GetIndex() : m_parser.GetLength()) - nStart;
        if (!fFound)
            m_nUnfoundFrom[nTerminator] = nStart;
        return fFound;
    }

    // XML allows no U+0000 anywhere.  The tree keeps each text with its
    // length, while its consumers take values as zero-ended texts, so a
    // value holding one would reach them cut short without a word.  A unit
    // the reader keeps in a value is so refused: the error is reported at
    // it and the read ends there, the value dropped (blanks between the
    // markup and at the ends of text lines are dropped anyway, zeros
    // among them too).  True when the units [start, end) hold one.
    bool RefuseZeroUnit(uint32_t nStart, uint32_t nEnd)
    {
        const wchar_t *pText = m_parser.GetText();
        for (uint32_t i = nStart; i < nEnd; ++i)
        {
            if (pText[i] != 0)
                continue;
            m_parser.SeekIndex(i);
            Error(L"XML の文書に使えない文字 U+0000 があります");
            m_parser.SeekIndex(m_parser.GetLength());
            m_fZeroRefused = true;
            return true;
        }
        return false;
    }

    void Error(const wchar_t *pwszMessage)
    {
        if (m_pErrors == nullptr)
            return;
        if (m_pErrors == m_pOwnTracer)
        {
            if (m_nTracedErrors > MaxTracedErrors)
                return;
            if (m_nTracedErrors++ == MaxTracedErrors)
                pwszMessage = L"エラーが上限の 100 件に達したため、以降のエラーはトレースしません";
        }
        m_pErrors->OnError(&m_parser, pwszMessage);
    }
    void Error(const KString &strMessage) { Error(TextOf(strMessage)); }
    void Warning(const wchar_t *pwszMessage)
    {
        if (m_pErrors != nullptr)
            m_pErrors->OnWarning(&m_parser, pwszMessage);
    }
};

namespace {

// True when the text follows at the parser's index (nothing skipped, no move).
bool ComesNext(const KStringParser &parser, const wchar_t *pwszText)
{
    for (int i = 0; pwszText[i] != 0; ++i)
    {
        if (parser.OffsetAt(i) != pwszText[i])
            return false;
    }
    return true;
}

bool IsDigitOf(wchar_t c, int nRadix)
{
    const int nValue = KString::HexDigitValue(c);
    return nValue >= 0 && nValue < nRadix;
}

// Appends the code point of a character reference: a surrogate pair above
// U+FFFF, U+FFFD for a lone surrogate or a value no pair can express.
void AppendCodePoint(KString &strOut, uint64_t nValue)
{
    if (nValue > 0x10FFFF || (nValue >= 0xD800 && nValue <= 0xDFFF))
    {
        strOut.AppendChar((wchar_t)0xFFFD);
    }
    else if (nValue >= 0x10000)
    {
        const unsigned int nPair = KString::SplitSurrogates((unsigned int)nValue);
        strOut.AppendChar((wchar_t)(nPair >> 16));
        strOut.AppendChar((wchar_t)(nPair & 0xFFFF));
    }
    else
    {
        strOut.AppendChar((wchar_t)nValue);
    }
}

// The character reference in the units [start, end) of the text after its
// '#' (spaces, an optional 'x', the digits); false when no digit comes, so
// that the reference stays as written.  The parse reads no further than the
// digits, however long the reference.
bool DecodeCharacterReference(KString &strOut, const KString &strText, int nStart, int nEnd)
{
    KStringParser parser;
    parser.AttachString(strText, nStart, nEnd);
    parser.PassSpace();
    int nRadix = 10;
    if (parser.CurrentCharacter() == L'x' || parser.CurrentCharacter() == L'X')
    {
        parser.GetCharacter();
        nRadix = 16;
    }
    // NextInteger skips spaces and a sign before the digits.
    KStringParser probe;
    probe.AttachString(parser, (int)parser.GetIndex(), -1);
    probe.PassSpace();
    if (probe.CurrentCharacter() == L'+' || probe.CurrentCharacter() == L'-')
    {
        probe.GetCharacter();
        probe.PassSpace();
    }
    if (!IsDigitOf(probe.CurrentCharacter(), nRadix))
        return false;
    AppendCodePoint(strOut, (uint64_t)parser.NextInteger(nRadix));
    return true;
}

const wchar_t *BuiltInEntity(const KString &strName)
{
    static const struct
    {
        const wchar_t *m_pwszName;
        const wchar_t *m_pwszText;
    } s_entities[] = {{L"lt", L"<"}, {L"gt", L">"}, {L"quot", L"\""}, {L"amp", L"&"}, {L"nbsp", L"\u00A0"}};
    for (const auto &entity : s_entities)
    {
        if (strName == entity.m_pwszName)
            return entity.m_pwszText;
    }
    return nullptr;
}

// Whether the unit occurs among the n units.
bool HasUnit(const wchar_t *p, uint32_t n, wchar_t c)
{
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] == c)
            return true;
    return false;
}

// Whether an entity name of the table holds '&'.
bool HasAmpersandName(KStrSortObjectArray<KString> &entities)
{
    for (uint32_t i = 0; i < entities.GetLength(); ++i)
        if (entities.GetAt(i)->m_key.FindChar(L'&') >= 0)
            return true;
    return false;
}

// The next unit c at or after the start, counted as scanned; -1 when none.
int FindCounted(const KString &strText, wchar_t c, int nStart)
{
    const int nFound = strText.FindChar(c, nStart);
    t_nScannedUnits += (uint32_t)((nFound >= 0 ? nFound : (int)strText.GetLength()) - nStart);
    return nFound;
}

// The rebuilding of DecodeEntities.  With a budget, the document entities'
// replacement texts may together add at most that many units; a reference
// that would pass it stays as written and the result is true.
//
// It takes time linear in the text: each ';' is found once for all the '&'
// before it, and a name that holds a further '&' is looked up only when an
// entity name holds one too (*pAmpersandNames: 1 yes, 0 no, -1 not known
// yet), so a long run of '&' before one ';' is neither searched nor copied
// once for each '&'.
bool DecodeEntitiesWithin(KString &strText, KStrSortObjectArray<KString> &entities, uint32_t *pUsed,
                          uint32_t nLimit, int *pAmpersandNames)
{
    if (strText.FindChar(L'&') < 0)
        return false;
    bool fCapReached = false;
    KString strOut;
    const int nLength = (int)strText.GetLength();
    const wchar_t *pText = strText.GetBuffer();
    // The ';' found last and where the name before it ends once trimmed;
    // the first '&' after the one at hand.
    int nSemicolon = -1, nTrimmedEnd = 0, nNextAmp = -1;
    int i = 0;
    while (i < nLength)
    {
        const int nAmp = nNextAmp >= i ? nNextAmp : FindCounted(strText, L'&', i);
        if (nAmp < 0)
            break;
        KXMLDocument::ReserveFor(strOut, (uint32_t)(nAmp - i) + 2);
        strOut.AppendText(pText + i, nAmp - i);
        if (nSemicolon <= nAmp)
        {
            nSemicolon = FindCounted(strText, L';', nAmp + 1);
            if (nSemicolon < 0)
            {
                i = nAmp;
                break;
            }
            nTrimmedEnd = nSemicolon;
            while (nTrimmedEnd > nAmp + 1 && (uint16_t)pText[nTrimmedEnd - 1] <= 0x20)
                --nTrimmedEnd;
        }
        int nFirst = nAmp + 1;
        while (nFirst < nSemicolon && (uint16_t)pText[nFirst] <= 0x20)
            ++nFirst;
        const int nLast = nTrimmedEnd > nFirst ? nTrimmedEnd : nFirst;
        nNextAmp = nNextAmp > nAmp ? nNextAmp : FindCounted(strText, L'&', nAmp + 1);
        // The name as the table is asked for it ends at a zero unit.
        bool fHoldsAmpersand = nNextAmp >= 0 && nNextAmp < nLast;
        for (int k = nFirst; fHoldsAmpersand && k < nNextAmp; ++k)
            fHoldsAmpersand = pText[k] != 0;
        bool fDone = false;
        if (nFirst < nLast && pText[nFirst] == L'#')
        {
            fDone = DecodeCharacterReference(strOut, strText, nFirst + 1, nLast);
        }
        else if (fHoldsAmpersand)
        {
            // No built-in name holds '&'; a document's only rarely.
            if (*pAmpersandNames < 0)
                *pAmpersandNames = HasAmpersandName(entities) ? 1 : 0;
        }
        if (!fDone && (nFirst >= nLast || pText[nFirst] != L'#') && (!fHoldsAmpersand || *pAmpersandNames > 0))
        {
            const KString strName = strText.Middle(nFirst, nLast - nFirst);
            t_nScannedUnits += (uint32_t)(nLast - nFirst);
            if (KString *pReplacement = entities.GetAs(TextOf(strName)))
            {
                const uint32_t nUnits = pReplacement->GetLength();
                if (pUsed != nullptr && nUnits > nLimit - *pUsed)
                {
                    fCapReached = true;
                }
                else
                {
                    if (pUsed != nullptr)
                        *pUsed += nUnits;
                    KXMLDocument::ReserveFor(strOut, nUnits);
                    strOut += *pReplacement;
                    fDone = true;
                }
            }
            else if (const wchar_t *pwszBuiltIn = BuiltInEntity(strName))
            {
                strOut.AppendText(pwszBuiltIn);
                fDone = true;
            }
        }
        if (fDone)
        {
            i = nSemicolon + 1;
        }
        else
        {
            // Unknown: the '&' stays and the scan goes on after it.
            strOut.AppendChar(L'&');
            i = nAmp + 1;
        }
    }
    if (i < nLength)
        strOut.AppendText(pText + i, nLength - i);
    strText = strOut;
    return fCapReached;
}

// Reads the whole stream in one block; false when memory for its bytes ran
// out, so that a document too large to hold (or only part of it) is not
// taken for the document, and for an HTTP response longer than the
// online-document limit.  The bytes go straight into the block, in pieces
// of 64 KB, so that a file is read in few calls and copied once.
bool ReadAllBytes(KInputStream &stream, KArray<uint8_t> &arrayBytes)
{
    const uint32_t kPiece = 65536;
    const int nCount = KHttpFileInterface::DocumentReadCount(stream);
    uint32_t nTotal = 0;
    for (;;)
    {
        uint32_t nPiece = kPiece;
        if (nCount >= 0 && nPiece > (uint32_t)nCount - nTotal)
            nPiece = (uint32_t)nCount - nTotal;
        if (nPiece > 0xFFFFFFFFu - nTotal)
            nPiece = 0xFFFFFFFFu - nTotal;
        if (nPiece == 0)
            break;
        if (arrayBytes.Resize(nTotal + nPiece) != 0)
        {
            arrayBytes.RemoveAll();
            return false;
        }
        uint32_t nRead = stream.Read(arrayBytes.GetBuffer() + nTotal, nPiece);
        // A stream that claims more than it was asked for is held to the piece.
        if (nRead > nPiece)
            nRead = nPiece;
        nTotal += nRead;
        if (nRead == 0)
            break;
    }
    arrayBytes.Resize(nTotal);
    if (KHttpFileInterface::IsDocumentTooLong(stream, nCount, nTotal))
    {
        arrayBytes.RemoveAll();
        return false;
    }
    if (nTotal == 0)
        arrayBytes.RemoveAll();
    return true;
}

} // namespace

void KXMLDocument::DecodeEntities(KString &strText, KStrSortObjectArray<KString> &entities)
{
    int nAmpersandNames = -1;
    DecodeEntitiesWithin(strText, entities, nullptr, 0, &nAmpersandNames);
}

int KXMLDocument::DecodeEntitiesCapped(ReadContext &context, KString &strText)
{
    if (!DecodeEntitiesWithin(strText, context.m_entities, &context.m_nEntityUnits, MaxEntityExpansion,
                              &context.m_nAmpersandNames))
        return 0;
    if (context.m_fEntityCapReported)
        return 0;
    context.m_fEntityCapReported = true;
    context.Error(L"エンティティの展開が上限の 16777216 文字に達しました");
    return 1;
}

// Files and streams ----------------------------------------------------------------------

int KXMLDocument::LoadFile(const wchar_t *pwszPath, KParserErrorInterface *pErrors)
{
    KFileInterface *pFile = OpenFile(pwszPath, KFileOpener::openRead | KFileOpener::openShareRead);
    if (pFile == nullptr)
        return 1;
    const int nResult = ReadDocument(*pFile, pErrors);
    delete pFile;
    return nResult;
}

int KXMLDocument::ReadDocument(KInputStream &stream, KParserErrorInterface *pErrors)
{
    KArray<uint8_t> arrayBytes;
    if (!ReadAllBytes(stream, arrayBytes))
        return 1;
    const char *pBytes = reinterpret_cast<const char *>(arrayBytes.GetBuffer());
    const int nBytes = (int)arrayBytes.GetLength();

    // The declaration counts only on the first line.
    int nLineEnd = 0;
    while (nLineEnd < nBytes && pBytes[nLineEnd] != '\r' && pBytes[nLineEnd] != '\n')
        ++nLineEnd;
    int nLineStart = 0;
    if (nLineEnd >= 3 && (uint8_t)pBytes[0] == 0xEF && (uint8_t)pBytes[1] == 0xBB && (uint8_t)pBytes[2] == 0xBF)
        nLineStart = 3;
    KString strLine;
    if (nLineEnd > nLineStart)
    {
        wchar_t *pLine = strLine.LockBuffer(nLineEnd - nLineStart + 1);
        if (pLine != nullptr)
            strLine.UnlockBuffer(nslDecodeUtf8(pLine, nLineEnd - nLineStart + 1, pBytes + nLineStart,
                                               nLineEnd - nLineStart));
    }

    int nCharset = charsetUTF8;
    bool fDeclaration = false;
    // A declaration that does not read is an error of the document like any
    // other: it is counted in the result.
    int nDeclarationErrors = 0;
    {
        ReadContext scratch;
        scratch.m_pErrors = pErrors;
        scratch.m_parser.AttachString(strLine);
        scratch.m_parser.PassSpace();
        if (ComesNext(scratch.m_parser, L"<?xml"))
        {
            const uint32_t nStart = scratch.m_parser.GetIndex() + 5;
            scratch.m_parser.SeekIndex(nStart);
            if (scratch.m_parser.SeekString(L"?>"))
            {
                fDeclaration = true;
                ReadContext attributes;
                attributes.m_pErrors = pErrors;
                attributes.m_parser.AttachString(strLine, (int)nStart, (int)scratch.m_parser.GetIndex());
                KXMLDocument declaration;
                nDeclarationErrors = ParseAttributes(attributes, declaration);
                const KString *pEncoding = declaration.GetAttribute(L"encoding");
                if (pEncoding != nullptr)
                    nCharset = CharsetFromName(TextOf(*pEncoding));
            }
        }
    }
    if (nCharset == charsetDetect)
    {
        nCharset = DetectCharset(pBytes, nBytes);
        if (nCharset == charsetDetect)
            nCharset = charsetUTF8;
    }

    ReadContext context;
    context.m_pErrors = pErrors;
    context.m_pOwnTracer = static_cast<KParserErrorInterface *>(this);
    KString strText;
    // The UTF-8 mark goes whatever the character set: a declaration may name
    // another one behind it.
    if (nBytes > nLineStart)
        DecodeText(strText, nCharset, pBytes + nLineStart, nBytes - nLineStart);
    context.m_parser.AttachString(strText);
    if (fDeclaration)
    {
        context.m_parser.PassSpace();
        if (ComesNext(context.m_parser, L"<?xml"))
        {
            const uint32_t nStart = context.m_parser.GetIndex();
            context.m_parser.SeekIndex(nStart + 5);
            if (context.m_parser.SeekString(L"?>"))
                context.m_parser.SeekIndex(context.m_parser.GetIndex() + 2);
            else
                context.m_parser.SeekIndex(nStart);
        }
    }
    const int nResult = ParseWithParser(context);
    return nResult != 0 || nDeclarationErrors != 0 ? 1 : 0;
}

int KXMLDocument::ParseText(const wchar_t *pwszText, KParserErrorInterface *pErrors)
{
    ReadContext context;
    context.m_pOwnTracer = static_cast<KParserErrorInterface *>(this);
    context.m_pErrors = pErrors != nullptr ? pErrors : context.m_pOwnTracer;
    context.m_parser.AttachString(pwszText != nullptr ? pwszText : L"");
    return ParseWithParser(context);
}

int KXMLDocument::ParseWithParser(ReadContext &context)
{
    RemoveAll();
    return ParseContents(context) != 0 ? 1 : 0;
}

// The steps of the reader ------------------------------------------------------------------

int KXMLDocument::ParseContents(ReadContext &context)
{
    KStringParser &parser = context.m_parser;
    if (!parser.PassSpace())
        return 0;
    int nErrors = 0;
    for (;;)
    {
        if (parser.HasToComeString(L"</"))
            break;
        KXMLDocument *pChild = CreateNode();
        if (pChild == nullptr)
        {
            context.Error(L"メモリが不足しています");
            parser.SeekIndex(parser.GetLength());
            return nErrors + 1;
        }
        nErrors += pChild->ParseNode(context);
        KXMLDocument *pLast = GetChildCount() != 0 ? GetChildAt(GetChildCount() - 1) : nullptr;
        if (pChild->IsEmpty())
        {
            delete pChild;
        }
        else if (pChild->m_nNodeType == nodeText && pLast != nullptr && pLast->m_nNodeType == nodeText)
        {
            // A text behind a dropped node (a processing instruction, a
            // declaration) continues the text before it: written back, the
            // two would read as one, so the tree keeps them as one.
            ReserveFor(pLast->m_strText, pChild->m_strText.GetLength());
            pLast->m_strText += pChild->m_strText;
            delete pChild;
        }
        else
        {
            AppendChild(pChild);
        }
        if (!parser.PassSpace())
            return nErrors;
    }

    KString &strName = context.m_strCloseName;
    nErrors += ReadName(context, strName);
    if (m_strTag != strName)
    {
        context.Error(KString(L"<") + m_strTag + L"> に対応しない </" + strName + L"> です");
        ++nErrors;
    }
    if (context.SeekTerminator(ReadContext::termCloseTag))
    {
        parser.GetCharacter();
    }
    else
    {
        context.Error(KString(L"</") + strName + L" が > で閉じられていません");
        ++nErrors;
    }
    return nErrors;
}

int KXMLDocument::ParseNode(ReadContext &context)
{
    KStringParser &parser = context.m_parser;
    RemoveAll();
    if (!parser.PassSpace())
        return 0;
    if (ComesNext(parser, L"</"))
        return 0;

    if (parser.CurrentCharacter() == L'<')
    {
        parser.GetCharacter();
        const wchar_t c = parser.CurrentCharacter();
        if (c == L'!' && (ComesNext(parser, L"!--") || ComesNext(parser, L"![CDATA[")))
        {
            const bool fComment = ComesNext(parser, L"!--");
            const uint32_t nStart = parser.GetIndex() + (fComment ? 3 : 8);
            parser.SeekIndex(nStart);
            if (!context.SeekTerminator(fComment ? ReadContext::termComment : ReadContext::termCDATA))
            {
                context.Error(fComment ? L"<!-- に対応する --> が見つかりません"
                                       : L"<![CDATA[ に対応する ]]> が見つかりません");
                return 1;
            }
            if (context.RefuseZeroUnit(nStart, parser.GetIndex()))
                return 1;
            m_strText = parser.SubStringFrom((int)nStart);
            m_nNodeType = fComment ? nodeComment : nodeCDATA;
            parser.SeekIndex(parser.GetIndex() + 3);
            return 0;
        }
        if (c == L'!')
            return ParseDeclaration(context);
        if (c == L'?')
        {
            if (!context.SeekTerminator(ReadContext::termInstruction))
            {
                context.Error(L"<? に対応する ?> が見つかりません");
                return 1;
            }
            parser.SeekIndex(parser.GetIndex() + 2);
            return 0;
        }

        m_nNodeType = nodeElement;
        int nErrors = ReadName(context, m_strTag);
        // A '?' may stand in a name, but not first: written back, "<?name"
        // would read as a processing instruction and the element would be
        // lost.  Such a name comes only from spaces between '<' and the '?'.
        if (nErrors == 0 && m_strTag.GetLength() != 0 && TextOf(m_strTag)[0] == L'?')
        {
            context.Error(KString(L"'") + m_strTag + L"' は不正な名前です");
            ++nErrors;
        }
        nErrors += ParseAttributes(context, *this);
        if (context.m_fZeroRefused)
            return nErrors;
        if (parser.HasToComeString(L">"))
        {
            if (context.m_nDepth >= MaxElementDepth)
            {
                // Each level is a recursion: a document nested deeper than
                // any real one ends here rather than exhausting the stack.
                context.Error(L"要素の入れ子が上限の 1000 段を超えました");
                parser.SeekIndex(parser.GetLength());
                return nErrors + 1;
            }
            ++context.m_nDepth;
            nErrors += ParseContents(context);
            --context.m_nDepth;
        }
        else if (!parser.HasToComeString(L"/>"))
        {
            context.Error(L"タグを閉じる > が見つかりません");
            ++nErrors;
        }
        return nErrors;
    }

    // Text up to the next tag: line breaks and the indentation around them
    // are layout, not content.
    const uint32_t nStart = parser.GetIndex();
    if (!parser.SeekString(L"<"))
        parser.SeekIndex(parser.GetLength());
    const uint32_t nEnd = parser.GetIndex();
    const wchar_t *pText = parser.GetText();
    int nErrors = 0;
    uint32_t i = nStart;
    while (i < nEnd)
    {
        uint32_t nLineEnd = i;
        while (nLineEnd < nEnd && pText[nLineEnd] != L'\r' && pText[nLineEnd] != L'\n')
            ++nLineEnd;
        uint32_t nFirst = i, nLast = nLineEnd;
        while (nFirst < nLast && KStringParser::IsCharacterSpace(pText[nFirst]))
            ++nFirst;
        while (nLast > nFirst && (uint16_t)pText[nLast - 1] <= 0x20)
            --nLast;
        if (context.RefuseZeroUnit(nFirst, nLast))
        {
            RemoveAll();
            return nErrors + 1;
        }
        if (nLast > nFirst && !HasUnit(pText + nFirst, nLast - nFirst, L'&'))
        {
            // Nothing to decode: the line goes straight into the text.
            ReserveFor(m_strText, nLast - nFirst);
            m_strText.AppendText(pText + nFirst, (int)(nLast - nFirst));
        }
        else if (nLast > nFirst)
        {
            KString strLine(pText + nFirst, (int)(nLast - nFirst));
            nErrors += DecodeEntitiesCapped(context, strLine);
            ReserveFor(m_strText, strLine.GetLength());
            m_strText += strLine;
        }
        i = nLineEnd;
        if (i < nEnd && pText[i] == L'\r')
            ++i;
        if (i < nEnd && pText[i] == L'\n')
            ++i;
    }
    m_nNodeType = nodeText;
    return nErrors;
}

namespace {

// A surrogate unit without its partner: what a byte sequence that is not
// UTF-8 (an encoded surrogate) decodes to.  A name holding one names no
// character, and a writer cannot give it back as text.
bool HoldsUnpairedSurrogate(const KString &strName)
{
    const wchar_t *p = strName.GetBuffer();
    const int nLength = static_cast<int>(strName.GetLength());
    for (int i = 0; i < nLength; ++i)
    {
        const uint16_t c = static_cast<uint16_t>(p[i]);
        if (c < 0xD800 || c > 0xDFFF)
            continue;
        if (c >= 0xDC00 || i + 1 >= nLength || static_cast<uint16_t>(p[i + 1]) < 0xDC00 ||
            static_cast<uint16_t>(p[i + 1]) > 0xDFFF)
            return true;
        ++i;
    }
    return false;
}

} // namespace

int KXMLDocument::ReadName(ReadContext &context, KString &strName)
{
    KStringParser &parser = context.m_parser;
    if (parser.GetToken(strName) != KStringParser::tokenNormal)
    {
        context.Error(KString(L"'") + strName + L"' は不正な名前です");
        return 1;
    }
    for (;;)
    {
        const wchar_t cJoin = parser.HasToComeChar(L":-");
        if (cJoin == 0)
        {
            if (!HoldsUnpairedSurrogate(strName))
                return 0;
            context.Error(KString(L"'") + strName + L"' は不正な名前です");
            return 1;
        }
        KString strToken;
        if (parser.GetToken(strToken) != KStringParser::tokenNormal)
        {
            context.Error(KString(L"'") + strToken + L"' は不正な名前です");
            return 1;
        }
        strName.AppendChar(cJoin);
        strName += strToken;
    }
}

int KXMLDocument::ParseAttributes(ReadContext &context, KXMLDocument &node)
{
    KStringParser &parser = context.m_parser;
    if (!parser.PassSpace())
        return 0;
    int nErrors = 0;
    for (;;)
    {
        const wchar_t c = parser.CurrentCharacter();
        if (c == L'/' || c == L'>' || c == L'?')
            return nErrors;

        KString &strName = context.m_strAttributeName;
        strName.SetLength(0);
        for (;;)
        {
            // The first token goes straight into the name; later ones after
            // their joining mark.
            KString strToken;
            KString &strInto = strName.GetLength() == 0 ? strName : strToken;
            if (parser.GetToken(strInto) != KStringParser::tokenNormal)
            {
                if (&strInto == &strName)
                    strToken = strName;
                if (strToken.GetLength() == 0)
                    context.Error(L"タグ属性解釈中に終端に到達しました");
                else
                    context.Error(KString(L"タグ属性解釈中に \"") + strToken + L"\" を発見しました");
                return nErrors + 1;
            }
            if (&strInto != &strName)
                strName += strToken;
            const wchar_t cNext = parser.HasToComeChar(L"-:=");
            if (cNext == L'=')
                break;
            if (cNext == 0)
            {
                context.Error(L"タグ属性に = が見つかりません");
                return nErrors + 1;
            }
            strName.AppendChar(cNext);
        }

        AttributeValue *pValue = new AttributeValue;
        KString strDiscard;
        nErrors += ReadAttributeValue(context, pValue != nullptr ? pValue->m_strText : strDiscard);
        if (context.m_fZeroRefused)
        {
            delete pValue;
            return nErrors;
        }
        if (pValue != nullptr)
            node.InsertAttribute(TextOf(strName), pValue);
        if (!parser.PassSpace())
            return nErrors;
    }
}

int KXMLDocument::ReadAttributeValue(ReadContext &context, KString &strValue)
{
    KStringParser &parser = context.m_parser;
    int nErrors = 0;
    const wchar_t cQuote = parser.CurrentCharacter();
    if (cQuote == L'"' || cQuote == L'\'')
    {
        parser.GetCharacter();
        const uint32_t nStart = parser.GetIndex();
        if (parser.GetEnclosedString(strValue, cQuote,
                                     KStringParser::ctrlNoEscInQuote | KStringParser::ctrlNoEscInDQuote) == 0)
        {
            context.Error(L"タグ属性がクォーテーションで閉じられていません");
            nErrors = 1;
        }
        if (context.RefuseZeroUnit(nStart, parser.GetIndex()))
        {
            strValue.SetLength(0);
            return nErrors + 1;
        }
    }
    else
    {
        context.Warning(L"タグ属性がクォーテーションで囲まれていません");
        if (cQuote == L'+' || cQuote == L'-')
        {
            const uint32_t nStart = parser.GetIndex();
            parser.GetCharacter();
            const wchar_t c = parser.CurrentCharacter();
            if ((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'f'))
                parser.PassToken();
            strValue = parser.SubStringFrom((int)nStart);
        }
        else
        {
            parser.GetToken(strValue);
        }
    }
    return nErrors + DecodeEntitiesCapped(context, strValue);
}

int KXMLDocument::ParseDeclaration(ReadContext &context)
{
    KStringParser &parser = context.m_parser;
    int nErrors = 0;
    int nDepth = 1;
    while (!parser.IsIndexOverflow())
    {
        const wchar_t c = parser.CurrentCharacter();
        if (c == L'<' && parser.OffsetAt(1) == L'!')
        {
            parser.GetCharacter();
            if (ComesNext(parser, L"!ENTITY"))
            {
                parser.SeekIndex(parser.GetIndex() + 7);
                KString strName;
                parser.GetString(strName);
                if (strName.GetLength() == 0 || strName == L">")
                {
                    context.Error(L"<!ENTITY> で定義名が見つかりません");
                    ++nErrors;
                    // The '>' read as the name closes the definition.
                    if (strName.GetLength() != 0)
                        parser.SeekIndex(parser.GetIndex() - 1);
                }
                else
                {
                    if (strName.FindChar(L'&') >= 0)
                        context.m_nAmpersandNames = 1;
                    KString *pText = new KString;
                    parser.PassSpace();
                    nErrors += ReadAttributeValue(context, pText != nullptr ? *pText : strName);
                    if (context.m_fZeroRefused)
                    {
                        delete pText;
                        return nErrors;
                    }
                    if (pText != nullptr && context.m_entities.SetAs(TextOf(strName), pText) < 0)
                        delete pText;
                }
            }
            else
            {
                parser.GetCharacter();
            }
            ++nDepth;
            continue;
        }
        parser.GetCharacter();
        if (c == L'>' && --nDepth == 0)
            break;
    }
    return nErrors;
}

} // namespace KSystem
