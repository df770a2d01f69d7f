// The archive on a fixed tree of files against zlib and a plain copy.  A
// tree of generated text, pieces of this program's executable and random
// bytes is made under the temporary folder; then, in the same run:
//   - building a Qorda-N archive from the tree on disk, against zlib
//     compressing every file into a file of its own;
//   - extracting that archive to a folder, against zlib decompressing those
//     files to a folder;
//   - building and extracting a raw archive, against copying every file
//     (the physical limit of moving the bytes through the file system);
//   - extracting both archives by path through the newer generation's
//     archive file (each file opened as the file-opener face opens it),
//     against the legacy walk on the same archive and against the copy.
// Each phase runs a few times and the best time counts.  Every extracted
// file is compared with its source; a difference is exit code 1.
//   qorda_archive_bench [FILES]   (FILES: the tree's file count, default 300)
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "base/system/nsl_file_object.h"
#include "codec/kgl_archive_file.h"
#include "codec/qorda_archive.h"
#include "common/kovara/ksys_file.h"
#include "patch/embed/patch_packer.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 3;
constexpr int kDefaultFiles = 300;
// Entry contents move in pieces of this size, as the patch program copies
// them.
constexpr uint32_t kPiece = 65536;

typedef std::vector<uint8_t> Bytes;

struct TreeFile
{
    std::string name;   // entry name
    std::wstring path;  // relative to a tree's root
    Bytes content;
};

struct TreeFolder
{
    std::string name;
    std::wstring path;  // relative to a tree's root, empty for the root
    std::vector<size_t> files;
    std::vector<TreeFolder> folders;
};

struct Tree
{
    TreeFolder root;
    std::vector<TreeFile> files;
    std::vector<std::wstring> folderPaths;  // parents before children
    uint64_t nBytes = 0;
};

std::wstring Wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// ---- Files -------------------------------------------------------------------

bool ReadWhole(const std::wstring &path, Bytes &out)
{
    out.clear();
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size;
    bool ok = ::GetFileSizeEx(h, &size) != FALSE && size.QuadPart < 0x40000000;
    if (ok) {
        out.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = out.empty() ||
             (::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr) && got == out.size());
    }
    ::CloseHandle(h);
    return ok;
}

// Opens a file by its UTF-16 path as an engine file object (the temporary
// folder need not be expressible in the ANSI code page).
bool OpenEngineFile(NRawFile &file, const std::wstring &path, bool bCreate)
{
    HANDLE h = ::CreateFileW(path.c_str(), bCreate ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                             bCreate ? 0 : FILE_SHARE_READ, nullptr, bCreate ? CREATE_ALWAYS : OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const uint32_t flags = bCreate ? NSLFileObject::modeCreate | NSLFileObject::modeRead | NSLFileObject::modeWrite
                                   : NSLFileObject::modeRead | NSLFileObject::shareRead;
    const bool ok = file.OpenHandle(h, flags) == NSL_RESULT_SUCCESS;
    ::CloseHandle(h);
    return ok;
}

// Makes the tree's folders below a root (the root itself included).
bool MakeFolders(const Tree &tree, const std::wstring &root)
{
    if (!::CreateDirectoryW(root.c_str(), nullptr))
        return false;
    for (const std::wstring &path : tree.folderPaths) {
        if (!::CreateDirectoryW((root + L"\\" + path).c_str(), nullptr))
            return false;
    }
    return true;
}

// ---- The fixed tree ------------------------------------------------------------

// Sentences of a small grammar, seeded per file: compressible, but not one
// repeated phrase.
Bytes TextContent(size_t nSize, uint32_t seed)
{
    static const char *const kSubjects[] = {"The installer", "A scene", "Each sprite", "The patch", "This archive",
                                            "The renderer", "Every model", "The script"};
    static const char *const kVerbs[] = {" loads ", " writes ", " replaces ", " checks ", " draws ", " skips "};
    static const char *const kObjects[] = {"the texture table", "version 1.02 of the data",
                                           "its own folder", "the sound bank", "every frame",
                                           "the saved game", "the font cache"};
    std::minstd_rand generator(seed);
    std::string text;
    text.reserve(nSize + 64);
    unsigned line = 1;
    while (text.size() < nSize) {
        char number[16];
        std::snprintf(number, sizeof(number), "%05u: ", line++);
        text += number;
        text += kSubjects[generator() % 8];
        text += kVerbs[generator() % 6];
        text += kObjects[generator() % 7];
        text += (generator() % 4 == 0) ? ".\r\n\r\n" : ".\r\n";
    }
    return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nSize));
}

Bytes NoiseContent(size_t nSize, uint32_t seed)
{
    std::mt19937 generator(seed);
    Bytes out(nSize);
    for (size_t i = 0; i < nSize; ++i)
        out[i] = static_cast<uint8_t>(generator() >> 16);
    return out;
}

// A piece of the executable from an offset, wrapping at its end.
Bytes ExecutablePiece(const Bytes &image, size_t nSize, size_t nOffset)
{
    Bytes out(nSize);
    for (size_t i = 0; i < nSize; ++i)
        out[i] = image[(nOffset + i) % image.size()];
    return out;
}

// Three levels: the root, four folders in it and three in each of those;
// the files are dealt round the seventeen folders in turn, with sizes from
// 1 KB to 161 KB (about 24 MB for 300 files).
bool MakeTree(Tree &tree, int nFiles)
{
    wchar_t selfPath[MAX_PATH];
    Bytes image;
    if (::GetModuleFileNameW(nullptr, selfPath, MAX_PATH) == 0 || !ReadWhole(selfPath, image) || image.empty())
        return false;
    std::vector<TreeFolder *> folders{&tree.root};
    for (int a = 0; a < 4; ++a) {
        TreeFolder level;
        level.name = "area" + std::to_string(a);
        level.path = Wide(level.name);
        tree.root.folders.push_back(level);
    }
    for (TreeFolder &level : tree.root.folders) {
        tree.folderPaths.push_back(level.path);
        for (int b = 0; b < 3; ++b) {
            TreeFolder inner;
            inner.name = "part" + std::to_string(b);
            inner.path = level.path + L"\\" + Wide(inner.name);
            level.folders.push_back(inner);
        }
    }
    for (TreeFolder &level : tree.root.folders) {
        folders.push_back(&level);
        for (TreeFolder &inner : level.folders) {
            folders.push_back(&inner);
            tree.folderPaths.push_back(inner.path);
        }
    }
    std::mt19937 sizes(4242);
    for (int i = 0; i < nFiles; ++i) {
        TreeFolder &folder = *folders[static_cast<size_t>(i) % folders.size()];
        const size_t nSize = 1024 + sizes() % (160 * 1024);
        TreeFile file;
        char name[32];
        static const char *const kKinds[] = {"txt", "bin", "dat"};
        std::snprintf(name, sizeof(name), "file%03d.%s", i, kKinds[i % 3]);
        file.name = name;
        file.path = folder.path.empty() ? Wide(file.name) : folder.path + L"\\" + Wide(file.name);
        if (i % 3 == 0)
            file.content = TextContent(nSize, static_cast<uint32_t>(i + 1));
        else if (i % 3 == 1)
            file.content = ExecutablePiece(image, nSize, static_cast<size_t>(i) * 40961u);
        else
            file.content = NoiseContent(nSize, static_cast<uint32_t>(i) * 7919u);
        tree.nBytes += nSize;
        folder.files.push_back(tree.files.size());
        tree.files.push_back(std::move(file));
    }
    return true;
}

bool WriteTree(const Tree &tree, const std::wstring &root)
{
    if (!MakeFolders(tree, root))
        return false;
    for (const TreeFile &file : tree.files) {
        if (PatchPacker::WriteWholeFile((root + L"\\" + file.path).c_str(), file.content) != NSL_RESULT_SUCCESS)
            return false;
    }
    return true;
}

// True when every file of the tree below the root holds its content.
bool SameTree(const Tree &tree, const std::wstring &root, const char *pszWhat)
{
    Bytes content;
    for (const TreeFile &file : tree.files) {
        if (!ReadWhole(root + L"\\" + file.path, content) || content != file.content) {
            std::fprintf(stderr, "%s: %ls differs from its source\n", pszWhat, file.path.c_str());
            return false;
        }
    }
    return true;
}

// ---- The archive -----------------------------------------------------------------

void ListLevel(const Tree &tree, const TreeFolder &folder, uint32_t nEncoding, QordaArchive::NDirectory &list)
{
    for (size_t i : folder.files)
        list.AddEntry(tree.files[i].name.c_str(), 0, nEncoding);
    for (const TreeFolder &inner : folder.folders)
        list.AddEntry(inner.name.c_str(), QordaArchive::attributeDirectory, 0);
}

// Stores one level's files, read from the tree on disk, then each of its
// folders.
bool StoreLevel(QordaArchive &archive, const Tree &tree, const TreeFolder &folder, const std::wstring &source,
                uint32_t nEncoding, Bytes &piece)
{
    for (size_t i : folder.files) {
        const TreeFile &file = tree.files[i];
        HANDLE h = ::CreateFileW((source + L"\\" + file.path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        bool ok = archive.OpenFile(file.name.c_str(), nullptr, 1) == NSL_RESULT_SUCCESS;
        DWORD got = 0;
        while (ok && ::ReadFile(h, piece.data(), kPiece, &got, nullptr) && got > 0)
            ok = archive.Write(piece.data(), got) == got;
        ::CloseHandle(h);
        if (archive.CloseFile() != NSL_RESULT_SUCCESS || !ok)
            return false;
    }
    for (const TreeFolder &inner : folder.folders) {
        QordaArchive::NDirectory list;
        ListLevel(tree, inner, nEncoding, list);
        if (archive.DescendDirectory(inner.name.c_str(), &list) != NSL_RESULT_SUCCESS ||
            !StoreLevel(archive, tree, inner, source, nEncoding, piece) ||
            archive.AscendDirectory() != NSL_RESULT_SUCCESS)
            return false;
    }
    return true;
}

bool BuildArchive(const Tree &tree, const std::wstring &source, const std::wstring &archivePath, uint32_t nEncoding)
{
    NRawFile file;
    if (!OpenEngineFile(file, archivePath, true))
        return false;
    QordaArchive archive;
    QordaArchive::NDirectory list;
    ListLevel(tree, tree.root, nEncoding, list);
    Bytes piece(kPiece);
    bool ok = archive.Open(&file, &list) == NSL_RESULT_SUCCESS &&
              StoreLevel(archive, tree, tree.root, source, nEncoding, piece);
    ok = archive.Close() == NSL_RESULT_SUCCESS && ok;
    file.Close();
    return ok;
}

// Writes whatever the archive's current level holds below a folder, the way
// an installer walks an archive it knows nothing about.
bool ExtractLevel(QordaArchive &archive, const std::wstring &target, Bytes &piece, int nDepth)
{
    QordaArchive::NDirectory entries;
    if (nDepth > 8 || archive.GetFileEntries(&entries) != NSL_RESULT_SUCCESS)
        return false;
    for (uint32_t i = 0; i < entries.GetEntryCount(); ++i) {
        const QordaArchive::FILE_INFO *pInfo = entries.GetEntryInfo(i);
        const std::wstring path = target + L"\\" + Wide(pInfo->GetName());
        if (pInfo->IsDirectory()) {
            if (!::CreateDirectoryW(path.c_str(), nullptr) ||
                archive.DescendDirectory(pInfo->GetName(), nullptr) != NSL_RESULT_SUCCESS ||
                !ExtractLevel(archive, path, piece, nDepth + 1) || archive.AscendDirectory() != NSL_RESULT_SUCCESS)
                return false;
            continue;
        }
        if (archive.OpenFile(pInfo->GetName(), nullptr, 1) != NSL_RESULT_SUCCESS)
            return false;
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        bool ok = h != INVALID_HANDLE_VALUE;
        for (uint64_t left = pInfo->m_nSize; ok && left > 0;) {
            const uint32_t n = left < kPiece ? static_cast<uint32_t>(left) : kPiece;
            DWORD put = 0;
            ok = archive.Read(piece.data(), n) == n && ::WriteFile(h, piece.data(), n, &put, nullptr) && put == n;
            left -= n;
        }
        if (h != INVALID_HANDLE_VALUE)
            ok = ::CloseHandle(h) != FALSE && ok;
        if (archive.CloseFile() != NSL_RESULT_SUCCESS || !ok)
            return false;
    }
    return true;
}

bool ExtractArchive(const std::wstring &archivePath, const std::wstring &target)
{
    NRawFile file;
    if (!::CreateDirectoryW(target.c_str(), nullptr) || !OpenEngineFile(file, archivePath, false))
        return false;
    QordaArchive archive;
    Bytes piece(kPiece);
    bool ok = archive.Open(&file, nullptr) == NSL_RESULT_SUCCESS && ExtractLevel(archive, target, piece, 0);
    ok = archive.Close() == NSL_RESULT_SUCCESS && ok;
    file.Close();
    return ok;
}

// Writes every file of the tree below a folder, each opened by its path
// through the newer generation's archive file.
bool ExtractByPath(const Tree &tree, const std::wstring &archivePath, const std::wstring &target)
{
    const int nRead = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
    KSystem::KFile *pFile = KSystem::KFile::NewOpen(archivePath.c_str(), nRead);
    if (pFile == nullptr || !MakeFolders(tree, target)) {
        delete pFile;
        return false;
    }
    Qorda::KGLArchiveFile archive;
    if (archive.Open(pFile, true, static_cast<uint32_t>(nRead), nullptr) != 0)
        return false;
    Bytes piece(kPiece);
    bool ok = true;
    for (size_t i = 0; ok && i < tree.files.size(); ++i) {
        const TreeFile &file = tree.files[i];
        KSystem::KFileInterface *pEntry = archive.OpenFile(file.path.c_str(), nRead);
        HANDLE h = ::CreateFileW((target + L"\\" + file.path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        ok = pEntry != nullptr && h != INVALID_HANDLE_VALUE;
        for (uint32_t n; ok && (n = pEntry->Read(piece.data(), kPiece)) != 0;) {
            DWORD put = 0;
            ok = ::WriteFile(h, piece.data(), n, &put, nullptr) && put == n;
        }
        if (h != INVALID_HANDLE_VALUE)
            ok = ::CloseHandle(h) != FALSE && ok;
        delete pEntry;
    }
    return archive.Close() == 0 && ok;
}

// ---- The references -------------------------------------------------------------------

// Reads every file of the tree below the source (its name with a suffix),
// passes it through the coder and writes the result below the target.
template <class Coder>
bool CodeTree(const Tree &tree, const std::wstring &source, const wchar_t *pszSourceSuffix,
              const std::wstring &target, const wchar_t *pszTargetSuffix, Coder coder)
{
    if (!MakeFolders(tree, target))
        return false;
    Bytes in, out;
    for (const TreeFile &file : tree.files) {
        if (!ReadWhole(source + L"\\" + file.path + pszSourceSuffix, in) || !coder(in, out) ||
            PatchPacker::WriteWholeFile((target + L"\\" + file.path + pszTargetSuffix).c_str(), out) !=
                NSL_RESULT_SUCCESS)
            return false;
    }
    return true;
}

// Each compressed file starts with the original size (4 bytes, little
// endian), which uncompress needs to size its output.
bool ZlibCompress(const Bytes &content, Bytes &code)
{
    uLongf nCode = compressBound(static_cast<uLong>(content.size()));
    code.resize(4 + nCode);
    for (int b = 0; b < 4; ++b)
        code[static_cast<size_t>(b)] = static_cast<uint8_t>(content.size() >> (8 * b));
    if (compress2(code.data() + 4, &nCode, content.data(), static_cast<uLong>(content.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    code.resize(4 + nCode);
    return true;
}

bool ZlibDecompress(const Bytes &code, Bytes &content)
{
    if (code.size() < 4)
        return false;
    uLongf nSize = 0;
    for (int b = 0; b < 4; ++b)
        nSize |= static_cast<uLongf>(code[static_cast<size_t>(b)]) << (8 * b);
    content.resize(nSize);
    return uncompress(content.data(), &nSize, code.data() + 4, static_cast<uLong>(code.size() - 4)) == Z_OK &&
           nSize == content.size();
}

bool CopyTree(const Tree &tree, const std::wstring &source, const std::wstring &target)
{
    if (!MakeFolders(tree, target))
        return false;
    for (const TreeFile &file : tree.files) {
        if (!::CopyFileW((source + L"\\" + file.path).c_str(), (target + L"\\" + file.path).c_str(), FALSE))
            return false;
    }
    return true;
}

// ---- Measuring -------------------------------------------------------------------------

// The best time of a phase over the rounds; the output folder or file is
// removed before each round so that every round creates it afresh.  A
// negative time when a round fails.
template <class Phase> double Best(const std::wstring &output, bool bFolder, Phase phase)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (bFolder)
            PatchPacker::DeleteTree(output);
        else
            ::DeleteFileW(output.c_str());
        const double start = Now();
        if (!phase())
            return -1;
        const double seconds = Now() - start;
        if (round == 0 || seconds < best)
            best = seconds;
    }
    return best;
}

uint64_t FileBytes(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

uint64_t TreeBytes(const Tree &tree, const std::wstring &root, const wchar_t *pszSuffix)
{
    uint64_t n = 0;
    for (const TreeFile &file : tree.files)
        n += FileBytes(root + L"\\" + file.path + pszSuffix);
    return n;
}

double Rate(uint64_t nBytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(nBytes) / (1024.0 * 1024.0) / seconds : 0.0;
}

double Over(double a, double b)
{
    return b > 0 ? a / b : 0.0;
}

int Measure(const Tree &tree, const std::wstring &scratch)
{
    const std::wstring source = scratch + L"\\tree";
    const std::wstring qordaArchive = scratch + L"\\tree_qorda.orv", rawArchive = scratch + L"\\tree_raw.orv";
    const std::wstring qordaOut = scratch + L"\\qorda_out", rawOut = scratch + L"\\raw_out";
    const std::wstring zlibCode = scratch + L"\\zlib_code", zlibOut = scratch + L"\\zlib_out";
    const std::wstring copyOut = scratch + L"\\copy_out";
    const std::wstring pathQordaOut = scratch + L"\\path_qorda_out", pathRawOut = scratch + L"\\path_raw_out";
    if (!WriteTree(tree, source)) {
        std::fprintf(stderr, "cannot write the tree below %ls\n", source.c_str());
        return 1;
    }
    struct Phase
    {
        const char *name;
        double seconds;
    };
    const Phase phases[] = {
        {"qorda-n build", Best(qordaArchive, false,
                               [&] { return BuildArchive(tree, source, qordaArchive, QordaArchive::encodingQordaCode); })},
        {"zlib compress", Best(zlibCode, true, [&] { return CodeTree(tree, source, L"", zlibCode, L".z", ZlibCompress); })},
        {"qorda-n extract", Best(qordaOut, true, [&] { return ExtractArchive(qordaArchive, qordaOut); })},
        {"zlib decompress", Best(zlibOut, true, [&] { return CodeTree(tree, zlibCode, L".z", zlibOut, L"", ZlibDecompress); })},
        {"raw build", Best(rawArchive, false,
                           [&] { return BuildArchive(tree, source, rawArchive, QordaArchive::encodingRaw); })},
        {"raw extract", Best(rawOut, true, [&] { return ExtractArchive(rawArchive, rawOut); })},
        {"copy", Best(copyOut, true, [&] { return CopyTree(tree, source, copyOut); })},
        {"orv path qorda-n", Best(pathQordaOut, true, [&] { return ExtractByPath(tree, qordaArchive, pathQordaOut); })},
        {"orv path raw", Best(pathRawOut, true, [&] { return ExtractByPath(tree, rawArchive, pathRawOut); })},
    };
    int nResult = 0;
    for (const Phase &phase : phases) {
        if (phase.seconds < 0) {
            std::fprintf(stderr, "%s failed\n", phase.name);
            nResult = 1;
        }
    }
    if (nResult != 0)
        return nResult;
    if (!SameTree(tree, qordaOut, "qorda-n extract") || !SameTree(tree, zlibOut, "zlib decompress") ||
        !SameTree(tree, rawOut, "raw extract") || !SameTree(tree, copyOut, "copy") ||
        !SameTree(tree, pathQordaOut, "orv path qorda-n") || !SameTree(tree, pathRawOut, "orv path raw"))
        return 1;

    const uint64_t n = tree.nBytes;
    std::printf("tree: %zu files in %zu folders, %llu bytes; best of %d rounds; time ratio = ours / reference\n",
                tree.files.size(), tree.folderPaths.size() + 1, static_cast<unsigned long long>(n), kRounds);
    for (const Phase &phase : phases)
        std::printf("  %-16s %8.2f MB/s (%.3f s)\n", phase.name, Rate(n, phase.seconds), phase.seconds);
    const uint64_t nQorda = FileBytes(qordaArchive), nZlib = TreeBytes(tree, zlibCode, L".z");
    std::printf("  sizes: qorda-n archive %llu bytes (ratio %.3f), zlib files %llu bytes (ratio %.3f)\n",
                static_cast<unsigned long long>(nQorda), Over(static_cast<double>(nQorda), static_cast<double>(n)),
                static_cast<unsigned long long>(nZlib), Over(static_cast<double>(nZlib), static_cast<double>(n)));
    std::printf("  qorda-n build / zlib compress time: %.3f\n", Over(phases[0].seconds, phases[1].seconds));
    std::printf("  qorda-n extract / zlib decompress time: %.3f\n", Over(phases[2].seconds, phases[3].seconds));
    std::printf("  raw build / copy time: %.3f\n", Over(phases[4].seconds, phases[6].seconds));
    std::printf("  raw extract / copy time: %.3f\n", Over(phases[5].seconds, phases[6].seconds));
    std::printf("  orv path qorda-n / qorda-n extract time: %.3f\n", Over(phases[7].seconds, phases[2].seconds));
    std::printf("  orv path raw / copy time: %.3f\n", Over(phases[8].seconds, phases[6].seconds));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int nFiles = kDefaultFiles;
    if (argc > 1) {
        nFiles = std::atoi(argv[1]);
        if (nFiles < 1 || nFiles > 100000) {
            std::fprintf(stderr, "usage: qorda_archive_bench [FILES]  (1 to 100000, default %d)\n", kDefaultFiles);
            return 2;
        }
    }
    Tree tree;
    if (!MakeTree(tree, nFiles)) {
        std::fprintf(stderr, "cannot read this program's executable\n");
        return 1;
    }
    wchar_t temp[MAX_PATH];
    const DWORD nTemp = ::GetTempPathW(MAX_PATH, temp);
    if (nTemp == 0 || nTemp >= MAX_PATH) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    std::wstring scratch = temp;
    while (!scratch.empty() && scratch.back() == L'\\')
        scratch.pop_back();
    scratch += L"\\qorda_archive_bench_" + std::to_wstring(::GetCurrentProcessId());
    PatchPacker::DeleteTree(scratch);
    if (!::CreateDirectoryW(scratch.c_str(), nullptr)) {
        std::fprintf(stderr, "cannot create %ls\n", scratch.c_str());
        return 1;
    }
    const int nResult = Measure(tree, scratch);
    PatchPacker::DeleteTree(scratch);
    return nResult;
}
