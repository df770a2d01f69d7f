/*
 * Supplies the run-time class record and the empty constructor and destructor of the abstract
 * resource producer.
 */
#include "common/kovaragl/kgl_resource_producer.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLResourceProducer, KSystem::KObject)

KGLResourceProducer::KGLResourceProducer() {}

KGLResourceProducer::~KGLResourceProducer() {}

} // namespace KovaraGL
