// Window menus from VM item records: terminators, sub-menus, the item
// natives before and after DeleteMenu, captions replaced without touching
// check marks, records that break the extents, depth or item limits, the
// popup's answer and the this failures.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"
#include "common/qvxxs/natives/nxs_window_menu_entries.h"
#include "native_test_support.h"
#include "support/guard_page_allocator.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"
#include "win32/qvxxs/natives/nxs_window_menu_object.h"

#include <atomic>

#include <string>
#include <vector>

using namespace NXSKovara2;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

struct Item
{
    Item(uint32_t nFlagsIn, std::wstring captionIn, std::wstring nameIn, uint64_t nSubItemsIn = 0,
         int32_t nSubCountIn = 0)
        : nFlags(nFlagsIn), caption(captionIn), name(nameIn), nSubItems(nSubItemsIn), nSubCount(nSubCountIn)
    {}
    uint32_t nFlags = 0;
    std::wstring caption;
    std::wstring name;
    uint64_t nSubItems = 0;
    int32_t nSubCount = 0;
};

class MenuFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pMenu = static_cast<WindowMenuObject *>(nxs_new_object_KovaraGL_WindowMenu(m.Context(), 0));
        ASSERT_NE(m_pMenu, nullptr);
        m.VM().AddObject(m_pMenu, 0);
        m_nThis = Ref(m_pMenu->GetHandle());
    }

    // The records at the end of a VM block of their own (nSpare more
    // records of zeros when asked).
    uint64_t Records(const std::vector<Item> &items, uint32_t nSpare = 0)
    {
        const uint64_t nArray = m.AllocateAtBlockEnd(static_cast<uint32_t>((items.size() + nSpare) * 40));
        for (size_t i = 0; i < items.size(); ++i)
            Put(nArray + 40 * i, items[i]);
        return nArray;
    }
    void Put(uint64_t nRecord, const Item &item)
    {
        uint8_t *p = m.At(nRecord, 40);
        nsl::PutU32(p, item.nFlags);
        PutAddress(p + 8, item.caption.empty() ? 0 : m.Text(item.caption));
        PutAddress(p + 16, item.name.empty() ? 0 : m.Text(item.name));
        PutAddress(p + 24, item.nSubItems);
        nsl::PutU32(p + 32, static_cast<uint32_t>(item.nSubCount));
    }
    static void PutAddress(uint8_t *p, uint64_t nAddress)
    {
        nsl::PutU32(p, static_cast<uint32_t>(nAddress));
        nsl::PutU32(p + 4, static_cast<uint32_t>(nAddress >> 32));
    }
    void Create(uint64_t nArray, int32_t nCount, bool bPopup = false)
    {
        ASSERT_EQ(m.Call(bPopup ? &nxs_nakedcall_KovaraGL_WindowMenu_CreatePopupMenu
                                : &nxs_nakedcall_KovaraGL_WindowMenu_CreateMenu,
                         {m_nThis, nArray, static_cast<uint64_t>(static_cast<int64_t>(nCount))}),
                  nullptr);
        EXPECT_EQ(m.Result(), 0u);
    }
    uint64_t ItemNative(NXSKovara2Processor::NativeFunction pfn, const std::wstring &name, uint64_t nArgument)
    {
        EXPECT_EQ(m.Call(pfn, {m_nThis, m.Text(name), nArgument}), nullptr);
        return m.Result();
    }
    UINT State(const wchar_t *pwszName)
    {
        return ::GetMenuState(FindMenuOf(pwszName), KovaraGL::KGLWindowMenu::GetCommandID(pwszName), MF_BYCOMMAND);
    }
    std::wstring Caption(const wchar_t *pwszName)
    {
        wchar_t text[64] = {};
        ::GetMenuStringW(FindMenuOf(pwszName), KovaraGL::KGLWindowMenu::GetCommandID(pwszName), text, 64, MF_BYCOMMAND);
        return text;
    }
    HMENU FindMenuOf(const wchar_t *pwszName)
    {
        KovaraGL::KGLWindowMenu::Item *pItem = m_pMenu->FindItem(pwszName);
        return pItem != nullptr ? pItem->hMenu : nullptr;
    }

    // VM blocks end at a page that faults: a read past an array shows.
    qvxxs_test::GuardPageScope m_guard;
    NativeMachine m;
    WindowMenuObject *m_pMenu = nullptr;
    uint64_t m_nThis = 0;
};

TEST_F(MenuFixture, TerminatorsAndSubMenus)
{
    // Count -1 with the terminator first: an empty menu.
    Create(Records({}, 1), -1);
    ASSERT_NE(m_pMenu->GetMenuHandle(), nullptr);
    EXPECT_EQ(::GetMenuItemCount(m_pMenu->GetMenuHandle()), 0);
    EXPECT_EQ(m_pMenu->GetItemCount(), 0u);

    // A sub-menu counted up to its terminator.
    const uint64_t nSub = Records({{0x10, L"開く", L"open"}, {0, L"保存", L"save"}}, 1);
    Create(Records({{0x2000, L"ファイル", L"file", nSub, -1}, {0x1000, L"", L""}}), 2, true);
    EXPECT_EQ(::GetMenuItemCount(m_pMenu->GetMenuHandle()), 2);
    EXPECT_EQ(m_pMenu->GetItemCount(), 4u);
    EXPECT_EQ(Caption(L"save"), L"保存");
    EXPECT_EQ(::GetMenuItemCount(m_pMenu->FindItem(L"file")->hSubMenu), 2);
    // The converted count was written back into the description.
    const uint8_t *pTop = m_pMenu->GetDescriptions();
    ASSERT_NE(pTop, nullptr);
    EXPECT_EQ(static_cast<int32_t>(nsl::GetU32(pTop + 20)), 2);
}

TEST_F(MenuFixture, ItemNativesBeforeAndAfterDelete)
{
    const uint64_t nArray = Records({{0x11, L"Grid", L"grid"}, {0, L"Zoom", L"zoom"}});
    Create(nArray, 2);
    EXPECT_NE(State(L"grid") & MF_CHECKED, 0u);
    EXPECT_EQ(ItemNative(&nxs_nakedcall_KovaraGL_WindowMenu_CheckMenuItem, L"grid", 0), 0u);
    EXPECT_EQ(State(L"grid") & MF_CHECKED, 0u);
    // Either word enables.
    EXPECT_EQ(ItemNative(&nxs_nakedcall_KovaraGL_WindowMenu_EnableMenuItem, L"zoom", 0), 0u);
    EXPECT_NE(State(L"zoom") & MF_GRAYED, 0u);
    EXPECT_EQ(ItemNative(&nxs_nakedcall_KovaraGL_WindowMenu_EnableMenuItem, L"zoom", 1ull << 32), 0u);
    EXPECT_EQ(State(L"zoom") & MF_GRAYED, 0u);
    EXPECT_EQ(ItemNative(&nxs_nakedcall_KovaraGL_WindowMenu_CheckMenuItem, L"none", 1), 1u);

    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_WindowMenu_DeleteMenu, {m_nThis}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_EQ(ItemNative(&nxs_nakedcall_KovaraGL_WindowMenu_CheckMenuItem, L"grid", 0), 1u);
    // Built anew, the flags come from the records again.
    Create(nArray, 2);
    EXPECT_NE(State(L"grid") & MF_CHECKED, 0u);
}

TEST_F(MenuFixture, SetMenuItemTextChangesTheCaptionOnly)
{
    Create(Records({{0x10, L"Old", L"item"}, {0x11, L"Kept", L"checked"}}), 2);
    EXPECT_EQ(ItemNative(&nxs_nakedcall_KovaraGL_WindowMenu_SetMenuItemText, L"item", m.Text(L"新しい")), 0u);
    EXPECT_EQ(Caption(L"item"), L"新しい");
    EXPECT_EQ(State(L"item") & MF_CHECKED, 0u) << "the check mark moved with the text";
    EXPECT_EQ(ItemNative(&nxs_nakedcall_KovaraGL_WindowMenu_SetMenuItemText, L"checked", m.Text(L"Still")), 0u);
    EXPECT_NE(State(L"checked") & MF_CHECKED, 0u);
    EXPECT_EQ(Caption(L"checked"), L"Still");
    EXPECT_EQ(ItemNative(&nxs_nakedcall_KovaraGL_WindowMenu_SetMenuItemText, L"none", m.Text(L"x")), 1u);
}

TEST_F(MenuFixture, RecordsBeyondTheLimitsGiveAnEmptyMenu)
{
    struct Case
    {
        const char *pszWhat;
        uint64_t nArray;
        int32_t nCount;
    };
    // A count one record beyond the block; an array without a terminator;
    // a sub-item array that is the array itself.
    const uint64_t nTwo = Records({{0, L"a", L"a"}, {0, L"b", L"b"}});
    const uint64_t nNoEnd = Records({{0, L"c", L"c"}});
    const uint64_t nSelf = m.AllocateAtBlockEnd(80);
    Put(nSelf, {0x2000, L"self", L"self", nSelf, -1});
    // Seventeen levels where sixteen are allowed.
    uint64_t nDeep = Records({{0, L"leaf", L"leaf"}});
    for (int i = 0; i < KovaraGL::KGLWindowMenu::maxMenuDepth; ++i)
        nDeep = Records({{0x2000, L"level", L"", nDeep, 1}});
    // More items than a menu holds.
    const uint32_t nMany = WindowMenuObject::maxItems + 1;
    const uint64_t nLarge = m.AllocateAtBlockEnd(nMany * 40);
    const Case cases[] = {
        {"count beyond the block", nTwo, 3},
        {"no terminator in the block", nNoEnd, -1},
        {"sub-items that point back", nSelf, 1},
        {"nested too deep", nDeep, 1},
        {"too many items", nLarge, static_cast<int32_t>(nMany)},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        Create(c.nArray, c.nCount);
        EXPECT_EQ(m_pMenu->GetItemCount(), 0u);
        EXPECT_EQ(::GetMenuItemCount(m_pMenu->GetMenuHandle()), 0);
    }
    // Within the limits they build.
    Create(nTwo, 2);
    EXPECT_EQ(m_pMenu->GetItemCount(), 2u);
    Create(Records({{0x2000, L"level", L"", Records({{0, L"leaf", L"leaf"}}), 1}}), 1);
    EXPECT_EQ(m_pMenu->GetItemCount(), 2u);
}

TEST_F(MenuFixture, PopupAnswersOneAndThisFailures)
{
    Create(Records({{0, L"x", L"x"}}), 1, true);
    // No owner (and an owner that is no window): nothing shown, 1.
    for (uint64_t nOwner : {uint64_t(0), m_nThis})
    {
        ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_WindowMenu_ShowPopupMenu, {m_nThis, nOwner, 0, 0}), nullptr);
        EXPECT_EQ(m.Result(), 1u);
    }
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_WindowMenu_CreateMenu, {Ref(0x7000123), 0, 0}),
              L"invalid this pointer at WindowMenu::CreateMenu");
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_WindowMenu_SetMenuItemText, {0, 0, 0}),
              L"invalid this pointer at WindowMenu::SetMenuItemText");
}

} // namespace

namespace {

// A window that is a VM object, with its own UI thread.
class PopupOwner : public Object, public KovaraGL::KGLWindow
{
    NSL_DECLARE_RUNTIME_CLASS(PopupOwner)

public:
    const wchar_t *GetVMClassName() override { return L"KovaraGL::Window"; }
};

NSL_IMPLEMENT_RUNTIME_CLASS(PopupOwner, NXSKovara2::Object, KovaraGL::KGLWindow)

// Set on the UI thread before the popup tracks: a thread timer that notes
// whether a popup menu window is up and ends the tracking.
std::atomic<int> s_nPopupSeen{0};
std::atomic<int> s_nTimerFired{0};

// Asked again until the popup is up (at most a minute).
std::atomic<int> s_nTimerTicks{0};

void CALLBACK EndPopup(HWND, UINT, UINT_PTR nTimer, DWORD)
{
    if (::FindWindowW(L"#32768", nullptr) != nullptr)
        s_nPopupSeen = 1;
    else if (++s_nTimerTicks < 600)
        return;
    ::EndMenu();
    ::KillTimer(nullptr, nTimer);
    s_nTimerFired = 1;
}

void StartEndTimer(void *)
{
    ::SetTimer(nullptr, 0, 100, &EndPopup);
}

// Popup tracking cannot be driven further here: the popup is opened on the
// owner's UI thread and cancelled from a timer there.
TEST_F(MenuFixture, WindowMenuDesktopPopupOpensAndIsCancelled)
{
    s_nPopupSeen = s_nTimerFired = s_nTimerTicks = 0;
    PopupOwner *pOwner = new PopupOwner;
    m.VM().AddObject(pOwner, 0);
    ASSERT_EQ(pOwner->CreateDisplay(L"popup owner", 0, 160, 120, 0, 0), 0);
    Create(Records({{0, L"一", L"one"}, {0, L"二", L"two"}}), 2, true);
    KSystem::KProcedureCaller timer(&StartEndTimer, nullptr);
    KSystem::KSyncProcedure *pTimer = new KSystem::KSyncProcedure(&timer, false);
    ASSERT_EQ(pOwner->PostUIThread(pTimer), 0);
    EXPECT_EQ(pTimer->Wait(60000), 0);
    delete pTimer;
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_WindowMenu_ShowPopupMenu,
                     {m_nThis, Ref(pOwner->GetHandle()), 0x4034000000000000ull, 0x4034000000000000ull}),
              nullptr);
    EXPECT_EQ(m.Result(), 1u);
    for (int i = 0; i < 12000 && s_nTimerFired.load() == 0; ++i)
        ::Sleep(10);
    // The tracking has ended once a procedure after it has run.
    KSystem::KSyncProcedure *pAfter = new KSystem::KSyncProcedure(nullptr, false);
    ASSERT_EQ(pOwner->PostUIThread(pAfter), 0);
    EXPECT_EQ(pAfter->Wait(60000), 0);
    delete pAfter;
    EXPECT_EQ(s_nPopupSeen.load(), 1) << "no popup menu came up";
    EXPECT_EQ(pOwner->CloseDisplay(), 0);
}

} // namespace
