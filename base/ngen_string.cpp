/*
 * Holds zero-ended text as code-page bytes or UTF-16 units: one template does the storage and
 * comparisons, and two classes add code-page conversion, case changes and file-name parts. The
 * state is a buffer pointer, a length and a capacity. A null pointer is a string without a buffer,
 * capacity 0 with a buffer marks borrowed memory, and any other capacity an owned block of
 * capacity + 1 units. The code here obtains its memory through AllocString, whose failure leaves
 * the string empty and without a buffer. Callers therefore test its answer before they write, then
 * set the length and the closing zero themselves.
 */
#include "base/ngen_string.h"
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/nsl_text_encoding.h"
#include "base/nsl_win32.h"

#include <cstdint>

namespace {

// No buffer may reach this many bytes in a 32-bit process; larger requests
// fail at once instead of troubling the heap's no-memory handling.
constexpr uint32_t kMaxBufferBytes = 0x7FFFFFF0u;

// The pointer must not be null; callers test that first.
template <class T> uint32_t TextLength(const T *pszText)
{
    uint32_t n = 0;
    while (pszText[n] != 0)
        ++n;
    return n;
}

// Units as unsigned numbers.
inline uint32_t Unsigned(char c) { return static_cast<unsigned char>(c); }
inline uint32_t Unsigned(wchar_t c) { return static_cast<uint16_t>(c); }

// Units as NGenString::Compare weighs them: signed bytes, unsigned UTF-16.
inline int CompareWeight(char c) { return static_cast<signed char>(c); }
inline int CompareWeight(wchar_t c) { return static_cast<uint16_t>(c); }

inline uint32_t FoldUpper(uint32_t c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// The answer depends on the system's ANSI code page, so the same bytes can pair up differently on
// another machine.
inline bool IsLeadByte(char c) { return ::IsDBCSLeadByte(static_cast<BYTE>(c)) != FALSE; }

// The ranges may overlap, as in TrimLeft, so this has to be a move and not a plain copy. With a
// count of 0 the pointers are not used and may be null.
template <class T> void CopyUnits(T *pDestination, const T *pSource, uint32_t n)
{
    if (n != 0)
        nslMoveMemory(pDestination, pSource, n * sizeof(T));
}

// Addresses are compared as integers because pointers into unrelated blocks have no defined order.
// The end is exclusive; callers pass capacity + 1 so that the terminator's place counts as inside.
template <class T> bool PointsInto(const T *p, const T *pBuffer, uint32_t nUnits)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = reinterpret_cast<uintptr_t>(pBuffer);
    return pBuffer != nullptr && address >= start && address < start + nUnits * sizeof(T);
}

} // namespace

template <class T, class S> NGenString<T, S>::NGenString() : m_pBuffer(nullptr), m_nLength(0), m_nCapacity(0)
{
}

template <class T, class S>
NGenString<T, S>::NGenString(const T *pszText, int nLength) : m_pBuffer(nullptr), m_nLength(0), m_nCapacity(0)
{
    // A null text has no units whatever length comes with it.
    if (pszText == nullptr)
        return;
    // A given length is taken as it is, zero units included; only a negative one is measured.
    // Length 0 leaves the string without a buffer, whereas the constructor without a length
    // allocates one even for an empty text.
    uint32_t n = nLength < 0 ? TextLength(pszText) : static_cast<uint32_t>(nLength);
    if (n == 0)
        return;
    if (!AllocString(GrowthCapacity(n)))
        return;
    CopyUnits(m_pBuffer, pszText, n);
    m_nLength = n;
    m_pBuffer[n] = 0;
}

template <class T, class S>
NGenString<T, S>::NGenString(const T *pszText) : m_pBuffer(nullptr), m_nLength(0), m_nCapacity(0)
{
    if (pszText == nullptr)
        return;
    uint32_t n = TextLength(pszText);
    if (!AllocString(GrowthCapacity(n)))
        return;
    CopyUnits(m_pBuffer, pszText, n);
    m_nLength = n;
    m_pBuffer[n] = 0;
}

// The copy owns its buffer even when the source only borrows one. It gets no spare room beyond the
// length, but at least capacity 1, since capacity 0 would mark the buffer as borrowed.
template <class T, class S>
NGenString<T, S>::NGenString(const NGenString &string)
    : NSLObject(), m_pBuffer(nullptr), m_nLength(0), m_nCapacity(0)
{
    uint32_t n = string.m_nLength;
    if (!AllocString(n > 1 ? n : 1))
        return;
    CopyUnits(m_pBuffer, string.m_pBuffer, n);
    m_nLength = n;
    m_pBuffer[n] = 0;
}

template <class T, class S> NGenString<T, S>::~NGenString()
{
    if (m_pBuffer != nullptr && m_nCapacity != 0)
        nslHeapFree(nullptr, m_pBuffer, 0);
}

// Half as much again plus one, so that repeated appends seldom reach the heap: length 10 gives 10
// + 5 + 1 = 16. The sum is formed in 64 bits, and a result cut to 0xFFFFFFFF is one AllocString
// refuses.
template <class T, class S> uint32_t NGenString<T, S>::GrowthCapacity(uint32_t nLength)
{
    uint64_t n = uint64_t(nLength) + nLength / 2 + 1;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// Makes the buffer an owned one with room for n units (at least 1) and a terminator, keeping as
// much of the current text as fits. On failure the old text is lost as well: an owned block is
// freed, a borrowed one merely let go.
template <class T, class S> bool NGenString<T, S>::AllocString(uint32_t n)
{
    uint32_t m = n != 0 ? n : 1;
    T *pBuffer = nullptr;
    // This bound also keeps the byte count from wrapping: with two-byte units m is at most
    // 0x3FFFFFF7, so (m + 1) * 2 is at most 0x7FFFFFF0.
    if (m < kMaxBufferBytes / sizeof(T)) {
        uint32_t nBytes = (m + 1) * sizeof(T);
        if (m_pBuffer == nullptr) {
            pBuffer = static_cast<T *>(nslHeapAllocate(nullptr, nBytes, 0));
            if (pBuffer != nullptr) {
                pBuffer[0] = 0;
                m_nLength = 0;
            }
        } else if (m_nCapacity == 0) {
            // A borrowed buffer: its text moves into an owned one and the
            // borrowed one is left to its owner.
            pBuffer = static_cast<T *>(nslHeapAllocate(nullptr, nBytes, 0));
            if (pBuffer != nullptr) {
                uint32_t nKeep = m_nLength < m ? m_nLength : m;
                CopyUnits(pBuffer, m_pBuffer, nKeep);
                pBuffer[nKeep] = 0;
                m_nLength = nKeep;
            }
        } else {
            // The block may move, so pointers into the old one are dead from here on. The
            // terminator is rewritten only when the text is cut; a caller that set the length to 0
            // beforehand still finds the old units and must write the zero itself.
            pBuffer = static_cast<T *>(nslHeapReallocate(nullptr, m_pBuffer, nBytes, 0));
            if (pBuffer == nullptr) {
                // The heap keeps the old block on failure; the string gives
                // it back rather than leaking it.
                nslHeapFree(nullptr, m_pBuffer, 0);
            } else if (m_nLength > m) {
                m_nLength = m;
                pBuffer[m] = 0;
            }
        }
    } else if (m_pBuffer != nullptr && m_nCapacity != 0) {
        nslHeapFree(nullptr, m_pBuffer, 0);
    }
    if (pBuffer == nullptr) {
        m_pBuffer = nullptr;
        m_nLength = 0;
        m_nCapacity = 0;
        return false;
    }
    m_pBuffer = pBuffer;
    m_nCapacity = m;
    return true;
}

template <class T, class S> void NGenString<T, S>::FreeString()
{
    if (m_pBuffer == nullptr)
        return;
    if (m_nCapacity != 0)
        nslHeapFree(nullptr, m_pBuffer, 0);
    m_pBuffer = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
}

// To be called before units are changed in place, because a borrowed buffer belongs to someone
// else. False means there is nothing to change: no buffer, or memory ran out and the text is gone.
template <class T, class S> bool NGenString<T, S>::MakeOwned()
{
    if (m_pBuffer == nullptr)
        return false;
    if (m_nCapacity != 0)
        return true;
    return AllocString(m_nLength);
}

// Ownership travels with the capacity, so borrowed and owned buffers can be exchanged freely.
// Nothing is allocated, so this cannot fail.
template <class T, class S> void NGenString<T, S>::SwapContents(NGenString &string)
{
    T *pBuffer = m_pBuffer;
    uint32_t nLength = m_nLength;
    uint32_t nCapacity = m_nCapacity;
    m_pBuffer = string.m_pBuffer;
    m_nLength = string.m_nLength;
    m_nCapacity = string.m_nCapacity;
    string.m_pBuffer = pBuffer;
    string.m_nLength = nLength;
    string.m_nCapacity = nCapacity;
}

// Tests the whole owned block, including unused room and the terminator's place, not just the
// current text. The ends are computed in 64 bits so that a range near the top of a 32-bit address
// space does not wrap. A borrowed buffer answers false.
template <class T, class S> bool NGenString<T, S>::OverlapsBuffer(const void *p, uint32_t nBytes) const
{
    if (m_pBuffer == nullptr || m_nCapacity == 0 || p == nullptr)
        return false;
    uintptr_t nStart = reinterpret_cast<uintptr_t>(p);
    uintptr_t nBuffer = reinterpret_cast<uintptr_t>(m_pBuffer);
    uint64_t nBufferEnd = uint64_t(nBuffer) + (uint64_t(m_nCapacity) + 1) * sizeof(T);
    return nStart < nBufferEnd && uint64_t(nStart) + nBytes > nBuffer;
}

template <class T, class S> void NGenString<T, S>::AssignUnits(const T *p, uint32_t n)
{
    // Example: for 3 units from offset 2 of the own buffer, they move to offset 0, the length
    // becomes 3 and the block is resized to capacity 5. Resizing first could cut them off or leave
    // p pointing into a freed block.
    if (m_nCapacity != 0 && PointsInto(p, m_pBuffer, m_nCapacity + 1)) {
        // A part of the own text: moved to the front first, so that a
        // shrinking reallocation keeps it.
        CopyUnits(m_pBuffer, p, n);
        m_nLength = n;
        if (!AllocString(GrowthCapacity(n)))
            return;
    } else {
        // A borrowed buffer outlives the reallocation, so p stays valid.
        m_nLength = 0;
        if (!AllocString(GrowthCapacity(n)))
            return;
        CopyUnits(m_pBuffer, p, n);
        m_nLength = n;
    }
    m_pBuffer[n] = 0;
}

// Reuses an owned buffer that is large enough without calling the heap, so the capacity never
// shrinks on this path. Everything else, a source inside the own buffer included, goes to
// AssignUnits, which always resizes.
template <class T, class S> void NGenString<T, S>::AssignText(const T *p, uint32_t n)
{
    if (m_nCapacity != 0 && n <= m_nCapacity && !OverlapsBuffer(p, n * sizeof(T))) {
        CopyUnits(m_pBuffer, p, n);
        m_nLength = n;
        m_pBuffer[n] = 0;
        return;
    }
    AssignUnits(p, n);
}

template <class T, class S> void NGenString<T, S>::AppendUnits(const T *p, uint32_t n)
{
    uint64_t nNewLength = uint64_t(m_nLength) + n;
    // With capacity 0 this is always true, so a missing buffer is created and a borrowed one
    // replaced before anything is written to it.
    if (nNewLength >= m_nCapacity) {
        // When part of the string is appended to itself, the reallocation may move the source too.
        // Its offset is kept and turned back into a pointer afterwards. A source in a borrowed
        // buffer needs no such care, as that buffer stays where it is.
        bool bInside = m_nCapacity != 0 && PointsInto(p, m_pBuffer, m_nCapacity + 1);
        uint32_t nOffset = bInside ? static_cast<uint32_t>(p - m_pBuffer) : 0;
        uint32_t nCapacity = nNewLength > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                      : GrowthCapacity(static_cast<uint32_t>(nNewLength));
        if (!AllocString(nCapacity))
            return;
        if (bInside)
            p = m_pBuffer + nOffset;
    }
    CopyUnits(m_pBuffer + m_nLength, p, n);
    m_nLength = static_cast<uint32_t>(nNewLength);
    m_pBuffer[m_nLength] = 0;
}

template <class T, class S> S &NGenString<T, S>::operator=(const T *pszText)
{
    // Assigning the string's own buffer changes nothing. This also catches null assigned to a
    // string without a buffer.
    if (pszText == m_pBuffer)
        return static_cast<S &>(*this);
    if (pszText == nullptr) {
        if (m_nLength == 0)
            return static_cast<S &>(*this);
        // Clearing the length first means no old text has to be kept while the buffer shrinks to
        // capacity 1; the zero is then written by hand because AllocString leaves the old units in
        // place.
        m_nLength = 0;
        if (AllocString(1))
            m_pBuffer[0] = 0;
        return static_cast<S &>(*this);
    }
    AssignUnits(pszText, TextLength(pszText));
    return static_cast<S &>(*this);
}

template <class T, class S> NGenString<T, S> &NGenString<T, S>::operator=(const NGenString &string)
{
    if (&string == this)
        return *this;
    // An empty source keeps the owned buffer and its capacity for later use. A borrowed buffer
    // must not be written to, so that case goes on to AllocString.
    if (string.m_nLength == 0 && m_nCapacity != 0) {
        m_nLength = 0;
        m_pBuffer[0] = 0;
        return *this;
    }
    uint32_t n = string.m_nLength;
    m_nLength = 0;
    if (!AllocString(n + 1))
        return *this;
    CopyUnits(m_pBuffer, string.m_pBuffer, n);
    m_nLength = n;
    m_pBuffer[n] = 0;
    return *this;
}

template <class T, class S> S &NGenString<T, S>::operator=(T ch)
{
    m_nLength = 0;
    // Capacity 15 makes a block of 16 units, leaving room for characters appended later.
    if (AllocString(15)) {
        m_pBuffer[0] = ch;
        m_pBuffer[1] = 0;
        m_nLength = 1;
    }
    return static_cast<S &>(*this);
}

template <class T, class S> S &NGenString<T, S>::operator+=(const T *pszText)
{
    if (pszText != nullptr)
        AppendUnits(pszText, TextLength(pszText));
    return static_cast<S &>(*this);
}

// A string may be appended to itself: its pointer and length are read before the buffer can move,
// and AppendUnits corrects the pointer.
template <class T, class S> S &NGenString<T, S>::operator+=(const NGenString &string)
{
    AppendUnits(string.m_pBuffer, string.m_nLength);
    return static_cast<S &>(*this);
}

template <class T, class S> S &NGenString<T, S>::operator+=(T ch)
{
    AppendUnits(&ch, 1);
    return static_cast<S &>(*this);
}

// 0 stands for an index outside the text, so it cannot be told from a zero unit stored within it.
template <class T, class S> T NGenString<T, S>::GetAt(uint32_t nIndex) const
{
    if (m_pBuffer == nullptr || nIndex >= m_nLength)
        return 0;
    return m_pBuffer[nIndex];
}

// Gives direct access to an owned buffer with room for n units and a terminator. The length is not
// updated, so SetLength has to follow once the units are written. With capacity 15, n = 14 returns
// the buffer as it is, while n = 15 reallocates.
template <class T, class S> T *NGenString<T, S>::LockBuffer(uint32_t n)
{
    if (n >= m_nCapacity) {
        // For 0xFFFFFFFF, n + 1 would wrap to 0 and AllocString would shrink the buffer instead of
        // refusing.
        if (n == 0xFFFFFFFFu || !AllocString(n + 1))
            return nullptr;
    }
    return m_pBuffer;
}

template <class T, class S> void NGenString<T, S>::SetLength(int n)
{
    // Only an owned buffer is known to hold capacity + 1 units.
    if (m_pBuffer == nullptr || m_nCapacity == 0)
        return;
    uint32_t nLength;
    // A length beyond the capacity is cut to it, so that the terminator stays inside the block. A
    // negative n means the text is measured up to its first zero unit.
    if (n >= 0) {
        nLength = static_cast<uint32_t>(n) < m_nCapacity ? static_cast<uint32_t>(n) : m_nCapacity;
    } else {
        // The unit at index capacity exists too, so a text filling the
        // buffer keeps all its units; without any terminator the text ends
        // at the capacity.
        nLength = 0;
        while (nLength < m_nCapacity && m_pBuffer[nLength] != 0)
            ++nLength;
    }
    m_pBuffer[nLength] = 0;
    m_nLength = nLength;
}

// The sign gives the order; null counts as an empty text. Narrow bytes are weighed as signed, so
// bytes from 0x80 up come before ASCII: "a" against byte 0xE9 gives 97 - (-23) = 120, while
// CompareText gives 97 - 233 = -136.
template <class T, class S> int NGenString<T, S>::Compare(const T *pszText) const
{
    if (m_nLength == 0)
        return pszText != nullptr ? -CompareWeight(pszText[0]) : 0;
    if (pszText == nullptr)
        return CompareWeight(m_pBuffer[0]);
    for (uint32_t i = 0; i < m_nLength; ++i) {
        int a = CompareWeight(m_pBuffer[i]);
        int b = CompareWeight(pszText[i]);
        if (a != b)
            return a - b;
        // A zero unit inside this string met the text's end: the text is
        // not read past its terminator, and this string is the longer one.
        if (pszText[i] == 0)
            return 1;
    }
    return -CompareWeight(pszText[m_nLength]);
}

// Goes by terminators and not by a stored length, so units after an embedded zero play no part. A
// shorter pszB is never read past its end, because its zero already differs from the unit in pszA.
template <class T, class S> int NGenString<T, S>::CompareText(const T *pszA, const T *pszB)
{
    if (pszA == nullptr)
        return (pszB != nullptr && pszB[0] != 0) ? -1 : 0;
    if (pszB == nullptr)
        return pszA[0] != 0 ? 1 : 0;
    uint32_t i = 0;
    for (; pszA[i] != 0; ++i) {
        if (pszA[i] != pszB[i])
            return static_cast<int>(Unsigned(pszA[i])) - static_cast<int>(Unsigned(pszB[i]));
    }
    return -static_cast<int>(Unsigned(pszB[i]));
}

template <class T, class S> int NGenString<T, S>::CompareText(const T *pszText) const
{
    return CompareText(m_pBuffer, pszText);
}

template <class T, class S> int NGenString<T, S>::CompareNoCaseText(const T *pszA, const T *pszB)
{
    if (pszA == nullptr)
        return (pszB != nullptr && pszB[0] != 0) ? -1 : 0;
    if (pszB == nullptr)
        return pszA[0] != 0 ? 1 : 0;
    uint32_t i = 0;
    for (; pszA[i] != 0; ++i) {
        if (pszA[i] != pszB[i]) {
            // Folding is to upper case, which decides where the signs between the two alphabets
            // go: "[" (91) comes after "a", folded to 65, although its code is the lower one.
            int a = static_cast<int>(FoldUpper(Unsigned(pszA[i])));
            int b = static_cast<int>(FoldUpper(Unsigned(pszB[i])));
            if (a != b)
                return a - b;
        }
    }
    // The next unit of pszB is not folded; that changes the size of the answer but not its sign.
    return -static_cast<int>(Unsigned(pszB[i]));
}

template <class T, class S> int NGenString<T, S>::CompareNoCaseText(const T *pszText) const
{
    return CompareNoCaseText(m_pBuffer, pszText);
}

template <class T, class S> bool NGenString<T, S>::operator==(const T *pszText) const
{
    if (pszText == nullptr)
        return m_nLength == 0;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        // The second test stops at the text's terminator when this string holds a zero unit there.
        // Such a string therefore equals no zero-ended text.
        if (pszText[i] != m_pBuffer[i] || pszText[i] == 0)
            return false;
    }
    return pszText[m_nLength] == 0;
}

template <class T, class S> int NGenString<T, S>::Find(T ch, int nStart) const
{
    if (nStart < 0 || static_cast<uint32_t>(nStart) >= m_nLength)
        return -1;
    uint32_t nFrom = static_cast<uint32_t>(nStart);
    if constexpr (sizeof(T) == 1) {
        // From the text's start, so that the pairs stay aligned.
        uint32_t i = 0;
        while (i < m_nLength) {
            // A trail byte can have the value of an ASCII character, such as 0x5C for the
            // backslash, so both bytes of a pair are passed over without a comparison. A lead byte
            // at the very end has no partner and is treated as a single character.
            if (IsLeadByte(m_pBuffer[i]) && i + 1 < m_nLength) {
                i += 2;
                continue;
            }
            if (i >= nFrom && m_pBuffer[i] == ch)
                return static_cast<int>(i);
            ++i;
        }
    } else {
        for (uint32_t i = nFrom; i < m_nLength; ++i) {
            if (m_pBuffer[i] == ch)
                return static_cast<int>(i);
        }
    }
    return -1;
}

template <class T, class S> S NGenString<T, S>::Left(int n) const
{
    if (m_pBuffer == nullptr)
        return S();
    // A negative n becomes a huge unsigned number and so yields the whole text.
    uint32_t k = static_cast<uint32_t>(n) < m_nLength ? static_cast<uint32_t>(n) : m_nLength;
    return S(m_pBuffer, static_cast<int>(k));
}

template <class T, class S> S NGenString<T, S>::Middle(int nStart, int n) const
{
    uint32_t nFrom = static_cast<uint32_t>(nStart);
    if (m_pBuffer == nullptr || nStart < 0 || nFrom >= m_nLength)
        return S();
    // The sum is formed in 64 bits so that it cannot wrap. From "abcdef", start 4 and count 5
    // reach 9, past the length 6, so the remaining 2 units are returned. Negative counts also give
    // the rest.
    if (n != -1 && uint64_t(nFrom) + static_cast<uint32_t>(n) <= m_nLength)
        return S(m_pBuffer + nFrom, n);
    return S(m_pBuffer + nFrom, static_cast<int>(m_nLength - nFrom));
}

template <class T, class S> void NGenString<T, S>::TrimLeft()
{
    if (m_pBuffer == nullptr)
        return;
    uint32_t k = 0;
    // Control characters and zero units go along with blanks. The unsigned view matters for narrow
    // text: as signed numbers, bytes from 0x80 up would be trimmed too.
    while (k < m_nLength && Unsigned(m_pBuffer[k]) <= 0x20)
        ++k;
    // Ownership is taken only when there is something to remove, so a borrowed text that needs no
    // trimming stays borrowed.
    if (k == 0 || !MakeOwned())
        return;
    CopyUnits(m_pBuffer, m_pBuffer + k, m_nLength - k);
    m_nLength -= k;
    m_pBuffer[m_nLength] = 0;
}

template <class T, class S> void NGenString<T, S>::TrimRight()
{
    if (m_pBuffer == nullptr)
        return;
    uint32_t n = m_nLength;
    while (n > 0 && Unsigned(m_pBuffer[n - 1]) <= 0x20)
        --n;
    if (n == m_nLength || !MakeOwned())
        return;
    m_nLength = n;
    m_pBuffer[n] = 0;
}

// ---------------------------------------------------------------------------
// NString

NSL_IMPLEMENT_RUNTIME_CLASS(NString, NSLObject)

NString::NString(const wchar_t *pszText, int nCount)
{
    if (pszText != nullptr)
        AssignWideText(pszText, nCount);
}

NString::NString(int32_t v)
{
    SetInteger(v);
}

// The argument's type selects the form: an unsigned number goes through SetHexNumber, a signed one
// through SetInteger.
NString::NString(uint32_t v)
{
    SetHexNumber(v);
}

NString::NString(double x)
{
    SetReal(x);
}

// Converts in two passes, the first only measuring. For "abc" with a negative count the converter
// reports 4 with the terminator, so the length is 3, the capacity 5 and the room offered 4. A
// count of 0 never reaches the converter, which treats it as an error.
void NString::AssignWideText(const wchar_t *pszText, int nCount)
{
    int nUnits = nCount < 0 ? -1 : nCount;
    int nSize = nUnits == 0 ? 0 : ::WideCharToMultiByte(CP_ACP, 0, pszText, nUnits, nullptr, 0, nullptr, nullptr);
    if (nSize < 0)
        nSize = 0;
    // Up to the terminator the converter counts the terminator too.
    uint32_t nLength = (nUnits < 0 && nSize > 0) ? static_cast<uint32_t>(nSize) - 1 : static_cast<uint32_t>(nSize);
    m_nLength = 0;
    if (!AllocString(GrowthCapacity(nLength)))
        return;
    if (nLength != 0) {
        // The room must include the terminator whenever the converter writes one; otherwise it
        // would fail for lack of space. The buffer has it, being one unit larger than its
        // capacity.
        int nRoom = static_cast<int>(nUnits < 0 ? nLength + 1 : nLength);
        int nWritten = ::WideCharToMultiByte(CP_ACP, 0, pszText, nUnits, m_pBuffer, nRoom, nullptr, nullptr);
        // A failed second pass leaves an empty text rather than undefined units.
        if (nWritten <= 0)
            nLength = 0;
        else if (static_cast<uint32_t>(nWritten) < nLength)
            nLength = static_cast<uint32_t>(nWritten);
    }
    m_nLength = nLength;
    m_pBuffer[nLength] = 0;
}

NString &NString::operator=(const wchar_t *pszText)
{
    if (pszText == nullptr) {
        m_nLength = 0;
        if (AllocString(1))
            m_pBuffer[0] = 0;
        return *this;
    }
    AssignWideText(pszText, -1);
    return *this;
}

int NString::Find(const char *pszText) const
{
    if (pszText == nullptr || m_pBuffer == nullptr)
        return -1;
    uint32_t n = TextLength(pszText);
    // The second condition keeps i + j within the text. An empty search text is found at 0, except
    // in an empty string, where the loop does not run and the answer is -1.
    for (uint32_t i = 0; i < m_nLength && n <= m_nLength - i; ++i) {
        uint32_t j = 0;
        while (j < n && m_pBuffer[i + j] == pszText[j])
            ++j;
        if (j == n)
            return static_cast<int>(i);
    }
    return -1;
}

void NString::MakeUpper()
{
    if (!MakeOwned())
        return;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        char c = m_pBuffer[i];
        // The trail byte is skipped because it may look like a lower-case letter; changing it
        // would turn the pair into another character.
        if (IsLeadByte(c) && i + 1 < m_nLength)
            ++i;
        else if (c >= 'a' && c <= 'z')
            m_pBuffer[i] = static_cast<char>(c - 'a' + 'A');
    }
}

void NString::MakeLower()
{
    if (!MakeOwned())
        return;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        char c = m_pBuffer[i];
        if (IsLeadByte(c) && i + 1 < m_nLength)
            ++i;
        else if (c >= 'A' && c <= 'Z')
            m_pBuffer[i] = static_cast<char>(c - 'A' + 'a');
    }
}

void NString::MakeReverse()
{
    if (!MakeOwned())
        return;
    // Swapping the two bytes of every double-byte character first lets the
    // plain reversal put them back in order.
    for (uint32_t i = 0; i < m_nLength; ++i) {
        if (IsLeadByte(m_pBuffer[i]) && i + 1 < m_nLength) {
            char c = m_pBuffer[i];
            m_pBuffer[i] = m_pBuffer[i + 1];
            m_pBuffer[i + 1] = c;
            ++i;
        }
    }
    // With a pair L T between A and B, the bytes A L T B have become A T L B by now, and the
    // reversal gives B L T A. j is one past the right-hand unit, so a middle unit stays in place.
    for (uint32_t i = 0, j = m_nLength; i + 1 < j; ++i, --j) {
        char c = m_pBuffer[i];
        m_pBuffer[i] = m_pBuffer[j - 1];
        m_pBuffer[j - 1] = c;
    }
}

// Finds the name and the extension in one pass: the result is the index after the last separator,
// and pnExtension (may be null) receives the index after the last dot of the name, or -1.
uint32_t NString::ScanFileName(int *pnExtension) const
{
    uint32_t nName = 0;
    int nExtension = -1;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        char c = m_pBuffer[i];
        if (IsLeadByte(c) && i + 1 < m_nLength) {
            ++i;
        } else if (c == '\\' || c == '/') {
            // A dot in a directory name is no extension, so each separator forgets it: "a.b\c"
            // gives name index 4 and extension -1.
            nName = i + 1;
            nExtension = -1;
        } else if (c == '.') {
            nExtension = static_cast<int>(i + 1);
        }
    }
    if (pnExtension != nullptr)
        *pnExtension = nExtension;
    return nName;
}

const char *NString::GetFileNamePart()
{
    // A string without buffer gets one, so that a valid empty text of its
    // own comes back; should that fail, a constant empty text does.
    if (m_pBuffer == nullptr && !AllocString(16))
        return "";
    // The result points into this string's buffer and holds only until the string is changed or
    // destroyed.
    return m_pBuffer + ScanFileName(nullptr);
}

const char *NString::GetFileExtensionPart()
{
    if (m_pBuffer == nullptr && !AllocString(16))
        return "";
    int nExtension;
    ScanFileName(&nExtension);
    // The extension comes without its dot; where there is none, the pointer is to the end of the
    // text, which reads as empty.
    return m_pBuffer + (nExtension < 0 ? m_nLength : static_cast<uint32_t>(nExtension));
}

NString NString::GetFileTitlePart()
{
    if (m_pBuffer == nullptr)
        return NString();
    int nExtension;
    uint32_t nName = ScanFileName(&nExtension);
    // The dot sits one before the extension: in "dir\a.b.c" the name starts at 4 and the extension
    // at 8, so the title is the 3 bytes "a.b". A name beginning with its only dot has an empty
    // title.
    uint32_t nEnd = nExtension < 0 ? m_nLength : static_cast<uint32_t>(nExtension) - 1;
    return NString(m_pBuffer + nName, static_cast<int>(nEnd - nName));
}

// The closing separator is part of the result, "dir\" for "dir\a.txt"; without a separator the
// result is empty.
NString NString::GetFileDirectoryPart()
{
    if (m_pBuffer == nullptr)
        return NString();
    return NString(m_pBuffer, static_cast<int>(ScanFileName(nullptr)));
}

int NString::DetectEncoding() const
{
    return nslDetectEncoding(m_pBuffer, m_pBuffer != nullptr ? m_nLength : 0);
}

// ---------------------------------------------------------------------------
// NWideString

NSL_IMPLEMENT_RUNTIME_CLASS(NWideString, NSLObject)

NWideString::NWideString(const char *pszText, int nBytes)
{
    if (pszText != nullptr)
        AssignAnsiText(pszText, nBytes);
}

NWideString::NWideString(wchar_t ch)
{
    if (AllocString(15)) {
        m_pBuffer[0] = ch;
        m_pBuffer[1] = 0;
        m_nLength = 1;
    }
}

NWideString::NWideString(int32_t v)
{
    SetInteger(v);
}

NWideString::NWideString(uint32_t v)
{
    NString text;
    text.SetHexNumber(v);
    // If memory ran out while formatting, the narrow text may have no buffer; this string then
    // stays empty too.
    if (static_cast<const char *>(text) != nullptr)
        AssignAnsiText(text, static_cast<int>(text.GetLength()));
}

NWideString::NWideString(double x)
{
    NString text;
    text.SetReal(x);
    if (static_cast<const char *>(text) != nullptr)
        AssignAnsiText(text, static_cast<int>(text.GetLength()));
}

// The counterpart of NString::AssignWideText, with the same two passes. nBytes counts bytes but
// the length counts UTF-16 units, so a double-byte character usually shortens the text by one.
void NWideString::AssignAnsiText(const char *pszText, int nBytes)
{
    int nCount = nBytes < 0 ? -1 : nBytes;
    int nSize = nCount == 0 ? 0 : ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszText, nCount, nullptr, 0);
    if (nSize < 0)
        nSize = 0;
    uint32_t nLength = (nCount < 0 && nSize > 0) ? static_cast<uint32_t>(nSize) - 1 : static_cast<uint32_t>(nSize);
    m_nLength = 0;
    if (!AllocString(GrowthCapacity(nLength)))
        return;
    if (nLength != 0) {
        int nRoom = static_cast<int>(nCount < 0 ? nLength + 1 : nLength);
        int nWritten = ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszText, nCount, m_pBuffer, nRoom);
        if (nWritten <= 0)
            nLength = 0;
        else if (static_cast<uint32_t>(nWritten) < nLength)
            nLength = static_cast<uint32_t>(nWritten);
    }
    m_nLength = nLength;
    m_pBuffer[nLength] = 0;
}

NWideString &NWideString::operator=(const char *pszText)
{
    if (pszText == nullptr) {
        m_nLength = 0;
        if (AllocString(1))
            m_pBuffer[0] = 0;
        return *this;
    }
    AssignAnsiText(pszText, -1);
    return *this;
}

// Orders by UTF-16 code units and not by code points, so surrogate pairs (0xD800 and up) come
// before U+E000 to U+FFFF. Null counts as an empty text.
bool NWideString::operator<(const wchar_t *pszText) const
{
    if (m_nLength == 0)
        return pszText != nullptr && pszText[0] != 0;
    if (pszText == nullptr)
        return false;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        uint32_t a = Unsigned(m_pBuffer[i]);
        uint32_t b = Unsigned(pszText[i]);
        if (a != b)
            return a < b;
        // Both have a zero here, but this string goes on after it and is therefore the longer one,
        // not the lesser.
        if (b == 0)
            return false;
    }
    return pszText[m_nLength] != 0;
}

bool NWideString::operator>(const wchar_t *pszText) const
{
    if (m_nLength == 0)
        return false;
    if (pszText == nullptr)
        return true;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        uint32_t a = Unsigned(m_pBuffer[i]);
        uint32_t b = Unsigned(pszText[i]);
        if (a != b)
            return a > b;
        if (b == 0)
            return true;
    }
    // This string is used up without a difference, so it equals the text or is its beginning, and
    // is not greater either way.
    return false;
}

// The member bodies are defined in this source file, so users elsewhere link against these two
// instantiations; another unit type would need its own line here.
template class NGenString<char, NString>;
template class NGenString<wchar_t, NWideString>;
