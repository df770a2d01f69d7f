// 1,000 compositions whose timeline controller waits on "pause if flag"
// (the condition evaluated at every step), stepped 100 times, against the
// same compositions without the controller, in the same run: the cost of a
// waiting condition per step.
#include "bench/bench_timing.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_composition_player_controller.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

constexpr int kCompositions = 1000;
constexpr int kSteps = 100;

std::wstring TreeText(bool fTimeline)
{
    std::wstring text = L"<space id=\"\"><controllers>";
    if (fTimeline)
        text += L"<timeline_controller id=\"t\"><player_command value=\"\"><sequencer><keyframe frame=\"1\" "
                L"value=\"pause if flag\"/></sequencer></player_command></timeline_controller>";
    return text + L"</controllers><children><test_item id=\"box\"/></children></space>";
}

std::vector<std::unique_ptr<SC::Composition>> Build(SC &composer, SC::CompositionInfo &info, bool fTimeline)
{
    KSystem::KXMLDocument document;
    document.ParseText(TreeText(fTimeline).c_str(), nullptr);
    std::vector<std::unique_ptr<SC::Composition>> compositions;
    for (int i = 0; i < kCompositions; ++i)
    {
        auto pComposition = std::make_unique<SC::Composition>(&composer, &info, nullptr, 0);
        pComposition->ReadXML(&composer, pComposition.get(), pComposition.get(),
                              document.GetChildAt(document.GetChildCount() - 1));
        pComposition->AttachControllers(static_cast<SC::ItemSerializer *>(pComposition.get()), 2);
        pComposition->ApplyInitialState();
        pComposition->StartItem();
        compositions.push_back(std::move(pComposition));
    }
    return compositions;
}

void StepAll(std::vector<std::unique_ptr<SC::Composition>> &compositions, int nSteps)
{
    for (int i = 0; i < nSteps; ++i)
        for (auto &pComposition : compositions)
            pComposition->Update(nullptr, pComposition->GetFrameLength());
}

} // namespace

int main()
{
    K3DCompositionManager manager;
    nolvix_test::RegisterComposerTestTypes(manager);
    if (!manager.InitializeScripting(nullptr, nullptr, 0))
    {
        std::printf("items-timeline-wait: no script machine\n");
        return 1;
    }
    Velnor::VNContext *pContext = manager.GetScriptContext();
    pContext->ReleaseObject(manager.GetScriptMachine()->DefineMember(pContext, L"flag", pContext->NewBoolean(true)));
    SC composer(&manager);
    SC::CompositionInfo info;
    info.SetTotalFrames(1000000);
    info.SetFrameRate(60, 1);
    auto waiting = Build(composer, info, true);
    auto plain = Build(composer, info, false);
    // Two steps bring every timeline to its waiting pause.
    StepAll(waiting, 2);
    StepAll(plain, 2);
    for (auto &pComposition : waiting)
    {
        SC::Controller *pController = pComposition->FindController(L"t");
        auto *pTimeline = pController != nullptr
                              ? static_cast<K3DCompositionPlayerController *>(
                                    pController->DynamicCast(&K3DCompositionPlayerController::m_RuntimeClass))
                              : nullptr;
        if (pTimeline == nullptr || !pTimeline->IsWaiting())
        {
            std::printf("items-timeline-wait: a timeline does not wait\n");
            std::fflush(stdout);
            return 1;
        }
    }
    const double wait_steps = BestOf(3, [&] { StepAll(waiting, kSteps); });
    const double plain_steps = BestOf(3, [&] { StepAll(plain, kSteps); });
    std::printf("items-timeline-wait/plain-step: %.3f\n", wait_steps / plain_steps);
    std::fflush(stdout);
    manager.ShutdownScripting();
    return 0;
}
