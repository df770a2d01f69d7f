// The GDI, anaglyph and interleaved display methods and the factory of
// display methods by stereo display mode name.
#include "win32/kovaragl/window/kgl_window_display_method.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"
#include "win32/kovaragl/window/kgl_nvidia_3dvision_display_method.h"

#include <cstring>
#include <cwchar>

// Composes two rendered views into one image on the CPU and blits it to a window through GDI.
// CreateDisplayMethod picks the class by mode name. SetViewSize sizes the output image of a stereo
// method, and Present then locks the output and both views, runs the mixing or interleaving loop,
// unlocks them and hands the output to PresentImage. With a view missing, Present blits view 0
// directly. The interleaved method also follows the window's screen position, since the choice of
// view for a line depends on it.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowDisplayMethod, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowGDIDisplayMethod, KovaraGL::KGLWindowDisplayMethod)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAnaglyphGDIDisplayMethod, KovaraGL::KGLWindowGDIDisplayMethod)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLInterleavedGDIDisplayMethod, KovaraGL::KGLWindowGDIDisplayMethod)

namespace KovaraGL {

namespace {

const wchar_t kAnaglyphName[] = L"AnaglyphView";
const wchar_t kInterleavedName[] = L"InterleavedView";

// The output image's format: RGB with alpha, 32 bits per pixel.
constexpr uint32_t kOutputFormat = 0x4000001;
// The output is locked for reading as well as writing because the anaglyph mix keeps the alpha
// byte already in it.
constexpr int kRead = 1, kReadWrite = 3;

bool IsName(const wchar_t *pwszMode, const wchar_t *pwszName)
{
    // A null name matches nothing; the comparison is case-sensitive.
    return pwszMode != nullptr && ::wcscmp(pwszMode, pwszName) == 0;
}

// Creates the output buffer anew when its size differs.
void SizeOutput(KGLImage &output, int nWidth, int nHeight)
{
    const KGLSize size = output.GetImageSize();
    if (size.w == nWidth && size.h == nHeight)
        return;
    KGLImageInfo info;
    info.format = kOutputFormat;
    info.depth = 32;
    info.width = nWidth;
    info.height = nHeight;
    output.CreateBuffer(&info, 0, 1, 0);
}

// The output and the two views locked for one frame, unlocked on every
// path; Matches tells whether the three agree in size and depth.
class LockedViews
{
public:
    // Both view pointers must be non-null, which Present checks first. A lock that fails leaves
    // its pointer null, so the destructor skips that image and Matches answers false.
    LockedViews(KGLImage &output, KGLImage *pView0, KGLImage *pView1)
        : m_output(output), m_pView0(pView0), m_pView1(pView1)
    {
        m_pOut = m_output.LockBuffer(&m_infoOut, kReadWrite, nullptr);
        m_p0 = m_pView0->LockBuffer(&m_info0, kRead, nullptr);
        m_p1 = m_pView1->LockBuffer(&m_info1, kRead, nullptr);
    }
    ~LockedViews()
    {
        if (m_pOut != nullptr)
            m_output.UnlockBuffer(kReadWrite);
        if (m_p0 != nullptr)
            m_pView0->UnlockBuffer(kRead);
        if (m_p1 != nullptr)
            m_pView1->UnlockBuffer(kRead);
    }
    LockedViews(const LockedViews &) = delete;
    LockedViews &operator=(const LockedViews &) = delete;

    bool Matches() const
    {
        // The pixel loops run over the output's width and height in 32-bit words for all three
        // buffers, so a smaller view or another depth would send them past the end of a row or
        // buffer. Line pitches may differ, as each buffer is stepped by its own.
        return m_pOut != nullptr && m_p0 != nullptr && m_p1 != nullptr && m_info0.width == m_info1.width &&
               m_info0.height == m_info1.height && m_info0.depth == 32 && m_info1.depth == 32 &&
               m_infoOut.width == m_info0.width && m_infoOut.height == m_info0.height && m_infoOut.depth == 32;
    }

    KGLImage &m_output;
    KGLImage *m_pView0, *m_pView1;
    KGLImageInfo m_infoOut, m_info0, m_info1;
    uint8_t *m_pOut, *m_p0, *m_p1;
};

inline uint32_t SwapRedBlue(uint32_t word)
{
    // Bytes 1 and 3 stay in place while bytes 0 and 2 trade places: 0x11223344 becomes 0x11443322.
    return (word & 0xFF00FF00u) | ((word >> 16) & 0xFFu) | ((word & 0xFFu) << 16);
}

} // namespace

namespace {

// One row of the mix, whole words at a time; the red and blue shifts give
// the views' format (format 3 holds red in the low byte).  The output's
// alpha byte keeps its value.
template <int kBlueShift, int kRedShift>
void MixAnaglyphRow(uint32_t *pDst, const uint32_t *p0, const uint32_t *p1, int32_t nWidth)
{
    for (int32_t x = 0; x < nWidth; ++x)
    {
        const uint32_t w0 = p0[x], w1 = p1[x];
        const uint32_t b1 = (w1 >> kBlueShift) & 0xFF;
        const uint32_t blue = (((w0 >> kBlueShift) & 0xFF) + b1) >> 1;
        // Red comes from view 1 alone: half its red, a quarter of its green and a quarter of its
        // blue. Each term is shifted before the sum, so the maximum is 127 + 63 + 63 = 253 and
        // cannot spill into the alpha byte.
        const uint32_t red = (((w1 >> kRedShift) & 0xFF) >> 1) + (((w1 >> 8) & 0xFF) >> 2) + (b1 >> 2);
        // Green is view 0's, already in its place in either format. With red in bits 16 to 23,
        // view 0 at 0x804020 and view 1 at 0xC08040 give red 96 + 32 + 16 = 0x90, green 0x40 and
        // blue (0x20 + 0x40) / 2 = 0x30, so 0x904030.
        pDst[x] = (pDst[x] & 0xFF000000u) | (red << 16) | (w0 & 0xFF00u) | blue;
    }
}

} // namespace

void kglMixAnaglyph(const KGLImageInfo &out, uint8_t *pOut, const KGLImageInfo &view0, const uint8_t *pView0,
                    const uint8_t *pView1, int32_t pitch1)
{
    // View 0's format decides the channel order for both views; only the low 16 bits count, and a
    // value other than 3 is read with blue in the low byte.
    const bool bBGR = (view0.format & 0xFFFF) == 3;
    for (int32_t y = 0; y < out.height; ++y)
    {
        // The row number is widened before the multiplication, so the offset is computed at
        // pointer width and a negative pitch also works.
        uint32_t *pDst = reinterpret_cast<uint32_t *>(pOut + static_cast<ptrdiff_t>(y) * out.pitchLine);
        const uint32_t *p0 = reinterpret_cast<const uint32_t *>(pView0 + static_cast<ptrdiff_t>(y) * view0.pitchLine);
        const uint32_t *p1 = reinterpret_cast<const uint32_t *>(pView1 + static_cast<ptrdiff_t>(y) * pitch1);
        if (bBGR)
            MixAnaglyphRow<16, 0>(pDst, p0, p1, out.width);
        else
            MixAnaglyphRow<0, 16>(pDst, p0, p1, out.width);
    }
}

void kglInterleave(const KGLImageInfo &out, uint8_t *pOut, const uint8_t *pFirst, int32_t pitchFirst,
                   const uint8_t *pSecond, int32_t pitchSecond, bool bColumns, bool bSwapRedBlue)
{
    for (int32_t y = 0; y < out.height; ++y)
    {
        uint32_t *pDst = reinterpret_cast<uint32_t *>(pOut + static_cast<ptrdiff_t>(y) * out.pitchLine);
        const uint32_t *pA = reinterpret_cast<const uint32_t *>(pFirst + static_cast<ptrdiff_t>(y) * pitchFirst);
        const uint32_t *pB = reinterpret_cast<const uint32_t *>(pSecond + static_cast<ptrdiff_t>(y) * pitchSecond);
        if (!bColumns)
        {
            // Even rows come from the first source and odd rows from the second, each from the
            // same row number, so half the rows of either view are not shown.
            const uint32_t *pSrc = (y & 1) ? pB : pA;
            if (!bSwapRedBlue)
            {
                // The copy length is the visible width, not a pitch, because source and output
                // rows may be padded differently.
                std::memcpy(pDst, pSrc, static_cast<size_t>(out.width) * 4);
                continue;
            }
            for (int32_t x = 0; x < out.width; ++x)
                pDst[x] = SwapRedBlue(pSrc[x]);
            continue;
        }
        for (int32_t x = 0; x < out.width; ++x)
        {
            // Even columns come from the first source and odd ones from the second, at the same x.
            const uint32_t word = (x & 1) ? pB[x] : pA[x];
            pDst[x] = bSwapRedBlue ? SwapRedBlue(word) : word;
        }
    }
}

KGLWindowDisplayMethod::~KGLWindowDisplayMethod() {}

void KGLWindowGDIDisplayMethod::SetViewSize(KGLAbstractWindow *, int, int) {}
void KGLWindowGDIDisplayMethod::AttachWindow(KGLAbstractWindow *) {}
void KGLWindowGDIDisplayMethod::DetachWindow(KGLAbstractWindow *) {}
void KGLWindowGDIDisplayMethod::OnWindowMoved(KGLAbstractWindow *) {}
void KGLWindowGDIDisplayMethod::LeaveExclusiveMode(KGLAbstractWindow *) {}

bool KGLWindowGDIDisplayMethod::EnterExclusiveMode(KGLAbstractWindow *, int, int, bool, const wchar_t *)
{
    return false;
}

int KGLWindowGDIDisplayMethod::Present(KGLAbstractWindow *pWindow, KGLImage *pView0, KGLImage *)
{
    return PresentImage(pWindow, pView0);
}

int KGLWindowGDIDisplayMethod::PresentImage(KGLAbstractWindow *pWindow, KGLImageObject *pImage)
{
    KGLImageWin32DIBitmap *pBitmap = pImage != nullptr ? KGLImageWin32DIBitmap::GetFromImage(pImage) : nullptr;
    // Nothing to draw counts as success, so a null window, a null image or one without a DIB
    // section answers 0.
    if (pBitmap == nullptr || pWindow == nullptr)
        return 0;
    const KGLSize size = pImage->GetImageSize();
    HWND hWnd = pWindow->GetWindowHandle();
    HDC hDC = ::GetDC(hWnd);
    if (hDC == nullptr)
        return 1;
    // The blit is unscaled and covers the image's own size, whatever the size of the client area.
    const BOOL bDone = ::BitBlt(hDC, 0, 0, size.w, size.h, pBitmap->GetDC(), 0, 0, SRCCOPY);
    ::ReleaseDC(hWnd, hDC);
    return bDone ? 0 : 1;
}

int KGLWindowGDIDisplayMethod::SetStereoParameter(KGLAbstractWindow *, const wchar_t *pwszMode, uint32_t, uint32_t)
{
    // The plain method answers to the null or empty name, the one that selects no stereo mode.
    return IsStereoMode(nullptr, pwszMode) ? 0 : -1;
}

bool KGLWindowGDIDisplayMethod::IsStereo()
{
    return false;
}

bool KGLWindowGDIDisplayMethod::IsStereoMode(KGLAbstractWindow *, const wchar_t *pwszMode)
{
    return pwszMode == nullptr || pwszMode[0] == 0;
}

void KGLAnaglyphGDIDisplayMethod::SetViewSize(KGLAbstractWindow *, int nWidth, int nHeight)
{
    SizeOutput(m_Output, nWidth, nHeight);
}

int KGLAnaglyphGDIDisplayMethod::Present(KGLAbstractWindow *pWindow, KGLImage *pView0, KGLImage *pView1)
{
    if (pView1 == nullptr || pView0 == nullptr)
        return PresentImage(pWindow, pView0);
    {
        // The inner block ends the locks before PresentImage blits from the same output image. If
        // the views do not match, the mix is skipped and the output is shown with what it already
        // held.
        LockedViews views(m_Output, pView0, pView1);
        if (views.Matches())
            kglMixAnaglyph(views.m_infoOut, views.m_pOut, views.m_info0, views.m_p0, views.m_p1,
                           views.m_info1.pitchLine);
    }
    return PresentImage(pWindow, &m_Output);
}

int KGLAnaglyphGDIDisplayMethod::SetStereoParameter(KGLAbstractWindow *, const wchar_t *pwszMode, uint32_t, uint32_t)
{
    return IsName(pwszMode, kAnaglyphName) ? 0 : -1;
}

bool KGLAnaglyphGDIDisplayMethod::IsStereo()
{
    return true;
}

bool KGLAnaglyphGDIDisplayMethod::IsStereoMode(KGLAbstractWindow *, const wchar_t *pwszMode)
{
    return IsName(pwszMode, kAnaglyphName);
}

void KGLInterleavedGDIDisplayMethod::SetViewSize(KGLAbstractWindow *, int nWidth, int nHeight)
{
    SizeOutput(m_Output, nWidth, nHeight);
}

void KGLInterleavedGDIDisplayMethod::OnWindowMoved(KGLAbstractWindow *pWindow)
{
    HWND hWnd = pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;
    if (hWnd == nullptr)
        return;
    POINT origin = {0, 0};
    ::ClientToScreen(hWnd, &origin);
    // Columns alternate along x and rows along y, so only that coordinate of the client origin
    // matters.
    const LONG nCoordinate = (m_nValue & 1) ? origin.x : origin.y;
    const uint32_t nParity = (nCoordinate & 1) ? 2 : 0;
    // A move by an even distance leaves the pattern right, so no update is posted.
    if (nParity == m_nParity)
        return;
    m_nParity = nParity;
    pWindow->PostUpdate(nullptr);
}

int KGLInterleavedGDIDisplayMethod::Present(KGLAbstractWindow *pWindow, KGLImage *pView0, KGLImage *pView1)
{
    if (pView1 == nullptr || pView0 == nullptr)
        return PresentImage(pWindow, pView0);
    {
        LockedViews views(m_Output, pView0, pView1);
        if (views.Matches())
        {
            // Value bit 1 and the parity cancel each other: the views are exchanged when exactly
            // one of them is set.
            const bool bExchange = ((m_nValue ^ m_nParity) & 2) != 0;
            const KGLImageInfo &first = bExchange ? views.m_info1 : views.m_info0;
            const KGLImageInfo &second = bExchange ? views.m_info0 : views.m_info1;
            // Buffer, pitch and format must follow the same exchange. The output is in format 1
            // order, so red and blue are swapped when the first source is in format 3, and that
            // choice applies to both sources.
            kglInterleave(views.m_infoOut, views.m_pOut, bExchange ? views.m_p1 : views.m_p0, first.pitchLine,
                          bExchange ? views.m_p0 : views.m_p1, second.pitchLine, (m_nValue & 1) != 0,
                          (first.format & 0xFFFF) == 3);
        }
    }
    return PresentImage(pWindow, &m_Output);
}

int KGLInterleavedGDIDisplayMethod::SetStereoParameter(KGLAbstractWindow *pWindow, const wchar_t *pwszMode,
                                                       uint32_t nLow, uint32_t nHigh)
{
    if (!IsName(pwszMode, kInterleavedName))
        return -1;
    // An unchanged value needs no work, but a nonzero nHigh forces the refresh below; nHigh itself
    // is not stored.
    if (nLow == m_nValue && nHigh == 0)
        return 0;
    // The value must be stored before OnWindowMoved, which reads bit 0 to choose the axis for the
    // parity.
    m_nValue = nLow;
    OnWindowMoved(pWindow);
    HWND hWnd = pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;
    // OnWindowMoved posts an update only when the parity changes, so a change of value alone, such
    // as exchanging the views, needs this repaint. The background is not erased.
    if (hWnd != nullptr)
        ::InvalidateRect(hWnd, nullptr, FALSE);
    return 0;
}

bool KGLInterleavedGDIDisplayMethod::IsStereo()
{
    return true;
}

bool KGLInterleavedGDIDisplayMethod::IsStereoMode(KGLAbstractWindow *, const wchar_t *pwszMode)
{
    return IsName(pwszMode, kInterleavedName);
}

KGLWindowDisplayMethod *CreateDisplayMethod(const wchar_t *pwszMode)
{
    // The plain GDI method is not made here: the empty name falls through to null like an unknown
    // one.
    if (IsName(pwszMode, kAnaglyphName))
        return new KGLAnaglyphGDIDisplayMethod; // null when memory ran out
    if (IsName(pwszMode, kInterleavedName))
        return new KGLInterleavedGDIDisplayMethod;
    if (IsName(pwszMode, L"NVStereoBLT"))
        return new KGLNvidia3DVisionDisplayMethod;
    return nullptr;
}

} // namespace KovaraGL
