// Baking a whole composition into one model buffer: every visible mesh item
// of the space tree, once per instance, becomes meshes of the model with its
// placement baked into the vertices; materials and their texture images are
// copied once each into the model's libraries; spaces, bone spaces and
// animated items become bones, and the composition's timeline is sampled
// frame by frame into the joints and visibility tracks of one pose; markers
// and bone physics materials are carried over; optional passes then merge
// meshes and materials by name, group and material.
//
// The composition-baking resource procedure looks the entry point up by its
// plain name and keeps the model when it answers 0.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/k3d_composition.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DModelBuffer;

// The options of one bake, filled by the caller and only read here.
struct K3DModelBakeParam
{
    enum : uint32_t
    {
        // The model's texture library refers to the composition's own images
        // and its material library to the composition's own materials: a
        // model built with either must not outlive its composition.
        flagShareImages = 0x0001,
        flagShareMaterials = 0x0002,
        // Skinned items keep at most four bone weights per point.
        flagOptimizeBones = 0x0004,
        // Merge the meshes of each mesh group (ignored with flagMergeByMaterial).
        flagMergeMeshGroups = 0x0010,
        // Merge all meshes that share a material.
        flagMergeByMaterial = 0x0020,
        // Merge meshes, and materials, whose names share the part after '@'.
        flagMergeByMeshId = 0x0040,
        flagMergeByMaterialId = 0x0080,
        // Write the composition into the model's extension document.
        flagEmbedComposition = 0x0100,
        // The pose is built but not kept in the model.
        flagNoPose = 0x0200,
        // No bones, no pose joints, no bone weights.
        flagWithoutBones = 0x0400,
        // Fail (answer 1) when a material or texture an item names is not
        // loaded yet.
        flagStrict = 0x1000,
        // Copy every material of the composition's material-library assets
        // first.
        flagMaterialLibraries = 0x2000,
        // Take hidden items, and descend into hidden spaces.
        flagAllItems = 0x10000,
        flagAllSpaces = 0x20000,
    };

    uint32_t m_nFlags = 0;
    // The name the pose is stored under in the model's pose library (not
    // owned).
    const wchar_t *m_pszName = nullptr;
    // The bake transform of the whole composition: a point p of the scene
    // lands at m_matTransform x p + m_vOffset.
    K3DMatrix m_matTransform = K3DMatrix(1.0, 1.0, 1.0);
    K3DVector m_vOffset;
};

// Bakes the tree under pRoot (the composition itself for a whole bake) into
// pModel, which the caller created empty and keeps owning also on failure.
// 0 (KSystem::statusSuccess) on success; else the first failing step's code
// (1, statusFailed: a strict build met a material or texture that is not
// loaded yet); 3 (statusInvalidParameter) for a missing argument.
NSL_API int k3dBuildModelFromComposition(K3DModelBuffer *pModel, K3DSceneComposer::Composition *pComposition,
                                         K3DSceneComposer::SpaceSerializer *pRoot, const K3DModelBakeParam *pParam);

} // namespace KovaraGL
