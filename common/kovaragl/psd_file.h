// Layered image files ("8BPS", version 1): PSD::FileReader reads the header,
// the layer records (names, groups, masks), each layer's pixels and the
// merged image; PSD::FileWriter writes such a file from a stack of layers and
// a merged image.  Every number in the file is big-endian and is read and
// written field by field; only 8 bits per channel are understood.
//
// Sizes taken from a file are checked before anything is allocated: layer
// and mask rectangles must not be inverted and no side may pass
// kglMaxImageSide, every length is summed in 64 bits against the file's
// length, and an image far larger than the bytes that could describe it is
// refused before its buffer is made.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {
class KGLImageObject;
} // namespace KovaraGL

namespace PSD {

// A four-character key as the number whose big-endian bytes are the
// characters ("norm" -> 0x6E6F726D).
constexpr uint32_t MakeKey(const char (&key)[5])
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(key[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(key[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(key[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(key[3]));
}

// Big-endian fields.
inline uint16_t GetU16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline int32_t GetS32(const uint8_t *p) { return static_cast<int32_t>(GetU32(p)); }
inline void PutU16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Colour modes of the header.
enum : uint32_t
{
    modeGrayScale = 1,
    modeIndexed = 2,
    modeRGB = 3,
};

// Layer kinds in memory.
enum : int32_t
{
    kindNormal = 0,
    kindBackground = 1,
    kindGroup = 2,
    kindEndOfGroup = 3,
};

// Channel identifiers.
enum : int16_t
{
    channelTransparency = -1,
    channelUserMask = -2,
};

constexpr uint32_t kHeaderSize = 26;

// An image read from a file may be at most this many times larger than the
// bytes that describe it (PackBits gives at most 64 bytes from 2) plus a
// margin for small layers, so that a few bytes never ask for a huge buffer.
constexpr uint64_t kMaxExpansion = 256;
constexpr uint64_t kExpansionMargin = 0x10000;
constexpr uint32_t kMaxChannels = 24;
constexpr uint32_t kMaskBytes = 20;

// One layer record, its numbers as stored in the file (big-endian).  The
// writer's records also name their source image (not owned) and keep the
// encoded extra data.
struct NSL_EXPORT LayerRecord
{
    uint8_t rect[16];          // top, left, bottom, right
    uint8_t channelCount[2];
    uint8_t channels[kMaxChannels][6]; // identifier (s16), data length (u32)
    uint8_t blendSignature[4];
    uint8_t blendKey[4];
    uint8_t opacity;
    uint8_t clipping;
    uint8_t flags;
    uint8_t filler;
    uint8_t extraLength[4];
    uint32_t maskLength;
    uint8_t mask[kMaskBytes];  // top, left, bottom, right, default colour, flags
    int32_t kind;
    uint8_t sectionKey[4];
    KSystem::KString name;
    KovaraGL::KGLImageObject *pImage;
    KSystem::KArray<uint8_t> arrayExtra;

    LayerRecord();
};

struct NSL_EXPORT LayerInfo
{
    int32_t x, y;
    int32_t width, height;
    int32_t maskX, maskY, maskWidth, maskHeight;
    uint32_t countChannel;
    struct Channel
    {
        int16_t id;
        uint32_t length;
    } channels[kMaxChannels];
    uint32_t blendKey;
    // 0 opaque .. 256 invisible.
    uint32_t transparency;
    uint32_t flags;
    uint32_t maskFlags;
    uint32_t maskDefaultColor;
    int32_t kind;
    uint32_t sectionKey;
    KSystem::KString name;

    LayerInfo();
};

// What the writer's Create puts into the header.
struct NSL_EXPORT FileInfo
{
    uint32_t colorMode;
    uint32_t width;
    uint32_t height;
    uint32_t countChannel;
    uint32_t bitsPerChannel;
    uint32_t lengthColorData;
    const uint8_t *pColorData;

    FileInfo();
};

class FileReader;
class FileWriter;

// Progress notifications; the defaults do nothing and answer 0.
class NSL_EXPORT FileReadListener
{
    NSL_DECLARE_INTERFACE_CLASS(FileReadListener)

public:
    virtual ~FileReadListener();
    virtual int OnReadProgress(FileReader *pReader, int32_t index, int32_t count);
};

class NSL_EXPORT FileWriteListener
{
    NSL_DECLARE_INTERFACE_CLASS(FileWriteListener)

public:
    virtual ~FileWriteListener();
    virtual int OnWriteLayer(FileWriter *pWriter, int32_t index, int32_t count, uint32_t kind);
    virtual int OnWriteProgress(FileWriter *pWriter, int32_t index, int32_t count, uint32_t bytes);
};

class NSL_EXPORT FileReader : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(FileReader)

public:
    FileReader();
    virtual ~FileReader();

    // Reads the header and every layer record; 0 or 1.  Earlier contents
    // are released first.  The file is not owned and must outlive the
    // reader's use; one that cannot seek is read into a memory copy that
    // the reader owns.
    int Open(KSystem::KFileInterface *pFile, FileReadListener *pListener);
    void Close();

    void GetHeader(uint8_t *pHeader) const;
    uint32_t GetChannelCount() const;
    uint32_t GetHeight() const;
    uint32_t GetWidth() const;
    uint32_t GetBitsPerChannel() const;
    uint32_t GetColorMode() const;
    uint64_t GetFileLength() const { return m_lengthFile; }
    const KSystem::KArray<uint8_t> &GetColorModeData() const { return m_arrayColorData; }

    uint32_t GetLayerCount() const { return m_arrayRecord.GetLength(); }
    // 0, or 1 when the index is not below the record count.
    int GetLayerInfo(LayerInfo *pInfo, uint32_t index) const;
    // A one-frame image of the layer's pixels (index -1: the merged image);
    // a layer without area leaves the image without buffer.  0 or 1.
    int ReadLayerImage(KovaraGL::KGLImageObject *pImage, int32_t index, FileReadListener *pListener);
    int ReadMergedImage(KovaraGL::KGLImageObject *pImage);

private:
    // The bytes from the position to the end of the file.
    uint64_t Remaining();
    // Reads n bytes at the position into the array (sized first); false on
    // a short read.
    bool ReadBlock(KSystem::KArray<uint8_t> &array, uint64_t position, uint64_t n);
    int ReadRecord();

    KSystem::KFileInterface *m_pFile;
    bool m_flagOwnsFile;
    uint8_t m_header[kHeaderSize];
    KSystem::KArray<uint8_t> m_arrayColorData;
    KSystem::KObjectArray<LayerRecord> m_arrayRecord;
    // Where each record's channel data begin, summed once by Open so that
    // reading every layer takes time in proportion to the layer count.
    KSystem::KArray<uint64_t> m_arrayDataPosition;
    uint64_t m_posChannelData;
    uint64_t m_posMergedImage;
    uint64_t m_lengthFile;
};

class NSL_EXPORT FileWriter : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(FileWriter)

public:
    FileWriter();
    virtual ~FileWriter();

    // Every step answers 0, or 1 when a write or seek falls short (the file
    // is then incomplete).
    int Create(const FileInfo &info, KSystem::KFileInterface *pFile);
    int AddLayer(const wchar_t *pwszName, KovaraGL::KGLImageObject *pImage, int32_t x, int32_t y, uint32_t blendKey,
                 uint32_t opacity, uint32_t clipping, uint32_t flags, int32_t kind, uint32_t sectionKey);
    int BeginGroup(const wchar_t *pwszName);
    int EndGroup(const wchar_t *pwszName);
    int WriteLayerImages();
    // 1 also when the image does not fit the header (its size, or more
    // channels than its pixels hold); the layer-and-mask length is written
    // in every case.
    int WriteMergedImage(KovaraGL::KGLImageObject *pImage);

private:
    bool Write(const void *p, uint32_t n);
    bool SeekTo(uint64_t position);

    KSystem::KFileInterface *m_pFile;
    bool m_flagOwnsFile;
    uint8_t m_header[kHeaderSize];
    uint64_t m_posLayerAndMask;
    KSystem::KObjectArray<LayerRecord> m_arrayRecord;
};

} // namespace PSD
