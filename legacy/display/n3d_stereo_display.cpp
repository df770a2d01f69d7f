// The common face of the stereo displays, its plug-in table and the view
// record.
#include "legacy/display/n3d_stereo_display.h"

#include "base/nsl_win32.h"
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"

#include <cstring>

// Holds what the stereo displays share: helpers for views and drawing, default operations, and the
// bridge from a plain function table to C++ virtual calls. A picture buffer is described by a view
// record, which n3dsViewToImage checks and narrows to an image view that n3dsDrawImage can take as
// its source. A caller holding just the table enters through a Plugin function, which steps back
// from the table's address to the display and makes the matching virtual call. Records and image
// views borrow their pixel pointers, so the buffer has to outlive both.
void N3DS_VIEW_IMAGE::SetImageBuffer(const NGL_IMAGE_INFO *pImage)
{
    // A null buffer leaves flags at 0, and n3dsViewToImage refuses such a record because kPixels
    // is missing.
    std::memset(this, 0, sizeof(*this));
    if (pImage == nullptr)
        return;
    flags = kPixels | kSubRect;
    width = pImage->width;
    height = pImage->height;
    bitsPerPixel = pImage->bitsPerPixel;
    pitch = pImage->bytesPerLine;
    pixels = pImage->pixels;
    subWidth = pImage->width;
    subHeight = pImage->height;
    // Only a full header of a DIB-section buffer has a device context.
    if (pImage->headerSize >= NGL_IMAGE_FULL_HEADER_SIZE && (pImage->bufferFlags & NGL_BUFFER_DIB_SECTION) != 0 &&
        pImage->deviceContext != nullptr)
    {
        hDC = pImage->deviceContext;
        flags |= kDeviceContext;
        // GetCurrentObject returns the handle already selected and creates nothing, so there is no
        // bitmap to release later.
        hBitmap = static_cast<HBITMAP>(::GetCurrentObject(hDC, OBJ_BITMAP));
        if (hBitmap != nullptr)
            flags |= kBitmap;
    }
}

bool n3dsViewToImage(const N3DS_VIEW_IMAGE *pView, NGL_IMAGE_VIEW *pOut)
{
    if (pView == nullptr || pOut == nullptr || (pView->flags & N3DS_VIEW_IMAGE::kPixels) == 0 ||
        pView->pixels == nullptr || pView->width <= 0 || pView->height <= 0)
        return false;
    NGL_IMAGE_VIEW whole = {};
    whole.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    whole.format = NGL_FORMAT_RGB;
    whole.pixels = pView->pixels;
    whole.width = pView->width;
    whole.height = pView->height;
    whole.bitsPerPixel = pView->bitsPerPixel;
    whole.bytesPerLine = pView->pitch;
    // The pitch is widened before its sign is dropped and the product is formed in 64 bits, so the
    // limit is tested before the size is narrowed: a pitch of -2560 with 480 rows gives 1228800
    // bytes.
    const int64_t size = int64_t(pView->pitch < 0 ? -int64_t(pView->pitch) : pView->pitch) * pView->height;
    if (size > int64_t(kNglImageBlockLimit))
        return false;
    whole.imageSize = int32_t(size);
    if ((pView->flags & N3DS_VIEW_IMAGE::kSubRect) == 0)
    {
        *pOut = whole;
        return true;
    }
    // An origin and a size, unlike NGL_RECT, which holds right and bottom edges.
    const int32_t rect[4] = {pView->subX, pView->subY, pView->subWidth, pView->subHeight};
    return nglClipImageView(pOut->Info(), whole.Info(), rect) == 0;
}

int32_t n3dsDrawImage(NGL_IMAGE_DRAW_CONTEXT *pContext, NGL_IMAGE_INFO *pTarget, const NGL_IMAGE_INFO *pSource,
                      int32_t x, int32_t y, const float *pMatrix)
{
    if (pContext == nullptr || pTarget == nullptr || pSource == nullptr)
        return 5;
    if (pContext->AttachTarget(pContext, pTarget, nullptr, nullptr) != 0)
        return 1;
    NGL_DRAW_PARAM param = {};
    param.x = x;
    param.y = y;
    param.source = pSource;
    param.matrix = pMatrix;
    const int32_t result = pContext->PrepareDrawImage(pContext, &param);
    if (result == 0)
        pContext->DrawImage(pContext);
    // Detached whether or not the preparation succeeded, so the reused context is not left
    // attached to a target that its owner may free or recreate before the next draw.
    pContext->AttachTarget(pContext, nullptr, nullptr, nullptr);
    return result;
}

bool n3dsViewsToImages(const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount, NGL_IMAGE_VIEW *pOut)
{
    for (int32_t i = 0; i < nCount; ++i)
    {
        // Stops at the first bad view with the entries before it already written, so pOut is
        // usable only after true; it needs room for nCount entries.
        if (!n3dsViewToImage(ppViews[i], &pOut[i]))
            return false;
    }
    return true;
}

void n3dsAddDirty(NGL_RECT &dirty, bool &fDirty, const NGL_RECT &rect)
{
    // The flag marks the clean state, not the rectangle's values. Later calls grow the bounding
    // box: 0,0,9,9 joined with 20,5,29,14 gives 0,0,29,14, including the gap between them.
    if (!fDirty)
    {
        dirty = rect;
        fDirty = true;
        return;
    }
    dirty.left = rect.left < dirty.left ? rect.left : dirty.left;
    dirty.top = rect.top < dirty.top ? rect.top : dirty.top;
    dirty.right = rect.right > dirty.right ? rect.right : dirty.right;
    dirty.bottom = rect.bottom > dirty.bottom ? rect.bottom : dirty.bottom;
}

int32_t n3dsDirectDrawFullScreen(NGLDrawImage *pDrawImage, HWND__ *hWnd, const _GUID *pGuid, int32_t nWidth,
                                 int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency, bool fStereo)
{
    if (pDrawImage->CreateDirectDraw(pGuid) != 0)
        return 0;
    if (pDrawImage->SetFullScreenMode(hWnd, nWidth, nHeight, uint32_t(nBitsPerPixel), uint32_t(nFrequency), fStereo) ==
        0)
    {
        ::SetCursor(nullptr);
        return 1;
    }
    // The device exists but the mode change failed, so the surface for window mode is made before
    // answering 0, not handled.
    pDrawImage->CreatePrimarySurface();
    return 0;
}

int32_t n3dsDirectDrawWindowMode(NGLDrawImage *pDrawImage)
{
    if (pDrawImage->CreateDirectDraw(nullptr) == 0)
        pDrawImage->CreatePrimarySurface();
    return 1;
}

NGL_IMAGE_DRAW_CONTEXT *n3dsContext(NGL_IMAGE_DRAW_CONTEXT *&pContext)
{
    // Takes the caller's pointer by reference so that the new context is kept there; while it is
    // still null, each call tries the creation again.
    if (pContext == nullptr)
        pContext = nglCreateImageDrawContext();
    return pContext;
}

void n3dsReleaseContext(NGL_IMAGE_DRAW_CONTEXT *&pContext)
{
    if (pContext != nullptr)
        pContext->Release(pContext);
    // Nulling the caller's pointer makes a second release harmless and lets n3dsContext create a
    // fresh context afterwards.
    pContext = nullptr;
}

namespace {

N3DStereoDisplayInterface *Of(N3DSDisplayPlugin::I3DImageView *p)
{
    return N3DStereoDisplayInterface::FromPlugin(p);
}

// The virtual destructor destroys the whole display, and the table at p lies inside it, so p must
// not be used after this call.
void PluginDelete(N3DSDisplayPlugin::I3DImageView *p)
{
    delete Of(p);
}
int32_t PluginCapability1(N3DSDisplayPlugin::I3DImageView *p)
{
    return Of(p)->GetCapability1();
}
int32_t PluginCapability2(N3DSDisplayPlugin::I3DImageView *p)
{
    return Of(p)->GetCapability2();
}
int32_t PluginCapability3(N3DSDisplayPlugin::I3DImageView *p)
{
    return Of(p)->GetCapability3();
}
int32_t PluginAttachWindow(N3DSDisplayPlugin::I3DImageView *p, HWND__ *hWnd)
{
    return Of(p)->AttachWindow(hWnd);
}
int32_t PluginDetachWindow(N3DSDisplayPlugin::I3DImageView *p)
{
    return Of(p)->DetachWindow();
}
int32_t PluginReserved6(N3DSDisplayPlugin::I3DImageView *p)
{
    return Of(p)->Reserved6();
}
int32_t PluginReserved7(N3DSDisplayPlugin::I3DImageView *p)
{
    return Of(p)->Reserved7();
}
int32_t PluginWindowProc(N3DSDisplayPlugin::I3DImageView *p, HWND__ *hWnd, uint32_t nMessage, uint32_t wParam,
                         long lParam, long *pResult)
{
    return Of(p)->WindowProc(hWnd, nMessage, wParam, lParam, pResult);
}
int32_t PluginSetSize(N3DSDisplayPlugin::I3DImageView *p, int32_t a, int32_t b, int32_t w, int32_t h, int32_t c)
{
    return Of(p)->SetSize(a, b, w, h, c);
}
int32_t PluginSetDestination(N3DSDisplayPlugin::I3DImageView *p, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return Of(p)->SetDestination(x, y, w, h);
}
int32_t PluginChangeDisplayMode(N3DSDisplayPlugin::I3DImageView *p, HMONITOR__ *hMonitor, int32_t w, int32_t h,
                                int32_t bits, int32_t frequency)
{
    return Of(p)->ChangeDisplayMode(hMonitor, w, h, bits, frequency);
}
int32_t PluginRestoreDisplayMode(N3DSDisplayPlugin::I3DImageView *p)
{
    return Of(p)->RestoreDisplayMode();
}
int32_t PluginDrawViews(N3DSDisplayPlugin::I3DImageView *p, uint32_t nFlags, int32_t x, int32_t y,
                        const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount)
{
    return Of(p)->DrawViews(nFlags, x, y, ppViews, nCount);
}
int32_t PluginCompose(N3DSDisplayPlugin::I3DImageView *p)
{
    return Of(p)->Compose();
}
int32_t PluginPresent(N3DSDisplayPlugin::I3DImageView *p, uint32_t nFlags)
{
    return Of(p)->Present(nFlags);
}

// The order has to follow the members of I3DImageView. Several entries share one signature, so the
// compiler would accept two of them swapped and calls would reach the wrong operation.
const N3DSDisplayPlugin::I3DImageView kPluginTable = {
    &PluginDelete,         &PluginCapability1,       &PluginCapability2,        &PluginCapability3, &PluginAttachWindow,
    &PluginDetachWindow,   &PluginReserved6,         &PluginReserved7,          &PluginWindowProc,  &PluginSetSize,
    &PluginSetDestination, &PluginChangeDisplayMode, &PluginRestoreDisplayMode, &PluginDrawViews,   &PluginCompose,
    &PluginPresent,
};

} // namespace

// Each display gets its own copy of the table, because FromPlugin finds the object from the
// table's address; a table shared between displays could not tell them apart.
N3DStereoDisplayInterface::N3DStereoDisplayInterface()
    : m_plugin(kPluginTable), m_hWnd(nullptr), m_fHasDestination(0), m_ptDestination{0, 0}, m_sizeDestination{0, 0}
{}

N3DStereoDisplayInterface::~N3DStereoDisplayInterface() {}

N3DStereoDisplayInterface *N3DStereoDisplayInterface::FromPlugin(N3DSDisplayPlugin::I3DImageView *pTable)
{
    if (pTable == nullptr)
        return nullptr;
    // Relies on m_plugin being the first data member, directly behind the virtual table pointer.
    // With 4-byte pointers the table stands at offset 4, so 4 bytes are taken off. A member
    // declared before m_plugin would break this.
    return reinterpret_cast<N3DStereoDisplayInterface *>(reinterpret_cast<char *>(pTable) - sizeof(void *));
}

int32_t N3DStereoDisplayInterface::AttachWindow(HWND__ *hWnd)
{
    m_hWnd = hWnd;
    return 0;
}

int32_t N3DStereoDisplayInterface::DetachWindow()
{
    m_hWnd = nullptr;
    return 0;
}

int32_t N3DStereoDisplayInterface::Reserved6()
{
    return 0;
}

int32_t N3DStereoDisplayInterface::Reserved7()
{
    return 0;
}

// Answers 0, not handled, and leaves *pResult untouched.
int32_t N3DStereoDisplayInterface::WindowProc(HWND__ *, uint32_t, uint32_t, long, long *)
{
    return 0;
}

int32_t N3DStereoDisplayInterface::SetDestination(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight)
{
    m_ptDestination = {x, y};
    m_sizeDestination[0] = nWidth;
    m_sizeDestination[1] = nHeight;
    // Tells the kinds that the stored point and size count; until then the zeros from the
    // constructor mean that no destination was given.
    m_fHasDestination = 1;
    return 0;
}

// Here 0 means that the change was not handled, not that it succeeded.
int32_t N3DStereoDisplayInterface::ChangeDisplayMode(HMONITOR__ *, int32_t, int32_t, int32_t, int32_t)
{
    return 0;
}

int32_t N3DStereoDisplayInterface::RestoreDisplayMode()
{
    return 0;
}

int32_t N3DStereoDisplayInterface::Compose()
{
    return 0;
}

int32_t N3DStereoDisplayInterface::Present(uint32_t)
{
    return 0;
}
