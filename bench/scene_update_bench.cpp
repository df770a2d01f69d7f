// The scene's update of a tree of 64 spaces with 16 items each, whose items
// do about 20 microseconds of arithmetic per update: run inline (worker
// limit 0) against the scene's jobs on all its workers, in the same run.
// Printed for information: cores here may be shared.
#include "bench/bench_timing.h"
#include "threed/scene/k3d_scene.h"
#include "win32/kovara/ksys_startup.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

class BusyItem : public K3DScene::Item
{
public:
    BusyItem() { ModifyFlags(flagUpdated, 0); }
    void Update(K3DScene *, uint32_t ms) override
    {
        double x = m_fpState + ms;
        for (int i = 0; i < 1000; ++i)
            x = std::sqrt(x * x + 1.0) * 0.999;
        m_fpState = x;
    }
    double m_fpState = 1;
};

double UpdateTime(int32_t nWorkers, int nRounds)
{
    K3DScene scene;
    scene.SetMaxWorkers(nWorkers);
    std::vector<std::unique_ptr<K3DScene::Space>> spaces;
    std::vector<std::unique_ptr<BusyItem>> items;
    for (int i = 0; i < 64; ++i)
    {
        spaces.push_back(std::make_unique<K3DScene::Space>());
        K3DScene::Space *pParent = i < 8 ? &scene.GetRootSpace() : spaces[(size_t)(i - 8) / 7].get();
        pParent->AddSpace(spaces.back().get());
        for (int k = 0; k < 16; ++k)
        {
            items.push_back(std::make_unique<BusyItem>());
            spaces.back()->AddItem(items.back().get());
        }
    }
    return BestOf(3, [&] {
        for (int round = 0; round < nRounds; ++round)
        {
            scene.BeginUpdate();
            scene.GetRootSpace().Update(&scene, 16);
            scene.EndUpdate();
        }
    });
}

} // namespace

int main()
{
    KSystem::Initialize();
    int32_t nWorkers = (int32_t)KSystem::g_cpuLogicalCount - 1;
    if (nWorkers < 1)
        nWorkers = 1;
    const double inlineTime = UpdateTime(0, 20);
    const double jobsTime = UpdateTime(nWorkers, 20);
    std::printf("scene-update workers: %d\n", (int)nWorkers);
    std::printf("scene-update/inline: %.2f\n", inlineTime / jobsTime);
    KSystem::Finalize();
    return 0;
}
