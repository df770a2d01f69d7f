// The harness's own test: a deliberately faulty toy reader whose faults must
// be reported as what they are.
//
// The toy format: a 32-bit offset (from byte 4) of a trailer byte, then
// records of a length byte (counting itself) and a zero-terminated text.
// The toy trusts the offset (a crash when it is huge), advances by the
// length (an endless loop when it is zero) and copies each text into a
// block of the record's text length, then writes the terminator after what
// it copied (one past the block when the record holds no terminator).
#include "fuzz_harness.h"

#include <cstdio>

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
    std::fprintf(out, "fuzz self test: %s\n", bOk ? "passed" : "FAILED");
    return bOk;
}
