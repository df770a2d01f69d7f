// The area's rows in the machine's class-library table, merged with the
// rows installed before it at static initialisation (the area is linked
// whole): the machine's library rows find ModelBuffer, ModelPose,
// ModelPoseLibrary and the eight scene classes by name.
#include "velnor/classlib/threed/vn_classlib_threed_support.h"
#include "velnor/classlib/threed/vn_model_buffer_class.h"
#include "velnor/classlib/threed/vn_model_pose_classes.h"
#include "velnor/classlib/threed/vn_scene_classes.h"
#include "velnor/classlib/threed/vn_scene_item_classes.h"
#include "velnor/classlib/threed/vn_scene_parameter_classes.h"
#include "velnor/classlib/vn_classlib_hook.h"

namespace Velnor {
namespace {

const VNClassLibraryHook s_aThreeDRows[] = {
    {L"ModelBuffer", &MakeModelBufferClass, nullptr},           {L"ModelPose", &MakeModelPoseClass, nullptr},
    {L"ModelPoseLibrary", &MakeModelPoseLibraryClass, nullptr}, {L"Scene", &MakeSceneClass, nullptr},
    {L"SceneManager", &MakeSceneManagerClass, nullptr},         {L"SceneComposer", &MakeSceneComposerClass, nullptr},
    {L"SceneParameter", &MakeSceneParameterClass, nullptr},     {L"SceneProperty", &MakeScenePropertyClass, nullptr},
    {L"SceneController", &MakeSceneControllerClass, nullptr},   {L"SceneItem", &MakeSceneItemClass, nullptr},
    {L"SceneComposition", &MakeSceneCompositionClass, nullptr}, {nullptr, nullptr, nullptr},
};

struct ThreeDClassLibraryRegistration
{
    ThreeDClassLibraryRegistration() { vnInstallThreeDClassLibraryHook(); }
} s_registration;

} // namespace
} // namespace Velnor

void vnInstallThreeDClassLibraryHook()
{
    (void)vnMergeClassLibraryRows(Velnor::s_aThreeDRows);
}
