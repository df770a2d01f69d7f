// The records the spring-bone step works with: the model's motion for one
// step (K3DBoneStepContext), the collision world a bone tip is tested
// against (K3DBoneCollisionContext) and the sum of the contacts one sphere
// query found (K3DBoneContactSum).  The step itself is a bone-space
// operation (K3DModelBoneSpace::StepPhysics, k3d_bone_dynamics.cpp).
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DCollider;
struct K3DCollisionHitInfo;
struct K3DCollisionMeshRecord;

// The model's motion handed to one step (30 doubles).
struct K3DBoneStepContext
{
    K3DMatrix world{1, 1, 1};
    K3DVector worldPosition;
    K3DMatrix prevWorld{1, 1, 1};
    K3DVector prevWorldPosition;
    // Constant acceleration (gravity), units per second squared.
    K3DVector acceleration;
    // The velocity the tips relax toward.
    K3DVector ambientVelocity;
};

// The world a bone tip is tested against and how model space maps into it.
struct K3DBoneCollisionContext
{
    K3DCollider *collider = nullptr;
    // The classes (field B of a class word) the query accepts.
    uint32_t classMask = 0xffffffffu;
    K3DMatrix toCollision{1, 1, 1};
    K3DMatrix fromCollision{1, 1, 1};
    K3DVector translation;
};

// What the contact callback adds up over one sphere query.
struct K3DBoneContactSum
{
    uint32_t count = 0;
    // Each contact point pushed out along its normal by the radius.
    K3DFloatVector points{0, 0, 0};
    K3DFloatVector normals{0, 0, 0};
    float radius = 0;
};

} // namespace KovaraGL
