// Writers of the older binary model file's pieces, laid out from its byte
// tables, for the reader's tests and the mutation harness: stream strings,
// name lists, surface records with their texture names, primitive records
// of triangle fans, and whole files of a textured square and a fan.
#pragma once

#include "tests/support/codec/chunk_bytes.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace older_model_test {

using chunk_bytes::Bytes;
using chunk_bytes::Chunk;
using chunk_bytes::Put32;
using chunk_bytes::operator+;

constexpr uint32_t kVersion = 0x3001200;

inline void PutF32(Bytes &bytes, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    Put32(bytes, bits);
}

inline void Put32At(Bytes &bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// UTF-16LE units, with a final zero unit when asked.
inline Bytes Units(const std::wstring &text, bool bZero)
{
    Bytes bytes;
    for (wchar_t c : text)
        bytes.push_back(static_cast<uint8_t>(c)), bytes.push_back(static_cast<uint8_t>(c >> 8));
    if (bZero)
        bytes.push_back(0), bytes.push_back(0);
    return bytes;
}

// A stream string: the unit count (-1 for an empty text), then the units.
inline Bytes String(const std::wstring &text)
{
    Bytes bytes;
    Put32(bytes, text.empty() ? 0xFFFFFFFFu : static_cast<uint32_t>(text.size()));
    return bytes + Units(text, false);
}

inline Bytes NameList(const std::vector<std::wstring> &names)
{
    Bytes bytes;
    Put32(bytes, static_cast<uint32_t>(names.size()));
    for (const std::wstring &name : names)
        bytes = bytes + String(name);
    return bytes;
}

// The fields of a surface record; the texture names follow the 88 bytes.
struct Surface
{
    uint32_t nFlags = 0;
    uint32_t rgbMul = 0x808080, rgbAdd = 0x101010;
    std::wstring first, second;
    uint32_t nStrength = 0;
    int32_t nAmbient = 11, nDiffusion = 200, nSpecular = 33, nSpecularSize = 44, nTransparency = 55, nDeepness = 66;
    uint32_t rgbShadeMul = 0x204060, rgbShadeAdd = 0x030201;
    int32_t nReflection = 77;
    float fpRefraction = 1.5f;
};

inline Bytes SurfaceRecord(const Surface &s)
{
    Bytes bytes(88, 0);
    Put32At(bytes, 0, s.nFlags);
    Put32At(bytes, 4, 0xDEADBEEF);
    Put32At(bytes, 8, s.rgbMul);
    Put32At(bytes, 12, s.rgbAdd);
    for (size_t at = 24; at < 44; ++at)
        bytes[at] = 0xCC;
    Put32At(bytes, 44, s.nStrength);
    const int32_t words[] = {s.nAmbient, s.nDiffusion, s.nSpecular, s.nSpecularSize, s.nTransparency, s.nDeepness};
    for (size_t k = 0; k < 6; ++k)
        Put32At(bytes, 48 + 4 * k, static_cast<uint32_t>(words[k]));
    Put32At(bytes, 72, s.rgbShadeMul);
    Put32At(bytes, 76, s.rgbShadeAdd);
    Put32At(bytes, 80, static_cast<uint32_t>(s.nReflection));
    uint32_t bits;
    std::memcpy(&bits, &s.fpRefraction, sizeof(bits));
    Put32At(bytes, 84, bits);
    if (!s.first.empty())
    {
        Put32At(bytes, 16, static_cast<uint32_t>(bytes.size()));
        bytes = bytes + Units(s.first, true);
    }
    if (!s.second.empty())
    {
        Put32At(bytes, 20, static_cast<uint32_t>(bytes.size()));
        bytes = bytes + Units(s.second, true);
    }
    return bytes;
}

// A primitive record of triangle fans (kind 0x10, with 0x2 when there are
// texture coordinates); the material's name follows the fans.
struct Primitive
{
    uint32_t nKind = 0x10;
    std::wstring material = L"m";
    uint32_t nVertices = 0, nFirstPosition = 0, nFirstNormal = 0;
    std::vector<float> uvs;
    std::vector<std::vector<uint32_t>> fans;
};

inline Bytes PrimitiveBody(const Primitive &p)
{
    Bytes bytes;
    Put32(bytes, p.nKind | (p.uvs.empty() ? 0u : 0x2u));
    Put32(bytes, 0);
    Put32(bytes, p.nVertices);
    Put32(bytes, 0);
    Put32(bytes, p.nFirstPosition);
    Put32(bytes, p.nFirstNormal);
    if (p.uvs.empty())
        bytes.insert(bytes.end(), p.nVertices * 8, 0xAB);
    for (float f : p.uvs)
        PutF32(bytes, f);
    uint32_t nHint = 0;
    for (const auto &fan : p.fans)
        nHint += fan.size() > 2 ? static_cast<uint32_t>(fan.size() - 2) * 12 : 0;
    Put32(bytes, nHint);
    Put32(bytes, static_cast<uint32_t>(p.fans.size()));
    for (const auto &fan : p.fans)
    {
        Put32(bytes, static_cast<uint32_t>(fan.size()));
        for (uint32_t index : fan)
            Put32(bytes, index);
    }
    Put32At(bytes, 4, static_cast<uint32_t>(bytes.size()));
    return bytes + Units(p.material, true);
}

// A record with its length in front.
inline Bytes Record(const Bytes &body)
{
    Bytes bytes;
    Put32(bytes, static_cast<uint32_t>(body.size()));
    return bytes + body;
}

inline Bytes Vectors(const std::vector<float> &values)
{
    Bytes bytes;
    for (float f : values)
        PutF32(bytes, f);
    return bytes;
}

// The "model   " chunk of the pools and the records.
inline Bytes ModelChunk(const std::vector<float> &positions, const std::vector<float> &normals,
                        const std::vector<Bytes> &records)
{
    Bytes primitives;
    Put32(primitives, static_cast<uint32_t>(records.size()));
    for (const Bytes &record : records)
        primitives = primitives + record;
    return Chunk("model   ", Chunk("vertexes", Vectors(positions)) + Chunk("normals ", Vectors(normals)) +
                                 Chunk("primitiv", primitives));
}

inline Bytes SurfaceChunk(const std::vector<std::wstring> &names, const std::vector<Surface> &surfaces)
{
    Bytes body = Chunk("surfname", NameList(names));
    for (const Surface &s : surfaces)
        body = body + Chunk("surfattr", SurfaceRecord(s));
    return Chunk("surface ", body);
}

inline Bytes TextureChunk(const std::vector<std::wstring> &names, const std::vector<Bytes> &images)
{
    Bytes body = Chunk("txt_name", NameList(names));
    for (const Bytes &image : images)
        body = body + Chunk("txtimage", image);
    return Chunk("texture ", body);
}

inline Bytes PortionChunk(const std::vector<std::wstring> &names, uint32_t nMeshesEach)
{
    Bytes body;
    Put32(body, static_cast<uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
    {
        body = body + String(names[i]);
        Put32(body, static_cast<uint32_t>(i));
        Put32(body, nMeshesEach);
    }
    return Chunk("portion ", body);
}

// A square of four corners in the z = 0 plane, counter-clockwise, normals
// up: positions and normals in four floats each.
inline std::vector<float> SquarePositions()
{
    return {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1};
}
inline std::vector<float> Ups(uint32_t n)
{
    std::vector<float> out;
    for (uint32_t i = 0; i < n; ++i)
        out.insert(out.end(), {0, 0, 1, 0});
    return out;
}

// A whole file: one material "m" and a square of one fan, with texture
// chunks when images are given (the material then maps the first).
inline Bytes SquareFile(const std::vector<Bytes> &images = {})
{
    Bytes file = chunk_bytes::FileHeader(kVersion, "older");
    Surface s;
    std::vector<std::wstring> names;
    for (size_t i = 0; i < images.size(); ++i)
        names.push_back(L"tex" + std::to_wstring(i));
    if (!images.empty())
    {
        file = file + TextureChunk(names, images);
        s.nFlags = 0x1000;
        s.first = names[0];
    }
    Primitive p;
    p.nVertices = 4;
    p.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
    p.fans = {{0, 1, 2, 3}};
    return file + SurfaceChunk({L"m"}, {s}) + ModelChunk(SquarePositions(), Ups(4), {Record(PrimitiveBody(p))}) +
           PortionChunk({L"square"}, 1);
}

} // namespace older_model_test
