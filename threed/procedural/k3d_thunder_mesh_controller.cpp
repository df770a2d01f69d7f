// The thunder_mesh generator: bolts spawned on a shape, aged on the clock
// and drawn as flickering camera-facing bands.
#include "threed/procedural/k3d_thunder_mesh_controller.h"

#include "threed/composer/k3d_scene_composer.h"
#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/procedural/k3d_cyclic_motion.h"
#include "threed/procedural/k3d_generator_support.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <new>

// Keeps a list of live bolts, each a short control polyline with its age, and draws them as bands.
// Advance ages the list, drops expired bolts and spawns new ones through the method for the chosen
// shape, which ends in AddBolt. Generate then roughens each polyline through BuildBolt and gives
// the result to K3DMeshShaper. The random state m_random runs on through both spawning and
// drawing, so a bolt keeps its control points but gets new jitter and widths at each generation.
// m_lock covers the bolt list, the random state and the scratch arrays during these steps.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DThunderMeshController, KovaraGL::K3DMeshBufferItemController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;
typedef K3DThunderMeshController TM;

constexpr double kPi = 3.14159265358979323846;
constexpr int kResetMode = 3;

const Desc kThunderParameters[] = {
    {L"gen_shape", SC::typeString, 0x001D, L"生成形状", nullptr, 0, 0.0, 1.0},
    {L"gen_count", SC::typeReal, 0x0040, L"生成数", L"秒間の稲妻生成数", 0, 0.0, 100.0},
    {L"gen_min_count", SC::typeInteger, 0x0000, L"表示最小数", nullptr, 0, 0.0, 1.0},
    {L"gen_max_count", SC::typeInteger, 0x0001, L"表示最大数", nullptr, 0, 0.0, 1.0},
    {L"gen_curve", SC::typeData, 0x0001, L"パス曲線", L"稲妻形状", 0, 0.0, 1.0},
    {L"gen_radius", SC::typeReal, 0x0040, L"生成半径", L"稲妻生成形状の半径", 0, 0.0, 100.0},
    {L"gen_rotation", SC::typeRotation, 0x0000, L"生成回転", nullptr, 0, 0.0, 1.0},
    {L"gen_tip_shrink", SC::typeReal, 0x0040, L"生成先端収縮",
     L"生成形状に沿って生成する場合、稲妻先端・終端部の原点位置に対する比率", 0, 0.0, 2.0},
    {L"thunder_life", SC::typeReal, 0x1040, L"稲妻寿命", L"生成された稲妻の寿命[秒]", 0, 0.1, 2.0},
    {L"thunder_fadeout", SC::typeReal, 0x1040, L"稲妻フェードアウト時間", nullptr, 0, 0.0, 1.0},
    {L"thunder_length", SC::typeReal, 0x1040, L"稲妻長", L"生成する稲妻の最大長に対する比率", 0, 0.0, 1.0},
    {L"joint_amp", SC::typeReal, 0x1040, L"雷ブレ幅", L"稲妻の微小ジグザグ振幅を指定します", 0, 0.0, 1.0},
    {L"joint_length", SC::typeReal, 0x1040, L"雷節長", L"ジグザグの節分割長を指定します", 0, 0.0, 2.0},
    {L"wave_amp", SC::typeReal, 0x1040, L"雷振幅", L"稲妻の大きな振幅を指定します", 0, 0.0, 2.0},
    {L"wave_length", SC::typeReal, 0x1040, L"雷波長", L"稲妻の大きな揺れの波長を指定します", 0, 0.0, 10.0},
    {L"u_scale", SC::typeReal, 0x2040, L"Ｕスケール", L"テクスチャマップｘ座標スケール（幅全体を 1.0 とする）", 0, 0.0,
     1.0},
    {L"v_scale", SC::typeReal, 0x2040, L"Ｖスケール", L"テクスチャマップｙ座標スケール（空間距離比）", 0, 0.0, 10.0},
    {L"z_bias", SC::typeReal, 0x2040, L"ｚバイアス", nullptr, 0, 0.0, 1.0},
    {L"thunder_thickness", SC::typeReal, 0x2040, L"太さ", nullptr, 0, 0.0, 3.0},
    {L"thickness_random", SC::typeReal, 0x2040, L"太さランダム比率", nullptr, 0, 0.0, 1.0},
    {L"tip_length", SC::typeReal, 0x2041, L"先端長さ", L"先端として扱う長さ", 0, 0.0, 5.0},
    {L"tip_thickness", SC::typeReal, 0x2041, L"先端太さ比率", nullptr, 0, 0.0, 1.0},
    {L"tip_alpha", SC::typeReal, 0x2041, L"先端α", nullptr, 0, 0.0, 1.0},
    {L"alpha0", SC::typeReal, 0x3041, L"中心部α", nullptr, 0, 0.0, 1.0},
    {L"mul_color0", SC::typeColor, 0x3001, L"中心部乗算色", nullptr, 0, 0.0, 1.0},
    {L"add_color0", SC::typeColor, 0x3001, L"中心部加算色", nullptr, 0, 0.0, 1.0},
    {L"alpha1", SC::typeReal, 0x3041, L"α[1]", nullptr, 0, 0.0, 1.0},
    {L"mul_color1", SC::typeColor, 0x3001, L"乗算色[1]", nullptr, 0, 0.0, 1.0},
    {L"add_color1", SC::typeColor, 0x3001, L"加算色[1]", nullptr, 0, 0.0, 1.0},
    {L"color_div1", SC::typeReal, 0x3041, L"色分割位置[1]", nullptr, 0, 0.0, 1.0},
    {L"alpha2", SC::typeReal, 0x3041, L"α[2]", nullptr, 0, 0.0, 1.0},
    {L"mul_color2", SC::typeColor, 0x3001, L"乗算色[2]", nullptr, 0, 0.0, 1.0},
    {L"add_color2", SC::typeColor, 0x3001, L"加算色[2]", nullptr, 0, 0.0, 1.0},
    {L"color_div2", SC::typeReal, 0x3041, L"色分割位置[2]", nullptr, 0, 0.0, 1.0},
    {L"alpha3", SC::typeReal, 0x3041, L"外延部α", nullptr, 0, 0.0, 1.0},
    {L"mul_color3", SC::typeColor, 0x3001, L"外延部乗算色", nullptr, 0, 0.0, 1.0},
    {L"add_color3", SC::typeColor, 0x3001, L"外延部加算色", nullptr, 0, 0.0, 1.0},
};

// This checks the number of rows, not their order; the order has to follow the param enum by hand.
static_assert(sizeof(kThunderParameters) / sizeof(kThunderParameters[0]) == TM::paramCount);

const wchar_t *const kGroupNames[] = {L"稲妻生成", L"稲妻形状", L"稲妻表示", L"稲妻色"};

// The shape table's rotations (rows as written; Rx turns the standard way).
K3DMatrix RotationX(double a)
{
    const double s = std::sin(a), c = std::cos(a);
    return K3DMatrix(1, 0, 0, 0, c, -s, 0, s, c);
}

K3DMatrix RotationY(double a)
{
    const double s = std::sin(a), c = std::cos(a);
    return K3DMatrix(c, 0, s, 0, 1, 0, -s, 0, c);
}

K3DMatrix RotationZ(double a)
{
    const double s = std::sin(a), c = std::cos(a);
    return K3DMatrix(c, -s, 0, s, c, 0, 0, 0, 1);
}

K3DVector Transformed(const K3DMatrix &m, const K3DVector &p)
{
    K3DVector q;
    m.TransformVector(q, p);
    return q;
}

double Distance(const K3DVector &a, const K3DVector &b)
{
    const double x = b.x - a.x, y = b.y - a.y, z = b.z - a.z;
    return std::sqrt(x * x + y * y + z * z);
}

} // namespace

// m_genShape is an index into this table, so the names must stand in the order of the shape enum.
const wchar_t *const K3DThunderMeshController::s_shapeNames[shapeCount] = {L"sphere", L"sphere_v", L"sphere_h",
                                                                           L"ring",   L"radial",   L"curve"};

// The random state starts at 1 for every instance, so the same settings and the same sequence of
// calls repeat the same bolts.
K3DThunderMeshController::K3DThunderMeshController()
    : K3DMeshBufferItemController(L"thunder_mesh"), m_genShape(shapeSphere), m_genCount(1.0), m_genMinCount(0),
      m_genMaxCount(30), m_genRadius(1.0), m_genRotation(1, 1, 1), m_genTipShrink(1.0), m_thunderLife(0.5),
      m_thunderFadeout(0.2), m_thunderLength(1.0), m_thunderParam{0.2, 0.3, 0.5, 1.5}, m_thickness(0.2),
      m_thicknessRandom(0.3), m_tipLength(0.5), m_tipThickness(0.0), m_tipAlpha(1.0), m_random(1),
      m_viewMatrix(1, 1, 1), m_viewDirection(0, 0, 1)
{
    m_colors[0] = Color3D(0xFFFFFFFFu, 0x00FFFFFFu);
    m_colors[1] = Color3D(0xFFFFFFFFu, 0x00FFFF00u);
    m_colors[2] = Color3D(0xFFFFFFFFu, 0x00FF0000u);
    m_colors[3] = Color3D(0x00FFFFFFu, 0x00000000u);
    // The first and last divisions stay at 0 and 1, since no parameter reaches them; color_div1
    // and color_div2 move only the two between.
    m_colorDivs[0] = 0.0f;
    m_colorDivs[1] = 0.25f;
    m_colorDivs[2] = 0.5f;
    m_colorDivs[3] = 1.0f;
    // The band parameters hold pointers to this object's own m_colors and m_colorDivs. A colour
    // setter therefore takes effect without touching m_bandParam, and a member-wise copy of the
    // controller would point into the object it was copied from.
    m_bandParam = K3DMeshShaper::BandParam{0, 1.0f, 1.0f, 0.0f, 0.0f, m_colors, 4, m_colorDivs};
    m_nFlags |= flagItemUpdate;
    m_descriptors.Reserve(paramCount);
    for (const Desc &desc : kThunderParameters)
        AddParameter(desc);
}

K3DThunderMeshController::~K3DThunderMeshController()
{
    DestroyBolts();
}

NSLObject *K3DThunderMeshController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DThunderMeshController);
}

// Maps a colour parameter to its slot from 0 to 3 and tells whether it is the multiply or the add
// colour. For other parameters it returns -1 and leaves bMultiply as the caller set it.
int K3DThunderMeshController::ColorSlot(int nIndex, bool &bMultiply) const
{
    static const int kMultiply[4] = {paramMulColor0, paramMulColor1, paramMulColor2, paramMulColor3};
    static const int kAdd[4] = {paramAddColor0, paramAddColor1, paramAddColor2, paramAddColor3};
    for (int i = 0; i < 4; ++i)
    {
        if (nIndex == kMultiply[i] || nIndex == kAdd[i])
        {
            bMultiply = nIndex == kMultiply[i];
            return i;
        }
    }
    return -1;
}

// The alpha parameters have no fields of their own: each is the top byte of the multiply colour in
// the slot returned here.
int K3DThunderMeshController::AlphaSlot(int nIndex) const
{
    static const int kAlpha[4] = {paramAlpha0, paramAlpha1, paramAlpha2, paramAlpha3};
    for (int i = 0; i < 4; ++i)
        if (nIndex == kAlpha[i])
            return i;
    return -1;
}

void K3DThunderMeshController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = nIndex == paramGenRotation ? m_genRotation : K3DMatrix(1, 1, 1);
}

void K3DThunderMeshController::GetParameterVector(K3DVector &v, int nIndex)
{
    bool bMultiply = false;
    const int i = ColorSlot(nIndex, bMultiply);
    if (i < 0)
    {
        v = K3DVector(0, 0, 0);
        return;
    }
    v = k3dRGBToVector((bMultiply ? m_colors[i].rgbMul : m_colors[i].rgbAdd) & 0x00FFFFFFu);
}

double K3DThunderMeshController::GetParameterReal(int nIndex)
{
    const int iAlpha = AlphaSlot(nIndex);
    if (iAlpha >= 0)
        return (double)(m_colors[iAlpha].rgbMul >> 24) / 255.0;
    switch (nIndex)
    {
    case paramGenCount:
        return m_genCount;
    case paramGenRadius:
        return m_genRadius;
    case paramGenTipShrink:
        return m_genTipShrink;
    case paramThunderLife:
        return m_thunderLife;
    case paramThunderFadeout:
        return m_thunderFadeout;
    case paramThunderLength:
        return m_thunderLength;
    case paramJointAmp:
        return m_thunderParam.rJointAmplitude;
    case paramJointLength:
        return m_thunderParam.rJointLength;
    case paramWaveAmp:
        return m_thunderParam.rWaveAmplitude;
    case paramWaveLength:
        return m_thunderParam.rWaveLength;
    case paramUScale:
        return m_bandParam.rUScale;
    case paramVScale:
        return m_bandParam.rVScale;
    case paramZBias:
        return m_bandParam.rZBias;
    case paramThunderThickness:
        return m_thickness;
    case paramThicknessRandom:
        return m_thicknessRandom;
    case paramTipLength:
        return m_tipLength;
    case paramTipThickness:
        return m_tipThickness;
    case paramTipAlpha:
        return m_tipAlpha;
    case paramColorDiv1:
        return m_colorDivs[1];
    case paramColorDiv2:
        return m_colorDivs[2];
    default:
        return 0.0;
    }
}

int32_t K3DThunderMeshController::GetParameterInteger(int nIndex)
{
    return nIndex == paramGenMinCount ? m_genMinCount : nIndex == paramGenMaxCount ? m_genMaxCount : 0;
}

const wchar_t *K3DThunderMeshController::GetParameterString(int nIndex)
{
    if (nIndex == paramGenShape)
        return generator_support::OptionText(s_shapeNames, shapeCount, m_genShape);
    if (nIndex == paramGenCurve)
        return K3DCyclicMotion::PathText(m_genCurve);
    return nullptr;
}

uint32_t K3DThunderMeshController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    return nIndex == paramGenCurve ? k3dGetPathParameterData(m_genCurve, pBuffer, nSize) : 0;
}

void K3DThunderMeshController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramGenRotation)
        m_genRotation = m;
}

void K3DThunderMeshController::SetParameterVector(int nIndex, const K3DVector &v)
{
    bool bMultiply = false;
    const int i = ColorSlot(nIndex, bMultiply);
    if (i < 0)
        return;
    const uint32_t rgb = k3dVectorToRGB(v);
    // The top byte is this slot's alpha parameter and must survive a change of colour.
    if (bMultiply)
        m_colors[i].rgbMul = (m_colors[i].rgbMul & 0xFF000000u) | rgb;
    else
        m_colors[i].rgbAdd = rgb;
}

void K3DThunderMeshController::SetParameterReal(int nIndex, double r)
{
    const int iAlpha = AlphaSlot(nIndex);
    if (iAlpha >= 0)
    {
        // x * 255 to the nearest byte; below 0 (or not a number) 0.
        const double a = r * 255.0;
        // The value is compared before it is converted, so no out-of-range number reaches lround.
        // 0.5 gives 127.5, stored as 128, and reads back as 128 / 255, about 0.502.
        const uint32_t alpha = a > 0.0 ? (a < 255.0 ? (uint32_t)std::lround(a) : 255u) : 0u;
        m_colors[iAlpha].rgbMul = (m_colors[iAlpha].rgbMul & 0x00FFFFFFu) | (alpha << 24);
        return;
    }
    switch (nIndex)
    {
    case paramGenCount:
        m_genCount = r;
        break;
    case paramGenRadius:
        m_genRadius = r;
        break;
    case paramGenTipShrink:
        m_genTipShrink = r;
        break;
    case paramThunderLife:
        m_thunderLife = r;
        break;
    case paramThunderFadeout:
        m_thunderFadeout = r;
        break;
    case paramThunderLength:
        m_thunderLength = r;
        break;
    case paramJointAmp:
        m_thunderParam.rJointAmplitude = r;
        break;
    case paramJointLength:
        m_thunderParam.rJointLength = r;
        break;
    case paramWaveAmp:
        m_thunderParam.rWaveAmplitude = r;
        break;
    case paramWaveLength:
        m_thunderParam.rWaveLength = r;
        break;
    case paramUScale:
        m_bandParam.rUScale = (float)r;
        break;
    case paramVScale:
        m_bandParam.rVScale = (float)r;
        break;
    case paramZBias:
        m_bandParam.rZBias = (float)r;
        break;
    case paramThunderThickness:
        m_thickness = r;
        break;
    case paramThicknessRandom:
        m_thicknessRandom = r;
        break;
    case paramTipLength:
        m_tipLength = r;
        break;
    case paramTipThickness:
        m_tipThickness = r;
        break;
    case paramTipAlpha:
        m_tipAlpha = r;
        break;
    case paramColorDiv1:
        m_colorDivs[1] = (float)r;
        break;
    case paramColorDiv2:
        m_colorDivs[2] = (float)r;
        break;
    default:
        break;
    }
}

void K3DThunderMeshController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramGenMinCount)
        m_genMinCount = n;
    else if (nIndex == paramGenMaxCount)
        m_genMaxCount = n;
}

void K3DThunderMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramGenShape)
        generator_support::TakeOption(s_shapeNames, shapeCount, pwszText, m_genShape);
    else if (nIndex == paramGenCurve)
        m_genCurve.SetText(pwszText);
}

uint32_t K3DThunderMeshController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex == paramGenCurve ? k3dSetPathParameterData(m_genCurve, pData, nSize) : 0;
}

bool K3DThunderMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramGenShape)
        return false;
    generator_support::AppendOptions(s_shapeNames, shapeCount, options);
    return true;
}

// SpawnCurve takes its size from the path itself and does not read the radius; the other shapes do
// not read the path.
bool K3DThunderMeshController::IsParameterEnabled(int nIndex)
{
    if (nIndex == paramGenCurve)
        return m_genShape == shapeCurve;
    if (nIndex == paramGenRadius)
        return m_genShape != shapeCurve;
    return true;
}

const wchar_t *K3DThunderMeshController::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 4 ? kGroupNames[nGroup] : nullptr;
}

// Turns seconds into whole milliseconds between 0 and 2147483647. The negated test also sends a
// value that is not a number to 0, and the upper limit applies before the conversion to an
// integer. 0.5 gives 500.
uint32_t K3DThunderMeshController::LifeMilliseconds(double rLife)
{
    double ms = rLife * 1000.0;
    if (!(ms > 0.0))
        ms = 0.0;
    const double rMax = 2147483647.0;
    ms = std::round(ms < rMax ? ms : rMax);
    return (uint32_t)(ms < rMax ? ms : rMax);
}

// Decides how many bolts one step adds. The expected number is ms * rRate / 1000; its whole part
// is certain and the fraction is settled by one random draw, so the rate holds on average over
// steps of uneven length. At 30 bolts a second a step of 16 ms expects 0.48 and thus spawns one
// bolt in a little under half of the steps.
uint32_t K3DThunderMeshController::SpawnCount(uint32_t &random, uint32_t ms, double rRate, uint32_t nLive, int32_t nMin,
                                              int32_t nMax)
{
    // A negative or non-finite rate spawns nothing; the draw is still taken.
    double x = (double)ms * rRate / 1000.0;
    if (!(x >= 0.0) || !std::isfinite(x))
        x = 0.0;
    const double rCap = (double)maxSpawnPerStep;
    if (x > rCap)
        x = rCap;
    double n = std::floor(x);
    const float u = k3dRandomUnit(random);
    if (x - n > (double)u)
        n += 1.0;
    // This comes before the minimum is looked at, so a live count above nMax spawns nothing even
    // if nMin asks for more. The signed 64-bit form keeps a negative limit from turning into a
    // huge unsigned one.
    if ((int64_t)nLive > (int64_t)nMax)
        return 0;
    int64_t nSpawn = (int64_t)n;
    // Tops up to the minimum: with 2 live, nMin 5 and 1 drawn, 3 are spawned. The limit per step
    // still applies below, so a large minimum is filled over several steps.
    if (nSpawn + (int64_t)nLive < (int64_t)nMin)
        nSpawn = (int64_t)nMin - (int64_t)nLive;
    return (uint32_t)(nSpawn < (int64_t)maxSpawnPerStep ? nSpawn : (int64_t)maxSpawnPerStep);
}

// Ages first and spawns last, so a new bolt does not lose life in the step that creates it.
// Survivors are moved to the front of the same array; nKept never passes i, so no unread entry is
// overwritten.
void K3DThunderMeshController::Advance(K3DScene *, K3DSceneComposer::ItemSerializer *, int32_t nUpdate)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    const uint32_t ms = (uint32_t)nUpdate;
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < m_bolts.GetLength(); ++i)
    {
        Bolt *pBolt = m_bolts[i];
        // A bolt whose remaining time equals the step is already over. With 500 ms and steps of 16
        // ms, 31 steps leave 4 ms and the next one ends it.
        if (pBolt->remaining > ms)
        {
            pBolt->remaining -= ms;
            pBolt->elapsed += ms;
            pBolt->fresh = 0;
        }
        else
        {
            pBolt->remaining = 0;
            // Without this a bolt whose life is shorter than a step could be removed before it was
            // drawn. With a life of 0 it is added in one step, kept by the next with its mark
            // cleared, and deleted in the one after.
            if (pBolt->fresh == 0)
            {
                delete pBolt;
                continue;
            }
            // A bolt always survives its first aging step.
            pBolt->elapsed += ms;
            pBolt->fresh = 0;
        }
        m_bolts[nKept++] = pBolt;
    }
    m_bolts.Resize(nKept);
    // nKept is the count after removal, so bolts that expired in this step already make room for
    // new ones.
    SpawnBolts(SpawnCount(m_random, ms, m_genCount, nKept, m_genMinCount, m_genMaxCount));
}

void K3DThunderMeshController::LateAdvance(K3DSceneComposer::ItemSerializer *, double, int nMode)
{
    if (nMode != kResetMode)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    DestroyBolts();
}

// Takes no lock itself: LateAdvance holds m_lock around the call, and otherwise only the
// destructor calls it.
void K3DThunderMeshController::DestroyBolts()
{
    for (uint32_t i = 0; i < m_bolts.GetLength(); ++i)
        delete m_bolts[i];
    m_bolts.RemoveAll();
}

// Stores a copy of the points in a new bolt, which the list then owns until Advance or
// DestroyBolts deletes it. It locks m_lock although Advance already holds it while spawning, so
// the lock has to allow a second entry by the same thread. If memory runs out, nothing is added
// and the spawners simply go on with fewer bolts.
bool K3DThunderMeshController::AddBolt(const K3DVector *pPoints, uint32_t nCount, uint32_t nLife)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    Bolt *pBolt = new (std::nothrow) Bolt;
    if (pBolt == nullptr)
        return false;
    pBolt->fresh = 1;
    pBolt->remaining = nLife;
    pBolt->elapsed = 0;
    if (pBolt->points.AddArray(pPoints, nCount) != 0 || m_bolts.Add(pBolt) < 0)
    {
        delete pBolt;
        return false;
    }
    return true;
}

void K3DThunderMeshController::SpawnBolts(uint32_t n)
{
    if (n == 0)
        return;
    switch (m_genShape)
    {
    case shapeSphere:
        SpawnSphere(n);
        break;
    case shapeSphereV:
        SpawnSphereV(n);
        break;
    case shapeSphereH:
        SpawnSphereH(n);
        break;
    case shapeRing:
        SpawnRing(n);
        break;
    case shapeRadial:
        SpawnRadial(n);
        break;
    case shapeCurve:
        SpawnCurve(n);
        break;
    default:
        break;
    }
}

// Lays one bolt along an arc that covers the share thunder_length of a full circle, 1 being closed
// and 0.25 a quarter. A ring lies in the XZ plane and starts at +Z; the other form lies in the XY
// plane and starts at the bottom, -Y.
void K3DThunderMeshController::AddCircleBolt(const K3DMatrix &m, bool bRing)
{
    const double r = m_genRadius, k = m_genTipShrink, span = 2.0 * kPi * m_thunderLength;
    K3DVector points[circlePoints];
    for (uint32_t i = 0; i < circlePoints; ++i)
    {
        // The divisor goes with circlePoints: t reaches 1 only if the last index is 15. w runs
        // from -1 to 1 along the bolt.
        const double t = (double)i / 15.0, w = 2.0 * t - 1.0;
        // The radius is full in the middle and shrinks to r * k at both ends. With r = 2 and k =
        // 0.5 it is 1 at the ends, 1.75 where w is 0.5 and 2 half way.
        const double rs = r * (1.0 - (1.0 - k) * w * w), f = span * t;
        const K3DVector p = bRing ? K3DVector(rs * std::sin(f), 0.0, rs * std::cos(f))
                                  : K3DVector(rs * std::sin(f), -rs * std::cos(f), 0.0);
        points[i] = Transformed(m, p);
    }
    AddBolt(points, circlePoints, LifeMilliseconds(m_thunderLife));
}

void K3DThunderMeshController::SpawnSphere(uint32_t n)
{
    for (uint32_t b = 0; b < n; ++b)
    {
        // Each draw has its own statement because C++ does not fix the order in which operands are
        // evaluated; inside the product below, the angles could trade places between builds.
        const double a = kPi * k3dRandomSigned(m_random);
        const double bx = kPi * k3dRandomSigned(m_random);
        const double c = kPi * k3dRandomSigned(m_random);
        AddCircleBolt(m_genRotation * RotationY(a) * RotationX(-bx) * RotationZ(c), false);
    }
}

void K3DThunderMeshController::SpawnSphereV(uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        const double a = kPi * k3dRandomSigned(m_random);
        const float u2 = k3dRandomUnit(m_random);
        // Turns the arc back within its own plane by up to (1 - thunder_length) * pi. A full
        // circle gets 0 and always starts at the bottom; a half circle gets at most a quarter
        // turn.
        const float b = -((u2 * (float)(1.0 - m_thunderLength)) * (float)kPi);
        AddCircleBolt(m_genRotation * RotationY(a) * RotationZ(b), false);
    }
}

void K3DThunderMeshController::SpawnSphereH(uint32_t n)
{
    const double r = m_genRadius, k = m_genTipShrink, span = 2.0 * kPi * m_thunderLength;
    K3DVector points[circlePoints];
    for (uint32_t b = 0; b < n; ++b)
    {
        // Picks the angle that sets the height of the circle, from 0.1 to about pi - 0.1. Keeping
        // clear of both ends holds its sine, and so the height rs * se, away from 0.
        const float e = 0.1f + k3dRandomUnit(m_random) * 2.9415927f;
        const double f0 = kPi * k3dRandomSigned(m_random);
        const double ce = std::cos((double)e), se = std::sin((double)e);
        for (uint32_t i = 0; i < circlePoints; ++i)
        {
            // As in AddCircleBolt, but the shrink acts on the height as well, and f0 starts the
            // arc anywhere on the circle.
            const double t = (double)i / 15.0, w = 2.0 * t - 1.0;
            const double rs = r * (1.0 - (1.0 - k) * w * w), f = span * t + f0;
            points[i] = Transformed(m_genRotation, K3DVector(rs * ce * std::cos(f), rs * se, rs * ce * std::sin(f)));
        }
        AddBolt(points, circlePoints, LifeMilliseconds(m_thunderLife));
    }
}

void K3DThunderMeshController::SpawnRing(uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        const double a = kPi * k3dRandomSigned(m_random);
        AddCircleBolt(m_genRotation * RotationY(a), true);
    }
}

void K3DThunderMeshController::SpawnRadial(uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        K3DVector d;
        d.x = k3dRandomSigned(m_random);
        d.y = k3dRandomSigned(m_random);
        d.z = k3dRandomSigned(m_random);
        const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // Three zero draws have no direction; the vector then stays zero and the bolt collapses to
        // the origin instead of dividing by zero.
        if (len > 0.0)
            d = K3DVector(d.x / len, d.y / len, d.z / len);
        // A thunder_length below 1 spreads the lengths around the radius: with radius 4 and 0.75
        // they lie between 3 and 5. At 1 every bolt is exactly as long as the radius.
        const double l = m_genRadius * (1.0 + (1.0 - m_thunderLength) * k3dRandomSigned(m_random));
        const K3DVector points[3] = {K3DVector(0, 0, 0), K3DVector(d.x * l / 2, d.y * l / 2, d.z * l / 2),
                                     K3DVector(d.x * l, d.y * l, d.z * l)};
        AddBolt(points, 3, LifeMilliseconds(m_thunderLife));
    }
}

void K3DThunderMeshController::SpawnCurve(uint32_t n)
{
    // One Bezier segment needs two nodes.
    const uint32_t N = m_genCurve.GetCount();
    if (N < 2)
        return;
    const double L = m_thunderLength;
    // ((N - 1) L + 1) * 8 samples, at least 8 and at most maxCurveSamples.
    const double rSamples = std::round(((double)(N - 1) * L + 1.0) * 8.0);
    // Three nodes and a length of 0.5 give (2 * 0.5 + 1) * 8 = 16 samples. A result that is not a
    // number fails the first test and gives 8, and this lower bound keeps the divisor m - 1 below
    // from being 0.
    const uint32_t m =
        rSamples >= 8.0 ? (rSamples < (double)maxCurveSamples ? (uint32_t)rSamples : maxCurveSamples) : 8u;
    KSystem::KArray<K3DVector> samples;
    if (samples.Resize(m) != 0)
        return;
    for (uint32_t b = 0; b < n; ++b)
    {
        // The random start leaves room for the whole span: with L = 0.25 it lies between 0 and
        // 0.75, so the last sample does not pass 1. A length above 1 makes the product negative
        // and starts at 0.
        const float u = k3dRandomUnit(m_random) * (float)(1.0 - L);
        const double u0 = u > 0.0f ? (double)u : 0.0;
        for (uint32_t j = 0; j < m; ++j)
        {
            double t = (double)j * L / (double)(m - 1) + u0;
            if (!(t > 0.0))
                t = 0.0;
            // t counts along the nodes, not along the distance, so each segment takes an equal
            // share however long it is. With three nodes t = 0.75 gives x = 1.5, the middle of the
            // second segment.
            const double x = t * (double)(N - 1);
            const double c = std::floor(x);
            uint32_t k = N - 2;
            double f = 1.0;
            // The test is made on the double before the cast. From the last node on, k and f keep
            // their preset values, the end of the last segment, so that node k + 1 always exists.
            if (c < (double)(N - 1))
            {
                k = (uint32_t)c;
                f = x - c;
            }
            const K3DPathCurvePoint p0(*m_genCurve.GetNode(k)), p1(*m_genCurve.GetNode(k + 1));
            const K3DVector B0 = p0.Position(), B1 = p0.OutHandle(), B2 = p1.InHandle(), B3 = p1.Position();
            // The cubic Bernstein weights, which add up to 1; at f = 0.5 they are 0.125, 0.375,
            // 0.375 and 0.125.
            const double g = 1.0 - f, w0 = g * g * g, w1 = 3.0 * f * g * g, w2 = 3.0 * f * f * g, w3 = f * f * f;
            samples[j] =
                K3DVector(w0 * B0.x + w1 * B1.x + w2 * B2.x + w3 * B3.x, w0 * B0.y + w1 * B1.y + w2 * B2.y + w3 * B3.y,
                          w0 * B0.z + w1 * B1.z + w2 * B2.z + w3 * B3.z);
        }
        AddBolt(samples.GetBuffer(), m, LifeMilliseconds(m_thunderLife));
    }
}

// Fills the scratch arrays for one bolt: the jagged path in m_thunder, and a width and an alpha
// for each of its points. The arrays are shared by all bolts, so the result must be handed on
// before the next call. It returns early when memory runs out, and the caller checks the array
// lengths before using them.
void K3DThunderMeshController::BuildBolt(const Bolt &bolt)
{
    const uint32_t nPoints = bolt.points.GetLength();
    m_thunder.Build(&m_random, m_thunderParam, nPoints, bolt.points.GetBuffer());
    if (nPoints < 2)
        return;
    const uint32_t n = nPoints - 1;
    if (m_segmentLengths.EnsureLength(nPoints) == nullptr || m_startDistances.EnsureLength(nPoints) == nullptr ||
        m_endDistances.EnsureLength(nPoints) == nullptr || m_controlWidths.EnsureLength(nPoints) == nullptr)
        return;
    for (uint32_t i = 0; i < n; ++i)
        m_segmentLengths[i] = Distance(bolt.points[i], bolt.points[i + 1]);
    // Distances along the control polyline from either end. Segments of 2 and 3 give 0, 2, 5 from
    // the start and 5, 3, 0 from the end.
    m_startDistances[0] = 0.0;
    for (uint32_t i = 1; i <= n; ++i)
        m_startDistances[i] = m_startDistances[i - 1] + m_segmentLengths[i - 1];
    m_endDistances[n] = 0.0;
    for (uint32_t i = n; i-- > 0;)
        m_endDistances[i] = m_endDistances[i + 1] + m_segmentLengths[i];
    // One random width per control point, drawn anew at each generation, which makes the band
    // flicker. Thickness 0.2 with a random share of 0.3 varies between 0.14 and 0.26.
    for (uint32_t i = 0; i <= n; ++i)
        m_controlWidths[i] = (float)((1.0 + k3dRandomSigned(m_random) * m_thicknessRandom) * m_thickness);

    // The fade follows the current settings, not the life the bolt was given, so changing them
    // affects bolts already alive. With life 0.5 and fade-out 0.2 it starts at 300 ms, and at 400
    // ms the factor is 0.5. A fade-out longer than the life gives a negative start, so the bolt is
    // partly faded from birth.
    const float rFadeStart = (float)((m_thunderLife - m_thunderFadeout) * 1000.0);
    double fade = 1.0;
    if ((double)bolt.elapsed > (double)rFadeStart)
    {
        // With no fade-out time the quotient is infinite: 0 once the fade
        // starts.
        fade = 1.0 - ((double)bolt.elapsed - (double)rFadeStart) / (m_thunderFadeout * 1000.0);
        if (!(fade > 0.0))
            fade = 0.0;
    }

    const uint32_t nBuilt = m_thunder.m_arrayPoint.GetLength();
    if (m_builtWidths.EnsureLength(nBuilt) == nullptr || m_builtAlphas.EnsureLength(nBuilt) == nullptr)
        return;
    for (uint32_t j = 0; j < nBuilt; ++j)
    {
        // The context numbers the points of the segment that ends at control
        // point k as k + t (t in (0, 1]); as a place on the polyline that is
        // control index k - 1 plus t, so that the tip profile and the widths
        // follow the segment the point lies on.
        const double rInput = m_thunder.m_arrayParam[j];
        const double q = rInput > 1.0 ? rInput - 1.0 : 0.0;
        // Limits the place to the polyline before it becomes an index. With n = 2 an input of 2.25
        // gives segment 1 and f = 0.25; an input of 3 gives c = 2, which has no segment, so the
        // branch below takes the end of segment 1. Reading entry c + 1 thus stays within the n + 1
        // values.
        const double qc = q > 0.0 ? (q < (double)n ? q : (double)n) : 0.0;
        uint32_t c = (uint32_t)std::floor(qc);
        double f = 1.0;
        if (c < n)
            f = q - (double)c;
        else
            c = n - 1;
        double h = 0.0;
        if (m_tipLength > 1e-5)
        {
            // h is 0 at either end of the bolt and reaches 1 once the nearer end is tip_length
            // away. With a tip length of 0.5, a point 0.2 from the start has h = 0.4.
            const double ds = (1.0 - f) * m_startDistances[c] + f * m_startDistances[c + 1];
            const double de = (1.0 - f) * m_endDistances[c] + f * m_endDistances[c + 1];
            h = (ds < de ? ds : de) / m_tipLength;
            if (h > 1.0)
                h = 1.0;
        }
        const double w = (1.0 - f) * m_controlWidths[c] + f * m_controlWidths[c + 1];
        // The width goes from tip_thickness times w at the very end to w inside; with the default
        // tip_thickness of 0 the bolt runs to a point, and h = 0.4 gives 0.4 * w.
        m_builtWidths[j] = (float)(w * ((1.0 - h) * m_tipThickness + h));
        // The alpha factor is 1 at the ends and tip_alpha inside.
        double a = (h * m_tipAlpha + (1.0 - h)) * fade * 256.0;
        // The scale takes 256 as full alpha, so a half-faded point gets 128. The form of the test
        // also turns a value that is not a number into 0.
        a = a > 0.0 ? (a < 256.0 ? a : 256.0) : 0.0;
        m_builtAlphas[j] = (uint32_t)std::lround(a);
    }
}

int32_t K3DThunderMeshController::Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *,
                                           K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
{
    if (nCount == 0 || ppBuffers == nullptr || ppBuffers[0] == nullptr)
        return 1;
    // Held for the whole pass: the loop reads the bolts that Advance may delete, and BuildBolt
    // advances the shared random state and fills the scratch arrays.
    KSystem::KCriticalSectionLock lock(&m_lock);
    const K3DMatrix orientation = pScene != nullptr ? pScene->GetViewInverse() : K3DMatrix(1, 1, 1);
    m_viewMatrix = orientation;
    // The third column of the inverse view matrix is the view's Z axis in scene space, which
    // BuildBand receives to orient the bands. Without a scene the diagonal matrix gives (0, 0, 1).
    m_viewDirection = K3DFloatVector(m_viewMatrix.m02, m_viewMatrix.m12, m_viewMatrix.m22);
    uint64_t nWritten = 0;
    for (uint32_t i = 0; i < m_bolts.GetLength(); ++i)
    {
        const Bolt &bolt = *m_bolts[i];
        if (bolt.points.GetLength() < 2)
            continue;
        BuildBolt(bolt);
        const uint32_t nBuilt = m_thunder.m_arrayPoint.GetLength();
        if (m_builtWidths.GetLength() < nBuilt || m_builtAlphas.GetLength() < nBuilt)
            continue;
        K3DMeshShaper::GridInfo info;
        K3DMeshShaper::GridShape shape;
        // The two helpers report in opposite ways: GetBandInfo returns 0 when there is no band to
        // build, BuildBand returns 0 on success. The vertex limit counts over all bolts of this
        // call; one that would pass it is left out, and a shorter one later may still fit.
        if (K3DMeshShaper::GetBandInfo(info, shape, m_bandParam, nBuilt) == 0 ||
            nWritten + info.nVertices > k3dMaxPrimitiveVertices)
            continue;
        if (K3DMeshShaper::BuildBand(ppBuffers[0], m_viewDirection, m_bandParam, nBuilt,
                                     m_thunder.m_arrayPoint.GetBuffer(), m_builtWidths.GetBuffer(),
                                     m_builtAlphas.GetBuffer()) == 0)
            nWritten += info.nVertices;
    }
    // Success even when no bolt was alive or written; an empty list is a normal state between
    // spawns.
    return 0;
}

// Does no work; ageing belongs to Advance, and the bands are written by Generate.
int32_t K3DThunderMeshController::UpdateMesh(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                             K3DVertexBufferInterface *const *, uint32_t)
{
    return 0;
}

} // namespace KovaraGL
