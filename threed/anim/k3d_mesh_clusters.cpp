/*
 * Splits triangles into size-limited clusters by the position of their centroids. A caller would
 * take the piece count from k3dClusterCount, let k3dClusterSeeds choose that many triangles, and
 * pass them to either placement function. Both start from StartClusters, which puts each seed in
 * its own cluster, and then assign the other triangles greedily, nearest pair first, under the one
 * ordering that Before defines. That shared ordering is what makes the heap version and the
 * sorted-list version agree.
 */
#include "threed/anim/k3d_mesh_clusters.h"

#include "common/kovara/ksys_status.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

double Distance(const K3DClusterPoint &a, const K3DClusterPoint &b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One (distance, triangle, seed) pair; the order of the sorted list.
struct Candidate
{
    double distance;
    uint32_t triangle;
    uint32_t seed;
};

// NaN distances (centroids from files) rank after every number.
bool DistanceBelow(double a, double b)
{
    // Two NaNs compare as neither below the other, so they tie. This keeps the strict weak
    // ordering that std::sort and the heap functions require; a bare < would break it once a NaN
    // came in.
    if (std::isnan(a))
        return false;
    return std::isnan(b) || a < b;
}

// Triangle and seed break ties, and no pair occurs twice, so the order is total and the result
// does not depend on std::sort being unstable.
bool Before(const Candidate &a, const Candidate &b)
{
    if (DistanceBelow(a.distance, b.distance))
        return true;
    if (DistanceBelow(b.distance, a.distance))
        return false;
    if (a.triangle != b.triangle)
        return a.triangle < b.triangle;
    return a.seed < b.seed;
}

// Seeds' own triangles marked with their seed index, others -1 (as
// 0xFFFFFFFF); the cluster sizes start at 1.
int StartClusters(uint32_t n, const uint32_t *pSeeds, uint32_t nSeeds, KSystem::KArray<uint32_t> &cluster,
                  KSystem::KArray<uint32_t> &sizes)
{
    // Seeds must be distinct: the callers size their storage for exactly n - nSeeds unplaced
    // triangles.
    if (cluster.Resize(n) != 0 || sizes.Resize(nSeeds) != 0)
        return KSystem::statusFailed;
    std::fill(cluster.GetBuffer(), cluster.GetBuffer() + n, 0xFFFFFFFFu);
    for (uint32_t s = 0; s < nSeeds; ++s)
    {
        if (pSeeds[s] >= n)
            return KSystem::statusFailed;
        cluster[pSeeds[s]] = s;
        sizes[s] = 1;
    }
    return KSystem::statusSuccess;
}

} // namespace

uint32_t k3dClusterCount(uint32_t nTriangles, int32_t nPerPiece)
{
    if (nPerPiece < 1)
        return 0;
    const uint64_t c = (uint64_t)nPerPiece;
    // For 10 triangles at 4 a piece this gives (10 + 6) / 4 = 4 pieces, room for 16. The sum is
    // taken in 64 bits so that it cannot wrap.
    const uint64_t pieces = ((uint64_t)nTriangles + (3 * c) / 2) / c;
    return pieces < nTriangles ? (uint32_t)pieces : nTriangles;
}

int k3dClusterSeeds(const K3DClusterPoint *pCentroids, uint32_t n, uint32_t nSeeds, KSystem::KArray<uint32_t> &seeds)
{
    KSystem::KArray<double> nearest;
    KSystem::KArray<uint8_t> isSeed;
    if (nSeeds > n || seeds.Resize(nSeeds) != 0 || nearest.Resize(n) != 0 || isSeed.Resize(n) != 0)
        return KSystem::statusFailed;
    if (nSeeds == 0)
        return KSystem::statusSuccess;
    // A centroid with a NaN distance never lowers this start value, so it counts as farthest and
    // is picked early.
    std::fill(nearest.GetBuffer(), nearest.GetBuffer() + n, 1e100);
    uint32_t last = n / 2;
    seeds[0] = last;
    isSeed[last] = 1;
    for (uint32_t s = 1; s < nSeeds; ++s)
    {
        uint32_t best = 0xFFFFFFFFu;
        for (uint32_t t = 0; t < n; ++t)
        {
            if (isSeed[t])
                continue;
            // Only the newest seed is measured, as nearest[t] already holds the minimum over the
            // earlier ones.
            const double d = Distance(pCentroids[t], pCentroids[last]);
            if (d < nearest[t])
                nearest[t] = d;
            if (best == 0xFFFFFFFFu || nearest[t] > nearest[best])
                best = t;
        }
        last = best;
        seeds[s] = best;
        isSeed[best] = 1;
    }
    return KSystem::statusSuccess;
}

int k3dPlaceInClustersBySortedRecords(const K3DClusterPoint *pCentroids, uint32_t n, const uint32_t *pSeeds,
                                      uint32_t nSeeds, uint32_t nPerPiece, KSystem::KArray<uint32_t> &cluster)
{
    KSystem::KArray<uint32_t> sizes;
    if (StartClusters(n, pSeeds, nSeeds, cluster, sizes) != 0)
        return KSystem::statusFailed;
    KSystem::KArray<Candidate> records;
    const uint64_t nRecords = (uint64_t)(n - nSeeds) * nSeeds;
    // Keeps the byte size of the list within 32 bits before the count is narrowed.
    if (nRecords > 0xFFFFFFFFu / sizeof(Candidate) || records.Resize((uint32_t)nRecords) != 0)
        return KSystem::statusFailed;
    uint32_t k = 0;
    for (uint32_t t = 0; t < n; ++t)
        if (cluster[t] == 0xFFFFFFFFu)
            for (uint32_t s = 0; s < nSeeds; ++s)
                records[k++] = Candidate{Distance(pCentroids[t], pCentroids[pSeeds[s]]), t, s};
    std::sort(records.GetBuffer(), records.GetBuffer() + k, Before);
    for (uint32_t i = 0; i < k; ++i)
    {
        const Candidate &r = records[i];
        // A record is passed over once its triangle is placed or its cluster is full; a later
        // record of the same triangle may still place it.
        if (cluster[r.triangle] == 0xFFFFFFFFu && sizes[r.seed] < nPerPiece)
        {
            cluster[r.triangle] = r.seed;
            ++sizes[r.seed];
        }
    }
    return KSystem::statusSuccess;
}

int k3dPlaceInClusters(const K3DClusterPoint *pCentroids, uint32_t n, const uint32_t *pSeeds, uint32_t nSeeds,
                       uint32_t nPerPiece, KSystem::KArray<uint32_t> &cluster)
{
    KSystem::KArray<uint32_t> sizes;
    if (StartClusters(n, pSeeds, nSeeds, cluster, sizes) != 0)
        return KSystem::statusFailed;
    // The nearest seed of a triangle among the clusters that still have
    // room; the full ones stay full, so their pairs never come back.
    auto nextCandidate = [&](uint32_t t, Candidate &out) {
        bool found = false;
        for (uint32_t s = 0; s < nSeeds; ++s)
        {
            if (sizes[s] >= nPerPiece)
                continue;
            const Candidate c{Distance(pCentroids[t], pCentroids[pSeeds[s]]), t, s};
            if (!found || Before(c, out))
                out = c, found = true;
        }
        return found;
    };
    KSystem::KArray<Candidate> heap;
    if (heap.Reserve(n - nSeeds) != 0)
        return KSystem::statusFailed;
    // The standard heap keeps its greatest element in front, so the reversed comparison brings the
    // least candidate there.
    auto after = [](const Candidate &a, const Candidate &b) { return Before(b, a); };
    for (uint32_t t = 0; t < n; ++t)
    {
        Candidate c;
        if (cluster[t] == 0xFFFFFFFFu && nextCandidate(t, c))
            (void)heap.Add(c); // room reserved above
    }
    std::make_heap(heap.GetBuffer(), heap.GetBuffer() + heap.GetLength(), after);
    uint32_t size = heap.GetLength();
    while (size != 0)
    {
        std::pop_heap(heap.GetBuffer(), heap.GetBuffer() + size, after);
        const Candidate c = heap[size - 1];
        // The cluster may have filled since this candidate was computed. With 2 a piece, suppose
        // triangles 5 and 6 lie 1.0 and 2.0 from seed 0, and triangle 6 lies 3.0 from seed 1.
        // Triangle 5 fills cluster 0, so triangle 6 comes up at 2.0, goes back at 3.0 and joins
        // cluster 1.
        if (sizes[c.seed] < nPerPiece)
        {
            cluster[c.triangle] = c.seed;
            ++sizes[c.seed];
            --size;
            continue;
        }
        Candidate next;
        // A triangle dropped here keeps 0xFFFFFFFF in cluster, and the function still returns
        // success.
        if (!nextCandidate(c.triangle, next))
        {
            --size; // every cluster full: only when too few seeds were given
            continue;
        }
        // The popped slot is reused, so the heap never outgrows its reservation. The replacement
        // never sorts before the candidate it replaces, so pairs still come out in ascending
        // order.
        heap[size - 1] = next;
        std::push_heap(heap.GetBuffer(), heap.GetBuffer() + size, after);
    }
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
