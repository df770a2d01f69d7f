// The previous generation's image object: NGLImage holds one image buffer
// (an NGL_IMAGE_INFO header with its pixels) and whether it owns it;
// creates, attaches, duplicates, copies and releases buffers, loads and
// saves QDI image files and reads a file's preview to fit a box.
//
// Pixel conventions of the whole legacy layer: the format word holds the
// kind in its low 24 bits (1 colour, 2 grey) and the palette, clipping,
// alpha and side-by-side flags above them; 24- and 32-bit pixels are blue,
// green, red (alpha); every loader leaves a picture bottom-up in memory and
// the header addressing its top line, so a loaded image has a negative
// pitch.
//
// NGLImage::NGLImageDecoder reports decoding progress to a callback; an
// NGLImageBufferInterface links itself into a buffer's interface chain and
// is deleted with the buffer.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/image/qorda_decoder.h"

#include <cstdint>

class NSLFileObject;

class NSL_EXPORT NGLImage : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NGLImage)

public:
    enum Ownership : uint32_t
    {
        ownNone = 0,   // attached, not owned
        ownHeader = 1, // a sub-image header of its own over another buffer's pixels
        ownBuffer = 2, // a buffer with pixels
    };

    enum : uint32_t
    {
        // Flags of LoadPreviewImage.
        previewFullImage = 0x1, // fall back to the full image without a smaller preview
        previewScale = 0x2,     // scale the result down into the box
        previewNoReduced = 0x4, // never decode one pixel per block
    };

    // (owner object, the caller's value, units done, units in all); nonzero
    // stops decoding.
    typedef int32_t (*ProgressCallback)(NSLObject *pOwner, uint32_t nUserValue, uint32_t nDone, uint32_t nTotal);

    // The decoder of the image object: reports every decoded block to the
    // progress callback.  It has no class record of its own.
    class NSL_EXPORT NGLImageDecoder : public QordaDecoder
    {
    public:
        NGLImageDecoder(NSLObject *pOwner, ProgressCallback pfnProgress, uint32_t nUserValue)
            : m_pOwner(pOwner), m_pfnProgress(pfnProgress), m_nUserValue(nUserValue)
        {}
        NSLResult NotifyBlockDecoded(int32_t nRow, int32_t nColumn, const void *pData) override;

        NSLObject *m_pOwner;
        ProgressCallback m_pfnProgress;
        uint32_t m_nUserValue;
    };

    NGLImage();
    virtual ~NGLImage();
    NGLImage(const NGLImage &) = delete;
    NGLImage &operator=(const NGLImage &) = delete;

    virtual void AttachImage(NGL_IMAGE_INFO *pImage);
    virtual NGL_IMAGE_INFO *DuplicateImage(const NGL_IMAGE_INFO *pSource, const NGL_RECT *pRect);
    virtual NGL_IMAGE_INFO *CreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                        uint32_t nBufferFlags);
    virtual NGL_IMAGE_INFO *CopyImage(const NGL_IMAGE_INFO *pSource, uint32_t nBufferFlags);
    virtual NSLResult LoadImage(NSLFileObject *pFile, ProgressCallback pfnProgress, uint32_t nUserValue);
    virtual void DeleteImage();

    NGL_IMAGE_INFO *GetImageInfo() const { return m_pImage; }
    uint32_t GetOwnership() const { return m_nOwnership; }
    NGL_POINT GetImageSize() const;
    int32_t GetWidth() const { return m_pImage != nullptr ? m_pImage->width : 0; }
    int32_t GetHeight() const { return m_pImage != nullptr ? m_pImage->height : 0; }
    uint32_t GetFormatType() const { return m_pImage != nullptr ? m_pImage->format : 0; }
    int32_t FlipVertical();
    int32_t DrawToDevice(HDC__ *hDC, int32_t x, int32_t y, const int32_t *pSize);
    uint32_t GetPixel(int32_t x, int32_t y) const;
    int32_t FillImage(uint32_t nValue);
    int32_t ConvertFrom(const NGL_IMAGE_INFO *pSource);
    NSLResult LoadPreviewImage(NSLFileObject *pFile, uint32_t nMaxWidth, uint32_t nMaxHeight, uint32_t nFlags,
                               NGL_POINT *pSize, ProgressCallback pfnProgress, uint32_t nUserValue);
    NSLResult SaveImage(NSLFileObject *pFile);

    // The message texts of the loaders.
    static const char *OpenFailedMessage();
    static const char *NoBufferMessage();
    static const char *UnsupportedMessage();
    static const char *DecodeFailedMessage();
    static const char *NoFileHeaderMessage();
    static const char *NoImageDataMessage();
    static const char *NoPreviewMessage();
    static const char *NoRecordMessage();

protected:
    void Release();

    NGL_IMAGE_INFO *m_pImage;
    uint32_t m_nOwnership;
};

class NSL_EXPORT NGLImageBufferInterface : public NSLObject, public NGL_IMAGE_BUFFER_INTERFACE
{
    NSL_DECLARE_RUNTIME_CLASS(NGLImageBufferInterface)

public:
    NGLImageBufferInterface();
    // Detaches from the buffer.
    virtual ~NGLImageBufferInterface();
    NGLImageBufferInterface(const NGLImageBufferInterface &) = delete;
    NGLImageBufferInterface &operator=(const NGLImageBufferInterface &) = delete;

    virtual int32_t OnOperation1(NGL_IMAGE_INFO *pImage, uint32_t nArgument) = 0;
    virtual int32_t OnOperation2(NGL_IMAGE_INFO *pImage) = 0;
    virtual int32_t OnOperation3(NGL_IMAGE_INFO *pImage, uint32_t nArgument) = 0;

    // Links the record at the head of a full header's chain (a 48-byte view
    // is only remembered), after undoing an attachment to another header.
    NSLResult AttachBuffer(NGL_IMAGE_INFO *pImage);
    // Unlinks the record from the attached header's chain.
    void DetachBuffer();
    NGL_IMAGE_INFO *GetBuffer() const { return m_pBuffer; }

protected:
    NGL_IMAGE_INFO *m_pBuffer;
};
