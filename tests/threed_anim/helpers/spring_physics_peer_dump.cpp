// Helper of spring_physics_peer_test.sh: builds seeded chains of physics
// bones, steps them with the engine's spring-bone physics (no collision)
// and writes inputs and every state, one record a line: its name, then
// every value as the hexadecimal of its double's bits.
//   chain N DT STEPS            a chain of N bones follows, stepped STEPS
//                               times with the time step DT
//   bone: local matrix, local position, handle, then the material's ten
//         reals (attenuation, shrinkable, elasticity, min_stretch,
//         max_stretch, hardness, effect, limited_angle, collision_radius,
//         frictional_resistance)
//   step: the context (world matrix and position, previous world matrix
//         and position, acceleration, ambient velocity), then for each bone
//         its current handle, velocity, inertia, previous inertia, parent
//         matrix, parent position and local matrix after the step
//
//   spring_physics_peer_dump OUT [CHAINS]
//
// Exit code 0 when the file was written, else 1.
#include "tests/threed_anim/support/bone_tree.h"
#include "tests/threed_anim/support/physics_chain.h"
#include "threed/anim/k3d_bone_dynamics.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using bone_test::Random;
using namespace KovaraGL;

class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    Line &operator<<(double d)
    {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        char hex[24];
        std::snprintf(hex, sizeof hex, " %016llx", static_cast<unsigned long long>(u));
        m_text += hex;
        return *this;
    }
    Line &operator<<(const K3DVector &v) { return *this << v.x << v.y << v.z; }
    Line &operator<<(const K3DMatrix &m)
    {
        return *this << m.m00 << m.m01 << m.m02 << m.m10 << m.m11 << m.m12 << m.m20 << m.m21 << m.m22;
    }
    void Write(FILE *f) const { std::fprintf(f, "%s\n", m_text.c_str()); }

private:
    std::string m_text;
};

K3DMatrix TurnY(double a)
{
    return K3DMatrix(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
}

void WriteChain(FILE *f, Random &random, uint32_t n, double dt, uint32_t steps)
{
    K3DModelBuffer model;
    K3DBonePhysMaterial phys;
    auto bones = physics_test::AddChain(model, L"b", n, K3DVector(), K3DVector(0, -1, 0), phys);
    std::fprintf(
        f, "chain %u %016llx %u\n", n,
        [&] {
            uint64_t u;
            std::memcpy(&u, &dt, 8);
            return static_cast<unsigned long long>(u);
        }(),
        steps);
    for (auto *pBone : bones)
    {
        pBone->SetLocalMatrix(random.Rotation());
        pBone->SetLocalPosition(random.Vector(1.0));
        K3DVector h = random.Vector(1.0);
        if (h.Absolute() < 0.2)
            h = K3DVector(0, -1, 0);
        pBone->SetHandle(h);
        K3DBonePhysMaterial m(random.Uniform(0.1, 0.99), random.Uniform(0.05, 1), random.Uniform(0.05, 1),
                              random.Uniform(0.5, 1), random.Uniform(1, 1.5), random.Uniform(-0.2, 1.3),
                              random.Uniform(0, 1), random.Below(3) == 0 ? 0.0 : random.Uniform(20, 170), 0.01,
                              random.Uniform(0, 1));
        pBone->SetPhysMaterial(m);
        (Line("bone") << pBone->GetLocalMatrix() << pBone->GetLocalPosition() << h << m.attenuation << m.shrinkable
                      << m.elasticity << m.min_stretch << m.max_stretch << m.hardness << m.effect << m.limited_angle
                      << m.collision_radius << m.frictional_resistance)
            .Write(f);
    }
    model.GetBoneRoot().ResetDynamics();
    const double swing = random.Uniform(0, 1.5), speed = random.Uniform(0.5, 4);
    const K3DVector travel = random.Vector(3), gravity(random.Uniform(-2, 2), -9.8, random.Uniform(-2, 2));
    const K3DVector ambient = random.Vector(1);
    K3DBoneStepContext ctx;
    ctx.world = TurnY(0);
    for (uint32_t s = 0; s < steps; ++s)
    {
        const double t = (s + 1) * dt;
        ctx.prevWorld = ctx.world;
        ctx.prevWorldPosition = ctx.worldPosition;
        ctx.world = TurnY(swing * std::sin(speed * t));
        ctx.worldPosition = K3DVector(travel.x * std::sin(speed * t), travel.y * t, travel.z * std::cos(speed * t));
        ctx.acceleration = gravity;
        ctx.ambientVelocity = ambient;
        model.GetBoneRoot().StepPhysicsRoot(ctx, nullptr, dt);
        Line line("step");
        line << ctx.world << ctx.worldPosition << ctx.prevWorld << ctx.prevWorldPosition << ctx.acceleration
             << ctx.ambientVelocity;
        for (auto *pBone : bones)
        {
            const K3DBoneDynamicsState &st = pBone->GetDynamicsState();
            line << st.currentHandle << st.velocity << st.inertia << st.prevInertia << st.parentMatrix
                 << st.parentPosition << pBone->GetLocalMatrix();
        }
        line.Write(f);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const int chains = argc > 2 ? std::atoi(argv[2]) : 200;
    FILE *f = std::fopen(argv[1], "w");
    if (f == nullptr)
        return 1;
    Random random(211);
    const double steps[] = {0.1, 1.0 / 60, 0.01};
    for (int i = 0; i < chains; ++i)
        for (double dt : steps)
            WriteChain(f, random, 1 + i % 6, dt, 120);
    return std::fclose(f) == 0 ? 0 : 1;
}
