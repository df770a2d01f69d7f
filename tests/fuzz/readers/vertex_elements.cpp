// Reader of the vertex element XML of a patch (K3DMeshEditor::
// ReadVertexElements on text read by the XML parser): the result is null or
// a one-line patch of at most 2^24 points with every per-point and per-face
// array of its length.
#include "fuzz_harness.h"

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_mesh_edit/mesh_edit_models.h"

#include <memory>
#include <string>

using KovaraGL::K3DMeshEditor;

namespace {

Fuzz::Bytes FromText(const KSystem::KString &text)
{
    return Fuzz::Bytes(text.GetBuffer(), text.GetBuffer() + text.GetLength());
}

class VertexElementsReader : public Fuzz::Reader
{
public:
    VertexElementsReader()
    {
        m_editor.InsertWeightLayer(0, L"a");
        m_editor.InsertWeightLayer(1, L"b");
    }
    const char *Name() const override { return "vertex element XML"; }
    uint32_t SeedNumber() const override { return 0x3212; }
    // Point counts up to the cap of 2^24 come from a short text.
    size_t AllocationCap() const override { return 1280u << 20; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (uint32_t seed : {2u, 9u, 31u}) {
            K3DMeshEditor editor;
            mesh_edit_models::MakeModel(editor, seed);
            KSystem::KXMLDocument document;
            K3DMeshEditor::WriteVertexElements(*document.GetOrAddElement(L"vertex_elements"), *editor.GetPatchAt(0));
            KSystem::KString text;
            document.ToString(text);
            seeds.push_back(Fuzz::MakeSeed(("elements " + std::to_string(seed)).c_str(), FromText(text)));
        }
        // Indices before the arrays are no points.
        seeds.push_back(Fuzz::MakeSeed(
            "negative indices",
            FromText(KSystem::KString(L"<vertex_elements count='2'><vertex index='-5' point='1,2,3' uv='1,1' "
                                      L"color='1,2,3' weight='1,1'/><vertex index='-1' point='4,5,6'/>"
                                      L"</vertex_elements>"))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Each byte is one UTF-16 unit.
        const std::wstring text(input.begin(), input.end());
        KSystem::KXMLDocument document;
        if (document.ParseText(text.c_str(), nullptr) != 0)
            return;
        const KSystem::KXMLDocument *pNode = document.GetChild(L"vertex_elements");
        if (pNode == nullptr)
            return;
        std::unique_ptr<K3DMeshEditor::Patch> patch(m_editor.ReadVertexElements(*pNode));
        check.Expect(!check.Intact() || patch != nullptr, "a seed gives no patch");
        if (patch == nullptr)
            return;
        const std::string fault = mesh_edit_fixtures::PatchFault(*patch);
        check.Expect(fault.empty(), fault.c_str());
        check.Expect(patch->GetLineCount() == 1 || patch->GetPointCount() == 0, "not one line");
        check.Expect(patch->GetPointCount() <= (1u << 24), "more points than the cap");
        check.Expect(patch->GetWeightLayerCount() == 2, "not the editor's layers");
    }

private:
    K3DMeshEditor m_editor;
};

Fuzz::Registration<VertexElementsReader> s_vertexElements;

} // namespace
