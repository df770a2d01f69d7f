// Readers of the pose files: the pose binary file (K3DModelPose::ReadBinary
// over a memory file), the pose XML element (a document, then
// K3DModelPose::ReadXML) and the pose library file
// (K3DModelPoseLibrary::ReadBinary).  Each input ends with 0 or 1, a seed
// unchanged with 0; whatever was read is written again and reads back to
// the same tables (compared regardless of the order of equal names, which
// reading may change; the XML form after its first round, which rounds the
// numbers, and as its structure).
#include "fuzz_text_support.h"

#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/pose_builder.h"
#include "tests/threed_anim/support/pose_dump.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"

#include <string>

using KovaraGL::K3DModelPose;
using KovaraGL::K3DModelPoseLibrary;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;

namespace {

// The result of WriteBinary is not looked at here; a failed write shows when ReadAndRound cannot
// read the bytes back.
template <class T> Fuzz::Bytes Written(T &object)
{
    codec_test::MemoryFileInterface file;
    object.WriteBinary(&file);
    return file.m_bytes;
}

// Each call wraps the bytes in a memory file of its own, so no read position carries over between
// the first read and the read back.
template <class T> int ReadFrom(T &object, const Fuzz::Bytes &bytes)
{
    codec_test::MemoryFileInterface file(bytes);
    return object.ReadBinary(&file);
}

// Reads the input, writes what was read and reads that back: 0 or 1 first
// (0 for a seed), then 0 and the same dump.
template <class T, class Dump> void ReadAndRound(const Fuzz::Bytes &input, Fuzz::Check &check, Dump dump)
{
    // The round runs even when the first read returned 1: whatever a failed read leaves in the
    // object must still be writable, readable with result 0 and equal in its dump. A change to a
    // reader that leaves half-filled tables on failure shows here.
    T object;
    const int nRead = ReadFrom(object, input);
    check.Expect(nRead == 0 || nRead == 1, "result word");
    check.Expect(!check.Intact() || nRead == 0, "a seed does not read");
    T back;
    check.Expect(ReadFrom(back, Written(object)) == 0, "what was read, written, does not read back");
    check.Expect(dump(back) == dump(object), "the tables changed in the round");
}

// Gives one "name=dump" entry per pose, so a renamed pose counts as a change just as altered
// contents do. An index below GetPoseCount must yield a pose, as the pointer is dereferenced
// untested.
std::string DumpLibrary(K3DModelPoseLibrary &library)
{
    std::vector<std::string> entries;
    for (uint32_t i = 0; i < library.GetPoseCount(); ++i)
        entries.push_back(pose_test::Utf8(library.GetPoseNameAt((int)i)) + "=" +
                          pose_test::DumpPose(*library.GetPoseAt((int)i), 17, true));
    return pose_test::Join(entries, true);
}

// Seeds written by the engine: seeded poses, an empty one and one with
// tracks only.
void PoseSeeds(std::vector<Fuzz::Seed> &seeds)
{
    for (uint32_t seed : {3u, 11u, 17u}) {
        K3DModelPose pose;
        pose_test::FillSeededPose(pose, seed);
        seeds.push_back(Fuzz::MakeSeed("seeded pose " + std::to_string(seed), Written(pose)));
    }
    K3DModelPose empty;
    seeds.push_back(Fuzz::MakeSeed("empty pose", Written(empty)));

    // Built by hand as other writers lay it out: the sized blocks of 200
    // and 100 bytes, the older 112-byte block, padding and a second string
    // list.
    using namespace chunk_bytes;
    // Three names in two-byte units, each closed by a zero unit: 3 x 4 = 12 bytes. The second list
    // further down holds "x" with no closing zero unit.
    const Bytes strings = Chunk("strings ", Bytes{'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0});
    Bytes header(80, 0), size200, size100, track;
    Put32(size200, 200);
    Put32(size100, 100);
    // Two words, 0 and 1, then 32 filler bytes, 40 bytes in all; the same track goes into every
    // joint.
    Put32(track, 0), Put32(track, 1);
    track.resize(track.size() + 32, 0x11);
    Bytes joints = strings + Chunk("strings ", Bytes{'x', 0});
    for (uint32_t i = 0; i < 3; ++i) {
        Bytes head = header;
        head[0] = static_cast<uint8_t>(i);
        // Byte 5 is the second byte of the little-endian word at offset 4, so 0x80 sets bit 0x8000
        // there. It goes with the blocks that start with a size word (joints 0 and 1) and is clear
        // for the bare 112-byte block; the two choices must stay in step.
        head[5] = i < 2 ? 0x80 : 0;
        // With the size word in front the blocks take 204 and 104 bytes, while the last is 112
        // bytes with nothing to tell its length.
        const Bytes block = i == 0   ? size200 + Bytes(200, 0x3F)
                            : i == 1 ? size100 + Bytes(100, 0x3F)
                                     : Bytes(112, 0x3F);
        // Inside a joint chunk the order is fixed header, block, then the nested track chunk. A
        // wrong block length therefore makes the track's start be looked for in the wrong place.
        // The 3-byte padding chunk before each joint is one the reader has to step over.
        joints = joints + Chunk("padding ", Bytes(3, 0)) + Chunk("joint   ", head + block + Chunk("anirotqt", track));
    }
    Bytes meta;
    Put32(meta, 1), Put32(meta, 2), Put32(meta, 3);
    seeds.push_back(Fuzz::MakeSeed("other writers' layout", FileHeader(0x03001300, "pose") + Chunk("metainfo", meta) +
                                                                Chunk("pose    ", joints)));
}

class PoseBinaryReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "pose_binary"; }
    uint32_t SeedNumber() const override { return 0x9051; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { PoseSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // The binary form keeps the numbers, so the dump is asked for with 17, where the XML
        // reader, comparing structure, passes 0.
        ReadAndRound<K3DModelPose>(input, check,
                                   [](K3DModelPose &pose) { return pose_test::DumpPose(pose, 17, true); });
    }
};

class PoseXMLReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "pose_xml"; }
    uint32_t SeedNumber() const override { return 0x9052; }
    // Frame counts up to the cap size tracks from a short text.
    size_t AllocationCap() const override { return 768u << 20; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (uint32_t seed : {5u, 13u}) {
            K3DModelPose pose;
            pose_test::FillSeededPose(pose, seed);
            KXMLDocument document;
            // The element must be called "pose", the name Read and RoundTrip look up in the parsed
            // document.
            pose.WriteXML(document.GetOrAddElement(L"pose"));
            KSystem::KString text;
            document.ToString(text);
            KSystem::KArray<char> bytes;
            text.ToMultiByte(bytes);
            seeds.push_back(Fuzz::MakeSeed("seeded pose " + std::to_string(seed),
                                           Fuzz::Bytes(bytes.GetBuffer(), bytes.GetBuffer() + bytes.GetLength())));
        }
        // Some lists are deliberately uneven: two 4 x 4 matrix frames would need 32 numbers but
        // three are given, three blend frames have two, and one sequence has an "x" among its
        // numbers. The morphing is complete, with 2 frames of 2 entries and 4 numbers.
        const std::string text = "<pose><meta duration='100' frame_ratio='1966080'/><joint id='a' disabled='1'>"
                                 "<euler_angles z='30' y='10'/><euler_angles x='5'/><offset>1 2 3</offset><phys_blend/>"
                                 "<original_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</original_matrix>"
                                 "<matrix44_animation frame_count='2'>1 2 3</matrix44_animation>"
                                 "<phy_blend_animation frame_count='3'>0.5 1</phy_blend_animation></joint>"
                                 "<morphing id='m' target='t'><target><entry id='x'/><entry id='y'/></target>"
                                 "<animation frame_count='2'>1 2 3 4</animation></morphing>"
                                 "<mesh_selector id='s' visible='true' sequence='1 0 x 2'/>"
                                 "<material_selector id='q' sequence='0 1'><material_ids><entry id='a'/></material_ids>"
                                 "</material_selector></pose>";
        seeds.push_back(Fuzz::MakeSeed("every child", Fuzz::Bytes(text.begin(), text.end())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        CodecTest::MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        document.ReadDocument(stream, &errors);
        KXMLDocument *pElement = document.GetChild(L"pose");
        K3DModelPose pose;
        // Without a "pose" child the document itself is read as the pose, so damaged input still
        // reaches ReadXML.
        const int nRead = pose.ReadXML(pElement != nullptr ? pElement : &document);
        // Stricter than the binary readers: ReadXML must return 0 for changed inputs too, not only
        // for seeds.
        check.Expect(nRead == 0, "result word");
        // The first round may round numbers when writing them as text, so pose is not compared
        // with once. From then on the form must be stable, so once is compared with twice.
        K3DModelPose once, twice;
        RoundTrip(pose, once, check);
        RoundTrip(once, twice, check);
        check.Expect(pose_test::DumpPose(twice, 0, true) == pose_test::DumpPose(once, 0, true),
                     "the pose changed in the round");
    }

private:
    // Goes from pose to element to text and back through the parser, so both the writer and the
    // text escaping are exercised. The target should be a fresh pose, as nothing here clears it.
    static void RoundTrip(K3DModelPose &from, K3DModelPose &to, Fuzz::Check &check)
    {
        KXMLDocument written;
        check.Expect(from.WriteXML(written.GetOrAddElement(L"pose")) == 0, "a pose read is not written");
        KSystem::KString text;
        check.Expect(written.ToString(text) == 0, "the written pose has no text");
        KXMLDocument reread;
        QuietErrors errors;
        // GetBuffer can be null, so an empty literal stands in and the parser gets a terminated
        // string either way.
        reread.ParseText(text.GetBuffer() != nullptr ? text.GetBuffer() : L"", &errors);
        KXMLDocument *pElement = reread.GetChild(L"pose");
        // No fallback to the document here, unlike in Read: text the engine wrote must have its
        // "pose" element. The null test comes first, so ReadXML is not called without one.
        check.Expect(pElement != nullptr && to.ReadXML(pElement) == 0, "the written pose does not read back");
    }
};

class PoseLibraryReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "pose_library"; }
    uint32_t SeedNumber() const override { return 0x9053; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        K3DModelPoseLibrary library;
        for (uint32_t seed : {2u, 7u}) {
            K3DModelPose *pPose = new K3DModelPose;
            pose_test::FillSeededPose(*pPose, seed);
            // The temporary wide string lives until the end of this statement, which keeps the
            // c_str pointer valid during the call. The pose is handed over by bare pointer and is
            // not deleted here.
            library.SetPose((L"pose" + std::to_wstring(seed)).c_str(), pPose);
        }
        library.SetPose(L"empty", new K3DModelPose);
        seeds.push_back(Fuzz::MakeSeed("three poses", Written(library)));
        // A library with no entries covers the count of 0, where the dump loop does not run at
        // all.
        K3DModelPoseLibrary empty;
        seeds.push_back(Fuzz::MakeSeed("no poses", Written(empty)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        ReadAndRound<K3DModelPoseLibrary>(input, check, DumpLibrary);
    }
};

// Three separate readers, each with its own name and seed number (0x9051 to 0x9053); a new one
// needs both to be distinct.
Fuzz::Registration<PoseBinaryReader> s_poseBinary;
Fuzz::Registration<PoseXMLReader> s_poseXML;
Fuzz::Registration<PoseLibraryReader> s_poseLibrary;

} // namespace
