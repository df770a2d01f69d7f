// The "camera" item: eye, target and up through the scene camera's own
// operations, the field of view with its switch, and the listener's ears,
// hearing angle (kept as its cosine) and the volume behind.
#include "threed/composer/k3d_composer_camera.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"

#include <algorithm>
#include <cmath>

// Makes a scene camera that is its own serializer: the constructor binds the object to itself, so
// the composer's parameters read and write the camera directly, with no second copy to keep in
// step. Each typed getter and setter picks out the indexes the camera handles and passes the rest
// to ItemCommonSerializer. Index 0 belongs to the item rows but means the eye here; 19 to 26 are
// the camera's own rows. The scene's Update and the serializer's UpdateControllers meet in
// UpdateBoundItem.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSceneComposer::CameraSerializer, KovaraGL::K3DSceneCamera,
                              KovaraGL::K3DSceneComposer::ItemCommonSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const double kPi = 3.14159265358979323846;

// The rows follow the enum from paramTarget (19) to paramBackVolume (26), so a row moved or
// inserted here needs the same change there. For example camera_hfov, the third row, is 19 + 2 =
// 21.
const Desc kCameraParameters[] = {
    {L"camera_target", K3DSceneComposer::typeVector, 0x2, L"注視点", nullptr, 0, 0, 0},
    {L"camera_top", K3DSceneComposer::typeDirection, 0, L"上基底", nullptr, 0, 0, 0},
    {L"camera_hfov", K3DSceneComposer::typeReal, 0x40, L"水平視野角", L"カメラ水平視野角[deg]", 0, 0.0, 170.0},
    {L"force_camera_fov", K3DSceneComposer::typeBool, 0x1, L"視野角使用", nullptr, 0, 0, 0},
    {L"camera_left_ear", K3DSceneComposer::typeDirection, 0x1001, L"左耳向き", nullptr, 0, 0, 0},
    {L"camera_right_ear", K3DSceneComposer::typeDirection, 0x1001, L"右耳向き", nullptr, 0, 0, 0},
    {L"camera_ear_angle", K3DSceneComposer::typeReal, 0x1041, L"可聴角", L"可聴範囲角[deg]", 0, 0.0, 180.0},
    {L"camera_back_volume", K3DSceneComposer::typeReal, 0x1041, L"背後音量", L"範囲外音量", 0, 0.0, 1.0},
};

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSceneComposer::CameraSerializer::s_cameraTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kCameraParameters) / sizeof(kCameraParameters[0])),
    kCameraParameters};

K3DSceneComposer::CameraSerializer::CameraSerializer() : ItemCommonSerializer(L"camera", &s_cameraTable)
{
    BindItem(this);
}

K3DSceneComposer::CameraSerializer::~CameraSerializer()
{
    // The serializer part goes first (its controllers may still look at the
    // camera), the camera after it.
    m_controllers.RemoveAll();
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    // Unbinding comes last but still inside this body, while both bases are whole. After it the
    // serializer base is destroyed before the camera base, since bases go in reverse order of
    // declaration.
    BindItem(nullptr);
}

NSLObject *K3DSceneComposer::CameraSerializer::CreateObject()
{
    return static_cast<K3DSceneCamera *>(new CameraSerializer);
}

void K3DSceneComposer::CameraSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramPosition:
        v = GetEye();
        return;
    case paramTarget:
        v = GetTarget();
        return;
    case paramTop:
        v = GetTop();
        return;
    case paramLeftEar:
        v = GetLeftEar();
        return;
    case paramRightEar:
        v = GetRightEar();
        return;
    default:
        ItemCommonSerializer::GetParameterVector(v, nIndex);
    }
}

void K3DSceneComposer::CameraSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    switch (nIndex)
    {
    case paramPosition:
        SetEye(v);
        return;
    case paramTarget:
        SetTarget(v);
        return;
    case paramTop:
        SetTop(v);
        return;
    case paramLeftEar:
        // SetEars takes both directions at once, so the other ear is handed back with its present
        // value.
        SetEars(v, GetRightEar());
        return;
    case paramRightEar:
        SetEars(GetLeftEar(), v);
        return;
    default:
        ItemCommonSerializer::SetParameterVector(nIndex, v);
    }
}

double K3DSceneComposer::CameraSerializer::GetParameterReal(int nIndex)
{
    if (nIndex == paramFieldOfView)
        return GetFieldOfView();
    // The threshold is a cosine, so 0.5 reads as 60 degrees. The clamp keeps a value slightly past
    // 1 or -1 from turning acos into NaN.
    if (nIndex == paramEarAngle)
        return std::acos(std::clamp(GetEarThreshold(), -1.0, 1.0)) * 180.0 / kPi;
    if (nIndex == paramBackVolume)
        return GetBackVolume();
    return ItemCommonSerializer::GetParameterReal(nIndex);
}

// An ear angle of 60 is stored as 0.5 and one of 180 as -1. Angles belong in 0 to 180, where
// cosine and arccosine undo each other; 270 would read back as 90.
void K3DSceneComposer::CameraSerializer::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramFieldOfView)
        SetFieldOfView(r);
    else if (nIndex == paramEarAngle)
        SetEarThreshold(std::cos(r * kPi / 180.0));
    else if (nIndex == paramBackVolume)
        SetBackVolume(r);
    else
        ItemCommonSerializer::SetParameterReal(nIndex, r);
}

bool K3DSceneComposer::CameraSerializer::GetParameterBool(int nIndex)
{
    if (nIndex == paramForceFov)
        return (GetCameraFlags() & flagForceFov) != 0;
    return ItemCommonSerializer::GetParameterBool(nIndex);
}

void K3DSceneComposer::CameraSerializer::SetParameterBool(int nIndex, bool f)
{
    // Changes the one bit and writes the other camera flags back as they were.
    if (nIndex == paramForceFov)
        SetCameraFlags(f ? (GetCameraFlags() | flagForceFov) : (GetCameraFlags() & ~(uint32_t)flagForceFov));
    else
        ItemCommonSerializer::SetParameterBool(nIndex, f);
}

bool K3DSceneComposer::CameraSerializer::IsParameterEnabled(int nIndex)
{
    // Item rows 1 to 11 and 13 to 17 are off for a camera. The range starts at 18, one before the
    // camera's own rows, so that item row stays on too.
    return nIndex == 0 || nIndex == 12 || (nIndex >= 18 && nIndex <= paramBackVolume);
}

const wchar_t *K3DSceneComposer::CameraSerializer::GetParameterGroupName(int nGroup)
{
    if (nGroup == 0)
        return L"カメラ設定";
    if (nGroup == 1)
        return L"音声カメラ設定";
    return nullptr;
}

void K3DSceneComposer::CameraSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // UpdateControllers also arrives here through Update, so UpdateBoundItem must not call it on
    // this object, or the two would loop.
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

void K3DSceneComposer::CameraSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    Update(pScene, (uint32_t)nUpdate);
}

} // namespace KovaraGL
