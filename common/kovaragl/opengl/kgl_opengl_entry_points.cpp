// OpenGL entry points: the pointers, the loader and the call check.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>

#include "base/nsl_result.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovara/ksys_trace.h"

#include <cstdint>

namespace KovaraGL {

namespace GL {
#define KGL_OPENGL_DEFINE_ENTRY_POINT(name, type) type name = nullptr;
KGL_OPENGL_ENTRY_POINTS(KGL_OPENGL_DEFINE_ENTRY_POINT)
#undef KGL_OPENGL_DEFINE_ENTRY_POINT
} // namespace GL

bool g_glMultitexture = false;
bool g_glBufferObject = false;
bool g_glFrameBufferObject = false;
bool g_glShader = false;
bool g_glProgramBinary = false;
bool g_glVertexArrayObject = false;
bool g_glInstancedDraw = false;

bool g_glDisableShader = false;
bool g_glDisableNonPowerOfTwo = false;
bool g_glDisableElementIndexUint = false;

std::atomic<const char *> g_glLastSucceeded{nullptr};

namespace {

// Some drivers answer small numbers or -1 instead of null for a name they
// lack; none of these is a function.
void *DefaultResolver(const char *pszName)
{
    const intptr_t proc = reinterpret_cast<intptr_t>(wglGetProcAddress(pszName));
    if (proc == 0 || proc == 1 || proc == 2 || proc == 3 || proc == -1)
        return nullptr;
    return reinterpret_cast<void *>(proc);
}

std::atomic<KGLProcResolver> s_pfnResolver{nullptr};

// Resolves one name into its pointer; false when it is missing.
template <class T> bool Resolve(KGLProcResolver pfnResolve, T &pointer, const char *pszName)
{
    pointer = reinterpret_cast<T>(pfnResolve(pszName));
    return pointer != nullptr;
}

} // namespace

KGLProcResolver SetGLProcResolver(KGLProcResolver pfnResolver)
{
    return s_pfnResolver.exchange(pfnResolver);
}

void LoadGLEntryPoints()
{
    KGLProcResolver pfnResolve = s_pfnResolver.load();
    if (pfnResolve == nullptr)
        pfnResolve = &DefaultResolver;
#define KGL_OPENGL_RESOLVE(name, type) found &= Resolve(pfnResolve, GL::name, #name);
    // Every name is resolved and stored whatever the earlier results were.
    bool found = true;
    KGL_OPENGL_GROUP_A(KGL_OPENGL_RESOLVE)
    g_glMultitexture = found;
    found = true;
    KGL_OPENGL_GROUP_B(KGL_OPENGL_RESOLVE)
    g_glBufferObject = found;
    found = true;
    KGL_OPENGL_GROUP_C(KGL_OPENGL_RESOLVE)
    g_glFrameBufferObject = found;
    found = true;
    KGL_OPENGL_GROUP_D(KGL_OPENGL_RESOLVE)
    g_glShader = found && !g_glDisableShader;
    found = true;
    KGL_OPENGL_GROUP_E(KGL_OPENGL_RESOLVE)
    g_glProgramBinary = found;
    found = true;
    KGL_OPENGL_GROUP_F(KGL_OPENGL_RESOLVE)
    g_glVertexArrayObject = found;
    // Group G has no flag: its users test each pointer.
    KGL_OPENGL_GROUP_G(KGL_OPENGL_RESOLVE)
    found = true;
    KGL_OPENGL_GROUP_H(KGL_OPENGL_RESOLVE)
    g_glInstancedDraw = found;
#undef KGL_OPENGL_RESOLVE
}

bool CheckGLError(const char *pszDescription)
{
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR)
    {
        g_glLastSucceeded.store(pszDescription);
        return true;
    }
    if (pszDescription == nullptr)
        return false;
    const char *pszText = reinterpret_cast<const char *>(gluErrorString(error));
    KSystem::Trace("failed to %s (%08X) '%s'\n", pszDescription, (unsigned int)error,
                   pszText != nullptr ? pszText : "");
    const char *pszLast = g_glLastSucceeded.exchange(nullptr);
    if (pszLast != nullptr)
        nslTrace("last succeeded: %s\n", pszLast);
    return false;
}

} // namespace KovaraGL
