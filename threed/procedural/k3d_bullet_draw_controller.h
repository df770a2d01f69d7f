// KovaraGL::K3DBulletDrawController, the "bullet_drawer" controller: in the
// prerender pass it turns every live bullet of its bullet item into one
// instance of another item, its render target, at a chosen point of the
// bullet's track, scaled by the bullet's size, optionally spun and turned
// toward the travel direction or the camera, faded out while the bullet
// ends and shown at the animation frame that matches its age.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/procedural/k3d_bullet_item_interface.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DBulletDrawController : public K3DBulletItemInterface::BulletController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBulletDrawController)

public:
    enum : int
    {
        paramRenderTarget = 0,
        paramRenderPosition = 1,
        paramRenderZoom = 2,
        paramEnableRot = 3,
        paramRotForDir = 4,
        paramRotForAngle = 5,
        paramRotAxis = 6,
        paramRotSpeed = 7,
        paramCount = 8,
    };
    enum : int32_t
    {
        axisX = 0,
        axisY = 1,
        axisZ = 2,
        axisW = 3,
        axisCount = 4,
    };
    static const wchar_t *const s_axisNames[axisCount];

    K3DBulletDrawController();
    ~K3DBulletDrawController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    // Bit 0x2 of the mask resolves the target; 0x2 in the result when a
    // named target is not found.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    void OnFire(K3DBulletItemInterface *, K3DBulletItemInterface::Bullet *) override {}
    void OnHit(K3DBulletItemInterface *, K3DSceneComposer::ItemSerializer *, K3DCollision::MeshCollision *,
               const float *, const float *, K3DBulletItemInterface::Bullet *, uint32_t) override
    {}
    void OnBeginUpdate(K3DBulletItemInterface *, float, K3DBulletItemInterface::Bullet *const *, uint32_t) override {}
    void OnUpdate(K3DBulletItemInterface *, float, K3DBulletItemInterface::Bullet *const *, uint32_t) override {}
    void OnRegisterCollision(K3DScene *, K3DCollision *, K3DBulletItemInterface *,
                             K3DBulletItemInterface::Bullet *const *, uint32_t) override
    {}
    // Draws every live bullet into the target.
    void OnRenderScene(K3DScene *pScene, K3DBulletItemInterface *pInterface,
                       K3DBulletItemInterface::Bullet *const *ppBullets, uint32_t nCount) override;

    // The item found by the path in the composition, as a render target;
    // null without a composition or when it offers no target face.
    void ResolveTarget(K3DSceneComposer::Composition *pComposition);
    K3DParticleRenderTarget *GetRenderTarget() const;
    // Points a test or a host at a target directly.
    void SetRenderTarget(KSystem::KObject *pItem) { m_renderTarget.SetReference(pItem); }

    // The view direction of the scene's camera item, (0, 0, -1) without one.
    static K3DVector CameraViewDirection(K3DScene *pScene);

private:
    K3DSceneComposer::Composition *GetOwnerComposition() const;
    // The scratch arrays grown for n bullets of up to nPoints points in
    // all; false when they cannot grow.
    bool ReserveScratch(uint64_t nBullets, uint64_t nPoints, bool bMatrixForm);

    KSystem::KSyncReference m_renderTarget;
    KSystem::KString m_renderTargetName;
    double m_renderPosition;
    double m_renderZoom;
    K3DVector m_rotForAngle;
    double m_rotSpeed;
    int32_t m_rotAxis;
    bool m_enableRot;
    bool m_rotForDir;
    KSystem::KArray<K3DFloatVector4> m_points;
    KSystem::KArray<uint32_t> m_frameIndices;
    KSystem::KArray<Color3D> m_colours;
    KSystem::KArray<float> m_sizes;
    KSystem::KArray<K3DFloatMatrix> m_matrices;
    KSystem::KArray<K3DParticleRenderTarget::Range> m_indexRecords;
};

} // namespace KovaraGL
