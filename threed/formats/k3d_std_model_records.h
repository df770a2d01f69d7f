// The fixed records of the standard binary model file, read and written
// field by field in little-endian order: the 128-byte surface attribute,
// the 496-byte texture-slot record, the 32-byte mesh header and mesh-group
// record, and the vertex elements of the mesh arrays.
#pragma once

#include "threed/anim/k3d_skeletal_model_interface.h"
#include "threed/formats/k3d_chunk_io.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/model/k3d_surface_attribute.h"

#include <cstdint>

namespace KovaraGL {

// Translates the file's fixed little-endian records to and from memory, field by field at explicit
// byte offsets, so struct padding and host byte order stay out of the file. A store function and
// its load twin share their offsets and must change together; mesh headers and mesh-group records
// have only a load side here, so their layout must agree with what the saver writes word by word.
// The functions work on bare pointers and check no lengths, so the caller provides the whole
// record. The element overloads are chosen by C++ type, which lets one template handle arrays of
// different kinds.
constexpr uint32_t k3dSurfaceRecordSize = 128;
// A 16-byte head and 32 bytes per slot: (496 - 16) / 32 = 15 slots, so a slot number above 14
// falls outside the record.
constexpr uint32_t k3dTextureSlotRecordSize = 496;
constexpr uint32_t k3dMeshInfoSize = 32;
constexpr uint32_t k3dMeshGroupRecordSize = 32;
// The fixed head of a "div_info" chunk, eight 32-bit words; the division's name indices follow it.
constexpr uint32_t k3dDivisionInfoSize = 32;

// "txt_info" flags.
constexpr uint32_t k3dTextureInfoMipmap = 1;
constexpr uint32_t k3dTextureInfoCompressed = 2;
// "meshinfo" flags: bit 0 the density is valid; the writer sets bit 1 too.
constexpr uint32_t k3dMeshInfoDensityValid = 1;
constexpr uint32_t k3dMeshInfoWrittenFlags = 3;

inline void k3dStoreSurfaceAttribute(uint8_t *p, const K3DSurfaceAttribute &a)
{
    using namespace ChunkIO;
    // The low half goes first, so flag bit 32 ends up as bit 0 of the word at offset 4.
    nsl::PutU32(p, static_cast<uint32_t>(a.flagsShading));
    nsl::PutU32(p + 4, static_cast<uint32_t>(a.flagsShading >> 32));
    nsl::PutU32(p + 8, a.colorBase.rgbMul);
    nsl::PutU32(p + 12, a.colorBase.rgbAdd);
    nsl::PutU32(p + 16, a.colorShade.rgbMul);
    nsl::PutU32(p + 20, a.colorShade.rgbAdd);
    // The order here is the file order, offsets 24 to 52, and must match the pointer table in
    // k3dLoadSurfaceAttribute.
    const int32_t ints[8] = {a.nAmbient,      a.nDiffusion, a.nSpecular,      a.nSpecularSize,
                             a.nTransparency, a.nDeepness,  a.nDeepnessPower, a.nReflection};
    for (int i = 0; i < 8; ++i)
        nsl::PutU32(p + 24 + 4 * i, static_cast<uint32_t>(ints[i]));
    PutF32(p + 56, a.fpRefraction);
    nsl::PutU32(p + 60, static_cast<uint32_t>(a.nEmission));
    nsl::PutU32(p + 64, a.nExFlags);
    PutF32(p + 68, a.cosShadeThreshold);
    PutF32(p + 72, a.fpToonShadeThreshold);
    PutF32(p + 76, a.fpToonShadeBrightness);
    nsl::PutU32(p + 80, a.rgbSpecularColor);
    nsl::PutU32(p + 84, a.rgbBorderColor);
    PutF32(p + 88, a.fpBorderThicknessA);
    PutF32(p + 92, a.fpBorderThicknessB);
    PutF32(p + 96, a.fpBackLight);
    nsl::PutU32(p + 100, a.colorBackLight.rgbMul);
    nsl::PutU32(p + 104, a.colorBackLight.rgbAdd);
    PutF32(p + 108, a.fpRimLight);
    PutF32(p + 112, a.fpRimLightDeepness);
    nsl::PutU32(p + 116, a.rgbRimLightColor);
    nsl::PutU32(p + 120, static_cast<uint32_t>(a.nBackDiffusion));
    // Fills the record up to 128 bytes; the load side does not read this word.
    nsl::PutU32(p + 124, 0);
}

inline K3DSurfaceAttribute k3dLoadSurfaceAttribute(const uint8_t *p)
{
    using namespace ChunkIO;
    K3DSurfaceAttribute a;
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    a.flagsShading = nsl::GetU32(p) | (static_cast<uint64_t>(nsl::GetU32(p + 4)) << 32);
    a.colorBase = Color3D(nsl::GetU32(p + 8), nsl::GetU32(p + 12));
    a.colorShade = Color3D(nsl::GetU32(p + 16), nsl::GetU32(p + 20));
    int32_t *const ints[8] = {&a.nAmbient,      &a.nDiffusion, &a.nSpecular,      &a.nSpecularSize,
                              &a.nTransparency, &a.nDeepness,  &a.nDeepnessPower, &a.nReflection};
    for (int i = 0; i < 8; ++i)
        *ints[i] = static_cast<int32_t>(nsl::GetU32(p + 24 + 4 * i));
    a.fpRefraction = GetF32(p + 56);
    a.nEmission = static_cast<int32_t>(nsl::GetU32(p + 60));
    a.nExFlags = nsl::GetU32(p + 64);
    a.cosShadeThreshold = GetF32(p + 68);
    a.fpToonShadeThreshold = GetF32(p + 72);
    a.fpToonShadeBrightness = GetF32(p + 76);
    a.rgbSpecularColor = nsl::GetU32(p + 80);
    a.rgbBorderColor = nsl::GetU32(p + 84);
    a.fpBorderThicknessA = GetF32(p + 88);
    a.fpBorderThicknessB = GetF32(p + 92);
    a.fpBackLight = GetF32(p + 96);
    a.colorBackLight = Color3D(nsl::GetU32(p + 100), nsl::GetU32(p + 104));
    a.fpRimLight = GetF32(p + 108);
    a.fpRimLightDeepness = GetF32(p + 112);
    a.rgbRimLightColor = nsl::GetU32(p + 116);
    a.nBackDiffusion = static_cast<int32_t>(nsl::GetU32(p + 120));
    return a;
}

// One slot of the texture-slot record (slot i at 16 + 32 i).
struct K3DTextureSlotFields
{
    // Index into the string list of the material's chunk; -1, stored as 0xFFFFFFFF, marks a slot
    // without a texture.
    int32_t nName = -1;
    uint32_t nKind = 0;
    float fpApply = 0;
    float fpParam = 0;
};

inline K3DTextureSlotFields k3dLoadTextureSlot(const uint8_t *pRecord, uint32_t i)
{
    // Slot 2 starts at 16 + 64 = 80. Only the first 16 of a slot's 32 bytes are read.
    const uint8_t *p = pRecord + 16 + 32 * i;
    K3DTextureSlotFields slot;
    slot.nName = static_cast<int32_t>(nsl::GetU32(p));
    slot.nKind = nsl::GetU32(p + 4);
    slot.fpApply = ChunkIO::GetF32(p + 8);
    slot.fpParam = ChunkIO::GetF32(p + 12);
    return slot;
}

// Leaves the last 16 bytes of the slot untouched, so the caller must have zeroed the record
// beforehand.
inline void k3dStoreTextureSlot(uint8_t *pRecord, uint32_t i, const K3DTextureSlotFields &slot)
{
    uint8_t *p = pRecord + 16 + 32 * i;
    nsl::PutU32(p, static_cast<uint32_t>(slot.nName));
    nsl::PutU32(p + 4, slot.nKind);
    ChunkIO::PutF32(p + 8, slot.fpApply);
    ChunkIO::PutF32(p + 12, slot.fpParam);
}

// The first seven words of the 32-byte "meshinfo" header; the eighth is not kept.
struct K3DMeshInfoFields
{
    uint32_t nMaterial = 0;
    uint32_t nPrimitives = 0;
    uint32_t nVertices = 0;
    uint32_t nFlags = 0;
    float fpDensity = 0;
    uint32_t nKind = 0;
    uint32_t nExtendWidth = 0;
};

// Values are taken as they stand in the file, so counts must be checked by the caller before sizes
// are computed from them.
inline K3DMeshInfoFields k3dLoadMeshInfo(const uint8_t *p)
{
    K3DMeshInfoFields info;
    info.nMaterial = nsl::GetU32(p);
    info.nPrimitives = nsl::GetU32(p + 4);
    info.nVertices = nsl::GetU32(p + 8);
    info.nFlags = nsl::GetU32(p + 12);
    info.fpDensity = ChunkIO::GetF32(p + 16);
    info.nKind = nsl::GetU32(p + 20);
    info.nExtendWidth = nsl::GetU32(p + 24);
    return info;
}

// Two 32-bit words and three doubles: 8 + 3 x 8 = 32 bytes.
inline K3DMeshGroupRecord k3dLoadMeshGroup(const uint8_t *p)
{
    K3DMeshGroupRecord group;
    group.m_firstMesh = nsl::GetU32(p);
    group.m_meshCount = nsl::GetU32(p + 4);
    for (int i = 0; i < 3; ++i)
        group.m_center[i] = ChunkIO::GetF64(p + 8 + 8 * i);
    return group;
}

// The vertex elements of the mesh and morph arrays.
inline void k3dDecodeElement(K3DFloatVector4 &v, const uint8_t *p)
{
    v.x = ChunkIO::GetF32(p), v.y = ChunkIO::GetF32(p + 4), v.z = ChunkIO::GetF32(p + 8), v.w = ChunkIO::GetF32(p + 12);
}
inline void k3dDecodeElement(K2DFloatVector &v, const uint8_t *p)
{
    v.x = ChunkIO::GetF32(p), v.y = ChunkIO::GetF32(p + 4);
}
inline void k3dDecodeElement(Color3D &c, const uint8_t *p)
{
    c.rgbMul = nsl::GetU32(p), c.rgbAdd = nsl::GetU32(p + 4);
}
inline void k3dDecodeElement(uint32_t &u, const uint8_t *p)
{
    u = nsl::GetU32(p);
}
inline void k3dDecodeElement(float &f, const uint8_t *p)
{
    f = ChunkIO::GetF32(p);
}

// The encoders append components in the order in which the decoders above read them.
inline void k3dEncodeElement(ChunkIO::BodyWriter &w, const K3DFloatVector4 &v)
{
    w.F32(v.x), w.F32(v.y), w.F32(v.z), w.F32(v.w);
}
inline void k3dEncodeElement(ChunkIO::BodyWriter &w, const K2DFloatVector &v)
{
    w.F32(v.x), w.F32(v.y);
}
inline void k3dEncodeElement(ChunkIO::BodyWriter &w, const Color3D &c)
{
    w.U32(c.rgbMul), w.U32(c.rgbAdd);
}
// Together with the float overload this makes a plain int argument ambiguous, so elements must
// have exactly the array's type.
inline void k3dEncodeElement(ChunkIO::BodyWriter &w, uint32_t u)
{
    w.U32(u);
}
inline void k3dEncodeElement(ChunkIO::BodyWriter &w, float f)
{
    w.F32(f);
}

} // namespace KovaraGL
