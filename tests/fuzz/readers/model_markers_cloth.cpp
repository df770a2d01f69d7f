// Reader of a model's "markers" and "cloth_entries" elements
// (K3DModelBuffer's ReadMarkersXML and ReadClothEntriesXML): any bytes read
// as a document and then as the two tables; the tables written and read
// into a second model must be the same tables, and every marker must then
// go into a collision world as a shape and give a sphere without fault,
// whatever values (huge, not finite) the attributes held.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/threed_scene/recording_collision_builder.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_buffer.h"

#include <cmath>
#include <cstring>
#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DModelBuffer;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

// Equal floats, or both not a number (which has no single written form).
bool SameFloats(const float *a, const float *b, int n)
{
    // The == test accepts equal infinities and also treats -0 and 0 as the same, so a lost sign on
    // zero goes unnoticed. NaN never equals itself, hence the second test, which ignores the NaN's
    // sign and payload.
    for (int i = 0; i < n; ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            return false;
    return true;
}

// Floats must match exactly, with no tolerance, so the written text has to carry enough digits to
// restore each float. The bone is compared by its stored name, not by the bone object, which
// matters because the second model in Read has no bones.
bool SameMarker(const K3DModelBuffer::Marker &a, const K3DModelBuffer::Marker &b)
{
    return a.m_nKind == b.m_nKind && a.m_nShape == b.m_nShape && a.m_iCollider == b.m_iCollider &&
           SameFloats(a.m_q, b.m_q, 4) && SameFloats(a.m_position, b.m_position, 3) &&
           SameFloats(a.m_direction, b.m_direction, 3) && SameFloats(a.m_scale, b.m_scale, 3) &&
           SameFloats(&a.m_fpRadius, &b.m_fpRadius, 1) && SameFloats(&a.m_fpLength, &b.m_fpLength, 1) &&
           a.m_strRefBone == b.m_strRefBone;
}

bool SameCloth(const K3DModelBuffer::ClothInfo &a, const K3DModelBuffer::ClothInfo &b)
{
    // The 10 makes SameFloats walk ten consecutive floats of the material, beginning at
    // attenuation. This relies on the member layout: if a float is added, removed or moved, or a
    // member of another type is put among them, the count and the starting member must be
    // revisited.
    return a.m_nControlType == b.m_nControlType &&
           SameFloats(&a.m_material.attenuation, &b.m_material.attenuation, 10) &&
           a.m_strBonePhysMaterial == b.m_strBonePhysMaterial && a.m_nWeftsPerThread == b.m_nWeftsPerThread &&
           a.m_nMeshMaxDivision == b.m_nMeshMaxDivision && SameFloats(&a.m_fpWeftReach, &b.m_fpWeftReach, 1) &&
           SameFloats(&a.m_fpMeshUnit, &b.m_fpMeshUnit, 1);
}

// Entries are compared position by position, so a table that comes back with the same entries in
// another order counts as different.
bool SameTables(K3DModelBuffer &a, K3DModelBuffer &b)
{
    // Equal counts come first because the loops below take their bound from a alone and use the
    // same index on b.
    if (a.GetMarkerCount() != b.GetMarkerCount() || a.GetClothEntryCount() != b.GetClothEntryCount())
        return false;
    // The id is compared with wcscmp, up to its first NUL, and the marker's values afterwards.
    for (uint32_t i = 0; i < a.GetMarkerCount(); ++i)
        if (std::wcscmp(a.GetMarkerEntryAt(i), b.GetMarkerEntryAt(i)) != 0 ||
            !SameMarker(*a.GetMarkerAt(i), *b.GetMarkerAt(i)))
            return false;
    for (uint32_t i = 0; i < a.GetClothEntryCount(); ++i)
        if (std::wcscmp(a.GetClothEntryAt(i), b.GetClothEntryAt(i)) != 0 ||
            !SameCloth(*a.GetClothInfoAt(i), *b.GetClothInfoAt(i)))
            return false;
    return true;
}

// MakeSeeds supplies well-formed documents as starting points, and Read runs the whole round trip
// on one input. Read keeps its models and documents local, so nothing carries over from one input
// to the next.
class ModelMarkersClothReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "model_markers_cloth"; }
    uint32_t SeedNumber() const override { return 0x196B; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Besides ordinary entries this seed holds an attribute named extra, a child element
        // inside a marker, an element named other with shape "x", and entries with nothing but an
        // id, so defaults and unexpected names go through the round trip too.
        seeds.push_back(Fuzz::MakeSeed(
            "markers and cloth",
            FromText("<model><markers>"
                     "<collision id=\"c1\" shape=\"cube\" collider_index=\"3\" q0=\"0.9\" q1=\"0.1\" q2=\"0.2\" "
                     "q3=\"0.3\" x=\"1\" y=\"2\" z=\"3\" sx=\"2\" sy=\"1\" sz=\"0.5\" ref_bone=\"arm\" extra=\"1\">"
                     "<note/></collision>"
                     "<collider id=\"t1\" shape=\"tube\" dx=\"0\" dy=\"1\" dz=\"0\" length=\"2\" radius=\"0.25\"/>"
                     "<bone_collider id=\"s1\" radius=\"0.5\" collider_index=\"15\"/>"
                     "<effector id=\"e1\"/><position id=\"p1\"/><other id=\"o1\" shape=\"x\"/>"
                     "</markers><cloth_entries>"
                     "<cloth_info id=\"skirt\" control_type=\"bone\"><material attenuation=\"0.8\" "
                     "frame_per_sec=\"30\"/><bone_gen_param bone_phys_material=\"silk\" weft_per_thread=\"3\" "
                     "mesh_max_div=\"4\" weft_reach=\"2\" mesh_unit=\"1\"/></cloth_info>"
                     "<cloth_info id=\"plain\"/>"
                     "</cloth_entries></model>")));
        // The numbers sit at or past type limits: 1e999 exceeds even a double, 1e30 fits a float
        // but its square does not, -1e-40 is subnormal as a float, and 2147483648 is one more than
        // a signed 32-bit integer holds.
        seeds.push_back(Fuzz::MakeSeed(
            "extreme values",
            FromText("<model><markers>"
                     "<collision id=\"a\" shape=\"tube\" dx=\"1e999\" dy=\"nan\" length=\"1e38\" radius=\"1e30\" "
                     "q0=\"1e20\" collider_index=\"-2147483648\"/>"
                     "<collision id=\"b\" shape=\"cube\" sx=\"0\" sy=\"-1e-40\" sz=\"inf\" x=\"-1e999\"/>"
                     "<collision id=\"c\" radius=\"-1\" sx=\"1e30\" sy=\"1e30\" sz=\"1e30\" "
                     "collider_index=\"99999999999\"/>"
                     "</markers><cloth_entries><cloth_info id=\"x\" control_type=\"\"><material "
                     "frame_per_sec=\"-0\" collision_radius=\"1e999\"/><bone_gen_param weft_per_thread=\"-5\" "
                     "mesh_max_div=\"2147483648\"/></cloth_info></cloth_entries></model>")));
        // Names are kept up to their first NUL, the form they are written in.
        const char nulNames[] = "<model><markers><position id=\"n\" ref_bone=\"a\0m\"/></markers><cloth_entries>"
                                "<cloth_info id=\"c\"><bone_gen_param bone_phys_material=\"s\0k\"/></cloth_info>"
                                "</cloth_entries></model>";
        // The explicit length keeps the NULs inside the names; building the string from the
        // pointer alone would end it at ref_bone="a. The - 1 drops only the terminator the
        // compiler adds to the literal.
        seeds.push_back(Fuzz::MakeSeed("names with a NUL", FromText(std::string(nulNames, sizeof nulNames - 1))));
        // With no entries the comparison loops do not run, and AddMarkerShapes is expected to
        // return 0.
        seeds.push_back(Fuzz::MakeSeed("empty tables", FromText("<model><markers/><cloth_entries/></model>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        // The result is ignored on purpose: after a parse error the run goes on with whatever the
        // document holds.
        document.ReadDocument(stream, &errors);
        // Without a model element the document itself serves as the root, so tables found directly
        // under it are still read.
        KXMLDocument *pRoot = document.GetChild(L"model");
        if (pRoot == nullptr)
            pRoot = &document;
        K3DModelBuffer model;
        // This bone gives ref_bone="arm" in the first seed something to refer to. It is set up
        // before the tables are read, and its position away from the origin lets a marker tied to
        // it differ from one without a bone.
        auto *pArm = new KovaraGL::K3DModelBoneSpace;
        model.SetBone(L"arm", pArm);
        model.GetBoneRoot().AddSpace(pArm);
        pArm->SetLocalPosition(K3DVector(1, 2, 3));
        // A missing table is no error and leaves the model's table empty, but one that is present
        // must be read with result 0, however odd its attributes.
        if (KXMLDocument *pMarkers = pRoot->GetChild(L"markers"))
            check.Expect(model.ReadMarkersXML(*pMarkers) == 0, "reading the markers failed");
        if (KXMLDocument *pCloth = pRoot->GetChild(L"cloth_entries"))
            check.Expect(model.ReadClothEntriesXML(*pCloth) == 0, "reading the cloth entries failed");

        // Each table gets its own document, which is handed straight to the matching read below
        // without going through text again.
        KXMLDocument markers, cloth;
        check.Expect(model.WriteMarkersXML(markers) == 0, "writing the markers failed");
        check.Expect(model.WriteClothEntriesXML(cloth) == 0, "writing the cloth entries failed");
        K3DModelBuffer back;
        // These two results are not checked; the comparison that follows judges what was read.
        back.ReadMarkersXML(markers);
        back.ReadClothEntriesXML(cloth);
        check.Expect(SameTables(model, back), "the written tables do not read back the same");

        threed_test::RecordingCollisionBuilder builder;
        uint32_t nBits = 0;
        // The count must match exactly, so a marker with an unknown shape or a non-finite size may
        // not be skipped.
        check.Expect(model.AddMarkerShapes(builder, -1, nullptr, 0, &nBits) == model.GetMarkerCount(),
                     "not every marker was added");
        // Both overloads of GetMarkerSphere run for each marker, one returning a centre and
        // radius, the other working against the builder filled above. Their results are not
        // checked, since extreme attributes leave no fixed answer to expect; the calls only have
        // to complete.
        for (uint32_t i = 0; i < model.GetMarkerCount(); ++i) {
            K3DVector vCentre;
            float fpRadius = 0;
            model.GetMarkerSphere(*model.GetMarkerAt(i), K3DMatrix(1, 1, 1), K3DVector(), vCentre, fpRadius);
            KovaraGL::K3DCollision::HitInfo hit;
            (void)model.GetMarkerSphere(*model.GetMarkerAt(i), K3DMatrix(1, 1, 1), K3DVector(), builder, hit);
        }
        // The point is the same (1, 2, 3) as the arm bone's local position and the first seed's c1
        // marker.
        KovaraGL::K3DCollision::HitInfo hit;
        (void)builder.HitTestPoint(K3DVector(1, 2, 3), 0.5f, hit);
    }
};

// Nothing else here refers to the class, so this object is what makes the reader known to the
// harness.
Fuzz::Registration<ModelMarkersClothReader> s_modelMarkersCloth;

} // namespace
