// Speed of the text codecs on a generated 8 MB CSV file: reading it record by
// record with KStringParser::ParseCommaSeparatedValues, and writing its bytes
// as hexadecimal text and back (KString::EncodeHex and DecodeHex).  The file
// is also written beside this program as text_codec_bench.csv; tools/bench.sh
// times Python's csv module and binascii on that same file and prints the
// ratios.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"

#include <cstdio>
#include <string>

namespace {

constexpr size_t kTargetBytes = 8u << 20;
constexpr int kRounds = 3;

// A xorshift generator. The state must not be zero, since shifts and exclusive-ors of zero give
// zero for ever. The fixed start value makes each run produce the same file, which keeps timings
// comparable.
struct Random
{
    uint32_t state = 0x9E3779B9u;
    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// The u8 prefix fixes the bytes as UTF-8 whatever the compiler's execution character set. No word
// holds a comma, a quote or a line break, so a word can also stand unquoted as a field; MakeFile
// adds those characters inside quotes.
const char8_t *const kWords[] = {u8"item", u8"データ", u8"12.5", u8"C:\\Games\\save", u8"音楽",
                                 u8"-7",   u8"voice",  u8"2026-12-16", u8"シナリオ", u8"ok"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

// Records of four to ten fields; some quoted with commas, doubled quotes and
// line breaks inside.
std::string MakeFile()
{
    Random random;
    std::string text;
    // The size is tested between records, so the text ends with a complete record and passes the
    // target by less than one record.
    while (text.size() < kTargetBytes)
    {
        const int nFields = 4 + (int)(random.Next() % 7);
        for (int i = 0; i < nFields; ++i)
        {
            if (i != 0)
                text += ',';
            const std::string word = reinterpret_cast<const char *>(kWords[random.Next() % kWordCount]);
            // Of eight equally likely cases three are quoted, one leaves the field empty and four
            // write the bare word. For the word ok, case 1 writes "say ""ok""", which reads back
            // as say "ok". The word is drawn before the case, even where the field stays empty.
            switch (random.Next() % 8)
            {
            case 0: text += "\"" + word + ", " + word + "\""; break;
            case 1: text += "\"say \"\"" + word + "\"\"\""; break;
            case 2: text += "\"" + word + "\r\n" + word + "\""; break;
            case 3: break;
            default: text += word; break;
            }
        }
        text += "\r\n";
    }
    return text;
}

// Returns raw counter ticks; main divides by the counter's frequency when it prints.
double Now()
{
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart;
}

bool SaveFile(const std::string &text, std::string &path)
{
    char module[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, module, MAX_PATH);
    // A result of MAX_PATH means that the name was cut short, so it is refused like a failure.
    if (n == 0 || n >= MAX_PATH)
        return false;
    path.assign(module, n);
    const size_t slash = path.find_last_of("\\/");
    // Keeps the folder with its final separator: C:\bench\a.exe gives
    // C:\bench\text_codec_bench.csv. Without a separator the bare file name is used, relative to
    // the current folder.
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "text_codec_bench.csv";
    // Binary mode keeps each \r\n as it is; text mode would write \r\r\n and the file would differ
    // from the text measured here.
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool fWritten = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, because buffered bytes may fail to reach the disk only then.
    return std::fclose(f) == 0 && fWritten;
}

} // namespace

int main()
{
    const std::string text = MakeFile();
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const double ticksPerSecond = (double)frequency.QuadPart;
    const double megabytes = text.size() / 1048576.0;

    KSystem::KString wide;
    // The conversion to wide text happens once, before the clock starts, so the CSV figure covers
    // parsing alone.
    wide.SetUTF8(text.data(), (int)text.size());
    double bestCSV = 0;
    long nRecords = 0;
    long nFields = 0;
    int nMalformed = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        KSystem::KStringParser parser;
        parser.AttachString(wide);
        KSystem::KObjectArray<KSystem::KString> fields;
        // Cleared in each round, so the printed counts describe one pass over the file and not the
        // sum of all rounds.
        nRecords = nFields = 0;
        nMalformed = 0;
        const double start = Now();
        while (!parser.IsIndexOverflow())
        {
            nMalformed += parser.ParseCommaSeparatedValues(fields);
            ++nRecords;
            nFields += fields.GetLength();
        }
        const double elapsed = Now() - start;
        if (round == 0 || elapsed < bestCSV)
            bestCSV = elapsed;
    }

    double bestEncode = 0;
    double bestDecode = 0;
    bool fSame = true;
    for (int round = 0; round < kRounds; ++round)
    {
        // The hex text and the byte array are new in each round, so the time to grow them is part
        // of both figures.
        KSystem::KString hex;
        double start = Now();
        KSystem::KString::EncodeHex(text.data(), (uint32_t)text.size(), hex);
        double elapsed = Now() - start;
        if (round == 0 || elapsed < bestEncode)
            bestEncode = elapsed;
        KSystem::KArray<uint8_t> bytes;
        start = Now();
        KSystem::KString::DecodeHex(bytes, hex.GetBuffer(), (int)hex.GetLength());
        elapsed = Now() - start;
        if (round == 0 || elapsed < bestDecode)
            bestDecode = elapsed;
        // Checked outside the timed spans. One differing round leaves fSame false for good, and
        // the length test comes first so that the copy for the comparison is made only when the
        // sizes agree.
        fSame = fSame && bytes.GetLength() == text.size() &&
                std::string((const char *)bytes.GetBuffer(), bytes.GetLength()) == text;
    }

    std::printf("file: %u bytes, %ld records, %ld fields, %d malformed, best of %d rounds\n",
                (unsigned)text.size(), nRecords, nFields, nMalformed, kRounds);
    // The rates for CSV and hex alike refer to the size of the UTF-8 text, not to the wide string
    // or the longer hex text. With 8 MB, 10,000,000 ticks a second and a best time of 1,000,000
    // ticks, the rate is 80 MB/s.
    std::printf("  KStringParser::ParseCommaSeparatedValues: %.6f s (%.1f MB/s)\n",
                bestCSV / ticksPerSecond, megabytes * ticksPerSecond / bestCSV);
    std::printf("  KString::EncodeHex: %.6f s (%.1f MB/s)\n", bestEncode / ticksPerSecond,
                megabytes * ticksPerSecond / bestEncode);
    std::printf("  KString::DecodeHex: %.6f s (%.1f MB/s)%s\n", bestDecode / ticksPerSecond,
                megabytes * ticksPerSecond / bestDecode, fSame ? "" : " (bytes differ)");
    // Read by tools/bench.sh for the ratios against the reference.
    std::printf("csv_mb_per_s %.3f\n", megabytes * ticksPerSecond / bestCSV);
    std::printf("hex_encode_mb_per_s %.3f\n", megabytes * ticksPerSecond / bestEncode);
    std::printf("hex_decode_mb_per_s %.3f\n", megabytes * ticksPerSecond / bestDecode);
    std::string path;
    if (SaveFile(text, path))
        std::printf("  file written to %s\n", path.c_str());
    else
        std::printf("  the file could not be written beside the program\n");
    // Malformed records or differing bytes make the program fail; a file that could not be saved
    // does not.
    return nMalformed == 0 && fSame ? 0 : 1;
}
