// A collision world that writes down what a caller builds in it: every
// transformation-stack operation and every shape with the class bits and
// the transformation current when it was added.  The shapes still reach
// the world, so queries see them.
#pragma once

#include "threed/scene/k3d_collision.h"

#include <string>
#include <vector>

namespace threed_test {

class RecordingCollisionBuilder : public KovaraGL::K3DCollision
{
public:
    struct Shape
    {
        std::string kind; // "sphere", "box", "tube"
        uint32_t nClassBits = 0;
        K3DMatrix matrix;
        K3DVector vTranslation;
        K3DFloatVector vCenter{0, 0, 0};
        K3DFloatVector vSize{0, 0, 0}; // half extents of a box
        float fpRadius = 0;
        std::vector<K3DFloatVector> points;
    };
    std::vector<std::string> m_calls;
    std::vector<Shape> m_shapes;

    int32_t PushTransformation() override
    {
        Note("push");
        return K3DCollision::PushTransformation();
    }
    int32_t PopTransformation() override
    {
        Note("pop");
        return K3DCollision::PopTransformation();
    }
    int32_t AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override
    {
        Note("matrix");
        return K3DCollision::AddMatrixTransformation(matrix, vTranslation, pColor, nTransparency);
    }
    int32_t AddSphere(const K3DFloatVector &vCenter, float fpRadius, uint32_t nId) override
    {
        Shape &shape = Begin("sphere");
        shape.vCenter = vCenter;
        shape.fpRadius = fpRadius;
        return End(K3DCollision::AddSphere(vCenter, fpRadius, nId));
    }
    int32_t AddBox(const K3DFloatVector &vCenter, const K3DFloatVector &vHalfExtents, uint32_t nId) override
    {
        Shape &shape = Begin("box");
        shape.vCenter = vCenter;
        shape.vSize = vHalfExtents;
        return End(K3DCollision::AddBox(vCenter, vHalfExtents, nId));
    }
    int32_t AddCapsuleChain(const K3DFloatVector *pPoints, uint32_t nPoints, float fpRadius) override
    {
        Shape &shape = Begin("tube");
        shape.points.assign(pPoints, pPoints + nPoints);
        shape.fpRadius = fpRadius;
        return End(K3DCollision::AddCapsuleChain(pPoints, nPoints, fpRadius));
    }

private:
    // The world's own shape additions use the stack too: only the
    // caller's operations are written down.
    void Note(const char *pszCall)
    {
        if (m_nInside == 0)
            m_calls.push_back(pszCall);
    }
    Shape &Begin(const char *pszKind)
    {
        Note(pszKind);
        ++m_nInside;
        m_shapes.push_back(Shape());
        Shape &shape = m_shapes.back();
        shape.kind = pszKind;
        shape.nClassBits = GetClassBits();
        shape.matrix = K3DMatrix(1, 1, 1);
        (void)GetMatrixTransformation(shape.matrix, shape.vTranslation, nullptr, nullptr);
        return shape;
    }
    int32_t End(int32_t nResult)
    {
        --m_nInside;
        return nResult;
    }
    int m_nInside = 0;
};

} // namespace threed_test
