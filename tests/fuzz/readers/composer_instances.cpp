// Reader of instance lists: the input, taken as Base64 text, decoded by an
// instancing item's list, a multi_instance item and a physics_instance
// controller, and, taken as raw bytes, given to both as a block through
// their parameter data.  Then the lists are collected, culled and sorted,
// pushed from the multi_instance item into the instancing item, and the
// physics controller makes its actors and writes them back.  Nothing may
// crash, hang or leak, and no list may hold more instances than the cap.
#include "fuzz_text_support.h"

#include "tests/support/threed_composer/instancing_doubles.h"
#include "threed/composer/extra/k3d_instance_entry_controller.h"
#include "threed/composer/extra/k3d_multi_instance_serializer.h"
#include "threed/composer/extra/k3d_physics_instancing_controller.h"
#include "threed/composer/k3d_composer_limits.h"

#include <cstring>
#include <string>
#include <vector>

using Fuzz::FromText;

namespace {

std::string Base64Of(const std::vector<uint8_t> &bytes)
{
    KSystem::KString text;
    KSystem::KString::EncodeBase64(bytes.data(), text, (uint32_t)bytes.size());
    std::string out;
    for (const wchar_t *p = text.GetTerminatedText(); *p != 0; ++p)
        out += (char)*p;
    return out;
}

// A block of n instances in a row along x, half of them transparent.
std::vector<uint8_t> Block(uint32_t nCount, uint32_t nEntries)
{
    std::vector<uint8_t> b(20 + 72 * nEntries, 0);
    auto put = [&b](size_t at, uint32_t w) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = (uint8_t)(w >> (8 * i));
    };
    put(0, 256);
    put(8, 4 + 72 * nEntries);
    put(16, nCount);
    for (uint32_t e = 0; e < nEntries; ++e) {
        const float m[16] = {1, 0, 0, (float)e, 0, 1, 0, 0, 0, 0, 1, (float)(e * 10), 0, 0, 0, 1};
        for (int k = 0; k < 16; ++k) {
            uint32_t w;
            std::memcpy(&w, &m[k], 4);
            put(20 + 72 * e + 4 * k, w);
        }
        put(20 + 72 * e + 64, e % 2 != 0 ? 0x80FFFFFFu : 0xFFFFFFFFu);
    }
    return b;
}

class ComposerInstancesReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "instance list block"; }
    uint32_t SeedNumber() const override { return 0x2200; }
    uint32_t ShortCount() const override { return 150; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("text", FromText(Base64Of(Block(4, 4)))));
        const std::vector<uint8_t> raw = Block(3, 3);
        seeds.push_back(Fuzz::MakeSeed("raw", Fuzz::Bytes(raw.begin(), raw.end())));
        const std::vector<uint8_t> wrapping = Block(0x38E38E39u, 1);
        seeds.push_back(Fuzz::MakeSeed("wrapping", Fuzz::Bytes(wrapping.begin(), wrapping.end())));
        seeds.push_back(Fuzz::MakeSeed("broken", FromText(Base64Of(Block(2, 2)).substr(0, 60) + "\r\n *" + "AAAA")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        std::wstring text;
        for (uint8_t b : input)
            text += (wchar_t)b;
        const uint32_t nSize = (uint32_t)input.size();
        const uint8_t *pBytes = input.empty() ? nullptr : input.data();

        nolvix_test::TestInstancingItem target;
        target.AddController(new KovaraGL::K3DInstanceEntryController);
        target.m_list.DecodeInstanceList(text.c_str());
        target.m_list.SetSortingMethod(L"only_transparenct");
        target.m_list.SetCullingMethod(L"by_frustum");

        KovaraGL::K3DMultiInstanceSerializer multi;
        multi.SetTarget(static_cast<KovaraGL::K3DSceneComposer::ItemSerializer *>(&target), L"t");
        multi.SetParameterString(KovaraGL::K3DMultiInstanceSerializer::paramInstancing, text.c_str());
        multi.SetParameterData(KovaraGL::K3DMultiInstanceSerializer::paramInstancing, pBytes, nSize);

        auto *pPhysics = new KovaraGL::K3DOPhysicsInstancingController;
        pPhysics->SetParameterString(KovaraGL::K3DOPhysicsInstancingController::paramInstancing, text.c_str());
        pPhysics->SetParameterData(KovaraGL::K3DOPhysicsInstancingController::paramInstancing, pBytes, nSize);
        target.AddController(pPhysics);

        for (KovaraGL::K3DItemInstancingSerializer *pList :
             {&target.m_list, multi.GetInstancingSerializer(), &pPhysics->GetInstancingSerializer()})
            if (pList->GetStoredCount() > KovaraGL::kMaxInstancesPerList) {
                check.Fail(Fuzz::kindResult, "a list holds more instances than the cap");
                return;
            }

        pPhysics->LateAdvance(&target, 0, 3);
        pPhysics->Advance(nullptr, &target, 16);
        for (int frame = 0; frame < 2; ++frame) {
            target.Collect();
            multi.PrepareFrame(nullptr);
            multi.OnPostUpdate(nullptr, 2);
            target.m_list.ResetDrawOrder();
            target.m_list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 1.0, 0.1);
        }
        check.Expect(target.m_list.GetRenderCount() <= target.m_list.GetStoredCount() + target.m_list.GetWorkingCount(),
                     "the render list holds more than the combined list");
    }
};

Fuzz::Registration<ComposerInstancesReader> s_composerInstances;

} // namespace
