// The built-in type words of the composer's item, controller and resource
// procedure registries, with the classes they create.  Which of them a
// program can create depends on the areas it links: each area publishes
// the records of its own classes (K3DCompositionManager::
// AddBuiltinTypeRecords); this table is the list they are checked against.
#include "threed/composer/k3d_composition_manager.h"

#include "threed/composer/extra/k3d_canvas_billboard.h"
#include "threed/composer/extra/k3d_canvas_blur_effect_controller.h"
#include "threed/composer/extra/k3d_canvas_media_tracks.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/extra/k3d_canvas_text.h"
#include "threed/composer/extra/k3d_common_shader_controller.h"
#include "threed/composer/extra/k3d_depth_func_controller.h"
#include "threed/composer/extra/k3d_instance_entry_controller.h"
#include "threed/composer/extra/k3d_instance_rotation_controller.h"
#include "threed/composer/extra/k3d_multi_instance_serializer.h"
#include "threed/composer/extra/k3d_physics_instancing_controller.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/extra/k3d_particle_shooter.h"
#include "threed/composer/extra/k3d_simple_water_shader_controller.h"
#include "threed/composer/extra/k3d_user_shader_controller.h"
#include "threed/composer/k3d_composer_camera.h"
#include "threed/composer/k3d_composer_light.h"
#include "threed/composer/k3d_composer_model.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composer_velnor_instance.h"

namespace KovaraGL {

namespace {

// Ties type words to the classes they create, in two forms that must agree. kBuiltinTypes gives a
// kind, a word, a class name as text and a number; kItemRecords and kControllerRecords pair some
// of the same words with the address of a runtime-class object. The rows hold only text, so they
// may name classes a program does not link, while a record needs its class linked. The records go
// to K3DCompositionManager while static objects are constructed, through g_publishRecords; the
// rows are handed out on request by k3dGetComposerBuiltinTypes.
const K3DComposerBuiltinType kBuiltinTypes[] = {
    {K3DCompositionManager::kindItem, L"battery", "KovaraGL::K3DBatteryItemSerializer", 33},
    {K3DCompositionManager::kindItem, L"billboard", "KovaraGL::K3DBillboardSerializer", 34},
    {K3DCompositionManager::kindItem, L"bone_phys_material", "KovaraGL::K3DBonePhysMaterialSerializer", 32},
    {K3DCompositionManager::kindItem, L"bone_space", "KovaraGL::K3DBoneSerializer", 32},
    {K3DCompositionManager::kindItem, L"bullet", "KovaraGL::K3DBulletItemSerializer", 33},
    {K3DCompositionManager::kindItem, L"camera", "KovaraGL::K3DSceneComposer::CameraSerializer", 30},
    {K3DCompositionManager::kindItem, L"canvas", "KovaraGL::K3DCanvasSerializer", 31},
    {K3DCompositionManager::kindItem, L"delay_light", "KovaraGL::K3DDelayLightSerializer", 34},
    {K3DCompositionManager::kindItem, L"dof_effector", "KovaraGL::K3DDepthOfFieldEffectSerializer", 34},
    {K3DCompositionManager::kindItem, L"dynamic_camera", "KovaraGL::K3DDynamicCamera", 34},
    {K3DCompositionManager::kindItem, L"dynamic_model", "KovaraGL::K3DDynamicModelSerializer", 34},
    {K3DCompositionManager::kindItem, L"envmap_target", "KovaraGL::K3DCubeEnvironmentMapSerializer", 34},
    {K3DCompositionManager::kindItem, L"glow_effector", "KovaraGL::K3DGlowEffectSerializer", 34},
    {K3DCompositionManager::kindItem, L"lens_flare", "KovaraGL::K3DLensFlareSerializer", 34},
    {K3DCompositionManager::kindItem, L"light", "KovaraGL::K3DSceneComposer::LightSerializer", 30},
    {K3DCompositionManager::kindItem, L"marker", "KovaraGL::K3DMarkerItemSerializer", 33},
    {K3DCompositionManager::kindItem, L"mesh_buffer", "KovaraGL::K3DMeshBufferItemSerializer", 33},
    {K3DCompositionManager::kindItem, L"mesh_editor", "KovaraGL::K3DMeshEditorSerializer", 32},
    {K3DCompositionManager::kindItem, L"mesh_indirect", "KovaraGL::K3DIndirectMeshBuilderSerializer", 33},
    {K3DCompositionManager::kindItem, L"model", "KovaraGL::K3DSceneComposer::ModelSerializer", 30},
    {K3DCompositionManager::kindItem, L"multi_instance", "KovaraGL::K3DMultiInstanceSerializer", 31},
    {K3DCompositionManager::kindItem, L"multi_model", "KovaraGL::K3DMultiModelSerializer", 34},
    {K3DCompositionManager::kindItem, L"particle_emitter", "KovaraGL::K3DParticleSerializer", 31},
    {K3DCompositionManager::kindItem, L"particle_shooter", "KovaraGL::K3DParticleShootSerializer", 31},
    {K3DCompositionManager::kindItem, L"rel_camera_space", "KovaraGL::K3DCameraRelativeSpace", 34},
    {K3DCompositionManager::kindItem, L"shading_effector", "KovaraGL::K3DCurtainEffectSerializer", 34},
    {K3DCompositionManager::kindItem, L"sound_item", "KovaraGL::K3DSoundItemSerializer", 34},
    {K3DCompositionManager::kindItem, L"space", "KovaraGL::K3DSceneComposer::SpaceSerializer", 30},
    {K3DCompositionManager::kindItem, L"ssgi_effect", "KovaraGL::K3DSSGlobalIlluminationSerializer", 34},
    {K3DCompositionManager::kindItem, L"string_billboard", "KovaraGL::K3DStringBillboardSerializer", 34},
    {K3DCompositionManager::kindItem, L"sub_composition", "KovaraGL::K3DSubCompositionSerializer", 34},
    {K3DCompositionManager::kindItem, L"subcomp_instance", "KovaraGL::K3DSubCompInstanceSerializer", 34},
    {K3DCompositionManager::kindItem, L"vr_controller_model", "KovaraGL::K3DVRControllerModelSerializer", 31},
    {K3DCompositionManager::kindController, L"audio_track", "KovaraGL::K3DCanvasAudioTrackController", 31},
    {K3DCompositionManager::kindController, L"baked_mesh", "KovaraGL::K3DBakedMeshController", 33},
    {K3DCompositionManager::kindController, L"beam_renderer", "KovaraGL::K3DBulletRenderController", 33},
    {K3DCompositionManager::kindController, L"bone_ik", "KovaraGL::K3DDynamicModelSerializer::IKBoneTrack", 34},
    {K3DCompositionManager::kindController, L"boolean_mesh", "KovaraGL::K3DBooleanMeshController", 33},
    {K3DCompositionManager::kindController, L"bullet_drawer", "KovaraGL::K3DBulletDrawController", 33},
    {K3DCompositionManager::kindController, L"bullet_particle", "KovaraGL::K3DBulletParticleController", 33},
    {K3DCompositionManager::kindController, L"bullet_sound", "KovaraGL::K3DBulletSoundController", 33},
    {K3DCompositionManager::kindController, L"bullet_subcomp", "KovaraGL::K3DBulletSubCompositionController", 33},
    {K3DCompositionManager::kindController, L"camera_hmd_position", "KovaraGL::K3DCameraHMDPosition", 31},
    {K3DCompositionManager::kindController, L"camera_offset", "KovaraGL::K3DCameraOffsetController", 34},
    {K3DCompositionManager::kindController, L"camera_passive_relation", "KovaraGL::K3DCameraRelationController", 34},
    {K3DCompositionManager::kindController, L"camera_wiggle", "KovaraGL::K3DCameraWiggleController", 34},
    {K3DCompositionManager::kindController, L"canvas_billboard", "KovaraGL::K3DCanvasBillboardController", 31},
    {K3DCompositionManager::kindController, L"canvas_blur_effector", "KovaraGL::K3DCanvasBlurEffectController", 31},
    {K3DCompositionManager::kindController, L"canvas_form", "KovaraGL::K3DCanvasBasicFormController", 31},
    {K3DCompositionManager::kindController, L"canvas_image", "KovaraGL::K3DCanvasImageController", 31},
    {K3DCompositionManager::kindController, L"canvas_text", "KovaraGL::K3DCanvasTextController", 31},
    {K3DCompositionManager::kindController, L"cascade_plane_mesh", "KovaraGL::K3DCascadePlaneMeshController", 33},
    {K3DCompositionManager::kindController, L"cyclic_instance", "KovaraGL::K3DCyclicInstanceController", 33},
    {K3DCompositionManager::kindController, L"cyclic_matrix", "KovaraGL::K3DCyclicMatrixController", 33},
    {K3DCompositionManager::kindController, L"depth_func", "KovaraGL::K3DShadowDepthFuncController", 31},
    {K3DCompositionManager::kindController, L"inertial_poser", "KovaraGL::K3DInertialPoseController", 34},
    {K3DCompositionManager::kindController, L"instance_entry", "KovaraGL::K3DInstanceEntryController", 31},
    {K3DCompositionManager::kindController, L"instance_rotator", "KovaraGL::K3DInstanceRotationController", 31},
    {K3DCompositionManager::kindController, L"lod_instance_renderer", "KovaraGL::K3DLODModelInstanceController", 34},
    {K3DCompositionManager::kindController, L"lod_user_shader", "KovaraGL::K3DLODModelShaderController", 34},
    {K3DCompositionManager::kindController, L"mesh_array", "KovaraGL::K3DArrayMeshController", 33},
    {K3DCompositionManager::kindController, L"mesh_displacement", "KovaraGL::K3DDisplacementMeshController", 33},
    {K3DCompositionManager::kindController, L"mesh_mirror", "KovaraGL::K3DMirrorMeshController", 33},
    {K3DCompositionManager::kindController, L"mesh_normal", "KovaraGL::K3DNormalMeshController", 33},
    {K3DCompositionManager::kindController, L"morph_mesh", "KovaraGL::K3DMorphMeshController", 33},
    {K3DCompositionManager::kindController, L"movie_track", "KovaraGL::K3DCanvasMovieTrackController", 31},
    {K3DCompositionManager::kindController, L"partial_renderer", "KovaraGL::K3DModelPartialRenderController", 34},
    {K3DCompositionManager::kindController, L"path_mesh", "KovaraGL::K3DMeshBezierPathController", 33},
    {K3DCompositionManager::kindController, L"physics_instance", "KovaraGL::K3DOPhysicsInstancingController", 31},
    {K3DCompositionManager::kindController, L"polyhedron", "KovaraGL::K3DPolyhedronMeshController", 33},
    {K3DCompositionManager::kindController, L"pose_track", "KovaraGL::K3DDynamicModelSerializer::PoseTrack", 34},
    {K3DCompositionManager::kindController, L"quick_vis_flag", "KovaraGL::K3DQuickVisibleFlagController", 34},
    {K3DCompositionManager::kindController, L"ref_model_mesh", "KovaraGL::K3DModelRefMeshController", 33},
    {K3DCompositionManager::kindController, L"rel_camera_controller", "KovaraGL::K3DCameraRelativeController", 34},
    {K3DCompositionManager::kindController, L"simple_mesh_builder", "KovaraGL::K3DStandardMeshController", 33},
    {K3DCompositionManager::kindController, L"space_referencer", "KovaraGL::K3DSpaceReferenceController", 34},
    {K3DCompositionManager::kindController, L"standard_shader", "KovaraGL::K3DStandardShaderController", 31},
    {K3DCompositionManager::kindController, L"thunder_mesh", "KovaraGL::K3DThunderMeshController", 33},
    {K3DCompositionManager::kindController, L"timeline_controller", "KovaraGL::K3DCompositionPlayerController", 34},
    {K3DCompositionManager::kindController, L"treee_mesh_builder", "KovaraGL::K3DTreeMeshBuilderController", 33},
    {K3DCompositionManager::kindController, L"user_shader", "KovaraGL::K3DUserShaderController", 31},
    {K3DCompositionManager::kindController, L"velnor_instance", "KovaraGL::K3DSceneComposer::VelnorInstance", 30},
    {K3DCompositionManager::kindController, L"wave8_shader", "KovaraGL::K3DSimpleWaterShaderController", 31},
    {K3DCompositionManager::kindProcedure, L"atlas_texture", "KovaraGL::K3DResourceAtlasTextureProc", 34},
    {K3DCompositionManager::kindProcedure, L"bump_normal", "KovaraGL::K3DRsrcImageBumpNormalProc", 34},
    {K3DCompositionManager::kindProcedure, L"comp_baker", "KovaraGL::K3DResourceCompositionBakerProc", 34},
    {K3DCompositionManager::kindProcedure, L"image_rep", "KovaraGL::K3DRsrcImageRepeaterProc", 34},
    {K3DCompositionManager::kindProcedure, L"perlin_image", "KovaraGL::K3DRsrcImagePerlinProc", 34},
    {K3DCompositionManager::kindProcedure, L"texture3d_builder", "KovaraGL::K3DRsrc3DTextureBuilderProc", 34},
};

// The records of this area's classes, published for every manager.
const K3DCompositionTypeRecord kItemRecords[] = {
    {L"camera", &K3DSceneComposer::CameraSerializer::m_RuntimeClass},
    {L"canvas", &K3DCanvasSerializer::m_RuntimeClass},
    {L"light", &K3DSceneComposer::LightSerializer::m_RuntimeClass},
    {L"model", &K3DSceneComposer::ModelSerializer::m_RuntimeClass},
    {L"multi_instance", &K3DMultiInstanceSerializer::m_RuntimeClass},
    {L"particle_emitter", &K3DParticleSerializer::m_RuntimeClass},
    {L"particle_shooter", &K3DParticleShootSerializer::m_RuntimeClass},
    {L"space", &K3DSceneComposer::SpaceSerializer::m_RuntimeClass},
};

// Words here, as in the item records, are spelled as in their kBuiltinTypes row, and the class is
// the one that row names: velnor_instance goes with K3DSceneComposer::VelnorInstance in both. A
// changed word or class therefore has to be changed in both tables. The order is not shared:
// wave8_shader stands before velnor_instance here and after it there, so the tables must not be
// matched by position. Taking the address of m_RuntimeClass needs the class's header above and its
// definition at link time.
const K3DCompositionTypeRecord kControllerRecords[] = {
    {L"audio_track", &K3DCanvasAudioTrackController::m_RuntimeClass},
    {L"canvas_billboard", &K3DCanvasBillboardController::m_RuntimeClass},
    {L"canvas_blur_effector", &K3DCanvasBlurEffectController::m_RuntimeClass},
    {L"canvas_form", &K3DCanvasBasicFormController::m_RuntimeClass},
    {L"canvas_image", &K3DCanvasImageController::m_RuntimeClass},
    {L"canvas_text", &K3DCanvasTextController::m_RuntimeClass},
    {L"depth_func", &K3DShadowDepthFuncController::m_RuntimeClass},
    {L"instance_entry", &K3DInstanceEntryController::m_RuntimeClass},
    {L"instance_rotator", &K3DInstanceRotationController::m_RuntimeClass},
    {L"movie_track", &K3DCanvasMovieTrackController::m_RuntimeClass},
    {L"physics_instance", &K3DOPhysicsInstancingController::m_RuntimeClass},
    {L"standard_shader", &K3DStandardShaderController::m_RuntimeClass},
    {L"user_shader", &K3DUserShaderController::m_RuntimeClass},
    {L"wave8_shader", &K3DSimpleWaterShaderController::m_RuntimeClass},
    {L"velnor_instance", &K3DSceneComposer::VelnorInstance::m_RuntimeClass},
};

// Publishes the records by being constructed. Its one object, g_publishRecords, has static
// storage, so the constructor runs as part of the program's start-up and nobody has to call it.
// The type has no data; the object exists for this side effect alone. It has internal linkage, so
// when this code sits in a static library the object cannot make the linker take it in; a
// reference to k3dGetComposerBuiltinTypes, which has external linkage, can.
struct PublishRecords
{
    // The language does not fix the order of this constructor against static objects of other
    // source units. AddBuiltinTypeRecords must therefore work before such objects are constructed,
    // and whatever it keeps the records in must not rely on them. The two record tables raise no
    // such question: they are defined earlier in the same unit and consist of literals and
    // addresses.
    PublishRecords()
    {
        // The count is taken from the array, so a row added to kItemRecords is published without a
        // second edit; the eight rows now give 8. The division works on the array only: on a
        // pointer to the rows it would divide the size of a pointer. The table has static storage,
        // so the address passed here stays valid for the whole run, whether or not the receiver
        // copies the rows.
        K3DCompositionManager::AddBuiltinTypeRecords(K3DCompositionManager::kindItem, kItemRecords,
                                                     (uint32_t)(sizeof(kItemRecords) / sizeof(kItemRecords[0])));
        // The kind is given once for the whole table, because a record holds only a word and a
        // class. Rows put into the wrong table would be published under the wrong kind, and
        // nothing in the record would show it. The two calls cover items and controllers; the
        // procedure words have rows in kBuiltinTypes but no record among these tables.
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindController, kControllerRecords,
            (uint32_t)(sizeof(kControllerRecords) / sizeof(kControllerRecords[0])));
    }
} g_publishRecords;

} // namespace

// Gives read access to the whole table, whose array is not visible outside this unit. The caller
// gets the first row and, through nCount, the number of rows; it has to go by that count, since no
// empty row closes the table. The rows have static storage, so the pointer may be kept for the
// whole run and must not be freed. The previous content of nCount is overwritten without being
// read.
const K3DComposerBuiltinType *k3dGetComposerBuiltinTypes(uint32_t &nCount)
{
    // Worked out at compile time: 33 item, 50 controller and 6 procedure rows make 89. The rows
    // are grouped by kind and, within a kind, sorted by the character codes of the word, which
    // puts sub_composition before subcomp_instance because the underscore has a lower code than
    // the letter c. A new row put in its place keeps that order, and the count follows by itself.
    nCount = (uint32_t)(sizeof(kBuiltinTypes) / sizeof(kBuiltinTypes[0]));
    return kBuiltinTypes;
}

} // namespace KovaraGL
