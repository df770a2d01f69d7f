// The module corpus: every tests/qvxxs/corpus/*.k2s is assembled through the
// module maker and run from one start state interpreted, with every
// function compiled by CompileNative, and mixed (only every other function,
// by start offset, keeps attribute 0x20), the compiled runs once with the
// generic assembler and once with the SSE2 one.  Each run must give the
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
//
// A file with the line "; shell" runs instead as a call of its first
// function on the VM's main thread, with the VM's whole run loop (system
// calls to the natives and intrinsics, stack growth, far calls, exceptions
// through xp).  Its text may hold several modules, each after a line
// ".module" (the first needs none).  Further comment lines there:
//   ; args 5 fn1:callee          the call's arguments
//   ; word 0: fn:handler         an 8-byte word of the data buffer
//   ; text ...                   the call's result text (none: no text)
//   ; thrown ...                 the text at r145 (a handler's exception text)
// Values may name addresses: fn:NAME (a function of module 0), fnK:NAME (of
// module K) and data:N.  The runs then agree in every register, ip, the run
// state, the result text and every byte of the data buffer and the stack.
#include <gtest/gtest.h>

#include "support/k2_assembler.h"
#include "support/k2_program_generator.h"
#include "support/machine_fixture.h"
#include "support/test_natives.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "win32/kovara/ksys_platform.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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
    // Shell runs: symbolic values (register or data word), the arguments,
    // the result text.
    bool bShell = false;
    struct Symbol
    {
        int nRegister;
        uint32_t nWord;
        std::string value;
    };
    std::vector<Symbol> symbols;
    std::vector<std::string> args;
    bool bText = false;
    std::wstring text;
    bool bThrown = false;
    std::wstring thrown;
};

struct CorpusModule
{
    std::string name, text;
    std::vector<uint8_t> code;
    // Code ranges of the function records, by start offset.
    std::vector<std::pair<uint32_t, int32_t>> functions;
    // Shell runs: the text of each module.
    std::vector<std::string> modules;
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

bool IsSymbol(const std::string &text)
{
    return text.compare(0, 2, "fn") == 0 || text.compare(0, 5, "data:") == 0;
}

std::wstring FromUtf8(const std::string &text)
{
    std::wstring wide(text.size(), L'\0');
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0],
                                        static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(n > 0 ? n : 0));
    return wide;
}

// Reads the leading comment lines; false with the line on a bad one.
bool ParseExpectation(const std::string &text, Expectation &expect, std::string &error)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && !line.empty() && line[0] == ';')
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line.substr(1));
        std::string kind, word;
        words >> kind;
        if (kind == "shell")
        {
            expect.bShell = true;
            continue;
        }
        if (kind == "text" || kind == "thrown")
        {
            const size_t nAt = line.find(kind) + kind.size();
            const std::string rest = nAt < line.size() ? line.substr(nAt + 1) : "";
            (kind == "text" ? expect.bText : expect.bThrown) = rest != "none";
            (kind == "text" ? expect.text : expect.thrown) = FromUtf8(rest);
            continue;
        }
        if (kind == "args")
        {
            while (words >> word)
                expect.args.push_back(word);
            continue;
        }
        if (kind == "word")
        {
            uint64_t nOffset;
            std::string value;
            words >> word >> value;
            if (word.empty() || word.back() != ':' || !ParseNumber(word.substr(0, word.size() - 1), nOffset) ||
                value.empty())
                return (error = line), false;
            expect.symbols.push_back({-1, static_cast<uint32_t>(nOffset), value});
            continue;
        }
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
            if (nEq == std::string::npos)
                return (error = line), false;
            const std::string key = word.substr(0, nEq);
            if (kind == "in" && IsSymbol(word.substr(nEq + 1)) && ParseRegisterName(key, r))
            {
                expect.symbols.push_back({r, 0, word.substr(nEq + 1)});
                continue;
            }
            if (nEq == std::string::npos || !ParseNumber(word.substr(nEq + 1), n))
                return (error = line), false;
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
    if (module.expect.bShell)
    {
        std::istringstream lines(module.text);
        std::string line;
        module.modules.emplace_back();
        while (std::getline(lines, line))
        {
            if (line == ".module" || line == ".module\r")
                module.modules.emplace_back();
            else
                module.modules.back() += line + "\n";
        }
        return true;
    }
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

// Compiled ways use the generic assembler (feature mask 0) or the SSE2
// assembler (every feature allowed, as environments with default settings
// run).
enum RunWay
{
    wayInterpreted,
    wayCompiled,
    wayMixed,
    wayCompiledSSE2,
    wayMixedSSE2,
    wayCount
};

const char *const g_wayNames[wayCount] = {"interpreted", "compiled", "mixed", "compiled SSE2", "mixed SSE2"};

bool IsMixed(int way)
{
    return way == wayMixed || way == wayMixedSSE2;
}

uint32_t FeatureMask(int way)
{
    return way >= wayCompiledSSE2 ? 0xFFFFFFFFu : 0u;
}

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
            const bool bCompile = !IsMixed(way) || i % 2 == 0;
            pInfo->nAttributes = bCompile ? static_cast<uint32_t>(FunctionInfo::attributeCompile) : 0u;
            const std::wstring name = L"f" + std::to_wstring(i);
            machine.Module().GetFunctions().Set(name.c_str(), static_cast<uint32_t>(name.size()), pInfo);
        }
        machine.Module().CompileNative(0, FeatureMask(way), FeatureMask(way));
        EXPECT_EQ(0, machine.Context().SelectCode());
        // Compiled functions enter at their first byte; refused and
        // uncompiled ones keep their code.
        const DualBufferObject &image = machine.Module().GetCodeImage();
        for (size_t i = 0; i < module.functions.size(); ++i)
        {
            const uint32_t nStart = module.functions[i].first;
            const auto &refused = module.expect.refused;
            const bool bRefused = std::find(refused.begin(), refused.end(), i) != refused.end();
            const bool bEntered = (!IsMixed(way) || i % 2 == 0) && !bRefused;
            EXPECT_EQ(bEntered ? 0xFF : image.GetShadow(1)[nStart], image.GetData()[nStart]) << "function " << i;
        }
    }
    return machine.Run();
}

// Resolves a value of a corpus file: a number or an address name.
bool Resolve(qvxxs_test::ShellMachine &m, const std::string &value, uint64_t &n)
{
    if (value.compare(0, 5, "data:") == 0)
    {
        uint64_t nOffset;
        if (!ParseNumber(value.substr(5), nOffset))
            return false;
        n = m.DataAddress(static_cast<uint32_t>(nOffset));
        return true;
    }
    const size_t nColon = value.find(':');
    if (value.compare(0, 2, "fn") == 0 && nColon != std::string::npos)
    {
        const int nModule = nColon > 2 ? std::atoi(value.substr(2, nColon - 2).c_str()) : 0;
        n = m.Function(value.substr(nColon + 1).c_str(), nModule);
        return true;
    }
    return ParseNumber(value, n);
}

struct ShellResult
{
    bool bText = false;
    std::wstring text;
    // Functions whose entry leads into compiled code (the entry patched to
    // 0xFF with a compiled-table entry), of all functions of the modules.
    int nCompiled = 0;
    int nFunctions = 0;
};

// Loads the modules into the machine in the common start state, compiles
// them unless interpreted and calls the first function of module 0 on the
// main thread.
void RunShellModule(qvxxs_test::ShellMachine &m, const CorpusModule &module, RunWay way, ShellResult &result,
                    bool bCheckEntries = true)
{
    for (const std::string &text : module.modules)
    {
        std::string error;
        ASSERT_TRUE(m.Load(text, &error)) << error;
    }
    for (uint32_t i = 0; i < qvxxs_test::ShellMachine::DataLength; ++i)
        m.Data()[i] = static_cast<uint8_t>(0x11 * i + 0x80);
    ThreadObject *pThread = m.VM().GetMainThread();
    ASSERT_NE(nullptr, pThread);
    pThread->m_registers[12] = m.DataAddress(0);
    for (const auto &r : module.expect.in)
        pThread->m_registers[r.first] = r.second;
    for (const Expectation::Symbol &symbol : module.expect.symbols)
    {
        uint64_t n = 0;
        ASSERT_TRUE(Resolve(m, symbol.value, n)) << symbol.value;
        if (symbol.nRegister >= 0)
            pThread->m_registers[symbol.nRegister] = n;
        else
            memcpy(m.Data() + symbol.nWord, &n, 8);
    }
    std::vector<uint64_t> args;
    for (const std::string &value : module.expect.args)
    {
        uint64_t n = 0;
        ASSERT_TRUE(Resolve(m, value, n)) << value;
        args.push_back(n);
    }
    // Every other function (in start order over all modules) stays
    // interpreted in the mixed run.
    size_t nIndex = 0;
    uint64_t nFirst = ~0ull;
    for (size_t k = 0; k < module.modules.size(); ++k)
    {
        ExecutableModule &code = m.Module(static_cast<int>(k));
        std::vector<FunctionInfo *> infos;
        for (uint32_t i = 0; i < code.GetFunctions().GetLength(); ++i)
            infos.push_back(code.GetFunctions().GetValueAt(i));
        std::sort(infos.begin(), infos.end(),
                  [](const FunctionInfo *a, const FunctionInfo *b) { return a->nStart < b->nStart; });
        if (k == 0 && !infos.empty())
            nFirst = static_cast<uint64_t>(code.GetCodeImage().GetHandle()) << 32 | infos[0]->nStart;
        const size_t nModuleFirst = nIndex;
        for (FunctionInfo *pInfo : infos)
        {
            if (way == wayInterpreted || (IsMixed(way) && nIndex % 2 != 0))
                pInfo->nAttributes &= ~static_cast<uint32_t>(FunctionInfo::attributeCompile);
            ++nIndex;
        }
        if (way == wayInterpreted)
            continue;
        code.CompileNative(0, FeatureMask(way), FeatureMask(way));
        const DualBufferObject &image = code.GetCodeImage();
        result.nFunctions += static_cast<int>(infos.size());
        for (size_t i = 0; i < infos.size(); ++i)
        {
            const uint32_t nStart = infos[i]->nStart;
            const uint8_t *pTable = image.GetShadow(0);
            uint32_t nEntry = 0;
            if (pTable != nullptr && static_cast<uint64_t>(nStart) + 4 <= image.GetLength())
                memcpy(&nEntry, pTable + nStart, 4);
            if (image.GetData()[nStart] != 0xFF || nEntry == 0)
                continue;
            ++result.nCompiled;
        }
        for (size_t i = 0; bCheckEntries && i < infos.size(); ++i)
        {
            const size_t nAt = nModuleFirst + i;
            const auto &refused = module.expect.refused;
            const bool bRefused = std::find(refused.begin(), refused.end(), nAt) != refused.end();
            const bool bEntered = (!IsMixed(way) || nAt % 2 == 0) && !bRefused && infos[i]->nSize >= 4;
            EXPECT_EQ(bEntered ? 0xFF : image.GetShadow(1)[infos[i]->nStart], image.GetData()[infos[i]->nStart])
                << "function " << nAt;
        }
    }
    ASSERT_NE(~0ull, nFirst) << "no function to call";
    const wchar_t *pwszText =
        pThread->CallFunction(static_cast<uint32_t>(nFirst), static_cast<uint32_t>(nFirst >> 32),
                              args.empty() ? nullptr : args.data(), static_cast<int>(args.size()));
    result.bText = pwszText != nullptr;
    result.text = pwszText != nullptr ? pwszText : L"";
}

std::string Hex(uint64_t v)
{
    char sz[24];
    snprintf(sz, sizeof(sz), "0x%llX", static_cast<unsigned long long>(v));
    return sz;
}

// The first difference between two shell runs ("" when none): the result
// text, ip, the run state, every register, the exception text a handler
// got, every byte of the data buffer and of the main thread's stack.
std::string Difference(qvxxs_test::ShellMachine &a, const ShellResult &ra, qvxxs_test::ShellMachine &b,
                       const ShellResult &rb)
{
    if (ra.bText != rb.bText || ra.text != rb.text)
        return "result text";
    const ThreadObject &ta = *a.VM().GetMainThread();
    const ThreadObject &tb = *b.VM().GetMainThread();
    if (ta.m_ip != tb.m_ip)
        return "ip " + Hex(ta.m_ip) + " against " + Hex(tb.m_ip);
    if (ta.m_nRunState != tb.m_nRunState)
        return "run state";
    for (int r = 0; r < 256; ++r)
    {
        if (ta.m_registers[r] != tb.m_registers[r])
            return "r" + std::to_string(r) + " " + Hex(ta.m_registers[r]) + " against " + Hex(tb.m_registers[r]);
    }
    KSystem::KString textA, textB;
    if (VirtualMachine::KFormatVarArg::CopyText(&a.VM(), textA, ta.m_registers[145]) &&
        VirtualMachine::KFormatVarArg::CopyText(&b.VM(), textB, tb.m_registers[145]) &&
        std::wstring(textA.GetBuffer(), textA.GetLength()) != std::wstring(textB.GetBuffer(), textB.GetLength()))
        return "exception text";
    for (uint32_t i = 0; i < qvxxs_test::ShellMachine::DataLength; ++i)
    {
        if (a.Data()[i] != b.Data()[i])
            return "data byte " + std::to_string(i);
    }
    if (ta.GetLength() != tb.GetLength())
        return "stack length";
    for (uint32_t i = 0; i < ta.GetLength(); ++i)
    {
        if (ta.GetData()[i] != tb.GetData()[i])
            return "stack byte " + std::to_string(i);
    }
    return "";
}

void CheckShellModule(const CorpusModule &module)
{
    // An exception nobody handles shows a box: answered here.
    qvxxs_test::BoxCapture boxes;
    qvxxs_test::ShellMachine machines[wayCount];
    ShellResult results[wayCount];
    for (int way = wayInterpreted; way < wayCount; ++way)
    {
        SCOPED_TRACE(g_wayNames[way]);
        RunShellModule(machines[way], module, static_cast<RunWay>(way), results[way]);
        if (testing::Test::HasFatalFailure())
            return;
        const ThreadObject &thread = *machines[way].VM().GetMainThread();
        EXPECT_EQ(module.expect.bText, results[way].bText) << "result text";
        if (module.expect.bText)
        {
            EXPECT_EQ(module.expect.text, results[way].text);
        }
        if (module.expect.bThrown)
        {
            KSystem::KString text;
            EXPECT_TRUE(VirtualMachine::KFormatVarArg::CopyText(&machines[way].VM(), text, thread.m_registers[145]));
            EXPECT_EQ(module.expect.thrown, std::wstring(text.GetBuffer(), text.GetLength())) << "thrown text";
        }
        for (const auto &r : module.expect.out)
            EXPECT_EQ(r.second, thread.m_registers[r.first]) << "r" << r.first;
        for (const auto &bytes : module.expect.data)
            for (size_t i = 0; i < bytes.second.size(); ++i)
                EXPECT_EQ(bytes.second[i], machines[way].Data()[bytes.first + i]) << "data " << bytes.first + i;
    }
    for (int way = wayCompiled; way < wayCount; ++way)
        EXPECT_EQ("", Difference(machines[0], results[0], machines[way], results[way])) << g_wayNames[way];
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
        if (module.expect.bShell)
        {
            CheckShellModule(module);
            continue;
        }
        qvxxs_test::Machine machines[wayCount];
        uint32_t bits[wayCount];
        for (int way = wayInterpreted; way < wayCount; ++way)
            bits[way] = RunModule(machines[way], module, static_cast<RunWay>(way));
        // The hand-computed result, on every run.
        for (int way = wayInterpreted; way < wayCount; ++way)
        {
            SCOPED_TRACE(g_wayNames[way]);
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
        for (int way = wayCompiled; way < wayCount; ++way)
        {
            qvxxs_test::Machine &m = machines[way];
            SCOPED_TRACE(g_wayNames[way]);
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

namespace {

// Stops the machine's main thread when a run has not ended within the time
// limit (a program that does not terminate would stall the test): the run
// state is set to finished again every 20 ms, as an abort does, until the
// watch ends.  One watching thread serves every run (it lives until the
// process ends); a watch arms it for one machine.
class RunWatch
{
public:
    RunWatch(qvxxs_test::ShellMachine &m, uint32_t nMilliseconds)
    {
        Shared &shared = GetShared();
        std::lock_guard<std::mutex> lock(shared.lock);
        shared.pMachine = &m;
        shared.nDeadline = KSystem::GetMilliseconds() + nMilliseconds;
        shared.bTimedOut = false;
    }
    ~RunWatch()
    {
        Shared &shared = GetShared();
        std::lock_guard<std::mutex> lock(shared.lock);
        shared.pMachine = nullptr;
    }
    bool TimedOut() const
    {
        Shared &shared = GetShared();
        std::lock_guard<std::mutex> lock(shared.lock);
        return shared.bTimedOut;
    }

private:
    struct Shared
    {
        std::mutex lock;
        qvxxs_test::ShellMachine *pMachine = nullptr;
        uint64_t nDeadline = 0;
        bool bTimedOut = false;
    };

    static Shared &GetShared()
    {
        static Shared *s_pShared = [] {
            Shared *pShared = new Shared;
            std::thread([pShared] {
                for (;;)
                {
                    KSystem::Sleep(20);
                    std::lock_guard<std::mutex> lock(pShared->lock);
                    if (pShared->pMachine == nullptr || KSystem::GetMilliseconds() < pShared->nDeadline)
                        continue;
                    pShared->bTimedOut = true;
                    ThreadObject *pThread = pShared->pMachine->VM().GetMainThread();
                    if (pThread != nullptr)
                        pThread->SetRunState(NXSKovara2Processor::runFinished);
                }
            }).detach();
            return pShared;
        }();
        return *s_pShared;
    }
};

// A generated program's run may take this long (on a loaded emulated PC a
// program takes well under a second).
const uint32_t g_nRunLimit = 60000;

const char g_szDidNotEnd[] = "did not end";

// Runs a program's text interpreted, compiled by the generic assembler and
// compiled by the SSE2 assembler from one start state; "" when all three
// end alike, else the first difference.
std::string DifferentialRun(const std::string &text)
{
    CorpusModule module;
    module.name = "generated";
    module.text = text;
    std::string error;
    if (!Build(module, error))
        return "does not assemble: " + error;
    qvxxs_test::BoxCapture boxes;
    const RunWay ways[3] = {wayInterpreted, wayCompiled, wayCompiledSSE2};
    qvxxs_test::ShellMachine machines[3];
    ShellResult results[3];
    for (int k = 0; k < 3; ++k)
    {
        const int way = ways[k];
        bool bTimedOut;
        {
            RunWatch watch(machines[k], g_nRunLimit);
            RunShellModule(machines[k], module, static_cast<RunWay>(way), results[k], false);
            bTimedOut = watch.TimedOut();
        }
        if (testing::Test::HasFatalFailure())
            return "the run failed";
        if (bTimedOut)
            return std::string("the ") + g_wayNames[way] + " run " + g_szDidNotEnd + " within " +
                   std::to_string(g_nRunLimit / 1000) + " s";
    }
    for (int k = 1; k < 3; ++k)
    {
        // Refusals must not quietly turn a compiled run into a second
        // interpreted one: at least half of the functions run compiled (a
        // generated program has its rare refusals in one or two of them).
        if (2 * results[k].nCompiled < results[k].nFunctions)
            return std::string(g_wayNames[ways[k]]) + ": " + std::to_string(results[k].nCompiled) + " of " +
                   std::to_string(results[k].nFunctions) + " functions compiled";
        const std::string difference = Difference(machines[0], results[0], machines[k], results[k]);
        if (!difference.empty())
            return std::string(g_wayNames[ways[k]]) + ": " + difference;
    }
    return "";
}

// Removes groups of the program while its runs still differ; the reduced
// text.
std::string Reduce(const qvxxs_test::GeneratedProgram &program, std::string &difference)
{
    std::vector<bool> removed(static_cast<size_t>(program.nGroups), false);
    for (int nPass = 0; nPass < 3; ++nPass)
    {
        bool bProgress = false;
        for (int g = program.nGroups - 1; g >= 0; --g)
        {
            removed[static_cast<size_t>(g)] = true;
            const std::string found = DifferentialRun(program.Text(removed));
            if (found.empty() || found.compare(0, 4, "does") == 0)
                removed[static_cast<size_t>(g)] = false;
            else
            {
                difference = found;
                bProgress = true;
            }
        }
        if (!bProgress)
            break;
    }
    return program.Text(removed);
}

uint32_t EnvironmentNumber(const char *pszName, uint32_t nDefault)
{
    const char *psz = std::getenv(pszName);
    return psz != nullptr && *psz != '\0' ? static_cast<uint32_t>(std::strtoul(psz, nullptr, 0)) : nDefault;
}

// The random-program differential: 300 programs from a fixed seed (more
// through NOLVIX_K2_DIFFERENTIAL_COUNT and NOLVIX_K2_DIFFERENTIAL_SEED, as
// tools/kovara2_differential.sh sets them).  A failing program is reduced
// and printed with its seed.
TEST(JitDifferential, RandomProgramsEndAlikeInterpretedAndCompiled)
{
    const uint32_t nCount = EnvironmentNumber("NOLVIX_K2_DIFFERENTIAL_COUNT", 300);
    const uint32_t nSeed = EnvironmentNumber("NOLVIX_K2_DIFFERENTIAL_SEED", 0x4B32);
    // 1: each program's seed as it starts; 2: its text too.
    const uint32_t nVerbose = EnvironmentNumber("NOLVIX_K2_DIFFERENTIAL_VERBOSE", 0);
    const bool bVerbose = nVerbose != 0;
    int nFailed = 0;
    for (uint32_t k = 0; k < nCount && nFailed < 3; ++k)
    {
        const qvxxs_test::GeneratedProgram program = qvxxs_test::GenerateProgram(nSeed + k);
        if (bVerbose)
        {
            std::printf("seed %u %lu\n", program.nSeed, static_cast<unsigned long>(::GetTickCount()));
            if (nVerbose >= 2)
                std::printf("%s\n", program.Text().c_str());
            std::fflush(stdout);
        }
        std::string difference = DifferentialRun(program.Text());
        if (difference.empty())
            continue;
        ++nFailed;
        // A run that did not end is not reduced: every try could take the
        // whole time limit.
        const std::string reduced =
            difference.find(g_szDidNotEnd) != std::string::npos ? program.Text() : Reduce(program, difference);
        ADD_FAILURE() << "seed " << program.nSeed << ": " << difference << "\n" << reduced;
    }
    std::printf("differential: %u programs from seed %u\n", nCount, nSeed);
}

} // namespace
