// Converting a loaded model buffer back into editable composition items:
// its bones become a tree of bone spaces, its bone physics materials
// material items under a space "phys_params", its markers marker items
// under their bones or a space "markers", and every mesh a mesh editor item
// under a space "meshs" with one patch, its extended attributes as weight
// layers "ex_attr%d", its bone weights as bone layers and its morph meshes
// as morph controllers.
//
// The model comes from a file: a mesh whose vertex run, attribute arrays
// or indices do not lie inside the model's arrays is skipped (no item), and
// bone weights are read only inside each bone's covered range.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/k3d_composition.h"

#include <map>
#include <string>

namespace KovaraGL {

class K3DModelBuffer;
class K3DModelBoneSpace;

// A bone's name in the model's bone table -> the name its bone space item
// received in the composition.
typedef std::map<std::wstring, std::wstring> K3DBoneNameDictionary;

// Builds the items under the parent space; 0.
NSL_EXPORT int k3dBuildCompositionFromModel(K3DSceneComposer::SpaceSerializer *pParent,
                                            K3DSceneComposer::Composition *pComposition, K3DModelBuffer *pModel);
// Adds a space or an item under the parent with the name made unique in
// the composition; false when it could not be added.
NSL_EXPORT bool k3dAddCompositionObject(K3DSceneComposer::Composition *pComposition,
                                        K3DSceneComposer::SpaceSerializer *pParent, const wchar_t *pwszName,
                                        K3DSceneComposer::ItemSerializer *pObject);
NSL_EXPORT void k3dBuildBoneSpaceItems(K3DSceneComposer::SpaceSerializer *pParent,
                                       K3DSceneComposer::Composition *pComposition, K3DBoneNameDictionary &dictionary,
                                       K3DModelBuffer *pModel, K3DModelBoneSpace *pBoneSpace);
NSL_EXPORT void k3dAddBonePhysMaterialItems(K3DSceneComposer::SpaceSerializer *pParent,
                                            K3DSceneComposer::Composition *pComposition, K3DModelBuffer *pModel);
NSL_EXPORT void k3dAddMarkerItems(K3DSceneComposer::Composition *pComposition,
                                  K3DSceneComposer::SpaceSerializer *pMarkers, K3DBoneNameDictionary &dictionary,
                                  K3DModelBuffer *pModel);
NSL_EXPORT void k3dAddMeshEditorItems(K3DSceneComposer::Composition *pComposition,
                                      K3DSceneComposer::SpaceSerializer *pMeshes, K3DBoneNameDictionary &dictionary,
                                      K3DModelBuffer *pModel);

} // namespace KovaraGL
