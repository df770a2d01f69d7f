// The type records this area publishes for every composition manager at
// static initialisation: the head-mounted display's camera controller and
// the controller model item.  The hand controller and the item set keep
// unpublished records and are created by class name.
#include "threed/composer/extra/vr/k3d_camera_hmd_position.h"
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"
#include "threed/composer/k3d_composition_manager.h"

namespace KovaraGL {

namespace {

const K3DCompositionTypeRecord kVRItemRecords[] = {
    {L"vr_controller_model", &K3DVRControllerModelSerializer::m_RuntimeClass},
};

const K3DCompositionTypeRecord kVRControllerRecords[] = {
    {L"camera_hmd_position", &K3DCameraHMDPosition::m_RuntimeClass},
};

struct PublishVRRecords
{
    PublishVRRecords()
    {
        K3DCompositionManager::AddBuiltinTypeRecords(K3DCompositionManager::kindItem, kVRItemRecords, 1);
        K3DCompositionManager::AddBuiltinTypeRecords(K3DCompositionManager::kindController, kVRControllerRecords, 1);
    }
} g_publishVRRecords;

} // namespace

} // namespace KovaraGL
