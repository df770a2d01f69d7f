// Making patch programs: writing an archive from entries held in memory and
// putting an archive into a copy of the built program as its IDR_ARCHIVE
// resource (named type "RT_RCDATA", Japanese language).
//
// Used by the embedding helper patch_embed and by the tests, which make
// the program of each case this way.
#pragma once

#include "base/nsl_result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace PatchPacker {

// One entry of an archive to make: a file with its bytes, or a directory
// with its own entries.  Names are 8-bit texts in the system code page.
struct Entry
{
    std::string m_strName;
    bool m_bDirectory = false;
    uint32_t m_nEncoding = 0;
    std::vector<uint8_t> m_bytes;
    std::vector<Entry> m_children;
};

// Writes an archive holding the entries as its root directory.
NSLResult WriteArchive(const wchar_t *pszArchive, const std::vector<Entry> &entries);
// Copies the program to the output and puts the bytes into the copy as its
// IDR_ARCHIVE resource.
NSLResult EmbedArchive(const wchar_t *pszProgram, const wchar_t *pszOutput, const void *pBytes,
                       uint32_t nBytes);
// The whole content of a file.
NSLResult ReadWholeFile(const wchar_t *pszPath, std::vector<uint8_t> &bytes);
// Makes or replaces the file with the bytes.
NSLResult WriteWholeFile(const wchar_t *pszPath, const std::vector<uint8_t> &bytes);
// Deletes a folder with everything in it.
void DeleteTree(const std::wstring &folder);

} // namespace PatchPacker
