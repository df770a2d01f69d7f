// The progressive dialog on its own thread: texts before and while open,
// the scaling of the progress bar, cancellation that keeps it open, Close
// on a closed dialog, its owner, and its message boxes through the prompt
// seam with their UTF-16 texts and owners.
#include "win32/kovara/ksys_progressive_dialog.h"

#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"
#include "tests/support/kovara/dialog_driver.h"
#include "ui_test_window.h"
#include "win32/kovara/ksys_message_box.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <string>

namespace ProgressiveDialogTest {

using KovaraTest::ItemText;
using KovaraTest::WindowText;

// Polls until the condition holds; false after the time-out.
template <class Condition> bool WaitUntil(Condition condition)
{
    // The tick count is unsigned, so the difference stays right when it wraps: from 0xFFFFFFF0 to
    // 0x10 it gives 0x20, or 32 ms. The condition is tested before the time, so one that already
    // holds returns true at once.
    const DWORD nStart = ::GetTickCount();
    while (!condition())
    {
        if (::GetTickCount() - nStart > KovaraTest::DialogTimeout)
            return false;
        ::Sleep(20);
    }
    return true;
}

std::wstring ClassOf(HWND hWnd)
{
    // Zeroed, so a failed query gives an empty name and not random content.
    wchar_t szClass[64] = {0};
    ::GetClassNameW(hWnd, szClass, 64);
    return szClass;
}

TEST(ProgressiveDialog, ClosedDialogRefusesStatusAndIgnoresClose)
{
    KSystem::KProgressiveDialog dialog;
    // A status needs an open window and is refused with 1, while the texts further down are
    // accepted with 0 and kept for a later open.
    EXPECT_EQ(1, dialog.SetStatus(1, 2));
    dialog.Close();
    dialog.Close();
    EXPECT_FALSE(dialog.IsCanceled());
    EXPECT_EQ(nullptr, dialog.GetDialogHandle());
    EXPECT_EQ(0, dialog.SetCaption(L"stored"));
    EXPECT_EQ(0, dialog.SetMessage(nullptr));
    EXPECT_TRUE(dialog.IsKindOf(&KSystem::KProgressiveUserInterface::m_RuntimeClass));
}

TEST(ProgressiveDialog, TextsStatusAndCancel)
{
    // The process id makes the title differ from that of another test process running at the same
    // time.
    const std::wstring caption = L"進行状況 " + std::to_wstring(::GetCurrentProcessId());
    KSystem::KProgressiveDialog dialog;
    dialog.SetCaption(caption.c_str());
    dialog.SetMessage(L"ダウンロード中");
    ASSERT_EQ(0, dialog.Create());
    HWND hDialog = dialog.GetDialogHandle();
    ASSERT_NE(nullptr, hDialog);
    // The window belongs to another thread, so its reactions to input have to be polled for, as is
    // done after the cancel button.
    EXPECT_NE(::GetCurrentThreadId(), ::GetWindowThreadProcessId(hDialog, nullptr)) << "a thread of its own";
    EXPECT_EQ(1, dialog.Open(nullptr)) << "already open";
    EXPECT_TRUE(WindowText(hDialog) == caption);
    EXPECT_TRUE(ItemText(hDialog, 1000) == L"ダウンロード中");
    EXPECT_TRUE(ItemText(hDialog, 2) == L"キャンセル");
    HWND hProgress = ::GetDlgItem(hDialog, 1001);
    ASSERT_NE(nullptr, hProgress);
    EXPECT_TRUE(ClassOf(hProgress) == L"msctls_progress32");

    // Halved three times: 12500 of 25000.
    EXPECT_EQ(0, dialog.SetStatus(100000, 200000));
    // Starts with -1 so that the expected 0 must have been written by the progress bar.
    PBRANGE range = {-1, -1};
    ::SendMessageW(hProgress, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(0, range.iLow);
    // 200000 is halved to 100000, 50000 and 25000, the first value that is not above 0x7FFF. The
    // position is halved as often, so the proportion stays the same.
    EXPECT_EQ(25000, range.iHigh);
    EXPECT_EQ(12500, static_cast<int>(::SendMessageW(hProgress, PBM_GETPOS, 0, 0)));
    EXPECT_EQ(0, dialog.SetStatus(7, 0x7FFF));
    // With FALSE the message returns the upper limit. 0x7FFF still fits, so neither value is
    // scaled.
    EXPECT_EQ(0x7FFF, static_cast<int>(::SendMessageW(hProgress, PBM_GETRANGE, FALSE, 0)));
    EXPECT_EQ(7, static_cast<int>(::SendMessageW(hProgress, PBM_GETPOS, 0, 0)));

    // Texts set while open change the window and are not kept.
    dialog.SetCaption(L"変更後");
    dialog.SetMessage(L"展開中");
    EXPECT_TRUE(WindowText(hDialog) == L"変更後");
    EXPECT_TRUE(ItemText(hDialog, 1000) == L"展開中");

    // Cancel and the title-bar button only ask; the dialog stays.
    EXPECT_FALSE(dialog.IsCanceled());
    KovaraTest::Press(hDialog, 2);
    // The press is handled on the dialog's thread, so the flag may be set a little later.
    EXPECT_TRUE(WaitUntil([&] { return dialog.IsCanceled(); }));
    KovaraTest::CloseByTitleBar(hDialog);
    ::SendMessageW(hDialog, WM_NULL, 0, 0); // the close request has been handled
    EXPECT_TRUE(::IsWindow(hDialog));
    EXPECT_EQ(hDialog, dialog.GetDialogHandle());

    dialog.Close();
    // The window is already gone when Close returns, so no polling is needed here.
    EXPECT_FALSE(::IsWindow(hDialog));
    EXPECT_EQ(nullptr, dialog.GetDialogHandle());
    EXPECT_TRUE(dialog.IsCanceled()) << "until the next Open";
    dialog.Close();

    // A second open brings back the texts stored before the first one, not those set while the
    // window was showing, and clears the cancellation.
    ASSERT_EQ(0, dialog.Create());
    EXPECT_FALSE(dialog.IsCanceled());
    hDialog = dialog.GetDialogHandle();
    EXPECT_TRUE(WindowText(hDialog) == caption);
    EXPECT_TRUE(ItemText(hDialog, 1000) == L"ダウンロード中");
    dialog.Close();
}

TEST(ProgressiveDialog, WithoutCaptionTheTitleIsEmptyAndTheWindowOwnsIt)
{
    KovaraTest::UITestWindow window;
    ASSERT_NE(nullptr, window.Handle());
    KSystem::KProgressiveDialog dialog;
    // The owner is set before Create, since the new window is expected to have it from the start.
    dialog.SetWindow(&window);
    ASSERT_EQ(0, dialog.Create());
    HWND hDialog = dialog.GetDialogHandle();
    ASSERT_NE(nullptr, hDialog);
    EXPECT_TRUE(WindowText(hDialog).empty());
    EXPECT_TRUE(ItemText(hDialog, 1000).empty());
    EXPECT_EQ(window.Handle(), ::GetWindow(hDialog, GW_OWNER));
    dialog.Close();
    EXPECT_TRUE(::IsWindowEnabled(window.Handle())) << "the owner is enabled again";
}

// What the seam saw of the last box.
struct SeamSeen
{
    int m_nCalls = 0;
    std::wstring m_text, m_caption;
    bool m_bWide = false;
    HWND m_hOwner = nullptr;
};

// Stands in for the real box: records the request in the SeamSeen behind pContext and answers at
// once, so no window waits for a click. IDYES is what the callers get back as resultYes.
int32_t AnswerBox(NSLPromptRequest *pRequest, void *pContext)
{
    SeamSeen &seen = *static_cast<SeamSeen *>(pContext);
    ++seen.m_nCalls;
    seen.m_bWide = pRequest->pwszText != nullptr && pRequest->pwszCaption != nullptr;
    // A null text is stored as an empty one, because std::wstring can't take a null pointer;
    // m_bWide keeps the difference.
    seen.m_text = pRequest->pwszText != nullptr ? pRequest->pwszText : L"";
    seen.m_caption = pRequest->pwszCaption != nullptr ? pRequest->pwszCaption : L"";
    seen.m_hOwner = static_cast<HWND>(pRequest->hOwner);
    return IDYES;
}

TEST(ProgressiveDialog, MessageBoxesGoThroughTheSeamWithTheirOwner)
{
    SeamSeen seen;
    NSLPromptHook pfnPrevious = nslSetPromptHook(&AnswerBox, &seen);
    KovaraTest::UITestWindow mainWindow;
    ASSERT_NE(nullptr, mainWindow.Handle());
    // No SetWindow call follows in this test, so the registered window is the only one from which
    // the dialog can get its owner.
    mainWindow.RegisterWindow();
    KSystem::KProgressiveDialog dialog;

    // Closed: owned by the main window.
    EXPECT_EQ(KSystem::resultYes, dialog.MessageBox(L"続けますか？", L"確認", KSystem::boxYesNo));
    EXPECT_EQ(1, seen.m_nCalls);
    EXPECT_TRUE(seen.m_bWide);
    EXPECT_TRUE(seen.m_text == L"続けますか？");
    EXPECT_TRUE(seen.m_caption == L"確認");
    EXPECT_EQ(mainWindow.Handle(), seen.m_hOwner);

    // Open: owned by the dialog (which the main window owns in turn).
    ASSERT_EQ(0, dialog.Create());
    ASSERT_NE(nullptr, dialog.GetDialogHandle());
    EXPECT_EQ(mainWindow.Handle(), ::GetWindow(dialog.GetDialogHandle(), GW_OWNER));
    EXPECT_EQ(KSystem::resultYes, dialog.MessageBox(L"中止しました", L"情報", KSystem::boxYesNo));
    EXPECT_EQ(2, seen.m_nCalls);
    EXPECT_TRUE(seen.m_text == L"中止しました");
    EXPECT_TRUE(seen.m_caption == L"情報");
    // The same call now names the dialog as owner, so the owner is chosen anew for each box and
    // depends on whether the dialog is open.
    EXPECT_EQ(dialog.GetDialogHandle(), seen.m_hOwner);
    dialog.Close();

    mainWindow.UnregisterWindow();
    // The hook writes into seen, a local of this test, so it must be replaced before the function
    // returns.
    nslSetPromptHook(pfnPrevious, nullptr);
}

} // namespace ProgressiveDialogTest
