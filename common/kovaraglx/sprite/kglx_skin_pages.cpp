// The skin manager's pages: a `page` or `window` element built into a
// formed sprite whose children are the item sprites (images, rectangles,
// frames, texts, rich texts, edit boxes, progress bars, buttons and scroll
// bars), and the button style elements.
//
// Attribute integers are in C notation; "true" is the only true value.
// The first item of a page lies in front: item priorities grow with the
// element's place in the page, and a window's background has the largest.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_frame.h"
#include "common/kovaraglx/sprite/kglx_sprite_progress_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_rectangle.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_smart_text_view.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"

#include <cmath>

namespace KovaraGL {

namespace {

// The background of a window lies behind every item.
constexpr int32_t kBackgroundPriority = 0x7FFFFFFF;
// The volume line of the user interface's own sounds.
constexpr uint32_t kSystemVolumeLine = 3;
// Room below a rich text's first line: its text may grow downwards.
constexpr int32_t kSmartTextDepth = 32766;

// The default is 64 bits wide so that callers can pass sums of 32-bit values without overflow. The
// result keeps the low 32 bits: 0x100000010 comes back as 16.
int32_t IntAttr(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, int64_t nDefault)
{
    return (int32_t)pElement->GetAttrCStyleInteger(pwszName, nDefault);
}

bool IsTrue(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, const wchar_t *pwszDefault)
{
    // The comparison is exact, so "True" and "1" count as false. The default decides for an absent
    // attribute: pass "true" for a switch that is on unless written otherwise.
    return pElement->GetAttrString(pwszName, pwszDefault) == L"true";
}

// The layout box of a text style sized to w x h from its top-left corner.
void SizeLayoutBox(KGLRect &rect, int32_t w, int32_t h)
{
    // Right and bottom are inclusive, hence the minus one: left 10 and width 100 give right 109.
    // The sum is made in 64 bits so that it cannot overflow before the one is taken off.
    rect.right = (int32_t)((int64_t)rect.left + w - 1);
    rect.bottom = (int32_t)((int64_t)rect.top + h - 1);
}

// The children of the element written as XML text and read back: markup
// inside it stays markup.
KSystem::KString ChildrenAsText(KSystem::KXMLDocument *pElement)
{
    // The same encoding has to be used for writing and for reading back, and the rewind between
    // them is needed because writing leaves the position at the end. If writing fails the text is
    // empty.
    KSystem::KSmartBuffer buffer;
    if (pElement->WriteChildren(buffer, 0, KSystem::charsetUTF8) != 0)
        return KSystem::KString();
    buffer.Seek(0, KSystem::KFileInterface::seekBegin);
    KSystem::KStringParser parser;
    parser.ReadTextFile(buffer, KSystem::KStringParser::encodingUTF8);
    // The parser is itself a string holding the text it read; the cast picks that base, and the
    // text is copied out before the parser goes.
    return static_cast<const KSystem::KString &>(parser);
}

} // namespace

// Pages ---------------------------------------------------------------------------

KGLSpriteFormed *KGLSkinManager::CreateFormedPage(const wchar_t *pwszPageID)
{
    KSystem::KXMLDocument *pPage = FindPage(pwszPageID);
    if (pPage == nullptr)
        return nullptr;
    KGLSpriteFormed *pSprite = new KGLSpriteFormed;
    if (pSprite == nullptr)
        return nullptr;
    // Setup has to come first, since it clears the sprite of children and would take the items
    // away again. A failed sprite is deleted here; a finished one belongs to the caller.
    if (SetupPageSprite(pSprite, pPage) != 0 || CreatePageItems(pSprite, pPage) != 0)
    {
        delete pSprite;
        return nullptr;
    }
    return pSprite;
}

// Works on a sprite the caller owns and never deletes it. After a failed setup the sprite is not
// as it was: its earlier children are already gone, though an unknown page id is noticed before
// anything is touched.
int KGLSkinManager::BuildFormedPage(KGLSpriteFormed *pSprite, const wchar_t *pwszPageID)
{
    KSystem::KXMLDocument *pPage = FindPage(pwszPageID);
    if (pSprite == nullptr || pPage == nullptr || SetupPageSprite(pSprite, pPage) != 0)
        return 1;
    return CreatePageItems(pSprite, pPage);
}

int KGLSkinManager::SetupPageSprite(KGLSpriteFormed *pSprite, KSystem::KXMLDocument *pPage)
{
    if (pSprite == nullptr || pPage == nullptr)
        return 1;
    // Detached, the children the sprite owns (the items of an earlier
    // build among them) would belong to no one: they are deleted, the
    // others only detached.
    for (uint32_t i = pSprite->GetChildCount(); i-- > 0;)
    {
        // Counting down keeps the indexes still to be visited valid when a child goes. The count
        // is asked again on each turn in case one removal takes more than one child out of the
        // list.
        KGLSprite *pChild = i < pSprite->GetChildCount() ? pSprite->GetChildAt(i) : nullptr;
        if (pChild != nullptr && pSprite->IsOwnedChild(pChild))
            pSprite->RemoveChild(pChild);
    }
    // What is left at this point belongs to others, so it is only let go.
    pSprite->DetachAllChildren();
    if (pPage->GetTag() == L"window")
    {
        KSystem::KString *pBack = pPage->GetAttribute(L"bg");
        KGLImageRectRef ref;
        KGLImageInfo info;
        // The tests depend on their order: the reference is read only if `bg` exists, and
        // ref.pImage may be used only once GetImageReference has returned 0.
        if (pBack == nullptr || GetImageReference(ref, pBack->GetTerminatedText()) != 0 ||
            ref.pImage->GetImageInfo(&info) != 0)
            return 1;
        // A format the buffer cannot take leaves the window unbuffered;
        // it is still built and drawn straight to its target.
        pSprite->CreateBuffer(ref.rect.w, ref.rect.h, info.format, 32, 0, false, false, 1);
        KGLSprite *pBackground = new KGLSprite;
        if (pBackground == nullptr)
            return 1;
        pBackground->SetID(L"ID_BG");
        pBackground->ChangePriority(kBackgroundPriority);
        pBackground->AttachAnimation(ref.pImage, ref.pRect);
        pSprite->AddChild(pBackground);
    }
    else
    {
        // Any tag but `window` is treated as a page here. Pages are buffered unless `buffered`
        // says otherwise, and only then must they state a size.
        if (IsTrue(pPage, L"buffered", L"true"))
        {
            const int32_t w = IntAttr(pPage, L"width", 0);
            const int32_t h = IntAttr(pPage, L"height", 0);
            if (w == 0 || h == 0)
                return 1;
            pSprite->CreateBuffer(w, h, 0, 32, 0, false, false, 1);
        }
        else
            pSprite->ReleaseBuffer();
        pSprite->SetPosition(IntAttr(pPage, L"x", 0), IntAttr(pPage, L"y", 0));
    }
    // Reached on success only; a setup that failed above leaves the sprite's link to a skin
    // unchanged.
    pSprite->SetSkinManager(this);
    return 0;
}

int KGLSkinManager::CreatePageItems(KGLSpriteFormed *pSprite, KSystem::KXMLDocument *pPage)
{
    if (pSprite == nullptr || pPage == nullptr)
        return 0;
    // Joins an item tag to the method that makes its sprite. The methods are virtual, and a call
    // through a member pointer still picks the override, so a derived manager can replace one kind
    // without touching the table. A new kind needs a row there.
    struct Kind
    {
        const wchar_t *pwszTag;
        KGLSprite *(KGLSkinManager::*pfnCreate)(KSystem::KXMLDocument *);
    };
    static const Kind s_kinds[] = {
        {L"image", &KGLSkinManager::CreateImageItem},
        {L"rectangle", &KGLSkinManager::CreateRectangleItem},
        {L"static_frame", &KGLSkinManager::CreateStaticFrameItem},
        {L"static_text", &KGLSkinManager::CreateStaticTextItem},
        {L"smart_text", &KGLSkinManager::CreateSmartTextItem},
        {L"edit_text", &KGLSkinManager::CreateEditTextItem},
        {L"progress_bar", &KGLSkinManager::CreateProgressBarItem},
        {L"button", &KGLSkinManager::CreateButtonItem},
        {L"scroll_bar", &KGLSkinManager::CreateScrollBarItem},
    };
    // The index counts every child node, also those skipped below, such as text or unknown tags.
    // Skipping one therefore leaves a gap in the priorities but never changes the order.
    for (uint32_t i = 0; i < pPage->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pItem = pPage->GetChildAt(i);
        if (pItem == nullptr || pItem->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        const Kind *pKind = nullptr;
        // The tags in the table are all different, so at most one row matches although the loop
        // runs on to the end.
        for (const Kind &kind : s_kinds)
        {
            if (pItem->GetTag() == kind.pwszTag)
                pKind = &kind;
        }
        if (pKind == nullptr)
            continue;
        KGLSprite *pChild = (this->*pKind->pfnCreate)(pItem);
        if (pChild == nullptr)
            continue;

        const K3DVector &at = pChild->GetParameter().vDst;
        // An item without `x` or `y` keeps the position its creation gave it. Fractions are cut
        // towards zero: 12.7 becomes 12 and -3.5 becomes -3.
        pChild->SetPosition(IntAttr(pItem, L"x", (int64_t)std::trunc(at.x)),
                            IntAttr(pItem, L"y", (int64_t)std::trunc(at.y)));
        // Beyond what any page holds the priority stays at the largest below
        // the background's.
        const int64_t priority = ((int64_t)i + 16) * 16;
        // Node 0 gets 256, node 1 gets 272 and node 5 gets 336. The product is made in 64 bits so
        // that it cannot wrap: node 134217711 still gets 2147483632, while node 134217712 would
        // reach 2147483648 and is held at 0x7FFFFFFE.
        pChild->ChangePriority(priority < kBackgroundPriority ? (int32_t)priority : kBackgroundPriority - 1);
        // Set before the child joins the page, so that later items can find it by this id.
        pChild->SetID(pItem->GetAttrString(L"id", L"").GetTerminatedText());
        // The flag is set only when `group` is present with a value other than "true"; an absent
        // attribute leaves the flags alone.
        if (!IsTrue(pItem, L"group", L"true"))
            pChild->ModifyFlags(KGLSprite::flagGroupContinued, 0);
        // This only adds the flag. Writing "false" does not take it from an item kind that is
        // focusable by itself.
        if (IsTrue(pItem, L"tab_stop", L""))
            pChild->ModifyFlags(KGLSprite::flagFocusable, 0);
        pSprite->AddChild(pChild);
        // A child the list could not take has been deleted.
        if (pChild->GetParent() != pSprite)
            continue;
        // One focusable item is enough to make the whole page focusable.
        if ((pChild->GetFlags() & KGLSprite::flagFocusable) != 0)
            pSprite->ModifyFlags(KGLSprite::flagFocusable, 0);

        if (KSystem::KString *pBarID = pItem->GetAttribute(L"scroll_bar"))
        {
            // Only sprites already added can be found, so a scroll bar has to stand before the
            // item that names it in the document. An unknown id is passed over and the item stays
            // without a bar.
            if (KGLSprite *pBar = pSprite->FindSpriteByID(pBarID->GetTerminatedText()))
            {
                pChild->AttachScrollBar(pBar, KGLSprite::scrollDefault);
                KGLSpriteScrollBar *pScrollBar = KSystem::TypedCast<KGLSpriteScrollBar>(pBar);
                KGLSpriteScrollListener *pListener = KSystem::TypedCast<KGLSpriteScrollListener>(pChild);
                // The bar is attached whatever its class; the listener link is made only when the
                // one sprite is a real scroll bar and the other can listen to it.
                if (pScrollBar != nullptr && pListener != nullptr)
                    pScrollBar->SetScrollListener(pListener);
            }
        }
        // Comes last, when the item has its id, position, flags and parent, so a command can
        // change what the attributes have set. Only the first `command` child is used, and its
        // elements are handed over in document order.
        if (KSystem::KXMLDocument *pCommands = pItem->GetChild(L"command"))
        {
            for (uint32_t j = 0; j < pCommands->GetChildCount(); ++j)
            {
                KSystem::KXMLDocument *pTag = pCommands->GetChildAt(j);
                if (pTag != nullptr && pTag->GetNodeType() == KSystem::KXMLDocument::nodeElement)
                    pChild->ReadXMLTag(pTag, 0);
            }
        }
    }
    return 0;
}

// A missing `style` attribute and an id that is not declared both give null. Callers whose style
// reader takes a reference have to test for it first.
KSystem::KXMLDocument *KGLSkinManager::FindItemStyle(KSystem::KXMLDocument *pItem)
{
    KSystem::KString *pStyle = pItem->GetAttribute(L"style");
    return pStyle != nullptr ? FindStyle(pStyle->GetTerminatedText()) : nullptr;
}

// The player is the one stored in the skin, not a copy: the volume line set here also holds for
// everyone else who gets the same sound through GetSound.
KGLAudioPlayer *KGLSkinManager::GetSystemSound(const wchar_t *pwszName)
{
    KGLAudioPlayer *pSound = GetSound(pwszName);
    if (pSound != nullptr)
        pSound->SetVolumeLine(kSystemVolumeLine);
    return pSound;
}

// Items -------------------------------------------------------------------------------

KGLSprite *KGLSkinManager::CreateImageItem(KSystem::KXMLDocument *pItem)
{
    KGLSprite *pSprite = new KGLSprite;
    if (pSprite == nullptr)
        return nullptr;
    KGLImageRectRef ref;
    KSystem::KString *pSource = pItem->GetAttribute(L"rsrc");
    // A missing or unresolved `rsrc` is no failure. The sprite is returned without an image, so
    // the item keeps its id and its place in the page.
    if (pSource != nullptr && GetImageReference(ref, pSource->GetTerminatedText()) == 0)
        pSprite->AttachAnimation(ref.pImage, ref.pRect);
    return pSprite;
}

KGLSprite *KGLSkinManager::CreateRectangleItem(KSystem::KXMLDocument *pItem)
{
    KGLSpriteRectangle *pSprite = new KGLSpriteRectangle;
    if (pSprite == nullptr)
        return nullptr;
    // No size is demanded: absent values are passed on as 0. The colour is read as 64 bits and
    // then cast to unsigned, so a value with the top bit set, such as 0xFF000000, comes through
    // unchanged.
    pSprite->SetRectStyle(KGLSpriteRectangle::RectStyle{IntAttr(pItem, L"width", 0), IntAttr(pItem, L"height", 0),
                                                        (uint32_t)pItem->GetAttrCStyleInteger(L"color", 0)});
    return pSprite;
}

KGLSprite *KGLSkinManager::CreateStaticFrameItem(KSystem::KXMLDocument *pItem)
{
    const int32_t w = IntAttr(pItem, L"width", 0);
    const int32_t h = IntAttr(pItem, L"height", 0);
    // Tested before the styles are read, so an item that is going to be left out does not cause
    // any images to be made.
    if (w == 0 || h == 0)
        return nullptr;
    KGLSpriteFrame::ImageSet set;
    set.Clear();
    // The shared style is read first and the item's own second into the same set, so the own one
    // has the last word. The set is cleared once, before both, and must not be cleared between
    // them.
    KGLSpriteFrame::ReadFrameImages(this, set, FindItemStyle(pItem));
    KGLSpriteFrame::ReadFrameImages(this, set, pItem->GetChild(L"style"));
    KGLSpriteFrame *pSprite = new KGLSpriteFrame;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetFrameImages(set);
    pSprite->SetFrameSize(w, h);
    return pSprite;
}

KGLSprite *KGLSkinManager::CreateStaticTextItem(KSystem::KXMLDocument *pItem)
{
    KGLSpriteText::TextStyle style;
    KSystem::KString strFace;
    // The readers take a reference, so each style is tested here. Both write into the same record,
    // the item's own after the shared one.
    if (KSystem::KXMLDocument *pStyle = FindItemStyle(pItem))
        KGLSpriteText::ReadTextStyle(style, strFace, *pStyle);
    if (KSystem::KXMLDocument *pStyle = pItem->GetChild(L"style"))
        KGLSpriteText::ReadTextStyle(style, strFace, *pStyle);
    KGLRect &box = style.context.rectWritable;
    // Without a size of its own the item takes that of the style's box, whose edges are inclusive:
    // left 0 and right 199 give 200. A box with right one below left gives 0, and the item is left
    // out.
    const int32_t w = IntAttr(pItem, L"width", (int64_t)box.right - box.left + 1);
    const int32_t h = IntAttr(pItem, L"height", (int64_t)box.bottom - box.top + 1);
    if (w == 0 || h == 0)
        return nullptr;
    // Moves only the right and bottom edges; left and top stay as the style set them.
    SizeLayoutBox(box, w, h);
    KGLSpriteText *pSprite = new KGLSpriteText;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetTextStyle(style);
    pSprite->SetText(pItem->GetAttrString(L"text", L"").GetTerminatedText());
    return pSprite;
}

KGLSprite *KGLSkinManager::CreateSmartTextItem(KSystem::KXMLDocument *pItem)
{
    KGLSpriteTextStyle style;
    KSystem::KString strFace;
    KSystem::KString strRubyFace;
    if (KSystem::KXMLDocument *pStyle = FindItemStyle(pItem))
        KGLSpriteSmartTextView::ReadMessageStyle(style, strFace, strRubyFace, *pStyle);
    if (KSystem::KXMLDocument *pStyle = pItem->GetChild(L"style"))
        KGLSpriteSmartTextView::ReadMessageStyle(style, strFace, strRubyFace, *pStyle);
    // The style's box is no fallback here, unlike in a static text: an item without `width` or
    // `height` is left out.
    const int32_t w = IntAttr(pItem, L"width", 0);
    const int32_t h = IntAttr(pItem, L"height", 0);
    if (w == 0 || h == 0)
        return nullptr;
    // The box is as wide as the view but not bound to its height: the extra one cancels the minus
    // one in SizeLayoutBox, so the bottom lies 32766 below the top. The visible height goes to
    // SetViewSize instead.
    SizeLayoutBox(style.textStyle.context.rectWritable, w, kSmartTextDepth + 1);
    KGLSpriteSmartTextView *pSprite = new KGLSpriteSmartTextView;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetViewSize(w, h, true);
    pSprite->SetTextStyle(style);
    // The attribute wins over a `text` child by being present, whatever it holds. The child is the
    // way to give text with markup.
    if (KSystem::KString *pText = pItem->GetAttribute(L"text"))
        pSprite->SetText(pText->GetTerminatedText());
    else if (KSystem::KXMLDocument *pText = pItem->GetChild(L"text"))
        pSprite->SetText(ChildrenAsText(pText).GetTerminatedText());
    return pSprite;
}

KGLSprite *KGLSkinManager::CreateEditTextItem(KSystem::KXMLDocument *pItem)
{
    KGLSpriteEdit::EditStyle style;
    KSystem::KString strFace;
    KSystem::KString strImeFace;
    if (KSystem::KXMLDocument *pStyle = FindItemStyle(pItem))
    {
        // Only the exact type "edit_text" selects ReadEditTextStyle; an absent type, or another
        // one, goes to ReadEditStyle.
        if (pStyle->GetAttrString(L"type", L"edit_text2") == L"edit_text")
            ReadEditTextStyle(style, strFace, strImeFace, *pStyle);
        else
            ReadEditStyle(style, strFace, strImeFace, *pStyle);
    }
    // Read after the shared style and so laid over it. Its `type` is not looked at: an item's own
    // style is read in one form only.
    if (KSystem::KXMLDocument *pStyle = pItem->GetChild(L"style"))
        ReadEditStyle(style, strFace, strImeFace, *pStyle);
    const int32_t w = IntAttr(pItem, L"width", 0);
    const int32_t h = IntAttr(pItem, L"height", 0);
    if (w == 0 || h == 0)
        return nullptr;
    SizeLayoutBox(style.text.context.rectWritable, w, h);
    KGLSpriteEdit *pSprite = new KGLSpriteEdit;
    if (pSprite == nullptr)
        return nullptr;
    // The buffer and the layout box are given the same size, so a change to one needs the same
    // change to the other.
    pSprite->CreateBuffer(w, h, 0, 32, 0, false, false, 1);
    pSprite->SetEditStyle(style);
    pSprite->SetItemName(pItem->GetAttrString(L"item_name", L"").GetTerminatedText());
    pSprite->SetText(pItem->GetAttrString(L"text", L"").GetTerminatedText());
    return pSprite;
}

KGLSprite *KGLSkinManager::CreateProgressBarItem(KSystem::KXMLDocument *pItem)
{
    KGLSpriteProgressBar::ProgressBarStyle style;
    // The shared style fills the record first and the item's own is read over it. Either pointer
    // may be null, and both are passed on without a test.
    KGLSpriteProgressBar::ReadProgressBarStyle(this, style, FindItemStyle(pItem));
    KGLSpriteProgressBar::ReadProgressBarStyle(this, style, pItem->GetChild(L"style"));
    KGLSpriteProgressBar *pSprite = new KGLSpriteProgressBar;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetBarStyle(style);
    // One length, whichever way the bar runs.
    const int32_t w = IntAttr(pItem, L"width", 0);
    // A `height` on the item is not read.
    pSprite->SetBarSize(w, w);
    return pSprite;
}

KGLSprite *KGLSkinManager::CreateButtonItem(KSystem::KXMLDocument *pItem)
{
    KGLSpriteButton::ButtonStyle style;
    // The text styles point into these strings, one for each status, so the array has to stay
    // alive until SetButtonStyle has been called.
    KSystem::KString faces[KGLSpriteButton::statusCount];
    ReadButtonStyle(style, faces, FindItemStyle(pItem));
    // The second pass changes only what the item's own style names. Statuses add up over both
    // passes: if the shared style has one and the own style another, the button has both.
    ReadButtonStyle(style, faces, pItem->GetChild(L"style"));
    // The standard sound stands in only for an absent attribute. A name that does not resolve
    // gives null, not the standard sound.
    KGLAudioPlayer *pFocus =
        GetSystemSound(pItem->GetAttrString(L"focus_se", L"IDSE_BUTTON_FOCUS").GetTerminatedText());
    KGLAudioPlayer *pPushed =
        GetSystemSound(pItem->GetAttrString(L"pushed_se", L"IDSE_BUTTON_PUSHED").GetTerminatedText());
    KGLSpriteButton *pButton = new KGLSpriteButton;
    if (pButton == nullptr)
        return nullptr;
    pButton->SetButtonStyle(style);
    pButton->SetButtonSize(IntAttr(pItem, L"width", 0), IntAttr(pItem, L"height", 0));
    pButton->SetText(pItem->GetAttrString(L"text", L"").GetTerminatedText());
    // The players come from the skin's table, so buttons that name the same sound share one
    // player.
    pButton->AttachSoundEffect(pFocus, pPushed);
    return pButton;
}

KGLSprite *KGLSkinManager::CreateScrollBarItem(KSystem::KXMLDocument *pItem)
{
    KGLSpriteScrollBar::ScrollBarStyle style;
    KGLSpriteScrollBar::ReadScrollBarStyle(this, style, FindItemStyle(pItem));
    KGLSpriteScrollBar::ReadScrollBarStyle(this, style, pItem->GetChild(L"style"));
    KGLSpriteScrollBar *pSprite = new KGLSpriteScrollBar;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetScrollBarStyle(style);
    // The length is taken from `width` alone.
    pSprite->SetScrollBarLength(IntAttr(pItem, L"width", 0));
    return pSprite;
}

KGLSpriteButton *KGLSkinManager::CreateStyledButton(const wchar_t *pwszStyleID)
{
    KSystem::KXMLDocument *pStyle = FindStyle(pwszStyleID);
    // Unlike CreateButtonItem, which carries on with the default style, an unknown id gives no
    // button here.
    if (pStyle == nullptr)
        return nullptr;
    KGLSpriteButton::ButtonStyle style;
    KSystem::KString faces[KGLSpriteButton::statusCount];
    ReadButtonStyle(style, faces, pStyle);
    KGLAudioPlayer *pFocus = GetSystemSound(L"IDSE_BUTTON_FOCUS");
    KGLAudioPlayer *pPushed = GetSystemSound(L"IDSE_BUTTON_PUSHED");
    KGLSpriteButton *pButton = new KGLSpriteButton;
    if (pButton == nullptr)
        return nullptr;
    pButton->SetButtonStyle(style);
    // GetImageReference has filled this rectangle with the whole image or with the part named by
    // RECT, so the size is that of the face as drawn. Where the normal status has no image, the
    // size is given as 0 x 0.
    const KGLImageRectRef &normal = style.imgButton[KGLSpriteButton::statusNormal];
    if (normal.pImage != nullptr)
        pButton->SetButtonSize(normal.rect.w, normal.rect.h);
    else
        pButton->SetButtonSize(0, 0);
    pButton->AttachSoundEffect(pFocus, pPushed);
    // The button belongs to the caller and has no id, text, position or parent yet.
    return pButton;
}

// Button styles ----------------------------------------------------------------------------

void KGLSkinManager::ReadButtonStyle(KGLSpriteButton::ButtonStyle &style, KSystem::KString *pFaces,
                                     KSystem::KXMLDocument *pElement)
{
    // The faces are the caller's: the styles point at them.
    if (pElement == nullptr || pFaces == nullptr)
        return;
    // A type that is none of the three, or an absent one, leaves the value as it was, so a second
    // style read over the first does not reset it.
    if (KSystem::KXMLDocument *pArrange = pElement->GetChild(L"arrange"))
    {
        const KSystem::KString type = pArrange->GetAttrString(L"type", L"");
        if (type == L"button")
            style.typeButton = KGLSpriteButton::typeNormal;
        else if (type == L"check")
            style.typeButton = KGLSpriteButton::typeCheck;
        else if (type == L"radio")
            style.typeButton = KGLSpriteButton::typeRadio;
    }
    if (KSystem::KXMLDocument *pMask = pElement->GetChild(L"mask"))
    {
        KSystem::KString image = pMask->GetAttrString(L"image", L"");
        KGLImageRectRef ref;
        // A reference that does not resolve leaves the mask as it was.
        if (image.GetLength() != 0 && GetImageReference(ref, image.GetTerminatedText()) == 0)
            style.imgMask = ref;
        // Three cases: "true" switches the flag on, another value switches it off, and an absent
        // attribute leaves it. An item can thus undo what its shared style switched on.
        if (KSystem::KString *pRect = pMask->GetAttribute(L"rect"))
            style.flagHitRect = *pRect == L"true" ? 1 : 0;
    }
    // One index runs through the status names, images, colours, text styles and faces together, so
    // pFaces must hold at least statusCount strings.
    for (int i = 0; i < KGLSpriteButton::statusCount; ++i)
    {
        KSystem::KXMLDocument *pStatus = pElement->GetChild(KGLSpriteButton::s_statusNames[i]);
        if (pStatus == nullptr)
            continue;
        // The bit is the status index: index 0 adds 1 and index 2 adds 4. Bits are only ever
        // added, so an item's own style cannot remove a status that the shared style has.
        style.maskStatus |= 1u << i;
        if (KSystem::KString *pImage = pStatus->GetAttribute(L"image"))
        {
            KGLImageRectRef ref;
            // Read into a local record first, because GetImageReference clears what it is given:
            // an image that does not resolve must not wipe out the one from an earlier pass.
            if (GetImageReference(ref, pImage->GetTerminatedText()) == 0)
                style.imgButton[i] = ref;
        }
        // The current colour serves as the default, so an absent `color` keeps what an earlier
        // pass has set.
        style.rgbaBackColor[i] = (uint32_t)pStatus->GetAttrCStyleInteger(L"color", style.rgbaBackColor[i]);
        kglReadTextStyle(style.textStyle[i], pFaces[i], *pStatus);
    }
}

} // namespace KovaraGL
