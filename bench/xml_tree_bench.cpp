// Reading and writing speed of the system library's XML tree on the 4 MB
// document that xml_read_bench wrote beside this program in the same run
// (tools/bench.sh runs the benchmarks in name order).  The base library's
// description reader reads the same bytes as the reference in this run;
// tools/bench.sh adds the ratio against Python's xml.etree.  The system
// library is started as the engine starts it, so that the tree's strings
// and arrays take their memory from the page heap behind the raw allocator.
#include "base/ndescription.h"
#include "base/nsl_text_encoding.h"
#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "base/qvx_library.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_xml_document.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 5;

double Now()
{
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart);
}

// A byte source over memory, so that only the reader is timed.
class KBytesInput : public KSystem::KInputStream
{
public:
    explicit KBytesInput(const std::vector<char> &bytes) : m_bytes(bytes) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        const size_t n = std::min<size_t>(nBytes, m_bytes.size() - m_nAt);
        std::memcpy(pBuffer, m_bytes.data() + m_nAt, n);
        m_nAt += n;
        return static_cast<uint32_t>(n);
    }

private:
    const std::vector<char> &m_bytes;
    size_t m_nAt = 0;
};

class KCountingOutput : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *, uint32_t nBytes) override
    {
        m_nBytes += nBytes;
        return nBytes;
    }
    size_t m_nBytes = 0;
};

bool ReadDocumentFile(std::vector<char> &bytes)
{
    char module[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, module, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return false;
    std::string path(module, n);
    const size_t slash = path.find_last_of("\\/");
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "xml_read_bench.xml";
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) != 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(f);
    return !bytes.empty();
}

} // namespace

int main()
{
    qvxInitializeLibrary();
    KSystem::Initialize();
    std::vector<char> bytes;
    if (!ReadDocumentFile(bytes))
    {
        std::printf("(not run: xml_read_bench.xml is missing; run xml_read_bench first)\n");
        KSystem::Finalize();
        qvxCloseLibrary();
        return 1;
    }
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const double ticksPerSecond = static_cast<double>(frequency.QuadPart);
    const double megabytes = bytes.size() / 1048576.0;

    double bestTree = 0, bestDescription = 0, bestWrite = 0, bestDecode = 0, bestParse = 0;
    int nTreeResult = 0;
    size_t nWritten = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        KSystem::KXMLDocument document;
        KBytesInput input(bytes);
        double start = Now();
        nTreeResult = document.ReadDocument(input, &document);
        double elapsed = Now() - start;
        if (round == 0 || elapsed < bestTree)
            bestTree = elapsed;

        KCountingOutput output;
        start = Now();
        document.WriteDocument(output);
        elapsed = Now() - start;
        nWritten = output.m_nBytes;
        if (round == 0 || elapsed < bestWrite)
            bestWrite = elapsed;

        NStreamBuffer stream;
        stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        NDescription *pRoot = new NDescription;
        start = Now();
        pRoot->ReadDescription(stream, NDescription::readAutomatic, NSL_ENCODING_UTF8);
        elapsed = Now() - start;
        if (round == 0 || elapsed < bestDescription)
            bestDescription = elapsed;
        delete pRoot;

        // Where the read's time goes: the decoding of the bytes alone, and
        // the tree built from the decoded text.
        KSystem::KString strText;
        start = Now();
        KSystem::DecodeText(strText, KSystem::charsetUTF8, bytes.data(), (int)bytes.size());
        elapsed = Now() - start;
        if (round == 0 || elapsed < bestDecode)
            bestDecode = elapsed;
        KSystem::KXMLDocument parsed;
        start = Now();
        parsed.ParseText(strText.GetBuffer(), &parsed);
        elapsed = Now() - start;
        if (round == 0 || elapsed < bestParse)
            bestParse = elapsed;
    }
    std::printf("document: %u bytes, read result %d, written %u bytes, best of %d rounds\n",
                static_cast<unsigned>(bytes.size()), nTreeResult, static_cast<unsigned>(nWritten), kRounds);
    std::printf("  KXMLDocument::ReadDocument: %.6f s (%.1f MB/s)\n", bestTree / ticksPerSecond,
                megabytes * ticksPerSecond / bestTree);
    std::printf("  KXMLDocument::WriteDocument: %.6f s (%.1f MB/s)\n", bestWrite / ticksPerSecond,
                megabytes * ticksPerSecond / bestWrite);
    std::printf("  NDescription::ReadDescription: %.6f s (%.1f MB/s)\n", bestDescription / ticksPerSecond,
                megabytes * ticksPerSecond / bestDescription);
    std::printf("  of the read: decoding %.6f s, tree from the text %.6f s\n", bestDecode / ticksPerSecond,
                bestParse / ticksPerSecond);
    std::printf("  KXMLDocument/NDescription read speed ratio: %.3f\n", bestDescription / bestTree);
    std::printf("xml-read/description-reader: ratio %.3f\n", bestDescription / bestTree);
    std::printf("xml-write/xml-read: ratio %.3f\n", bestTree / bestWrite);
    // Read by tools/bench.sh for the ratios against the reference.
    std::printf("kxml_read_mb_per_s %.3f\n", megabytes * ticksPerSecond / bestTree);
    std::printf("kxml_write_mb_per_s %.3f\n", megabytes * ticksPerSecond / bestWrite);
    KSystem::Finalize();
    qvxCloseLibrary();
    return 0;
}
