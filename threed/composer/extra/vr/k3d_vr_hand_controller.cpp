// The VR hand controller: grip pose, pointer ray, cursor and buttons.
#include "threed/composer/extra/vr/k3d_vr_hand_controller.h"

#include "common/kovaraglx/render/kglx3d_scene_plane.h"
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_cursor.h"
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"
#include "threed/composer/extra/vr/k3d_vr_global_mutex.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/math/k3d_matrix.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <new>

// Carries one hand controller's pose, pointer and buttons into the scene on each Advance call.
// Advance copies the button words and the grip pose, puts the grip on the item, then lets Point
// cast a ray at the scene's sprites and the registered panels. The nearer hit becomes the hovered
// sprite, which gets the cursor and the mouse calls; clicks it does not handle go to the virtual
// input. MappedButtons sends its own events whether or not the pointer is on. The panel list is
// guarded by the global mutex, the mappings by m_csMappings.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DVRHandController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

// Reaches the cursor sprite's loader of the system's standard arrow.
struct SystemArrow : KGLSpriteCursor
{
    using KGLSpriteCursor::LoadStandardArrow;
};

// Bit 37 is bit 5 of word 1. A number of 64 or more reads as not pressed, so a button setting out
// of range cannot index past the two words.
bool IsBitSet(const uint32_t words[2], uint32_t nBit)
{
    return nBit < 64 && (words[nBit >> 5] & (1u << (nBit & 31))) != 0;
}

K3DVector Add(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

} // namespace

K3DVRHandController::K3DVRHandController()
    : Controller(L"vr_hand_controller"), m_pInput(nullptr), m_pProducer(nullptr), m_nDevice(0),
      m_nController(0), m_buttons{0, 0}, m_bPointerEnabled(0), m_pPanelCamera(nullptr)
{
    // The array never grows past its reserve, so filling a slot cannot
    // fail for memory.
    m_mappings.reserve(buttonMappingCount);
    // Kept out of the parent's child hit test and drawn over the parent's
    // other children.
    m_cursor.ModifyFlags(0x41, 0x10);
    m_cursor.ChangePriority((int32_t)0x80000001u);
}

K3DVRHandController::~K3DVRHandController()
{
    m_refHovered.ReleaseReference();
}

NSLObject *K3DVRHandController::CreateObject()
{
    return new K3DVRHandController();
}

// The button words are kept, so the next Advance compares the new source with the old one: a
// button held on the old and not on the new counts as released.
void K3DVRHandController::SetControllerSource(KGLVRViewProducer *pProducer, uint32_t nDevice, uint32_t nController)
{
    m_pProducer = pProducer;
    m_nDevice = nDevice;
    m_nController = nController;
}

void K3DVRHandController::SetCursorImage(KGLImageObject *pImage)
{
    m_cursor.AttachImage(pImage, nullptr);
}

void K3DVRHandController::UseSystemCursor()
{
    if (m_cursorImage.CreateFromIcon(SystemArrow::LoadStandardArrow(), 0) == 0)
        m_cursor.AttachImage(&m_cursorImage, nullptr);
}

int K3DVRHandController::SetButtonMapping(uint32_t nBit, const KGLVirtualInput::InputEvent &event)
{
    // This limit also keeps the resize below within the capacity reserved by the constructor.
    if (nBit >= buttonMappingCount)
        return 1;
    KSystem::KCriticalSectionLock lock(&m_csMappings);
    if (m_mappings.size() <= nBit)
        m_mappings.resize(nBit + 1);
    // A copy that cannot be had leaves the place empty.
    m_mappings[nBit].reset(new (std::nothrow) KGLVirtualInput::InputEvent(event));
    // Zero even when the copy could not be made; GetButtonMapping then returns 1 for this bit.
    return 0;
}

int K3DVRHandController::GetButtonMapping(uint32_t nBit, KGLVirtualInput::InputEvent &event)
{
    KSystem::KCriticalSectionLock lock(&m_csMappings);
    if (nBit >= m_mappings.size() || m_mappings[nBit] == nullptr)
        return 1;
    event = *m_mappings[nBit];
    return 0;
}

int K3DVRHandController::RemoveButtonMapping(uint32_t nBit)
{
    if (nBit >= buttonMappingCount)
        return 1;
    KSystem::KCriticalSectionLock lock(&m_csMappings);
    // The array is not shortened, since a place's index is its button bit. A bit past the end has
    // no mapping and counts as removed.
    if (nBit < m_mappings.size())
        m_mappings[nBit].reset();
    return 0;
}

void K3DVRHandController::SetPanel(const PanelRecord &record)
{
    K3DVRGlobalMutexHold hold;
    const int index = FindPanel(record.pSprite);
    // Replacing in place keeps the panel's position in the list, which decides between panels at
    // equal distance in PickPanels.
    if (index >= 0)
        m_panels[(size_t)index] = record;
    else
        m_panels.push_back(record);
}

void K3DVRHandController::RemovePanel(KGLSprite *pSprite)
{
    K3DVRGlobalMutexHold hold;
    const int index = FindPanel(pSprite);
    if (index >= 0)
        m_panels.erase(m_panels.begin() + index);
}

void K3DVRHandController::ClearPanels()
{
    K3DVRGlobalMutexHold hold;
    m_panels.clear();
}

int K3DVRHandController::FindPanel(KGLSprite *pSprite) const
{
    for (size_t i = 0; i < m_panels.size(); ++i)
        if (m_panels[i].pSprite == pSprite)
            return (int)i;
    return -1;
}

int K3DVRHandController::MakePanelRecord(KGLVRViewProducer *pProducer, PanelRecord &record, KGLSprite *pSprite,
                                         const float vDepth[3], const float origin[2], const float scale[2])
{
    if (pProducer == nullptr)
        return 1;
    float xCenter = 0, yCenter = 0, zScreen = 0, pixelAspect = 0;
    pProducer->GetEyeProjection(0, xCenter, yCenter, zScreen, pixelAspect);
    // A screen distance of 0 (or below, or not a number) gives no finite
    // scale: such a plane would be hit by every ray at distance 0.
    if (!(zScreen > 0.0f))
        return 1;
    const double depth = vDepth[2];
    // s is the size of one screen unit at this depth. Depth 2, screen distance 1000, scale 1 and
    // origin (500, 300) give s = 0.002 and a position of (-1, -0.6, 2), so the sprite's origin
    // falls on the view axis: -1 + 500 * 0.002 = 0. Only the third component of vDepth is used.
    const double s = depth / zScreen;
    record.pSprite = pSprite;
    record.vAxisX = K3DVector(scale[0] * s, 0, 0);
    record.vAxisY = K3DVector(0, scale[1] * s, 0);
    record.vPosition = K3DVector(-origin[0] * scale[0] * s, -origin[1] * scale[1] * s, depth);
    return 0;
}

// Must run under the global mutex, as Point does it, because it walks m_panels. The point and the
// distance are written only when a panel is hit.
KGLSprite *K3DVRHandController::PickPanels(K3DScene *pScene, K2DVector &point, double &distance,
                                           const K3DVector &vDirection, const K3DVector &vOrigin)
{
    K3DSceneCamera *pCamera = m_pPanelCamera;
    if (pCamera == nullptr && pScene != nullptr)
        pCamera = KSystem::TypedCast<K3DSceneCamera>(pScene->GetCurrentCamera());
    if (pCamera == nullptr && pScene != nullptr)
        pCamera = KSystem::TypedCast<K3DSceneCamera>(pScene->GetCamera());
    K3DVector d = vDirection, o = vOrigin;
    // Panels are placed in the camera's view frame, so the ray is brought there: the origin is
    // turned and shifted, the direction only turned. Without a camera the ray is used as it came.
    if (pCamera != nullptr)
    {
        K3DMatrix V;
        K3DVector e;
        K3DSceneCamera::GetViewMatrix(V, e, pCamera);
        V.TransformVector(d, vDirection);
        V.TransformVector(o, vOrigin);
        o = K3DVector(o.x - e.x, o.y - e.y, o.z - e.z);
    }
    KGLSprite *pBest = nullptr;
    double best = 0;
    for (const PanelRecord &panel : m_panels)
    {
        if (panel.pSprite == nullptr)
            continue;
        const K3DMatrix axes(panel.vAxisX.x, panel.vAxisY.x, 0, panel.vAxisX.y, panel.vAxisY.y, 0, panel.vAxisX.z,
                             panel.vAxisY.z, 0);
        const K3DSceneSpritePlane plane(axes, panel.vPosition);
        double t = 0;
        K3DVector hit;
        // Drops planes behind the ray's origin and those farther than the best so far. An equal
        // distance passes, so of two such panels the later one in the list wins.
        if (!plane.IntersectRay(o, d, t, hit) || t < 0 || (pBest != nullptr && t > best))
            continue;
        // Any point of the plane counts: a panel is a whole-plane target.
        K2DVector local;
        plane.PlaneCoordinates(hit, local.x, local.y);
        // Tested before the best hit is changed, so a panel that refuses the point does not hide
        // one behind it.
        if (!panel.pSprite->ParentToLocal(local))
            continue;
        pBest = panel.pSprite;
        best = t;
        point = local;
    }
    if (pBest != nullptr)
        distance = best;
    return pBest;
}

// Needs a producer, which Advance has checked. The pointer pose is relative to the item: the
// direction goes through the pointer rotation and then the item's global one, while the pointer
// position is turned by the item's alone and added to the item's position.
void K3DVRHandController::PointerRay(K3DSceneComposer::ItemSerializer *pItem, K3DVector &vDirection, K3DVector &vOrigin)
{
    K3DMatrix W;
    K3DVector p;
    pItem->GetGlobalTransform(W, p);
    K3DMatrix Rp(1, 1, 1);
    K3DVector o;
    KGLVRViewProducer::VRControllerState state;
    if (m_pProducer->GetControllerState(state, (int)m_nController) == 0)
    {
        if ((state.pointer.flags & 1) != 0)
            Rp = state.pointer.rotation;
        if ((state.pointer.flags & 2) != 0)
            o = K3DVector(state.pointer.x, state.pointer.y, state.pointer.z);
    }
    const K3DMatrix aim = W * Rp;
    aim.TransformVector(vDirection,
                        K3DVector(m_settings.vDirection[0], m_settings.vDirection[1], m_settings.vDirection[2]));
    K3DVector offset;
    W.TransformVector(offset, o);
    vOrigin = Add(p, offset);
}

void K3DVRHandController::Point(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pItem, const uint32_t previous[2])
{
    K3DVector vDirection, vOrigin;
    PointerRay(pItem, vDirection, vOrigin);
    KGLSprite *pHit = nullptr;
    K2DVector point;
    double distance = 0;
    K3DSceneSprite *pSceneSprite = KSystem::TypedCast<K3DSceneSprite>(pScene);
    if (pSceneSprite != nullptr)
        pHit = pSceneSprite->HitTestItemSprites(point, distance, vDirection, vOrigin, false);
    {
        K3DVRGlobalMutexHold hold;
        K2DVector panelPoint;
        double panelDistance = 0;
        KGLSprite *pPanel = PickPanels(pScene, panelPoint, panelDistance, vDirection, vOrigin);
        // A canvas at the same distance keeps the hit.
        if (pPanel != nullptr && (pHit == nullptr || panelDistance < distance))
        {
            pHit = pPanel;
            point = panelPoint;
            distance = panelDistance;
        }
        K3DVRControllerModelSerializer *pModel = KSystem::TypedCast<K3DVRControllerModelSerializer>(pItem);
        if (pModel != nullptr)
        {
            const float fpMax = pModel->GetBeamParams().fpMaxLength;
            // With a maximum of 5, a hit at 2 cuts the beam to 2; a hit at 7, or none, gives 5.
            pModel->SetBeamLength(pHit != nullptr && distance < fpMax ? (float)distance : fpMax);
        }
    }
    const uint64_t nCode = m_settings.nPointer | pointerVRHand;
    KGLSprite *pHovered = m_refHovered.Get();
    if (pHit != pHovered)
    {
        // The leave call and the detaching need the old sprite, so they come before the reference
        // is replaced. The reference must be the new one before the ButtonStep calls, which read
        // it to find their target.
        if (pHovered != nullptr)
        {
            pHovered->OnMouseLeave(nCode);
            pHovered->DetachChild(&m_cursor);
        }
        if (pHit != nullptr)
            pHit->AttachChild(&m_cursor);
        m_refHovered.SetReference(pHit);
    }
    if (pHit != nullptr)
        m_cursor.SetPosition(point.x, point.y);
    else
        m_cursor.SetPosition(0, 0);
    // Sent on every call with a hit, even for an unchanged point, and before the buttons, so that
    // a click follows a move to the same place.
    if (pHit != nullptr)
        pHit->OnMouseMove(point.x, point.y, nCode);
    // The 4 bounds the index when the count is larger. Each bit is stepped on its own, so two left
    // bits pressed together give two presses.
    for (uint32_t i = 0; i < m_settings.nLeftCount && i < 4; ++i)
        ButtonStep(point, previous, m_settings.leftButtons[i], 0, 1);
    for (uint32_t i = 0; i < m_settings.nRightCount && i < 4; ++i)
        ButtonStep(point, previous, m_settings.rightButtons[i], 1, 2);
}

void K3DVRHandController::ButtonStep(const K2DVector &point, const uint32_t previous[2], uint32_t nBit, uint32_t nMouse,
                                     int64_t nVirtual)
{
    const bool bNow = IsBitSet(m_buttons, nBit);
    // Only a change of the bit goes on; a button held down over many frames gives one press.
    if (bNow == IsBitSet(previous, nBit))
        return;
    const uint64_t nCode = ((uint64_t)m_settings.nPointer + pointerVRHand) | ((uint64_t)nMouse << 16);
    KGLSprite *pHovered = m_refHovered.Get();
    bool bHandled = false;
    if (pHovered != nullptr)
        bHandled =
            bNow ? pHovered->OnButtonDown(point.x, point.y, nCode) : pHovered->OnButtonUp(point.x, point.y, nCode);
    if (bHandled || m_pInput == nullptr)
        return;
    const KGLVirtualInput::InputEvent event(KGLVirtualInput::deviceMouse, 0, nVirtual);
    if (bNow)
        m_pInput->PressInputEvent(event);
    else
        m_pInput->ReleaseInputEvent(event);
}

void K3DVRHandController::MappedButtons(const uint32_t previous[2])
{
    // Held through the input calls too, so that a mapping cannot be replaced or deleted by another
    // thread while its event is being sent.
    KSystem::KCriticalSectionLock lock(&m_csMappings);
    for (uint32_t nBit = 0; nBit < m_mappings.size(); ++nBit)
    {
        const bool bNow = IsBitSet(m_buttons, nBit);
        if (bNow == IsBitSet(previous, nBit) || m_mappings[nBit] == nullptr || m_pInput == nullptr)
            continue;
        if (bNow)
            m_pInput->PressInputEvent(*m_mappings[nBit]);
        else
            m_pInput->ReleaseInputEvent(*m_mappings[nBit]);
    }
}

void K3DVRHandController::Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t)
{
    // The producer reads any index other than 1 as controller 0: an index
    // it has no controller for must not follow the first one.
    if (m_pProducer == nullptr || m_nDevice > 1 || m_nController > 1)
        return;
    // Taken before m_buttons is overwritten, as presses and releases are found by comparing the
    // two.
    const uint32_t previous[2] = {m_buttons[0], m_buttons[1]};
    KGLVRViewProducer::TrackedPose grip;
    m_pProducer->Lock();
    const KGLVRViewProducer::EyeView &record = m_pProducer->GetControllerState((int)m_nController);
    // The record is a reference into the producer, so its words are copied out before Unlock.
    m_buttons[0] = record.words[2];
    m_buttons[1] = record.words[3];
    m_pProducer->GetDevicePose(grip, (int)m_nDevice);
    m_pProducer->Unlock();
    K3DSceneComposer::CommonSerializer *pItem = KSystem::TypedCast<K3DSceneComposer::CommonSerializer>(pSerializer);
    if (pItem == nullptr)
        return;
    // A part that is not valid leaves the item's last value. The grip goes on before Point, whose
    // ray starts from the item's global transform.
    if ((grip.flags & 1) != 0)
        pItem->SetParameterMatrix(K3DSceneComposer::CommonSerializer::paramRotation, K3DMatrix(grip.rotation));
    if ((grip.flags & 2) != 0)
        pItem->SetParameterVector(K3DSceneComposer::CommonSerializer::paramPosition, K3DVector(grip.x, grip.y, grip.z));
    if (m_bPointerEnabled != 0)
        Point(pScene, pItem, previous);
    MappedButtons(previous);
}

} // namespace KovaraGL
