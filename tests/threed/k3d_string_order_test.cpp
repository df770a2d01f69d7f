// The string order the 3D code sorts its name lists by: SortStrings over
// arrays with null entries, IsLess and its address for sort routines.
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KObjectArray;
using KSystem::KString;

namespace {

// The entries as text, "-" for a null one.
std::vector<std::wstring> Texts(const KObjectArray<KString> &array)
{
    std::vector<std::wstring> texts;
    for (uint32_t i = 0; i < array.GetLength(); ++i)
    {
        const KString *pString = array[i];
        texts.push_back(pString == nullptr ? L"-" : pString->GetLength() == 0 ? L"" : pString->GetBuffer());
    }
    return texts;
}

void Fill(KObjectArray<KString> &array, const std::vector<const wchar_t *> &texts)
{
    for (const wchar_t *pwszText : texts)
        array.Add(pwszText != nullptr ? new KString(pwszText) : nullptr);
}

} // namespace

TEST(StringOrder, SortStringsKeepsNullsInPlace)
{
    struct Case
    {
        std::vector<const wchar_t *> m_input;
        std::vector<std::wstring> m_sorted;
    };
    const Case cases[] = {
        {{L"b", nullptr, L"a", L"ab"}, {L"a", L"-", L"ab", L"b"}},
        {{L"only"}, {L"only"}},
        {{}, {}},
        {{nullptr, nullptr}, {L"-", L"-"}},
        {{L"a", L"A"}, {L"A", L"a"}},
        {{L"\x8000", L"z", L"~", nullptr, L"\x7F"}, {L"z", L"~", L"\x7F", L"-", L"\x8000"}},
        {{L"abc", L"", L"ab", L"abc"}, {L"", L"ab", L"abc", L"abc"}},
    };
    for (const Case &c : cases)
    {
        KObjectArray<KString> array;
        Fill(array, c.m_input);
        array.SortStrings();
        EXPECT_EQ(Texts(array), c.m_sorted);
    }
    // Equal strings end in the order the selection sort's swaps give: the
    // earliest of them is taken first, a swap may carry another one behind.
    KObjectArray<KString> array;
    Fill(array, {L"x", L"a", L"x", L"a"});
    KString *const pEntries[4] = {array[0], array[1], array[2], array[3]};
    array.SortStrings();
    EXPECT_EQ(array[0], pEntries[1]);
    EXPECT_EQ(array[1], pEntries[3]);
    EXPECT_EQ(array[2], pEntries[2]);
    EXPECT_EQ(array[3], pEntries[0]);
}

TEST(StringOrder, IsLessIsCompareBelowZero)
{
    const KString ab(L"ab"), abc(L"abc"), same(L"ab");
    EXPECT_FALSE(KString::IsLess(&ab, &same));
    EXPECT_FALSE(KString::IsLess(&same, &ab));
    EXPECT_TRUE(KString::IsLess(&ab, &abc));
    EXPECT_FALSE(KString::IsLess(&abc, &ab));
    EXPECT_EQ(KString::GetLessFunction(), &KString::IsLess);

    std::vector<KString> strings = {KString(L"pose"), KString(L"Arm"), KString(L"arm"), KString(L"\x8001"),
                                    KString(L"")};
    std::vector<const KString *> pointers;
    for (const KString &string : strings)
        pointers.push_back(&string);
    std::sort(pointers.begin(), pointers.end(), KString::GetLessFunction());
    std::vector<std::wstring> sorted;
    for (const KString *pString : pointers)
        sorted.push_back(pString->GetLength() == 0 ? L"" : pString->GetBuffer());
    EXPECT_EQ(sorted, (std::vector<std::wstring>{L"", L"Arm", L"arm", L"pose", L"\x8001"}));
}
