// CRC-32 throughput of the engine's checksum context against zlib's crc32
// on the same buffers in the same run: a large buffer in one call, and the
// same bytes in the small pieces a stream chain passes.  Both must give the
// same check value; the best of several rounds is reported as MB/s and as
// a ratio to zlib.
#include "codec/kcl_crc32_context.h"

#include "base/nsl_win32.h"
#include "bench/bench_timing.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kBytes = 16u << 20;
constexpr int kRounds = 7;

// Runs the checksum over the buffer in pieces of nPiece bytes; best time.
template <typename Checksum> double Best(const std::vector<uint8_t> &data, uint32_t nPiece, Checksum checksum,
                                         uint32_t &nValue)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        LARGE_INTEGER start, stop;
        ::QueryPerformanceCounter(&start);
        nValue = checksum(data.data(), static_cast<uint32_t>(data.size()), nPiece);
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
    auto engine = [](const uint8_t *p, uint32_t n, uint32_t nPiece) {
        KovaraCL::CRC32Context crc;
        for (uint32_t at = 0; at < n; at += nPiece)
            crc.Update(p + at, n - at < nPiece ? n - at : nPiece);
        return ~crc.m_nCRC32;
    };
    auto reference = [](const uint8_t *p, uint32_t n, uint32_t nPiece) {
        uLong crc = crc32(0L, Z_NULL, 0);
        for (uint32_t at = 0; at < n; at += nPiece)
            crc = crc32(crc, p + at, n - at < nPiece ? n - at : nPiece);
        return static_cast<uint32_t>(crc);
    };
    std::printf("CRC-32 over %u MiB, best of %d rounds (reference: zlib %s crc32)\n", kBytes >> 20, kRounds,
                zlibVersion());
    int nResult = 0;
    for (uint32_t nPiece : {kBytes, 65536u, 4096u, 64u}) {
        uint32_t nEngine = 0, nReference = 0;
        const double engineSeconds = Best(data, nPiece, engine, nEngine);
        const double referenceSeconds = Best(data, nPiece, reference, nReference);
        const double mb = static_cast<double>(kBytes) / (1024.0 * 1024.0);
        std::printf("pieces of %8u bytes: engine %8.1f MB/s, zlib %8.1f MB/s, speed ratio %.2f%s\n", nPiece,
                    mb / engineSeconds, mb / referenceSeconds, referenceSeconds / engineSeconds,
                    nEngine == nReference ? "" : "  CHECK VALUES DIFFER");
        if (nEngine != nReference)
            nResult = 1;
    }
    return nResult;
}
