// Helper of physics_peer_test.sh: steps a few one-ball scenes (free fall in
// a wind with a spin, a ball that never turns and one that does bouncing on
// the floor y = 0), resolves random head-on pairs, steps a chain and a net
// of cloth particles once, blends random vertex colours at random places of
// a triangle and turns random rotation matrices into quaternions, and writes
// one line a step, pair, particle, colour or rotation for physics_peer.py to
// recompute.
//
//   physics_peer_dump OUT
//
// Lines: "step SCENE N px py pz vx vy vz qw qx qy qz ax ay az spin" after
// each step; "pair mA mB eA eB nx ny nz vA(3) vB(3) vA'(3) vB'(3) rA rB" for
// the pairs; "cloth I p(3) v(3) q(4) level" for the chain; "netin I p(3)
// v(3) cooldown", then "net I p(3) v(3) q(4) level cooldown contact" for the
// net; "colour u v mul(3) add(3) colour colour2" for the blends; "rotation
// m(9, row by row) q(4)" for the rotations.  Exit code 0 when the file was
// written, else 1.
#include "tests/threed_scene/physics_test_support.h"
#include "threed/scene/k3d_cloth_simulator.h"
#include "threed/scene/k3d_collider.h"
#include "threed/scene/k3d_physics_scene.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

class Floor : public K3DPhysicsScene::Object
{
public:
    K3DPhysicsScene::Actor *GetActor() override { return nullptr; }
    void *GetOwner() override { return this; }
    K3DVector GetPosition() override { return K3DVector(0, 0, 0); }
    void SetPosition(const K3DVector &) override {}
    K3DFloatQuaternion GetOrientation() override { return K3DFloatQuaternion(1, 0, 0, 0); }
    void SetOrientation(const K3DFloatQuaternion &) override {}
};

void Scene(FILE *out, int nScene, K3DCollider *pFloor)
{
    K3DPhysicsScene::CollisionSphere sphere{0, 0, 0, 0.5f};
    K3DPhysicsScene::Material material;
    K3DPhysicsScene::Actor actor;
    actor.m_pMaterial = &material;
    actor.m_pSpheres = &sphere;
    actor.m_nSpheres = 1;
    K3DPhysicsScene scene;
    K3DPhysicsScene::Environment e;
    switch (nScene)
    {
    case 0: // free fall in a wind, turning
        e.vMediumVelocity = K3DFloatVector(1, 0, 0.5f);
        actor.m_vSpinAxis = K3DFloatVector(0.6f, 0, 0.8f);
        actor.m_fpSpinSpeed = 2;
        actor.m_vVelocity = K3DFloatVector(0, -3, 0);
        pFloor = nullptr;
        break;
    case 1: // a ball that never turns
        material.flags = K3DPhysicsScene::Material::flagNoRotation;
        actor.m_vPosition = K3DVector(0, -5, 0);
        actor.m_vVelocity = K3DFloatVector(1, 0, 0);
        break;
    default: // a turning ball
        actor.m_vPosition = K3DVector(0, -5, 0);
        actor.m_vVelocity = K3DFloatVector(1, 0, 0.5f);
        actor.m_vSpinAxis = K3DFloatVector(0, 0, 1);
        actor.m_fpSpinSpeed = 3;
        break;
    }
    scene.SetEnvironment(e);
    scene.AddObject(&actor);
    const float parameters[2] = {0.0001f, 0.001f};
    for (int i = 0; i < 300; ++i)
    {
        scene.Step(pFloor, parameters, 1.0f / 60);
        const K3DVector &p = actor.m_vPosition;
        const K3DFloatVector &v = actor.m_vVelocity;
        const K3DFloatQuaternion &q = actor.m_orientation;
        const K3DFloatVector &a = actor.m_vSpinAxis;
        std::fprintf(out, "step %d %d %.17g %.17g %.17g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n",
                     nScene, i, p.x, p.y, p.z, v.x, v.y, v.z, q.w, q.x, q.y, q.z, a.x, a.y, a.z, actor.m_fpSpinSpeed);
    }
}

void Pairs(FILE *out)
{
    std::mt19937 random(4711);
    std::uniform_real_distribution<float> mass(0.1f, 10), unit(-1, 1), share(0, 1);
    for (int i = 0; i < 1000; ++i)
    {
        K3DPhysicsScene::CollisionSphere sphere{0, 0, 0, 0.5f};
        K3DPhysicsScene::Material ma, mb;
        ma.weight = mass(random);
        mb.weight = mass(random);
        ma.elasticity = share(random);
        mb.elasticity = share(random);
        ma.flags = mb.flags = K3DPhysicsScene::Material::flagNoRotation;
        K3DFloatVector n(unit(random), unit(random), unit(random));
        n.Normalize();
        K3DPhysicsScene::Actor a, b;
        a.m_pMaterial = &ma;
        b.m_pMaterial = &mb;
        a.m_pSpheres = b.m_pSpheres = &sphere;
        a.m_nSpheres = b.m_nSpheres = 1;
        a.m_vVelocity = K3DFloatVector(unit(random) * 3, unit(random) * 3, unit(random) * 3);
        b.m_vVelocity = K3DFloatVector(unit(random) * 3, unit(random) * 3, unit(random) * 3);
        const K3DFloatVector va = a.m_vVelocity, vb = b.m_vVelocity;
        K3DPhysicsScene scene;
        a.CollideActors(scene, &b, K3DVector(0, 0, 0), n);
        std::fprintf(out,
                     "pair %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g "
                     "%.9g %.9g %.9g\n",
                     ma.weight, mb.weight, ma.elasticity, mb.elasticity, n.x, n.y, n.z, va.x, va.y, va.z, vb.x, vb.y,
                     vb.z, a.m_vVelocity.x, a.m_vVelocity.y, a.m_vVelocity.z, b.m_vVelocity.x, b.m_vVelocity.y,
                     b.m_vVelocity.z, ma.resistance, mb.resistance);
    }
}

// The model frame turned by 0.05 about y and moved by 0.02 along x in the
// step, under gravity in a moving medium.
K3DClothSimulator::Environment MovingFrame()
{
    K3DClothSimulator::Environment e;
    e.m1 = K3DFloatMatrix(1, 1, 1);
    e.t1 = K3DFloatVector(0, 0, 0);
    K3DMatrix frame;
    frame.RotateOnVectorOf(K3DVector(0, 1, 0), std::sin(0.05), std::cos(0.05));
    e.m2 = K3DFloatMatrix(frame);
    e.t2 = K3DFloatVector(0.02f, 0, 0);
    e.vGravity = K3DFloatVector(0, 9.8f, 0);
    e.vMediumVelocity = K3DFloatVector(0.5f, 0, 0);
    return e;
}

// Particle 0 pinned at p, turned by 0.1 about z.
K3DClothSimulator::Anchor TurnedAnchor(const K3DFloatVector &p)
{
    K3DClothSimulator::Anchor anchor;
    anchor.nIndex = 0;
    K3DMatrix turn;
    turn.RotateOnVectorOf(K3DVector(0, 0, 1), std::sin(0.1), std::cos(0.1));
    anchor.matrix = K3DFloatMatrix(turn);
    anchor.vPosition = p;
    return anchor;
}

// One step of a three-particle chain hanging from a moving, turning anchor
// in a moving frame: "cloth INDEX px py pz vx vy vz qw qx qy qz level".
void Chain(FILE *out)
{
    const K3DFloatVector points[3] = {K3DFloatVector(0, 0, 0), K3DFloatVector(0.1f, 0, 0),
                                      K3DFloatVector(0.2f, 0.05f, 0)};
    const uint32_t edges[4] = {0, 1, 1, 2};
    K3DClothSimulator cloth;
    cloth.Build(points, 3, edges, 2, nullptr);
    uint32_t n = 0;
    K3DClothSimulator::Particle *p = cloth.GetParticles(n);
    p[1].vVelocity = K3DFloatVector(0.3f, -0.2f, 0.1f);
    p[2].vVelocity = K3DFloatVector(-0.1f, 0.4f, 0.2f);
    const K3DClothSimulator::Anchor anchor = TurnedAnchor(K3DFloatVector(0.01f, 0, 0));
    cloth.Step(1.0 / 60, MovingFrame(), &anchor, 1, nullptr);
    for (uint32_t i = 0; i < n; ++i)
        std::fprintf(out, "cloth %u %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %u\n", i, p[i].vPosition.x,
                     p[i].vPosition.y, p[i].vPosition.z, p[i].vVelocity.x, p[i].vVelocity.y, p[i].vVelocity.z,
                     p[i].orientation.w, p[i].orientation.x, p[i].orientation.y, p[i].orientation.z, p[i].nLevel);
}

// One step of a 4 x 4 net over the floor y = 0: the two rows nearest the
// anchor lie within the contact radius of the floor, the other two above
// it; random velocities along the floor stretch and squeeze the edges, and
// two particles are still cooling down from an earlier contact.
void Net(FILE *out, K3DCollider *pFloor)
{
    const uint32_t side = 4, n = side * side;
    K3DFloatVector points[n];
    std::vector<uint32_t> edges;
    for (uint32_t j = 0; j < side; ++j)
        for (uint32_t i = 0; i < side; ++i)
        {
            const uint32_t k = j * side + i;
            points[k] = K3DFloatVector((float)i * 0.1f, j < 2 ? -0.0005f : -0.02f, (float)j * 0.1f);
            if (i > 0)
                edges.insert(edges.end(), {k - 1, k});
            if (j > 0)
                edges.insert(edges.end(), {k - side, k});
        }
    K3DClothSimulator cloth;
    cloth.Build(points, n, edges.data(), (uint32_t)edges.size() / 2, nullptr);
    uint32_t count = 0;
    K3DClothSimulator::Particle *p = cloth.GetParticles(count);
    std::mt19937 random(189);
    std::uniform_real_distribution<float> along(-3, 3);
    for (uint32_t i = 0; i < count; ++i)
        p[i].vVelocity = K3DFloatVector(along(random), 0, along(random));
    p[5].nCooldown = 2;
    p[10].nCooldown = 3;
    for (uint32_t i = 0; i < count; ++i)
        std::fprintf(out, "netin %u %.9g %.9g %.9g %.9g %.9g %.9g %d\n", i, p[i].vPosition.x, p[i].vPosition.y,
                     p[i].vPosition.z, p[i].vVelocity.x, p[i].vVelocity.y, p[i].vVelocity.z, p[i].nCooldown);
    const K3DClothSimulator::Anchor anchor = TurnedAnchor(K3DFloatVector(0.01f, -0.0005f, 0));
    cloth.Step(1.0 / 60, MovingFrame(), &anchor, 1, pFloor);
    std::vector<int> contact(count, 0);
    const auto &contacts = cloth.GetContacts();
    for (uint32_t i = 0; i < contacts.GetLength(); ++i)
        contact[contacts[i].pParticle->nIndex] = 1;
    for (uint32_t i = 0; i < count; ++i)
        std::fprintf(out, "net %u %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %u %d %d\n", i, p[i].vPosition.x,
                     p[i].vPosition.y, p[i].vPosition.z, p[i].vVelocity.x, p[i].vVelocity.y, p[i].vVelocity.z,
                     p[i].orientation.w, p[i].orientation.x, p[i].orientation.y, p[i].orientation.z, p[i].nLevel,
                     p[i].nCooldown, contact[i]);
}

// Vertex colours blended at random places (some outside the triangle, so
// that the weights are limited) of 1,000 triangles with random colours.
void Colours(FILE *out)
{
    const uint32_t n = 1000;
    std::mt19937 random(1891);
    std::uniform_real_distribution<float> place(-0.4f, 1.4f);
    std::vector<K3DFloatVector4> v;
    std::vector<Color3D> colours;
    std::vector<uint32_t> indices;
    for (uint32_t t = 0; t < n; ++t)
    {
        v.insert(v.end(), {K3DFloatVector4((float)t, 0, 0, 1), K3DFloatVector4((float)t + 1, 0, 0, 1),
                           K3DFloatVector4((float)t, 1, 0, 1)});
        for (int k = 0; k < 3; ++k)
        {
            const uint32_t mul = random(), add = random();
            colours.push_back(Color3D(mul, add));
            indices.push_back(3 * t + k);
        }
    }
    K3DCollision world;
    world.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, (uint32_t)indices.size(), (uint32_t)v.size(), v.data(),
                                  nullptr, nullptr, colours.data(), indices.data());
    K3DCollision::MeshCollision *r = world.GetMeshObject(0);
    for (uint32_t t = 0; t < n && r != nullptr; ++t)
    {
        K3DCollision::HitInfo hit;
        hit.pMeshObject = r;
        hit.nElement = t;
        hit.barycentric[0] = place(random);
        hit.barycentric[1] = place(random);
        if (hit.ComputeVertexColors() != 0)
            return;
        const Color3D *c = &colours[3 * t];
        std::fprintf(out, "colour %.9g %.9g %u %u %u %u %u %u %u %u\n", hit.barycentric[0], hit.barycentric[1],
                     c[0].rgbMul, c[1].rgbMul, c[2].rgbMul, c[0].rgbAdd, c[1].rgbAdd, c[2].rgbAdd, hit.rgbColor,
                     hit.rgbColor2);
    }
}

// The cloth's quaternion of 10,000 random rotations and of rotations within
// 1e-6 of a half turn about each axis.
void Rotations(FILE *out)
{
    const std::vector<K3DFloatQuaternion> cases =
        physics_test::RotationCases(18910, {0.0, 1e-7, -1e-7, 5e-7, -5e-7, 1e-6, -1e-6});
    for (const K3DFloatQuaternion &q : cases)
    {
        K3DFloatMatrix m(1, 1, 1);
        q.ToMatrix(m);
        const K3DFloatQuaternion r = K3DClothSimulator::QuaternionFromRotation(m);
        std::fprintf(out, "rotation %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", m.m00, m.m01,
                     m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22, r.w, r.x, r.y, r.z);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr)
        return 1;
    Floor floor;
    K3DCollision world;
    world.SetOwner(&floor);
    world.SetAttributeBits(0x41);
    const float s = 1000;
    const K3DFloatVector4 v[4] = {K3DFloatVector4(-s, 0, -s, 1), K3DFloatVector4(s, 0, -s, 1),
                                  K3DFloatVector4(s, 0, s, 1), K3DFloatVector4(-s, 0, s, 1)};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    world.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 6, 4, v, nullptr, nullptr, nullptr, indices);
    for (int k = 0; k < 3; ++k)
        Scene(out, k, &world);
    Pairs(out);
    Chain(out);
    Net(out, &world);
    Colours(out);
    Rotations(out);
    return std::fclose(out) == 0 ? 0 : 1;
}
