// The stream wide string: sets, tokens, numbers with radix suffixes, line
// ends, copies, replaceable scanning operations and the file loaders.
#include "base/nstream_wide_string.h"
#include "base/system/nsl_file_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A string without a buffer converts to a null pointer, which std::wstring must not be given. The
// explicit length keeps any zero units inside the text.
std::wstring Text(const NWideString &s)
{
    const wchar_t *p = s;
    return p != nullptr ? std::wstring(p, s.GetLength()) : std::wstring();
}

// A scanner whose sets the tests can change.
class SetScanner : public NStreamWideString
{
public:
    using NStreamWideString::NStreamWideString;
    using NStreamWideString::operator=;
    void Symbol(wchar_t ch, bool b) { SetSymbol(ch, b); }
    void Separator(wchar_t ch, bool b) { SetSeparator(ch, b); }
};

// A scanner that replaces the two operations a derived scanner overrides:
// '#' counts as the searched unit too, and tokens are single units.
class ReplacedScanner : public NStreamWideString
{
public:
    using NStreamWideString::NStreamWideString;
    using NStreamWideString::PassToken;
    // Stops on the found unit without passing it, as callers expect, and at the length when
    // neither unit turns up.
    uint32_t SeekCharacter(wchar_t ch) override
    {
        while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] != ch && m_pBuffer[m_nIndex] != L'#')
            ++m_nIndex;
        return m_nIndex;
    }
    // Type 7 is a marker no other test here expects from the stock scanner, so seeing it proves
    // that this override ran. At the end the index stays put.
    void PassToken(int *pnType) override
    {
        if (m_nIndex < m_nLength)
            ++m_nIndex;
        if (pnType != nullptr)
            *pnType = 7;
    }
};

// A memory file that reports more bytes than it holds.
class ShortFile : public NMemoryFile
{
public:
    // Loaders that trust the length ask for 10 bytes too many and get a short read.
    uint32_t GetLength() override { return NMemoryFile::GetLength() + 10; }
};

// A memory file that reports no length, as a pipe-like source would.
class UnsizedFile : public NMemoryFile
{
public:
    // Only the length is hidden; reads still deliver the bytes, so a loader has to read until
    // nothing more arrives.
    uint32_t GetLength() override { return 0; }
};

} // namespace

TEST(StreamWideString, RuntimeClass)
{
    NStreamWideString s;
    EXPECT_STREQ(s.GetClassName(), "NStreamWideString");
    EXPECT_EQ(NStreamWideString::m_RuntimeClass.m_pBaseClass, &NWideString::m_RuntimeClass);
    EXPECT_TRUE(s.IsKindOf(&NStreamWideString::m_RuntimeClass));
    EXPECT_TRUE(s.IsKindOf(&NWideString::m_RuntimeClass));
    EXPECT_TRUE(s.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(s.IsKindOf(&NString::m_RuntimeClass));
}

TEST(StreamWideString, DefaultSets)
{
    NStreamWideString s;
    for (wchar_t ch = 0; ch < 128; ++ch) {
        // Words consist of letters, digits and these three marks; every other ASCII unit, control
        // codes included, has to be a separator.
        bool bWord = (ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'Z') ||
                     (ch >= L'a' && ch <= L'z') || ch == L'?' || ch == L'@' || ch == L'_';
        EXPECT_EQ(s.IsSeparator(ch), !bWord) << int(ch);
        // The symbols are separators as well, since none of them is in the word set above. The
        // type reported for a token depends on which set is asked first.
        bool bSymbol = std::wstring(L"\"'(),;<>[]{}").find(ch) != std::wstring::npos && ch != 0;
        EXPECT_EQ(s.IsSymbol(ch), bSymbol) << int(ch);
    }
    // Units beyond ASCII are in neither set, so Japanese text reads as part of a word, even a
    // full-width bracket or the ideographic space.
    EXPECT_FALSE(s.IsSeparator(0x80));
    EXPECT_FALSE(s.IsSeparator(0x3000));
    EXPECT_FALSE(s.IsSymbol(0xFF08));
    EXPECT_TRUE(NStreamWideString::IsSpace(0x20));
    EXPECT_FALSE(NStreamWideString::IsSpace(0x21));
}

TEST(StreamWideString, PositionAndCharacters)
{
    NStreamWideString s(L"ab");
    EXPECT_EQ(s.GetIndex(), 0u);
    EXPECT_EQ(s.CurrentCharacter(), L'a');
    EXPECT_EQ(s.GetCharacter(), L'a');
    EXPECT_EQ(s.GetCharacter(), L'b');
    EXPECT_TRUE(s.IsEndOfString());
    // Reading at the end gives 0 and leaves the index at the length, so repeated calls do no harm.
    EXPECT_EQ(s.GetCharacter(), 0);
    EXPECT_EQ(s.CurrentCharacter(), 0);
    EXPECT_EQ(s.GetIndex(), 2u);
    // An index past the end is cut to the length, and the value returned is the one really set.
    EXPECT_EQ(s.SetIndex(99), 2u);
    EXPECT_EQ(s.SetIndex(1), 1u);

    NStreamWideString empty;
    EXPECT_TRUE(empty.IsEndOfString());
    EXPECT_EQ(empty.GetCharacter(), 0);
    // PassSpace returns 1 when it ends up at the end of the text and 0 when something is left.
    EXPECT_EQ(empty.PassSpace(), 1);
}

TEST(StreamWideString, Tokens)
{
    NStreamWideString s(L"abc+=def (x) a->[ \u3042\u3044+");
    // Type 0 is a word, 1 a run of separators, 2 a single symbol and -1 the end. "+=" stays
    // together as one run, while "->" splits, because '>' is a symbol and ends the run after "-".
    // Blanks are skipped before a token.
    struct Expected { const wchar_t *token; int type; } cases[] = {
        {L"abc", 0}, {L"+=", 1}, {L"def", 0}, {L"(", 2}, {L"x", 0}, {L")", 2},
        {L"a", 0}, {L"-", 1}, {L">", 2}, {L"[", 2}, {L"\u3042\u3044", 0}, {L"+", 1}, {L"", -1},
    };
    for (const Expected &e : cases) {
        NWideString token;
        // A value no call returns, so a type left unwritten would be noticed.
        int nType = 99;
        s.GetToken(token, &nType);
        EXPECT_EQ(Text(token), e.token);
        EXPECT_EQ(nType, e.type) << Text(token).size();
    }

    // PassToken itself: the end gives an empty separator run.
    NStreamWideString t(L"ab");
    int nType = 99;
    t.PassToken(&nType);
    EXPECT_EQ(nType, 0);
    EXPECT_EQ(t.GetIndex(), 2u);
    // GetToken reports -1 at the end, but PassToken reports 1 there and does not move, so a loop
    // on PassToken needs its own end check.
    t.PassToken(&nType);
    EXPECT_EQ(nType, 1);
    EXPECT_EQ(t.GetIndex(), 2u);
    t.SetIndex(0);
    t.PassToken();
    EXPECT_EQ(t.GetIndex(), 2u);
}

TEST(StreamWideString, WordsAndStrings)
{
    NStreamWideString s(L"  one,two  x=y;rest");
    NWideString word;
    s.GetWord(word);
    // A word here runs up to the next blank, so the comma stays inside it, unlike in a token.
    EXPECT_EQ(Text(word), L"one,two");
    NWideString text;
    s.GetStringUntil(text, L';');
    // Leading blanks are kept. The ';' is left out of the text but passed, so the next unit is
    // 'r'.
    EXPECT_EQ(Text(text), L"  x=y");
    EXPECT_EQ(s.CurrentCharacter(), L'r');
    // Without a match the rest of the text is taken.
    s.GetStringUntil(text, L'!');
    EXPECT_EQ(Text(text), L"rest");
    EXPECT_TRUE(s.IsEndOfString());
    s.GetWord(word);
    EXPECT_TRUE(word.IsEmpty());
    // An empty result leaves no buffer at all, so callers must be ready for a null pointer.
    EXPECT_EQ(static_cast<const wchar_t *>(word), nullptr);

    NStreamWideString t(L" a b");
    t.PassWord();
    // PassWord does not skip blanks: standing on one, it stays where it is until PassSpace has
    // moved on.
    EXPECT_EQ(t.GetIndex(), 0u);
    EXPECT_EQ(t.PassSpace(), 0);
    t.PassWord();
    EXPECT_EQ(t.GetIndex(), 2u);
    // The index stops on the unit found, here 3. A failed search goes to the end, here 4, and does
    // not return to its start.
    EXPECT_EQ(t.SeekCharacter(L'b'), 3u);
    EXPECT_EQ(t.SeekCharacter(L'z'), 4u);
}

TEST(StreamWideString, ReadCharacterOfAndHasToComeToken)
{
    NStreamWideString s(L"  = value  +=");
    // The two blanks are passed even though '=' is not in the set; the unit itself stays for the
    // next call.
    EXPECT_EQ(s.ReadCharacterOf(L":;"), 0);
    EXPECT_EQ(s.GetIndex(), 2u);
    EXPECT_EQ(s.ReadCharacterOf(L":="), L'=');
    // The whole token must match, so "val" fails against "value", and the index goes back to 3,
    // before the blank.
    EXPECT_FALSE(s.HasToComeToken(L"val"));
    EXPECT_EQ(s.GetIndex(), 3u);
    EXPECT_TRUE(s.HasToComeToken(L"value"));
    EXPECT_EQ(s.GetIndex(), 9u);
    EXPECT_TRUE(s.HasToComeToken(L"+="));
    EXPECT_EQ(s.ReadCharacterOf(L"+"), 0);
    EXPECT_TRUE(s.IsEndOfString());
}

TEST(StreamWideString, GetNumberRadix)
{
    // H gives 16, B 2, O 8 and T 10. Plain decimal digits give 0, which means no suffix, and -1
    // means no usable number. "1F" is refused because a hex digit needs the H, while "12x" and
    // "1GH" simply end at a unit that is no digit.
    struct Case { const wchar_t *text; int radix; } cases[] = {
        {L"0FFH", 16}, {L"1011B", 2}, {L"1011b ", 2}, {L"17O", 8}, {L"17o;", 8}, {L"25T", 10},
        {L"123", 0}, {L"-12", 0}, {L"+ 3.5", 0}, {L"1F", -1}, {L"abc", -1}, {L".", -1},
        {L"-", -1}, {L"- x", -1}, {L"12x", 0}, {L"0ABH", 16},
        // Every digit before an O or T suffix must fit its radix.
        {L"19O", -1}, {L"1AT", -1}, {L"12B", -1}, {L"1GH", 0},
    };
    for (const Case &c : cases) {
        NStreamWideString s(c.text);
        EXPECT_EQ(s.GetNumberRadix(), c.radix) << testing::PrintToString(std::wstring(c.text));
        // The call only looks ahead: the number is still unread afterwards.
        EXPECT_EQ(s.GetIndex(), 0u);
    }
    // Leading blanks stay unless they reach the end, which is then passed.
    NStreamWideString lead(L"  12");
    EXPECT_EQ(lead.GetNumberRadix(), 0);
    EXPECT_EQ(lead.GetIndex(), 0u);
    NStreamWideString blank(L"   ");
    EXPECT_EQ(blank.GetNumberRadix(), -1);
    EXPECT_EQ(blank.GetIndex(), 3u);
}

TEST(StreamWideString, ReadInteger)
{
    // Radix 0 takes the radix from the text. " +17O" gives 1 * 8 + 7 = 15 and ends at 5, past the
    // suffix. With radix 16, "ffz" stops at 2, before the 'z'. Blanks may stand between sign and
    // digits. A radix of -3 reads nothing, whereas a lone sign is passed although no digits
    // follow.
    struct Case { const wchar_t *text; int radix; int64_t value; uint32_t index; } cases[] = {
        {L"0FFH", 0, 255, 4},     {L"1011b", 0, 11, 5},   {L"12x", 0, 12, 2},
        {L"- \t 7", 0, -7, 5},    {L" +17O", 0, 15, 5},   {L"25T", 0, 25, 3},
        {L"ff", 16, 255, 2},      {L"ffz", 16, 255, 2},   {L"12b", 10, 12, 3},
        {L"", 0, 0, 0},           {L"abc", 0, 0, 0},      {L"12", -3, 0, 0},
        {L"  -", 10, 0, 3},       {L"123456789012", 10, 123456789012LL, 12},
    };
    for (const Case &c : cases) {
        NStreamWideString s(c.text);
        EXPECT_EQ(s.ReadLargeInteger(c.radix), c.value) << c.radix << ' ' << c.value;
        EXPECT_EQ(s.GetIndex(), c.index) << c.value;
    }
    NStreamWideString big(L"123456789012");
    // Only the low 32 bits survive: 123456789012 - 28 * 4294967296 = 3197704724, which reads as
    // -1097262572 when signed.
    EXPECT_EQ(big.ReadInteger(10), static_cast<int32_t>(static_cast<uint32_t>(123456789012LL)));
    // Seventeen F digits are 68 bits; the top four fall out and the remaining 64 ones read as -1.
    NStreamWideString wrap(L"FFFFFFFFFFFFFFFFF");
    EXPECT_EQ(wrap.ReadLargeInteger(16), -1);
    // The magnitude 2147483648 is one more than the largest int32_t, so the sign has to be applied
    // without losing it.
    NStreamWideString min(L"-2147483648");
    EXPECT_EQ(min.ReadInteger(10), INT32_MIN);
}

TEST(StreamWideString, ReadRealNumber)
{
    // Fraction digits count in the same radix: "1.1b" is 1 + 1/2 and "0F.8H" is 15 + 8/16. In
    // "1.5.2" the second point ends the number, leaving the index at 3.
    struct Case { const wchar_t *text; int radix; double value; uint32_t index; } cases[] = {
        {L"3.25", 0, 3.25, 4}, {L"1.5.2", 10, 1.5, 3}, {L"-0.5", 0, -0.5, 4},
        {L"1.1b", 0, 1.5, 4},  {L"0F.8H", 0, 15.5, 5}, {L".25", 10, 0.25, 3},
        {L"", 10, 0.0, 0},     {L"7", -1, 0.0, 0},     {L"12x", 0, 12.0, 2},
    };
    for (const Case &c : cases) {
        NStreamWideString s(c.text);
        EXPECT_DOUBLE_EQ(s.ReadRealNumber(c.radix), c.value) << c.value;
        EXPECT_EQ(s.GetIndex(), c.index) << c.value;
    }
}

TEST(StreamWideString, SeekToNextLine)
{
    // Each step holds the result and the index after the call; a result of 1 means that the end
    // was reached. CR and LF together are one line end in either order, while two equal units are
    // two. A line end that closes the text gives 1 at once, since no line follows it.
    struct Case { const wchar_t *text; std::vector<std::pair<int, uint32_t>> steps; } cases[] = {
        {L"a\r\nb", {{0, 3u}, {1, 4u}}},
        {L"a\n\rb", {{0, 3u}, {1, 4u}}},
        {L"a\r\rb", {{0, 2u}, {0, 3u}, {1, 4u}}},
        {L"a\n\nb", {{0, 2u}, {0, 3u}, {1, 4u}}},
        {L"a\r\n", {{1, 3u}}},
        {L"a\r", {{1, 2u}}},
        {L"abc", {{1, 3u}}},
        {L"", {{1, 0u}}},
    };
    for (const Case &c : cases) {
        NStreamWideString s(c.text);
        for (const auto &step : c.steps) {
            // The same scanner is used for all steps of a case, so each call starts where the last
            // one stopped.
            EXPECT_EQ(s.SeekToNextLine(), step.first) << Text(s).size();
            EXPECT_EQ(s.GetIndex(), step.second) << Text(s).size();
        }
    }
}

TEST(StreamWideString, CopyAndAssignment)
{
    SetScanner source(L"a%b");
    source.Symbol(L'%', true);
    source.Separator(L'q', true);
    // A position other than 0, to tell a copied index from a fresh one.
    source.SetIndex(1);

    NStreamWideString copy(source);
    EXPECT_EQ(Text(copy), L"a%b");
    EXPECT_EQ(copy.GetIndex(), 1u);
    // Construction from another scanner takes over the text, index and separators, but the symbols
    // are those of a new object. Assignment, checked below, takes over the symbols too.
    EXPECT_FALSE(copy.IsSymbol(L'%'));
    EXPECT_TRUE(copy.IsSeparator(L'q'));

    NStreamWideString assigned;
    assigned = source;
    EXPECT_EQ(assigned.GetIndex(), 1u);
    EXPECT_TRUE(assigned.IsSymbol(L'%'));
    EXPECT_TRUE(assigned.IsSeparator(L'q'));

    // Plain text replaces the text and restarts the index, but the scanner keeps the sets it had.
    assigned = NWideString(L"xyz");
    EXPECT_EQ(Text(assigned), L"xyz");
    EXPECT_EQ(assigned.GetIndex(), 0u);
    EXPECT_TRUE(assigned.IsSymbol(L'%'));
    // Moves off the start, so that the 0 expected after the next assignment means something.
    assigned.SetIndex(2);
    assigned = L"pq";
    EXPECT_EQ(assigned.GetIndex(), 0u);
    assigned.SetIndex(2);
    assigned = "ab";
    EXPECT_EQ(Text(assigned), L"ab");
    EXPECT_EQ(assigned.GetIndex(), 0u);

    NStreamWideString fromWide(NWideString(L"w"));
    NStreamWideString fromCounted(L"abcdef", 3);
    NStreamWideString fromAnsi("xy", 1);
    EXPECT_EQ(Text(fromWide), L"w");
    EXPECT_EQ(Text(fromCounted), L"abc");
    EXPECT_EQ(Text(fromAnsi), L"x");
}

TEST(StreamWideString, ReplacedOperationsReachEveryCaller)
{
    ReplacedScanner s(L"ab#cd;ef");
    NWideString text;
    // The search runs through the override and stops at '#', index 2. As that unit is not the ';'
    // asked for, it is not passed.
    s.GetStringUntil(text, L';');
    EXPECT_EQ(Text(text), L"ab");
    EXPECT_EQ(s.GetIndex(), 2u);

    // Calls through the base reference reach the overrides only by virtual dispatch.
    NStreamWideString &base = s;
    NWideString token;
    int nType = 0;
    base.GetToken(token, &nType);
    EXPECT_EQ(Text(token), L"#");
    EXPECT_EQ(nType, 7);
    // With stock tokens "cd" would be one word and "c" would fail; here each token is one unit.
    // The index goes from 3 to 4, and the PassToken call after it makes 5.
    EXPECT_TRUE(base.HasToComeToken(L"c"));
    base.PassToken();
    EXPECT_EQ(base.GetIndex(), 5u);
}

TEST(StreamWideString, ClearStream)
{
    NStreamWideString s(L"abc");
    s.SetIndex(2);
    s.ClearStream();
    // Clearing leaves one zero unit that counts in the length, so index 0 is not yet the end.
    EXPECT_EQ(s.GetLength(), 1u);
    EXPECT_EQ(s.GetAt(0), 0);
    EXPECT_EQ(s.GetIndex(), 0u);
    EXPECT_FALSE(s.IsEndOfString());
}

TEST(StreamWideString, ReadUnicodeFile)
{
    const uint8_t bytes[] = {'x', 0, 'a', 0, 0x42, 0x30, 'b'};
    NMemoryFile file;
    ASSERT_EQ(file.Attach(const_cast<uint8_t *>(bytes), sizeof bytes), 0);
    // Loading starts at the file's position. Five bytes remain: two little-endian units, 'a' and
    // 0x42 0x30 as U+3042, and an odd last byte that is dropped.
    file.Seek(2, 0);
    NStreamWideString s(L"old");
    s.SetIndex(3);
    EXPECT_EQ(s.ReadUnicodeFile(&file), 0);
    EXPECT_EQ(Text(s), L"a\u3042");
    EXPECT_EQ(s.GetIndex(), 0u);

    // A file that delivers fewer bytes than it reports: only the units that
    // arrived are kept.
    ShortFile shortFile;
    // Five bytes are held but 15 are reported, so the load returns 1. They make two whole units;
    // the lone fifth byte is not kept.
    ASSERT_EQ(shortFile.Attach(const_cast<uint8_t *>(bytes), 5), 0);
    EXPECT_EQ(s.ReadUnicodeFile(&shortFile), 1);
    EXPECT_EQ(Text(s), L"xa");
    EXPECT_EQ(s.GetIndex(), 0u);

    EXPECT_EQ(s.ReadUnicodeFile(nullptr), NSL_RESULT_INVALID_PARAMETER);
}

TEST(StreamWideString, ReadTextFile)
{
    char bytes[] = "line one\r\nline two";
    NMemoryFile file;
    // The size leaves out the literal's closing zero, which would otherwise become part of the
    // text.
    ASSERT_EQ(file.Attach(bytes, sizeof bytes - 1), 0);
    NStreamWideString s;
    EXPECT_EQ(s.ReadTextFile(&file), 0);
    EXPECT_EQ(Text(s), L"line one\r\nline two");

    ShortFile shortFile;
    ASSERT_EQ(shortFile.Attach(bytes, 4), 0);
    s.SetIndex(3);
    EXPECT_EQ(s.ReadTextFile(&shortFile), 1);
    // A short read here keeps the former text and index, unlike ReadUnicodeFile, which keeps what
    // arrived.
    EXPECT_EQ(Text(s), L"line one\r\nline two");
    EXPECT_EQ(s.GetIndex(), 3u);
}

TEST(StreamWideString, LoadTextFile)
{
    // Without a charset name a byte order mark decides, and it does not appear in the text. The
    // literals are split after a hex escape because a following 'a' would count as another hex
    // digit. Texts with zero bytes need the explicit size, or they would be cut at the first one.
    struct Case { std::string bytes; const char *charset; std::wstring text; } cases[] = {
        {"\xEF\xBB\xBF" "a\xE3\x81\x82", nullptr, L"a\u3042"},
        {"a\xE3\x81\x82", "UTF-8", L"a\u3042"},
        {std::string("\xFF\xFE" "a\0\x42\x30", 6), nullptr, L"a\u3042"},
        {std::string("a\0\x42\x30", 4), "utf-16", L"a\u3042"},
        {"plain text", nullptr, L"plain text"},
        {"x", nullptr, L"x"},
        {"", nullptr, L""},
    };
    for (const Case &c : cases) {
        std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
        // The spare byte gives even the empty case a real address to attach; the attached size
        // leaves it out.
        bytes.push_back(0);
        // Every case runs once without a reported length and once with it, and both must load the
        // same text.
        for (int nSized = 0; nSized < 2; ++nSized) {
            NMemoryFile sized;
            UnsizedFile unsized;
            NMemoryFile &file = nSized != 0 ? sized : unsized;
            ASSERT_EQ(file.Attach(bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0);
            NStreamWideString s(L"old");
            s.SetIndex(2);
            EXPECT_EQ(s.LoadTextFile(&file, c.charset), 0);
            EXPECT_EQ(Text(s), c.text) << c.bytes.size() << ' ' << nSized;
            EXPECT_EQ(s.GetIndex(), 0u);
        }
    }

    // Reading starts at the file's position; a long unsized source arrives
    // in pieces.
    std::string big(10000, 'k');
    big[0] = 'z';
    big[9999] = 'e';
    for (int nSized = 0; nSized < 2; ++nSized) {
        NMemoryFile sized;
        UnsizedFile unsized;
        NMemoryFile &file = nSized != 0 ? sized : unsized;
        ASSERT_EQ(file.Attach(big.data(), static_cast<uint32_t>(big.size())), 0);
        file.Seek(1, 0);
        NStreamWideString s;
        EXPECT_EQ(s.LoadTextFile(&file, nullptr), 0);
        // The position 1 skips the 'z', so 9999 units remain, the first is 'k', and the closing
        // 'e' moves to 9998. A piece lost or repeated would change the length.
        EXPECT_EQ(s.GetLength(), 9999u);
        EXPECT_EQ(s.GetAt(0), L'k');
        EXPECT_EQ(s.GetAt(9998), L'e');
    }

    NStreamWideString s;
    EXPECT_EQ(s.LoadTextFile(nullptr, nullptr), NSL_RESULT_INVALID_PARAMETER);
}
