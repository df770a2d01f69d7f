// Programs on the render-device area have the entries through which the
// OpenGL context and the software-view windows reach it installed before
// their main, by the area's start-up routine; running it again installs the
// same entries.
#include "threed/render/device/k3d_render_device_hooks.h"
#include "threed/render/device/kgl_nolvix3_window_producer.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

#include <gtest/gtest.h>

using namespace KovaraGL;

TEST(ProgramHooks, TheRenderDeviceEntriesAreInstalledByTheAreasStartUp)
{
    KGLOpenGLContext::BufferedRendererFactory pfnRenderer = KGLOpenGLContext::SetBufferedRendererFactory(nullptr);
    KGLGenericWindowQVX3View::ProducerFactory pfnProducer = KGLGenericWindowQVX3View::SetProducerFactory(nullptr);
    EXPECT_NE(nullptr, pfnRenderer);
    EXPECT_EQ(&KGLNolvix3WindowProducer::CreateProducer, pfnProducer);
    k3dInstallRenderDeviceHooks();
    EXPECT_EQ(pfnRenderer, KGLOpenGLContext::SetBufferedRendererFactory(pfnRenderer));
    EXPECT_EQ(pfnProducer, KGLGenericWindowQVX3View::SetProducerFactory(pfnProducer));
}
