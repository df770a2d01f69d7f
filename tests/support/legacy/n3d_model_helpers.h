// Legacy polygon models for the tests and the mutation harness: a sample
// model with every primitive kind, textures and surfaces; a listing of a
// model in file terms (tables, names, primitives with their references and
// names) that compares models across a file; model files in memory and
// NMC files built record by record.
#pragma once

#include "codec/nmc_file.h"
#include "legacy/threed/n3d_polygon_model.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace LegacyModel {

typedef std::vector<uint8_t> Bytes;

inline std::string Narrow(const NWideString &text)
{
    std::string out;
    const wchar_t *p = text;
    for (uint32_t i = 0; i < text.GetLength(); ++i)
        out += p[i] < 128 ? char(p[i]) : '?';
    return out;
}

inline uint32_t Ptr(const void *p)
{
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// An image of the format and depth with pixels from a seed (and a palette
// for palette images).
inline NGLImage *MakeImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBits, uint32_t nSeed)
{
    NGLImage *pImage = new NGLImage;
    pImage->CreateImage(nFormat, nWidth, nHeight, nBits, 0);
    NGL_IMAGE_INFO *pInfo = pImage->GetImageInfo();
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x) {
            const uint32_t v = (uint32_t(x) * 37 + uint32_t(y) * 91 + nSeed * 13) * 2654435761u >> 8;
            nglSetPixel(pInfo, x, y, nBits == 8 ? v % 200 : nBits == 24 ? v & 0xFFFFFF : v | 0x10000000u);
        }
    if ((nFormat & NGL_FORMAT_FLAG_PALETTE) != 0)
        for (uint32_t i = 0; i < pInfo->paletteCount; ++i)
            pInfo->palette[i] = 0xFF000000u | (i * 0x30507u + nSeed);
    return pImage;
}

// Words of a primitive in file form (references are numbers) with the
// surface pointer in word 1, appended to the model and turned to pointers.
inline N3D_PRIMITIVE_POLYGON *AddPrimitive(N3DPolygonModel &model, std::vector<uint32_t> words)
{
    void *p = model.AppendPrimitive(words.data(), uint32_t(words.size() * 4));
    if (p == nullptr || model.ReferencesToPointers(p) != 0)
        return nullptr;
    return static_cast<N3D_PRIMITIVE_POLYGON *>(p);
}

inline std::vector<uint32_t> Polygon(uint32_t type, const N3D_SURFACE_ATTRIBUTE *pSurface,
                                     const std::vector<uint32_t> &vertexes)
{
    std::vector<uint32_t> w = {type, Ptr(pSurface), uint32_t(vertexes.size()), 0};
    for (size_t i = 0; i < vertexes.size(); ++i) {
        const uint32_t v = vertexes[i];
        w.insert(w.end(), {v, (type & 1) != 0 ? v : 0u, 0x3F000000u + uint32_t(i) * 0x100000u, 0x3E800000u + v});
    }
    return w;
}

// A triangle mesh over vertexes base .. base + n - 1 with the given faces.
inline std::vector<uint32_t> Mesh(uint32_t type, const N3D_SURFACE_ATTRIBUTE *pSurface, uint32_t nBase, uint32_t n,
                                  const std::vector<uint32_t> &triangles)
{
    std::vector<uint32_t> w = {type, Ptr(pSurface), n, 0, nBase, nBase};
    for (uint32_t i = 0; i < n; ++i)
        w.insert(w.end(), {0x3F000000u + i, 0x3E000000u + i});
    const uint32_t faces = uint32_t(triangles.size() / 3);
    w.insert(w.end(), {8 + 16 * faces, faces});
    for (uint32_t f = 0; f < faces; ++f)
        w.insert(w.end(), {3, triangles[3 * f], triangles[3 * f + 1], triangles[3 * f + 2]});
    return w;
}

// Three textures (8-bit palette, 24 and 32 bits), five surfaces, eight
// vertexes and normals, polygons of types 0 to 7 with 3 and 4 vertexes,
// meshes 0x10 to 0x17, an axis sprite and point sprites with and without a
// texture.
inline void BuildSampleModel(N3DPolygonModel &model, bool bTextures = true)
{
    NGL_IMAGE_INFO *pal = nullptr, *rgb = nullptr, *argb = nullptr;
    if (bTextures) {
        model.m_libTexture.AddTexture(MakeImage(0x01000001, 5, 4, 8, 1), L"palette");
        model.m_libTexture.AddTexture(MakeImage(1, 6, 3, 24, 2), L"rgb24");
        model.m_libTexture.AddTexture(MakeImage(0x04000001, 4, 4, 32, 3), L"argb32");
        pal = model.m_libTexture.GetTexture(L"palette");
        rgb = model.m_libTexture.GetTexture(L"rgb24");
        argb = model.m_libTexture.GetTexture(L"argb32");
    }
    N3D_SURFACE_ATTRIBUTE *flat = model.AddSurfaceAttribute(0x336699, 7, 0x10001, 1, 2, 3, 4, 5, 6, 20, 1.5f);
    N3D_SURFACE_ATTRIBUTE *textured = model.AddTexturedSurfaceAttribute(pal, 0x400, 11, 12, 13, 14, 15, 16, 21, 2.5f);
    N3D_SURFACE_ATTRIBUTE *four = model.AddTexturedSurfaceAttribute(rgb, 0, 1, 1, 1, 1, 1, 1, 1, 0.0f);
    four->texture2 = argb;
    four->farTexture2 = pal;
    N3D_SURFACE_ATTRIBUTE *environment = model.AddSurfaceAttribute(0xFFFFFF, 0, 0x2000, 0, 0, 0, 0, 0, 0, 0, 0);
    environment->texture = argb;
    environment->texture2 = rgb;
    environment->farTexture = reinterpret_cast<NGL_IMAGE_INFO *>(uintptr_t(0x1234)); // a plain word here
    model.AddSurfaceAttribute(0x00FF00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0);

    model.SetVertexCount(8);
    model.SetNormalCount(8);
    for (uint32_t i = 0; i < 8; ++i) {
        model.m_pVertexes[i] = {float(i & 1) * 2 - 1, float(i >> 1 & 1) * 2 - 1, float(i >> 2) * 2 - 1, 0};
        model.m_pNormals[i] = {0, 0, i % 2 ? 1.0f : -1.0f, 0};
    }
    model.CommitVertexes(0, 8);
    model.CommitNormals(0, 8);

    const N3D_SURFACE_ATTRIBUTE *surfaces[] = {flat, textured, four, environment};
    for (uint32_t type = 0; type < 8; ++type) {
        AddPrimitive(model, Polygon(type, surfaces[type % 4], {0, 1, 3}));
        AddPrimitive(model, Polygon(type, surfaces[(type + 1) % 4], {4, 5, 7, 6}));
    }
    for (uint32_t type = 0x10; type < 0x18; ++type)
        AddPrimitive(model, Mesh(type, surfaces[type % 4], 2, 4, {0, 1, 2, 1, 3, 2}));
    AddPrimitive(model, {N3D_PRIMITIVE_AXIS_SPRITE_TYPE, Ptr(flat), 0, 0, 3, 1, 2, 0x3F800000u, 77});
    AddPrimitive(
        model, {N3D_PRIMITIVE_POINT_SPRITE_TYPE, Ptr(textured), 0, 0, 5, 6, 0x3F000000u, 0x3F400000u, 0, 0, Ptr(argb)});
    AddPrimitive(model, {N3D_PRIMITIVE_POINT_SPRITE_TYPE, Ptr(flat), 0, 0, 7, 7, 0, 0, 0, 0, 0});
}

// The model in file terms: every table word, library names, attribute
// words (textures by name), and each primitive's words with references as
// numbers and names in place of pointers.
inline std::string Describe(const N3DPolygonModel &model)
{
    std::string out;
    char line[160];
    const auto hexWord = [&](uint32_t w) {
        std::snprintf(line, sizeof line, " %08X", w);
        out += line;
    };
    const auto textureName = [&](uint32_t w) {
        NWideString name;
        if (w == 0 ||
            model.m_libTexture.GetTextureName(reinterpret_cast<const NGL_IMAGE_INFO *>(uintptr_t(w)), name) != 0)
            return std::string(w == 0 ? "-" : "?");
        return Narrow(name);
    };
    out += "vertexes";
    for (uint32_t i = 0; i < model.m_nVertexCount * 4; ++i)
        hexWord(N3DLoadWord(model.m_pRestVertexes, 4 * i));
    out += "\nnormals";
    for (uint32_t i = 0; i < model.m_nNormalCount * 4; ++i)
        hexWord(N3DLoadWord(model.m_pRestNormals, 4 * i));
    out += "\n";
    for (uint32_t i = 0; i < model.m_libTexture.GetSize(); ++i) {
        const NGLImage *pImage = model.m_libTexture.GetAt(i)->GetValue();
        const NGL_IMAGE_INFO *p = pImage->GetImageInfo();
        // (24-bit pictures load as 32-bit ones.)
        std::snprintf(line, sizeof line, "texture %s %X %dx%d\n", Narrow(model.m_libTexture.GetAt(i)->GetKey()).c_str(),
                      p->format, p->width, p->height);
        out += line;
    }
    for (uint32_t i = 0; i < model.m_libSurface.GetSize(); ++i) {
        const N3D_SURFACE_ATTRIBUTE *pAttribute = model.m_libSurface.GetAt(i)->GetValue();
        out += "surface " + Narrow(model.m_libSurface.GetAt(i)->GetKey());
        uint32_t words[4];
        const uint32_t n = N3DSelectedTextureWords(pAttribute->flags, words);
        for (uint32_t k = 0; k < 22; ++k) {
            bool texture = false;
            for (uint32_t j = 0; j < n; ++j)
                texture |= words[j] == k;
            if (texture)
                out += " " + textureName(N3DLoadWord(pAttribute, 4 * k));
            else
                hexWord(N3DLoadWord(pAttribute, 4 * k));
        }
        out += "\n";
    }
    for (uint32_t i = 0; i < model.GetPrimitiveCount(); ++i) {
        const N3D_PRIMITIVE_POLYGON *p = model.GetPrimitive(i);
        const uint32_t size = N3DPolygonModel::PrimitiveSize(p);
        std::vector<uint8_t> copy(size);
        std::memcpy(copy.data(), p, size);
        model.PointersToReferences(copy.data());
        NWideString surface;
        model.m_libSurface.GetSurfaceName(p->surface, surface);
        std::snprintf(line, sizeof line, "primitive %u size %u surface %s", i, size, Narrow(surface).c_str());
        out += line;
        for (uint32_t k = 0; k < size / 4; ++k) {
            if (k == 1)
                continue;
            if (k == 10 && p->type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
                out += " " + textureName(N3DLoadWord(copy.data(), 40));
            else
                hexWord(N3DLoadWord(copy.data(), 4 * k));
        }
        out += "\n";
    }
    return out;
}

inline Bytes WriteModel(N3DPolygonModel &model, NSLResult *pResult = nullptr)
{
    LegacyQdiFile::WriteFile file;
    const NSLResult result = model.WriteModelFile(&file.file);
    if (pResult != nullptr)
        *pResult = result;
    return file.Contents();
}

inline NSLResult ReadModel(N3DPolygonModel &model, const Bytes &bytes)
{
    LegacyQdiFile::ReadFile file(bytes);
    return model.ReadModelFile(&file.file);
}

// A record to build: its id, body bytes and nested records (after the
// body).
struct Record
{
    std::string id;
    Bytes body;
    std::vector<Record> children;
};

inline void WriteRecords(NMCFile &nmc, const std::vector<Record> &records)
{
    for (const Record &r : records) {
        nmc.Descend(r.id.c_str());
        if (!r.body.empty())
            nmc.Write(r.body.data(), uint32_t(r.body.size()));
        WriteRecords(nmc, r.children);
        nmc.Ascend();
    }
}

// A model file (version 0x03001200) holding the records.
inline Bytes BuildFile(const std::vector<Record> &records)
{
    LegacyQdiFile::WriteFile file;
    NMCFile nmc;
    NMCFile::FILE_HEADER header;
    NMCFile::MakeFileHeader(&header, 0x03001200, nullptr);
    nmc.Open(&file.file, &header);
    WriteRecords(nmc, records);
    nmc.Close();
    return file.Contents();
}

inline void PutWord(Bytes &b, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(w >> (8 * i)));
}

inline void PutName(Bytes &b, const char *pszName, bool bTerminated)
{
    for (const char *p = pszName; *p != 0; ++p)
        b.insert(b.end(), {uint8_t(*p), 0});
    if (bTerminated)
        b.insert(b.end(), {0, 0});
}

// A name list body: the count and each name as its length and units.
inline Bytes NameList(const std::vector<const char *> &names)
{
    Bytes b;
    PutWord(b, uint32_t(names.size()));
    for (const char *name : names) {
        PutWord(b, uint32_t(std::strlen(name)));
        PutName(b, name, false);
    }
    return b;
}

// Words as little-endian bytes.
inline Bytes WordBytes(const std::vector<uint32_t> &words)
{
    Bytes b;
    for (uint32_t w : words)
        PutWord(b, w);
    return b;
}

// A minimal model around some primitive records: no textures, one
// 88-byte surface "s", n vertexes and normals, and the records (each its
// words followed by the surface name, the surface field pointing at it).
inline Bytes FileWithPrimitives(const std::vector<std::vector<uint32_t>> &primitives, uint32_t n = 4)
{
    Bytes surfattr(88, 0);
    Bytes primitiv;
    PutWord(primitiv, uint32_t(primitives.size()));
    for (std::vector<uint32_t> words : primitives) {
        if (words.size() > 1 && words[1] == 0xFFFFFFFFu)
            words[1] = uint32_t(words.size() * 4);
        Bytes record = WordBytes(words);
        PutName(record, "s", true);
        PutWord(primitiv, uint32_t(record.size()));
        primitiv.insert(primitiv.end(), record.begin(), record.end());
    }
    return BuildFile(
        {{"texture ", {}, {{"txt_name", NameList({}), {}}}},
         {"surface ", {}, {{"surfname", NameList({"s"}), {}}, {"surfattr", surfattr, {}}}},
         {"model   ",
          {},
          {{"vertexes", Bytes(16 * n, 0), {}}, {"normals ", Bytes(16 * n, 0), {}}, {"primitiv", primitiv, {}}}}});
}

} // namespace LegacyModel
