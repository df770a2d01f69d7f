/*
 * Supplies the do-nothing base of the timer hook; a derived class returns false from OnTimer to
 * keep running.
 */
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteTimer, KovaraGL::KGLObject)

KGLSpriteTimer::~KGLSpriteTimer() {}

NSLObject *KGLSpriteTimer::CreateObject()
{
    return new KGLSpriteTimer;
}

bool KGLSpriteTimer::OnTimer(KGLSprite *, uint32_t)
{
    return true;
}

} // namespace KovaraGL
