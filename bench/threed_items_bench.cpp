// 1,000 compositions whose timeline controller waits on "pause if flag"
// (the condition evaluated at every step), stepped 100 times, against the
// same compositions without the controller, in the same run: the cost of a
// waiting condition per step.
//
// A multi-model item of 10,000 stored instances of the arm model
// ("by_frustum" culling chosen, every instance in view), one frame
// prepared and drawn into the software renderer, against the same
// instances drawn through the model's RenderBufferTo with no item, in the
// same run: the item's preparation and drawing over the bare draw.
//
// The "perlin_image" procedure at 512 × 512 against a plain loop of the same
// six-octave noise and colour map into a pixel array, in the same run: the
// cost of the procedure's image and parameter handling.
//
// A "sub_composition" item lending 200 instances of a composition of ten
// items and removing them again in every frame for 100 frames with
// `pool_instance` on, against the same with it off, in the same run: the
// pool spares the rebuild from the document.
//
// A level-of-detail renderer over 20,000 instances of an instancing item's
// draw list (half of them beyond the switching distance, billboards on):
// one RenderInstances call drawing into a recording render buffer, against
// a plain loop copying the same matrices and colour pairs into two arrays,
// in the same run: the cost of the split and of shaping the far matrices.
#include "bench/bench_timing.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "tests/support/threed_items/arm_model.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_composition_player_controller.h"
#include "threed/items/k3d_lod_model_controllers.h"
#include "threed/items/k3d_multi_model_serializer.h"
#include "threed/items/k3d_resource_perlin_proc.h"
#include "threed/items/k3d_sub_composition_serializer.h"
#include "threed/model/k3d_render_context.h"
#include "threed/scene/k3d_scene.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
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

// The instance block of n instances on a grid 1,000 ahead of the eye.
std::vector<uint8_t> GridBlock(uint32_t n)
{
    std::vector<uint8_t> block(16 + 4 + 72 * (size_t)n);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            block[at + i] = (uint8_t)(v >> (8 * i));
    };
    put(0, 256);
    put(8, 4 + 72 * n);
    put(16, n);
    for (uint32_t k = 0; k < n; ++k)
    {
        const float cells[16] = {
            1, 0, 0, (float)(k % 100) * 3 - 150, 0, 1, 0, (float)(k / 100) * 3 - 150, 0, 0, 1, 1000, 0, 0, 0, 1};
        std::memcpy(&block[20 + 72 * (size_t)k], cells, sizeof(cells));
        put(20 + 72 * (size_t)k + 64, 0xFFFFFFFFu);
        put(20 + 72 * (size_t)k + 68, 0);
    }
    return block;
}

// Item frame time over bare draw time; 0 without a software renderer.
double MultiModelRatio()
{
    std::unique_ptr<K3DRenderContextInterface> renderer{K3DRenderContext::CreateRenderer(2)};
    if (renderer == nullptr)
        return 0;
    std::unique_ptr<K3DModelBuffer> asset(nolvix_test::NewArmModel());
    K3DMultiModelSerializer item;
    if (item.GetEmbeddedModel().CreateInstanceOf(asset.get()) != 0)
        return 0;
    item.SetModel(static_cast<K3DVertexBufferInterface *>(&item.GetEmbeddedModel()));
    item.SetParameterString(K3DMultiModelSerializer::paramCullingMethod, L"by_frustum");
    const std::vector<uint8_t> block = GridBlock(10000);
    if (item.SetParameterData(K3DMultiModelSerializer::paramInstancing, block.data(), (uint32_t)block.size()) == 0)
        return 0;
    K3DModelBuffer &model = item.GetEmbeddedModel();
    const K3DItemInstancingSerializer &instances = item.GetInstancing();
    K3DScene scene;
    scene.SetCurrentView(K3DVector(0, 0, 0), K3DMatrix(1, 1, 1));
    auto frame = [&](bool fItem) {
        renderer->Begin3DRenderer(0, 0);
        if (fItem)
        {
            item.PrepareFrame(&scene);
            item.PrepareRender(&scene, K3DMultiModelSerializer::renderClassPrerender2);
            item.Render(&scene, renderer.get(), 0, 0);
        }
        else
            model.RenderBufferTo(renderer.get(), 0, 0, 0, -1, instances.GetStoredCount(), instances.GetStoredMatrices(),
                                 instances.GetStoredColors());
        renderer->End3DRenderer(0, 0);
    };
    frame(true);
    if (instances.GetRenderCount() != instances.GetStoredCount())
        return 0;
    // Five rounds each: a frame lasts well under a millisecond, so a
    // single slow round on a shared machine would swing the ratio.
    const double rItem = BestOf(5, [&] { frame(true); });
    const double rDirect = BestOf(5, [&] { frame(false); });
    return rDirect > 0 ? rItem / rDirect : 0;
}

// Procedure time over plain-loop time; 0 when the procedure fails.
double PerlinRatio()
{
    const auto run = [](bool &fMade) {
        K3DRsrcImagePerlinProc procedure;
        procedure.SetParameterInteger(K3DRsrcImagePerlinProc::paramWidth, 512);
        procedure.SetParameterInteger(K3DRsrcImagePerlinProc::paramHeight, 512);
        NSLObject *pObject = nullptr;
        fMade = procedure.Execute(pObject, nullptr) == 0 && pObject != nullptr;
        delete pObject;
    };
    std::vector<uint32_t> pixels(512 * 512);
    const auto plain = [&pixels] {
        K3DRsrcImagePerlinProc defaults;
        const K3DPerlinNoiseParam param = defaults.GetNoiseParam();
        const K3DPerlinNoise noise(param.m_nSeed);
        for (int32_t y = 0; y < 512; ++y)
            for (int32_t x = 0; x < 512; ++x)
                pixels[(size_t)y * 512 + (size_t)x] =
                    K3DPerlinNoise::MapValue(param, noise.Fractal(x, y, 0, 512, 512, 1));
    };
    bool fMade = false;
    const double rProcedure = BestOf(3, [&] { run(fMade); });
    const double rPlain = BestOf(3, plain);
    return fMade && rPlain > 0 ? rProcedure / rPlain : 0;
}

// Pooled frames' time over rebuilding frames' time; 0 when no instance can
// be made.
double SubCompositionPoolRatio(K3DCompositionManager &manager)
{
    std::wstring strChild;
    for (int i = 0; i < 10; ++i)
        strChild += L"<space id=\"s" + std::to_wstring(i) + L"\"><children><test_item id=\"t" + std::to_wstring(i) +
                    L"\"/></children></space>";
    const std::wstring strDocument =
        L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
        L"frame_scale=\"1\"><space id=\"\"><children><sub_composition id=\"sub\"><ref_composition "
        L"value=\"child\"/><comp_visible value=\"false\"/></sub_composition></children></space></composition>"
        L"<composition id=\"child\" total_frames=\"100\" frames_per_sec=\"60\" frame_scale=\"1\"><space "
        L"id=\"\"><children>" +
        strChild + L"</children></space></composition></compositions></scene>";
    SC composer(&manager);
    KSystem::KXMLDocument document;
    if (document.ParseText(strDocument.c_str(), nullptr) != 0 || composer.ReadXML(&document, nullptr) != 0)
        return 0;
    std::unique_ptr<SC::Composition> pMain(
        composer.CreateComposition(composer.FindCompositionInfo(L"main", false), nullptr, 0));
    SC::ItemSerializer *pItem = pMain != nullptr ? pMain->FindItemInScope(L"sub") : nullptr;
    auto *pSub = pItem != nullptr ? static_cast<K3DSubCompositionSerializer *>(
                                        pItem->DynamicCast(&K3DSubCompositionSerializer::m_RuntimeClass))
                                  : nullptr;
    if (pSub == nullptr)
        return 0;
    std::vector<SC::Composition *> lent(200);
    bool fMade = true;
    const auto frames = [&](bool fPool) {
        pSub->SetParameterBool(K3DSubCompositionSerializer::paramPoolInstance, fPool);
        for (int frame = 0; frame < 100; ++frame)
        {
            for (SC::Composition *&pInstance : lent)
                fMade = (pInstance = pSub->CreateInstance()) != nullptr && fMade;
            for (SC::Composition *pInstance : lent)
                pSub->RemoveInstance(pInstance);
            pSub->ProcessRemovedInstances(nullptr);
        }
    };
    // The pool filled once, as it stands after the first frame.
    frames(true);
    const double rPool = BestOf(3, [&] { frames(true); });
    const double rRebuild = BestOf(3, [&] { frames(false); });
    return fMade && rRebuild > 0 ? rPool / rRebuild : 0;
}

// Split time over copy time; 0 when the level-of-detail model is missing.
double LODSplitRatio(K3DCompositionManager &manager)
{
    constexpr uint32_t kInstances = 20000;
    SC composer(&manager);
    if (composer.GetAssets().AddRecord(L"lod", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()), L"model", L"",
                                       L"", nullptr) != 0)
        return 0;
    auto *pItem = new nolvix_test::ComposerOwnedItem;
    pItem->m_pComposer = &composer;
    auto *pLOD = new K3DLODModelInstanceController;
    pItem->AddController(pLOD);
    pLOD->SetParameterString(K3DLODModelInstanceController::paramLODModel, L"lod");
    pLOD->SetParameterBool(K3DLODModelInstanceController::paramBillboard, true);
    pLOD->SetParameterReal(K3DLODModelInstanceController::paramLODDistance, 100.0);
    // A ring of instances in the horizontal plane, at distances 1 ... 200.
    std::vector<K4DFloatMatrix> matrices(kInstances);
    std::vector<Color3D> colors(kInstances, Color3D(0xFFFFFFFFu, 0));
    for (uint32_t i = 0; i < kInstances; ++i)
    {
        const double a = i * 0.618, r = 1.0 + 199.0 * i / kInstances;
        matrices[i] = K4DFloatMatrix(1, 0, 0, (float)(r * std::cos(a)), 0, 1, 0, 0, 0, 0, 1, (float)(r * std::sin(a)),
                                     0, 0, 0, 1);
    }
    threed_test::RecordingRenderContext context;
    uint32_t nFar = 0;
    const auto split = [&] {
        for (int n = 0; n < 10; ++n)
        {
            K3DItemInstancingSerializer::DrawRequest request{};
            request.words[3] = (uint32_t)-1;
            request.nCount = (int32_t)kInstances;
            request.pMatrices = matrices.data();
            request.pColors = colors.data();
            request.nRanges = 1;
            request.nRangeCapacity = 16;
            request.pRanges = request.ranges;
            request.ranges[0] = {0, (int32_t)kInstances};
            pLOD->RenderInstances(0, &context, nullptr, 0, &request);
            context.m_calls.clear();
            nFar = pLOD->GetFarCount();
        }
    };
    std::vector<K4DFloatMatrix> copiedMatrices(kInstances);
    std::vector<Color3D> copiedColors(kInstances);
    const auto copy = [&] {
        for (int n = 0; n < 10; ++n)
            for (uint32_t i = 0; i < kInstances; ++i)
            {
                copiedMatrices[i] = matrices[i];
                copiedColors[i] = colors[i];
            }
    };
    split();
    // Taken in turn, fifteen rounds each: a round lasts a few milliseconds,
    // so the shortest of many, each beside the other, is the code's time
    // rather than a moment when the host took the processor away.
    double rSplit = 0, rCopy = 0;
    BestOfInTurn(15, split, copy, rSplit, rCopy);
    const bool bHalf = nFar > kInstances / 3 && nFar < kInstances * 2 / 3;
    delete pItem;
    composer.GetAssets().Clear();
    return bHalf && rCopy > 0 ? rSplit / rCopy : 0;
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
    std::printf("items-multi-model/direct-draw: %.3f\n", MultiModelRatio());
    std::printf("items-perlin-image/plain-noise: %.3f\n", PerlinRatio());
    std::printf("items-subcomp-pool/no-pool: %.3f\n", SubCompositionPoolRatio(manager));
    std::printf("items-lod-split/copy-loop: %.3f\n", LODSplitRatio(manager));
    std::fflush(stdout);
    manager.ShutdownScripting();
    return 0;
}
