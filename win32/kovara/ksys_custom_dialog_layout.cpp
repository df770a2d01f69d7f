// The custom dialog's layout: items flow left to right in rows, rows go top
// to bottom, group boxes hold rows of their own, column groups align items,
// stretched items reach towards the right edge, rows are centred or aligned
// right, and the dialog is sized to fit.  All measures are pixels of the
// dialog's client area, taken from the controls' window rectangles.
#include "win32/kovara/ksys_custom_dialog.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_ansi_text.h"

#include <commctrl.h>

namespace KSystem {

namespace {

constexpr int OuterMargin = 16;
// Added after each item, the last of a row and items without a control included. A spacer
// therefore widens its row by 8 pixels, and a row's last item ends 8 + 16 = 24 pixels before the
// row's recorded right end.
constexpr int ItemGap = 8;
constexpr int RowGap = 6;
// Keeps a row without controls visible as a gap: it takes 8 pixels plus the row gap, 14 in all.
constexpr int MinimumRowHeight = 8;
constexpr int RightMargin = 16;
// Comes on top of the row gap that follows the last row, so 14 pixels stay free below that row.
constexpr int BottomMargin = 8;
constexpr uint32_t ColumnBits[] = {KCustomDialog::flagColumn1, KCustomDialog::flagColumn2,
                                   KCustomDialog::flagColumn3, KCustomDialog::flagColumn4};

// A laid-out row: its first child, how many children, the x after its last
// item plus the right margin, and the flags of the item that ended it.
struct Row
{
    int m_nFirst;
    int m_nCount;
    int m_nRight;
    uint32_t m_nFlags;
};

// The control's rectangle in its dialog's client coordinates; false when it
// cannot be read (no control).
bool ClientRect(HWND hControl, RECT &rect)
{
    // GetWindowRect answers in screen coordinates. Every control is a child of the dialog itself,
    // those inside group boxes too, so mapping to the parent puts all rectangles in the one system
    // that SetWindowPos expects for child windows.
    if (hControl == nullptr || !::GetWindowRect(hControl, &rect))
        return false;
    ::MapWindowPoints(HWND_DESKTOP, ::GetParent(hControl), reinterpret_cast<POINT *>(&rect), 2);
    return true;
}

// Measures the live control rather than a stored size, so a group box that has been resized around
// its contents counts with its new width. Without a control the width is 0.
int WidthOf(const KCustomDialog::LayoutNode *pNode)
{
    RECT rect;
    return pNode->m_pItem != nullptr && ClientRect(pNode->m_pItem->m_hwnd, rect) ? rect.right - rect.left : 0;
}

int HeightOf(const KCustomDialog::LayoutNode *pNode)
{
    RECT rect;
    return pNode->m_pItem != nullptr && ClientRect(pNode->m_pItem->m_hwnd, rect) ? rect.bottom - rect.top : 0;
}

void SetControlSize(HWND hControl, int cx, int cy)
{
    ::SetWindowPos(hControl, nullptr, 0, 0, cx, cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The root gives 0, so a flag found set here also proves that m_pItem is not null; the column and
// stretch passes rely on that.
uint32_t FlagsOf(const KCustomDialog::LayoutNode *pNode)
{
    return pNode->m_pItem != nullptr ? pNode->m_pItem->m_nFlags : 0;
}

} // namespace

// Creates the control at 0,0 of the dialog, sized from its text or by fixed measures, and gives it
// its font and starting value. LayoutItems reads the size back from the window and moves it into
// place. An item of another kind returns early and uses up no id.
void KCustomDialog::CreateItemControl(Item *pItem)
{
    HWND hDialog = GetWindowHandle();
    const int nType = pItem->m_nType;
    if (nType < kindText || nType > kindComboBox)
        return;
    KAnsiText text(pItem->m_pwszText);
    const char *pszText = text.Get() != nullptr ? text.Get() : "";

    // The text is measured with the dialog's device context as it comes.
    SIZE size = {200, 20};
    int nLineHeight = 16;
    if (HDC hdc = ::GetDC(hDialog))
    {
        if (nType != kindEdit)
        {
            SIZE measured;
            if (::GetTextExtentPoint32A(hdc, pszText, lstrlenA(pszText), &measured))
                size = measured;
        }
        else
        {
            TEXTMETRICA metrics;
            if (::GetTextMetricsA(hdc, &metrics))
                nLineHeight = metrics.tmHeight;
        }
        ::ReleaseDC(hDialog, hdc);
    }

    const char *pszClass = "BUTTON";
    DWORD nStyle = WS_CHILD | WS_VISIBLE;
    DWORD nExStyle = 0;
    int cx = 0;
    int cy = 0;
    bool bWithText = true;
    switch (nType)
    {
    case kindText:
        pszClass = "STATIC";
        nStyle |= SS_CENTERIMAGE;
        cx = size.cx + 8;
        cy = size.cy + 2;
        break;
    case kindEdit:
        pszClass = "EDIT";
        nExStyle = WS_EX_CLIENTEDGE;
        nStyle |= WS_TABSTOP | ES_AUTOHSCROLL;
        if (pItem->m_nStyle & editMultiLine)
            nStyle |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
        if (pItem->m_nStyle & editNumber)
            nStyle |= ES_NUMBER;
        if (pItem->m_nStyle & editPassword)
            nStyle |= ES_PASSWORD;
        // An edit field's width does not depend on its text; a wider one needs flagMinimumWidth.
        // With a line height of 16 the field is 20 pixels high, or 3 * 16 + 4 = 52 when
        // multi-line.
        cx = 64;
        cy = (pItem->m_nStyle & editMultiLine) ? 3 * nLineHeight + 4 : nLineHeight + 4;
        break;
    case kindButton:
        nStyle |= WS_TABSTOP | BS_CENTER;
        cx = size.cx + 16;
        cy = size.cy + 8;
        break;
    case kindCheckBox:
        nStyle |= WS_TABSTOP | BS_AUTOCHECKBOX;
        cx = size.cx + 24;
        cy = size.cy + 4;
        break;
    case kindRadioButton:
        nStyle |= WS_TABSTOP | BS_AUTORADIOBUTTON;
        // WS_GROUP marks the first radio button of a group, and Windows clears the other automatic
        // radio buttons only within that group. The member carries the state from one call to the
        // next: a button with flagRadioGroupEnd resets it, so the next radio button opens a new
        // group.
        if (!m_bInRadioGroup)
            nStyle |= WS_GROUP;
        m_bInRadioGroup = (pItem->m_nFlags & flagRadioGroupEnd) ? 0 : 1;
        cx = size.cx + 24;
        cy = size.cy + 4;
        break;
    case kindGroupBox:
        nStyle |= BS_GROUPBOX;
        cx = size.cx + 24;
        cy = size.cy + 4;
        break;
    case kindProgress:
        pszClass = "msctls_progress32";
        cx = 100;
        cy = 16;
        bWithText = false;
        break;
    case kindScrollBar:
        pszClass = "SCROLLBAR";
        nStyle |= SBS_HORZ;
        cx = 100;
        cy = 16;
        bWithText = false;
        break;
    case kindComboBox:
        pszClass = "COMBOBOX";
        nStyle |= CBS_DROPDOWNLIST;
        cx = 64;
        // For a drop-down list the creation height includes the opened list. The window rectangle
        // covers only the closed box, so the row height is not stretched to 256.
        cy = 256;
        bWithText = false;
        break;
    default:
        break;
    }
    // The width only ever grows here: an edit field asking for 200 gets 200, one asking for 50
    // keeps its 64. Without the flag m_nWidth has no effect.
    if ((pItem->m_nFlags & flagMinimumWidth) && cx < pItem->m_nWidth)
        cx = pItem->m_nWidth;

    pItem->m_nId = m_nNextId++;
    HWND hControl = ::CreateWindowExA(nExStyle, pszClass, bWithText ? pszText : "", nStyle, 0, 0, cx, cy, hDialog,
                                      reinterpret_cast<HMENU>(static_cast<uintptr_t>(pItem->m_nId)),
                                      ::GetModuleHandleW(nullptr), nullptr);
    pItem->m_hwnd = hControl;
    if (hControl == nullptr)
        return;
    if (m_hFont != nullptr)
        ::SendMessageW(hControl, WM_SETFONT, reinterpret_cast<WPARAM>(m_hFont), TRUE);

    switch (nType)
    {
    case kindCheckBox:
    case kindRadioButton:
        ::SendMessageW(hControl, BM_SETCHECK, pItem->m_nValue != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
        break;
    // PBM_SETRANGE packs both limits into one parameter as 16-bit words, so they must lie within 0
    // to 65535. The range goes first because the control clamps a position to the range it has at
    // that moment.
    case kindProgress:
        ::SendMessageW(hControl, PBM_SETRANGE, 0,
                       MAKELPARAM(static_cast<uint16_t>(pItem->m_nMinimum), static_cast<uint16_t>(pItem->m_nMaximum)));
        ::SendMessageW(hControl, PBM_SETPOS, pItem->m_nValue, 0);
        break;
    // The range must precede the position, which is clamped to it. Only the second call redraws.
    case kindScrollBar:
        ::SetScrollRange(hControl, SB_CTL, pItem->m_nMinimum, pItem->m_nMaximum, FALSE);
        ::SetScrollPos(hControl, SB_CTL, pItem->m_nValue, TRUE);
        break;
    case kindComboBox:
    {
        // The choices are the pieces between line feeds, empty ones
        // included; an empty text has none.
        const KString &strChoices = pItem->m_strText;
        const int nLength = static_cast<int>(strChoices.GetLength());
        int nStart = 0;
        // Runs one step past the last character so that the final piece is added too. For "A\nB"
        // the length is 3: i = 1 adds "A" and sets nStart to 2, i = 3 adds "B".
        for (int i = 0; nLength > 0 && i <= nLength; ++i)
        {
            if (i < nLength && strChoices.CharCodeAt(i) != L'\n')
                continue;
            KString strChoice(strChoices.GetLength() > 0 ? &strChoices[nStart] : L"", i - nStart);
            KArray<char> arrayChoice = strChoice.ToMultiByte();
            const char *pszChoice = arrayChoice.GetLength() > 0 ? &arrayChoice[0] : "";
            ::SendMessageA(hControl, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(pszChoice));
            nStart = i + 1;
        }
        ::SendMessageW(hControl, CB_SETCURSEL, pItem->m_nValue, 0);
        break;
    }
    default:
        break;
    }
}

// Moves by an offset, not to a position. The contents of a group box are its siblings as windows
// and would stay behind when the box moves, hence the walk through the children.
void KCustomDialog::MoveNode(LayoutNode *pNode, int dx, int dy)
{
    RECT rect;
    if (pNode->m_pItem != nullptr && ClientRect(pNode->m_pItem->m_hwnd, rect))
        ::SetWindowPos(pNode->m_pItem->m_hwnd, nullptr, rect.left + dx, rect.top + dy, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    for (uint32_t i = 0; i < pNode->m_arrayChildren.GetLength(); ++i)
        if (LayoutNode *pChild = pNode->m_arrayChildren.GetAt(i))
            MoveNode(pChild, dx, dy);
    pNode->m_nLeft += dx;
    pNode->m_nTop += dy;
}

// Lays out the items from nFirst up to but not including nEnd as children of pNode, with the first
// row at nLeft, nTop. Rows are placed first, then columns aligned, items stretched and rows
// shifted. The order matters: columns can widen the area, and the later passes need its final
// width. Group boxes recurse, so columns, stretching and row alignment work within one container.
void KCustomDialog::LayoutItems(LayoutNode *pNode, int nFirst, int nEnd, int nLeft, int nTop)
{
    KArray<Row> arrayRows;
    // The x coordinate of the right edge, margin included, not a width; it only grows.
    int nSize = nLeft;
    int y = nTop;
    // Counts children, not items: the contents of a group box are items of the range but children
    // of the box's own node.
    int nRowStart = 0;
    for (int i = nFirst; i < nEnd; ++i)
    {
        Item *pItem = m_arrayItems.GetAt(static_cast<uint32_t>(i));
        if (pItem == nullptr)
            continue;
        // Creation in item order also fixes the tab order and decides which radio buttons belong
        // together.
        CreateItemControl(pItem);
        LayoutNode *pChild = new LayoutNode{pItem, {}, 0, 0, 0, 0};
        pNode->m_arrayChildren.Add(pChild);

        if (pItem->m_nType == kindGroupBox)
        {
            // The contents run up to and including the next item that closes
            // the group, or to the container's end.
            int nLast = nEnd - 1;
            for (int j = i + 1; j < nEnd; ++j)
            {
                const Item *pContent = m_arrayItems.GetAt(static_cast<uint32_t>(j));
                if (pContent != nullptr && (pContent->m_nFlags & flagGroupEnd))
                {
                    nLast = j;
                    break;
                }
            }
            // The box still has its creation height here, caption height plus 4, which serves as
            // the inner margin. With h = 20 the contents start at 20,24 relative to the box, which
            // still stands at 0,0; the resized box then leaves 18 pixels free to the right of the
            // widest plain row and below the last row.
            const int h = HeightOf(pChild);
            LayoutItems(pChild, i + 1, nLast + 1, h, h + 4);
            if (pItem->m_hwnd != nullptr)
                ::SetWindowPos(pItem->m_hwnd, nullptr, 0, 0, pChild->m_nWidth + (3 * h) / 2 - 16,
                               pChild->m_nHeight + 16 + h, SWP_NOZORDER | SWP_NOACTIVATE);
            // Skips the contents, which the recursive call has placed. pItem is still the box, so
            // the box's own flagRowEnd decides whether the row ends after it.
            i = nLast;
        }

        if (i + 1 >= nEnd || (pItem->m_nFlags & flagRowEnd))
        {
            const int nCount = static_cast<int>(pNode->m_arrayChildren.GetLength());
            int nRowHeight = MinimumRowHeight;
            for (int k = nRowStart; k < nCount; ++k)
            {
                const int nHeight = HeightOf(pNode->m_arrayChildren.GetAt(k));
                if (nHeight > nRowHeight)
                    nRowHeight = nHeight;
            }
            int x = nLeft;
            for (int k = nRowStart; k < nCount; ++k)
            {
                LayoutNode *pRowChild = pNode->m_arrayChildren.GetAt(k);
                const int nWidth = WidthOf(pRowChild);
                // The child's control still stands at 0,0, so the offset is its final position;
                // for a box the contents move along. Lower items are centred in the row's height.
                MoveNode(pRowChild, x, y + (nRowHeight - HeightOf(pRowChild)) / 2);
                x += nWidth + ItemGap;
            }
            if (x + RightMargin > nSize)
                nSize = x + RightMargin;
            // Two items 50 and 80 wide from x = 16 take x to 74 and then 162, so the row's right
            // end is 178.
            arrayRows.Add(Row{nRowStart, nCount - nRowStart, x + RightMargin, pItem->m_nFlags});
            y += nRowHeight + RowGap;
            nRowStart = nCount;
        }
    }

    const uint32_t nChildren = pNode->m_arrayChildren.GetLength();
    // Columns go from 1 to 4, so each one measures positions that already include the shifts of
    // those before it.
    for (uint32_t nBit : ColumnBits)
    {
        int nTarget = 0;
        for (uint32_t k = 0; k < nChildren; ++k)
        {
            LayoutNode *pChild = pNode->m_arrayChildren.GetAt(k);
            RECT rect;
            // The rightmost member sets the column's position, so items only move right. With
            // fields at 64 and 84, the first one moves by 20.
            if ((FlagsOf(pChild) & nBit) && ClientRect(pChild->m_pItem->m_hwnd, rect) && rect.left > nTarget)
                nTarget = rect.left;
        }
        int nShift = 0;
        for (uint32_t k = 0; k < nChildren; ++k)
        {
            LayoutNode *pChild = pNode->m_arrayChildren.GetAt(k);
            RECT rect;
            // The shift carries on to the items after this one until the row ends or the next
            // member of the column sets a new one, which keeps their spacing.
            if (FlagsOf(pChild) & nBit)
                nShift = ClientRect(pChild->m_pItem->m_hwnd, rect) ? nTarget - rect.left : 0;
            if (nShift != 0)
            {
                MoveNode(pChild, nShift, 0);
                if (pChild->m_pItem != nullptr && ClientRect(pChild->m_pItem->m_hwnd, rect) &&
                    rect.right + RightMargin > nSize)
                    nSize = rect.right + RightMargin;
            }
            if (FlagsOf(pChild) & flagRowEnd)
                nShift = 0;
        }
    }

    for (uint32_t k = 0; k < nChildren; ++k)
    {
        LayoutNode *pChild = pNode->m_arrayChildren.GetAt(k);
        RECT rect;
        if ((FlagsOf(pChild) & flagStretch) && ClientRect(pChild->m_pItem->m_hwnd, rect) &&
            rect.left < nSize - RightMargin)
            SetControlSize(pChild->m_pItem->m_hwnd, nSize - rect.left - RightMargin, rect.bottom - rect.top);
    }

    pNode->m_nLeft = nLeft;
    pNode->m_nTop = nTop;
    pNode->m_nWidth = nSize - nLeft;
    pNode->m_nHeight = y - nTop;

    for (uint32_t r = 0; r < arrayRows.GetLength(); ++r)
    {
        const Row &row = arrayRows[r];
        // The widest row has no slack and stays. With nSize 178 and a row ending at 118, centring
        // shifts by 30 and right alignment by 60; centring wins if both flags are set.
        int nShift = 0;
        if (row.m_nFlags & flagRowCentre)
            nShift = (nSize - row.m_nRight) / 2;
        else if (row.m_nFlags & flagRowRight)
            nShift = nSize - row.m_nRight;
        if (nShift == 0)
            continue;
        for (int k = row.m_nFirst; k < row.m_nFirst + row.m_nCount; ++k)
            MoveNode(pNode->m_arrayChildren.GetAt(k), nShift, 0);
    }
}

// Needs the dialog window to exist already, as the controls become its children.
void KCustomDialog::BuildItems()
{
    HWND hDialog = GetWindowHandle();
    // Restarts the ids for each run, clear of IDOK and IDCANCEL, which are 1 and 2.
    m_nNextId = 100;
    m_bInRadioGroup = 0;
    LayoutNode root{nullptr, {}, 0, 0, 0, 0};
    LayoutItems(&root, 0, static_cast<int>(m_arrayItems.GetLength()), OuterMargin, OuterMargin);

    // The window keeps its top-left corner; its frame is what the window
    // has beyond its client area now.
    RECT window;
    RECT client;
    if (::GetWindowRect(hDialog, &window) && ::GetClientRect(hDialog, &client))
    {
        const int nFrameX = (window.right - window.left) - (client.right - client.left);
        const int nFrameY = (window.bottom - window.top) - (client.bottom - client.top);
        ::SetWindowPos(hDialog, nullptr, 0, 0, root.m_nLeft + root.m_nWidth + nFrameX,
                       root.m_nTop + root.m_nHeight + BottomMargin + nFrameY,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    KString strCaption(m_strCaption);
    KAnsiText caption(strCaption.GetTerminatedText());
    ::SetWindowTextA(hDialog, caption.Get() != nullptr ? caption.Get() : "");

    // Called last, so the listener finds every control placed and the dialog at its final size.
    if (m_pListener != nullptr)
        m_pListener->OnInitDialog(this);
    // The nodes go with root.
}

} // namespace KSystem
