// The legacy animation object: frames, sequence and description through
// save and load, the reference file added to matching frames (opened only
// by a plain name), the sequence limit and the sequence arithmetic.
#include "legacy/image/ngl_animation.h"

#include "codec/ksys_chunk_records.h"
#include "tests/support/legacy/qdi_animation_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using LegacyQdiFile::Bytes;

namespace {

// The seed tells the painted frames of a test apart. A failed allocation is passed on as null,
// unpainted.
NGL_IMAGE_INFO *MakeFrame(int32_t width, int32_t height, uint32_t bits, uint32_t seed)
{
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(1, width, height, bits, 0);
    if (image != nullptr)
        LegacyQdiFile::Paint(image, seed);
    return image;
}

// Colour bytes of the logical rows (top first), three per pixel.
Bytes Colours(const NGL_IMAGE_INFO *image)
{
    Bytes out;
    // Only the first three bytes of a pixel are copied, so a 24-bit picture and its 32-bit copy
    // compare equal whatever the fourth byte holds. Pictures must have 24 or 32 bits: at 8 bits
    // the step would be 1 and the copy would run past the end of the row.
    const uint32_t step = image->bitsPerPixel / 8;
    for (int32_t y = 0; y < image->height; ++y)
    {
        // The offset is worked out as a signed value because bytesPerLine is negative for
        // bottom-up pictures; row 1 then lies below row 0 in memory.
        const uint8_t *row = image->pixels + static_cast<intptr_t>(y) * image->bytesPerLine;
        for (int32_t x = 0; x < image->width; ++x)
            out.insert(out.end(), row + x * step, row + x * step + 3);
    }
    return out;
}

// The check is an EXPECT because the ASSERT macros return without a value and so cannot stand in a
// function that returns one.
Bytes Save(NGLAnimation &animation)
{
    LegacyQdiFile::WriteFile file;
    EXPECT_EQ(0, animation.SaveAnimation(&file.file, 0, 0, nullptr));
    return file.Contents();
}

// A memory file that serves named siblings and records every name asked.
class SiblingFile : public NMemoryFile
{
public:
    // The bytes are copied into the member first and the copy is attached, so the caller may pass
    // a temporary such as the result of Save. m_bytes must not be resized afterwards, as the file
    // reads from its storage.
    explicit SiblingFile(const Bytes &bytes) : m_bytes(bytes)
    {
        Attach(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
    }
    NSLFileObject *OpenRelativeFile(const wchar_t *pszFileName, uint32_t) override
    {
        // The name is recorded before the check below, so an attempt counts even when there is no
        // sibling to serve.
        asked.push_back(pszFileName);
        if (sibling.empty())
            return nullptr;
        NMemoryFile *pFile = new NMemoryFile;
        pFile->Create(static_cast<uint32_t>(sibling.size()));
        pFile->Write(sibling.data(), static_cast<uint32_t>(sibling.size()));
        // Writing leaves the position at the end; without the seek a reader would start there and
        // find no data.
        pFile->Seek(0, NSLFileObject::FromBegin);
        return pFile;
    }
    Bytes m_bytes;
    // Left empty, each request is answered with null, as if the referenced file did not exist.
    Bytes sibling;
    std::vector<std::wstring> asked;
};

TEST(NGLAnimationTest, SaveAndLoadKeepFramesSequenceAndDescription)
{
    for (uint32_t bits : {24u, 32u})
    {
        NGLAnimation animation;
        for (uint32_t f = 0; f < 3; ++f)
            animation.AddFrame(MakeFrame(20, 12, bits, f + 1));
        // The entries fold into runs of equal frame numbers: 0 twice, 2 once, 0 three times. Frame
        // 1 is left out, yet has to survive the round trip.
        for (uint32_t n : {0u, 0u, 2u, 0u, 0u, 0u})
            animation.m_sequence.Add(n);
        animation.m_nTotalTime = 600;
        animation.m_ptHotSpot = {12, 34};
        animation.m_nResolution = 7250;
        animation.m_strReferenceFile = L"ref.qdi";
        ASSERT_EQ(0, animation.ResetPosition());
        const Bytes bytes = Save(animation);

        const std::vector<LegacyQdiFile::Chunk> chunks = LegacyQdiFile::ListChunks(bytes);
        const LegacyQdiFile::Chunk *sequence = LegacyQdiFile::FindChunk(chunks, "Header  /Sequence");
        ASSERT_NE(nullptr, sequence);
        ASSERT_EQ(24u, sequence->length);
        // Each run is stored as a frame number and a repeat count: (0,2), (2,1), (0,3). Three
        // pairs of 32-bit words make the 24 bytes checked above.
        const uint32_t pairs[6] = {0, 2, 2, 1, 0, 3};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(pairs[i], LegacyQdiFile::Word(sequence->body, 4 * i)) << i;

        NGLAnimation loaded;
        // No sibling is set, so the reference cannot be opened; the load still has to return 0
        // with the frames unchanged.
        SiblingFile file(bytes);
        ASSERT_EQ(0, loaded.LoadImage(&file, nullptr, 0));
        ASSERT_EQ(3u, loaded.GetFrameCount());
        for (uint32_t f = 0; f < 3; ++f)
        {
            ASSERT_NE(nullptr, loaded.GetFrame(f));
            EXPECT_LT(loaded.GetFrame(f)->bytesPerLine, 0); // bottom-up in memory
            EXPECT_TRUE(Colours(loaded.GetFrame(f)) == Colours(animation.GetFrame(f))) << bits << " " << f;
        }
        EXPECT_EQ((std::vector<uint32_t>{0, 0, 2, 0, 0, 0}),
                  (std::vector<uint32_t>{loaded.GetSequenceFrame(0), loaded.GetSequenceFrame(1),
                                         loaded.GetSequenceFrame(2), loaded.GetSequenceFrame(3),
                                         loaded.GetSequenceFrame(4), loaded.GetSequenceFrame(5)}));
        EXPECT_EQ(6u, loaded.GetSequenceLength());
        EXPECT_EQ(600u, loaded.m_nTotalTime);
        EXPECT_EQ(12, loaded.m_ptHotSpot.x);
        EXPECT_EQ(34, loaded.m_ptHotSpot.y);
        EXPECT_EQ(7250, loaded.m_nResolution);
        EXPECT_EQ(loaded.GetFrame(0), loaded.GetImageInfo());
        // The list holds one entry, so the reference is asked for once in the whole load, not once
        // per frame.
        EXPECT_EQ((std::vector<std::wstring>{L"ref.qdi"}), file.asked);
    }
}

TEST(NGLAnimationTest, AReferenceImageIsAddedToMatchingFramesOnly)
{
    NGLAnimation animation;
    animation.AddFrame(MakeFrame(8, 6, 32, 1));
    animation.m_strReferenceFile = L"a.qdi";
    ASSERT_EQ(0, animation.ResetPosition());
    const Bytes bytes = Save(animation);
    const Bytes frame = Colours(animation.GetFrame(0));

    // (24-bit files load as 32-bit images, so a palette picture has the
    // other depth.)
    struct Case
    {
        // The height is 6 in all cases, equal to the frame's; only the 9 makes the size differ.
        int32_t width;
        uint32_t format, bits;
        bool added;
    } cases[] = {{8, 1, 32, true}, {8, 1, 24, true}, {9, 1, 32, false}, {8, 0x01000001, 8, false}};
    for (const Case &c : cases)
    {
        NGLImage reference;
        ASSERT_NE(nullptr, reference.CreateImage(c.format, c.width, 6, c.bits, 0));
        LegacyQdiFile::Paint(reference.GetImageInfo(), 9);
        LegacyQdiFile::WriteFile refFile;
        ASSERT_EQ(0, reference.SaveImage(&refFile.file));
        // The reference is loaded back before its colours are taken, so the expected sum uses the
        // pixels as the loader delivers them.
        NGLImage referenceLoaded;
        LegacyQdiFile::ReadFile refRead(refFile.Contents());
        ASSERT_EQ(0, referenceLoaded.LoadImage(&refRead.file, nullptr, 0));
        // Colours cannot read the 8-bit palette picture, and the refused cases need no reference
        // colours.
        const Bytes refColours = c.added ? Colours(referenceLoaded.GetImageInfo()) : Bytes();

        SiblingFile file(bytes);
        file.sibling = refFile.Contents();
        NGLAnimation loaded;
        ASSERT_EQ(0, loaded.LoadImage(&file, nullptr, 0));
        const Bytes shown = Colours(loaded.GetFrame(0));
        Bytes expected = frame;
        if (c.added)
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] = static_cast<uint8_t>(expected[i] + refColours[i]);
        EXPECT_TRUE(shown == expected) << c.width << " " << c.bits;
    }
}

TEST(NGLAnimationTest, OnlyAPlainReferenceNameIsOpened)
{
    const struct
    {
        // Names with a parent step, a drive or a slash of either kind must not be asked for at
        // all, while the load itself still returns 0.
        const wchar_t *name;
        bool opened;
    } cases[] = {{L"..\\a.qdi", false}, {L"C:\\a.qdi", false}, {L"sub/a.qdi", false}, {L"..", false}, {L"a.qdi", true}};
    for (const auto &c : cases)
    {
        NGLAnimation animation;
        animation.AddFrame(MakeFrame(8, 6, 32, 1));
        animation.m_strReferenceFile = c.name;
        ASSERT_EQ(0, animation.ResetPosition());
        SiblingFile file(Save(animation));
        NGLAnimation loaded;
        ASSERT_EQ(0, loaded.LoadImage(&file, nullptr, 0));
        EXPECT_EQ(c.opened ? 1u : 0u, file.asked.size()) << std::wstring(c.name).size();
    }
}

TEST(NGLAnimationTest, SequenceFromTheFileIsBounded)
{
    NGLAnimation animation;
    for (uint32_t f = 0; f < 5; ++f)
        animation.AddFrame(MakeFrame(8, 4, 32, f));
    // The 9 lies past the five frames on purpose; saving keeps it, and the check on the loaded
    // animation shows how it reads back.
    for (uint32_t n : {0u, 1u, 1u, 9u})
        animation.m_sequence.Add(n);
    ASSERT_EQ(0, animation.ResetPosition());
    Bytes bytes = Save(animation);
    // Pairs (0,1) (1,2) (9,1): an index past the frames reads as 0; a
    // repeat count of 2^32 - 1 stops at the limit.
    {
        SiblingFile file(bytes);
        NGLAnimation loaded;
        ASSERT_EQ(0, loaded.LoadImage(&file, nullptr, 0));
        // Three pairs, five frames: every frame is loaded.
        EXPECT_EQ(5u, loaded.GetFrameCount());
        ASSERT_EQ(4u, loaded.GetSequenceLength());
        EXPECT_EQ(0u, loaded.GetSequenceFrame(3));
    }
    const std::vector<size_t> bodies = LegacyQdiAnimation::FindBodies(bytes, "Sequence");
    ASSERT_EQ(1u, bodies.size());
    // The body opens with the pair (0,1), so offset 4 is the repeat count of the first run.
    KSystem::ChunkBytes::Store32(bytes.data() + bodies[0] + 4, 0xFFFFFFFFu);
    // SiblingFile copies the bytes, so it has to be built after the patch.
    SiblingFile file(bytes);
    NGLAnimation loaded;
    ASSERT_EQ(0, loaded.LoadImage(&file, nullptr, 0));
    // The conversion hands the macro a temporary, as its arguments are otherwise bound by
    // reference to the constant itself.
    EXPECT_EQ(uint32_t(NGLAnimation::kMaxSequenceLength), loaded.GetSequenceLength());
}

TEST(NGLAnimationTest, SequenceArithmetic)
{
    NGLAnimation animation;
    // An animation without frames or sequence answers 0 to the queries, whatever the index or
    // time, and refuses ResetPosition with 1.
    EXPECT_EQ(0u, animation.GetSequenceFrame(3));
    EXPECT_EQ(0u, animation.TimeFromSequenceIndex(3));
    EXPECT_EQ(0u, animation.SequenceIndexFromTime(3));
    EXPECT_EQ(1, animation.ResetPosition());
    for (uint32_t n : {4u, 3u, 2u, 1u, 0u})
        animation.m_sequence.Add(n);
    // The index wraps round the five entries: 7 % 5 = 2, and entry 2 holds 2. Stopping at the last
    // entry would give 0.
    EXPECT_EQ(2u, animation.GetSequenceFrame(7));
    // Each of the five entries lasts 600000000, so the last instant falls in entry 4, which starts
    // at 2400000000. The product 4 * 3000000000 does not fit in 32 bits, so 32-bit arithmetic
    // would fail here.
    animation.m_nTotalTime = 3000000000u;
    EXPECT_EQ(0u, animation.SequenceIndexFromTime(0));
    EXPECT_EQ(4u, animation.SequenceIndexFromTime(2999999999u));
    EXPECT_EQ(2400000000u, animation.TimeFromSequenceIndex(4));
    EXPECT_EQ(0u, animation.TimeFromSequenceIndex(0));

    // A file without a sequence shows its frames in order.
    NGLAnimation plain;
    for (uint32_t f = 0; f < 5; ++f)
        plain.AddFrame(MakeFrame(8, 4, 32, f));
    ASSERT_EQ(0, plain.ResetPosition());
    Bytes bytes = Save(plain);
    const std::vector<size_t> bodies = LegacyQdiAnimation::FindBodies(bytes, "Sequence");
    ASSERT_EQ(1u, bodies.size());
    // Saving writes a sequence even for plain frames, so the chunk is hidden by renaming it. Its
    // eight-byte name starts 16 bytes before the body, and a new name of the same length leaves
    // the other offsets valid.
    std::memcpy(bytes.data() + bodies[0] - 16, "Sequencx", 8);
    SiblingFile file(bytes);
    NGLAnimation loaded;
    ASSERT_EQ(0, loaded.LoadImage(&file, nullptr, 0));
    ASSERT_EQ(5u, loaded.GetSequenceLength());
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(i, loaded.GetSequenceFrame(i));
}

TEST(NGLAnimationTest, FramesAndFormats)
{
    NGLAnimation animation;
    EXPECT_EQ(1, animation.SaveAnimation(nullptr, 0, 0, nullptr));
    // Creating an image on the empty animation yields one frame and a sequence of one entry.
    ASSERT_NE(nullptr, animation.CreateImage(1, 8, 4, 32, 0));
    EXPECT_EQ(1u, animation.GetFrameCount());
    EXPECT_EQ(1u, animation.GetSequenceLength());
    NGL_IMAGE_INFO *second = MakeFrame(8, 4, 32, 2);
    animation.InsertFrame(7, second); // past the end: appended
    EXPECT_EQ(second, animation.GetFrame(1));
    // A negative position inserts at the front, so the 24-bit frame becomes frame 0 and the two
    // 32-bit frames move to 1 and 2.
    animation.InsertFrame(-3, MakeFrame(8, 4, 24, 3));
    EXPECT_EQ(3u, animation.GetFrameCount());
    EXPECT_EQ(24u, animation.GetFrame(0)->bitsPerPixel);
    EXPECT_EQ(nullptr, animation.GetFrame(3));
    // Removing past the end changes nothing.
    animation.RemoveFrame(9);
    EXPECT_EQ(3u, animation.GetFrameCount());

    // The colours are kept to show that marking alpha adds a bit to the format word and leaves the
    // pixels alone.
    const Bytes before = Colours(animation.GetFrame(1));
    animation.NormalizeFormat(NGLAnimation::kNormalizeMarkAlpha, 0);
    EXPECT_EQ(0x04000001u, animation.GetFrame(1)->format);
    EXPECT_EQ(1u, animation.GetFrame(0)->format); // 24-bit frames keep theirs
    EXPECT_TRUE(before == Colours(animation.GetFrame(1)));
    animation.NormalizeFormat(0, 32);
    EXPECT_EQ(32u, animation.GetFrame(0)->bitsPerPixel);
    animation.DeleteImage();
    EXPECT_EQ(0u, animation.GetFrameCount());
    EXPECT_EQ(nullptr, animation.GetImageInfo());
}

} // namespace
