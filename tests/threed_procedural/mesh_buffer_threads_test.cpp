// A 'dynamic' mesh-buffer item driven for 200 frames while a second thread
// deposits particle instances and, like a beam renderer, appends to the
// first buffer under the item's lock: no primitive is torn or lost within a
// frame, every deposit arrives whole, and every generator call holds the
// item's lock.
#include <gtest/gtest.h>

#include "support/counting_generator.h"
#include "threed/model/k3d_vertex_buffer.h"

#include <atomic>
#include <thread>

using namespace KovaraGL;
using namespace procedural_test;
typedef K3DMeshBufferItemSerializer Item;

TEST(MeshBufferThreads, OutsideWritersAndDepositsDuringDynamicFrames)
{
    Item item;
    CountingGenerator *pGenerator = new CountingGenerator;
    item.AddController(pGenerator);
    std::atomic<bool> bStop{false};
    std::atomic<int> nAppends{0}, nOrderFaults{0};
    std::thread writer([&] {
        const K3DFloatVector4 positions[4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}};
        // Bounded: the main thread's 200 frames end it, or this count.
        for (int n = 0; n < 200000 && !bStop.load(); ++n)
        {
            item.SetParticleSprites(4, positions, nullptr, nullptr, nullptr, nullptr, nullptr);
            KSystem::KCriticalSectionLock lock(&item.GetItemLock());
            // The instance list's lock is only ever taken inside the item's.
            if (item.GetInstancingSerializer()->GetLock().GetLockCount() != 0)
                ++nOrderFaults;
            if (K3DVertexBuffer *pBuffer = item.GetDynamicBuffer())
            {
                CountingGenerator::AppendTriangle(pBuffer, 5, 5, 5);
                ++nAppends;
            }
        }
    });
    int nTorn = 0, nPartialDeposits = 0, nMissingGenerated = 0;
    // 200 frames, and on (bounded) until the writer, which a loaded machine
    // may start late, has written into a frame.
    int nFrames = 0;
    for (; nFrames < 200 || (nAppends.load() == 0 && nFrames < 100000); ++nFrames)
    {
        item.PrepareFrame(nullptr);
        item.OnPostUpdate(nullptr, 2);
        item.OnPostUpdate(nullptr, 3);
        KSystem::KCriticalSectionLock lock(&item.GetItemLock());
        K3DVertexBuffer *pBuffer = item.GetBuffer(0);
        if (pBuffer->CountOfTotalVertices() != 3 * pBuffer->GetMeshCount())
            ++nTorn;
        if (pBuffer->GetMeshCount() == 0)
            ++nMissingGenerated;
        if (item.GetInstancingSerializer()->GetWorkingCount() % 4 != 0)
            ++nPartialDeposits;
    }
    bStop = true;
    writer.join();
    EXPECT_EQ(0, nTorn);
    EXPECT_EQ(0, nMissingGenerated);
    EXPECT_EQ(0, nPartialDeposits);
    EXPECT_EQ(0, nOrderFaults.load());
    // One generator pass a frame.
    EXPECT_EQ(nFrames, pGenerator->m_nGenerates.load());
    EXPECT_EQ(0, pGenerator->m_nUnlockedCalls.load());
    EXPECT_GT(nAppends.load(), 0);
}
