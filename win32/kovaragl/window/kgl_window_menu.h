// KovaraGL::KGLWindowMenu: a Win32 menu bar or popup menu built from a table
// of item descriptions, whose items are addressed by command names.
//
// One process-wide table, m_mapCommandIDs, gives every command name a Win32
// command ID (0x1000 + its index, never reused), so the window can turn the
// ID of a chosen item back into the name it hands to its command listener.
// WM_COMMAND carries 16 bits, so names past ID 0xFFFF get no ID.
//
// Item description (the input of CreateMenu and CreatePopupMenu), 32 bytes,
// little-endian, in an array:
//   0  8  flags (itemChecked ... itemSubMenu)
//   8  4  text: zero-terminated UTF-16, or null
//   12 4  command name: zero-terminated UTF-16, or null
//   16 4  sub-items: a description array (for itemSubMenu)
//   20 4  number of sub-items; negative: up to the terminator, a record
//         whose flags, text, command and sub-items are all zero
//   24 8  reserved
// Descriptions often come from script memory, so a terminator is searched
// for at most maxScannedRecords records, sub-menus nest at most
// maxMenuDepth deep and a sub-items pointer may not lead back to an array
// that encloses it; a description breaking these builds nothing.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_procedure.h"

struct HMENU__;
struct HWND__;

namespace KovaraGL {

class KGLAbstractWindow;

class NSL_EXPORT KGLWindowMenu : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowMenu)

public:
    enum : uint64_t
    {
        itemChecked = 0x1,
        itemGrayed = 0x2,
        itemCheckBox = 0x10,
        itemRadio = 0x20,
        itemSeparator = 0x1000,
        itemSubMenu = 0x2000,
    };

    enum
    {
        descriptionSize = 32,
        firstCommandID = 0x1000,
        lastCommandID = 0xFFFF,
        maxScannedRecords = 4096,
        maxMenuDepth = 16,
    };

    // One menu item, owned by the menu.
    struct Item
    {
        uint64_t nFlags;
        KSystem::KString strCommand;
        KSystem::KString strText;
        // The items of its sub-menu (not owned: the name index owns them).
        KSystem::KPointerArray<Item> children;
        HMENU__ *hSubMenu;
        // The menu that holds the item.
        HMENU__ *hMenu;
        uint32_t nCommandID;
    };

    class UpdateMenuBarProcedure;

    KGLWindowMenu();
    // DeleteMenu.
    virtual ~KGLWindowMenu();
    KGLWindowMenu(const KGLWindowMenu &) = delete;
    KGLWindowMenu &operator=(const KGLWindowMenu &) = delete;

    // The command ID of the name (appended when new); 0 for null or empty
    // names and for names whose ID would pass 0xFFFF.
    static uint32_t GetCommandID(const wchar_t *pwszCommand);
    // The name of the ID, or null (IDs outside the table).
    static const wchar_t *GetCommandName(uint32_t nCommandID);
    static void ClearCommandIDs();

    // Build a menu bar / popup menu from the description array: 0, or 1
    // when the description is refused (nothing is built then).
    int CreateMenu(const void *pDescriptions, int nCount);
    int CreatePopupMenu(const void *pDescriptions, int nCount);
    // Detaches the menu from its window and destroys it; 0.
    int DeleteMenu();
    // 0, or 1 when no item has the name, or the item has no menu or ID
    // (its flags or text are changed all the same).
    int EnableMenuItem(const wchar_t *pwszCommand, bool bEnable);
    int CheckMenuItem(const wchar_t *pwszCommand, bool bCheck);
    int SetMenuItemText(const wchar_t *pwszCommand, const wchar_t *pwszText);
    // Shows the popup menu at (x, y) in the window's view coordinates on
    // the window's UI thread.  Always 1, as scripts expect.
    int ShowPopupMenu(KGLAbstractWindow *pWindow, double x, double y);
    // The window the menu is attached to (set by the window's AttachMenu).
    void SetWindow(KGLAbstractWindow *pWindow);
    KGLAbstractWindow *GetWindow() const { return m_Window.Get(); }
    void RedrawMenuBar();

    HMENU__ *GetMenuHandle() const { return m_hMenu; }
    // An item of the name (one of them for a shared name), or null.
    Item *FindItem(const wchar_t *pwszCommand) const;
    uint32_t GetItemCount() const { return m_Index.GetLength(); }

    // Command names in the order first seen; guarded by g_csmutexGlobal.
    static KSystem::KObjectArray<KSystem::KString> m_mapCommandIDs;

protected:
    int Build(const void *pDescriptions, int nCount, bool bPopup);
    // Counts the records of a description array (a negative count searched
    // up to its terminator) and checks its sub-menus; -1 when refused.
    static int CheckDescriptions(const uint8_t *pRecords, int nCount, int nDepth, const uint8_t **ppAncestors);
    void BuildItems(const uint8_t *pRecords, int nCount, KSystem::KPointerArray<Item> &list);
    HMENU__ *CreateWin32Menu(KSystem::KPointerArray<Item> &list, bool bPopup);
    // Inserts the item into the name index at its sorted place; false when
    // there is no room.
    bool IndexItem(Item *pItem);
    int UpdateItem(Item *pItem);

    HMENU__ *m_hMenu;
    KSystem::KSmartReference<KGLAbstractWindow> m_Window;
    // The name index, sorted by command name; owns the items.
    KSystem::KPointerArray<Item> m_Index;
    KSystem::KPointerArray<Item> m_TopItems;
};

// Shows a popup menu on the window's UI thread and deletes itself.
class NSL_EXPORT KGLWindowMenu::UpdateMenuBarProcedure : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(UpdateMenuBarProcedure)

public:
    UpdateMenuBarProcedure(HMENU__ *hMenu, int x, int y, HWND__ *hWnd);
    int Execute() override;
    void OnEnd() override;

    HMENU__ *m_hMenu;
    int32_t m_x;
    int32_t m_y;
    HWND__ *m_hWnd;
};

} // namespace KovaraGL
