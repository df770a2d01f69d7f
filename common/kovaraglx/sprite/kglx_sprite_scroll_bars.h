// The vertical scroll bar sprite and form track bar a scrolled sprite (the
// long list, the smart text view) keeps attached and tells its range and
// position to.  Attaching and detaching take the owner's lock; only the
// vertical directions (scrollDefault, scrollVert) take a scroll bar.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSpriteScrollBars
{
public:
    // False, nothing kept, for another direction.
    bool AttachScrollBar(KGLSprite *pOwner, KGLSprite *pBar, int nDir);
    // Lets the bar go when it is the one attached.
    void DetachScrollBar(KGLSprite *pOwner, KGLSprite *pBar, int nDir);
    void AttachTrackBar(KGLSprite *pOwner, KGLBasicForm::TrackBar *pBar);
    void DetachTrackBar(KGLSprite *pOwner, KGLBasicForm::TrackBar *pBar);
    // Both bars get the range and the position; the caller holds the
    // owner's lock.
    void Update(int32_t nRange, int32_t nPosition) const;
    // The bar a scroll notification names, else the attached one.
    KGLSprite *ScrolledBar(KGLSprite *pSprite) const { return pSprite != nullptr ? pSprite : m_refScrollBar.Get(); }
    // Lets both go (the track bar first), as the owner's destruction does.
    void Release();
    KGLSprite *GetScrollBar() const { return m_refScrollBar.Get(); }
    KGLBasicForm::TrackBar *GetTrackBar() const { return m_refTrackBar.Get(); }

private:
    KSystem::KSmartReference<KGLSprite> m_refScrollBar;
    KSystem::KSmartReference<KGLBasicForm::TrackBar> m_refTrackBar;
};

} // namespace KovaraGL
