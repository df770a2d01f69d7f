/*
 * Implements a UTF-16 string value on top of a growable array of units. Most operations that
 * change the text share one path: MakeRoom secures the new length plus one unit, the units are
 * moved, m_nLength is set, and Terminate then writes the closing zero and empties the separate
 * terminated copy. That order matters, because Terminate places the zero by m_nLength. Sources
 * that may lie in the string's own buffer are detected with IsInsideBuffer before anything is
 * reallocated. Comparisons and searches go through small templates that take a case mapping and a
 * unit reader, so one loop serves wide and narrow, exact and case-blind forms.
 */
#include "common/kovara/ksys_string.h"

#include "base/nsl_charcode.h"
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"

#include <cstring>

namespace KSystem {

NSL_IMPLEMENT_INTERFACE_CLASS(KSystem::KString)

namespace {

// Case folding of the comparisons: only the ASCII letters.
inline unsigned int FoldUpper(unsigned int c)
{
    // Folding upward also decides the order against the marks between 'Z' and 'a': 'a' against '_'
    // is 0x61 - 0x5F = 2 unfolded, but 0x41 - 0x5F = -30 folded.
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

// A narrow text's byte as the comparisons and ReplaceChar take it: with its
// sign, as a 16-bit unit.
inline unsigned int SignedByteUnit(char c)
{
    // The byte 0xE9 becomes 0xFFE9 and so does not equal the unit 0x00E9; bytes below 0x80 keep
    // their value. The cast through signed char gives the same result whether plain char is signed
    // or not.
    return (uint16_t)(int16_t)(signed char)c;
}

inline unsigned int Identity(unsigned int c)
{
    return c;
}

inline bool IsBlank(wchar_t c)
{
    // Control units and an embedded zero count as blank too, not only the space.
    return (unsigned int)c <= 0x20;
}

// Compare against a terminated text whose units are read through Unit:
// null text, string without buffer, first difference, then whether the text
// goes on.
template <class Char, class Map, class Read>
int CompareWithText(const wchar_t *pBuffer, uint32_t nLength, const Char *pText, Map map,
                    Read unit)
{
    // A null text equals a string of length 0, with or without a buffer.
    if (pText == nullptr)
        return nLength != 0 ? 1 : 0;
    if (pBuffer == nullptr)
        return pText[0] != 0 ? -1 : 0;
    for (uint32_t i = 0; i < nLength; ++i)
    {
        // The text's terminator compares as unit 0, so a longer string gives
        // a positive difference here.
        unsigned int a = map((uint16_t)pBuffer[i]);
        unsigned int b = map(unit(pText[i]));
        // Only the sign is comparable with the KString overload: "ab" against the text "a" gives
        // 'b' - 0 = 98 here, while two strings give the length difference 1.
        if (a != b)
            return (int)a - (int)b;
        // Both units are 0, so the string holds an embedded zero where the text ends. The string
        // "a", 0, "b" against "a" returns 1 here, and the text is not read past its terminator.
        if (pText[i] == 0)
            return 1;
    }
    // The loop met no terminator in the first nLength units, so reading pText[nLength] is still
    // within the text.
    return pText[nLength] != 0 ? -1 : 0;
}

template <class Char, class Map, class Read>
int CompareTwoTexts(const Char *p, const Char *q, Map map, Read unit)
{
    if (q == nullptr)
        return p != nullptr ? 1 : 0;
    if (p == nullptr)
        return q[0] != 0 ? -1 : 0;
    for (uint32_t i = 0;; ++i)
    {
        unsigned int a = map(unit(p[i]));
        unsigned int b = map(unit(q[i]));
        // Testing the difference before the terminator ends the loop when just one text is
        // finished; the zero test below then means that both end together.
        if (a != b)
            return (int)a - (int)b;
        if (p[i] == 0)
            return 0;
    }
}

template <class Map>
int CompareWithPrefix(const wchar_t *pBuffer, uint32_t nLength, const wchar_t *pwszPrefix,
                      Map map)
{
    if (pwszPrefix == nullptr)
        return 0;
    // A missing buffer reads as empty text: the prefix "a" gives -97 and an empty prefix gives 0.
    if (pBuffer == nullptr)
        return -(int)(uint16_t)pwszPrefix[0];
    for (uint32_t i = 0; pwszPrefix[i] != 0; ++i)
    {
        // Past the end the string reads as 0, which differs from a nonzero prefix unit and so ends
        // the loop. "ab" against the prefix "abc" gives 0 - 99 = -99.
        unsigned int a = i < nLength ? map((uint16_t)pBuffer[i]) : 0;
        unsigned int b = map((uint16_t)pwszPrefix[i]);
        if (a != b)
            return (int)a - (int)b;
    }
    return 0;
}

template <class Map> int CompareStrings(const KString &a, const KString &b, Map map)
{
    uint32_t nA = a.GetLength(), nB = b.GetLength();
    uint32_t n = nA < nB ? nA : nB;
    const wchar_t *pA = a.GetBuffer();
    const wchar_t *pB = b.GetBuffer();
    for (uint32_t i = 0; i < n; ++i)
    {
        unsigned int x = map((uint16_t)pA[i]);
        unsigned int y = map((uint16_t)pB[i]);
        if (x != y)
            return (int)x - (int)y;
    }
    // Lengths that MakeRoom admits are below 0x7FFFFFFF, so the difference fits an int. Embedded
    // zeros were compared above like other units, since this form goes by length and not by a
    // terminator.
    return (int)nA - (int)nB;
}

inline unsigned int WideUnit(wchar_t c)
{
    return (uint16_t)c;
}

inline unsigned int ByteUnit(char c)
{
    // The byte 0xE9 becomes 0x00E9, where SignedByteUnit would give 0xFFE9. The narrow Find and
    // the two-text narrow comparisons read bytes this way.
    return (uint8_t)c;
}

} // namespace

// Construction, assignment and raw access ----------------------------------

KString::KString(const KString &string) : KArray<wchar_t>()
{
    // A source without a buffer leaves the new string without one, and so does a failed
    // allocation; both then read as the empty string.
    if (string.m_pBuffer == nullptr || !MakeRoom(string.m_nLength))
        return;
    nslMoveMemory(m_pBuffer, string.m_pBuffer, string.m_nLength * sizeof(wchar_t));
    m_nLength = string.m_nLength;
    Terminate();
}

KString::KString(const wchar_t *pwszText, int nLength)
{
    InitString(pwszText, nLength);
}

KString::KString(const char *pszText, int nLength)
{
    SetMultiByte(pszText, nLength);
}

KString &KString::operator=(const KString &string)
{
    if (&string == this)
        return *this;
    // The state without a buffer is copied as such, so getting the buffer of the result gives null
    // as it does for the source.
    if (string.m_pBuffer == nullptr)
    {
        FreeString();
        return *this;
    }
    // Nothing has been changed yet, so returning here keeps the old text. A buffer that is already
    // large enough is reused and not shrunk.
    if (!MakeRoom(string.m_nLength))
        return *this;
    nslMoveMemory(m_pBuffer, string.m_pBuffer, string.m_nLength * sizeof(wchar_t));
    m_nLength = string.m_nLength;
    Terminate();
    return *this;
}

KString &KString::operator=(const wchar_t *pwszText)
{
    InitString(pwszText, -1);
    return *this;
}

KString &KString::operator=(const char *pszText)
{
    SetMultiByte(pszText, -1);
    return *this;
}

KString &KString::operator=(decltype(nullptr))
{
    FreeString();
    return *this;
}

void *KString::operator new(size_t nSize) noexcept
{
    // Because this operator is noexcept, a null result makes the new expression yield null without
    // running the constructor; callers have to test the pointer.
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KString::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

void *KString::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (pClass == nullptr || pClass->m_pszClassName == nullptr)
        return nullptr;
    // The test is by name, while IsKindOf compares record addresses, so a second record carrying
    // the same class name is accepted here and refused there.
    return std::strcmp(pClass->m_pszClassName, m_RuntimeClass.m_pszClassName) == 0 ? this
                                                                                   : nullptr;
}

bool KString::MakeRoom(uint32_t nUnits)
{
    // The bound keeps lengths within a positive int and lets nUnits + 1 be formed without
    // wrapping.
    if (nUnits >= 0x7FFFFFFFu)
        return false;
    // Even an empty text needs one unit for its terminator, so a string without a buffer allocates
    // for nUnits 0.
    if (nUnits + 1 <= m_nCapacity)
        return true;
    return ReallocateBuffer(nUnits + 1);
}

void KString::Terminate()
{
    // Emptying the copy marks it stale. This is why operations that change units but not the
    // length, such as SetAt or Reverse, also end with Terminate.
    m_arrayTerminated.Resize(0);
    if (m_pBuffer == nullptr)
        return;
    // Array-level operations may have used the terminator's unit.
    if (m_nCapacity <= m_nLength && !MakeRoom(m_nLength))
        return;
    m_pBuffer[m_nLength] = 0;
}

bool KString::IsInsideBuffer(const wchar_t *p) const
{
    // Addresses are compared as integers because ordering pointers into unrelated arrays has no
    // specified result. The range is the whole capacity, so a pointer to the terminator or to
    // spare room counts as inside.
    uintptr_t address = (uintptr_t)p;
    uintptr_t begin = (uintptr_t)m_pBuffer;
    return m_pBuffer != nullptr && address >= begin &&
           address < begin + (uintptr_t)m_nCapacity * sizeof(wchar_t);
}

void KString::InitString(const wchar_t *pwszText, int nLength)
{
    if (pwszText == nullptr)
    {
        FreeString();
        return;
    }
    // Reallocating would free the source first.
    if (IsInsideBuffer(pwszText))
    {
        SetString(pwszText, nLength);
        return;
    }
    // A given length is taken at its word: zeros within it are copied, and the caller must have
    // that many units readable.
    uint32_t n = nLength < 0 ? (uint32_t)TextLength(pwszText) : (uint32_t)nLength;
    if (!MakeRoom(n))
        return;
    nslMoveMemory(m_pBuffer, pwszText, n * sizeof(wchar_t));
    m_nLength = n;
    Terminate();
}

void KString::SetString(const wchar_t *pwszText, int nLength)
{
    // A fresh string has no buffer, so the substring builders take this branch and get an ordinary
    // copy through InitString.
    if (!IsInsideBuffer(pwszText))
    {
        InitString(pwszText, nLength);
        return;
    }
    // The source lies in this buffer: move in place, never reading or
    // writing past the capacity.
    uint32_t nOffset = (uint32_t)(pwszText - m_pBuffer);
    // One unit stays reserved for the terminator. With capacity 10 and offset 4, at most 10 - 1 -
    // 4 = 5 units can be taken.
    uint32_t nMax = m_nCapacity - 1 - nOffset;
    if (nOffset >= m_nCapacity)
        nMax = 0;
    uint32_t n = 0;
    if (nLength < 0)
    {
        // The scan is bounded by nMax because the units in the buffer need not hold a zero behind
        // the source.
        while (n < nMax && pwszText[n] != 0)
            ++n;
    }
    else
        n = (uint32_t)nLength < nMax ? (uint32_t)nLength : nMax;
    // The destination is the buffer's start, at or below the source, so the ranges may overlap. No
    // room is requested, so the source pointer stays valid throughout.
    nslMoveMemory(m_pBuffer, pwszText, n * sizeof(wchar_t));
    m_nLength = n;
    Terminate();
}

wchar_t *KString::LockBuffer(int n)
{
    if (n < 0)
        n = 0;
    // Making room may move the buffer, which ends the validity of pointers obtained earlier. The
    // length is not touched, so UnlockBuffer or SetLength has to follow the direct writes.
    return MakeRoom((uint32_t)n) ? m_pBuffer : nullptr;
}

wchar_t *KString::UnlockBuffer(int n)
{
    if (m_pBuffer == nullptr || m_nCapacity == 0)
    {
        m_nLength = 0;
        m_arrayTerminated.Resize(0);
        return nullptr;
    }
    // The last unit is kept for the terminator: capacity 8 allows a length of at most 7, whatever
    // n asks for.
    uint32_t nLast = m_nCapacity - 1;
    uint32_t nLength = 0;
    if (n < 0)
    {
        while (nLength < nLast && m_pBuffer[nLength] != 0)
            ++nLength;
    }
    else
        nLength = (uint32_t)n < nLast ? (uint32_t)n : nLast;
    m_nLength = nLength;
    Terminate();
    return m_pBuffer;
}

void KString::SetLength(int n)
{
    if (n < 0)
        n = 0;
    if (!MakeRoom((uint32_t)n))
        return;
    // When the text grows, the added units hold whatever the buffer contained, and the caller has
    // to fill them.
    m_nLength = (uint32_t)n;
    Terminate();
}

void KString::FreeString()
{
    ReleaseBuffer();
    m_arrayTerminated.Resize(0);
}

const wchar_t *KString::GetTerminatedText()
{
    if (m_pBuffer == nullptr)
        return nullptr;
    // Room for length + 1 units is reserved but the copy's length is set to the text's own, so the
    // zero written below lies just past that length and inside the capacity.
    if (m_arrayTerminated.Reserve(m_nLength + 1) != 0 || m_arrayTerminated.Resize(m_nLength) != 0)
        return nullptr;
    wchar_t *pCopy = m_arrayTerminated.GetBuffer();
    nslMoveMemory(pCopy, m_pBuffer, m_nLength * sizeof(wchar_t));
    pCopy[m_nLength] = 0;
    return pCopy;
}

wchar_t KString::CharCodeAt(int index) const
{
    // A negative index becomes a large unsigned value, so this one test covers both ends and also
    // the string without a buffer, whose length is 0.
    return (uint32_t)index < m_nLength ? m_pBuffer[index] : 0;
}

wchar_t KString::CharLastCodeAt(int index) const
{
    // Index 0 is the last unit: for "abc", index 1 reads m_pBuffer[3 - 1 - 1], the 'b'.
    return (uint32_t)index < m_nLength ? m_pBuffer[m_nLength - 1 - (uint32_t)index] : 0;
}

int KString::TextLength(const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return 0;
    int n = 0;
    while (pwszText[n] != 0)
        ++n;
    return n;
}

void KString::SetAt(int index, wchar_t c)
{
    if ((uint32_t)index >= m_nLength)
        return;
    m_pBuffer[index] = c;
    Terminate();
}

// Unicode conversion ----------------------------------------------------------

KArray<char> KString::ToUTF8() const
{
    KArray<char> arrayBytes;
    if (m_pBuffer == nullptr || m_nLength == 0)
        return arrayBytes;
    // The first pass has no output buffer and only yields the byte count; the second one encodes
    // into an array of that size.
    int n = nslEncodeUtf8(m_pBuffer, (int)m_nLength, nullptr, 0);
    // The rounding takes 5 bytes to a capacity of 8 and leaves 8 at 8. A failed step returns the
    // array as it is, without encoding.
    if (n <= 0 || arrayBytes.Reserve(((uint32_t)n + 7) & ~7u) != 0 ||
        arrayBytes.Resize((uint32_t)n) != 0)
        return arrayBytes;
    nslEncodeUtf8(m_pBuffer, (int)m_nLength, arrayBytes.GetBuffer(), n);
    return arrayBytes;
}

void KString::SetUTF8(const char *pszText, int nLength)
{
    if (pszText == nullptr)
    {
        FreeString();
        return;
    }
    if (nLength < 0)
        nLength = -1;
    // A terminated source is counted with its terminator.
    int n = nslDecodeUtf8(nullptr, 0, pszText, nLength);
    // A terminated "abc" is counted as 4 units, so the length kept is 3.
    if (nLength < 0 && n > 0)
        --n;
    // A decoder failure is treated as zero units: the string becomes empty but still gets a
    // buffer.
    if (n < 0)
        n = 0;
    if (!MakeRoom((uint32_t)n))
        return;
    // Exactly n units of room: a terminator that the decoder converts too is
    // dropped, and the string writes its own.
    nslDecodeUtf8(m_pBuffer, n, pszText, nLength);
    m_nLength = (uint32_t)n;
    Terminate();
}

KArray<uint32_t> KString::ToUTF32() const
{
    KArray<uint32_t> arrayCodes;
    uint32_t nCount = 0;
    // This counting pass must apply the same pairing test as the loop below; a difference would
    // make that loop write past the array or leave entries unset.
    for (uint32_t i = 0; i < m_nLength; ++i, ++nCount)
    {
        if (IsHighSurrogate(m_pBuffer[i]) && i + 1 < m_nLength && IsLowSurrogate(m_pBuffer[i + 1]))
            ++i;
    }
    if (nCount == 0 || arrayCodes.Resize(nCount) != 0)
        return arrayCodes;
    uint32_t *pCodes = arrayCodes.GetBuffer();
    for (uint32_t i = 0, j = 0; i < m_nLength; ++i, ++j)
    {
        unsigned int c = (uint16_t)m_pBuffer[i];
        // The i + 1 test comes first so that a high surrogate at the very end is copied alone and
        // no unit past the length is taken as its partner.
        if (IsHighSurrogate(c) && i + 1 < m_nLength && IsLowSurrogate(m_pBuffer[i + 1]))
        {
            c = CombineSurrogates(c, (uint16_t)m_pBuffer[i + 1]);
            ++i;
        }
        pCodes[j] = c;
    }
    return arrayCodes;
}

void KString::SetUTF32(const unsigned int *pCodes, int nCount)
{
    if (pCodes == nullptr)
    {
        FreeString();
        return;
    }
    uint32_t nCodes = 0;
    if (nCount < 0)
    {
        while (pCodes[nCodes] != 0)
            ++nCodes;
    }
    else
        nCodes = (uint32_t)nCount;
    // The sum is kept in 64 bits because two units per code could exceed 32 bits before the limit
    // is checked.
    uint64_t nUnits = 0;
    for (uint32_t i = 0; i < nCodes; ++i)
        nUnits += (pCodes[i] > 0xFFFF && pCodes[i] <= 0x10FFFF) ? 2 : 1;
    if (nUnits >= 0x7FFFFFFFu || !MakeRoom((uint32_t)nUnits))
        return;
    uint32_t j = 0;
    for (uint32_t i = 0; i < nCodes; ++i)
    {
        unsigned int c = pCodes[i];
        if (c > 0x10FFFF)
            m_pBuffer[j++] = 0xFFFD;
        else if (c > 0xFFFF)
        {
            // 0xD7C0 is 0xD800 less 0x10000 >> 10, which takes the 0x10000 offset out in one
            // addition. For 0x1F600 this gives 0x7D + 0xD7C0 = 0xD83D, and the low half is 0x200 +
            // 0xDC00 = 0xDE00.
            m_pBuffer[j++] = (wchar_t)((c >> 10) + 0xD7C0);
            m_pBuffer[j++] = (wchar_t)((c & 0x3FF) + 0xDC00);
        }
        else
            m_pBuffer[j++] = (wchar_t)c;
    }
    m_nLength = j;
    Terminate();
}

// Concatenation and repetition ------------------------------------------------

uint32_t KString::AppendUnits(const wchar_t *pUnits, uint32_t n)
{
    const uint32_t nOld = m_nLength;
    if (n == 0)
        return nOld;
    // Growing may move the buffer the units come from.
    bool bInside = IsInsideBuffer(pUnits);
    // The offset is taken before room is made, so that the pointer can be rebuilt on the new
    // buffer. This is what lets a string be appended to itself.
    uint32_t nOffset = bInside ? (uint32_t)(pUnits - m_pBuffer) : 0;
    // Widening to 64 bits stops the sum from wrapping to a small value that would pass the limit.
    if (m_nLength + (uint64_t)n >= 0x7FFFFFFFu || !MakeRoom(m_nLength + n))
        return nOld;
    if (bInside)
        pUnits = m_pBuffer + nOffset;
    nslMoveMemory(m_pBuffer + m_nLength, pUnits, n * sizeof(wchar_t));
    m_nLength += n;
    Terminate();
    return nOld;
}

KString &KString::Append(const KString &string)
{
    AppendUnits(string.m_pBuffer, string.m_nLength);
    return *this;
}

void KString::AppendText(const wchar_t *pwszText, int nCount)
{
    if (pwszText == nullptr)
        return;
    AppendUnits(pwszText, nCount < 0 ? (uint32_t)TextLength(pwszText) : (uint32_t)nCount);
}

void KString::AppendChar(wchar_t c)
{
    // The parameter is a local copy, so its address stays good when the append moves the buffer.
    AppendUnits(&c, 1);
}

void KString::AppendByte(char c)
{
    AppendChar((wchar_t)SignedByteUnit(c));
}

KString &KString::Repeat(int nCount)
{
    // In 64 bits even the lowest int can be negated.
    int64_t nTimes = nCount;
    if (nTimes < 0)
    {
        // Reversing comes first and the repetition then copies the reversed text: "ab" with -3
        // becomes "bababa". A count of -1 stops after the reversal.
        Reverse();
        nTimes = -nTimes;
    }
    if (nTimes == 0)
    {
        FreeString();
        return *this;
    }
    if (nTimes == 1 || m_pBuffer == nullptr || m_nLength == 0)
        return *this;
    uint64_t nTotal = (uint64_t)m_nLength * (uint64_t)nTimes;
    // A text too long to hold keeps the string as it was.
    if (nTotal >= 0x7FFFFFFFu || !MakeRoom((uint32_t)nTotal))
        return *this;
    // The copies are taken from the first block, and m_nLength has to keep the old length until
    // the loop ends, since it is both the block size and the step. "ab" three times writes at
    // offsets 2 and 4.
    for (int64_t i = 1; i < nTimes; ++i)
        nslMoveMemory(m_pBuffer + i * m_nLength, m_pBuffer, m_nLength * sizeof(wchar_t));
    m_nLength = (uint32_t)nTotal;
    Terminate();
    return *this;
}

KString operator+(const KString &left, const KString &right)
{
    KString result(left);
    result.Append(right);
    return result;
}

KString operator+(const KString &left, const wchar_t *pwszRight)
{
    KString result(left);
    result.AppendText(pwszRight);
    return result;
}

KString operator*(const KString &string, int nCount)
{
    KString result(string);
    result.Repeat(nCount);
    return result;
}

// Comparison ------------------------------------------------------------------

int KString::Compare(const KString &string) const
{
    return CompareStrings(*this, string, Identity);
}

bool KString::IsLess(const KString *pFirst, const KString *pSecond)
{
    // One shared empty string stands in for null pointers, so two nulls compare equal and neither
    // is less.
    static const KString s_empty;
    return CompareStrings(pFirst != nullptr ? *pFirst : s_empty, pSecond != nullptr ? *pSecond : s_empty, Identity) < 0;
}

int KString::CompareNoCase(const KString &string) const
{
    return CompareStrings(*this, string, FoldUpper);
}

int KString::Compare(const wchar_t *pwszText) const
{
    return CompareWithText(m_pBuffer, m_nLength, pwszText, Identity, WideUnit);
}

int KString::CompareNoCase(const wchar_t *pwszText) const
{
    return CompareWithText(m_pBuffer, m_nLength, pwszText, FoldUpper, WideUnit);
}

int KString::Compare(const char *pszText) const
{
    return CompareWithText(m_pBuffer, m_nLength, pszText, Identity, SignedByteUnit);
}

int KString::CompareNoCase(const char *pszText) const
{
    return CompareWithText(m_pBuffer, m_nLength, pszText, FoldUpper, SignedByteUnit);
}

int KString::CompareText(const wchar_t *p, const wchar_t *q)
{
    return CompareTwoTexts(p, q, Identity, WideUnit);
}

int KString::CompareNoCaseText(const wchar_t *p, const wchar_t *q)
{
    return CompareTwoTexts(p, q, FoldUpper, WideUnit);
}

int KString::CompareTextA(const char *p, const char *q)
{
    return CompareTwoTexts(p, q, Identity, ByteUnit);
}

int KString::CompareNoCaseTextA(const char *p, const char *q)
{
    return CompareTwoTexts(p, q, FoldUpper, ByteUnit);
}

int KString::CompareHead(const wchar_t *pwszPrefix) const
{
    return CompareWithPrefix(m_pBuffer, m_nLength, pwszPrefix, Identity);
}

int KString::CompareHeadNoCase(const wchar_t *pwszPrefix) const
{
    return CompareWithPrefix(m_pBuffer, m_nLength, pwszPrefix, FoldUpper);
}

int KString::CompareTextHead(const wchar_t *p, const wchar_t *pwszPrefix)
{
    // No length is known for a plain text, so the largest value is passed. The text's own
    // terminator ends the comparison: it differs from the nonzero prefix unit at that place, and
    // nothing behind it is read.
    return CompareWithPrefix(p, p != nullptr ? 0xFFFFFFFFu : 0, pwszPrefix, Identity);
}

int KString::CompareTextHeadNoCase(const wchar_t *p, const wchar_t *pwszPrefix)
{
    return CompareWithPrefix(p, p != nullptr ? 0xFFFFFFFFu : 0, pwszPrefix, FoldUpper);
}

// Search ----------------------------------------------------------------------

int KString::FindChar(wchar_t c, int nStart) const
{
    if (nStart < 0)
        nStart = 0;
    for (uint32_t i = (uint32_t)nStart; i < m_nLength; ++i)
    {
        if (m_pBuffer[i] == c)
            return (int)i;
    }
    return -1;
}

namespace {

template <class Char>
int FindText(const wchar_t *pBuffer, uint32_t nLength, const Char *pText, int nStart,
             unsigned int (*unit)(Char))
{
    if (nStart < 0)
        nStart = 0;
    // This test precedes the one for an empty text, so an empty text is found at nStart only when
    // nStart is below the length; searching "" in "" gives -1. It also returns before a null
    // buffer could be read.
    if ((uint32_t)nStart >= nLength)
        return -1;
    if (pText == nullptr || pText[0] == 0)
        return nStart;
    uint32_t nText = 0;
    while (pText[nText] != 0)
        ++nText;
    if (nText > nLength)
        return -1;
    // The last start tried is nLength - nText: for 2 units in "abc", positions 0 and 1. Embedded
    // zeros in the string do not stop the search.
    for (uint32_t i = (uint32_t)nStart; i + nText <= nLength; ++i)
    {
        uint32_t j = 0;
        while (j < nText && (uint16_t)pBuffer[i + j] == unit(pText[j]))
            ++j;
        if (j == nText)
            return (int)i;
    }
    return -1;
}

} // namespace

int KString::Find(const wchar_t *pwszText, int nStart) const
{
    return FindText(m_pBuffer, m_nLength, pwszText, nStart, WideUnit);
}

int KString::Find(const char *pszText, int nStart) const
{
    return FindText(m_pBuffer, m_nLength, pszText, nStart, ByteUnit);
}

// Substrings ------------------------------------------------------------------

KString KString::Left(int n) const
{
    KString result;
    if (m_pBuffer == nullptr)
        return result;
    // A negative count gives an empty result, not the whole text as in Middle.
    uint32_t nUnits = n < 0 ? 0 : ((uint32_t)n < m_nLength ? (uint32_t)n : m_nLength);
    result.SetString(m_pBuffer, (int)nUnits);
    return result;
}

KString KString::Right(int n) const
{
    KString result;
    if (m_pBuffer == nullptr)
        return result;
    uint32_t nUnits = n < 0 ? 0 : ((uint32_t)n < m_nLength ? (uint32_t)n : m_nLength);
    // For "abcdef" and 2 the source starts at 6 - 2 = 4, giving "ef".
    result.SetString(m_pBuffer + (m_nLength - nUnits), (int)nUnits);
    return result;
}

KString KString::Middle(int index, int n) const
{
    KString result;
    // The unsigned test rejects a negative index, and a string without a buffer as well.
    if ((uint32_t)index >= m_nLength)
        return result;
    uint32_t nRest = m_nLength - (uint32_t)index;
    uint32_t nUnits = (n < 0 || (uint32_t)n > nRest) ? nRest : (uint32_t)n;
    result.SetString(m_pBuffer + index, (int)nUnits);
    return result;
}

// Editing in place ------------------------------------------------------------

void KString::Insert(int index, wchar_t c)
{
    uint32_t nAt = (uint32_t)index < m_nLength ? (uint32_t)index : m_nLength;
    // The new unit and the terminator, by the array growth rule.
    if (m_nLength >= 0x7FFFFFF0u || !GrowBuffer(m_nLength + 2))
        return;
    // The tail must move up before the new unit is written over its first place. Inserting at 1 in
    // "abc" moves the two units "bc" to index 2; the old terminator is not moved, as Terminate
    // writes a new one.
    nslMoveMemory(m_pBuffer + nAt + 1, m_pBuffer + nAt, (m_nLength - nAt) * sizeof(wchar_t));
    m_pBuffer[nAt] = c;
    ++m_nLength;
    Terminate();
}

void KString::RemoveAt(int index)
{
    if ((uint32_t)index >= m_nLength)
        return;
    RemoveOneAt((uint32_t)index);
    Terminate();
}

void KString::ChopRight(int n)
{
    if (m_pBuffer == nullptr || n <= 0)
        return;
    // Comparing first keeps the unsigned subtraction from wrapping when n exceeds the length.
    m_nLength = (uint32_t)n >= m_nLength ? 0 : m_nLength - (uint32_t)n;
    Terminate();
}

void KString::RemoveFirst()
{
    RemoveAt(0);
}

void KString::TrimLeft()
{
    uint32_t n = 0;
    while (n < m_nLength && IsBlank(m_pBuffer[n]))
        ++n;
    if (n == 0)
        return;
    RemoveBetween(0, n);
    // The array removal shifts units without regard to the terminator, so it is written again at
    // the new length.
    Terminate();
}

void KString::TrimRight()
{
    uint32_t n = m_nLength;
    while (n > 0 && IsBlank(m_pBuffer[n - 1]))
        --n;
    // Leaving early when nothing was trimmed keeps a copy handed out by GetTerminatedText valid.
    if (n == m_nLength)
        return;
    m_nLength = n;
    Terminate();
}

void KString::MakeUpper()
{
    for (uint32_t i = 0; i < m_nLength; ++i)
    {
        if (m_pBuffer[i] >= L'a' && m_pBuffer[i] <= L'z')
            m_pBuffer[i] = (wchar_t)(m_pBuffer[i] - (L'a' - L'A'));
    }
    Terminate();
}

void KString::MakeLower()
{
    for (uint32_t i = 0; i < m_nLength; ++i)
    {
        if (m_pBuffer[i] >= L'A' && m_pBuffer[i] <= L'Z')
            m_pBuffer[i] = (wchar_t)(m_pBuffer[i] + (L'a' - L'A'));
    }
    Terminate();
}

void KString::ReplaceChar(wchar_t cFrom, wchar_t cTo)
{
    for (uint32_t i = 0; i < m_nLength; ++i)
    {
        if (m_pBuffer[i] == cFrom)
            m_pBuffer[i] = cTo;
    }
    Terminate();
}

void KString::ReplaceChar(char cFrom, char cTo)
{
    ReplaceChar((wchar_t)SignedByteUnit(cFrom), (wchar_t)SignedByteUnit(cTo));
}

void KString::Reverse()
{
    if (m_nLength < 2)
        return;
    // The swap is by code units, so a surrogate pair comes out with its low half first.
    for (uint32_t i = 0, j = m_nLength - 1; i < j; ++i, --j)
    {
        wchar_t c = m_pBuffer[i];
        m_pBuffer[i] = m_pBuffer[j];
        m_pBuffer[j] = c;
    }
    Terminate();
}

KString KString::MappingFilter(const MappingEntry *pTable, int nCount) const
{
    // Walks the source once, using nStart for the first unit not yet copied and p for the position
    // tested, and looks up a table entry at p by binary search. The table must therefore be in
    // SortMappingTable's order. With "b" mapped to "x", "abc" advances over 'a', copies it at the
    // match, adds "x" and finally copies "c": "axc".
    KString result;
    if (m_pBuffer == nullptr || m_nLength == 0)
        return result;
    // With no table the search range is empty, and the result is a plain copy of the text.
    if (pTable == nullptr)
        nCount = 0;
    uint32_t nStart = 0;
    uint32_t p = 0;
    while (p < m_nLength)
    {
        const MappingEntry *pMatch = nullptr;
        uint32_t nMatchLength = 0;
        int nLow = 0, nHigh = nCount - 1;
        while (nLow <= nHigh && pMatch == nullptr)
        {
            int nMiddle = (nLow + nHigh) / 2;
            const wchar_t *pFrom = pTable[nMiddle].m_pwszFrom;
            // An empty from text never matches (it would not advance) and
            // sorts below every string position.
            if (pFrom == nullptr || pFrom[0] == 0)
            {
                nLow = nMiddle + 1;
                continue;
            }
            for (uint32_t j = 0;; ++j)
            {
                unsigned int f = (uint16_t)pFrom[j];
                // The from text ended without a difference, so it matches at p; j is then its
                // length.
                if (f == 0)
                {
                    pMatch = &pTable[nMiddle];
                    nMatchLength = j;
                    break;
                }
                // Positions past the end read as 0, below the nonzero f, so an entry longer than
                // the remaining text sends the search to the lower half.
                unsigned int u = p + j < m_nLength ? (uint16_t)m_pBuffer[p + j] : 0;
                if (u < f)
                {
                    nHigh = nMiddle - 1;
                    break;
                }
                if (u > f)
                {
                    nLow = nMiddle + 1;
                    break;
                }
            }
        }
        if (pMatch == nullptr)
        {
            ++p;
            continue;
        }
        // Unchanged units are gathered and copied in one run just before the replacement.
        result.AppendUnits(m_pBuffer + nStart, p - nStart);
        result.AppendText(pMatch->m_pwszTo);
        // Matching resumes behind the replaced units of the source. The replacement went only into
        // the result, so it is not searched again, and a null replacement text simply deletes the
        // match.
        p += nMatchLength;
        nStart = p;
    }
    result.AppendUnits(m_pBuffer + nStart, m_nLength - nStart);
    // A text made only of replacements by empty texts still has a buffer.
    if (result.m_pBuffer == nullptr)
        result.SetLength(0);
    return result;
}

void KString::SortMappingTable(MappingEntry *pTable, int nCount)
{
    if (pTable == nullptr)
        return;
    // Null sorts before any text, the empty one included, and two nulls are not less than each
    // other. The texts are ordered by CompareText, the same unit order that the search in
    // MappingFilter follows.
    auto less = [](const wchar_t *a, const wchar_t *b) {
        if (b == nullptr)
            return false;
        if (a == nullptr)
            return true;
        return CompareText(a, b) < 0;
    };
    // Each round brings the smallest remaining entry to position i with at most one swap. Whole
    // entries are exchanged so that both texts of a pair stay together; entries with equal from
    // texts may change their relative order.
    for (int i = 0; i + 1 < nCount; ++i)
    {
        int nMin = i;
        for (int j = i + 1; j < nCount; ++j)
        {
            if (less(pTable[j].m_pwszFrom, pTable[nMin].m_pwszFrom))
                nMin = j;
        }
        if (nMin != i)
        {
            MappingEntry entry = pTable[i];
            pTable[i] = pTable[nMin];
            pTable[nMin] = entry;
        }
    }
}

} // namespace KSystem
