// Windows icon (ICO) and cursor files, and bitmap (BMP) files taken as a
// one-image icon.
//
// The images are not decoded: each is kept as the bytes of a
// device-independent bitmap (BITMAPINFOHEADER, colour table, colour bits,
// mask bits) exactly as an icon file holds it, with its 16-byte directory
// entry beside it, index for index.
//
// Every operation that can fail returns a message text (a constant) or null.
// Every count, offset and size taken from a file is checked against the
// bytes the file still holds before anything is allocated or read.
#pragma once

#include "base/nptr_array.h"
#include "base/nstream_buffer.h"

class NSLFileObject;

class NSL_EXPORT NWin32IconFile : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NWin32IconFile)

public:
    // One directory entry of an icon file, as stored (16 bytes).
    struct ICON_ENTRY
    {
        uint8_t bWidth;       // 0 means 256
        uint8_t bHeight;
        uint8_t bColorCount;
        uint8_t bReserved;
        uint16_t wPlanes;
        uint16_t wBitCount;
        uint32_t dwBytesInRes;   // image size in bytes
        uint32_t dwImageOffset;  // from the start of the file
    };

    // The bytes of one image, held in one contiguous block of the stream.
    class NSL_EXPORT NImageEntry : public NStreamBuffer
    {
        NSL_DECLARE_RUNTIME_CLASS(NImageEntry)

    public:
        NImageEntry();
        // Copies the bytes; false when the memory cannot be had.
        bool SetImage(const void *pBytes, uint32_t nBytes);
        const uint8_t *GetImage() const { return m_pImage; }
        uint32_t GetImageSize() const { return m_nImageSize; }

    protected:
        uint8_t *m_pImage;
        uint32_t m_nImageSize;
    };

    NWin32IconFile();
    virtual ~NWin32IconFile();

    // Reads an icon or cursor file, or a bitmap file, from the current
    // position of the file.
    const char *ReadIconFile(NSLFileObject *pFile);
    // Reads a bitmap file from the current position as a one-image icon.
    const char *ReadBitmapFile(NSLFileObject *pFile);
    // Writes every image as an icon file (type 1) or a cursor file (type 2).
    const char *WriteIconFile(NSLFileObject *pFile, uint16_t nType);

    // Appends a copy of the image bytes and of the entry; without an entry
    // one is made from the image's BITMAPINFOHEADER.  Null, or a message
    // when the memory cannot be had (nothing is then appended).
    const char *AddImage(const void *pBytes, uint32_t nBytes, const ICON_ENTRY *pEntry);
    void DeleteAllImages();

    uint32_t GetImageCount() const { return m_images.GetSize(); }
    // The icon header of the last file read.
    uint16_t GetType() const { return m_nType; }
    uint16_t GetHeaderCount() const { return m_nCount; }
    // Null or 0 for an index out of range.
    const ICON_ENTRY *GetIconEntry(uint32_t nIndex) const;
    const uint8_t *GetImageData(uint32_t nIndex) const;
    uint32_t GetImageSize(uint32_t nIndex) const;

protected:
    uint16_t m_nReserved;
    uint16_t m_nType;
    uint16_t m_nCount;
    NObjArray<ICON_ENTRY> m_entries;
    NObjArray<NImageEntry> m_images;
};
