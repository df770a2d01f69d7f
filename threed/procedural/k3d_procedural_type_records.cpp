// The item and controller type words of this area's classes, published for
// every composition manager.
#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_cascade_plane_mesh_controller.h"
#include "threed/procedural/k3d_battery_item.h"
#include "threed/procedural/k3d_bullet_draw_controller.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_bullet_particle_controller.h"
#include "threed/procedural/k3d_bullet_render_controller.h"
#include "threed/procedural/k3d_cyclic_instance_controller.h"
#include "threed/procedural/k3d_cyclic_matrix_controller.h"
#include "threed/procedural/k3d_indirect_mesh_builder.h"
#include "threed/procedural/k3d_marker_item.h"
#include "threed/procedural/k3d_mesh_bezier_path_controller.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/procedural/k3d_model_ref_mesh_controller.h"
#include "threed/procedural/k3d_polyhedron_mesh_controller.h"
#include "threed/procedural/k3d_standard_mesh_controller.h"
#include "threed/procedural/k3d_thunder_mesh_controller.h"
#include "threed/procedural/k3d_tree_mesh_builder_controller.h"

namespace KovaraGL {

namespace {

// Pairs type words with the addresses of runtime class records and hands the pairs to
// K3DCompositionManager. The work is done during static initialisation: constructing
// g_publishRecords passes each table on with its kind and row count, and no call from elsewhere is
// needed. The tables stand above that object in the same unit, so they are ready when its
// constructor reads them. Adding a type takes one row and the header of its class.
const K3DCompositionTypeRecord kItemRecords[] = {
    {L"battery", &K3DBatteryItemSerializer::m_RuntimeClass},
    {L"bullet", &K3DBulletItemSerializer::m_RuntimeClass},
    {L"marker", &K3DMarkerItemSerializer::m_RuntimeClass},
    {L"mesh_buffer", &K3DMeshBufferItemSerializer::m_RuntimeClass},
    {L"mesh_indirect", &K3DIndirectMeshBuilderSerializer::m_RuntimeClass},
};

// These rows go out under the same kind as kControllerRecords, so the two tables together form one
// set of words. The word repeats the name a class gives its base constructor, as
// K3DThunderMeshController does with thunder_mesh; change both together.
const K3DCompositionTypeRecord kGeneratorRecords[] = {
    {L"cascade_plane_mesh", &K3DCascadePlaneMeshController::m_RuntimeClass},
    {L"path_mesh", &K3DMeshBezierPathController::m_RuntimeClass},
    {L"polyhedron", &K3DPolyhedronMeshController::m_RuntimeClass},
    {L"ref_model_mesh", &K3DModelRefMeshController::m_RuntimeClass},
    {L"simple_mesh_builder", &K3DStandardMeshController::m_RuntimeClass},
    {L"thunder_mesh", &K3DThunderMeshController::m_RuntimeClass},
    {L"treee_mesh_builder", &K3DTreeMeshBuilderController::m_RuntimeClass},
};

const K3DCompositionTypeRecord kControllerRecords[] = {
    {L"beam_renderer", &K3DBulletRenderController::m_RuntimeClass},
    {L"bullet_drawer", &K3DBulletDrawController::m_RuntimeClass},
    {L"bullet_particle", &K3DBulletParticleController::m_RuntimeClass},
    {L"cyclic_instance", &K3DCyclicInstanceController::m_RuntimeClass},
    {L"cyclic_matrix", &K3DCyclicMatrixController::m_RuntimeClass},
};

struct PublishRecords
{
    PublishRecords()
    {
        // The count comes from the array itself, so a new row is published without another edit.
        // It has to be taken here, where the array type is still known, because the callee
        // receives a pointer.
        K3DCompositionManager::AddBuiltinTypeRecords(K3DCompositionManager::kindItem, kItemRecords,
                                                     (uint32_t)(sizeof(kItemRecords) / sizeof(kItemRecords[0])));
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindController, kGeneratorRecords,
            (uint32_t)(sizeof(kGeneratorRecords) / sizeof(kGeneratorRecords[0])));
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindController, kControllerRecords,
            (uint32_t)(sizeof(kControllerRecords) / sizeof(kControllerRecords[0])));
    }
} g_publishRecords;

} // namespace

} // namespace KovaraGL
