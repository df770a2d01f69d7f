// Image buffers made from GDI handles: a bitmap's pixels, and an icon or
// cursor with its masks turned into alpha and its hot spot as origin.  The
// functions keep no state and may run on any thread.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"

struct HBITMAP__;
struct HICON__;

namespace KovaraGL {

// A new 32-bit buffer (formatRGB, top row first) with the bitmap's pixels
// at its own size; the caller releases it.  Null for a null or unreadable
// bitmap.
NSL_EXPORT KGLImageBuffer *kglCreateImageBufferFromBitmap(HBITMAP__ *hBitmap);
// A new 32-bit buffer of an icon or cursor: the colour bitmap with the AND
// mask as alpha (colour premultiplied by it), or for a monochrome cursor
// the AND and XOR masks as black, white and transparent.  ptOrigin is the
// hot spot.  Null when the handle gives no bitmap.
NSL_EXPORT KGLImageBuffer *kglCreateImageBufferFromIcon(HICON__ *hIcon);
// Turns an icon's AND mask (byte 0 of each mask pixel) into alpha of the
// colour buffer over the area both cover; a mask taller than the colour
// holds the XOR mask below the AND mask.  Nothing for null or non-32-bit
// buffers.
NSL_EXPORT void kglApplyIconMask(KGLImageBuffer *pColor, const KGLImageBuffer *pMask);

} // namespace KovaraGL
