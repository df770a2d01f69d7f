/*
 * Turns a list of seeds, a seed number and an index into one reproducible mutant. MakeMutant
 * starts a Random from the two numbers, picks a seed, copies its bytes and passes the copy through
 * one to three MutateOnce steps. The steps aim at the seed's boundaries and fields, which
 * CompleteLayout must have filled in beforehand if the guessed offsets are to take part. Because
 * every choice comes from the same Random, adding, dropping or reordering a draw changes what
 * existing indexes produce.
 */
#include "fuzz_mutator.h"

#include <algorithm>
#include <cstdio>

namespace Fuzz {

uint32_t Random::Next()
{
    // The state only steps by an odd constant, so it visits all 2^64 values before repeating; the
    // multiplies and shifts scramble a copy and never feed back into it.
    uint64_t z = (m_nState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
}

namespace {

// Reads little-endian at any alignment. The caller must make sure that at + 4 does not pass the
// end. The top byte is cast first so that its shift cannot reach the sign bit of an int.
uint32_t Get32(const Bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void Put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void SortUnique(std::vector<uint32_t> &v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

void Describe(std::string *pText, const char *pszFormat, uint32_t a, uint32_t b = 0)
{
    if (pText == nullptr)
        return;
    // Longer text would be cut off at 95 characters. Formats with a single conversion simply
    // ignore b.
    char line[96];
    std::snprintf(line, sizeof line, pszFormat, a, b);
    if (!pText->empty())
        *pText += ", ";
    *pText += line;
}

// A boundary of the seed inside the bytes, or a random offset.
uint32_t PickCut(const Seed &seed, const Bytes &bytes, Random &random)
{
    // Two times in three a known boundary is used, when the seed has some.
    if (!seed.boundaries.empty() && random.Below(3) != 0) {
        uint32_t at = seed.boundaries[random.Below(static_cast<uint32_t>(seed.boundaries.size()))];
        // Off by one either way now and then.
        at += random.Below(5) == 0 ? random.Below(3) - 1 : 0;
        // Boundaries describe the unchanged seed, while an earlier step may have shortened the
        // bytes, hence the clamp. It also catches the unsigned wrap: boundary 0 moved down by one
        // becomes 0xFFFFFFFF and so ends up as the end of the input.
        return std::min<uint32_t>(at, static_cast<uint32_t>(bytes.size()));
    }
    // The + 1 lets the cut fall at the very end, and gives 0 for empty bytes.
    return random.Below(static_cast<uint32_t>(bytes.size()) + 1);
}

// Applies one randomly chosen mutation to b in place and appends its description. A case that
// finds nothing to work on leaves both b and the text alone; MakeMutant makes up for that
// afterwards.
void MutateOnce(const std::vector<Seed> &seeds, const Seed &seed, Bytes &b, Random &random, std::string *pText)
{
    static const uint8_t kEdges[] = {0x00, 0xFF, 0x7F, 0x80};
    const uint32_t n = static_cast<uint32_t>(b.size());
    switch (random.Below(10)) {
    case 0:
    case 1: { // bit flips
        if (n == 0)
            break;
        // One to four flips; the same bit can be drawn twice, which undoes it.
        for (uint32_t k = 1 + random.Below(4); k > 0; --k) {
            const uint32_t at = random.Below(n);
            const uint32_t bit = random.Below(8);
            b[at] ^= static_cast<uint8_t>(1u << bit);
            Describe(pText, "flip %u.%u", at, bit);
        }
        break;
    }
    case 2: { // bytes set to the edge values
        if (n == 0)
            break;
        for (uint32_t k = 1 + random.Below(3); k > 0; --k) {
            const uint32_t at = random.Below(n);
            b[at] = kEdges[random.Below(4)];
            Describe(pText, "set %u=%02X", at, b[at]);
        }
        break;
    }
    case 3: { // truncation
        const uint32_t at = PickCut(seed, b, random);
        b.resize(at);
        Describe(pText, "cut %u", at);
        break;
    }
    case 4: { // splice with another seed (or itself)
        const Seed &other = seeds[random.Below(static_cast<uint32_t>(seeds.size()))];
        const uint32_t at = PickCut(seed, b, random);
        // Clamped to the other seed's own size, so the tail copied below may be empty but never
        // starts past its end.
        const uint32_t from = PickCut(other, other.bytes, random);
        b.resize(at);
        b.insert(b.end(), other.bytes.begin() + from, other.bytes.end());
        Describe(pText, "splice %u+", at, from);
        break;
    }
    case 5:
    case 6:
    case 7: { // a length, count or offset field
        // 16-bit fields get a turn one time in four, and only when the seed lists some.
        const bool bWide = seed.fields16.empty() || random.Below(4) != 0;
        const std::vector<uint32_t> &fields = bWide ? seed.fields : seed.fields16;
        if (fields.empty())
            break;
        const uint32_t at = fields[random.Below(static_cast<uint32_t>(fields.size()))];
        // The offset was found in the unchanged seed; a cut or removal in an earlier step may have
        // left the field partly or wholly outside b.
        if (at + (bWide ? 4 : 2) > n)
            break;
        const uint32_t old = bWide ? Get32(b, at) : (b[at] | b[at + 1] << 8);
        // Fixed extremes mixed with values near the old one and near the current size n. The
        // arithmetic wraps, so an old value of 0 minus 1 gives 0xFFFFFFFF.
        const uint32_t kValues[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x10000000u, 0xFFFFFFF0u,
                                    old + 1, old - 1, n, n + 1, old * 2, 0x10000u};
        const uint32_t v = kValues[random.Below(sizeof kValues / sizeof kValues[0])];
        if (bWide) {
            Put32(b, at, v);
            // A 64-bit field: -1 fills its high word too.
            if (v == 0xFFFFFFFFu && at + 8 <= n && Get32(seed.bytes, at + 4) == 0 && random.Below(2) == 0)
                Put32(b, at + 4, v);
        } else {
            // Only the low 16 bits are stored: 0x7FFFFFFF becomes 0xFFFF, and 0x80000000 and
            // 0x10000 both become 0.
            b[at] = static_cast<uint8_t>(v);
            b[at + 1] = static_cast<uint8_t>(v >> 8);
        }
        Describe(pText, "field %u=%08X", at, v);
        break;
    }
    case 8: { // a repeated chunk: a stretch between two boundaries copied after itself
        if (n < 2)
            break;
        uint32_t a = PickCut(seed, b, random), c = PickCut(seed, b, random);
        if (a > c)
            std::swap(a, c);
        // Equal cuts give nothing to repeat, and a longer stretch would make the mutant too large.
        if (c - a < 1 || c - a > 65536)
            break;
        // A copy is needed because inserting into b can move the very bytes being inserted.
        const Bytes piece(b.begin() + a, b.begin() + c);
        // Once, or many times over (deep nesting, long runs of records).
        uint32_t nTimes = random.Below(4) == 0 ? 2 + random.Below(200) : 1;
        // Limits the growth to about 64 KB plus one piece: a piece of 1000 bytes is added at most
        // 1 + 65 = 66 times, one of 65536 bytes at most twice.
        nTimes = std::min<uint32_t>(nTimes, 1 + 65536 / static_cast<uint32_t>(piece.size()));
        for (uint32_t k = 0; k < nTimes; ++k)
            b.insert(b.begin() + c, piece.begin(), piece.end());
        Describe(pText, "repeat %u-%u", a, c);
        if (nTimes > 1)
            Describe(pText, "x%u", nTimes);
        break;
    }
    default: { // a short run of random bytes, overwritten, inserted or removed
        if (n == 0)
            break;
        const uint32_t at = random.Below(n);
        const uint32_t len = 1 + random.Below(8);
        const uint32_t how = random.Below(4);
        if (how == 0) {
            // The run stops at the end of the input, though the description gives the length
            // drawn.
            for (uint32_t i = at; i < n && i < at + len; ++i)
                b[i] = static_cast<uint8_t>(random.Next());
            Describe(pText, "noise %u+%u", at, len);
        } else if (how == 1) {
            Bytes noise(len);
            for (uint8_t &x : noise)
                x = static_cast<uint8_t>(random.Next());
            b.insert(b.begin() + at, noise.begin(), noise.end());
            Describe(pText, "insert %u+%u", at, len);
        } else if (how == 2) {
            b.erase(b.begin() + at, b.begin() + std::min(n, at + len));
            Describe(pText, "remove %u+%u", at, len);
        } else {
            // Bytes of the seed itself put elsewhere: markup characters,
            // identifiers and magic values of the format.
            for (uint32_t i = 0; i < len && at + i < n; ++i)
                b[at + i] = seed.bytes.empty() ? static_cast<uint8_t>(random.Next())
                                               : seed.bytes[random.Below(static_cast<uint32_t>(seed.bytes.size()))];
            Describe(pText, "reuse %u+%u", at, len);
        }
        break;
    }
    }
}

} // namespace

Seed MakeSeed(const std::string &name, const Bytes &bytes)
{
    Seed seed;
    seed.name = name;
    seed.bytes = bytes;
    return seed;
}

void CompleteLayout(Seed &seed)
{
    const Bytes &b = seed.bytes;
    const uint32_t n = static_cast<uint32_t>(b.size());
    std::vector<uint32_t> found;
    // Every byte offset is tried, not just aligned ones, since packed formats put fields anywhere.
    // Writing at + 4 <= n rather than subtracting keeps inputs under four bytes from wrapping.
    for (uint32_t at = 0; at + 4 <= n; ++at) {
        const uint32_t v = Get32(b, at);
        if (v != 0 && v <= n)
            found.push_back(at);
    }
    // At most 512 found fields, spread over the input.
    if (found.size() > 512) {
        std::vector<uint32_t> kept;
        // Even strides through the list: with 1000 found, the indexes kept are 0, 1, 3, 5 and so
        // on up to 998.
        for (size_t i = 0; i < 512; ++i)
            kept.push_back(found[i * found.size() / 512]);
        found.swap(kept);
    }
    for (uint32_t at : found) {
        const uint32_t v = Get32(b, at);
        // The value as an offset, and as the length of what follows the field.
        seed.boundaries.push_back(v);
        // Summed in 64 bits so a large value cannot wrap. In a 100-byte input, a field at 10
        // holding 20 gives boundaries 20, 34 and, from the next check, 38, for layouts with
        // another 32-bit word between the length and its data.
        if (static_cast<uint64_t>(at) + 4 + v <= n)
            seed.boundaries.push_back(at + 4 + v);
        if (static_cast<uint64_t>(at) + 8 + v <= n)
            seed.boundaries.push_back(at + 8 + v);
    }
    // Fields named by the seed's builder are already in the list, so the limit of 512 does not
    // touch them.
    seed.fields.insert(seed.fields.end(), found.begin(), found.end());
    seed.boundaries.push_back(0);
    seed.boundaries.push_back(n);
    // A duplicate would be drawn more often than its neighbours. Sorting also puts boundaries past
    // the end last, where the loop below can pop them.
    SortUnique(seed.fields);
    SortUnique(seed.fields16);
    SortUnique(seed.boundaries);
    while (!seed.boundaries.empty() && seed.boundaries.back() > n)
        seed.boundaries.pop_back();
}

// The picks depend on the number and order of the seeds too, so a changed seed list can give
// different bytes for the same index.
Bytes MakeMutant(const std::vector<Seed> &seeds, uint32_t nSeedNumber, uint32_t nIndex, std::string *pDescription)
{
    if (pDescription != nullptr)
        pDescription->clear();
    if (seeds.empty())
        return Bytes();
    if (nIndex < seeds.size()) {
        if (pDescription != nullptr)
            *pDescription = "seed " + seeds[nIndex].name;
        return seeds[nIndex].bytes;
    }
    // The seed number fills the high half and the index the low half, so no two pairs share a
    // starting state: 0x70E with index 16 starts from 0x70E00000010.
    Random random((static_cast<uint64_t>(nSeedNumber) << 32) ^ nIndex);
    const Seed &seed = seeds[random.Below(static_cast<uint32_t>(seeds.size()))];
    Bytes bytes = seed.bytes;
    if (pDescription != nullptr)
        *pDescription = seed.name + ": ";
    std::string text;
    // Mostly one mutation, sometimes two or three stacked.
    uint32_t nSteps = 1;
    if (random.Below(4) == 0)
        nSteps += 1 + random.Below(2);
    for (uint32_t i = 0; i < nSteps; ++i)
        MutateOnce(seeds, seed, bytes, random, &text);
    // Compared with the seed rather than tracked per step, so steps that cancel each other out are
    // caught as well.
    if (bytes == seed.bytes) {
        // Nothing changed (an empty input, say): flip one bit of what there is.
        if (!bytes.empty()) {
            bytes[random.Below(static_cast<uint32_t>(bytes.size()))] ^= 1;
            text += ", flip";
        } else {
            bytes.push_back(static_cast<uint8_t>(random.Next()));
            text += ", one byte";
        }
    }
    if (pDescription != nullptr)
        *pDescription += text;
    return bytes;
}

} // namespace Fuzz
