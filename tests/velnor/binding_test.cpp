// The library-class binding: native methods and static functions declared
// from texts, constants and fields, nested classes, the member and element
// accessors, the checks of this; the argument list, the formatter over
// script values and the context's accessors; the members of Class, of the
// number classes and of Array.
#include "typed_memory_fixture.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string_parser.h"
#include "velnor/system/vn_array.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_native_object.h"

#include <cstring>
#include <string>
#include <vector>

namespace VelnorTest {

// Declares native functions, constants and fields on script classes, calls them, and compares
// results, reported errors and pending exceptions. Declarations are given as texts with a function
// pointer; their parse errors go to a tracer, while failures during a call wait on the context as
// exceptions, so the two are checked separately. The fixture installs the array class, rebuilds
// the context, links the base classes and only then defines members. Small natives echo what
// reached them, in their result or in g_seen. Arguments given to the fixture's Call are released
// there, but the receiver and the result stay with the test.
struct FormatArgument
{
    // Selects the field that is read: 0 takes nInteger, 1 takes nRealBits, and other values take
    // pwszText.
    int nKind;
    int64_t nInteger;
    // The bit pattern of a double, copied into one with memcpy, so the row fixes the exact value
    // without rounding from a decimal literal.
    uint64_t nRealBits;
    const wchar_t *pwszText;
};

// One format call with its expected text. The formatter test builds script values from the
// arguments, formats them and releases them again.
struct FormatRow
{
    const wchar_t *pwszFormat;
    // How many entries of aArguments are in use, counted from the front; it may not exceed 3.
    uint32_t nCount;
    FormatArgument aArguments[3];
    const wchar_t *pwszExpected;
};

// One call of a bit-pattern function. How the two 64-bit fields are read depends on the direction
// of the conversion.
struct BitsRow
{
    // Index into the name table of the test. Functions 0 and 1 turn a number into bits, 2 and 3
    // turn bits into a number.
    int nFunction;
    // With 0 the native is called with an argument count of zero, which checks what it gives when
    // nothing is passed.
    int nPresent;
    // For functions 0 and 1 these are the bits of the double to pass, also where the function
    // itself works on a float; for 2 and 3 it is the integer argument.
    int64_t nArgument;
    // For functions 2 and 3 this is the bit pattern of the result read as a double, not the number
    // itself.
    int64_t nExpected;
};

#include "binding_fixture.inc"

// Every error a declaration reports, in order.
class RecordingTracer : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *pwszMessage) override
    {
        // A null message is kept as an empty entry, so the size of the list still equals the
        // number of reports.
        m_messages.push_back(pwszMessage != nullptr ? pwszMessage : L"");
    }
    std::vector<std::wstring> m_messages;
};

// The engine object of the native-class tests.
class BindingEngine : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(BindingEngine)

public:
    // SkinValue returns this number, so a result of 41 shows that the call reached the attached
    // engine object.
    int m_nValue = 41;
};

// A value whose elements cannot be written.
class ReadOnlyValue : public VNObject
{
public:
    explicit ReadOnlyValue(VNClass *pClass) : VNObject(pClass, typeOther) {}
    VNObject *SetElementAt(VNContext *pContext, uint32_t, VNObject *pValue) override
    {
        // The store owns pValue even when it refuses it, so the reference is dropped before the
        // exception is raised; without this the value would leak.
        pContext->ReleaseObject(pValue);
        pContext->ThrowException(L"読み取り専用です");
        return nullptr;
    }
    VNObject *CloneDeep(VNContext *) override { return new ReadOnlyValue(m_pClass); }
};

} // namespace VelnorTest

// Stands at global scope with the qualified name, which is why the namespace is closed before it
// and opened again after it.
NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::BindingEngine, KSystem::KObject)

namespace VelnorTest {

namespace {

// What the last native saw.
struct Seen
{
    uint32_t nCount;
    int32_t nMaxAtlasSize;
    int32_t nReqBatchCount;
    uint32_t nData;
};
// Written by AtlasNative alone, so its fields are meaningful only right after a call that reached
// that native; the other natives leave the old values in place.
Seen g_seen;

// Applies its own defaults, because the list holds just what the caller wrote. A call with the
// single argument 100 records a count of 1 and the values 100 and 3, and returns 1.
VNObject *AtlasNative(VNContext *pContext, uint32_t nData, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    g_seen.nCount = nArguments;
    g_seen.nMaxAtlasSize = nArguments > 0 ? arguments.GetIntegerAt(0, 2048) : 2048;
    g_seen.nReqBatchCount = nArguments > 1 ? arguments.GetIntegerAt(1, 3) : 3;
    g_seen.nData = nData;
    return pContext->NewInteger(nArguments, 7);
}

// Returns the number of arguments that arrived, which shows both that a call got through and that
// declared defaults were not added to it.
VNObject *CountNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t nArguments)
{
    return pContext->NewInteger(nArguments, 7);
}

// Gives back the integer value of this, or nullptr where this is missing or has no integer form.
VNObject *ThisValueNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    int64_t n = 0;
    return pThis != nullptr && pThis->AsInteger(n) ? pContext->NewInteger(n, 7) : nullptr;
}

// Acts as the constructor of SkinManager. GetConstructedThis raises and gives null when the new
// object is no native object, and then nothing is attached. An attached engine object belongs to
// its holder, so the tests do not delete it.
VNObject *SkinInit(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, L"SkinManager");
    if (pNative != nullptr)
        pNative->AttachObject(new BindingEngine());
    return nullptr;
}

// A nullptr result means GetThisObject found no engine object; an exception is pending by then,
// either its own or one raised earlier.
VNObject *SkinValue(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    BindingEngine *pEngine = VNNativeObject::GetThisObject<BindingEngine>(pContext, pThis);
    return pEngine != nullptr ? pContext->NewInteger(pEngine->m_nValue, 7) : nullptr;
}

// A class that declares a nested class and fields of its instances.
class OuterClass : public VNClass
{
public:
    explicit OuterClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Outer") {}
    // Runs when the class is defined. It builds the nested class first and then the fields that
    // constructed instances receive.
    void DefineMembers(VNContext *pContext) override
    {
        // The nested class is defined and its layout finished before it becomes a member.
        // DefineMember takes over the reference to it, and the value it returns is released
        // straight away.
        VNClass *pInner = new VNClass(pContext->GetClassAt(VNContext::classClass), L"Inner");
        pInner->Define(pContext);
        pInner->FinishLayout(pContext);
        pContext->ReleaseObject(DefineMember(pContext, L"Inner", pInner));
        // The fields go on a prototype instance and not on the class itself. The prototype has to
        // be set before GetPrototypeInstance is asked for it.
        SetPrototypeInstance(new VNGenericObject(this));
        VNObject *pInstance = GetPrototypeInstance();
        // Attributes of 0 in place of attrConstant make these ordinary fields, although the calls
        // are the ones used for constants.
        pInstance->DefineIntegerConstant(pContext, L"nFlags", 0, 0);
        pInstance->DefineStringConstant(pContext, L"strComposition", L"", 0);
        // Here the attributes come before the value, the reverse of the integer and text forms;
        // swapping them would still compile.
        pInstance->DefineNumberConstant(pContext, L"rScale", 0, 1.5);
    }
};

} // namespace

// Extends the typed-memory fixture with a full array class, a common base class and helpers for
// calls and results. Tests that use Call or IntegerOf need to know which references these release.
class BindingFixture : public TypedMemoryFixture
{
protected:
    void SetUp() override
    {
        TypedMemoryFixture::SetUp();
        m_pArrayClass = new VNArrayClass(m_pClass);
        Register(VNContext::classArray, m_pArrayClass);
        // The earlier context was made before the array class was registered, so a new one
        // replaces it before anything is defined.
        delete m_pContext;
        m_pContext = new VNContext(m_pMachine);
        // As the machine defines them: every class derives from Object.
        VNClass *pObject = ClassAt(VNContext::classObject);
        // Empty table places are skipped, a class that already has a base keeps it, and Object is
        // left out because it cannot derive from itself.
        for (int i = 0; i < VNContext::classTableSize; i++)
        {
            VNClass *pClass = ClassAt(i);
            if (pClass != nullptr && pClass != pObject && pClass->GetBaseClass() == nullptr)
                pClass->SetBaseClass(m_pContext, pObject);
        }
        // Members are defined after the base classes are linked and with the new context. The
        // typed arrays in later tests find these members through their base.
        m_pArrayClass->DefineMembers(m_pContext);
        m_pClass->DefineMembers(m_pContext);
        // An error raised during set-up would otherwise stay pending and turn up in the first
        // check of some test.
        EXPECT_EQ(L"", TakePending());
    }

    // Clears the defined flag, registers the class and defines it last, so DefineMembers runs for
    // a class the machine already knows. The argument itself is returned so that calls can be
    // chained.
    VNClass *Registered(VNClass *pClass)
    {
        pClass->SetDefined(false);
        m_pMachine->RegisterClass(pClass, true);
        pClass->Define(m_pContext);
        return pClass;
    }
    VNObject *NewString(const wchar_t *pwszText) { return m_pContext->NewString(pwszText); }
    // FindMethod adds a reference, which is dropped before returning. The result is therefore
    // borrowed: it stays valid while the class keeps the method, and callers must not Free it. A
    // name that is not found gives nullptr.
    VNFunctionObject *Method(VNClass *pClass, const wchar_t *pwszName)
    {
        VNObject *pMethod = pClass->FindMethod(pwszName);
        Free(pMethod);
        return KSystem::TypedCast<VNFunctionObject>(pMethod);
    }
    // Consumes the arguments: each is released after the call, whether or not it succeeded, so
    // callers pass new values or added references. pThis is not released, and the result belongs
    // to the caller.
    VNObject *Call(VNObject *pThis, VNClass *pClass, const wchar_t *pwszName, std::vector<VNObject *> arguments)
    {
        VNObject *pResult =
            m_pContext->CallMethodByName(pThis, pClass, pwszName, arguments.data(), (uint32_t)arguments.size(), 1);
        for (VNObject *p : arguments)
            Free(p);
        return pResult;
    }
    // The integer value of a result, which is released.
    int64_t IntegerOf(VNObject *pValue)
    {
        // Stands for no result or one without an integer form, so no test may expect a genuine
        // -999.
        int64_t n = -999;
        // AsInteger can write to n and still fail, as it does with 0 for an array, so the marker
        // is set again.
        if (pValue == nullptr || !pValue->AsInteger(n))
            n = -999;
        Free(pValue);
        return n;
    }
    // Looks at the pending exception without clearing it. It must be called before TakePending,
    // after which there is nothing left to look at. Without an exception, or with one that has no
    // class, the text is empty.
    std::wstring PendingClassName()
    {
        VNObject *pException = m_pContext->GetException();
        return pException != nullptr && pException->GetClass() != nullptr ? Text(pException->GetClass()->GetName())
                                                                          : std::wstring();
    }

    VNArrayClass *m_pArrayClass = nullptr;
};

// Declarations ------------------------------------------------------------------------

TEST_F(BindingFixture, NativeReceivesTheArgumentsAsPassedAndAppliesItsDefaults)
{
    VNClass *pClass = NewClass(L"Atlas");
    RecordingTracer tracer;
    const wchar_t wszHelp[] = L"packs the images";
    // The parameter text yields two arguments with defaults. The prototype stores those defaults,
    // but they are not passed to the native.
    VNFunctionPrototype *pPrototype =
        pClass->AddNativeMethod(m_pContext, &tracer, L"build", L"int",
                                L"int nMaxAtlasSize = 2048, int nReqBatchCount = 3", &AtlasNative, 0, wszHelp);
    ASSERT_NE(nullptr, pPrototype);
    EXPECT_TRUE(tracer.m_messages.empty());
    EXPECT_EQ(2u, pPrototype->GetArgumentCount());
    // GetArgumentDefault hands out the prototype's own reference and IntegerOf releases what it
    // gets, so AddRef keeps the count in balance.
    EXPECT_EQ(2048, IntegerOf(pPrototype->GetArgumentDefault(0)->AddRef()));
    EXPECT_EQ(3, IntegerOf(pPrototype->GetArgumentDefault(1)->AddRef()));
    EXPECT_EQ(ClassAt(VNContext::classInt), pPrototype->m_pReturnClass);
    EXPECT_EQ(pClass, pPrototype->m_pOwnerClass);
    EXPECT_EQ(0u, pPrototype->m_nNativeData);
    // The help text is the class's own copy.
    ASSERT_NE(nullptr, pPrototype->m_pwszHelp);
    // A different address with equal text shows that the help was copied, so the caller's buffer
    // need not outlive the prototype.
    EXPECT_NE(wszHelp, pPrototype->m_pwszHelp);
    EXPECT_EQ(std::wstring(wszHelp), pPrototype->m_pwszHelp);

    VNObject *pObject = new VNGenericObject(pClass);
    // The declared defaults let a call without arguments match, yet the native sees a count of 0
    // and fills in 2048 and 3 by itself.
    EXPECT_EQ(0, IntegerOf(Call(pObject, pClass, L"build", {})));
    EXPECT_EQ(0u, g_seen.nCount);
    EXPECT_EQ(2048, g_seen.nMaxAtlasSize);
    EXPECT_EQ(3, g_seen.nReqBatchCount);
    EXPECT_EQ(1, IntegerOf(Call(pObject, pClass, L"build", {Int32(100)})));
    EXPECT_EQ(100, g_seen.nMaxAtlasSize);
    EXPECT_EQ(3, g_seen.nReqBatchCount);
    EXPECT_EQ(2, IntegerOf(Call(pObject, pClass, L"build", {Int32(100), Int32(7)})));
    EXPECT_EQ(7, g_seen.nReqBatchCount);
    EXPECT_EQ(0u, g_seen.nData);
    // Without entry the method waits for a script subclass to override it.
    VNFunctionPrototype *pHook = pClass->AddNativeMethod(m_pContext, &tracer, L"hitTest", L"boolean", L"int x, int y",
                                                         nullptr, VNFunctionPrototype::flagProtected, nullptr);
    ASSERT_NE(nullptr, pHook);
    EXPECT_EQ(nullptr, pHook->m_pfnNative);
    EXPECT_EQ(VNFunctionPrototype::flagProtected, pHook->m_nFlags);
    EXPECT_EQ(nullptr, pHook->m_pwszHelp);
    // Declaring without a native is accepted. The failure comes with the call, which raises the
    // pure-virtual error and has no result, hence -999.
    EXPECT_EQ(-999, IntegerOf(Call(pObject, pClass, L"hitTest", {Int32(1), Int32(2)})));
    EXPECT_EQ(L"純粋仮想関数を呼び出しています", TakePending());
    Free(pObject);
    Free(pClass);
}

// Each row declares one method from a parameter text. Either the prototype has the expected
// argument count and flags, or one error is reported and no method exists.
TEST_F(BindingFixture, ParameterTextsAndTheirFourErrors)
{
    struct Case
    {
        const wchar_t *pwszText;
        // Null for a text that must be accepted; otherwise the one message the tracer has to
        // receive.
        const wchar_t *pwszError;
        // The variadic mark is not counted, so "String fmt, ..." has 1 argument and "..." has 0.
        uint32_t nArguments;
        uint32_t nFlags;
    };
    // A type may be left out, so the bare x in "x, int y = -1" is a name and the text gives 2
    // arguments. A bare int is read as a type, which is why it is reported as lacking a name.
    const Case aCases[] = {
        {L"", nullptr, 0, 0},
        {L"void", nullptr, 0, 0},
        {L"String fmt, ...", nullptr, 1, VNFunctionPrototype::flagVariadic},
        {L"...", nullptr, 0, VNFunctionPrototype::flagVariadic},
        {L"byte[] b, int off, int len", nullptr, 3, 0},
        {L"x, int y = -1", nullptr, 2, 0},
        {L"void, x", L"void 指定の書式が不正です", 0, 0},
        {L"void x", L"void 指定の書式が不正です", 0, 0},
        {L"int a, ..., int b", L"引数が ... で終わっていません", 0, 0},
        {L"int", L"引数名が指定されていません", 0, 0},
        {L"int a, String", L"引数名が指定されていません", 0, 0},
        {L"int a int b", L"引数が ',' で区切られていません", 0, 0},
    };
    VNClass *pClass = NewClass(L"Texts");
    int nIndex = 0;
    for (const Case &c : aCases)
    {
        // A name for each row, m0, m1 and so on, keeps the rows from becoming overloads of one
        // method, so FindMethod answers for this row alone.
        std::wstring strName = L"m" + std::to_wstring(nIndex++);
        // A new tracer for each row makes a size of 1 mean exactly one error for this text.
        RecordingTracer tracer;
        VNFunctionPrototype *pPrototype = pClass->AddNativeMethod(m_pContext, &tracer, strName.c_str(), nullptr,
                                                                  c.pwszText, &CountNative, 0, nullptr);
        VNObject *pMethod = pClass->FindMethod(strName.c_str());
        if (c.pwszError == nullptr)
        {
            ASSERT_NE(nullptr, pPrototype) << c.pwszText;
            EXPECT_TRUE(tracer.m_messages.empty()) << c.pwszText;
            EXPECT_EQ(c.nArguments, pPrototype->GetArgumentCount()) << c.pwszText;
            EXPECT_EQ(c.nFlags, pPrototype->m_nFlags) << c.pwszText;
            EXPECT_NE(nullptr, pMethod);
        }
        else
        {
            EXPECT_EQ(nullptr, pPrototype) << c.pwszText;
            ASSERT_EQ(1u, tracer.m_messages.size()) << c.pwszText;
            EXPECT_EQ(c.pwszError, tracer.m_messages[0]);
            EXPECT_EQ(nullptr, pMethod) << "nothing is declared for " << std::wstring(c.pwszText);
        }
        // Parse errors go to the tracer and must not be left on the context as well.
        EXPECT_EQ(L"", TakePending());
        Free(pMethod);
    }
    Free(pClass);
}

// Both methods share one native that returns the count, so the outcome depends only on how the
// parameter list matches. A variadic list needs its fixed part and takes any rest; a fixed list
// takes its exact count.
TEST_F(BindingFixture, VariadicAndFixedParameterListsChooseByCount)
{
    VNClass *pClass = NewClass(L"Printer");
    RecordingTracer tracer;
    VNFunctionPrototype *pFormat =
        pClass->AddNativeMethod(m_pContext, &tracer, L"printf", nullptr, L"String fmt, ...", &CountNative, 0, nullptr);
    VNFunctionPrototype *pPrint =
        pClass->AddNativeMethod(m_pContext, &tracer, L"print", nullptr, L"String s", &CountNative, 0, nullptr);
    ASSERT_NE(nullptr, pFormat);
    ASSERT_NE(nullptr, pPrint);
    VNObject *pObject = new VNGenericObject(pClass);
    // One argument fills the fixed parameter and the variadic part may be empty.
    EXPECT_EQ(1, IntegerOf(Call(pObject, pClass, L"printf", {NewString(L"%d")})));
    EXPECT_EQ(3, IntegerOf(Call(pObject, pClass, L"printf", {NewString(L"%d%d"), Int32(1), Int32(2)})));
    // The format parameter has no default, so a call without arguments matches nothing and raises.
    EXPECT_EQ(-999, IntegerOf(Call(pObject, pClass, L"printf", {})));
    EXPECT_EQ(L"関数の呼び出しで引数がプロトタイプに一致しません", TakePending());
    EXPECT_EQ(1, IntegerOf(Call(pObject, pClass, L"print", {NewString(L"a")})));
    // Without the variadic mark a second argument is one too many.
    EXPECT_EQ(-999, IntegerOf(Call(pObject, pClass, L"print", {NewString(L"a"), NewString(L"b")})));
    EXPECT_EQ(L"関数の呼び出しで引数がプロトタイプに一致しません", TakePending());
    Free(pObject);
    Free(pClass);
}

TEST_F(BindingFixture, ReturnTypesNestedClassesAndTheDeclarationText)
{
    // OuterClass makes its nested class while it is being defined, so Inner can be found only
    // after Registered has run.
    OuterClass *pOuter = new OuterClass(m_pClass);
    Registered(pOuter);
    EXPECT_EQ(L"", TakePending());
    VNClass *pInner = m_pContext->FindClass(L"Outer.Inner");
    ASSERT_NE(nullptr, pInner);
    EXPECT_EQ(L"Outer.Inner", Text(pInner->GetQualifiedName()));
    // GetName gives just the last part of the path; the qualified name adds the outer class.
    EXPECT_EQ(L"Inner", Text(pInner->GetName()));
    EXPECT_EQ(pOuter, pInner->GetOuterClass());

    struct Case
    {
        const wchar_t *pwszReturn;
        // Null means the method is still declared but has no result class.
        VNClass *pExpected;
    };
    VNClass *pString = ClassAt(VNContext::classString);
    // The dot and the double colon lead to the same nested class. An unknown name such as
    // NoSuchClass is no error here: it leaves the result class null, just as "void" and a missing
    // text do.
    const Case aCases[] = {
        {L"String", pString},
        {L"String[]", m_pMachine->GetArrayClass(pString, 1)},
        {L"int[][]", m_pMachine->GetArrayClass(ClassAt(VNContext::classInt), 2)},
        {L"Outer.Inner", pInner},
        {L"Outer::Inner", pInner},
        {L"double", ClassAt(VNContext::classDouble)},
        {L"void", nullptr},
        {L"NoSuchClass", nullptr},
        {nullptr, nullptr},
    };
    VNClass *pClass = NewClass(L"Returns");
    int nIndex = 0;
    for (const Case &c : aCases)
    {
        std::wstring strName = L"r" + std::to_wstring(nIndex++);
        RecordingTracer tracer;
        VNFunctionPrototype *pPrototype =
            pClass->AddNativeMethod(m_pContext, &tracer, strName.c_str(), c.pwszReturn, L"", &CountNative, 0, nullptr);
        ASSERT_NE(nullptr, pPrototype) << strName;
        EXPECT_EQ(c.pExpected, pPrototype->m_pReturnClass) << strName;
        EXPECT_TRUE(tracer.m_messages.empty()) << strName;
    }
    EXPECT_EQ(L"String[]", Text(aCases[1].pExpected->GetName()));
    RecordingTracer tracer;
    // An array length in the type text is rejected outright, in contrast to the unknown class name
    // above, and no method is left behind.
    EXPECT_EQ(nullptr,
              pClass->AddNativeMethod(m_pContext, &tracer, L"sized", L"int[3]", L"", &CountNative, 0, nullptr));
    ASSERT_EQ(1u, tracer.m_messages.size());
    EXPECT_EQ(L"配列型の記述に配列長が含まれています", tracer.m_messages[0]);
    EXPECT_EQ(L"", TakePending());
    VNObject *pSized = pClass->FindMethod(L"sized");
    EXPECT_EQ(nullptr, pSized);
    Free(pSized);

    // A method without result class is declared "void".
    KSystem::KString strDeclaration;
    pClass->WriteMethods(m_pContext, strDeclaration);
    std::wstring strText = Text(strDeclaration);
    // Method names follow the row index: r8 is the row without a return text, r1 is String[] and
    // r3 is Outer.Inner.
    EXPECT_NE(std::wstring::npos, strText.find(L"void r8("));
    EXPECT_NE(std::wstring::npos, strText.find(L"String[] r1("));
    EXPECT_NE(std::wstring::npos, strText.find(L"Outer.Inner r3("));
    Free(pClass);

    // The fields every instance receives.
    VNObject *pInstance = pOuter->Construct(m_pContext, nullptr);
    ASSERT_NE(nullptr, pInstance);
    // The fallback of 9 differs from the stored 0, so reading 0 shows that the instance has the
    // field.
    EXPECT_EQ(0, pInstance->GetIntegerMember(m_pContext, L"nFlags", 9));
    // Starts as true, so the check below fails if the reader never writes the flag.
    bool bFailed = true;
    EXPECT_EQ(1.5, pInstance->GetNumberMember(m_pContext, L"rScale", &bFailed, 0.0));
    EXPECT_FALSE(bFailed);
    KSystem::KString strComposition(L"old");
    pInstance->GetStringMember(strComposition, m_pContext, L"strComposition", L"default");
    EXPECT_EQ(L"", Text(strComposition));
    Free(pInstance);
}

TEST_F(BindingFixture, AReportAfterADefaultExpressionFindsNoStalePlace)
{
    // The default is evaluated in the parse tree of its text, which is gone
    // when the next declaration reports an error at the context's place.
    VNClass *pClass = NewClass(L"Places");
    RecordingTracer tracer;
    VNFunctionPrototype *pPrototype =
        pClass->AddNativeMethod(m_pContext, &tracer, L"sum", L"int", L"int n = 1 + 2", &CountNative, 0, nullptr);
    ASSERT_NE(nullptr, pPrototype);
    // The expression was evaluated at declaration time, so the prototype holds the value 3 and no
    // longer needs the parse tree.
    EXPECT_EQ(3, IntegerOf(pPrototype->GetArgumentDefault(0)->AddRef()));
    // The context must not keep the node of the evaluated default, since the next error report
    // asks it for the current place.
    EXPECT_EQ(nullptr, m_pContext->GetCurrentNode());
    EXPECT_EQ(nullptr, pClass->AddNativeMethod(m_pContext, &tracer, L"bad", L"int[2]", L"", &CountNative, 0, nullptr));
    // Here both steps meet in one text: the default of a is evaluated first, then the second
    // parameter is reported for its missing name.
    EXPECT_EQ(nullptr, pClass->AddNativeMethod(m_pContext, &tracer, L"bad", nullptr, L"int a = 1, int", &CountNative, 0,
                                               nullptr));
    // One tracer serves all declarations of this test, so the two messages also show the order of
    // the reports.
    ASSERT_EQ(2u, tracer.m_messages.size());
    EXPECT_EQ(L"配列型の記述に配列長が含まれています", tracer.m_messages[0]);
    EXPECT_EQ(L"引数名が指定されていません", tracer.m_messages[1]);
    Free(pClass);
}

TEST_F(BindingFixture, TheTableFormDeclaresEveryRow)
{
    // The row whose entries are all null ends the table; without it the reader would run past the
    // array.
    static const VNNativeMethodEntry s_aRows[] = {
        {L"first", L"int", L"", &CountNative},      {L"second", nullptr, L"int a, int b = 2", &CountNative},
        {L"broken", nullptr, L"int", &CountNative}, {L"third", L"String", L"...", &CountNative},
        {nullptr, nullptr, nullptr, nullptr},
    };
    VNClass *pClass = NewClass(L"Rows");
    RecordingTracer tracer;
    // The result is 1 because of the broken row, but that row does not stop the reading: third,
    // which follows it, is declared as well.
    EXPECT_EQ(1, pClass->AddNativeMethod(m_pContext, &tracer, s_aRows));
    EXPECT_EQ(1u, tracer.m_messages.size());
    for (const wchar_t *pwszName : {L"first", L"second", L"third"})
    {
        VNFunctionObject *pFunction = Method(pClass, pwszName);
        ASSERT_NE(nullptr, pFunction) << pwszName;
        // The variadic flag is masked out because third is declared with "..."; no other flag may
        // be set by the table form.
        EXPECT_EQ(0u, pFunction->GetPrototypeAt(0)->m_nFlags & ~VNFunctionPrototype::flagVariadic);
        EXPECT_EQ(nullptr, pFunction->GetPrototypeAt(0)->m_pwszHelp);
    }
    EXPECT_EQ(nullptr, Method(pClass, L"broken"));
    // Two rows of one name with other signatures are two overloads; the same
    // signature replaces.
    static const VNNativeMethodEntry s_aMore[] = {
        {L"first", nullptr, L"int a", &AtlasNative},
        {L"first", L"long", L"", &AtlasNative},
        {nullptr, nullptr, nullptr, nullptr},
    };
    EXPECT_EQ(0, pClass->AddNativeMethod(m_pContext, &tracer, s_aMore));
    VNFunctionObject *pFirst = Method(pClass, L"first");
    // The table adds first(int a) and replaces the first() that took nothing, so there are two
    // prototypes and not three. The replacement keeps place 0, now with the class long and the
    // other native.
    ASSERT_EQ(2u, pFirst->GetPrototypeCount());
    EXPECT_EQ(ClassAt(VNContext::classLong), pFirst->GetPrototypeAt(0)->m_pReturnClass);
    EXPECT_EQ(&AtlasNative, pFirst->GetPrototypeAt(0)->m_pfnNative);
    Free(pClass);
}

TEST_F(BindingFixture, StaticFunctionsAreOverloadsOfOneFunctionMember)
{
    VNClass *pClass = NewClass(L"Statics");
    VNClass *pDerived = NewClass(L"Derived");
    // The link lets the later check see whether a function defined on the derived class disturbs
    // the one inherited under the same name.
    pDerived->SetBaseClass(m_pContext, pClass);
    RecordingTracer tracer;
    const wchar_t wszHelp[] = L"counts";
    VNFunctionPrototype *pOne =
        pClass->DefineNativeFunction(m_pContext, &tracer, L"count", L"int", L"int a", &CountNative, wszHelp);
    VNFunctionPrototype *pTwo =
        pClass->DefineNativeFunction(m_pContext, &tracer, L"count", L"int", L"int a, int b", &CountNative);
    ASSERT_NE(nullptr, pOne);
    ASSERT_NE(nullptr, pTwo);
    // In contrast to AddNativeMethod the help text is only pointed to, so it must live at least as
    // long as the prototype.
    EXPECT_EQ(wszHelp, pOne->m_pwszHelp) << "linked, not copied";
    EXPECT_EQ(nullptr, pOne->m_pOwnerClass);
    EXPECT_EQ(0u, pOne->m_nFlags);
    EXPECT_EQ(0u, pOne->m_nNativeData);
    // GetMember returns a reference that is held through the test, so pFunction can be watched
    // while further overloads are defined; it is released at the end.
    VNObject *pMember = pClass->GetMember(m_pContext, L"count");
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
    ASSERT_NE(nullptr, pFunction);
    EXPECT_EQ(2u, pFunction->GetPrototypeCount());
    EXPECT_EQ(ClassAt(VNContext::classFunction), pFunction->GetClass());
    // The same signature replaces the earlier overload.
    VNFunctionPrototype *pAgain =
        pClass->DefineNativeFunction(m_pContext, &tracer, L"count", nullptr, L"int x", &AtlasNative);
    ASSERT_NE(nullptr, pAgain);
    // Neither the parameter's name nor the result type is part of the signature. "int x" therefore
    // replaces "int a", and the count stays 2.
    EXPECT_EQ(2u, pFunction->GetPrototypeCount());
    EXPECT_TRUE(tracer.m_messages.empty());
    VNObject *apArguments[] = {Int32(1), Int32(2)};
    // Two arguments select the overload (int a, int b), whose native returns 2. The call does not
    // consume them, so the same array is used again below and freed at the end.
    EXPECT_EQ(2, IntegerOf(pClass->CallStaticFunction(m_pContext, L"count", apArguments, 2, 0)));
    // A derived class's own function of the name leaves the base's alone.
    ASSERT_NE(nullptr, pDerived->DefineNativeFunction(m_pContext, &tracer, L"count", L"int", L"", &CountNative));
    EXPECT_EQ(2u, pFunction->GetPrototypeCount());
    VNObject *pDerivedMember = pDerived->GetMember(m_pContext, L"count");
    EXPECT_NE(pMember, pDerivedMember);
    // A member of the name that is no function: reported, nothing declared.
    pClass->DefineIntegerConstant(m_pContext, L"limit", 3, VNObject::attrConstant);
    // The name is taken by an integer, so the definition is refused. The error goes to the tracer
    // and leaves nothing pending on the context.
    EXPECT_EQ(nullptr, pClass->DefineNativeFunction(m_pContext, &tracer, L"limit", nullptr, L"", &CountNative));
    ASSERT_EQ(1u, tracer.m_messages.size());
    EXPECT_EQ(L"limit は二重定義です", tracer.m_messages[0]);
    EXPECT_EQ(L"", TakePending());
    // On the machine, the namespace of globals.
    ASSERT_NE(nullptr,
              m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"countAll", L"int", L"...", &CountNative));
    VNObject *pGlobal = m_pMachine->GetMember(m_pContext, L"countAll");
    ASSERT_NE(nullptr, KSystem::TypedCast<VNFunctionObject>(pGlobal));
    // A parameter list of "..." alone accepts the two arguments, as it would any other number of
    // them.
    EXPECT_TRUE(static_cast<VNFunctionObject *>(pGlobal)->GetPrototypeAt(0)->Accepts(apArguments, 2));
    for (VNObject *p : {apArguments[0], apArguments[1], pMember, pDerivedMember, pGlobal})
        Free(p);
    Free(pDerived);
    Free(pClass);
}

// Constants and accessors ----------------------------------------------------------------

TEST_F(BindingFixture, ConstantsKeepTheFirstDefinition)
{
    VNClass *pClass = NewClass(L"Constants");
    // The value is 2 to the power 32 plus 1, so it keeps its value only if the constant is stored
    // with 64 bits.
    EXPECT_EQ(0, pClass->DefineIntegerConstant(m_pContext, L"regLeft", 0x100000001LL, VNObject::attrConstant));
    // A second definition returns 1 and changes nothing, and it raises no exception. Callers learn
    // of it through the result alone.
    EXPECT_EQ(1, pClass->DefineIntegerConstant(m_pContext, L"regLeft", 5, VNObject::attrConstant));
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(0, pClass->DefineNumberConstant(m_pContext, L"PI", VNObject::attrConstant, 3.14159));
    EXPECT_EQ(1, pClass->DefineNumberConstant(m_pContext, L"PI", 0, 3.0));
    EXPECT_EQ(0, pClass->DefineStringConstant(m_pContext, L"Name", L"見出し", VNObject::attrConstant));
    EXPECT_EQ(1, pClass->DefineStringConstant(m_pContext, L"Name", L"other", 0));
    EXPECT_EQ(L"", TakePending());

    VNObject *pLeft = pClass->GetMember(m_pContext, L"regLeft");
    ASSERT_NE(nullptr, pLeft);
    EXPECT_EQ(VNObject::typeInteger, pLeft->GetTypeId());
    EXPECT_EQ(VNInteger::kindInt64, static_cast<VNInteger *>(pLeft)->GetKind());
    EXPECT_EQ(0x100000001LL, static_cast<VNInteger *>(pLeft)->GetValue());
    EXPECT_EQ(VNObject::attrConstant, pLeft->GetAttributes());
    VNObject *pPi = pClass->GetMember(m_pContext, L"PI");
    EXPECT_EQ(VNObject::typeNumber, pPi->GetTypeId());
    EXPECT_EQ(L"3.14159", TextOf(pPi));
    // Every reader of a text constant shares the one string.
    VNObject *pName = pClass->GetMember(m_pContext, L"Name");
    VNObject *pAgain = pClass->GetMember(m_pContext, L"Name");
    // A text constant is held through a pointer declared as String, while the integer and number
    // constants above are read as plain values. The text itself is reached with Dereference.
    ASSERT_EQ(VNObject::typePointer, pName->GetTypeId());
    EXPECT_EQ(ClassAt(VNContext::classString), static_cast<VNPointer *>(pName)->GetDeclaredClass());
    ASSERT_NE(nullptr, pName->Dereference());
    // The two reads lead to one string object, so a change made through one reader would be seen
    // by the others.
    EXPECT_EQ(pName->Dereference(), pAgain->Dereference());
    EXPECT_EQ(L"見出し", TextOf(pName->Dereference()));
    EXPECT_EQ(VNObject::attrConstant, pName->GetAttributes());
    for (VNObject *p : {pLeft, pPi, pName, pAgain})
        Free(p);
    Free(pClass);
}

// Reads the same six members as integer, number and text. A missing or null member gives the
// caller's default; a member that exists but does not convert gives the result of the failed
// conversion.
TEST_F(BindingFixture, MemberReadersOverMissingNullAndUnconvertibleMembers)
{
    VNGenericObject *pObject = new VNGenericObject(ClassAt(VNContext::classObject));
    // DefineMember takes over the new value and returns one that has to be released, hence the
    // Free around each call.
    Free(pObject->DefineMember(m_pContext, L"n", Int32(5)));
    Free(pObject->DefineMember(m_pContext, L"r", Num(2.5)));
    Free(pObject->DefineMember(m_pContext, L"s", NewString(L"abc")));
    // A null that still knows its declared class, String. The readers treat it like a missing
    // member, and a number cannot be written to it later.
    Free(pObject->DefineMember(m_pContext, L"nul", m_pContext->NewPointer(nullptr, ClassAt(VNContext::classString))));
    Free(pObject->DefineMember(m_pContext, L"arr", m_pContext->NewArray(VNArray::noLimit, nullptr)));
    Free(pObject->DefineMember(m_pContext, L"plain", new VNGenericObject(ClassAt(VNContext::classObject))));

    struct Case
    {
        const wchar_t *pwszName;
        int64_t nInteger;
        double rNumber;
        bool bFailed;
        // Null skips the text check for that row, since the text of a plain object is not fixed
        // here.
        const wchar_t *pwszText;
    };
    // Defaults 9, 1.5 and "dflt"; a failed conversion gives its own 0, 0.0
    // and placeholder text.
    const Case aCases[] = {
        {L"missing", 9, 1.5, true, L"dflt"}, {L"nul", 9, 1.5, true, L"dflt"}, {L"n", 5, 5.0, false, L"5"},
        {L"r", 2, 2.5, false, L"2.5"},       {L"arr", 0, 0.0, true, L"[]"},   {L"plain", 0, 0.0, true, nullptr},
    };
    for (const Case &c : aCases)
    {
        // The number 2.5 in r reads as the integer 2. The array in arr gives 0 and not the default
        // 9.
        EXPECT_EQ(c.nInteger, pObject->GetIntegerMember(m_pContext, c.pwszName, 9)) << c.pwszName;
        // Set to the opposite of the expected value, so a reader that never writes the flag is
        // caught.
        bool bFailed = !c.bFailed;
        EXPECT_EQ(c.rNumber, pObject->GetNumberMember(m_pContext, c.pwszName, &bFailed, 1.5)) << c.pwszName;
        EXPECT_EQ(c.bFailed, bFailed) << c.pwszName;
        // The flag is optional: without it the same value must come back.
        EXPECT_EQ(c.rNumber, pObject->GetNumberMember(m_pContext, c.pwszName, nullptr, 1.5)) << c.pwszName;
        KSystem::KString strText;
        pObject->GetStringMember(strText, m_pContext, c.pwszName, L"dflt");
        if (c.pwszText != nullptr)
        {
            EXPECT_EQ(c.pwszText, Text(strText)) << c.pwszName;
        }
        EXPECT_EQ(L"", TakePending()) << c.pwszName;
    }

    // Elements in member order: arr, n, nul, plain, r, s.
    bool bFailed = false;
    // The index follows the order of the names and not the order of definition, so 1 is n although
    // n was defined first.
    EXPECT_EQ(5, pObject->GetIntegerElement(m_pContext, 1, 9, &bFailed));
    EXPECT_FALSE(bFailed);
    EXPECT_EQ(9, pObject->GetIntegerElement(m_pContext, 2, 9, &bFailed));
    EXPECT_TRUE(bFailed);
    // An index past the last member behaves like a missing member: the default comes back with the
    // flag set.
    EXPECT_EQ(9, pObject->GetIntegerElement(m_pContext, 40, 9, &bFailed));
    EXPECT_TRUE(bFailed);
    EXPECT_EQ(2.5, pObject->GetNumberElement(m_pContext, 4, 0.0, &bFailed));
    KSystem::KString strText;
    EXPECT_EQ(L"abc", Text(pObject->GetStringElement(strText, m_pContext, 5, L"d", &bFailed)));
    EXPECT_FALSE(bFailed);

    // Writers: a missing member of a generic object refuses, consumed.
    EXPECT_EQ(L"abc", Text(pObject->GetStringMember(strText, m_pContext, L"s", L"d")));
    // SetMember assigns into the member's value: a Number keeps 32 bits.
    EXPECT_EQ(0, pObject->SetIntegerMember(m_pContext, L"n", 0x100000001LL));
    // Of 0x100000001 the low 32 bits are 1, which is what remains in the member.
    EXPECT_EQ(1, pObject->GetIntegerMember(m_pContext, L"n", 0));
    EXPECT_EQ(0, pObject->SetNumberMember(m_pContext, L"r", -0.25));
    EXPECT_EQ(-0.25, pObject->GetNumberMember(m_pContext, L"r", nullptr, 0.0));
    EXPECT_EQ(0, pObject->SetStringMember(m_pContext, L"s", L"xyz"));
    EXPECT_EQ(L"xyz", Text(pObject->GetStringMember(strText, m_pContext, L"s", nullptr)));
    // A generic object does not create a member on writing; the result is 1 and nothing is raised.
    // VNDynamicObject, used in later tests, does create it.
    EXPECT_EQ(1, pObject->SetIntegerMember(m_pContext, L"missing", 1));
    EXPECT_EQ(1, pObject->SetNumberMember(m_pContext, L"nul", 1.0)) << "a null pointer to String takes no number";
    EXPECT_EQ(L"", TakePending());

    pObject->RemoveAllMembers(m_pContext);
    EXPECT_EQ(0u, pObject->GetElementCount());
    EXPECT_EQ(L"", TakePending());
    Free(pObject);
}

TEST_F(BindingFixture, ElementAccessorsOfArrays)
{
    // The limit of 2 leaves indexes 0 and 1, so index 2 can be used below as the first one
    // outside.
    VNArray *pArray = static_cast<VNArray *>(m_pContext->NewArray(2, nullptr));
    EXPECT_EQ(0, pArray->SetIntegerElement(m_pContext, 0, 4));
    EXPECT_EQ(0, pArray->SetStringElement(m_pContext, 1, L"x"));
    bool bFailed = false;
    EXPECT_EQ(4, pArray->GetIntegerElement(m_pContext, 0, 9, &bFailed));
    EXPECT_FALSE(bFailed);
    EXPECT_EQ(4.0, pArray->GetNumberElement(m_pContext, 0, 1.0, &bFailed));
    KSystem::KString strText;
    EXPECT_EQ(L"x", Text(pArray->GetStringElement(strText, m_pContext, 1, nullptr, &bFailed)));
    // Past the limit the read raises inside: the default comes back and
    // nothing stays pending.
    EXPECT_EQ(9, pArray->GetIntegerElement(m_pContext, 2, 9, &bFailed));
    // The default alone would not tell a failed read from a stored 9, so the flag has to be
    // checked too.
    EXPECT_TRUE(bFailed);
    EXPECT_EQ(L"", TakePending());
    // A typed array refuses a text: the writer reports it.
    VNObject *pInts = m_pContext->NewArray(VNArray::noLimit, ClassAt(VNContext::classInt));
    EXPECT_EQ(1, pInts->SetStringElement(m_pContext, 0, L"text"));
    // A number with a fraction is refused by int as well; the writer returns 1 and clears the
    // error.
    EXPECT_EQ(1, pInts->SetNumberElement(m_pContext, 1, 3.5));
    EXPECT_EQ(0, pInts->SetIntegerElement(m_pContext, 2, 3));
    EXPECT_EQ(L"", TakePending());
    // The store at index 2 gives a count of 3. The two refused writes left null in slots 0 and 1,
    // which print as nothing before the commas.
    EXPECT_EQ(3u, pInts->GetElementCount());
    EXPECT_EQ(L"[,,3]", TextOf(pInts));
    Free(pInts);
    Free(pArray);
}

// Checks that the size asked of a pointer member is a number of bytes and not of elements, and
// that the window's offset and length count. A window that is too small gives nullptr, never a
// shorter range.
TEST_F(BindingFixture, TypedPointerMembersAreMeasuredInBytes)
{
    VNDynamicObject *pObject = new VNDynamicObject(ClassAt(VNContext::classObject));
    VNArrayBuffer *p36 = NewBuffer(36);
    VNArrayBuffer *p40 = NewBuffer(40);
    VNArrayBuffer *pEmpty = new VNArrayBuffer(ClassAt(VNContext::classArrayBuffer));
    // The values passed as kind to Pointer. The number 5 written out in other tests is kindInt32.
    enum
    {
        kindUint8 = 0,
        kindInt32 = 5,
        kindFloat32 = 7,
    };
    // The last two arguments are the offset and the length in bytes, where -1 takes everything
    // from the offset to the end of the buffer. So m9 covers 36 bytes and m8 only the first 32.
    Free(pObject->SetMember(m_pContext, L"m9", Pointer(p36, kindInt32, 0, -1)));
    Free(pObject->SetMember(m_pContext, L"m8", Pointer(p36, kindInt32, 0, 32)));
    Free(pObject->SetMember(m_pContext, L"f9", Pointer(p36, kindFloat32, 0, -1)));
    Free(pObject->SetMember(m_pContext, L"b36", Pointer(p40, kindUint8, 4, -1)));
    Free(pObject->SetMember(m_pContext, L"none", Pointer(pEmpty, kindInt32, 0, -1)));
    Free(pObject->SetMember(m_pContext, L"num", Int32(36)));
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(p36->GetData(), pObject->GetTypedPointerMember(m_pContext, L"m9", 36));
    EXPECT_EQ(nullptr, pObject->GetTypedPointerMember(m_pContext, L"m8", 36));
    EXPECT_EQ(p36->GetData(), pObject->GetTypedPointerMember(m_pContext, L"m8", 32));
    EXPECT_EQ(p36->GetData(), pObject->GetTypedPointerMember(m_pContext, L"f9", 36));
    // An offset of 4 into 40 bytes leaves 36: a request for 36 succeeds and starts at byte 4, and
    // one for 37 fails.
    EXPECT_EQ(p40->GetData() + 4, pObject->GetTypedPointerMember(m_pContext, L"b36", 36));
    EXPECT_EQ(nullptr, pObject->GetTypedPointerMember(m_pContext, L"b36", 37));
    // A buffer without data gives nullptr even when zero bytes are asked for, and so do a member
    // that is no pointer and a missing one.
    EXPECT_EQ(nullptr, pObject->GetTypedPointerMember(m_pContext, L"none", 0));
    EXPECT_EQ(nullptr, pObject->GetTypedPointerMember(m_pContext, L"num", 0));
    EXPECT_EQ(nullptr, pObject->GetTypedPointerMember(m_pContext, L"missing", 0));
    // A window over memory of its own: the buffer covers it without owning
    // it.
    uint32_t anIndices[4] = {7, 8, 9, 10};
    // Four 32-bit values are 16 bytes. The member points straight at this local array, so the
    // array has to outlive each use of it.
    EXPECT_EQ(0, pObject->SetIndexedListMember(m_pContext, anIndices, sizeof(anIndices)));
    EXPECT_EQ(anIndices, pObject->GetTypedPointerMember(m_pContext, L"pIndexedList", 16));
    VNObject *pList = pObject->GetMember(m_pContext, L"pIndexedList");
    VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pList->Dereference());
    ASSERT_NE(nullptr, pPointer);
    EXPECT_EQ(4, pPointer->GetKind());
    EXPECT_FALSE(pPointer->GetBuffer()->OwnsData());
    // Index 2 counts elements, not bytes, and finds the 9 in {7, 8, 9, 10}.
    EXPECT_EQ(9, pPointer->GetIntegerElement(m_pContext, 2, 0));
    Free(pList);
    VNStructuredPointerClass *pTriple = NewStructure(L"BindingTriple");
    pTriple->AddField(m_pContext, L"i", ClassAt(VNContext::classInt), 0, 0, nullptr, 0);
    // The layout is finished after the field is added and before the class is used to measure
    // memory.
    pTriple->FinishLayout(m_pContext);
    int32_t anValues[2] = {11, 12};
    EXPECT_EQ(0, pObject->SetStructuredPointerMember(m_pContext, L"pTriple", anValues, sizeof(anValues), pTriple));
    VNObject *pStructures = pObject->GetMember(m_pContext, L"pTriple");
    // The structure holds one int of 4 bytes, so the 8 bytes of anValues make 2 elements.
    EXPECT_EQ(2u, pStructures->Dereference()->GetElementCount());
    EXPECT_EQ(anValues, pObject->GetTypedPointerMember(m_pContext, L"pTriple", 8));
    Free(pStructures);
    // The engine object of the material member.
    BindingEngine *pEngine = new BindingEngine();
    // Before anything is set the answer is nullptr, with no exception.
    EXPECT_EQ(nullptr, pObject->GetMaterialObject(m_pContext));
    EXPECT_EQ(0, pObject->SetMaterialObject(m_pContext, pEngine, ClassAt(VNContext::classObject)));
    EXPECT_EQ(pEngine, pObject->GetMaterialObject(m_pContext));
    EXPECT_EQ(L"", TakePending());
    for (VNObject *p : {(VNObject *)p36, (VNObject *)p40, (VNObject *)pEmpty, (VNObject *)pObject})
        Free(p);
    // The member does not own the engine object. The test deletes it itself, after the script
    // object that refers to it has been released.
    delete pEngine;
}

TEST_F(BindingFixture, ConstMethodsOnClassConstants)
{
    VNClass *pInteger = ClassAt(VNContext::classInteger);
    RecordingTracer tracer;
    // Both methods use the same native and differ only in flagConst, so a difference in outcome
    // comes from the const check and not from the native.
    ASSERT_NE(nullptr, pInteger->AddNativeMethod(m_pContext, &tracer, L"peek", L"long", L"", &ThisValueNative,
                                                 VNFunctionPrototype::flagConst, nullptr));
    ASSERT_NE(nullptr,
              pInteger->AddNativeMethod(m_pContext, &tracer, L"poke", L"long", L"", &ThisValueNative, 0, nullptr));
    VNClass *pClass = NewClass(L"Limits");
    pClass->DefineIntegerConstant(m_pContext, L"K", 17, VNObject::attrConstant);
    VNObject *pK = pClass->GetMember(m_pContext, L"K");
    // The value read from the class carries attrConstant. The const method runs and returns 17,
    // whereas the other is refused before its native is reached.
    EXPECT_EQ(17, IntegerOf(Call(pK, pInteger, L"peek", {})));
    EXPECT_EQ(-999, IntegerOf(Call(pK, pInteger, L"poke", {})));
    EXPECT_EQ(L"const ポインタから非 const な関数を呼び出しています", TakePending());
    // A value of no constant member takes both.
    VNObject *pPlain = Int(17);
    EXPECT_EQ(17, IntegerOf(Call(pPlain, pInteger, L"poke", {})));
    Free(pPlain);
    Free(pK);
    Free(pClass);
}

// Covers the check made by the constructor and the one made by ordinary methods. The first wants a
// native object to attach to, the second wants an engine object of the right class inside it.
TEST_F(BindingFixture, TheTwoChecksOfThis)
{
    VNClass *pSkin = NewClass(L"SkinManager");
    RecordingTracer tracer;
    // The name <init> makes this method the constructor, which Construct runs on a new instance.
    ASSERT_NE(nullptr, pSkin->AddNativeMethod(m_pContext, &tracer, L"<init>", nullptr, L"", &SkinInit, 0, nullptr));
    ASSERT_NE(nullptr, pSkin->AddNativeMethod(m_pContext, &tracer, L"value", L"int", L"", &SkinValue, 0, nullptr));
    ASSERT_NE(nullptr, pSkin->GetConstructor());

    // Instances that are native objects get their engine object.
    pSkin->SetPrototypeInstance(new VNNativeObject(nullptr, pSkin));
    VNObject *pMade = pSkin->Construct(m_pContext, nullptr);
    ASSERT_NE(nullptr, pMade);
    EXPECT_EQ(L"", TakePending());
    // Construct copied the native prototype and ran SkinInit, so the engine object must be found
    // inside the result.
    EXPECT_NE(nullptr, KSystem::TypedCast<BindingEngine>(VNNativeObject::GetNativeObject(pMade)));
    EXPECT_EQ(41, IntegerOf(Call(pMade, pSkin, L"value", {})));

    // A native object holding nothing, and a value that is none.
    VNObject *pEmpty = new VNNativeObject(nullptr, pSkin);
    // This object was made directly and not through Construct, so no constructor ran and nothing
    // is attached.
    EXPECT_EQ(-999, IntegerOf(Call(pEmpty, pSkin, L"value", {})));
    // Has to be read before TakePending, which removes the exception.
    EXPECT_EQ(L"NullPointerException", PendingClassName());
    EXPECT_EQ(L"this ポインタが null です", TakePending());
    VNObject *pNumber = Int32(3);
    EXPECT_EQ(-999, IntegerOf(Call(pNumber, pSkin, L"value", {})));
    EXPECT_EQ(L"this ポインタが null です", TakePending());
    // Calls the native directly to pass a null this, without going through a method call.
    EXPECT_EQ(nullptr, SkinValue(m_pContext, 0, nullptr, nullptr, 0));
    EXPECT_EQ(L"this ポインタが null です", TakePending());
    // A pending exception is not replaced.
    m_pContext->ThrowException(L"earlier");
    // The check fails here too, but the first error must survive, since it is the cause the script
    // should see.
    EXPECT_EQ(nullptr, SkinValue(m_pContext, 0, pEmpty, nullptr, 0));
    EXPECT_EQ(L"earlier", TakePending());

    // A constructed object that is no native object.
    pSkin->SetPrototypeInstance(new VNGenericObject(pSkin));
    // The constructor raises because the instance is a generic object, yet Construct still returns
    // that instance. It has to be released even though an exception is pending.
    VNObject *pWrong = pSkin->Construct(m_pContext, nullptr);
    EXPECT_EQ(L"Exception", PendingClassName());
    EXPECT_EQ(L"SkinManager.<init> の this が SkinManager ではありません", TakePending());
    ASSERT_NE(nullptr, pWrong);
    EXPECT_EQ(nullptr, VNNativeObject::GetNativeObject(pWrong));
    // Called by itself the message lacks the constructor name that was in front of the one above.
    VNNativeObject::RaiseThisMismatch(m_pContext, L"SkinManager");
    EXPECT_EQ(L"this が SkinManager ではありません", TakePending());
    for (VNObject *p : {pMade, pEmpty, pNumber, pWrong})
        Free(p);
    Free(pSkin);
}

// Argument lists and the formatter --------------------------------------------------------

TEST_F(BindingFixture, ArgumentListGetters)
{
    // Passed straight to the holder's constructor, this object remains the test's own and is
    // deleted at the end. The one given to AttachObject belongs to its holder.
    BindingEngine *pDirect = new BindingEngine();
    VNNativeObject *pHeld = new VNNativeObject(pDirect, ClassAt(VNContext::classObject));
    VNNativeObject *pOwned = new VNNativeObject(nullptr, ClassAt(VNContext::classObject));
    BindingEngine *pOwnedEngine = new BindingEngine();
    pOwned->AttachObject(pOwnedEngine);
    ASSERT_TRUE(pOwned->IsSmartObject());
    VNArrayBuffer *pBuffer = NewBuffer(40);
    // The positions are the indexes used by all the getters below, so adding an entry in the
    // middle would shift every later check. Entry 1 is a null pointer, while entry 3 is a script
    // pointer that refers to nothing.
    VNObject *apValues[] = {
        Int(0x100000001LL),
        nullptr,
        Num(0.5),
        m_pContext->NewPointer(nullptr, ClassAt(VNContext::classString)),
        m_pContext->NewReference(Int(-3)),
        pHeld,
        pOwned,
        Pointer(pBuffer, 5, 4, -1),
        NewString(L"text"),
        m_pContext->NewBoolean(false),
    };
    VNContext::KArgList args(apValues, 10);
    EXPECT_EQ(1, args.GetIntegerAt(0, -1)) << "the low 32 bits";
    EXPECT_EQ(0x100000001LL, args.GetInt64At(0, -1));
    // An entry that is null, past the end or without an integer form gives the default, unlike the
    // member readers, where a failed conversion gives 0.
    EXPECT_EQ(-1, args.GetIntegerAt(1, -1));
    EXPECT_EQ(-1, args.GetIntegerAt(5, -1)) << "a native object is no integer";
    EXPECT_EQ(-3, args.GetIntegerAt(4, 0)) << "through the reference";
    EXPECT_EQ(-7, args.GetIntegerAt(99, -7));
    EXPECT_EQ(0.5, args.GetNumberAt(2, 2.0));
    EXPECT_EQ(2.0, args.GetNumberAt(1, 2.0));
    EXPECT_TRUE(args.GetBooleanAt(1, true));
    EXPECT_FALSE(args.GetBooleanAt(9, true));
    // The low 32 bits are 1 here.
    EXPECT_TRUE(args.GetBooleanAt(0, false)) << "an Integer 0x100000001 is true";

    KSystem::KString strText;
    const wchar_t wszDefault[] = L"dflt";
    EXPECT_EQ(L"dflt", Text(args.GetStringAt(strText, 1, wszDefault)));
    EXPECT_NE(wszDefault, strText.GetBuffer()) << "a copy";
    EXPECT_EQ(L"dflt", Text(args.GetStringAt(strText, 3, wszDefault))) << "a null pointer";
    EXPECT_EQ(L"", Text(args.GetStringAt(strText, 99, nullptr)));
    // A number is converted to its text; the default is for entries that are null or past the end.
    EXPECT_EQ(L"0.5", Text(args.GetStringAt(strText, 2, wszDefault)));
    EXPECT_EQ(L"text", Text(args.GetStringAt(strText, 8, wszDefault)));

    // The reference is followed, so the caller gets the integer itself and not the object that
    // refers to it.
    EXPECT_EQ(apValues[4]->Dereference(), args.GetObjectAt(4));
    EXPECT_EQ(nullptr, args.GetObjectAt(3));
    EXPECT_EQ(pDirect, args.GetNativeObjectAt(5));
    EXPECT_EQ(pOwnedEngine, args.GetNativeObjectAt(6)) << "the smart holder unwrapped";
    EXPECT_EQ(nullptr, args.GetNativeObjectAt(2));

    uint32_t nBytes = 99;
    EXPECT_EQ(pBuffer->GetData() + 4, args.GetTypedArrayAt(7, &nBytes));
    // The window starts at byte 4 of a 40-byte buffer and runs to its end, which leaves 36 bytes.
    EXPECT_EQ(36u, nBytes);
    EXPECT_EQ(nullptr, args.GetTypedArrayAt(2, &nBytes));
    // The size is reset to 0 on failure, so the 36 of the earlier call cannot be taken for a valid
    // length.
    EXPECT_EQ(0u, nBytes);
    EXPECT_EQ(pBuffer->GetData() + 4, args.GetTypedPointerAt(7, 36));
    EXPECT_EQ(nullptr, args.GetTypedPointerAt(7, 37));
    EXPECT_EQ(nullptr, args.GetTypedPointerAt(99, 0));

    // The Next forms move on even past the end.
    EXPECT_EQ(1, args.NextInteger(5));
    EXPECT_EQ(0u + 1, args.GetCursor());
    // The cursor stands on the null entry 1, so the default 7 comes back and the cursor still
    // moves on to 2.
    EXPECT_EQ(7, args.NextInt64(7));
    EXPECT_EQ(0.5, args.NextNumber(0.0));
    args.SetCursor(9);
    EXPECT_FALSE(args.NextBoolean(true));
    EXPECT_EQ(77, args.NextInteger(77));
    // NextBoolean read entry 9 and moved to 10; NextInteger found nothing there, gave its default
    // and moved to 11.
    EXPECT_EQ(11u, args.GetCursor());
    EXPECT_EQ(L"end", Text(args.NextString(strText, L"end")));
    EXPECT_EQ(nullptr, args.NextObject());
    EXPECT_EQ(nullptr, args.NextNativeObject());
    EXPECT_EQ(nullptr, args.NextTypedPointer(0));
    // Four further calls past the end each add one, from 11 to 15. The cursor can thus be larger
    // than the number of arguments.
    EXPECT_EQ(15u, args.GetCursor());
    EXPECT_EQ(L"", TakePending());
    for (VNObject *p : apValues)
        Free(p);
    Free(pBuffer);
    delete pDirect;
}

// Builds the script values for each row, formats them and compares the text with the expected one
// stored in the row.
TEST_F(BindingFixture, FormatStringOverScriptValuesMatchesPython)
{
    for (const FormatRow &row : c_aFormatRows)
    {
        std::vector<VNObject *> values;
        for (uint32_t i = 0; i < row.nCount; i++)
        {
            const FormatArgument &a = row.aArguments[i];
            double r;
            // Copying the bytes turns the stored bits into the same double; a cast would convert
            // the integer's value instead.
            std::memcpy(&r, &a.nRealBits, sizeof(r));
            // Int, Num and NewString each give a new reference, which the loop after the check
            // releases.
            values.push_back(a.nKind == 0 ? Int(a.nInteger) : a.nKind == 1 ? Num(r) : NewString(a.pwszText));
        }
        KSystem::KString strOut;
        VNContext::FormatString(strOut, row.pwszFormat, values.data(), row.nCount);
        EXPECT_EQ(row.pwszExpected, Text(strOut)) << row.pwszFormat;
        for (VNObject *p : values)
            Free(p);
    }
    // Past the arguments a text is "(null)" and numbers are 0; a value
    // without text form too.
    KSystem::KString strOut;
    // A null argument array is allowed when the count is 0.
    VNContext::FormatString(strOut, L"<%s|%d|%x>", nullptr, 0);
    EXPECT_EQ(L"<(null)|0|0>", Text(strOut));
    VNObject *apValues[] = {nullptr, new VNGenericObject(nullptr)};
    // The null entry lies within the count and still prints as (null), while an object without
    // members prints as {}.
    VNContext::FormatString(strOut, L"%s,%s", apValues, 2);
    EXPECT_EQ(L"(null),{}", Text(strOut));
    Free(apValues[1]);
}

// The accessors of the context report failure through a flag or a result of 1. They also accept a
// null object, and whatever an element or member raises inside is cleared before they return.
TEST_F(BindingFixture, ContextAccessorsNeverRaise)
{
    VNObject *pArray = m_pContext->NewArray(3, nullptr);
    EXPECT_EQ(0, m_pContext->SetIntegerElement(pArray, 0, 0x100000001LL));
    EXPECT_EQ(0, m_pContext->SetNumberElement(pArray, 1, 0.5));
    EXPECT_EQ(0, m_pContext->SetStringElement(pArray, 2, L"s"));
    bool bFailed = true;
    EXPECT_EQ(0x100000001LL, m_pContext->GetIntegerElement(pArray, 0, 9, &bFailed));
    EXPECT_FALSE(bFailed);
    VNObject *pNested = m_pContext->NewArray(VNArray::noLimit, nullptr);
    static_cast<VNArray *>(pNested)->AppendValue(m_pContext->NewArray(VNArray::noLimit, nullptr));
    // The element exists but is an array, so the default 9 is not used; the failed conversion
    // leaves 0 and sets the flag.
    EXPECT_EQ(0, m_pContext->GetIntegerElement(pNested, 0, 9, &bFailed)) << "what AsInteger wrote";
    EXPECT_TRUE(bFailed);
    Free(pNested);
    EXPECT_EQ(9, m_pContext->GetIntegerElement(nullptr, 0, 9, &bFailed));
    EXPECT_TRUE(bFailed);
    double r = 7.0;
    // The last value is default and result in one: it is replaced on success and left as it was on
    // failure, as the 7.0 below shows.
    m_pContext->GetNumberElement(pArray, 1, r, &bFailed);
    EXPECT_EQ(0.5, r);
    r = 7.0;
    m_pContext->GetNumberElement(pArray, 5, r, &bFailed) /* past the limit */;
    EXPECT_EQ(7.0, r);
    EXPECT_TRUE(bFailed);
    EXPECT_EQ(L"", TakePending());
    KSystem::KString strText;
    m_pContext->GetStringElement(strText, pArray, 2, L"d", &bFailed);
    EXPECT_EQ(L"s", Text(strText));
    m_pContext->GetStringElement(strText, nullptr, 2, L"d", &bFailed);
    EXPECT_EQ(L"d", Text(strText));
    // Writing to a null object fails with 1 and raises nothing.
    EXPECT_EQ(1, m_pContext->SetNumberElement(nullptr, 0, 1.0));

    // A read-only value: the store raises, the writer clears it and says 1.
    ReadOnlyValue readOnly(ClassAt(VNContext::classObject));
    EXPECT_EQ(1, m_pContext->SetNumberElement(&readOnly, 0, 1.0));
    EXPECT_EQ(1, m_pContext->SetIntegerElement(&readOnly, 0, 1));
    EXPECT_EQ(L"", TakePending());

    VNDynamicObject *pObject = new VNDynamicObject(ClassAt(VNContext::classObject));
    // This object creates the missing member on writing, so no definition is needed first.
    EXPECT_EQ(0, m_pContext->SetIntegerMember(pObject, L"n", 4));
    EXPECT_EQ(0, m_pContext->SetNumberMember(pObject, L"r", 1.25));
    EXPECT_EQ(0, m_pContext->SetStringMember(pObject, L"s", L"t"));
    EXPECT_EQ(4, m_pContext->GetIntegerMember(pObject, L"n"));
    // This form takes no default; a missing member and a null object both read as 0.
    EXPECT_EQ(0, m_pContext->GetIntegerMember(pObject, L"missing"));
    EXPECT_EQ(0, m_pContext->GetIntegerMember(nullptr, L"n"));
    r = 0.0;
    m_pContext->GetNumberMember(pObject, L"r", r, &bFailed);
    EXPECT_EQ(1.25, r);
    EXPECT_FALSE(bFailed);
    m_pContext->GetStringMember(strText, pObject, L"s");
    EXPECT_EQ(L"t", Text(strText));
    m_pContext->GetStringMember(strText, pObject, L"missing");
    EXPECT_EQ(L"", Text(strText));
    // Switched on only after the members are written and read, so the refused write below is due
    // to the mode alone.
    pObject->SetMemberMode(VNDynamicObject::modeReadOnly);
    EXPECT_EQ(1, m_pContext->SetNumberMember(pObject, L"r", 2.0));
    EXPECT_EQ(L"", TakePending());
    Free(pObject);
    Free(pArray);
}

// The members of Class, the number classes and Array ------------------------------------------

TEST_F(BindingFixture, BitPatternFunctionsMatchStruct)
{
    // The order is fixed by nFunction in the rows: the two functions that produce bits come first,
    // and the code below tells the directions apart by comparing the index with 2.
    static const wchar_t *const s_apwszNames[] = {L"doubleToLongBits", L"floatToIntBits", L"longBitsToDouble",
                                                  L"intBitsToFloat"};
    VNClass *pNumber = ClassAt(VNContext::classNumber);
    // The fixture defines the members of Array and Class only, so the number class gets its own
    // here.
    pNumber->DefineMembers(m_pContext);
    for (const BitsRow &row : c_aBitsRows)
    {
        VNObject *pMember = pNumber->GetMember(m_pContext, s_apwszNames[row.nFunction]);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction);
        double rArgument;
        // The row holds bits, which are copied unchanged. Rows for functions 2 and 3 do not use
        // rArgument and pass the integer itself.
        std::memcpy(&rArgument, &row.nArgument, sizeof(rArgument));
        VNObject *pArgument = row.nFunction < 2 ? Num(rArgument) : Int(row.nArgument);
        // The native is called directly, so a count of 0 reaches it without the matching of
        // arguments that a normal call would do.
        VNObject *pResult =
            pFunction->GetPrototypeAt(0)->m_pfnNative(m_pContext, 0, nullptr, &pArgument, row.nPresent != 0 ? 1 : 0);
        ASSERT_NE(nullptr, pResult);
        if (row.nFunction < 2)
        {
            ASSERT_EQ(VNObject::typeInteger, pResult->GetTypeId());
            EXPECT_EQ(VNInteger::kindInt64, static_cast<VNInteger *>(pResult)->GetKind());
            EXPECT_EQ(row.nExpected, static_cast<VNInteger *>(pResult)->GetValue())
                << s_apwszNames[row.nFunction] << " " << row.nArgument;
        }
        else
        {
            double r = 1.0;
            EXPECT_TRUE(pResult->AsNumber(r));
            int64_t nBits;
            std::memcpy(&nBits, &r, sizeof(nBits));
            // Comparing bits instead of numbers also tells 0.0 from -0.0 and lets a NaN equal
            // itself.
            EXPECT_EQ(row.nExpected, nBits) << s_apwszNames[row.nFunction] << " " << row.nArgument;
        }
        Free(pResult);
        Free(pArgument);
        Free(pMember);
    }
    // Declared as static functions with their texts; the integer classes
    // have the two readers only.
    VNObject *pMember = pNumber->GetMember(m_pContext, L"floatToIntBits");
    VNFunctionPrototype *pPrototype = static_cast<VNFunctionObject *>(pMember)->GetPrototypeAt(0);
    EXPECT_EQ(ClassAt(VNContext::classInt), pPrototype->m_pReturnClass);
    EXPECT_EQ(ClassAt(VNContext::classFloat), pPrototype->GetArgumentClass(0));
    Free(pMember);
    VNClass *pByte = ClassAt(VNContext::classByte);
    pByte->DefineMembers(m_pContext);
    // The float 1.0 has sign 0, biased exponent 127 and fraction 0, which gives the bits
    // 0x3F800000.
    VNObject *pBits = Int(0x3F800000);
    VNObject *pFloat = pByte->CallStaticFunction(m_pContext, L"intBitsToFloat", &pBits, 1, 0);
    double r = 0.0;
    ASSERT_NE(nullptr, pFloat);
    EXPECT_TRUE(pFloat->AsNumber(r));
    EXPECT_EQ(1.0, r);
    Free(pFloat);
    Free(pBits);
    // Starts as true so that the call has to clear it. A function that does not exist gives
    // nullptr with the flag cleared, and no exception.
    bool bFound = true;
    EXPECT_EQ(nullptr, pByte->CallStaticFunction(m_pContext, L"doubleToLongBits", nullptr, 0, 0, &bFound));
    EXPECT_FALSE(bFound);
    EXPECT_EQ(L"", TakePending());
}

// Runs one array of limit 3 through its members. The steps build on one another, so each check
// depends on the contents left by the one before.
TEST_F(BindingFixture, ArrayMembersAtTheLimitAndTheIndexBounds)
{
    VNObject *pArray = m_pContext->NewArray(3, nullptr);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(i, IntegerOf(Call(pArray, m_pArrayClass, L"push", {Int32(i * 10)})));
    // The array holds 10, 20 and 30 and is full. push raises here, whereas add below only answers
    // false.
    EXPECT_EQ(-999, IntegerOf(Call(pArray, m_pArrayClass, L"push", {Int32(40)})));
    EXPECT_EQ(L"ArrayIndexOutOfBoundsException", PendingClassName());
    EXPECT_EQ(L"配列長を拡張できません", TakePending());
    VNObject *pAdded = Call(pArray, m_pArrayClass, L"add", {Int32(40)});
    EXPECT_EQ(L"false", TextOf(pAdded));
    Free(pAdded);
    EXPECT_EQ(L"", TakePending()) << "add at the limit raises nothing";
    // unshift treats a full array like push does: it raises and changes nothing.
    EXPECT_EQ(-999, IntegerOf(Call(pArray, m_pArrayClass, L"unshift", {Int32(5)})));
    EXPECT_EQ(L"配列長を拡張できません", TakePending());
    EXPECT_EQ(3, IntegerOf(Call(pArray, m_pArrayClass, L"length", {})));

    struct Case
    {
        int64_t nIndex;
        const wchar_t *pwszError;
    };
    // remove (count) gives null quietly; beyond it raises, also for indices
    // that 32 bits would wrap onto a valid one.
    const Case aRemove[] = {
        {3, nullptr},
        {4, L"指標が範囲内ではありません"},
        {-1, L"指標が範囲内ではありません"},
        {0x100000000LL, L"指標が範囲内ではありません"},
        {0x100000001LL, L"指標が範囲内ではありません"},
    };
    for (const Case &c : aRemove)
    {
        // Cut to 32 bits, 0x100000001 would be 1 and would remove the 20, so the index has to be
        // compared before it is narrowed.
        EXPECT_EQ(nullptr, Call(pArray, m_pArrayClass, L"remove", {Int(c.nIndex)})) << c.nIndex;
        EXPECT_EQ(c.pwszError != nullptr ? c.pwszError : L"", TakePending()) << c.nIndex;
    }
    EXPECT_EQ(L"[10,20,30]", TextOf(pArray));
    // Index 1 gives back the removed 20. This also frees one place for the insertions below.
    EXPECT_EQ(20, IntegerOf(Call(pArray, m_pArrayClass, L"remove", {Int32(1)})));
    EXPECT_EQ(L"[10,30]", TextOf(pArray));

    // add (index, obj): up to the count, not past it nor at the limit.
    const Case aInsert[] = {
        {3, L"指標が範囲内でないか配列長を拡張できません"},
        {-1, L"指標が範囲内でないか配列長を拡張できません"},
        {0x100000000LL, L"指標が範囲内でないか配列長を拡張できません"},
        {2, nullptr},
        {0, L"指標が範囲内でないか配列長を拡張できません"},
    };
    // The rows must run in this order. The array holds [10,30], so index 3 is past the count of 2;
    // index 2 appends 99 and fills the array; index 0 is then valid but fails because the limit of
    // 3 is reached.
    for (const Case &c : aInsert)
    {
        EXPECT_EQ(nullptr, Call(pArray, m_pArrayClass, L"add", {Int(c.nIndex), Int32(99)})) << c.nIndex;
        if (c.pwszError != nullptr)
        {
            EXPECT_EQ(L"ArrayIndexOutOfBoundsException", PendingClassName());
        }
        EXPECT_EQ(c.pwszError != nullptr ? c.pwszError : L"", TakePending()) << c.nIndex;
    }
    EXPECT_EQ(L"[10,30,99]", TextOf(pArray));
    EXPECT_EQ(nullptr, Call(pArray, m_pArrayClass, L"clear", {}));
    EXPECT_EQ(0u, pArray->GetElementCount());
    EXPECT_EQ(nullptr, Call(pArray, m_pArrayClass, L"pop", {}));
    EXPECT_EQ(nullptr, Call(pArray, m_pArrayClass, L"shift", {}));
    // On an empty array index 0 equals the count, the case that gives null without an error.
    EXPECT_EQ(nullptr, Call(pArray, m_pArrayClass, L"remove", {Int32(0)}));
    EXPECT_EQ(L"", TakePending());
    Free(pArray);
}

// Searches, moves elements at both ends, and then calls the natives directly with a this of
// another class. The typed array at the end shows how a failed conversion is stored.
TEST_F(BindingFixture, ArrayMembersInOrderAndIndexOf)
{
    VNObject *pArray = m_pArrayClass->Construct(m_pContext, nullptr);
    ASSERT_NE(nullptr, pArray);
    EXPECT_EQ(VNArray::noLimit, pArray->GetElementLimit());
    EXPECT_EQ(0, IntegerOf(Call(pArray, m_pArrayClass, L"length", {})));
    for (int v : {2, 5, 2})
        Free(Call(pArray, m_pArrayClass, L"add", {Int32(v)}));
    struct Case
    {
        int64_t nValue;
        // Says whether the second argument is passed at all; without it nFrom is ignored and the
        // declared start of 0 applies.
        bool bFrom;
        int64_t nFrom;
        int64_t nExpected;
    };
    // The array is [2,5,2]. A search for 2 from 1 finds index 2, a start of -5 begins at 0, and a
    // start of 3 finds nothing. The start 0x100000000 must give -1; narrowed to 32 bits it would
    // be 0 and find index 0.
    const Case aCases[] = {
        {2, true, 1, 2},
        {2, false, 0, 0},
        {5, false, 0, 1},
        {7, false, 0, -1},
        {2, true, -5, 0},
        {2, true, 3, -1},
        {2, true, 0x100000000LL, -1},
        {2, true, 2, 2},
    };
    for (const Case &c : aCases)
    {
        std::vector<VNObject *> arguments = {Int32((int32_t)c.nValue)};
        if (c.bFrom)
            arguments.push_back(Int(c.nFrom));
        // Call gets a copy of the vector and releases the objects in it, so the pointers left in
        // arguments must not be used or freed afterwards.
        EXPECT_EQ(c.nExpected, IntegerOf(Call(pArray, m_pArrayClass, L"indexOf", arguments)))
            << c.nValue << " from " << c.nFrom;
    }
    EXPECT_EQ(L"", TakePending());

    Free(Call(pArray, m_pArrayClass, L"unshift", {NewString(L"a")}));
    Free(Call(pArray, m_pArrayClass, L"add", {Int32(0), Int32(1)}));
    // unshift put "a" at the front of [2,5,2], then add with index 0 put 1 before it.
    EXPECT_EQ(L"[1,\"a\",2,5,2]", TextOf(pArray));
    VNObject *pPopped = Call(pArray, m_pArrayClass, L"pop", {});
    VNObject *pShifted = Call(pArray, m_pArrayClass, L"shift", {});
    EXPECT_EQ(L"2", TextOf(pPopped));
    EXPECT_EQ(L"1", TextOf(pShifted));
    EXPECT_EQ(L"[\"a\",2,5]", TextOf(pArray));
    Free(pPopped);
    Free(pShifted);
    // A null slot matches null only through the place's own equality.
    VNObject *pNull = m_pContext->NewPointer(nullptr, nullptr);
    EXPECT_EQ(-1, IntegerOf(Call(pArray, m_pArrayClass, L"indexOf", {pNull})));

    // The natives that change the array check this; length and indexOf
    // work on any value.
    VNObject *pNumber = Int32(4);
    VNFunctionObject *pPush = Method(m_pArrayClass, L"push");
    // A direct call skips the lookup by class, so the check inside the native is what answers.
    EXPECT_EQ(nullptr, pPush->GetPrototypeAt(0)->m_pfnNative(m_pContext, 0, pNumber, &pNumber, 1));
    EXPECT_EQ(L"Array.push 関数の this が Array ではありません", TakePending());
    for (const wchar_t *pwszName : {L"add", L"remove", L"pop", L"shift", L"unshift", L"clear"})
    {
        VNFunctionObject *pFunction = Method(m_pArrayClass, pwszName);
        // add has two overloads with natives of their own, so each prototype is tried.
        for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); i++)
        {
            EXPECT_EQ(nullptr, pFunction->GetPrototypeAt(i)->m_pfnNative(m_pContext, 0, pNumber, &pNumber, 1));
            EXPECT_EQ(L"Array." + std::wstring(pwszName) + L" 関数の this が Array ではありません", TakePending());
        }
    }
    VNArrayBuffer *pBuffer = NewBuffer(12);
    VNObject *pWords = Pointer(pBuffer, 5, 0, -1);
    // The buffer of 12 bytes holds three 4-byte elements, and length counts those although this is
    // no array.
    EXPECT_EQ(
        3,
        IntegerOf(Method(m_pArrayClass, L"length")->GetPrototypeAt(0)->m_pfnNative(m_pContext, 0, pWords, nullptr, 0)));
    Free(pWords);
    Free(pBuffer);
    Free(pNumber);

    // A typed array casts what it takes in.
    VNObject *pInts = m_pContext->NewArray(VNArray::noLimit, ClassAt(VNContext::classInt));
    // add answers true although the text does not convert to int: a slot was added, it holds null,
    // and the conversion error is pending.
    VNObject *pAdded = Call(pInts, m_pArrayClass, L"add", {NewString(L"text")});
    EXPECT_EQ(L"true", TextOf(pAdded));
    Free(pAdded);
    EXPECT_EQ(L"int へ型変換できません", TakePending());
    EXPECT_EQ(1u, pInts->GetElementCount());
    EXPECT_EQ(nullptr, static_cast<VNArray *>(pInts)->GetElements()[0]);
    // The null slot counts, so push returns 2.
    EXPECT_EQ(2, IntegerOf(Call(pInts, m_pArrayClass, L"push", {Int32(7)})));
    EXPECT_EQ(L"[,7]", TextOf(pInts));
    Free(pInts);
    Free(pArray);
}

// Checks the declared members on Array itself and on int[]. Both lead to the same declarations,
// and the owner is the Array class in either case.
TEST_F(BindingFixture, TypedArrayClassesHaveArraysMembersAsDeclared)
{
    VNClass *pObject = ClassAt(VNContext::classObject);
    struct Member
    {
        const wchar_t *pwszName;
        uint32_t nPrototypes;
        uint32_t nFlags;
        VNClass *pReturn;
        // Class of the first parameter, or null where none is checked.
        VNClass *pFirstArgument;
    };
    const Member aMembers[] = {
        {L"length", 1, VNFunctionPrototype::flagConst, ClassAt(VNContext::classInt), nullptr},
        {L"clear", 1, 0, nullptr, nullptr},
        {L"indexOf", 1, VNFunctionPrototype::flagConst, ClassAt(VNContext::classInt), pObject},
        {L"add", 2, 0, ClassAt(VNContext::classBoolean), pObject},
        {L"remove", 1, 0, pObject, ClassAt(VNContext::classInt)},
        {L"push", 1, 0, ClassAt(VNContext::classInt), pObject},
        {L"pop", 1, 0, pObject, nullptr},
        {L"shift", 1, 0, pObject, nullptr},
        {L"unshift", 1, 0, nullptr, pObject},
    };
    VNClass *pInts = m_pMachine->GetArrayClass(ClassAt(VNContext::classInt), 1);
    ASSERT_NE(nullptr, pInts);
    EXPECT_EQ(L"", TakePending());
    for (VNClass *pClass : {(VNClass *)m_pArrayClass, pInts})
    {
        for (const Member &m : aMembers)
        {
            VNFunctionObject *pFunction = Method(pClass, m.pwszName);
            ASSERT_NE(nullptr, pFunction) << m.pwszName;
            ASSERT_EQ(m.nPrototypes, pFunction->GetPrototypeCount()) << m.pwszName;
            VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
            EXPECT_EQ(m.nFlags, pPrototype->m_nFlags) << m.pwszName;
            EXPECT_EQ(m.pReturn, pPrototype->m_pReturnClass) << m.pwszName;
            // Where no class is given, rows without flags must have no parameters at all. length
            // is const, so neither branch looks at its parameters.
            if (m.pFirstArgument != nullptr)
                EXPECT_EQ(m.pFirstArgument, pPrototype->GetArgumentClass(0)) << m.pwszName;
            else if (m.nFlags == 0)
            {
                EXPECT_EQ(0u, pPrototype->GetArgumentCount()) << m.pwszName;
            }
            // The owner stays Array even when the method is found on int[], so the typed class
            // uses inherited declarations and not copies of its own.
            EXPECT_EQ(m_pArrayClass, pPrototype->m_pOwnerClass) << m.pwszName;
        }
        // The second overload of add is the one that inserts at an index; it has no result class,
        // unlike the first, which returns a boolean.
        VNFunctionPrototype *pInsert = Method(pClass, L"add")->GetPrototypeAt(1);
        EXPECT_EQ(nullptr, pInsert->m_pReturnClass);
        KSystem::KString strArguments;
        pInsert->FormatArguments(strArguments);
        EXPECT_EQ(L"int index, Object obj", Text(strArguments));
        // The string is used again without being emptied: FormatArguments replaces its content and
        // also writes the default value.
        Method(pClass, L"indexOf")->GetPrototypeAt(0)->FormatArguments(strArguments);
        EXPECT_EQ(L"Object obj, int from = 0", Text(strArguments));
    }
    // Declaring the element members again replaces them.
    m_pArrayClass->DefineElementMembers(m_pContext);
    // A count of 2 after the second declaration shows that equal signatures took the place of the
    // old ones; added ones would make it 4.
    EXPECT_EQ(2u, Method(m_pArrayClass, L"add")->GetPrototypeCount());
    EXPECT_EQ(L"", TakePending());
}

} // namespace VelnorTest
