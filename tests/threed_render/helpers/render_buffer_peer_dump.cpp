// Helper of render_buffer_peer_test.sh: records seeded meshes with morph
// targets and bones into a render buffer, replays them into a second render
// buffer and reads vertex ranges back through the mesh face with the
// deformation applied; completes meshes recorded without normals and tangent
// frames; and joins pooled lists recorded under two transformations into one
// entry.  It writes inputs and results, one case a line: the case's name,
// then every value as the hexadecimal of its float32 bits.
//
//   render_buffer_peer_dump OUT [COUNT]
//
// Exit code 0 when the file was written, else 1.
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/render/k3d_render_buffer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Collects one case in memory as text, each value appended as a space and eight hexadecimal
// digits. Callers print it only after the calls on the render buffer have succeeded, so a case
// that fails leaves no partial line.
class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    // The bits are copied instead of the value being printed in decimal, so nothing is rounded:
    // 1.0f gives " 3f800000", and -0 stays distinct from 0. Callers cast counts and indices to
    // float, which is exact up to 2^24.
    Line &operator<<(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        char hex[16];
        std::snprintf(hex, sizeof hex, " %08x", u);
        m_text += hex;
        return *this;
    }
    Line &Floats(const float *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            *this << p[i];
        return *this;
    }
    // Treats the array as packed floats from the first x on, so n counts vectors, not floats:
    // three vectors append twelve words, w included.
    Line &Vectors(const K3DFloatVector4 *p, size_t n) { return Floats(&p->x, 4 * n); }
    const std::string &Text() const { return m_text; }

private:
    std::string m_text;
};

// The caller fixes w: positions get 1 and normals 0. Normals come from the same -4 to 4 range and
// are not brought to unit length, so code that uses them must not assume they are.
std::vector<K3DFloatVector4> RandomVectors(std::mt19937 &random, uint32_t n, float w)
{
    std::uniform_real_distribution<float> value(-4, 4);
    std::vector<K3DFloatVector4> v(n);
    for (K3DFloatVector4 &x : v)
        x = K3DFloatVector4(value(random), value(random), value(random), w);
    return v;
}

// The replayed positions and normals of the buffer's only mesh.
bool Replayed(K3DRenderBuffer &buffer, std::vector<K3DFloatVector4> &p, std::vector<K3DFloatVector4> &n)
{
    K3DRenderBuffer target;
    if (buffer.RenderBufferTo(&target, 0, 0, 0, -1, 0, nullptr, nullptr) != 0 || target.GetMeshCount() != 1)
        return false;
    const K3DRenderBuffer::PrimitiveEntry *pEntry = target.GetEntryAt(0);
    // Copies are taken because target, and the entry pEntry points into, end with this function.
    // The vectors get the size of the replayed entry.
    p.assign(pEntry->pvVertex, pEntry->pvVertex + pEntry->nVertices);
    n.assign(pEntry->pvNormal, pEntry->pvNormal + pEntry->nVertices);
    return true;
}

// Normals and tangent frames completed for a list recorded without them:
// form 0 an indexed triangle list (smooth), 1 a triangle list without
// indices (flat), 2 a triangle strip (smooth over its triangles).
bool WriteCompletedArrays(FILE *pFile, std::mt19937 &random, int form)
{
    std::uniform_real_distribution<float> unit(0, 1);
    // Without indices each three consecutive vertices make a triangle, so form 1 draws 1 to 12
    // triangles and takes 3 to 36 vertices. The other forms accept any count from 3 to 30.
    const uint32_t n = form == 1 ? 3 * std::uniform_int_distribution<uint32_t>(1, 12)(random)
                                 : std::uniform_int_distribution<uint32_t>(3, 30)(random);
    const auto positions = RandomVectors(random, n, 1);
    std::vector<K2DFloatVector> uv(n);
    for (K2DFloatVector &t : uv)
        t = K2DFloatVector(unit(random), unit(random));
    std::vector<uint32_t> indices;
    if (form == 0)
    {
        // Draws 1 to 2n triangles with each index taken modulo n. A triangle may thus name a
        // vertex twice and have no area, and some vertices may belong to no triangle; the
        // completion has to cope with both.
        indices.resize(3 * std::uniform_int_distribution<uint32_t>(1, 2 * n)(random));
        for (uint32_t &i : indices)
            i = random() % n;
    }
    const int32_t kind = form == 2 ? primitiveTriangleStrip : primitiveTriangle;
    K3DRenderBuffer buffer;
    // Normals are passed as null so that the entry starts without them and CompleteVertexArrays
    // has work to do. Forms 1 and 2 pass null indices as well, with an index count of 0.
    if (buffer.AddIndexedPrimitiveList(nullptr, 0, kind, (uint32_t)indices.size(), n, positions.data(), nullptr,
                                       uv.data(), nullptr, indices.empty() ? nullptr : indices.data()) != 0)
        return false;
    K3DRenderBuffer::PrimitiveEntry *pEntry = buffer.GetEntryAt(0);
    // All three arrays must exist after the completion, since n vectors are read from each of them
    // below.
    if (pEntry == nullptr || buffer.CompleteVertexArrays(pEntry, renderAutoNormal | renderAutoTexAxis) != 0 ||
        pEntry->pvNormal == nullptr || pEntry->pvTangent == nullptr || pEntry->pvBinormal == nullptr)
        return false;
    Line line("normals");
    // The form and the two counts go first because the lengths of the arrays that follow depend on
    // them; an index count of 0 means that no indices are listed.
    line << (float)form << (float)n << (float)indices.size();
    line.Vectors(positions.data(), n).Floats(&uv[0].x, 2 * n);
    for (uint32_t i : indices)
        line << (float)i;
    line.Vectors(pEntry->pvNormal, n).Vectors(pEntry->pvTangent, n).Vectors(pEntry->pvBinormal, n);
    std::fprintf(pFile, "%s\n", line.Text().c_str());
    return true;
}

// A rotation scaled per axis, well conditioned for the inverse.
K3DMatrix RandomFrame(std::mt19937 &random)
{
    std::uniform_real_distribution<double> value(-1, 1), scale(0.5, 2);
    K3DQuaternion q(value(random), value(random), value(random), value(random));
    // Without unit length the quaternion would not convert to a pure rotation, and the scales
    // below would no longer be the only stretch in the matrix.
    q.Normalize();
    K3DMatrix m;
    q.ToMatrix(m);
    const double s[3] = {scale(random), scale(random), scale(random)};
    double *e = &m.m00;
    // Scale k % 3 goes to every third entry, so entries 0, 3 and 6 share s[0]. With scales from
    // 0.5 to 2 the size of the determinant stays between 0.125 and 8, which keeps the inverse far
    // from singular.
    for (int k = 0; k < 9; ++k)
        e[k] *= s[k % 3];
    return m;
}

// Two pooled triangle fans, the first under frame (M0, t0) and the second
// under (M1, t1), joined into one entry in the first one's frame.
bool WritePooledMove(FILE *pFile, std::mt19937 &random)
{
    K3DRenderBuffer buffer;
    buffer.SetBufferControlFlags(bufferAutoMerge);
    std::uniform_int_distribution<uint32_t> vertices(3, 40);
    std::uniform_real_distribution<float> offset(-3, 3);
    // Drawn once and used in both passes, so the demand recorded in the first pass matches what
    // the second one allocates.
    const uint32_t counts[2] = {vertices(random), vertices(random)};
    K3DMatrix frames[2] = {RandomFrame(random), RandomFrame(random)};
    K3DVector moves[2];
    for (K3DVector &t : moves)
        t = K3DVector(offset(random), offset(random), offset(random));
    std::vector<K3DFloatVector4> positions[2], normals[2];
    // Frame 1 records the demand the pool is sized for at the clear; frame
    // 2 then records both fans into the pool.
    for (int frame = 0; frame < 2; ++frame)
    {
        for (int k = 0; k < 2; ++k)
        {
            // Set before the fan is allocated and added, so that each fan is recorded under its
            // own transformation; the second fan therefore has to be converted when it joins the
            // first.
            if (buffer.SetMatrixTransformation(frames[k], moves[k], nullptr, 0) != 0)
                return false;
            // A fan of nv vertices has nv - 2 triangles: 5 vertices give 9 indices, and the
            // minimum of 3 vertices gives 3.
            const uint32_t nv = counts[k], ni = 3 * (nv - 2);
            K3DVertexBufferInterface::PrimitiveBuffer pb;
            if (buffer.AllocatePrimitiveBuffer(pb, primitiveTriangle, ni, nv) != 0)
                return false;
            if (frame == 1)
            {
                // These overwrite the filler of the first pass, so the line written at the end
                // lists the inputs of the second pass, the ones that the entry read back was made
                // from.
                positions[k] = RandomVectors(random, nv, 1);
                normals[k] = RandomVectors(random, nv, 0);
            }
            else
                positions[k] = normals[k] = RandomVectors(random, nv, 0);
            std::memcpy(static_cast<void *>(pb.pvVertex), positions[k].data(), (size_t)nv * 16);
            std::memcpy(static_cast<void *>(pb.pvNormal), normals[k].data(), (size_t)nv * 16);
            // Each triangle starts at vertex 0 and takes two neighbours: i = 3, 4, 5 give 0, 2, 3.
            // The last index is (nv - 3) + 2 = nv - 1, so none runs past the vertices.
            for (uint32_t i = 0; i < ni; ++i)
                pb.pIndexedList[i] = i % 3 == 0 ? 0 : i / 3 + i % 3;
            // These two arrays are not filled here, so they are taken out of the description
            // before it is added; otherwise their unset contents would count as part of the mesh.
            pb.pvUVMap = nullptr, pb.pColor = nullptr;
            if (buffer.AddPrimitiveBuffer(nullptr, 0, primitiveTriangle, pb, ni, nv) != 0)
                return false;
        }
        if (frame == 0)
            buffer.ClearBuffer();
    }
    const K3DRenderBuffer::PrimitiveEntry *pEntry = buffer.GetEntryAt(0);
    if (pEntry == nullptr)
        return false;
    Line line("pool");
    // The mesh count is written so that a join that did not happen shows in the output, because
    // only entry 0 is read back.
    line << (float)buffer.GetMeshCount() << (float)counts[0] << (float)counts[1];
    for (int k = 0; k < 2; ++k)
    {
        // The buffer received these matrices as doubles, but the line holds them narrowed to
        // float32, so a result recomputed from the line can differ by that rounding.
        const double *e = &frames[k].m00;
        for (int i = 0; i < 9; ++i)
            line << (float)e[i];
        line << (float)moves[k].x << (float)moves[k].y << (float)moves[k].z;
        line.Vectors(positions[k].data(), counts[k]).Vectors(normals[k].data(), counts[k]);
    }
    // Both counts come from the entry itself, not from counts[], since they tell how many vectors
    // and indices follow.
    line << (float)pEntry->nVertices << (float)pEntry->nIndices;
    line.Vectors(pEntry->pvVertex, pEntry->nVertices).Vectors(pEntry->pvNormal, pEntry->nVertices);
    for (uint32_t i = 0; i < pEntry->nIndices; ++i)
        line << (float)pEntry->pIndexedList[i];
    std::fprintf(pFile, "%s\n", line.Text().c_str());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    // Text that is not a number gives 0; the loop then does not run, nWritten stays 0 and the
    // program returns 1.
    const int count = argc > 2 ? std::atoi(argv[2]) : 100;
    FILE *pFile = std::fopen(argv[1], "w");
    if (pFile == nullptr)
        return 1;
    // The fixed seed repeats the same cases on each run. All cases share this one generator, so
    // adding, removing or reordering a draw changes every case after it.
    std::mt19937 random(23103);
    std::uniform_int_distribution<uint32_t> vertices(3, 40), small(1, 4);
    std::uniform_real_distribution<float> weight(-0.5f, 1.0f), unit(0, 1);
    int nWritten = 0;
    for (int c = 0; c < count; ++c)
    {
        const uint32_t n = vertices(random);
        const auto base = RandomVectors(random, n, 1), normals = RandomVectors(random, n, 0);

        // Morphing, plain and with per-vertex weights: T targets, A
        // applications (a negative target for the base, weights below 1e-8
        // among them).
        for (int perVertex = 0; perVertex < 2; ++perVertex)
        {
            K3DRenderBuffer buffer;
            if (buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 0, n, base.data(), normals.data(),
                                               nullptr, nullptr, nullptr) != 0)
                return 1;
            const uint32_t T = small(random);
            if (buffer.AllocateMorphing(0, T) != 0)
                return 1;
            std::vector<K3DFloatVector4> tp, tn;
            std::vector<float> tv;
            for (uint32_t t = 0; t < T; ++t)
            {
                const auto p = RandomVectors(random, n, 1), q = RandomVectors(random, n, 0);
                buffer.SetMorphingTargetMesh(0, t, n, p.data(), q.data(), nullptr, nullptr);
                tp.insert(tp.end(), p.begin(), p.end());
                tn.insert(tn.end(), q.begin(), q.end());
                std::vector<float> v(n);
                // The plain variant makes these draws too and then replaces them with 1. Only the
                // per-vertex variant hands the weights to the buffer, yet both write them, so
                // "morph" and "morphw" lines share one layout.
                for (float &x : v)
                    x = unit(random);
                // One weight of exactly 1 marks the target as weighted.
                if (perVertex)
                    v[0] = 1.0f;
                else
                    v.assign(n, 1.0f);
                if (perVertex)
                    buffer.SetMorphingTargetWeight(0, t, n, v.data());
                tv.insert(tv.end(), v.begin(), v.end());
            }
            // A never exceeds T and the targets are numbered 0 to A - 1, so each application names
            // an allocated target and no target is applied twice. Targets from A on stay allocated
            // but unused.
            const uint32_t A = std::uniform_int_distribution<uint32_t>(1, T)(random);
            std::vector<uint32_t> targets(A);
            std::vector<float> weights(A);
            for (uint32_t a = 0; a < A; ++a)
            {
                targets[a] = a;
                // About one weight in five falls below the 1e-8 limit; the others lie between -0.5
                // and 1, so negative weights occur too.
                weights[a] = (random() % 5 == 0) ? 1e-9f : weight(random);
            }
            if (buffer.SetMorphingApplication(0, targets.data(), weights.data(), A) != 0)
                return 1;
            // The applications as stored (with the base pair added).
            const uint32_t nStored = buffer.GetEntryAt(0)->nApplications;
            std::vector<float> storedTargets, storedWeights;
            for (uint32_t a = 0; a < nStored; ++a)
            {
                storedTargets.push_back((float)buffer.GetEntryAt(0)->pApplyTargets[a]);
                storedWeights.push_back(buffer.GetEntryAt(0)->pApplyWeights[a]);
            }
            std::vector<K3DFloatVector4> p, q;
            if (!Replayed(buffer, p, q))
                return 1;
            Line line(perVertex ? "morphw" : "morph");
            line << (float)n << (float)T << (float)nStored << (float)buffer.GetEntryAt(0)->bPerVertexWeights;
            line.Vectors(base.data(), n).Vectors(normals.data(), n).Vectors(tp.data(), tp.size());
            line.Vectors(tn.data(), tn.size()).Floats(tv.data(), tv.size());
            line.Floats(storedTargets.data(), nStored).Floats(storedWeights.data(), nStored);
            line.Vectors(p.data(), n).Vectors(q.data(), n);
            std::fprintf(pFile, "%s\n", line.Text().c_str());
            ++nWritten;
        }

        // Skinning, dense weights and joint rows over the same weights, and
        // a morph then skin read back over a vertex range.
        const uint32_t B = small(random) + 1;
        std::vector<K3DFloatMatrix> matrices(B);
        std::vector<K3DFloatVector> translations(B);
        std::vector<float> m9;
        for (uint32_t b = 0; b < B; ++b)
        {
            float *e = &matrices[b].m00;
            // Each matrix row occupies four floats, so slots 3 and 7 are skipped: entry 3 of the
            // nine goes to slot 4. m9 collects the same values without the gaps for output.
            const int order[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
            for (int k = 0; k < 9; ++k)
                m9.push_back(e[order[k]] = weight(random) * 2);
            translations[b] = K3DFloatVector(weight(random) * 3, weight(random) * 3, weight(random) * 3);
        }
        std::vector<std::vector<float>> dense(B, std::vector<float>(n, 0.0f));
        const uint32_t J = 2;
        std::vector<std::vector<uint32_t>> joints(J, std::vector<uint32_t>(n));
        std::vector<std::vector<float>> jointWeights(J, std::vector<float>(n));
        for (uint32_t i = 0; i < n; ++i)
        {
            // Adding 1 to B - 1 before the remainder makes b1 differ from b0: with B = 3 and b0 =
            // 2, b1 is 0 or 1. Equal bones would let the second dense weight below overwrite the
            // first.
            const uint32_t b0 = random() % B, b1 = (b0 + 1 + random() % (B - 1)) % B;
            const float w0 = unit(random);
            joints[0][i] = b0, joints[1][i] = b1;
            jointWeights[0][i] = w0, jointWeights[1][i] = 1 - w0;
            dense[b0][i] = w0, dense[b1][i] = 1 - w0;
        }
        for (int form = 0; form < 2; ++form)
        {
            K3DRenderBuffer buffer;
            if (buffer.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 0, n, base.data(), normals.data(),
                                               nullptr, nullptr, nullptr) != 0)
                return 1;
            if (form == 0)
            {
                // Dense form: one row of n weights for each bone, with the row number naming the
                // bone, so no joint map is set.
                std::vector<const float *> rows;
                for (auto &r : dense)
                    rows.push_back(r.data());
                if (buffer.SetBoneWeightMap(0, B, rows.data()) != 0)
                    return 1;
            }
            else
            {
                // Joint form: only J rows, where jr names the bone that each weight in wr belongs
                // to. The weight map therefore takes J rows here but B rows in the dense form.
                const uint32_t *jr[J] = {joints[0].data(), joints[1].data()};
                const float *wr[J] = {jointWeights[0].data(), jointWeights[1].data()};
                if (buffer.SetBoneJointMap(0, B, J, jr) != 0 || buffer.SetBoneWeightMap(0, J, wr) != 0)
                    return 1;
            }
            if (buffer.SetBoneMatrix(0, B, matrices.data(), translations.data()) != 0)
                return 1;
            std::vector<K3DFloatVector4> p, q;
            if (!Replayed(buffer, p, q))
                return 1;
            // Both forms write the dense rows, so the two lines of a mesh have the same inputs
            // apart from the form number, and their results should describe the same skinning.
            Line line("skin");
            line << (float)n << (float)B << (float)form;
            line.Vectors(base.data(), n).Vectors(normals.data(), n).Floats(m9.data(), m9.size());
            line.Floats(&translations[0].x, 3 * B);
            for (auto &r : dense)
                line.Floats(r.data(), n);
            line.Vectors(p.data(), n).Vectors(q.data(), n);
            std::fprintf(pFile, "%s\n", line.Text().c_str());
            ++nWritten;

            // The same mesh with one morph target at weight s, read back
            // over [first, first + count) morphed and skinned.
            if (form != 0)
                continue;
            // The buffer of form 0 is used again and still holds its bone weights and matrices, so
            // only the morphing has to be added.
            if (buffer.AllocateMorphing(0, 1) != 0)
                return 1;
            const auto target = RandomVectors(random, n, 1), targetNormals = RandomVectors(random, n, 0);
            buffer.SetMorphingTargetMesh(0, 0, n, target.data(), targetNormals.data(), nullptr, nullptr);
            const uint32_t t0 = 0;
            const float s = weight(random);
            buffer.SetMorphingApplication(0, &t0, &s, 1);
            // The range is never empty and ends within the mesh: with n = 10 and first = 7, nRange
            // is 1 to 3.
            const uint32_t first = random() % n, nRange = 1 + random() % (n - first);
            std::vector<K3DFloatVector4> rp(nRange), rn(nRange);
            // The other members are zeroed, and the two pointers name arrays of nRange vectors
            // that the call fills. Note that GetMeshInfoAt takes the count before the first
            // vertex.
            K3DVertexBufferInterface::MeshInfo info{};
            info.pvVertex = rp.data();
            info.pvNormal = rn.data();
            if (buffer.GetMeshInfoAt(info, 0, nRange, first, meshInfoApplyMorphing | meshInfoApplyBoneMatrices) != 0)
                return 1;
            Line range("range");
            range << (float)n << (float)B << (float)first << (float)nRange << s;
            range.Vectors(base.data(), n).Vectors(normals.data(), n).Vectors(target.data(), n);
            range.Vectors(targetNormals.data(), n).Floats(m9.data(), m9.size()).Floats(&translations[0].x, 3 * B);
            for (auto &r : dense)
                range.Floats(r.data(), n);
            range.Vectors(rp.data(), nRange).Vectors(rn.data(), nRange);
            std::fprintf(pFile, "%s\n", range.Text().c_str());
            ++nWritten;
        }

        // Each pass of the outer loop writes nine lines: two morphs, two skins, one range, three
        // completions and one pool. The default of 100 passes therefore gives 900 lines.
        for (int form = 0; form < 3; ++form, ++nWritten)
            if (!WriteCompletedArrays(pFile, random, form))
                return 1;
        if (!WritePooledMove(pFile, random))
            return 1;
        ++nWritten;
    }
    // Buffered output may fail only when it is flushed, so the result of fclose decides the exit
    // code too.
    return std::fclose(pFile) == 0 && nWritten > 0 ? 0 : 1;
}
