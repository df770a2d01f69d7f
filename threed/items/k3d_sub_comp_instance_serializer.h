// KovaraGL::K3DSubCompInstanceSerializer, the "subcomp_instance" item: it
// borrows one composition instance from a "sub_composition" item of its
// composition (named by path) while `create` is on, keeps the instance at
// its own place and colour when `track_pos` is on, gives it back when it
// stops, finishes or is switched off, and makes it again after it ended at
// most `recreate_limit` times until the composition restarts.  An instance
// it still holds when it is deleted goes back to its target.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"

#include <cstdint>

namespace KovaraGL {

class K3DSubCompositionSerializer;

class NSL_EXPORT K3DSubCompInstanceSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSubCompInstanceSerializer)

public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;
    typedef K3DSceneComposer::Composition Composition;

    enum : int
    {
        paramSubComp = 19,
        paramCreate,
        paramForceRelease,
        paramTrackPos,
        paramRecreateLimit,
        paramCount,
    };
    static const DescriptorTable s_instanceTable;

    K3DSubCompInstanceSerializer();
    ~K3DSubCompInstanceSerializer() override;
    static NSLObject *CreateObject();

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The held instance back to the target, the target looked up again.
    void Rebind();
    void ReleaseHeldInstance();
    // Null when the target no longer has it among its active instances.
    Composition *GetHeldInstance();
    Composition *RecreateInstance();
    // This item's place (in the target's frame) and colour to the instance.
    void ApplyTransform(Composition *pInstance);
    // The target when it is a sub-composition item, else null.
    K3DSubCompositionSerializer *GetTarget() const;
    uint32_t GetCreationCount() const { return m_nCreated; }

    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    void SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c) override;
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void LateUpdateControllers(double frame, int nMode) override;

private:
    KSystem::KString m_strPath;
    KSystem::KSyncReference m_target;
    Composition *m_pHeld;
    bool m_bCreate;
    bool m_bForceRelease;
    bool m_bTrackPos;
    int32_t m_nRecreateLimit;
    uint32_t m_nCreated;
};

} // namespace KovaraGL
