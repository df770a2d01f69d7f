// K3DSceneComposer::ColliderController, the "collider_controller": while
// its item registers its collision shapes, the markers of the item's model
// of one kind (or of every kind), optionally only those whose names begin
// with a lead id, join the collision world under the controller's collider
// flags.
#pragma once

#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_controller.h"

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::ColliderController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(ColliderController)

public:
    enum : int
    {
        paramMarkerType = 0,
        paramLeadId = 1,
        paramColliderFlags = 2,
    };
    // The marker kind names by kind code; -1 is every marker.
    static const wchar_t *const s_markerKinds[5];
    static const wchar_t s_everyMarker[];

    ColliderController();
    static NSLObject *CreateObject();

    int32_t GetMarkerKind() const { return m_nMarkerKind; }
    const KSystem::KString &GetLeadId() const { return m_strLeadId; }
    uint32_t GetColliderFlags() const { return m_nColliderFlags; }

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    // An unknown kind name (and "every_marker") selects every marker.
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    // The model's markers added under the collider flags (bits 22-63 of
    // the world's class word); the world's own bits are restored after.
    void OnItemCollision(K3DScene *pScene, ItemSerializer *pSerializer, K3DCollision *pCollision) override;

private:
    int32_t m_nMarkerKind;
    KSystem::KString m_strLeadId;
    uint32_t m_nColliderFlags;
};

} // namespace KovaraGL
