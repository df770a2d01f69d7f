// patch_embed: makes a patch program from the built one.
//
//   patch_embed PROGRAM OUTPUT ARCHIVE          embeds an archive file
//   patch_embed PROGRAM OUTPUT /pack FOLDER [ARCHIVE]
//                                               packs a payload folder
//                                               (Qorda-N coded entries, as
//                                               qarc create makes them),
//                                               optionally keeping the
//                                               archive, and embeds it
// Exit code 0 on success, 1 on failure, 2 for a wrong command line.
#include "base/nsl_win32.h"
#include "base/qvx_library.h"
#include "codec/qorda_archive.h"
#include "patch/embed/patch_packer.h"
#include "tools/qarc/qarc_tool.h"

#include <cstdio>
#include <cwchar>

namespace {

int Run(int argc, wchar_t **argv)
{
    if (argc == 4 && std::wcscmp(argv[3], L"/pack") != 0) {
        std::vector<uint8_t> bytes;
        if (PatchPacker::ReadWholeFile(argv[3], bytes) != NSL_RESULT_SUCCESS) {
            std::fprintf(stderr, "patch_embed: cannot read the archive\n");
            return 1;
        }
        if (PatchPacker::EmbedArchive(argv[1], argv[2], bytes.data(), static_cast<uint32_t>(bytes.size())) !=
            NSL_RESULT_SUCCESS) {
            std::fprintf(stderr, "patch_embed: cannot write the program\n");
            return 1;
        }
        return 0;
    }
    if ((argc == 5 || argc == 6) && std::wcscmp(argv[3], L"/pack") == 0) {
        std::wstring archive;
        if (argc == 6) {
            archive = argv[5];
        } else {
            archive = argv[2];
            archive += L".orv";
        }
        // The archive tool's own folder writer: its names, depth limit and
        // messages naming each failure's file and cause.
        Qarc::ConsoleOutput output;
        if (Qarc::CreateFromFolder(archive.c_str(), argv[4], QordaArchive::encodingQordaCode, nullptr, output) !=
            Qarc::exitSuccess)
            return 1;
        std::vector<uint8_t> bytes;
        if (PatchPacker::ReadWholeFile(archive.c_str(), bytes) != NSL_RESULT_SUCCESS) {
            std::fprintf(stderr, "patch_embed: cannot read the archive just written\n");
            return 1;
        }
        if (argc == 5)
            ::DeleteFileW(archive.c_str());
        if (PatchPacker::EmbedArchive(argv[1], argv[2], bytes.data(), static_cast<uint32_t>(bytes.size())) !=
            NSL_RESULT_SUCCESS) {
            std::fprintf(stderr, "patch_embed: cannot write the program\n");
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: patch_embed PROGRAM OUTPUT ARCHIVE\n"
                         "       patch_embed PROGRAM OUTPUT /pack FOLDER [ARCHIVE]\n");
    return 2;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    qvxInitializeLibrary();
    const int nResult = Run(argc, argv);
    qvxCloseLibrary();
    return nResult;
}
