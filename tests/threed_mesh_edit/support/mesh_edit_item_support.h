// Doubles for the mesh editor item's tests: a composition with its document
// (whose free-text output is recorded), mesh modifiers that record what
// they were handed, a render context that records the instanced draws, and
// the byte forms of the item's blocks.
#pragma once

#include "tests/threed_mesh_edit/support/mesh_edit_random_edits.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/model/k3d_render_context.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene.h"

#include <memory>
#include <string>
#include <vector>

namespace mesh_edit_item {

using Item = KovaraGL::K3DMeshEditorSerializer;
using Editor = KovaraGL::K3DMeshEditor;
using Patch = KovaraGL::K3DMeshEditor::Patch;
typedef KovaraGL::K3DSceneComposer SC;

void InstallRenderHooks();

// A document whose free-text output is written down.
class RecordingComposer : public SC
{
public:
    explicit RecordingComposer(KovaraGL::K3DCompositionManager *pManager) : SC(pManager) {}
    void TraceText(const wchar_t *pwszText) override { texts.push_back(pwszText != nullptr ? pwszText : L""); }
    std::vector<std::wstring> texts;
};

// A composition with its document and a scene; items added are owned by the
// composition.
struct Stage
{
    Stage();
    ~Stage();
    Item *AddItem(const wchar_t *pwszId);
    SC::SpaceSerializer *AddSpace(const wchar_t *pwszId, const K3DMatrix &rotation, const K3DVector &position);

    std::unique_ptr<KovaraGL::K3DScene> scene{new KovaraGL::K3DScene};
    KovaraGL::K3DCompositionManager manager;
    RecordingComposer composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};
};

// A modifier that moves every point of its target by (dx, 0, 0) and writes
// down what it was handed.
class ShiftModifier : public Item::MeshController
{
public:
    explicit ShiftModifier(float dx_ = 1) : MeshController(L"test_shift"), dx(dx_) {}
    Editor *ModifyMeshEditor(Editor *pTarget, const Editor *pSource) override;

    float dx;
    int calls = 0;
    std::vector<const Editor *> targets;
    std::vector<const Editor *> sources;
    // Grid columns of the target's first patch at each call.
    std::vector<uint32_t> targetColumns;
};

// A render context that writes down every instanced draw.
class RecordingContext : public KovaraGL::K3DRenderContext
{
public:
    struct Draw
    {
        KovaraGL::K3DMaterial *pMaterial;
        KovaraGL::K3DVertexBufferInterface *pBuffer;
        uint32_t nInstances;
        std::vector<float> firstMatrix;
    };
    RecordingContext() : K3DRenderContext(nullptr, false) {}
    int32_t AddVertexBuffer(KovaraGL::K3DMaterial *pMaterial, uint32_t nFlags,
                            KovaraGL::K3DVertexBufferInterface *pBuffer, int32_t iFirstMesh, int32_t iEndMesh,
                            uint32_t nInstances, const K4DFloatMatrix *pMatrices, const Color3D *pColors) override;
    std::vector<Draw> draws;
};

// A grid patch of the size in slot 0, points on z = 0 at (c, l).
Patch *AddGrid(Editor &model, uint32_t columns, uint32_t lines, int32_t material = 0);

// The item's block of a parameter as it hands it out in full.
std::vector<uint8_t> ItemBlock(Item &item, int nIndex);
uint32_t Word(const std::vector<uint8_t> &bytes, size_t offset);

// Every vertex position of every mesh of a buffer, mesh by mesh.
std::vector<std::vector<float>> MeshPositions(KovaraGL::K3DVertexBufferInterface &buffer);

} // namespace mesh_edit_item
