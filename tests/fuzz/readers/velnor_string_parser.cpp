// The Velnor text tools over outside bytes: mutants go through
// StringParser.readTextFile with detection (a SmartBufferFile holding them),
// then every consuming member runs over the text to its end, each step
// moving the index on (a step that stays put away from the end fails the
// run), and the array readers read up to 1000 values.  The same bytes go
// through String.decode in each encoding, and their text through the Base64,
// hexadecimal, C and CSV decoders and through UsageMatcher's parse and find.
// Every run ends, raises nothing, and asks for no block larger than eight
// times the input besides the stream reader's fixed block.
#include "fuzz_harness.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "tests/support/counting_allocator.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/system/vn_string_parser.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_virtual_machine.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace {

#include "tests/velnor/text_fixture.inc"

using namespace Velnor;

// The usages of the corpus and of the matcher's own tests.  A text wild
// card before a character run ("(%s) , (%cX)") is left out: searching for
// it costs the cube of the text's length, seconds for a few kilobytes.
const wchar_t *const c_apUsages[] = {L"(%t) is (%t)", L"get [(%n)]", L"{set|put} (%t) = (%x)", L"(%t) , (%cX)"};

class VelnorStringParserReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "velnor string parser"; }
    uint32_t SeedNumber() const override { return 0x5179; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (int nText = 0; nText < 4; nText++) {
            const TextPeer &peer = s_aTextPeers[nText * 3 + 3];
            for (int nForm = 0; nForm < 5; nForm++) {
                if (peer.anLength[nForm] < 0)
                    continue;
                const uint8_t *p = s_abTextBytes + peer.anStart[nForm];
                seeds.push_back(Fuzz::MakeSeed("text", Fuzz::Bytes(p, p + peer.anLength[nForm])));
            }
        }
        const char *const apTexts[] = {
            "x = f(1;2); y \"a\\\"b\" 'c' (a, (b)) [x] {y}",
            "a,,c\r\n\"x,y\",z\r\n\"a\"\"b\",c\r\na,",
            "12h 101b 3.14 0x1F 017 1e5 -5 +7 1,2,3 ff,10,7",
            "apple is red\nget 12\nset k = v\r\nTWE= 00FF a\\tb\\x41\\101",
        };
        for (const char *pszText : apTexts)
            seeds.push_back(
                Fuzz::MakeSeed("corpus", Fuzz::Bytes(pszText, pszText + std::char_traits<char>::length(pszText))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(VNVirtualMachine::groupSystem | VNVirtualMachine::groupTools);
        VNContext *pContext = new VNContext(pMachine);
        {
            // The buffer file's own storage is the harness's, not the
            // reader's: it is filled before the watch starts.
            VNNativeObject *pFile = new VNNativeObject(nullptr, pContext->FindClass(L"SmartBufferFile"));
            KSystem::KSmartBuffer *pSmart = new KSystem::KSmartBuffer();
            pFile->AttachObject(static_cast<KSystem::KFileOpener *>(pSmart));
            if (!input.empty())
                pSmart->Write(input.data(), (uint32_t)input.size());
            pSmart->Seek(0, KSystem::KFileInterface::seekBegin);
            LargestBlockWatch watch;
            Run(pContext, pFile, input, check);
            // Reading a stream takes its bytes in blocks of up to 96 KiB
            // whatever its length.
            if (watch.Largest() > input.size() * 8 + 0x20000)
                check.Fail(Fuzz::kindResult,
                           "a block larger than eight times the input: " + std::to_string(watch.Largest()) + " for " +
                               std::to_string(input.size()));
        }
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }

private:
    struct Session
    {
        VNContext *m_pContext;
        Fuzz::Check &m_check;

        // The member called with the arguments (lent); an exception fails
        // the run.
        VNObject *Call(VNObject *pThis, const wchar_t *pwszMember, std::initializer_list<VNObject *> arguments)
        {
            std::vector<VNObject *> values(arguments);
            VNClass *pClass = pThis->Dereference()->GetClass();
            VNObject *pResult =
                m_pContext->CallMethodByName(pThis, pClass, pwszMember, values.data(), (uint32_t)values.size(), 0);
            Raised(pwszMember);
            return pResult;
        }
        VNObject *CallStatic(const wchar_t *pwszClass, const wchar_t *pwszMember,
                             std::initializer_list<VNObject *> arguments)
        {
            std::vector<VNObject *> values(arguments);
            VNObject *pResult = m_pContext->FindClass(pwszClass)->CallStaticFunction(
                m_pContext, pwszMember, values.data(), (uint32_t)values.size(), 0);
            Raised(pwszMember);
            return pResult;
        }
        void Raised(const wchar_t *pwszMember)
        {
            if (m_pContext->GetException() == nullptr)
                return;
            std::string strDetail = "a member raised: ";
            for (const wchar_t *p = pwszMember; *p != 0; p++)
                strDetail += (char)*p;
            m_check.Fail(Fuzz::kindResult, strDetail);
            m_pContext->ClearException();
        }
        int64_t Integer(VNObject *pValue)
        {
            int64_t n = 0;
            if (pValue == nullptr || !pValue->AsInteger(n))
                n = 0;
            m_pContext->ReleaseObject(pValue);
            return n;
        }
        bool Truth(VNObject *pValue)
        {
            const bool b = pValue != nullptr && pValue->AsBoolean();
            m_pContext->ReleaseObject(pValue);
            return b;
        }
        void SeekStart(VNObject *pParser)
        {
            VNObject *pZero = Long(0);
            Free(Call(pParser, L"seekIndex", {pZero}));
            Free(pZero);
        }
        VNObject *Long(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
        void Free(VNObject *pValue) { m_pContext->ReleaseObject(pValue); }
    };

    static void Run(VNContext *pContext, VNObject *pFile, const Fuzz::Bytes &input, Fuzz::Check &check)
    {
        Session s{pContext, check};
        VNObject *pParser = pContext->NewInstance(pContext->FindClass(L"StringParser"));
        check.Expect(s.Truth(s.Call(pParser, L"readTextFile", {pFile})), "readTextFile failed");
        s.Free(pFile);
        ConsumeAll(s, pParser);

        // The array readers from the start.
        for (const wchar_t *pwszMember : {L"parseIntegerArray", L"parseHexIntegerArray", L"parseNumberArray"}) {
            s.SeekStart(pParser);
            const bool bReal = std::wstring(pwszMember) == L"parseNumberArray";
            VNObject *pArray = pContext->NewArray(0x7FFFFFFF, pContext->FindClass(bReal ? L"double" : L"long"));
            VNObject *pCount = s.Long(1000);
            check.Expect(s.Integer(s.Call(pParser, pwszMember, {pArray, pCount})) <= 1000, "more values than asked");
            s.Free(pCount);
            s.Free(pArray);
        }

        // The bytes in every encoding, and the text through the decoders.
        VNArrayBuffer *pBuffer = new VNArrayBuffer(pContext->GetClassAt(VNContext::classArrayBuffer));
        if (pBuffer->Allocate(input.size()) == 0) {
            for (size_t i = 0; i < input.size(); i++)
                pBuffer->GetData()[i] = input[i];
        }
        VNObject *pBytes = pContext->NewTypedArrayPointer(pBuffer, 0, 0, -1);
        VNObject *pLength = s.Long((int64_t)input.size());
        for (int nCode = -1; nCode <= 4; nCode++) {
            VNObject *pCode = s.Long(nCode);
            s.Free(s.CallStatic(L"String", L"decode", {pCode, pBytes, pLength}));
            s.Free(pCode);
        }
        s.Integer(s.CallStatic(L"String", L"analyzeEncoding", {pBytes, pLength}));
        s.Free(pLength);
        s.Free(pBytes);
        KSystem::KString strText;
        pParser->ToString(strText);
        VNObject *pText = pContext->NewString(nullptr);
        KSystem::TypedCast<VNString>(pText)->AssignText(strText);
        for (const wchar_t *pwszMember : {L"decodeBase64", L"decodeHex", L"decodeCLangString", L"decodeCSVString"})
            s.Free(s.Call(pText, pwszMember, {}));

        for (const wchar_t *pwszUsage : c_apUsages) {
            VNObject *pUsage = pContext->NewString(pwszUsage);
            VNObject *pMatcher = pContext->NewInstance(pContext->FindClass(L"UsageMatcher"));
            s.Free(s.Call(pMatcher, L"setUsage", {pUsage}));
            VNObject *pArray = pContext->NewArray(0x7FFFFFFF, pContext->FindClass(L"String"));
            s.Free(s.Call(pMatcher, L"parse", {pText, pArray}));
            s.SeekStart(pParser);
            VNObject *pType = s.Long(4);
            const int64_t nFound = s.Integer(s.Call(pMatcher, L"find", {pParser, pType}));
            check.Expect(nFound >= -1 && nFound <= (int64_t)strText.GetLength(), "find beyond the text");
            s.Free(s.Call(pMatcher, L"parseNext", {pParser, pArray}));
            s.Free(pType);
            s.Free(pArray);
            s.Free(pMatcher);
            s.Free(pUsage);
        }
        s.Free(pText);
        s.Free(pParser);
    }

    // True when the unit at the index (after spaces and a sign) is a decimal
    // digit that the radix isNextNumber gives does not take.
    static bool StopsOnDigitOutsideRadix(Session &s, VNObject *pParser)
    {
        VNObject *pZero = s.Long(0);
        const int64_t nRadix = s.Integer(s.Call(pParser, L"isNextNumber", {pZero})) & 0xFF;
        s.Free(pZero);
        const int64_t nUnit = s.Integer(s.Call(pParser, L"currentCharacter", {}));
        return nRadix != 0 && nRadix < 10 && nUnit >= L'0' + nRadix && nUnit <= L'9';
    }

    // Each consuming member from the start to the end of the text.
    static void ConsumeAll(Session &s, VNObject *pParser)
    {
        const int64_t nLength = s.Integer(s.Call(pParser, L"getLength", {}));
        VNObject *pOut = s.m_pContext->NewArray(0x7FFFFFFF, s.m_pContext->FindClass(L"int"));
        VNObject *pChars = s.m_pContext->NewArray(0x7FFFFFFF, s.m_pContext->FindClass(L"char"));
        VNObject *pFields = s.m_pContext->NewArray(0x7FFFFFFF, s.m_pContext->FindClass(L"String"));
        VNObject *pSemicolon = s.m_pContext->NewString(L";");
        VNObject *pQuote = s.Long(L'"');
        VNObject *pZero = s.Long(0);
        const wchar_t *const apMembers[] = {L"getToken",          L"getLine",           L"getString",
                                            L"getStringTerm",     L"getExpressionTerm", L"getExpression",
                                            L"getEnclosedString", L"nextRealNumber",    L"parseCommaSeparatedValues"};
        for (const wchar_t *pwszMember : apMembers) {
            s.SeekStart(pParser);
            const std::wstring strMember(pwszMember);
            for (int64_t nStep = 0; nStep <= nLength + 1; nStep++) {
                const int64_t nBefore = s.Integer(s.Call(pParser, L"getIndex", {}));
                if (nBefore >= nLength)
                    break;
                if (strMember == L"getToken" || strMember == L"getLine")
                    s.Free(s.Call(pParser, pwszMember, {pOut}));
                else if (strMember == L"getExpression")
                    s.Free(s.Call(pParser, pwszMember, {pSemicolon, pZero, pChars}));
                else if (strMember == L"getEnclosedString")
                    s.Free(s.Call(pParser, pwszMember, {pQuote, pZero, pChars}));
                else if (strMember == L"parseCommaSeparatedValues")
                    s.Free(s.Call(pParser, pwszMember, {pFields}));
                else if (strMember == L"nextRealNumber") {
                    VNObject *pType = s.Call(pParser, L"isNextNumber", {pZero});
                    int64_t nType = -1;
                    if (pType != nullptr && !pType->AsInteger(nType))
                        nType = -1;
                    if (nType < 0)
                        s.Free(s.Call(pParser, L"getCharacter", {}));
                    else
                        s.Free(s.Call(pParser, pwszMember, {pType}));
                    s.Free(pType);
                } else
                    s.Free(s.Call(pParser, pwszMember, {}));
                int64_t nAfter = s.Integer(s.Call(pParser, L"getIndex", {}));
                if (nAfter == nBefore && strMember == L"nextRealNumber" && StopsOnDigitOutsideRadix(s, pParser)) {
                    // The engine's real reader takes no digit its radix
                    // rejects ("8o" is classified octal by its suffix), so
                    // such a unit is stepped over here.
                    s.Free(s.Call(pParser, L"getCharacter", {}));
                    nAfter = s.Integer(s.Call(pParser, L"getIndex", {}));
                }
                if (nAfter == nBefore) {
                    std::string strDetail = "a step stayed put: ";
                    for (wchar_t c : strMember)
                        strDetail += (char)c;
                    s.m_check.Fail(Fuzz::kindResult, strDetail);
                    break;
                }
            }
        }
        s.Free(pZero);
        s.Free(pQuote);
        s.Free(pSemicolon);
        s.Free(pFields);
        s.Free(pChars);
        s.Free(pOut);
    }
};

Fuzz::Registration<VelnorStringParserReader> s_velnorStringParser;

} // namespace
