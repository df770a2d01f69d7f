// Texture and surface libraries and the surface attribute record body.
#include "legacy/threed/n3d_libraries.h"

#include <algorithm>
#include <cstring>
#include <new>

// Stores images and surface attributes by name, and turns an attribute into a record body and
// back. Adding goes through InsertBeside, which keeps each library sorted by name. In memory an
// attribute refers to a texture by its image buffer, in a body by the offset of its name. Encoding
// therefore searches the texture library by buffer and appends the names found, while decoding
// reads each name and looks up its buffer. Both directions ask N3DSelectedTextureWords which words
// are textures, so the flags in word 0 must agree with what those words hold.
NSL_IMPLEMENT_RUNTIME_CLASS(N3DTextureLibrary, NPtrArray)
NSL_IMPLEMENT_RUNTIME_CLASS(N3DSurfaceLibrary, NPtrArray)

namespace {

// Inserts after the last equal key, so that an earlier entry of the same
// name keeps its place and its value.
template <class Library, class V> int32_t InsertBeside(Library &library, V *pValue, const wchar_t *pszName)
{
    const NWideString key(pszName != nullptr ? pszName : L"");
    uint32_t index = 0;
    const uint32_t count = library.GetSize();
    uint32_t lo = 0, hi = count;
    // Searches for the first key greater than the new one; a null element counts as smaller. With
    // a, b, b, c and a new b, mid 2 is equal and moves lo to 3, then mid 3 is greater and moves hi
    // to 3, so the entry goes in at 3, behind both equals.
    while (lo < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        const auto *pElement = library.GetAt(mid);
        const int order = pElement != nullptr ? NTagKeyCompare<NWideString>::Compare(pElement->GetKey(), key) : -1;
        if (order <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    index = lo;
    auto *pElement = new typename Library::Element(pValue, key);
    if (pElement == nullptr)
    {
        delete pValue;
        return -1;
    }
    if (!library.InsertAt(index, pElement))
    {
        delete pElement;
        return -1;
    }
    return int32_t(index);
}

} // namespace

int32_t N3DTextureLibrary::AddTexture(NGLImage *pImage, const wchar_t *pszName)
{
    return InsertBeside(*this, pImage, pszName);
}

NGL_IMAGE_INFO *N3DTextureLibrary::GetTexture(const wchar_t *pszName) const
{
    const NGLImage *pImage = GetAt(pszName != nullptr ? pszName : L"");
    return pImage != nullptr ? pImage->GetImageInfo() : nullptr;
}

int32_t N3DTextureLibrary::GetTextureName(const NGL_IMAGE_INFO *pImage, NWideString &name) const
{
    // A null buffer is refused before the scan, since it would otherwise match the first image
    // that holds no buffer.
    if (pImage == nullptr)
        return 1;
    // The order is by name, not by buffer, so finding a buffer takes a linear scan.
    for (uint32_t i = 0; i < GetSize(); ++i)
    {
        const Element *pElement = GetAt(i);
        if (pElement != nullptr && pElement->GetValue() != nullptr && pElement->GetValue()->GetImageInfo() == pImage)
        {
            name = pElement->GetKey();
            return 0;
        }
    }
    return 1;
}

int32_t N3DTextureLibrary::ResolveTextureOffset(const uint8_t *pBlock, uint32_t nBytes, uint32_t *pField) const
{
    const uint32_t nOffset = *pField;
    if (nOffset == 0)
        return 0;
    // The failing field is cleared so that a bad offset cannot later be taken for an image buffer.
    if (nOffset >= nBytes)
    {
        *pField = 0;
        return 1;
    }
    *pField = uint32_t(reinterpret_cast<uintptr_t>(GetTexture(N3DNameAt(pBlock, nBytes, nOffset))));
    return 0;
}

NWideString N3DNameAt(const uint8_t *pBlock, uint32_t nBytes, uint32_t nOffset)
{
    std::vector<wchar_t> text;
    // Takes whole little-endian units only: with nBytes 5 and offset 2 it reads bytes 2 and 3,
    // then stops because byte 4 has no partner.
    for (uint32_t i = nOffset; i + 1 < nBytes; i += 2)
    {
        const wchar_t c = wchar_t(pBlock[i] | pBlock[i + 1] << 8);
        if (c == 0)
            break;
        text.push_back(c);
    }
    return NWideString(text.data(), int(text.size()));
}

int32_t N3DSurfaceLibrary::AddSurface(N3D_SURFACE_ATTRIBUTE *pAttribute, const wchar_t *pszName)
{
    return InsertBeside(*this, pAttribute, pszName);
}

N3D_SURFACE_ATTRIBUTE *N3DSurfaceLibrary::GetSurface(const wchar_t *pszName) const
{
    return GetAt(pszName != nullptr ? pszName : L"");
}

int32_t N3DSurfaceLibrary::GetSurfaceName(const N3D_SURFACE_ATTRIBUTE *pAttribute, NWideString &name) const
{
    if (pAttribute == nullptr)
        return 1;
    for (uint32_t i = 0; i < GetSize(); ++i)
    {
        const Element *pElement = GetAt(i);
        if (pElement != nullptr && pElement->GetValue() == pAttribute)
        {
            name = pElement->GetKey();
            return 0;
        }
    }
    return 1;
}

NWideString N3DSurfaceLibrary::MakeNewName() const
{
    // Counting starts at the number of entries, which is usually free at once; with three entries,
    // one of them named attr3, the result is attr4.
    for (uint32_t n = GetSize();; ++n)
    {
        NWideString name(L"attr");
        name += NWideString(int32_t(n));
        if (GetAt(name) == nullptr)
            return name;
    }
}

uint32_t N3DSelectedTextureWords(uint32_t nFlags, uint32_t *pWords)
{
    // Environment mapping wins when both flags are set, giving two words instead of four. pWords
    // needs room for four; entries past the returned count stay unset.
    if ((nFlags & N3D_SURFACE_ENVIRONMENT_MAPPED) != 0)
    {
        pWords[0] = 4, pWords[1] = 5;
        return 2;
    }
    if ((nFlags & N3D_SURFACE_TEXTURED) != 0)
    {
        pWords[0] = 4, pWords[1] = 5, pWords[2] = 8, pWords[3] = 9;
        return 4;
    }
    return 0;
}

uint32_t N3DAppendName(std::vector<uint8_t> &record, const NWideString &name)
{
    // The offset is the size before appending. After an 88-byte attribute the name "ab" starts at
    // 88 and takes 6 bytes with its terminator, so the next name starts at 94.
    const uint32_t nOffset = uint32_t(record.size());
    const wchar_t *pText = name;
    for (uint32_t i = 0; i < name.GetLength(); ++i)
    {
        record.push_back(uint8_t(pText[i]));
        record.push_back(uint8_t(uint16_t(pText[i]) >> 8));
    }
    record.push_back(0);
    record.push_back(0);
    return nOffset;
}

std::vector<uint8_t> N3DEncodeSurfaceAttribute(const N3D_SURFACE_ATTRIBUTE &attribute,
                                               const N3DTextureLibrary &textures)
{
    std::vector<uint8_t> body(sizeof(N3D_SURFACE_ATTRIBUTE));
    std::memcpy(body.data(), &attribute, body.size());
    uint32_t words[4];
    const uint32_t n = N3DSelectedTextureWords(attribute.flags, words);
    for (uint32_t i = 0; i < n; ++i)
    {
        const NGL_IMAGE_INFO *pImage =
            reinterpret_cast<const NGL_IMAGE_INFO *>(uintptr_t(N3DLoadWord(&attribute, 4 * words[i])));
        NWideString name;
        const uint32_t nOffset = textures.GetTextureName(pImage, name) == 0 ? N3DAppendName(body, name) : 0;
        // The body's address is fetched anew here because appending the name may have moved the
        // vector's storage.
        N3DStoreWord(body.data(), 4 * words[i], nOffset);
    }
    return body;
}

void N3DDecodeSurfaceAttribute(const uint8_t *pBody, uint32_t nBytes, const N3DTextureLibrary &textures,
                               N3D_SURFACE_ATTRIBUTE &attribute)
{
    uint8_t record[sizeof(N3D_SURFACE_ATTRIBUTE)] = {};
    // h is the number of leading bytes that count as attribute; a body shorter than the record
    // leaves the rest zero.
    uint32_t h = std::min<uint32_t>(nBytes, sizeof record);
    std::memcpy(record, pBody, h);
    // Counts the two zero bytes behind the body, so a name running to its very end still finds a
    // terminator.
    const uint32_t nUsable = nBytes + 2;
    uint32_t words[4];
    const uint32_t n = N3DSelectedTextureWords(N3DLoadWord(record, 0), words);
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t value = N3DLoadWord(record, 4 * words[i]);
        if (value == 0)
            continue;
        // Must come before the resolve call, which overwrites the offset in value. A name starting
        // at 80 lowers h to 80, and bytes 80 to 87 are then cleared, including any texture word
        // already resolved there.
        h = std::min(h, value);
        textures.ResolveTextureOffset(pBody, nUsable, &value);
        N3DStoreWord(record, 4 * words[i], value);
    }
    // Bytes from the first name on are not part of the attribute.
    if (h >= 1 && h < sizeof record)
        std::memset(record + h, 0, sizeof record - h);
    std::memcpy(&attribute, record, sizeof record);
}
