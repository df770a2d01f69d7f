// The listener of scroll bars and other scrolling sprites.
//
// OnScroll is told the sprite that scrolled and a 64-bit value: the scroll
// bar passes its code (dragged 0, step back 1, step forward 2, track click
// 3, tracking began 4, tracking ended 5); the listener reads the position
// with the sprite's GetScrollPos.  True consumes the notification.
#pragma once

#include "common/kovara/ksys_object.h"

#include <cstdint>

namespace KovaraGL {

class KGLSprite;

class NSL_EXPORT KGLSpriteScrollListener : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteScrollListener)

public:
    KGLSpriteScrollListener() {}
    virtual ~KGLSpriteScrollListener();

    // False: not consumed.
    virtual bool OnScroll(KGLSprite *pSprite, int64_t nValue);
};

} // namespace KovaraGL
