// Merging materials into texture atlases: the textures of a list of
// materials are packed, kind by kind, into new textures of the first
// material, the meshes of the others move to it with their texture
// coordinates shifted into the atlas, and the others leave the material
// library.  Coordinates are texels here (materials without normalised uv).
//
// Every region, placement and the atlas size are worked out before the
// model changes, so a refused merge leaves the model as it was.
#include "threed/anim/k3d_model_buffer.h"

#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "threed/model/k3d_material.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace KovaraGL {

namespace {

// Texture coordinates beyond this are refused: the rounding works in single
// precision, which holds every integer up to 2^24 exactly.
constexpr float kMaxAtlasCoordinate = 16777216.0f;
// The half texel taken off and added when a region is rounded out, in
// single precision (0.49998998641967773).
constexpr float kHalfTexel = 0.49999f;
// Buffer flags of the source textures that the atlas takes over: the
// mipmap and compressed-texture requests with the compression kind.
constexpr uint64_t kAtlasBufferFlags = bufferForMipmapTexture | bufferCompressedTexture | bufferCompressionMask;
// The colour word the normal atlas starts from.
constexpr uint32_t kFlatNormal = 0xFF00FF00;
// A material has five texture slots per side.
constexpr int kSlots = (int)textureMaxCount;

// The kinds a side uses, in increasing order, and the shading flags they
// need.
struct SideUse
{
    bool kinds[256] = {};
    uint64_t flags = 0;
    bool any = false;

    void Add(int32_t kind)
    {
        kinds[kind & 0xFF] = true;
        flags |= K3DMaterial::ShadingFlagOfTextureType(kind & 0xFF);
        any = true;
    }
};

KGLImageObject *SlotImage(const K3DMaterial &material, bool fBack, int index)
{
    return fBack ? material.GetBackTexture(index) : material.GetTexture(index);
}

int32_t SlotKind(const K3DMaterial &material, bool fBack, int index)
{
    return (fBack ? material.GetBackTextureType(index) : material.GetTextureType(index)) & 0xFF;
}

// Widens the region to the sizes of the side's textures and records their
// kinds.
void CollectSide(const K3DMaterial &material, bool fBack, KGLImageRect &region, SideUse &use)
{
    for (int i = 0; i < kSlots; ++i)
    {
        KGLImageObject *pImage = SlotImage(material, fBack, i);
        if (pImage == nullptr)
            continue;
        const KGLSize size = pImage->GetImageSize();
        if (size.w > region.w)
            region.w = size.w;
        if (size.h > region.h)
            region.h = size.h;
        use.Add(SlotKind(material, fBack, i));
    }
}

// The multiple of the tile size at or below the coordinate (for a negative
// coordinate the tiling starts one tile further out; the tiles drawn
// outside the view change nothing).
int64_t TileOrigin(int64_t coordinate, int64_t size)
{
    if (coordinate >= 0)
        return coordinate / size * size;
    return (-coordinate) % size + coordinate - size;
}

// Tiles the image over the placed area: its copies start at the tile
// origin of the region moved into the atlas, each clipped to the area, so
// the one-texel border gets the wrapped neighbour texels.
void TileImage(KGLImageBuffer *pAtlas, KGLImageObject *pImage, const KGLImageRect &placed, const KGLImageRect &region)
{
    KGLImageBuffer *pSource = pImage->GetImageBuffer();
    if (pSource == nullptr)
        return;
    const int64_t w = pSource->width;
    const int64_t h = pSource->height;
    if (w <= 0 || h <= 0)
        return;
    const int64_t x0 = TileOrigin(region.x, w) + placed.x - region.x;
    const int64_t y0 = TileOrigin(region.y, h) + placed.y - region.y;
    const int64_t xEnd = (int64_t)placed.x + placed.w;
    const int64_t yEnd = (int64_t)placed.y + placed.h;
    for (int64_t ty = y0; ty < yEnd; ty += h)
        for (int64_t tx = x0; tx < xEnd; tx += w)
        {
            const int64_t cx0 = tx > placed.x ? tx : placed.x;
            const int64_t cy0 = ty > placed.y ? ty : placed.y;
            const int64_t cx1 = tx + w < xEnd ? tx + w : xEnd;
            const int64_t cy1 = ty + h < yEnd ? ty + h : yEnd;
            if (cx1 <= cx0 || cy1 <= cy0)
                continue;
            const KGLImageRect clip((int32_t)(cx0 - tx), (int32_t)(cy0 - ty), (int32_t)(cx1 - cx0),
                                    (int32_t)(cy1 - cy0));
            kglConvertImageBuffer(pAtlas, pSource, (int)cx0, (int)cy0, &clip);
        }
}

// Fills the area of a 32-bit image with one colour word.
void FillArea(KGLImageBuffer *pImage, const KGLImageRect &area, uint32_t argb)
{
    for (int32_t y = 0; y < area.h; ++y)
    {
        uint8_t *pRow = pImage->ptrBuffer + (ptrdiff_t)(area.y + y) * pImage->pitchLine + (ptrdiff_t)area.x * 4;
        for (int32_t x = 0; x < area.w; ++x)
        {
            pRow[4 * x] = (uint8_t)argb;
            pRow[4 * x + 1] = (uint8_t)(argb >> 8);
            pRow[4 * x + 2] = (uint8_t)(argb >> 16);
            pRow[4 * x + 3] = (uint8_t)(argb >> 24);
        }
    }
}

// The flat cell of a material without a diffusion texture: the added
// colour, with an alpha of 255 less the mean of the multiplier's channels.
uint32_t FlatDiffusionColor(const K3DSurfaceAttribute &attribute)
{
    const uint32_t mul = attribute.colorBase.rgbMul;
    const uint32_t mean = (((mul >> 16) & 0xFF) + ((mul >> 8) & 0xFF) + (mul & 0xFF)) / 3;
    return (attribute.colorBase.rgbAdd & 0xFFFFFF) | ((255 - mean) << 24);
}

// The name of a side's atlas of the kind: the prefix followed by the kind's
// name (either alone when the other is missing).
KSystem::KString AtlasName(const wchar_t *pwszPrefix, int32_t kind)
{
    KSystem::KString name(pwszPrefix != nullptr ? pwszPrefix : L"");
    const wchar_t *pwszKind = K3DMaterial::GetTextureTypeName(kind);
    if (pwszKind != nullptr)
        name += KSystem::KString(pwszKind);
    return name;
}

// One atlas made for a side of material 0.
struct Atlas
{
    KGLImage *pImage;
    int32_t kind;
    bool fBack;
};

bool HoldsImage(const K3DMaterial &material, const KGLImageObject *pImage, bool fFace, bool fBack)
{
    return (fFace && material.FindTextureImage(pImage) >= 0) || (fBack && material.FindBackTextureImage(pImage) >= 0);
}

// True when a material of the library draws with the image after the merge
// of the side: a material outside the list, or material 0 on its other
// side (the listed others leave the library, material 0's slots of the
// side are all rewritten).
bool IsDrawnOutsideMerge(const K3DMaterialLibrary &library, const KGLImageObject *pImage,
                         K3DMaterial *const *ppMaterials, uint32_t nCount, bool fBack)
{
    if (HoldsImage(*ppMaterials[0], pImage, fBack, !fBack))
        return true;
    for (int i = 0; i < library.GetMaterialCount(); ++i)
    {
        const K3DMaterial *pMaterial = library.GetMaterialAt(i);
        if (pMaterial == nullptr)
            continue;
        bool fListed = false;
        for (uint32_t j = 0; j < nCount && !fListed; ++j)
            fListed = ppMaterials[j] == pMaterial;
        if (!fListed && HoldsImage(*pMaterial, pImage, true, true))
            return true;
    }
    return false;
}

void ClearSlot(K3DMaterial &material, bool fBack, int index)
{
    if (fBack)
        material.SetBackTexture(nullptr, index, 0, 1.0f, 0.0f, L"");
    else
        material.SetTexture(nullptr, index, 0, 1.0f, 0.0f, L"");
}

} // namespace

KGLImage *K3DModelBuffer::BuildAtlasImage(const KGLSize &sizeAtlas, K3DMaterial *const *ppMaterials,
                                          const KGLImageRect *pPlaced, const KGLImageRect *pRegions, int32_t nKind,
                                          bool fBack, uint32_t nCount)
{
    KGLImage *pAtlas = new KGLImage;
    if (pAtlas == nullptr)
        return nullptr;
    if (pAtlas->CreateImage(sizeAtlas.w, sizeAtlas.h, formatARGB, 32, 0, 1, 0) != 0 ||
        pAtlas->GetImageBuffer() == nullptr || pAtlas->GetImageBuffer()->ptrBuffer == nullptr)
    {
        delete pAtlas;
        return nullptr;
    }
    KGLImageBuffer *pBuffer = pAtlas->GetImageBuffer();
    if (nKind == textureNormal)
        FillArea(pBuffer, KGLImageRect(0, 0, sizeAtlas.w, sizeAtlas.h), kFlatNormal);
    uint64_t nBufferFlags = 0;
    for (uint32_t j = 0; j < nCount; ++j)
    {
        const K3DMaterial *pMaterial = ppMaterials[j];
        if (pMaterial == nullptr)
            continue;
        KGLImageObject *pFound = nullptr;
        for (int i = 0; i < kSlots && pFound == nullptr; ++i)
            if (SlotImage(*pMaterial, fBack, i) != nullptr && SlotKind(*pMaterial, fBack, i) == nKind)
                pFound = SlotImage(*pMaterial, fBack, i);
        if (pFound != nullptr)
        {
            nBufferFlags |= pFound->GetBufferFlags();
            TileImage(pBuffer, pFound, pPlaced[j], pRegions[j]);
        }
        else if (nKind == textureDiffusion)
            FillArea(pBuffer, pPlaced[j],
                     FlatDiffusionColor(fBack ? pMaterial->BackAttribute() : pMaterial->FaceAttribute()));
    }
    if ((nBufferFlags & kAtlasBufferFlags) != 0)
        pBuffer->flagsBuffer |= kglMapBufferFlags(nBufferFlags & kAtlasBufferFlags);
    return pAtlas;
}

int K3DModelBuffer::MergeMaterialsIntoAtlas(K3DMaterial *const *ppMaterials, uint32_t nCount,
                                            const wchar_t *pwszFacePrefix, const wchar_t *pwszBackPrefix)
{
    if (nCount == 0 || ppMaterials == nullptr || ppMaterials[0] == nullptr)
        return 1;
    K3DMaterial &first = *ppMaterials[0];
    std::vector<KGLImageRect> regions;
    std::vector<KGLImageRect> placed;
    std::vector<KGLSize> sizes;
    std::vector<KGLAreaNode *> nodes;
    std::vector<int32_t> recordMaterial;
    std::vector<Atlas> atlases;
    try
    {
        atlases.reserve(2 * kSlots);
        regions.assign(nCount, KGLImageRect());
        placed.assign(nCount, KGLImageRect());
        sizes.assign(nCount, KGLSize());
        nodes.assign(nCount, nullptr);
        recordMaterial.assign(m_records.GetLength(), -1);
    }
    catch (const std::bad_alloc &)
    {
        return 3;
    }

    // 1. Each material's texture space, and what each side uses.
    SideUse face;
    SideUse back;
    const K3DMaterial *pBackSource = nullptr;
    for (uint32_t j = 0; j < nCount; ++j)
    {
        const K3DMaterial *pMaterial = ppMaterials[j];
        if (pMaterial == nullptr)
            continue;
        if (pBackSource == nullptr && pMaterial->IsEnabledBackSurfaceAttribute())
            pBackSource = pMaterial;
        CollectSide(*pMaterial, false, regions[j], face);
        CollectSide(*pMaterial, true, regions[j], back);
    }

    // 2. The regions grow over the coordinates of the materials' meshes.
    for (uint32_t r = 0; r < m_records.GetLength(); ++r)
    {
        const MeshRecord *pRecord = m_records.GetAt(r);
        if (pRecord == nullptr || pRecord->m_pMaterial == nullptr)
            continue;
        int32_t j = -1;
        for (uint32_t k = 0; k < nCount && j < 0; ++k)
            if (ppMaterials[k] == pRecord->m_pMaterial)
                j = (int32_t)k;
        if (j < 0)
            continue;
        recordMaterial[r] = j;
        KGLImageRect &region = regions[(uint32_t)j];
        float u0 = (float)region.x;
        float v0 = (float)region.y;
        float u1 = (float)((int64_t)region.x + region.w);
        float v1 = (float)((int64_t)region.y + region.h);
        for (uint32_t i = 0; i < pRecord->m_uvMap.GetLength(); ++i)
        {
            const K2DFloatVector &uv = pRecord->m_uvMap[i];
            if (!(std::fabs(uv.x) <= kMaxAtlasCoordinate) || !(std::fabs(uv.y) <= kMaxAtlasCoordinate))
                return 1;
            u0 = uv.x < u0 ? uv.x : u0;
            v0 = uv.y < v0 ? uv.y : v0;
            u1 = uv.x > u1 ? uv.x : u1;
            v1 = uv.y > v1 ? uv.y : v1;
        }
        const long x0 = std::lrint(u0 - kHalfTexel);
        const long y0 = std::lrint(v0 - kHalfTexel);
        const long x1 = std::lrint(u1 + kHalfTexel);
        const long y1 = std::lrint(v1 + kHalfTexel);
        region = KGLImageRect((int32_t)x0, (int32_t)y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0));
    }

    // 3. and 4. A one-texel border, then the placement and the atlas size.
    for (uint32_t j = 0; j < nCount; ++j)
    {
        KGLImageRect &region = regions[j];
        if (region.w > (int32_t)kglMaxImageSide || region.h > (int32_t)kglMaxImageSide)
            return 1;
        region.x -= 1;
        region.y -= 1;
        region.w += 2;
        region.h += 2;
        sizes[j] = KGLSize(region.w, region.h);
    }
    KGLAreaAllocator allocator(0, KGLSize(0, 0), KGLSize(0x7FFFFFFF, 0x7FFFFFFF));
    if (allocator.AllocateAreas(nodes.data(), sizes.data(), nCount, nullptr) != nCount)
        return 3;
    const KGLSize area = allocator.GetAreaSize();
    const int64_t nAtlasWidth = ((int64_t)area.w + 7) / 8 * 8;
    const int64_t nAtlasHeight = ((int64_t)area.h + 7) / 8 * 8;
    if (nAtlasWidth > kglMaxImageSide || nAtlasHeight > kglMaxImageSide ||
        nAtlasWidth * nAtlasHeight * 4 > (int64_t)kglMaxImageBytes)
        return 1;
    const KGLSize sizeAtlas((int32_t)nAtlasWidth, (int32_t)nAtlasHeight);
    for (uint32_t j = 0; j < nCount; ++j)
        placed[j] = KGLImageRect(nodes[j]->x, nodes[j]->y, nodes[j]->usedWidth, nodes[j]->usedHeight);

    // The atlases of both sides are made before material 0 changes.
    const bool fBackSide = first.IsEnabledBackSurfaceAttribute() || pBackSource != nullptr;
    // The back atlases see material 0 with the back attribute it is about
    // to take over (its flat diffusion cell is drawn in that colour).
    std::vector<K3DMaterial *> backList(ppMaterials, ppMaterials + nCount);
    std::unique_ptr<K3DMaterial> pFirstWithBack;
    if (pBackSource != nullptr && pBackSource != &first)
    {
        pFirstWithBack.reset(new K3DMaterial(first));
        if (pFirstWithBack == nullptr)
            return 3;
        pFirstWithBack->SetBackSurfaceAttribute(pBackSource->BackAttribute());
        backList[0] = pFirstWithBack.get();
    }
    bool fFailed = false;
    for (int side = 0; side < 2 && !fFailed; ++side)
    {
        const bool fBack = side == 1;
        const SideUse &use = fBack ? back : face;
        if (!use.any || (fBack && !fBackSide))
            continue;
        int nUsed = 0;
        for (int32_t k = 0; k < 256 && nUsed < kSlots; ++k)
        {
            if (!use.kinds[k])
                continue;
            KGLImage *pImage = BuildAtlasImage(sizeAtlas, fBack ? backList.data() : ppMaterials, placed.data(),
                                               regions.data(), k, fBack, nCount);
            if (pImage == nullptr)
            {
                fFailed = true;
                break;
            }
            atlases.push_back(Atlas{pImage, k, fBack});
            ++nUsed;
        }
    }
    if (fFailed)
    {
        for (const Atlas &atlas : atlases)
            delete atlas.pImage;
        return 3;
    }

    // 1. (the change) The first back-enabled material's back attribute.
    if (pBackSource != nullptr && pBackSource != &first)
    {
        first.SetBackSurfaceAttribute(pBackSource->BackAttribute());
        first.EnableBackSurfaceAttribute(true);
        first.NotifyModified();
    }

    // 5. and 6. The atlases into material 0's slots, the rest cleared.
    for (int side = 0; side < 2; ++side)
    {
        const bool fBack = side == 1;
        const SideUse &use = fBack ? back : face;
        if (!use.any || (fBack && !first.IsEnabledBackSurfaceAttribute()))
            continue;
        int nSlot = 0;
        for (const Atlas &atlas : atlases)
        {
            if (atlas.fBack != fBack)
                continue;
            KSystem::KString name = AtlasName(fBack ? pwszBackPrefix : pwszFacePrefix, atlas.kind);
            // Storing under a taken name frees the texture held there; while
            // a material of this model goes on drawing with it, the atlas
            // takes a free name instead.
            KGLImageObject *pTaken = m_textures.GetTexture(name.GetBuffer(), true);
            if (pTaken != nullptr && pTaken != atlas.pImage &&
                IsDrawnOutsideMerge(m_materials, pTaken, ppMaterials, nCount, fBack))
                m_textures.MakeUniqueName(name);
            m_textures.SetTexture(name.GetBuffer(), atlas.pImage);
            if (fBack)
                first.SetBackTexture(atlas.pImage, nSlot, (uint32_t)atlas.kind, 1.0f, 0.0f, name.GetBuffer());
            else
                first.SetTexture(atlas.pImage, nSlot, (uint32_t)atlas.kind, 1.0f, 0.0f, name.GetBuffer());
            ++nSlot;
        }
        for (; nSlot < kSlots; ++nSlot)
            ClearSlot(first, fBack, nSlot);
        K3DSurfaceAttribute attribute = fBack ? first.BackAttribute() : first.FaceAttribute();
        attribute.flagsShading |= use.flags;
        if (fBack)
            first.SetBackSurfaceAttribute(attribute);
        else
            first.SetSurfaceAttribute(attribute);
    }
    // 7. The meshes move to material 0 and into the atlas.
    for (uint32_t r = 0; r < m_records.GetLength(); ++r)
    {
        if (recordMaterial[r] < 0)
            continue;
        MeshRecord *pRecord = m_records.GetAt(r);
        const uint32_t j = (uint32_t)recordMaterial[r];
        const float dx = (float)((int64_t)placed[j].x - regions[j].x);
        const float dy = (float)((int64_t)placed[j].y - regions[j].y);
        pRecord->m_pMaterial = &first;
        for (uint32_t i = 0; i < pRecord->m_uvMap.GetLength(); ++i)
        {
            pRecord->m_uvMap[i].x += dx;
            pRecord->m_uvMap[i].y += dy;
        }
    }

    // 8. The other materials leave the library (material 0 stays even when
    // the list names it again).
    for (uint32_t j = 1; j < nCount; ++j)
    {
        if (ppMaterials[j] == nullptr || ppMaterials[j] == &first)
            continue;
        const wchar_t *pwszName = m_materials.GetNameOfMaterial(ppMaterials[j]);
        if (pwszName != nullptr)
        {
            const KSystem::KString name(pwszName);
            m_materials.RemoveMaterial(name.GetBuffer());
        }
    }

    // 9.
    RebuildRenderBuffer();
    return 0;
}

} // namespace KovaraGL
