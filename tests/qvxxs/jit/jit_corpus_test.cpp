// The module corpus: every tests/qvxxs/corpus/*.k2s is assembled through the
// module maker and run three ways from one start state: interpreted, with
// every function compiled by CompileNative, and mixed (only every other
// function, by start offset, keeps attribute 0x20).  Each run must give the
// file's hand-computed expectation, and the runs must agree in every
// register, ip, the interrupt bits and every byte of the data and stack.
//
// A corpus file begins with comment lines:
//   ; in r2=10 r3=0x20          registers set before the run
//   ; expect bits=0x8 ip=0x1c acc=3 r5=-1
//   ; data 8: 01 02 ff          bytes of the data buffer from offset 8
//   ; refused 0                 functions (by start order) not compiled
// Before the run the data buffer holds 0x80 + 0x11 * i, the stack
// 1 + 0x37 * i, r12 the data buffer's address and r201 the stack's.  Code
// runs from offset 0; a file without .function records is one function.
#include <gtest/gtest.h>

#include "support/k2_assembler.h"
#include "support/machine_fixture.h"

#include "common/qvxxs/nxs_module_maker.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace NXSKovara2;

namespace {

struct Expectation
{
    qvxxs_test::Registers in, out;
    uint32_t nBits = NXSKovara2Processor::interruptSysCall;
    int64_t nIP = -1;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> data;
    // Functions (by index in start order) the compiler must refuse.
    std::vector<uint64_t> refused;
};

struct CorpusModule
{
    std::string name, text;
    std::vector<uint8_t> code;
    // Code ranges of the function records, by start offset.
    std::vector<std::pair<uint32_t, int32_t>> functions;
    Expectation expect;
};

bool ParseRegisterName(const std::string &text, int &r)
{
    static const struct
    {
        const char *psz;
        int n;
    } names[] = {{"acc", 0}, {"sp", 8}, {"bp", 9}, {"tp", 10}, {"xp", 13}, {"yp", 14}, {"zp", 15}};
    for (const auto &name : names)
        if (text == name.psz)
            return (r = name.n), true;
    if (text.size() < 2 || text[0] != 'r')
        return false;
    char *pEnd = nullptr;
    const long n = std::strtol(text.c_str() + 1, &pEnd, 10);
    if (*pEnd != '\0' || n < 0 || n > 255)
        return false;
    r = static_cast<int>(n);
    return true;
}

bool ParseNumber(const std::string &text, uint64_t &n)
{
    char *pEnd = nullptr;
    n = text[0] == '-' ? static_cast<uint64_t>(std::strtoll(text.c_str(), &pEnd, 0))
                       : std::strtoull(text.c_str(), &pEnd, 0);
    return !text.empty() && *pEnd == '\0';
}

// Reads the leading comment lines; false with the line on a bad one.
bool ParseExpectation(const std::string &text, Expectation &expect, std::string &error)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && !line.empty() && line[0] == ';')
    {
        std::istringstream words(line.substr(1));
        std::string kind, word;
        words >> kind;
        if (kind == "data")
        {
            uint64_t nOffset;
            words >> word;
            if (word.empty() || word.back() != ':' || !ParseNumber(word.substr(0, word.size() - 1), nOffset))
                return (error = line), false;
            std::vector<uint8_t> bytes;
            while (words >> word)
                bytes.push_back(static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 16)));
            expect.data.emplace_back(static_cast<uint32_t>(nOffset), bytes);
            continue;
        }
        if (kind == "refused")
        {
            uint64_t n;
            while (words >> word)
                if (ParseNumber(word, n))
                    expect.refused.push_back(n);
            continue;
        }
        if (kind != "in" && kind != "expect")
            continue;
        while (words >> word)
        {
            const size_t nEq = word.find('=');
            uint64_t n;
            int r;
            if (nEq == std::string::npos || !ParseNumber(word.substr(nEq + 1), n))
                return (error = line), false;
            const std::string key = word.substr(0, nEq);
            if (kind == "expect" && key == "bits")
                expect.nBits = static_cast<uint32_t>(n);
            else if (kind == "expect" && key == "ip")
                expect.nIP = static_cast<int64_t>(n);
            else if (ParseRegisterName(key, r))
                (kind == "in" ? expect.in : expect.out).emplace_back(r, n);
            else
                return (error = line), false;
        }
    }
    return true;
}

std::wstring CorpusFolder()
{
    const std::string folder = QVXXS_CORPUS_DIR;
    std::wstring path = L"Z:";
    for (char c : folder)
        path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

std::vector<CorpusModule> LoadCorpus()
{
    std::vector<CorpusModule> modules;
    const std::wstring folder = CorpusFolder();
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((folder + L"\\*.k2s").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return modules;
    do
    {
        CorpusModule module;
        for (const wchar_t *p = data.cFileName; *p != 0; ++p)
            module.name += static_cast<char>(*p);
        FILE *pFile = _wfopen((folder + L"\\" + data.cFileName).c_str(), L"rb");
        if (pFile == nullptr)
            continue;
        char buffer[4096];
        size_t nRead;
        while ((nRead = fread(buffer, 1, sizeof(buffer), pFile)) > 0)
            module.text.append(buffer, nRead);
        fclose(pFile);
        modules.push_back(module);
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
    std::sort(modules.begin(), modules.end(),
              [](const CorpusModule &a, const CorpusModule &b) { return a.name < b.name; });
    return modules;
}

// Assembles the module through the maker: its code and function records
// by start offset.
bool Build(CorpusModule &module, std::string &error)
{
    if (!ParseExpectation(module.text, module.expect, error))
        return false;
    ExecutableModuleMaker maker;
    maker.InitializeHeader();
    if (!qvxxs_test::Assemble(maker, module.text, &error))
        return false;
    KSystem::KSmartBuffer &code = maker.GetCodeStream();
    module.code.resize(static_cast<size_t>(code.GetLength()));
    code.ReadAt(0, module.code.data(), static_cast<uint32_t>(module.code.size()));
    const FunctionTable &table = maker.GetFunctions();
    for (uint32_t i = 0; i < table.GetLength(); ++i)
        module.functions.emplace_back(table.GetValueAt(i)->nStart, table.GetValueAt(i)->nSize);
    if (module.functions.empty())
        module.functions.emplace_back(0, static_cast<int32_t>(module.code.size()));
    std::sort(module.functions.begin(), module.functions.end());
    return true;
}

enum RunWay
{
    wayInterpreted,
    wayCompiled,
    wayMixed
};

// Loads the module into the machine in the common start state and, unless
// interpreted, compiles it; returns the interrupt bits of the run.
uint32_t RunModule(qvxxs_test::Machine &machine, const CorpusModule &module, RunWay way)
{
    EXPECT_TRUE(machine.LoadBytes(module.code));
    for (uint32_t i = 0; i < qvxxs_test::Machine::DataLength; ++i)
        machine.Data()[i] = static_cast<uint8_t>(0x11 * i + 0x80);
    for (uint32_t i = 0; i < qvxxs_test::Machine::StackLength; ++i)
        machine.Stack()[i] = static_cast<uint8_t>(0x37 * i + 1);
    machine.Reg(12) = machine.DataAddress(0);
    machine.Reg(201) = machine.StackAddress(0);
    for (const auto &r : module.expect.in)
        machine.Reg(r.first) = r.second;
    if (way != wayInterpreted)
    {
        for (size_t i = 0; i < module.functions.size(); ++i)
        {
            FunctionInfo *pInfo = new FunctionInfo;
            pInfo->nStart = module.functions[i].first;
            pInfo->nSize = module.functions[i].second;
            const bool bCompile = way == wayCompiled || i % 2 == 0;
            pInfo->nAttributes = bCompile ? static_cast<uint32_t>(FunctionInfo::attributeCompile) : 0u;
            const std::wstring name = L"f" + std::to_wstring(i);
            machine.Module().GetFunctions().Set(name.c_str(), static_cast<uint32_t>(name.size()), pInfo);
        }
        machine.Module().CompileNative(0, 0, 0);
        EXPECT_EQ(0, machine.Context().SelectCode());
        // Compiled functions enter at their first byte; refused and
        // uncompiled ones keep their code.
        const DualBufferObject &image = machine.Module().GetCodeImage();
        for (size_t i = 0; i < module.functions.size(); ++i)
        {
            const uint32_t nStart = module.functions[i].first;
            const auto &refused = module.expect.refused;
            const bool bRefused = std::find(refused.begin(), refused.end(), i) != refused.end();
            const bool bEntered = (way == wayCompiled || i % 2 == 0) && !bRefused;
            EXPECT_EQ(bEntered ? 0xFF : image.GetShadow(1)[nStart], image.GetData()[nStart]) << "function " << i;
        }
    }
    return machine.Run();
}

TEST(ModuleCorpus, EveryModuleGivesItsResultInterpretedCompiledAndMixed)
{
    std::vector<CorpusModule> corpus = LoadCorpus();
    ASSERT_FALSE(corpus.empty()) << "no corpus modules found";
    for (CorpusModule &module : corpus)
    {
        SCOPED_TRACE(module.name);
        std::string error;
        if (!Build(module, error))
        {
            ADD_FAILURE() << error;
            continue;
        }
        qvxxs_test::Machine machines[3];
        uint32_t bits[3];
        for (int way = wayInterpreted; way <= wayMixed; ++way)
            bits[way] = RunModule(machines[way], module, static_cast<RunWay>(way));
        // The hand-computed result, on every run.
        for (int way = wayInterpreted; way <= wayMixed; ++way)
        {
            SCOPED_TRACE(way == wayInterpreted ? "interpreted" : way == wayCompiled ? "compiled" : "mixed");
            qvxxs_test::Machine &m = machines[way];
            EXPECT_EQ(module.expect.nBits, bits[way]) << "bits";
            if (module.expect.nIP >= 0)
            {
                EXPECT_EQ(static_cast<uint32_t>(module.expect.nIP), m.Context().GetIPLow()) << "ip";
            }
            for (const auto &r : module.expect.out)
                EXPECT_EQ(r.second, m.Reg(r.first)) << "r" << r.first;
            for (const auto &bytes : module.expect.data)
                for (size_t i = 0; i < bytes.second.size(); ++i)
                    EXPECT_EQ(bytes.second[i], m.Data()[bytes.first + i]) << "data " << bytes.first + i;
        }
        // And the runs agree in everything.
        for (int way = wayCompiled; way <= wayMixed; ++way)
        {
            qvxxs_test::Machine &m = machines[way];
            SCOPED_TRACE(way == wayCompiled ? "compiled" : "mixed");
            EXPECT_EQ(bits[wayInterpreted], bits[way]);
            EXPECT_EQ(machines[0].Context().m_ip, m.Context().m_ip) << "ip";
            for (int r = 0; r < 256; ++r)
                EXPECT_EQ(machines[0].Reg(r), m.Reg(r)) << "r" << r;
            EXPECT_EQ(0, memcmp(machines[0].Data(), m.Data(), qvxxs_test::Machine::DataLength)) << "data";
            EXPECT_EQ(0, memcmp(machines[0].Stack(), m.Stack(), qvxxs_test::Machine::StackLength)) << "stack";
        }
    }
}

} // namespace
