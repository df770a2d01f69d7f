// The menu list: its style and description, its text items, their
// rendering ahead, their drawing and the commands of their clicks.
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_sprite_list.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"

namespace KovaraGL {

// IsMenuList and NewPrepareContext ask IsKindOf with these runtime classes before they downcast,
// so the base named here has to match the real one.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMenuList, KovaraGL::KGLSpriteBasicList)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteMenuList::MenuEntry, KovaraGL::KGLSpriteBasicList::Entry)

namespace {

// The null name ends the table; GetAttrEnum gets no count, so a new type goes above it.
const KSystem::KXMLDocument::EnumEntry kMenuTypes[] = {
    {L"button", KGLSpriteMenuList::menuButton},
    {L"check", KGLSpriteMenuList::menuCheck},
    {L"radio", KGLSpriteMenuList::menuRadio},
    {nullptr, 0},
};

// The names of the state colours, in their order.
const wchar_t *const kColorNames[KGLSpriteMenuList::colorCount] = {
    L"normal_hex",  L"focus_hex",    L"selected_hex",     L"sel_focus_hex",
    L"pressed_hex", L"disabled_hex", L"sel_disabled_hex",
};

// Keeps a copy of a style text (null stays null) and answers where the
// style should point.
const wchar_t *KeepText(KSystem::KString &strCopy, const wchar_t *pwszText)
{
    // Null and empty stay apart: null comes back as null, an empty text as a pointer to an empty
    // text. A non-null result may point into strCopy, so it holds only while strCopy lives
    // unchanged.
    if (pwszText == nullptr)
    {
        strCopy = L"";
        return nullptr;
    }
    strCopy = pwszText;
    return strCopy.GetTerminatedText() != nullptr ? strCopy.GetTerminatedText() : L"";
}

// Sums are made in 64 bits and cut to the 32-bit range here: 3000000000 becomes 2147483647 instead
// of wrapping to a negative number.
int32_t Saturate(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

int32_t Larger(int64_t a, int32_t b)
{
    return a > b ? Saturate(a) : b;
}

bool IsMenuList(KGLSpriteBasicList *pList)
{
    return pList != nullptr && pList->IsKindOf(&KGLSpriteMenuList::m_RuntimeClass);
}

} // namespace

// A colour of 0 means no background, as Draw skips the fill for it, so a default style paints the
// text alone.
KGLSpriteMenuList::MenuStyle::MenuStyle()
    : nMenuType(menuButton), xText(0), yText(0), marginLeft(0), marginTop(0), marginRight(0), marginBottom(0),
      nItemHeight(32), colors{0, 0, 0, 0, 0, 0, 0}
{}

KGLSpriteMenuList::MenuPrepareContext::~MenuPrepareContext() {}

// Menu entry ---------------------------------------------------------------------------------

KGLSpriteMenuList::MenuEntry::MenuEntry(const wchar_t *pwszCommand, int32_t nParam1, int32_t nParam2)
    : m_nParam1(nParam1), m_nParam2(nParam2), m_nHeight(32), m_margins{0, 0, 0, 0}, m_textBox{0, 0, 0, 0},
      m_pImage(nullptr), m_nPrepared(0)
{
    if (pwszCommand != nullptr)
        m_strCommand = pwszCommand;
}

KGLSpriteMenuList::MenuEntry::~MenuEntry()
{
    delete m_pImage;
}

void KGLSpriteMenuList::MenuEntry::OnPress(KGLSpriteBasicList *pList)
{
    m_pressed = 1;
    if (pList != nullptr)
        pList->InvalidateRect(nullptr);
}

void KGLSpriteMenuList::MenuEntry::OnRelease(KGLSpriteBasicList *pList)
{
    m_pressed = 0;
    if (pList != nullptr)
        pList->InvalidateRect(nullptr);
}

void KGLSpriteMenuList::MenuEntry::OnClick(KGLSpriteBasicList *pList)
{
    Activate(pList);
}

void KGLSpriteMenuList::MenuEntry::OnDoubleClick(KGLSpriteBasicList *pList)
{
    Activate(pList);
}

// Chooses the action by the list's menu type; a list of another class counts as a button. The
// value sent tells what happened: 0 for a plain button, 1 for an item now selected, 2 for a check
// item now cleared.
void KGLSpriteMenuList::MenuEntry::Activate(KGLSpriteBasicList *pList)
{
    if (pList == nullptr)
        return;
    const uint32_t nType =
        IsMenuList(pList) ? static_cast<KGLSpriteMenuList *>(pList)->GetMenuStyle().nMenuType : menuButton;
    if (nType == menuCheck)
    {
        m_selected = m_selected != 0 ? 0 : 1;
        pList->InvalidateRect(nullptr);
        SendCommand(pList, m_selected != 0 ? 1 : 2);
        return;
    }
    if (nType == menuRadio)
    {
        // A selected radio item stays selected and sends nothing, so a repeated click gives no
        // second command.
        if (m_selected != 0)
            return;
        pList->SetSelected(pList->FindEntry(this), true, true);
        SendCommand(pList, 1);
        return;
    }
    SendCommand(pList, 0);
}

// An item without its own command falls back to the list's ID, and when both are empty nothing is
// sent. Parameters 5 and 2 travel as 0x0000000200000005. The casts to uint32_t keep a negative
// first parameter from filling the upper half with sign bits: -1 and 2 give 0x00000002FFFFFFFF.
void KGLSpriteMenuList::MenuEntry::SendCommand(KGLSpriteBasicList *pList, int64_t nValue)
{
    if (pList == nullptr)
        return;
    KSystem::KString strName(m_strCommand.GetLength() != 0 ? m_strCommand : pList->GetID());
    if (strName.GetLength() == 0)
        return;
    // The two parameters travel as the halves of the 64-bit parameter.
    const int64_t nParam = (int64_t)(((uint64_t)(uint32_t)m_nParam2 << 32) | (uint32_t)m_nParam1);
    pList->OnCommand(strName.GetTerminatedText(), nParam, nValue, 0, 0);
}

// Margins 0 and 2 are left and right. Margins of 10 and 10, an image 100 wide and a text offset of
// 5 give 125; an item with no image yet has width 0, without its margins.
int32_t KGLSpriteMenuList::MenuEntry::GetWidth()
{
    if (m_pImage == nullptr)
        return 0;
    int32_t w = 0;
    KGLImageInfo info;
    if (m_pImage->GetImageInfo(&info) == 0)
        w = info.width;
    return Saturate((int64_t)m_margins[0] + m_margins[2] + w + (m_textBox.x > 0 ? m_textBox.x : 0));
}

int32_t KGLSpriteMenuList::MenuEntry::GetHeight()
{
    return m_nHeight;
}

// The order of the tests is the priority: disabled hides pressed, and pressed hides focus.
// Selection only picks the variant of a state, except for pressed, which has a single colour. The
// result indexes MenuStyle::colors, so it must stay a valid position there.
int KGLSpriteMenuList::MenuEntry::DisplayState()
{
    if (m_disabled != 0)
        return m_selected != 0 ? colorSelDisabled : colorDisabled;
    if (m_pressed != 0)
        return colorPressed;
    if (m_focused != 0)
        return m_selected != 0 ? colorSelFocus : colorFocus;
    return m_selected != 0 ? colorSelected : colorNormal;
}

// Replaces the text and drops the image made from the old one, then asks for a new one.
// AddMenuItem calls this with the list's lock already held, so that lock must be one the same
// thread can take twice.
void KGLSpriteMenuList::MenuEntry::SetText(KGLSpriteBasicList *pList, const wchar_t *pwszText)
{
    if (pList == nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(pList);
    if (IsMenuList(pList))
    {
        const MenuStyle &style = static_cast<KGLSpriteMenuList *>(pList)->GetMenuStyle();
        m_nHeight = style.nItemHeight;
        m_margins[0] = style.marginLeft;
        m_margins[1] = style.marginTop;
        m_margins[2] = style.marginRight;
        m_margins[3] = style.marginBottom;
    }
    m_strText = pwszText != nullptr ? pwszText : L"";
    delete m_pImage;
    m_pImage = nullptr;
    m_nPrepared = 0;
    // A preparation of the old text must not install its image.
    pList->CancelPreparation(this);
    // Without an image Draw paints at most the background, so the text shows once the requested
    // job has installed one. Empty texts and far entries request nothing.
    if (m_strText.GetLength() != 0 && m_state != stateFar)
        m_pPrepare = pList->RequestPrepare(this);
}

// Runs in three steps: check the copied data, render without the lock, then take the lock and
// install the image if it is still wanted. Each path past the null check ends in EndPreparation
// under the lock, so a new early return must do the same.
void KGLSpriteMenuList::MenuEntry::PrepareToDraw(KGLSpriteBasicList *pList, const PrepareContext &context)
{
    if (pList == nullptr)
        return;
    const MenuPrepareContext *pMenu =
        context.nKind == PrepareContext::kindMenu ? static_cast<const MenuPrepareContext *>(&context) : nullptr;
    if (pMenu == nullptr || !pMenu->bMenuList || pMenu->strText.GetLength() == 0)
    {
        KGLX_HOLD_SPRITE_LOCK(pList);
        EndPreparation(context);
        return;
    }
    // Rendered without the list's lock, from the copy only.
    KGLImage *pImage = new KGLImage;
    EntryRect box = {0, 0, pMenu->area.w, pMenu->area.h};
    const int nResult = pImage != nullptr ? KGLSpriteMenuList::Render(*pMenu, pImage, &box) : 1;
    KGLX_HOLD_SPRITE_LOCK(pList);
    // Released meanwhile, or superseded by a newer text or request: the
    // result is not this entry's any more.
    const bool bCurrent = m_released == 0 && m_pPrepare == context.pJob;
    if (bCurrent)
    {
        m_textBox.width = box.width;
        m_textBox.height = box.height;
    }
    // The image has one owner from here on: it is deleted when rendering failed or came too late;
    // otherwise the entry takes it after freeing the previous one, and the destructor frees the
    // last.
    if (nResult != 0 || !bCurrent)
        delete pImage;
    else
    {
        delete m_pImage;
        m_pImage = pImage;
        m_nPrepared = 1;
        m_textBox.x = box.x;
        m_textBox.y = box.y;
    }
    EndPreparation(context);
}

void KGLSpriteMenuList::MenuEntry::Draw(KGLSpriteBasicList *pList, KGLPaintContextInterface *pContext,
                                        const EntryRect &rect)
{
    if (pContext == nullptr)
        return;
    KGLSpriteMenuList *pMenu = IsMenuList(pList) ? static_cast<KGLSpriteMenuList *>(pList) : nullptr;
    if (pMenu != nullptr)
    {
        const uint32_t nColor = pMenu->GetMenuStyle().colors[DisplayState()];
        if (nColor != 0)
            pContext->FillRectangle(rect.x, rect.y, rect.width, rect.height, nColor, 0.0, paintDelayable);
    }
    if (m_pImage == nullptr)
        return;
    KGLPaintParam param;
    param.nFlags = paintDelayable;
    int64_t x = (int64_t)rect.x + m_margins[0], y = (int64_t)rect.y + m_margins[1];
    if (pMenu != nullptr)
    {
        // The text box was placed for the area of the preparation; a later
        // change of width, margins or item height moves it by the alignment.
        const MenuStyle &style = pMenu->GetMenuStyle();
        // With margins of 10 and 10, an image prepared for a list 200 wide has an area of 180. At
        // 240 the area is 220, so centred text moves by (220 - 180) / 2 = 20 and right-aligned
        // text by 40. An unchanged list gives 0.
        const KGLPoint correction =
            AlignOffset(style, TextArea(style, pMenu->GetListWidth()), KGLSize(m_textBox.width, m_textBox.height));
        x += (int64_t)m_textBox.x + correction.x;
        y += (int64_t)m_textBox.y + correction.y;
    }
    param.ptPaint = KGLPoint(Saturate(x), Saturate(y));
    param.nTransparency = m_disabled != 0 ? 128 : 0;
    pContext->DrawImage(param, m_pImage, nullptr);
}

// Menu list -------------------------------------------------------------------------------------

KGLSpriteMenuList::KGLSpriteMenuList()
{
    SetMenuStyle(MenuStyle());
}

KGLSpriteMenuList::KGLSpriteMenuList(const KGLSpriteMenuList &source) : KGLSpriteBasicList(source)
{
    SetMenuStyle(MenuStyle());
}

KGLSpriteMenuList::~KGLSpriteMenuList()
{
    // The entries and their jobs end while the menu list is whole.
    ReleaseAllForDestruction();
}

NSLObject *KGLSpriteMenuList::CreateObject()
{
    return static_cast<KGLSprite *>(new KGLSpriteMenuList);
}

// The copy constructor leaves a default style, so the real one is handed over here. Going through
// SetMenuStyle gives the copy its own texts instead of pointers into this list's strings.
KGLObject *KGLSpriteMenuList::Duplicate()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSpriteMenuList *pCopy = new KGLSpriteMenuList(*this);
    if (pCopy == nullptr)
        return nullptr;
    if (m_nWidth != 0 && m_nHeight != 0)
        pCopy->SetListSize(m_nWidth, m_nHeight, IsBuffered());
    pCopy->SetMenuStyle(m_style);
    return pCopy;
}

// Turns each non-null text pointer of the style to the list's own string; a null one stays null,
// so an unset face is not mistaken for an empty one. It has to follow a change of those strings,
// whose buffers may have moved.
void KGLSpriteMenuList::PointTexts()
{
    KGLTextStyle &text = m_style.textStyle.textStyle;
    if (text.font.face != nullptr)
        text.font.face = m_strFace.GetTerminatedText() != nullptr ? m_strFace.GetTerminatedText() : L"";
    if (m_style.textStyle.rubyFont.face != nullptr)
        m_style.textStyle.rubyFont.face =
            m_strRubyFace.GetTerminatedText() != nullptr ? m_strRubyFace.GetTerminatedText() : L"";
    if (text.context.strProhibition != nullptr)
        text.context.strProhibition =
            m_strProhibition.GetTerminatedText() != nullptr ? m_strProhibition.GetTerminatedText() : L"";
}

void KGLSpriteMenuList::SetMenuStyle(const MenuStyle &style)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // The texts first: the source may be this list's own style.
    KSystem::KString strFace, strRubyFace, strProhibition;
    const wchar_t *pwszFace = KeepText(strFace, style.textStyle.textStyle.font.face);
    const wchar_t *pwszRuby = KeepText(strRubyFace, style.textStyle.rubyFont.face);
    const wchar_t *pwszProhibition = KeepText(strProhibition, style.textStyle.textStyle.context.strProhibition);
    m_style = style;
    m_strFace = strFace;
    m_strRubyFace = strRubyFace;
    m_strProhibition = strProhibition;
    m_style.textStyle.textStyle.font.face = pwszFace;
    m_style.textStyle.rubyFont.face = pwszRuby;
    m_style.textStyle.textStyle.context.strProhibition = pwszProhibition;
    // The pointers set just above may lead into the local strings, which end with this function,
    // so this call must come last to turn them to the members.
    PointTexts();
}

void KGLSpriteMenuList::ReadMenuStyleInto(MenuStyle &style, KSystem::KString &strFace, KSystem::KString &strRubyFace,
                                          KSystem::KXMLDocument &element)
{
    KGLSpriteMessage::ReadMessageStyle(style.textStyle, strFace, strRubyFace, element);
    KSystem::KXMLDocument *pMenu = element.GetChild(L"menu");
    if (pMenu == nullptr)
        return;
    style.nMenuType = (uint32_t)pMenu->GetAttrEnum(L"menu_type", kMenuTypes, style.nMenuType);
    style.xText = (int32_t)pMenu->GetAttrInteger(L"text_x", style.xText);
    style.yText = (int32_t)pMenu->GetAttrInteger(L"text_y", style.yText);
    style.marginLeft = (int32_t)pMenu->GetAttrInteger(L"margin_left", style.marginLeft);
    style.marginTop = (int32_t)pMenu->GetAttrInteger(L"margin_top", style.marginTop);
    style.marginRight = (int32_t)pMenu->GetAttrInteger(L"margin_right", style.marginRight);
    style.marginBottom = (int32_t)pMenu->GetAttrInteger(L"margin_bottom", style.marginBottom);
    style.nItemHeight = (int32_t)pMenu->GetAttrInteger(L"height", style.nItemHeight);
    KSystem::KXMLDocument *pBack = pMenu->GetChild(L"back_color");
    if (pBack == nullptr)
        return;
    for (int i = 0; i < colorCount; ++i)
        style.colors[i] = (uint32_t)pBack->GetAttrHexInteger(kColorNames[i], style.colors[i]);
}

// Starts from a default style, so an element without a menu child gives defaults such as a height
// of 32, not the list's earlier values. SetMenuStyle has to copy the faces because strFace and
// strRubyFace end here.
void KGLSpriteMenuList::ReadMenuStyle(KSystem::KXMLDocument &element)
{
    MenuStyle style;
    KSystem::KString strFace, strRubyFace;
    ReadMenuStyleInto(style, strFace, strRubyFace, element);
    SetMenuStyle(style);
}

// The text is set before the entry joins the list, so AddEntry meets an entry that already has the
// style's height and margins. One lock covers both steps.
int32_t KGLSpriteMenuList::AddMenuItem(const wchar_t *pwszText, const wchar_t *pwszCommand, int32_t nParam1,
                                       int32_t nParam2)
{
    MenuEntry *pEntry = new MenuEntry(pwszCommand, nParam1, nParam2);
    if (pEntry == nullptr)
        return -1;
    KGLX_HOLD_SPRITE_LOCK(this);
    pEntry->SetText(this, pwszText);
    return AddEntry(pEntry);
}

// What remains of an item inside its margins, but at least the font size: a list 200 wide with
// margins of 10 and 10 gives 180, while one 30 wide would give 10 and is raised to a font size of
// 24.
KGLSize KGLSpriteMenuList::TextArea(const MenuStyle &style, int32_t nListWidth)
{
    const int32_t nFont = style.textStyle.textStyle.font.size;
    return KGLSize(Larger((int64_t)nListWidth - style.marginRight - style.marginLeft, nFont),
                   Larger((int64_t)style.nItemHeight - style.marginBottom - style.marginTop, nFont));
}

void KGLSpriteMenuList::GetTextArea(KGLSize *pSize)
{
    if (pSize == nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    *pSize = TextArea(m_style, m_nWidth);
}

// Shares out the free space by the alignment: area 180 and text 100 leave 80, so centred text
// moves by 40, right-aligned text by 80 and other text by 0. Text wider than the area gives a
// negative offset and reaches over both sides when centred.
KGLPoint KGLSpriteMenuList::AlignOffset(const MenuStyle &style, const KGLSize &area, const KGLSize &size)
{
    const KGLTextStyle &text = style.textStyle.textStyle;
    const int64_t dx = (int64_t)area.w - size.w, dy = (int64_t)area.h - size.h;
    KGLPoint offset(0, 0);
    if (text.context.typeAlignment == KGLLetteringContext::alignRight)
        offset.x = Saturate(dx);
    else if (text.context.typeAlignment == KGLLetteringContext::alignCenter)
        offset.x = Saturate(dx / 2);
    const uint32_t nVertical = text.boxAlign & KGLTextStyle::alignBoxVertMask;
    if (nVertical == KGLTextStyle::alignBoxBottom)
        offset.y = Saturate(dy);
    else if (nVertical == KGLTextStyle::alignBoxVCenter)
        offset.y = Saturate(dy / 2);
    return offset;
}

void KGLSpriteMenuList::AlignText(KGLPoint *pOut, const KGLPoint &position, const KGLSize &size)
{
    if (pOut == nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    const KGLPoint offset = AlignOffset(m_style, TextArea(m_style, m_nWidth), size);
    pOut->x = Saturate((int64_t)position.x + offset.x);
    pOut->y = Saturate((int64_t)position.y + offset.y);
}

// Copies what rendering needs, so a job can run without the lock while the list changes. The copy
// itself needs the lock, which RenderText takes around this call.
KGLSpriteBasicList::PrepareContext *KGLSpriteMenuList::NewPrepareContext(Entry *pEntry)
{
    MenuPrepareContext *pContext = new MenuPrepareContext;
    if (pContext == nullptr)
        return nullptr;
    pContext->nStyle = m_nStyle;
    pContext->nWidth = m_nWidth;
    pContext->nHeight = m_nHeight;
    pContext->bMenuList = true;
    pContext->style = m_style;
    KGLSpriteTextStyle &text = pContext->style.textStyle;
    // The style assigned above still points into the list's strings; these lines turn it to the
    // context's own copies, which live as long as the context.
    text.textStyle.font.face = KeepText(pContext->strFace, m_style.textStyle.textStyle.font.face);
    text.rubyFont.face = KeepText(pContext->strRubyFace, m_style.textStyle.rubyFont.face);
    text.textStyle.context.strProhibition =
        KeepText(pContext->strProhibition, m_style.textStyle.textStyle.context.strProhibition);
    pContext->area = TextArea(m_style, m_nWidth);
    if (pEntry != nullptr && pEntry->IsKindOf(&MenuEntry::m_RuntimeClass))
        pContext->strText = static_cast<MenuEntry *>(pEntry)->GetText();
    return pContext;
}

// Gives 0 on success and 1 on failure. The width and height of the box are filled in before
// rendering, its offset only after a success. It reads the context and nothing of the list, which
// is why its callers can run it unlocked.
int KGLSpriteMenuList::Render(const MenuPrepareContext &context, KGLImage *pImage, EntryRect *pTextBox)
{
    if (pImage == nullptr)
        return 1;
    KGLSpriteTextStyle style = context.style.textStyle;
    style.textStyle.context.rectWritable = KGLRect(0, 0, context.area.w - 1, context.area.h - 1);
    if (pTextBox != nullptr)
    {
        pTextBox->width = context.area.w;
        pTextBox->height = context.area.h;
    }
    // The message lives on this thread's stack only: it needs no lock, and
    // taking the engine-wide one here could stall against the UI thread.
    KGLSpriteMessage message;
    message.SetLock(nullptr);
    message.SetSpriteTextStyle(style);
    KSystem::KString strText(context.strText);
    message.AddMessage(strText.GetTerminatedText() != nullptr ? strText.GetTerminatedText() : L"");
    message.FlushMessage();
    KGLPoint origin(0, 0);
    if (message.RenderToImage(pImage, &origin) != 0)
        return 1;
    if (pTextBox != nullptr)
    {
        pTextBox->x = origin.x;
        pTextBox->y = origin.y;
    }
    return 0;
}

// Renders a text at once without storing anything in the list. The lock covers only the copy of
// the style, so rendering does not hold up other users of the list; the context belongs to this
// function and is deleted here.
int KGLSpriteMenuList::RenderText(KGLImage *pImage, EntryRect *pTextBox, KGLSize *pArea, const wchar_t *pwszText)
{
    PrepareContext *pBase = nullptr;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        pBase = NewPrepareContext(nullptr);
    }
    if (pBase == nullptr)
        return 1;
    MenuPrepareContext *pContext = static_cast<MenuPrepareContext *>(pBase);
    pContext->strText = pwszText != nullptr ? pwszText : L"";
    if (pArea != nullptr)
        *pArea = pContext->area;
    const int nResult = Render(*pContext, pImage, pTextBox);
    delete pContext;
    return nResult;
}

} // namespace KovaraGL
