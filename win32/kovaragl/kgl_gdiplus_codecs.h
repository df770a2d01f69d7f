// The Windows-bound codecs as the codec registries make them: the GDI+
// decoder and encoder, without GDI+'s own headers (the classes are in
// kgl_gdiplus_image_codec.h, which only Windows-specific files include),
// and the AVI frame decoder (kgl_avi_image_decoder.h).
#pragma once

#include "base/nsl_export.h"

namespace KovaraGL {

class KGLImageDecoderInterface;
class KGLImageEncoderInterface;

// A decoder or encoder bound to the system's GDI+; null when GDI+ does not
// load.
NSL_EXPORT KGLImageDecoderInterface *NewBoundGdiplusImageDecoder();
NSL_EXPORT KGLImageEncoderInterface *NewBoundGdiplusImageEncoder();
// A new AVI frame decoder.
NSL_EXPORT KGLImageDecoderInterface *NewAVIImageDecoder();

} // namespace KovaraGL
