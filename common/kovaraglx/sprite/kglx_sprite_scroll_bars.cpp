// The scroll and track bars attached to a scrolled sprite.
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bars.h"

#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

namespace KovaraGL {

namespace {

bool IsVertical(int nDir)
{
    return nDir == KGLSprite::scrollDefault || nDir == KGLSprite::scrollVert;
}

} // namespace

bool KGLSpriteScrollBars::AttachScrollBar(KGLSprite *pOwner, KGLSprite *pBar, int nDir)
{
    if (!IsVertical(nDir))
        return false;
    // Taken only once the direction is accepted; a refused call touches neither the lock nor the
    // bar.
    KGLX_HOLD_SPRITE_LOCK(pOwner);
    m_refScrollBar = pBar;
    return true;
}

void KGLSpriteScrollBars::DetachScrollBar(KGLSprite *pOwner, KGLSprite *pBar, int nDir)
{
    if (!IsVertical(nDir))
        return;
    KGLX_HOLD_SPRITE_LOCK(pOwner);
    // A detach that arrives after another bar has taken the place must not drop the newcomer, so
    // the pointers are compared first.
    if (pBar != nullptr && m_refScrollBar.Get() == pBar)
        m_refScrollBar.ReleaseReference();
}

void KGLSpriteScrollBars::AttachTrackBar(KGLSprite *pOwner, KGLBasicForm::TrackBar *pBar)
{
    KGLX_HOLD_SPRITE_LOCK(pOwner);
    m_refTrackBar = pBar;
}

void KGLSpriteScrollBars::DetachTrackBar(KGLSprite *pOwner, KGLBasicForm::TrackBar *pBar)
{
    KGLX_HOLD_SPRITE_LOCK(pOwner);
    if (pBar != nullptr && m_refTrackBar.Get() == pBar)
        m_refTrackBar.ReleaseReference();
}

void KGLSpriteScrollBars::Update(int32_t nRange, int32_t nPosition) const
{
    if (KGLSprite *pBar = m_refScrollBar.Get())
    {
        // The range goes first because the scroll bar limits a position to 0..range. When the
        // range grows from 100 to 500 with position 300, the reverse order would cut the position
        // to 100 and leave the bar there.
        pBar->SetScrollRange(nRange, KGLSprite::scrollDefault);
        pBar->SetScrollPos(nPosition, KGLSprite::scrollDefault);
    }
    if (KGLBasicForm::TrackBar *pTrack = m_refTrackBar.Get())
    {
        pTrack->SetRange(nRange);
        pTrack->SetValue(nPosition);
    }
}

void KGLSpriteScrollBars::Release()
{
    m_refTrackBar.ReleaseReference();
    m_refScrollBar.ReleaseReference();
}

} // namespace KovaraGL
