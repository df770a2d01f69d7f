// The string template and its two instances: records, capacity and growth,
// borrowed buffers, failed allocations, comparisons, search and parts,
// double-byte scanning, conversions between the instances, and the
// case-blind entry name of the legacy archive.
#include "base/ngen_string.h"
#include "base/nqorda_file_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

namespace {

// Reads and sets the protected fields through member pointers taken in a
// derived class, which the access rules allow for objects of the base.
struct WideFields : NWideString
{
    // The member pointer has the base class's type, because the field is declared there, so it
    // applies to a plain NWideString and no cast of the object is needed.
    static uint32_t Capacity(const NWideString &s) { return s.*(&WideFields::m_nCapacity); }
    // Makes the string refer to a buffer it does not own. The old fields are overwritten without
    // being freed, so the target must not own a buffer yet; the tests pass default-constructed
    // strings. The lent buffer has to outlive the string, or at least its use until the first
    // change.
    static void Borrow(NWideString &s, wchar_t *pBuffer, uint32_t nLength)
    {
        s.*(&WideFields::m_pBuffer) = pBuffer;
        s.*(&WideFields::m_nLength) = nLength;
        // Capacity 0 beside a non-null buffer marks the text as borrowed: any change has to
        // allocate first, and the destructor must leave the buffer alone.
        s.*(&WideFields::m_nCapacity) = 0;
    }
};

struct NarrowFields : NString
{
    static uint32_t Capacity(const NString &s) { return s.*(&NarrowFields::m_nCapacity); }
    static void Borrow(NString &s, char *pBuffer, uint32_t nLength)
    {
        s.*(&NarrowFields::m_pBuffer) = pBuffer;
        s.*(&NarrowFields::m_nLength) = nLength;
        s.*(&NarrowFields::m_nCapacity) = 0;
    }
};

uint32_t Capacity(const NWideString &s) { return WideFields::Capacity(s); }
uint32_t Capacity(const NString &s) { return NarrowFields::Capacity(s); }

// Uses the implicit conversion, which gives null when there is no buffer. This lets the tests tell
// an empty string with a buffer from one without. For a temporary the pointer lasts only to the
// end of the full expression, so such calls stand directly inside the check.
const wchar_t *Buffer(const NWideString &s) { return s; }
const char *Buffer(const NString &s) { return s; }

// Shift-JIS texts whose trail bytes equal ASCII characters: 表 and ソ end in
// '\' (0x5C), テ in 'e', ア in 'A', ポ in '|'.
const char kHyou[] = "表";
const char kSo[] = "ソ";

} // namespace

TEST(StringRecords, KindTestsAcceptOwnRecordAndObjectOnly)
{
    NString narrow("a");
    NWideString wide(L"a");
    NQordaFileName name("a");
    EXPECT_STREQ("NString", narrow.GetClassName());
    EXPECT_STREQ("NWideString", wide.GetClassName());
    EXPECT_STREQ("QordaArchive::NFileName", name.GetClassName());
    EXPECT_EQ(&NSLObject::m_RuntimeClass, NString::m_RuntimeClass.m_pBaseClass);
    EXPECT_EQ(&NSLObject::m_RuntimeClass, NWideString::m_RuntimeClass.m_pBaseClass);
    // The file name record reaches the root in two steps, through NString, so the kind test
    // further down must follow the base links and not just compare two records.
    EXPECT_EQ(&NString::m_RuntimeClass, NQordaFileName::m_RuntimeClass.m_pBaseClass);

    EXPECT_TRUE(narrow.IsKindOf(&NString::m_RuntimeClass));
    EXPECT_TRUE(narrow.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(narrow.IsKindOf(&NWideString::m_RuntimeClass));
    EXPECT_FALSE(wide.IsKindOf(&NString::m_RuntimeClass));
    // The result is compared as a bare address: asking for the own class or for the root must give
    // back the start of the same object.
    EXPECT_EQ(static_cast<void *>(&wide), wide.DynamicCast(&NWideString::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(&wide), wide.DynamicCast(&NSLObject::m_RuntimeClass));
    EXPECT_EQ(nullptr, wide.DynamicCast(&NString::m_RuntimeClass));
    EXPECT_TRUE(name.IsKindOf(&NString::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(&name), name.DynamicCast(&NString::m_RuntimeClass));

    // Deleting through the root frees the buffer and the object.
    NSLObject *object = new NWideString(L"on the heap");
    ASSERT_NE(nullptr, object);
    delete object;
}

TEST(StringCapacity, ConstructorsFollowTheGrowthAndCopyRules)
{
    // With an explicit length of -1 the text is measured first, and a measured length of 0
    // allocates nothing. The constructor without a length applies L + L / 2 + 1 even to an empty
    // text, which gives capacity 1.
    NWideString unlimitedEmpty(L"", -1);
    NWideString terminatedEmpty(L"");
    EXPECT_EQ(nullptr, Buffer(unlimitedEmpty));
    EXPECT_EQ(0u, Capacity(unlimitedEmpty));
    ASSERT_NE(nullptr, Buffer(terminatedEmpty));
    EXPECT_EQ(1u, Capacity(terminatedEmpty));
    EXPECT_EQ(0u, unlimitedEmpty.GetLength());
    EXPECT_EQ(0u, terminatedEmpty.GetLength());
    EXPECT_TRUE(unlimitedEmpty == L"");
    EXPECT_TRUE(terminatedEmpty == L"");

    // The strings are initialized straight from temporaries so that the capacity is the one their
    // own constructor chose. Filling a row from a named string would run the copy constructor,
    // which allocates exactly: L"abcd" would then show 4 instead of 7.
    struct Case
    {
        const char *what;
        NWideString string;
        const wchar_t *text; // null: no buffer expected
        uint32_t capacity;
    } cases[] = {
        {"default", NWideString(), nullptr, 0},
        {"null text", NWideString(static_cast<const wchar_t *>(nullptr)), nullptr, 0},
        {"null text with a length", NWideString(static_cast<const wchar_t *>(nullptr), 5), nullptr, 0},
        {"length 0", NWideString(L"abc", 0), nullptr, 0},
        {"part of a text", NWideString(L"abcdef", 4), L"abcd", 4 + 2 + 1},
        {"up to the terminator", NWideString(L"abcdefghij", -7), L"abcdefghij", 10 + 5 + 1},
        {"terminated", NWideString(L"abcde"), L"abcde", 5 + 2 + 1},
        {"one character", NWideString(L'x'), L"x", 15},
        {"from an integer", NWideString(-42), L"-42", 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.text == nullptr) {
            EXPECT_EQ(nullptr, Buffer(c.string));
            EXPECT_EQ(0u, c.string.GetLength());
        } else {
            EXPECT_STREQ(c.text, Buffer(c.string));
            EXPECT_EQ(std::wcslen(c.text), c.string.GetLength());
        }
        EXPECT_EQ(c.capacity, Capacity(c.string));
    }
}

TEST(StringCapacity, AssignmentAndAppendFollowTheGrowthRule)
{
    // Assigning a text reallocates every time, so a long string shrinks.
    NWideString s(L"0123456789012345678901234567890123456789");
    ASSERT_EQ(40u, s.GetLength());
    s = L"abcdefghij";
    // 10 + 10 / 2 + 1 = 16, down from the 40 + 20 + 1 = 61 of the first text.
    EXPECT_EQ(16u, Capacity(s));
    EXPECT_STREQ(L"abcdefghij", Buffer(s));

    // The copy constructor allocates exactly; an append that reaches the
    // capacity grows to L + L / 2 + 1.
    NWideString four(L"abcd");
    NWideString exact(four);
    // Capacity does not count the terminator: four characters fit in capacity 4, and the
    // terminating zero sits in one extra unit behind it.
    EXPECT_EQ(4u, Capacity(exact));
    // The new length 5 is not below 4, so the buffer grows to 5 + 2 + 1 = 8.
    exact += L'e';
    EXPECT_EQ(5u, exact.GetLength());
    EXPECT_EQ(8u, Capacity(exact));
    exact += L"fg"; // 7 is below 8: no reallocation
    EXPECT_EQ(8u, Capacity(exact));
    exact += L"h"; // 8 is not below 8
    // The length used for growth is the one after the append: 8 + 4 + 1 = 13.
    EXPECT_EQ(13u, Capacity(exact));
    EXPECT_STREQ(L"abcdefgh", Buffer(exact));

    // Assignment from another string asks for its length + 1.
    NWideString ten(L"0123456789");
    NWideString target;
    target = ten;
    EXPECT_EQ(11u, Capacity(target));
    // Copy construction and copy assignment differ by one for the same source: 10 here, 11 above.
    EXPECT_EQ(10u, Capacity(NWideString(ten)));
    EXPECT_STREQ(L"0123456789", Buffer(target));

    // An empty source keeps the buffer of a string that has one.
    const wchar_t *before = Buffer(target);
    target = NWideString();
    EXPECT_EQ(before, Buffer(target));
    EXPECT_EQ(0u, target.GetLength());
    EXPECT_STREQ(L"", Buffer(target));

    // A null text empties a non-empty string into a buffer of capacity 1.
    NWideString cleared(L"abc");
    // The cast names the wide pointer type, since the class takes narrow texts too and a bare
    // nullptr would fit either.
    cleared = static_cast<const wchar_t *>(nullptr);
    EXPECT_EQ(0u, cleared.GetLength());
    EXPECT_EQ(1u, Capacity(cleared));

    // One character: capacity 15.
    NString one("long text here, longer than fifteen");
    one = 'q';
    EXPECT_STREQ("q", Buffer(one));
    // The capacity is fixed for a single character, so the larger buffer of the former text is
    // given up here and not reused.
    EXPECT_EQ(15u, Capacity(one));

    // Appending in a loop.
    NString loop;
    for (int i = 0; i < 1000; ++i)
        loop += 'x';
    EXPECT_EQ(1000u, loop.GetLength());
    // Only a lower bound is checked, because the final value depends on the growth steps taken on
    // the way. It follows from the append rule: the length must stay below the capacity, so 1000
    // characters need at least 1001.
    EXPECT_GE(Capacity(loop), 1001u);
}

TEST(StringAssignment, OwnTextAsSourceIsCopiedSafely)
{
    NWideString s(L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN");
    // The source and the target share one buffer, so freeing or emptying the target before copying
    // would lose the text.
    s = s;
    EXPECT_EQ(40u, s.GetLength());
    // A tail of the own text, assigned while the buffer shrinks.
    s = Buffer(s) + 30;
    // Offset 30 skips the 26 small letters and A to D, leaving ten characters. They lie in the
    // very buffer that is being replaced, so it may be freed only after they are copied.
    EXPECT_STREQ(L"EFGHIJKLMN", Buffer(s));
    EXPECT_EQ(16u, Capacity(s));

    NWideString doubled(L"abc");
    // Length 6 does not fit the capacity of 3 + 1 + 1 = 5, so the source moves out from under the
    // append: the old buffer has to live until both halves are copied.
    doubled += doubled;
    EXPECT_STREQ(L"abcabc", Buffer(doubled));
    // This time the result of length 8 fits capacity 10 and is written in place. The first
    // appended character overwrites the terminator that also ends the source, so the source length
    // must be taken before any copying.
    doubled += Buffer(doubled) + 4;
    EXPECT_STREQ(L"abcabcbc", Buffer(doubled));
}

TEST(StringAssignment, AssignTextKeepsAnOwnedBufferWithRoom)
{
    // A string with room takes a shorter or equal text in place.
    NWideString s(L"0123456789");
    const wchar_t *before = Buffer(s);
    const uint32_t nCapacity = Capacity(s);
    s.AssignText(L"abcdefgh", 5);
    EXPECT_EQ(before, Buffer(s));
    // Unlike the assignment operator, which would reallocate to 5 + 2 + 1 = 8 here, AssignText
    // leaves the capacity as it was.
    EXPECT_EQ(nCapacity, Capacity(s));
    EXPECT_STREQ(L"abcde", Buffer(s));
    s.AssignText(L"", 0);
    EXPECT_EQ(before, Buffer(s));
    EXPECT_STREQ(L"", Buffer(s));

    // Without room, or without an owned buffer, as an assignment: L + L / 2 + 1.
    s.AssignText(L"0123456789012345678901234567890123456789", 40);
    EXPECT_EQ(61u, Capacity(s));
    EXPECT_STREQ(L"0123456789012345678901234567890123456789", Buffer(s));
    NWideString none;
    none.AssignText(L"xyz", 2);
    EXPECT_STREQ(L"xy", Buffer(none));
    // The growth rule works on the count given, not on the length of the text: 2 + 1 + 1 = 4.
    EXPECT_EQ(4u, Capacity(none));

    // A part of the own text, and a borrowed buffer, which is never written.
    s.AssignText(Buffer(s) + 30, 10);
    // The capacity of 61 has room, so the ten characters move from offset 30 to the front of the
    // same buffer.
    EXPECT_STREQ(L"0123456789", Buffer(s));
    wchar_t borrowed[] = L"borrowed";
    NWideString lent;
    WideFields::Borrow(lent, borrowed, 8);
    lent.AssignText(L"new", 3);
    EXPECT_STREQ(L"new", Buffer(lent));
    EXPECT_STREQ(L"borrowed", borrowed);

    // AppendText takes a counted part, also of the own text.
    NString narrow("ab");
    narrow.AppendText("cdef", 2);
    EXPECT_STREQ("abcd", Buffer(narrow));
    // The string has length 4 and capacity 4 + 2 + 1 = 7 by now. The new length 7 is not below
    // that, so the buffer is replaced while the source still points into it.
    narrow.AppendText(Buffer(narrow) + 1, 3);
    EXPECT_STREQ("abcdbcd", Buffer(narrow));
}

TEST(StringAssignment, ConcatenationOperators)
{
    NString left("ab");
    NString right("cd");
    EXPECT_STREQ("abcd", Buffer(left + right));
    EXPECT_STREQ("abxy", Buffer(left + "xy"));
    EXPECT_STREQ("xyab", Buffer("xy" + left));
    // A null operand adds nothing and is not an error.
    EXPECT_STREQ("ab", Buffer(left + static_cast<const char *>(nullptr)));
    NWideString wide = NWideString(L"a") + L"b" + NWideString(L"c");
    EXPECT_STREQ(L"abc", Buffer(wide));
}

TEST(StringBuffer, AllocStringKeepsTextAndClampsTheLength)
{
    NWideString s(L"abcdefghij");
    ASSERT_TRUE(s.AllocString(40));
    // AllocString takes the requested capacity as it is, without the growth rule.
    EXPECT_EQ(40u, Capacity(s));
    EXPECT_STREQ(L"abcdefghij", Buffer(s));
    // Shrinking below the length cuts the text there.
    ASSERT_TRUE(s.AllocString(4));
    EXPECT_EQ(4u, s.GetLength());
    EXPECT_STREQ(L"abcd", Buffer(s));
    ASSERT_TRUE(s.AllocString(0));
    // A request for 0 is raised to 1, because capacity 0 stands for a string that owns no buffer.
    // One character of the text therefore survives.
    EXPECT_EQ(1u, Capacity(s));
    EXPECT_STREQ(L"a", Buffer(s));

    s.FreeString();
    EXPECT_EQ(nullptr, Buffer(s));
    EXPECT_EQ(0u, s.GetLength());
    EXPECT_EQ(0u, Capacity(s));
    // A second call finds no buffer and must do nothing, so freeing twice is allowed.
    s.FreeString();
}

TEST(StringBuffer, FailedAllocationLeavesAnEmptyUsableString)
{
    NString s("some text");
    // A failed request does not keep the old text: buffer, length and capacity are all reset, and
    // callers must check the result before relying on the content.
    EXPECT_FALSE(s.AllocString(0xFFFFFFF0u));
    EXPECT_EQ(nullptr, Buffer(s));
    EXPECT_EQ(0u, s.GetLength());
    EXPECT_EQ(0u, Capacity(s));
    // LockBuffer(n) asks for capacity n + 1, which wraps to 0 in 32 bits for this value.
    // AllocString would serve a request for 0 with a tiny buffer, so the call has to return null
    // instead.
    EXPECT_EQ(nullptr, s.LockBuffer(0xFFFFFFFFu));
    EXPECT_EQ(nullptr, s.LockBuffer(0x7FFFFFFFu));
    EXPECT_EQ(0, s.GetAt(0));
    // There is no buffer to hold five characters, so the length stays 0 and nothing is written.
    s.SetLength(5);
    EXPECT_EQ(0u, s.GetLength());
    s.TrimLeft();
    s.MakeUpper();
    // The failure is not sticky: the next append allocates afresh.
    s += "again";
    EXPECT_STREQ("again", Buffer(s));

    NWideString wide(L"text");
    // Counting the terminator, this is 0x80000000 units. At two bytes each that makes 0x100000000
    // bytes, which would wrap to 0 in a 32-bit size and look like a small request.
    EXPECT_FALSE(wide.AllocString(0x7FFFFFFFu));
    EXPECT_EQ(nullptr, Buffer(wide));
    wide = L"back";
    EXPECT_STREQ(L"back", Buffer(wide));
}

TEST(StringBuffer, LockBufferAndSetLength)
{
    NWideString s;
    wchar_t *p = s.LockBuffer(14);
    ASSERT_NE(nullptr, p);
    // One more than asked for: 14 + 1.
    EXPECT_EQ(15u, Capacity(s));
    EXPECT_EQ(0u, s.GetLength());
    std::wcscpy(p, L"hello");
    // Writing through the locked pointer does not touch the stored length. SetLength has to
    // follow, and -1 makes it count up to the terminator.
    s.SetLength(-1);
    EXPECT_EQ(5u, s.GetLength());

    // Fifteen units fill the buffer: all of them stay.
    for (int i = 0; i < 15; ++i)
        p[i] = static_cast<wchar_t>(L'a' + i);
    // Index 15 is still inside the buffer, as the unit behind the capacity is reserved for the
    // terminator.
    p[15] = 0;
    s.SetLength(-1);
    EXPECT_EQ(15u, s.GetLength());
    EXPECT_STREQ(L"abcdefghijklmno", Buffer(s));

    // Without any terminator the text ends at the capacity.
    p[15] = L'!';
    // The count must stop at the capacity, or it would run past the buffer. The terminator is then
    // written over the '!' at index 15.
    s.SetLength(-1);
    EXPECT_EQ(15u, s.GetLength());
    EXPECT_EQ(0, Buffer(s)[15]);

    s.SetLength(3);
    EXPECT_STREQ(L"abc", Buffer(s));
    // A length beyond the capacity is clamped to it.
    s.SetLength(1000);
    // The characters behind the new end are whatever the buffer held: the zero that SetLength(3)
    // wrote at index 3 now counts as part of the text.
    EXPECT_EQ(15u, s.GetLength());
    EXPECT_EQ(0, Buffer(s)[15]);

    // A large enough buffer is returned as it is.
    EXPECT_EQ(Buffer(s), s.LockBuffer(10));
    // Ten characters need capacity 11, and 15 is there, so neither the buffer nor the length
    // changes.
    EXPECT_EQ(15u, s.GetLength());
}

TEST(StringBuffer, BorrowedBufferIsCopiedNeverWrittenOrFreed)
{
    wchar_t borrowed[] = L"  Mixed Text  ";
    {
        NWideString s;
        WideFields::Borrow(s, borrowed, 14);
        // Reading the length and comparing work directly on the borrowed text; no copy is made for
        // them.
        EXPECT_EQ(14u, s.GetLength());
        EXPECT_TRUE(s == L"  Mixed Text  ");
        // The first change makes the string's own copy with a capacity of exactly the 14
        // characters. TrimRight then works on that copy.
        s.TrimLeft();
        s.TrimRight();
        EXPECT_STREQ(L"Mixed Text", Buffer(s));
        EXPECT_NE(static_cast<const wchar_t *>(borrowed), Buffer(s));
        EXPECT_EQ(14u, Capacity(s));
    }
    // The inner block has ended, so this also covers the destructor, which must not free or alter
    // an array it does not own.
    EXPECT_STREQ(L"  Mixed Text  ", borrowed);

    char narrow[] = "abc";
    {
        NString s;
        NarrowFields::Borrow(s, narrow, 3);
        s.MakeUpper();
        EXPECT_STREQ("ABC", Buffer(s));
        NString t;
        NarrowFields::Borrow(t, narrow, 3);
        t += "d";
        EXPECT_STREQ("abcd", Buffer(t));
        NString u;
        NarrowFields::Borrow(u, narrow, 3);
        // The first allocation copies the borrowed text.
        ASSERT_TRUE(u.AllocString(2));
        // The request is smaller than the borrowed length of 3, so the copy is cut to two
        // characters.
        EXPECT_STREQ("ab", Buffer(u));
    }
    EXPECT_STREQ("abc", narrow);
}

TEST(StringCompare, CompareAndTextComparisons)
{
    // A missing buffer, a null text and an empty text all rank as equal. Order is case-sensitive
    // by code unit: 'Z' (0x5A) comes before 'a' (0x61), and 0xFF00 comes after it because wide
    // units are weighed without a sign.
    struct Case
    {
        const wchar_t *left; // null: a string without buffer
        const wchar_t *right;
        int sign;
    } cases[] = {
        {L"abc", L"abd", -1}, {L"abd", L"abc", 1},   {L"abc", L"abc", 0},  {nullptr, nullptr, 0},
        {nullptr, L"", 0},    {nullptr, L"a", -1},   {L"a", nullptr, 1},   {L"ab", L"abc", -1},
        {L"abc", L"ab", 1},   {L"Zeta", L"alpha", -1}, {L"\xFF00", L"a", 1},
    };
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (const Case &c : cases) {
        NWideString s(c.left);
        EXPECT_EQ(c.sign, sign(s.Compare(c.right))) << (c.left ? "" : "(none)") << " vs " << (c.right ? "" : "(null)");
        EXPECT_EQ(c.sign, sign(NWideString::CompareText(c.left, c.right)));
        EXPECT_EQ(c.sign < 0, s < c.right);
        EXPECT_EQ(c.sign > 0, s > c.right);
        EXPECT_EQ(c.sign == 0, s == c.right);
        EXPECT_EQ(c.sign != 0, s != c.right);
    }
    // Compare returns the difference of the first units that differ, here the terminator against
    // 'a': 0 - 97.
    EXPECT_EQ(-'a', NWideString().Compare(L"a"));
    EXPECT_EQ('a', NWideString(L"a").Compare(nullptr));

    // NString::Compare weighs bytes as signed; CompareText as unsigned.
    NString high("\x81");
    // As a signed byte 0x81 is -127, so the difference to 'a' is -224. Without the sign it is 129
    // - 97 = 32, and the order turns round.
    EXPECT_LT(high.Compare("a"), 0);
    EXPECT_GT(NString::CompareText("\x81", "a"), 0);
    EXPECT_GT(high.CompareText("a"), 0);

    // Where a null meets a non-empty text, CompareText answers with plain -1 or 1, not with a
    // character difference as Compare does.
    EXPECT_EQ(-1, NString::CompareText(nullptr, "x"));
    EXPECT_EQ(0, NString::CompareText(nullptr, ""));
    EXPECT_EQ(1, NString::CompareText("x", nullptr));
    EXPECT_EQ(0, NString::CompareText("", nullptr));

    EXPECT_EQ(0, NString::CompareNoCaseText("Data\\Bgm", "DATA\\BGM"));
    // The letters are folded before they are weighed: unfolded, 'c' (0x63) minus 'D' (0x44) would
    // be positive.
    EXPECT_LT(NString::CompareNoCaseText("abc", "ABD"), 0);
    // When one text ends first, the result is taken from the other's character as written, so 'c'
    // and 'C' give -99 and -67. Callers should rely on the sign only.
    EXPECT_EQ(-'c', NString::CompareNoCaseText("ab", "abc"));
    EXPECT_EQ(-'C', NString::CompareNoCaseText("ab", "abC"));
    EXPECT_GT(NWideString(L"b").CompareNoCaseText(L"A"), 0);
    EXPECT_EQ(0, NWideString().CompareNoCaseText(nullptr));
}

TEST(StringCompare, EqualityStopsAtTheLength)
{
    NString s("abc");
    EXPECT_TRUE(s == "abc");
    EXPECT_FALSE(s == "abcd");
    EXPECT_FALSE(s == "ab");
    EXPECT_FALSE(s == nullptr);
    EXPECT_TRUE(NString() == nullptr);
    EXPECT_TRUE(NString() == "");
    // A zero unit inside the string does not let the text end early.
    NString inner("ab\0cd", 5);
    // A positive count is taken literally and copies past the zero; only a negative length looks
    // for the terminator.
    EXPECT_EQ(5u, inner.GetLength());
    EXPECT_FALSE(inner == "ab");
    EXPECT_GT(inner.Compare("ab"), 0);
}

TEST(StringSearch, FindLeftMiddle)
{
    NWideString w(L"abcabc");
    EXPECT_EQ(1, w.Find(L'b'));
    // The start only says where the search begins. The result is still counted from the front of
    // the string.
    EXPECT_EQ(4, w.Find(L'b', 2));
    EXPECT_EQ(-1, w.Find(L'b', 5));
    // A start equal to the length is allowed and finds nothing.
    EXPECT_EQ(-1, w.Find(L'b', 6));
    EXPECT_EQ(-1, w.Find(L'z'));
    EXPECT_EQ(-1, NWideString().Find(L'a'));

    NString n("find the text in the text");
    EXPECT_EQ(9, n.Find("text"));
    EXPECT_EQ(0, n.Find("find"));
    // The last match attempt runs into the end of the string after "text" and must fail there.
    EXPECT_EQ(-1, n.Find("texts"));
    EXPECT_EQ(-1, n.Find(static_cast<const char *>(nullptr)));
    EXPECT_EQ(5, n.Find('t'));

    NWideString abc(L"abcdef");
    // A count of -1 means the rest, and a count that is too large is cut: from 4, ten becomes two.
    // A start that is negative, or at or past the end, gives an empty string without a buffer.
    struct Case
    {
        int start;
        int count;
        const wchar_t *result; // null: empty without buffer
    } middles[] = {
        {3, -1, L"def"}, {4, 10, L"ef"}, {9, 2, nullptr}, {0, 6, L"abcdef"},
        {2, 0, nullptr}, {6, -1, nullptr}, {1, 3, L"bcd"}, {-1, 2, nullptr},
    };
    for (const Case &c : middles) {
        NWideString part = abc.Middle(c.start, c.count);
        if (c.result == nullptr)
            EXPECT_EQ(nullptr, Buffer(part)) << c.start << "," << c.count;
        else
            EXPECT_STREQ(c.result, Buffer(part)) << c.start << "," << c.count;
    }
    EXPECT_STREQ(L"abc", Buffer(abc.Left(3)));
    EXPECT_STREQ(L"abcdef", Buffer(abc.Left(-1)));
    EXPECT_STREQ(L"abcdef", Buffer(abc.Left(100)));
    EXPECT_EQ(nullptr, Buffer(abc.Left(0)));
    EXPECT_EQ(nullptr, Buffer(NWideString().Left(3)));
    EXPECT_EQ(L'c', abc.GetAt(2));
    // Index 6 equals the length and yields 0, not an error.
    EXPECT_EQ(0, abc.GetAt(6));
}

TEST(StringEdit, TrimAndCaseAndReverse)
{
    NWideString s(L" \t\r\n text \x01 ");
    s.TrimLeft();
    EXPECT_STREQ(L"text \x01 ", Buffer(s));
    // The control character 0x01 goes as well, so trimming is not limited to spaces, tabs and line
    // ends.
    s.TrimRight();
    EXPECT_STREQ(L"text", Buffer(s));
    NWideString blank(L"  \t ");
    blank.TrimLeft();
    EXPECT_EQ(0u, blank.GetLength());
    // Trimming everything away leaves an empty text in the existing buffer, while a string without
    // one gets none.
    ASSERT_NE(nullptr, Buffer(blank));
    EXPECT_STREQ(L"", Buffer(blank));
    NWideString none;
    none.TrimLeft();
    none.TrimRight();
    EXPECT_EQ(nullptr, Buffer(none));

    NString upper("abc-XYZ-123");
    upper.MakeUpper();
    EXPECT_STREQ("ABC-XYZ-123", Buffer(upper));
    upper.MakeLower();
    EXPECT_STREQ("abc-xyz-123", Buffer(upper));
    NString reverse("abcd");
    reverse.MakeReverse();
    EXPECT_STREQ("dcba", Buffer(reverse));
}

// Needs the system code page 932, as the tests have it.
TEST(StringDoubleByte, TrailBytesAreNeverTakenForCharacters)
{
    // テ ends in 'e', ア in 'A': case folding leaves them alone.
    NString text("aテbアc");
    // Folding byte by byte would turn the trail byte 0x65 of テ into 0x45 and so change the
    // character. The same holds for 0x41 of ア in MakeLower.
    text.MakeUpper();
    EXPECT_STREQ("AテBアC", Buffer(text));
    text.MakeLower();
    EXPECT_STREQ("aテbアc", Buffer(text));

    NString reverse("ab表cソ");
    reverse.MakeReverse();
    // A double-byte pair moves as one unit. Swapping single bytes would put trail bytes in front
    // of their lead bytes.
    EXPECT_STREQ("ソc表ba", Buffer(reverse));

    // 表 is 0x95 0x5C: Find passes its trail byte.
    NString path("表\\ポ|");
    // Offsets count bytes: 表 takes 0 and 1, the real backslash is at 2, ポ takes 3 and 4, and '|'
    // is at 5. A plain byte search would answer 1 and 4.
    EXPECT_EQ(2, path.Find('\\'));
    EXPECT_EQ(-1, path.Find('\\', 3));
    EXPECT_EQ(5, path.Find('|'));

    NString file("C:\\ソフト\\表示.txt");
    // The last 0x5C byte in this path is the trail byte of 表, behind the real separator. A
    // byte-wise search from the end would split the character and return a name starting at 示.
    EXPECT_STREQ("表示.txt", file.GetFileNamePart());
    EXPECT_STREQ("txt", file.GetFileExtensionPart());
    EXPECT_STREQ("表示", Buffer(file.GetFileTitlePart()));
    EXPECT_STREQ("C:\\ソフト\\", Buffer(file.GetFileDirectoryPart()));
    NString bare(kSo);
    EXPECT_STREQ(kSo, bare.GetFileNamePart());
    // The only 0x5C here belongs to ソ, so there is no separator and no directory.
    EXPECT_EQ(nullptr, Buffer(bare.GetFileDirectoryPart()));
    EXPECT_EQ(2u, NString(kHyou).GetLength());
}

TEST(StringFileParts, SeparatorsAndDots)
{
    // Both slashes separate and the last one of either kind decides. The extension starts after
    // the last dot of the name, so a dot in the directory does not count. The directory keeps its
    // separator, which means directory plus name gives the path again.
    struct Case
    {
        const char *path;
        const char *name;
        const char *extension;
        const char *title; // null: empty without buffer
        const char *directory;
    } cases[] = {
        {"dir\\sub/file.tar.gz", "file.tar.gz", "gz", "file.tar", "dir\\sub/"},
        {"file", "file", "", "file", nullptr},
        {"a.b\\c", "c", "", "c", "a.b\\"},
        {"dir/", "", "", nullptr, "dir/"},
        {".profile", ".profile", "profile", nullptr, nullptr},
        {"x.", "x.", "", "x", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        NString s(c.path);
        EXPECT_STREQ(c.name, s.GetFileNamePart());
        EXPECT_STREQ(c.extension, s.GetFileExtensionPart());
        NString title = s.GetFileTitlePart();
        NString directory = s.GetFileDirectoryPart();
        if (c.title == nullptr)
            EXPECT_EQ(nullptr, Buffer(title));
        else
            EXPECT_STREQ(c.title, Buffer(title));
        if (c.directory == nullptr)
            EXPECT_EQ(nullptr, Buffer(directory));
        else
            EXPECT_STREQ(c.directory, Buffer(directory));
    }
    // A string without buffer gets one so that an empty text comes back.
    NString empty;
    const char *name = empty.GetFileNamePart();
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ("", name);
    // Asking for the name changed the object: it went from no buffer to capacity 16, though its
    // text is still empty.
    EXPECT_EQ(16u, Capacity(empty));
    EXPECT_STREQ("", NString().GetFileExtensionPart());
}

TEST(StringConversion, BetweenTheInstances)
{
    NWideString wide("表示abc");
    EXPECT_STREQ(L"表示abc", Buffer(wide));
    EXPECT_EQ(5u, wide.GetLength());
    // Lengths and capacities follow the converted text, not the source: seven narrow bytes become
    // five wide characters, giving 5 + 2 + 1 = 8, and in the other direction 7 + 3 + 1 = 11.
    EXPECT_EQ(5u + 2 + 1, Capacity(wide));
    NString narrow(L"表示abc");
    EXPECT_STREQ("表示abc", Buffer(narrow));
    EXPECT_EQ(7u, narrow.GetLength());
    EXPECT_EQ(7u + 3 + 1, Capacity(narrow));

    // The count is in units of the source. Two wide characters give three bytes here, and in the
    // next check three bytes give two wide characters.
    EXPECT_STREQ("表a", Buffer(NString(L"表abc", 2)));
    EXPECT_STREQ(L"表a", Buffer(NWideString("表abc", 3)));
    EXPECT_EQ(nullptr, Buffer(NString(static_cast<const wchar_t *>(nullptr))));
    EXPECT_EQ(nullptr, Buffer(NWideString(static_cast<const char *>(nullptr), 4)));
    NString fromEmpty(L"");
    EXPECT_EQ(0u, fromEmpty.GetLength());
    EXPECT_EQ(1u, Capacity(fromEmpty));

    NString assigned("old");
    assigned = L"ソフト";
    EXPECT_STREQ("ソフト", Buffer(assigned));
    EXPECT_EQ(6u + 3 + 1, Capacity(assigned));
    assigned = static_cast<const wchar_t *>(nullptr);
    EXPECT_EQ(0u, assigned.GetLength());
    // Same rule as for a null text of the own character type: the string becomes empty with
    // capacity 1.
    EXPECT_EQ(1u, Capacity(assigned));
    NWideString wideAssigned;
    wideAssigned = "ソフト";
    EXPECT_STREQ(L"ソフト", Buffer(wideAssigned));
    EXPECT_EQ(3u + 1 + 1, Capacity(wideAssigned));

    // The number constructors.
    EXPECT_STREQ("-7", Buffer(NString(-7)));
    // The suffix picks the unsigned constructor, which writes eight hexadecimal digits; the signed
    // one writes decimal.
    EXPECT_STREQ("000000FF", Buffer(NString(255u)));
    EXPECT_EQ(32u, Capacity(NString(255u)));
    EXPECT_STREQ(L"000000FF", Buffer(NWideString(255u)));
    // The wide string takes its capacity from the eight digits by the growth rule, while the
    // narrow one has a fixed 32.
    EXPECT_EQ(8u + 4 + 1, Capacity(NWideString(255u)));
    EXPECT_STREQ("0.5", Buffer(NString(0.5)));
    // The decimal point stays even when no digits follow it.
    EXPECT_STREQ(L"3.", Buffer(NWideString(3.0)));
}

// The order differs from that of NString in two ways: letters are folded to upper case and bytes
// are weighed without a sign. So "a" comes before "B", although 0x61 is greater than 0x42.
TEST(ArchiveFileName, CaseBlindUnsignedComparison)
{
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    struct Case
    {
        const char *left; // null: a name without buffer
        const char *right;
        int sign;
    } cases[] = {
        {"Data\\Bgm", "DATA\\BGM", 0},
        {"data", "dataX", -1},
        {"data", "data表", -1},
        {"dataX", "data", 1},
        {"a", "B", -1},
        {"[", "a", 1}, // '[' (0x5B) against 'A' (0x41) once folded
        {"\x81", "a", 1},
        {nullptr, nullptr, 0},
        {nullptr, "", 0},
        {"", nullptr, 0},
        {nullptr, "a", -1},
        {"a", nullptr, 1},
    };
    for (const Case &c : cases) {
        NQordaFileName name(c.left);
        EXPECT_EQ(c.sign, sign(name.Compare(c.right))) << (c.left ? c.left : "(none)") << " vs "
                                                       << (c.right ? c.right : "(null)");
        // The operators have to use the comparison of this class. NString::Compare would put
        // "\x81" before "a", the reverse of the row above.
        EXPECT_EQ(c.sign < 0, name < c.right);
        EXPECT_EQ(c.sign > 0, name > c.right);
    }
    // The shorter name ends against the lead byte 0x95, so the result is -149. Read as a signed
    // byte it would be -107, and its negation would put the longer name first.
    EXPECT_EQ(-static_cast<int>(static_cast<unsigned char>(kHyou[0])), NQordaFileName("data").Compare("data表"));
}
