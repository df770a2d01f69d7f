// The byte queue with a file face: consuming reads, appending writes, seeks
// that discard from the front, and the object's two faces.
#include "base/system/nstream_file_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Sizes the string from the reported length, then trims it to the count Read returned, so a short
// read shows as a shorter text. The read consumes, so the bytes are gone from the queue
// afterwards.
std::string TakeAll(NStreamFileBuffer &queue)
{
    std::string text(queue.GetLength(), '\0');
    text.resize(queue.Read(text.data(), static_cast<uint32_t>(text.size())));
    return text;
}

TEST(StreamFileBuffer, ReadsConsumeFromTheFrontAndWritesAppend)
{
    NStreamFileBuffer queue;
    EXPECT_EQ(queue.GetOpenFlags(), 6u);
    EXPECT_EQ(queue.Write("abcdef", 6), 6u);
    EXPECT_EQ(queue.GetLength(), 6u);
    char head[4] = {};
    EXPECT_EQ(queue.Read(head, 4), 4u);
    EXPECT_EQ(std::string(head, 4), "abcd");
    EXPECT_EQ(queue.Write("gh", 2), 2u);
    // Four bytes have been read by now, yet the position is 0: the front of the queue is the
    // current position.
    EXPECT_EQ(queue.GetPosition(), 0u);
    char rest[10] = {};
    // The two bytes left over and the two appended come out in one read; asking for 10 yields the
    // 4 that are held.
    EXPECT_EQ(queue.Read(rest, 10), 4u);
    EXPECT_EQ(std::string(rest, 4), "efgh");
    EXPECT_EQ(queue.Read(rest, 10), 0u);
    EXPECT_EQ(queue.SetEndOfFile(), 1u);
}

TEST(StreamFileBuffer, SeekDiscardsFromTheFront)
{
    struct Case
    {
        const char *held;
        int32_t distance;
        int32_t origin;
        const char *kept;
    };
    // From the end, -2 on "abc" drops 3 - 2 = 1 byte and keeps "bc". A target past the end empties
    // the queue, one before the front drops nothing, and so does an origin that is none of the
    // three constants.
    const Case cases[] = {
        {"abc", 5, NSLFileObject::FromCurrent, ""},
        {"abc", -2, NSLFileObject::FromEnd, "bc"},
        {"abc", 1, NSLFileObject::FromBegin, "bc"},
        {"abc", 0, NSLFileObject::FromEnd, ""},
        {"abc", -5, NSLFileObject::FromEnd, "abc"},
        {"abc", -1, NSLFileObject::FromBegin, "abc"},
        {"abc", 1, 7, "abc"},
        {"", 3, NSLFileObject::FromBegin, ""},
    };
    for (const Case &c : cases) {
        NStreamFileBuffer queue;
        queue.Write(c.held, static_cast<uint32_t>(std::strlen(c.held)));
        EXPECT_EQ(queue.Seek(c.distance, c.origin), 0u);
        EXPECT_EQ(TakeAll(queue), c.kept) << c.held << " " << c.distance << " " << c.origin;
    }
}

TEST(StreamFileBuffer, SeekAcrossBlocksKeepsTheTail)
{
    NStreamFileBuffer queue;
    std::string bytes;
    for (int i = 0; i < 20000; ++i)
        bytes += static_cast<char>('a' + i % 26);
    // Several writes make several blocks in the chain.
    for (size_t at = 0; at < bytes.size(); at += 5000)
        queue.Write(bytes.data() + at, 5000);
    // 12345 lies inside the third write (10000 to 14999), so two whole writes and 2345 bytes of
    // the next must go.
    queue.Seek(12345, NSLFileObject::FromCurrent);
    EXPECT_EQ(TakeAll(queue), bytes.substr(12345));
}

TEST(StreamFileBuffer, AnswersAsFileAndAsStream)
{
    NStreamFileBuffer *queue = new NStreamFileBuffer;
    ASSERT_NE(queue, nullptr);
    NSLFileObject *file = queue;
    EXPECT_TRUE(file->IsKindOf(&NStreamFileBuffer::m_RuntimeClass));
    EXPECT_TRUE(file->IsKindOf(&NSLFileObject::m_RuntimeClass));
    EXPECT_TRUE(file->IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_TRUE(file->IsKindOf(&NStreamBuffer::m_RuntimeClass));
    EXPECT_STREQ(file->GetClassName(), "NStreamFileBuffer");
    auto *stream = static_cast<NStreamBuffer *>(file->DynamicCast(&NStreamBuffer::m_RuntimeClass));
    ASSERT_EQ(stream, queue->GetStream());
    // Both sides are compared after conversion to the stream base, which may sit at another
    // address than the whole object.
    EXPECT_EQ(static_cast<void *>(stream), static_cast<void *>(static_cast<NStreamBuffer *>(queue)));
    // The stream face works on the same bytes.
    EXPECT_EQ(stream->Write("xyz", 3), 3u);
    EXPECT_EQ(file->GetLength(), 3u);

    NSLFileObject *copy = file->Duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->IsKindOf(&NStreamFileBuffer::m_RuntimeClass));
    // The duplicate has the same class but starts empty; the three bytes stay with the original.
    EXPECT_EQ(copy->GetLength(), 0u);
    delete copy;
    delete file;
}

} // namespace
