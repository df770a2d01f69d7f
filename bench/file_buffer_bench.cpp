// Stream and paged file objects against the platform and the memory file:
// - NSyncStreamFile between a writer thread and the reading main thread,
//   without and with a spill file, against a Win32 anonymous pipe between
//   the same two threads moving the same bytes in the same pieces;
// - NFileMappedBuffer written and then read sequentially against an
//   NMemoryFile doing the same.
// Each is the best of a few rounds; the ratios are times against the
// reference.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "base/system/nfile_mapped_buffer.h"
#include "base/system/nsync_stream_file.h"

#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kStreamBytes = 16u << 20;
constexpr uint32_t kPiece = 4096;
constexpr uint32_t kMappedBytes = 32u << 20;
constexpr int kRounds = 3;

std::vector<uint8_t> g_Piece(kPiece, 0x5A);

// The writer side of one transfer; exceptions end the thread with code 1.
struct Writer
{
    NSyncStreamFile *pStream = nullptr;
    HANDLE hPipe = nullptr;

    static DWORD WINAPI Entry(void *pArgument)
    {
        try {
            Writer *pWriter = static_cast<Writer *>(pArgument);
            for (uint32_t sent = 0; sent < kStreamBytes; sent += kPiece) {
                if (pWriter->pStream != nullptr) {
                    pWriter->pStream->Write(g_Piece.data(), kPiece);
                } else {
                    DWORD written = 0;
                    if (!::WriteFile(pWriter->hPipe, g_Piece.data(), kPiece, &written, nullptr))
                        return 1;
                }
            }
            if (pWriter->pStream != nullptr)
                pWriter->pStream->Finish();
            else
                ::CloseHandle(pWriter->hPipe);
            return 0;
        } catch (...) {
            return 1;
        }
    }
};

// One transfer of kStreamBytes; returns its time, or a negative value.
double StreamRound(NSLFileObject *pSpill)
{
    NSyncStreamFile stream;
    stream.Open(NSyncStreamFile::kUnknownLength, pSpill);
    Writer writer;
    writer.pStream = &stream;
    std::vector<uint8_t> buffer(kPiece);
    const double start = Now();
    HANDLE hThread = ::CreateThread(nullptr, 0, &Writer::Entry, &writer, 0, nullptr);
    if (hThread == nullptr)
        return -1;
    uint32_t received = 0;
    for (uint32_t got; (got = stream.Read(buffer.data(), kPiece)) != 0;)
        received += got;
    ::WaitForSingleObject(hThread, INFINITE);
    ::CloseHandle(hThread);
    const double elapsed = Now() - start;
    return received == kStreamBytes ? elapsed : -1;
}

double PipeRound()
{
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!::CreatePipe(&hRead, &hWrite, nullptr, 0))
        return -1;
    Writer writer;
    writer.hPipe = hWrite;
    std::vector<uint8_t> buffer(kPiece);
    const double start = Now();
    HANDLE hThread = ::CreateThread(nullptr, 0, &Writer::Entry, &writer, 0, nullptr);
    if (hThread == nullptr)
        return -1;
    uint32_t received = 0;
    DWORD got = 0;
    while (::ReadFile(hRead, buffer.data(), kPiece, &got, nullptr) && got != 0)
        received += got;
    ::WaitForSingleObject(hThread, INFINITE);
    ::CloseHandle(hThread);
    ::CloseHandle(hRead);
    const double elapsed = Now() - start;
    return received == kStreamBytes ? elapsed : -1;
}

// Sequential write of kMappedBytes, then a read of all of it from 0.
double SequentialRound(NSLFileObject &file)
{
    std::vector<uint8_t> buffer(kPiece, 0xA5);
    const double start = Now();
    for (uint32_t at = 0; at < kMappedBytes; at += kPiece)
        if (file.Write(buffer.data(), kPiece) != kPiece)
            return -1;
    file.Seek(0, NSLFileObject::FromBegin);
    for (uint32_t at = 0; at < kMappedBytes; at += kPiece)
        if (file.Read(buffer.data(), kPiece) != kPiece)
            return -1;
    return Now() - start;
}

template <class F> double Best(F round)
{
    double best = -1;
    for (int i = 0; i < kRounds; ++i) {
        const double t = round();
        if (t < 0)
            return -1;
        if (best < 0 || t < best)
            best = t;
    }
    return best;
}

} // namespace

int main()
{
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    char spillName[MAX_PATH * 2] = {};
    std::snprintf(spillName, sizeof spillName, "%lsfile_buffer_bench_%lu.spill", folder,
                  static_cast<unsigned long>(::GetCurrentProcessId()));
    NRawFile spill;
    if (spill.Open(spillName, NSLFileObject::modeCreate | NSLFileObject::modeRead | NSLFileObject::modeWrite) != 0) {
        std::fprintf(stderr, "file_buffer_bench: cannot create the spill file %s\n", spillName);
        return 1;
    }

    const double pipe = Best(PipeRound);
    const double memoryStream = Best([] { return StreamRound(nullptr); });
    const double spilledStream = Best([&spill] { return StreamRound(&spill); });
    spill.Close();
    ::DeleteFileA(spillName);

    const double mapped = Best([] {
        NFileMappedBuffer buffer;
        return SequentialRound(buffer);
    });
    const double memoryFile = Best([] {
        NMemoryFile file;
        file.Create(0);
        return SequentialRound(file);
    });

    if (pipe < 0 || memoryStream < 0 || spilledStream < 0 || mapped < 0 || memoryFile < 0) {
        std::fprintf(stderr, "file_buffer_bench: a transfer came back short\n");
        return 1;
    }
    std::printf("stream: %u bytes in pieces of %u, best of %d rounds\n", kStreamBytes, kPiece, kRounds);
    std::printf("anonymous pipe: %.6f s\n", pipe);
    std::printf("NSyncStreamFile: %.6f s\n", memoryStream);
    std::printf("NSyncStreamFile with a spill file: %.6f s\n", spilledStream);
    std::printf("NSyncStreamFile/pipe time ratio: %.3f\n", memoryStream / pipe);
    std::printf("NSyncStreamFile spilled/pipe time ratio: %.3f\n", spilledStream / pipe);
    std::printf("sequential: %u bytes written then read in pieces of %u\n", kMappedBytes, kPiece);
    std::printf("NMemoryFile: %.6f s\n", memoryFile);
    std::printf("NFileMappedBuffer: %.6f s\n", mapped);
    std::printf("NFileMappedBuffer/NMemoryFile time ratio: %.3f\n", mapped / memoryFile);
    return 0;
}
