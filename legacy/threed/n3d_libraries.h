// The texture and surface libraries every legacy polygon model owns, and
// the "surfattr" record body of a surface attribute.
//
// N3DTextureLibrary keeps NGLImage objects by name, N3DSurfaceLibrary
// N3D_SURFACE_ATTRIBUTE records by name; both own their values.  A texture
// reference elsewhere in the model is the NGL_IMAGE_INFO buffer of a
// library image, so it names an image only while that image holds one.
//
// Word 0 of an attribute holds the surface flags: with 0x2000 (tested
// first) words 4 and 5 are environment textures; with 0x1000 words 4, 5, 8
// and 9 are textures.  Every other word is carried unchanged.  In a
// "surfattr" body the selected texture words hold the byte offset of the
// texture's name from the start of the body (0: none), the names following
// the 88 bytes as terminated UTF-16 texts in the order of the words.
#pragma once

#include "base/ngen_string.h"
#include "base/ntag_sort_array.h"
#include "kernels/n3d_surface_attribute.h"
#include "legacy/image/ngl_image.h"

#include <cstdint>
#include <vector>

class NStreamBuffer;

enum : uint32_t
{
    N3D_SURFACE_ENVIRONMENT_MAPPED = 0x2000,
};

class NSL_EXPORT N3DTextureLibrary : public NWStrTagArray<NGLImage>
{
    NSL_DECLARE_RUNTIME_CLASS(N3DTextureLibrary)

public:
    N3DTextureLibrary() {}

    // Adds an image under the name; an equal name goes beside the earlier
    // entry without replacing it.  The library owns the image from then on
    // (it is deleted when it cannot be placed); the index, or -1.
    int32_t AddTexture(NGLImage *pImage, const wchar_t *pszName);
    // The buffer of the image of that name; null when absent or bufferless.
    NGL_IMAGE_INFO *GetTexture(const wchar_t *pszName) const;
    // The first entry, in library order, whose image's buffer is pImage: 0
    // and its name, else 1.
    int32_t GetTextureName(const NGL_IMAGE_INFO *pImage, NWideString &name) const;
    // A field holding the byte offset of a name inside a block of nBytes
    // bytes that ends in a zero code unit: 0 stays 0; an offset at or past
    // the block's end clears the field and gives 1; else the field becomes
    // the texture of that name (null when absent) and the result is 0.
    int32_t ResolveTextureOffset(const uint8_t *pBlock, uint32_t nBytes, uint32_t *pField) const;
};

class NSL_EXPORT N3DSurfaceLibrary : public NWStrTagArray<N3D_SURFACE_ATTRIBUTE>
{
    NSL_DECLARE_RUNTIME_CLASS(N3DSurfaceLibrary)

public:
    N3DSurfaceLibrary() {}

    // As N3DTextureLibrary::AddTexture.
    int32_t AddSurface(N3D_SURFACE_ATTRIBUTE *pAttribute, const wchar_t *pszName);
    N3D_SURFACE_ATTRIBUTE *GetSurface(const wchar_t *pszName) const;
    // Finds the entry holding this very record: 0 and its name, else 1.
    int32_t GetSurfaceName(const N3D_SURFACE_ATTRIBUTE *pAttribute, NWideString &name) const;
    // "attr" and the first number from the entry count up that no entry
    // holds yet.
    NWideString MakeNewName() const;
};

// The texture words an attribute's flags select, in file order.
NSL_EXPORT uint32_t N3DSelectedTextureWords(uint32_t nFlags, uint32_t *pWords);

// The 32-bit word at a byte offset of a record in memory.
inline uint32_t N3DLoadWord(const void *pRecord, uint32_t nOffset)
{
    const uint8_t *p = static_cast<const uint8_t *>(pRecord) + nOffset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void N3DStoreWord(void *pRecord, uint32_t nOffset, uint32_t nValue)
{
    uint8_t *p = static_cast<uint8_t *>(pRecord) + nOffset;
    p[0] = uint8_t(nValue), p[1] = uint8_t(nValue >> 8), p[2] = uint8_t(nValue >> 16), p[3] = uint8_t(nValue >> 24);
}

// The terminated UTF-16 text at an offset of a block of nBytes bytes that
// ends in a zero unit (a name cut by the end stops there).
NSL_EXPORT NWideString N3DNameAt(const uint8_t *pBlock, uint32_t nBytes, uint32_t nOffset);

// Appends a terminated UTF-16 name to a record being built, and the offset
// where it starts.
NSL_EXPORT uint32_t N3DAppendName(std::vector<uint8_t> &record, const NWideString &name);

// A "surfattr" body from an attribute: the 88 bytes with the selected
// texture words turned into name offsets (0 for a texture the library does
// not hold), the names after them.
NSL_EXPORT std::vector<uint8_t> N3DEncodeSurfaceAttribute(const N3D_SURFACE_ATTRIBUTE &attribute,
                                                          const N3DTextureLibrary &textures);
// An attribute from a "surfattr" body of nBytes bytes; pBody holds two zero
// bytes past them.  Texture names resolve through the library.
NSL_EXPORT void N3DDecodeSurfaceAttribute(const uint8_t *pBody, uint32_t nBytes, const N3DTextureLibrary &textures,
                                          N3D_SURFACE_ATTRIBUTE &attribute);
