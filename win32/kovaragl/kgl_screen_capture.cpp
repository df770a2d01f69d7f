#include "win32/kovaragl/kgl_screen_capture.h"

#include "base/nsl_win32.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLScreenCapture, NSLObject)

namespace KovaraGL {

namespace {

constexpr UINT kPrintClientFull = 3;        // PW_CLIENTONLY | PW_RENDERFULLCONTENT
constexpr DWORD kCopy = 0x80CC0020u;        // SRCCOPY | NOMIRRORBITMAP
constexpr DWORD kCopyLayered = 0xC0CC0020u; // SRCCOPY | CAPTUREBLT | NOMIRRORBITMAP

} // namespace

KGLScreenCapture::KGLScreenCapture()
    : m_hWindow(nullptr), m_flag(0), m_flagLayered(0), m_nOriginX(0), m_nOriginY(0), m_nWidth(0), m_nHeight(0)
{}

KGLScreenCapture::~KGLScreenCapture() {}

void KGLScreenCapture::SetWindow(HWND__ *hWindow, int64_t, int64_t)
{
    m_hWindow = hWindow;
    m_flagLayered = 1;
    m_flag = 0;
}

void KGLScreenCapture::SetOrigin(int32_t x, int32_t y)
{
    m_nOriginX = x;
    m_nOriginY = y;
}

int KGLScreenCapture::SetSize(int32_t nWidth, int32_t nHeight)
{
    if (nWidth == m_nWidth && nHeight == m_nHeight)
        return 0;
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    return m_image.CreateImage(nWidth, nHeight, formatRGB, 32, 0, 1, 0);
}

KGLImage *KGLScreenCapture::Capture()
{
    if (m_hWindow != nullptr && !::IsWindow(m_hWindow))
        return nullptr;
    KGLImageWin32DIBitmap *pDIB = KGLImageWin32DIBitmap::GetFromImage(&m_image);
    if (pDIB == nullptr || pDIB->GetDC() == nullptr || pDIB->GetBits() == nullptr)
        return nullptr;
    if (m_hWindow != nullptr)
        ::PrintWindow(m_hWindow, pDIB->GetDC(), kPrintClientFull);
    else
    {
        HDC hScreen = ::GetWindowDC(nullptr);
        if (hScreen != nullptr)
        {
            ::BitBlt(pDIB->GetDC(), 0, 0, m_nWidth, m_nHeight, hScreen, m_nOriginX, m_nOriginY,
                     m_flagLayered != 0 ? kCopyLayered : kCopy);
            ::ReleaseDC(nullptr, hScreen);
        }
    }
    m_image.ReadBackBuffer(kglifWin32DIBitmap);
    return &m_image;
}

int KGLScreenCapture::InjectKey(int64_t nKey, uint32_t, uint32_t, bool bKeyUp)
{
    DWORD flags = bKeyUp ? KEYEVENTF_KEYUP : 0;
    switch (nKey)
    {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
        flags |= KEYEVENTF_EXTENDEDKEY;
        break;
    default:
        break;
    }
    ::keybd_event(static_cast<BYTE>(nKey), 0, flags, 0);
    if (bKeyUp)
    {
        if (nKey == VK_SHIFT || nKey == VK_LSHIFT || nKey == VK_RSHIFT)
            ::keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
        else if (nKey == VK_CONTROL || nKey == VK_LCONTROL || nKey == VK_RCONTROL)
            ::keybd_event(VK_CONTROL, 0, KEYEVENTF_KEYUP, 0);
    }
    return 0;
}

int KGLScreenCapture::InjectMouseButton(int32_t nEvent, int32_t nAmount)
{
    static const struct
    {
        DWORD flags;
        DWORD data;
    } events[] = {
        {MOUSEEVENTF_LEFTDOWN, 0},   {MOUSEEVENTF_LEFTUP, 0},   {MOUSEEVENTF_RIGHTDOWN, 0}, {MOUSEEVENTF_RIGHTUP, 0},
        {MOUSEEVENTF_MIDDLEDOWN, 0}, {MOUSEEVENTF_MIDDLEUP, 0}, {MOUSEEVENTF_WHEEL, 0},     {MOUSEEVENTF_XDOWN, 1},
        {MOUSEEVENTF_XUP, 1},        {MOUSEEVENTF_XDOWN, 2},    {MOUSEEVENTF_XUP, 2},
    };
    if (nEvent < 0 || nEvent >= static_cast<int32_t>(sizeof(events) / sizeof(events[0])))
        return 0;
    DWORD data = events[nEvent].data;
    if (events[nEvent].flags == MOUSEEVENTF_WHEEL)
        data = static_cast<DWORD>(static_cast<int32_t>(static_cast<int64_t>(nAmount) * 120 / 256));
    ::mouse_event(events[nEvent].flags, 0, 0, data, 0);
    return 0;
}

int KGLScreenCapture::InjectMouseMove(int32_t x, int32_t y, bool bRelative)
{
    if (bRelative)
    {
        ::mouse_event(MOUSEEVENTF_MOVE, static_cast<DWORD>(x), static_cast<DWORD>(y), 0, 0);
        return 0;
    }
    const int64_t nWidth = ::GetSystemMetrics(SM_CXSCREEN);
    const int64_t nHeight = ::GetSystemMetrics(SM_CYSCREEN);
    // A screen of no size has no point to move to.
    if (nWidth <= 0 || nHeight <= 0)
        return 1;
    ::mouse_event(MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE, static_cast<DWORD>(x * 65535ll / nWidth),
                  static_cast<DWORD>(y * 65535ll / nHeight), 0, 0);
    return 0;
}

} // namespace KovaraGL
