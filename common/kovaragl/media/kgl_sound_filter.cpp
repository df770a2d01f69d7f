#include "common/kovaragl/media/kgl_sound_filter.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundFilterInterface, NSLObject)

namespace KovaraGL {

KGLSoundFilterInterface::~KGLSoundFilterInterface() {}

} // namespace KovaraGL
