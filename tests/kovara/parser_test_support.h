// Helpers of the string parser tests: texts as std::wstring, texts placed
// right before an inaccessible page, and a run of every scanning and reading
// operation over a parser's whole text.
#pragma once

#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_format.h"
#include "common/kovara/ksys_string_parser.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace ParserTestSupport {

// Copies by the stored length, so a zero unit inside the text is kept and shows up in a
// comparison. A KString without a buffer gives an empty string, because std::wstring must not be
// built from a null pointer.
inline std::wstring Text(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? std::wstring(s.GetBuffer(), s.GetLength()) : std::wstring();
}

// A null pointer turns into a readable text, so a test can compare or print it without
// dereferencing it.
inline std::wstring Text(const wchar_t *p)
{
    return p != nullptr ? std::wstring(p) : std::wstring(L"(null)");
}

// Memory that ends where an inaccessible page begins: a read or write one
// unit past the end faults.
class GuardedMemory
{
public:
    explicit GuardedMemory(size_t nBytes)
    {
        const size_t nPage = 4096;
        // Rounds the size up to whole pages and adds one page for the guard. 100 bytes need 4096 +
        // 4096 = 8192, and 0 bytes need 4096, the guard page alone.
        m_nSpan = (nBytes + nPage - 1) / nPage * nPage + nPage;
        m_pBase = static_cast<uint8_t *>(::VirtualAlloc(nullptr, m_nSpan, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD nOld = 0;
        // If the guard page can't be set up, the block is released and the base cleared. IsValid
        // then returns false and the destructor has nothing to free.
        if (m_pBase != nullptr &&
            !::VirtualProtect(m_pBase + m_nSpan - nPage, nPage, PAGE_NOACCESS, &nOld))
        {
            ::VirtualFree(m_pBase, 0, MEM_RELEASE);
            m_pBase = nullptr;
        }
        // Places the data so that its last byte touches the guard page: 100 bytes start at base +
        // 8192 - 4096 - 100 = base + 3996. For 0 bytes the pointer is the guard page itself, so it
        // is not null but must not be dereferenced. Only the end is guarded.
        m_pData = m_pBase != nullptr ? m_pBase + m_nSpan - nPage - nBytes : nullptr;
    }
    ~GuardedMemory()
    {
        if (m_pBase != nullptr)
            ::VirtualFree(m_pBase, 0, MEM_RELEASE);
    }
    // The destructor frees m_pBase, so a copy would free the same block twice.
    GuardedMemory(const GuardedMemory &) = delete;
    GuardedMemory &operator=(const GuardedMemory &) = delete;

    bool IsValid() const { return m_pData != nullptr; }
    uint8_t *Data() const { return m_pData; }

private:
    uint8_t *m_pBase = nullptr;
    uint8_t *m_pData = nullptr;
    size_t m_nSpan = 0;
};

// UTF-16 units without terminator, right before the guard page.
class GuardedText
{
public:
    // The length counts units while GuardedMemory takes bytes, hence the factor. A failed
    // allocation copies nothing, so callers check IsValid before they use Units.
    GuardedText(const wchar_t *pUnits, size_t nLength)
        : m_memory(nLength * sizeof(wchar_t)), m_nLength(nLength)
    {
        if (m_memory.IsValid() && nLength != 0)
            std::memcpy(m_memory.Data(), pUnits, nLength * sizeof(wchar_t));
    }
    // The terminator is left out, so code that looks for one reads into the guard page and faults.
    explicit GuardedText(const wchar_t *pwszText) : GuardedText(pwszText, std::wcslen(pwszText)) {}

    bool IsValid() const { return m_memory.IsValid(); }
    const wchar_t *Units() const { return reinterpret_cast<const wchar_t *>(m_memory.Data()); }
    size_t Length() const { return m_nLength; }

private:
    GuardedMemory m_memory;
    size_t m_nLength;
};

// Hands out fixed arguments, so that any format can be expanded.
class KFixedSupplier : public KSystem::KStringFormatSupplier
{
public:
    int64_t GetInteger() override { return -12345; }
    double GetReal() override { return 2.5; }
    wchar_t GetChar() override { return L'c'; }
    const wchar_t *GetString(KSystem::KString &) override { return L"text"; }
};

// Runs every scanning and reading operation over the whole text; each loop
// must reach the end within a bound (progress), and nothing may read past
// the text (the guard page of a GuardedText catches that).
inline void RunEveryOperation(KSystem::KStringParser &parser)
{
    using KSystem::KString;
    using KSystem::KStringParser;
    const uint32_t n = parser.GetLength();
    // The bound grows with the text: an empty text allows 16 steps and one of 47 units allows 204.
    // A step that stays in place uses up the bound instead of hanging the test.
    const uint32_t nBound = 4 * n + 16;
    const wchar_t *const closers[] = {L",;)", L"", nullptr};
    const int flags[] = {0, KStringParser::ctrlNoEscInQuote | KStringParser::ctrlNoEscInDQuote,
                         KStringParser::ctrlCStyleNumber, KStringParser::ctrlNoRadixPostfix};
    KString s;

    // Starts each operation at index 0 and repeats it until the index passes the end or the bound
    // is used up. The ASSERT returns from this lambda only, so the remaining operations still run
    // after a failure; callers look at HasFatalFailure afterwards.
    auto Loop = [&](const char *pszWhat, auto step) {
        parser.SeekIndex(0);
        uint32_t i = 0;
        while (!parser.IsIndexOverflow() && i++ < nBound)
            step();
        ASSERT_TRUE(parser.IsIndexOverflow()) << pszWhat << " stopped at " << parser.GetIndex();
    };
    // GetCharacter follows the reads that may stop in front of a unit they don't accept, so that
    // the loop gets past it.
    Loop("GetToken", [&] { parser.GetToken(s); parser.GetCharacter(); });
    Loop("PassToken", [&] { parser.PassToken(); });
    Loop("GetString", [&] { parser.GetString(s); });
    Loop("GetLine", [&] { parser.GetLine(s); });
    Loop("SeekToNextLine", [&] { parser.SeekToNextLine(); });
    for (int f : flags)
    {
        Loop("GetStringTerm", [&] { parser.GetStringTerm(s, f); parser.GetCharacter(); });
        Loop("GetExpressionTerm", [&] { parser.GetExpressionTerm(s, f); parser.GetCharacter(); });
        for (const wchar_t *c : closers)
            Loop("GetExpression", [&] { parser.GetExpression(s, c, f); parser.GetCharacter(); });
        Loop("GetEnclosedString", [&] { parser.GetEnclosedString(s, L'"', f); });
        Loop("NextInteger", [&] {
            int t;
            parser.NextInteger(&t, f);
            parser.GetCharacter();
        });
        Loop("NextRealNumber", [&] {
            int t;
            parser.NextRealNumber(&t, f);
            parser.GetCharacter();
        });
        // No GetCharacter here: these two calls have to move on by themselves for the loop to end.
        Loop("NextInteger(type)", [&] {
            parser.NextInteger(KStringParser::numberStyleHex);
            parser.NextRealNumber(KStringParser::numberRadix16 | KStringParser::numberFlagReal);
        });
        // The count passed with each array equals its size, 4, and must be changed together with
        // it.
        Loop("ParseIntegerArray", [&] {
            int64_t values[4];
            double reals[4];
            parser.ParseIntegerArray(values, 4, f, L",");
            parser.ParseHexIntegerArray(values, 4, nullptr);
            parser.ParseNumberArray(reals, 4, f, L" ,");
            parser.GetCharacter();
        });
        parser.SeekIndex(0);
        // Includes i == n, the position just behind the last unit, where a look ahead would reach
        // the guard page.
        for (uint32_t i = 0; i <= n; ++i)
        {
            parser.SeekIndex(i);
            ASSERT_EQ(i, parser.GetIndex());
            parser.IsNextNumber(f);
            ASSERT_EQ(i, parser.GetIndex()) << "IsNextNumber moved";
        }
    }
    Loop("HasToCome", [&] {
        parser.HasToComeChar(L"(,");
        parser.HasToComeString(L"ab");
        parser.HasToComeNoCaseString(L"A");
        parser.HasToComeToken(L"x");
        parser.GetCharacter();
    });
    // Goes to n + 1, one position further than a normal end. No result is checked here; the calls
    // only have to stay inside the text.
    for (uint32_t i = 0; i <= n + 1; ++i)
    {
        parser.SeekIndex(i);
        parser.OffsetAt(1);
        parser.OffsetAt(-1);
        parser.SeekString(L"\r\n");
        // The search may have moved the index, so it is set again and the next search starts from
        // the same place.
        parser.SeekIndex(i);
        parser.SeekAnyCharacters(L"\"'");
        int nColumn = (int)i;
        parser.GetLineInfo(s, nColumn);
        parser.SubString((int)i, 3);
        parser.SubStringFrom(0);
        parser.SubStringFromMark();
    }
    // The text under test serves as the format itself, and the supplier answers whatever arguments
    // it asks for.
    KFixedSupplier supplier;
    KString out;
    parser.FormatString(out, supplier);
}

} // namespace ParserTestSupport
