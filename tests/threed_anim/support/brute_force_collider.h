// A collider that tests every triangle it holds, one after the other, with
// an exact swept-sphere test, and completes its hit records itself the way
// the collision world completes them (barycentric place, interpolated
// normal, texture coordinates and vertex colours, the material and its
// texture samples).  The bake tests run every case against it as an
// answer independent of the world's tree and packed triangles.
#pragma once

#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_collider.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bake_test {

// The caller fills the collider's public list with plain triangle records, and the swept-sphere
// test walks that list in order. For each triangle, FirstContact finds the first fraction of the
// path at which the sphere touches it. Complete then writes a contact nearer than the hit record's
// current distance into that record, which narrows the search for the triangles that follow. The
// record is therefore input as well as output: its distance must hold the search limit before the
// call. Contact times are worked out in double and narrowed to float only for the record.
struct BruteForceTriangle
{
    ::K3DFloatVector p[3];
    ::K3DFloatVector n[3];
    // When false, n is ignored and the hit normal points from the contact point to the sphere's
    // centre.
    bool bNormals = false;
    K2DFloatVector uv[3];
    Color3D color[3];
    // When false, color is ignored and the hit gets white as its multiplied colour and zero as its
    // added one.
    bool bColors = false;
    // May be null; the record then keeps the values of a default-constructed sample. The collider
    // does not delete it, so it must outlive the tests.
    KovaraGL::K3DMaterial *pMaterial = nullptr;
};

class BruteForceCollider : public KovaraGL::K3DCollider
{
public:
    using HitInfo = KovaraGL::K3DCollisionHitInfo;
    using V = ::K3DFloatVector;

    // A triangle's position here is reported as the hit's nElement, so reordering the list changes
    // the results.
    std::vector<BruteForceTriangle> triangles;

    // This and the two tests below report nothing. To test a sphere at rest, pass the same start
    // and end to the swept test, which then finds overlaps at distance 0.
    bool GetBoundingSphere(::K3DVector &, double &) override { return false; }
    bool HitTestPoint(const ::K3DVector &, float, HitInfo &) override { return false; }
    bool HitTestSphere(const ::K3DVector &, float, HitInfo &) override { return false; }

    bool HitTestSweptSphere(const ::K3DVector &vStart, const ::K3DVector &vEnd, float fpRadius, HitInfo &hit) override
    {
        const double S[3] = {vStart.x, vStart.y, vStart.z};
        const double D[3] = {vEnd.x - vStart.x, vEnd.y - vStart.y, vEnd.z - vStart.z};
        const double length = std::sqrt(Dot(D, D));
        bool bHit = false;
        for (size_t i = 0; i < triangles.size(); ++i)
        {
            double t = 0;
            if (!FirstContact(triangles[i], S, D, fpRadius, t))
                continue;
            // t is a fraction of the path while the record holds a length: t = 0.25 on a path of
            // length 8 gives 2.
            const double distance = t * length;
            // The contact must be strictly nearer, so one exactly at the caller's limit is no hit.
            // The negated form also rejects a distance that is not a number.
            if (!(distance < hit.fpDistance))
                continue;
            // This is the sphere's centre at the contact, not the touched point; Complete derives
            // that from it.
            double X[3];
            for (int k = 0; k < 3; ++k)
                X[k] = S[k] + t * D[k];
            Complete(hit, triangles[i], (uint32_t)i, X, distance);
            bHit = true;
        }
        return bHit;
    }

private:
    static double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
    static void Load(const V &v, double out[3])
    {
        out[0] = v.x;
        out[1] = v.y;
        out[2] = v.z;
    }

    // The smallest t in [0, 1] of a root of a t² + b t + c = 0.
    static bool SmallestRoot(double a, double b, double c, double &t)
    {
        // With c as squared distance minus squared radius, c <= 0 means the sphere touches already
        // at the start.
        if (c <= 0)
        {
            t = 0;
            return true;
        }
        if (!(a > 0))
            return false;
        // Example: a centre 2 away, moving 2 straight at a corner with radius 1, gives a = 4, b =
        // -8, c = 3. The discriminant is 16 and the root (8 - 4) / 8 = 0.5, where the centre is 1
        // away.
        const double disc = b * b - 4 * a * c;
        if (disc < 0)
            return false;
        // Since c > 0 here, both roots have the same sign. If the smaller is negative, so is the
        // other and the sphere is moving away, so the larger root need not be tried.
        const double r = (-b - std::sqrt(disc)) / (2 * a);
        if (r < 0 || r > 1)
            return false;
        t = r;
        return true;
    }

    // The barycentric weights (toward corners 1 and 2) of a point of the
    // triangle's plane.
    static void Weights(const double P[3][3], const double X[3], double &u, double &v)
    {
        // Solves the two equations w·e1 and w·e2 for u and v by Cramer's rule. A part of w
        // perpendicular to the plane drops out of both products, so a point off the plane gets the
        // weights of its projection.
        double e1[3], e2[3], w[3];
        for (int k = 0; k < 3; ++k)
            e1[k] = P[1][k] - P[0][k], e2[k] = P[2][k] - P[0][k], w[k] = X[k] - P[0][k];
        const double d11 = Dot(e1, e1), d12 = Dot(e1, e2), d22 = Dot(e2, e2), w1 = Dot(w, e1), w2 = Dot(w, e2);
        const double det = d11 * d22 - d12 * d12;
        u = det != 0 ? (d22 * w1 - d12 * w2) / det : 0;
        v = det != 0 ? (d11 * w2 - d12 * w1) / det : 0;
    }

    // The nearest point of the triangle to x.
    static void ClosestPoint(const double P[3][3], const double x[3], double out[3])
    {
        double u, v;
        Weights(P, x, u, v);
        // Corner 0 has weight 1 - u - v, so these three tests say that no weight is negative and
        // the projection lies within the triangle.
        if (u >= 0 && v >= 0 && u + v <= 1)
        {
            for (int k = 0; k < 3; ++k)
                out[k] = P[0][k] + u * (P[1][k] - P[0][k]) + v * (P[2][k] - P[0][k]);
            return;
        }
        double best = 1e300;
        for (int e = 0; e < 3; ++e)
        {
            const double *a = P[e], *b = P[(e + 1) % 3];
            double ab[3], ax[3];
            for (int k = 0; k < 3; ++k)
                ab[k] = b[k] - a[k], ax[k] = x[k] - a[k];
            const double l = Dot(ab, ab);
            // Clamping keeps the point on the edge between its two corners, so corners need no
            // case of their own.
            const double s = l > 0 ? std::clamp(Dot(ax, ab) / l, 0.0, 1.0) : 0.0;
            double q[3], d[3];
            for (int k = 0; k < 3; ++k)
                q[k] = a[k] + s * ab[k], d[k] = x[k] - q[k];
            if (Dot(d, d) < best)
            {
                best = Dot(d, d);
                for (int k = 0; k < 3; ++k)
                    out[k] = q[k];
            }
        }
    }

    // The first t in [0, 1] at which the moving sphere touches the
    // triangle: its face, an edge or a corner.
    static bool FirstContact(const BruteForceTriangle &tri, const double S[3], const double D[3], double r, double &t)
    {
        double P[3][3];
        for (int k = 0; k < 3; ++k)
            Load(tri.p[k], P[k]);
        double c[3], d[3];
        ClosestPoint(P, S, c);
        for (int k = 0; k < 3; ++k)
            d[k] = S[k] - c[k];
        // A sphere that overlaps or just touches at the start is a contact at 0. The searches
        // below can thus assume that it starts clear of the triangle.
        if (Dot(d, d) <= r * r)
        {
            t = 0;
            return true;
        }
        bool bFound = false;
        // Lies beyond the valid range, so that the first candidate in [0, 1] is smaller and
        // replaces it.
        t = 2;
        double e1[3], e2[3], n[3];
        for (int k = 0; k < 3; ++k)
            e1[k] = P[1][k] - P[0][k], e2[k] = P[2][k] - P[0][k];
        n[0] = e1[1] * e2[2] - e1[2] * e2[1];
        n[1] = e1[2] * e2[0] - e1[0] * e2[2];
        n[2] = e1[0] * e2[1] - e1[1] * e2[0];
        const double nl = std::sqrt(Dot(n, n));
        if (nl > 0)
        {
            for (double &x : n)
                x /= nl;
            double w[3];
            for (int k = 0; k < 3; ++k)
                w[k] = S[k] - P[0][k];
            const double s0 = Dot(n, w), nd = Dot(n, D);
            // The side of the plane on which the centre starts; the sphere is met at signed
            // distance sigma * r, so both faces of a triangle can be hit.
            const double sigma = s0 >= 0 ? 1 : -1;
            // Moving parallel to the plane leaves the distance to it unchanged, so only an edge or
            // a corner can be met first.
            if (nd != 0)
            {
                // Example: s0 = 3, r = 1 and nd = -4 give (1 - 3) / -4 = 0.5, where the centre is
                // 1 from the plane.
                const double tf = (sigma * r - s0) / nd;
                if (tf >= 0 && tf <= 1)
                {
                    double X[3], u, v;
                    // Steps back from the centre by the radius along the normal to the point on
                    // the plane, which must then lie within the triangle.
                    for (int k = 0; k < 3; ++k)
                        X[k] = S[k] + tf * D[k] - sigma * r * n[k];
                    Weights(P, X, u, v);
                    if (u >= 0 && v >= 0 && u + v <= 1)
                        t = tf, bFound = true;
                }
            }
        }
        for (int e = 0; e < 3; ++e)
        {
            // The corner.
            double w[3];
            // Each pass takes one corner and the edge that starts there, so three passes cover all
            // corners and edges. w serves both tests.
            for (int k = 0; k < 3; ++k)
                w[k] = S[k] - P[e][k];
            double tv;
            if (SmallestRoot(Dot(D, D), 2 * Dot(w, D), Dot(w, w) - r * r, tv) && tv < t)
                t = tv, bFound = true;
            // The edge as an infinite cylinder, the contact within the edge.
            const double *a = P[e], *b = P[(e + 1) % 3];
            double ab[3];
            for (int k = 0; k < 3; ++k)
                ab[k] = b[k] - a[k];
            const double l2 = Dot(ab, ab);
            if (!(l2 > 0))
                continue;
            double wp[3], dp[3];
            // Taking out the parts along the edge leaves the motion across it, which turns the
            // cylinder into a circle test. fw and fd keep the removed parts as fractions of the
            // edge.
            const double fw = Dot(w, ab) / l2, fd = Dot(D, ab) / l2;
            for (int k = 0; k < 3; ++k)
                wp[k] = w[k] - fw * ab[k], dp[k] = D[k] - fd * ab[k];
            double te;
            if (SmallestRoot(Dot(dp, dp), 2 * Dot(wp, dp), Dot(wp, wp) - r * r, te) && te < t)
            {
                // Where along the edge the contact falls, 0 at a and 1 at b. Outside that range
                // only the endless cylinder was met; the sphere can then reach this edge only by
                // way of a corner, which the corner tests cover.
                const double s = fw + te * fd;
                if (s >= 0 && s <= 1)
                    t = te, bFound = true;
            }
        }
        return bFound;
    }

    // Blends the three low bytes separately. Corner values 200, 100 and 0 with weights 0.5, 0.25
    // and 0.25 give 125. The top byte is 0xFF whatever the corners hold.
    static uint32_t Mix(const uint32_t rgb[3], const float w[3])
    {
        uint32_t out = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8)
        {
            float x = 0;
            for (int k = 0; k < 3; ++k)
                x += (float)((rgb[k] >> shift) & 0xFF) / 255.0f * w[k];
            out |= (uint32_t)std::clamp(std::lrint(x * 255.0f), 0L, 255L) << shift;
        }
        return out;
    }

    // X is the centre at the contact. The touched point is found anew from it, so face, edge and
    // corner contacts share one path and FirstContact need not say which it met.
    static void Complete(HitInfo &hit, const BruteForceTriangle &tri, uint32_t i, const double X[3], double distance)
    {
        double P[3][3], C[3], u, v;
        for (int k = 0; k < 3; ++k)
            Load(tri.p[k], P[k]);
        ClosestPoint(P, X, C);
        Weights(P, C, u, v);
        const float w[3] = {(float)(1 - u - v), (float)u, (float)v};
        // The triangles carry no transform, so world and local values are the same here and for
        // the normal.
        hit.vPoint = hit.vLocalPoint = V((float)C[0], (float)C[1], (float)C[2]);
        V n;
        if (tri.bNormals)
            for (int k = 0; k < 3; ++k)
                n = V(n.x + tri.n[k].x * w[k], n.y + tri.n[k].y * w[k], n.z + tri.n[k].z * w[k]);
        else
            n = V((float)(X[0] - C[0]), (float)(X[1] - C[1]), (float)(X[2] - C[2]));
        const float l = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        // A zero length is left undivided, as when the centre lies on the triangle and there are
        // no corner normals.
        if (l > 0)
            n = V(n.x / l, n.y / l, n.z / l);
        hit.vNormal = hit.vLocalNormal = n;
        hit.barycentric[0] = (float)u;
        hit.barycentric[1] = (float)v;
        hit.texCoord[0] = tri.uv[0].x + (tri.uv[1].x - tri.uv[0].x) * w[1] + (tri.uv[2].x - tri.uv[0].x) * w[2];
        hit.texCoord[1] = tri.uv[0].y + (tri.uv[1].y - tri.uv[0].y) * w[1] + (tri.uv[2].y - tri.uv[0].y) * w[2];
        hit.rgbColor = 0xFFFFFFFFu;
        hit.rgbColor2 = 0;
        if (tri.bColors)
        {
            const uint32_t mul[3] = {tri.color[0].rgbMul, tri.color[1].rgbMul, tri.color[2].rgbMul};
            const uint32_t add[3] = {tri.color[0].rgbAdd, tri.color[1].rgbAdd, tri.color[2].rgbAdd};
            hit.rgbColor = Mix(mul, w);
            hit.rgbColor2 = Mix(add, w);
        }
        hit.pMaterial = tri.pMaterial;
        KovaraGL::K3DMaterialSample sample;
        if (tri.pMaterial != nullptr)
            tri.pMaterial->SampleTextures(&sample, hit.texCoord[0], hit.texCoord[1]);
        hit.samples.nFlags = sample.flags;
        hit.samples.rgbDiffusion = sample.rgbDiffusion;
        hit.samples.rgbLuminous = sample.rgbLuminous;
        hit.samples.fpLuminousApply = sample.fpLuminousApply;
        hit.samples.rgbNormal = sample.rgbNormal;
        hit.samples.rgbHeight = sample.rgbHeight;
        hit.samples.rgbSpecular = sample.rgbSpecular;
        // Becomes the limit that the remaining triangles have to beat.
        hit.fpDistance = (float)distance;
        hit.nElement = i;
        hit.pBlock = nullptr;
    }
};

} // namespace bake_test
