// The engine's side of the legacy 3D peers (under Wine):
//   legacy_3d_peer_dump model DIR
//     writes the sample model (every primitive kind, three textures, five
//     surfaces) as DIR/sample.nmd and the model's own listing, in the form
//     tools/legacy_model_dump.py prints, as DIR/sample.txt;
//   legacy_3d_peer_dump quaternions IN OUT
//     reads 3x3 float matrices (nine little-endian floats each) and writes
//     per matrix QuaternionFromMatrix (w, x, y, z) and QuaternionToMatrix of
//     it (nine floats);
//   legacy_3d_peer_dump joints OUT
//     places three models on a joint tree of three levels and writes per
//     level the local matrix and translation (twelve doubles), then per
//     vertex its rest and its transformed position (six floats);
//   legacy_3d_peer_dump quads OUT
//     renders two flat-coloured overlapping quads through a joint
//     (BeginAdd, AddJoint, RenderLists, Draw) and writes the width and
//     height, the projection (centre x, centre y, distance), per quad its
//     colour and its four view-space vertexes, then the pixels (32-bit,
//     top line first);
//   legacy_3d_peer_dump bones OUT
//     skins 200 random skeletons (up to four levels, nested and overlapping
//     ranges, weights including 0.0, -0.0, 0.9997, 0.9998 and 1.0) and
//     writes per skeleton the bind tables, the joints in pre-order (parent,
//     ranges, weights, origin, matrix, translation) and the rest tables
//     after ApplyBones;
//   legacy_3d_peer_dump poses OUT
//     builds 100 random pose animations over random skeletons and writes
//     per animation the bones' rest quaternions and positions, the poses,
//     the entries, and at 50 times each bone's local matrix and
//     translation after Apply;
//   legacy_3d_peer_dump topology OUT
//     writes GridTopology (V, T, P, Q, R) for every combination of the
//     flags 0x1, 0x2, 0x10 and 0x20 over 1 to 6 columns and rows, as text
//     lines "c r flags V T P Q R";
//   legacy_3d_peer_dump normals OUT
//     builds 60 random grid meshes (some vertices repeated, so that faces
//     degenerate) with normals computed by ComputeMeshNormals and writes
//     per mesh V, the face count, the faces, the positions and the normals;
//   legacy_3d_peer_dump images OUT
//     renders a 64 x 32 image as an image model (a textured quad) and as a
//     point-sprite model, each facing the camera at unit scale, and writes
//     the target size, the image size, both projections (centre x, centre
//     y, distance), the image's pixels and the two pictures (32-bit words,
//     top line first);
//   legacy_3d_peer_dump cloth OUT
//     hangs a 6 x 6 grid mesh from its top row in the cloth simulation
//     (gravity, no wind, a turned bone matrix) and writes the counts, the
//     cloth parameters, the step record's values, the faces, the weights,
//     the vertex and normal tables, the records as built (vertex, link's
//     vertex, blend, rest offset, pairs, springs) and the tables after each
//     of 200 steps.
#include "legacy/threed/n3d_pose.h"
#include "legacy/threed/n3d_bone_polygon_model.h"
#include "legacy/threed/n3d_math.h"
#include "legacy/threed/n3d_render_polygon.h"
#include "legacy/threed/ngl_cloth_model_morph.h"
#include "tests/support/legacy/n3d_model_helpers.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace LegacyModel;

bool WriteBytes(const std::string &path, const void *p, size_t n)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(p, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

bool ReadBytes(const std::string &path, std::vector<uint8_t> &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) != 0)
        out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return true;
}

int Model(const std::string &dir)
{
    N3DPolygonModel model;
    BuildSampleModel(model);
    NSLResult result = 1;
    const Bytes bytes = WriteModel(model, &result);
    const std::string listing = Describe(model);
    if (result != 0 || !WriteBytes(dir + "/sample.nmd", bytes.data(), bytes.size()) ||
        !WriteBytes(dir + "/sample.txt", listing.data(), listing.size()))
        return 1;
    return 0;
}

int Quaternions(const std::string &in, const std::string &out)
{
    std::vector<uint8_t> bytes;
    if (!ReadBytes(in, bytes))
        return 1;
    std::vector<float> results;
    for (size_t at = 0; at + 36 <= bytes.size(); at += 36)
    {
        K3DFloatMatrix m;
        float *rows[3] = {&m.m00, &m.m10, &m.m20};
        for (int i = 0; i < 9; ++i)
        {
            const uint32_t w = N3DLoadWord(bytes.data() + at, 4 * i);
            std::memcpy(&rows[i / 3][i % 3], &w, 4);
        }
        N3D_QUATERNION q;
        QuaternionFromMatrix(&q, &m);
        K3DFloatMatrix back;
        QuaternionToMatrix(&back, &q);
        results.insert(results.end(), {q.w, q.x, q.y, q.z});
        const float *b[3] = {&back.m00, &back.m10, &back.m20};
        for (int i = 0; i < 9; ++i)
            results.push_back(b[i / 3][i % 3]);
    }
    return WriteBytes(out, results.data(), results.size() * 4) ? 0 : 1;
}

int Joints(const std::string &out)
{
    N3DPolygonModel models[3];
    N3DModelJoint root(&models[0]);
    N3DModelJoint *pMiddle = new N3DModelJoint(&models[1]);
    N3DModelJoint *pLeaf = new N3DModelJoint(&models[2]);
    root.AddChild(pMiddle);
    pMiddle->AddChild(pLeaf);
    N3DModelJoint *joints[3] = {&root, pMiddle, pLeaf};
    const double turns[3][3] = {{30, -12, 5}, {-45, 70, 10}, {120, 15, -33}};
    const K3DVector moves[3] = {K3DVector(1, 2, 3), K3DVector(-4, 0.5, 2), K3DVector(0, 0, -6)};
    std::vector<uint8_t> bytes;
    const auto put = [&bytes](const void *p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    for (int level = 0; level < 3; ++level)
    {
        N3DPolygonModel &model = models[level];
        model.SetVertexCount(6);
        for (uint32_t i = 0; i < 6; ++i)
            model.m_pVertexes[i] = {float(i) * 1.5f - 3, float(i * i) * 0.25f + level, 2 - float(i) * 0.75f, 0};
        model.CommitVertexes(0, 6);
        N3DModelJoint *j = joints[level];
        j->RotateX(turns[level][0]);
        j->RotateY(turns[level][1]);
        j->RotateZ(turns[level][2]);
        *j->GetLocalTranslation() = moves[level];
        j->UpdateGlobal();
        j->ApplyParent(j->GetParent());
        j->TransformModel(&model);
        put(&j->m_matLocal, sizeof(K3DMatrix));
        put(&j->m_vLocal, sizeof(K3DVector));
        for (uint32_t i = 0; i < 6; ++i)
        {
            put(&model.m_pRestVertexes[i], 12);
            put(&model.m_pVertexes[i], 12);
        }
    }
    return WriteBytes(out, bytes.data(), bytes.size()) ? 0 : 1;
}

// A 32-bit target cleared to 0x102030 and a z-buffer cleared to the far
// depth.
void ClearedFrame(int32_t width, int32_t height, NGL_IMAGE_INFO *&target, NGL_IMAGE_INFO *&depth)
{
    target = nglCreateImageBuffer(1, width, height, 32, 0);
    depth = nglCreateImageBuffer(1, width, height, 32, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
        {
            nglSetPixel(target, x, y, 0x102030);
            reinterpret_cast<float *>(depth->rowTable[y])[x] = 1.7014118e38f;
        }
}

int Quads(const std::string &out)
{
    const int32_t width = 160, height = 120;
    const float screen[3] = {80, 60, 140};
    NGL_IMAGE_INFO *target, *depth;
    ClearedFrame(width, height, target, depth);
    N3DPolygonModel model;
    const uint32_t colours[2] = {0xC03020, 0x20A0E0};
    N3D_SURFACE_ATTRIBUTE *surfaces[2];
    for (int i = 0; i < 2; ++i)
        surfaces[i] = model.AddSurfaceAttribute(0, colours[i], 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const float xyz[8][3] = {{-41.3f, -27.1f, -6}, {22.7f, -33.9f, 4}, {28.2f, 18.6f, 9},  {-35.4f, 24.8f, -2},
                             {-9.6f, -15.2f, 35},  {52.1f, -8.3f, 38}, {44.9f, 39.7f, 45}, {-17.8f, 31.4f, 40}};
    model.SetVertexCount(8);
    for (uint32_t i = 0; i < 8; ++i)
        model.m_pVertexes[i] = {xyz[i][0], xyz[i][1], xyz[i][2], 0};
    model.CommitVertexes(0, 8);
    AddPrimitive(model, Polygon(0, surfaces[0], {0, 1, 2, 3}));
    AddPrimitive(model, Polygon(0, surfaces[1], {4, 5, 6, 7}));
    N3DModelJoint joint(&model);
    joint.RotateY(12);
    joint.RotateX(-7);
    *joint.GetLocalTranslation() = K3DVector(3, -2, 110);
    N3DRenderPolygon renderer;
    if (renderer.Initialize(target, nullptr, depth, screen, 0x100000, 64, 0) != 0)
        return 1;
    renderer.m_jointCamera.SetViewPoint(K3DVector(0, 0, -10));
    renderer.m_jointCamera.UpdateGlobal();
    renderer.BeginAdd(true, 0);
    renderer.AddJoint(&joint, nullptr, 0, true, 0);
    renderer.RenderLists();
    renderer.Draw(nullptr, false, 0);
    renderer.ResetLists();
    std::vector<float> header = {float(width), float(height), screen[0], screen[1], screen[2]};
    for (int q = 0; q < 2; ++q)
    {
        header.push_back(float(colours[q]));
        for (int k = 0; k < 4; ++k)
        {
            const K3DFloatVector4 &v = model.m_pVertexes[4 * q + k];
            header.insert(header.end(), {v.x, v.y, v.z});
        }
    }
    std::vector<uint8_t> bytes(header.size() * 4);
    std::memcpy(bytes.data(), header.data(), bytes.size());
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
        {
            const uint32_t p = nglGetPixel(target, x, y) & 0xFFFFFF;
            for (int b = 0; b < 4; ++b)
                bytes.push_back(uint8_t(p >> (8 * b)));
        }
    nglReleaseImageBuffer(target);
    nglReleaseImageBuffer(depth);
    return WriteBytes(out, bytes.data(), bytes.size()) ? 0 : 1;
}

// Appends the joint and its children in pre-order.
void PutJoint(std::vector<uint8_t> &bytes, const N3DBonePolygonModel::N3DBoneJoint *pJoint, int32_t iParent,
              int32_t &nIndex)
{
    auto put = [&bytes](const void *p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    const int32_t iSelf = nIndex++;
    const uint32_t words[5] = {uint32_t(iParent), pJoint->m_iFirstVertex, pJoint->m_nVertexCount,
                               pJoint->m_iFirstNormal, pJoint->m_nNormalCount};
    put(words, sizeof(words));
    put(pJoint->m_pVertexWeights, 4 * size_t(pJoint->m_nVertexCount));
    put(pJoint->m_pNormalWeights, 4 * size_t(pJoint->m_nNormalCount));
    put(&pJoint->m_vOrigin, 12);
    const K3DFloatMatrix &m = pJoint->m_fmatGlobal;
    const float matrix[12] = {m.m00,
                              m.m01,
                              m.m02,
                              m.m10,
                              m.m11,
                              m.m12,
                              m.m20,
                              m.m21,
                              m.m22,
                              pJoint->m_fvGlobal.x,
                              pJoint->m_fvGlobal.y,
                              pJoint->m_fvGlobal.z};
    put(matrix, sizeof(matrix));
    const uint32_t nChildren = pJoint->m_children.GetSize();
    put(&nChildren, 4);
    for (uint32_t i = 0; i < nChildren; ++i)
        PutJoint(bytes, static_cast<const N3DBonePolygonModel::N3DBoneJoint *>(pJoint->m_children.GetAt(i)), iSelf,
                 nIndex);
}

int Bones(const std::string &out)
{
    uint32_t x = 0x1234567u;
    auto next = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % n;
    };
    const float special[5] = {0.0f, -0.0f, 0.9997f, 0.9998f, 1.0f};
    std::vector<uint8_t> bytes;
    const uint32_t nVertexes = 24;
    for (int s = 0; s < 200; ++s)
    {
        N3DBonePolygonModel model;
        model.SetVertexCount(nVertexes);
        model.SetNormalCount(nVertexes);
        for (uint32_t i = 0; i < nVertexes; ++i)
        {
            model.m_pVertexes[i] = {float(next(2000)) / 100 - 10, float(next(2000)) / 100 - 10,
                                    float(next(2000)) / 100 - 10, 0};
            model.m_pNormals[i] = {float(next(200)) / 100 - 1, float(next(200)) / 100 - 1, 1, 0};
        }
        model.CommitVertexes(0, nVertexes);
        model.CommitNormals(0, nVertexes);
        std::function<N3DBonePolygonModel::N3DBoneJoint *(int)> make = [&](int depth) {
            auto *pJoint = new N3DBonePolygonModel::N3DBoneJoint;
            const uint32_t first = next(nVertexes), count = next(nVertexes - first + 1);
            const uint32_t nfirst = next(nVertexes), ncount = next(nVertexes - nfirst + 1);
            pJoint->SetVertexRange(first, count);
            pJoint->SetNormalRange(nfirst, ncount);
            const bool bFull = next(4) == 0;
            for (uint32_t k = 0; k < count; ++k)
                pJoint->m_pVertexWeights[k] =
                    bFull ? 1.0f : (next(3) == 0 ? special[next(5)] : float(next(1000)) / 1000);
            for (uint32_t k = 0; k < ncount; ++k)
                pJoint->m_pNormalWeights[k] =
                    bFull ? 1.0f : (next(3) == 0 ? special[next(5)] : float(next(1000)) / 1000);
            pJoint->UpdateWeightFlags();
            pJoint->m_vOrigin = K3DFloatVector(float(next(100)) / 10 - 5, float(next(100)) / 10 - 5, 0);
            pJoint->RotateZ(double(next(360)));
            pJoint->RotateX(double(next(360)));
            pJoint->m_vLocal = K3DVector(double(next(100)) / 10 - 5, double(next(100)) / 10 - 5, 1);
            const int nChildren = depth < 4 ? int(next(3)) : 0;
            for (int c = 0; c < nChildren; ++c)
                pJoint->AddChild(make(depth + 1));
            return pJoint;
        };
        const uint32_t nRoots = 1 + next(2);
        for (uint32_t r = 0; r < nRoots; ++r)
            model.m_bones.Add(make(1));
        model.ApplyBones();
        std::vector<uint8_t> joints;
        int32_t nIndex = 0;
        for (uint32_t r = 0; r < nRoots; ++r)
            PutJoint(joints, model.m_bones.GetAt(r), -1, nIndex);
        const uint32_t head[3] = {nVertexes, nRoots, uint32_t(joints.size())};
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(head),
                     reinterpret_cast<const uint8_t *>(head) + 12);
        for (const K3DFloatVector4 *pTable : {model.m_pBindVertexes, model.m_pBindNormals})
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(pTable),
                         reinterpret_cast<const uint8_t *>(pTable) + 16 * nVertexes);
        bytes.insert(bytes.end(), joints.begin(), joints.end());
        for (const K3DFloatVector4 *pTable : {model.m_pRestVertexes, model.m_pRestNormals})
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(pTable),
                         reinterpret_cast<const uint8_t *>(pTable) + 16 * nVertexes);
    }
    return WriteBytes(out, bytes.data(), bytes.size()) ? 0 : 1;
}

int Poses(const std::string &out)
{
    typedef N3DBonePolygonModel::N3DBoneJoint Bone;
    uint32_t x = 0x7654321u;
    auto next = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % n;
    };
    auto unit = [&next]() { return float(next(2001)) / 1000.0f - 1.0f; };
    std::vector<uint8_t> bytes;
    auto put = [&bytes](const void *p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    auto word = [&put](uint32_t w) { put(&w, 4); };
    for (int a = 0; a < 100; ++a)
    {
        N3DBonePolygonModel model;
        std::vector<Bone *> bones;
        const uint32_t nBones = 2 + next(7);
        for (uint32_t b = 0; b < nBones; ++b)
        {
            Bone *pBone = new Bone;
            wchar_t name[8] = {L'b', wchar_t(L'0' + b / 10), wchar_t(L'0' + b % 10), 0};
            pBone->m_wstrName = name;
            pBone->RotateZ(double(next(360)));
            pBone->RotateY(double(next(360)));
            pBone->m_vLocal = K3DVector(unit(), unit(), unit());
            if (b == 0 || next(3) == 0)
                model.m_bones.Add(pBone);
            else
                bones[next(b)]->AddChild(pBone);
            bones.push_back(pBone);
        }
        word(nBones);
        for (Bone *pBone : bones)
        {
            N3D_QUATERNION q;
            const K3DFloatMatrix m(pBone->m_matLocal);
            QuaternionFromMatrix(&q, &m);
            const float p[3] = {float(pBone->m_vLocal.x), float(pBone->m_vLocal.y), float(pBone->m_vLocal.z)};
            put(&q, 16);
            put(p, 12);
        }
        const uint32_t nPoses = 1 + next(4);
        word(nPoses);
        for (uint32_t k = 0; k < nPoses; ++k)
        {
            auto *pPose = new N3DBonePolygonModel::N3DPose;
            wchar_t name[4] = {L'p', wchar_t(L'0' + k), 0};
            model.m_poses.SetAt(pPose, name);
            std::vector<uint32_t> used;
            for (uint32_t b = 0; b < nBones; ++b)
                if (next(3) != 0)
                    used.push_back(b);
            word(uint32_t(used.size()));
            for (uint32_t b : used)
            {
                N3DBonePolygonModel::POSE_ENTRY e{};
                e.flags = next(6) == 0 ? 1 : 0;
                e.rotation = {unit(), unit(), unit(), unit()};
                e.position[0] = unit() * 3, e.position[1] = unit() * 3, e.position[2] = unit() * 3;
                pPose->SetAt(new N3DBonePolygonModel::POSE_ENTRY(e), bones[b]->m_wstrName);
                word(b);
                word(e.flags);
                put(&e.rotation, 16);
                put(e.position, 12);
            }
        }
        N3DBonePolygonModel::N3DPoseAnimation anim;
        const uint32_t nEntries = 1 + next(6);
        word(nEntries);
        for (uint32_t k = 0; k < nEntries; ++k)
        {
            auto *pEntry = new N3DBonePolygonModel::N3DPoseAnimationEntry;
            const uint32_t pose = next(nPoses + 1); // nPoses: a pose the model lacks
            wchar_t name[4] = {L'p', wchar_t(L'0' + pose), 0};
            pEntry->m_wstrPose = name;
            pEntry->m_rTangentScale = double(next(2001)) / 1000.0;
            pEntry->m_nDuration = next(5) == 0 ? 0 : next(100);
            anim.m_entries.Add(pEntry);
            word(pose);
            put(&pEntry->m_rTangentScale, 8);
            word(pEntry->m_nDuration);
        }
        anim.Build(&model);
        word(uint32_t(anim.m_nTotalTime));
        for (uint32_t t = 0; t < 50; ++t)
        {
            const uint32_t time = t == 0 ? 0 : next(uint32_t(anim.m_nTotalTime) + 20);
            anim.Apply(time);
            word(time);
            for (Bone *pBone : bones)
            {
                put(&pBone->m_matLocal, 72);
                put(&pBone->m_vLocal, 24);
            }
        }
    }
    return WriteBytes(out, bytes.data(), bytes.size()) ? 0 : 1;
}

int Topology(const std::string &out)
{
    std::string text;
    const uint32_t bits[4] = {0x1, 0x2, 0x10, 0x20};
    for (uint32_t m = 0; m < 16; ++m)
    {
        uint32_t flags = 0;
        for (int b = 0; b < 4; ++b)
            if ((m >> b) & 1)
                flags |= bits[b];
        for (uint32_t c = 1; c <= 6; ++c)
            for (uint32_t r = 1; r <= 6; ++r)
            {
                const N3DPolygonModel::GRID_TOPOLOGY g = N3DPolygonModel::GridTopology(c, r, flags);
                char line[160];
                std::snprintf(line, sizeof line, "%u %u %u %lld %lld %lld %lld %lld\n", c, r, flags,
                              (long long)g.nVertexes, (long long)g.nTriangles, (long long)g.nPerRow,
                              (long long)g.nQuadsPerRow, (long long)g.nRows);
                text += line;
            }
    }
    return WriteBytes(out, text.data(), text.size()) ? 0 : 1;
}

int Normals(const std::string &out)
{
    uint32_t x = 0x2468ACEu;
    auto next = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % n;
    };
    const uint32_t flagChoices[6] = {0x0, 0x1, 0x10, 0x20, 0x31, 0x2};
    std::vector<uint8_t> bytes;
    auto put = [&bytes](const void *p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    // Poles on a grid too small for them leave no face: no mesh is made,
    // and another grid is drawn.
    int nMeshes = 0;
    for (int s = 0; s < 1000 && nMeshes < 60; ++s)
    {
        const uint32_t c = 1 + next(6), r = 1 + next(6), flags = flagChoices[next(6)];
        const N3DPolygonModel::GRID_TOPOLOGY g = N3DPolygonModel::GridTopology(c, r, flags);
        std::vector<K3DFloatVector4> positions((size_t)g.nVertexes);
        for (K3DFloatVector4 &p : positions)
            p = {float(next(2000)) / 100 - 10, float(next(2000)) / 100 - 10, float(next(2000)) / 100 - 10, 0};
        // A few repeated vertices make degenerate faces.
        for (size_t i = 1; i < positions.size(); ++i)
            if (next(6) == 0)
                positions[i] = positions[i - 1];
        N3DPolygonModel model;
        N3D_PRIMITIVE_MESH_POLY *pMesh =
            model.AddGridMesh(nullptr, c, r, flags | 0x8000, positions.data(), nullptr, nullptr, nullptr);
        if (pMesh == nullptr)
            continue;
        ++nMeshes;
        const std::vector<uint32_t> faces = N3DPolygonModel::GridFaces(c, r, flags);
        const uint32_t header[2] = {pMesh->count, uint32_t(faces.size() / 3)};
        put(header, sizeof header);
        put(faces.data(), faces.size() * 4);
        for (uint32_t i = 0; i < pMesh->count; ++i)
            put(&pMesh->vertexBase[i], 12);
        for (uint32_t i = 0; i < pMesh->count; ++i)
            put(&pMesh->normalBase[i], 12);
    }
    return WriteBytes(out, bytes.data(), bytes.size()) ? 0 : 1;
}

// A 6 x 6 grid mesh (5 x 5 quads, normals computed) hanging from its top
// row under gravity, without wind, for 200 steps of the cloth simulation.
int Cloth(const std::string &out)
{
    const uint32_t c = 5, r = 5, nSteps = 200;
    std::vector<K3DFloatVector4> positions;
    for (uint32_t row = 0; row <= r; ++row)
        for (uint32_t column = 0; column <= c; ++column)
            positions.push_back(
                {float(column) * 0.5f, -float(row) * 0.5f, 0.1f * float(std::sin(0.9 * column + 1.7 * row)), 0});
    N3DPolygonModel model;
    N3D_PRIMITIVE_MESH_POLY *pMesh =
        model.AddGridMesh(nullptr, c, r, 0x8000, positions.data(), nullptr, nullptr, nullptr);
    if (pMesh == nullptr)
        return 1;
    const uint32_t V = pMesh->count;
    // The top row anchors; the second row mixes partial weights, a vertex
    // just below the full-weight pattern and one just above it; the rows
    // after it have no weights (blend 1).
    const float weights[12] = {1, 1, 1, 1, 1, 1, 0.5f, 0.9997f, 0.0f, 0.25f, 0.9998f, 0.75f};
    const NGL_CLOTH_PARAMETER param = {0, 0.8f, 0.2f, 0.3f, 2.0f};
    NGL_CLOTH_STEP step;
    std::memset(&step, 0, sizeof(step));
    step.dt = 0.02f;
    step.acceleration[1] = -9.8f;
    step.windPeriodScale = 1.0f;
    K3DFloatMatrix turn;
    const double a = 10 * 3.141592653589793 / 180;
    turn.m00 = float(std::cos(a)), turn.m01 = float(-std::sin(a)), turn.m02 = 0;
    turn.m10 = float(std::sin(a)), turn.m11 = float(std::cos(a)), turn.m12 = 0;
    turn.m20 = 0, turn.m21 = 0, turn.m22 = 1;
    step.pBoneMatrix = &turn;
    NGLClothModelMorphObject *pObject = NGLClothModelMorphObject::FromInterface(nglCreateClothModelMorph());
    if (pObject == nullptr)
        return 1;
    pObject->SetRandomSeed(7);
    std::vector<uint8_t> bytes;
    auto put = [&bytes](const void *p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    auto word = [&put](uint32_t w) { put(&w, 4); };
    auto tables = [&]() {
        for (uint32_t i = 0; i < V; ++i)
            put(&pMesh->vertexBase[i], 12);
        for (uint32_t i = 0; i < V; ++i)
            put(&pMesh->normalBase[i], 12);
    };
    const std::vector<uint32_t> faces = N3DPolygonModel::GridFaces(c, r, 0);
    word(V), word(uint32_t(faces.size() / 3)), word(0), word(12), word(nSteps);
    put(&param.swing, 16);
    put(&step.dt, 4);
    put(step.acceleration, 12);
    put(step.displacement, 12);
    const float *rows[3] = {&turn.m00, &turn.m10, &turn.m20};
    for (const float *row : rows)
        put(row, 12);
    put(faces.data(), faces.size() * 4);
    put(weights, sizeof(weights));
    tables();
    int32_t result = pObject->AddMesh(&param, pMesh, weights, 0, 12);
    const NGLClothModelMorphObject::Mesh *pCloth = result == 0 ? pObject->m_meshes.GetAt(0) : nullptr;
    if (pCloth == nullptr)
        result = 1;
    else
    {
        word(pCloth->m_nRecords);
        for (uint32_t k = 0; k < pCloth->m_nRecords; ++k)
        {
            const NGLClothModelMorphObject::VertexRecord &rec = pCloth->m_records[k];
            word(rec.iVertex);
            word(rec.pLink != nullptr ? rec.pLink->iVertex : 0xFFFFFFFFu);
            put(&rec.blend, 4);
            put(rec.restOffset, 12);
            word(rec.nPairs);
            put(&pCloth->m_lists[rec.nPairOffset], 8 * size_t(rec.nPairs));
            word(rec.nSprings);
            put(&pCloth->m_lists[rec.nSpringOffset], 8 * size_t(rec.nSprings));
        }
        for (uint32_t k = 0; k < nSteps && result == 0; ++k)
        {
            result = pObject->Step(&step);
            tables();
        }
    }
    pObject->NGL_CLOTH_MODEL_MORPH::Release(pObject);
    return result == 0 && WriteBytes(out, bytes.data(), bytes.size()) ? 0 : 1;
}

// Renders a model on a joint at (0, 0, distance) before a camera at the
// origin whose screen distance is the same, so that the model lies at unit
// scale, into a background of 0x102030 with a far z-buffer.
std::vector<uint32_t> RenderAtUnitScale(N3DPolygonModel &model, int32_t width, int32_t height, const float *screen)
{
    NGL_IMAGE_INFO *target, *depth;
    ClearedFrame(width, height, target, depth);
    N3DModelJoint joint(&model);
    *joint.GetLocalTranslation() = K3DVector(0, 0, screen[2]);
    N3DRenderPolygon renderer;
    std::vector<uint32_t> pixels;
    if (renderer.Initialize(target, nullptr, depth, screen, 0x100000, 64, 0) == 0)
    {
        renderer.BeginAdd(true, 0);
        renderer.AddJoint(&joint, nullptr, 0, true, 0);
        renderer.RenderLists();
        renderer.Draw(nullptr, false, 0);
        renderer.ResetLists();
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                pixels.push_back(nglGetPixel(target, x, y) & 0xFFFFFF);
    }
    nglReleaseImageBuffer(target);
    nglReleaseImageBuffer(depth);
    return pixels;
}

int Images(const std::string &out)
{
    const int32_t width = 160, height = 120;
    // The quad's corners lie half a pixel off the centre (-31.5 .. 31.5):
    // a centre of x.5 puts texel u on the integer pixel column.
    const float quadScreen[3] = {80.5f, 60.5f, 200};
    const float spriteScreen[3] = {80, 60, 200};
    NGLImage image;
    if (image.CreateImage(1, 64, 32, 32, 0) == nullptr)
        return 1;
    NGL_IMAGE_INFO *pInfo = image.GetImageInfo();
    uint32_t x = 0x13579BDu;
    for (int32_t row = 0; row < 32; ++row)
        for (int32_t column = 0; column < 64; ++column)
        {
            x = x * 1103515245u + 12345u;
            nglSetPixel(pInfo, column, row, (x >> 4) & 0xFFFFFF);
        }
    N3DPolygonModel quad, sprite;
    if (quad.CreateImageModel(pInfo, nullptr, nullptr, nullptr, 0, nullptr) != 0 ||
        sprite.CreatePointSpriteModel(pInfo, nullptr, nullptr, nullptr) != 0)
        return 1;
    const std::vector<uint32_t> quadPixels = RenderAtUnitScale(quad, width, height, quadScreen);
    const std::vector<uint32_t> spritePixels = RenderAtUnitScale(sprite, width, height, spriteScreen);
    if (quadPixels.empty() || spritePixels.empty())
        return 1;
    std::vector<uint32_t> words = {uint32_t(width), uint32_t(height), 64, 32};
    for (const float *screen : {quadScreen, spriteScreen})
        for (int k = 0; k < 3; ++k)
        {
            uint32_t w;
            std::memcpy(&w, &screen[k], 4);
            words.push_back(w);
        }
    for (int32_t row = 0; row < 32; ++row)
        for (int32_t column = 0; column < 64; ++column)
            words.push_back(nglGetPixel(pInfo, column, row) & 0xFFFFFF);
    words.insert(words.end(), quadPixels.begin(), quadPixels.end());
    words.insert(words.end(), spritePixels.begin(), spritePixels.end());
    return WriteBytes(out, words.data(), words.size() * 4) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "model" && argc == 3)
        return Model(argv[2]);
    if (command == "quaternions" && argc == 4)
        return Quaternions(argv[2], argv[3]);
    if (command == "joints" && argc == 3)
        return Joints(argv[2]);
    if (command == "quads" && argc == 3)
        return Quads(argv[2]);
    if (command == "bones" && argc == 3)
        return Bones(argv[2]);
    if (command == "poses" && argc == 3)
        return Poses(argv[2]);
    if (command == "topology" && argc == 3)
        return Topology(argv[2]);
    if (command == "normals" && argc == 3)
        return Normals(argv[2]);
    if (command == "images" && argc == 3)
        return Images(argv[2]);
    if (command == "cloth" && argc == 3)
        return Cloth(argv[2]);
    std::fprintf(
        stderr,
        "usage: legacy_3d_peer_dump model DIR | quaternions IN OUT | joints OUT | quads OUT | bones OUT | poses OUT | "
        "topology OUT | normals OUT | images OUT | cloth OUT\n");
    return 2;
}
