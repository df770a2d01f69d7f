// The render buffer, each figure against a reference measured in the same
// run (ratios: reference time over the buffer's time, higher is better):
// - recording 100,000 small triangle lists (at most 32 vertices) a frame
//   with a flush and a clear, against memcpy of the same vertex bytes (aim
//   at least 0.3);
// - SortEntries of 100,000 entries against std::sort of the same (state,
//   depth) key pairs (aim at least 0.5);
// - replay of 10,000 entries into a sink that draws nothing, against a loop
//   calling the sink's AddIndexedPrimitiveList with the same arrays (aim at
//   least 0.5);
// - ApplySkinning of 50,000 vertices by 4 bones against the raw kernel
//   calls on the same arrays (aim at least 0.8);
// - Append of 10,000 lists of 24 vertices under a transformation into a
//   vertex-data set, against memcpy of the bytes (aim at least 0.2).
// The best of several rounds.
#include "bench/bench_timing.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/render/k3d_render_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

using namespace KovaraGL;

namespace {

// Rounds per measurement. The best one counts, so a round disturbed by other work on the machine
// doesn't set the figure.
constexpr int kRounds = 5;

// Takes both times in seconds and prints them in milliseconds. The ratio is reference over
// measured, so 2 ms against a 1 ms reference prints 0.50, and above 1 means the buffer beat its
// reference. The measured time must not be zero.
void Report(const char *pszWhat, double seconds, const char *pszReference, double reference)
{
    std::printf("%-34s %9.3f ms   %-28s %9.3f ms   ratio %.2f\n", pszWhat, seconds * 1e3, pszReference, reference * 1e3,
                reference / seconds);
}

// A sink that takes every list and draws nothing.
class NullSink : public K3DRenderBuffer
{
public:
    uint32_t nLists = 0;
    // The arguments go unread. The counter gives each call a small visible effect, so the replay
    // figures hold little beyond the cost of walking the entries and calling.
    int32_t AddIndexedPrimitiveList(K3DMaterial *, uint32_t, int32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                    const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                    const uint32_t *) override
    {
        ++nLists;
        return 0;
    }
};

// Gives the bench access to an entry's deformation.
class SkinProbe : public K3DRenderBuffer
{
public:
    // Works on entry 0 only, so one list must have been recorded, with its bone weights and
    // matrices set, before the first call.
    void Skin()
    {
        PrimitiveEntry *pEntry = GetEntryAt(0);
        // Marked again before each call, so every timed round enters ApplySkinning in the same
        // state as the first.
        pEntry->bSkinDirty = 1;
        ApplySkinning(pEntry);
    }
};

} // namespace

int main()
{
    // The fixed seed repeats the same engine sequence on every run. All blocks draw from this one
    // engine, so an extra draw in an early block changes the data of the later ones.
    std::mt19937 random(79);
    std::uniform_real_distribution<float> value(-1, 1), unit(0, 1);

    // Recording a frame of small lists.
    {
        const uint32_t nLists = 100000;
        std::vector<uint32_t> sizes(nLists);
        uint64_t nTotal = 0;
        // Stores the size and adds it to the total in one statement. The remainder is 0 to 29, so
        // sizes run from 3 to 32; a draw of 59 leaves 29 and gives 32.
        for (uint32_t &n : sizes)
            nTotal += n = 3 + random() % 30;
        // 32 is the largest list size, so each list can read its first n vertices from this one
        // array.
        std::vector<K3DFloatVector4> v(32);
        for (K3DFloatVector4 &x : v)
            x = K3DFloatVector4(value(random), value(random), value(random), 1);
        K3DRenderBuffer buffer;
        const double record = BestOf(kRounds, [&] {
            for (uint32_t n : sizes)
                buffer.AddIndexedPrimitiveList(nullptr, 0, primitivePoint, 0, n, v.data(), nullptr, nullptr, nullptr,
                                               nullptr);
            buffer.Flush();
            buffer.ClearBuffer();
        });
        // 16 bytes for each vertex, four floats. The vector zero-fills its memory here, outside
        // the timing, so the copy doesn't pay for first touching it.
        std::vector<uint8_t> target((size_t)nTotal * 16);
        const double copy = BestOf(kRounds, [&] {
            uint8_t *p = target.data();
            for (uint32_t n : sizes)
            {
                std::memcpy(p, v.data(), (size_t)n * 16);
                p += (size_t)n * 16;
            }
        });
        Report("record 100,000 lists", record, "memcpy of the vertices", copy);
    }

    // Sorting entries.
    {
        const uint32_t n = 100000;
        std::vector<K3DRenderBuffer::PrimitiveEntry> entries(n);
        // The pointers refer into entries, which must not be resized while they are in use.
        std::vector<K3DRenderBuffer::PrimitiveEntry *> pointers(n), work(n);
        std::vector<std::pair<uint32_t, uint32_t>> keys(n), keyWork(n);
        for (uint32_t i = 0; i < n; ++i)
        {
            // Only 64 different states for 100,000 entries, about 1,560 entries each, so equal
            // states are common and the depth key often has to decide the order.
            entries[i].nStateKey = (uint32_t)(random() % 64) << 16;
            entries[i].nDepthKey = (uint32_t)random();
            pointers[i] = &entries[i];
            keys[i] = {entries[i].nStateKey, entries[i].nDepthKey};
        }
        K3DRenderBuffer buffer;
        double sortEntries = 0, sortKeys = 0;
        // Timed by hand instead of with BestOf, because the input has to be restored before each
        // sort without that copy being counted.
        for (int round = 0; round < kRounds; ++round)
        {
            // Brings back the unsorted order; otherwise every round after the first would sort an
            // already sorted array.
            work = pointers;
            double start = Now();
            buffer.SortEntries(work.data(), n);
            const double a = Now() - start;
            keyWork = keys;
            start = Now();
            std::sort(keyWork.begin(), keyWork.end());
            const double b = Now() - start;
            // Round 0 stores its time directly, since the initial 0 would win every later minimum.
            sortEntries = round == 0 ? a : std::min(sortEntries, a);
            sortKeys = round == 0 ? b : std::min(sortKeys, b);
        }
        Report("SortEntries 100,000", sortEntries, "std::sort of the key pairs", sortKeys);
    }

    // Replay into a sink that draws nothing.
    {
        const uint32_t n = 10000;
        std::vector<K3DFloatVector4> v(12), normals(12, K3DFloatVector4(0, 0, 1, 0));
        for (K3DFloatVector4 &x : v)
            x = K3DFloatVector4(value(random), value(random), value(random), 1);
        std::vector<uint32_t> indices(18);
        // Wraps round so that all 18 indices stay below the 12 vertices: index 12 refers to vertex
        // 0 and index 17 to vertex 5.
        for (uint32_t i = 0; i < 18; ++i)
            indices[i] = i % 12;
        K3DRenderBuffer buffer;
        for (uint32_t i = 0; i < n; ++i)
            buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 18, 12, v.data(), normals.data(), nullptr,
                                           nullptr, indices.data());
        NullSink sink;
        const double replay = BestOf(kRounds, [&] { buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr); });
        K3DRenderBufferInterface *pSink = &sink;
        const double direct = BestOf(kRounds, [&] {
            for (uint32_t i = 0; i < n; ++i)
            {
                // Arguments come from the recorded entries, so both loops hand over the same
                // arrays. This relies on each recorded list having its own entry.
                const K3DRenderBuffer::PrimitiveEntry *pEntry = buffer.GetEntryAt(i);
                pSink->AddIndexedPrimitiveList(pEntry->pMaterial, pEntry->nFlags, pEntry->typePrimitive,
                                               pEntry->nIndices, pEntry->nVertices, pEntry->pvVertex, pEntry->pvNormal,
                                               pEntry->pvUVMap, pEntry->pColor, pEntry->pIndexedList);
            }
        });
        Report("replay 10,000 entries", replay, "direct calls of the sink", direct);
    }

    // Skinning.
    {
        const uint32_t n = 50000, nBones = 4;
        std::vector<K3DFloatVector4> v(n), normals(n);
        for (uint32_t i = 0; i < n; ++i)
        {
            v[i] = K3DFloatVector4(value(random), value(random), value(random), 1);
            normals[i] = K3DFloatVector4(value(random), value(random), value(random), 0);
        }
        // One row of n weights per bone. The weights of a vertex are not scaled to sum to 1, which
        // matters for the shape but not for the timing.
        std::vector<std::vector<float>> weights(nBones, std::vector<float>(n));
        std::vector<const float *> rows;
        for (auto &w : weights)
        {
            for (float &x : w)
                x = unit(random);
            // Keeps a pointer into the row's storage, so weights must stay unchanged while rows is
            // in use.
            rows.push_back(w.data());
        }
        std::vector<K3DFloatMatrix> bones(nBones);
        std::vector<K3DFloatVector> translations(nBones, K3DFloatVector(0.5f, -0.25f, 2));
        for (K3DFloatMatrix &m : bones)
        {
            m = K3DFloatMatrix(1, 1, 1);
            m.m01 = value(random), m.m12 = value(random);
        }
        SkinProbe buffer;
        buffer.AddIndexedPrimitiveList(nullptr, 0, primitivePoint, 0, n, v.data(), normals.data(), nullptr, nullptr,
                                       nullptr);
        buffer.SetBoneWeightMap(0, nBones, rows.data());
        buffer.SetBoneMatrix(0, nBones, bones.data(), translations.data());
        const double skin = BestOf(kRounds, [&] { buffer.Skin(); });
        std::vector<K3DFloatVector4> p(n), q(n);
        const double raw = BestOf(kRounds, [&] {
            // The bones' shares are summed into p and q, so both must restart from zero each
            // round. The clearing is part of the reference time.
            std::memset(static_cast<void *>(p.data()), 0, (size_t)n * 16);
            std::memset(static_cast<void *>(q.data()), 0, (size_t)n * 16);
            for (uint32_t b = 0; b < nBones; ++b)
            {
                bones[b].AddWeightedTransformVectors(p.data(), v.data(), weights[b].data(), n, translations[b]);
                // Normals take a default vector in place of the bone's translation, because moving
                // a bone must not change a direction.
                bones[b].AddWeightedTransformVectors(q.data(), normals.data(), weights[b].data(), n, K3DFloatVector());
            }
        });
        Report("ApplySkinning 50,000 by 4", skin, "the kernel calls", raw);
    }

    // Appending lists under a transformation.
    {
        const uint32_t nLists = 10000, nv = 24;
        std::vector<K3DFloatVector4> v(nv), normals(nv, K3DFloatVector4(0, 1, 0, 0));
        for (K3DFloatVector4 &x : v)
            x = K3DFloatVector4(value(random), value(random), value(random), 1);
        K3DVertexTransformation t{};
        t.matrix.m00 = t.matrix.m11 = t.matrix.m22 = 1;
        // An off-diagonal element makes the matrix differ from the identity, so the vertices need
        // more than a plain move.
        t.matrix.m01 = 0.5;
        t.vPosition = K3DVector(1, 2, 3);
        t.color = Color3D(0xFFFFFFFF, 0);
        K3DVertexBufferData set;
        const double append = BestOf(kRounds, [&] {
            // Without this the set would grow by another 10,000 lists each round. Its cost counts
            // towards the append time.
            set.Clear();
            for (uint32_t i = 0; i < nLists; ++i)
                set.Append(nullptr, primitiveTriangle, 0, nv, 0, v.data(), normals.data(), nullptr, nullptr, nullptr,
                           nullptr, &t);
        });
        // 32 bytes per vertex, 16 for the position and 16 for the normal: 10,000 * 24 * 32 =
        // 7,680,000 bytes.
        std::vector<uint8_t> target((size_t)nLists * nv * 32);
        const double copy = BestOf(kRounds, [&] {
            uint8_t *p = target.data();
            for (uint32_t i = 0; i < nLists; ++i)
            {
                std::memcpy(p, v.data(), nv * 16);
                // The normals follow the list's 24 positions, at byte 384, and the next list
                // starts at byte 768.
                std::memcpy(p + nv * 16, normals.data(), nv * 16);
                p += nv * 32;
            }
        });
        Report("Append 10,000 lists of 24", append, "memcpy of the bytes", copy);
    }
    // The exit code doesn't depend on the ratios; the aims have to be checked against the printed
    // figures.
    return 0;
}
