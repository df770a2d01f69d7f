// A VR view producer whose eye poses, render sizes, projections and stereo
// answer are set by the test: what the scene sprite and the composer's VR
// items read of a head-mounted display, without a runtime.
#pragma once

#include "common/kovaragl/window/kgl_vr_view_producer.h"

#include <string>
#include <vector>

namespace nolvix_test {

// A runtime's controller model that records what it is asked: readiness
// (with the two factors) and its draws (with the render-class words).
class FakeVRRenderModel : public KovaraGL::KGLVRViewProducer::RenderModel
{
public:
    // Logs the two factors as std::to_string prints floats, with six decimals: 1 and 0.5 give
    // "ready 1.000000 0.500000". The answer is m_bReady alone, whatever the factors are.
    bool IsBufferIntoView(KovaraGL::K3DRenderContextInterface *, float fpNear, float fpFar) override
    {
        m_calls.push_back("ready " + std::to_string(fpNear) + " " + std::to_string(fpFar));
        return m_bReady;
    }
    int RenderBufferTo(KovaraGL::K3DRenderBufferInterface *pBuffer, uint32_t nLow, uint32_t nHigh, int32_t iFirst,
                       int32_t iEnd, uint32_t nInstances, const void *, const void *) override
    {
        // Kept for comparison only; the model neither owns the buffer nor draws from it.
        m_pLastBuffer = pBuffer;
        m_calls.push_back("render " + std::to_string(nLow) + " " + std::to_string(nHigh) + " " +
                          std::to_string(iFirst) + " " + std::to_string(iEnd) + " " + std::to_string(nInstances));
        return 0;
    }

    bool m_bReady = true;
    KovaraGL::K3DRenderBufferInterface *m_pLastBuffer = nullptr;
    std::vector<std::string> m_calls;
};

// Answers from two places: poses, eye sizes and controller records are written into the base
// class's own members, while projections, controller states, the floor level and the stereo flag
// sit in private members read by the overrides. Throughout, index 1 selects the second entry and
// any other value the first, so no index runs out of bounds.
class ScriptedVRViewProducer : public KovaraGL::KGLVRViewProducer
{
public:
    using KGLVRViewProducer::GetControllerState;

    struct Projection
    {
        float xCenter, yCenter, zScreen, pixelAspect;
    };

    // There is no context to draw into, so callers get null; the runtime calls below do nothing
    // and report 0.
    KovaraGL::K3DRenderContextInterface *BeginRender(KovaraGL::KGLAbstractWindow *) override { return nullptr; }
    void EndRender(KovaraGL::KGLAbstractWindow *, KovaraGL::K3DRenderContextInterface *) override {}
    void Present(KovaraGL::KGLAbstractWindow *, bool) override {}
    bool IsActive() override { return true; }
    bool IsStereo() override { return m_bStereo; }
    int OpenRuntime() override { return 0; }
    void CloseRuntime() override {}
    int UpdateTracking() override { return 0; }
    int RecenterTracking() override { return 0; }
    int SubmitFrame() override { return 0; }

    void GetEyeProjection(int nEye, float &xCenter, float &yCenter, float &zScreen, float &pixelAspect) override
    {
        // Until a test calls SetEyeProjection, the base class works out the projection.
        if (!m_bScriptedProjection) {
            KGLVRViewProducer::GetEyeProjection(nEye, xCenter, yCenter, zScreen, pixelAspect);
            return;
        }
        // The flag covers both eyes: once one is scripted, the other also comes from this table
        // and reads as zeros until it is set.
        const Projection &p = m_projections[nEye == 1 ? 1 : 0];
        xCenter = p.xCenter;
        yCenter = p.yCenter;
        zScreen = p.zScreen;
        pixelAspect = p.pixelAspect;
    }

    bool IsFloorLevel() override { return m_bFloorLevel; }
    int GetControllerState(VRControllerState &state, int nIndex) override
    {
        const int i = nIndex == 1 ? 1 : 0;
        // Counted before the result is checked, so failing queries count too.
        ++m_nStateQueries;
        // On a nonzero result the caller's state is left untouched.
        if (m_nStateResult[i] != 0)
            return m_nStateResult[i];
        state = m_states[i];
        return 0;
    }
    void SetReferencePose(const TrackedPose &pose) override
    {
        // Records the pose, then still passes it on, so the base class behaves as it would without
        // the recording.
        m_basePoses.push_back(pose);
        KGLVRViewProducer::SetReferencePose(pose);
    }

    void SetFloorLevel(bool bFloor) { m_bFloorLevel = bFloor; }
    void SetHeadPose(const TrackedPose &pose)
    {
        // The pose is a base-class member, so it is replaced under the base class's lock.
        Lock();
        m_HeadPose = pose;
        Unlock();
    }
    void SetDevicePose(int nDevice, const TrackedPose &pose)
    {
        Lock();
        m_DevicePose[nDevice == 1 ? 1 : 0] = pose;
        Unlock();
    }
    // The controller record: flags (bit 0 active) and the button bits 0-31
    // and 32-63.
    void SetControllerRecord(int nIndex, uint32_t nFlags, uint32_t nButtonsLow, uint32_t nButtonsHigh)
    {
        // Fills the base class's record, which the GetControllerState override does not read; that
        // one answers from SetControllerStateRecord.
        Lock();
        EyeView &record = m_ControllerState[nIndex == 1 ? 1 : 0];
        record.words[0] = nFlags;
        // words[1] is skipped and keeps its earlier value.
        record.words[2] = nButtonsLow;
        record.words[3] = nButtonsHigh;
        Unlock();
    }
    // The state GetControllerState answers with result 0, or the result it
    // fails with.
    void SetControllerStateRecord(int nIndex, const VRControllerState &state) { m_states[nIndex == 1 ? 1 : 0] = state; }
    // Both results start at 1, so a test must set 0 here before a state given to
    // SetControllerStateRecord is delivered.
    void SetControllerStateResult(int nIndex, int nResult) { m_nStateResult[nIndex == 1 ? 1 : 0] = nResult; }
    const std::vector<TrackedPose> &GetBasePoses() const { return m_basePoses; }
    int GetStateQueries() const { return m_nStateQueries; }

    void SetStereo(bool bStereo) { m_bStereo = bStereo; }
    // The eye's render size (the eye setting's first two words).
    void SetEyeSize(int nEye, uint32_t nWidth, uint32_t nHeight)
    {
        // The first two words are width and height; the rest of the setting is left alone.
        m_EyeSetting[nEye == 1 ? 1 : 0].words[0] = nWidth;
        m_EyeSetting[nEye == 1 ? 1 : 0].words[1] = nHeight;
    }
    void SetEyePose(int nEye, const TrackedPose &pose)
    {
        Lock();
        m_EyePose[nEye == 1 ? 1 : 0] = pose;
        Unlock();
    }
    void SetEyeProjection(int nEye, const Projection &projection)
    {
        // Nothing sets this back to false, so the base class's projection is out of use for the
        // rest of the object's life.
        m_bScriptedProjection = true;
        m_projections[nEye == 1 ? 1 : 0] = projection;
    }

private:
    bool m_bStereo = true;
    bool m_bScriptedProjection = false;
    Projection m_projections[2] = {};
    bool m_bFloorLevel = false;
    VRControllerState m_states[2] = {};
    int m_nStateResult[2] = {1, 1};
    // One count shared by both controller indices.
    int m_nStateQueries = 0;
    // Every pose passed to SetReferencePose, oldest first and repeats included.
    std::vector<TrackedPose> m_basePoses;
};

} // namespace nolvix_test
