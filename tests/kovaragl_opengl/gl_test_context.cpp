// The tests' hidden OpenGL window and context.
#include "base/nsl_win32.h"

#include "tests/kovaragl_opengl/gl_test_context.h"

#include <cstdio>
#include <mutex>

namespace GLTest {

bool ContextsWithheld()
{
    wchar_t szValue[8];
    // An unset or empty variable gives 0; any other value withholds the contexts, "0" included. A
    // value too long for the buffer returns the size needed, which is also nonzero.
    return ::GetEnvironmentVariableW(L"NOLVIX_GL_TESTS_WITHOUT_CONTEXT", szValue, 8) != 0;
}

namespace {

struct SharedContext
{
    HWND hWnd = nullptr;
    HDC hDC = nullptr;
    HGLRC hRC = nullptr;
    // Points to a literal or into szFailure of the same object, so a copied SharedContext would
    // point into the one it was copied from.
    const char *pszFailure = "not made";
    char szFailure[96] = {};
};

// Records a failure with the thread's last error.
void Fail(SharedContext &c, const char *pszWhat)
{
    // GetLastError is evaluated before snprintf runs, so formatting cannot disturb the code.
    // Longer texts are cut to 96 bytes with the terminator.
    snprintf(c.szFailure, sizeof(c.szFailure), "%s (error %lu)", pszWhat, GetLastError());
    c.pszFailure = c.szFailure;
}

SharedContext &Shared()
{
    static SharedContext context;
    return context;
}

LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

void Create(SharedContext &c)
{
    WNDCLASSW wc = {};
    // With CS_OWNDC the device context stays the window's own, which lets hDC be kept and used
    // again for every wglMakeCurrent.
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"NolvixGLTestWindow";
    if (RegisterClassW(&wc) == 0)
    {
        Fail(c, "RegisterClass failed");
        return;
    }
    c.hWnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 16, 16, nullptr, nullptr, wc.hInstance, nullptr);
    if (c.hWnd == nullptr)
    {
        Fail(c, "CreateWindowEx failed");
        return;
    }
    c.hDC = GetDC(c.hWnd);
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cDepthBits = 24;
    const int format = ChoosePixelFormat(c.hDC, &pfd);
    if (format == 0 || !SetPixelFormat(c.hDC, format, &pfd))
    {
        Fail(c, "no pixel format for OpenGL");
        return;
    }
    c.hRC = wglCreateContext(c.hDC);
    if (c.hRC == nullptr)
        Fail(c, "wglCreateContext failed");
}

} // namespace

bool MakeContextCurrent()
{
    static std::once_flag once;
    SharedContext &c = Shared();
    // Create reports failure by returning normally, so the flag counts as done: a failed creation
    // is not retried, and later calls find hRC null and return false.
    std::call_once(once, [&c] { Create(c); });
    if (c.hRC == nullptr)
        return false;
    if (!wglMakeCurrent(c.hDC, c.hRC))
    {
        Fail(c, "wglMakeCurrent failed");
        return false;
    }
    return true;
}

const char *ContextFailure()
{
    return Shared().pszFailure;
}

} // namespace GLTest
