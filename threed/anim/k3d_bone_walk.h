// The walks over a tree of bone spaces, without recursion: a chain of bones
// from a file may be tens of thousands deep, far more than the thread's
// stack holds frames for.
#pragma once

#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_bone_space.h"

namespace KovaraGL {

// Child i of a space when it is a bone space, else null.
inline K3DModelBoneSpace *k3dChildBone(const K3DSceneSpace *pSpace, uint32_t index)
{
    return KSystem::TypedCast<K3DModelBoneSpace>(pSpace->GetSpaceAt(index));
}

// Depth first from pRoot, parent before children and children in list
// order (spaces that are not bone spaces are left out with their subtrees):
// visit(bone, frame) answers the frame handed to the bone's children.  A
// subtree whose stack entry cannot be had is not visited; nothing in the
// walks allocates besides the stack, so that only happens when the process
// is out of memory.
template <class Frame, class Visit> void k3dWalkBones(K3DModelBoneSpace *pRoot, const Frame &rootFrame, Visit visit)
{
    struct Entry
    {
        K3DModelBoneSpace *pBone;
        Frame frame;
    };
    KSystem::KArray<Entry> stack;
    if (pRoot == nullptr || stack.Add(Entry{pRoot, rootFrame}) < 0)
        return;
    while (stack.GetLength() != 0)
    {
        const Entry entry = stack[stack.GetLength() - 1];
        stack.Resize(stack.GetLength() - 1);
        const Frame childFrame = visit(entry.pBone, entry.frame);
        for (uint32_t i = entry.pBone->GetSpaceCount(); i-- > 0;)
        {
            K3DModelBoneSpace *pChild = k3dChildBone(entry.pBone, i);
            if (pChild != nullptr)
                stack.Add(Entry{pChild, childFrame});
        }
    }
}

// A walk that hands nothing down.
struct K3DNoBoneFrame
{};

template <class Visit> void k3dWalkBones(K3DModelBoneSpace *pRoot, Visit visit)
{
    k3dWalkBones(pRoot, K3DNoBoneFrame{}, [&](K3DModelBoneSpace *pBone, K3DNoBoneFrame frame) {
        visit(pBone);
        return frame;
    });
}

// A bone's model-space frame (matrix and position).
struct K3DBoneFrame
{
    K3DMatrix m{1, 1, 1};
    K3DVector p;
};

} // namespace KovaraGL
