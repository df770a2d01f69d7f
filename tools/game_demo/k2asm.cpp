// k2asm: turns a listing of the machine's listing language into a module
// file.  "init" becomes the static initializer and "main" the main entry
// when the listing has them.
//   k2asm LISTING MODULE
// Exit 0, 1 for a listing that does not assemble (the line is printed), 2
// for a file that cannot be read or written.
#include "codec/ksys_chunk_file.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "support/k2_assembler.h"
#include "support/module_file_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: k2asm LISTING MODULE\n");
        return 2;
    }
    std::ifstream input(argv[1], std::ios::binary);
    if (!input) {
        std::fprintf(stderr, "k2asm: cannot read %s\n", argv[1]);
        return 2;
    }
    std::ostringstream text;
    text << input.rdbuf();

    NXSKovara2::ExecutableModuleMaker maker;
    maker.InitializeHeader();
    std::string error;
    if (!qvxxs_test::Assemble(maker, text.str(), &error)) {
        std::fprintf(stderr, "k2asm: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (const NXSKovara2::FunctionInfo *pInit = maker.GetFunctions().Find(L"init"))
        maker.GetHeader().nStaticInitializer = static_cast<int32_t>(pInit->nStart);
    if (const NXSKovara2::FunctionInfo *pMain = maker.GetFunctions().Find(L"main"))
        maker.GetHeader().nMainEntry = static_cast<int32_t>(pMain->nStart);
    if (maker.Finish() != 0 || maker.GetEncodingErrors() != 0) {
        std::fprintf(stderr, "k2asm: %s: %u instructions cannot be encoded\n", argv[1], maker.GetEncodingErrors());
        return 1;
    }
    const qvxxs_test::Bytes bytes = qvxxs_test::ModuleFileBytes(maker);
    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    output.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    output.close();
    if (!output) {
        std::fprintf(stderr, "k2asm: cannot write %s\n", argv[2]);
        return 2;
    }
    return 0;
}
