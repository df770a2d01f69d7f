// Renaming entries in the bytes of a written archive, for tests that need
// names the archive's writer refuses (device names, names equal ignoring
// case): the archive is written with stand-in names of the same length, and
// each stand-in's directory record (its length word, its bytes and the NUL)
// is then overwritten with the real name.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ArchiveTestNames {

// A stand-in of the name's length, unique for each index below 36 and
// accepted by the writer.
inline std::string StandIn(const std::string &name, size_t nIndex)
{
    const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    return std::string(name.size(), kLetters[nIndex % 36]);
}

// Overwrites the one directory record of the stand-in with the name; false
// when the record is not found exactly once.
inline bool RenameStored(std::vector<uint8_t> &bytes, const std::string &standIn, const std::string &name)
{
    if (standIn.size() != name.size())
        return false;
    std::vector<uint8_t> record(4);
    const uint32_t nLength = static_cast<uint32_t>(standIn.size() + 1);
    for (int i = 0; i < 4; ++i)
        record[i] = static_cast<uint8_t>(nLength >> (8 * i));
    record.insert(record.end(), standIn.begin(), standIn.end());
    record.push_back(0);
    size_t nFound = 0;
    size_t nAt = 0;
    for (size_t i = 0; i + record.size() <= bytes.size(); ++i) {
        if (std::memcmp(bytes.data() + i, record.data(), record.size()) == 0) {
            ++nFound;
            nAt = i + 4;
        }
    }
    if (nFound != 1)
        return false;
    std::memcpy(bytes.data() + nAt, name.data(), name.size());
    return true;
}

} // namespace ArchiveTestNames
