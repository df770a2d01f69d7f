// The basic form's drawn items.
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"

#include <cmath>

namespace KovaraGL {

// Draws and runs the items of a basic form: still and animated images, buttons, gauges, track bars
// and stretchable frames. Draw methods turn an item's state into a clip or local placement and
// hand it to AddItemDraw, which appends to the caller's draw list. Buttons and track bars show
// their state by looking up a frame by name in the image set, which ends in Image::SetImage. Mouse
// handlers change the flags first, then pick the image, then notify, so a receiver of the command
// finds the item already updated. Setters call Invalidate when what is drawn may differ.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::Image, KovaraGL::KGLBasicForm::Item)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::ImageSelector, KovaraGL::KGLBasicForm::Image)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::Button, KovaraGL::KGLBasicForm::ImageSelector)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::GaugeBar, KovaraGL::KGLBasicForm::Image)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::TrackBar, KovaraGL::KGLBasicForm::ImageSelector)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::StretchFrame, KovaraGL::KGLBasicForm::Item)

namespace {

// The affine that applies (x, y) -> (sx x + tx, sy y + ty).
KGLAffine ScaleThenMove(float tx, float ty, float sx, float sy)
{
    KGLAffine affine;
    affine.a11 = sx;
    affine.a21 = 0;
    affine.a12 = 0;
    affine.a22 = sy;
    affine.a13 = tx;
    affine.a23 = ty;
    return affine;
}

// One draw of an item's image, under the item matrix followed by a local
// placement (identity when none).
void AddItemDraw(KGLDrawImageParamList &list, const KGLBasicForm::Item &item, KGLImageObject *pImage,
                 const KGLAffine *pLocal, const KGLImageRect *pClip)
{
    // The local placement is appended after MakePaintParam, through the affine whose address that
    // call was given. The affine must therefore stay alive until AddDrawImage has taken param.
    // Appending puts the placement in item coordinates, so it turns and zooms with the item.
    KGLPaintParam param;
    KGLAffine affine;
    affine.SetIdentity();
    item.MakePaintParam(&param, &affine);
    if (pLocal != nullptr)
        affine.Append(*pLocal);
    list.AddDrawImage(param, pImage, pClip);
}

} // namespace

// Image ------------------------------------------------------------------------------

KGLBasicForm::Image::Image() : m_pImage(nullptr), m_nClock(0), m_bHitRect(0), m_bHitAlpha(0) {}

KGLBasicForm::Image::~Image() {}

// Setting the image already held changes nothing, so an animation keeps its clock when the same
// state is selected again. A different image restarts the clock at zero and drops the cached
// frames, which were made from the previous image and would otherwise be drawn in its place. Null
// is accepted and leaves the item without a picture.
void KGLBasicForm::Image::SetImage(KGLImageObject *pImage)
{
    if (pImage == m_pImage)
        return;
    m_pImage = pImage;
    m_nClock = 0;
    m_arrayFrames.RemoveAll();
    Invalidate();
}

// Returns the image for the current clock, making a reference to a frame the first time it is
// needed and keeping it in m_arrayFrames by frame number. The caller must have checked that
// m_pImage is not null. Whenever a frame can't be found, made or stored, the whole image is
// returned instead, so the result is still drawable.
KGLImageObject *KGLBasicForm::Image::GetDrawnImage()
{
    if (m_pImage->GetFrameCount() <= 1)
        return m_pImage;
    const int32_t nFrame = m_pImage->FrameFromMilliSec(m_nClock);
    if (nFrame < 0 || (uint32_t)nFrame >= m_pImage->GetFrameCount())
        return m_pImage;
    KGLImageObject *pFrame = m_arrayFrames.GetAt((uint32_t)nFrame);
    if (pFrame == nullptr)
    {
        pFrame = m_pImage->NewReference(nullptr, nFrame, 0);
        if (pFrame == nullptr)
            return m_pImage;
        // The array holds the frame only once SetAt succeeds. On failure nothing else refers to
        // it, so it is deleted here, and the caller must not be given it.
        if (m_arrayFrames.SetAt((uint32_t)nFrame, pFrame) != 0)
        {
            delete pFrame;
            return m_pImage;
        }
    }
    return pFrame;
}

void KGLBasicForm::Image::Draw(KGLDrawImageParamList &list)
{
    if (!IsVisible() || m_pImage == nullptr || m_nTransparency >= kglTransparencyMax)
        return;
    AddItemDraw(list, *this, GetDrawnImage(), nullptr, nullptr);
}

// Moves the animation clock on and wraps it at the total time: with a total of 1000, a clock of
// 950 and 100 elapsed give 50. The result tells whether the image is animated, not whether the
// frame changed; a redraw is asked for just when the frame number differs.
bool KGLBasicForm::Image::Advance(uint32_t nElapsed)
{
    if (m_pImage == nullptr || m_pImage->GetFrameCount() <= 1)
        return false;
    // A total of zero or less must leave here, since it is the divisor of the remainder below.
    const int64_t nTotal = m_pImage->GetTotalTime();
    if (nTotal <= 0)
        return false;
    const int32_t nOldFrame = m_pImage->FrameFromMilliSec(m_nClock);
    // The sum is made in 64 bits because two large 32-bit times could wrap before the remainder is
    // taken, which would make the animation jump.
    m_nClock = (uint32_t)(((uint64_t)m_nClock + nElapsed) % (uint64_t)nTotal);
    if (m_pImage->FrameFromMilliSec(m_nClock) != nOldFrame)
        Invalidate();
    return true;
}

// Hidden, fully transparent and imageless items don't take hits, matching the conditions under
// which Draw adds nothing. The point is then brought into item coordinates, where IsHitLocal
// compares it with the unscaled image size.
bool KGLBasicForm::Image::IsHitAt(const Point &point)
{
    if (!IsVisible() || m_bHitRect == 0 || m_pImage == nullptr || m_nTransparency >= kglTransparencyMax)
        return false;
    Point local;
    FormToLocal(&local, point);
    return IsHitLocal(local);
}

bool KGLBasicForm::Image::IsHitLocal(const Point &local)
{
    if (m_pImage == nullptr || m_bHitRect == 0)
        return false;
    // The negated comparisons also reject NaN, which would pass a plain test for less than zero.
    // The far edges are exclusive: a 10 pixel wide image accepts x from 0 up to but not including
    // 10.
    if (!(local.x >= 0) || !(local.y >= 0) || local.x >= (float)m_pImage->GetWidth() ||
        local.y >= (float)m_pImage->GetHeight())
        return false;
    if (m_bHitAlpha == 0)
        return true;
    uint32_t argb = 0;
    if (m_pImage->GetPixelColor(&argb, (uint32_t)std::lround(local.x), (uint32_t)std::lround(local.y)) != 0)
        return false;
    // The top byte of the colour is its alpha, so a pixel counts as hit from half opacity up: 128
    // hits, 127 does not.
    return (argb >> 24) >= 128;
}

// ImageSelector --------------------------------------------------------------------------

KGLBasicForm::ImageSelector::ImageSelector() : m_pImageSet(nullptr), m_nSelected(0) {}

KGLBasicForm::ImageSelector::~ImageSelector() {}

// The index is remembered even when there is no image set yet. With a set, a negative index clears
// the image, while other indexes go to GetImage and the result to SetImage.
void KGLBasicForm::ImageSelector::SelectImage(int32_t index)
{
    m_nSelected = index;
    if (m_pImageSet == nullptr)
        return;
    SetImage(index >= 0 ? m_pImageSet->GetImage((uint32_t)index) : nullptr);
}

// Tries the wanted name, then the fallbacks in order, then settles for frame 0. True means the
// wanted name itself was found; false may still have changed the image, so it must not be read as
// nothing having happened. Without an image set the selection stays as it was.
bool KGLBasicForm::ImageSelector::SelectImageByName(const wchar_t *pwszName, const wchar_t *const *ppwszFallbacks,
                                                    uint32_t nFallbacks)
{
    if (m_pImageSet == nullptr)
        return false;
    int index = m_pImageSet->FindFrame(pwszName);
    if (index >= 0)
    {
        SelectImage(index);
        return true;
    }
    for (uint32_t i = 0; ppwszFallbacks != nullptr && i < nFallbacks; ++i)
    {
        index = m_pImageSet->FindFrame(ppwszFallbacks[i]);
        if (index >= 0)
        {
            SelectImage(index);
            return false;
        }
    }
    SelectImage(0);
    return false;
}

// Button -----------------------------------------------------------------------------------

namespace {

// The frame names of each button state, tried in order.
const wchar_t *const g_apwszButtonStateNames[7][3] = {
    {L"normal", nullptr, nullptr},
    {L"focus", nullptr, nullptr},
    {L"pushed", L"focus", nullptr},
    {L"pushed_focus", L"focus", L"pushed"},
    {L"pushing", L"focus", L"pushed"},
    {L"disable", nullptr, nullptr},
    {L"pushed_disable", L"disable", L"pushed"},
};

} // namespace

KGLBasicForm::Button::Button() : m_bFocus(0), m_bPushing(0), m_bChecked(0), m_bCheckButton(0), m_nPressCount(0)
{
    // Buttons are hit by shape: a point over a pixel that is less than half opaque falls through,
    // so rounded corners don't react.
    m_bHitRect = 1;
    m_bHitAlpha = 1;
}

KGLBasicForm::Button::~Button() {}

// Disabled outranks pushing, and pushing outranks checked and focus. A checked button that is held
// down therefore shows the pushing image, and its checked look returns on release.
int32_t KGLBasicForm::Button::GetState() const
{
    if (m_bDisabled != 0)
        return m_bChecked != 0 ? statePushedDisabled : stateDisabled;
    if (m_bPushing != 0)
        return statePushing;
    if (m_bChecked != 0)
        return m_bFocus != 0 ? statePushedFocus : statePushed;
    return m_bFocus != 0 ? stateFocus : stateNormal;
}

// Walks the row of names for the state and takes the first whose frame exists and has an image; a
// null name ends the row. For example, a set with just normal and focus answers the pushed_focus
// state with focus, and the disable state with normal. The state is used as a row index, so the
// rows of the table must keep the order of the state numbers.
int32_t KGLBasicForm::Button::FindStateImage(int32_t nState)
{
    if (m_pImageSet == nullptr)
        return 0;
    if (nState >= 0 && nState < 7)
        for (const wchar_t *pwszName : g_apwszButtonStateNames[nState])
        {
            if (pwszName == nullptr)
                break;
            const int index = m_pImageSet->FindFrame(pwszName);
            if (index >= 0 && m_pImageSet->GetImage((uint32_t)index) != nullptr)
                return index;
        }
    const int nNormal = m_pImageSet->FindFrame(L"normal");
    // Index 0 is the last resort, so the result is never negative and SelectImage won't clear the
    // picture.
    return nNormal >= 0 ? nNormal : 0;
}

void KGLBasicForm::Button::SetState(int32_t nState)
{
    if (m_pImageSet != nullptr)
        SelectImage(FindStateImage(nState));
}

// Ignored for buttons that are not check buttons. No command is sent, so code can set the mark
// without setting off the handlers of a user's press.
void KGLBasicForm::Button::SetChecked(bool bChecked)
{
    if (m_bCheckButton == 0)
        return;
    m_bChecked = bChecked ? 1 : 0;
    SetState(GetState());
}

void KGLBasicForm::Button::SetDisabled(bool bDisabled)
{
    Item::SetDisabled(bDisabled);
    if (bDisabled)
    {
        // A disabled button ignores hover and press, so focus and pushing are dropped here.
        // Otherwise they would still be set when it is enabled again, and it would look focused
        // without the pointer on it.
        m_bFocus = 0;
        m_bPushing = 0;
    }
    SetState(GetState());
}

bool KGLBasicForm::Button::OnMouseHover(const Point &local)
{
    if (m_bDisabled == 0)
    {
        m_bFocus = 1;
        // Same order of precedence as GetState with focus set: a held button keeps its pushing
        // image while the pointer moves over it.
        SetState(m_bPushing != 0 ? statePushing : m_bChecked != 0 ? statePushedFocus : stateFocus);
    }
    return Item::OnMouseHover(local);
}

void KGLBasicForm::Button::OnMouseLeave()
{
    // Leaving also ends the press in progress, so the button comes to rest as checked or normal.
    // The mark itself is kept.
    m_bFocus = 0;
    m_bPushing = 0;
    if (m_bDisabled != 0)
        SetState(m_bChecked != 0 ? statePushedDisabled : stateDisabled);
    else
        SetState(m_bChecked != 0 ? statePushed : stateNormal);
    Item::OnMouseLeave();
}

// The base handler runs first and its answer is returned for disabled buttons and for other mouse
// buttons. A check button flips its mark on the press, not on the release, so the command with
// value 1 already finds the new mark.
bool KGLBasicForm::Button::OnButtonDown(const Point &local, int32_t nButton)
{
    const bool bInteractive = Item::OnButtonDown(local, nButton);
    if (m_bDisabled != 0 || nButton != buttonLeft)
        return bInteractive;
    ++m_nPressCount;
    m_bPushing = 1;
    if (m_bCheckButton != 0)
        m_bChecked = m_bChecked != 0 ? 0 : 1;
    SetState(statePushing);
    NotifyCommand(this, 1, nullptr);
    return true;
}

bool KGLBasicForm::Button::OnButtonUp(const Point &local, int32_t nButton)
{
    const bool bInteractive = Item::OnButtonUp(local, nButton);
    if (m_bDisabled != 0 || nButton != buttonLeft)
        return bInteractive;
    m_bPushing = 0;
    if (m_bCheckButton == 0)
        m_bChecked = 0;
    // Adding the states relies on their numbering: normal is 0, focus 1, pushed 2 and pushed_focus
    // 3, as in the name table, so focus plus pushed gives pushed_focus. Renumbering the states
    // would break this sum.
    SetState((m_bFocus != 0 ? stateFocus : stateNormal) + (m_bChecked != 0 ? statePushed : 0));
    NotifyCommand(this, 0, nullptr);
    return true;
}

// GaugeBar -----------------------------------------------------------------------------------

KGLBasicForm::GaugeBar::GaugeBar() : m_bVertical(0), m_bInverse(0), m_nValue(0), m_nRange(256) {}

KGLBasicForm::GaugeBar::~GaugeBar() {}

void KGLBasicForm::GaugeBar::SetDirection(bool bVertical, bool bInverse)
{
    m_bVertical = bVertical ? 1 : 0;
    m_bInverse = bInverse ? 1 : 0;
    Invalidate();
}

int32_t KGLBasicForm::GaugeBar::GetValue()
{
    return m_nValue;
}

void KGLBasicForm::GaugeBar::SetValue(int32_t nValue)
{
    m_nValue = nValue;
    Invalidate();
}

int32_t KGLBasicForm::GaugeBar::GetRange()
{
    return m_nRange;
}

void KGLBasicForm::GaugeBar::SetRange(int32_t nRange)
{
    m_nRange = nRange;
    Invalidate();
}

// Shows the part of the image that matches value over range. A value of zero draws nothing, while
// a value at or above the range, or a range of zero, keeps the full clip and draws the whole
// image.
void KGLBasicForm::GaugeBar::Draw(KGLDrawImageParamList &list)
{
    if (!IsVisible() || m_pImage == nullptr || m_nTransparency >= kglTransparencyMax || m_nValue == 0)
        return;
    const KGLSize size = m_pImage->GetImageSize();
    KGLImageRect clip(0, 0, size.w, size.h);
    const uint32_t nValue = (uint32_t)m_nValue, nRange = (uint32_t)m_nRange;
    float dx = 0, dy = 0;
    if (nRange != 0 && nValue < nRange)
    {
        // The product in 64 bits: value times the side overflows 32 bits for
        // large values; the quotient is below the side again.
        if (m_bVertical == 0)
        {
            // For an image 100 wide, value 64 of 256 gives w = 25. An ordinary gauge keeps columns
            // 0 to 24; an inverse one clips from x = 75 and is shifted by 75, so it grows from the
            // right edge.
            const int32_t w = (int32_t)((uint64_t)nValue * (uint32_t)size.w / nRange);
            if (m_bInverse != 0)
            {
                clip.x = size.w - w;
                dx = (float)clip.x;
            }
            clip.w = w;
        }
        else
        {
            const int32_t h = (int32_t)((uint64_t)nValue * (uint32_t)size.h / nRange);
            if (m_bInverse != 0)
            {
                clip.y = size.h - h;
                dy = (float)clip.y;
            }
            clip.h = h;
        }
    }
    // The shift of an inverse gauge is in item coordinates, so the drawn
    // part stays where it lies in the whole image however the item is
    // turned or zoomed.
    const KGLAffine shift = ScaleThenMove(dx, dy, 1.0f, 1.0f);
    AddItemDraw(list, *this, m_pImage, &shift, &clip);
}

// TrackBar -----------------------------------------------------------------------------------

namespace {

const wchar_t *const g_apwszTrackStateNames[3] = {L"normal", L"focus", L"disable"};

} // namespace

KGLBasicForm::TrackBar::TrackBar()
    : m_pPasses(nullptr), m_bVertical(0), m_bDragging(0), m_ptGrab{0, 0}, m_nValue(0), m_nRange(256)
{
    // The whole track takes hits, not just the knob, because a press beside the knob also moves
    // it. Alpha is left out, since the track area has no pixels of its own.
    m_bHitRect = 1;
    m_bHitAlpha = 0;
}

KGLBasicForm::TrackBar::~TrackBar() {}

void KGLBasicForm::TrackBar::SetCompanion(ImageSelector *pCompanion)
{
    m_refCompanion = pCompanion;
}

KGLBasicForm::ImageSelector *KGLBasicForm::TrackBar::GetCompanion() const
{
    return m_refCompanion.Get();
}

void KGLBasicForm::TrackBar::AddScrollListener(ScrollListener *pListener)
{
    if (pListener == nullptr)
        return;
    // The listener is held through a reference object rather than a bare pointer, which lets
    // ChangeValue skip one that no longer resolves. If the array can't take the reference it is
    // deleted here. Duplicates are not looked for: a listener added twice is called twice.
    KSystem::KSyncReference *pReference = new KSystem::KSyncReference(pListener);
    if (pReference != nullptr && m_arrayListeners.Add(pReference) < 0)
        delete pReference;
}

// Removes the first entry for the listener and stops, so one added twice needs two calls. It may
// be called from inside OnScroll, as the passes under way are corrected below.
void KGLBasicForm::TrackBar::RemoveScrollListener(ScrollListener *pListener)
{
    if (pListener == nullptr)
        return;
    for (uint32_t i = 0; i < m_arrayListeners.GetLength(); ++i)
    {
        if (m_arrayListeners[i]->GetReference() != pListener)
            continue;
        m_arrayListeners.RemoveAt(i, 1);
        // Passes that had gone beyond the removed place step back with it.
        for (ListenerPass *pPass = m_pPasses; pPass != nullptr; pPass = pPass->pOuter)
            if (pPass->nNext > i)
                --pPass->nNext;
        return;
    }
}

// Shows the state on the knob and, where a companion is set, on it too, so the two change
// together. Each looks the name up in its own image set and falls back to normal.
void KGLBasicForm::TrackBar::SelectStateImage(int32_t nState)
{
    if (nState < 0 || nState > 2)
        nState = stateNormal;
    const wchar_t *const apwszFallback[1] = {L"normal"};
    SelectImageByName(g_apwszTrackStateNames[nState], apwszFallback, 1);
    ImageSelector *pCompanion = GetCompanion();
    if (pCompanion != nullptr)
        pCompanion->SelectImageByName(g_apwszTrackStateNames[nState], apwszFallback, 1);
}

// The path for changes made by the user: stores the value, then tells the listeners, then sends
// the command. SetValue comes first so that a listener asking GetValue gets the new number. An
// unchanged value is silent, which also stops a listener that sets the same value from going round
// for ever.
void KGLBasicForm::TrackBar::ChangeValue(int32_t nValue)
{
    if (nValue == m_nValue)
        return;
    SetValue(nValue);
    // The pass lives on the stack and is linked into m_pPasses so that RemoveScrollListener can
    // adjust it; nested changes link to the outer one through pOuter. nNext moves on before the
    // call: if the listener at 0 removes itself, nNext drops from 1 to 0 and the one that slid
    // into its place is still called.
    ListenerPass pass = {0, m_pPasses};
    m_pPasses = &pass;
    while (pass.nNext < m_arrayListeners.GetLength())
    {
        ScrollListener *pListener = KSystem::TypedCast<ScrollListener>(m_arrayListeners[pass.nNext++]->GetReference());
        if (pListener != nullptr)
            pListener->OnScroll(nValue);
    }
    m_pPasses = pass.pOuter;
    NotifyCommand(this, nValue, L"overwitable=\"true\"");
}

KGLSize KGLBasicForm::TrackBar::KnobSize()
{
    return m_pImage != nullptr ? m_pImage->GetImageSize() : KGLSize(0, 0);
}

// Limits a value to 0 up to and including the range. The unsigned comparison catches negative
// values as well, since they turn into large numbers: with a range of 256, -1 gives 0 and 300
// gives 256.
int32_t KGLBasicForm::TrackBar::ClampValue(int32_t nValue) const
{
    if ((uint32_t)nValue >= (uint32_t)m_nRange)
        return nValue < 0 ? 0 : m_nRange;
    return nValue;
}

// The knob travels over the track length less its own size, so that it stays within the track.
// With a track 200 wide, a knob of 20 and a range of 256, value 128 lies at 180 * 128 / 256 = 90.
// A range of zero is answered early, as it would be the divisor.
KGLBasicForm::Point KGLBasicForm::TrackBar::ValueToPosition(int32_t nValue)
{
    if (m_nRange == 0)
        return Point{0, 0};
    const KGLSize knob = KnobSize();
    const float v = (float)ClampValue(nValue), range = (float)m_nRange;
    if (m_bVertical != 0)
        return Point{0, (float)(m_rect.h - knob.h) * v / range};
    return Point{(float)(m_rect.w - knob.w) * v / range, 0};
}

// The reverse of ValueToPosition, rounded to the nearest value: position 90 in the same 180 pixel
// travel gives 256 * 90 / 180 = 128. Positions beyond either end are limited to 0 or the range.
int32_t KGLBasicForm::TrackBar::PositionToValue(const Point &position)
{
    const KGLSize knob = KnobSize();
    int64_t nValue;
    if (m_bVertical != 0)
    {
        const int32_t d = m_rect.h - knob.h;
        nValue = d < 1 ? 0 : std::llround((double)m_nRange * position.y / d);
    }
    else
    {
        const int32_t d = m_rect.w - knob.w;
        nValue = d < 1 ? m_nValue : std::llround((double)m_nRange * position.x / d);
    }
    if (nValue < 0)
        return 0;
    // The 64-bit result is cut to the 32-bit maximum before the cast; a far-off position could
    // otherwise wrap to a negative value and send the knob to the start.
    if (nValue > 0x7FFFFFFF)
        nValue = 0x7FFFFFFF;
    return ClampValue((int32_t)nValue);
}

void KGLBasicForm::TrackBar::SetDisabled(bool bDisabled)
{
    Item::SetDisabled(bDisabled);
    SelectStateImage(bDisabled ? stateDisable : stateNormal);
    // OnButtonUp does not end a drag on a disabled bar, so the drag and the mouse capture are
    // given up here.
    if (bDisabled && m_bDragging != 0)
    {
        m_bDragging = 0;
        ReleaseMouse();
    }
}

int32_t KGLBasicForm::TrackBar::GetValue()
{
    return m_nValue;
}

// Stores the value as given, without limiting it or telling the listeners; ValueToPosition limits
// it when the knob is placed.
void KGLBasicForm::TrackBar::SetValue(int32_t nValue)
{
    m_nValue = nValue;
    Invalidate();
}

int32_t KGLBasicForm::TrackBar::GetRange()
{
    return m_nRange;
}

void KGLBasicForm::TrackBar::SetRange(int32_t nRange)
{
    m_nRange = nRange;
    Invalidate();
}

void KGLBasicForm::TrackBar::Draw(KGLDrawImageParamList &list)
{
    // The knob shows at every value, the start of the track included.
    if (!IsVisible() || m_pImage == nullptr || m_nTransparency >= kglTransparencyMax)
        return;
    const Point p = ValueToPosition(m_nValue);
    const KGLAffine shift = ScaleThenMove(p.x, p.y, 1.0f, 1.0f);
    AddItemDraw(list, *this, m_pImage, &shift, nullptr);
}

// Tests the item's rectangle instead of the image, so the track answers even where the knob isn't,
// and even with no image set.
bool KGLBasicForm::TrackBar::IsHitAt(const Point &point)
{
    if (!IsVisible() || m_bHitRect == 0 || m_nTransparency >= kglTransparencyMax)
        return false;
    Point local;
    FormToLocal(&local, point);
    return local.x >= 0 && local.y >= 0 && local.x < (float)m_rect.w && local.y < (float)m_rect.h;
}

bool KGLBasicForm::TrackBar::OnMouseHover(const Point &local)
{
    if (m_bDisabled == 0)
    {
        // The focus image is chosen before the position is converted, because the knob size used
        // there is that of the current image.
        SelectStateImage(stateFocus);
        // Taking off the grab offset keeps the knob under the same spot of the pointer. If the
        // knob at 90 was grabbed at 95, the offset is 5, and moving to 105 asks for position 100.
        if (m_bDragging != 0)
            ChangeValue(PositionToValue(Point{local.x - m_ptGrab.x, local.y - m_ptGrab.y}));
    }
    return Item::OnMouseHover(local);
}

void KGLBasicForm::TrackBar::OnMouseLeave()
{
    if (m_bDisabled == 0)
        SelectStateImage(stateNormal);
    m_bDragging = 0;
    Item::OnMouseLeave();
}

bool KGLBasicForm::TrackBar::OnButtonDown(const Point &local, int32_t nButton)
{
    bool bHandled = false;
    if (m_bDisabled == 0 && nButton == buttonLeft)
    {
        const Point p = ValueToPosition(m_nValue);
        const KGLSize knob = KnobSize();
        if (p.x <= local.x && local.x < p.x + (float)knob.w && p.y <= local.y && local.y < p.y + (float)knob.h)
        {
            m_bDragging = 1;
            m_ptGrab = Point{local.x - p.x, local.y - p.y};
            CaptureMouse();
        }
        else
            ChangeValue(PositionToValue(Point{local.x - (float)(knob.w / 2), local.y - (float)(knob.h / 2)}));
        bHandled = true;
    }
    const bool bInteractive = Item::OnButtonDown(local, nButton);
    return bHandled || bInteractive;
}

bool KGLBasicForm::TrackBar::OnButtonUp(const Point &local, int32_t nButton)
{
    bool bHandled = false;
    if (m_bDisabled == 0 && m_bDragging != 0)
    {
        m_bDragging = 0;
        ReleaseMouse();
        bHandled = true;
    }
    const bool bInteractive = Item::OnButtonUp(local, nButton);
    return bHandled || bInteractive;
}

// StretchFrame --------------------------------------------------------------------------------

namespace {

struct PiecePlace
{
    const wchar_t *pwszName;
    uint32_t nColumn;
    uint32_t nRow;
};

// Places the pieces in a grid of 5 by 5 cells, named by column and row. The order must match the
// piece numbers, with back_frame at pieceBack: its 5, 5 lies outside the grid, and the loops that
// index by cell leave that entry out.
const PiecePlace g_aPieces[KGLBasicForm::StretchFrame::pieceCount] = {
    {L"upper_left", 0, 0},     {L"upper_center_l", 1, 0}, {L"upper_center", 2, 0},   {L"upper_center_r", 3, 0},
    {L"upper_right", 4, 0},    {L"left_upper", 0, 1},     {L"left", 0, 2},           {L"left_under", 0, 3},
    {L"right_upper", 4, 1},    {L"right", 4, 2},          {L"right_under", 4, 3},    {L"under_left", 0, 4},
    {L"under_center_l", 1, 4}, {L"under_center", 2, 4},   {L"under_center_r", 3, 4}, {L"under_right", 4, 4},
    {L"back_frame", 5, 5},
};

} // namespace

KGLBasicForm::StretchFrame::StretchFrame()
    : m_pImageSet(nullptr), m_apPieces{}, m_anColumns{}, m_anRows{}, m_marginsInner{0, 0, 0, 0}, m_marginsBack{0, 0, 0,
                                                                                                               0},
      m_sizeFrame(0, 0)
{}

KGLBasicForm::StretchFrame::~StretchFrame() {}

// Looks up the pieces and makes each column as wide, and each row as high, as its largest piece.
// The sizes are zeroed first, so nothing remains from an earlier set; a null set clears the pieces
// too. Missing pieces are allowed and count for nothing.
void KGLBasicForm::StretchFrame::SetImageSet(ImageSet *pSet)
{
    m_pImageSet = pSet;
    for (uint32_t i = 0; i < 5; ++i)
        m_anColumns[i] = m_anRows[i] = 0;
    for (uint32_t k = 0; k < pieceCount; ++k)
    {
        const int index = pSet != nullptr ? pSet->FindFrame(g_aPieces[k].pwszName) : -1;
        m_apPieces[k] = index >= 0 ? pSet->GetImage((uint32_t)index) : nullptr;
        if (k == pieceBack || m_apPieces[k] == nullptr)
            continue;
        const KGLSize size = m_apPieces[k]->GetImageSize();
        int32_t &nColumn = m_anColumns[g_aPieces[k].nColumn];
        int32_t &nRow = m_anRows[g_aPieces[k].nRow];
        if (size.w > nColumn)
            nColumn = size.w;
        if (size.h > nRow)
            nRow = size.h;
    }
}

// When columns 1 and 3 stretch, the centre piece keeps its natural width, so the middle can't be
// narrower than that. Without them the centre itself stretches and may shrink to nothing. Rows
// follow the same rule.
void KGLBasicForm::StretchFrame::GetMinimumCenter(int32_t *pWidth, int32_t *pHeight) const
{
    *pWidth = m_anColumns[1] + m_anColumns[3] >= 1 ? m_anColumns[2] : 0;
    *pHeight = m_anRows[1] + m_anRows[3] >= 1 ? m_anRows[2] : 0;
}

KGLImageRect KGLBasicForm::StretchFrame::GetInnerRect() const
{
    int32_t mw, mh;
    GetMinimumCenter(&mw, &mh);
    const int32_t iw = m_sizeFrame.w - m_anColumns[4] - m_anColumns[0];
    const int32_t ih = m_sizeFrame.h - m_anRows[4] - m_anRows[0];
    return KGLImageRect(m_anColumns[0], m_anRows[0], iw > mw ? iw : mw, ih > mh ? ih : mh);
}

KGLImageRect KGLBasicForm::StretchFrame::GetClientRect() const
{
    int32_t mw, mh;
    GetMinimumCenter(&mw, &mh);
    const int32_t cw = m_sizeFrame.w - m_marginsInner.left - m_marginsInner.right;
    const int32_t ch = m_sizeFrame.h - m_marginsInner.top - m_marginsInner.bottom;
    return KGLImageRect(m_anColumns[0], m_anRows[0], cw > mw ? cw : mw, ch > mh ? ch : mh);
}

KGLSize KGLBasicForm::StretchFrame::FrameSizeFromClient(const KGLSize &sizeClient) const
{
    return KGLSize(sizeClient.w + m_marginsInner.left + m_marginsInner.right,
                   sizeClient.h + m_marginsInner.top + m_marginsInner.bottom);
}

// Finds how far the middle cells stretch to fill the inner rectangle. With an inner width of 80
// and columns 1 to 3 of 10, 20 and 10, the scale is (80 - 20) / 20 = 3, and 30 + 20 + 30 fills it.
// Without columns 1 and 3, the centre takes 80 / 20 = 4.
void KGLBasicForm::StretchFrame::GetScales(float *pScaleX, float *pScaleY, uint32_t *pStretchColumns,
                                           uint32_t *pStretchRows) const
{
    const KGLImageRect inner = GetInnerRect();
    // One axis: columns (rows) 1 and 3 share the stretch, else the centre
    // takes it all, else nothing stretches.  Bit i marks a stretching one.
    auto scale = [](const int32_t *pSides, int32_t nInner, float *pScale, uint32_t *pStretch) {
        if (pSides[1] + pSides[3] >= 1)
        {
            *pScale = (float)(nInner - pSides[2]) / (float)(pSides[1] + pSides[3]);
            *pStretch = (1u << 1) | (1u << 3);
        }
        else if (pSides[2] > 0)
        {
            *pScale = (float)nInner / (float)pSides[2];
            *pStretch = 1u << 2;
        }
        else
        {
            *pScale = 1.0f;
            *pStretch = 0;
        }
        if (*pScale < 0)
            *pScale = 0;
    };
    scale(m_anColumns, inner.w, pScaleX, pStretchColumns);
    scale(m_anRows, inner.h, pScaleY, pStretchRows);
}

// Adds the back image first, so the border pieces follow it in the list, and fits it to the frame
// less the back margins. The border is then laid out cell by cell from the scales.
void KGLBasicForm::StretchFrame::Draw(KGLDrawImageParamList &list)
{
    float sx, sy;
    uint32_t nStretchColumns, nStretchRows;
    GetScales(&sx, &sy, &nStretchColumns, &nStretchRows);

    KGLImageObject *pBack = m_apPieces[pieceBack];
    if (pBack != nullptr)
    {
        const KGLSize size = pBack->GetImageSize();
        // A back image without pixels has nothing to stretch.
        if (size.w > 0 && size.h > 0)
        {
            const float fx = (float)(m_sizeFrame.w - m_marginsBack.right - m_marginsBack.left) / (float)size.w;
            const float fy = (float)(m_sizeFrame.h - m_marginsBack.bottom - m_marginsBack.top) / (float)size.h;
            const KGLAffine place = ScaleThenMove((float)m_marginsBack.left, (float)m_marginsBack.top, fx, fy);
            AddItemDraw(list, *this, pBack, &place, nullptr);
        }
    }

    // The piece of each border cell; the inner 3 x 3 cells hold none.
    KGLImageObject *apGrid[5][5] = {};
    for (uint32_t k = 0; k < pieceBack; ++k)
        apGrid[g_aPieces[k].nRow][g_aPieces[k].nColumn] = m_apPieces[k];
    float y = 0;
    for (uint32_t r = 0; r < 5; ++r)
    {
        const float fRow = (nStretchRows & (1u << r)) != 0 ? sy : 1.0f;
        float x = 0;
        for (uint32_t c = 0; c < 5; ++c)
        {
            const float fColumn = (nStretchColumns & (1u << c)) != 0 ? sx : 1.0f;
            if (apGrid[r][c] != nullptr)
            {
                const KGLAffine place = ScaleThenMove(x, y, fColumn, fRow);
                AddItemDraw(list, *this, apGrid[r][c], &place, nullptr);
            }
            // The position moves on for empty cells too, by the scaled size of the column, so a
            // missing piece leaves a gap and does not pull its neighbours out of line.
            x += (float)m_anColumns[c] * fColumn;
        }
        y += (float)m_anRows[r] * fRow;
    }
}

} // namespace KovaraGL
