// K3DModelGLTFImporter: the document's images as premultiplied textures,
// its textures as entries pointing at them, and its materials from the
// metallic-roughness parameters.
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_gltf_internal.h"
#include "threed/formats/k3d_model_gltf_importer.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/k3d_texture_library.h"

#include <cmath>

namespace KovaraGL {

namespace {

// x clamped to [0, 1] x 256, rounded; a non-finite x counts as 0 unless
// the clamp decides it.
int32_t Scaled256(double x)
{
    // NaN has to be caught first: it fails both comparisons of the clamp and would reach lround,
    // whose result for it is unspecified.
    if (std::isnan(x))
        x = 0;
    // Infinities end here as 0 or 1, so the result lies in 0..256; 0.5 gives 128.
    x = x < 0 ? 0 : (x > 1 ? 1 : x);
    return static_cast<int32_t>(std::lround(x * 256.0));
}

// A component: number x 255 clamped to 0..255 before it is rounded, so that
// an infinite number (JSON's 1e999) has a defined result.
uint32_t ColorByte(double x)
{
    double v = x * 255.0;
    if (std::isnan(v))
        v = 0;
    // The clamp precedes the rounding, so the result fits one byte and can be shifted into a
    // packed colour unmasked; 0.5 gives 127.5, rounded to 128.
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    return static_cast<uint32_t>(std::lround(v));
}

const tinygltf::Parameter *FindParameter(const tinygltf::ParameterMap &map, const char *pszName)
{
    // The pointer handed out refers into the map itself and holds only while the document's
    // parameters are left unchanged.
    auto it = map.find(pszName);
    return it != map.end() ? &it->second : nullptr;
}

// A texture parameter's "index", -1 when absent or not an integer in
// range of a 32-bit index (the library's own conversion is unchecked).
int32_t TextureIndexOf(const tinygltf::Parameter *pParameter)
{
    if (pParameter == nullptr)
        return -1;
    auto it = pParameter->json_double_value.find("index");
    if (it == pParameter->json_double_value.end())
        return -1;
    const double d = it->second;
    // Written as a negated range test so that NaN also gives -1; the cast below would be undefined
    // for a double outside the range of int32_t.
    if (!(d >= 0 && d < 2147483647.0))
        return -1;
    return static_cast<int32_t>(d);
}

} // namespace

// Packs the numbers as 0xAARRGGBB: {1, 0.5, 0, 0.5} gives 0x80FF8000. With three numbers alpha
// stays 255; with one or two the first serves as an opaque grey. An empty list gives back initial
// untouched.
uint32_t K3DModelGLTFImporter::ColorFromNumbers(const double *pNumbers, uint32_t nNumbers, uint32_t initial)
{
    if (pNumbers == nullptr || nNumbers == 0)
        return initial;
    uint32_t r, g, b, a = 255;
    if (nNumbers >= 3)
    {
        r = ColorByte(pNumbers[0]);
        g = ColorByte(pNumbers[1]);
        b = ColorByte(pNumbers[2]);
        if (nNumbers >= 4)
            a = ColorByte(pNumbers[3]);
    }
    else
        r = g = b = ColorByte(pNumbers[0]);
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// Turns image i of the document into a library texture and records it in m_images under the same
// index, which ImportTexture relies on. A refused image is reported and leaves no entry.
int K3DModelGLTFImporter::ImportImage(int32_t i)
{
    if (!k3dGltfIndexIn(i, m_document->images.size()))
        return KSystem::statusFailed;
    const tinygltf::Image &image = m_document->images[static_cast<size_t>(i)];
    K3DTextureLibrary &textures = m_buffer->GetSourceModel().GetTextureLibrary();
    KSystem::KString name = k3dGltfName(image.name);
    if (name.GetLength() == 0)
        name = KSystem::KString(L"texture");
    // The library files textures by name, so document images that share a name, or have none, need
    // distinct ones before SetTexture.
    textures.MakeUniqueName(name);

    const int nComponents = image.component;
    // A depth left at 0 marks a component count without a matching format, such as 2, and is
    // refused below. For 3 and 4 components the two formats differ, so the copy converts the
    // pixels and doesn't merely move them.
    uint32_t srcFormat = 0, dstFormat = 0, depth = 0;
    if (nComponents == 1)
        srcFormat = formatGray, dstFormat = formatGray, depth = 8;
    else if (nComponents == 3)
        srcFormat = formatBGR, dstFormat = formatRGB, depth = 24;
    else if (nComponents == 4)
        srcFormat = formatABGR, dstFormat = formatARGB, depth = 32;
    // An image the loader refused or could not decode has no pixels.
    const uint64_t nNeeded = static_cast<uint64_t>(image.width > 0 ? image.width : 0) *
                             static_cast<uint64_t>(image.height > 0 ? image.height : 0) *
                             static_cast<uint64_t>(nComponents > 0 ? nComponents : 0);
    // The size test guards the raw pointer given to the conversion below: a 640 x 480 image of 3
    // components must hold at least 921600 bytes.
    if (depth == 0 || image.width <= 0 || image.height <= 0 || image.image.size() < nNeeded || nNeeded == 0)
    {
        Report(true, name, L"：未対応の画像形式のためインポートできません");
        return KSystem::statusFailed;
    }

    // Describes the document's pixels in place without copying them; rows follow each other
    // unpadded, so 640 pixels of 3 components make a line pitch of 1920. The const_cast is needed
    // only for the pointer's type, as the buffer serves as the conversion's source.
    KGLImageBuffer source;
    source.format = srcFormat;
    source.depth = static_cast<uint32_t>(8 * nComponents);
    source.width = image.width;
    source.height = image.height;
    source.pitchPixel = nComponents;
    source.pitchLine = image.width * nComponents;
    source.ptrBuffer = const_cast<uint8_t *>(image.image.data());

    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr || pImage->CreateImage(image.width, image.height, dstFormat, depth, 0, 1, 0) != 0)
    {
        delete pImage;
        Report(true, name, L"：未対応の画像形式のためインポートできません");
        return KSystem::statusFailed;
    }
    if (textures.SetTexture(name.GetBuffer(), pImage) != 0)
        return KSystem::statusFailed;
    {
        // The inner block ends this write lock before the premultiplication below takes its own
        // lock on the same image.
        ScopedImageLock lock(pImage, lockWrite);
        if (lock.IsLocked())
            kglConvertImageBuffer(lock.Buffer(), &source, 0, 0, nullptr);
    }
    if (nComponents == 4)
    {
        KSystem::KArray<char> ansi;
        KSystem::Trace("texture %s\n", name.ToMultiByte(ansi));
        // Premultiplying reads each pixel's alpha and writes its colour back, hence the read-write
        // lock; images of 1 or 3 components carry no alpha and skip it.
        ScopedImageLock lock(pImage, lockReadWrite);
        if (lock.IsLocked())
            kglMultiplyImageRGBAlpha(lock.Buffer());
    }
    // Grows the table to reach index i, so that document indices can be used directly even when
    // earlier images were refused.
    if (m_images.EnsureLength(static_cast<uint32_t>(i) + 1) == nullptr)
        return KSystem::statusFailed;
    // The name is taken from the library, since the local string ends with this call while the
    // entry is used later by ImportMaterial.
    m_images[static_cast<uint32_t>(i)] = ImageEntry{textures.GetResourceName(pImage), pImage};
    return 0;
}

// Needs the images imported first, because the source index is checked against m_images and not
// against the document.
int K3DModelGLTFImporter::ImportTexture(int32_t i)
{
    if (!k3dGltfIndexIn(i, m_document->textures.size()))
        return KSystem::statusFailed;
    const tinygltf::Texture &texture = m_document->textures[static_cast<size_t>(i)];
    const int32_t s = texture.source;
    if (!k3dGltfIndexIn(s, m_images.GetLength()))
    {
        ReportName(true, texture.name, L"：テクスチャソースが見つかりません");
        return KSystem::statusFailed;
    }
    // The size starts at 1 x 1 so that an entry without an image still has a non-zero width, which
    // ValidTexture tests.
    TextureEntry entry{s, 1, 1};
    if (KGLImage *pImage = m_images[static_cast<uint32_t>(s)].pImage)
    {
        const KGLSize size = pImage->GetImageSize();
        entry.nWidth = size.w;
        entry.nHeight = size.h;
    }
    if (m_textures.EnsureLength(static_cast<uint32_t>(i) + 1) == nullptr)
        return KSystem::statusFailed;
    m_textures[static_cast<uint32_t>(i)] = entry;
    return 0;
}

namespace {

// The texture entry of a material parameter when it is valid: its index in
// range and its image entry set.
const K3DModelGLTFImporter::TextureEntry *
ValidTexture(const KSystem::KArray<K3DModelGLTFImporter::TextureEntry> &textures,
             const KSystem::KArray<K3DModelGLTFImporter::ImageEntry> &images, const tinygltf::Parameter *pParameter)
{
    // A missing parameter comes back as -1 and fails the range test below, so callers can pass
    // FindParameter's result unchecked.
    const int32_t t = TextureIndexOf(pParameter);
    if (!k3dGltfIndexIn(t, textures.GetLength()))
        return nullptr;
    const K3DModelGLTFImporter::TextureEntry &entry = textures[static_cast<uint32_t>(t)];
    if (entry.nWidth == 0 || !k3dGltfIndexIn(entry.iImage, images.GetLength()))
        return nullptr;
    // Points into the texture table, so it must not be kept across anything that grows that table.
    return &entry;
}

} // namespace

// Builds material i from the document's parameters; images and textures must already be imported,
// or its texture parameters are passed over.
int K3DModelGLTFImporter::ImportMaterial(int32_t i)
{
    if (!k3dGltfIndexIn(i, m_document->materials.size()))
        return KSystem::statusFailed;
    const tinygltf::Material &source = m_document->materials[static_cast<size_t>(i)];
    K3DMaterialLibrary *pLibrary = m_buffer->GetMaterialLibrary();
    if (pLibrary == nullptr)
        return KSystem::statusFailed;
    KSystem::KString name = k3dGltfName(source.name);
    if (name.GetLength() == 0)
        name = KSystem::KString(L"material");
    pLibrary->MakeUniqueName(name);
    K3DMaterial *pMaterial = new K3DMaterial;
    // Until SetMaterial succeeds the material belongs to this function and is deleted on failure;
    // later failures leave it to the library.
    if (pMaterial == nullptr || pLibrary->SetMaterial(name.GetBuffer(), pMaterial) != 0)
    {
        delete pMaterial;
        return KSystem::statusFailed;
    }

    // A working copy: the changes below take effect only when SetSurfaceAttribute hands it back at
    // the end.
    K3DSurfaceAttribute s = pMaterial->FaceAttribute();
    s.flagsShading |= shadingMethodGouraud | shadingSingleSidePlane;
    s.nDiffusion = 256;
    // The next free texture slot. The base texture takes 0 when present, so an emissive texture
    // lands in slot 1 with it and in slot 0 without it.
    int k = 0;
    // Stays 1 without a base texture; otherwise it becomes that texture's size in pixels and is
    // kept in the material entry.
    float fpScaleU = 1.0f, fpScaleV = 1.0f;
    auto imageOf = [this](const TextureEntry &entry) -> const ImageEntry & {
        return m_images[static_cast<uint32_t>(entry.iImage)];
    };

    bool bBaseTexture = false;
    if (const TextureEntry *pEntry =
            ValidTexture(m_textures, m_images, FindParameter(source.values, "baseColorTexture")))
    {
        s.flagsShading |= shadingTextureMapping;
        pMaterial->SetTexture(imageOf(*pEntry).pImage, 0, 0, 1.0f, 0.0f, imageOf(*pEntry).pwszName);
        k = 1;
        fpScaleU = static_cast<float>(pEntry->nWidth);
        fpScaleV = static_cast<float>(pEntry->nHeight);
        bBaseTexture = true;
    }
    if (const tinygltf::Parameter *pFactor = FindParameter(source.values, "baseColorFactor"))
    {
        const uint32_t c = ColorFromNumbers(pFactor->number_array.data(),
                                            static_cast<uint32_t>(pFactor->number_array.size()), 0xFFFFFFFFu);
        const uint32_t a = c >> 24, rgb = c & 0xFFFFFFu;
        if (bBaseTexture)
        {
            // With a texture the factor's colour multiplies the texels. An alpha of 0.5 is byte
            // 128 and gives transparency 128; 255 is skipped, as 256 - 255 would leave an opaque
            // material with a transparency of 1.
            s.colorBase.rgbMul = rgb;
            s.colorBase.rgbAdd = 0;
            if (a < 255)
                s.nTransparency = static_cast<int32_t>(256 - a);
        }
        else
        {
            // Without a texture the colour is added and alpha goes into the multiplier: opaque
            // gives 0, byte 128 gives 0x7F7F7F. The multiplier's top byte is preserved.
            const uint32_t v = 255 - a;
            s.colorBase.rgbMul = (s.colorBase.rgbMul & 0xFF000000u) | (v << 16) | (v << 8) | v;
            s.colorBase.rgbAdd = rgb;
        }
    }
    if (const tinygltf::Parameter *pMetal = FindParameter(source.values, "metallicFactor"))
    {
        double m = pMetal->number_value;
        if (std::isnan(m))
            m = 0;
        m = m < 0 ? 0 : (m > 1 ? 1 : m);
        s.nSpecular = static_cast<int32_t>(std::lround(m * 256.0));
        // Squared from the unrounded value, so reflection falls off faster than specular: 0.5
        // gives 128 and 64.
        s.nReflection = static_cast<int32_t>(std::lround(m * m * 256.0));
    }
    if (const tinygltf::Parameter *pRough = FindParameter(source.values, "roughnessFactor"))
        s.nSpecularSize = Scaled256(pRough->number_value);
    uint32_t e = 0;
    if (const tinygltf::Parameter *pEmissive = FindParameter(source.additionalValues, "emissiveFactor"))
        e = ColorFromNumbers(pEmissive->number_array.data(), static_cast<uint32_t>(pEmissive->number_array.size()), 0);
    if (const TextureEntry *pEntry =
            ValidTexture(m_textures, m_images, FindParameter(source.additionalValues, "emissiveTexture")))
    {
        s.flagsShading |= shadingLuminousTexture;
        // The strength is the mean of the three colour bytes over 255 (765 = 3 x 255): {1, 0.5, 0}
        // gives 383 / 765, about 0.5. Without a factor e is 0, and so is the strength.
        const float fpFactor = static_cast<float>(((e >> 16) & 0xFF) + ((e >> 8) & 0xFF) + (e & 0xFF)) / 765.0f;
        pMaterial->SetTexture(imageOf(*pEntry).pImage, k, 3, fpFactor, 0.0f, imageOf(*pEntry).pwszName);
        ++k;
    }
    if (const TextureEntry *pEntry =
            ValidTexture(m_textures, m_images, FindParameter(source.additionalValues, "normalTexture")))
    {
        s.flagsShading |= shadingNormalTexture;
        // The last texture set, so k isn't advanced after it.
        pMaterial->SetTexture(imageOf(*pEntry).pImage, k, 2, 1.0f, 0.0f, imageOf(*pEntry).pwszName);
    }
    pMaterial->SetSurfaceAttribute(s);
    pMaterial->NotifyModified();
    if (m_materials.EnsureLength(static_cast<uint32_t>(i) + 1) == nullptr)
        return KSystem::statusFailed;
    m_materials[static_cast<uint32_t>(i)] = MaterialEntry{pMaterial, fpScaleU, fpScaleV};
    return 0;
}

} // namespace KovaraGL
