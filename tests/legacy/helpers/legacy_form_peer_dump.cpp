// The form style readers for the host peer (legacy_form_peer.py):
//   legacy_form_peer_dump OUT_DIR
// loads a form archive made here (its resources of known sizes and a
// "system.inf" of many styles), writes that text (system.inf) and the
// resource sizes (resources.txt), and reads every style with the reader of
// its tag into records.txt: per style "style ID TAG", "result=R", the
// record's fields as "key=value" lines (images as WxH or null, face names
// as hexadecimal system code page bytes) and each diagnostic as "error=HEX".
// Then it builds the page "main" into a sprite interface and writes its tree
// (page.txt: per sprite "sprite PATH NAME CLASS X Y PRIORITY FLAGS VISIBLE W
// H", nested pages' children under their path) and its composed picture
// (page.raw: 32-bit pixels, top row first, after "W H\n"), and the same
// page built and composed again under each processor form F of the
// coverage kernels (page_F.raw). The page's text
// controls draw with the box font of the UI tests, the list view "lv" given
// lines before the composition; texts.txt holds the processor forms
// ("forms F..."), the list's column widths ("columns") and
// cells ("cells", per line each cell's codes in hexadecimal) and, per
// top-level static text and button with a text, "text NAME", the glyphs of
// its layout in its own picture ("glyph X Y W H" and the coverages) and
// "end".
#include "base/ndescription.h"
#include "legacy/ui/nbutton_sprite.h"
#include "legacy/ui/ncombo_list_sprite.h"
#include "legacy/sprite/nsprite_interface.h"
#include "legacy/ui/nform_resource_manager.h"
#include "legacy/ui/nlist_view_sprite.h"
#include "legacy/ui/nprogress_bar_sprite.h"
#include "legacy/ui/nscroll_bar_sprite.h"
#include "legacy/ui/nstatic_frame_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"
#include "legacy/ui/ntext_edit_sprite.h"
#include "tests/legacy/helpers/styled_text_peer_dump.h"
#include "tests/legacy/ui/ui_box_font.h"
#include "tests/support/legacy/form_archive_helpers.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The sizes matter to the rectangles in the styles and pages below: "pic" is 256 wide, so
// RECT(250,0,16,8) reaches 10 pixels past its right edge, and "btn" is 20x10, so RECT(0,0,30,12)
// is larger than the whole image. main builds both the archive and resources.txt from this table,
// so a change here reaches both.
const struct
{
    const char *id;
    int32_t width;
    int32_t height;
} kResources[] = {{"pic", 256, 64}, {"th", 10, 12}, {"col", 6, 5}, {"btn", 20, 10}, {"frm", 4, 4}, {"bar", 3, 8}};

// One long literal that main places inside declare_style; Dump meets the styles in this order,
// which fixes the order of the records. Styles refer to each other by id (c_all takes e_full,
// b_normal, f_some and s_vert), so renaming one changes the records of others. The image "gone"
// and the style "nothing" are declared nowhere, and values such as "x" stand where other styles
// put a number, so the records also cover how the readers treat those.
const char kStyles[] =
    // Text styles.
    "<static_text id=\"t_empty\"/>"
    "<static_text id=\"t_arrange\"><arrange align=\"Center\" line_height=\"x\" left=\"3\" top=\"12H\" width=\"100\" "
    "indent=\"-2\" pitch=\"9\"/></static_text>"
    "<static_text id=\"t_center\"><arrange align=\"center\" height=\"20\"/><shadow/></static_text>"
    "<static_text id=\"t_right\"><arrange align=\"right\"/><shadow x=\"-3\" color=\"255\" transparency=\"7\"/>"
    "<border color=\"12\"/><text color=\"65280\" transparency=\"x\"/><font size=\"20\" bold=\"true\" "
    "italic=\"TRUE\"/></static_text>"
    "<static_text id=\"t_top\"><arrange align=\"top\"/><border transparency=\"3\"/><text/></static_text>"
    // Frames.
    "<static_frame id=\"f_none\"/>"
    "<static_frame id=\"f_some\"><image upper_left=\"frm\" pane=\"pic:RECT(250,0,16,8)\" under=\"gone\" "
    "right=\"btn:RECT(2,3,5,4)\"/></static_frame>"
    // Progress bars.
    "<progress_bar id=\"p_noframe\"/>"
    "<progress_bar id=\"p_nobar\"><frame left=\"bar\" right=\"bar\" way=\"bar\"/></progress_bar>"
    "<progress_bar id=\"p_badpiece\"><frame left=\"bar\" right=\"gone\" way=\"bar\"/><bar/></progress_bar>"
    "<progress_bar id=\"p_horz\"><arrange bar_x=\"2\" bar_y=\"x\"/><frame left=\"bar\" right=\"frm\" way=\"bar\"/>"
    "<bar left=\"frm\" right=\"frm\" way=\"th\"/></progress_bar>"
    "<progress_bar id=\"p_vert\"><arrange type=\"vert\"/><frame left=\"bar\" right=\"frm\" way=\"col\"/>"
    "<bar left=\"frm\" right=\"frm\" way=\"frm\"/></progress_bar>"
    // Buttons.
    "<button id=\"b_normal\"><normal image=\"btn\"><shadow/></normal></button>"
    "<button id=\"b_pushed\"><arrange type=\"check\"/><normal image=\"frm\"/><pushed image=\"btn:RECT(0,0,30,12)\">"
    "<arrange align=\"right\"/></pushed><focus image=\"gone\"/><mask image=\"th\" rect=\"true\"/></button>"
    "<button id=\"b_radio\"><arrange type=\"radio\"/><disabled image=\"th\"/><pushed_focus image=\"col\"/>"
    "<active_pushed image=\"pic:RECT(0,0,3,40)\"/><mask rect=\"yes\"/></button>"
    "<button id=\"b_button\"><arrange/></button>"
    // Scroll bars.
    "<scroll_bar id=\"s_vert\"><up_button style=\"nothing\"/><track top=\"3\" bottom=\"x\"/>"
    "<normal bar=\"th\" column=\"col\" progress=\"btn\"/><focus bar=\"th:RECT(0,0,4,4)\"/>"
    "<tracking bar=\"th\" column=\"gone\"/><disabled bar=\"th\"/></scroll_bar>"
    "<scroll_bar id=\"s_horz\"><arrange type=\"horz\" bar_offset=\"4\"/><up_button style=\"b_normal\"/>"
    "<down_button><normal image=\"pic:RECT(0,0,8,30)\"/></down_button><normal bar=\"th\"/><focus bar=\"th\"/>"
    "<tracking bar=\"th\"/><disabled bar=\"col\" column=\"btn\"/></scroll_bar>"
    "<scroll_bar id=\"s_nostate\"><normal bar=\"th\"/><focus bar=\"th\"/></scroll_bar>"
    "<scroll_bar id=\"s_badthumb\"><normal bar=\"gone\"/></scroll_bar>"
    // Text edits.
    "<edit_text id=\"e_noframe\"/>"
    "<edit_text id=\"e_full\"><arrange type=\"multiline\"/><frame left_image=\"frm\" right_image=\"bar\" "
    "text_way_image=\"btn\"/><caret width=\"2\" interval=\"x\"/><font size=\"12\" face=\"a;b\" bold=\"true\"/>"
    "<ime_font size=\"14\"/><edit top=\"1\" color=\"9\" sel_color=\"x\"/></edit_text>"
    "<edit_text id=\"e_part\"><frame left_image=\"frm\"/><caret color=\"4\"/><font/></edit_text>"
    "<edit_text id=\"e_face\"><frame/><font face=\"abcdefghijklmnopqrstuvwxyz0123456789\"/></edit_text>"
    // List views.
    "<list_view id=\"l_none\"><focus/></list_view>"
    "<list_view id=\"l_normal\"><normal back_color=\"5\"><text color=\"3\"/></normal><pushed back_color=\"9\"/>"
    "</list_view>"
    "<list_view id=\"l_multi\"><arrange type=\"sel_multiple\" line_height=\"20\"/><normal/><focus back_color=\"x\"/>"
    "<pushed_focus back_color=\"7\"/></list_view>"
    // Combo lists.
    "<combo_list id=\"c_empty\"/>"
    "<combo_list id=\"c_all\"><arrange type=\"dropdown\"/><edit_text style=\"e_full\"/><drop_button "
    "style=\"b_normal\"/>"
    "<list_view><normal back_color=\"2\"/></list_view><list_frame style=\"f_some\"/><list_scroll style=\"s_vert\"/>"
    "</combo_list>"
    "<combo_list id=\"c_combo\"><arrange type=\"combolist\"/><edit_text style=\"e_part\"/></combo_list>"
    "<combo_list id=\"c_badpart\"><arrange/><list_view/></combo_list>"
    // Styles of the page.
    "<static_frame id=\"f_page\"><image upper_left=\"frm\" upper=\"frm\" upper_right=\"frm\" left=\"frm\" "
    "pane=\"frm\" right=\"frm\" under_left=\"frm\" under=\"frm\" under_right=\"frm\"/></static_frame>"
    "<combo_list id=\"c_page\"><arrange type=\"dropdown\"/><edit_text style=\"e_full\"/>"
    "<drop_button style=\"b_normal\"/><list_view style=\"l_normal\"/></combo_list>"
    // The page's text styles, in the box font.
    "<static_text id=\"t_page\"><arrange align=\"center\"/><font face=\"NolvixUiBox\"/><text color=\"16773120\" "
    "transparency=\"40\"/><shadow x=\"2\" color=\"255\" transparency=\"128\"/><border color=\"65280\" "
    "transparency=\"200\"/></static_text>"
    "<button id=\"b_page\"><arrange type=\"button\"/><normal image=\"btn\">"
    "<arrange align=\"left\" left=\"1\" width=\"17\"/><font face=\"NolvixUiBox\"/><text color=\"16777215\"/>"
    "<shadow color=\"64\" transparency=\"96\"/></normal></button>"
    "<edit_text id=\"e_page\"><frame left_image=\"frm\" right_image=\"bar\" text_way_image=\"btn\"/>"
    "<font face=\"NolvixUiBox\"/><edit color=\"16744576\"/></edit_text>"
    "<list_view id=\"l_page\"><arrange line_height=\"16\"/><normal back_color=\"FF303030H\"><font "
    "face=\"NolvixUiBox\"/><text color=\"16776960\"/><shadow x=\"1\" color=\"128\" transparency=\"64\"/></normal>"
    "</list_view>";

// "main" is the page that is built, and "inner" is drawn in through the object "sub". Some
// elements are deliberately odd: "far" starts at x 500 of a 256 wide image, "nostyle" names a
// style id that no style carries, and two buttons have no id. The id "lv" must stay as it is,
// because FillList looks the list view up by it.
const char kPages[] =
    "<page id=\"main\" bg=\"pic:RECT(0,0,32,16)\" x=\"3\" y=\"4\">"
    "<image id=\"img\" rsrc=\"pic:RECT(250,0,16,8)\" x=\"40\" y=\"20\"/>"
    "<image id=\"far\" rsrc=\"pic:RECT(500,0,16,8)\"/>"
    "<image id=\"whole\" rsrc=\"th\" x=\"60\" y=\"30\"/>"
    "<static_frame id=\"sf\" style=\"f_page\" width=\"12\" height=\"12\" x=\"100\" y=\"10\"/>"
    "<static_text id=\"st\" style=\"t_page\" text=\"hi\" width=\"40\" height=\"16\" x=\"60\" y=\"44\" "
    "tab_stop=\"true\"/>"
    "<progress_bar id=\"pb\" style=\"p_horz\" width=\"30\" y=\"50\"/>"
    "<button id=\"bt\" style=\"b_page\" text=\"go\" group=\"true\" tab_stop=\"false\" x=\"120\" y=\"40\"/>"
    "<list_view id=\"lv\" style=\"l_page\" width=\"50\" height=\"48\" x=\"130\" y=\"0\"/>"
    "<scroll_bar id=\"lv_HSB\" style=\"s_horz\" width=\"64\" x=\"130\" y=\"50\"/>"
    "<edit_text id=\"ed\" style=\"e_page\" text=\"abc\" x=\"180\" y=\"0\"/>"
    "<combo_list id=\"cb\" style=\"c_page\" width=\"60\" height=\"50\" x=\"190\" y=\"12\" group=\"x\"/>"
    "<object id=\"sub\" style=\"inner\" x=\"200\" y=\"40\"/>"
    "<button style=\"b_normal\" x=\"10\" y=\"56\"/><button style=\"b_normal\" x=\"30\" y=\"56\"/>"
    "<button id=\"nostyle\" style=\"missing\"/>"
    "</page>"
    "<page id=\"inner\" width=\"20\" height=\"10\"><static_text id=\"in_st\" style=\"t_empty\" width=\"10\" "
    "height=\"10\" x=\"2\"/><button id=\"in_bt\" style=\"b_normal\"/></page>";

// Keeps each diagnostic as its own std::string, so the text outlives the call that reports it. The
// list only grows by itself; Dump clears it for each style and DumpPage once before building,
// which is what ties an error to its style or page.
class RecordingManager : public NFormResourceManager
{
public:
    void OnError(const char *pszMessage) override { m_errors.push_back(pszMessage); }
    std::vector<std::string> m_errors;
};

// The destination of all the Put functions. main opens it before the first Dump and closes it
// after the last, so none of them may be called from the page part of the program, which writes
// through its own files.
FILE *g_out = nullptr;

// The wide parameter lets one function print signed and unsigned fields faithfully: a signed -3
// comes out as -3, while an unsigned 0xFF303030 comes out as 4281348144 and not as a negative
// number.
void Put(const std::string &key, long long value)
{
    std::fprintf(g_out, "%s=%lld\n", key.c_str(), value);
}

// Needs a zero-terminated string; an empty one gives "key=" with nothing after it.
void PutHex(const std::string &key, const char *bytes)
{
    std::fprintf(g_out, "%s=", key.c_str());
    // The step through uint8_t stops sign extension where char is signed: the byte 0x82 would
    // otherwise print as FFFFFF82 instead of 82.
    for (const char *p = bytes; *p != 0; ++p)
        std::fprintf(g_out, "%02X", static_cast<unsigned>(static_cast<uint8_t>(*p)));
    std::fprintf(g_out, "\n");
}

// Only the size is recorded, so two images of equal size look the same here; the sizes in
// kResources are all different for that to tell them apart.
void PutImage(const std::string &key, const NGL_IMAGE_INFO *p)
{
    if (p == nullptr)
        std::fprintf(g_out, "%s=null\n", key.c_str());
    else
        std::fprintf(g_out, "%s=%dx%d\n", key.c_str(), p->width, p->height);
}

// With bFace the face name itself is written, otherwise only whether one is set, as 1 or 0. The
// name field of LOGFONTA holds 32 bytes with its terminator, while the style "e_face" gives 36
// characters, so its record shows what the reader keeps of a name that does not fit.
void PutFont(const std::string &k, const LOGFONTA &f, bool bFace)
{
    Put(k + ".height", f.lfHeight);
    Put(k + ".weight", f.lfWeight);
    Put(k + ".italic", f.lfItalic);
    Put(k + ".charset", f.lfCharSet);
    if (bFace)
        PutHex(k + ".face", f.lfFaceName);
    else
        Put(k + ".faceset", f.lfFaceName[0] != 0 ? 1 : 0);
}

// Every key extends the prefix k, so the same function serves a lone text style ("r.font.height")
// and one nested in a button ("r.text0.font.height"). The text pointer m_pwszText is not written.
void PutText(const std::string &k, const NGL_TEXT_STYLE &t)
{
    Put(k + ".arrange", t.m_nArrange);
    Put(k + ".line", t.m_nLineHeight);
    Put(k + ".indent", t.m_nIndent);
    Put(k + ".pitch", t.m_nPitch);
    Put(k + ".rect.l", t.m_rect.left);
    Put(k + ".rect.t", t.m_rect.top);
    Put(k + ".rect.r", t.m_rect.right);
    Put(k + ".rect.b", t.m_rect.bottom);
    PutFont(k + ".font", t.m_font, false);
    Put(k + ".rgb", t.m_rgbText);
    Put(k + ".tt", t.m_nTextTransparency);
    Put(k + ".sx", t.m_xShadow);
    Put(k + ".sy", t.m_yShadow);
    Put(k + ".sc", t.m_rgbShadow);
    Put(k + ".st", t.m_nShadowTransparency);
    Put(k + ".flags", t.m_dwFlags);
    Put(k + ".bc", t.m_rgbBorder);
    Put(k + ".bt", t.m_nBorderTransparency);
}

// Images and text styles are numbered by their array index, eight of the former and seven of the
// latter, so the counts here must follow the arrays of the record.
void PutButton(const std::string &k, const NGL_BUTTON_STYLE &b)
{
    Put(k + ".type", b.m_nType);
    Put(k + ".flags", b.m_dwFlags);
    Put(k + ".w", b.m_nWidth);
    Put(k + ".h", b.m_nHeight);
    for (int i = 0; i < 8; ++i)
        PutImage(k + ".img" + std::to_string(i), b.m_pImage[i]);
    for (int i = 0; i < 7; ++i)
        PutText(k + ".text" + std::to_string(i), b.m_textStyle[i]);
}

void PutFrame(const std::string &k, const NGL_FRAME_PIECES &f)
{
    for (int i = 0; i < 9; ++i)
        PutImage(k + ".piece" + std::to_string(i), f.m_pPiece[i]);
}

// Composes its output from the button and image writers by lengthening the prefix; inside a combo
// list a key can become "r.sb.up.text0.font.height". The column, thumb and progress images that
// share an index are written together.
void PutScrollBar(const std::string &k, const NGL_SCROLL_BAR_STYLE &s)
{
    Put(k + ".horz", s.m_bHorizontal);
    Put(k + ".w", s.m_nWidth);
    Put(k + ".h", s.m_nHeight);
    Put(k + ".xbar", s.m_xBar);
    Put(k + ".ybar", s.m_yBar);
    Put(k + ".track.l", s.m_rcTrack.left);
    Put(k + ".track.t", s.m_rcTrack.top);
    Put(k + ".track.r", s.m_rcTrack.right);
    Put(k + ".track.b", s.m_rcTrack.bottom);
    PutButton(k + ".up", s.m_upButton);
    PutButton(k + ".down", s.m_downButton);
    for (int i = 0; i < 4; ++i)
    {
        PutImage(k + ".column" + std::to_string(i), s.m_pColumn[i]);
        PutImage(k + ".thumb" + std::to_string(i), s.m_pThumb[i]);
        PutImage(k + ".progress" + std::to_string(i), s.m_pProgress[i]);
    }
}

// Both fonts are written with their face names, unlike those of the text styles, and the second is
// written whatever m_bImeFont says.
void PutEdit(const std::string &k, const NGL_TEXT_EDIT_STYLE &e)
{
    Put(k + ".type", e.m_nType);
    Put(k + ".w", e.m_nWidth);
    Put(k + ".h", e.m_nHeight);
    PutImage(k + ".left", e.m_pFrameLeft);
    PutImage(k + ".right", e.m_pFrameRight);
    PutImage(k + ".middle", e.m_pFrameMiddle);
    Put(k + ".top", e.m_nTextTop);
    Put(k + ".bottom", e.m_nTextBottom);
    Put(k + ".cw", e.m_nCaretWidth);
    Put(k + ".ch", e.m_nCaretHeight);
    Put(k + ".blink", e.m_nBlinkInterval);
    PutFont(k + ".font", e.m_font, true);
    Put(k + ".rgb", e.m_rgbText);
    Put(k + ".sel", e.m_rgbSelText);
    Put(k + ".caret", e.m_rgbCaret);
    Put(k + ".imeflag", e.m_bImeFont);
    PutFont(k + ".ime", e.m_imeFont, true);
}

// Each of the four line styles is a background colour and a full text style, written under the
// same index as "back" and "style".
void PutList(const std::string &k, const NGL_LIST_VIEW_STYLE &l)
{
    Put(k + ".flags", l.m_dwFlags);
    Put(k + ".w", l.m_nWidth);
    Put(k + ".h", l.m_nHeight);
    Put(k + ".line", l.m_nLineHeight);
    for (int i = 0; i < 4; ++i)
    {
        Put(k + ".back" + std::to_string(i), l.m_lineStyle[i].m_rgbBack);
        PutText(k + ".style" + std::to_string(i), l.m_lineStyle[i].m_textStyle);
    }
}

// Picks the reader by the tag and writes the fields whatever that reader returns, so the state a
// refused style leaves in its record is part of the output as well. A tag that no branch knows
// gives no fields and keeps the result of -1.
void Dump(RecordingManager &manager, const NDescription *pStyle)
{
    // std::string takes its own copy here, since the converted NString is a temporary that is gone
    // at the end of the statement.
    const std::string tag(NString(static_cast<const wchar_t *>(pStyle->GetTag())));
    const std::string id(NString(static_cast<const wchar_t *>(pStyle->GetAttribute(L"id", L""))));
    std::fprintf(g_out, "style %s %s\n", id.c_str(), tag.c_str());
    manager.m_errors.clear();
    // One buffer, as large as the combo list reader asks for, serves every reader that deals with
    // images. It is made anew for each style, so no views carry over, and it is declared outside
    // the branches so that it outlives the records written from it.
    std::vector<NGL_IMAGE_INFO> views(NFormResourceManager::kComboListViews);
    int32_t result = -1;
    if (tag == "static_text")
    {
        NGL_TEXT_STYLE t;
        result = nglReadTextStyle(&t, pStyle);
        PutText("r", t);
    }
    else if (tag == "static_frame")
    {
        NGL_FRAME_PIECES f;
        result = manager.ReadFramePieces(f, pStyle, views.data());
        PutFrame("r", f);
    }
    else if (tag == "progress_bar")
    {
        NGL_PROGRESS_BAR_STYLE p;
        result = manager.ReadProgressBarStyle(p, pStyle, views.data());
        Put("r.horz", p.m_bHorizontal);
        Put("r.w", p.m_nWidth);
        Put("r.h", p.m_nHeight);
        Put("r.xbar", p.m_xBar);
        Put("r.ybar", p.m_yBar);
        // Gives the six separate pointers one numbering: piece0 to piece2 are the frame's head,
        // tail and repeat, piece3 to piece5 the same for the bar.
        const NGL_IMAGE_INFO *pieces[6] = {p.m_pFrameHead, p.m_pFrameTail, p.m_pFrameRepeat,
                                           p.m_pBarHead,   p.m_pBarTail,   p.m_pBarRepeat};
        for (int i = 0; i < 6; ++i)
            PutImage("r.piece" + std::to_string(i), pieces[i]);
    }
    else if (tag == "button")
    {
        NGL_BUTTON_STYLE b;
        result = manager.ReadButtonStyle(b, pStyle, views.data());
        PutButton("r", b);
    }
    else if (tag == "scroll_bar")
    {
        NGL_SCROLL_BAR_STYLE s;
        result = manager.ReadScrollBarStyle(s, pStyle, views.data());
        PutScrollBar("r", s);
    }
    else if (tag == "edit_text")
    {
        NGL_TEXT_EDIT_STYLE e;
        result = manager.ReadEditTextStyle(e, pStyle, views.data());
        PutEdit("r", e);
    }
    else if (tag == "list_view")
    {
        NGL_LIST_VIEW_STYLE l;
        result = nglReadListViewStyle(&l, pStyle);
        PutList("r", l);
    }
    else if (tag == "combo_list")
    {
        // Held on the heap because of its bulk: it contains an edit, a button, a frame, a list and
        // a scroll bar with two more buttons, which makes 3 x 7 + 4 = 25 text styles among other
        // things.
        std::unique_ptr<NGL_COMBO_LIST_STYLE> c(new NGL_COMBO_LIST_STYLE);
        result = manager.ReadComboListStyle(*c, pStyle, views.data());
        Put("r.type", c->m_nType);
        Put("r.flags", c->m_dwFlags);
        PutEdit("r.edit", c->m_edit);
        PutButton("r.button", c->m_button);
        PutFrame("r.frame", c->m_frame);
        PutList("r.list", c->m_list);
        PutScrollBar("r.sb", c->m_scrollBar);
    }
    // Written after the fields, although the reader ran before them, and followed by the errors,
    // so a record ends with its diagnostics.
    Put("result", result);
    for (const std::string &e : manager.m_errors)
        PutHex("error", e.c_str());
}

// Recursive and depth first, in child order. The root's children are written with an empty path,
// which leaves two spaces after "sprite"; a child of "sub" gets the path "/sub", as in "sprite
// /sub in_st ...". A parser must therefore split at single spaces.
void DumpTree(FILE *out, NSpriteInterface &parent, const std::string &path)
{
    for (uint32_t i = 0; i < parent.GetChildCount(); ++i)
    {
        NSpriteInterface *child = NSpriteInterface::AsInterface(parent.GetChild(static_cast<int32_t>(i)));
        if (child == nullptr)
            continue;
        const std::string name(NString(static_cast<const wchar_t *>(child->GetName())));
        const NGL_POINT at = child->GetPosition();
        // The "-" keeps an unnamed sprite's line at the same number of fields.
        std::fprintf(out, "sprite %s %s %s %d %d %d %u %d %d %d\n", path.c_str(), name.empty() ? "-" : name.c_str(),
                     child->GetRuntimeClass()->m_pszClassName, at.x, at.y, child->GetPriority(), child->GetBasicFlags(),
                     child->IsVisible() ? 1 : 0, child->GetWidth(), child->GetHeight());
        // Classes are compared by the address of their runtime class, so only a plain sprite
        // interface, such as a nested page, is entered. A control of a derived class does not
        // match, and its inner parts stay out of the tree.
        if (child->GetRuntimeClass() == &NSpriteInterface::m_RuntimeClass)
            DumpTree(out, *child, path + "/" + name);
    }
}

// The processor forms of the coverage kernels the page is composed under
// (none, MMX, MMX and SSE).
const uint32_t kForms[3] = {0x00u, 0x02u, 0x0Au};

// The cells the list view "lv" is given after the page is built: two
// columns, three lines, the second line's first cell too long for its room.
const int32_t kListColumns[2] = {30, 20};
// Indexed by line, then column. The character outside ASCII is written as an escape, so its code
// does not depend on the encoding this source is read in.
const wchar_t *const kListCells[3][2] = {{L"Ab", L"Cd"}, {L"xyzw", L"\x3042"}, {L"Q", L"mn"}};

// Must run after CreateChildren and before Compose, or the lines are not in the picture. Only the
// root's direct children are searched, and without a matching list view the page is left as it was
// built.
void FillList(NSpriteInterface &root)
{
    NListViewSprite *list = nullptr;
    for (uint32_t i = 0; list == nullptr && i < root.GetChildCount(); ++i)
    {
        NSpriteInterface *child = NSpriteInterface::AsInterface(root.GetChild(static_cast<int32_t>(i)));
        // The exact class test comes first and is what makes the static_cast below valid; the name
        // alone would not be enough.
        if (child != nullptr && child->GetRuntimeClass() == &NListViewSprite::m_RuntimeClass &&
            NString(child->GetName()) == NString("lv"))
            list = static_cast<NListViewSprite *>(child);
    }
    if (list == nullptr)
        return;
    // The widths are set before any cell goes in; the cells then follow line by line, the first
    // column of a line before the second.
    for (int32_t k = 0; k < 2; ++k)
        list->SetColumnWidth(k, kListColumns[k]);
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t k = 0; k < 2; ++k)
            list->InsertItem(kListCells[i][k], i, k, -1);
    list->Invalidate(nullptr);
}

// One laid-out text's glyphs with their coverages.
bool PutGlyphs(FILE *out, const std::string &name, const NGL_TEXT_STYLE &style)
{
    NRealFontImage fontImage;
    // A failed layout returns before anything is written, so it leaves no opened "text" block. The
    // closing "end" likewise appears only after all glyphs were written.
    if (nglLayoutStyledText(&fontImage, &style, nullptr) != 0)
        return false;
    std::fprintf(out, "text %s\n", name.c_str());
    if (!textpeer::WriteGlyphs(out, fontImage))
        return false;
    std::fprintf(out, "end\n");
    return true;
}

// The layouts of the page's top-level static texts and buttons: the static
// text's own style and text, the button's normal state style of its page
// element read again with the element's text.
bool DumpTexts(RecordingManager &manager, NSpriteInterface &root, NDescription *page, const std::string &dir)
{
    // Opened in binary mode, as are the other outputs, so a newline stays one byte on Windows too
    // and the files compare equal between systems.
    FILE *out = std::fopen((dir + "/texts.txt").c_str(), "wb");
    if (out == nullptr)
        return false;
    // The forms are written in decimal, "forms 0 2 10", which matches the numbers in the names of
    // the page_F.raw files.
    std::fprintf(out, "forms");
    for (uint32_t form : kForms)
        std::fprintf(out, " %u", form);
    std::fprintf(out, "\n");
    std::fprintf(out, "columns %d %d\n", kListColumns[0], kListColumns[1]);
    // Spaces part the cells and commas the codes within a cell: the second line becomes "cells
    // 78,79,7A,77 3042".
    for (const auto &cells : kListCells)
    {
        std::fprintf(out, "cells");
        for (const wchar_t *cell : cells)
        {
            std::fprintf(out, " ");
            for (const wchar_t *c = cell; *c != 0; ++c)
                std::fprintf(out, "%s%X", c == cell ? "" : ",", static_cast<unsigned>(*c));
        }
        std::fprintf(out, "\n");
    }
    bool ok = true;
    // The first failure ends the walk, but control still reaches the fclose at the end.
    for (uint32_t i = 0; ok && i < root.GetChildCount(); ++i)
    {
        NSpriteInterface *child = NSpriteInterface::AsInterface(root.GetChild(static_cast<int32_t>(i)));
        if (child == nullptr)
            continue;
        const NWideString name = child->GetName();
        if (child->GetRuntimeClass() == &NStaticTextSprite::m_RuntimeClass)
        {
            auto *text = static_cast<NStaticTextSprite *>(child);
            // A copy, so that setting its text pointer below leaves the sprite's own style alone.
            NGL_TEXT_STYLE style = text->GetStyle();
            // This local keeps the characters alive while the style points at them during the
            // layout.
            const NWideString words = text->GetText();
            style.m_pwszText = words;
            // A static text without words counts as success and gets no block.
            ok = words.GetLength() == 0 || PutGlyphs(out, std::string(NString(name)), style);
            continue;
        }
        if (child->GetRuntimeClass() != &NButtonSprite::m_RuntimeClass)
            continue;
        // The style is read again from the page element rather than taken from the sprite, so the
        // element is found by comparing its id with the sprite's name. The first match wins, and
        // text nodes are passed over before any attribute is asked for.
        const NDescription *element = nullptr;
        for (int32_t k = 0; element == nullptr && k < page->GetContentCount(); ++k)
        {
            const NDescription *e = page->GetContentAt(k);
            if (e != nullptr && !e->IsTextNode() && NString(e->GetAttribute(L"id", L"")) == NString(name))
                element = e;
        }
        // With no matching element the words stay empty and the loop moves on, which is also what
        // guarantees that element is not null in the lines after.
        const NWideString words = element != nullptr ? element->GetAttribute(L"text", L"") : NWideString();
        if (words.GetLength() == 0)
            continue;
        NDescription *pStyle = manager.GetStyle(element->GetAttribute(L"style", L""));
        NGL_BUTTON_STYLE record;
        // Must stay in scope as long as the record, which is read with this storage for its
        // images.
        NGL_IMAGE_INFO views[NFormResourceManager::kButtonViews] = {};
        // The null test has to come first, as ReadButtonStyle is then not reached without a style.
        // On failure ok also keeps PutGlyphs from using the half-read record.
        ok = pStyle != nullptr && manager.ReadButtonStyle(record, pStyle, views) == 0;
        record.m_textStyle[0].m_pwszText = words;
        ok = ok && PutGlyphs(out, std::string(NString(name)), record.m_textStyle[0]);
    }
    // fclose stands first so that the file is closed even when ok is already false; its result
    // also reveals writes that failed only when the buffer was flushed.
    return std::fclose(out) == 0 && ok;
}

// After the "W H" line come exactly 4 x W x H bytes. With no picture the function fails and leaves
// an empty file behind, since the file is opened before the check.
bool WritePicture(const std::string &path, const NGL_IMAGE_INFO *picture)
{
    FILE *raw = std::fopen(path.c_str(), "wb");
    if (raw == nullptr)
        return false;
    if (picture == nullptr)
    {
        std::fclose(raw);
        return false;
    }
    std::fprintf(raw, "%d %d\n", picture->width, picture->height);
    for (int32_t y = 0; y < picture->height; ++y)
        for (int32_t x = 0; x < picture->width; ++x)
        {
            // Going through nglGetPixel keeps any padding or row order of the image's own storage
            // out of the file. The four bytes are written in the machine's order, which is lowest
            // byte first on x86.
            const uint32_t pixel = nglGetPixel(picture, x, y);
            std::fwrite(&pixel, 4, 1, raw);
        }
    return std::fclose(raw) == 0;
}

// The page built, its list filled and composed under one processor form
// into page_F.raw.
bool DumpPageForm(RecordingManager &manager, NDescription *page, const std::string &dir, uint32_t form)
{
    // Set before the page is built, so that building and composing both run under this form. It is
    // not put back here; DumpPage does that after its loop.
    textpeer::SetProcessorWord(form);
    // A new root for each form makes sure that nothing drawn under an earlier form is reused. The
    // page description, in contrast, is shared by all the builds.
    NSpriteInterface root;
    if (manager.InitPage(&root, page) != 0 || manager.CreateChildren(&root, page) != 0)
        return false;
    FillList(root);
    root.Compose();
    // The form goes into the name in decimal, so 0x0A gives page_10.raw.
    return WritePicture(dir + "/page_" + std::to_string(form) + ".raw", root.GetImageInfo());
}

int DumpPage(RecordingManager &manager, const std::string &dir)
{
    // Kept because the processor word is state beyond this function, and every DumpPageForm leaves
    // its own form in force.
    const uint32_t saved = nglGetProcessorType();
    // Fixes the form for page.raw, so the result does not depend on the machine. It is the same
    // form that page_0.raw is made under, so the two pictures come from the same steps.
    textpeer::SetProcessorWord(kForms[0]);
    NSpriteInterface root;
    NDescription *page = manager.GetPage(L"main");
    // Drops what the last style or the page lookup reported; from here the list gathers only what
    // building the page reports.
    manager.m_errors.clear();
    if (page == nullptr || manager.InitPage(&root, page) != 0 || manager.CreateChildren(&root, page) != 0)
        return 1;
    FILE *tree = std::fopen((dir + "/page.txt").c_str(), "wb");
    if (tree == nullptr)
        return 1;
    const NGL_POINT at = root.GetPosition();
    const std::string name(NString(static_cast<const wchar_t *>(root.GetName())));
    std::fprintf(tree, "root %s %d %d %d %d %u %d\n", name.c_str(), at.x, at.y, root.GetWidth(), root.GetHeight(),
                 root.GetBasicFlags(), root.GetClearBackground() ? 1 : 0);
    DumpTree(tree, root, "");
    // Repeats the hexadecimal form of PutHex, which cannot be used because it writes to g_out, and
    // main has closed that by now. The unsigned char loop variable does the work of the cast
    // there.
    for (const std::string &e : manager.m_errors)
    {
        std::fprintf(tree, "error=");
        for (unsigned char c : e)
            std::fprintf(tree, "%02X", c);
        std::fprintf(tree, "\n");
    }
    // The tree is finished before the list is filled, so it describes the page as the builder left
    // it, and errors from filling or composing are not in it.
    std::fclose(tree);
    FillList(root);
    root.Compose();
    // The layouts are made while the first form is still set and only if the picture was written;
    // the loop below likewise makes no more pictures after a failure.
    bool ok = WritePicture(dir + "/page.raw", root.GetImageInfo()) && DumpTexts(manager, root, page, dir);
    for (uint32_t form : kForms)
        ok = ok && DumpPageForm(manager, page, dir, form);
    textpeer::SetProcessorWord(saved);
    return ok ? 0 : 1;
}

} // namespace

// Exits with 2 for a wrong call, 1 when loading, opening a file or the page dump fails, and 0
// otherwise. A style that its reader refuses is no failure, as its result simply goes into the
// records.
int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: legacy_form_peer_dump OUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Has to happen before any text is laid out or composed, because the page's styles ask for the
    // font by its face name.
    KovaraGL::KGLFont::AddStockFont(uitest::kFace, new uitest::BoxFont);
    std::string inf = "<?xml version=\"1.0\" encoding=\"utf-8\"?><skin><resource>";
    std::vector<LegacyForm::Entry> entries;
    // The src attribute and the entry name must agree for an image to be found: "pic" is declared
    // with src "pic.qdi" and stored under "pic.qdi".
    for (const auto &r : kResources)
    {
        inf += std::string("<image id=\"") + r.id + "\" src=\"" + r.id + ".qdi\"/>";
        entries.push_back(
            {std::string(r.id) + ".qdi", LegacyForm::QdiImage(r.width, r.height, 5), QordaArchive::encodingRaw});
    }
    inf += std::string("</resource><declare_style>") + kStyles + "</declare_style>" + kPages + "</skin>";
    // The archive gets the text through LegacyForm::Text, while the system.inf in OUT_DIR is
    // written from inf directly.
    entries.push_back({"system.inf", LegacyForm::Text(inf), QordaArchive::encodingRaw});
    const LegacyForm::Bytes archive = LegacyForm::MakeArchive(entries);
    LegacyQdiFile::ReadFile file(archive);
    RecordingManager manager;
    // Must outlive all the dumping, as Dump is given pointers to nodes inside it.
    NDescription description;
    if (archive.empty() || manager.LoadFormResource(&file.file, &description) != 0)
    {
        std::fprintf(stderr, "the form archive did not load\n");
        return 1;
    }
    // fopen creates no directories, so OUT_DIR has to exist already.
    FILE *text = std::fopen((dir + "/system.inf").c_str(), "wb");
    FILE *sizes = std::fopen((dir + "/resources.txt").c_str(), "wb");
    g_out = std::fopen((dir + "/records.txt").c_str(), "wb");
    if (text == nullptr || sizes == nullptr || g_out == nullptr)
        return 1;
    std::fwrite(inf.data(), 1, inf.size(), text);
    std::fclose(text);
    for (const auto &r : kResources)
        std::fprintf(sizes, "%s %d %d\n", r.id, r.width, r.height);
    std::fclose(sizes);
    NDescription *skin = description.SearchContent(0, L"skin", nullptr);
    // Without a declare_style element there are no records, yet the page is still dumped.
    NDescription *declare = skin != nullptr ? skin->SearchContent(0, L"declare_style", nullptr) : nullptr;
    for (int32_t i = 0; declare != nullptr && i < declare->GetContentCount(); ++i)
        if (const NDescription *pStyle = declare->GetContentAt(i))
            if (!pStyle->IsTextNode())
                Dump(manager, pStyle);
    std::fclose(g_out);
    return DumpPage(manager, dir);
}
