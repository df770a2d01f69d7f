// The beam renderer: its parameters and gradient, the profile along the
// track, the lightning slices and growth, and the band and tube builds.
#include "threed/procedural/k3d_bullet_render_controller.h"

#include "base/nsl_scoped_lock.h"
#include "codec/kcl_randomizer.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/procedural/k3d_bullet_colour_words.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_scene.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

// Draws each flying bullet's track as a camera-facing band or a round tube in the dynamic buffer
// of a mesh-buffer item, either as the plain track or as jagged lightning bolts. The update calls
// grow the bolts, which stay attached to their bullet between frames; the render call then turns
// track or bolt points into target-space points, widths and alphas held in scratch arrays and
// hands them to the mesh shaper. OnBeginUpdate has to run before OnUpdate and OnRenderScene,
// because it picks the range of bolt slots both of them use. DrawBeams likewise fills the target
// transform, the view direction and the shape parameters before a bullet is drawn. The editable
// parameters are a fixed table followed by four entries per gradient stop, so the parameter list
// changes length with the gradient.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBulletRenderController, KovaraGL::K3DBulletItemInterface::BulletController)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DBulletRenderController::ThunderInstance, NSLObject)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DBulletItemInterface::Bullet Bullet;
typedef K3DBulletRenderController Self;

// The fixed part of the parameter list. The gradient's parameters are appended behind it, so an
// index of paramFixedCount or more belongs to a gradient stop and not to this table.
const Desc kBeamParameters[Self::paramFixedCount] = {
    {L"render_target", K3DSceneComposer::typeCommand, 0x4, L"描画ターゲット", L"描画ターゲットメッシュを指定します", 0,
     0.0, 1.0},
    {L"shape_type", K3DSceneComposer::typeCommand, 0x15, L"形状種別", L"描画形状を指定します", 0, 0.0, 1.0},
    {L"u_scale", K3DSceneComposer::typeReal, 0, L"Ｕスケール", L"テクスチャマップｘ座標スケール（ビームを1.0とする）",
     0, 0.0, 1.0},
    {L"v_scale", K3DSceneComposer::typeReal, 0, L"Ｖスケール", L"テクスチャマップｙ座標スケール（空間距離比）", 0, 0.0,
     1.0},
    {L"v_speed", K3DSceneComposer::typeReal, 0, L"Ｖスクロール速度", L"テクスチャマップｙ座標スクロール速度", 0, 0.0,
     1.0},
    {L"z_bias", K3DSceneComposer::typeReal, 0, L"ｚバイアス", nullptr, 0, 0.0, 1.0},
    {L"top_cap", K3DSceneComposer::typeBool, 0, L"先端半球", L"先端に半球を付加する", 0, 0.0, 1.0},
    {L"tail_cap", K3DSceneComposer::typeBool, 0, L"末端半球", L"末端に半球を付加する", 0, 0.0, 1.0},
    {L"h_division", K3DSceneComposer::typeInteger, 0, L"周囲分割数", L"円柱水平方向の分割数", 0, 0.0, 1.0},
    {L"cap_division", K3DSceneComposer::typeInteger, 0, L"半球分割数", L"半球の垂直方向の分割数", 0, 0.0, 1.0},
    {L"top_alpha", K3DSceneComposer::typeReal, 0, L"先端不透明度", L"ビーム先端の不透明度", 0, 0.0, 1.0},
    {L"tail_alpha", K3DSceneComposer::typeReal, 0, L"末端不透明度", L"ビーム末端の不透明度", 0, 0.0, 1.0},
    {L"top_thickness", K3DSceneComposer::typeReal, 0, L"ビーム先端太さ", L"ビーム先端の太さを指定します", 0, 0.0, 1.0},
    {L"head_thickness", K3DSceneComposer::typeReal, 0, L"ビーム頭太さ", L"ビームの頭位置の太さを指定します", 0, 0.0,
     1.0},
    {L"head_index", K3DSceneComposer::typeInteger, 0, L"ビーム頭位置",
     L"ビームの頭位置のインデックス（軌跡頂点）を指定します", 0, 0.0, 1.0},
    {L"tail_thickness", K3DSceneComposer::typeReal, 0, L"テイル太さ", L"ビームテイルの付け根位置の太さを指定します", 0,
     0.0, 1.0},
    {L"tail_index", K3DSceneComposer::typeInteger, 0, L"テイル位置",
     L"ビームテイルの開始位置のインデックス（軌跡頂点）を指定します", 0, 0.0, 1.0},
    {L"end_thickness", K3DSceneComposer::typeReal, 0, L"末端太さ", L"ビームテイルの末端位置の太さを指定します", 0, 0.0,
     1.0},
    {L"end_index", K3DSceneComposer::typeInteger, 0, L"ビーム最大長", L"ビームの最大長（軌跡頂点数）を指定します", 0,
     0.0, 1.0},
    {L"thunder_count", K3DSceneComposer::typeInteger, 0x1000, L"雷本数", L"稲妻効果で描画するビーム本数を指定します", 0,
     0.0, 1.0},
    {L"thunder_joint_amp", K3DSceneComposer::typeReal, 0x1000, L"雷ブレ幅", L"稲妻効果によるジグザグ振幅を指定します",
     0, 0.0, 1.0},
    {L"thunder_joint", K3DSceneComposer::typeReal, 0x1000, L"雷節長", L"最小のジグザグの節分割長を指定します", 0, 0.0,
     1.0},
    {L"thunder_wave_amp", K3DSceneComposer::typeReal, 0x1000, L"雷振幅", L"稲妻効果による振幅を指定します", 0, 0.0,
     1.0},
    {L"thunder_wave_len", K3DSceneComposer::typeReal, 0x1000, L"雷波長", L"より長いジグザグの効果の波長を指定します", 0,
     0.0, 1.0},
    {L"base_color_alpha", K3DSceneComposer::typeReal, 0x2041, L"不透明度", nullptr, 0, 0.0, 1.0},
    {L"base_color_mul", K3DSceneComposer::typeColor, 0x2001, L"色乗算", nullptr, 0, 0.0, 1.0},
    {L"base_color_add", K3DSceneComposer::typeColor, 0x2001, L"色加算", nullptr, 0, 0.0, 1.0},
    {L"color_division", K3DSceneComposer::typeInteger, 0x2011, L"色指定分割数", nullptr, 0, 0.0, 1.0},
};

// The four gradient families: name and label formats, type and flags.
struct GradientFamily
{
    // A swprintf format whose single %d receives the number of the gradient stop.
    const wchar_t *pwszName;
    const wchar_t *pwszLabel;
    int32_t nType;
    uint32_t nFlags;
};

// The order here is the order of the four parameters within one stop, and the getters and setters
// rely on it: index paramFixedCount + 4 * k + f is family f of stop k. With paramFixedCount + 6, k
// is 1 and f is 2, the multiply colour of stop 1. Level and alpha (f 0 and 1) go through the real
// accessors, the two colours (f 2 and 3) through the vector accessors.
const GradientFamily kGradientFamilies[4] = {
    {L"color_level%d", L"分割位置[%d]", K3DSceneComposer::typeReal, 0x2041},
    {L"color_alpha%d", L"不透明度[%d]", K3DSceneComposer::typeReal, 0x2041},
    {L"color_mul%d", L"色乗算[%d]", K3DSceneComposer::typeColor, 0x2001},
    {L"color_add%d", L"色加算[%d]", K3DSceneComposer::typeColor, 0x2001},
};

// Indexed by the group number in GetParameterGroupName, which repeats the count 3 in its range
// check; a new group needs both changed.
const wchar_t *const kGroupNames[3] = {L"形状設定", L"雷設定", L"ビーム色設定"};

// Multiply and add word of each default stop. The top byte of the multiply word is full for the
// first three stops and zero at the last, while the add word falls to zero along the way.
const Color3D kDefaultGradient[4] = {
    Color3D(0xFFFFFFFFu, 0x00FFFFFFu),
    Color3D(0xFFFFFFFFu, 0x0000FFFFu),
    Color3D(0xFFFFFFFFu, 0x000000FFu),
    Color3D(0x00FFFFFFu, 0x00000000u),
};
// Position of each stop in kDefaultGradient, in rising order; the two tables are read with the
// same index and must keep the same length.
const float kDefaultLevels[4] = {0.0f, 0.25f, 0.5f, 1.0f};

// Used for the end opacities, which ComputeProfile blends with 1 and scales to at most 256; the
// limit to 0 … 1 keeps its results in that range.
double Clamp01(double r)
{
    return r < 0 ? 0.0 : (r > 1 ? 1.0 : r);
}

// Rounds halves up, so 42.67 gives 43 and 42.5 also gives 43. Anything that is not above zero, NaN
// included, gives 0, so no negative value is converted to an unsigned word.
uint32_t RoundAlpha(double v)
{
    const double r = std::floor(v + 0.5);
    return r > 0 ? (uint32_t)r : 0u;
}

} // namespace

// These texts are what the shape parameter reads and writes, and their position is the shape's
// number; changing a text would make stored values stop matching.
const wchar_t *const K3DBulletRenderController::s_shapeNames[shapeCount] = {L"band", L"tube"};

K3DBulletRenderController::ThunderInstance::~ThunderInstance() = default;

// The defaults give a beam that starts at width 0, is widest at track point 1, narrows to 0.8 at
// point 4 and runs out at point 10, with full opacity at the tip and none at the end. Lightning is
// off, since the bolt count is 0.
K3DBulletRenderController::K3DBulletRenderController()
    : BulletController(L"beam_renderer"), m_shapeType(shapeBand), m_uScale(1.0), m_vScale(1.0), m_vSpeed(0.0),
      m_zBias(0.0), m_topAlpha(1.0), m_tailAlpha(0.0), m_topThickness(0.0), m_headThickness(1.0), m_tailThickness(0.8),
      m_endThickness(0.0), m_topIndex(0), m_headIndex(1), m_tailIndex(4), m_endIndex(10), m_thunderBase(0),
      m_thunderCount(0), m_thunderJointAmp(0.5), m_thunderJoint(0.5), m_thunderWaveAmp(1.0), m_thunderWaveLen(5.0),
      m_topCap(1), m_tailCap(1), m_hDivision(16), m_capDivision(4), m_baseColorMul(0xFFFFFFFFu),
      m_baseColorAdd(0x00808080u), m_randomWord(0), m_bandParam(), m_tubeParam(), m_targetMatrix(1, 1, 1),
      m_viewMatrix(1, 1, 1), m_viewDirection(0, 0, 1)
{
    // The seed word of the lightning bolts differs from run to run; tests
    // and replays set it.
    KovaraCL::KCLRandomizer random;
    random.Randomize();
    m_randomWord = random.GetState();
    for (const Desc &desc : kBeamParameters)
        AddParameter(desc);
    // Comes after the fixed parameters are added, because it cuts the list back to paramFixedCount
    // and appends the gradient's entries from there.
    SetColorDivision(4);
    // The length test covers a SetColorDivision that could not get its arrays; then no default
    // stop is written.
    for (uint32_t k = 0; k < 4 && k < m_colors.GetLength(); ++k)
    {
        // Replaces the zero words SetColorDivision gives to new stops.
        m_colors.GetBuffer()[k] = kDefaultGradient[k];
        m_levels.GetBuffer()[k] = kDefaultLevels[k];
    }
}

K3DBulletRenderController::~K3DBulletRenderController() = default;

// The cast goes through Controller, so the returned NSLObject pointer is the one that belongs to
// that base.
NSLObject *K3DBulletRenderController::CreateObject()
{
    return static_cast<K3DSceneComposer::Controller *>(new K3DBulletRenderController);
}

// Null when the owner is not a composition item, or when that item has no composition; callers
// have to test for it.
K3DSceneComposer::Composition *K3DBulletRenderController::GetOwnerComposition() const
{
    K3DSceneComposer::ItemSerializer *pItem = KSystem::TypedCast<K3DSceneComposer::ItemSerializer>(GetOwner());
    return pItem != nullptr ? pItem->GetComposition() : nullptr;
}

// Returns the text for slot i, making it on first use and keeping it in the array, so later
// changes of the stop count reuse it. Slots run as 4 * k + f: slot 13 is family 1 of stop 3, and i
// / 4 puts the 3 into the text, giving "color_alpha3". Null means the text could not be stored.
const wchar_t *K3DBulletRenderController::GradientText(KSystem::KObjectArray<KSystem::KString> &texts, uint32_t i,
                                                       const wchar_t *pwszFormat)
{
    if (i >= texts.GetLength() || texts.GetAt(i) == nullptr)
    {
        wchar_t wszText[64];
        std::swprintf(wszText, sizeof(wszText) / sizeof(wszText[0]), pwszFormat, (int)(i / 4));
        KSystem::KString *pText = new KSystem::KString(wszText);
        if (texts.SetAt(i, pText) != 0)
        {
            // The array did not take the string, so it is still owned here.
            delete pText;
            return nullptr;
        }
    }
    return texts.GetAt(i)->GetTerminatedText();
}

// Changes the number of gradient stops and rebuilds their parameters. Stops below both the old and
// the new count keep their values; from 4 to 2, stops 0 and 1 stay and the others are dropped. A
// count outside 0 … maxColorDivision changes nothing.
void K3DBulletRenderController::SetColorDivision(int32_t n)
{
    if (n < 0 || n > (int32_t)maxColorDivision)
        return;
    const uint32_t nOld = m_colors.GetLength();
    if (m_colors.Resize((uint32_t)n) != 0 || m_levels.Resize((uint32_t)n) != 0)
    {
        // Colours and levels are read with one index and one count, so if either array cannot be
        // resized both go back to the old length and the parameter list is left as it was.
        m_colors.Resize(nOld);
        m_levels.Resize(nOld);
        return;
    }
    for (uint32_t k = nOld; k < (uint32_t)n; ++k)
    {
        m_colors.GetBuffer()[k] = Color3D(0, 0);
        m_levels.GetBuffer()[k] = 0.0f;
    }
    // All gradient entries are removed and appended anew, stop by stop, so that the index
    // arithmetic of the accessors holds for any count.
    TruncateParameters(paramFixedCount);
    for (uint32_t k = 0; k < (uint32_t)n; ++k)
        for (uint32_t f = 0; f < 4; ++f)
        {
            const GradientFamily &family = kGradientFamilies[f];
            const wchar_t *pwszName = GradientText(m_gradientNames, 4 * k + f, family.pwszName);
            const wchar_t *pwszLabel = GradientText(m_gradientLabels, 4 * k + f, family.pwszLabel);
            // Stops with the list short: the parameters appended so far remain in order, and the
            // colour and level arrays already have their new length.
            if (pwszName == nullptr || pwszLabel == nullptr)
                return;
            AppendParameter(Desc{pwszName, family.nType, family.nFlags, pwszLabel, nullptr, 0, 0.0, 1.0});
        }
}

// An index that is not a colour, or a stop beyond the current count, yields the zero vector set
// first.
void K3DBulletRenderController::GetParameterVector(K3DVector &v, int nIndex)
{
    v = K3DVector(0, 0, 0);
    if (nIndex == paramBaseColorMul)
        v = k3dBulletColourVector(m_baseColorMul);
    else if (nIndex == paramBaseColorAdd)
        v = k3dBulletColourVector(m_baseColorAdd);
    else if (nIndex >= paramFixedCount)
    {
        const uint32_t k = (uint32_t)(nIndex - paramFixedCount) / 4, f = (uint32_t)(nIndex - paramFixedCount) % 4;
        if (k < m_colors.GetLength() && f == 2)
            v = k3dBulletColourVector(m_colors.GetBuffer()[k].rgbMul);
        else if (k < m_colors.GetLength() && f == 3)
            v = k3dBulletColourVector(m_colors.GetBuffer()[k].rgbAdd);
    }
}

void K3DBulletRenderController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramBaseColorMul)
        m_baseColorMul = k3dBulletWithColour(m_baseColorMul, v);
    else if (nIndex == paramBaseColorAdd)
        m_baseColorAdd = k3dBulletWithColour(m_baseColorAdd, v) & 0x00FFFFFFu;
    else if (nIndex >= paramFixedCount)
    {
        const uint32_t k = (uint32_t)(nIndex - paramFixedCount) / 4, f = (uint32_t)(nIndex - paramFixedCount) % 4;
        // An index may outlive its stop after the count was lowered; the write is dropped.
        if (k >= m_colors.GetLength())
            return;
        Color3D &entry = m_colors.GetBuffer()[k];
        if (f == 2)
            entry.rgbMul = k3dBulletWithColour(entry.rgbMul, v);
        else if (f == 3)
            entry.rgbAdd = k3dBulletWithColour(entry.rgbAdd, v) & 0x00FFFFFFu;
    }
}

double K3DBulletRenderController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramUScale:
        return m_uScale;
    case paramVScale:
        return m_vScale;
    case paramVSpeed:
        return m_vSpeed;
    case paramZBias:
        return m_zBias;
    case paramTopAlpha:
        return m_topAlpha;
    case paramTailAlpha:
        return m_tailAlpha;
    case paramTopThickness:
        return m_topThickness;
    case paramHeadThickness:
        return m_headThickness;
    case paramTailThickness:
        return m_tailThickness;
    case paramEndThickness:
        return m_endThickness;
    case paramThunderJointAmp:
        return m_thunderJointAmp;
    case paramThunderJoint:
        return m_thunderJoint;
    case paramThunderWaveAmp:
        return m_thunderWaveAmp;
    case paramThunderWaveLen:
        return m_thunderWaveLen;
    case paramBaseColorAlpha:
        // Opacity has no field of its own; it is read from the multiply word, here and for the
        // gradient stops.
        return k3dBulletAlphaOf(m_baseColorMul);
    default:
        break;
    }
    if (nIndex >= paramFixedCount)
    {
        const uint32_t k = (uint32_t)(nIndex - paramFixedCount) / 4, f = (uint32_t)(nIndex - paramFixedCount) % 4;
        if (k < m_colors.GetLength() && f == 0)
            return m_levels.GetBuffer()[k];
        if (k < m_colors.GetLength() && f == 1)
            return k3dBulletAlphaOf(m_colors.GetBuffer()[k].rgbMul);
    }
    return 0.0;
}

// Only the two end opacities are limited here; sizes, speeds and scales are stored as given,
// negative ones included. Indices that are not real parameters are ignored.
void K3DBulletRenderController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramUScale:
        m_uScale = r;
        return;
    case paramVScale:
        m_vScale = r;
        return;
    case paramVSpeed:
        m_vSpeed = r;
        return;
    case paramZBias:
        m_zBias = r;
        return;
    case paramTopAlpha:
        m_topAlpha = Clamp01(r);
        return;
    case paramTailAlpha:
        m_tailAlpha = Clamp01(r);
        return;
    case paramTopThickness:
        m_topThickness = r;
        return;
    case paramHeadThickness:
        m_headThickness = r;
        return;
    case paramTailThickness:
        m_tailThickness = r;
        return;
    case paramEndThickness:
        m_endThickness = r;
        return;
    case paramThunderJointAmp:
        m_thunderJointAmp = r;
        return;
    case paramThunderJoint:
        m_thunderJoint = r;
        return;
    case paramThunderWaveAmp:
        m_thunderWaveAmp = r;
        return;
    case paramThunderWaveLen:
        m_thunderWaveLen = r;
        return;
    case paramBaseColorAlpha:
        m_baseColorMul = k3dBulletWithAlpha(m_baseColorMul, r);
        return;
    default:
        break;
    }
    if (nIndex >= paramFixedCount)
    {
        const uint32_t k = (uint32_t)(nIndex - paramFixedCount) / 4, f = (uint32_t)(nIndex - paramFixedCount) % 4;
        // Levels are kept as float for the shaper, so a value read back can differ from the double
        // that was set.
        if (k < m_colors.GetLength() && f == 0)
            m_levels.GetBuffer()[k] = (float)r;
        else if (k < m_colors.GetLength() && f == 1)
            m_colors.GetBuffer()[k].rgbMul = k3dBulletWithAlpha(m_colors.GetBuffer()[k].rgbMul, r);
    }
}

int32_t K3DBulletRenderController::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramHDivision:
        return m_hDivision;
    case paramCapDivision:
        return m_capDivision;
    case paramHeadIndex:
        return (int32_t)m_headIndex;
    case paramTailIndex:
        return (int32_t)m_tailIndex;
    case paramEndIndex:
        return (int32_t)m_endIndex;
    case paramThunderCount:
        return (int32_t)m_thunderCount;
    case paramColorDivision:
        return (int32_t)m_colors.GetLength();
    default:
        return 0;
    }
}

// Negative input is stored as 0 for the divisions, the profile indices and the bolt count. The
// profile indices are not ordered here, because they may arrive in any order; ComputeProfile
// orders them when it uses them.
void K3DBulletRenderController::SetParameterInteger(int nIndex, int32_t n)
{
    // Document values: nothing signed reaches the shaper's unsigned counts
    // and no index wraps into a huge position.
    const uint32_t u = n > 0 ? (uint32_t)n : 0u;
    switch (nIndex)
    {
    case paramHDivision:
        m_hDivision = (int32_t)u;
        break;
    case paramCapDivision:
        m_capDivision = (int32_t)u;
        break;
    case paramHeadIndex:
        m_headIndex = u;
        break;
    case paramTailIndex:
        m_tailIndex = u;
        break;
    case paramEndIndex:
        m_endIndex = u;
        break;
    case paramThunderCount:
        // The bolt count sets how many slots this controller takes in each bullet's shared list,
        // so it is capped at the source.
        m_thunderCount = std::min(u, (uint32_t)maxThunderCount);
        break;
    case paramColorDivision:
        // Tests n and not u: a negative count is passed on and refused, leaving the gradient
        // alone, whereas u would be 0 and empty it. An unchanged count skips the rebuild of the
        // parameter list.
        if (n < 0 || (uint32_t)n != m_colors.GetLength())
            SetColorDivision(n);
        break;
    default:
        break;
    }
}

bool K3DBulletRenderController::GetParameterBool(int nIndex)
{
    if (nIndex == paramTopCap)
        return m_topCap != 0;
    if (nIndex == paramTailCap)
        return m_tailCap != 0;
    return false;
}

void K3DBulletRenderController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramTopCap)
        m_topCap = f ? 1 : 0;
    else if (nIndex == paramTailCap)
        m_tailCap = f ? 1 : 0;
}

// Gives an empty text, not null, for a string parameter without a value, since SetParameterString
// compares against the result with wcscmp. Null is left for indices that are not string
// parameters.
const wchar_t *K3DBulletRenderController::GetParameterString(int nIndex)
{
    if (nIndex == paramRenderTarget)
    {
        const wchar_t *pwsz = m_renderTargetName.GetTerminatedText();
        return pwsz != nullptr ? pwsz : L"";
    }
    if (nIndex == paramShapeType)
        return m_shapeType >= 0 && m_shapeType < shapeCount ? s_shapeNames[m_shapeType] : L"";
    return nullptr;
}

void K3DBulletRenderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramRenderTarget)
    {
        const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
        // The target is looked up again only when the name really changes; a null text counts as
        // the empty name, which clears the target.
        if (std::wcscmp(pwszName, GetParameterString(paramRenderTarget)) != 0)
        {
            m_renderTargetName = pwszName;
            ResolveRenderTarget();
        }
    }
    else if (nIndex == paramShapeType && pwszText != nullptr)
    {
        // A text that matches no shape leaves the current one in place.
        for (int32_t i = 0; i < shapeCount; ++i)
            if (std::wcscmp(s_shapeNames[i], pwszText) == 0)
                m_shapeType = i;
    }
}

bool K3DBulletRenderController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramRenderTarget)
    {
        // Without a composition the list stays as passed in, but the result is still true, as the
        // parameter does have options.
        if (K3DSceneComposer::Composition *pComposition = GetOwnerComposition())
            pComposition->EnumerateItemNames(options, &K3DMeshBufferItemSerializer::m_RuntimeClass, nullptr);
        return true;
    }
    if (nIndex == paramShapeType)
    {
        for (int32_t i = 0; i < shapeCount; ++i)
            options.Add(new KSystem::KString(s_shapeNames[i]));
        return true;
    }
    return false;
}

// Turns off what the chosen shape does not use: the band takes its colours from the gradient and
// has no ring or cap divisions, the tube takes the base colour and no depth bias. Since the
// gradient's parameters follow paramColorDivision, one comparison covers them for any number of
// stops.
bool K3DBulletRenderController::IsParameterEnabled(int nIndex)
{
    if (m_shapeType == shapeBand)
    {
        if (nIndex == paramHDivision || nIndex == paramCapDivision || nIndex == paramBaseColorAlpha ||
            nIndex == paramBaseColorMul || nIndex == paramBaseColorAdd)
            return false;
    }
    else if (nIndex == paramZBias || nIndex >= paramColorDivision)
        // The tube's caps use the cap division, so it stays enabled (and in
        // the document) for the tube.
        return false;
    return BulletController::IsParameterEnabled(nIndex);
}

const wchar_t *K3DBulletRenderController::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 3 ? kGroupNames[nGroup] : nullptr;
}

// Looks the target up by name. An empty name clears it and counts as success. With no composition
// given, the owner's is used; with none there either, the result is false and the present
// reference stays. A name that is not found does clear the reference, and gives false.
bool K3DBulletRenderController::ResolveRenderTarget(K3DSceneComposer::Composition *pComposition)
{
    if (m_renderTargetName.GetLength() == 0)
    {
        m_renderTarget.SetReference(nullptr);
        return true;
    }
    if (pComposition == nullptr)
        pComposition = GetOwnerComposition();
    if (pComposition == nullptr)
        return false;
    K3DSceneComposer::ItemSerializer *pItem = pComposition->FindItemInScope(m_renderTargetName.GetTerminatedText());
    m_renderTarget.SetReference(pItem);
    return pItem != nullptr;
}

// The base class goes first and its result bits are kept. Bit 0x2 of the mask asks for the target
// lookup, and the same bit in the result reports that it failed. If the object passed is not a
// composition, the cast gives null and the lookup falls back to the owner's.
uint32_t K3DBulletRenderController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                      uint32_t nMask)
{
    uint32_t nResult = BulletController::AttachComposition(pComposition, pSerializer, nMask);
    if ((nMask & 0x2) != 0 && !ResolveRenderTarget(KSystem::TypedCast<K3DSceneComposer::Composition>(pComposition)))
        nResult |= 0x2;
    return nResult;
}

// Width and alpha at distance x behind the tip, counted in track points; nScale is the alpha of a
// fully opaque point. With the default shape and nScale 256, x = 7 lies halfway from point 4 to
// point 10: u is 0.5, the width 0.4 and the alpha 128. The width is not yet multiplied by the
// bullet's size.
void K3DBulletRenderController::ComputeProfile(uint32_t nScale, double x, float &rWidth, uint32_t &nAlpha) const
{
    // The indices in order, each clamped to the one after it, so that no
    // segment runs backwards.
    const uint32_t e3 = m_endIndex, e2 = std::min(m_tailIndex, e3), e1 = std::min(m_headIndex, e2);
    const double scale = (double)nScale;
    auto lerp = [x](double s, double e, double ws, double we, double &u) {
        // A segment without length takes its end values.
        u = e > s ? (x - s) / (e - s) : 1.0;
        return ws + (we - ws) * u;
    };
    double u = 0;
    if (x <= (double)e1)
    {
        rWidth = (float)lerp((double)m_topIndex, e1, m_topThickness, m_headThickness, u);
        // Rises from the tip's opacity at u = 0 to full at u = 1; a tip opacity of 0.5 gives 0.75
        // halfway.
        nAlpha = RoundAlpha(((1 - m_topAlpha) * u + m_topAlpha) * scale);
    }
    else if (x <= (double)e2)
    {
        rWidth = (float)lerp(e1, e2, m_headThickness, m_tailThickness, u);
        // Between head and tail only the width changes.
        nAlpha = nScale;
    }
    else if (x <= (double)e3)
    {
        rWidth = (float)lerp(e2, e3, m_tailThickness, m_endThickness, u);
        // Falls from full at u = 0 to the tail's opacity at u = 1.
        nAlpha = RoundAlpha((1 - (1 - m_tailAlpha) * u) * scale);
    }
    else
    {
        // Past the end index the beam has no width. Bolts reach this branch, as their point count
        // is not cut at the end index the way a plain track's is.
        rWidth = 0.0f;
        nAlpha = nScale;
    }
}

// All beam renderers of one bullet item share a single ThunderInstance per bullet, found by its
// class, so each needs its own range of slots. The base is the sum of the bolt counts of the
// renderers listed before this one: with counts 3 and 2, the first uses slots 0 to 2 and the
// second 3 and 4.
void K3DBulletRenderController::OnBeginUpdate(K3DBulletItemInterface *pInterface, float, Bullet *const *, uint32_t)
{
    if (m_thunderCount == 0 || pInterface == nullptr)
        return;
    m_thunderBase = 0;
    // Taken as a BulletListener pointer so that the comparison below is between pointers to the
    // same base.
    const BulletListener *pSelf = this;
    for (uint32_t i = 0; i < pInterface->GetListenerCount(); ++i)
    {
        BulletListener *pListener = pInterface->GetListener(i);
        if (pListener == pSelf)
            break;
        if (K3DBulletRenderController *pOther = dynamic_cast<K3DBulletRenderController *>(pListener))
            m_thunderBase += pOther->m_thunderCount;
    }
}

// Grows this controller's bolts on each moved bullet. With no bolts configured there is nothing to
// keep, as the plain beam is drawn straight from the track.
void K3DBulletRenderController::OnUpdate(K3DBulletItemInterface *pInterface, float dt, Bullet *const *ppBullets,
                                         uint32_t nCount)
{
    if (m_thunderCount == 0 || pInterface == nullptr)
        return;
    for (uint32_t b = 0; b < nCount; ++b)
    {
        Bullet *pBullet = ppBullets[b];
        if (pBullet == nullptr)
            continue;
        // Comes before the flags, size, position and track are read, so that the bolts follow the
        // bullet as it stands after this step.
        pInterface->AdvanceBullet(dt, pBullet);
        if ((pBullet->m_flags & K3DBulletItemInterface::stateMoved) == 0)
            continue;
        ThunderInstance *pInstance =
            static_cast<ThunderInstance *>(pInterface->FindAttachment(pBullet, &ThunderInstance::m_RuntimeClass));
        if (pInstance == nullptr)
        {
            // Tested before allocating: a bullet with a full attachment list simply goes without
            // bolts from this controller.
            if (pBullet->m_attachCount >= K3DBulletItemInterface::maxAttachments)
                continue;
            pInstance = new ThunderInstance;
            if (!pInterface->AttachObject(pBullet, pInstance))
            {
                // The bullet did not take the instance, so it is still owned here.
                delete pInstance;
                continue;
            }
        }
        // The four lightning lengths are relative to the bullet: a joint length of 0.5 on a bullet
        // of size 2 becomes 1.0.
        const double size = pBullet->m_size;
        const K3DMeshShaper::ThunderParam param{m_thunderJointAmp * size, m_thunderJoint * size,
                                                m_thunderWaveAmp * size, m_thunderWaveLen * size};
        const K3DVector *track = pBullet->Track();
        // The track holds one position more than this count, from the newest at index 0 to the
        // oldest at index c, so track[c] is valid.
        const uint32_t c = pBullet->m_trackCount;
        for (uint32_t j = 0; j < m_thunderCount; ++j)
        {
            const uint32_t i = m_thunderBase + j;
            // A slot may lie past the list's length or be empty, for a new instance or after the
            // bolt count was raised; both cases create the bolt below.
            K3DMeshShaper::ThunderContext *pContext = i < pInstance->GetLength() ? pInstance->GetAt(i) : nullptr;
            if (pContext == nullptr)
            {
                pContext = new K3DMeshShaper::ThunderContext;
                if (pInstance->SetAt(i, pContext) != 0)
                {
                    delete pContext;
                    // Leaves the remaining bolts of this bullet for a later update; the other
                    // bullets still get their turn.
                    break;
                }
            }
            if ((pBullet->m_flags & K3DBulletItemInterface::stateReaimed) != 0)
            {
                // A straight beam is rebuilt from its head backwards.
                if (c >= 1)
                    pContext->Build(&m_randomWord, param, c + 1, track);
                continue;
            }
            if ((pBullet->m_flags & K3DBulletItemInterface::stateTrackDropped) != 0)
                pContext->ConsumeUpTo(pInstance);
            if (pContext->m_nInputCount == 0)
            {
                // A new bolt starts at the oldest track position and then gets the current one, so
                // it has a first segment at once. Later updates add just the current position,
                // which is why the bolt keeps its earlier zigzags instead of changing shape every
                // frame.
                pContext->Begin(&m_randomWord, track[c], param);
                if (c >= 1)
                    pContext->AddPoint(&m_randomWord, pBullet->m_position, param);
            }
            else
                pContext->AddPoint(&m_randomWord, pBullet->m_position, param);
        }
    }
}

// Applies the target matrix first and the offset second, both as stored by DrawBeams for the
// current call.
K3DFloatVector4 K3DBulletRenderController::ToTarget(double x, double y, double z) const
{
    K3DVector r;
    m_targetMatrix.TransformVector(r, K3DVector(x, y, z));
    return K3DFloatVector4(r.x + m_targetOffset.x, r.y + m_targetOffset.y, r.z + m_targetOffset.z, 0.0);
}

// Makes room for n points, widths and alphas together, since each point is written with its width
// and alpha at the same index. False means that nothing may be written.
bool K3DBulletRenderController::ReserveScratch(uint32_t n)
{
    // Keeps the byte size of the point array within a signed 32-bit value; the other arrays have
    // smaller elements.
    if (n > 0x7FFFFFFFu / sizeof(K3DFloatVector4))
        return false;
    return m_points.EnsureLength(n) != nullptr && m_widths.EnsureLength(n) != nullptr &&
           m_alphas.EnsureLength(n) != nullptr;
}

void K3DBulletRenderController::OnRenderScene(K3DScene *pScene, K3DBulletItemInterface *pInterface,
                                              Bullet *const *ppBullets, uint32_t nCount)
{
    K3DMeshBufferItemSerializer *pTarget = KSystem::TypedCast<K3DMeshBufferItemSerializer>(GetRenderTarget());
    if (nCount == 0 || pTarget == nullptr || pInterface == nullptr)
        return;
    // Taken before the buffer is fetched and held until the last beam is in it, so that the whole
    // set is added under the target's lock.
    NSLScopedLock<KSystem::KCriticalSection> lock(pTarget->GetItemLock());
    K3DVertexBuffer *pBuffer = pTarget->GetDynamicBuffer();
    if (pBuffer == nullptr)
        return;
    // Global space into the target's.
    K3DMatrix matrix(1, 1, 1);
    K3DVector offset;
    pTarget->RelativeTransform(matrix, offset, nullptr);
    DrawBeams(pBuffer, pScene, matrix, offset, pInterface, ppBullets, nCount);
}

// Sets up what is common to all beams of the call, then draws bullet by bullet. A null scene is
// allowed and gives an identity view, so the band then faces along (0, 0, 1).
void K3DBulletRenderController::DrawBeams(K3DVertexBufferInterface *pBuffer, K3DScene *pScene,
                                          const K3DMatrix &targetMatrix, const K3DVector &targetOffset,
                                          K3DBulletItemInterface *pInterface, Bullet *const *ppBullets, uint32_t nCount)
{
    if (pBuffer == nullptr || pInterface == nullptr || nCount == 0)
        return;
    // Paired with the pop at the end; a return added between the two would leave the buffer's
    // transformation stack unbalanced.
    pBuffer->PushTransformation();
    const Color3D plain(0xFFFFFFFFu, 0);
    // The points are already brought into the target's space by ToTarget, so the buffer must not
    // transform or tint them a second time.
    pBuffer->SetMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), &plain, 0);
    m_targetMatrix = targetMatrix;
    m_targetOffset = targetOffset;
    const K3DMatrix view = pScene != nullptr ? pScene->GetViewInverse() : K3DMatrix(1, 1, 1);
    m_viewMatrix = K3DFloatMatrix(1, 1, 1);
    float *pView = &m_viewMatrix.m00;
    const double *pSource = &view.m00;
    // The source is read as packed rows of three doubles, the destination has rows of four floats.
    // Element (1, 2) therefore moves from position 5 to position 6, and the fourth column keeps
    // its identity value.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            pView[4 * r + c] = (float)pSource[3 * r + c];
    // The third column of the inverse view matrix; the band build uses it to turn its faces to the
    // viewer.
    m_viewDirection = K3DFloatVector(m_viewMatrix.m02, m_viewMatrix.m12, m_viewMatrix.m22);
    if (m_shapeType == shapeBand)
    {
        m_bandParam.nFlags = 0;
        m_bandParam.rUScale = (float)m_uScale;
        m_bandParam.rVScale = (float)m_vScale;
        m_bandParam.rVOffset = 0.0f;
        m_bandParam.rZBias = (float)m_zBias;
        // Pointers into the controller's own arrays, taken anew for each draw because
        // SetColorDivision can resize those arrays in between.
        m_bandParam.pColors = m_colors.GetBuffer();
        m_bandParam.nColors = m_colors.GetLength();
        m_bandParam.pLevels = m_levels.GetBuffer();
    }
    else
    {
        m_tubeParam.nFlags = (m_topCap != 0 ? K3DMeshShaper::CappedTubeParam::capFirst : 0u) |
                             (m_tailCap != 0 ? K3DMeshShaper::CappedTubeParam::capLast : 0u);
        m_tubeParam.rRadius = 1.0f;
        m_tubeParam.nRingDivisions = (uint32_t)std::max(m_hDivision, 0);
        m_tubeParam.nCapDivisions = (uint32_t)std::max(m_capDivision, 0);
        m_tubeParam.rUScale = (float)m_uScale;
        m_tubeParam.rVScale = (float)m_vScale;
        m_tubeParam.rUOffset = 0.0f;
        m_tubeParam.rVOffset = 0.0f;
        // The larger of the two end widths, in texture units: ends of 0.5 and 0.2 with a V scale
        // of 2 give 1.0.
        m_tubeParam.rCapVLength = (float)(std::max(m_topThickness, m_endThickness) * m_vScale);
        m_tubeParam.nColorMultiply = m_baseColorMul;
        m_tubeParam.nColorAdd = m_baseColorAdd;
    }
    for (uint32_t b = 0; b < nCount; ++b)
        if (ppBullets[b] != nullptr)
            DrawBullet(pBuffer, pInterface, ppBullets[b]);
    pBuffer->PopTransformation();
}

// Draws one bullet, as its plain track or as its bolts. A bullet that has not moved has a single
// position and is skipped.
void K3DBulletRenderController::DrawBullet(K3DVertexBufferInterface *pBuffer, K3DBulletItemInterface *pInterface,
                                           Bullet *pBullet)
{
    if (pBullet->m_trackCount == 0)
        return;
    uint32_t nScale = 256;
    if ((pBullet->m_flags & K3DBulletItemInterface::stateEnding) != 0)
    {
        const double t = pBullet->m_stateTime, f = pInterface->GetBulletFadeout();
        // Also covers a fade time of zero, so the division below never has a zero divisor.
        if (t >= f)
            return;
        // Fades the whole beam while the bullet is ending: at 0.5 of a fade time of 2 the scale is
        // 192 of 256. ComputeProfile multiplies the profile's own alphas by it.
        nScale = (uint32_t)((1 - t / f) * 256);
    }
    const float size = pBullet->m_size;
    if (m_thunderCount == 0)
    {
        // The sum is made in 64 bits so that the largest count cannot wrap to 0. The end index
        // limits the number of points: a track count of 20 with an end index of 10 draws points 0
        // to 9.
        const uint32_t n = (uint32_t)std::min<uint64_t>((uint64_t)pBullet->m_trackCount + 1, m_endIndex);
        if (n == 0 || !ReserveScratch(n))
            return;
        const K3DVector *track = pBullet->Track();
        for (uint32_t i = 0; i < n; ++i)
        {
            m_points.GetBuffer()[i] = ToTarget(track[i].x, track[i].y, track[i].z);
            ComputeProfile(nScale, (double)i, m_widths.GetBuffer()[i], m_alphas.GetBuffer()[i]);
            m_widths.GetBuffer()[i] *= size;
        }
        BuildBeamMesh(pBuffer, m_points.GetBuffer(), n, pBullet->m_age);
        return;
    }
    ThunderInstance *pInstance =
        static_cast<ThunderInstance *>(pInterface->FindAttachment(pBullet, &ThunderInstance::m_RuntimeClass));
    // No instance exists until OnUpdate has handled a moved bullet with lightning on.
    if (pInstance == nullptr)
        return;
    for (uint32_t j = 0; j < m_thunderCount; ++j)
    {
        const uint32_t i = m_thunderBase + j;
        const K3DMeshShaper::ThunderContext *pContext = i < pInstance->GetLength() ? pInstance->GetAt(i) : nullptr;
        if (pContext == nullptr)
            continue;
        // Each point needs its parameter, so only indices present in both arrays are used. A bolt
        // of fewer than two points is passed over without stopping the others.
        const uint32_t c = std::min(pContext->m_arrayPoint.GetLength(), pContext->m_arrayParam.GetLength());
        if (c <= 1 || !ReserveScratch(c))
            continue;
        // The parameters count inputs from the bolt's start, whereas the profile counts back from
        // the tip. After 6 inputs, a point with parameter 4.5 is drawn as distance 1.5.
        const double d = pContext->m_nInputCount;
        for (uint32_t v = 0; v < c; ++v)
        {
            // The bolt's points are in the bullet item's space, as the
            // plain track is: into the target's space the same way.
            const K3DFloatVector4 &q = pContext->m_arrayPoint.GetBuffer()[v];
            m_points.GetBuffer()[v] = ToTarget(q.x, q.y, q.z);
            ComputeProfile(nScale, d - pContext->m_arrayParam.GetBuffer()[v], m_widths.GetBuffer()[v],
                           m_alphas.GetBuffer()[v]);
            m_widths.GetBuffer()[v] *= size;
        }
        BuildBeamMesh(pBuffer, m_points.GetBuffer(), c, pBullet->m_age);
    }
}

// Hands the points and the scratch widths and alphas, which must already be filled for the same n,
// to the shaper for the chosen shape.
void K3DBulletRenderController::BuildBeamMesh(K3DVertexBufferInterface *pBuffer, const K3DFloatVector4 *pPoints,
                                              uint32_t n, float rAge)
{
    // A failed build (nothing to draw, or the buffer refusing the
    // reservation) ends this beam only.
    if (m_shapeType == shapeBand)
    {
        // Set per beam, since each bullet scrolls by its own age: speed 0.5 at age 3 shifts the
        // texture by 1.5.
        m_bandParam.rVOffset = (float)(m_vSpeed * rAge);
        K3DMeshShaper::BuildBand(pBuffer, m_viewDirection, m_bandParam, n, pPoints, m_widths.GetBuffer(),
                                 m_alphas.GetBuffer());
        return;
    }
    K3DFloatVector reference(1, 0, 0);
    // The tube has no facing, so its rings are oriented from the path itself; the X axis set above
    // is the starting value.
    K3DMeshShaper::GetPathReferenceAxis(n, reference, pPoints);
    m_tubeParam.rVOffset = (float)(m_vSpeed * rAge);
    // A tube needs two points to have a length and at least two ring divisions; a division
    // parameter of 0 or 1 draws nothing.
    if (n <= 1 || m_tubeParam.nRingDivisions < 2)
        return;
    // The shaper takes the alphas as signed words; every value here is
    // 0 … 256.
    K3DMeshShaper::BuildCappedTube(pBuffer, m_tubeParam, reference, n, pPoints, m_widths.GetBuffer(),
                                   reinterpret_cast<const int32_t *>(m_alphas.GetBuffer()));
}

} // namespace KovaraGL
