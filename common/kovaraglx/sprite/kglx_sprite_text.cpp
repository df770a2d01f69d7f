/*
 * Shows a text as one prerendered image attached to the base sprite. Changes to the text, face or
 * style are stored under the sprite lock and then followed by RebuildImage, which copies the
 * state, renders with the lock released and swaps the new image in under the lock. Duplicate and
 * LoadObject reach the same path. The style holds only a pointer to its face name, whose
 * characters live in m_strFace, so PointFace has to follow each change of either one.
 */
#include "common/kovaraglx/sprite/kglx_sprite_text.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_letterer.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteText, KovaraGL::KGLSprite)

namespace {

// Tests the lower bound first: with bounds 0 and 8, -3 gives 0, 12 gives 8 and 5 stays 5.
int32_t ClampInt(int32_t v, int32_t nMin, int32_t nMax)
{
    return v < nMin ? nMin : v > nMax ? nMax : v;
}

} // namespace

NSLObject *KGLSpriteText::CreateObject()
{
    return new KGLSpriteText;
}

KGLSpriteText::KGLSpriteText() : m_pTextImage(nullptr), m_bOwnsImage(false), m_ptTextOrigin(0, 0)
{
    m_strFace = m_style.font.face;
    PointFace();
    ModifyFlags(flagHitTransparent, 0);
}

// Copies the sprite part only; text and style start at their defaults, and Duplicate fills them
// in.
KGLSpriteText::KGLSpriteText(const KGLSpriteText &sprite)
    : KGLSprite(sprite), m_pTextImage(nullptr), m_bOwnsImage(false), m_ptTextOrigin(0, 0)
{
    // The sprite copy shows the source's image until the copy renders its
    // own.
    AttachImage(nullptr, nullptr);
    m_strFace = m_style.font.face;
    PointFace();
    ModifyFlags(flagHitTransparent, 0);
}

// The image is detached before it is deleted, so the base sprite does not keep a pointer to freed
// memory while its own destructor runs.
KGLSpriteText::~KGLSpriteText()
{
    DetachSyncTimeout(100);
    AttachImage(nullptr, nullptr);
    if (m_bOwnsImage)
        delete m_pTextImage;
    m_pTextImage = nullptr;
}

// Assigning to m_strFace can move its characters, which would leave the style with a stale
// pointer. Call with the sprite lock held once the object is shared.
void KGLSpriteText::PointFace()
{
    m_style.font.face = m_strFace.GetTerminatedText();
}

KGLObject *KGLSpriteText::Duplicate()
{
    KGLSpriteText *pCopy = new KGLSpriteText(*this);
    if (pCopy == nullptr)
        return nullptr;
    TextStyle style;
    KSystem::KString strFace;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        // Written directly rather than through SetText, so that the copy renders just once, in
        // SetTextStyle below.
        pCopy->m_strText = m_strText;
        style = m_style;
        strFace = m_strFace;
    }
    // The copied style still points at the source's face text, which may change once the lock is
    // released; the local string stays valid through the call.
    style.font.face = strFace.GetTerminatedText();
    pCopy->SetTextStyle(style);
    return pCopy;
}

void KGLSpriteText::SetTextStyle(const TextStyle &style)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        // The face may be this sprite's own text.
        const KSystem::KString strFace(style.font.face != nullptr ? style.font.face : L"");
        m_style = style;
        m_strFace = strFace;
        PointFace();
    }
    RebuildImage();
}

KSystem::KString KGLSpriteText::GetText()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return m_strText;
}

void KGLSpriteText::SetText(const wchar_t *pwszText)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        m_strText = pwszText != nullptr ? pwszText : L"";
    }
    RebuildImage();
}

void KGLSpriteText::SetTextFont(const wchar_t *pwszFace, int32_t nSize)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        // A size of 0 keeps the current size, while a null face becomes an empty list before it is
        // resolved.
        if (nSize != 0)
            m_style.font.size = nSize;
        m_strFace = pwszFace != nullptr ? pwszFace : L"";
        kglResolveFaceList(m_strFace);
        PointFace();
    }
    RebuildImage();
}

bool KGLSpriteText::GetSpriteRect(KGLSpriteRect *pRect)
{
    return KGLSprite::GetSpriteRect(pRect);
}

void KGLSpriteText::ReadTextStyle(TextStyle &style, KSystem::KString &strFace, KSystem::KXMLDocument &element)
{
    kglReadTextStyle(style, strFace, element);
}

// Returns a new image that the caller must delete, or null for null or empty text or when a step
// fails; the origin is then (0, 0).
KGLImage *KGLSpriteText::RenderTextImage(const TextStyle &style, const wchar_t *pwszText, KGLPoint *pOrigin)
{
    if (pOrigin != nullptr)
        *pOrigin = KGLPoint(0, 0);
    if (pwszText == nullptr || *pwszText == 0)
        return nullptr;
    KGLFont font;
    if (font.CreateFont(style.font) != 0)
        return nullptr;
    KGLLetteringContext context = style.context;
    // Layout starts at the top left of the writable rectangle, whatever cursor the style carries.
    context.ptCursor = KGLPoint(context.rectWritable.left, context.rectWritable.top);
    KGLLetterer letterer;
    letterer.Layout(&font, context, pwszText);
    // Borders and shadow are made on the whole text image.
    if (letterer.Combine() != 0)
        return nullptr;
    letterer.DecorateRange(style.decoration, 0, -1);
    // After Combine the first glyph carries the picture of the whole text. Its pixels are copied
    // into a separate image because the letterer ends with this call.
    const KGLLetterer::Glyph &glyph = letterer.GetGlyph(0);
    KGLImageBuffer *pCombined = glyph.pImage;
    if (pCombined == nullptr)
        return nullptr;
    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr)
        return nullptr;
    bool bMade = false;
    if (pImage->CreateImage(pCombined->width + 1, pCombined->height + 1, pCombined->format, pCombined->depth,
                            bufferOnMemory, 1, 0) == 0)
    {
        ScopedImageLock lock(pImage, lockWrite);
        bMade = lock.IsLocked() && kglCopyImageBuffer(lock.Buffer(), pCombined, 0, 0, nullptr) == 0;
    }
    if (!bMade)
    {
        delete pImage;
        return nullptr;
    }
    // The cell's position plus the picture's offset within it: a cell at x 10 with an offset of -2
    // gives an origin x of 8.
    if (pOrigin != nullptr)
        *pOrigin = KGLPoint(glyph.xCell + glyph.xImage, glyph.yCell + glyph.yImage);
    return pImage;
}

// The rectangle's right and bottom edges are inclusive, hence the + 1. For left 0, right 99 and a
// width of 40, 60 pixels are spare: right alignment shifts by 60, centering by 30. An image wider
// than the rectangle gives a negative shift, so a width of 120 centers at -10.
void KGLSpriteText::GetBoxAlignShift(const TextStyle &style, double w, double h, double *pdx, double *pdy)
{
    const KGLRect &rect = style.context.rectWritable;
    const double xSpare = (double)rect.right - rect.left - w + 1;
    const double ySpare = (double)rect.bottom - rect.top - h + 1;
    double dx = 0;
    double dy = 0;
    switch (style.boxAlign & TextStyle::alignBoxHorzMask)
    {
    case TextStyle::alignBoxRight:
        dx = xSpare;
        break;
    case TextStyle::alignBoxCenter:
        dx = xSpare / 2;
        break;
    default:
        break;
    }
    switch (style.boxAlign & TextStyle::alignBoxVertMask)
    {
    case TextStyle::alignBoxBottom:
        dy = ySpare;
        break;
    case TextStyle::alignBoxVCenter:
        dy = ySpare / 2;
        break;
    default:
        break;
    }
    if (pdx != nullptr)
        *pdx = dx;
    if (pdy != nullptr)
        *pdy = dy;
}

// Must be called without relying on the lock being kept, since rendering works on local copies
// outside it. If rendering fails, the old image is still dropped and the sprite shows none.
void KGLSpriteText::RebuildImage()
{
    KSystem::KString strText;
    KSystem::KString strFace;
    TextStyle style;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        strText = m_strText;
        if (strText.GetLength() == 0)
        {
            // The previous image object stays owned until it is replaced.
            AttachImage(nullptr, nullptr);
            InvalidateSprite();
            return;
        }
        strFace = m_strFace;
        style = m_style;
    }
    style.font.face = strFace.GetTerminatedText();

    // Rendering, outside the lock.
    KGLPoint origin(0, 0);
    KGLImage *pImage = RenderTextImage(style, strText.GetTerminatedText(), &origin);

    KGLX_HOLD_SPRITE_LOCK(this);
    // Detach first, then delete: the base sprite must not refer to the old image when it goes.
    AttachImage(nullptr, nullptr);
    if (m_bOwnsImage)
        delete m_pTextImage;
    m_pTextImage = pImage;
    m_bOwnsImage = pImage != nullptr;
    if (pImage != nullptr)
    {
        m_ptTextOrigin = origin;
        AttachImage(pImage, nullptr);
        double dx = 0;
        double dy = 0;
        GetBoxAlignShift(style, pImage->GetWidth(), pImage->GetHeight(), &dx, &dy);
        // The center is the negated sum of text origin and alignment shift: origin x 8 and shift
        // 30 give -38.
        SetCenter(-(double)origin.x - dx, -(double)origin.y - dy);
    }
    InvalidateSprite();
}

// The order is sprite body, style, face, text, and LoadObject has to read it in the same order. An
// error from the sprite body is passed on as it is; later failures give 1.
int KGLSpriteText::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_style.Write(*pStream) != 0 || SavedBody::WriteText(pStream, m_strFace) != 0 ||
        SavedBody::WriteText(pStream, m_strText) != 0)
        return 1;
    return 0;
}

int KGLSpriteText::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    if (KGLSprite::LoadObject(pStream) != 0)
        return 1;
    // Reading into locals leaves the current text and style untouched when a read fails, though
    // the sprite part has been loaded by then.
    TextStyle style;
    KSystem::KString strFace;
    KSystem::KString strText;
    if (style.Read(*pStream) != 0 || pStream->ReadString(strFace) != 0 || pStream->ReadString(strText) != 0)
        return 1;
    // The prohibition text is set to the default here, whatever the saved style had.
    style.context.strProhibition = KGLLetteringContext::m_pwszDefaultProhibition;
    // A damaged body must not ask for fonts or borders beyond what the
    // descriptions allow: their cost grows with them.
    style.font.size = ClampInt(style.font.size, kglMinTextFontSize, kglMaxTextFontSize);
    style.decoration.widthBorder = ClampInt(style.decoration.widthBorder, 0, kglMaxTextBorderWidth);
    style.decoration.widthBorder2 = ClampInt(style.decoration.widthBorder2, 0, kglMaxTextBorderWidth);
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        m_style = style;
        m_strFace = strFace;
        m_strText = strText;
        PointFace();
    }
    RebuildImage();
    return 0;
}

} // namespace KovaraGL
