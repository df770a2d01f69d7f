// The vertex element XML of a patch's points: the attributes written, the
// one-line patch read back, and what the reader does with malformed and
// hostile attributes.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"

#include "common/kovara/ksys_xml_document.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeGrid;
using mesh_edit_fixtures::PatchFault;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;

namespace {

// Writes the points of a patch as a vertex_elements element and reads such elements back. The
// writer makes one vertex child for each point, with its attributes as text; the reader builds a
// new patch of one line whose column count is the count attribute. Tests of the reader go from
// text through Parse and Root to ReadVertexElements, while tests of the writer look at single
// attributes with Attr.
std::wstring Attr(const KSystem::KXMLDocument &node, const wchar_t *pwszName)
{
    const int i = node.FindAttributeIndex(pwszName);
    // The marker keeps a missing attribute apart from an empty one, which comes back as an empty
    // string.
    if (i < 0)
        return L"<none>";
    const KSystem::KString &text = node.GetAttributeAt((uint32_t)i)->m_value->m_strText;
    return std::wstring(text.GetBuffer() != nullptr ? text.GetBuffer() : L"");
}

// The element parsed from the text.
std::unique_ptr<KSystem::KXMLDocument> Parse(const wchar_t *pwszText)
{
    std::unique_ptr<KSystem::KXMLDocument> doc(new KSystem::KXMLDocument);
    // A function that returns a value cannot use the ASSERT macros of GoogleTest, so a parse
    // failure is recorded here and the document is still returned.
    EXPECT_EQ(0, doc->ParseText(pwszText, nullptr));
    return doc;
}

const KSystem::KXMLDocument &Root(const KSystem::KXMLDocument &doc)
{
    // The reference points into the document, so the caller has to keep the document alive while
    // using it. The element must exist, as the result is dereferenced at once.
    return *doc.GetChild(L"vertex_elements");
}

} // namespace

TEST(MeshEditXml, PointsAreWrittenWithTheirFormats)
{
    Editor editor;
    Patch patch(&editor.m_seams);
    MakeGrid(patch, 2, 1);
    patch.SetPosition(1, K3DFloatVector(1.5f, -2, 0.25f));
    patch.SetUV(1, 0.5f, 1);
    patch.SetColors(1, 0x80FF0000u, 0x123456);
    KSystem::KXMLDocument node;
    Editor::WriteVertexElements(node, patch);
    EXPECT_TRUE(node.GetTag() == KSystem::KString(L"vertex_elements"));
    EXPECT_EQ(L"2", Attr(node, L"count"));
    EXPECT_EQ(L"0", Attr(node, L"weight_layer"));
    ASSERT_EQ(2u, node.GetChildCount());
    const KSystem::KXMLDocument &v = *node.GetChildAt(1);
    EXPECT_TRUE(v.GetTag() == KSystem::KString(L"vertex"));
    EXPECT_EQ(L"1", Attr(v, L"index"));
    EXPECT_EQ(L"1.5,-2.,0.25", Attr(v, L"point"));
    EXPECT_EQ(L"0.5,1.", Attr(v, L"uv"));
    // The colour 0x80FF0000 is split: its low 24 bits come first, then the second colour, and its
    // top byte 80 goes last.
    EXPECT_EQ(L"FF0000,123456,80", Attr(v, L"color"));
    // With no weight layers the attribute is left out altogether, not written empty.
    EXPECT_EQ(L"<none>", Attr(v, L"weight"));
    EXPECT_EQ(L"<none>", Attr(*node.GetChildAt(0), L"weight"));

    Patch layered(&editor.m_seams);
    MakeGrid(layered, 1, 1, 0, 3);
    layered.SetWeight(0, 0, 0.25f);
    layered.SetWeight(0, 1, 1);
    layered.SetWeight(0, 2, 0.125f);
    KSystem::KXMLDocument weights;
    Editor::WriteVertexElements(weights, layered);
    EXPECT_EQ(L"3", Attr(weights, L"weight_layer"));
    // Weights are written with five fixed decimals, unlike points and texture coordinates, which
    // drop trailing zeros.
    EXPECT_EQ(L"0.25000,1.00000,0.12500", Attr(*weights.GetChildAt(0), L"weight"));
}

TEST(MeshEditXml, WrittenPointsReadBackIntoAOneLinePatch)
{
    Editor editor;
    editor.InsertWeightLayer(0, L"a");
    editor.InsertWeightLayer(1, L"b");
    Patch patch(&editor.m_seams);
    MakeGrid(patch, 2, 2, 0, 2);
    patch.SetColors(3, 0x80FF0000u, 0x123456);
    patch.SetUV(2, 0.125f, 0.5f);
    patch.SetWeight(1, 1, 0.75f);
    // Tiny and large values: the exponent form and nine fraction digits.
    patch.SetPosition(0, K3DFloatVector(7.54979e-8f, 12345.678f, -0.001f));
    KSystem::KXMLDocument node;
    Editor::WriteVertexElements(node, patch);
    KSystem::KString text;
    // The node is turned into text and parsed again, so number formatting and parsing are both
    // part of the round trip.
    ASSERT_EQ(0, node.ToString(text));
    std::unique_ptr<KSystem::KXMLDocument> doc = Parse(text.GetBuffer());
    // The reader hands over a new patch that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<Patch> read(editor.ReadVertexElements(Root(*doc)));
    ASSERT_NE(nullptr, read);
    EXPECT_EQ("", PatchFault(*read));
    // The 2 × 2 shape is not kept: the four points come back as 4 columns on 1 line, in the same
    // index order.
    EXPECT_EQ(4u, read->GetColumnCount());
    EXPECT_EQ(1u, read->GetLineCount());
    for (uint32_t p = 0; p < 4; ++p)
    {
        EXPECT_EQ(patch.GetPosition(p).z, read->GetPosition(p).z);
        EXPECT_EQ(patch.GetColors(p).color, read->GetColors(p).color);
        EXPECT_EQ(patch.GetColors(p).color2, read->GetColors(p).color2);
        EXPECT_EQ(patch.GetUV(p).u, read->GetUV(p).u);
        EXPECT_EQ(patch.GetWeight(p, 1), read->GetWeight(p, 1));
    }
    EXPECT_EQ(0x80FF0000u, read->GetColors(3).color);
    // The tolerance of 1e-13 on a value near 7.5e-8 asks for about six correct digits.
    EXPECT_NEAR(7.54979e-8, read->GetPosition(0).x, 1e-13);
    EXPECT_EQ(12345.678f, read->GetPosition(0).y);
    EXPECT_EQ(-0.001f, read->GetPosition(0).z);
    EXPECT_TRUE(read->IsModified());
}

TEST(MeshEditXml, TheReaderSkipsAndCutsMalformedAttributes)
{
    struct Case
    {
        const char *name;
        const wchar_t *text;
        // The point expected to change. Without an index attribute it is the child's position: a
        // vertex after one other element is child 1 and sets point 1.
        uint32_t point;
        // Points and texture coordinates are taken whole or not at all, so "1 2,3" leaves x at 0
        // while the uv beside it is still read. Weights are taken up to the first bad entry:
        // "0.5,x" gives 0.5 and 0.
        float x, u, w0, w1;
        // Two hex numbers are not enough and leave the default. With three, the last fills the top
        // byte and is cut to 8 bits: 123456 with 1FF gives 0xFF123456.
        uint32_t color;
    };
    // Defaults of a new point: position and texture 0, colour 0xFFFFFFFF.
    const Case cases[] = {
        {"index beyond the count", L"<vertex index='5' point='1,2,3'/>", 0, 0, 0, 0, 0, 0xFFFFFFFFu},
        {"negative index", L"<vertex index='-5' point='1,2,3' uv='1,1'/>", 0, 0, 0, 0, 0, 0xFFFFFFFFu},
        {"no index: the child's position", L"<x/><vertex point='4,5,6'/>", 1, 4, 0, 0, 0, 0xFFFFFFFFu},
        {"point missing a comma", L"<vertex index='0' point='1 2,3' uv='0.5,2'/>", 0, 0, 0.5f, 0, 0, 0xFFFFFFFFu},
        {"uv of one number", L"<vertex index='0' uv='0.5'/>", 0, 0, 0, 0, 0, 0xFFFFFFFFu},
        {"colour of two numbers", L"<vertex index='0' color='FF,12'/>", 0, 0, 0, 0, 0, 0xFFFFFFFFu},
        {"colour not starting with a digit", L"<vertex index='0' color='G1,2,3'/>", 0, 0, 0, 0, 0, 0xFFFFFFFFu},
        {"colour", L"<vertex index='0' color=' 123456,ABCDEF12,1FF'/>", 0, 0, 0, 0, 0, 0xFF123456u},
        {"short weight", L"<vertex index='0' weight='0.5'/>", 0, 0, 0, 0.5f, 0, 0xFFFFFFFFu},
        {"weight with a bad second entry", L"<vertex index='0' weight='0.5,x'/>", 0, 0, 0, 0.5f, 0, 0xFFFFFFFFu},
        {"weight with spaces", L"<vertex index='0' weight=' 0.5 , 0.25'/>", 0, 0, 0, 0.5f, 0.25f, 0xFFFFFFFFu},
        {"weight without a separator", L"<vertex index='0' weight='0.5 0.25'/>", 0, 0, 0, 0.5f, 0, 0xFFFFFFFFu},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Editor editor;
        editor.InsertWeightLayer(0, L"a");
        editor.InsertWeightLayer(1, L"b");
        const std::wstring text =
            std::wstring(L"<vertex_elements count='3' weight_layer='2'>") + c.text + L"</vertex_elements>";
        std::unique_ptr<KSystem::KXMLDocument> doc = Parse(text.c_str());
        std::unique_ptr<Patch> read(editor.ReadVertexElements(Root(*doc)));
        ASSERT_NE(nullptr, read);
        EXPECT_EQ("", PatchFault(*read));
        ASSERT_EQ(3u, read->GetPointCount());
        EXPECT_EQ(c.x, read->GetPosition(c.point).x);
        EXPECT_EQ(c.u, read->GetUV(c.point).u);
        EXPECT_EQ(c.w0, read->GetWeight(c.point, 0));
        EXPECT_EQ(c.w1, read->GetWeight(c.point, 1));
        EXPECT_EQ(c.color, read->GetColors(c.point).color);
        // A bad index must not land on some other point, so the remaining points have to keep
        // their default position.
        for (uint32_t p = 0; p < 3; ++p)
        {
            if (p != c.point)
            {
                EXPECT_EQ(0.0f, read->GetPosition(p).x);
            }
        }
    }
}

TEST(MeshEditXml, ACountBeyondTheCapGivesNoPatch)
{
    Editor editor;
    // The second count is 2^24 + 1; a negative count is refused in the same way as one that is too
    // large.
    for (const wchar_t *text : {L"<vertex_elements count='2000000000'/>", L"<vertex_elements count='16777217'/>",
                                L"<vertex_elements count='-1'/>"})
    {
        std::unique_ptr<KSystem::KXMLDocument> doc = Parse(text);
        EXPECT_EQ(nullptr, editor.ReadVertexElements(Root(*doc)));
    }
    // A missing count is not an error: it reads as 0 and gives an empty patch, not null.
    std::unique_ptr<KSystem::KXMLDocument> doc = Parse(L"<vertex_elements/>");
    std::unique_ptr<Patch> empty(editor.ReadVertexElements(Root(*doc)));
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, empty->GetPointCount());
}
