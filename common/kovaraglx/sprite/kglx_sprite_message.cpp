/*
 * Turns text markup into positioned image items that appear one after another on a millisecond
 * clock, and paints them, follows the mouse over their links and saves them. AddMessage and
 * AddMessageText build a tree and pass it to AddMessageXML, which keeps a copy in m_markup, lays
 * the tree out and aligns the result. UpdateFrame moves m_msecCurrent towards m_msecEnd, and
 * ItemDraw turns an item's age into fade, motion, zoom and rotation. Saves hold the markup and not
 * the items, so LoadObject restores the style, clears, lays the markup out again and only then
 * puts back the clocks and cursor.
 */
#include "common/kovaraglx/sprite/kglx_sprite_message.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <cmath>
#include <cstring>
#include <cwchar>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMessage, KovaraGL::KGLSprite)

KGLSpriteMessage::OpenLinkFunc KGLSpriteMessage::m_pfnOpenLink = &KGLSpriteMessage::OpenLinkWithShell;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Parser messages of markup are not reported: malformed parts are dropped.
class QuietParserErrors : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *) override {}
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
};

// Moves the bits without converting the value, so 1.0f is saved as 0x3F800000 and BitsFloat
// returns exactly the same float on load.
uint32_t FloatBits(float f)
{
    uint32_t n;
    std::memcpy(&n, &f, 4);
    return n;
}

float BitsFloat(uint32_t n)
{
    float f;
    std::memcpy(&f, &n, 4);
    return f;
}

int32_t ClampInt(int32_t v, int32_t nMin, int32_t nMax)
{
    return v < nMin ? nMin : v > nMax ? nMax : v;
}

// Coordinates are added in 64 bits and pinned here, because signed 32-bit overflow is undefined.
// 2147483647 + 10 stays at 2147483647 instead of turning negative.
int32_t ClampToInt32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// A damaged body must not ask for fonts or dilations beyond what the
// descriptions allow.
void LimitDecoration(KGLTextDecoration &d)
{
    d.widthBorder = ClampInt(d.widthBorder, 0, kglMaxTextBorderWidth);
    d.widthBorder2 = ClampInt(d.widthBorder2, 0, kglMaxTextBorderWidth);
    // The gradient pointer and its count are dropped together, so a reader cannot meet a count
    // without its table.
    d.pGradient = nullptr;
    d.countGradient = 0;
}

// Edges are inclusive, and the first rectangle must already be a real box. Merging {50, 20, 59,
// 29} into the empty {0, 0, -1, -1} would give {0, 0, 59, 29} and drag the union to the origin,
// which is why callers track separately whether they have a box yet.
void MergeRect(KGLSpriteRect &a, const KGLSpriteRect &b)
{
    a.left = b.left < a.left ? b.left : a.left;
    a.top = b.top < a.top ? b.top : a.top;
    a.right = b.right > a.right ? b.right : a.right;
    a.bottom = b.bottom > a.bottom ? b.bottom : a.bottom;
}

// A null image, a failed query or an empty size gives false and leaves the width and height as
// they were, so a caller that goes on regardless must set them beforehand, as AddImage does.
bool ImageSize(KGLImageObject *pImage, int32_t &w, int32_t &h)
{
    KGLImageInfo info;
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0 || info.width <= 0 || info.height <= 0)
        return false;
    w = info.width;
    h = info.height;
    return true;
}

// The result is a separate object over the image, to be deleted by whoever receives it; items and
// links do so in their destructors.
KGLImageObject *CopyReference(KGLImageObject *pImage)
{
    return pImage != nullptr ? pImage->NewReference(nullptr, -1, 0) : nullptr;
}

bool SameText(const KSystem::KString &a, const KSystem::KString &b)
{
    return a.GetLength() == b.GetLength() && a == b;
}

// Whether the XML reader reads the name back as it stands, as a tag
// (bAttribute false) or an attribute name.  The writer puts names out as
// they are, so a markup tree holding any other (an element of a malformed
// markup text can have one, ":" or "?x") reads back as another tree, and
// differently again at each save and load.
bool ReadsBackAsName(const KSystem::KString &strName, bool bAttribute)
{
    const uint32_t n = strName.GetLength();
    const wchar_t *p = strName.GetBuffer();
    if (n == 0 || p == nullptr)
        return false;
    // The usual names, ASCII letters and digits, are one word to the reader.
    uint32_t i = 0;
    while (i < n &&
           ((p[i] >= L'a' && p[i] <= L'z') || (p[i] >= L'A' && p[i] <= L'Z') || (p[i] >= L'0' && p[i] <= L'9')))
        ++i;
    if (i == n)
        return true;
    // Any other goes through the reader itself, in the form the writer gives.
    KSystem::KString strProbe(bAttribute ? L"<a " : L"<");
    // The probe is one element holding just this name. A name that the reader splits or alters
    // comes back as a different node count, a different attribute count or another text, and each
    // of these is tested below.
    strProbe += strName;
    strProbe.AppendText(bAttribute ? L"=\"\"/>" : L"/>");
    KSystem::KXMLDocument probe;
    QuietParserErrors errors;
    if (probe.ParseText(strProbe.GetTerminatedText(), &errors) != 0 || probe.GetChildCount() != 1)
        return false;
    const KSystem::KXMLDocument *pElement = probe.GetChildAt(0);
    if (pElement == nullptr || pElement->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
        pElement->GetChildCount() != 0)
        return false;
    if (!bAttribute)
        return pElement->GetAttributeCount() == 0 && SameText(pElement->GetTag(), strName);
    return pElement->GetAttributeCount() == 1 && pElement->GetAttributeAt(0) != nullptr &&
           SameText(pElement->GetAttributeAt(0)->m_key, strName);
}

// Whether every tag and attribute name in the tree reads back.
bool IsWritableTree(const KSystem::KXMLDocument &node)
{
    // Only elements have names to test; other nodes pass by themselves and just their children are
    // examined. The walk stops at the first name that fails.
    if (node.GetNodeType() == KSystem::KXMLDocument::nodeElement)
    {
        if (!ReadsBackAsName(node.GetTag(), false))
            return false;
        for (uint32_t i = 0; i < node.GetAttributeCount(); ++i)
        {
            const KSystem::KXMLDocument::AttributeEntry *pEntry = node.GetAttributeAt(i);
            if (pEntry != nullptr && !ReadsBackAsName(pEntry->m_key, true))
                return false;
        }
    }
    for (uint32_t i = 0; i < node.GetChildCount(); ++i)
    {
        const KSystem::KXMLDocument *pChild = node.GetChildAt(i);
        if (pChild != nullptr && !IsWritableTree(*pChild))
            return false;
    }
    return true;
}

// Appends to the parent a copy of the node that the writer writes and the
// reader reads back as itself: an element whose tag would not read back
// gives way to its contents (the layout treats an unknown element as its
// contents, so the message looks the same), as does a document node (the
// writer writes its children alone); an attribute whose name would not read
// back (never one the layout reads) is dropped.
void AppendWritableCopy(KSystem::KXMLDocument &parent, const KSystem::KXMLDocument &node)
{
    const int32_t nType = node.GetNodeType();
    if (nType == KSystem::KXMLDocument::nodeDocument ||
        (nType == KSystem::KXMLDocument::nodeElement && !ReadsBackAsName(node.GetTag(), false)))
    {
        for (uint32_t i = 0; i < node.GetChildCount(); ++i)
            if (const KSystem::KXMLDocument *pChild = node.GetChildAt(i))
                AppendWritableCopy(parent, *pChild);
        return;
    }
    // If no node can be made, this node and everything below it are left out of the copy, while
    // its siblings are still handled by the caller.
    KSystem::KXMLDocument *pCopy = parent.CreateNode();
    if (pCopy == nullptr)
        return;
    if (nType != KSystem::KXMLDocument::nodeElement)
    {
        // A text, section or comment is written from its text alone.
        pCopy->CopyFrom(node);
        parent.AddChildNode(pCopy);
        return;
    }
    KSystem::KString strTag = node.GetTag();
    pCopy->SetTag(strTag.GetTerminatedText());
    for (uint32_t i = 0; i < node.GetAttributeCount(); ++i)
    {
        const KSystem::KXMLDocument::AttributeEntry *pEntry = node.GetAttributeAt(i);
        // An attribute without a value is dropped as well. The others get a value object of their
        // own, so the copy does not depend on the source tree staying alive.
        if (pEntry == nullptr || pEntry->m_value == nullptr || !ReadsBackAsName(pEntry->m_key, true))
            continue;
        KSystem::KString strKey = pEntry->m_key;
        KSystem::KXMLDocument::AttributeValue *pValue = new KSystem::KXMLDocument::AttributeValue(*pEntry->m_value);
        if (pValue != nullptr)
            pCopy->InsertAttribute(strKey.GetTerminatedText(), pValue);
    }
    for (uint32_t i = 0; i < node.GetChildCount(); ++i)
        if (const KSystem::KXMLDocument *pChild = node.GetChildAt(i))
            AppendWritableCopy(*pCopy, *pChild);
    parent.AddChildNode(pCopy);
}

} // namespace

// Items and links ---------------------------------------------------------------------

KGLSpriteMessage::Link::Link() : state(KGLSpriteTextStyle::linkNormal), pImages{nullptr, nullptr, nullptr} {}

// A link owns one image per state, and a state without an image is simply null.
KGLSpriteMessage::Link::~Link()
{
    for (KGLImageObject *&pImage : pImages)
    {
        delete pImage;
        pImage = nullptr;
    }
}

KGLSpriteMessage::Item::Item()
    : pLink(nullptr), pImage(nullptr), x(0), y(0), xImage(0), yImage(0), xAdvance(0), yAdvance(0), nReserved(0),
      msecAppear(0)
{}

// The item owns both its link and its image, so deleting an item also ends the link that
// m_pHoverLink may point to. DeleteItems resets that pointer for this reason.
KGLSpriteMessage::Item::~Item()
{
    delete pLink;
    delete pImage;
}

// Yields the image to draw now and its top-left corner; the image still belongs to the item. A
// plain item uses its own image. A link ignores that one, takes the image of its state and shifts
// it by the image's origin: x 100, offset 2 and origin 5 give 97. A state out of range falls back
// to the first image, and the result may be null although the position is set.
KGLImageObject *KGLSpriteMessage::Item::GetShownImage(int32_t *pX, int32_t *pY) const
{
    KGLImageObject *pShown = pImage;
    int32_t x0 = ClampToInt32((int64_t)x + xImage);
    int32_t y0 = ClampToInt32((int64_t)y + yImage);
    if (pLink != nullptr)
    {
        const int32_t s = pLink->state >= 0 && pLink->state < KGLSpriteTextStyle::linkStateCount ? pLink->state : 0;
        pShown = pLink->pImages[s];
        KGLImageInfo info;
        if (pShown != nullptr && pShown->GetImageInfo(&info) == 0)
        {
            x0 = ClampToInt32((int64_t)x0 - info.ptOrigin.x);
            y0 = ClampToInt32((int64_t)y0 - info.ptOrigin.y);
        }
    }
    if (pX != nullptr)
        *pX = x0;
    if (pY != nullptr)
        *pY = y0;
    return pShown;
}

// Construction --------------------------------------------------------------------------

NSLObject *KGLSpriteMessage::CreateObject()
{
    return new KGLSpriteMessage;
}

KGLSpriteMessage::KGLSpriteMessage()
    : m_bHasBounds(false), m_rectBounds{0, 0, -1, -1}, m_msecEnd(0), m_msecCursor(0), m_msecCurrent(0),
      m_fxSpeedRatio(256), m_fontStyle{0, 0, nullptr}, m_pFont(nullptr), m_fonts{}, m_nNextFont(0),
      m_pHoverLink(nullptr), m_pAtlas(nullptr), m_bOwnsAtlas(false), m_xAtlas(0), m_yAtlas(0), m_hAtlasRow(0),
      m_nBusy(0), m_nPhraseDepth(0)
{
    // The default face names are copied into the sprite's own strings first, and PointTexts then
    // turns the style's pointers to those strings.
    m_strFace = m_style.text.textStyle.font.face;
    m_strRubyFace = m_strFace;
    m_strProhibition = KGLLetteringContext::m_pwszDefaultProhibition;
    PointTexts();
    // Never styled: its glyphs are invisible (body colour 0) until a style
    // or a body colour is set.
    m_decoration = KGLTextDecoration();
    CreateFont();
}

// Only the base sprite is copied here. Items, clocks, style and markup start as in a new sprite,
// and Duplicate fills them in under the source's lock.
KGLSpriteMessage::KGLSpriteMessage(const KGLSpriteMessage &sprite)
    : KGLSprite(sprite), m_bHasBounds(false), m_rectBounds{0, 0, -1, -1}, m_msecEnd(0), m_msecCursor(0),
      m_msecCurrent(0), m_fxSpeedRatio(256), m_fontStyle{0, 0, nullptr}, m_pFont(nullptr), m_fonts{}, m_nNextFont(0),
      m_pHoverLink(nullptr), m_pAtlas(nullptr), m_bOwnsAtlas(false), m_xAtlas(0), m_yAtlas(0), m_hAtlasRow(0),
      m_nBusy(0), m_nPhraseDepth(0)
{
    m_strFace = m_style.text.textStyle.font.face;
    m_strRubyFace = m_strFace;
    m_strProhibition = KGLLetteringContext::m_pwszDefaultProhibition;
    PointTexts();
    CreateFont();
}

KGLSpriteMessage::~KGLSpriteMessage()
{
    DetachSyncTimeout(100);
    ReleaseGlyphAtlas();
    m_markup.RemoveAll();
    m_refSkin = (KGLSkinManager *)nullptr;
    DeleteItems();
    // m_pFont is borrowed from one of the cache slots, which own the fonts, so it is only cleared
    // before the slots are freed.
    m_pFont = nullptr;
    for (CachedFont &cached : m_fonts)
    {
        delete cached.pFont;
        cached.pFont = nullptr;
    }
}

// The styles hold bare pointers into the sprite's strings. Call this after assigning one of those
// strings or copying a whole style, because the string's buffer may have moved or the copied style
// may still point at someone else's text.
void KGLSpriteMessage::PointTexts()
{
    m_style.text.textStyle.font.face = m_strFace.GetTerminatedText();
    m_style.text.rubyFont.face = m_strRubyFace.GetTerminatedText();
    m_style.text.textStyle.context.strProhibition = m_strProhibition.GetTerminatedText();
    m_context.strProhibition = m_style.text.textStyle.context.strProhibition;
    // Null only before the first style: the font of no face.
    if (m_fontStyle.face != nullptr)
        m_fontStyle.face = m_strCurFace.GetTerminatedText();
}

void KGLSpriteMessage::CreateFont()
{
    m_pFont = FontFor(m_fontStyle);
}

// Looks the font up by style bits, size and face, treating a null face and an empty one as
// different. On a miss a slot is remade in rotation. The returned font is borrowed and may be
// remade for another style by a later call, so do not keep it across lookups.
KGLFont *KGLSpriteMessage::FontFor(const KGLFontStyle &style)
{
    const wchar_t *pwszFace = style.face != nullptr ? style.face : L"";
    const size_t nFace = std::wcslen(pwszFace);
    for (CachedFont &cached : m_fonts)
        if (cached.pFont != nullptr && cached.style.styles == style.styles && cached.style.size == style.size &&
            (cached.style.face == nullptr) == (style.face == nullptr) && cached.strFace.GetLength() == nFace &&
            (nFace == 0 || std::wmemcmp(cached.strFace.GetBuffer(), pwszFace, nFace) == 0))
        {
            // ClearMessage only marks fonts as stale; the work of making them again is done here,
            // for those that are really used.
            if (cached.bStale)
            {
                cached.pFont->CreateFont(cached.style);
                cached.bStale = false;
            }
            return cached.pFont;
        }
    uint32_t nSlot = m_nNextFont % kCachedFonts;
    // The slot behind m_pFont is passed over, as remaking it would change the current font under
    // its user. If slot 0 is next but in use and there are several slots, slot 1 is taken and the
    // rotation goes on from 2.
    if (m_fonts[nSlot].pFont != nullptr && m_fonts[nSlot].pFont == m_pFont)
        nSlot = (nSlot + 1) % kCachedFonts;
    m_nNextFont = nSlot + 1;
    CachedFont &slot = m_fonts[nSlot];
    if (slot.pFont == nullptr && (slot.pFont = new KGLFont) == nullptr)
        return m_pFont;
    slot.strFace = pwszFace;
    slot.style = style;
    // The stored style must point at the slot's own copy of the face, since the caller's text may
    // change or vanish while the slot lives on.
    slot.style.face = style.face != nullptr ? slot.strFace.GetTerminatedText() : nullptr;
    slot.bStale = false;
    slot.pFont->CreateFont(slot.style);
    return slot.pFont;
}

void KGLSpriteMessage::DeleteItems()
{
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        delete m_items[i];
    m_items.RemoveAll();
    m_pHoverLink = nullptr;
}

const wchar_t *KGLSpriteMessage::GetScriptClassName()
{
    return L"MessageSprite";
}

// Style -------------------------------------------------------------------------------------

void KGLSpriteMessage::ApplyTextStyle(const KGLTextStyle &style)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // The texts may be this sprite's own.
    const KSystem::KString strFace(style.font.face != nullptr ? style.font.face : L"");
    const KSystem::KString strProhibition(style.context.strProhibition != nullptr ? style.context.strProhibition : L"");
    // This assignment brings in the caller's text pointers; PointTexts below replaces them with
    // pointers to the copies. The context, decoration and font set here apply to text added
    // afterwards, and items already laid out keep their look.
    m_style.text.textStyle = style;
    m_strFace = strFace;
    m_strProhibition = strProhibition;
    m_context = style.context;
    m_decoration = style.decoration;
    m_strCurFace = strFace;
    m_fontStyle = style.font;
    m_fontStyle.face = m_strCurFace.GetTerminatedText();
    m_style.text.rubyFont.styles = style.font.styles;
    // Ruby takes two fifths of the text size, rounded down: 40 gives 16 and 24 gives 9.
    // SetSpriteTextStyle or SetRubyFontStyle can override it afterwards.
    m_style.text.rubyFont.size = style.font.size * 2 / 5;
    m_strRubyFace = strFace;
    PointTexts();
    CreateFont();
}

void KGLSpriteMessage::SetSpriteTextStyle(const KGLSpriteTextStyle &style)
{
    // Must come first, because it derives a ruby font from the main one. The lines below then
    // override it: a null ruby face falls back to the main face, and a ruby size of 0 keeps the
    // derived two fifths.
    ApplyTextStyle(style.textStyle);
    KGLX_HOLD_SPRITE_LOCK(this);
    const KSystem::KString strRuby(style.rubyFont.face != nullptr ? style.rubyFont.face : m_strFace.GetBuffer());
    m_style.text.rubyFont.styles = style.rubyFont.styles;
    if (style.rubyFont.size != 0)
        m_style.text.rubyFont.size = style.rubyFont.size;
    m_strRubyFace = strRuby;
    for (int i = 0; i < KGLSpriteTextStyle::linkStateCount; ++i)
        m_style.text.linkDecorations[i] = style.linkDecorations[i];
    PointTexts();
}

void KGLSpriteMessage::SetMessageStyle(const MessageStyle &style)
{
    SetSpriteTextStyle(style.text);
    SetViewActionStyle(style.view);
}

void KGLSpriteMessage::SetRubyFontStyle(const KGLFontStyle &font)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Copied before the assignments because the face passed in may be the sprite's own ruby text,
    // as it is in a style returned by GetRubyFontStyle.
    const KSystem::KString strRuby(font.face != nullptr ? font.face : L"");
    m_style.text.rubyFont = font;
    m_strRubyFace = strRuby;
    PointTexts();
}

// The face in the returned style points into the sprite's string, so it holds only until the ruby
// face is next changed.
KGLFontStyle KGLSpriteMessage::GetRubyFontStyle()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return m_style.text.rubyFont;
}

void KGLSpriteMessage::SetViewActionStyle(const ViewActionStyle &view)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_style.view = view;
}

KGLSpriteMessage::ViewActionStyle KGLSpriteMessage::GetViewActionStyle()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return m_style.view;
}

// An index out of range is ignored here, whereas GetLinkDecoration answers it with the decoration
// of state 0.
void KGLSpriteMessage::SetLinkDecoration(int nIndex, const KGLTextDecoration &decoration)
{
    if (nIndex < 0 || nIndex >= KGLSpriteTextStyle::linkStateCount)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    m_style.text.linkDecorations[nIndex] = decoration;
}

KGLTextDecoration KGLSpriteMessage::GetLinkDecoration(int nIndex)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (nIndex < 0 || nIndex >= KGLSpriteTextStyle::linkStateCount)
        nIndex = 0;
    return m_style.text.linkDecorations[nIndex];
}

void KGLSpriteMessage::SetCurrentContext(const KGLLetteringContext &context)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_context = context;
    // The caller's prohibition text is not adopted. The context is pointed at the sprite's own
    // string, so it does not depend on the lifetime of the caller's.
    m_context.strProhibition = m_strProhibition.GetTerminatedText();
}

// This and the setters below change the current decoration, not the one stored in m_style.
// ClearMessage leaves it alone, so it lasts until ApplyTextStyle or a load replaces it.
void KGLSpriteMessage::SetBodyColor(uint32_t argb)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_decoration.rgbaBody = argb;
}

void KGLSpriteMessage::SetBorderColor(uint32_t argb)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_decoration.rgbaBorder = argb;
}

void KGLSpriteMessage::SetBorderWidth(int32_t nWidth)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_decoration.widthBorder = nWidth;
}

void KGLSpriteMessage::SetBorder2Color(uint32_t argb)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_decoration.rgbaBorder2 = argb;
}

void KGLSpriteMessage::SetBorder2Width(int32_t nWidth)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_decoration.widthBorder2 = nWidth;
}

void KGLSpriteMessage::SetShadowColor(uint32_t argb)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_decoration.rgbaShadow = argb;
}

void KGLSpriteMessage::AttachSkin(KGLSkinManager *pSkin)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_refSkin = pSkin;
}

KGLSkinManager *KGLSpriteMessage::GetAttachedSkin() const
{
    return m_refSkin.Get();
}

void KGLSpriteMessage::ReadMessageStyle(KGLSpriteTextStyle &style, KSystem::KString &strFace,
                                        KSystem::KString &strRubyFace, KSystem::KXMLDocument &element)
{
    kglReadMessageStyle(style, strFace, strRubyFace, element);
}

void KGLSpriteMessage::ReadMessageActionStyle(MessageStyle &style, KSystem::KString &strFace,
                                              KSystem::KString &strRubyFace, KSystem::KXMLDocument &element)
{
    ReadMessageStyle(style.text, strFace, strRubyFace, element);
    // Without an action element the view style passed in stays as it is. With one, each missing
    // attribute is given the fallback 0, and a zoom of 0 makes an item grow from nothing, since
    // ItemDraw reads 1 as unchanged size.
    KSystem::KXMLDocument *pAction = element.GetChild(L"action");
    if (pAction == nullptr)
        return;
    ViewActionStyle &view = style.view;
    view.msecPerChar = ClampToInt32(pAction->GetAttrInteger(L"speed", 0));
    view.msecFade = ClampToInt32(pAction->GetAttrInteger(L"fade", 0));
    view.vMove = K2DFloatVector((float)pAction->GetAttrReal(L"move_x", 0), (float)pAction->GetAttrReal(L"move_y", 0));
    view.vZoom = K2DFloatVector((float)pAction->GetAttrReal(L"zoom_x", 0), (float)pAction->GetAttrReal(L"zoom_y", 0));
    view.zRotation = (float)pAction->GetAttrReal(L"rotation", 0);
}

// Messages ----------------------------------------------------------------------------------

void KGLSpriteMessage::ClearMessage()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Called while m_rectBounds still covers the old items, because GetSpriteRect answers from
    // those bounds and they are reset just below.
    InvalidateSprite();
    DeleteItems();
    m_bHasBounds = false;
    m_rectBounds = KGLSpriteRect{0, 0, -1, -1};
    m_msecEnd = 0;
    m_msecCursor = 0;
    m_msecCurrent = 0;
    const KGLTextStyle &style = m_style.text.textStyle;
    m_context = style.context;
    m_strCurFace = m_strFace;
    m_fontStyle = style.font;
    PointTexts();
    m_fontStyle.face = m_strCurFace.GetTerminatedText();
    // Every font is made again when next used, as a new message would.
    for (CachedFont &cached : m_fonts)
        cached.bStale = cached.pFont != nullptr;
    CreateFont();
    m_markup.RemoveAll();
    // The items are already gone, so wiping the page takes no pixels from this sprite's own text,
    // and packing starts again at the top left. Duplicates are unaffected, as CopyItemImage gives
    // them separate pixels.
    if (m_pAtlas != nullptr)
    {
        const uint32_t zero = 0;
        m_pAtlas->FillImage(&zero, nullptr);
    }
    m_xAtlas = 0;
    m_yAtlas = 0;
    m_hAtlasRow = 0;
}

void KGLSpriteMessage::AddMessage(const wchar_t *pwszMarkup)
{
    KSystem::KXMLDocument document;
    QuietParserErrors errors;
    // The parser's result is not tested: whatever tree it built from malformed text is still laid
    // out. Null counts as empty text.
    document.ParseText(pwszMarkup != nullptr ? pwszMarkup : L"", &errors);
    AddMessageXML(&document);
}

void KGLSpriteMessage::AddMessageText(const wchar_t *pwszText)
{
    KSystem::KXMLDocument node;
    // A bare text node bypasses the parser, so characters that mean something in markup are shown
    // as they are.
    node.SetTextNode(pwszText != nullptr ? pwszText : L"", KSystem::KXMLDocument::nodeText);
    AddMessageXML(&node);
}

void KGLSpriteMessage::AddMessageXML(KSystem::KXMLDocument *pNode)
{
    if (pNode == nullptr)
        return;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        // The markup is saved as XML text and laid out again from it on
        // load: what is kept must read back as itself.
        auto keep = [&](const KSystem::KXMLDocument *pSource) {
            if (pSource == nullptr)
                return;
            if (!IsWritableTree(*pSource))
            {
                AppendWritableCopy(m_markup, *pSource);
                return;
            }
            KSystem::KXMLDocument *pCopy = m_markup.CreateNode();
            if (pCopy == nullptr)
                return;
            pCopy->CopyFrom(*pSource);
            m_markup.AddChildNode(pCopy);
        };
        // A document is kept as its separate children, so m_markup grows into one flat list over
        // successive messages: two messages of one node each leave two children.
        if (pNode->GetNodeType() == KSystem::KXMLDocument::nodeDocument)
        {
            for (uint32_t i = 0; i < pNode->GetChildCount(); ++i)
                keep(pNode->GetChildAt(i));
        }
        else
            keep(pNode);
    }
    // While a message is laid out into the atlas, the counter makes UpdateFrame hold the clock
    // still. The test is made once and remembered, so the increment and decrement stay paired even
    // if the atlas comes or goes in between. The counter is atomic because UpdateFrame reads it
    // without the lock.
    const bool bBusy = m_pAtlas != nullptr;
    if (bBusy)
        __atomic_fetch_add(&m_nBusy, 1, __ATOMIC_SEQ_CST);
    // A full page ends this message's layout; later messages still try.
    LayoutMarkupNode(pNode);
    ApplyBoxAlignment();
    if (bBusy)
        __atomic_fetch_sub(&m_nBusy, 1, __ATOMIC_SEQ_CST);
}

void KGLSpriteMessage::MoveItem(Item &item, int32_t dx, int32_t dy)
{
    item.x = ClampToInt32((int64_t)item.x + dx);
    item.y = ClampToInt32((int64_t)item.y + dy);
    // A link's hit rectangles stay on its glyphs.
    if (item.pLink != nullptr)
        for (uint32_t i = 0; i < item.pLink->rects.GetLength(); ++i)
        {
            KGLSpriteRect &r = item.pLink->rects[i];
            r.left = ClampToInt32((int64_t)r.left + dx);
            r.right = ClampToInt32((int64_t)r.right + dx);
            r.top = ClampToInt32((int64_t)r.top + dy);
            r.bottom = ClampToInt32((int64_t)r.bottom + dy);
        }
}

void KGLSpriteMessage::ApplyBoxAlignment()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const uint32_t nVertical = m_style.text.textStyle.boxAlign & KGLTextStyle::alignBoxVertMask;
    if (nVertical != KGLTextStyle::alignBoxBottom && nVertical != KGLTextStyle::alignBoxVCenter)
        return;
    KGLSpriteRect b;
    if (!GetCircumscribedRect(&b))
        return;
    const KGLRect &rect = m_style.text.textStyle.context.rectWritable;
    // The shift is worked out from the items as they now stand, so earlier messages move too when
    // a later one adds lines. For a writable area from 0 to 100 and items spanning 10 to 29,
    // bottom alignment gives 100 - 29 = 71, and centring gives (100 + 10 - 0 - 29) / 2 - 10 = 30.
    // Top alignment has already returned above.
    int64_t dy;
    if (nVertical == KGLTextStyle::alignBoxBottom)
        dy = ((int64_t)rect.bottom - rect.top) - b.bottom;
    else
        dy = (((int64_t)rect.bottom + b.top - rect.top - b.bottom) / 2) - b.top;
    if (dy == 0)
        return;
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        if (Item *pItem = m_items[i])
            MoveItem(*pItem, 0, ClampToInt32(dy));
    InvalidateSprite();
}

void KGLSpriteMessage::AddImage(KGLImageObject *pImage, int32_t nPitch, int32_t xOffset, int32_t yOffset)
{
    if (pImage == nullptr)
        return;
    Item *pItem = new Item;
    if (pItem == nullptr)
        return;
    pItem->pImage = CopyReference(pImage);
    int32_t w = 0, h = 0;
    ImageSize(pItem->pImage, w, h);
    pItem->xImage = xOffset;
    pItem->yImage = yOffset;
    // A pitch other than 0 replaces the image's own size as the advance in both directions; 0
    // advances by the width or height. If the size cannot be read the advance is 0.
    pItem->xAdvance = nPitch != 0 ? nPitch : w;
    pItem->yAdvance = nPitch != 0 ? nPitch : h;
    KGLX_HOLD_SPRITE_LOCK(this);
    pItem->msecAppear = m_msecCursor;
    pItem->x = m_context.ptCursor.x;
    pItem->y = m_context.ptCursor.y;
    const KGLRect &rect = m_context.rectWritable;
    if (!IsVertical())
    {
        // The image moves to the next line if its advance would pass the right edge. With an area
        // from 0 to 200, cursor 180, advance 32, indent 10 and line pitch 30, 212 exceeds 200, so
        // the image goes to x = 10, 30 lower, and the cursor to 42. It wraps once at most, so an
        // image wider than the area still gets placed.
        const int64_t xNext = (int64_t)m_context.ptCursor.x + pItem->xAdvance;
        m_context.ptCursor.x = ClampToInt32(xNext);
        if (xNext > rect.right)
        {
            pItem->x = ClampToInt32((int64_t)rect.left + m_context.widthIndent);
            pItem->y = ClampToInt32((int64_t)pItem->y + m_context.pitchLine);
            m_context.ptCursor.x = ClampToInt32((int64_t)pItem->x + pItem->xAdvance);
            m_context.ptCursor.y = pItem->y;
        }
    }
    else
    {
        // The vertical counterpart: an overflow at the bottom restarts at the top plus indent, and
        // new lines run to the left, hence the line pitch is subtracted from x.
        const int64_t yNext = (int64_t)m_context.ptCursor.y + pItem->yAdvance;
        m_context.ptCursor.y = ClampToInt32(yNext);
        if (yNext > rect.bottom)
        {
            pItem->y = ClampToInt32((int64_t)rect.top + m_context.widthIndent);
            pItem->x = ClampToInt32((int64_t)pItem->x - m_context.pitchLine);
            m_context.ptCursor.y = ClampToInt32((int64_t)pItem->y + pItem->yAdvance);
            m_context.ptCursor.x = pItem->x;
        }
    }
    if (m_pAtlas != nullptr)
        pItem->pImage = PackIntoAtlas(pItem->pImage);
    // Until the list has accepted it the item belongs to this method, so it is deleted on failure
    // together with its image. The cursor has already moved by then, but the clock and bounds have
    // not.
    if (m_items.Add(pItem) < 0)
    {
        delete pItem;
        return;
    }
    IncludeInBounds((int64_t)pItem->x + pItem->xImage, (int64_t)pItem->y + pItem->yImage, w, h);
    // The item was stamped with the cursor time, which now advances for the next one. At 50 ms per
    // character and a fade of 200, three images appear at 0, 50 and 100, and m_msecEnd becomes 150
    // + 200 = 350.
    m_msecCursor += (uint32_t)m_style.view.msecPerChar;
    m_msecEnd = m_msecCursor + (uint32_t)m_style.view.msecFade;
    InvalidateSprite();
}

// Grows the bounds by a box given as position and size, stored with inclusive edges: x 10 and
// width 32 cover 10 to 41. Empty boxes are ignored, and the first real one replaces the
// placeholder instead of being merged with it.
void KGLSpriteMessage::IncludeInBounds(int64_t x, int64_t y, int64_t w, int64_t h)
{
    if (w <= 0 || h <= 0)
        return;
    const KGLSpriteRect box = {ClampToInt32(x), ClampToInt32(y), ClampToInt32(x + w - 1), ClampToInt32(y + h - 1)};
    if (!m_bHasBounds)
    {
        m_rectBounds = box;
        m_bHasBounds = true;
    }
    else
        MergeRect(m_rectBounds, box);
}

void KGLSpriteMessage::FlushMessage()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Jumps the clock to the end, which also makes IsMessagePending false and stops UpdateFrame
    // from advancing it.
    m_msecCurrent = m_msecEnd;
    InvalidateSprite();
}

bool KGLSpriteMessage::IsMessagePending()
{
    return m_msecCurrent < m_msecEnd;
}

void KGLSpriteMessage::SetMessageSpeedRatio(uint32_t fxRatio)
{
    if (Lock() != lockTaken)
        return;
    // The ratio is a fraction of 256: 256 is normal speed and 512 double. Values above 0xFFFF make
    // UpdateFrame finish the message at once. If the lock is not taken, the old ratio stays.
    m_fxSpeedRatio = fxRatio;
    Unlock();
}

uint32_t KGLSpriteMessage::CountLineBreaks(uint32_t iFirst)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (iFirst >= m_items.GetLength() || m_items[iFirst] == nullptr)
        return 0;
    const bool bVertical = IsVertical();
    // A break is counted whenever the line coordinate differs from that of the item before. Items
    // at y 0, 0, 30, 30, 60 give 2 counted from the first and 1 counted from the third. Vertical
    // text compares x instead.
    int32_t nLine = bVertical ? m_items[iFirst]->x : m_items[iFirst]->y;
    uint32_t nBreaks = 0;
    for (uint32_t i = iFirst + 1; i < m_items.GetLength(); ++i)
    {
        const Item *pItem = m_items[i];
        if (pItem == nullptr)
            continue;
        const int32_t n = bVertical ? pItem->x : pItem->y;
        if (n != nLine)
        {
            ++nBreaks;
            nLine = n;
        }
    }
    return nBreaks;
}

bool KGLSpriteMessage::GetCircumscribedRect(KGLSpriteRect *pRect)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Measured from the images shown now, so a link's state can change the result, unlike the
    // running m_rectBounds. Without a measurable image the answer is false and the caller's
    // rectangle stays untouched.
    bool bAny = false;
    KGLSpriteRect u = {0, 0, -1, -1};
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
    {
        const Item *pItem = m_items[i];
        if (pItem == nullptr)
            continue;
        int32_t x, y, w, h;
        if (!ImageSize(pItem->GetShownImage(&x, &y), w, h))
            continue;
        const KGLSpriteRect box = {x, y, ClampToInt32((int64_t)x + w - 1), ClampToInt32((int64_t)y + h - 1)};
        if (!bAny)
            u = box;
        else
            MergeRect(u, box);
        bAny = true;
    }
    if (bAny && pRect != nullptr)
        *pRect = u;
    return bAny;
}

int KGLSpriteMessage::RenderToImage(KGLImageObject *pImage, KGLPoint *pOrigin)
{
    if (pImage == nullptr)
        return 1;
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSpriteRect u;
    if (!GetCircumscribedRect(&u))
        return 1;
    // The size is taken in 64 bits because the edges may lie at opposite ends of the 32-bit range.
    // Edges are inclusive, so 10 to 109 is 100 wide.
    const int64_t w = (int64_t)u.right - u.left + 1;
    const int64_t h = (int64_t)u.bottom - u.top + 1;
    if (w > (int64_t)kglMaxImageSide || h > (int64_t)kglMaxImageSide)
        return 1;
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = (int32_t)w;
    info.height = (int32_t)h;
    info.pitchPixel = 4;
    info.pitchLine = (int32_t)(4 * w);
    if (pImage->CreateBuffer(&info, bufferOnMemory, 1, 0) != 0)
        return 1;
    const uint32_t zero = 0;
    pImage->FillImage(&zero, nullptr);
    // Items are blended at full strength, whatever the clock says, and in list order, so later
    // ones lie on top. Positions are relative to the union: with its left edge at 10, an item at
    // 30 lands at 20. pOrigin lets the caller undo that shift.
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
    {
        const Item *pItem = m_items[i];
        if (pItem == nullptr)
            continue;
        int32_t x, y;
        KGLImageObject *pShown = pItem->GetShownImage(&x, &y);
        if (pShown != nullptr)
            pImage->BlendImage(pShown, x - u.left, y - u.top, nullptr);
    }
    if (pOrigin != nullptr)
        *pOrigin = KGLPoint(u.left, u.top);
    return 0;
}

void KGLSpriteMessage::GetMarkup(KSystem::KXMLDocument &copy)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    copy.CopyFrom(m_markup);
}

bool KGLSpriteMessage::GetContentBounds(KGLSpriteRect *pRect) const
{
    if (m_bHasBounds && pRect != nullptr)
        *pRect = m_rectBounds;
    return m_bHasBounds;
}

KSystem::KString KGLSpriteMessage::GetText()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    KSystem::KString str;
    // The result is markup and not the bare text, so it can be passed back to SetText.
    m_markup.ToString(str);
    return str;
}

void KGLSpriteMessage::SetText(const wchar_t *pwszText)
{
    ClearMessage();
    AddMessage(pwszText);
}

void KGLSpriteMessage::SetTextFont(const wchar_t *pwszFace, int32_t nSize)
{
    KSystem::KXMLDocument markup;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        KSystem::KString strFace(pwszFace != nullptr ? pwszFace : L"");
        kglResolveFaceList(strFace);
        m_strFace = strFace;
        m_strRubyFace = strFace;
        m_strCurFace = strFace;
        m_fontStyle.face = m_strCurFace.GetTerminatedText();
        if (nSize != 0)
        {
            m_style.text.textStyle.font.size = nSize;
            m_fontStyle.size = nSize;
        }
        PointTexts();
        CreateFont();
        // The copy has to be taken before ClearMessage, which empties m_markup; AddMessageXML then
        // lays it out in the new font and stores it again. FlushMessage at the end shows the text
        // at once instead of playing it a second time.
        markup.CopyFrom(m_markup);
    }
    ClearMessage();
    AddMessageXML(&markup);
    FlushMessage();
}

// Glyph atlas ---------------------------------------------------------------------------

int KGLSpriteMessage::EnableGlyphAtlas(int32_t nWidth, int32_t nHeight)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // An impossible size also drops an existing atlas, so such a call both turns packing off and
    // returns 1.
    if (nWidth <= 0 || nHeight <= 0 || (uint32_t)nWidth > kglMaxImageSide || (uint32_t)nHeight > kglMaxImageSide)
    {
        ReleaseGlyphAtlas();
        return 1;
    }
    if (m_pAtlas == nullptr)
    {
        m_pAtlas = new KGLImage;
        if (m_pAtlas == nullptr)
            return 1;
        m_bOwnsAtlas = true;
    }
    // An atlas of the same size is kept with its contents and packing position, so enabling it
    // again does not disturb packed glyphs.
    if (m_pAtlas->GetWidth() == nWidth && m_pAtlas->GetHeight() == nHeight)
        return 0;
    if (m_pAtlas->CreateImage(nWidth, nHeight, formatARGB, 32, bufferOnMemory, 1, 0) != 0)
    {
        ReleaseGlyphAtlas();
        return 1;
    }
    const uint32_t zero = 0;
    m_pAtlas->FillImage(&zero, nullptr);
    m_xAtlas = 0;
    m_yAtlas = 0;
    m_hAtlasRow = 0;
    return 0;
}

void KGLSpriteMessage::ReleaseGlyphAtlas()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Items packed into it keep its pixels through their references.
    if (m_bOwnsAtlas)
        delete m_pAtlas;
    m_pAtlas = nullptr;
    m_bOwnsAtlas = false;
    m_xAtlas = 0;
    m_yAtlas = 0;
    m_hAtlasRow = 0;
}

// Takes over the image and returns the one to use from then on: either the same object, when there
// is no atlas or no room, or a reference into the atlas, with the original deleted. The caller
// must replace its pointer with the result.
KGLImageObject *KGLSpriteMessage::PackIntoAtlas(KGLImageObject *pImage)
{
    int32_t w, h;
    if (m_pAtlas == nullptr || !ImageSize(pImage, w, h))
        return pImage;
    const int64_t nWidth = m_pAtlas->GetWidth();
    const int64_t nHeight = m_pAtlas->GetHeight();
    int64_t x = m_xAtlas, y = m_yAtlas, hRow = m_hAtlasRow;
    // Images are packed in rows, each with a border of one pixel on every side. In an atlas 128
    // wide with the position at 100, a width of 30 needs 132, so a new row starts below the
    // tallest image of the current one. An image too wide for an empty row is returned unpacked.
    if (x + w + 2 > nWidth)
    {
        if ((int64_t)w + 2 > nWidth)
            return pImage;
        y += hRow;
        x = 0;
        hRow = 0;
    }
    if (y + h + 2 > nHeight)
        return pImage;
    if (m_pAtlas->CopyImage(pImage, (int)(x + 1), (int)(y + 1), nullptr) != 0)
        return pImage;
    const KGLImageRect rect((int32_t)(x + 1), (int32_t)(y + 1), w, h);
    KGLImageObject *pPacked = m_pAtlas->NewReference(&rect, -1, 0);
    if (pPacked == nullptr)
        return pImage;
    // The position is stored only now, after the copy and the reference have succeeded, so a
    // failure above leaves the same space free for the next image. The row height keeps the
    // tallest image so far plus its border.
    m_xAtlas = (int32_t)(x + w + 2);
    m_yAtlas = (int32_t)y;
    m_hAtlasRow = (int32_t)(hRow > (int64_t)h + 2 ? hRow : (int64_t)h + 2);
    delete pImage;
    return pPacked;
}

// Clock and drawing -------------------------------------------------------------------

void KGLSpriteMessage::UpdateFrame(uint32_t nElapsed)
{
    // The base sprite receives the elapsed time even when the message is finished or held by a
    // layout in progress.
    KGLSprite::UpdateFrame(nElapsed);
    if (__atomic_load_n(&m_nBusy, __ATOMIC_SEQ_CST) != 0 || m_msecCurrent >= m_msecEnd)
        return;
    if (m_fxSpeedRatio > 0xFFFF)
        m_msecCurrent = m_msecEnd;
    else
    {
        // 16 ms at ratio 384 advance the clock by 16 × 384 / 256 = 24 ms. The sum is made in 64
        // bits so that a long frame cannot wrap, and it is capped at the end of the message.
        const uint64_t nNext = (uint64_t)m_msecCurrent + (((uint64_t)nElapsed * m_fxSpeedRatio) >> 8);
        m_msecCurrent = nNext < m_msecEnd ? (uint32_t)nNext : m_msecEnd;
    }
    InvalidateSprite();
}

namespace {

// The draw of one item at the clock: false when it is not shown yet or
// wholly transparent.
bool ItemDraw(const KGLSpriteMessage::Item &item, uint32_t msecCurrent, const KGLSpriteMessage::ViewActionStyle &view,
              KGLPaintParam &param, KGLAffine &affine, KGLImageObject *&pImage)
{
    if (item.msecAppear > msecCurrent)
        return false;
    int32_t x, y;
    pImage = item.GetShownImage(&x, &y);
    if (pImage == nullptr)
        return false;
    const uint32_t t = msecCurrent - item.msecAppear;
    const int64_t f = view.msecFade;
    param = KGLPaintParam();
    param.nFlags = paintDelayable;
    // Past the fade, the item is drawn plainly at its place. A fade of 0 or less also ends here,
    // so the divisions below have a positive divisor.
    if ((int64_t)t >= f)
    {
        param.ptPaint = KGLPoint(x, y);
        return true;
    }
    int32_t w = 0, h = 0;
    if (!ImageSize(pImage, w, h))
        return false;
    // Transparency falls from 256 to 1 over the fade, and 256 means there is nothing to draw yet.
    // At t = 50 of 200 it is 256 - 64 = 192.
    const uint32_t n = 256u - (uint32_t)(((uint64_t)t * 256u) / (uint64_t)f);
    if (n >= 256)
        return false;
    // The remaining motion shrinks with the square of the remaining time, so items slow down as
    // they settle. At t = 50 of 200, r is 0.75 and u 0.5625: a move of 16 is still 9 pixels off,
    // and a zoom of 2 is at 1.5625.
    const double r = 1.0 - (double)t / (double)f;
    const double u = r * r;
    const double cx = (double)x + w / 2.0 + view.vMove.x * u;
    const double cy = (double)y + h / 2.0 + view.vMove.y * u;
    const double sx = (view.vZoom.x - 1.0) * u + 1.0;
    const double sy = (view.vZoom.y - 1.0) * u + 1.0;
    const double a = view.zRotation * u * kPi / 180.0;
    const double b = a + kPi / 2.0;
    const double m0 = std::cos(a) * sx;
    const double m1 = std::sin(a) * sx;
    const double m2 = std::cos(b) * sy;
    const double m3 = std::sin(b) * sy;
    affine.a11 = (float)m0;
    affine.a21 = (float)m1;
    affine.a12 = (float)m2;
    affine.a22 = (float)m3;
    // The translation is chosen so that the image's centre lands on (cx, cy): zoom and rotation
    // thus turn about the centre and not the top-left corner.
    affine.a13 = (float)(cx - m0 * w / 2.0 - m2 * h / 2.0);
    affine.a23 = (float)(cy - m1 * w / 2.0 - m3 * h / 2.0);
    param.pAffine = &affine;
    param.nTransparency = n;
    return true;
}

} // namespace

void KGLSpriteMessage::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    // The child sprites are painted first, so the text lies over them.
    KGLSprite::PaintChildren(pContext, pView, nView);
    if (pContext == nullptr)
        return;
    KGLDrawImageParamList list;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        {
            const Item *pItem = m_items[i];
            KGLPaintParam param;
            KGLAffine affine;
            KGLImageObject *pImage = nullptr;
            if (pItem != nullptr && ItemDraw(*pItem, m_msecCurrent, m_style.view, param, affine, pImage))
                list.AddDrawImage(param, pImage, nullptr);
        }
        // Drawn while the images are held by the items.
        list.Paint(pContext);
    }
}

void KGLSpriteMessage::CollectChildDrawImageParams(KGLDrawImageParamList *pList, View3D *pView, int nView)
{
    KGLSprite::CollectChildDrawImageParams(pList, pView, nView);
    if (pList == nullptr)
        return;
    // Uses the same test and order as PaintChildren, so an item collected here gets the same
    // parameters as one painted directly.
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
    {
        const Item *pItem = m_items[i];
        KGLPaintParam param;
        KGLAffine affine;
        KGLImageObject *pImage = nullptr;
        if (pItem != nullptr && ItemDraw(*pItem, m_msecCurrent, m_style.view, param, affine, pImage))
            pList->AddDrawImage(param, pImage, nullptr);
    }
}

bool KGLSpriteMessage::GetSpriteRect(KGLSpriteRect *pRect)
{
    if (pRect == nullptr)
        return false;
    KGLSpriteRect own;
    const bool bOwn = KGLSprite::GetSpriteRect(&own);
    KGLSpriteRect local;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        const KGLRect &rect = m_style.text.textStyle.context.rectWritable;
        if (m_bHasBounds)
        {
            const ViewActionStyle &view = m_style.view;
            const double size = m_style.text.textStyle.font.size;
            // Room for items still in motion. At font size 24 a zoom of 1.5 adds 12 on each side,
            // and a rotation adds another 24. The start offset widens only the side it points to:
            // a horizontal move of -30 pushes the left edge out by 30 and leaves the right one.
            int64_t m = std::llround((view.vZoom.x - 1.0) * size);
            if (std::fabs(view.zRotation) > 0.00001)
                m += m_style.text.textStyle.font.size;
            int64_t l = (int64_t)m_rectBounds.left - m, t = (int64_t)m_rectBounds.top - m;
            int64_t r = (int64_t)m_rectBounds.right + m + 1, b = (int64_t)m_rectBounds.bottom + m + 1;
            const int64_t mx = std::llround(view.vMove.x), my = std::llround(view.vMove.y);
            (mx < 0 ? l : r) += mx;
            (my < 0 ? t : b) += my;
            local = KGLSpriteRect{ClampToInt32(l), ClampToInt32(t), ClampToInt32(r), ClampToInt32(b)};
        }
        else
            local = KGLSpriteRect{rect.left, rect.top, ClampToInt32((int64_t)rect.left - 1),
                                  ClampToInt32((int64_t)rect.top - 1)};
    }
    // If the rectangle cannot be brought into the parent's coordinates, the base sprite's own
    // answer stands alone.
    if (!LocalRectToParent(local))
    {
        if (bOwn)
            *pRect = own;
        return bOwn;
    }
    *pRect = local;
    if (bOwn)
    {
        // Without content the local rectangle is an empty placeholder; merging it would stretch
        // the result to its corner, so the base rectangle is used by itself.
        if (m_bHasBounds)
            MergeRect(*pRect, own);
        else
            *pRect = own;
    }
    return true;
}

// Links -------------------------------------------------------------------------------------

KGLSpriteMessage::Link *KGLSpriteMessage::FindLink(double x, double y)
{
    // Rounding a NaN or an infinity to an integer has no defined result, so such points are turned
    // away first.
    if (!std::isfinite(x) || !std::isfinite(y))
        return nullptr;
    const int64_t px = std::llround(x), py = std::llround(y);
    // The mouse handlers already hold the lock when they call this, so one thread takes it twice.
    // The first matching item wins where rectangles overlap, and the returned link still belongs
    // to its item, so it lasts only as long as the items do.
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
    {
        Link *pLink = m_items[i] != nullptr ? m_items[i]->pLink : nullptr;
        if (pLink == nullptr)
            continue;
        for (uint32_t k = 0; k < pLink->rects.GetLength(); ++k)
        {
            const KGLSpriteRect &r = pLink->rects[k];
            if (px >= r.left && px <= r.right && py >= r.top && py <= r.bottom)
                return pLink;
        }
    }
    return nullptr;
}

bool KGLSpriteMessage::OnMouseMove(double x, double y, uint64_t nFlags)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        Link *pLink = FindLink(x, y);
        // Nothing happens while the pointer stays on the same link, so a pressed link remains
        // pressed. Leaving it resets it to normal even in mid-press, and a release elsewhere is
        // then no click.
        if (pLink != m_pHoverLink)
        {
            if (m_pHoverLink != nullptr)
                m_pHoverLink->state = KGLSpriteTextStyle::linkNormal;
            if (pLink != nullptr)
                pLink->state = KGLSpriteTextStyle::linkFocus;
            m_pHoverLink = pLink;
            InvalidateRect(nullptr);
        }
    }
    return KGLSprite::OnMouseMove(x, y, nFlags);
}

void KGLSpriteMessage::OnMouseLeave(uint64_t nFlags)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        if (m_pHoverLink != nullptr)
        {
            m_pHoverLink->state = KGLSpriteTextStyle::linkNormal;
            m_pHoverLink = nullptr;
            InvalidateRect(nullptr);
        }
    }
    KGLSprite::OnMouseLeave(nFlags);
}

bool KGLSpriteMessage::OnLButtonDown(double x, double y, uint64_t nFlags)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        Link *pLink = FindLink(x, y);
        // The press counts only on a link that a mouse move has already focused; otherwise it goes
        // to the base sprite. A press that counts is consumed here.
        if (pLink != nullptr && pLink == m_pHoverLink && pLink->state == KGLSpriteTextStyle::linkFocus)
        {
            pLink->state = KGLSpriteTextStyle::linkPushing;
            InvalidateRect(nullptr);
            return true;
        }
    }
    return KGLSprite::OnLButtonDown(x, y, nFlags);
}

bool KGLSpriteMessage::OnLButtonUp(double x, double y, uint64_t nFlags)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    Link *pLink = FindLink(x, y);
    // A click needs the release on the same link that was pressed and is still hovered. Other
    // releases are left to the base sprite.
    if (pLink == nullptr || pLink != m_pHoverLink || pLink->state != KGLSpriteTextStyle::linkPushing)
        return KGLSprite::OnLButtonUp(x, y, nFlags);
    OnClickLink(pLink);
    // The click may have cleared the message.
    if (m_pHoverLink == pLink)
        pLink->state = KGLSpriteTextStyle::linkFocus;
    InvalidateRect(nullptr);
    return true;
}

bool KGLSpriteMessage::IsHitPoint(double x, double y)
{
    // Link rectangles are hit even where the base sprite would report a miss, so that links still
    // receive the mouse.
    if (FindLink(x, y) != nullptr)
        return true;
    return KGLSprite::IsHitPoint(x, y);
}

bool KGLSpriteMessage::IsOpenableLink(const wchar_t *pwszHref)
{
    if (pwszHref == nullptr)
        return false;
    auto startsWith = [&](const wchar_t *pwszScheme, size_t &n) {
        // Compares without regard to ASCII case, with the scheme given in lower case. A target
        // shorter than the scheme fails at its terminator, before anything past it is read. n is
        // left at the length of the last scheme tried, which is the one that matched.
        n = std::wcslen(pwszScheme);
        for (size_t i = 0; i < n; ++i)
        {
            wchar_t c = pwszHref[i];
            if (c >= L'A' && c <= L'Z')
                c = (wchar_t)(c - L'A' + L'a');
            if (c != pwszScheme[i])
                return false;
        }
        return true;
    };
    size_t n = 0;
    if (!startsWith(L"http://", n) && !startsWith(L"https://", n))
        return false;
    // A scheme with nothing after it is refused.
    if (pwszHref[n] == 0)
        return false;
    for (const wchar_t *p = pwszHref; *p != 0; ++p)
    {
        // Only the low 16 bits are judged, so where wchar_t is wider, 0x13000 is refused just as
        // 0x3000 is.
        const uint32_t c = (uint16_t)*p;
        // Controls, blanks of every kind and the byte-order and line marks.
        if (c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
            (c >= 0x2028 && c <= 0x202F) || c == 0x205F || c == 0x3000 || c == 0xFEFF)
            return false;
    }
    return true;
}

// The function is shared by all message sprites. The previous one is returned so that a caller can
// put it back, and null turns opening off.
KGLSpriteMessage::OpenLinkFunc KGLSpriteMessage::SetOpenLinkFunc(OpenLinkFunc pfnOpen)
{
    const OpenLinkFunc pfnPrevious = m_pfnOpenLink;
    m_pfnOpenLink = pfnOpen;
    return pfnPrevious;
}

void KGLSpriteMessage::OnClickLink(Link *pLink)
{
    if (pLink == nullptr || pLink->strHref.GetLength() == 0)
        return;
    const wchar_t *pwszHref = pLink->strHref.GetTerminatedText();
    // Link targets come from scenario files, script modules and saves: only
    // web addresses go to the shell, never programs or local files.
    if (!IsOpenableLink(pwszHref))
    {
        KSystem::Trace("KGLSpriteMessage: link target not opened (not an http or https URL): %.200ls\n", pwszHref);
        return;
    }
    if (m_pfnOpenLink != nullptr && m_pfnOpenLink(pwszHref) != 0)
        KSystem::Trace("KGLSpriteMessage: the shell did not open the link %.200ls\n", pwszHref);
}

// Duplication and the saved body --------------------------------------------------------

KGLImageObject *KGLSpriteMessage::CopyItemImage(KGLImageObject *pImage)
{
    if (pImage == nullptr)
        return nullptr;
    // Without an atlas a new reference to the same image is enough.
    if (m_pAtlas == nullptr)
        return CopyReference(pImage);
    // The atlas is the source's alone (a clear wipes it): the copy's items
    // get pixels of their own.
    KGLImage *pCopy = new KGLImage;
    if (pCopy != nullptr && pCopy->CopyFromImageObject(pImage, bufferOnMemory) == 0)
    {
        // The origin is carried over separately because GetShownImage subtracts it when it places
        // a link's image; without it the copied link would be drawn out of place.
        KGLImageInfo info;
        if (pImage->GetImageInfo(&info) == 0)
            pCopy->SetImageOrigin(info.ptOrigin.x, info.ptOrigin.y);
        return pCopy;
    }
    delete pCopy;
    return nullptr;
}

KGLObject *KGLSpriteMessage::Duplicate()
{
    KGLSpriteMessage *pCopy = new KGLSpriteMessage(*this);
    if (pCopy == nullptr)
        return nullptr;
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
    {
        const Item *pItem = m_items[i];
        if (pItem == nullptr)
            continue;
        Item *pNew = new Item;
        if (pNew == nullptr)
            continue;
        pNew->pImage = CopyItemImage(pItem->pImage);
        pNew->x = pItem->x;
        pNew->y = pItem->y;
        pNew->xImage = pItem->xImage;
        pNew->yImage = pItem->yImage;
        pNew->xAdvance = pItem->xAdvance;
        pNew->yAdvance = pItem->yAdvance;
        pNew->nReserved = pItem->nReserved;
        pNew->msecAppear = pItem->msecAppear;
        if (const Link *pLink = pItem->pLink)
        {
            pNew->pLink = new Link;
            if (pNew->pLink != nullptr)
            {
                // The copy starts without a hovered link, so nothing would later reset a focus or
                // push state taken over from the source; the hovered link is therefore copied as
                // normal.
                pNew->pLink->state = pLink == m_pHoverLink ? KGLSpriteTextStyle::linkNormal : pLink->state;
                pNew->pLink->rects = pLink->rects;
                pNew->pLink->strHref = pLink->strHref;
                for (int s = 0; s < KGLSpriteTextStyle::linkStateCount; ++s)
                    pNew->pLink->pImages[s] = CopyItemImage(pLink->pImages[s]);
            }
        }
        if (pCopy->m_items.Add(pNew) < 0)
            delete pNew;
    }
    pCopy->m_bHasBounds = m_bHasBounds;
    pCopy->m_rectBounds = m_rectBounds;
    pCopy->m_msecEnd = m_msecEnd;
    pCopy->m_msecCursor = m_msecCursor;
    pCopy->m_msecCurrent = m_msecCurrent;
    pCopy->m_fxSpeedRatio = m_fxSpeedRatio;
    // The copied style still points at the source's strings. The texts are copied next and
    // PointTexts redirects the pointers; the current face is set to null meanwhile so that
    // PointTexts skips it, then pointed at the copy's own string.
    pCopy->m_style = m_style;
    pCopy->m_strFace = m_strFace;
    pCopy->m_strRubyFace = m_strRubyFace;
    pCopy->m_strProhibition = m_strProhibition;
    pCopy->m_refSkin = m_refSkin.Get();
    pCopy->m_context = m_context;
    pCopy->m_decoration = m_decoration;
    pCopy->m_strCurFace = m_strCurFace;
    pCopy->m_fontStyle = m_fontStyle;
    pCopy->m_fontStyle.face = nullptr;
    pCopy->PointTexts();
    pCopy->m_fontStyle.face = pCopy->m_strCurFace.GetTerminatedText();
    pCopy->CreateFont();
    pCopy->m_markup.CopyFrom(m_markup);
    return pCopy;
}

int KGLSpriteMessage::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    KGLX_HOLD_SPRITE_LOCK(this);
    // The order of the writes from here on is the file format, and LoadObject must read in exactly
    // the same order. A failure returns 1 and leaves a partly written stream.
    const uint32_t clocks[4] = {m_msecEnd, m_msecCursor, m_msecCurrent, m_fxSpeedRatio};
    for (uint32_t n : clocks)
        if (SavedBody::WriteWord(pStream, n) != 0)
            return 1;
    if (SavedBody::WriteText(pStream, m_strFace) != 0 || SavedBody::WriteText(pStream, m_strRubyFace) != 0 ||
        SavedBody::WriteText(pStream, m_strProhibition) != 0 || m_style.text.Write(*pStream) != 0)
        return 1;
    const ViewActionStyle &view = m_style.view;
    // The eighth word is written as 0 and not used on load, but it must still be read to keep the
    // stream in step.
    const uint32_t words[8] = {
        (uint32_t)view.msecPerChar, (uint32_t)view.msecFade, FloatBits(view.vMove.x),   FloatBits(view.vMove.y),
        FloatBits(view.vZoom.x),    FloatBits(view.vZoom.y), FloatBits(view.zRotation), 0};
    for (uint32_t n : words)
        if (SavedBody::WriteWord(pStream, n) != 0)
            return 1;
    // The skin by the name the mapper gives it; an empty name without one.
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    KGLSkinManager *pSkin = m_refSkin.Get();
    if (pMapper != nullptr && pSkin != nullptr && pMapper->FindName(pSkin) != nullptr)
    {
        if (pMapper->WriteObjectReference(pStream, pSkin) != 0)
            return 1;
    }
    else if (SavedBody::WriteWord(pStream, 0) != 0)
        return 1;
    if (m_context.Write(*pStream) != 0 || m_decoration.Write(*pStream) != 0)
        return 1;
    KSystem::KString strMarkup;
    m_markup.ToString(strMarkup);
    return SavedBody::WriteText(pStream, strMarkup);
}

int KGLSpriteMessage::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    if (KGLSprite::LoadObject(pStream) != 0)
        return 1;
    // Everything is read into locals first, so a short body leaves the style, items and clocks
    // untouched, although the base sprite has been loaded by then.
    uint32_t clocks[4] = {0, 0, 0, 256};
    for (uint32_t &n : clocks)
        if (SavedBody::ReadWord(pStream, n) != 0)
            return 1;
    KSystem::KString strFace, strRubyFace, strProhibition, strSkin, strMarkup;
    KGLSpriteTextStyle text;
    if (pStream->ReadString(strFace) != 0 || pStream->ReadString(strRubyFace) != 0 ||
        pStream->ReadString(strProhibition) != 0 || text.Read(*pStream) != 0)
        return 1;
    uint32_t words[8];
    for (uint32_t &n : words)
        if (SavedBody::ReadWord(pStream, n) != 0)
            return 1;
    KGLSkinManager *pSkin = nullptr;
    // Without a mapper the skin's name cannot be resolved, but it is still read so that the
    // context after it starts at the right place; the sprite then has no skin.
    if (KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent())
        pSkin = KSystem::TypedCast<KGLSkinManager>(pMapper->ReadObjectReference(pStream));
    else if (pStream->ReadString(strSkin) != 0)
        return 1;
    KGLLetteringContext context;
    KGLTextDecoration decoration;
    if (context.Read(*pStream) != 0 || decoration.Read(*pStream) != 0 || pStream->ReadString(strMarkup) != 0)
        return 1;

    ViewActionStyle view;
    view.msecPerChar = (int32_t)words[0];
    view.msecFade = (int32_t)words[1];
    view.vMove = K2DFloatVector(BitsFloat(words[2]), BitsFloat(words[3]));
    view.vZoom = K2DFloatVector(BitsFloat(words[4]), BitsFloat(words[5]));
    view.zRotation = BitsFloat(words[6]);
    text.textStyle.font.size = ClampInt(text.textStyle.font.size, kglMinTextFontSize, kglMaxTextFontSize);
    text.rubyFont.size = ClampInt(text.rubyFont.size, 0, kglMaxTextFontSize);
    LimitDecoration(text.textStyle.decoration);
    for (KGLTextDecoration &d : text.linkDecorations)
        LimitDecoration(d);
    LimitDecoration(decoration);

    {
        KGLX_HOLD_SPRITE_LOCK(this);
        // The style just read still points at texts outside the sprite, so the strings are set and
        // PointTexts is called before the lock is released.
        m_style.text = text;
        m_style.view = view;
        m_strFace = strFace;
        m_strRubyFace = strRubyFace;
        m_strProhibition = strProhibition;
        PointTexts();
        m_refSkin = pSkin;
    }
    // Has to follow the new style, because it resets the context, font and cursor from that style.
    // It does not touch the decoration, which is set next, before the markup is laid out.
    ClearMessage();
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        m_decoration = decoration;
    }
    KSystem::KXMLDocument markup;
    QuietParserErrors errors;
    markup.ParseText(strMarkup.GetTerminatedText(), &errors);
    AddMessageXML(&markup);
    KGLX_HOLD_SPRITE_LOCK(this);
    // Laying out the markup has advanced the clocks and moved the cursor, so the saved values are
    // put back last. A message saved halfway through resumes there, and text added later continues
    // at the saved cursor.
    m_msecEnd = clocks[0];
    m_msecCursor = clocks[1];
    m_msecCurrent = clocks[2];
    m_fxSpeedRatio = clocks[3];
    m_context = context;
    m_context.strProhibition = m_strProhibition.GetTerminatedText();
    InvalidateSprite();
    return 0;
}

} // namespace KovaraGL
