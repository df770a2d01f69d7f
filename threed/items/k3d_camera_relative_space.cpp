// The camera-relative space and controller: content kept around the viewer.
#include "threed/items/k3d_camera_relative_space.h"

#include "threed/composer/k3d_composition.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <cwchar>

// Keeps content around the viewer in two separate ways. The space inverts the view transform of a
// camera it refers to by name and writes the result, with its own local offset, as its local
// transform before each base update. The controller uses the scene's current camera instead and
// moves an item's position along the chosen axes, either continuously or in whole steps of a unit.
// The space stores the camera's name beside the reference, so the camera can be looked up again
// when the composition is attached.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCameraRelativeSpace, KovaraGL::K3DSceneComposer::SpaceSerializer)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCameraRelativeController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const Desc kSpaceParameters[] = {
    {L"reference_camera", K3DSceneComposer::typeString, 4, L"参照カメラ", nullptr, 0, 0.0, 0.0},
    {L"modified_camera_space", K3DSceneComposer::typeBool, 1, L"補正後カメラ空間", nullptr, 0, 0.0, 0.0},
};

const Desc kControllerParameters[] = {
    {L"position", K3DSceneComposer::typeVector, 2, L"基準座標", nullptr, 0, 0.0, 1.0},
    {L"move_unit", K3DSceneComposer::typeVector, 0, L"移動単位",
     L"カメラ座標に従って、基準座標 + 移動単位 * N（整数）となる座標がアイテムに適用されます。\n0.0 "
     L"の場合には 基準座標 + カメラ座標 が適用されます。",
     0, 0.0, 1.0},
    {L"relative_x", K3DSceneComposer::typeBool, 1, L"ｘ座標追従", nullptr, 0, 0.0, 1.0},
    {L"relative_y", K3DSceneComposer::typeBool, 1, L"ｙ座標追従", nullptr, 0, 0.0, 1.0},
    {L"relative_z", K3DSceneComposer::typeBool, 1, L"ｚ座標追従", nullptr, 0, 0.0, 1.0},
};

// Returns a reference so that Advance can write through it as well as read; an index other than 0
// or 1 means z.
double &Component(K3DVector &v, int i)
{
    return i == 0 ? v.x : (i == 1 ? v.y : v.z);
}

} // namespace

// Chains to the base's table, and the row count is taken from the array, so it follows when a row
// is added.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DCameraRelativeSpace::s_relativeTable = {
    &SpaceSerializer::s_spaceTable, (uint32_t)(sizeof(kSpaceParameters) / sizeof(kSpaceParameters[0])),
    kSpaceParameters};

// Space ---------------------------------------------------------------------------------------

K3DCameraRelativeSpace::K3DCameraRelativeSpace()
    : SpaceSerializer(L"rel_camera_space", &s_relativeTable), m_bCorrected(false)
{
    // The transform is the camera's alone, not combined with the parent's.
    ModifyFlags(K3DSceneSpace::flagDetached, 0);
}

K3DCameraRelativeSpace::~K3DCameraRelativeSpace()
{
    m_refCamera.ReleaseReference();
    m_strCameraName.FreeString();
}

NSLObject *K3DCameraRelativeSpace::CreateObject()
{
    return static_cast<KGLObject *>(new K3DCameraRelativeSpace);
}

K3DSceneCamera *K3DCameraRelativeSpace::GetReferenceCamera()
{
    return KSystem::TypedCast<K3DSceneCamera>(m_refCamera.GetReference());
}

// Null has several causes: no composition, an empty name, no item of that name in scope, or an
// item that is not a camera.
K3DSceneCamera *K3DCameraRelativeSpace::FindCamera(const wchar_t *pwszName)
{
    K3DSceneComposer::Composition *pComposition = GetComposition();
    if (pComposition == nullptr || pwszName == nullptr || pwszName[0] == 0)
        return nullptr;
    ItemSerializer *pItem = pComposition->FindItemInScope(pwszName);
    return pItem != nullptr ? static_cast<K3DSceneCamera *>(pItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass))
                            : nullptr;
}

// The name is stored even when the camera is null. AttachControllers depends on this to find a
// camera that could not be found when the name was set.
void K3DCameraRelativeSpace::SetReferenceCamera(K3DSceneCamera *pCamera, const wchar_t *pwszName, bool fCorrected)
{
    m_refCamera.SetReference(KSystem::TypedCast<KSystem::KObject>(pCamera));
    m_strCameraName = pwszName != nullptr ? pwszName : L"";
    m_bCorrected = fCorrected;
}

void K3DCameraRelativeSpace::GetCameraTransform(K3DMatrix &matRotation, K3DVector &vPoint, K3DSceneCamera *pCamera)
{
    if (m_bCorrected)
        K3DSceneCamera::GetViewMatrix(matRotation, vPoint, pCamera);
    else
        K3DSceneCamera::GetViewMatrixOf(matRotation, vPoint, pCamera);
}

void K3DCameraRelativeSpace::UpdateFromCamera()
{
    K3DSceneCamera *pCamera = GetReferenceCamera();
    // Without a camera the last local transform stays in place; it is not reset.
    if (pCamera == nullptr)
        return;
    K3DMatrix C;
    K3DVector vEye;
    GetCameraTransform(C, vEye, pCamera);
    K3DMatrix inverse;
    // The view transform leads from the scene to the camera, so its inverse is what places content
    // at the camera.
    inverse.InverseOf(C);
    K3DSceneSpaceInfo &record = *static_cast<K3DSceneSpaceInfo *>(static_cast<K3DSceneSpace *>(this));
    record.m_matLocal = inverse * m_matLocalOffset;
    K3DVector vOffset, vOrigin;
    inverse.TransformVector(vOffset, m_vLocalOffset);
    // The camera's point is turned by the inverse just like the offset, so both are taken in the
    // camera's axes before they are added. With an identity rotation, a point of (0, 5, 0) and an
    // offset of (0, 0, 10) give (0, 5, 10).
    inverse.TransformVector(vOrigin, vEye);
    record.m_vLocal = K3DVector(vOffset.x + vOrigin.x, vOffset.y + vOrigin.y, vOffset.z + vOrigin.z);
}

void K3DCameraRelativeSpace::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // Must come before the base's update, which would otherwise run with the camera transform of
    // the previous call.
    UpdateFromCamera();
    SpaceSerializer::Update(pScene, msElapsed);
}

uint32_t K3DCameraRelativeSpace::GetParameterFlags(int nIndex)
{
    const uint32_t nFlags = SpaceSerializer::GetParameterFlags(nIndex);
    if (nIndex == paramGlobalSpace || nIndex == paramCameraShift)
        return nFlags | Desc::flagNoXML;
    return nFlags;
}

bool K3DCameraRelativeSpace::GetParameterBool(int nIndex)
{
    if (nIndex == paramModifiedCameraSpace)
        return m_bCorrected;
    return SpaceSerializer::GetParameterBool(nIndex);
}

void K3DCameraRelativeSpace::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramModifiedCameraSpace)
        m_bCorrected = f;
    else
        SpaceSerializer::SetParameterBool(nIndex, f);
}

const wchar_t *K3DCameraRelativeSpace::GetParameterString(int nIndex)
{
    if (nIndex == paramReferenceCamera)
        return ComposerText(m_strCameraName);
    return SpaceSerializer::GetParameterString(nIndex);
}

void K3DCameraRelativeSpace::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramReferenceCamera)
    {
        SpaceSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
    const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
    // Setting the same name again changes nothing, neither the reference nor the corrected flag.
    if (wcscmp(pwszName, ComposerText(m_strCameraName)) == 0)
        return;
    SetReferenceCamera(FindCamera(pwszName), pwszName, false);
}

bool K3DCameraRelativeSpace::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramReferenceCamera)
        return SpaceSerializer::GetParameterOptions(nIndex, options);
    if (K3DSceneComposer::Composition *pComposition = GetComposition())
        pComposition->EnumerateItemNames(options, &K3DSceneCamera::m_RuntimeClass, nullptr);
    return true;
}

int K3DCameraRelativeSpace::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    const int nResult = SpaceSerializer::AttachControllers(pComposition, nMask);
    if ((nMask & attachBindCamera) != 0 && ComposerText(m_strCameraName)[0] != 0)
    {
        // SetReferenceCamera assigns to m_strCameraName, so it is given a copy of the name rather
        // than a pointer into the string it is about to replace.
        KSystem::KString strName = m_strCameraName;
        SetReferenceCamera(FindCamera(ComposerText(strName)), ComposerText(strName), false);
    }
    // A zero from the base becomes 2; any other result is passed on as it is.
    return nResult != 0 ? nResult : 2;
}

// Controller ----------------------------------------------------------------------------------

K3DCameraRelativeController::K3DCameraRelativeController() : Controller(L"rel_camera_controller")
{
    m_nFlags |= flagItemUpdate;
    m_bFollow[0] = m_bFollow[1] = m_bFollow[2] = true;
    for (const Desc &desc : kControllerParameters)
        AddParameter(desc);
}

K3DCameraRelativeController::~K3DCameraRelativeController() = default;

NSLObject *K3DCameraRelativeController::CreateObject()
{
    return new K3DCameraRelativeController();
}

void K3DCameraRelativeController::GetParameterVector(K3DVector &v, int nIndex)
{
    v = nIndex == paramPosition ? m_vBase : (nIndex == paramMoveUnit ? m_vMoveUnit : K3DVector());
}

bool K3DCameraRelativeController::GetParameterBool(int nIndex)
{
    // The three follow parameters are consecutive in x, y, z order, and their distance from the
    // first is the index into m_bFollow.
    return nIndex >= paramRelativeX && nIndex <= paramRelativeZ ? m_bFollow[nIndex - paramRelativeX] : false;
}

void K3DCameraRelativeController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramPosition)
        m_vBase = v;
    else if (nIndex == paramMoveUnit)
        m_vMoveUnit = v;
}

void K3DCameraRelativeController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex >= paramRelativeX && nIndex <= paramRelativeZ)
        m_bFollow[nIndex - paramRelativeX] = f;
}

// Works out the target position in global space and then converts it to the item's parent space,
// where the position parameter is kept. Only the position is written.
void K3DCameraRelativeController::Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t)
{
    K3DSceneComposer::CommonSerializer *pItem =
        pSerializer != nullptr ? static_cast<K3DSceneComposer::CommonSerializer *>(
                                     pSerializer->DynamicCast(&K3DSceneComposer::CommonSerializer::m_RuntimeClass))
                               : nullptr;
    K3DSceneItem *pCamera = pScene != nullptr ? pScene->GetCurrentCamera() : nullptr;
    if (pItem == nullptr || pCamera == nullptr || !(m_bFollow[0] || m_bFollow[1] || m_bFollow[2]))
        return;
    K3DMatrix m;
    K3DVector vCamera, vItem;
    pCamera->GetGlobalTransform(m, vCamera);
    // The matrix from both calls is unused; only the positions count. Starting from the item's own
    // global position leaves the axes that do not follow where they are.
    pItem->GetGlobalTransform(m, vItem);
    for (int i = 0; i < 3; ++i)
    {
        if (!m_bFollow[i])
            continue;
        // With a unit of 10 and a base of 3, a camera at 27 gives floor(2.7) * 10 + 3 = 23, and
        // one at -4 gives -10 + 3 = -7. Rounding down rather than towards zero keeps the steps
        // equally wide on both sides of the origin. A unit within 1e-7 of zero would make the
        // division useless, so the item then follows continuously at base plus camera, here 30.
        const double u = Component(m_vMoveUnit, i);
        const double b = Component(m_vBase, i);
        const double c = Component(vCamera, i);
        Component(vItem, i) = std::fabs(u) > 1e-7 ? std::floor(c / u) * u + b : b + c;
    }
    K3DMatrix matParent;
    K3DVector vParent;
    pItem->GetBaseTransform(matParent, vParent);
    K3DMatrix inverse;
    inverse.InverseOf(matParent);
    K3DVector vLocal;
    // All three components go through the inverse, because under a rotated parent one global axis
    // can touch each local one. With an unrotated parent at x = 5, a target of 23 becomes a local
    // 18.
    inverse.TransformVector(vLocal, K3DVector(vItem.x - vParent.x, vItem.y - vParent.y, vItem.z - vParent.z));
    pItem->SetParameterVector(K3DSceneComposer::CommonSerializer::paramPosition, vLocal);
}

} // namespace KovaraGL
