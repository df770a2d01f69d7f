// Materials: how a mesh surface is shaded.
//
// A K3DMaterial holds one surface attribute record for the front face, an
// optional second one for the back face, and five texture slots per side
// (image, library name, flags whose low byte is the texture type,
// application and parameter).  Images are not owned: a texture library or
// whoever supplied them keeps them alive.
//
// Renderers keep device-specific copies of a material as K3DMaterialBuffer
// entries that the material owns; every setter (except SetSubTextureZ) and
// every step of ReadXML that stores data sets their modified flag, and a
// renderer rebuilds its copy before use when the flag is set.  The lock
// guards only that list; the other fields are changed by the owner between
// frames.
#pragma once

#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class K3DMaterial;
class K3DTextureLibraryReferencer;
struct KGLImageInfo;
struct KGLImageRect;
struct KGLSize;

// Texture slots and types.
enum : uint32_t
{
    textureMaxCount = 5,
    textureTypeMask = 255,
};

enum : int32_t
{
    textureMain = 0,
    textureDiffusion = 0,
    textureSub = 1,
    textureNormal = 2,
    textureLuminous = 3,
    textureEnvironment = 4,
    textureAlpha = 5,
    textureHeight = 6,
    textureSpecular = 7,
    textureGlobalAO = 8,
};

// A renderer's device copy of a material.
class NSL_EXPORT K3DMaterialBuffer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMaterialBuffer)

public:
    // Modified at construction, so the first use builds the copy; no next
    // entry, the kind given (0 by default), both free words 0.
    explicit K3DMaterialBuffer(int32_t nKind = 0);
    virtual ~K3DMaterialBuffer();

    // Rebuilds the copy when the modified flag is set and clears the flag.
    virtual void UpdateFromMaterial(K3DMaterial *pMaterial) = 0;

    K3DMaterialBuffer *m_pNext;
    // The previous generation's polygon bridge uses kind 1.
    int32_t m_nKind;
    bool m_flagModified;
    // Free for the derived class; 0 at construction.
    uint32_t m_nParam[2];
};

// The face textures sampled at one coordinate.
struct NSL_EXPORT K3DMaterialSample
{
    enum : uint32_t
    {
        sampleDiffusion = 1,
        sampleNormal = 4,
        sampleLuminous = 8,
        sampleHeight = 0x40,
        sampleSpecular = 0x80,
    };

    uint32_t flags;
    uint32_t rgbDiffusion;
    uint32_t rgbLuminous;
    float fpLuminousApply;
    uint32_t rgbNormal;
    uint32_t rgbHeight;
    uint32_t rgbSpecular;

    K3DMaterialSample()
        : flags(0), rgbDiffusion(0), rgbLuminous(0), fpLuminousApply(0.0f), rgbNormal(0xFF8080FF), rgbHeight(0),
          rgbSpecular(0xFFFFFFFF)
    {}
};

// Where a material's samples come from: the sampler gives the colour of an
// image at texel coordinates as K3DMaterial::SampleTextureImage gives it
// (true when sampled).  A caller sampling from many threads at once can keep
// its images locked and answer from the locked pixels.
class NSL_EXPORT K3DTextureSampler
{
public:
    virtual ~K3DTextureSampler() = default;
    virtual bool SampleImage(uint32_t *pColor, const K3DSurfaceAttribute &attribute, double u, double v,
                             KGLImageObject *pImage) = 0;
};

class NSL_EXPORT K3DMaterial : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMaterial)

public:
    // One side's five texture slots.
    struct TextureSlots
    {
        KGLImageObject *m_pImage[textureMaxCount];
        KSystem::KString m_strName[textureMaxCount];
        uint32_t m_nFlags[textureMaxCount];
        float m_fpApply[textureMaxCount];
        float m_fpParam[textureMaxCount];

        TextureSlots();
    };

    K3DMaterial();
    // The defaults with the face attribute copied from the record.
    explicit K3DMaterial(const K3DSurfaceAttribute &attribute);
    // Both attributes, sub-texture Z, back enable and every slot; the device
    // cache of the copy is empty.
    K3DMaterial(const K3DMaterial &material);
    // The same fields into this material; its lock and device cache stay,
    // and no modification notice is sent.
    K3DMaterial &operator=(const K3DMaterial &material);
    // Deletes every device-cache entry under the lock.
    virtual ~K3DMaterial();

    // Surface attributes.
    void GetSurfaceAttribute(K3DSurfaceAttribute *pAttribute) const;
    void SetSurfaceAttribute(const K3DSurfaceAttribute &attribute);
    void GetBackSurfaceAttribute(K3DSurfaceAttribute *pAttribute) const;
    void SetBackSurfaceAttribute(const K3DSurfaceAttribute &attribute);
    bool IsEnabledBackSurfaceAttribute() const { return m_flagBackFace; }
    void EnableBackSurfaceAttribute(bool flag);
    const K3DSurfaceAttribute &FaceAttribute() const { return m_attrFace; }
    const K3DSurfaceAttribute &BackAttribute() const { return m_attrBack; }

    // Slots (index 0 to 4; from 5 on getters answer 0, null or 0.0 and
    // setters do nothing).
    KGLImageObject *GetTexture(int index) const;
    void SetTexture(KGLImageObject *pImage, int index, uint32_t flags, float apply, float param,
                    const wchar_t *pwszName);
    uint32_t GetTextureFlags(int index) const;
    int32_t GetTextureType(int index) const;
    float GetTextureApplication(int index) const;
    void SetTextureApplication(int index, float value);
    float GetTextureParameter(int index) const;
    void SetTextureParameter(int index, float value);
    const wchar_t *GetTextureName(int index) const;
    // First slot with an image of the type / without an image / holding the
    // image; -1 when none.
    int FindTextureTypeOf(int32_t type) const;
    int FindEmptyTexture() const;
    int FindTextureImage(const KGLImageObject *pImage) const;

    KGLImageObject *GetBackTexture(int index) const;
    void SetBackTexture(KGLImageObject *pImage, int index, uint32_t flags, float apply, float param,
                        const wchar_t *pwszName);
    uint32_t GetBackTextureFlags(int index) const;
    int32_t GetBackTextureType(int index) const;
    float GetBackTextureApplication(int index) const;
    void SetBackTextureApplication(int index, float value);
    float GetBackTextureParameter(int index) const;
    void SetBackTextureParameter(int index, float value);
    const wchar_t *GetBackTextureName(int index) const;
    int FindBackTextureTypeOf(int32_t type) const;
    int FindBackEmptyTexture() const;
    int FindBackTextureImage(const KGLImageObject *pImage) const;

    double GetSubTextureZ() const { return m_fpSubTextureZ; }
    void SetSubTextureZ(double value) { m_fpSubTextureZ = (float)value; }

    // Texture-library binding.  ResolveTextures sends no notice.
    void ResolveTextures(K3DTextureLibraryReferencer *pReferencer);
    bool HasAllTexturesIn(K3DTextureLibraryReferencer *pReferencer) const;
    // The "material" element's face and back; ReadXML returns 0 or 1 (a
    // missing element, traced; what was read before stays).
    int ReadXML(KSystem::KXMLDocument *pElement, K3DTextureLibraryReferencer *pReferencer);
    int WriteXML(KSystem::KXMLDocument *pElement, K3DTextureLibraryReferencer *pReferencer) const;

    // The place of the image's frame within the image that holds its pixels
    // (pArea, whenever the image is not null), and that image's size when it
    // is one of the face slots' images.
    bool GetFaceTextureRegion(KGLImageRect *pArea, KGLSize *pSize, KGLImageObject *pImage, int32_t frame) const;

    // Texture types by name and the shading flag that enables each.
    static const wchar_t *GetTextureTypeName(int32_t type);
    static int32_t GetTextureTypeByName(const wchar_t *pwszName);
    static uint64_t ShadingFlagOfTextureType(int32_t type);
    static int32_t TextureTypeOfShadingFlags(uint64_t flags);

    // Device cache.
    void NotifyModified();
    void AttachMaterialBuffer(K3DMaterialBuffer *pBuffer);
    // The first entry of kind 1, updated under the lock; null when none.
    K3DMaterialBuffer *FindMaterialBuffer(const void *pCaller);
    void ClearMaterialBuffers();

    // Sampling at texel coordinates (not normalised).  SampleTextureImage
    // gives false when the image is not 32-bit, cannot be locked, or a
    // coordinate is not a finite number within 2^30.
    static bool SampleTextureImage(uint32_t *pColor, const K3DSurfaceAttribute &attribute, double u, double v,
                                   KGLImageObject *pImage);
    // The same sample from the pixels and information of a lock of the
    // whole image that the caller holds (the same texel, the same blend,
    // the same failures), so that many threads can sample one image without
    // locking it for every sample.  The plain path reads the image's size
    // from the lock: the caller takes only images whose GetImageInfo shows
    // the lock's width, height and depth.
    static bool SampleLockedTexture(uint32_t *pColor, const K3DSurfaceAttribute &attribute, double u, double v,
                                    const uint8_t *pPixels, const KGLImageInfo &locked);
    bool GetColorAt(double u, double v, uint32_t *pColor) const;
    bool GetLuminousColorAt(double u, double v, uint32_t *pColor) const;
    void SampleTextures(K3DMaterialSample *pSample, double u, double v) const;
    // SampleTextures with every image sampled through the sampler (null:
    // SampleTextureImage).
    void SampleTextures(K3DMaterialSample *pSample, double u, double v, K3DTextureSampler *pSampler) const;

    // The texture-type names, in their lookup order (a null name ends it).
    static const KSystem::KXMLDocument::EnumEntry s_tableTextureTypes[];

protected:
    void CopyFields(const K3DMaterial &material);
    // Detaches the list under the lock and deletes the entries after it.
    void DeleteMaterialBuffers();
    static void ReadTextures(K3DMaterial &material, bool fBack, KSystem::KXMLDocument *pSide,
                             K3DTextureLibraryReferencer *pReferencer);
    static void WriteTextures(const TextureSlots &slots, KSystem::KXMLDocument *pSide,
                              K3DTextureLibraryReferencer *pReferencer);

    K3DSurfaceAttribute m_attrFace;
    TextureSlots m_face;
    float m_fpSubTextureZ;
    bool m_flagBackFace;
    K3DSurfaceAttribute m_attrBack;
    TextureSlots m_back;
    mutable KSystem::KCriticalSection m_lock;
    K3DMaterialBuffer *m_pFirstBuffer;
};

// The six default materials that exist from start-up to exit; the first is
// the engine's default material (of primitives added without one).
NSL_EXPORT extern K3DMaterial g_defaultMaterials[6];

} // namespace KovaraGL
