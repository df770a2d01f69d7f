// Text and rectangle sprites: the text image and its placement, the face
// and size setters, duplication, the saved bodies, and the rectangle
// drawer's painting and hits.
#include "common/kovaraglx/sprite/kglx_sprite_rectangle.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/kovaraglx/sprite/letterer_reference.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/model/k3d_render_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FakeFont;
using kglx_test::FixedStream;
using kglx_test::RecordOf;

namespace {

// The fixture registers the fake font under this name. FaceAndSize and
// ReadsTheTextStyleDescription spell the same name out in their strings, and the saved body test
// checks for its first letter, so a new name has to be changed in those places too.
const wchar_t kFace[] = L"LettererTestFace";

// A null buffer is replaced by an empty literal because std::wstring may not be built from a null
// pointer. The length is passed explicitly, so the copy does not stop at an embedded zero.
std::wstring Text(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

// Each test has font tables of its own with the fake font in the stock.
class SpriteText : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        // The base fixture runs first, so that the fake font is added to the tables of this test.
        font_test::FontTablesTest::SetUp();
        KGLFont::AddStockFont(kFace, new FakeFont);
    }

    // A style with a writable area of 200 by 100, since the rectangle's right and bottom edges are
    // inclusive, and a fixed step of 14 per character. The font size is left at its default. The
    // face is only a pointer, which is fine here because kFace has static storage.
    static KGLSpriteText::TextStyle Style(uint32_t boxAlign)
    {
        KGLSpriteText::TextStyle style;
        style.boxAlign = boxAlign;
        style.font.face = kFace;
        style.context.rectWritable = KGLRect(0, 0, 199, 99);
        style.context.pitchChar = 14;
        return style;
    }
};

// Reads one object from a record and hands it to the caller as a T. An object of another class is
// deleted and the result is empty, so callers test for null before they use it.
template <class T> std::unique_ptr<T> ReadRecord(const std::vector<uint8_t> &bytes)
{
    FixedStream stream(bytes);
    KGLObject *pObject = KGLObject::ReadObject(&stream);
    T *pTyped = KSystem::TypedCast<T>(pObject);
    if (pTyped == nullptr)
        delete pObject;
    return std::unique_ptr<T>(pTyped);
}

TEST_F(SpriteText, ImageAndBoxAlignment)
{
    struct AlignCase
    {
        uint32_t boxAlign;
        double x;
        double y;
    } cases[] = {
        // The image is 4 cells of 14 less the box margins: 1 to 50, 50 wide
        // and 14 high, made one pixel wider and taller.  Its origin is
        // (1, 3); right alignment lowers the centre x by 199 - 0 - 51 + 1.
        {KGLTextStyle::alignBoxLeft, -1, -3},
        {KGLTextStyle::alignBoxRight, -1 - 149, -3},
        {KGLTextStyle::alignBoxCenter | KGLTextStyle::alignBoxVCenter, -1 - 74.5, -3 - 42.5},
        {KGLTextStyle::alignBoxBottom, -1, -3 - 85},
    };
    // The other offsets follow the same rule as the right-aligned one. The free height is 99 - 0 -
    // 15 + 1 = 85, taken whole for the bottom and halved to 42.5 for the vertical centre; the free
    // width of 149 is halved to 74.5.
    for (const AlignCase &t : cases)
    {
        SCOPED_TRACE(t.boxAlign);
        KGLSpriteText sprite;
        // The text is set before the style here, while other tests do it the other way round. The
        // image checked below must therefore follow the style even when that arrives last.
        sprite.SetText(L"abcd");
        sprite.SetTextStyle(Style(t.boxAlign));
        KGLImage *pImage = sprite.GetTextImage();
        ASSERT_NE(nullptr, pImage);
        EXPECT_EQ(pImage, sprite.GetImage());
        EXPECT_EQ(51, pImage->GetWidth());
        EXPECT_EQ(15, pImage->GetHeight());
        EXPECT_EQ(1, sprite.GetTextOrigin().x);
        EXPECT_EQ(3, sprite.GetTextOrigin().y);
        EXPECT_DOUBLE_EQ(t.x, sprite.GetParameter().vCenter.x);
        EXPECT_DOUBLE_EQ(t.y, sprite.GetParameter().vCenter.y);
        // The extra column and row stay clear; the first glyph's pixels are
        // the font's coverage in white.
        uint32_t argb = 0xDEAD;
        // Column 50 is the last of the 51. The variable starts with a value that is not zero, so a
        // read that stores nothing cannot pass for a clear pixel.
        pImage->GetPixelColor(&argb, 50, 5);
        EXPECT_EQ(0u, argb);
        pImage->GetPixelColor(&argb, 3, 2);
        // Multiplying by 0x01010101 copies the coverage byte into all four channels, which is
        // white scaled by its own alpha. A coverage of 0x80 would give 0x80808080.
        EXPECT_EQ(FakeFont::Coverage('a', 3, 2) * 0x01010101u, argb);
    }
}

TEST_F(SpriteText, BlanksAndEmptyTextShowNothing)
{
    KGLSpriteText sprite;
    sprite.SetPosition(30, 40);
    sprite.SetTextStyle(Style(0));
    sprite.SetText(L"   ");
    // No image has been made for this sprite yet, so both getters give null. Further down, where
    // an image exists already, they differ.
    EXPECT_EQ(nullptr, sprite.GetTextImage());
    EXPECT_EQ(nullptr, sprite.GetImage());
    KGLSprite plain;
    plain.SetPosition(30, 40);
    // Both rectangles start with the same values, so the comparison also holds if GetSpriteRect
    // refuses and leaves them untouched. The plain sprite at the same position serves as the
    // reference.
    KGLSpriteRect rect = {7, 7, 7, 7}, plainRect = {7, 7, 7, 7};
    EXPECT_EQ(plain.GetSpriteRect(&plainRect), sprite.GetSpriteRect(&rect));
    EXPECT_EQ(plainRect.left, rect.left);
    EXPECT_EQ(plainRect.right, rect.right);

    // An empty text detaches the image; the object stays owned until the
    // next one replaces it.
    sprite.SetText(L"ab");
    KGLImage *pImage = sprite.GetTextImage();
    ASSERT_NE(nullptr, pImage);
    sprite.SetText(L"");
    EXPECT_EQ(nullptr, sprite.GetImage());
    EXPECT_EQ(pImage, sprite.GetTextImage());
    EXPECT_EQ(L"", Text(sprite.GetText()));
}

TEST_F(SpriteText, FaceAndSize)
{
    KGLSpriteText sprite;
    EXPECT_EQ(L"Default", Text(sprite.GetFace()));
    EXPECT_EQ(16, sprite.GetTextStyle().font.size);
    EXPECT_EQ(0xFFFFFFFFu, sprite.GetTextStyle().decoration.rgbaBody);
    // The face may be a list separated by semicolons. The first name is not registered, so the
    // second one is taken. A size of 0 keeps the current 16.
    sprite.SetTextFont(L"Unknown face;LettererTestFace", 0);
    EXPECT_EQ(16, sprite.GetTextStyle().font.size);
    EXPECT_EQ(std::wstring(kFace), Text(sprite.GetFace()));
    EXPECT_EQ(std::wstring(kFace), std::wstring(sprite.GetTextStyle().font.face));
    // A single name that is not in the font stock is still kept as given, and a size other than 0
    // replaces the old one.
    sprite.SetTextFont(L"Other", 24);
    EXPECT_EQ(24, sprite.GetTextStyle().font.size);
    EXPECT_EQ(L"Other", Text(sprite.GetFace()));

    // The style's face is copied: the caller's text may go.
    {
        std::wstring face = kFace;
        KGLSpriteText::TextStyle style = Style(0);
        style.font.face = face.c_str();
        sprite.SetTextStyle(style);
        // Overwrites the caller's characters while keeping the length. A style that still pointed
        // at them would now read a row of x instead of the face name.
        face.assign(face.size(), L'x');
    }
    EXPECT_EQ(std::wstring(kFace), std::wstring(sprite.GetTextStyle().font.face));
    // This compares addresses, not characters: the text equals kFace but is stored elsewhere.
    EXPECT_NE(kFace, sprite.GetTextStyle().font.face);
}

TEST_F(SpriteText, ReadsTheTextStyleDescription)
{
    KSystem::KXMLDocument document;
    document.ParseText(L"<style><arrange box_align='right vcenter' width='120' height='40'/>"
                       L"<font face='LettererTestFace' size='20'/></style>",
                       nullptr);
    KSystem::KXMLDocument *pElement = document.GetChild(L"style");
    // The result of ParseText is not looked at, so a missing element stops the test here, before
    // the pointer is dereferenced below.
    ASSERT_NE(nullptr, pElement);
    KGLSpriteText::TextStyle style;
    KSystem::KString strFace;
    KGLSpriteText::ReadTextStyle(style, strFace, *pElement);
    // The two words of box_align are combined into one set of flags.
    EXPECT_EQ(0x21u, style.boxAlign);
    // The width becomes an inclusive right edge, so 120 from a left edge of 0 gives 119.
    EXPECT_EQ(119, style.context.rectWritable.right);
    EXPECT_EQ(20, style.font.size);
    // The face name comes back in the caller's string, next to the style itself.
    EXPECT_EQ(std::wstring(kFace), Text(strFace));
    KGLSpriteText sprite;
    sprite.SetTextStyle(style);
    sprite.SetText(L"ab");
    EXPECT_NE(nullptr, sprite.GetTextImage());
}

TEST_F(SpriteText, NeverTakesHitsAndDuplicates)
{
    KGLSpriteText sprite;
    // The flag is already set on a newly constructed sprite, before any style or text.
    EXPECT_NE(0u, sprite.GetFlags() & KGLSprite::flagHitTransparent);
    sprite.SetTextStyle(Style(KGLTextStyle::alignBoxRight));
    sprite.SetText(L"abcd");
    sprite.SetPosition(5, 6);
    EXPECT_FALSE(sprite.IsHitPoint(10, 5));

    // Duplicate returns an object that the caller owns; pCopy is only a typed view of it and must
    // not be deleted.
    std::unique_ptr<KGLObject> pObject(sprite.Duplicate());
    KGLSpriteText *pCopy = KSystem::TypedCast<KGLSpriteText>(pObject.get());
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(L"abcd", Text(pCopy->GetText()));
    EXPECT_EQ(std::wstring(kFace), Text(pCopy->GetFace()));
    EXPECT_EQ(KGLTextStyle::alignBoxRight, pCopy->GetTextStyle().boxAlign);
    ASSERT_NE(nullptr, pCopy->GetTextImage());
    // The copy has an image object of its own, so either sprite can replace its image without
    // touching the other's.
    EXPECT_NE(sprite.GetTextImage(), pCopy->GetTextImage());
    EXPECT_EQ(pCopy->GetTextImage(), pCopy->GetImage());
    EXPECT_DOUBLE_EQ(5, pCopy->GetParameter().vDst.x);
    // The right alignment of four characters again: -1 - 149 = -150, as in ImageAndBoxAlignment.
    EXPECT_DOUBLE_EQ(-150, pCopy->GetParameter().vCenter.x);
    EXPECT_NE(0u, pCopy->GetFlags() & KGLSprite::flagHitTransparent);

    // The factory makes a default text sprite.
    std::unique_ptr<NSLObject> pMade(KGLObject::NewObject(L"KovaraGL::KGLSpriteText"));
    // NewObject finds the class by its full name, namespace included, and the typed cast confirms
    // which class was made.
    ASSERT_NE(nullptr, KSystem::TypedCast<KGLSpriteText>(pMade.get()));
}

TEST_F(SpriteText, SavedBodyRoundTripsAndResetsTheProhibitionSet)
{
    // The style refers to this set by pointer, so the array is static and outlives the sprite that
    // uses it.
    static const wchar_t kOwnSet[] = L"xyz";
    KGLSpriteText sprite;
    KGLSpriteText::TextStyle style = Style(KGLTextStyle::alignBoxCenter);
    style.context.strProhibition = kOwnSet;
    style.context.pitchLine = 21;
    style.decoration.nFlags = KGLTextDecoration::flagBorder;
    style.decoration.widthBorder = 1;
    style.decoration.rgbaBorder = 0xFF000000;
    style.font.styles = KGLFontStyle::styleBold;
    sprite.SetTextStyle(style);
    sprite.SetText(L"ab あ");
    sprite.SetPosition(3, 4);

    // The sprite's body, the style form, then the face and the text.
    KSystem::KSmartBuffer whole;
    ASSERT_EQ(0, sprite.SaveObject(&whole));
    KSystem::KSmartBuffer spritePart;
    // The qualified call skips the override and writes the base sprite's part alone. Its length
    // tells where the text sprite's own data starts in the whole body.
    ASSERT_EQ(0, sprite.KGLSprite::SaveObject(&spritePart));
    KSystem::KSmartBuffer stylePart;
    ASSERT_EQ(0, sprite.GetTextStyle().Write(stylePart));
    ASSERT_EQ(136, (int)stylePart.GetLength());
    const uint32_t nSprite = (uint32_t)spritePart.GetLength();
    const uint32_t nFace = (uint32_t)std::wstring(kFace).size();
    // The face and the text are each written as a count word followed by two bytes a character.
    // The face has 16 characters and the text 4, so 136 + 36 + 12 = 184 bytes follow the sprite's
    // part.
    ASSERT_EQ(nSprite + 136 + 4 + 2 * nFace + 4 + 2 * 4, (uint32_t)whole.GetLength());
    std::vector<uint8_t> bytes((size_t)whole.GetLength());
    whole.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    std::vector<uint8_t> styleBytes(136);
    stylePart.ReadAt(0, styleBytes.data(), 136);
    EXPECT_EQ(styleBytes, std::vector<uint8_t>(bytes.begin() + nSprite, bytes.begin() + nSprite + 136));
    EXPECT_EQ(nFace, SavedBody::GetWord(bytes.data() + nSprite + 136));
    // The characters are stored low byte first, so the byte right after the face's count is the
    // letter itself.
    EXPECT_EQ((uint8_t)'L', bytes[nSprite + 140]);
    // The text's count comes directly after the face: 140 + 2 * 16 = 172 bytes past the sprite's
    // part.
    EXPECT_EQ(4u, SavedBody::GetWord(bytes.data() + nSprite + 140 + 2 * nFace));

    // A record goes through KGLObject::ReadObject, which creates the object, while the bare body
    // above is what LoadObject reads into a sprite that already exists.
    const std::vector<uint8_t> record = RecordOf(&sprite);
    std::unique_ptr<KGLSpriteText> pBack = ReadRecord<KGLSpriteText>(record);
    ASSERT_NE(nullptr, pBack);
    EXPECT_EQ(L"ab あ", Text(pBack->GetText()));
    EXPECT_EQ(std::wstring(kFace), Text(pBack->GetFace()));
    EXPECT_EQ(std::wstring(kFace), std::wstring(pBack->GetTextStyle().font.face));
    // Compared by address: the loaded sprite points at the library's default set and not at a copy
    // of kOwnSet.
    EXPECT_EQ(KGLLetteringContext::m_pwszDefaultProhibition, pBack->GetTextStyle().context.strProhibition);
    EXPECT_EQ(21, pBack->GetTextStyle().context.pitchLine);
    EXPECT_EQ((uint32_t)KGLFontStyle::styleBold, pBack->GetTextStyle().font.styles);
    EXPECT_EQ(1, pBack->GetTextStyle().decoration.widthBorder);
    EXPECT_DOUBLE_EQ(3, pBack->GetParameter().vDst.x);
    ASSERT_NE(nullptr, pBack->GetTextImage());
    EXPECT_EQ(sprite.GetTextImage()->GetWidth(), pBack->GetTextImage()->GetWidth());
    // The two sprites have different prohibition sets by now, so equal records also show that the
    // set is not part of what is saved.
    EXPECT_EQ(record, RecordOf(pBack.get()));

    // Every cut of the body fails to read; none crashes.
    for (size_t n = nSprite; n < bytes.size(); n += 7)
    {
        // The stream ends after n bytes. The cuts start at nSprite, so the base part is always
        // complete and only the style, the face or the text is missing or broken off.
        FixedStream stream(bytes, n);
        KGLSpriteText cut;
        EXPECT_EQ(1, cut.LoadObject(&stream)) << n;
    }
    // A damaged style asks for no font or border beyond the descriptions'
    // limits.
    std::vector<uint8_t> damaged = bytes;
    // The three words changed are the font size and the two border widths. The first two are far
    // too large and get cut down to their limits; the third is -1 when read as a signed number and
    // is raised to 0.
    SavedBody::PutWord(damaged.data() + nSprite + 8, 0x7FFFFFFF);
    SavedBody::PutWord(damaged.data() + nSprite + 88 + 8, 100000);
    SavedBody::PutWord(damaged.data() + nSprite + 88 + 28, 0xFFFFFFFF);
    FixedStream damagedStream(damaged);
    KGLSpriteText limited;
    // Values out of range are limited, not refused, so this load succeeds where the cut bodies
    // fail.
    ASSERT_EQ(0, limited.LoadObject(&damagedStream));
    EXPECT_EQ(kglMaxTextFontSize, limited.GetTextStyle().font.size);
    EXPECT_EQ(kglMaxTextBorderWidth, limited.GetTextStyle().decoration.widthBorder);
    EXPECT_EQ(0, limited.GetTextStyle().decoration.widthBorder2);

    // An empty text is written as a zero count and read back empty.
    KGLSpriteText empty;
    std::unique_ptr<KGLSpriteText> pEmpty = ReadRecord<KGLSpriteText>(RecordOf(&empty));
    ASSERT_NE(nullptr, pEmpty);
    EXPECT_EQ(L"", Text(pEmpty->GetText()));
    EXPECT_EQ(L"Default", Text(pEmpty->GetFace()));
}

TEST_F(SpriteText, PictureOverARectangleMatchesTheModel)
{
    kglx_test::SpriteRendererHook hook;
    // Nearest sampling, as the model draws.
    const uint32_t nDefaultFlags = KGLSprite::GetDefaultFlags();
    // The default flags are picked up when a sprite is constructed, so they must be changed before
    // the first sprite and can be restored once all three exist. Keep ASSERT macros out of that
    // stretch: a failing one returns at once and would leave the flags changed for later tests.
    KGLSprite::SetDefaultFlags((uint32_t)paintUnsmoothStretch);
    KGLSprite root;
    KGLSpriteRectangle *pRect = new KGLSpriteRectangle;
    pRect->SetRectStyle(KGLSpriteRectangle::RectStyle{80, 30, 0xFF204060});
    pRect->SetPosition(4, 6);
    // The rectangle at priority 2 lies beneath the text at priority 1, and the reference picture
    // depends on that order.
    pRect->ChangePriority(2);
    root.AddChild(pRect);
    KGLSpriteText *pText = new KGLSpriteText;
    KGLSpriteText::TextStyle style = Style(0);
    style.context.pitchChar = 0;
    // Inclusive edges again, which makes the writable area 80 by 30, the size of the rectangle
    // sprite.
    style.context.rectWritable = KGLRect(0, 0, 79, 29);
    KGLTextDecoration &d = style.decoration;
    d.nFlags = KGLTextDecoration::flagGradient | KGLTextDecoration::flagBorder | KGLTextDecoration::flagShadow;
    d.pGradient = letterer_reference::kGradient;
    // The count has to match the entries of the gradient array, since the pointer carries no
    // length.
    d.countGradient = 3;
    d.widthBorder = 2;
    d.rgbaBorder = 0xFF000080;
    d.rgbaShadow = 0x80000000;
    d.ptShadow = KGLPoint(2, 2);
    pText->SetTextStyle(style);
    pText->SetText(L"aあb");
    pText->SetPosition(10, 8);
    pText->ChangePriority(1);
    root.AddChild(pText);
    KGLSprite::SetDefaultFlags(nDefaultFlags);

    const int32_t w = letterer_reference::kPictureWidth;
    const int32_t h = letterer_reference::kPictureHeight;
    KGLImage target;
    ASSERT_EQ(0, target.CreateImage(w, h, formatARGB, 32, 0, 1, 0));
    // The target starts as opaque black, so the half-transparent shadow blends with a known
    // background.
    const uint32_t black = 0xFF000000;
    target.FillImage(&black, nullptr);
    root.Draw(-1);
    {
        K3DRenderContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        root.Paint(&context, nullptr, -1);
        // The work is finished while the target is still attached, and the pixels are read only
        // after this block has ended.
        context.Finish();
        context.DetachTargetImage();
    }
    // The reference picture is a list of runs, each a length and a colour, going row by row. The
    // running index gives the position: index w + 3 is column 3 of row 1.
    int32_t nPixel = 0;
    int nMismatches = 0;
    for (const auto &run : letterer_reference::kPictureRuns)
        for (uint32_t i = 0; i < run[0]; ++i, ++nPixel)
        {
            uint32_t argb = 0;
            target.GetPixelColor(&argb, nPixel % w, nPixel / w);
            // The counter moves only when a pixel differs, so the first ten differences are
            // printed and the rest are just counted.
            if (argb != run[1] && nMismatches++ < 10)
                ADD_FAILURE() << "pixel " << nPixel % w << ", " << nPixel / w << ": " << std::hex << argb
                              << " instead of " << run[1];
        }
    // The runs must cover the picture exactly; a shorter list would leave pixels unchecked.
    EXPECT_EQ(w * h, nPixel);
    EXPECT_EQ(0, nMismatches);
}

// Rectangles ------------------------------------------------------------------

// Records the fills and transformations a drawer makes.
class FillCapture : public threed_test::RecordingRenderContext
{
public:
    struct Fill
    {
        int32_t x, y, width, height;
        uint32_t argb;
        int32_t flags;
    };
    std::vector<Fill> m_fills;
    std::vector<std::string> m_steps;

    // Nothing is painted. The call is stored both in m_fills, for its values, and in m_steps, for
    // its place among the other calls.
    int FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argb, double, int32_t flags) override
    {
        m_fills.push_back({x, y, w, h, argb, flags});
        m_steps.push_back("fill");
        return 0;
    }
    int PushTransformation() override
    {
        m_steps.push_back("push");
        return 0;
    }
    // The matrix is ignored and only the transparency is noted, which is how the test sees where
    // the drawer passes it.
    int AppendTransformation(const KGLAffine &, uint32_t t) override
    {
        m_steps.push_back("append " + std::to_string(t));
        return 0;
    }
    int PopTransformation() override
    {
        m_steps.push_back("pop");
        return 0;
    }
    int DrawImage(const KGLPaintParam &, KGLImageObject *, const KGLImageRect *) override
    {
        m_steps.push_back("image");
        return 0;
    }
};

TEST(SpriteRectangle, DrawerPaintsAndHits)
{
    struct DrawCase
    {
        const char *name;
        uint32_t color;
        uint32_t transparency;
        uint64_t flags;
        int32_t x, y;
        // The fill expected (none when argb is 0).
        uint32_t argb;
        int32_t xFill, yFill;
    } cases[] = {
        {"opaque", 0xFF102030, 0, 0, 4, 5, 0xFF102030, 4, 5},
        {"translucent alpha 0x7F", 0x7F102030, 0, 0, 4, 5, 0x7F102030, 4, 5},
        {"faded by 128", 0xFF804020, 128, 0, 0, 0, 0x7F402010, 0, 0},
        {"transparency 255", 0xFF804020, 255, 0, 0, 0, 0, 0, 0},
        {"transparency 256", 0xFF804020, 256, 0, 0, 0, 0, 0, 0},
        {"fixed point", 0xFF000000, 0, paintFixedPosition, 3 << 16 | 0x8000, 7 << 16, 0xFF000000, 3, 7},
    };
    // In the case faded by 128 every channel is multiplied by 256 - 128 and shifted right by 8:
    // 0xFF gives 0x7F, 0x80 gives 0x40, 0x40 gives 0x20 and 0x20 gives 0x10. The fixed point case
    // has x = 3.5 in 16.16 form, and the fraction is dropped to give 3.
    for (const DrawCase &t : cases)
    {
        SCOPED_TRACE(t.name);
        KGLSpriteRectangle::KGLRectDrawer drawer;
        drawer.m_color = t.color;
        drawer.m_width = 10;
        drawer.m_height = 6;
        KGLPaintParam param;
        param.nTransparency = t.transparency;
        param.nFlags = t.flags;
        param.ptPaint = KGLPoint(t.x, t.y);
        FillCapture context;
        drawer.Draw(&context, param, nullptr);
        // Transparency 255 leaves (255 x 1) >> 8 = 0 in every channel.
        if (t.argb == 0)
        {
            EXPECT_TRUE(context.m_fills.empty());
            continue;
        }
        ASSERT_EQ(1u, context.m_fills.size());
        EXPECT_EQ(t.argb, context.m_fills[0].argb);
        EXPECT_EQ(t.xFill, context.m_fills[0].x);
        EXPECT_EQ(t.yFill, context.m_fills[0].y);
        EXPECT_EQ(10, context.m_fills[0].width);
        EXPECT_EQ(6, context.m_fills[0].height);
        // The paint flags reach the fill unchanged, even in the fixed point case where the drawer
        // has already converted the position.
        EXPECT_EQ((int32_t)t.flags, context.m_fills[0].flags);
    }

    // With a matrix the transparency goes into the context's transformation.
    KGLSpriteRectangle::KGLRectDrawer drawer;
    drawer.m_color = 0xFF0000FF;
    drawer.m_width = 3;
    drawer.m_height = 2;
    // The recording context does not look at the matrix, so its values are of no importance; what
    // counts is that param.pAffine is not null.
    KGLAffine affine;
    KGLPaintParam param;
    param.pAffine = &affine;
    // Without a matrix this value suppressed the fill, as in the last but one case above. With one
    // the fill is still made in its full colour, and 256 goes to AppendTransformation.
    param.nTransparency = 256;
    FillCapture context;
    KGLImage image;
    ASSERT_EQ(0, image.CreateImage(2, 2, formatARGB, 32, 0, 1, 0));
    drawer.Draw(&context, param, &image);
    // The image is drawn before the push, outside the transformation that surrounds the fill, and
    // the pop restores the state afterwards.
    EXPECT_EQ((std::vector<std::string>{"image", "push", "append 256", "fill", "pop"}), context.m_steps);
    EXPECT_EQ(0xFF0000FFu, context.m_fills[0].argb);

    // Hits: inside and at least half opaque.
    KGLImageRect rect;
    EXPECT_TRUE(drawer.GetDrawRect(&rect, nullptr));
    EXPECT_EQ(3, rect.w);
    EXPECT_EQ(2, rect.h);
    EXPECT_TRUE(drawer.IsHitPoint(nullptr, 0, 0));
    // Coordinates are cut toward zero before the test: -0.5 counts as column 0 and 1.9 as row 1,
    // while -1 below is outside. The width and height themselves are already outside too.
    EXPECT_TRUE(drawer.IsHitPoint(nullptr, -0.5, 1.9));
    EXPECT_FALSE(drawer.IsHitPoint(nullptr, 3, 0));
    EXPECT_FALSE(drawer.IsHitPoint(nullptr, 0, 2));
    EXPECT_FALSE(drawer.IsHitPoint(nullptr, -1, 0));
    // Alpha 0x80 is the lowest that takes a hit; 0x7F below just misses it.
    drawer.m_color = 0x80000000;
    EXPECT_TRUE(drawer.IsHitPoint(nullptr, 1, 1));
    drawer.m_color = 0x7F7F7F7F;
    EXPECT_FALSE(drawer.IsHitPoint(nullptr, 1, 1));
}

// A drawer of another class that counts its destructions.
class CountedDrawer : public KGLSpriteDrawer
{
public:
    explicit CountedDrawer(int *pDeaths) : m_pDeaths(pDeaths) {}
    // There is no null test, so the counter given must exist for as long as the drawer does.
    ~CountedDrawer() override { ++*m_pDeaths; }

private:
    int *m_pDeaths;
};

TEST(SpriteRectangle, StyleDrawerAndSavedBody)
{
    KGLSpriteRectangle sprite;
    // A new rectangle sprite has no drawer; the first setter that needs one makes it.
    EXPECT_EQ(nullptr, sprite.GetDrawer());
    int nDeaths = 0;
    sprite.SetDrawer(new CountedDrawer(&nDeaths));
    sprite.SetRectangleSize(40, 30);
    // The sprite owns its drawer. One of another class cannot hold the size, so SetRectangleSize
    // replaces it with a KGLRectDrawer and the old one is destroyed once.
    EXPECT_EQ(1, nDeaths);
    auto *pDrawer = KSystem::TypedCast<KGLSpriteRectangle::KGLRectDrawer>(sprite.GetDrawer());
    ASSERT_NE(nullptr, pDrawer);
    EXPECT_EQ(40, pDrawer->m_width);
    EXPECT_EQ(30, pDrawer->m_height);
    EXPECT_EQ(0u, pDrawer->m_color);
    sprite.SetRectangleColor(0x7F7F0000);
    // A drawer of the right class is updated in place, which is why pDrawer stays valid for the
    // checks that follow.
    EXPECT_EQ(pDrawer, sprite.GetDrawer());
    EXPECT_EQ(0x7F7F0000u, pDrawer->m_color);
    EXPECT_EQ(40, sprite.GetRectStyle().width);

    // Drawn but never hit with alpha 0x7F; its rectangle is the drawer's.
    sprite.SetPosition(10, 20);
    EXPECT_FALSE(sprite.IsHitPoint(5, 5));
    sprite.SetRectangleColor(0xFF7F0000);
    // The point is relative to the sprite's position: 5, 5 hits although the rectangle begins at
    // 10, 20 in its parent.
    EXPECT_TRUE(sprite.IsHitPoint(5, 5));
    KGLSpriteRect rect;
    ASSERT_TRUE(sprite.GetSpriteRect(&rect));
    EXPECT_EQ(10, rect.left);
    EXPECT_EQ(20, rect.top);

    // The 12-byte body after the sprite's.
    KSystem::KSmartBuffer whole, spritePart;
    ASSERT_EQ(0, sprite.SaveObject(&whole));
    ASSERT_EQ(0, sprite.KGLSprite::SaveObject(&spritePart));
    // The extra bytes are three words: width, height and colour.
    ASSERT_EQ(spritePart.GetLength() + 12, whole.GetLength());
    uint8_t body[12];
    whole.ReadAt(spritePart.GetLength(), body, 12);
    EXPECT_EQ(40u, SavedBody::GetWord(body));
    EXPECT_EQ(30u, SavedBody::GetWord(body + 4));
    EXPECT_EQ(0xFF7F0000u, SavedBody::GetWord(body + 8));
    const std::vector<uint8_t> record = RecordOf(&sprite);
    std::unique_ptr<KGLSpriteRectangle> pBack = ReadRecord<KGLSpriteRectangle>(record);
    ASSERT_NE(nullptr, pBack);
    EXPECT_EQ(40, pBack->GetRectStyle().width);
    EXPECT_EQ(0xFF7F0000u, pBack->GetRectStyle().color);
    auto *pBackDrawer = KSystem::TypedCast<KGLSpriteRectangle::KGLRectDrawer>(pBack->GetDrawer());
    ASSERT_NE(nullptr, pBackDrawer);
    EXPECT_EQ(30, pBackDrawer->m_height);
    EXPECT_EQ(record, RecordOf(pBack.get()));
    // A short body fails.
    std::vector<uint8_t> bytes((size_t)whole.GetLength());
    whole.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    // One byte short, so the colour word at the end is incomplete.
    FixedStream shortStream(bytes, bytes.size() - 1);
    KGLSpriteRectangle cut;
    EXPECT_EQ(1, cut.LoadObject(&shortStream));

    // Duplicates carry the style in a drawer of their own.
    std::unique_ptr<KGLObject> pCopy(sprite.Duplicate());
    auto *pRect = KSystem::TypedCast<KGLSpriteRectangle>(pCopy.get());
    ASSERT_NE(nullptr, pRect);
    EXPECT_EQ(30, pRect->GetRectStyle().height);
    ASSERT_NE(nullptr, pRect->GetDrawer());
    EXPECT_NE(sprite.GetDrawer(), pRect->GetDrawer());
    // Comparing the runtime class by address demands exactly this class, where a typed cast would
    // also accept one derived from it.
    EXPECT_EQ(&KGLSpriteRectangle::KGLRectDrawer::m_RuntimeClass, pRect->GetDrawer()->GetRuntimeClass());

    // The factory's objects.
    std::unique_ptr<NSLObject> pMade(KGLObject::NewObject(L"KovaraGL::KGLSpriteRectangle"));
    auto *pMadeRect = KSystem::TypedCast<KGLSpriteRectangle>(pMade.get());
    // An object made by name starts out like a constructed one, with an empty style.
    ASSERT_NE(nullptr, pMadeRect);
    EXPECT_EQ(0, pMadeRect->GetRectStyle().width);
    std::unique_ptr<NSLObject> pMadeDrawer(KGLObject::NewObject(L"KovaraGL::KGLSpriteRectangle::KGLRectDrawer"));
    auto *pRectDrawer = KSystem::TypedCast<KGLSpriteRectangle::KGLRectDrawer>(pMadeDrawer.get());
    // The drawer is a nested class, so its registered name includes the outer class.
    ASSERT_NE(nullptr, pRectDrawer);
    EXPECT_EQ(0u, pRectDrawer->m_color);
}

} // namespace
