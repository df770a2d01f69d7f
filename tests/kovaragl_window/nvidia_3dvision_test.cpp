// The stereo-blit display method over the recording Direct3D 9 stand-in:
// the device it asks for, the staging surface with both views and the
// header row, the frame's calls in order, a lost device reset and tried
// again, each failing call, and the order of release.
#include "base/nsl_win32.h"
#include "fake_d3d9.h"
#include "test_window.h"
#include "win32/kovaragl/window/kgl_nvidia_3dvision_display_method.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace KovaraGL;

namespace {

// An image of w × h 32-bit pixels of the format, pixel (x, y) = base + 16y + x.
void MakeView(KGLImage &image, uint32_t nFormat, int32_t w, int32_t h, uint32_t base)
{
    KGLImageInfo info;
    info.format = nFormat;
    info.depth = 32;
    info.width = w;
    info.height = h;
    ASSERT_EQ(0, image.CreateBuffer(&info, 0, 1, 0));
    KGLImageInfo locked;
    uint8_t *p = image.LockBuffer(&locked, 3, nullptr);
    ASSERT_NE(nullptr, p);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint32_t *>(p + y * locked.pitchLine)[x] = base + 16 * y + x;
    image.UnlockBuffer(3);
}

uint32_t SurfaceWord(int x, int y)
{
    const FakeD3D9State &s = *FakeD3D9();
    return reinterpret_cast<const uint32_t *>(s.pPixels + y * s.nPitch)[x];
}

class Nvidia3DVisionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeD3D9Clear();
        KGLNvidia3DVisionDisplayMethod::SetDirect3DCreate9(&FakeDirect3DCreate9);
    }
    void TearDown() override
    {
        Fresh();
        KGLNvidia3DVisionDisplayMethod::RestoreDirect3DCreate9();
        FakeD3D9Clear();
    }
    // No method, and the stand-in as new (the method's references go
    // before the counts are cleared).
    void Fresh()
    {
        m_pMethod.reset();
        FakeD3D9Clear();
    }
    // A method attached to the window with the view size set, the log cleared.
    void Attach(int nWidth, int nHeight)
    {
        m_pMethod.reset(new KGLNvidia3DVisionDisplayMethod);
        m_pMethod->AttachWindow(&m_window);
        m_pMethod->SetViewSize(&m_window, nWidth, nHeight);
        FakeD3D9()->log[0] = 0;
    }

    TestWindow m_window;
    std::unique_ptr<KGLNvidia3DVisionDisplayMethod> m_pMethod;
};

TEST_F(Nvidia3DVisionTest, AttachCreatesAFullScreenDeviceOnTheWindowsMonitor)
{
    static const wchar_t kClass[] = L"KGLNvidia3DVisionTestWindow";
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    ::RegisterClassW(&wc);
    HWND hWnd = ::CreateWindowExW(0, kClass, L"", WS_POPUP, 10, 20, 200, 100, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, hWnd);
    m_window.m_hWnd = hWnd;

    m_pMethod.reset(new KGLNvidia3DVisionDisplayMethod);
    m_pMethod->AttachWindow(&m_window);
    const FakeD3D9State &s = *FakeD3D9();
    EXPECT_EQ(1, s.nCreates);
    EXPECT_EQ(32u, s.nSDKVersion);
    EXPECT_EQ(D3DDEVTYPE_HAL, s.deviceType);
    EXPECT_EQ(hWnd, s.hFocusWindow);
    EXPECT_EQ(0x40u, s.nBehaviour);
    EXPECT_EQ(0u, s.nAdapter); // the one display's DirectDraw device comes first
    // One monitor: its rectangle is the screen.
    EXPECT_EQ(static_cast<UINT>(::GetSystemMetrics(SM_CXSCREEN)), s.params.BackBufferWidth);
    EXPECT_EQ(static_cast<UINT>(::GetSystemMetrics(SM_CYSCREEN)), s.params.BackBufferHeight);
    EXPECT_EQ(21, s.params.BackBufferFormat);
    EXPECT_EQ(1u, s.params.BackBufferCount);
    EXPECT_EQ(1, s.params.SwapEffect);
    EXPECT_FALSE(s.params.Windowed);
    EXPECT_TRUE(s.params.EnableAutoDepthStencil);
    EXPECT_EQ(80, s.params.AutoDepthStencilFormat);
    EXPECT_EQ(1u, s.params.PresentationInterval);
    EXPECT_EQ(nullptr, s.params.hDeviceWindow);
    EXPECT_EQ(0u, s.params.FullScreen_RefreshRateInHz);
    // No view size yet: no surface, two presents of the cleared back buffer.
    EXPECT_STREQ("GCBEPbGCBEPb", s.log);
    EXPECT_EQ(D3DCLEAR_TARGET, s.nClearFlags);
    EXPECT_EQ(0u, s.clearColour);
    EXPECT_EQ(1.0f, s.clearZ);
    EXPECT_EQ(0, s.nBackBufferRefs);
    ASSERT_NE(nullptr, m_pMethod->GetDevice());

    m_pMethod.reset();
    ::DestroyWindow(hWnd);
}

TEST_F(Nvidia3DVisionTest, PresentPutsTheViewsSideBySideUnderTheStereoHeader)
{
    FakeD3D9()->nPitchPad = 12;
    Attach(4, 3);
    KGLImage view0, view1, bgr;
    MakeView(view0, 0x4000001, 4, 3, 0x1000);
    MakeView(view1, 0x4000001, 4, 3, 0x2000);
    for (uint32_t nValue : {0u, 2u, 3u, 1u})
    {
        SCOPED_TRACE(nValue);
        ASSERT_EQ(0, m_pMethod->SetStereoParameter(&m_window, L"NVStereoBLT", nValue, 7));
        FakeD3D9()->log[0] = 0;
        EXPECT_EQ(0, m_pMethod->Present(&m_window, &view0, &view1));
        const FakeD3D9State &s = *FakeD3D9();
        EXPECT_EQ(8u, s.nSurfaceWidth);
        EXPECT_EQ(4u, s.nSurfaceHeight);
        EXPECT_EQ(D3DFMT_A8R8G8B8, s.surfaceFormat);
        EXPECT_EQ(D3DPOOL_DEFAULT, s.surfacePool);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
            {
                EXPECT_EQ(0x2000u + 16 * y + x, SurfaceWord(x, y)); // view 1 on the left
                EXPECT_EQ(0x1000u + 16 * y + x, SurfaceWord(4 + x, y));
            }
        EXPECT_EQ(0x4433564Eu, SurfaceWord(0, 3));
        EXPECT_EQ(0, std::memcmp("NV3D", &FakeD3D9()->pPixels[3 * s.nPitch], 4));
        EXPECT_EQ(8u, SurfaceWord(1, 3));
        EXPECT_EQ(3u, SurfaceWord(2, 3));
        EXPECT_EQ(32u, SurfaceWord(3, 3));
        EXPECT_EQ((nValue >> 1) & 1, SurfaceWord(4, 3)); // bit 1 is the swap-eyes flag
        EXPECT_EQ(1, s.nSurfacesCreated);                // made once, kept
        EXPECT_STREQ(nValue == 0 ? "ODLUGCBSEPb" : "DLUGCBSEPb", s.log);
        EXPECT_TRUE(s.bStretchFromStaging);
        EXPECT_TRUE(s.bStretchToBackBuffer);
        EXPECT_EQ(D3DTEXF_NONE, s.stretchFilter);
        EXPECT_EQ(0, s.stretchSource.left);
        EXPECT_EQ(0, s.stretchSource.top);
        EXPECT_EQ(8, s.stretchSource.right);
        EXPECT_EQ(4, s.stretchSource.bottom);
        EXPECT_EQ(4, s.stretchTarget.right);
        EXPECT_EQ(3, s.stretchTarget.bottom);
    }
    EXPECT_EQ(1u, m_pMethod->GetValue());

    // A view of another pixel order is converted into the surface's; a
    // mono frame leaves the left half as it was.
    MakeView(bgr, 3, 4, 3, 0x00112233);
    EXPECT_EQ(0, m_pMethod->Present(&m_window, &bgr, nullptr));
    EXPECT_EQ(0x00332211u, SurfaceWord(4, 0) & 0x00FFFFFF);
    EXPECT_EQ(0x2000u, SurfaceWord(0, 0));
}

TEST_F(Nvidia3DVisionTest, ALostDeviceIsResetAndThePresentTriedOnce)
{
    Attach(2, 2);
    KGLImage view;
    MakeView(view, 0x4000001, 2, 2, 0x100);
    FakeD3D9State &s = *FakeD3D9();

    s.nPresents = 0;
    s.presentResults[0] = D3DERR_DEVICELOST;
    EXPECT_EQ(0, m_pMethod->Present(&m_window, &view, &view));
    // The staging surface goes before the reset and comes back for the retry.
    EXPECT_STREQ("ODLUGCBSEPbsRODLUGCBSEPb", s.log);
    EXPECT_EQ(2, s.nSurfacesCreated);
    EXPECT_FALSE(s.resetParams.Windowed);

    struct Case
    {
        HRESULT hr;
        const char *pszLog;
    };
    for (const Case &c :
         {Case{static_cast<HRESULT>(0x88760870), "DLUGCBSEPbsRODLUGCBSEPbsR"}, Case{E_FAIL, "ODLUGCBSEPbDLUGCBSEPb"}})
    {
        SCOPED_TRACE(c.pszLog);
        s.log[0] = 0;
        s.nPresents = 0;
        for (HRESULT &hr : s.presentResults)
            hr = c.hr;
        EXPECT_EQ(1, m_pMethod->Present(&m_window, &view, &view));
        EXPECT_STREQ(c.pszLog, s.log);
    }
    for (HRESULT &hr : s.presentResults)
        hr = D3D_OK;
    s.hrReset = D3DERR_INVALIDCALL;
    EXPECT_EQ(1, m_pMethod->ResetDevice());
}

TEST_F(Nvidia3DVisionTest, EachFailingCallFailsTheFrame)
{
    KGLImage view;
    MakeView(view, 0x4000001, 2, 2, 0x100);
    struct Case
    {
        const char *pszName;
        void (*plant)(FakeD3D9State &);
        int nResult;
        const char *pszLog;
    };
    // A failed upload shows the surface as it was (the frame before, or
    // a freshly made one); a failed present tries upload and present again.
    const Case cases[] = {
        {"surface not made", [](FakeD3D9State &s) { s.hrCreateSurface = E_OUTOFMEMORY; }, 1, "OGCBEPbOGCBEPb"},
        {"wrong format", [](FakeD3D9State &s) { s.descFormat = D3DFMT_X8R8G8B8; }, 0, "ODGCBSEPb"},
        {"lock refused", [](FakeD3D9State &s) { s.hrLock = D3DERR_INVALIDCALL; }, 0, "ODLGCBSEPb"},
        {"no back buffer", [](FakeD3D9State &s) { s.hrBackBuffer = D3DERR_INVALIDCALL; }, 1, "ODLUGDLUG"},
        {"stretch refused", [](FakeD3D9State &s) { s.hrStretch = D3DERR_INVALIDCALL; }, 1, "ODLUGCBSEPbDLUGCBSEPb"},
    };
    // One device for every case: the reset before each drops the staging
    // surface, so each frame makes it afresh.
    Attach(2, 2);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        FakeD3D9State &s = *FakeD3D9();
        s.hrCreateSurface = s.hrLock = s.hrBackBuffer = s.hrStretch = D3D_OK;
        s.descFormat = D3DFMT_A8R8G8B8;
        ASSERT_EQ(0, m_pMethod->ResetDevice());
        s.log[0] = 0;
        c.plant(s);
        EXPECT_EQ(c.nResult, m_pMethod->Present(&m_window, &view, nullptr));
        EXPECT_STREQ(c.pszLog, s.log);
        EXPECT_EQ(0, s.nBackBufferRefs);
    }
    FakeD3D9()->hrStretch = D3D_OK;
    FakeD3D9()->descFormat = D3DFMT_X8R8G8B8;
    EXPECT_EQ(1, m_pMethod->Upload(&view, nullptr));
    FakeD3D9()->descFormat = D3DFMT_A8R8G8B8;

    // A surface row too short for the header is not written past its end.
    m_pMethod->SetViewSize(&m_window, 1, 1);
    EXPECT_EQ(1, m_pMethod->Upload(&view, nullptr));
    EXPECT_EQ(8, FakeD3D9()->nPitch);
    EXPECT_EQ(0u, SurfaceWord(0, 1));

    // Without a view size nothing is made; nor without a device or a
    // Direct3D object.
    m_pMethod->SetViewSize(&m_window, 0, 5);
    const int nMade = FakeD3D9()->nSurfacesCreated;
    EXPECT_EQ(1, m_pMethod->Upload(&view, &view));
    EXPECT_EQ(nMade, FakeD3D9()->nSurfacesCreated);
    Fresh();
    FakeD3D9()->hrCreateDevice = D3DERR_NOTAVAILABLE;
    Attach(2, 2);
    EXPECT_EQ(nullptr, m_pMethod->GetDevice());
    EXPECT_EQ(0, FakeD3D9()->nObjectRefs);
    EXPECT_EQ(1, m_pMethod->Present(&m_window, &view, &view));
    EXPECT_EQ(1, m_pMethod->ResetDevice());
    Fresh();
    FakeD3D9()->bCreateFails = 1;
    Attach(2, 2);
    EXPECT_EQ(nullptr, m_pMethod->GetDevice());
    EXPECT_EQ(1, m_pMethod->Present(&m_window, &view, &view));
    // A module without "Direct3DCreate9": no device, every present fails.
    Fresh();
    KGLNvidia3DVisionDisplayMethod::SetDirect3DCreate9(nullptr);
    Attach(2, 2);
    EXPECT_EQ(0, FakeD3D9()->nCreates);
    EXPECT_EQ(nullptr, m_pMethod->GetDevice());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(1, m_pMethod->Present(&m_window, &view, &view));
}

TEST_F(Nvidia3DVisionTest, ReleasesSurfaceDeviceAndObjectInOrder)
{
    KGLImage view;
    MakeView(view, 0x4000001, 2, 2, 0x100);
    Attach(2, 2);
    ASSERT_EQ(0, m_pMethod->Present(&m_window, &view, &view));
    FakeD3D9()->log[0] = 0;
    m_pMethod->DetachWindow(&m_window);
    EXPECT_STREQ("sdo", FakeD3D9()->log);
    EXPECT_EQ(nullptr, m_pMethod->GetDevice());
    EXPECT_EQ(nullptr, m_pMethod->GetStagingSurface());

    // Attaching again over a live device releases it first; so does the
    // destructor.
    m_pMethod->AttachWindow(&m_window);
    m_pMethod->SetViewSize(&m_window, 2, 2);
    ASSERT_EQ(0, m_pMethod->Present(&m_window, &view, &view));
    FakeD3D9()->log[0] = 0;
    m_pMethod->AttachWindow(&m_window);
    EXPECT_EQ(0, std::string(FakeD3D9()->log).find("sdo"));
    m_pMethod.reset();
    const FakeD3D9State &s = *FakeD3D9();
    EXPECT_EQ(0, s.nObjectRefs);
    EXPECT_EQ(0, s.nDeviceRefs);
    EXPECT_EQ(0, s.nSurfaceRefs);
    EXPECT_EQ(0, s.nBackBufferRefs);
}

TEST_F(Nvidia3DVisionTest, NamesParametersAndTheFactory)
{
    KGLNvidia3DVisionDisplayMethod method;
    for (const wchar_t *pwszName : {static_cast<const wchar_t *>(nullptr), L"", L"nvstereoblt", L"AnaglyphView"})
    {
        EXPECT_FALSE(method.IsStereoMode(nullptr, pwszName));
        EXPECT_EQ(-1, method.SetStereoParameter(nullptr, pwszName, 2, 0));
    }
    EXPECT_EQ(0u, method.GetValue());
    EXPECT_TRUE(method.IsStereoMode(nullptr, L"NVStereoBLT"));
    EXPECT_TRUE(method.IsStereo());
    EXPECT_FALSE(method.EnterExclusiveMode(nullptr, 32, 60, true, nullptr));
    EXPECT_EQ(0, method.SetStereoParameter(nullptr, L"NVStereoBLT", 0x12345, 0xFFFF));
    EXPECT_EQ(0x12345u, method.GetValue());

    std::unique_ptr<KGLWindowDisplayMethod> pMade(CreateDisplayMethod(L"NVStereoBLT"));
    ASSERT_NE(nullptr, pMade);
    EXPECT_STREQ("KovaraGL::KGLNvidia3DVisionDisplayMethod", pMade->GetClassName());
}

} // namespace

namespace {

// Wine's own Direct3D 9 on the runner's display: the staging surface of a
// 640 × 480 pair and its header row, read back with LockRect.
TEST(Nvidia3DVisionLive, StagingSurfaceOnTheSystemsDirect3D)
{
    static const wchar_t kClass[] = L"KGLNvidia3DVisionLiveWindow";
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    ::RegisterClassW(&wc);
    HWND hWnd = ::CreateWindowExW(0, kClass, L"", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr, wc.hInstance,
                                  nullptr);
    ASSERT_NE(nullptr, hWnd);
    TestWindow window(hWnd);
    {
        KGLNvidia3DVisionDisplayMethod method;
        method.AttachWindow(&window);
        ASSERT_NE(nullptr, method.GetDevice());
        KGLImage view0, view1;
        MakeView(view0, 0x4000001, 640, 480, 0x100000);
        MakeView(view1, 0x4000001, 640, 480, 0x200000);
        EXPECT_EQ(1, method.Present(&window, &view0, &view1)); // no view size yet
        method.SetViewSize(&window, 640, 480);
        method.SetStereoParameter(&window, L"NVStereoBLT", 2, 0);
        EXPECT_EQ(0, method.Present(&window, &view0, &view1));
        IDirect3DSurface9 *pSurface = method.GetStagingSurface();
        ASSERT_NE(nullptr, pSurface);
        D3DSURFACE_DESC desc;
        ASSERT_EQ(D3D_OK, pSurface->GetDesc(&desc));
        EXPECT_EQ(1280u, desc.Width);
        EXPECT_EQ(481u, desc.Height);
        D3DLOCKED_RECT locked;
        ASSERT_EQ(D3D_OK, pSurface->LockRect(&locked, nullptr, D3DLOCK_READONLY));
        const uint32_t *header =
            reinterpret_cast<const uint32_t *>(static_cast<uint8_t *>(locked.pBits) + 480 * locked.Pitch);
        EXPECT_EQ(0x4433564Eu, header[0]);
        EXPECT_EQ(1280u, header[1]);
        EXPECT_EQ(480u, header[2]);
        EXPECT_EQ(32u, header[3]);
        EXPECT_EQ(1u, header[4]);
        const uint32_t *row = static_cast<const uint32_t *>(locked.pBits);
        EXPECT_EQ(0x200000u, row[0] & 0xFFFFFF);   // view 1 on the left
        EXPECT_EQ(0x100000u, row[640] & 0xFFFFFF); // view 0 on the right
        pSurface->UnlockRect();
    }
    ::DestroyWindow(hWnd);
}

} // namespace
