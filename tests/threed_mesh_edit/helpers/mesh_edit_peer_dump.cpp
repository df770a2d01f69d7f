// Helper of mesh_edit_peer_test.sh.
//
//   mesh_edit_peer_dump normals OUT COUNT
//       COUNT random open and closed patches (random positions, holes, back
//       faces, extra triangles, welded points) with the engine's face
//       normals, point normals and vertex list
//   mesh_edit_peer_dump seams OUT COUNT
//       COUNT random models of two or three patches joined by seams, each
//       with the state before the seam merge and the positions and normals
//       after it
//
// Lines: "patch W H FLAGS", "p X Y Z" per point and "f BYTE" per face
// (grid faces, then extra triangles), "t A B C" per extra triangle,
// "d FLAGS M..." per degenerate set; floats as the hexadecimal of their
// bits.  normals: then "fn X Y Z" per face, "vn X Y Z" per point, "vl P SUM"
// per listed point and "pv V" per grid point.  seams: per patch "n X Y Z"
// and "r REVERSED" per point after the normals; "seam FLAGS PATCH POINT..."
// per seam; "param FLAGS ANGLE"; then "after" and per patch "p" and "n"
// lines again.  triangles (random patches and the generated models): per
// patch "s SHIFT" per grid face, then per edge method "method M", "m" with
// the twelve floats of the matrix rows and the three of the offset, and per
// emitted batch "batch VERTICES INDICES", "v X Y Z" per vertex, "i A B C"
// per triangle and the batch's box "bmin" and "bmax"; then "slot SLOT
// HIDDEN" and per batch the editor's BuildMeshes put into the render buffer
// of slot S "sbatch S VERTICES INDICES" with the same lines.  bezier: per pair "b" with the
// two positions and normals of the ends, the blend factor (the hexadecimal
// of the double's bits) and the blended position.
//   mesh_edit_peer_dump storage OUT COUNT
//       COUNT generated models saved into mesh data sets: per model "model
//       SEED", "text" with the set's Base64 text, then the plain model:
//       "layer FLAGS R0 R1 R2 M0..M15 NAME" per layer, per patch "patch NAME
//       W H L T FLAGS MATERIAL P" with "p", "n" (X Y Z), "uv U V", "c C0
//       C1" per point, "w" with every weight (layer-major), "f" and "s" with
//       the face and face-shifter bytes in hexadecimal, "e LOWER HIGHER" per
//       hard edge, "dm" with the degenerate map, "ds FLAGS COUNT FIRST" per
//       set, "dmem" with the members, "t A B C" per extra triangle; "seam
//       FLAGS PATCH:POINT..." per seam; "end".  Names as the hexadecimal of
//       their UTF-16 units ("-" when empty).
//   mesh_edit_peer_dump elements OUT COUNT
//       the vertex element XML of the first patch of COUNT generated models,
//       one document per model ("xml" and the text on one line), each
//       followed by the plain points as above.
//   mesh_edit_peer_dump pick OUT COUNT
//       COUNT generated models in editor objects (holes, back faces, hidden
//       patches), each with one patch excluded from its picks: per model
//       "model SEED EXCLUDED", per patch "patch W H FLAGS" with "v" (position,
//       normal, texture coordinates) per vertex and "t A B C" per triangle of
//       the raw triangle list the collision holds, "f" with the face bytes in
//       hexadecimal; then per ray "ray FLAGS" with the two end points and the
//       answer: "miss", or "hit PATCH FACE" with position, normal and
//       texture coordinates.
//   mesh_edit_peer_dump bones OUT COUNT
//       COUNT mesh editor items in compositions with two to six bone spaces
//       and a grid of random points with random weights (some points
//       without any) in one bone layer per space, deformed by the item's
//       bone step: per case "case BONES POINTS", "item" with the item's
//       global rotation (nine reals, row by row) and position, per bone
//       "bone" with the space's global rotation and position and the
//       layer's sixteen matrix floats (row by row), per point "pt" with its
//       position, its weights and its deformed position.
//   mesh_edit_peer_dump particles OUT COUNT
//       COUNT particles handed to the item's render target with directions
//       and roll, scales and stretches (some directions vertical or zero):
//       per particle "q" with position, direction, roll, scale, stretch and
//       the sixteen floats of the instance matrix (row by row).
//   mesh_edit_peer_dump uv OUT COUNT
//       the nine projection functions, each without and with a random
//       transform, on COUNT random points: per case "case FUNCTION
//       TRANSFORM" with "m" (the nine rotation floats, the translation and
//       the centre), then "p X Y Z U V" per point (the engine's texture
//       coordinates, the cylindrical ones scaled by the mean distance as the
//       projection leaves them); then 20 packed models: "pack TEXW TEXH",
//       per patch "r" with every point's "U V".
//   mesh_edit_peer_dump topology OUT COUNT
//       COUNT random sequences of the editor object's geometry tools and
//       COUNT sequences on disk-shaped regions, each state's visible
//       triangles and weld classes (mesh_edit_peer_topology.cpp).
//   mesh_edit_peer_dump boolean OUT COUNT
//       COUNT random pairs of closed meshes and the boolean engine's kept
//       triangles of each for "or", "and" and "gouge_out"
//       (mesh_edit_peer_boolean.cpp).
//   mesh_edit_peer_dump array OUT COUNT
//       COUNT random models copied by the array modifier with random
//       parameters: the parameters, source points and every copy's points
//       and normals (mesh_edit_peer_array.cpp).
//   mesh_edit_peer_dump morph OUT COUNT
//       COUNT random meshes blended by the morph modifier, with and without
//       a weight mask: base, working copy, target and the blended points
//       (mesh_edit_peer_morph.cpp).
// Exit code 0 when the file was written, else 1.
#include "common/kovara/ksys_xml_document.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"
#include "tests/support/threed_mesh_edit/mesh_edit_models.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "tests/threed_mesh_edit/support/mesh_edit_sized_image.h"
#include "threed/model/k3d_material.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

using KovaraGL::K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;

namespace {

unsigned Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

void WriteVector(std::FILE *pFile, const char *pszTag, const K3DFloatVector &v)
{
    std::fprintf(pFile, "%s %08x %08x %08x\n", pszTag, Bits(v.x), Bits(v.y), Bits(v.z));
}

float RandomCoordinate(std::mt19937 &random)
{
    return (float)((int)(random() % 4001) - 2000) / 1000.0f;
}

void MakeRandomPatch(Patch &patch, std::mt19937 &random, uint32_t W, uint32_t H)
{
    patch.SetSize(W, H);
    patch.SetFlags(random() % 4);
    for (uint32_t p = 0; p < W * H; ++p)
        patch.SetPosition(p,
                          K3DFloatVector(RandomCoordinate(random), RandomCoordinate(random), RandomCoordinate(random)));
    static const uint8_t kBytes[] = {1, 1, 1, 0, 0xFF};
    for (uint32_t f = 0; f < W * H; ++f)
        patch.SetFaceByte(f, kBytes[random() % 5]);
    if (random() % 2 == 0)
    {
        const K3DFloatVector extra(RandomCoordinate(random), RandomCoordinate(random), RandomCoordinate(random));
        patch.InsertExtraPoints(0, &extra, 1);
        const uint32_t corners[] = {W * H, (uint32_t)(random() % (W * H)), (uint32_t)(random() % (W * H))};
        patch.InsertExtraTriangle(0, kBytes[random() % 5], corners);
    }
    if (random() % 2 == 0 && W * H >= 2)
    {
        const uint32_t a = random() % (W * H), b = (a + 1 + random() % (W * H - 1)) % (W * H);
        const uint32_t points[] = {a, b};
        patch.MakeDegenerateSet(random() % 2, points, 2);
    }
}

void WritePatch(std::FILE *pFile, const Patch &patch)
{
    std::fprintf(pFile, "patch %u %u %u\n", patch.GetColumnCount(), patch.GetLineCount(), patch.GetFlags());
    for (uint32_t p = 0; p < patch.GetPointCount(); ++p)
        WriteVector(pFile, "p", patch.GetPosition(p));
    for (uint32_t f = 0; f < patch.GetFaceCount(); ++f)
        std::fprintf(pFile, "f %u\n", patch.GetFaceByte(f));
    for (uint32_t k = 0; k < patch.GetExtraTriangleCount(); ++k)
    {
        uint32_t corners[3];
        patch.GetExtraTriangle(k, corners);
        std::fprintf(pFile, "t %u %u %u\n", corners[0], corners[1], corners[2]);
    }
    const K3DMeshEditor::DegenerateSetList &sets = patch.GetDegenerateSets();
    for (uint32_t s = 0; s < sets.GetSetCount(); ++s)
    {
        K3DMeshEditor::DegenerateSet entry;
        const uint32_t *pMembers = sets.GetSet(entry, s);
        std::fprintf(pFile, "d %u", entry.flags);
        for (uint32_t i = 0; pMembers != nullptr && i < entry.count; ++i)
            std::fprintf(pFile, " %u", pMembers[i]);
        std::fprintf(pFile, "\n");
    }
}

int DumpNormals(std::FILE *pFile, uint32_t nCount)
{
    std::mt19937 random(0x32105);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        Patch patch(nullptr);
        MakeRandomPatch(patch, random, 1 + random() % 6, 1 + random() % 6);
        patch.UpdateNormals();
        WritePatch(pFile, patch);
        for (uint32_t f = 0; f < patch.GetFaceCount(); ++f)
            WriteVector(pFile, "fn", patch.GetFaceNormal(f));
        for (uint32_t p = 0; p < patch.GetPointCount(); ++p)
            WriteVector(pFile, "vn", patch.GetNormal(p));
        for (uint32_t v = 0; v < patch.m_vertexPoints.GetLength(); ++v)
            std::fprintf(pFile, "vl %u %u\n", patch.m_vertexPoints[v], patch.m_vertexFaceSum[v]);
        for (uint32_t p = 0; p < patch.GetGridPointCount(); ++p)
            std::fprintf(pFile, "pv %u\n", patch.m_pointVertex[p]);
    }
    return 0;
}

void WriteNormals(std::FILE *pFile, const Patch &patch, bool bReversed)
{
    for (uint32_t p = 0; p < patch.GetPointCount(); ++p)
    {
        WriteVector(pFile, "n", patch.GetNormal(p));
        if (bReversed)
            std::fprintf(pFile, "r %d\n", patch.IsPointReversed(p) ? 1 : 0);
    }
}

int DumpSeams(std::FILE *pFile, uint32_t nCount)
{
    std::mt19937 random(0x32113);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K3DMeshEditor editor;
        const uint32_t nPatches = 2 + random() % 2;
        for (uint32_t k = 0; k < nPatches; ++k)
        {
            Patch *pPatch = editor.CreatePatch();
            MakeRandomPatch(*pPatch, random, 2 + random() % 3, 2 + random() % 3);
            editor.AddPatch(pPatch);
        }
        for (uint32_t s = 0; s < 1 + random() % 4; ++s)
        {
            K3DMeshEditor::PatchPoint points[3];
            uint32_t n = 0;
            for (uint32_t k = 0; k < nPatches; ++k)
                if (random() % 4 != 0)
                {
                    Patch *pPatch = editor.GetPatchAt(k);
                    points[n++] = K3DMeshEditor::PatchPoint{pPatch, (uint32_t)(random() % pPatch->GetPointCount())};
                }
            editor.m_seams.AddSeam(random() % 4 == 0 ? 1 : 0, points, n);
        }
        K3DMeshEditor::MeshParam param;
        param.flags = random() % 2 == 0 ? (uint32_t)K3DMeshEditor::MeshParam::flagEdgeAngle : 0u;
        param.edgeAngle = (float)(random() % 181);
        for (uint32_t k = 0; k < nPatches; ++k)
        {
            Patch *pPatch = editor.GetPatchAt(k);
            pPatch->UpdateVertexNormals();
            pPatch->UpdateVertexList();
            WritePatch(pFile, *pPatch);
            WriteNormals(pFile, *pPatch, true);
        }
        for (uint32_t s = 0; s < editor.m_seams.GetLength(); ++s)
        {
            const K3DMeshEditor::Seam &seam = *editor.m_seams[s];
            std::fprintf(pFile, "seam %u", seam.flags);
            for (uint32_t k = 0; k < seam.points.GetLength(); ++k)
                std::fprintf(pFile, " %d %u", editor.GetPatchIndex(seam.points[k].patch), seam.points[k].index);
            std::fprintf(pFile, "\n");
        }
        std::fprintf(pFile, "param %u %08x\n", param.flags, Bits(param.edgeAngle));
        editor.UpdateSeams(param);
        std::fprintf(pFile, "after\n");
        for (uint32_t k = 0; k < nPatches; ++k)
        {
            const Patch &patch = *editor.GetPatchAt(k);
            for (uint32_t p = 0; p < patch.GetPointCount(); ++p)
                WriteVector(pFile, "p", patch.GetPosition(p));
            WriteNormals(pFile, patch, false);
        }
        std::fprintf(pFile, "end\n");
    }
    return 0;
}

// A batch's vertices, triangles and bounding box.
void WriteBatch(std::FILE *pFile, const KovaraGL::K3DRenderBuffer::PrimitiveEntry *e)
{
    for (uint32_t v = 0; v < e->nVertices; ++v)
        WriteVector(pFile, "v", K3DFloatVector(e->pvVertex[v].x, e->pvVertex[v].y, e->pvVertex[v].z));
    for (uint32_t x = 0; x + 2 < e->nIndices; x += 3)
        std::fprintf(pFile, "i %u %u %u\n", e->pIndexedList[x], e->pIndexedList[x + 1], e->pIndexedList[x + 2]);
    WriteVector(pFile, "bmin", e->vMin);
    WriteVector(pFile, "bmax", e->vMax);
}

int DumpTriangles(std::FILE *pFile, uint32_t nCount)
{
    std::mt19937 random(0x32115);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // Random patches, then the generated tubes, spheres with welded
        // poles, holed grids with back faces, caps and fixed-normal grids.
        K3DMeshEditor editor;
        Patch *pPatch;
        if (i % 3 == 0)
        {
            pPatch = editor.CreatePatch();
            MakeRandomPatch(*pPatch, random, 1 + random() % 6, 1 + random() % 6);
            for (uint32_t f = 0; f < pPatch->GetGridPointCount(); ++f)
                pPatch->SetFaceShift(f, (uint8_t)(random() % 4));
            pPatch->SetMaterial((int32_t)(random() % 5));
            editor.AddPatch(pPatch);
        }
        else
            pPatch = mesh_edit_models::AddGeneratedPatch(editor, (int)((i / 3) % mesh_edit_models::kindCount), random);
        Patch &patch = *pPatch;
        patch.UpdateFaceNormals();
        patch.UpdateNormals();
        WritePatch(pFile, patch);
        for (uint32_t f = 0; f < patch.GetGridPointCount(); ++f)
            std::fprintf(pFile, "s %u\n", patch.GetFaceShift(f));
        for (uint32_t method = 0; method < 4; ++method)
        {
            K3DFloatMatrix m;
            float *pRows[3] = {&m.m00, &m.m10, &m.m20};
            for (float *pRow : pRows)
                for (int k = 0; k < 3; ++k)
                    pRow[k] = RandomCoordinate(random);
            const K3DFloatVector t(RandomCoordinate(random), RandomCoordinate(random), RandomCoordinate(random));
            K3DMeshEditor::MeshParam param;
            param.flags = method | K3DMeshEditor::MeshParam::flagEdgeAngle;
            param.edgeAngle = (float)(random() % 91);
            K3DMeshEditor::PatchMesh mesh;
            patch.BuildMesh(mesh, param);
            KovaraGL::K3DRenderBuffer buffer;
            K3DMeshEditor::EmitGrid(&buffer, nullptr, m, t, mesh, param);
            K3DMeshEditor::EmitExtraFaces(&buffer, nullptr, m, t, patch, mesh, param);
            std::fprintf(pFile, "method %u\nm", method);
            for (float *pRow : pRows)
                for (int k = 0; k < 4; ++k)
                    std::fprintf(pFile, " %08x", Bits(pRow[k]));
            std::fprintf(pFile, " %08x %08x %08x\n", Bits(t.x), Bits(t.y), Bits(t.z));
            for (uint32_t b = 0; b < buffer.GetMeshCount(); ++b)
            {
                const KovaraGL::K3DRenderBuffer::PrimitiveEntry *e = buffer.GetEntryAt(b);
                std::fprintf(pFile, "batch %u %u\n", e->nVertices, e->nIndices);
                WriteBatch(pFile, e);
            }
        }
        // The whole editor's output by material slot (mode 0: hidden
        // patches left out, slots outside 0 to 3 counted nowhere).
        KovaraGL::K3DRenderBuffer buffers[4];
        KovaraGL::K3DRenderBuffer *pBuffers[4] = {&buffers[0], &buffers[1], &buffers[2], &buffers[3]};
        const KovaraGL::K3DMaterial *materials[4] = {};
        uint32_t counts[4];
        K3DMeshEditor::MeshParam param;
        param.flags = (random() % 4) | K3DMeshEditor::MeshParam::flagEdgeAngle;
        param.edgeAngle = (float)(random() % 91);
        editor.BuildMeshes(pBuffers, materials, counts, param, 0);
        std::fprintf(pFile, "slot %d %u\n", patch.GetMaterial(), (patch.GetFlags() & Patch::flagHidden) != 0 ? 1u : 0u);
        for (uint32_t s = 0; s < 4; ++s)
            for (uint32_t b = 0; b < buffers[s].GetMeshCount(); ++b)
            {
                const KovaraGL::K3DRenderBuffer::PrimitiveEntry *e = buffers[s].GetEntryAt(b);
                std::fprintf(pFile, "sbatch %u %u %u\n", s, e->nVertices, e->nIndices);
                WriteBatch(pFile, e);
            }
        std::fprintf(pFile, "end\n");
    }
    return 0;
}

int DumpBezier(std::FILE *pFile, uint32_t nCount)
{
    std::mt19937 random(0x32116);
    std::uniform_real_distribution<double> factor(0.0, 1.0);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K3DMeshEditor::PatchPointData a, b;
        a.position = K3DFloatVector(RandomCoordinate(random), RandomCoordinate(random), RandomCoordinate(random));
        // Some pairs closer than the blend's limit.
        b.position = random() % 10 == 0
                         ? a.position
                         : K3DFloatVector(RandomCoordinate(random), RandomCoordinate(random), RandomCoordinate(random));
        a.normal = K3DFloatVector(RandomCoordinate(random), RandomCoordinate(random), 1).GetNormalized();
        b.normal = K3DFloatVector(RandomCoordinate(random), 1, RandomCoordinate(random)).GetNormalized();
        const double t = factor(random);
        K3DMeshEditor::PatchPointData blended = a;
        K3DMeshEditor::BezierBlend(blended, b, t);
        uint64_t bits;
        std::memcpy(&bits, &t, 8);
        std::fprintf(pFile, "b");
        for (const K3DFloatVector *pV : {&a.position, &a.normal, &b.position, &b.normal})
            std::fprintf(pFile, " %08x %08x %08x", Bits(pV->x), Bits(pV->y), Bits(pV->z));
        std::fprintf(pFile, " %016llx %08x %08x %08x\n", (unsigned long long)bits, Bits(blended.position.x),
                     Bits(blended.position.y), Bits(blended.position.z));
    }
    return 0;
}

} // namespace

void WriteName(std::FILE *pFile, const wchar_t *pwszName)
{
    if (pwszName == nullptr || pwszName[0] == 0)
        std::fprintf(pFile, " -");
    else
    {
        std::fprintf(pFile, " ");
        for (const wchar_t *p = pwszName; *p != 0; ++p)
            std::fprintf(pFile, "%04x", (unsigned)(uint16_t)*p);
    }
}

void WriteBytes(std::FILE *pFile, const char *pszTag, const KSystem::KArray<uint8_t> &bytes, uint32_t n)
{
    std::fprintf(pFile, "%s ", pszTag);
    for (uint32_t i = 0; i < n; ++i)
        std::fprintf(pFile, "%02x", bytes[i]);
    std::fprintf(pFile, n == 0 ? "-\n" : "\n");
}

void WritePoints(std::FILE *pFile, const Patch &patch)
{
    for (uint32_t p = 0; p < patch.GetPointCount(); ++p)
    {
        WriteVector(pFile, "p", patch.GetPosition(p));
        WriteVector(pFile, "n", patch.GetNormal(p));
        std::fprintf(pFile, "uv %08x %08x\n", Bits(patch.GetUV(p).u), Bits(patch.GetUV(p).v));
        std::fprintf(pFile, "c %08x %08x\n", patch.GetColors(p).color, patch.GetColors(p).color2);
    }
    std::fprintf(pFile, "w");
    for (uint32_t i = 0; i < patch.m_weights.GetLength(); ++i)
        std::fprintf(pFile, " %08x", Bits(patch.m_weights[i]));
    std::fprintf(pFile, "\n");
}

void WriteStoredPatch(std::FILE *pFile, const Patch &patch)
{
    std::fprintf(pFile, "patch");
    WriteName(pFile, patch.GetName().GetBuffer());
    std::fprintf(pFile, " %u %u %u %u %u %d %u\n", patch.GetColumnCount(), patch.GetLineCount(),
                 patch.GetWeightLayerCount(), patch.GetExtraTriangleCount(), patch.GetFlags(), patch.GetMaterial(),
                 patch.GetPointCount());
    WritePoints(pFile, patch);
    WriteBytes(pFile, "f", patch.m_faceMap, patch.GetFaceCount());
    WriteBytes(pFile, "s", patch.m_faceShift, patch.GetFaceCount());
    for (uint32_t i = 0; i < patch.m_edges.GetLength(); ++i)
        std::fprintf(pFile, "e %u %u\n", patch.m_edges[i].lower, patch.m_edges[i].higher);
    std::fprintf(pFile, "dm");
    for (uint32_t i = 0; i < patch.m_degenerateMap.GetLength(); ++i)
        std::fprintf(pFile, " %u", patch.m_degenerateMap[i]);
    std::fprintf(pFile, "\n");
    const K3DMeshEditor::DegenerateSetList &sets = patch.GetDegenerateSets();
    for (uint32_t i = 0; i < sets.GetSetCount(); ++i)
        std::fprintf(pFile, "ds %u %u %u\n", sets.entries[i].flags, sets.entries[i].count, sets.entries[i].first);
    std::fprintf(pFile, "dmem");
    for (uint32_t i = 0; i < sets.GetMemberCount(); ++i)
        std::fprintf(pFile, " %u", sets.members[i]);
    std::fprintf(pFile, "\n");
    for (uint32_t k = 0; k < patch.GetExtraTriangleCount(); ++k)
    {
        uint32_t corners[3];
        patch.GetExtraTriangle(k, corners);
        std::fprintf(pFile, "t %u %u %u\n", corners[0], corners[1], corners[2]);
    }
}

void WriteText(std::FILE *pFile, const char *pszTag, const wchar_t *pwszText)
{
    std::fprintf(pFile, "%s ", pszTag);
    for (const wchar_t *p = pwszText; *p != 0; ++p)
        std::fputc(*p < 0x80 ? (char)*p : '?', pFile);
    std::fprintf(pFile, "\n");
}

int DumpStorage(std::FILE *pFile, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K3DMeshEditor editor;
        mesh_edit_models::MakeModel(editor, 5000 + i);
        KovaraGL::K3DMeshDataSet data;
        editor.SaveToMeshData(data);
        std::fprintf(pFile, "model %u\n", 5000 + i);
        WriteText(pFile, "text", data.GetText());
        for (uint32_t k = 0; k < editor.GetWeightLayerCount(); ++k)
        {
            const K3DMeshEditor::WeightLayerInfo &info = *editor.GetWeightLayerInfo(k);
            std::fprintf(pFile, "layer %u %u %u %u", info.flags, info.reserved[0], info.reserved[1], info.reserved[2]);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    std::fprintf(pFile, " %08x", Bits(info.matrix.m[r][c]));
            WriteName(pFile, editor.GetWeightLayerName(k));
            std::fprintf(pFile, "\n");
        }
        for (uint32_t p = 0; p < editor.GetPatchCount(); ++p)
            WriteStoredPatch(pFile, *editor.GetPatchAt(p));
        for (uint32_t s = 0; s < editor.GetSeams().GetLength(); ++s)
        {
            const K3DMeshEditor::Seam &seam = *editor.GetSeams()[s];
            std::fprintf(pFile, "seam %u", seam.flags);
            for (uint32_t j = 0; j < seam.points.GetLength(); ++j)
                std::fprintf(pFile, " %d:%u", editor.GetPatchIndex(seam.points[j].patch), seam.points[j].index);
            std::fprintf(pFile, "\n");
        }
        std::fprintf(pFile, "end\n");
    }
    return 0;
}

int DumpElements(std::FILE *pFile, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K3DMeshEditor editor;
        mesh_edit_models::MakeModel(editor, 7000 + i);
        const Patch &patch = *editor.GetPatchAt(0);
        KSystem::KXMLDocument document;
        K3DMeshEditor::WriteVertexElements(*document.GetOrAddElement(L"vertex_elements"), patch);
        KSystem::KString text;
        if (document.ToString(text) != 0)
            return 1;
        // One line: the writer's line breaks become spaces.
        for (uint32_t k = 0; k < text.GetLength(); ++k)
            if (text.GetBuffer()[k] == L'\r' || text.GetBuffer()[k] == L'\n')
                text.GetBuffer()[k] = L' ';
        WriteText(pFile, "xml", text.GetBuffer());
        std::fprintf(pFile, "layers %u\n", patch.GetWeightLayerCount());
        WritePoints(pFile, patch);
        std::fprintf(pFile, "end\n");
    }
    return 0;
}

float Random(std::mt19937 &r, float lo, float hi)
{
    return mesh_edit_models::Uniform(r, lo, hi);
}

void WritePickPatch(std::FILE *pFile, const Patch &patch)
{
    std::fprintf(pFile, "patch %u %u %x\n", patch.GetColumnCount(), patch.GetLineCount(), patch.GetFlags());
    K3DMeshEditor::PatchMesh mesh;
    patch.BuildTriangles(mesh);
    for (uint32_t v = 0; v < mesh.vertexCount; ++v)
    {
        const K3DFloatVector4 &p = mesh.positions[v], &n = mesh.normals[v];
        std::fprintf(pFile, "v %08x %08x %08x %08x %08x %08x %08x %08x\n", Bits(p.x), Bits(p.y), Bits(p.z), Bits(n.x),
                     Bits(n.y), Bits(n.z), Bits(mesh.uvs[v].u), Bits(mesh.uvs[v].v));
    }
    for (uint32_t i = 0; i + 2 < mesh.indexCount; i += 3)
        std::fprintf(pFile, "t %u %u %u\n", mesh.indices[i], mesh.indices[i + 1], mesh.indices[i + 2]);
    std::fprintf(pFile, "f");
    for (uint32_t f = 0; f < patch.GetFaceCount(); ++f)
        std::fprintf(pFile, " %x", patch.GetFaceByte(f));
    std::fprintf(pFile, "\n");
}

// Rays of three kinds: through a random point of a random triangle, from
// far around the model into it, and short ones that may end before any
// face.
void MakeRay(std::mt19937 &r, const K3DMeshEditor &model, const K3DVector &c, double radius, K3DVector &from,
             K3DVector &to)
{
    const K3DFloatVector dir =
        K3DFloatVector(Random(r, -1, 1), Random(r, -1, 1), Random(r, -1, 1) + 0.01f).GetNormalized();
    const float d = (float)radius * 3 + 1;
    const Patch *pPatch = model.GetPatchAt(r() % model.GetPatchCount());
    K3DMeshEditor::PatchMesh mesh;
    pPatch->BuildTriangles(mesh);
    const uint32_t kind = r() % 3;
    if (kind == 0 && mesh.indexCount >= 3)
    {
        const uint32_t t = r() % (mesh.indexCount / 3);
        float a = Random(r, 0, 1), b = Random(r, 0, 1);
        if (a + b > 1)
        {
            a = 1 - a;
            b = 1 - b;
        }
        const K3DFloatVector4 &p0 = mesh.positions[mesh.indices[3 * t]], &p1 = mesh.positions[mesh.indices[3 * t + 1]],
                              &p2 = mesh.positions[mesh.indices[3 * t + 2]];
        const K3DVector q(p0.x + (p1.x - p0.x) * a + (p2.x - p0.x) * b, p0.y + (p1.y - p0.y) * a + (p2.y - p0.y) * b,
                          p0.z + (p1.z - p0.z) * a + (p2.z - p0.z) * b);
        from = K3DVector(q.x + dir.x * d, q.y + dir.y * d, q.z + dir.z * d);
        to = K3DVector(q.x - dir.x * d, q.y - dir.y * d, q.z - dir.z * d);
        return;
    }
    const float s = kind == 1 ? d : (float)radius * 0.3f;
    from = K3DVector(c.x + dir.x * d, c.y + dir.y * d, c.z + dir.z * d);
    to = K3DVector(c.x + Random(r, -1, 1) * (float)radius - dir.x * s,
                   c.y + Random(r, -1, 1) * (float)radius - dir.y * s,
                   c.z + Random(r, -1, 1) * (float)radius - dir.z * s);
}

int DumpPick(std::FILE *pFile, uint32_t nCount, uint32_t nRays)
{
    for (uint32_t m = 0; m < nCount; ++m)
    {
        const uint32_t seed = 500 + m;
        KovaraGL::K3DMeshEditorObject object;
        mesh_edit_models::MakeModel(object, seed);
        std::mt19937 r(seed);
        // A second patch when the model has one alone, so that one patch can
        // be excluded and another still be hit.
        if (object.GetPatchCount() < 2)
            mesh_edit_models::AddGeneratedPatch(object, mesh_edit_models::kindHoledGrid, r);
        Patch *pExcluded = object.GetPatchAt(r() % object.GetPatchCount());
        K3DVector c;
        double radius = object.GetBoundingSphere(c);
        if (radius <= 0)
            radius = 1;
        std::fprintf(pFile, "model %u %d\n", seed, object.GetPatchIndex(pExcluded));
        for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
            WritePickPatch(pFile, *object.GetPatchAt(i));
        for (uint32_t k = 0; k < nRays; ++k)
        {
            K3DVector from, to;
            MakeRay(r, object, c, radius, from, to);
            for (uint32_t flags = 0; flags < 4; ++flags)
            {
                KovaraGL::K3DMeshEditorObject::PickResult hit{};
                const bool bHit = object.PickFace(from, to, 0.0f, flags, hit, &pExcluded, 1);
                std::fprintf(pFile, "ray %u %.17g %.17g %.17g %.17g %.17g %.17g", flags, from.x, from.y, from.z, to.x,
                             to.y, to.z);
                if (!bHit)
                {
                    std::fprintf(pFile, " miss\n");
                    continue;
                }
                std::fprintf(pFile, " hit %d %u", object.GetPatchIndex(hit.patch), hit.face);
                for (float value : {hit.position[0], hit.position[1], hit.position[2], hit.normal[0], hit.normal[1],
                                    hit.normal[2], hit.uv[0], hit.uv[1]})
                    std::fprintf(pFile, " %08x", Bits(value));
                std::fprintf(pFile, "\n");
            }
        }
    }
    return 0;
}

// A rotation of three random angles.
K3DMatrix RandomRotation(std::mt19937 &random)
{
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    const double a = angle(random), b = angle(random), c = angle(random);
    const K3DMatrix x(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
    const K3DMatrix y(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
    const K3DMatrix z(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
    return x * y * z;
}

void WriteTransform(std::FILE *pFile, const char *pszTag, const K3DMatrix &m, const K3DVector &p)
{
    std::fprintf(pFile, "%s %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g", pszTag, m.m00,
                 m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22, p.x, p.y, p.z);
}

int DumpBones(std::FILE *pFile, uint32_t nCount)
{
    typedef KovaraGL::K3DSceneComposer SC;
    KovaraGL::k3dInstallRenderHooks();
    std::uniform_real_distribution<double> coordinate(-3, 3), scale(0.6, 1.6);
    for (uint32_t n = 0; n < nCount; ++n)
    {
        std::mt19937 random(n * 2654435761u + 5);
        KovaraGL::K3DCompositionManager manager;
        SC composer(&manager);
        SC::CompositionInfo info;
        SC::Composition comp(&composer, &info, nullptr, 0);
        KovaraGL::K3DMeshEditorSerializer *pItem = new KovaraGL::K3DMeshEditorSerializer;
        comp.AddChild(&comp, pItem, L"mesh");
        pItem->SetParameterMatrix(SC::CommonSerializer::paramRotation, RandomRotation(random));
        pItem->SetParameterVector(SC::CommonSerializer::paramPosition,
                                  K3DVector(coordinate(random), coordinate(random), coordinate(random)));
        K3DMeshEditor &model = *pItem->GetMeshEditor();
        const uint32_t nBones = 2 + random() % 5;
        for (uint32_t b = 0; b < nBones; ++b)
        {
            const std::wstring name = L"bone" + std::to_wstring(b);
            SC::SpaceSerializer *pSpace = new SC::SpaceSerializer;
            comp.AddChild(&comp, pSpace, name.c_str());
            pSpace->SetParameterMatrix(SC::CommonSerializer::paramRotation, RandomRotation(random));
            pSpace->SetParameterVector(SC::CommonSerializer::paramPosition,
                                       K3DVector(coordinate(random), coordinate(random), coordinate(random)));
            model.InsertWeightLayer(b, name.c_str());
            K3DMeshEditor::WeightLayerInfo layer;
            layer.flags = K3DMeshEditor::WeightLayerInfo::flagBoneWeights;
            const K3DMatrix r = RandomRotation(random);
            const double s[3] = {scale(random), scale(random), scale(random)};
            const double rows[3][3] = {{r.m00, r.m01, r.m02}, {r.m10, r.m11, r.m12}, {r.m20, r.m21, r.m22}};
            for (int i = 0; i < 3; ++i)
            {
                for (int j = 0; j < 3; ++j)
                    layer.matrix.m[i][j] = (float)(rows[i][j] * s[j]);
                layer.matrix.m[i][3] = (float)coordinate(random);
            }
            model.SetWeightLayerInfo(b, layer);
        }
        Patch *pPatch = model.CreatePatch();
        pPatch->SetSize(3 + random() % 4, 2 + random() % 4);
        model.AddPatch(pPatch);
        pPatch = model.GetPatchAt(0);
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
        {
            pPatch->SetPosition(
                p, K3DFloatVector((float)coordinate(random), (float)coordinate(random), (float)coordinate(random)));
            const bool bFree = random() % 5 == 0;
            for (uint32_t b = 0; b < nBones; ++b)
                pPatch->SetWeight(p, b, bFree || random() % 3 == 0 ? 0.0f : (float)scale(random));
        }
        K3DMeshEditor deformed;
        deformed.CopyFrom(model);
        pItem->ApplyBoneDeformation(deformed);
        std::fprintf(pFile, "case %u %u\n", nBones, pPatch->GetPointCount());
        K3DMatrix m;
        K3DVector v;
        pItem->GetGlobalTransform(m, v);
        WriteTransform(pFile, "item", m, v);
        std::fprintf(pFile, "\n");
        for (uint32_t b = 0; b < nBones; ++b)
        {
            const std::wstring name = L"bone" + std::to_wstring(b);
            comp.FindItemByPath(name.c_str())->GetGlobalTransform(m, v);
            WriteTransform(pFile, "bone", m, v);
            const K4DFloatMatrix &l = model.GetWeightLayerInfo(b)->matrix;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    std::fprintf(pFile, " %.9g", l.m[i][j]);
            std::fprintf(pFile, "\n");
        }
        const Patch *pOut = deformed.GetPatchAt(0);
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
        {
            const K3DFloatVector a = pPatch->GetPosition(p), d = pOut->GetPosition(p);
            std::fprintf(pFile, "pt %.9g %.9g %.9g", a.x, a.y, a.z);
            for (uint32_t b = 0; b < nBones; ++b)
                std::fprintf(pFile, " %.9g", pPatch->GetWeight(p, b));
            std::fprintf(pFile, " %.9g %.9g %.9g\n", d.x, d.y, d.z);
        }
    }
    return 0;
}

int DumpParticles(std::FILE *pFile, uint32_t nCount)
{
    KovaraGL::k3dInstallRenderHooks();
    std::mt19937 random(77);
    std::uniform_real_distribution<float> coordinate(-2, 2), scale(0.25f, 3), roll(-6.3f, 6.3f);
    std::vector<float> positions(4 * nCount), directions(4 * nCount), scales(nCount), stretches(nCount);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            positions[4 * i + k] = coordinate(random);
            directions[4 * i + k] = coordinate(random);
        }
        if (i % 10 == 3)
            directions[4 * i] = directions[4 * i + 2] = 0;
        if (i % 10 == 7)
            directions[4 * i] = directions[4 * i + 1] = directions[4 * i + 2] = 0;
        directions[4 * i + 3] = roll(random);
        scales[i] = scale(random);
        stretches[i] = scale(random);
    }
    KovaraGL::K3DMeshEditorSerializer item;
    item.SetParticleSprites(nCount, positions.data(), directions.data(), nullptr, scales.data(), stretches.data());
    const KovaraGL::K3DMeshEditorSerializer::InstanceList &list = *item.GetInstancingSerializer();
    if (list.GetExtraCount() != nCount)
        return 1;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        std::fprintf(pFile, "q");
        for (int k = 0; k < 3; ++k)
            std::fprintf(pFile, " %.9g", positions[4 * i + k]);
        for (int k = 0; k < 4; ++k)
            std::fprintf(pFile, " %.9g", directions[4 * i + k]);
        std::fprintf(pFile, " %.9g %.9g", scales[i], stretches[i]);
        const K4DFloatMatrix &m = list.GetExtraMatrices()[i];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                std::fprintf(pFile, " %.9g", m.m[r][c]);
        std::fprintf(pFile, "\n");
    }
    return 0;
}

// Answers the material for the packing cases.
class MaterialInterface : public KovaraGL::K3DMeshEditorInterface
{
public:
    explicit MaterialInterface(KovaraGL::K3DMeshEditorObject &target) : object(target) {}
    const K3DMeshEditor *GetMeshEditor() const override { return &object; }
    K3DMeshEditor *GetMeshEditor() override { return &object; }
    void UpdateMesh() override {}
    KovaraGL::K3DMaterial *GetMaterial(uint32_t) override { return pMaterial; }
    KovaraGL::K3DMeshEditorObject &object;
    KovaraGL::K3DMaterial *pMaterial = nullptr;
};

int DumpUV(std::FILE *pFile, uint32_t nCount)
{
    typedef KovaraGL::K3DMeshEditorObject Object;
    std::mt19937 r(226);
    for (int function = 0; function < 9; ++function)
        for (int transform = 0; transform < 2; ++transform)
        {
            Object object;
            Patch *pPatch = object.CreatePatch();
            pPatch->SetSize(nCount, 1);
            for (uint32_t p = 0; p < nCount; ++p)
                pPatch->SetPosition(p, K3DFloatVector(RandomCoordinate(r), RandomCoordinate(r), RandomCoordinate(r)));
            object.AddPatch(pPatch);
            Object::UVProjection projection{};
            projection.m_nMethod = function / 3;
            projection.m_nAxis = function % 3;
            projection.m_bTransform = (uint8_t)transform;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    projection.m_matRotation[i][j] = RandomCoordinate(r);
            projection.m_vTranslate = K3DFloatVector(RandomCoordinate(r), RandomCoordinate(r), RandomCoordinate(r));
            projection.m_vCenter = K3DFloatVector(RandomCoordinate(r), RandomCoordinate(r), RandomCoordinate(r));
            Object::UVBounds bounds{};
            if (!object.ProjectPatchUV(pPatch, bounds, projection, &object))
                return 1;
            std::fprintf(pFile, "case %d %d\nm", function, transform);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    std::fprintf(pFile, " %08x", Bits(projection.m_matRotation[i][j]));
            const K3DFloatVector &t = projection.m_vTranslate, &c = projection.m_vCenter;
            for (float value : {t.x, t.y, t.z, c.x, c.y, c.z})
                std::fprintf(pFile, " %08x", Bits(value));
            std::fprintf(pFile, "\n");
            for (uint32_t p = 0; p < nCount; ++p)
            {
                const K3DFloatVector v = pPatch->GetPosition(p);
                const Patch::UV uv = pPatch->GetUV(p);
                std::fprintf(pFile, "p %08x %08x %08x %08x %08x\n", Bits(v.x), Bits(v.y), Bits(v.z), Bits(uv.u),
                             Bits(uv.v));
            }
        }
    for (uint32_t m = 0; m < 20; ++m)
    {
        Object object;
        mesh_edit_models::MakeModel(object, 900 + m);
        mesh_edit_probe::SizedImage image(64 << (r() % 4), 64 << (r() % 4));
        KovaraGL::K3DMaterial material;
        material.SetTexture(&image, 0, 0, 1.0f, 1.0f, nullptr);
        MaterialInterface target(object);
        target.pMaterial = &material;
        Object::UVProjection projection{};
        projection.m_nMethod = (int)(r() % 3);
        projection.m_nAxis = (int)(r() % 3);
        projection.m_bPackAreas = 1;
        object.ProjectUV(projection, &target);
        std::fprintf(pFile, "pack %d %d\n", image.width, image.height);
        for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
        {
            const Patch *pPatch = object.GetPatchAt(i);
            std::fprintf(pFile, "r");
            for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
                std::fprintf(pFile, " %08x %08x", Bits(pPatch->GetUV(p).u), Bits(pPatch->GetUV(p).v));
            std::fprintf(pFile, "\n");
        }
    }
    return 0;
}
int DumpTopology(std::FILE *pFile, uint32_t nCount);
int DumpBonePhysics(std::FILE *pFile, uint32_t nCount);
int DumpBake(std::FILE *pFile, uint32_t nCount);
int DumpBoolean(std::FILE *pFile, uint32_t nCount);
int DumpArray(std::FILE *pFile, uint32_t nCount);
int DumpMorph(std::FILE *pFile, uint32_t nCount);

int main(int argc, char **argv)
{
    if (argc != 4)
        return 1;
    std::FILE *pFile = std::fopen(argv[2], "wb");
    if (pFile == nullptr)
        return 1;
    const uint32_t nCount = (uint32_t)std::strtoul(argv[3], nullptr, 10);
    int nResult = 1;
    if (std::strcmp(argv[1], "normals") == 0)
        nResult = DumpNormals(pFile, nCount);
    else if (std::strcmp(argv[1], "seams") == 0)
        nResult = DumpSeams(pFile, nCount);
    else if (std::strcmp(argv[1], "bezier") == 0)
        nResult = DumpBezier(pFile, nCount);
    else if (std::strcmp(argv[1], "triangles") == 0)
        nResult = DumpTriangles(pFile, nCount);
    else if (std::strcmp(argv[1], "storage") == 0)
        nResult = DumpStorage(pFile, nCount);
    else if (std::strcmp(argv[1], "elements") == 0)
        nResult = DumpElements(pFile, nCount);
    else if (std::strcmp(argv[1], "pick") == 0)
        nResult = DumpPick(pFile, nCount, 2000);
    else if (std::strcmp(argv[1], "bones") == 0)
        nResult = DumpBones(pFile, nCount);
    else if (std::strcmp(argv[1], "particles") == 0)
        nResult = DumpParticles(pFile, nCount);
    else if (std::strcmp(argv[1], "uv") == 0)
        nResult = DumpUV(pFile, nCount);
    else if (std::strcmp(argv[1], "topology") == 0)
        nResult = DumpTopology(pFile, nCount);
    else if (std::strcmp(argv[1], "bone_physics") == 0)
        nResult = DumpBonePhysics(pFile, nCount);
    else if (std::strcmp(argv[1], "bake") == 0)
        nResult = DumpBake(pFile, nCount);
    else if (std::strcmp(argv[1], "boolean") == 0)
        nResult = DumpBoolean(pFile, nCount);
    else if (std::strcmp(argv[1], "array") == 0)
        nResult = DumpArray(pFile, nCount);
    else if (std::strcmp(argv[1], "morph") == 0)
        nResult = DumpMorph(pFile, nCount);
    return std::fclose(pFile) == 0 ? nResult : 1;
}
