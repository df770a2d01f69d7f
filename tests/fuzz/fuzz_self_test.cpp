// The harness's own test: a deliberately faulty toy reader whose faults must
// be reported as what they are, and a toy whose hangs leave state behind,
// whose next inputs must be judged alone, and a reader without seeds, which
// must fail.
//
// The toy format: a 32-bit offset (from byte 4) of a trailer byte, then
// records of a length byte (counting itself) and a zero-terminated text.
// The toy trusts the offset (a crash when it is huge), advances by the
// length (an endless loop when it is zero) and copies each text into a
// block of the record's text length, then writes the terminator after what
// it copied (one past the block when the record holds no terminator).
#include "fuzz_harness.h"

#include <cstdio>
#include <vector>

namespace {

class ToyReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "toy"; }
    uint32_t SeedNumber() const override { return 0x70E; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { seeds.push_back(Fuzz::MakeSeed("toy", Sound())); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &) override
    {
        if (input.size() < 4)
            return;
        const uint32_t nTrailer = input[0] | input[1] << 8 | input[2] << 16 | static_cast<uint32_t>(input[3]) << 24;
        volatile uint8_t trailer = input.data()[4 + nTrailer];
        (void)trailer;
        size_t at = 4;
        while (at < input.size()) {
            const uint8_t nLength = input[at];
            if (nLength == 0)
                continue;
            uint8_t *pText = new uint8_t[nLength - 1];
            size_t i = 0;
            while (i + 1 < nLength && at + 1 + i < input.size() && input[at + 1 + i] != 0) {
                pText[i] = input[at + 1 + i];
                ++i;
            }
            pText[i] = 0;
            delete[] pText;
            at += nLength;
        }
    }

    static Fuzz::Bytes Sound() { return {0, 0, 0, 0, 4, 'a', 'b', 0, 3, 'c', 0}; }
};

// A toy whose hang leaves work behind: "H" marks its state broken and loops
// for ever; the next input finishes the broken-off work by keeping a block
// (a leak of that input, seen only after an interrupted one).  "L" leaks a
// block of its own every time; anything else is sound.  TearDown lets go of
// everything.
class InterruptedToyReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "toy after a hang"; }
    uint32_t SeedNumber() const override { return 0x70F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (const char *pszSeed : {"H", "x", "H", "L", "x"})
            seeds.push_back(Fuzz::MakeSeed(pszSeed, Fuzz::Bytes(pszSeed, pszSeed + 1)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &) override
    {
        if (m_bBroken) {
            m_kept.push_back(new uint8_t[48]);
            m_bBroken = false;
        }
        if (!input.empty() && input[0] == 'H') {
            m_bBroken = true;
            volatile int nSpin = 0;
            for (;;)
                nSpin = nSpin + 1;
        }
        if (!input.empty() && input[0] == 'L')
            m_kept.push_back(new uint8_t[16]);
    }
    void TearDown() override
    {
        for (uint8_t *p : m_kept)
            delete[] p;
        m_kept.clear();
        m_bBroken = false;
    }
    uint32_t ShortCount() const override { return 5; }

    bool m_bBroken = false;
    std::vector<uint8_t *> m_kept;
};

// A reader whose seed builder makes nothing: it must fail, not pass with
// nothing run.
class SeedlessReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "toy without seeds"; }
    uint32_t SeedNumber() const override { return 0x710; }
    void MakeSeeds(std::vector<Fuzz::Seed> &) override {}
    void Read(const Fuzz::Bytes &, Fuzz::Check &) override { ++m_nReads; }
    uint32_t ShortCount() const override { return 5; }

    uint32_t m_nReads = 0;
};

} // namespace

bool RunSelfTest(std::FILE *out)
{
    ToyReader toy;
    struct Case
    {
        const char *name;
        Fuzz::Bytes input;
        int nKind;
    };
    Fuzz::Bytes crash = ToyReader::Sound();
    crash[0] = 0xF0, crash[1] = 0xFF, crash[2] = 0xFF, crash[3] = 0x7F;
    Fuzz::Bytes hang = ToyReader::Sound();
    hang[8] = 0;
    Fuzz::Bytes past = ToyReader::Sound();
    past[7] = 'x';
    const Case cases[] = {
        {"sound input", ToyReader::Sound(), -1},
        {"unchecked length", crash, Fuzz::kindCrash},
        {"endless loop on a zero length", hang, Fuzz::kindHang},
        {"write one past its buffer", past, Fuzz::kindHeap},
    };
    bool bOk = true;
    for (const Case &c : cases) {
        const Fuzz::Verdict verdict = Fuzz::RunInput(toy, c.input, false, 300);
        const bool bRight = verdict.nKind == c.nKind;
        std::fprintf(out, "fuzz self test: toy reader, %s: %s%s%s\n", c.name, bRight ? "" : "WRONG, ",
                     verdict.nKind < 0 ? "no failure" : Fuzz::KindName(verdict.nKind),
                     verdict.detail.empty() ? "" : (" (" + verdict.detail + ")").c_str());
        bOk = bOk && bRight;
    }
    // The reader's mutants find all three faults on their own.
    Fuzz::Options options;
    options.nCount = 200;
    options.nBudgetMs = 300;
    options.bQuiet = true;
    const Fuzz::Tally tally = Fuzz::RunReader(toy, options, out);
    std::fprintf(out, "fuzz self test: toy reader mutants: %u inputs, %u crash, %u hang, %u heap\n", tally.nInputs,
                 tally.nFailures[Fuzz::kindCrash], tally.nFailures[Fuzz::kindHang], tally.nFailures[Fuzz::kindHeap]);
    bOk = bOk && tally.nFailures[Fuzz::kindCrash] != 0 && tally.nFailures[Fuzz::kindHang] != 0 &&
          tally.nFailures[Fuzz::kindHeap] != 0;
    // After each hang the next input is judged alone: the leak left by the
    // interrupted input is not counted, a leak of the input's own is.
    InterruptedToyReader interrupted;
    Fuzz::Options after = options;
    after.nCount = 5;
    const Fuzz::Tally afterTally = Fuzz::RunReader(interrupted, after, out);
    interrupted.TearDown();
    std::fprintf(out, "fuzz self test: inputs after a hang: %u inputs, %u hang, %u leak (2 and 1 expected)\n",
                 afterTally.nInputs, afterTally.nFailures[Fuzz::kindHang], afterTally.nFailures[Fuzz::kindLeak]);
    bOk = bOk && afterTally.nInputs == 5 && afterTally.nFailures[Fuzz::kindHang] == 2 &&
          afterTally.nFailures[Fuzz::kindLeak] == 1 && afterTally.Total() == 3;
    SeedlessReader seedless;
    const Fuzz::Tally seedlessTally = Fuzz::RunReader(seedless, after, out);
    std::fprintf(out, "fuzz self test: reader without seeds: %u inputs, %u failures (0 and 1 expected)\n",
                 seedlessTally.nInputs, seedlessTally.Total());
    bOk = bOk && seedlessTally.nInputs == 0 && seedless.m_nReads == 0 &&
          seedlessTally.nFailures[Fuzz::kindResult] == 1 && seedlessTally.Total() == 1;
    std::fprintf(out, "fuzz self test: %s\n", bOk ? "passed" : "FAILED");
    return bOk;
}
