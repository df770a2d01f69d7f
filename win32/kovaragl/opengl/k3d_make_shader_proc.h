// The procedure that builds a custom shader on a render device's thread.
//
// BuildCustomShader hands one to the device and waits for its event, which
// the procedure sets once it has run (its OnEnd), whatever the build gave.
// The caller owns the procedure and deletes it after the wait; a device
// that refuses it never runs it.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KovaraGL {

class NSL_EXPORT K3DRenderDevice::MakeShaderProc : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(MakeShaderProc)

public:
    // Without a descriptor the device's built-in shader of that name is
    // asked for; a null progress interface means the device's own.
    MakeShaderProc(K3DRenderDevice *pDevice, const wchar_t *pwszId, const ShaderDescriptor *pDescriptor,
                   K3DShaderProgressInterface *pProgress, KSystem::KString *pErrorLog, KSystem::KString *pErrorSource);
    virtual ~MakeShaderProc();

    // The build; the result is the shader or null.
    int Execute() override;
    // Sets the event.
    void OnEnd() override;

    // 0 when the event could be made (a procedure without one cannot be
    // waited for).
    int PrepareEvent() { return m_eventDone.Create(false); }
    int Wait() { return m_eventDone.Wait(-1); }
    K3DCustomShader *GetResult() const { return m_pResult; }

protected:
    KSystem::KSignalEvent m_eventDone;
    K3DRenderDevice *m_pDevice;
    KSystem::KString m_strId;
    const ShaderDescriptor *m_pDescriptor;
    K3DCustomShader *m_pResult;
    K3DShaderProgressInterface *m_pProgress;
    KSystem::KString *m_pErrorLog;
    KSystem::KString *m_pErrorSource;
};

} // namespace KovaraGL
