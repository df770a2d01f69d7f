// The style readers and the page building of the form resource manager
// over a form archive made in the test: each reader's records field by
// field (absent, present and unreadable attributes, fallbacks, failures and
// their texts), and a page holding every control kind built into a
// window sprite interface: names, kinds, places, priorities, flags, targets
// of scroll bars, nested pages, the nesting limit and the limit on sprites
// per build.
#include "base/ndescription.h"
#include "legacy/image/ngl_animation.h"
#include "legacy/sprite/nwindow_sprite_interface.h"
#include "legacy/ui/nanimation_sprite.h"
#include "legacy/ui/nbutton_sprite.h"
#include "legacy/ui/ncombo_list_sprite.h"
#include "legacy/ui/nform_resource_manager.h"
#include "legacy/ui/nlist_view_sprite.h"
#include "legacy/ui/nprogress_bar_sprite.h"
#include "legacy/ui/nscroll_bar_sprite.h"
#include "legacy/ui/nstatic_frame_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"
#include "legacy/ui/ntext_edit_sprite.h"
#include "tests/legacy/ui/ui_test_support.h"
#include "tests/support/legacy/form_archive_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using LegacyForm::Bytes;
using LegacyForm::Text;

// A form resource manager whose error reports are kept instead of shown. Tests compare m_errors
// with an exact list, so both the wording and the order of the reports are checked, and an
// unexpected report fails the test as well.
class RecordingManager : public NFormResourceManager
{
public:
    // The text is copied into a std::string, so the entry stays valid after the manager's own
    // buffer is gone.
    void OnError(const char *pszMessage) override { m_errors.push_back(pszMessage); }
    std::vector<std::string> m_errors;
};

// Turns a UTF-8 literal into the narrow encoding of the manager by going through wide characters.
// Expected messages and font faces must pass through it, because the manager's narrow strings are
// not the UTF-8 bytes of this source.
std::string System(const char *utf8)
{
    return std::string(NString(static_cast<const wchar_t *>(NWideString(utf8))));
}

// The styles that the pages and some reader tests name by id. Some refer to others: "vsb" takes
// both arrows from "arrow", and "combo" takes its parts from "edit" and "list". Changing an image
// or attribute here changes sizes expected far below, such as the 28-pixel width of "edit".
const char kStyles[] =
    "<declare_style>"
    "<static_frame id=\"frame\"><image upper_left=\"frm\" upper=\"frm\" upper_right=\"frm\" left=\"frm\" "
    "pane=\"frm\" right=\"frm\" under_left=\"frm\" under=\"frm\" under_right=\"frm\"/></static_frame>"
    "<static_text id=\"label\"><arrange align=\"left\"/><text color=\"16777215\"/></static_text>"
    "<progress_bar id=\"prog\"><arrange type=\"horz\"/><frame left=\"bar\" right=\"bar\" way=\"bar\"/>"
    "<bar left=\"frm\" right=\"frm\" way=\"frm\"/></progress_bar>"
    "<button id=\"ok\"><arrange type=\"button\"/><normal image=\"btn\"/>"
    "<pushed image=\"btn:RECT(0,0,10,10)\"/></button>"
    "<button id=\"arrow\"><arrange/><normal image=\"frm\"/></button>"
    "<scroll_bar id=\"vsb\"><arrange type=\"vert\"/><up_button style=\"arrow\"/><down_button style=\"arrow\"/>"
    "<normal bar=\"th\" column=\"col\"/><focus bar=\"th\"/><tracking bar=\"th\"/><disabled bar=\"th\"/></scroll_bar>"
    "<scroll_bar id=\"hsb\"><arrange type=\"horz\" bar_offset=\"2\"/><up_button/>"
    "<normal bar=\"th\"/><focus bar=\"th\"/><tracking bar=\"th\"/><disabled bar=\"th\"/></scroll_bar>"
    "<edit_text id=\"edit\"><frame left_image=\"frm\" right_image=\"frm\" text_way_image=\"btn\"/>"
    "<caret width=\"1\"/></edit_text>"
    "<list_view id=\"list\"><arrange line_height=\"16\"/><normal back_color=\"0\"/></list_view>"
    "<combo_list id=\"combo\"><arrange type=\"dropdown\"/><edit_text style=\"edit\"/><list_view style=\"list\"/>"
    "</combo_list>"
    "</declare_style>";

// The pages to build. "main" holds good items mixed with ones that must be left out: "far" starts
// at x 500 of a picture 256 wide, "nostyle" names no declared style, and "unknown" is no known
// tag. "self" and "many" contain themselves, to run into the nesting and sprite limits; "huge" and
// "big" go over the picture limits.
const char kPages[] = "<page id=\"main\" bg=\"pic:RECT(0,0,32,16)\" x=\"5\" y=\"6\">"
                      "<image id=\"img\" rsrc=\"pic:RECT(250,0,16,8)\" x=\"1\" y=\"2\"/>"
                      "<image id=\"far\" rsrc=\"pic:RECT(500,0,16,8)\"/>"
                      "<static_frame id=\"sf\" style=\"frame\" width=\"12\" height=\"12\"/>"
                      "<static_text id=\"st\" style=\"label\" text=\"hi\" width=\"40\" height=\"16\"/>"
                      "<progress_bar id=\"pb\" style=\"prog\" width=\"30\"/>"
                      "<button id=\"bt\" style=\"ok\" text=\"go\" group=\"true\" tab_stop=\"false\" x=\"7\" y=\"9\"/>"
                      "<list_view id=\"lv\" style=\"list\" width=\"50\" height=\"48\"/>"
                      "<scroll_bar id=\"lv_VSB\" style=\"vsb\" width=\"48\"/>"
                      "<scroll_bar id=\"lv_HSB\" style=\"hsb\" width=\"40\"/>"
                      "<scroll_bar id=\"st\" style=\"vsb\"/>"
                      "<edit_text id=\"ed\" style=\"edit\" text=\"abc\"/>"
                      "<combo_list id=\"cb\" style=\"combo\" width=\"60\" height=\"50\"/>"
                      "<object id=\"sub\" style=\"inner\"/>"
                      "<button style=\"ok\"/><button style=\"ok\"/>"
                      "<button id=\"nostyle\" style=\"missing\"/>"
                      "<unknown id=\"u\"/>"
                      "</page>"
                      "<page id=\"inner\" width=\"20\" height=\"10\">"
                      "<static_text id=\"in_st\" style=\"label\" width=\"10\" height=\"10\"/></page>"
                      "<page id=\"self\" width=\"1\" height=\"1\"><object style=\"self\"/></page>"
                      "<page id=\"huge\" width=\"16385\" height=\"1\"/>"
                      "<page id=\"big\"><static_text id=\"a\" style=\"label\" width=\"16385\" height=\"1\"/>"
                      "<static_frame id=\"b\" style=\"frame\" width=\"2\" height=\"20000\"/>"
                      "<list_view id=\"c\" style=\"list\" width=\"9000\" height=\"9000\"/>"
                      "<edit_text id=\"d\" style=\"edit\" width=\"16384\" height=\"16384\"/>"
                      "<static_text id=\"e\" style=\"label\" width=\"16384\" height=\"4\"/></page>"
                      "<page id=\"many\" width=\"1\" height=\"1\">"
                      "<object style=\"many\"/><object style=\"many\"/><object style=\"many\"/><object style=\"many\"/>"
                      "<object style=\"many\"/><object style=\"many\"/><object style=\"many\"/><object style=\"many\"/>"
                      "<object style=\"many\"/><object style=\"many\"/></page>";

// Builds the whole archive in memory: one system.inf with the resources, styles and pages, and the
// six pictures it names. The src of each image element must match an entry name below.
Bytes GoldenArchive()
{
    const std::string inf = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><skin><resource>"
                                        "<image id=\"pic\" src=\"pic.qdi\"/><image id=\"th\" src=\"th.qdi\"/>"
                                        "<image id=\"col\" src=\"col.qdi\"/><image id=\"btn\" src=\"btn.qdi\"/>"
                                        "<image id=\"frm\" src=\"frm.qdi\"/><image id=\"bar\" src=\"bar.qdi\"/>"
                                        "</resource>") +
                            kStyles + kPages + "</skin>";
    // The picture sizes are the base of most expected numbers: btn is 20 x 10, frm 4 x 4, bar 4 x
    // 8, th 10 x 10. The last argument of QdiImage shows up in the pixels: pic has 10, and its
    // pixel at x 250 of the top row is later expected to be 10 + 250.
    return LegacyForm::MakeArchive({{"system.inf", Text(inf), QordaArchive::encodingRaw},
                                    {"pic.qdi", LegacyForm::QdiImage(256, 64, 10), QordaArchive::encodingRaw},
                                    {"th.qdi", LegacyForm::QdiImage(10, 10, 20), QordaArchive::encodingRaw},
                                    {"col.qdi", LegacyForm::QdiImage(10, 5, 30), QordaArchive::encodingRaw},
                                    {"btn.qdi", LegacyForm::QdiImage(20, 10, 40), QordaArchive::encodingRaw},
                                    {"frm.qdi", LegacyForm::QdiImage(4, 4, 50), QordaArchive::encodingRaw},
                                    {"bar.qdi", LegacyForm::QdiImage(4, 8, 60), QordaArchive::encodingRaw}});
}

// Loads the test archive into a fresh manager before each test, and keeps alive the XML documents
// that the style readers are given.
class LegacyFormPageTest : public uitest::BoxFontTest
{
protected:
    // The base SetUp runs first so that the fonts are ready before the manager loads. The archive,
    // file and description are locals that end here, while the tests go on asking the manager for
    // pages and images.
    void SetUp() override
    {
        uitest::BoxFontTest::SetUp();
        const Bytes archive = GoldenArchive();
        LegacyQdiFile::ReadFile file(archive);
        NDescription description;
        ASSERT_EQ(0, m_manager.LoadFormResource(&file.file, &description));
        // Reports made while loading are dropped, so each test's list holds only what its own
        // calls caused.
        m_manager.m_errors.clear();
    }
    // A style element of its own XML text.
    const NDescription *Style(const std::string &xml)
    {
        // The returned element lives inside its document, so the document is stored in the fixture
        // until the test ends. It is held by pointer because a growing vector would otherwise move
        // the documents and leave earlier elements dangling.
        m_documents.emplace_back(new NDescription);
        EXPECT_TRUE(uitest::ParseXml(xml, *m_documents.back()));
        return m_documents.back()->GetContentAt(0);
    }
    // Gives the manager's own picture of an image id. Tests compare it by address: an equal
    // pointer shows that a style refers to the loaded picture itself and not to a view or copy.
    // The cast is unchecked, so the id must be one of the images declared in the archive.
    NGL_IMAGE_INFO *Image(const wchar_t *id)
    {
        return static_cast<NGLAnimation *>(m_manager.GetResource(id))->GetImageInfo();
    }
    RecordingManager m_manager;
    std::vector<std::unique_ptr<NDescription>> m_documents;
};

TEST_F(LegacyFormPageTest, TextFontAndListStyles)
{
    // One record is reused for every reading below, so a reader that left a field untouched would
    // show the value of the case before. For example, the case expecting arrange 0 comes right
    // after one that sets 3.
    NGL_TEXT_STYLE t;
    // No children: left, 16-pixel lines, the 640 x 480 rectangle, height 16,
    // an empty face, no shadow, no border.
    EXPECT_EQ(0, nglReadTextStyle(&t, Style("<s/>")));
    EXPECT_EQ(0, t.m_nArrange);
    EXPECT_EQ(16, t.m_nLineHeight);
    // The rectangle's edges are inclusive: 640 pixels from 0 end at 639, and 480 lines end at 479.
    EXPECT_EQ(639, t.m_rect.right);
    EXPECT_EQ(479, t.m_rect.bottom);
    EXPECT_EQ(16, t.m_font.lfHeight);
    EXPECT_EQ(1, t.m_font.lfCharSet);
    EXPECT_EQ('\0', t.m_font.lfFaceName[0]);
    EXPECT_EQ(256, t.m_nShadowTransparency);
    EXPECT_EQ(256, t.m_nBorderTransparency);
    EXPECT_EQ(0u, t.m_dwFlags);
    struct Case
    {
        const char *xml;
        std::function<void(const NGL_TEXT_STYLE &)> check;
    };
    // Each row gives an element and checks just the fields it is about. Together they separate
    // three situations that have different results: the child element missing, the child present
    // without the attribute, and the attribute present but unreadable.
    const Case cases[] = {
        {"<s><arrange align=\"Center\" line_height=\"x\" left=\"3\" width=\"100\" indent=\"2\" pitch=\"9\"/></s>",
         [](const NGL_TEXT_STYLE &s) {
             // Alignment names are matched by case. "Center" is not recognised and gives 4, while
             // "center" in the next row gives 3 and a missing attribute gives 0.
             EXPECT_EQ(4, s.m_nArrange);
             // The line height "x" cannot be read as a number and falls back to the same 16 that a
             // missing one gives.
             EXPECT_EQ(16, s.m_nLineHeight);
             EXPECT_EQ(2, s.m_nIndent);
             EXPECT_EQ(9, s.m_nPitch);
             EXPECT_EQ(3, s.m_rect.left);
             // The right edge comes from left and width: 3 + 100 - 1 = 102. No height is given, so
             // the bottom stays at 479.
             EXPECT_EQ(102, s.m_rect.right);
             EXPECT_EQ(479, s.m_rect.bottom);
         }},
        {"<s><arrange align=\"center\"/></s>", [](const NGL_TEXT_STYLE &s) { EXPECT_EQ(3, s.m_nArrange); }},
        {"<s><arrange/></s>", [](const NGL_TEXT_STYLE &s) { EXPECT_EQ(0, s.m_nArrange); }},
        {"<s><shadow/></s>",
         [](const NGL_TEXT_STYLE &s) {
             // An empty shadow element already moves the shadow by one pixel each way, but its
             // transparency stays at 256, the value used when there is no shadow element at all.
             EXPECT_EQ(1, s.m_xShadow);
             EXPECT_EQ(1, s.m_yShadow);
             EXPECT_EQ(0u, s.m_rgbShadow);
             EXPECT_EQ(256, s.m_nShadowTransparency);
         }},
        {"<s><shadow x=\"-2\" color=\"255\" transparency=\"10\"/><border color=\"7\"/>"
         "<text color=\"65280\" transparency=\"x\"/></s>",
         [](const NGL_TEXT_STYLE &s) {
             EXPECT_EQ(-2, s.m_xShadow);
             EXPECT_EQ(255u, s.m_rgbShadow);
             EXPECT_EQ(10, s.m_nShadowTransparency);
             EXPECT_EQ(1u, s.m_dwFlags);
             EXPECT_EQ(7u, s.m_rgbBorder);
             EXPECT_EQ(256, s.m_nBorderTransparency);
             EXPECT_EQ(0xFF00u, s.m_rgbText);
             // An unreadable text transparency becomes 0, unlike the border's missing one just
             // above, which becomes 256.
             EXPECT_EQ(0, s.m_nTextTransparency);
         }},
        {"<s><font size=\"20\" bold=\"true\" italic=\"TRUE\"/></s>",
         [](const NGL_TEXT_STYLE &s) {
             EXPECT_EQ(20, s.m_font.lfHeight);
             EXPECT_EQ(700, s.m_font.lfWeight);
             // Only the lower-case "true" counts, so "TRUE" leaves italic off while bold gives the
             // weight 700.
             EXPECT_EQ(0, s.m_font.lfItalic);
             // A font element without a face gets a default face. Without any font element the
             // face stays empty, as checked at the top of the test.
             EXPECT_NE('\0', s.m_font.lfFaceName[0]);
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(0, nglReadTextStyle(&t, Style(c.xml)));
        c.check(t);
    }
    // A font element: the face as written (no list resolution), cut to 31
    // bytes.
    LOGFONTA font;
    nglReadFontStyle(&font, Style("<f face=\"a;b\" italic=\"true\"/>"));
    EXPECT_STREQ("a;b", font.lfFaceName);
    EXPECT_EQ(16, font.lfHeight);
    EXPECT_EQ(1, font.lfItalic);
    EXPECT_EQ(0, font.lfWeight);
    nglReadFontStyle(&font, Style("<f/>"));
    EXPECT_EQ(System("ＭＳ Ｐゴシック"), std::string(font.lfFaceName));
    nglReadFontStyle(&font, Style("<f face=\"abcdefghijklmnopqrstuvwxyz0123456789\"/>"));
    // The name given has 36 characters. lfFaceName holds 32 bytes, so 31 are kept and the last one
    // is left for the terminating zero.
    EXPECT_EQ(31u, std::strlen(font.lfFaceName));

    // List views: "normal" serves every state; without it the reading fails.
    NGL_LIST_VIEW_STYLE list;
    EXPECT_EQ(1, nglReadListViewStyle(&list, Style("<l><focus/></l>")));
    EXPECT_EQ(0, nglReadListViewStyle(&list, Style("<l><normal back_color=\"5\"/><pushed back_color=\"9\"/></l>")));
    EXPECT_EQ(0u, list.m_dwFlags);
    // The line height is 0 when there is no arrange element, but 16 when there is one without a
    // line_height, as the next reading shows.
    EXPECT_EQ(0, list.m_nLineHeight);
    // Index 2 is the pushed state, the only one with its own element here. The other three take
    // the back colour 5 of "normal".
    const uint32_t backs[4] = {5, 5, 9, 5};
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(backs[s], list.m_lineStyle[s].m_rgbBack) << s;
    EXPECT_EQ(0, nglReadListViewStyle(&list, Style("<l><arrange type=\"sel_multiple\"/><normal/></l>")));
    EXPECT_EQ(1u, list.m_dwFlags);
    EXPECT_EQ(16, list.m_nLineHeight);
}

TEST_F(LegacyFormPageTest, ButtonFramesProgressBarsAndEdits)
{
    // Storage for cropped pictures. An image named whole is pointed to directly, while one with a
    // RECT gets a view in this array and the style points into it. The array must therefore
    // outlive every use of the style, and a later reading with the same array may overwrite the
    // views of an earlier one.
    NGL_IMAGE_INFO views[NFormResourceManager::kScrollBarViews] = {};
    NGL_BUTTON_STYLE b;
    // Only "normal": every state takes its image and text style.
    ASSERT_EQ(0, m_manager.ReadButtonStyle(b, Style("<b><normal image=\"btn\"><shadow/></normal></b>"), views));
    EXPECT_EQ(0, b.m_nType);
    // Indexes 0 to 6 are the button's states. Index 7 holds the mask and takes no fallback, so it
    // is left out of this loop.
    for (int s = 0; s < 7; ++s)
    {
        EXPECT_EQ(Image(L"btn"), b.m_pImage[s]) << s;
        EXPECT_EQ(1, b.m_textStyle[s].m_xShadow) << s;
    }
    EXPECT_EQ(20, b.m_nWidth);
    EXPECT_EQ(10, b.m_nHeight);
    // "normal" and "pushed": the pushed image serves its three fallbacks; a
    // failing "focus" gives a null image and a zero text style.
    ASSERT_EQ(0, m_manager.ReadButtonStyle(b,
                                           Style("<b><arrange type=\"check\"/><normal image=\"frm\"/>"
                                                 "<pushed image=\"btn:RECT(0,0,30,12)\"/><focus image=\"none\"/>"
                                                 "<mask image=\"th\" rect=\"true\"/></b>"),
                                           views));
    EXPECT_EQ(3, b.m_nType);
    // Index 1 is focus. Its element exists but names an unknown image, and this does not fall back
    // to "normal": the image is null and the text style is all zero, even the line height that an
    // empty style would set to 16. The reading as a whole still succeeds.
    EXPECT_EQ(nullptr, b.m_pImage[1]);
    EXPECT_EQ(0, b.m_textStyle[1].m_nLineHeight);
    EXPECT_EQ(0, b.m_textStyle[1].m_nShadowTransparency);
    EXPECT_EQ(&views[2], b.m_pImage[2]);
    // The rectangle asks for 30 x 12 of a 20 x 10 picture and is cut to what exists, so the view
    // is 20 wide.
    EXPECT_EQ(20, views[2].width);
    // States 3, 5 and 6 fall back to the pushed image, but each gets a view in its own slot
    // instead of sharing views[2]. State 4 falls back to "normal" instead.
    for (int s : {3, 5, 6})
        EXPECT_EQ(&views[s], b.m_pImage[s]) << s;
    EXPECT_EQ(Image(L"frm"), b.m_pImage[4]);
    EXPECT_EQ(Image(L"th"), b.m_pImage[7]);
    EXPECT_EQ(1u, b.m_dwFlags);
    // The size is not that of the normal image, which is only 4 x 4, but that of the larger pushed
    // view.
    EXPECT_EQ(20, b.m_nWidth);
    EXPECT_EQ(10, b.m_nHeight);
    ASSERT_EQ(0, m_manager.ReadButtonStyle(b, Style("<b><arrange type=\"x\"/></b>"), views));
    // An unknown type name gives 4, while a missing arrange element gave 0 in the first reading.
    // Having no "normal" element does not fail a button.
    EXPECT_EQ(4, b.m_nType);

    NGL_FRAME_PIECES pieces;
    EXPECT_EQ(1, m_manager.ReadFramePieces(pieces, Style("<f/>"), views));
    // Once the image tag is there, a piece that is not named or not found is simply null. Pieces
    // are numbered row by row from the upper left, so "pane" is number 4.
    ASSERT_EQ(0, m_manager.ReadFramePieces(pieces, Style("<f><image pane=\"frm\" under=\"none\"/></f>"), views));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(i == 4 ? Image(L"frm") : nullptr, pieces.m_pPiece[i]) << i;

    NGL_PROGRESS_BAR_STYLE p;
    EXPECT_EQ(1, m_manager.ReadProgressBarStyle(p, Style("<p/>"), views));
    EXPECT_EQ(
        1, m_manager.ReadProgressBarStyle(p, Style("<p><frame left=\"bar\" right=\"bar\" way=\"bar\"/></p>"), views));
    // An end piece that cannot be found fails the bar without a report, so the list at the end of
    // this test has no entry for this reading.
    EXPECT_EQ(1, m_manager.ReadProgressBarStyle(
                     p, Style("<p><frame left=\"bar\" right=\"none\" way=\"bar\"/><bar/></p>"), views));
    ASSERT_EQ(0, m_manager.ReadProgressBarStyle(p,
                                                Style("<p><arrange bar_x=\"2\"/><frame left=\"bar\" right=\"frm\" "
                                                      "way=\"bar\"/><bar left=\"frm\" right=\"frm\" way=\"frm\"/></p>"),
                                                views));
    EXPECT_EQ(1, p.m_bHorizontal);
    EXPECT_EQ(2, p.m_xBar);
    // Horizontal, the three frame pieces add up in width: left 4, way 4 and right 4 make 12. The
    // height is that of the tallest piece, 8.
    EXPECT_EQ(12, p.m_nWidth);
    EXPECT_EQ(8, p.m_nHeight);
    ASSERT_EQ(0, m_manager.ReadProgressBarStyle(p,
                                                Style("<p><frame left=\"bar\" right=\"frm\" way=\"bar\"/>"
                                                      "<bar left=\"frm\" right=\"frm\" way=\"frm\"/></p>"),
                                                views));
    // Without an arrange element the bar is vertical, though an arrange element without a type
    // gave a horizontal one above. The heights now add up, 8 + 8 + 4 = 20, and the width is that
    // of the widest piece, 4.
    EXPECT_EQ(0, p.m_bHorizontal);
    EXPECT_EQ(4, p.m_nWidth);
    EXPECT_EQ(20, p.m_nHeight);

    NGL_TEXT_EDIT_STYLE e;
    EXPECT_EQ(1, m_manager.ReadEditTextStyle(e, Style("<e/>"), views));
    ASSERT_EQ(0, m_manager.ReadEditTextStyle(e,
                                             Style("<e><arrange type=\"multiline\"/><frame left_image=\"frm\" "
                                                   "right_image=\"frm\" text_way_image=\"btn\"/><caret width=\"2\"/>"
                                                   "<ime_font size=\"12\"/><edit top=\"1\" color=\"9\"/></e>"),
                                             views));
    EXPECT_EQ(1, e.m_nType);
    // The width is both ends and one way piece, 4 + 20 + 4 = 28, and the height 10 comes from the
    // way image. The text's bottom, 9, is the last row of that height.
    EXPECT_EQ(28, e.m_nWidth);
    EXPECT_EQ(10, e.m_nHeight);
    EXPECT_EQ(1, e.m_nTextTop);
    EXPECT_EQ(9, e.m_nTextBottom);
    EXPECT_EQ(2, e.m_nCaretWidth);
    EXPECT_EQ(500, e.m_nBlinkInterval);
    EXPECT_EQ(500u, e.m_rgbCaret);
    EXPECT_EQ(9u, e.m_rgbText);
    // No "font" element: the text's font stays zero.
    EXPECT_EQ(0, e.m_font.lfHeight);
    EXPECT_EQ(1, e.m_bImeFont);
    EXPECT_EQ(12, e.m_imeFont.lfHeight);
    ASSERT_EQ(0, m_manager.ReadEditTextStyle(e, Style("<e><frame left_image=\"frm\"/></e>"), views));
    // With the right and way images missing the reading still succeeds, but the left image alone
    // does not count: the width is 1 and not 4.
    EXPECT_EQ(1, e.m_nWidth);
    EXPECT_EQ(0, e.m_nTextBottom);
    EXPECT_EQ(0u, e.m_rgbCaret);
    EXPECT_EQ(0, e.m_bImeFont);
    // The list is exact, so it also shows that the unknown images "none" used above were passed
    // over without a report.
    EXPECT_EQ((std::vector<std::string>{System("static_frame スタイル : image タグが見つかりません。"),
                                        System("progress_bar スタイル : frame タグが見つかりません。"),
                                        System("progress_bar スタイル : bar タグが見つかりません。"),
                                        System("edit_text スタイル : frame タグが見つかりません。")}),
              m_manager.m_errors);
}

TEST_F(LegacyFormPageTest, ScrollBarAndComboListStyles)
{
    // Sized for a combo list, the larger user. The same array serves the plain scroll bar readings
    // first.
    NGL_IMAGE_INFO views[NFormResourceManager::kComboListViews] = {};
    NGL_SCROLL_BAR_STYLE r;
    // The four thumb states, shared by the scroll bars and by the combo list's own scroll bar.
    // Only the focus thumb is cropped, so only it needs a view slot.
    const char kStates[] = "<normal bar=\"th\" column=\"col\" progress=\"btn\"/><focus bar=\"th:RECT(0,0,4,4)\"/>"
                           "<tracking bar=\"th\"/><disabled bar=\"th\"/>";
    // An up button naming no style and without children is of type 5; a
    // missing down button stays zero; the bar place follows the up button.
    ASSERT_EQ(0,
              m_manager.ReadScrollBarStyle(
                  r, Style(std::string("<s><up_button style=\"none\"/><track top=\"3\"/>") + kStates + "</s>"), views));
    EXPECT_EQ(0, r.m_bHorizontal);
    EXPECT_EQ(NButtonSprite::typeNone, r.m_upButton.m_nType);
    EXPECT_EQ(0, r.m_downButton.m_nType);
    EXPECT_EQ(3, r.m_rcTrack.top);
    EXPECT_EQ(Image(L"th"), r.m_pThumb[0]);
    // The cropped focus thumb has a fixed slot in the views. Moving the reader's slots means
    // changing this number and the one in the combo list check below.
    EXPECT_EQ(&views[19], r.m_pThumb[1]);
    EXPECT_EQ(Image(L"col"), r.m_pColumn[0]);
    EXPECT_EQ(Image(L"btn"), r.m_pProgress[0]);
    // Column images do not fall back to "normal": a state that names none has none.
    EXPECT_EQ(nullptr, r.m_pColumn[1]);
    EXPECT_EQ(10, r.m_nWidth);
    EXPECT_EQ(10, r.m_nHeight);
    EXPECT_EQ(0, r.m_yBar);
    // Arrows of a style and of their own children; a horizontal bar.
    ASSERT_EQ(0, m_manager.ReadScrollBarStyle(
                     r,
                     Style(std::string("<s><arrange type=\"horz\" bar_offset=\"4\"/><up_button style=\"ok\"/>"
                                       "<down_button><normal image=\"frm\"/></down_button>") +
                           kStates + "</s>"),
                     views));
    EXPECT_EQ(1, r.m_bHorizontal);
    EXPECT_EQ(NButtonSprite::typePush, r.m_upButton.m_nType);
    EXPECT_EQ(Image(L"btn"), r.m_upButton.m_pImage[0]);
    EXPECT_EQ(Image(L"frm"), r.m_downButton.m_pImage[0]);
    EXPECT_EQ(20, r.m_nWidth);
    // The bar starts where the up button ends, and that button uses the 20-pixel-wide btn image.
    // The bar offset goes to the other axis. In the vertical bar above, the up button had no
    // image, so the bar started at 0.
    EXPECT_EQ(20, r.m_xBar);
    EXPECT_EQ(4, r.m_yBar);
    // The thumb states are required, and so is each thumb image.
    EXPECT_EQ(1, m_manager.ReadScrollBarStyle(r, Style("<s><normal bar=\"th\"/><focus bar=\"th\"/></s>"), views));
    // Here too the tracking state is missing, but the bad thumb of "normal" is met first and is
    // the one reported.
    EXPECT_EQ(1, m_manager.ReadScrollBarStyle(r, Style("<s><normal bar=\"gone\"/></s>"), views));
    EXPECT_EQ((std::vector<std::string>{System("scroll_bar スタイル : tracking タグが見つかりません。"),
                                        System("scroll_bar スタイル : gone つまみ画像の指定が不正です。")}),
              m_manager.m_errors);

    NGL_COMBO_LIST_STYLE c;
    ASSERT_EQ(0, m_manager.ReadComboListStyle(c, Style("<c/>"), views));
    EXPECT_EQ(0, c.m_nType);
    // No part is required: a combo list without any reads well and has no part flags. Without an
    // arrange element the type is 0, while an empty arrange element gives 2 below.
    EXPECT_EQ(0u, c.m_dwFlags);
    ASSERT_EQ(0, m_manager.ReadComboListStyle(
                     c,
                     Style(std::string("<c><arrange/><edit_text style=\"edit\"/><drop_button style=\"ok\"/>"
                                       "<list_view><normal/></list_view><list_frame style=\"frame\"/>"
                                       "<list_scroll>") +
                           kStates + "</list_scroll></c>"),
                     views));
    EXPECT_EQ(2, c.m_nType);
    // All five part bits are set: edit, button, list, frame and scroll bar.
    EXPECT_EQ(0x1Fu, c.m_dwFlags);
    EXPECT_EQ(28, c.m_edit.m_nWidth);
    EXPECT_EQ(Image(L"btn"), c.m_button.m_pImage[0]);
    EXPECT_EQ(Image(L"frm"), c.m_frame.m_pPiece[0]);
    // Each part has its own block of kComboPartViews slots, so that the parts cannot overwrite
    // each other's views. The scroll bar's is the fifth block, and inside it the focus thumb keeps
    // slot 19 as in a bar read alone.
    EXPECT_EQ(&views[4 * NFormResourceManager::kComboPartViews + 19], c.m_scrollBar.m_pThumb[1]);
    // A part may be absent, but one that is present and cannot be read fails the whole combo list.
    // This list view has no "normal".
    EXPECT_EQ(1, m_manager.ReadComboListStyle(c, Style("<c><list_view/></c>"), views));
}

TEST_F(LegacyFormPageTest, PageOfEveryKind)
{
    NWindowSpriteInterface root;
    NDescription *page = m_manager.GetPage(L"main");
    ASSERT_NE(nullptr, page);
    // InitPage prepares the page's own sprite and must succeed before CreateChildren adds the
    // items to it. The other page tests keep the same order.
    ASSERT_EQ(0, m_manager.InitPage(&root, page));
    ASSERT_EQ(0, m_manager.CreateChildren(&root, page));
    EXPECT_TRUE(root.GetName() == L"main");
    EXPECT_EQ(&m_manager, root.GetFormManager());
    // The page picture is a copy of the whole image; "ID_BG" shows the
    // rectangle, behind everything.
    EXPECT_EQ(256, root.GetWidth());
    EXPECT_EQ(64, root.GetHeight());
    EXPECT_FALSE(root.GetClearBackground());
    EXPECT_EQ(5, root.GetPosition().x);
    EXPECT_EQ(6, root.GetPosition().y);
    // Children are kept in order of priority. The background has the largest int32 value, so it is
    // the last child.
    NSprite *last = root.GetChild(static_cast<int32_t>(root.GetChildCount()) - 1);
    NAnimationSprite *bg = dynamic_cast<NAnimationSprite *>(last);
    ASSERT_NE(nullptr, bg);
    EXPECT_TRUE(bg->GetName() == L"ID_BG");
    EXPECT_EQ(0x7FFFFFFF, bg->GetPriority());
    EXPECT_EQ(32, bg->GetWidth());
    EXPECT_EQ(16, bg->GetHeight());

    // The controls in order, 16 apart.
    const struct
    {
        const wchar_t *name;
        const NSLRuntimeClass *kind;
    } expected[] = {{L"img", &NAnimationSprite::m_RuntimeClass},    {L"sf", &NStaticFrameSprite::m_RuntimeClass},
                    {L"st", &NStaticTextSprite::m_RuntimeClass},    {L"pb", &NProgressBarSprite::m_RuntimeClass},
                    {L"bt", &NButtonSprite::m_RuntimeClass},        {L"lv", &NListViewSprite::m_RuntimeClass},
                    {L"lv_VSB", &NScrollBarSprite::m_RuntimeClass}, {L"lv_HSB", &NScrollBarSprite::m_RuntimeClass},
                    {L"st", &NScrollBarSprite::m_RuntimeClass},     {L"ed", &NTextEditSprite::m_RuntimeClass},
                    {L"cb", &NComboListSprite::m_RuntimeClass},     {L"sub", &NSpriteInterface::m_RuntimeClass},
                    {L"", &NButtonSprite::m_RuntimeClass},          {L"", &NButtonSprite::m_RuntimeClass}};
    // The one extra child is "ID_BG". The items "far", "nostyle" and "unknown" have no sprite.
    ASSERT_EQ(std::size(expected) + 1, root.GetChildCount());
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        NSpriteInterface *child = NSpriteInterface::AsInterface(root.GetChild(static_cast<int32_t>(i)));
        ASSERT_NE(nullptr, child) << i;
        EXPECT_TRUE(child->GetName() == expected[i].name) << i;
        EXPECT_TRUE(child->IsKindOf(expected[i].kind)) << i;
        // A left-out item uses up no step: "far" comes second in the page, yet the "sf" after it
        // has priority 16 and not 32.
        EXPECT_EQ(static_cast<int32_t>(16 * i), child->GetPriority()) << i;
        EXPECT_TRUE(child->IsVisible()) << i;
    }
    // The image item: a 6-pixel view copy of x 250 on, at (1, 2).
    NAnimationSprite *img = dynamic_cast<NAnimationSprite *>(root.GetChild(0));
    EXPECT_EQ(6, img->GetWidth());
    EXPECT_EQ(8, img->GetHeight());
    EXPECT_EQ(10u + 250u, img->GetPixel(0, 0) & 0xFFFFFF);
    EXPECT_EQ(1, img->GetPosition().x);
    EXPECT_EQ(2, img->GetPosition().y);
    // Flags and places of the button; sizes of the others.
    NSpriteInterface *bt = root.FindChildByName(L"bt");
    // The mask keeps the two lowest flags. The group attribute sets the group start, and tab_stop
    // "false" leaves the other bit clear.
    EXPECT_EQ(NSpriteInterface::basicGroupStart, bt->GetBasicFlags() & 3);
    EXPECT_EQ(7, bt->GetPosition().x);
    EXPECT_EQ(12, root.FindChildByName(L"sf")->GetWidth());
    // 30 asked: head and tail of 4 and whole repeats of 4 between them.
    EXPECT_EQ(28, root.FindChildByName(L"pb")->GetWidth());
    EXPECT_EQ(8, root.FindChildByName(L"pb")->GetHeight());
    // The page gives no width for the edit, so it has the width of its style.
    EXPECT_EQ(28, root.FindChildByName(L"ed")->GetWidth());
    EXPECT_TRUE(root.FindChildByName(L"ed")->GetText() == L"abc");
    EXPECT_EQ(60, root.FindChildByName(L"cb")->GetWidth());
    // Scroll bars attach to their targets: "_VSB", "_HSB" and a plain id.
    NSpriteInterface *lv = root.FindChildByName(L"lv");
    auto *vsb = dynamic_cast<NScrollBarSprite *>(root.FindChildByName(L"lv_VSB"));
    auto *hsb = dynamic_cast<NScrollBarSprite *>(root.FindChildByName(L"lv_HSB"));
    // Taken by its index because two children are called "st", the static text at 2 and this
    // scroll bar at 8; a search by name could not tell them apart.
    auto *plain = dynamic_cast<NScrollBarSprite *>(root.GetChild(8));
    ASSERT_TRUE(vsb != nullptr && hsb != nullptr && plain != nullptr);
    EXPECT_EQ(lv, vsb->GetTarget());
    // The width attribute of a scroll bar is its length along its own direction, so for a vertical
    // bar it becomes the height.
    EXPECT_EQ(48, vsb->GetHeight());
    EXPECT_EQ(lv, hsb->GetTarget());
    EXPECT_EQ(40, hsb->GetWidth());
    EXPECT_EQ(root.GetChild(2), plain->GetTarget());
    // The nested page keeps its control; nesting is back at rest.
    NSpriteInterface *sub = root.FindChildByName(L"sub");
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ(20, sub->GetWidth());
    EXPECT_NE(nullptr, sub->FindChildByName(L"in_st"));
    // Two reports in page order. The unknown tag is skipped without one.
    EXPECT_EQ((std::vector<std::string>{System("image タグ : pic:RECT(500,0,16,8) 矩形が画像サイズを超えています。"),
                                        System("button : missing スタイルが見つかりません。")}),
              m_manager.m_errors);
}

// Pictures above 16384 pixels a side or 2^28 bytes: the page is refused,
// each control reported and left out, the others built.
TEST_F(LegacyFormPageTest, PicturesHeldToTheirLimits)
{
    NSpriteInterface huge;
    // The page is one pixel too wide, 16385 against 16384, and InitPage itself refuses it.
    EXPECT_EQ(1, m_manager.InitPage(&huge, m_manager.GetPage(L"huge")));
    ASSERT_EQ(1u, m_manager.m_errors.size());
    m_manager.m_errors.clear();
    NSpriteInterface root;
    NDescription *page = m_manager.GetPage(L"big");
    ASSERT_EQ(0, m_manager.InitPage(&root, page));
    ASSERT_EQ(0, m_manager.CreateChildren(&root, page));
    // Only "e" is within both limits. "a" and "b" are too long on one side. "c" is short enough on
    // both sides, but its 81,000,000 pixels at 4 bytes make 324,000,000 bytes, above 2^28 =
    // 268,435,456.
    ASSERT_EQ(1u, root.GetChildCount());
    EXPECT_TRUE(NSpriteInterface::AsInterface(root.GetChild(0))->GetName() == L"e");
    ASSERT_EQ(4u, m_manager.m_errors.size());
    // The reports name the kind and the style but not the control's id, so each oversized control
    // is of a different kind and can be counted by the start of its message. Since "e" shares the
    // style of "a", a count of 1 also shows that "e" was not reported.
    for (const char *kind : {"static_text : label ", "static_frame : frame ", "list_view : list ", "edit_text : edit "})
        EXPECT_EQ(1, std::count_if(m_manager.m_errors.begin(), m_manager.m_errors.end(),
                                   [kind](const std::string &e) { return e.rfind(kind, 0) == 0; }))
            << kind;
}

// Counts the interfaces of a tree.
size_t CountTree(NSpriteServer &server)
{
    // The server passed in is not counted, only what lies below it. Children that are not servers
    // themselves, such as plain sprites, are passed over.
    size_t n = 0;
    for (uint32_t i = 0; i < server.GetChildCount(); ++i)
        if (NSpriteServer *child = dynamic_cast<NSpriteServer *>(server.GetChild(static_cast<int32_t>(i))))
            n += 1 + CountTree(*child);
    return n;
}

TEST_F(LegacyFormPageTest, NestingAndSpriteLimits)
{
    // A page naming itself stops at depth 16; what was built stays.
    NSpriteInterface root;
    NDescription *self = m_manager.GetPage(L"self");
    ASSERT_EQ(0, m_manager.InitPage(&root, self));
    ASSERT_EQ(0, m_manager.CreateChildren(&root, self));
    // The root is not among the 16. Each level holds one object, so the nesting limit is met, and
    // reported, once.
    EXPECT_EQ(16u, CountTree(root));
    EXPECT_EQ((std::vector<std::string>{System("object : ネスト回数が１６回を超えました。")}), m_manager.m_errors);
    m_manager.m_errors.clear();
    // Ten objects naming their own page would make 10^16 interfaces: one
    // build stops at 4096, each left-out item reported once, and the next
    // build counts afresh.
    for (int round = 0; round < 2; ++round)
    {
        NSpriteInterface many;
        NDescription *page = m_manager.GetPage(L"many");
        ASSERT_EQ(0, m_manager.InitPage(&many, page));
        ASSERT_EQ(0, m_manager.CreateChildren(&many, page));
        EXPECT_EQ(static_cast<size_t>(NFormResourceManager::kMaxBuildSprites), CountTree(many));
        const size_t limited = static_cast<size_t>(std::count(m_manager.m_errors.begin(), m_manager.m_errors.end(),
                                                              System("object : 部品数が上限を超えました。")));
        EXPECT_GE(limited, 1u);
        // When the limit is reached, at most 16 nested pages are still being built, and each has
        // ten items at most to leave out. More reports than 160 would mean that the build went on
        // into new pages.
        EXPECT_LE(limited, 16u * 10u);
        const size_t nested = static_cast<size_t>(std::count(m_manager.m_errors.begin(), m_manager.m_errors.end(),
                                                             System("object : ネスト回数が１６回を超えました。")));
        // Both limits are met in one build, as the first objects go down to the nesting limit
        // before the sprites run out. The sum leaves no room for any other report.
        EXPECT_EQ(m_manager.m_errors.size(), limited + nested);
        m_manager.m_errors.clear();
    }
}

} // namespace
