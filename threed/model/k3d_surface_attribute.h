// KovaraGL::K3DSurfaceAttribute: the shading parameters of one side of a
// material (the shading-flag word, base, shade and back-light colours and the
// numeric shading parameters), a plain record of 31 words that materials,
// renderers and the script structure SurfaceAttribute copy as a whole, and
// its XML form: the attributes of the "attribute" element of a material's
// "face" or "back".
//
// The first field is 64 bits wide, so the record is aligned to 8 bytes and
// sizeof is 128; copies to and from script memory move the 31 words
// (SurfaceAttributeWords), never sizeof.
#pragma once

#include "common/kovara/ksys_xml_document.h"
#include "threed/math/k3d_color.h"

#include <cstddef>
#include <cstdint>

namespace KovaraGL {

// Shading flags of flagsShading (the high ones shifted into the top word).
enum : uint64_t
{
    shadingMethodNothing = 0,
    shadingMethodGouraud = 0x2,
    shadingMethodPhong = 0x4,
    shadingMethodToon = 0x8,
    shadingRayShadowing = 0x10,
    shadingRayReflecting = 0x20,
    shadingRayRefracting = 0x40,
    shadingTextureTiling = 0x100,
    shadingTextureTriming = 0x200,
    shadingTextureSmoothing = 0x400,
    shadingTextureDithering = 0x800,
    shadingTextureMapping = 0x1000,
    shadingEnvironmentMapping = 0x2000,
    shadingGEnvironmentMapping = 0x4000,
    shadingNormalTexture = 0x8000,
    shadingSingleSidePlane = 0x10000,
    shadingNoZBuffer = 0x20000,
    shadingZBufferNoWrite = 0x40000,
    shadingDrawOffsetBorder = 0x80000,
    shadingHintPriority0 = 0,
    shadingHintPriority1 = 0x100000,
    shadingHintPriority2 = 0x200000,
    shadingHintPriority3 = 0x300000,
    shadingHintMask = 0x300000,
    shadingLuminousTexture = 0x400000,
    shadingAlphaTexture = 0x800000,
    shadingNoShadowObject = 0x1000000,
    shadingNoDropShadow = 0x2000000,
    shadingNoReflectObject = 0x4000000,
    shadingGlobalReflectObject = 0x8000000,
    shadingNoFogEffect = 0x10000000,
    shadingVertexAlpha = 0x20000000,
    shadingHeightTexture = 0x40000000,
    shadingHintNoZSort = 0x2ull << 32,
    shadingMeshSurfaceOffset = 0x4ull << 32,
    shadingMakeBlendAdd = 0x8ull << 32,
    shadingEmisiveTarget = 0x10ull << 32,
    shadingNoDrawOffsetBorder = 0x20ull << 32,
    shadingRefractEnvMapping = 0x40ull << 32,
    shadingSpecularMapping = 0x80ull << 32,
    shadingNormalizedUVScale = 0x100ull << 32,
    shadingNoColorEffect = 0x200ull << 32,
    shadingGlobalAOLightmap = 0x1000ull << 32,
    shadingAppExtension1 = 0x10000ull << 32,
    shadingAppExtension2 = 0x20000ull << 32,
    shadingAppExtension3 = 0x40000ull << 32,
    shadingAppExtension4 = 0x80000ull << 32,
    // The texture-enable bits of every local texture kind.
    shadingAllLocalTextureMask = 0x40C0B000ull | (0x1080ull << 32),
};

enum : int
{
    shadingHintShifter = 20,
};

// Extended flags of nExFlags.
enum : uint32_t
{
    shadingExVarietyShade = 1,
    shadingExBackDiffusion = 2,
    shadingExSpecularColor = 4,
    shadingExBorderParam = 8,
    shadingExBackLight = 16,
    shadingExRimLight = 32,
};

struct NSL_EXPORT K3DSurfaceAttribute
{
    uint64_t flagsShading;
    Color3D colorBase;
    Color3D colorShade;
    int32_t nAmbient;
    int32_t nDiffusion;
    int32_t nSpecular;
    int32_t nSpecularSize;
    int32_t nTransparency;
    int32_t nDeepness;
    int32_t nDeepnessPower;
    int32_t nReflection;
    float fpRefraction;
    int32_t nEmission;
    uint32_t nExFlags;
    float cosShadeThreshold;
    float fpToonShadeThreshold;
    float fpToonShadeBrightness;
    uint32_t rgbSpecularColor;
    uint32_t rgbBorderColor;
    float fpBorderThicknessA;
    float fpBorderThicknessB;
    float fpBackLight;
    Color3D colorBackLight;
    float fpRimLight;
    float fpRimLightDeepness;
    uint32_t rgbRimLightColor;
    int32_t nBackDiffusion;

    // The defaults of every field (nDiffusion 0).
    K3DSurfaceAttribute();
    // The defaults with the four given fields and nDiffusion 256.
    K3DSurfaceAttribute(uint64_t flags, uint32_t rgbMul, uint32_t rgbAdd, float refraction);

    // Every field from the element's attributes, the default for each one
    // missing; always 0.
    int ReadXML(KSystem::KXMLDocument *pElement);
    // Every field as an attribute of the element, in the order of
    // GetAttributeName; 0.
    int WriteXML(KSystem::KXMLDocument *pElement) const;

    // The XML names of the shading flags and of the extended flags, in the
    // order the writer walks them (a null name ends each table).
    static const KSystem::KXMLDocument::EnumEntry s_tableShadingFlags[];
    static const KSystem::KXMLDocument::EnumEntry s_tableExFlags[];
    // The name of the index-th attribute in the order the writer sets them;
    // null past the last.
    static const wchar_t *GetAttributeName(uint32_t index);
};

// The words a copy of the record moves (the record's own size less the
// alignment padding at its end).
constexpr uint32_t SurfaceAttributeWords = 31;

static_assert(sizeof(K3DSurfaceAttribute) == 128, "31 words and the 8-byte alignment's padding");
static_assert(offsetof(K3DSurfaceAttribute, flagsShading) == 0, "word 0 (and 1)");
static_assert(offsetof(K3DSurfaceAttribute, colorBase) == 8, "word 2");
static_assert(offsetof(K3DSurfaceAttribute, colorBase) + 4 == 12, "word 3");
static_assert(offsetof(K3DSurfaceAttribute, colorShade) == 16, "word 4");
static_assert(offsetof(K3DSurfaceAttribute, nAmbient) == 24, "word 6");
static_assert(offsetof(K3DSurfaceAttribute, nDiffusion) == 28, "word 7");
static_assert(offsetof(K3DSurfaceAttribute, nSpecular) == 32, "word 8");
static_assert(offsetof(K3DSurfaceAttribute, nSpecularSize) == 36, "word 9");
static_assert(offsetof(K3DSurfaceAttribute, nTransparency) == 40, "word 10");
static_assert(offsetof(K3DSurfaceAttribute, nDeepness) == 44, "word 11");
static_assert(offsetof(K3DSurfaceAttribute, nDeepnessPower) == 48, "word 12");
static_assert(offsetof(K3DSurfaceAttribute, nReflection) == 52, "word 13");
static_assert(offsetof(K3DSurfaceAttribute, fpRefraction) == 56, "word 14");
static_assert(offsetof(K3DSurfaceAttribute, nEmission) == 60, "word 15");
static_assert(offsetof(K3DSurfaceAttribute, nExFlags) == 64, "word 16");
static_assert(offsetof(K3DSurfaceAttribute, cosShadeThreshold) == 68, "word 17");
static_assert(offsetof(K3DSurfaceAttribute, fpToonShadeThreshold) == 72, "word 18");
static_assert(offsetof(K3DSurfaceAttribute, fpToonShadeBrightness) == 76, "word 19");
static_assert(offsetof(K3DSurfaceAttribute, rgbSpecularColor) == 80, "word 20");
static_assert(offsetof(K3DSurfaceAttribute, rgbBorderColor) == 84, "word 21");
static_assert(offsetof(K3DSurfaceAttribute, fpBorderThicknessA) == 88, "word 22");
static_assert(offsetof(K3DSurfaceAttribute, fpBorderThicknessB) == 92, "word 23");
static_assert(offsetof(K3DSurfaceAttribute, fpBackLight) == 96, "word 24");
static_assert(offsetof(K3DSurfaceAttribute, colorBackLight) == 100, "words 25 and 26");
static_assert(offsetof(K3DSurfaceAttribute, fpRimLight) == 108, "word 27");
static_assert(offsetof(K3DSurfaceAttribute, fpRimLightDeepness) == 112, "word 28");
static_assert(offsetof(K3DSurfaceAttribute, rgbRimLightColor) == 116, "word 29");
static_assert(offsetof(K3DSurfaceAttribute, nBackDiffusion) == 120, "word 30");

} // namespace KovaraGL
