// The QDI header reader: which sections it takes at each depth, its version
// and information checks, the sequence table and texts bounded by their
// chunks, damaged files, and the tag list's text form and typed readers.
#include "codec/qdi_file.h"

#include "base/nsl_win32.h"
#include "tests/support/codec/chunk_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace chunk_bytes;

namespace {

class ByteFile : public NMemoryFile
{
public:
    explicit ByteFile(const Bytes &bytes) : m_bytes(bytes) { Attach(m_bytes.data(), m_bytes.size()); }

private:
    Bytes m_bytes;
};

Bytes FileHdr(uint32_t nVersion)
{
    Bytes body;
    Put32(body, nVersion);
    body.resize(20, 0xAB);
    return Chunk("FileHdr ", body);
}

Bytes Utf16(const std::u16string &text)
{
    Bytes bytes = {0xFF, 0xFE};
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

// The units of a string, for comparisons that do not depend on the width
// of wchar_t in the C++ library.
std::u16string Wide(const NWideString &s)
{
    const wchar_t *p = s;
    std::u16string units;
    for (uint32_t i = 0; p != nullptr && i < s.GetLength(); ++i)
        units.push_back(static_cast<char16_t>(p[i]));
    return units;
}

NSLResult OpenBytes(QDIFile &qdi, ByteFile &file, int nDepth)
{
    return qdi.Open(&file, nDepth);
}

TEST(QDIFileTest, SectionsByDepth)
{
    const Bytes header = Chunk("Header  ", Chunk("early", Text("x")) + FileHdr(0x00020100) +
                                               Chunk("SoundInf", Bytes(40, 3)) + Chunk("other", Text("??")));
    {
        ByteFile file(FileHeader(0x03000100) + header);
        QDIFile qdi;
        EXPECT_EQ(NSL_RESULT_SUCCESS, OpenBytes(qdi, file, 1));
        EXPECT_EQ(0x09u, qdi.GetSectionFlags());
        EXPECT_EQ(0x00020100u, qdi.GetQDIFileHeader().GetVersion());
        EXPECT_EQ(3, qdi.GetSoundInfo().m_bytes[39]);
        // Depth 2 needs "Stream  ".  Closing leaves the file at its end.
        qdi.Close();
        file.Seek(0, NSLFileObject::FromBegin);
        EXPECT_EQ(NSL_RESULT_FAILED, OpenBytes(qdi, file, 2));
    }
    const Bytes stream = Chunk("Stream  ", Chunk("Palette ", Bytes(8, 0x55)) + Chunk("junk", Text("j")) +
                                               Chunk("ImageFrm", Text("frame")));
    ByteFile file(FileHeader() + header + stream);
    QDIFile qdi;
    ASSERT_EQ(NSL_RESULT_SUCCESS, OpenBytes(qdi, file, 2));
    EXPECT_EQ(KSystem::ChunkBytes::Load64(reinterpret_cast<const uint8_t *>("Stream  ")), qdi.GetCurrentChunkId());
    qdi.Close();
    file.Seek(0, NSLFileObject::FromBegin);
    ASSERT_EQ(NSL_RESULT_SUCCESS, OpenBytes(qdi, file, 3));
    EXPECT_EQ(0x49u, qdi.GetSectionFlags());
    EXPECT_EQ(0x55, qdi.GetPalette()[1].m_bytes[3]);
    EXPECT_EQ(0, qdi.GetPalette()[2].m_bytes[0]);
    char frame[8] = {};
    EXPECT_EQ(5u, qdi.Read(frame, sizeof(frame)));
    EXPECT_STREQ("frame", frame);
}

TEST(QDIFileTest, VersionAndInformationChecks)
{
    const struct
    {
        uint32_t version;
        bool info;
        const char *message;
    } kCases[] = {
        {0x00020100, true, nullptr},
        {0x00020101, true, QDIFile::BadVersionMessage()},
        {0x00010000, false, QDIFile::NoInformationMessage()},
    };
    for (const auto &entry : kCases) {
        Bytes inner = FileHdr(entry.version);
        if (entry.info)
            inner = inner + Chunk("ImageInf", Bytes(68, 1)) + Chunk("PrevwInf", Bytes(68, 2));
        ByteFile file(FileHeader() + Chunk("Header  ", inner));
        QDIFile qdi;
        const NSLResult result = OpenBytes(qdi, file, 1);
        if (entry.message == nullptr) {
            EXPECT_EQ(NSL_RESULT_SUCCESS, result);
            EXPECT_EQ(0x07u, qdi.GetSectionFlags());
        } else {
            EXPECT_EQ(nslResultFromText(entry.message), result) << entry.version;
        }
    }
    ByteFile shortHeader(FileHeader() + Chunk("Header  ", Chunk("FileHdr ", Bytes(19, 0))));
    QDIFile qdi;
    EXPECT_EQ(nslResultFromText(QDIFile::ShortFileHeaderMessage()), OpenBytes(qdi, shortHeader, 1));
    ByteFile noHeader(FileHeader() + Chunk("Stream  ", {}));
    QDIFile other;
    EXPECT_EQ(NSL_RESULT_FAILED, OpenBytes(other, noHeader, 1));
}

TEST(QDIFileTest, SequenceAndTextsAreBoundedByTheirChunks)
{
    const Bytes inner = FileHdr(1) + Chunk("ImageInf", Bytes(68, 1)) + Chunk("Sequence", Bytes(20, 9)) +
                        Chunk("cpyright", Text("(c) ansi")) + Chunk("descript", Utf16(u"#title\r\nT\r\n"));
    ByteFile file(FileHeader() + Chunk("Header  ", inner));
    QDIFile qdi;
    ASSERT_EQ(NSL_RESULT_SUCCESS, OpenBytes(qdi, file, 1));
    EXPECT_EQ(0xB5u, qdi.GetSectionFlags());
    uint32_t nCount = 0;
    const QDIFile::SEQUENCE_RECORD *pRecords = qdi.SequenceRecords(&nCount);
    EXPECT_EQ(2u, nCount);
    ASSERT_NE(nullptr, pRecords);
    EXPECT_EQ(9, pRecords[1].m_bytes[7]);
    EXPECT_EQ(u"(c) ansi", Wide(qdi.GetNoticeText()));
    EXPECT_EQ(u"#title\r\nT\r\n", Wide(qdi.GetDescriptionText()));

    // Lengths that claim more than the file holds are damage, whatever
    // their size: no table or text is allocated from them.
    for (uint64_t nClaim : {uint64_t(0x20000000) * 8, uint64_t(0xFFFFFFF8), uint64_t(1) << 62}) {
        for (const char *pszId : {"Sequence", "cpyright", "descript"}) {
            ByteFile damaged(FileHeader() +
                             Chunk("Header  ", FileHdr(1) + Chunk("ImageInf", Bytes(68, 1)) +
                                                   ChunkClaiming(pszId, Bytes(24, 1), nClaim)));
            QDIFile reader;
            EXPECT_EQ(NSL_RESULT_SUCCESS, OpenBytes(reader, damaged, 1)) << pszId;
            EXPECT_EQ(0x05u, reader.GetSectionFlags()) << pszId;
            EXPECT_EQ(nullptr, reader.SequenceRecords());
        }
    }
}

TEST(QDIFileTest, TextsWithoutMarkAreInTheSystemCodePage)
{
    if (::GetACP() != 932)
        GTEST_SKIP() << "needs the Japanese code page";
    // "著作権" in Shift-JIS.
    const Bytes notice = {0x92, 0x98, 0x8D, 0xEC, 0x8C, 0xA0};
    ByteFile file(FileHeader() + Chunk("Header  ", FileHdr(1) + Chunk("SoundInf", Bytes(40, 0)) +
                                                       Chunk("cpyright", notice)));
    QDIFile qdi;
    ASSERT_EQ(NSL_RESULT_SUCCESS, OpenBytes(qdi, file, 1));
    EXPECT_EQ(u"\u8457\u4F5C\u6A29", Wide(qdi.GetNoticeText()));
}

TEST(QDIFileTest, TruncatedAndMutatedFilesFailCleanly)
{
    const Bytes good = FileHeader() +
                       Chunk("Header  ", FileHdr(1) + Chunk("ImageInf", Bytes(68, 1)) + Chunk("Sequence", Bytes(16, 2)) +
                                             Chunk("descript", Utf16(u"#a\r\nb\r\n"))) +
                       Chunk("Stream  ", Chunk("Palette ", Bytes(1024, 4)) + Chunk("ImageFrm", Bytes(32, 5)));
    ByteFile whole(good);
    QDIFile qdi;
    ASSERT_EQ(NSL_RESULT_SUCCESS, OpenBytes(qdi, whole, 3));
    for (size_t n = 0; n + 1 < good.size(); n += 7) {
        ByteFile file(Bytes(good.begin(), good.begin() + n));
        QDIFile reader;
        EXPECT_NE(NSL_RESULT_SUCCESS, OpenBytes(reader, file, 3)) << n;
    }
    std::mt19937 random(99);
    for (int round = 0; round < 1000; ++round) {
        Bytes bytes = good;
        for (int i = 0; i < 3; ++i)
            bytes[64 + random() % (bytes.size() - 64)] ^= static_cast<uint8_t>(1u << (random() % 8));
        ByteFile file(bytes);
        QDIFile reader;
        OpenBytes(reader, file, 3);
        uint32_t nCount = 0;
        reader.SequenceRecords(&nCount);
        EXPECT_LE(nCount * 8u, bytes.size());
    }
}

TEST(QDITagListTest, ParseAndComposeText)
{
    QDIFile::NTagList tags;
    tags.ParseText(L"#title\r\nA\r\n##B\r\n#track\r\n12\r\n");
    ASSERT_EQ(2u, tags.GetSize());
    EXPECT_EQ(u"title", Wide(tags.GetAt(0)->m_strName));
    EXPECT_EQ(u"A\r\n#B", Wide(*tags.FindTag(L"title")));
    EXPECT_EQ(u"12", Wide(*tags.FindTag(QDIFile::tagTrack)));
    EXPECT_EQ(12, tags.ReadTrack());

    NWideString text;
    tags.ComposeText(text);
    EXPECT_EQ(u"\xFEFF#title\r\nA\r\n##B\r\n#track\r\n12\r\n", Wide(text));
    QDIFile::NTagList again;
    again.ParseText(static_cast<const wchar_t *>(text) + 1);
    ASSERT_EQ(2u, again.GetSize());
    EXPECT_EQ(u"A\r\n#B", Wide(*again.FindTag(L"title")));

    tags.ParseText(L"just words\r\nand more");
    ASSERT_EQ(1u, tags.GetSize());
    EXPECT_EQ(u"just words\r\nand more", Wide(*tags.FindTag(QDIFile::tagComment)));
    tags.ParseText(nullptr);
    EXPECT_EQ(0u, tags.GetSize());
    tags.ParseText(L"#name extra words\r\n  \r\n");
    ASSERT_EQ(1u, tags.GetSize());
    EXPECT_EQ(u"name", Wide(tags.GetAt(0)->m_strName));
    EXPECT_EQ(u"", Wide(tags.GetAt(0)->m_strContents));
    EXPECT_EQ(nullptr, tags.FindTag(L"title"));
    EXPECT_EQ(-1, tags.AppendStandardTag(15, L"x"));
    EXPECT_EQ(1, tags.AppendStandardTag(QDIFile::tagReferenceFile, L"ref"));
    EXPECT_EQ(u"ref", Wide(*tags.FindTag(L"reference-file")));
}

TEST(QDITagListTest, TypedReaders)
{
    QDIFile::NTagList tags;
    EXPECT_EQ(0, tags.ReadTrack());
    EXPECT_EQ(0, tags.ReadRewindPoint());
    EXPECT_EQ(-1, tags.ReadEndLoopPoint());
    EXPECT_EQ(0, tags.ReadResolution());
    int32_t y, m, d, x, h;
    EXPECT_EQ(NSL_RESULT_FAILED, tags.ReadReleaseDate(y, m, d));

    tags.ParseText(L"#rewind-point\r\n100,200\r\n#release-date\r\n2024/5/17\r\n#hot-spot\r\n12,34\r\n"
                   L"#resolution\r\n72.5\r\n");
    EXPECT_EQ(100, tags.ReadRewindPoint());
    EXPECT_EQ(200, tags.ReadEndLoopPoint());
    EXPECT_EQ(NSL_RESULT_SUCCESS, tags.ReadReleaseDate(y, m, d));
    EXPECT_EQ(2024, y);
    EXPECT_EQ(5, m);
    EXPECT_EQ(17, d);
    tags.ReadHotSpot(x, h);
    EXPECT_EQ(12, x);
    EXPECT_EQ(34, h);
    EXPECT_EQ(7250, tags.ReadResolution());

    tags.ParseText(L"#end-loop-point\r\n300\r\n#release-date\r\n2024/5\r\n#hot-spot\r\n7\r\n");
    EXPECT_EQ(300, tags.ReadEndLoopPoint());
    EXPECT_EQ(NSL_RESULT_FAILED, tags.ReadReleaseDate(y, m, d));
    tags.ReadHotSpot(x, h);
    EXPECT_EQ(7, x);
    EXPECT_EQ(0, h);
}

} // namespace
