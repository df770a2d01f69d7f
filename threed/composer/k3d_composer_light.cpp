// The "light" item: its parameters map onto the scene light's entry and
// shadow-map settings.  The kind word follows the type index and the
// shadow-map switch; the effective colour of an ambient light is dimmed by
// its brightness; the spot cosines follow the angle and the gradation.
#include "threed/composer/k3d_composer_light.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

// Presents a scene light as an item whose parameters are read and written by index: the getters
// and setters handle the light's own indexes from 19 up and pass the rest to ItemCommonSerializer.
// Type, colour and spot angles are kept as they were set, and m_entry holds the values derived
// from them. A setter that changes a source value must therefore rerun the matching helper,
// UpdateKindWord, UpdateEffectiveColor or UpdateSpotCosines, or the entry goes stale. Shadow-map
// numbers need no such step and are stored straight in m_settings.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSceneComposer::LightSerializer, KovaraGL::K3DSceneLight,
                              KovaraGL::K3DSceneComposer::ItemCommonSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DSceneComposer::LightSerializer Light;

const double kPi = 3.14159265358979323846;

// Row order has to agree with the enum in the header, because parameters are addressed by number:
// row 0 is paramLightType (19), row 7 is paramShadowMap (26) and row 23 is paramLast (42). A row
// inserted in the middle shifts every later index, including the bare numbers used in
// ShadowMapReal and the integer accessors.
const Desc kLightParameters[] = {
    {L"light_type", K3DSceneComposer::typeString, 0x101d, L"光源タイプ", nullptr, 0, 0, 0},
    {L"light_color", K3DSceneComposer::typeColor, 0x1000, L"光源色", nullptr, 0, 0, 0},
    {L"light_brightness", K3DSceneComposer::typeReal, 0x1040, L"光源輝度", nullptr, 0, 0.0, 1.0},
    {L"light_direction", K3DSceneComposer::typeDirection, 0x1000, L"光源向き", nullptr, 0, 0, 0},
    {L"light_attenuation", K3DSceneComposer::typeReal, 0x1001, L"距離減衰次元", nullptr, 0, 0, 0},
    {L"light_angle", K3DSceneComposer::typeReal, 0x1040, L"スポット範囲角", L"スポットライトの範囲角[deg]", 0, 0.0,
     180.0},
    {L"light_gradation", K3DSceneComposer::typeReal, 0x1000, L"スポットぼかし角", L"スポットライトのぼかし幅[deg]", 0,
     0.0, 180.0},
    {L"light_shadowmap", K3DSceneComposer::typeBool, 0x2001, L"シャドウマッピング有効", nullptr, 0, 0, 0},
    {L"shadowmap_width", K3DSceneComposer::typeInteger, 0x2001, L"フレーム幅", nullptr, 0, 0, 0},
    {L"shadowmap_height", K3DSceneComposer::typeInteger, 0x2001, L"フレーム高", nullptr, 0, 0, 0},
    {L"shadowmap_pixel_density", K3DSceneComposer::typeReal, 0x2001, L"ピクセル密度",
     L"投影空間距離／ピクセル（シャドウマップ１ピクセルのサイズ）", 0, 0, 0},
    {L"shadowmap_distance", K3DSceneComposer::typeReal, 0x2001, L"投影距離", nullptr, 0, 0, 0},
    {L"shadowmap_adj_by_camera", K3DSceneComposer::typeBool, 0x2001, L"適応投影有効",
     L"カメラ注視点距離に応じて投影距離を変化させる", 0, 0, 0},
    {L"shadowmap_camera_std_distance", K3DSceneComposer::typeReal, 0x2001, L"適応投影基準距離",
     L"適応投影時の基準となるカメラ注視点距離（この距離の場合、投影距離、最小ｚ、最大ｚが1.0倍となる）", 0, 0, 0},
    {L"shadowmap_pers_near", K3DSceneComposer::typeReal, 0x2001, L"投影最小ｚ", nullptr, 0, 0, 0},
    {L"shadowmap_pers_far", K3DSceneComposer::typeReal, 0x2001, L"投影最大ｚ", nullptr, 0, 0, 0},
    {L"shadowmap_error_precision", K3DSceneComposer::typeReal, 0x2001, L"誤差精度", nullptr, 0, 0, 0},
    {L"shadowmap_error_sub_precision", K3DSceneComposer::typeReal, 0x2001, L"誤差精度２", nullptr, 0, 0, 0},
    {L"shadowmap_cascade_count", K3DSceneComposer::typeInteger, 0x2001, L"カスケード最大数",
     L"追加的に行うシャドウマッピングの数（実際に使用されるシャドウマッピングの数はこの数＋１となる）", 0, 0, 0},
    {L"shadowmap_cascade_ratio", K3DSceneComposer::typeReal, 0x2001, L"カスケード比",
     L"カスケードシャドウマッピングの2段目以降のピクセル密度に対する比率", 0, 0, 0},
    {L"shadowmap_cascade_length", K3DSceneComposer::typeReal, 0x2001, L"カスケード距離比",
     L"カスケードシャドウマッピングの2段目以降の注視点距離の1段目との比", 0, 0, 0},
    {L"shadowmap_cascade_length_offset", K3DSceneComposer::typeReal, 0x2001, L"カスケード距離オフセット",
     L"カスケードシャドウマッピングの2段目以降の注視点距離オフセット（カメラ注視点までとの距離によらない）", 0, 0, 0},
    {L"shadowmap_cascade_depth", K3DSceneComposer::typeReal, 0x2001, L"カスケード投影深度比",
     L"カスケードシャドウマッピングの2段目以降の投影深度の比率（カスケード比との積が使用される）", 0, 0, 0},
    {L"shadowmap_cascade_distance", K3DSceneComposer::typeReal, 0x2001, L"カスケード投影距離オフセット",
     L"カスケードシャドウマッピングの2段目以降の投影距離のオフセット", 0, 0, 0},
};

// Relies on the shadow-map parameters being one unbroken run, 26 to 42, at the end of the table.
bool IsShadowMapParameter(int nIndex)
{
    return nIndex >= Light::paramShadowMap && nIndex <= Light::paramLast;
}

} // namespace

// Position in this list is the type index held in m_nType. The order must match s_typeKinds, and
// the literal indexes tested in UpdateEffectiveColor and IsParameterEnabled depend on it too.
const wchar_t *const K3DSceneComposer::LightSerializer::s_typeNames[typeCount] = {L"ambient", L"ambient_mul", L"vector",
                                                                                  L"point",   L"spot",        L"fog"};
// Kind words do not follow the index: "ambient_mul" is index 1 but kind 9, and "fog" is index 5
// but kind 8. Convert through this table and never store m_nType in the entry directly.
const uint32_t K3DSceneComposer::LightSerializer::s_typeKinds[typeCount] = {1, 9, 2, 4, 6, 8};
// Chains to the common item table, so the light rows continue its numbering; the count comes from
// the array size and follows added rows by itself.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSceneComposer::LightSerializer::s_lightTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kLightParameters) / sizeof(kLightParameters[0])),
    kLightParameters};

// Starts as a white "vector" light without a shadow map, with both spot angles at 30 degrees.
K3DSceneComposer::LightSerializer::LightSerializer()
    : ItemCommonSerializer(L"light", &s_lightTable), m_nType(2), m_rgbColor(0xFFFFFF), m_bShadowMap(false),
      m_rAngle(30.0), m_rGradation(30.0)
{
    BindItem(this);
    m_settings.nFlags |= ShadowMapSettings::flagUseDistance;
    // The initialiser list fills only the source values, so all three helpers run once here to
    // bring the entry in line: kind word 2, colour 0xFFFFFF, and spot values of about 0.866 and
    // 0.134.
    UpdateKindWord();
    UpdateEffectiveColor();
    UpdateSpotCosines();
}

K3DSceneComposer::LightSerializer::~LightSerializer()
{
    // The serializer part goes first (its controllers may still look at the
    // light), the light after it.
    m_controllers.RemoveAll();
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    BindItem(nullptr);
}

NSLObject *K3DSceneComposer::LightSerializer::CreateObject()
{
    // The cast fixes which of the two base classes the returned object pointer is reached through.
    return static_cast<K3DSceneLight *>(new LightSerializer);
}

// Must run after each change of m_nType or m_bShadowMap. The top bit carries the shadow-map switch
// beside the kind, so a "vector" light with shadows on gives 0x80000002.
void K3DSceneComposer::LightSerializer::UpdateKindWord()
{
    m_entry.typeLight = s_typeKinds[m_nType] | (m_bShadowMap ? 0x80000000u : 0u);
}

// Only type 0, "ambient", has its brightness folded into the colour; other types pass the colour
// through and leave fpBrightness to stand on its own. The result goes to the entry alone, so
// m_rgbColor stays undimmed and repeated calls do not darken it further.
void K3DSceneComposer::LightSerializer::UpdateEffectiveColor()
{
    if (m_nType != 0)
    {
        m_entry.rgbColor = m_rgbColor;
        return;
    }
    const double rBrightness = std::clamp((double)m_entry.fpBrightness, 0.0, 1.0);
    // Brightness becomes a fixed-point factor from 0 to 256. Using 256 rather than 255 makes full
    // brightness return each channel unchanged after the division.
    const uint32_t b = (uint32_t)(rBrightness * 256);
    uint32_t rgb = 0;
    // Scales the three 8-bit channels separately so that none spills into its neighbour. At
    // brightness 0.5 the factor is 128, and 0xFF8040 becomes 0x7F4020, fractions being dropped.
    for (int nShift = 0; nShift <= 16; nShift += 8)
        rgb |= ((((m_rgbColor >> nShift) & 0xFF) * b / 256) & 0xFF) << nShift;
    m_entry.rgbColor = rgb;
}

// Turns the two angles in degrees into the cosine of the outer edge and the cosine difference
// across the soft band. Both depend on m_rAngle, so a change to either angle recomputes the pair.
void K3DSceneComposer::LightSerializer::UpdateSpotCosines()
{
    const double rFirst = std::cos(m_rAngle * kPi / 180.0);
    m_entry.fpAngle = (float)rFirst;
    // The inner edge is the angle less the gradation, held at 0 when the gradation is the larger.
    // With 60 and 30 degrees the outer cosine is 0.5, the inner about 0.866, and the stored
    // difference about 0.366.
    m_entry.fpGradation = (float)(std::cos(std::max(m_rAngle - m_rGradation, 0.0) * kPi / 180.0) - rFirst);
}

// Lets the real getter and setter share one index-to-field mapping. Indexes 31 and 37 are left out
// on purpose of type: the first is a flag and the second an integer, each served by its own
// accessor. The pointer leads into m_settings and is good only while the light exists.
float *K3DSceneComposer::LightSerializer::ShadowMapReal(int nIndex)
{
    ShadowMapSettings &s = m_settings;
    switch (nIndex)
    {
    case 29:
        return &s.fpPixelDensity;
    case 30:
        return &s.fpDistance;
    case 32:
        return &s.fpCameraStdDistance;
    case 33:
        return &s.fpPersNear;
    case 34:
        return &s.fpPersFar;
    case 35:
        return &s.fpErrorPrecision;
    case 36:
        return &s.fpErrorSubPrecision;
    case 38:
        return &s.fpCascadeRatio;
    case 39:
        return &s.fpCascadeLength;
    case 40:
        return &s.fpCascadeLengthOffset;
    case 41:
        return &s.fpCascadeDepth;
    case 42:
        return &s.fpCascadeDistance;
    default:
        return nullptr;
    }
}

void K3DSceneComposer::LightSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    // Returns the colour as it was set, not the dimmed one in the entry; otherwise reading an
    // ambient colour and writing it back would dim it again.
    if (nIndex == paramLightColor)
        v = k3dRGBToVector(m_rgbColor);
    else if (nIndex == paramDirection)
        v = K3DVector(m_entry.vecDirection.x, m_entry.vecDirection.y, m_entry.vecDirection.z);
    else
        ItemCommonSerializer::GetParameterVector(v, nIndex);
}

void K3DSceneComposer::LightSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramLightColor)
    {
        m_rgbColor = k3dVectorToRGB(v);
        UpdateEffectiveColor();
    }
    else if (nIndex == paramDirection)
        m_entry.vecDirection = K3DFloatVector4(v.x, v.y, v.z, m_entry.vecDirection.w);
    else
        ItemCommonSerializer::SetParameterVector(nIndex, v);
}

double K3DSceneComposer::LightSerializer::GetParameterReal(int nIndex)
{
    if (nIndex == paramBrightness)
        return m_entry.fpBrightness;
    if (nIndex == paramAttenuation)
        return m_entry.fpAttenuationPower;
    if (nIndex == paramAngle)
        return m_rAngle;
    if (nIndex == paramGradation)
        return m_rGradation;
    if (float *p = ShadowMapReal(nIndex))
        return *p;
    return ItemCommonSerializer::GetParameterReal(nIndex);
}

// Brightness feeds the ambient colour, and the angles feed the cosines, so those branches refresh
// the derived values. The angles stay in double members because the entry keeps only cosines, from
// which the gradation could not be read back once clamped.
void K3DSceneComposer::LightSerializer::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramBrightness)
    {
        m_entry.fpBrightness = (float)r;
        UpdateEffectiveColor();
    }
    else if (nIndex == paramAttenuation)
        m_entry.fpAttenuationPower = (float)r;
    else if (nIndex == paramAngle)
    {
        m_rAngle = r;
        UpdateSpotCosines();
    }
    else if (nIndex == paramGradation)
    {
        m_rGradation = r;
        UpdateSpotCosines();
    }
    else if (float *p = ShadowMapReal(nIndex))
    {
        *p = (float)r;
        // The bit is ORed in, so a camera-adjust choice made earlier survives.
        m_settings.nFlags |= ShadowMapSettings::flagUseDistance;
    }
    else
        ItemCommonSerializer::SetParameterReal(nIndex, r);
}

int32_t K3DSceneComposer::LightSerializer::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramLightType:
        return m_nType;
    case paramShadowMapWidth:
        return m_settings.nWidth;
    case paramShadowMapHeight:
        return m_settings.nHeight;
    case 37:
        return m_settings.nCascadeCount;
    default:
        return ItemCommonSerializer::GetParameterInteger(nIndex);
    }
}

void K3DSceneComposer::LightSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    switch (nIndex)
    {
    case paramLightType:
        // The kind word is read from the type table: an index outside it is
        // ignored, as an unknown name is.
        if (n >= 0 && n < typeCount)
            m_nType = n;
        // Runs for a rejected index as well, which is harmless since both helpers only recompute
        // from the current members.
        UpdateKindWord();
        UpdateEffectiveColor();
        return;
    case paramShadowMapWidth:
    case paramShadowMapHeight:
        // A side the renderer could not allocate keeps the old one.
        if (n > 0 && n <= maxShadowMapSide)
            (nIndex == paramShadowMapWidth ? m_settings.nWidth : m_settings.nHeight) = n;
        // Raised even when the side was refused: 8192 is accepted, while 0 or 8193 leaves the old
        // side in place.
        m_settings.nFlags |= ShadowMapSettings::flagUseDistance;
        return;
    case 37:
        m_settings.nCascadeCount = n;
        m_settings.nFlags |= ShadowMapSettings::flagUseDistance;
        return;
    default:
        ItemCommonSerializer::SetParameterInteger(nIndex, n);
    }
}

bool K3DSceneComposer::LightSerializer::GetParameterBool(int nIndex)
{
    if (nIndex == paramShadowMap)
        return m_bShadowMap;
    if (nIndex == paramAdjustByCamera)
        return (m_settings.nFlags & ShadowMapSettings::flagAdjustByCamera) != 0;
    return ItemCommonSerializer::GetParameterBool(nIndex);
}

// The shadow switch lives in m_bShadowMap and reaches the entry through the kind word. Camera
// adjustment has no member of its own and is kept only in the settings' flags.
void K3DSceneComposer::LightSerializer::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramShadowMap)
    {
        m_bShadowMap = f;
        UpdateKindWord();
    }
    else if (nIndex == paramAdjustByCamera)
        m_settings.nFlags = (f ? 2u : 0u) + 1u;
    else
        ItemCommonSerializer::SetParameterBool(nIndex, f);
}

const wchar_t *K3DSceneComposer::LightSerializer::GetParameterString(int nIndex)
{
    // Needs no range check: m_nType starts at 2, and both setters store only indexes from 0 to 5.
    if (nIndex == paramLightType)
        return s_typeNames[m_nType];
    return ItemCommonSerializer::GetParameterString(nIndex);
}

// Type names are compared exactly, case included. A null or unknown name matches nothing and
// leaves the current type; "spot" selects index 4 and so kind 6.
void K3DSceneComposer::LightSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramLightType)
    {
        ItemCommonSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
    for (int i = 0; i < typeCount; ++i)
        if (pwszText != nullptr && std::wcscmp(pwszText, s_typeNames[i]) == 0)
        {
            m_nType = i;
            break;
        }
    UpdateKindWord();
    UpdateEffectiveColor();
}

bool K3DSceneComposer::LightSerializer::GetParameterOptions(int nIndex,
                                                            KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramLightType)
        return ItemCommonSerializer::GetParameterOptions(nIndex, options);
    // Names are appended in index order, so an option's place among those added equals its type
    // index.
    for (const wchar_t *pwszName : s_typeNames)
        options.Add(new KSystem::KString(pwszName));
    return true;
}

// Answers from the index and the current type alone, without asking the base class. The setters do
// not consult it, so a value set while disabled is kept and counts again when the type changes
// back.
bool K3DSceneComposer::LightSerializer::IsParameterEnabled(int nIndex)
{
    // These are common item parameters that a light does not offer; the remaining common ones
    // reach the final return and stay enabled.
    if ((nIndex >= 1 && nIndex <= 5) || (nIndex >= 7 && nIndex <= 11) || nIndex == 17)
        return false;
    const int t = m_nType;
    if (nIndex == paramBrightness)
        return t != 1;
    // Direction applies to "vector", "spot" and "fog"; attenuation below to "point" and "spot";
    // the two angles to "spot" alone; and the shadow-map run to "vector" alone.
    if (nIndex == paramDirection)
        return t == 2 || t == 4 || t == 5;
    if (nIndex == paramAttenuation)
        return t == 3 || t == 4;
    if (nIndex == paramAngle || nIndex == paramGradation)
        return t == 4;
    if (IsShadowMapParameter(nIndex))
        return t == 2;
    return true;
}

const wchar_t *K3DSceneComposer::LightSerializer::GetParameterGroupName(int nGroup)
{
    if (nGroup == 1)
        return L"光源設定";
    if (nGroup == 2)
        return L"シャドウマッピング設定";
    return ItemCommonSerializer::GetParameterGroupName(nGroup);
}

void K3DSceneComposer::LightSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

void K3DSceneComposer::LightSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    // Forwards to Update so that both entry points end in the same UpdateBoundItem call. Update
    // must not call back here, or the two would recurse without end.
    Update(pScene, (uint32_t)nUpdate);
}

} // namespace KovaraGL
