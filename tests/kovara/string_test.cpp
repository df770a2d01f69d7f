// The wide string: storage and its invariants, assignment from its own text,
// conversions (code page, UTF-8, UTF-32 with surrogates), comparison, search,
// substrings, editing and the mapping filter.
#include "common/kovara/ksys_string.h"

#include "base/nsl_object.h"
#include "base/nsl_win32.h"
#include "tests/support/counting_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KArray;
using KSystem::KString;

namespace {

// Copies by the stored length rather than up to the first zero, so a wrong length shows in the
// comparison. A string without buffer and an empty one look the same here; tests that care check
// GetBuffer() as well.
std::wstring Text(const KString &s)
{
    return s.GetBuffer() != nullptr ? std::wstring(s.GetBuffer(), s.GetLength()) : std::wstring();
}

// The invariants after a change: terminated inside the capacity, or no
// buffer at all.
void ExpectSound(const KString &s, const char *pszWhat = "")
{
    if (s.GetBuffer() == nullptr)
    {
        EXPECT_EQ(0u, s.GetLength()) << pszWhat;
        EXPECT_EQ(0u, s.GetCapacity()) << pszWhat;
        return;
    }
    // This has to be an ASSERT: the next line reads the unit at index length, which lies inside
    // the block only if the capacity is larger. A failure leaves this helper, not the calling
    // test.
    ASSERT_GT(s.GetCapacity(), s.GetLength()) << pszWhat;
    EXPECT_EQ(0, s.GetBuffer()[s.GetLength()]) << pszWhat;
}

struct EditCase
{
    const char *pszName;
    const wchar_t *pwszSubject; // null: a string without buffer
    // A plain function pointer, so the lambdas in the tables cannot capture; all they work on is
    // the string passed in.
    void (*pfnEdit)(KString &);
    const wchar_t *pwszExpected; // null: no buffer afterwards
};

// Builds a fresh string for each row, so that no row depends on the capacity or text left by an
// earlier one, and checks the invariants before the text.
void RunEditCases(const EditCase *pCases, size_t nCases)
{
    for (size_t i = 0; i < nCases; ++i)
    {
        const EditCase &c = pCases[i];
        KString s(c.pwszSubject);
        c.pfnEdit(s);
        ExpectSound(s, c.pszName);
        // An expected L"" also passes for a string without buffer, since Text() gives an empty
        // text for both. Null in the table is the stricter demand.
        if (c.pwszExpected == nullptr)
            EXPECT_EQ(nullptr, s.GetBuffer()) << c.pszName;
        else
            EXPECT_EQ(std::wstring(c.pwszExpected), Text(s)) << c.pszName;
    }
}

} // namespace

// Every string test runs on the counting allocator: reallocations always move
// the buffer, and no block may be left behind.
using WideString = CountingAllocatorTest;

TEST_F(WideString, ConstructionAndAssignmentTakeExactRoom)
{
    KString none;
    EXPECT_EQ(nullptr, none.GetBuffer());
    EXPECT_EQ(0u, none.GetLength());

    KString abc(L"abc");
    EXPECT_EQ(3u, abc.GetLength());
    EXPECT_EQ(4u, abc.GetCapacity());
    ExpectSound(abc);

    // The source now has far more room than its text needs. The copy is sized from the length, 3 +
    // 1 = 4, not from the capacity of the source.
    abc.Reserve(20);
    KString copy(abc);
    EXPECT_EQ(4u, copy.GetCapacity());
    EXPECT_EQ(L"abc", Text(copy));
    KString noneCopy(none);
    EXPECT_EQ(nullptr, noneCopy.GetBuffer());

    // The source text goes on after the third unit, so the terminator has to be written by the
    // constructor and cannot be copied along.
    KString part(L"abcdef", 3);
    EXPECT_EQ(L"abc", Text(part));
    ExpectSound(part);

    copy = none;
    EXPECT_EQ(nullptr, copy.GetBuffer());
    copy = L"xy";
    EXPECT_EQ(L"xy", Text(copy));
    // Null and empty are different values: a null text drops the buffer, while L"" leaves a buffer
    // of length 0. The bare nullptr below must act like the typed one.
    copy = static_cast<const wchar_t *>(nullptr);
    EXPECT_EQ(nullptr, copy.GetBuffer());
    copy = L"";
    ASSERT_NE(nullptr, copy.GetBuffer());
    EXPECT_EQ(0u, copy.GetLength());
    copy = nullptr;
    EXPECT_EQ(nullptr, copy.GetBuffer());

    // Assignment grows to exactly the length + 1 and keeps a larger buffer.
    KString target(L"a");
    target = KString(L"abcdefgh");
    EXPECT_EQ(9u, target.GetCapacity());
    target = KString(L"xy");
    EXPECT_EQ(9u, target.GetCapacity());
    EXPECT_EQ(L"xy", Text(target));
    ExpectSound(target);
}

TEST_F(WideString, AssignmentFromItsOwnText)
{
    // The source points into the buffer being changed. Shortening cases move text within the
    // block, so overlapping units must survive. Growing cases such as "abc" to "abcabc" need 7
    // units where 4 exist; the block moves, and the source has to be read from the old block
    // before that is released, or found again in the new one.
    static const EditCase cases[] = {
        {"SetString tail", L"abcdef", [](KString &s) { s.SetString(s.GetBuffer() + 2); }, L"cdef"},
        {"SetString inner", L"abcdef", [](KString &s) { s.SetString(s.GetBuffer() + 1, 3); }, L"bcd"},
        // At most capacity - 1 - offset units: 7 - 1 - 4.
        {"SetString clamped", L"abcdef", [](KString &s) { s.SetString(s.GetBuffer() + 4, 100); },
         L"ef"},
        {"SetString itself", L"abcdef", [](KString &s) { s.SetString(s.GetBuffer()); }, L"abcdef"},
        {"InitString tail", L"abcdef", [](KString &s) { s.InitString(s.GetBuffer() + 3); }, L"def"},
        {"operator= tail", L"abcdef", [](KString &s) { s = s.GetBuffer() + 1; }, L"bcdef"},
        {"operator= itself", L"abcdef", [](KString &s) { s = s; }, L"abcdef"},
        {"Middle of itself", L"abcdef", [](KString &s) { s = s.Middle(2, 3); }, L"cde"},
        {"Append itself", L"abc", [](KString &s) { s.Append(s); }, L"abcabc"},
        {"AppendText own tail", L"abc", [](KString &s) { s.AppendText(s.GetBuffer() + 1); },
         L"abcbc"},
        {"AppendText own head", L"abc", [](KString &s) { s.AppendText(s.GetBuffer(), 2); },
         L"abcab"},
        {"twice doubled", L"abc",
         [](KString &s) {
             // The length is 3, then 6, then 12. The amount to append must be fixed before the
             // target's length changes, because source and target are the same object.
             s += s;
             s += s;
         },
         L"abcabcabcabc"},
    };
    RunEditCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(WideString, LockUnlockAndTerminatedCopy)
{
    KString s;
    // Room for 7 units plus the terminator gives capacity 8. The length stays 0 while the caller
    // writes through the pointer; UnlockBuffer sets it afterwards.
    wchar_t *p = s.LockBuffer(7);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(8u, s.GetCapacity());
    EXPECT_EQ(0u, s.GetLength());
    p[0] = L'a';
    p[1] = L'b';
    p[2] = 0;
    p[3] = L'c';
    // A count of -1 takes the length from the first zero: 'a', 'b', 0 gives 2, and the 'c' behind
    // the zero is not part of the text.
    EXPECT_EQ(p, s.UnlockBuffer(-1));
    EXPECT_EQ(2u, s.GetLength());
    EXPECT_EQ(L"ab", Text(s));

    // A longer count is clamped to capacity - 1; without a zero below it the
    // length is capacity - 1 too.
    for (int i = 0; i < 8; ++i)
        p[i] = L'x';
    // All 8 units are 'x' now, so the search finds no zero inside the capacity. The last unit is
    // given up for the terminator, which leaves 7 units of text.
    s.UnlockBuffer(-1);
    EXPECT_EQ(7u, s.GetLength());
    EXPECT_EQ(0, p[7]);
    s.UnlockBuffer(100);
    EXPECT_EQ(7u, s.GetLength());
    s.UnlockBuffer(3);
    EXPECT_EQ(L"xxx", Text(s));
    ExpectSound(s);

    KString none;
    // Unlocking a string that has no buffer must neither create one nor set a length, whatever
    // count is passed.
    EXPECT_EQ(nullptr, none.UnlockBuffer(5));
    EXPECT_EQ(0u, none.GetLength());

    KString shortText(L"ab");
    // The length goes beyond the old capacity of 3, so the buffer grows to 5 + 1 and the old text
    // is carried over. The test says nothing about the content of the added units before the
    // terminator.
    shortText.SetLength(5);
    EXPECT_EQ(5u, shortText.GetLength());
    EXPECT_EQ(6u, shortText.GetCapacity());
    EXPECT_EQ(L'b', shortText.GetBuffer()[1]);
    ExpectSound(shortText);
    shortText.FreeString();
    EXPECT_EQ(nullptr, shortText.GetBuffer());
    EXPECT_EQ(0u, shortText.GetCapacity());
}

TEST_F(WideString, ArrayLevelOperationsAndTheTerminatedCopy)
{
    // The array-level insert uses the terminator's unit; the terminated copy
    // and the next text operation restore a terminated text.
    KString s(L"ab");
    // The buffer is exactly full: 'a', 'b' and the terminator. The next insert depends on this to
    // use up the terminator's unit without growing.
    ASSERT_EQ(3u, s.GetCapacity());
    EXPECT_EQ(1, s.InsertAt(1, L'x'));
    EXPECT_EQ(3u, s.GetLength());
    // Length and capacity are both 3 here, so there is no unit left for a zero and ExpectSound
    // would fail. GetTerminatedText() therefore has to return a separate block, and GetBuffer()
    // must not be read as a zero-terminated text in this state.
    const wchar_t *pCopy = s.GetTerminatedText();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_NE(s.GetBuffer(), pCopy);
    EXPECT_EQ(std::wstring(L"axb"), std::wstring(pCopy));
    s.MakeUpper();
    EXPECT_EQ(L"AXB", Text(s));
    ExpectSound(s);

    // Resize follows the array growth rule and zero-fills.
    KString t(L"abc");
    // Resize returns 0 on success. Unlike SetLength, it does not take exact room: 13 comes down to
    // 8, the multiple of 8 below it, which still holds the 5 units asked for.
    ASSERT_EQ(0, t.Resize(5));
    EXPECT_EQ(8u, t.GetCapacity()); // 4 + 2 + 7 = 13 -> 8
    EXPECT_EQ(0, t.GetBuffer()[3]);
    EXPECT_EQ(0, t.GetBuffer()[4]);
    // Removing index 3 leaves 4 units. RemoveBetween(0, 1) then takes a single unit, so index 1
    // itself stays and 3 units remain.
    t.RemoveOneAt(3);
    t.RemoveBetween(0, 1);
    EXPECT_EQ(3u, t.GetLength());

    KString none;
    EXPECT_EQ(nullptr, none.GetTerminatedText());
}

TEST_F(WideString, RuntimeClassRecord)
{
    KString s(L"x");
    EXPECT_STREQ("KSystem::KString", KString::m_RuntimeClass.m_pszClassName);
    // The string is the root of its own class chain. That is why IsKindOf is false for NSLObject's
    // record below.
    EXPECT_EQ(nullptr, KString::m_RuntimeClass.m_pBaseClass);
    EXPECT_EQ(&KString::m_RuntimeClass, s.GetRuntimeClass());
    EXPECT_STREQ("KSystem::KString", s.GetClassName());
    EXPECT_TRUE(s.IsKindOf(&KString::m_RuntimeClass));
    EXPECT_FALSE(s.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(s.IsKindOf(nullptr));

    // The cast compares the class name, not the record's address.
    static const NSLRuntimeClass sameName = {"KSystem::KString", nullptr, nullptr};
    // This name begins with the whole of "KSystem::KString", so a comparison that stopped at the
    // end of the shorter name would wrongly accept it.
    static const NSLRuntimeClass otherName = {"KSystem::KStringParser", nullptr, nullptr};
    EXPECT_EQ(&s, s.DynamicCast(&sameName));
    EXPECT_EQ(nullptr, s.DynamicCast(&otherName));
    EXPECT_EQ(nullptr, s.DynamicCast(nullptr));
}

TEST_F(WideString, ComparisonWithTexts)
{
    static const struct
    {
        const wchar_t *pwszSubject; // null: no buffer
        const wchar_t *pwszText;
        // The exact value is tested, not just the sign. If the subject ends first the result is
        // -1, as in "ab" against "abc"; if the text ends first it is the subject's next unit, 'c'
        // for "abc" against "ab". The 0xFFFF row shows that units are compared as unsigned values.
        // A null text counts as empty.
        int nOrdinal;
    } table[] = {
        {nullptr, L"", 0},         {nullptr, L"x", -1},       {nullptr, nullptr, 0},
        {L"", nullptr, 0},         {L"ab", nullptr, 1},       {L"", L"a", -1},
        {L"ab", L"ab", 0},         {L"ab", L"abc", -1},       {L"abc", L"ab", 'c'},
        {L"abc", L"abd", -1},      {L"b", L"a", 1},           {L"\xFFFF", L"a", 0xFFFF - 'a'},
    };
    for (const auto &row : table)
    {
        KString s(row.pwszSubject);
        EXPECT_EQ(row.nOrdinal, s.Compare(row.pwszText))
            << (row.pwszSubject ? "subject" : "no buffer") << " vs "
            << (row.pwszText ? (int)row.pwszText[0] : -1);
        EXPECT_EQ(row.nOrdinal == 0, s == row.pwszText);
        EXPECT_EQ(row.nOrdinal != 0, s != row.pwszText);
    }

    static const struct
    {
        const wchar_t *pwszSubject, *pwszText;
        // The difference of the folded units. '[' is 0x5B and lies between the two letter ranges:
        // against 'A' it gives 26, but folding to lower case would give 0x5B - 0x61 = -6 and turn
        // the order round. The umlauts stay unfolded, so 0xE4 - 0xC4 = 0x20.
        int nFolded;
    } folded[] = {
        {L"abc", L"ABC", 0},
        {L"a", L"B", -1},
        {L"\x00E4", L"\x00C4", 0x20}, // only ASCII letters fold
        {L"[", L"a", '[' - 'A'},      // folding goes to upper case
        {L"Hello", L"hELLO!", -1},
    };
    for (const auto &row : folded)
    {
        KString s(row.pwszSubject);
        EXPECT_EQ(row.nFolded, s.CompareNoCase(row.pwszText)) << (int)row.pwszSubject[0];
        EXPECT_EQ(row.nFolded, s.CompareNoCase(KString(row.pwszText))) << (int)row.pwszSubject[0];
    }

    // Narrow texts, unit against byte.
    KString abc(L"abc");
    EXPECT_EQ(0, abc.Compare("abc"));
    EXPECT_EQ(-1, abc.Compare("abd"));
    EXPECT_EQ('c', abc.Compare("ab"));
    EXPECT_EQ(-1, KString(L"ab").Compare("abc"));
    EXPECT_EQ(0, abc.CompareNoCase("ABC"));
    // The cast selects the narrow form. Its null rule matches the wide one: a text that is not
    // empty is greater than null by 1.
    EXPECT_EQ(1, abc.Compare(static_cast<const char *>(nullptr)));
    EXPECT_EQ(-1, KString().Compare("x"));
}

TEST_F(WideString, ComparisonOfStringsAndStaticTexts)
{
    EXPECT_EQ(0, KString(L"ab").Compare(KString(L"ab")));
    EXPECT_EQ(-1, KString(L"ab").Compare(KString(L"abc")));
    // Between two strings a shared head is decided by the lengths: 4 - 2 = 2, and 2 - 3 = -1 in
    // the line above. The form that takes a plain text gives the unit 'c' for such a case, so
    // callers should rely on the sign alone.
    EXPECT_EQ(2, KString(L"abcd").Compare(KString(L"ab")));
    EXPECT_EQ(-1, KString(L"abc").Compare(KString(L"abd")));
    EXPECT_EQ(0, KString().Compare(KString(L"")));
    EXPECT_TRUE(KString() == KString(L""));
    EXPECT_TRUE(KString(L"a") != KString(L"A"));
    EXPECT_TRUE(KString(L"Hello").CompareNoCase(KString(L"hELLO")) == 0);

    // The static functions have their own rules. "ab" against "abc" gives 0 - 'c' rather than -1,
    // and with folding 0 - 'C'. Null is not symmetric: L"" against null is 1, while null against
    // L"" is 0. Swapping the arguments therefore does not always just swap the sign.
    static const struct
    {
        const wchar_t *p, *q;
        int nOrdinal, nFolded;
    } texts[] = {
        {nullptr, nullptr, 0, 0}, {L"", nullptr, 1, 1},  {L"a", nullptr, 1, 1},
        {nullptr, L"", 0, 0},     {nullptr, L"a", -1, -1}, {L"ab", L"ab", 0, 0},
        {L"ab", L"abc", -'c', -'C'}, {L"b", L"a", 1, 1}, {L"aBc", L"AbC", 'a' - 'A', 0},
    };
    for (const auto &row : texts)
    {
        EXPECT_EQ(row.nOrdinal, KString::CompareText(row.p, row.q));
        EXPECT_EQ(row.nFolded, KString::CompareNoCaseText(row.p, row.q));
    }
    EXPECT_EQ(-1, KString::CompareTextA("abc", "abd"));
    EXPECT_EQ(-1, KString::CompareTextA(nullptr, "x"));
    EXPECT_EQ(1, KString::CompareTextA("x", nullptr));
    EXPECT_EQ(0, KString::CompareNoCaseTextA("ABC", "abc"));
    EXPECT_EQ(-'c', KString::CompareTextA("ab", "abc"));

    // Comparison stops where the prefix ends, so a null or empty prefix matches every subject in
    // the table. A subject that is too short gives its terminator minus the prefix unit: "abcdef"
    // against "abcdefg" is 0 - 'g'. A null subject behaves like an empty one.
    static const struct
    {
        const wchar_t *pwszSubject, *pwszPrefix;
        int nOrdinal;
    } heads[] = {
        {L"abcdef", L"abc", 0},    {L"abcdef", L"abd", -1}, {L"abcdef", L"abcdefg", -'g'},
        {L"abcdef", nullptr, 0},   {L"abcdef", L"", 0},     {nullptr, L"x", -'x'},
        {nullptr, nullptr, 0},
    };
    for (const auto &row : heads)
    {
        EXPECT_EQ(row.nOrdinal, KString(row.pwszSubject).CompareHead(row.pwszPrefix));
        EXPECT_EQ(row.nOrdinal, KString::CompareTextHead(row.pwszSubject, row.pwszPrefix));
    }
    EXPECT_EQ(0, KString(L"ABCdef").CompareHeadNoCase(L"abc"));
    EXPECT_EQ(0, KString::CompareTextHeadNoCase(L"ABc", L"ab"));
    EXPECT_NE(0, KString::CompareTextHead(L"ABc", L"ab"));
}

TEST_F(WideString, Search)
{
    KString s(L"abcabc");
    // A negative start counts as 0, so 'c' from -1 is found at 2. A start equal to the length, 6,
    // finds nothing.
    static const struct
    {
        wchar_t c;
        int nStart, nFound;
    } chars[] = {{L'c', 0, 2}, {L'c', 3, 5}, {L'c', 6, -1}, {L'c', -1, 2}, {L'z', 0, -1}};
    for (const auto &row : chars)
        EXPECT_EQ(row.nFound, s.FindChar(row.c, row.nStart)) << row.nStart;

    // An empty or null text is found at the start index itself, as long as that index is below the
    // length: 3 gives 3, but 6 gives -1. From index 4 just "bc" is left, too short for "abc".
    static const struct
    {
        const wchar_t *pwszText;
        int nStart, nFound;
    } texts[] = {{L"bc", 0, 1},   {L"bc", 2, 4},       {L"", 3, 3},      {L"", 6, -1},
                 {L"cab", 0, 2},  {L"abcabcd", 0, -1}, {L"abc", 4, -1},  {nullptr, 1, 1}};
    for (const auto &row : texts)
        EXPECT_EQ(row.nFound, s.Find(row.pwszText, row.nStart)) << row.nStart;
    EXPECT_EQ(2, s.Find("ca"));
    EXPECT_EQ(-1, s.Find("cb"));
    // With no units there is no valid start index, so even the empty text is not found, and a
    // search for 0 does not hit a terminator.
    EXPECT_EQ(-1, KString().Find(L""));
    EXPECT_EQ(-1, KString().FindChar(0));
}

TEST_F(WideString, Substrings)
{
    KString s(L"abc");
    // Counts that are too large are cut to what is there. A negative count means nothing for Left
    // but "up to the end" for Middle: Middle(1, -1) is "bc". A negative start for Middle gives an
    // empty result and is not moved to 0.
    static const struct
    {
        const char *pszName;
        KString (*pfn)(const KString &);
        const wchar_t *pwszExpected;
    } table[] = {
        {"Left 2", [](const KString &t) { return t.Left(2); }, L"ab"},
        {"Left 9", [](const KString &t) { return t.Left(9); }, L"abc"},
        {"Left -1", [](const KString &t) { return t.Left(-1); }, L""},
        {"Right 2", [](const KString &t) { return t.Right(2); }, L"bc"},
        {"Right 9", [](const KString &t) { return t.Right(9); }, L"abc"},
        {"Middle 5 2", [](const KString &t) { return t.Middle(5, 2); }, L""},
        {"Middle 1 -1", [](const KString &t) { return t.Middle(1, -1); }, L"bc"},
        {"Middle 1 9", [](const KString &t) { return t.Middle(1, 9); }, L"bc"},
        {"Middle 1 1", [](const KString &t) { return t.Middle(1, 1); }, L"b"},
        {"Middle 3 1", [](const KString &t) { return t.Middle(3, 1); }, L""},
        {"Middle -1 2", [](const KString &t) { return t.Middle(-1, 2); }, L""},
    };
    for (const auto &row : table)
    {
        KString part = row.pfn(s);
        EXPECT_EQ(std::wstring(row.pwszExpected), Text(part)) << row.pszName;
        ExpectSound(part, row.pszName);
    }
    // A part of a string without buffer has no buffer either, so taking it needs no block.
    EXPECT_EQ(nullptr, KString().Left(2).GetBuffer());
    EXPECT_EQ(nullptr, KString().Right(2).GetBuffer());
}

TEST_F(WideString, Editing)
{
    // Bad indexes are treated differently: Insert appends, while RemoveAt and SetAt do nothing.
    // SetAt(3) on "abc" would otherwise overwrite the terminator. AppendByte widens the char with
    // its sign and does no code page conversion, so 0xE9 becomes 0xFFE9. The digit 1 is written as
    // \x0031 because a hex escape takes in all hex digits that follow, and a plain 1 would join
    // the escape before it.
    static const EditCase cases[] = {
        {"Insert 0", L"abc", [](KString &s) { s.Insert(0, L'x'); }, L"xabc"},
        {"Insert 1", L"abc", [](KString &s) { s.Insert(1, L'x'); }, L"axbc"},
        {"Insert past end", L"abc", [](KString &s) { s.Insert(99, L'x'); }, L"abcx"},
        {"Insert negative", L"abc", [](KString &s) { s.Insert(-1, L'x'); }, L"abcx"},
        {"Insert empty", nullptr, [](KString &s) { s.Insert(0, L'x'); }, L"x"},
        {"RemoveAt 1", L"abc", [](KString &s) { s.RemoveAt(1); }, L"ac"},
        {"RemoveAt end", L"abc", [](KString &s) { s.RemoveAt(3); }, L"abc"},
        {"RemoveAt negative", L"abc", [](KString &s) { s.RemoveAt(-1); }, L"abc"},
        {"ChopRight 1", L"abc", [](KString &s) { s.ChopRight(1); }, L"ab"},
        {"ChopRight all", L"abc", [](KString &s) { s.ChopRight(5); }, L""},
        {"ChopRight 0", L"abc", [](KString &s) { s.ChopRight(0); }, L"abc"},
        {"ChopRight empty", nullptr, [](KString &s) { s.ChopRight(1); }, nullptr},
        {"RemoveFirst", L"abc", [](KString &s) { s.RemoveFirst(); }, L"bc"},
        {"RemoveFirst empty", nullptr, [](KString &s) { s.RemoveFirst(); }, nullptr},
        {"TrimLeft", L" \t\r\n ab ", [](KString &s) { s.TrimLeft(); }, L"ab "},
        {"TrimRight", L" ab \t\r\n\x01", [](KString &s) { s.TrimRight(); }, L" ab"},
        {"TrimRight blank", L"   ", [](KString &s) { s.TrimRight(); }, L""},
        {"TrimLeft keeps U+3000", L"\x3000x", [](KString &s) { s.TrimLeft(); }, L"\x3000x"},
        {"MakeUpper", L"aZ\x00E9\x0031", [](KString &s) { s.MakeUpper(); }, L"AZ\x00E9\x0031"},
        {"MakeLower", L"Az\x00C9\x0031", [](KString &s) { s.MakeLower(); }, L"az\x00C9\x0031"},
        {"ReplaceChar", L"banana", [](KString &s) { s.ReplaceChar(L'a', L'o'); }, L"bonono"},
        {"ReplaceChar narrow", L"a/b/c", [](KString &s) { s.ReplaceChar('/', '\\'); },
         L"a\\b\\c"},
        {"Reverse even", L"abcd", [](KString &s) { s.Reverse(); }, L"dcba"},
        {"Reverse odd", L"abc", [](KString &s) { s.Reverse(); }, L"cba"},
        {"SetAt", L"abc", [](KString &s) { s.SetAt(1, L'x'); }, L"axc"},
        {"SetAt outside", L"abc", [](KString &s) { s.SetAt(3, L'x'); }, L"abc"},
        {"AppendChar", L"abc", [](KString &s) { s.AppendChar(L'\x65E5'); }, L"abc\x65E5"},
        {"AppendByte", L"abc", [](KString &s) { s.AppendByte('A'); }, L"abcA"},
        {"AppendByte signed", L"", [](KString &s) { s.AppendByte((char)0xE9); }, L"\xFFE9"},
        {"AppendText count", L"a", [](KString &s) { s.AppendText(L"bcdef", 2); }, L"abc"},
        {"AppendText null", L"a", [](KString &s) { s.AppendText(nullptr); }, L"a"},
        {"operator+", L"ab", [](KString &s) { s = s + KString(L"cd") + L"ef"; }, L"abcdef"},
    };
    RunEditCases(cases, sizeof(cases) / sizeof(cases[0]));

    // Insert grows by the array growth rule.
    KString s(L"abc");
    // The insert needs 5 units where 4 exist. It ends with 8 instead of the exact 5, so repeated
    // inserts do not move the buffer each time.
    s.Insert(0, L'x');
    EXPECT_EQ(8u, s.GetCapacity());

    KString units(L"ab");
    EXPECT_EQ(L'a', units.CharCodeAt(0));
    // Index 2 is the terminator's place and the negative index lies outside the text; both give 0,
    // so 0 can mean "no such unit". CharLastCodeAt counts back from the end, with 0 for the last
    // unit.
    EXPECT_EQ(0, units.CharCodeAt(2));
    EXPECT_EQ(0, units.CharCodeAt(-1));
    EXPECT_EQ(L'b', units.CharLastCodeAt(0));
    EXPECT_EQ(L'a', units.CharLastCodeAt(1));
    EXPECT_EQ(0, units.CharLastCodeAt(2));
    EXPECT_EQ(0, units.CharLastCodeAt(-1));
    EXPECT_EQ(0, KString::TextLength(nullptr));
    EXPECT_EQ(5, KString::TextLength(L"hello"));
}

TEST_F(WideString, Repeat)
{
    // A negative count repeats the reversed text, so -2 turns "abc" into "cba" twice. A count of 0
    // releases the buffer and does not leave an empty text behind.
    static const EditCase cases[] = {
        {"3", L"abc", [](KString &s) { s.Repeat(3); }, L"abcabcabc"},
        {"1", L"abc", [](KString &s) { s.Repeat(1); }, L"abc"},
        {"-2", L"abc", [](KString &s) { s.Repeat(-2); }, L"cbacba"},
        {"-1", L"abc", [](KString &s) { s.Repeat(-1); }, L"cba"},
        {"0", L"abc", [](KString &s) { s.Repeat(0); }, nullptr},
        {"empty", L"", [](KString &s) { s *= 5; }, L""},
    };
    RunEditCases(cases, sizeof(cases) / sizeof(cases[0]));

    KString s(L"ab");
    s.Repeat(3);
    // Exact room again: 2 * 3 units and the terminator.
    EXPECT_EQ(7u, s.GetCapacity());
    // The operator works on a new string; the check two lines below makes sure that s keeps its 6
    // units.
    KString t = s * 2;
    EXPECT_EQ(L"abababababab", Text(t));
    EXPECT_EQ(L"ababab", Text(s));
}

// A high unit followed directly by a low one becomes one code; other surrogates pass through
// unchanged, including a pair in the wrong order. The last row holds both ends of the pair range,
// 0x10000 and 0x10FFFF.
TEST_F(WideString, SurrogatesAndCodePoints)
{
    static const struct
    {
        std::vector<wchar_t> units;
        std::vector<uint32_t> codes;
    } table[] = {
        {{0xD83D, 0xDE00}, {0x1F600}},
        {{0xDC00}, {0xDC00}},
        {{0xD83D}, {0xD83D}},
        {{0xD83D, L'a'}, {0xD83D, L'a'}},
        {{L'a', 0xD83D, 0xDE00, L'b'}, {L'a', 0x1F600, L'b'}},
        {{0xDE00, 0xD83D}, {0xDE00, 0xD83D}},
        {{0xD800, 0xDC00, 0xDBFF, 0xDFFF}, {0x10000, 0x10FFFF}},
    };
    for (const auto &row : table)
    {
        KString s(row.units.data(), (int)row.units.size());
        KArray<uint32_t> codes = s.ToUTF32();
        // The loop indexes both lists by the same i, so a difference in length has to stop the
        // test here.
        ASSERT_EQ(row.codes.size(), codes.GetLength());
        for (uint32_t i = 0; i < codes.GetLength(); ++i)
            EXPECT_EQ(row.codes[i], codes[i]) << i;

        // Valid pairs come back as pairs; lone surrogates as themselves.
        KString back;
        back.SetUTF32(codes.GetBuffer(), (int)codes.GetLength());
        EXPECT_TRUE(back == s);
        ExpectSound(back);
    }

    // The value 0x110000 is just past the last code point and becomes 0xFFFD. 0xFFFF still fits
    // one unit and is kept. The closing 0 ends the list when no count is given.
    const unsigned int codes[] = {0x41, 0x1F600, 0x110000, 0xFFFF, 0};
    KString s;
    s.SetUTF32(codes);
    EXPECT_EQ(std::wstring(L"A\xD83D\xDE00\xFFFD\xFFFF"), Text(s));
    s.SetUTF32(codes, 1);
    EXPECT_EQ(L"A", Text(s));
    s.SetUTF32(nullptr);
    EXPECT_EQ(nullptr, s.GetBuffer());
    EXPECT_EQ(0u, KString().ToUTF32().GetLength());

    // 0xD83D - 0xD800 = 0x3D, shifted left by 10 bits, is 0xF400; adding 0xDE00 - 0xDC00 = 0x200
    // and 0x10000 gives 0x1F600.
    EXPECT_EQ(0x1F600u, KString::CombineSurrogates(0xD83D, 0xDE00));
    // Both units come back in one value, the high surrogate in the upper 16 bits and the low one
    // in the lower 16.
    EXPECT_EQ(0xD83DDE00u, KString::SplitSurrogates(0x1F600));
    EXPECT_EQ(0xDBFFDFFFu, KString::SplitSurrogates(0x10FFFF));
    // These are the first and last values of each range and their neighbours: 0xDBFF and 0xDC00
    // are adjacent, so an error of one would put a unit in the wrong class.
    EXPECT_TRUE(KString::IsHighSurrogate(0xD800));
    EXPECT_TRUE(KString::IsHighSurrogate(0xDBFF));
    EXPECT_FALSE(KString::IsHighSurrogate(0xDC00));
    EXPECT_TRUE(KString::IsLowSurrogate(0xDC00));
    EXPECT_TRUE(KString::IsLowSurrogate(0xDFFF));
    EXPECT_FALSE(KString::IsLowSurrogate(0xE000));
    EXPECT_FALSE(KString::IsLowSurrogate(0xD7FF));
}

TEST_F(WideString, UTF8)
{
    // Each unit on its own: a surrogate pair becomes two three-byte forms.
    KString s(L"a\x00E9\x65E5\xD83D\xDE00");
    KArray<char> bytes = s.ToUTF8();
    // The lengths are 1 + 2 + 3 + 3 + 3 = 12 bytes, with no zero byte counted. Standard UTF-8
    // would write the pair as one form of four bytes, so readers of this output must accept
    // encoded surrogates.
    const uint8_t expected[] = {0x61, 0xC3, 0xA9, 0xE6, 0x97, 0xA5,
                                0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80};
    ASSERT_EQ(sizeof(expected), bytes.GetLength());
    EXPECT_EQ(16u, bytes.GetCapacity());
    EXPECT_EQ(0, std::memcmp(expected, bytes.GetBuffer(), sizeof(expected)));

    // A four-byte form becomes a surrogate pair.
    const char emoji[] = {(char)0xF0, (char)0x9F, (char)0x98, (char)0x80, 0};
    KString decoded;
    decoded.SetUTF8(emoji);
    EXPECT_EQ(std::wstring(L"\xD83D\xDE00"), Text(decoded));
    ExpectSound(decoded);
    decoded.SetUTF8(emoji, 4);
    EXPECT_EQ(2u, decoded.GetLength());

    // There is no zero at the end and an 'x' follows the character. The count of 3 alone has to
    // stop the decoder.
    const char sun[] = {(char)0xE6, (char)0x97, (char)0xA5, 'x'};
    decoded.SetUTF8(sun, 3);
    EXPECT_EQ(std::wstring(L"\x65E5"), Text(decoded));
    decoded.SetUTF8("", -1);
    ASSERT_NE(nullptr, decoded.GetBuffer());
    EXPECT_EQ(0u, decoded.GetLength());
    decoded.SetUTF8(nullptr);
    EXPECT_EQ(nullptr, decoded.GetBuffer());

    // Text of the basic plane survives the round trip.
    KString text(L"日本語のテキスト, plain and é");
    KArray<char> encoded = text.ToUTF8();
    KString back;
    // The encoded length does not include a zero byte, so the count is passed and the decoder does
    // not look for an end.
    back.SetUTF8(encoded.GetBuffer(), (int)encoded.GetLength());
    EXPECT_TRUE(back == text);
    EXPECT_EQ(0u, KString().ToUTF8().GetLength());
}

// The system code page is Shift-JIS under the Japanese locale the tests run
// in; narrow literals of this file are Shift-JIS too.
TEST_F(WideString, AnsiRoundTripsUnderTheJapaneseCodePage)
{
    // The byte values and lengths below hold for code page 932 alone, so under another one the
    // test stops here.
    ASSERT_EQ(932u, GetACP()) << "tests run with the Japanese locale";

    // The text mixes characters of two bytes with half-width katakana of one byte, so byte and
    // unit counts differ. In Shift-JIS the second byte of ソ and 表 is 0x5C, the backslash, which
    // breaks code that looks at single bytes.
    const wchar_t *pwszText = L"日本語のテキスト、ｶﾀｶﾅとソ表示";
    const char *pszText = "日本語のテキスト、ｶﾀｶﾅとソ表示";
    KString s(pwszText);
    KArray<char> bytes;
    char *p = s.ToMultiByte(bytes);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(std::strlen(pszText), bytes.GetLength());
    EXPECT_STREQ(pszText, p);
    // The zero byte lies behind the counted bytes, so the capacity must be larger than the length
    // although the length leaves it out.
    EXPECT_GT(bytes.GetCapacity(), bytes.GetLength());
    // Spelled out as numbers, so this check does not depend on how the compiler encodes the narrow
    // literals.
    const uint8_t nihon[] = {0x93, 0xFA, 0x96, 0x7B};
    EXPECT_EQ(0, std::memcmp(nihon, p, 4));

    KString back;
    back.SetMultiByte(p);
    EXPECT_TRUE(back == pwszText);
    ExpectSound(back);
    // The count is in bytes, not characters: 4 bytes are two characters.
    back.SetMultiByte(p, 4);
    EXPECT_EQ(L"日本", Text(back));
    EXPECT_TRUE(KString("ｶﾀｶﾅ") == L"ｶﾀｶﾅ");
    KString assigned;
    assigned = "ソ表";
    EXPECT_EQ(L"ソ表", Text(assigned));

    // The new-array form counts the zero byte.
    KArray<char> terminated = s.ToMultiByte();
    EXPECT_EQ(std::strlen(pszText) + 1, terminated.GetLength());
    EXPECT_EQ(0, terminated[terminated.GetLength() - 1]);

    KString joined(L"表");
    joined.AppendMultiByte("示ソ");
    EXPECT_EQ(L"表示ソ", Text(joined));
    KString plus = KString(L"日") + "本";
    EXPECT_EQ(L"日本", Text(plus));
    ExpectSound(plus);

    KString none;
    // The array still holds the bytes of the earlier conversion. A string without buffer has to
    // clear it as well as return null, or the caller would go on with old text.
    EXPECT_EQ(nullptr, none.ToMultiByte(bytes));
    EXPECT_EQ(nullptr, bytes.GetBuffer());
    EXPECT_EQ(0u, none.ToMultiByte().GetLength());
    KString empty(L"");
    // An empty string that has a buffer returns a valid pointer with length 0, so null from this
    // function does not stand for empty text.
    ASSERT_NE(nullptr, empty.ToMultiByte(bytes));
    EXPECT_EQ(0u, bytes.GetLength());
    none.SetMultiByte(nullptr);
    EXPECT_EQ(nullptr, none.GetBuffer());
    none.SetMultiByte("");
    ASSERT_NE(nullptr, none.GetBuffer());
    EXPECT_EQ(0u, none.GetLength());
}

TEST_F(WideString, MappingFilter)
{
    // The replacement itself contains the text it replaces. The walk has to go on behind "&amp;"
    // in the source and must not scan its own output, or it would never end.
    KString::MappingEntry amp[] = {{L"&", L"&amp;"}};
    EXPECT_EQ(L"a&amp;b", Text(KString(L"a&b").MappingFilter(amp, 1)));

    KString::MappingEntry xml[] = {
        {L"<", L"&lt;"}, {L">", L"&gt;"}, {L"&", L"&amp;"}, {L"\"", L"&quot;"}, {L"'", L"&apos;"}};
    // The table is put in order of its from texts before it is used, and the entries move within
    // the caller's array. The expected order follows the unit values 0x22, 0x26, 0x27, 0x3C and
    // 0x3E.
    KString::SortMappingTable(xml, 5);
    const wchar_t *order[] = {L"\"", L"&", L"'", L"<", L">"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(std::wstring(order[i]), std::wstring(xml[i].m_pwszFrom)) << i;
    EXPECT_EQ(L"&lt;a href=&quot;x&quot;&gt;&amp;&apos;",
              Text(KString(L"<a href=\"x\">&'").MappingFilter(xml, 5)));

    // Both entries start with "$(", so a match needs the whole from text. "$(NONE)" is not in the
    // table and is copied as it stands; so is "$(TM" at the end, where the comparison must stop at
    // the terminator.
    KString::MappingEntry vars[] = {{L"$(TMP)", L"T"}, {L"$(HOME)", L"C:\\Users"}};
    KString::SortMappingTable(vars, 2);
    EXPECT_EQ(L"C:\\Users\\xT$(NONE)$(TM",
              Text(KString(L"$(HOME)\\x$(TMP)$(NONE)$(TM").MappingFilter(vars, 2)));

    // Empty and null from texts sort first and never match, so the walk
    // always advances.
    KString::MappingEntry odd[] = {{L"b", L"B"}, {L"", L"E"}, {nullptr, L"N"}};
    KString::SortMappingTable(odd, 3);
    EXPECT_EQ(nullptr, odd[0].m_pwszFrom);
    EXPECT_EQ(std::wstring(L""), std::wstring(odd[1].m_pwszFrom));
    EXPECT_EQ(L"aBc", Text(KString(L"abc").MappingFilter(odd, 3)));

    // Removing every unit still leaves a buffer of length 0. A null result is kept for a source
    // without buffer, as checked below.
    KString::MappingEntry erase[] = {{L"x", L""}};
    KString erased = KString(L"xx").MappingFilter(erase, 1);
    ASSERT_NE(nullptr, erased.GetBuffer());
    EXPECT_EQ(0u, erased.GetLength());
    EXPECT_EQ(nullptr, KString().MappingFilter(amp, 1).GetBuffer());
    EXPECT_EQ(L"plain", Text(KString(L"plain").MappingFilter(nullptr, 0)));
}

TEST_F(WideString, AFailedAllocationKeepsTheText)
{
    KString s(L"abc");
    // From here on the allocator refuses requests. Each call on s needs more than its 4 units, for
    // example 5 for the insert and 10 for the repetition. A shorter text would fit the present
    // buffer and change it without an allocation, which would spoil the check.
    s_bFail = true;
    s.AppendText(L"def");
    s = L"longer than three";
    s.Insert(0, L'x');
    s.Repeat(3);
    s.SetUTF8("\x41\x42\x43\x44");
    // The copy constructor cannot report a failure; the new string is left without buffer, which
    // is a sound state.
    KString copy(s);
    s_bFail = false;
    EXPECT_EQ(L"abc", Text(s));
    ExpectSound(s);
    EXPECT_EQ(nullptr, copy.GetBuffer());

    // A repetition beyond the address space is refused without allocating.
    int nCalls = s_nCalls;
    // Three times 0x7FFFFFFF is 0x17FFFFFFD, more than 32 bits can hold. If the product wrapped, a
    // block that is too small could be requested and then overrun. The unchanged call count shows
    // that the size is checked first.
    s.Repeat(0x7FFFFFFF);
    EXPECT_EQ(nCalls, s_nCalls);
    EXPECT_EQ(L"abc", Text(s));
}
