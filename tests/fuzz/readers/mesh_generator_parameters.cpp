// The generator controllers' parameters as a document gives them: the input
// is parsed as a document whose elements name the six generator types
// ("simple_mesh_builder", "polyhedron", "ref_model_mesh",
// "cascade_plane_mesh", "thunder_mesh", "treee_mesh_builder"); each is read
// by a new controller of its type and generates once into reserving buffers
// (the thunder generator after three steps of its clock).  Nothing above the
// primitive caps may be reserved, every reservation must be ended, and what
// is added must be what was reserved; the thunder and tree generators add at
// most k3dMaxPrimitiveVertices vertices to a buffer in one generation.
#include "fuzz_harness.h"
#include "fuzz_text_support.h"

#include "common/kovara/ksys_xml_document.h"
#include "checking_vertex_buffer.h"
#include "threed/procedural/k3d_cascade_plane_mesh_controller.h"
#include "threed/procedural/k3d_model_ref_mesh_controller.h"
#include "threed/procedural/k3d_polyhedron_mesh_controller.h"
#include "threed/procedural/k3d_standard_mesh_controller.h"
#include "threed/procedural/k3d_thunder_mesh_controller.h"
#include "threed/procedural/k3d_tree_mesh_builder_controller.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;

using fuzz_readers::CheckingBuffer;

// Matches the tag exactly, case included, and hands back a new controller that the caller owns.
// The strings are the keys the seeds use, so the three e's of treee_mesh_builder have to stay:
// with another spelling the tree elements of the seeds would fall through to null and be skipped
// without a failed check.
K3DMeshBufferItemController *MakeGenerator(const std::wstring &tag)
{
    if (tag == L"simple_mesh_builder")
        return new K3DStandardMeshController;
    if (tag == L"polyhedron")
        return new K3DPolyhedronMeshController;
    if (tag == L"ref_model_mesh")
        return new K3DModelRefMeshController;
    if (tag == L"cascade_plane_mesh")
        return new K3DCascadePlaneMeshController;
    if (tag == L"thunder_mesh")
        return new K3DThunderMeshController;
    if (tag == L"treee_mesh_builder")
        return new K3DTreeMeshBuilderController;
    // An unknown tag is no failure: mutated input often misspells a name, and Read passes over the
    // element.
    return nullptr;
}

class MeshGeneratorParameterReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "mesh generator parameters"; }
    uint32_t SeedNumber() const override { return 0x3D0227; }
    // The first seed holds four of the six types; the thunder and tree generators come in the
    // third. A generator type added to MakeGenerator needs an element in one of these documents,
    // or mutation would have to hit on its tag by chance.
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "every generator",
            Fuzz::FromText(
                "<doc><simple_mesh_builder id=\"a\"><shape_type value=\"torus\"/><back_face value=\"true\"/>"
                "<horz_div value=\"12\"/><vert_div value=\"9\"/><radius value=\"1.5\"/>"
                "<range_latitude value=\"270\"/><uv_scale value=\"2 3\"/><alpha_top value=\"0\"/>"
                "<color_mul value=\"255 128 0\"/></simple_mesh_builder>"
                "<polyhedron id=\"b\"><shape_type value=\"truncated_icosahedron\"/><bevel_type value=\"curved\"/>"
                "<swell_div value=\"3\"/><swelling value=\"0.4\"/><uv_projection value=\"cube\"/>"
                "<zoom value=\"1 2 3\"/></polyhedron>"
                "<ref_model_mesh id=\"c\"><ref_model value=\"m\"/><out_buffer value=\"1\"/></ref_model_mesh>"
                "<cascade_plane_mesh id=\"d\"><division value=\"6\"/><cascade value=\"3\"/>"
                "<unit_scale value=\"2\"/></cascade_plane_mesh></doc>")));
        // Values at the edge of their ranges: a negative swell_div, a division of 1 under a
        // cascade of 24, and flat shapes with a back face.
        seeds.push_back(Fuzz::MakeSeed(
            "flat shapes",
            Fuzz::FromText("<doc><polyhedron><shape_type value=\"star\"/><bevel_type value=\"flat\"/>"
                           "<back_face value=\"true\"/></polyhedron><simple_mesh_builder><shape_type "
                           "value=\"plane\"/><horz_div value=\"40\"/></simple_mesh_builder>"
                           "<polyhedron><shape_type value=\"icosahedron_x4\"/><swell_div value=\"-4\"/>"
                           "</polyhedron><cascade_plane_mesh><division value=\"1\"/><cascade value=\"24\"/>"
                           "</cascade_plane_mesh></doc>")));
        // The thunder element asks for a gen_count of 300 beside a gen_max_count of 40, and the
        // two tree elements set different parameters, so the remaining ones of each are left as
        // its controller has them.
        seeds.push_back(Fuzz::MakeSeed(
            "lightning and trees",
            Fuzz::FromText("<doc><thunder_mesh><gen_shape value=\"sphere_h\"/><gen_count value=\"300\"/>"
                           "<gen_min_count value=\"4\"/><gen_max_count value=\"40\"/><thunder_life value=\"0.1\"/>"
                           "<joint_length value=\"0.05\"/><tip_length value=\"0.2\"/></thunder_mesh>"
                           "<treee_mesh_builder><random_seed value=\"9\"/><leaf_thickness value=\"0.05\"/>"
                           "<trunk_div_count value=\"6\"/><branch_random value=\"3\"/>"
                           "<leaf_shape value=\"both_pyramid\"/><tip_leaf_count value=\"2\"/>"
                           "</treee_mesh_builder><treee_mesh_builder><root_thickness value=\"0.01\"/>"
                           "<top_leaf_shape value=\"pyramid\"/></treee_mesh_builder></doc>")));
    }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        std::wstring text;
        text.reserve(input.size());
        // Bytes are widened one by one, with no UTF-8 decoding, so 0xE9 becomes U+00E9. A zero
        // becomes a space because ParseText gets a zero-terminated string: without that, a zero
        // byte after "<doc>" would hide the rest of the input from the parser.
        for (uint8_t byte : input)
            text.push_back(byte != 0 ? (wchar_t)byte : L' ');
        KSystem::KXMLDocument document;
        Fuzz::QuietParserErrors errors;
        document.ParseText(text.c_str(), &errors);
        // The outcome of the parse is not asked for; whatever tree it left is walked. When a
        // mutation has spoilt the doc element, the children of the document itself are tried
        // instead.
        KSystem::KXMLDocument *pRoot = document.GetChild(L"doc");
        if (pRoot == nullptr)
            pRoot = &document;
        for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i) {
            KSystem::KXMLDocument *pChild = pRoot->GetChildAt(i);
            if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
                continue;
            KSystem::KString strTag = pChild->GetTag();
            // A new controller for each element keeps parameters and clock from carrying over to
            // the next one.
            std::unique_ptr<K3DMeshBufferItemController> generator(MakeGenerator(ComposerText(strTag)));
            if (!generator)
                continue;
            generator->ReadXML(nullptr, nullptr, pChild);
            // Marks the two types whose output is held to the vertex budget below; IsKindOf also
            // takes in classes derived from them.
            const bool bBudgeted = generator->IsKindOf(&K3DThunderMeshController::m_RuntimeClass) ||
                                   generator->IsKindOf(&K3DTreeMeshBuilderController::m_RuntimeClass);
            // Must come before Generate, since the thunder generator's output depends on its
            // clock. The other types are stepped as well, 3 times 40 in all. This i hides the
            // child index of the outer loop and leaves it unchanged.
            for (int i = 0; i < 3; ++i)
                generator->Advance(nullptr, nullptr, 40);
            // The buffers are made anew for each element, so what they count belongs to one
            // generation. The 2 given to Generate has to match the length of the pointer array.
            CheckingBuffer buffers[2];
            K3DVertexBufferInterface *pointers[2] = {&buffers[0], &buffers[1]};
            generator->Generate(nullptr, nullptr, pointers, 2);
            for (const CheckingBuffer &b : buffers) {
                // The fault text doubles as the message. Both arguments are evaluated even when
                // the check holds, hence the empty string in place of a null pointer.
                check.Expect(b.m_fault == nullptr, b.m_fault != nullptr ? b.m_fault : "");
                check.Expect(!b.m_bOpen, "a reservation was never ended");
                // The budget applies to each buffer by itself, so one generation may add up to
                // twice k3dMaxPrimitiveVertices over the two.
                check.Expect(!bBudgeted || b.m_nAdded <= k3dMaxPrimitiveVertices, "a generation above its budget");
            }
        }
    }
};

Fuzz::Registration<MeshGeneratorParameterReader> s_meshGeneratorParameters;

} // namespace
