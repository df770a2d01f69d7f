// Velnor streams against the buffered file they sit on, in the same run:
//   velnor-stream-read/buffered-file      a script reads a 64 MB file in
//       64 KiB blocks with read (Uint8Pointer, 0, 65536), against
//       KSystem::KBufferedFile::Read of the same blocks in C++
//   velnor-stream-writeint/buffered-file  10^6 writeInt calls of a script
//       into a memory file, against 10^6 four-byte Write calls (the
//       interpreter's call cost shows there)
// Each line gives the time ratio (script / C++), the best of three rounds.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "bench/velnor_script_runner.h"
#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_smart_buffer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// BestOf gets this count once per side: all script rounds of a measurement run first, then all C++
// rounds over the same path.
constexpr int kRounds = 3;
// 64u << 20 is 67108864 bytes, or 1024 blocks of kBlock. It has to stay a multiple of kBlock,
// since the file is written in whole blocks.
constexpr uint32_t kFileBytes = 64u << 20;
// The script text repeats this as the literal 65536, and kWrites as 1000000. Change both places
// together, or the two sides no longer do the same work.
constexpr uint32_t kBlock = 65536;
constexpr int kWrites = 1000000;

volatile int64_t g_nSink = 0;

// readAll loops until read gives zero or less, so a short last block still counts towards the
// total. Both functions open and close their stream themselves, which puts that cost inside each
// timed call.
const wchar_t c_wszProgram[] = L"function readAll(String path) {\n"
                               L"    InputStream in = new InputStream(path);\n"
                               L"    Uint8Pointer p = new Uint8Pointer(new ArrayBuffer(65536));\n"
                               L"    long total = 0;\n"
                               L"    int n = in.read(p, 0, 65536);\n"
                               L"    while (n > 0) {\n"
                               L"        total = total + n;\n"
                               L"        n = in.read(p, 0, 65536);\n"
                               L"    }\n"
                               L"    in.close();\n"
                               L"    return total;\n"
                               L"}\n"
                               L"function writeInts(String path) {\n"
                               L"    OutputStream out = new OutputStream(path);\n"
                               L"    for (int i = 0; i < 1000000; i++)\n"
                               L"        out.writeInt(i);\n"
                               L"    out.close();\n"
                               L"    return 0;\n"
                               L"}\n";

} // namespace

int main()
{
    // The processor's features as a program's start-up enables them: the
    // JIT picks its SSE2 assembler from them, as it does in the engine.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    wchar_t wszTemp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, wszTemp);
    // GetTempPathW ends the path with a backslash, so the file name is appended directly.
    const std::wstring strRead = std::wstring(wszTemp) + L"velnor_stream_bench_read.bin";
    const std::wstring strWrite = std::wstring(wszTemp) + L"velnor_stream_bench_write.bin";
    {
        KSystem::KFile *pFile = KSystem::KFile::NewOpen(strRead.c_str(), KSystem::KFileOpener::openCreate |
                                                                             KSystem::KFileOpener::openWrite);
        if (pFile == nullptr)
        {
            std::printf("velnor-stream-read/buffered-file: the file cannot be made\n");
            return 1;
        }
        std::vector<uint8_t> block(kBlock);
        // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 is odd, the
        // pattern takes all 256 byte values before it repeats.
        for (uint32_t i = 0; i < kBlock; i++)
            block[i] = (uint8_t)(i * 7);
        for (uint32_t n = 0; n < kFileBytes; n += kBlock)
            pFile->Write(block.data(), kBlock);
        // The file object goes away here, before the script and the C++ rounds open the same path
        // for reading.
        delete pFile;
    }
    // bCompile stays false, so no execution VM is attached and the functions run interpreted.
    VelnorBench::ScriptRunner runner(c_wszProgram);
    if (!runner.m_bDefined)
    {
        std::printf("velnor-stream-read/buffered-file: the script does not define its functions\n");
        return 1;
    }
    // Quoted doubles each backslash, so that C:\T reaches the script parser as C:\\T and is read
    // back as the path.
    const std::wstring strReadCall = L"readAll(" + VelnorBench::Quoted(strRead) + L");";
    // Run parses the call text anew each round, so the ratio includes that small parse. The parsed
    // scripts stay with the runner until it is destroyed.
    const double rScriptRead = BestOf(kRounds, [&] { runner.Run(strReadCall.c_str()); });
    // Opening the file and allocating the block belong to the timed round, as they do in readAll.
    const double rNativeRead = BestOf(kRounds, [&] {
        KSystem::KFile *pFile = KSystem::KFile::NewOpen(strRead.c_str(), KSystem::KFileOpener::openRead |
                                                                             KSystem::KFileOpener::openShareRead);
        KSystem::KBufferedFile buffered(nullptr, pFile, true);
        std::vector<uint8_t> block(kBlock);
        int64_t nTotal = 0;
        // A read of 0 bytes ends the loop; n is unsigned, so there is no negative result to test
        // for.
        for (uint32_t n; (n = buffered.Read(block.data(), kBlock)) != 0;)
            nTotal += n;
        // The volatile sink makes the total an observable result.
        g_nSink = g_nSink + nTotal;
    });
    // Above 1 the script is slower: 0.030 s against 0.020 s prints 1.500.
    std::printf("velnor-stream-read/buffered-file: %.3f\n", rScriptRead / rNativeRead);

    const std::wstring strWriteCall = L"writeInts(" + VelnorBench::Quoted(strWrite) + L");";
    const double rScriptWrite = BestOf(kRounds, [&] { runner.Run(strWriteCall.c_str()); });
    const double rNativeWrite = BestOf(kRounds, [&] {
        KSystem::KFile *pFile = KSystem::KFile::NewOpen(strWrite.c_str(), KSystem::KFileOpener::openCreate |
                                                                              KSystem::KFileOpener::openWrite);
        KSystem::KBufferedFile buffered(nullptr, pFile, true);
        for (int i = 0; i < kWrites; i++)
        {
            // Lowest byte first: i = 1000 (0x3E8) becomes E8 03 00 00.
            uint8_t ab[4] = {(uint8_t)i, (uint8_t)(i >> 8), (uint8_t)(i >> 16), (uint8_t)(i >> 24)};
            // One call per value, to match the script's one writeInt per value; gathering the
            // values into larger blocks would change what the ratio compares.
            buffered.Write(ab, 4);
        }
    });
    std::printf("velnor-stream-writeint/buffered-file: %.3f\n", rScriptWrite / rNativeWrite);
    ::DeleteFileW(strRead.c_str());
    ::DeleteFileW(strWrite.c_str());
    // The ratios do not affect the exit code; 1 is returned only when the read file cannot be made
    // or the script does not define its functions.
    return 0;
}
