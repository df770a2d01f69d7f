// Seeded models for the standard binary model file and a JSON dump of what
// the file keeps of a model (textures by name and size, materials with both
// sides and their slots, meshes with every array, mesh groups, morph meshes
// and divisions), shared by the file tests, the mutation harness and the
// peer's helper.  Floats are dumped as their bit patterns, so equal dumps
// mean equal bits.
#pragma once

#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/threed_anim/support/pose_builder.h"
#include "tests/threed_anim/support/pose_dump.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/model/k3d_material.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace model_file_test {

using namespace KovaraGL;
using pose_test::Quote;

// Builds test models and turns models into JSON text that can be compared as a string. The two
// Fill functions produce the content, one from a seed and one from fixed values, using the small
// Add helpers. DumpModel covers textures, materials, meshes and their tables, while DumpBones
// covers the skeleton, physics palette, XML parts and poses. Tables whose equal names may change
// places are collected as entry strings and sorted; the others keep their order, so a change of
// order shows. The codec managers are initialised separately, before images are encoded or
// decoded.
inline void InitialiseCodecs()
{
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
}

// The text is unsigned decimal, which JSON accepts as a number: the bits of 1.0f, 0x3F800000,
// appear as 1065353216. The longest value has ten digits.
inline std::string Hex(uint32_t v)
{
    char text[12];
    std::snprintf(text, sizeof(text), "%u", v);
    return text;
}

// Copying the bits makes the comparison stricter than ==: 0.0f and -0.0f give different numbers,
// while a NaN with the same bits matches itself.
inline uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// With n = 0 the pointer is not read and may be null; the result is an empty list.
template <class T, class Each> std::string Array(const T *p, uint32_t n, Each each)
{
    std::string out = "[";
    for (uint32_t i = 0; i < n; ++i)
        out += (i != 0 ? "," : "") + each(p[i]);
    return out + "]";
}

inline std::string Vec4(const K3DFloatVector4 &v)
{
    return "[" + Hex(Bits(v.x)) + "," + Hex(Bits(v.y)) + "," + Hex(Bits(v.z)) + "," + Hex(Bits(v.w)) + "]";
}
inline std::string Vec2(const K2DFloatVector &v)
{
    return "[" + Hex(Bits(v.x)) + "," + Hex(Bits(v.y)) + "]";
}
inline std::string Col(const Color3D &c)
{
    return "[" + Hex(c.rgbMul) + "," + Hex(c.rgbAdd) + "]";
}
// A named function for Hex, to be passed as the callable of Array and Of.
inline std::string U32(uint32_t u)
{
    return Hex(u);
}
inline std::string F32(float f)
{
    return Hex(Bits(f));
}

// The array's length is part of the text, so a missing element shows as well as a changed one.
template <class T, class Each> std::string Of(const KSystem::KArray<T> &a, Each each)
{
    return Array(a.GetBuffer(), a.GetLength(), each);
}

inline std::string Attribute(const K3DSurfaceAttribute &a)
{
    // The position in this list is what identifies a field, so both sides of a comparison need the
    // same order. The 64-bit flags take two words, low half first. Signed values keep their bits,
    // so -1 appears as 4294967295. A further field needs both counts of 31 raised.
    const uint32_t words[31] = {(uint32_t)a.flagsShading,
                                (uint32_t)(a.flagsShading >> 32),
                                a.colorBase.rgbMul,
                                a.colorBase.rgbAdd,
                                a.colorShade.rgbMul,
                                a.colorShade.rgbAdd,
                                (uint32_t)a.nAmbient,
                                (uint32_t)a.nDiffusion,
                                (uint32_t)a.nSpecular,
                                (uint32_t)a.nSpecularSize,
                                (uint32_t)a.nTransparency,
                                (uint32_t)a.nDeepness,
                                (uint32_t)a.nDeepnessPower,
                                (uint32_t)a.nReflection,
                                Bits(a.fpRefraction),
                                (uint32_t)a.nEmission,
                                a.nExFlags,
                                Bits(a.cosShadeThreshold),
                                Bits(a.fpToonShadeThreshold),
                                Bits(a.fpToonShadeBrightness),
                                a.rgbSpecularColor,
                                a.rgbBorderColor,
                                Bits(a.fpBorderThicknessA),
                                Bits(a.fpBorderThicknessB),
                                Bits(a.fpBackLight),
                                a.colorBackLight.rgbMul,
                                a.colorBackLight.rgbAdd,
                                Bits(a.fpRimLight),
                                Bits(a.fpRimLightDeepness),
                                a.rgbRimLightColor,
                                (uint32_t)a.nBackDiffusion};
    return Array(words, 31, U32);
}

inline std::string Slots(const K3DMaterial &m, bool bBack)
{
    std::string out = "[";
    for (int i = 0; i < (int)textureMaxCount; ++i)
    {
        // A slot counts as held if it has a texture pointer. An empty one is written as null
        // without its name or numbers, and keeps its place so that the list position remains the
        // slot number.
        const bool bHeld = (bBack ? m.GetBackTexture(i) : m.GetTexture(i)) != nullptr;
        out += std::string(i != 0 ? "," : "") + "{\"texture\":" +
               (bHeld ? Quote(bBack ? m.GetBackTextureName(i) : m.GetTextureName(i)) : std::string("null"));
        if (bHeld)
            out += ",\"kind\":" + U32(bBack ? m.GetBackTextureFlags(i) : m.GetTextureFlags(i)) +
                   ",\"apply\":" + F32(bBack ? m.GetBackTextureApplication(i) : m.GetTextureApplication(i)) +
                   ",\"param\":" + F32(bBack ? m.GetBackTextureParameter(i) : m.GetTextureParameter(i));
        out += "}";
    }
    return out + "]";
}

// nMost cuts the list: three names with nMost = 2 give the first two. The default leaves it whole.
inline std::string Names(const KSystem::KObjectArray<KSystem::KString> &names, uint32_t nMost = 0xFFFFFFFFu)
{
    std::string out = "[";
    for (uint32_t i = 0; i < names.GetLength() && i < nMost; ++i)
        out += (i != 0 ? "," : "") + Quote(names.GetAt(i)->GetBuffer());
    return out + "]";
}

// The entries as a sorted JSON list; the list is emptied.
inline std::string Sorted(std::vector<std::string> &entries)
{
    // Sorting the finished texts orders entries by name first, as each begins with it, and settles
    // equal names by the rest of their content. The entries must therefore be complete before this
    // call.
    std::sort(entries.begin(), entries.end());
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i)
        out += (i != 0 ? "," : "") + entries[i];
    entries.clear();
    return out + "]";
}

// What the file keeps of the model (its source model's libraries and
// tables, its own meshes).
// Without image sizes for a peer that does not decode images.
inline std::string DumpModel(K3DModelBuffer &model, bool bImageSizes = true)
{
    // A model with a base takes its textures, materials, groups and divisions from there, while
    // meshes and morph meshes are read from the model itself. Without a base both are the same
    // object.
    K3DModelBuffer &source = model.GetBaseModel() != nullptr ? *model.GetBaseModel() : model;
    std::string out = "{\"textures\":[";
    K3DTextureLibrary &textures = source.GetTextureLibrary();
    for (int i = 0; i < textures.GetTextureCount(); ++i)
    {
        KGLImageObject *pImage = textures.GetTextureAt(i);
        out += std::string(i != 0 ? "," : "") + "{\"name\":" + Quote(textures.GetTextureName(i));
        // A name without an image is written with -1 for both sizes, which no real image has.
        if (bImageSizes)
            out += ",\"width\":" + std::to_string(pImage != nullptr ? pImage->GetWidth() : -1) +
                   ",\"height\":" + std::to_string(pImage != nullptr ? pImage->GetHeight() : -1);
        out += "}";
    }
    out += "],\"materials\":[";
    K3DMaterialLibrary *pMaterials = source.GetMaterialLibrary();
    for (int i = 0; i < pMaterials->GetMaterialCount(); ++i)
    {
        const K3DMaterial *pMaterial = pMaterials->GetMaterialAt(i);
        out += std::string(i != 0 ? "," : "") + "{\"name\":" + Quote(pMaterials->GetMaterialName(i));
        // A null material leaves an entry with just its name, so the ones after it keep their
        // places.
        if (pMaterial != nullptr)
        {
            out += ",\"face\":" + Attribute(pMaterial->FaceAttribute()) + ",\"face_slots\":" + Slots(*pMaterial, false);
            // The back side is written only while it is enabled; textures set on a disabled back
            // side do not appear.
            if (pMaterial->IsEnabledBackSurfaceAttribute())
                out +=
                    ",\"back\":" + Attribute(pMaterial->BackAttribute()) + ",\"back_slots\":" + Slots(*pMaterial, true);
        }
        out += "}";
    }
    out += "],\"meshes\":[";
    for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
    {
        const K3DModelBuffer::MeshRecord &r = *model.GetMeshRecordAt(i);
        const uint32_t n = r.m_nVertices;
        // The sum is made in 64 bits so that it cannot wrap. A run that does not fit gives no
        // pointer and is dumped as an empty list: first 8 with 5 vertices needs 13, which is too
        // many for a model of 12.
        const K3DFloatVector4 *pV = r.m_iFirstVertex >= 0 && (uint64_t)r.m_iFirstVertex + n <= model.GetVertexCount()
                                        ? model.GetVertexAt(r.m_iFirstVertex)
                                        : nullptr;
        const K3DFloatVector4 *pN = r.m_iFirstNormal >= 0 && (uint64_t)r.m_iFirstNormal + n <= model.GetNormalCount()
                                        ? model.GetNormalAt(r.m_iFirstNormal)
                                        : nullptr;
        // A material that the library does not hold gives a negative index and is written as null,
        // the same as in a file that left it out.
        const int iMaterial = pMaterials->IndexOfMaterial(r.m_pMaterial);
        out +=
            std::string(i != 0 ? "," : "") +
            "{\"material\":" + (iMaterial >= 0 ? Quote(pMaterials->GetMaterialName(iMaterial)) : std::string("null")) +
            ",\"kind\":" + std::to_string(r.m_typePrimitive) + ",\"primitives\":" + U32(r.m_nPrimitives) +
            ",\"vertices\":" + (pV != nullptr ? Array(pV, n, Vec4) : "[]") +
            // The file carries zero normals for a mesh without.
            ",\"normals\":" +
            (pN != nullptr ? Array(pN, n, Vec4) : Array(std::vector<K3DFloatVector4>(n).data(), n, Vec4)) +
            ",\"uv\":" + Of(r.m_uvMap, Vec2) + ",\"colors\":" + Of(r.m_colorMap, Col) +
            ",\"indices\":" + Of(r.m_indices, U32) + ",\"density\":" + F32(r.m_fpDensity) +
            ",\"ex_width\":" + U32(r.m_nExtendWidth) + ",\"ex_attr\":" + Of(r.m_extendAttributes, U32) + ",\"sub\":[";
        // All four lists are written, empty ones too, so the position tells which list it is.
        for (uint32_t k = 0; k < 4; ++k)
            out += std::string(k != 0 ? "," : "") + Of(r.m_subIndices[k], U32);
        // The file keeps which targets a mesh takes, in the morph table's
        // order, not the order the mesh listed them in.
        std::vector<std::string> morphNames;
        for (uint32_t k = 0; k < r.m_morphTargetNames.GetLength(); ++k)
            morphNames.push_back(Quote(r.m_morphTargetNames.GetAt(k)->GetBuffer()));
        std::sort(morphNames.begin(), morphNames.end());
        out += "],\"morph_names\":[";
        for (size_t k = 0; k < morphNames.size(); ++k)
            out += (k != 0 ? "," : "") + morphNames[k];
        out += "]}";
    }
    out += "],\"groups\":";
    // Tables that hold a name twice may hold the two in either order after
    // a round: their entries are compared as sorted lists.
    std::vector<std::string> entries;
    // The same vector serves groups, morphs and divisions in turn. That works because Sorted
    // empties it after each table.
    for (uint32_t i = 0; i < source.GetMeshGroupCount(); ++i)
    {
        const K3DMeshGroupRecord &g = *source.GetMeshGroupAt(i);
        // The centre is written as decimal numbers at 17 digits, enough to tell any two doubles
        // apart, and not as bits like the floats.
        entries.push_back("{\"name\":" + Quote(source.GetMeshGroupName(i)) + ",\"first\":" + U32(g.m_firstMesh) +
                          ",\"count\":" + U32(g.m_meshCount) + ",\"center\":[" + pose_test::Num(g.m_center[0]) + "," +
                          pose_test::Num(g.m_center[1]) + "," + pose_test::Num(g.m_center[2]) + "]}");
    }
    out += Sorted(entries) + ",\"morphs\":";
    for (uint32_t i = 0; i < model.GetMorphMeshCount(); ++i)
    {
        const K3DModelBuffer::MorphMesh &m = *model.GetMorphMeshAt(i);
        entries.push_back("{\"name\":" + Quote(model.GetMorphMeshName(i)) + ",\"vertex_count\":" + U32(m.m_nVertices) +
                          ",\"vertices\":" + Of(m.m_vertices, Vec4) + ",\"normals\":" + Of(m.m_normals, Vec4) +
                          ",\"uv\":" + Of(m.m_uvMap, Vec2) + ",\"colors\":" + Of(m.m_colorMap, Col) +
                          ",\"weights\":" + Of(m.m_weights, F32) + "}");
    }
    out += Sorted(entries) + ",\"divisions\":";
    for (uint32_t i = 0; i < source.GetMeshDivisionCount(); ++i)
    {
        const K3DMeshDivision &d = *source.GetMeshDivisionAt(i);
        std::string entry =
            "{\"name\":" + Quote(source.GetMeshDivisionName(i)) + ",\"names\":" + Names(d.m_names) + ",\"parts\":[";
        // A part keeps a name for each of its division's (the file holds no
        // more).
        for (uint32_t p = 0; p < d.m_parts.GetLength(); ++p)
            entry += std::string(p != 0 ? "," : "") + "{\"name\":" + Quote(d.m_parts.GetAt(p)->m_name.GetBuffer()) +
                     ",\"names\":" + Names(d.m_parts.GetAt(p)->m_names, d.m_names.GetLength()) + "}";
        entries.push_back(entry + "]}");
    }
    return out + Sorted(entries) + "}";
}

// The double counterpart of F32: 1.0 appears as 4607182418800017408.
inline std::string F64(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof(u));
    return std::to_string(u);
}

// Ten doubles as bits and then the two flag words, in a fixed order that serves both a bone's own
// material and the palette entries.
inline std::string Phys(const K3DBonePhysMaterial &m)
{
    return "[" + F64(m.attenuation) + "," + F64(m.shrinkable) + "," + F64(m.elasticity) + "," + F64(m.min_stretch) +
           "," + F64(m.max_stretch) + "," + F64(m.hardness) + "," + F64(m.effect) + "," + F64(m.limited_angle) + "," +
           F64(m.collision_radius) + "," + F64(m.frictional_resistance) + "," + U32(m.ex_flags1) + "," +
           U32(m.ex_flags2) + "]";
}

// The element's whole text becomes one JSON string, so a change in attribute order shows as a
// difference. If writing the element fails, the result is null without quotes, which no text can
// be mistaken for.
inline std::string XMLText(KSystem::KXMLDocument &element)
{
    KSystem::KString text;
    return element.ToString(text) == 0 ? pose_test::Quote(text.GetBuffer()) : std::string("null");
}

// What the file keeps of the bones (table order; parent by name, "" the
// bone root, null unlinked), the palette, markers, cloth entries, poses
// and both documents.  Doubles the file stores as floats are dumped as
// floats.
inline std::string DumpBones(K3DModelBuffer &model)
{
    // Bones of one name may change places in a round: the entries are
    // compared as a sorted list.
    std::vector<std::string> entries;
    for (uint32_t i = 0; i < model.GetBoneCount(); ++i)
    {
        K3DModelBoneSpace *pBone = model.GetBoneAt(i);
        std::string out = "{\"name\":" + Quote(model.GetBoneName(i));
        // A name without a bone still gets an entry, so its loss would show.
        if (pBone == nullptr)
        {
            entries.push_back(out + "}");
            continue;
        }
        // Three cases: a bone directly under the bone root has the parent "", one under another
        // bone of the table has that bone's name, and anything else is null. In the skinned model,
        // root gives "" and arm gives "root".
        K3DSceneSpace *pOwner = pBone->GetOwnerSpace();
        const int iParent = model.FindBoneEntry(pBone->GetParentBone());
        out += ",\"parent\":" + std::string(pOwner == &model.GetBoneRoot() ? "\"\""
                                            : iParent >= 0                 ? Quote(model.GetBoneName(iParent))
                                                                           : "null");
        // Narrowing to float first puts both sides on equal terms: 0.1 as a double and 0.1 read
        // back from a float have different bits until both are floats.
        const K3DVector p = pBone->GetLocalPosition(), h = pBone->GetHandle();
        out += ",\"position\":[" + F32((float)p.x) + "," + F32((float)p.y) + "," + F32((float)p.z) + "],\"handle\":[" +
               F32((float)h.x) + "," + F32((float)h.y) + "," + F32((float)h.z) + "]";
        out += ",\"flags\":" + U32(pBone->GetFlags()) + ",\"ref\":" + Quote(pBone->GetPhysRefId().GetBuffer()) +
               ",\"phys\":" + Phys(pBone->GetPhysMaterial()) +
               ",\"original\":" + Array(pBone->GetOriginalMatrix(), 16, F32);
        const K3DBoneIKParameter &ik = pBone->GetIKParameter();
        out += ",\"ik\":[" + U32(ik.flags) + "," + F32(ik.weight) + "," + F32(ik.minBent) + "," + F32(ik.maxBent) +
               "," + F32(ik.bendDir[0]) + "," + F32(ik.bendDir[1]) + "," + F32(ik.bendDir[2]) + "],\"effective\":[";
        // Effective bones keep their order, and their weights are dumped as full doubles, so here
        // a rounding to float would show.
        for (uint32_t k = 0; k < pBone->GetEffectiveBoneCount(); ++k)
            out += std::string(k != 0 ? "," : "") + "[" + Quote(pBone->GetEffectiveBoneAt(k)->name.GetBuffer()) + "," +
                   F64(pBone->GetEffectiveBoneAt(k)->weight) + "]";
        // The weights of each bound mesh that has any (the file keeps no
        // others).
        out += "],\"meshes\":[";
        uint32_t nEntries = 0;
        const K3DModelBoneSpace::MeshMatrix *pEntries = pBone->GetMeshMatrices(nEntries);
        bool bFirst = true;
        for (uint32_t k = 0; k < nEntries; ++k)
        {
            uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
            // The mesh entry holds only an id. The run tells which part of the shared vertex
            // numbering belongs to that mesh, and the weights are read for exactly that part.
            model.GetMeshVertexRun((uint32_t)pEntries[k].meshId, nVertices, nFirst, nNormal);
            std::vector<float> w(nVertices);
            pBone->GetWeights(nFirst, nVertices, w.data());
            // A run without vertices counts as all zero too, since all_of is true for an empty
            // range, and is skipped.
            if (std::all_of(w.begin(), w.end(), [](float f) { return f == 0.0f; }))
                continue;
            out += std::string(bFirst ? "" : ",") + "{\"mesh\":" + std::to_string(pEntries[k].meshId) +
                   ",\"inverse\":" + Array(pEntries[k].inverse, 16, F32) +
                   ",\"relative\":" + Array(pEntries[k].relative, 16, F32) +
                   ",\"weights\":" + Array(w.data(), nVertices, F32) + "}";
            // The comma depends on what was written and not on k, because the first entries may
            // have been skipped.
            bFirst = false;
        }
        entries.push_back(out + "]}");
    }
    std::string out = "{\"bones\":" + Sorted(entries);
    // The palette is not sorted: its order is part of what is compared.
    out += ",\"palette\":[";
    for (uint32_t i = 0; i < model.GetPhysMaterialCount(); ++i)
        out += std::string(i != 0 ? "," : "") + "[" + Quote(model.GetPhysMaterialName(i)) + "," +
               Phys(*model.GetPhysMaterialAt(i)) + "]";
    // Markers and cloth entries have no dump of their own. The model writes them as XML, and that
    // text is compared.
    KSystem::KXMLDocument markers, cloth;
    model.WriteMarkersXML(markers);
    model.WriteClothEntriesXML(cloth);
    out += "],\"markers\":" + XMLText(markers) + ",\"cloth\":" + XMLText(cloth) + ",\"poses\":[";
    K3DModelPoseLibrary &poses = model.GetSourceModel().GetPoseLibrary();
    // Poses are dumped at 17 digits with unsorted tables, so a pose whose joints change places
    // counts as different.
    for (uint32_t i = 0; i < poses.GetPoseCount(); ++i)
        out += std::string(i != 0 ? "," : "") + "[" + Quote(poses.GetPoseNameAt((int)i)) + "," +
               pose_test::DumpPose(*poses.GetPoseAt((int)i)) + "]";
    return out + "],\"meta\":" + XMLText(model.GetMetaInformation()) +
           ",\"scene\":" + XMLText(model.GetSceneInformation()) + "}";
}

// A small ARGB image of a seeded pattern, owned by the caller.
inline KGLImage *MakeImage(uint32_t width, uint32_t height, uint32_t seed)
{
    KGLImage *pImage = new KGLImage;
    // If the image cannot be created, the caller still gets an object to own, but without pixels.
    if (pImage->CreateImage((int32_t)width, (int32_t)height, formatRGB, 32, 0, 1, 0) != 0)
        return pImage;
    // The colour mixes seed and position in wrapping unsigned arithmetic and keeps the low 24 bits
    // under full alpha. With seed 0 the pixel (1, 1) is 40503 + 977 = 41480, that is 0xFF00A208.
    // Neighbouring pixels differ, so swapped rows or columns show.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            pImage->SetPixelColor(x, y, 0xFF000000u | ((seed * 2654435761u + x * 40503u + y * 977u) & 0xFFFFFF));
    return pImage;
}

// The material goes into the library with default values, and the returned pointer lets the caller
// set it up afterwards.
inline K3DMaterial *AddMaterial(K3DModelBuffer &model, const wchar_t *pwszName)
{
    K3DMaterial *pMaterial = new K3DMaterial;
    model.GetMaterialLibrary()->SetMaterial(pwszName, pMaterial);
    return pMaterial;
}

// Joins stem and number, so L"tex" with 2 gives tex2. Later steps find a texture again by building
// the same name.
inline KSystem::KString Name(const wchar_t *pwszStem, uint32_t n)
{
    KSystem::KString name(pwszStem);
    name.AppendMultiByte(std::to_string(n).c_str());
    return name;
}

// A seeded model: up to two textures, materials with both sides and the
// five slots, meshes of every kind with sub-index lists and extended
// attributes, groups, morph meshes with all five arrays on the meshes of
// their vertex count, and divisions with parts.  With a stray material (one
// the library does not hold), the first mesh takes it, so that the writer
// leaves it out.
inline void FillSeededModel(K3DModelBuffer &model, uint32_t seed, bool bTextures = true, K3DMaterial *pStray = nullptr)
{
    // Every choice below draws from this one generator, so the same seed and arguments give the
    // same model within one build. Adding, removing or moving a draw changes everything that
    // follows it.
    std::mt19937 random(seed);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    // Gives 0 to n - 1. For n = 0 it returns 0 without drawing.
    const auto below = [&](uint32_t n) { return n == 0 ? 0u : (uint32_t)(random() % n); };
    // Without textures nothing is drawn here or for the slots, so a seed gives a different model
    // with and without them, not the same one minus its images.
    const uint32_t nTextures = bTextures ? below(3) : 0;
    for (uint32_t t = 0; t < nTextures; ++t)
        model.GetTextureLibrary().SetTexture(Name(L"tex", t).GetBuffer(),
                                             MakeImage(2 + below(5), 2 + below(5), seed + t));
    const uint32_t nMaterials = 1 + below(3);
    std::vector<K3DMaterial *> materials;
    for (uint32_t m = 0; m < nMaterials; ++m)
    {
        // The second material has a name outside ASCII, so that wide names are covered whenever
        // there are two or more materials.
        K3DMaterial *pMaterial = AddMaterial(model, Name(m == 1 ? L"材質" : L"mat", m).GetBuffer());
        K3DSurfaceAttribute a;
        // Two draws fill all 64 bits, so both halves of the flags are put to the test. The integer
        // fields below take raw draws too and may be negative.
        a.flagsShading = ((uint64_t)random() << 32) | random();
        a.colorBase = Color3D(random(), random());
        a.nAmbient = (int32_t)random(), a.nEmission = (int32_t)random(), a.fpRefraction = (float)uniform(0, 2);
        a.fpRimLightDeepness = (float)uniform(0, 1), a.nBackDiffusion = (int32_t)random();
        pMaterial->SetSurfaceAttribute(a);
        for (int side = 0; side < 2; ++side)
            for (int slot = 0; slot < (int)textureMaxCount && nTextures != 0; ++slot)
            {
                // Each slot stays empty half of the time, which leaves gaps between used slots.
                if (below(2) == 0)
                    continue;
                const uint32_t t = below(nTextures);
                KGLImageObject *pImage = model.GetTextureLibrary().GetTexture(Name(L"tex", t).GetBuffer(), true);
                const uint32_t nKind = below(9);
                const float fpApply = (float)uniform(0, 1), fpParam = (float)uniform(-1, 1);
                if (side == 0)
                    pMaterial->SetTexture(pImage, slot, nKind, fpApply, fpParam, Name(L"tex", t).GetBuffer());
                else
                    pMaterial->SetBackTexture(pImage, slot, nKind, fpApply, fpParam, Name(L"tex", t).GetBuffer());
            }
        // The enabled back side is decided after its textures were set, so some materials hold
        // back textures without this call having enabled the side.
        if (below(2) != 0)
        {
            K3DSurfaceAttribute back;
            back.nSpecular = (int32_t)random();
            back.rgbRimLightColor = random();
            pMaterial->SetBackSurfaceAttribute(back);
            pMaterial->EnableBackSurfaceAttribute(true);
        }
        materials.push_back(pMaterial);
    }

    const uint32_t nMeshes = 1 + below(6);
    for (uint32_t i = 0; i < nMeshes; ++i)
    {
        // 0 points, 1 and 3 the kinds without names, 2 lines, 4 triangle
        // list (through either Add), 5 strip.
        const uint32_t nKind = below(7);
        // Gives 3, 6, 9 or 12, never fewer than the three a triangle strip needs. With so few
        // sizes, several meshes often share a count, which the morph targets below rely on.
        const uint32_t nVertices = 3 + below(4) * 3;
        std::vector<K3DFloatVector4> v(nVertices), n(nVertices);
        std::vector<K2DFloatVector> uv(nVertices);
        std::vector<Color3D> c(nVertices);
        for (uint32_t k = 0; k < nVertices; ++k)
        {
            v[k] = K3DFloatVector4(uniform(-5, 5), uniform(-5, 5), uniform(-5, 5), 1);
            n[k] = K3DFloatVector4(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), 0);
            uv[k] = K2DFloatVector((float)uniform(0, 1), (float)uniform(0, 1));
            c[k] = Color3D(random(), random());
        }
        const bool bUV = below(3) != 0, bColors = below(2) != 0;
        K3DMaterial *pMaterial = i == 0 && pStray != nullptr ? pStray : materials[below(nMaterials)];
        // Read before the mesh is added, so it is the index the new mesh will have. The sub-index,
        // density and attribute calls below need it.
        const uint32_t iMesh = model.GetMeshCount();
        // A strip of n vertices has n - 2 triangles, so 9 vertices give 7.
        if (nKind == 5)
            model.AddTriangleStrip(pMaterial, 0, nVertices - 2, v.data(), n.data(), bUV ? uv.data() : nullptr,
                                   bColors ? c.data() : nullptr);
        else
        {
            // Draws 4 and 6 both make a triangle list, but 6 goes through AddIndexedTriangleList,
            // so both ways of adding one are covered.
            const uint32_t kind = nKind == 6 ? 4 : nKind;
            // Indices per primitive for each kind: kind 2 with 4 primitives needs 8.
            static const uint32_t per[6] = {1, 1, 2, 2, 3, 3};
            const uint32_t nPrimitives = 1 + below(6);
            std::vector<uint32_t> indices(per[kind] * nPrimitives);
            // Indices are random but within the mesh's own vertices. They may repeat, so triangles
            // without area occur.
            for (uint32_t &index : indices)
                index = below(nVertices);
            if (kind == 4 && nKind == 6)
                model.AddIndexedTriangleList(pMaterial, 0, nPrimitives, nVertices, v.data(), n.data(),
                                             bUV ? uv.data() : nullptr, bColors ? c.data() : nullptr, indices.data());
            else
                model.AddIndexedPrimitiveList(pMaterial, 0, (int32_t)kind, (uint32_t)indices.size(), nVertices,
                                              v.data(), n.data(), bUV ? uv.data() : nullptr,
                                              bColors ? c.data() : nullptr, indices.data());
            // Only triangle lists get sub-index lists. Each of the four is left out half of the
            // time, so gaps before a filled list occur.
            if (kind == 4)
                for (uint32_t k = 0; k < 4; ++k)
                {
                    if (below(2) == 0)
                        continue;
                    // One to three triangles. The size is in indices here, while the call below
                    // takes the number of triangles.
                    std::vector<uint32_t> sub(3 * (1 + below(3)));
                    for (uint32_t &index : sub)
                        index = below(nVertices);
                    model.UpdateSubIndexedTriangleList(iMesh, k, 0, (uint32_t)sub.size() / 3, sub.data());
                }
            model.SetSubMeshDensity(iMesh, (float)uniform(0.5, 8), -1);
        }
        if (below(2) != 0)
        {
            const uint32_t nWidth = 1 + below(3);
            // nWidth words for each vertex: width 2 on 6 vertices needs 12 values. Strips can get
            // them as well.
            std::vector<uint32_t> values(nWidth * nVertices);
            for (uint32_t &value : values)
                value = random();
            model.SetExtendVertexAttribute(iMesh, nWidth, nVertices, values.data());
        }
    }

    // Counts down, so a draw of 2 adds group2 before group1 and a draw of 0 adds none. Morphs and
    // divisions use the same form.
    for (uint32_t g = below(3); g != 0; --g)
    {
        K3DMeshGroupRecord group;
        // The count of 1 or 2 is not cut to the number of meshes; the numbers are stored as drawn.
        group.m_firstMesh = below(nMeshes), group.m_meshCount = 1 + below(2);
        group.m_center[0] = uniform(-1, 1), group.m_center[1] = uniform(-1, 1), group.m_center[2] = uniform(-1, 1);
        model.InsertMeshGroup(Name(L"group", g).GetBuffer(), group);
    }

    for (uint32_t m = below(3); m != 0; --m)
    {
        const uint32_t iTarget = below(nMeshes);
        K3DModelBuffer::MeshRecord &target = *model.GetMeshRecordAt(iTarget);
        K3DModelBuffer::MorphMesh *pMorph = new K3DModelBuffer::MorphMesh;
        const uint32_t nVertices = target.m_nVertices;
        pMorph->m_nVertices = nVertices;
        // All five arrays get the target's vertex count, so an entry k means the same vertex in
        // each of them.
        pMorph->m_vertices.Resize(nVertices), pMorph->m_normals.Resize(nVertices);
        pMorph->m_uvMap.Resize(nVertices), pMorph->m_colorMap.Resize(nVertices), pMorph->m_weights.Resize(nVertices);
        for (uint32_t k = 0; k < nVertices; ++k)
        {
            pMorph->m_vertices[k] = K3DFloatVector4(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), 0);
            pMorph->m_normals[k] = K3DFloatVector4(uniform(-1, 1), 0, 0, 0);
            pMorph->m_uvMap[k] = K2DFloatVector((float)uniform(0, 1), 0);
            pMorph->m_colorMap[k] = Color3D(random(), 0);
            pMorph->m_weights[k] = (float)uniform(0, 1);
        }
        const KSystem::KString name = Name(L"morph", m);
        model.SetMorphMesh(name.GetBuffer(), pMorph);
        // A morph fits only meshes with its number of vertices. The chosen mesh always takes it
        // and others of the same size take it half of the time, so one morph may serve several
        // meshes.
        for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
            if (model.GetMeshRecordAt(i)->m_nVertices == nVertices && (i == iTarget || below(2) != 0))
                model.GetMeshRecordAt(i)->m_morphTargetNames.Add(new KSystem::KString(name));
    }
    // Called once, after all morph meshes and the names that refer to them are in place.
    model.ApplyMorphMeshes();

    for (uint32_t d = below(3); d != 0; --d)
    {
        K3DMeshDivision *pDivision = new K3DMeshDivision;
        // Shared by the division and all its parts: every part gets exactly one name for each of
        // the division's.
        const uint32_t nNames = 1 + below(3);
        for (uint32_t k = 0; k < nNames; ++k)
            pDivision->m_names.Add(new KSystem::KString(Name(L"slot", k)));
        for (uint32_t p = below(3); p != 0; --p)
        {
            K3DMeshDivisionPart *pPart = new K3DMeshDivisionPart;
            pPart->m_name = Name(L"part", p);
            // Part names come from mesh0 to mesh3 or slot0 to slot3, so some equal a name of the
            // division and others match none.
            for (uint32_t k = 0; k < nNames; ++k)
                pPart->m_names.Add(new KSystem::KString(Name(below(2) != 0 ? L"mesh" : L"slot", below(4))));
            pDivision->m_parts.Add(pPart);
        }
        model.InsertMeshDivision(Name(L"division", d).GetBuffer(), pDivision);
    }
}

// A points mesh of n vertices on the material.
inline void AddMesh(K3DModelBuffer &model, K3DMaterial *pMaterial, uint32_t nVertices)
{
    // The values follow from the index alone, so vertices can be told apart: vertex 4 lies at (4,
    // 1, 0.5).
    std::vector<K3DFloatVector4> v(nVertices), n(nVertices);
    std::vector<uint32_t> indices(nVertices);
    for (uint32_t k = 0; k < nVertices; ++k)
    {
        v[k] = K3DFloatVector4((float)k, (float)(k % 3), 0.5f, 1);
        n[k] = K3DFloatVector4(0, 0, 1, 0);
        indices[k] = k;
    }
    // The count is passed twice, as the number of indices and of vertices, because each vertex is
    // its own point.
    model.AddIndexedPrimitiveList(pMaterial, 0, 0, nVertices, nVertices, v.data(), n.data(), nullptr, nullptr,
                                  indices.data());
}

// Gives just the two starts of a mesh's run, with zeros set beforehand as the fallback.
inline void FirstOf(K3DModelBuffer &model, uint32_t iMesh, uint32_t &nFirst, uint32_t &nNormal)
{
    uint32_t nVertices = 0;
    nFirst = nNormal = 0;
    model.GetMeshVertexRun(iMesh, nVertices, nFirst, nNormal);
}

// Weights on one mesh: the values at the listed vertices, a mesh matrix
// entry with recognisable matrices.
inline void Weigh(K3DModelBuffer &model, K3DModelBoneSpace &bone, uint32_t iMesh, uint32_t nVertices,
                  const std::vector<std::pair<uint32_t, float>> &values, float fpTag)
{
    uint32_t nFirst = 0, nNormal = 0;
    FirstOf(model, iMesh, nFirst, nNormal);
    // The run is written in full, with zero for each vertex not listed. An empty list therefore
    // gives a mesh with an entry but no influence.
    std::vector<float> w(nVertices, 0.0f);
    for (const auto &value : values)
        w[value.first] = value.second;
    // The first mesh of a bone sets the weight map directly. Later ones must widen it without
    // losing the weights it has.
    if (bone.GetWeightCount() == 0)
        bone.SetWeightMap(&model, nFirst, nNormal, nVertices, w.data());
    else
    {
        // The new range spans the old one and the mesh. If the bone covers vertices 0 to 9 and the
        // mesh has 10 to 19, it becomes 0 to 19. Vertices in a gap between the two are covered as
        // well.
        const uint32_t nFrom = std::min(bone.GetWeightFirst(), nFirst);
        const uint32_t nTo = std::max(bone.GetWeightFirst() + bone.GetWeightCount(), nFirst + nVertices);
        std::vector<float> all(nTo - nFrom);
        // The old weights are read before the range changes, then the mesh's part is laid over
        // them and the whole is written back.
        bone.GetWeights(nFrom, nTo - nFrom, all.data());
        std::copy(w.begin(), w.end(), all.begin() + (nFirst - nFrom));
        bone.SetWeightRange(nFrom, nTo - nFrom);
        bone.SetWeights(nFrom, all.data(), nTo - nFrom);
    }
    float inverse[16], relative[16];
    // The tag and the position can be read from each value: with tag 2, element 8 is 3 in the
    // inverse and -1.5 in the relative matrix. Eighths and sixteenths are exact in a float, so the
    // values survive storing.
    for (int i = 0; i < 16; ++i)
        inverse[i] = fpTag + (float)i / 8, relative[i] = -fpTag + (float)i / 16;
    bone.SetMeshMatrix((int32_t)iMesh, inverse, relative);
}

// The bone is entered by name, linked under its parent and then given its model. The parent must
// already exist, so trees are built from the root down.
inline K3DModelBoneSpace *AddBone(K3DModelBuffer &model, const wchar_t *pwszName, K3DSceneSpace *pParent)
{
    K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
    model.SetBone(pwszName, pBone);
    pParent->AddSpace(pBone);
    pBone->SetModelBuffer(&model);
    return pBone;
}

// A skinned model: three meshes (10, 10 and 3 vertices), a bone tree with
// weights (sparse, dense, zero), effective bones, a reference id, a
// palette, markers, cloth entries, three poses and both documents.  With a
// stray material, mesh 0 takes one the library does not hold.
inline void FillSkinnedModel(K3DModelBuffer &model, K3DMaterial *pStray = nullptr)
{
    K3DMaterial *pMaterial = AddMaterial(model, L"m");
    AddMesh(model, pStray != nullptr ? pStray : pMaterial, 10);
    AddMesh(model, pMaterial, 10);
    AddMesh(model, pMaterial, 3);

    // The tree is root with arm and tail below it, and 腕先 below arm. The tail gets no weights or
    // settings, so a bone with defaults is covered too.
    K3DModelBoneSpace *pRoot = AddBone(model, L"root", &model.GetBoneRoot());
    K3DModelBoneSpace *pArm = AddBone(model, L"arm", pRoot);
    K3DModelBoneSpace *pHand = AddBone(model, L"腕先", pArm);
    K3DModelBoneSpace *pTail = AddBone(model, L"tail", pRoot);
    // 0.1, 0.2 and 0.3 are not exact in binary, so they change when stored as floats; the arm's
    // values do not.
    pRoot->SetLocalPosition(K3DVector(0.1, 0.2, 0.3));
    pArm->SetLocalPosition(K3DVector(1, -2, 3.5));
    pArm->SetHandle(K3DVector(0, 1.25, 0));
    pHand->SetHandle(K3DVector(0.5, 0, -0.125));
    pArm->SetFlags(K3DModelBoneSpace::flagPhysics | K3DModelBoneSpace::flagTrackPosition | 0x4000);
    float original[16];
    // Runs from -1 to 6.5 in steps of a half, so all sixteen places differ and a transposed matrix
    // would show.
    for (int i = 0; i < 16; ++i)
        original[i] = 0.5f * (float)i - 1;
    pHand->SetOriginalMatrix(original);
    pHand->SetFlags(K3DModelBoneSpace::flagOriginalMatrix | K3DModelBoneSpace::flagNoCollision);
    K3DBoneIKParameter ik;
    ik.flags = K3DBoneIKParameter::flagMaxBent | K3DBoneIKParameter::flagBendDirection;
    ik.weight = 0.75f, ik.minBent = 5, ik.maxBent = 95, ik.bendDir[1] = 1;
    pHand->SetIKParameter(ik);
    K3DBonePhysMaterial soft(0.5, 0.25, 0.125, 0.9, 1.1, 0.3, 0.7, 45.0, 0.05, 0.01);
    soft.ex_flags1 = 7, soft.ex_flags2 = 0x80000000u;
    pArm->SetPhysMaterial(soft);
    pArm->SetPhysRefId(KSystem::KString(L"soft"));
    // No bone is called ghost here: the entry refers to it by name only and must be kept all the
    // same.
    for (const auto &entry : {std::make_pair(L"arm", 0.5), std::make_pair(L"ghost", 0.25)})
    {
        auto *pEffective = new K3DModelBoneSpace::EffectiveBone;
        pEffective->name = entry.first;
        pEffective->weight = entry.second;
        pRoot->AddEffectiveBone(pEffective);
    }
    // The palette entry has the name the arm refers to and the same values as the arm's own
    // material. The cloth entry below uses that name too.
    model.StorePhysMaterial(L"soft", soft);
    model.StorePhysMaterial(L"stiff", K3DBonePhysMaterial());

    // root: 5 of 10 non-zero on mesh 0 (dense); arm: 4 of 10 on mesh 0
    // (sparse), all of mesh 1; hand: mesh 2, and zeros on mesh 1.
    Weigh(model, *pRoot, 0, 10, {{0, 1}, {2, 0.5f}, {4, 0.25f}, {6, 0.125f}, {9, 1}}, 1);
    Weigh(model, *pArm, 0, 10, {{1, 0.75f}, {3, 0.5f}, {5, 0.25f}, {8, 1}}, 2);
    Weigh(model, *pArm, 1, 10, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 0.5f}}, 3);
    // A mesh entry whose weights are all zero; DumpBones leaves such entries out.
    Weigh(model, *pHand, 1, 10, {}, 4);
    // The hand's map already covers mesh 1, so this call takes the widening path in Weigh.
    Weigh(model, *pHand, 2, 3, {{0, 0.3f}, {1, 0.6f}, {2, 0.9f}}, 5);
    (void)pTail;

    KSystem::KXMLDocument markers;
    (void)markers.ParseText(L"<markers><position id=\"eye\" ref_bone=\"腕先\" x=\"1.5\" radius=\"0.25\"/>"
                            L"<collider id=\"hit\" shape=\"tube\" length=\"2\"/></markers>",
                            nullptr);
    // The parsed text sits under the document, so the element itself is fetched by name before it
    // is handed over. The marker eye refers to the bone 腕先, added above.
    model.ReadMarkersXML(*markers.GetChild(L"markers"));
    KSystem::KXMLDocument cloth;
    (void)cloth.ParseText(L"<cloth_entries><cloth_info id=\"skirt\" control_type=\"bone\">"
                          L"<material hardness=\"0.25\"/><bone_gen_param bone_phys_material=\"soft\" "
                          L"weft_per_thread=\"3\"/></cloth_info></cloth_entries>",
                          nullptr);
    model.ReadClothEntriesXML(*cloth.GetChild(L"cloth_entries"));
    // Poses pose0 to pose2 use the seeds 11 to 13, so that they differ from each other and a
    // mix-up between them shows.
    for (uint32_t p = 0; p < 3; ++p)
    {
        K3DModelPose *pPose = new K3DModelPose;
        pose_test::FillSeededPose(*pPose, 11 + p);
        model.GetPoseLibrary().SetPose(Name(L"pose", p).GetBuffer(), pPose);
    }
    (void)model.GetMetaInformation().ParseText(L"<meta><author name=\"作者\"/></meta>", nullptr);
    (void)model.GetSceneInformation().ParseText(L"<scene><camera fov=\"45\"/></scene>", nullptr);
}

} // namespace model_file_test
