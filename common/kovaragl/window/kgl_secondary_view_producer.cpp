// The secondary view producer's view matrices.
#include "common/kovaragl/window/kgl_secondary_view_producer.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSecondaryViewProducer, KSystem::KObject)

namespace KovaraGL {

KGLSecondaryViewProducer::KGLSecondaryViewProducer()
{
    for (K4DFloatMatrix &matrix : m_ViewMatrix)
        matrix.Scaling(1.0f, 1.0f, 1.0f, 1.0f);
}

KGLSecondaryViewProducer::~KGLSecondaryViewProducer() {}

void KGLSecondaryViewProducer::SetViewMatrix(int nIndex, const K4DFloatMatrix &matrix)
{
    if (nIndex == 0 || nIndex == 1)
    {
        m_ViewMatrix[nIndex] = matrix;
        return;
    }
    // Any other index, such as 2 or -1, fills both slots. GetViewMatrix instead maps every index
    // but 1 to slot 0, so after this either view returns the same matrix.
    m_ViewMatrix[0] = matrix;
    m_ViewMatrix[1] = matrix;
}

} // namespace KovaraGL
