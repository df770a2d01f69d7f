// The type records of the mesh modifiers, published for every composition
// manager at static initialisation.
#include "threed/composer/k3d_composition_manager.h"
#include "threed/mesh_edit/modifiers/k3d_array_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_mirror_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_morph_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_weight_mesh_controllers.h"

namespace KovaraGL {

namespace {

// Pairs the type names of the mesh modifiers with their runtime classes and hands the table to the
// composition manager as controller records. This is done by the constructor of one global object,
// so it needs no explicit call. The table stands above that object, so it is ready when the
// constructor runs.
const K3DCompositionTypeRecord kModifierRecords[] = {
    {L"baked_mesh", &K3DBakedMeshController::m_RuntimeClass},
    {L"boolean_mesh", &K3DBooleanMeshController::m_RuntimeClass},
    {L"mesh_array", &K3DArrayMeshController::m_RuntimeClass},
    {L"mesh_displacement", &K3DDisplacementMeshController::m_RuntimeClass},
    {L"mesh_mirror", &K3DMirrorMeshController::m_RuntimeClass},
    {L"mesh_normal", &K3DNormalMeshController::m_RuntimeClass},
    {L"morph_mesh", &K3DMorphMeshController::m_RuntimeClass},
};

struct PublishModifierRecords
{
    PublishModifierRecords()
    {
        // The count is derived from the table, so a new modifier needs only a new row and its
        // header.
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindController, kModifierRecords,
            (uint32_t)(sizeof(kModifierRecords) / sizeof(kModifierRecords[0])));
    }
} g_publishModifierRecords;

} // namespace

} // namespace KovaraGL
