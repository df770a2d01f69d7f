// The object record reader: nested records of small test classes, some
// skimming, over-reading or failing their bodies, some of classes nobody
// registered.  Whatever the bytes, every record read ends at its recorded
// end, or at the end of the data, or (for a record whose size was never
// patched) inside the data.
#include "fuzz_harness.h"

#include "tests/kovaragl/object_record_fixtures.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/kovaragl/object_test_classes.h"

namespace {

using namespace ObjectRecordFixtures;

template <size_t N> Fuzz::Bytes Of(const uint8_t (&bytes)[N])
{
    return Fuzz::Bytes(bytes, bytes + N);
}

Fuzz::Bytes operator+(Fuzz::Bytes a, const Fuzz::Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint32_t Word(const Fuzz::Bytes &bytes, uint64_t nAt)
{
    return (uint32_t)bytes[nAt] | ((uint32_t)bytes[nAt + 1] << 8) | ((uint32_t)bytes[nAt + 2] << 16) |
           ((uint32_t)bytes[nAt + 3] << 24);
}

// Where the record at nStart must leave the stream, from its head alone:
// false when any place up to the end of the data will do (a body size
// never patched).
bool ExpectedEnd(const Fuzz::Bytes &bytes, uint64_t nStart, uint64_t &nEnd)
{
    const uint64_t nLength = bytes.size();
    if (nStart + 4 > nLength) {
        nEnd = nLength;
        return true;
    }
    const uint32_t nName = Word(bytes, nStart);
    if (nName == 0 || nName == 0xFFFFFFFFu || nName > KovaraGL::KGLObject::maxClassNameLength) {
        nEnd = nStart + 4;
        return true;
    }
    const uint64_t nSizeAt = nStart + 4 + 2ull * nName;
    if (nSizeAt + 4 > nLength) {
        nEnd = nLength;
        return true;
    }
    const uint32_t nSize = Word(bytes, nSizeAt);
    if (nSize == KovaraGL::KGLObject::bodySizeUnknown)
        return false;
    nEnd = nSizeAt + 4 + nSize;
    if (nEnd > nLength)
        nEnd = nLength;
    return true;
}

class ObjectRecordReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "object_records"; }
    uint32_t SeedNumber() const override { return 0x0B1E; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("nested", Of(kRecordNested) + Of(kRecordEmptyBody)));
        seeds.push_back(Fuzz::MakeSeed("unpatched", Of(kRecordNestedUnpatched)));
        seeds.push_back(Fuzz::MakeSeed("repositioning", Of(kRecordSkimmerThenNode) + Of(kRecordGreedyThenNode)));
        seeds.push_back(Fuzz::MakeSeed("failures", Of(kRecordUnknownInMiddle) + Of(kRecordFailingInMiddle) +
                                                       Of(kRecordNull) + Of(kRecordNested)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        codec_test::MemoryFileInterface stream(input);
        for (int nRecords = 0; stream.m_nPosition < input.size() && nRecords < 10000; ++nRecords) {
            const uint64_t nStart = stream.m_nPosition;
            uint64_t nEnd = 0;
            const bool bKnown = ExpectedEnd(input, nStart, nEnd);
            delete KovaraGL::KGLObject::ReadObject(&stream);
            check.Expect(stream.m_nPosition <= input.size(), "the stream left past the data");
            check.Expect(!bKnown || stream.m_nPosition == nEnd, "the stream left off the record's end");
            if (stream.m_nPosition <= nStart) {
                check.Fail(Fuzz::kindResult, "a record read without progress");
                return;
            }
        }
        check.Expect(!check.Intact() || stream.m_nPosition == input.size(), "a seed not read to its end");
    }
};

Fuzz::Registration<ObjectRecordReader> s_objectRecords;

} // namespace
