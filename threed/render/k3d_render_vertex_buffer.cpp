// The render vertex buffer and the start-up routine that makes it the
// store of every new vertex buffer.
#include "threed/render/k3d_render_vertex_buffer.h"

#include "threed/model/k3d_device_hook.h"
#include "threed/render/kgl_standard_render_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderVertexBuffer, KovaraGL::K3DRenderBuffer)

namespace KovaraGL {

namespace {

K3DVertexBufferInterface *CreateRenderVertexBuffer(int32_t)
{
    return new K3DRenderVertexBuffer();
}

K3DDeviceHook s_hookRender = {};

// The areas are linked whole, so this initialiser runs in every program
// that links the renderers.
struct RenderRegistration
{
    RenderRegistration() { k3dInstallRenderHooks(); }
} s_registration;

} // namespace

int32_t K3DRenderVertexBuffer::RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow,
                                              uint32_t nFlagsHigh, int32_t iFirstMesh, int32_t iEndMesh,
                                              uint32_t nInstances, const K4DFloatMatrix *pInstanceMatrices,
                                              const Color3D *pInstanceColors)
{
    return RenderVertexBufferTo(pTarget, this, nFlagsLow, nFlagsHigh, iFirstMesh, iEndMesh, nInstances,
                                pInstanceMatrices, pInstanceColors);
}

void K3DRenderVertexBuffer::InstallDeviceHookEntry()
{
    // Other areas fill their entries the same way, each keeping the rest.
    const K3DDeviceHook *pCurrent = GetDeviceHook();
    if (pCurrent != nullptr && pCurrent != &s_hookRender)
        s_hookRender = *pCurrent;
    s_hookRender.m_pfnCreateRenderVertexBuffer = &CreateRenderVertexBuffer;
    KGLStandardRenderContext::InstallRendererEntry(&s_hookRender.m_pfnCreateRenderer);
    SetDeviceHook(&s_hookRender);
}

void k3dInstallRenderHooks()
{
    K3DRenderVertexBuffer::InstallDeviceHookEntry();
    K3DVertexBufferData::SetDirectReader(&K3DRenderBuffer::AppendMeshesDirectly);
}

} // namespace KovaraGL
