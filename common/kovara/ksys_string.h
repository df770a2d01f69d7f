// KSystem::KString: the engine's string value.
//
// A growable array of UTF-16 code units (a KArray<wchar_t>) with a
// terminating zero kept behind the last unit, so the buffer can be passed
// wherever a terminated text is expected (null when nothing is allocated).
// A second array holds a terminated copy made on demand by
// GetTerminatedText, for texts whose terminator the array-level operations
// did not maintain.
//
// After every operation that changes the text: when a buffer exists,
// buffer[length] is 0 and the capacity exceeds the length, and the copy is
// marked stale.  A string with a null buffer is the empty string.  Room is
// taken exactly (new length + 1 units) except by Insert and the array-level
// operations, which use the array growth rule.  Lengths and indexes are in
// code units; a text length of -1 means up to the terminating zero.
//
// Operations report no failure: when memory cannot be had the string keeps
// its previous text.
//
// Conversions through the system's ANSI code page live in the Windows half of
// the library (ksys_string_win32.cpp).
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"

#include <cstdarg>

namespace KSystem {

class NSL_EXPORT KString : public KArray<wchar_t>
{
    // Record and chain tests; the string has no virtual operations, so its
    // four class functions below are plain members.
    NSL_DECLARE_INTERFACE_CLASS(KString)

public:
    // A pair of terminated texts for MappingFilter.
    struct MappingEntry
    {
        const wchar_t *m_pwszFrom;
        const wchar_t *m_pwszTo;
    };

    KString() {}
    KString(const KString &string);
    KString(const wchar_t *pwszText, int nLength = -1);
    // A text in the system code page.
    KString(const char *pszText, int nLength = -1);
    // The text of a number, as SetInteger and SetNumber write it.  A literal
    // 0 would be ambiguous with the text constructors: pass a typed value.
    KString(long long nValue, int nDigits, int nRadix);
    KString(double rValue, int nPrecision);
    ~KString() {}

    KString &operator=(const KString &string);
    KString &operator=(const wchar_t *pwszText);
    KString &operator=(const char *pszText);
    // Frees the buffer (the two text forms would be ambiguous for a null).
    KString &operator=(decltype(nullptr));

    // Heap strings live on the engine's default heap, so that an owning
    // array frees them there.
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

    // Run-time class functions: the record, the class name, a kind test
    // true only for the string's own record, and a cast by class name that
    // yields the string itself for a record named "KSystem::KString".
    const NSLRuntimeClass *GetRuntimeClass() const { return &m_RuntimeClass; }
    const char *GetClassName() const { return m_RuntimeClass.m_pszClassName; }
    bool IsKindOf(const NSLRuntimeClass *pClass) const { return pClass == &m_RuntimeClass; }
    void *DynamicCast(const NSLRuntimeClass *pClass);

    // Construction and raw access ------------------------------------------

    // Replaces the text; null frees the buffer.  A source inside this
    // string's own buffer is taken as by SetString.
    void InitString(const wchar_t *pwszText, int nLength = -1);
    // Replaces the text by one that may lie inside this string's own buffer:
    // the units are then moved in place, at most capacity - 1 - offset of
    // them.  Every substring builder uses it.
    void SetString(const wchar_t *pwszText, int nLength = -1);
    // Replaces the text by a system-code-page text (ANSI code page,
    // precomposed characters); null empties the string and frees the buffer.
    void SetMultiByte(const char *pszText, int nLength = -1);

    // Room for n units and the terminator; the length is unchanged.  The
    // buffer, or null when the room cannot be had.
    wchar_t *LockBuffer(int n);
    // Sets the length after direct writes: n is clamped to capacity - 1; a
    // negative n takes the length from the first zero unit below
    // capacity - 1 (or capacity - 1 when there is none).  Writes the
    // terminator and returns the buffer; a string without buffer stays empty.
    wchar_t *UnlockBuffer(int n = -1);
    // Room for exactly n + 1 units, length n, terminator at n; the units
    // before it are left as they are.
    void SetLength(int n);
    // Frees the unit buffer; length, capacity and copy length 0.
    void FreeString();
    // A terminated copy of the text, valid until the next change; null when
    // there is no buffer.
    const wchar_t *GetTerminatedText();

    // The unit at index; 0 when index is not below the length.
    wchar_t CharCodeAt(int index) const;
    // The unit at length - 1 - index; 0 when index is not below the length.
    wchar_t CharLastCodeAt(int index) const;
    // Units before the terminating zero; 0 for null.
    static int TextLength(const wchar_t *pwszText);
    // Replaces one unit when index is below the length.
    void SetAt(int index, wchar_t c);

    // Conversion ------------------------------------------------------------

    // Converts to the system ANSI code page into the array: its length is
    // the byte count and a zero byte follows inside the capacity.  Returns the
    // array's text; a string without buffer frees the array and gives null.
    char *ToMultiByte(KArray<char> &arrayBytes) const;
    // The same into a new array whose length includes the zero byte (empty
    // for a string without buffer).
    KArray<char> ToMultiByte() const;
    // Appends a terminated system-code-page text.
    void AppendMultiByte(const char *pszText);
    // The UTF-8 form, each unit encoded on its own, no terminator; the
    // capacity rounded up to 8.
    KArray<char> ToUTF8() const;
    // Replaces the text by decoded UTF-8 bytes; null frees the buffer.
    void SetUTF8(const char *pszText, int nLength = -1);
    // Code points: a high surrogate directly followed by a low one becomes
    // one value; every other unit, unpaired surrogates included, is copied.
    KArray<uint32_t> ToUTF32() const;
    // Replaces the text by code points (count -1: up to a zero); values above
    // 0xFFFF become surrogate pairs.  Values beyond 0x10FFFF, which no pair
    // can express, become U+FFFD.  Null frees the buffer.
    void SetUTF32(const unsigned int *pCodes, int nCount = -1);

    static bool IsHighSurrogate(unsigned int c) { return c >= 0xD800 && c <= 0xDBFF; }
    static bool IsLowSurrogate(unsigned int c) { return c >= 0xDC00 && c <= 0xDFFF; }
    static unsigned int CombineSurrogates(unsigned int high, unsigned int low)
    {
        return (high - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
    }
    // The high surrogate in the upper 16 bits, the low one in the lower.
    static unsigned int SplitSurrogates(unsigned int value)
    {
        return ((((value >> 10) + 0xD7C0) & 0xFFFF) << 16) | ((value & 0x3FF) + 0xDC00);
    }

    // Concatenation and repetition ------------------------------------------

    KString &Append(const KString &string);
    KString &operator+=(const KString &string) { return Append(string); }
    // Appends a terminated text, or nCount units of it; null does nothing.
    void AppendText(const wchar_t *pwszText, int nCount = -1);
    void AppendChar(wchar_t c);
    // Appends n units (zeros included; they may lie inside this string's own
    // buffer); the length grows by n.  Returns the length before, which is
    // also the length after when the room could not be had.
    uint32_t AppendUnits(const wchar_t *pUnits, uint32_t n);
    // Appends one byte as a unit, the byte taken with its sign.
    void AppendByte(char c);
    // count > 1: the text repeated count times; 1: unchanged; 0: emptied and
    // freed; negative: reversed, then repeated -count times.
    KString &Repeat(int nCount);
    KString &operator*=(int nCount) { return Repeat(nCount); }

    // Comparison (differences of the first differing units, left minus right,
    // else of the lengths; NoCase folds only 'a'-'z' to 'A'-'Z') -----------

    int Compare(const KString &string) const;
    int CompareNoCase(const KString &string) const;
    int Compare(const wchar_t *pwszText) const;
    int CompareNoCase(const wchar_t *pwszText) const;
    // Against a narrow text's bytes taken with their sign (for ASCII).
    int Compare(const char *pszText) const;
    int CompareNoCase(const char *pszText) const;
    // The order of Compare as a predicate over strings given by pointer
    // (a null pointer reads as the empty string), and its address for sort
    // routines that take one.
    static bool IsLess(const KString *pFirst, const KString *pSecond);
    typedef bool (*LessFunction)(const KString *pFirst, const KString *pSecond);
    static LessFunction GetLessFunction() { return &KString::IsLess; }
    bool operator==(const KString &string) const { return Compare(string) == 0; }
    bool operator!=(const KString &string) const { return Compare(string) != 0; }
    bool operator==(const wchar_t *pwszText) const { return Compare(pwszText) == 0; }
    bool operator!=(const wchar_t *pwszText) const { return Compare(pwszText) != 0; }
    static int CompareText(const wchar_t *p, const wchar_t *q);
    static int CompareNoCaseText(const wchar_t *p, const wchar_t *q);
    static int CompareTextA(const char *p, const char *q);
    static int CompareNoCaseTextA(const char *p, const char *q);
    // 0 when the string begins with the prefix, else the first difference.
    int CompareHead(const wchar_t *pwszPrefix) const;
    int CompareHeadNoCase(const wchar_t *pwszPrefix) const;
    static int CompareTextHead(const wchar_t *p, const wchar_t *pwszPrefix);
    static int CompareTextHeadNoCase(const wchar_t *p, const wchar_t *pwszPrefix);

    // Search (-1 when absent; a start at or past the length gives -1, a
    // negative start counts from 0) ------------------------------------------

    int FindChar(wchar_t c, int nStart = 0) const;
    int Find(const wchar_t *pwszText, int nStart = 0) const;
    int Find(const char *pszText, int nStart = 0) const;

    // Substrings ------------------------------------------------------------

    KString Left(int n) const;
    KString Right(int n) const;
    // n units from index, never past the end; n < 0: to the end; an index at
    // or past the end gives an empty string.
    KString Middle(int index, int n = -1) const;

    // Editing in place ------------------------------------------------------

    // Inserts one unit at min(index, length) (a negative index, taken
    // unsigned, appends).
    void Insert(int index, wchar_t c);
    // Removes the unit at index when index is below the length.
    void RemoveAt(int index);
    // Drops the last n units (all when n >= length).
    void ChopRight(int n);
    void RemoveFirst();
    void TrimLeft();
    void TrimRight();
    void MakeUpper();
    void MakeLower();
    void ReplaceChar(wchar_t cFrom, wchar_t cTo);
    // Both characters taken as bytes with their sign (for ASCII).
    void ReplaceChar(char cFrom, char cTo);
    void Reverse();
    // A new string in which every occurrence of a table entry's from text is
    // replaced by its to text; the table sorted by SortMappingTable.
    KString MappingFilter(const MappingEntry *pTable, int nCount) const;
    // Selection sort of the table by ordinal order of the from texts, null
    // first.
    static void SortMappingTable(MappingEntry *pTable, int nCount);

    // Number text ----------------------------------------------------------

    // The whole string read as an integer in the radix (2-16): digits 0-9,
    // A-F and a-f, a leading sign when fAllowSign, units up to 0x20 skipped
    // anywhere.  *pFailed is set when the string is empty, holds no digit or
    // stops on another unit; the value read so far is returned, -2^63 when
    // no digit came.  Overflow wraps modulo 2^64.
    int64_t AsInteger(int nRadix = 10, bool fAllowSign = true, bool *pFailed = nullptr) const;
    // The whole string read as a decimal real: sign, digits, one '.', and an
    // exponent after 'e' or 'E' with its own sign; units up to 0x20 skipped.
    // *pFailed as AsInteger.
    double AsNumber(bool *pFailed = nullptr) const;
    // Replaces the text by the value in the radix (2-36; another radix is
    // taken as 10): a '-' for a negative value, then the digits ('A'-'Z'
    // above 9).  nDigits > 0 writes exactly nDigits units, the sign counted,
    // zero-padded on the left with the high digits that do not fit dropped.
    // Returns the buffer.
    wchar_t *SetInteger(int64_t nValue, int nDigits = 0, int nRadix = 10);
    // Upper-case hexadecimal without sign or prefix; nDigits > 0 writes
    // exactly that many digits.
    wchar_t *SetHex(uint64_t nValue, int nDigits = 0);
    // The engine's real-number text.  nPrecision > 0: that many fraction
    // digits.  Otherwise up to 9 fraction digits without trailing zeros, and
    // for magnitudes from 1e10 up or below 1e-4 the exponent form with up to
    // 12 (1.5E+12, 1.E-5).  A value whose digits do not fit the 64-bit
    // arithmetic is written in the exponent form (with nPrecision > 0, with
    // that many fraction digits), so that every finite value reads back.
    // Infinities and NaN are written as INF, -INF and NAN.
    wchar_t *SetNumber(double rValue, int nPrecision = 0);
    // 0-9 for '0'-'9', 10-15 for 'A'-'F' and 'a'-'f', -1 otherwise.
    static int HexDigitValue(wchar_t c);

    // Formatting ------------------------------------------------------------

    // Replaces the text by the format expanded with the arguments, by the
    // engine's printf rules (KStringParser::FormatString): integers are read
    // as int unless the directive has an 'l' or 'L' (then 64-bit), reals as
    // double, %c as a 32-bit slot, %s as a wide text.  Returns the buffer; a
    // null format leaves the string unchanged and gives null.  The format
    // may be this string's own text.
    const wchar_t *Format(const wchar_t *pwszFormat, ...);
    const wchar_t *FormatV(const wchar_t *pwszFormat, va_list args);

    // File paths (ksys_string_path.cpp) -------------------------------------
    //
    // Separators are '/', the backslash and the given sep.  Comparisons are
    // ordinal; nothing touches the file system.

    // The index just after the last separator; 0 when there is none.
    int GetFileNameIndex(wchar_t sep = L'\\') const;
    // The index just after the last '.' of the file-name part (the scan stops
    // at an embedded zero unit); the length when there is none.
    int GetFileExtensionIndex(wchar_t sep = L'\\') const;
    // Pointers into the own buffer (an empty text for an empty string or a
    // name without '.').
    const wchar_t *GetFileNamePart(wchar_t sep = L'\\') const;
    const wchar_t *GetFileExtensionPart(wchar_t sep = L'\\') const;
    // The units before the file-name part, trailing separator included.
    KString GetFileDirectoryPart(wchar_t sep = L'\\') const;
    // The file-name part without its last '.' and what follows it.
    KString GetFileTitlePart(wchar_t sep = L'\\') const;
    // Up to and including the first ':' when it comes before any separator
    // (a drive letter or a URL scheme); otherwise empty.
    KString GetFileDrivePart(wchar_t sep = L'\\') const;
    // A relative path joined onto this base path: a relative path with its
    // own drive or scheme is taken as it is, a rooted one goes after the
    // base's drive part, any other one after the base and sep.
    KString OffsetFilePath(const wchar_t *pwszRelative, wchar_t sep = L'\\') const;
    KString OffsetFilePath(const KString &strRelative, wchar_t sep = L'\\') const;
    // The full path relative to this base directory, ascending at most
    // nAscendLimit levels with "..": the full path unchanged when the base is
    // deeper than that.
    KString RelativeFilePath(const wchar_t *pwszFullPath, int nAscendLimit = 5,
                             wchar_t sep = L'\\') const;
    // This path, a backslash unless it is empty or ends with a separator, then
    // "*.*".
    KString GetFindPattern() const;
    // Removes "." and ".." segments that end at a separator, in place.  A
    // leading ".." is simply dropped, so this confines nothing.
    void NormalizeFilePath(wchar_t sep = L'\\');

    // Japanese width and kana (ksys_string_kana.cpp) ------------------------

    // 0x21-0x7E and the space to full width, half-width katakana and marks to
    // their full-width forms; 0 when c has no full-width form.
    static wchar_t HalfToFullWidthChar(wchar_t c);
    // The reverse; 0 when c has no half-width form.
    static wchar_t FullToHalfWidthChar(wchar_t c);
    static wchar_t HiraganaToKatakana(wchar_t c);
    static wchar_t KatakanaToHiragana(wchar_t c);
    // Bases and forms of voiced and semi-voiced kana, answered in the script
    // of c; 0 when there is none.
    static wchar_t VoicedBaseOf(wchar_t c);
    static wchar_t SemiVoicedBaseOf(wchar_t c);
    static wchar_t VoicedFormOf(wchar_t c);
    static wchar_t SemiVoicedFormOf(wchar_t c);
    static bool IsSmallKana(wchar_t c);
    static bool IsLengthOrRepeatMark(wchar_t c);
    static bool IsPunctuationMark(wchar_t c);
    static bool IsBracketMark(wchar_t c);
    // In place: half-width forms to full width, a following half-width sound
    // mark merged into the kana before it.
    void ToFullWidth();
    // In place: full-width forms to half width, voiced and semi-voiced
    // katakana split into base and mark.
    void ToHalfWidth();

    // Text codecs (ksys_text_codec.cpp) --------------------------------------

    // Two upper-case hexadecimal digits per byte.
    static void EncodeHex(const void *pBytes, uint32_t nCount, KString &strOut);
    // length / 2 bytes from digit pairs, high digit first (a unit that is no
    // digit counts 0; an odd last digit is ignored).  Returns 0, or 1 with
    // the array emptied when no memory can be had.
    static int DecodeHex(KArray<uint8_t> &arrayBytes, const wchar_t *pwszText, int nLength = -1);
    static int EncodeBase64(const void *pBytes, KString &strOut, uint32_t nCount);
    // 0, or 1 for malformed text.
    static int DecodeBase64(KArray<uint8_t> &arrayBytes, const wchar_t *pwszText, int nLength = -1);
    // The body of a C literal: control units, quotes and the backslash
    // escaped.  Returns 0.
    static int EncodeCLangString(KString &strOut, const wchar_t *pwszText);
    // Escapes decoded (numbers truncated to 16 bits); 0, or 3 when an
    // unknown escape letter was kept as it stands.
    static int DecodeCLangString(KString &strOut, const wchar_t *pwszText);
    // Every double quote doubled; fNeedsQuotes when the text holds a control
    // unit, a double quote or a comma.  The enclosing quotes are not added.
    static void EncodeCSVString(const wchar_t *pwszText, KString &strOut, bool &fNeedsQuotes);
    // In place: every pair of double quotes becomes one.  Returns 0.
    static int DecodeCSVString(KString &string);

private:
    // Room for nUnits units and the terminator, reallocated to exactly that
    // when the capacity is smaller.
    bool MakeRoom(uint32_t nUnits);
    // Writes the terminator (making room when an array-level operation took
    // it) and marks the copy stale.
    void Terminate();
    bool IsInsideBuffer(const wchar_t *p) const;

    KArray<wchar_t> m_arrayTerminated;
};

// Buffer, length and capacity, then the terminated copy's three fields.
static_assert(sizeof(KString) == 24, "two arrays of pointer, length and capacity");

NSL_EXPORT KString operator+(const KString &left, const KString &right);
NSL_EXPORT KString operator+(const KString &left, const wchar_t *pwszRight);
// The narrow text through the ANSI code page.
NSL_EXPORT KString operator+(const KString &left, const char *pszRight);
NSL_EXPORT KString operator*(const KString &string, int nCount);

} // namespace KSystem
