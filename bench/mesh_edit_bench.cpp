// The mesh editor's sorted sets: Sort then RemoveDuplicates of 100,000
// selected points (30% of them repeating a key, every record with its own
// weight), which keeps the selection sort's placement of equal points,
// against std::sort of the same records by the same key in the same run.
// Best of 5 rounds; the ratio is the exact sort's time over the plain
// sort's (at most 4 is the aim).
#include "bench/bench_timing.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using namespace KovaraGL;

int main()
{
    constexpr int kRounds = 5;
    constexpr uint32_t kCount = 100000;
    std::mt19937 random(46);
    // Keys of three patches; 30% of the records reuse an earlier key.
    K3DMeshEditor::Patch *const patches[3] = {reinterpret_cast<K3DMeshEditor::Patch *>(0x00401000),
                                              reinterpret_cast<K3DMeshEditor::Patch *>(0x00402000),
                                              reinterpret_cast<K3DMeshEditor::Patch *>(0x90000000)};
    std::vector<K3DMeshEditor::SelectPoint> records(kCount);
    for (uint32_t i = 0; i < kCount; ++i)
    {
        if (i > 0 && random() % 10 < 3)
            records[i] = records[random() % i];
        else
            records[i] = K3DMeshEditor::SelectPoint{patches[random() % 3], (uint32_t)random(), 0};
        records[i].weight = (float)i / kCount;
    }
    using Order = KSystem::KArraySetOrder<K3DMeshEditor::SelectPoint>;
    uint32_t nKept = 0;
    const double exact = BestOf(kRounds, [&] {
        K3DSelectPointSet set;
        set.AddArray(records.data(), kCount);
        set.Sort();
        set.RemoveDuplicates();
        nKept = set.GetLength();
    });
    const double plain = BestOf(kRounds, [&] {
        std::vector<K3DMeshEditor::SelectPoint> copy(records);
        std::sort(copy.begin(), copy.end(),
                  [](const K3DMeshEditor::SelectPoint &a, const K3DMeshEditor::SelectPoint &b) {
                      return Order::Compare(a, b) < 0;
                  });
    });
    std::printf("%u records, %u distinct points\n", kCount, nKept);
    std::printf("mesh-edit-sort/std-sort: %.3f\n", exact / plain);
    std::printf("meshed204: %.3f\n", exact / plain);
    return 0;
}
