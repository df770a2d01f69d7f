// The collision world's mesh intake: any counts, positions (non-finite ones
// included) and indices go through AddIndexedPrimitiveList, AddCapsuleChain
// and MeshObject::Build/Update, then through every query.  Nothing crashes,
// refusals answer 1 and the tree stays valid.
#include "fuzz_harness.h"

#include "threed/scene/k3d_collision.h"

#include <cstring>
#include <vector>

using namespace KovaraGL;

namespace {

// Little-endian fields from the front of the input; past its end, zeros.
class FieldReader
{
public:
    // Holds a reference, not a copy, so the input has to outlive the reader.
    explicit FieldReader(const Fuzz::Bytes &input) : m_input(input) {}
    uint8_t Byte() { return m_nAt < m_input.size() ? m_input[m_nAt++] : 0; }
    float Float()
    {
        // Built by shifts, so the result does not depend on the machine's byte order: the bytes 00
        // 00 80 3E give 0x3E800000, which is 0.25. No bit pattern is turned away, so infinities
        // and NaNs get through.
        uint32_t n = 0;
        for (int k = 0; k < 4; ++k)
            n |= (uint32_t)Byte() << (8 * k);
        float f;
        std::memcpy(&f, &n, 4);
        return f;
    }

private:
    const Fuzz::Bytes &m_input;
    size_t m_nAt = 0;
};

Fuzz::Bytes SeedBytes()
{
    Fuzz::Bytes b;
    // The inverse of FieldReader::Float, low byte first; the two have to change together, or the
    // seed no longer decodes to a square.
    const auto put = [&](float f) {
        uint32_t n;
        std::memcpy(&n, &f, 4);
        for (int k = 0; k < 4; ++k)
            b.push_back((uint8_t)(n >> (8 * k)));
    };
    // Two triangles over four vertices of a unit square, radius 0.25.
    b.push_back(2);
    b.push_back(4);
    const float square[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (const auto &v : square)
        for (float f : v)
            put(f);
    for (uint8_t k : {0, 1, 2, 0, 2, 3})
        b.push_back(k);
    put(0.25f);
    for (float f : {0.5f, 0.5f, 0.1f, 0.5f, 0.5f, -1.0f})
        put(f);
    // 84 bytes in the order Read takes them: 2 counts, 48 for twelve coordinates, 6 indices, 4 for
    // the radius and 24 for the last six floats.
    return b;
}

class CollisionMeshReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "collision meshes"; }
    uint32_t SeedNumber() const override { return 0xC011; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { seeds.push_back(Fuzz::MakeSeed("square", SeedBytes())); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        FieldReader in(input);
        // Declarators are initialised left to right, so the first byte counts triangles and the
        // second vertices. One byte each keeps a run to at most 255 triangles (765 indices) and
        // 255 vertices.
        const uint32_t n = in.Byte(), v = in.Byte();
        std::vector<K3DFloatVector4> positions(v);
        std::vector<K3DFloatVector> points(v);
        for (uint32_t i = 0; i < v; ++i) {
            const float x = in.Float(), y = in.Float(), z = in.Float();
            positions[i] = K3DFloatVector4(x, y, z, 1);
            points[i] = K3DFloatVector(x, y, z);
        }
        std::vector<uint32_t> indices(3 * n);
        bool bInRange = true;
        // The &= does not short-circuit, so every index byte is consumed even after a bad one and
        // the radius keeps its place in the input. With no vertices any index is out of range;
        // with no triangles the flag stays true.
        for (uint32_t &k : indices)
            bInRange &= (k = in.Byte()) < v;
        const float radius = in.Float();
        const K3DVector p(in.Float(), in.Float(), in.Float()), e(in.Float(), in.Float(), in.Float());

        K3DCollision world;
        const int32_t nList = world.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 3 * n, v, positions.data(),
                                                            nullptr, nullptr, nullptr, indices.data());
        const int32_t nStrip = world.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangleStrip, v, v, positions.data(),
                                                             nullptr, nullptr, nullptr, nullptr);
        const int32_t nChain = world.AddCapsuleChain(points.data(), v, radius);
        check.Expect(nList == 0 || nList == 1, "a list answered neither 0 nor 1");
        check.Expect(nStrip == 0 || nStrip == 1, "a strip answered neither 0 nor 1");
        check.Expect(nChain == 0 || nChain == 1, "a chain answered neither 0 nor 1");
        // A list without vertices records nothing and answers 0.
        check.Expect(nList == 1 || bInRange || v == 0, "an index past the vertices was taken");
        K3DCollision::MeshObject mesh;
        const int32_t nBuild = mesh.Build(n, v, positions.data(), indices.data());
        // Stricter than the list check above: the build has to refuse exactly when an index is out
        // of range. Triangles without vertices must answer 1 here, though the list may answer 0
        // for them.
        check.Expect(nBuild == (bInRange ? 0 : 1), "the mesh object's build answered wrongly");
        // A second build replaces the first.
        check.Expect(mesh.Build(n, v, positions.data(), indices.data()) == nBuild, "a second build answered wrongly");
        const int32_t nUpdate = mesh.Update(n, v, positions.data(), indices.data());
        check.Expect(nUpdate == nBuild, "the mesh object's update answered wrongly");
        if (nBuild == 0)
            world.AddMeshObject(&mesh, nullptr, 1);
        check.Expect(world.ValidateTree(), "the tree is not valid");
        // The casts give both elements one type, which a braced list in a range-for needs. A mesh
        // whose build was refused is not in the world but is still queried here on its own.
        for (K3DCollider *pCollider : {static_cast<K3DCollider *>(&world), static_cast<K3DCollider *>(&mesh)}) {
            K3DCollision::HitInfo a, b, c;
            pCollider->HitTestPoint(p, radius, a);
            pCollider->HitTestSphere(p, radius, b);
            pCollider->HitTestSweptSphere(p, e, radius, c);
        }
        // Changed input may rightly be refused, so full acceptance is asked only of an intact
        // seed. The sphere below sits 0.1 from the square's plane with radius 0.25, so it has to
        // touch.
        if (check.Intact()) {
            check.Expect(nList == 0 && nStrip == 0 && nChain == 0 && nBuild == 0, "the seed was refused");
            K3DCollision::HitInfo hit;
            check.Expect(world.HitTestSphere(K3DVector(0.5, 0.5, 0.1), 0.25f, hit), "the seed's square was missed");
        }
    }
};

Fuzz::Registration<CollisionMeshReader> s_collisionMeshes;

} // namespace
