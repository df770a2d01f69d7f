// KovaraGL::K3DThunderMeshController: the "thunder_mesh" generator.  It
// spawns short-lived bolts at a rate on a generating shape (a sphere, a
// vertical or horizontal circle on a sphere, a ring, radial spikes or a
// drawn path), ages them on the composition clock and, at every
// generation, turns each live bolt into a fresh zigzag drawn as a
// camera-facing band with a four-colour cross-section in the item's first
// buffer, so that the bolts flicker.
//
// One random word (starting at 1, never reseeded) serves spawning, the
// zigzags and the widths, so the sequence depends on everything the
// controller has done since it was made.  Document values are bounded where
// they count: a negative or non-finite rate spawns nothing, a step spawns at
// most maxSpawnPerStep bolts, a life is clamped to [0, 2^31) ms before it is
// rounded, a curve bolt has at most maxCurveSamples points and one
// generation writes at most k3dMaxPrimitiveVertices vertices (a band past
// that is not written, its draws still taken).
#pragma once

#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/geometry/k3d_path_node_block.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"
#include "threed/procedural/k3d_mesh_controller.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DThunderMeshController : public K3DMeshBufferItemController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DThunderMeshController)

public:
    enum : int
    {
        paramGenShape = 0,
        paramGenCount,
        paramGenMinCount,
        paramGenMaxCount,
        paramGenCurve,
        paramGenRadius,
        paramGenRotation,
        paramGenTipShrink,
        paramThunderLife,
        paramThunderFadeout,
        paramThunderLength,
        paramJointAmp,
        paramJointLength,
        paramWaveAmp,
        paramWaveLength,
        paramUScale,
        paramVScale,
        paramZBias,
        paramThunderThickness,
        paramThicknessRandom,
        paramTipLength,
        paramTipThickness,
        paramTipAlpha,
        paramAlpha0,
        paramMulColor0,
        paramAddColor0,
        paramAlpha1,
        paramMulColor1,
        paramAddColor1,
        paramColorDiv1,
        paramAlpha2,
        paramMulColor2,
        paramAddColor2,
        paramColorDiv2,
        paramAlpha3,
        paramMulColor3,
        paramAddColor3,
        paramCount,
    };
    enum : int32_t
    {
        shapeSphere = 0,
        shapeSphereV,
        shapeSphereH,
        shapeRing,
        shapeRadial,
        shapeCurve,
        shapeCount,
    };
    enum : uint32_t
    {
        // Bolts spawned by one step at most, however the rate, the elapsed
        // time or the minimum count come.
        maxSpawnPerStep = 4096,
        // Points of one bolt along the curve at most.
        maxCurveSamples = 65536,
        // Points of a bolt on one of the circle shapes.
        circlePoints = 16,
    };
    static const wchar_t *const s_shapeNames[shapeCount];

    // One live bolt: its control polyline in item space and its clock.
    struct Bolt
    {
        KSystem::KArray<K3DVector> points;
        // 1 until the first aging step after the spawn.
        uint8_t fresh;
        uint32_t remaining;
        uint32_t elapsed;
    };

    K3DThunderMeshController();
    ~K3DThunderMeshController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Ages the bolts by the elapsed milliseconds and spawns the step's new
    // ones.
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    // Change code 3 (the composition back at time 0) destroys every bolt;
    // the random word goes on.
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;
    // One band per live bolt into buffer 0, facing the scene's camera.
    int32_t Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                     K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;
    int32_t UpdateMesh(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                       K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;

    // n bolts on the current shape.
    void SpawnBolts(uint32_t n);
    // A new bolt of the points (copied) with the life in milliseconds;
    // false when it cannot be stored.
    bool AddBolt(const K3DVector *pPoints, uint32_t nCount, uint32_t nLife);
    // The zigzag of the bolt in the lightning context and the widths and
    // alphas of its built points.
    void BuildBolt(const Bolt &bolt);

    // A life in seconds as the bolt's milliseconds: clamped to [0, 2^31)
    // first, then rounded to the nearest (halves away from zero).
    static uint32_t LifeMilliseconds(double rLife);
    // The number of bolts a step of ms milliseconds spawns with the rate,
    // the live count and the bounds (one unit draw from the word).
    static uint32_t SpawnCount(uint32_t &random, uint32_t ms, double rRate, uint32_t nLive, int32_t nMin, int32_t nMax);

    uint32_t GetBoltCount() const { return m_bolts.GetLength(); }
    const Bolt *GetBolt(uint32_t i) const { return i < m_bolts.GetLength() ? m_bolts[i] : nullptr; }
    uint32_t GetRandom() const { return m_random; }
    K3DPathNodeBlock &GetCurve() { return m_genCurve; }
    const K3DMeshShaper::ThunderContext &GetThunder() const { return m_thunder; }
    // The built points' widths and alphas of the last BuildBolt.
    const float *GetBuiltWidths() const { return m_builtWidths.GetBuffer(); }
    const uint32_t *GetBuiltAlphas() const { return m_builtAlphas.GetBuffer(); }
    const K3DFloatVector &GetViewDirection() const { return m_viewDirection; }
    KSystem::KCriticalSection &GetLock() { return m_lock; }

private:
    void SpawnSphere(uint32_t n);
    void SpawnSphereV(uint32_t n);
    void SpawnSphereH(uint32_t n);
    void SpawnRing(uint32_t n);
    void SpawnRadial(uint32_t n);
    void SpawnCurve(uint32_t n);
    // The 16 points of an arc through p_i = M (r s_i sin f_i, -r s_i cos
    // f_i, 0) (sphere) or M (r s_i sin f_i, 0, r s_i cos f_i) (ring),
    // f_i = span t_i.
    void AddCircleBolt(const K3DMatrix &m, bool bRing);
    void DestroyBolts();
    int ColorSlot(int nIndex, bool &bMultiply) const;
    int AlphaSlot(int nIndex) const;

    int32_t m_genShape;
    double m_genCount;
    int32_t m_genMinCount;
    int32_t m_genMaxCount;
    double m_genRadius;
    K3DMatrix m_genRotation;
    double m_genTipShrink;
    K3DPathNodeBlock m_genCurve;
    double m_thunderLife;
    double m_thunderFadeout;
    double m_thunderLength;
    K3DMeshShaper::ThunderParam m_thunderParam;
    double m_thickness;
    double m_thicknessRandom;
    double m_tipLength;
    double m_tipThickness;
    double m_tipAlpha;
    K3DMeshShaper::BandParam m_bandParam;
    Color3D m_colors[4];
    float m_colorDivs[4];
    uint32_t m_random;
    KSystem::KCriticalSection m_lock;
    KSystem::KArray<Bolt *> m_bolts;
    K3DMeshShaper::ThunderContext m_thunder;
    K3DFloatMatrix m_viewMatrix;
    K3DFloatVector m_viewDirection;
    KSystem::KArray<double> m_segmentLengths;
    KSystem::KArray<double> m_startDistances;
    KSystem::KArray<double> m_endDistances;
    KSystem::KArray<float> m_controlWidths;
    KSystem::KArray<float> m_builtWidths;
    KSystem::KArray<uint32_t> m_builtAlphas;
};

} // namespace KovaraGL
