// Helper of csv_peer_test.sh: reads UTF-8 CSV files record by record with
// KStringParser::ParseCommaSeparatedValues and writes what it read.
//
//   csv_peer_read IN OUT [IN OUT]...
//
// OUT holds one line per record: the reader's result, the field count, then
// each field as the upper-case hexadecimal of its UTF-16 little-endian
// units (a lone '-' for an empty field).  Exit code 0 when every file was
// read and written, else 1 (the reason on the standard error).
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"

#include <cstdio>
#include <string>

namespace {

bool Dump(const char *pszIn, const char *pszOut)
{
    KSystem::KString path(pszIn);
    KSystem::KStringParser parser;
    if (parser.LoadTextFile(path.GetBuffer(), KSystem::KStringParser::encodingUTF8) != 0)
    {
        std::fprintf(stderr, "cannot load %s\n", pszIn);
        return false;
    }
    std::string text;
    KSystem::KObjectArray<KSystem::KString> fields;
    while (!parser.IsIndexOverflow())
    {
        const int nResult = parser.ParseCommaSeparatedValues(fields);
        text += std::to_string(nResult) + " " + std::to_string(fields.GetLength());
        for (uint32_t i = 0; i < fields.GetLength(); ++i)
        {
            const KSystem::KString &field = *fields.GetAt(i);
            std::string bytes;
            for (uint32_t k = 0; k < field.GetLength(); ++k)
            {
                bytes += (char)(field[k] & 0xFF);
                bytes += (char)(field[k] >> 8);
            }
            KSystem::KString hex;
            KSystem::KString::EncodeHex(bytes.data(), (uint32_t)bytes.size(), hex);
            text += ' ';
            for (uint32_t k = 0; k < hex.GetLength(); ++k)
                text += (char)hex[k];
            if (hex.GetLength() == 0)
                text += '-';
        }
        text += '\n';
    }
    std::FILE *pFile = std::fopen(pszOut, "wb");
    if (pFile == nullptr)
    {
        std::fprintf(stderr, "cannot write %s\n", pszOut);
        return false;
    }
    const bool fOk = std::fwrite(text.data(), 1, text.size(), pFile) == text.size();
    return std::fclose(pFile) == 0 && fOk;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc % 2 == 0)
    {
        std::fprintf(stderr, "usage: csv_peer_read IN OUT [IN OUT]...\n");
        return 1;
    }
    int nResult = 0;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!Dump(argv[i], argv[i + 1]))
            nResult = 1;
    return nResult;
}
