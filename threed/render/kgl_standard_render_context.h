// KovaraGL::KGLStandardRenderContext: the render-polygon bridge on a legacy
// drawing context of its own, the renderer that K3DRenderContext makes for
// renderer kinds 0 and 1 (the engine's default).
#pragma once

#include "threed/render/kgl_render_polygon_interface.h"

namespace KovaraGL {

class NSL_EXPORT KGLStandardRenderContext : public KGLRenderPolygonInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLStandardRenderContext)

public:
    // Owns a new drawing context (none when it cannot be made: the context
    // then draws nothing).
    KGLStandardRenderContext();
    // Releases the drawing context.
    virtual ~KGLStandardRenderContext();

    // The device hook's renderer entry: a standard render context for kinds
    // 0, 1 and every kind without a renderer of its own, the software
    // buffered renderer for kind 2; kind 3 (the OpenGL area's) goes to the
    // entry that was installed before, when there is one.
    static K3DRenderContextInterface *CreateRenderer(int32_t nKind);
    // Fills the entry into the hook record that is about to be installed.
    static void InstallRendererEntry(K3DRenderContextInterface *(**ppfnEntry)(int32_t));
};

} // namespace KovaraGL
