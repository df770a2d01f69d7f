// Japanese width and kana conversion of the wide string.
#include "common/kovara/ksys_string.h"

#include "tests/kovara/parser_test_support.h"

#include <gtest/gtest.h>
#include <string>

using KSystem::KString;
using ParserTestSupport::Text;

namespace {

// Converts a copy of the text in place, in the direction the flag picks, and returns the result
// for comparison. Its own check is an EXPECT, so a failure is recorded and the caller's comparison
// still runs.
std::wstring Converted(const wchar_t *pwszText, bool fToFull)
{
    KString s(pwszText);
    if (fToFull)
        s.ToFullWidth();
    else
        s.ToHalfWidth();
    // Both directions can change the length: ガ becomes the two units ｶﾞ, and ｶﾞ becomes one. The
    // terminator must therefore sit at the new length, not the old one. Without a buffer there is
    // no unit to read.
    if (s.GetBuffer() != nullptr)
    {
        EXPECT_EQ(0, s.GetBuffer()[s.GetLength()]);
    }
    return Text(s);
}

TEST(StringKana, WidthConversionOfTexts)
{
    // A sound mark merges only with a kana directly before it that has such a form: ｶﾞ gives ガ,
    // while ｱﾞ, ｶﾟ and a leading ﾞ keep the mark as a separate full-width unit. Towards half
    // width, hiragana, kanji and ヴ stay as they are.
    struct Case
    {
        const wchar_t *text;
        bool fToFull;
        const wchar_t *expected;
    } cases[] = {
        {L"ｶﾞｷﾞ A", true, L"ガギ　Ａ"},
        {L"ﾊﾟ", true, L"パ"},
        {L"ｶﾟ", true, L"カ゜"},
        {L"ﾞｶ", true, L"゛カ"},
        {L"ｶ", true, L"カ"},
        {L"ｱﾞ", true, L"ア゛"},
        {L"漢ｲ", true, L"漢イ"},
        {L"ガ", false, L"ｶﾞ"},
        {L"が", false, L"が"},
        {L"・ー", false, L"･ｰ"},
        {L"Ａ１", false, L"A1"},
        {L"パンダ　ゴ", false, L"ﾊﾟﾝﾀﾞ ｺﾞ"},
        {L"がガ漢", false, L"がｶﾞ漢"},
        {L"ヴ", false, L"ヴ"},
        {L"", false, L""},
        {L"", true, L""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, Converted(c.text, c.fToFull)) << c.text;
}

TEST(StringKana, CharacterConversions)
{
    // For the width, base and voicing lookups, 0 means that the character has no counterpart.
    EXPECT_EQ(0xFF9E, KString::FullToHalfWidthChar(L'゛'));
    EXPECT_EQ(0, KString::FullToHalfWidthChar(L'あ'));
    EXPECT_EQ(L'　', KString::HalfToFullWidthChar(L' '));
    EXPECT_EQ(0, KString::HalfToFullWidthChar(L'\t'));
    EXPECT_EQ(L'き', KString::VoicedBaseOf(L'ぎ'));
    EXPECT_EQ(L'キ', KString::VoicedBaseOf(L'ギ'));
    EXPECT_EQ(0, KString::VoicedBaseOf(L'キ'));
    EXPECT_EQ(0, KString::VoicedFormOf(L'ウ'));
    EXPECT_EQ(L'ぱ', KString::SemiVoicedFormOf(L'は'));
    EXPECT_EQ(L'ホ', KString::SemiVoicedBaseOf(L'ポ'));
    EXPECT_EQ(0, KString::SemiVoicedFormOf(L'カ'));
    EXPECT_EQ(0, KString::VoicedFormOf(L'A'));
    EXPECT_EQ(L'ア', KString::HiraganaToKatakana(L'あ'));
    // The two kana blocks lie 0x60 apart: 0x3096 + 0x60 = 0x30F6. Characters without a partner
    // come back unchanged here, not as 0.
    EXPECT_EQ(L'\x30F6', KString::HiraganaToKatakana(L'\x3096'));
    EXPECT_EQ(L'x', KString::HiraganaToKatakana(L'x'));
    EXPECT_EQ(L'あ', KString::KatakanaToHiragana(L'ア'));
    EXPECT_EQ(L'\x30F7', KString::KatakanaToHiragana(L'\x30F7'));

    EXPECT_TRUE(KString::IsSmallKana(L'ゃ'));
    EXPECT_TRUE(KString::IsSmallKana(L'ヶ'));
    EXPECT_FALSE(KString::IsSmallKana(L'や'));
    EXPECT_TRUE(KString::IsLengthOrRepeatMark(L'々'));
    EXPECT_FALSE(KString::IsLengthOrRepeatMark(0));
    EXPECT_TRUE(KString::IsPunctuationMark(L'！'));
    EXPECT_FALSE(KString::IsPunctuationMark(L'!'));
    EXPECT_TRUE(KString::IsBracketMark(L'"'));
    EXPECT_TRUE(KString::IsBracketMark(L'】'));
    EXPECT_FALSE(KString::IsBracketMark(L'a'));
}

TEST(StringKana, EveryUnitGoesThereAndBack)
{
    // The counter is wider than 16 bits; a 16-bit one would wrap from 0xFFFF to 0 and never end
    // the loop.
    for (unsigned int c = 0; c <= 0xFFFF; ++c)
    {
        const wchar_t full = KString::HalfToFullWidthChar((wchar_t)c);
        if (full != 0)
        {
            ASSERT_EQ((wchar_t)c, KString::FullToHalfWidthChar(full)) << c;
        }
        // Voiced and semi-voiced forms lead back to their bases.
        const wchar_t voiced = KString::VoicedFormOf((wchar_t)c);
        if (voiced != 0)
        {
            ASSERT_EQ((wchar_t)c, KString::VoicedBaseOf(voiced)) << c;
        }
        const wchar_t semi = KString::SemiVoicedFormOf((wchar_t)c);
        if (semi != 0)
        {
            ASSERT_EQ((wchar_t)c, KString::SemiVoicedBaseOf(semi)) << c;
        }
    }

    // Full-width letters, digits and katakana, voiced ones included, survive
    // half width and back.  The free-standing sound marks are left out: they
    // would merge with the kana before them.
    std::wstring text;
    // The full-width forms of the ASCII characters '!' to '~'.
    for (wchar_t c = 0xFF01; c <= 0xFF5E; ++c)
        text += c;
    text += L"　。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテト"
            L"ナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン"
            L"バビブベボガギグゲゴザジズゼゾダヂヅデドパピプペポ";
    KString s(text.c_str());
    s.ToHalfWidth();
    // Each unit must now be one that has a full-width form. Otherwise a conversion that did
    // nothing would also pass the round trip below.
    for (uint32_t i = 0; i < s.GetLength(); ++i)
        EXPECT_NE(0, KString::HalfToFullWidthChar(s.GetBuffer()[i])) << i;
    s.ToFullWidth();
    EXPECT_EQ(text, Text(s));

    // Hiragana has no half-width forms, so voiced ones must not be split into base and mark
    // either.
    const wchar_t *pwszVoicedHiragana = L"がぎぐげござじずぜぞだぢづでどばびぶべぼぱぴぷぺぽ";
    EXPECT_EQ(pwszVoicedHiragana, Converted(pwszVoicedHiragana, false));
}

} // namespace
