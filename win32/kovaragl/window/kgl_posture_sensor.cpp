// The posture sensor: the Sensor API's objects, the mapped readings and the
// fusion of rotation rate, gravity and acceleration.
#include "win32/kovaragl/window/kgl_posture_sensor.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_registration.h"
#include "common/kovaragl/window/kgl_input_device_registration.h"
#include "threed/math/k3d_quaternion.h"

#include <initguid.h>

// The interfaces first: they declare the property keys the sensor
// constants are made of.
#include <sensorsapi.h>

#include <sensors.h>

#include <cmath>

namespace KovaraGL {
namespace UI {

// Turns accelerometer and gyrometer readings into a rotation, a gravity estimate and a rough
// position, and keeps a compass direction beside them. Open finds the sensors, records the calling
// thread as owner and runs Reset and one Update; after that, repeated Update calls on the owner
// thread advance the state by the time passed. The getters ask the devices only on the owner
// thread; other threads are given the cached vectors. Slot i of the sensor and collection arrays
// belongs to bit i of the mask: accelerometer, gyrometer, compass.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::UI::KGLPostureSensor, KovaraGL::KGLObject)

namespace {

const double kPi = 3.14159265358979323846;
const double kRadiansPerDegree = kPi / 180.0;

// The properties read: motion acceleration X, Y, Z (in G); the gyrometer's
// rates, the angular-velocity properties a gyrometer reports, else the
// three that follow the acceleration, which some devices report instead
// (degrees per second); the compass's headings X, Y, Z (degrees).
const uint32_t kAccelerationIDs[3] = {2, 3, 4};
const uint32_t kAngularVelocityIDs[3] = {10, 11, 12};
const uint32_t kRateIDs[3] = {5, 6, 7};
// The same numbers as kRateIDs but not the same properties: a property is named by its number
// together with its format GUID, and the compass is read under the orientation GUID.
const uint32_t kHeadingIDs[3] = {5, 6, 7};

long CreateSystemSensorManager(ISensorManager **ppManager)
{
    // COM must already be initialised on the calling thread, else this fails and Open returns 1.
    return ::CoCreateInstance(CLSID_SensorManager, nullptr, CLSCTX_INPROC_SERVER, IID_ISensorManager,
                              reinterpret_cast<void **>(ppManager));
}

// Null stands for the system's manager. Open consults it only when it holds no manager, so a
// change does not reach an object already opened until Close.
KGLPostureSensor::SensorManagerFactory g_pfnFactory = nullptr;

template <class T> void ReleaseInterface(T *&pInterface)
{
    if (pInterface != nullptr)
    {
        pInterface->Release();
        pInterface = nullptr;
    }
}

double Clamp(double v, double lo, double hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// m·v, each row of the matrix dotted with v.
K3DVector Times(const K3DMatrix &m, const K3DVector &v)
{
    return K3DVector(m.m00 * v.x + m.m01 * v.y + m.m02 * v.z, m.m10 * v.x + m.m11 * v.y + m.m12 * v.z,
                     m.m20 * v.x + m.m21 * v.y + m.m22 * v.z);
}

K3DMatrix Identity()
{
    return K3DMatrix(K3DVector(1.0, 1.0, 1.0));
}

void Store(float *pVector, K3DFloatVector &cache, double x, double y, double z)
{
    // Rounds to float once, in the cache, and hands out those values, so a later Load of that
    // cache gives exactly the same numbers.
    cache = K3DFloatVector(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    pVector[0] = cache.x;
    pVector[1] = cache.y;
    pVector[2] = cache.z;
}

void Load(float *pVector, const K3DFloatVector &cache)
{
    pVector[0] = cache.x;
    pVector[1] = cache.y;
    pVector[2] = cache.z;
}

// A report's value as a double; false for a value of another type.
bool ValueOf(const PROPVARIANT &value, double &result)
{
    // Devices differ in the number type they report. For a type not listed, the result keeps the
    // 0.0 that ReadReport put there and the axis counts as missing.
    switch (value.vt)
    {
    case VT_R8:
        result = value.dblVal;
        return true;
    case VT_R4:
        result = value.fltVal;
        return true;
    case VT_I4:
        result = value.lVal;
        return true;
    case VT_UI4:
        result = value.ulVal;
        return true;
    default:
        return false;
    }
}

} // namespace

KGLPostureSensor::KGLPostureSensor()
    : m_matPosture(Identity()), m_matRotation(Identity()), m_matBase(Identity()), m_nUpdates(0), m_flags(0),
      m_fStandardGravity(9.80665), m_idOwnerThread(0), m_pManager(nullptr), m_pCollections{}, m_pSensors{}
{}

KGLPostureSensor::~KGLPostureSensor()
{
    Close();
}

NSLObject *KGLPostureSensor::CreateObject()
{
    return new KGLPostureSensor;
}

void RegisterPostureSensorClass()
{
    RegisterClassOf<KGLPostureSensor>();
}

KGLPostureSensor::SensorManagerFactory KGLPostureSensor::SetSensorManagerFactory(SensorManagerFactory pfnFactory)
{
    // Returns the previous factory, so the caller can put it back afterwards.
    return __atomic_exchange_n(&g_pfnFactory, pfnFactory, __ATOMIC_ACQ_REL);
}

bool KGLPostureSensor::IsOwnerThread() const
{
    return m_idOwnerThread == ::GetCurrentThreadId();
}

void KGLPostureSensor::ReleaseSensors()
{
    for (ISensor *&pSensor : m_pSensors)
        ReleaseInterface(pSensor);
}

void KGLPostureSensor::Close()
{
    // Sensors go first, then the collections they came from, then the manager. The cached vectors
    // and the posture are left as they are.
    ReleaseSensors();
    for (ISensorCollection *&pCollection : m_pCollections)
        ReleaseInterface(pCollection);
    ReleaseInterface(m_pManager);
    m_flags &= ~sensorsPresent;
}

int KGLPostureSensor::Open(uint32_t nMask)
{
    if (nMask == 0)
        nMask = defaultMask;
    // Only the sensors are dropped; the manager and the collections are kept for reuse. This way,
    // reopening with a smaller mask leaves no sensor from the earlier call.
    ReleaseSensors();
    m_flags &= ~sensorsPresent;
    if (m_pManager == nullptr)
    {
        SensorManagerFactory pfnFactory = __atomic_load_n(&g_pfnFactory, __ATOMIC_ACQUIRE);
        ISensorManager *pManager = nullptr;
        const long hr = (pfnFactory != nullptr ? pfnFactory : &CreateSystemSensorManager)(&pManager);
        if (FAILED(hr) || pManager == nullptr)
        {
            ReleaseInterface(pManager);
            return 1;
        }
        m_pManager = pManager;
    }
    // The order fixes both the array slot and the mask bit, so it must match the indices 0, 1 and
    // 2 used by the getters.
    const GUID *const types[3] = {&SENSOR_TYPE_ACCELEROMETER_3D, &SENSOR_TYPE_GYROMETER_3D, &SENSOR_TYPE_COMPASS_3D};
    uint32_t present = 0;
    for (int i = 0; i < 3; ++i)
    {
        if ((nMask & (1u << i)) == 0)
            continue;
        if (m_pCollections[i] == nullptr)
        {
            ISensorCollection *pCollection = nullptr;
            // A missing kind of sensor is skipped rather than ending the call: with mask bits 0
            // and 1 and only a gyrometer found, present becomes 2.
            if (FAILED(m_pManager->GetSensorsByType(*types[i], &pCollection)))
            {
                ReleaseInterface(pCollection);
                continue;
            }
            m_pCollections[i] = pCollection;
        }
        if (m_pCollections[i] == nullptr)
            continue;
        ISensor *pSensor = nullptr;
        if (FAILED(m_pCollections[i]->GetAt(0, &pSensor)))
        {
            ReleaseInterface(pSensor);
            continue;
        }
        m_pSensors[i] = pSensor;
        if (pSensor != nullptr)
            present |= 1u << i;
    }
    m_flags = present | (nMask & flagAxisSwap);
    // Must be set before Reset and Update, since their readings would otherwise come from the
    // caches instead of the devices.
    m_idOwnerThread = ::GetCurrentThreadId();
    // The first posture and step; their answers say no more than Open's.
    Reset();
    Update();
    // A compass alone is not enough for success, because the rotation and motion use only the
    // other two; the compass stays open all the same.
    return (present & (sensorAccelerometer | sensorGyrometer)) != 0 ? 0 : 1;
}

int KGLPostureSensor::ReadReport(ISensor *pSensor, const void *pFormat, const uint32_t *pPropertyIDs, double *pValues,
                                 bool *pHave)
{
    // Returns 0 once a report was obtained, even if none of the three values was in it; pHave
    // tells which were. Without a report, neither output array is written.
    ISensorDataReport *pReport = nullptr;
    if (FAILED(pSensor->GetData(&pReport)) || pReport == nullptr)
    {
        ReleaseInterface(pReport);
        return 1;
    }
    for (int i = 0; i < 3; ++i)
    {
        pValues[i] = 0.0;
        pHave[i] = false;
        PROPERTYKEY key;
        key.fmtid = *static_cast<const GUID *>(pFormat);
        key.pid = pPropertyIDs[i];
        PROPVARIANT value;
        ::PropVariantInit(&value);
        // Each axis stands for itself: one that cannot be read stays 0.0 with pHave false, and the
        // others are still taken.
        if (SUCCEEDED(pReport->GetSensorValue(key, &value)))
            pHave[i] = ValueOf(value, pValues[i]);
        ::PropVariantClear(&value);
    }
    pReport->Release();
    return 0;
}

int KGLPostureSensor::GetAcceleration(float *pVector)
{
    ISensor *pSensor = m_pSensors[0];
    if (pSensor == nullptr)
        return 1;
    if (!IsOwnerThread())
    {
        Load(pVector, m_vAccelCache);
        return 0;
    }
    double g[3];
    bool have[3];
    if (ReadReport(pSensor, &SENSOR_DATA_TYPE_MOTION_GUID, kAccelerationIDs, g, have) != 0)
        return 1;
    const double s = m_fStandardGravity;
    // Converts G to metres per second squared and remaps the axes; in both cases the sensor's Z
    // becomes negated Y, so a reading of (0, 0, 1) gives (0, -9.80665, 0). The swapped form is the
    // plain one turned a quarter about Y.
    if ((m_flags & flagAxisSwap) == 0)
        Store(pVector, m_vAccelCache, g[0] * s, -g[2] * s, g[1] * s);
    else
        Store(pVector, m_vAccelCache, -g[1] * s, -g[2] * s, g[0] * s);
    return 0;
}

int KGLPostureSensor::ReadRates(double *pRates)
{
    ISensor *pSensor = m_pSensors[1];
    if (pSensor == nullptr)
        return 1;
    bool have[3];
    if (ReadReport(pSensor, &SENSOR_DATA_TYPE_MOTION_GUID, kAngularVelocityIDs, pRates, have) != 0)
        return 1;
    // One reported axis is enough to accept this set, with the missing ones as 0. The second set
    // is tried only when all three are absent.
    if (have[0] || have[1] || have[2])
        return 0;
    return ReadReport(pSensor, &SENSOR_DATA_TYPE_MOTION_GUID, kRateIDs, pRates, have);
}

int KGLPostureSensor::GetAngularVelocity(float *pVector)
{
    if (m_pSensors[1] == nullptr)
        return 1;
    if (!IsOwnerThread())
    {
        Load(pVector, m_vGyroCache);
        return 0;
    }
    double p[3];
    if (ReadRates(p) != 0)
        return 1;
    const double k = kRadiansPerDegree;
    K3DFloatVector mapped;
    if ((m_flags & flagAxisSwap) == 0)
        Store(pVector, mapped, -p[0] * k, p[2] * k, -p[1] * k);
    else
        Store(pVector, mapped, p[1] * k, p[2] * k, -p[0] * k);
    return 0;
}

int KGLPostureSensor::GetCompassDirection(float *pVector)
{
    ISensor *pSensor = m_pSensors[2];
    if (pSensor == nullptr)
        return 1;
    if (!IsOwnerThread())
    {
        Load(pVector, m_vCompassCache);
        return 0;
    }
    double q[3];
    bool have[3];
    if (ReadReport(pSensor, &SENSOR_DATA_TYPE_ORIENTATION_GUID, kHeadingIDs, q, have) != 0)
        return 1;
    // Heading Z is preferred, then negated heading X, else 0. With Z at 90 degrees and Y at 0 the
    // stored direction is (1, 0, 0); with both at 0 it is (0, 0, 1). The result has unit length by
    // construction.
    const double a = (have[2] ? q[2] : (have[0] ? -q[0] : 0.0)) * kRadiansPerDegree;
    const double b = (have[1] ? -q[1] : 0.0) * kRadiansPerDegree;
    Store(pVector, m_vCompassCache, std::cos(b) * std::sin(a), std::sin(b) * std::sin(a), std::cos(a));
    return 0;
}

int KGLPostureSensor::ResetMotion()
{
    m_vPosition = K3DVector();
    m_vVelocity = K3DVector();
    // Starts the interval afresh, so the next Update does not integrate time from before the
    // reset.
    m_timer.SetTime(0);
    return 0;
}

int KGLPostureSensor::Reset()
{
    m_matPosture = m_matRotation = m_matBase = Identity();
    ResetMotion();
    float a[3];
    if (GetAcceleration(a) != 0)
        return 1;
    const K3DVector vA(a[0], a[1], a[2]);
    // Turns the measured acceleration onto -Y, so the attitude at the time of the reset becomes
    // the starting rotation.
    m_matRotation.VectorRotationOf(vA, K3DVector(0.0, -1.0, 0.0));
    K3DVector g = Times(m_matRotation, vA);
    const double length = g.Length();
    // Keeps the direction and limits the length: 12 becomes 10.1, 9.8 stays. A zero vector is left
    // alone, as it cannot be scaled.
    if (length > 0.0)
        g *= Clamp(length, 9.5, 10.1) / length;
    m_vGravity = K3DFloatVector(static_cast<float>(g.x), static_cast<float>(g.y), static_cast<float>(g.z));
    return 0;
}

void KGLPostureSensor::MatrixOfQuaternion(K3DMatrix &m, double s, double x, double y, double z)
{
    K3DQuaternion(s, x, y, z).ToMatrix(m);
}

int KGLPostureSensor::Update()
{
    // Milliseconds become seconds. The timer restarts at once, so the time spent below counts
    // toward the next step; an update that stops at a failed reading does not carry its interval
    // over.
    const double dt = m_timer.GetTimeAsDouble() * 0.001;
    m_timer.SetTime(0);

    K3DVector vLinear;
    if (m_pSensors[0] != nullptr)
    {
        float a[3];
        if (GetAcceleration(a) != 0)
            return 1;
        // The reading is in the device's frame; the rotation brings it into the fixed frame where
        // gravity is tracked.
        const K3DVector g = Times(m_matRotation, K3DVector(a[0], a[1], a[2]));
        const double length = g.Length();
        K3DVector n = g;
        if (length > 0.0)
            n *= 1.0 / length;
        const double m = Clamp(length, 9.5, 10.1);
        // The old estimate's weight halves each second whatever the update rate: 0.5 after 1 s,
        // about 0.986 after 0.02 s. Short shakes thus hardly move the gravity, and what differs
        // from it is taken as motion.
        const double k = std::pow(0.5, dt);
        m_vGravity.x = static_cast<float>(m * n.x * (1.0 - k) + m_vGravity.x * k);
        m_vGravity.y = static_cast<float>(m * n.y * (1.0 - k) + m_vGravity.y * k);
        m_vGravity.z = static_cast<float>(m * n.z * (1.0 - k) + m_vGravity.z * k);
        vLinear = K3DVector(g.x - m_vGravity.x, g.y - m_vGravity.y, g.z - m_vGravity.z);
    }

    K3DVector w;
    if (m_pSensors[1] != nullptr)
    {
        if (IsOwnerThread())
        {
            double p[3];
            if (ReadRates(p) != 0)
                return 1;
            const double k = kRadiansPerDegree;
            if ((m_flags & flagAxisSwap) == 0)
                w = K3DVector(-p[0] * k, -p[1] * k, p[2] * k);
            else
                w = K3DVector(p[1] * k, -p[0] * k, p[2] * k);
            m_vGyroCache = K3DFloatVector(static_cast<float>(w.x), static_cast<float>(w.y), static_cast<float>(w.z));
        }
        else
        {
            w = K3DVector(m_vGyroCache.x, m_vGyroCache.y, m_vGyroCache.z);
        }
    }

    if (m_pSensors[2] != nullptr)
    {
        float c[3];
        // Called to refresh the cache for other threads; the direction does not enter the
        // rotation.
        if (GetCompassDirection(c) != 0)
            return 1;
    }

    if (m_pSensors[1] != nullptr)
    {
        // The angle comes from the measured rate; only the axis is made a
        // unit vector.
        const double rate = w.Length();
        // Avoids dividing by zero when the device is still; the sine below is then practically 0
        // and the step leaves the rotation as it was.
        if (rate > 1e-8)
            w *= 1.0 / rate;
        // A quaternion takes half the angle: 1.57 radians per second over 0.02 s is a turn of
        // 0.0314, so h is 0.0157.
        const double h = rate * dt * 0.5;
        const double sh = std::sin(h);
        K3DMatrix r;
        // The Y and Z parts come from w.z and w.y, matching the axis order in which w was filled
        // above; the two places must change together.
        MatrixOfQuaternion(r, std::cos(h), -w.x * sh, w.z * sh, w.y * sh);
        // Multiplied on the right because the rate is measured about the device's own axes. The
        // gravity correction below goes on the left, as it acts in the fixed frame.
        m_matRotation *= r;
        m_matPosture = m_matRotation * m_matBase;
        if (m_pSensors[0] != nullptr)
        {
            // Pulls the estimated gravity back toward −Y, by 90% a second.
            K3DVector gravity(m_vGravity.x, m_vGravity.y, m_vGravity.z);
            gravity.Normalize();
            const double c = std::pow(0.1, dt);
            // Blends gravity with (0, -1, 0) by weights c and 1 - c: after 1 s, (1, 0, 0) has the
            // target (0.1, -0.9, 0). Gravity already at -Y is its own target, so nothing is
            // corrected.
            const K3DVector target(c * gravity.x, c * gravity.y - (1.0 - c), c * gravity.z);
            K3DMatrix correction;
            correction.VectorRotationOf(gravity, target);
            m_matRotation = correction * m_matRotation;
            m_matPosture = m_matRotation * m_matBase;
        }
    }

    // Integrates twice: acceleration into velocity, velocity into position. The velocity then
    // halves each second, so small errors in the acceleration fade instead of carrying the
    // position away at a growing speed.
    vLinear *= dt;
    m_vVelocity += vLinear;
    K3DVector vStep = m_vVelocity;
    vStep *= dt;
    m_vPosition += vStep;
    m_vVelocity *= std::pow(0.5, dt);

    // Repeated multiplication lets rounding errors build up until the matrix is no pure rotation;
    // passing through a unit quaternion restores it. Only updates that get this far are counted.
    if (++m_nUpdates >= renormaliseInterval)
    {
        K3DQuaternion q;
        q.FromMatrix(m_matRotation);
        // A quaternion of almost no length is not divided by its norm, which would blow up the
        // matrix.
        if (q.Norm() >= 1e-10)
            q.Normalize();
        MatrixOfQuaternion(m_matRotation, q.w, q.x, q.y, q.z);
        m_nUpdates = 0;
    }
    return 0;
}

} // namespace UI
} // namespace KovaraGL
