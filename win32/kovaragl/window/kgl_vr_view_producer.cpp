// The VR view producer's poses, kept under its recursive lock.  The source
// lies in the Windows half because that lock is the system library's Win32
// critical section.
#include "common/kovaragl/window/kgl_vr_view_producer.h"

#include "win32/kovara/ksys_critical_section.h"

// Holds head, eye, device and reference poses and answers them combined, as copies made under one
// lock. Eye poses are stored relative to the head, and GetEyePose carries them through the head
// pose. Device poses are answered relative to the reference pose, whose rotation SetReferencePose
// inverts beforehand so that GetDevicePose only has to multiply. The constructor sets every pose
// to identity, so device poses come back unchanged until a reference is set. Vibration, runtime
// properties and controller state answer fixed failure values here.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVRViewProducer, KovaraGL::KGLSecondaryViewProducer)

namespace KovaraGL {

namespace {

// The rotation applied to (x, y, z): each coordinate the dot product of one
// row with the vector.
void Rotate(const K3DFloatMatrix &m, float x, float y, float z, float &outX, float &outY, float &outZ)
{
    outX = m.m00 * x + m.m01 * y + m.m02 * z;
    outY = m.m10 * x + m.m11 * y + m.m12 * z;
    outZ = m.m20 * x + m.m21 * y + m.m22 * z;
}

} // namespace

// The lock is allocated here and owned by the producer; the destructor deletes it, so no other
// thread may still be inside a pose call by then.
KGLVRViewProducer::KGLVRViewProducer() : m_bHidesMainView(0), m_worldScale(1.0), m_pLock(new KSystem::KCriticalSection)
{
    SetIdentityPose(m_HeadPose);
    for (int i = 0; i < 2; ++i)
    {
        SetIdentityPose(m_EyePose[i]);
        SetIdentityPose(m_DevicePose[i]);
        m_ControllerState[i].Clear();
    }
    SetIdentityPose(m_ReferencePose);
}

KGLVRViewProducer::~KGLVRViewProducer()
{
    delete m_pLock;
}

KGLVRViewProducer::TrackedPose &KGLVRViewProducer::SetIdentityPose(TrackedPose &pose)
{
    pose.flags = 0;
    pose.rotation = K3DFloatMatrix(1.0, 1.0, 1.0);
    pose.x = pose.y = pose.z = 0.0f;
    return pose;
}

bool KGLVRViewProducer::IsStereo()
{
    return true;
}

bool KGLVRViewProducer::HidesMainView()
{
    return m_bHidesMainView != 0;
}

void KGLVRViewProducer::SetWorldScale(double scale)
{
    m_worldScale = scale;
}

int KGLVRViewProducer::Vibrate(int, int)
{
    return -1;
}

int KGLVRViewProducer::GetRuntimeProperty(int)
{
    return -1;
}

void KGLVRViewProducer::GetEyeMatrix(int nEye, K4DFloatMatrix &matrix)
{
    Lock();
    // The pose is copied so that the matrix can be filled after the lock is released. An index
    // other than 1 reads eye 0, whereas GetEyePose answers identity for an index out of range.
    const TrackedPose pose = m_EyePose[nEye == 1 ? 1 : 0];
    Unlock();
    matrix = K4DFloatMatrix(1, 1, 1, 1);
    const K3DFloatMatrix &r = pose.rotation;
    const float rows[3][3] = {{r.m00, r.m01, r.m02}, {r.m10, r.m11, r.m12}, {r.m20, r.m21, r.m22}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            matrix.m[i][j] = rows[i][j];
    matrix.m[3][0] = pose.x;
    matrix.m[3][1] = pose.y;
    matrix.m[3][2] = pose.z;
}

void KGLVRViewProducer::GetEyeProjection(int nEye, float &xCenter, float &yCenter, float &zScreen, float &pixelAspect)
{
    const EyeSetting &setting = GetEyeSetting(nEye);
    // The centre is half of each size word, and the screen distance is half of the first: words
    // 1200 and 1000 give centre (600, 500) and distance 600, with square pixels.
    xCenter = (float)setting.words[0] * 0.5f;
    yCenter = (float)setting.words[1] * 0.5f;
    zScreen = (float)setting.words[0] * 0.5f;
    pixelAspect = 1.0f;
}

KGLVRViewProducer::TrackedPose &KGLVRViewProducer::GetHeadPose(TrackedPose &pose)
{
    KSystem::KCriticalSectionLock lock(m_pLock);
    pose = m_HeadPose;
    return pose;
}

bool KGLVRViewProducer::IsFloorLevel()
{
    return false;
}

int KGLVRViewProducer::GetControllerState(VRControllerState &, int)
{
    return 1;
}

void KGLVRViewProducer::Lock()
{
    m_pLock->Lock();
}

void KGLVRViewProducer::Unlock()
{
    m_pLock->Unlock();
}

void KGLVRViewProducer::SetReferencePose(const TrackedPose &pose)
{
    KSystem::KCriticalSectionLock lock(m_pLock);
    // A singular rotation gives the zero matrix.
    m_ReferencePose.rotation.InverseOf(pose.rotation);
    // The position is stored as given, not inverted, because GetDevicePose subtracts it before it
    // applies the inverted rotation.
    m_ReferencePose.x = pose.x;
    m_ReferencePose.y = pose.y;
    m_ReferencePose.z = pose.z;
}

KGLVRViewProducer::TrackedPose &KGLVRViewProducer::GetDevicePose(TrackedPose &pose, int nIndex)
{
    // Identity is set first so that an index out of range returns a complete pose with flags 0.
    SetIdentityPose(pose);
    // Script-facing callers pass any index: only the two devices are read.
    if (nIndex != 0 && nIndex != 1)
        return pose;
    KSystem::KCriticalSectionLock lock(m_pLock);
    const TrackedPose &device = m_DevicePose[nIndex];
    const K3DFloatMatrix &reference = m_ReferencePose.rotation;
    pose.flags = device.flags;
    pose.rotation = reference;
    pose.rotation.Multiply(device.rotation);
    // The offset from the reference is taken first and then turned into its axes: with an
    // unrotated reference at (1, 0, 0), a device at (3, 0, 0) reads (2, 0, 0).
    Rotate(reference, device.x - m_ReferencePose.x, device.y - m_ReferencePose.y, device.z - m_ReferencePose.z, pose.x,
           pose.y, pose.z);
    return pose;
}

KGLVRViewProducer::TrackedPose &KGLVRViewProducer::GetEyePose(TrackedPose &pose, int nIndex)
{
    if (nIndex != 0 && nIndex != 1)
        return SetIdentityPose(pose);
    KSystem::KCriticalSectionLock lock(m_pLock);
    const TrackedPose &eye = m_EyePose[nIndex];
    const K3DFloatMatrix &head = m_HeadPose.rotation;
    // The eye offset turns with the head before the head position is added: an unrotated head at
    // (0, 1.7, 0) and an eye at (0.03, 0, 0) give (0.03, 1.7, 0).
    Rotate(head, eye.x, eye.y, eye.z, pose.x, pose.y, pose.z);
    pose.x += m_HeadPose.x;
    pose.y += m_HeadPose.y;
    pose.z += m_HeadPose.z;
    pose.rotation = head;
    pose.rotation.Multiply(eye.rotation);
    return pose;
}

} // namespace KovaraGL
