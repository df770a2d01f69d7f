// KovaraGL::KGLFontStyle: which font a text is drawn in (style bits, pixel
// size and face name), and its GDI description.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

struct tagLOGFONTA;

namespace KovaraGL {

// A plain, copyable record; the face text is not owned (null is the empty
// name).
struct NSL_EXPORT KGLFontStyle
{
    enum : uint32_t
    {
        styleItalic = 0x1,
        styleBold = 0x2,
        styleNoSmooth = 0x10000,
        styleDoubleResolution = 0x20000,
    };

    uint32_t styles;
    int32_t size;
    const wchar_t *face;

    // The GDI description: height = size, weight 700 when bold, italic,
    // the default character set, and the face in the system code page (at
    // most the 32 bytes of the face field).
    void GetLogFont(tagLOGFONTA *pLogFont) const;
};

} // namespace KovaraGL
