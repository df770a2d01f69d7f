// Reading speed of the description tree's XML reader on a large generated
// document: an install log (nested directories, created dates, many file
// elements with Japanese paths and attributes) followed by mixed content
// (text with entities and character references, inline elements, comments).
// The document is also written beside this program as xml_read_bench.xml;
// tools/bench.sh times Python's xml.etree (the reference parser) on that
// same file and prints the ratio of the two.
#include "base/ndescription.h"
#include "base/nsl_text_encoding.h"
#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "base/qvx_library.h"

#include <cstdio>
#include <string>

namespace {

// The size is a floor, not an exact length. MakeDocument tests it only before it starts another
// directory or note, so the document ends a little past 4,194,304 bytes.
constexpr size_t kTargetBytes = 4u << 20;
constexpr int kRounds = 5;

// An xorshift generator with a fixed seed, so repeated runs of the program build the same document
// and their timings can be compared. The state must not become a zero seed: shifts and XORs of
// zero give zero for good.
struct Random
{
    uint32_t state = 0x2545F491u;
    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// The u8 prefix fixes these bytes as UTF-8 whatever the compiler's execution character set, which
// matches the encoding named in the generated XML declaration.
const char8_t *const kWords[] = {u8"ゲーム", u8"データ", u8"音楽",   u8"画像",   u8"シナリオ", u8"背景",   u8"system",
                                 u8"voice",  u8"movie",  u8"font",   u8"立ち絵", u8"script",   u8"効果音", u8"save"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

std::string Word(Random &random)
{
    // std::string holds char, not char8_t, so the pointer is reinterpreted; the bytes stay as they
    // are.
    return reinterpret_cast<const char *>(kWords[random.Next() % kWordCount]);
}

std::string MakeDocument()
{
    Random random;
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<log>\r\n\t<setup version=\"1.00\">\r\n";
    int nDirectory = 0;
    // Install-log part: about three quarters of the document.
    while (doc.size() < kTargetBytes * 3 / 4) {
        // The running number keeps the paths distinct when the same two words are drawn again.
        const std::string dir = "C:\\Games\\" + Word(random) + "\\" + Word(random) + std::to_string(nDirectory++);
        doc += "\t\t<directory path=\"" + dir + "\">\r\n";
        // Days stop at 28, so the day exists in whichever month is drawn. Neither number is padded
        // to two digits.
        doc += "\t\t\t<created>2026-" + std::to_string(1 + random.Next() % 12) + "-" +
               std::to_string(1 + random.Next() % 28) + "</created>\r\n";
        // Between 5 and 44 files to a directory.
        const int nFiles = 5 + static_cast<int>(random.Next() % 40);
        for (int i = 0; i < nFiles; ++i) {
            doc += "\t\t\t<file path=\"" + dir + "\\" + Word(random) + std::to_string(i) + ".dat\" size=\"" +
                   std::to_string(random.Next() % 10000000) + "\" crc=\"" + std::to_string(random.Next()) + "\"/>\r\n";
        }
        doc += "\t\t</directory>\r\n";
    }
    doc += "\t</setup>\r\n\t<notes>\r\n";
    // Mixed content: text runs, entities, references, inline elements.
    while (doc.size() < kTargetBytes) {
        doc += "\t\t<note id=\"" + std::to_string(random.Next() % 100000) + "\">";
        // Between 3 and 10 pieces to a note, each drawn independently, so text, markup and
        // references meet in varying order.
        const int nPieces = 3 + static_cast<int>(random.Next() % 8);
        for (int i = 0; i < nPieces; ++i) {
            switch (random.Next() % 6) {
            case 0: doc += " &amp; "; break;
            case 1: doc += "&lt;" + Word(random) + "&gt;"; break;
            // Two decimal references of different encoded length: 12354 is U+3042, three bytes in
            // UTF-8, and 65 is the single byte "A".
            case 2: doc += "&#12354;&#65;"; break;
            case 3: doc += "<b>" + Word(random) + "</b>"; break;
            case 4: doc += "<!-- " + Word(random) + " -->"; break;
            default: doc += Word(random) + " text of the note " + Word(random); break;
            }
        }
        doc += "</note>\r\n";
    }
    doc += "\t</notes>\r\n</log>\r\n";
    return doc;
}

// Returns raw counter ticks, not seconds; main divides differences by the counter's frequency.
double Now()
{
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart);
}

int CountElements(const NDescription &node)
{
    // Nodes with an empty tag and comment nodes add nothing themselves, but their contents are
    // still walked.
    int n = node.GetTag().IsEmpty() || node.GetTag() == L"!--" ? 0 : 1;
    for (int32_t i = 0; i < node.GetContentCount(); ++i)
        n += CountElements(*node.GetContentAt(i));
    return n;
}

// The document beside this program, for the reference parser.
bool SaveDocument(const std::string &doc, std::string &path)
{
    char module[MAX_PATH];
    // A path that does not fit is cut and reported with the full buffer size, so n >= MAX_PATH
    // rejects a truncated name as well as n == 0 a failed call.
    const DWORD n = ::GetModuleFileNameA(nullptr, module, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return false;
    path.assign(module, n);
    const size_t slash = path.find_last_of("\\/");
    // The separator is kept by slash + 1: "C:\b\x.exe" becomes "C:\b\xml_read_bench.xml". Without
    // a separator the bare file name is used.
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "xml_read_bench.xml";
    // Binary mode matters: text mode would expand the line feed of each "\r\n" again, and the file
    // would differ from the bytes timed here.
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool bWritten = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    // The file is closed even after a short write, and the result of closing counts too, because
    // buffered bytes may fail to reach the disk only then.
    return std::fclose(f) == 0 && bWritten;
}

} // namespace

int main()
{
    qvxInitializeLibrary();
    const std::string doc = MakeDocument();
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const double ticksPerSecond = static_cast<double>(frequency.QuadPart);

    double best = 0;
    int nElements = 0;
    NSLResult result = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A fresh stream and tree for each round, so no round gains from the one before. Filling
        // the stream, counting and deleting the tree stay outside the two clock readings.
        NStreamBuffer stream;
        stream.Write(doc.data(), static_cast<uint32_t>(doc.size()));
        NDescription *pRoot = new NDescription;
        const double start = Now();
        result = pRoot->ReadDescription(stream, NDescription::readAutomatic, NSL_ENCODING_UTF8);
        const double elapsed = Now() - start;
        // The first round sets the best time, since the initial 0 would beat any measurement.
        if (round == 0 || elapsed < best)
            best = elapsed;
        nElements = CountElements(*pRoot);
        delete pRoot;
    }
    const double megabytes = doc.size() / 1048576.0;
    std::printf("document: %u bytes, %d elements, read result %u, best of %d rounds\n",
                static_cast<unsigned>(doc.size()), nElements, static_cast<unsigned>(result), kRounds);
    std::printf("  NDescription::ReadDescription: %.6f s (%.1f MB/s)\n", best / ticksPerSecond,
                megabytes * ticksPerSecond / best);
    // Read by tools/bench.sh for the ratio against the reference.
    std::printf("ndescription_mb_per_s %.3f\n", megabytes * ticksPerSecond / best);
    // Saving comes after the timed rounds, so disk traffic does not disturb them. A failed save is
    // only printed; the exit code depends on the last read's result alone.
    std::string path;
    if (SaveDocument(doc, path))
        std::printf("  document written to %s\n", path.c_str());
    else
        std::printf("  the document could not be written beside the program\n");
    qvxCloseLibrary();
    return result == 0 ? 0 : 1;
}
