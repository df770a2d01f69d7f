// The previous generation's strings: one template over the character unit,
// instantiated as NString (8-bit text in the system ANSI code page, Shift-JIS
// on the target systems) and NWideString (UTF-16).
//
// A string owns a buffer on the default engine heap holding capacity + 1
// units, the last one for the zero terminator that is always kept after the
// text, so the buffer goes to system calls as it is.  Capacity 0 marks a
// buffer the string does not own (or no buffer at all): it is never freed,
// and the first allocation copies its text into an owned buffer.  Appends and
// assignments from a text grow the capacity to L + L / 2 + 1 for a new length
// L; copies of another string allocate exactly.  Strings take no lock.
//
// When a buffer cannot be had the string is left empty without a buffer
// (length 0, capacity 0); no operation then writes anywhere.
#pragma once

#include "base/nsl_object.h"

class NString;
class NWideString;

template <class T, class S> class NSL_EXPORT NGenString : public NSLObject
{
public:
    NGenString();
    // A negative length means up to the terminator; length 0 (or a null
    // text) gives an empty string without buffer.
    NGenString(const T *pszText, int nLength);
    // Null gives an empty string without buffer; an empty text gets a
    // buffer of capacity 1.
    NGenString(const T *pszText);
    // Allocates exactly max(length, 1) units of capacity.
    NGenString(const NGenString &string);
    virtual ~NGenString();

    // Makes the buffer hold n units (1 when n is 0) besides the terminator,
    // keeping the text up to that many units.  Returns false, leaving the
    // string empty without buffer, when the memory cannot be had.
    virtual bool AllocString(uint32_t n);
    // Frees an owned buffer; the string is then empty without buffer.
    virtual void FreeString();

    // Replaces the text; a text inside this string's own buffer is allowed.
    S &operator=(const T *pszText);
    // Copies another string; self-assignment does nothing.
    NGenString &operator=(const NGenString &string);
    S &operator=(T ch);
    // Replaces the text with n units from p (which may lie in the own
    // buffer).  An owned buffer with room for them is kept, so a string used
    // again and again as scratch space does not go back to the heap; else as
    // an assignment from a text.
    void AssignText(const T *p, uint32_t n);

    S &operator+=(const T *pszText);
    S &operator+=(const NGenString &string);
    S &operator+=(T ch);
    // Appends n units from p (which may lie in the own buffer).
    void AppendText(const T *p, uint32_t n) { AppendUnits(p, n); }

    friend S operator+(const S &left, const T *pszRight)
    {
        S result(left);
        result += pszRight;
        return result;
    }
    friend S operator+(const S &left, const S &right)
    {
        S result(left);
        result += right;
        return result;
    }
    friend S operator+(const T *pszLeft, const S &right)
    {
        S result(pszLeft);
        result += right;
        return result;
    }

    uint32_t GetLength() const { return m_nLength; }
    operator const T *() const { return m_pBuffer; }
    // The unit at the index; 0 outside the text or without buffer.
    T GetAt(uint32_t nIndex) const;
    bool IsEmpty() const { return m_nLength == 0; }

    // Makes room for n units and a terminator and returns the buffer (null
    // when the memory cannot be had); the length does not change.  Callers
    // write at most n units and a terminator, then call SetLength.
    T *LockBuffer(uint32_t n);
    // n >= 0: the length becomes n (at most the capacity) with a terminator
    // there.  n < 0: the length is found from the first terminator within
    // the buffer (the capacity when there is none).  A string that does not
    // own a buffer is left alone.
    void SetLength(int n);

    // Three-way comparison with a terminated text (null counts as empty);
    // NString units count as signed bytes here, NWideString units unsigned.
    int Compare(const T *pszText) const;
    // Three-way comparisons of unsigned units; the member forms compare this
    // string's buffer with the text.
    static int CompareText(const T *pszA, const T *pszB);
    int CompareText(const T *pszText) const;
    // The same, with 'a'-'z' and 'A'-'Z' taken as equal.
    static int CompareNoCaseText(const T *pszA, const T *pszB);
    int CompareNoCaseText(const T *pszText) const;

    // A null text counts as empty.
    bool operator==(const T *pszText) const;
    bool operator!=(const T *pszText) const { return !(*this == pszText); }

    // The first index at or after nStart holding the unit, or -1.  For
    // NString only single-byte characters match: the bytes of a double-byte
    // character are passed over together.
    int Find(T ch, int nStart = 0) const;

    // The first min(n, length) units (n taken as unsigned).
    S Left(int n) const;
    // n units from nStart (-1 or more than is left: to the end).
    S Middle(int nStart, int n = -1) const;
    // Drop units <= 0x20 at the start or the end.
    void TrimLeft();
    void TrimRight();

    // The decimal text of v.
    void SetInteger(int64_t v);

protected:
    // Growth capacity of a new length L: L + L / 2 + 1 (more than any
    // buffer can hold when that does not fit in 32 bits).
    static uint32_t GrowthCapacity(uint32_t nLength);
    // Replaces the text with n units from p; p may lie in the own buffer.
    void AssignUnits(const T *p, uint32_t n);
    // Appends n units from p; p may lie in the own buffer.
    void AppendUnits(const T *p, uint32_t n);
    // Before writing into the buffer in place: a borrowed buffer is first
    // copied into an owned one.  False when there is nothing to write into.
    bool MakeOwned();
    // Takes over the other string's buffer, giving it this one's.
    void SwapContents(NGenString &string);
    // True when the bytes overlap an owned buffer of this string.
    bool OverlapsBuffer(const void *p, uint32_t nBytes) const;

    // The units and a terminator; null for a string that never allocated.
    T *m_pBuffer;
    // Units in the string, terminator excluded.
    uint32_t m_nLength;
    // Units the buffer holds besides the terminator; 0: not owned, or none.
    uint32_t m_nCapacity;
};

extern template class NGenString<char, NString>;
extern template class NGenString<wchar_t, NWideString>;

// 8-bit text in the system ANSI code page.  Scans for separators, dots,
// letters and search characters walk the bytes from the start and pass over
// the two bytes of a double-byte character together, so a trail byte that
// happens to equal '\' or a letter is never taken for one.
class NSL_EXPORT NString : public NGenString<char, NString>
{
    NSL_DECLARE_RUNTIME_CLASS(NString)

    typedef NGenString<char, NString> Base;

public:
    NString() {}
    NString(const char *pszText, int nLength) : Base(pszText, nLength) {}
    NString(const char *pszText) : Base(pszText) {}
    NString(const NString &string) : Base(string) {}
    // Converted from UTF-16 with the system ANSI code page; a negative count
    // means up to the terminator.
    NString(const wchar_t *pszText, int nCount = -1);
    // Decimal text.
    NString(int32_t v);
    // Eight upper-case hexadecimal digits.
    NString(uint32_t v);
    // Decimal real text (SetReal).
    NString(double x);

    using Base::operator=;
    NString &operator=(const NString &string)
    {
        Base::operator=(string);
        return *this;
    }
    // Converted from UTF-16 with the system ANSI code page.
    NString &operator=(const wchar_t *pszText);

    using Base::Find;
    // The first index at which the whole text matches, or -1.
    int Find(const char *pszText) const;

    // Fold 'a'-'z' to 'A'-'Z' (or back) in place; double-byte characters
    // are left alone.
    void MakeUpper();
    void MakeLower();
    // Reverses the characters; a double-byte character keeps its byte order.
    void MakeReverse();

    // The text after the last '\' or '/' (the whole text without one).
    const char *GetFileNamePart();
    // The text after the last '.' of the file-name part; the terminator
    // when that part has no '.'.
    const char *GetFileExtensionPart();
    // The file-name part up to its last '.'.
    NString GetFileTitlePart();
    // The text up to and including the last '\' or '/'.
    NString GetFileDirectoryPart();

    // Eight upper-case hexadecimal digits.
    void SetHexNumber(uint32_t v);
    // Decimal text with at most nine fraction digits and no trailing zeros;
    // a value without fraction ends with the point ("3.").
    void SetReal(double x);
    // Standard Base64 with '=' padding and no line breaks.
    void EncodeBase64(const void *pBytes, uint32_t nCount);

    // The likely document encoding of the bytes (0 Shift-JIS, 1 UTF-8,
    // 2 ISO-2022-JP, 3 EUC-JP), or -1 (nslDetectEncoding).
    int DetectEncoding() const;

private:
    // Replaces the text with the converted UTF-16 text (not null).
    void AssignWideText(const wchar_t *pszText, int nCount);
    // Returns the index after the last separator; pnExtension receives the
    // index after the last '.' following it, or -1.
    uint32_t ScanFileName(int *pnExtension) const;
};

// UTF-16 text.
class NSL_EXPORT NWideString : public NGenString<wchar_t, NWideString>
{
    NSL_DECLARE_RUNTIME_CLASS(NWideString)

    typedef NGenString<wchar_t, NWideString> Base;

public:
    NWideString() {}
    NWideString(const wchar_t *pszText, int nLength) : Base(pszText, nLength) {}
    NWideString(const wchar_t *pszText) : Base(pszText) {}
    NWideString(const NWideString &string) : Base(string) {}
    // Converted from the system ANSI code page; a negative byte count means
    // up to the terminator.
    NWideString(const char *pszText, int nBytes = -1);
    // Length 1 in a buffer of capacity 15.
    NWideString(wchar_t ch);
    // Decimal text.
    NWideString(int32_t v);
    // Eight upper-case hexadecimal digits.
    NWideString(uint32_t v);
    // Decimal real text (NString::SetReal).
    NWideString(double x);

    using Base::operator=;
    NWideString &operator=(const NWideString &string)
    {
        Base::operator=(string);
        return *this;
    }
    // Converted from the system ANSI code page.
    NWideString &operator=(const char *pszText);

    // Orders by unsigned units; a null text counts as empty.
    bool operator<(const wchar_t *pszText) const;
    bool operator>(const wchar_t *pszText) const;

    // Parses the text as an integer of the radix: blanks are skipped
    // anywhere, one leading sign is taken when bSignAllowed; parsing ends at
    // the first other unit.  *pbFailed (when given) is set when no digit was
    // read or a digit was not valid in the radix; without digits the result
    // is 0x80000000.
    int32_t AsInteger(int nRadix, bool bSignAllowed = true, bool *pbFailed = nullptr) const;
    // The same for a real number with one '.' before its fraction digits.
    double AsReal(int nRadix, bool *pbFailed = nullptr) const;
    // The radix that the text's suffix names: 16 for H, 8 for O, 10 for
    // plain digits or any other suffix; -1 when no digit comes first.
    int GetNumberRadix(bool bPointAllowed) const;

    // Rewrites the text with C-style backslash escapes for quotes,
    // backslashes and control units.
    void EncodeCLangString();
    // Replaces the references &lt; &gt; &quot; &amp; &nbsp; and &#decimal;
    // with their characters; anything else stays as it is.
    void DecodeEntities();
    // Replaces C-style backslash escapes (octal, \x hexadecimal, the letter
    // escapes) with their units; another escaped unit is kept as it is.
    void DecodeCLangString();
    // Sets this string to the source with XML references for units <= 0x20
    // and for < > " &; with nIndent >= 0 a line feed that is not the last
    // unit is also followed by a real line break and nIndent tabs.
    void EncodeEntities(const wchar_t *pszSource, int nIndent);

private:
    // Replaces the text with the converted system-code-page text (not null).
    void AssignAnsiText(const char *pszText, int nBytes);
};
