#include "common/kovaraglx/extra/kglx_window_capture_hooks.h"

namespace KovaraGL {

namespace {

// Constant-initialised, so that an installation during another unit's
// static initialisation is never overwritten.
const KGLWindowCaptureHooks *g_pWindowCaptureHooks = nullptr;

} // namespace

const KGLWindowCaptureHooks *SetWindowCaptureHooks(const KGLWindowCaptureHooks *pHooks)
{
    const KGLWindowCaptureHooks *pPrevious = g_pWindowCaptureHooks;
    g_pWindowCaptureHooks = pHooks;
    return pPrevious;
}

const KGLWindowCaptureHooks *GetWindowCaptureHooks()
{
    return g_pWindowCaptureHooks;
}

} // namespace KovaraGL
