// Random programs of classes and functions that call each other, with
// bounded loops, if chains, switch blocks, break and continue, run three
// ways on fresh machines: interpreted, after CompileClasses (0, 0) and after
// CompileClasses (0, 1).  Each program's entry gives the same result, the
// same pending message and gives back every reference to the object it was
// handed, and on the compiling legs every function and method of the
// program runs compiled.
//
// 1,000 programs from a fixed seed, loaded a hundred to a machine;
// VELNOR_PROGRAM_COUNT raises the count for a longer run,
// VELNOR_PROGRAM_SEED changes the master seed and VELNOR_PROGRAM_ONLY runs
// the one program of a seed printed with a failure.
#include "support/program_generator.h"
#include "support/script_machine.h"
#include "velnor_fixture.h"

#include <cstdlib>

namespace VelnorTest {
namespace {

// UTF-8, for the failure messages.
std::string Narrow(const std::wstring &str)
{
    std::string out;
    for (wchar_t c : str)
    {
        const uint32_t n = (uint16_t)c;
        if (n < 0x80)
            out += (char)n;
        else if (n < 0x800)
            out += {(char)(0xC0 | n >> 6), (char)(0x80 | (n & 0x3F))};
        else
            out += {(char)(0xE0 | n >> 12), (char)(0x80 | (n >> 6 & 0x3F)), (char)(0x80 | (n & 0x3F))};
    }
    return out;
}

// What one run of a program's entry gave.
struct Outcome
{
    std::wstring strResult;
    std::wstring strPending;
    // The reference count of the object handed to the entry, after the run
    // minus before.
    int32_t nReferencesLeft = 0;
    bool operator==(const Outcome &other) const
    {
        return strResult == other.strResult && strPending == other.strPending &&
               nReferencesLeft == other.nReferencesLeft;
    }
};

std::string Describe(const Outcome &outcome)
{
    return "result " + Narrow(outcome.strResult) + ", pending \"" + Narrow(outcome.strPending) +
           "\", references left " + std::to_string(outcome.nReferencesLeft);
}

// Loads the programs into a new machine of the leg, compiles them on the
// compiling legs and runs each entry once; the outcomes in program order.
std::vector<Outcome> RunPrograms(RunLeg leg, const std::vector<GeneratedProgram> &programs)
{
    ScriptMachine machine(leg);
    Velnor::VNContext *pContext = machine.GetContext();
    for (const GeneratedProgram &program : programs)
        EXPECT_TRUE(machine.Define(program.strText)) << LegName(leg) << ", seed " << program.nSeed << "\n"
                                                     << Narrow(program.strText);
    KSystem::KParserErrorLogger errors;
    EXPECT_EQ(0, machine.Compile(&errors)) << LegName(leg);
    EXPECT_EQ(0u, errors.GetErrorCount())
        << LegName(leg) << ": " << (errors.GetErrorCount() != 0 ? Narrow(Text(errors.GetErrorAt(0)->strMessage)) : "");
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < programs.size(); ++i)
    {
        const GeneratedProgram &program = programs[i];
        if (leg != RunLeg::interpreted)
        {
            EXPECT_EQ("", machine.Uncompiled(program.functions))
                << LegName(leg) << ", seed " << program.nSeed << ": stayed interpreted\n"
                << Narrow(program.strText);
        }
        static const int64_t aArguments[][2] = {{3, -2}, {0, 5}, {-7, 1}, {11, 4}};
        Velnor::VNObject *apArguments[3] = {
            pContext->NewInteger(aArguments[program.nSeed % 4][0], Velnor::VNInteger::kindInt64),
            pContext->NewInteger(aArguments[program.nSeed % 4][1], Velnor::VNInteger::kindInt64),
            pContext->EvaluateText(L"[1, 2]", nullptr)};
        const int32_t nBefore = apArguments[2]->GetReferenceCount();
        Outcome outcome;
        Velnor::VNFunctionObject *pEntry = machine.FindFunction(program.strEntry);
        if (pEntry != nullptr)
        {
            Velnor::VNObject *pResult = pContext->CallPrototype(pEntry->GetPrototypeAt(0), nullptr, apArguments, 3, 0);
            outcome.strResult = TextOf(pResult != nullptr ? pResult->Dereference() : nullptr);
            Velnor::VNObject *pException = pContext->GetException();
            outcome.strPending = pException != nullptr ? TextOf(pException) : std::wstring();
            pContext->ClearException();
            pContext->ReleaseObject(pResult);
            pContext->ReleaseObject(pEntry);
        }
        else
            outcome.strResult = L"<no entry>";
        outcome.nReferencesLeft = apArguments[2]->GetReferenceCount() - nBefore;
        for (Velnor::VNObject *pArgument : apArguments)
            pContext->ReleaseObject(pArgument);
        outcomes.push_back(outcome);
    }
    return outcomes;
}

// Runs the programs three ways; the number of programs whose outcomes
// differ.
uint32_t CompareThreeWays(const std::vector<GeneratedProgram> &programs, uint64_t nMasterSeed)
{
    const std::vector<Outcome> interpreted = RunPrograms(RunLeg::interpreted, programs);
    const std::vector<Outcome> compiled = RunPrograms(RunLeg::compiled, programs);
    const std::vector<Outcome> native = RunPrograms(RunLeg::native, programs);
    uint32_t nFailures = 0;
    for (size_t i = 0; i < programs.size() && i < interpreted.size() && i < compiled.size() && i < native.size(); ++i)
    {
        const GeneratedProgram &program = programs[i];
        EXPECT_EQ(0, interpreted[i].nReferencesLeft) << "seed " << program.nSeed;
        if (interpreted[i] == compiled[i] && interpreted[i] == native[i])
            continue;
        ADD_FAILURE() << "master seed 0x" << std::hex << nMasterSeed << std::dec << ", program seed " << program.nSeed
                      << "\n  interpreted: " << Describe(interpreted[i]) << "\n  compiled: " << Describe(compiled[i])
                      << "\n  native: " << Describe(native[i]) << "\n"
                      << Narrow(program.strText);
        ++nFailures;
    }
    return nFailures;
}

TEST(CompiledProgramTest, RandomProgramsRunAlikeInterpretedCompiledAndNative)
{
    const uint64_t nMasterSeed = EnvironmentNumber("VELNOR_PROGRAM_SEED", 0x144C0DEull);
    const uint64_t nOnly = EnvironmentNumber("VELNOR_PROGRAM_ONLY", 0);
    if (nOnly != 0)
    {
        CompareThreeWays({ProgramGenerator::Generate(nOnly, 0)}, nMasterSeed);
        return;
    }
    const uint32_t nCount = static_cast<uint32_t>(EnvironmentNumber("VELNOR_PROGRAM_COUNT", 1000));
    const uint32_t nBatch = 100;
    uint32_t nFailures = 0;
    for (uint32_t nFirst = 0; nFirst < nCount && nFailures < 10; nFirst += nBatch)
    {
        std::vector<GeneratedProgram> programs;
        for (uint32_t i = nFirst; i < nCount && i < nFirst + nBatch; ++i)
            programs.push_back(ProgramGenerator::Generate(ProgramGenerator::SeedOf(nMasterSeed, i), i));
        nFailures += CompareThreeWays(programs, nMasterSeed);
        if (HasFatalFailure())
            break;
    }
}

// Why numbers_mixed stays out of the corpus's compiled runs: a double
// variable given an integer keeps the integer in the interpreter, which
// then divides as integers, while compiled code holds 2.0.  Should the two
// come to agree, this test fails and the program can go back in.
TEST(CompiledProgramTest, ADoubleGivenAnIntegerDividesAsAnIntegerOnlyInterpreted)
{
    std::wstring astrResults[2];
    for (RunLeg leg : {RunLeg::interpreted, RunLeg::compiled})
    {
        ScriptMachine machine(leg);
        ASSERT_TRUE(machine.Define(L"function q() { int i = 7; double d = 2; return i / d; }"));
        KSystem::KParserErrorLogger errors;
        EXPECT_EQ(0, machine.Compile(&errors));
        if (leg == RunLeg::compiled)
        {
            EXPECT_EQ("", machine.Uncompiled({L"q"}));
        }
        Velnor::VNFunctionObject *pFunction = machine.FindFunction(L"q");
        ASSERT_NE(nullptr, pFunction);
        Velnor::VNContext *pContext = machine.GetContext();
        Velnor::VNObject *pResult = pContext->CallPrototype(pFunction->GetPrototypeAt(0), nullptr, nullptr, 0, 0);
        astrResults[leg == RunLeg::compiled] = TextOf(pResult);
        pContext->ReleaseObject(pResult);
        pContext->ReleaseObject(pFunction);
    }
    EXPECT_EQ(L"3", astrResults[0]);
    EXPECT_EQ(L"3.5", astrResults[1]);
}

} // namespace
} // namespace VelnorTest
