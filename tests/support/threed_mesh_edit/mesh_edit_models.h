// Generated patch models for the storage tests, the peer dump, the mutation
// seeds and the benchmark: tubes, spheres with welded poles, open grids with
// holes and back faces, caps of extra points and triangles, fixed normals,
// hard edges, weight layers with bone and attribute records, and seams
// between patches.  A seed always gives the same model.
#pragma once

#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mesh_edit_models {

using Editor = KovaraGL::K3DMeshEditor;
using Patch = KovaraGL::K3DMeshEditor::Patch;

inline float Uniform(std::mt19937 &r, float lo, float hi)
{
    return lo + (hi - lo) * (float)(r() >> 8) / 16777216.0f;
}

enum PatchKind
{
    kindTube,
    kindSphere,
    kindHoledGrid,
    kindCap,
    kindFixedNormals,
    kindCount,
};

inline void WeldGridLine(Patch &patch, uint32_t line)
{
    std::vector<uint32_t> points;
    for (uint32_t c = 0; c < patch.m_nColumns; ++c)
        points.push_back(patch.PointIndex(c, line));
    patch.MakeDegenerateSet(0, points.data(), (uint32_t)points.size());
}

// A patch of the kind with random attributes, added to the editor.
inline Patch *AddGeneratedPatch(Editor &editor, int kind, std::mt19937 &r)
{
    Patch *pPatch = editor.CreatePatch();
    static const wchar_t *const names[] = {L"body", L"面", L"cap_01", L""};
    pPatch->SetName(names[r() % 4]);
    const uint32_t W = kind == kindCap ? 0 : 3 + r() % 4, H = kind == kindCap ? 0 : 2 + r() % 4;
    uint32_t flags =
        (r() % 3 == 0 ? (uint32_t)Patch::flagHidden : 0) | (r() % 4 == 0 ? (uint32_t)Patch::flagCollider : 0);
    if (kind == kindTube || kind == kindSphere)
        flags |= Patch::flagColumnsClosed;
    if (kind == kindFixedNormals)
        flags |= Patch::flagNormalsFixed;
    pPatch->SetFlags(flags);
    pPatch->SetMaterial((int32_t)(r() % 5) - (r() % 7 == 0 ? 2 : 0));
    pPatch->SetSize(W, H);
    for (uint32_t l = 0; l < H; ++l) {
        for (uint32_t c = 0; c < W; ++c) {
            const float a = 6.2831853f * c / W;
            K3DFloatVector p((float)c, (float)l, Uniform(r, -0.5f, 0.5f));
            if (kind == kindTube)
                p = K3DFloatVector(std::cos(a), std::sin(a), (float)l);
            else if (kind == kindSphere) {
                const float b = 3.1415926f * l / (H - 1) - 1.5707963f;
                p = K3DFloatVector(std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b));
            }
            pPatch->SetPosition(c, l, p);
        }
    }
    if (kind == kindSphere) {
        WeldGridLine(*pPatch, 0);
        WeldGridLine(*pPatch, H - 1);
    }
    // Caps and fixed-normal grids carry extra points and triangles.
    if (kind == kindCap || kind == kindFixedNormals) {
        const uint32_t nExtra = 3 + r() % 5;
        std::vector<K3DFloatVector> points;
        for (uint32_t i = 0; i < nExtra; ++i)
            points.push_back(K3DFloatVector(Uniform(r, -1, 1), Uniform(r, -1, 1), Uniform(r, -1, 1)));
        pPatch->InsertExtraPoints(0, points.data(), nExtra);
        const uint32_t P = pPatch->GetPointCount(), nTriangles = 1 + r() % 4;
        for (uint32_t k = 0; k < nTriangles; ++k) {
            const uint32_t corners[3] = {r() % P, r() % P, r() % P};
            static const uint8_t faceBytes[] = {1, 1, 0xFF, 2};
            pPatch->InsertExtraTriangle(k, faceBytes[r() % 4], corners);
        }
    }
    const uint32_t P = pPatch->GetPointCount(), G = pPatch->GetGridPointCount();
    for (uint32_t p = 0; p < P; ++p) {
        pPatch->SetUV(p, Uniform(r, 0, 1), Uniform(r, 0, 1));
        pPatch->SetColors(p, r(), r() & 0xFFFFFF);
        for (uint32_t k = 0; k < pPatch->GetWeightLayerCount(); ++k)
            pPatch->SetWeight(p, k, Uniform(r, 0, 1));
        if (kind == kindFixedNormals)
            pPatch->SetNormal(p, K3DFloatVector(Uniform(r, -1, 1), Uniform(r, -1, 1), 1).GetNormalized());
    }
    for (uint32_t f = 0; f < G; ++f) {
        if (kind == kindHoledGrid && r() % 5 == 0)
            pPatch->SetFaceByte(f, 0);
        else if (kind == kindHoledGrid && r() % 4 == 0)
            pPatch->SetFaceByte(f, r() % 2 == 0 ? 2 : 0xFF);
        pPatch->SetFaceShift(f, (uint8_t)(r() % 4));
    }
    // Hard edges along the first line, in the patch's order.
    for (uint32_t c = 0; c + 1 < W && H != 0; ++c)
        if (r() % 2 == 0)
            pPatch->m_edges.Add(Patch::Edge{c, c + 1});
    if (kind == kindHoledGrid && W >= 2 && H >= 2) {
        const uint32_t pair[] = {pPatch->PointIndex(0, 1), pPatch->PointIndex(1, 1)};
        pPatch->MakeDegenerateSet(r() % 2, pair, 2);
    }
    editor.AddPatch(pPatch);
    return pPatch;
}

// A whole model of the seed: up to three layers, one to three patches, and
// seams between the first two patches.
inline void MakeModel(Editor &editor, uint32_t seed)
{
    std::mt19937 r(seed);
    const uint32_t nLayers = r() % 4;
    static const wchar_t *const layerNames[] = {L"bone_arm", L"重み", L"", L"attr"};
    for (uint32_t k = 0; k < nLayers; ++k) {
        editor.InsertWeightLayer(k, layerNames[r() % 4]);
        Editor::WeightLayerInfo info;
        info.flags = r() % 2 == 0 ? (uint32_t)Editor::WeightLayerInfo::flagBoneWeights : 0;
        info.reserved[1] = r() % 3 == 0 ? r() : 0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                info.matrix.m[i][j] = Uniform(r, -2, 2);
        editor.SetWeightLayerInfo(k, info);
    }
    const uint32_t nPatches = 1 + r() % 3;
    for (uint32_t i = 0; i < nPatches; ++i)
        AddGeneratedPatch(editor, (int)(r() % kindCount), r);
    if (nPatches >= 2) {
        Patch *a = editor.GetPatchAt(0), *b = editor.GetPatchAt(1);
        const uint32_t nSeams = 1 + r() % 3;
        for (uint32_t s = 0; s < nSeams && a->GetPointCount() != 0 && b->GetPointCount() != 0; ++s) {
            const Editor::PatchPoint points[] = {{a, r() % a->GetPointCount()}, {b, r() % b->GetPointCount()}};
            editor.GetSeams().AddSeam(r() % 2, points, 2);
        }
        // A seam that lost a point to a later one joins nothing.
        for (uint32_t s = editor.GetSeams().GetLength(); s-- > 0;)
            if (editor.GetSeams()[s]->points.GetLength() < 2)
                editor.GetSeams().RemoveAt(s, 1);
    }
}

// The byte form of a data set.
inline std::vector<uint8_t> SetBytes(KovaraGL::K3DMeshDataSet &data)
{
    uint32_t nTable = 0;
    const uint32_t nSize = data.ComputeSize(nTable);
    std::vector<uint8_t> bytes(nSize, 0);
    if (nSize == 0 || !data.Write(bytes.data(), nSize, nTable))
        bytes.clear();
    return bytes;
}

// Two models equal field by field: the patches (SamePatch), the layers and
// the seams by patch position.
inline std::string ModelDifference(const Editor &a, const Editor &b)
{
    if (a.GetPatchCount() != b.GetPatchCount())
        return "patch count";
    for (uint32_t i = 0; i < a.GetPatchCount(); ++i)
        if (!mesh_edit_fixtures::SamePatch(*a.GetPatchAt(i), *b.GetPatchAt(i)))
            return "patch " + std::to_string(i);
    if (a.GetWeightLayerCount() != b.GetWeightLayerCount())
        return "layer count";
    for (uint32_t k = 0; k < a.GetWeightLayerCount(); ++k) {
        const KSystem::KString na(a.GetWeightLayerName(k)), nb(b.GetWeightLayerName(k));
        if (!(na == nb) || std::memcmp(a.GetWeightLayerInfo(k), b.GetWeightLayerInfo(k), 80) != 0)
            return "layer " + std::to_string(k);
    }
    if (a.GetSeams().GetLength() != b.GetSeams().GetLength())
        return "seam count";
    for (uint32_t s = 0; s < a.GetSeams().GetLength(); ++s) {
        const Editor::Seam &x = *a.GetSeams()[s], &y = *b.GetSeams()[s];
        if (x.flags != y.flags || x.points.GetLength() != y.points.GetLength())
            return "seam " + std::to_string(s);
        for (uint32_t j = 0; j < x.points.GetLength(); ++j)
            if (a.GetPatchIndex(x.points[j].patch) != b.GetPatchIndex(y.points[j].patch) ||
                x.points[j].index != y.points[j].index)
                return "seam " + std::to_string(s) + " point " + std::to_string(j);
    }
    return std::string();
}

} // namespace mesh_edit_models
