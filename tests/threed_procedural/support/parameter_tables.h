// Helpers of the bullet tests: a transcribed parameter row, its comparison
// with a serializer's descriptors, and the document element of an item or
// a controller written and read back.
#pragma once

#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"

#include <string>

namespace procedural_test {

struct ParameterRow
{
    const wchar_t *pwszName;
    int nType;
    uint32_t nFlags;
    const wchar_t *pwszLabel;
};

// Rows of the table from index nFirst on, and nothing after them.
template <class P, size_t N> void ExpectParameterRows(P &object, int nFirst, const ParameterRow (&rows)[N])
{
    EXPECT_EQ(nFirst + (int)N, object.GetParameterCount());
    for (size_t i = 0; i < N; ++i)
    {
        const int k = nFirst + (int)i;
        EXPECT_EQ(std::wstring(rows[i].pwszName), object.GetParameterName(k)) << k;
        EXPECT_EQ(rows[i].nType, object.GetParameterType(k)) << k;
        EXPECT_EQ(rows[i].nFlags, object.GetParameterFlags(k)) << k;
        EXPECT_EQ(std::wstring(rows[i].pwszLabel), object.GetParameterDisplayName(k)) << k;
        EXPECT_EQ(k, object.FindParameter(rows[i].pwszName)) << k;
    }
}

inline std::wstring ElementText(KSystem::KXMLDocument &element)
{
    KSystem::KString text;
    element.ToString(text);
    return text.GetTerminatedText();
}

inline std::wstring WrittenItem(KovaraGL::K3DSceneComposer::ItemSerializer &item)
{
    KSystem::KXMLDocument element;
    item.WriteXML(nullptr, &element, 0);
    return ElementText(element);
}

inline std::wstring WrittenController(KovaraGL::K3DSceneComposer::Controller &controller)
{
    KSystem::KXMLDocument element;
    controller.WriteXML(nullptr, &element, 0);
    return ElementText(element);
}

// Reads the text's last top element into the item; false when it does not
// parse.
inline bool ReadItem(KovaraGL::K3DSceneComposer::ItemSerializer &item, const std::wstring &text)
{
    KSystem::KXMLDocument document;
    if (document.ParseText(text.c_str(), nullptr) != 0 || document.GetChildCount() == 0)
        return false;
    item.ReadXML(nullptr, nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1));
    return true;
}

inline bool ReadController(KovaraGL::K3DSceneComposer::Controller &controller, const std::wstring &text)
{
    KSystem::KXMLDocument document;
    if (document.ParseText(text.c_str(), nullptr) != 0 || document.GetChildCount() == 0)
        return false;
    controller.ReadXML(nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1));
    return true;
}

} // namespace procedural_test
