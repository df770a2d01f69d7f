// The font style's GDI description (height, weight, italic, character set
// and the remapped face in the system code page, cut on a character
// boundary) and its way back, and its stream form.
#include "common/kovaragl/kgl_font.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovara/ksys_string.h"
#include "tests/support/kovaragl/font_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace KovaraGL;

namespace {

// Exercises the conversion between a font style and the Win32 LOGFONTA in both directions, and the
// style's binary stream form. Going out, the face name passes through the remap table and is
// converted to system code page bytes, so tests set up that table before asking for a description.
// Coming back, height and weight are turned into size and style bits, and the face text lands in a
// string supplied by the caller. The stream form carries the numbers but not the face.
class FontStyle : public font_test::FontTablesTest
{};

} // namespace

TEST_F(FontStyle, LogFontFromTheStyle)
{
    KGLFont::SetFontRemap(L"Alias", L"Arial");
    struct Case
    {
        KGLFontStyle style;
        LONG nWeight;
        BYTE nItalic;
        const char *pszFace;
    } cases[] = {
        {{0, 16, L"Plain"}, 0, 0, "Plain"},
        {{KGLFontStyle::styleBold, 24, L"Alias"}, 700, 0, "Arial"},
        {{KGLFontStyle::styleItalic | KGLFontStyle::styleNoSmooth, -12, nullptr}, 0, 1, ""},
        {{KGLFontStyle::styleBold | KGLFontStyle::styleItalic, 8, L""}, 700, 1, ""},
        // The runner's code page is Shift-JIS: two bytes per character.
        {{0, 10, L"ＭＳ ゴシック"}, 0, 0, "\x82\x6c\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4e"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszFace);
        LOGFONTA font;
        // Filling the structure with a non-zero pattern first makes a field that GetLogFont fails
        // to write show up in the zero checks below.
        std::memset(&font, 0x5A, sizeof(font));
        c.style.GetLogFont(&font);
        // The height is the style's size with its sign unchanged; -12 stays -12. The way back is
        // not symmetric, as it converts negative heights.
        EXPECT_EQ(c.style.size, font.lfHeight);
        EXPECT_EQ(0, font.lfWidth);
        EXPECT_EQ(0, font.lfEscapement);
        EXPECT_EQ(c.nWeight, font.lfWeight);
        EXPECT_EQ(c.nItalic, font.lfItalic);
        EXPECT_EQ(0, font.lfUnderline);
        EXPECT_EQ(DEFAULT_CHARSET, font.lfCharSet);
        // The quality stays 0 even for the case with styleNoSmooth, so that style bit is not
        // carried in the description.
        EXPECT_EQ(0, font.lfQuality);
        EXPECT_EQ(0, font.lfPitchAndFamily);
        EXPECT_STREQ(c.pszFace, font.lfFaceName);
    }
}

TEST_F(FontStyle, LongFacesAreCutOnACharacterBoundary)
{
    KGLFont::InitializeFontRemap();
    // The face field has 32 bytes including the terminator. Thirty narrow characters and one
    // double-byte character fill 32, and cutting at 31 would leave half a character, so the result
    // is 30.
    const std::wstring w31(31, L'W'), w32(32, L'W'), w30a = std::wstring(30, L'W') + L"あ";
    struct Case
    {
        const wchar_t *pwszFace;
        std::string expected;
    } cases[] = {
        {w31.c_str(), std::string(31, 'W')},
        // The field keeps its terminator.
        {w32.c_str(), std::string(31, 'W')},
        // 32 bytes with the last character double-byte: that character goes.
        {w30a.c_str(), std::string(30, 'W')},
        {L"Default", "\x82\x6c\x82\x72\x20\x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e"},
    };
    for (const Case &c : cases)
    {
        LOGFONTA font;
        KGLFontStyle{0, 10, c.pwszFace}.GetLogFont(&font);
        // The structure was not cleared, so strnlen keeps the read inside the field. A missing
        // terminator gives a 32-byte string and a failed comparison.
        EXPECT_EQ(c.expected, std::string(font.lfFaceName, strnlen(font.lfFaceName, sizeof(font.lfFaceName))));
    }
}

TEST_F(FontStyle, StyleFromALogFont)
{
    struct Case
    {
        LONG nHeight, nWeight;
        BYTE nItalic;
        int32_t size;
        uint32_t styles;
    } cases[] = {
        {20, 0, 0, 20, 0},
        // (36 + 16 x 96) / 72 at 96 dots per inch.
        {-16, 400, 1, 21, KGLFontStyle::styleItalic},
        {12, 699, 0, 12, 0},
        {12, 700, 0, 12, KGLFontStyle::styleBold},
    };
    // A height of -16 gives 1572 / 72 = 21.8, cut to 21, while positive heights pass unchanged.
    // Bold starts at exactly 700, so 699 does not count.
    for (const Case &c : cases)
    {
        LOGFONTA font = {};
        font.lfHeight = c.nHeight;
        font.lfWeight = c.nWeight;
        font.lfItalic = c.nItalic;
        std::strcpy(font.lfFaceName, "Arial");
        KSystem::KString strFace;
        // The style bits start out set, so the check fails if SetLogFont merely adds bits to the
        // old ones.
        KGLFontStyle style = {0xFFFF, 0, nullptr};
        style.SetLogFont(&font, strFace);
        EXPECT_EQ(c.size, style.size) << c.nHeight;
        EXPECT_EQ(c.styles, style.styles) << c.nWeight;
        ASSERT_NE(nullptr, style.face);
        EXPECT_EQ(std::wstring(L"Arial"), style.face);
    }
    // A face field without a terminator is read as its 32 bytes.
    LOGFONTA font = {};
    std::memset(font.lfFaceName, 'Q', sizeof(font.lfFaceName));
    font.lfWeight = 0x7A7A7A7A;
    KSystem::KString strFace;
    KGLFontStyle style;
    style.SetLogFont(&font, strFace);
    EXPECT_EQ(std::wstring(32, L'Q'), std::wstring(strFace.GetBuffer(), strFace.GetLength()));
}

TEST_F(FontStyle, StreamForm)
{
    KSystem::KQueueBuffer queue;
    const KGLFontStyle written = {0x20003, -9, L"Face"};
    ASSERT_EQ(0, written.Write(&queue));
    // Written twice because reading consumes the queue: the first record is compared as raw bytes,
    // the second goes through Read.
    ASSERT_EQ(0, written.Write(&queue));
    uint8_t bytes[12];
    ASSERT_EQ(12u, queue.Read(bytes, sizeof(bytes)));
    // Three little-endian 32-bit words: 0x20003, then -9 as 0xFFFFFFF7, then zero. The face text
    // is not stored, so Read sets the pointer to null.
    const uint8_t expected[12] = {3, 0, 2, 0, 0xF7, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, bytes, 12));
    KGLFontStyle read = {0, 0, L"Other"};
    ASSERT_EQ(0, read.Read(&queue));
    EXPECT_EQ(written.styles, read.styles);
    EXPECT_EQ(written.size, read.size);
    EXPECT_EQ(nullptr, read.face);
    // A short stream leaves the record as it was.
    queue.Write(bytes, 8);
    KGLFontStyle untouched = {7, 8, L"Keep"};
    // Both full records have been consumed, so 8 of the 12 bytes needed are left. Read must check
    // the length before it assigns a field.
    EXPECT_EQ(1, untouched.Read(&queue));
    EXPECT_EQ(7u, untouched.styles);
    EXPECT_EQ(8, untouched.size);
}
