// The previous generation's media loader: NGLMediaLoader is an animation
// that reads and writes the common picture and video formats beside QDI.
// It loads BMP files and AVI video itself and every other format that the
// system's GDI+ library decodes, converts to and from packed DIBs, and saves
// as BMP, AVI or any GDI+ encoder's format.  Whatever it loads ends in the
// fields of NGLAnimation and is brought to the requested format by
// NormalizeFormat.
//
// GDI+ is bound by name at run time (process-wide, counted, guarded by a
// lock), so the program starts and works without it; only the operations
// that need it fail.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "legacy/image/ngl_animation.h"

#include <cstdint>

struct tagBITMAPINFOHEADER;

class NSL_EXPORT NGLMediaLoader : public NGLAnimation
{
    NSL_DECLARE_RUNTIME_CLASS(NGLMediaLoader)

public:
    enum : uint32_t
    {
        // Limits of a BMP file's fields (outside input).
        kMaxBitmapSide = 1u << 16,
        kMaxBitmapPixelBytes = 1u << 28,
        // The frame time of pictures without one of their own.
        kDefaultFrameTime = 66,
    };

    // A codec of GDI+, its texts copied from the codec record.
    class NSL_EXPORT NCodecInfo
    {
    public:
        NWideString m_strCodecName;
        NWideString m_strDllName;
        NWideString m_strFormatDescription;
        NWideString m_strFilenameExtension;
        NWideString m_strMimeType;
    };
    typedef NObjArray<NCodecInfo> NCodecList;

    NGLMediaLoader();
    virtual ~NGLMediaLoader();

    // Loading: each clears the animation first.  F and B are the requested
    // format type and depth of NormalizeFormat (0 keeps each frame's own);
    // L limits the frames and M the bytes of an AVI load (0: no limit).
    NSLResult LoadFile(const char *pszPath, uint32_t nFormat, uint32_t nBitsPerPixel, int32_t nFrameLimit,
                       uint32_t nByteBudget);
    NSLResult LoadFromStream(NSLFileObject *pFile, uint32_t nFormat, uint32_t nBitsPerPixel);
    NSLResult LoadBMP(NSLFileObject *pFile, uint32_t nFormat, uint32_t nBitsPerPixel);
    NSLResult LoadAVI(const char *pszPath, uint32_t nFormat, uint32_t nBitsPerPixel, int32_t nFrameLimit,
                      uint32_t nByteBudget);
    // A PSD document: L = -1 (or no layers) the merged image; L = 0 every
    // layer composed by its blend mode into one frame; else one frame per
    // layer, at most L (and until a canvas reaches the byte budget M).
    NSLResult LoadPSD(NSLFileObject *pFile, uint32_t nFormat, uint32_t nBitsPerPixel, int32_t nLayerLimit,
                      uint32_t nByteBudget);
    NSLResult LoadWithGdiPlus(const char *pszPath, uint32_t nFormat, uint32_t nBitsPerPixel);
    NSLResult LoadStreamWithGdiPlus(NSLFileObject *pFile, uint32_t nFormat, uint32_t nBitsPerPixel);
    // Every frame of an opened GDI+ image (GpImage) into the animation.
    NSLResult ReadGdiPlusFrames(void *pGdiImage, uint32_t nFormat, uint32_t nBitsPerPixel);
    // The image's active frame as a new buffer, or null.
    NGL_IMAGE_INFO *ReadGdiPlusFrame(void *pGdiImage, uint32_t nFormat);

    // A QDI file's preview, else a GDI+ thumbnail that fits the box; the
    // size out receives the picture's own size on the GDI+ way.
    NSLResult LoadThumbnail(const char *pszPath, uint32_t nMaxWidth, uint32_t nMaxHeight, uint32_t nFlags,
                            NGL_POINT *pSize, ProgressCallback pfnProgress, uint32_t nUserValue);

    // Conversion.  CreateFromDIB takes the bits after the colour table when
    // pBits is null; CreatePackedDIB gives one heap block (nslHeapFree).
    NSLResult CreateFromDIB(const tagBITMAPINFOHEADER *pHeader, const void *pBits, uint32_t nBufferFlags);
    void *CreatePackedDIB(void **ppBits);
    // A GDI+ bitmap (GpBitmap) over the current image's pixels; the caller
    // disposes it.
    NSLResult CreateGdiPlusBitmap(void **ppBitmap);

    // Saving the current image (and for AVI the frames in sequence order).
    NSLResult SaveBMP(NSLFileObject *pFile);
    NSLResult SaveAVI(const char *pszPath);
    // The current image as the PSD base, and every frame as a layer when
    // the image has alpha or there are several frames.
    NSLResult SavePSD(NSLFileObject *pFile);
    // Through the GDI+ encoder of a MIME type; a quality of 0 or more is
    // passed (at most 100), a negative one passes no parameter.
    NSLResult SaveWithGdiPlus(const char *pszPath, const wchar_t *pszMimeType, int32_t nQuality);
    NSLResult SaveStreamWithGdiPlus(NSLFileObject *pFile, const wchar_t *pszMimeType, int32_t nQuality);

    // GDI+'s codecs, in its order; the list is emptied first.
    NSLResult GetDecoderList(NCodecList &list);
    NSLResult GetEncoderList(NCodecList &list);
    // The class identifier (a GUID, 16 bytes) of the encoder of a MIME type.
    NSLResult FindEncoderClsid(const wchar_t *pszMimeType, void *pClsid);

    // The extension of a path: the characters after the last '.' that
    // follows the last '/' or '\' (double-byte characters kept whole);
    // empty when there is none.
    static const char *GetExtension(const char *pszPath);

    // The process-wide GDI+ binding.
    static void AcquireGdiPlus();
    static void ReleaseGdiPlus();
    static bool IsGdiPlusAvailable();
    static int32_t GetGdiPlusUsageCount();

    // Test seam: while set, the binding loads no library, as on a system
    // without GDI+ (every GDI+ operation answers 1); takes effect at the
    // next first acquisition.
    static void SetGdiPlusRefused(bool bRefused);

    // Test seam: when set, called before each GDI+ save with whether a
    // quality parameter is passed and its value.
    typedef void (*GdiSaveSeam)(bool bQuality, uint32_t nQuality);
    static void SetGdiSaveSeam(GdiSaveSeam pfnSeam);

    // Test seam: when set, called in place of each AVIStreamWrite of
    // SaveAVI with the stream, sample, data and byte count; answers the
    // HRESULT.
    typedef long (*AVIWriteSeam)(void *pStream, int32_t nSample, const void *pData, uint32_t nBytes);
    static void SetAVIWriteSeam(AVIWriteSeam pfnSeam);

    // The bytes of a DIB line: whole 32-bit words; 0 above the BMP limits.
    static uint32_t DIBLineBytes(uint32_t nBitsPerPixel, int32_t nWidth);
};
