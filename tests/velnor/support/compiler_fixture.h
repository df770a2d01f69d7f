// Fixtures for compiling single script functions: the listing of one
// function's code, and running a compiled function against the
// interpreter's result for the same arguments.
#pragma once

#include "../snippet_fixture.h"
#include "support/k2_assembler.h"
#include "velnor/compiler/vn_compiler.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_thread_object.h"

#include <cstring>
#include <string>
#include <vector>

namespace VelnorTest {

class CompilerFixture : public SnippetFixture
{
protected:
    void SetUp() override
    {
        SnippetFixture::SetUp();
        m_bGlobal = true;
    }
    // Defines the text's functions and compiles the one of the name; the
    // listing of its code, or "declined" / the message when it fails.
    std::string Compile(const wchar_t *pwszText, const wchar_t *pwszName, bool *pbCompiled = nullptr)
    {
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        if (pFunction == nullptr)
            return "no function";
        NXSKovara2::ExecutableModuleMaker maker;
        VNCompiler compiler(m_pContext, &maker);
        KSystem::KParserErrorLogger errors;
        bool bCompiled = compiler.CompileFunction(nullptr, pFunction->GetPrototypeAt(0), &errors);
        Free(pMember);
        if (pbCompiled != nullptr)
            *pbCompiled = bCompiled;
        if (!bCompiled)
        {
            EXPECT_FALSE(m_pContext->HasException());
            if (errors.GetErrorCount() == 0)
                return "declined";
            return Narrow(Text(errors.GetErrorAt(0)->strMessage));
        }
        EXPECT_EQ(0u, errors.GetErrorCount());
        std::vector<uint8_t> code(maker.GetPosition());
        maker.GetCodeStream().ReadAt(0, code.data(), (uint32_t)code.size());
        m_nMarks = maker.GetSourceMarkCount();
        m_code = code;
        return qvxxs_test::ListCode(code.data(), (uint32_t)code.size());
    }
    static std::string Narrow(const std::wstring &text)
    {
        std::string out;
        for (wchar_t c : text)
        {
            if (c < 0x80)
            {
                out += (char)c;
            }
            else
            {
                char buffer[8];
                snprintf(buffer, sizeof(buffer), "\\u%04x", (unsigned)c);
                out += buffer;
            }
        }
        return out;
    }
    // The bytes of a hand-written listing.
    static std::vector<uint8_t> Assemble(const std::string &text)
    {
        std::string strError;
        std::vector<uint8_t> code = qvxxs_test::AssembleCode(text, &strError);
        EXPECT_EQ("", strError);
        return code;
    }
    // The epilogue of a function whose only record is "this" (value at
    // bp-32, owned at bp-8), returning acc.
    static std::string ThisEpilogue(int nLabel)
    {
        std::string label = "released" + std::to_string(nLabel);
        return "push acc\n"
               "load.64 acc,[bp-8]\n"
               "move r16,acc\n"
               "cmp.eq r16,#zero\n"
               "cjump r16," +
               label +
               "\n"
               "store.64 [bp-8],#zero\n"
               "push acc\n"
               ".native __nvn_release_ref\n"
               "add.sp 8\n" +
               label +
               ":\n"
               "load.64 yp,[yp]\n"
               "pop acc\n"
               "move sp,bp\n"
               "pop bp,2\n"
               "ret\n";
    }
    static const char *ThisBinding()
    {
        return "push bp,2\n"
               "move bp,sp\n";
    }
    static const char *ThisRecord()
    {
        return "store.64 [bp-32],tp\n"
               "store.64 [bp-8],#zero\n"
               "store.64 [bp-24],yp\n"
               "store.64 [bp-16],#one\n"
               "add yp,bp,-24\n";
    }

    uint32_t m_nMarks = 0;
    std::vector<uint8_t> m_code;
};

// Compiled functions run on a machine thread of the context, through the
// bridge natives, against the interpreter's result for the same arguments.
class CompiledRunFixture : public CompilerFixture
{
protected:
    void SetUp() override
    {
        CompilerFixture::SetUp();
        m_pVM = new NXSKovara2::StandardVM();
        m_pThread = new NXSKovara2::ThreadObject();
        ASSERT_EQ(0, m_pThread->InitializeThread(m_pVM));
        m_pThread->SetUserWord(reinterpret_cast<uintptr_t>(m_pContext));
    }
    void TearDown() override
    {
        delete m_pVM;
        for (NXSKovara2::ExecutableModuleMaker *pMaker : m_makers)
            delete pMaker;
        CompilerFixture::TearDown();
    }
    // Defines the text, compiles the function of the name into a module of
    // its own and runs it with the arguments (borrowed); the result
    // (counted) or null, with the exception text in *pstrError.
    VNObject *RunCompiled(const wchar_t *pwszText, const wchar_t *pwszName, std::vector<VNObject *> arguments)
    {
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        if (pFunction == nullptr)
            return nullptr;
        NXSKovara2::ExecutableModuleMaker *pMaker = new NXSKovara2::ExecutableModuleMaker();
        m_makers.push_back(pMaker);
        pMaker->InitializeHeader();
        pMaker->BeginFunction(pwszName);
        VNCompiler compiler(m_pContext, pMaker);
        KSystem::KParserErrorLogger errors;
        bool bCompiled = compiler.CompileFunction(nullptr, pFunction->GetPrototypeAt(0), &errors);
        Free(pMember);
        EXPECT_TRUE(bCompiled) << Narrow(pwszText);
        if (!bCompiled)
            return nullptr;
        pMaker->EndFunction();
        EXPECT_EQ(0, pMaker->Finish());
        const int nIndex = m_pVM->AttachModule(pMaker);
        EXPECT_GE(nIndex, 0);
        std::vector<uint64_t> slots;
        for (VNObject *pArgument : arguments)
            slots.push_back(reinterpret_cast<uintptr_t>(pArgument));
        m_pThread->m_registers[NXSKovara2Processor::registerTP] = 0;
        const wchar_t *pwszText2 = m_pThread->CallFunction(0, 0x01000000u | static_cast<uint32_t>(nIndex), slots.data(),
                                                           static_cast<int>(slots.size()));
        EXPECT_EQ(nullptr, pwszText2) << Narrow(pwszText);
        return reinterpret_cast<VNObject *>(
            static_cast<uintptr_t>(static_cast<uint32_t>(m_pThread->m_registers[NXSKovara2Processor::registerAcc])));
    }

    NXSKovara2::StandardVM *m_pVM = nullptr;
    NXSKovara2::ThreadObject *m_pThread = nullptr;
    std::vector<NXSKovara2::ExecutableModuleMaker *> m_makers;

    // One function run compiled and interpreted: the text defines it, the
    // arguments are script expressions evaluated by the interpreter, and
    // the expected text (null: not checked) is the result's.
    struct DifferentialCase
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        std::vector<const wchar_t *> arguments;
        const wchar_t *pwszResult;
    };
    // Results equal (numbers bit for bit, the same class) and pending
    // messages equal.
    void ExpectSameAsInterpreted(const DifferentialCase &row)
    {
        std::vector<VNObject *> arguments;
        for (const wchar_t *pwszArgument : row.arguments)
            arguments.push_back(Eval(pwszArgument));
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, arguments);
        std::wstring strCompiledError = TakePending();
        if (row.pwszResult != nullptr)
            EXPECT_EQ(row.pwszResult, TextOf(pResult)) << Narrow(row.pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, row.pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        VNObject *pInterpreted =
            pFunction == nullptr ? nullptr
                                 : m_pContext->CallPrototype(pFunction->GetPrototypeAt(0), nullptr, arguments.data(),
                                                             static_cast<uint32_t>(arguments.size()), 0);
        EXPECT_EQ(TextOf(pInterpreted), TextOf(pResult)) << Narrow(row.pwszText);
        if (pInterpreted != nullptr && pResult != nullptr)
            EXPECT_EQ(std::wstring(pInterpreted->GetScriptClassName()), std::wstring(pResult->GetScriptClassName()))
                << Narrow(row.pwszText);
        double rCompiled = 0, rInterpreted = 0;
        if (pResult != nullptr && pInterpreted != nullptr && pResult->AsNumber(rCompiled) &&
            pInterpreted->AsNumber(rInterpreted))
            EXPECT_EQ(0, memcmp(&rCompiled, &rInterpreted, 8)) << Narrow(row.pwszText);
        EXPECT_EQ(TakePending(), strCompiledError) << Narrow(row.pwszText);
        Free(pInterpreted);
        Free(pMember);
        Free(pResult);
        for (VNObject *p : arguments)
            Free(p);
    }
};

} // namespace VelnorTest
