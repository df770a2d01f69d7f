// The mesh editor's sorted sets: Sort then RemoveDuplicates of 100,000
// selected points (30% of them repeating a key, every record with its own
// weight), which keeps the selection sort's placement of equal points,
// against std::sort of the same records by the same key in the same run.
// Best of 5 rounds; the ratio is the exact sort's time over the plain
// sort's (at most 4 is the aim).
//
// The per-frame rebuild of an item: Update and BuildMeshes ("all_smooth",
// triangles, mode 0) of one closed 256 × 256 patch with random heights into
// four render buffers, against a plain reference that computes the same
// face normals, vertex normals and 6 × 65,536 triangle indices in flat
// arrays and copies them into plain vectors.  Best of 5 runs after one
// warm-up; the ratio is the editor's time over the reference's (at most 3
// is the aim).
//
// The import weld: ImportMeshRecord of a 20,001-vertex triangle soup whose
// every position comes three times (the vertices of a generator's output),
// against the literal pairwise loop on the same points in the same run;
// the ratio is the import's time over the loop's (at most 0.1 is the aim).
#include "bench/bench_timing.h"
#include "tests/support/threed_mesh_edit/mesh_edit_weld_oracle.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"
#include "threed/render/k3d_render_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

struct Vec
{
    float x, y, z;
};

Vec Sub(const Vec &a, const Vec &b)
{
    return Vec{a.x - b.x, a.y - b.y, a.z - b.z};
}

Vec Cross(const Vec &a, const Vec &b)
{
    return Vec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec Unit(const Vec &v)
{
    const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return l > 0 ? Vec{v.x / l, v.y / l, v.z / l} : v;
}

// Editor rebuild time over the plain grid's.
double BuildRatio()
{
    constexpr uint32_t W = 256, H = 256;
    std::mt19937 random(206);
    std::uniform_real_distribution<float> height(-0.5f, 0.5f);
    K3DMeshEditor editor;
    K3DMeshEditor::Patch *pPatch = editor.CreatePatch();
    pPatch->m_nColumns = W;
    pPatch->m_nLines = H;
    pPatch->m_flags = K3DMeshEditor::Patch::flagLinesClosed | K3DMeshEditor::Patch::flagColumnsClosed;
    pPatch->InsertPoints(0, W * H);
    pPatch->InsertFaces(0, W * H);
    std::vector<Vec> points(W * H);
    for (uint32_t l = 0; l < H; ++l)
        for (uint32_t c = 0; c < W; ++c)
        {
            points[c + l * W] = Vec{(float)c, (float)l, height(random)};
            pPatch->SetPosition(c, l, K3DFloatVector(points[c + l * W].x, points[c + l * W].y, points[c + l * W].z));
        }
    editor.AddPatch(pPatch);
    K3DMeshEditor::MeshParam param;
    param.flags = K3DMeshEditor::MeshParam::edgeAllSmooth;
    auto rebuild = [&] {
        pPatch->MarkGeometry();
        editor.SetModified();
        K3DRenderBuffer buffers[4];
        K3DRenderBuffer *pBuffers[4] = {&buffers[0], &buffers[1], &buffers[2], &buffers[3]};
        const K3DMaterial *materials[4] = {};
        uint32_t counts[4];
        editor.BuildMeshes(pBuffers, materials, counts, param, 0);
    };
    auto plain = [&] {
        std::vector<Vec> faces(W * H), normals(W * H, Vec{0, 0, 0});
        std::vector<uint32_t> indices(6 * W * H);
        for (uint32_t l = 0; l < H; ++l)
            for (uint32_t c = 0; c < W; ++c)
            {
                const uint32_t p00 = c + l * W, p10 = (c + 1) % W + l * W, p01 = c + ((l + 1) % H) * W,
                               p11 = (c + 1) % W + ((l + 1) % H) * W;
                const Vec n = Unit(Cross(Sub(points[p11], points[p00]), Sub(points[p01], points[p10])));
                faces[p00] = n;
                for (uint32_t p : {p00, p10, p01, p11})
                    normals[p] = Vec{normals[p].x + n.x, normals[p].y + n.y, normals[p].z + n.z};
                uint32_t *q = &indices[6 * p00];
                q[0] = p00, q[1] = p01, q[2] = p11, q[3] = p00, q[4] = p11, q[5] = p10;
            }
        for (Vec &n : normals)
            n = Unit(n);
        std::vector<Vec> outPositions(points), outNormals(normals);
        std::vector<uint32_t> outIndices(indices);
        if (outIndices.empty() || outPositions.empty() || outNormals.empty())
            std::printf("empty\n");
    };
    rebuild();
    plain();
    const double editorTime = BestOf(5, rebuild);
    const double plainTime = BestOf(5, plain);
    return editorTime / plainTime;
}

// Import (with its grid weld) time over the literal weld's.
double WeldRatio()
{
    constexpr uint32_t kDistinct = 6667, n = 3 * kDistinct;
    std::mt19937 random(223);
    std::uniform_real_distribution<float> coordinate(-10, 10);
    std::vector<K3DFloatVector4> distinct(kDistinct);
    for (K3DFloatVector4 &p : distinct)
        p = K3DFloatVector4(coordinate(random), coordinate(random), coordinate(random), 0);
    K3DMeshDataSet::Mesh record;
    record.m_kind = 4;
    record.m_vertexCount = record.m_indexCount = n;
    record.m_word = n / 3;
    record.m_positions.Resize(n);
    record.m_normals.Resize(n);
    record.m_indices.Resize(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        record.m_positions[i] = distinct[(i * 7919u) % kDistinct];
        record.m_normals[i] = K3DFloatVector4(0, 0, 1, 0);
        record.m_indices[i] = i;
    }
    K3DMeshEditor editor;
    uint32_t nSets = 0;
    const double import = BestOf(3, [&] {
        K3DMeshEditor::Patch patch(&editor.m_seams);
        patch.ImportMeshRecord(record);
        nSets = patch.GetDegenerateSets().GetSetCount();
    });
    K3DMeshEditor::Patch literal(&editor.m_seams);
    literal.ImportMeshRecord(record);
    const double loop = BestOf(1, [&] {
        literal.ClearDegenerateSets();
        mesh_edit_weld_oracle::LiteralWeld(literal);
    });
    std::printf("%u points welded into %u sets (literal loop: %u)\n", n, nSets,
                literal.GetDegenerateSets().GetSetCount());
    return import / loop;
}

} // namespace

int main()
{
    constexpr int kRounds = 5;
    constexpr uint32_t kCount = 100000;
    std::mt19937 random(46);
    // Keys of three patches; 30% of the records reuse an earlier key.
    K3DMeshEditor::Patch *const patches[3] = {reinterpret_cast<K3DMeshEditor::Patch *>(0x00401000),
                                              reinterpret_cast<K3DMeshEditor::Patch *>(0x00402000),
                                              reinterpret_cast<K3DMeshEditor::Patch *>(0x90000000)};
    std::vector<K3DMeshEditor::SelectPoint> records(kCount);
    for (uint32_t i = 0; i < kCount; ++i)
    {
        if (i > 0 && random() % 10 < 3)
            records[i] = records[random() % i];
        else
            records[i] = K3DMeshEditor::SelectPoint{patches[random() % 3], (uint32_t)random(), 0};
        records[i].weight = (float)i / kCount;
    }
    using Order = KSystem::KArraySetOrder<K3DMeshEditor::SelectPoint>;
    uint32_t nKept = 0;
    const double exact = BestOf(kRounds, [&] {
        K3DSelectPointSet set;
        set.AddArray(records.data(), kCount);
        set.Sort();
        set.RemoveDuplicates();
        nKept = set.GetLength();
    });
    const double plain = BestOf(kRounds, [&] {
        std::vector<K3DMeshEditor::SelectPoint> copy(records);
        std::sort(copy.begin(), copy.end(),
                  [](const K3DMeshEditor::SelectPoint &a, const K3DMeshEditor::SelectPoint &b) {
                      return Order::Compare(a, b) < 0;
                  });
    });
    std::printf("%u records, %u distinct points\n", kCount, nKept);
    std::printf("mesh-edit-sort/std-sort: %.3f\n", exact / plain);
    const double build = BuildRatio();
    std::printf("mesh-edit-build/plain-grid: %.3f\n", build);
    const double weld = WeldRatio();
    std::printf("mesh-edit-import-weld/literal: %.3f\n", weld);
    return 0;
}
