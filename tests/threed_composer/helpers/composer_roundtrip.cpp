// Helper of composer_roundtrip_test.sh: reads each document IN (a "scene"
// element with "styles" and "items"), creates every item of "items" by its
// tag through the composition manager (the built-in words and the test
// words), reads it with the document's styles and writes it back; OUT
// receives an "items" element of the written items.
//   composer_roundtrip IN OUT [IN OUT ...]
// Exit code 0 when every document was read and every output written, else 1.
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cstdio>
#include <string>

using namespace KovaraGL;

namespace {

std::wstring Widen(const char *psz)
{
    std::wstring text;
    for (; *psz != 0; ++psz)
        text += (wchar_t)(unsigned char)*psz;
    return text;
}

int RoundTrip(K3DCompositionManager &manager, const std::wstring &strIn, const std::wstring &strOut)
{
    KSystem::KXMLDocument document;
    if (document.LoadFile(strIn.c_str(), nullptr) != 0)
        return 1;
    KSystem::KXMLDocument *pScene = document.GetChild(L"scene");
    if (pScene == nullptr)
        return 1;
    K3DSceneComposer composer(&manager);
    if (KSystem::KXMLDocument *pStyles = pScene->GetChild(L"styles"))
        for (uint32_t i = 0; i < pStyles->GetChildCount(); ++i)
            if (pStyles->GetChildAt(i)->GetNodeType() == KSystem::KXMLDocument::nodeElement)
                composer.SetStyle(pStyles->GetChildAt(i));
    KSystem::KXMLDocument output;
    KSystem::KXMLDocument *pOutItems = output.GetOrAddElement(L"items");
    KSystem::KXMLDocument *pItems = pScene->GetChild(L"items");
    int nResult = 0;
    for (uint32_t i = 0; pItems != nullptr && i < pItems->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = pItems->GetChildAt(i);
        if (pElement->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        KSystem::KString strTag = pElement->GetTag();
        K3DSceneComposer::ItemSerializer *pItem = composer.CreateItem(ComposerText(strTag));
        if (pItem == nullptr)
        {
            std::fprintf(stderr, "item %u: no class for its word\n", i);
            nResult = 1;
            continue;
        }
        if (pItem->ReadXML(&composer, nullptr, nullptr, pElement) != 0)
        {
            std::fprintf(stderr, "item %u: reading failed\n", i);
            nResult = 1;
        }
        KSystem::KXMLDocument *pWritten = pOutItems->CreateNode();
        pItem->WriteXML(&composer, pWritten, 0);
        pOutItems->AddChildNode(pWritten);
        delete pItem;
    }
    if (output.SaveFile(strOut.c_str()) != 0)
        return 1;
    return nResult;
}

} // namespace

int main(int argc, char **argv)
{
    K3DCompositionManager manager;
    nolvix_test::RegisterComposerTestTypes(manager);
    int nResult = argc >= 3 ? 0 : 1;
    for (int i = 1; i + 1 < argc; i += 2)
        nResult |= RoundTrip(manager, Widen(argv[i]), Widen(argv[i + 1]));
    return nResult;
}
