// The spring-bone simulation's state of a bone space and its restart.
#include "threed/anim/k3d_bone_walk.h"
#include "threed/anim/k3d_model_bone_space.h"

namespace KovaraGL {

void K3DModelBoneSpace::ResetDynamics()
{
    // Each bone holds its parent bone's model frame, the frame a step hands
    // it; the top bone of the walk starts from its parent's (identity and
    // zero above the bone root, as the step hands the root).
    K3DBoneFrame top;
    GetParentModelTransform(top.m, top.p);
    k3dWalkBones(this, top, [](K3DModelBoneSpace *pBone, const K3DBoneFrame &frame) {
        K3DBoneDynamicsState &s = pBone->m_dynamics;
        s.currentHandle = pBone->m_vHandle;
        s.velocity = K3DVector();
        s.prevInertia = K3DVector();
        s.inertia = K3DVector();
        s.parentMatrix = frame.m;
        s.parentPosition = frame.p;
        s.contactHold = 0;
        s.contactNormal = K3DVector();
        K3DBoneFrame own;
        own.m = frame.m * pBone->m_matLocal;
        const K3DVector rest(pBone->m_vLocal.x + pBone->m_vOffset.x, pBone->m_vLocal.y + pBone->m_vOffset.y,
                             pBone->m_vLocal.z + pBone->m_vOffset.z);
        frame.m.TransformVector(own.p, rest);
        own.p = K3DVector(own.p.x + frame.p.x, own.p.y + frame.p.y, own.p.z + frame.p.z);
        return own;
    });
}

} // namespace KovaraGL
