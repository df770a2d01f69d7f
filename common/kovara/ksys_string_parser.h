// KSystem::KStringParser: the engine's scanner over a UTF-16 text.
//
// A parser walks a text with an index (and a remembered mark): it skips
// spaces, reads tokens, quoted strings, bracketed expression terms, lines
// and numbers, loads text files in the engine's five character sets, and
// expands printf-style formats (FormatString).  Every text format of the
// engine is read through it.
//
// The text is either the parser's own string (its KString base, copied in)
// or an attached text that the parser does not own and that must outlive
// its use; an attached text needs no terminating zero.  The parser never
// writes into the text.  Every operation stays inside [0, length): at the
// end reading operations give empty texts, 0, false or tokenInvalid.
//
// The virtual operations call each other through their slots, so a derived
// parser that replaces one (PassSpace skipping comments, say) changes what
// every other operation sees.  A parser is used by one thread at a time.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {

class KInputStream;
class KStringFormatSupplier;

class NSL_EXPORT KStringParser : public NSLObject, public KString
{
    NSL_DECLARE_RUNTIME_CLASS(KStringParser)

public:
    // Token types.
    enum : int
    {
        tokenInvalid = -1,     // no token (end of text, or a space)
        tokenNormal = 0,       // a run of non-punctuation units
        tokenPunctuation = 1,  // a run of punctuation units that are not special marks
        tokenSpecialMark = 2,  // one special mark
    };
    // Control flags.
    enum : int
    {
        ctrlNoEscInQuote = 1,    // no backslash escapes inside single-quoted text
        ctrlNoEscInDQuote = 2,   // no backslash escapes inside double-quoted text
        ctrlNoRadixPostfix = 4,  // numbers: the h/t/o/b postfixes are ignored
        ctrlCStyleNumber = 8,    // numbers: the 0x and leading-0 forms
        // CSV quoting inside double quotes: a doubled quote is part of the
        // text and a backslash is a plain unit.
        ctrlEscCSVInDQuote = 16,
    };
    // Number types: the radix in the low byte (0 meaning 10), 512 for a
    // real, 256 for the C-style prefix.
    enum : int
    {
        numberInvalid = -1,
        numberDefault = 0,
        numberInteger = 0,
        numberRadix2 = 2,
        numberRadix8 = 8,
        numberRadix10 = 10,
        numberRadix16 = 16,
        numberStyleOct = 264,
        numberStyleHex = 272,
        numberRadixMask = 255,
        numberFlagReal = 512,
    };
    // Character sets of LoadTextFile and ReadTextFile.
    enum : int
    {
        encodingUnknown = -1, // detect
        encodingShiftJIS = 0,
        encodingUTF8 = 1,
        encodingISO2022JP = 2,
        encodingEUCJP = 3,
        encodingUTF16 = 4, // little-endian
    };

    KStringParser();
    // The text is copied into the parser's own string.
    explicit KStringParser(const KString &string);
    explicit KStringParser(const wchar_t *pwszText, int nLength = -1);
    // A system-code-page text.
    explicit KStringParser(const char *pszText, int nLength = -1);
    // An own text is copied; an attached text is shared.  Index, mark and
    // file name are copied.
    KStringParser(const KStringParser &parser);
    // An own text is copied (the index taken over, the mark 0); an attached
    // text is shared with its index and mark.  The file name stays.
    KStringParser &operator=(const KStringParser &parser);
    virtual ~KStringParser();

    using NSLObject::operator new;
    using NSLObject::operator delete;

    // Text selection ---------------------------------------------------------

    // Parses the string's text in place (no copy); the own text is freed.
    void AttachString(const KString &string);
    // The same for a raw text (-1: up to the terminating zero).
    void AttachString(const wchar_t *pwszText, int nLength = -1);
    // Attaches the units [start, end) of another parser's text or of a
    // string (end < 0: to the end; both clamped to the text).  No file name.
    void AttachString(const KStringParser &parser, int nStart, int nEnd);
    void AttachString(const KString &string, int nStart, int nEnd);
    // Copies a text into the own string and parses it.
    void SetText(const KString &string);
    void SetText(const wchar_t *pwszText, int nLength = -1);
    void SetText(const char *pszText, int nLength = -1);
    // Frees the own text and detaches: no text, index and mark 0.
    void ReleaseString();
    // A copy of the name (null clears it).
    void SetFileName(const wchar_t *pwszFileName);
    // The stored name, null when there is none.
    const wchar_t *GetFileName() const { return m_pwszFileName; }

    // Index and marks --------------------------------------------------------

    // The text (own or attached), its length and the index.
    const wchar_t *GetText() const { return Data(); }
    uint32_t GetLength() const { return Size(); }
    uint32_t GetIndex() const { return m_nIndex < Size() ? m_nIndex : Size(); }
    uint32_t GetMark() const { return m_nMark; }
    // index = min(argument, length) compared unsigned; returns the index.
    uint32_t SeekIndex(uint32_t nIndex);
    bool IsIndexOverflow() const { return m_nIndex >= Size(); }
    // Moves to the next occurrence of the text at or after the index; false
    // and no move when there is none or the text is null or empty.
    bool SeekString(const wchar_t *pwszText);
    // Moves to the next unit that is one of the characters; false and no
    // move when there is none.
    bool SeekAnyCharacters(const wchar_t *pwszChars);

    // The virtual operations, in their slot order ---------------------------

    // Reads a text file into the own string (ksys_string_parser_text_file.cpp):
    // 0, or 1 when the file cannot be opened or read (the parser unchanged).
    virtual int LoadTextFile(const wchar_t *pwszPath, int nEncoding = encodingUnknown);
    virtual int ReadTextFile(KInputStream &stream, int nEncoding = encodingUnknown);

    virtual void MarkIndex();
    virtual void SeekToMark();
    virtual void ReleaseMark();
    // count units from start; count < 0 or past the end: to the end.
    virtual KString SubString(int nStart, int nCount = -1);
    // [mark, index), then mark = index.
    virtual KString SubStringFromMark();
    // [start, index); empty unless start < length and start < index.
    virtual KString SubStringFrom(int nStart);
    // 1 + the line breaks (CR, LF, CR LF) before min(index, length);
    // *pLineStart receives the index after the last of them.
    virtual int GetLineNumberOf(int nIndex, int *pLineStart = nullptr);
    // The line number of nIndex; strLine receives the line through its line
    // break and nIndex becomes the 1-based column.
    virtual int GetLineInfo(KString &strLine, int &nIndex);

    // Skips spaces; true when a non-space unit follows.
    virtual bool PassSpace();
    // Passes the next line break: 0x0D0A, 0x0D or 0x0A; 0 at the end.
    virtual int SeekToNextLine();
    // Moves to the next space unit or the end.
    virtual void PassString();
    // Moves onto the next closer (the end when none); a backslash steps
    // over the next unit inside double or single quotes unless the flags
    // say otherwise.  With ctrlEscCSVInDQuote a doubled double quote is
    // stepped over instead and backslashes are plain.
    virtual void PassEnclosedString(wchar_t chCloser, int nFlags = 0);
    // Passes one token and returns its type.
    virtual int PassToken();
    // Passes a quoted string, a bracketed expression or one token; the
    // closer passed (0 when missing) or the token type; 0 at the end.
    virtual int PassExpressionTerm(int nFlags = 0);
    // Passes terms until one of the closers (not passed) or the end.
    virtual void PassExpression(const wchar_t *pwszClosers, int nFlags = 0);

    // Reading: the into-forms fill a string and return a result, the others
    // return a new string.
    virtual int GetLine(KString &strLine);
    virtual KString GetLine(int *pBreak = nullptr);
    virtual bool GetString(KString &str);
    virtual KString GetString();
    virtual wchar_t GetEnclosedString(KString &str, wchar_t chCloser, int nFlags = 0);
    virtual KString GetEnclosedString(wchar_t chCloser, int nFlags = 0);
    virtual int GetToken(KString &strToken);
    virtual KString GetToken();
    // True when a term was read (a quoted text, possibly empty, or a word).
    virtual bool GetStringTerm(KString &str, int nFlags = 0);
    virtual KString GetStringTerm(int nFlags = 0);
    virtual int GetExpressionTerm(KString &str, int nFlags = 0);
    virtual KString GetExpressionTerm(int nFlags = 0);
    virtual wchar_t GetExpression(KString &str, const wchar_t *pwszClosers, int nFlags = 0);
    virtual KString GetExpression(const wchar_t *pwszClosers, int nFlags = 0);
    virtual wchar_t HasToComeChar(const wchar_t *pwszChars);
    virtual bool HasToComeString(const wchar_t *pwszText);
    virtual bool HasToComeNoCaseString(const wchar_t *pwszText);
    virtual bool HasToComeToken(const wchar_t *pwszText);

    // Numbers (ksys_string_parser_number.cpp).
    virtual int IsNextNumber(int nFlags = 0);
    virtual int64_t NextInteger(int nType);
    virtual int64_t NextInteger(int *pType, int nFlags);
    virtual double NextRealNumber(int nType);
    virtual double NextRealNumber(int *pType, int nFlags);

    // Expands the text as a format with the supplier's arguments into
    // strOut (ksys_string_format.cpp).
    virtual void FormatString(KString &strOut, KStringFormatSupplier &supplier);

    // Non-virtual reading ----------------------------------------------------

    // The unit at the index, 0 at the end.
    wchar_t CurrentCharacter() const;
    // The unit at index + offset (0 outside the text); the index stays.
    wchar_t OffsetAt(int nOffset) const;
    // The unit at the index, moving one on; 0 at the end without a move.
    wchar_t GetCharacter();

    // Array readers: the number of values stored.  With separators, one of
    // them must come between two values.
    int ParseIntegerArray(int64_t *pValues, int nCount, int nFlags, const wchar_t *pwszSeparators);
    int ParseHexIntegerArray(int64_t *pValues, int nCount, const wchar_t *pwszSeparators);
    int ParseNumberArray(double *pValues, int nCount, int nFlags, const wchar_t *pwszSeparators);

    // Comma-separated values (ksys_text_codec.cpp) -------------------------

    // Splits the line at the index into raw fields (quoted fields keep their
    // quotes, doubled inner quotes included) and passes its line break.  The
    // array is emptied first.  0, or 1 for a malformed quoted field.
    int ReadCSVLine(KObjectArray<KString> &arrayFields);
    // ReadCSVLine, then quoted fields lose their quotes and their doubled
    // quotes become single.
    int ParseCommaSeparatedValues(KObjectArray<KString> &arrayFields);
    // The same for the first line of a text.
    static int ParseCommaSeparatedValues(KObjectArray<KString> &arrayFields, const KString &string);
    static int ParseCommaSeparatedValues(KObjectArray<KString> &arrayFields, const wchar_t *pwszText);

    // Character classes --------------------------------------------------------

    // 0x00-0x20, U+00A0, U+FEFF.
    static bool IsCharacterSpace(wchar_t c);
    // " ' ( ) , ; < > [ ] { }
    static bool IsSpecialMark(wchar_t c);
    // 0x00-0x2F, : ; < = >, [ \ ] ^, `, { | } ~ and 0x7F.
    static bool IsPunctuation(wchar_t c);
    static bool IsHiragana(wchar_t c) { return c >= 0x3041 && c <= 0x3096; }
    static bool IsKatakana(wchar_t c) { return c >= 0x30A1 && c <= 0x30FA; }
    static bool IsHalfWidthKatakana(wchar_t c) { return c >= 0xFF61 && c <= 0xFF9F; }

protected:
    // The text as it stands: the own string's buffer (followed live, so that
    // a change made through the string base is seen) or the attached text.
    const wchar_t *Data() const { return m_fOwnText ? m_pBuffer : m_pwszText; }
    uint32_t Size() const { return m_fOwnText ? m_nLength : m_nTextLength; }
    // The index inside the text.
    uint32_t At() const { return m_nIndex < Size() ? m_nIndex : Size(); }
    bool IsOneOf(wchar_t c, const wchar_t *pwszChars) const;
    // Attaches the own string; index and mark 0.
    void AttachOwnText();
    void Detach(const wchar_t *pwszText, uint32_t nLength);

    const wchar_t *m_pwszText;
    uint32_t m_nTextLength;
    uint32_t m_nIndex;
    uint32_t m_nMark;
    wchar_t *m_pwszFileName;

private:
    // Nesting of PassExpressionTerm, bounded so that a text of a million
    // opening brackets cannot exhaust the stack: deeper brackets are read
    // as plain special marks.
    int m_nTermDepth;
    bool m_fOwnText;
};

} // namespace KSystem
