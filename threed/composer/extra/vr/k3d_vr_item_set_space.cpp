// The VR item set: two controller models in the camera's tracking frame.
#include "threed/composer/extra/vr/k3d_vr_item_set_space.h"

#include "threed/composer/extra/vr/k3d_camera_hmd_position.h"
#include "threed/items/k3d_dynamic_camera.h"
#include "threed/math/k3d_matrix.h"
#include "threed/scene/k3d_scene_camera.h"
#include "win32/kovara/ksys_synchronism.h"

// Holds two controller models in a space that follows the camera's tracking frame, not the
// viewer's head. Producer, pointer, beam, button and panel settings are passed on to model or hand
// controller 0 or 1, or to both hands. SetReferenceCamera puts a relation controller on a dynamic
// camera to tie it to this space, and GetCameraTransform works out the frame from the view saved
// before the head pose. The models own the hand controllers, so the pointers in m_pHands hold only
// while the models keep them.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DVRItemSetSpace, KovaraGL::K3DCameraRelativeSpace)

namespace KovaraGL {

K3DVRItemSetSpace::K3DVRItemSetSpace() : m_pProducer(nullptr), m_pHands{nullptr, nullptr}
{
    for (int i = 0; i < 2; ++i)
    {
        m_pHands[i] = new K3DVRHandController();
        // The model owns its controller from here on.
        m_models[i].AddController(m_pHands[i]);
        // The item list receives the address of a member, which is why the destructor has to take
        // both models out again.
        AddItem(&m_models[i]);
    }
}

K3DVRItemSetSpace::~K3DVRItemSetSpace()
{
    // The relation controller stays in the camera's controller list after this space is gone, so
    // its pointer back to the space is cleared first.
    if (K3DCameraRelationController *pRelation = GetRelationController())
        pRelation->SetRelativeSpace(nullptr, L"");
    m_refRelation.ReleaseReference();
    // The models are members: out of the item list before they go.
    for (int i = 0; i < 2; ++i)
        RemoveItem(&m_models[i]);
}

NSLObject *K3DVRItemSetSpace::CreateObject()
{
    return static_cast<KGLObject *>(new K3DVRItemSetSpace);
}

void K3DVRItemSetSpace::SetVRSource(KGLVRViewProducer *pProducer)
{
    // The lock spans the whole change, so a thread holding the same lock finds the space, both
    // models and both hands on one producer. Index i serves as device and as controller number.
    LockScene(-1);
    m_pProducer = pProducer;
    for (uint32_t i = 0; i < 2; ++i)
    {
        m_models[i].SetControllerSource(pProducer, i, i);
        m_pHands[i]->SetControllerSource(pProducer, i, i);
    }
    UnlockScene();
}

uint32_t K3DVRItemSetSpace::SetControllerVisible(uint32_t nIndex, bool bVisible)
{
    if (nIndex > 1)
        return nIndex;
    // The first argument holds the bits to set and the second the bits to clear, so one call
    // covers both directions and leaves the other flags alone.
    return m_models[nIndex].ModifyFlags(bVisible ? (uint32_t)K3DSceneItem::flagDrawn : 0u,
                                        bVisible ? 0u : (uint32_t)K3DSceneItem::flagDrawn);
}

bool K3DVRItemSetSpace::IsControllerVisible(uint32_t nIndex)
{
    // The index test comes first and guards the array access. The qualified name calls
    // K3DSceneItem's own GetFlags, whatever a derived class declares.
    return nIndex <= 1 && (m_models[nIndex].K3DSceneItem::GetFlags() & K3DSceneItem::flagDrawn) != 0;
}

int K3DVRItemSetSpace::SetPointerSettings(uint32_t nIndex, const K3DVRHandController::PointerSettings &settings)
{
    if (nIndex > 1)
        return resultBadIndex;
    m_pHands[nIndex]->SetPointerSettings(settings);
    return 0;
}

int K3DVRItemSetSpace::GetPointerSettings(uint32_t nIndex, K3DVRHandController::PointerSettings &settings)
{
    if (nIndex > 1)
        return resultBadIndex;
    settings = m_pHands[nIndex]->GetPointerSettings();
    return 0;
}

int K3DVRItemSetSpace::SetPointerEnabled(uint32_t nIndex, bool bEnabled)
{
    if (nIndex > 1)
        return resultBadIndex;
    m_pHands[nIndex]->SetPointerEnabled(bEnabled);
    // The arrow is loaded on every enabling call; disabling leaves the cursor image as it is.
    if (bEnabled)
        m_pHands[nIndex]->UseSystemCursor();
    return 0;
}

bool K3DVRItemSetSpace::IsPointerEnabled(uint32_t nIndex)
{
    return nIndex <= 1 && m_pHands[nIndex]->IsPointerEnabled();
}

uint32_t K3DVRItemSetSpace::SetBeamParams(uint32_t nIndex, const K3DVRControllerModelSerializer::BeamParams &params)
{
    // A bad index comes back as itself here, so index 5 answers 5, where SetBeamVisible would
    // answer resultBadIndex, 3.
    if (nIndex > 1)
        return nIndex;
    m_models[nIndex].SetBeamParams(params);
    return 0;
}

bool K3DVRItemSetSpace::IsBeamVisible(uint32_t nIndex)
{
    return nIndex <= 1 && m_models[nIndex].IsBeamVisible();
}

int K3DVRItemSetSpace::SetBeamVisible(uint32_t nIndex, bool bVisible)
{
    if (nIndex > 1)
        return resultBadIndex;
    m_models[nIndex].SetBeamVisible(bVisible);
    return 0;
}

int K3DVRItemSetSpace::SetButtonMapping(uint32_t nIndex, uint32_t nBit, const KGLVirtualInput::InputEvent &event)
{
    if (nIndex > 1)
        return resultBadIndex;
    m_pHands[nIndex]->SetButtonMapping(nBit, event);
    return 0;
}

int K3DVRItemSetSpace::GetButtonMapping(uint32_t nIndex, uint32_t nBit, KGLVirtualInput::InputEvent &event)
{
    if (nIndex > 1)
        return resultBadIndex;
    // The hand's own answer is passed on, so a caller sees 0 for a mapping found, 1 for none and 3
    // for a bad index.
    return m_pHands[nIndex]->GetButtonMapping(nBit, event);
}

int K3DVRItemSetSpace::RemoveButtonMapping(uint32_t nIndex, uint32_t nBit)
{
    if (nIndex > 1)
        return resultBadIndex;
    return m_pHands[nIndex]->RemoveButtonMapping(nBit);
}

void K3DVRItemSetSpace::SetVirtualInput(KGLVirtualInput *pInput)
{
    for (K3DVRHandController *pHand : m_pHands)
        pHand->SetVirtualInput(pInput);
}

void K3DVRItemSetSpace::SetPanelCamera(K3DSceneCamera *pCamera)
{
    for (K3DVRHandController *pHand : m_pHands)
        pHand->SetPanelCamera(pCamera);
}

void K3DVRItemSetSpace::SetPanel(const K3DVRHandController::PanelRecord &record)
{
    // Each hand keeps its own panel list, so a panel has to be set, removed or cleared in both to
    // stay the same for both pointers.
    for (K3DVRHandController *pHand : m_pHands)
        pHand->SetPanel(record);
}

void K3DVRItemSetSpace::RemovePanel(KGLSprite *pSprite)
{
    for (K3DVRHandController *pHand : m_pHands)
        pHand->RemovePanel(pSprite);
}

void K3DVRItemSetSpace::ClearPanels()
{
    for (K3DVRHandController *pHand : m_pHands)
        pHand->ClearPanels();
}

void K3DVRItemSetSpace::SetReferenceCamera(K3DSceneCamera *pCamera, const wchar_t *pwszName, bool fCorrected)
{
    K3DCameraRelativeSpace::SetReferenceCamera(pCamera, pwszName, fCorrected);
    if (K3DCameraRelationController *pOld = GetRelationController())
    {
        K3DSceneComposer::ItemSerializer *pOwner =
            KSystem::TypedCast<K3DSceneComposer::ItemSerializer>(pOld->GetOwner());
        // Without an owner the index becomes -1, and only the reference is dropped.
        const int index = pOwner != nullptr ? pOwner->IndexOfController(pOld) : -1;
        // Owner and index are read before this point, because the removal below may free the
        // controller.
        m_refRelation.ReleaseReference();
        if (index >= 0)
            pOwner->RemoveController(index);
    }
    m_refRelation.ReleaseReference();
    K3DDynamicCamera *pDynamic = KSystem::TypedCast<K3DDynamicCamera>(pCamera);
    if (pDynamic == nullptr)
        return;
    K3DCameraRelationController *pRelation = new K3DCameraRelationController();
    // The space is set before the controller joins the camera's list, so the camera does not hold
    // one that has no space yet.
    pRelation->SetRelativeSpace(this, L"");
    pDynamic->AddController(pRelation);
    m_refRelation.SetReference(pRelation);
}

void K3DVRItemSetSpace::GetCameraTransform(K3DMatrix &matRotation, K3DVector &vPoint, K3DSceneCamera *pCamera)
{
    K3DDynamicCamera *pDynamic = KSystem::TypedCast<K3DDynamicCamera>(pCamera);
    const int index =
        pDynamic != nullptr ? pDynamic->FindControllerOfClass(&K3DCameraHMDPosition::m_RuntimeClass, 0) : -1;
    K3DCameraHMDPosition *pHMD =
        index >= 0 ? KSystem::TypedCast<K3DCameraHMDPosition>(pDynamic->GetControllerAt(index)) : nullptr;
    // Without a head-mounted display's controller on a dynamic camera there is no saved view, and
    // the base class's rule applies.
    if (pHMD == nullptr)
    {
        K3DCameraRelativeSpace::GetCameraTransform(matRotation, vPoint, pCamera);
        return;
    }
    K3DMatrix B;
    K3DVector b;
    static_cast<K3DSceneItem *>(pDynamic)->GetBaseTransform(B, b);
    K3DVector e, t, u;
    // When no view has been saved, the camera's current eye, target and top stand in for it.
    if (!pHMD->GetSavedCamera(e, t, u))
    {
        e = pDynamic->GetEye();
        t = pDynamic->GetTarget();
        u = pDynamic->GetTop();
    }
    const uint32_t nFlags = pHMD->GetHMDFlags();
    if ((nFlags & K3DCameraHMDPosition::hmdEyeHeight) != 0)
    {
        const double h = m_pProducer == nullptr || m_pProducer->IsFloorLevel() ? 0.0 : pHMD->GetEyeHeight();
        // The target moves by the same amount as the eye, which keeps the pitch, and must be
        // computed while e.y still has its old value. With e.y 1.7, t.y 1.5 and h 1.2, t.y becomes
        // 1.0 and e.y 1.2, still 0.2 apart.
        t.y = t.y + h - e.y;
        e.y = h;
    }
    if ((nFlags & K3DCameraHMDPosition::hmdLevel) != 0)
    {
        // The top vector becomes exactly vertical but keeps its sign, so an upside-down camera
        // stays so; the target then takes the eye's height, which makes the view horizontal.
        u = u.y < 0 ? K3DVector(0, -1, 0) : K3DVector(0, 1, 0);
        t.y = e.y;
    }
    K3DVector t2, e2, u2;
    B.TransformVector(t2, t);
    B.TransformVector(e2, e);
    B.TransformVector(u2, u);
    // Target and eye are points and take the base translation; the top vector is a direction and
    // is only rotated.
    t2 = K3DVector(t2.x + b.x, t2.y + b.y, t2.z + b.z);
    e2 = K3DVector(e2.x + b.x, e2.y + b.y, e2.z + b.z);
    vPoint = matRotation.CameraAngleOf(t2, e2, u2);
}

} // namespace KovaraGL
