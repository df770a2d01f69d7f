// Model joints, the view-point joint and view-angle curves: rotations, the
// camera transform, curves around the target, model transforms through a
// joint tree, and the tree's ownership rules.
#include "legacy/threed/n3d_model_joint.h"

#include "legacy/threed/n3d_polygon_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Checks joints, cameras and view curves against values worked out by hand or by a second
// calculation in double with Apply and Multiply. A joint's local rotation and translation pass
// through UpdateGlobal and ApplyParent into its global transform, and TransformModel then writes a
// model's vertexes from its rest vertexes. Parents have to be finished before their children,
// because a child combines with its parent's global values. Child joints come from new and are
// left to the tree once AddChild accepts them, while root joints and models are locals.
void ExpectMatrix(const K3DMatrix &m, const double (&want)[9], double tolerance, const char *pszCase)
{
    const double got[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << pszCase << " element " << i;
}

// v := M v + t in double precision.
K3DVector Apply(const K3DMatrix &m, const K3DVector &t, const K3DVector &v)
{
    return K3DVector(m.m00 * v.x + m.m01 * v.y + m.m02 * v.z + t.x, m.m10 * v.x + m.m11 * v.y + m.m12 * v.z + t.y,
                     m.m20 * v.x + m.m21 * v.y + m.m22 * v.z + t.z);
}

// Each column of b is sent through a without translation, and the three results are then written
// out row by row as the constructor takes them.
K3DMatrix Multiply(const K3DMatrix &a, const K3DMatrix &b)
{
    const K3DVector c0 = Apply(a, {}, {b.m00, b.m10, b.m20}), c1 = Apply(a, {}, {b.m01, b.m11, b.m21}),
                    c2 = Apply(a, {}, {b.m02, b.m12, b.m22});
    return K3DMatrix(c0.x, c1.x, c2.x, c0.y, c1.y, c2.y, c0.z, c1.z, c2.z);
}

} // namespace

TEST(N3DModelJointTest, RotationsAndTheViewPointJoint)
{
    N3DModelJoint joint;
    // The angle is in degrees. The first column (0, 1, 0) of the result shows +x turning to +y.
    joint.RotateZ(90);
    ExpectMatrix(joint.m_matLocal, {0, -1, 0, 1, 0, 0, 0, 0, 1}, 1e-12, "RotateZ 90");
    N3DModelJoint x;
    x.RotateX(90);
    // The second column is (0, 0, -1), so +y turns to -z. That is the opposite sense to a
    // right-handed X turn, whereas RotateZ above is right-handed.
    ExpectMatrix(x.m_matLocal, {1, 0, 0, 0, 0, 1, 0, -1, 0}, 1e-12, "RotateX 90");

    N3DViewPointJoint camera;
    // The global matrix is usable before the first UpdateGlobal call.
    ExpectMatrix(camera.m_matGlobal, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, "new view point");
    camera.SetViewPoint(K3DVector(0, 0, -5));
    camera.UpdateGlobal();
    ExpectMatrix(camera.m_matLocal, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, "view point (0, 0, -5)");
    // With no rotation the local translation is the negated view point, which brings the camera
    // position to the origin.
    EXPECT_EQ(camera.m_vLocal.z, 5.0);
    EXPECT_EQ(camera.m_fvGlobal.z, 5.0f);

    N3DViewPointJoint target;
    target.SetViewPoint(K3DVector(0, 0, 2));
    target.SetTarget(K3DVector(0, 0, 10));
    // The direction is target minus view point: 10 - 2 = 8.
    EXPECT_EQ(target.m_vDirection.z, 8.0);
    target.SetViewPoint(K3DVector(1, 1, 1));
    // Moving the view point does not aim again: recomputing would have given 10 - 1 = 9. To keep
    // looking at a target, call SetTarget after SetViewPoint.
    EXPECT_EQ(target.m_vDirection.z, 8.0);

    K3DMatrix m(1, 1, 1);
    N3DTurnMatrixToward(m, K3DVector(1, 0, 0));
    // The first column is (0, 0, 1), so +x is turned onto +z.
    ExpectMatrix(m, {0, 0, -1, 0, 1, 0, 1, 0, 0}, 1e-15, "toward +x");
    // The view rotation maps the direction onto +z.
    N3DViewPointJoint any;
    any.SetDirection(K3DVector(2, -3, 5));
    any.SetRoll(30);
    any.UpdateGlobal();
    // The length is kept, 4 + 9 + 25 = 38 under the root. The roll of 30 turns about z and so
    // cannot move a vector that lies on z.
    const K3DVector d = Apply(any.m_matLocal, {}, K3DVector(2, -3, 5));
    EXPECT_NEAR(d.x, 0, 1e-12);
    EXPECT_NEAR(d.y, 0, 1e-12);
    EXPECT_NEAR(d.z, std::sqrt(38.0), 1e-12);
}

TEST(N3DModelJointTest, ViewAngleCurves)
{
    // Azimuth 170 to -170 degrees around the target: the shorter arc
    // passes 180 (the view point behind the target on +z).
    N3DViewAngleCurve curve;
    const double a0 = 170 * N3D_DEGREE, a1 = -170 * N3D_DEGREE;
    // Azimuth 0 would put the view point at z = -10. At 170 and -170 degrees z is about +9.85 and
    // only the sign of x differs.
    curve.SetPoint(0, K3DFloatVector(float(-10 * std::sin(a0)), 0, float(-10 * std::cos(a0))), K3DFloatVector(), 10);
    curve.SetPoint(1, K3DFloatVector(float(-10 * std::sin(a1)), 0, float(-10 * std::cos(a1))), K3DFloatVector(), 30);
    K3DFloatVector vp, dir;
    double roll = 0;
    curve.Evaluate(0.5, &vp, &dir, &roll, 0);
    // Averaging 170 and -170 directly would give 0 and z = -10. The short way round gives 180 and
    // z = +10.
    EXPECT_NEAR(vp.x, 0, 1e-4);
    EXPECT_NEAR(vp.z, 10, 1e-4);
    EXPECT_NEAR(dir.z, -10, 1e-4);
    // The roll is interpolated linearly: (10 + 30) / 2.
    EXPECT_EQ(roll, 20);
    // With the straight flag the view point moves on the chord.
    curve.Evaluate(0.5, &vp, &dir, &roll, N3DViewAngleCurve::evaluateStraightViewPoint);
    // The end points share the same z, so the chord's middle keeps about 9.85 instead of reaching
    // the radius 10.
    EXPECT_NEAR(vp.z, float(-10 * std::cos(a0)), 1e-4);

    // Straight above at the start, straight below at the end: the vertical
    // half circle, direction (0, 0, -V0.y) normalised half way.
    N3DViewAngleCurve vertical;
    vertical.SetPoint(0, K3DFloatVector(0, 5, 0), K3DFloatVector(), 0);
    vertical.SetPoint(1, K3DFloatVector(0, -5, 0), K3DFloatVector(), 0);
    vertical.Evaluate(0.5, &vp, &dir, &roll, 0);
    EXPECT_NEAR(dir.x, 0, 1e-6);
    EXPECT_NEAR(dir.y, 0, 1e-6);
    // Here the direction has length 1, while the first curve returned length 10. Callers should
    // not read the target distance from it.
    EXPECT_NEAR(dir.z, 1, 1e-6);
    EXPECT_NEAR(vp.z, -5, 1e-5);
    vertical.Evaluate(0.0, &vp, &dir, &roll, 0);
    EXPECT_NEAR(dir.y, -1, 1e-6);
    EXPECT_NEAR(vp.y, 5, 1e-5);

    N3DViewPointJoint camera;
    vertical.ApplyTo(0.5, &camera, 0);
    // ApplyTo sets the view point and also refreshes the local translation, with no UpdateGlobal
    // call in between.
    EXPECT_NEAR(camera.m_vViewPoint.z, -5, 1e-5);
    EXPECT_NEAR(camera.m_vLocal.z, 5, 1e-5);
}

TEST(N3DModelJointTest, JointTreesTransformModels)
{
    N3DPolygonModel a, b, c;
    for (N3DPolygonModel *p : {&a, &b, &c})
    {
        p->SetVertexCount(5);
        // The w of 7 is there to show that the transform writes 0 into w.
        for (uint32_t i = 0; i < 5; ++i)
            p->m_pVertexes[i] = {float(i) - 2, float(i * i) * 0.5f, 3 - float(i), 7};
        // Committing puts the edited vertexes into the rest table, from which the expected values
        // below are computed.
        p->CommitVertexes(0, 5);
    }
    b.SetNormalCount(2);
    b.m_pNormals[0] = {0, 0, 1, 0};
    b.m_pNormals[1] = {1, 0, 0, 0};
    b.CommitNormals(0, 2);

    N3DModelJoint root(&a);
    N3DModelJoint *pMiddle = new N3DModelJoint(&b);
    N3DModelJoint *pLeaf = new N3DModelJoint(&c);
    ASSERT_EQ(root.AddChild(pMiddle), 0);
    ASSERT_EQ(pMiddle->AddChild(pLeaf), 0);
    root.RotateY(30);
    *root.GetLocalTranslation() = K3DVector(1, 2, 3);
    // The expected product reads m_matLocal, so this test does not settle the order in which the
    // two turns combine.
    pMiddle->RotateX(-45);
    pMiddle->RotateZ(10);
    *pMiddle->GetLocalTranslation() = K3DVector(-4, 0.5, 2);
    pLeaf->RotateZ(120);
    *pLeaf->GetLocalTranslation() = K3DVector(0, 0, -6);

    N3DModelJoint *joints[] = {&root, pMiddle, pLeaf};
    N3DPolygonModel *models[] = {&a, &b, &c};
    K3DMatrix M(1, 1, 1);
    K3DVector t;
    for (int level = 0; level < 3; ++level)
    {
        N3DModelJoint *j = joints[level];
        // UpdateGlobal has to run before ApplyParent, and the loop goes from root to leaf so that
        // the parent's global transform is already complete.
        j->UpdateGlobal();
        j->ApplyParent(j->GetParent());
        j->TransformModel(models[level]);
        // The chained product: M := M·L, t := M·tL + t.
        t = Apply(M, t, j->m_vLocal);
        // M is replaced only after t, because the step for t needs the parent's M.
        M = Multiply(M, j->m_matLocal);
        for (uint32_t i = 0; i < 5; ++i)
        {
            const K3DFloatVector4 &r = models[level]->m_pRestVertexes[i];
            const K3DVector want = Apply(M, t, K3DVector(r.x, r.y, r.z));
            const K3DFloatVector4 &got = models[level]->m_pVertexes[i];
            EXPECT_NEAR(got.x, want.x, 1e-5) << level << " " << i;
            EXPECT_NEAR(got.y, want.y, 1e-5) << level << " " << i;
            EXPECT_NEAR(got.z, want.z, 1e-5) << level << " " << i;
            EXPECT_EQ(got.w, 0.0f);
        }
    }
    // The middle model's normals turn without the translation; the models
    // without normals keep no normal table.
    const K3DVector n = Apply(pMiddle->m_matGlobal, {}, K3DVector(0, 0, 1));
    EXPECT_NEAR(b.m_pNormals[0].x, n.x, 1e-6);
    EXPECT_NEAR(b.m_pNormals[0].z, n.z, 1e-6);
    EXPECT_EQ(a.m_pNormals, nullptr);

    K3DFloatVector p(1, 2, 3);
    // After the loop M and t hold the leaf's whole chain. A point takes both, a direction only M.
    pLeaf->TransformPoint(&p);
    const K3DVector want = Apply(M, t, K3DVector(1, 2, 3));
    EXPECT_NEAR(p.x, want.x, 1e-5);
    K3DFloatVector d(1, 2, 3);
    pLeaf->TransformDirection(&d);
    EXPECT_NEAR(d.z, Apply(M, {}, K3DVector(1, 2, 3)).z, 1e-5);
}

TEST(N3DModelJointTest, AddChildRefusesJointsThatWouldBreakTheTree)
{
    N3DModelJoint root;
    N3DModelJoint *pChild = new N3DModelJoint;
    N3DModelJoint *pGrandChild = new N3DModelJoint;
    EXPECT_EQ(root.AddChild(pChild), 0);
    EXPECT_EQ(pChild->AddChild(pGrandChild), 0);
    // Already placed, itself, an ancestor.
    N3DModelJoint other;
    // A refusal returns 1 and changes neither side, so pChild still belongs to root.
    EXPECT_EQ(other.AddChild(pChild), 1);
    EXPECT_EQ(pChild->AddChild(pChild), 1);
    // Accepting root here would close the ring root, child, grandchild, root.
    EXPECT_EQ(pGrandChild->AddChild(&root), 1);
    EXPECT_EQ(pGrandChild->AddChild(pChild), 1);
    EXPECT_EQ(other.m_children.GetSize(), 0u);
    EXPECT_EQ(pChild->m_children.GetSize(), 1u);
    EXPECT_EQ(pGrandChild->m_children.GetSize(), 0u);
    EXPECT_EQ(pChild->GetParent(), &root);
}

TEST(N3DModelJointTest, CopyStructureCopiesModelsAndChildrenAlsoFromItself)
{
    N3DPolygonModel m1, m2;
    N3DModelJoint source(&m1);
    N3DModelJoint *pA = new N3DModelJoint(&m2);
    N3DViewPointJoint *pB = new N3DViewPointJoint;
    // This turn is there to be lost: the copied child is expected to have an identity matrix, so
    // the pose is not part of the structure.
    pA->RotateZ(45);
    source.AddChild(pA);
    source.AddChild(pB);
    pA->AddChild(new N3DModelJoint(&m1));

    N3DModelJoint copy;
    copy.CopyStructure(&source);
    ASSERT_EQ(copy.m_children.GetSize(), 2u);
    // Models are shared by pointer, not duplicated, so m1 and m2 must outlive the copy as well.
    EXPECT_EQ(copy.m_ptrModels.GetAt(0), &m1);
    for (uint32_t i = 0; i < 2; ++i)
    {
        N3DModelJoint *p = copy.m_children.GetAt(i);
        EXPECT_EQ(p->GetParent(), &copy);
        ExpectMatrix(p->m_matLocal, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, "copied child");
    }
    // The source child was a N3DViewPointJoint, but its copy is a plain N3DModelJoint.
    EXPECT_STREQ(copy.m_children.GetAt(1)->GetClassName(), "N3DModelJoint");
    EXPECT_EQ(copy.m_children.GetAt(0)->m_children.GetSize(), 1u);

    // From itself: the same structure again.
    copy.CopyStructure(&copy);
    ASSERT_EQ(copy.m_children.GetSize(), 2u);
    // One model, not two: the old list is replaced, not appended to.
    EXPECT_EQ(copy.m_ptrModels.GetSize(), 1u);
    EXPECT_EQ(copy.m_children.GetAt(0)->m_children.GetSize(), 1u);
    EXPECT_EQ(copy.m_children.GetAt(0)->m_ptrModels.GetAt(0), &m2);
    // From a descendant: its structure, with nothing freed left behind.
    copy.CopyStructure(copy.m_children.GetAt(0));
    // The source is itself one of the children being replaced, so its contents have to be taken
    // before those children go.
    ASSERT_EQ(copy.m_children.GetSize(), 1u);
    EXPECT_EQ(copy.m_ptrModels.GetAt(0), &m2);
    EXPECT_EQ(copy.m_children.GetAt(0)->m_ptrModels.GetAt(0), &m1);
    // The former grandchild's copy must point to the new parent, not to the joint that was
    // replaced.
    EXPECT_EQ(copy.m_children.GetAt(0)->GetParent(), &copy);
}
