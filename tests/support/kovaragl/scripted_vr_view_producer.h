// A VR view producer whose eye poses, render sizes, projections and stereo
// answer are set by the test: what the scene sprite and the composer's VR
// items read of a head-mounted display, without a runtime.
#pragma once

#include "common/kovaragl/window/kgl_vr_view_producer.h"

namespace nolvix_test {

class ScriptedVRViewProducer : public KovaraGL::KGLVRViewProducer
{
public:
    struct Projection
    {
        float xCenter, yCenter, zScreen, pixelAspect;
    };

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
        if (!m_bScriptedProjection) {
            KGLVRViewProducer::GetEyeProjection(nEye, xCenter, yCenter, zScreen, pixelAspect);
            return;
        }
        const Projection &p = m_projections[nEye == 1 ? 1 : 0];
        xCenter = p.xCenter;
        yCenter = p.yCenter;
        zScreen = p.zScreen;
        pixelAspect = p.pixelAspect;
    }

    void SetStereo(bool bStereo) { m_bStereo = bStereo; }
    // The eye's render size (the eye setting's first two words).
    void SetEyeSize(int nEye, uint32_t nWidth, uint32_t nHeight)
    {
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
        m_bScriptedProjection = true;
        m_projections[nEye == 1 ? 1 : 0] = projection;
    }

private:
    bool m_bStereo = true;
    bool m_bScriptedProjection = false;
    Projection m_projections[2] = {};
};

} // namespace nolvix_test
