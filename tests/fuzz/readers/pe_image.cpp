// Reader of PE images and their resources, both ways of opening an image.
#include "fuzz_harness.h"

#include "tests/support/base/pe_image_builder.h"

#include "base/exe_image_file_object.h"
#include "base/system/nsl_file_object.h"

using namespace pe_image_builder;

namespace {

// Counts the resources the walk hands out and checks that each lies inside
// the image.
class CountingImage : public EXEImageFileObject
{
public:
    // Each block is tested against the base class's image and then touched, so a bad pointer shows
    // either as m_bOutside or as a fault on the spot.
    const char *OnEnumResource(const char *, const char *, uint16_t, const void *pData, uint32_t nSize) override
    {
        ++m_nResources;
        const uint8_t *p = static_cast<const uint8_t *>(pData);
        // A block may end exactly at the image's end. An empty one passes wherever it points,
        // since its bytes are not read.
        if (nSize != 0 && (p < m_pImage || p + nSize > m_pImage + m_nImageBytes || p + nSize < p))
            m_bOutside = true;
        // Touch both ends of what was handed out.
        if (nSize != 0)
            m_nSum += p[0] + p[nSize - 1];
        return nullptr;
    }
    uint32_t ResourceOffset() const { return m_nResourceOffset; }

    uint32_t m_nResources = 0;
    uint32_t m_nSum = 0;
    // Stays set once raised, so a single check after several walks covers them all.
    bool m_bOutside = false;
};

std::vector<uint8_t> Text(const char *pszText, size_t n)
{
    return std::vector<uint8_t>(pszText, pszText + n);
}

// Windows resource calls take a number in place of a name as a pointer of that small value: Id(10)
// is the address 10 and must not be dereferenced.
const char *Id(uintptr_t nId)
{
    return reinterpret_cast<const char *>(nId);
}

class PEImageReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "pe_image"; }
    uint32_t SeedNumber() const override { return 0x9E; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The first two differ only in language and data, the third has their name under a
        // numbered type, and the last has no data, which gives a resource of length 0.
        const std::vector<Resource> resources = {
            {S(u"RT_RCDATA"), S(u"IDR_ARCHIVE"), 1042, Text("korean", 6)},
            {S(u"RT_RCDATA"), S(u"IDR_ARCHIVE"), 1041, Text("japanese archive", 16)},
            {N(10), S(u"IDR_ARCHIVE"), 1041, Text("numbered", 8)},
            {N(16), N(1), 1033, Text("version", 7)},
            {S(u"日本語"), N(7), 1041, Text("named in Japanese", 17)},
            {N(24), N(1), 0, {}},
        };
        const SectionLayout layout = BuildSection(resources);
        Fuzz::Seed seed = Fuzz::MakeSeed("six resources", MakeImage(layout.bytes));
        // The header fields and every directory part, as offsets in the file.
        seed.boundaries = {60, kNewHeader, kSectionTable, kSectionTable + 40, kResourceRaw, kResourceRaw + layout.firstDatum};
        // By the PE format, 60 holds the new header's offset. The 32-bit optional header starts 24
        // bytes past that header, after the signature (4) and file header (20), with the image
        // size at 56, the headers' size at 60 and the directory count at 92.
        seed.fields = {60, kNewHeader + 24 + 56, kNewHeader + 24 + 60, kNewHeader + 24 + 92};
        // Two section headers of 40 bytes, each with its virtual size, virtual address, raw size
        // and raw offset.
        for (uint32_t s = kSectionTable; s < kSectionTable + 80; s += 40)
            for (uint32_t f : {8u, 12u, 16u, 20u})
                seed.fields.push_back(s + f);
        seed.fields16 = {kNewHeader + 6, kNewHeader + 20};
        for (uint32_t at : layout.rootEntries)
            seed.fields.push_back(kResourceRaw + at), seed.fields.push_back(kResourceRaw + at + 4);
        // A resource table's 16-byte header ends in two 16-bit counts, named entries at 12 and
        // numbered ones at 14, so its first entry's two words are at 16 and 20.
        for (uint32_t at : layout.languageTables) {
            seed.fields16.push_back(kResourceRaw + at + 12);
            seed.fields16.push_back(kResourceRaw + at + 14);
            seed.fields.push_back(kResourceRaw + at + 16);
            seed.fields.push_back(kResourceRaw + at + 20);
        }
        for (uint32_t at : layout.dataEntries)
            seed.fields.push_back(kResourceRaw + at), seed.fields.push_back(kResourceRaw + at + 4);
        for (uint32_t at : layout.strings)
            seed.fields16.push_back(kResourceRaw + at);
        seeds.push_back(seed);
        seeds.push_back(Fuzz::MakeSeed("one resource", MakeImage(BuildSection({{N(10), N(1), 0, Text("x", 1)}}).bytes)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        Fuzz::Bytes image = input;
        NMemoryFile file;
        file.Attach(image.data(), static_cast<uint32_t>(image.size()));
        {
            CountingImage head;
            const char *pszResult = head.OpenPEImageFile(&file);
            check.Expect(pszResult == nullptr || !check.Intact(), "seed refused");
            if (pszResult == nullptr) {
                const struct
                {
                    const char *pszType;
                    const char *pszName;
                } kLookups[] = {{"RT_RCDATA", "IDR_ARCHIVE"}, {Id(10), "IDR_ARCHIVE"}, {Id(16), Id(1)},
                                {"日本語", Id(7)}, {Id(24), Id(1)}, {Id(10), Id(1)}};
                for (const auto &lookup : kLookups) {
                    // No input has to hold every pair: the last one is for the second seed, so a
                    // failed lookup just moves on.
                    if (head.OpenResource(lookup.pszType, lookup.pszName, 0) != nullptr)
                        continue;
                    const uint32_t nLength = head.GetLength();
                    // Summed in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in
                    // 32 bits and pass.
                    check.Expect(static_cast<uint64_t>(head.ResourceOffset()) + nLength <= image.size(),
                                 "resource reaches past the image");
                    uint8_t buffer[64];
                    uint32_t nTotal = 0;
                    // Also stops once the total passes nLength, so a Read that never returns 0
                    // cannot hang the run, and the overshoot fails the next check.
                    for (uint32_t nGot; (nGot = head.Read(buffer, sizeof buffer)) != 0 && nTotal <= nLength;)
                        nTotal += nGot;
                    check.Expect(nTotal <= nLength, "read past the resource");
                    check.Expect(head.Seek(-1, NSLFileObject::FromEnd) <= nLength, "seek past the resource");
                    head.CloseResource();
                }
            }
        }
        // Both openings share one file, and the first has moved its position.
        file.Seek(0, NSLFileObject::FromBegin);
        CountingImage whole;
        const char *pszResult = whole.OpenPEImage(&file, false);
        check.Expect(pszResult == nullptr || !check.Intact(), "seed refused whole");
        if (pszResult != nullptr)
            return;
        for (const char *pszType : {static_cast<const char *>(nullptr), "RT_RCDATA"})
            whole.EnumResources(pszType, nullptr, 0);
        check.Expect(!whole.m_bOutside, "resource handed out past the image");
    }
};

Fuzz::Registration<PEImageReader> s_pe;

} // namespace
