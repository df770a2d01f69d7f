// KSystem::KCustomDialog: a modal dialog described by a table of items
// instead of a dialog resource.  The caller lists texts, edit fields,
// buttons, check boxes, radio buttons, group boxes, progress bars, scroll
// bars and combo boxes with a few layout flags; the dialog makes the
// controls, arranges them in rows (ksys_custom_dialog_layout.cpp), reports
// clicks and changes through per-item callbacks and a listener, and lets
// the caller read and change item values by name while it runs.
//
// Before and after a run the getters and setters work on the item records
// alone; the controls are touched only while the dialog runs.  After a run
// the records hold the values read back from the controls, so the caller
// reads the user's input once DoModal has returned.
//
// Threads: the dialog runs on the calling window's thread when DoModal is
// called there, else on a dialog thread of its own while the caller waits
// (having given up the owner window's lock for the wait: the owner's thread
// must run while its window is disabled).
// Callbacks and the listener run on the dialog's thread.  The setters may
// be called from another thread while the dialog runs (a worker moving a
// progress bar): they send to the controls synchronously and take no lock,
// so one item is changed by one thread at a time.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_thread.h"

#include <cstdint>

struct HWND__;
struct HFONT__;

namespace KovaraGL {
class KGLAbstractWindow;
}

namespace KSystem {

class NSL_EXPORT KCustomDialog : public NSLObject, public KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KCustomDialog)

public:
    // Item kinds; any other kind makes no control but still takes part in
    // row breaks (a spacer or an empty row).
    enum
    {
        kindText = 1,
        kindEdit = 2,
        kindButton = 3,
        kindCheckBox = 4,
        kindRadioButton = 5,
        kindGroupBox = 6,
        kindProgress = 7,
        kindScrollBar = 8,
        kindComboBox = 9,
    };

    // Item flags.
    enum : uint32_t
    {
        flagRowEnd = 0x0001,
        flagRadioGroupEnd = 0x0002,
        flagGroupEnd = 0x0004,
        flagRowCentre = 0x0008,
        flagRowRight = 0x0010,
        flagStretch = 0x0020,
        flagEndMask = 0x0300,
        flagEndWith0 = 0x0100,
        flagEndWith1 = 0x0200,
        flagEndWith7 = 0x0300,
        flagMinimumWidth = 0x0400,
        flagColumn1 = 0x1000,
        flagColumn2 = 0x2000,
        flagColumn3 = 0x4000,
        flagColumn4 = 0x8000,
    };

    // Edit-field options (the style field).
    enum : uint32_t
    {
        editMultiLine = 1,
        editNumber = 2,
        editPassword = 4,
    };

    // Callback events.
    enum
    {
        eventClicked = 1,
        eventChanged = 2,
    };

    struct Item;
    // Called on the item's events; true means the callback handled it.
    typedef bool (*ItemCallback)(KCustomDialog *pDialog, Item *pItem, int nEvent, uintptr_t nUserData);

    // What the caller supplies for one item.
    struct ItemInfo
    {
        const wchar_t *m_pwszName;
        int m_nType;
        uint32_t m_nFlags;
        uint32_t m_nStyle;
        int m_nWidth;
        const wchar_t *m_pwszText;
        int m_nValue;
        int m_nMinimum;
        int m_nMaximum;
        ItemCallback m_pfnCallback;
        uintptr_t m_nUserData;
    };

    // The dialog's own copy of a descriptor: name and text point at its own
    // strings (null when they are empty).
    struct Item : ItemInfo
    {
        KString m_strName;
        KString m_strText;
        int m_nId;
        HWND__ *m_hwnd;

        explicit Item(const ItemInfo &info);
        void SetText(const KString &strText);
    };

    class NSL_EXPORT Listener : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Listener)

    public:
        virtual ~Listener();
        // The controls exist and are laid out.
        virtual void OnInitDialog(KCustomDialog *pDialog);
        // A close request: true keeps the dialog open.
        virtual bool OnClose(KCustomDialog *pDialog);
    };

    KCustomDialog();
    virtual ~KCustomDialog();

    // Replaces the items by copies of the descriptors, in order.
    void SetItems(const ItemInfo *pItems, int nCount);
    void SetCaption(const wchar_t *pwszText) { m_strCaption = pwszText; }
    void SetListener(Listener *pListener) { m_pListener = pListener; }

    // Shows the dialog owned by the window (none for null) and returns the
    // code it ended with: that of the button or EndDialog, 1 for Escape or a
    // close request, or when the dialog thread cannot start, -1 when the
    // dialog cannot be created.
    int DoModal(KovaraGL::KGLAbstractWindow *pWindow);

    // The first item of that name (a null name finds the first one with an
    // empty name), or null.
    Item *FindItem(const wchar_t *pwszName);
    int GetItemInteger(const wchar_t *pwszName);
    // The text of texts, edit fields, buttons and group boxes, else null.
    const wchar_t *GetItemText(const wchar_t *pwszName);
    void SetItemInteger(const wchar_t *pwszName, int nValue);
    void SetItemText(const wchar_t *pwszName, const wchar_t *pwszText);
    void EnableItem(const wchar_t *pwszName, bool bEnable);
    // Reads every value back from its control, then ends the dialog.
    void EndDialog(int nCode);
    int MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind);
    HWND__ *GetWindowHandle() const { return __atomic_load_n(&m_hDialog, __ATOMIC_ACQUIRE); }

    // The dialog procedure's command and scroll handling.
    void OnCommand(int nId, int nNotification);
    void OnHScroll(int nCode, int nPosition, HWND__ *hControl);
    // Reads every item's value back from its control.
    void UpdateItemValues();

    // The modal run (on the thread that shows the dialog).
    int Execute() override;

    // Layout (ksys_custom_dialog_layout.cpp) ----------------------------------

    // One layout node: the item it stands for (none for the root), its
    // children and the area they occupy.
    struct LayoutNode
    {
        Item *m_pItem;
        KObjectArray<LayoutNode> m_arrayChildren;
        int32_t m_nLeft;
        int32_t m_nTop;
        int32_t m_nWidth;
        int32_t m_nHeight;
    };

    // Makes the controls, lays them out, sizes the dialog, sets its title
    // and tells the listener.
    void BuildItems();
    void CreateItemControl(Item *pItem);
    void LayoutItems(LayoutNode *pNode, int nFirst, int nEnd, int nLeft, int nTop);
    void MoveNode(LayoutNode *pNode, int dx, int dy);

    // The dialog procedure's work: true when the message was handled.
    bool OnDialogMessage(HWND__ *hDialog, unsigned int nMessage, uintptr_t wParam, intptr_t lParam);

protected:
    void ReadItemValue(Item *pItem);
    void RequestClose();

    KObjectArray<Item> m_arrayItems;
    KString m_strCaption;
    Listener *m_pListener;
    uint8_t m_bRunning;
    KThread m_threadDialog;
    HWND__ *m_hDialog;
    HWND__ *m_hOwner;
    HFONT__ *m_hFont;
    int m_nResult;
    int m_nNextId;
    uint8_t m_bInRadioGroup;
};

} // namespace KSystem
