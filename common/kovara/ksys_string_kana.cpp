// Japanese width and kana members of KSystem::KString: full- and half-width
// forms, voiced and semi-voiced kana, hiragana and katakana, and the classes
// of characters that typeset text treats specially.
#include "common/kovara/ksys_string.h"

namespace KSystem {

namespace {

// The full-width forms of U+FF61 to U+FF9F, in order.
const wchar_t s_halfWidthTable[] =
    L"。「」、・ヲァィゥェォャュョッー"
    L"アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン"
    L"゛゜";
// Only the count is checked here, not the order. HalfToFullWidthChar indexes the table with c -
// 0xFF61 and FullToHalfWidthChar adds the index back, so an entry moved within the table breaks
// both directions.
static_assert(sizeof(s_halfWidthTable) / sizeof(wchar_t) == 63 + 1, "U+FF61 to U+FF9F");

// Pairs are matched by position: カ and ガ both stand at index 5. ウ has no entry, so a half-width ウ
// followed by the voiced mark stays two units in ToFullWidth.
const wchar_t s_voicedBases[] = L"ハヒフヘホカキクケコサシスセソタチツテト";
const wchar_t s_voicedForms[] = L"バビブベボガギグゲゴザジズゼゾダヂヅデド";
const wchar_t s_semiVoicedBases[] = L"ハヒフヘホ";
const wchar_t s_semiVoicedForms[] = L"パピプペポ";
static_assert(sizeof(s_voicedBases) == sizeof(s_voicedForms), "parallel lists");
static_assert(sizeof(s_semiVoicedBases) == sizeof(s_semiVoicedForms), "parallel lists");

const wchar_t s_smallKana[] = L"ぁぃぅぇぉゃゅょっゎゕゖァィゥェォャュョッヮヵヶ";
const wchar_t s_lengthAndRepeatMarks[] = L"ーヽヾ゛゜ゝゞ仝々";
const wchar_t s_punctuationMarks[] = L",.:;、。，．・：；？！";
const wchar_t s_bracketMarks[] = L"\"'()<>[]{}‘’“”（）〔〕［］｛｝〈〉《》「」『』【】";

const wchar_t kHalfVoicedMark = 0xFF9E;
const wchar_t kHalfSemiVoicedMark = 0xFF9F;

// The index of c in a zero-ended table, or -1.
int IndexIn(const wchar_t *pTable, wchar_t c)
{
    if (c == 0)
        return -1;
    for (int i = 0; pTable[i] != 0; ++i)
        if (pTable[i] == c)
            return i;
    return -1;
}

inline bool IsHiraganaUnit(wchar_t c)
{
    // These are the hiragana whose katakana lie exactly 0x60 higher; the hiragana repeat marks lie
    // outside and are not shifted.
    return c >= 0x3041 && c <= 0x3096;
}

// Looks c up in one list and answers the parallel entry of the other, in the
// script of c; 0 when c is absent or no katakana after the hiragana shift.
wchar_t MapKana(wchar_t c, const wchar_t *pFrom, const wchar_t *pTo)
{
    const bool fHiragana = IsHiraganaUnit(c);
    // The lists hold katakana only, so hiragana are looked up shifted and the answer is shifted
    // back. For VoicedBaseOf, が (0x304C) becomes ガ (0x30AC), is found at index 5, and カ (0x30AB)
    // goes back to か (0x304B).
    const wchar_t k = fHiragana ? (wchar_t)(c + 0x60) : c;
    if (k < 0x30A1 || k > 0x30FA)
        return 0;
    const int index = IndexIn(pFrom, k);
    if (index < 0)
        return 0;
    return fHiragana ? (wchar_t)(pTo[index] - 0x60) : pTo[index];
}

} // namespace

wchar_t KString::HalfToFullWidthChar(wchar_t c)
{
    if (c >= 0x21 && c <= 0x7E)
        return (wchar_t)(c + 0xFEE0);
    // The space does not follow the shift above, which would give 0xFF00, so it has a case of its
    // own.
    if (c == 0x20)
        return 0x3000;
    if (c >= 0xFF61 && c <= 0xFF9F)
        return s_halfWidthTable[c - 0xFF61];
    return 0;
}

wchar_t KString::FullToHalfWidthChar(wchar_t c)
{
    if (c >= 0xFF01 && c <= 0xFF5E)
        return (wchar_t)(c - 0xFEE0);
    if (c == 0x3000)
        return 0x20;
    // The table position is the offset from 0xFF61: ア stands at index 16 and gives 0xFF71.
    const int index = IndexIn(s_halfWidthTable, c);
    return index < 0 ? 0 : (wchar_t)(0xFF61 + index);
}

wchar_t KString::HiraganaToKatakana(wchar_t c)
{
    return IsHiraganaUnit(c) ? (wchar_t)(c + 0x60) : c;
}

wchar_t KString::KatakanaToHiragana(wchar_t c)
{
    // The range ends at 0x30F6, so the length mark ー (0x30FC) and the repeat marks come back
    // unchanged.
    return (c >= 0x30A1 && c <= 0x30F6) ? (wchar_t)(c - 0x60) : c;
}

wchar_t KString::VoicedBaseOf(wchar_t c)
{
    return MapKana(c, s_voicedForms, s_voicedBases);
}

wchar_t KString::SemiVoicedBaseOf(wchar_t c)
{
    return MapKana(c, s_semiVoicedForms, s_semiVoicedBases);
}

wchar_t KString::VoicedFormOf(wchar_t c)
{
    return MapKana(c, s_voicedBases, s_voicedForms);
}

wchar_t KString::SemiVoicedFormOf(wchar_t c)
{
    return MapKana(c, s_semiVoicedBases, s_semiVoicedForms);
}

bool KString::IsSmallKana(wchar_t c)
{
    return IndexIn(s_smallKana, c) >= 0;
}

bool KString::IsLengthOrRepeatMark(wchar_t c)
{
    return IndexIn(s_lengthAndRepeatMarks, c) >= 0;
}

bool KString::IsPunctuationMark(wchar_t c)
{
    return IndexIn(s_punctuationMarks, c) >= 0;
}

bool KString::IsBracketMark(wchar_t c)
{
    return IndexIn(s_bracketMarks, c) >= 0;
}

// A half-width kana and the mark after it become one unit: 0xFF76 0xFF9E gives ガ. The write index
// i never passes the read index j, so p[j + 1] is still an original unit when it is tested.
void KString::ToFullWidth()
{
    // Every half-width unit gives at most one unit, so the text is rewritten
    // in place from the front.
    wchar_t *p = m_pBuffer;
    const uint32_t n = m_nLength;
    uint32_t i = 0;
    for (uint32_t j = 0; j < n; ++j)
    {
        const wchar_t full = HalfToFullWidthChar(p[j]);
        // Units without a full-width form are copied before the mark test, so a カ that is already
        // full-width does not merge with a half-width mark behind it.
        if (full == 0)
        {
            p[i++] = p[j];
            continue;
        }
        // This stays 0 when the kana has no voiced form. ア with a voiced mark is then written
        // alone, and the mark becomes ゛ in its own turn.
        wchar_t merged = 0;
        if (j + 1 < n && p[j + 1] == kHalfVoicedMark)
            merged = VoicedFormOf(full);
        else if (j + 1 < n && p[j + 1] == kHalfSemiVoicedMark)
            merged = SemiVoicedFormOf(full);
        if (merged != 0)
        {
            p[i++] = merged;
            ++j;
        }
        else
        {
            p[i++] = full;
        }
    }
    if (p == nullptr)
        return;
    m_nLength = i;
    Terminate();
}

// Works in two passes, because a voiced kana becomes two units and the text may grow. The first
// pass converts in place what stays one unit and counts the rest; the second runs only when that
// count is not 0.
void KString::ToHalfWidth()
{
    wchar_t *p = m_pBuffer;
    const uint32_t n = m_nLength;
    uint32_t nSplit = 0;
    for (uint32_t j = 0; j < n; ++j)
    {
        if (VoicedBaseOf(p[j]) != 0 || SemiVoicedBaseOf(p[j]) != 0)
        {
            ++nSplit;
            continue;
        }
        if (const wchar_t half = FullToHalfWidthChar(p[j]))
            p[j] = half;
    }
    if (nSplit == 0)
        return;

    KString result;
    // The request covers the longest result, one extra unit per counted kana. If it fails, the
    // text keeps the conversions of the first pass and its voiced kana stay full-width.
    if (result.LockBuffer((int)(n + nSplit)) == nullptr)
        return;
    for (uint32_t j = 0; j < n; ++j)
    {
        const wchar_t c = p[j];
        wchar_t base = VoicedBaseOf(c);
        wchar_t mark = kHalfVoicedMark;
        if (base == 0)
        {
            base = SemiVoicedBaseOf(c);
            mark = kHalfSemiVoicedMark;
        }
        // Hiragana such as が were counted too, but their base か has no half-width form, so they
        // are copied unchanged. ガ gives 0xFF76 followed by 0xFF9E.
        const wchar_t halfBase = base != 0 ? FullToHalfWidthChar(base) : 0;
        if (halfBase != 0)
        {
            result.AppendChar(halfBase);
            result.AppendChar(mark);
        }
        else
        {
            result.AppendChar(c);
        }
    }
    *this = result;
}

} // namespace KSystem
