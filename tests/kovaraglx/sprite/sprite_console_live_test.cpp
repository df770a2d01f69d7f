// A console in a window sprite on the runner's display: a posted click
// gives it the key focus, posted characters reach it through the window's
// input and complete a line that a reader blocked in the file interface
// receives.
#include "base/nsl_win32.h"
#include "common/kovaraglx/sprite/kglx_sprite_console.h"
#include "tests/kovaraglx/sprite/console_test_support.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using namespace KovaraGL;

namespace {

// The test thread drives the window with posted messages while a second thread blocks in Read, and
// the two meet only through polled state and the final join.
class SpriteConsoleLive : public console_test::ConsoleFixture
{};

// Polls about every 10 ms for up to 60 seconds and dispatches no messages itself, so posted input
// needs another thread serving the window.
template <class F> bool WaitFor(F condition)
{
    const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
    while (::GetTickCount64() < nDeadline)
    {
        if (condition())
            return true;
        ::Sleep(10);
    }
    // A last check catches a condition met during the final sleep.
    return condition();
}

TEST_F(SpriteConsoleLive, TypedCharactersReachABlockedReader)
{
    kglx_test::SpriteTestWindowProducer::Install install;
    KGLWindowSprite window;
    KGLSpriteConsole console;
    SetBoxFont(console);
    console.SetConsoleSize(200, 96, 0);
    // At (20, 10) the console lies under the click at (40, 30), which falls at (20, 20) inside its
    // 200 by 96 area.
    console.SetPosition(20.0, 10.0);
    console.WriteText(L"> ");
    window.AttachChild(&console);
    ASSERT_EQ(window.CreateWindow(L"console", 320, 240, 0, nullptr), 0);
    HWND hWnd = window.GetWindowHandle();
    ASSERT_NE(hWnd, nullptr);
    ::ShowWindow(hWnd, SW_SHOW);

    std::unique_ptr<KGLSpriteConsole::FileInterface> pFile(console.CreateFileInterface());
    std::string line;
    std::atomic<bool> bRead{false};
    std::thread reader([&] {
        char buffer[32];
        const uint32_t n = pFile->Read(buffer, sizeof(buffer));
        line.assign(buffer, n);
        bRead = true;
    });
    // Nothing else here enables input, so this shows that the read has begun before anything is
    // typed.
    ASSERT_TRUE(WaitFor([&] { return console.IsInputEnabled(); }));

    ::PostMessageW(hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 30));
    ::PostMessageW(hWnd, WM_LBUTTONUP, 0, MAKELPARAM(40, 30));
    EXPECT_TRUE(WaitFor([&] { return (console.GetFlags() & KGLSprite::flagKeyFocus) != 0; }));
    for (wchar_t c : std::wstring(L"ls\r"))
        ::PostMessageW(hWnd, WM_CHAR, c, 1);
    // On a timeout the return fed in directly lets the reader finish, so join does not hang, while
    // bDone still records the failure.
    const bool bDone = WaitFor([&] { return bRead.load(); });
    if (!bDone)
        console.InputText(L"\r");
    reader.join();
    EXPECT_TRUE(bDone);
    EXPECT_EQ(line, "ls\n");
    EXPECT_EQ(console.GetLineCount(), 2u);
    const KGLSpriteConsole::Line *pLine = console.GetLineAt(0);
    ASSERT_NE(pLine, nullptr);
    // The prompt stays in the displayed line but is not part of what Read returned.
    EXPECT_EQ(console_test::Str(pLine->m_strText), L"> ls");
    EXPECT_EQ(console.GetInputNesting(), 0);

    EXPECT_EQ(window.CloseWindow(), 0);
    // The console is destroyed before the window, being declared later, so it is detached first.
    window.DetachAllChildren();
}

} // namespace
