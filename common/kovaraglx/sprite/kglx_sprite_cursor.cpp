// The sprite cursor's frame step: following the mouse, hiding when idle and
// taking the system cursor's shape.
#include "common/kovaraglx/sprite/kglx_sprite_cursor.h"

#include "codec/kgl_point.h"
#include "common/kovaragl/kgl_abstract_window.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteCursor, KovaraGL::KGLSprite)

namespace {

// Ancestors converted through at most: a deeper chain is a loop.
const int kMaxAncestors = 256;

} // namespace

KGLSpriteCursor::KGLSpriteCursor()
    : m_nCursorFlags(cursorDefaultFlags), m_pWindow(nullptr), m_xLast(0), m_yLast(0), m_nIdleTime(0),
      m_bHiddenByIdle(0), m_nIdleTimeout(defaultIdleTimeout), m_hCursor(nullptr), m_hArrow(LoadStandardArrow())
{
    ModifyFlags(flagHitTransparent, 0);
}

KGLSpriteCursor::~KGLSpriteCursor()
{
    DetachSyncTimeout(100);
    AttachImage(nullptr, nullptr);
}

uint32_t KGLSpriteCursor::ModifyCursorFlags(uint32_t nSet, uint32_t nClear)
{
    m_nCursorFlags = (m_nCursorFlags | nSet) & ~nClear;
    return m_nCursorFlags;
}

void KGLSpriteCursor::ToParentPosition(double *pPoint, int32_t x, int32_t y)
{
    K2DVector point{static_cast<double>(x), static_cast<double>(y)};
    KGLSprite *pParent = GetParent();
    if (m_pWindow != nullptr && pParent != nullptr)
    {
        KGLSprite *pWindowSprite = KSystem::TypedCast<KGLSprite>(m_pWindow);
        // The chain from the parent up to (not including) the window's own
        // sprite, converted from its outermost end inward.
        KGLSprite *chain[kMaxAncestors];
        int nChain = 0;
        for (KGLSprite *pAncestor = pParent; pAncestor != nullptr && pAncestor != pWindowSprite;
             pAncestor = pAncestor->GetParent())
        {
            if (nChain == kMaxAncestors)
                break;
            chain[nChain++] = pAncestor;
        }
        while (nChain > 0)
            chain[--nChain]->ParentToLocal(point);
    }
    pPoint[0] = point.x;
    pPoint[1] = point.y;
}

void KGLSpriteCursor::UpdateFrame(uint32_t nElapsed)
{
    m_nIdleTime += nElapsed;
    KGLPoint position;
    const bool bPosition = m_pWindow != nullptr ? m_pWindow->GetCursorPosition(&position, 0) == 0
                                                : QueryScreenPosition(position.x, position.y);
    // Without a position this frame neither moves the sprite nor counts as
    // idle; the shape is still followed.
    if (bPosition)
    {
        if (position.x != m_xLast || position.y != m_yLast)
        {
            if (m_bHiddenByIdle)
            {
                m_bHiddenByIdle = 0;
                SetVisible(true);
            }
            if ((m_nCursorFlags & cursorFollowMouse) != 0)
            {
                double point[2];
                ToParentPosition(point, position.x, position.y);
                SetPosition(point[0], point[1]);
            }
            m_nIdleTime = 0;
            m_xLast = position.x;
            m_yLast = position.y;
        }
        if (!m_bHiddenByIdle && (m_nCursorFlags & cursorHideIdle) != 0 && m_nIdleTime >= m_nIdleTimeout)
        {
            m_bHiddenByIdle = 1;
            SetVisible(false);
        }
    }
    if ((m_nCursorFlags & cursorSystemShape) != 0)
        UpdateShape();
    KGLSprite::UpdateFrame(nElapsed);
}

void KGLSpriteCursor::UpdateShape()
{
    HICON__ *hCursor = nullptr;
    if (!QuerySystemCursor(hCursor))
        return;
    if (hCursor == nullptr && (m_nCursorFlags & cursorStandardArrow) != 0)
        hCursor = m_hArrow;
    if (hCursor == m_hCursor)
        return;
    m_hCursor = hCursor;
    AttachImage(nullptr, nullptr);
    // A handle that gives no image leaves the sprite without one until the
    // handle changes.
    if (hCursor != nullptr && m_image.CreateFromCursor(hCursor, 0) == 0)
        AttachImage(&m_image, nullptr);
}

} // namespace KovaraGL
