// The view producer's point mapping.
#include "common/kovaragl/window/kgl_window_view_producer.h"

#include "codec/kgl_affine.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowViewProducer, NSLObject)

namespace KovaraGL {

// Its class name is the plain name, as scripts and diagnostics know it.
NSL_IMPLEMENT_RUNTIME_CLASS(KGLWindowViewSynchronizer, NSLObject)

KGLWindowViewProducer::~KGLWindowViewProducer() {}

void KGLWindowViewProducer::ViewToClient(double *pPoint)
{
    KGLAffine m;
    m.SetIdentity();
    GetViewTransform(m);
    const double x = pPoint[0], y = pPoint[1];
    pPoint[0] = m.a11 * x + m.a12 * y + m.a13;
    pPoint[1] = m.a21 * x + m.a22 * y + m.a23;
}

void KGLWindowViewProducer::ClientToView(double *pPoint)
{
    KGLAffine m;
    m.SetIdentity();
    GetViewTransform(m);
    const double det = static_cast<double>(m.a11) * m.a22 - static_cast<double>(m.a12) * m.a21;
    // A (nearly) singular transform is not divided by: its determinant
    // scales the adjugate instead, so every point lands near (0, 0).
    const double f = (det > 1e-8 || det < -1e-8) ? 1.0 / det : det;
    const double dx = pPoint[0] - m.a13, dy = pPoint[1] - m.a23;
    pPoint[0] = f * (m.a22 * dx - m.a12 * dy);
    pPoint[1] = f * (m.a11 * dy - m.a21 * dx);
}

} // namespace KovaraGL
