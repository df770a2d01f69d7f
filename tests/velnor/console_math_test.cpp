// Console over buffered files on memory files in place of the machine's
// standard streams, and Math against Python's math module (a committed
// fixture of 1,000 arguments per function) and its edge cases.
#include "machine_fixture.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "velnor/system/vn_number.h"

#include <cmath>
#include <cstring>

namespace VelnorTest {

namespace {

typedef std::vector<uint8_t> Bytes;

// Six bytes that reach three kinds of line end: LF after a, CRLF after b, and none after c, where
// the input just stops.
const char s_szInput[] = "a\nb\r\nc";

// Copies an embedded resource into a byte vector. Each step passes null on to the next, so a
// resource that can't be found or loaded comes back as an empty vector and the caller's size check
// reports it. The type is given as a string, so the lookup wants a resource type of that very
// name, not the predefined integer type.
Bytes Resource(const wchar_t *pwszName)
{
    HRSRC hInfo = ::FindResourceW(nullptr, pwszName, L"RT_RCDATA");
    HGLOBAL hData = hInfo != nullptr ? ::LoadResource(nullptr, hInfo) : nullptr;
    const uint8_t *p = hData != nullptr ? static_cast<const uint8_t *>(::LockResource(hData)) : nullptr;
    return p != nullptr ? Bytes(p, p + ::SizeofResource(nullptr, hInfo)) : Bytes();
}

} // namespace

// Runs scripts and natives against a machine whose standard streams end in memory. Input comes
// from the fixed text above. Output passes through a buffered file into m_output, where Written()
// picks it up. Each test gets fresh streams and a fresh console object.
class ConsoleMathTest : public MachineFixture
{
protected:
    // The base set-up has to come first, since the machine and context are used right after it.
    // Both streams are installed before the console is evaluated, and the frame is pushed before
    // con is defined in it.
    void SetUp() override
    {
        MachineFixture::SetUp();
        // The minus one leaves out the literal's terminating NUL, which would otherwise be read as
        // a seventh input byte.
        m_input.AttachMemory((void *)s_szInput, sizeof(s_szInput) - 1);
        m_pInput = new KSystem::KBufferedFile(nullptr, &m_input, false);
        m_pOutput = new KSystem::KBufferedFile(nullptr, &m_output, false);
        m_pMachine->SetInputStream(m_pInput);
        m_pMachine->SetOutputStream(m_pOutput);
        m_pConsole = Eval(L"System.console()");
        // "con" names the console object in the snippets.
        m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 0, false, nullptr);
        // The variable gets a reference of its own, and m_pConsole keeps the one that TearDown
        // releases. If the console could not be had, con stays undefined, which is why the tests
        // using it assert m_pConsole first.
        if (m_pConsole != nullptr)
            m_pContext->DefineVariable(L"con", m_pConsole->AddRef());
    }
    void TearDown() override
    {
        // Undoes SetUp in a fixed order: the frame and console go first, then the machine lets go
        // of the streams, and only then are the buffered files deleted, so the machine is never
        // left pointing at a deleted stream. The base comes last because m_pMachine and m_pContext
        // are needed until then.
        m_pContext->PopFrame();
        Free(m_pConsole);
        m_pMachine->SetInputStream(nullptr);
        m_pMachine->SetOutputStream(nullptr);
        delete m_pInput;
        delete m_pOutput;
        MachineFixture::TearDown();
    }

    // What the output stream holds, and emptied.
    Bytes Written()
    {
        // Without the flush, bytes still held in the buffered file would be missing from m_output
        // and turn up in a later call.
        m_pOutput->Flush();
        Bytes bytes((size_t)m_output.GetLength());
        if (!bytes.empty())
            m_output.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
        // Setting the end of file at position 0 cuts the memory file to nothing, so the next call
        // returns only what was written since this one.
        m_output.Seek(0, KSystem::KFileInterface::seekBegin);
        m_output.SetEndOfFile();
        return bytes;
    }
    // Looks the name up as a member first and as a method second. Gives null when neither finds it
    // or when what is found is not a function object.
    VNFunctionPrototype *Prototype(VNClass *pClass, const wchar_t *pwszName)
    {
        VNObject *pMember = pClass->GetMember(m_pContext, pwszName);
        if (pMember == nullptr)
            pMember = pClass->FindMethod(pwszName);
        VNFunctionObject *pFunction =
            KSystem::TypedCast<VNFunctionObject>(pMember != nullptr ? pMember->Dereference() : nullptr);
        Free(pMember);
        return pFunction != nullptr ? pFunction->GetDefaultPrototype() : nullptr;
    }
    // The native itself, with the arguments as given (borrowed).
    VNObject *Native(const wchar_t *pwszClass, const wchar_t *pwszName, VNObject *pThis,
                     std::vector<VNObject *> arguments)
    {
        VNFunctionPrototype *pPrototype = Prototype(Find(pwszClass), pwszName);
        if (pPrototype == nullptr || pPrototype->m_pfnNative == nullptr)
        {
            // Several tests expect null from a native, so a failed lookup must be recorded as a
            // failure here; the null alone would let them pass.
            ADD_FAILURE() << "no native";
            return nullptr;
        }
        // Calling through the function pointer skips the script's overload choice, so tests can
        // pass no arguments, null arguments or a null this. A result that isn't null belongs to
        // the caller, who frees it.
        return pPrototype->m_pfnNative(m_pContext, 0, pThis, arguments.data(), (uint32_t)arguments.size());
    }
    // A null pointer reads as "<null>", which keeps it apart from a script null, whose text is
    // "null".
    std::wstring EvalText(const wchar_t *pwszText)
    {
        VNObject *pValue = Eval(pwszText);
        std::wstring str = pValue != nullptr ? TextOf(pValue) : L"<null>";
        Free(pValue);
        return str;
    }

    // The two memory files are plain members, so they outlive the buffered files on top of them,
    // which TearDown deletes.
    KSystem::KMemoryReferenceFile m_input;
    KSystem::KSmartBuffer m_output;
    KSystem::KBufferedFile *m_pInput = nullptr;
    KSystem::KBufferedFile *m_pOutput = nullptr;
    VNObject *m_pConsole = nullptr;
};

TEST_F(ConsoleMathTest, PrintfWritesInTheStreamsEncodingAndChains)
{
    ASSERT_NE(nullptr, m_pConsole);
    EXPECT_EQ(Find(L"Console"), m_pConsole->GetClass());
    VNObject *pSame = Eval(L"con.printf(\"%s\", \"\x3042\").printf(\"!\")");
    // The same pointer, not just an equal object: printf returns the console it was called on,
    // which is what makes chaining work.
    EXPECT_EQ(m_pConsole, pSame);
    Free(pSame);
    // U+3042 is E3 81 82 in UTF-8 and, after the switch below, 82 A0 in Shift_JIS. The trailing
    // exclamation mark comes from the chained second call.
    EXPECT_EQ((Bytes{0xE3, 0x81, 0x82, '!'}), Written());
    EXPECT_EQ(L"true", EvalText(L"con.setCharEncoding(\"shift_jis\")"));
    Free(Eval(L"con.printf(\"%s\", \"\x3042\")"));
    EXPECT_EQ((Bytes{0x82, 0xA0}), Written());
    // Back to UTF-8, because the expected texts below are converted with ToUTF8.
    EXPECT_EQ(L"true", EvalText(L"con.setCharEncoding(\"utf-8\")"));

    // Numbers and texts as String's format gives them.
    Free(Eval(L"con.printf(\"%d|%5.2f|%s|%x\\n\", 42, 3.14159, \"t\", 255)"));
    KSystem::KString strExpected;
    // The expected text comes from the formatter itself, so the check is that console and
    // formatter agree on these values.
    VNObject *apValues[] = {m_pContext->NewInteger(42, VNInteger::kindInt64), m_pContext->NewNumber(3.14159), Str(L"t"),
                            m_pContext->NewInteger(255, VNInteger::kindInt64)};
    VNContext::FormatString(strExpected, L"%d|%5.2f|%s|%x\n", apValues, 4);
    for (VNObject *p : apValues)
        Free(p);
    KSystem::KArray<char> utf8 = strExpected.ToUTF8();
    Bytes bytes = Written();
    EXPECT_EQ(std::string(utf8.GetBuffer(), utf8.GetLength()), std::string(bytes.begin(), bytes.end()));

    // Without arguments: null and nothing written; a format alone is
    // filled as the formatter fills missing arguments.
    EXPECT_EQ(nullptr, Native(L"Console", L"printf", m_pConsole, {}));
    EXPECT_TRUE(Written().empty());
    VNObject *pFormat = Str(L"[%d-%s]");
    VNObject *pResult = Native(L"Console", L"printf", m_pConsole, {pFormat});
    EXPECT_EQ(m_pConsole, pResult);
    Free(pResult);
    Free(pFormat);
    KSystem::KString strMissing;
    VNContext::FormatString(strMissing, L"[%d-%s]", nullptr, 0);
    KSystem::KArray<char> missing = strMissing.ToUTF8();
    bytes = Written();
    EXPECT_EQ(std::string(missing.GetBuffer(), missing.GetLength()), std::string(bytes.begin(), bytes.end()));
    // A null this gives null, and still writes.
    pFormat = Str(L"x");
    EXPECT_EQ(nullptr, Native(L"Console", L"printf", nullptr, {pFormat}));
    Free(pFormat);
    EXPECT_EQ((Bytes{'x'}), Written());
    // flush gives a script null, not a null pointer, which EvalText would show as "<null>".
    EXPECT_EQ(L"null", EvalText(L"con.flush()"));
}

TEST_F(ConsoleMathTest, ReadLineAndEncodings)
{
    ASSERT_NE(nullptr, m_pConsole);
    // Each line keeps its own terminator, and the last one has none. Past the end of the input
    // readLine gives an empty text, and does so again when repeated.
    for (const wchar_t *pwszLine : {L"a\n", L"b\r\n", L"c", L"", L""})
        EXPECT_EQ(pwszLine, EvalText(L"con.readLine()"));

    // The codes seen in this test are 0 for shift_jis, 1 for utf-8 and 3 for euc-jp.
    m_pInput->m_nEncoding = 0;
    m_pOutput->m_nEncoding = 0;
    EXPECT_EQ(L"shift_jis", EvalText(L"con.getCharEncoding()"));
    for (const wchar_t *pwszName : {L"UTF-8", L"Utf-8", L"utf-8"})
    {
        // Reset on every pass, so that each spelling has to set the code itself and can't pass on
        // what the one before it left.
        m_pInput->m_nEncoding = 0;
        VNObject *pName = Str(pwszName);
        VNObject *pResult = Native(L"Console", L"setCharEncoding", m_pConsole, {pName});
        EXPECT_EQ(L"true", TextOf(pResult)) << pwszName;
        Free(pResult);
        Free(pName);
        EXPECT_EQ(L"utf-8", EvalText(L"con.getCharEncoding()"));
        // The setter changes both streams, while the name read back above follows the input
        // stream.
        EXPECT_EQ(1, m_pOutput->m_nEncoding);
    }
    EXPECT_EQ(L"true", EvalText(L"con.setCharEncoding(\"EUC-JP\")"));
    EXPECT_EQ(L"euc-jp", EvalText(L"con.getCharEncoding()"));
    // An unknown name is refused and changes nothing: the name stays euc-jp and the output code
    // stays 3. Leaving the argument out is refused too.
    EXPECT_EQ(L"false", EvalText(L"con.setCharEncoding(\"latin1\")"));
    EXPECT_EQ(L"euc-jp", EvalText(L"con.getCharEncoding()"));
    EXPECT_EQ(3, m_pOutput->m_nEncoding);
    VNObject *pResult = Native(L"Console", L"setCharEncoding", m_pConsole, {});
    EXPECT_EQ(L"false", TextOf(pResult));
    Free(pResult);

    // The mend: a code outside the name table names nothing.
    for (int nCode : {7, -1, 5})
    {
        // Only the input stream's code is changed, which is enough because getCharEncoding reads
        // it from there.
        m_pInput->m_nEncoding = nCode;
        EXPECT_EQ(L"", EvalText(L"con.getCharEncoding()")) << nCode;
    }
}

// Math -----------------------------------------------------------------------------------------

namespace {

// Maps a double's bits to an integer that sorts as the doubles do, so neighbouring values differ
// by 1. Negative doubles have bits that grow with magnitude, so they are mirrored: the smallest
// negative denormal, INT64_MIN + 1 as bits, becomes -1. Negative zero, INT64_MIN as bits, becomes
// 0, the same as positive zero.
int64_t Ordered(double r)
{
    int64_t n;
    std::memcpy(&n, &r, sizeof n);
    return n < 0 ? INT64_MIN - n : n;
}

// Equal bits (every NaN equal to every NaN), or within the units in the
// last place.
bool Close(double rActual, double rExpected, int64_t nUlps)
{
    if (std::isnan(rExpected) || std::isnan(rActual))
        return std::isnan(rExpected) && std::isnan(rActual);
    // Comparing bits tells 0.0 from -0.0, which the distance below would count as equal.
    if (nUlps == 0)
        return std::memcmp(&rActual, &rExpected, sizeof rActual) == 0;
    // Infinity sits one step above the largest finite double in Ordered's scale, so a tolerance of
    // 1 would take one for the other without this test.
    if (std::isinf(rExpected) || std::isinf(rActual))
        return rActual == rExpected;
    int64_t nDistance = Ordered(rActual) - Ordered(rExpected);
    return nDistance <= nUlps && -nDistance <= nUlps;
}

} // namespace

TEST_F(ConsoleMathTest, MathAgreesWithPythonsMathModule)
{
    const uint32_t nCount = 1000;
    Bytes fixture = Resource(L"MATH_FIXTURE");
    // The fixture is a run of blocks of 1,000 eight-byte values: one block of arguments, twelve of
    // unary results, one of round results, then arguments a, arguments b and results for each of
    // four binary functions. That makes 26 blocks, or 208,000 bytes.
    ASSERT_EQ((size_t)(nCount * 8 * (1 + 12 + 1 + 4 * 3)), fixture.size());
    auto At = [&](size_t nIndex) {
        double r;
        std::memcpy(&r, fixture.data() + nIndex * 8, 8);
        return r;
    };
    VNClass *pMath = Find(L"Math");
    // Unlike Native, this calls by name through the class and frees the arguments it is given, so
    // callers can create them in place. The result is still theirs to free.
    auto Call = [&](const wchar_t *pwszName, std::vector<VNObject *> arguments) {
        VNObject *pValue =
            pMath->CallStaticFunction(m_pContext, pwszName, arguments.data(), (uint32_t)arguments.size(), 0);
        for (VNObject *p : arguments)
            Free(p);
        return pValue;
    };
    struct Unary
    {
        const wchar_t *m_pwszName;
        int64_t m_nUlps;
    };
    // The order must match the order of result blocks in the fixture, since nBase only steps one
    // block per entry. Functions with 0 must match bit for bit; the others may be off by one unit
    // in the last place.
    const Unary aUnary[] = {{L"abs", 0}, {L"acos", 1}, {L"asin", 1},  {L"atan", 1}, {L"cos", 1},   {L"sin", 1},
                            {L"tan", 1}, {L"log", 1},  {L"log10", 1}, {L"sqrt", 0}, {L"floor", 0}, {L"rint", 0}};
    size_t nBase = nCount;
    for (const Unary &f : aUnary)
    {
        int nFailures = 0;
        for (uint32_t i = 0; i < nCount; i++)
        {
            double a = At(i), rExpected = At(nBase + i);
            VNObject *pValue = Call(f.m_pwszName, {m_pContext->NewNumber(a)});
            double rActual = 0.0;
            ASSERT_TRUE(pValue != nullptr && pValue->AsNumber(rActual)) << f.m_pwszName;
            Free(pValue);
            // The count rises on every mismatch, but only the first five are printed; the check
            // after the loop reports the total.
            if (!Close(rActual, rExpected, f.m_nUlps) && nFailures++ < 5)
                ADD_FAILURE() << std::string(f.m_pwszName, f.m_pwszName + wcslen(f.m_pwszName)) << "(" << a
                              << ") = " << rActual << ", Python " << rExpected;
        }
        EXPECT_EQ(0, nFailures) << std::string(f.m_pwszName, f.m_pwszName + wcslen(f.m_pwszName));
        nBase += nCount;
    }
    // round: Integers of the 64-bit kind.
    int nRoundFailures = 0;
    for (uint32_t i = 0; i < nCount; i++)
    {
        int64_t nExpected;
        // This block holds 64-bit integers, so it is copied out as such and not read through At,
        // which would take the bits for a double.
        std::memcpy(&nExpected, fixture.data() + (nBase + i) * 8, 8);
        VNObject *pValue = Call(L"round", {m_pContext->NewNumber(At(i))});
        ASSERT_NE(nullptr, pValue);
        EXPECT_EQ(VNObject::typeInteger, pValue->GetTypeId());
        int64_t nActual = 0;
        pValue->AsInteger(nActual);
        Free(pValue);
        if (nActual != nExpected && nRoundFailures++ < 5)
            ADD_FAILURE() << "round(" << At(i) << ") = " << nActual << ", Python " << nExpected;
    }
    EXPECT_EQ(0, nRoundFailures);
    nBase += nCount;
    const Unary aBinary[] = {{L"atan2", 1}, {L"max", 0}, {L"min", 0}, {L"pow", 1}};
    for (const Unary &f : aBinary)
    {
        int nFailures = 0;
        for (uint32_t i = 0; i < nCount; i++)
        {
            // Each binary function owns three blocks in a row. atan2, for example, has a from slot
            // 14,000, b from 15,000 and results from 16,000, and max begins at 17,000.
            double a = At(nBase + i), b = At(nBase + nCount + i), rExpected = At(nBase + 2 * nCount + i);
            VNObject *pValue = Call(f.m_pwszName, {m_pContext->NewNumber(a), m_pContext->NewNumber(b)});
            double rActual = 0.0;
            ASSERT_TRUE(pValue != nullptr && pValue->AsNumber(rActual));
            Free(pValue);
            if (!Close(rActual, rExpected, f.m_nUlps) && nFailures++ < 5)
                ADD_FAILURE() << std::string(f.m_pwszName, f.m_pwszName + wcslen(f.m_pwszName)) << "(" << a << ", " << b
                              << ") = " << rActual << ", Python " << rExpected;
        }
        EXPECT_EQ(0, nFailures) << std::string(f.m_pwszName, f.m_pwszName + wcslen(f.m_pwszName));
        nBase += 3 * nCount;
    }
}

TEST_F(ConsoleMathTest, MathEdgeCases)
{
    struct Case
    {
        const wchar_t *pwszText;
        const wchar_t *pwszValue;
        int32_t nTypeId;
    };
    // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Values beyond 64 bits give
    // the lowest integer whatever their sign. A Number prints with a trailing point, as in "2.",
    // which shows it apart from an Integer. An expression that differs from itself shows a NaN
    // result.
    const Case aCases[] = {
        {L"Math.round(2.5)", L"2", VNObject::typeInteger},
        {L"Math.round(3.5)", L"4", VNObject::typeInteger},
        {L"Math.round(-2.5)", L"-2", VNObject::typeInteger},
        {L"Math.round(1e300)", L"-9223372036854775808", VNObject::typeInteger},
        {L"Math.round(-1e300)", L"-9223372036854775808", VNObject::typeInteger},
        {L"Math.round(0.5)", L"0", VNObject::typeInteger},
        {L"Math.round(1.5)", L"2", VNObject::typeInteger},
        {L"Math.rint(2.5)", L"2.", VNObject::typeNumber},
        {L"Math.sqrt(-1) != Math.sqrt(-1)", L"true", VNObject::typeBoolean},
        {L"Math.atan2(1, 0) == Math.PI / 2", L"true", VNObject::typeBoolean},
        {L"Math.min(3, Math.sqrt(-1)) != Math.min(3, Math.sqrt(-1))", L"true", VNObject::typeBoolean},
        {L"Math.max(3, Math.sqrt(-1)) != Math.max(3, Math.sqrt(-1))", L"true", VNObject::typeBoolean},
        {L"Math.PI == 3.141592653589793", L"true", VNObject::typeBoolean},
        {L"Math.max(2, 7)", L"7.", VNObject::typeNumber},
        {L"Math.min(2, 7)", L"2.", VNObject::typeNumber},
    };
    for (const Case &c : aCases)
    {
        VNObject *pValue = Eval(c.pwszText);
        ASSERT_NE(nullptr, pValue) << c.pwszText;
        EXPECT_EQ(c.pwszValue, TextOf(pValue)) << c.pwszText;
        EXPECT_EQ(c.nTypeId, pValue->Dereference()->GetTypeId()) << c.pwszText;
        Free(pValue);
    }
    VNObject *pRound = Eval(L"Math.round(2.5)");
    EXPECT_EQ(VNInteger::kindInt64, static_cast<VNInteger *>(pRound->Dereference())->GetKind());
    Free(pRound);

    // Reads the number and frees the value, so a value passed in must not be used afterwards.
    auto NumberOf = [&](VNObject *pValue) {
        double r = -1.0;
        EXPECT_TRUE(pValue != nullptr && pValue->AsNumber(r));
        Free(pValue);
        return r;
    };
    VNObject *pE = Eval(L"Math.E");
    EXPECT_EQ(std::exp(1.0), NumberOf(pE));
    // abs clears the sign bit.
    VNObject *pMinusZero = m_pContext->NewNumber(-0.0);
    double rAbs = NumberOf(Native(L"Math", L"abs", nullptr, {pMinusZero}));
    // The sign needs its own check, because 0.0 and -0.0 compare equal and the next line would
    // accept either.
    EXPECT_FALSE(std::signbit(rAbs));
    EXPECT_EQ(0.0, rAbs);
    VNObject *pMinusOneNumber = m_pContext->NewNumber(-1.0);
    EXPECT_TRUE(std::isnan(NumberOf(Native(L"Math", L"sqrt", nullptr, {pMinusOneNumber}))));
    Free(pMinusOneNumber);
    Free(pMinusZero);
    // Missing and null arguments read as 0.0 (the natives themselves: the
    // script's overload choice wants both).
    VNObject *pFive = m_pContext->NewInteger(5, VNInteger::kindInt64);
    VNObject *pMinusOne = m_pContext->NewInteger(-1, VNInteger::kindInt64);
    VNObject *pMax = Native(L"Math", L"max", nullptr, {pFive});
    ASSERT_NE(nullptr, pMax);
    // The type is checked before NumberOf, which frees pMax.
    EXPECT_EQ(VNObject::typeNumber, pMax->GetTypeId());
    EXPECT_EQ(5.0, NumberOf(pMax));
    // The missing argument takes part as 0.0 and is not skipped: the larger of -1 and 0 is 0,
    // while min below keeps -1.
    EXPECT_EQ(0.0, NumberOf(Native(L"Math", L"max", nullptr, {pMinusOne})));
    EXPECT_EQ(0.0, NumberOf(Native(L"Math", L"max", nullptr, {pMinusOne, nullptr})));
    EXPECT_EQ(-1.0, NumberOf(Native(L"Math", L"min", nullptr, {pMinusOne})));
    EXPECT_EQ(0.0, NumberOf(Native(L"Math", L"floor", nullptr, {})));
    VNObject *pText = Str(L"not a number");
    // Text that is no number also reads as 0.0, and the cosine of 0 is 1.
    EXPECT_EQ(1.0, NumberOf(Native(L"Math", L"cos", nullptr, {pText})));
    Free(pText);
    Free(pFive);
    Free(pMinusOne);
    EXPECT_EQ(L"", TakePending());
}

} // namespace VelnorTest
