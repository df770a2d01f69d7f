// Smart buffer: blocks made on demand by sparse writes, zeros for missing
// blocks, the length against the blocks' space, block sharing after
// Duplicate, whole-stream reading and writing, and what happens when memory
// for a block runs out.
#include "common/kovara/ksys_smart_buffer.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "tests/support/counting_allocator.h"
#include "tests/kovara/memory_stream_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace SmartBufferTest {

using KSystem::KFileInterface;
using KSystem::KSmartBuffer;
using MemoryStreamSupport::KVectorInput;
using MemoryStreamSupport::KVectorOutput;

std::vector<uint8_t> Pattern(uint32_t n, uint8_t nSeed)
{
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = (uint8_t)(nSeed + i * 13 + (i >> 9));
    return bytes;
}

std::vector<uint8_t> ReadAll(KSmartBuffer &buffer)
{
    std::vector<uint8_t> bytes((size_t)buffer.GetLength() + 16, 0xCC);
    const uint32_t n = buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    bytes.resize(n);
    return bytes;
}

// The blocks of the buffer that exist, as a bit list.
std::vector<bool> ExistingBlocks(const KSmartBuffer &buffer)
{
    std::vector<bool> blocks;
    for (uint32_t i = 0; i < buffer.GetBlockCount(); ++i)
        blocks.push_back(buffer.GetBlock(i) != nullptr);
    return blocks;
}

class SmartBuffer : public CountingAllocatorTest
{
};

TEST_F(SmartBuffer, SparseWritesMakeOnlyTheirBlocks)
{
    KSmartBuffer buffer;
    EXPECT_STREQ("KSystem::KSmartBuffer", buffer.GetClassName());
    EXPECT_TRUE(buffer.IsKindOf(&KSystem::KFileInterface::m_RuntimeClass));
    EXPECT_TRUE(buffer.IsSeekable());

    EXPECT_EQ(40000u, buffer.Seek(40000, KFileInterface::seekBegin));
    EXPECT_EQ(1u, buffer.Write("X", 1));
    EXPECT_EQ((std::vector<bool>{false, false, true}), ExistingBlocks(buffer));
    EXPECT_EQ(40001u, buffer.GetLength());
    EXPECT_EQ(40001u, buffer.GetPosition());
    KSystem::KByteBuffer *pBlock = buffer.GetBlock(2);
    ASSERT_NE(nullptr, pBlock);
    EXPECT_EQ((uint32_t)KSmartBuffer::BlockSize, pBlock->KSystem::KArray<uint8_t>::GetLength());

    std::vector<uint8_t> expected(40000, 0);
    expected.push_back('X');
    buffer.Seek(0, KFileInterface::seekBegin);
    std::vector<uint8_t> bytes(50000, 0xCC);
    EXPECT_EQ(40001u, buffer.Read(bytes.data(), 50000));
    bytes.resize(40001);
    EXPECT_EQ(expected, bytes);
    EXPECT_EQ(0u, buffer.Read(bytes.data(), 10)) << "at the end";

    EXPECT_EQ(nullptr, buffer.GetBlock(0));
    EXPECT_EQ(nullptr, buffer.GetBlock(1000));
    // Reaching a block far behind grows the table with empty entries.
    ASSERT_NE(nullptr, buffer.GetOrCreateBlock(10));
    EXPECT_EQ(11u, buffer.GetBlockCount());
    EXPECT_EQ(nullptr, buffer.GetBlock(9));
    EXPECT_EQ(40001u, buffer.GetLength()) << "making a block does not change the length";
}

TEST_F(SmartBuffer, LengthAgainstTheBlocks)
{
    KSmartBuffer buffer;
    const std::vector<uint8_t> data = Pattern(20000, 1);
    EXPECT_EQ(20000u, buffer.Write(data.data(), 20000));
    EXPECT_EQ((std::vector<bool>{true, true}), ExistingBlocks(buffer));
    EXPECT_EQ(20000u, buffer.GetLength());
    EXPECT_EQ(data, ReadAll(buffer));

    // A shorter length keeps the bytes behind it in their blocks.
    buffer.Seek(10, KFileInterface::seekBegin);
    EXPECT_EQ(0, buffer.SetEndOfFile());
    EXPECT_EQ(10u, buffer.GetLength());
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 10), ReadAll(buffer));
    buffer.Seek(15000, KFileInterface::seekBegin);
    buffer.Write("Z", 1);
    EXPECT_EQ(15001u, buffer.GetLength());
    std::vector<uint8_t> expected(data.begin(), data.begin() + 15000);
    expected.push_back('Z');
    EXPECT_EQ(expected, ReadAll(buffer));

    // At an offset, without moving the position; writing there grows the
    // length.
    EXPECT_EQ(15001u, buffer.GetPosition());
    EXPECT_EQ(3u, buffer.WriteAt(30000, "abc", 3));
    EXPECT_EQ(30003u, buffer.GetLength());
    char out[8] = {};
    EXPECT_EQ(3u, buffer.ReadAt(30000, out, 8));
    EXPECT_STREQ("abc", out);
    EXPECT_EQ(0u, buffer.ReadAt(30003, out, 8));
    EXPECT_EQ(15001u, buffer.GetPosition());

    buffer.ResetLength(123);
    EXPECT_EQ(0u, buffer.GetLength());
    EXPECT_EQ(15001u, buffer.GetPosition());
    EXPECT_EQ(2u, buffer.GetBlockCount());
    buffer.Clear();
    EXPECT_EQ(0u, buffer.GetLength());
    EXPECT_EQ(0u, buffer.GetPosition());
    EXPECT_EQ(0u, buffer.GetBlockCount());
}

TEST_F(SmartBuffer, SeekOrigins)
{
    KSmartBuffer buffer;
    buffer.Write(Pattern(100, 0).data(), 100);
    // start, offset, origin -> position (beyond the length is allowed)
    const MemoryStreamSupport::SeekCase cases[] = {
        {50, 10, 0, 10},  {50, 10, 1, 60},       {50, 10, 2, 110},
        {50, -60, 1, 0},  {50, -101, 2, 0},      {50, 5000, 2, 5100},
        {0, 0x100000010ll, 0, 0x10}, {50, INT64_MIN, 1, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nStart << " " << c.nOffset << " " << c.nOrigin);
        buffer.Seek(c.nStart, KFileInterface::seekBegin);
        EXPECT_EQ(c.nResult, buffer.Seek(c.nOffset, c.nOrigin));
        EXPECT_EQ(c.nResult, buffer.GetPosition());
    }
    EXPECT_EQ(100u, buffer.GetLength());
}

TEST_F(SmartBuffer, DuplicateSharesTheBlocks)
{
    KSmartBuffer *pSource = new KSmartBuffer;
    const std::vector<uint8_t> data = Pattern(20000, 7);
    pSource->Write(data.data(), 20000);
    pSource->Seek(5, KFileInterface::seekBegin);

    KFileInterface *pFile = pSource->Duplicate();
    ASSERT_NE(nullptr, pFile);
    KSmartBuffer *pCopy = KSystem::TypedCast<KSmartBuffer>(pFile);
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(20000u, pCopy->GetLength());
    EXPECT_EQ(5u, pCopy->GetPosition());
    EXPECT_EQ(pSource->GetBlock(0), pCopy->GetBlock(0)) << "the same block, not a copy";
    EXPECT_EQ(pSource->GetBlock(1), pCopy->GetBlock(1));

    // A write through the copy into a shared block shows in the source; the
    // source's length stays.
    pCopy->Seek(19990, KFileInterface::seekBegin);
    EXPECT_EQ(20u, pCopy->Write("0123456789abcdefghij", 20));
    EXPECT_EQ(20010u, pCopy->GetLength());
    EXPECT_EQ(20000u, pSource->GetLength());
    char out[16] = {};
    EXPECT_EQ(10u, pSource->ReadAt(19990, out, 16));
    EXPECT_STREQ("0123456789", out);
    EXPECT_EQ(5u, pSource->GetPosition());

    // A block made later by one buffer is its own.
    pCopy->WriteAt(40000, "n", 1);
    EXPECT_EQ(2u, pSource->GetBlockCount());
    EXPECT_EQ(3u, pCopy->GetBlockCount());

    // The blocks outlive the buffer they were made by.
    delete pSource;
    std::vector<uint8_t> expected = data;
    std::memcpy(expected.data() + 19990, "0123456789", 10);
    std::vector<uint8_t> bytes = ReadAll(*pCopy);
    bytes.resize(20000);
    EXPECT_EQ(expected, bytes);
    delete pFile;
    // The fixture checks that every block went with its last buffer.
}

TEST_F(SmartBuffer, CopyFromReplacesTheBlocks)
{
    KSmartBuffer a, b;
    a.Write(Pattern(100, 1).data(), 100);
    b.WriteAt(50000, Pattern(10, 2).data(), 10);
    b.Seek(3, KFileInterface::seekBegin);
    EXPECT_EQ(0, a.CopyFrom(b));
    EXPECT_EQ(ExistingBlocks(b), ExistingBlocks(a));
    EXPECT_EQ(50010u, a.GetLength());
    EXPECT_EQ(3u, a.GetPosition());
    EXPECT_EQ(ReadAll(b), ReadAll(a));
    EXPECT_EQ(0, a.CopyFrom(a));
    EXPECT_EQ(50010u, a.GetLength());

    KSmartBuffer c(a);
    EXPECT_EQ(a.GetBlock(3), c.GetBlock(3));
}

TEST_F(SmartBuffer, ReadingAndWritingStreams)
{
    KSmartBuffer buffer;
    KVectorInput three(Pattern(3, 0));
    EXPECT_EQ(3u, buffer.ReadFromStream(three, 5));
    EXPECT_EQ(3u, buffer.GetLength());

    // Short pieces continue in the same block; the position stays.
    buffer.Seek(2, KFileInterface::seekBegin);
    const std::vector<uint8_t> data = Pattern(50000, 3);
    KVectorInput pieces(data, 1000);
    EXPECT_EQ(50000u, buffer.ReadFromStream(pieces, -1));
    EXPECT_EQ(50000u, buffer.GetLength());
    EXPECT_EQ(2u, buffer.GetPosition());
    EXPECT_EQ(data, ReadAll(buffer));

    // Reading less leaves the blocks behind the new length in place.
    KVectorInput again(data);
    EXPECT_EQ(100u, buffer.ReadFromStream(again, 100));
    EXPECT_EQ(100u, buffer.GetLength());
    EXPECT_EQ(4u, buffer.GetBlockCount());

    KVectorOutput sink;
    buffer.Seek(0, KFileInterface::seekBegin);
    buffer.ReadFromStream(pieces, 0);
    KVectorInput whole(data);
    buffer.ReadFromStream(whole, -1);
    EXPECT_EQ(50000u, buffer.WriteToStream(sink, -1));
    EXPECT_EQ(data, sink.m_bytes);
    EXPECT_EQ(50000u, buffer.GetLength());

    KVectorOutput part;
    EXPECT_EQ(20000u, buffer.WriteToStream(part, 20000));
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 20000), part.m_bytes);
    // A stream that takes nothing more ends the writing.
    KVectorOutput limited;
    limited.m_nLimit = 30000;
    EXPECT_EQ(30000u, buffer.WriteToStream(limited, -1));

    KSmartBuffer empty;
    KVectorOutput none;
    EXPECT_EQ(0u, empty.WriteToStream(none, -1));
    EXPECT_EQ(0, none.m_nCalls);
}

TEST_F(SmartBuffer, WritingToAStreamStaysInsideTheLength)
{
    // Holes are written as the zeros that Read delivers, and a count beyond
    // the length does not reach the stale bytes behind it.
    KSmartBuffer buffer;
    buffer.WriteAt(40000, "tail", 4);
    KVectorOutput sink;
    EXPECT_EQ(40004u, buffer.WriteToStream(sink, -1));
    std::vector<uint8_t> expected(40000, 0);
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(expected, sink.m_bytes);

    buffer.Seek(40002, KFileInterface::seekBegin);
    buffer.SetEndOfFile();
    KVectorOutput capped;
    EXPECT_EQ(40002u, buffer.WriteToStream(capped, 100000));
    EXPECT_EQ(40002u, capped.m_bytes.size());
}

TEST_F(SmartBuffer, NoMemoryForABlock)
{
    KSmartBuffer buffer;
    buffer.Write("abc", 3);
    s_bFail = true;
    // The block behind cannot be made: nothing is stored and the length and
    // position stay.
    buffer.Seek(20000, KFileInterface::seekBegin);
    EXPECT_EQ(0u, buffer.Write("xyz", 3));
    EXPECT_EQ(3u, buffer.GetLength());
    EXPECT_EQ(20000u, buffer.GetPosition());
    // Bytes that fit an existing block are stored up to the missing one.
    buffer.Seek(KSmartBuffer::BlockSize - 2, KFileInterface::seekBegin);
    EXPECT_EQ(2u, buffer.Write("1234", 4));
    EXPECT_EQ((uint32_t)KSmartBuffer::BlockSize, buffer.GetLength());
    EXPECT_EQ(nullptr, buffer.Duplicate());
    s_bFail = false;
}

} // namespace SmartBufferTest
