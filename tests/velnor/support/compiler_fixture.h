// Fixtures for compiling single script functions: the listing of one
// function's code, and running a compiled function against the
// interpreter's result for the same arguments.
#pragma once

#include "../snippet_fixture.h"
#include "support/compiled_module_driver.h"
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

// Compiled functions run through the context's CallPrototype on its machine
// thread, through the bridge natives, against the interpreter's result for
// the same arguments.
class CompiledRunFixture : public CompilerFixture
{
protected:
    void TearDown() override
    {
        // The context's machine thread leaves the execution VM with it.
        delete m_pContext;
        m_pContext = nullptr;
        m_driver.Close();
        CompilerFixture::TearDown();
    }
    // Defines the text and compiles the function of the name into a module
    // of its own; its first prototype with the entry address set, or null.
    VNFunctionPrototype *CompileInto(const wchar_t *pwszText, const wchar_t *pwszName, uint32_t nOptions = 1)
    {
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        if (pFunction == nullptr)
        {
            Free(pMember);
            return nullptr;
        }
        // The machine's namespace keeps the function and its prototypes.
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        Free(pMember);
        KSystem::KParserErrorLogger errors;
        const bool bCompiled = m_driver.Compile(m_pContext, nullptr, pPrototype, pwszName, nOptions, &errors);
        EXPECT_TRUE(bCompiled) << Narrow(pwszText);
        return bCompiled ? pPrototype : nullptr;
    }
    // Defines the text, compiles the function of the name into a module of
    // its own and runs it through CallPrototype with the arguments
    // (borrowed); the result (counted) or null, the exception left pending.
    // The prototype loses its entry address afterwards, so that it runs
    // interpreted when called again.
    VNObject *RunCompiled(const wchar_t *pwszText, const wchar_t *pwszName, std::vector<VNObject *> arguments)
    {
        VNFunctionPrototype *pPrototype = CompileInto(pwszText, pwszName);
        if (pPrototype == nullptr)
            return nullptr;
        VNObject *pResult = m_pContext->CallPrototype(pPrototype, nullptr, arguments.data(),
                                                      static_cast<uint32_t>(arguments.size()), 0);
        pPrototype->m_nEntryAddress = ~0ull;
        return pResult;
    }

    CompiledModuleDriver m_driver;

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
        ExpectSameAsInterpreted(row.pwszText, row.pwszName, arguments, row.pwszResult);
    }
    // The same with arguments made by the caller (released here).
    void ExpectSameAsInterpreted(const wchar_t *pwszText, const wchar_t *pwszName, std::vector<VNObject *> arguments,
                                 const wchar_t *pwszExpected)
    {
        const DifferentialCase row = {pwszText, pwszName, {}, pwszExpected};
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, arguments);
        std::wstring strCompiledError = TakePending();
        if (row.pwszResult != nullptr)
        {
            EXPECT_EQ(row.pwszResult, TextOf(pResult)) << Narrow(row.pwszText);
        }
        VNObject *pMember = m_pMachine->GetMember(m_pContext, row.pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        VNObject *pInterpreted =
            pFunction == nullptr ? nullptr
                                 : m_pContext->CallPrototype(pFunction->GetPrototypeAt(0), nullptr, arguments.data(),
                                                             static_cast<uint32_t>(arguments.size()), 0);
        EXPECT_EQ(TextOf(pInterpreted), TextOf(pResult)) << Narrow(row.pwszText);
        if (pInterpreted != nullptr && pResult != nullptr)
        {
            EXPECT_EQ(std::wstring(pInterpreted->GetScriptClassName()), std::wstring(pResult->GetScriptClassName()))
                << Narrow(row.pwszText);
        }
        double rCompiled = 0, rInterpreted = 0;
        if (pResult != nullptr && pInterpreted != nullptr && pResult->AsNumber(rCompiled) &&
            pInterpreted->AsNumber(rInterpreted))
        {
            EXPECT_EQ(0, memcmp(&rCompiled, &rInterpreted, 8)) << Narrow(row.pwszText);
        }
        EXPECT_EQ(TakePending(), strCompiledError) << Narrow(row.pwszText);
        Free(pInterpreted);
        Free(pMember);
        Free(pResult);
        for (VNObject *p : arguments)
            Free(p);
    }
};

} // namespace VelnorTest
