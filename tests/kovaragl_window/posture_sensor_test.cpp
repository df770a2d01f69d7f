// The posture sensor over fake Sensor API objects (manager, collections,
// sensors and data reports written here against the platform's interface
// declarations) and the frame-step clock: the axis mappings of the three
// sensors, gravity at rest and its clamp, an accelerometer alone, a
// constant rotation rate against the closed-form rotation, the
// re-normalisation, missing properties, readings on other threads, the
// release of every object, and the live manager, which Wine lacks.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_performance_timer.h"
#include "threed/math/k3d_quaternion.h"
#include "win32/kovaragl/window/kgl_posture_sensor.h"

#include <initguid.h>

// The interfaces first: they declare the property keys the sensor
// constants are made of.
#include <sensorsapi.h>

#include <sensors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>
#include <thread>

using KovaraGL::UI::KGLPostureSensor;

namespace {

// Scales the G readings the fakes report to the m/s² the posture sensor answers in, so 0.5 G is
// expected back as 4.903325.
const double kG = 9.80665;
const double kPi = 3.14159265358979323846;

// Live fake COM objects, so that a test can tell every one was released.
int g_nLiveObjects = 0;

// Reference counting shared by all the fakes. An object starts with one reference that belongs to
// whoever created it, and deletes itself when the last one is released. Construction and
// destruction move g_nLiveObjects, so a reference leaked anywhere shows as a count that stays
// above zero.
template <class I> class FakeUnknown : public I
{
public:
    FakeUnknown() { ++g_nLiveObjects; }
    virtual ~FakeUnknown() { --g_nLiveObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        // Answers only for IUnknown and the one interface the fake stands for; any other request
        // gets a null pointer and E_NOINTERFACE.
        if (riid == IID_IUnknown || riid == __uuidof(I))
        {
            *ppv = static_cast<I *>(this);
            // A pointer handed out through QueryInterface carries its own reference, which the
            // caller has to release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_nRefs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is copied first because the member no longer exists once the object has
        // deleted itself.
        const ULONG n = --m_nRefs;
        if (n == 0)
            delete this;
        return n;
    }

private:
    ULONG m_nRefs = 1;
};

// The values of one report: property ID → value, all of one format.
typedef std::map<uint32_t, double> Values;

// A snapshot of the readings. The values are copied when the sensor makes the report, so a test
// that changes the sensor afterwards does not alter a report already handed out.
class FakeReport : public FakeUnknown<ISensorDataReport>
{
public:
    FakeReport(const GUID &format, const Values &values) : m_format(format), m_values(values) {}
    HRESULT STDMETHODCALLTYPE GetTimestamp(SYSTEMTIME *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSensorValue(REFPROPERTYKEY key, PROPVARIANT *pValue) override
    {
        auto it = m_values.find(key.pid);
        // The map is keyed by property ID alone, so the format has to be compared as well: the
        // gyrometer and the compass both use IDs 5 to 7 and differ only in the format GUID. An
        // absent value is an error here, not a zero, which is what the missing-property checks
        // depend on.
        if (key.fmtid != m_format || it == m_values.end())
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        pValue->vt = VT_R8;
        pValue->dblVal = it->second;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSensorValues(IPortableDeviceKeyCollection *, IPortableDeviceValues **) override
    {
        return E_NOTIMPL;
    }

private:
    GUID m_format;
    Values m_values;
};

// A sensor whose readings the test sets directly through the public members. Only GetData does any
// work; the other ISensor calls answer E_NOTIMPL.
class FakeSensor : public FakeUnknown<ISensor>
{
public:
    explicit FakeSensor(const GUID &format) : m_format(format) {}
    HRESULT STDMETHODCALLTYPE GetID(SENSOR_ID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCategory(SENSOR_CATEGORY_ID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetType(SENSOR_TYPE_ID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFriendlyName(BSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProperty(REFPROPERTYKEY, PROPVARIANT *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProperties(IPortableDeviceKeyCollection *, IPortableDeviceValues **) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSupportedDataFields(IPortableDeviceKeyCollection **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetProperties(IPortableDeviceValues *, IPortableDeviceValues **) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SupportsDataField(REFPROPERTYKEY, VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(SensorState *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetData(ISensorDataReport **ppReport) override
    {
        // Counted before the failure check, so refused readings count too. A test compares the
        // counter before and after to prove that nobody asked the device.
        ++m_nReads;
        m_nLastThread = ::GetCurrentThreadId();
        if (m_bFail)
        {
            *ppReport = nullptr;
            return E_FAIL;
        }
        *ppReport = new FakeReport(m_format, m_values);
        // The new report's first reference passes to the caller, so a report that is not released
        // shows up in the live count at TearDown.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SupportsEvent(REFGUID, VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEventInterest(GUID **, ULONG *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventInterest(GUID *, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventSink(ISensorEvents *) override { return E_NOTIMPL; }

    GUID m_format;
    Values m_values;
    // While set, each GetData fails with a null report, as a device would that stopped answering.
    bool m_bFail = false;
    int m_nReads = 0;
    DWORD m_nLastThread = 0;
};

// A collection of exactly one sensor. It holds its own reference, so the sensor outlives its
// replacement in the manager for as long as a collection still points to it.
class FakeCollection : public FakeUnknown<ISensorCollection>
{
public:
    explicit FakeCollection(FakeSensor *pSensor) : m_pSensor(pSensor) { m_pSensor->AddRef(); }
    ~FakeCollection() override { m_pSensor->Release(); }
    HRESULT STDMETHODCALLTYPE GetAt(ULONG nIndex, ISensor **ppSensor) override
    {
        if (nIndex != 0)
            return E_INVALIDARG;
        // The caller gets a reference of its own, separate from the one the collection keeps until
        // it is destroyed.
        m_pSensor->AddRef();
        *ppSensor = m_pSensor;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCount(ULONG *pCount) override
    {
        *pCount = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Add(ISensor *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Remove(ISensor *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveByID(REFSENSOR_ID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clear() override { return E_NOTIMPL; }

private:
    FakeSensor *m_pSensor;
};

// A manager with the sensors the test put in; a type without one answers
// as the platform does when no sensor of that type is there.
class FakeManager : public FakeUnknown<ISensorManager>
{
public:
    ~FakeManager() override
    {
        for (auto &entry : m_sensors)
            entry.second->Release();
    }
    // Puts in the sensor for a type, replacing an earlier one of the same type. The manager keeps
    // the only reference made here; the returned pointer is borrowed, and the test must not
    // release it.
    FakeSensor *Add(const GUID &type, const GUID &format)
    {
        FakeSensor *pSensor = new FakeSensor(format);
        // Looking up a new type inserts a null pointer, so the null check below tells a first
        // sensor from a replacement. Binding by reference lets the assignment update the map entry
        // itself.
        FakeSensor *&pEntry = m_sensors[type];
        if (pEntry != nullptr)
            pEntry->Release();
        pEntry = pSensor;
        return pSensor;
    }
    HRESULT STDMETHODCALLTYPE GetSensorsByCategory(REFSENSOR_CATEGORY_ID, ISensorCollection **) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSensorsByType(REFSENSOR_TYPE_ID type, ISensorCollection **ppFound) override
    {
        // Each successful search makes a fresh collection that the caller must release; the map
        // and its sensors stay as they are.
        auto it = m_sensors.find(type);
        if (it == m_sensors.end())
        {
            *ppFound = nullptr;
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        *ppFound = new FakeCollection(it->second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSensorByID(REFSENSOR_ID, ISensor **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventSink(ISensorManagerEvents *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RequestPermissions(HWND, ISensorCollection *, WINBOOL) override { return E_NOTIMPL; }

private:
    struct Less
    {
        // GUID has no ordering of its own, so the raw bytes are compared. The resulting order
        // means nothing, but it is consistent, which is all the map needs.
        bool operator()(const GUID &a, const GUID &b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
    };
    std::map<GUID, FakeSensor *, Less> m_sensors;
};

// Holds the reference taken in SetUp until TearDown gives it back; the factory below takes a
// further one for each caller.
FakeManager *g_pManager = nullptr;

// Stands in for the creation of the platform's manager. With no manager set it answers as if the
// class were not registered; otherwise the caller owns the added reference.
long MakeFakeManager(ISensorManager **ppManager)
{
    if (g_pManager == nullptr)
        return REGDB_E_CLASSNOTREG;
    g_pManager->AddRef();
    *ppManager = g_pManager;
    return S_OK;
}

// Runs each test against a fresh fake manager and a clock that the test moves by hand. Posture
// sensors are locals of the test body, so they are destroyed before TearDown counts the live
// objects.
class PostureSensorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_nLiveObjects = 0;
        g_pManager = new FakeManager;
        // The earlier factory is remembered and put back in TearDown, so the live tests further
        // down do not get the fake.
        m_pfnPrevious = KGLPostureSensor::SetSensorManagerFactory(&MakeFakeManager);
        // With the clock advanced by the tests, the time between two updates is an exact number of
        // milliseconds and the expected angles can be computed in closed form.
        KSystem::SetFrameStepMode(true);
    }
    void TearDown() override
    {
        KSystem::SetFrameStepMode(false);
        KGLPostureSensor::SetSensorManagerFactory(m_pfnPrevious);
        // Has to come before the count is checked: the manager is a live object too, and its
        // destructor releases the sensors it holds.
        g_pManager->Release();
        g_pManager = nullptr;
        EXPECT_EQ(0, g_nLiveObjects) << "sensor objects left unreleased";
    }

    FakeSensor *AddAccelerometer(double x, double y, double z)
    {
        FakeSensor *pSensor = g_pManager->Add(SENSOR_TYPE_ACCELEROMETER_3D, SENSOR_DATA_TYPE_MOTION_GUID);
        SetAcceleration(pSensor, x, y, z);
        return pSensor;
    }
    static void SetAcceleration(FakeSensor *pSensor, double x, double y, double z)
    {
        // Values are in G, on property IDs 2, 3 and 4 for X, Y and Z. Assigning the whole map also
        // drops any other property set before.
        pSensor->m_values = {{2, x}, {3, y}, {4, z}};
    }
    // Rates in degrees per second on the three properties after the
    // acceleration.
    FakeSensor *AddGyrometer(double p5, double p6, double p7)
    {
        FakeSensor *pSensor = g_pManager->Add(SENSOR_TYPE_GYROMETER_3D, SENSOR_DATA_TYPE_MOTION_GUID);
        pSensor->m_values = {{5, p5}, {6, p6}, {7, p7}};
        return pSensor;
    }
    // Runs n updates of the step in milliseconds.
    static void Step(KGLPostureSensor &sensor, int n, int nMilliseconds)
    {
        // The assertion inside leaves only this helper, not the calling test, so after a failed
        // update the test goes on with fewer steps than it asked for.
        for (int i = 0; i < n; ++i)
        {
            // The clock moves before the update, so that each update sees the full step as elapsed
            // time.
            KSystem::AdvanceFrameStepClock(nMilliseconds);
            ASSERT_EQ(0, sensor.Update());
        }
    }
    static void ExpectMatrixNear(const K3DMatrix &expected, const K3DMatrix &actual, double tolerance)
    {
        // Walks the matrix as nine consecutive doubles starting at m00, so it depends on K3DMatrix
        // keeping its elements adjacent.
        const double *e = &expected.m00, *a = &actual.m00;
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(e[i], a[i], tolerance) << "element " << i;
    }
    // Builds the expected rotation from a quaternion of the half angle, w first. The axis must
    // have unit length. For 90° about Y the quaternion is (0.7071, 0, 0.7071, 0).
    static K3DMatrix RotationAbout(double x, double y, double z, double angle)
    {
        K3DMatrix m;
        K3DQuaternion(std::cos(angle / 2), x * std::sin(angle / 2), y * std::sin(angle / 2), z * std::sin(angle / 2))
            .ToMatrix(m);
        return m;
    }
    static const K3DMatrix &Identity()
    {
        static const K3DMatrix m(K3DVector(1, 1, 1));
        return m;
    }

    KGLPostureSensor::SensorManagerFactory m_pfnPrevious = nullptr;
};

TEST_F(PostureSensorTest, AtRestGravityAndItsClamp)
{
    // Lying flat: Z of 1 G maps onto −Y.
    FakeSensor *pAccel = AddAccelerometer(0.0, 0.0, 1.0);
    KGLPostureSensor sensor;
    ASSERT_EQ(0, sensor.Open(0x1));
    EXPECT_EQ(0x1u, sensor.GetAvailableSensors());
    ExpectMatrixNear(Identity(), sensor.GetRotationMatrix(), 1e-12);
    ExpectMatrixNear(Identity(), sensor.GetPostureMatrix(), 1e-12);
    EXPECT_FLOAT_EQ(0.0f, sensor.GetGravity().x);
    EXPECT_FLOAT_EQ(static_cast<float>(-kG), sensor.GetGravity().y);
    EXPECT_FLOAT_EQ(0.0f, sensor.GetGravity().z);

    // 12 m/s² enters the filter as 10.1: after one second half of it.
    SetAcceleration(pAccel, 0.0, 0.0, 12.0 / kG);
    Step(sensor, 1, 1000);
    // The second step builds on this result: 10.1 and 9.80665 average to 9.953325, and the raised
    // 9.5 averaged with that gives 9.7266625, both pointing along −Y.
    const double afterStrong = -(10.1 * 0.5 + kG * 0.5);
    EXPECT_NEAR(afterStrong, sensor.GetGravity().y, 1e-5);
    // A weak reading is raised to 9.5 the same way.
    SetAcceleration(pAccel, 0.0, 0.0, 0.5);
    Step(sensor, 1, 1000);
    EXPECT_NEAR(-9.5 * 0.5 + afterStrong * 0.5, sensor.GetGravity().y, 1e-5);

    // Reset clamps the first estimate too.
    SetAcceleration(pAccel, 0.0, 0.0, 12.0 / kG);
    EXPECT_EQ(0, sensor.Reset());
    EXPECT_NEAR(-10.1, sensor.GetGravity().y, 1e-5);
    // A tilted device: the rotation turns the reading onto −Y.
    SetAcceleration(pAccel, 0.6, 0.0, 0.8);
    EXPECT_EQ(0, sensor.Reset());
    // The reading as the sensor maps it without the swap: device X stays X and device Z becomes
    // −Y. Since 0.6² + 0.8² = 1, its length is exactly 1 G, which lies between 9.5 and 10.1 and is
    // not clamped.
    K3DVector g(0.6 * kG, -0.8 * kG, 0.0);
    sensor.GetRotationMatrix().Transform(g);
    // The readings are single precision.
    EXPECT_NEAR(0.0, g.x, 1e-5);
    EXPECT_NEAR(-kG, g.y, 1e-5);
    // Reset starts the posture at identity even for a tilted device; the tilt is held by the
    // rotation matrix alone.
    ExpectMatrixNear(Identity(), sensor.GetPostureMatrix(), 0.0);
}

TEST_F(PostureSensorTest, AccelerometerAloneMovesGravityVelocityAndPosition)
{
    FakeSensor *pAccel = AddAccelerometer(0.0, 0.0, 1.0);
    KGLPostureSensor sensor;
    // Mask 0 asks for whatever sensors exist, so the absent gyrometer and compass do not make Open
    // fail.
    ASSERT_EQ(0, sensor.Open(0));
    EXPECT_EQ(0x1u, sensor.GetAvailableSensors()) << "no gyrometer, no compass";
    EXPECT_EQ(0.0, sensor.GetVelocity().x);
    // A push along the device's X of 0.5 G for a second; the mask 0 swaps
    // the axes, so X maps onto +Z.
    SetAcceleration(pAccel, 0.5, 0.0, 1.0);
    Step(sensor, 10, 100);
    // The tolerance is zero on purpose: without a gyrometer nothing may turn the rotation, not
    // even by rounding.
    ExpectMatrixNear(Identity(), sensor.GetRotationMatrix(), 0.0);
    EXPECT_GT(sensor.GetGravity().z, 0.0f) << "the gravity estimate follows the reading";
    EXPECT_GT(sensor.GetVelocity().z, 0.0);
    EXPECT_GT(sensor.GetPosition().z, 0.0);
    EXPECT_EQ(0.0, sensor.GetVelocity().x);
    EXPECT_EQ(0, sensor.ResetMotion());
    EXPECT_EQ(0.0, sensor.GetVelocity().z);
    EXPECT_EQ(0.0, sensor.GetPosition().z);

    // A reading that fails: 1, and the state of that step is kept.
    const K3DVector position = sensor.GetPosition();
    // From here the device refuses readings, and on the thread that opened the sensor Update,
    // Reset and GetAcceleration each report this as 1.
    pAccel->m_bFail = true;
    KSystem::AdvanceFrameStepClock(100);
    EXPECT_EQ(1, sensor.Update());
    EXPECT_EQ(1, sensor.Reset());
    float v[3];
    EXPECT_EQ(1, sensor.GetAcceleration(v));
    EXPECT_EQ(position.z, sensor.GetPosition().z);
}

TEST_F(PostureSensorTest, ConstantRateTurnsByTheMeasuredAngle)
{
    // Gyrometer alone (no gravity correction): 90° a second on the device
    // axis of the third rate, which Update maps to w = (0, 0, ω) and the
    // rotation's axis (−w.x, w.z, w.y) = +Y.
    AddGyrometer(0.0, 0.0, 90.0);
    KGLPostureSensor sensor;
    ASSERT_EQ(0, sensor.Open(0x2));
    ExpectMatrixNear(Identity(), sensor.GetRotationMatrix(), 1e-12);
    // A hundred updates of 10 ms make one second, so 90° per second must end at a quarter turn.
    Step(sensor, 100, 10);
    ExpectMatrixNear(RotationAbout(0, 1, 0, kPi / 2), sensor.GetRotationMatrix(), 1e-9);
    ExpectMatrixNear(sensor.GetRotationMatrix(), sensor.GetPostureMatrix(), 1e-12);

    // A slower rate turns less in the same time.
    AddGyrometer(-30.0, 0.0, 0.0);
    // Opened after the gyrometer was replaced, so it reads the new rates, while the first posture
    // sensor is still open. One second at 30° per second gives the π/6 expected below.
    KGLPostureSensor slow;
    ASSERT_EQ(0, slow.Open(0x2));
    Step(slow, 100, 10);
    // w = (π/6, 0, 0): axis (−1, 0, 0).
    ExpectMatrixNear(RotationAbout(-1, 0, 0, kPi / 6), slow.GetRotationMatrix(), 1e-9);
}

TEST_F(PostureSensorTest, RotationIsOrthonormalAfterTheThousandthUpdate)
{
    AddGyrometer(37.0, -52.0, 71.0);
    KGLPostureSensor sensor;
    ASSERT_EQ(0, sensor.Open(0x2));
    Step(sensor, 1000, 7);
    const K3DMatrix &m = sensor.GetRotationMatrix();
    const double rows[3][3] = {{m.m00, m.m01, m.m02}, {m.m10, m.m11, m.m12}, {m.m20, m.m21, m.m22}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            // Each row against each other row: 1 with itself and 0 with the others means the rows
            // are orthonormal. The determinant of +1 checked afterwards rules out a mirrored
            // matrix, which would pass the dot products.
            const double dot = rows[i][0] * rows[j][0] + rows[i][1] * rows[j][1] + rows[i][2] * rows[j][2];
            EXPECT_NEAR(i == j ? 1.0 : 0.0, dot, 1e-12) << i << "," << j;
        }
    EXPECT_NEAR(1.0, m.Determinant(), 1e-12);
    // The re-normalised rotation is still the one integrated: 7 s at the
    // constant rate about its fixed axis.
    const double rate = std::sqrt(37.0 * 37.0 + 52.0 * 52.0 + 71.0 * 71.0) * kPi / 180.0;
    // Rates (37, −52, 71) become w = (−37, 52, 71) in Update, and the axis (−w.x, w.z, w.y) is
    // then (37, 71, 52). Their length is about 95.5° per second, so seven seconds turn through
    // about 668°, more than one full revolution.
    K3DVector axis(37.0, 71.0, 52.0);
    axis.Normalize();
    ExpectMatrixNear(RotationAbout(axis.x, axis.y, axis.z, rate * 7.0), m, 1e-8);
}

// The low mask bits select accelerometer, gyrometer and compass, and 0x100 turns the axis swap off
// or on as the table shows: acceleration (x, y, z) comes out as (x, −z, y) for 0x7 and as (−y, −z,
// x) for 0x107.
TEST_F(PostureSensorTest, AxisMappingsWithAndWithoutTheSwap)
{
    FakeSensor *pAccel = AddAccelerometer(0.1, 0.2, 0.3);
    AddGyrometer(10.0, 20.0, 30.0);
    FakeSensor *pCompass = g_pManager->Add(SENSOR_TYPE_COMPASS_3D, SENSOR_DATA_TYPE_ORIENTATION_GUID);
    pCompass->m_values = {{5, 10.0}, {6, 20.0}, {7, 30.0}};
    const float k = static_cast<float>(kPi / 180.0);
    struct Case
    {
        uint32_t nMask;
        float accel[3];
        float rates[3];
    } cases[] = {
        {0x7, {0.1f, -0.3f, 0.2f}, {-10 * k, 30 * k, -20 * k}},
        {0x107, {-0.2f, -0.3f, 0.1f}, {20 * k, 30 * k, -10 * k}},
    };
    for (const Case &c : cases)
    {
        // A new posture sensor for each case, since the mask given to Open decides the mapping.
        KGLPostureSensor sensor;
        ASSERT_EQ(0, sensor.Open(c.nMask));
        EXPECT_EQ(0x7u, sensor.GetAvailableSensors());
        float v[3];
        ASSERT_EQ(0, sensor.GetAcceleration(v));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(c.accel[i] * kG, v[i], 1e-5) << std::hex << c.nMask << " accel " << i;
        ASSERT_EQ(0, sensor.GetAngularVelocity(v));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(c.rates[i], v[i], 1e-6) << std::hex << c.nMask << " rate " << i;
        // Compass: A = Q7, B = −Q6.
        ASSERT_EQ(0, sensor.GetCompassDirection(v));
        // With A = 30° and B = −20° the direction is about (0.470, −0.171, 0.866), a unit vector.
        // The expectation does not depend on the mask, so the swap leaves the compass alone.
        const double a = 30 * kPi / 180, b = -20 * kPi / 180;
        EXPECT_NEAR(std::cos(b) * std::sin(a), v[0], 1e-6);
        EXPECT_NEAR(std::sin(b) * std::sin(a), v[1], 1e-6);
        EXPECT_NEAR(std::cos(a), v[2], 1e-6);
    }
    // Missing properties read 0: the compass without Q7 takes −Q5, the
    // accelerometer without Y gives 0 there.
    pCompass->m_values = {{5, 10.0}};
    // Without property 3, only the component taken from device Y becomes 0; X and Z still arrive
    // as 0.1 G and −0.3 G.
    pAccel->m_values = {{2, 0.1}, {4, 0.3}};
    KGLPostureSensor sensor;
    ASSERT_EQ(0, sensor.Open(0x5));
    float v[3];
    ASSERT_EQ(0, sensor.GetAcceleration(v));
    EXPECT_NEAR(0.1 * kG, v[0], 1e-5);
    EXPECT_NEAR(-0.3 * kG, v[1], 1e-5);
    EXPECT_EQ(0.0f, v[2]);
    ASSERT_EQ(0, sensor.GetCompassDirection(v));
    EXPECT_NEAR(std::sin(-10 * kPi / 180), v[0], 1e-6);
    EXPECT_EQ(0.0f, v[1]);
    EXPECT_NEAR(std::cos(-10 * kPi / 180), v[2], 1e-6);
    EXPECT_EQ(1, sensor.GetAngularVelocity(v)) << "not opened";
}

TEST_F(PostureSensorTest, AngularVelocityPropertiesComeFirst)
{
    FakeSensor *pGyro = AddGyrometer(10.0, 20.0, 30.0);
    // Properties 10 to 12 are given values unlike those on 5 to 7, so the result shows which set
    // was used. The axis mapping is the same for both: 1, 2, 3 comes out as −1, 3, −2 degrees per
    // second, in radians.
    pGyro->m_values[10] = 1.0;
    pGyro->m_values[11] = 2.0;
    pGyro->m_values[12] = 3.0;
    KGLPostureSensor sensor;
    ASSERT_EQ(0, sensor.Open(0x2));
    float v[3];
    ASSERT_EQ(0, sensor.GetAngularVelocity(v));
    const double k = kPi / 180.0;
    EXPECT_NEAR(-1.0 * k, v[0], 1e-7);
    EXPECT_NEAR(3.0 * k, v[1], 1e-7);
    EXPECT_NEAR(-2.0 * k, v[2], 1e-7);
}

TEST_F(PostureSensorTest, OtherThreadsReadTheCaches)
{
    FakeSensor *pAccel = AddAccelerometer(0.0, 0.0, 1.0);
    FakeSensor *pGyro = AddGyrometer(0.0, 0.0, 90.0);
    KGLPostureSensor sensor;
    ASSERT_EQ(0, sensor.Open(0x3));
    Step(sensor, 1, 10);
    // Taken after the owner's update has filled the caches, so any later increase can only come
    // from the other thread.
    const int nAccelReads = pAccel->m_nReads, nGyroReads = pGyro->m_nReads;
    SetAcceleration(pAccel, 0.5, 0.0, 1.0);
    float accel[3] = {}, rates[3] = {};
    // Starting at −1 keeps a call that never ran apart from the 0 and 1 the methods return.
    int nAccel = -1, nRates = -1, nUpdate = -1;
    std::thread reader([&] {
        nAccel = sensor.GetAcceleration(accel);
        nRates = sensor.GetAngularVelocity(rates);
        KSystem::AdvanceFrameStepClock(10);
        nUpdate = sensor.Update();
    });
    // The results are plain variables written by the other thread, so they may be read only after
    // the join.
    reader.join();
    EXPECT_EQ(0, nAccel);
    EXPECT_EQ(0, nRates);
    EXPECT_EQ(0, nUpdate);
    EXPECT_FLOAT_EQ(0.0f, accel[0]) << "the owner's last reading, not the device's new one";
    EXPECT_FLOAT_EQ(static_cast<float>(-kG), accel[1]);
    // The cached rates keep the order Update uses, with the third device rate in the third place.
    // A direct reading on the owner's thread puts that rate in the second place, as the axis
    // mapping test shows.
    EXPECT_NEAR(kPi / 2, rates[2], 1e-6) << "the rates the owner's update cached";
    EXPECT_EQ(nAccelReads, pAccel->m_nReads) << "another thread talked to the accelerometer";
    EXPECT_EQ(nGyroReads, pGyro->m_nReads) << "another thread talked to the gyrometer";
}

TEST_F(PostureSensorTest, CloseReleasesEveryObjectAndOpensAgain)
{
    AddAccelerometer(0.0, 0.0, 1.0);
    KGLPostureSensor sensor;
    ASSERT_EQ(0, sensor.Open(0x7));
    // Asking for all three sensors succeeds with just the accelerometer present; the answer lists
    // what was found, not what was asked for.
    EXPECT_EQ(0x1u, sensor.GetAvailableSensors());
    ASSERT_EQ(0, sensor.Open(0x7)) << "a second open keeps the manager and collections";
    sensor.Close();
    EXPECT_EQ(0u, sensor.GetAvailableSensors());
    // A collection, a report or a second manager reference that Close forgot would be visible here
    // or in TearDown's count.
    EXPECT_EQ(2, g_nLiveObjects) << "only the test's manager and sensor are left";
    float v[3];
    EXPECT_EQ(1, sensor.GetAcceleration(v));
    ASSERT_EQ(0, sensor.Open(0x1));
    // No manager at all: 1.
    KGLPostureSensor::SetSensorManagerFactory([](ISensorManager **ppManager) -> long {
        *ppManager = nullptr;
        return REGDB_E_CLASSNOTREG;
    });
    KGLPostureSensor other;
    EXPECT_EQ(1, other.Open(0));
    EXPECT_EQ(0u, other.GetAvailableSensors());
    KGLPostureSensor::SetSensorManagerFactory(&MakeFakeManager);
    // Only a compass: found, but Open answers 1.
    FakeManager *pCompassOnly = g_pManager;
    pCompassOnly->Add(SENSOR_TYPE_COMPASS_3D, SENSOR_DATA_TYPE_ORIENTATION_GUID);
    KGLPostureSensor compass;
    // The accelerometer is still in the manager, but mask 0x4 asks for the compass alone, so it is
    // not opened.
    EXPECT_EQ(1, compass.Open(0x4));
    EXPECT_EQ(0x4u, compass.GetAvailableSensors());
}

// Which way the posture turns for a positive rate on each device axis,
// printed for the record: it cannot be settled without a device.
TEST_F(PostureSensorTest, RecordsTheTurnOfEachDeviceAxis)
{
    const double rates[3][3] = {{90, 0, 0}, {0, 90, 0}, {0, 0, 90}};
    for (int axis = 0; axis < 3; ++axis)
    {
        // Adding replaces the gyrometer of the previous round, so each posture sensor sees a rate
        // on one axis only.
        AddGyrometer(rates[axis][0], rates[axis][1], rates[axis][2]);
        KGLPostureSensor sensor;
        ASSERT_EQ(0, sensor.Open(0x2));
        Step(sensor, 10, 100);
        K3DQuaternion q;
        q.FromMatrix(sensor.GetPostureMatrix());
        float w[3];
        ASSERT_EQ(0, sensor.GetAngularVelocity(w));
        // Angle and axis are recovered from the quaternion: the angle is 2·acos(w), and the vector
        // part is divided by the sine of the half angle. At 90° that sine is about 0.707, well
        // away from zero. The axis is only printed; just the angle is checked.
        std::printf("device rate P%d = +90 deg/s for 1 s: posture turns %.1f deg about (%.3f, %.3f, %.3f); "
                    "GetAngularVelocity (%.3f, %.3f, %.3f)\n",
                    5 + axis, 2 * std::acos(q.w) * 180 / kPi, q.x / std::sin(std::acos(q.w)),
                    q.y / std::sin(std::acos(q.w)), q.z / std::sin(std::acos(q.w)), w[0], w[1], w[2]);
        EXPECT_NEAR(90.0, 2 * std::acos(q.w) * 180 / kPi, 1e-6);
    }
}

TEST(PostureSensorLive, NoSensorManagerUnderWine)
{
    // The result decides whether CoUninitialize is due: a successful call has to be balanced, also
    // when COM was already initialised on this thread, while a failed one must not be.
    const HRESULT hrInit = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        // Lives in an inner block so that it is destroyed before COM is shut down.
        KGLPostureSensor sensor;
        EXPECT_EQ(1, sensor.Open(0));
        EXPECT_EQ(0u, sensor.GetAvailableSensors());
        float v[3];
        EXPECT_EQ(1, sensor.GetAcceleration(v));
        EXPECT_EQ(1, sensor.Reset());
        EXPECT_EQ(0, sensor.Update()) << "no sensor is present, so nothing fails";
    }
    if (SUCCEEDED(hrInit))
        ::CoUninitialize();
}

TEST(PostureSensorLive, MadeByClassName)
{
    // Creation by name returns the object through its base type, and the test owns it and deletes
    // it at the end.
    NSLObject *pObject = KovaraGL::KGLObject::NewObject(L"KovaraGL::UI::KGLPostureSensor");
    ASSERT_NE(nullptr, pObject);
    EXPECT_STREQ("KovaraGL::UI::KGLPostureSensor", pObject->GetClassName());
    delete pObject;
}

} // namespace
