// The random function generator of the compiler's differential test.
//
// Expressions are built as trees of three categories, printed with the
// parentheses their precedence needs (and now and then a redundant pair):
// integers (byte, short, char, int, long and Integer values), reals (float,
// double and Number values) and truth values (boolean).
//
// The interpreter computes on run-time values, the compiled code on the
// static types, and they agree on everything but a few mixtures that the
// generator does not write:
// - a real value never holds an integer: a Number that receives an integer
//   keeps it in its integer form when it fits in 32 bits, after which it
//   calculates as an integer, so reals are assigned, initialised and passed
//   only real values, and an integer becomes real only through arithmetic
//   with a real (i + 0.0);
// - a boolean is never the left operand of +, -, *, /, a comparison or a
//   unary - (the interpreter uses its stored 1 there, not the -1 it reads
//   as); it is used as a condition, a right operand, or the left operand of
//   the bit operators, % and the shifts;
// - a compound assignment into a 64-bit variable and the dividend of an
//   integer / read a real through a (long) or (int) cast (%, &, |, ^ and
//   the shifts take a real as it is too, read as the integer of its low 32
//   bits, and an integer % a real is the floating remainder, a real);
// - unary - and ~ apply to variables and 64-bit values, and ~ to signed
//   ones (the interpreter keeps the width of a cast or of the variable a
//   conditional chose, which the compiler does not know);
// - ? : has branches of one category;
// - a variable changed inside an expression (++, --, an assignment) is not
//   used elsewhere in the same statement;
// - a function returns long, Integer, double, float, Number, boolean or an
//   untyped value, never a narrower integer class (the interpreter refuses
//   a result that the conversion would change, the compiled return narrows
//   it) and never an integer class for a real.
#include "expression_generator.h"

#include <cwchar>

namespace VelnorTest {

namespace {

using Kind = ExpressionGenerator::Kind;

class Random
{
public:
    explicit Random(uint64_t nSeed) : m_nState(nSeed) {}
    uint64_t Next()
    {
        uint64_t z = (m_nState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
    bool Percent(uint32_t n) { return Below(100) < n; }
    template <class T, size_t N> const T &Pick(const T (&items)[N]) { return items[Below(N)]; }

private:
    uint64_t m_nState;
};

enum Category
{
    categoryInteger,
    categoryReal,
    categoryBoolean,
};

Category CategoryOf(Kind kind)
{
    switch (kind)
    {
    case ExpressionGenerator::kindBoolean:
        return categoryBoolean;
    case ExpressionGenerator::kindFloat:
    case ExpressionGenerator::kindDouble:
    case ExpressionGenerator::kindNumber:
        return categoryReal;
    default:
        return categoryInteger;
    }
}

const wchar_t *TypeName(Kind kind)
{
    static const wchar_t *const kNames[] = {L"boolean", L"byte",  L"short",  L"char",    L"int",
                                            L"long",    L"float", L"double", L"Integer", L"Number"};
    return kNames[kind];
}

bool IsWide(Kind kind)
{
    return kind == ExpressionGenerator::kindLong || kind == ExpressionGenerator::kindInteger;
}

// Width of an integer value at run time: a variable's or a cast's kind, or
// 64 bits for literals and the results of binary operators.
enum Width
{
    width64,
    widthSigned,
    widthUnsigned,
    widthUnknown,
};

Width WidthOf(Kind kind)
{
    switch (kind)
    {
    case ExpressionGenerator::kindLong:
    case ExpressionGenerator::kindInteger:
        return width64;
    case ExpressionGenerator::kindChar:
        return widthUnsigned;
    default:
        return widthSigned;
    }
}

enum : int
{
    precedencePrimary = 20,
    precedenceUnary = 15,
    precedenceConditional = 4,
    precedenceAssignment = 3,
};

struct Expression
{
    std::wstring strText;
    Category category;
    Width width;
    int nPrecedence;
    // A literal (or an operator on literals only): the compiler may fold it.
    bool bConstant;
    // The literal 0.
    bool bZero;
    // A variable of the integer category.
    bool bVariable = false;
};

struct Variable
{
    std::wstring strName;
    Kind kind;
    // Within the statement being written: the variable is read, or changed
    // by ++, -- or an assignment inside an expression.
    bool bRead;
    bool bChanged;
};

const wchar_t *const kIntegerLiterals[] = {
    L"0",          L"1",          L"2",
    L"3",          L"7",          L"10",
    L"64",         L"70",         L"100",
    L"127",        L"128",        L"200",
    L"255",        L"256",        L"300",
    L"1000",       L"32767",      L"32768",
    L"65535",      L"65536",      L"2147483647",
    L"2147483648", L"4294967295", L"4294967296",
    L"123456789",  L"1000000007", L"9223372036854775807",
};
const wchar_t *const kNegativeLiterals[] = {
    L"-1",
    L"-2",
    L"-7",
    L"-8",
    L"-128",
    L"-129",
    L"-32768",
    L"-65536",
    L"-2147483648",
    L"-2147483649",
    L"-9223372036854775807 - 1",
};
const wchar_t *const kRealLiterals[] = {
    L"0.0",
    L"1.0",
    L"2.5",
    L"0.1",
    L"3.0",
    L"0.5",
    L"100.25",
    L"1e300",
    L"1e-300",
    L"1e308",
    L"4.9e-324",
    L"2147483648.5",
    L"3.14159265358979",
    L"3.141592653589793",
    L"1e16",
    L"7.5",
    L"1e10",
};
const wchar_t *const kNegativeRealLiterals[] = {L"-0.0", L"-2.5", L"-1.0", L"-0.1", L"-1e300", L"-3.5"};

class Builder
{
public:
    Builder(uint64_t nSeed, uint32_t nIndex) : m_random(nSeed), m_nIndex(nIndex) {}

    GeneratedFunction Build(uint64_t nSeed)
    {
        GeneratedFunction function;
        function.nSeed = nSeed;
        function.strName = L"d" + std::to_wstring(m_nIndex);
        uint32_t nParameters = m_random.Below(4) + (m_random.Percent(90) ? 1 : 0);
        std::wstring strParameters;
        for (uint32_t i = 0; i < nParameters; ++i)
        {
            Kind kind = static_cast<Kind>(m_random.Below(ExpressionGenerator::kindCount));
            Variable variable = {L"p" + std::to_wstring(i), kind, false, false};
            m_variables.push_back(variable);
            if (i != 0)
                strParameters += L", ";
            strParameters += std::wstring(TypeName(kind)) + L" " + variable.strName;
            function.arguments.push_back(ArgumentFor(kind));
        }
        std::wstring strBody;
        // Up to ten variables: more than the seven cache registers hold.
        // A local of the kind of the one before may join its declaration
        // after a comma; now and then one has no initial value (0).
        uint32_t nLocals = m_random.Below(7);
        Kind previous = ExpressionGenerator::kindCount;
        for (uint32_t i = 0; i < nLocals; ++i)
        {
            Kind kind = previous != ExpressionGenerator::kindCount && m_random.Percent(30)
                            ? previous
                            : static_cast<Kind>(m_random.Below(ExpressionGenerator::kindCount));
            Variable variable = {L"v" + std::to_wstring(i), kind, false, false};
            NewStatement();
            std::wstring strDeclared = variable.strName;
            if (m_random.Percent(90))
                strDeclared += L" = " + ValueFor(kind, 2).strText;
            if (kind == previous)
                strBody.back() = L',';
            else
                strBody += std::wstring(L" ") + TypeName(kind);
            strBody += L" " + strDeclared + L";";
            m_variables.push_back(variable);
            previous = kind;
        }
        uint32_t nStatements = m_random.Below(6);
        for (uint32_t i = 0; i < nStatements && !m_variables.empty(); ++i)
            strBody += L" " + Statement() + L";";
        // The result: a long or a double function.
        Category category = m_random.Percent(45)   ? categoryInteger
                            : m_random.Percent(60) ? categoryReal
                                                   : categoryBoolean;
        NewStatement();
        Expression result = Make(category, 4);
        // The result's class: a number class of its category, or none.
        static const wchar_t *const kIntegerReturns[] = {L"long", L"long", L"Integer", L"function"};
        static const wchar_t *const kRealReturns[] = {L"double", L"double", L"float", L"Number", L"function"};
        static const wchar_t *const kBooleanReturns[] = {L"long", L"boolean", L"function"};
        std::wstring strReturn = category == categoryInteger ? m_random.Pick(kIntegerReturns)
                                 : category == categoryReal  ? m_random.Pick(kRealReturns)
                                                             : m_random.Pick(kBooleanReturns);
        strBody += L" return " + result.strText + L";";
        function.strText = strReturn + L" " + function.strName + L"(" + strParameters + L") {" + strBody + L" }";
        return function;
    }

private:
    std::wstring ArgumentFor(Kind kind)
    {
        switch (CategoryOf(kind))
        {
        case categoryBoolean:
            return m_random.Percent(50) ? L"true" : L"false";
        case categoryReal: {
            static const wchar_t *const kArguments[] = {
                L"2.5",       L"-0.5",       L"0.1",       L"3.0",   L"-0.0", L"1e300",   L"-1e300",
                L"0.0 / 0.0", L"1e308 * 10", L"1234.5678", L"-7.25", L"0.0",  L"65535.5", L"2147483647.5",
            };
            return m_random.Pick(kArguments);
        }
        default:
            if (m_random.Percent(25))
                return m_random.Pick(kNegativeLiterals);
            return m_random.Pick(kIntegerLiterals);
        }
    }

    // The value assigned to (or initialising) a variable of the kind.
    Expression ValueFor(Kind kind, int nDepth)
    {
        switch (CategoryOf(kind))
        {
        case categoryReal:
            return Make(categoryReal, nDepth);
        case categoryBoolean: {
            uint32_t n = m_random.Below(3);
            return Make(n == 0 ? categoryInteger : n == 1 ? categoryReal : categoryBoolean, nDepth);
        }
        default:
            if (m_random.Percent(20))
                return Make(categoryReal, nDepth);
            return Make(m_random.Percent(85) ? categoryInteger : categoryBoolean, nDepth);
        }
    }

    // A variable to read, or to change inside an expression.  A variable
    // changed inside an expression is neither read nor changed again in the
    // same statement: the interpreter's operands stay the variables
    // themselves until they are used, so a later change shows in an earlier
    // operand, while the compiled ++, -- and ?: give the value of the moment.
    Variable *PickVariable(bool (*pfnAccepts)(Kind), bool bChange = false)
    {
        std::vector<Variable *> candidates;
        for (Variable &variable : m_variables)
            if (pfnAccepts(variable.kind) && !variable.bChanged && !(bChange && variable.bRead))
                candidates.push_back(&variable);
        if (candidates.empty())
            return nullptr;
        Variable *pVariable = candidates[m_random.Below(static_cast<uint32_t>(candidates.size()))];
        (bChange ? pVariable->bChanged : pVariable->bRead) = true;
        return pVariable;
    }
    void NewStatement()
    {
        for (Variable &variable : m_variables)
            variable.bRead = variable.bChanged = false;
    }
    static bool AcceptsInteger(Kind kind) { return CategoryOf(kind) == categoryInteger; }
    static bool AcceptsReal(Kind kind) { return CategoryOf(kind) == categoryReal; }
    static bool AcceptsBoolean(Kind kind) { return CategoryOf(kind) == categoryBoolean; }
    static bool AcceptsCountable(Kind kind) { return CategoryOf(kind) != categoryReal; }
    static bool AcceptsAny(Kind) { return true; }

    // An expression statement: an assignment, a compound assignment, ++ or
    // --.
    std::wstring Statement()
    {
        NewStatement();
        const Variable *pVariable = PickVariable(&AcceptsAny);
        Category category = CategoryOf(pVariable->kind);
        uint32_t nForm = m_random.Below(10);
        if (nForm < 3)
            return pVariable->strName + L" = " + ValueFor(pVariable->kind, 3).strText;
        if (nForm < 5 && category != categoryReal)
        {
            static const wchar_t *const kForms[] = {L"++", L"--"};
            const wchar_t *pwszOperator = m_random.Pick(kForms);
            return m_random.Percent(50) ? pwszOperator + pVariable->strName : pVariable->strName + pwszOperator;
        }
        return CompoundAssignment(*pVariable).strText;
    }

    Expression CompoundAssignment(const Variable &variable)
    {
        static const wchar_t *const kRealOperators[] = {L"+=", L"-=", L"*=", L"/="};
        static const wchar_t *const kIntegerOperators[] = {L"+=", L"-=", L"*=",  L"/=",  L"%=",  L"&=",
                                                           L"|=", L"^=", L"<<=", L">>=", L">>>="};
        static const wchar_t *const kBooleanOperators[] = {L"&=", L"|=", L"^="};
        Category category = CategoryOf(variable.kind);
        std::wstring strOperator;
        Expression right;
        if (category == categoryReal)
        {
            strOperator = m_random.Pick(kRealOperators);
            uint32_t n = m_random.Below(4);
            right = Make(n < 2 ? categoryReal : n == 2 ? categoryInteger : categoryBoolean, 2);
        }
        else if (category == categoryBoolean)
        {
            strOperator = m_random.Pick(kBooleanOperators);
            right = Make(m_random.Percent(50) ? categoryBoolean : categoryInteger, 2);
        }
        else
        {
            strOperator = m_random.Pick(kIntegerOperators);
            bool bShift =
                strOperator.find(L"<<") != std::wstring::npos || strOperator.find(L">>") != std::wstring::npos;
            if (bShift)
                right = ShiftCount();
            else if (!IsWide(variable.kind) && strOperator != L"%=" && m_random.Percent(20))
                right = Make(categoryReal, 2);
            else
                right = Make(m_random.Percent(85) ? categoryInteger : categoryBoolean, 2);
        }
        Expression result;
        result.strText = variable.strName + L" " + strOperator + L" " + right.strText;
        result.category = category;
        result.width = WidthOf(variable.kind);
        result.nPrecedence = precedenceAssignment;
        result.bConstant = false;
        result.bZero = false;
        return result;
    }

    static Expression Leaf(const std::wstring &strText, Category category, Width width, bool bConstant)
    {
        Expression e;
        e.strText = strText;
        e.category = category;
        e.width = width;
        e.nPrecedence = precedencePrimary;
        e.bConstant = bConstant;
        e.bZero = strText == L"0";
        return e;
    }

    Expression IntegerLiteral()
    {
        if (m_random.Percent(20))
            return Leaf(std::wstring(L"(") + m_random.Pick(kNegativeLiterals) + L")", categoryInteger, width64, true);
        if (m_random.Percent(15))
            return Leaf(std::to_wstring(m_random.Below(1000)), categoryInteger, width64, true);
        return Leaf(m_random.Pick(kIntegerLiterals), categoryInteger, width64, true);
    }

    Expression RealLiteral()
    {
        if (m_random.Percent(20))
            return Leaf(std::wstring(L"(") + m_random.Pick(kNegativeRealLiterals) + L")", categoryReal, width64, true);
        return Leaf(m_random.Pick(kRealLiterals), categoryReal, width64, true);
    }

    // Shift counts: mostly 0 to 255, sometimes beyond or negative, and now
    // and then a variable.
    Expression ShiftCount()
    {
        if (m_random.Percent(25))
        {
            const Variable *pVariable = PickVariable(&AcceptsInteger);
            if (pVariable != nullptr)
                return Leaf(pVariable->strName, categoryInteger, WidthOf(pVariable->kind), false);
        }
        if (m_random.Percent(10))
        {
            static const wchar_t *const kOdd[] = {L"256", L"300", L"(-1)", L"(-64)", L"4294967360", L"511"};
            return Leaf(m_random.Pick(kOdd), categoryInteger, width64, true);
        }
        static const uint32_t kCounts[] = {0, 1, 7, 8, 15, 16, 31, 32, 33, 62, 63, 64, 65, 70, 127, 128, 200, 255};
        uint32_t n = m_random.Percent(70) ? m_random.Pick(kCounts) : m_random.Below(256);
        return Leaf(std::to_wstring(n), categoryInteger, width64, true);
    }

    Expression Primary(Category category)
    {
        bool (*pfnAccepts)(Kind) = category == categoryInteger ? &AcceptsInteger
                                   : category == categoryReal  ? &AcceptsReal
                                                               : &AcceptsBoolean;
        if (m_random.Percent(55))
        {
            const Variable *pVariable = PickVariable(pfnAccepts);
            if (pVariable != nullptr)
            {
                Expression e = Leaf(pVariable->strName, category, WidthOf(pVariable->kind), false);
                e.bVariable = category == categoryInteger;
                return e;
            }
        }
        switch (category)
        {
        case categoryInteger:
            return IntegerLiteral();
        case categoryReal:
            return RealLiteral();
        default:
            return Leaf(m_random.Percent(50) ? L"true" : L"false", categoryBoolean, width64, true);
        }
    }

    // The operand text, parenthesised when its precedence needs it (or, now
    // and then, without need).
    std::wstring Operand(const Expression &e, int nPrecedence, bool bRight)
    {
        bool bNeeded = bRight ? e.nPrecedence <= nPrecedence : e.nPrecedence < nPrecedence;
        if (bNeeded || (e.nPrecedence != precedencePrimary && m_random.Percent(10)))
            return L"(" + e.strText + L")";
        return e.strText;
    }

    Expression Binary(const Expression &left, const wchar_t *pwszOperator, int nPrecedence, const Expression &right,
                      Category category)
    {
        Expression e;
        std::wstring strRight = Operand(right, nPrecedence, true);
        std::wstring strLeft = Operand(left, nPrecedence, false);
        // "a - -b" stays two tokens, but keep unary operands of + and -
        // visibly apart.
        if (right.nPrecedence == precedenceUnary && strRight[0] != L'(')
            strRight = L"(" + strRight + L")";
        e.strText = strLeft + L" " + pwszOperator + L" " + strRight;
        e.category = category;
        e.width = width64;
        e.nPrecedence = nPrecedence;
        e.bConstant = left.bConstant && right.bConstant;
        e.bZero = false;
        return e;
    }

    Expression Unary(const wchar_t *pwszOperator, const Expression &operand, Category category, Width width)
    {
        Expression e;
        std::wstring strOperand =
            operand.nPrecedence == precedencePrimary && operand.strText[0] != L'-' && operand.strText[0] != L'+'
                ? operand.strText
                : L"(" + operand.strText + L")";
        e.strText = pwszOperator + strOperand;
        e.category = category;
        e.width = width;
        e.nPrecedence = precedenceUnary;
        e.bConstant = operand.bConstant;
        e.bZero = false;
        return e;
    }

    Expression Conditional(Category category, int nDepth)
    {
        Expression condition = Make(categoryBoolean, nDepth - 1);
        Expression first = Make(category, nDepth - 1);
        Expression second = Make(category, nDepth - 1);
        Expression e;
        std::wstring strCondition = Operand(condition, precedenceConditional, true);
        std::wstring strFirst = Operand(first, precedenceConditional, true);
        e.strText = strCondition + L" ? " + strFirst + L" : " + Operand(second, precedenceConditional, true);
        e.category = category;
        e.width = widthUnknown;
        e.nPrecedence = precedenceConditional;
        e.bConstant = false;
        e.bZero = false;
        return e;
    }

    // A divisor: now and then 0, a zero variable or -1.
    Expression Divisor(const Expression &left, int nDepth)
    {
        uint32_t n = m_random.Below(16);
        if (n == 0 && !left.bConstant)
            return Leaf(L"0", categoryInteger, width64, true);
        if (n == 1)
            return Leaf(L"(-1)", categoryInteger, width64, true);
        Expression right = Make(m_random.Percent(95) ? categoryInteger : categoryBoolean, nDepth - 1);
        if (right.bConstant && left.bConstant)
            return Leaf(L"3", categoryInteger, width64, true);
        return right;
    }

    // An operand of an integer-only operator: an integer, or a real read
    // through a cast or, where bBare, as it is.
    Expression IntegerOperand(int nDepth, bool bBare)
    {
        if (m_random.Percent(15))
        {
            Expression real = Make(categoryReal, nDepth - 1);
            if (bBare && m_random.Percent(50))
                return real;
            return Unary(m_random.Percent(50) ? L"(long) " : L"(int) ", real, categoryInteger, width64);
        }
        return Make(categoryInteger, nDepth - 1);
    }

    Expression Make(Category category, int nDepth)
    {
        if (nDepth <= 0 || m_random.Percent(25))
            return Primary(category);
        switch (category)
        {
        case categoryInteger:
            return MakeInteger(nDepth);
        case categoryReal:
            return MakeReal(nDepth);
        default:
            return MakeBoolean(nDepth);
        }
    }

    Expression MakeInteger(int nDepth)
    {
        switch (m_random.Below(12))
        {
        case 0:
        case 1: {
            static const wchar_t *const kOperators[] = {L"+", L"-", L"*"};
            static const int kPrecedences[] = {13, 13, 14};
            uint32_t n = m_random.Below(3);
            Expression left = Make(categoryInteger, nDepth - 1);
            Expression right = Make(m_random.Percent(85) ? categoryInteger : categoryBoolean, nDepth - 1);
            return Binary(left, kOperators[n], kPrecedences[n], right, categoryInteger);
        }
        case 2: {
            bool bRemainder = m_random.Percent(50);
            Expression left = IntegerOperand(nDepth, bRemainder);
            return Binary(left, bRemainder ? L"%" : L"/", 14, Divisor(left, nDepth), categoryInteger);
        }
        case 3: {
            static const wchar_t *const kOperators[] = {L"&", L"|", L"^"};
            static const int kPrecedences[] = {11, 10, 9};
            uint32_t n = m_random.Below(3);
            Expression left = m_random.Percent(15) ? Make(categoryBoolean, nDepth - 1) : IntegerOperand(nDepth, true);
            Expression right = m_random.Percent(15) ? Make(categoryBoolean, nDepth - 1) : IntegerOperand(nDepth, true);
            return Binary(left, kOperators[n], kPrecedences[n], right, categoryInteger);
        }
        case 4: {
            static const wchar_t *const kOperators[] = {L"<<", L">>", L">>>"};
            Expression left = IntegerOperand(nDepth, true);
            return Binary(left, m_random.Pick(kOperators), 8, ShiftCount(), categoryInteger);
        }
        case 5: {
            // Casts to the integer kinds, of any category.
            static const Kind kKinds[] = {ExpressionGenerator::kindByte, ExpressionGenerator::kindShort,
                                          ExpressionGenerator::kindChar, ExpressionGenerator::kindInt,
                                          ExpressionGenerator::kindLong, ExpressionGenerator::kindInteger};
            Kind kind = m_random.Pick(kKinds);
            uint32_t n = m_random.Below(10);
            Expression operand = Make(n < 6 ? categoryInteger : n < 9 ? categoryReal : categoryBoolean, nDepth - 1);
            return Unary((L"(" + std::wstring(TypeName(kind)) + L") ").c_str(), operand, categoryInteger,
                         WidthOf(kind));
        }
        case 6: {
            // - and ~ keep the width of a variable (not of a cast or a
            // conditional).
            Expression operand = Make(categoryInteger, nDepth - 1);
            if (operand.width == width64 || operand.bVariable)
                return Unary(m_random.Percent(60) ? L"-" : L"~", operand, categoryInteger, operand.width);
            if (operand.width == widthSigned)
                return Unary(L"~", operand, categoryInteger, widthSigned);
            return operand;
        }
        case 7:
            return Conditional(categoryInteger, nDepth);
        case 8: {
            // ++ and -- inside an expression.
            const Variable *pVariable = PickVariable(&AcceptsInteger, true);
            if (pVariable == nullptr)
                return Primary(categoryInteger);
            static const wchar_t *const kForms[] = {L"++", L"--"};
            const wchar_t *pwszOperator = m_random.Pick(kForms);
            Expression e =
                Leaf(m_random.Percent(50) ? pwszOperator + pVariable->strName : pVariable->strName + pwszOperator,
                     categoryInteger, WidthOf(pVariable->kind), false);
            e.nPrecedence = precedenceUnary;
            return e;
        }
        case 9: {
            // An assignment or compound assignment inside an expression.
            const Variable *pVariable = PickVariable(&AcceptsInteger, true);
            if (pVariable == nullptr)
                return Primary(categoryInteger);
            if (m_random.Percent(50))
                return CompoundAssignment(*pVariable);
            Expression e;
            e.strText = pVariable->strName + L" = " + ValueFor(pVariable->kind, nDepth - 1).strText;
            e.category = categoryInteger;
            e.width = WidthOf(pVariable->kind);
            e.nPrecedence = precedenceAssignment;
            e.bConstant = false;
            e.bZero = false;
            return e;
        }
        default:
            return Primary(categoryInteger);
        }
    }

    Expression MakeReal(int nDepth)
    {
        switch (m_random.Below(10))
        {
        case 0:
        case 1:
        case 2: {
            // Real with real, integer or boolean, either side real.
            static const wchar_t *const kOperators[] = {L"+", L"-", L"*", L"/"};
            static const int kPrecedences[] = {13, 13, 14, 14};
            uint32_t n = m_random.Below(4);
            uint32_t nSide = m_random.Below(4);
            Expression left = Make(nSide == 3 ? categoryInteger : categoryReal, nDepth - 1);
            Category rightCategory = nSide == 2   ? categoryInteger
                                     : nSide == 1 ? (m_random.Percent(70) ? categoryInteger : categoryBoolean)
                                                  : categoryReal;
            if (nSide == 3)
                rightCategory = categoryReal;
            Expression right = Make(rightCategory, nDepth - 1);
            return Binary(left, kOperators[n], kPrecedences[n], right, categoryReal);
        }
        case 3: {
            Expression operand = Make(categoryReal, nDepth - 1);
            return Unary(m_random.Percent(80) ? L"-" : L"+", operand, categoryReal, width64);
        }
        case 4: {
            Expression operand = Make(categoryReal, nDepth - 1);
            static const wchar_t *const kCasts[] = {L"(double) ", L"(float) ", L"(Number) "};
            return Unary(m_random.Pick(kCasts), operand, categoryReal, width64);
        }
        case 5:
            return Conditional(categoryReal, nDepth);
        case 6: {
            // An integer made real by arithmetic with a real.
            Expression operand = Make(categoryInteger, nDepth - 1);
            bool bAdd = m_random.Percent(50);
            return Binary(operand, bAdd ? L"+" : L"*", bAdd ? 13 : 14,
                          Leaf(bAdd ? L"0.0" : L"1.0", categoryReal, width64, true), categoryReal);
        }
        case 7: {
            const Variable *pVariable = PickVariable(&AcceptsReal, true);
            if (pVariable == nullptr)
                return Primary(categoryReal);
            Expression e = CompoundAssignment(*pVariable);
            if (m_random.Percent(50))
                e.strText = pVariable->strName + L" = " + Make(categoryReal, nDepth - 1).strText;
            return e;
        }
        case 8: {
            // The floating remainder of an integer by a real.
            Expression left = Make(categoryInteger, nDepth - 1);
            return Binary(left, L"%", 14, Make(categoryReal, nDepth - 1), categoryReal);
        }
        default:
            return Primary(categoryReal);
        }
    }

    Expression MakeBoolean(int nDepth)
    {
        switch (m_random.Below(8))
        {
        case 0:
        case 1:
        case 2: {
            static const wchar_t *const kOperators[] = {L"==", L"!=", L"<", L"<=", L">", L">="};
            Category leftCategory = m_random.Percent(50) ? categoryInteger : categoryReal;
            uint32_t n = m_random.Below(10);
            Category rightCategory = n < 5 ? leftCategory : n < 9 ? (Category)(1 - leftCategory) : categoryBoolean;
            Expression left = Make(leftCategory, nDepth - 1);
            Expression right = Make(rightCategory, nDepth - 1);
            return Binary(left, m_random.Pick(kOperators), 7, right, categoryBoolean);
        }
        case 3: {
            bool bAnd = m_random.Percent(50);
            Expression left = Make(categoryBoolean, nDepth - 1);
            Expression right = Make(categoryBoolean, nDepth - 1);
            return Binary(left, bAnd ? L"&&" : L"||", bAnd ? 6 : 5, right, categoryBoolean);
        }
        case 4: {
            uint32_t n = m_random.Below(3);
            Expression operand = Make((Category)n, nDepth - 1);
            return Unary(L"!", operand, categoryBoolean, width64);
        }
        case 5: {
            uint32_t n = m_random.Below(3);
            Expression operand = Make((Category)n, nDepth - 1);
            return Unary(L"(boolean) ", operand, categoryBoolean, width64);
        }
        case 6:
            return Conditional(categoryBoolean, nDepth);
        default:
            return Primary(categoryBoolean);
        }
    }

    Random m_random;
    uint32_t m_nIndex;
    std::vector<Variable> m_variables;
};

} // namespace

uint64_t ExpressionGenerator::SeedOf(uint64_t nMasterSeed, uint32_t nIndex)
{
    Random random(nMasterSeed ^ (0xD1B54A32D192ED03ull * (nIndex + 1)));
    return random.Next();
}

GeneratedFunction ExpressionGenerator::Generate(uint64_t nSeed, uint32_t nIndex)
{
    Builder builder(nSeed, nIndex);
    return builder.Build(nSeed);
}

} // namespace VelnorTest
