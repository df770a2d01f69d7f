// Reading and writing composer item elements (three controllers each)
// against the engine's XML reader parsing the same text alone.
#include "bench/bench_timing.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cstdio>
#include <string>

using namespace KovaraGL;

namespace {

// Generates one XML text of 10,000 items and times two jobs on it: parsing alone, and parsing
// followed by reading each element into an ItemSerializer and writing that into an output
// document. The manager must know BenchController before the first read, because the registered
// record is what ties the bench_controller tag to the class. The ratio of the two times is
// printed.
constexpr int kItems = 10000;

// A controller with one parameter of each of two types. The accessors ignore the index because
// just one real and one integer exist; a second parameter of either type would need them to look
// at it.
class BenchController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(BenchController)

public:
    double speed = 0;
    int32_t count = 0;
    BenchController() : Controller(L"bench_controller")
    {
        AddParameter(
            K3DSceneComposer::ParameterDesc{L"speed", K3DSceneComposer::typeReal, 0, nullptr, nullptr, 0, 0, 0});
        AddParameter(
            K3DSceneComposer::ParameterDesc{L"count", K3DSceneComposer::typeInteger, 0, nullptr, nullptr, 0, 0, 0});
    }
    double GetParameterReal(int) override { return speed; }
    void SetParameterReal(int, double r) override { speed = r; }
    int32_t GetParameterInteger(int) override { return count; }
    void SetParameterInteger(int, int32_t n) override { count = n; }
    static NSLObject *CreateObject() { return new BenchController(); }
};

const K3DSceneComposer::ParameterDesc kItemParameters[] = {
    {L"real", K3DSceneComposer::typeReal, 0, nullptr, nullptr, 0, 0, 0},
    {L"vector", K3DSceneComposer::typeVector, 0, nullptr, nullptr, 0, 0, 0}};
// The 2 is written by hand and must match the length of kItemParameters, which is passed as a bare
// pointer.
const K3DSceneComposer::ItemSerializer::DescriptorTable kItemTable = {nullptr, 2, kItemParameters};
// The name here must equal the tag written into the text in main.
const K3DCompositionTypeRecord kRecord = {L"bench_controller", &BenchController::m_RuntimeClass};

} // namespace

NSL_IMPLEMENT_DYNCREATE_CLASS(BenchController, KovaraGL::K3DSceneComposer::Controller)

int main()
{
    BenchController::m_RuntimeClass.m_pfnCreateObject = &BenchController::CreateObject;
    K3DCompositionManager manager;
    manager.RegisterControllerType(&kRecord);
    K3DSceneComposer composer(&manager);

    std::wstring text = L"<items>";
    for (int i = 0; i < kItems; ++i)
    {
        text +=
            L"<item id=\"i" + std::to_wstring(i) + L"\"><real value=\"1.5\"/><vector value=\"1 2 3\"/><controllers>";
        // The controller number is also its count, so each item holds c0, c1 and c2 with counts 0,
        // 1 and 2.
        for (int c = 0; c < 3; ++c)
            text += L"<bench_controller id=\"c" + std::to_wstring(c) + L"\"><speed value=\"0.25\"/><count value=\"" +
                    std::to_wstring(c) + L"\"/></bench_controller>";
        text += L"</controllers></item>";
    }
    text += L"</items>";

    const double parse = BestOf(3, [&] {
        KSystem::KXMLDocument document;
        document.ParseText(text.c_str(), nullptr);
    });
    uint32_t nWritten = 0;
    // The parse is repeated inside this body, so the ratio includes it: a result of 3 means that
    // reading and writing the items cost about two parses.
    const double items = BestOf(3, [&] {
        KSystem::KXMLDocument document;
        document.ParseText(text.c_str(), nullptr);
        KSystem::KXMLDocument *pRoot = document.GetChild(L"items");
        KSystem::KXMLDocument output;
        output.SetTag(L"items");
        // If the root element is not found, the loop does nothing and nWritten ends at 0, which
        // the check below reports.
        for (uint32_t i = 0; pRoot != nullptr && i < pRoot->GetChildCount(); ++i)
        {
            K3DSceneComposer::ItemSerializer item(L"item", &kItemTable);
            item.ReadXML(&composer, nullptr, nullptr, pRoot->GetChildAt(i));
            KSystem::KXMLDocument *pElement = output.CreateNode();
            item.WriteXML(&composer, pElement, 0);
            output.AddChildNode(pElement);
        }
        nWritten = output.GetChildCount();
    });
    // A wrong count is reported but does not stop the ratio from being printed or change the exit
    // code.
    if (nWritten != (uint32_t)kItems)
        std::printf("composer-item-xml: %u items written\n", nWritten);
    std::printf("composer-item-xml/xml-parse: %.3f\n", items / parse);
    return 0;
}
