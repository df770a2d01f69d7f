// The file-name wildcard matcher.
#include "common/kovara/ksys_file_interface.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The table fixes the less obvious rules. '?' stands for one character or none, so "a?c" matches
// "ac" and "abc" but not "abbc". A ".*" at the end also matches a name without a dot: "*.*" takes
// "readme" and "data.*" takes "data", though not "database".
TEST(MatchWildcard, Table)
{
    struct Case
    {
        const wchar_t *pwszPattern;
        const wchar_t *pwszName;
        bool fMatch;
    } cases[] = {
        {L"*", L"", true},
        {L"*", L"anything.at.all", true},
        {L"*.*", L"readme", true},
        {L"*.*", L"a.b", true},
        {L"*.TXT", L"a.txt", true},
        {L"*.txt", L"a.b.txt", true},
        {L"*.txt", L"a.txt.bak", false},
        {L"*b", L"ab", true},
        {L"*b", L"abb", true},
        {L"*b", L"aba", false},
        {L"*A", L"xa", true},
        {L"*a", L"XA", true},
        {L"data.*", L"data", true},
        {L"data.*", L"data.bin", true},
        {L"data.*", L"database", false},
        {L"a?c", L"ac", true},
        {L"a?c", L"abc", true},
        {L"a?c", L"abbc", false},
        {L"a*b*c", L"aXbYbZc", true},
        {L"a*b*c", L"aXbYbZ", false},
        {L"**x", L"abx", true},
        {L"", L"", true},
        {L"", L"a", false},
        {L"abc", L"ab", false},
        {L"ab", L"abc", false},
        // Only ASCII letters fold.
        {L"\x00E4", L"\x00C4", false},
        {L"[", L"{", false},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(c.fMatch, KSystem::MatchWildcard(c.pwszPattern, c.pwszName))
            << std::wstring(c.pwszPattern).size() << " '" << std::string(c.pwszPattern, c.pwszPattern + wcslen(c.pwszPattern))
            << "' vs '" << std::string(c.pwszName, c.pwszName + wcslen(c.pwszName)) << "'";
    }
}

TEST(MatchWildcard, NullTextsAreEmpty)
{
    // A null text acts as the empty one, so these results agree with the table's rows for L"".
    EXPECT_TRUE(KSystem::MatchWildcard(nullptr, nullptr));
    EXPECT_TRUE(KSystem::MatchWildcard(L"*", nullptr));
    EXPECT_FALSE(KSystem::MatchWildcard(nullptr, L"a"));
}

// Many stars against a long name that almost matches stay quick: the match
// is not a search over every way to split the name.
TEST(MatchWildcard, ManyStarsStayLinearInEachLength)
{
    // Forty "*a" pairs fit the 4000 letters in a vast number of ways, and the missing final b
    // makes each of them fail, which is the worst case for a matcher that backtracks through them.
    std::wstring pattern;
    for (int i = 0; i < 40; ++i)
        pattern += L"*a";
    pattern += L"b";
    const std::wstring name(4000, L'a');
    EXPECT_FALSE(KSystem::MatchWildcard(pattern.c_str(), name.c_str()));
    // With the b added the same pattern matches, so the refusal above does not come from giving up
    // early.
    EXPECT_TRUE(KSystem::MatchWildcard(pattern.c_str(), (name + L"b").c_str()));
}

} // namespace
