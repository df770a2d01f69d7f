// The timer hook: an object a sprite steps once a frame until it says it is
// done.
#pragma once

#include "common/kovaragl/kgl_object.h"

#include <cstdint>

namespace KovaraGL {

class KGLSprite;

class NSL_EXPORT KGLSpriteTimer : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteTimer)

public:
    KGLSpriteTimer() {}
    virtual ~KGLSpriteTimer();

    // Called with the milliseconds since the last frame; true when the timer
    // is done and leaves the sprite.  The base is done at once, so a plain
    // timer runs once.
    virtual bool OnTimer(KGLSprite *pSprite, uint32_t nElapsed);

    static NSLObject *CreateObject();
};

} // namespace KovaraGL
