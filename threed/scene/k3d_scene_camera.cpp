/*
 * Holds a look-at camera and turns it into a view matrix: ToWorld carries target, eye and top
 * through the attachment's transform, and CameraAngleOf makes the rotation and the eye vector from
 * the result. The camera also owns heap-allocated eye-transform pairs in an array sorted by key,
 * which LowerBound searches for the find, set and remove methods. SaveObject and LoadObject move a
 * fixed body in one order; the keyed pairs are not part of it.
 */
#include "threed/scene/k3d_scene_camera.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"

#include <cmath>
#include <cstring>

NSLRuntimeClass KovaraGL::K3DSceneCamera::m_RuntimeClass = {"KovaraGL::K3DScene::Camera",
                                                            &KovaraGL::K3DSceneItem::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneCamera, KovaraGL::K3DSceneItem)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneCamera)

namespace KovaraGL {

namespace {

constexpr double kPi = 3.141592653589793;

// The fields of a body after the item header, each its own transfer.
struct CameraBody
{
    // The sizes add up to cameraSavedSize: 24 + 24 + 4 + 8 + 2 * 112 + 24 + 24 + 8 + 8 = 348.
    uint8_t target[24], top[24], flags[4], fov[8], eyes[2 * K3DSceneCamera::eyeTransformSavedSize], left[24], right[24],
        threshold[8], back[8];
};

} // namespace

K3DSceneCamera::K3DSceneCamera()
{
    m_nRenderClass = renderClassCamera;
}

K3DSceneCamera::~K3DSceneCamera()
{
    // The map owns its pairs, each allocated in SetEyeTransforms, so they are freed before the
    // entries go.
    for (uint32_t i = 0; i < m_eyeMap.GetLength(); ++i)
        delete m_eyeMap[i].pPair;
    m_eyeMap.RemoveAll();
}

NSLObject *K3DSceneCamera::CreateObject()
{
    return new K3DSceneCamera;
}

void K3DSceneCamera::StoreEyeTransform(uint8_t *p, const EyeTransform &e)
{
    // Walks the matrix as nine doubles in a row, which needs m00 to come first and the rest to
    // follow without gaps.
    const double *m = &e.matRotation.m00;
    for (int i = 0; i < 9; ++i)
        K3DSceneStream::PutDouble(p + 8 * i, m[i]);
    // The nine doubles end at 72, the vector at 96 and the four floats at 112, which is
    // eyeTransformSavedSize.
    K3DSceneStream::PutVector(p + 72, e.vOffset);
    for (int i = 0; i < 4; ++i)
        K3DSceneStream::PutFloat(p + 96 + 4 * i, e.fpDelta[i]);
}

void K3DSceneCamera::RestoreEyeTransform(EyeTransform &e, const uint8_t *p)
{
    double *m = &e.matRotation.m00;
    for (int i = 0; i < 9; ++i)
        K3DSceneStream::GetDouble(m[i], p + 8 * i);
    K3DSceneStream::GetVector(e.vOffset, p + 72);
    for (int i = 0; i < 4; ++i)
        e.fpDelta[i] = K3DSceneStream::GetFloat(p + 96 + 4 * i);
}

int K3DSceneCamera::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneItem::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    CameraBody b;
    K3DSceneStream::PutVector(b.target, m_vTarget);
    K3DSceneStream::PutVector(b.top, m_vTop);
    K3DSceneStream::PutWord(b.flags, m_nCameraFlags);
    K3DSceneStream::PutDouble(b.fov, m_fpFov);
    StoreEyeTransform(b.eyes, m_eyesOwn.eyes[0]);
    StoreEyeTransform(b.eyes + eyeTransformSavedSize, m_eyesOwn.eyes[1]);
    K3DSceneStream::PutVector(b.left, m_vLeftEar);
    K3DSceneStream::PutVector(b.right, m_vRightEar);
    K3DSceneStream::PutDouble(b.threshold, m_fpEarThreshold);
    K3DSceneStream::PutDouble(b.back, m_fpBackVolume);
    const struct
    {
        const uint8_t *p;
        uint32_t n;
    } parts[] = {{b.target, 24}, {b.top, 24},   {b.flags, 4},     {b.fov, 8}, {b.eyes, sizeof(b.eyes)},
                 {b.left, 24},   {b.right, 24}, {b.threshold, 8}, {b.back, 8}};
    for (const auto &part : parts)
        if (pStream->Write(part.p, part.n) != part.n)
            return KSystem::statusFailed;
    return KSystem::statusSuccess;
}

int K3DSceneCamera::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneItem::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    // Holds the widest single field, a vector, and is reused, so each field has to be decoded
    // before the next Read overwrites it.
    uint8_t b[24];
    uint8_t eyes[2 * eyeTransformSavedSize];
    if (pStream->Read(b, 24) != 24)
        return KSystem::statusFailed;
    K3DSceneStream::GetVector(m_vTarget, b);
    if (pStream->Read(b, 24) != 24)
        return KSystem::statusFailed;
    K3DSceneStream::GetVector(m_vTop, b);
    if (pStream->Read(b, 4) != 4)
        return KSystem::statusFailed;
    m_nCameraFlags = K3DSceneStream::GetWord(b);
    if (pStream->Read(b, 8) != 8)
        return KSystem::statusFailed;
    K3DSceneStream::GetDouble(m_fpFov, b);
    if (pStream->Read(eyes, sizeof(eyes)) != sizeof(eyes))
        return KSystem::statusFailed;
    RestoreEyeTransform(m_eyesOwn.eyes[0], eyes);
    RestoreEyeTransform(m_eyesOwn.eyes[1], eyes + eyeTransformSavedSize);
    if (pStream->Read(b, 24) != 24)
        return KSystem::statusFailed;
    K3DSceneStream::GetVector(m_vLeftEar, b);
    if (pStream->Read(b, 24) != 24)
        return KSystem::statusFailed;
    K3DSceneStream::GetVector(m_vRightEar, b);
    if (pStream->Read(b, 8) != 8)
        return KSystem::statusFailed;
    K3DSceneStream::GetDouble(m_fpEarThreshold, b);
    if (pStream->Read(b, 8) != 8)
        return KSystem::statusFailed;
    K3DSceneStream::GetDouble(m_fpBackVolume, b);
    return KSystem::statusSuccess;
}

K3DVector K3DSceneCamera::GetEye()
{
    return m_info.m_vLocal;
}

void K3DSceneCamera::SetEye(const K3DVector &v)
{
    SetLocalPosition(v);
}

K3DVector K3DSceneCamera::GetTarget()
{
    return m_vTarget;
}

void K3DSceneCamera::SetTarget(const K3DVector &v)
{
    m_vTarget = v;
}

K3DVector K3DSceneCamera::GetTop()
{
    return m_vTop;
}

void K3DSceneCamera::SetTop(const K3DVector &v)
{
    m_vTop = v;
}

bool K3DSceneCamera::GetScreenDistance(double width, double &distance) const
{
    if ((m_nCameraFlags & flagForceFov) == 0)
        return false;
    // tan of a half angle at or beyond 90 degrees (or of 0) gives no finite
    // positive distance.
    if (!(m_fpFov > 0.0 && m_fpFov < 180.0))
        return false;
    // fov * pi / 360 is half the angle in radians. A width of 800 at 90 degrees gives 400 / tan(45
    // degrees) = 400. The range test above is negated as a whole, so NaN is refused too.
    distance = width * 0.5 / std::tan(m_fpFov * kPi / 360.0);
    return true;
}

void K3DSceneCamera::ToWorld(K3DVector &vTarget, K3DVector &vEye, K3DVector &vTop, const K3DVector &target,
                             const K3DVector &eye, const K3DVector &top) const
{
    K3DMatrix b;
    K3DVector v;
    // An absolute camera ignores its attachment. v is not written on this path, so the sums below
    // count on a new K3DVector being zero.
    if ((m_nFlags & flagsAbsolute) != 0)
        b = K3DMatrix(1, 1, 1);
    else
        GetBaseTransform(b, v);
    b.TransformVector(vTarget, target);
    vTarget = K3DVector(vTarget.x + v.x, vTarget.y + v.y, vTarget.z + v.z);
    b.TransformVector(vEye, eye);
    vEye = K3DVector(vEye.x + v.x, vEye.y + v.y, vEye.z + v.z);
    // top is a direction, so it is turned but not moved: under a pure shift of (5, 0, 0) the eye
    // (0, 0, 0) becomes (5, 0, 0) while top (0, -1, 0) stays.
    b.TransformVector(vTop, top);
}

void K3DSceneCamera::ComputeViewMatrix(K3DMatrix &matrix, K3DVector &vector)
{
    GetViewMatrixOf(matrix, vector, this);
}

void K3DSceneCamera::GetViewMatrix(K3DMatrix &matrix, K3DVector &vector, const K3DSceneCamera *pCamera)
{
    K3DVector t, e, u;
    // Reads the fields directly, so a subclass's accessors have no say here.
    pCamera->ToWorld(t, e, u, pCamera->m_vTarget, pCamera->m_info.m_vLocal, pCamera->m_vTop);
    vector = matrix.CameraAngleOf(t, e, u);
}

void K3DSceneCamera::GetViewMatrixOf(K3DMatrix &matrix, K3DVector &vector, K3DSceneCamera *pCamera)
{
    K3DVector t, e, u;
    // C++ leaves the order of these three accessor calls open, so an override must not depend on
    // another having run first.
    pCamera->ToWorld(t, e, u, pCamera->GetTarget(), pCamera->GetEye(), pCamera->GetTop());
    vector = matrix.CameraAngleOf(t, e, u);
}

uint32_t K3DSceneCamera::LowerBound(uint32_t nKey) const
{
    // Entries below lo have smaller keys, entries from hi on do not. For keys 2, 5, 9 and nKey 6,
    // mid 1 gives lo = 2, then mid 2 gives hi = 2, the answer. When every key is smaller the
    // answer is the length, so callers test it before indexing.
    uint32_t lo = 0, hi = m_eyeMap.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_eyeMap[mid].nKey < nKey)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

K3DSceneCamera::EyeTransformPair *K3DSceneCamera::FindEyeTransforms(uint32_t nKey)
{
    // Pairs sit behind pointers, so inserting other keys does not move them; a pointer to a stored
    // pair is good until its key is removed or the camera is destroyed.
    const uint32_t i = LowerBound(nKey);
    if (i < m_eyeMap.GetLength() && m_eyeMap[i].nKey == nKey)
        return m_eyeMap[i].pPair;
    return (m_nCameraFlags & flagOwnEyeTransforms) ? &m_eyesOwn : nullptr;
}

int K3DSceneCamera::SetEyeTransforms(uint32_t nKey, const EyeTransformPair &pair)
{
    const uint32_t i = LowerBound(nKey);
    // A known key keeps its allocation and only the contents change, so keys stay unique and
    // pointers handed out earlier show the new pair.
    if (i < m_eyeMap.GetLength() && m_eyeMap[i].nKey == nKey)
    {
        *m_eyeMap[i].pPair = pair;
        return KSystem::statusSuccess;
    }
    EyeTransformPair *pNew = new EyeTransformPair(pair);
    if (pNew == nullptr)
        return KSystem::statusFailed;
    // Inserting at the lower bound keeps the keys ascending, which the binary search needs.
    if (m_eyeMap.InsertAt(i, MapEntry{nKey, pNew}) < 0)
    {
        delete pNew;
        return KSystem::statusFailed;
    }
    return KSystem::statusSuccess;
}

void K3DSceneCamera::RemoveEyeTransforms(uint32_t nKey)
{
    const uint32_t i = LowerBound(nKey);
    if (i >= m_eyeMap.GetLength() || m_eyeMap[i].nKey != nKey)
        return;
    // Freed first, because RemoveAt drops the map's pointer to it.
    delete m_eyeMap[i].pPair;
    m_eyeMap.RemoveAt(i);
}

} // namespace KovaraGL
