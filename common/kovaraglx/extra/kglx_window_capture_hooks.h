// What the synchronous window capture needs of a window sprite, reached
// through hooks because the window sprite is a Windows class and the
// capture is portable: a frame step of the sprite tree, switching the
// window's own frame timer off and on, and the window part.  The sprite
// area installs them at static initialisation.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

class KGLGenericWindow;
class KGLWindowSprite;

struct KGLWindowCaptureHooks
{
    // Advances the window sprite's tree by the milliseconds.
    void (*pfnUpdateFrame)(KGLWindowSprite *pSprite, uint32_t nElapsed);
    // Installs (true) or removes (false) the window's own frame timer,
    // under the window's lock.
    void (*pfnEnableFrameTimer)(KGLWindowSprite *pSprite, bool bEnable);
    // The window sprite's window part.
    KGLGenericWindow *(*pfnGetWindow)(KGLWindowSprite *pSprite);
};

// Installs the hooks (null removes them) and returns the previous ones.
NSL_EXPORT const KGLWindowCaptureHooks *SetWindowCaptureHooks(const KGLWindowCaptureHooks *pHooks);
// The installed hooks, or null.
NSL_EXPORT const KGLWindowCaptureHooks *GetWindowCaptureHooks();

} // namespace KovaraGL
