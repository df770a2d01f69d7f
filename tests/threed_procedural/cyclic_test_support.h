// Helpers of the cyclic controller tests: the full transcribed parameter
// row (with description and range), paths built from point lists, and an
// instancing item whose world and parent transforms the test sets.
#pragma once

#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/instancing_doubles.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/geometry/k3d_path_curve.h"

#include <string>
#include <vector>

namespace cyclic_test {

struct FullRow
{
    const wchar_t *pwszName;
    const wchar_t *pwszLabel;
    const wchar_t *pwszDescription;
    int nType;
    uint32_t nFlags;
    double rMinimum;
    double rMaximum;
};

template <size_t N> void ExpectTable(KovaraGL::K3DSceneComposer::Controller &c, const FullRow (&rows)[N])
{
    ASSERT_EQ((int)N, c.GetParameterCount());
    for (size_t i = 0; i < N; ++i)
    {
        const int k = (int)i;
        SCOPED_TRACE(k);
        EXPECT_EQ(std::wstring(rows[i].pwszName), c.GetParameterName(k));
        EXPECT_EQ(std::wstring(rows[i].pwszLabel), c.GetParameterDisplayName(k));
        const wchar_t *pwszDescription = c.GetParameterDescription(k);
        if (rows[i].pwszDescription == nullptr)
            EXPECT_EQ(pwszDescription, nullptr);
        else
            EXPECT_EQ(std::wstring(rows[i].pwszDescription), pwszDescription != nullptr ? pwszDescription : L"");
        EXPECT_EQ(rows[i].nType, c.GetParameterType(k));
        EXPECT_EQ(rows[i].nFlags, c.GetParameterFlags(k));
        double lo = -99, hi = -99;
        EXPECT_EQ((rows[i].nFlags & 0x40) != 0, c.GetParameterRange(k, lo, hi));
        if ((rows[i].nFlags & 0x40) != 0)
        {
            EXPECT_EQ(rows[i].rMinimum, lo);
            EXPECT_EQ(rows[i].rMaximum, hi);
        }
        EXPECT_EQ(k, c.FindParameter(rows[i].pwszName));
    }
}

// A path through the points, each handle a third of the way to its
// neighbour (so that straight runs are evenly parametrised); the first
// in-handle and the last out-handle mirror their neighbours.
inline KovaraGL::K3DPathNodeBlock PathThrough(const std::vector<K3DFloatVector> &points)
{
    std::vector<KovaraGL::K3DPathNodeBlock::Node> nodes(points.size());
    auto Toward = [](const K3DFloatVector &a, const K3DFloatVector &b, float f) {
        return K3DFloatVector(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f);
    };
    const size_t n = points.size();
    for (size_t i = 0; i < n; ++i)
    {
        const K3DFloatVector &p = points[i];
        // An end point's missing neighbour mirrors the one it has.
        const K3DFloatVector next = i + 1 < n ? points[i + 1] : (n > 1 ? Toward(p, points[i - 1], -1) : p);
        const K3DFloatVector prev = i > 0 ? points[i - 1] : (n > 1 ? Toward(p, points[1], -1) : p);
        KovaraGL::K3DPathCurvePoint::Fill(nodes[i], p, Toward(p, prev, 1.0f / 3), Toward(p, next, 1.0f / 3));
    }
    KovaraGL::K3DPathNodeBlock path;
    path.SetNodes((uint32_t)nodes.size(), nodes.data());
    return path;
}

// The path's raw block, to hand to a controller's SetParameterData.
inline std::vector<uint8_t> RawOf(const KovaraGL::K3DPathNodeBlock &path)
{
    std::vector<uint8_t> bytes(KovaraGL::k3dGetPathParameterData(path, nullptr, 0));
    KovaraGL::k3dGetPathParameterData(path, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

template <class C> void SetPath(C &controller, const std::vector<K3DFloatVector> &points)
{
    const std::vector<uint8_t> raw = RawOf(PathThrough(points));
    EXPECT_EQ(raw.size(), controller.SetParameterData(C::paramPathCurve, raw.data(), (uint32_t)raw.size()));
}

// An instancing item whose world and parent transforms are the test's.
class PlacedItem : public nolvix_test::TestInstancingItem
{
public:
    void GetBaseTransform(K3DMatrix &m, K3DVector &p) override
    {
        m = m_base;
        p = m_baseOrigin;
    }
    void GetGlobalTransform(K3DMatrix &m, K3DVector &p) override
    {
        m = K3DMatrix(1, 1, 1);
        p = m_world;
    }

    K3DMatrix m_base{1, 1, 1};
    K3DVector m_baseOrigin;
    K3DVector m_world;
};

// A plain item: a composer item without an instance set.
class PlainItem : public KovaraGL::K3DSceneComposer::ItemBasicSerializer
{
public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;
    PlainItem() : ItemBasicSerializer(L"test_plain_item", &ItemCommonSerializer::s_itemTable) {}
};

inline std::wstring Written(KovaraGL::K3DSceneComposer::Controller &c)
{
    KSystem::KXMLDocument element;
    c.WriteXML(nullptr, &element, 0);
    KSystem::KString text;
    element.ToString(text);
    return text.GetTerminatedText();
}

inline bool Read(KovaraGL::K3DSceneComposer::Controller &c, const std::wstring &text)
{
    KSystem::KXMLDocument document;
    if (document.ParseText(text.c_str(), nullptr) != 0 || document.GetChildCount() == 0)
        return false;
    c.ReadXML(nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1));
    return true;
}

} // namespace cyclic_test
