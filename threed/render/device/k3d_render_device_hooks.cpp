#include "threed/render/device/k3d_render_device_hooks.h"

#include "threed/render/device/k3d_opengl_buffered_renderer.h"
#include "threed/render/device/kgl_nolvix3_window_producer.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

namespace KovaraGL {

namespace {

// The areas are linked whole, so this initialiser runs in every program
// that links the render-device area.
struct RenderDeviceRegistration
{
    RenderDeviceRegistration() { k3dInstallRenderDeviceHooks(); }
} s_registration;

} // namespace

void k3dInstallRenderDeviceHooks()
{
    K3DOpenGLBufferedRenderer::InstallRendererEntries();
    KGLGenericWindowQVX3View::SetProducerFactory(&KGLNolvix3WindowProducer::CreateProducer);
}

} // namespace KovaraGL
