// MD5 throughput of the engine's digest context against the system's own MD5
// (BCrypt) on the same buffers in the same run: a large buffer in one call
// and the same bytes in smaller pieces.  Both must give the same digest; the
// best of several rounds is reported as MB/s and as a ratio to BCrypt.
#include "codec/kcl_md5_context.h"

#include "base/nsl_win32.h"
#include "bench/bench_timing.h"

#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kBytes = 16u << 20;
constexpr int kRounds = 5;

struct Digest
{
    uint8_t bytes[16];
    bool operator==(const Digest &other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
};

// Digests the buffer in pieces of nPiece bytes; best time.
template <typename Function> double Best(const std::vector<uint8_t> &data, uint32_t nPiece, Function digest,
                                         Digest &out)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        LARGE_INTEGER start, stop;
        ::QueryPerformanceCounter(&start);
        out = digest(data.data(), static_cast<uint32_t>(data.size()), nPiece);
        ::QueryPerformanceCounter(&stop);
        const double seconds = Seconds(start, stop);
        if (round == 0 || seconds < best)
            best = seconds;
    }
    return best;
}

} // namespace

int main()
{
    std::vector<uint8_t> data(kBytes);
    uint32_t state = 0x2545F491u;
    for (uint8_t &b : data) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }

    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    if (::BCryptOpenAlgorithmProvider(&hAlgorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) {
        std::printf("the system offers no MD5 (BCrypt)\n");
        return 1;
    }
    auto engine = [](const uint8_t *p, uint32_t n, uint32_t nPiece) {
        KovaraCL::MD5Context context;
        for (uint32_t at = 0; at < n; at += nPiece)
            context.Update(p + at, n - at < nPiece ? n - at : nPiece);
        context.Finish();
        Digest d;
        context.GetDigest(d.bytes);
        return d;
    };
    auto reference = [hAlgorithm](const uint8_t *p, uint32_t n, uint32_t nPiece) {
        Digest d = {};
        BCRYPT_HASH_HANDLE hHash = nullptr;
        if (::BCryptCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0) != 0)
            return d;
        for (uint32_t at = 0; at < n; at += nPiece)
            ::BCryptHashData(hHash, const_cast<PUCHAR>(p + at), n - at < nPiece ? n - at : nPiece, 0);
        ::BCryptFinishHash(hHash, d.bytes, 16, 0);
        ::BCryptDestroyHash(hHash);
        return d;
    };

    std::printf("MD5 over %u MiB, best of %d rounds (reference: BCrypt MD5)\n", kBytes >> 20, kRounds);
    int nResult = 0;
    for (uint32_t nPiece : {kBytes, 65536u, 4096u, 64u}) {
        Digest dEngine, dReference;
        const double engineSeconds = Best(data, nPiece, engine, dEngine);
        const double referenceSeconds = Best(data, nPiece, reference, dReference);
        const double mb = static_cast<double>(kBytes) / (1024.0 * 1024.0);
        std::printf("pieces of %8u bytes: engine %8.1f MB/s, BCrypt %8.1f MB/s, speed ratio %.2f%s\n", nPiece,
                    mb / engineSeconds, mb / referenceSeconds, referenceSeconds / engineSeconds,
                    dEngine == dReference ? "" : "  DIGESTS DIFFER");
        if (!(dEngine == dReference))
            nResult = 1;
    }
    ::BCryptCloseAlgorithmProvider(hAlgorithm, 0);
    return nResult;
}
