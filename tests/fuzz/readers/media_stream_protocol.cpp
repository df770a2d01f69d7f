// Readers of the media-streaming wire: a server datagram as a client takes
// it (header, then the sound, video or cursor payload it announces), and a
// client datagram as the server takes it (length, CRC, "commands"
// document), and the text lines of the TCP connection.  A parser either
// refuses the bytes or hands back views that lie inside them.
#include "fuzz_harness.h"

#include "common/kovaraglx/extra/kglx_media_stream_protocol.h"

#include <string>

namespace {

using KovaraGL::KGLMediaStreamProtocol;
using KovaraGL::KGLStreamBytes;

// True when the n bytes at p lie within the input. The size is tested before the subtraction,
// which could wrap otherwise, and p + n is never formed. With 100 bytes, offset 90 and n = 20 the
// test is 90 <= 80 and fails; offset 100 with n = 0 passes as an empty view at the end.
bool Inside(const Fuzz::Bytes &input, const uint8_t *p, size_t n)
{
    const uint8_t *begin = input.data();
    return p >= begin && n <= input.size() && (size_t)(p - begin) <= input.size() - n;
}

// Parses in two stages, the header first and then the payload by the type it announces. Each view
// handed back is checked against the whole input.
class ServerDatagramReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "stream_server_datagram"; }
    uint32_t SeedNumber() const override { return 0x5D61; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        QMASoundInfo info;
        info.channelCount = 2;
        info.sampleRate = 22050;
        info.bitsPerSample = 16;
        // Arbitrary bytes: this reader checks the packet's fields and bounds and decodes no sound,
        // so they need not be a real coded stream.
        const uint8_t coded[] = {1, 2, 3, 4, 5};
        const KGLStreamBytes sound = KGLMediaStreamProtocol::BuildSoundPayload(info, 512, coded, 5);
        seeds.push_back(Fuzz::MakeSeed(
            "sound", KGLMediaStreamProtocol::BuildServerDatagram(1, 7, sound.data(), (uint32_t)sound.size())));
        KovaraGL::VideoFrameInfo frame;
        frame.width = 40;
        frame.height = 20;
        frame.blockCount = 6;
        frame.quantShift = 1;
        const uint8_t bits[] = {0x80, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
        const KGLStreamBytes video = KGLMediaStreamProtocol::BuildVideoPayload(frame, bits, 8);
        seeds.push_back(Fuzz::MakeSeed(
            "video", KGLMediaStreamProtocol::BuildServerDatagram(2, 3, video.data(), (uint32_t)video.size())));
        KovaraGL::CursorInfo cursor;
        cursor.flags = 3;
        cursor.width = 4;
        cursor.height = 2;
        // 4 by 2 pixels of four bytes make the 32 bytes; the ones not listed are zero.
        const uint8_t shape[32] = {0xFF, 0, 0, 0xFF};
        const KGLStreamBytes pointer = KGLMediaStreamProtocol::BuildCursorPayload(cursor, shape);
        seeds.push_back(Fuzz::MakeSeed(
            "cursor", KGLMediaStreamProtocol::BuildServerDatagram(3, 1, pointer.data(), (uint32_t)pointer.size())));
        // Type 0 without payload: it stops at the default branch of the switch in Read, so the
        // header alone is tested.
        seeds.push_back(Fuzz::MakeSeed("login", KGLMediaStreamProtocol::BuildServerDatagram(0, 0, nullptr, 0)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::StreamDatagramView view;
        // Refusing is a valid answer for changed bytes but not for a seed. The view is not used
        // after a refusal.
        if (!KGLMediaStreamProtocol::ParseServerDatagram(input.data(), input.size(), view)) {
            check.Expect(!check.Intact(), "seed refused");
            return;
        }
        check.Expect(Inside(input, view.payload, view.payloadLength), "payload outside the datagram");
        // Starts as true so that types without a payload parser here count as accepted at the
        // check after the switch.
        bool accepted = true;
        switch (view.header.type) {
        case 1: {
            KovaraGL::StreamSoundPacketView sound;
            accepted = KGLMediaStreamProtocol::ParseSoundPayload(view.payload, view.payloadLength, sound);
            if (accepted) {
                // The bounds are checked only on an accepted packet, as the view means nothing
                // after a refusal.
                check.Expect(sound.header.sampleCount <= 65536, "sample count over the bound");
                check.Expect(Inside(input, sound.coded, sound.codedLength), "coded bytes outside");
            }
            break;
        }
        case 2: {
            KovaraGL::StreamVideoPacketView video;
            accepted = KGLMediaStreamProtocol::ParseVideoPayload(view.payload, view.payloadLength, video);
            if (accepted) {
                check.Expect(video.info.quantShift <= 2, "quantiser shift index above 2");
                // The cast makes the sum 64 bits wide: in 32 bits 0xFFFFFFFF + 2 would wrap to 1
                // and look like a valid range. A packet with no blocks may carry any first block.
                check.Expect((uint64_t)video.info.firstBlock + video.info.blockCount <= video.info.GetBlockCount() ||
                                 video.info.blockCount == 0,
                             "block range past the picture");
                check.Expect(Inside(input, video.bits, video.bitsLength), "bit stream outside");
            }
            break;
        }
        case 3: {
            KovaraGL::StreamCursorPacketView cursor;
            accepted = KGLMediaStreamProtocol::ParseCursorPayload(view.payload, view.payloadLength, cursor);
            // A cursor can be accepted without a shape, so the pointer is tested first. The cast
            // puts the product into size_t; for the seed it is 4 * 2 * 4 = 32 bytes.
            if (accepted && cursor.shape != nullptr)
                check.Expect(Inside(input, cursor.shape, (size_t)cursor.info.width * cursor.info.height * 4),
                             "shape outside the datagram");
            break;
        }
        default:
            break;
        }
        // One check serves the three payload types: a changed payload may be refused, a seed's may
        // not.
        check.Expect(accepted || !check.Intact(), "seed's payload refused");
    }
};

// Tests two parsers on each input: the one for the whole datagram, and the one for the document
// inside it, which is run whether or not the datagram was accepted.
class CommandDatagramReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "stream_command_datagram"; }
    uint32_t SeedNumber() const override { return 0x5D62; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const KGLStreamBytes login = KGLMediaStreamProtocol::BuildLoginDocument(L"AQIDBAUGBwgJCgsM");
        seeds.push_back(Fuzz::MakeSeed(
            "login", KGLMediaStreamProtocol::BuildCommandDatagram(login.data(), (uint32_t)login.size())));
        const KGLStreamBytes ack = KGLMediaStreamProtocol::BuildSentSoundDocument(0x1234ABCD);
        seeds.push_back(Fuzz::MakeSeed("sent_sound",
                                       KGLMediaStreamProtocol::BuildCommandDatagram(ack.data(), (uint32_t)ack.size())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Null and 0 until the parser sets them; they are used only if the datagram was accepted.
        const uint8_t *body = nullptr;
        uint32_t bodyLength = 0;
        // The CRC stands guard over the body: past a changed byte the
        // document is reached through a datagram rebuilt around the input.
        const bool accepted =
            KGLMediaStreamProtocol::ParseCommandDatagram(input.data(), input.size(), body, bodyLength);
        check.Expect(accepted || !check.Intact(), "seed refused");
        if (accepted)
            check.Expect(Inside(input, body, bodyLength), "body outside the datagram");
        std::vector<std::pair<std::wstring, std::wstring>> requests;
        // The document is parsed in place from offset 8, past length and CRC, whatever the CRC
        // said. An input of 50 bytes gives 42 bytes of document; one of 8 bytes or fewer gives a
        // length of 0, so the subtraction cannot wrap.
        const bool hasCommands = KGLMediaStreamProtocol::ParseCommandsDocument(
            input.size() > 8 ? input.data() + 8 : input.data(), (uint32_t)(input.size() > 8 ? input.size() - 8 : 0),
            requests);
        check.Expect(hasCommands || !check.Intact(), "seed's document without commands");
        for (const auto &request : requests) {
            // The id is formatted again only after ParseSoundId took it. Sixteen hexadecimal
            // digits are enough for 64 bits, so a longer text would mean a wider id.
            uint64_t id = 0;
            if (request.first == L"sent_sound" && KGLMediaStreamProtocol::ParseSoundId(request.second, id))
                check.Expect(KGLMediaStreamProtocol::FormatSoundId(id).size() <= 16, "id wider than 64 bits");
        }
    }
};

// The line parsers mostly take whatever they find, so no seed is singled out here: the checks are
// bounds that hold for any line.
class CommandLineReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "stream_command_line"; }
    uint32_t SeedNumber() const override { return 0x5D63; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Between them the lines hold an equals sign set off by spaces, a word without a value, a
        // reply starting with a number, signed values and a number too large for 32 bits.
        const char *const kLines[] = {"update_video_param lim_i_block = 5 stray refresh_interval=100\n",
                                      "begin_sound freq=44100 ch=2 rate=40000 buf=1024\n",
                                      "100 hello AQIDBAUGBwgJCgsM\n", "1 2 3 -4 +5 99999999999\n"};
        // The line serves as its own seed name. The length leaves out the closing zero, so the
        // bytes end with the newline.
        for (const char *line : kLines)
            seeds.push_back(Fuzz::MakeSeed(line, Fuzz::Bytes(line, line + std::char_traits<char>::length(line))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const std::wstring line = KGLMediaStreamProtocol::DecodeLine(input.data(), input.size());
        KovaraGL::KGLStreamCommand command;
        // The same line goes through every parser below, whatever its command word is, so each one
        // also meets lines meant for another.
        command.Parse(line);
        check.Expect(command.GetWord().size() <= line.size(), "command word longer than the line");
        KovaraGL::StreamSoundRequest sound;
        sound.Read(command);
        // Must hold for a line that names no such field as well, since Read is called on any
        // command.
        check.Expect(sound.blockRequest >= 1, "block request below 1");
        int32_t scale = 0;
        // The scale is checked only when the line supplied one; otherwise it still has the 0 set
        // above.
        if (KovaraGL::KGLStreamCommands::ReadVideoScale(command, scale))
            check.Expect(scale == 0 || scale == 1, "scale outside 0 and 1");
        // The count returned may not pass the 64 entries of the table, however many numbers the
        // line has.
        int32_t table[64] = {};
        check.Expect(KovaraGL::KGLStreamCommands::ReadQuantTableLine(line, table) <= 64, "more than 64 values");
        int status = 0;
        std::wstring text, token;
        std::vector<uint8_t> challenge;
        // The greeting is taken from the text of a reply, so it is parsed only when the line was
        // one. Its results are not checked; the call just has to end normally.
        if (KGLMediaStreamProtocol::ParseReply(line, status, text))
            KGLMediaStreamProtocol::ParseGreetingText(text, token, challenge);
    }
};

Fuzz::Registration<ServerDatagramReader> s_serverDatagram;
Fuzz::Registration<CommandDatagramReader> s_commandDatagram;
Fuzz::Registration<CommandLineReader> s_commandLine;

} // namespace
