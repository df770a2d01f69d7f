// KovaraGL::UI::KGLPostureSensor: a tablet's accelerometer, gyrometer and
// compass read through the Windows Sensor API, fused into a posture matrix,
// a gravity estimate, a velocity and a position.
//
// Only the thread that opened the sensor (its owner) talks to the sensor
// objects; a reading asked for on another thread answers the values the
// owner read last.  The owner calls Update, typically once a frame.  No lock
// guards the matrices and vectors: readers on other threads may see a
// posture that is being updated.
//
// Axes: without the swap flag (0x100) the device's X, Y and Z acceleration
// map to (X, −Z, Y), with it to (−Y, −Z, X); gravity then points along −Y
// for a device lying flat.  Accelerations are in metres per second squared,
// rates in radians per second.
#pragma once

#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/kgl_object.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"

struct ISensorManager;
struct ISensorCollection;
struct ISensor;

namespace KovaraGL {
namespace UI {

class NSL_EXPORT KGLPostureSensor : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLPostureSensor)

public:
    enum : uint32_t
    {
        sensorAccelerometer = 0x1,
        sensorGyrometer = 0x2,
        sensorCompass = 0x4,
        sensorsPresent = 0x7,
        flagAxisSwap = 0x100,
        // Open's mask 0.
        defaultMask = 0x107,
        // Updates between two re-normalisations of the rotation.
        renormaliseInterval = 1000,
    };

    // Makes the sensor manager (CoCreateInstance of the Sensor API's manager
    // class here); an HRESULT, and the manager or null.  Replaceable, so a
    // program (a test) can give sensors the machine lacks.
    typedef long (*SensorManagerFactory)(ISensorManager **ppManager);

    KGLPostureSensor();
    // Releases the sensor objects (Close).
    virtual ~KGLPostureSensor();
    KGLPostureSensor(const KGLPostureSensor &) = delete;
    KGLPostureSensor &operator=(const KGLPostureSensor &) = delete;

    static NSLObject *CreateObject();

    // Takes the sensors of the mask (0 means 0x107) and makes the calling
    // thread the owner: 0 when an accelerometer or a gyrometer was found, 1
    // otherwise (also when the sensor manager cannot be made).  The thread
    // must have initialised COM.
    int Open(uint32_t nMask);
    // The presence bits (0x1, 0x2, 0x4) of the sensors held.
    uint32_t GetAvailableSensors() const { return m_flags & sensorsPresent; }
    // Releases the sensors, then their collections, then the manager.
    void Close();
    // Identity posture, no motion, the rotation that turns the measured
    // gravity onto −Y: 0, or 1 when the accelerometer cannot be read.
    int Reset();
    // Position and velocity to zero, the timer restarted: 0.
    int ResetMotion();
    // One step of the fusion over the time since the last one: 0, or 1 when
    // a present sensor cannot be read.
    int Update();

    // One sensor's mapped reading: 0, or 1 when it is missing or cannot be
    // read.  A property missing from a report reads 0.
    int GetAcceleration(float *pVector);
    int GetAngularVelocity(float *pVector);
    int GetCompassDirection(float *pVector);

    const K3DMatrix &GetPostureMatrix() const { return m_matPosture; }
    const K3DVector &GetPosition() const { return m_vPosition; }
    const K3DMatrix &GetRotationMatrix() const { return m_matRotation; }
    const K3DVector &GetVelocity() const { return m_vVelocity; }
    const K3DFloatVector &GetGravity() const { return m_vGravity; }

    // The factory in use; null restores CoCreateInstance.  Returns the one
    // replaced (null for CoCreateInstance).
    static SensorManagerFactory SetSensorManagerFactory(SensorManagerFactory pfnFactory);

protected:
    // The three readings of the sensor's report (radians converted by the
    // caller): 0, or 1 when GetData fails.  bHave tells which properties
    // could be read.
    static int ReadReport(ISensor *pSensor, const void *pFormat, const uint32_t *pPropertyIDs, double *pValues,
                          bool *pHave);
    // The rates of the gyrometer in degrees per second, as the device gives
    // them; 0, or 1 when it cannot be read.
    int ReadRates(double *pRates);
    // The rotation matrix of the quaternion (s, x, y, z).
    static void MatrixOfQuaternion(K3DMatrix &m, double s, double x, double y, double z);
    void ReleaseSensors();
    bool IsOwnerThread() const;

    K3DMatrix m_matPosture;
    K3DMatrix m_matRotation;
    K3DMatrix m_matBase;
    K3DVector m_vPosition;
    K3DVector m_vVelocity;
    K3DFloatVector m_vGravity;
    KSystem::KPerformanceTimer m_timer;
    uint32_t m_nUpdates;
    uint32_t m_flags;
    K3DFloatVector m_vAccelCache;
    K3DFloatVector m_vGyroCache;
    K3DFloatVector m_vCompassCache;
    double m_fStandardGravity;
    uint32_t m_idOwnerThread;
    ISensorManager *m_pManager;
    ISensorCollection *m_pCollections[3];
    ISensor *m_pSensors[3];
};

} // namespace UI
} // namespace KovaraGL
