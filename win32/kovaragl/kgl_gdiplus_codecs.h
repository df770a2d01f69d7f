// The GDI+ decoder and encoder as the codec registries make them, without
// GDI+'s own headers (the classes are in kgl_gdiplus_image_codec.h, which
// only Windows-specific files include).
#pragma once

#include "base/nsl_export.h"

namespace KovaraGL {

class KGLImageDecoderInterface;
class KGLImageEncoderInterface;

// A decoder or encoder bound to the system's GDI+; null when GDI+ does not
// load.
NSL_EXPORT KGLImageDecoderInterface *NewBoundGdiplusImageDecoder();
NSL_EXPORT KGLImageEncoderInterface *NewBoundGdiplusImageEncoder();

} // namespace KovaraGL
