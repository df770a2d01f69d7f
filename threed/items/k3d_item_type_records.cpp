// The type records of the composer items' classes, published for every
// composition manager at static initialisation.
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_billboard_serializer.h"
#include "threed/items/k3d_bullet_sound_controller.h"
#include "threed/items/k3d_bullet_subcomposition_controller.h"
#include "threed/items/k3d_camera_relative_space.h"
#include "threed/items/k3d_composition_player_controller.h"
#include "threed/items/k3d_cube_environment_map_serializer.h"
#include "threed/items/k3d_curtain_effect_serializer.h"
#include "threed/items/k3d_delay_light_serializer.h"
#include "threed/items/k3d_dynamic_camera.h"
#include "threed/items/k3d_model_partial_render_controller.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/items/k3d_glow_dof_serializers.h"
#include "threed/items/k3d_inertial_pose_controller.h"
#include "threed/items/k3d_lens_flare_serializer.h"
#include "threed/items/k3d_lod_model_controllers.h"
#include "threed/items/k3d_multi_model_serializer.h"
#include "threed/items/k3d_pose_track_controllers.h"
#include "threed/items/k3d_quick_visible_flag_controller.h"
#include "threed/items/k3d_resource_atlas_texture_proc.h"
#include "threed/items/k3d_resource_composition_baker_proc.h"
#include "threed/items/k3d_resource_image_procs.h"
#include "threed/items/k3d_resource_perlin_proc.h"
#include "threed/items/k3d_sound_item_serializer.h"
#include "threed/items/k3d_space_reference_controller.h"
#include "threed/items/k3d_ss_global_illumination_serializer.h"
#include "threed/items/k3d_string_billboard.h"
#include "threed/items/k3d_sub_comp_instance_serializer.h"
#include "threed/items/k3d_sub_composition_serializer.h"

namespace KovaraGL {

namespace {

// Ties the text keys of item, controller and procedure types to their runtime classes and hands
// them to the composition manager before main code asks for them. Six constant tables hold the
// pairs, and the constructor of one file-local object passes each table on with its kind and its
// length. The tables stand above that object, so they are initialised before its constructor reads
// them. The kind is given in the call and not in the table, so an entry's table decides what it is
// published as.
const K3DCompositionTypeRecord kCameraItemRecords[] = {
    {L"dynamic_camera", &K3DDynamicCamera::m_RuntimeClass},
    {L"rel_camera_space", &K3DCameraRelativeSpace::m_RuntimeClass},
};

// Published as controllers, like kControllerRecords; the two tables together give 7 + 8 = 15
// controller keys, with no key in both.
const K3DCompositionTypeRecord kCameraControllerRecords[] = {
    {L"camera_offset", &K3DCameraOffsetController::m_RuntimeClass},
    {L"camera_passive_relation", &K3DCameraRelationController::m_RuntimeClass},
    {L"camera_wiggle", &K3DCameraWiggleController::m_RuntimeClass},
    {L"lod_instance_renderer", &K3DLODModelInstanceController::m_RuntimeClass},
    {L"lod_user_shader", &K3DLODModelShaderController::m_RuntimeClass},
    {L"partial_renderer", &K3DModelPartialRenderController::m_RuntimeClass},
    {L"rel_camera_controller", &K3DCameraRelativeController::m_RuntimeClass},
};

// Two of these classes, PoseTrack and IKBoneTrack, are nested in K3DDynamicModelSerializer, whose
// own record is in the item table.
const K3DCompositionTypeRecord kControllerRecords[] = {
    {L"quick_vis_flag", &K3DQuickVisibleFlagController::m_RuntimeClass},
    {L"timeline_controller", &K3DCompositionPlayerController::m_RuntimeClass},
    {L"pose_track", &K3DDynamicModelSerializer::PoseTrack::m_RuntimeClass},
    {L"bone_ik", &K3DDynamicModelSerializer::IKBoneTrack::m_RuntimeClass},
    {L"inertial_poser", &K3DInertialPoseController::m_RuntimeClass},
    {L"space_referencer", &K3DSpaceReferenceController::m_RuntimeClass},
    {L"bullet_sound", &K3DBulletSoundController::m_RuntimeClass},
    {L"bullet_subcomp", &K3DBulletSubCompositionController::m_RuntimeClass},
};

// Item keys are spread over three tables, 2 + 7 + 7 = 16 in all. A new key has to be checked
// against the other two as well, since nothing here detects a duplicate.
const K3DCompositionTypeRecord kItemRecords[] = {
    {L"billboard", &K3DBillboardSerializer::m_RuntimeClass},
    {L"dynamic_model", &K3DDynamicModelSerializer::m_RuntimeClass},
    {L"multi_model", &K3DMultiModelSerializer::m_RuntimeClass},
    {L"sound_item", &K3DSoundItemSerializer::m_RuntimeClass},
    {L"string_billboard", &K3DStringBillboardSerializer::m_RuntimeClass},
    {L"sub_composition", &K3DSubCompositionSerializer::m_RuntimeClass},
    {L"subcomp_instance", &K3DSubCompInstanceSerializer::m_RuntimeClass},
};

// These classes are published under kindProcedure; moving an entry to another table would change
// its kind.
const K3DCompositionTypeRecord kProcedureRecords[] = {
    {L"atlas_texture", &K3DResourceAtlasTextureProc::m_RuntimeClass},
    {L"texture3d_builder", &K3DRsrc3DTextureBuilderProc::m_RuntimeClass},
    {L"image_rep", &K3DRsrcImageRepeaterProc::m_RuntimeClass},
    {L"bump_normal", &K3DRsrcImageBumpNormalProc::m_RuntimeClass},
    {L"perlin_image", &K3DRsrcImagePerlinProc::m_RuntimeClass},
    {L"comp_baker", &K3DResourceCompositionBakerProc::m_RuntimeClass},
};

// The key "lens_flare" is also the name the K3DLensFlareSerializer constructor gives its base, so
// a rename has to touch both places to keep them equal.
const K3DCompositionTypeRecord kEffectItemRecords[] = {
    {L"delay_light", &K3DDelayLightSerializer::m_RuntimeClass},
    {L"dof_effector", &K3DDepthOfFieldEffectSerializer::m_RuntimeClass},
    {L"envmap_target", &K3DCubeEnvironmentMapSerializer::m_RuntimeClass},
    {L"glow_effector", &K3DGlowEffectSerializer::m_RuntimeClass},
    {L"lens_flare", &K3DLensFlareSerializer::m_RuntimeClass},
    {L"shading_effector", &K3DCurtainEffectSerializer::m_RuntimeClass},
    {L"ssgi_effect", &K3DSSGlobalIlluminationSerializer::m_RuntimeClass},
};

// Exists only for the side effect of its constructor. The single object has static storage, so the
// constructor runs once when this translation unit is initialised.
struct PublishItemRecords
{
    PublishItemRecords()
    {
        // The length is worked out from the array's size, here 8 entries, so a record added to a
        // table is published without a change to this call.
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindController, kControllerRecords,
            (uint32_t)(sizeof(kControllerRecords) / sizeof(kControllerRecords[0])));
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindItem, kCameraItemRecords,
            (uint32_t)(sizeof(kCameraItemRecords) / sizeof(kCameraItemRecords[0])));
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindController, kCameraControllerRecords,
            (uint32_t)(sizeof(kCameraControllerRecords) / sizeof(kCameraControllerRecords[0])));
        K3DCompositionManager::AddBuiltinTypeRecords(K3DCompositionManager::kindItem, kItemRecords,
                                                     (uint32_t)(sizeof(kItemRecords) / sizeof(kItemRecords[0])));
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindProcedure, kProcedureRecords,
            (uint32_t)(sizeof(kProcedureRecords) / sizeof(kProcedureRecords[0])));
        // The effect items go in under the same kind as the camera items and kItemRecords; only
        // the grouping in the source differs.
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindItem, kEffectItemRecords,
            (uint32_t)(sizeof(kEffectItemRecords) / sizeof(kEffectItemRecords[0])));
    }
} g_publishItemRecords;

} // namespace

} // namespace KovaraGL
