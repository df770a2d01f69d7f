// Applying a patch archive against copying the same files with CopyFileW,
// on the same disk in the same run: a few thousand files in sub-folders,
// half of them Qorda-N coded and half raw.  The apply routine is driven
// directly (no dialog).  Reports both times, files per second, MB per
// second and the ratio of the apply time to the copy time.  With "raw" every
// entry is stored raw, which measures the apply walk and its file work alone.
//   patch_apply_bench [FILES [TOTAL_MB [raw]]]   (default 2000 files, 200 MB)
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "base/qvx_library.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "patch/embed/patch_packer.h"
#include "patch/patch_apply.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const uint32_t kFolders = 20;

// Text-like content with repeats, so the coder has work of the usual kind.
std::vector<uint8_t> Content(size_t n, uint32_t seed)
{
    static const char kWords[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = (x >> 28) == 0 ? static_cast<uint8_t>(x >> 16) : static_cast<uint8_t>(kWords[(i + seed) % 55]);
    }
    return bytes;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    const uint32_t nFiles = argc > 1 ? static_cast<uint32_t>(std::wcstoul(argv[1], nullptr, 10)) : 2000;
    const uint64_t nTotal = (argc > 2 ? std::wcstoull(argv[2], nullptr, 10) : 200) << 20;
    const bool bRawOnly = argc > 3 && std::wcscmp(argv[3], L"raw") == 0;
    if (nFiles == 0) {
        std::fprintf(stderr, "usage: patch_apply_bench [FILES [TOTAL_MB [raw]]]\n");
        return 2;
    }
    qvxInitializeLibrary();

    wchar_t szTemp[MAX_PATH + 1] = {0};
    ::GetTempPathW(MAX_PATH, szTemp);
    const std::wstring base = std::wstring(szTemp) + L"patch_apply_bench_" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring source = base + L"\\source", game = base + L"\\game", copy = base + L"\\copy";
    for (const std::wstring &folder : {base, source, game, copy})
        ::CreateDirectoryW(folder.c_str(), nullptr);

    // The payload: kFolders sub-folders, sizes spread around the mean.
    std::vector<PatchPacker::Entry> root(kFolders);
    const uint64_t nMean = nTotal / nFiles;
    uint64_t nBytes = 0;
    for (uint32_t f = 0; f < kFolders; ++f) {
        root[f].m_strName = "folder" + std::to_string(f);
        root[f].m_bDirectory = true;
        for (const std::wstring &top : {source, game, copy})
            ::CreateDirectoryW((top + L"\\folder" + std::to_wstring(f)).c_str(), nullptr);
    }
    for (uint32_t i = 0; i < nFiles; ++i) {
        PatchPacker::Entry entry;
        entry.m_strName = "file" + std::to_string(i) + ".dat";
        entry.m_nEncoding = (i % 2) == 0 && !bRawOnly ? 0x80000010 : 0;
        entry.m_bytes = Content(static_cast<size_t>(nMean / 2 + (i * 7919u) % (nMean + 1)), i);
        nBytes += entry.m_bytes.size();
        const uint32_t f = i % kFolders;
        PatchPacker::WriteWholeFile(
            (source + L"\\folder" + std::to_wstring(f) + L"\\file" + std::to_wstring(i) + L".dat").c_str(),
            entry.m_bytes);
        root[f].m_children.push_back(std::move(entry));
    }
    const std::wstring archivePath = base + L"\\patch.orv";
    if (PatchPacker::WriteArchive(archivePath.c_str(), root) != NSL_RESULT_SUCCESS) {
        std::fprintf(stderr, "patch_apply_bench: cannot write the archive\n");
        return 1;
    }
    root.clear();

    // Apply.
    const double t0 = Now();
    NRawFile file;
    QordaArchive archive;
    const NString gameFolder(NString((game + L"\\").c_str()));
    NSLResult result = file.Open(NString(archivePath.c_str()), NSLFileObject::modeRead | NSLFileObject::shareRead);
    if (result == NSL_RESULT_SUCCESS)
        result = archive.Open(&file, nullptr);
    if (result == NSL_RESULT_SUCCESS)
        result = ApplyArchiveFolder(archive, gameFolder, gameFolder);
    archive.Close();
    file.Close();
    const double tApply = Now() - t0;
    if (result != NSL_RESULT_SUCCESS) {
        std::fprintf(stderr, "patch_apply_bench: the apply failed\n");
        return 1;
    }

    // Reference: copying the same files.
    const double t1 = Now();
    for (uint32_t i = 0; i < nFiles; ++i) {
        const std::wstring relative = L"\\folder" + std::to_wstring(i % kFolders) + L"\\file" + std::to_wstring(i) + L".dat";
        if (!::CopyFileW((source + relative).c_str(), (copy + relative).c_str(), FALSE)) {
            std::fprintf(stderr, "patch_apply_bench: CopyFileW failed\n");
            return 1;
        }
    }
    const double tCopy = Now() - t1;

    const double mb = static_cast<double>(nBytes) / (1024.0 * 1024.0);
    std::printf("files %u, %.1f MB (%s)\n", nFiles, mb, bRawOnly ? "all raw" : "half Qorda-N coded, half raw");
    std::printf("apply     %8.3f s  %9.1f files/s  %8.2f MB/s\n", tApply, nFiles / tApply, mb / tApply);
    std::printf("CopyFileW %8.3f s  %9.1f files/s  %8.2f MB/s\n", tCopy, nFiles / tCopy, mb / tCopy);
    std::printf("apply / CopyFileW time ratio: %.2f\n", tApply / tCopy);

    PatchPacker::DeleteTree(base);
    qvxCloseLibrary();
    return 0;
}
