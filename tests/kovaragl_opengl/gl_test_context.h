// The OpenGL context the tests draw in: one hidden CS_OWNDC window with a
// WGL context, shared by every test of the executable.
#pragma once

#include "win32/kovaragl/opengl/kgl_opengl_context.h"

namespace GLTest {

// Runs a function on the context's thread and waits for it; the post's
// result (1 when the context refused it).
template <class F> int RunSync(KovaraGL::KGLOpenGLContext &context, F function)
{
    struct Proc : NSLObject, KSystem::KProcedure
    {
        F *pFunction;
        int Execute() override
        {
            (*pFunction)();
            return 0;
        }
    } proc;
    proc.pFunction = &function;
    return context.PostProcedure(&proc, KovaraGL::K3DRenderDevice::procedureSync);
}

// Makes the shared context current on the calling thread, creating the
// window and the context on first use; false (with the reason in the
// failure message of the caller's ASSERT) when OpenGL is not available.
bool MakeContextCurrent();

// Why the last MakeContextCurrent failed.
const char *ContextFailure();

// True when the environment variable NOLVIX_GL_TESTS_WITHOUT_CONTEXT is
// set: the live cases then find no context, as on a machine without
// OpenGL, so that the check of the runner can see such a run fail.
bool ContextsWithheld();

// The prefix of every skip message of a live case that found no context.
constexpr const char kNoContextSkip[] = "no OpenGL context";

} // namespace GLTest
