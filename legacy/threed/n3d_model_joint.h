// Joints of the previous generation's 3D layer.
//
// N3DModelJoint places polygon models: a local rotation and translation
// (doubles), the attached models (not owned), owned child joints and the
// global transform that results from the parents, with single-precision
// copies for the vertex kernels.  Points map to M v + t.
//
// N3DViewPointJoint is the camera: its local transform is built from a view
// point, a viewing direction and a roll angle, mapping the direction onto
// +z.  N3DViewAngleCurve swings a camera between two settings around the
// target rather than along a straight line.
//
// Angles are degrees, converted with the factor 0.01745329251993889.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

class N3DPolygonModel;

constexpr double N3D_DEGREE = 0.01745329251993889;

class NSL_EXPORT N3DModelJoint : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(N3DModelJoint)

public:
    N3DModelJoint();
    explicit N3DModelJoint(N3DPolygonModel *pModel);
    virtual ~N3DModelJoint();
    N3DModelJoint(const N3DModelJoint &) = delete;
    N3DModelJoint &operator=(const N3DModelJoint &) = delete;

    // A new default joint of the base class.
    virtual N3DModelJoint *CreateInstance();
    // Global := local; the single-precision copies refreshed.
    virtual void UpdateGlobal();
    // M := Mp M and t := Mp t + tp with the parent's global transform.
    virtual void ApplyParent(const N3DModelJoint *pParent);
    // Current vertices := F rest + f, current normals := F rest normals.
    virtual void TransformModel(N3DPolygonModel *pModel);

    // Takes the joint as a child (this joint owns it from then on): 0.  A
    // joint that already has a parent, this joint itself or one of its
    // ancestors is refused with 1 and stays where it is.
    int32_t AddChild(N3DModelJoint *pJoint);
    void AttachModel(N3DPolygonModel *pModel);
    // No models, no children.
    void Clear();
    // The source's models and child structure (new joints of each child's
    // class; transforms not copied).  The copy is built before this joint
    // is cleared, so the source may be this joint or one of its
    // descendants.
    void CopyStructure(const N3DModelJoint *pSource);
    void RotateX(double rDegrees);
    void RotateY(double rDegrees);
    void RotateZ(double rDegrees);
    void TransformPoint(K3DFloatVector *pVector) const;
    void TransformDirection(K3DFloatVector *pVector) const;
    K3DMatrix *GetLocalMatrix() { return &m_matLocal; }
    K3DVector *GetLocalTranslation() { return &m_vLocal; }
    N3DModelJoint *GetParent() const { return m_pParent; }

    N3DModelJoint *m_pParent;
    K3DMatrix m_matGlobal;
    K3DFloatMatrix m_fmatGlobal;
    K3DVector m_vGlobal;
    K3DFloatVector m_fvGlobal;
    NPtrObjArray<N3DPolygonModel> m_ptrModels;
    NObjArray<N3DModelJoint> m_children;
    K3DMatrix m_matLocal;
    K3DVector m_vLocal;

protected:
    void RefreshCopies();
};

class NSL_EXPORT N3DViewPointJoint : public N3DModelJoint
{
    NSL_DECLARE_RUNTIME_CLASS(N3DViewPointJoint)

public:
    N3DViewPointJoint();

    // Rebuilds the local transform from roll, direction and view point,
    // then global := local.
    void UpdateGlobal() override;
    void SetViewPoint(const K3DVector &vPoint) { m_vViewPoint = vPoint; }
    void SetDirection(const K3DVector &vDirection) { m_vDirection = vDirection; }
    void SetRoll(double rDegrees) { m_rRoll = rDegrees; }
    // Stores the target and sets the direction to target - view point.
    void SetTarget(const K3DVector &vTarget);

    K3DVector m_vDirection;
    K3DVector m_vViewPoint;
    K3DVector m_vTarget;
    double m_rRoll;
};

// M := M R turning the direction d onto +z (steps skipped for lengths not
// above 1e-32).
NSL_EXPORT void N3DTurnMatrixToward(K3DMatrix &m, const K3DVector &d);

class NSL_EXPORT N3DViewAngleCurve : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(N3DViewAngleCurve)

public:
    enum : uint32_t
    {
        // The view point moves on the straight line between the ends.
        evaluateStraightViewPoint = 0x1,
    };

    N3DViewAngleCurve();

    // Index 0 the start, 1 the end.
    void SetPoint(int32_t iIndex, const K3DFloatVector &vViewPoint, const K3DFloatVector &vTarget, double rRoll);
    void Evaluate(double t, K3DFloatVector *pViewPoint, K3DFloatVector *pDirection, double *pRoll,
                  uint32_t nFlags) const;
    // Evaluates and sets the joint's view point, direction and roll, then
    // its UpdateGlobal.
    void ApplyTo(double t, N3DViewPointJoint *pJoint, uint32_t nFlags) const;

    K3DFloatVector m_vTarget[2];
    K3DFloatVector m_vViewPoint[2];
    double m_rRoll[2];
};
