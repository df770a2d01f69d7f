// Helper of iso2022jp_peer_test.sh: reads text files through the string
// parser and writes what it decoded.
//
//   iso2022jp_peer_decode IN OUT [IN OUT]...
//
// Each IN is loaded twice with KStringParser::LoadTextFile: named as
// ISO-2022-JP, with the units written to OUT, and with the character set
// detected, written to OUT.detected.  The units are written as UTF-16
// little-endian without byte-order mark.  Exit code 0 when every file was
// loaded and written, else 1 (the reason on the standard error).
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"

#include <cstdio>
#include <string>

namespace {

bool WriteUnits(const std::string &path, const KSystem::KStringParser &parser)
{
    std::FILE *pFile = std::fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    bool fOk = true;
    const wchar_t *p = parser.GetText();
    for (uint32_t i = 0; i < parser.GetLength() && fOk; ++i)
    {
        const unsigned char unit[2] = {(unsigned char)(p[i] & 0xFF), (unsigned char)(p[i] >> 8)};
        fOk = std::fwrite(unit, 1, 2, pFile) == 2;
    }
    return std::fclose(pFile) == 0 && fOk;
}

bool Decode(const char *pszIn, const std::string &out, int nEncoding)
{
    KSystem::KString path(pszIn);
    KSystem::KStringParser parser;
    if (parser.LoadTextFile(path.GetBuffer(), nEncoding) != 0)
    {
        std::fprintf(stderr, "cannot load %s\n", pszIn);
        return false;
    }
    if (!WriteUnits(out, parser))
    {
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc % 2 == 0)
    {
        std::fprintf(stderr, "usage: iso2022jp_peer_decode IN OUT [IN OUT]...\n");
        return 1;
    }
    int nResult = 0;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!Decode(argv[i], argv[i + 1], KSystem::KStringParser::encodingISO2022JP) ||
            !Decode(argv[i], std::string(argv[i + 1]) + ".detected", KSystem::KStringParser::encodingUnknown))
            nResult = 1;
    }
    return nResult;
}
