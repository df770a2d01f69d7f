// Shared pieces of the mesh modifier tests: the transcribed parameter
// tables, the XML text of a controller and its read-back, small models and
// the blocks a modifier hands out.
#pragma once

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modifier_test {

using Editor = KovaraGL::K3DMeshEditor;
using Patch = KovaraGL::K3DMeshEditor::Patch;
typedef KovaraGL::K3DSceneComposer SC;

// One row of a transcribed parameter table.
struct Row
{
    const wchar_t *name;
    const wchar_t *label;
    int type;
    uint32_t flags;
    double minimum, maximum;
};

inline void ExpectTable(SC::Controller &controller, const std::vector<Row> &rows)
{
    ASSERT_EQ((int)rows.size(), controller.GetParameterCount());
    for (size_t i = 0; i < rows.size(); ++i)
    {
        const int n = (int)i;
        EXPECT_STREQ(rows[i].name, controller.GetParameterName(n)) << i;
        EXPECT_STREQ(rows[i].label, controller.GetParameterDisplayName(n)) << i;
        EXPECT_EQ(rows[i].type, controller.GetParameterType(n)) << i;
        EXPECT_EQ(rows[i].flags, controller.GetParameterFlags(n)) << i;
        double lo = -1, hi = -1;
        controller.GetParameterRange(n, lo, hi);
        EXPECT_EQ(rows[i].minimum, lo) << i;
        EXPECT_EQ(rows[i].maximum, hi) << i;
    }
}

inline std::wstring XmlText(SC::Controller &controller)
{
    KSystem::KXMLDocument element;
    controller.WriteXML(nullptr, &element, 1);
    KSystem::KString text;
    element.ToString(text);
    return KovaraGL::ComposerText(text);
}

// Writes the controller, reads the element into the other one and answers
// the other's text (equal to the first when every parameter travelled).
inline std::wstring ReadBack(SC::Controller &from, SC::Controller &into)
{
    KSystem::KXMLDocument element;
    from.WriteXML(nullptr, &element, 1);
    EXPECT_EQ(0, into.ReadXML(nullptr, nullptr, &element));
    return XmlText(into);
}

inline std::vector<std::wstring> Options(SC::Controller &controller, int nIndex, bool *pAnswer = nullptr)
{
    KSystem::KObjectArray<KSystem::KString> options;
    const bool bAnswer = controller.GetParameterOptions(nIndex, options);
    if (pAnswer != nullptr)
        *pAnswer = bAnswer;
    std::vector<std::wstring> texts;
    for (uint32_t i = 0; i < options.GetLength(); ++i)
        texts.push_back(KovaraGL::ComposerText(*options[i]));
    return texts;
}

// A W × H flat grid (x = c, y = l, z = 0) with every face a front face and
// L zero weight layers, appended to the model.
inline Patch *AddFlatGrid(Editor &model, uint32_t W, uint32_t H, const wchar_t *pwszName = L"body")
{
    Patch *pPatch = model.CreatePatch();
    mesh_edit_fixtures::MakeFlatGrid(*pPatch, W, H, 0, 0);
    pPatch->SetName(pwszName);
    for (uint32_t p = 0; p < W * H; ++p)
        pPatch->SetNormal(p, K3DFloatVector(0, 0, 1));
    model.AddPatch(pPatch);
    return pPatch;
}

// The block a controller hands out in full for a parameter.
inline std::vector<uint8_t> Block(SC::Controller &controller, int nIndex)
{
    const uint32_t nSize = controller.GetParameterData(nullptr, 0, nIndex);
    std::vector<uint8_t> bytes(nSize, 0);
    if (nSize == 0 || controller.GetParameterData(bytes.data(), nSize, nIndex) != nSize)
        bytes.clear();
    return bytes;
}

inline uint32_t Word(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline float Distance(const K3DFloatVector &a, const K3DFloatVector &b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace modifier_test
