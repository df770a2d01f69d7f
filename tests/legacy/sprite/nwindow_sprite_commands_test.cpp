// The window sprite interface's command queue (priority order, replace by
// path, sender paths, dropping, the owner's queue, the input filter
// posting through it) and the docking of one window beside another.
#include "base/nsl_win32.h"
#include "base/system/ninput_filter.h"
#include "legacy/sprite/nwindow_sprite_interface.h"

#include "window_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using DockWindow = windowtest::BoundWindow;

void Drain()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

struct Taken
{
    std::wstring path;
    std::wstring name;
    int32_t priority;
    int32_t param1;
};

std::vector<Taken> TakeAll(NWindowSpriteInterface &iface)
{
    std::vector<Taken> out;
    NWndSpriteCmd command;
    while (iface.GetCommand(command, 0, true) == 0)
        out.push_back({static_cast<const wchar_t *>(command.m_wstrPath),
                       static_cast<const wchar_t *>(command.m_wstrName), command.m_nPriority, command.m_nParam1});
    return out;
}

TEST(NWindowSpriteCommands, PriorityOrderReplaceAndDrop)
{
    NWindowSpriteInterface iface;
    NWndSpriteCmd probe;
    EXPECT_EQ(iface.GetCommand(probe, 0, true), 4);
    EXPECT_FALSE(iface.IsCommandPending());

    // 1, 3, 3, 2 come out 3 (first), 3 (second), 2, 1.
    iface.PostCommand(L"one", 1, 0, 1, false);
    iface.PostCommand(L"group\\three", 2, 0, 3, false);
    iface.PostCommand(L"group/other", 3, 0, 3, false);
    iface.PostCommand(L"two", 4, 0, 2, false);
    EXPECT_TRUE(iface.IsCommandPending());
    // Without removal the first entry stays.
    ASSERT_EQ(iface.GetCommand(probe, 0, false), 0);
    EXPECT_EQ(probe.m_nParam1, 2);
    EXPECT_EQ(iface.GetCommandCount(), 4u);
    std::vector<Taken> taken = TakeAll(iface);
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0].path, L"group\\three");
    EXPECT_EQ(taken[0].name, L"three");
    EXPECT_EQ(taken[1].name, L"other");
    EXPECT_EQ(taken[2].name, L"two");
    EXPECT_EQ(taken[3].name, L"one");
    EXPECT_EQ(taken[3].param1, 1);
    EXPECT_FALSE(iface.IsCommandPending());
    EXPECT_EQ(iface.GetCommand(probe, 0, true), 4);

    // Replace drops the waiting command of the same path; the new one
    // takes its place by its own priority.
    iface.PostCommand(L"a", 1, 0, 1, false);
    iface.PostCommand(L"b", 2, 0, 2, false);
    iface.PostCommand(L"a", 3, 0, 3, true);
    iface.PostCommand(L"c", 4, 0, 0, true); // nothing to replace
    taken = TakeAll(iface);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].path, L"a");
    EXPECT_EQ(taken[0].param1, 3);
    EXPECT_EQ(taken[1].path, L"b");
    EXPECT_EQ(taken[2].path, L"c");

    // Dropping up to a priority keeps the rest in order.
    for (int32_t priority = 1; priority <= 4; ++priority)
        iface.PostCommand(std::to_wstring(priority).c_str(), 0, 0, priority, false);
    iface.SetCommandQueueing(true, 2);
    taken = TakeAll(iface);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].priority, 4);
    EXPECT_EQ(taken[1].priority, 3);
    iface.PostCommand(L"x", 0, 0, 5, false);
    iface.SetCommandQueueing(false, 10);
    EXPECT_FALSE(iface.IsCommandPending());

    // Peek hands out the queued object; removed, the caller owns it.
    iface.PostCommand(L"p", 9, 0, 1, false);
    NWndSpriteCmd *peeked = nullptr;
    ASSERT_EQ(iface.PeekCommand(&peeked, 0, false), 0);
    ASSERT_NE(peeked, nullptr);
    iface.RemoveCommand(peeked);
    EXPECT_FALSE(iface.IsCommandPending());
    EXPECT_EQ(iface.PeekCommand(&peeked, 0, true), 4);
    delete peeked;
}

// Another thread blocks on the queue until the UI thread posts.
TEST(NWindowSpriteCommands, AWorkerWaitsForTheNextCommand)
{
    NWindowSpriteInterface iface;
    DockWindow window(iface);
    window.Send(WM_NULL); // makes this the UI thread
    std::atomic<int32_t> result{-1};
    std::wstring path;
    std::thread worker([&] {
        NWndSpriteCmd command;
        result = iface.GetCommand(command, 5000, true);
        path = static_cast<const wchar_t *>(command.m_wstrPath);
    });
    ::Sleep(20);
    ASSERT_EQ(iface.Lock(INFINITE), 0);
    iface.PostCommand(L"menu\\ok", 1, 2, 3, false);
    iface.Unlock();
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(path, L"menu\\ok");
    EXPECT_FALSE(iface.IsCommandPending());
}

// Notifications become commands named by the sender's path through the
// named interfaces below the window; an owned window queues at its owner.
TEST(NWindowSpriteCommands, NotificationsQueueByPath)
{
    NWindowSpriteInterface *window = new NWindowSpriteInterface;
    window->SetName(L"top");
    NSpriteInterface *b = new NSpriteInterface;
    b->SetName(L"B");
    NSpriteInterface *group = new NSpriteInterface;
    NSpriteInterface *a = new NSpriteInterface;
    a->SetName(L"A");
    group->AddChild(1, a);
    b->AddChild(1, group);
    window->AddChild(1, b);

    // Queueing off: passed on, nothing queued.
    a->NotifyParent(a, 5, 6, 2, false);
    EXPECT_FALSE(window->IsCommandPending());

    window->SetCommandQueueingFlag(true);
    a->NotifyParent(a, 5, 6, 2, false);
    NWndSpriteCmd command;
    ASSERT_EQ(window->GetCommand(command, 0, true), 0);
    EXPECT_EQ(std::wstring(command.m_wstrPath), L"B\\A");
    EXPECT_EQ(std::wstring(command.m_wstrName), L"A");
    EXPECT_EQ(command.m_nParam1, 5);
    EXPECT_EQ(command.m_nParam2, 6);
    EXPECT_EQ(command.m_nPriority, 2);
    NWndSpriteCmd copy(command);
    EXPECT_EQ(std::wstring(copy.m_wstrPath), L"B\\A");

    // An owned window's notifications and queue are its owner's.
    NWindowSpriteInterface owned;
    owned.SetOwner(window);
    NSpriteInterface *button = new NSpriteInterface;
    button->SetName(L"ok");
    owned.AddChild(1, button);
    button->NotifyParent(button, 1, 0, 7, false);
    ASSERT_EQ(window->GetCommand(command, 0, true), 0);
    EXPECT_EQ(std::wstring(command.m_wstrPath), L"ok");
    EXPECT_EQ(owned.GetCommand(command, 0, true), 4);
    delete window;
}

// The input filter binds to the interface and posts its commands there.
TEST(NWindowSpriteCommands, InputFilterPostsThroughTheInterface)
{
    NWindowSpriteInterface iface;
    DockWindow window(iface, WS_OVERLAPPEDWINDOW, 10, 10, 200, 150);
    ASSERT_NE(window.Handle(), nullptr);
    NInputFilter filter;
    ASSERT_EQ(filter.SetButtonStatusCount(6), NSL_RESULT_SUCCESS);
    filter.SetKeyAssignment(NInputFilter::INPUT_EVENT(NInputFilter::DEVICE_KEYBOARD, 0, 'C'),
                            NInputFilter::INPUT_EVENT(NInputFilter::DEVICE_COMMAND, 0, 0, L"menu\\jump", 3));
    NInputSpriteInterface *bound = &iface;
    ASSERT_EQ(filter.SetSpriteInterface(bound), NSL_RESULT_SUCCESS);
    EXPECT_EQ(iface.GetInputFilter(), &filter);
    EXPECT_EQ(filter.GetWindow(), &window.Window());
    MSG msg{window.Handle(), WM_KEYDOWN, 'C', 0, 0, {0, 0}};
    EXPECT_TRUE(filter.FilterMessage(&msg));
    NWndSpriteCmd command;
    ASSERT_EQ(iface.GetCommand(command, 0, true), 0);
    EXPECT_EQ(std::wstring(command.m_wstrPath), L"menu\\jump");
    EXPECT_EQ(std::wstring(command.m_wstrName), L"jump");
    EXPECT_EQ(command.m_nPriority, 3);
    filter.Release();
    EXPECT_EQ(iface.GetInputFilter(), nullptr);
}

// An owner window and a window with a 60 x 40 picture to dock to it.
struct DockScene
{
    NWindowSpriteInterface owner;
    DockWindow ownerWindow{owner, WS_OVERLAPPEDWINDOW, 400, 300, 240, 160};
    NWindowSpriteInterface docked;
    DockWindow dockedWindow{docked, WS_POPUP | WS_CAPTION, 50, 50, 100, 80};

    DockScene()
    {
        docked.CreateImage(1, 60, 40, 32, 0);
        docked.SetOwner(&owner);
    }
};

RECT ScreenClient(HWND hWnd)
{
    RECT client;
    GetClientRect(hWnd, &client);
    POINT origin{0, 0};
    ClientToScreen(hWnd, &origin);
    OffsetRect(&client, origin.x, origin.y);
    return client;
}

// Placements 1 to 5 with every alignment, against the owner's client and
// window rectangles; the expected rectangle comes from the frames the
// system reports.
TEST(NWindowSpriteDocking, PlacementsAndAlignments)
{
    DockScene scene;
    NWindowSpriteInterface &owner = scene.owner;
    NWindowSpriteInterface &docked = scene.docked;
    DockWindow &ownerWindow = scene.ownerWindow;
    DockWindow &dockedWindow = scene.dockedWindow;
    ASSERT_NE(dockedWindow.Handle(), nullptr);

    RECT window;
    GetWindowRect(dockedWindow.Handle(), &window);
    const RECT client = ScreenClient(dockedWindow.Handle());
    const int frameLeft = client.left - window.left;
    const int frameTop = client.top - window.top;
    const int frameRight = window.right - client.right;
    const int frameBottom = window.bottom - client.bottom;
    ASSERT_GT(frameTop, frameBottom); // a caption: the frames differ

    for (uint32_t reference : {0u, 0x40u})
    {
        RECT r;
        if (reference != 0)
            GetWindowRect(ownerWindow.Handle(), &r);
        else
            r = ScreenClient(ownerWindow.Handle());
        const int rw = r.right - r.left;
        const int rh = r.bottom - r.top;
        for (uint32_t placement = 2; placement <= 5; ++placement)
            for (uint32_t align : {0x00u, 0x10u, 0x20u, 0x30u})
            {
                const int dx = 3;
                const int dy = 4;
                docked.SetDocking(placement | align | reference, dx, dy);
                int cx = 60;
                int cy = 40;
                int left;
                int top;
                const bool vertical = placement <= 3;
                int offset = vertical ? dy : dx;
                const int along = vertical ? cy : cx;
                const int edge = vertical ? rh : rw;
                if (align == 0x10)
                    offset += (edge - along) / 2;
                else if (align == 0x20)
                    offset += edge - along;
                else if (align == 0x30 && vertical)
                {
                    cx = cx * rh / cy;
                    cy = rh;
                }
                else if (align == 0x30)
                {
                    cy = cy * rw / cx;
                    cx = rw;
                }
                const int width = cx + frameLeft + frameRight;
                const int height = cy + frameTop + frameBottom;
                if (vertical)
                {
                    top = r.top + offset - (reference != 0 ? 0 : frameTop);
                    left = placement == 2 ? r.left - width : r.right;
                }
                else
                {
                    left = r.left + offset - (reference != 0 ? 0 : frameLeft);
                    top = placement == 4 ? r.top - height : r.bottom;
                }
                RECT now;
                GetWindowRect(dockedWindow.Handle(), &now);
                SCOPED_TRACE(testing::Message()
                             << "placement " << placement << " align " << align << " ref " << reference);
                EXPECT_EQ(now.left, left);
                EXPECT_EQ(now.top, top);
                EXPECT_EQ(now.right - now.left, width);
                EXPECT_EQ(now.bottom - now.top, height);
            }
        // Inside: the window's corner at the reference's corner plus the
        // offset, its client size kept.
        RECT before = ScreenClient(dockedWindow.Handle());
        docked.SetDocking(1 | reference, 7, 9);
        RECT now;
        GetWindowRect(dockedWindow.Handle(), &now);
        RECT after = ScreenClient(dockedWindow.Handle());
        EXPECT_EQ(now.left, r.left + 7);
        EXPECT_EQ(now.top, r.top + 9);
        EXPECT_EQ(after.right - after.left, before.right - before.left);
        EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
    }
    ASSERT_EQ(owner.GetChildWindowCount(), 1u);

    // Placement 0 with an owner leaves the window where it is and
    // forgets it.
    RECT kept;
    GetWindowRect(dockedWindow.Handle(), &kept);
    docked.SetDocking(0, 5, 5);
    RECT now;
    GetWindowRect(dockedWindow.Handle(), &now);
    EXPECT_EQ(now.left, kept.left);
    EXPECT_EQ(now.top, kept.top);
    EXPECT_EQ(owner.GetChildWindowCount(), 0u);

    // Beside an owner at the screen's right edge the window is moved back
    // onto its monitor, keeping its size.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(ownerWindow.Handle(), MONITOR_DEFAULTTOPRIMARY), &monitor);
    SetWindowPos(ownerWindow.Handle(), nullptr, monitor.rcMonitor.right - 250, 300, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    docked.SetDocking(3 | 0x40, 0, 0);
    GetWindowRect(dockedWindow.Handle(), &now);
    EXPECT_EQ(now.right, monitor.rcMonitor.right);
    EXPECT_EQ(now.right - now.left, 60 + frameLeft + frameRight);

    // Without an owner the window only moves to the position.
    NWindowSpriteInterface alone;
    DockWindow aloneWindow(alone, WS_POPUP | WS_CAPTION, 50, 50, 100, 80);
    alone.SetDocking(5, 120, 130);
    GetWindowRect(aloneWindow.Handle(), &now);
    EXPECT_EQ(now.left, 120);
    EXPECT_EQ(now.top, 130);
    EXPECT_EQ(now.right - now.left, 100);
}

// The owner's moves re-dock its windows through 0x402; only the owner's
// own window may ask for it, and destroyed windows are dropped.
TEST(NWindowSpriteDocking, OwnerMovesFollowAndForeignRequestsAreIgnored)
{
    DockScene scene;
    NWindowSpriteInterface &owner = scene.owner;
    NWindowSpriteInterface &docked = scene.docked;
    DockWindow &ownerWindow = scene.ownerWindow;
    DockWindow &dockedWindow = scene.dockedWindow;
    NWindowSpriteInterface gone;
    gone.CreateImage(1, 60, 40, 32, 0);
    DockWindow goneWindow(gone, WS_POPUP | WS_CAPTION, 50, 50, 100, 80);
    gone.SetOwner(&owner);
    docked.SetDocking(5 | 0x10 | 0x40, 0, 0);
    gone.SetDocking(3 | 0x40, 0, 0);
    ASSERT_EQ(owner.GetChildWindowCount(), 2u);
    Drain();

    SetWindowPos(ownerWindow.Handle(), nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    goneWindow.Destroy();
    // A stray move request naming another window does nothing.
    RECT before;
    GetWindowRect(dockedWindow.Handle(), &before);
    SendMessageW(dockedWindow.Handle(), 0x402, 0, reinterpret_cast<LPARAM>(dockedWindow.Handle()));
    RECT now;
    GetWindowRect(dockedWindow.Handle(), &now);
    EXPECT_EQ(now.top, before.top);
    Drain();
    RECT ownerRect;
    GetWindowRect(ownerWindow.Handle(), &ownerRect);
    GetWindowRect(dockedWindow.Handle(), &now);
    EXPECT_EQ(now.top, ownerRect.bottom);
    EXPECT_EQ(now.left, ownerRect.left + ((ownerRect.right - ownerRect.left) - 60) / 2);
    // The next move drops the destroyed window.
    SetWindowPos(ownerWindow.Handle(), nullptr, 310, 210, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Drain();
    EXPECT_EQ(owner.GetChildWindowCount(), 1u);
    EXPECT_EQ(owner.GetChildWindow(0), dockedWindow.Handle());
}

} // namespace
