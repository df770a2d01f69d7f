/*
 * Gives the abstract paint target its runtime class, derived from KSystem::KObject, and its empty
 * constructor and destructor.
 */
#include "common/kovaragl/kgl_paint_context_interface.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLPaintContextInterface, KSystem::KObject)

namespace KovaraGL {

KGLPaintContextInterface::KGLPaintContextInterface() {}

KGLPaintContextInterface::~KGLPaintContextInterface() {}

} // namespace KovaraGL
