// KovaraGL::KGLSpriteMessage: the message window of visual novels.  Each
// message added is marked-up text (kglx_sprite_message_markup.cpp) laid out
// at once into timed items: one per visible glyph, link or inline image.
// The sprite's clock then reveals the items in order, each fading in with an
// optional move, zoom and rotation from the view action of its style; links
// react to the mouse and open through OnClickLink.
//
// Glyphs are rasterised, decorated and converted once, when a message is
// added; a frame only adds prepared images to a draw list.  An optional
// glyph atlas packs the item images into one texture-sized image.
//
// The sprite lock guards the items, the clock, the markup and the style;
// layout work between the locked steps runs on the caller's thread.  While a
// message is being added to an atlas-backed sprite, the busy counter keeps
// the frame thread's clock still.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

class KGLImage;
class KGLImageObject;
class KGLLetterer;
class KGLSkinManager;
struct KGLImageBuffer;

class NSL_EXPORT KGLSpriteMessage : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMessage)

public:
    // How items appear: the delay between two items, the fade-in time and
    // the offset, zoom and rotation (degrees) an item starts from.  28
    // bytes; the script's view action mirrors it.
    struct ViewActionStyle
    {
        int32_t msecPerChar;
        int32_t msecFade;
        K2DFloatVector vMove;
        K2DFloatVector vZoom;
        float zRotation;

        ViewActionStyle() : msecPerChar(0), msecFade(0), vMove(0, 0), vZoom(1, 1), zRotation(0) {}
    };

    struct MessageStyle
    {
        KGLSpriteTextStyle text;
        ViewActionStyle view;
    };

    // A link: its state (KGLSpriteTextStyle::linkNormal, linkFocus,
    // linkPushing), its hit rectangles (inclusive, in the sprite's
    // coordinates), one owned image per state and its target.
    struct Link
    {
        int32_t state;
        KSystem::KArray<KGLSpriteRect> rects;
        KGLImageObject *pImages[KGLSpriteTextStyle::linkStateCount];
        KSystem::KString strHref;

        Link();
        ~Link();
        Link(const Link &) = delete;
        Link &operator=(const Link &) = delete;
    };

    // One timed item: a glyph or inline image (pImage, owned) or a link
    // (pLink, owned, whose state images are drawn).  (x, y) is the cell,
    // (xImage, yImage) the image's offset from it.
    struct Item
    {
        Link *pLink;
        KGLImageObject *pImage;
        int32_t x;
        int32_t y;
        int32_t xImage;
        int32_t yImage;
        int32_t xAdvance;
        int32_t yAdvance;
        uint32_t nReserved;
        uint32_t msecAppear;

        Item();
        ~Item();
        Item(const Item &) = delete;
        Item &operator=(const Item &) = delete;
        // The image drawn now (a link's current state image) and the place
        // of its top-left.
        KGLImageObject *GetShownImage(int32_t *pX, int32_t *pY) const;
    };

    // Opens a link target; the message code reaches the shell only through
    // this function (0: opened).
    typedef int (*OpenLinkFunc)(const wchar_t *pwszURL);

    KGLSpriteMessage();
    // The sprite part of the source (Duplicate copies the rest).
    KGLSpriteMessage(const KGLSpriteMessage &sprite);
    KGLSpriteMessage &operator=(const KGLSpriteMessage &) = delete;
    // Leaves the parent (waiting at most 100 ms for the lock), then lets the
    // atlas, markup, font, texts, skin and items go.
    virtual ~KGLSpriteMessage();

    // A deep copy without atlas, hover link or busy count.
    KGLObject *Duplicate() override;
    // The sprite body, then the clocks, the faces and prohibition set, the
    // styles, the skin's name as the thread's saving mapper gives it, the
    // current context and decoration and the markup as XML text.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // Reads what SaveObject writes and lays the markup out again, then
    // restores the clocks and the current context.  0, or 1 when a part
    // cannot be read (the message then stays as it was).
    int LoadObject(KSystem::KFileInterface *pStream) override;
    // The sprite's own step, then the message clock.
    void UpdateFrame(uint32_t nElapsed) override;
    // The children, then the items that have begun to appear.
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
    void CollectChildDrawImageParams(KGLDrawImageParamList *pList, View3D *pView, int nView) override;
    // The content bounds grown by the view action's zoom, rotation and move.
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    bool IsHitPoint(double x, double y) override;
    // The markup as XML text; SetText replaces the message by the markup.
    KSystem::KString GetText() override;
    void SetText(const wchar_t *pwszText) override;
    // Sets the face (face-list rule) and, when not 0, the size, lays the
    // whole markup out again and shows it at once.
    void SetTextFont(const wchar_t *pwszFace, int32_t nSize) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    // "MessageSprite".
    const wchar_t *GetScriptClassName() override;
    // A click on a link: the default opens its target when it is an
    // absolute http or https URL (IsOpenableLink); any other target is
    // traced and left alone.
    virtual void OnClickLink(Link *pLink);

    // Style ---------------------------------------------------------------------
    // The text style becomes the message's and the current one; the ruby
    // font becomes the main font at 2/5 of its size.
    void ApplyTextStyle(const KGLTextStyle &style);
    // ApplyTextStyle, then the ruby font (size 0: 2/5 of the main size;
    // null face: the main face) and the link decorations.
    void SetSpriteTextStyle(const KGLSpriteTextStyle &style);
    // That, and the view action.
    void SetMessageStyle(const MessageStyle &style);
    void SetRubyFontStyle(const KGLFontStyle &font);
    KGLFontStyle GetRubyFontStyle();
    void SetViewActionStyle(const ViewActionStyle &view);
    ViewActionStyle GetViewActionStyle();
    // Index 0 to 2; other indexes are ignored (Get answers the normal one).
    void SetLinkDecoration(int nIndex, const KGLTextDecoration &decoration);
    KGLTextDecoration GetLinkDecoration(int nIndex);
    const MessageStyle &GetMessageStyle() const { return m_style; }
    const KGLLetteringContext &GetCurrentContext() const { return m_context; }
    // The prohibition set stays the message's own.
    void SetCurrentContext(const KGLLetteringContext &context);
    const KGLTextDecoration &GetCurrentDecoration() const { return m_decoration; }
    const KGLFontStyle &GetCurrentFontStyle() const { return m_fontStyle; }
    // One field of the current decoration, until the next style.
    void SetBodyColor(uint32_t argb);
    void SetBorderColor(uint32_t argb);
    void SetBorderWidth(int32_t nWidth);
    void SetBorder2Color(uint32_t argb);
    void SetBorder2Width(int32_t nWidth);
    void SetShadowColor(uint32_t argb);
    // The skin whose images and styles the markup uses (null: none).
    void AttachSkin(KGLSkinManager *pSkin);
    KGLSkinManager *GetAttachedSkin() const;

    // The styled-text description of an element: the face text receives the
    // face read, the ruby face text the ruby element's (the main face when
    // it names none).
    static void ReadMessageStyle(KGLSpriteTextStyle &style, KSystem::KString &strFace, KSystem::KString &strRubyFace,
                                 KSystem::KXMLDocument &element);
    // That, and the view action from a child element `action` (every
    // attribute absent from it 0); without one the view action stays.
    static void ReadMessageActionStyle(MessageStyle &style, KSystem::KString &strFace, KSystem::KString &strRubyFace,
                                       KSystem::KXMLDocument &element);

    // Messages ------------------------------------------------------------------
    // Deletes every item and the markup, rewinds the clocks, takes the
    // current context and font from the style and empties the atlas.
    void ClearMessage();
    // Parses the text as XML (malformed parts dropped) and adds it.
    void AddMessage(const wchar_t *pwszMarkup);
    // The text as one text node, no markup.
    void AddMessageText(const wchar_t *pwszText);
    // Keeps a copy of the node in the markup, lays it out and applies the
    // style's vertical box alignment.  The copy is one the markup's XML text
    // reads back as: an element whose tag the XML reader would not read
    // back (":" or "?x" from a malformed tag) gives way to its contents,
    // which it lays out as, and an attribute of such a name is dropped.
    void AddMessageXML(KSystem::KXMLDocument *pNode);
    // An inline image item at the cursor (a new reference to the image);
    // pitch 0: the image's own width and height advance.
    void AddImage(KGLImageObject *pImage, int32_t nPitch, int32_t xOffset, int32_t yOffset);
    // Shows everything at once.
    void FlushMessage();
    bool IsMessagePending();
    // 8.8 fixed point: 256 real time; above 0xFFFF everything shows at the
    // next frame.
    void SetMessageSpeedRatio(uint32_t fxRatio);
    uint32_t GetMessageSpeedRatio() const { return m_fxSpeedRatio; }
    uint32_t GetMessageCharacterCount() const { return m_items.GetLength(); }
    Item *GetItem(uint32_t index) const { return index < m_items.GetLength() ? m_items[index] : nullptr; }
    // How often the line changes among the items from the index on.
    uint32_t CountLineBreaks(uint32_t iFirst);
    // The union of the item images' boxes (inclusive); false without one.
    bool GetCircumscribedRect(KGLSpriteRect *pRect);
    // Every item image blended into a new 32-bit ARGB image the size of the
    // circumscribed rectangle, whose top-left goes to pOrigin: 0, or 1 when
    // there is nothing to render.
    int RenderToImage(KGLImageObject *pImage, KGLPoint *pOrigin);
    // A copy of the markup added since the last clear.
    void GetMarkup(KSystem::KXMLDocument &copy);
    // The content bounds (inclusive); false when nothing was laid out.
    bool GetContentBounds(KGLSpriteRect *pRect) const;
    uint32_t GetMessageEndTime() const { return m_msecEnd; }
    uint32_t GetMessageCursorTime() const { return m_msecCursor; }
    uint32_t GetMessageCurrentTime() const { return m_msecCurrent; }
    int32_t GetBusyCount() const { return m_nBusy; }

    // Glyph atlas -----------------------------------------------------------------
    // Makes (or remakes at another size) the atlas, cleared; 0, or 1 when
    // the image cannot be made (the sprite then has none).
    int EnableGlyphAtlas(int32_t nWidth, int32_t nHeight);
    void ReleaseGlyphAtlas();
    KGLImage *GetGlyphAtlas() const { return m_pAtlas; }

    // Links -----------------------------------------------------------------------
    // The first item's link one of whose rectangles holds the rounded point.
    Link *FindLink(double x, double y);
    Link *GetHoverLink() const { return m_pHoverLink; }
    // Whether the default OnClickLink opens the target: "http://" or
    // "https://" (either case) and a non-empty rest without blanks or
    // control characters.
    static bool IsOpenableLink(const wchar_t *pwszHref);
    // The seam to the shell; answers the previous function.  Tests put their
    // own in place.
    static OpenLinkFunc SetOpenLinkFunc(OpenLinkFunc pfnOpen);
    // The default: the shell's "open" of the URL, in the Windows half.
    static int OpenLinkWithShell(const wchar_t *pwszURL);

    static NSLObject *CreateObject();

    // Phrases nested deeper than this are laid out once, without the retry
    // on a new line: each level of retry doubles the work below it.
    static constexpr int kMaxPhraseRetryDepth = 4;

protected:
    // The state an element with a scope saves and brings back.
    struct SavedState
    {
        KGLLetteringContext context;
        KSystem::KString strFace;
        KGLTextDecoration decoration;
        KGLFontStyle fontStyle;
    };

    // Markup (kglx_sprite_message_markup.cpp): 0, or 2 when the page ran
    // full.
    int LayoutMarkupNode(KSystem::KXMLDocument *pNode);
    int LayoutMarkupChildren(KSystem::KXMLDocument *pNode);
    int LayoutText(const wchar_t *pwszText);
    int LayoutLineFeed();
    int LayoutFont(KSystem::KXMLDocument *pElement);
    int LayoutStyle(KSystem::KXMLDocument *pElement);
    int LayoutPhrase(KSystem::KXMLDocument *pElement);
    int LayoutRuby(KSystem::KXMLDocument *pElement);
    int LayoutLink(KSystem::KXMLDocument *pElement);
    int LayoutSpeed(KSystem::KXMLDocument *pElement);
    int LayoutInlineImage(KSystem::KXMLDocument *pElement);
    void RealignLines(uint32_t iFirst, int nAlignment);
    void SaveState(SavedState &state);
    void RestoreState(const SavedState &state);

    // The items of a letterer's glyphs with images, at the cursor time (each
    // packed into the atlas when there is one); the caller holds the lock.
    void AppendGlyphItems(KGLLetterer &letterer);
    // An item's image over a glyph buffer (null when it cannot be made).
    KGLImageObject *MakeItemImage(KGLImageBuffer *pBuffer);
    // Packs the image into the atlas: a reference to its place there, or the
    // image itself when it does not fit.
    KGLImageObject *PackIntoAtlas(KGLImageObject *pImage);
    // A copy of an item's image for Duplicate: a new reference, or its own
    // pixels when it may lie in the atlas.
    KGLImageObject *CopyItemImage(KGLImageObject *pImage);
    void IncludeInBounds(int64_t x, int64_t y, int64_t w, int64_t h);
    // Points m_pFont at the font of the current font style.
    void CreateFont();
    // The font of the style from the sprite's few recent fonts, made when it
    // is not among them (the current font is never the one replaced): GDI
    // fonts take long to make, and markup switches between a few.
    KGLFont *FontFor(const KGLFontStyle &style);
    // Points the style, the current context and font style at the texts.
    void PointTexts();
    void DeleteItems();
    // InvalidateSprite, which has nothing to do without a parent but take
    // the lock (a system call): layout calls it for every run.
    void InvalidateInParent()
    {
        if (GetParent() != nullptr)
            InvalidateSprite();
    }
    // The vertical part of the box alignment after a message.
    void ApplyBoxAlignment();
    // Moves an item and its link's rectangles.
    static void MoveItem(Item &item, int32_t dx, int32_t dy);
    bool IsVertical() const { return (m_context.flagVertical & KGLLetteringContext::flagVerticalWriting) != 0; }

    KSystem::KPointerArray<Item> m_items;
    bool m_bHasBounds;
    KGLSpriteRect m_rectBounds;
    uint32_t m_msecEnd;
    uint32_t m_msecCursor;
    uint32_t m_msecCurrent;
    uint32_t m_fxSpeedRatio;
    KSystem::KString m_strFace;
    KSystem::KString m_strRubyFace;
    KSystem::KString m_strProhibition;
    MessageStyle m_style;
    KSystem::KSmartReference<KGLSkinManager> m_refSkin;
    KGLLetteringContext m_context;
    KGLTextDecoration m_decoration;
    KSystem::KString m_strCurFace;
    KGLFontStyle m_fontStyle;
    // The font of m_fontStyle, one of m_fonts.
    KGLFont *m_pFont;
    struct CachedFont
    {
        KGLFontStyle style;
        KSystem::KString strFace;
        KGLFont *pFont;
        // Made again on its next use: the font tables may have changed
        // since (set by ClearMessage).
        bool bStale;
    };
    enum : uint32_t
    {
        kCachedFonts = 6,
    };
    CachedFont m_fonts[kCachedFonts];
    uint32_t m_nNextFont;
    KSystem::KXMLDocument m_markup;
    Link *m_pHoverLink;
    KGLImage *m_pAtlas;
    bool m_bOwnsAtlas;
    int32_t m_xAtlas;
    int32_t m_yAtlas;
    int32_t m_hAtlasRow;
    volatile int32_t m_nBusy;
    // Phrases being laid out, nested.
    int m_nPhraseDepth;

    static OpenLinkFunc m_pfnOpenLink;
};

static_assert(sizeof(KGLSpriteMessage::ViewActionStyle) == 28, "the view action is 28 bytes");
static_assert(sizeof(KGLSpriteMessage::MessageStyle) == 320, "the message style is 320 bytes");

} // namespace KovaraGL
