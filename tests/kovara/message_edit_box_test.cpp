// The message edit box, driven from a thread of the test while the test's
// own thread waits in the call: the default caption and owner, the layout
// with and without a message and with several lines, the number and
// password styles, long and Japanese texts typed and returned, and the
// results of Cancel and of the title-bar button.
#include "win32/kovara/ksys_message_edit_box.h"

#include "base/nsl_win32.h"
#include "tests/support/kovara/dialog_driver.h"
#include "ui_test_window.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>

namespace MessageEditBoxTest {

using KovaraTest::ItemRect;
using KovaraTest::ItemText;
using KovaraTest::WindowText;

// What the driver saw of the dialog before it answered.
struct Seen
{
    bool m_bFound = false;
    std::wstring m_caption, m_message, m_text;
    bool m_bMessageVisible = false;
    RECT m_rectEdit = {}, m_rectOK = {}, m_rectCancel = {};
    int m_nHeight = 0;
    LONG m_nEditStyle = 0;
    HWND m_hOwner = nullptr;
    DWORD m_nThread = 0;
};

int Height(const RECT &rect)
{
    return rect.bottom - rect.top;
}

// Runs MessageEditBox on this thread while the driver looks at the dialog
// and then answers it.
int RunEditBox(KSystem::KString &text, const wchar_t *pwszMessage, const wchar_t *pwszCaption, uint32_t nFlags,
               KovaraGL::KGLAbstractWindow *pWindow, Seen &seen, const std::function<void(HWND)> &answer)
{
    KovaraTest::DriverThread driver([&] {
        HWND hDialog = KovaraTest::WaitForDialog(
            [](HWND hWnd) { return ::GetDlgItem(hWnd, 1005) != nullptr && ::IsWindowVisible(hWnd); });
        if (hDialog == nullptr)
            return;
        seen.m_bFound = true;
        seen.m_caption = WindowText(hDialog);
        seen.m_message = ItemText(hDialog, 1004);
        seen.m_text = ItemText(hDialog, 1005);
        seen.m_bMessageVisible = ::IsWindowVisible(::GetDlgItem(hDialog, 1004)) != FALSE;
        seen.m_rectEdit = ItemRect(hDialog, 1005);
        seen.m_rectOK = ItemRect(hDialog, 1);
        seen.m_rectCancel = ItemRect(hDialog, 2);
        RECT rect;
        ::GetWindowRect(hDialog, &rect);
        seen.m_nHeight = Height(rect);
        seen.m_nEditStyle = ::GetWindowLongW(::GetDlgItem(hDialog, 1005), GWL_STYLE);
        seen.m_hOwner = ::GetWindow(hDialog, GW_OWNER);
        seen.m_nThread = ::GetWindowThreadProcessId(hDialog, nullptr);
        answer(hDialog);
        if (!KovaraTest::WaitGone(hDialog, 10000))
            ::PostMessageW(hDialog, WM_COMMAND, IDCANCEL, 0); // never leave a dialog up
    });
    const int nResult = KSystem::MessageEditBox(text, pwszMessage, pwszCaption, nFlags, pWindow);
    driver.Join();
    return nResult;
}

void PressCancel(HWND hDialog)
{
    KovaraTest::Press(hDialog, 2);
}

TEST(MessageEditBox, DefaultCaptionOwnerAndCancel)
{
    KovaraTest::UITestWindow window;
    window.RegisterWindow();
    KSystem::KString text(L"初期テキスト");
    Seen seen;
    EXPECT_EQ(1, RunEditBox(text, L"名前を入力してください", nullptr, 0, nullptr, seen, &PressCancel));
    ASSERT_TRUE(seen.m_bFound);
    EXPECT_TRUE(seen.m_caption == L"文字列入力");
    EXPECT_TRUE(seen.m_message == L"名前を入力してください");
    EXPECT_TRUE(seen.m_bMessageVisible);
    EXPECT_TRUE(seen.m_text == L"初期テキスト");
    EXPECT_EQ(window.Handle(), seen.m_hOwner) << "the first engine window";
    EXPECT_NE(::GetCurrentThreadId(), seen.m_nThread) << "a thread of its own";
    EXPECT_TRUE(text == L"初期テキスト");
    EXPECT_TRUE(::IsWindowEnabled(window.Handle()));
    window.UnregisterWindow();

    // A given caption; an empty one is the default too.
    Seen given, empty;
    EXPECT_EQ(1, RunEditBox(text, L"m", L"題名", 0, nullptr, given, &PressCancel));
    EXPECT_TRUE(given.m_caption == L"題名");
    EXPECT_EQ(nullptr, given.m_hOwner);
    EXPECT_EQ(1, RunEditBox(text, L"m", L"", 0, nullptr, empty, &PressCancel));
    EXPECT_TRUE(empty.m_caption == L"文字列入力");
}

TEST(MessageEditBox, LayoutFollowsTheMessageAndTheFlags)
{
    KSystem::KString text;
    Seen plain, noMessage, multi, number, password;
    EXPECT_EQ(1, RunEditBox(text, L"message", L"c", 0, nullptr, plain, &PressCancel));
    EXPECT_EQ(1, RunEditBox(text, nullptr, L"c", 0, nullptr, noMessage, &PressCancel));
    EXPECT_EQ(1, RunEditBox(text, L"message", L"c", 1, nullptr, multi, &PressCancel));
    EXPECT_EQ(1, RunEditBox(text, L"message", L"c", 2, nullptr, number, &PressCancel));
    EXPECT_EQ(1, RunEditBox(text, L"message", L"c", 4, nullptr, password, &PressCancel));
    ASSERT_TRUE(plain.m_bFound && noMessage.m_bFound && multi.m_bFound && number.m_bFound && password.m_bFound);

    // Without a message: the field, OK and Cancel move up by the message's
    // height, and the dialog is shorter by as much.
    EXPECT_FALSE(noMessage.m_bMessageVisible);
    const int nRise = plain.m_rectEdit.top - noMessage.m_rectEdit.top;
    EXPECT_GT(nRise, 0);
    EXPECT_EQ(nRise, plain.m_rectOK.top - noMessage.m_rectOK.top);
    EXPECT_EQ(nRise, plain.m_rectCancel.top - noMessage.m_rectCancel.top);
    EXPECT_EQ(nRise, plain.m_nHeight - noMessage.m_nHeight);
    EXPECT_EQ(Height(plain.m_rectEdit), Height(noMessage.m_rectEdit));

    // Several lines: five times as tall, the buttons below it, the dialog
    // taller by the added height.
    const int nEdit = Height(plain.m_rectEdit);
    EXPECT_EQ(5 * nEdit, Height(multi.m_rectEdit));
    EXPECT_EQ(plain.m_rectEdit.top, multi.m_rectEdit.top);
    EXPECT_GE(multi.m_rectOK.top, multi.m_rectEdit.bottom);
    EXPECT_EQ(plain.m_rectOK.top + 4 * nEdit, multi.m_rectOK.top);
    EXPECT_EQ(plain.m_rectCancel.top + 4 * nEdit, multi.m_rectCancel.top);
    EXPECT_EQ(plain.m_nHeight + 4 * nEdit, multi.m_nHeight);
    const LONG nMultiLine = ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
    EXPECT_EQ(nMultiLine, multi.m_nEditStyle & nMultiLine);
    EXPECT_NE(0, multi.m_nEditStyle & ES_AUTOHSCROLL) << "lines do not wrap";
    EXPECT_EQ(0, plain.m_nEditStyle & nMultiLine);

    EXPECT_NE(0, number.m_nEditStyle & ES_NUMBER);
    EXPECT_EQ(0, number.m_nEditStyle & ES_PASSWORD);
    EXPECT_NE(0, password.m_nEditStyle & ES_PASSWORD);
    EXPECT_EQ(0, password.m_nEditStyle & ES_NUMBER);
    EXPECT_EQ(0, plain.m_nEditStyle & (ES_NUMBER | ES_PASSWORD));
    EXPECT_EQ(Height(plain.m_rectEdit), Height(number.m_rectEdit));
    EXPECT_EQ(plain.m_rectEdit.top, password.m_rectEdit.top);
}

TEST(MessageEditBox, TypedTextComesBackWhole)
{
    std::wstring typed;
    for (int i = 0; i < 30; ++i)
        typed += L"あいうえお漢字ABC"; // 300 characters, 510 bytes in the ANSI code page
    ASSERT_EQ(300u, typed.size());
    KSystem::KString text(L"old");
    Seen seen;
    const int nResult = RunEditBox(text, L"m", nullptr, 0, nullptr, seen, [&](HWND hDialog) {
        KovaraTest::TypeText(hDialog, 1005, typed);
        KovaraTest::Press(hDialog, 1);
    });
    EXPECT_EQ(0, nResult);
    EXPECT_TRUE(text == typed.c_str());
    EXPECT_EQ(300u, text.GetLength());

    // Several lines keep their line breaks.
    KSystem::KString lines;
    Seen seenLines;
    EXPECT_EQ(0, RunEditBox(lines, nullptr, nullptr, 1, nullptr, seenLines, [](HWND hDialog) {
                  KovaraTest::TypeText(hDialog, 1005, L"一行目\r\n二行目");
                  KovaraTest::Press(hDialog, 1);
              }));
    EXPECT_TRUE(lines == L"一行目\r\n二行目");
}

TEST(MessageEditBox, TitleBarButtonGivesOneAndKeepsTheText)
{
    KSystem::KString text(L"keep");
    Seen seen;
    EXPECT_EQ(1, RunEditBox(text, L"m", nullptr, 0, nullptr, seen, [](HWND hDialog) {
                  KovaraTest::TypeText(hDialog, 1005, L"discarded");
                  KovaraTest::CloseByTitleBar(hDialog);
              }));
    ASSERT_TRUE(seen.m_bFound);
    EXPECT_TRUE(text == L"keep");

    // The dialog object itself: OK gives 0 and the text.
    KSystem::KMessageEditBoxDialog dialog;
    KovaraTest::DriverThread driver([] {
        HWND hDialog = KovaraTest::WaitForDialog(
            [](HWND hWnd) { return ::GetDlgItem(hWnd, 1005) != nullptr && ::IsWindowVisible(hWnd); });
        if (hDialog != nullptr)
            KovaraTest::Press(hDialog, 1);
    });
    EXPECT_EQ(0, dialog.Open(nullptr, L"given", nullptr, 0, nullptr));
    driver.Join();
    EXPECT_EQ(0, dialog.IsCanceled());
    EXPECT_TRUE(dialog.GetText() == L"given");
    EXPECT_EQ(nullptr, dialog.GetDialogHandle());
}

} // namespace MessageEditBoxTest
