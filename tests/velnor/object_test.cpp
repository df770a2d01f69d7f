// Generic and dynamic objects, member places, references and pointers.
#include "velnor_fixture.h"

#include <memory>
#include <thread>
#include <vector>

namespace VelnorTest {

namespace {

#include "member_order_fixture.inc"

} // namespace

using ObjectTest = VelnorFixture;

TEST_F(ObjectTest, GenericObjectText)
{
    VNGenericObject *pObject = new VNGenericObject(nullptr);
    EXPECT_EQ(L"{}", TextOf(pObject));
    EXPECT_EQ("", DumpOf(pObject, 5));
    // DefineMember takes over the reference to the value and returns another one, which the test
    // must free.
    Free(pObject->DefineMember(m_pContext, L"b", Int(2)));
    Free(pObject->DefineMember(m_pContext, L"a", Str(L"x")));
    Free(pObject->DefineMember(m_pContext, L"c", nullptr));
    // Members print in name order, not in the order they were defined. The null member c is left
    // out of the text, yet it still counts towards the element limit of 3.
    EXPECT_EQ(L"{a:\"x\",b:2,}", TextOf(pObject));
    EXPECT_EQ(3u, pObject->GetElementLimit());

    // Assignment into an existing member copies into its value.
    VNObject *pB = pObject->GetMember(m_pContext, L"b");
    // The object in the member stays the same and only its value changes, so pB, fetched before
    // the store, reads 9 afterwards.
    VNObject *pResult = pObject->SetMember(m_pContext, L"b", Int(9));
    EXPECT_EQ(pB, pResult);
    EXPECT_EQ(L"9", TextOf(pB));
    Free(pResult);
    Free(pB);

    int nDestroyed = 0;
    // A generic object does not create a member on assignment. The refused value still belongs to
    // the call, which destroys it, so the caller must not free it.
    EXPECT_EQ(nullptr, pObject->SetMember(m_pContext, L"d", new Probe(nullptr, &nDestroyed)));
    EXPECT_EQ(L"d は未定義のメンバです", TakePending());
    EXPECT_EQ(1, nDestroyed);

    // Member c exists but holds null, and such a member may still be defined. Once it holds 3, the
    // next definition counts as a duplicate.
    VNObject *pDefined = pObject->DefineMember(m_pContext, L"c", Int(3));
    EXPECT_EQ(L"3", TextOf(pDefined));
    Free(pDefined);
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(nullptr, pObject->DefineMember(m_pContext, L"c", new Probe(nullptr, &nDestroyed)));
    EXPECT_EQ(L"c は二重定義です", TakePending());
    EXPECT_EQ(2, nDestroyed) << "the refused value is not leaked";

    // Removal hands the value over to the caller. Removing a name that is no longer there returns
    // null and raises nothing.
    VNObject *pRemoved = pObject->RemoveMember(m_pContext, L"a");
    EXPECT_EQ(L"x", TextOf(pRemoved));
    Free(pRemoved);
    EXPECT_EQ(nullptr, pObject->RemoveMember(m_pContext, L"a"));
    EXPECT_FALSE(m_pContext->HasException());
    Free(pObject);
}

TEST_F(ObjectTest, ResetLeavesSharedMembersAlone)
{
    VNClass *pShared = NewClass(L"Shared");
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    pShared->AddMethod(m_pContext, L"m", pPrototype, true);
    VNObject *pNumber = Int(12);
    VNGenericObject *pObject = new VNGenericObject(nullptr);
    // Each value goes in with a reference of its own, while the test keeps the first. Both are
    // therefore still shared when the object ends, which is the condition under which they must
    // not be reset.
    Free(pObject->DefineMember(m_pContext, L"c", pShared->AddRef()));
    Free(pObject->DefineMember(m_pContext, L"n", pNumber->AddRef()));
    // The object's end resets and releases what it holds alone.
    Free(pObject);
    EXPECT_EQ(L"12", TextOf(pNumber));
    // Finding the method shows that the shared class was not emptied along with the object that
    // held it.
    VNObject *pMethod = pShared->FindMethod(L"m");
    EXPECT_NE(nullptr, pMethod) << "the class keeps its definition";
    Free(pMethod);
    Free(pNumber);
    m_pMachine->RegisterClass(pShared, true);
}

TEST_F(ObjectTest, MemberOrderIsByUtf16Units)
{
    VNGenericObject *pObject = new VNGenericObject(nullptr);
    std::vector<std::wstring> names;
    // The fixture stores the names back to back as 16-bit units, each ended by a zero. The end is
    // taken from the size of the array, because a zero alone only ends one name.
    const unsigned short *p = c_aMemberNameUnits;
    const unsigned short *pEnd = p + sizeof(c_aMemberNameUnits) / sizeof(c_aMemberNameUnits[0]);
    while (p < pEnd)
    {
        std::wstring name;
        while (*p != 0)
            name.push_back((wchar_t)*p++);
        // Steps over the terminator to the first unit of the next name.
        p++;
        names.push_back(name);
        // The value is the name's place in definition order counted from 1, since the name was
        // pushed just before. The lookup loop relies on this when it expects i + 1.
        Free(pObject->DefineMember(m_pContext, name.c_str(), Int((int64_t)names.size())));
    }
    ASSERT_EQ(1000u, names.size());
    ASSERT_EQ(1000u, pObject->GetElementCount());
    // The order table gives, for each sorted position, the index of the name in definition order.
    for (uint32_t i = 0; i < 1000; i++)
        ASSERT_EQ(names[c_aMemberSortedOrder[i]], std::wstring(pObject->GetElementNameAt(i))) << i;
    // Looks every name up again, which finds a search that disagrees with the order used for
    // inserting.
    for (uint32_t i = 0; i < 1000; i++)
    {
        VNObject *pValue = pObject->GetMember(m_pContext, names[i].c_str());
        ASSERT_EQ(std::to_wstring(i + 1), TextOf(pValue));
        Free(pValue);
    }
    Free(pObject);
}

TEST_F(ObjectTest, OpenDynamicObjectHandsOutPlaces)
{
    VNDynamicObject *pMap = new VNDynamicObject(ClassAt(VNContext::classHashMap));
    // An open map answers a missing name with a place instead of null. The place reads as
    // undefined, is false, equals null, and becomes the member when it is assigned to.
    VNObject *pPlace = pMap->GetMember(m_pContext, L"x");
    ASSERT_NE(nullptr, pPlace);
    EXPECT_EQ(L"undefined", TextOf(pPlace));
    EXPECT_FALSE(pPlace->AsBoolean());
    EXPECT_EQ(nullptr, pPlace->Dereference());
    VNObject *pEqual = pPlace->OperatorEqual(m_pContext, nullptr);
    EXPECT_EQ(L"true", TextOf(pEqual));
    Free(pEqual);
    VNObject *pFive = Int(5);
    // Assigning through the place is what gives the map the member x; the map itself is not called
    // here.
    Free(pPlace->OperatorMove(m_pContext, pFive));
    Free(pPlace);
    VNObject *pValue = pMap->GetMember(m_pContext, L"x");
    EXPECT_EQ(L"5", TextOf(pValue));
    EXPECT_EQ(VNObject::typePointer, pValue->GetTypeId()) << "members live in Pointer boxes";

    // A second store keeps the box and retargets it.
    int nDestroyed = 0;
    // The box fetched above must survive this store, because holders of a member keep pointing at
    // its box. Only the target inside changes, hence the same address below.
    Free(pMap->SetMember(m_pContext, L"x", new Probe(nullptr, &nDestroyed)));
    VNObject *pAgain = pMap->GetMember(m_pContext, L"x");
    EXPECT_EQ(pValue, pAgain);
    // The box held the only reference to the probe, so storing 6 has to destroy it at once.
    // pAgain, fetched before this store, then shows 6.
    Free(pMap->SetMember(m_pContext, L"x", Int(6)));
    EXPECT_EQ(1, nDestroyed) << "the previous value is released";
    EXPECT_EQ(L"6", TextOf(pAgain));
    EXPECT_EQ(L"{x:6,}", TextOf(pMap));
    Free(pAgain);
    Free(pValue);
    Free(pFive);

    // A template is cloned into a missing member.
    pMap->SetTemplateValue(m_pContext, Int(42));
    VNObject *pFromTemplate = pMap->GetMember(m_pContext, L"t");
    EXPECT_EQ(L"42", TextOf(pFromTemplate));
    Free(pFromTemplate);
    // Reading t through the template added it to the map: the two members are x and t.
    EXPECT_EQ(2u, pMap->GetElementCount());
    Free(pMap);
}

TEST_F(ObjectTest, DynamicObjectModesAndElementClass)
{
    VNDynamicObject *pMap = new VNDynamicObject(ClassAt(VNContext::classHashMap));
    Free(pMap->SetMember(m_pContext, L"a", Int(1)));
    pMap->SetMemberMode(VNDynamicObject::modeFixed);
    // A fixed map still lets existing members change; only new names are refused. Read-only mode,
    // set below, refuses the change as well.
    VNObject *pResult = pMap->SetMember(m_pContext, L"a", Int(2));
    EXPECT_NE(nullptr, pResult);
    Free(pResult);
    EXPECT_EQ(nullptr, pMap->SetMember(m_pContext, L"b", Int(3)));
    EXPECT_EQ(L"メンバの追加は禁止されています", TakePending());
    // An open map would return a place here, but a place could be used to add the member, so a
    // fixed map returns null.
    EXPECT_EQ(nullptr, pMap->GetMember(m_pContext, L"b")) << "no place in a fixed map";
    pMap->SetMemberMode(VNDynamicObject::modeReadOnly);
    EXPECT_EQ(nullptr, pMap->SetMember(m_pContext, L"a", Int(4)));
    EXPECT_EQ(L"メンバの変更は禁止されています", TakePending());

    // A frozen, typed map clones into an open, untyped one.
    pMap->SetMemberMode(VNDynamicObject::modeFixed);
    pMap->SetElementClass(ClassAt(VNContext::classInteger));
    // The clone takes over the members but neither the mode nor the element class of its source.
    VNDynamicObject *pCopy = static_cast<VNDynamicObject *>(pMap->Clone(m_pContext));
    EXPECT_EQ(VNDynamicObject::modeOpen, pCopy->GetMemberMode());
    EXPECT_EQ(nullptr, pCopy->GetElementClass());
    EXPECT_EQ(L"{a:2,}", TextOf(pCopy));
    Free(pCopy);

    // An element class refuses what it cannot cast but stores null.
    pMap->SetMemberMode(VNDynamicObject::modeOpen);
    pMap->SetElementClass(ClassAt(VNContext::classByte));
    // The element class casts each value that is stored, and a probe cannot become a byte. Null is
    // let through without a cast, as the next store shows.
    EXPECT_EQ(nullptr, pMap->SetMember(m_pContext, L"c", new Probe()));
    EXPECT_EQ(L"byte へ型変換できません", TakePending());
    VNObject *pNull = pMap->SetMember(m_pContext, L"d", nullptr);
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(L"null", TextOf(pNull));
    Free(pNull);
    Free(pMap);
}

TEST_F(ObjectTest, TwoThreadsShareOneDynamicObject)
{
    VNDynamicObject *pMap = new VNDynamicObject(nullptr);
    VNVirtualMachine *pMachine = m_pMachine;
    // Each thread works through a context of its own on the shared machine, so the map is the only
    // script object they both change.
    auto work = [pMap, pMachine](const wchar_t *pwszPrefix) {
        VNContext context(pMachine);
        for (int i = 0; i < 10000; i++)
        {
            // The index runs through 50 names per prefix and each thread has its own prefix, so
            // the map ends with 100 members, however the threads interleave. After the first 50
            // rounds each store replaces a value.
            std::wstring name = pwszPrefix + std::to_wstring(i % 50);
            context.ReleaseObject(pMap->SetMember(&context, name.c_str(), context.NewInteger(i, 7)));
            VNObject *pValue = pMap->GetMember(&context, name.c_str());
            context.ReleaseObject(pValue);
        }
    };
    std::thread a(work, L"a");
    std::thread b(work, L"b");
    a.join();
    b.join();
    ASSERT_EQ(100u, pMap->GetElementCount());
    // Comparing each neighbouring pair is enough to prove the whole order, and a strict comparison
    // also rules out duplicates.
    for (uint32_t i = 0; i + 1 < 100; i++)
    {
        const wchar_t *p = pMap->GetElementNameAt(i);
        const wchar_t *q = pMap->GetElementNameAt(i + 1);
        EXPECT_LT(VNMemberTable::CompareNames(p, KSystem::KString::TextLength(p), q, KSystem::KString::TextLength(q)),
                  0);
    }
    for (uint32_t i = 0; i < 100; i++)
    {
        VNObject *pBox = pMap->GetElementAt(m_pContext, i);
        // Reference counts show what a race would leave behind: a lost release makes a count too
        // high, a lost AddRef too low. The box has one reference from the map and one from this
        // read, its target only that of the box.
        EXPECT_EQ(2, pBox->GetReferenceCount()) << "the entry and this read";
        EXPECT_EQ(1, static_cast<VNPointer *>(pBox)->GetTarget()->GetReferenceCount());
        Free(pBox);
    }
    Free(pMap);
}

TEST_F(ObjectTest, MemberNamesOrderTheSameAgainstATerminatedText)
{
    // Prefixes, empty names and units above 0x7FFF, each pair both ways.
    const wchar_t *const apwszNames[] = {L"", L"a", L"ab", L"abc", L"b", L"\x7FFF", L"\x8000", L"\xFFFF", L"a\xFFFF"};
    // Only the direction of a comparison matters, so both results are reduced to -1, 0 or 1 before
    // they are compared.
    auto sign = [](int n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); };
    for (const wchar_t *p : apwszNames)
    {
        for (const wchar_t *q : apwszNames)
        {
            const int nP = KSystem::KString::TextLength(p);
            // CompareWithText gets no length for its second name and has to find the end itself.
            // Pairs such as "ab" and "abc" test what happens when one name ends first.
            EXPECT_EQ(sign(VNMemberTable::CompareNames(p, nP, q, KSystem::KString::TextLength(q))),
                      sign(VNMemberTable::CompareWithText(p, nP, q)));
        }
    }
    VNDynamicObject *pObject = new VNDynamicObject(nullptr);
    // Every name but the empty one, as members, found where they stand.
    const size_t nNames = sizeof(apwszNames) / sizeof(apwszNames[0]);
    // Starts at 1 to leave out the empty name, which the lookup below then expects to be missing.
    for (size_t i = 1; i < nNames; i++)
        Free(pObject->DefineMember(m_pContext, apwszNames[i], m_pContext->NewInteger(1, 7)));
    const VNMemberTable &members = pObject->GetMemberTable();
    for (size_t i = 1; i < nNames; i++)
    {
        // Find returns the index of the member, or a negative number when there is none.
        const int nIndex = members.Find(apwszNames[i]);
        ASSERT_LE(0, nIndex) << "member " << i;
        EXPECT_EQ(KSystem::KString(apwszNames[i]), members.GetAt((uint32_t)nIndex)->m_strName);
    }
    EXPECT_GT(0, members.Find(L""));
    EXPECT_GT(0, members.Find(L"abcd"));
    // The literal is split because a is a hexadecimal digit: written in one piece, it would be
    // read as part of the escape before it.
    EXPECT_GT(0, members.Find(L"\x8000"
                              L"a"));
    Free(pObject);
}

TEST_F(ObjectTest, RecycledScopesServeNewNamesFromTheirOldEntries)
{
    // Removed members and the members of a recycled scope stay behind as
    // entries for later ones: names and values must come out exact, in
    // order, whatever the entry held before.
    auto names = [](const VNMemberTable &members) {
        // Joins names and values in table order, so that one comparison checks content, order and
        // count together.
        std::wstring strNames;
        for (uint32_t i = 0; i < members.GetCount(); i++)
            strNames += Text(members.GetAt(i)->m_strName) + L"=" + TextOf(members.GetAt(i)->m_pValue) + L";";
        return strNames;
    };
    VNNamespace *pScope = m_pContext->NewLocalScope();
    const wchar_t *const apwszFirst[] = {L"b", L"a", L"c"};
    for (int i = 0; i < 3; i++)
        Free(pScope->DefineMember(m_pContext, apwszFirst[i], m_pContext->NewInteger(i + 1, VNInteger::kindInt64)));
    // Leaves b=1 and c=3. The entry that held a can now serve a later name, and the longer aa
    // would show any remainder of the old one.
    Free(pScope->RemoveMember(m_pContext, L"a"));
    EXPECT_EQ(L"b=1;c=3;", names(pScope->GetMemberTable()));
    Free(pScope->DefineMember(m_pContext, L"aa", m_pContext->NewInteger(4, VNInteger::kindInt64)));
    Free(pScope->DefineMember(m_pContext, L"d", m_pContext->NewInteger(5, VNInteger::kindInt64)));
    EXPECT_EQ(L"aa=4;b=1;c=3;d=5;", names(pScope->GetMemberTable()));
    // The old name must not be found again through the entry it used to occupy.
    EXPECT_GT(0, pScope->GetMemberTable().Find(L"a"));

    m_pContext->ReleaseObject(pScope);
    VNNamespace *pAgain = m_pContext->NewLocalScope();
    // The released pointer is compared only as an address. Were the scope a new one, the rest of
    // the test would say nothing about reused entries, so the check is fatal.
    ASSERT_EQ(pScope, pAgain) << "the scope comes back from the context's cache";
    EXPECT_EQ(L"", names(pAgain->GetMemberTable()));
    EXPECT_GT(0, pAgain->GetMemberTable().Find(L"b"));
    // A name longer than those before, an empty one and a repeated one each make different demands
    // on an old entry. The values count from 10 in this order, so the empty name gets 12 and sorts
    // first.
    const wchar_t *const apwszSecond[] = {L"a name longer than any entry held", L"z", L"", L"b"};
    for (int i = 0; i < 4; i++)
        Free(pAgain->DefineMember(m_pContext, apwszSecond[i], m_pContext->NewInteger(10 + i, VNInteger::kindInt64)));
    EXPECT_EQ(L"=12;a name longer than any entry held=10;b=13;z=11;", names(pAgain->GetMemberTable()));
    VNObject *pValue = pAgain->GetMember(m_pContext, L"z");
    EXPECT_EQ(L"11", TextOf(pValue));
    Free(pValue);
    Free(pAgain);
}

TEST_F(ObjectTest, ValuesHoldingThemselvesStopNesting)
{
    VNDynamicObject *pMap = new VNDynamicObject(nullptr);
    // The map takes over the added reference and so holds itself. Its count cannot reach zero
    // until the cycle is broken at the end of the test.
    Free(pMap->SetMember(m_pContext, L"self", pMap->AddRef()));
    std::wstring text = TextOf(pMap);
    // Text and dump stop at a depth limit and mark the cut with dots. A deep clone cannot return a
    // partial copy, so it returns null and raises.
    EXPECT_NE(std::wstring::npos, text.find(L"..."));
    EXPECT_NE(std::string::npos, DumpOf(pMap, 100000).find("..."));
    EXPECT_EQ(nullptr, pMap->CloneDeep(m_pContext));
    EXPECT_EQ(L"再帰呼び出しが深すぎます", TakePending());

    // Two references that stand for each other.
    VNReference *pFirst = static_cast<VNReference *>(m_pContext->NewReference(nullptr));
    // pSecond owns a reference to pFirst, and SetTarget then gives pSecond to pFirst, which closes
    // the ring. The test frees pSecond later through TakeTarget, not directly.
    VNObject *pSecond = m_pContext->NewReference(pFirst->AddRef());
    pFirst->SetTarget(pSecond);
    Probe *pProbe = new Probe();
    // The comparison follows the ring until the limit and then answers false instead of recursing
    // for ever. Dereference ends with null in the same way.
    EXPECT_FALSE(pFirst->Equals(pProbe));
    EXPECT_EQ(nullptr, pFirst->Dereference());
    EXPECT_EQ(nullptr, pFirst->CloneDeep(m_pContext));
    EXPECT_EQ(L"再帰呼び出しが深すぎます", TakePending());
    Free(pProbe);
    // Freeing the target taken out of pFirst ends pSecond, which drops its reference to pFirst.
    // The Free that follows releases the last one.
    Free(pFirst->TakeTarget());
    Free(pFirst);

    // Break the cycles by hand so that everything is freed.
    VNObject *pBox = pMap->RemoveMember(m_pContext, L"self");
    Free(pBox);
    Free(pMap);
}

TEST_F(ObjectTest, ReferencesToPlainValuesKeepTheNestingLimit)
{
    // A reference to a value that answers itself gives it while the thread
    // may nest once more, and nothing once its nesting stands at the limit,
    // on this thread only; a pointer to a reference to it alike.
    VNObject *pNumber = m_pContext->NewInteger(7, VNInteger::kindInt64);
    VNObject *pReference = m_pContext->NewReference(pNumber->AddRef());
    VNObject *pPointer = m_pContext->NewPointer(pReference->AddRef(), nullptr);
    const int nLimit = VNNestingGuard::maxDepth;
    // The depths lie on both sides of the limit. One level short of it, the reference still
    // answers while the pointer to it does not.
    for (int nHeld : {0, nLimit - 2, nLimit - 1, nLimit, nLimit + 3})
    {
        // A guard holds one level of nesting for as long as it lives. The vector ends with each
        // round, which brings the thread back to its former depth.
        std::vector<std::unique_ptr<VNNestingGuard>> guards;
        for (int i = 0; i < nHeld; i++)
            guards.emplace_back(new VNNestingGuard());
        // A marker that is neither null nor the number, so an answer the thread never wrote would
        // be noticed.
        VNObject *pOther = reinterpret_cast<VNObject *>(1);
        // The new thread holds no guards, so it must get the number at every depth. It is joined
        // at once, before pOther is read.
        std::thread([&] { pOther = pReference->Dereference(); }).join();
        // Dereference returns the object without a reference for the caller, so none of these
        // results is freed.
        EXPECT_EQ(nHeld < nLimit ? pNumber : nullptr, pReference->Dereference()) << nHeld;
        // The pointer spends one level and the reference behind it another, so this path gives out
        // one level earlier than the reference alone.
        EXPECT_EQ(nHeld < nLimit - 1 ? pNumber : nullptr, pPointer->Dereference()) << nHeld;
        EXPECT_EQ(pNumber, pOther) << nHeld;
    }
    Free(pPointer);
    Free(pReference);
    Free(pNumber);
}

TEST_F(ObjectTest, ReferencesAndPointers)
{
    VNObject *pEmptyReference = m_pContext->NewReference(nullptr);
    VNObject *pEmptyPointer = m_pContext->NewPointer(nullptr, nullptr);
    VNObject *pOtherEmpty = m_pContext->NewPointer(nullptr, nullptr);
    KSystem::KString str;
    EXPECT_TRUE(pEmptyReference->ToString(str));
    // An empty reference reads as undefined and an empty pointer as null, though both compare
    // equal to null.
    EXPECT_EQ(L"undefined", Text(str));
    EXPECT_TRUE(pEmptyPointer->ToString(str));
    EXPECT_EQ(L"null", Text(str));
    EXPECT_TRUE(pEmptyReference->Equals(nullptr));
    VNObject *pEqual = pEmptyPointer->OperatorEqual(m_pContext, nullptr);
    EXPECT_EQ(L"true", TextOf(pEqual));
    Free(pEqual);
    pEqual = pEmptyPointer->OperatorEqual(m_pContext, pOtherEmpty);
    EXPECT_EQ(L"true", TextOf(pEqual));
    Free(pEqual);

    // A reference into a matching typed pointer stores the object.
    VNClass *pInteger = ClassAt(VNContext::classInteger);
    VNClass *pString = ClassAt(VNContext::classString);
    VNObject *pFive = Int(5);
    VNObject *pToFive = m_pContext->NewReference(pFive->AddRef());
    VNPointer *pTyped = static_cast<VNPointer *>(m_pContext->NewPointer(nullptr, pInteger));
    // The pointer looks through the reference and shares the Integer itself, so its target is
    // neither a copy nor the reference.
    Free(pTyped->OperatorMove(m_pContext, pToFive));
    EXPECT_EQ(pFive, pTyped->GetTarget());
    VNPointer *pStringPointer = static_cast<VNPointer *>(m_pContext->NewPointer(Str(L"s"), pString));
    // A refused assignment must leave the old target in place, which the text check below
    // confirms.
    EXPECT_EQ(nullptr, pStringPointer->OperatorMove(m_pContext, pFive));
    EXPECT_EQ(L"Integer から String へ型変換できません", TakePending());
    EXPECT_EQ(L"s", TextOf(pStringPointer->GetTarget()));

    // Clone copies a reference's target and shares a pointer's.
    VNObject *pCopy = pToFive->Clone(m_pContext);
    // The clone of a reference is a new value, so changing it does not reach pFive. A pointer's
    // clone below keeps the same target and also its declared class.
    EXPECT_NE(pFive, pCopy);
    EXPECT_EQ(L"5", TextOf(pCopy));
    Free(pCopy);
    VNPointer *pShared = static_cast<VNPointer *>(pTyped->Clone(m_pContext));
    EXPECT_EQ(pFive, pShared->GetTarget());
    EXPECT_EQ(pInteger, pShared->GetDeclaredClass());
    Free(pShared);

    // The dump names the class and the identity.
    char szExpected[64];
    // The identity is the address cut to 32 bits by the cast, so it always fits the eight digits,
    // on 64-bit builds too.
    snprintf(szExpected, sizeof(szExpected), "--> Integer (#%08X) : 5", (unsigned)(uintptr_t)pFive);
    EXPECT_EQ(szExpected, DumpOf(pToFive, 1));
    EXPECT_EQ("--> null", DumpOf(pEmptyPointer, 1));

    // A constant reference hands out constant members.
    VNGenericObject *pObject = new VNGenericObject(nullptr);
    VNObject *pMember = Int(1);
    pMember->SetAttributes(VNObject::attrPrivate);
    Free(pObject->DefineMember(m_pContext, L"m", pMember));
    // The reference takes over pObject, so the object ends with pConstant and is not freed
    // separately.
    VNObject *pConstant = m_pContext->NewReference(pObject);
    pConstant->SetAttributes(VNObject::attrConstant);
    VNObject *pGot = pConstant->GetMember(m_pContext, L"m");
    // The constant attribute is added to the member's own, so private is still set on what comes
    // out. Removal through the constant reference is refused as well.
    EXPECT_EQ((uint32_t)(VNObject::attrConstant | VNObject::attrPrivate), pGot->GetAttributes());
    EXPECT_EQ(L"1", TextOf(pGot));
    Free(pGot);
    EXPECT_EQ(nullptr, pConstant->RemoveMember(m_pContext, L"m"));
    EXPECT_EQ(L"メンバの削除は禁止されています", TakePending());

    // An element place assigns through its array (here a generic object's
    // element slot, which refuses; the place raises without an array).
    VNReferenceElement *pPlace = new VNReferenceElement(nullptr, 3, nullptr);
    EXPECT_EQ(nullptr, pPlace->OperatorMove(m_pContext, pFive));
    EXPECT_EQ(L"null 要素への代入を実行しようとしています", TakePending());
    EXPECT_TRUE(IsNullValue(pPlace));
    Free(pPlace);

    Free(pConstant);
    Free(pStringPointer);
    Free(pTyped);
    Free(pToFive);
    Free(pFive);
    Free(pEmptyReference);
    Free(pEmptyPointer);
    Free(pOtherEmpty);
}

namespace {

// An array-like value that stores elements by index, for element places.
class TestArray : public VNObject
{
public:
    // The array starts empty; slots come into being when an element is stored.
    TestArray() : VNObject(nullptr, typeOther) {}
    ~TestArray() override
    {
        // Each slot owns one reference to its element, and it is given back here.
        for (VNObject *p : m_elements)
            VNObject::Release(p);
    }
    // Takes over the reference to pValue for the slot and returns a second one for the caller, or
    // null when null was stored.
    VNObject *SetElementAt(VNContext *, uint32_t nIndex, VNObject *pValue) override
    {
        // Storing past the end fills the gap with nulls: a first store at index 2 makes three
        // slots, of which 0 and 1 stay null.
        if (m_elements.size() <= nIndex)
            m_elements.resize(nIndex + 1, nullptr);
        VNObject::Release(m_elements[nIndex]);
        m_elements[nIndex] = pValue;
        return pValue != nullptr ? pValue->AddRef() : nullptr;
    }
    VNObject *GetElementAt(VNContext *, uint32_t nIndex) override
    {
        // An index past the end and an empty slot both read as null, so reading never grows the
        // array.
        return nIndex < m_elements.size() && m_elements[nIndex] != nullptr ? m_elements[nIndex]->AddRef() : nullptr;
    }
    VNObject *CloneDeep(VNContext *) override { return nullptr; }

private:
    std::vector<VNObject *> m_elements;
};

} // namespace

TEST_F(ObjectTest, ElementPlaceStoresIntoItsArray)
{
    TestArray *pArray = new TestArray();
    VNReferenceElement *pPlace = new VNReferenceElement(pArray->AddRef(), 2, nullptr);
    // The array has no slots yet, so the place at index 2 finds nothing there and equals null.
    VNObject *pEqual = pPlace->OperatorEqual(m_pContext, nullptr);
    EXPECT_EQ(L"true", TextOf(pEqual));
    Free(pEqual);
    VNObject *pSeven = Int(7);
    // The assignment through the place has to arrive at SetElementAt with index 2, which grows the
    // array.
    Free(pPlace->OperatorMove(m_pContext, pSeven));
    VNObject *pStored = pArray->GetElementAt(m_pContext, 2);
    // The same address shows that the place passed the object itself on and did not store a copy.
    EXPECT_EQ(pSeven, pStored);
    Free(pStored);
    Free(pSeven);
    Free(pPlace);
    Free(pArray);
}

} // namespace VelnorTest
