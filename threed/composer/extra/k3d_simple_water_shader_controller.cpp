// The wave8_shader controller: seeded or edited waves, the wave time and
// the block of the device's water shader.
#include "threed/composer/extra/k3d_simple_water_shader_controller.h"

#include "common/kovara/ksys_date_time.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders_lighting.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/model/k3d_custom_shader.h"

#include <cmath>
#include <cstring>
#include <cwchar>

// Drives a sum of eight travelling waves and hands their parameter block to the device's water
// shader. In simple mode GenerateWaves fills m_waves from the seed; in detailed mode 32 further
// rows are appended and the typed setters write into the same array. Advance and LateAdvance keep
// m_rTime according to the time method, and Apply packs waves, time, rotation and master values
// through BuildBlock. Parameter indexes are positions in the descriptor list, so the order of the
// row tables must match the enum that the getters and setters switch on.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSimpleWaterShaderController, KovaraGL::K3DCommonShaderController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

const wchar_t kWaterShaderName[] = L"SIMPLE_WATER";
const double kPi = 3.14159265358979323846;
// The initial-state pass of LateAdvance.
constexpr int kInitialStateMode = 3;
// A direction crosses the data interface as two doubles although Wave stores floats, so values are
// widened on reading and narrowed on writing.
constexpr uint32_t kVectorBytes = sizeof(double) * 2;

// The rows after "target_class".  "master_amplitube" and the per-wave
// "amplitube" keys keep their spelling: documents carry them.
const Desc kBasicParameters[] = {
    {L"simple_param", SC::typeBool, 0x11, L"シンプルパラメータ", nullptr, 0, 0, 0},
    {L"simple_param_seed", SC::typeInteger, 0x01, L"シンプルパラメータ種", nullptr, 0, 0, 0},
    {L"master_amplitube", SC::typeReal, 0x01, L"振幅", L"全体の振幅", 0, 0, 0},
    {L"master_scale", SC::typeReal, 0x01, L"スケール", L"全体の波長スケール", 0, 0, 0},
    {L"master_time_speed", SC::typeReal, 0x01, L"波速", L"全体の波速スケール", 0, 0, 0},
    {L"rotation", SC::typeRotation, 0x01, L"回転", nullptr, 0, 0, 0},
    {L"time_method", SC::typeString, 0x1D, L"時間駆動方法", nullptr, 0, 0, 0},
    {L"time", SC::typeReal, 0x00, L"時間", nullptr, 0, 0, 0},
};

// Group 1, a stored maximum of 1.0 without the range flag.
// clang-format off
#define NOLVIX_WATER_WAVE_ROWS(n)                                                        \
    {L"amplitube" #n, SC::typeReal, 0x1001, L"振幅[" #n L"]", nullptr, 0, 0, 1.0},       \
    {L"frequency" #n, SC::typeReal, 0x1001, L"周波数[" #n L"]", nullptr, 0, 0, 1.0},     \
    {L"phase_speed" #n, SC::typeReal, 0x1001, L"位相速度[" #n L"]", nullptr, 0, 0, 1.0}, \
    {L"direction" #n, SC::typeVector2, 0x1001, L"方向[" #n L"]", nullptr, 0, 0, 1.0}

// The order inside a group fixes the field numbers WaveRow returns: 0 amplitude, 1 frequency, 2
// phase speed, 3 direction. Moving a row means changing every accessor that tests nField.
const Desc kWaveParameters[] = {
    NOLVIX_WATER_WAVE_ROWS(0), NOLVIX_WATER_WAVE_ROWS(1), NOLVIX_WATER_WAVE_ROWS(2), NOLVIX_WATER_WAVE_ROWS(3),
    NOLVIX_WATER_WAVE_ROWS(4), NOLVIX_WATER_WAVE_ROWS(5), NOLVIX_WATER_WAVE_ROWS(6), NOLVIX_WATER_WAVE_ROWS(7),
};
// clang-format on

#undef NOLVIX_WATER_WAVE_ROWS

// WaveRow accepts exactly waveRowCount indexes, so a table of another length would leave rows
// without storage or indexes without a row.
static_assert(sizeof(kWaveParameters) / sizeof(kWaveParameters[0]) == K3DSimpleWaterShaderController::waveRowCount);

// The composer's generator step, modulo 2^32.
inline uint32_t Step(uint32_t x)
{
    // Unsigned arithmetic makes the wrap well defined, which keeps a seed's water the same
    // everywhere. Step(0) is 9685387 and Step(1) is 9685638.
    return x * 251u + 9685387u;
}

// (sin, cos) of whole degrees, quarter turns taken exactly: a wave along an
// axis has no stray cross component.
void UnitOfDegrees(uint32_t nDegrees, float &rSin, float &rCos)
{
    // Callers may pass more than a full turn: the largest angle GenerateWaves makes is 89 + 630 +
    // 45 = 764, which becomes 44 here.
    const uint32_t d = nDegrees % 360u;
    const double t = (double)(d % 90u) * kPi / 180.0;
    const double s = std::sin(t), c = std::cos(t);
    // Row q holds sin and cos after q quarter turns. For 90 degrees t is 0, so s = 0 and c = 1,
    // and row 1 gives a sine of 1 and a cosine of zero, where cos(pi / 2) in doubles would leave
    // about 6e-17.
    const double quarter[4][2] = {{s, c}, {c, -s}, {-s, -c}, {-c, s}};
    rSin = (float)quarter[d / 90u][0];
    rCos = (float)quarter[d / 90u][1];
}

// Adds seconds and milliseconds and reduces the sum: 42 s and 873 ms give 915, hence seed 15.
// Controllers built within the same millisecond get the same seed.
uint32_t ClockSeed()
{
    KSystem::KDateTime now;
    now.SetCurrentTime();
    return ((uint32_t)now.m_nSecond + (uint32_t)now.m_nMillisecond) % K3DSimpleWaterShaderController::seedCount;
}

} // namespace

const wchar_t *const K3DSimpleWaterShaderController::s_timeMethodNames[timeMethodCount] = {L"by_timer", L"by_frame",
                                                                                           L"by_parameter"};

K3DSimpleWaterShaderController::K3DSimpleWaterShaderController()
    : K3DCommonShaderController(L"wave8_shader"), m_pDevice(nullptr), m_pEffect(nullptr), m_bSimpleParam(true),
      m_nSeed(ClockSeed()), m_nTimeMethod(timeByTimer), m_rTime(0.0), m_rotation(1, 1, 1), m_rMasterAmplitude(1.0),
      m_rMasterScale(1.0), m_rMasterTimeSpeed(1.0)
{
    m_nFlags |= flagBeforeAfterRender | flagItemUpdate;
    // The water moves in the shadow maps too.
    m_bSkipShadowPass = 0;
    // Added first so that it takes index 0, paramTargetClass; the eight basic rows then fill
    // indexes 1 to 8 and the count reaches basicCount.
    AddTargetClassParameter();
    for (const Desc &desc : kBasicParameters)
        AddParameter(desc);
    // m_waves has no initialiser, so it must be filled before any read. No wave rows are needed
    // yet because the controller starts in simple mode.
    GenerateWaves(m_nSeed, m_waves);
}

K3DSimpleWaterShaderController::~K3DSimpleWaterShaderController() {}

NSLObject *K3DSimpleWaterShaderController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DSimpleWaterShaderController);
}

// Waves ---------------------------------------------------------------------------

void K3DSimpleWaterShaderController::GenerateWaves(uint32_t nSeed, Wave *pWaves)
{
    // The result depends on nothing but the seed, which is what lets a document store the seed
    // alone in place of eight waves.
    uint32_t x = nSeed ^ Step(Step(Step(nSeed)));
    for (uint32_t i = 0; i < waveCount; ++i)
    {
        // Each wave uses four consecutive steps: the first for the angle, then a for amplitude, b
        // for frequency and c for phase speed. The loop goes on from c, so changing the draws of
        // one wave changes all later ones. The shift by 8 drops the low bits, whose periods are
        // short in a generator modulo a power of two.
        const uint32_t a = Step(Step(x));
        const uint32_t b = Step(a);
        const uint32_t c = Step(b);
        // Wave i falls in quarter turn i, so waves 0 to 3 spread round the whole circle, one to a
        // quadrant, and waves 4 to 7 go round once more.
        uint32_t nDegrees = ((Step(x) >> 8) % 90u) + 90u * i;
        // Between pi and 1.99 pi in steps of 0.01 pi.
        const double p = ((double)((c >> 8) % 100u) * 0.01 + 1.0) * kPi;
        Wave &wave = pWaves[i];
        if (i < 4)
        {
            // The long, high waves.
            wave.amplitude = (float)((double)(((a >> 8) % 70u) + 30u) * 0.01);
            // The divisor runs from 100 to 299, giving frequencies from 3.0 down to about 1.003;
            // amplitudes lie between 0.30 and 0.99.
            wave.frequency = (float)(300.0 / (double)(((b >> 8) % 200u) + 100u));
            wave.phaseSpeed = (float)(p * 0.25);
        }
        else
        {
            // The short, low bump waves, turned by another eighth.
            wave.amplitude = (float)((double)(((a >> 8) % 99u) + 30u) / 200.0);
            // The divisor runs from 50 to 149, giving 12.0 down to about 4.03, above every long
            // wave; amplitudes lie between 0.15 and 0.64.
            wave.frequency = (float)(600.0 / (double)(((b >> 8) % 100u) + 50u));
            wave.phaseSpeed = (float)(p * 0.5);
            nDegrees += 45u;
        }
        // The sine goes to X and the cosine to Y, so 0 degrees points along +Y and 90 degrees
        // along +X.
        UnitOfDegrees(nDegrees, wave.directionX, wave.directionY);
        x = c;
    }
}

// Writes exactly blockLength floats, so pBlock must have room for 48: 8 waves of 5 make 40, then 6
// axis components, the master amplitude and a final 1.
void K3DSimpleWaterShaderController::BuildBlock(float *pBlock) const
{
    float *p = pBlock;
    // The third value is a phase, speed times total time, not an increment. Changing the master
    // speed therefore rescales the time already gone: at 100 s, going from 1.0 to 1.1 shifts a
    // wave by 10 times its phase speed.
    for (const Wave &wave : m_waves)
    {
        *p++ = wave.amplitude;
        *p++ = (float)((double)wave.frequency * m_rMasterScale);
        *p++ = (float)((double)wave.phaseSpeed * m_rMasterTimeSpeed * m_rTime);
        *p++ = wave.directionX;
        *p++ = wave.directionY;
    }
    // The water plane's two axes: the rotation's first and third columns.
    const K3DMatrix &r = m_rotation;
    const double axes[6] = {r.m00, r.m10, r.m20, r.m02, r.m12, r.m22};
    for (double v : axes)
        *p++ = (float)v;
    *p++ = (float)m_rMasterAmplitude;
    *p = 1.0f;
}

// Edits made to single waves in detailed mode are lost here, since the array is filled again from
// the seed. SetParameterInteger also calls this to apply a new seed.
void K3DSimpleWaterShaderController::EnterSimpleMode()
{
    if (m_descriptors.GetLength() > (uint32_t)basicCount)
        m_descriptors.RemoveBetween(basicCount, m_descriptors.GetLength() - basicCount);
    // Sequencers are cut with their rows, so none stays at an index that has no descriptor. The
    // guard keeps SetSize from lengthening a shorter list.
    if (m_sequencers.GetLength() > (uint32_t)basicCount)
        m_sequencers.SetSize(basicCount);
    GenerateWaves(m_nSeed, m_waves);
}

// m_waves is left alone, so the new rows start out showing the waves the seed made.
void K3DSimpleWaterShaderController::EnterDetailedMode()
{
    // The rows are already there; appending again would double them and break the index arithmetic
    // of WaveRow.
    if (m_descriptors.GetLength() > (uint32_t)basicCount)
        return;
    for (const Desc &desc : kWaveParameters)
        AddParameter(desc);
}

// Index 18 is 9 past paramFirstWave, hence wave 2, field 1, its frequency; the last valid index is
// 40. The mode is not looked at, so callers test m_bSimpleParam themselves. On false the outputs
// stay as they were.
bool K3DSimpleWaterShaderController::WaveRow(int nIndex, uint32_t &nWave, int &nField)
{
    if (nIndex < paramFirstWave || nIndex >= paramFirstWave + waveRowCount)
        return false;
    nWave = (uint32_t)((nIndex - paramFirstWave) / rowsPerWave);
    nField = (nIndex - paramFirstWave) % rowsPerWave;
    return true;
}

// Parameters ---------------------------------------------------------------------

void K3DSimpleWaterShaderController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = nIndex == paramRotation ? m_rotation : K3DMatrix(1, 1, 1);
}

void K3DSimpleWaterShaderController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramRotation)
        m_rotation = m;
}

double K3DSimpleWaterShaderController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramMasterAmplitude:
        return m_rMasterAmplitude;
    case paramMasterScale:
        return m_rMasterScale;
    case paramMasterTimeSpeed:
        return m_rMasterTimeSpeed;
    case paramTime:
        return m_rTime;
    default:
        break;
    }
    uint32_t nWave = 0;
    int nField = 0;
    // In simple mode the wave values are not exposed, even though m_waves is filled. Field 3 also
    // reads 0 here, because a direction goes through GetParameterData.
    if (m_bSimpleParam || !WaveRow(nIndex, nWave, nField))
        return 0.0;
    const Wave &wave = m_waves[nWave];
    return nField == 0 ? wave.amplitude : nField == 1 ? wave.frequency : nField == 2 ? wave.phaseSpeed : 0.0;
}

void K3DSimpleWaterShaderController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramMasterAmplitude:
        m_rMasterAmplitude = r;
        return;
    case paramMasterScale:
        m_rMasterScale = r;
        return;
    case paramMasterTimeSpeed:
        m_rMasterTimeSpeed = r;
        return;
    case paramTime:
        // Accepted under every time method: by_timer counts on from the value, while by_frame
        // overwrites it at the next LateAdvance.
        m_rTime = r;
        return;
    default:
        break;
    }
    uint32_t nWave = 0;
    int nField = 0;
    if (m_bSimpleParam || !WaveRow(nIndex, nWave, nField))
        return;
    Wave &wave = m_waves[nWave];
    if (nField == 0)
        wave.amplitude = (float)r;
    else if (nField == 1)
        wave.frequency = (float)r;
    else if (nField == 2)
        wave.phaseSpeed = (float)r;
}

int32_t K3DSimpleWaterShaderController::GetParameterInteger(int nIndex)
{
    return nIndex == paramSeed ? (int32_t)m_nSeed : 0;
}

void K3DSimpleWaterShaderController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex != paramSeed)
        return;
    m_nSeed = (uint32_t)n;
    // In detailed mode the seed is only stored, so edited waves survive until simple mode is
    // entered again.
    if (m_bSimpleParam)
        EnterSimpleMode();
}

bool K3DSimpleWaterShaderController::GetParameterBool(int nIndex)
{
    return nIndex == paramSimple && m_bSimpleParam;
}

// Changes the number of parameters, so counts and wave indexes taken before the call no longer
// hold. Wave rows accept values only once this has been set to false.
void K3DSimpleWaterShaderController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex != paramSimple)
        return;
    m_bSimpleParam = f;
    if (f)
        EnterSimpleMode();
    else
        EnterDetailedMode();
}

const wchar_t *K3DSimpleWaterShaderController::GetParameterString(int nIndex)
{
    if (nIndex == paramTimeMethod && m_nTimeMethod >= 0 && m_nTimeMethod < timeMethodCount)
        return s_timeMethodNames[m_nTimeMethod];
    return K3DCommonShaderController::GetParameterString(nIndex);
}

void K3DSimpleWaterShaderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramTimeMethod)
    {
        K3DCommonShaderController::SetParameterString(nIndex, pwszText);
        return;
    }
    if (pwszText == nullptr)
        return;
    // An unknown name leaves the method as it was. m_rTime is not touched either, so switching to
    // by_parameter freezes the water at its present time.
    for (int32_t i = 0; i < timeMethodCount; ++i)
        if (std::wcscmp(s_timeMethodNames[i], pwszText) == 0)
            m_nTimeMethod = i;
}

uint32_t K3DSimpleWaterShaderController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    uint32_t nWave = 0;
    int nField = 0;
    if (m_bSimpleParam || !WaveRow(nIndex, nWave, nField) || nField != 3)
        return K3DCommonShaderController::GetParameterData(pBuffer, nSize, nIndex);
    if (pBuffer == nullptr)
        return kVectorBytes;
    if (nSize != kVectorBytes)
        return 0;
    const double values[2] = {m_waves[nWave].directionX, m_waves[nWave].directionY};
    std::memcpy(pBuffer, values, sizeof(values));
    return kVectorBytes;
}

uint32_t K3DSimpleWaterShaderController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    uint32_t nWave = 0;
    int nField = 0;
    if (m_bSimpleParam || !WaveRow(nIndex, nWave, nField) || nField != 3)
        return K3DCommonShaderController::SetParameterData(nIndex, pData, nSize);
    if (pData == nullptr || nSize != kVectorBytes)
        return 0;
    double values[2];
    std::memcpy(values, pData, sizeof(values));
    // Stored as given, without normalising, whereas generated directions have unit length.
    m_waves[nWave].directionX = (float)values[0];
    m_waves[nWave].directionY = (float)values[1];
    return kVectorBytes;
}

bool K3DSimpleWaterShaderController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramTimeMethod)
        return K3DCommonShaderController::GetParameterOptions(nIndex, options);
    for (const wchar_t *pwszName : s_timeMethodNames)
        options.Add(new KSystem::KString(pwszName));
    return true;
}

bool K3DSimpleWaterShaderController::IsParameterEnabled(int nIndex)
{
    uint32_t nWave = 0;
    int nField = 0;
    if (WaveRow(nIndex, nWave, nField))
        return !m_bSimpleParam && K3DCommonShaderController::IsParameterEnabled(nIndex);
    // Under the other two methods Advance or LateAdvance writes the time, so the row is editable
    // only when it is the source.
    if (nIndex == paramTime)
        return m_nTimeMethod == timeByParameter;
    return K3DCommonShaderController::IsParameterEnabled(nIndex);
}

const wchar_t *K3DSimpleWaterShaderController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"基本設定" : nGroup == 1 ? L"詳細設定" : nullptr;
}

// Time and drawing -------------------------------------------------------------------

void K3DSimpleWaterShaderController::Advance(K3DScene *, K3DSceneComposer::ItemSerializer *, int32_t nUpdate)
{
    if (m_nTimeMethod == timeByTimer)
        m_rTime += (double)nUpdate / 1000.0;
}

void K3DSimpleWaterShaderController::LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode)
{
    if (m_nTimeMethod == timeByFrame)
    {
        SC::Composition *pComposition = pSerializer != nullptr ? pSerializer->GetComposition() : nullptr;
        SC::CompositionInfo *pInfo = pComposition != nullptr ? pComposition->GetInfo() : nullptr;
        const uint32_t nFramesPerSec = pInfo != nullptr ? pInfo->GetFramesPerSec() : 0;
        // With a rate of 30000 and a scale of 1001, frame 30 gives 1.001 seconds. A missing
        // composition or a zero rate gives 0 instead of a division by zero.
        m_rTime = nFramesPerSec != 0 ? frame * (double)pInfo->GetFrameScale() / (double)nFramesPerSec : 0.0;
    }
    else if (m_nTimeMethod == timeByTimer && nMode == kInitialStateMode)
        m_rTime = 0.0;
}

void K3DSimpleWaterShaderController::Apply(K3DScene *, int32_t, K3DRenderContextInterface *pContext)
{
    K3DRenderDevice *pDevice = pContext != nullptr ? pContext->GetRenderDevice(0, 0) : nullptr;
    // The shader is looked up again when the device changes, and also on every call for as long as
    // the last lookup gave null.
    if (pDevice != m_pDevice || m_pEffect == nullptr)
    {
        m_pDevice = pDevice;
        m_pEffect = pDevice != nullptr ? pDevice->GetShader(kWaterShaderName) : nullptr;
    }
    auto *pWater = KSystem::TypedCast<KGLOpenGLSimpleWaterShader>(m_pEffect);
    if (pWater == nullptr)
        return;
    float block[blockLength];
    // Built afresh on each call, so edits and time steps since the last draw are picked up without
    // any change tracking.
    BuildBlock(block);
    pWater->SetWaveParameters(block);
    pContext->AttachCustomShader(m_pEffect);
}

} // namespace KovaraGL
