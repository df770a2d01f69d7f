// The mutation harness: runs a reader of outside input over many mutants of
// its seeds, in process, and reports each input that crashes, hangs,
// damages or leaks heap memory, asks for an absurd amount of it, writes
// outside its target folder, or gives a result the format contradicts.
//
// Each input runs under the engine's structured-exception guard
// (nslGuardedCall); a watchdog thread turns an input that runs past its time
// budget into an exception inside the guard, so the run goes on.  After each
// input the counting allocator's blocks, the engine's global heap chain and
// the process heap are checked.
#pragma once

#include "fuzz_mutator.h"

#include <cstdio>
#include <string>
#include <vector>

namespace Fuzz {

enum Kind : int
{
    kindCrash,    // a processor exception or an abort
    kindHang,     // past the time budget
    kindHeap,     // a write past a block, a damaged heap
    kindLeak,     // blocks left after the reader's objects are gone
    kindReserve,  // a request above the allocation cap
    kindThrow,    // a C++ exception out of the reader
    kindOutside,  // a file written outside the target folder
    kindResult,   // a result the input contradicts
    kindCount
};
const char *KindName(int nKind);

// What a reader's run may report besides the harness's own checks.
class Check
{
public:
    // True for a seed given unchanged: the reader must then succeed in full.
    bool Intact() const { return m_bIntact; }
    void Fail(int nKind, const std::string &detail);
    // Fail(kindResult, what) unless bOk.
    void Expect(bool bOk, const char *pszWhat)
    {
        if (!bOk)
            Fail(kindResult, pszWhat);
    }

    bool m_bIntact = false;
    int m_nKind = -1;
    std::string m_detail;
};

class Reader
{
public:
    virtual ~Reader() {}
    virtual const char *Name() const = 0;
    // The fixed seed of the reader's mutant sequence.
    virtual uint32_t SeedNumber() const = 0;
    virtual void MakeSeeds(std::vector<Seed> &seeds) = 0;
    // Reads one input with the reader under test; violations of the
    // documented results go to the check.
    virtual void Read(const Bytes &input, Check &check) = 0;
    // Inputs of the short pass run by the test command.
    virtual uint32_t ShortCount() const { return 400; }
    // Largest block (and total of live blocks) one input may ask for.
    virtual size_t AllocationCap() const { return 64u << 20; }
    // Set up once before the first input and after the last.
    virtual void SetUp() {}
    virtual void TearDown() {}

    // The reader's group: the stem of the source file that registers it
    // (readers/archives.cpp: "archives"); the test command runs each group
    // as a test of its own.
    std::string m_group;
};

// All readers, in the order they run.
std::vector<Reader *> &Readers();
template <class T> struct Registration
{
    explicit Registration(const char *pszFile = __builtin_FILE())
    {
        T *pReader = new T;
        std::string group = pszFile;
        group.erase(0, group.find_last_of("/\\") + 1);
        pReader->m_group = group.substr(0, group.rfind('.'));
        Readers().push_back(pReader);
    }
};

struct Options
{
    // Inputs per reader; 0: each reader's short count.
    uint32_t nCount = 0;
    // Per-input time budget.
    uint32_t nBudgetMs = 5000;
    // Only this mutant (-1: all).
    int64_t nOnlyMutant = -1;
    // The first mutant index run: a long run can be split into ranges
    // [first, count) run apart, which together cover the same inputs.
    uint32_t nFirstMutant = 0;
    // Failing mutants are written here as READER-INDEX.bin (empty: not).
    std::wstring dumpFolder;
    // Progress lines every this many inputs (0: none).
    uint32_t nProgress = 0;
    // No line for each failure (the tallies still count them).
    bool bQuiet = false;
};

struct Tally
{
    std::string name;
    uint32_t nInputs = 0;
    uint32_t nFailures[kindCount] = {};
    double seconds = 0;
    uint32_t Total() const
    {
        uint32_t n = 0;
        for (uint32_t k : nFailures)
            n += k;
        return n;
    }
};

// Installs the allocator and the abort hook and starts the watchdog; once,
// before anything runs.
void Start();

// The verdict of one input: -1 when sound, else the kind, with a detail.
struct Verdict
{
    int nKind = -1;
    std::string detail;
};
Verdict RunInput(Reader &reader, const Bytes &input, bool bIntact, uint32_t nBudgetMs);

// Runs the reader over its mutants; failures are printed to out with the
// reader's seed number and the mutant index.  A failure of the input right
// after one that hung (and was interrupted) counts only when that input
// fails again run alone, after the reader's TearDown, SetUp and seeds.  A
// reader that makes no seeds runs nothing and counts one result failure.
Tally RunReader(Reader &reader, const Options &options, std::FILE *out);

// Prints the table of tallies.
void PrintTable(const std::vector<Tally> &tallies, std::FILE *out);

// Files and folders below a folder (relative names, sorted), for the
// written-outside check of extractors.
std::vector<std::wstring> FolderNames(const std::wstring &folder);
// Removes a folder and everything below it.
void RemoveTree(const std::wstring &folder);
// A new private folder under the temporary folder.
std::wstring MakeScratchFolder(const wchar_t *pszTag);

} // namespace Fuzz
