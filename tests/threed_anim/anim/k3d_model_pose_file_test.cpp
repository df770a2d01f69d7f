// The pose binary file: round trips, the layouts of its sections and
// entries, and the damage its reader passes over.
#include "threed/anim/k3d_model_pose.h"

#include "codec/ksys_chunk_file.h"
#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/pose_builder.h"
#include "tests/threed_anim/support/pose_file_bytes.h"
#include "tests/threed_anim/support/pose_dump.h"

#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace chunk_bytes;

namespace {

// Checks the pose binary file from both sides, using a file kept in memory. Whole poses are
// written, read back and compared as dumps, while hand-built chunks reach layouts and damage that
// the round trips do not target. The byte helpers nest into one another: parameter blocks and
// headers go into chunks, chunks into sections, and File puts the file header in front. Writer
// tests then look at the bytes themselves and at writes that run out of room.
const uint32_t kVersion = 0x03001300;

// EXPECT is used because the ASSERT macros need a function that returns void; a failed write is
// reported and whatever bytes exist are still returned.
Bytes WritePose(K3DModelPose &pose)
{
    codec_test::MemoryFileInterface file;
    EXPECT_EQ(pose.WriteBinary(&file), 0);
    return file.m_bytes;
}

int ReadPose(K3DModelPose &pose, const Bytes &bytes)
{
    codec_test::MemoryFileInterface file(bytes);
    return pose.ReadBinary(&file);
}

Bytes F64(double v)
{
    uint64_t bits;
    // Copying the bits keeps the exact value without reading a double through a pointer of another
    // type.
    std::memcpy(&bits, &v, 8);
    Bytes out;
    Put64(out, bits);
    return out;
}
Bytes F32(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    Bytes out;
    Put32(out, bits);
    return out;
}
Bytes U32s(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values)
        Put32(out, v);
    return out;
}

// A parameter block of n bytes: rotation (2, 0, 0, 0), zoom (3, 3, 3),
// offset (4, 4, 4), handle (5, 5, 5), z rotation 6, blend 7, flags 1,
// original matrix all 8, then zeros.
Bytes Block(size_t n)
{
    // Offsets for the sizes used below: rotation 0, zoom 32, offset 56, handle 80, z rotation 104,
    // blend 112, flags 120, matrix 124, a last word at 188, end at 192.
    Bytes b = F64(2) + F64(0) + F64(0) + F64(0);
    for (double v : {3.0, 4.0, 5.0})
        b = b + F64(v) + F64(v) + F64(v);
    b = b + F64(6) + F64(7) + U32s({1});
    for (int i = 0; i < 16; ++i)
        b = b + F32(8);
    b = b + U32s({0});
    // Cuts the block as well as padding it: 112 bytes end right after the z rotation, and 100
    // bytes end in the middle of the handle's third value.
    b.resize(n, 0);
    return b;
}

// The 72 zero bytes stand where the writer puts nine doubles of rotation matrix, so a joint header
// takes 80 bytes. With 0x8000 in the flags the cases put a block size before the parameter block;
// without it the block is a fixed 112 bytes.
Bytes JointHeader(uint32_t nName, uint32_t nFlags)
{
    return U32s({nName, nFlags}) + Bytes(72, 0);
}

Bytes File(const Bytes &body, uint32_t nVersion = kVersion)
{
    return FileHeader(nVersion, "Nolvix4 pose binary file") + body;
}

// One input for the reader, with the result code it must return and a check of the pose
// afterwards. The check also runs when the read is meant to fail, since what is left in the pose
// matters then too.
struct Case
{
    const char *pszName;
    Bytes bytes;
    int nResult;
    std::function<void(K3DModelPose &)> check;
};

TEST(PoseBinaryFile, SeededPosesRoundTrip)
{
    for (uint32_t seed = 1; seed <= 40; ++seed)
    {
        K3DModelPose pose, back;
        pose_test::FillSeededPose(pose, seed);
        // The read is asserted first, because a dump of a pose that failed to load would only bury
        // the cause.
        ASSERT_EQ(ReadPose(back, WritePose(pose)), 0) << seed;
        EXPECT_EQ(pose_test::DumpPose(back), pose_test::DumpPose(pose)) << seed;
    }
}

TEST(PoseBinaryFile, ReaderCases)
{
    // A rotation track of one key with w = 9. Placed after a parameter block, it shows whether the
    // reader stopped at the right byte, as a wrong position would lose the track.
    const Bytes tail = Chunk("anirotqt", U32s({0, 1}) + F64(9) + F64(0) + F64(0) + F64(0));
    const std::vector<Case> cases = {
        {"metainfo only", File(Chunk("metainfo", U32s({7, 1000, 1966080}))), 0,
         [](K3DModelPose &p) {
             EXPECT_EQ(p.m_reserved, 7u);
             EXPECT_EQ(p.m_duration, 1000u);
             EXPECT_EQ(p.m_frameRate, 1966080u);
             EXPECT_EQ(p.GetJointCount(), 0u);
         }},
        {"empty chunk file", File({}), 0, [](K3DModelPose &p) { EXPECT_EQ(p.m_duration, 0u); }},
        {"name index at the string count skipped with its tracks",
         File(Chunk("pose", pose_test::StringsChunk({"a", "b"}) +
                                Chunk("joint", JointHeader(2, 0x8000) + U32s({192}) + Block(192) + tail) +
                                Chunk("joint", JointHeader(1, 0x8000) + U32s({192}) + Block(192)))),
         0,
         [](K3DModelPose &p) {
             // Two strings make 0 and 1 the valid indexes, so the joint with index 2 goes. Its
             // track must go with it and not end up on the next joint, "b".
             ASSERT_EQ(p.GetJointCount(), 1u);
             EXPECT_STREQ(p.GetJointName(0), L"b");
             EXPECT_EQ(p.GetJointAt(0)->m_rotationTrack.GetLength(), 0u);
             EXPECT_EQ(p.GetJointAt(0)->m_rotation.w, 2);
         }},
        {"block of 200 bytes: 192 read, 8 skipped",
         File(Chunk("pose", pose_test::StringsChunk({"a"}) + Chunk("joint", JointHeader(0, 0x8000) + U32s({200}) + Block(192) +
                                                                Bytes(8, 0xFF) + tail))),
         0,
         [](K3DModelPose &p) {
             K3DPoseJoint *j = p.GetJointAt(0);
             ASSERT_NE(j, nullptr);
             // Blend, flags and the last matrix element sit at offsets 112, 120 and 184, so
             // together they show that the known 192 bytes were read in full.
             EXPECT_EQ(j->m_physBlend, 7);
             EXPECT_EQ(j->m_flags, 1u);
             EXPECT_EQ(j->m_originalMatrix.m[3][3], 8);
             ASSERT_EQ(j->m_rotationTrack.GetLength(), 1u);
             // The key is found only if the eight 0xFF bytes were stepped over as part of the
             // stated block size.
             EXPECT_EQ(j->m_rotationTrack[0].w, 9);
         }},
        {"block of 100 bytes over the defaults",
         File(Chunk("pose", pose_test::StringsChunk({"a"}) + Chunk("joint", JointHeader(0, 0x8000) + U32s({100}) + Block(100)))), 0,
         [](K3DModelPose &p) {
             K3DPoseJoint *j = p.GetJointAt(0);
             ASSERT_NE(j, nullptr);
             EXPECT_EQ(j->m_boneHandle.x, 5);
             // Byte 96 ends the handle's y, the last value that fits whole into 100 bytes; z is
             // cut and left unchecked.
             EXPECT_EQ(j->m_boneHandle.y, 5);
             EXPECT_EQ(j->m_zRotation, 0);
             // Values past the end of the block keep the defaults of a new joint: z rotation 0,
             // blend 1 and an identity matrix, not zeros throughout.
             EXPECT_EQ(j->m_physBlend, 1.0);
             EXPECT_EQ(j->m_originalMatrix.m[0][0], 1);
         }},
        {"older joint of 112 bytes",
         File(Chunk("pose", pose_test::StringsChunk({"a"}) + Chunk("joint", JointHeader(0, 1) + Block(112) + tail))), 0,
         [](K3DModelPose &p) {
             K3DPoseJoint *j = p.GetJointAt(0);
             ASSERT_NE(j, nullptr);
             // Comes from bit 0 of the header flags, as the 112-byte block has no flags of its
             // own.
             EXPECT_TRUE(j->m_disabled);
             // The last value in the older block, at bytes 104 to 111; blend, flags and matrix
             // come later and stay at their defaults.
             EXPECT_EQ(j->m_zRotation, 6);
             EXPECT_EQ(j->m_physBlend, 1.0);
             EXPECT_EQ(j->m_flags, 0u);
             EXPECT_EQ(j->m_originalMatrix.m[1][1], 1);
             EXPECT_EQ(j->m_originalMatrix.m[0][1], 0);
             EXPECT_EQ(j->m_rotationTrack.GetLength(), 1u);
         }},
        {"two joints of one name",
         File(Chunk("pose", pose_test::StringsChunk({"a"}) + Chunk("joint", JointHeader(0, 0) + Block(112)) +
                                Chunk("joint", JointHeader(0, 0) + Block(112)))),
         0, [](K3DModelPose &p) { EXPECT_EQ(p.GetJointCount(), 2u); }},
        {"weights before the targets",
         File(Chunk("morphing", pose_test::StringsChunk({"m", "t"}) +
                                    Chunk("target", U32s({0, 1, 0, 0}) + Chunk("animesh", U32s({0, 1}) + F32(1)) +
                                                        Chunk("trgtmesh", U32s({1, 1}))))),
         0,
         [](K3DModelPose &p) {
             K3DPoseMorph *m = p.GetMorph(L"m");
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->m_targets.GetLength(), 1u);
             // Weights are counted as frames times targets, so a weight chunk that comes before
             // the target list has nothing to fill. The targets after it are still read.
             EXPECT_EQ(m->m_weights.GetLength(), 0u);
         }},
        {"version of the library file refused", File(Chunk("metainfo", U32s({1, 2, 3})), 0x03001301), 1,
         [](K3DModelPose &p) { EXPECT_EQ(p.m_duration, 55u); }},
        {"section without strings keeps the earlier sections",
         File(Chunk("metainfo", U32s({1, 2, 3})) + Chunk("pose", pose_test::StringsChunk({"a"}) + Chunk("joint", JointHeader(0, 0) + Block(112))) +
              Chunk("morphing", Bytes()) + Chunk("mesh_sel", pose_test::StringsChunk({"s"}) + Chunk("mesh_swt", U32s({0, 1, 0, 0})))),
         1,
         [](K3DModelPose &p) {
             // A failed read is not rolled back: metainfo and pose came before the broken section
             // and stay, while the selectors after it are not reached.
             EXPECT_EQ(p.m_duration, 2u);
             EXPECT_EQ(p.GetJointCount(), 1u);
             EXPECT_EQ(p.GetMeshSelectorCount(), 0u);
         }},
        // Counts from the file that the sub-chunk cannot hold leave the
        // track or list as it was.
        {"track count beyond the sub-chunk",
         File(Chunk("pose", pose_test::StringsChunk({"a"}) + Chunk("joint", JointHeader(0, 0) + Block(112) +
                                                                Chunk("anirotqt", U32s({0, 1}) + F64(9) + Bytes(24, 0)) +
                                                                Chunk("anirotqt", U32s({0, 0x08000001}) + F64(1))))),
         0,
         [](K3DModelPose &p) {
             // In 32 bits, 0x08000001 keys of 32 bytes wrap to 32. The refused second chunk must
             // leave the key with w = 9 from the first in place.
             K3DPoseJoint *j = p.GetJointAt(0);
             ASSERT_NE(j, nullptr);
             ASSERT_EQ(j->m_rotationTrack.GetLength(), 1u);
             EXPECT_EQ(j->m_rotationTrack[0].w, 9);
         }},
        {"matrix track count whose size wraps 32 bits",
         File(Chunk("pose", pose_test::StringsChunk({"a"}) + Chunk("joint", JointHeader(0, 0) + Block(112) +
                                                                Chunk("animat44", U32s({0, 0x04000001}) + Bytes(64, 0))))),
         0, [](K3DModelPose &p) { EXPECT_EQ(p.GetJointAt(0)->m_matrixTrack.GetLength(), 0u); }},
        {"weight frames beyond the sub-chunk",
         File(Chunk("morphing", pose_test::StringsChunk({"m", "t"}) +
                                    Chunk("target", U32s({0, 1, 0, 0}) + Chunk("trgtmesh", U32s({2, 1, 1})) +
                                                        Chunk("animesh", U32s({0, 0x80000000}) + F32(1) + F32(2))))),
         0, [](K3DModelPose &p) { EXPECT_EQ(p.GetMorph(L"m")->m_weights.GetLength(), 0u); }},
        {"target count beyond the sub-chunk",
         File(Chunk("morphing", pose_test::StringsChunk({"m", "t"}) +
                                    Chunk("target", U32s({0, 1, 0, 0}) + Chunk("trgtmesh", U32s({0x40000001, 1}))))),
         0, [](K3DModelPose &p) { EXPECT_EQ(p.GetMorph(L"m")->m_targets.GetLength(), 0u); }},
        {"sequence beyond the chunk",
         File(Chunk("mesh_sel", pose_test::StringsChunk({"s"}) + Chunk("mesh_swt", U32s({0, 1, 0xFFFFFFFF, 0}) + Bytes(3, 1)))), 0,
         [](K3DModelPose &p) {
             // The entry itself survives; only its list is left empty, because three bytes follow
             // where 0xFFFFFFFF were announced.
             ASSERT_NE(p.GetMeshSelector(L"s"), nullptr);
             EXPECT_EQ(p.GetMeshSelector(L"s")->m_sequence.GetLength(), 0u);
             EXPECT_TRUE(p.GetMeshSelector(L"s")->m_visible);
         }},
        {"material names and sequence beyond the chunk",
         File(Chunk("material", pose_test::StringsChunk({"s", "m"}) + Chunk("mtrl_swt", U32s({0, 0, 0x40000001, 0x40000001, 0, 1})))), 0,
         [](K3DModelPose &p) {
             ASSERT_NE(p.GetMaterialSelector(L"s"), nullptr);
             // Both lists announce 0x40000001 elements. At four bytes each that wraps to 4 in 32
             // bits, so a check on the wrapped size could let the count through.
             EXPECT_EQ(p.GetMaterialSelector(L"s")->m_materialNames.GetLength(), 0u);
             EXPECT_EQ(p.GetMaterialSelector(L"s")->m_sequence.GetLength(), 0u);
         }},
    };
    for (const Case &c : cases)
    {
        K3DModelPose pose;
        // A mark to tell a reset from a refusal: the empty chunk file must bring it to 0, while a
        // refused version must leave the 55 untouched.
        pose.m_duration = 55;
        EXPECT_EQ(ReadPose(pose, c.bytes), c.nResult) << c.pszName;
        // An ASSERT failing in a check leaves only that lambda, so the remaining cases still run.
        c.check(pose);
    }
}

TEST(PoseBinaryFile, WriterLayout)
{
    // An empty pose: five top chunks, four holding an empty string list.
    K3DModelPose empty;
    const Bytes bytes = WritePose(empty);
    ASSERT_EQ(Get32(bytes, 8), kVersion);
    const Bytes section = Chunk("strings ", {});
    const Bytes expected = Chunk("metainfo", U32s({0, 0, 0})) + Chunk("pose    ", section) +
                           Chunk("morphing", section) + Chunk("mesh_sel", section) + Chunk("material", section);
    // The first 64 bytes are the file header. Everything after it is compared, so a chunk added,
    // dropped or moved shows up here.
    EXPECT_EQ(Bytes(bytes.begin() + 64, bytes.end()), expected);

    // The header matrix from an unnormalised quaternion; ten weights of
    // three targets written with F = 3 and read back as nine.
    K3DModelPose pose;
    K3DPoseJoint *pJoint = pose.SetJoint(L"j", new K3DPoseJoint);
    pJoint->m_rotation = K3DQuaternion(2, 1, 0, 0);
    K3DPoseMorph *pMorph = pose.SetMorph(L"m", new K3DPoseMorph);
    for (const wchar_t *t : {L"a", L"b", L"c"})
        pMorph->m_targets.Add(new KSystem::KString(t));
    for (int i = 0; i < 10; ++i)
        pMorph->m_weights.Add(static_cast<float>(i));
    const Bytes written = WritePose(pose);
    const Bytes joint = Chunk("joint   ", {});
    // Only the eight bytes of the chunk name are searched for, since the size that follows differs
    // from that of the empty chunk used as the pattern.
    const auto at = std::search(written.begin(), written.end(), joint.begin(), joint.begin() + 8) - written.begin();
    // With w = 2 and x = 1 the terms are w² + x² = 5, w² - x² = 3 and 2wx = 4. A writer that
    // normalised first would give 1, 0.6 and 0.8.
    const double rows[9] = {5, 0, 0, 0, 3, -4, 0, 4, 3};
    for (int i = 0; i < 9; ++i)
    {
        double v;
        // Skips the chunk's name and size (16 bytes), then the joint's name index and flags (8
        // bytes), to reach the first of nine doubles.
        const uint64_t bits = Get64(written, at + 16 + 8 + 8 * i);
        std::memcpy(&v, &bits, 8);
        EXPECT_EQ(v, rows[i]) << i;
    }
    const Bytes animesh = Chunk("animesh ", {});
    const auto w = std::search(written.begin(), written.end(), animesh.begin(), animesh.begin() + 8) - written.begin();
    // Two leading words and all ten floats: the weight that completes no frame is still written.
    EXPECT_EQ(Get64(written, w + 8), 8u + 40u);
    // Whole frames only, 10 / 3 = 3, so the reader takes 3 * 3 = 9 weights and leaves the tenth.
    EXPECT_EQ(Get32(written, w + 20), 3u);
    K3DModelPose back;
    ASSERT_EQ(ReadPose(back, written), 0);
    EXPECT_EQ(back.GetMorph(L"m")->m_weights.GetLength(), 9u);
}

TEST(PoseBinaryFile, ShortWritesFail)
{
    K3DModelPose pose;
    pose_test::FillSeededPose(pose, 7);
    // Every byte the writer hands over, header patches included.
    codec_test::MemoryFileInterface whole;
    ASSERT_EQ(pose.WriteBinary(&whole), 0);
    // The budget starts at all ones and falls with the bytes written, so the difference is the
    // total. The length of the file would be too small, as patched headers are written twice over
    // the same place.
    const size_t nWhole = static_cast<size_t>(~0ull - whole.m_nBudget);
    // Stops before the header, one byte short of its end, right after it, inside the chunks, and
    // one byte before the very last write is complete.
    for (size_t nBudget : {size_t(0), size_t(63), size_t(64), size_t(100), nWhole / 2, nWhole - 1})
    {
        codec_test::MemoryFileInterface file;
        file.m_nBudget = nBudget;
        EXPECT_EQ(pose.WriteBinary(&file), 1) << nBudget;
    }
    codec_test::MemoryFileInterface file;
    // The exact total must pass; otherwise the failures above could come from a wrong count.
    file.m_nBudget = nWhole;
    EXPECT_EQ(pose.WriteBinary(&file), 0);
}

} // namespace
