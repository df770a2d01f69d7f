// The random program generator of the compiled-program differential.
//
// A program of prefix P ("g12_"):
//   long Pf0(long a, long b, o) { ... }
//   class PA { long m; var k; PA(long x, ko) { m = x; k = ko; } long f(long a, long b) { ... } }
//   class PB extends PA { PB(long x, ko) { super(x + 1, ko); } long f(long a, long b) { ... } }
//   long Pf1(long a, long b, o) { ... }  ...  long Pmain(long a, long b, o) { ... }
// Each body works on long variables a, b, c and s (methods also read m)
// and returns a sum of them.  A body calls only what was defined before it:
// the methods call f0 (B.f also super.f), f1 and later functions call the
// functions before them and the classes' f, the entry calls everything.
#include "program_generator.h"

namespace VelnorTest {

namespace {

class Random
{
public:
    explicit Random(uint64_t nSeed) : m_nState(nSeed ^ 0x2545F4914F6CDD1Dull) {}
    uint32_t Below(uint32_t n)
    {
        // xorshift64*: cheap, and independent of the expression generator's.
        m_nState ^= m_nState >> 12;
        m_nState ^= m_nState << 25;
        m_nState ^= m_nState >> 27;
        return n == 0 ? 0 : (uint32_t)((m_nState * 0x2545F4914F6CDD1Dull >> 32) % n);
    }
    bool OneIn(uint32_t n) { return Below(n) == 0; }

private:
    uint64_t m_nState;
};

// What a body may call.
struct Callees
{
    // Global functions defined before the body.
    std::vector<std::wstring> functions;
    // The classes' f through objects made in the body.
    bool bMethods = false;
    // super.f (in the derived class's f).
    bool bSuper = false;
    // The object the body passes on: o, or the member k in methods.
    std::wstring strObject = L"o";
};

class Builder
{
public:
    Builder(uint64_t nSeed, uint32_t nIndex) : m_random(nSeed), m_strPrefix(L"g" + std::to_wstring(nIndex) + L"_") {}

    GeneratedProgram Build(uint64_t nSeed)
    {
        GeneratedProgram program;
        program.nSeed = nSeed;
        const std::wstring strA = m_strPrefix + L"A", strB = m_strPrefix + L"B";
        const uint32_t nFunctions = 2 + m_random.Below(3);
        // One program in three divides by zero in one function (when its
        // condition holds): in the entry, or in a function it may call, so
        // that the exception leaves compiled callers too.  The message must
        // be the same three ways.
        const uint32_t nFaulty = m_random.OneIn(3) ? m_random.Below(nFunctions + 2) : ~0u;
        Callees callees;
        std::wstring text;
        for (uint32_t i = 0; i < nFunctions; ++i)
        {
            const std::wstring strName = m_strPrefix + L"f" + std::to_wstring(i);
            m_bFault = nFaulty == i || (nFaulty == nFunctions + 1 && i == nFunctions - 1);
            text += L"long " + strName + L"(long a, long b, o) " + Body(callees, false, L"c = a - b", 2) + L"\n";
            program.functions.push_back(strName);
            callees.functions.push_back(strName);
            if (i == 0)
            {
                // The classes after f0, their methods calling f0.
                Callees methods;
                methods.functions = callees.functions;
                methods.strObject = L"k";
                m_bMember = true;
                text += L"class " + strA + L" { long m; var k; " + strA +
                        L"(long x, ko) { m = x; k = ko; } long f(long a, long b) " +
                        Body(methods, false, L"c = a - b + m", 1) + L"}\n";
                methods.bSuper = true;
                text += L"class " + strB + L" extends " + strA + L" { " + strB +
                        L"(long x, ko) { super(x + 1, ko); } long f(long a, long b) " +
                        Body(methods, false, L"c = b - a - m", 1) + L"}\n";
                m_bMember = false;
                for (const std::wstring &strClass : {strA, strB})
                {
                    program.functions.push_back(strClass + L".<init>");
                    program.functions.push_back(strClass + L".f");
                }
                callees.bMethods = true;
            }
        }
        m_bFault = nFaulty == nFunctions;
        program.strEntry = m_strPrefix + L"main";
        text += L"long " + program.strEntry + L"(long a, long b, o) " + Body(callees, true, L"c = a * b", 4) + L"\n";
        program.functions.push_back(program.strEntry);
        program.strText = text;
        return program;
    }

private:
    // A function body: c and s declared, statements, and the sum returned.
    std::wstring Body(const Callees &callees, bool bEntry, const wchar_t *pwszStart, uint32_t nCalls)
    {
        m_pCallees = &callees;
        m_bEntry = bEntry;
        m_nCallBudget = nCalls;
        m_nStatements = 0;
        m_nLoops = 0;
        m_counters.clear();
        m_breakable.clear();
        std::wstring text = L"{ long " + std::wstring(pwszStart) + L"; long s = 0; ";
        const uint32_t n = 2 + m_random.Below(4);
        for (uint32_t i = 0; i < n; ++i)
            text += Statement(3);
        return text + L"return s * 5 + c - a; } ";
    }

    std::wstring Name()
    {
        // a, b, c, s, the member m in methods, the counters of the
        // enclosing loops.
        const uint32_t nFixed = m_bMember ? 5 : 4;
        const uint32_t k = m_random.Below(nFixed + (uint32_t)m_counters.size());
        static const wchar_t *const names[] = {L"a", L"b", L"c", L"s", L"m"};
        return k < nFixed ? names[k] : m_counters[k - nFixed];
    }
    std::wstring Term(int nDepth)
    {
        if (nDepth <= 0 || m_random.OneIn(3))
        {
            if (m_random.OneIn(3))
                return std::to_wstring((int)m_random.Below(19) - 6);
            return Name();
        }
        switch (m_random.Below(8))
        {
        case 0:
            return L"(" + Term(nDepth - 1) + L" >> " + std::to_wstring(m_random.Below(4)) + L")";
        case 1:
            return L"(" + Term(nDepth - 1) + L" % 9)";
        case 2:
            return L"(" + Term(nDepth - 1) + L" * " + Term(nDepth - 1) + L")";
        default: {
            static const wchar_t *const operators[] = {L" + ", L" - ", L" & ", L" | ", L" ^ "};
            return L"(" + Term(nDepth - 1) + operators[m_random.Below(5)] + Term(nDepth - 1) + L")";
        }
        }
    }
    std::wstring Test()
    {
        static const wchar_t *const comparisons[] = {L" < ", L" > ", L" <= ", L" >= ", L" == ", L" != "};
        std::wstring text = Term(1) + comparisons[m_random.Below(6)] + Term(1);
        if (m_random.OneIn(5))
            return L"(" + text + (m_random.OneIn(2) ? L") || (" : L") && (") + Test() + L")";
        return text;
    }
    // An assignment to a, b, c or s.
    std::wstring Assign()
    {
        static const wchar_t *const targets[] = {L"s", L"c", L"a", L"b"};
        static const wchar_t *const forms[] = {L" += ", L" = ", L" -= ", L" |= ", L" ^= "};
        return std::wstring(targets[m_random.Below(4)]) + forms[m_random.Below(5)] + Term(2) + L"; ";
    }
    bool MayCall() const
    {
        if (m_nCallBudget == 0)
            return false;
        const size_t nLoops = m_counters.size();
        return nLoops == 0 || (m_bEntry && nLoops == 1);
    }
    std::wstring Arguments() { return Term(1) + L", " + Term(1); }
    // A call statement, or an assignment when the body may call nothing.
    std::wstring Call()
    {
        const Callees &callees = *m_pCallees;
        std::vector<int> forms;
        if (!callees.functions.empty())
            forms.insert(forms.end(), {0, 0, 1});
        if (callees.bMethods)
            forms.insert(forms.end(), {2, 2, 3});
        if (callees.bSuper)
            forms.push_back(4);
        if (forms.empty() || !MayCall())
            return Assign();
        --m_nCallBudget;
        const std::wstring strA = m_strPrefix + L"A", strB = m_strPrefix + L"B";
        const std::wstring strObject = callees.strObject;
        const std::wstring strTemp = std::to_wstring(m_nLoops++);
        switch (forms[m_random.Below((uint32_t)forms.size())])
        {
        case 0: {
            const std::wstring &strName = callees.functions[m_random.Below((uint32_t)callees.functions.size())];
            return L"s += " + strName + L"(" + Arguments() + L", " + strObject + L") % 1000; ";
        }
        case 1: {
            // Through a function value (of a typed variable: the compiler
            // calls no untyped value).
            const std::wstring &strName = callees.functions[m_random.Below((uint32_t)callees.functions.size())];
            return L"Function v" + strTemp + L" = " + strName + L"; long r" + strTemp + L" = v" + strTemp + L"(" +
                   Arguments() + L", " + strObject + L"); c ^= r" + strTemp + L"; ";
        }
        case 2: {
            // Virtual: a variable of the base class holding either class.
            std::wstring text =
                strA + L" x" + strTemp + L" = new " + strA + L"(" + Term(1) + L", " + strObject + L"); ";
            text +=
                L"if (" + Test() + L") x" + strTemp + L" = new " + strB + L"(" + Term(1) + L", " + strObject + L"); ";
            return text + L"s += x" + strTemp + L".f(" + Arguments() + L"); ";
        }
        case 3: {
            // Through a variable of the object's own class.
            const std::wstring &strClass = m_random.OneIn(2) ? strA : strB;
            return strClass + L" y" + strTemp + L" = new " + strClass + L"(" + Term(1) + L", " + strObject +
                   L"); s -= y" + strTemp + L".f(" + Arguments() + L"); ";
        }
        default:
            return L"s += super.f(" + Arguments() + L"); ";
        }
    }
    std::wstring Jump()
    {
        const bool bLoop = !m_breakable.empty() && m_breakable.back();
        const wchar_t *pwszJump = bLoop && m_random.OneIn(2) ? L"continue; " : L"break; ";
        if (m_random.OneIn(4))
            return pwszJump;
        return L"if (" + Test() + L") " + pwszJump;
    }
    std::wstring Statements(int nDepth)
    {
        std::wstring text;
        for (uint32_t n = 1 + m_random.Below(3); n != 0; --n)
            text += Statement(nDepth);
        return text;
    }
    // A brace opens a block only after if, else, for or a label: at the
    // start of a statement the interpreter reads a map.
    std::wstring Block(int nDepth) { return L"{ " + Statements(nDepth) + L"} "; }
    std::wstring Loop(int nDepth)
    {
        const std::wstring strCounter = L"i" + std::to_wstring(m_nLoops++);
        const std::wstring strBound = std::to_wstring(1 + m_random.Below(3));
        std::wstring text;
        m_breakable.push_back(true);
        const uint32_t nForm = m_random.Below(3);
        if (nForm == 0)
        {
            // The counter is written by the loop alone.
            text =
                L"for (long " + strCounter + L" = 0; " + strCounter + L" < " + strBound + L"; ++" + strCounter + L") ";
            m_counters.push_back(strCounter);
            text += m_random.OneIn(4) ? Assign() : Block(nDepth - 1);
        }
        else
        {
            // while and do step their counter first, so that continue
            // cannot skip it.
            text = L"long " + strCounter + L" = 0; " +
                   (nForm == 1 ? L"while (" + strCounter + L" < " + strBound + L") " : L"do ") + L"{ " + strCounter +
                   L" += 1; ";
            m_counters.push_back(strCounter);
            text += Statements(nDepth - 1) + L"} ";
            if (nForm == 2)
                text += L"while (" + strCounter + L" < " + strBound + L"); ";
        }
        m_counters.pop_back();
        m_breakable.pop_back();
        return text;
    }
    std::wstring IfChain(int nDepth)
    {
        std::wstring text = L"if (" + Test() + L") " + Block(nDepth - 1);
        for (uint32_t n = m_random.Below(3); n != 0; --n)
            text += L"else if (" + Test() + L") " + Block(nDepth - 1);
        if (m_random.OneIn(2))
            text += L"else " + Block(nDepth - 1);
        return text;
    }
    std::wstring Switch(int nDepth)
    {
        std::wstring text = L"switch (" + Term(1) + L" % 5) { ";
        m_breakable.push_back(false);
        // Distinct labels from -4 to 4, a default now and then.
        const uint32_t nCases = 1 + m_random.Below(4);
        int nLabel = -4 + (int)m_random.Below(3);
        const uint32_t nDefault = m_random.OneIn(3) ? m_random.Below(nCases) : nCases;
        for (uint32_t i = 0; i < nCases; ++i)
        {
            text += i == nDefault ? std::wstring(L"default: ") : L"case " + std::to_wstring(nLabel) + L": ";
            nLabel += 1 + (int)m_random.Below(2);
            // Nothing is declared directly under a label.
            for (uint32_t n = m_random.Below(3); n != 0; --n)
                text += m_random.OneIn(3) ? L"if (true) " + Block(nDepth - 1) : Assign();
            if (m_random.OneIn(2))
                text += Jump();
        }
        m_breakable.pop_back();
        return text + L"} ";
    }
    std::wstring Statement(int nDepth)
    {
        ++m_nStatements;
        const uint32_t k = nDepth > 0 && m_nStatements < 30 ? m_random.Below(12) : m_random.Below(3);
        // The division by zero of a faulty program takes the first
        // assignment or the last form that comes.
        if (m_bFault && (k == 0 || k == 11))
        {
            m_bFault = false;
            return L"if (" + Test() + L") s += c / (a - a); ";
        }
        switch (k)
        {
        case 0:
        case 1:
        case 2:
            return Assign();
        case 3:
        case 4:
            return Call();
        case 5:
        case 6:
            return Loop(nDepth);
        case 7:
            return IfChain(nDepth);
        case 8:
            return Switch(nDepth);
        case 9:
            if (!m_breakable.empty())
                return Jump();
            return L"if (" + Test() + L") return s - " + Term(1) + L"; ";
        case 10: {
            const std::wstring strName = L"t" + std::to_wstring(m_nLoops++);
            // A copy of the object, released with its block.
            if (!m_bMember && m_random.OneIn(3))
                return L"var " + strName + L" = o; ";
            return L"long " + strName + L" = " + Term(2) + L"; c += " + strName + L"; ";
        }
        default:
            return Assign();
        }
    }

    Random m_random;
    std::wstring m_strPrefix;
    const Callees *m_pCallees = nullptr;
    bool m_bEntry = false;
    bool m_bMember = false;
    bool m_bFault = false;
    uint32_t m_nCallBudget = 0;
    int m_nStatements = 0;
    // Numbers the loop counters and temporaries of a body.
    int m_nLoops = 0;
    std::vector<std::wstring> m_counters;
    // The enclosing breakable statements, innermost last: true for a loop,
    // false for a switch.
    std::vector<bool> m_breakable;
};

} // namespace

uint64_t ProgramGenerator::SeedOf(uint64_t nMasterSeed, uint32_t nIndex)
{
    uint64_t z = nMasterSeed + 0x9E3779B97F4A7C15ull * (nIndex + 1);
    z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
    return z ^ (z >> 29);
}

GeneratedProgram ProgramGenerator::Generate(uint64_t nSeed, uint32_t nIndex)
{
    Builder builder(nSeed, nIndex);
    return builder.Build(nSeed);
}

} // namespace VelnorTest
