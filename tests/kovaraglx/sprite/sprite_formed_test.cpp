// The formed sprite: a formless one as a plain sprite, the by-ID operations
// on form items and child sprites, item rectangles, images changed by name,
// the pointer routed to items, invalidation and saving the skin link, and
// the picture of a parsed form it hosts.
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "common/kovaraglx/sprite/kglx_resource_manager.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "tests/kovaraglx/sprite/basic_form_test_support.h"
#include "tests/kovaraglx/sprite/formed_sprite_picture_reference.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "threed/model/k3d_render_context.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
typedef KGLBasicForm::Point Point;

namespace {

// A child sprite that keeps the scroll position it is given.
class ScrollChild : public KGLSprite
{
public:
    int32_t GetScrollPos(int) override { return m_nPos; }
    void SetScrollPos(int32_t nPos, int) override { m_nPos = nPos; }
    // Starts at a value no test writes or expects, so a write that never arrives leaves 7 and
    // fails the comparison with -5.
    int32_t m_nPos = 7;
};

// An item hit everywhere that logs what reaches it.
class ProbeItem : public KGLBasicForm::Item
{
public:
    // Accepting any point keeps the item's own hit test out of the routing checks; what is logged
    // depends only on what the sprite and the form pass on.
    bool IsHitAt(const Point &) override { return true; }
    bool OnMouseWheel(const Point &, float delta) override
    {
        // std::to_string prints a float with six decimals, so a delta of -2 is logged as "wheel
        // -2.000000" and the expected text has to spell it that way.
        m_log.push_back("wheel " + std::to_string(delta));
        return true;
    }
    bool OnButtonDown(const Point &local, int32_t nButton) override
    {
        m_log.push_back("down " + kglx_test::ItemRecorder::Text(local) + " " + std::to_string(nButton));
        return true;
    }
    bool OnButtonUp(const Point &, int32_t nButton) override
    {
        m_log.push_back("up " + std::to_string(nButton));
        return true;
    }
    bool OnMouseHover(const Point &local) override
    {
        m_log.push_back("hover " + kglx_test::ItemRecorder::Text(local));
        return true;
    }
    void OnMouseLeave() override { m_log.push_back("leave"); }
    // One list for all handlers, so the test checks the order of the calls as well as their
    // arguments.
    std::vector<std::string> m_log;
};

// Returns a bare pointer that callers hand to SetForm and never delete. The position matters as
// well as the size: a sprite takes its centre from x and y.
KGLBasicForm *NewForm(int32_t x, int32_t y, int32_t w, int32_t h)
{
    KGLBasicForm *pForm = new KGLBasicForm;
    pForm->SetFormRect(KGLImageRect(x, y, w, h));
    return pForm;
}

} // namespace

TEST(SpriteFormed, WithoutAFormItIsAPlainSprite)
{
    KGLSprite plain;
    KGLSpriteFormed formed;
    // The cast gives both list elements the same type, which a braced list in a range-for needs.
    // Each host gets its own child with the same ID, so the loop below can run the same checks on
    // both.
    for (KGLSprite *pHost : {&plain, static_cast<KGLSprite *>(&formed)})
    {
        ScrollChild *pChild = new ScrollChild;
        pChild->SetID(L"c");
        pHost->AddChild(pChild);
    }
    EXPECT_STREQ(formed.GetClassName(), "KovaraGL::KGLSpriteFormed");
    // The factory makes both classes by name.
    std::unique_ptr<NSLObject> pMade(KGLObject::NewObject(L"KovaraGL::KGLSpriteFormed"));
    // The factory returns a base pointer, and the cast yields null when the object is not of the
    // class asked for, so this checks the class made and not just that something was made.
    EXPECT_NE(KSystem::TypedCast<KGLSpriteFormed>(pMade.get()), nullptr);
    std::unique_ptr<NSLObject> pFramed(KGLObject::NewObject(L"KovaraGL::KGLSpriteFormFramed"));
    EXPECT_NE(KSystem::TypedCast<KGLSpriteFormFramed>(pFramed.get()), nullptr);
    for (KGLSprite *pHost : {&plain, static_cast<KGLSprite *>(&formed)})
    {
        pHost->SetSpriteVisible(L"c", false);
        EXPECT_FALSE(pHost->IsSpriteVisible(L"c"));
        // Without a form there is no item to clamp the value, so -5 comes back unchanged from both
        // hosts. With a gauge under the same ID the formed sprite reports 0 instead, as the next
        // test shows.
        pHost->SetSpriteScrollPos(L"c", -5, 0);
        EXPECT_EQ(pHost->GetSpriteScrollPos(L"c", 0), -5);
        // The plain sprite supplies the expected answer for an unknown ID, so the test demands
        // equal behaviour without fixing the number itself.
        EXPECT_EQ(pHost->GetSpriteScrollPos(L"none", 0), plain.GetSpriteScrollPos(L"none", 0));
    }
    KGLSpriteRect a{1, 2, 3, 4}, b{1, 2, 3, 4};
    EXPECT_EQ(plain.GetSpriteRect(&a), formed.GetSpriteRect(&b));
    EXPECT_EQ(plain.IsHitPoint(3, 3), formed.IsHitPoint(3, 3));
    EXPECT_FALSE(formed.OnButtonDown(1, 1, 0));
    EXPECT_EQ(formed.GetForm(), nullptr);
}

TEST(SpriteFormed, ByIdOperationsReachItemsAndChildren)
{
    KGLResourceManager parent;
    kglx_test::FormSolidImage a(4, 4), b(4, 4);
    KGLImage *pNamed = new KGLImage;
    ASSERT_EQ(pNamed->CreateImage(6, 6, formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(parent.AddResource(L"other", pNamed), 0);
    KGLBasicFormParser *pParser = new KGLBasicFormParser;
    // Declared after parent and before formed. Locals die in reverse order, so the sprite goes
    // first, then this reference, and the manager that the parser looks names up in goes last.
    KSystem::KSmartReference<KGLBasicFormParser> refParser(pParser);
    // No form is read into this parser, so an image such as "other" can only be found through this
    // parent.
    pParser->SetParentProducer(&parent);

    KGLSpriteFormed formed;
    formed.SetParser(pParser);
    KGLBasicForm *pForm = NewForm(10, 20, 100, 50);
    formed.SetForm(pForm);
    EXPECT_EQ(pForm->GetHostSprite(), &formed);
    // The centre is the negated corner of the form's rectangle: a form at (10, 20) gives (-10,
    // -20). This is how the form's offset enters the sprite's own placement.
    EXPECT_EQ(formed.GetParameter().vCenter.x, -10.0);
    EXPECT_EQ(formed.GetParameter().vCenter.y, -20.0);

    auto *pGauge = new KGLBasicForm::GaugeBar;
    pGauge->SetRange(100);
    pGauge->SetValue(30);
    pForm->AddItem(pGauge, L"x");
    ScrollChild *pChild = new ScrollChild;
    // The ID deliberately repeats the gauge's, so each by-ID call below has two possible targets
    // and shows which of them it changes and which it reports.
    pChild->SetID(L"x");
    formed.AddChild(pChild);

    // Both the item and the child change; the item is what is reported.
    formed.SetSpriteVisible(L"x", false);
    EXPECT_FALSE(pGauge->IsVisible());
    EXPECT_FALSE(pChild->IsVisible());
    // Only the item is shown again and the child stays hidden, so the true result that follows can
    // come only from the item.
    pGauge->SetVisible(true);
    EXPECT_TRUE(formed.IsSpriteVisible(L"x"));
    EXPECT_TRUE(pForm->NeedsRedraw());

    // Negative values reach an item as 0 and a child as they are.
    formed.SetSpriteScrollPos(L"x", -5, 0);
    EXPECT_EQ(pGauge->GetValue(), 0);
    EXPECT_EQ(pChild->m_nPos, -5);
    // The item now holds 0 and the child -5, so the 0 returned here shows that the item's value
    // takes precedence on reading too.
    EXPECT_EQ(formed.GetSpriteScrollPos(L"x", 0), 0);
    EXPECT_EQ(formed.GetSpriteScrollRange(L"x", 0), 100);
    formed.SetSpriteEnable(L"x", false);
    EXPECT_TRUE(pGauge->IsDisabled());
    EXPECT_FALSE(formed.IsSpriteEnabled(L"x"));
    formed.SetSpriteTransparency(L"x", 128);
    EXPECT_EQ(formed.GetSpriteTransparency(L"x"), 128);

    // A 10 x 10 item at (0, 0) turned by 90 degrees about its top-left.
    auto *pTurned = new KGLBasicForm::Image;
    pTurned->SetRect(KGLImageRect(0, 0, 10, 10));
    pTurned->SetRotation(90.0f);
    pForm->AddItem(pTurned, L"turned");
    KGLSpriteRect rect{0, 0, 0, 0};
    // The turn takes (x, y) to (-y, x). With inclusive corners 0 and 9 the item then spans -9 to 0
    // across and 0 to 9 down, and the expected rectangle lies one pixel outside that on each side.
    // The form's own offset of (10, 20) is not added.
    formed.GetSpriteRectangle(L"turned", &rect);
    EXPECT_EQ(rect.left, -10);
    EXPECT_EQ(rect.top, -1);
    EXPECT_EQ(rect.right, 1);
    EXPECT_EQ(rect.bottom, 10);

    // A selector lacking the name selects its first entry, then shows the
    // parser's image of that name.
    KGLBasicFormParser::ImageSet set;
    set.AddFrame(L"a", &a.image, L"a");
    set.AddFrame(L"b", &b.image, L"b");
    auto *pSelector = new KGLBasicForm::ImageSelector;
    pSelector->SetImageSet(&set);
    // Starting on the second entry makes the later fall back to the first one visible as a change
    // from 1 to 0.
    pSelector->SelectImage(1);
    pForm->AddItem(pSelector, L"sel");
    formed.SetSpriteImage(L"sel", L"b");
    EXPECT_EQ(pSelector->GetSelectedIndex(), 1);
    EXPECT_EQ(pSelector->GetImage(), &b.image);
    formed.SetSpriteImage(L"sel", L"other");
    EXPECT_EQ(pSelector->GetSelectedIndex(), 0);
    // Entry 0 of the set is a.image, yet the selector shows the parser's image: the image shown is
    // replaced separately from the selected index.
    EXPECT_EQ(pSelector->GetImage(), pNamed);

    // Check buttons by ID; items that are no buttons ask the children.
    auto *pCheck = new KGLBasicForm::Button;
    pCheck->SetCheckButton(true);
    pForm->AddItem(pCheck, L"chk");
    formed.CheckSpriteButton(L"chk", true);
    EXPECT_TRUE(pCheck->IsChecked());
    EXPECT_TRUE(formed.IsSpriteButtonChecked(L"chk"));
    // The ID belongs to a button and no child carries it, so there is no text to report and the
    // string is empty.
    EXPECT_EQ(formed.GetSpriteText(L"chk").GetLength(), 0u);
    // The selector was given the address of set, which is declared after formed and therefore
    // destroyed before it. Detaching the form here means the sprite no longer reaches that
    // selector when set goes away.
    formed.SetForm(nullptr);
    EXPECT_EQ(formed.GetForm(), nullptr);
}

TEST(SpriteFormed, PointerInvalidationAndFrames)
{
    KGLSprite root;
    KGLSpriteFormed *pFormed = new KGLSpriteFormed;
    root.AddChild(pFormed);
    KGLBasicForm *pForm = NewForm(0, 0, 100, 50);
    pFormed->SetForm(pForm);
    ProbeItem *pProbe = new ProbeItem;
    // Form and item both start at (0, 0), so sprite, form and item coordinates agree and the log
    // shows the points exactly as they were sent.
    pProbe->SetRect(KGLImageRect(0, 0, 100, 50));
    pForm->AddItem(pProbe, L"probe");

    // Buttons 1 and 2 of bits 16 to 23 pass, anything else is the left one;
    // the wheel is divided by 256.
    EXPECT_TRUE(pFormed->OnButtonDown(3, 4, 2u << 16));
    EXPECT_TRUE(pFormed->OnButtonUp(3, 4, 1u << 16));
    EXPECT_TRUE(pFormed->OnButtonDown(3, 4, 5u << 16));
    EXPECT_TRUE(pFormed->OnMouseWheel(-512, 3, 4, 0));
    // The move has to come before the leave: it makes the probe the hovered item, and the leave is
    // then delivered to that item and clears it.
    EXPECT_TRUE(pFormed->OnMouseMove(5, 6, 0));
    pFormed->OnMouseLeave(0);
    const std::vector<std::string> expected = {"down 3,4 2",      "up 1",      "down 3,4 0",
                                               "wheel -2.000000", "hover 5,6", "leave"};
    EXPECT_EQ(pProbe->m_log, expected);
    EXPECT_EQ(pForm->GetHoveredItem(), nullptr);
    EXPECT_TRUE(pFormed->IsHitPoint(50, 20));

    // The rectangle is the form's widened by 4096, mapped to the parent.
    KGLSpriteRect expectedRect{-4096, -4096, 99 + 4096, 49 + 4096};
    // Converts the rectangle in place; from here on expectedRect is in the parent's coordinates,
    // like the result of GetSpriteRect.
    ASSERT_TRUE(pFormed->LocalRectToParent(expectedRect));
    KGLSpriteRect rect{0, 0, 0, 0};
    ASSERT_TRUE(pFormed->GetSpriteRect(&rect));
    EXPECT_EQ(rect.left, expectedRect.left);
    EXPECT_EQ(rect.bottom, expectedRect.bottom);

    // Any invalidation with a form marks the whole sprite.
    KGLSpriteRect small{1, 1, 2, 2};
    pFormed->InvalidateRect(&small);
    EXPECT_EQ(pFormed->GetDirtyState(), 2);

    // A frame with a changed form clears the flag; the draw list follows
    // the visible form.
    pForm->Invalidate();
    pFormed->UpdateFrame(16);
    EXPECT_FALSE(pForm->NeedsRedraw());
    kglx_test::FormSolidImage img(8, 8);
    auto *pImage = new KGLBasicForm::Image;
    pImage->SetImage(&img.image);
    pImage->SetRect(KGLImageRect(0, 0, 8, 8));
    pForm->AddItem(pImage, L"img");
    // The draw list is rebuilt here, not when an item is added, so this call must come between a
    // change and a look at the list. The probe adds nothing to it, which leaves the image as the
    // single entry.
    pFormed->PostUpdateFrame();
    EXPECT_EQ(pFormed->GetDrawList().GetCount(), 1u);
    KGLDrawImageParamList collected;
    pFormed->CollectChildDrawImageParams(&collected, nullptr, 0);
    EXPECT_EQ(collected.GetCount(), 1u);
    // At 256 the form no longer counts as visible, so the next rebuild leaves the list empty
    // although the image item is still in the form.
    pFormed->SetTransparency(256);
    pFormed->PostUpdateFrame();
    EXPECT_EQ(pFormed->GetDrawList().GetCount(), 0u);
}

TEST(SpriteFormed, SavingKeepsTheSkinLinkAndNoForm)
{
    // The current mapper lives in the thread's storage.
    KSystem::Initialize();
    // A local guard, so that Finalize also runs when an ASSERT returns early. It is declared
    // before the skin, the sprites and the mappers, and so is destroyed after them.
    struct Finalize
    {
        ~Finalize() { KSystem::Finalize(); }
    } finalize;
    KGLSkinManager *pSkin = new KGLSkinManager;
    KSystem::KSmartReference<KGLSkinManager> refSkin(pSkin);
    KGLSpriteFormed formed;
    formed.SetSkinManager(pSkin);
    formed.SetForm(NewForm(0, 0, 10, 10));
    std::vector<uint8_t> body;
    {
        KGLObjectSavingMapper mapper;
        ASSERT_EQ(mapper.RegisterObject(L"skin", pSkin), 0);
        // Saving finds the name of the skin through the thread's current mapper, so the mapper
        // must be filled and attached before the bytes are written.
        mapper.Attach();
        body = kglx_test::SavedBytes(formed);
        // Detached before the block ends; otherwise the thread would keep pointing at a mapper
        // that has been destroyed.
        KGLObjectSavingMapper::Detach();
    }
    {
        KGLObjectSavingMapper mapper;
        // A new mapper with the same name stands for a later session: the body carries "skin", and
        // loading turns that name back into whatever object is registered under it now.
        mapper.RegisterObject(L"skin", pSkin);
        mapper.Attach();
        kglx_test::FixedStream stream(body, body.size());
        KGLSpriteFormed loaded;
        EXPECT_EQ(loaded.LoadObject(&stream), 0);
        KGLObjectSavingMapper::Detach();
        EXPECT_EQ(loaded.GetSkinManager(), pSkin);
        // The saved sprite did have a form, so the null here shows that the form is left out of
        // the body.
        EXPECT_EQ(loaded.GetForm(), nullptr);
        EXPECT_EQ(loaded.GetParser(), nullptr);
    }
    // Without a mapper the name is empty and the loaded link is empty.
    const std::vector<uint8_t> bare = kglx_test::SavedBytes(formed);
    kglx_test::FixedStream stream(bare, bare.size());
    KGLSpriteFormed loaded;
    EXPECT_EQ(loaded.LoadObject(&stream), 0);
    EXPECT_EQ(loaded.GetSkinManager(), nullptr);
    // A cut body is refused.
    kglx_test::FixedStream cut(bare, bare.size() - 2);
    KGLSpriteFormed broken;
    EXPECT_EQ(broken.LoadObject(&cut), 1);

    // A duplicate keeps the skin and has no form or parser.
    std::unique_ptr<KGLObject> pCopy(formed.Duplicate());
    auto *pFormedCopy = KSystem::TypedCast<KGLSpriteFormed>(pCopy.get());
    ASSERT_NE(pFormedCopy, nullptr);
    EXPECT_EQ(pFormedCopy->GetSkinManager(), pSkin);
    EXPECT_EQ(pFormedCopy->GetForm(), nullptr);
    // Done after the duplicate was checked, since it clears the link that the duplicate was taken
    // from.
    formed.Reset();
    EXPECT_EQ(formed.GetSkinManager(), nullptr);
}

TEST(SpriteFormFramed, FrameClientItemsAndCaption)
{
    KGLSpriteFormFramed framed;
    EXPECT_STREQ(framed.GetClassName(), "KovaraGL::KGLSpriteFormFramed");
    // There is no frame to resize yet, so the call returns 1; after CreateFrame the same method
    // returns 0.
    EXPECT_EQ(framed.SetClientSize(KGLSize(1, 1)), 1);
    EXPECT_EQ(framed.GetClientForm(), nullptr);

    KGLSpriteFormFramed::FrameStyle style;
    // The order is left, top, right, bottom. These margins surround the client area and fix both
    // the outer size of the frame and the place of the client item.
    style.inner = {8, 24, 8, 8};
    style.textStyle.textStyle.font.size = 16;
    // A ruby size of 0 asks SetFrameStyle to fill in the ruby font. With a main size of 16 it
    // becomes 6, and a face is supplied as well.
    style.textStyle.rubyFont.size = 0;
    framed.SetFrameStyle(style);
    EXPECT_EQ(framed.GetFrameStyle().textStyle.rubyFont.size, 6);
    ASSERT_NE(framed.GetFrameStyle().textStyle.rubyFont.face, nullptr);

    ASSERT_EQ(framed.CreateFrame(L"", KGLSize(300, 200), false), 0);
    ASSERT_NE(framed.GetForm(), nullptr);
    // The outer size is the client size plus the inner margins: 300 + 8 + 8 = 316 wide and 200 +
    // 24 + 8 = 232 high.
    EXPECT_EQ(framed.GetForm()->GetFormRect().w, 316);
    EXPECT_EQ(framed.GetForm()->GetFormRect().h, 232);
    ASSERT_NE(framed.GetFrameItem(), nullptr);
    EXPECT_EQ(framed.GetFrameItem()->GetFrameSize().w, 316);
    EXPECT_EQ(framed.GetFrameItem()->GetFrameSize().h, 232);
    EXPECT_EQ(framed.GetCaptionImage(), nullptr);

    // The client sub-form item is made once, in front of the frame; its
    // child form stays null until one is given.
    EXPECT_EQ(framed.GetForm()->GetItemCount(), 1u);
    // This getter has a side effect: the first call adds the client item, taking the count from 1
    // to 2, even though it returns null. The second call finds the item and adds nothing.
    EXPECT_EQ(framed.GetClientForm(), nullptr);
    EXPECT_EQ(framed.GetForm()->GetItemCount(), 2u);
    EXPECT_EQ(framed.GetClientForm(), nullptr);
    EXPECT_EQ(framed.GetForm()->GetItemCount(), 2u);
    ASSERT_NE(framed.GetClientFormItem(), nullptr);
    // Index 0 is the front of the form, so the client item was inserted ahead of the frame item
    // and not appended behind it.
    EXPECT_EQ(framed.GetForm()->GetItemAt(0), static_cast<KGLBasicForm::Item *>(framed.GetClientFormItem()));
    EXPECT_EQ(framed.GetClientFormItem()->GetPosition().x, 8.0f);
    EXPECT_EQ(framed.GetClientFormItem()->GetPosition().y, 24.0f);
    KGLSpriteFormed *pClient = framed.GetClientSprite();
    ASSERT_NE(pClient, nullptr);
    EXPECT_EQ(framed.GetClientSprite(), pClient);
    EXPECT_EQ(framed.GetForm()->GetItemCount(), 3u);

    // The same size changes nothing and does not invalidate.
    framed.PostUpdateFrame();
    framed.UpdateFrame(0);
    const int32_t nDirty = framed.GetDirtyState();
    EXPECT_EQ(framed.SetClientSize(KGLSize(300, 200)), 0);
    EXPECT_EQ(framed.GetDirtyState(), nDirty);
    EXPECT_EQ(framed.SetClientSize(KGLSize(100, 50)), 0);
    // The margins are added again: 100 + 16 = 116 wide, and 50 + 24 + 8 = 82 high for the frame
    // item.
    EXPECT_EQ(framed.GetForm()->GetFormRect().w, 116);
    EXPECT_EQ(framed.GetFrameItem()->GetFrameSize().h, 82);

    // A caption that renders gives an image drawn after the form's items;
    // the same caption changes nothing and an empty one removes it.
    framed.SetCaption(L"Title");
    EXPECT_TRUE(framed.GetCaption() == L"Title");
    KGLImage *pCaption = framed.GetCaptionImage();
    ASSERT_NE(pCaption, nullptr);
    framed.SetCaption(L"Title");
    // An unchanged pointer shows that setting the same caption keeps the existing image instead of
    // rendering a new one.
    EXPECT_EQ(framed.GetCaptionImage(), pCaption);
    framed.PostUpdateFrame();
    const uint32_t nDraws = framed.GetDrawList().GetCount();
    // The count is unsigned, so an empty list has to stop the test here, before nDraws - 1 wraps
    // round and is used as an index.
    ASSERT_GE(nDraws, 1u);
    EXPECT_EQ(framed.GetDrawList().GetImages()[nDraws - 1], static_cast<KGLImageObject *>(pCaption));
    framed.SetCaption(L"");
    EXPECT_EQ(framed.GetCaptionImage(), nullptr);

    // A duplicate is a formed sprite without a frame.
    std::unique_ptr<KGLObject> pCopy(framed.Duplicate());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_STREQ(pCopy->GetClassName(), "KovaraGL::KGLSpriteFormed");
    EXPECT_EQ(KSystem::TypedCast<KGLSpriteFormed>(pCopy.get())->GetForm(), nullptr);

    EXPECT_EQ(framed.DestroyFrame(), 0);
    EXPECT_EQ(framed.GetForm(), nullptr);
    EXPECT_EQ(framed.GetFrameItem(), nullptr);
    EXPECT_EQ(framed.GetClientFormItem(), nullptr);
}

TEST(SpriteFormFramed, StyleByNameFromAParser)
{
    KGLBasicFormParser *pParser = new KGLBasicFormParser;
    KSystem::KSmartReference<KGLBasicFormParser> refParser(pParser);
    codec_test::MemoryFileInterface file(kglx_test::Utf8(
        "<qvx4_basic_form><image_sets><image_set id='pieces'/></image_sets><styles>"
        "<frame id='win' imgset='pieces' inner_margin_left='3' inner_margin_top='4' inner_margin_right='5'"
        " inner_margin_bottom='6' back_margin_left='1' caption_left='7' caption_top='2' caption_right='9'/>"
        "</styles></qvx4_basic_form>"));
    ASSERT_EQ(pParser->ReadForm(&file), 0);
    KGLSpriteFormFramed framed;
    // A name that is not found still stores the parser but leaves the margins at 0.
    framed.SetFrameStyleByName(pParser, L"missing");
    EXPECT_EQ(framed.GetParser(), pParser);
    EXPECT_EQ(framed.GetFrameStyle().inner.left, 0);
    framed.SetFrameStyleByName(pParser, L"win");
    const KGLSpriteFormFramed::FrameStyle &style = framed.GetFrameStyle();
    EXPECT_EQ(style.pImageSet, pParser->FindImageSet(L"pieces"));
    EXPECT_EQ(style.inner.left, 3);
    EXPECT_EQ(style.inner.bottom, 6);
    EXPECT_EQ(style.back.left, 1);
    EXPECT_EQ(style.caption.left, 7);
    EXPECT_EQ(style.caption.right, 9);
    // The XML gives no bottom margin for the caption, and an absent attribute reads as 0.
    EXPECT_EQ(style.caption.bottom, 0);
    ASSERT_EQ(framed.CreateFrame(nullptr, KGLSize(10, 10), true), 0);
    // The width is 10 + 3 + 5 = 18, from the client width and the inner margins in the XML.
    EXPECT_EQ(framed.GetForm()->GetFormRect().w, 18);
    EXPECT_EQ(framed.GetFrameItem()->GetImageSet(), style.pImageSet);
    EXPECT_EQ(framed.GetForm()->GetParser(), pParser);
}

namespace {

// A solid image sampled without smoothing, owned by whoever it is given to.
KGLImage *NewNearestImage(int32_t w, int32_t h, uint32_t argb)
{
    KGLImage *pImage = new KGLImage;
    // EXPECT is used because ASSERT contains a bare return, which a function returning a value
    // cannot have. Sampling without smoothing keeps stretched pieces in their exact colour, which
    // the pixel comparison relies on.
    EXPECT_EQ(pImage->CreateImage(w, h, formatARGB, 32, bufferSampleNoSmooth, 1, 0), 0);
    pImage->FillImage(&argb, nullptr);
    return pImage;
}

} // namespace

TEST(SpriteFormed, PictureOfAParsedFormMatchesTheModel)
{
    kglx_test::SpriteRendererHook hook;
    KGLResourceManager parent;
    const struct
    {
        const wchar_t *pwszID;
        int32_t w, h;
        uint32_t argb;
    } kImages[] = {{L"corner", 4, 4, 0xFF808080},  {L"side", 4, 4, 0xFFFF8000},   {L"back", 2, 2, 0xFF000040},
                   {L"green", 24, 14, 0xFF00FF00}, {L"cyan", 24, 14, 0xFF00FFFF}, {L"bar", 80, 10, 0xFFFF00FF}};
    for (const auto &image : kImages)
        ASSERT_EQ(parent.AddResource(image.pwszID, NewNearestImage(image.w, image.h, image.argb)), 0);
    KGLBasicFormParser *pParser = new KGLBasicFormParser;
    KSystem::KSmartReference<KGLBasicFormParser> refParser(pParser);
    // The image elements of the XML carry only an ID; their pixels come from the images registered
    // above, so the parent has to be set before the form is read.
    pParser->SetParentProducer(&parent);
    codec_test::MemoryFileInterface file(
        kglx_test::Utf8("<qvx4_basic_form><resources><image id='corner'/><image id='side'/><image id='back'/>"
                        "<image id='green'/><image id='cyan'/><image id='bar'/></resources>"
                        "<image_sets><image_set id='pieces'>"
                        "<image ref_id='corner' frame_id='upper_left'/><image ref_id='side' frame_id='upper_center'/>"
                        "<image ref_id='corner' frame_id='upper_right'/><image ref_id='side' frame_id='left'/>"
                        "<image ref_id='side' frame_id='right'/><image ref_id='corner' frame_id='under_left'/>"
                        "<image ref_id='side' frame_id='under_center'/><image ref_id='corner' frame_id='under_right'/>"
                        "<image ref_id='back' frame_id='back_frame'/></image_set>"
                        "<image_set id='btn'><image ref_id='green' frame_id='normal'/>"
                        "<image ref_id='cyan' frame_id='pushing'/></image_set></image_sets>"
                        "<forms><form id='main' x='6' y='4' width='180' height='100'>"
                        "<text id='label' x='8' y='60' width='120' height='20'>"
                        "<arrange width='120' height='20'/><font size='14'/><text color='0xFFFF00'/></text>"
                        "<gauge_bar id='level' image='bar' inverse='1' x='76' y='30' width='80' height='10'/>"
                        "<button id='ok' imgset='btn' x='76' y='8' width='24' height='14'/>"
                        "<stretch_frame id='panel' imgset='pieces' x='4' y='4' width='60' height='40'"
                        " back_margin_left='2' back_margin_top='2' back_margin_right='2' back_margin_bottom='2'/>"
                        "</form></forms></qvx4_basic_form>"));
    ASSERT_EQ(pParser->ReadForm(&file), 0);
    std::unique_ptr<KGLBasicForm> form(new KGLBasicForm);
    ASSERT_EQ(pParser->BuildFormById(form.get(), L"main", nullptr), 0);
    // The unique_ptr covers an early return from the ASSERT above; once the form is built,
    // ownership passes to the sprite through SetForm.
    KGLBasicForm *pForm = form.release();

    KGLSprite root;
    KGLSpriteFormed *pFormed = new KGLSpriteFormed;
    pFormed->SetParser(pParser);
    pFormed->SetForm(pForm);
    pFormed->SetPosition(10, 8);
    root.AddChild(pFormed);
    KGLSprite *pChild = new KGLSprite;
    KSystem::KSmartReference<KGLImage> refChildImage(NewNearestImage(30, 30, 0xFF4060A0));
    pChild->AttachImage(refChildImage.Get(), nullptr);
    // At (90, 16) the 30 x 30 child overlaps the button, which covers x 76 to 99 and y 8 to 21,
    // and the gauge, which covers x 76 to 155 and y 30 to 39. The picture therefore also depends
    // on the drawing order of items and child sprites.
    pChild->SetPosition(90, 16);
    pFormed->AddChild(pChild);

    // The by-ID operations reach the items: the gauge's value, the text;
    // the press, in form coordinates, shows the button's "pushing" image.
    pFormed->SetSpriteScrollPos(L"level", 96, 0);
    pFormed->SetSpriteText(L"label", L"HELLO 42");
    // The point lies 4 pixels right of and 4 below the corner of the button at (76, 8), well
    // inside its 24 x 14 area.
    EXPECT_TRUE(pFormed->OnButtonDown(80, 12, 0));
    EXPECT_EQ(KSystem::TypedCast<KGLBasicForm::Button>(pForm->FindItem(L"ok"))->GetImage(),
              pParser->FindImageResource(L"cyan"));

    // The order matters: the changes above must pass through the update and the rebuilt draw lists
    // before Paint, or the picture would show an earlier state.
    root.UpdateFrame(16);
    root.PostUpdateFrame();
    root.Draw(-1);
    const int32_t w = kglx_test::g_formedPictureSize[0], h = kglx_test::g_formedPictureSize[1];
    KGLImage target;
    ASSERT_EQ(target.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    const uint32_t black = 0xFF000000;
    // Pixels nothing draws on stay opaque black. The text check below needs this too, since yellow
    // blended with black has no blue.
    target.FillImage(&black, nullptr);
    {
        K3DRenderContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        root.Paint(&context, nullptr, -1);
        // The drawing is finished and the target released before its pixels are read back.
        context.Finish();
        context.DetachTargetImage();
    }
    uint32_t nPixel = 0;
    int nMismatches = 0;
    // Each run is a pixel count followed by a colour, row by row from the top left, and nPixel
    // carries on across runs. With a width of 200, pixel 405 would be column 5 of row 2.
    for (const auto &run : kglx_test::g_formedPictureRuns)
        for (uint32_t i = 0; i < run[0]; ++i, ++nPixel)
        {
            uint32_t argb = 0;
            target.GetPixelColor(&argb, nPixel % w, nPixel / w);
            // A colour of 0 marks a pixel the model leaves undecided, and it is skipped. The
            // increment is reached only on a mismatch, so all mismatches are counted while just
            // the first ten are printed.
            if (run[1] != 0 && argb != run[1] && nMismatches++ < 10)
                ADD_FAILURE() << "pixel " << nPixel % w << ", " << nPixel / w << ": " << std::hex << argb
                              << " instead of " << run[1];
        }
    // The runs must add up to the whole picture; a shorter table would leave pixels unchecked.
    EXPECT_EQ(nPixel, (uint32_t)(w * h));
    EXPECT_EQ(nMismatches, 0);
    // The text, undecided by the model, shows inside its box: yellowish
    // pixels with no blue in them.
    const int32_t *pBox = kglx_test::g_formedPictureTextBox;
    int nLit = 0;
    for (int32_t y = pBox[1]; y < pBox[1] + pBox[3]; ++y)
        for (int32_t x = pBox[0]; x < pBox[0] + pBox[2]; ++x)
        {
            uint32_t argb = 0;
            target.GetPixelColor(&argb, x, y);
            EXPECT_EQ(argb & 0xFF, 0u);
            // Only pixels with both red and green above half brightness count as lit, so faint
            // glyph edges do not. The threshold of 40 asks for readable strokes without fixing
            // exact glyph shapes.
            if (((argb >> 16) & 0xFF) > 0x80 && ((argb >> 8) & 0xFF) > 0x80)
                ++nLit;
        }
    EXPECT_GT(nLit, 40);
}
