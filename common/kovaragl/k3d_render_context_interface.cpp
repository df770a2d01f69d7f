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

} // namespace

K3DRenderContextInterface::K3DRenderContextInterface() {}

K3DRenderContextInterface::~K3DRenderContextInterface() {}

bool K3DRenderContextInterface::IsSphereIntoView(const K3DVector &vCenter, double radius)
{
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
