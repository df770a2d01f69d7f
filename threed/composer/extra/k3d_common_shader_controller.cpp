// The shader controllers' base (pass and render-class choice, the
// "target_class" parameter) and the standard shader.
#include "threed/composer/extra/k3d_common_shader_controller.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/scene/k3d_scene.h"

#include <cwchar>

// Decides for which scene passes and render classes a shader controller acts, and implements the
// standard shader on top of that. OnBeforeRender filters by shadow pass and target class and then
// calls Apply, where a derived shader changes the render context. The base also handles the
// optional "target_class" parameter, whose index is known only once a derived constructor has
// added it. The standard shader adds a shading type and writes it into the low byte of the
// context's shading flag.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCommonShaderController, KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DStandardShaderController, KovaraGL::K3DCommonShaderController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

// A string parameter offered as a list of words.
constexpr uint32_t kWordFlags = 0x0D;

const Desc kTargetClass = {L"target_class", SC::typeString, kWordFlags, L"対象クラス", nullptr, 0, 0.0, 1.0};
const Desc kShadingType = {L"shading_type", SC::typeString, kWordFlags, L"シェーディング", nullptr, 0, 0.0, 1.0};

// The shading bits of the three shading types.
const uint32_t kShadingBits[K3DStandardShaderController::shadingCount] = {0, 2, 4};

} // namespace

// Words are compared exactly as spelled here, "allways" included, so changing a spelling makes
// SetParameterString ignore the old word. The everyClass entry switches the class filter off.
const K3DCommonShaderController::TargetClass K3DCommonShaderController::s_targetClasses[targetClassCount] = {
    {L"allways", everyClass}, {L"backscape", 6},     {L"scape", 7},          {L"field", 8},
    {L"static_item1", 9},     {L"static_item2", 10}, {L"dynamic_item1", 11}, {L"dynamic_item2", 12},
    {L"dynamic_item3", 13},   {L"effect_item", 14},  {L"layered_space", 15}, {L"layered_item1", 16},
    {L"layered_item2", 17},   {L"effect1", 18},      {L"effect2", 19},
};

// An index of -1 means that the class parameter has not been added; until then string calls pass
// on to Controller and the shader applies to every class.
K3DCommonShaderController::K3DCommonShaderController(const wchar_t *pwszTypeWord)
    : Controller(pwszTypeWord), m_bSkipShadowPass(1), m_nTargetClassIndex(-1), m_nTargetClass(everyClass)
{
    m_nFlags |= flagBeforeAfterRender;
}

K3DCommonShaderController::~K3DCommonShaderController() {}

void K3DCommonShaderController::AddTargetClassParameter()
{
    // The count before the addition is the index the new parameter gets, so this line must come
    // before AddParameter.
    m_nTargetClassIndex = GetParameterCount();
    AddParameter(kTargetClass);
}

const wchar_t *K3DCommonShaderController::GetParameterString(int nIndex)
{
    // The test for negative indices matters while m_nTargetClassIndex is still -1: without it, a
    // call with -1 would be taken for the class parameter.
    if (nIndex != m_nTargetClassIndex || nIndex < 0)
        return Controller::GetParameterString(nIndex);
    for (const TargetClass &entry : s_targetClasses)
        if (entry.nRenderClass == m_nTargetClass)
            return entry.pwszWord;
    return nullptr;
}

void K3DCommonShaderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != m_nTargetClassIndex || nIndex < 0)
    {
        Controller::SetParameterString(nIndex, pwszText);
        return;
    }
    // Null and unknown words leave the target class unchanged.
    if (pwszText == nullptr)
        return;
    for (const TargetClass &entry : s_targetClasses)
        if (std::wcscmp(entry.pwszWord, pwszText) == 0)
        {
            m_nTargetClass = entry.nRenderClass;
            return;
        }
}

bool K3DCommonShaderController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != m_nTargetClassIndex || nIndex < 0)
        return Controller::GetParameterOptions(nIndex, options);
    for (const TargetClass &entry : s_targetClasses)
        options.Add(new KSystem::KString(entry.pwszWord));
    return true;
}

// A null scene cannot be recognised as a shadow pass, so it goes on to the class test, and Apply
// may then receive a null scene. With "field" chosen, which is class 8, a call for class 8 applies
// the shader and one for class 9 does nothing.
void K3DCommonShaderController::OnBeforeRender(K3DScene *pScene, int32_t nRenderClass, SC::ItemSerializer *,
                                               K3DRenderContextInterface *pContext, uint32_t, uint32_t)
{
    if (m_bSkipShadowPass != 0 && pScene != nullptr && pScene->GetPassKind() == passShadow)
        return;
    if (m_nTargetClass == everyClass || m_nTargetClass == nRenderClass)
        Apply(pScene, nRenderClass, pContext);
}

// The standard shader ------------------------------------------------------------------

const wchar_t *const K3DStandardShaderController::s_shadingNames[shadingCount] = {L"no_shade", L"gouraud", L"phong"};

K3DStandardShaderController::K3DStandardShaderController()
    : K3DCommonShaderController(L"standard_shader"), m_nShadingType(shadingPhong)
{
    // The shading type has to be added first to match paramShadingType; the class parameter takes
    // whatever index follows.
    AddParameter(kShadingType);
    AddTargetClassParameter();
}

K3DStandardShaderController::~K3DStandardShaderController() {}

NSLObject *K3DStandardShaderController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DStandardShaderController);
}

// Indices other than the shading type go to the base, which sorts out the class parameter. An
// out-of-range type gives null instead of reading past the name table.
const wchar_t *K3DStandardShaderController::GetParameterString(int nIndex)
{
    if (nIndex != paramShadingType)
        return K3DCommonShaderController::GetParameterString(nIndex);
    return m_nShadingType >= 0 && m_nShadingType < shadingCount ? s_shadingNames[m_nShadingType] : nullptr;
}

void K3DStandardShaderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramShadingType)
    {
        K3DCommonShaderController::SetParameterString(nIndex, pwszText);
        return;
    }
    if (pwszText == nullptr)
        return;
    // The position of the name becomes the shading type, and Apply uses the same number to index
    // kShadingBits, so both tables must keep the same order.
    for (int32_t i = 0; i < shadingCount; ++i)
        if (std::wcscmp(s_shadingNames[i], pwszText) == 0)
        {
            m_nShadingType = i;
            return;
        }
}

bool K3DStandardShaderController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramShadingType)
        return K3DCommonShaderController::GetParameterOptions(nIndex, options);
    for (const wchar_t *pwszName : s_shadingNames)
        options.Add(new KSystem::KString(pwszName));
    return true;
}

const wchar_t *K3DStandardShaderController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"標準シェーダー" : nullptr;
}

void K3DStandardShaderController::Apply(K3DScene *, int32_t, K3DRenderContextInterface *pContext)
{
    // The range test protects the kShadingBits lookup below.
    if (pContext == nullptr || m_nShadingType < 0 || m_nShadingType >= shadingCount)
        return;
    K3DRenderBufferInterface *pBuffer = pContext;
    // Replaces the low eight bits and keeps the other 56. A flag of 0x1F3 becomes 0x102 for
    // gouraud and 0x104 for phong; no_shade leaves 0x100.
    const uint64_t nFlags = (pBuffer->GetShadingFlag() & ~(uint64_t)0xFF) | kShadingBits[m_nShadingType];
    // The setter takes the 64-bit flag as two words, the low one first.
    pBuffer->SetShadingFlag((uint32_t)nFlags, (uint32_t)(nFlags >> 32));
}

} // namespace KovaraGL
