// The chunk-file editor: chunks descended into are replaced, chunks entered
// without writing keep their contents, chunks passed over (also after the
// last one entered) are copied in order, and short writes fail the copy.
#include "codec/ksys_chunk_file_editor.h"

#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"

#include <gtest/gtest.h>

using namespace chunk_bytes;
using codec_test::MemoryFileInterface;
using KSystem::KChunkFileEditor;

namespace {

// Sizes follow from a 64-byte file header and 16 bytes of header per chunk: A and C take 19 bytes
// each, and B takes 50 because its body holds two 17-byte children.
const Bytes kSource = FileHeader(7, "edited") + Chunk("A", Text("aaa")) +
                      Chunk("B", Chunk("B1", Text("x")) + Chunk("B2", Text("y"))) + Chunk("C", Text("ccc"));

struct Edit
{
    const char *name;
    // A captureless lambda converts to this plain function pointer. A failed ASSERT inside it
    // returns from the lambda alone, so the loop still closes the editor and compares the bytes.
    void (*steps)(KChunkFileEditor &editor);
    Bytes expected;
};

TEST(ChunkFileEditorTest, ReplacesWhatIsEnteredAndCopiesTheRest)
{
    const Edit kEdits[] = {
        {"untouched", [](KChunkFileEditor &) {}, kSource},
        {"replace B2",
         [](KChunkFileEditor &editor) {
             ASSERT_EQ(0, editor.Descend("B"));
             ASSERT_EQ(0, editor.Descend("B2"));
             char text[4] = {};
             // Reading inside an entered chunk yields the source's contents: four bytes are asked
             // for, the one-byte body gives one, and the zeroed buffer ends the string.
             EXPECT_EQ(1u, editor.Read(text, sizeof(text)));
             EXPECT_STREQ("y", text);
             // The new body is a byte longer than the old, so B2's length must become 2 and B's
             // must grow from 34 to 35.
             EXPECT_EQ(2u, editor.Write("Y!", 2));
             ASSERT_EQ(0, editor.Ascend());
             ASSERT_EQ(0, editor.Ascend());
         },
         FileHeader(7, "edited") + Chunk("A", Text("aaa")) +
             Chunk("B", Chunk("B1", Text("x")) + Chunk("B2", Text("Y!"))) + Chunk("C", Text("ccc"))},
        {"enter B without writing",
         [](KChunkFileEditor &editor) {
             ASSERT_EQ(0, editor.Descend("B"));
             ASSERT_EQ(0, editor.Ascend());
         },
         kSource},
        {"rewrite B",
         [](KChunkFileEditor &editor) {
             // B is left open on purpose: Close has to complete its length, drop the old B1 and
             // B2, and still copy C behind it.
             ASSERT_EQ(0, editor.Descend("B"));
             EXPECT_EQ(3u, editor.Write("new", 3));
         },
         FileHeader(7, "edited") + Chunk("A", Text("aaa")) + Chunk("B", Text("new")) + Chunk("C", Text("ccc"))},
        {"missing chunk",
         [](KChunkFileEditor &editor) { EXPECT_EQ(1, editor.Descend("Z")); },
         kSource},
    };
    for (const Edit &edit : kEdits) {
        MemoryFileInterface source(kSource);
        MemoryFileInterface destination;
        {
            KChunkFileEditor editor;
            ASSERT_EQ(0, editor.Open(&destination, false, &source, false)) << edit.name;
            edit.steps(editor);
            EXPECT_EQ(0, editor.Close()) << edit.name;
        }
        EXPECT_EQ(edit.expected, destination.m_bytes) << edit.name;
    }
}

TEST(ChunkFileEditorTest, FailuresAreReported)
{
    {
        // The text is 67 bytes, longer than a 64-byte header, so the refusal comes from its
        // contents and not from its size. Nothing may reach the destination.
        MemoryFileInterface source(Text("not a chunk file at all, though long enough to hold a header......."));
        MemoryFileInterface destination;
        KChunkFileEditor editor;
        EXPECT_EQ(1, editor.Open(&destination, false, &source, false));
        EXPECT_TRUE(destination.m_bytes.empty());
    }
    // Both budgets cover the file header, so Open succeeds. The first runs out 10 bytes into A's
    // header, the second after A, 10 bytes into B's. Descending to C has to copy both, so it
    // fails, and Close must report the failure again.
    for (uint64_t budget : {uint64_t(64 + 10), uint64_t(64 + 16 + 3 + 10)}) {
        MemoryFileInterface source(kSource);
        MemoryFileInterface destination;
        destination.m_nBudget = budget;
        KChunkFileEditor editor;
        ASSERT_EQ(0, editor.Open(&destination, false, &source, false));
        EXPECT_EQ(1, editor.Descend("C")) << budget;
        EXPECT_EQ(1, editor.Close()) << budget;
    }
}

} // namespace
