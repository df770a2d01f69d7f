// The scroller's work under the engine-wide mutex and its hover refresh
// through the window sprite.
#include "common/kovaraglx/sprite/kglx_sprite_mouse_scroller.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <cmath>

namespace KovaraGL {

namespace {

// Holds the engine-wide sharable mutex for a scope.
class GlobalMutexHold
{
public:
    GlobalMutexHold() : m_bTaken(KSystem::LockGlobalMutex(-1) == 0) {}
    ~GlobalMutexHold()
    {
        // Gives back only a hold that was taken: LockGlobalMutex answers 0 on success, and another
        // answer leaves the flag false.
        if (m_bTaken)
            KSystem::UnlockGlobalMutex();
    }
    GlobalMutexHold(const GlobalMutexHold &) = delete;
    GlobalMutexHold &operator=(const GlobalMutexHold &) = delete;

private:
    bool m_bTaken;
};

int32_t BarPosition(double offset, double ratio)
{
    // The product is narrowed to float and rounded to the nearest whole step, halves away from
    // zero: offset 5 with ratio 0.5 is 2.5 and gives 3, offset -5 gives -3.
    return (int32_t)std::lround((float)(offset * ratio));
}

} // namespace

void KGLSpriteMouseScroller::StopGlide()
{
    GlobalMutexHold hold;
    m_velocity = Pair{0, 0};
}

void KGLSpriteMouseScroller::SetHorizontalBar(KGLSprite *pBar, double ratio)
{
    m_refBarHorz = pBar;
    m_barRatio.x = ratio;
    // A glide along this axis ends with the change of bar; the vertical velocity is kept.
    m_velocity.x = 0;
}

void KGLSpriteMouseScroller::SetVerticalBar(KGLSprite *pBar, double ratio)
{
    m_refBarVert = pBar;
    m_barRatio.y = ratio;
    m_velocity.y = 0;
}

void KGLSpriteMouseScroller::UpdateBars(KGLSprite *pSprite)
{
    if (pSprite == nullptr)
        return;
    GlobalMutexHold hold;
    const K3DVector &pos = pSprite->GetParameter().vDst;
    // The bar position counts from m_limitA: x 30 with limit 10 and ratio 0.5 gives 10. An axis
    // without a bar is passed over.
    if (KGLSprite *pBar = m_refBarHorz.Get())
        pBar->SetScrollPos(BarPosition(pos.x - m_limitA.x, m_barRatio.x), KGLSprite::scrollHorz);
    if (KGLSprite *pBar = m_refBarVert.Get())
        pBar->SetScrollPos(BarPosition(pos.y - m_limitA.y, m_barRatio.y), KGLSprite::scrollVert);
}

void KGLSpriteMouseScroller::RefreshHover(KGLSprite *pSprite)
{
    if (KGLWindowSprite *pWindow = KGLWindowSprite::FindWindowSprite(pSprite, nullptr))
        pWindow->RefreshMouseHover();
}

} // namespace KovaraGL
