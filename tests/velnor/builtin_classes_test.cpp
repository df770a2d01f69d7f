// The built-in classes on a real machine: Object, HashMap and the typed
// maps, var and Function, NativeObject, and the classes made on demand
// (array classes, typed maps, function types, exception classes), also when
// two threads ask for one at once.
#include "machine_fixture.h"

#include "common/kovara/ksys_object.h"
#include "velnor/system/vn_array.h"
#include "velnor/vn_function_classes.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_object_classes.h"
#include "velnor/vn_reference.h"

#include "base/nsl_win32.h"

#include <thread>

namespace VelnorTest {

// Adds two shortcuts to the fixture. The tests release what they create by hand with Free, in
// lists at their ends, so a new object in a test needs its own entry there.
class VelnorBuiltinTest : public MachineFixture
{
protected:
    VNObject *New(const wchar_t *pwszClass) { return m_pContext->NewInstance(Find(pwszClass)); }
    // WriteDeclaration appends its text to a KString. Text turns that into a std::wstring, so a
    // test can search it with find and compare against npos.
    std::wstring Declaration(VNClass *pClass)
    {
        KSystem::KString str;
        pClass->WriteDeclaration(m_pContext, str);
        return Text(str);
    }
};

// Object and HashMap ----------------------------------------------------------------------------

TEST_F(VelnorBuiltinTest, ObjectInstancesAndTheirNullThisForms)
{
    VNObject *pObject = New(L"Object");
    ASSERT_NE(nullptr, KSystem::TypedCast<VNDynamicObject>(pObject));
    EXPECT_EQ(Find(L"Object"), pObject->GetClass());
    VNObject *pClass = Call(pObject, L"getClass");
    VNObject *pName = Call(pClass, L"getName");
    EXPECT_EQ(L"Object", TextOf(pName));
    VNClass *pObjectClass = Find(L"Object");
    // A pointer object without a target is a real object, unlike the C++ nullptr in the first row
    // below. The table holds both because equals on a null this has to treat the two alike and
    // answer true.
    VNObject *pNull = m_pContext->NewPointer(nullptr, nullptr);
    struct
    {
        VNObject *pArgument;
        const wchar_t *pwszExpected;
    } equals[] = {{nullptr, L"true"}, {pNull, L"true"}, {pObject, L"false"}};
    for (const auto &c : equals)
    {
        // CallOn is given the class separately from this, so the method can be found although
        // there is no object to ask for its class.
        VNObject *pResult = CallOn(pObjectClass, nullptr, L"equals", {c.pArgument});
        EXPECT_EQ(c.pwszExpected, TextOf(pResult));
        Free(pResult);
    }
    VNObject *pText = CallOn(pObjectClass, nullptr, L"toString");
    EXPECT_EQ(L"null", TextOf(pText));
    // The forms the language leaves open give null without raising.
    for (const wchar_t *pwszMethod : {L"getClass", L"notify", L"notifyAll", L"wait"})
        EXPECT_EQ(nullptr, CallOn(pObjectClass, nullptr, pwszMethod));
    // On a null this these members and keyAt stay quiet, while get and put raise for a this that
    // is no map. PutGetRemoveAndIsEmpty checks that other half.
    for (const wchar_t *pwszMethod : {L"keys", L"size", L"clear"})
        EXPECT_EQ(nullptr, CallOn(Find(L"HashMap"), nullptr, pwszMethod));
    VNObject *pIndex = m_pContext->NewInteger(0, VNInteger::kindInt32);
    EXPECT_EQ(nullptr, CallOn(Find(L"HashMap"), nullptr, L"keyAt", {pIndex}));
    Free(pIndex);
    // One check serves the whole run of null-this calls above: a message left pending by one of
    // them would show up here instead of the empty text.
    EXPECT_EQ(L"", TakePending());
    VNObject *pSame = Call(pObject, L"equals", {pObject});
    EXPECT_EQ(L"true", TextOf(pSame));
    for (VNObject *p : {pSame, pText, pNull, pName, pClass, pObject})
        Free(p);
}

TEST_F(VelnorBuiltinTest, PutGetRemoveAndIsEmpty)
{
    VNObject *pMap = New(L"HashMap");
    VNObject *x = New(L"Object");
    VNObject *y = New(L"Object");
    VNObject *pKey = Str(L"k");
    // Null is the normal answer for a key that was not in the map yet, not a sign of failure. The
    // second put with the same key finds the entry and returns it.
    EXPECT_EQ(nullptr, Call(pMap, L"put", {pKey, x}));
    VNObject *pEntry = Call(pMap, L"put", {pKey, y});
    ASSERT_NE(nullptr, pEntry);
    // The result already shows the new value: after put(k, x) and put(k, y) it leads to y, not to
    // x. Code that expects put to hand back the replaced value would go wrong here.
    EXPECT_EQ(y, pEntry->Dereference()) << "the entry's own pointer, aimed at the second object";
    VNObject *pGot = Call(pMap, L"get", {pKey});
    ASSERT_NE(nullptr, pGot);
    EXPECT_EQ(y, pGot->Dereference());
    // isEmpty takes a key and answers for that one entry, not for the whole map. It is false while
    // k is stored and true once k has been removed.
    VNObject *pEmpty = Call(pMap, L"isEmpty", {pKey});
    EXPECT_EQ(L"false", TextOf(pEmpty));
    VNObject *pRemoved = Call(pMap, L"remove", {pKey});
    ASSERT_NE(nullptr, pRemoved);
    // The pointer that remove returns still leads to y after the entry has left the map, so the
    // caller holds a result of its own and has to Free it.
    EXPECT_EQ(y, pRemoved->Dereference());
    VNObject *pEmptyAgain = Call(pMap, L"isEmpty", {pKey});
    EXPECT_EQ(L"true", TextOf(pEmptyAgain));
    EXPECT_EQ(nullptr, Call(pMap, L"get", {pKey}));
    // A null key is the empty key.
    EXPECT_EQ(nullptr, Call(pMap, L"put", {nullptr, x}));
    // The entry was stored under a null key and is looked up with a zero-length string. Finding x
    // shows that both spellings reach the same entry.
    VNObject *pByEmpty = Call(pMap, L"get", {Str(L"")});
    ASSERT_NE(nullptr, pByEmpty);
    EXPECT_EQ(x, pByEmpty->Dereference());
    // The members that need a map raise for anything else.
    EXPECT_EQ(nullptr, CallOn(Find(L"HashMap"), pKey, L"get", {pKey}));
    // TakePending also clears the message, so the next raising call is judged by its own text and
    // not by this one.
    EXPECT_EQ(L"HashMap.get 関数の this が HashMap ではありません", TakePending());
    // The second call fails on a null this where the first failed on a string. Both give the same
    // wording, with only the method name changed.
    EXPECT_EQ(nullptr, CallOn(Find(L"HashMap"), nullptr, L"put", {pKey, x}));
    EXPECT_EQ(L"HashMap.put 関数の this が HashMap ではありません", TakePending());
    for (VNObject *p : {pByEmpty, pEmptyAgain, pRemoved, pEmpty, pGot, pEntry, pKey, y, x, pMap})
        Free(p);
}

TEST_F(VelnorBuiltinTest, KeysInCodeUnitOrderAndFreeze)
{
    VNObject *pMap = New(L"HashMap");
    VNObject *pValue = New(L"Object");
    // The keys go in deliberately out of order, so a table that kept the order of insertion would
    // fail the comparison with the expected list.
    for (const wchar_t *pwszKey : {L"b", L"a", L"\u00e9", L"B", L"aa"})
    {
        VNObject *pKey = Str(pwszKey);
        Free(Call(pMap, L"put", {pKey, pValue}));
        Free(pKey);
    }
    // The order follows the code unit values and no language rules: B is 0x42, a is 0x61, b is
    // 0x62 and the accented letter is 0xE9. The key aa comes after a because a is its prefix, and
    // before b because its first unit is smaller.
    const std::wstring expected[] = {L"B", L"a", L"aa", L"b", L"\u00e9"};
    VNObject *pKeys = Call(pMap, L"keys");
    ASSERT_NE(nullptr, pKeys);
    ASSERT_EQ(5u, pKeys->GetElementCount());
    // The loop runs one step past the five keys on purpose. At index 5 keyAt has to give something
    // that reads as empty text, while GetElementAt is asked for the indexes 0 to 4 only.
    for (uint32_t i = 0; i < 6; i++)
    {
        VNObject *pIndex = m_pContext->NewInteger(i, VNInteger::kindInt32);
        VNObject *pAt = Call(pMap, L"keyAt", {pIndex});
        EXPECT_EQ(i < 5 ? expected[i] : L"", TextOf(pAt)) << i;
        if (i < 5)
        {
            VNObject *pElement = pKeys->GetElementAt(m_pContext, i);
            EXPECT_EQ(expected[i], TextOf(pElement));
            Free(pElement);
        }
        Free(pAt);
        Free(pIndex);
    }
    VNDynamicObject *pDynamic = KSystem::TypedCast<VNDynamicObject>(pMap);
    Free(Call(pMap, L"freeze"));
    // After freeze, SetMember refuses a name the map does not have: it returns null and leaves an
    // exception pending.
    EXPECT_EQ(nullptr, pMap->SetMember(m_pContext, L"new", Str(L"v")));
    EXPECT_EQ(L"メンバの追加は禁止されています", TakePending());
    // Freezing forbids adding, not changing. The key a is already in the map, so the same call
    // goes through with a new value.
    Free(pMap->SetMember(m_pContext, L"a", Str(L"v")));
    EXPECT_FALSE(m_pContext->HasException());
    VNObject *pKey = Str(L"zz");
    // The null alone would not tell a refusal from a first put, as both return it. The check for
    // an exception that follows makes the difference.
    EXPECT_EQ(nullptr, Call(pMap, L"put", {pKey, pValue})) << "put reaches the table in any mode";
    EXPECT_FALSE(m_pContext->HasException());
    Free(Call(pMap, L"clear"));
    VNObject *pSize = Call(pMap, L"size");
    EXPECT_EQ(L"0", TextOf(pSize));
    // clear removes the entries but not the frozen state: the size is 0, the mode is still fixed,
    // and the SetMember below is refused as it was before.
    EXPECT_EQ(VNDynamicObject::modeFixed, pDynamic->GetMemberMode());
    EXPECT_EQ(nullptr, pMap->SetMember(m_pContext, L"new", Str(L"v")));
    EXPECT_EQ(L"メンバの追加は禁止されています", TakePending());
    for (VNObject *p : {pSize, pKey, pKeys, pValue, pMap})
        Free(p);
}

TEST_F(VelnorBuiltinTest, TypedMapCastsAssignmentsAndDeclaresItsElementClass)
{
    VNClass *pStrings = m_pMachine->GetHashMapClass(Find(L"String"));
    ASSERT_NE(nullptr, pStrings);
    EXPECT_EQ(L"HashMap<String>", Text(pStrings->GetName()));
    // The typed map derives from the plain HashMap.
    EXPECT_EQ(Find(L"HashMap"), pStrings->GetBaseClass());
    VNObject *pMap = m_pContext->NewInstance(pStrings);
    VNDynamicObject *pDynamic = KSystem::TypedCast<VNDynamicObject>(pMap);
    ASSERT_NE(nullptr, pDynamic);
    // The instance knows its element class as well. Values stored through SetMember are checked
    // against it: a String passes and a plain Object fails.
    EXPECT_EQ(Find(L"String"), pDynamic->GetElementClass());
    Free(pMap->SetMember(m_pContext, L"s", Str(L"text")));
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(nullptr, pMap->SetMember(m_pContext, L"o", New(L"Object")));
    // Only the fixed part of the message is searched for, so the class names around it can change
    // without breaking the test.
    EXPECT_NE(std::wstring::npos, TakePending().find(L"へ型変換できません"));
    std::wstring text = Declaration(pStrings);
    EXPECT_NE(std::wstring::npos, text.find(L"String get( String key )")) << text;
    EXPECT_NE(std::wstring::npos, text.find(L"String put( String key, String obj )")) << text;
    EXPECT_NE(std::wstring::npos, text.find(L"String remove( String key )")) << text;
    // The lines above show that the String forms are present. This one shows that the untyped get
    // is not listed next to them.
    EXPECT_EQ(std::wstring::npos, text.find(L"Object get(")) << text;
    Free(pMap);
}

namespace {

// The native function below receives no pointer to test data, so its count and the last this
// travel through globals. A test has to reset the count before it relies on it.
int g_nFinalized = 0;
VNObject *g_pFinalizedThis = nullptr;

// Records the address of this without taking a reference. The object is dying during the call, so
// the pointer kept here may be compared afterwards but not followed.
VNObject *CountingFinalize(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    g_nFinalized++;
    g_pFinalizedThis = pThis;
    return nullptr;
}

} // namespace

TEST_F(VelnorBuiltinTest, OnlyAFinalizeOfItsOwnRunsWhenAnObjectDies)
{
    VNClass *pPlain = new VNClass(Find(L"Class"), L"Plain");
    pPlain->Define(m_pContext);
    VNClass *pCounted = new VNClass(Find(L"Class"), L"Counted");
    pCounted->Define(m_pContext);
    VNFunctionPrototype *pFinalize = new VNFunctionPrototype();
    pFinalize->m_pfnNative = &CountingFinalize;
    // The method is added before an instance of Counted exists, so the object made below meets its
    // finalize from the start. Plain gets none and serves as the counterexample.
    pCounted->AddMethod(m_pContext, L"finalize", pFinalize, true);
    m_pMachine->RegisterClass(pPlain, true);
    m_pMachine->RegisterClass(pCounted, true);
    g_nFinalized = 0;
    Free(m_pContext->NewInstance(pPlain));
    // The object of Plain is already gone at this point. A count other than 0 would mean that a
    // finalize ran for a class that never defined one.
    EXPECT_EQ(0, g_nFinalized);
    VNObject *pObject = m_pContext->NewInstance(pCounted);
    Free(pObject);
    EXPECT_EQ(1, g_nFinalized);
    // pObject has been released by now. Only its address is compared with the one the finalizer
    // saw; dereferencing it here would read a dead object.
    EXPECT_EQ(pObject, g_pFinalizedThis);
}

// var and Function -------------------------------------------------------------------------------

TEST_F(VelnorBuiltinTest, VarAcceptsAndKeepsEveryValue)
{
    VNClass *pVar = Find(L"var");
    ASSERT_NE(nullptr, KSystem::TypedCast<VNAbstractPointerClass>(pVar));
    // The values are of different kinds, null among them, so a conversion that applied to just one
    // kind would show up as a changed pointer in the loop.
    VNObject *apValues[] = {nullptr, m_pContext->NewNumber(1.5), Str(L"s"), New(L"Object"),
                            m_pContext->NewInteger(3, VNInteger::kindInt32)};
    for (VNObject *pValue : apValues)
    {
        EXPECT_TRUE(pVar->AcceptsValue(pValue, 0));
        // The cast returns the very object it was given, yet the loop Frees both pCast and pValue.
        // CastValue therefore has to hand out a reference of its own, or the value would be
        // released once too often.
        VNObject *pCast = pVar->CastValue(m_pContext, pValue, 1);
        EXPECT_EQ(pValue, pCast) << "stored unconverted";
        Free(pCast);
        Free(pValue);
    }
    VNObject *pFresh = pVar->NewDefaultValue(m_pContext);
    VNPointer *pPointer = KSystem::TypedCast<VNPointer>(pFresh);
    ASSERT_NE(nullptr, pPointer);
    // The default for var is not a bare null but a pointer object with neither a target nor a
    // declared class. Constructing var with NewInstance below gives a pointer without a target
    // too.
    EXPECT_EQ(nullptr, pPointer->GetTarget());
    EXPECT_EQ(nullptr, pPointer->GetDeclaredClass());
    Free(pFresh);
    VNObject *pConstructed = m_pContext->NewInstance(pVar);
    ASSERT_NE(nullptr, KSystem::TypedCast<VNPointer>(pConstructed));
    EXPECT_EQ(nullptr, pConstructed->Dereference());
    Free(pConstructed);
}

TEST_F(VelnorBuiltinTest, FunctionTypesByName)
{
    // With nothing set, the name still has two parts: void stands for the missing return class,
    // and Object comes ahead of the arguments. Arguments are appended after these, so one int with
    // a String result gives Function<String,Object,int>.
    VNFunctionPrototype empty;
    VNClass *pEmpty = m_pMachine->GetFunctionClass(&empty);
    ASSERT_NE(nullptr, pEmpty);
    EXPECT_EQ(L"Function<void,Object>", Text(pEmpty->GetName()));
    EXPECT_EQ(Find(L"Function"), pEmpty->GetBaseClass());
    // Names and defaults do not enter the signature.
    VNFunctionPrototype first, second;
    first.m_pReturnClass = second.m_pReturnClass = Find(L"String");
    first.AddArgument(Find(L"int"), L"a");
    second.AddArgument(Find(L"int"), L"other");
    // The two prototypes now differ in argument name and default but agree in their classes.
    // Asking for both has to give one class, or two equal signatures would count as different
    // types.
    second.SetDefault(0, m_pContext->NewInteger(4, VNInteger::kindInt32));
    VNClass *pType = m_pMachine->GetFunctionClass(&first);
    EXPECT_EQ(pType, m_pMachine->GetFunctionClass(&second));
    EXPECT_EQ(L"Function<String,Object,int>", Text(pType->GetName()));
    VNFunctionPrototype mixed;
    mixed.AddArgument(Find(L"String"), L"s");
    // An argument without a class is written as Object, so String followed by an untyped argument
    // ends the name with String,Object.
    mixed.AddArgument(nullptr, L"x");
    EXPECT_EQ(L"Function<void,Object,String,Object>", Text(VNVirtualMachine::GetFunctionClassName(&mixed)));
    VNGenericFunctionClass *pGeneric = KSystem::TypedCast<VNGenericFunctionClass>(pType);
    ASSERT_NE(nullptr, pGeneric);
    ASSERT_NE(nullptr, pGeneric->GetPrototype());
    // The prototypes of this test live on the stack. A class that kept the pointer it was given
    // would be left with a dangling one as soon as the test returns.
    EXPECT_NE(&first, pGeneric->GetPrototype()) << "a copy of its own";
    EXPECT_EQ(Find(L"String"), pGeneric->GetPrototype()->m_pReturnClass);
    // Constructing Function gives a dynamic object, not a function value.
    VNObject *pValue = New(L"Function");
    ASSERT_NE(nullptr, pValue);
    EXPECT_EQ(nullptr, KSystem::TypedCast<VNFunctionObject>(pValue));
    EXPECT_NE(nullptr, KSystem::TypedCast<VNDynamicObject>(pValue));
    EXPECT_EQ(Find(L"Function"), pValue->GetClass());
    Free(pValue);
}

// NativeObject -----------------------------------------------------------------------------------

namespace {

// Has no members because the tests need only its identity: an address that a native object can
// hold and report.
class HeldObject : public KSystem::KObject
{};

// Takes any native object that is not null as one of its own, which lets queryObject succeed with
// a HeldObject that no registered class describes.
class AcceptingClass : public RGenericNativeObjectClass
{
public:
    explicit AcceptingClass(VNClass *pMeta) : RGenericNativeObjectClass(pMeta, L"Accepting") {}
    bool IsNativeOfClass(NSLObject *pObject) override { return pObject != nullptr; }
};

} // namespace

TEST_F(VelnorBuiltinTest, NativeObjectMembers)
{
    VNObject *pFresh = New(L"NativeObject");
    ASSERT_NE(nullptr, KSystem::TypedCast<VNNativeObject>(pFresh));
    VNObject *pPointer = Call(pFresh, L"getNativePointer");
    EXPECT_EQ(L"0", TextOf(pPointer));
    Free(pPointer);
    Free(Call(pFresh, L"dispose"));
    // Disposing a second time, and of an object that never held anything, must pass without an
    // exception.
    Free(Call(pFresh, L"dispose"));
    EXPECT_FALSE(m_pContext->HasException());

    AcceptingClass *pAccepting = new AcceptingClass(Find(L"Class"));
    // The class is defined and registered before NewInstance uses it. Define also has to be done
    // by the time the base class is compared below.
    pAccepting->Define(m_pContext);
    m_pMachine->RegisterClass(pAccepting, true);
    EXPECT_EQ(Find(L"NativeObject"), pAccepting->GetBaseClass());
    // Lives on the stack while two wrappers point at it. Both are released in the list at the end
    // of the test, before this object goes out of scope, and that order has to stay.
    HeldObject held;
    VNObject *pHolder = m_pContext->NewInstance(pAccepting);
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pHolder);
    ASSERT_NE(nullptr, pNative);
    EXPECT_EQ(pAccepting, pNative->GetClass());
    pNative->SetObject(&held);
    VNObject *pText = Str(L"no class");
    // Refused are null, an object that is no class, and a class that does not match. Only the null
    // result is required here, so the loop drops an exception if there is one.
    VNObject *apRefused[] = {nullptr, pText, Find(L"NativeObject")};
    for (VNObject *pArgument : apRefused)
    {
        EXPECT_EQ(nullptr, Call(pHolder, L"queryObject", {pArgument}));
        m_pContext->ClearException();
    }
    VNObject *pQueried = Call(pHolder, L"queryObject", {pAccepting});
    ASSERT_NE(nullptr, pQueried);
    // queryObject makes another wrapper instead of returning the holder. Both lead to the same
    // held object, so their native pointers read the same.
    EXPECT_NE(pHolder, pQueried);
    EXPECT_EQ(&held, KSystem::TypedCast<VNNativeObject>(pQueried)->GetObject());
    VNObject *pFirst = Call(pHolder, L"getNativePointer");
    VNObject *pSecond = Call(pQueried, L"getNativePointer");
    EXPECT_EQ(TextOf(pFirst), TextOf(pSecond));
    // The script sees the address as a decimal number. The cast to KObject comes first because the
    // address reported is that of the KObject part, which need not equal that of a derived object.
    EXPECT_EQ(std::to_wstring((uintptr_t)(KSystem::KObject *)&held), TextOf(pFirst));
    // A this that is no native object: nothing, 0 and null.
    VNObject *pPlain = New(L"Object");
    VNObject *pZero = CallOn(Find(L"NativeObject"), pPlain, L"getNativePointer");
    EXPECT_EQ(L"0", TextOf(pZero));
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(nullptr, CallOn(Find(L"NativeObject"), pPlain, L"queryObject", {pAccepting}));
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(nullptr, CallOn(Find(L"NativeObject"), pPlain, L"dispose"));
    EXPECT_EQ(L"", TakePending());
    for (VNObject *p : {pZero, pPlain, pSecond, pFirst, pQueried, pText, pHolder, pFresh})
        Free(p);
}

// Classes made on demand ---------------------------------------------------------------------------

TEST_F(VelnorBuiltinTest, ArrayMapAndFunctionClassesAreMadeOnce)
{
    VNClass *pString = Find(L"String");
    VNClass *pTwo = m_pMachine->GetArrayClass(pString, 2);
    ASSERT_NE(nullptr, pTwo);
    EXPECT_EQ(L"String[][]", Text(pTwo->GetName()));
    VNGenericArrayClass *pArray = KSystem::TypedCast<VNGenericArrayClass>(pTwo);
    ASSERT_NE(nullptr, pArray);
    ASSERT_NE(nullptr, pArray->GetElementClass());
    // Dimensions are built one on the other: the element class of String[][] is String[], not
    // String.
    EXPECT_EQ(L"String[]", Text(pArray->GetElementClass()->GetName()));
    EXPECT_TRUE(pTwo->IsDefined());
    // Counted after the first request, so that an equal count after the second shows that nothing
    // was registered again.
    uint32_t nCount = m_pMachine->GetClassCount();
    EXPECT_EQ(pTwo, m_pMachine->GetArrayClass(pString, 2));
    EXPECT_EQ(nCount, m_pMachine->GetClassCount());
    // Zero dimensions mean no array at all, and the element class itself comes back.
    EXPECT_EQ(pString, m_pMachine->GetArrayClass(pString, 0));
    VNClass *pIntegers = m_pMachine->GetHashMapClass(Find(L"Integer"));
    EXPECT_EQ(L"HashMap<Integer>", Text(pIntegers->GetName()));
    EXPECT_EQ(Find(L"HashMap"), pIntegers->GetBaseClass());
    EXPECT_EQ(pIntegers, m_pMachine->GetHashMapClass(Find(L"Integer")));
    VNFunctionPrototype prototype;
    VNClass *pFunction = m_pMachine->GetFunctionClass(&prototype);
    EXPECT_FALSE(VNVirtualMachine::IsGenericClass(Find(L"Array")));
    EXPECT_FALSE(VNVirtualMachine::IsGenericClass(Find(L"HashMap")));
    EXPECT_FALSE(VNVirtualMachine::IsGenericClass(Find(L"Function")));
    // Only the classes made with arguments count as generic; the plain ones they derive from,
    // checked above, do not.
    for (VNClass *pGeneric : {pTwo, pIntegers, pFunction})
        EXPECT_TRUE(VNVirtualMachine::IsGenericClass(pGeneric));
    // DefineExceptionClass twice gives one class.
    VNClass *pException = m_pMachine->DefineExceptionClass(L"TestNewException");
    EXPECT_EQ(pException, m_pMachine->DefineExceptionClass(L"TestNewException"));
    EXPECT_EQ(Find(L"Exception"), pException->GetBaseClass());
}

TEST_F(VelnorBuiltinTest, TypeArgumentsResolveInDeclarationsAndExpressions)
{
    KSystem::KParserErrorLogger errors;
    VNClass *pClass = nullptr;
    ASSERT_EQ(0, m_pContext->ParseDeclaredType(L"HashMap<String>", &errors, pClass));
    EXPECT_EQ(m_pMachine->GetHashMapClass(Find(L"String")), pClass);
    ASSERT_EQ(0, m_pContext->ParseDeclaredType(L"Function<void,Object,int>", &errors, pClass));
    ASSERT_NE(nullptr, pClass);
    EXPECT_EQ(L"Function<void,Object,int>", Text(pClass->GetName()));
    // The two closing brackets stand together here and have to end two argument lists, not be read
    // as one shift operator.
    ASSERT_EQ(0, m_pContext->ParseDeclaredType(L"HashMap<HashMap<int>>", &errors, pClass));
    ASSERT_NE(nullptr, pClass);
    EXPECT_EQ(L"HashMap<HashMap<int>>", Text(pClass->GetName()));
    // Uses the array suffix at both levels: the function returns String[], and the whole type is
    // an array of such functions.
    ASSERT_EQ(0, m_pContext->ParseDeclaredType(L"Function<String[],Object>[]", &errors, pClass));
    ASSERT_NE(nullptr, pClass);
    EXPECT_EQ(L"Function<String[],Object>[]", Text(pClass->GetName()));
    EXPECT_EQ(0u, errors.GetErrorCount());
    // A native declared with them.
    VNClass *pHolder = new VNClass(Find(L"Class"), L"Holder");
    pHolder->Define(m_pContext);
    m_pMachine->RegisterClass(pHolder, true);
    // The return type and the argument list are given as text. The commas inside the angle
    // brackets must not split the list: it declares one argument, f, of a function type.
    VNFunctionPrototype *pPrototype = pHolder->AddNativeMethod(m_pContext, &errors, L"table", L"HashMap<String>",
                                                               L"Function<void,Object,int> f", nullptr);
    ASSERT_NE(nullptr, pPrototype);
    EXPECT_EQ(m_pMachine->GetHashMapClass(Find(L"String")), pPrototype->m_pReturnClass);
    EXPECT_EQ(L"Function<void,Object,int>", Text(pPrototype->GetArgumentClass(0)->GetName()));
    // In an expression the class with its arguments is the value; without
    // a closing '>' the plain class.
    VNObject *pValue = Eval(L"HashMap<Integer>");
    // The value of the expression is the class object itself, so its address can be compared with
    // what the machine returns for the same element class.
    EXPECT_EQ(m_pMachine->GetHashMapClass(Find(L"Integer")), pValue);
    Free(pValue);
    VNObject *pPlain = Eval(L"HashMap");
    EXPECT_EQ(Find(L"HashMap"), pPlain);
    Free(pPlain);
}

// The make-and-define lock ------------------------------------------------------------------------

namespace {

// A prototype instance whose copy takes a while: a class based on a class
// that holds one is defined slowly.
class SlowProbe : public VNObject
{
public:
    explicit SlowProbe(VNClass *pClass) : VNObject(pClass, typeOther) {}
    // Sleeping here stretches the defining of a derived class to at least 150 ms, which gives a
    // second thread time to ask for the class halfway through. The copy is a new probe, not this
    // one.
    VNObject *CloneDeep(VNContext *) override
    {
        ::Sleep(150);
        return new SlowProbe(m_pClass);
    }
};

// Each thread fills an element of its own, and the main thread reads them only after both joins,
// so no lock is needed around them.
struct Received
{
    VNClass *pClass = nullptr;
    bool bDefined = false;
    VNClass *pBase = nullptr;
};

} // namespace

TEST_F(VelnorBuiltinTest, TwoThreadsAskingAtOnceReceiveOneDefinedClass)
{
    VNClass *pSlow = new VNClass(Find(L"Class"), L"SlowBase");
    pSlow->Define(m_pContext);
    pSlow->SetPrototypeInstance(new SlowProbe(pSlow));
    m_pMachine->RegisterClass(pSlow, true);
    VNClass *pElement = new VNClass(Find(L"Class"), L"Element");
    pElement->Define(m_pContext);
    m_pMachine->RegisterClass(pElement, true);
    const int aEntries[] = {VNContext::classHashMap, VNContext::classFunction, VNContext::classException};
    VNClass *apSaved[3];
    for (int i = 0; i < 3; i++)
    {
        int nIndex = VNVirtualMachine::BuiltinIndexOf(aEntries[i]);
        apSaved[i] = m_pMachine->GetBuiltinClass(nIndex);
        // Puts the slow class in the place of the three built-in bases, so that a typed map, a
        // function type and an exception class made below each derive from it and take its delay.
        m_pMachine->SetBuiltinClass(nIndex, pSlow);
    }
    VNFunctionPrototype prototype;
    prototype.AddArgument(pElement, L"e");
    for (int nKind = 0; nKind < 3; nKind++)
    {
        Received received[2];
        // Captures by reference, which holds because both threads are joined before the round
        // ends. IsDefined is read inside the thread, right after the request returns: after the
        // joins the class would be finished anyway, and a half-made one would go unnoticed.
        auto ask = [&](Received *pOut) {
            VNClass *pClass = nKind == 0   ? m_pMachine->GetHashMapClass(pElement)
                              : nKind == 1 ? m_pMachine->GetFunctionClass(&prototype)
                                           : m_pMachine->DefineExceptionClass(L"SlowException");
            pOut->pClass = pClass;
            pOut->bDefined = pClass != nullptr && pClass->IsDefined();
            pOut->pBase = pClass != nullptr ? pClass->GetBaseClass() : nullptr;
        };
        std::thread first(ask, &received[0]);
        ::Sleep(30);
        // Starts about 30 ms after the first thread, well inside the 150 ms copy, so its request
        // is likely to meet a class that is still being defined. It has to wait for that class,
        // not make another or take it unfinished.
        std::thread second(ask, &received[1]);
        first.join();
        second.join();
        ASSERT_NE(nullptr, received[0].pClass) << nKind;
        EXPECT_EQ(received[0].pClass, received[1].pClass) << nKind;
        for (const Received &r : received)
        {
            EXPECT_TRUE(r.bDefined) << nKind;
            // The base shows that the replaced entry was really used. Without it the classes would
            // be defined quickly and the test could pass without the two requests ever
            // overlapping.
            EXPECT_EQ(pSlow, r.pBase) << nKind;
        }
    }
    // Gives the machine its own base classes back, so that nothing made later derives from the
    // slow one.
    for (int i = 0; i < 3; i++)
        m_pMachine->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(aEntries[i]), apSaved[i]);
}

} // namespace VelnorTest
