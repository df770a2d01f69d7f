// Readers of the sprite filters: tone-table files
// (KovaraGL::KGLSpriteFilterTone::ReadToneFile) and the saved bodies of the
// tone, shading-off and mesh-warp filters (their LoadObject).
// A tone file of any bytes reads with 0 or 1, and a refused one changes
// nothing.  A body of any bytes ends with 0 or 1 without reserving memory
// ahead of the data; a body read with 0 is written again and reads back to
// the same bytes, and a mesh warp read has arrays of its grid's size.
#include "fuzz_harness.h"
#include "object_bodies.h"

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_mesh_warp.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_shading_off.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_tone.h"

#include <cstring>
#include <memory>

using namespace KovaraGL;

namespace {

using Fuzz::InputStream;

using Fuzz::BytesOf;

// Feeds arbitrary bytes to the filters' parsers and compares state before and after. For tone
// files, Tables takes a snapshot of a filter on both sides of the read. For saved bodies, the
// first input byte selects the class through NewFilter, and the rest goes to LoadObject; Seed
// writes the same prefix, so seeds and mutants share one layout. An accepted body is saved, loaded
// into a second object of the same kind and saved again.
Fuzz::Bytes Tables(const KGLSpriteFilterTone &filter)
{
    // Four 256-byte tables at offsets 0, 256, 512 and 768, then the flags at 1024: 1028 bytes that
    // one comparison covers.
    Fuzz::Bytes bytes(4 * 256 + 4);
    const uint32_t flags = filter.GetToneTables(&bytes[0], &bytes[256], &bytes[512], &bytes[768]);
    std::memcpy(&bytes[1024], &flags, 4);
    return bytes;
}

class ToneFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "tone-table files"; }
    uint32_t SeedNumber() const override { return 0x70FE; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KSystem::KSmartBuffer buffer;
        KSystem::KChunkFile file;
        KSystem::KChunkFile::FILE_HEADER header;
        KSystem::KChunkFile::MakeFileHeader(&header, 1, "tone");
        file.Open(&buffer, false, KSystem::KFileDomainInterface::domainWrite, &header);
        uint8_t table[256];
        // An inverted ramp, so entry 0 holds 255 and entry 255 holds 0.
        for (int i = 0; i < 256; ++i)
            table[i] = (uint8_t)(255 - i);
        for (const char *pszId : {"red", "green", "skip", "blue", "alpha"}) {
            file.Descend(pszId);
            // The "skip" chunk holds 3 bytes instead of 256 and lies between "green" and "blue",
            // so reaching the later tables means getting past a chunk of another size.
            file.Write(table, std::strcmp(pszId, "skip") == 0 ? 3 : 256);
            file.Ascend();
        }
        const uint8_t flags[4] = {8, 0, 0, 0};
        file.Descend("info");
        file.Write(flags, 4);
        file.Ascend();
        // The file is closed before its bytes are taken from the buffer.
        file.Close();
        seeds.push_back(Fuzz::MakeSeed("every chunk", BytesOf(buffer)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KGLSpriteFilterTone filter;
        // Gives the filter known tables first, so that a file refused halfway, after some of its
        // chunks were already applied, shows up as a difference.
        filter.MakeToneTables(9, 9, 9, 9, toneAdditional, 2);
        const Fuzz::Bytes before = Tables(filter);
        InputStream stream(input);
        const int nRead = filter.ReadToneFile(&stream);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        if (nRead != 0)
            check.Expect(Tables(filter) == before, "a refused file changed the tables");
    }
};

Fuzz::Registration<ToneFileReader> s_toneFiles;

// The first input byte picks the body by its remainder of 3: 0 a tone
// filter, 1 a shading-off filter, 2 a mesh warp.
KGLObject *NewFilter(uint8_t nKind)
{
    // The remainder maps every byte value to a class, so a mutated selector still yields an
    // object: 4 gives a shading-off filter and 255 a tone filter. The caller owns the result.
    switch (nKind % 3) {
    case 1:
        return new KGLSpriteFilterShadingOff;
    case 2:
        return new KGLSpriteFilterMeshWarp;
    default:
        return new KGLSpriteFilterTone;
    }
}

// Saves the filter's body behind its selector byte. nKind has to match the class of the filter, or
// Read would load the body into an object of another class.
Fuzz::Bytes Seed(uint8_t nKind, KGLObject &filter)
{
    int nResult = 0;
    Fuzz::Bytes bytes = {nKind};
    const Fuzz::Bytes body = Fuzz::SavedBody(filter, nResult);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

class FilterBodyReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "sprite filter bodies"; }
    uint32_t SeedNumber() const override { return 0x5F17; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteFilterTone tone;
        tone.MakeToneTables(20, -20, 40, 0, toneBrightness, 6);
        tone.SetFilterParameters(100, 5);
        KGLSpriteFilterShadingOff shading;
        shading.SetTransition(true, 0x80FF0000);
        KGLSpriteFilterMeshWarp warp;
        warp.SetDivision(2, 2);
        warp.SetSize(40, 30);
        // A 2 by 2 division has 3 by 3 points, listed row by row. SetSourceCoordinates is given no
        // count, so the array must fit the division set above.
        const KGLSpriteFilterMeshWarp::Point source[9] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1},
                                                          {2, 1}, {0, 2}, {1, 2}, {2, 2}};
        warp.SetSourceCoordinates(source);
        warp.AddEffector(new KGLSpriteFilterMeshWarp::Effector);
        seeds.push_back(Fuzz::MakeSeed("tone filter", Seed(0, tone)));
        seeds.push_back(Fuzz::MakeSeed("shading-off filter", Seed(1, shading)));
        seeds.push_back(Fuzz::MakeSeed("mesh warp with an effector", Seed(2, warp)));
        // Copies of the complete seeds, selector included, let Read recognise an unchanged one.
        for (const Fuzz::Seed &seed : seeds)
            m_seeds.push_back(seed.bytes);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Without a first byte there is no selector, and begin() + 1 would pass the end.
        if (input.empty())
            return;
        const Fuzz::Bytes body(input.begin() + 1, input.end());
        std::unique_ptr<KGLObject> pObject(NewFilter(input[0]));
        InputStream stream(body);
        const int nRead = pObject->LoadObject(&stream);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        // Only an unmutated run demands success, and only for input equal to a stored seed;
        // otherwise a refusal is a valid outcome.
        if (check.Intact())
            for (const Fuzz::Bytes &seed : m_seeds)
                if (input == seed)
                    check.Expect(nRead == 0, "a seed body did not read");
        if (nRead != 0)
            return;
        // The cast gives null for the other two classes, which skip the grid check.
        if (auto *pWarp = KSystem::TypedCast<KGLSpriteFilterMeshWarp>(pObject.get())) {
            int32_t cols = 0, rows = 0;
            pWarp->GetDivision(&cols, &rows);
            // Points lie on cell corners, hence one more than the division each way: 2 by 2 cells
            // need 9.
            check.Expect(pWarp->GetPointCount() == (uint32_t)(cols + 1) * (uint32_t)(rows + 1),
                         "the arrays do not match the grid");
            // The frame step indexes both arrays by the grid.
            pWarp->UpdateFrame(nullptr, 16);
        }
        int nSaved = 0;
        // For a mesh warp this saves the state after the frame step. The round compares this
        // output with the second save, not with the input, so input bytes that the filter does not
        // reproduce are no failure.
        const Fuzz::Bytes written = Fuzz::SavedBody(*pObject, nSaved);
        check.Expect(nSaved == 0, "a body read is not written");
        // The same selector byte gives the second object the same class as the first.
        std::unique_ptr<KGLObject> pBack(NewFilter(input[0]));
        InputStream again(written);
        check.Expect(pBack->LoadObject(&again) == 0, "the written body does not read back");
        int nRewritten = 0;
        check.Expect(Fuzz::SavedBody(*pBack, nRewritten) == written, "the body changed in the round");
    }

private:
    // Filled by MakeSeeds; while it is empty, the seed check in Read does nothing.
    std::vector<Fuzz::Bytes> m_seeds;
};

Fuzz::Registration<FilterBodyReader> s_filterBodies;

} // namespace
