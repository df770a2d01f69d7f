// The engine's static registration table: the initialisers that run before
// the program's start-up (and before qvxInitializeLibrary), in this order,
// and fill the class-name factory map, the five scenario tag lists and the
// default materials.
//
// Each line is one initialiser.  A commented line is the place of a class,
// list or material set whose code is not part of the program yet; it turns
// into its initialiser, at the same place, when that code arrives.  A class
// line registers the class under its record's name and stores the creation
// function in the record's third word (RegisterClassOf); a tag list is
// registered as one initialiser per record pushed onto the list's head
// (PushTagRecord); the materials are constructed in place and destroyed by
// one exit routine.
//
// The table is built once for each set of registering areas that some
// program links: NOLVIX_REGISTER_<AREA> is 1 for each area of the set, and
// an area's lines stand under its define.
#include "common/kovaragl/kgl_registration.h"
#if NOLVIX_REGISTER_KOVARAGL_WINDOW
// The window layer's device classes, in the builds of the table for the
// programs that link it; their registration lies with the classes.
#include "common/kovaragl/window/kgl_input_device_registration.h"
#endif
#if NOLVIX_REGISTER_KOVARAGLX
// The sprite layer's classes, in the build of the table for the programs
// that link it.
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit_column.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_mesh_warp.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_shading_off.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_tone.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_frame.h"
#include "common/kovaraglx/sprite/kglx_sprite_list.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_mesh_highlight.h"
#include "common/kovaraglx/sprite/kglx_sprite_mouse_scroller.h"
#include "common/kovaraglx/sprite/kglx_sprite_movie.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovaraglx/sprite/kglx_sprite_multi_view.h"
#include "common/kovaraglx/sprite/kglx_sprite_progress_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_rectangle.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "common/kovaraglx/sprite/kglx_sprite_wave_highlight.h"
#include "common/kovaraglx/sprite/kglx_window_sprite_classes.h"
#endif
#if NOLVIX_REGISTER_THREED_SCENE
// The scene graph's classes, in the build of the table for the programs that
// link it.
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_animation.h"
#include "threed/scene/k3d_scene_billboard_item.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_light.h"
#include "threed/scene/k3d_scene_model_item.h"
#include "threed/scene/k3d_scene_sound_item.h"
#endif
#if NOLVIX_REGISTER_KOVARAGLX_RENDER
// The scene sprites' drawer, in the build of the table for the programs that
// link them.
#include "common/kovaraglx/render/kglx_sprite_depth_drawer.h"
#endif
#if NOLVIX_REGISTER_THREED_ANIM
// The pose animators, in the build of the table for the programs that link
// the skeletal layer.
#include "threed/anim/k3d_pose_animator.h"
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
// The scene composer's classes, in the build of the table for the programs
// that link it.
#include "threed/composer/extra/k3d_canvas_controllers.h"
#include "threed/composer/extra/k3d_canvas_media_tracks.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/extra/k3d_canvas_billboard.h"
#include "threed/composer/extra/k3d_canvas_blur_effect_controller.h"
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
#include "threed/composer/k3d_composer_collider.h"
#include "threed/composer/k3d_composer_light.h"
#include "threed/composer/k3d_composer_model.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composer_velnor_instance.h"
#endif
#if NOLVIX_REGISTER_THREED_MESH_EDIT
// The mesh editor's composer items, in the build of the table for the
// programs that link it.
#include "threed/mesh_edit/k3d_bone_phys_material_serializer.h"
#include "threed/mesh_edit/k3d_bone_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/mesh_edit/modifiers/k3d_array_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_mirror_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_morph_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_weight_mesh_controllers.h"
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
// The composer items' classes, in the build of the table for the programs
// that link them.
#include "threed/items/k3d_camera_relative_space.h"
#include "threed/items/k3d_composition_player_controller.h"
#include "threed/items/k3d_dynamic_camera.h"
#include "threed/items/k3d_model_partial_render_controller.h"
#include "threed/items/k3d_lod_model_controllers.h"
#include "threed/items/k3d_quick_visible_flag_controller.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/items/k3d_inertial_pose_controller.h"
#include "threed/items/k3d_multi_model_serializer.h"
#include "threed/items/k3d_pose_track_controllers.h"
#include "threed/items/k3d_resource_atlas_texture_proc.h"
#include "threed/items/k3d_resource_composition_baker_proc.h"
#include "threed/items/k3d_resource_image_procs.h"
#include "threed/items/k3d_resource_perlin_proc.h"
#include "threed/items/k3d_cube_environment_map_serializer.h"
#include "threed/items/k3d_curtain_effect_serializer.h"
#include "threed/items/k3d_delay_light_serializer.h"
#include "threed/items/k3d_glow_dof_serializers.h"
#include "threed/items/k3d_ss_global_illumination_serializer.h"
#include "threed/items/k3d_lens_flare_serializer.h"
#include "threed/items/k3d_string_billboard.h"
#include "threed/items/k3d_bullet_sound_controller.h"
#include "threed/items/k3d_bullet_subcomposition_controller.h"
#include "threed/items/k3d_sound_item_serializer.h"
#include "threed/items/k3d_billboard_serializer.h"
#include "threed/items/k3d_space_reference_controller.h"
#include "threed/items/k3d_sub_comp_instance_serializer.h"
#include "threed/items/k3d_sub_composition_serializer.h"
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER_VR
// The composer's VR classes, in the build of the table for the programs that
// link them.
#include "threed/composer/extra/vr/k3d_camera_hmd_position.h"
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"
#include "threed/composer/extra/vr/k3d_vr_hand_controller.h"
#include "threed/composer/extra/vr/k3d_vr_item_set_space.h"
#endif
#if NOLVIX_REGISTER_THREED_PROCEDURAL
// The composer's procedural geometry items, in the build of the table for
// the programs that link them.
#include "threed/procedural/k3d_cascade_plane_mesh_controller.h"
#include "threed/procedural/k3d_battery_item.h"
#include "threed/procedural/k3d_bullet_draw_controller.h"
#include "threed/procedural/k3d_bullet_particle_controller.h"
#include "threed/procedural/k3d_bullet_render_controller.h"
#include "threed/procedural/k3d_bullet_item.h"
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
#endif
#if NOLVIX_REGISTER_QVXXS_NATIVES
// The native-call library's built-in tables, in the build of the table for
// the programs that link it.
#include "common/qvxxs/natives/nxs_builtin_native_table.h"
#endif
#if NOLVIX_REGISTER_CALVORIA
// The scenario runtime's classes and tag lists, in the build of the table for
// the programs that link it.
#include "common/calvoria/cgl_graphics_layer.h"
#include "common/calvoria/cgl_graphics_processor.h"
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_message_processor.h"
#include "common/calvoria/cgl_sound_processor.h"
#include "common/calvoria/cgl_std_message_processor.h"
#include "common/calvoria/cgl_variables_processor.h"
#endif

namespace {

using namespace KovaraGL;

#if NOLVIX_REGISTER_CALVORIA
// The core processor's record of that place in its push order.
template <unsigned N> void PushCoreTag()
{
    static_assert(N < CalvoriaGL::CGLLumicCoreProcessor::tagCount);
    PushTagRecord(CalvoriaGL::CGLLumicCoreProcessor::s_pTagList, CalvoriaGL::CGLLumicCoreProcessor::s_aTagRecords[N]);
}

// The message processors' record of that place in its push order.
template <unsigned N> void PushMessageTag()
{
    static_assert(N < CalvoriaGL::CGLMessageProcessor::tagCount);
    PushTagRecord(CalvoriaGL::CGLMessageProcessor::s_pTagList, CalvoriaGL::CGLMessageProcessor::s_aTagRecords[N]);
}

// The graphics processor's record of that place in its push order.
template <unsigned N> void PushGraphicsTag()
{
    static_assert(N < CalvoriaGL::CGLGraphicsProcessor::tagCount);
    PushTagRecord(CalvoriaGL::CGLGraphicsProcessor::s_pTagList, CalvoriaGL::CGLGraphicsProcessor::s_aTagRecords[N]);
}

// The sound processor's record of that place in its push order.
template <unsigned N> void PushSoundTag()
{
    static_assert(N < CalvoriaGL::CGLSoundProcessor::tagCount);
    PushTagRecord(CalvoriaGL::CGLSoundProcessor::s_pTagList, CalvoriaGL::CGLSoundProcessor::s_aTagRecords[N]);
}

// The variables processor's record of that place in its push order.
template <unsigned N> void PushVariablesTag()
{
    static_assert(N < CalvoriaGL::CGLVariablesProcessor::tagCount);
    PushTagRecord(CalvoriaGL::CGLVariablesProcessor::s_pTagList, CalvoriaGL::CGLVariablesProcessor::s_aTagRecords[N]);
}
#endif

// The table keeps its listed order and its commented places as written.
// clang-format off
const KGLStaticInitialiser g_staticInitialisers[] = {
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterSpriteWindowPaintInterfaceClass,
    &RegisterSpriteWindowMouseInterfaceClass,
    &RegisterSpriteWindowKeyInterfaceClass,
    &RegisterWindowSpriteClass,
#endif
#if NOLVIX_REGISTER_KOVARAGL
    &RegisterClassOf<KovaraGL::KGLObject>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteDrawer>,
    &RegisterClassOf<KovaraGL::KGLSpriteTimer>,
    &RegisterClassOf<KovaraGL::KGLSpriteMouseListener>,
    &RegisterClassOf<KovaraGL::KGLSpriteMouseStateListener>,
    &RegisterClassOf<KovaraGL::KGLSpriteKeyListener>,
    &RegisterClassOf<KovaraGL::KGLSprite::Action>,
    &RegisterClassOf<KovaraGL::KGLSpriteAction>,
    &RegisterClassOf<KovaraGL::KGLSprite::Imager>,
    &RegisterClassOf<KovaraGL::KGLSpriteAnimator>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSprite::Buffer>,
    &RegisterClassOf<KovaraGL::KGLSprite>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteMovie>,
    &RegisterClassOf<KovaraGL::KGLResourceManager>,
    &RegisterClassOf<KovaraGL::KGLSkinManager>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterVirtualInputPollingTimerClass,
    &RegisterVirtualInputClass,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteFormed>,
    &RegisterClassOf<KovaraGL::KGLSpriteFormFramed>,
    &RegisterClassOf<KovaraGL::KGLSpriteButton>,
    &RegisterClassOf<KovaraGL::KGLSpriteMessage>,
    &RegisterClassOf<KovaraGL::KGLSpriteRectangle::KGLRectDrawer>,
    &RegisterClassOf<KovaraGL::KGLSpriteRectangle>,
    &RegisterClassOf<KovaraGL::KGLSpriteText>,
#endif
#if NOLVIX_REGISTER_THREED_ANIM
    &RegisterClassOf<KovaraGL::K3DDynamicModelItem::PoseAnimator>,
    &RegisterClassOf<KovaraGL::K3DModelPoseAnimator>,
#endif
    // The six default materials g_defaultMaterials, constructed from their
    // surface attribute records in the order of their table, with one exit
    // routine (RegisterExitRoutine) that destroys all six.
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DSceneComposer::SpaceSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DSceneComposer::LightSerializer>,
    &RegisterClassOf<KovaraGL::K3DSceneComposer::CameraSerializer>,
    &RegisterClassOf<KovaraGL::K3DSceneComposer::ModelSerializer>,
    &RegisterClassOf<KovaraGL::K3DSceneComposer::ColliderController>,
    &RegisterClassOf<KovaraGL::K3DSceneComposer::VelnorInstance>,
#endif
#if NOLVIX_REGISTER_THREED_SCENE
    &RegisterClassOf<KovaraGL::K3DSceneAnimation>,
    &RegisterClassOf<KovaraGL::K3DSceneRotationBezier>,
    &RegisterClassOf<KovaraGL::K3DSceneAngleBezier>,
    &RegisterClassOf<KovaraGL::K3DSceneZoomBezier>,
    &RegisterClassOf<KovaraGL::K3DSceneMoveBezier>,
    &RegisterClassOf<KovaraGL::K3DSceneTransparencyBezier>,
    &RegisterClassOf<KovaraGL::K3DSceneColorBezier>,
    &RegisterClassOf<KovaraGL::K3DSceneLayeredParamBezier>,
    &RegisterClassOf<KovaraGL::K3DSceneItem>,
    &RegisterClassOf<KovaraGL::K3DSceneSpace>,
    &RegisterClassOf<KovaraGL::K3DSceneLight>,
    &RegisterClassOf<KovaraGL::K3DSceneCamera>,
    &RegisterClassOf<KovaraGL::K3DSceneModelItem>,
    &RegisterClassOf<KovaraGL::K3DSceneBillboardItem>,
    &RegisterClassOf<KovaraGL::K3DSceneSoundItem>,
    &RegisterClassOf<KovaraGL::K3DScenePhysicsSceneItem>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteMultiView::SecondaryBuffer>,
    &RegisterClassOf<KovaraGL::KGLSpriteMultiView>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DResourceAtlasTextureProc>,
    &RegisterClassOf<KovaraGL::K3DRsrc3DTextureBuilderProc>,
    &RegisterClassOf<KovaraGL::K3DRsrcImageRepeaterProc>,
    &RegisterClassOf<KovaraGL::K3DRsrcImagePerlinProc>,
    &RegisterClassOf<KovaraGL::K3DRsrcImageBumpNormalProc>,
    &RegisterClassOf<KovaraGL::K3DResourceCompositionBakerProc>,
    &RegisterClassOf<KovaraGL::K3DCubeEnvironmentMapSerializer>,
    &RegisterClassOf<KovaraGL::K3DDelayLightSerializer>,
    &RegisterClassOf<KovaraGL::K3DSSGlobalIlluminationSerializer>,
    &RegisterClassOf<KovaraGL::K3DGlowEffectSerializer>,
    &RegisterClassOf<KovaraGL::K3DDepthOfFieldEffectSerializer>,
    &RegisterClassOf<KovaraGL::K3DCurtainEffectSerializer>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteFrame>,
#endif
#if NOLVIX_REGISTER_THREED_PROCEDURAL
    &RegisterClassOf<KovaraGL::K3DCyclicInstanceController>,
    &RegisterClassOf<KovaraGL::K3DCyclicMatrixController>,
    &RegisterClassOf<KovaraGL::K3DMeshBezierPathController>,
#endif
#if NOLVIX_REGISTER_THREED_PROCEDURAL
    &RegisterClassOf<KovaraGL::K3DThunderMeshController>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DCompositionPlayerController>,
    &RegisterClassOf<KovaraGL::K3DQuickVisibleFlagController>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DCameraRelativeSpace>,
    &RegisterClassOf<KovaraGL::K3DCameraRelativeController>,
    &RegisterClassOf<KovaraGL::K3DDynamicCamera>,
    &RegisterClassOf<KovaraGL::K3DCameraWiggleController>,
    &RegisterClassOf<KovaraGL::K3DCameraOffsetController>,
    &RegisterClassOf<KovaraGL::K3DCameraRelationController>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DSpaceReferenceController>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DDynamicModelSerializer::PoseTrack>,
    &RegisterClassOf<KovaraGL::K3DDynamicModelSerializer::IKBoneTrack>,
    &RegisterClassOf<KovaraGL::K3DDynamicModelSerializer>,
    &RegisterClassOf<KovaraGL::K3DInertialPoseController>,
    &RegisterClassOf<KovaraGL::K3DMultiModelSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DLODModelInstanceController>,
    &RegisterClassOf<KovaraGL::K3DLODModelShaderController>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DModelPartialRenderController>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DBillboardSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DStringBillboardSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DSubCompositionSerializer>,
    &RegisterClassOf<KovaraGL::K3DSubCompInstanceSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DSoundItemSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DLensFlareSerializer>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteMenuList>,
#endif
#if NOLVIX_REGISTER_THREED_PROCEDURAL
    &RegisterClassOf<KovaraGL::K3DBulletItemSerializer>,
    &RegisterClassOf<KovaraGL::K3DBatteryItemSerializer>,
    &RegisterClassOf<KovaraGL::K3DBulletDrawController>,
    &RegisterClassOf<KovaraGL::K3DBulletRenderController>,
    &RegisterClassOf<KovaraGL::K3DBulletParticleController>,
#endif
#if NOLVIX_REGISTER_THREED_ITEMS
    &RegisterClassOf<KovaraGL::K3DBulletSoundController>,
    &RegisterClassOf<KovaraGL::K3DBulletSubCompositionController>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteMouseScrollerListener>,
    &RegisterClassOf<KovaraGL::KGLSpriteMouseScroller>,
#endif
#if NOLVIX_REGISTER_THREED_PROCEDURAL
    &RegisterClassOf<KovaraGL::K3DMeshBufferItemSerializer>,
    &RegisterClassOf<KovaraGL::K3DIndirectMeshBuilderSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_PROCEDURAL
    &RegisterClassOf<KovaraGL::K3DPolyhedronMeshController>,
    &RegisterClassOf<KovaraGL::K3DStandardMeshController>,
    &RegisterClassOf<KovaraGL::K3DModelRefMeshController>,
    &RegisterClassOf<KovaraGL::K3DCascadePlaneMeshController>,
#endif
#if NOLVIX_REGISTER_THREED_PROCEDURAL
    &RegisterClassOf<KovaraGL::K3DTreeMeshBuilderController>,
#endif
#if NOLVIX_REGISTER_THREED_MESH_EDIT
    &RegisterClassOf<KovaraGL::K3DBonePhysMaterialSerializer>,
    &RegisterClassOf<KovaraGL::K3DBoneSerializer>,
    &RegisterClassOf<KovaraGL::K3DMeshEditorSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_PROCEDURAL
    &RegisterClassOf<KovaraGL::K3DMarkerItemSerializer>,
#endif
#if NOLVIX_REGISTER_THREED_MESH_EDIT
    &RegisterClassOf<KovaraGL::K3DMorphMeshController>,
    &RegisterClassOf<KovaraGL::K3DNormalMeshController>,
    &RegisterClassOf<KovaraGL::K3DDisplacementMeshController>,
    &RegisterClassOf<KovaraGL::K3DMirrorMeshController>,
    &RegisterClassOf<KovaraGL::K3DArrayMeshController>,
    &RegisterClassOf<KovaraGL::K3DBooleanMeshController>,
    &RegisterClassOf<KovaraGL::K3DBakedMeshController>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DCanvasSerializer>,
    &RegisterClassOf<KovaraGL::K3DCanvasImageController>,
    &RegisterClassOf<KovaraGL::K3DCanvasBasicFormController>,
    &RegisterClassOf<KovaraGL::K3DCanvasAudioTrackController>,
    &RegisterClassOf<KovaraGL::K3DCanvasMovieTrackController>,
    &RegisterClassOf<KovaraGL::K3DCanvasTextController>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DCanvasBillboardController>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DCanvasBlurEffectController>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteFilter>,
    &RegisterClassOf<KovaraGL::KGLSpriteFilterTransparencyDrawer>,
    &RegisterClassOf<KovaraGL::KGLSpriteFilterBlendAlpha>,
    &RegisterClassOf<KovaraGL::KGLSpriteFilterTone>,
    &RegisterClassOf<KovaraGL::KGLSpriteFilterShadingOff>,
    &RegisterClassOf<KovaraGL::KGLSpriteFilterMeshWarp::Effector>,
    &RegisterClassOf<KovaraGL::KGLSpriteFilterMeshWarp>,
    &RegisterClassOf<KovaraGL::KGLSpriteMeshHighlight>,
    &RegisterClassOf<KovaraGL::KGLSpriteWaveHighlight::Effector>,
    &RegisterClassOf<KovaraGL::KGLSpriteWaveHighlight::WaveEffector>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteWaveHighlight>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DParticleSerializer>,
    &RegisterClassOf<KovaraGL::K3DParticleShootSerializer>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteProgressBar>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteEdit>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteEditColumn>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DStandardShaderController>,
    &RegisterClassOf<KovaraGL::K3DUserShaderController>,
    &RegisterClassOf<KovaraGL::K3DShadowDepthFuncController>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DSimpleWaterShaderController>,
#endif
#if NOLVIX_REGISTER_KOVARAGLX
    &RegisterClassOf<KovaraGL::KGLSpriteScrollBar>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER
    &RegisterClassOf<KovaraGL::K3DInstanceEntryController>,
    &RegisterClassOf<KovaraGL::K3DMultiInstanceSerializer>,
    &RegisterClassOf<KovaraGL::K3DInstanceRotationController>,
    &RegisterClassOf<KovaraGL::K3DOPhysicsInstancingController>,
#endif
#if NOLVIX_REGISTER_THREED_COMPOSER_VR
    &RegisterClassOf<KovaraGL::K3DCameraHMDPosition>,
    &RegisterClassOf<KovaraGL::K3DVRControllerModelSerializer>,
    &RegisterClassOf<KovaraGL::K3DVRHandController>,
    &RegisterClassOf<KovaraGL::K3DVRItemSetSpace>,
#endif
#if NOLVIX_REGISTER_KOVARAGL_WINDOW
    &KovaraGL::UI::RegisterJoyStickClass,
    &KovaraGL::UI::RegisterVibratorClass,
    &KovaraGL::UI::RegisterPostureSensorClass,
#endif
#if NOLVIX_REGISTER_KOVARAGLX_RENDER
    &RegisterClassOf<KovaraGL::KGLSpriteDepthDrawer>,
#endif
#if NOLVIX_REGISTER_CALVORIA
    &RegisterClassOf<CalvoriaGL::CGLGraphicsLayer::LayerMoveAction>,
    &RegisterClassOf<CalvoriaGL::CGLGraphicsLayer>,
    &RegisterClassOf<CalvoriaGL::CGLGraphicsProcessor>,
    // The graphics processor's tag list (20 records, pushed in this order): "screen_init",
    //   "screen_clone", "screen_delete", "screen_swap", "screen_select", "layer_create",
    //   "layer_image", "layer_delete", "layer_exist", "layer_parameter", "layer_pre_move",
    //   "layer_add_move", "layer_start_move", "layer_wait_move", "layer_flush_move",
    //   "layer_add_filter", "layer_clear_filter", "layer_operate", "layer_freeze",
    //   "layer_defrost".
    &PushGraphicsTag<0>, &PushGraphicsTag<1>, &PushGraphicsTag<2>, &PushGraphicsTag<3>, &PushGraphicsTag<4>,
    &PushGraphicsTag<5>, &PushGraphicsTag<6>, &PushGraphicsTag<7>, &PushGraphicsTag<8>, &PushGraphicsTag<9>,
    &PushGraphicsTag<10>, &PushGraphicsTag<11>, &PushGraphicsTag<12>, &PushGraphicsTag<13>, &PushGraphicsTag<14>,
    &PushGraphicsTag<15>, &PushGraphicsTag<16>, &PushGraphicsTag<17>, &PushGraphicsTag<18>, &PushGraphicsTag<19>,
#endif
#if NOLVIX_REGISTER_CALVORIA
    &RegisterClassOf<CalvoriaGL::CGLSoundProcessor>,
    // The sound processor's tag list (4 records, pushed in this order): "sound_play",
    //   "sound_stop", "sound_volume", "sound_wait".
    &PushSoundTag<0>, &PushSoundTag<1>, &PushSoundTag<2>, &PushSoundTag<3>,
    &RegisterClassOf<CalvoriaGL::CGLVariablesProcessor>,
    // The variables processor's tag list (5 records, pushed in this order): "label",
    //   "add_deed", "init_sflag", "set_sflag", "add_sflag".
    &PushVariablesTag<0>, &PushVariablesTag<1>, &PushVariablesTag<2>, &PushVariablesTag<3>,
    &PushVariablesTag<4>,
#endif
    // The message processors' tag list (19 records, pushed in this order): "voice", "voices",
    //   "voice_stop", "voice_sync", "msg_window_id", "msg_show_window", "msg_set_face",
    //   "msg_clear_face", "msg_pause", "msg_sync", "msg", "msg_clear", "enable_skip",
    //   "disable_skip", "keep_skip", "scene_skip", "begin_selector", "add_menu_item",
    //   "end_selector".
#if NOLVIX_REGISTER_CALVORIA
    &PushMessageTag<0>, &PushMessageTag<1>, &PushMessageTag<2>, &PushMessageTag<3>, &PushMessageTag<4>,
    &PushMessageTag<5>, &PushMessageTag<6>, &PushMessageTag<7>, &PushMessageTag<8>, &PushMessageTag<9>,
    &PushMessageTag<10>, &PushMessageTag<11>, &PushMessageTag<12>, &PushMessageTag<13>, &PushMessageTag<14>,
    &PushMessageTag<15>, &PushMessageTag<16>, &PushMessageTag<17>, &PushMessageTag<18>,
#endif
#if NOLVIX_REGISTER_CALVORIA
    &RegisterClassOf<CalvoriaGL::CGLStdMessageProcessor>,
    &RegisterClassOf<CalvoriaGL::CGLLumicCoreProcessor>,
    // The core processor's tag list, pushed in this order: "jump", "call", "return", "if",
    //   "elseif", "else", "while", "break", "continue", "thread", "terminate", "eval", "fwait",
    //   "wait", "wait_for", "start_timer", "wait_timer", "permit_skip", "prohibit_skip",
    //   "dis_interrupt", "trace", "nop".
    &PushCoreTag<0>, &PushCoreTag<1>, &PushCoreTag<2>, &PushCoreTag<3>, &PushCoreTag<4>,
    &PushCoreTag<5>, &PushCoreTag<6>, &PushCoreTag<7>, &PushCoreTag<8>, &PushCoreTag<9>,
    &PushCoreTag<10>, &PushCoreTag<11>, &PushCoreTag<12>, &PushCoreTag<13>, &PushCoreTag<14>,
    &PushCoreTag<15>, &PushCoreTag<16>, &PushCoreTag<17>, &PushCoreTag<18>, &PushCoreTag<19>,
    &PushCoreTag<20>, &PushCoreTag<21>,
    &RegisterClassOf<CalvoriaGL::CGLKernel>,
#endif
#if NOLVIX_REGISTER_QVXXS_NATIVES
    &NXSKovara2::InstallBuiltinNativeTables,
#endif
};
// clang-format on

struct StaticRegistration
{
    StaticRegistration()
    {
        RunStaticInitialisers(g_staticInitialisers, sizeof(g_staticInitialisers) / sizeof(g_staticInitialisers[0]));
    }
} g_staticRegistration;

} // namespace
