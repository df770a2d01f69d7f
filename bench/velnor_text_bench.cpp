// Velnor's StringParser against the engine parser it wraps, in the same run:
//   velnor-parser-load/engine     a script's loadTextFile of a 16 MB
//       Shift-JIS file (the encoding detected), against
//       KSystem::KStringParser::LoadTextFile in C++
//   velnor-parser-numbers/engine  parseNumberArray of 10^6 numbers in one
//       call into a script array, against
//       KSystem::KStringParser::ParseNumberArray into a C++ array (the
//       script side also stores each value into its array)
// Each line gives the time ratio (script / C++), the best of three rounds.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "bench/velnor_script_runner.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_text_encoding.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Rounds of each side, taken in turn.
constexpr int kRounds = 9;
constexpr uint32_t kFileBytes = 16u << 20;
constexpr int kNumbers = 1000000;

volatile int64_t g_nSink = 0;

const wchar_t c_wszProgram[] = L"var g_numbers = new StringParser(\"\");\n"
                               L"function load(String path) {\n"
                               L"    StringParser p = new StringParser(\"\");\n"
                               L"    p.loadTextFile(path);\n"
                               L"    return p.getLength();\n"
                               L"}\n"
                               L"function prepare(String path) {\n"
                               L"    g_numbers.loadTextFile(path);\n"
                               L"}\n"
                               L"function numbers() {\n"
                               L"    g_numbers.seekIndex(0);\n"
                               L"    double[] a = new double[1000000];\n"
                               L"    return g_numbers.parseNumberArray(a, 1000000);\n"
                               L"}\n";

bool WriteBytes(const std::wstring &strPath, const KSystem::KArray<uint8_t> &bytes)
{
    KSystem::KFile *pFile =
        KSystem::KFile::NewOpen(strPath.c_str(), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite);
    if (pFile == nullptr)
        return false;
    const bool bWritten = pFile->Write(bytes.GetBuffer(), bytes.GetLength()) == bytes.GetLength();
    delete pFile;
    return bWritten;
}

} // namespace

int main()
{
    // The processor's features as a program's start-up enables them: the
    // JIT picks its SSE2 assembler from them, as it does in the engine.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    wchar_t wszTemp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, wszTemp);
    const std::wstring strText = std::wstring(wszTemp) + L"velnor_text_bench_sjis.txt";
    const std::wstring strNumbers = std::wstring(wszTemp) + L"velnor_text_bench_numbers.txt";
    {
        // Lines of kanji, kana and ASCII until the Shift-JIS bytes reach 16 MB.
        const std::wstring strLine = L"日本語のテキスト、カタカナとひらがな: line 12345 of the text.\r\n";
        std::wstring strAll;
        const size_t nLineBytes = 64;
        strAll.reserve(kFileBytes / nLineBytes * strLine.size());
        while (strAll.size() / strLine.size() * nLineBytes < kFileBytes)
            strAll += strLine;
        KSystem::KArray<uint8_t> bytes;
        KSystem::EncodeText(bytes, KSystem::charsetShiftJIS, strAll.c_str(), (int)strAll.size());
        std::wstring strDigits;
        for (int i = 0; i < kNumbers; i++)
            strDigits += std::to_wstring(i % 1000) + L"." + std::to_wstring(i % 97) + L" ";
        KSystem::KArray<uint8_t> digits;
        KSystem::EncodeText(digits, KSystem::charsetUTF8, strDigits.c_str(), (int)strDigits.size());
        if (!WriteBytes(strText, bytes) || !WriteBytes(strNumbers, digits))
        {
            std::printf("velnor-parser-load/engine: the files cannot be made\n");
            return 1;
        }
    }
    VelnorBench::ScriptRunner runner(c_wszProgram);
    if (!runner.m_bDefined || !runner.Run((L"prepare(" + VelnorBench::Quoted(strNumbers) + L");").c_str()))
    {
        std::printf("velnor-parser-load/engine: the script does not define its functions\n");
        return 1;
    }

    const std::wstring strLoadCall = L"load(" + VelnorBench::Quoted(strText) + L");";
    double rScriptLoad = 0, rEngineLoad = 0;
    BestOfInTurn(
        kRounds, [&] { runner.Run(strLoadCall.c_str()); },
        [&] {
            KSystem::KStringParser parser;
            parser.LoadTextFile(strText.c_str());
            g_nSink = g_nSink + parser.GetLength();
        },
        rScriptLoad, rEngineLoad);
    std::printf("velnor-parser-load/engine: %.3f\n", rScriptLoad / rEngineLoad);

    KSystem::KStringParser numbers;
    numbers.LoadTextFile(strNumbers.c_str());
    std::vector<double> values(kNumbers);
    double rScriptNumbers = 0, rEngineNumbers = 0;
    BestOfInTurn(
        kRounds, [&] { runner.Run(L"numbers();"); },
        [&] {
            numbers.SeekIndex(0);
            g_nSink = g_nSink + numbers.ParseNumberArray(values.data(), kNumbers, 0, nullptr);
        },
        rScriptNumbers, rEngineNumbers);
    std::printf("velnor-parser-numbers/engine: %.3f\n", rScriptNumbers / rEngineNumbers);
    ::DeleteFileW(strText.c_str());
    ::DeleteFileW(strNumbers.c_str());
    return 0;
}
