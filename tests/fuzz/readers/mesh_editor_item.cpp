// Reader of the mesh editor item's data parameters: the first input byte
// chooses the model block (parameter 19) in its byte form, the same block
// as Base64 text, or the instance list block (parameter 46); the rest is
// the block.  A refused block leaves both blocks as they were; whatever is
// taken, the item still rebuilds, draws into a recording context and
// registers its collision meshes.
#include "fuzz_harness.h"

#include "common/kovara/ksys_string.h"
#include "tests/support/threed_mesh_edit/mesh_edit_models.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/model/k3d_render_context.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "threed/scene/k3d_scene.h"

#include <string>

using KovaraGL::K3DMeshEditorSerializer;

namespace {

// Turns an input into one change to an item and then uses the item, whether the change was taken
// or not. WithForm puts the form byte before a block when seeds are made, and Read strips it off
// again to choose the parameter and the call. ItemBlock is the yardstick: Read saves both
// parameters before the change and compares them afterwards, which shows that a refusal had no
// effect and is the only way the text form's outcome is found. The seeds use just the byte form
// and the instance form; a changed first byte reaches the text form.
enum : uint8_t
{
    formModelBytes = 0,
    formModelText = 1,
    formInstances = 2,
    // Divisor for the first input byte, so it has to stay one above the last form.
    formCount = 3,
};

// Asks for the size with a null buffer, then fetches the block. An empty result means either no
// block or a second call that returned another size.
Fuzz::Bytes ItemBlock(K3DMeshEditorSerializer &item, int nIndex)
{
    const uint32_t nSize = item.GetParameterData(nullptr, 0, nIndex);
    Fuzz::Bytes bytes(nSize, 0);
    if (nSize == 0 || item.GetParameterData(bytes.data(), nSize, nIndex) != nSize)
        bytes.clear();
    return bytes;
}

Fuzz::Bytes WithForm(uint8_t form, const Fuzz::Bytes &block)
{
    Fuzz::Bytes bytes(block.size() + 1, form);
    for (size_t i = 0; i < block.size(); ++i)
        bytes[i + 1] = block[i];
    return bytes;
}

// Counts the instanced draws it is handed.
class CountingContext : public KovaraGL::K3DRenderContext
{
public:
    CountingContext() : K3DRenderContext(nullptr, false) {}
    int32_t AddVertexBuffer(KovaraGL::K3DMaterial *, uint32_t, KovaraGL::K3DVertexBufferInterface *, int32_t, int32_t,
                            uint32_t nInstances, const K4DFloatMatrix *, const Color3D *) override
    {
        // Adds instances, not calls: one call with three instances counts three.
        draws += nInstances;
        return 0;
    }
    uint32_t draws = 0;
};

class MeshEditorItemReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "mesh editor item data"; }
    uint32_t SeedNumber() const override { return 0x3240; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KovaraGL::k3dInstallRenderHooks();
        for (uint32_t seed : {4u, 41u}) {
            K3DMeshEditorSerializer item;
            mesh_edit_models::MakeModel(*item.GetMeshEditor(), seed);
            seeds.push_back(Fuzz::MakeSeed(("model " + std::to_string(seed)).c_str(),
                                           WithForm(formModelBytes, ItemBlock(item, 19))));
        }
        for (uint32_t n : {1u, 3u}) {
            K3DMeshEditorSerializer item;
            // Starts at 1, so n of 1 inserts nothing and stores the fresh item's own list, while n
            // of 3 inserts two entries.
            for (uint32_t i = 1; i < n; ++i)
                item.GetInstancingSerializer()->InsertFront(K4DFloatMatrix(i, 1, 1, 1), Color3D(0x80FFFFFFu, i));
            seeds.push_back(Fuzz::MakeSeed(("instances " + std::to_string(n)).c_str(),
                                           WithForm(formInstances, ItemBlock(item, 46))));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.empty())
            return;
        KovaraGL::k3dInstallRenderHooks();
        K3DMeshEditorSerializer item;
        // Model 9 is neither of the seeded models 4 and 41, so a text made from a seed can show up
        // as a difference.
        mesh_edit_models::MakeModel(*item.GetMeshEditor(), 9);
        item.SetParameterBool(K3DMeshEditorSerializer::paramEnableColliderAll, true);
        const Fuzz::Bytes modelBefore = ItemBlock(item, 19), instancesBefore = ItemBlock(item, 46);
        const Fuzz::Bytes block(input.begin() + 1, input.end());
        // Every byte value selects a form: 2 is the instance list, 3 the model bytes again, 7 the
        // text.
        const uint8_t form = (uint8_t)(input[0] % formCount);
        bool bTaken;
        if (form == formModelText) {
            KSystem::KString text;
            KSystem::KString::EncodeBase64(block.data(), text, (uint32_t)block.size());
            const uint32_t nPatches = item.GetMeshEditor()->GetPatchCount();
            item.SetParameterString(19, text.GetBuffer());
            // The text call reports nothing here, so a change in the model stands for acceptance.
            // A text equal to the current model counts as refused, and the checks for an unchanged
            // item still hold.
            bTaken = ItemBlock(item, 19) != modelBefore || item.GetMeshEditor()->GetPatchCount() != nPatches;
        } else
            bTaken = item.SetParameterData(form == formInstances ? 46 : 19, block.data(), (uint32_t)block.size()) != 0;
        check.Expect(!check.Intact() || input[0] >= formCount || bTaken, "a seed is refused");
        if (!bTaken) {
            check.Expect(ItemBlock(item, 19) == modelBefore, "a refused block changed the model");
            check.Expect(ItemBlock(item, 46) == instancesBefore, "a refused block changed the instances");
        }
        KovaraGL::K3DScene scene;
        // Comes before the draw and the collision build, and runs after a refusal too, then on the
        // starting model.
        item.RebuildMesh(&scene);
        CountingContext context;
        item.OnItemRender(&scene, &context, 0, 0);
        KovaraGL::K3DCollision world;
        item.OnItemCollision(&scene, &world);
    }
};

Fuzz::Registration<MeshEditorItemReader> s_meshEditorItem;

} // namespace
