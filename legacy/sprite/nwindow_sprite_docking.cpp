// Docking of a window sprite interface's window to its owner's window:
// inside the owner's client area or beside one of its edges with an
// alignment, kept up to date whenever the owner moves or changes size (the
// owner posts 0x402 with its own window to every docked window).
#include "base/nsl_win32.h"
#include "legacy/sprite/nwindow_sprite_interface.h"

void NWindowSpriteInterface::AddChildWindow(HWND__ *hWnd)
{
    Lock(INFINITE);
    if (hWnd != nullptr && m_childWindows.Find(hWnd) < 0)
        m_childWindows.Add(hWnd);
    Unlock();
}

void NWindowSpriteInterface::SetDocking(uint32_t dwMode, int32_t x, int32_t y)
{
    HWND hWnd = GetHandle();
    if (m_pOwner == nullptr)
    {
        if (hWnd != nullptr)
            SetWindowPos(hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    m_dwDockMode = dwMode;
    m_xDock = x;
    m_yDock = y;
    if ((dwMode & dockPlacementMask) != dockNone)
    {
        m_pOwner->AddChildWindow(hWnd);
        UpdateDocking(m_pOwner->GetHandle());
        return;
    }
    m_pOwner->Lock(INFINITE);
    int32_t index = m_pOwner->m_childWindows.Find(hWnd);
    if (index >= 0)
        m_pOwner->m_childWindows.RemoveAt(static_cast<uint32_t>(index), 1);
    m_pOwner->Unlock();
}

// The owner tells every docked window still alive that it moved; handles
// of destroyed windows are dropped.
void NWindowSpriteInterface::NotifyDockedWindows(HWND__ *hWnd)
{
    for (uint32_t i = m_childWindows.GetSize(); i-- > 0;)
    {
        HWND child = m_childWindows.GetAt(i);
        if (child == nullptr || !IsWindow(child))
            m_childWindows.RemoveAt(i, 1);
        else
            PostMessageW(child, msgDock, 0, reinterpret_cast<LPARAM>(hWnd));
    }
}

void NWindowSpriteInterface::UpdateDocking(HWND__ *hOwnerWindow)
{
    HWND hWnd = GetHandle();
    if (hWnd == nullptr || !IsWindow(hWnd))
        return;
    const uint32_t placement = m_dwDockMode & dockPlacementMask;
    if (placement == dockNone)
    {
        SetWindowPos(hWnd, nullptr, m_xDock, m_yDock, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    const NGL_IMAGE_INFO *image = GetImageInfo();
    if (hOwnerWindow == nullptr || !IsWindow(hOwnerWindow) || image == nullptr)
        return;

    // This window's frame on each side.
    RECT window;
    RECT client;
    GetWindowRect(hWnd, &window);
    GetClientRect(hWnd, &client);
    POINT origin{0, 0};
    ClientToScreen(hWnd, &origin);
    const int32_t frameLeft = origin.x - window.left;
    const int32_t frameTop = origin.y - window.top;
    const int32_t frameRight = window.right - (origin.x + client.right);
    const int32_t frameBottom = window.bottom - (origin.y + client.bottom);

    // The owner's reference rectangle on the screen.
    const bool windowRect = (m_dwDockMode & dockWindowRect) != 0;
    RECT owner;
    if (windowRect)
    {
        GetWindowRect(hOwnerWindow, &owner);
    }
    else
    {
        GetClientRect(hOwnerWindow, &owner);
        POINT ownerOrigin{0, 0};
        ClientToScreen(hOwnerWindow, &ownerOrigin);
        OffsetRect(&owner, ownerOrigin.x, ownerOrigin.y);
    }
    const int32_t ownerWidth = owner.right - owner.left;
    const int32_t ownerHeight = owner.bottom - owner.top;

    int32_t cx = image->width;
    int32_t cy = image->height;
    int32_t x = m_xDock;
    int32_t y = m_yDock;
    const uint32_t align = m_dwDockMode & dockAlignMask;
    // Where along the owner's edge and, when stretched, the client size
    // that spans the edge keeping the picture's aspect.
    auto alignAlong = [align](int32_t &offset, int32_t &along, int32_t &across, int32_t edge) {
        if (align == dockAlignCentre)
            offset += (edge - along) / 2;
        else if (align == dockAlignFar)
            offset += edge - along;
        else if (align == dockAlignStretch && along > 0)
        {
            across = static_cast<int32_t>(int64_t(across) * edge / along);
            along = edge;
        }
    };
    switch (placement)
    {
    case dockInside:
        x = owner.left + m_xDock;
        y = owner.top + m_yDock;
        cx = client.right;
        cy = client.bottom;
        break;
    case dockLeft:
    case dockRight:
        alignAlong(y, cy, cx, ownerHeight);
        y = owner.top + y - (windowRect ? 0 : frameTop);
        x = placement == dockLeft ? owner.left - (cx + frameLeft + frameRight) : owner.right;
        break;
    case dockAbove:
    case dockBelow:
        alignAlong(x, cx, cy, ownerWidth);
        x = owner.left + x - (windowRect ? 0 : frameLeft);
        y = placement == dockAbove ? owner.top - (cy + frameTop + frameBottom) : owner.bottom;
        break;
    default:
        break;
    }
    int width = cx + frameLeft + frameRight;
    int height = cy + frameTop + frameBottom;
    int left = x;
    int top = y;
    m_displayMode.FitToMonitor(&left, &top, &width, &height, false);
    SetWindowPos(hWnd, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}
