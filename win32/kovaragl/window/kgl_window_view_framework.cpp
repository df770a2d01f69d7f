// The view framework's producer lists, the thread's current secondary
// producer and the exterior frame.  The source lies in the Windows half
// because the current producer is a named value of the system library's
// Win32 thread storage.
#include "common/kovaragl/window/kgl_window_view_framework.h"

#include "codec/kgl_affine.h"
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

const wchar_t kCurrentProducerName[] = L"KGLSecondaryViewProducer::Current";

// The window's lock around a list change, released on every path.
class WindowLock
{
public:
    explicit WindowLock(KGLAbstractWindow *pWindow) : m_pWindow(pWindow)
    {
        if (m_pWindow != nullptr)
            m_pWindow->Lock(-1);
    }
    ~WindowLock()
    {
        if (m_pWindow != nullptr)
            m_pWindow->Unlock();
    }
    WindowLock(const WindowLock &) = delete;
    WindowLock &operator=(const WindowLock &) = delete;

private:
    KGLAbstractWindow *m_pWindow;
};

} // namespace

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
    if (m_pPrimary == pProducer)
        m_pPrimary = nullptr;
    if (m_pDesignated == pProducer)
        m_pDesignated = nullptr;
    return 0;
}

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

KGLWindowViewProducer *KGLWindowViewFramework::SetViewProducer(KGLWindowViewProducer *pProducer)
{
    KGLWindowViewProducer *pPrevious = m_pProducer;
    m_pProducer = pProducer;
    m_bOwnsProducer = pProducer != nullptr ? 1 : 0;
    return pPrevious;
}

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
    return static_cast<KGLSecondaryViewProducer *>(pObject->DynamicCast(&KGLSecondaryViewProducer::m_RuntimeClass));
}

void KGLWindowViewFramework::SetCurrentSecondaryViewProducer(KGLSecondaryViewProducer *pProducer)
{
    KSystem::KThread::SetLocalStorageAs(kCurrentProducerName, pProducer);
}

void KGLWindowViewFramework::DrawExteriorFrame(KGLPaintContextInterface *pContext)
{
    if (pContext == nullptr || m_pWindow == nullptr)
        return;
    KGLImageRect client, view;
    if (m_pWindow->GetInternalDisplayPosition(&client, &view) != 0)
        return;
    const int32_t W = client.w, H = client.h;
    const int32_t x = view.x, y = view.y, w = view.w, h = view.h;
    struct Band
    {
        bool bDrawn;
        KGLImageRect rect;
        KGLImageObject *pImage;
        bool bSide;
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
        if (m_nExteriorFlags & exteriorFillColor)
            pContext->FillRectangle(r.x, r.y, r.w, r.h, m_rgbExteriorColor, 0.0, 0);
        KGLImageObject *pImage = band.pImage != nullptr ? band.pImage : pDefault;
        if (pImage == nullptr)
            continue;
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

void KGLWindowViewFramework::TileImage(KGLPaintContextInterface *pContext, KGLImageObject *pImage, double x0, double y0,
                                       double x1, double y1, bool bAlignRight, bool bAlignBottom, double scale)
{
    if (pContext == nullptr || pImage == nullptr)
        return;
    // A tile without area (or a scale that leaves none) would never
    // advance: the band's image is skipped.
    const double tileWidth = pImage->GetWidth() * scale, tileHeight = pImage->GetHeight() * scale;
    if (!(tileWidth > 0) || !(tileHeight > 0))
        return;
    double u0 = x0, v0 = y0;
    if (bAlignRight)
    {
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
    for (double v = v0; y1 > v + 0.1; v += tileHeight)
        for (double u = u0; x1 > u + 0.1; u += tileWidth)
        {
            param.ptPaint = KGLPoint(static_cast<int32_t>(std::floor(u)), static_cast<int32_t>(std::floor(v)));
            pContext->DrawImage(param, pImage, nullptr);
        }
}

} // namespace KovaraGL
