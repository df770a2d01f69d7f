// KovaraGL::K3DBulletRenderController, the "beam_renderer" controller: in
// the prerender pass it turns the flight track of every live bullet of its
// bullet item into beam geometry written into the first buffer of a
// 'dynamic' mesh-buffer item.  A beam is a camera-facing band coloured by
// a gradient across its width or a round tube with optional caps; its
// width and opacity follow a four-point profile along the track and it
// fades out while the bullet ends.  With a lightning count the track is
// drawn as that many lightning bolts instead, kept per bullet in a
// ThunderInstance and grown with the track at every update.
//
// Locks: every listener call runs under the bullet store's lock; the
// render pass then takes the target's item lock around its writes.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "threed/procedural/k3d_bullet_item_interface.h"

#include <cstdint>

namespace KovaraGL {

class K3DVertexBufferInterface;

class NSL_EXPORT K3DBulletRenderController : public K3DBulletItemInterface::BulletController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBulletRenderController)

public:
    enum : int
    {
        paramRenderTarget = 0,
        paramShapeType,
        paramUScale,
        paramVScale,
        paramVSpeed,
        paramZBias,
        paramTopCap,
        paramTailCap,
        paramHDivision,
        paramCapDivision,
        paramTopAlpha,
        paramTailAlpha,
        paramTopThickness,
        paramHeadThickness,
        paramHeadIndex,
        paramTailThickness,
        paramTailIndex,
        paramEndThickness,
        paramEndIndex,
        paramThunderCount,
        paramThunderJointAmp,
        paramThunderJoint,
        paramThunderWaveAmp,
        paramThunderWaveLen,
        paramBaseColorAlpha,
        paramBaseColorMul,
        paramBaseColorAdd,
        paramColorDivision,
        // Four parameters per gradient entry k from here on: level, alpha,
        // multiply colour, add colour.
        paramFixedCount,
    };
    enum : int32_t
    {
        shapeBand = 0,
        shapeTube = 1,
        shapeCount = 2,
    };
    enum : uint32_t
    {
        // Gradient entries, lightning bolts per bullet and renderer.
        maxColorDivision = 64,
        maxThunderCount = 64,
    };
    static const wchar_t *const s_shapeNames[shapeCount];

    // The lightning bolts of one bullet, shared by every beam renderer of
    // its bullet item: each uses its own slice of the contexts.
    class NSL_EXPORT ThunderInstance : public NSLObject, public KSystem::KObjectArray<K3DMeshShaper::ThunderContext>
    {
        NSL_DECLARE_RUNTIME_CLASS(ThunderInstance)

    public:
        ThunderInstance() {}
        ~ThunderInstance() override;
    };

    K3DBulletRenderController();
    ~K3DBulletRenderController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Bit 0x2 of the mask resolves the target; 0x2 in the result when that
    // fails.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    void OnFire(K3DBulletItemInterface *, K3DBulletItemInterface::Bullet *) override {}
    void OnHit(K3DBulletItemInterface *, K3DSceneComposer::ItemSerializer *, K3DCollision::MeshCollision *,
               const float *, const float *, K3DBulletItemInterface::Bullet *, uint32_t) override
    {}
    // Works out this renderer's first lightning context.
    void OnBeginUpdate(K3DBulletItemInterface *pInterface, float dt, K3DBulletItemInterface::Bullet *const *ppBullets,
                       uint32_t nCount) override;
    // Grows the lightning bolts with the tracks.
    void OnUpdate(K3DBulletItemInterface *pInterface, float dt, K3DBulletItemInterface::Bullet *const *ppBullets,
                  uint32_t nCount) override;
    void OnRegisterCollision(K3DScene *, K3DCollision *, K3DBulletItemInterface *,
                             K3DBulletItemInterface::Bullet *const *, uint32_t) override
    {}
    // Draws every beam into the target's first buffer.
    void OnRenderScene(K3DScene *pScene, K3DBulletItemInterface *pInterface,
                       K3DBulletItemInterface::Bullet *const *ppBullets, uint32_t nCount) override;

    // The beams of the bullets into the buffer, the target's space given
    // by the transformation from global space (the render pass's work once
    // it holds the target's buffer).
    void DrawBeams(K3DVertexBufferInterface *pBuffer, K3DScene *pScene, const K3DMatrix &targetMatrix,
                   const K3DVector &targetOffset, K3DBulletItemInterface *pInterface,
                   K3DBulletItemInterface::Bullet *const *ppBullets, uint32_t nCount);

    // The gradient: a division outside 0 … maxColorDivision is ignored.
    // Drops the gradient descriptors and their sequencers, resizes the
    // entries (new ones zero) and appends the descriptors of the new ones.
    void SetColorDivision(int32_t n);
    uint32_t GetColorDivision() const { return m_colors.GetLength(); }
    const Color3D *GetColorEntries() const { return m_colors.GetBuffer(); }
    const float *GetColorLevels() const { return m_levels.GetBuffer(); }

    // An empty path clears the target and succeeds; without a composition
    // the target stays and the answer is false; else the item found (null
    // when none), true when one was found.
    bool ResolveRenderTarget(K3DSceneComposer::Composition *pComposition = nullptr);
    KSystem::KObject *GetRenderTarget() const { return m_renderTarget.GetReference(); }
    void SetRenderTarget(KSystem::KObject *pItem) { m_renderTarget.SetReference(pItem); }

    // Width (before the bullet's size) and alpha at x track points from the
    // head, for the fade scale (256 when not fading).
    void ComputeProfile(uint32_t nScale, double x, float &rWidth, uint32_t &nAlpha) const;

    // The seed word of the lightning bolts.
    uint32_t GetRandomState() const { return m_randomWord; }
    void SetRandomState(uint32_t n) { m_randomWord = n; }
    uint32_t GetThunderBase() const { return m_thunderBase; }
    uint32_t GetThunderCount() const { return m_thunderCount; }
    int32_t GetShapeType() const { return m_shapeType; }

private:
    K3DSceneComposer::Composition *GetOwnerComposition() const;
    void DrawBullet(K3DVertexBufferInterface *pBuffer, K3DBulletItemInterface *pInterface,
                    K3DBulletItemInterface::Bullet *pBullet);
    void BuildBeamMesh(K3DVertexBufferInterface *pBuffer, const K3DFloatVector4 *pPoints, uint32_t n, float rAge);
    // The scratch arrays with room for n points; false when they cannot grow.
    bool ReserveScratch(uint32_t n);
    K3DFloatVector4 ToTarget(double x, double y, double z) const;
    const wchar_t *GradientText(KSystem::KObjectArray<KSystem::KString> &texts, uint32_t i, const wchar_t *pwszFormat);

    KSystem::KSyncReference m_renderTarget;
    KSystem::KString m_renderTargetName;
    int32_t m_shapeType;
    double m_uScale, m_vScale, m_vSpeed, m_zBias;
    double m_topAlpha, m_tailAlpha;
    double m_topThickness, m_headThickness, m_tailThickness, m_endThickness;
    uint32_t m_topIndex, m_headIndex, m_tailIndex, m_endIndex;
    uint32_t m_thunderBase, m_thunderCount;
    double m_thunderJointAmp, m_thunderJoint, m_thunderWaveAmp, m_thunderWaveLen;
    uint8_t m_topCap, m_tailCap;
    int32_t m_hDivision, m_capDivision;
    uint32_t m_baseColorMul, m_baseColorAdd;
    KSystem::KArray<Color3D> m_colors;
    KSystem::KArray<float> m_levels;
    // The gradient descriptors' texts, made on first use and kept for the
    // controller's life so that no descriptor points at a freed string.
    KSystem::KObjectArray<KSystem::KString> m_gradientNames;
    KSystem::KObjectArray<KSystem::KString> m_gradientLabels;
    uint32_t m_randomWord;
    K3DMeshShaper::BandParam m_bandParam;
    K3DMeshShaper::CappedTubeParam m_tubeParam;
    K3DMatrix m_targetMatrix;
    K3DVector m_targetOffset;
    K3DFloatMatrix m_viewMatrix;
    K3DFloatVector m_viewDirection;
    KSystem::KArray<K3DFloatVector4> m_points;
    KSystem::KArray<float> m_widths;
    KSystem::KArray<uint32_t> m_alphas;
};

} // namespace KovaraGL
