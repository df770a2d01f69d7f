// The formed sprite: hosting a basic form or a skin page in the sprite tree.
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "common/kovaraglx/sprite/kglx_image_rect_ref.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"

#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFormed, KovaraGL::KGLSprite)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFormFramed, KovaraGL::KGLSpriteFormed)

namespace {

typedef KGLBasicForm::Point Point;

// Invalidation of a form sprite reaches this far around the form, so that
// items moved outside it still get redrawn.
const int64_t kFormSlack = 4096;

// Sums of edges and margins are formed in 64 bits and brought back here, so an edge past the
// 32-bit range stops at the limit instead of wrapping: INT32_MAX + 10 gives INT32_MAX.
int32_t ClampToInt32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : (int32_t)v);
}

// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3); not a number gives 0. The limits are
// tested before lround because its result is unspecified when it does not fit a long, which may
// have only 32 bits.
int32_t RoundToInt(float v)
{
    if (!(v == v))
        return 0;
    // 2147483647 has no exact float and becomes 2147483648, so this catches every value too large
    // for int32_t; the next float down, 2147483520, still converts.
    if (v >= 2147483647.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return (int32_t)std::lround(v);
}

// One level of an item's placement: the point about the item's centre,
// zoomed, rotated and moved to its position, in single precision.
Point MapThroughItem(const KGLBasicForm::Item *pItem, const Point &p)
{
    const Point &c = pItem->GetCenter();
    const Point &z = pItem->GetZoom();
    const Point &t = pItem->GetPosition();
    // Rotation is in degrees. With centre (50, 0), zoom 2, rotation 90 and position (100, 100),
    // the point (60, 0) becomes (20, 0) after centring and zooming, turns to (0, 20) and lands on
    // (100, 120). The zoom must precede the rotation, as it follows the item's own axes.
    const float theta = pItem->GetRotation() * 3.14159265358979323846f / 180.0f;
    const float cs = std::cos(theta), sn = std::sin(theta);
    const float x = z.x * (p.x - c.x), y = z.y * (p.y - c.y);
    Point out;
    out.x = cs * x - sn * y + t.x;
    out.y = sn * x + cs * y + t.y;
    return out;
}

// The pointer button of the flags: bits 16 to 23, 1 and 2 kept, anything
// else the left button.
int32_t ButtonOfFlags(uint64_t nFlags)
{
    // 0x00020000 gives 2, while 0x00030000 gives 0. The mask drops the bits from 24 up, so they
    // cannot disturb a known button.
    const uint32_t n = (uint32_t)(nFlags >> 16) & 0xFF;
    return n == 1 || n == 2 ? (int32_t)n : 0;
}

} // namespace

// The new sprite has no form, skin or parser; of these LoadObject restores only the skin, so the
// form has to be set separately.
NSLObject *KGLSpriteFormed::CreateObject()
{
    return static_cast<KGLObject *>(new KGLSpriteFormed);
}

KGLSpriteFormed::KGLSpriteFormed() : m_pForm(nullptr), m_bOwnForm(0) {}

// A copy shares the source's skin but gets neither form nor parser. A form belongs to one sprite,
// its host and deleter; copying the pointer with its ownership would delete the form twice.
KGLSpriteFormed::KGLSpriteFormed(const KGLSpriteFormed &sprite)
    : KGLSprite(sprite), m_refSkin(sprite.m_refSkin.Get()), m_pForm(nullptr), m_bOwnForm(0)
{}

KGLSpriteFormed::~KGLSpriteFormed()
{
    // The detach call comes first, while the form and the draw list are still whole. The list is
    // then emptied ahead of the form it was filled from, and m_pForm is null before the delete, so
    // code run by the form's destructor finds no form here.
    DetachSyncTimeout(100);
    m_drawList.Clear();
    KGLBasicForm *pForm = m_pForm;
    m_pForm = nullptr;
    if (pForm != nullptr && m_bOwnForm != 0)
        delete pForm;
    m_bOwnForm = 0;
    m_refParser.ReleaseReference();
    m_refSkin.ReleaseReference();
}

KGLObject *KGLSpriteFormed::Duplicate()
{
    return new KGLSpriteFormed(*this);
}

// Links ------------------------------------------------------------------------------

void KGLSpriteFormed::SetSkinManager(KGLSkinManager *pSkin)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_refSkin = pSkin;
}

KGLSkinManager *KGLSpriteFormed::GetSkinManager() const
{
    return m_refSkin.Get();
}

// Does not reach a form already set, which has a parser link of its own (see CreateFrame).
void KGLSpriteFormed::SetParser(KGLBasicFormParser *pParser)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_refParser = pParser;
}

KGLBasicFormParser *KGLSpriteFormed::GetParser() const
{
    return m_refParser.Get();
}

// Takes ownership: the sprite deletes the form when another form or null replaces it, and in its
// destructor, so the caller passes one made with new and does not delete it. Passing the current
// form again frees nothing and only renews the host link and the centre, which picks up a changed
// form rectangle.
void KGLSpriteFormed::SetForm(KGLBasicForm *pForm)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (pForm != m_pForm)
    {
        m_drawList.Clear();
        KGLBasicForm *pOld = m_pForm;
        m_pForm = nullptr;
        if (pOld != nullptr && m_bOwnForm != 0)
            delete pOld;
        m_pForm = pForm;
        m_bOwnForm = pForm != nullptr ? 1 : 0;
    }
    if (pForm == nullptr)
        return;
    pForm->SetHostSprite(this);
    // The centre is the negated corner of the form rectangle: a form that starts at x = -10 gets a
    // centre of 10.
    const KGLImageRect &rect = pForm->GetFormRect();
    // SetCenter invalidates before and after when the centre changes.
    SetCenter(-(double)rect.x, -(double)rect.y);
}

// SetForm takes the sprite lock again inside this hold, so the lock must allow nesting on one
// thread. The same goes for other methods here that call each other while holding it.
void KGLSpriteFormed::Reset()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_refSkin.ReleaseReference();
    DetachAllChildren();
    m_refParser.ReleaseReference();
    SetForm(nullptr);
}

void KGLSpriteFormed::CollectFormDrawImages(KGLDrawImageParamList &list)
{
    if (m_pForm != nullptr)
        m_pForm->Draw(list);
}

// No form, a null ID and an unknown ID all give null, which the by-ID methods below take as "not a
// form item". The pointer is good only while the form stays set, so they use it under the sprite
// lock.
KGLBasicForm::Item *KGLSpriteFormed::FindFormItem(const wchar_t *pwszID)
{
    return m_pForm != nullptr && pwszID != nullptr ? m_pForm->FindItem(pwszID) : nullptr;
}

// The result is in the coordinates of the outermost form. An item of 100 by 50 with its rectangle
// and centre at (0, 0), placed at (10, 20) without zoom or rotation, spans 10 to 109 and 20 to 69,
// and so gives 9, 19, 110, 70.
KGLSpriteRect KGLSpriteFormed::ItemBoundingRect(KGLBasicForm::Item *pItem)
{
    const KGLImageRect &r = pItem->GetRect();
    const float x0 = (float)r.x, y0 = (float)r.y;
    const float x1 = (float)((int64_t)r.x + r.w - 1), y1 = (float)((int64_t)r.y + r.h - 1);
    // All four corners are mapped, since a rotation can make any of them the outermost one.
    Point corners[4] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (Point &p : corners)
    {
        // Through the item, then through every sub-form item above it,
        // innermost first.  Forms nest a bounded depth; the count guards a
        // broken chain all the same.
        const KGLBasicForm::Item *pLevel = pItem;
        for (int nDepth = 0; pLevel != nullptr && nDepth < 64; ++nDepth)
        {
            p = MapThroughItem(pLevel, p);
            KGLBasicForm *pForm = pLevel->GetForm();
            pLevel = pForm != nullptr ? pForm->GetParentItem() : nullptr;
        }
    }
    float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for (const Point &p : corners)
    {
        minX = std::fmin(minX, p.x);
        maxX = std::fmax(maxX, p.x);
        minY = std::fmin(minY, p.y);
        maxY = std::fmax(maxY, p.y);
    }
    // Rounding moves an edge by at most half a pixel, so the margin of one keeps the box outside
    // the mapped corners.
    return KGLSpriteRect{RoundToInt(minX - 1), RoundToInt(minY - 1), RoundToInt(maxX + 1), RoundToInt(maxY + 1)};
}

// Frame, drawing and geometry ---------------------------------------------------------------

void KGLSpriteFormed::UpdateFrame(uint32_t nElapsed)
{
    KGLSprite::UpdateFrame(nElapsed);
    if (m_pForm == nullptr)
        return;
    // The redraw flag is read after Advance, so a change made in this step is passed on at once.
    // m_pForm is tested again in case code run by Advance has removed the form.
    m_pForm->Advance(nElapsed);
    if (m_pForm != nullptr && m_pForm->NeedsRedraw())
    {
        m_pForm->ClearRedraw();
        InvalidateRect(nullptr);
    }
}

// Rebuilds the list that PaintChildren and CollectChildDrawImageParams draw from, so a change in
// the form shows only after the next call. A hidden sprite, or one with a transparency of 256 or
// more, is left with no form images.
void KGLSpriteFormed::PostUpdateFrame()
{
    KGLSprite::PostUpdateFrame();
    m_drawList.Clear();
    if (m_visible != 0 && m_param.nTransparency < 256)
        CollectFormDrawImages(m_drawList);
}

void KGLSpriteFormed::InvalidateRect(const KGLSpriteRect *pRect)
{
    if (m_pForm == nullptr)
    {
        KGLSprite::InvalidateRect(pRect);
        return;
    }
    // Items may draw anywhere: any change redraws the whole sprite.
    if (m_dirtyState == 2)
        return;
    // State 2 stands for a redraw of the whole sprite already asked for, and stops repeated calls
    // from climbing the tree again. A sprite with its own buffer invalidates itself; one without
    // is painted as part of its parent, so the request goes there.
    KGLX_HOLD_SPRITE_LOCK(this);
    m_dirtyState = 2;
    if (GetBuffer() != nullptr)
        InvalidateSprite();
    else if (KGLSprite *pParent = GetParent())
        pParent->InvalidateRect(nullptr);
}

// The form is painted after the child sprites and therefore lies over them.
void KGLSpriteFormed::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    KGLSprite::PaintChildren(pContext, pView, nView);
    if (pContext != nullptr && !m_drawList.IsEmpty())
        m_drawList.Paint(pContext);
}

void KGLSpriteFormed::CollectChildDrawImageParams(KGLDrawImageParamList *pList, View3D *pView, int nView)
{
    KGLSprite::CollectChildDrawImageParams(pList, pView, nView);
    if (pList == nullptr)
        return;
    // Entry i of the three arrays describes one image: its parameters, the image and its clip. The
    // order matches PaintChildren, with the base class's entries first.
    const uint32_t nCount = m_drawList.GetCount();
    for (uint32_t i = 0; i < nCount; ++i)
        pList->AddDrawImage(m_drawList.GetEntries()[i], m_drawList.GetImages()[i], &m_drawList.GetClips()[i]);
}

// The base class answers without a form, or when the sprite has its own buffer. Otherwise the form
// rectangle is widened by the slack: x = 0 and w = 800 give -4096 to 4895, the right edge being
// inclusive. When LocalRectToParent fails, *pRect is left alone; pRect may be null for a mere
// test.
bool KGLSpriteFormed::GetSpriteRect(KGLSpriteRect *pRect)
{
    if (m_pForm == nullptr || GetBuffer() != nullptr)
        return KGLSprite::GetSpriteRect(pRect);
    const KGLImageRect &form = m_pForm->GetFormRect();
    KGLSpriteRect rect{ClampToInt32((int64_t)form.x - kFormSlack), ClampToInt32((int64_t)form.y - kFormSlack),
                       ClampToInt32((int64_t)form.x + form.w - 1 + kFormSlack),
                       ClampToInt32((int64_t)form.y + form.h - 1 + kFormSlack)};
    if (!LocalRectToParent(rect))
        return false;
    if (pRect != nullptr)
        *pRect = rect;
    return true;
}

// The form is asked only about points the base class turned down. It takes the sprite's
// coordinates as they are, cut to single precision.
bool KGLSpriteFormed::IsHitPoint(double x, double y)
{
    if (KGLSprite::IsHitPoint(x, y))
        return true;
    if (m_pForm == nullptr)
        return false;
    Point point;
    point.x = (float)x;
    point.y = (float)y;
    return m_pForm->IsHitAt(point);
}

// By ID --------------------------------------------------------------------------------------

bool KGLSpriteFormed::IsSpriteVisible(const wchar_t *pwszID)
{
    // Form items come before child sprites: an ID found in the form is answered by the item, and
    // the base class is asked only when there is none. The getters below keep to this order.
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
        return pItem->IsVisible();
    return KGLSprite::IsSpriteVisible(pwszID);
}

// Unlike the getter, this goes on to the base class even after an item was found, so both receive
// the new state. The item is invalidated after the change, so that the redraw sees it.
// SetSpriteTransparency works the same way.
void KGLSpriteFormed::SetSpriteVisible(const wchar_t *pwszID, bool bVisible)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
    {
        pItem->SetVisible(bVisible);
        pItem->Invalidate();
    }
    KGLSprite::SetSpriteVisible(pwszID, bVisible);
}

int32_t KGLSpriteFormed::GetSpriteTransparency(const wchar_t *pwszID)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
        return (int32_t)pItem->GetTransparency();
    return KGLSprite::GetSpriteTransparency(pwszID);
}

void KGLSpriteFormed::SetSpriteTransparency(const wchar_t *pwszID, int32_t nTransparency)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
    {
        pItem->SetTransparency((uint32_t)nTransparency);
        pItem->Invalidate();
    }
    KGLSprite::SetSpriteTransparency(pwszID, nTransparency);
}

// An item's rectangle includes its zoom, its rotation and the placement of the forms around it.
void KGLSpriteFormed::GetSpriteRectangle(const wchar_t *pwszID, KGLSpriteRect *pRect)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
    {
        if (pRect != nullptr)
            *pRect = ItemBoundingRect(pItem);
        return;
    }
    KGLSprite::GetSpriteRectangle(pwszID, pRect);
}

// Only an item that hosts a sprite has text here; an ID that names another kind of item falls
// through to the base class. A host without a sprite gives an empty string.
KSystem::KString KGLSpriteFormed::GetSpriteText(const wchar_t *pwszID)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (auto *pHost = KSystem::TypedCast<KGLBasicForm::Sprite>(FindFormItem(pwszID)))
        return pHost->GetSprite() != nullptr ? pHost->GetSprite()->GetText() : KSystem::KString();
    return KGLSprite::GetSpriteText(pwszID);
}

// Ends at the host item, even an empty one, where the text is dropped. SetSpriteTextFont follows
// the same rule.
void KGLSpriteFormed::SetSpriteText(const wchar_t *pwszID, const wchar_t *pwszText)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (auto *pHost = KSystem::TypedCast<KGLBasicForm::Sprite>(FindFormItem(pwszID)))
    {
        if (pHost->GetSprite() != nullptr)
            pHost->GetSprite()->SetText(pwszText);
        return;
    }
    KGLSprite::SetSpriteText(pwszID, pwszText);
}

void KGLSpriteFormed::SetSpriteTextFont(const wchar_t *pwszID, const wchar_t *pwszFace, int32_t nSize)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (auto *pHost = KSystem::TypedCast<KGLBasicForm::Sprite>(FindFormItem(pwszID)))
    {
        if (pHost->GetSprite() != nullptr)
            pHost->GetSprite()->SetTextFont(pwszFace, nSize);
        return;
    }
    KGLSprite::SetSpriteTextFont(pwszID, pwszFace, nSize);
}

// There are three routes. A selector item picks an image by name, an image item takes one from the
// parser, and when the ID names no form item, a child sprite gets one from the skin. An item that
// neither of the first two serves ends the call unchanged, without a look at the child sprites.
void KGLSpriteFormed::SetSpriteImage(const wchar_t *pwszID, const wchar_t *pwszImageName)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
    {
        auto *pSelector = KSystem::TypedCast<KGLBasicForm::ImageSelector>(pItem);
        if (pSelector != nullptr && pSelector->SelectImageByName(pwszImageName, nullptr, 0))
            return;
        // Also reached by a selector that did not accept the name; it still gets the parser's
        // image if it is an Image as well.
        auto *pImage = KSystem::TypedCast<KGLBasicForm::Image>(pItem);
        KGLBasicFormParser *pParser = m_refParser.Get();
        if (pImage != nullptr && pParser != nullptr)
        {
            pImage->SetImage(pParser->GetImage(pwszImageName, nullptr));
            pImage->Invalidate();
        }
        return;
    }
    KGLSkinManager *pSkin = m_refSkin.Get();
    KGLSprite *pChild = FindSpriteByID(pwszID);
    if (pSkin == nullptr || pChild == nullptr || pwszImageName == nullptr)
        return;
    KGLImageRectRef ref;
    // A result of 0 is not enough on its own: the reference must also hold an image before the
    // child sprite is given it.
    if (pSkin->GetImageReference(ref, pwszImageName) == 0 && ref.pImage != nullptr)
        pChild->AttachAnimation(ref.pImage, ref.pRect);
}

bool KGLSpriteFormed::IsSpriteEnabled(const wchar_t *pwszID)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
        return !pItem->IsDisabled();
    return KGLSprite::IsSpriteEnabled(pwszID);
}

// Items keep the opposite flag, hence the negation. The base class is called in either case.
void KGLSpriteFormed::SetSpriteEnable(const wchar_t *pwszID, bool bEnable)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
        pItem->SetDisabled(!bEnable);
    KGLSprite::SetSpriteEnable(pwszID, bEnable);
}

// An item has a single value, so nDir matters only when the base class answers.
int32_t KGLSpriteFormed::GetSpriteScrollPos(const wchar_t *pwszID, int nDir)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
        return pItem->GetValue();
    return KGLSprite::GetSpriteScrollPos(pwszID, nDir);
}

// The item gets a position of at least 0 (-5 becomes 0), while the base class gets nPos as it
// came. The position is not compared with the range here. SetSpriteScrollRange treats a negative
// range likewise.
void KGLSpriteFormed::SetSpriteScrollPos(const wchar_t *pwszID, int32_t nPos, int nDir)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
        pItem->SetValue(nPos < 0 ? 0 : nPos);
    KGLSprite::SetSpriteScrollPos(pwszID, nPos, nDir);
}

int32_t KGLSpriteFormed::GetSpriteScrollRange(const wchar_t *pwszID, int nDir)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
        return pItem->GetRange();
    return KGLSprite::GetSpriteScrollRange(pwszID, nDir);
}

void KGLSpriteFormed::SetSpriteScrollRange(const wchar_t *pwszID, int32_t nRange, int nDir)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLBasicForm::Item *pItem = FindFormItem(pwszID))
        pItem->SetRange(nRange < 0 ? 0 : nRange);
    KGLSprite::SetSpriteScrollRange(pwszID, nRange, nDir);
}

bool KGLSpriteFormed::IsSpriteButtonChecked(const wchar_t *pwszID)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (auto *pButton = KSystem::TypedCast<KGLBasicForm::Button>(FindFormItem(pwszID)))
        return pButton->IsChecked();
    return KGLSprite::IsSpriteButtonChecked(pwszID);
}

// Ends at the button item, in contrast to SetSpriteEnable, so the base class is not told when the
// form has such a button.
void KGLSpriteFormed::CheckSpriteButton(const wchar_t *pwszID, bool bCheck)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (auto *pButton = KSystem::TypedCast<KGLBasicForm::Button>(FindFormItem(pwszID)))
    {
        pButton->SetChecked(bCheck);
        return;
    }
    KGLSprite::CheckSpriteButton(pwszID, bCheck);
}

// Pointer -----------------------------------------------------------------------------------

bool KGLSpriteFormed::OnMouseMove(double x, double y, uint64_t nFlags)
{
    // HitItemAt finds the item under the point and gives the point in that item's terms through
    // local, which is what the item handlers take. Any item hit consumes the move; the other
    // pointer handlers let the item decide by its return value.
    if (m_pForm != nullptr)
    {
        Point point, local = {0, 0};
        point.x = (float)x;
        point.y = (float)y;
        if (KGLBasicForm::Item *pItem = m_pForm->HitItemAt(&local, point))
        {
            pItem->OnMouseHover(local);
            InvalidateRect(nullptr);
            return true;
        }
    }
    return KGLSprite::OnMouseMove(x, y, nFlags);
}

void KGLSpriteFormed::OnMouseLeave(uint64_t nFlags)
{
    // The hovered item leaves and the form forgets it.
    if (m_pForm != nullptr)
        m_pForm->OnMouseLeave();
    KGLSprite::OnMouseLeave(nFlags);
}

// The item gets the distance in units of 256: a delta of 128 arrives as 0.5, one of -512 as -2.
// The base class gets the original delta.
bool KGLSpriteFormed::OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags)
{
    if (m_pForm != nullptr)
    {
        Point point, local = {0, 0};
        point.x = (float)x;
        point.y = (float)y;
        KGLBasicForm::Item *pItem = m_pForm->HitItemAt(&local, point);
        if (pItem != nullptr && pItem->OnMouseWheel(local, (float)nDelta / 256.0f))
            return true;
    }
    return KGLSprite::OnMouseWheel(nDelta, x, y, nFlags);
}

// A press on an item that returns false still reaches the base class, in sprite coordinates and
// with the full flags word.
bool KGLSpriteFormed::OnButtonDown(double x, double y, uint64_t nFlags)
{
    if (m_pForm != nullptr)
    {
        Point point, local = {0, 0};
        point.x = (float)x;
        point.y = (float)y;
        KGLBasicForm::Item *pItem = m_pForm->HitItemAt(&local, point);
        if (pItem != nullptr && pItem->OnButtonDown(local, ButtonOfFlags(nFlags)))
            return true;
    }
    return KGLSprite::OnButtonDown(x, y, nFlags);
}

// The item is looked up afresh at the release point, so it need not be the one that took the
// press.
bool KGLSpriteFormed::OnButtonUp(double x, double y, uint64_t nFlags)
{
    if (m_pForm != nullptr)
    {
        Point point, local = {0, 0};
        point.x = (float)x;
        point.y = (float)y;
        KGLBasicForm::Item *pItem = m_pForm->HitItemAt(&local, point);
        if (pItem != nullptr && pItem->OnButtonUp(local, ButtonOfFlags(nFlags)))
            return true;
    }
    return KGLSprite::OnButtonUp(x, y, nFlags);
}

// Saving ---------------------------------------------------------------------------------------

int KGLSpriteFormed::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    // The skin by the name the current mapper gives it; the form, the
    // parser and the draw list are not saved.
    const wchar_t *pwszName = nullptr;
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    if (KGLSkinManager *pSkin = m_refSkin.Get(); pMapper != nullptr && pSkin != nullptr)
        pwszName = pMapper->FindName(pSkin);
    // Without a skin, a mapper or a name an empty text is written, so the field is present in
    // either case and LoadObject can read it unconditionally.
    return SavedBody::WriteText(pStream, KSystem::KString(pwszName != nullptr ? pwszName : L""));
}

int KGLSpriteFormed::LoadObject(KSystem::KFileInterface *pStream)
{
    // The base part comes first, as SaveObject wrote it. If the skin name cannot be read, the
    // result is 1 with the base part already loaded and the skin link unchanged.
    if (pStream == nullptr || KGLSprite::LoadObject(pStream) != 0)
        return 1;
    KSystem::KString strSkin;
    if (pStream->ReadString(strSkin) != 0)
        return 1;
    // A name that leads to no skin manager is not an error: the link becomes null and the result
    // is still 0. The mapper must be current before the call, because the name is not kept for a
    // later attempt.
    KGLSkinManager *pSkin = nullptr;
    if (KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent())
        pSkin = KSystem::TypedCast<KGLSkinManager>(pMapper->FindObject(strSkin.GetTerminatedText()));
    KGLX_HOLD_SPRITE_LOCK(this);
    m_refSkin = pSkin;
    return 0;
}

// The framed sprite -----------------------------------------------------------------------------

NSLObject *KGLSpriteFormFramed::CreateObject()
{
    return static_cast<KGLObject *>(new KGLSpriteFormFramed);
}

KGLSpriteFormFramed::KGLSpriteFormFramed()
    : m_bBuffered(false), m_pCaptionImage(nullptr), m_bOwnCaptionImage(0), m_ptCaption{0, 0}, m_pFrameItem(nullptr),
      m_pClientFormItem(nullptr), m_pClientSpriteItem(nullptr)
{}

// The copy builds a frame and a caption image of its own. The client form and client sprite are
// not carried over; GetClientForm and GetClientSprite make new ones on request.
KGLSpriteFormFramed::KGLSpriteFormFramed(const KGLSpriteFormFramed &sprite)
    : KGLSpriteFormed(sprite), m_bBuffered(false), m_pCaptionImage(nullptr), m_bOwnCaptionImage(0), m_ptCaption{0, 0},
      m_pFrameItem(nullptr), m_pClientFormItem(nullptr), m_pClientSpriteItem(nullptr)
{
    // Parser and style must be in place before CreateFrame, which reads both. The texts go along
    // because the pointers in the source's style lead into the source sprite; StoreStyle aims the
    // copy's at its own strings.
    m_refParser = sprite.m_refParser.Get();
    StoreStyle(sprite.m_style, &sprite.m_texts);
    if (sprite.m_pFrameItem != nullptr)
    {
        KSystem::KString strCaption(sprite.m_strCaption);
        CreateFrame(strCaption.GetTerminatedText(), sprite.m_sizeClient, sprite.m_bBuffered);
    }
}

KGLSpriteFormFramed::~KGLSpriteFormFramed()
{
    // DestroyFrame returns early when there is neither frame nor form, yet a caption set without a
    // frame has an image too, hence the separate DeleteCaptionImage. After a full DestroyFrame it
    // finds nothing left to delete.
    DetachSyncTimeout(100);
    DestroyFrame();
    DeleteCaptionImage();
}

// The style filled here points into texts, so texts must outlive its use. A missing margin
// attribute counts as 0, and without a parser the image set stays null.
void KGLSpriteFormFramed::ReadFrameStyle(KGLBasicFormParser *pParser, FrameStyle &style, FaceTexts &texts,
                                         KSystem::KXMLDocument &element)
{
    KGLSpriteMessage::ReadMessageStyle(style.textStyle, texts.strFace, texts.strRubyFace, element);
    style.pImageSet = nullptr;
    if (pParser != nullptr)
    {
        if (KSystem::KString *pSet = element.GetAttribute(L"imgset"))
            style.pImageSet = pParser->FindImageSet(pSet->GetTerminatedText());
    }
    auto attr = [&](const wchar_t *pwszName) { return ClampToInt32(element.GetAttrInteger(pwszName, 0)); };
    style.inner = Margins{attr(L"inner_margin_left"), attr(L"inner_margin_top"), attr(L"inner_margin_right"),
                          attr(L"inner_margin_bottom")};
    style.back = Margins{attr(L"back_margin_left"), attr(L"back_margin_top"), attr(L"back_margin_right"),
                         attr(L"back_margin_bottom")};
    style.caption = Margins{attr(L"caption_left"), attr(L"caption_top"), attr(L"caption_right"), 0};
    const wchar_t *pwszProhibition = style.textStyle.textStyle.context.strProhibition;
    texts.strProhibition = pwszProhibition != nullptr ? pwszProhibition : L"";
}

void KGLSpriteFormFramed::SetFrameStyleByName(KGLBasicFormParser *pParser, const wchar_t *pwszStyle)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Kept even when the style is not found, in which case the previous style stays in force.
    m_refParser = pParser;
    if (pParser == nullptr || pwszStyle == nullptr)
        return;
    KSystem::KXMLDocument *pElement = pParser->FindStyle(pwszStyle);
    if (pElement == nullptr)
        return;
    FrameStyle style;
    FaceTexts texts;
    ReadFrameStyle(pParser, style, texts, *pElement);
    // The read style points at the local texts: the stored one points at
    // the sprite's own copies.
    style.textStyle.textStyle.font.face = texts.strFace.GetTerminatedText();
    style.textStyle.rubyFont.face =
        texts.strRubyFace.GetLength() != 0 ? texts.strRubyFace.GetTerminatedText() : nullptr;
    style.textStyle.textStyle.context.strProhibition = texts.strProhibition.GetTerminatedText();
    // StoreStyle copies the strings through these pointers before it returns, so the locals may
    // end with this method.
    StoreStyle(style, nullptr);
}

void KGLSpriteFormFramed::SetFrameStyle(const FrameStyle &style)
{
    StoreStyle(style, nullptr);
}

// Leaves the three text pointers of m_style aimed at m_texts, so m_texts must not change without
// setting them again. A frame item already made is not restyled: it keeps the image set and
// margins that CreateFrame gave it.
void KGLSpriteFormFramed::StoreStyle(const FrameStyle &style, const FaceTexts *pTexts)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // The texts are copied first: the style given may point at this
    // sprite's own.
    KSystem::KString strFace, strRuby, strProhibition;
    if (pTexts != nullptr)
    {
        strFace = pTexts->strFace;
        strRuby = pTexts->strRubyFace;
        strProhibition = pTexts->strProhibition;
    }
    else
    {
        strFace = style.textStyle.textStyle.font.face != nullptr ? style.textStyle.textStyle.font.face : L"";
        strRuby = style.textStyle.rubyFont.face != nullptr ? style.textStyle.rubyFont.face : L"";
        strProhibition = style.textStyle.textStyle.context.strProhibition != nullptr
                             ? style.textStyle.textStyle.context.strProhibition
                             : L"";
    }
    if (strRuby.GetLength() == 0)
        strRuby = strFace;
    // Brings in the caller's pointers for a moment; they are replaced below, once m_texts holds
    // the copies.
    m_style = style;
    m_texts.strFace = strFace;
    m_texts.strRubyFace = strRuby;
    m_texts.strProhibition = strProhibition;
    m_style.textStyle.textStyle.font.face = m_texts.strFace.GetTerminatedText();
    m_style.textStyle.rubyFont.face = m_texts.strRubyFace.GetTerminatedText();
    m_style.textStyle.textStyle.context.strProhibition = m_texts.strProhibition.GetTerminatedText();
    // A ruby size of 0 means two fifths of the main size: 30 gives 12.
    if (m_style.textStyle.rubyFont.size == 0)
        m_style.textStyle.rubyFont.size = m_style.textStyle.textStyle.font.size * 2 / 5;
    InvalidateRect(nullptr);
}

int KGLSpriteFormFramed::CreateFrame(const wchar_t *pwszCaption, const KGLSize &sizeClient, bool bBuffered)
{
    // When there was a frame, this also empties the caption, so SetCaption at the end sees a
    // change even for the same text and renders it for the new size.
    DestroyFrame();
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        // A client 640 wide with inner margins of 16 on both sides gives a frame 672 wide.
        m_sizeFrame.w = ClampToInt32((int64_t)m_style.inner.left + m_style.inner.right + sizeClient.w);
        m_sizeFrame.h = ClampToInt32((int64_t)m_style.inner.top + m_style.inner.bottom + sizeClient.h);
        m_sizeClient = sizeClient;
        m_bBuffered = bBuffered;
    }
    KGLBasicForm *pForm = new KGLBasicForm;
    if (pForm == nullptr)
        return 0;
    // The rectangle is set before SetForm, which takes the sprite's centre from it. From SetForm
    // on the sprite owns the form.
    pForm->SetParser(m_refParser.Get());
    pForm->SetFormRect(KGLImageRect(0, 0, m_sizeFrame.w, m_sizeFrame.h));
    SetForm(pForm);
    KGLBasicForm::StretchFrame *pFrame = new KGLBasicForm::StretchFrame;
    if (pFrame != nullptr)
    {
        pFrame->SetImageSet(m_style.pImageSet);
        pFrame->SetInnerMargins(KGLBasicForm::StretchFrame::Margins{m_style.inner.left, m_style.inner.top,
                                                                    m_style.inner.right, m_style.inner.bottom});
        pFrame->SetBackMargins(KGLBasicForm::StretchFrame::Margins{m_style.back.left, m_style.back.top,
                                                                   m_style.back.right, m_style.back.bottom});
        pFrame->SetFrameSize(m_sizeFrame);
        pForm->AddItem(pFrame, nullptr);
        m_pFrameItem = pFrame;
    }
    // Comes last because the caption's writable area is worked out from the frame size and the
    // style.
    SetCaption(pwszCaption);
    return 0;
}

int KGLSpriteFormFramed::DestroyFrame()
{
    if (m_pFrameItem == nullptr && m_pForm == nullptr)
        return 0;
    KGLX_HOLD_SPRITE_LOCK(this);
    // These point to items added to the form that SetForm(nullptr) deletes. They are cleared
    // first, so that no later call reaches a freed item through them.
    m_pFrameItem = nullptr;
    m_pClientFormItem = nullptr;
    m_pClientSpriteItem = nullptr;
    SetForm(nullptr);
    DeleteCaptionImage();
    m_strCaption.FreeString();
    return 0;
}

// Gives 1 without a frame. An unchanged size returns 0 at once, which spares the client buffers
// from being made again.
int KGLSpriteFormFramed::SetClientSize(const KGLSize &sizeClient)
{
    if (m_pFrameItem == nullptr || m_pForm == nullptr)
        return 1;
    if (sizeClient.w == m_sizeClient.w && sizeClient.h == m_sizeClient.h)
        return 0;
    KGLX_HOLD_SPRITE_LOCK(this);
    m_sizeClient = sizeClient;
    m_sizeFrame.w = ClampToInt32((int64_t)m_style.inner.left + m_style.inner.right + sizeClient.w);
    m_sizeFrame.h = ClampToInt32((int64_t)m_style.inner.top + m_style.inner.bottom + sizeClient.h);
    m_pForm->SetFormRect(KGLImageRect(0, 0, m_sizeFrame.w, m_sizeFrame.h));
    m_pFrameItem->SetFrameSize(m_sizeFrame);
    // Only clients that exist get a new buffer; one requested later takes its size from
    // m_sizeClient.
    if (m_bBuffered)
    {
        if (m_pClientFormItem != nullptr)
            m_pClientFormItem->CreateBuffer(sizeClient.w, sizeClient.h, 0);
        if (m_pClientSpriteItem != nullptr && m_pClientSpriteItem->GetSprite() != nullptr)
            m_pClientSpriteItem->GetSprite()->CreateBuffer(sizeClient.w, sizeClient.h, formatARGB, 32, 0, false, false,
                                                           1);
    }
    InvalidateRect(nullptr);
    return 0;
}

// Made on the first request and then reused until DestroyFrame; without a frame the result is
// null. The item is placed at the inner margins, so left 16 and top 32 give the position (16, 32).
// The form stays with its item, and the caller must not delete it.
KGLBasicForm *KGLSpriteFormFramed::GetClientForm()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_pClientFormItem == nullptr && m_pFrameItem != nullptr && m_pForm != nullptr)
    {
        KGLBasicForm::SubForm *pSub = new KGLBasicForm::SubForm;
        if (pSub == nullptr)
            return nullptr;
        if (m_bBuffered)
            pSub->CreateBuffer(m_sizeClient.w, m_sizeClient.h, 0);
        pSub->SetPosition(Point{(float)m_style.inner.left, (float)m_style.inner.top});
        m_pForm->AddItemOnTop(pSub);
        m_pClientFormItem = pSub;
    }
    return m_pClientFormItem != nullptr ? m_pClientFormItem->GetChildForm() : nullptr;
}

// Works like GetClientForm but hosts a sprite. The two are independent: a frame can have both, at
// the same position.
KGLSpriteFormed *KGLSpriteFormFramed::GetClientSprite()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_pClientSpriteItem == nullptr && m_pFrameItem != nullptr && m_pForm != nullptr)
    {
        KGLBasicForm::Sprite *pHost = new KGLBasicForm::Sprite;
        KGLSpriteFormed *pClient = pHost != nullptr ? new KGLSpriteFormed : nullptr;
        if (pClient == nullptr)
        {
            delete pHost;
            return nullptr;
        }
        // With the same parser, SetSpriteImage on the client takes its images from the same source
        // as this sprite.
        pClient->SetParser(m_refParser.Get());
        if (m_bBuffered)
            pClient->CreateBuffer(m_sizeClient.w, m_sizeClient.h, formatARGB, 32, 0, false, false, 1);
        pHost->SetSprite(pClient);
        pHost->SetPosition(Point{(float)m_style.inner.left, (float)m_style.inner.top});
        m_pForm->AddItemOnTop(pHost);
        m_pClientSpriteItem = pHost;
    }
    // The host's present sprite is looked up on each call, so a host that holds a sprite of
    // another class gives null.
    return m_pClientSpriteItem != nullptr ? KSystem::TypedCast<KGLSpriteFormed>(m_pClientSpriteItem->GetSprite())
                                          : nullptr;
}

// Null counts as empty text, and an unchanged caption is not rendered again. The inner block ends
// the lock before UpdateCaptionImage, which is meant to render without it.
void KGLSpriteFormFramed::SetCaption(const wchar_t *pwszCaption)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        const wchar_t *pwszText = pwszCaption != nullptr ? pwszCaption : L"";
        if (m_strCaption == pwszText)
            return;
        m_strCaption = pwszText;
    }
    UpdateCaptionImage();
}

// An image the sprite does not own is only forgotten. Apart from the destructor, the callers hold
// the sprite lock.
void KGLSpriteFormFramed::DeleteCaptionImage()
{
    KGLImage *pImage = m_pCaptionImage;
    m_pCaptionImage = nullptr;
    if (pImage != nullptr && m_bOwnCaptionImage != 0)
        delete pImage;
    m_bOwnCaptionImage = 0;
}

// Copies the caption and style under the lock, renders from the copies without it, and takes the
// lock again to exchange the images. An empty caption ends early with the old image removed.
void KGLSpriteFormFramed::UpdateCaptionImage()
{
    KSystem::KString strCaption;
    KGLSpriteTextStyle style;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        if (m_strCaption.GetLength() == 0)
        {
            DeleteCaptionImage();
            return;
        }
        strCaption = m_strCaption;
        style = m_style.textStyle;
        KGLLetteringContext &context = style.textStyle.context;
        // The cursor starts at the top left of the writable area. In a frame 400 wide, caption
        // margins of 10 left and 20 right give an area from 10 to 380.
        context.ptCursor.x = m_style.caption.left;
        context.ptCursor.y = m_style.caption.top;
        context.rectWritable.left = m_style.caption.left;
        context.rectWritable.top = m_style.caption.top;
        context.rectWritable.right = ClampToInt32((int64_t)m_sizeFrame.w - m_style.caption.right);
        context.rectWritable.bottom = m_sizeFrame.h;
    }
    // Rendering happens outside the lock, into an image of its own; the
    // style's texts are the sprite's and stay while it lives.
    KGLSpriteMessage message;
    message.SetSpriteTextStyle(style);
    message.AddMessage(strCaption.GetTerminatedText());
    KGLImage *pImage = new KGLImage;
    KGLPoint origin{0, 0};
    const bool bRendered = pImage != nullptr && message.RenderToImage(pImage, &origin) == 0;
    KGLX_HOLD_SPRITE_LOCK(this);
    // The old image goes even when rendering failed, so it does not stay on under a new text; the
    // sprite then has no caption image.
    DeleteCaptionImage();
    if (bRendered)
    {
        m_pCaptionImage = pImage;
        m_bOwnCaptionImage = 1;
        m_ptCaption = origin;
    }
    else
        delete pImage;
    InvalidateRect(nullptr);
}

void KGLSpriteFormFramed::PostUpdateFrame()
{
    // Must come first, because the base method clears the list; the caption then follows the
    // form's images. Its position is the origin that RenderToImage reported.
    KGLSpriteFormed::PostUpdateFrame();
    if (m_pCaptionImage == nullptr)
        return;
    KGLPaintParam param;
    param.ptPaint = m_ptCaption;
    m_drawList.AddDrawImage(param, m_pCaptionImage, nullptr);
}

} // namespace KovaraGL
