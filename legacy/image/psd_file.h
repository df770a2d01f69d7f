// The previous generation's PSD layered image file: PSD::File reads the
// header, the layer records (with their "luni" names), each layer's 8-bit
// channel images and the merged image, raw or PackBits-compressed, into
// image objects, and writes an image with its layers as a PSD file.  All
// numbers in the file are big-endian; the records keep the file's bytes.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "base/nstream_buffer.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdint>

class NGLImage;
class NSLFileObject;

namespace PSD {

// A layer record in file byte order.
class NSL_EXPORT LAYER_RECORD : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(LAYER_RECORD)

public:
    enum : uint32_t
    {
        kMaxChannels = 24,
        kMaskBytes = 20,
    };
    LAYER_RECORD();

    uint8_t m_rect[16]; // top, left, bottom, right
    uint8_t m_channelCount[2];
    uint8_t m_channels[kMaxChannels][6]; // identifier (16-bit), data length (32-bit)
    uint8_t m_blend[16];                 // "8BIM", key, opacity, clipping, flags, filler, extra length
    uint8_t m_maskLength[4];
    uint8_t m_mask[kMaskBytes]; // top, left, bottom, right, default colour, flags, filler
    NString m_strName;
};

struct HEADER_INFO
{
    uint8_t signature[4];
    uint32_t version;
    uint8_t reserved[6];
    uint32_t channels;
    uint32_t height;
    uint32_t width;
    uint32_t depth;
    uint32_t colorMode;
};

struct LAYER_INFO
{
    int32_t left, top, width, height;
    int32_t maskLeft, maskTop, maskWidth, maskHeight;
    uint32_t channelCount;
    struct
    {
        int16_t id;
        uint32_t length;
    } channels[LAYER_RECORD::kMaxChannels];
    char blendKey[4];
    uint32_t transparency; // 0 opaque .. 256 invisible
    uint32_t flags;
    uint32_t maskDefaultColor;
    NString name;
};

class NSL_EXPORT File : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(File)

public:
    enum : uint32_t
    {
        kHeaderSize = 26,
        kMaxSide = 30000,
    };

    File();
    virtual ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    NSLResult Open(NSLFileObject *pFile);
    void Close();
    void GetHeader(HEADER_INFO &info) const;
    uint32_t GetLayerCount() const { return m_layers.GetSize(); }
    NSLResult GetLayerInfo(LAYER_INFO &info, uint32_t nIndex) const;
    NSLResult ReadLayerImage(NGLImage &image, int32_t nIndex);
    NSLResult ReadMergedImage(NGLImage &image);

    NSLResult BeginWrite(NSLFileObject *pFile, const NGL_IMAGE_INFO *pBase);
    NSLResult AddLayer(const NGL_IMAGE_INFO *pLayer);
    NSLResult EndWrite();

    // The message texts of Open.
    static const char *NoHeaderMessage();
    static const char *BadSignatureMessage();
    static const char *ReadFailedMessage();

    // Decodes PackBits bytes into a row: output beyond the row and input
    // beyond the given bytes are cut off.  The bytes written.
    static uint32_t UnpackBits(const uint8_t *pInput, uint32_t nInput, uint8_t *pRow, uint32_t nRow);
    // Appends the PackBits coding of a row.
    static void PackBits(const uint8_t *pRow, uint32_t nRow, NStreamBuffer &out);

protected:
    bool ReadExact(void *pBuffer, uint32_t nBytes);
    bool ReadU16(uint32_t &n);
    bool ReadU32(uint32_t &n);
    NSLResult ReadLayerRecord(LAYER_RECORD &record, uint32_t nSectionEnd);
    // Creates the image for a channel count; false for an unreadable one.
    bool CreateFor(NGLImage &image, uint32_t nChannels, int32_t nWidth, int32_t nHeight) const;
    // Reads the rows of one channel (raw or PackBits) into a plane.
    bool ReadRows(uint32_t nCompression, const uint16_t *pCounts, int32_t nWidth, int32_t nHeight, uint8_t *pPlane);
    bool WriteOut(const void *pBuffer, uint32_t nBytes);
    bool WriteBuffer(NStreamBuffer &buffer);
    void EncodeChannel(const NGL_IMAGE_INFO *pImage, int32_t nByte, NStreamBuffer &out, bool bCode);

    NSLFileObject *m_pFile;
    uint8_t m_header[kHeaderSize];
    NStreamBuffer m_colorModeData;
    NObjArray<LAYER_RECORD> m_layers;
    NObjArray<NStreamBuffer> m_layerData;
    NStreamBuffer m_imageData;
    NStreamBuffer m_records;
    uint32_t m_posChannelData;
    uint32_t m_posLayerSectionEnd;
    uint32_t m_nFileLength;
};

} // namespace PSD
