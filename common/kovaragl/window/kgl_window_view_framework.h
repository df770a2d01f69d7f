// KovaraGL::KGLWindowViewFramework: the part of every generic window that
// runs a frame through the window's view producer.  It keeps the secondary
// view producers (extra outputs rendered before the main view), the thread's
// current secondary producer, and the exterior frame: the margins around
// the view, filled with a colour and tiled with images.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_image_object.h"

#include <cstdint>

namespace KovaraGL {

class KGLAbstractWindow;
class KGLPaintContextInterface;
class KGLPaintInterface;
class K3DRenderContextInterface;
class KGLSecondaryViewProducer;
class KGLWindowViewProducer;

class NSL_EXPORT KGLWindowViewFramework : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowViewFramework)

public:
    enum : uint32_t
    {
        exteriorFillColor = 1,
        exteriorStretchImage = 2,
    };

    // The window is not owned; the producer (when given) is.
    KGLWindowViewFramework(KGLAbstractWindow *pWindow, KGLWindowViewProducer *pProducer);
    // Releases the images and the list and deletes an owned producer.
    virtual ~KGLWindowViewFramework();
    KGLWindowViewFramework(const KGLWindowViewFramework &) = delete;
    KGLWindowViewFramework &operator=(const KGLWindowViewFramework &) = delete;

    // 1 for null or a producer already listed; else appended (and made the
    // primary with bPrimary), 0.
    int AddSecondaryViewProducer(KGLSecondaryViewProducer *pProducer, bool bPrimary);
    // 1 when not listed; else removed (no longer primary), 0.
    int RemoveSecondaryViewProducer(KGLSecondaryViewProducer *pProducer);
    // Null with bEnable clears the primary; otherwise the producer must be
    // listed (1 if not): bEnable makes it the primary, clear un-makes it.
    int SetPrimaryViewProducer(KGLSecondaryViewProducer *pProducer, bool bEnable);
    // Stores the producer (owned when not null); the previous one is
    // returned, neither deleted nor released.
    KGLWindowViewProducer *SetViewProducer(KGLWindowViewProducer *pProducer);
    KGLWindowViewProducer *GetViewProducer() const { return m_pProducer; }
    // Flags (exteriorFillColor, exteriorStretchImage), colour and the five
    // images (null allowed); 0.
    int SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor, KGLImageObject *pDefault, KGLImageObject *pLeft,
                                   KGLImageObject *pRight, KGLImageObject *pUpper, KGLImageObject *pUnder);

    uint32_t GetSecondaryViewProducerCount() const { return m_Secondary.GetLength(); }
    KGLSecondaryViewProducer *GetSecondaryViewProducer(uint32_t nIndex) const;
    KGLSecondaryViewProducer *GetPrimaryViewProducer() const { return m_pPrimary; }
    // Ends the frame's designation of a secondary producer (after the
    // present).
    void ClearDesignation() { m_pDesignated = nullptr; }

    // The secondary producer the calling thread is rendering for, or null.
    static KGLSecondaryViewProducer *GetCurrentSecondaryViewProducer();
    // Sets (null: clears) the calling thread's current secondary producer.
    static void SetCurrentSecondaryViewProducer(KGLSecondaryViewProducer *pProducer);

    // Renders a frame under the window's lock: the begin-frame notices, the
    // active secondary views, then (unless the primary secondary producer
    // hides it) the main view's render context and its paint context with
    // the exterior frame and the direct paint listener.  The targets are the
    // window's own (null: the producer's).  Missing contexts skip their part.
    void Render(KGLAbstractWindow *pWindow, KGLImage *pColor, KGLImage *pDepth);
    // Paints a render context through the listener: in a stereo context
    // once per parallax view, else once in the mono view.
    static void PaintContext(KGLAbstractWindow *pWindow, KGLPaintInterface *pListener,
                             K3DRenderContextInterface *pContext, bool bStereo);

    // Fills and tiles the margins around the window's view in the context.
    void DrawExteriorFrame(KGLPaintContextInterface *pContext);
    // Tiles the image over the band (x0, y0)-(x1, y1) at the scale, aligned
    // on the right or bottom edge when asked.  An image without area draws
    // nothing.
    static void TileImage(KGLPaintContextInterface *pContext, KGLImageObject *pImage, double x0, double y0, double x1,
                          double y1, bool bAlignRight, bool bAlignBottom, double scale);

protected:
    int Find(KGLSecondaryViewProducer *pProducer) const;

    KGLAbstractWindow *m_pWindow;
    KGLWindowViewProducer *m_pProducer;
    uint8_t m_bOwnsProducer;
    KSystem::KArray<KGLSecondaryViewProducer *> m_Secondary;
    KGLSecondaryViewProducer *m_pPrimary;
    // Only ever cleared: when its producer is removed and after a present.
    KGLSecondaryViewProducer *m_pDesignated;
    uint32_t m_nExteriorFlags;
    uint32_t m_rgbExteriorColor;
    KSystem::KSmartReference<KGLImageObject> m_DefaultImage;
    KSystem::KSmartReference<KGLImageObject> m_LeftImage;
    KSystem::KSmartReference<KGLImageObject> m_RightImage;
    KSystem::KSmartReference<KGLImageObject> m_UpperImage;
    KSystem::KSmartReference<KGLImageObject> m_UnderImage;
};

} // namespace KovaraGL
