// The page building of the form resource manager: a page's name, picture,
// background and position on a sprite interface, and one UI sprite per
// control element, each kind's style read into its creation record first.
// A control that fails is reported and left out; the others are built.
#include "base/ndescription.h"
#include "base/ngen_string.h"
#include "legacy/image/ngl_animation.h"
#include "legacy/sprite/nimage_sprite.h"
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

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

NGLAnimation *ResourceAnimation(NSLObject *pObject)
{
    // Null in gives null out, so callers can hand on the pointer left by ParseResourceRef without
    // testing it first.
    return pObject != nullptr ? static_cast<NGLAnimation *>(pObject->DynamicCast(&NGLAnimation::m_RuntimeClass))
                              : nullptr;
}

NString System(const NWideString &text)
{
    return NString(static_cast<const wchar_t *>(text));
}

// "true" sets the flag, "false" clears it, anything else keeps it.
uint32_t ApplyTruth(uint32_t dwFlags, const NDescription *pElement, const wchar_t *pszName, uint32_t dwBit)
{
    // The comparison is exact: "True" or "1" counts as neither word and leaves the bit as the
    // sprite had it.
    const NWideString value = pElement->GetAttribute(pszName, L"");
    if (value == L"true")
        return dwFlags | dwBit;
    if (value == L"false")
        return dwFlags & ~dwBit;
    return dwFlags;
}

// The inclusive rectangle of x, y, width, height cut to the image; false
// when nothing is left.
bool ClipToImage(const NGL_IMAGE_INFO *pImage, const int32_t *pRect, NGL_RECT &out)
{
    // The sums are taken in 64 bits so that a large x plus width cannot wrap. For a 100 x 50 image
    // and the rectangle -10, 5, 30, 60, the result is left 0, top 5, right 19 and bottom 49. A
    // width of 0 puts right one below left and so counts as nothing left.
    const int64_t left = std::max<int64_t>(pRect[0], 0);
    const int64_t top = std::max<int64_t>(pRect[1], 0);
    const int64_t right = std::min<int64_t>(int64_t(pRect[0]) + pRect[2] - 1, int64_t(pImage->width) - 1);
    const int64_t bottom = std::min<int64_t>(int64_t(pRect[1]) + pRect[3] - 1, int64_t(pImage->height) - 1);
    if (left > right || top > bottom)
        return false;
    out = NGL_RECT{int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)};
    return true;
}

// a - b held to 32 bits.
int32_t Difference(int32_t a, int32_t b)
{
    // The subtraction itself is done in 64 bits and only then clamped: the smallest 32-bit value
    // minus 1 stays the smallest value instead of turning into a large positive length.
    return static_cast<int32_t>(
        std::clamp<int64_t>(int64_t(a) - b, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Deletes a sprite whose creation failed unless it was handed on.
template <class T> struct Made
{
    std::unique_ptr<T> p{new T};
    T *operator->() const { return p.get(); }
    T *Release() { return p.release(); }
};

} // namespace

void NFormResourceManager::ReportCreationFailure(const NDescription *pElement, NSLResult result)
{
    const NString kind = System(pElement->GetTag());
    const NString style = System(pElement->GetAttribute(L"style", L""));
    // Results from NSL_RESULT_TEXT_BASE upward are turned into their own text, as with the image
    // buffer message that the builders wrap with nslResultFromText; smaller codes get the fixed
    // message. The step through uint32_t keeps a negative code from being sign-extended when
    // uintptr_t is wider.
    const NString text = static_cast<uintptr_t>(static_cast<uint32_t>(result)) >= NSL_RESULT_TEXT_BASE
                             ? NString(nslGetResultText(result))
                             : NString("作成に失敗しました。");
    OnError(kind + " : " + style + " " + text);
}

NDescription *NFormResourceManager::FindElementStyle(const NDescription *pElement)
{
    const NWideString name = pElement->GetAttribute(L"style", L"");
    // A missing style is reported here, with the element's tag and the style name, so the builders
    // just return null when they get null back.
    NDescription *pStyle = GetStyle(name);
    if (pStyle == nullptr)
        OnError(System(pElement->GetTag()) + " : " + System(name) + " スタイルが見つかりません。");
    return pStyle;
}

// Prepares a sprite as a page in one of two ways. With a "bg" reference the page takes its size
// from the picture and gets a child that shows it; without one it gets an empty image of the
// page's width and height. Both ways then meet to set the position and the form manager. A failure
// returns before that point and leaves the sprite to its caller, which has to dispose of it.
NSLResult NFormResourceManager::InitPage(NSpriteInterface *pSprite, NDescription *pPage)
{
    if (pSprite == nullptr || pPage == nullptr)
        return NSL_RESULT_FAILED;
    pSprite->SetName(pPage->GetAttribute(L"id", L""));
    const NWideString bg = pPage->GetAttribute(L"bg", L"");
    if (!bg.IsEmpty())
    {
        NSLObject *pResource = nullptr;
        int32_t rect[4] = {};
        const int32_t *pRect = ParseResourceRef(bg, &pResource, rect);
        NGLAnimation *pAnimation = ResourceAnimation(pResource);
        const NGL_IMAGE_INFO *pImage = pAnimation != nullptr ? pAnimation->GetImageInfo() : nullptr;
        if (pImage == nullptr)
        {
            OnError(System(bg) + "画像リソースが見つかりません。");
            return NSL_RESULT_FAILED;
        }
        // The size test comes first, so a picture beyond the limits is never copied. The whole
        // picture is copied even when the reference names a rectangle; the rectangle narrows only
        // the background child below.
        if (!NStaticTextSprite::ImageSizeAllowed(pImage->width, pImage->height) ||
            pSprite->CopyImage(pImage, 0) == nullptr)
        {
            OnError(System(bg) + " " + NScrollBarSprite::ImageBufferMessage());
            return NSL_RESULT_FAILED;
        }
        NAnimationSprite *pBack = new NAnimationSprite;
        NGL_RECT clipped;
        // Without a rectangle the child shows the animation itself. With one it gets just the part
        // inside the picture; a rectangle wholly outside gives the child no picture here, yet the
        // child is still added and the page does not fail.
        if (pRect == nullptr)
            pBack->SetAnimation(pAnimation);
        else if (ClipToImage(pImage, pRect, clipped))
            pBack->DuplicateImage(pImage, &clipped);
        NImageSprite::Parameters params;
        // The parameters are read, changed and written back so that all but the flags keep their
        // values.
        pBack->GetParameters(params);
        params.m_dwFlags = 0;
        pBack->SetParameters(params);
        pBack->SetName(L"ID_BG");
        pSprite->AddChild(0x7FFFFFFF, pBack);
        pBack->SetVisible(true);
        pSprite->SetClearBackground(false);
    }
    else
    {
        const int32_t nWidth = pPage->GetIntegerAttribute(L"width", 128);
        const int32_t nHeight = pPage->GetIntegerAttribute(L"height", 128);
        // Width and height come straight from the page description, so they are checked before an
        // image of that size is requested.
        if (!NStaticTextSprite::ImageSizeAllowed(nWidth, nHeight) ||
            pSprite->CreateImage(NImageSprite::formatAlpha, nWidth, nHeight, 32, 0) == nullptr)
        {
            OnError(System(pPage->GetAttribute(L"id", L"")) + " " + NScrollBarSprite::ImageBufferMessage());
            return NSL_RESULT_FAILED;
        }
        nglFlipImageVertical(pSprite->GetImageInfo());
        pSprite->SetClearBackground(true);
    }
    NImageSprite::Parameters params;
    // Reading the current parameters first keeps those not set below; the position comes from the
    // page, while origin and scale are put back to 0 and 1.
    pSprite->GetParameters(params);
    params.m_x = pPage->GetIntegerAttribute(L"x", 0);
    params.m_y = pPage->GetIntegerAttribute(L"y", 0);
    params.m_xOrigin = 0;
    params.m_yOrigin = 0;
    params.m_rScaleX = 1.0f;
    params.m_rScaleY = 1.0f;
    pSprite->SetParameters(params);
    pSprite->SetFormManager(this);
    return NSL_RESULT_SUCCESS;
}

NSLResult NFormResourceManager::CreateChildren(NSpriteInterface *pParent, NDescription *pPage)
{
    // A null page counts as a page without controls, not as a failure.
    if (pPage == nullptr)
        return NSL_RESULT_SUCCESS;
    // Only the outermost call resets the count. An "object" element comes back here through
    // CreateObject with the depth above 0, so the controls of nested pages add to the same total
    // and share one limit.
    if (m_nBuildDepth == 0)
        m_nBuiltSprites = 0;
    ++m_nBuildDepth;
    // The order of the elements matters: a scroll bar looks up its target among the children its
    // parent already has, so a list has to stand before its scroll bar in the page.
    for (int32_t i = 0; i < pPage->GetContentCount(); ++i)
    {
        NDescription *pChild = pPage->GetContentAt(i);
        if (pChild != nullptr && !pChild->IsTextNode() && !pChild->GetTag().IsEmpty())
            CreateItem(pParent, pChild);
    }
    --m_nBuildDepth;
    return NSL_RESULT_SUCCESS;
}

NSLResult NFormResourceManager::CreateItem(NSpriteInterface *pParent, NDescription *pElement)
{
    if (pParent == nullptr || pElement == nullptr)
        return NSL_RESULT_FAILED;
    // The limit applies only while CreateChildren is running; a direct call to CreateItem with no
    // build in progress is not held to it.
    if (m_nBuildDepth > 0 && m_nBuiltSprites >= kMaxBuildSprites)
    {
        OnError("object : 部品数が上限を超えました。");
        return NSL_RESULT_FAILED;
    }
    // The sprite is counted before it is built, so that the controls inside an "object" already
    // see it in the total: an object with three controls comes to 4.
    ++m_nBuiltSprites;
    NSpriteInterface *pSprite = CreateSprite(pParent, pElement);
    if (pSprite == nullptr)
    {
        // Taking back one is enough even for an "object", because CreateObject can fail only
        // before it has built any of its controls.
        --m_nBuiltSprites;
        return NSL_RESULT_FAILED;
    }
    // Starting from the flags the new sprite already has lets its own defaults stand when the
    // element names neither attribute.
    uint32_t dwFlags = pSprite->GetBasicFlags();
    dwFlags = ApplyTruth(dwFlags, pElement, L"group", NSpriteInterface::basicGroupStart);
    dwFlags = ApplyTruth(dwFlags, pElement, L"tab_stop", NSpriteInterface::basicTabStop);
    pSprite->SetBasicFlags(dwFlags);
    pSprite->SetPosition(pElement->GetIntegerAttribute(L"x", 0), pElement->GetIntegerAttribute(L"y", 0));
    pParent->AddNamedChild(pElement->GetAttribute(L"id", L""), pSprite);
    pSprite->SetVisible(true);
    return NSL_RESULT_SUCCESS;
}

NSpriteInterface *NFormResourceManager::CreateSprite(NSpriteInterface *pParent, NDescription *pElement)
{
    if (pElement == nullptr)
        return nullptr;
    // The builders share one signature so that a single table can hold them; of those in this
    // table only CreateScrollBar uses the parent. A new kind of control needs a builder of this
    // form and a row with its tag.
    typedef NSpriteInterface *(NFormResourceManager::*Builder)(NSpriteInterface *, NDescription *);
    static const struct
    {
        const wchar_t *pszTag;
        Builder builder;
    } kBuilders[] = {{L"image", &NFormResourceManager::CreateImageItem},
                     {L"static_frame", &NFormResourceManager::CreateStaticFrame},
                     {L"static_text", &NFormResourceManager::CreateStaticText},
                     {L"progress_bar", &NFormResourceManager::CreateProgressBar},
                     {L"button", &NFormResourceManager::CreateButton},
                     {L"scroll_bar", &NFormResourceManager::CreateScrollBar},
                     {L"edit_text", &NFormResourceManager::CreateEditText},
                     {L"list_view", &NFormResourceManager::CreateListView},
                     {L"combo_list", &NFormResourceManager::CreateComboList},
                     {L"object", &NFormResourceManager::CreateObject}};
    // A tag that matches no row falls to CreateOther, which returns null without a message, so an
    // unknown element is passed over silently.
    Builder builder = &NFormResourceManager::CreateOther;
    for (const auto &entry : kBuilders)
        if (pElement->GetTag() == entry.pszTag)
        {
            builder = entry.builder;
            break;
        }
    NSpriteInterface *pSprite = (this->*builder)(pParent, pElement);
    // The optional "command" content is loaded only once the sprite exists. The result of
    // LoadStyle is not looked at, so a command that cannot be loaded does not cost the page its
    // control.
    if (pSprite != nullptr)
        if (NDescription *pCommand = pElement->SearchContent(0, L"command", nullptr))
            pSprite->LoadStyle(pCommand);
    return pSprite;
}

NSpriteInterface *NFormResourceManager::CreateImageItem(NSpriteInterface *, NDescription *pElement)
{
    const NWideString rsrc = pElement->GetAttribute(L"rsrc", L"");
    NSLObject *pResource = nullptr;
    int32_t rect[4] = {};
    const int32_t *pRect = ParseResourceRef(rsrc, &pResource, rect);
    NGLAnimation *pAnimation = ResourceAnimation(pResource);
    if (pAnimation == nullptr)
    {
        OnError(NString("image タグ : ") + System(rsrc));
        return nullptr;
    }
    Made<NAnimationSprite> sprite;
    // Without a rectangle the sprite shows the resource's animation; with one it gets a still copy
    // of the part that was cut out.
    if (pRect == nullptr)
    {
        sprite->SetAnimation(pAnimation);
        return sprite.Release();
    }
    NGL_IMAGE_INFO view{};
    const NGL_IMAGE_INFO *pImage = pAnimation->GetImageInfo();
    // A rectangle that leaves no area is an error here and drops the control, unlike the page
    // background, which goes on without a picture.
    if (pImage == nullptr || nglClipImageView(&view, pImage, pRect) != 0 || view.width <= 0 || view.height <= 0)
    {
        OnError(NString("image タグ : ") + System(rsrc) + " 矩形が画像サイズを超えています。");
        return nullptr;
    }
    if (sprite->CopyImage(&view, 0) == nullptr)
    {
        // The message is wrapped as a result so that the shared report prints it with the
        // element's tag and style.
        ReportCreationFailure(pElement, nslResultFromText(NScrollBarSprite::ImageBufferMessage()));
        return nullptr;
    }
    sprite->SetClearBackground(false);
    return sprite.Release();
}

NSpriteInterface *NFormResourceManager::CreateStaticFrame(NSpriteInterface *, NDescription *pElement)
{
    const NDescription *pStyle = FindElementStyle(pElement);
    NGL_FRAME_PIECES pieces;
    // The views stay in scope until CreateFrame has returned, so whatever the pieces refer to in
    // them remains valid while the frame is built. The other builders with a views array rely on
    // the same order.
    NGL_IMAGE_INFO views[kFrameViews] = {};
    if (pStyle == nullptr || ReadFramePieces(pieces, pStyle, views) != NSL_RESULT_SUCCESS)
        return nullptr;
    Made<NStaticFrameSprite> sprite;
    const NSLResult result = sprite->CreateFrame(pieces, pElement->GetIntegerAttribute(L"width", 16),
                                                 pElement->GetIntegerAttribute(L"height", 16));
    if (result != NSL_RESULT_SUCCESS)
    {
        ReportCreationFailure(pElement, result);
        return nullptr;
    }
    return sprite.Release();
}

NSpriteInterface *NFormResourceManager::CreateStaticText(NSpriteInterface *, NDescription *pElement)
{
    const NDescription *pStyle = FindElementStyle(pElement);
    if (pStyle == nullptr)
        return nullptr;
    NGL_TEXT_STYLE record;
    nglReadTextStyle(&record, pStyle);
    const int32_t nWidth = pElement->GetIntegerAttribute(L"width", 16);
    const int32_t nHeight = pElement->GetIntegerAttribute(L"height", 16);
    const NWideString text = pElement->GetAttribute(L"text", L"");
    // The record takes the string's pointer, not its own copy, so text has to stay alive and
    // unchanged until CreateText has returned.
    record.m_pwszText = text;
    Made<NStaticTextSprite> sprite;
    // The result starts as the image buffer error, so a size that is refused skips CreateText and
    // still reaches the common report below.
    NSLResult result = nslResultFromText(NScrollBarSprite::ImageBufferMessage());
    if (NStaticTextSprite::ImageSizeAllowed(nWidth, nHeight))
    {
        // The rectangle is inclusive: a text 16 wide and 16 high gets 0, 0, 15, 15.
        record.m_rect = NGL_RECT{0, 0, nWidth - 1, nHeight - 1};
        result = sprite->CreateText(record, nWidth, nHeight);
    }
    if (result != NSL_RESULT_SUCCESS)
    {
        ReportCreationFailure(pElement, result);
        return nullptr;
    }
    return sprite.Release();
}

NSpriteInterface *NFormResourceManager::CreateProgressBar(NSpriteInterface *, NDescription *pElement)
{
    const NDescription *pStyle = FindElementStyle(pElement);
    NGL_PROGRESS_BAR_STYLE record;
    NGL_IMAGE_INFO views[kProgressBarViews] = {};
    if (pStyle == nullptr || ReadProgressBarStyle(record, pStyle, views) != NSL_RESULT_SUCCESS)
        return nullptr;
    const int32_t nLength = pElement->GetIntegerAttribute(L"width", 16);
    // The "width" attribute is the bar's length in either direction, and the thickness comes from
    // the repeated frame picture. With a width of 200 and a picture 12 wide, a vertical bar
    // becomes 12 wide and 200 high.
    if (record.m_bHorizontal != 0)
    {
        record.m_nWidth = nLength;
        record.m_nHeight = record.m_pFrameRepeat->height;
    }
    else
    {
        record.m_nHeight = nLength;
        record.m_nWidth = record.m_pFrameRepeat->width;
    }
    Made<NProgressBarSprite> sprite;
    const NSLResult result = sprite->CreateBar(record);
    if (result != NSL_RESULT_SUCCESS)
    {
        ReportCreationFailure(pElement, result);
        return nullptr;
    }
    return sprite.Release();
}

NSpriteInterface *NFormResourceManager::CreateButton(NSpriteInterface *, NDescription *pElement)
{
    const NDescription *pStyle = FindElementStyle(pElement);
    NGL_BUTTON_STYLE record;
    NGL_IMAGE_INFO views[kButtonViews] = {};
    if (pStyle == nullptr || ReadButtonStyle(record, pStyle, views) != NSL_RESULT_SUCCESS)
        return nullptr;
    // Only types above typePush take their size from the element; the others keep what the style
    // reading put into the record.
    if (record.m_nType > NButtonSprite::typePush)
    {
        record.m_nWidth = pElement->GetIntegerAttribute(L"width", 16);
        record.m_nHeight = pElement->GetIntegerAttribute(L"height", 16);
    }
    const NWideString text = pElement->GetAttribute(L"text", L"");
    // Every text style in the record points to the same string, which therefore has to outlive the
    // call to Create.
    for (NGL_TEXT_STYLE &style : record.m_textStyle)
        style.m_pwszText = text;
    Made<NButtonSprite> sprite;
    const NSLResult result = sprite->Create(record);
    if (result != NSL_RESULT_SUCCESS)
    {
        ReportCreationFailure(pElement, result);
        return nullptr;
    }
    const NWideString focus = pElement->GetAttribute(L"focus_se", L"");
    const NWideString pushed = pElement->GetAttribute(L"pushed_se", L"");
    // An absent or empty attribute makes no call, so the button keeps whatever sound setting it
    // was created with.
    if (!focus.IsEmpty())
        sprite->SetFocusSound(focus);
    if (!pushed.IsEmpty())
        sprite->SetPushedSound(pushed);
    return sprite.Release();
}

NSpriteInterface *NFormResourceManager::CreateScrollBar(NSpriteInterface *pParent, NDescription *pElement)
{
    const NDescription *pStyle = FindElementStyle(pElement);
    NGL_SCROLL_BAR_STYLE record;
    NGL_IMAGE_INFO views[kScrollBarViews] = {};
    if (pStyle == nullptr || ReadScrollBarStyle(record, pStyle, views) != NSL_RESULT_SUCCESS)
        return nullptr;
    // Lengths far outside a picture's limits are refused by the creation;
    // the differences are taken in 64 bits so that they cannot wrap.
    if (record.m_bHorizontal != 0)
    {
        // Everything along the bar is worked out again from the element's length, or from the
        // style's if none is given. With a length of 200 and two buttons 16 wide, the down button
        // sits at 184 and the track is 184 - 16 = 168 long.
        const int32_t nLength = pElement->GetIntegerAttribute(L"width", record.m_nWidth);
        record.m_nWidth = nLength;
        record.m_xDownButton = Difference(nLength, record.m_downButton.m_nWidth);
        record.m_nTrackLength = Difference(record.m_xDownButton, record.m_upButton.m_nWidth);
    }
    else
    {
        // A vertical bar reads its length from "width" as well; a "height" attribute has no effect
        // here.
        const int32_t nLength = pElement->GetIntegerAttribute(L"width", record.m_nHeight);
        record.m_nHeight = nLength;
        record.m_yDownButton = Difference(nLength, record.m_downButton.m_nHeight);
        record.m_nTrackLength = Difference(record.m_yDownButton, record.m_upButton.m_nHeight);
    }
    // "list_VSB" scrolls "list"; an id without the ending looks for itself.
    NWideString target = pElement->GetAttribute(L"id", L"");
    const int32_t nLength = target.GetLength();
    // Shorter ids cannot hold the ending, and the test keeps the pointer below from starting
    // before the text.
    if (nLength >= 4)
    {
        const NWideString ending(static_cast<const wchar_t *>(target) + nLength - 4);
        // The ending has to match the bar's own direction: a horizontal bar called "list_VSB"
        // keeps its full id as the target name. In the matching case the last 4 of 8 characters go
        // and "list" remains.
        if (ending == (record.m_bHorizontal != 0 ? L"_HSB" : L"_VSB"))
            target = NWideString(static_cast<const wchar_t *>(target), nLength - 4);
    }
    Made<NScrollBarSprite> sprite;
    const NSLResult result = sprite->Create(record);
    if (result != NSL_RESULT_SUCCESS)
    {
        ReportCreationFailure(pElement, result);
        return nullptr;
    }
    // A target that is not found is no error: the bar is still returned, only without SetTarget
    // having been called.
    if (!target.IsEmpty() && pParent != nullptr)
        if (NSpriteInterface *pTarget = pParent->FindChildByName(target))
            sprite->SetTarget(pTarget);
    return sprite.Release();
}

NSpriteInterface *NFormResourceManager::CreateEditText(NSpriteInterface *, NDescription *pElement)
{
    const NDescription *pStyle = FindElementStyle(pElement);
    NGL_TEXT_EDIT_STYLE record;
    NGL_IMAGE_INFO views[kEditTextViews] = {};
    if (pStyle == nullptr || ReadEditTextStyle(record, pStyle, views) != NSL_RESULT_SUCCESS)
        return nullptr;
    // The sizes read with the style serve as defaults here, whereas lists and combo lists fall
    // back to 16.
    record.m_nWidth = pElement->GetIntegerAttribute(L"width", record.m_nWidth);
    record.m_nHeight = pElement->GetIntegerAttribute(L"height", record.m_nHeight);
    Made<NTextEditSprite> sprite;
    const NSLResult result = sprite->Create(record);
    if (result != NSL_RESULT_SUCCESS)
    {
        ReportCreationFailure(pElement, result);
        return nullptr;
    }
    // The text is set only after Create has succeeded, as it is not part of the creation record
    // this builder fills.
    sprite->SetAllText(pElement->GetAttribute(L"text", L""));
    return sprite.Release();
}

NSpriteInterface *NFormResourceManager::CreateListView(NSpriteInterface *, NDescription *pElement)
{
    const NDescription *pStyle = FindElementStyle(pElement);
    NGL_LIST_VIEW_STYLE record;
    // No views array is needed for this record; a style that cannot be read gives null without a
    // message from this builder.
    if (pStyle == nullptr || nglReadListViewStyle(&record, pStyle) != 0)
        return nullptr;
    record.m_nWidth = pElement->GetIntegerAttribute(L"width", 16);
    record.m_nHeight = pElement->GetIntegerAttribute(L"height", 16);
    Made<NListViewSprite> sprite;
    const NSLResult result = sprite->Create(record);
    if (result != NSL_RESULT_SUCCESS)
    {
        ReportCreationFailure(pElement, result);
        return nullptr;
    }
    return sprite.Release();
}

NSpriteInterface *NFormResourceManager::CreateComboList(NSpriteInterface *, NDescription *pElement)
{
    const NDescription *pStyle = FindElementStyle(pElement);
    if (pStyle == nullptr)
        return nullptr;
    // The record embeds the styles of all five parts. It and the views are kept on the heap, which
    // spares the stack while nested pages are being built, and both last until Create has
    // returned.
    std::unique_ptr<NGL_COMBO_LIST_STYLE> record(new NGL_COMBO_LIST_STYLE);
    std::vector<NGL_IMAGE_INFO> views(kComboListViews);
    if (ReadComboListStyle(*record, pStyle, views.data()) != NSL_RESULT_SUCCESS)
        return nullptr;
    record->m_nWidth = pElement->GetIntegerAttribute(L"width", 16);
    record->m_nHeight = pElement->GetIntegerAttribute(L"height", 16);
    Made<NComboListSprite> sprite;
    // Only a missing text edit flag, or a text edit or button that cannot be built, is a failure
    // here. When a part of the drop-down fails, Create still returns 0, so the combo list is added
    // to the page without that part and those after it.
    const NSLResult result = sprite->Create(*record);
    if (result != NSL_RESULT_SUCCESS)
    {
        ReportCreationFailure(pElement, result);
        return nullptr;
    }
    return sprite.Release();
}

// Builds another page as one control: the "style" attribute names the page, and its elements
// become children of the new sprite. CreateChildren leads back here for an "object" inside that
// page, so this method is part of a recursion.
NSpriteInterface *NFormResourceManager::CreateObject(NSpriteInterface *, NDescription *pElement)
{
    const NWideString style = pElement->GetAttribute(L"style", L"");
    NDescription *pPage = GetPage(style);
    if (pPage == nullptr)
    {
        OnError(NString("object : ") + System(style) + " ページ識別子が見つかりません。");
        return nullptr;
    }
    // This ends the recursion when a page contains itself, directly or through other pages: the
    // object at the limit is reported and left out, and the levels above it are kept.
    if (m_nNestDepth >= kMaxNestDepth)
    {
        OnError("object : ネスト回数が１６回を超えました。");
        return nullptr;
    }
    ++m_nNestDepth;
    Made<NSpriteInterface> sprite;
    const NSLResult result = InitPage(sprite.p.get(), pPage);
    // Controls that fail inside the page do not make the object fail; only InitPage decides that.
    if (result == NSL_RESULT_SUCCESS)
        CreateChildren(sprite.p.get(), pPage);
    // There is no return between the increment and this line, so a failed InitPage also lowers the
    // depth again; an early return added above would have to do the same.
    --m_nNestDepth;
    return result == NSL_RESULT_SUCCESS ? sprite.Release() : nullptr;
}

NSpriteInterface *NFormResourceManager::CreateOther(NSpriteInterface *, NDescription *)
{
    return nullptr;
}
