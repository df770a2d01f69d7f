// A window for the window tests: its handle is a real window of the
// runner's display or none, its client and view rectangles are the test's,
// and it counts the updates posted to it.
#pragma once

#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_rect.h"

namespace KovaraGL {

class TestWindow : public KGLAbstractWindow
{
public:
    explicit TestWindow(HWND__ *hWnd = nullptr) : m_hWnd(hWnd) {}
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(K3DRenderContextInterface *) override {}
    K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return m_hWnd; }
    int GetInternalDisplayPosition(KGLImageRect *pClient, KGLImageRect *pView) override
    {
        *pClient = m_client;
        *pView = m_view;
        return 0;
    }
    int PostUpdate(const KGLImageRect *) override
    {
        ++m_nUpdates;
        return 0;
    }

    HWND__ *m_hWnd;
    KGLImageRect m_client{0, 0, 800, 600};
    KGLImageRect m_view{100, 0, 600, 600};
    int m_nUpdates = 0;
};

} // namespace KovaraGL
