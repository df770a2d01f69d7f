// The point, contact and swept-sphere queries: the tree walks and the
// scalar primitive tests, for worlds and stand-alone meshes.
#include "threed/scene/k3d_collision.h"

#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

using HitInfo = K3DCollisionHitInfo;
using MeshCollision = K3DCollisionMeshRecord;
using Node = K3DCollisionNode;

double Square(double a)
{
    return a * a;
}

double Distance2(const K3DVector &a, const K3DVector &b)
{
    return Square(a.x - b.x) + Square(a.y - b.y) + Square(a.z - b.z);
}

// Each component is widened to double before the subtraction, so close points far from the origin
// don't lose the squared difference to float rounding.
double Distance2(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return Square((double)a.x - b.x) + Square((double)a.y - b.y) + Square((double)a.z - b.z);
}

K3DFloatVector Scaled(const K3DFloatVector &v, float s)
{
    return K3DFloatVector(v.x * s, v.y * s, v.z * s);
}
K3DFloatVector Sum(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

// v over its length; a zero vector gives (0, 0, 1), the direction a query
// centre exactly on a point or a zero-length segment reports.
K3DFloatVector UnitOrZ(const K3DFloatVector &v)
{
    const double l = v.Length();
    if (!(l > 0))
        return K3DFloatVector(0, 0, 1);
    return K3DFloatVector((float)(v.x / l), (float)(v.y / l), (float)(v.z / l));
}

// Differs from UnitOrZ in the degenerate case: a vector without length comes back unchanged, so a
// caller can end up with a zero normal rather than an invented direction.
K3DFloatVector UnitOrSelf(const K3DFloatVector &v)
{
    const double l = v.Length();
    if (!(l > 0))
        return v;
    return K3DFloatVector((float)(v.x / l), (float)(v.y / l), (float)(v.z / l));
}

// A point of the querying space in the record's local space.
K3DFloatVector ToLocalPoint(const MeshCollision &r, const K3DVector &p)
{
    // The offset is taken before narrowing to float, which keeps precision when both positions are
    // large. The inverse rotation may also scale, which is why callers multiply their radius by
    // fpLocalScale before testing in this space.
    K3DFloatVector d((float)(p.x - r.vPosition.x), (float)(p.y - r.vPosition.y), (float)(p.z - r.vPosition.z));
    r.inverseRotation.TransformVector(d);
    return d;
}

// Stores the same point and normal in the local and the outer fields; later steps on the way out
// transform only vPoint and vNormal, so the local pair keeps the primitive's own space. fpDistance
// is left alone, and a sweep must set it itself.
void WriteContact(HitInfo &hit, MeshCollision &r, const K3DFloatVector &vAt, const K3DFloatVector &vDirection,
                  uint32_t nElement)
{
    hit.vLocalPoint = hit.vPoint = vAt;
    hit.vLocalNormal = hit.vNormal = vDirection;
    hit.nElement = nElement;
    hit.pMeshObject = hit.pInnerMeshObject = &r;
    // Cleared for every primitive, so triangle tests have to set pBlock after this call, not
    // before.
    hit.pBlock = nullptr;
}

// Links an enclosing record onto the hit's parent chain for one scope.
struct ParentScope
{
    // The link lives inside this object, on the stack, and remembers the previous head of the
    // chain. Scopes must therefore end in reverse order, and nobody may keep hit.pParents past the
    // nested query.
    HitInfo &hit;
    K3DCollisionParentLink link;
    ParentScope(HitInfo &h, MeshCollision &r) : hit(h), link{h.pParents, &r} { hit.pParents = &link; }
    ~ParentScope() { hit.pParents = link.pNext; }
};

// Whether the foot f on the plane of lane l stands inside its triangle, the
// edges pushed out by slack along their stored angles.
bool IsInsideTriangle(const K3DCollisionTriangleBlock &b, uint32_t l, const K3DFloatVector &f, float slack)
{
    // Tests the foot against the wedges at corners 1 and 2. Lying within both wedges bounds it by
    // all three edges, so corner 0 needs no test of its own.
    const K3DFloatVector v0(b.v[0][0][l], b.v[0][1][l], b.v[0][2][l]);
    const K3DFloatVector v1(b.v[1][0][l], b.v[1][1][l], b.v[1][2][l]);
    const K3DFloatVector v2(b.v[2][0][l], b.v[2][1][l], b.v[2][2][l]);
    const K3DFloatVector f1 = f - v1, f2 = f - v2;
    // Without slack the tests below compare the angle between f1 and each edge with the corner's
    // angle. The sine term moves the limit outwards: for a right angle (cosine 0, sine 1), slack
    // 0.5 and length01 2, the inner product may fall to -1, so a foot 0.4 outside (-0.8) passes
    // and one 0.6 outside (-1.2) fails.
    const float x1 = (float)f1.Length() * b.cos1[l] - slack * b.sin1[l];
    if (b.length01[l] * x1 > (v0 - v1).InnerProduct(f1) || b.length12[l] * x1 > (v2 - v1).InnerProduct(f1))
        return false;
    const float x2 = (float)f2.Length() * b.cos2[l] - slack * b.sin2[l];
    return !(b.length02[l] * x2 > (v0 - v2).InnerProduct(f2) || b.length12[l] * x2 > (v1 - v2).InnerProduct(f2));
}

// True when q lies within r of the segment, ends rounded. With a = (0,0,0), b = (4,0,0) and r = 1,
// the point (4.6,0.7,0) projects to 4.6, past b, and passes on 0.36 + 0.49 = 0.85; (4.8,0.8,0)
// fails on 1.28.
bool IsNearSegment(const K3DFloatVector &a, const K3DFloatVector &b, float r, const K3DFloatVector &q)
{
    const K3DFloatVector ab = b - a, aq = q - a;
    const double l = ab.Length(), t2 = Square(aq.Length());
    const double r2 = (double)r * r;
    // A segment this short has no usable direction to divide by, so it counts as the point a.
    if (l <= 1e-8)
        return t2 <= r2;
    const double v = aq.InnerProduct(ab) / l;
    // Between the ends the squared distance to the line follows from Pythagoras: the squared
    // length of aq less the squared projection.
    if (v >= 0 && v <= l)
        return r2 >= t2 - v * v;
    if (v > l)
        return v < r + l && r2 >= Distance2(q, b);
    return v > -r && r >= std::sqrt(t2);
}

// Uses the same three regions as IsNearSegment but also produces a contact. The contact point lies
// r away from the segment towards q, on the surface of the rounded segment and not on its axis.
// The hit is written before any filter has been asked, so a contact the caller then rejects still
// leaves these fields changed.
bool ContactSegment(const K3DFloatVector &a, const K3DFloatVector &b, float r, const K3DFloatVector &q, HitInfo &hit)
{
    const K3DFloatVector d = b - a, w = q - a;
    const double l = d.Length(), wl = w.Length();
    K3DFloatVector n, at;
    if (l <= 1e-8)
    {
        if (!(wl * wl <= (double)r * r))
            return false;
        n = UnitOrZ(w);
        at = Sum(a, Scaled(n, r));
    }
    else
    {
        const double v = w.InnerProduct(d) / l;
        if (v >= 0 && v <= l && (double)r * r >= wl * wl - v * v)
        {
            const K3DFloatVector f = Sum(a, Scaled(d, (float)(v / l)));
            n = q - f;
            n.Normalize();
            at = Sum(f, Scaled(n, r));
        }
        else if (v > l && v < r + l && (double)r * r >= Distance2(q, b))
        {
            n = UnitOrZ(q - b);
            at = Sum(b, Scaled(n, r));
        }
        else if (v < 0 && v > -r && wl <= r)
        {
            n = UnitOrZ(w);
            at = Sum(a, Scaled(n, r));
        }
        else
            return false;
    }
    hit.vLocalPoint = hit.vPoint = at;
    hit.vLocalNormal = hit.vNormal = n;
    // Placeholder values; the record and the element index aren't known here, and TestSphere fills
    // them in once the filter has accepted.
    hit.nElement = 0;
    hit.pBlock = nullptr;
    return true;
}

// Sweeps a point along the unit direction u against a sphere of radius rho around c. Example: s =
// (0,0,0), u = (1,0,0), c = (5,3,0), rho = 5 gives w = 5, k = 3, kk = 4, so contact is at distance
// 1 with normal (-0.8,-0.6,0). hit.fpDistance is both the limit on entry and the result.
bool SweepSpherePoint(MeshCollision &r, const K3DFloatVector &s, const K3DFloatVector &u, const K3DFloatVector &c,
                      float rho, HitInfo &hit, double fpMaxLength)
{
    const K3DFloatVector d = c - s;
    const double h = d.Length();
    if (h <= 1e-8)
    {
        // Starting at the point: a contact at the start, distance 0.
        const K3DFloatVector n(1, 0, 0);
        // If the filter refuses this contact, control falls through to the general case below,
        // which may ask it again with another normal.
        if (hit.CallFilter(s, n, &r, 0) == 0)
        {
            WriteContact(hit, r, s, n, 0);
            hit.fpDistance = 0;
            return true;
        }
    }
    const double w = u.InnerProduct(d);
    K3DFloatVector at;
    double t;
    // The point lies behind the start, so the path only moves away from it; contact is possible
    // only if the start is already within rho.
    if (w < 0)
    {
        if (h > rho)
            return false;
        at = s;
        t = w;
    }
    else
    {
        const K3DFloatVector q = Sum(s, Scaled(u, (float)w));
        const double k = (q - c).Length();
        if (k > rho)
            return false;
        // Half the chord the path cuts through the sphere; stepping back by it from the closest
        // approach gives the entry.
        const double kk = std::sqrt(std::fmax(0.0, (double)rho * rho - k * k));
        t = w - kk;
        if (t > fpMaxLength || t > hit.fpDistance)
            return false;
        // A start already inside the sphere has its entry behind it, so the contact is placed at
        // the start instead.
        at = t > 0 ? q - Scaled(u, (float)kk) : s;
    }
    const K3DFloatVector n = UnitOrSelf(at - c);
    if (hit.CallFilter(at, n, &r, 0) != 0)
        return false;
    WriteContact(hit, r, at, n, 0);
    hit.fpDistance = (float)t;
    return true;
}

// Reduces the segment to points for SweepSpherePoint: first the point of its line nearest the
// path, then its two ends. Both directions of the path and the segment are needed to find the
// first, so a parallel segment goes straight to the ends.
bool SweepSphereSegment(MeshCollision &r, const K3DFloatVector &s, const K3DFloatVector &u, const K3DFloatVector &a,
                        const K3DFloatVector &b, float rho, HitInfo &hit, double fpMaxLength)
{
    const K3DFloatVector g = b - a;
    K3DFloatVector c;
    u.ExteriorProduct(c, g);
    const double lambda = c.Length();
    // A segment along the motion is met first at one of its ends.
    if (!(lambda < 1e-7))
    {
        // m and gg are the distances along the motion at which the two ends lie; c becomes the
        // unit common perpendicular, and w the direction across the motion in the plane at right
        // angles to c.
        double m = u.InnerProduct(a - s);
        const double gg = u.InnerProduct(b - s);
        c = Scaled(c, (float)(1 / lambda));
        K3DFloatVector w;
        u.ExteriorProduct(w, c);
        w.Normalize();
        const double v = (a - s).InnerProduct(w);
        // Interpolates to where the segment's line crosses the path as seen along c. With s at the
        // origin, u = (1,0,0), a = (2,-1,0) and b = (4,1,0), v is 1, k is -1 and m becomes 3. If
        // both ends are equally far along, each point of the segment has that same m and nothing
        // needs solving.
        if (std::fabs(gg - m) > 1e-7)
        {
            const double k = ((b - s).InnerProduct(w) - v) / (gg - m);
            if (std::fabs(k) > 1e-7)
                m = -(v - k * m) / k;
        }
        if (m >= 0 && fpMaxLength >= m)
        {
            // The closest approach counts only where it falls on the segment
            // itself; beyond its ends the end points below decide, or a path
            // passing the segment's line far beyond an end would hit it.
            const K3DFloatVector x = Sum(Sum(s, Scaled(u, (float)m)), Scaled(c, (a - s).InnerProduct(c)));
            const double along = (x - a).InnerProduct(g), gg2 = g.InnerProduct(g);
            if (along >= 0 && along <= gg2 && SweepSpherePoint(r, s, u, x, rho, hit, fpMaxLength))
                return true;
        }
    }
    if (SweepSpherePoint(r, s, u, a, rho, hit, fpMaxLength))
        return true;
    return SweepSpherePoint(r, s, u, b, rho, hit, fpMaxLength);
}

// The axis of a box contact: x when it is strictly largest, y on a tie with
// x, z on a tie with z.
int BoxAxis(const K3DFloatVector &q)
{
    const float ax = std::fabs(q.x), ay = std::fabs(q.y), az = std::fabs(q.z);
    if (ax > ay && ax > az)
        return 0;
    // Examples of the ties: (1,1,0.5) gives y, while (2,1,2) and (1,1,1) give z.
    if (ay >= ax && ay > az)
        return 1;
    return 2;
}

// Returns a reference so that a single component can be set by axis number; an index other than 0
// or 1 means z.
float &Component(K3DFloatVector &v, int a)
{
    return a == 0 ? v.x : a == 1 ? v.y : v.z;
}
float Component(const K3DFloatVector &v, int a)
{
    return a == 0 ? v.x : a == 1 ? v.y : v.z;
}

// Sweeps against the box from -1 to 1 on each axis of the local space; the record's transformation
// supplies its real size. A start within the box grown by rad is a contact at distance 0, unless
// the filter refuses it, in which case the face crossings are still tried.
bool SweepBox(MeshCollision &r, const K3DFloatVector &s, float rad, const K3DFloatVector &e, HitInfo &hit)
{
    const float bb = 1 + rad;
    if (std::fabs(s.x) <= bb && std::fabs(s.y) <= bb && std::fabs(s.z) <= bb)
    {
        const int a = BoxAxis(s);
        K3DFloatVector n(0, 0, 0);
        Component(n, a) = Component(s, a) >= 0 ? 1.0f : -1.0f;
        if (hit.CallFilter(s, n, &r, 0) == 0)
        {
            WriteContact(hit, r, s, n, 0);
            hit.fpDistance = 0;
            return true;
        }
    }
    const K3DFloatVector dd = e - s;
    const double l = dd.Length();
    if (l < 1e-8)
        return false;
    const K3DFloatVector u = Scaled(dd, (float)(1 / l));
    float t[3];
    bool ok[3];
    K3DFloatVector at[3];
    for (int a = 0; a < 3; ++a)
    {
        t[a] = hit.fpDistance + 1;
        ok[a] = false;
        const float ua = Component(u, a);
        // Motion parallel to a pair of faces never crosses them, and dividing by such a component
        // would overflow or give no meaningful distance.
        if (!(std::fabs(ua) > 1e-8f))
            continue;
        // Picks the face on the start's side. Moving away from it makes ta negative, so the test
        // below drops that axis.
        const float sign = Component(s, a) > 0 ? 1.0f : -1.0f;
        const float ta = (sign - Component(s, a)) / ua;
        if (!(ta > 0 && ta < l && ta < hit.fpDistance))
            continue;
        t[a] = ta;
        at[a] = Sum(s, Scaled(u, ta));
        // The two other coordinates decide whether the crossing lies on the box. From (3,2,0) to
        // (-1,-1,0) with rad 0, the y plane is crossed first at 1.67, but there x is still 1.67,
        // so it fails; the x plane at 2.5 meets (1,0.5,0) and is the entry.
        ok[a] = std::fabs(Component(at[a], (a + 1) % 3)) <= bb && std::fabs(Component(at[a], (a + 2) % 3)) <= bb;
    }
    // The entry is the nearest face crossing that lies on the box: a path
    // coming in at a slant crosses the plane of another face first, beside
    // the box, and that crossing alone must not hide the entry.  On a tie
    // (an edge or a corner) the later axis is taken.
    int a = -1;
    for (int k = 0; k < 3; ++k)
        if (ok[k] && (a < 0 || t[k] <= t[a]))
            a = k;
    if (a < 0)
        return false;
    K3DFloatVector n(0, 0, 0);
    Component(n, a) = Component(s, a) > 0 ? 1.0f : -1.0f;
    // A refused entry ends the test; no other face is tried in its place.
    if (hit.CallFilter(at[a], n, &r, 0) != 0)
        return false;
    WriteContact(hit, r, at[a], n, 0);
    hit.fpDistance = t[a];
    return true;
}

// Stops at the first object that matches, in tree order, which need not be the closest. It
// recurses into child 0 and loops on child 1, so only the first branch costs stack. A node's
// sphere is checked before it is entered, except for the root, which the caller passes in
// unchecked.
bool TestPointInTree(const Node *pNode, const K3DVector &p, float r, HitInfo &hit)
{
    for (;;)
    {
        if (MeshCollision *pObject = pNode->pMeshObject)
            if (!hit.IsExcluded(pObject))
            {
                const K3DFloatVector q = ToLocalPoint(*pObject, p);
                const float rho = r * pObject->fpLocalScale;
                // The cheap bounding-sphere test comes first, and only objects passing it pay for
                // the primitive test.
                if (Square((double)rho + pObject->fpBoundRadius) >= Distance2(q, pObject->vBoundCentre) &&
                    MeshCollision::TestPoint(*pObject, q, rho, hit))
                {
                    hit.nId = pObject->nId;
                    hit.nObjectNumber = pObject->nObjectNumber;
                    hit.pMeshObject = pObject;
                    hit.pBlock = nullptr;
                    return true;
                }
            }
        const Node *c0 = pNode->pChild[0], *c1 = pNode->pChild[1];
        if (c0 != nullptr && Square(r + c0->fpRadius) >= Distance2(c0->vCenter, p) && TestPointInTree(c0, p, r, hit))
            return true;
        if (c1 == nullptr || !(Square(r + c1->fpRadius) >= Distance2(c1->vCenter, p)))
            return false;
        pNode = c1;
    }
}

// Walks like TestPointInTree, first match wins, but a sphere test also yields a contact in the
// object's local space, which has to be brought out to this tree's space before returning.
bool TestSphereInTree(const Node *pNode, const K3DVector &c, float r, HitInfo &hit)
{
    for (;;)
    {
        if (MeshCollision *pObject = pNode->pMeshObject)
            if (!hit.IsExcluded(pObject))
            {
                const K3DFloatVector q = ToLocalPoint(*pObject, c);
                const float rho = r * pObject->fpLocalScale;
                const K3DFloatVector d = q - pObject->vBoundCentre;
                const float reach = rho + pObject->fpBoundRadius;
                if (reach * reach >= d.InnerProduct(d) && MeshCollision::TestSphere(*pObject, q, rho, hit, 0))
                {
                    HitInfo::ToParentSpace(hit, *pObject);
                    hit.nObjectNumber = pObject->nObjectNumber;
                    return true;
                }
            }
        const Node *c0 = pNode->pChild[0], *c1 = pNode->pChild[1];
        if (c0 != nullptr && Square(r + c0->fpRadius) >= Distance2(c0->vCenter, c) && TestSphereInTree(c0, c, r, hit))
            return true;
        if (c1 == nullptr || !(Square(r + c1->fpRadius) >= Distance2(c1->vCenter, c)))
            return false;
        pNode = c1;
    }
}

// Unlike the other two walks it doesn't stop at a hit: the nearest contact is wanted. Each hit
// lowers hit.fpDistance, and that smaller limit prunes the nodes visited afterwards. The node's
// own object goes first so its children already profit.
bool SweepSphereInTree(const Node *pNode, const K3DVector &s, const K3DVector &e, const K3DVector &u, float r,
                       HitInfo &hit, double l)
{
    bool bResult = false;
    if (MeshCollision *pObject = pNode->pMeshObject)
        if (!hit.IsExcluded(pObject))
            bResult = MeshCollision::SweepInWorld(*pObject, s, e, r, hit, l, 1 / l);
    for (const Node *pChild : pNode->pChild)
    {
        if (pChild == nullptr)
            continue;
        const K3DVector d(pChild->vCenter.x - s.x, pChild->vCenter.y - s.y, pChild->vCenter.z - s.z);
        const double t = d.x * u.x + d.y * u.y + d.z * u.z, rho = r + pChild->fpRadius;
        // t is the child centre's distance along the path. The child is skipped if its grown
        // sphere lies beyond the current limit, behind the start, or too far to the side.
        if (t > hit.fpDistance + rho || t < -rho || d.x * d.x + d.y * d.y + d.z * d.z - t * t > rho * rho)
            continue;
        // The |= makes the recursive call regardless of bResult; a short-circuiting || would skip
        // the remaining children after a first hit and could miss a nearer one.
        bResult |= SweepSphereInTree(pChild, s, e, u, r, hit, l);
    }
    return bResult;
}

} // namespace

// Decides at run time between the scalar triangle tests and their TestSphereTriangles4 and
// SweepTriangles4 counterparts, so the same query can take either route depending on the
// processor.
bool K3DCollision::UseFourWide()
{
    return (KSystem::g_cpuFeatures & 0x08) != 0;
}

// Carries a normal through a matrix with uneven scale by transforming two tangents and taking
// their cross product. If x is doubled, a normal along (1,1,0) has to become one along (1,2,0), at
// right angles to the stretched tangent (2,-1,0); transforming the normal directly would give
// (2,1,0), which is not.
K3DFloatVector K3DCollision::TransformNormal(const K3DFloatVector &vNormal, const K3DFloatMatrix &m)
{
    K3DFloatMatrix t(1, 1, 1);
    t.RotateForDirection(vNormal);
    K3DFloatVector t1(t.m00, t.m10, t.m20), t2(t.m01, t.m11, t.m21);
    m.TransformVector(t1);
    m.TransformVector(t2);
    K3DFloatVector n;
    t1.ExteriorProduct(n, t2);
    return UnitOrSelf(n);
}

// Moves a hit one level outwards, through the source's current transformation if the record has a
// source, else through the record's own rotation and position. The object pose is composed onto
// what the hit already holds, so nested levels accumulate from the inside out and the caller's
// initial pose matters.
void K3DCollisionHitInfo::ToParentSpace(K3DCollisionHitInfo &hit, const K3DCollisionMeshRecord &r)
{
    if (r.pSource != nullptr)
    {
        const K3DRenderBuffer::TransformationState *pState = r.pSource->pTransformation;
        // Without a transformation the local space is the parent space, so the hit already fits.
        if (pState == nullptr)
            return;
        const K3DFloatMatrix e(pState->matrix);
        const K3DVector &t = pState->vPosition;
        e.TransformVector(hit.vNormal);
        hit.vNormal = UnitOrSelf(hit.vNormal);
        // Positions go through the source's own matrix, not the float copy e, which serves only
        // the normal and the rotation product.
        K3DVector p = hit.vPoint;
        pState->matrix.TransformVector(p);
        hit.vPoint = K3DVector(p.x + t.x, p.y + t.y, p.z + t.z);
        p = hit.vObjectPosition;
        pState->matrix.TransformVector(p);
        hit.vObjectPosition = K3DVector(p.x + t.x, p.y + t.y, p.z + t.z);
        hit.objectRotation = e.Product(hit.objectRotation);
        return;
    }
    const K3DFloatMatrix &m = r.rotation;
    const auto place = [&](K3DFloatVector &v) {
        m.TransformVector(v);
        v = K3DVector(v.x + r.vPosition.x, v.y + r.vPosition.y, v.z + r.vPosition.z);
    };
    place(hit.vPoint);
    place(hit.vObjectPosition);
    // With uniform scale, directions keep their right angles and only the length needs restoring,
    // so the tangent method is needed only otherwise.
    if (r.bUniform)
    {
        m.TransformVector(hit.vNormal);
        hit.vNormal = UnitOrSelf(hit.vNormal);
    }
    else
        hit.vNormal = K3DCollision::TransformNormal(hit.vNormal, m);
    // The outer rotation stands on the left because it applies after the inner one.
    hit.objectRotation = m.Product(hit.objectRotation);
}

// Answers only whether q, in local space, is within rho of the primitive; no contact point or
// normal is written. The margin widens the segment, point and nested kinds, while triangles,
// spheres and boxes use plain rho.
bool K3DCollisionMeshRecord::TestPoint(K3DCollisionMeshRecord &r, const K3DFloatVector &q, float rho, HitInfo &hit)
{
    bool bHit = false;
    const float reach = rho + r.fpMargin;
    switch (r.nKind)
    {
    case kindTriangles:
        // The solid behind all planes; an object left without triangle
        // storage holds nothing.
        bHit = r.pBlocks != nullptr;
        for (uint32_t i = 0; i < r.nCount && bHit; ++i)
        {
            // Triangles are stored four to a block: index 6 is block 1, lane 2.
            const K3DCollisionTriangleBlock &b = r.pBlocks[i >> 2];
            const uint32_t l = i & 3;
            const double dist = ((double)q.x - b.v[0][0][l]) * b.normal[0][l] +
                                ((double)q.y - b.v[0][1][l]) * b.normal[1][l] +
                                ((double)q.z - b.v[0][2][l]) * b.normal[2][l];
            if (dist > rho)
                bHit = false;
        }
        break;
    // The nested query works in this record's local space, so q can be passed on as it is. The
    // scope puts r on the parent chain while it runs.
    case kindCollider: {
        if (r.pCollider == nullptr)
            return false;
        bool bNested;
        {
            ParentScope scope(hit, r);
            bNested = r.pCollider->HitTestPoint(q, reach, hit);
        }
        if (!bNested)
            return false;
        // The order matters: the object reported by the nested query must be saved as the inner
        // one before r takes its place.
        hit.pInnerMeshObject = hit.pMeshObject;
        hit.pMeshObject = &r;
        hit.nId = r.nId;
        return true;
    }
    case kindSphere:
        bHit = Square((double)rho + r.fpBoundRadius) >= Distance2(q, r.vBoundCentre);
        break;
    case kindBox: {
        const float bb = 1 + rho;
        bHit = std::fabs(q.x) <= bb && std::fabs(q.y) <= bb && std::fabs(q.z) <= bb;
        break;
    }
    case kindSegments:
    case kindSegmentStrip:
        for (uint32_t k = 0; k < r.nCount && !bHit; ++k)
        {
            K3DFloatVector a, b;
            r.SegmentAt(k, a, b);
            bHit = IsNearSegment(a, b, reach, q);
        }
        break;
    case kindPoints:
        for (uint32_t k = 0; k < r.nCount && !bHit; ++k)
            bHit = Distance2(r.PointAt(k), q) <= (double)reach * reach;
        break;
    default:
        break;
    }
    if (bHit)
        hit.pMeshObject = &r;
    return bHit;
}

// Finds the first accepted contact from element nFirst on, so a search can continue by passing the
// index after the last hit. Sphere, box and nested records ignore nFirst, which is why the check
// below exempts them.
bool K3DCollisionMeshRecord::TestSphere(K3DCollisionMeshRecord &r, const K3DFloatVector &q, float rho, HitInfo &hit,
                                        uint32_t nFirst)
{
    if (nFirst >= r.nCount && r.nKind != kindCollider && r.nKind != kindSphere && r.nKind != kindBox)
        return false;
    const float reach = rho + r.fpMargin;
    switch (r.nKind)
    {
    case kindTriangles:
        return K3DCollision::UseFourWide() ? K3DCollision::TestSphereTriangles4(r, q, rho, hit, nFirst)
                                           : K3DCollision::TestSphereTriangles(r, q, rho, hit, nFirst);
    case kindCollider: {
        if (r.pCollider == nullptr)
            return false;
        bool bNested;
        {
            ParentScope scope(hit, r);
            bNested = r.pCollider->HitTestSphere(q, rho, hit);
        }
        if (!bNested)
            return false;
        // Only the outer object is replaced; pInnerMeshObject keeps what the nested test stored,
        // as the object number is read from it later.
        hit.pMeshObject = &r;
        hit.nId = r.nId;
        return true;
    }
    case kindSphere: {
        if (!(Square((double)r.fpBoundRadius + rho) >= Distance2(q, r.vBoundCentre)))
            return false;
        const K3DFloatVector d = q - r.vBoundCentre;
        const double l = d.Length();
        // A centre this close to the sphere's own gives no reliable direction, so z is used.
        const K3DFloatVector n =
            l > 1e-7 ? K3DFloatVector((float)(d.x / l), (float)(d.y / l), (float)(d.z / l)) : K3DFloatVector(0, 0, 1);
        const K3DFloatVector at = Sum(r.vBoundCentre, Scaled(n, r.fpBoundRadius));
        if (hit.CallFilter(at, n, &r, 0) != 0)
            return false;
        WriteContact(hit, r, at, n, 0);
        return true;
    }
    case kindBox: {
        const float bb = 1 + rho;
        if (!(std::fabs(q.x) <= bb && std::fabs(q.y) <= bb && std::fabs(q.z) <= bb))
            return false;
        // The contact is q with its dominant coordinate moved onto the face. With rho 0.5,
        // (1.3,0.2,-0.5) lies inside the limit 1.5 and gives the point (1,0.2,-0.5) and the normal
        // (1,0,0).
        const int a = BoxAxis(q);
        const float sign = Component(q, a) >= 0 ? 1.0f : -1.0f;
        K3DFloatVector at = q, n(0, 0, 0);
        Component(at, a) = sign;
        Component(n, a) = sign;
        hit.vLocalNormal = hit.vNormal = n;
        hit.nElement = 0;
        if (hit.CallFilter(at, n, &r, 0) != 0)
            return false;
        WriteContact(hit, r, at, n, 0);
        return true;
    }
    case kindSegments:
    case kindSegmentStrip:
        for (uint32_t k = nFirst; k < r.nCount; ++k)
        {
            K3DFloatVector a, b;
            r.SegmentAt(k, a, b);
            if (!ContactSegment(a, b, reach, q, hit))
                continue;
            // A refusal skips just this segment; the next one overwrites the fields ContactSegment
            // has filled in.
            if (hit.CallFilter(hit.vLocalPoint, hit.vNormal, &r, 0) != 0)
                continue;
            hit.nElement = k;
            hit.pMeshObject = hit.pInnerMeshObject = &r;
            return true;
        }
        return false;
    case kindPoints:
        for (uint32_t k = nFirst; k < r.nCount; ++k)
        {
            const K3DFloatVector p = r.PointAt(k);
            const K3DFloatVector d = p - q;
            if (!(Distance2(p, q) <= (double)reach * reach))
                continue;
            const K3DFloatVector n = UnitOrZ(d);
            const K3DFloatVector at = Sum(p, Scaled(n, reach));
            if (hit.CallFilter(at, n, &r, 0) != 0)
                continue;
            WriteContact(hit, r, at, n, k);
            return true;
        }
        return false;
    default:
        return false;
    }
}

// Everything here is in local units, including hit.fpDistance, which must hold the current limit
// on entry. A motion without length can still hit a box it starts in, while the sphere, segment,
// point and nested kinds return false for it.
bool K3DCollisionMeshRecord::SweepSphere(K3DCollisionMeshRecord &r, const K3DFloatVector &s, float rad,
                                         const K3DFloatVector &e, HitInfo &hit)
{
    const K3DFloatVector d = e - s;
    const double l = d.Length();
    const K3DFloatVector u = l > 0 ? Scaled(d, (float)(1 / l)) : K3DFloatVector(0, 0, 0);
    const float reach = rad + r.fpMargin;
    switch (r.nKind)
    {
    case kindTriangles:
        return K3DCollision::UseFourWide() ? K3DCollision::SweepTriangles4(r, s, rad, e, hit)
                                           : K3DCollision::SweepTriangles(r, s, rad, e, hit);
    case kindCollider: {
        if (r.pCollider == nullptr || !(l > 0))
            return false;
        // The motion is cut at the nearest contact found so far, and at its
        // own end: a fresh record's 1e30 would overflow the nested world's
        // single-precision lengths.
        const K3DVector s2 = s;
        const double dist = std::fmin((double)hit.fpDistance, l);
        const K3DVector end(s2.x + d.x / l * dist, s2.y + d.y / l * dist, s2.z + d.z / l * dist);
        bool bNested;
        {
            ParentScope scope(hit, r);
            bNested = r.pCollider->HitTestSweptSphere(s2, end, rad, hit);
        }
        if (!bNested)
            return false;
        hit.pMeshObject = &r;
        hit.nId = r.nId;
        return true;
    }
    case kindSphere:
        // Two spheres meet when their centres are the sum of the radii apart, so the moving one
        // shrinks to a point and the fixed one grows.
        return l > 1e-8 && SweepSpherePoint(r, s, u, r.vBoundCentre, rad + r.fpBoundRadius, hit, l);
    case kindBox:
        return SweepBox(r, s, rad, e, hit);
    case kindSegments:
    case kindSegmentStrip:
    case kindPoints: {
        if (!(l > 1e-8))
            return false;
        bool bResult = false;
        // Runs through all elements, because a later one may be met earlier; each accepted contact
        // lowers hit.fpDistance, against which the following ones are compared.
        for (uint32_t k = 0; k < r.nCount; ++k)
        {
            bool bHit;
            if (r.nKind == kindPoints)
                bHit = SweepSpherePoint(r, s, u, r.PointAt(k), reach, hit, l);
            else
            {
                K3DFloatVector a, b;
                r.SegmentAt(k, a, b);
                bHit = SweepSphereSegment(r, s, u, a, b, reach, hit, l);
            }
            if (bHit)
            {
                // The point and segment helpers store element 0, so the real index is put in here.
                hit.nElement = k;
                hit.pMeshObject = hit.pInnerMeshObject = &r;
                bResult = true;
            }
        }
        return bResult;
    }
    default:
        return false;
    }
}

// Wraps SweepSphere for a record placed in a world. Scale makes the local path length h differ
// from fpLength, so the distance limit is converted on the way in and the result on the way out:
// for a world length of 10 and h = 5, a limit of 8 becomes 4, and a local hit at 3 is reported as
// 6.
bool K3DCollisionMeshRecord::SweepInWorld(K3DCollisionMeshRecord &r, const K3DVector &s, const K3DVector &e, float rad,
                                          HitInfo &hit, double fpLength, double fpInverseLength)
{
    const K3DFloatVector ls = ToLocalPoint(r, s), le = ToLocalPoint(r, e);
    const double h = (le - ls).Length();
    if (!(h > 0))
        return false;
    const K3DFloatVector u = Scaled(le - ls, (float)(1 / h));
    // Kept so that a miss restores the exact limit; converting it back would add rounding error
    // for each object missed.
    const float fpKept = hit.fpDistance;
    hit.fpDistance = (float)(hit.fpDistance * fpInverseLength * h);
    const float rho = rad * r.fpLocalScale + r.fpBoundRadius;
    const K3DFloatVector dc = r.vBoundCentre - ls;
    const float t = dc.InnerProduct(u);
    // The same cull as in the tree walk, now with the record's own bounding sphere. SweepSphere
    // comes last so that it runs only if the cull lets the object through.
    if (t > hit.fpDistance + rho || t < -rho || dc.InnerProduct(dc) - t * t > rho * rho ||
        !SweepSphere(r, ls, rad * r.fpLocalScale, le, hit))
    {
        hit.fpDistance = fpKept;
        return false;
    }
    // vPoint isn't converted here; HitTestSweptSphere derives it afresh from the final distance.
    if (r.bUniform)
    {
        r.rotation.TransformVector(hit.vNormal);
        hit.vNormal = UnitOrSelf(hit.vNormal);
    }
    else
        hit.vNormal = K3DCollision::TransformNormal(hit.vNormal, r.rotation);
    hit.fpDistance = (float)(fpLength * (1 / h) * hit.fpDistance);
    // A plain record is itself the object hit, so its pose is simply stored. For a nested one the
    // hit holds the inner object's pose, which is composed with this record's.
    if (r.nKind != kindCollider)
    {
        hit.objectRotation = r.rotation;
        hit.vObjectPosition = r.vPosition;
    }
    else
    {
        K3DFloatVector p = hit.vObjectPosition;
        r.rotation.TransformVector(p);
        hit.vObjectPosition = K3DVector(p.x + r.vPosition.x, p.y + r.vPosition.y, p.z + r.vPosition.z);
        hit.objectRotation = r.rotation.Product(hit.objectRotation);
    }
    return true;
}

// Returns the first accepted triangle in index order, not the deepest. A triangle counts from
// either side if its plane is within rho and the centre's foot lies inside it, edges widened by a
// tenth of rho.
bool K3DCollision::TestSphereTriangles(MeshCollision &r, const K3DFloatVector &q, float rho, HitInfo &hit,
                                       uint32_t nFirst)
{
    const float tol = 0.1f * rho;
    // A cluster holds four triangles shifted up by nClusterShift. With a shift of 1 that is 8, so
    // 20 triangles make 3 clusters, the last covering 16 to 19. Starting at nFirst 10 skips
    // cluster 0 and enters cluster 1 at triangle 10.
    const uint32_t nShift = (uint32_t)(r.nClusterShift + 2), nPerCluster = 1u << nShift;
    const uint32_t nClusters = (r.nCount + nPerCluster - 1) >> nShift;
    for (uint32_t c = nFirst >> nShift; c < nClusters; ++c)
    {
        const ClusterGroup &g = r.pClusterSpheres[c >> 2];
        const uint32_t lc = c & 3;
        const K3DFloatVector dc(q.x - g.x[lc], q.y - g.y[lc], q.z - g.z[lc]);
        const float reach = rho + g.radius[lc];
        if (dc.InnerProduct(dc) > reach * reach)
            continue;
        const uint32_t nEnd = std::min(r.nCount, (c + 1) << nShift);
        for (uint32_t i = std::max(nFirst, c << nShift); i < nEnd; ++i)
        {
            const TriangleBlock &b = r.pBlocks[i >> 2];
            const uint32_t l = i & 3;
            const K3DFloatVector v0(b.v[0][0][l], b.v[0][1][l], b.v[0][2][l]);
            const K3DFloatVector n(b.normal[0][l], b.normal[1][l], b.normal[2][l]);
            const float dist = (q - v0).InnerProduct(n);
            if (std::fabs(dist) > rho)
                continue;
            const K3DFloatVector f = q - Scaled(n, dist);
            if (!IsInsideTriangle(b, l, f, tol))
                continue;
            // The filter has three outcomes: 0 accepts the contact, 2 gives up the whole mesh, and
            // other values skip just this triangle.
            const int32_t nVerdict = hit.CallFilter(f, n, &r, i);
            if (nVerdict == 2)
                return false;
            if (nVerdict != 0)
                continue;
            WriteContact(hit, r, f, n, i);
            hit.pBlock = &b;
            return true;
        }
    }
    return false;
}

// Finds the nearest triangle whose plane the centre crosses between s and e, with the edges
// widened by the full radius. The distance is that of the centre's crossing, not of the sphere's
// surface first touching.
bool K3DCollision::SweepTriangles(MeshCollision &r, const K3DFloatVector &s, float rad, const K3DFloatVector &e,
                                  HitInfo &hit)
{
    const K3DFloatVector d = e - s;
    const double l = d.Length();
    const K3DFloatVector u = l > 0 ? Scaled(d, (float)(1 / l)) : K3DFloatVector(0, 0, 0);
    // Only crossings between the start and the end point count.
    const float fpEnd = (float)l;
    const uint32_t nShift = (uint32_t)(r.nClusterShift + 2), nPerCluster = 1u << nShift;
    const uint32_t nClusters = (r.nCount + nPerCluster - 1) >> nShift;
    bool bResult = false;
    for (uint32_t c = 0; c < nClusters; ++c)
    {
        const ClusterGroup &g = r.pClusterSpheres[c >> 2];
        const uint32_t lc = c & 3;
        const float rc = rad + g.radius[lc];
        const K3DFloatVector dc(g.x[lc] - s.x, g.y[lc] - s.y, g.z[lc] - s.z);
        const float w = dc.InnerProduct(u);
        // Skips clusters behind the start, past the end, beyond the nearest hit so far, or too far
        // from the path's line.
        if (-rc > w || w > rc + l || w - rc > hit.fpDistance || dc.InnerProduct(dc) - w * w > rc * rc)
            continue;
        const uint32_t nEnd = std::min(r.nCount, (c + 1) << nShift);
        for (uint32_t i = c << nShift; i < nEnd; ++i)
        {
            const TriangleBlock &b = r.pBlocks[i >> 2];
            const uint32_t li = i & 3;
            const K3DFloatVector v0(b.v[0][0][li], b.v[0][1][li], b.v[0][2][li]);
            const K3DFloatVector n(b.normal[0][li], b.normal[1][li], b.normal[2][li]);
            const float a = u.InnerProduct(n);
            // Motion almost within the plane has no well-defined crossing, and the division below
            // would blow up.
            if (!(std::fabs(a) >= 1e-6f))
                continue;
            // From 4 above a plane with normal (0,0,1), moving along (0.6,0,-0.8), this is -4 /
            // -0.8 = 5.
            const float t = (v0 - s).InnerProduct(n) / a;
            // The comparison is strict, so of two triangles crossed at the same distance the one
            // with the lower index stays.
            if (!(hit.fpDistance > t) || t < 0 || t > fpEnd)
                continue;
            const K3DFloatVector f = Sum(s, Scaled(u, t));
            if (!IsInsideTriangle(b, li, f, rad))
                continue;
            const int32_t nVerdict = hit.CallFilter(f, n, &r, i);
            // Returns false whatever bResult holds; when called through SweepInWorld, the old
            // distance limit is then restored.
            if (nVerdict == 2)
                return false;
            if (nVerdict != 0)
                continue;
            WriteContact(hit, r, f, n, i);
            hit.pBlock = &b;
            hit.fpDistance = t;
            bResult = true;
        }
    }
    return bResult;
}

// An empty tree returns false and leaves both outputs untouched.
bool K3DCollision::GetBoundingSphere(K3DVector &vCenter, double &fpRadius)
{
    if (m_pRoot == nullptr)
        return false;
    vCenter = m_pRoot->vCenter;
    fpRadius = m_pRoot->fpRadius;
    return true;
}

// A miss clears the object and block pointers, so a hit record used again doesn't keep an earlier
// result's object.
bool K3DCollision::HitTestPoint(const K3DVector &vPoint, float fpRadius, HitInfo &hit)
{
    if (m_pRoot != nullptr && TestPointInTree(m_pRoot, vPoint, fpRadius, hit))
        return true;
    hit.pMeshObject = nullptr;
    hit.pBlock = nullptr;
    return false;
}

namespace {

// Call only after a hit, as pMeshObject is dereferenced unchecked. The id comes from the outer
// object, but the object number comes from the inner one when there is one.
void SetObjectNumber(HitInfo &hit)
{
    hit.nId = hit.pMeshObject->nId;
    hit.nObjectNumber = hit.pMeshObject->nObjectNumber;
    if (hit.pInnerMeshObject != nullptr)
        hit.nObjectNumber = hit.pInnerMeshObject->nObjectNumber;
}

} // namespace

bool K3DCollision::HitTestSphere(const K3DVector &vCenter, float fpRadius, HitInfo &hit)
{
    if (m_pRoot == nullptr || !TestSphereInTree(m_pRoot, vCenter, fpRadius, hit))
    {
        hit.pMeshObject = nullptr;
        hit.pBlock = nullptr;
        return false;
    }
    SetObjectNumber(hit);
    return true;
}

// hit.fpDistance must be set beforehand, since it limits the search and isn't reset here. A miss
// doesn't clear the object pointers as the other queries do, so rely on the return value.
bool K3DCollision::HitTestSweptSphere(const K3DVector &s, const K3DVector &e, float fpRadius, HitInfo &hit)
{
    if (m_pRoot == nullptr)
        return false;
    const K3DVector d(e.x - s.x, e.y - s.y, e.z - s.z);
    const double l = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    if (!(l > 1e-8))
        return false;
    const K3DVector u(d.x / l, d.y / l, d.z / l);
    if (!SweepSphereInTree(m_pRoot, s, e, u, fpRadius, hit, l))
        return false;
    // Replaces the primitive's contact point with the position of the sphere's centre at the
    // moment of contact.
    hit.vPoint = K3DFloatVector((float)(s.x + u.x * hit.fpDistance), (float)(s.y + u.y * hit.fpDistance),
                                (float)(s.z + u.z * hit.fpDistance));
    hit.vNormal = UnitOrSelf(hit.vNormal);
    const K3DFloatVector uf((float)u.x, (float)u.y, (float)u.z);
    // Mirrors the direction at the contact plane, which needs the unit normal from above.
    // Direction (0.6,-0.8,0) on normal (0,1,0) gives (0.6,0.8,0); the sign of the normal makes no
    // difference.
    hit.vReflection = uf - Scaled(hit.vNormal, 2 * hit.vNormal.InnerProduct(uf));
    SetObjectNumber(hit);
    return true;
}

// A stand-alone mesh reports its bounds in its own local space, without applying its position or
// rotation.
bool K3DCollision::MeshObject::GetBoundingSphere(K3DVector &vCenter, double &fpRadius)
{
    vCenter = vBoundCentre;
    fpRadius = fpBoundRadius;
    return true;
}

// The point and radius are taken as local already; neither the record's pose nor fpLocalScale is
// applied, unlike in the tree walk.
bool K3DCollision::MeshObject::HitTestPoint(const K3DVector &vPoint, float fpRadius, HitInfo &hit)
{
    K3DFloatVector p;
    p = vPoint;
    return TestPoint(*this, p, fpRadius, hit);
}

// The contact stays in local space too, as ToParentSpace isn't called; the search starts at
// element 0.
bool K3DCollision::MeshObject::HitTestSphere(const K3DVector &vCenter, float fpRadius, HitInfo &hit)
{
    K3DFloatVector c;
    c = vCenter;
    return TestSphere(*this, c, fpRadius, hit, 0);
}

// Works in local units throughout, with hit.fpDistance as the limit on entry. The final steps of
// the world query, such as computing the reflection, are not done here.
bool K3DCollision::MeshObject::HitTestSweptSphere(const K3DVector &vStart, const K3DVector &vEnd, float fpRadius,
                                                  HitInfo &hit)
{
    K3DFloatVector s, e;
    s = vStart;
    e = vEnd;
    return SweepSphere(*this, s, fpRadius, e, hit);
}

} // namespace KovaraGL
