// A skin page in a window sprite on the runner's display: a posted click on
// its button shows the button's pushed image in the presented frame, then
// sends the button's command to the page and, declined there, to the
// window.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Notes the commands that reach it (on the UI thread) and answers as told.
class CommandNotes : public KGLSpriteKeyListener
{
public:
    explicit CommandNotes(bool bTake) : m_bTake(bTake) {}
    bool OnCommand(KGLSprite *, const wchar_t *pwszCommand, int64_t, int64_t, int32_t, int32_t) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_commands.push_back(pwszCommand);
        return m_bTake;
    }
    std::vector<std::wstring> Commands()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_commands;
    }

private:
    bool m_bTake;
    std::mutex m_mutex;
    std::vector<std::wstring> m_commands;
};

template <class F> bool WaitFor(F condition)
{
    const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
    while (::GetTickCount64() < nDeadline)
    {
        if (condition())
            return true;
        ::Sleep(10);
    }
    return condition();
}

// The client area read back from the window, as 0xRRGGBB.
std::vector<uint32_t> ReadClient(HWND hWnd, int w, int h)
{
    std::vector<uint32_t> pixels((size_t)w * h, 0);
    HDC hWindow = ::GetDC(hWnd);
    HDC hMemory = ::CreateCompatibleDC(hWindow);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *pBits = nullptr;
    HBITMAP hBitmap = ::CreateDIBSection(hMemory, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    HGDIOBJ hPrevious = ::SelectObject(hMemory, hBitmap);
    ::BitBlt(hMemory, 0, 0, w, h, hWindow, 0, 0, SRCCOPY);
    ::GdiFlush();
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<const uint32_t *>(pBits)[i] & 0xFFFFFF;
    ::SelectObject(hMemory, hPrevious);
    ::DeleteObject(hBitmap);
    ::DeleteDC(hMemory);
    ::ReleaseDC(hWnd, hWindow);
    return pixels;
}

// The colour of the skin's test bitmap n at (x, y) (BitmapBytes).
uint32_t BitmapColor(uint32_t n, int32_t x, int32_t y)
{
    return (n & 0xFF) << 16 | (uint32_t)(x * 16 & 0xFF) << 8 | (uint32_t)(y * 16 & 0xFF);
}

} // namespace

TEST(SkinPageLive, PostedClickShowsPushedAndSendsTheCommand)
{
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    const std::vector<kglx_test::SkinEntry> entries = {
        {L"system.inf",
         kglx_test::Utf8("<skin><resource><image id='N' src='n.bmp'/><image id='P' src='p.bmp'/></resource>"
                         "<declare_style><style id='b'><normal image='N'/><pushed image='P'/></style>"
                         "</declare_style>"
                         "<page id='page' buffered='false'><button id='btn' style='b' x='20' y='10'/></page>"
                         "</skin>")},
        {L"n.bmp", kglx_test::BitmapBytes(40, 30, 1)},
        {L"p.bmp", kglx_test::BitmapBytes(40, 30, 2)},
    };
    KGLSkinManager skin;
    {
        codec_test::MemoryFileInterface file(kglx_test::BuildSkinArchive(entries));
        ASSERT_EQ(skin.ReadSkin(&file, true), 0);
    }
    std::unique_ptr<KGLSpriteFormed> pPage(skin.CreateFormedPage(L"page"));
    ASSERT_NE(pPage, nullptr);
    pPage->SetID(L"page");
    KGLSpriteButton *pButton = KSystem::TypedCast<KGLSpriteButton>(pPage->FindSpriteByID(L"btn"));
    ASSERT_NE(pButton, nullptr);
    CommandNotes pageNotes(false), windowNotes(true);
    pPage->AttachKeyListener(&pageNotes);

    kglx_test::SpriteTestWindowProducer::Install install;
    KGLWindowSprite window;
    kglx_test::SpriteTestWindowProducer *pProducer = install.Last();
    ASSERT_NE(pProducer, nullptr);
    window.SetKeyListener(&windowNotes);
    window.AttachChild(pPage.get());
    ASSERT_EQ(window.CreateWindow(L"skin page", 160, 120, 0, nullptr), 0);
    HWND hWnd = window.GetWindowHandle();
    ASSERT_NE(hWnd, nullptr);
    ::ShowWindow(hWnd, SW_SHOW);
    // The cursor rests on the button: one left outside would send the
    // window a mouse-leave that ends the press.
    window.MoveCursorPosition(30, 20, 0);

    // Pressed, the button shows its pushed image in the next presented
    // frame.
    ::PostMessageW(hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 20));
    ASSERT_TRUE(WaitFor([&] { return pButton->IsButtonPushing(); }));
    EXPECT_EQ(pButton->GetDisplayStatus(), KGLSpriteButton::statusPushed);
    KSystem::KSignalEvent painted;
    ASSERT_EQ(painted.Create(false), 0);
    window.AddPaintWaiter(&painted);
    window.PostUpdate(nullptr);
    ASSERT_EQ(painted.Wait(20000), 0);
    const int nPresents = pProducer->GetPresentCount();
    window.PostUpdate(nullptr);
    ASSERT_TRUE(WaitFor([&] { return pProducer->GetPresentCount() > nPresents; }));
    const std::vector<uint32_t> pixels = ReadClient(hWnd, 160, 120);
    int nWrong = 0;
    for (int32_t y = 0; y < 120; ++y)
        for (int32_t x = 0; x < 160; ++x)
        {
            const bool bInside = x >= 20 && x < 60 && y >= 10 && y < 40;
            const uint32_t expected = bInside ? BitmapColor(2, x - 20, y - 10) : 0;
            if (pixels[(size_t)y * 160 + x] != expected && nWrong++ < 5)
                ADD_FAILURE() << "pixel " << x << ", " << y << ": " << std::hex << pixels[(size_t)y * 160 + x]
                              << " for " << expected;
        }
    EXPECT_EQ(nWrong, 0);

    // Released, the push goes to the page's listener as "btn" and, since it
    // declines, to the window's as "page\btn".
    ::PostMessageW(hWnd, WM_LBUTTONUP, 0, MAKELPARAM(30, 20));
    ASSERT_TRUE(WaitFor([&] { return !windowNotes.Commands().empty(); }));
    EXPECT_EQ(pageNotes.Commands(), std::vector<std::wstring>{L"btn"});
    EXPECT_EQ(windowNotes.Commands(), std::vector<std::wstring>{L"page\\btn"});

    EXPECT_EQ(window.CloseWindow(), 0);
    window.DetachAllChildren();
    window.SetKeyListener(nullptr);
    pPage->DetachKeyListener(&pageNotes);
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
}
