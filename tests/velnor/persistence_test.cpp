// Value persistence: object records byte for byte, the mixed graph of the
// fixture read and written back, its XML form, damaged and hostile records,
// and the stream and XML bodies of every value kind.
#include "velnor_fixture.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/system/vn_array.h"
#include "velnor/vn_persistence.h"

#include <vector>

namespace VelnorTest {

namespace {

#include "record_fixture.inc"

typedef std::vector<uint8_t> Bytes;

// A file over its own copy of the bytes.
class BytesFile : public KSystem::KMemoryReferenceFile
{
public:
    // Copies the bytes because callers pass temporaries, such as the joined records in the
    // damaged-record test, while the base class reads from the memory it was given for as long as
    // the file is used.
    explicit BytesFile(const Bytes &bytes) : m_bytes(bytes)
    {
        // Attached in the constructor body because m_bytes does not exist yet when the base class
        // is constructed. An empty vector is passed as null with length 0, since data() of an
        // empty vector need not be a usable address.
        AttachMemory(m_bytes.empty() ? nullptr : m_bytes.data(), (uint32_t)m_bytes.size());
    }

private:
    Bytes m_bytes;
};

// Returns everything in the buffer from offset 0, so a test can compare a whole written record in
// one expectation.
Bytes BytesOf(KSystem::KSmartBuffer &buffer)
{
    Bytes bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// Writes the low byte first whatever the byte order of the machine: 0x7FFFFFF0 becomes F0 FF FF
// 7F.
void Put32(Bytes &bytes, uint32_t n)
{
    for (int i = 0; i < 4; i++)
        bytes.push_back((uint8_t)(n >> (8 * i)));
}

// Text is a count of characters, not of bytes, followed by two bytes for each character, low byte
// first. L"x" becomes 01 00 00 00 78 00. No terminating zero is written.
void PutText(Bytes &bytes, const wchar_t *pwszText)
{
    size_t n = wcslen(pwszText);
    Put32(bytes, (uint32_t)n);
    for (size_t i = 0; i < n; i++)
    {
        bytes.push_back((uint8_t)pwszText[i]);
        bytes.push_back((uint8_t)(pwszText[i] >> 8));
    }
}

// A record of the type code and body bytes.
Bytes Record(uint8_t nCode, const Bytes &body)
{
    Bytes bytes;
    // The length counts the type code and the body but not its own four bytes. Record(0, {1, 4})
    // therefore starts with 3 and takes 7 bytes in all.
    Put32(bytes, (uint32_t)body.size() + 1);
    bytes.push_back(nCode);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Takes the left side by value, so chains such as record + seven + after build a new vector and
// leave their operands unchanged.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Adds Array, String and two script classes to the base fixture, along with helpers that take a
// value to a record or to XML and back. Point's prototype has no members while Tagged's has two,
// so the tests can tell members that were read from members that came with the prototype.
class PersistenceTest : public VelnorFixture
{
protected:
    void SetUp() override
    {
        VelnorFixture::SetUp();
        Register(VNContext::classArray, new VNArrayClass(m_pClass));
        Register(VNContext::classString, new VNStringClass(m_pClass));
        // A script class whose instances start as a copy of a prototype
        // object with members.
        m_pPoint = NewClass(L"Point");
        m_pPoint->SetPrototypeInstance(new VNGenericObject(m_pPoint));
        m_pMachine->RegisterClass(m_pPoint);
        m_pTagged = NewClass(L"Tagged");
        VNGenericObject *pPrototype = new VNGenericObject(m_pTagged);
        // From here on m_pContext is another object, made after Array, String and Point were
        // registered. The prototype members below are defined through it, and the tests use it
        // until TearDown deletes it.
        delete m_pContext;
        m_pContext = new VNContext(m_pMachine);
        // Tagged instances start as {kept:1,x:0}. The damaged-record test depends on these values:
        // its record names only x, so kept must still be 1 afterwards.
        Free(pPrototype->DefineMember(m_pContext, L"kept", Int(1)));
        Free(pPrototype->DefineMember(m_pContext, L"x", Int(0)));
        m_pTagged->SetPrototypeInstance(pPrototype);
        m_pMachine->RegisterClass(m_pTagged);
    }

    void TearDown() override
    {
        // The context goes before the class definitions are released and before the base class
        // takes down the rest. The pointer is cleared so that the base TearDown does not meet a
        // deleted context.
        delete m_pContext;
        m_pContext = nullptr;
        for (VNClass *pClass : {m_pPoint, m_pTagged, ClassAtMachine(VNContext::classInt)})
            pClass->ReleaseDefinition();
        VelnorFixture::TearDown();
    }

    // Looks the class up through the machine alone, so TearDown can still call it after the
    // context has been deleted.
    VNClass *ClassAtMachine(int nIndex)
    {
        return m_pMachine->GetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(nIndex));
    }

    // The record of the value; the write's result in nResult.
    Bytes RecordOf(VNObject *pValue, int *pnResult = nullptr)
    {
        KSystem::KSmartBuffer buffer;
        int nResult = WriteObjectRecord(pValue, m_pContext, &buffer);
        // A caller that passes pnResult judges the result itself. Otherwise a failed write fails
        // the test, and whatever bytes were written are still returned.
        if (pnResult != nullptr)
            *pnResult = nResult;
        else
            EXPECT_EQ(0, nResult);
        return BytesOf(buffer);
    }

    VNObject *ReadRecord(const Bytes &bytes, uint64_t *pnEnd = nullptr)
    {
        BytesFile file(bytes);
        VNObject *pValue = ReadObjectRecord(m_pContext, &file);
        // The end position shows how much of the input was consumed. It matters most when the
        // result is null, because a null record and a refused record look the same by value alone.
        if (pnEnd != nullptr)
            *pnEnd = file.GetPosition();
        return pValue;
    }

    // The value written as an XML element's text and read back from it.
    VNObject *ThroughXml(VNObject *pValue, std::string *pstrText = nullptr)
    {
        KSystem::KXMLDocument root;
        // EXPECT and not ASSERT here and below: GoogleTest's ASSERT macros return without a value,
        // so they cannot be used in a function that returns one.
        EXPECT_EQ(0, WriteObjectElement(m_pContext, pValue, &root));
        KSystem::KString strText;
        root.ToString(strText);
        if (pstrText != nullptr)
            *pstrText = strText.ToUTF8().GetBuffer();
        // Parsing into a second document makes the value come from the text alone, with nothing
        // carried over from the tree that was written.
        KSystem::KXMLDocument parsed;
        EXPECT_EQ(0, parsed.ParseText(strText.GetTerminatedText(), nullptr));
        return ReadObjectElement(m_pContext, FirstElement(&parsed));
    }

    // Skips children that are not elements and returns the first element, or null when the node
    // has none.
    static KSystem::KXMLDocument *FirstElement(KSystem::KXMLDocument *pNode)
    {
        for (uint32_t i = 0; i < pNode->GetChildCount(); i++)
        {
            if (pNode->GetChildAt(i)->GetNodeType() == KSystem::KXMLDocument::nodeElement)
                return pNode->GetChildAt(i);
        }
        return nullptr;
    }

    VNObject *Member(VNObject *pObject, const wchar_t *pwszName)
    {
        VNObject *pValue = pObject->GetMember(m_pContext, pwszName);
        // The reference that GetMember returned is given back at once, so the result is borrowed.
        // It stays usable only while pObject holds the member, and callers must not free it.
        Free(pValue);
        return pValue != nullptr ? pValue->Dereference() : nullptr;
    }

    VNClass *m_pPoint = nullptr;
    VNClass *m_pTagged = nullptr;
};

TEST_F(PersistenceTest, RecordsByteForByte)
{
    VNObject *pFive = Int32(5);
    VNObject *pMap = ClassAt(VNContext::classHashMap)->Construct(m_pContext, nullptr);
    // A null value is a record too: length 1 and the type code 0xFF, with no body.
    EXPECT_EQ((Bytes{0x01, 0, 0, 0, 0xFF}), RecordOf(nullptr));
    // Length 6 is the type code, one byte holding 1 and the four bytes of the 5. The map on the
    // next line has length 5: its type code 0x0D and a member count of zero.
    EXPECT_EQ((Bytes{0x06, 0, 0, 0, 0x00, 0x01, 0x05, 0, 0, 0}), RecordOf(pFive));
    EXPECT_EQ((Bytes{0x05, 0, 0, 0, 0x0D, 0, 0, 0, 0}), RecordOf(pMap));

    VNObject *pArray = ClassAt(VNContext::classArray)->Construct(m_pContext, nullptr);
    KSystem::KSmartBuffer body;
    // WriteToStream writes the body alone, without length or type code. For an empty array that is
    // an empty text, a limit of 0x7FFFFFFF and an element count of 0, the same layout that
    // bigArray uses further down.
    EXPECT_EQ(0, pArray->WriteToStream(m_pContext, &body));
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}), BytesOf(body));

    EXPECT_EQ(nullptr, ReadRecord(RecordOf(nullptr)));
    VNObject *pMapBack = ReadRecord(RecordOf(pMap));
    ASSERT_NE(nullptr, pMapBack);
    EXPECT_EQ(VNObject::typeDynamicObject, pMapBack->GetTypeId());
    // The map's record carries no class name, so its class has to follow from the type code.
    EXPECT_EQ(ClassAt(VNContext::classHashMap), pMapBack->GetClass());
    EXPECT_EQ(0u, pMapBack->GetElementCount());
    for (VNObject *p : {pFive, pMap, pArray, pMapBack})
        Free(p);
}

// The fixture's graph: read, written back identical, and the same through
// its XML form (every kind of value in both forms).
TEST_F(PersistenceTest, MixedGraphRoundTrips)
{
    Bytes graph(c_abGraphRecord, c_abGraphRecord + sizeof(c_abGraphRecord));
    uint64_t nEnd = 0;
    VNObject *pGraph = ReadRecord(graph, &nEnd);
    ASSERT_NE(nullptr, pGraph);
    // The whole fixture array is one record, so reading it must stop exactly at its end.
    EXPECT_EQ(graph.size(), nEnd);
    // Comparing bytes also checks what a text form would hide, such as the order of the members
    // and the kinds of the numbers.
    EXPECT_EQ(graph, RecordOf(pGraph));

    // A few values read from the records.
    VNObject *pCorner = Member(pGraph, L"corner");
    ASSERT_NE(nullptr, pCorner);
    EXPECT_EQ(m_pPoint, pCorner->GetClass());
    EXPECT_EQ(VNObject::typeGenericObject, pCorner->GetTypeId());
    EXPECT_EQ(L"{x:-3,y:2.5,}", TextOf(pCorner));
    EXPECT_EQ(L"A\U0001F600漢あ b", TextOf(Member(pGraph, L"text")));
    VNObject *pInts = Member(pGraph, L"ints");
    ASSERT_NE(nullptr, pInts);
    EXPECT_EQ(ClassAt(VNContext::classInt), static_cast<VNArray *>(pInts)->GetElementClass());
    EXPECT_EQ(10u, pInts->GetElementLimit());
    // The gap between the first two commas is a null element. It must keep its place so that the
    // elements after it do not move up.
    EXPECT_EQ(L"[1,,\"x\",[true]]", TextOf(Member(pGraph, L"list")));
    VNObject *pLeast = Member(pGraph, L"least");
    int64_t n = 0;
    // The null test comes first so that a missing member fails the expectation without being
    // dereferenced.
    EXPECT_TRUE(pLeast != nullptr && pLeast->AsInteger(n) && n == INT64_MIN);
    VNObject *pBit = Member(pGraph, L"bit");
    EXPECT_EQ(VNInteger::kindBit, static_cast<VNInteger *>(pBit)->GetKind());
    EXPECT_EQ(L"true", TextOf(Member(pGraph, L"\U0001F600")));

    // The Python-written XML reads as the same graph.
    KSystem::KXMLDocument document;
    KSystem::KMemoryReferenceFile xmlFile;
    // The terminating zero of the string constant is left out, since it is not part of the XML
    // text.
    xmlFile.AttachMemory((void *)c_szGraphXml, sizeof(c_szGraphXml) - 1);
    ASSERT_EQ(0, document.ReadDocument(xmlFile, nullptr));
    VNObject *pFromXml = ReadObjectElement(m_pContext, FirstElement(&document));
    ASSERT_NE(nullptr, pFromXml);
    EXPECT_EQ(graph, RecordOf(pFromXml));

    // And the engine's own XML of it reads back the same again.
    std::string strXml;
    VNObject *pAgain = ThroughXml(pGraph, &strXml);
    ASSERT_NE(nullptr, pAgain);
    EXPECT_EQ(graph, RecordOf(pAgain));
    // Equal records would not show which XML forms were used, so these searches check that the
    // text holds a double, a typed array, a boolean and a reference.
    EXPECT_NE(std::string::npos, strXml.find("type=\"double\""));
    EXPECT_NE(std::string::npos, strXml.find("<prototype class=\"int\""));
    EXPECT_NE(std::string::npos, strXml.find("<Boolean boolean=\"true\""));
    EXPECT_NE(std::string::npos, strXml.find("<Reference>"));
    // Only the three graphs are freed. The members looked at above were borrowed from pGraph
    // through Member.
    for (VNObject *p : {pGraph, pFromXml, pAgain})
        Free(p);
}

TEST_F(PersistenceTest, PointersKeepTheirClassOnlyInXml)
{
    VNClass *pInt = ClassAt(VNContext::classInt);
    VNObject *pPointer = m_pContext->NewPointer(Int(7, VNInteger::kindInt32), pInt);
    VNObject *pStream = ReadRecord(RecordOf(pPointer));
    ASSERT_NE(nullptr, pStream);
    EXPECT_EQ(VNObject::typePointer, pStream->GetTypeId());
    // The stream record keeps the target but not the declared class, so the class comes back as
    // null. The XML form carries it in the type attribute and restores it.
    EXPECT_EQ(nullptr, static_cast<VNPointer *>(pStream)->GetDeclaredClass());
    EXPECT_EQ(L"7", TextOf(pStream));

    std::string strXml;
    VNObject *pXml = ThroughXml(pPointer, &strXml);
    ASSERT_NE(nullptr, pXml);
    EXPECT_NE(std::string::npos, strXml.find("<Pointer type=\"int\">"));
    EXPECT_EQ(pInt, static_cast<VNPointer *>(pXml)->GetDeclaredClass());
    EXPECT_EQ(L"7", TextOf(pXml));

    // "Reference" and "Pointer" read although no class has those names.
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(L"<Reference><Pointer><String>s</String></Pointer></Reference>", nullptr));
    VNObject *pNested = ReadObjectElement(m_pContext, FirstElement(&document));
    ASSERT_NE(nullptr, pNested);
    EXPECT_EQ(VNObject::typeReference, pNested->GetTypeId());
    // The text is reached through both wrappers, the reference and then the pointer, down to the
    // string.
    EXPECT_EQ(L"s", TextOf(pNested));
    KSystem::KXMLDocument unknown;
    // The element is well formed and parses. Only its tag, which matches no class, makes the read
    // return null.
    ASSERT_EQ(0, unknown.ParseText(L"<Nobody count=\"0\"/>", nullptr));
    EXPECT_EQ(nullptr, ReadObjectElement(m_pContext, FirstElement(&unknown)));
    for (VNObject *p : {pPointer, pStream, pXml, pNested})
        Free(p);
}

// Damaged records: each reads as null or as its documented value, and the
// record after it still reads.
TEST_F(PersistenceTest, DamagedRecordsKeepTheirNeighbours)
{
    // A correct body, class name and then a member count of 0, in which only the class is unknown.
    Bytes nobody;
    PutText(nobody, L"Nobody");
    Put32(nobody, 0);
    Bytes tagged;
    PutText(tagged, L"Tagged");
    Put32(tagged, 1);
    PutText(tagged, L"x");
    // The member's value is an Integer record: eight bytes of value, here 9, and four bytes of
    // kind, here 7.
    tagged = tagged + Record(1, {9, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0});
    Bytes bigCount, bigName, bigClass, bigArray, bigText;
    // Each of these counts is far larger than the record that carries it, so a reader has to check
    // it against the bytes that remain before it loops or allocates. The name length 0x40000000
    // counts characters, which makes 0x80000000 bytes, a number that no longer fits a signed
    // 32-bit integer.
    Put32(bigCount, 0x7FFFFFFF);
    Put32(bigName, 1);
    Put32(bigName, 0x40000000);
    Put32(bigClass, 0x7FFFFFF0);
    PutText(bigArray, L"");
    Put32(bigArray, 0x7FFFFFFF);
    Put32(bigArray, 0x10000000);
    Put32(bigText, 0x7FFFFFF0);
    struct Case
    {
        const char *pszWhat;
        Bytes record;
        const wchar_t *pwszText; // null: the record reads as null
    } aCases[] = {
        {"a class nobody has", Record(14, nobody), nullptr},
        {"a body shorter than its length", Record(0, {1, 4, 0, 0, 0, 0xEE, 0xEE, 0xEE}), L"4"},
        {"a prototype member the body does not name", Record(14, tagged), L"{kept:1,x:9,}"},
        {"an Integer of kind 9", Record(1, {5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}), L"0"},
        {"a member count beyond the record", Record(13, bigCount), nullptr},
        {"a member name beyond the record", Record(13, bigName), nullptr},
        {"a class name beyond the record", Record(14, bigClass), nullptr},
        {"an element count beyond the record", Record(4, bigArray), nullptr},
        {"a text beyond the record", Record(3, bigText), nullptr},
        {"a truncated body", Record(0, {1, 4}), L"0."},
    };
    Bytes after = RecordOf(nullptr);
    VNObject *pSeven = Int(7);
    Bytes seven = RecordOf(pSeven);
    Free(pSeven);
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.pszWhat);
        // Valid records follow the damaged one, so a reader that runs past the damaged record
        // finds real data there and not the end of the file.
        BytesFile file(c.record + seven + after);
        VNObject *pValue = ReadObjectRecord(m_pContext, &file);
        if (c.pwszText == nullptr)
            EXPECT_EQ(nullptr, pValue);
        else
            EXPECT_EQ(c.pwszText, TextOf(pValue));
        // The position must be at the end of the record whether the read succeeded, failed or used
        // only part of the body. In the second case the value takes 5 of the 8 body bytes, and the
        // three 0xEE bytes have to be skipped.
        EXPECT_EQ(c.record.size(), file.GetPosition());
        VNObject *pNext = ReadObjectRecord(m_pContext, &file);
        EXPECT_EQ(L"7", TextOf(pNext));
        // Damage is reported through the null result alone; no script exception may be left
        // pending.
        EXPECT_FALSE(m_pContext->HasException());
        Free(pValue);
        Free(pNext);
    }
    // A record whose length runs past the data ends at the data's end.
    Bytes cut = Record(3, {2, 0, 0, 0, 'a', 0, 'b', 0});
    // The length field still says 9, the type code and 8 bytes of body, but only 7 of those bytes
    // are left. The text promises two characters and has one, so the result is null and the
    // position is 11, the size of the data.
    cut.resize(cut.size() - 2);
    uint64_t nEnd = 0;
    EXPECT_EQ(nullptr, ReadRecord(cut, &nEnd));
    EXPECT_EQ(cut.size(), nEnd);
}

TEST_F(PersistenceTest, NestingIsBounded)
{
    // 100,000 references nested in one another.
    const uint32_t nLevels = 100000;
    Bytes deep;
    deep.reserve(5 * (nLevels + 1));
    for (uint32_t k = 0; k < nLevels; k++)
    {
        // Every level takes 5 bytes, a length and a type code. The length at level k covers its
        // own type code and all that is nested inside, with the 5-byte null record at the centre.
        // The innermost reference has length 6 and the outermost 500001.
        Put32(deep, 1 + 5 * (nLevels - k));
        deep.push_back(VNObject::typeReference);
    }
    deep = deep + RecordOf(nullptr);
    uint64_t nEnd = 0;
    EXPECT_EQ(nullptr, ReadRecord(deep, &nEnd));
    // Although the nesting is refused part of the way down, the position must be at the end of the
    // outermost record, so that a following record could be read.
    EXPECT_EQ(deep.size(), nEnd);

    // 300 nested XML elements.
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *pNode = document.CreateNode();
    document.AddChildNode(pNode);
    for (int i = 0; i < 300; i++)
    {
        pNode->SetTag(L"Reference");
        KSystem::KXMLDocument *pChild = pNode->CreateNode();
        pNode->AddChildNode(pChild);
        // Moves down one level, so each new element is the child of the one before. The last node
        // gets its tag after the loop, which puts a null inside 300 references.
        pNode = pChild;
    }
    pNode->SetTag(L"null");
    EXPECT_EQ(nullptr, ReadObjectElement(m_pContext, FirstElement(&document)));

    // A map that holds itself fails to write and leaves the stream just
    // after the first length field.
    VNObject *pMap = ClassAt(VNContext::classHashMap)->Construct(m_pContext, nullptr);
    // The map receives a counted reference to itself, which makes a cycle that a writer without a
    // depth limit would follow forever.
    Free(pMap->SetMember(m_pContext, L"self", pMap->AddRef()));
    KSystem::KSmartBuffer buffer;
    EXPECT_EQ(1, WriteObjectRecord(pMap, m_pContext, &buffer));
    EXPECT_EQ(4u, buffer.GetPosition());
    KSystem::KXMLDocument xml;
    EXPECT_EQ(1, WriteObjectElement(m_pContext, pMap, &xml));
    // The cycle has to be broken first. Otherwise the map's reference to itself would remain after
    // Free and the map would never be released.
    Free(pMap->RemoveMember(m_pContext, L"self"));
    Free(pMap);
}

// A file that takes only so many bytes.
TEST_F(PersistenceTest, ShortWritesFail)
{
    VNObject *aValues[] = {Int32(5), Num(2.5), m_pContext->NewBoolean(true), Int(5), m_pContext->NewString(L"abc")};
    for (VNObject *pValue : aValues)
    {
        SCOPED_TRACE(pValue->GetScriptClassName());
        uint32_t nFull = (uint32_t)RecordOf(pValue).size();
        // Tries every size short of the full record, so the write runs out of room in turn within
        // the length, the type code and each part of the body. Each of these must be reported as
        // 1.
        for (uint32_t nRoom = 0; nRoom < nFull; nRoom++)
        {
            // Must be at least as large as the longest record tried. The Integer needs 17 bytes: 4
            // of length, 1 of type code, 8 of value and 4 of kind. Longer values in the list above
            // would need a larger array.
            uint8_t abRoom[32];
            KSystem::KMemoryReferenceFile file;
            file.AttachMemory(abRoom, nRoom);
            EXPECT_EQ(1, WriteObjectRecord(pValue, m_pContext, &file)) << nRoom << " bytes of room";
        }
        Free(pValue);
    }
}

TEST_F(PersistenceTest, IntegerKindsOutsideTheTableAreRefused)
{
    KSystem::KXMLDocument document;
    // XML is stricter here than the stream: an Integer record of kind 9 reads as 0 in the
    // damaged-record test, while the same kind in XML makes the whole element read as null.
    ASSERT_EQ(0, document.ParseText(L"<Integer int64=\"5\" type=\"9\"/>", nullptr));
    EXPECT_EQ(nullptr, ReadObjectElement(m_pContext, FirstElement(&document)));
    KSystem::KXMLDocument good;
    ASSERT_EQ(0, good.ParseText(L"<Integer int64=\"-5\" type=\"1\"/>", nullptr));
    VNObject *pValue = ReadObjectElement(m_pContext, FirstElement(&good));
    ASSERT_NE(nullptr, pValue);
    EXPECT_EQ(VNInteger::kindInt8, static_cast<VNInteger *>(pValue)->GetKind());
    EXPECT_EQ(L"-5", TextOf(pValue));
    Free(pValue);
}

// Bodies of the value kinds and the XML forms of the numbers.
TEST_F(PersistenceTest, ValueKindsThroughXml)
{
    VNObject *pArray = m_pContext->NewArray(4, ClassAt(VNContext::classInt));
    // Setting element 2 of an empty array leaves elements 0 and 1 null, hence the text [,,3]. The
    // limit of 4 is written separately from the three elements.
    Free(pArray->SetElementAt(m_pContext, 2, Int(3)));
    struct Case
    {
        VNObject *pValue;
        // A part of the expected XML, searched for and not compared whole. The empty string gives
        // only the start of its tag, so either way of writing an empty element matches.
        const char *pszElement;
        const wchar_t *pwszText;
    } aCases[] = {
        {Int32(-7), "<Number int32=\"-7\" type=\"int32\"/>", L"-7"},
        {Num(0.5), "<Number double=\"0.5\" type=\"double\"/>", L"0.5"},
        {Int(-1, VNInteger::kindInt16), "<Integer int64=\"-1\" type=\"3\"/>", L"-1"},
        {m_pContext->NewBoolean(false), "<Boolean boolean=\"false\"/>", L"false"},
        {m_pContext->NewString(L"a b\r\n\U0001F600"), "<String>", L"a b\r\n\U0001F600"},
        {m_pContext->NewString(nullptr), "<String", L""},
        {pArray, "<Array limit=\"4\">", L"[,,3]"},
        {m_pContext->NewReference(nullptr), "<Reference>", L"undefined"},
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.pszElement);
        std::string strXml;
        VNObject *pBack = ThroughXml(c.pValue, &strXml);
        EXPECT_NE(std::string::npos, strXml.find(c.pszElement)) << strXml;
        ASSERT_NE(nullptr, pBack);
        EXPECT_EQ(c.pValue->GetTypeId(), pBack->GetTypeId());
        // For the string with a line break, the carriage return has to survive. XML parsers turn a
        // literal CR LF into a single LF, so a plain copy of the text would not come back equal.
        EXPECT_EQ(c.pwszText, TextOf(pBack));
        // Catches what the text does not show: an Integer of -1 prints the same for every kind,
        // and an array prints the same for every limit.
        EXPECT_EQ(RecordOf(c.pValue), RecordOf(pBack));
        Free(pBack);
        Free(c.pValue);
    }
}

} // namespace VelnorTest

#include "base/nsl_debug_output.h"
#include "base/nsl_heap.h"

namespace VelnorTest {

// Released values are reset before they are parked: texts freed, elements
// and targets given back through the context.
TEST_F(PersistenceTest, ParkedValuesAreReset)
{
    // Counts the destroyed Probe objects. One is held by the array, one by the reference and one
    // by the pointer, so 3 means that each holder let go of its value.
    int nDestroyed = 0;
    VNString *pString = static_cast<VNString *>(m_pContext->NewString(L"some text"));
    VNArray *pArray = static_cast<VNArray *>(m_pContext->NewArray(VNArray::noLimit, nullptr));
    pArray->AppendValue(new Probe(nullptr, &nDestroyed));
    pArray->AppendValue(m_pContext->NewString(L"element"));
    VNReference *pReference = static_cast<VNReference *>(m_pContext->NewReference(new Probe(nullptr, &nDestroyed)));
    VNPointer *pPointer =
        static_cast<VNPointer *>(m_pContext->NewPointer(new Probe(nullptr, &nDestroyed), ClassAt(VNContext::classInt)));
    // Taken after both strings exist, because creating a string may take one out of the cache and
    // would change the count.
    int nStrings = m_pContext->GetCachedCount(VNObject::typeString);
    Free(pString);
    Free(pArray);
    Free(pReference);
    Free(pPointer);
    EXPECT_EQ(3, nDestroyed) << "every held value went back";
    // The objects can still be examined after Free only because the context parks them for reuse
    // and does not delete them.
    EXPECT_EQ(nullptr, pString->GetText().GetBuffer()) << "the parked String's text is freed";
    EXPECT_EQ(nStrings + 2, m_pContext->GetCachedCount(VNObject::typeString)) << "the element String was parked too";
    EXPECT_EQ(0u, pArray->GetElementCount());
    EXPECT_EQ(nullptr, pReference->GetTarget());
    EXPECT_EQ(nullptr, pPointer->GetTarget());
    for (int nId : {VNObject::typeArray, VNObject::typeReference, VNObject::typePointer})
        EXPECT_EQ(1, m_pContext->GetCachedCount(nId));
}

namespace {

// Debug output hook that collects the text in the std::string passed as its context.
void AppendDump(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

// The persistence set-up run by hand, so that it can live on a heap of the
// test's own.
class PersistenceRun : public PersistenceTest
{
public:
    // An empty body is enough to make the class concrete, since TestBody is pure virtual in
    // GoogleTest. The using declarations make the protected set-up and tear-down callable from
    // outside.
    void TestBody() override {}
    using PersistenceTest::SetUp;
    using PersistenceTest::TearDown;

    // Reads, writes and copies the graph a few times.
    void Cycle()
    {
        Bytes graph(c_abGraphRecord, c_abGraphRecord + sizeof(c_abGraphRecord));
        // The later rounds can reuse values that the first one parked, so both fresh and reused
        // objects pass through reading, writing and copying.
        for (int i = 0; i < 3; i++)
        {
            VNObject *pGraph = ReadRecord(graph);
            EXPECT_EQ(graph, RecordOf(pGraph));
            VNObject *pBack = ThroughXml(pGraph);
            VNObject *pCopy = pBack != nullptr ? pBack->Duplicate(m_pContext) : nullptr;
            EXPECT_NE(nullptr, pCopy);
            Free(pGraph);
            Free(pBack);
            Free(pCopy);
        }
    }
};

} // namespace

// Reading, writing and copying the graph, with caches filled on the way,
// gives every block back once the context and the machine are gone.
TEST(VelnorPersistenceHeapTest, EveryBlockComesBack)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    // From here until the previous heap is put back, what is allocated from the global heap comes
    // from the test's own heap.
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        // The inner block ends the run's lifetime before the previous heap is restored, so what
        // its members still hold is given back while the same heap is in place.
        PersistenceRun run;
        run.SetUp();
        run.Cycle();
        run.TearDown();
    }
    nslHeapReplaceGlobalHeap(previous);
    // Created after the previous heap is back, so that its own memory cannot appear among the
    // blocks being dumped.
    std::string strDump;
    // The hook is set only around the dump, so other debug output does not reach strDump. An empty
    // string then means that no block was listed.
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(AppendDump, &strDump);
    nslHeapDump(heap, 20);
    nslSetDebugOutputHook(pfnPrevious, nullptr);
    EXPECT_EQ("", strDump) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

} // namespace VelnorTest
