// Sequential reading of a 64 MB file joined from 64 fragment files of 1 MB
// (through "fragments://"-style opening over plain files) against reading
// the same bytes from one plain file, both in 64 KB reads.  Each is the best
// of a few rounds; the ratio is the fragment file's time against the plain
// file's.  The fragments' blocks come from the page heap, as in the engine.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_fragment_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFragment = 1u << 20;
constexpr int kFragments = 64;
constexpr uint32_t kPiece = 64u << 10;
constexpr int kRounds = 3;

bool WriteWhole(const std::wstring &path, const void *pBytes, uint32_t nBytes)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD nWritten = 0;
    const bool ok = ::WriteFile(h, pBytes, nBytes, &nWritten, nullptr) && nWritten == nBytes;
    ::CloseHandle(h);
    return ok;
}

// Reads the file to its end; the time, or a negative value when the byte
// count or the checksum is wrong.
double ReadRound(KSystem::KFileInterface *pFile, uint64_t nSum)
{
    if (pFile == nullptr)
        return -1;
    std::vector<uint8_t> buffer(kPiece);
    const double start = Now();
    uint64_t nTotal = 0, nGot = 0;
    for (uint32_t n; (n = pFile->Read(buffer.data(), kPiece)) != 0;) {
        nTotal += n;
        nGot += buffer[0] + buffer[n - 1];
    }
    const double elapsed = Now() - start;
    delete pFile;
    return nTotal == (uint64_t)kFragment * kFragments && nGot == nSum ? elapsed : -1;
}

} // namespace

static int Run()
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"fragment_bench_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);

    std::vector<uint8_t> whole((size_t)kFragment * kFragments);
    uint32_t x = 12345;
    for (uint8_t &b : whole) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 24);
    }
    uint64_t nSum = 0;
    for (size_t i = 0; i < whole.size(); i += kPiece)
        nSum += whole[i] + whole[i + kPiece - 1];
    std::string index = "<fragments>\n";
    bool ok = WriteWhole(folder + L"whole.dat", whole.data(), (uint32_t)whole.size());
    for (int k = 0; k < kFragments && ok; ++k) {
        const std::string name = "part" + std::to_string(k) + ".dat";
        ok = WriteWhole(folder + std::wstring(name.begin(), name.end()), whole.data() + (size_t)k * kFragment, kFragment);
        index += "<fragment file=\"" + name + "\" size=\"" + std::to_string(kFragment) + "\"/>\n";
    }
    index += "</fragments>\n";
    ok = ok && WriteWhole(folder + L"index.xml", index.data(), (uint32_t)index.size());
    if (!ok) {
        std::printf("could not write the files\n");
        return 1;
    }

    KSystem::KFragmentFileOpener opener(new KSystem::KStandardFileOpener);
    double plain = 1e30, joined = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double p = ReadRound(KSystem::KFile::NewOpen((folder + L"whole.dat").c_str(), 0x12), nSum);
        const double j = ReadRound(opener.OpenFile((folder + L"index.xml").c_str(), 0x12), nSum);
        if (p < 0 || j < 0) {
            std::printf("a read gave the wrong bytes\n");
            return 1;
        }
        plain = p < plain ? p : plain;
        joined = j < joined ? j : joined;
    }
    // Where the time goes: the 64 opens alone, and the fragments read into
    // memory blocks without the fragment file around them.
    KSystem::KStandardFileOpener plainOpener;
    double opens = 1e30, blocks = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        double start = Now();
        for (int k = 0; k < kFragments; ++k)
            delete plainOpener.OpenFile((folder + L"part" + std::to_wstring(k) + L".dat").c_str(), 0x12);
        const double o = Now() - start;
        start = Now();
        for (int k = 0; k < kFragments; ++k) {
            KSystem::KFileInterface *pPart = plainOpener.OpenFile((folder + L"part" + std::to_wstring(k) + L".dat").c_str(), 0x12);
            KSystem::KSmartBuffer buffer;
            if (pPart != nullptr)
                buffer.ReadFromStream(*pPart->GetInputStream(), (int)kFragment);
            delete pPart;
        }
        const double b = Now() - start;
        opens = o < opens ? o : opens;
        blocks = b < blocks ? b : blocks;
    }
    std::printf("fragment_opens_s %.3f\n", opens);
    std::printf("fragment_block_reads_s %.3f\n", blocks);
    const double mb = (double)whole.size() / (1 << 20);
    std::printf("plain_file_mb_per_s %.1f\n", mb / plain);
    std::printf("fragment_file_mb_per_s %.1f\n", mb / joined);
    std::printf("  fragment file / plain file time ratio: %.3f\n", joined / plain);
    std::printf("fragment-read/plain: ratio %.3f\n", joined / plain);

    for (int k = 0; k < kFragments; ++k)
        ::DeleteFileW((folder + L"part" + std::to_wstring(k) + L".dat").c_str());
    ::DeleteFileW((folder + L"whole.dat").c_str());
    ::DeleteFileW((folder + L"index.xml").c_str());
    ::RemoveDirectoryW(folder.c_str());
    return 0;
}

// The library is started as the engine starts it, so that the strings,
// arrays and blocks take their memory from the page heap behind the raw
// allocator.
int main()
{
    KSystem::Initialize();
    const int nResult = Run();
    KSystem::Finalize();
    return nResult;
}
