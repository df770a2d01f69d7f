// The GDI members of KGLImage: output through the image's DIB section and
// creation from bitmap, icon and cursor handles.
#include "common/kovaragl/kgl_image_object.h"

#include "base/nsl_win32.h"
#include "win32/kovaragl/kgl_icon_image_buffer.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

namespace KovaraGL {

namespace {

// CreateFromImageBuffer of a temporary buffer, which is released; 1 when
// there is none.
int CreateFromTemporary(KGLImageObject *pImage, KGLImageBuffer *pTemporary, uint64_t flags)
{
    if (pTemporary == nullptr)
        return 1;
    const int result = pImage->CreateFromImageBuffer(pTemporary, flags);
    kglReleaseImageBuffer(pTemporary);
    return result;
}

} // namespace

int KGLImage::Draw(HDC__ *hDC, int32_t x, int32_t y, const KGLSize *pSize, const KGLImageRect *pRect, uint32_t rop)
{
    if (hDC == nullptr)
        return 1;
    KGLImageWin32DIBitmap *pDIB = KGLImageWin32DIBitmap::GetFromImage(this);
    if (pDIB == nullptr || pDIB->GetDC() == nullptr || pDIB->GetBits() == nullptr)
        return 1;
    const KGLSize size = GetImageSize();
    const KGLImageRect whole(0, 0, size.w, size.h);
    KGLImageRect source = whole;
    if (pRect != nullptr && !kglIntersectRect(&source, pRect, &whole))
        return 1;
    if (source.IsEmpty())
        return 1;
    const KGLSize target = pSize != nullptr ? *pSize : size;
    BOOL done;
    if (target.w == source.w && target.h == source.h)
        done = ::BitBlt(hDC, x, y, target.w, target.h, pDIB->GetDC(), source.x, source.y, rop);
    else
        done = ::StretchBlt(hDC, x, y, target.w, target.h, pDIB->GetDC(), source.x, source.y, source.w, source.h,
                            rop);
    return done ? 0 : 1;
}

int KGLImage::CreateFromBitmap(HBITMAP__ *hBitmap, uint64_t flags)
{
    return CreateFromTemporary(this, kglCreateImageBufferFromBitmap(hBitmap), flags);
}

int KGLImage::CreateFromIcon(HICON__ *hIcon, uint64_t flags)
{
    return CreateFromTemporary(this, kglCreateImageBufferFromIcon(hIcon), flags);
}

int KGLImage::CreateFromCursor(HICON__ *hCursor, uint64_t flags)
{
    return CreateFromTemporary(this, kglCreateImageBufferFromIcon(hCursor), flags);
}

} // namespace KovaraGL
