// Skin pages built from a skin archive: page and window set-up, item
// placement, priorities, group and tab flags, the item kinds with their
// style readers, scroll-bar links, button styles and sounds, the tags of
// the command element, and the styled button.
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_frame.h"
#include "common/kovaraglx/sprite/kglx_sprite_progress_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_rectangle.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_smart_text_view.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "tests/kovaraglx/sprite/button_test_support.h"
#include "tests/kovaraglx/sprite/sprite_test_support.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::PixelAt;
typedef KGLSpriteButton B;

namespace {

const char kSkin[] =
    "<skin><resource>"
    "<image id='A' src='a.bmp'/><image id='B' src='b.bmp'/><image id='BG' src='bg.bmp'/>"
    "<sound id='IDSE_BUTTON_FOCUS' src='x.wav'/><sound id='IDSE_BUTTON_PUSHED' src='x.wav'/>"
    "<sound id='SE_OTHER' src='x.wav'/>"
    "</resource>"
    "<declare_style>"
    "<style id='box'><arrange left='5' top='6' width='70' height='30'/><font size='14'/></style>"
    "<style id='frame'><image upper_left='A:RECT(0,0,1,1)' upper='A:RECT(1,0,1,1)' upper_right='A:RECT(2,0,1,1)'"
    " left='A:RECT(0,1,1,1)' pane='A:RECT(1,1,1,1)' right='A:RECT(2,1,1,1)' under_left='A:RECT(0,2,1,1)'"
    " under='A:RECT(1,2,1,1)' under_right='A:RECT(2,2,1,1)'/></style>"
    "<style id='btn'><arrange type='check'/><mask image='B' rect='true'/>"
    "<normal image='A:RECT(0,0,3,2)' color='0xFF102030'><font size='20'/></normal>"
    "<pushed image='B'/><pushed color='7'/><disabled/></style>"
    "<style id='plain'><pushed image='nothing'/></style>"
    "<style id='old_edit' type='edit_text'><caret width='5'/></style>"
    "<style id='new_edit'><edit caret_width='3'/><caret width='5'/></style>"
    "<style id='bar'><arrange type='horz' bar_x='1'/>"
    "<frame left='A:RECT(0,0,2,3)' way='A:RECT(2,0,2,3)' right='A:RECT(0,0,2,3)'/></style>"
    "<style id='scroll'><arrange type='horz'/></style>"
    "</declare_style>"
    "<page id='nosize'/>"
    "<page id='flat' buffered='false' x='12' y='-4'/>"
    "<page id='sized' width='64' height='0x20' x='3'/>"
    "<window id='dlg' bg='BG:RECT(2,1,16,8)' x='50' y='60'/>"
    "<window id='nobg'/>"
    "<window id='badbg' bg='nothing'/>"
    "<page id='items' buffered='false'>"
    "<image id='i0' rsrc='B' x='7' y='8'/>"
    "<rectangle id='r1' width='5' height='6' color='0x80FF0000' group='false'/>"
    "<unknown id='u'/>"
    "<image id='i3' tab_stop='true' group='no'/>"
    "<static_frame id='f4' width='0' height='9' style='frame'/>"
    "<static_frame id='f5' width='9' height='7' style='frame'/>"
    "</page>"
    "<page id='widgets' buffered='false'>"
    "<static_text id='t' style='box' text='Hello'/>"
    "<static_text id='t2' style='box' width='20' text='x'><style><arrange left='1'/></style></static_text>"
    "<static_text id='t3' text='none'/>"
    "<smart_text id='s1' width='100' height='40' text=''/>"
    "<smart_text id='s2' width='100' height='40'><text>a<b>bold</b>c</text></smart_text>"
    "<smart_text id='s3' width='0' height='40'/>"
    "<edit_text id='e1' width='60' height='20' style='old_edit' item_name='name' text='abc'/>"
    "<edit_text id='e2' width='60' height='20' style='new_edit'/>"
    "<edit_text id='e3' width='60' height='0'/>"
    "<progress_bar id='p' width='10' style='bar'/>"
    "<scroll_bar id='sb' width='50' style='scroll'/>"
    "</page>"
    "<page id='scrolling' buffered='false'>"
    "<smart_text id='early' width='50' height='20' scroll_bar='bar'/>"
    "<scroll_bar id='bar' width='40'/>"
    "<smart_text id='late' width='50' height='20' scroll_bar='bar'/>"
    "<image id='img' scroll_bar='bar'/>"
    "</page>"
    "<page id='buttons' buffered='false'>"
    "<image id='icon' rsrc='A'/>"
    "<button id='b1' style='btn' width='30' height='12' text='OK' x='4'>"
    "<style><pushed_focus image='A'/></style>"
    "<command><right_click parameter='3'/><status_reflection target='icon'><pushed image='B'/></status_reflection>"
    "<push_repeat/></command>"
    "</button>"
    "<button id='b2' focus_se='missing' pushed_se='SE_OTHER'/>"
    "<button id='b3' style='plain'><command><scroll target='icon' offset='2'/></command></button>"
    "</page>"
    "</skin>";

class SkinPages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
        KGLImageDecoderManager::Initialize();
        KGLImageEncoderManager::Initialize();
        m_pfnOldFactory = KGLAudioPlayer::SetDecodingPlayerFactory(&kglx_test::AcceptingSound::Make);
        const std::vector<kglx_test::SkinEntry> entries = {
            {L"system.inf", kglx_test::Utf8(kSkin)},     {L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)},
            {L"b.bmp", kglx_test::BitmapBytes(2, 2, 2)}, {L"bg.bmp", kglx_test::BitmapBytes(20, 10, 3)},
            {L"x.wav", kglx_test::WaveBytes(16)},
        };
        codec_test::MemoryFileInterface file(kglx_test::BuildSkinArchive(entries));
        ASSERT_EQ(m_skin.ReadSkin(&file, false), 0);
    }
    void TearDown() override
    {
        m_skin.RemoveSkinResource();
        KGLAudioPlayer::SetDecodingPlayerFactory(m_pfnOldFactory);
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
    }
    std::unique_ptr<KGLSpriteFormed> Page(const wchar_t *pwszID)
    {
        return std::unique_ptr<KGLSpriteFormed>(m_skin.CreateFormedPage(pwszID));
    }
    template <class T> static T *Item(KGLSprite &page, const wchar_t *pwszID)
    {
        return KSystem::TypedCast<T>(page.FindSpriteByID(pwszID));
    }

    KGLSkinManager m_skin;
    KGLAudioPlayer::BackEndFactory m_pfnOldFactory = nullptr;
};

TEST_F(SkinPages, PagesAndWindows)
{
    // No page, a buffered page without a size, windows without a usable
    // background: nothing is built.
    for (const wchar_t *pwszID : {L"absent", L"nosize", L"nobg", L"badbg"})
    {
        EXPECT_EQ(Page(pwszID), nullptr) << pwszID;
        KGLSpriteFormed sprite;
        EXPECT_EQ(m_skin.BuildFormedPage(&sprite, pwszID), 1) << pwszID;
    }
    EXPECT_EQ(m_skin.BuildFormedPage(nullptr, L"flat"), 1);

    std::unique_ptr<KGLSpriteFormed> pFlat = Page(L"flat");
    ASSERT_NE(pFlat, nullptr);
    EXPECT_FALSE(pFlat->IsBuffered());
    EXPECT_EQ(pFlat->GetParameter().vDst.x, 12);
    EXPECT_EQ(pFlat->GetParameter().vDst.y, -4);
    EXPECT_EQ(pFlat->GetSkinManager(), &m_skin);
    EXPECT_EQ(pFlat->GetChildCount(), 0u);

    std::unique_ptr<KGLSpriteFormed> pSized = Page(L"sized");
    ASSERT_NE(pSized, nullptr);
    EXPECT_TRUE(pSized->IsBuffered());
    EXPECT_EQ(pSized->GetImage()->GetWidth(), 64);
    EXPECT_EQ(pSized->GetImage()->GetHeight(), 32);
    EXPECT_EQ(pSized->GetParameter().vDst.x, 3);

    // A window: a buffer of the background's rectangle, the background
    // behind everything, its position left alone.
    KGLSpriteFormed window;
    window.SetPosition(-1, -2);
    // A child it refers to is let go; one it owns is deleted with it.
    KGLSprite stale;
    window.AttachChild(&stale);
    int nDeaths = 0;
    window.AddChild(new kglx_test::CountedSprite(&nDeaths));
    ASSERT_EQ(m_skin.BuildFormedPage(&window, L"dlg"), 0);
    EXPECT_EQ(stale.GetParent(), nullptr);
    EXPECT_EQ(nDeaths, 1);
    EXPECT_EQ(window.GetParameter().vDst.x, -1);
    EXPECT_EQ(window.GetParameter().vDst.y, -2);
    EXPECT_TRUE(window.IsBuffered());
    EXPECT_EQ(window.GetImage()->GetWidth(), 16);
    EXPECT_EQ(window.GetImage()->GetHeight(), 8);
    ASSERT_EQ(window.GetChildCount(), 1u);
    KGLSprite *pBack = window.FindSpriteByID(L"ID_BG");
    ASSERT_NE(pBack, nullptr);
    EXPECT_EQ(pBack->GetPriority(), 0x7FFFFFFF);
    EXPECT_EQ(pBack->GetImage()->GetWidth(), 16);
    // The background bitmap's pixel (2, 1): red 3, green 32, blue 16.
    EXPECT_EQ(PixelAt(pBack->GetImage(), 0, 0), 0xFF032010u);
    // Built again, a page starts from no children.
    ASSERT_EQ(m_skin.BuildFormedPage(&window, L"flat"), 0);
    EXPECT_FALSE(window.IsBuffered());
    EXPECT_EQ(window.GetChildCount(), 0u);
}

TEST_F(SkinPages, ItemsPlacementPrioritiesAndFlags)
{
    std::unique_ptr<KGLSpriteFormed> pPage = Page(L"items");
    ASSERT_NE(pPage, nullptr);
    // The unknown element and the frame of zero size make no item; the
    // unknown one still counts for the priorities after it.
    const struct
    {
        const wchar_t *pwszID;
        int32_t nPriority;
        bool bGroup;
        bool bFocusable;
    } expected[] = {
        {L"i0", 256, false, false},
        {L"r1", 272, true, false},
        {L"i3", 304, true, true},
        {L"f5", 336, false, false},
    };
    ASSERT_EQ(pPage->GetChildCount(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
    {
        KGLSprite *pItem = pPage->GetChildAt(i);
        ASSERT_NE(pItem, nullptr);
        EXPECT_TRUE(pItem->GetID() == expected[i].pwszID) << i;
        EXPECT_EQ(pItem->GetPriority(), expected[i].nPriority) << i;
        EXPECT_EQ((pItem->GetFlags() & KGLSprite::flagGroupContinued) != 0, expected[i].bGroup) << i;
        EXPECT_EQ((pItem->GetFlags() & KGLSprite::flagFocusable) != 0, expected[i].bFocusable) << i;
    }
    EXPECT_NE(pPage->GetFlags() & KGLSprite::flagFocusable, 0u);
    EXPECT_EQ(pPage->FindSpriteByID(L"f4"), nullptr);

    KGLSprite *pImage = pPage->FindSpriteByID(L"i0");
    EXPECT_EQ(pImage->GetParameter().vDst.x, 7);
    EXPECT_EQ(pImage->GetParameter().vDst.y, 8);
    EXPECT_EQ(pImage->GetImage()->GetWidth(), 2);
    EXPECT_EQ(pPage->FindSpriteByID(L"i3")->GetImage(), nullptr);
    auto *pRect = Item<KGLSpriteRectangle>(*pPage, L"r1");
    ASSERT_NE(pRect, nullptr);
    EXPECT_EQ(pRect->GetRectStyle().width, 5);
    EXPECT_EQ(pRect->GetRectStyle().height, 6);
    EXPECT_EQ(pRect->GetRectStyle().color, 0x80FF0000u);
    auto *pFrame = Item<KGLSpriteFrame>(*pPage, L"f5");
    ASSERT_NE(pFrame, nullptr);
    EXPECT_EQ(pFrame->GetFrameWidth(), 9);
    EXPECT_EQ(pFrame->GetFrameImages().images[KGLSpriteFrame::partPane].rect.x, 1);
    ASSERT_NE(pFrame->GetComposedImage(), nullptr);
    EXPECT_EQ(pFrame->GetComposedImage()->GetWidth(), 9);

    // A page with no tab stop but a button is focusable all the same.
    std::unique_ptr<KGLSpriteFormed> pButtons = Page(L"buttons");
    ASSERT_NE(pButtons, nullptr);
    EXPECT_NE(pButtons->GetFlags() & KGLSprite::flagFocusable, 0u);
    EXPECT_EQ(pPage->FindSpriteByID(L"i0")->GetFlags() & KGLSprite::flagFocusable, 0u);
}

TEST_F(SkinPages, TextEditBarAndScrollBarItems)
{
    std::unique_ptr<KGLSpriteFormed> pPage = Page(L"widgets");
    ASSERT_NE(pPage, nullptr);
    // Static text: sized by the referenced style's box, or by its own
    // width from the box's corner; without a box there is no item.
    auto *pText = Item<KGLSpriteText>(*pPage, L"t");
    ASSERT_NE(pText, nullptr);
    const KGLRect &box = pText->GetTextStyle().context.rectWritable;
    EXPECT_EQ(box.left, 5);
    EXPECT_EQ(box.top, 6);
    EXPECT_EQ(box.right, 74);
    EXPECT_EQ(box.bottom, 35);
    EXPECT_EQ(pText->GetTextStyle().font.size, 14);
    EXPECT_TRUE(pText->GetText() == L"Hello");
    auto *pNarrow = Item<KGLSpriteText>(*pPage, L"t2");
    ASSERT_NE(pNarrow, nullptr);
    EXPECT_EQ(pNarrow->GetTextStyle().context.rectWritable.left, 1);
    EXPECT_EQ(pNarrow->GetTextStyle().context.rectWritable.right, 20);
    EXPECT_EQ(pNarrow->GetTextStyle().context.rectWritable.bottom, 35);
    EXPECT_EQ(pPage->FindSpriteByID(L"t3"), nullptr);

    // Rich text: an empty attribute is a text; a text child keeps its
    // markup; a zero size makes no item.
    auto *pEmpty = Item<KGLSpriteSmartTextView>(*pPage, L"s1");
    ASSERT_NE(pEmpty, nullptr);
    EXPECT_EQ(pEmpty->GetViewWidth(), 100);
    EXPECT_EQ(pEmpty->GetViewHeight(), 40);
    EXPECT_TRUE(pEmpty->IsBuffered());
    EXPECT_EQ(pEmpty->GetTextStyle().textStyle.context.rectWritable.right, 99);
    EXPECT_EQ(pEmpty->GetTextStyle().textStyle.context.rectWritable.bottom, 32766);
    auto *pMarked = Item<KGLSpriteSmartTextView>(*pPage, L"s2");
    ASSERT_NE(pMarked, nullptr);
    const std::wstring marked = pMarked->GetText().GetTerminatedText();
    EXPECT_NE(marked.find(L"<b>"), std::wstring::npos) << marked;
    EXPECT_NE(marked.find(L"bold"), std::wstring::npos) << marked;
    EXPECT_NE(marked.find(L"</b>"), std::wstring::npos) << marked;
    EXPECT_EQ(pPage->FindSpriteByID(L"s3"), nullptr);

    // Edit boxes: the first-generation reader for a style of that type,
    // the second-generation one otherwise; a buffer of the size.
    auto *pOld = Item<KGLSpriteEdit>(*pPage, L"e1");
    ASSERT_NE(pOld, nullptr);
    EXPECT_EQ(pOld->GetEditStyle().widthCaret, 5);
    EXPECT_EQ(pOld->GetEditStyle().text.context.rectWritable.right, 59);
    EXPECT_EQ(pOld->GetEditStyle().text.context.rectWritable.bottom, 19);
    EXPECT_TRUE(pOld->GetItemName() == L"name");
    EXPECT_TRUE(pOld->GetText() == L"abc");
    EXPECT_TRUE(pOld->IsBuffered());
    EXPECT_EQ(pOld->GetImage()->GetWidth(), 60);
    EXPECT_EQ(pOld->GetImage()->GetHeight(), 20);
    auto *pNew = Item<KGLSpriteEdit>(*pPage, L"e2");
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(pNew->GetEditStyle().widthCaret, 3);
    EXPECT_EQ(pPage->FindSpriteByID(L"e3"), nullptr);

    // The progress bar takes its one length; the scroll bar its style.
    auto *pBar = Item<KGLSpriteProgressBar>(*pPage, L"p");
    ASSERT_NE(pBar, nullptr);
    EXPECT_EQ(pBar->GetBarStyle().orientation, KGLSpriteProgressBar::orientationHorizontal);
    EXPECT_EQ(pBar->GetBarStyle().barX, 1);
    ASSERT_NE(pBar->GetFrameImage(), nullptr);
    EXPECT_EQ(pBar->GetFrameImage()->GetWidth(), 10);
    auto *pScroll = Item<KGLSpriteScrollBar>(*pPage, L"sb");
    ASSERT_NE(pScroll, nullptr);
    EXPECT_EQ(pScroll->GetScrollBarStyle().orientation, (uint32_t)KGLSpriteScrollBar::scrollHorizontal);
}

TEST_F(SkinPages, ScrollBarsLinkOnlyBackwards)
{
    std::unique_ptr<KGLSpriteFormed> pPage = Page(L"scrolling");
    ASSERT_NE(pPage, nullptr);
    auto *pBar = Item<KGLSpriteScrollBar>(*pPage, L"bar");
    auto *pEarly = Item<KGLSpriteSmartTextView>(*pPage, L"early");
    auto *pLate = Item<KGLSpriteSmartTextView>(*pPage, L"late");
    ASSERT_NE(pBar, nullptr);
    ASSERT_NE(pEarly, nullptr);
    ASSERT_NE(pLate, nullptr);
    // The later view found the bar and became its listener; the earlier one
    // named a bar that did not exist yet, and the plain image has no
    // listener face, so neither replaced it.
    EXPECT_EQ(pLate->GetAttachedScrollBar(), pBar);
    EXPECT_EQ(pEarly->GetAttachedScrollBar(), nullptr);
    EXPECT_EQ(pBar->GetScrollListener(), KSystem::TypedCast<KGLSpriteScrollListener>(static_cast<KGLSprite *>(pLate)));
}

TEST_F(SkinPages, ButtonsTheirStylesSoundsAndTags)
{
    std::unique_ptr<KGLSpriteFormed> pPage = Page(L"buttons");
    ASSERT_NE(pPage, nullptr);
    auto *pButton = Item<KGLSpriteButton>(*pPage, L"b1");
    ASSERT_NE(pButton, nullptr);
    const B::ButtonStyle &style = pButton->GetButtonStyle();
    EXPECT_EQ(style.typeButton, B::typeCheck);
    EXPECT_EQ(style.flagHitRect, 1u);
    EXPECT_EQ(style.imgMask.pImage, m_skin.GetImage(L"B"));
    // normal, pushed, pushed_focus (the own style) and disabled.
    EXPECT_EQ(style.maskStatus, 0x4Du);
    EXPECT_EQ(style.imgButton[0].pImage, m_skin.GetImage(L"A"));
    EXPECT_EQ(style.imgButton[0].rect.w, 3);
    EXPECT_EQ(style.imgButton[0].pRect, &style.imgButton[0].rect);
    EXPECT_EQ(style.rgbaBackColor[0], 0xFF102030u);
    EXPECT_EQ(style.textStyle[0].font.size, 20);
    EXPECT_EQ(style.textStyle[2].font.size, 16);
    // Only the first pushed element counts.
    EXPECT_EQ(style.imgButton[2].pImage, m_skin.GetImage(L"B"));
    EXPECT_EQ(style.rgbaBackColor[2], 0u);
    EXPECT_EQ(style.imgButton[3].pImage, m_skin.GetImage(L"A"));
    EXPECT_EQ(style.imgButton[6].pImage, nullptr);
    EXPECT_EQ(pButton->GetButtonSize().w, 30);
    EXPECT_EQ(pButton->GetButtonSize().h, 12);
    EXPECT_TRUE(pButton->GetText() == L"OK");
    EXPECT_EQ(pButton->GetParameter().vDst.x, 4);
    EXPECT_EQ(pButton->GetPriority(), 272);
    // The standard sounds, on the system volume line.
    KGLAudioPlayer *pFocus = m_skin.GetSound(L"IDSE_BUTTON_FOCUS");
    ASSERT_NE(pFocus, nullptr);
    EXPECT_EQ(pButton->GetFocusSound(), pFocus);
    EXPECT_EQ(pButton->GetPushedSound(), m_skin.GetSound(L"IDSE_BUTTON_PUSHED"));
    EXPECT_NE(pFocus->GetVolumeLineMask() & (1u << 3), 0u);
    // The command tags.
    EXPECT_TRUE(pButton->IsRightClickNotify());
    EXPECT_EQ(pButton->GetRightClickParam(), 3);
    EXPECT_TRUE(pButton->IsRepeatEnabled());
    // The status reflection: a press shows the icon's pushed image.
    KGLSprite *pIcon = pPage->FindSpriteByID(L"icon");
    ASSERT_NE(pIcon, nullptr);
    EXPECT_EQ(pIcon->GetImage()->GetWidth(), 4);
    pButton->OnLButtonDown(1, 1, 0);
    EXPECT_EQ(pIcon->GetImage()->GetWidth(), 2);
    pButton->OnMouseLeave(0);
    pButton->KillKeyFocus();
    // Unchecked and idle: the reflection's set has no normal image, so the
    // icon keeps what it shows.
    EXPECT_EQ(pButton->GetButtonStatus(), B::statusNormal);
    EXPECT_EQ(pIcon->GetImage()->GetWidth(), 2);

    // A sound the skin lacks is none; another one is used.
    auto *pOther = Item<KGLSpriteButton>(*pPage, L"b2");
    ASSERT_NE(pOther, nullptr);
    EXPECT_EQ(pOther->GetFocusSound(), nullptr);
    EXPECT_EQ(pOther->GetPushedSound(), m_skin.GetSound(L"SE_OTHER"));
    EXPECT_EQ(pOther->GetButtonStyle().maskStatus, 0u);
    // A style naming an image the skin lacks keeps no image but the status.
    auto *pPlain = Item<KGLSpriteButton>(*pPage, L"b3");
    ASSERT_NE(pPlain, nullptr);
    EXPECT_EQ(pPlain->GetButtonStyle().maskStatus, (uint32_t)B::flagPushed);
    EXPECT_EQ(pPlain->GetButtonStyle().imgButton[2].pImage, nullptr);
    auto *pScroll = KSystem::TypedCast<KGLSpriteScrollButtonListener>(pPlain->GetButtonListener());
    ASSERT_NE(pScroll, nullptr);
    EXPECT_EQ(pScroll->GetTarget(), pIcon);
    EXPECT_EQ(pScroll->GetStep(), 2);

    // A styled button: sized as its normal image, the standard sounds, no
    // text; an unknown style gives none.
    std::unique_ptr<KGLSpriteButton> pStyled(m_skin.CreateStyledButton(L"btn"));
    ASSERT_NE(pStyled, nullptr);
    EXPECT_EQ(pStyled->GetButtonSize().w, 3);
    EXPECT_EQ(pStyled->GetButtonSize().h, 2);
    EXPECT_EQ(pStyled->GetFocusSound(), pFocus);
    EXPECT_EQ(pStyled->GetText().GetLength(), 0u);
    EXPECT_EQ(pStyled->GetButtonStyle().maskStatus, 0x45u);
    std::unique_ptr<KGLSpriteButton> pNoImage(m_skin.CreateStyledButton(L"plain"));
    ASSERT_NE(pNoImage, nullptr);
    EXPECT_EQ(pNoImage->GetButtonSize().w, 0);
    EXPECT_EQ(m_skin.CreateStyledButton(L"absent"), nullptr);
}

} // namespace
