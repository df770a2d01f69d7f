// The plane of a 2D item sprite placed in a scene, and where a ray or a
// point meets it: the scene sprite's hit tests and touch pointers and the
// item sprite's own screen mapping share these steps.
#pragma once

#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

namespace KovaraGL {

// The plane through the position spanned by the rotation's first two
// columns (the sprite's local x and y axes in the world).
struct K3DSceneSpritePlane
{
    K3DVector vAxisX;
    K3DVector vAxisY;
    K3DVector vPosition;
    // X x Y normalised (zero for a degenerate plane) and X x Y . N, the
    // denominator of the plane coordinates.
    K3DVector vNormal;
    double fpArea = 0;

    K3DSceneSpritePlane(const K3DMatrix &m, const K3DVector &p)
        : vAxisX(m.m00, m.m10, m.m20), vAxisY(m.m01, m.m11, m.m21), vPosition(p)
    {
        vAxisX.ExteriorProduct(vNormal, vAxisY);
        const K3DVector cross = vNormal;
        vNormal.Normalize();
        fpArea = cross.InnerProduct(vNormal);
    }

    // Axes that are parallel or zero (a sprite scaled to nothing) span no
    // plane: it is never hit, and its coordinates would divide by zero.
    bool IsDegenerate() const { return !(fpArea > 1e-300); }

    // The coordinates (u, v) of a point on the plane: P + u X + v Y = point.
    void PlaneCoordinates(const K3DVector &vPoint, double &u, double &v) const
    {
        K3DVector h;
        vPoint.Subtract(h, vPosition);
        K3DVector hy, xh;
        h.ExteriorProduct(hy, vAxisY);
        vAxisX.ExteriorProduct(xh, h);
        u = hy.InnerProduct(vNormal) / fpArea;
        v = xh.InnerProduct(vNormal) / fpArea;
    }

    // The ray's distance t to the plane along the direction (normalised
    // here when its length is above 0); false when the ray runs parallel
    // to the plane (|D . N| below 1e-8) or the plane is degenerate.
    bool IntersectRay(const K3DVector &vOrigin, K3DVector vDirection, double &t, K3DVector &vHit) const
    {
        if (IsDegenerate())
            return false;
        vDirection.Normalize();
        const double j = vDirection.InnerProduct(vNormal);
        if (j < 1e-8 && j > -1e-8)
            return false;
        K3DVector d;
        vPosition.Subtract(d, vOrigin);
        t = d.InnerProduct(vNormal) / j;
        K3DVector step;
        vDirection.Multiply(t, step);
        vOrigin.Add(vHit, step);
        return true;
    }
};

} // namespace KovaraGL
