// Helper of stream_protocol_peer_test.sh: writes the datagrams and texts the
// engine builds into the folder for the peer to check, and parses the
// peer's datagrams (listed in peer_index.txt, one "kind file" a line),
// writing one result line each into results.txt.
//   stream_protocol_peer FOLDER
#include "common/kovaraglx/extra/kglx_media_stream_protocol.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;

// Exchanges protocol data with a peer through files in one folder. The engine's builders first
// write datagrams and texts made from fixed values; then each file named in the peer's index is
// parsed and its fields become one line of the results. main sets this folder before anything
// else, since the file functions put it in front of the names they are given. A datagram the
// parsers reject is a normal result line, while a file that can't be read or written ends the
// program with 1.
std::string g_folder;

// Succeeds only if all bytes were written and the close worked too; the close runs in either case,
// so the file never stays open. With no bytes it leaves an empty file and still succeeds.
bool WriteFile(const char *name, const void *data, size_t n)
{
    FILE *f = std::fopen((g_folder + "/" + name).c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

bool WriteBytes(const char *name, const KGLStreamBytes &bytes)
{
    return WriteFile(name, bytes.data(), bytes.size());
}

// The text goes through the protocol's own line encoding, so the peer checks the bytes that would
// be sent and not just the characters.
bool WriteText(const char *name, const std::wstring &text)
{
    return WriteBytes(name, KGLMediaStreamProtocol::EncodeLine(text));
}

// The old content is dropped only after the file has opened, so a failed open leaves the buffer as
// it was.
bool ReadFile(const std::string &name, KGLStreamBytes &bytes)
{
    FILE *f = std::fopen((g_folder + "/" + name).c_str(), "rb");
    if (f == nullptr)
        return false;
    bytes.clear();
    uint8_t piece[4096];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
        bytes.insert(bytes.end(), piece, piece + n);
    std::fclose(f);
    return true;
}

// Cuts each wide character down to one char, which is right only for ASCII text.
std::string Narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

// The peer has to expect the same numbers, so a value changed here must be changed on its side as
// well.
bool WriteOurs()
{
    QMASoundInfo info;
    info.version = kQMAVersion;
    info.transformation = kQMALappedTransform;
    info.architecture = kQMAGamma;
    info.channelCount = 2;
    info.sampleRate = 22050;
    info.subbandDegree = 9;
    info.lappingDegree = 1;
    info.bitsPerSample = 16;
    const uint8_t coded[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    const KGLStreamBytes sound = KGLMediaStreamProtocol::BuildSoundPayload(info, 1024, coded, sizeof coded);
    VideoFrameInfo frame;
    frame.width = 321;
    frame.height = 17;
    frame.firstBlock = 3;
    frame.blockCount = 40;
    frame.differenceFlag = 1;
    frame.quantShift = 2;
    const uint8_t bits[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    const KGLStreamBytes video = KGLMediaStreamProtocol::BuildVideoPayload(frame, bits, sizeof bits);
    CursorInfo cursor;
    // A negative position checks that the sign survives the encoding.
    cursor.x = -3;
    cursor.y = 40;
    cursor.flags = 3;
    cursor.cursorHandle = 0x10011;
    cursor.width = 2;
    cursor.height = 2;
    cursor.hotSpotX = 1;
    // Four bytes for each of the 2 by 2 pixels. The values run from 1 to 241 in steps of 16, so
    // each byte is different and a swapped order would show.
    uint8_t shape[16];
    for (int i = 0; i < 16; ++i)
        shape[i] = (uint8_t)(i * 16 + 1);
    const KGLStreamBytes pointer = KGLMediaStreamProtocol::BuildCursorPayload(cursor, shape);
    // Bytes 0xF0 to 0xFB, all above the ASCII range; the greeting and the login response below are
    // both built from them.
    uint8_t challenge[12];
    for (int i = 0; i < 12; ++i)
        challenge[i] = (uint8_t)(0xF0 + i);
    const KGLStreamBytes login = KGLMediaStreamProtocol::BuildLoginDocument(L"8PHy8/T19vf4+fr7");
    const KGLStreamBytes ack = KGLMediaStreamProtocol::BuildSentSoundDocument(0xABC0123);
    // The chain stops at the first file that can't be written. Types 1, 2 and 3 are the sound,
    // video and cursor cases of ServerResult, and type 0 is sent without a payload. The password
    // mixes ASCII and other letters, so its encoding matters for the response.
    return WriteBytes("ours_sound.bin",
                      KGLMediaStreamProtocol::BuildServerDatagram(1, 5, sound.data(), (uint32_t)sound.size())) &&
           WriteBytes("ours_video.bin",
                      KGLMediaStreamProtocol::BuildServerDatagram(2, 9, video.data(), (uint32_t)video.size())) &&
           WriteBytes("ours_cursor.bin",
                      KGLMediaStreamProtocol::BuildServerDatagram(3, 2, pointer.data(), (uint32_t)pointer.size())) &&
           WriteBytes("ours_login.bin", KGLMediaStreamProtocol::BuildServerDatagram(0, 0, nullptr, 0)) &&
           WriteBytes("ours_cmd_login.bin",
                      KGLMediaStreamProtocol::BuildCommandDatagram(login.data(), (uint32_t)login.size())) &&
           WriteBytes("ours_cmd_ack.bin",
                      KGLMediaStreamProtocol::BuildCommandDatagram(ack.data(), (uint32_t)ack.size())) &&
           WriteText("ours_greeting.txt", KGLMediaStreamProtocol::BuildGreeting(challenge, 12)) &&
           WriteText("ours_response.txt",
                     KGLMediaStreamProtocol::ComputeLoginResponse(L"\u30d1\u30b9word", challenge, 12));
}

// One result line of a server datagram.
std::string ServerResult(const KGLStreamBytes &bytes)
{
    StreamDatagramView view;
    if (!KGLMediaStreamProtocol::ParseServerDatagram(bytes.data(), bytes.size(), view))
        return "refused";
    // Used twice: the header's text is copied into the result before the buffer is filled again
    // with the payload's fields.
    char line[256];
    std::snprintf(line, sizeof line, "%u %llu", view.header.type, (unsigned long long)view.header.sequence);
    std::string result = line;
    // A payload that fails to parse gives a bare "refused" without the header's numbers, the same
    // as a datagram refused as a whole.
    switch (view.header.type)
    {
    case 1: {
        StreamSoundPacketView sound;
        if (!KGLMediaStreamProtocol::ParseSoundPayload(view.payload, view.payloadLength, sound))
            return "refused";
        std::snprintf(line, sizeof line, " %u %u %u %u", sound.header.sampleCount, sound.info.sampleRate,
                      sound.info.channelCount, sound.codedLength);
        break;
    }
    case 2: {
        StreamVideoPacketView video;
        if (!KGLMediaStreamProtocol::ParseVideoPayload(view.payload, view.payloadLength, video))
            return "refused";
        std::snprintf(line, sizeof line, " %u %u %u %u %u %u", video.info.width, video.info.height,
                      video.info.firstBlock, video.info.blockCount, video.info.quantShift, video.bitsLength);
        break;
    }
    case 3: {
        StreamCursorPacketView cursor;
        if (!KGLMediaStreamProtocol::ParseCursorPayload(view.payload, view.payloadLength, cursor))
            return "refused";
        // The last number is the first byte of the shape, or -1 when there is none. A cursor at
        // (-3, 40) with flags 3, size 2 by 2 and first byte 1 gives "-3 40 3 2 2 1".
        std::snprintf(line, sizeof line, " %d %d %u %d %d %d", cursor.info.x, cursor.info.y, cursor.info.flags,
                      cursor.info.width, cursor.info.height, cursor.shape != nullptr ? cursor.shape[0] : -1);
        break;
    }
    default:
        // The buffer still holds the header's text, which would otherwise be added a second time.
        line[0] = 0;
        break;
    }
    return result + line;
}

// Keeps two failures apart: "refused" for a bad datagram, "nocommands" for a good one whose body
// isn't a commands document. A document with an empty list gives "commands" alone.
std::string CommandResult(const KGLStreamBytes &bytes)
{
    const uint8_t *body = nullptr;
    uint32_t bodyLength = 0;
    if (!KGLMediaStreamProtocol::ParseCommandDatagram(bytes.data(), bytes.size(), body, bodyLength))
        return "refused";
    std::vector<std::pair<std::wstring, std::wstring>> requests;
    if (!KGLMediaStreamProtocol::ParseCommandsDocument(body, bodyLength, requests))
        return "nocommands";
    std::string result = "commands";
    for (const auto &request : requests)
        result += " " + Narrow(request.first) + "=" + Narrow(request.second);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    g_folder = argv[1];
    if (!WriteOurs())
        return 1;
    KGLStreamBytes index;
    if (!ReadFile("peer_index.txt", index))
        return 1;
    std::string results;
    std::string text(index.begin(), index.end());
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        // A last line without a line feed ends at the end of the text; at then moves past the size
        // and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t blank = line.find(' ');
        // Lines without a blank, empty ones included, are skipped and leave no result.
        if (blank == std::string::npos)
            continue;
        const std::string kind = line.substr(0, blank), name = line.substr(blank + 1);
        KGLStreamBytes bytes;
        if (!ReadFile(name, bytes))
            return 1;
        // Any kind other than "server" is parsed as a command datagram.
        results += name + " " + (kind == "server" ? ServerResult(bytes) : CommandResult(bytes)) + "\n";
    }
    // Written once, after all the datagrams are done, so an unreadable file leaves no partial
    // results behind.
    return WriteFile("results.txt", results.data(), results.size()) ? 0 : 1;
}
