// The GDI+ decoder and encoder: every image format the system's GDI+ reads
// or writes (PNG, JPEG, GIF, TIFF and the like), through its flat functions.
//
// Each codec object binds GDI+ itself: it loads "gdiplus.dll" from the
// system folder only (never from the program's folder or the search path),
// looks its functions up by name and starts GDI+; the destructor shuts GDI+
// down and unloads it.  When the library does not load, the codec is not
// bound and the registries do not keep it.  The decoder reads the whole
// stream into global memory and decodes it through a COM stream on that
// memory; the encoder writes through KStreamCOMInterface on the engine file.
//
// Pixel layouts: a premultiplied image goes to GDI+ as premultiplied ARGB
// and an image holding plain alpha (formatFlagNoProductOfAlpha) as ARGB;
// 16-bit images hold 5-6-5 pixels and are handed over as such.
#pragma once

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_image_codec.h"

#include <objidl.h>

#include <gdiplus.h>

#include <cstdint>
#include <vector>

namespace KovaraGL {

// GDI+'s identifiers of the time dimension (animation frames) and of the
// quality and save-flag encoder parameters.
NSL_EXPORT extern const GUID kglGdiplusFrameDimensionTime;
NSL_EXPORT extern const GUID kglGdiplusEncoderQuality;
NSL_EXPORT extern const GUID kglGdiplusEncoderSaveFlag;

// The flat GDI+ functions the codecs use, in binding order; any may be null.
struct KGLGdiplusFunctions
{
    decltype(&Gdiplus::GdiplusStartup) pfnStartup;
    decltype(&Gdiplus::GdiplusShutdown) pfnShutdown;
    decltype(&Gdiplus::DllExports::GdipCreateBitmapFromStream) pfnCreateBitmapFromStream;
    decltype(&Gdiplus::DllExports::GdipCreateBitmapFromFile) pfnCreateBitmapFromFile;
    decltype(&Gdiplus::DllExports::GdipCreateBitmapFromScan0) pfnCreateBitmapFromScan0;
    decltype(&Gdiplus::DllExports::GdipDisposeImage) pfnDisposeImage;
    decltype(&Gdiplus::DllExports::GdipGetImageFlags) pfnGetImageFlags;
    decltype(&Gdiplus::DllExports::GdipImageGetFrameCount) pfnImageGetFrameCount;
    decltype(&Gdiplus::DllExports::GdipImageSelectActiveFrame) pfnImageSelectActiveFrame;
    decltype(&Gdiplus::DllExports::GdipGetImagePixelFormat) pfnGetImagePixelFormat;
    decltype(&Gdiplus::DllExports::GdipGetImageThumbnail) pfnGetImageThumbnail;
    decltype(&Gdiplus::DllExports::GdipGetImagePaletteSize) pfnGetImagePaletteSize;
    decltype(&Gdiplus::DllExports::GdipGetImagePalette) pfnGetImagePalette;
    decltype(&Gdiplus::DllExports::GdipSetImagePalette) pfnSetImagePalette;
    decltype(&Gdiplus::DllExports::GdipGetImageWidth) pfnGetImageWidth;
    decltype(&Gdiplus::DllExports::GdipGetImageHeight) pfnGetImageHeight;
    decltype(&Gdiplus::DllExports::GdipBitmapLockBits) pfnBitmapLockBits;
    decltype(&Gdiplus::DllExports::GdipBitmapUnlockBits) pfnBitmapUnlockBits;
    decltype(&Gdiplus::DllExports::GdipSaveImageToFile) pfnSaveImageToFile;
    decltype(&Gdiplus::DllExports::GdipSaveImageToStream) pfnSaveImageToStream;
    decltype(&Gdiplus::DllExports::GdipSaveAdd) pfnSaveAdd;
    decltype(&Gdiplus::DllExports::GdipSaveAddImage) pfnSaveAddImage;
    decltype(&Gdiplus::DllExports::GdipGetImageDecodersSize) pfnGetImageDecodersSize;
    decltype(&Gdiplus::DllExports::GdipGetImageDecoders) pfnGetImageDecoders;
    decltype(&Gdiplus::DllExports::GdipGetImageEncodersSize) pfnGetImageEncodersSize;
    decltype(&Gdiplus::DllExports::GdipGetImageEncoders) pfnGetImageEncoders;
};

// One binding of GDI+: the library, the start-up token and the functions.
class NSL_EXPORT KGLGdiplusBinding
{
public:
    // Loads and starts GDI+ (nothing bound when the library does not load).
    KGLGdiplusBinding();
    // Uses the given functions without a library (the codecs' own tests);
    // GdiplusStartup is called as for a loaded library.
    explicit KGLGdiplusBinding(const KGLGdiplusFunctions &functions);
    KGLGdiplusBinding(const KGLGdiplusBinding &) = delete;
    KGLGdiplusBinding &operator=(const KGLGdiplusBinding &) = delete;
    ~KGLGdiplusBinding();

    bool IsLoaded() const { return m_hLibrary != nullptr; }

    // The installed decoders' or encoders' records, in GDI+'s order; empty
    // when the list functions are missing or fail.  The records point into
    // the storage given.
    const Gdiplus::ImageCodecInfo *GetCodecList(bool encoders, std::vector<uint8_t> &storage, uint32_t &count) const;
    // The first record whose extension list names the extension (without
    // the dot, case-blind), or whose MIME type is the one given; null when
    // none does.
    const Gdiplus::ImageCodecInfo *FindByExtension(bool encoders, const wchar_t *pwszExtension,
                                                   std::vector<uint8_t> &storage) const;
    const Gdiplus::ImageCodecInfo *FindByMIMEType(bool encoders, const wchar_t *pwszMIMEType,
                                                  std::vector<uint8_t> &storage) const;

    HMODULE m_hLibrary;
    ULONG_PTR m_token;
    KGLGdiplusFunctions m_functions;

private:
    void Start();
};

class NSL_EXPORT KGLGdiplusImageDecoder : public KGLImageDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLGdiplusImageDecoder)

public:
    KGLGdiplusImageDecoder() {}
    explicit KGLGdiplusImageDecoder(const KGLGdiplusFunctions &functions) : m_binding(functions) {}
    virtual ~KGLGdiplusImageDecoder();

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // Reads the bytes from the position to the end (at most the image cap;
    // a stream that cannot tell its length is copied into memory first),
    // lets GDI+ decode them and copies every frame (every GIF frame, 66 ms
    // each; countMaxFrame 0 keeps all).  1 when GDI+ cannot decode them.
    int DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame) override;
    // Copies a GDI+ bitmap's frames into the image (DecodeImage's second
    // half).
    int DecodeBitmap(KGLImageObject *pImage, Gdiplus::GpBitmap *pBitmap, uint32_t countMaxFrame);

    KGLGdiplusBinding m_binding;
};

class NSL_EXPORT KGLGdiplusImageEncoder : public KGLImageEncoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLGdiplusImageEncoder)

public:
    KGLGdiplusImageEncoder() {}
    explicit KGLGdiplusImageEncoder(const KGLGdiplusFunctions &functions) : m_binding(functions) {}
    virtual ~KGLGdiplusImageEncoder();

    bool GetMIMETypeOfExtension(const wchar_t *pwszExtension, KSystem::KString &strMIMEType) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // Writes every frame of the image with the GDI+ encoder of the MIME type
    // (several frames as the pages of one file); the quality, when given,
    // goes to GDI+ as quality x 100 / 256, at most 100.
    int EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage, const wchar_t *pwszMIMEType,
                    const KGLImageEncodeParam *pParam) override;
    // A GDI+ bitmap over the selected frame's pixels (with its palette), or
    // null for formats GDI+ cannot take.  The bitmap refers to the image's
    // pixel memory.
    Gdiplus::GpBitmap *CreateBitmapFromImage(KGLImageObject *pImage);

    KGLGdiplusBinding m_binding;
};

} // namespace KovaraGL
