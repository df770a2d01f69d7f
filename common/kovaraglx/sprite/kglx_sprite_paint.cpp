// The sprite's placement, invalidation, frame step and painting.
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "threed/math/k3d_matrix.h"

#include <cmath>
#include <vector>

namespace KovaraGL {

namespace {

// zAngle and xyCross are held in degrees, while std::cos and std::sin take radians.
constexpr double kRadiansPerDegree = 0.017453292519943295;

// A double held to the 32-bit range before it is converted (truncated
// toward zero); a value that is not a number gives 0.
int32_t ToInt(double v)
{
    // Only a NaN differs from itself. Caught here, it does not pass both range tests and reach the
    // cast, which is undefined for it.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return (int32_t)v;
}

// Rounds toward negative infinity, so -0.5 gives -1 where ToInt alone gives 0. Left and top edges
// use it to keep a partly covered pixel.
int32_t FloorToInt(double v)
{
    return ToInt(std::floor(v));
}

int32_t AddClamped(int32_t a, int32_t b)
{
    // The sum is formed in 64 bits, where two 32-bit values cannot overflow, and is then held to
    // the range: INT32_MAX plus 5 stays INT32_MAX.
    const int64_t sum = (int64_t)a + b;
    return sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : (int32_t)sum);
}

uint32_t TransparencyOf(int32_t nTransparency)
{
    // A negative value counts as 0; a plain cast would turn -1 into 4294967295.
    return nTransparency < 0 ? 0u : (uint32_t)nTransparency;
}

// Grows the first rectangle to hold both. Edges are inclusive and emptiness is not recognised:
// merging 10..20 into the empty 0..-1 gives 0..20. Callers therefore assign their first rectangle
// and merge from the second on.
void MergeRect(KGLSpriteRect &into, const KGLSpriteRect &rect)
{
    into.left = rect.left < into.left ? rect.left : into.left;
    into.top = rect.top < into.top ? rect.top : into.top;
    into.right = rect.right > into.right ? rect.right : into.right;
    into.bottom = rect.bottom > into.bottom ? rect.bottom : into.bottom;
}

KGLSpriteFilter *FilterAt(KSystem::KReferenceArray<KGLSpriteDrawer> &filters, uint32_t index)
{
    return KSystem::TypedCast<KGLSpriteFilter>(filters.GetAt(index));
}

} // namespace

KGLImageObject *KGLSprite::GetImageOfView(int nView) const
{
    // Without a second image, view 1 falls back to the first one, so a flat image appears in both
    // eyes.
    if (nView == 1 && m_refImage2.Get() != nullptr)
        return m_refImage2.Get();
    return m_refImage.Get();
}

// Placement ----------------------------------------------------------------------------

bool KGLSprite::GetTransform(KGLPaintParam *pParam, KGLAffine *pAffine, View3D *pView, int nView)
{
    // Builds the matrix from image pixels to the parent's coordinates in two stages: the view
    // yields a position and a scale s, then zoom, angle and centre are applied around that
    // position. The one failure is a depth below 1, and it leaves both outputs untouched.
    double x = m_param.vDst.x;
    double y = m_param.vDst.y;
    double z = m_param.vDst.z;
    double s = 1.0;
    if (pView != nullptr)
    {
        const double zScreen = pView->vScreen[2];
        if ((m_param.nSpriteFlags & flagZScale) == 0 || zScreen == 0.0)
        {
            // Flat placement: only the eyes' parallax moves the sprite.
            if (z >= 1.0)
            {
                const double shift = (z - zScreen) * pView->xParallax * pView->zScale / z;
                if (nView == 0)
                    x += shift;
                else if (nView == 1)
                    x -= shift;
            }
        }
        else
        {
            K3DMatrix r(K3DVector(1.0, 1.0, 1.0));
            r.RotateToDirection(K3DVector(pView->vTarget.x - pView->vEye.x, pView->vTarget.y - pView->vEye.y,
                                          pView->vTarget.z - pView->vEye.z));
            // The offsets from the eye are taken before x, y and z are overwritten below, since
            // the rotated coordinates each need the original three.
            const double rx = x - pView->vEye.x;
            const double ry = y - pView->vEye.y;
            const double rz = z - pView->vEye.z;
            const double depth = rx * r.m20 + ry * r.m21 + rz * r.m22;
            // A sprite nearer than one unit in front of the eye, or behind it, has no placement.
            // This also keeps the divisions by depth finite.
            if (depth < 1.0)
                return false;
            // View 0 takes the parallax as it is, view 1 takes it negated, and other values such
            // as the -1 of the coordinate conversions get none.
            const double e = nView == 0 ? pView->xParallax : (nView == 1 ? -pView->xParallax : 0.0);
            // Perspective scale: zScreen 1000 with zScale 1 and depth 2000 gives 0.5. The rotated
            // position is scaled by it around vScreen, and the zoom below is multiplied by it.
            s = zScreen * pView->zScale / depth;
            y = (rx * r.m10 + ry * r.m11 + rz * r.m12 - pView->vScreen[1]) * s + pView->vScreen[1];
            x = (depth - zScreen) * e * pView->zScale / depth +
                (rx * r.m00 + ry * r.m01 + rz * r.m02 - pView->vScreen[0]) * s + pView->vScreen[0];
            // From here z is the distance along the viewing direction, so zOrder below reports
            // that instead of the sprite's own z.
            z = depth;
        }
    }
    const double cx = m_ptImageOrigin.x + m_param.vCenter.x;
    const double cy = m_ptImageOrigin.y + m_param.vCenter.y;
    const double sx = s * m_param.vZoom.x;
    const double sy = s * m_param.vZoom.y;
    const double a = m_param.zAngle * kRadiansPerDegree;
    // The image's y axis has its own angle, zAngle plus xyCross. An xyCross of 90 makes the axes
    // perpendicular; 0 would lay them on one line and make the matrix singular.
    const double b = a + m_param.xyCross * kRadiansPerDegree;
    const double m0 = std::cos(a) * sx;
    const double m1 = std::sin(a) * sx;
    const double m2 = std::cos(b) * sy;
    const double m3 = std::sin(b) * sy;
    KGLAffine affine;
    affine.a11 = (float)m0;
    affine.a21 = (float)m1;
    affine.a12 = (float)m2;
    affine.a22 = (float)m3;
    // The translation is chosen so that the centre lands on (x, y). Unrotated with zoom 2, x 100
    // and cx 20 it is 60, and pixel 20 maps to 2 * 20 + 60 = 100.
    affine.a13 = (float)(x - m0 * cx - m2 * cy);
    affine.a23 = (float)(y - m1 * cx - m3 * cy);
    if (pAffine != nullptr)
        *pAffine = affine;
    if (pParam != nullptr)
    {
        *pParam = KGLPaintParam();
        pParam->nFlags = (uint64_t)(m_param.nFlags | paintDelayable);
        pParam->nTransparency = TransparencyOf(m_param.nTransparency);
        pParam->zOrder = (float)z;
        pParam->rgbColorParam = m_param.rgbColorParam;
        // The parameter block keeps pointers, not copies: pAffine is the caller's matrix and
        // pVertices the sprite's own array. Both have to outlive the use of the block.
        pParam->pAffine = pAffine;
        pParam->pVertices = reinterpret_cast<const float *>(m_param.pVertices);
        pParam->countVertex = m_param.nVertexCount;
    }
    return true;
}

KGLSprite::View3D *KGLSprite::PlacementView()
{
    // A flat sprite is converted without a view, so its rectangles and points ignore parallax. A
    // depth-scaled one needs the view of its parent, in whose space it stands.
    if ((m_param.nSpriteFlags & flagZScale) == 0)
        return nullptr;
    KGLSprite *pParent = GetParent();
    return pParent != nullptr ? pParent->m_pView.Get() : nullptr;
}

bool KGLSprite::LocalToParent(K2DVector &point)
{
    KGLAffine a;
    if (!GetTransform(nullptr, &a, PlacementView(), -1))
        return false;
    // Both inputs are saved first because the second result still needs the old x.
    const double x = point.x;
    const double y = point.y;
    point.x = (double)a.a11 * x + (double)a.a12 * y + (double)a.a13;
    point.y = (double)a.a21 * x + (double)a.a22 * y + (double)a.a23;
    return true;
}

bool KGLSprite::ParentToLocal(K2DVector &point)
{
    KGLAffine a;
    if (!GetTransform(nullptr, &a, PlacementView(), -1))
        return false;
    // Inverts the matrix by removing the translation, then applying the adjugate divided by the
    // determinant. With zoom 2 and translation 10 in both axes, x = 30 becomes 20, and 0.25 * 2 *
    // 20 = 10.
    const double m0 = a.a11, m1 = a.a21, m2 = a.a12, m3 = a.a22, m4 = a.a13, m5 = a.a23;
    const double det = m0 * m3 - m2 * m1;
    // A singular transform is not divided by: its points collapse near the
    // origin instead of going to infinity.
    const double k = std::fabs(det) > 1e-8 ? 1.0 / det : det;
    const double x = point.x - m4;
    const double y = point.y - m5;
    point.x = k * (m3 * x - m2 * y);
    point.y = k * (m0 * y - m1 * x);
    return true;
}

bool KGLSprite::LocalRectToParent(KGLSpriteRect &rect)
{
    KGLAffine a;
    if (!GetTransform(nullptr, &a, PlacementView(), -1))
        return false;
    // A matrix that in effect only translates takes a shortcut which keeps the rectangle's size.
    // The general path below would widen 0..9 under the identity to 0..11, and the excess would
    // build up through nested sprites.
    if (std::fabs(a.a11 - 1.0) <= 1e-5 && std::fabs(a.a22 - 1.0) <= 1e-5 && std::fabs(a.a21) <= 1e-5 &&
        std::fabs(a.a12) <= 1e-5)
    {
        rect.left = AddClamped(rect.left, FloorToInt(a.a13));
        rect.top = AddClamped(rect.top, FloorToInt(a.a23));
        rect.right = AddClamped(rect.right, ToInt(a.a13));
        rect.bottom = AddClamped(rect.bottom, ToInt(a.a23));
        return true;
    }
    // Right and bottom are inclusive, so the far corners lie one further: 0..9 covers the span
    // from 0 to 10.
    const float corners[8] = {(float)rect.left,         (float)rect.top,          (float)rect.right + 1.0f,
                              (float)rect.top,          (float)rect.left,         (float)rect.bottom + 1.0f,
                              (float)rect.right + 1.0f, (float)rect.bottom + 1.0f};
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int i = 0; i < 4; ++i)
    {
        const float px = corners[2 * i];
        const float py = corners[2 * i + 1];
        const float x = a.a11 * px + a.a12 * py + a.a13;
        const float y = a.a21 * px + a.a22 * py + a.a23;
        // The first corner seeds the limits. Starting from the zeros above would pull the origin
        // into a rectangle that lies away from it.
        minX = i == 0 || x < minX ? x : minX;
        maxX = i == 0 || x > maxX ? x : maxX;
        minY = i == 0 || y < minY ? y : minY;
        maxY = i == 0 || y > maxY ? y : maxY;
    }
    // Rounded outward with a margin: under zoom 2, 0..9 spans 0 to 20 and becomes 0..21. Too large
    // an area costs some drawing, too small a one would leave stale pixels.
    rect.left = FloorToInt(minX);
    rect.top = FloorToInt(minY);
    rect.right = ToInt((double)maxX + 1.0);
    rect.bottom = ToInt((double)maxY + 1.0);
    return true;
}

// Gives the sprite's extent in its parent's coordinates. A drawer decides first, then the image,
// and a sprite with neither takes the union of its visible children. On false nothing is written
// to pRect, which may be null when just the answer matters.
bool KGLSprite::GetSpriteRect(KGLSpriteRect *pRect)
{
    KGLSpriteRect rect = {0, 0, -1, -1};
    KGLImageObject *pImage = m_refImage.Get();
    if (KGLSpriteDrawer *pDrawer = m_pDrawer.Get())
    {
        KGLImageRect area;
        if (!pDrawer->GetDrawRect(&area, pImage))
            return false;
        // Width and height become inclusive edges: x 5 with width 10 gives 5..14.
        rect = KGLSpriteRect{area.x, area.y, AddClamped(area.x, area.w - 1), AddClamped(area.y, area.h - 1)};
    }
    else if (pImage == nullptr)
    {
        bool bAny = false;
        KSystem::KReferenceArray<KGLSprite>::Cursor cursor(m_children, true);
        while (cursor.Step())
        {
            KGLSprite *pChild = cursor.Get();
            KGLSpriteRect childRect;
            // A child's rectangle already comes in this sprite's coordinates, so it is merged as
            // it is. Children without an extent are left out.
            if (pChild == nullptr || !pChild->m_visible || !pChild->GetSpriteRect(&childRect))
                continue;
            if (bAny)
                MergeRect(rect, childRect);
            else
                rect = childRect;
            bAny = true;
        }
        if (!bAny)
            return false;
    }
    else
    {
        KGLImageInfo info;
        if (pImage->GetImageInfo(&info) != 0)
            return false;
        rect = KGLSpriteRect{0, 0, info.width - 1, info.height - 1};
    }
    // The three cases above all work in local coordinates; this one step takes the result to the
    // parent.
    if (!LocalRectToParent(rect))
        return false;
    if (pRect != nullptr)
        *pRect = rect;
    return true;
}

// Moves the centre to an edge or the middle of the image and shifts vDst to match, so that a flat
// sprite stays where it is on screen. Right wins over left and bottom over top when both bits are
// set; with neither, the middle is used.
bool KGLSprite::RegulateCenter(int nAlign, double xOffset, double yOffset)
{
    KGLAffine a;
    if (!GetTransform(nullptr, &a, PlacementView(), -1))
        return false;
    int32_t w = 0, h = 0;
    GetImageSize(&w, &h);
    const double ax =
        (nAlign & regRight) != 0 ? w - 1 + xOffset : ((nAlign & regLeft) != 0 ? xOffset : w * 0.5 + xOffset);
    const double ay =
        (nAlign & regBottom) != 0 ? h - 1 + yOffset : ((nAlign & regTop) != 0 ? yOffset : h * 0.5 + yOffset);
    KGLX_HOLD_SPRITE_LOCK(this);
    const double cx = ax - m_ptImageOrigin.x;
    const double cy = ay - m_ptImageOrigin.y;
    const double dx = cx - m_param.vCenter.x;
    const double dy = cy - m_param.vCenter.y;
    // The centre's move is carried through the matrix taken before the change. With zoom 2, vDst.x
    // 100 and the centre going from 0 to 100, vDst.x becomes 300, which is where pixel 100 was
    // already shown.
    m_param.vDst.x += (double)a.a11 * dx + (double)a.a12 * dy;
    m_param.vDst.y += (double)a.a21 * dx + (double)a.a22 * dy;
    m_param.vCenter = K2DVector{cx, cy};
    return true;
}

// Invalidation -------------------------------------------------------------------------

void KGLSprite::InvalidateRect(const KGLSpriteRect *pRect)
{
    // State 0 is clean, 1 means m_rectDirty is dirty and 2 the whole sprite. A fully dirty
    // buffered sprite has nothing to add, while an unbuffered one goes on and passes the request
    // up again.
    if (m_dirtyState == 2 && GetBuffer() != nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSprite *pParent = GetParent();
    if (pRect == nullptr || m_filters.GetLength() != 0)
    {
        // Filters may change any pixel: the whole sprite is redrawn.
        m_dirtyState = 2;
        if (pParent != nullptr)
        {
            KGLSpriteRect rect;
            // When no extent can be found, null is passed and the parent is invalidated as a
            // whole.
            pParent->InvalidateRect(GetSpriteRect(&rect) ? &rect : nullptr);
        }
        return;
    }
    if (m_dirtyState == 1)
        MergeRect(m_rectDirty, *pRect);
    else
    {
        // In state 0 or 2 the stored rectangle is not current, so it is replaced rather than
        // merged.
        m_dirtyState = 1;
        m_rectDirty = *pRect;
    }
    if (Buffer *pBuffer = GetBuffer())
    {
        KGLImageInfo info;
        // A dirty area that covers the buffer's image is promoted to state 2: for a 100 by 50
        // image, 0,0 to 99,49 does it. The additions use 64 bits because clamped edges can be
        // INT32_MAX.
        if (pBuffer->GetImage().GetImageInfo(&info) == 0 && m_rectDirty.left <= 0 && m_rectDirty.top <= 0 &&
            (int64_t)m_rectDirty.right + 1 >= info.width && (int64_t)m_rectDirty.bottom + 1 >= info.height)
            m_dirtyState = 2;
    }
    if (pParent != nullptr)
    {
        // The accumulated area goes up, not just the new part. It is converted in a copy, as
        // m_rectDirty has to stay in local coordinates.
        KGLSpriteRect rect = m_rectDirty;
        pParent->InvalidateRect(LocalRectToParent(rect) ? &rect : nullptr);
    }
}

// Marks the area the sprite takes up in its parent and leaves its own dirty state alone, so a
// buffer is not rendered again. The area follows the placement at the time of the call; a move
// needs one call before and one after it to cover both places.
void KGLSprite::InvalidateSprite()
{
    if (!m_visible)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr)
        return;
    KGLSpriteRect rect;
    pParent->InvalidateRect(GetSpriteRect(&rect) ? &rect : nullptr);
}

// Frame step ---------------------------------------------------------------------------

void KGLSprite::UpdateFrame(uint32_t nElapsed)
{
    // The order of a step is imager, filters, timers, actions, then children, so children see what
    // this sprite's own step changed. Visibility is not tested: hidden sprites keep advancing.
    if (Imager *pImager = m_pImager.Get())
        pImager->Update(this, nElapsed);

    const uint32_t nFilters = m_filters.GetLength();
    // Both limits matter: filters added during the loop wait for the next step, and the current
    // length guards against a list that has become shorter.
    for (uint32_t i = 0; i < nFilters && i < m_filters.GetLength(); ++i)
    {
        if (KGLSpriteFilter *pFilter = FilterAt(m_filters, i))
            pFilter->UpdateFrame(this, nElapsed);
    }

    // The timers present at the start, each once even when the list changes
    // under the call.
    const uint32_t nTimers = m_timers.GetLength();
    {
        KSystem::KReferenceArray<KGLSpriteTimer>::Cursor cursor(m_timers);
        for (uint32_t nVisited = 0; nVisited < nTimers && cursor.Step(); ++nVisited)
        {
            KGLSpriteTimer *pTimer = cursor.Get();
            if (pTimer == nullptr)
                continue;
            // Cleared when the timer dies during its own call.
            KSystem::KSmartReference<KGLSpriteTimer> refTimer(pTimer);
            // A true answer means the timer is finished. The guard is tested as well, because
            // pTimer must not be used once the timer has died in its own call.
            if (!pTimer->OnTimer(this, nElapsed) || refTimer.Get() == nullptr)
                continue;
            refTimer.ReleaseReference();
            // The finished timer's entry lets go (an owned timer is deleted
            // by its holder), wherever the entry went meanwhile.
            const int index = m_timers.IndexOf(pTimer);
            if (index >= 0)
                m_timers.SetReferenceAt((uint32_t)index, nullptr);
        }
    }
    // Runs from the end so that a removal does not shift entries still to be tested. The length is
    // read again in case the list shrinks meanwhile.
    for (uint32_t i = m_timers.GetLength(); i-- > 0;)
    {
        if (i < m_timers.GetLength() && m_timers.GetAt(i) == nullptr)
            m_timers.RemoveAt(i, 1);
    }

    if (HasActions())
        RunActions(nElapsed);

    KSystem::KReferenceArray<KGLSprite>::Cursor cursor(m_children);
    while (cursor.Step())
    {
        if (KGLSprite *pChild = cursor.Get())
            pChild->UpdateFrame(nElapsed);
    }
}

void KGLSprite::PostUpdateFrame()
{
    KSystem::KReferenceArray<KGLSprite>::Cursor cursor(m_children, true);
    while (cursor.Step())
    {
        KGLSprite *pChild = cursor.Get();
        // The walk goes toward index 0, so removing a dead child's entry moves just those already
        // passed.
        if (pChild == nullptr)
            m_children.RemoveAt((uint32_t)cursor.GetIndex(), 1);
        else if (pChild->m_visible)
            pChild->PostUpdateFrame();
    }
}

// Buffers and drawing ------------------------------------------------------------------

void KGLSprite::Draw(int nView)
{
    if (!m_visible)
        return;
    // A frozen buffer keeps its dirty area for the redraw after the defrost.
    const bool bFrozen = GetBuffer() != nullptr && GetBufferFreezeCount() > 0;
    // A buffered sprite renders its children into its own images; an unbuffered one merely gives
    // buffered descendants the chance to do so. Nothing reaches the parent's target until Paint.
    if (GetBuffer() != nullptr)
        DrawBuffer(nView);
    else
        DrawChildren(nView);
    KGLImageObject *pImage = nView == 1 ? m_refImage2.Get() : m_refImage.Get();
    if (pImage != nullptr)
        pImage->FlushImageObject();
    // The first eye's partner pass still needs the state.
    if (nView != 0 && !bFrozen)
        m_dirtyState = 0;
}

void KGLSprite::DrawChildren(int nView)
{
    KSystem::KReferenceArray<KGLSprite>::Cursor cursor(m_children, true);
    while (cursor.Step())
    {
        KGLSprite *pChild = cursor.Get();
        if (pChild == nullptr)
            m_children.RemoveAt((uint32_t)cursor.GetIndex(), 1);
        else if (pChild->m_visible)
            pChild->Draw(nView);
    }
}

void KGLSprite::DrawBuffer(int nView)
{
    Buffer *pBuffer = GetBuffer();
    if (m_dirtyState == 0 || pBuffer == nullptr || GetBufferFreezeCount() > 0)
        return;
    // The counter admits one pass at a time. A nested or concurrent call undoes its increment and
    // leaves, with the dirty state kept. A return added further down would have to decrement too,
    // or the buffer would not be drawn again.
    if (__atomic_fetch_add(&m_drawNesting, 1, __ATOMIC_SEQ_CST) >= 1)
    {
        __atomic_fetch_sub(&m_drawNesting, 1, __ATOMIC_SEQ_CST);
        return;
    }
    // Children bring their own buffers up to date first, because PaintChildren below paints their
    // finished images.
    DrawChildren(nView);

    KGLImageRect clip;
    const KGLImageRect *pClip = nullptr;
    // Clipping applies to a partly dirty buffer the CPU can reach; a device-only buffer is redrawn
    // whole. Inclusive edges 10..19 give a width of 10.
    if (m_dirtyState == 1 && (pBuffer->GetBufferFlags() & bufferOnDeviceOnly) == 0)
    {
        clip = KGLImageRect(m_rectDirty.left, m_rectDirty.top, m_rectDirty.right - m_rectDirty.left + 1,
                            m_rectDirty.bottom - m_rectDirty.top + 1);
        pClip = &clip;
    }
    K3DRenderContext &context = pBuffer->GetContext();
    KGLImageObject *pTarget = pBuffer->GetTargetOf(nView);
    context.AttachTargetImage(pTarget, pBuffer->GetDepthTarget(), pClip);
    context.ResetTransformation();

    if (const View3D *pView = m_pView.Get())
    {
        context.SetProjectionScreen(K3DFloatVector(pView->vScreen[0], pView->vScreen[1], pView->vScreen[2]),
                                    pView->zScale, pView->pixelAspect);
        context.SetParallax(pView->xParallax, pView->zFocusRate, pView->xScreenDelta);
    }
    else
    {
        KGLImageInfo info;
        if (pTarget->GetImageInfo(&info) != 0)
            info = KGLImageInfo();
        // Without a view the projection is centred on the image with its width as the distance:
        // 640 by 480 gives (320, 240, 640). Zero parallax makes both eyes equal.
        context.SetProjectionScreen(
            K3DFloatVector((float)(info.width * 0.5), (float)(info.height * 0.5), (float)info.width), 1.0, 1.0);
        context.SetParallax(0.0, 1.0, 0.0);
    }
    if (pBuffer->IsFillBack())
        context.FillClearTarget(pBuffer->GetFillColor(), 0);

    PaintChildren(&context, m_pView.Get(), nView);
    // Finishes, resolves a multisampled target into the plain image and
    // detaches.
    pBuffer->EndDraw(nView);
    // With a second image the state survives the pass of view 0; cleared there, view 1 would
    // return at the top and keep its old picture.
    if (nView == 1 || !pBuffer->HasSecondImage())
        m_dirtyState = 0;

    ApplyBufferFilters(pBuffer, nView);
    __atomic_fetch_sub(&m_drawNesting, 1, __ATOMIC_SEQ_CST);
}

// Runs the filters over the finished image by drawing back and forth between it and work images,
// as a filter cannot read the image it draws on. With a drawer present, three drawing filters go
// buffer to work, work to buffer, buffer to work, and the result is brought back at the end. Two
// end in the buffer and need no copy.
void KGLSprite::ApplyBufferFilters(Buffer *pBuffer, int nView)
{
    KGLImageObject *pBufferImage = pBuffer->GetResultOf(nView);
    KGLImageObject *pSource = pBufferImage;
    K3DRenderContext &context = pBuffer->GetContext();
    const uint32_t nFilters = m_filters.GetLength();
    for (uint32_t i = 0; i < nFilters && i < m_filters.GetLength(); ++i)
    {
        KGLSpriteFilter *pFilter = FilterAt(m_filters, i);
        if (pFilter == nullptr)
            continue;
        pFilter->SetFilterParameters(m_param.paramFilter, m_param.paramFilter2);
        // Called for non-drawing filters too, and before the test below, so a filter whose drawing
        // waits for Paint is still prepared.
        pFilter->ApplyFilter(&context, pSource);
        // The last drawing filter of a sprite without a drawer draws at
        // paint time instead.
        if (!pFilter->IsDrawingFilter() || (m_pDrawer.Get() == nullptr && i + 1 >= nFilters))
            continue;
        KGLImageObject *pDestination = pBufferImage;
        if (pSource == pBufferImage)
        {
            KGLImageInfo info;
            // Without image information or a work image the filter is passed over, and the next
            // one reads the same source.
            if (pBufferImage->GetImageInfo(&info) != 0)
                continue;
            pDestination = pFilter->GetWorkImage(info);
            if (pDestination == nullptr)
                continue;
        }
        context.AttachTargetImage(pDestination, nullptr, nullptr);
        context.ResetTransformation();
        // Cleared first because the destination may still hold an earlier picture, which would
        // show through transparent parts.
        context.FillClearTarget(0, 0);
        pFilter->Draw(&context, KGLPaintParam(), pSource);
        context.Finish();
        context.DetachTargetImage();
        pSource = pDestination;
    }
    KGLImageObject *pFiltered = GetFilteredImage(&context, pBufferImage, pSource);
    // Null or the buffer's own image means there is nothing to bring back.
    if (pFiltered == nullptr || pFiltered == pBufferImage)
        return;
    if ((pBuffer->GetBufferFlags() & bufferOnDeviceOnly) != 0)
    {
        // A device-only image cannot be copied on the CPU: it is drawn.
        context.AttachTargetImage(pBufferImage, nullptr, nullptr);
        context.ResetTransformation();
        context.FillClearTarget(0, 0);
        context.DrawImage(KGLPaintParam(), pFiltered, nullptr);
        context.Finish();
        context.DetachTargetImage();
    }
    else
        pBufferImage->CopyImage(pFiltered, 0, 0, nullptr);
}

KGLImageObject *KGLSprite::GetFilteredImage(KGLPaintContextInterface *, KGLImageObject *,
                                            KGLImageObject *pFilteredImage)
{
    // The default hook accepts the filters' result. An override can substitute another image, or
    // return null to leave the buffer as it is.
    return pFilteredImage;
}

// Painting -------------------------------------------------------------------------------

bool KGLSprite::ShowsBufferImage()
{
    if (GetBuffer() != nullptr)
        return true;
    // A view without a buffer of its own shows the sprite's own one (the
    // multi-view sprite); a buffer whose images were never made shows
    // nothing.
    KGLImageInfo info;
    // m_pBuffer is read directly because GetBuffer is virtual and can answer null while the
    // sprite's own buffer exists.
    return m_pBuffer.Get() != nullptr && m_pBuffer->GetImage().GetImageInfo(&info) == 0;
}

void KGLSprite::Paint(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    if (!m_visible || pContext == nullptr)
        return;
    KGLPaintParam param;
    KGLAffine affine;
    // Without a placement the children are left out as well, since they would be positioned
    // through this matrix.
    if (!GetTransform(&param, &affine, pView, nView))
        return;
    KGLImageObject *pImage = GetImageOfView(nView);
    KGLSpriteFilter *pLast = m_filters.GetLength() != 0 ? FilterAt(m_filters, m_filters.GetLength() - 1) : nullptr;
    // One of three draws: the drawer, else a drawing filter at the end of the list, else the plain
    // image. ApplyBufferFilters leaves that last filter undrawn under the same condition, so the
    // two tests must stay in step.
    if (KGLSpriteDrawer *pDrawer = m_pDrawer.Get())
        pDrawer->Draw(pContext, param, pImage);
    else if (pLast != nullptr && pLast->IsDrawingFilter())
        pLast->Draw(pContext, param, pImage);
    else
        PaintImage(pContext, param, pImage);
    // A buffered sprite's children are inside its image.
    if (ShowsBufferImage())
        return;
    // Children inherit the placement and transparency through the context. A return between push
    // and pop would leave them applied to later siblings.
    pContext->PushTransformation();
    pContext->AppendTransformation(affine, TransparencyOf(m_param.nTransparency));
    // The children get this sprite's own view, not pView, which served to place the sprite itself.
    PaintChildren(pContext, m_pView.Get(), nView);
    pContext->PopTransformation();
}

void KGLSprite::OnPostPaint(int) {}

void KGLSprite::PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage)
{
    // A missing image is normal here: a sprite may exist just to group its children.
    if (pContext != nullptr && pImage != nullptr)
        pContext->DrawImage(param, pImage, nullptr);
}

template <class F> void KGLSprite::WalkPaintOrder(F paintOne)
{
    KSystem::KReferenceArray<KGLSprite>::Cursor cursor(m_children, true);
    // Tells whether the cursor stands on an entry not yet handled. Collecting a group steps one
    // past its end, and the flag lets the outer loop take that entry without skipping it.
    bool bAtEntry = cursor.Step();
    while (bAtEntry)
    {
        KGLSprite *pChild = cursor.Get();
        if (pChild == nullptr || !pChild->m_visible)
        {
            bAtEntry = cursor.Step();
            continue;
        }
        if ((pChild->m_param.nSpriteFlags & flagZScale) == 0)
        {
            KSystem::KSmartReference<KGLSprite> refChild(pChild);
            paintOne(pChild);
            bAtEntry = cursor.Step();
            continue;
        }
        // A depth group: the run of depth-scaled children of this priority
        // toward index 0, painted by falling z (the first met among equal
        // z first), each member once.
        KSystem::KReferenceArray<KGLSprite> group;
        std::vector<uint32_t> order;
        const int32_t nPriority = pChild->m_priority;
        group.AddReference(pChild);
        while ((bAtEntry = cursor.Step()))
        {
            KGLSprite *pNext = cursor.Get();
            // Hidden children of the run join the group without ending it; Paint and
            // CollectDrawImageParams turn them away themselves.
            if (pNext == nullptr || (pNext->m_param.nSpriteFlags & flagZScale) == 0 || pNext->m_priority != nPriority)
                break;
            group.AddReference(pNext);
        }
        for (uint32_t i = 0; i < group.GetLength(); ++i)
            order.push_back(i);
        // A selection sort that paints as it goes: z values 100, 300, 200 come out as 300, 200,
        // 100, so nearer sprites cover farther ones. Sorting indexes leaves the group itself
        // alone, and a member whose entry has become null is skipped.
        for (uint32_t k = 0; k < order.size(); ++k)
        {
            uint32_t nBest = k;
            for (uint32_t j = k + 1; j < order.size(); ++j)
            {
                KGLSprite *pBest = group.GetAt(order[nBest]);
                KGLSprite *pAt = group.GetAt(order[j]);
                if (pAt != nullptr && (pBest == nullptr || pAt->m_param.vDst.z > pBest->m_param.vDst.z))
                    nBest = j;
            }
            const uint32_t nSwap = order[k];
            order[k] = order[nBest];
            order[nBest] = nSwap;
            if (KGLSprite *pMember = group.GetAt(order[k]))
                paintOne(pMember);
        }
        // The child that broke the run is visited next, as any other.
    }
}

void KGLSprite::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    WalkPaintOrder([&](KGLSprite *pChild) {
        // The guard: a child that dies or leaves the list in its own Paint
        // gets no OnPostPaint.  The parent link is set exactly while the
        // child is in this list, so it answers without a search.
        KSystem::KSmartReference<KGLSprite> refChild(pChild);
        pChild->Paint(pContext, pView, nView);
        // OnPostPaint follows directly after the child's own Paint, before the next sibling, and
        // also when Paint had nothing to draw.
        if (refChild.Get() != nullptr && pChild->m_refParent.Get() == this)
            pChild->OnPostPaint(nView);
    });
}

void KGLSprite::CollectDrawImageParams(KGLDrawImageParamList *pList, View3D *pView, int nView)
{
    if (!m_visible || pList == nullptr)
        return;
    KGLPaintParam param;
    KGLAffine affine;
    if (!GetTransform(&param, &affine, pView, nView))
        return;
    // Follows the steps of Paint but records the image in a list. Drawers and filters are not
    // consulted.
    pList->AddDrawImage(param, GetImageOfView(nView), nullptr);
    if (ShowsBufferImage())
        return;
    // The list's matrix is copied by value before it is changed, since the pointer gives access to
    // the list's current one. Transformation and transparency are restored by hand after the
    // children.
    const KGLAffine saved = *pList->GetTransformation();
    const uint32_t nSavedTransparency = pList->GetTransparency();
    pList->AppendTransformation(affine);
    pList->AppendTransparency(TransparencyOf(m_param.nTransparency));
    CollectChildDrawImageParams(pList, m_pView.Get(), nView);
    pList->SetTransformation(saved);
    // The restored transparency is held to kglTransparencyMax.
    pList->SetTransparency(nSavedTransparency < kglTransparencyMax ? nSavedTransparency : kglTransparencyMax);
}

void KGLSprite::CollectChildDrawImageParams(KGLDrawImageParamList *pList, View3D *pView, int nView)
{
    // Uses the same order as painting, so recorded images overlap as painted ones do. OnPostPaint
    // is not called here.
    WalkPaintOrder([&](KGLSprite *pChild) { pChild->CollectDrawImageParams(pList, pView, nView); });
}

} // namespace KovaraGL
