// Bone trees for the bone space tests and the bone space peer: bones owned
// by the tree (children deleted before their parents), seeded trees with
// random scaled local matrices, positions, offsets and handles.
#pragma once

#include "threed/anim/k3d_model_bone_space.h"
#include "threed/math/k3d_quaternion.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace bone_test {

using KovaraGL::K3DModelBoneSpace;

class BoneTree
{
public:
    BoneTree() = default;
    BoneTree(const BoneTree &) = delete;
    BoneTree &operator=(const BoneTree &) = delete;
    ~BoneTree()
    {
        while (!m_bones.empty())
            m_bones.pop_back();
    }

    // A new bone, linked under pParent when given.
    K3DModelBoneSpace *Add(K3DModelBoneSpace *pParent = nullptr)
    {
        m_bones.emplace_back(new K3DModelBoneSpace);
        K3DModelBoneSpace *pBone = m_bones.back().get();
        if (pParent != nullptr)
            pParent->AddSpace(pBone);
        return pBone;
    }
    // Index of a bone's parent in the tree, -1 for a top bone.
    int ParentIndex(size_t i) const
    {
        const K3DModelBoneSpace *pParent = m_bones[i]->GetParentBone();
        for (size_t j = 0; j < m_bones.size(); ++j)
            if (m_bones[j].get() == pParent)
                return (int)j;
        return -1;
    }
    K3DModelBoneSpace *operator[](size_t i) const { return m_bones[i].get(); }
    size_t Size() const { return m_bones.size(); }

private:
    std::vector<std::unique_ptr<K3DModelBoneSpace>> m_bones;
};

class Random
{
public:
    explicit Random(uint32_t seed) : m_engine(seed) {}
    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_engine); }
    uint32_t Below(uint32_t n) { return (uint32_t)(m_engine() % n); }
    K3DVector Vector(double r) { return K3DVector(Uniform(-r, r), Uniform(-r, r), Uniform(-r, r)); }
    K3DMatrix Rotation()
    {
        K3DQuaternion q(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1));
        q.Normalize();
        K3DMatrix r;
        q.ToMatrix(r);
        return r;
    }
    // A rotation scaled per axis by 0.5 to 2.
    K3DMatrix ScaledRotation()
    {
        K3DMatrix m = Rotation();
        m.MagnifyByVector(K3DVector(Uniform(0.5, 2), Uniform(0.5, 2), Uniform(0.5, 2)));
        return m;
    }

private:
    std::mt19937 m_engine;
};

// A tree whose deepest chain has `depth` bones, with a few side branches;
// every bone has a random local matrix (with scale), position, offset and
// handle.
inline void BuildSeededTree(BoneTree &tree, Random &random, uint32_t depth)
{
    K3DModelBoneSpace *pParent = nullptr;
    for (uint32_t level = 0; level < depth; ++level)
        pParent = tree.Add(pParent);
    const uint32_t extra = random.Below(depth + 1);
    for (uint32_t i = 0; i < extra; ++i)
        tree.Add(tree[random.Below((uint32_t)tree.Size())]);
    for (size_t i = 0; i < tree.Size(); ++i)
    {
        tree[i]->SetLocalMatrix(random.ScaledRotation());
        tree[i]->SetLocalPosition(random.Vector(2));
        tree[i]->SetPositionOffset(random.Vector(0.5));
        tree[i]->SetHandle(random.Vector(1));
    }
}

} // namespace bone_test
