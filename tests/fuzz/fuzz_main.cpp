// The mutation harness's runner.
//
//   fuzz_runner                       the harness's self test, then the short
//                                     pass over every reader (the test command)
//   fuzz_runner --count N [options]   N inputs per reader
// Options: --reader NAME (repeatable), --group NAME (the readers of
// readers/NAME.cpp; repeatable), --mutant INDEX (that mutant only),
// --first INDEX (mutants from INDEX to the count only),
// --budget MS (per-input time budget), --dump FOLDER (failing mutants
// written there), --progress N, --no-self-test.
//   fuzz_runner --list                the readers' names, one a line
// Exit code 0 when nothing failed, 1 otherwise, 2 for bad arguments.
#include "fuzz_harness.h"

#include "base/nsl_processor.h"
#include "tests/support/case_watchdog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

bool RunSelfTest(std::FILE *out);

int wmain(int argc, wchar_t **argv)
{
    Fuzz::Options options;
    std::vector<std::string> names;
    std::vector<std::string> groups;
    bool bSelfTest = true;
    int nSelfTest = -1; // as asked: -1 not asked, 0 no, 1 yes
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const bool bHasValue = i + 1 < argc;
        if (arg == L"--count" && bHasValue) {
            options.nCount = static_cast<uint32_t>(std::wcstoul(argv[++i], nullptr, 10));
            bSelfTest = false;
        } else if (arg == L"--reader" && bHasValue) {
            const std::wstring name = argv[++i];
            names.push_back(std::string(name.begin(), name.end()));
            bSelfTest = false;
        } else if (arg == L"--group" && bHasValue) {
            const std::wstring name = argv[++i];
            groups.emplace_back(name.begin(), name.end());
        } else if (arg == L"--mutant" && bHasValue) {
            options.nOnlyMutant = std::wcstoll(argv[++i], nullptr, 10);
            bSelfTest = false;
        } else if (arg == L"--first" && bHasValue) {
            options.nFirstMutant = static_cast<uint32_t>(std::wcstoul(argv[++i], nullptr, 10));
            bSelfTest = false;
        } else if (arg == L"--budget" && bHasValue) {
            options.nBudgetMs = static_cast<uint32_t>(std::wcstoul(argv[++i], nullptr, 10));
        } else if (arg == L"--dump" && bHasValue) {
            options.dumpFolder = argv[++i];
        } else if (arg == L"--progress" && bHasValue) {
            options.nProgress = static_cast<uint32_t>(std::wcstoul(argv[++i], nullptr, 10));
        } else if (arg == L"--list") {
            for (Fuzz::Reader *pReader : Fuzz::Readers())
                std::printf("%s\n", pReader->Name());
            std::fflush(stdout);
            return 0;
        } else if (arg == L"--no-self-test") {
            nSelfTest = 0;
        } else if (arg == L"--self-test") {
            nSelfTest = 1;
        } else {
            std::fprintf(stderr, "fuzz_runner: unknown argument\n");
            return 2;
        }
    }
    if (nSelfTest >= 0)
        bSelfTest = nSelfTest != 0;
    // The engine's float-to-integer conversions rely on the thread's
    // floating-point set-up, as every registered engine thread has it.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    Fuzz::Start();

    bool bOk = true;
    // Each input has the harness's own budget; the self test has the
    // suite's case watchdog.
    if (bSelfTest) {
        nolvix_test::ArmWatchdog("fuzz self test");
        bOk = RunSelfTest(stdout) && bOk;
        nolvix_test::DisarmWatchdog();
    }
    std::vector<Fuzz::Tally> tallies;
    for (Fuzz::Reader *pReader : Fuzz::Readers()) {
        if (!names.empty() && std::find(names.begin(), names.end(), pReader->Name()) == names.end())
            continue;
        if (!groups.empty() && std::find(groups.begin(), groups.end(), pReader->m_group) == groups.end())
            continue;
        tallies.push_back(Fuzz::RunReader(*pReader, options, stdout));
        if (tallies.back().Total() != 0)
            bOk = false;
    }
    if ((!names.empty() && groups.empty() && tallies.size() != names.size()) || (!groups.empty() && tallies.empty())) {
        std::fprintf(stderr, "fuzz_runner: unknown reader name\n");
        return 2;
    }
    Fuzz::PrintTable(tallies, stdout);
    std::printf("fuzz: %s\n", bOk ? "passed" : "FAILED");
    std::fflush(stdout);
    return bOk ? 0 : 1;
}
