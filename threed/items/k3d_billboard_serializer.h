// KovaraGL::K3DBillboardSerializer, the "billboard" item: an image asset
// shown as camera-facing quads through the scene's billboard item.  It
// draws one billboard at its origin while `billboard_visible` is on, and it
// is a render target of particle emitters, which add one billboard per
// particle every frame.
//
// Locks: m_lock guards the particle arrays, which emitters fill from their
// own update while the scene prepares and draws the item.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/scene/k3d_scene_billboard_item.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DBillboardSerializer : public K3DSceneBillboardItem,
                                          public K3DSceneComposer::ItemCommonSerializer,
                                          public K3DParticleRenderTarget
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBillboardSerializer)

public:
    using K3DSceneBillboardItem::operator new;
    using K3DSceneBillboardItem::operator delete;

    enum : int
    {
        paramImage = 19,
        paramMeshTarget,
        paramCenterX,
        paramCenterY,
        paramZoomX,
        paramZoomY,
        paramAngle,
        paramZBias,
        paramZOperation,
        paramAlphaDithering,
        paramVisible,
        paramAutoDir,
        paramNormal,
        paramCount,
    };
    // Depth bits of the render flags.
    enum : uint32_t
    {
        depthNoOperation = 0x20000,
        depthNoWrite = 0x40000,
        flagAlphaDithering = 0x800,
    };
    static const DescriptorTable s_billboardTable;

    K3DBillboardSerializer();
    ~K3DBillboardSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Flag 1 looks the image up again; flag 2 binds the mesh target (2
    // more in the result when it is not found).
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }

    // Scene item.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void PrepareFrame(K3DScene *pScene) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    // In the "prerender2" pass, the quads go into the mesh target's
    // 'dynamic' buffer, under that item's lock.
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;

    // The render-target face.
    bool GetAnimationLength(double &rSeconds) override;
    int32_t GetAnimationFrameCount() override;
    void GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset) override;
    void SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions, const uint32_t *pFrames,
                            const Color3D *pColors, const float *pSizes, const K3DFloatVector4 *pOrientations,
                            const float *pStretches) override;
    bool IsInstanceTarget() override { return false; }
    void SetParticleInstances(uint32_t, const K3DFloatVector4 *, const Range *, const uint32_t *, const Color3D *,
                              const K3DFloatMatrix *) override
    {
    }

    // The image's centre in pixels and its scale from the zoom; false, the
    // record untouched, without an image or with a side of 0 (such an image
    // counts as none: nothing is drawn or written).
    bool UpdateImageMetrics();
    // The path's item of the composition referenced (the "prerender2"
    // class joined); false, the reference as it was, when there is none.
    // An empty path clears both.
    bool RebindMeshTarget();
    ItemSerializer *GetMeshTarget();
    // One quad per billboard (6n indices, 4n vertices) as a triangle list
    // of the vertex buffer; nothing without a drawable image or billboards.
    // A primitive buffer that cannot be filled is freed, never left
    // reserved.  0, or the buffer's failure.
    int WriteMeshToTarget(K3DScene *pScene, K3DVertexBufferInterface *pBuffer);
    void SetImage(KGLImageObject *pImage, const wchar_t *pwszName);
    KGLImageObject *GetImage() const { return m_image.pImage; }
    // The direction of billboards without one.
    K3DFloatVector4 DefaultDirection();
    KSystem::KCriticalSection &GetItemLock() { return m_lock; }

private:
    KSystem::KString m_strMeshTarget;
    KSystem::KSyncReference m_refMeshTarget;
    KSystem::KString m_strImage;
    double m_rCenterX, m_rCenterY;
    double m_rZoomX, m_rZoomY;
    uint8_t m_bVisible;
    uint8_t m_bAutoDir;
    K3DVector m_vNormal;
    KSystem::KCriticalSection m_lock;
};

} // namespace KovaraGL
