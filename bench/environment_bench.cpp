// Opening and reading 1,000 small files through an environment (a third in
// its save directory, a third in each of two archives, each archive file
// searched after the save directory) against plain KFile opens of the same
// files from one folder.  Each is the best of a few rounds; the ratio is the
// environment's time against the plain files'.  Further lines show where
// the environment's time goes: the save directory asked for the files it
// does not hold, the archive entries read through their archives alone, and
// the save directory's own files.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kFiles = 1000;
constexpr uint32_t kFileSize = 1024;
constexpr int kRounds = 2;

std::wstring Name(int i)
{
    wchar_t name[32];
    std::swprintf(name, 32, L"f%04d.dat", i);
    return name;
}

std::vector<uint8_t> Content(int i)
{
    std::vector<uint8_t> bytes(kFileSize);
    uint32_t x = 2166136261u ^ (uint32_t)i;
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 24);
    }
    return bytes;
}

bool WriteWhole(const std::wstring &path, const std::vector<uint8_t> &bytes)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD nWritten = 0;
    const bool ok = ::WriteFile(h, bytes.data(), (DWORD)bytes.size(), &nWritten, nullptr) && nWritten == bytes.size();
    ::CloseHandle(h);
    return ok;
}

// An archive holding the files of the indices, stored raw.
bool WriteArchive(const std::wstring &path, const std::vector<int> &indices)
{
    // The writer reads back what it rewrites.
    const int nFlags = (int)KSystem::KEnvironment::openForWriting | (int)KSystem::KFileOpener::openRead;
    KSystem::KFile *pFile = KSystem::KFile::NewOpen(path.c_str(), nFlags);
    if (pFile == nullptr)
        return false;
    Qorda::KGLArchiveFile::Directory root;
    for (int i : indices) {
        Qorda::KGLArchiveFile::ENTRY_INFO info{};
        info.dwEncoding = Qorda::KGLArchiveFile::encodingRaw;
        if (root.AddEntry(Name(i).c_str(), info, nullptr) < 0)
            return false;
    }
    Qorda::KGLArchiveFile archive;
    if (archive.Open(pFile, true, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite, &root) != 0)
        return false;
    for (int i : indices) {
        const std::vector<uint8_t> bytes = Content(i);
        if (archive.OpenEntry(Name(i).c_str(), nullptr, 1) != 0 || archive.Write(bytes.data(), kFileSize) != kFileSize ||
            archive.CloseEntry() != 0)
            return false;
    }
    return archive.Close() == 0;
}

// Opens and reads every file through the opener function; the time, or a
// negative value when a file is missing or its bytes are wrong.
template <class Open> double ReadRound(Open open, const std::vector<uint64_t> &sums)
{
    std::vector<uint8_t> buffer(kFileSize);
    const double start = Now();
    for (int i = 0; i < kFiles; ++i) {
        KSystem::KFileInterface *pFile = open(i);
        if (pFile == nullptr)
            return -1;
        const uint32_t n = pFile->Read(buffer.data(), kFileSize);
        delete pFile;
        uint64_t nSum = 0;
        for (uint32_t k = 0; k < n; ++k)
            nSum += buffer[k] * (k + 1);
        if (n != kFileSize || nSum != sums[i])
            return -1;
    }
    return Now() - start;
}

} // namespace

static int Run()
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"environment_bench_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    const std::wstring plain = folder + L"plain\\";
    const std::wstring save = folder + L"save\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    ::CreateDirectoryW(plain.c_str(), nullptr);
    ::CreateDirectoryW(save.c_str(), nullptr);

    std::vector<uint64_t> sums(kFiles);
    std::vector<int> first, second;
    bool ok = true;
    for (int i = 0; i < kFiles && ok; ++i) {
        const std::vector<uint8_t> bytes = Content(i);
        for (uint32_t k = 0; k < kFileSize; ++k)
            sums[i] += bytes[k] * (k + 1);
        ok = WriteWhole(plain + Name(i), bytes);
        if (i % 3 == 0)
            ok = ok && WriteWhole(save + Name(i), bytes);
        else
            (i % 3 == 1 ? first : second).push_back(i);
    }
    std::fprintf(stderr, "files written\n");
    ok = ok && WriteArchive(folder + L"first.orv", first) && WriteArchive(folder + L"second.orv", second);
    std::fprintf(stderr, "archives written\n");
    if (!ok) {
        std::printf("could not write the files\n");
        return 1;
    }

    KSystem::KEnvironment environment;
    environment.SetSaveDirOpener(KSystem::CreateDirectoryOpener(save.c_str()));
    KSystem::KFileOpener *pFirst = environment.OpenArchiveFile((folder + L"first.orv").c_str(), nullptr, false, 0, false);
    KSystem::KFileOpener *pSecond = environment.OpenArchiveFile((folder + L"second.orv").c_str(), nullptr, false, 0, false);
    if (pFirst == nullptr || pSecond == nullptr) {
        std::printf("could not open the archives\n");
        return 1;
    }
    environment.AddArchive(pFirst, L"first");
    environment.AddArchive(pSecond, L"second");

    double tPlain = 1e30, tEnvironment = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double p = ReadRound(
            [&](int i) -> KSystem::KFileInterface * {
                return KSystem::KFile::NewOpen((plain + Name(i)).c_str(), KSystem::KEnvironment::openForReading);
            },
            sums);
        const double e = ReadRound(
            [&](int i) { return environment.OpenFile(Name(i).c_str(), KSystem::KEnvironment::openForReading); }, sums);
        if (p < 0 || e < 0) {
            std::printf("a read gave the wrong bytes\n");
            return 1;
        }
        std::fprintf(stderr, "round %d: plain %.3f s, environment %.3f s\n", round, p, e);
        tPlain = p < tPlain ? p : tPlain;
        tEnvironment = e < tEnvironment ? e : tEnvironment;
    }

    // The parts of the environment's time, each as the best of the rounds.
    double tMisses = 1e30, tEntries = 1e30, tSaveHits = 1e30;
    KSystem::KFileOpener *pSaveDir = environment.GetSaveDirOpener();
    for (int round = 0; round < kRounds; ++round)
    {
        std::vector<uint8_t> buffer(kFileSize);
        double start = Now();
        for (int i = 0; i < kFiles; ++i)
            if (i % 3 != 0)
                delete pSaveDir->OpenFile(Name(i).c_str(), KSystem::KEnvironment::openForReading);
        const double m = Now() - start;
        start = Now();
        for (int i = 0; i < kFiles; ++i)
        {
            if (i % 3 == 0)
                continue;
            KSystem::KFileInterface *pFile =
                (i % 3 == 1 ? pFirst : pSecond)->OpenFile(Name(i).c_str(), KSystem::KEnvironment::openForReading);
            if (pFile != nullptr)
                pFile->Read(buffer.data(), kFileSize);
            delete pFile;
        }
        const double a = Now() - start;
        start = Now();
        for (int i = 0; i < kFiles; i += 3)
        {
            KSystem::KFileInterface *pFile = pSaveDir->OpenFile(Name(i).c_str(), KSystem::KEnvironment::openForReading);
            if (pFile != nullptr)
                pFile->Read(buffer.data(), kFileSize);
            delete pFile;
        }
        const double h = Now() - start;
        tMisses = m < tMisses ? m : tMisses;
        tEntries = a < tEntries ? a : tEntries;
        tSaveHits = h < tSaveHits ? h : tSaveHits;
    }
    std::printf("plain_opens_s %.4f\n", tPlain);
    std::printf("save_dir_misses_s %.4f\n", tMisses);
    std::printf("archive_entry_reads_s %.4f\n", tEntries);
    std::printf("save_dir_reads_s %.4f\n", tSaveHits);
    std::printf("plain_file_opens_per_s %.0f\n", kFiles / tPlain);
    std::printf("environment_opens_per_s %.0f\n", kFiles / tEnvironment);
    std::printf("  environment / plain file time ratio: %.3f\n", tEnvironment / tPlain);
    std::printf("environment-open/plain: ratio %.3f\n", tEnvironment / tPlain);

    environment.Reset();
    for (int i = 0; i < kFiles; ++i) {
        ::DeleteFileW((plain + Name(i)).c_str());
        ::DeleteFileW((save + Name(i)).c_str());
    }
    ::DeleteFileW((folder + L"first.orv").c_str());
    ::DeleteFileW((folder + L"second.orv").c_str());
    ::RemoveDirectoryW(plain.c_str());
    ::RemoveDirectoryW(save.c_str());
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
