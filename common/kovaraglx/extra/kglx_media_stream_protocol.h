// The media-streaming wire: the server's binary datagrams (sound, video and
// cursor packets behind a 24-byte header), the client's datagrams (a length,
// a CRC-32 and a "commands" XML document), and the text lines of the TCP
// connection (greeting, login, commands and replies).
//
// Everything here builds or parses bytes and text only; the server and the
// client own the sockets.  Every reader checks each length and field before
// it uses it and answers "not accepted" (false) rather than handing back a
// partial record, since every byte comes from the peer.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/qma_sound_info.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace KovaraGL {

typedef std::vector<uint8_t> KGLStreamBytes;

// Server-to-client datagram types.
enum : uint32_t
{
    streamPacketLogin = 0,
    streamPacketSound = 1,
    streamPacketVideo = 2,
    streamPacketCursor = 3,
};

// Reply status codes of the TCP lines.
enum : int
{
    streamReplySuccess = 100,
    streamReplyFailure = 900,
    streamReplyRefusal = 999,
};

struct NSL_EXPORT StreamPacketHeader
{
    static constexpr size_t kSize = 24;

    uint32_t type = 0;
    uint32_t payloadLength = 0;
    uint32_t crc = 0;
    uint32_t reserved = 0;
    uint64_t sequence = 0;

    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;
};

struct NSL_EXPORT VideoFrameInfo
{
    static constexpr size_t kSize = 24;
    // Limits of a picture a packet may describe.
    static constexpr uint32_t kMaxSide = 16384;
    static constexpr uint64_t kMaxPixels = 1ull << 26;
    static constexpr uint8_t kMaxQuantShift = 2;

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t firstBlock = 0;
    uint32_t blockCount = 0;
    uint32_t differenceFlag = 0;
    uint8_t quantShift = 0;

    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;
    // Macroblock columns, rows and count of the picture (16 x 16 blocks).
    uint32_t GetBlockColumns() const { return (width + 15) / 16; }
    uint32_t GetBlockRows() const { return (height + 15) / 16; }
    uint32_t GetBlockCount() const { return GetBlockColumns() * GetBlockRows(); }
};

struct NSL_EXPORT CursorInfo
{
    static constexpr size_t kSize = 32;
    static constexpr uint32_t kShowing = 1;
    static constexpr uint32_t kShape = 2;
    static constexpr int32_t kMaxSide = 256;

    int32_t x = 0;
    int32_t y = 0;
    uint32_t flags = 0;
    uint32_t cursorHandle = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t hotSpotX = 0;
    int32_t hotSpotY = 0;

    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;
    bool HasShape() const { return (flags & kShape) != 0; }
};

// A server datagram as received: the header and where its payload lies.
struct NSL_EXPORT StreamDatagramView
{
    StreamPacketHeader header;
    const uint8_t *payload = nullptr;
    uint32_t payloadLength = 0;
};

struct NSL_EXPORT StreamSoundPacketView
{
    static constexpr uint32_t kMaxSamples = 65536;
    QMAPacketHeader header;
    QMASoundInfo info;
    const uint8_t *coded = nullptr;
    uint32_t codedLength = 0;
};

struct NSL_EXPORT StreamVideoPacketView
{
    // The block range is clipped to the picture's macroblocks.
    VideoFrameInfo info;
    const uint8_t *bits = nullptr;
    uint32_t bitsLength = 0;
};

struct NSL_EXPORT StreamCursorPacketView
{
    CursorInfo info;
    // Rows of width x 4 bytes; null when the packet carries no shape.
    const uint8_t *shape = nullptr;
};

class NSL_EXPORT KGLMediaStreamProtocol
{
public:
    // Server datagrams ------------------------------------------------------

    // Header, CRC-32 of the payload (0 for type 0) and payload.
    static KGLStreamBytes BuildServerDatagram(uint32_t type, uint64_t sequence, const void *payload, uint32_t length);
    // Accepted when the length is above 23 and equals payload length + 24.
    static bool ParseServerDatagram(const void *bytes, size_t length, StreamDatagramView &view);

    // One self-contained QMA packet: header (version 1, lead), information,
    // coded bytes.
    static KGLStreamBytes BuildSoundPayload(const QMASoundInfo &info, uint32_t sampleCount, const void *coded,
                                            uint32_t codedLength);
    // At least 48 bytes and at most 65 536 sample frames.
    static bool ParseSoundPayload(const void *payload, size_t length, StreamSoundPacketView &view);

    static KGLStreamBytes BuildVideoPayload(const VideoFrameInfo &info, const void *bits, uint32_t length);
    // Width and height 1 to 16 384, width x height at most 2^26, a
    // quantiser shift index of 0 to 2; the block range clipped.
    static bool ParseVideoPayload(const void *payload, size_t length, StreamVideoPacketView &view);

    // The shape goes with the record when its flags say so.
    static KGLStreamBytes BuildCursorPayload(const CursorInfo &info, const void *shape);
    // Width and height 0 to 256 and, with a shape, the whole shape present.
    static bool ParseCursorPayload(const void *payload, size_t length, StreamCursorPacketView &view);

    // Client datagrams ------------------------------------------------------

    // Body length, CRC-32 of the body, body.
    static KGLStreamBytes BuildCommandDatagram(const void *body, uint32_t length);
    // Accepted when the length is at least 8, equals L + 8 and the CRC
    // matches; the body is where the datagram's bytes are.
    static bool ParseCommandDatagram(const void *bytes, size_t length, const uint8_t *&body, uint32_t &bodyLength);

    // The UTF-8 "commands" document with one "login" element (its token) or
    // one "sent_sound" element (the packet number); empty when memory runs
    // out.
    static KGLStreamBytes BuildLoginDocument(const wchar_t *pwszToken);
    static KGLStreamBytes BuildSentSoundDocument(uint64_t id);
    // The requests of a document: (element name, attribute text) for each
    // "login" ("token") and "sent_sound" ("id") child of the first
    // top-level "commands" element; false without that element.
    static bool ParseCommandsDocument(const void *body, uint32_t length,
                                      std::vector<std::pair<std::wstring, std::wstring>> &requests);
    // Upper-case hexadecimal without leading zeros, and back (false when
    // the text is empty, holds anything else or does not fit 64 bits).
    static std::wstring FormatSoundId(uint64_t id);
    static bool ParseSoundId(const std::wstring &text, uint64_t &id);

    // Login ---------------------------------------------------------------------

    // "100 hello " + Base64 of the 12 challenge bytes + line feed.
    static std::wstring BuildGreeting(const uint8_t *challenge, uint32_t length);
    // The MD5 of the password's UTF-8 bytes and the challenge bytes in 32
    // upper-case hexadecimal digits.
    static std::wstring ComputeLoginResponse(const wchar_t *pwszPassword, const uint8_t *challenge, uint32_t length);
    // The challenge of a greeting's reply text ("hello" and the Base64
    // token): false when the word or a decodable token is missing.
    static bool ParseGreetingText(const std::wstring &text, std::wstring &token, std::vector<uint8_t> &challenge);

    // Lines -----------------------------------------------------------------------

    // The first number on the line is the status, the rest after the
    // following blanks the text (line feed and carriage return removed);
    // false when the line does not start with a number that fits an int.
    static bool ParseReply(const std::wstring &line, int &status, std::wstring &text);
    // UTF-8 bytes of a line, a line feed appended when missing.
    static KGLStreamBytes EncodeLine(const std::wstring &line);
    // The line decoded from UTF-8.
    static std::wstring DecodeLine(const void *bytes, size_t length);
};

// One command line: the word and its name=value pairs, sorted by name, a
// later pair of a name replacing an earlier one.
class NSL_EXPORT KGLStreamCommand
{
public:
    void Parse(const std::wstring &line);

    const std::wstring &GetWord() const { return m_word; }
    // The value text of a name; null when not given.
    const std::wstring *Find(const wchar_t *pwszName) const;
    // A decimal value with an optional sign within [minimum, maximum];
    // false (value untouched) when absent or when it does not fit.
    bool GetInteger(const wchar_t *pwszName, int64_t minimum, int64_t maximum, int64_t &value) const;
    bool GetInt32(const wchar_t *pwszName, int32_t &value) const;
    size_t GetPairCount() const { return m_pairs.size(); }

private:
    std::wstring m_word;
    std::vector<std::pair<std::wstring, std::wstring>> m_pairs;
};

// The recording request of "begin_sound", defaults filled in.
struct NSL_EXPORT StreamSoundRequest
{
    int32_t frequency = 22050;
    int32_t channels = 2;
    int32_t rate = 40000;
    int32_t blockRequest = 1024;

    void Read(const KGLStreamCommand &command);
};

class NSL_EXPORT KGLStreamCommands
{
public:
    // "video_scale": 0 full size, 1 half; above 1 stored as 1, below 0 as 0
    // (the scale is a shift count).  False when "scale" is not given.
    static bool ReadVideoScale(const KGLStreamCommand &command, int32_t &scale);
    // Up to 64 integers of a line after "update_video_dct" into the table in
    // natural order; the others stay.  The count stored.
    static uint32_t ReadQuantTableLine(const std::wstring &line, int32_t table[64]);
    // Whether the request bitmap of "frame_rate" asks for the macroblock:
    // one bit per block, most significant bit of each byte first.
    static bool IsBlockRequested(const uint8_t *bitmap, uint32_t length, uint32_t block);

    // Client lines.
    static std::wstring BeginSoundLine(int32_t frequency, int32_t channels, int32_t rate, int32_t block);
    static std::wstring QuantTableLines(int32_t index, const int32_t table[64]);
    static std::wstring VideoParamLine(int32_t refresh, int32_t frame, int32_t limDiff, int32_t limI,
                                       int32_t thresholdI);
    static std::wstring FrameRateLine(uint32_t bytes, uint32_t duration, uint32_t requestBytes);
};

} // namespace KovaraGL
