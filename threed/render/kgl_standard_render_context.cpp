/*
 * Makes the renderer for a requested kind and chains itself into a renderer hook.
 * InstallRendererEntry saves the entry it replaces, and CreateRenderer hands OpenGL requests on to
 * that saved entry, returning null when there is none.
 */
#include "threed/render/kgl_standard_render_context.h"

#include "threed/model/k3d_render_context.h"
#include "threed/render/k3d_software_buffered_renderer.h"

#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLStandardRenderContext, KovaraGL::KGLRenderPolygonInterface)

namespace KovaraGL {

namespace {

K3DRenderContextInterface *(*s_pfnPrevious)(int32_t) = nullptr;

} // namespace

KGLStandardRenderContext::KGLStandardRenderContext() : KGLRenderPolygonInterface(nglCreateDrawContext()) {}

KGLStandardRenderContext::~KGLStandardRenderContext()
{
    // The base destructor runs after this body and finds both pointers null.
    if (m_pContext != nullptr)
        m_pContext->Release(m_pContext);
    m_pContext = nullptr;
    m_pSurface = nullptr;
}

K3DRenderContextInterface *KGLStandardRenderContext::CreateRenderer(int32_t nKind)
{
    // Kind 2 is this area's software buffered renderer; kind 3 belongs to
    // the OpenGL area, which fills the entry this one replaced.
    if (nKind == K3DRenderContext::rendererSoftwareBuffered)
        return new K3DSoftwareBufferedRenderer();
    if (nKind == K3DRenderContext::rendererOpenGLBuffered)
        return s_pfnPrevious != nullptr ? s_pfnPrevious(nKind) : nullptr;
    return new KGLStandardRenderContext();
}

void KGLStandardRenderContext::InstallRendererEntry(K3DRenderContextInterface *(**ppfnEntry)(int32_t))
{
    // Installing twice must not save CreateRenderer as its own predecessor, or an OpenGL request
    // would call itself without end.
    if (*ppfnEntry != &CreateRenderer)
        s_pfnPrevious = *ppfnEntry;
    *ppfnEntry = &CreateRenderer;
}

} // namespace KovaraGL
