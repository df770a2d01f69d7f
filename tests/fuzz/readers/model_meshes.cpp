// The model buffer's mesh operations fed from a byte description of a few
// meshes (loaders hand file data to them the same way): Add and Update of
// the three kinds, sub-lists and extended attributes over a recording
// vertex buffer, then CompactVertexPool, SmoothNormals,
// FixAllTriangleWinding and RebuildRenderBuffer.  Whatever the bytes say,
// every record's indices stay below its vertex count and its runs inside
// the pools, and a refused call (1) records and forwards nothing.
//
// The description: u8 operation count, then per operation
//   u8 operation (0 triangle list, 1 strip, 2 primitive list, 3-5 their
//      updates, 6 sub-list, 7 extended attributes), u8 flags (1 winding fix,
//      2 vertices from the pool, 4 normals, 8 uv, 16 colours), u8 kind,
//   u32 count (triangles or indices), u32 vertex count, u32 pool offset,
//   u32 mesh, u16 n and n u32 indices.
// The reader hands over arrays as long as the counts say (the caller's part
// of the contract) unless a count asks for more than 4 GiB of bytes, which
// the model must refuse before reading anything.
#include "fuzz_harness.h"

#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/anim/k3d_model_buffer.h"

#include <string>
#include <vector>

using KovaraGL::K3DModelBuffer;

namespace {

constexpr uint32_t kMaxVertices = 4096;
constexpr uint64_t kMaxIndices = 1u << 16;

struct Cursor
{
    const Fuzz::Bytes &bytes;
    size_t at = 0;
    uint32_t Take(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i)
            value |= (at < bytes.size() ? (uint32_t)bytes[at++] : 0u) << (8 * i);
        return value;
    }
};

// Every record inside its arrays.
bool RecordsSound(K3DModelBuffer &m)
{
    for (uint32_t i = 0; i < m.GetMeshRecordCount(); ++i) {
        const K3DModelBuffer::MeshRecord &r = *m.GetMeshRecordAt(i);
        if (r.m_iFirstVertex >= 0 && (uint64_t)r.m_iFirstVertex + r.m_nVertices > m.GetVertexCount())
            return false;
        if (r.m_iFirstNormal >= 0 && (uint64_t)r.m_iFirstNormal + r.m_nVertices > m.GetNormalCount())
            return false;
        for (uint32_t k = 0; k < r.m_indices.GetLength(); ++k)
            if (r.m_indices[k] >= r.m_nVertices)
                return false;
        for (const auto &sub : r.m_subIndices)
            for (uint32_t k = 0; k < sub.GetLength(); ++k)
                if (sub[k] >= r.m_nVertices)
                    return false;
    }
    return true;
}

class ModelMeshesReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "model_meshes"; }
    uint32_t SeedNumber() const override { return 0x3D194; }
    // The counts here stay small; an absurd one must be refused, never
    // reserved.
    size_t AllocationCap() const override { return 16u << 20; }

    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        struct Op
        {
            uint8_t op, flags, kind;
            uint32_t count, vertices, offset, mesh;
            std::vector<uint32_t> indices;
        };
        const std::vector<std::vector<Op>> sets = {
            {{0, 5, 4, 2, 4, 0, 0, {0, 1, 2, 2, 1, 3}},
             {0, 6, 4, 2, 4, 0, 0, {0, 2, 1, 3, 1, 2}},
             {1, 4, 5, 3, 0, 0, 0, {}},
             {3, 4, 4, 2, 4, 0, 0, {0, 1, 3, 2, 1, 0}}},
            {{2, 8, 2, 4, 3, 0, 0, {0, 1, 1, 2}},
             {0, 20, 4, 1, 3, 0, 0, {0, 1, 2}},
             {6, 0, 0, 1, 0, 0, 1, {2, 1, 0}},
             {7, 0, 0, 2, 3, 0, 1, {}},
             {5, 0, 0, 4, 3, 0, 0, {2, 1, 0, 1}},
             {4, 0, 0, 3, 0, 0, 9, {}}},
        };
        int n = 0;
        for (const auto &ops : sets) {
            Fuzz::Seed seed;
            seed.name = "meshes " + std::to_string(n++);
            auto put = [&](uint32_t value, int bytes) {
                for (int i = 0; i < bytes; ++i)
                    seed.bytes.push_back((uint8_t)(value >> (8 * i)));
            };
            put((uint32_t)ops.size(), 1);
            for (const Op &op : ops) {
                seed.boundaries.push_back((uint32_t)seed.bytes.size());
                put(op.op, 1), put(op.flags, 1), put(op.kind, 1);
                for (uint32_t value : {op.count, op.vertices, op.offset, op.mesh}) {
                    seed.fields.push_back((uint32_t)seed.bytes.size());
                    put(value, 4);
                }
                seed.fields16.push_back((uint32_t)seed.bytes.size());
                put((uint32_t)op.indices.size(), 2);
                for (uint32_t index : op.indices)
                    put(index, 4);
            }
            seeds.push_back(seed);
        }
    }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        auto *pRecorder = new threed_test::RecordingVertexBuffer;
        K3DModelBuffer m;
        m.AttachRenderVertexBuffer(pRecorder, true);
        Cursor in{input};
        const uint32_t nOps = in.Take(1) % 17;
        std::vector<K3DFloatVector4> positions(kMaxVertices), normals(kMaxVertices);
        std::vector<K2DFloatVector> uvs(kMaxVertices);
        std::vector<Color3D> colours(kMaxVertices);
        for (uint32_t i = 0; i < kMaxVertices; ++i) {
            positions[i] = K3DFloatVector4(i % 7, (i * 3) % 5, i % 3, 1);
            normals[i] = K3DFloatVector4((i % 3) - 1.0, (i % 2) ? 1.0 : -1.0, 0.5, 0);
            uvs[i] = K2DFloatVector((float)(i % 4), 0);
        }
        for (uint32_t k = 0; k < nOps && in.at < input.size(); ++k) {
            const uint32_t op = in.Take(1) % 8, flags = in.Take(1), kind = in.Take(1) % 7;
            const uint32_t count = in.Take(4), vertices = in.Take(4), offset = in.Take(4), mesh = in.Take(4);
            std::vector<uint32_t> indices(in.Take(2));
            for (uint32_t &index : indices)
                index = in.Take(4);
            // Arrays as long as the counts say, or the short ones when a
            // count asks for more than 4 GiB (the model must refuse).
            const bool bStrip = op == 1 || op == 4;
            const uint64_t nIndicesWanted = op == 2 || op == 5 ? count : (op == 0 || op == 3 ? 3ull * count : 0);
            const uint64_t nVertexArray = bStrip ? (uint64_t)count + 2 : vertices;
            const bool bAbsurdIndices = nIndicesWanted * 4 > 0xFFFFFFFFull;
            const bool bAbsurdVertices = nVertexArray * 16 > 0xFFFFFFFFull;
            const bool bAbsurd = bAbsurdIndices || bAbsurdVertices;
            // An absurd index count comes with a (short) list, so that the
            // refusal is what keeps the model from reading it.
            if (bAbsurdIndices && indices.empty())
                indices.push_back(0);
            // Lists longer than the reader hands out are skipped.
            if (!bAbsurd && nIndicesWanted > kMaxIndices)
                continue;
            if (!bAbsurd && indices.size() < nIndicesWanted)
                indices.resize((size_t)nIndicesWanted, 0);
            const bool bArrays = nVertexArray <= kMaxVertices || bAbsurdVertices;
            const K3DFloatVector4 *pv = bArrays ? positions.data() : nullptr;
            // A run that starts inside the pool; the model checks its end.
            if ((flags & 2) != 0 && m.GetVertexCount() != 0)
                pv = m.GetVertexAt(offset % m.GetVertexCount());
            const K3DFloatVector4 *pn = bArrays && (flags & 4) != 0 ? normals.data() : nullptr;
            const K2DFloatVector *puv = bArrays && (flags & 8) != 0 ? uvs.data() : nullptr;
            const Color3D *pc = bArrays && (flags & 16) != 0 ? colours.data() : nullptr;
            const uint32_t *pi = indices.empty() ? nullptr : indices.data();
            const uint32_t nFlags = (flags & 1) != 0 ? (uint32_t)K3DModelBuffer::flagFixWinding : 0u;
            if (!bArrays && op != 6 && op != 7)
                continue;

            const uint32_t nRecords = m.GetMeshRecordCount();
            const size_t nCalls = pRecorder->m_calls.size();
            int32_t result = 0;
            switch (op) {
            case 0:
                result = m.AddIndexedTriangleList(nullptr, nFlags, count, vertices, pv, pn, puv, pc, pi);
                break;
            case 1:
                result = m.AddTriangleStrip(nullptr, nFlags, count, pv, pn, puv, pc);
                break;
            case 2:
                result =
                    m.AddIndexedPrimitiveList(nullptr, nFlags, (int32_t)kind, count, vertices, pv, pn, puv, pc, pi);
                break;
            case 3:
                result = m.UpdateIndexedTriangleList(mesh, nFlags, count, vertices, pv, pn, puv, pc, pi);
                break;
            case 4:
                result = m.UpdateTriangleStrip(mesh, nFlags, count, pv, pn, puv, pc);
                break;
            case 5:
                result = m.UpdateIndexedPrimitiveList(mesh, nFlags, count, vertices, pv, pn, puv, pc, pi);
                break;
            case 6:
                if (indices.size() >= 3ull * (count % 64))
                    result = m.UpdateSubIndexedTriangleList(mesh, kind % 5, 0, count % 64, pi);
                break;
            default: {
                std::vector<uint32_t> values(64 * 64);
                result = m.SetExtendVertexAttribute(mesh, count % 65, vertices % 65, values.data());
                break;
            }
            }
            check.Expect(result == 0 || result == 1, "result word");
            if (result == 1) {
                check.Expect(m.GetMeshRecordCount() == nRecords, "a refused add kept a record");
                check.Expect(pRecorder->m_calls.size() == nCalls, "a refused call was forwarded");
            }
            check.Expect(!check.Intact() || result == 0, "a seed operation was refused");
            check.Expect(RecordsSound(m), "a record reaches outside its arrays");
        }
        check.Expect(m.CompactVertexPool() == 0, "the compaction failed");
        check.Expect(RecordsSound(m), "a record reaches outside its arrays after compaction");
        (void)m.SmoothNormals(0, m.GetMeshRecordCount(), 0.5f, 0.5f, (nOps & 1) != 0, (nOps & 2) != 0);
        (void)m.FixAllTriangleWinding();
        m.RebuildRenderBuffer();
        check.Expect(RecordsSound(m), "a record reaches outside its arrays at the end");
    }
};

Fuzz::Registration<ModelMeshesReader> s_modelMeshes;

} // namespace
