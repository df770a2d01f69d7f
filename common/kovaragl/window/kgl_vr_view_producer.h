// KovaraGL::KGLVRViewProducer: the secondary view producer of a head-mounted
// display, where a VR runtime binding and the engine meet.  The binding (a
// subclass) keeps the tracked head, eye and device poses, the controller
// states and the per-eye render sizes here, writing them under the
// producer's lock from its own thread; the view framework, the scene's
// cameras, the virtual input and the composer read them under the same
// lock.  The rendering operations are the binding's.
#pragma once

#include "base/nsl_processor.h"
#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KSystem {
class KCriticalSection;
}

namespace KovaraGL {

class K3DRenderBufferInterface;
class K3DRenderContextInterface;

class NSL_EXPORT KGLVRViewProducer : public KGLSecondaryViewProducer
{
    NSL_DECLARE_RUNTIME_CLASS(KGLVRViewProducer)

public:
    // A pose the VR runtime tracks: flags (readers test bits 0 and 1), the
    // rotation as three rows of four floats and the position.
    struct TrackedPose
    {
        uint32_t flags;
        K3DFloatMatrix rotation;
        float x, y, z;

        TrackedPose() = default;
        TrackedPose(const TrackedPose &other) = default;
        // Copies all sixteen words.
        TrackedPose &operator=(const TrackedPose &other)
        {
            flags = other.flags;
            rotation = other.rotation;
            x = other.x;
            y = other.y;
            z = other.z;
            return *this;
        }
    };

    // The per-view record: six words, then a block of sixteen.
    struct EyeView
    {
        uint32_t words[6];
        uint32_t block[16];

        // Sets all twenty-two words to 0.
        EyeView &Clear()
        {
            for (uint32_t &word : words)
                word = 0;
            nslFillMemory(block, 0, sizeof block);
            return *this;
        }
    };

    // The per-view setting: five words (the first two the view's render
    // width and height), then a float.
    struct EyeSetting
    {
        uint32_t words[5];
        float scale;

        EyeSetting() : words{0, 0, 0, 0, 0}, scale(1.0f) {}
    };

    // A controller model the runtime supplies: it says whether it is ready
    // to be drawn into a render context (the two values are the view
    // tests' near and far factors) and draws itself into a render buffer
    // (render-class words, first mesh, end mesh, instance count, instance
    // matrices, instance colours).
    class NSL_EXPORT RenderModel : public NSLObject
    {
    public:
        virtual bool IsBufferIntoView(K3DRenderContextInterface *pContext, float fpNear, float fpFar) = 0;
        virtual int RenderBufferTo(K3DRenderBufferInterface *pBuffer, uint32_t nClassLow, uint32_t nClassHigh,
                                   int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                   const void *pInstanceMatrices, const void *pInstanceColors) = 0;
    };

    // A hand controller as the runtime reports it: kind 1 when it supplies
    // a render model, flags bit 0 to show that model, the grip pose and the
    // pointer (aim) pose relative to the grip.
    struct VRControllerState
    {
        enum : uint32_t
        {
            kindRenderModel = 1,
            flagShowModel = 0x1,
        };
        uint32_t kind;
        uint32_t flags;
        RenderModel *pRenderModel;
        TrackedPose grip;
        TrackedPose pointer;
    };

    // Every pose identity with zero flags, controller states zero, eye
    // settings as they start, the main view shown and the world scale 1.
    KGLVRViewProducer();
    virtual ~KGLVRViewProducer();

    K3DRenderContextInterface *BeginRender(KGLAbstractWindow *pWindow) override = 0;
    void EndRender(KGLAbstractWindow *pWindow, K3DRenderContextInterface *pContext) override = 0;
    void Present(KGLAbstractWindow *pWindow, bool bPrimary) override = 0;
    bool IsStereo() override;
    bool HidesMainView() override;
    bool IsActive() override = 0;
    // The binding's connection to its runtime: open it, close it, fetch the
    // latest tracking into the poses, and re-centre the tracking space.
    virtual int OpenRuntime() = 0;
    virtual void CloseRuntime() = 0;
    virtual int UpdateTracking() = 0;
    virtual int RecenterTracking() = 0;
    // The world units per metre the binding scales positions by.
    virtual void SetWorldScale(double scale);
    // Hands the rendered eye images to the runtime.
    virtual int SubmitFrame() = 0;
    // The reference pose: device poses are reported relative to it.
    virtual void SetReferencePose(const TrackedPose &pose);
    // A controller's vibration (device, strength) and a runtime property;
    // -1 (not supported) unless the binding answers.
    virtual int Vibrate(int nDevice, int nStrength);
    virtual int GetRuntimeProperty(int nProperty);
    // The transform of eye 0 (left) or 1 (right) relative to the head, as a
    // 4x4 matrix: the first three floats of the first three rows the
    // rotation, the first three of the fourth row the position.  By default
    // the stored eye pose, read under the lock.
    virtual void GetEyeMatrix(int nEye, K4DFloatMatrix &matrix);
    // The eye's projection: centre, screen distance and pixel aspect.  By
    // default the centre of the eye's render size, a screen distance of
    // half its width, and aspect 1.
    virtual void GetEyeProjection(int nEye, float &xCenter, float &yCenter, float &zScreen, float &pixelAspect);

    // The head pose, copied under the lock.  Returns the output.
    virtual TrackedPose &GetHeadPose(TrackedPose &pose);
    // True when the head positions already carry the height above the
    // floor; a producer without a runtime says false.
    virtual bool IsFloorLevel();
    // The state of controller 0 or 1: 0 with the state written, 1 (nothing
    // written) when the runtime has none, as without a runtime.
    virtual int GetControllerState(VRControllerState &state, int nIndex);

    // The producer's recursive lock, around every read or write of the poses
    // and controller states.
    void Lock();
    void Unlock();
    void SetHidesMainView(bool bHides) { m_bHidesMainView = bHides ? 1 : 0; }
    double GetWorldScale() const { return m_worldScale; }

    // Device pose 0 or 1 relative to the reference pose; any other index
    // gives the identity pose.  Returns the output.
    TrackedPose &GetDevicePose(TrackedPose &pose, int nIndex);
    // Eye pose 0 or 1 in the tracking space (through the head pose); its
    // flags are left as they are.  Any other index gives the identity pose.
    TrackedPose &GetEyePose(TrackedPose &pose, int nIndex);
    // Controller state and eye setting 0 or 1 (any other index: 0), read
    // under the lock.
    const EyeView &GetControllerState(int nIndex) const { return m_ControllerState[nIndex == 1 ? 1 : 0]; }
    const EyeSetting &GetEyeSetting(int nIndex) const { return m_EyeSetting[nIndex == 1 ? 1 : 0]; }

    // Sets the identity rotation, zero position and zero flags.
    static TrackedPose &SetIdentityPose(TrackedPose &pose);

protected:
    uint8_t m_bHidesMainView;
    double m_worldScale;
    KSystem::KCriticalSection *m_pLock;
    // Written by the binding under the lock.
    TrackedPose m_HeadPose;
    // Relative to the head.
    TrackedPose m_EyePose[2];
    TrackedPose m_DevicePose[2];
    // The rotation holds the inverse of the reference rotation, the
    // position the reference position.
    TrackedPose m_ReferencePose;
    EyeView m_ControllerState[2];
    EyeSetting m_EyeSetting[2];
};

static_assert(sizeof(KGLVRViewProducer::TrackedPose) == 64, "sixteen words");
static_assert(sizeof(KGLVRViewProducer::EyeView) == 88, "twenty-two words");
static_assert(sizeof(KGLVRViewProducer::EyeSetting) == 24, "six words");

} // namespace KovaraGL
