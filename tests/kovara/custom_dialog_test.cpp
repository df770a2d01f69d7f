// The custom dialog: its records before and after a run, its layout (rows,
// group boxes, columns, stretching, aligned rows, radio groups, empty rows,
// the dialog's size), close requests, results, value read-back, the scroll
// bar, combo choices, setters from a worker thread and the thread it runs
// on.  Positions are compared with the controls' own rectangles, never with
// fixed pixels, since the fonts differ between systems.
#include "win32/kovara/ksys_custom_dialog.h"

#include "base/nsl_win32.h"
#include "tests/support/kovara/dialog_driver.h"
#include "ui_test_window.h"

#include <atomic>
#include <commctrl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace CustomDialogTest {

using KSystem::KCustomDialog;
using Info = KCustomDialog::ItemInfo;

// The process id keeps the caption apart from that of the same test running in another process,
// since the dialogs are found by their caption text alone.
std::wstring UniqueCaption(const wchar_t *pwszName)
{
    return std::wstring(pwszName) + L" " + std::to_wstring(::GetCurrentProcessId());
}

// Matches the whole caption, not a part of it. Callers test the result for null before they use
// it.
HWND WaitForCaption(const std::wstring &caption)
{
    return KovaraTest::WaitForDialog([&](HWND hWnd) { return KovaraTest::WindowText(hWnd) == caption; });
}

// The initialisers are positional, so their order must follow the order in which ItemInfo declares
// its members. Whatever is not a parameter is zero or null here; tests that need a maximum, a
// callback or user data set them on the returned copy.
Info Make(const wchar_t *pwszName, int nType, uint32_t nFlags, const wchar_t *pwszText = nullptr, int nValue = 0)
{
    return Info{pwszName, nType, nFlags, 0, 0, pwszText, nValue, 0, 0, nullptr, 0};
}

// True when at least one bit of nStyle is set. For an id without a control GetDlgItem gives null
// and GetWindowLongW gives 0, so a missing control reads as not having the style.
bool HasStyle(HWND hDialog, int nId, DWORD nStyle)
{
    return (::GetWindowLongW(::GetDlgItem(hDialog, nId), GWL_STYLE) & nStyle) != 0;
}

TEST(CustomDialog, RecordsWithoutARun)
{
    // DoModal is not called in this test, so the getters and setters work on the records alone.
    // The name "answer" appears twice, with the texts 42 and 1, to show which of the two a lookup
    // returns.
    const Info items[] = {
        Make(nullptr, 1, 0, nullptr),      Make(L"answer", 1, 0, L"42"), Make(L"check", 4, 0, L"box", 5),
        Make(L"odd", 12, 0, L"7", 3),      Make(L"zero", 0, 1),          Make(L"combo", 9, 0, L"a\nb", 9),
        Make(L"bar", 8, 0, nullptr, 3),    Make(L"answer", 2, 0, L"1"),
    };
    KCustomDialog dialog;
    dialog.SetItems(items, 8);
    // Make passed the value 0, so the 42 comes from the text "42", and m_nValue holds it as well.
    // It also shows that the first of two equal names is found, since the second would give 1.
    EXPECT_EQ(42, dialog.GetItemInteger(L"answer"));
    EXPECT_EQ(42, dialog.FindItem(L"answer")->m_nValue);
    EXPECT_EQ(KSystem::KString(L"42"), KSystem::KString(dialog.GetItemText(L"answer")));
    // The starting value of a check item is kept as given, here 5. It is not reduced to 0 or 1
    // until SetItemInteger is called below. Its text "box" is in the record, but GetItemText gives
    // null for this type.
    EXPECT_EQ(5, dialog.GetItemInteger(L"check"));
    EXPECT_EQ(nullptr, dialog.GetItemText(L"check"));
    // An unknown type reads as 0 and null although its record was given the value 3 and the text
    // "7".
    EXPECT_EQ(0, dialog.GetItemInteger(L"odd"));
    EXPECT_EQ(nullptr, dialog.GetItemText(L"odd"));
    EXPECT_EQ(0, dialog.GetItemInteger(L"missing"));
    EXPECT_EQ(nullptr, dialog.GetItemText(L"missing"));
    // Names are compared with regard to case.
    EXPECT_EQ(nullptr, dialog.FindItem(L"Answer"));
    // A null name and an empty one find the same record, the first item, which was made with a
    // null name.
    EXPECT_EQ(dialog.FindItem(nullptr), dialog.FindItem(L""));
    ASSERT_NE(nullptr, dialog.FindItem(nullptr));
    EXPECT_EQ(1, dialog.FindItem(nullptr)->m_nType);

    dialog.SetItemText(L"check", L"ticked");
    EXPECT_EQ(KSystem::KString(L"ticked"), dialog.FindItem(L"check")->m_strText);
    EXPECT_EQ(nullptr, dialog.GetItemText(L"check"));
    // Through the setter a check item's value becomes 0 or 1, so 9 is read back as 1.
    dialog.SetItemInteger(L"check", 9);
    EXPECT_EQ(1, dialog.GetItemInteger(L"check"));
    // For a text item the number is written into the text, so both getters stay in step: -17
    // becomes "-17".
    dialog.SetItemInteger(L"answer", -17);
    EXPECT_EQ(KSystem::KString(L"-17"), KSystem::KString(dialog.GetItemText(L"answer")));
    dialog.SetItemText(L"odd", L"x");
    EXPECT_EQ(KSystem::KString(L"7"), dialog.FindItem(L"odd")->m_strText);
    // Unknown names, and requests that would need a window, must pass without effect while no
    // dialog is running.
    dialog.SetItemInteger(L"missing", 3);
    dialog.SetItemText(L"missing", L"x");
    dialog.EnableItem(L"answer", false);
    dialog.EndDialog(3);
    EXPECT_EQ(nullptr, dialog.GetWindowHandle());
}

// A listener that keeps the dialog open while m_bKeep is set.
struct CloseListener : KCustomDialog::Listener
{
    // Cleared by the driver thread while the dialog's thread reads it in OnClose, hence atomic.
    // The counters are shared between threads in the same way.
    std::atomic<bool> m_bKeep{true};
    std::atomic<int> m_nInits{0};
    std::atomic<int> m_nCloses{0};
    void OnInitDialog(KCustomDialog *) override { ++m_nInits; }
    // Returning true refuses the request and keeps the dialog open; returning false lets it close.
    bool OnClose(KCustomDialog *) override
    {
        ++m_nCloses;
        return m_bKeep;
    }
};

TEST(CustomDialog, LayoutAndCloseRequests)
{
    // Control ids are given from 100 upwards in array order, and the empty row takes none. These
    // 18 entries therefore make 17 controls, 100 to 116, and an entry added in the middle shifts
    // the ids after it.
    Info items[] = {
        Make(L"l1", 1, 0, L"名前"),                  // 100
        Make(L"e1", 2, 0x0001, L"text"),             // 101
        Make(nullptr, 0, 0x0001),                    // an empty row, no id
        Make(L"l2", 1, 0, L"A"),                     // 102
        Make(L"e2", 2, 0x1001),                      // 103
        Make(L"l3", 1, 0, L"A much longer label"),   // 104
        Make(L"e3", 2, 0x1021),                      // 105
        Make(L"g", 6, 0x0001, L"Group"),             // 106
        Make(L"c1", 4, 0, L"first"),                 // 107
        Make(L"c2", 4, 0x0004, L"second"),           // 108
        Make(L"r1", 5, 0, L"r1"),                    // 109
        Make(L"r2", 5, 0, L"r2"),                    // 110
        Make(L"r3", 5, 0x0003, L"r3"),               // 111
        Make(L"r4", 5, 0, L"r4"),                    // 112
        Make(L"r5", 5, 0, L"r5"),                    // 113
        Make(L"r6", 5, 0x0001, L"r6"),               // 114
        Make(L"right", 3, 0x0011, L"Right"),         // 115
        Make(L"centre", 3, 0x0009, L"Centre"),       // 116
    };
    const std::wstring caption = UniqueCaption(L"配置");
    CloseListener listener;
    KCustomDialog dialog;
    dialog.SetItems(items, sizeof(items) / sizeof(items[0]));
    dialog.SetCaption(caption.c_str());
    dialog.SetListener(&listener);

    RECT r[17] = {};
    RECT client = {};
    bool bStayedOpen = false;
    std::vector<bool> groups;
    // DoModal blocks the test's thread until the dialog closes, so a second thread must measure
    // and close it. The lambda writes to locals by reference; they are read only after Join.
    KovaraTest::DriverThread driver([&] {
        HWND hDialog = WaitForCaption(caption);
        if (hDialog == nullptr)
            return;
        // r[i] belongs to the control with id 100 + i, so the group box with id 106 is r[6].
        for (int i = 0; i < 17; ++i)
            r[i] = KovaraTest::ItemRect(hDialog, 100 + i);
        ::GetClientRect(hDialog, &client);
        for (int id = 109; id <= 114; ++id)
            groups.push_back(HasStyle(hDialog, id, WS_GROUP));
        KovaraTest::Press(hDialog, IDCANCEL);
        // The first request is refused once the dialog has asked the
        // listener (a loaded machine may take long to get there).
        for (int i = 0; i < 600 && listener.m_nCloses == 0; ++i)
            ::Sleep(50);
        ::Sleep(100);
        // The listener counts a request before it returns its answer. The short sleep after the
        // count has risen gives the dialog time to act on that answer before its window is tested.
        bStayedOpen = ::IsWindow(hDialog) && ::IsWindowVisible(hDialog);
        // This must come before the second request. With m_bKeep still set the listener would
        // refuse that one too and DoModal would not return.
        listener.m_bKeep = false;
        KovaraTest::CloseByTitleBar(hDialog);
        KovaraTest::WaitGone(hDialog);
    });
    EXPECT_EQ(1, dialog.DoModal(nullptr));
    ASSERT_TRUE(driver.Join());
    EXPECT_EQ(1, listener.m_nInits);
    // The cancel command and the title bar both ask the listener: one request was refused and one
    // granted.
    EXPECT_EQ(2, listener.m_nCloses);
    EXPECT_TRUE(bStayedOpen);
    auto height = [](const RECT &rect) { return static_cast<int>(rect.bottom - rect.top); };
    auto width = [](const RECT &rect) { return static_cast<int>(rect.right - rect.left); };

    // A text and an edit field in one row, centred on the taller.
    const RECT &l1 = r[0], &e1 = r[1];
    EXPECT_EQ(16, l1.left);
    EXPECT_EQ(l1.right + 8, e1.left);
    // The taller control sets the row height, and the other is moved down by half the difference.
    // With heights 15 and 21 the row is 21 high, the text starts at 16 + 3 = 19 and the field at
    // 16.
    const int nRow1 = std::max(height(l1), height(e1));
    EXPECT_EQ(16 + (nRow1 - height(l1)) / 2, l1.top);
    EXPECT_EQ(16 + (nRow1 - height(e1)) / 2, e1.top);

    // The empty row is 8 high, with its gaps.
    const RECT &l2 = r[2], &e2 = r[3], &l3 = r[4], &e3 = r[5];
    // Top margin 16, first row, gap 6, empty row 8, gap 6. With a first row of 21 the second
    // starts at 57. The smaller of the two tops is compared because only the taller control begins
    // at the row's own top.
    const int nRow2Top = 16 + nRow1 + 6 + 8 + 6;
    EXPECT_EQ(nRow2Top, std::min(l2.top, e2.top));

    // Column groups: both fields start where the longer label's field does.
    EXPECT_EQ(16, l2.left);
    EXPECT_EQ(16, l3.left);
    EXPECT_EQ(l3.right + 8, e3.left);
    EXPECT_EQ(e3.left, e2.left);
    // The field after the short label stands further right than the usual gap of 8. Without this
    // check two labels of equal width would pass the column test unnoticed.
    EXPECT_GT(e2.left, l2.right + 8);

    // Stretched to 16 pixels before the widest row's edge, which is the
    // client area's width.
    EXPECT_EQ(client.right - 16, e3.right);

    // The group box holds its two items from its caption height down.
    const RECT &g = r[6], &c1 = r[7], &c2 = r[8];
    // The caption height depends on the font, so it is measured as the inset of the first inner
    // item and then used in the sums below.
    const int h = c1.left - g.left;
    EXPECT_GT(h, 0);
    EXPECT_EQ(16, g.left);
    EXPECT_EQ(h + 4, c1.top - g.top);
    EXPECT_EQ(c1.right + 8, c2.left);
    // An inner row is at least 8 high, even if its controls are lower.
    const int nInnerRow = std::max<int>(std::max(height(c1), height(c2)), 8);
    // The sum comes to the content's right edge plus 8 plus half of h, rounded down. With the
    // content ending 150 from the box's left and h = 12, it is 150 + 8 + 16 - 12 + 18 - 16 = 164.
    EXPECT_EQ((c2.right - g.left) + 8 + 16 - h + (3 * h) / 2 - 16, width(g));
    // With an inner row of 17 and h = 12 the box is 17 + 6 + 16 + 12 = 51 high.
    EXPECT_EQ(nInnerRow + 6 + 16 + h, height(g));

    // Two radio groups.
    EXPECT_EQ((std::vector<bool>{true, false, false, true, false, false}), groups);

    // A right-aligned and a centred row; the client area's height.
    const RECT &right = r[15], &centre = r[16];
    // A right-aligned control ends 24 before the edge, which is 8 more than the 16 left by the
    // stretched field above.
    EXPECT_EQ(client.right - 24, right.right);
    // The 40 is the two margins of 16 and one item gap of 8. With a client width of 400 and a
    // button of 80, the left edge is 16 + (400 - 120) / 2 = 156. The counted gap puts the button 4
    // pixels left of the true middle.
    EXPECT_EQ(16 + (client.right - (width(centre) + 40)) / 2, centre.left);
    EXPECT_EQ(centre.bottom + 6 + 8, client.bottom);
}

// What the callbacks saw.
struct Seen
{
    // Each event overwrites it, so it holds the thread of the latest callback, and 0 if none came.
    std::atomic<DWORD> m_nThread{0};
    std::atomic<int> m_nClicks{0};
    // Not guarded: the dialog's thread appends to it, and the test reads it only after DoModal has
    // returned and the driver has been joined.
    std::vector<int> m_arrayScroll;
    // What Record returns. True tells the dialog that the event was dealt with, which keeps an
    // ending button from ending it.
    std::atomic<bool> m_bHandle{false};
};

// The user data carries the address of a Seen, so that object must outlive the dialog's run.
bool Record(KCustomDialog *, KCustomDialog::Item *pItem, int nEvent, uintptr_t nUserData)
{
    Seen *pSeen = reinterpret_cast<Seen *>(nUserData);
    pSeen->m_nThread = ::GetCurrentThreadId();
    if (nEvent == KCustomDialog::eventClicked)
        ++pSeen->m_nClicks;
    // The item's record already holds the new position when the callback runs, so the value can be
    // taken from it.
    if (pItem->m_nType == KCustomDialog::kindScrollBar && nEvent == KCustomDialog::eventChanged)
        pSeen->m_arrayScroll.push_back(pItem->m_nValue);
    return pSeen->m_bHandle;
}

TEST(CustomDialog, ValuesScrollingAndResultOnADialogThread)
{
    Seen seen;
    auto with = [&](Info info) {
        info.m_pfnCallback = &Record;
        info.m_nUserData = reinterpret_cast<uintptr_t>(&seen);
        return info;
    };
    Info scroll = with(Make(L"scroll", 8, 0x0001, nullptr, 80));
    scroll.m_nMaximum = 160;
    Info progress = Make(L"progress", 7, 0x0001, nullptr, 5);
    progress.m_nMaximum = 100;
    // The combo's text is split at line breaks, and the empty line between them counts as a
    // choice. The value 1 therefore selects the empty one of three.
    const Info items[] = {
        Make(L"edit", 2, 0, L"before"),         // 100
        Make(L"check", 4, 0x0001, L"check"),    // 101
        Make(L"combo", 9, 0x0001, L"a\n\nc", 1), // 102
        scroll,                                 // 103
        progress,                               // 104
        Make(L"label", 1, 0x0001, L"7"),        // 105
        Make(L"odd", 42, 0x0001, nullptr),      // no control
        Make(L"open", 3, 0),                    // 106
        with(Make(L"ok", 3, 0x0201, L"OK")),    // 107
    };
    const std::wstring caption = UniqueCaption(L"値");
    KCustomDialog dialog;
    dialog.SetItems(items, sizeof(items) / sizeof(items[0]));
    dialog.SetCaption(caption.c_str());

    struct Step
    {
        int nCode;
        int nPosition;
        int nExpected;
    };
    const Step steps[] = {{SB_PAGERIGHT, 0, 90}, {SB_LINELEFT, 0, 89},        {SB_LINERIGHT, 0, 90},
                          {SB_THUMBPOSITION, 0xFFF0, 0}, {SB_LINELEFT, 0, 0}, {SB_RIGHT, 0, 160},
                          {SB_PAGERIGHT, 0, 160},      {SB_THUMBPOSITION, 100, 100}, {SB_LEFT, 0, 0},
                          {SB_PAGELEFT, 0, 0},         {SB_THUMBTRACK, 50, 0}};
    std::vector<int> positions;
    std::vector<std::wstring> choices;
    // Differs from CB_ERR, which is -1, so a selection that was never read cannot pass for an
    // empty one.
    int nComboSelection = -2;
    LRESULT nProgress = -1;
    std::wstring labelText;
    bool bStayedOpen = false;
    KovaraTest::DriverThread driver([&] {
        HWND hDialog = WaitForCaption(caption);
        if (hDialog == nullptr)
            return;
        HWND hScroll = ::GetDlgItem(hDialog, 103);
        for (const Step &step : steps)
        {
            ::SendMessageW(hDialog, WM_HSCROLL, MAKEWPARAM(step.nCode, step.nPosition), reinterpret_cast<LPARAM>(hScroll));
            // SendMessageW returns after the dialog has handled the step, so the position read
            // here is already the new one.
            positions.push_back(::GetScrollPos(hScroll, SB_CTL));
        }
        HWND hCombo = ::GetDlgItem(hDialog, 102);
        for (int i = 0; i < ::SendMessageW(hCombo, CB_GETCOUNT, 0, 0); ++i)
        {
            wchar_t szChoice[16] = {0};
            ::SendMessageW(hCombo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(szChoice));
            choices.push_back(szChoice);
        }
        // Read before the next message changes the selection, so it shows the choice made from the
        // record's starting value.
        nComboSelection = static_cast<int>(::SendMessageW(hCombo, CB_GETCURSEL, 0, 0));
        ::SendMessageW(hCombo, CB_SETCURSEL, 2, 0);
        // The setters from this worker thread reach the controls at once.
        dialog.SetItemInteger(L"progress", 60);
        nProgress = ::SendMessageW(::GetDlgItem(hDialog, 104), PBM_GETPOS, 0, 0);
        dialog.SetItemText(L"label", L"changed");
        labelText = KovaraTest::ItemText(hDialog, 105);
        KovaraTest::TypeText(hDialog, 100, L"typed");
        ::SendMessageW(::GetDlgItem(hDialog, 101), BM_SETCHECK, BST_CHECKED, 0);
        // This button has no callback and no ending flag. The dialog must survive the press, or
        // the two presses on 107 below would find no window.
        KovaraTest::Press(hDialog, 106);
        // Set before the press, so that the first click counts as handled and the dialog stays
        // open. The second click is left unhandled and ends it.
        seen.m_bHandle = true;
        KovaraTest::Press(hDialog, 107);
        for (int i = 0; i < 600 && seen.m_nClicks == 0; ++i)
            ::Sleep(50);
        ::Sleep(100);
        bStayedOpen = ::IsWindow(hDialog) != FALSE;
        seen.m_bHandle = false;
        KovaraTest::Press(hDialog, 107);
        KovaraTest::WaitGone(hDialog);
    });
    EXPECT_EQ(1, dialog.DoModal(nullptr));
    ASSERT_TRUE(driver.Join());
    EXPECT_TRUE(bStayedOpen);
    EXPECT_EQ(2, seen.m_nClicks);
    // The id must first be non-zero, since a callback that never ran would also differ from this
    // thread. Without a window, DoModal runs the dialog on a thread other than the caller's.
    EXPECT_NE(0u, seen.m_nThread.load());
    EXPECT_NE(::GetCurrentThreadId(), seen.m_nThread.load());

    std::vector<int> expected;
    for (const Step &step : steps)
        expected.push_back(step.nExpected);
    EXPECT_EQ(expected, positions);
    // One event came for each step, also for those that left the position unchanged, such as a
    // line left at 0.
    EXPECT_EQ(expected, seen.m_arrayScroll);
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"", L"c"}), choices);
    EXPECT_EQ(1, nComboSelection);
    EXPECT_EQ(60, nProgress);
    EXPECT_EQ(L"changed", labelText);

    // The values stay readable after the window is gone. CB_SETCURSEL and BM_SETCHECK send the
    // parent no notification, so the check and combo values below show that the controls
    // themselves were read back.
    EXPECT_EQ(KSystem::KString(L"typed"), KSystem::KString(dialog.GetItemText(L"edit")));
    EXPECT_EQ(1, dialog.GetItemInteger(L"check"));
    EXPECT_EQ(2, dialog.GetItemInteger(L"combo"));
    EXPECT_EQ(0, dialog.GetItemInteger(L"scroll"));
    EXPECT_EQ(60, dialog.GetItemInteger(L"progress"));
    // Both the dialog's handle and the items' handles are cleared after a run, so no setter can
    // reach a destroyed window.
    EXPECT_EQ(nullptr, dialog.GetWindowHandle());
    EXPECT_EQ(nullptr, dialog.FindItem(L"edit")->m_hwnd);
}

// A window whose system handle names no window.
class StaleWindow : public KovaraTest::UITestWindow
{
public:
    HWND__ *GetWindowHandle() override { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFE0)); }
};

TEST(CustomDialog, DialogThatCannotBeCreatedGivesMinusOne)
{
    const Info items[] = {Make(L"ok", 3, 0x0100, L"OK")};
    StaleWindow window;
    KCustomDialog dialog;
    dialog.SetItems(items, 1);
    // A failed creation gives -1, which differs from the button results 0, 1 and 7 in the other
    // tests.
    EXPECT_EQ(-1, dialog.DoModal(&window));
    EXPECT_EQ(nullptr, dialog.GetWindowHandle());
}

// DoModal called on the window's own thread runs the dialog there.
struct ModalOnWindow
{
    KCustomDialog *m_pDialog;
    KovaraTest::UITestWindow *m_pWindow;
    // Stands for "DoModal has not returned yet"; no dialog in this test gives that result.
    std::atomic<int> m_nResult{-100};
    static void Run(void *pArgument)
    {
        ModalOnWindow *pSelf = static_cast<ModalOnWindow *>(pArgument);
        // Holds the window's thread until the dialog ends. The result is stored last, so the test
        // may take it as the sign that the dialog is no longer in use here.
        pSelf->m_nResult = pSelf->m_pDialog->DoModal(pSelf->m_pWindow);
    }
};

TEST(CustomDialog, ButtonResultsOnTheWindowThread)
{
    struct Case
    {
        uint32_t nFlags;
        int nExpected;
    };
    KovaraTest::UITestWindow window;
    ASSERT_NE(nullptr, window.Handle());
    for (const Case &test : {Case{0x0100, 0}, Case{0x0300, 7}})
    {
        Seen seen;
        Info end = Make(L"end", 3, test.nFlags, L"End");
        end.m_pfnCallback = &Record;
        end.m_nUserData = reinterpret_cast<uintptr_t>(&seen);
        const Info items[] = {Make(L"stay", 3, 0, L"Stay"), end};
        // The expected result is appended so that the second round cannot find the first round's
        // dialog. For process 1234 the captions end in 12340 and 12347.
        const std::wstring caption = UniqueCaption(L"窓") + std::to_wstring(test.nExpected);
        KCustomDialog dialog;
        dialog.SetItems(items, 2);
        dialog.SetCaption(caption.c_str());
        ModalOnWindow modal{&dialog, &window};
        KSystem::KProcedureCaller procedure(&ModalOnWindow::Run, &modal);
        // Posting does not wait for the dialog, so the test's own thread can drive it and no
        // driver thread is needed.
        ASSERT_EQ(0, window.PostUIThread(&procedure));
        HWND hDialog = WaitForCaption(caption);
        ASSERT_NE(nullptr, hDialog);
        KovaraTest::Press(hDialog, 100);
        seen.m_bHandle = true;
        KovaraTest::Press(hDialog, 101);
        // The handled click must have reached the callback before the next
        // one is left unhandled (a loaded machine may take long).
        for (int i = 0; i < 600 && seen.m_nClicks == 0; ++i)
            ::Sleep(50);
        ::Sleep(100);
        EXPECT_TRUE(::IsWindow(hDialog));
        seen.m_bHandle = false;
        KovaraTest::Press(hDialog, 101);
        EXPECT_TRUE(KovaraTest::WaitGone(hDialog));
        // The window disappears before DoModal returns. The dialog, the procedure and modal are
        // locals of this round, so the round must not end while the window's thread still uses
        // them. The wait lasts up to 20 seconds.
        for (int i = 0; i < 1000 && modal.m_nResult == -100; ++i)
            ::Sleep(20);
        EXPECT_EQ(test.nExpected, modal.m_nResult.load());
        EXPECT_EQ(window.ThreadId(), seen.m_nThread.load());
        EXPECT_EQ(2, seen.m_nClicks.load());
    }
}

} // namespace CustomDialogTest
