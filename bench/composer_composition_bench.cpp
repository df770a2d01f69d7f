// One clock step of a composition of 1,000 items, each with five animated
// parameters (the seek of every sequencer, then the tree's update), against
// the scene space's own update of the same tree without sequencers, in the
// same run: the composer's overhead per frame.
#include "bench/bench_timing.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cstdio>
#include <memory>
#include <string>

using namespace KovaraGL;
// Builds two compositions from the same generated item tree, one with a sequencer on each
// parameter and one without, and prints how many times longer a step of the first takes than a
// scene update of the second. TreeText writes the XML with Key, Build parses it and brings the
// composition to its initial state, and main times both. The two share one composer and one info,
// which main declares first so that they outlive the compositions.
typedef K3DSceneComposer SC;

namespace {

constexpr int kItems = 1000;
constexpr int kSteps = 200;

// pwszFirst is both the plain value and the key at frame 0, so both trees start from the same
// values. Without animation pwszLast is ignored: zoom then holds just the value 1 1 1.
std::wstring Key(const wchar_t *pwszName, const wchar_t *pwszFirst, const wchar_t *pwszLast, bool fAnimated)
{
    std::wstring text = std::wstring(L"<") + pwszName + L" value=\"" + pwszFirst + L"\">";
    if (fAnimated)
        text += std::wstring(L"<sequencer><keyframe frame=\"0\" value=\"") + pwszFirst +
                L"\"/><keyframe frame=\"1000\" value=\"" + pwszLast + L"\"/></sequencer>";
    return text + L"</" + pwszName + L">";
}

std::wstring TreeText(bool fAnimated)
{
    std::wstring text = L"<space id=\"\"><children>";
    for (int i = 0; i < kItems; ++i)
    {
        text += L"<test_item id=\"item" + std::to_wstring(i) + L"\">";
        text += Key(L"position", L"0 0 0", L"100 50 25", fAnimated);
        text += Key(L"zoom", L"1 1 1", L"2 2 2", fAnimated);
        text += Key(L"transparency", L"0", L"1", fAnimated);
        text += Key(L"color_mul", L"255 255 255", L"0 128 255", fAnimated);
        text += Key(L"visible", L"true", L"false", fAnimated);
        text += L"</test_item>";
    }
    return text + L"</children></space>";
}

std::unique_ptr<SC::Composition> Build(SC &composer, SC::CompositionInfo &info, bool fAnimated)
{
    KSystem::KXMLDocument document;
    document.ParseText(TreeText(fAnimated).c_str(), nullptr);
    auto pComposition = std::make_unique<SC::Composition>(&composer, &info, nullptr, 0);
    // The last top-level node is taken as the space element. Its items must be read before
    // controllers are attached and the initial state is applied.
    pComposition->ReadXML(&composer, pComposition.get(), pComposition.get(),
                          document.GetChildAt(document.GetChildCount() - 1));
    pComposition->AttachControllers(static_cast<SC::ItemSerializer *>(pComposition.get()), 2);
    pComposition->ApplyInitialState();
    return pComposition;
}

} // namespace

int main()
{
    K3DCompositionManager manager;
    nolvix_test::RegisterComposerTestTypes(manager);
    SC composer(&manager);
    SC::CompositionInfo info;
    info.SetTotalFrames(1000000);
    std::unique_ptr<SC::Composition> animated = Build(composer, info, true);
    std::unique_ptr<SC::Composition> plain = Build(composer, info, false);
    if (animated->GetNamedItemCount() != (uint32_t)kItems || plain->GetNamedItemCount() != (uint32_t)kItems)
    {
        std::printf("composer-composition: the tree was not read\n");
        std::fflush(stdout);
        return 1;
    }
    // StartItem is inside the timed body, so its cost is counted once per 200 updates.
    const double composer_step = BestOf(3, [&] {
        animated->StartItem();
        for (int i = 0; i < kSteps; ++i)
            animated->Update(nullptr, animated->GetFrameLength());
    });
    const double scene_update = BestOf(3, [&] {
        // The qualified name bypasses any override and runs the scene space's own Update on the
        // composition.
        for (int i = 0; i < kSteps; ++i)
            plain->K3DSceneSpace::Update(nullptr, 16);
    });
    const double ratio = composer_step / scene_update;
    std::printf("composer-composition-step/scene-update: %.3f\n", ratio);
    std::fflush(stdout);
    return 0;
}
