// The one translation unit that compiles the glTF library and the image
// decoder it is used with.  The library's own image decoding, image
// writing and file access are left out: the importer installs the image
// loader below and its own file callbacks.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_FS
#include "threed/formats/k3d_gltf_internal.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

#include "common/kovaragl/kgl_image_buffer.h"

namespace KovaraGL {

const uint8_t *k3dGltfViewBytes(const tinygltf::Model &document, int32_t iView, uint64_t &nLength)
{
    nLength = 0;
    if (!k3dGltfIndexIn(iView, document.bufferViews.size()))
        return nullptr;
    const tinygltf::BufferView &view = document.bufferViews[static_cast<size_t>(iView)];
    if (!k3dGltfIndexIn(view.buffer, document.buffers.size()))
        return nullptr;
    const tinygltf::Buffer &buffer = document.buffers[static_cast<size_t>(view.buffer)];
    const uint64_t nOffset = view.byteOffset;
    const uint64_t nViewLength = view.byteLength;
    if (nOffset > buffer.data.size() || nViewLength > buffer.data.size() - nOffset)
        return nullptr;
    nLength = nViewLength;
    return buffer.data.data() + nOffset;
}

bool k3dGltfLoadImage(tinygltf::Image *pImage, const int, std::string *, std::string *, int, int,
                      const unsigned char *pBytes, int nBytes, void *pUserData)
{
    pImage->image.clear();
    pImage->width = pImage->height = pImage->component = 0;
    if (pImage->bufferView >= 0)
    {
        // The library hands the view's bytes without checking them against
        // the buffer.
        const tinygltf::Model *pDocument = static_cast<const tinygltf::Model *>(pUserData);
        uint64_t nLength = 0;
        if (pDocument == nullptr || k3dGltfViewBytes(*pDocument, pImage->bufferView, nLength) == nullptr)
            return true;
    }
    if (pBytes == nullptr || nBytes <= 0)
        return true;
    int w = 0, h = 0, comp = 0;
    if (stbi_info_from_memory(pBytes, nBytes, &w, &h, &comp) == 0 || w <= 0 || h <= 0 || comp <= 0 ||
        static_cast<uint32_t>(w) > kglMaxImageSide || static_cast<uint32_t>(h) > kglMaxImageSide ||
        static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(comp) > kglMaxImageBytes)
        return true;
    stbi_uc *pPixels = stbi_load_from_memory(pBytes, nBytes, &w, &h, &comp, 0);
    if (pPixels == nullptr)
        return true;
    const size_t nSize = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(comp);
    pImage->image.assign(pPixels, pPixels + nSize);
    stbi_image_free(pPixels);
    pImage->width = w;
    pImage->height = h;
    pImage->component = comp;
    pImage->bits = 8;
    pImage->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
    return true;
}

} // namespace KovaraGL
