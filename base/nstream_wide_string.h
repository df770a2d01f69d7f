// The previous generation's text scanner: a UTF-16 string with a read
// position.  It loads text files (byte-order marks, named or detected
// character sets), passes blanks, lines, words and tokens and reads numbers
// with radix suffixes.
//
// Tokens are defined by two sets of units below 128: separators end a word,
// symbols form a token of their own.  Derived scanners may fill the sets
// differently and may replace the scanning operations; every operation here
// calls the others through their virtual slots so replacements take effect
// everywhere.  The read position never passes the length.  No lock: one
// thread uses a scanner at a time.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "base/nsl_result.h"

class NSLFileObject;

class NSL_EXPORT NStreamWideString : public NWideString
{
    NSL_DECLARE_RUNTIME_CLASS(NStreamWideString)

public:
    // All constructors start at position 0.  Both sets get their defaults,
    // except that the copy constructor copies the source's separator set.
    NStreamWideString();
    NStreamWideString(const NWideString &string);
    NStreamWideString(const wchar_t *pszText);
    NStreamWideString(const wchar_t *pszText, int nLength);
    // Converted from the system ANSI code page; a negative byte count means
    // up to the terminator.
    NStreamWideString(const char *pszText, int nBytes);
    NStreamWideString(const NStreamWideString &string);
    virtual ~NStreamWideString();

    // Copies the text, the position and both sets.
    NStreamWideString &operator=(const NStreamWideString &string);
    // Replace the text; the position becomes 0 and the sets stay.
    NStreamWideString &operator=(const NWideString &string);
    NStreamWideString &operator=(const wchar_t *pszText);
    NStreamWideString &operator=(const char *pszText);

    uint32_t GetIndex() const { return m_nIndex; }
    // Position = min(n, length); returns it.
    uint32_t SetIndex(uint32_t nIndex);
    // The unit at the position, advancing by one; 0 at the end.
    wchar_t GetCharacter();
    // The unit at the position; 0 at the end.
    wchar_t CurrentCharacter() const;
    bool IsEndOfString() const { return m_nIndex >= m_nLength; }
    static bool IsSpace(wchar_t ch) { return ch <= 0x20; }
    // Set membership; false for units of 128 and above.
    bool IsSeparator(wchar_t ch) const { return InSet(m_aSeparators, ch); }
    bool IsSymbol(wchar_t ch) const { return InSet(m_aSymbols, ch); }
    // After PassSpace (0 when that reaches the end): passes and returns the
    // unit at the position when the set text holds it, else 0.
    wchar_t ReadCharacterOf(const wchar_t *pszSet);
    // True, positioned after it, when the next token (GetToken) equals the
    // text; otherwise the position is restored and the result is false.
    bool HasToComeToken(const wchar_t *pszText);

    // The text becomes a single unit 0 (length 1); position 0.
    virtual void ClearStream();
    // Reads the rest of the file (from its current position), takes a UTF-16
    // or UTF-8 byte-order mark when no character-set name is given, decodes
    // with the named set, else the detected one, else the system ANSI code
    // page.  Position 0.  Returns 0; 1 when no buffer could be had for the
    // bytes (the string is then unchanged).
    virtual NSLResult LoadTextFile(NSLFileObject *pFile, const char *pszCharset);
    // Reads the rest of the file as system-code-page text.  Position 0.
    // Returns 0, or 1 after a short read (the string is then unchanged).
    virtual NSLResult ReadTextFile(NSLFileObject *pFile);
    // Reads the rest of the file as UTF-16 units (low byte first).  Position
    // 0.  Returns 0, or 1 after a short read (the string then holds the
    // whole units that arrived) or when no buffer could be had.
    virtual NSLResult ReadUnicodeFile(NSLFileObject *pFile);

    // Passes units <= 0x20; 1 when the end is reached, else 0.
    virtual int PassSpace();
    // Passes the rest of the line and one line end (CR, LF, CR LF or LF CR);
    // 1 when no text follows, else 0.
    virtual int SeekToNextLine();
    // Passes units > 0x20.
    virtual void PassWord();
    // Moves to the next occurrence of the unit (or the end); returns the
    // position.
    virtual uint32_t SeekCharacter(wchar_t ch);
    // Passes one token; *pnType (when given) becomes 0 for a word, 1 for a
    // run of separators (also the empty token at the end), 2 for a symbol.
    virtual void PassToken(int *pnType);
    virtual void PassToken();
    // After PassSpace: the text passed by PassWord; at the end the output is
    // empty without buffer.
    virtual void GetWord(NWideString &word);
    // The text up to the next occurrence of the unit (or the end); the unit
    // itself is passed when found.
    virtual void GetStringUntil(NWideString &text, wchar_t ch);
    // After PassSpace: the text passed by PassToken and its type; at the end
    // an empty text of type -1.
    virtual void GetToken(NWideString &token, int *pnType);

    // The radix named by the number at the position, which does not move
    // (except over leading blanks that reach the end): 2, 8, 10 or 16 for a
    // suffix B, O, T or H; 0 for plain decimal digits; -1 for no number.
    virtual int GetNumberRadix();
    // Radix 0: the number's own (plain decimal for 0 from GetNumberRadix);
    // a negative radix gives 0.  Digits 0-9, A-F valid in the radix are
    // read, then a suffix letter B, H, O or T is passed.
    virtual double ReadRealNumber(int nRadix);
    // The low 32 bits of ReadLargeInteger.
    virtual int32_t ReadInteger(int nRadix);
    // The signed value, wrapping in 64 bits.
    virtual int64_t ReadLargeInteger(int nRadix);

    // ---- Format patterns -------------------------------------------------
    // A pattern is parsed into a tree of NUsage nodes; matching walks the
    // tree against this scanner's text from the read position.  Error texts
    // are returned as pointers: null on success, else the caller's error
    // text (when one was passed) or a fixed message.

    // One node of a parsed pattern; its elements are its child nodes.
    class NUsage : public NObjArray<NUsage>
    {
    public:
        enum
        {
            kNoCase = 1,    // compare without ASCII case
            kNegated = 2,   // the character set is negated
            kRepeat = 4     // the character set repeats
        };
        // The node kinds (m_nType), with the pattern text that makes each.
        enum : int32_t
        {
            typeToken = 0,          // other text: the next token must equal m_text
            typeLiteral = 1,        // \c, %HH or &text&: m_text must follow
            typeBlanks = 2,         // blanks: blanks are passed
            typeSeekCharacter = 3,  // %cX: on to the next X (m_text)
            typeAnyToken = 4,       // %t: one token is passed
            typeAnyText = 5,        // %s: text up to where the rest matches
            typeAnyTokens = 6,      // %x: tokens up to where the rest matches
            typeNumber = 7,         // %n: a decimal number
            typeEndOfText = 8,      // a final backslash: only blanks remain
            typeCharacterSet = 9,   // <...>: one character (or a run) of the set
            typeRepeat = 10,        // *: the element before, as often as it matches
            typeCaptureStart = 11,  // (
            typeCaptureEnd = 12,    // )
            typeOptional = 13,      // [...]
            typeAlternatives = 14,  // {...|...}: children of typeSequence
            typeSequence = 15,      // one alternative, or the root
        };
        NUsage(int32_t nType, NUsage *pParent) : m_nType(nType), m_nFlags(0), m_pParent(pParent)
        {
            for (int i = 0; i < 4; ++i)
                m_aCharacterSet[i] = 0;
        }
        // Capture starts in this node and all its descendants.
        uint32_t CountCaptures() const
        {
            uint32_t n = m_nType == typeCaptureStart ? 1 : 0;
            for (uint32_t i = 0; i < GetSize(); ++i)
                n += GetAt(i)->CountCaptures();
            return n;
        }
        // Membership in the character set (units of 128 and above by the text).
        bool IsSetMember(wchar_t ch) const;

        int32_t m_nType;
        uint32_t m_nFlags;
        NUsage *m_pParent;
        NWideString m_text;
        uint32_t m_aCharacterSet[4];
    };

    // Parses the pattern (from its position) into a sequence root and matches
    // it at the read position; captures (when given) are emptied first and
    // receive the parenthesised parts.  Null, or the error text.
    virtual const char *MatchUsage(NStreamWideString &pattern, NString &error,
                                   NObjArray<NWideString> *pCaptures);
    // The first position at or after the read position where the pattern
    // can match, or -1 (also for a pattern that does not parse).  The read
    // position is unchanged.
    virtual int FindUsage(NStreamWideString &pattern, int nMode);
    // The text from the read position with every match of the pattern
    // replaced by the expanded replacement.  The read position is unchanged.
    // Null, or a fixed message for a pattern that does not parse.
    virtual const char *ReplaceUsage(NWideString &result, NStreamWideString &pattern,
                                     const wchar_t *pszReplacement, int nMode);
    // %n% becomes capture n, %% a single '%'.  Returns 0.
    virtual int ExpandReplacement(NWideString &text, const NObjArray<NWideString> &captures);
    virtual const char *MatchElement(NUsage &node, NString *pError, NObjArray<NWideString> *pCaptures);
    virtual const char *MatchElements(NUsage &node, uint32_t nFirst, NString *pError,
                                      NObjArray<NWideString> *pCaptures);
    virtual int FindElements(NUsage &node, uint32_t nIndex, int nMode);
    virtual int FindElement(NUsage &node, uint32_t nIndex, NUsage &element, int nMode);
    // Parses the pattern into children of the node: 0, or 1 with the message
    // in the error text and the pattern's position restored.
    virtual NSLResult ParseUsage(NUsage &node, NStreamWideString &pattern, NString &error);

protected:
    // The token scan of PassToken; separators listed in pszWordJoiners (null
    // for none) do not end a word, for scanners whose words hold them.
    void PassTokenJoining(int *pnType, const wchar_t *pszWordJoiners);

    // Add or remove units below 128 (others are ignored).
    void SetSeparator(wchar_t ch, bool bMember) { SetInSet(m_aSeparators, ch, bMember); }
    void SetSymbol(wchar_t ch, bool bMember) { SetInSet(m_aSymbols, ch, bMember); }
    void SetDefaultSeparators();
    void SetDefaultSymbols();

    uint32_t m_nIndex;
    uint32_t m_aSeparators[4];
    uint32_t m_aSymbols[4];

    static bool InSet(const uint32_t *pSet, wchar_t ch)
    {
        return ch < 128 && (pSet[ch / 32] >> (ch % 32) & 1) != 0;
    }
    static void SetInSet(uint32_t *pSet, wchar_t ch, bool bMember);

private:
    // Where the element at the index of the node (the one before a '*')
    // next matches by itself, or -1; the read position is restored.
    int FindRepeated(NUsage &node, uint32_t nIndex, int nMode);
    // Steps 1-3 of the number readers: radix choice, blanks and sign.
    // False when there is no number to read (result 0).
    bool BeginNumber(int &nRadix, bool &bNegative);
    // Passes a suffix letter B, H, O or T at the position.
    void PassSuffix();
};
