// The script value readers: mutants of a mixed value graph's object records
// go to the stream record reader, mutants of its XML form to the element
// reader.  Each input runs on a machine and context of its own (its caches
// and array classes go with it); whatever is read is written back in both
// forms.
#include "fuzz_harness.h"

#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_persistence.h"
#include "velnor/vn_virtual_machine.h"

#include <cstring>

namespace {

#include "tests/velnor/record_fixture.inc"

using namespace Velnor;

// The built-in classes the fixture's values use, and "Point", a class whose
// instances copy a prototype object.
class ValueWorld
{
public:
    // Order matters here: the class of classes comes first, since every other class takes it as
    // its first argument, and the context comes last, once the slots and names it looks up are
    // filled.
    ValueWorld()
    {
        m_pMachine = new VNVirtualMachine();
        m_pClass = new VNClassClass();
        Add(VNContext::classClass, m_pClass);
        Add(VNContext::classObject, new VNClass(m_pClass, L"Object"));
        Add(VNContext::classException, new VNClass(m_pClass, L"Exception"));
        Add(VNContext::classHashMap, new VNClass(m_pClass, L"HashMap"));
        Add(VNContext::classString, new VNStringClass(m_pClass));
        Add(VNContext::classArray, new VNArrayClass(m_pClass));
        Add(VNContext::classNumber, new VNNumberClass(m_pClass, L"Number"));
        Add(VNContext::classInteger, new VNIntegerClass(m_pClass, L"Integer", VNInteger::kindInt64));
        // Kept in a field, unlike most of the classes here, because the destructor must release
        // its definition by hand.
        Add(VNContext::classInt, m_pInt = new VNIntegerClass(m_pClass, L"int", VNInteger::kindInt32));
        VNClass *pBoolean = new VNBooleanClass(m_pClass, L"boolean");
        Add(VNContext::classBoolean, pBoolean);
        // The same boolean class fills a second slot, the primitive one. This bypasses Add, which
        // would register the class by name a second time.
        m_pMachine->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(VNContext::classPrimitiveBoolean), pBoolean);
        m_pPoint = new VNClass(m_pClass, L"Point");
        m_pPoint->SetDefined(true);
        // The prototype is an instance of the very class that holds it, so the two refer to each
        // other until the destructor releases the definition.
        m_pPoint->SetPrototypeInstance(new VNGenericObject(m_pPoint));
        m_pMachine->RegisterClass(m_pPoint, true);
        m_pContext = new VNContext(m_pMachine);
    }
    ~ValueWorld()
    {
        // The context was made on the machine, so it goes first; the definitions are released
        // next, while the machine still exists, and the machine last.
        delete m_pContext;
        // The typed array classes and the prototype hold their classes.
        m_pInt->ReleaseDefinition();
        m_pPoint->ReleaseDefinition();
        VNObject::Release(m_pMachine);
    }

    // Owned by the world. Values read through it must be released through it before the world
    // leaves scope.
    VNContext *m_pContext;

private:
    // Enters a class in both places it can be found: the machine's built-in slot for the index,
    // and the registry of names. Point has no slot and is registered directly instead.
    void Add(int nIndex, VNClass *pClass)
    {
        pClass->SetDefined(true);
        m_pMachine->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(nIndex), pClass);
        m_pMachine->RegisterClass(pClass, true);
    }

    VNVirtualMachine *m_pMachine;
    VNClass *m_pClass;
    VNClass *m_pInt;
    VNClass *m_pPoint;
};

// Writes the value as a record and as an element; the record's bytes.
Fuzz::Bytes WriteBack(VNContext *pContext, VNObject *pValue, int &nResult)
{
    KSystem::KSmartBuffer buffer;
    // nResult reports the record form only, with 0 taken as success by both callers. The value may
    // be null here, as the callers test it only afterwards.
    nResult = WriteObjectRecord(pValue, pContext, &buffer);
    Fuzz::Bytes bytes((size_t)buffer.GetLength());
    // An empty vector may give a null data pointer, so nothing is copied when the writer produced
    // no bytes.
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    // The element is built only to exercise its writer; it is dropped on return and compared with
    // nothing.
    KSystem::KXMLDocument element;
    WriteObjectElement(pContext, pValue, &element);
    return bytes;
}

class VelnorRecordReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "velnor object records"; }
    uint32_t SeedNumber() const override { return 0x7E1A; }
    // No array or text may ask for more than its record's bytes can hold.
    size_t AllocationCap() const override { return 16u << 20; }
    // The second seed is the graph twice over, so that the loop in Read also starts a record at a
    // position other than 0.
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        Fuzz::Bytes graph(c_abGraphRecord, c_abGraphRecord + sizeof(c_abGraphRecord));
        seeds.push_back(Fuzz::MakeSeed("mixed graph", graph));
        Fuzz::Bytes twice = graph;
        twice.insert(twice.end(), graph.begin(), graph.end());
        seeds.push_back(Fuzz::MakeSeed("two graphs", twice));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        ValueWorld world;
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(input.empty() ? nullptr : const_cast<uint8_t *>(input.data()), (uint32_t)input.size());
        uint32_t nRecords = 0;
        // Four bytes must remain for another record: an input of 3 bytes fails 0 + 4 <= 3 and
        // reads nothing, and a tail of one to three bytes is left alone. The count caps the work
        // on inputs made of many tiny records.
        while (file.GetPosition() + 4 <= input.size() && nRecords < 1000) {
            uint64_t nStart = file.GetPosition();
            VNObject *pValue = ReadObjectRecord(world.m_pContext, &file);
            check.Expect(file.GetPosition() > nStart && file.GetPosition() <= input.size(),
                         "a record read left the stream off its place");
            int nResult = 0;
            Fuzz::Bytes back = WriteBack(world.m_pContext, pValue, nResult);
            if (check.Intact()) {
                check.Expect(pValue != nullptr && nResult == 0, "a seed's record did not read and write");
                // Only the bytes this record took are compared. For two graphs of n bytes each,
                // the first pass checks 0 to n and the second n to 2n.
                check.Expect(back == Fuzz::Bytes(input.begin() + nStart, input.begin() + file.GetPosition()),
                             "a seed's record written back differs");
            }
            world.m_pContext->ReleaseObject(pValue);
            // An exception raised by one bad record must not stay pending while the next is read
            // on the same context.
            world.m_pContext->ClearException();
            // Without progress the next pass would read the same bytes again, up to the limit of
            // 1000, so the input ends here.
            if (file.GetPosition() <= nStart)
                return;
            nRecords++;
        }
    }
};

class VelnorElementReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "velnor object elements"; }
    uint32_t SeedNumber() const override { return 0x7E1B; }
    size_t AllocationCap() const override { return 16u << 20; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const uint8_t *pText = reinterpret_cast<const uint8_t *>(c_szGraphXml);
        seeds.push_back(Fuzz::MakeSeed("mixed graph", Fuzz::Bytes(pText, pText + std::strlen(c_szGraphXml))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        ValueWorld world;
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(input.empty() ? nullptr : const_cast<uint8_t *>(input.data()), (uint32_t)input.size());
        KSystem::KXMLDocument document;
        // Whatever tree the parse leaves is used, so a mutant with broken XML still reaches the
        // element reader.
        document.ReadDocument(file, nullptr);
        VNObject *pValue = ReadObjectElement(world.m_pContext, FirstChildElement(&document));
        int nResult = 0;
        Fuzz::Bytes back = WriteBack(world.m_pContext, pValue, nResult);
        if (check.Intact()) {
            // The XML seed is checked against the binary fixture: reading the element and writing
            // it as a record must give exactly these bytes. The two fixtures therefore describe
            // the same values, and a change to one needs the matching change to the other.
            Fuzz::Bytes graph(c_abGraphRecord, c_abGraphRecord + sizeof(c_abGraphRecord));
            check.Expect(pValue != nullptr && nResult == 0 && back == graph,
                         "the seed's element does not give the graph's record");
        }
        // The value is released while the world's context is alive; the world is destroyed when
        // this method returns.
        world.m_pContext->ReleaseObject(pValue);
        world.m_pContext->ClearException();
    }
};

Fuzz::Registration<VelnorRecordReader> s_velnorRecords;
Fuzz::Registration<VelnorElementReader> s_velnorElements;

} // namespace
