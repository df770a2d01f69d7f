// The Velnor source parser: mutants of seed scripts that use every token
// kind and directive are parsed into code trees on a fresh machine and
// context each, the tree walked by a code stream, its expressions
// evaluated and the tree deleted.
#include "fuzz_harness.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cstring>

namespace {

using namespace Velnor;

// This is material for the parser, not a program meant to work. Read expects the unchanged seed to
// give both a tree and at least one error message, so tidying the script until it parses without
// complaint would fail the run.
const char kScript[] = "// a line comment\n"
                       "/* a block\n   comment */\n"
                       "#define LIMIT 10\n"
                       "#if LIMIT\n"
                       "class Point extends Base { int x = 0x1F; double y = 1.5e3; }\n"
                       "#elif 0\n"
                       "skipped\n"
                       "#else\n"
                       "also skipped\n"
                       "#endif\n"
                       "function f(a, b) { return a >> b >>= 017 -> x .* y :: z; }\n"
                       "var s = \"text \\\"q\\\" \\n\", c = 'AB';\n"
                       "for (i = 0; i < LIMIT; i++) { if (i == 3) break; else continue; }\n"
                       "try { throw new Exception(\"e\"); } catch (e) { } finally { }\n"
                       "switch (x) { case 1: default: }\n"
                       "#define LONG \\\n  \"x\"\n"
                       "#importlib anything\n"
                       "#import \"missing file.vn\", utf-8\n"
                       "#pragma unknown\n"
                       "a = [1, 2, {k: v}] ; x\ny\n"
                       "r = 1 + 2 * (3 - h.f(4, [5, {k: 6, (q): 7}]))[0] ? a : b, new Object(), (int) 2.5;\n"
                       "x++ && y || !z; -a.b[\"c\"]; ~0 instanceof Integer; new int[3]; s += \"t\";\n";

// Closers without openers, openers never closed, conditional directives with no #if before them,
// and a string that runs into the end of the text. It is held to the same check as the script:
// some tree and some message.
const char kBrackets[] = "((([{}]))) ) ] } ( [ {\n#endif\n#else\n#elif 1\n\"open";

class VelnorSourceReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "velnor source"; }
    uint32_t SeedNumber() const override { return 0x7E1C; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("script", Fuzz::Bytes(kScript, kScript + std::strlen(kScript))));
        seeds.push_back(Fuzz::MakeSeed("brackets", Fuzz::Bytes(kBrackets, kBrackets + std::strlen(kBrackets))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        VNClass *pClass = new VNClassClass();
        // This array and aIndexes are read in parallel, entry i of one with entry i of the other.
        // A class added here needs its index at the same place below and a higher bound in the
        // loop, which is a plain 5.
        VNClass *aClasses[] = {pClass, new VNClass(pClass, L"Exception"), new VNStringClass(pClass),
                               new VNNumberClass(pClass, L"Number"),
                               new VNIntegerClass(pClass, L"Integer", VNInteger::kindInt64)};
        const int aIndexes[] = {VNContext::classClass, VNContext::classException, VNContext::classString,
                                VNContext::classNumber, VNContext::classInteger};
        for (int i = 0; i < 5; i++) {
            aClasses[i]->SetDefined(true);
            pMachine->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(aIndexes[i]), aClasses[i]);
            pMachine->RegisterClass(aClasses[i], true);
        }
        {
            // The inner block ends the context's life before the machine is released below it.
            VNContext context(pMachine);
            // Set before the parse, as the seed has lines such as "x" and "y" that end without a
            // semicolon.
            context.ChangeModeFlags(VNContext::modeAutoSemicolon, 0);
            // Gives the later evaluation a local scope to work in; PopFrame at the end of the
            // block matches it.
            context.PushFrame(nullptr, context.NewLocalScope(), 0, true, nullptr);
            // One unit per byte, so that mutants keep the seed's structure.
            std::wstring text(input.begin(), input.end());
            KSystem::KParserErrorLogger errors;
            VNScript *pScript = new VNScript();
            pScript->SetDebugMode(true);
            pScript->ParseBuffer(&context, text.data(), (uint32_t)text.size(), &errors);
            VNCodeStream stream(pScript);
            // The first walk only skips statements. The step limit bounds it even if the cursor
            // keeps moving on a huge tree.
            for (uint32_t nSteps = 0; !stream.AtEnd() && nSteps < 100000; nSteps++) {
                uint32_t nBefore = stream.GetCursor();
                stream.SkipStatement();
                // Using <= catches a cursor that moved back as well as one that stood still. The
                // break keeps a stuck stream from reporting the same failure on each remaining
                // step.
                if (stream.GetCursor() <= nBefore) {
                    check.Fail(Fuzz::kindResult, "a skip without progress");
                    break;
                }
            }
            if (check.Intact())
                check.Expect(pScript->GetChildCount() != 0 && errors.GetErrorCount() != 0,
                             "a seed gave no tree or no messages");
            // Each statement's leading expression is evaluated as well.
            VNCodeStream expressions(pScript);
            // A second stream starts again from the top of the tree, as the first has been run
            // towards its end.
            for (uint32_t nSteps = 0; !expressions.AtEnd() && nSteps < 100000; nSteps++) {
                uint32_t nBefore = expressions.GetCursor();
                // The result is released at once, since only the evaluation itself is being tried.
                // Exceptions are expected from mutants and are cleared so that the next expression
                // starts with none pending.
                context.ReleaseObject(context.Evaluate(expressions, 0));
                context.ClearException();
                // Unlike in the first walk, standing still is no failure here, because the cursor
                // may be at something that is not an expression. Take steps over it so that the
                // loop can go on.
                if (expressions.GetCursor() == nBefore)
                    expressions.Take();
            }
            // Both walks are over by now; the tree must outlive them because the streams read from
            // it.
            delete pScript;
            context.ClearException();
            context.PopFrame();
        }
        VNObject::Release(pMachine);
    }
};

Fuzz::Registration<VelnorSourceReader> s_velnorSource;

} // namespace
