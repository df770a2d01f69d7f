// Model joints, the view-point joint and view-angle curves.
#include "legacy/threed/n3d_model_joint.h"

#include "kernels/ngl_vector_math.h"
#include "legacy/threed/n3d_math.h"
#include "legacy/threed/n3d_polygon_model.h"

#include <cmath>
#include <vector>

// Places models in space through a tree of joints and moves a view point along a curve. Each joint
// has a local and a global matrix and translation in double precision, plus single-precision
// copies of the global pair that the transform methods read. UpdateGlobal restarts the global pair
// from the local one and ApplyParent then puts the parent's in front, so parents must be finished
// before their children. The view-point joint derives its local pair from position, direction and
// roll, which the curve can supply through ApplyTo.
NSL_IMPLEMENT_RUNTIME_CLASS(N3DModelJoint, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(N3DViewPointJoint, N3DModelJoint, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(N3DViewAngleCurve, NSLObject)

namespace {

const K3DMatrix kIdentity(1.0, 1.0, 1.0);

// Rotation of two columns of every row, reading the old values:
// a := a c - b s, b := a s + b c.
void TurnColumns(K3DMatrix &m, int a, int b, double s, double c)
{
    // Indexing from the first element requires the three values of a row to lie next to each
    // other.
    double *rows[3] = {&m.m00, &m.m10, &m.m20};
    for (double *row : rows)
    {
        const double va = row[a], vb = row[b];
        row[a] = va * c - vb * s;
        row[b] = va * s + vb * c;
    }
}

} // namespace

// Multiplies turns onto the right of m so that d is first brought onto the z axis and only then
// meets the old m. For d = (3, 0, 4), h and l are both 5, the second turn uses sine -0.6 and
// cosine 0.8, and d arrives at (0, 0, 5). A vertical d skips the second turn, and a zero d leaves
// m unchanged.
void N3DTurnMatrixToward(K3DMatrix &m, const K3DVector &d)
{
    const double h = std::sqrt(d.x * d.x + d.z * d.z);
    const double l = std::sqrt(d.y * d.y + h * h);
    if (l > 1e-32)
        TurnColumns(m, 1, 2, -d.y / l, h / l);
    if (h > 1e-32)
        TurnColumns(m, 0, 2, -d.x / h, d.z / h);
}

N3DModelJoint::N3DModelJoint() : m_pParent(nullptr), m_matGlobal(kIdentity), m_matLocal(kIdentity)
{
    RefreshCopies();
}

N3DModelJoint::N3DModelJoint(N3DPolygonModel *pModel) : N3DModelJoint()
{
    AttachModel(pModel);
}

N3DModelJoint::~N3DModelJoint()
{
    Clear();
}

N3DModelJoint *N3DModelJoint::CreateInstance()
{
    return new N3DModelJoint;
}

// Has to follow every change of the global pair, or points and models would be transformed with
// the old position.
void N3DModelJoint::RefreshCopies()
{
    m_fmatGlobal = K3DFloatMatrix(m_matGlobal);
    m_fvGlobal = K3DFloatVector(float(m_vGlobal.x), float(m_vGlobal.y), float(m_vGlobal.z));
}

// Discards whatever parent was applied before, which is why ApplyParent has to be called again
// after it.
void N3DModelJoint::UpdateGlobal()
{
    m_matGlobal = m_matLocal;
    m_vGlobal = m_vLocal;
    RefreshCopies();
}

// The matrix becomes P M and the translation P t + tp. If the parent turns a quarter about z and
// moves by (5, 0, 0), a child at (1, 0, 0) ends at (5, 1, 0). Each call adds the parent once more,
// so call it once per UpdateGlobal.
void N3DModelJoint::ApplyParent(const N3DModelJoint *pParent)
{
    if (pParent == nullptr)
        return;
    const K3DMatrix &P = pParent->m_matGlobal;
    const K3DMatrix M = m_matGlobal;
    const K3DVector t = m_vGlobal;
    const double p[3][3] = {{P.m00, P.m01, P.m02}, {P.m10, P.m11, P.m12}, {P.m20, P.m21, P.m22}};
    const double a[3][3] = {{M.m00, M.m01, M.m02}, {M.m10, M.m11, M.m12}, {M.m20, M.m21, M.m22}};
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = p[i][0] * a[0][j] + p[i][1] * a[1][j] + p[i][2] * a[2][j];
    m_matGlobal = K3DMatrix(r[0][0], r[0][1], r[0][2], r[1][0], r[1][1], r[1][2], r[2][0], r[2][1], r[2][2]);
    const K3DVector &tp = pParent->m_vGlobal;
    m_vGlobal = K3DVector(p[0][0] * t.x + p[0][1] * t.y + p[0][2] * t.z + tp.x,
                          p[1][0] * t.x + p[1][1] * t.y + p[1][2] * t.z + tp.y,
                          p[2][0] * t.x + p[2][1] * t.y + p[2][2] * t.z + tp.z);
    RefreshCopies();
}

void N3DModelJoint::TransformModel(N3DPolygonModel *pModel)
{
    if (pModel != nullptr)
        pModel->TransformFromRest(&m_fmatGlobal.m00, &m_fvGlobal.x);
}

int32_t N3DModelJoint::AddChild(N3DModelJoint *pJoint)
{
    // A joint has at most one parent; to move it, it must first be released from the old one.
    if (pJoint == nullptr || pJoint->m_pParent != nullptr)
        return 1;
    // A joint under itself or its own descendant makes the tree a cycle.
    for (const N3DModelJoint *p = this; p != nullptr; p = p->m_pParent)
        if (p == pJoint)
            return 1;
    // The parent link is set only after the list has accepted the joint, so a failure leaves the
    // joint free.
    if (m_children.Add(pJoint) < 0)
        return 1;
    pJoint->m_pParent = this;
    return 0;
}

void N3DModelJoint::AttachModel(N3DPolygonModel *pModel)
{
    m_ptrModels.Add(pModel);
}

void N3DModelJoint::Clear()
{
    m_ptrModels.RemoveAll();
    // Children lose their parent link before the list is emptied, so they keep no pointer to this
    // joint and AddChild will accept them elsewhere.
    for (uint32_t i = 0; i < m_children.GetSize(); ++i)
        if (m_children.GetAt(i) != nullptr)
            m_children.GetAt(i)->m_pParent = nullptr;
    m_children.RemoveAll();
}

// Copies the tree's shape, not its pose: each child is made anew by CreateInstance and filled
// recursively, the model pointers are shared with the source, and no matrices are carried over. A
// null source just empties this joint.
void N3DModelJoint::CopyStructure(const N3DModelJoint *pSource)
{
    if (pSource == nullptr)
    {
        Clear();
        return;
    }
    std::vector<N3DPolygonModel *> models;
    for (uint32_t i = 0; i < pSource->m_ptrModels.GetSize(); ++i)
        models.push_back(pSource->m_ptrModels.GetAt(i));
    std::vector<N3DModelJoint *> children;
    for (uint32_t i = 0; i < pSource->m_children.GetSize(); ++i)
    {
        N3DModelJoint *pChild = pSource->m_children.GetAt(i);
        if (pChild == nullptr)
            continue;
        N3DModelJoint *pCopy = pChild->CreateInstance();
        if (pCopy == nullptr)
            continue;
        pCopy->CopyStructure(pChild);
        children.push_back(pCopy);
    }
    // The source may be this joint or lie below it: Clear only now.
    Clear();
    for (N3DPolygonModel *pModel : models)
        m_ptrModels.Add(pModel);
    // A copy that AddChild refuses has no other holder, so it is deleted here.
    for (N3DModelJoint *pCopy : children)
        if (AddChild(pCopy) != 0)
            delete pCopy;
}

// Like the other two rotations, this multiplies the local matrix on the right, so the new turn
// acts before the earlier ones, and the global pair changes only at the next UpdateGlobal. From
// the identity, 90 degrees takes (0, 1, 0) to (0, 0, -1).
void N3DModelJoint::RotateX(double rDegrees)
{
    const double a = rDegrees * N3D_DEGREE;
    TurnColumns(m_matLocal, 1, 2, std::sin(a), std::cos(a));
}

// From the identity, 90 degrees takes (0, 0, 1) to (1, 0, 0).
void N3DModelJoint::RotateY(double rDegrees)
{
    const double a = rDegrees * N3D_DEGREE;
    TurnColumns(m_matLocal, 0, 2, std::sin(a), std::cos(a));
}

void N3DModelJoint::RotateZ(double rDegrees)
{
    const double a = rDegrees * N3D_DEGREE;
    // m(i,0) := m(i,0) c + m(i,1) s; m(i,1) := m(i,1) c - m(i,0) s.
    TurnColumns(m_matLocal, 0, 1, -std::sin(a), std::cos(a));
}

void N3DModelJoint::TransformPoint(K3DFloatVector *pVector) const
{
    g_nglVectorMath.TransformVector(&m_fmatGlobal.m00, &pVector->x);
    g_nglVectorMath.AddVector(&pVector->x, &m_fvGlobal.x);
}

// Leaves out the translation, since a direction has no position.
void N3DModelJoint::TransformDirection(K3DFloatVector *pVector) const
{
    g_nglVectorMath.TransformVector(&m_fmatGlobal.m00, &pVector->x);
}

N3DViewPointJoint::N3DViewPointJoint() : m_vDirection(0, 0, 1), m_rRoll(0)
{
    // Direction (0, 0, 1) with roll 0 means the identity matrix, which the base constructor has
    // already set, so copying it is enough.
    N3DModelJoint::UpdateGlobal();
}

// Rebuilds the local pair from scratch, so earlier RotateX, RotateY or RotateZ calls on this joint
// are lost. The roll is set first, and the turn toward the direction goes to its right, so the
// roll acts about the viewing axis.
void N3DViewPointJoint::UpdateGlobal()
{
    const double a = m_rRoll * N3D_DEGREE;
    const double s = std::sin(a), c = std::cos(a);
    m_matLocal = K3DMatrix(c, -s, 0, s, c, 0, 0, 0, 1);
    N3DTurnMatrixToward(m_matLocal, m_vDirection);
    const K3DMatrix &m = m_matLocal;
    const K3DVector &e = m_vViewPoint;
    // The translation is -(M e), which puts the view point at the origin: unturned, a view point
    // at (1, 2, 3) gives (-1, -2, -3).
    m_vLocal = K3DVector(-(m.m00 * e.x + m.m01 * e.y + m.m02 * e.z), -(m.m10 * e.x + m.m11 * e.y + m.m12 * e.z),
                         -(m.m20 * e.x + m.m21 * e.y + m.m22 * e.z));
    N3DModelJoint::UpdateGlobal();
}

void N3DViewPointJoint::SetTarget(const K3DVector &vTarget)
{
    m_vTarget = vTarget;
    // Uses the view point held at the time of the call. A target equal to it gives a zero
    // direction, which leaves only the roll in the matrix.
    m_vDirection = K3DVector(vTarget.x - m_vViewPoint.x, vTarget.y - m_vViewPoint.y, vTarget.z - m_vViewPoint.z);
}

N3DViewAngleCurve::N3DViewAngleCurve()
    : m_vTarget{K3DFloatVector(0, 0, 1), K3DFloatVector(0, 0, 1)}, m_vViewPoint{}, m_rRoll{0, 0}
{}

void N3DViewAngleCurve::SetPoint(int32_t iIndex, const K3DFloatVector &vViewPoint, const K3DFloatVector &vTarget,
                                 double rRoll)
{
    if (iIndex != 0 && iIndex != 1)
        return;
    m_vViewPoint[iIndex] = vViewPoint;
    m_vTarget[iIndex] = vTarget;
    m_rRoll[iIndex] = rRoll;
}

void N3DViewAngleCurve::Evaluate(double t, K3DFloatVector *pViewPoint, K3DFloatVector *pDirection, double *pRoll,
                                 uint32_t nFlags) const
{
    constexpr double kPi = 3.1415926535898, kTwoPi = 6.2831853071796;
    K3DFloatVector V[2];
    double theta[2], r[2];
    // For each end, theta is the heading of the view in the xz plane and r the horizontal distance
    // to the target.
    for (int k = 0; k < 2; ++k)
    {
        V[k] = m_vTarget[k];
        g_nglVectorMath.SubVector(&V[k].x, &m_vViewPoint[k].x);
        theta[k] = std::atan2(double(V[k].x), double(V[k].z));
        r[k] = std::sqrt(double(V[k].x * V[k].x + V[k].z * V[k].z));
    }
    // Takes the shorter way round: from 170 to -170 degrees the difference is -340, which becomes
    // +20.
    double dTheta = theta[1] - theta[0];
    if (dTheta < -kPi)
        dTheta += kTwoPi;
    else if (dTheta > kPi)
        dTheta -= kTwoPi;
    const float ft = float(t);
    K3DFloatVector T = m_vTarget[1];
    g_nglVectorMath.SubVector(&T.x, &m_vTarget[0].x);
    g_nglVectorMath.ScaleVector(&T.x, ft);
    g_nglVectorMath.AddVector(&T.x, &m_vTarget[0].x);
    K3DFloatVector vp, dir;
    // The usual case circles the moving target with heading, radius and height interpolated. It is
    // left only when both views are practically vertical and opposite, where the heading means
    // nothing and the view point could pass through the target.
    if (r[0] + r[1] > 0.0001 || V[0].y * V[1].y >= 0.0f)
    {
        const double phi = theta[0] + t * dTheta;
        const double rho = r[0] + (r[1] - r[0]) * t;
        vp = K3DFloatVector(float(T.x - std::sin(phi) * rho),
                            float(m_vViewPoint[0].y + (m_vViewPoint[1].y - m_vViewPoint[0].y) * t),
                            float(T.z - std::cos(phi) * rho));
        dir = T;
        g_nglVectorMath.SubVector(&dir.x, &vp.x);
    }
    else
    {
        // Swings the view over through the horizontal: straight along y at t = 0, along z at t =
        // 0.5, and reversed at t = 1.
        dir = K3DFloatVector(0.0f, float(std::cos(t * kPi) * V[0].y), float(-std::sin(t * kPi) * V[0].y));
        if ((nFlags & evaluateStraightViewPoint) == 0)
        {
            // Unit length is needed so that the offset below is exactly distance long; end
            // distances of 4 and 2 give 3 halfway.
            N3DNormalizeChecked(&dir.x);
            const double distance = std::fabs(V[0].y) * (1 - t) + std::fabs(V[1].y) * t;
            K3DFloatVector offset = dir;
            g_nglVectorMath.ScaleVector(&offset.x, float(distance));
            vp = T;
            g_nglVectorMath.SubVector(&vp.x, &offset.x);
        }
    }
    // The straight path replaces only the view point; the direction stays as computed above, in
    // the usual case from the circling position.
    if ((nFlags & evaluateStraightViewPoint) != 0)
    {
        vp = m_vViewPoint[1];
        g_nglVectorMath.SubVector(&vp.x, &m_vViewPoint[0].x);
        g_nglVectorMath.ScaleVector(&vp.x, ft);
        g_nglVectorMath.AddVector(&vp.x, &m_vViewPoint[0].x);
    }
    if (pViewPoint != nullptr)
        *pViewPoint = vp;
    if (pDirection != nullptr)
        *pDirection = dir;
    // Roll is interpolated without wrapping, unlike the heading: from 350 to 10 degrees it passes
    // through 180.
    if (pRoll != nullptr)
        *pRoll = m_rRoll[0] + (m_rRoll[1] - m_rRoll[0]) * t;
}

void N3DViewAngleCurve::ApplyTo(double t, N3DViewPointJoint *pJoint, uint32_t nFlags) const
{
    if (pJoint == nullptr)
        return;
    K3DFloatVector vp, dir;
    double roll = 0;
    Evaluate(t, &vp, &dir, &roll, nFlags);
    pJoint->SetViewPoint(K3DVector(vp.x, vp.y, vp.z));
    pJoint->SetDirection(K3DVector(dir.x, dir.y, dir.z));
    pJoint->SetRoll(roll);
    // Comes last because it builds the matrices from the view point, direction and roll just set.
    pJoint->UpdateGlobal();
}
