// Window menus: command IDs and their 16-bit end, menus built from item
// descriptions (counted and terminated arrays, separators, sub-menus, check
// and radio items) read back with GetMenuItemInfoA, item updates by command
// name, the refused descriptions (no terminator, too deep, circular), the
// menu bar of a window and a popup menu shown on the window's UI thread.
#include "generic_window_support.h"

#include "win32/kovaragl/window/kgl_window_menu.h"

#include <cstring>
#include <vector>

using namespace KovaraGL;

namespace {

// A description array being written, 32 bytes a record.
class Descriptions
{
public:
    Descriptions &Add(uint64_t nFlags, const wchar_t *pwszText, const wchar_t *pwszCommand,
                      const void *pSubItems = nullptr, int32_t nSubItems = 0)
    {
        uint8_t record[32] = {};
        for (int i = 0; i < 8; ++i)
            record[i] = static_cast<uint8_t>(nFlags >> (8 * i));
        Put(record + 8, reinterpret_cast<uintptr_t>(pwszText));
        Put(record + 12, reinterpret_cast<uintptr_t>(pwszCommand));
        Put(record + 16, reinterpret_cast<uintptr_t>(pSubItems));
        Put(record + 20, static_cast<uint32_t>(nSubItems));
        m_bytes.insert(m_bytes.end(), record, record + 32);
        return *this;
    }
    Descriptions &End() { return Add(0, nullptr, nullptr); }
    const void *Data() const { return m_bytes.data(); }
    // A sub-items pointer written after the array took its place.
    void SetSubItems(int nRecord, const void *pSubItems)
    {
        Put(m_bytes.data() + 32 * nRecord + 16, reinterpret_cast<uintptr_t>(pSubItems));
    }

private:
    static void Put(uint8_t *p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::vector<uint8_t> m_bytes;
};

MENUITEMINFOA ItemAt(HMENU hMenu, UINT nPosition, char *pszText = nullptr, UINT nText = 0)
{
    MENUITEMINFOA info = {};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | (pszText != nullptr ? MIIM_STRING : 0);
    info.dwTypeData = pszText;
    info.cch = nText;
    EXPECT_TRUE(::GetMenuItemInfoA(hMenu, nPosition, TRUE, &info));
    return info;
}

class WindowMenu : public testing::Test
{
protected:
    void SetUp() override { KGLWindowMenu::ClearCommandIDs(); }
    void TearDown() override { KGLWindowMenu::ClearCommandIDs(); }
};

} // namespace

TEST_F(WindowMenu, CommandIDsInTheOrderFirstSeen)
{
    EXPECT_EQ(0u, KGLWindowMenu::GetCommandID(nullptr));
    EXPECT_EQ(0u, KGLWindowMenu::GetCommandID(L""));
    EXPECT_EQ(0x1000u, KGLWindowMenu::GetCommandID(L"ID_OPEN"));
    EXPECT_EQ(0x1001u, KGLWindowMenu::GetCommandID(L"ID_SAVE"));
    EXPECT_EQ(0x1000u, KGLWindowMenu::GetCommandID(L"ID_OPEN"));
    EXPECT_EQ(0x1002u, KGLWindowMenu::GetCommandID(L"id_open")) << "case-sensitive";
    EXPECT_STREQ(L"ID_SAVE", KGLWindowMenu::GetCommandName(0x1001));
    EXPECT_EQ(nullptr, KGLWindowMenu::GetCommandName(0x0FFF));
    EXPECT_EQ(nullptr, KGLWindowMenu::GetCommandName(0x1000 + 3));

    // A later menu with the first name gets the same ID.
    Descriptions items;
    items.Add(0, L"Open", L"ID_OPEN");
    KGLWindowMenu menu;
    ASSERT_EQ(0, menu.CreatePopupMenu(items.Data(), 1));
    EXPECT_EQ(0x1000u, ItemAt(menu.GetMenuHandle(), 0).wID);
}

// WM_COMMAND carries 16 bits: names past ID 0xFFFF get none.
TEST_F(WindowMenu, NoCommandIDBeyondSixteenBits)
{
    for (uint32_t i = 0; i < 0xFFFF - 0x1000; ++i)
        KGLWindowMenu::m_mapCommandIDs.Add(new KSystem::KString(L"x"));
    EXPECT_EQ(0xFFFFu, KGLWindowMenu::GetCommandID(L"ID_LAST"));
    EXPECT_EQ(0u, KGLWindowMenu::GetCommandID(L"ID_BEYOND"));
    EXPECT_EQ(0xFFFFu, KGLWindowMenu::GetCommandID(L"ID_LAST"));
    Descriptions items;
    items.Add(0, L"Beyond", L"ID_BEYOND");
    KGLWindowMenu menu;
    ASSERT_EQ(0, menu.CreatePopupMenu(items.Data(), 1));
    EXPECT_EQ(0u, menu.FindItem(L"ID_BEYOND")->nCommandID);
    EXPECT_EQ(0u, ItemAt(menu.GetMenuHandle(), 0).wID);
}

TEST_F(WindowMenu, BuildsItemsSeparatorsAndSubMenus)
{
    Descriptions sub;
    sub.Add(0, L"Small", L"ID_SMALL").Add(KGLWindowMenu::itemRadio | KGLWindowMenu::itemChecked, L"Large", L"ID_LARGE");
    Descriptions items;
    items.Add(0, L"Open", L"ID_OPEN")
        .Add(KGLWindowMenu::itemSeparator, nullptr, nullptr)
        .Add(KGLWindowMenu::itemSubMenu, L"Size", nullptr, sub.Data(), 2)
        .Add(KGLWindowMenu::itemGrayed | KGLWindowMenu::itemCheckBox | KGLWindowMenu::itemChecked, L"Grid", L"ID_GRID")
        .End();
    KGLWindowMenu menu;
    ASSERT_EQ(0, menu.CreateMenu(items.Data(), -1));
    HMENU hMenu = menu.GetMenuHandle();
    ASSERT_NE(nullptr, hMenu);
    EXPECT_EQ(4, ::GetMenuItemCount(hMenu));
    EXPECT_EQ(6u, menu.GetItemCount());

    char szText[32];
    MENUITEMINFOA open = ItemAt(hMenu, 0, szText, sizeof(szText));
    EXPECT_STREQ("Open", szText);
    EXPECT_EQ(KGLWindowMenu::GetCommandID(L"ID_OPEN"), open.wID);
    MENUITEMINFOA separator = ItemAt(hMenu, 1);
    EXPECT_NE(0u, separator.fType & MFT_SEPARATOR);
    EXPECT_EQ(0u, separator.wID);
    MENUITEMINFOA size = ItemAt(hMenu, 2);
    ASSERT_NE(nullptr, size.hSubMenu);
    EXPECT_EQ(2, ::GetMenuItemCount(size.hSubMenu));
    MENUITEMINFOA large = ItemAt(size.hSubMenu, 1);
    EXPECT_NE(0u, large.fType & MFT_RADIOCHECK);
    EXPECT_NE(0u, large.fState & MFS_CHECKED);
    EXPECT_EQ(KGLWindowMenu::GetCommandID(L"ID_LARGE"), large.wID);
    MENUITEMINFOA grid = ItemAt(hMenu, 3);
    EXPECT_NE(0u, grid.fState & MFS_CHECKED);
    EXPECT_NE(0u, grid.fState & MFS_GRAYED);
    for (const wchar_t *pwszCommand : {L"ID_OPEN", L"ID_SMALL", L"ID_LARGE", L"ID_GRID"})
        EXPECT_NE(nullptr, menu.FindItem(pwszCommand)) << "found by name";

    // Three records and a terminator give three items.
    Descriptions three;
    three.Add(0, L"A", L"ID_A").Add(0, L"B", L"ID_B").Add(0, L"C", L"ID_C").End();
    KGLWindowMenu popup;
    ASSERT_EQ(0, popup.CreatePopupMenu(three.Data(), -1));
    EXPECT_EQ(3, ::GetMenuItemCount(popup.GetMenuHandle()));
    // Building again replaces the menu.
    ASSERT_EQ(0, popup.CreatePopupMenu(three.Data(), 2));
    EXPECT_EQ(2, ::GetMenuItemCount(popup.GetMenuHandle()));
    EXPECT_EQ(nullptr, popup.FindItem(L"ID_C"));
}

TEST_F(WindowMenu, ItemUpdatesByCommandName)
{
    KGLWindowMenu menu;
    EXPECT_EQ(1, menu.EnableMenuItem(L"ID_RADIO", false)) << "no menu yet";
    Descriptions items;
    items.Add(KGLWindowMenu::itemRadio, L"Radio", L"ID_RADIO")
        .Add(0, L"Plain", L"ID_PLAIN")
        .Add(0, L"Unnamed", nullptr);
    ASSERT_EQ(0, menu.CreatePopupMenu(items.Data(), 3));
    HMENU hMenu = menu.GetMenuHandle();

    EXPECT_EQ(0, menu.CheckMenuItem(L"ID_RADIO", true));
    MENUITEMINFOA radio = ItemAt(hMenu, 0);
    EXPECT_NE(0u, radio.fType & MFT_RADIOCHECK);
    EXPECT_NE(0u, radio.fState & MFS_CHECKED);
    // Without the check-box or radio flag the state is kept, not shown.
    EXPECT_EQ(0, menu.CheckMenuItem(L"ID_PLAIN", true));
    EXPECT_NE(0u, menu.FindItem(L"ID_PLAIN")->nFlags & KGLWindowMenu::itemChecked);
    EXPECT_EQ(0u, ItemAt(hMenu, 1).fState & MFS_CHECKED);

    EXPECT_EQ(0, menu.EnableMenuItem(L"ID_PLAIN", false));
    EXPECT_NE(0u, ItemAt(hMenu, 1).fState & MFS_GRAYED);
    EXPECT_EQ(0, menu.EnableMenuItem(L"ID_PLAIN", true));
    EXPECT_EQ(0u, ItemAt(hMenu, 1).fState & MFS_GRAYED);
    EXPECT_EQ(0, menu.SetMenuItemText(L"ID_PLAIN", L"Renamed"));
    char szText[32];
    ItemAt(hMenu, 1, szText, sizeof(szText));
    EXPECT_STREQ("Renamed", szText);

    // The unnamed item is found by the empty name but has no ID.
    EXPECT_EQ(1, menu.EnableMenuItem(L"", false));
    EXPECT_NE(0u, menu.FindItem(L"")->nFlags & KGLWindowMenu::itemGrayed);
    EXPECT_EQ(1, menu.CheckMenuItem(L"ID_NONE", true));
}

// Descriptions from script memory: a missing terminator, too deep a nesting
// or a sub-menu leading back to an enclosing array builds nothing.
TEST_F(WindowMenu, RefusedDescriptionsBuildNothing)
{
    KGLWindowMenu menu;
    // No terminator within the records searched.
    std::vector<uint8_t> endless((KGLWindowMenu::maxScannedRecords + 8) * 32, 0);
    for (size_t i = 0; i < endless.size(); i += 32)
        endless[i] = 0x2; // greyed, so no record is a terminator
    EXPECT_EQ(1, menu.CreatePopupMenu(endless.data(), -1));
    EXPECT_EQ(nullptr, menu.GetMenuHandle());
    EXPECT_EQ(0u, menu.GetItemCount());
    // A counted array of the same records is taken as it is.
    EXPECT_EQ(0, menu.CreatePopupMenu(endless.data(), 3));
    EXPECT_EQ(3, ::GetMenuItemCount(menu.GetMenuHandle()));

    // A sub-menu that is its own array, and one two levels down.
    Descriptions self;
    self.Add(KGLWindowMenu::itemSubMenu, L"Loop", L"ID_LOOP", nullptr, 1);
    self.SetSubItems(0, self.Data());
    EXPECT_EQ(1, menu.CreateMenu(self.Data(), 1));
    EXPECT_EQ(nullptr, menu.GetMenuHandle());
    Descriptions outer, inner;
    outer.Add(KGLWindowMenu::itemSubMenu, L"Outer", nullptr, nullptr, 1);
    inner.Add(KGLWindowMenu::itemSubMenu, L"Inner", nullptr, outer.Data(), 1);
    outer.SetSubItems(0, inner.Data());
    EXPECT_EQ(1, menu.CreateMenu(outer.Data(), 1));

    // Nesting: the deepest accepted, one more refused.
    auto Chain = [](int nLevels, std::vector<Descriptions> &levels) {
        levels.assign(nLevels, Descriptions());
        for (int i = nLevels - 1; i >= 0; --i)
            if (i == nLevels - 1)
                levels[i].Add(0, L"Leaf", L"ID_LEAF");
            else
                levels[i].Add(KGLWindowMenu::itemSubMenu, L"Level", nullptr, levels[i + 1].Data(), 1);
    };
    std::vector<Descriptions> levels;
    Chain(KGLWindowMenu::maxMenuDepth, levels);
    EXPECT_EQ(0, menu.CreateMenu(levels[0].Data(), 1));
    EXPECT_NE(nullptr, menu.FindItem(L"ID_LEAF"));
    Chain(KGLWindowMenu::maxMenuDepth + 1, levels);
    EXPECT_EQ(1, menu.CreateMenu(levels[0].Data(), 1));
    EXPECT_EQ(nullptr, menu.FindItem(L"ID_LEAF"));
}

TEST_F(WindowMenu, MenuBarOfAWindow)
{
    KGLWindowMenu menu;
    TestGenericWindow window;
    window.SetOptionalFlags(KGLAbstractWindow::flagInvisibleWindow);
    ASSERT_EQ(0, window.CreateDisplay(L"menu", 0, 200, 100, 0, 0));
    Descriptions items;
    items.Add(0, L"&File", L"ID_FILE");
    ASSERT_EQ(0, menu.CreateMenu(items.Data(), 1));
    EXPECT_EQ(0, window.AttachMenu(&menu));
    EXPECT_EQ(menu.GetMenuHandle(), ::GetMenu(window.GetWindowHandle()));
    EXPECT_EQ(&window, menu.GetWindow());
    EXPECT_EQ(0, menu.CheckMenuItem(L"ID_FILE", true)) << "redraws the window's menu bar";
    // Deleting the menu takes it off the window.
    EXPECT_EQ(0, menu.DeleteMenu());
    EXPECT_EQ(nullptr, ::GetMenu(window.GetWindowHandle()));
    EXPECT_EQ(nullptr, menu.GetWindow());
    // A menu attached before the window closes survives its closing.
    ASSERT_EQ(0, menu.CreateMenu(items.Data(), 1));
    EXPECT_EQ(0, window.AttachMenu(&menu));
    EXPECT_EQ(0, window.CloseDisplay());
    EXPECT_TRUE(::IsMenu(menu.GetMenuHandle()));
}

namespace {

// Ends the popup menu's modal loop from inside it.
void CALLBACK EndMenuTimer(HWND, UINT, UINT_PTR, DWORD)
{
    ::EndMenu();
}

} // namespace

TEST_F(WindowMenu, PopupMenuRunsOnTheUIThread)
{
    TestGenericWindow window;
    window.SetOptionalFlags(KGLAbstractWindow::flagAllowClose);
    ASSERT_EQ(0, window.CreateDisplay(L"popup", 0, 200, 100, 0, 0));
    std::atomic<DWORD> dwMenuThread{0};
    std::atomic<bool> bExited{false};
    window.m_pfnFilter = [&](const tagMSG &msg) {
        if (msg.message == WM_INITMENUPOPUP)
            dwMenuThread = ::GetCurrentThreadId();
        else if (msg.message == WM_EXITMENULOOP)
            bExited = true;
    };
    // A thread timer on the UI thread dismisses the menu (repeatedly, in
    // case it fires before the menu is up).
    const UINT_PTR nTimer = static_cast<UINT_PTR>(window.CallMethodOnUIThread(
        [](KGLGenericWindow *, void *) { return static_cast<int>(::SetTimer(nullptr, 0, 150, &EndMenuTimer)); },
        nullptr));
    ASSERT_NE(0u, nTimer);

    KGLWindowMenu menu;
    Descriptions items;
    items.Add(0, L"One", L"ID_ONE").Add(0, L"Two", L"ID_TWO");
    EXPECT_EQ(1, menu.ShowPopupMenu(&window, 10, 10)) << "always 1, even without a menu";
    ASSERT_EQ(0, menu.CreatePopupMenu(items.Data(), 2));
    EXPECT_EQ(1, menu.ShowPopupMenu(&window, 10, 10));
    EXPECT_TRUE(WaitFor([&] { return bExited.load(); }, 60000));
    EXPECT_EQ(::GetWindowThreadProcessId(window.GetWindowHandle(), nullptr), dwMenuThread.load());
    window.CallMethodOnUIThread(
        [](KGLGenericWindow *, void *pTimer) {
            ::KillTimer(nullptr, *static_cast<const UINT_PTR *>(pTimer));
            return 0;
        },
        const_cast<UINT_PTR *>(&nTimer));
    window.m_pfnFilter = nullptr;
    EXPECT_EQ(0, window.CloseDisplay());
}
