// The media-streaming wire: datagrams built and parsed, every length check,
// the login exchange's texts and the command lines.
#include "common/kovaraglx/extra/kglx_media_stream_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using KovaraGL::CursorInfo;
using KovaraGL::KGLMediaStreamProtocol;
using KovaraGL::KGLStreamBytes;
using KovaraGL::KGLStreamCommand;
using KovaraGL::KGLStreamCommands;
using KovaraGL::StreamCursorPacketView;
using KovaraGL::StreamDatagramView;
using KovaraGL::StreamSoundPacketView;
using KovaraGL::StreamVideoPacketView;
using KovaraGL::VideoFrameInfo;

// Assembles the word from its lowest byte up, so the expected little-endian layout is checked the
// same way on any host. The last byte is cast before its shift because a value of 0x80 or more,
// promoted to int, would be shifted into the sign bit. No bounds check: at + 3 must lie inside the
// buffer.
uint32_t U32(const KGLStreamBytes &b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

// Overwrites four bytes in place in the order U32 reads them. The tests use it to spoil one field
// of an otherwise valid packet; the buffer must already reach at + 3, since nothing is resized.
void PutU32(KGLStreamBytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

TEST(MediaStreamProtocol, ServerDatagramLayoutAndLengthCheck)
{
    const char kPayload[] = "123456789";
    // Every byte of the sequence number differs, so swapped halves or reversed bytes would show.
    // 24 header bytes and 9 payload bytes make the 33 expected below.
    const KGLStreamBytes datagram = KGLMediaStreamProtocol::BuildServerDatagram(2, 0x0102030405060708ull, kPayload, 9);
    ASSERT_EQ(datagram.size(), 33u);
    EXPECT_EQ(U32(datagram, 0), 2u);
    EXPECT_EQ(U32(datagram, 4), 9u);
    EXPECT_EQ(U32(datagram, 8), 0xCBF43926u); // the standard CRC-32 of "123456789"
    // The word at offset 12 stays zero and the 64-bit sequence number starts at 16, low half
    // first: 0x05060708, then 0x01020304.
    EXPECT_EQ(U32(datagram, 12), 0u);
    EXPECT_EQ(U32(datagram, 16), 0x05060708u);
    EXPECT_EQ(U32(datagram, 20), 0x01020304u);

    StreamDatagramView view;
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseServerDatagram(datagram.data(), datagram.size(), view));
    EXPECT_EQ(view.header.sequence, 0x0102030405060708ull);
    EXPECT_EQ(view.payloadLength, 9u);
    EXPECT_EQ(std::memcmp(view.payload, kPayload, 9), 0);

    // One byte more or less than the header announces, a datagram shorter
    // than a header, and a payload length that wraps past 32 bits.
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseServerDatagram(datagram.data(), datagram.size() - 1, view));
    KGLStreamBytes longer = datagram;
    longer.push_back(0);
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseServerDatagram(longer.data(), longer.size(), view));
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseServerDatagram(datagram.data(), 23, view));
    KGLStreamBytes wrapped = datagram;
    // The length becomes 0xFFFFFFF1. Adding the 24 header bytes in 32 bits gives 9, which would
    // look smaller than the 33 bytes present; the parser has to refuse it all the same.
    PutU32(wrapped, 4, 0xFFFFFFFFu - 14);
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseServerDatagram(wrapped.data(), wrapped.size(), view));

    // The login acknowledgement: 24 zero bytes.
    const KGLStreamBytes login = KGLMediaStreamProtocol::BuildServerDatagram(0, 0, nullptr, 0);
    // Type, length and sequence number are zero, and so is the CRC-32 of no bytes, which leaves a
    // header without a single set bit. A null payload is accepted by the builder when the length
    // is 0.
    EXPECT_EQ(login, KGLStreamBytes(24, 0));
    EXPECT_TRUE(KGLMediaStreamProtocol::ParseServerDatagram(login.data(), login.size(), view));
}

TEST(MediaStreamProtocol, SoundPayloadBeginsWithLeadHeaderAndIsBounded)
{
    QMASoundInfo info;
    info.channelCount = 2;
    info.sampleRate = 22050;
    info.architecture = kQMAGamma;
    info.bitsPerSample = 16;
    const uint8_t coded[] = {9, 8, 7};
    // The 51 bytes are 8 of packet header, 40 of sound information and 3 coded bytes.
    KGLStreamBytes payload = KGLMediaStreamProtocol::BuildSoundPayload(info, 1024, coded, 3);
    ASSERT_EQ(payload.size(), 51u);
    // The last four of these bytes are the sample count, low byte first: 0, 4, 0, 0 is 4 * 256 =
    // 1024. PutU32 replaces it at offset 4 further down.
    EXPECT_EQ(KGLStreamBytes(payload.begin(), payload.begin() + 8), (KGLStreamBytes{1, 1, 0, 0, 0, 4, 0, 0}));

    StreamSoundPacketView view;
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseSoundPayload(payload.data(), payload.size(), view));
    EXPECT_TRUE(view.header.IsLead());
    EXPECT_EQ(view.header.sampleCount, 1024u);
    EXPECT_EQ(view.info.sampleRate, 22050u);
    EXPECT_EQ(view.info.architecture, kQMAGamma);
    EXPECT_EQ(view.codedLength, 3u);
    EXPECT_EQ(view.coded[0], 9);

    // 47 bytes cut into the header and information; 48 hold both completely. A packet with no
    // coded bytes after them still parses.
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseSoundPayload(payload.data(), 47, view));
    EXPECT_TRUE(KGLMediaStreamProtocol::ParseSoundPayload(payload.data(), 48, view));
    // 65536 is the highest sample count the parser takes, and one more is refused. The coded bytes
    // are the same in both calls, so the count alone decides.
    PutU32(payload, 4, 65536);
    EXPECT_TRUE(KGLMediaStreamProtocol::ParseSoundPayload(payload.data(), payload.size(), view));
    PutU32(payload, 4, 65537);
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseSoundPayload(payload.data(), payload.size(), view));
}

TEST(MediaStreamProtocol, VideoPayloadFieldsAreCheckedAndTheRangeClipped)
{
    // One row per frame record. clippedCount is compared only when the row is accepted, so its
    // value in the refused rows has no effect.
    struct Case
    {
        uint32_t width, height, first, count;
        uint8_t q;
        bool accepted;
        uint32_t clippedCount;
    };
    // Macroblocks are 16 pixels a side and partial ones count, so 17 x 1 gives 2 and 320 x 240
    // gives 300. From block 290 only 10 of the 100 asked for remain. 0xFFFFFFF0 + 0x20 wraps to
    // 0x10 in 32 bits, which would pass for an end inside the picture. 16385 x 1 fails on its side
    // although its area is tiny, while 16384 x 4097 fails on its area.
    const Case kCases[] = {
        {320, 240, 0, 300, 0, true, 300},          // 20 x 15 macroblocks, all of them
        {17, 1, 0, 5, 2, true, 2},                 // 17 pixels: two columns
        {320, 240, 290, 100, 1, true, 10},         // clipped at the end
        {320, 240, 300, 1, 0, true, 0},            // wholly outside: nothing to decode
        {320, 240, 0xFFFFFFF0u, 0x20, 0, true, 0}, // a range that wraps in 32 bits
        {320, 240, 0, 1, 3, false, 0},             // quantiser shift index above 2
        {0, 240, 0, 1, 0, false, 0},
        {320, 0, 0, 1, 0, false, 0},
        {16385, 1, 0, 1, 0, false, 0},
        {16384, 4096, 0, 1, 0, true, 1}, // exactly 2^26 pixels
        {16384, 4097, 0, 1, 0, false, 0},
    };
    for (const Case &c : kCases)
    {
        VideoFrameInfo info;
        info.width = c.width;
        info.height = c.height;
        info.firstBlock = c.first;
        info.blockCount = c.count;
        info.differenceFlag = 1;
        info.quantShift = c.q;
        const uint8_t bits[] = {0xAB, 0xCD, 0xEF, 0x01};
        const KGLStreamBytes payload = KGLMediaStreamProtocol::BuildVideoPayload(info, bits, 4);
        // 24 bytes of record plus 4 of bits. The builder returns this size for the refused rows
        // too, so each refusal comes from the parser and not from a missing payload.
        ASSERT_EQ(payload.size(), 28u);
        StreamVideoPacketView view;
        const bool accepted = KGLMediaStreamProtocol::ParseVideoPayload(payload.data(), payload.size(), view);
        EXPECT_EQ(accepted, c.accepted) << c.width << "x" << c.height << " q " << int(c.q);
        if (accepted)
        {
            EXPECT_EQ(view.info.blockCount, c.clippedCount) << c.width << "x" << c.height << " from " << c.first;
            EXPECT_EQ(view.info.differenceFlag, 1u);
            EXPECT_EQ(view.bitsLength, 4u);
            EXPECT_EQ(view.bits[0], 0xAB);
        }
    }
    StreamVideoPacketView view;
    // One byte short of the 24-byte record.
    const uint8_t shortPayload[23] = {};
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseVideoPayload(shortPayload, sizeof shortPayload, view));
}

TEST(MediaStreamProtocol, CursorPacketMustHoldTheShapeItAnnounces)
{
    CursorInfo info;
    // A negative position has to survive the trip through unsigned bytes, since the parsed x is
    // compared with -5 below.
    info.x = -5;
    info.y = 7;
    info.flags = CursorInfo::kShowing | CursorInfo::kShape;
    info.cursorHandle = 0x10003;
    info.width = 2;
    info.height = 3;
    info.hotSpotX = 1;
    info.hotSpotY = 2;
    // 2 x 3 pixels at 4 bytes each. Each byte holds its own index, so reading the last one as 23
    // proves that the shape starts right behind the 32-byte record.
    uint8_t shape[24];
    for (int i = 0; i < 24; ++i)
        shape[i] = (uint8_t)i;
    const KGLStreamBytes payload = KGLMediaStreamProtocol::BuildCursorPayload(info, shape);
    ASSERT_EQ(payload.size(), 32u + 24u);
    StreamCursorPacketView view;
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseCursorPayload(payload.data(), payload.size(), view));
    EXPECT_EQ(view.info.x, -5);
    EXPECT_EQ(view.info.cursorHandle, 0x10003u);
    ASSERT_NE(view.shape, nullptr);
    EXPECT_EQ(view.shape[23], 23);
    // One byte of the shape missing.
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseCursorPayload(payload.data(), payload.size() - 1, view));
    // One byte less than the record itself, so not even the flags and sizes may be relied on.
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseCursorPayload(payload.data(), 31, view));

    // Sizes a client could not hold, with and without a shape.
    const int32_t kBad[][2] = {{-1, 1}, {1, -1}, {257, 1}, {1, 257}, {0x40000000, 4}};
    for (const auto &size : kBad)
    {
        for (uint32_t flags : {CursorInfo::kShowing, CursorInfo::kShowing | CursorInfo::kShape})
        {
            CursorInfo bad = info;
            bad.width = size[0];
            bad.height = size[1];
            bad.flags = flags;
            KGLStreamBytes bytes(32 + 256 * 4, 0);
            // The record is written straight into a zeroed buffer instead of going through
            // BuildCursorPayload, which would need a shape matching these impossible sizes.
            bad.Write(bytes.data());
            EXPECT_FALSE(KGLMediaStreamProtocol::ParseCursorPayload(bytes.data(), bytes.size(), view))
                << size[0] << "x" << size[1] << " flags " << flags;
        }
    }
    // Without the shape bit the record alone is enough.
    CursorInfo plain;
    plain.flags = CursorInfo::kShowing;
    const KGLStreamBytes record = KGLMediaStreamProtocol::BuildCursorPayload(plain, nullptr);
    ASSERT_EQ(record.size(), 32u);
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseCursorPayload(record.data(), record.size(), view));
    // The same view pointed at a shape earlier in this test, so the null shows that the pointer is
    // not left over from that parse.
    EXPECT_EQ(view.shape, nullptr);
}

TEST(MediaStreamProtocol, CommandDatagramsCarryTheirDocuments)
{
    const KGLStreamBytes login = KGLMediaStreamProtocol::BuildLoginDocument(L"AQIDBAUGBwgJCgsM");
    const std::string text(login.begin(), login.end());
    EXPECT_NE(text.find("encoding=\"utf-8\""), std::string::npos) << text;
    const KGLStreamBytes datagram = KGLMediaStreamProtocol::BuildCommandDatagram(login.data(), (uint32_t)login.size());
    const uint8_t *body = nullptr;
    uint32_t bodyLength = 0;
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseCommandDatagram(datagram.data(), datagram.size(), body, bodyLength));
    ASSERT_EQ(bodyLength, login.size());
    std::vector<std::pair<std::wstring, std::wstring>> requests;
    // Each request is a pair of the element's name and its attribute value: the token for a login,
    // the id for a sent_sound.
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseCommandsDocument(body, bodyLength, requests));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, L"login");
    EXPECT_EQ(requests[0].second, L"AQIDBAUGBwgJCgsM");

    // Off by one either way, a changed body byte, a changed CRC.
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseCommandDatagram(datagram.data(), datagram.size() - 1, body, bodyLength));
    KGLStreamBytes bad = datagram;
    // The added blank would do no harm to the XML, but the length in the header no longer matches
    // the datagram.
    bad.push_back(' ');
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseCommandDatagram(bad.data(), bad.size(), body, bodyLength));
    bad = datagram;
    bad[20] ^= 1;
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseCommandDatagram(bad.data(), bad.size(), body, bodyLength));
    bad = datagram;
    bad[4] ^= 1;
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseCommandDatagram(bad.data(), bad.size(), body, bodyLength));
    // Seven bytes end inside the CRC word that begins at offset 4.
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseCommandDatagram(datagram.data(), 7, body, bodyLength));

    // Several children, handled one by one; others ignored.
    const char kDoc[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<commands><sent_sound id=\"1F\"/>"
                        "<other/><sent_sound id=\"FFFFFFFFFFFFFFFF\"/></commands>";
    // sizeof counts the terminating null, which is not part of the document, hence the - 1. The
    // list still holds the login from above, so a size of 2 also shows that the parser replaces
    // its contents rather than appending.
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseCommandsDocument(kDoc, sizeof kDoc - 1, requests));
    ASSERT_EQ(requests.size(), 2u);
    uint64_t id = 0;
    EXPECT_TRUE(KGLMediaStreamProtocol::ParseSoundId(requests[1].second, id));
    // Sixteen F digits are the largest id that fits in 64 bits.
    EXPECT_EQ(id, ~0ull);
    // A login element under a root other than commands does not count: the whole document is
    // refused.
    const char kNoCommands[] = "<?xml version=\"1.0\"?><other><login token=\"x\"/></other>";
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseCommandsDocument(kNoCommands, sizeof kNoCommands - 1, requests));
}

TEST(MediaStreamProtocol, SoundIdsAreUpperCaseHexadecimalWithoutLeadingZeros)
{
    // Zero is the one id whose text begins with 0. The zeros at the end of 0x100 must stay, as
    // only leading ones are dropped.
    const std::pair<uint64_t, const wchar_t *> kIds[] = {
        {0, L"0"}, {1, L"1"}, {0xAB, L"AB"}, {0x100, L"100"}, {0x123456789ABCDEFull, L"123456789ABCDEF"}};
    for (const auto &pair : kIds)
    {
        EXPECT_EQ(KGLMediaStreamProtocol::FormatSoundId(pair.first), pair.second);
        // 99 is none of the ids in the table, so an output that was never written would be
        // noticed.
        uint64_t id = 99;
        EXPECT_TRUE(KGLMediaStreamProtocol::ParseSoundId(pair.second, id));
        EXPECT_EQ(id, pair.first);
    }
    const KGLStreamBytes doc = KGLMediaStreamProtocol::BuildSentSoundDocument(0x2A);
    EXPECT_NE(std::string(doc.begin(), doc.end()).find("<sent_sound id=\"2A\""), std::string::npos);
    uint64_t id = 0;
    // In turn: no digits, a prefix, a letter past F, a trailing blank, and 17 digits that stand
    // for 2^64, one more than the type can hold.
    for (const wchar_t *bad : {L"", L"0x1", L"12G", L"1 ", L"10000000000000000"})
        EXPECT_FALSE(KGLMediaStreamProtocol::ParseSoundId(bad, id)) << bad;
}

TEST(MediaStreamProtocol, GreetingAndLoginResponse)
{
    uint8_t challenge[12];
    for (int i = 0; i < 12; ++i)
        challenge[i] = (uint8_t)(i + 1);
    // The twelve bytes 1 to 12 become sixteen Base64 characters. Twelve is a multiple of three, so
    // there is no padding at the end of the token.
    EXPECT_EQ(KGLMediaStreamProtocol::BuildGreeting(challenge, 12), L"100 hello AQIDBAUGBwgJCgsM\n");
    // MD5 of the password's UTF-8 bytes and the challenge, as Python's
    // hashlib gives it.
    EXPECT_EQ(KGLMediaStreamProtocol::ComputeLoginResponse(L"パス", challenge, 12),
              L"A390951E0F6ED332C84B11FB9AB36583");
    // A null challenge is allowed when its length is 0.
    EXPECT_EQ(KGLMediaStreamProtocol::ComputeLoginResponse(L"", nullptr, 0), L"D41D8CD98F00B204E9800998ECF8427E");

    int status = 0;
    std::wstring text, token;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseReply(L"100 hello AQIDBAUGBwgJCgsM\n", status, text));
    EXPECT_EQ(status, 100);
    // Two steps: ParseReply splits off the status number, then ParseGreetingText takes the
    // remaining text and gives both the token as written and its decoded bytes.
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseGreetingText(text, token, bytes));
    EXPECT_EQ(token, L"AQIDBAUGBwgJCgsM");
    EXPECT_EQ(bytes, std::vector<uint8_t>(challenge, challenge + 12));
    // AQID is a well-formed token, so the first two are refused for what precedes it: a missing
    // blank, then a wrong word. The third has no token.
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseGreetingText(L"helloAQID", token, bytes));
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseGreetingText(L"bye AQID", token, bytes));
    EXPECT_FALSE(KGLMediaStreamProtocol::ParseGreetingText(L"hello", token, bytes));

    const std::pair<const wchar_t *, int> kReplies[] = {
        {L"900 error\n", 900}, {L"999 bye\n", 999}, {L"100   successed to end sound.\r\n", 100}};
    for (const auto &reply : kReplies)
    {
        ASSERT_TRUE(KGLMediaStreamProtocol::ParseReply(reply.first, status, text)) << reply.first;
        EXPECT_EQ(status, reply.second);
    }
    // Checks the text of the last entry in kReplies, so that entry has to stay last. The extra
    // blanks after the number and the CR LF at the end are gone.
    EXPECT_EQ(text, L"successed to end sound.");
    // No number, nothing at all, a number too large for an int, and a sign without digits.
    for (const wchar_t *bad : {L"hello\n", L"", L"99999999999 x\n", L"- x"})
        EXPECT_FALSE(KGLMediaStreamProtocol::ParseReply(bad, status, text)) << bad;

    // A line without a newline gets one, and é becomes the two bytes C3 A9. The next check passes
    // a line that already ends in one: 9 letters and the newline stay 10 bytes. Decoding keeps the
    // newline.
    const KGLStreamBytes line = KGLMediaStreamProtocol::EncodeLine(L"pass \u00e9");
    EXPECT_EQ(line, (KGLStreamBytes{'p', 'a', 's', 's', ' ', 0xC3, 0xA9, '\n'}));
    EXPECT_EQ(KGLMediaStreamProtocol::EncodeLine(L"end_video\n").size(), 10u);
    EXPECT_EQ(KGLMediaStreamProtocol::DecodeLine(line.data(), line.size()), L"pass \u00e9\n");
}

TEST(MediaStreamProtocol, CommandLineTable)
{
    KGLStreamCommand command;
    // Mixes the awkward forms: blanks around the equals sign, a word with no value, a repeated
    // name and a name with nothing after its equals sign.
    command.Parse(L"update_video_param lim_i_block = 5 stray refresh_interval=100 lim_i_block=7 x= \n");
    EXPECT_EQ(command.GetWord(), L"update_video_param");
    int32_t value = 0;
    EXPECT_TRUE(command.GetInt32(L"lim_i_block", value));
    EXPECT_EQ(value, 7); // the later duplicate wins
    EXPECT_TRUE(command.GetInt32(L"refresh_interval", value));
    EXPECT_EQ(value, 100);
    EXPECT_EQ(command.Find(L"stray"), nullptr);
    // Set to a marker first, to show that a failed GetInt32 leaves the caller's value alone.
    // Callers can therefore preload a default.
    value = -1;
    EXPECT_FALSE(command.GetInt32(L"x", value)); // empty value: not given
    EXPECT_EQ(value, -1);

    // Values that do not fit their field count as not given.
    command.Parse(L"select_window index=4294967296");
    EXPECT_FALSE(command.GetInt32(L"index", value));
    command.Parse(L"select_window index=-2147483648");
    EXPECT_TRUE(command.GetInt32(L"index", value));
    EXPECT_EQ(value, INT32_MIN);
    // Leading digits are not enough: the value is refused as a whole instead of being read as 12.
    command.Parse(L"select_window index=12abc");
    EXPECT_FALSE(command.GetInt32(L"index", value));

    // A bandwidth report asking for macroblocks 0 and 15.
    command.Parse(L"frame_rate bytes=100 duration=50 req_iblock=2");
    int32_t bytes = 0, duration = 0, request = 0;
    ASSERT_TRUE(command.GetInt32(L"bytes", bytes) && command.GetInt32(L"duration", duration) &&
                command.GetInt32(L"req_iblock", request));
    EXPECT_EQ(bytes, 100);
    EXPECT_EQ(duration, 50);
    ASSERT_EQ(request, 2);
    // Blocks are numbered from the highest bit of the first byte. 0x80 sets block 0; 0x01 in the
    // second byte is block 8 + 7 = 15. Blocks 16 to 19 lie past the two bytes and must be answered
    // with false, not read from beyond the array.
    const uint8_t bitmap[] = {0x80, 0x01};
    for (uint32_t block = 0; block < 20; ++block)
        EXPECT_EQ(KGLStreamCommands::IsBlockRequested(bitmap, 2, block), block == 0 || block == 15) << block;
    EXPECT_EQ(KGLStreamCommands::FrameRateLine(100, 50, 2), L"frame_rate bytes=100 duration=50 req_iblock=2\n");

    // Three multipliers of a table change, the other 61 stay.
    command.Parse(L"update_video_dct index=1");
    int32_t index = -1;
    EXPECT_TRUE(command.GetInt32(L"index", index));
    EXPECT_EQ(index, 1);
    int32_t table[64];
    for (int i = 0; i < 64; ++i)
        table[i] = 32;
    EXPECT_EQ(KGLStreamCommands::ReadQuantTableLine(L"1 2 3\n", table), 3u);
    EXPECT_EQ(table[0], 1);
    EXPECT_EQ(table[2], 3);
    for (int i = 3; i < 64; ++i)
        EXPECT_EQ(table[i], 32);
    // Seventy numbers are offered to a table of 64. Reading must stop at the end of the array, so
    // the last entry is 100 + 63 = 163.
    std::wstring many;
    for (int i = 0; i < 70; ++i)
        many += std::to_wstring(i + 100) + L" ";
    EXPECT_EQ(KGLStreamCommands::ReadQuantTableLine(many, table), 64u);
    EXPECT_EQ(table[63], 163);

    // Sound defaults and the block request floor.
    command.Parse(L"begin_sound ch=1");
    KovaraGL::StreamSoundRequest sound;
    sound.Read(command);
    EXPECT_EQ(sound.frequency, 22050);
    EXPECT_EQ(sound.channels, 1);
    EXPECT_EQ(sound.rate, 40000);
    EXPECT_EQ(sound.blockRequest, 1024);
    // Builds a line and reads it back into a fresh request. The block request of 0 comes out as
    // 1024.
    command.Parse(KGLStreamCommands::BeginSoundLine(44100, 2, 64000, 0));
    KovaraGL::StreamSoundRequest again;
    again.Read(command);
    EXPECT_EQ(again.frequency, 44100);
    EXPECT_EQ(again.rate, 64000);
    EXPECT_EQ(again.blockRequest, 1024);

    // The stored scale is only 0 or 1 for these inputs: 5 is lowered to 1 and -3 raised to 0.
    // Starting from 9 shows that each call really stores something.
    const std::pair<const wchar_t *, int32_t> kScales[] = {
        {L"video_scale scale=5", 1}, {L"video_scale scale=0", 0}, {L"video_scale scale=-3", 0}};
    for (const auto &scale : kScales)
    {
        command.Parse(scale.first);
        int32_t stored = 9;
        EXPECT_TRUE(KGLStreamCommands::ReadVideoScale(command, stored));
        EXPECT_EQ(stored, scale.second) << scale.first;
    }

    // The second and fourth arguments, 0 and -1, leave no trace in the line: values that are not
    // positive are omitted.
    EXPECT_EQ(KGLStreamCommands::VideoParamLine(1000, 0, 3, -1, 20),
              L"update_video_param refresh_interval=1000 lim_diff_block=3 threshold_i_block=20\n");
    int32_t dct[64];
    for (int i = 0; i < 64; ++i)
        dct[i] = i;
    // The command occupies two lines, first the index and then the numbers. The first line is 25
    // characters with its newline and "0 1 2 3 " adds 8, hence 33. Every number is followed by a
    // blank, the last one included.
    const std::wstring lines = KGLStreamCommands::QuantTableLines(2, dct);
    EXPECT_EQ(lines.substr(0, 33), L"update_video_dct index=2\n0 1 2 3 ");
    EXPECT_EQ(lines.substr(lines.size() - 5), L" 63 \n");
}

} // namespace
