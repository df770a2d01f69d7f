#include "common/kovaragl/k3d_render_context_interface.h"

#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderContextInterface, KovaraGL::KGLPaintContextInterface,
                            KovaraGL::K3DRenderBufferInterface)

namespace KovaraGL {

namespace {

// The state both computations read, and the point or centre in view
// coordinates.
struct ViewState
{
    KGLImageRect viewport;
    K3DFloatVector vScreen;
    double zScale = 0, pixelAspect = 0;
    K3DMatrix camera, transform;
    K3DVector vCamera, vTranslation;
};

K3DVector Sum(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DVector Difference(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

// Reads the state and answers v = C·(M·p + t) − c.
K3DVector ToView(K3DRenderContextInterface *pContext, ViewState &state, const K3DVector &vPoint)
{
    pContext->GetViewPort(&state.viewport);
    pContext->GetProjectionScreen(state.vScreen, state.zScale, state.pixelAspect);
    pContext->GetCamera(state.camera, state.vCamera);
    pContext->GetMatrixTransformation(state.transform, state.vTranslation, nullptr, nullptr);
    K3DVector p;
    state.transform.TransformVector(p, vPoint);
    K3DVector v;
    state.camera.TransformVector(v, Sum(p, state.vTranslation));
    return Difference(v, state.vCamera);
}

// The matrices' bytes are the same (as memcmp would find), compared a word at
// a time without a library call: the sphere test asks this on every call.
bool BitEqual(const K3DMatrix &a, const K3DMatrix &b)
{
    static_assert(sizeof(K3DMatrix) % sizeof(uint32_t) == 0, "a matrix is whole words");
    uint32_t wordsA[sizeof(K3DMatrix) / sizeof(uint32_t)], wordsB[sizeof(K3DMatrix) / sizeof(uint32_t)];
    std::memcpy(wordsA, &a, sizeof a);
    std::memcpy(wordsB, &b, sizeof b);
    uint32_t nDifference = 0;
    for (size_t i = 0; i < sizeof(K3DMatrix) / sizeof(uint32_t); ++i)
        nDifference |= wordsA[i] ^ wordsB[i];
    return nDifference == 0;
}

// The sure tests' limits: inside them no product of the exact test
// overflows or loses its relative precision, so the bounds' margin (far
// above the exact test's rounding) decides every plane the same way.
constexpr double kSureMin = 1e-30, kSureMax = 1e30, kSureMargin = 1e-9;

bool InSureRange(double x)
{
    const double m = std::fabs(x);
    return m == 0 || (m >= kSureMin && m <= kSureMax);
}

// The planes' sure bounds: the exact test rejects when |I·(n·(d / n·n))|
// exceeds the radius, i.e. d · |I·n| / n·n, up to rounding far below
// kSureMargin · ‖|I|·|n|‖ relative.
void DeriveBounds(K3DSphereView &view)
{
    const K3DMatrix &I = view.inverse;
    const double entries[9] = {I.m00, I.m01, I.m02, I.m10, I.m11, I.m12, I.m20, I.m21, I.m22};
    bool bInverse = true;
    for (double e : entries)
        bInverse = bInverse && InSureRange(e);
    K3DMatrix absolute(std::fabs(I.m00), std::fabs(I.m01), std::fabs(I.m02), std::fabs(I.m10), std::fabs(I.m11),
                       std::fabs(I.m12), std::fabs(I.m20), std::fabs(I.m21), std::fabs(I.m22));
    for (int i = 0; i < 5; ++i)
    {
        const K3DVector &n = view.normals[i];
        const double nn = view.normalSquares[i];
        K3DVector w, g;
        I.TransformVector(w, n);
        absolute.TransformVector(g, K3DVector(std::fabs(n.x), std::fabs(n.y), std::fabs(n.z)));
        const double length = w.Absolute(), bound = g.Absolute();
        const bool bBounds = bInverse && InSureRange(n.x) && InSureRange(n.y) && InSureRange(n.z) && nn >= kSureMin &&
                             nn <= kSureMax && bound >= kSureMin && bound <= kSureMax;
        // NaN bounds: every comparison fails, so the exact test decides.
        view.lower[i] = bBounds ? (length - 2 * kSureMargin * bound) / nn : std::nan("");
        view.upper[i] = bBounds ? (length + 2 * kSureMargin * bound) / nn : std::nan("");
    }
}

// The margin of the plane test in the sphere's own coordinates: the
// rounding of n·v, either way, is below 40 ulp of the span, and with every
// input of at most kSureMax what a result too small for full precision can
// add stays far below the floor.
constexpr double kWorldMargin = 1e-9, kWorldFloor = 1e-200;

bool InWorldRange(double x)
{
    return std::fabs(x) <= kSureMax;
}

bool InWorldRange(const K3DVector &v)
{
    return InWorldRange(v.x) && InWorldRange(v.y) && InWorldRange(v.z);
}

bool InWorldRange(const K3DMatrix &m)
{
    return InWorldRange(K3DVector(m.m00, m.m01, m.m02)) && InWorldRange(K3DVector(m.m10, m.m11, m.m12)) &&
           InWorldRange(K3DVector(m.m20, m.m21, m.m22));
}

// The planes in the sphere's own coordinates: n·(C·(M·p + t) − c) is
// (nᵀ·C·M)·p + n·(C·t − c) up to rounding, which |n|ᵀ·(|C|·(|M|·|p| + |t|) +
// |c|) bounds: at most A · max |p| + B.
void DeriveWorldPlanes(K3DSphereView &view)
{
    const K3DMatrix cm = view.camera * view.transform;
    K3DVector ct;
    view.camera.TransformVector(ct, view.vTranslation);
    ct = Difference(ct, view.vCamera);
    auto absolute = [](const K3DMatrix &m) {
        return K3DMatrix(std::fabs(m.m00), std::fabs(m.m01), std::fabs(m.m02), std::fabs(m.m10), std::fabs(m.m11),
                         std::fabs(m.m12), std::fabs(m.m20), std::fabs(m.m21), std::fabs(m.m22));
    };
    const K3DMatrix aC = absolute(view.camera), aCM = aC * absolute(view.transform);
    K3DVector aCt;
    aC.TransformVector(
        aCt, K3DVector(std::fabs(view.vTranslation.x), std::fabs(view.vTranslation.y), std::fabs(view.vTranslation.z)));
    aCt = Sum(aCt, K3DVector(std::fabs(view.vCamera.x), std::fabs(view.vCamera.y), std::fabs(view.vCamera.z)));
    // One span for all planes (the largest), and the largest centre
    // coordinate for which no plane's n·v, with its margin, leaves the
    // sure tests' range: |n·v| ≤ ‖P‖₁ · max |p| + |q|.
    // No intermediate of either computation overflows: the inputs and the
    // centre are at most kSureMax (and NaN fails every test).
    bool bFinite = InWorldRange(view.camera) && InWorldRange(view.transform) && InWorldRange(view.vTranslation) &&
                   InWorldRange(view.vCamera);
    double spanA = 0, spanB = 0, sumP = 0, maxQ = 0;
    for (int i = 0; i < 5; ++i)
    {
        const K3DVector &n = view.normals[i];
        const K3DVector an(std::fabs(n.x), std::fabs(n.y), std::fabs(n.z));
        double *pPlane = view.planes[i];
        pPlane[0] = n.x * cm.m00 + n.y * cm.m10 + n.z * cm.m20;
        pPlane[1] = n.x * cm.m01 + n.y * cm.m11 + n.z * cm.m21;
        pPlane[2] = n.x * cm.m02 + n.y * cm.m12 + n.z * cm.m22;
        pPlane[3] = n.InnerProduct(ct);
        const double a = an.x * (aCM.m00 + aCM.m01 + aCM.m02) + an.y * (aCM.m10 + aCM.m11 + aCM.m12) +
                         an.z * (aCM.m20 + aCM.m21 + aCM.m22);
        const double b = an.InnerProduct(aCt);
        for (int j = 0; j < 4; ++j)
            bFinite = bFinite && InWorldRange(pPlane[j]);
        bFinite = bFinite && InWorldRange(n) && InWorldRange(a) && InWorldRange(b);
        spanA = a > spanA ? a : spanA;
        spanB = b > spanB ? b : spanB;
        const double p1 = std::fabs(pPlane[0]) + std::fabs(pPlane[1]) + std::fabs(pPlane[2]);
        sumP = p1 > sumP ? p1 : sumP;
        maxQ = std::fabs(pPlane[3]) > maxQ ? std::fabs(pPlane[3]) : maxQ;
    }
    view.spanWorld[0] = spanA;
    view.spanWorld[1] = spanB;
    // Half the range for n·v, the rest for the margin and rounding; a
    // negative size (nothing fits) sends every sphere to the exact test.
    const double room = kSureMax / 4 - maxQ - spanB;
    const double size = room / (sumP + spanA + 1.0);
    view.sizeWorld = bFinite && size > 0 ? (size < kSureMax ? size : kSureMax) : -1;
}

// The derived view of the state (the computations IsSphereIntoView makes
// from it on every call otherwise).
void DeriveSphereView(const ViewState &state, K3DSphereView &view)
{
    view.camera = state.camera;
    view.transform = state.transform;
    view.vCamera = state.vCamera;
    view.vTranslation = state.vTranslation;
    view.left = state.viewport.x, view.top = state.viewport.y;
    view.right = view.left + state.viewport.w, view.bottom = view.top + state.viewport.h;
    view.sx = state.vScreen.x, view.sy = state.vScreen.y, view.k = state.zScale, view.a = state.pixelAspect;
    view.bParallel = state.vScreen.z == 0;
    if (view.bParallel)
    {
        const K3DMatrix m = state.camera * state.transform;
        view.stretch = std::sqrt(std::fmax(
            std::fmax(m.m00 * m.m00 + m.m10 * m.m10 + m.m20 * m.m20, m.m01 * m.m01 + m.m11 * m.m11 + m.m21 * m.m21),
            m.m02 * m.m02 + m.m12 * m.m12 + m.m22 * m.m22));
        return;
    }
    const double s = static_cast<float>(view.k * state.vScreen.z);
    view.normals[0] = K3DVector(0, 0, -1);
    view.normals[1] = K3DVector(0, -s, view.top - view.sy);
    view.normals[2] = K3DVector(0, s, view.sy - view.bottom);
    view.normals[3] = K3DVector(-s, 0, (view.left - view.sx) * view.a);
    view.normals[4] = K3DVector(s, 0, (view.sx - view.right) * view.a);
    for (int i = 0; i < 5; ++i)
        view.normalSquares[i] = view.normals[i].InnerProduct(view.normals[i]);
    view.inverse.InverseOf(state.camera * state.transform);
    DeriveBounds(view);
    DeriveWorldPlanes(view);
}

// IsSphereIntoView over a derived view: the same operations on the same
// values, so the same answer.
bool SphereIntoViewExactly(const K3DSphereView &view, const K3DVector &vCenter, double radius)
{
    K3DVector p;
    view.transform.TransformVector(p, vCenter);
    K3DVector c;
    view.camera.TransformVector(c, Sum(p, view.vTranslation));
    const K3DVector v = Difference(c, view.vCamera);
    if (view.bParallel)
    {
        const double k = view.k, a = view.a;
        const double r = radius * view.stretch;
        const double px = v.x * k / a + view.sx, rx = k * r / a;
        const double py = v.y * k + view.sy, ry = k * r;
        return !(view.left > px + rx || px - rx > view.right || view.top > py + ry || py - ry > view.bottom);
    }
    const bool bSure = radius >= 0 && radius <= kSureMax;
    // With v finite, a zero component of a normal adds a zero to its sum,
    // which changes neither its value nor whether it is above 0.
    const bool bFinite = std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
    for (int i = 0; i < 5; ++i)
    {
        const K3DVector &n = view.normals[i];
        const double d = !bFinite ? n.InnerProduct(v)
                         : i == 0 ? n.z * v.z
                         : i <= 2 ? n.y * v.y + n.z * v.z
                                  : n.x * v.x + n.z * v.z;
        if (!(d > 0))
            continue;
        if (bSure && d >= kSureMin && d <= kSureMax)
        {
            if (d * view.lower[i] > radius)
                return false;
            if (d * view.upper[i] < radius)
                continue;
        }
        K3DVector m = n;
        m *= d / view.normalSquares[i];
        K3DVector w;
        view.inverse.TransformVector(w, m);
        if (w.Absolute() > radius)
            return false;
    }
    return true;
}

// The same answer as SphereIntoViewExactly, for most spheres without
// taking the centre into view coordinates: a plane whose n·v lies, by the
// span's bound, wholly at or below 0 is passed as the exact test passes it;
// one whose n·v lies wholly above 0 and whose bounds decide for the whole
// interval is decided so; any other plane sends the sphere to the exact test.
inline __attribute__((always_inline)) bool SphereIntoView(const K3DSphereView &view, const K3DVector &vCenter,
                                                          double radius)
{
    const double x = vCenter.x, y = vCenter.y, z = vCenter.z;
    // Not std::fabs: this target builds it with the x87 unit, through memory.
    const double ax = x < 0 ? -x : x, ay = y < 0 ? -y : y, az = z < 0 ? -z : z;
    const double axy = ax > ay ? ax : ay;
    const double size = axy > az ? axy : az;
    // NaN goes to the exact test too, and so does every sphere of a parallel
    // projection (no planes: a negative limit).
    const double limit = view.sizeWorld;
    if (!(ax <= limit && ay <= limit && az <= limit && radius >= 0 && radius <= kSureMax))
        return SphereIntoViewExactly(view, vCenter, radius);
    const double e = kWorldMargin * (view.spanWorld[0] * size + view.spanWorld[1]) + kWorldFloor;
    for (int i = 0; i < 5; ++i)
    {
        const double *pPlane = view.planes[i];
        const double d = pPlane[0] * x + pPlane[1] * y + pPlane[2] * z + pPlane[3];
        const double high = d + e;
        if (!(high > 0))
            continue;
        const double low = d - e;
        if (!(low >= kSureMin))
            return SphereIntoViewExactly(view, vCenter, radius);
        if (low * view.lower[i] > radius)
            return false;
        if (!(high * view.upper[i] < radius))
            return SphereIntoViewExactly(view, vCenter, radius);
    }
    return true;
}

} // namespace

K3DRenderContextInterface::K3DRenderContextInterface() {}

K3DRenderContextInterface::~K3DRenderContextInterface() {}

bool K3DRenderContextInterface::SphereIntoNewView(const K3DVector &vCenter, double radius, uint32_t nSerial,
                                                  uint32_t nSequence)
{
    SphereViewCache &cache = m_sphereView;
    ViewState state;
    GetViewPort(&state.viewport);
    GetProjectionScreen(state.vScreen, state.zScale, state.pixelAspect);
    GetCamera(state.camera, state.vCamera);
    GetMatrixTransformation(state.transform, state.vTranslation, nullptr, nullptr);
    K3DSphereView view;
    DeriveSphereView(state, view);
    // One filler at a time; a caller that finds the cache being filled
    // answers from its own view.
    uint32_t nExpected = nSequence;
    if ((nSequence & 1) == 0 && __atomic_compare_exchange_n(&cache.nSequence, &nExpected, nSequence + 1, false,
                                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    {
        __atomic_thread_fence(__ATOMIC_RELEASE);
        cache.view = view;
        __atomic_store_n(&cache.nSerial, nSerial, __ATOMIC_RELAXED);
        // Never back to 0, the word of an empty cache.
        __atomic_store_n(&cache.nSequence, nSequence + 2 != 0 ? nSequence + 2 : 2, __ATOMIC_RELEASE);
    }
    return SphereIntoView(view, vCenter, radius);
}

bool K3DRenderContextInterface::IsSphereIntoView(const K3DVector &vCenter, double radius)
{
    if (m_bViewSerial)
    {
        SphereViewCache &cache = m_sphereView;
        const uint32_t nSerial = __atomic_load_n(&m_nViewSerial, __ATOMIC_ACQUIRE);
        const uint32_t nSequence = __atomic_load_n(&cache.nSequence, __ATOMIC_ACQUIRE);
        if (nSequence != 0 && (nSequence & 1) == 0 && __atomic_load_n(&cache.nSerial, __ATOMIC_RELAXED) == nSerial)
        {
            const bool bInto = SphereIntoView(cache.view, vCenter, radius);
            // A fill that began meanwhile may have torn what was read.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&cache.nSequence, __ATOMIC_RELAXED) == nSequence)
                return bInto;
        }
        return SphereIntoNewView(vCenter, radius, nSerial, nSequence);
    }
    ViewState state;
    const K3DVector v = ToView(this, state, vCenter);
    const double left = state.viewport.x, top = state.viewport.y;
    const double right = left + state.viewport.w, bottom = top + state.viewport.h;
    const double sx = state.vScreen.x, sy = state.vScreen.y, k = state.zScale, a = state.pixelAspect;
    if (state.vScreen.z == 0)
    {
        // Parallel projection: the projected disc against the viewport;
        // touching counts as visible.  The radius is given in the sphere's
        // own coordinates: the longest column of C·M is how far the
        // transformation stretches it.
        const K3DMatrix m = state.camera * state.transform;
        const double stretch = std::sqrt(std::fmax(
            std::fmax(m.m00 * m.m00 + m.m10 * m.m10 + m.m20 * m.m20, m.m01 * m.m01 + m.m11 * m.m11 + m.m21 * m.m21),
            m.m02 * m.m02 + m.m12 * m.m12 + m.m22 * m.m22));
        const double r = radius * stretch;
        const double px = v.x * k / a + sx, rx = k * r / a;
        const double py = v.y * k + sy, ry = k * r;
        return !(left > px + rx || px - rx > right || top > py + ry || py - ry > bottom);
    }
    // Perspective (a NaN distance lands here too): the planes through the
    // eye and the viewport's edges.  A centre outside a plane by d is
    // rejected when the offset d·n (n of unit length), taken back into the
    // sphere's own coordinates, is longer than the radius.  The normals are
    // used as they are: d·n = ((n·v) / (n·n))·n, so no plane needs a square
    // root until it is the one that may reject.
    const double s = static_cast<float>(k * state.vScreen.z);
    const K3DVector normals[5] = {
        K3DVector(0, 0, -1),
        K3DVector(0, -s, top - sy),
        K3DVector(0, s, sy - bottom),
        K3DVector(-s, 0, (left - sx) * a),
        K3DVector(s, 0, (sx - right) * a),
    };
    bool flagInverse = false;
    K3DMatrix inverse;
    for (K3DVector n : normals)
    {
        const double d = n.InnerProduct(v);
        if (!(d > 0))
            continue;
        if (!flagInverse)
        {
            // A singular product gives the zero matrix: no plane rejects.
            InverseForSphere(state.camera, state.transform, inverse);
            flagInverse = true;
        }
        n *= d / n.InnerProduct(n);
        K3DVector w;
        inverse.TransformVector(w, n);
        if (w.Absolute() > radius)
            return false;
    }
    return true;
}

void K3DRenderContextInterface::InverseForSphere(const K3DMatrix &camera, const K3DMatrix &transform,
                                                 K3DMatrix &inverse)
{
    SphereInverse &cache = m_sphereInverse;
    if (__atomic_exchange_n(&cache.nBusy, 1, __ATOMIC_ACQUIRE) != 0)
    {
        inverse.InverseOf(camera * transform);
        return;
    }
    if (!cache.bValid || !BitEqual(cache.camera, camera) || !BitEqual(cache.transform, transform))
    {
        cache.inverse.InverseOf(camera * transform);
        cache.camera = camera;
        cache.transform = transform;
        cache.bValid = true;
    }
    inverse = cache.inverse;
    __atomic_store_n(&cache.nBusy, 0, __ATOMIC_RELEASE);
}

bool K3DRenderContextInterface::GetProjectedPosition(K2DVector &vDst, const K3DVector &vPoint, double limit)
{
    ViewState state;
    const K3DVector v = ToView(this, state, vPoint);
    const double sz = state.vScreen.z;
    double scale = state.zScale;
    if (sz != 0)
    {
        if (v.z <= 0 || std::fabs(sz * v.x) > v.z * limit || std::fabs(sz * v.y) > v.z * limit)
            return false;
        scale = sz / v.z * state.zScale;
    }
    vDst.x = v.x * scale / state.pixelAspect + state.vScreen.x;
    vDst.y = v.y * scale + state.vScreen.y;
    return true;
}

int K3DRenderContextInterface::ExtendedOperation(uint32_t, uint32_t)
{
    return 0;
}

K3DRenderDevice *K3DRenderContextInterface::GetRenderDevice(uint32_t, uint32_t)
{
    return nullptr;
}

int K3DRenderContextInterface::AttachRenderDevice(K3DRenderDevice *, uint32_t, uint32_t)
{
    return 1;
}

void K3DRenderContextInterface::SetCameraLookAt(const K3DVector &vTarget, const K3DVector &vView, const K3DVector &vTop)
{
    K3DMatrix m;
    const K3DVector vPosition = m.CameraAngleOf(vTarget, vView, vTop);
    SetCamera(m, vPosition);
}

void K3DRenderContextInterface::SetCameraLookAt(const K3DVector &vTarget, const K3DVector &vView, double rollDegrees)
{
    const double angle = rollDegrees * M_PI / 180.0;
    const double c = std::cos(angle), s = std::sin(angle);
    K3DMatrix m;
    m.m00 = c, m.m01 = -s;
    m.m10 = s, m.m11 = c;
    m.m22 = 1;
    // Then the turn of the viewing direction onto +Z.
    m.RotateToDirection(Difference(vTarget, vView));
    K3DVector vPosition;
    m.TransformVector(vPosition, vView);
    SetCamera(m, vPosition);
}

void K3DRenderContextInterface::SetInverseCameraTransformation(const Color3D *pColor, int32_t nTransparency)
{
    K3DMatrix camera;
    K3DVector vCamera;
    GetCamera(camera, vCamera);
    K3DMatrix inverse;
    inverse.InverseOf(camera);
    K3DVector vTranslation;
    inverse.TransformVector(vTranslation, vCamera);
    SetMatrixTransformation(inverse, vTranslation, pColor, nTransparency);
}

} // namespace KovaraGL
