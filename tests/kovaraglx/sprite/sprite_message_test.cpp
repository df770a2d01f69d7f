// The message sprite: its clock, the item draws against the Python model,
// links (states, hit rectangles, underlines, the shell seam and which
// targets it opens), the markup as one table, the glyph atlas, relayout in a
// new font, saving and loading, duplication and the pictures it paints.
#include "common/kovaraglx/sprite/kglx_sprite_message.h"

#include "base/nsl_debug_output.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_encoder.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/kovaraglx/sprite/sprite_message_reference.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FakeFont;

namespace {

// The face used by nearly all the tests. SetUp registers a RecordingFont under it, so fonts made
// for it are the ones whose sizes and styles get noted. Narrow characters advance 10 and wide ones
// 20, and the positions expected below are built from these two numbers.
const wchar_t kFace[] = L"MessageTestFace";
// Wide characters advance 32 here (the ruby cases).
const wchar_t kWideFace[] = L"MessageTestWide";
// Narrow characters advance 12 here (the relayout in another font).
const wchar_t kOtherFace[] = L"MessageTestOther";

// A stock font that notes the size and styles of every font made from it.
class RecordingFont : public FakeFont
{
public:
    // Static, so that a test can read the notes without holding the font that was handed to the
    // font tables. For the same reason they outlive a test and must be cleared before one counts
    // on them; SetUp and each case of the markup table do so.
    static inline std::vector<int32_t> s_sizes;
    static inline std::vector<uint32_t> s_styles;
    // Notes the size that was really asked for, after the message has applied its own scaling and
    // limits, and then lets the fake font do the work. A markup size of 5000 is therefore noted as
    // whatever the message made of it.
    KGLFontObject *CreateFontObject(const KGLFontStyle &style) override
    {
        s_sizes.push_back(style.size);
        s_styles.push_back(style.styles);
        return FakeFont::CreateFontObject(style);
    }
};

// The font is returned as a raw pointer and goes straight into AddStockFont; the test code keeps
// no copy of it and does not delete it.
FakeFont *MakeFake(int32_t nNarrow, int32_t nWide)
{
    FakeFont *pFont = new FakeFont;
    pFont->m_nNarrow = nNarrow;
    pFont->m_nWide = nWide;
    return pFont;
}

// The debugger output while it lives.
class TraceCollector
{
public:
    // The hook receives this object's address as its context, so a collector must stay where it
    // was built while it lives. The hook that was there before is kept, so that the destructor can
    // put it back.
    TraceCollector() : m_previous(nslSetDebugOutputHook(&Collect, this)) {}
    ~TraceCollector() { nslSetDebugOutputHook(m_previous, nullptr); }
    // Searches everything collected so far as one string, so a text that arrived in several pieces
    // is found too. The lock is the one Collect takes, which keeps output from another thread from
    // changing the string during the search.
    bool Contains(const char *pszText)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text.find(pszText) != std::string::npos;
    }

private:
    // Static because the hook is a plain function pointer; the collector comes back through the
    // context argument. Each output is appended with nothing put in between.
    static void Collect(const char *pszText, void *pContext)
    {
        TraceCollector *p = static_cast<TraceCollector *>(pContext);
        std::lock_guard<std::mutex> lock(p->m_mutex);
        p->m_text += pszText;
    }
    NSLDebugOutputHook m_previous;
    std::mutex m_mutex;
    std::string m_text;
};

// The link targets the seam was asked to open.
std::vector<std::wstring> g_opened;
// Takes the place of the function that opens a link, so a click in a test starts nothing outside
// the process. The target is copied into a string of its own, and 0 is returned as the result of
// the call.
int RecordOpen(const wchar_t *pwszURL)
{
    g_opened.push_back(pwszURL);
    return 0;
}

// The open function belongs to the class and not to one message, so a replacement would reach
// every later test. This guard installs RecordOpen, empties the list of targets, and restores the
// earlier function when the scope ends, also when an ASSERT leaves the test early.
class OpenSeam
{
public:
    OpenSeam() : m_pfnPrevious(KGLSpriteMessage::SetOpenLinkFunc(&RecordOpen)) { g_opened.clear(); }
    ~OpenSeam() { KGLSpriteMessage::SetOpenLinkFunc(m_pfnPrevious); }

private:
    KGLSpriteMessage::OpenLinkFunc m_pfnPrevious;
};

// Gives the busy counter to the tests.
class TestMessage : public KGLSpriteMessage
{
public:
    // A plain value replaces the counter, so the test can hold the clock at 1 and let it go at 0
    // without any layout work being under way.
    void SetBusy(int32_t n) { m_nBusy = n; }
};

// The part of an item that must survive a save and load: its place and the time at which it
// appears.
struct Placed
{
    int32_t x, y;
    uint32_t msecAppear;
};

// Copies the values out in item order, so the result stays usable after the message is cleared,
// duplicated or laid out again.
std::vector<Placed> PlacesOf(KGLSpriteMessage &message)
{
    std::vector<Placed> places;
    for (uint32_t i = 0; i < message.GetMessageCharacterCount(); ++i)
    {
        const KGLSpriteMessage::Item *pItem = message.GetItem(i);
        places.push_back({pItem->x, pItem->y, pItem->msecAppear});
    }
    return places;
}

// Row by row from the top left, so pixel (x, y) is at index y * width + x. The size is not part of
// the result: an 8 x 14 and a 14 x 8 image both give 112 values, and a test that cares must
// compare the size itself.
std::vector<uint32_t> Pixels(KGLImageObject *pImage)
{
    std::vector<uint32_t> pixels;
    const int32_t w = pImage->GetWidth(), h = pImage->GetHeight();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            uint32_t argb = 0;
            pImage->GetPixelColor(&argb, x, y);
            pixels.push_back(argb);
        }
    return pixels;
}

// A failed read and a transparent pixel both give 0. An expectation of 0 therefore also holds for
// a point outside the image, while an expectation of any other value proves that the point lies
// inside.
uint32_t PixelOf(KGLImageObject *pImage, int32_t x, int32_t y)
{
    // Outside the image: transparent.
    uint32_t argb = 0;
    if (pImage->GetPixelColor(&argb, x, y) != 0)
        return 0;
    return argb;
}

// An empty string may have a null buffer, which std::wstring must not be given; the literal stands
// in for it. The length comes from the string itself and not from a search for the end.
std::wstring Text(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

// The draws a frame of the message would make, in its own coordinates.
struct Draws
{
    // Filled once, in the constructor, and so a picture of that moment. After the clock, a link
    // state or the text changes, a new Draws is needed to see the difference.
    KGLDrawImageParamList list;
    explicit Draws(KGLSpriteMessage &message) { message.CollectChildDrawImageParams(&list, nullptr, 0); }
    uint32_t Count() const { return list.GetCount(); }
    const KGLPaintParam &At(uint32_t i) const { return list.GetEntries()[i]; }
    KGLImageObject *ImageAt(uint32_t i) const { return list.GetImages()[i]; }
};

// The fixture for all the message tests. It registers the three fake faces anew for each test and
// offers a base style whose numbers the expectations rely on.
class SpriteMessage : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        font_test::FontTablesTest::SetUp();
        // The notes are static and would otherwise still hold the sizes and styles of the test
        // that ran before.
        RecordingFont::s_sizes.clear();
        RecordingFont::s_styles.clear();
        KGLFont::AddStockFont(kFace, new RecordingFont);
        KGLFont::AddStockFont(kWideFace, MakeFake(10, 32));
        KGLFont::AddStockFont(kOtherFace, MakeFake(12, 20));
    }

    // "MessageTestFace" at 20 in the rectangle (0, 0)-(99, 99), white.
    static KGLSpriteMessage::MessageStyle Style(int32_t msecPerChar = 0, int32_t msecFade = 0)
    {
        // The edges of the rectangle are inclusive, but a character is placed only if its cell
        // ends at 99 or less: nine narrow cells (90) fit and a tenth (100) does not; four wide
        // cells (80) fit and a fifth (100) does not.
        KGLSpriteMessage::MessageStyle style;
        style.text.textStyle.font.face = kFace;
        style.text.textStyle.font.size = 20;
        style.text.textStyle.context.rectWritable = KGLRect(0, 0, 99, 99);
        style.text.rubyFont.face = kFace;
        // Lines break before the character that does not fit.
        style.text.textStyle.context.minHyphening = 0;
        style.view.msecPerChar = msecPerChar;
        style.view.msecFade = msecFade;
        return style;
    }
};

// Clock --------------------------------------------------------------------------------------

TEST_F(SpriteMessage, ClockRevealsItemsInOrder)
{
    // No delay and no fade: everything shows at the next frame.
    {
        // Three items at 10 pixels each: the cells start at 0, 10 and 20, and the glyph image sits
        // 1 to the right and 3 down inside its cell, which gives the paint points (1, 3), (11, 3)
        // and (21, 3).
        KGLSpriteMessage message;
        message.SetMessageStyle(Style(0, 0));
        message.AddMessage(L"abc");
        EXPECT_EQ(message.GetMessageCharacterCount(), 3u);
        EXPECT_FALSE(message.IsMessagePending());
        message.UpdateFrame(16);
        Draws draws(message);
        ASSERT_EQ(draws.Count(), 3u);
        for (uint32_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(draws.At(i).nFlags, paintDelayable);
            EXPECT_EQ(draws.At(i).pAffine, nullptr);
            EXPECT_EQ(draws.At(i).ptPaint.x, (int32_t)(10 * i + 1));
            EXPECT_EQ(draws.At(i).ptPaint.y, 3);
        }
    }
    // Half speed, 30 ms a character: a frame of 60 ms moves the clock by 30,
    // one more item.
    {
        // Four characters at 30 ms appear at 0, 30, 60 and 90. The last one's own 30 ms still
        // count, so the message ends at 120. Before the first frame the clock is at 0, and the
        // item due at 0 is already drawn.
        KGLSpriteMessage message;
        message.SetMessageStyle(Style(30, 0));
        message.SetMessageSpeedRatio(128);
        message.AddMessage(L"abcd");
        EXPECT_EQ(message.GetMessageEndTime(), 120u);
        EXPECT_TRUE(message.IsMessagePending());
        EXPECT_EQ(Draws(message).Count(), 1u);
        message.UpdateFrame(60);
        // A speed ratio of 256 is normal speed: 60 ms x 128 / 256 = 30, so the items due at 0 and
        // 30 are drawn and the one due at 60 is not.
        EXPECT_EQ(message.GetMessageCurrentTime(), 30u);
        EXPECT_EQ(Draws(message).Count(), 2u);
        // Above 0xFFFF: complete at the next frame.
        message.SetMessageSpeedRatio(0x10000);
        message.UpdateFrame(1);
        EXPECT_FALSE(message.IsMessagePending());
        EXPECT_EQ(Draws(message).Count(), 4u);
    }
    // The busy counter stops the clock; FlushMessage completes at once.
    {
        TestMessage message;
        message.SetMessageStyle(Style(30, 10));
        message.AddMessage(L"ab");
        // Two characters at 30 ms make 60, and the fade of 10 ms is added once at the end, not
        // once for each character.
        EXPECT_EQ(message.GetMessageEndTime(), 70u);
        message.SetBusy(1);
        // The 100 ms passed while busy are lost and not saved up: after the counter returns to 0,
        // a frame of 40 ms leaves the clock at 40 and not at 140.
        message.UpdateFrame(100);
        EXPECT_EQ(message.GetMessageCurrentTime(), 0u);
        message.SetBusy(0);
        message.UpdateFrame(40);
        EXPECT_EQ(message.GetMessageCurrentTime(), 40u);
        EXPECT_TRUE(message.IsMessagePending());
        message.FlushMessage();
        EXPECT_FALSE(message.IsMessagePending());
        EXPECT_EQ(message.GetMessageCurrentTime(), 70u);
        // The clock never runs past the end.
        message.UpdateFrame(1000);
        EXPECT_EQ(message.GetMessageCurrentTime(), 70u);
    }
}

TEST_F(SpriteMessage, BlanksMakeNoItemsAndTakeNoTime)
{
    KGLSpriteMessage message;
    message.SetMessageStyle(Style(30, 0));
    // The blank moves the cursor by its 10 pixels but makes no item: 'b' is item 1 at x = 20, yet
    // appears at 30 ms, directly after 'a'.
    message.AddMessage(L"a b");
    // Plain text goes on from where the markup stopped, at x = 30 and 60 ms. The wide blank takes
    // 20 pixels, so 'd' lands at 30 + 10 + 20 = 60. The literal is split because the hexadecimal
    // escape would otherwise take in the 'd' as one more digit.
    message.AddMessageText(L"c\x3000"
                           L"d");
    const std::vector<Placed> places = PlacesOf(message);
    ASSERT_EQ(places.size(), 4u);
    EXPECT_EQ(places[0].msecAppear, 0u);
    EXPECT_EQ(places[1].msecAppear, 30u);
    EXPECT_EQ(places[1].x, 20);
    EXPECT_EQ(places[2].msecAppear, 60u);
    EXPECT_EQ(places[2].x, 30);
    EXPECT_EQ(places[3].msecAppear, 90u);
    EXPECT_EQ(places[3].x, 60);
    // Four visible characters at 30 ms each; neither of the blanks adds to the time.
    EXPECT_EQ(message.GetMessageCursorTime(), 120u);
}

// Without a style the body colour is 0. The characters are still laid out and become items with
// images, but each pixel of those images is 0, which differs from having no items at all.
TEST_F(SpriteMessage, NeverStyledShowsInvisibleGlyphs)
{
    KGLFont::AddStockFont(L"", new FakeFont);
    KGLSpriteMessage message;
    EXPECT_EQ(message.GetCurrentDecoration().rgbaBody, 0u);
    KGLLetteringContext context;
    context.rectWritable = KGLRect(0, 0, 99, 99);
    // Only the layout context is set here. Setting a whole style would also bring a body colour
    // and spoil what the test is about.
    message.SetCurrentContext(context);
    message.AddMessage(L"ab");
    ASSERT_EQ(message.GetMessageCharacterCount(), 2u);
    for (uint32_t i = 0; i < 2; ++i)
    {
        const std::vector<uint32_t> pixels = Pixels(message.GetItem(i)->pImage);
        ASSERT_FALSE(pixels.empty());
        EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](uint32_t p) { return p == 0; }));
    }
    // A body colour set makes the next glyphs visible.
    message.SetBodyColor(0xFFFFFFFF);
    message.AddMessage(L"c");
    // A white opaque body puts the coverage into all four bytes of the pixel: a coverage of 0x80
    // gives 0x80808080. The multiplication by 0x01010101 makes that copy, and the same form is
    // used throughout the tests below.
    EXPECT_EQ(PixelOf(message.GetItem(2)->pImage, 3, 2), FakeFont::Coverage('c', 3, 2) * 0x01010101u);
}

// Item draws against the model ---------------------------------------------------------

TEST_F(SpriteMessage, FadingItemsFollowTheModel)
{
    namespace ref = sprite_message_reference;
    // One image serves all the cases and is declared outside the loop, so it outlives each message
    // that refers to it.
    KGLImage image;
    ASSERT_EQ(image.CreateImage(ref::kWidth, ref::kHeight, formatARGB, 32, 0, 1, 0), 0);
    for (const ref::Case &c : ref::kCases)
    {
        SCOPED_TRACE(c.pszName);
        KGLSpriteMessage::MessageStyle style = Style(0, c.fade);
        // The cursor starts at (5, 7) and the offsets given to AddImage are lowered by the same 5
        // and 7, so the image ends up at (kX, kY), where the model has it. A mistake in adding the
        // cursor to the offset would shift the matrix.
        style.text.textStyle.context.ptCursor = KGLPoint(5, 7);
        style.view.vMove = K2DFloatVector(c.moveX, c.moveY);
        style.view.vZoom = K2DFloatVector(c.zoomX, c.zoomY);
        style.view.zRotation = c.rotation;
        KGLSpriteMessage message;
        message.SetMessageStyle(style);
        message.ClearMessage();
        message.AddImage(&image, 0, ref::kX - 5, ref::kY - 7);
        message.UpdateFrame((uint32_t)c.t);
        // The clock stops at the message's end, which here is the fade time, as a character takes
        // 0 ms. A reference case with a time beyond its fade would be cut short, and this line
        // would report it before any matrix is compared.
        ASSERT_EQ(message.GetMessageCurrentTime(), (uint32_t)c.t);
        Draws draws(message);
        // From 256 on an item is fully transparent, and the message leaves it out of the draw list
        // instead of adding a draw that shows nothing.
        if (c.transparency >= 256)
        {
            EXPECT_EQ(draws.Count(), 0u);
            continue;
        }
        ASSERT_EQ(draws.Count(), 1u);
        const KGLPaintParam &param = draws.At(0);
        EXPECT_EQ(param.nFlags, paintDelayable);
        EXPECT_EQ(param.nTransparency, c.transparency);
        ASSERT_NE(param.pAffine, nullptr);
        // The matrix is read column by column: a11 and a21, then a12 and a22, then the translation
        // a13 and a23. The reference table has the same order, so the two must be changed
        // together.
        const float got[6] = {param.pAffine->a11, param.pAffine->a21, param.pAffine->a12,
                              param.pAffine->a22, param.pAffine->a13, param.pAffine->a23};
        // The tolerance grows with the value: up to 1 it is 0.00001, while a translation of 200
        // may differ by 0.002. Float rounding in the larger terms would fail a fixed limit.
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(got[k], c.affine[k], 1e-5 * std::max(1.0f, std::fabs(c.affine[k]))) << k;
    }
}

// Links -----------------------------------------------------------------------------------

TEST_F(SpriteMessage, LinkStatesThroughTheSeam)
{
    OpenSeam seam;
    KGLSprite parent;
    // The message is made on the heap and given to the parent with AddChild; the test does not
    // delete it. It must be focusable, because the first press below is expected to give it the
    // key focus.
    KGLSpriteMessage *pMessage = new KGLSpriteMessage;
    parent.AddChild(pMessage);
    KGLSpriteMessage &message = *pMessage;
    message.ModifyFlags(KGLSprite::flagFocusable, 0);
    message.SetMessageStyle(Style());
    message.AddMessage(L"x<a href=\"https://a.test/p\">ab</a>");
    // 'x' is one item and the whole link is the second: characters inside a link share one item,
    // whose pictures hang on the link.
    ASSERT_EQ(message.GetMessageCharacterCount(), 2u);
    KGLSpriteMessage::Item *pItem = message.GetItem(1);
    ASSERT_NE(pItem->pLink, nullptr);
    KGLSpriteMessage::Link &link = *pItem->pLink;
    // One rectangle over the two cells, the line's height.
    ASSERT_EQ(link.rects.GetLength(), 1u);
    EXPECT_EQ(link.rects[0].left, 10);
    EXPECT_EQ(link.rects[0].right, 29);
    EXPECT_EQ(link.rects[0].top, 0);
    EXPECT_EQ(link.rects[0].bottom, 19);
    // There is one picture for each link state, and the state is the index: 0 at rest, 1 under the
    // mouse, 2 pressed.
    for (KGLImageObject *pImage : link.pImages)
        ASSERT_NE(pImage, nullptr);

    // Gives the picture drawn for the link, the second of the two draws. Any other number of draws
    // gives null, which then differs from the expected picture and fails the comparison.
    auto shown = [&]() {
        Draws draws(message);
        return draws.Count() == 2 ? draws.ImageAt(1) : nullptr;
    };
    EXPECT_EQ(shown(), link.pImages[0]);
    EXPECT_TRUE(message.IsHitPoint(15, 10));
    EXPECT_FALSE(message.IsHitPoint(60, 60));

    // A press away from any link only moves the key focus.
    EXPECT_FALSE(message.OnLButtonDown(60, 60, 0));
    EXPECT_NE(message.GetFlags() & KGLSprite::flagKeyFocus, 0u);
    EXPECT_EQ(link.state, 0);
    EXPECT_FALSE(message.OnLButtonUp(60, 60, 0));
    EXPECT_TRUE(g_opened.empty());

    // Hover, press, release.
    message.OnMouseMove(12.4, 5, 0);
    EXPECT_EQ(link.state, 1);
    EXPECT_EQ(message.GetHoverLink(), &link);
    EXPECT_EQ(shown(), link.pImages[1]);
    // 29.4 falls in column 29, the last one of the rectangle, and 19 is its last row, so this
    // press also checks that the right and bottom edges are inclusive.
    EXPECT_TRUE(message.OnLButtonDown(29.4, 19, 0));
    EXPECT_EQ(link.state, 2);
    EXPECT_EQ(shown(), link.pImages[2]);
    EXPECT_TRUE(message.OnLButtonUp(20, 10, 0));
    // The release over the pressed link opens the target and returns the state to 1 and not to 0,
    // because the mouse is still over the link.
    EXPECT_EQ(link.state, 1);
    ASSERT_EQ(g_opened.size(), 1u);
    EXPECT_EQ(g_opened[0], L"https://a.test/p");
    // A release that is not over the pressed link does nothing.
    EXPECT_FALSE(message.OnLButtonUp(20, 10, 0));
    EXPECT_EQ(g_opened.size(), 1u);
    // Leaving forgets the hover.
    message.OnMouseLeave(0);
    EXPECT_EQ(link.state, 0);
    EXPECT_EQ(message.GetHoverLink(), nullptr);
    EXPECT_EQ(shown(), link.pImages[0]);
}

TEST_F(SpriteMessage, LinkOverTwoLinesHasTwoUnderlinedRectangles)
{
    // The writable width of 80 holds four wide cells. Two go to the plain characters, so the link
    // gets the cells at 40 and 60 on the first line and those at 0 and 20 on the second. The items
    // are two glyphs and one link, three in all.
    KGLSpriteMessage::MessageStyle style = Style();
    // Four wide cells a line, no line-start rule in the way.
    style.text.textStyle.context.rectWritable = KGLRect(0, 0, 80, 99);
    KGLSpriteMessage message;
    message.SetMessageStyle(style);
    message.AddMessage(L"\x3042\x3044<a href=\"x\">\x3046\x3048\x304A\x304B</a>");
    ASSERT_EQ(message.GetMessageCharacterCount(), 3u);
    KGLSpriteMessage::Item &item = *message.GetItem(2);
    ASSERT_NE(item.pLink, nullptr);
    const KGLSpriteMessage::Link &link = *item.pLink;
    ASSERT_EQ(link.rects.GetLength(), 2u);
    EXPECT_EQ(link.rects[0].left, 40);
    // The wrapped line is justified: the last cell moved by the spare pixel.
    EXPECT_EQ(link.rects[0].right, 80);
    EXPECT_EQ(link.rects[0].top, 0);
    EXPECT_EQ(link.rects[1].left, 0);
    EXPECT_EQ(link.rects[1].right, 39);
    EXPECT_EQ(link.rects[1].top, 20);
    EXPECT_EQ(link.rects[1].bottom, 39);
    // Each rectangle's underline, one row above its bottom, in each state's
    // colour; the row below it stays clear.
    const KGLSpriteTextStyle defaults;
    for (int s = 0; s < 3; ++s)
    {
        SCOPED_TRACE(s);
        KGLImageObject *pImage = link.pImages[s];
        ASSERT_NE(pImage, nullptr);
        KGLImageInfo info;
        ASSERT_EQ(pImage->GetImageInfo(&info), 0);
        // The image column 0 expressed in message coordinates: the item's place plus the image
        // offset, less the image's own origin. Subtracting x0 and y0 turns a point of a link
        // rectangle into a pixel of the picture; a single picture covers both lines.
        const int32_t x0 = item.x + item.xImage - info.ptOrigin.x;
        const int32_t y0 = item.y + item.yImage - info.ptOrigin.y;
        for (uint32_t r = 0; r < 2; ++r)
        {
            const KGLSpriteRect &rect = link.rects[r];
            // The underline must run through all columns from left to right without a gap. On the
            // first line that includes column 80, which the justification added.
            for (int32_t x = rect.left; x <= rect.right; ++x)
                EXPECT_EQ(PixelOf(pImage, x - x0, rect.bottom - 1 - y0), defaults.linkDecorations[s].rgbaBody) << x;
            EXPECT_EQ(PixelOf(pImage, rect.left - x0, rect.bottom - y0) & 0xFF000000u, 0u);
        }
    }
}

TEST_F(SpriteMessage, OnlyWebAddressesAreOpened)
{
    struct Case
    {
        const wchar_t *pwszHref;
        bool bOpened;
    } cases[] = {
        {L"https://a.test/p", true},
        {L"HTTP://x", true},
        {L"hTtPs://x.test/?q=1#f", true},
        {L"file:///c:/x", false},
        {L"c:\\windows\\x.exe", false},
        {L"javascript:x", false},
        {L"http://a b", false},
        {L"http://a\tb", false},
        {L"http://a\x3000"
         L"b",
         false},
        {L"http://", false},
        {L"https:/x", false},
        {L"\\\\server\\share\\x.exe", false},
        {L"notepad.exe", false},
    };
    OpenSeam seam;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(&c - cases);
        // The check is tested twice: by asking IsOpenableLink directly, and by the effect of a
        // click, which must agree with it.
        EXPECT_EQ(KGLSpriteMessage::IsOpenableLink(c.pwszHref), c.bOpened);
        g_opened.clear();
        // A new collector for each case, so a refusal reported for one target is not found again
        // when the next one is examined.
        TraceCollector trace;
        KGLSpriteMessage message;
        // A link made by hand is enough: OnClickLink works from its target text, with no layout
        // and no mouse state behind it.
        KGLSpriteMessage::Link link;
        link.strHref = c.pwszHref;
        message.OnClickLink(&link);
        EXPECT_EQ(g_opened.size(), c.bOpened ? 1u : 0u);
        if (c.bOpened)
        {
            EXPECT_EQ(g_opened[0], c.pwszHref);
        }
        // A refused target is reported in the debug output and an opened one is not, so exactly
        // one of the two effects is seen for each case.
        EXPECT_EQ(trace.Contains("link target not opened"), !c.bOpened);
    }
    // An empty target opens nothing and says nothing.
    g_opened.clear();
    KGLSpriteMessage message;
    KGLSpriteMessage::Link empty;
    message.OnClickLink(&empty);
    EXPECT_TRUE(g_opened.empty());
}

// Markup -------------------------------------------------------------------------------------

struct MarkupCase
{
    // One row of the table. The markup is laid out in the base style after adjust has changed it,
    // and check then looks at the finished message. An ASSERT that fails inside check leaves only
    // that function, so the rows after it are still run.
    const char *pszName;
    const wchar_t *pwszMarkup;
    std::function<void(KGLSpriteMessage::MessageStyle &)> adjust;
    std::function<void(KGLSpriteMessage &)> check;
};

TEST_F(SpriteMessage, MarkupTable)
{
    auto x = [](KGLSpriteMessage &m, uint32_t i) { return m.GetItem(i)->x; };
    auto y = [](KGLSpriteMessage &m, uint32_t i) { return m.GetItem(i)->y; };
    auto width = [](KGLSpriteMessage &m, uint32_t i) { return m.GetItem(i)->pImage->GetWidth(); };
    // Tells whether a font of this size was made since the notes were last cleared, which the loop
    // below does before each case.
    auto sized = [](int32_t n) {
        return std::find(RecordingFont::s_sizes.begin(), RecordingFont::s_sizes.end(), n) !=
               RecordingFont::s_sizes.end();
    };
    auto none = [](KGLSpriteMessage::MessageStyle &) {};
    const MarkupCase cases[] = {
        {"size +4 over pitch 0", L"<font size=\"+4\">a&#10;b</font>c", none,
         [&](KGLSpriteMessage &m) {
             // 20 + 4 = 24. With a line pitch of 0 the line advance comes from the font size in
             // force, so 'b' starts at y = 24 and not at 20.
             EXPECT_TRUE(sized(24));
             EXPECT_EQ(y(m, 1), 24);
             // The pitch is the scope's: the state comes back after it.
             EXPECT_EQ(m.GetCurrentContext().pitchLine, 0);
             EXPECT_EQ(m.GetCurrentFontStyle().size, 20);
         }},
        {"size 150%", L"<font size=\"150%\">a&#10;b</font>", none,
         [&](KGLSpriteMessage &m) {
             // A percentage is taken of the current size: 150% of 20 is 30, for the font as well
             // as for the line advance.
             EXPECT_TRUE(sized(30));
             EXPECT_EQ(y(m, 1), 30);
         }},
        {"line_height 150% scales the pitch only", L"<font line_height=\"150%\">a&#10;b</font>", none,
         [&](KGLSpriteMessage &m) {
             // The line advance is 150% of 20 = 30, while the glyphs keep the font of 20. That is
             // why no font of size 30 may have been asked for.
             EXPECT_FALSE(sized(30));
             EXPECT_EQ(y(m, 1), 30);
         }},
        {"plain size raises the pitch", L"<font size=\"32\">a&#10;b</font>",
         [](KGLSpriteMessage::MessageStyle &s) { s.text.textStyle.context.pitchLine = 25; },
         [&](KGLSpriteMessage &m) {
             // The style's pitch of 25 is less than the new size, so it is raised to 32; otherwise
             // the larger glyphs would run into the next line.
             EXPECT_TRUE(sized(32));
             EXPECT_EQ(y(m, 1), 32);
         }},
        {"border_width is hexadecimal", L"<font border_width=\"10\">a</font>b",
         [](KGLSpriteMessage::MessageStyle &s) {
             s.text.textStyle.decoration.nFlags = KGLTextDecoration::flagBorder;
             s.text.textStyle.decoration.widthBorder = 1;
         },
         [&](KGLSpriteMessage &m) {
             // The text "10" is read as 0x10 = 16. A border grows the 8 pixel glyph on both sides,
             // giving 40 here, and 'b' after the element is back at the style's width of 1, giving
             // 10.
             EXPECT_EQ(width(m, 0), 8 + 2 * 16);
             EXPECT_EQ(width(m, 1), 8 + 2 * 1);
         }},
        {"border widths are limited to 64", L"<font border_width=\"FFFF\" border2_width=\"0\">a</font>",
         [](KGLSpriteMessage::MessageStyle &s) {
             // 0xFFFF is cut down to 64, so the image is 8 + 128 = 136 wide. The second border
             // starts at 3 in the style, and the markup's 0 replaces it, so it adds nothing to the
             // width.
             s.text.textStyle.decoration.nFlags = KGLTextDecoration::flagBorder | KGLTextDecoration::flagBorder2;
             s.text.textStyle.decoration.widthBorder2 = 3;
         },
         [&](KGLSpriteMessage &m) { EXPECT_EQ(width(m, 0), 8 + 2 * 64); }},
        {"sizes are limited to 1..1024", L"<font size=\"5000\">a</font><font size=\"-100\">b</font>", none,
         [&](KGLSpriteMessage &m) {
             // 5000 is brought down to 1024 and -100 ends at the lower limit of 1. Both characters
             // still become items, so an extreme size changes the font but does not drop the text.
             EXPECT_EQ(m.GetMessageCharacterCount(), 2u);
             EXPECT_TRUE(sized(1024));
             EXPECT_TRUE(sized(1));
             EXPECT_FALSE(sized(5000));
         }},
        {"a relative size stops at 1024", L"<font size=\"+100000\">a</font>", none,
         [&](KGLSpriteMessage &m) {
             // The limit is applied after the sum: 20 + 100000 = 100020 is what would be asked for
             // without it.
             EXPECT_EQ(m.GetMessageCharacterCount(), 1u);
             EXPECT_TRUE(sized(1024));
             EXPECT_FALSE(sized(100020));
         }},
        {"colours, bold and italic", L"<font body_argb=\"FF00FF00\" bold=\"true\" italic=\"no\">a</font>b", none,
         [&](KGLSpriteMessage &m) {
             // Pure green: the green byte holds the coverage, and the red and blue bytes must be
             // 0. The alpha byte is in neither mask, because it holds the coverage too.
             const uint32_t green = PixelOf(m.GetItem(0)->pImage, 3, 2);
             EXPECT_NE(green & 0x0000FF00u, 0u);
             EXPECT_EQ(green & 0x00FF00FFu, 0u);
             EXPECT_EQ(PixelOf(m.GetItem(1)->pImage, 3, 2), FakeFont::Coverage('b', 3, 2) * 0x01010101u);
             // The style value must be equal to bold alone, so this also proves that italic="no"
             // does not set the italic bit.
             EXPECT_NE(std::find(RecordingFont::s_styles.begin(), RecordingFont::s_styles.end(),
                                 (uint32_t)KGLFontStyle::styleBold),
                       RecordingFont::s_styles.end());
         }},
        {"a wrapping phrase starts on the next line", L"\x3042\x3044<phrase>\x3046\x3048\x304A\x304B</phrase>", none,
         [&](KGLSpriteMessage &m) {
             // The first two characters take 40 pixels and the phrase needs 80 more. 120 is past
             // 99, so the phrase moves down as a whole and its four cells start at 0, 20, 40 and
             // 60 of the second line.
             ASSERT_EQ(m.GetMessageCharacterCount(), 6u);
             for (uint32_t i = 2; i < 6; ++i)
             {
                 EXPECT_EQ(y(m, i), 20);
                 EXPECT_EQ(x(m, i), (int32_t)(20 * (i - 2)));
             }
         }},
        {"a phrase longer than a line is laid out across lines after one retry",
         L"\x3042<phrase>\x3044\x3046\x3048\x304A\x304B\x304D\x304F\x3051</phrase>",
         [](KGLSpriteMessage::MessageStyle &s) { s.view.msecPerChar = 10; },
         [&](KGLSpriteMessage &m) {
             // Eight wide cells need 160 pixels and cannot fit on any line. The phrase is moved to
             // a new line once and then allowed to wrap: items 1 to 4 stand on the line at y = 20
             // and items 5 to 8 on the one at y = 40.
             ASSERT_EQ(m.GetMessageCharacterCount(), 9u);
             EXPECT_EQ(y(m, 1), 20);
             EXPECT_EQ(x(m, 1), 0);
             EXPECT_EQ(y(m, 4), 20);
             EXPECT_EQ(y(m, 5), 40);
             EXPECT_EQ(x(m, 5), 0);
             // The dropped items keep the times they took.
             EXPECT_EQ(m.GetItem(1)->msecAppear, 90u);
             EXPECT_EQ(m.GetItem(8)->msecAppear, 160u);
         }},
        {"ruby readings centred over the base", L"<ruby reading=\"abc\">\x3042\x3044</ruby>",
         [](KGLSpriteMessage::MessageStyle &s) {
             s.text.textStyle.font.face = kWideFace;
             s.text.textStyle.context.rectWritable = KGLRect(0, 0, 199, 99);
             s.text.textStyle.context.ptCursor = KGLPoint(5, 0);
             s.view.msecPerChar = 30;
         },
         [&](KGLSpriteMessage &m) {
             // Two base characters come first, then the three readings. The base is 2 x 32 = 64
             // wide, so each reading gets a share of 64 / 3 = 21 pixels, with its centre at 21 x r
             // + 10: 10, 31 and 52.
             ASSERT_EQ(m.GetMessageCharacterCount(), 5u);
             EXPECT_EQ(m.GetItem(0)->xAdvance, 32);
             const int32_t base = x(m, 0);
             const int32_t centres[3] = {10, 31, 52};
             // The readings appear with the base character below them: the first two with the
             // first one at 0 ms, the third with the second one at 30 ms. They take no time of
             // their own.
             const uint32_t times[3] = {0, 0, 30};
             for (uint32_t r = 0; r < 3; ++r)
             {
                 const KGLSpriteMessage::Item &ruby = *m.GetItem(2 + r);
                 EXPECT_EQ(ruby.x + ruby.pImage->GetWidth() / 2 - base, centres[r]) << r;
                 EXPECT_EQ(ruby.y, y(m, 0));
                 EXPECT_EQ(ruby.msecAppear, times[r]);
             }
         }},
        {"wait delays the following items", L"a<wait time=\"500\"/>b",
         [](KGLSpriteMessage::MessageStyle &s) { s.view.msecPerChar = 30; },
         [&](KGLSpriteMessage &m) {
             // 'b' would be due at 30 ms; the wait adds its 500 to that.
             EXPECT_EQ(m.GetItem(0)->msecAppear, 0u);
             EXPECT_EQ(m.GetItem(1)->msecAppear, 530u);
         }},
        {"speed 0 shows its content at once", L"a<speed ms_per_char=\"0\">bc</speed>d",
         [](KGLSpriteMessage::MessageStyle &s) { s.view.msecPerChar = 30; },
         [&](KGLSpriteMessage &m) {
             // 'a' takes 30 ms, then 'b' and 'c' take none, so 'd' is due at 30 as well. 'd' is
             // outside the element and takes 30 ms again, which puts the cursor time at 60.
             const std::vector<Placed> p = PlacesOf(m);
             ASSERT_EQ(p.size(), 4u);
             EXPECT_EQ(p[1].msecAppear, 30u);
             EXPECT_EQ(p[2].msecAppear, 30u);
             EXPECT_EQ(p[3].msecAppear, 30u);
             EXPECT_EQ(m.GetMessageCursorTime(), 60u);
             EXPECT_EQ(m.GetViewActionStyle().msecPerChar, 30);
         }},
        {"center", L"<center>ab</center>", none,
         [&](KGLSpriteMessage &m) {
             // The text is 20 wide in a room of 99: (99 - 20) / 2 = 39, rounded down. The cursor
             // moves with the line and stands at 39 + 20 = 59.
             EXPECT_EQ(x(m, 0), 39);
             EXPECT_EQ(x(m, 1), 49);
             EXPECT_EQ(m.GetCurrentContext().ptCursor.x, 59);
         }},
        {"right", L"<right>ab</right>", none,
         [&](KGLSpriteMessage &m) {
             // The text ends at the right edge: 99 - 20 = 79 for the first cell and 10 more for
             // the second.
             EXPECT_EQ(x(m, 0), 79);
             EXPECT_EQ(x(m, 1), 89);
         }},
        {"left", L"<left>ab</left>", none, [&](KGLSpriteMessage &m) { EXPECT_EQ(x(m, 0), 0); }},
        {"font align right moves a link's rectangles too", L"<font align=\"right\"><a href=\"x\">ab</a></font>", none,
         [&](KGLSpriteMessage &m) {
             // The alignment happens after the link's rectangles are made, so they must move along
             // with the item; otherwise the mouse would find the link at its old place. Two cells
             // from 79 end at column 98.
             const KGLSpriteMessage::Item &item = *m.GetItem(0);
             EXPECT_EQ(item.x, 79);
             EXPECT_EQ(item.pLink->rects[0].left, 79);
             EXPECT_EQ(item.pLink->rects[0].right, 98);
         }},
        {"box alignment bottom", L"a",
         [](KGLSpriteMessage::MessageStyle &s) { s.text.textStyle.boxAlign = KGLTextStyle::alignBoxBottom; },
         [&](KGLSpriteMessage &m) {
             // The image (rows 3 to 16) ends at the rectangle's bottom.
             EXPECT_EQ(y(m, 0), 99 - 16);
             EXPECT_EQ(m.GetCurrentContext().ptCursor.y, 0);
         }},
        {"box alignment vertical centre", L"a",
         [](KGLSpriteMessage::MessageStyle &s) { s.text.textStyle.boxAlign = KGLTextStyle::alignBoxVCenter; },
         [&](KGLSpriteMessage &m) { EXPECT_EQ(y(m, 0), (99 + 3 - 16) / 2 - 3); }},
        {"vertical writing realigns along the column", L"<right>\x3042</right>\x3044\x3046",
         [](KGLSpriteMessage::MessageStyle &s) {
             s.text.textStyle.context.flagVertical = KGLLetteringContext::flagVerticalWriting;
             s.text.textStyle.context.rectWritable = KGLRect(0, 0, 99, 49);
             s.text.textStyle.context.ptCursor = KGLPoint(60, 0);
         },
         [&](KGLSpriteMessage &m) {
             // In vertical writing "right" means the end of the column: 49 - 20 = 29. The second
             // character would need the rows up to 69, so it opens a column one pitch of 20 to the
             // left, at x = 40, and the third follows below it.
             ASSERT_EQ(m.GetMessageCharacterCount(), 3u);
             EXPECT_EQ(x(m, 0), 60);
             EXPECT_EQ(y(m, 0), 29);
             // The cursor moved with the line: the next character does not
             // fit below it and opens the next column, to the left.
             EXPECT_EQ(x(m, 1), 40);
             EXPECT_EQ(y(m, 1), 0);
             EXPECT_EQ(m.CountLineBreaks(0), 1u);
         }},
        {"unknown elements lay out their children", L"<q>a<!-- no -->b</q><![CDATA[c]]>", none,
         [&](KGLSpriteMessage &m) { EXPECT_EQ(m.GetMessageCharacterCount(), 2u); }},
        {"a full page stops the message", L"abcdefghij0123456789",
         [](KGLSpriteMessage::MessageStyle &s) {
             // One line fills the height of the rectangle. Four cells end at 40, the fifth would
             // end at 50, past 49, and a second line at y = 20 would lie below 19. The layout
             // stops there, and the characters left over make no items.
             s.text.textStyle.context.rectWritable = KGLRect(0, 0, 49, 19);
             s.text.textStyle.context.pitchLine = 20;
         },
         [&](KGLSpriteMessage &m) { EXPECT_EQ(m.GetMessageCharacterCount(), 4u); }},
    };
    for (const MarkupCase &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // Cleared before the style is set, so each row sees the fonts that were made for it alone
        // and no others.
        RecordingFont::s_sizes.clear();
        RecordingFont::s_styles.clear();
        KGLSpriteMessage::MessageStyle style = Style();
        c.adjust(style);
        // A new message for each row: scopes, cursor and times left over from one row cannot reach
        // the next.
        KGLSpriteMessage message;
        message.SetMessageStyle(style);
        message.AddMessage(c.pwszMarkup);
        c.check(message);
    }
}

TEST_F(SpriteMessage, SkinImagesAndStyles)
{
    // Releasing first gives a known starting state whatever ran before. The decoders must be in
    // place before the skin is read, because its image is a bitmap file.
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    const char kDescription[] =
        "<skin><resource><image id=\"IDI_A\" src=\"a.bmp\"/></resource>"
        "<declare_style><style id=\"red\"><arrange left=\"0\" top=\"0\" width=\"200\" height=\"100\"/>"
        "<font face=\"MessageTestFace\" size=\"30\"/><text color=\"0xFF0000\" transparency=\"0\"/></style>"
        "</declare_style></skin>";
    const kglx_test::SkinBytes bytes = kglx_test::BuildSkinArchive(
        {{L"system.inf", kglx_test::Utf8(kDescription)}, {L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)}});
    KGLSkinManager *pSkin = new KGLSkinManager;
    // Holds the skin for the whole test. It is declared before the message, so the message is
    // destroyed first and the skin is still there at that point.
    KSystem::KSmartReference<KGLSkinManager> refSkin(pSkin);
    {
        codec_test::MemoryFileInterface file(bytes);
        ASSERT_EQ(pSkin->ReadSkin(&file, true), 0);
    }
    KGLSpriteMessage message;
    message.SetMessageStyle(Style());
    message.AttachSkin(pSkin);
    EXPECT_EQ(message.GetAttachedSkin(), pSkin);
    message.AddMessage(L"a<xfont id=\"IDI_A\" offset_x=\"1\" offset_y=\"2\"/>b<xfont id=\"none\"/>"
                       L"<style id=\"red\">c</style>d<style id=\"missing\">e</style>");
    // 'a', the image, 'b', 'c', 'd' and 'e'. The unknown image id adds no item and takes no width,
    // and the unknown style still lays out its contents.
    ASSERT_EQ(message.GetMessageCharacterCount(), 6u);
    const KGLSpriteMessage::Item &image = *message.GetItem(1);
    // The offsets (1, 2) are kept apart from the place and shift only the drawing. The advance is
    // the image's width of 4, so 'b' follows at 10 + 4 = 14 and 'c' at 24.
    EXPECT_EQ(image.x, 10);
    EXPECT_EQ(image.xImage, 1);
    EXPECT_EQ(image.yImage, 2);
    EXPECT_EQ(image.xAdvance, 4);
    EXPECT_EQ(image.pImage->GetWidth(), 4);
    EXPECT_EQ(PixelOf(image.pImage, 2, 1), PixelOf(pSkin->GetImage(L"IDI_A"), 2, 1));
    EXPECT_EQ(message.GetItem(2)->x, 14);
    // The skin's style colours its content and becomes the message's style;
    // the cursor stays where it was.
    const uint32_t red = PixelOf(message.GetItem(3)->pImage, 3, 2);
    EXPECT_NE(red & 0x00FF0000u, 0u);
    EXPECT_EQ(red & 0x0000FFFFu, 0u);
    EXPECT_EQ(message.GetItem(3)->x, 24);
    EXPECT_EQ(message.GetMessageStyle().text.textStyle.font.size, 30);
    EXPECT_NE(std::find(RecordingFont::s_sizes.begin(), RecordingFont::s_sizes.end(), 30),
              RecordingFont::s_sizes.end());
    // 'd' is white again: the colour from the skin's style ends with its element, although the
    // message's style now has the size 30.
    EXPECT_EQ(PixelOf(message.GetItem(4)->pImage, 3, 2), FakeFont::Coverage('d', 3, 2) * 0x01010101u);
    message.AttachSkin(nullptr);
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
}

// Glyph atlas --------------------------------------------------------------------------------

TEST_F(SpriteMessage, AtlasPacksWithGapsAndRows)
{
    // The same text without an atlas gives the pictures to compare with: packing may change where
    // the pixels are stored but not what they are.
    KGLSpriteMessage plain;
    plain.SetMessageStyle(Style());
    plain.AddMessage(L"abcdefghijklm");
    KGLSpriteMessage message;
    message.SetMessageStyle(Style());
    ASSERT_EQ(message.EnableGlyphAtlas(64, 32), 0);
    KGLImage *pAtlas = message.GetGlyphAtlas();
    ASSERT_NE(pAtlas, nullptr);
    message.AddMessage(L"abcdefghijklm");
    EXPECT_EQ(message.GetBusyCount(), 0);
    ASSERT_EQ(message.GetMessageCharacterCount(), 13u);
    // Six images of 8 x 14 a row of 64, each 1 pixel in from a 10 x 16 box;
    // the thirteenth does not fit the height and keeps its own image.
    for (uint32_t i = 0; i < 13; ++i)
    {
        SCOPED_TRACE(i);
        KGLImageObject *pImage = message.GetItem(i)->pImage;
        KGLImageRect rect;
        ASSERT_EQ(pImage->GetReferenceRect(&rect, -1), 0);
        // A packed image has no buffer of its own but refers to a part of the atlas, which is seen
        // by the parent pointer in its buffer.
        const bool bPacked = pImage->GetImageBuffer() != nullptr && pImage->GetImageBuffer()->ptrParent != nullptr;
        EXPECT_EQ(bPacked, i < 12);
        if (i < 12)
        {
            // Boxes of 10 x 16: six fit in the width of 64 and two rows in the height of 32, which
            // makes twelve. Item 7, for example, is the second box of the second row, at (1 + 10,
            // 1 + 16) = (11, 17).
            EXPECT_EQ(rect.x, (int32_t)(1 + 10 * (i % 6)));
            EXPECT_EQ(rect.y, (int32_t)(1 + 16 * (i / 6)));
        }
        EXPECT_EQ(rect.w, 8);
        EXPECT_EQ(rect.h, 14);
        EXPECT_EQ(Pixels(pImage), Pixels(plain.GetItem(i)->pImage));
    }
    // The gaps stay clear.
    for (int32_t y = 0; y < 32; ++y)
    {
        // Columns 0 and 9 are the edges of the first box, on either side of its image in columns 1
        // to 8. Were they not clear, a scaled or filtered glyph could pick up its neighbour's
        // colour.
        EXPECT_EQ(PixelOf(pAtlas, 0, y), 0u);
        EXPECT_EQ(PixelOf(pAtlas, 9, y), 0u);
    }
    // A clear empties the atlas and packs from the corner again.
    message.ClearMessage();
    const std::vector<uint32_t> cleared = Pixels(pAtlas);
    EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](uint32_t p) { return p == 0; }));
    // The first box is used again after the clear, so the reference rectangle is back at (1, 1),
    // and the pixel (3, 2) of the glyph is found at (4, 3) in the atlas.
    message.AddMessage(L"z");
    KGLImageRect rect;
    message.GetItem(0)->pImage->GetReferenceRect(&rect, -1);
    EXPECT_EQ(rect.x, 1);
    EXPECT_EQ(rect.y, 1);
    EXPECT_EQ(PixelOf(pAtlas, 1 + 3, 1 + 2), FakeFont::Coverage('z', 3, 2) * 0x01010101u);
    // The same size again keeps the atlas; a sprite without one packs
    // nothing.
    EXPECT_EQ(message.EnableGlyphAtlas(64, 32), 0);
    EXPECT_EQ(message.GetGlyphAtlas(), pAtlas);
    message.ReleaseGlyphAtlas();
    EXPECT_EQ(message.GetGlyphAtlas(), nullptr);
    // The item made from the atlas can still be read after the message has given the atlas up.
    EXPECT_EQ(PixelOf(message.GetItem(0)->pImage, 3, 2), FakeFont::Coverage('z', 3, 2) * 0x01010101u);
    // A width of 0 is refused with 1, and the message stays without an atlas.
    EXPECT_EQ(message.EnableGlyphAtlas(0, 32), 1);
    EXPECT_EQ(message.GetGlyphAtlas(), nullptr);
}

// Relayout, saving, duplication ----------------------------------------------------------

TEST_F(SpriteMessage, SetTextFontLaysTheMarkupOutAgainWhole)
{
    KGLSpriteMessage message;
    message.SetMessageStyle(Style(30, 20));
    message.AddMessage(L"ab");
    message.AddMessage(L"<font body_argb=\"FF0000FF\">c</font>");
    EXPECT_TRUE(message.IsMessagePending());
    EXPECT_EQ(Text(message.GetText()).find(L"body_argb") != std::wstring::npos, true);
    // The names in the list are tried in order: the first one is not registered, so the second is
    // taken. A size of 0 keeps the current 20.
    message.SetTextFont(L"nothing;MessageTestOther", 0);
    // The message was still running before the call. A relayout shows the whole text at once
    // instead of playing it from the start again.
    EXPECT_FALSE(message.IsMessagePending());
    EXPECT_EQ(Text(KSystem::KString(message.GetMessageStyle().text.textStyle.font.face)), kOtherFace);
    EXPECT_EQ(message.GetMessageStyle().text.textStyle.font.size, 20);
    const std::vector<Placed> places = PlacesOf(message);
    // The two AddMessage calls are laid out again in their order, now with 12 pixels for each
    // character: 0, 12 and 24. The markup was kept as well, so the third one is still blue.
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[1].x, 12);
    EXPECT_EQ(places[2].x, 24);
    const uint32_t blue = PixelOf(message.GetItem(2)->pImage, 3, 2);
    EXPECT_NE(blue & 0x000000FFu, 0u);
    EXPECT_EQ(blue & 0x00FFFF00u, 0u);
    EXPECT_EQ(Draws(message).Count(), 3u);
    message.SetTextFont(kFace, 40);
    EXPECT_EQ(message.GetMessageStyle().text.textStyle.font.size, 40);
    EXPECT_EQ(message.GetCurrentFontStyle().size, 40);
    // SetText replaces the message.
    message.SetText(L"<a href=\"x\">q</a>");
    EXPECT_EQ(message.GetMessageCharacterCount(), 1u);
}

TEST_F(SpriteMessage, InlineImagesWrapAtTheEdge)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(20, 10, formatARGB, 32, 0, 1, 0), 0);
    for (bool bVertical : {false, true})
    {
        SCOPED_TRACE(bVertical);
        KGLSpriteMessage::MessageStyle style = Style(30, 0);
        KGLLetteringContext &context = style.text.textStyle.context;
        context.pitchLine = 24;
        context.widthIndent = 2;
        if (bVertical)
        {
            context.flagVertical = KGLLetteringContext::flagVerticalWriting;
            context.rectWritable = KGLRect(0, 0, 99, 49);
            context.ptCursor = KGLPoint(60, 35);
        }
        else
            context.ptCursor = KGLPoint(85, 0);
        KGLSpriteMessage message;
        message.SetMessageStyle(style);
        message.ClearMessage();
        // Pitch 5 fits; the image's own size does not and wraps.
        message.AddImage(&image, 5, 0, 0);
        message.AddImage(&image, 0, 1, 2);
        ASSERT_EQ(message.GetMessageCharacterCount(), 2u);
        const KGLSpriteMessage::Item &fits = *message.GetItem(0), &wraps = *message.GetItem(1);
        EXPECT_EQ(fits.xAdvance, 5);
        EXPECT_EQ(wraps.xAdvance, 20);
        EXPECT_EQ(wraps.yAdvance, 10);
        EXPECT_EQ(wraps.msecAppear, 30u);
        const KGLPoint &cursor = message.GetCurrentContext().ptCursor;
        if (bVertical)
        {
            EXPECT_EQ(fits.x, 60);
            EXPECT_EQ(fits.y, 35);
            EXPECT_EQ(wraps.x, 60 - 24);
            EXPECT_EQ(wraps.y, 2);
            EXPECT_EQ(cursor.x, 36);
            EXPECT_EQ(cursor.y, 12);
        }
        else
        {
            EXPECT_EQ(fits.x, 85);
            EXPECT_EQ(wraps.x, 2);
            EXPECT_EQ(wraps.y, 24);
            EXPECT_EQ(cursor.x, 22);
            EXPECT_EQ(cursor.y, 24);
        }
        KGLSpriteRect bounds;
        ASSERT_TRUE(message.GetContentBounds(&bounds));
        EXPECT_EQ(bounds.right, bVertical ? 79 : 104);
        EXPECT_EQ(message.GetMessageEndTime(), 60u);
    }
}

TEST_F(SpriteMessage, FontsAreMadeOncePerMessage)
{
    KGLSpriteMessage message;
    message.SetMessageStyle(Style());
    auto count = [](int32_t n) { return std::count(RecordingFont::s_sizes.begin(), RecordingFont::s_sizes.end(), n); };
    RecordingFont::s_sizes.clear();
    message.AddMessage(L"<font size=\"+4\">a</font>b<font size=\"+4\">c</font>d");
    EXPECT_EQ(count(24), 1);
    EXPECT_EQ(count(20), 0);
    // A new message asks the font tables again, once for each font.
    message.ClearMessage();
    message.AddMessage(L"<font size=\"+4\">a</font>b<font size=\"+4\">c</font>d");
    EXPECT_EQ(count(24), 2);
    EXPECT_EQ(count(20), 1);
    EXPECT_EQ(message.GetMessageCharacterCount(), 4u);
}

TEST_F(SpriteMessage, SaveAndLoadRestoreTheLayoutAndClocks)
{
    // The current mapper lives in the thread's storage.
    KSystem::Initialize();
    struct Finalize
    {
        ~Finalize() { KSystem::Finalize(); }
    } finalize;
    KGLSkinManager *pSkin = new KGLSkinManager;
    KSystem::KSmartReference<KGLSkinManager> refSkin(pSkin);
    KGLSpriteMessage::MessageStyle style = Style(30, 10);
    style.view.vMove = K2DFloatVector(-4, 2.5f);
    style.text.linkDecorations[1].rgbaBody = 0xFF123456;
    KGLSpriteMessage message;
    message.SetMessageStyle(style);
    message.SetMessageSpeedRatio(512);
    message.AttachSkin(pSkin);
    message.AddMessage(L"ab<a href=\"https://x.test/\">cd</a>&#10;<font size=\"+2\">e</font>");
    message.UpdateFrame(20);
    message.SetBorderColor(0xFF00FF00);
    const uint32_t nEnd = message.GetMessageEndTime(), nCursor = message.GetMessageCursorTime();
    const KGLPoint cursor = message.GetCurrentContext().ptCursor;

    std::vector<uint8_t> record;
    {
        KGLObjectSavingMapper mapper;
        ASSERT_EQ(mapper.RegisterObject(L"the skin", pSkin), 0);
        mapper.Attach();
        ASSERT_EQ(KGLObjectSavingMapper::GetCurrent(), &mapper);
        record = kglx_test::RecordOf(&message);
        KGLObjectSavingMapper::Detach();
    }
    const uint8_t kName[] = {'t', 0, 'h', 0, 'e', 0, ' ', 0, 's', 0};
    EXPECT_NE(std::search(record.begin(), record.end(), kName, kName + sizeof(kName)), record.end());
    KGLObjectSavingMapper mapper;
    mapper.RegisterObject(L"the skin", pSkin);
    mapper.Attach();
    kglx_test::FixedStream stream(record);
    std::unique_ptr<KGLObject> pObject(KGLObject::ReadObject(&stream));
    KGLObjectSavingMapper::Detach();
    KGLSpriteMessage *pLoaded = KSystem::TypedCast<KGLSpriteMessage>(pObject.get());
    ASSERT_NE(pLoaded, nullptr);
    EXPECT_EQ(pLoaded->GetAttachedSkin(), pSkin);
    EXPECT_EQ(pLoaded->GetMessageEndTime(), nEnd);
    EXPECT_EQ(pLoaded->GetMessageCursorTime(), nCursor);
    EXPECT_EQ(pLoaded->GetMessageCurrentTime(), 40u);
    EXPECT_EQ(pLoaded->GetMessageSpeedRatio(), 512u);
    EXPECT_EQ(pLoaded->GetCurrentContext().ptCursor.x, cursor.x);
    EXPECT_EQ(pLoaded->GetCurrentContext().ptCursor.y, cursor.y);
    EXPECT_EQ(pLoaded->GetCurrentDecoration().rgbaBorder, 0xFF00FF00u);
    EXPECT_EQ(pLoaded->GetViewActionStyle().vMove.x, -4.0f);
    EXPECT_EQ(pLoaded->GetViewActionStyle().vMove.y, 2.5f);
    EXPECT_EQ(pLoaded->GetLinkDecoration(1).rgbaBody, 0xFF123456u);
    EXPECT_EQ(Text(KSystem::KString(pLoaded->GetMessageStyle().text.textStyle.font.face)), kFace);
    EXPECT_EQ(Text(pLoaded->GetText()), Text(message.GetText()));
    const std::vector<Placed> before = PlacesOf(message), after = PlacesOf(*pLoaded);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
    {
        EXPECT_EQ(after[i].x, before[i].x) << i;
        EXPECT_EQ(after[i].y, before[i].y) << i;
        EXPECT_EQ(after[i].msecAppear, before[i].msecAppear) << i;
    }
    ASSERT_NE(pLoaded->GetItem(2)->pLink, nullptr);
    EXPECT_EQ(Text(pLoaded->GetItem(2)->pLink->strHref), L"https://x.test/");

    // Without a mapper the skin is saved as an empty name.
    const std::vector<uint8_t> bare = kglx_test::RecordOf(&message);
    kglx_test::FixedStream bareStream(bare);
    std::unique_ptr<KGLObject> pBare(KGLObject::ReadObject(&bareStream));
    KGLSpriteMessage *pBareMessage = KSystem::TypedCast<KGLSpriteMessage>(pBare.get());
    ASSERT_NE(pBareMessage, nullptr);
    EXPECT_EQ(pBareMessage->GetAttachedSkin(), nullptr);

    // Every cut of the body is refused without a crash.
    const std::vector<uint8_t> body = kglx_test::SavedBytes(message);
    for (size_t n = 0; n < body.size(); n += std::max<size_t>(1, body.size() / 97))
    {
        kglx_test::FixedStream cut(std::vector<uint8_t>(body.begin(), body.begin() + n));
        KGLSpriteMessage target;
        EXPECT_EQ(target.LoadObject(&cut), 1) << n;
    }
}

// A malformed tag can leave an element whose name the XML reader does not
// read back: "<:x/>" gives an element ":" written "<:/>", read as ":/"
// (which then takes in the ruby's end tag, and grows by a '/' at each save
// and load); "< ?x>" gives "?x", written as an instruction that swallows the
// rest; an attribute "a b" of a caller's element ends its start tag early.
// The markup keeps such an element's contents in its place and drops an
// attribute of such a name, so a loaded message shows the same and saves
// back the same.
TEST_F(SpriteMessage, MalformedNamesInTheMarkupSaveBackAsThemselves)
{
    KSystem::KXMLDocument built;
    built.SetTag(L"font");
    built.SetAttribute(L"size", L"+2");
    built.SetAttribute(L"a b", L"1");
    built.AddText(L"fg");
    const struct
    {
        const wchar_t *pwszMarkup;
        size_t nItems;
    } cases[] = {
        {L"ab<ruby reading=\"xy\">cd<:x/></ruby>", 6},
        {L"a< ?x>b</?x>c", 3},
        {nullptr, 2},
    };
    for (const auto &c : cases)
    {
        const std::wstring name = c.pwszMarkup != nullptr ? c.pwszMarkup : L"a built element";
        KGLSpriteMessage message;
        message.SetMessageStyle(Style(30));
        if (c.pwszMarkup != nullptr)
            message.AddMessage(c.pwszMarkup);
        else
            message.AddMessageXML(&built);
        EXPECT_EQ(message.GetMessageCharacterCount(), c.nItems) << name;
        KSystem::KXMLDocument markup;
        message.GetMarkup(markup);
        std::function<void(const KSystem::KXMLDocument &)> names = [&](const KSystem::KXMLDocument &node) {
            if (node.GetNodeType() == KSystem::KXMLDocument::nodeElement)
            {
                const std::wstring tag = Text(node.GetTag());
                EXPECT_TRUE(tag == L"ruby" || tag == L"font") << name << ": " << tag;
                EXPECT_EQ(node.FindAttributeIndex(L"a b"), -1) << name;
            }
            for (uint32_t i = 0; i < node.GetChildCount(); ++i)
                names(*node.GetChildAt(i));
        };
        names(markup);

        // Read back, the message has the same items in the same places, and
        // after the one round that joins side-by-side texts it saves back
        // byte for byte.
        const std::vector<uint8_t> first = kglx_test::RecordOf(&message);
        kglx_test::FixedStream stream(first);
        std::unique_ptr<KGLObject> pObject(KGLObject::ReadObject(&stream));
        KGLSpriteMessage *pLoaded = KSystem::TypedCast<KGLSpriteMessage>(pObject.get());
        if (pLoaded == nullptr)
        {
            ADD_FAILURE() << name << ": not read back";
            continue;
        }
        const std::vector<Placed> before = PlacesOf(message), after = PlacesOf(*pLoaded);
        EXPECT_EQ(after.size(), before.size()) << name;
        for (size_t i = 0; i < before.size() && i < after.size(); ++i)
        {
            EXPECT_EQ(after[i].x, before[i].x) << name << " " << i;
            EXPECT_EQ(after[i].y, before[i].y) << name << " " << i;
            EXPECT_EQ(after[i].msecAppear, before[i].msecAppear) << name << " " << i;
        }
        const std::vector<uint8_t> second = kglx_test::RecordOf(pLoaded);
        kglx_test::FixedStream again(second);
        std::unique_ptr<KGLObject> pAgain(KGLObject::ReadObject(&again));
        EXPECT_NE(KSystem::TypedCast<KGLSpriteMessage>(pAgain.get()), nullptr) << name;
        if (pAgain != nullptr)
        {
            EXPECT_EQ(kglx_test::RecordOf(pAgain.get()), second) << name;
        }
    }
}

TEST_F(SpriteMessage, DuplicateIsADeepCopyWithoutAtlas)
{
    KGLSpriteMessage::MessageStyle style = Style(30, 0);
    style.text.rubyFont.face = kWideFace;
    KGLSpriteMessage message;
    message.SetMessageStyle(style);
    message.EnableGlyphAtlas(256, 64);
    message.AddMessage(L"ab<a href=\"h\">cd</a>");
    message.OnMouseMove(25, 5, 0);
    ASSERT_NE(message.GetHoverLink(), nullptr);
    message.UpdateFrame(45);
    std::unique_ptr<KGLObject> pObject(message.Duplicate());
    KGLSpriteMessage *pCopy = KSystem::TypedCast<KGLSpriteMessage>(pObject.get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetGlyphAtlas(), nullptr);
    EXPECT_EQ(pCopy->GetHoverLink(), nullptr);
    EXPECT_EQ(pCopy->GetBusyCount(), 0);
    EXPECT_EQ(pCopy->GetMessageCurrentTime(), 45u);
    EXPECT_EQ(pCopy->GetMessageEndTime(), message.GetMessageEndTime());
    EXPECT_EQ(Text(pCopy->GetText()), Text(message.GetText()));
    EXPECT_EQ(Text(KSystem::KString(pCopy->GetRubyFontStyle().face)), kWideFace);
    ASSERT_EQ(pCopy->GetMessageCharacterCount(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
    {
        const KGLSpriteMessage::Item &a = *message.GetItem(i), &b = *pCopy->GetItem(i);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.msecAppear, b.msecAppear);
        EXPECT_NE(a.pImage == nullptr ? a.pLink->pImages[0] : a.pImage,
                  b.pImage == nullptr ? b.pLink->pImages[0] : b.pImage);
    }
    const KGLSpriteMessage::Link &link = *pCopy->GetItem(2)->pLink;
    EXPECT_EQ(link.state, 0);
    EXPECT_EQ(link.rects.GetLength(), 1u);
    EXPECT_EQ(Pixels(link.pImages[1]), Pixels(message.GetItem(2)->pLink->pImages[1]));
    // The copy lives on when the source goes.
    message.ClearMessage();
    message.ReleaseGlyphAtlas();
    EXPECT_EQ(PixelOf(pCopy->GetItem(0)->pImage, 3, 2), FakeFont::Coverage('a', 3, 2) * 0x01010101u);
}

TEST_F(SpriteMessage, BoundsLinesAndRendering)
{
    KGLSpriteMessage::MessageStyle style = Style();
    style.view.vZoom = K2DFloatVector(1.5f, 1.5f);
    style.view.vMove = K2DFloatVector(-6, 3);
    KGLSpriteMessage message;
    message.SetMessageStyle(style);
    KGLSpriteRect rect;
    ASSERT_TRUE(message.GetSpriteRect(&rect));
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.right, -1);
    message.AddMessage(L"abcdefghijkl&#10;m");
    EXPECT_EQ(message.CountLineBreaks(0), 2u);
    EXPECT_EQ(message.CountLineBreaks(10), 1u);
    EXPECT_EQ(message.CountLineBreaks(12), 0u);
    EXPECT_EQ(message.CountLineBreaks(99), 0u);
    KGLSpriteRect bounds;
    ASSERT_TRUE(message.GetContentBounds(&bounds));
    ASSERT_TRUE(message.GetSpriteRect(&rect));
    // Grown by round(0.5 x 20) = 10, the move widening left and down.
    EXPECT_EQ(rect.left, bounds.left - 10 - 6);
    EXPECT_EQ(rect.top, bounds.top - 10);
    EXPECT_EQ(rect.right, bounds.right + 11);
    EXPECT_EQ(rect.bottom, bounds.bottom + 11 + 3);
    KGLSpriteRect circle;
    ASSERT_TRUE(message.GetCircumscribedRect(&circle));
    EXPECT_EQ(circle.left, 1);
    EXPECT_EQ(circle.top, 3);
    EXPECT_EQ(circle.right, 98);
    EXPECT_EQ(circle.bottom, 40 + 16);
    KGLImage image;
    KGLPoint origin;
    ASSERT_EQ(message.RenderToImage(&image, &origin), 0);
    EXPECT_EQ(origin.x, 1);
    EXPECT_EQ(origin.y, 3);
    EXPECT_EQ(image.GetWidth(), 98);
    EXPECT_EQ(image.GetHeight(), 54);
    EXPECT_EQ(PixelOf(&image, 3, 2), FakeFont::Coverage('a', 3, 2) * 0x01010101u);
    KGLSpriteMessage empty;
    EXPECT_EQ(empty.RenderToImage(&image, &origin), 1);
    EXPECT_FALSE(empty.GetCircumscribedRect(&circle));
}

TEST_F(SpriteMessage, ActionStyleDescription)
{
    KSystem::KXMLDocument document;
    ASSERT_EQ(document.ParseText(L"<style><font face=\"F\" size=\"24\"/><ruby face=\"R\"/>"
                                 L"<action speed=\"40\" fade=\"120\" move_x=\"-3.5\" rotation=\"15\"/></style>",
                                 nullptr),
              0);
    KSystem::KXMLDocument *pElement = document.GetChild(L"style");
    ASSERT_NE(pElement, nullptr);
    KGLSpriteMessage::MessageStyle style;
    style.view.msecPerChar = 7;
    KSystem::KString strFace, strRuby;
    KGLSpriteMessage::ReadMessageActionStyle(style, strFace, strRuby, *pElement);
    EXPECT_EQ(Text(strFace), L"F");
    EXPECT_EQ(Text(strRuby), L"R");
    EXPECT_EQ(style.text.textStyle.font.size, 24);
    EXPECT_EQ(style.view.msecPerChar, 40);
    EXPECT_EQ(style.view.msecFade, 120);
    EXPECT_EQ(style.view.vMove.x, -3.5f);
    EXPECT_EQ(style.view.vMove.y, 0.0f);
    // Absent zooms are 0: the items grow from nothing.
    EXPECT_EQ(style.view.vZoom.x, 0.0f);
    EXPECT_EQ(style.view.zRotation, 15.0f);
    // Without an action element the view action stays.
    KSystem::KXMLDocument plain;
    plain.ParseText(L"<style><font size=\"10\"/></style>", nullptr);
    KGLSpriteMessage::MessageStyle kept;
    kept.view.msecPerChar = 7;
    KGLSpriteMessage::ReadMessageActionStyle(kept, strFace, strRuby, *plain.GetChild(L"style"));
    EXPECT_EQ(kept.view.msecPerChar, 7);
    EXPECT_EQ(kept.view.vZoom.x, 1.0f);
    KGLSpriteMessage message;
    EXPECT_EQ(Text(KSystem::KString(message.GetScriptClassName())), L"MessageSprite");
    EXPECT_STREQ(message.GetClassName(), "KovaraGL::KGLSpriteMessage");
}

// Pictures -----------------------------------------------------------------------------------

TEST_F(SpriteMessage, PlainMessagePaintsAsTheTextSprite)
{
    KGLSpriteMessage::MessageStyle style = Style();
    style.text.textStyle.context.rectWritable = KGLRect(0, 0, 199, 59);
    style.text.textStyle.context.pitchChar = 14;
    style.text.textStyle.decoration.nFlags = KGLTextDecoration::flagBorder;
    style.text.textStyle.decoration.widthBorder = 1;
    style.text.textStyle.decoration.rgbaBorder = 0xFF000080;
    style.text.textStyle.decoration.rgbaBody = 0xFFFFFF00;
    const wchar_t kText[] = L"abc de&#10;fg";
    const wchar_t kPlain[] = L"abc de\nfg";
    KGLSpriteText text;
    text.SetTextStyle(style.text.textStyle);
    text.SetText(kPlain);
    KGLSpriteMessage message;
    message.SetMessageStyle(style);
    message.AddMessage(kText);
    message.UpdateFrame(16);
    ASSERT_FALSE(message.IsMessagePending());

    auto paint = [](KGLSprite &sprite) {
        kglx_test::SpriteTestRenderer renderer;
        KGLImage target;
        EXPECT_EQ(target.CreateImage(200, 60, formatARGB, 32, 0, 1, 0), 0);
        renderer.AttachTargetImage(&target, nullptr, nullptr);
        renderer.FillClearTarget(0xFF204060, 0);
        sprite.Paint(&renderer, nullptr, 0);
        renderer.DetachTargetImage();
        return Pixels(&target);
    };
    const std::vector<uint32_t> fromText = paint(text), fromMessage = paint(message);
    EXPECT_EQ(fromText, fromMessage);
    // Glyphs and borders are there.
    EXPECT_NE(std::count(fromMessage.begin(), fromMessage.end(), 0xFF000080u), 0);
    EXPECT_NE(fromMessage, std::vector<uint32_t>(fromMessage.size(), 0xFF204060u));
}

TEST_F(SpriteMessage, LinkUnderlineInEachStateColour)
{
    KGLSpriteMessage message;
    message.SetMessageStyle(Style());
    message.AddMessage(L"<a href=\"x\">ab</a>");
    auto paint = [&]() {
        kglx_test::SpriteTestRenderer renderer;
        KGLImage target;
        EXPECT_EQ(target.CreateImage(100, 30, formatARGB, 32, 0, 1, 0), 0);
        renderer.AttachTargetImage(&target, nullptr, nullptr);
        renderer.FillClearTarget(0, 0);
        message.Paint(&renderer, nullptr, 0);
        renderer.DetachTargetImage();
        std::vector<uint32_t> row;
        for (int32_t x = 0; x < 22; ++x)
            row.push_back(PixelOf(&target, x, 18));
        return row;
    };
    const KGLSpriteTextStyle defaults;
    auto expected = [](uint32_t color) {
        std::vector<uint32_t> row(22, 0);
        std::fill(row.begin(), row.begin() + 20, color);
        return row;
    };
    EXPECT_EQ(paint(), expected(defaults.linkDecorations[0].rgbaBody));
    message.OnMouseMove(5, 5, 0);
    EXPECT_EQ(paint(), expected(defaults.linkDecorations[1].rgbaBody));
    message.OnLButtonDown(5, 5, 0);
    EXPECT_EQ(paint(), expected(defaults.linkDecorations[2].rgbaBody));
}

} // namespace
