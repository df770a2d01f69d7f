// Helper of bone_space_peer_test.sh: builds seeded bone trees and inverse
// kinematics chains, runs the engine on them and writes inputs and results,
// one record a line: its name, then every value as the hexadecimal of its
// double's bits.
//   tree N                      a tree of N bones follows
//   bone: parent index (-1 for none), local matrix, position, offset,
//         handle; the engine's model matrix and position, accumulated and
//         accumulated rest position; an ancestor index (-1 for none), the
//         base matrix and position and the relative transform against that
//         ancestor; the dynamics state's parent matrix and position after
//         ResetDynamics of the top bone
//   box: parent matrix and position handed to the top bone, the box's
//        minimum and maximum
//   ik: kind (0 reachable, 1 out of reach, 2 top joint), then N, the
//       target, the effector offset, then the N bones after the solve
//       (parent index, local matrix, position, offset, handle); the last
//       bone is the effector
//   twist: target, matrix, axis, weight, the engine's result
//
//   bone_space_peer_dump OUT [TREES]
//
// Exit code 0 when the file was written, else 1.
#include "tests/threed_anim/support/bone_tree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using bone_test::BoneTree;
using bone_test::Random;
using KovaraGL::K3DModelBoneSpace;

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

Line &Bone(Line &line, const BoneTree &tree, size_t i)
{
    K3DModelBoneSpace *pBone = tree[i];
    return line << (double)tree.ParentIndex(i) << pBone->GetLocalMatrix() << pBone->GetLocalPosition()
                << pBone->GetPositionOffset() << pBone->GetHandle();
}

void WriteTree(FILE *f, Random &random, uint32_t depth)
{
    BoneTree tree;
    bone_test::BuildSeededTree(tree, random, depth);
    tree[0]->ResetDynamics();
    std::fprintf(f, "tree %u\n", (unsigned)tree.Size());
    for (size_t i = 0; i < tree.Size(); ++i)
    {
        K3DModelBoneSpace *pBone = tree[i];
        Line line("bone");
        Bone(line, tree, i);
        K3DMatrix m;
        K3DVector p, acc, rest;
        pBone->GetModelTransform(m, p);
        pBone->GetAccumulatedPosition(acc);
        pBone->GetAccumulatedRestPosition(rest);
        line << m << p << acc << rest;
        // A random ancestor: walk up a random number of levels.
        int ancestor = tree.ParentIndex(i);
        for (uint32_t up = random.Below(4); up > 0 && ancestor >= 0 && tree.ParentIndex(ancestor) >= 0; --up)
            ancestor = tree.ParentIndex(ancestor);
        const K3DMatrix base = random.ScaledRotation();
        const K3DVector basePos = random.Vector(3);
        K3DMatrix rm(1, 1, 1);
        K3DVector rp;
        if (ancestor >= 0)
            tree[ancestor]->GetRelativeTransform(rm, rp, base, basePos, pBone);
        line << (double)ancestor << base << basePos << rm << rp;
        line << pBone->GetDynamicsState().parentMatrix << pBone->GetDynamicsState().parentPosition;
        line.Write(f);
    }
    const K3DMatrix parent = random.ScaledRotation();
    const K3DVector parentPos = random.Vector(2);
    K3DVector vMin(1e300, 1e300, 1e300), vMax(-1e300, -1e300, -1e300);
    tree[0]->ExpandBoundingBox(vMin, vMax, parent, parentPos);
    Line box("box");
    (box << parent << parentPos << vMin << vMax).Write(f);
}

// A chain of n bones, top first, with random rotations, positions and
// handles toward the next joint.
void BuildChain(BoneTree &tree, Random &random, uint32_t n)
{
    K3DModelBoneSpace *pParent = nullptr;
    for (uint32_t i = 0; i < n; ++i)
    {
        K3DModelBoneSpace *pBone = tree.Add(pParent);
        pBone->SetLocalMatrix(random.Rotation());
        pBone->SetLocalPosition(i == 0 ? random.Vector(2) : random.Vector(1));
        pParent = pBone;
    }
    for (uint32_t i = 0; i + 1 < n; ++i)
        tree[i]->SetHandle(tree[i + 1]->GetLocalPosition());
    tree[n - 1]->SetHandle(random.Vector(0.5));
}

K3DVector Position(K3DModelBoneSpace *pBone)
{
    K3DMatrix m;
    K3DVector p;
    pBone->GetModelTransform(m, p);
    return p;
}

// A point at distance h from c in a random direction.
K3DVector Around(Random &random, const K3DVector &c, double h)
{
    K3DVector d = random.Vector(1);
    d.Normalize();
    return K3DVector(c.x + d.x * h, c.y + d.y * h, c.z + d.z * h);
}

void WriteIK(FILE *f, Random &random, int kind)
{
    BoneTree tree;
    const uint32_t n = kind == 1 ? 4 : kind == 2 ? 2 : 3;
    BuildChain(tree, random, n);
    K3DModelBoneSpace *pEffector = tree[n - 1];
    const K3DVector offset = kind == 0 ? random.Vector(0.5) : K3DVector();
    K3DVector target;
    uint32_t joints = 1;
    if (kind == 0)
    {
        // Between the folded and the stretched reach of the two joints.
        K3DMatrix m;
        K3DVector p;
        pEffector->GetModelTransform(m, p);
        K3DVector e;
        m.TransformVector(e, offset);
        e = K3DVector(e.x + p.x, e.y + p.y, e.z + p.z);
        const K3DVector up = Position(tree[0]), jp = Position(tree[1]);
        const double a1 = K3DVector(jp.x - up.x, jp.y - up.y, jp.z - up.z).Length();
        const double l = K3DVector(e.x - jp.x, e.y - jp.y, e.z - jp.z).Length();
        const double lo = std::fabs(a1 - l), hi = a1 + l;
        target = Around(random, up, lo + (hi - lo) * random.Uniform(0.1, 0.9));
    }
    else if (kind == 1)
    {
        target = Around(random, Position(tree[0]), 6 + random.Uniform(0, 4));
        joints = 2;
    }
    else
        target = Around(random, Position(tree[0]), random.Uniform(0.5, 3));
    pEffector->SolveIK(target, random.Rotation(), offset, joints, 1.0, random.Uniform(0, 1), 0.0);
    Line line("ik");
    line << (double)kind << (double)n << target << offset;
    for (size_t i = 0; i < tree.Size(); ++i)
        Bone(line, tree, i);
    line.Write(f);
}

void WriteTwist(FILE *f, Random &random)
{
    const K3DMatrix target = random.Rotation(), m = random.Rotation();
    const K3DVector axis = random.Vector(1);
    const double weight = random.Below(4) == 0 ? 1.0 : random.Uniform(0, 1.2);
    Line line("twist");
    (line << target << m << axis << weight << K3DModelBoneSpace::TwistToward(target, m, axis, weight)).Write(f);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const int trees = argc > 2 ? std::atoi(argv[2]) : 300;
    FILE *f = std::fopen(argv[1], "w");
    if (f == nullptr)
        return 1;
    Random random(193);
    for (int i = 0; i < trees; ++i)
        WriteTree(f, random, 1 + i % 12);
    for (int i = 0; i < trees; ++i)
        WriteIK(f, random, i % 3);
    for (int i = 0; i < trees; ++i)
        WriteTwist(f, random);
    return std::fclose(f) == 0 ? 0 : 1;
}
