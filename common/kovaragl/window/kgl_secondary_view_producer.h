// KovaraGL::KGLSecondaryViewProducer: the base of the producers of extra
// outputs (the eyes of a head-mounted display and the like) that the view
// framework renders before a window's main view.  A system object, so
// smart references can hold it.
#pragma once

#include "common/kovara/ksys_object.h"
#include "threed/math/k3d_float_matrix.h"

namespace KovaraGL {

class KGLAbstractWindow;
class K3DRenderContextInterface;

class NSL_EXPORT KGLSecondaryViewProducer : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSecondaryViewProducer)

public:
    // Both view matrices identity.
    KGLSecondaryViewProducer();
    virtual ~KGLSecondaryViewProducer();

    virtual K3DRenderContextInterface *BeginRender(KGLAbstractWindow *pWindow) = 0;
    virtual void EndRender(KGLAbstractWindow *pWindow, K3DRenderContextInterface *pContext) = 0;
    // Called after the window's main present.
    virtual void Present(KGLAbstractWindow *pWindow, bool bPrimary) = 0;
    // True: the context carries two parallax views.
    virtual bool IsStereo() = 0;
    // Asked of the framework's primary secondary producer only.
    virtual bool HidesMainView() = 0;
    // Inactive producers are skipped.
    virtual bool IsActive() = 0;
    // Index 0 or 1 sets that view's matrix; any other index sets both.
    virtual void SetViewMatrix(int nIndex, const K4DFloatMatrix &matrix);

    const K4DFloatMatrix &GetViewMatrix(int nIndex) const { return m_ViewMatrix[nIndex == 1 ? 1 : 0]; }

protected:
    K4DFloatMatrix m_ViewMatrix[2];
};

} // namespace KovaraGL
