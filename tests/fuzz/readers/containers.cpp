// Readers of the chunk files of both generations and of the QDI header.
#include "fuzz_harness.h"
#include "byte_file.h"

#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"

#include "base/system/nsl_file_object.h"
#include "codec/ksys_chunk_file.h"
#include "codec/nmc_file.h"
#include "codec/qdi_file.h"

using namespace chunk_bytes;

namespace {

using Fuzz::ByteFile;

// Header holds a container of its own, so the deepest leaves lie three chunks down, and Stream
// holds two chunks of the same name but different sizes, 40 and 3 bytes.
Bytes NestedContainer()
{
    return FileHeader() +
           Chunk("Header  ", Chunk("FileHdr ", Bytes(20, 1)) + Chunk("x", Text("abc")) +
                                 Chunk("nested", Chunk("inner", Text("deep")) + Chunk("inner2", Bytes(9, 2)))) +
           Chunk("Stream  ", Chunk("ImageFrm", Bytes(40, 7)) + Chunk("ImageFrm", Bytes(3, 8)));
}

void ChunkSeeds(std::vector<Fuzz::Seed> &seeds)
{
    seeds.push_back(Fuzz::MakeSeed("nested", NestedContainer()));
    seeds.push_back(Fuzz::MakeSeed("flat", FileHeader(0x03000100, "flat") + Chunk("a", Text("1")) + Chunk("b", Bytes(100, 0)) +
                                               Chunk("c", Bytes())));
    seeds.push_back(Fuzz::MakeSeed("header only", FileHeader()));
    // Runs over the whole vector, so seeds a caller had already put there would get the same
    // boundary and field.
    for (Fuzz::Seed &seed : seeds) {
        // Chunk headers: every chunk's 64-bit length sits 8 bytes in; the
        // found-field scan picks them, and the file header's end is a boundary.
        seed.boundaries.push_back(64);
        seed.fields.push_back(8);
    }
}

// A template so that one walk serves both chunk classes, which need only offer the same Descend,
// Read, Seek and Ascend. It does not tell leaves from containers: a leaf's payload is searched for
// chunks too, so plain data also gets tried as chunk headers.
template <class File> void Walk(File &file, int nDepth, uint32_t &nChunks)
{
    // The count is passed by reference through the recursion, so 100000 caps the chunks of the
    // whole walk and not of one level.
    while (file.Descend(nullptr) == 0 && nChunks < 100000) {
        ++nChunks;
        uint8_t buffer[64];
        while (file.Read(buffer, sizeof(buffer)) != 0) {
        }
        // Depth starts at 0 and the call at 6 goes no deeper, so chunks are opened on at most
        // seven levels and the stack stays bounded however far the input nests them.
        if (nDepth < 6) {
            // The read loop left the position at the end of the chunk; without going back, the
            // nested walk would find no children.
            file.Seek(0, 0);
            Walk(file, nDepth + 1, nChunks);
        }
        // Pairs with the Descend in the loop condition, so that the next one looks for a sibling
        // and not for a child.
        file.Ascend();
    }
}

class ChunkFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "chunk_file"; }
    uint32_t SeedNumber() const override { return 0xC4C0; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { ChunkSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        codec_test::MemoryFileInterface file(input);
        KSystem::KChunkFile chunks;
        const int nResult = chunks.Open(&file, false, 0, nullptr);
        // Only a file too short for the file header is refused at the door.
        check.Expect(input.size() >= 64 || nResult == 1, "a short file opened");
        // A damaged input may be refused, which ends the run quietly; only an unchanged seed has
        // to open.
        if (nResult != 0) {
            check.Expect(!check.Intact(), "seed refused");
            return;
        }
        uint32_t nChunks = 0;
        Walk(chunks, 0, nChunks);
        check.Expect(chunks.Close() == 0, "close");
    }
};

// Takes the same seeds and the same walk as the reader above, so both chunk classes meet the same
// layouts.
class NMCFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "nmc_file"; }
    uint32_t SeedNumber() const override { return 0x4E4D; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { ChunkSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        ByteFile file(input);
        NMCFile mc;
        if (mc.Open(&file, nullptr) != NSL_RESULT_SUCCESS) {
            check.Expect(!check.Intact(), "seed refused");
            return;
        }
        uint32_t nChunks = 0;
        Walk(mc, 0, nChunks);
        check.Expect(mc.Close() == NSL_RESULT_SUCCESS, "close");
    }
};

Bytes FileHdr(uint32_t nVersion)
{
    Bytes body;
    Put32(body, nVersion);
    // Pads the body to 20 bytes, the size of the FileHdr chunk in the nested seed as well.
    body.resize(20, 0xAB);
    return Chunk("FileHdr ", body);
}

// Writes the low byte of each unit first, so U+8457 becomes 57 84. No terminator is added, and the
// text ends where its chunk ends.
Bytes Utf16(const std::u16string &text)
{
    Bytes bytes;
    for (char16_t ch : text) {
        bytes.push_back(static_cast<uint8_t>(ch));
        bytes.push_back(static_cast<uint8_t>(ch >> 8));
    }
    return bytes;
}

class QDIHeaderReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qdi_header"; }
    uint32_t SeedNumber() const override { return 0x0D1; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        Bytes sequence;
        // Gives four records of two 32-bit values, (0, 100) to (3, 103), which is 8 bytes a record
        // as the check in Read counts them.
        for (uint32_t i = 0; i < 4; ++i) {
            Put32(sequence, i);
            Put32(sequence, 100 + i);
        }
        seeds.push_back(Fuzz::MakeSeed(
            "image", FileHeader(0x03000100) +
                         Chunk("Header  ", FileHdr(0x00020100) + Chunk("ImageInf", Bytes(68, 1)) + Chunk("Sequence", sequence) +
                                               Chunk("descript", Utf16(u"#title\r\nA\r\n##B\r\n")) +
                                               Chunk("notice  ", Utf16(u"\xFEFF\u8457\u4F5C"))) +
                         Chunk("Stream  ", Chunk("Palette ", Bytes(1024, 4)) + Chunk("ImageFrm", Bytes(32, 5)))));
        seeds.push_back(Fuzz::MakeSeed("sound", FileHeader(0x03000100) +
                                                    Chunk("Header  ", FileHdr(0x00020100) + Chunk("SoundInf", Bytes(40, 3))) +
                                                    Chunk("Stream  ", Chunk("ImageFrm", Text("frame")))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // The file and the QDI object are made anew for each depth, so no position or state
        // carries over, and a refusal at one depth still lets the others run.
        for (int nDepth = 1; nDepth <= 3; ++nDepth) {
            ByteFile file(input);
            QDIFile qdi;
            const NSLResult result = qdi.Open(&file, nDepth);
            if (result != NSL_RESULT_SUCCESS) {
                check.Expect(!check.Intact(), "seed refused");
                continue;
            }
            uint32_t nCount = 0;
            qdi.SequenceRecords(&nCount);
            // Widened before multiplying: in 32 bits a count of 536870912 times 8 would wrap to 0
            // and pass.
            check.Expect(static_cast<uint64_t>(nCount) * 8 <= input.size(), "more sequence records than bytes");
            qdi.GetNoticeText().GetLength();
            qdi.Close();
        }
    }
};

Fuzz::Registration<ChunkFileReader> s_chunk;
Fuzz::Registration<NMCFileReader> s_nmc;
Fuzz::Registration<QDIHeaderReader> s_qdi;

} // namespace
