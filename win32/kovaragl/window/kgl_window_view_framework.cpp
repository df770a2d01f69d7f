// The view framework's producer lists, the thread's current secondary
// producer and the exterior frame.  The source lies in the Windows half
// because the current producer is a named value of the system library's
// Win32 thread storage.
#include "common/kovaragl/window/kgl_window_view_framework.h"

#include "codec/kgl_affine.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "win32/kovara/ksys_thread.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowViewFramework, NSLObject)

namespace KovaraGL {

namespace {

// SetCurrentSecondaryViewProducer and GetCurrentSecondaryViewProducer must use the same name, or
// the reader finds nothing in the thread's storage.
const wchar_t kCurrentProducerName[] = L"KGLSecondaryViewProducer::Current";

// The window's lock around a list change or a frame, released on every
// path; a frame passes its source position for the lock's diagnostics.
class WindowLock
{
public:
    // A non-zero result from either lock call means the lock was not obtained; the pointer is then
    // cleared so that the destructor does not release a lock this object does not hold.
    explicit WindowLock(KGLAbstractWindow *pWindow, const char *pszFile = nullptr, int nLine = 0) : m_pWindow(pWindow)
    {
        if (m_pWindow == nullptr)
            return;
        const int nResult = pszFile != nullptr ? m_pWindow->LockAt(pszFile, nLine, -1) : m_pWindow->Lock(-1);
        if (nResult != 0)
            m_pWindow = nullptr;
    }
    ~WindowLock()
    {
        if (m_pWindow != nullptr)
            m_pWindow->Unlock();
    }
    WindowLock(const WindowLock &) = delete;
    WindowLock &operator=(const WindowLock &) = delete;

    // Render gives up the frame when this is false. A framework built without a window has nothing
    // to lock, and its list changes then run unlocked.
    bool IsTaken() const { return m_pWindow != nullptr; }

private:
    // Doubles as the state flag: null means there is nothing to unlock.
    KGLAbstractWindow *m_pWindow;
};

// The calling thread's current secondary producer for one secondary view,
// cleared on every path.
class CurrentProducerScope
{
public:
    explicit CurrentProducerScope(KGLSecondaryViewProducer *pProducer)
    {
        KGLWindowViewFramework::SetCurrentSecondaryViewProducer(pProducer);
    }
    // Resets to null and not to an earlier value, so these scopes must not be nested: after an
    // inner one ends, the outer producer is no longer current.
    ~CurrentProducerScope() { KGLWindowViewFramework::SetCurrentSecondaryViewProducer(nullptr); }
    CurrentProducerScope(const CurrentProducerScope &) = delete;
    CurrentProducerScope &operator=(const CurrentProducerScope &) = delete;
};

// Runs the closing half of a pair (a context's release, a render's end)
// on every path out of a frame, a listener's exception included.
template <class F> class ClosingCall
{
public:
    explicit ClosingCall(F close) : m_close(close) {}
    // A destructor is noexcept by default, and an exception from the closing call would end the
    // program; noexcept(false) lets it reach the caller. If the scope is already being left by
    // another exception, a second one still terminates.
    ~ClosingCall() noexcept(false) { m_close(); }
    ClosingCall(const ClosingCall &) = delete;
    ClosingCall &operator=(const ClosingCall &) = delete;

private:
    // The lambdas passed in capture by reference, so the variables they use must be declared
    // before this object and thereby outlive it.
    F m_close;
};

// Selects the stereo view of a paint context that is a render context; a
// plain paint context has one view only.
void SelectView(K3DRenderContextInterface *pContext, int nView)
{
    // The null test matters because callers pass the result of a DynamicCast.
    if (pContext != nullptr)
        pContext->SelectParallaxView(nView);
}

} // namespace

// A producer passed here becomes the framework's property and is deleted by the destructor, unless
// SetViewProducer replaces it first.
KGLWindowViewFramework::KGLWindowViewFramework(KGLAbstractWindow *pWindow, KGLWindowViewProducer *pProducer)
    : m_pWindow(pWindow), m_pProducer(pProducer), m_bOwnsProducer(pProducer != nullptr ? 1 : 0), m_pPrimary(nullptr),
      m_pDesignated(nullptr), m_nExteriorFlags(0), m_rgbExteriorColor(0)
{}

KGLWindowViewFramework::~KGLWindowViewFramework()
{
    m_DefaultImage.ReleaseReference();
    m_LeftImage.ReleaseReference();
    m_RightImage.ReleaseReference();
    m_UpperImage.ReleaseReference();
    m_UnderImage.ReleaseReference();
    m_Secondary.RemoveAll();
    if (m_bOwnsProducer)
        delete m_pProducer;
}

// Compares pointers, not contents, and returns -1 when there is no match. The methods that change
// the list or the primary producer call it with the window lock object already in place, so the
// index stays valid until they use it.
int KGLWindowViewFramework::Find(KGLSecondaryViewProducer *pProducer) const
{
    for (uint32_t i = 0; i < m_Secondary.GetLength(); ++i)
        if (m_Secondary[i] == pProducer)
            return static_cast<int>(i);
    return -1;
}

KGLSecondaryViewProducer *KGLWindowViewFramework::GetSecondaryViewProducer(uint32_t nIndex) const
{
    return nIndex < m_Secondary.GetLength() ? m_Secondary[nIndex] : nullptr;
}

// Returns 0 on success and 1 for a null producer, a duplicate or a failed insertion. A duplicate
// is refused before bPrimary is looked at, so adding a listed producer again does not make it
// primary; SetPrimaryViewProducer does that.
int KGLWindowViewFramework::AddSecondaryViewProducer(KGLSecondaryViewProducer *pProducer, bool bPrimary)
{
    if (pProducer == nullptr)
        return 1;
    WindowLock lock(m_pWindow);
    if (Find(pProducer) >= 0)
        return 1;
    if (m_Secondary.Add(pProducer) < 0)
        return 1;
    if (bPrimary)
        m_pPrimary = pProducer;
    return 0;
}

int KGLWindowViewFramework::RemoveSecondaryViewProducer(KGLSecondaryViewProducer *pProducer)
{
    WindowLock lock(m_pWindow);
    const int nIndex = Find(pProducer);
    if (nIndex < 0)
        return 1;
    m_Secondary.RemoveAt(static_cast<uint32_t>(nIndex));
    // Render dereferences m_pPrimary without searching the list, so a removed producer must not
    // stay behind in either of these pointers.
    if (m_pPrimary == pProducer)
        m_pPrimary = nullptr;
    if (m_pDesignated == pProducer)
        m_pDesignated = nullptr;
    return 0;
}

// Null with bEnable true clears the primary producer. Null with bEnable false returns 1, because
// the list holds no null entry. Disabling a listed producer that is not primary succeeds and
// changes nothing.
int KGLWindowViewFramework::SetPrimaryViewProducer(KGLSecondaryViewProducer *pProducer, bool bEnable)
{
    WindowLock lock(m_pWindow);
    if (pProducer == nullptr && bEnable)
    {
        m_pPrimary = nullptr;
        return 0;
    }
    if (Find(pProducer) < 0)
        return 1;
    if (bEnable)
        m_pPrimary = pProducer;
    else if (m_pPrimary == pProducer)
        m_pPrimary = nullptr;
    return 0;
}

// Hands back the earlier producer without deleting it, so the caller has to dispose of it. The
// ownership flag from here on describes the new producer.
KGLWindowViewProducer *KGLWindowViewFramework::SetViewProducer(KGLWindowViewProducer *pProducer)
{
    KGLWindowViewProducer *pPrevious = m_pProducer;
    m_pProducer = pProducer;
    m_bOwnsProducer = pProducer != nullptr ? 1 : 0;
    return pPrevious;
}

// Stores the settings for the next DrawExteriorFrame. A null side image is allowed: that band then
// uses pDefault, or has no image if pDefault is null too.
int KGLWindowViewFramework::SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor, KGLImageObject *pDefault,
                                                       KGLImageObject *pLeft, KGLImageObject *pRight,
                                                       KGLImageObject *pUpper, KGLImageObject *pUnder)
{
    m_nExteriorFlags = nFlags;
    m_rgbExteriorColor = rgbColor;
    m_DefaultImage = pDefault;
    m_LeftImage = pLeft;
    m_RightImage = pRight;
    m_UpperImage = pUpper;
    m_UnderImage = pUnder;
    return 0;
}

KGLSecondaryViewProducer *KGLWindowViewFramework::GetCurrentSecondaryViewProducer()
{
    NSLObject *pObject = KSystem::KThread::GetLocalStorageAs(kCurrentProducerName);
    if (pObject == nullptr)
        return nullptr;
    // The storage holds a plain NSLObject pointer, so the runtime class is checked before it is
    // used as a producer.
    return static_cast<KGLSecondaryViewProducer *>(pObject->DynamicCast(&KGLSecondaryViewProducer::m_RuntimeClass));
}

void KGLWindowViewFramework::SetCurrentSecondaryViewProducer(KGLSecondaryViewProducer *pProducer)
{
    KSystem::KThread::SetLocalStorageAs(kCurrentProducerName, pProducer);
}

// Calls the listener once for a mono view and twice for stereo, right eye first. The second stereo
// pass shares the last two lines with the mono case, so the left view is still selected on return.
void KGLWindowViewFramework::PaintContext(KGLAbstractWindow *pWindow, KGLPaintInterface *pListener,
                                          K3DRenderContextInterface *pContext, bool bStereo)
{
    if (pListener == nullptr || pContext == nullptr)
        return;
    if (bStereo)
    {
        pContext->SelectParallaxView(stereoViewRight);
        // Each pass starts from a reset transformation, so whatever the listener set for the right
        // eye does not shift the left one.
        pContext->ResetTransformation();
        pListener->OnPaint(pWindow, pContext);
        pContext->SelectParallaxView(stereoViewLeft);
    }
    else
        pContext->SelectParallaxView(stereoViewAuto);
    pContext->ResetTransformation();
    pListener->OnPaint(pWindow, pContext);
}

// Draws one frame under the window lock: both listeners prepare, the active secondary producers
// render, and then the main view is drawn unless an active primary producer hides it. The main
// view takes two passes, a render context for the paint listener and after it a paint context for
// the exterior frame and the direct listener.
void KGLWindowViewFramework::Render(KGLAbstractWindow *pWindow, KGLImage *pColor, KGLImage *pDepth)
{
    if (pWindow == nullptr)
        return;
    WindowLock lock(pWindow, __FILE__, __LINE__);
    if (!lock.IsTaken())
        return;
    KGLPaintInterface *pPaint = pWindow->GetPaintInterface();
    KGLPaintInterface *pDirect = pWindow->GetDirectPaintInterface();
    if (pPaint != nullptr)
        pPaint->OnPreparePaint(pWindow);
    if (pDirect != nullptr)
        pDirect->OnPreparePaint(pWindow);
    // Decided before the secondary views are painted, so a listener that changes the primary
    // producer while painting affects the main view from the next frame on.
    const bool bMainHidden = m_pPrimary != nullptr && m_pPrimary->IsActive() && m_pPrimary->HidesMainView();

    for (uint32_t i = 0; i < m_Secondary.GetLength(); ++i)
    {
        KGLSecondaryViewProducer *pProducer = m_Secondary[i];
        if (pProducer == nullptr || !pProducer->IsActive())
            continue;
        CurrentProducerScope current(pProducer);
        K3DRenderContextInterface *pContext = pProducer->BeginRender(pWindow);
        // EndRender runs even when BeginRender returned null. As locals are destroyed in reverse
        // order, it also runs before the current producer is cleared and can still query it.
        ClosingCall end([&] { pProducer->EndRender(pWindow, pContext); });
        if (pContext != nullptr)
            PaintContext(pWindow, pPaint, pContext, pProducer->IsStereo());
    }

    if (bMainHidden || m_pProducer == nullptr)
        return;
    const bool bStereo = m_pProducer->IsStereo();
    if (K3DRenderContextInterface *pContext =
            m_pProducer->GetRenderContext(pWindow, 1, 0, pColor, pDepth, nullptr, nullptr))
    {
        // The block ends here for the render context: it is released before the paint context
        // below is requested. Without a render context, the paint context pass still takes place.
        ClosingCall release([&] { m_pProducer->ReleaseRenderContext(pWindow, pContext, 1); });
        PaintContext(pWindow, pPaint, pContext, bStereo);
    }
    KGLPaintContextInterface *pPaintContext =
        m_pProducer->GetPaintContext(pWindow, 1, 0, pColor, pDepth, nullptr, nullptr);
    if (pPaintContext == nullptr)
        return;
    ClosingCall release([&] { m_pProducer->ReleasePaintContext(pWindow, pPaintContext, 1); });
    // The direct listener paints client pixels through the context's 3D
    // face, which every producer's paint context has.
    auto *p3D = static_cast<K3DRenderContextInterface *>(
        pPaintContext->DynamicCast(&K3DRenderContextInterface::m_RuntimeClass));
    // The exterior frame and the direct listener are repeated for both eyes; the left eye's
    // drawing is the common code after the branch.
    if (bStereo)
    {
        SelectView(p3D, stereoViewRight);
        pPaintContext->ResetTransformation();
        DrawExteriorFrame(pPaintContext);
        if (pDirect != nullptr)
            pDirect->OnPaint(pWindow, p3D);
        SelectView(p3D, stereoViewLeft);
        pPaintContext->ResetTransformation();
    }
    else
    {
        SelectView(p3D, stereoViewAuto);
        pPaintContext->ResetTransformation();
    }
    DrawExteriorFrame(pPaintContext);
    if (pDirect != nullptr)
        pDirect->OnPaint(pWindow, p3D);
}

// Fills the part of the client area that the view leaves free. With a client of 1920x1080 and a
// view at x 240, y 0 of 1440x1080, the left band is 0..240 and the right band 1680..1920, both
// 1080 high, while the upper and lower bands are skipped.
void KGLWindowViewFramework::DrawExteriorFrame(KGLPaintContextInterface *pContext)
{
    if (pContext == nullptr || m_pWindow == nullptr)
        return;
    KGLImageRect client, view;
    if (m_pWindow->GetInternalDisplayPosition(&client, &view) != 0)
        return;
    const int32_t W = client.w, H = client.h;
    const int32_t x = view.x, y = view.y, w = view.w, h = view.h;
    // Side bands span the full client height and the upper and lower ones just the view's width,
    // so the corners belong to the side bands and no two bands overlap.
    struct Band
    {
        bool bDrawn;
        KGLImageRect rect;
        KGLImageObject *pImage;
        // Selects the edge that stretching fits: height for the side bands, width for the others.
        bool bSide;
        // The left image is aligned right and the upper one to the bottom, so that whole tiles
        // meet the view and cut ones fall at the window's outer edge.
        bool bAlignRight, bAlignBottom;
    } bands[] = {
        {x > 0, KGLImageRect(0, 0, x, H), m_LeftImage.Get(), true, true, false},
        {x + w < W, KGLImageRect(x + w, 0, W - x - w, H), m_RightImage.Get(), true, false, false},
        {y > 0, KGLImageRect(x, 0, w, y), m_UpperImage.Get(), false, false, true},
        {y + h < H, KGLImageRect(x, y + h, w, H - y - h), m_UnderImage.Get(), false, false, false},
    };
    KGLImageObject *pDefault = m_DefaultImage.Get();
    for (const Band &band : bands)
    {
        if (!band.bDrawn)
            continue;
        const KGLImageRect &r = band.rect;
        // The colour goes down first, so it shows through wherever the image is transparent or
        // missing.
        if (m_nExteriorFlags & exteriorFillColor)
            pContext->FillRectangle(r.x, r.y, r.w, r.h, m_rgbExteriorColor, 0.0, 0);
        KGLImageObject *pImage = band.pImage != nullptr ? band.pImage : pDefault;
        if (pImage == nullptr)
            continue;
        // Stretching keeps the image's proportions, as one factor serves both axes. A side image
        // 540 high in a client 1080 high gets scale 2.0, and its width doubles as well.
        double scale = 1.0;
        if (m_nExteriorFlags & exteriorStretchImage)
        {
            const int32_t nSide = band.bSide ? pImage->GetHeight() : pImage->GetWidth();
            // An image without area is skipped below; no division by 0.
            if (nSide > 0)
                scale = band.bSide ? static_cast<double>(H) / nSide : static_cast<double>(w) / nSide;
        }
        TileImage(pContext, pImage, r.x, r.y, static_cast<double>(r.x) + r.w, static_cast<double>(r.y) + r.h,
                  band.bAlignRight, band.bAlignBottom, scale);
    }
}

// Covers the rectangle x0..x1, y0..y1 with copies of the image, starting at the left and upper
// edge unless an alignment flag moves the start.
void KGLWindowViewFramework::TileImage(KGLPaintContextInterface *pContext, KGLImageObject *pImage, double x0, double y0,
                                       double x1, double y1, bool bAlignRight, bool bAlignBottom, double scale)
{
    if (pContext == nullptr || pImage == nullptr)
        return;
    // A tile without area (or a scale that leaves none) would never
    // advance: the band's image is skipped.
    const double tileWidth = pImage->GetWidth() * scale, tileHeight = pImage->GetHeight() * scale;
    // Written as a negated comparison so that a NaN size is rejected too.
    if (!(tileWidth > 0) || !(tileHeight > 0))
        return;
    double u0 = x0, v0 = y0;
    if (bAlignRight)
    {
        // Steps back from the right edge until the band's start is covered. For 0..240 and a tile
        // 100 wide, u0 goes 140, 40, -60, and the last tile ends exactly at 240.
        u0 = x1 - tileWidth;
        while (u0 > x0)
            u0 -= tileWidth;
    }
    if (bAlignBottom)
    {
        v0 = y1 - tileHeight;
        while (v0 > y0)
            v0 -= tileHeight;
    }
    KGLAffine affine;
    affine.SetIdentity();
    affine.a11 = static_cast<float>(scale);
    affine.a22 = static_cast<float>(scale);
    KGLPaintParam param;
    param.pAffine = &affine;
    // The 0.1 margin absorbs rounding from the repeated additions: if a tile ends at 1079.9999 in
    // a band ending at 1080, no further row or column is drawn for the remainder.
    for (double v = v0; y1 > v + 0.1; v += tileHeight)
        for (double u = u0; x1 > u + 0.1; u += tileWidth)
        {
            // Start positions can be negative, and floor rounds them in the same direction as
            // positive ones: -0.5 becomes -1, where a plain cast would give 0.
            param.ptPaint = KGLPoint(static_cast<int32_t>(std::floor(u)), static_cast<int32_t>(std::floor(v)));
            pContext->DrawImage(param, pImage, nullptr);
        }
}

} // namespace KovaraGL
