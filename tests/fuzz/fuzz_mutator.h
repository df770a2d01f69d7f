// Mutants of seed inputs for the mutation harness.
//
// A mutant is a function of the reader's seed number and its index alone, so
// any failure can be made again (and written out as a fixture) from the two
// numbers the harness prints.  The mutations are those that find faults in
// binary formats: bit flips, bytes set to 0x00, 0xFF, 0x7F or 0x80,
// truncation at a chunk or record boundary and at random points, splices of
// two seeds, length and count fields set to 0, -1, huge and off by one, and
// repeated chunks.  Index i below the number of seeds gives seed i unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Fuzz {

typedef std::vector<uint8_t> Bytes;

// A small, fast generator with a 64-bit state (splitmix64).
class Random
{
public:
    explicit Random(uint64_t nSeed) : m_nState(nSeed) {}
    uint32_t Next();
    // 0 .. n-1; 0 when n is 0.
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }

private:
    uint64_t m_nState;
};

// A seed input and what is known of its layout.  Offsets the seed's builder
// names are added to the ones the harness finds itself (little-endian 32-bit
// words whose value could be a length, count or offset into the input).
struct Seed
{
    std::string name;
    Bytes bytes;
    // Offsets where a chunk, record or header starts or ends.
    std::vector<uint32_t> boundaries;
    // Offsets of 32-bit (or, where the next word is 0, 64-bit) length,
    // count and offset fields.
    std::vector<uint32_t> fields;
    // Offsets of 16-bit ones.
    std::vector<uint32_t> fields16;
};

Seed MakeSeed(const std::string &name, const Bytes &bytes);

// Adds the fields and boundaries the bytes suggest, then sorts and dedups.
void CompleteLayout(Seed &seed);

// Mutant nIndex of the seeds; pDescription (when given) receives the
// mutations applied, as a short text.
Bytes MakeMutant(const std::vector<Seed> &seeds, uint32_t nSeedNumber, uint32_t nIndex, std::string *pDescription);

} // namespace Fuzz
