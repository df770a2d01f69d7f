// Window menus: the command-ID table, building Win32 menus from item
// descriptions, item updates by command name and popup menus.
#include "win32/kovaragl/window/kgl_window_menu.h"

#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_startup.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovara/ksys_critical_section.h"

#include <new>

// Builds Win32 menus from packed description records and lets callers change items by command
// name. Build checks the whole description first, then turns the records into items, and finally
// creates the Win32 menus from those items. Items are owned by a name-sorted index, while the top
// list and the children lists only point at them for display order. Command IDs come from a
// process-wide table guarded by the global critical section. Popup menus are shown by a procedure
// posted to the window's UI thread.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowMenu, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowMenu::UpdateMenuBarProcedure, NSLObject, KSystem::KProcedure)

namespace KovaraGL {

KSystem::KObjectArray<KSystem::KString> KGLWindowMenu::m_mapCommandIDs;

namespace {

// The graphics library's shut-down empties the command table.
const KGLStartupHook s_hookMenuCommands = {nullptr, &KGLWindowMenu::ClearCommandIDs};
// The comma operator turns the registration into an initialiser, so the hook is set during static
// initialisation without an explicit call. The variable itself is not read.
[[maybe_unused]] const bool s_bHookInstalled = (SetStartupHook(startupMenuCommands, &s_hookMenuCommands), true);

// One description record, read field by field.
struct Description
{
    uint64_t nFlags;
    const wchar_t *pwszText;
    const wchar_t *pwszCommand;
    const uint8_t *pSubItems;
    int32_t nSubItems;
};

// Records hold 32-bit addresses, which are widened to the size of a native pointer.
template <class T> T *PointerAt(const uint8_t *p)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(nsl::GetU32(p)));
}

// Fields are read at fixed offsets instead of casting the record to a struct, so the native
// pointer size and padding of Description do not matter.
Description ReadDescription(const uint8_t *p)
{
    Description d;
    d.nFlags = nsl::GetU32(p) | (static_cast<uint64_t>(nsl::GetU32(p + 4)) << 32);
    d.pwszText = PointerAt<const wchar_t>(p + 8);
    d.pwszCommand = PointerAt<const wchar_t>(p + 12);
    d.pSubItems = PointerAt<const uint8_t>(p + 16);
    d.nSubItems = static_cast<int32_t>(nsl::GetU32(p + 20));
    return d;
}

// The sub-item count is not looked at: a record with the other four fields zero ends the array
// whatever its count.
bool IsTerminator(const Description &d)
{
    return d.nFlags == 0 && d.pwszText == nullptr && d.pwszCommand == nullptr && d.pSubItems == nullptr;
}

// Code unit order; a prefix sorts first.
int CompareNames(const KSystem::KString &left, const KSystem::KString &right)
{
    // The result is negative, zero or positive. Upper and lower case differ: "Z" (0x5A) sorts
    // before "a" (0x61), and "File" before "File.Open". IndexItem and FindItem must both use this
    // order, or the binary search would miss items.
    const uint32_t nLeft = left.GetLength(), nRight = right.GetLength();
    const wchar_t *p = left.GetBuffer(), *q = right.GetBuffer();
    for (uint32_t i = 0; i < nLeft && i < nRight; ++i)
        if (p[i] != q[i])
            return static_cast<uint16_t>(p[i]) < static_cast<uint16_t>(q[i]) ? -1 : 1;
    return nLeft < nRight ? -1 : nLeft > nRight ? 1 : 0;
}

// The Win32 description of an item; the text buffer lives as long as the
// information is used.
void FillItemInfo(const KGLWindowMenu::Item &item, MENUITEMINFOA &info, KSystem::KAnsiText &text)
{
    info = MENUITEMINFOA{};
    info.cbSize = sizeof(MENUITEMINFOA);
    if ((item.nFlags & KGLWindowMenu::itemSeparator) != 0)
    {
        // A separator carries only its type; text, state, sub-menu and ID are left out of the
        // mask, so Win32 ignores them.
        info.fMask = MIIM_FTYPE;
        info.fType = MFT_SEPARATOR;
        return;
    }
    // The state is in the mask even when it stays zero, so that an update can also remove a check
    // mark or graying.
    info.fMask = MIIM_STRING | MIIM_STATE;
    info.dwTypeData = const_cast<char *>(text.Get() != nullptr ? text.Get() : "");
    // Radio wins over check box when both flags are set. itemChecked alone shows no mark; it needs
    // one of the two. Flags 0x13 (check box, grayed, checked) give MFS_CHECKED together with
    // MFS_GRAYED.
    if ((item.nFlags & KGLWindowMenu::itemRadio) != 0)
    {
        info.fMask |= MIIM_FTYPE;
        info.fType |= MFT_RADIOCHECK;
        if ((item.nFlags & KGLWindowMenu::itemChecked) != 0)
            info.fState = MFS_CHECKED;
    }
    else if ((item.nFlags & KGLWindowMenu::itemCheckBox) != 0 && (item.nFlags & KGLWindowMenu::itemChecked) != 0)
        info.fState = MFS_CHECKED;
    if ((item.nFlags & KGLWindowMenu::itemGrayed) != 0)
        info.fState |= MFS_GRAYED;
    if ((item.nFlags & KGLWindowMenu::itemSubMenu) != 0)
    {
        info.fMask |= MIIM_SUBMENU;
        info.hSubMenu = item.hSubMenu;
    }
    if (item.nCommandID != 0)
    {
        info.fMask |= MIIM_ID;
        info.wID = item.nCommandID;
    }
}

} // namespace

//
// Command IDs
//

uint32_t KGLWindowMenu::GetCommandID(const wchar_t *pwszCommand)
{
    if (pwszCommand == nullptr || pwszCommand[0] == 0)
        return 0;
    // Held over both the search and the append, so two threads asking for the same new name cannot
    // add it twice.
    KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
    const uint32_t nCount = m_mapCommandIDs.GetLength();
    uint32_t nIndex = 0;
    // A linear search that ends at nCount when the name is new. The index is the identity of the
    // name: the third name added has index 2 and so ID 0x1002.
    while (nIndex < nCount && !(m_mapCommandIDs[nIndex] != nullptr && *m_mapCommandIDs[nIndex] == pwszCommand))
        ++nIndex;
    // WM_COMMAND carries 16 bits: a larger ID would reach another name.
    if (nIndex > static_cast<uint32_t>(lastCommandID - firstCommandID))
    {
        KSystem::Trace("KGLWindowMenu: no command ID left for a menu command\n");
        return 0;
    }
    if (nIndex == nCount)
    {
        KSystem::KString *pName = new KSystem::KString(pwszCommand);
        if (pName == nullptr || m_mapCommandIDs.Add(pName) < 0)
        {
            delete pName;
            return 0;
        }
    }
    return firstCommandID + nIndex;
}

const wchar_t *KGLWindowMenu::GetCommandName(uint32_t nCommandID)
{
    KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
    // The subtraction is unsigned, so an ID below 0x1000 wraps to a huge index (0x0FFF gives
    // 0xFFFFFFFF) and falls outside the table like one that is too large.
    const uint32_t nIndex = nCommandID - firstCommandID;
    KSystem::KString *pName = m_mapCommandIDs.GetAt(nIndex);
    return pName != nullptr ? pName->GetTerminatedText() : nullptr;
}

void KGLWindowMenu::ClearCommandIDs()
{
    KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
    m_mapCommandIDs.RemoveAll();
}

//
// Menu
//

KGLWindowMenu::KGLWindowMenu() : m_hMenu(nullptr) {}

KGLWindowMenu::~KGLWindowMenu()
{
    DeleteMenu();
}

int KGLWindowMenu::CreateMenu(const void *pDescriptions, int nCount)
{
    return Build(pDescriptions, nCount, false);
}

int KGLWindowMenu::CreatePopupMenu(const void *pDescriptions, int nCount)
{
    return Build(pDescriptions, nCount, true);
}

int KGLWindowMenu::Build(const void *pDescriptions, int nCount, bool bPopup)
{
    // The previous menu goes first, so a refused description leaves this object empty and not with
    // its old menu.
    DeleteMenu();
    const uint8_t *pRecords = static_cast<const uint8_t *>(pDescriptions);
    // Holds the array being read at each nesting level, starting with the top one, for the
    // circularity test in CheckDescriptions.
    const uint8_t *ancestors[maxMenuDepth + 1] = {pRecords};
    if (pRecords != nullptr && CheckDescriptions(pRecords, nCount, 0, ancestors) < 0)
    {
        KSystem::Trace("KGLWindowMenu: menu description refused (no terminator, too deep or circular)\n");
        return 1;
    }
    // A null description passes the check and yields a menu without items.
    BuildItems(pRecords, nCount, m_TopItems);
    m_hMenu = CreateWin32Menu(m_TopItems, bPopup);
    return 0;
}

// Runs over the whole tree before any item is made, because BuildItems repeats the walk without
// limits of its own and relies on this result.
int KGLWindowMenu::CheckDescriptions(const uint8_t *pRecords, int nCount, int nDepth, const uint8_t **ppAncestors)
{
    if (pRecords == nullptr)
        return 0;
    if (nCount < 0)
    {
        nCount = 0;
        // The terminator must be among the first 4096 records, so at most 4095 items can precede
        // it.
        while (!IsTerminator(ReadDescription(pRecords + nCount * descriptionSize)))
            if (++nCount >= maxScannedRecords)
                return -1;
    }
    for (int i = 0; i < nCount; ++i)
    {
        const Description d = ReadDescription(pRecords + i * descriptionSize);
        if ((d.nFlags & itemSubMenu) == 0 || d.pSubItems == nullptr)
            continue;
        // The top array has depth 0 and the deepest one allowed has depth 15, which makes 16
        // levels.
        if (nDepth + 1 >= maxMenuDepth)
            return -1;
        // Only the arrays on the current path are compared, so two sibling items may share one
        // sub-items array, while A holding B holding A is refused.
        for (int k = 0; k <= nDepth; ++k)
            if (ppAncestors[k] == d.pSubItems)
                return -1;
        ppAncestors[nDepth + 1] = d.pSubItems;
        if (CheckDescriptions(d.pSubItems, d.nSubItems, nDepth + 1, ppAncestors) < 0)
            return -1;
    }
    return nCount;
}

void KGLWindowMenu::BuildItems(const uint8_t *pRecords, int nCount, KSystem::KPointerArray<Item> &list)
{
    if (pRecords == nullptr)
        return;
    if (nCount < 0)
        for (nCount = 0; !IsTerminator(ReadDescription(pRecords + nCount * descriptionSize));)
            ++nCount;
    for (int i = 0; i < nCount; ++i)
    {
        const Description d = ReadDescription(pRecords + i * descriptionSize);
        Item *pItem = new (std::nothrow) Item();
        // Running out of memory ends this list early; the items already built stay in use.
        if (pItem == nullptr)
            return;
        pItem->nFlags = d.nFlags;
        pItem->strCommand.SetString(d.pwszCommand);
        pItem->strText.SetString(d.pwszText);
        pItem->hSubMenu = pItem->hMenu = nullptr;
        pItem->nCommandID = 0;
        // The index owns the item; one it cannot take is dropped.
        if (!IndexItem(pItem))
        {
            delete pItem;
            return;
        }
        // Added after indexing, because the list does not own the item: DeleteMenu frees items
        // through the index alone.
        list.Add(pItem);
        if ((d.nFlags & itemSubMenu) != 0)
            BuildItems(d.pSubItems, d.nSubItems, pItem->children);
    }
}

// Binary search for the insertion place. With Copy, Cut, Paste in the index, Delete is compared
// with Cut (low becomes 2), then with Paste (high becomes 2), and goes in at 2.
bool KGLWindowMenu::IndexItem(Item *pItem)
{
    uint32_t nLow = 0, nHigh = m_Index.GetLength();
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const int nOrder = CompareNames(m_Index[nMiddle]->strCommand, pItem->strCommand);
        if (nOrder == 0)
        {
            // Equal names are allowed; the new item goes in just before the one that was hit.
            // Items without a command all share the empty name.
            nLow = nMiddle;
            break;
        }
        if (nOrder < 0)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return m_Index.InsertAt(nLow, pItem) >= 0;
}

KGLWindowMenu::Item *KGLWindowMenu::FindItem(const wchar_t *pwszCommand) const
{
    // Null is looked up as the empty name, so it can find an item that has no command.
    const KSystem::KString name(pwszCommand != nullptr ? pwszCommand : L"");
    uint32_t nLow = 0, nHigh = m_Index.GetLength();
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const int nOrder = CompareNames(m_Index[nMiddle]->strCommand, name);
        if (nOrder == 0)
            return m_Index[nMiddle];
        if (nOrder < 0)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return nullptr;
}

// Creates one Win32 menu per list, working depth first because an item needs the handle of its
// sub-menu before it is inserted. Sub-menus are popups even under a menu bar.
HMENU__ *KGLWindowMenu::CreateWin32Menu(KSystem::KPointerArray<Item> &list, bool bPopup)
{
    HMENU hMenu = bPopup ? ::CreatePopupMenu() : ::CreateMenu();
    if (hMenu == nullptr)
        return nullptr;
    for (uint32_t p = 0; p < list.GetLength(); ++p)
    {
        Item &item = *list[p];
        item.hMenu = hMenu;
        // Separators keep command ID 0, so UpdateItem refuses them.
        if ((item.nFlags & itemSeparator) == 0)
        {
            if ((item.nFlags & itemSubMenu) != 0)
                item.hSubMenu = CreateWin32Menu(item.children, true);
            item.nCommandID = GetCommandID(item.strCommand.GetTerminatedText());
        }
        KSystem::KAnsiText text(item.strText.GetTerminatedText());
        MENUITEMINFOA info;
        FillItemInfo(item, info, text);
        ::InsertMenuItemA(hMenu, p, TRUE, &info);
    }
    return hMenu;
}

// Brings the object back to its empty state, and can be called when there is no menu. Build and
// the destructor both depend on it.
int KGLWindowMenu::DeleteMenu()
{
    // The window lets go of the menu before its handle is destroyed.
    if (KGLAbstractWindow *pWindow = m_Window.Get())
        pWindow->AttachMenu(nullptr);
    // DestroyMenu also destroys the sub-menus below this one, so the handles in the items need no
    // call of their own.
    if (m_hMenu != nullptr)
        ::DestroyMenu(m_hMenu);
    m_hMenu = nullptr;
    m_TopItems.RemoveAll();
    // The index holds every item, those in sub-menus included, so this one loop frees the whole
    // tree without recursion.
    for (uint32_t i = 0; i < m_Index.GetLength(); ++i)
        delete m_Index[i];
    m_Index.RemoveAll();
    KSystem::LockGlobalCriticalSection();
    m_Window.ReleaseReference();
    KSystem::UnlockGlobalCriticalSection();
    return 0;
}

// Sends the item's complete state to Win32, not just the change. The item is addressed by command
// ID, not position, hence the FALSE below and the test for ID 0.
int KGLWindowMenu::UpdateItem(Item *pItem)
{
    if (pItem->hMenu == nullptr || pItem->nCommandID == 0)
        return 1;
    KSystem::KAnsiText text(pItem->strText.GetTerminatedText());
    MENUITEMINFOA info;
    FillItemInfo(*pItem, info, text);
    ::SetMenuItemInfoA(pItem->hMenu, pItem->nCommandID, FALSE, &info);
    // Win32 does not repaint a menu bar by itself after an item changes.
    RedrawMenuBar();
    return 0;
}

int KGLWindowMenu::EnableMenuItem(const wchar_t *pwszCommand, bool bEnable)
{
    Item *pItem = FindItem(pwszCommand);
    if (pItem == nullptr)
        return 1;
    // Clears the flag and then sets it if needed, so repeated calls with the same value are
    // harmless. The 64-bit cast before the inversion keeps the upper flag bits intact.
    pItem->nFlags &= ~static_cast<uint64_t>(itemGrayed);
    if (!bEnable)
        pItem->nFlags |= itemGrayed;
    return UpdateItem(pItem);
}

int KGLWindowMenu::CheckMenuItem(const wchar_t *pwszCommand, bool bCheck)
{
    Item *pItem = FindItem(pwszCommand);
    if (pItem == nullptr)
        return 1;
    pItem->nFlags &= ~static_cast<uint64_t>(itemChecked);
    if (bCheck)
        pItem->nFlags |= itemChecked;
    return UpdateItem(pItem);
}

int KGLWindowMenu::SetMenuItemText(const wchar_t *pwszCommand, const wchar_t *pwszText)
{
    Item *pItem = FindItem(pwszCommand);
    if (pItem == nullptr)
        return 1;
    pItem->strText.SetString(pwszText);
    return UpdateItem(pItem);
}

int KGLWindowMenu::ShowPopupMenu(KGLAbstractWindow *pWindow, double x, double y)
{
    if (pWindow == nullptr || m_hMenu == nullptr)
        return 1;
    K2DVector point(x, y);
    // TrackPopupMenu expects screen coordinates, so the point is converted here; the casts below
    // then drop the fraction, 10.9 becoming 10.
    pWindow->ScreenPositionFromClient(&point);
    UpdateMenuBarProcedure *pProcedure = new UpdateMenuBarProcedure(
        m_hMenu, static_cast<int>(point.x), static_cast<int>(point.y), pWindow->GetWindowHandle());
    // A procedure the window refuses would never run, and never delete
    // itself.
    if (pProcedure != nullptr && pWindow->PostUIThread(pProcedure) != 0)
        delete pProcedure;
    return 1;
}

void KGLWindowMenu::SetWindow(KGLAbstractWindow *pWindow)
{
    KSystem::LockGlobalCriticalSection();
    m_Window.SetReference(pWindow);
    KSystem::UnlockGlobalCriticalSection();
}

void KGLWindowMenu::RedrawMenuBar()
{
    if (KGLAbstractWindow *pWindow = m_Window.Get())
        ::DrawMenuBar(pWindow->GetWindowHandle());
}

KGLWindowMenu::UpdateMenuBarProcedure::UpdateMenuBarProcedure(HMENU__ *hMenu, int x, int y, HWND__ *hWnd)
    : m_hMenu(hMenu), m_x(x), m_y(y), m_hWnd(hWnd)
{}

int KGLWindowMenu::UpdateMenuBarProcedure::Execute()
{
    // Blocks on the UI thread until the menu closes. The choice is not returned but arrives at
    // m_hWnd as WM_COMMAND, with an ID that GetCommandName can turn back into a name.
    return ::TrackPopupMenu(m_hMenu, TPM_LEFTBUTTON, m_x, m_y, 0, m_hWnd, nullptr);
}

void KGLWindowMenu::UpdateMenuBarProcedure::OnEnd()
{
    // The object must therefore come from new, and must not be touched after this call.
    delete this;
}

} // namespace KovaraGL
