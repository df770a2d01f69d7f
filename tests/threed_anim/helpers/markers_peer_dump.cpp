// Helper of markers_peer_test.sh: fills a model with seeded random markers
// (read from elements that also carry an attribute and a child the model
// does not know) and cloth entries, writes the model's "markers" and
// "cloth_entries" elements into an XML file, and the records, one a line,
// into a text file: the record's name, then its values as the hexadecimal
// of each double's bits, texts as the hexadecimal of their UTF-8 bytes
// ("-" for an empty text).
//   marker ID KIND SHAPE COLLIDER q0..q3 x y z dx dy dz sx sy sz radius
//          length REF_BONE
//   cloth ID CONTROL the ten material values BONE_PHYS_MATERIAL
//         weft_per_thread mesh_max_div weft_reach mesh_unit
//   sphere: the matrix (9) and position (3) handed in, the bone's global
//           matrix (9) and position (3), the marker's q (4), position (3),
//           scale (3) and radius, then the centre (3) and radius the model
//           gave
//
//   markers_peer_dump XML RECORDS
//
// Exit code 0 when both files were written, else 1.
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_buffer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

using namespace KovaraGL;
using KSystem::KXMLDocument;

class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    Line &operator<<(double d)
    {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        char hex[24];
        std::snprintf(hex, sizeof hex, " %016llx", static_cast<unsigned long long>(u));
        m_text += hex;
        return *this;
    }
    Line &Text(const wchar_t *pwszText)
    {
        std::string bytes;
        for (const wchar_t *p = pwszText; p != nullptr && *p != 0; ++p)
        {
            const uint32_t c = (uint32_t)*p;
            if (c < 0x80)
                bytes += (char)c;
            else if (c < 0x800)
                bytes += (char)(0xC0 | (c >> 6)), bytes += (char)(0x80 | (c & 0x3F));
            else
                bytes += (char)(0xE0 | (c >> 12)), bytes += (char)(0x80 | ((c >> 6) & 0x3F)),
                    bytes += (char)(0x80 | (c & 0x3F));
        }
        m_text += ' ';
        if (bytes.empty())
            m_text += '-';
        for (unsigned char b : bytes)
        {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", b);
            m_text += hex;
        }
        return *this;
    }
    void Write(FILE *f) const { std::fprintf(f, "%s\n", m_text.c_str()); }

private:
    std::string m_text;
};

const wchar_t *const kTags[] = {L"position", L"bone_collider", L"collision", L"collider", L"effector", L"other"};
const wchar_t *const kShapes[] = {L"sphere", L"cube", L"tube", L"hexagon"};
const wchar_t *const kBones[] = {L"", L"arm", L"腕", L"leg"};

K3DMatrix RandomMatrix(std::mt19937 &random)
{
    std::uniform_real_distribution<double> unit(-1, 1);
    return K3DMatrix(unit(random), unit(random), unit(random), unit(random), unit(random), unit(random), unit(random),
                     unit(random), unit(random));
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 1;
    std::mt19937 random(0x196B);
    std::uniform_real_distribution<double> unit(-1, 1);
    K3DModelBuffer model;
    for (int b = 1; b < 4; ++b)
    {
        auto *pBone = new K3DModelBoneSpace;
        model.SetBone(kBones[b], pBone);
        model.GetBoneRoot().AddSpace(pBone);
        pBone->SetLocalMatrix(RandomMatrix(random));
        pBone->SetLocalPosition(K3DVector(unit(random), unit(random), unit(random)));
    }

    // Markers read from elements of random values, with attributes and
    // children of their own.
    KXMLDocument source;
    source.SetTag(L"markers");
    for (int n = 0; n < 40; ++n)
    {
        KXMLDocument *pChild = source.CreateNode();
        pChild->SetTag(kTags[random() % 6]);
        if (n % 13 != 12)
            pChild->SetAttribute(L"id", (L"m" + std::to_wstring(n * 7 % 40)).c_str());
        pChild->SetAttribute(L"shape", kShapes[random() % 4]);
        if (random() % 4 != 0)
            pChild->SetAttrInteger(L"collider_index", (int64_t)(random() % 20) - 2);
        for (const wchar_t *pwszName : {L"q0", L"q1", L"q2", L"q3", L"x", L"y", L"z", L"dx", L"dy", L"dz", L"sx", L"sy",
                                        L"sz", L"radius", L"length"})
            if (random() % 5 != 0)
                pChild->SetAttrReal(pwszName, unit(random) * std::pow(10.0, (double)(random() % 7) - 3));
        if (random() % 2 != 0)
            pChild->SetAttribute(L"ref_bone", kBones[random() % 4]);
        pChild->SetAttribute(L"extra", (L"keep" + std::to_wstring(n)).c_str());
        KXMLDocument *pNote = pChild->GetOrAddElement(L"note");
        pNote->SetAttrInteger(L"n", n);
        source.AddChildNode(pChild);
    }
    model.ReadMarkersXML(source);
    for (int n = 0; n < 12; ++n)
    {
        auto *pInfo = new K3DModelBuffer::ClothInfo;
        pInfo->m_nControlType = n % 3 == 0 ? 7 : 0;
        float *pValues = &pInfo->m_material.attenuation;
        for (int i = 0; i < 10; ++i)
            pValues[i] = (float)(unit(random) * 100);
        pInfo->m_strBonePhysMaterial = n % 2 != 0 ? L"絹" : L"";
        pInfo->m_nWeftsPerThread = (int32_t)(random() % 9) - 1;
        pInfo->m_nMeshMaxDivision = (int32_t)(random() % 100000);
        pInfo->m_fpWeftReach = (float)unit(random);
        pInfo->m_fpMeshUnit = (float)(unit(random) * 1e6);
        model.SetClothEntry((L"c" + std::to_wstring(n)).c_str(), pInfo);
    }

    KXMLDocument document;
    KXMLDocument *pRoot = document.CreateNode();
    pRoot->SetTag(L"model");
    document.AddChildNode(pRoot);
    model.WriteMarkersXML(*pRoot->GetOrAddElement(L"markers"));
    model.WriteClothEntriesXML(*pRoot->GetOrAddElement(L"cloth_entries"));
    if (document.SaveFile(argv[1]) != 0)
        return 1;

    FILE *f = _wfopen(argv[2], L"w");
    if (f == nullptr)
        return 1;
    for (uint32_t i = 0; i < model.GetMarkerCount(); ++i)
    {
        const K3DModelBuffer::Marker &m = *model.GetMarkerAt(i);
        Line line("marker");
        line.Text(model.GetMarkerEntryAt(i));
        line << m.m_nKind << m.m_nShape << m.m_iCollider;
        for (float q : m.m_q)
            line << q;
        for (int k = 0; k < 3; ++k)
            line << m.m_position[k];
        for (int k = 0; k < 3; ++k)
            line << m.m_direction[k];
        for (int k = 0; k < 3; ++k)
            line << m.m_scale[k];
        line << m.m_fpRadius << m.m_fpLength;
        line.Text(m.m_strRefBone.GetBuffer());
        line.Write(f);
    }
    for (uint32_t i = 0; i < model.GetClothEntryCount(); ++i)
    {
        const K3DModelBuffer::ClothInfo &c = *model.GetClothInfoAt(i);
        Line line("cloth");
        line.Text(model.GetClothEntryAt(i));
        line << c.m_nControlType;
        const float *pValues = &c.m_material.attenuation;
        for (int k = 0; k < 10; ++k)
            line << pValues[k];
        line.Text(c.m_strBonePhysMaterial.GetBuffer());
        line << c.m_nWeftsPerThread << c.m_nMeshMaxDivision << c.m_fpWeftReach << c.m_fpMeshUnit;
        line.Write(f);
    }
    // Spheres of every marker under random matrices.
    for (uint32_t i = 0; i < model.GetMarkerCount(); ++i)
    {
        const K3DModelBuffer::Marker &m = *model.GetMarkerAt(i);
        const K3DMatrix matrix = RandomMatrix(random);
        const K3DVector vPosition(unit(random), unit(random), unit(random));
        K3DMatrix b;
        K3DVector vBone;
        model.GetMarkerBoneTransform(b, vBone, m);
        K3DVector vCentre;
        float fpRadius = 0;
        model.GetMarkerSphere(m, matrix, vPosition, vCentre, fpRadius);
        Line line("sphere");
        line << matrix.m00 << matrix.m01 << matrix.m02 << matrix.m10 << matrix.m11 << matrix.m12 << matrix.m20
             << matrix.m21 << matrix.m22 << vPosition.x << vPosition.y << vPosition.z;
        line << b.m00 << b.m01 << b.m02 << b.m10 << b.m11 << b.m12 << b.m20 << b.m21 << b.m22 << vBone.x << vBone.y
             << vBone.z;
        for (float q : m.m_q)
            line << q;
        for (int k = 0; k < 3; ++k)
            line << m.m_position[k];
        for (int k = 0; k < 3; ++k)
            line << m.m_scale[k];
        line << m.m_fpRadius << vCentre.x << vCentre.y << vCentre.z << fpRadius;
        line.Write(f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
