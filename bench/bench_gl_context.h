// Running a function on an OpenGL context's own thread, for the
// benchmarks that draw through the engine's context.
#pragma once

#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

namespace bench_gl {

struct Call : NSLObject, KSystem::KProcedure
{
    void (*pfn)(void *);
    void *pArgument;
    int Execute() override
    {
        pfn(pArgument);
        return 0;
    }
};

// Runs function on the context's thread and waits for it.
template <class F> void OnContext(KovaraGL::KGLWin32OpenGLContext &context, F function)
{
    Call call;
    call.pfn = [](void *p) { (*static_cast<F *>(p))(); };
    call.pArgument = &function;
    context.PostProcedure(&call, KovaraGL::K3DRenderDevice::procedureSync);
}

} // namespace bench_gl
