// Start-up of a machine: the built-in classes, the library groups through a
// test table, RenderDevice through a test factory, child machines, natives
// registered by records, native binding by name and the declaration writer.
#include "machine_fixture.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "velnor/system/vn_array.h"
#include "velnor/vn_exception.h"
#include "velnor/vn_native_object_class.h"

#include "base/nsl_win32.h"

#include <algorithm>

namespace VelnorTest {

// Starts whole machines and compares what they hold afterwards: classes, native functions, errors
// and written declarations. CoreMachineTest runs with flags 0 and VelnorMachineTest with the
// fixture's full flags, while the library group tests start their own machines around a replaced
// static table or factory and put the old one back. The makers and the event class write to
// g_events and g_pMadeDevice, which are reset before the starts they observe. Machines are taken
// down in a fixed order: the separately made context, if there is one, then ClearClasses, then
// Release.
extern VNNativeFunctionEntry *g_pNativeEntriesAtMain;

namespace {

// Only the address matters: the tests compare a stored function pointer with it, and none of them
// calls the body.
VNObject *NativeOne(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

VNObject *NativeTwo(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

// Registration records as natives' files keep them: static data pushed by
// static initialisation, before main runs.
VNNativeFunctionEntry s_entryAbs = {L"_Math__abs_ex", &NativeOne, nullptr};
VNNativeFunctionEntry s_entryPrint = {L"System_print", &NativeTwo, nullptr};
// This name already has its dot, and its underscore survives the import. The other two change:
// System_print is looked up as System.print, and _Math__abs_ex as Math.abs_ex.
VNNativeFunctionEntry s_entryDotted = {L"Test.dotted_name", &NativeTwo, nullptr};
// The comma operator runs the three registrations from left to right and then yields true. The
// list links the records themselves through m_pNext, so they need static storage and must not be
// moved into a function's locals.
const bool s_bRegistered = (VNVirtualMachine::RegisterNativeFunctionEntry(&s_entryAbs),
                            VNVirtualMachine::RegisterNativeFunctionEntry(&s_entryPrint),
                            VNVirtualMachine::RegisterNativeFunctionEntry(&s_entryDotted), true);

// Thirty names; with the seven exception classes below they make the 37 that the first test
// counts, so a class added to the core start-up changes both a list and that number.
const wchar_t *const s_apCoreClasses[] = {
    L"Class",        L"var",           L"Function",     L"boolean",      L"Integer",        L"Number",
    L"String",       L"Array",         L"ArrayBuffer",  L"Exception",    L"Object",         L"NativeObject",
    L"HashMap",      L"Structure",     L"byte",         L"short",        L"char",           L"int",
    L"long",         L"float",         L"double",       L"Uint8Pointer", L"Int8Pointer",    L"Uint16Pointer",
    L"Int16Pointer", L"Uint32Pointer", L"Int32Pointer", L"Int64Pointer", L"Float32Pointer", L"Float64Pointer"};

// Listed apart from the core classes because these are also checked to derive directly from
// Exception.
const wchar_t *const s_apExceptionClasses[] = {L"ArrayIndexOutOfBoundsException",
                                               L"IndexOutOfBoundsException",
                                               L"NullPointerException",
                                               L"FileNotFoundException",
                                               L"IOException",
                                               L"IllegalArgumentException",
                                               L"IllegalMonitorStateException"};

class CoreMachineTest : public MachineFixture
{
protected:
    // SetUp calls this on the finished object, so the override takes effect before the machine is
    // initialized.
    uint32_t Flags() const override { return 0; }
};

} // namespace

TEST_F(CoreMachineTest, FlagsZeroGiveTheCoreClassesAndTheExceptionClasses)
{
    for (const wchar_t *pwszName : s_apCoreClasses)
    {
        VNClass *pClass = Find(pwszName);
        // A missing class has to stop the test here, as the next lines dereference the pointer.
        // The iterator constructor narrows the wide name for the message, which works because the
        // names are plain ASCII.
        ASSERT_NE(nullptr, pClass) << std::string(pwszName, pwszName + wcslen(pwszName));
        EXPECT_TRUE(pClass->IsDefined());
        // Each class has Class as its class, except Class itself, for which null is expected: the
        // conditional picks null when pClass is Class and Class otherwise.
        EXPECT_EQ(pClass == Find(L"Class") ? nullptr : Find(L"Class"), pClass->GetClass());
    }
    for (const wchar_t *pwszName : s_apExceptionClasses)
    {
        VNClass *pClass = Find(pwszName);
        ASSERT_NE(nullptr, pClass);
        EXPECT_TRUE(pClass->IsDefined());
        EXPECT_EQ(Find(L"Exception"), pClass->GetBaseClass());
    }
    // Only the classes made on demand by the definitions (String[]) come
    // on top of the 37.
    uint32_t nPlain = 0;
    // Slots may be null, and generic classes such as String[] depend on what the declarations ask
    // for, so both are left out of the count.
    for (uint32_t i = 0; i < m_pMachine->GetClassCount(); i++)
    {
        VNClass *pClass = m_pMachine->GetClassAt(i);
        if (pClass != nullptr && !VNVirtualMachine::IsGenericClass(pClass))
            nPlain++;
    }
    EXPECT_EQ(37u, nPlain);
    EXPECT_EQ(nullptr, Find(L"File"));
    EXPECT_EQ(nullptr, Find(L"Thread"));
    EXPECT_EQ(nullptr, Find(L"RenderDevice"));
    // The help rows of present classes only.
    EXPECT_EQ(L"　すべてのクラスの基底クラスです。", Text(Find(L"Object")->m_strAnnotation));
    EXPECT_EQ(L"　Integer クラスは64ビット整数オブジェクトを実装します。", Text(Find(L"Integer")->m_strAnnotation));
    EXPECT_EQ(L"", Text(Find(L"var")->m_strAnnotation));
    // The contexts copy the table: boolean is also the primitive entry.
    EXPECT_EQ(Find(L"boolean"), m_pContext->GetClassAt(VNContext::classPrimitiveBoolean));
    EXPECT_EQ(Find(L"NativeObject"), m_pMachine->GetBuiltinClass(VNVirtualMachine::builtinNativeObject));
    EXPECT_EQ(Find(L"Float64Pointer"), m_pContext->GetClassAt(VNContext::classFloat64Pointer));
}

TEST_F(CoreMachineTest, CoreClassesAreDefinedInTheirOrder)
{
    // Object has no base and Class derives from it; Function, defined last,
    // holds the methods of HashMap and Object.
    EXPECT_EQ(nullptr, Find(L"Object")->GetBaseClass());
    EXPECT_EQ(Find(L"Object"), Find(L"Class")->GetBaseClass());
    EXPECT_EQ(Find(L"Object"), Find(L"HashMap")->GetBaseClass());
    EXPECT_EQ(Find(L"Object"), Find(L"var")->GetBaseClass());
    EXPECT_EQ(Find(L"HashMap"), Find(L"Function")->GetBaseClass());
    VNClass *pFunction = Find(L"Function");
    for (const wchar_t *pwszMethod : {L"put", L"keys", L"equals", L"toString", L"getClass", L"wait"})
    {
        VNObject *pMethod = pFunction->FindMethod(pwszMethod);
        EXPECT_NE(nullptr, pMethod);
        // FindMethod gives a reference that the caller has to release.
        VNObject::Release(pMethod);
    }
    // The typed array class the HashMap declarations asked for.
    VNClass *pStrings = Find(L"String[]");
    ASSERT_NE(nullptr, pStrings);
    EXPECT_EQ(Find(L"Array"), pStrings->GetBaseClass());
}

// The library groups through a table of test classes ------------------------------------------

namespace {

// Log shared by the maker template and EventClass, in call order. StartWithTestRows clears it
// first and returns a copy, so a later start can't change a result already taken.
std::vector<std::wstring> g_events;

class EventClass : public VNClass
{
public:
    EventClass(VNClass *pMeta, const wchar_t *pwszName) : VNClass(pMeta, pwszName) {}
    void Define(VNContext *pContext) override
    {
        // Logged before the base class runs, so the entry marks the start of the definition and
        // precedes anything logged from inside it.
        g_events.push_back(L"define " + Text(GetName()));
        VNClass::Define(pContext);
    }
    // Only logs; the base implementation is not called, so the test classes get no layout work
    // from it.
    void FinishLayout(VNContext *) override { g_events.push_back(L"finish " + Text(GetName())); }
};

// A row holds a bare function pointer with no place for extra data, so the name is a template
// argument and each name gets a maker function of its own.
template <const wchar_t *Name> VNClass *MakeEvent(VNVirtualMachine *, VNClass *pMeta)
{
    g_events.push_back(std::wstring(L"make ") + Name);
    return new EventClass(pMeta, Name);
}

// Named arrays are needed because a string literal can't be a template argument.
extern const wchar_t s_szAlpha[] = L"Alpha";
extern const wchar_t s_szBeta[] = L"Beta";
extern const wchar_t s_szGamma[] = L"Gamma";
extern const wchar_t s_szDelta[] = L"Delta";

// Condition of the Gamma row: 0x04 & 0x04 is non-zero and the row is used; with flags 0x00 it is
// skipped, maker included.
bool WithFour(uint32_t nFlags)
{
    return (nFlags & 0x04) != 0;
}

// Each mark defines the classes made since the mark before it. Beta stands before Alpha, so the
// log tells row order from name order. Delta has no mark between it and the end row and therefore
// stays undefined.
const VNVirtualMachine::LibraryRow s_aTestRows[] = {
    {VNVirtualMachine::rowClass, nullptr, &MakeEvent<s_szBeta>},
    {VNVirtualMachine::rowClass, nullptr, &MakeEvent<s_szAlpha>},
    {VNVirtualMachine::rowDefineMark, nullptr, nullptr},
    {VNVirtualMachine::rowClass, &WithFour, &MakeEvent<s_szGamma>},
    {VNVirtualMachine::rowDefineMark, nullptr, nullptr},
    {VNVirtualMachine::rowClass, nullptr, &MakeEvent<s_szDelta>},
    {VNVirtualMachine::rowEnd, nullptr, nullptr},
};

// Starts a machine with the test table and the flags; the events it gave.
std::vector<std::wstring> StartWithTestRows(uint32_t nFlags, VNVirtualMachine *&pMachine)
{
    g_events.clear();
    // The table is static and would affect machines started later, so it is replaced only around
    // the initialization and then put back.
    const VNVirtualMachine::LibraryRow *pOld = VNVirtualMachine::SetLibraryTable(s_aTestRows);
    pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(nFlags);
    VNVirtualMachine::SetLibraryTable(pOld);
    return g_events;
}

// Counterpart of the fixture's TearDown for machines started without a context of their own: the
// classes are cleared while the machine still exists, and then the reference is dropped.
void Finish(VNVirtualMachine *pMachine)
{
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
}

// Keeps the class the factory made last, so that it can be examined even when the machine doesn't
// list it under its name.
VNClass *g_pMadeDevice = nullptr;

VNClass *MakeTestDevice(VNVirtualMachine *, VNClass *pMeta)
{
    // Neither defines nor registers the class; whether that happens is up to the machine's flags,
    // which is what the test reads.
    g_pMadeDevice = new RGenericNativeObjectClass(pMeta, L"RenderDevice");
    return g_pMadeDevice;
}

} // namespace

TEST(VelnorLibraryGroupsTest, GroupsAreMadeRegisteredAndDefinedAtTheMarks)
{
    struct Case
    {
        uint32_t nFlags;
        // The whole sequence is compared, not just its members. Flags 0x04 give ten events; flags
        // 0x00 give seven, as Gamma's make, define and finish are missing and the rest keeps its
        // order.
        std::vector<std::wstring> events;
    } cases[] = {
        {0x04,
         {L"make Beta", L"make Alpha", L"define Beta", L"finish Beta", L"define Alpha", L"finish Alpha", L"make Gamma",
          L"define Gamma", L"finish Gamma", L"make Delta"}},
        {0x00,
         {L"make Beta", L"make Alpha", L"define Beta", L"finish Beta", L"define Alpha", L"finish Alpha",
          L"make Delta"}},
    };
    for (const Case &c : cases)
    {
        VNVirtualMachine *pMachine = nullptr;
        EXPECT_EQ(c.events, StartWithTestRows(c.nFlags, pMachine)) << "flags " << c.nFlags;
        // Every made class is registered; Delta had no mark after it.
        EXPECT_NE(nullptr, pMachine->FindClass(L"Alpha"));
        ASSERT_NE(nullptr, pMachine->FindClass(L"Delta"));
        EXPECT_FALSE(pMachine->FindClass(L"Delta")->IsDefined());
        // Compares two truth values: Gamma must be present exactly when its condition held.
        EXPECT_EQ(c.nFlags == 0x04, pMachine->FindClass(L"Gamma") != nullptr);
        EXPECT_EQ(pMachine->FindClass(L"Object"), pMachine->FindClass(L"Beta")->GetBaseClass());
        Finish(pMachine);
    }
}

TEST(VelnorLibraryGroupsTest, RenderDeviceComesFromTheFactoryHook)
{
    VNVirtualMachine::ClassMaker pfnOld = VNVirtualMachine::SetRenderDeviceMaker(&MakeTestDevice);
    // Being found and being defined are separate outcomes. 0x02 gives both; 0x30 defines the class
    // but leaves it out of lookup by name; 0x10 and 0x00 only make it. So adding 0x20 to 0x10 is
    // what brings the definition, without the registration.
    struct Case
    {
        uint32_t nFlags;
        bool bFound;
        bool bDefined;
    } cases[] = {{0x02, true, true}, {0x30, false, true}, {0x10, false, false}, {0x00, false, false}};
    for (const Case &c : cases)
    {
        // Reset for each case, so the check below can't pass on the class left by the case before.
        g_pMadeDevice = nullptr;
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(c.nFlags);
        ASSERT_NE(nullptr, g_pMadeDevice) << "made in every case";
        // Compares with the made pointer rather than with null, so a different class of the same
        // name would not count as found.
        EXPECT_EQ(c.bFound, pMachine->FindClass(L"RenderDevice") == g_pMadeDevice) << c.nFlags;
        EXPECT_EQ(c.bDefined, g_pMadeDevice->IsDefined()) << c.nFlags;
        if (c.bDefined)
        {
            EXPECT_EQ(pMachine->FindClass(L"NativeObject"), g_pMadeDevice->GetBaseClass());
        }
        Finish(pMachine);
    }
    VNVirtualMachine::SetRenderDeviceMaker(pfnOld);
    // Without a factory the rows are skipped.
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    EXPECT_EQ(nullptr, pMachine->FindClass(L"RenderDevice"));
    // Thread is still there with the same flags, which shows that only the factory's rows were
    // skipped and not the library as a whole.
    EXPECT_NE(nullptr, pMachine->FindClass(L"Thread"));
    Finish(pMachine);
}

TEST(VelnorLibraryGroupsTest, EveryDeclarationOfTheStartUpParses)
{
    // Has to exist before the machine starts, since it collects only what is written while it
    // lives.
    TraceReader trace;
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    // One lower-case "error" anywhere in the start-up trace fails the test, and the whole trace is
    // then printed to show which declaration it came from.
    EXPECT_EQ(std::string::npos, trace.Text().find("error")) << trace.Text();
    EXPECT_EQ(0u, pMachine->GetErrorCount());
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
}

// Keeps the default flags with all bits set, so library classes such as Thread are present.
class VelnorMachineTest : public MachineFixture
{};

TEST_F(VelnorMachineTest, AMemberClassHidesTheBuiltinOfItsName)
{
    VNClass *pBuiltin = Find(L"Thread");
    ASSERT_NE(nullptr, pBuiltin);
    VNClass *pScript = new VNClass(Find(L"Class"), L"Thread");
    Free(m_pMachine->DefineMember(m_pContext, L"Thread", pScript));
    EXPECT_EQ(pScript, Find(L"Thread"));
    bool bInMap = false;
    // Lookup by name now gives the script class, so the built-in one has to be looked for by
    // index: it is hidden, not removed.
    for (uint32_t i = 0; i < m_pMachine->GetClassCount(); i++)
        bInMap = bInMap || m_pMachine->GetClassAt(i) == pBuiltin;
    EXPECT_TRUE(bInMap);
}

TEST_F(VelnorMachineTest, RegisteredNativesImportUnderTheirScriptNames)
{
    ASSERT_TRUE(s_bRegistered);
    // Pushed by static initialisation: the list main found holds them.
    bool bAbs = false, bPrint = false;
    // Compares addresses, so the list must contain these very records and not copies of them.
    for (VNNativeFunctionEntry *p = g_pNativeEntriesAtMain; p != nullptr; p = p->m_pNext)
    {
        bAbs = bAbs || p == &s_entryAbs;
        bPrint = bPrint || p == &s_entryPrint;
    }
    EXPECT_TRUE(bAbs && bPrint);
    struct
    {
        const wchar_t *pwszName;
        VNNativeMethod pfnFunction;
    } cases[] = {{L"Math.abs_ex", &NativeOne}, {L"System.print", &NativeTwo}, {L"Test.dotted_name", &NativeTwo}};
    for (const auto &c : cases)
    {
        // The data starts at 7 so that the expected 0 proves the lookup wrote the field and didn't
        // just leave it alone.
        VNVirtualMachine::NativeFunction function = {nullptr, 7};
        ASSERT_EQ(0, m_pMachine->FindNativeFunction(function, m_pContext, c.pwszName));
        EXPECT_EQ(c.pfnFunction, function.m_pfnFunction);
        EXPECT_EQ(0u, function.m_nData);
    }
    VNVirtualMachine::NativeFunction function = {nullptr, 7};
    // The result 1 means not found, 0 found. The raw record name is no key after the import; only
    // the script name is.
    EXPECT_EQ(1, m_pMachine->FindNativeFunction(function, m_pContext, L"_Math__abs_ex"));
}

TEST_F(VelnorMachineTest, AChildSharesTheClassesAndKeepsItsOwnTables)
{
    VNNativeFunctionEntry entry = {L"Parent_only", &NativeOne, nullptr};
    // Added before the child is initialized from this machine; the child must later find it with
    // the same data, 3.
    m_pMachine->AddNativeFunction(L"Parent.only", {&NativeOne, 3});
    VNVirtualMachine *pChild = new VNVirtualMachine();
    pChild->InitializeFrom(m_pMachine);
    EXPECT_TRUE(pChild->IsChild());
    for (uint32_t i = 0; i < m_pMachine->GetClassCount(); i++)
    {
        VNClass *pClass = m_pMachine->GetClassAt(i);
        if (pClass != nullptr)
        {
            EXPECT_EQ(pClass, pChild->FindClass(pClass->GetName().GetBuffer()));
        }
    }
    EXPECT_EQ(m_pMachine->GetBuiltinClass(VNContext::classObject), pChild->GetBuiltinClass(VNContext::classObject));
    VNVirtualMachine::NativeFunction function = {nullptr, 0};
    ASSERT_EQ(0, pChild->FindNativeFunction(function, nullptr, L"Parent.only"));
    EXPECT_EQ(3u, function.m_nData);
    pChild->AddNativeFunction(L"Child.only", {&NativeTwo, 0});
    // Additions don't travel upwards: the child's function is unknown to the parent, just as the
    // child's error below leaves the parent's count at 0.
    EXPECT_EQ(1, m_pMachine->FindNativeFunction(function, nullptr, L"Child.only"));
    pChild->AddError(L"child error", nullptr, nullptr, 1, 1);
    EXPECT_EQ(1u, pChild->GetErrorCount());
    EXPECT_EQ(0u, m_pMachine->GetErrorCount());
    ASSERT_NE(nullptr, pChild->GetPrimaryContext());
    EXPECT_NE(nullptr, pChild->GetMainThread());
    // Classes made on demand in the child join its own map only: the
    // parent makes its own, and the child keeps finding its one.
    VNClass *pIntegers = pChild->GetHashMapClass(pChild->FindClass(L"Integer"));
    ASSERT_NE(nullptr, pIntegers);
    EXPECT_EQ(pIntegers, pChild->GetHashMapClass(pChild->FindClass(L"Integer")));
    // Must come before the parent asks for its own HashMap<Integer>, because that call creates the
    // class and the name would then be found.
    EXPECT_EQ(nullptr, Find(L"HashMap<Integer>"));
    VNClass *pParentIntegers = m_pMachine->GetHashMapClass(Find(L"Integer"));
    EXPECT_NE(pIntegers, pParentIntegers);
    EXPECT_EQ(pParentIntegers, Find(L"HashMap<Integer>"));
    // A class the parent made before is shared.
    EXPECT_EQ(pChild->FindClass(L"String[]"), m_pMachine->GetArrayClass(Find(L"String"), 1));

    pChild->ClearClasses();
    VNObject::Release(pChild);
    // The child is gone by now. Creating a map and calling put and size on it shows that clearing
    // the child left the shared classes usable in the parent.
    VNClass *pHashMap = Find(L"HashMap");
    ASSERT_NE(nullptr, pHashMap);
    EXPECT_TRUE(pHashMap->IsDefined());
    VNObject *pMap = m_pContext->NewInstance(pHashMap);
    ASSERT_NE(nullptr, pMap);
    Free(Call(pMap, L"put", {Str(L"k"), Str(L"v")}));
    VNObject *pSize = Call(pMap, L"size");
    EXPECT_EQ(L"1", TextOf(pSize));
    Free(pSize);
    Free(pMap);
    (void)entry;
}

TEST_F(VelnorMachineTest, ClearClassesThenInitializeGivesOnlyTheNewClasses)
{
    VNClass *pOld = Find(L"HashMap");
    // Creates HashMap<String> on demand, so that its absence after the restart means something.
    m_pMachine->GetHashMapClass(Find(L"String"));
    // The context goes before the classes it works with, as in TearDown. The member is set to null
    // until the new context replaces it, and TearDown then deletes that one.
    delete m_pContext;
    m_pContext = nullptr;
    m_pMachine->ClearClasses();
    EXPECT_EQ(0u, m_pMachine->GetClassCount());
    EXPECT_EQ(nullptr, m_pMachine->GetPrimaryContext());
    EXPECT_EQ(nullptr, m_pMachine->GetMainThread());
    EXPECT_EQ(nullptr, m_pMachine->GetBuiltinClass(VNContext::classObject));
    // Flags 0 this time, although the fixture started with all of them: a Thread found below would
    // be a leftover of the first start.
    m_pMachine->InitializeBuiltinClasses(0);
    m_pContext = new VNContext(m_pMachine);
    EXPECT_EQ(nullptr, Find(L"HashMap<String>"));
    EXPECT_EQ(nullptr, Find(L"Thread"));
    VNClass *pNew = Find(L"HashMap");
    ASSERT_NE(nullptr, pNew);
    EXPECT_TRUE(pNew->IsDefined());
    // After a restart no slot may be empty, which is stricter than the loops elsewhere that skip
    // null entries.
    for (uint32_t i = 0; i < m_pMachine->GetClassCount(); i++)
        EXPECT_NE(nullptr, m_pMachine->GetClassAt(i));
    (void)pOld;
}

// Native binding by name ---------------------------------------------------------------------

TEST_F(VelnorMachineTest, BindNativeFunctionAttachesOrTracesWhyNot)
{
    VNClass *pFunctionClass = Find(L"Function");
    // The raw prototype pointers are kept because binding writes the function and its data into
    // the prototype, where the checks read them back.
    VNFunctionPrototype *pGlobal = new VNFunctionPrototype();
    Free(m_pMachine->DefineMember(m_pContext, L"f", new VNFunctionObject(pGlobal, pFunctionClass)));
    VNClass *pOuter = new VNClass(Find(L"Class"), L"Outer");
    pOuter->Define(m_pContext);
    VNFunctionPrototype *pMethod = new VNFunctionPrototype();
    pOuter->AddMethod(m_pContext, L"g", pMethod, true);
    VNFunctionPrototype *pStatic = new VNFunctionPrototype();
    static int s_nBody = 0;
    // A non-null body makes h count as implemented. Binding then warns but still returns 0 and
    // attaches the function.
    pStatic->m_pBody = &s_nBody;
    Free(pOuter->DefineMember(m_pContext, L"h", new VNFunctionObject(pStatic, pFunctionClass)));
    // Outer has to be a member of the machine before names such as Outer.g can be resolved through
    // it.
    Free(m_pMachine->DefineMember(m_pContext, L"Outer", pOuter));

    EXPECT_EQ(0, m_pMachine->BindNativeFunction(m_pContext, L"f", &NativeOne, 5));
    EXPECT_EQ(&NativeOne, pGlobal->m_pfnNative);
    EXPECT_EQ(5u, pGlobal->m_nNativeData);
    EXPECT_EQ(0, m_pMachine->BindNativeFunction(m_pContext, L"Outer.g", &NativeTwo, 1));
    EXPECT_EQ(&NativeTwo, pMethod->m_pfnNative);
    // Blanks and :: are accepted in place of a plain dot, and so is a null context. Binding again
    // replaces the earlier value: g's data goes from 1 to 2.
    EXPECT_EQ(0, m_pMachine->BindNativeFunction(nullptr, L" Outer :: g ", &NativeOne, 2));
    EXPECT_EQ(2u, pMethod->m_nNativeData);
    {
        // The inner scope ends this reader, restoring the previous hook, before the failure cases
        // install readers of their own.
        TraceReader trace;
        EXPECT_EQ(0, m_pMachine->BindNativeFunction(m_pContext, L"Outer.h", &NativeOne, 0));
        EXPECT_NE(std::string::npos, trace.Text().find("warning: 'Outer.h' is implemented."));
        EXPECT_EQ(&NativeOne, pStatic->m_pfnNative);
    }
    // Messages quote the part that failed and then the full name. In Outer-g the parser stops
    // after Outer, so -g is reported. Plain Outer does resolve, but to a class, which can't take a
    // native function.
    struct
    {
        const wchar_t *pwszName;
        const char *pszTrace;
    } failures[] = {
        {L"", "syntax error for method: "},
        {L"Outer.", "syntax error for method: Outer."},
        {L"nowhere", "not found member 'nowhere' of 'nowhere'"},
        {L"Outer.none", "not found member 'none' of 'Outer.none'"},
        {L"Outer-g", "syntax error '-g' of 'Outer-g'"},
        {L"Outer", "'Outer' is not function."},
    };
    for (const auto &failure : failures)
    {
        TraceReader trace;
        // Only a non-zero result is required; the trace text is what tells the kinds of failure
        // apart.
        EXPECT_NE(0, m_pMachine->BindNativeFunction(m_pContext, failure.pwszName, &NativeOne, 0));
        EXPECT_NE(std::string::npos, trace.Text().find(failure.pszTrace)) << failure.pszTrace << " / " << trace.Text();
    }
    // Failed bindings report through the result and the trace alone and must leave no exception
    // pending in the context.
    EXPECT_FALSE(m_pContext->HasException());
}

// Declarations ---------------------------------------------------------------------------------

namespace {

// Strict UTF-8: shortest forms, no surrogate code points, at most U+10FFFF.
bool IsStrictUTF8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size())
    {
        unsigned char c = (unsigned char)s[i];
        // Number of continuation bytes after the lead byte: 0xC3 gives 1, 0xE6 gives 2, 0xF0 gives
        // 3. The value 9 marks a byte that can't start a character, such as 0x80 or 0xFF.
        size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        // The last continuation byte, at i + n, must lie inside the text. A lead byte 0xC3 at
        // index 1 of a 2-byte text gives 2 >= 2 and is refused. For ASCII the limit is raised by
        // one, so the test never fires.
        if (n == 9 || i + n >= s.size() + (n == 0 ? 1 : 0))
            return false;
        // Strips the length bits from the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two
        // or three continuation bytes. 0xC3 leaves 3.
        uint32_t v = n == 0 ? c : c & (0x3F >> n);
        for (size_t k = 1; k <= n; k++)
        {
            unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: after 0xC3, the byte 0xA9 gives (3 << 6) |
            // 0x29 = 0xE9.
            v = (v << 6) | (d & 0x3F);
        }
        static const uint32_t s_anMinimum[] = {0, 0x80, 0x800, 0x10000};
        // The minimum for the length refuses overlong forms: 0xC0 0x80 decodes to 0, below the
        // 0x80 a two-byte form needs. Indexing by n is in range because 9 has already returned.
        if (v < s_anMinimum[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

} // namespace

TEST_F(VelnorMachineTest, WriteDeclarationsWritesValidUTF8OfEveryClass)
{
    VNClass *pSmile = new VNClass(Find(L"Class"), L"Smile");
    pSmile->Define(m_pContext);
    // U+1F600 as a surrogate pair, U+00E9 and a CJK character, and a lone
    // high surrogate.
    const wchar_t szFace[] = {0xD83D, 0xDE00, 0x00E9, 0x6F22, 0xD83D, 0};
    Free(pSmile->DefineMember(m_pContext, L"face", Str(szFace)));
    // The writer has to meet Smile among the registered classes, so this comes before the
    // declarations are written.
    m_pMachine->RegisterClass(pSmile, true);
    KSystem::KSmartBuffer buffer;
    EXPECT_EQ(0, m_pMachine->WriteDeclarations(&buffer));
    std::string text((size_t)buffer.GetLength(), '\0');
    // Writing leaves the position behind the last byte, so the buffer is rewound before it is read
    // back.
    buffer.Seek(0, KSystem::KFileInterface::seekBegin);
    buffer.Read(&text[0], (uint32_t)text.size());
    ASSERT_TRUE(IsStrictUTF8(text));
    // The surrogate pair joins to U+1F600 and becomes the four bytes F0 9F 98 80, then come C3 A9
    // and E6 BC A2. The lone surrogate has no UTF-8 form and is written as U+FFFD, EF BF BD.
    EXPECT_NE(std::string::npos, text.find("\xF0\x9F\x98\x80\xC3\xA9\xE6\xBC\xA2\xEF\xBF\xBD"));
    // The system's strict decoder agrees.
    EXPECT_NE(0, ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), nullptr, 0));
    for (uint32_t i = 0; i < m_pMachine->GetClassCount(); i++)
    {
        VNClass *pClass = m_pMachine->GetClassAt(i);
        KSystem::KString strName = pClass->GetName();
        std::string name;
        // Narrowing by cast matches the written text only while class names are ASCII.
        for (uint32_t k = 0; k < strName.GetLength(); k++)
            name += (char)strName[k];
        // "class Name" followed by its base ("\textends") or its body.
        bool bDeclared = text.find("class " + name + "\t") != std::string::npos ||
                         text.find("class " + name + "\r\n") != std::string::npos;
        // The tab or line break right after the name keeps a longer name from counting: the
        // declaration of String[] doesn't stand in for that of String.
        EXPECT_TRUE(bDeclared) << name;
    }
    EXPECT_NE(std::string::npos, text.find(";\r\n\r\n"));
}

} // namespace VelnorTest
