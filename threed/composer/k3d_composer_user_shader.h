// K3DSceneComposer::UserShader: the object of a "shader_def" asset, a
// shader descriptor with a name that builds its program once per render
// device.  Each device has one entry: the program (or the failure, kept
// until the descriptor changes, so that a broken shader is not compiled
// again on every draw), and a notification node in the device's list that
// drops the entry when the device goes.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "threed/composer/k3d_scene_composer.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class K3DCustomShader;

class NSL_EXPORT K3DSceneComposer::UserShader : public K3DRenderDevice::ShaderDescriptor
{
    NSL_DECLARE_RUNTIME_CLASS(UserShader)

public:
    // The entry of one device, registered in its notification list for as
    // long as it lives.
    class NSL_EXPORT NotifyContainer : public NSLObject, public K3DRenderDevice::Notify
    {
    public:
        NotifyContainer(UserShader *pShader, K3DRenderDevice *pDevice, K3DCustomShader *pProgram, uint32_t nChange)
            : m_pShader(pShader), m_pDevice(pDevice), m_pProgram(pProgram), m_nChange(nChange)
        {}
        ~NotifyContainer() override;
        void OnReleaseDevice(K3DRenderDevice *pDevice) override;

        UserShader *m_pShader;
        K3DRenderDevice *m_pDevice;
        K3DCustomShader *m_pProgram;
        uint32_t m_nChange;
        // A failed build's compile log and failing source, handed out with
        // the kept failure.
        KSystem::KString m_strErrorLog;
        KSystem::KString m_strErrorSource;
    };

    explicit UserShader(const wchar_t *pwszName);
    UserShader(const UserShader &) = delete;
    UserShader &operator=(const UserShader &) = delete;
    ~UserShader() override;

    const KSystem::KString &GetName() const { return m_strName; }
    // Reads the descriptor from a "shader" element; a change lets failed
    // builds be tried again.
    int ReadShader(KSystem::KXMLDocument *pElement);
    void NoteDescriptorChanged();

    // The device's program: built on the first call (and after a change of
    // the descriptor), then the same answer, null when the build failed
    // (the failed build's log and source given again each time).
    K3DCustomShader *GetProgram(K3DRenderDevice *pDevice, KSystem::KString *pErrorLog, KSystem::KString *pSource);
    void ReleaseAllPrograms();
    void OnContextReleased(K3DRenderDevice *pDevice);
    uint32_t GetEntryCount();

private:
    struct Entry
    {
        K3DRenderDevice *m_pDevice;
        NotifyContainer *m_pContainer;
    };
    static void CopyFailure(const NotifyContainer &container, KSystem::KString *pErrorLog, KSystem::KString *pSource);
    // The entry's index, or -1 with the insertion place.
    int FindEntry(K3DRenderDevice *pDevice, uint32_t *pnInsert) const;

    KSystem::KCriticalSection m_lock;
    KSystem::KString m_strName;
    KSystem::KArray<Entry> m_entries;
    uint32_t m_nChange;
};

} // namespace KovaraGL
