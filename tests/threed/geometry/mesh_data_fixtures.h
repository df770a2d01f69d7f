// Meshes and byte forms of mesh data sets for the tests, the mutation
// readers and the format peer's dump program.
#pragma once

#include "threed/geometry/k3d_mesh_data_set.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace mesh_data_test {

using KovaraGL::K3DMeshDataSet;

// A triangle-list mesh of v vertices with every attribute (values drawn
// from the seed) and i indices below v.
inline K3DMeshDataSet::Mesh *MakeMesh(const wchar_t *pwszName, uint32_t v, uint32_t i, uint32_t seed)
{
    K3DMeshDataSet::Mesh *pMesh = new K3DMeshDataSet::Mesh;
    pMesh->m_name = pwszName;
    pMesh->m_kind = 4;
    pMesh->m_word = seed;
    pMesh->m_vertexCount = v;
    pMesh->m_indexCount = i;
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 251 + 9685387;
        return (float)(state >> 8) / 65536.0f - 128.0f;
    };
    for (uint32_t k = 0; k < v; ++k)
    {
        K3DFloatVector4 p, n;
        p.x = next(), p.y = next(), p.z = next(), p.w = 1.0f;
        n.x = next(), n.y = next(), n.z = next();
        pMesh->m_positions.Add(p);
        pMesh->m_normals.Add(n);
        pMesh->m_texCoords.Add(K2DFloatVector(next(), next()));
        pMesh->m_colors.Add(Color3D(state, ~state));
    }
    for (uint32_t k = 0; k < i; ++k)
        pMesh->m_indices.Add(v != 0 ? (k * 7 + seed) % v : 0);
    return pMesh;
}

inline K3DMeshDataSet::Mesh *PositionsOnly(const wchar_t *pwszName, uint32_t v, uint32_t i)
{
    K3DMeshDataSet::Mesh *pMesh = MakeMesh(pwszName, v, i, 0);
    pMesh->m_normals.RemoveAll();
    pMesh->m_texCoords.RemoveAll();
    pMesh->m_colors.RemoveAll();
    return pMesh;
}

inline std::vector<uint8_t> WriteSet(K3DMeshDataSet &set)
{
    uint32_t nTable = 0;
    const uint32_t nSize = set.ComputeSize(nTable);
    std::vector<uint8_t> bytes(nSize, 0);
    if (nSize == 0 || !set.Write(bytes.data(), nSize, nTable))
        bytes.clear();
    return bytes;
}

// The seed sets of the mutation readers besides the empty one: one mesh of
// positions only, and a mesh-editor record of two meshes with named blocks.
inline void FillSeedSets(K3DMeshDataSet &one, K3DMeshDataSet &editor)
{
    one.AddMesh(PositionsOnly(L"a", 3, 3));
    editor.SetHeader(K3DMeshDataSet::tagMeshEditor, 7);
    K3DMeshDataSet::Mesh *pMesh = MakeMesh(L"face", 5, 9, 3);
    pMesh->SetBlock(L"weights", "\x01\x02\x03\x04\x05", 5);
    pMesh->SetBlock(L"w", "\x09", 1);
    editor.AddMesh(pMesh);
    editor.AddMesh(MakeMesh(L"edge", 2, 2, 4));
}

// The word at word index w (0 past the end).
inline uint32_t Word(const std::vector<uint8_t> &bytes, uint32_t w)
{
    if ((uint64_t)4 * w + 4 > bytes.size())
        return 0;
    const uint8_t *p = &bytes[4 * w];
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void PutWord(std::vector<uint8_t> &bytes, uint32_t nAt, uint32_t value)
{
    for (uint32_t k = 0; k < 4 && nAt + k < bytes.size(); ++k)
        bytes[nAt + k] = (uint8_t)(value >> (8 * k));
}

template <class T> bool SameArray(const KSystem::KArray<T> &a, const KSystem::KArray<T> &b)
{
    return a.GetLength() == b.GetLength() &&
           (a.GetLength() == 0 || std::memcmp(a.GetBuffer(), b.GetBuffer(), a.GetLength() * sizeof(T)) == 0);
}

// The two meshes agree in every stored field, bit for bit.
inline bool SameMesh(const K3DMeshDataSet::Mesh &a, const K3DMeshDataSet::Mesh &b)
{
    if (a.m_name != b.m_name || a.m_kind != b.m_kind || a.m_word != b.m_word || a.m_vertexCount != b.m_vertexCount ||
        a.m_indexCount != b.m_indexCount || !SameArray(a.m_positions, b.m_positions) ||
        !SameArray(a.m_normals, b.m_normals) || !SameArray(a.m_texCoords, b.m_texCoords) ||
        !SameArray(a.m_colors, b.m_colors) || !SameArray(a.m_indices, b.m_indices) ||
        a.m_blocks.GetLength() != b.m_blocks.GetLength())
        return false;
    for (uint32_t j = 0; j < a.m_blocks.GetLength(); ++j)
        if (a.m_blocks[j]->m_key != b.m_blocks[j]->m_key ||
            !SameArray(*a.m_blocks[j]->m_value, *b.m_blocks[j]->m_value))
            return false;
    return true;
}

} // namespace mesh_data_test
