/*
 * Turns records into datagram bytes and text lines and reads them back. The binary Build methods
 * write a fixed little-endian head and join the body on; the matching Parse methods check the
 * length before they read and hand out pointers into the caller's buffer, which must therefore
 * outlive the view. Server packets nest: a sound, video or cursor payload is built first and
 * BuildServerDatagram wraps it. On the text side, DecodeLine yields the text that ParseReply or
 * KGLStreamCommand::Parse splits, and StreamSoundRequest and KGLStreamCommands read the parsed
 * pairs. The protocol methods are static and share no state.
 */
#include "common/kovaraglx/extra/kglx_media_stream_protocol.h"

#include "common/kovaraglx/extra/kglx_stream_buffers.h"

#include "codec/kcl_crc32_context.h"
#include "codec/kcl_md5_context.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstring>

namespace KovaraGL {

namespace {

// Assembles the value byte by byte, lowest byte first, so neither the host's byte order nor the
// pointer's alignment matters. The caller guarantees four readable bytes.
uint32_t ReadU32(const uint8_t *p)
{
    // The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
    // by 24 does not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint64_t ReadU64(const uint8_t *p)
{
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
    return ReadU32(p) | ((uint64_t)ReadU32(p + 4) << 32);
}
void WriteU32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
void WriteU64(uint8_t *p, uint64_t v)
{
    WriteU32(p, (uint32_t)v);
    WriteU32(p + 4, (uint32_t)(v >> 32));
}

// An empty block has the checksum 0 and its pointer is not looked at, so a null payload of length
// 0 is allowed. Builder and reader of command datagrams both come through here and so agree on the
// empty case.
uint32_t Crc(const void *bytes, uint32_t length)
{
    return length == 0 ? 0 : KovaraCL::CRC32Context::Checksum(bytes, length);
}

KGLStreamBytes Join(const uint8_t *head, size_t headLength, const void *tail, uint32_t tailLength)
{
    KGLStreamBytes out(head, head + headLength);
    // The tail pointer is used only for a non-zero length, which lets callers pass null for an
    // absent body.
    if (tailLength != 0)
        out.insert(out.end(), static_cast<const uint8_t *>(tail), static_cast<const uint8_t *>(tail) + tailLength);
    return out;
}

// A document's faults are the peer's: the base interface reports nothing,
// and a document without "commands" is ignored.
class SilentErrors : public KSystem::KParserErrorInterface
{};

// Writes a "commands" root with a single child element carrying a single attribute. Each failing
// step returns an empty vector, so callers test for emptiness rather than for an error code.
KGLStreamBytes BuildDocument(const wchar_t *pwszElement, const wchar_t *pwszName, const wchar_t *pwszValue)
{
    KSystem::KXMLDocument root;
    root.SetTag(L"commands");
    KSystem::KXMLDocument *pChild = root.CreateNode();
    if (pChild == nullptr)
        return {};
    pChild->SetTag(pwszElement);
    pChild->SetAttribute(pwszName, pwszValue);
    if (root.AddChildNode(pChild) < 0)
        return {};
    KGLStreamByteOutput out;
    if (root.WriteDocument(out) != 0)
        return {};
    return out.m_bytes;
}

// Line ends do not count as blanks, so the parsers below cut them off with TrimLineEnd before they
// split a line.
bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// Removes line feeds and carriage returns in any mix, but only from the end: "100 ok\r\n" becomes
// "100 ok". Trailing spaces stay.
std::wstring TrimLineEnd(const std::wstring &line)
{
    size_t n = line.size();
    while (n > 0 && (line[n - 1] == L'\n' || line[n - 1] == L'\r'))
        --n;
    return line.substr(0, n);
}

// A decimal number with an optional sign filling the whole text.
bool ParseDecimal(const std::wstring &text, int64_t &value)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    // Empty text and a lone sign both end here, since no digit follows.
    if (i == text.size())
        return false;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i)
    {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
        magnitude = magnitude * 10 + (uint64_t)(text[i] - L'0');
        if (magnitude > (1ull << 63))
            return false;
    }
    // The negative side reaches one further than the positive: 2^63 is allowed only with a minus
    // sign.
    if (!negative && magnitude > (uint64_t)INT64_MAX)
        return false;
    // The negation is done on the unsigned value, because 2^63 has no positive int64_t counterpart
    // to negate. The output is written only on success.
    value = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    return true;
}

std::wstring Decimal(int64_t v)
{
    return std::to_wstring(v);
}

} // namespace

// Records ---------------------------------------------------------------------

void StreamPacketHeader::Read(const uint8_t *bytes)
{
    type = ReadU32(bytes);
    payloadLength = ReadU32(bytes + 4);
    crc = ReadU32(bytes + 8);
    reserved = ReadU32(bytes + 12);
    sequence = ReadU64(bytes + 16);
}

void StreamPacketHeader::Write(uint8_t *bytes) const
{
    WriteU32(bytes, type);
    WriteU32(bytes + 4, payloadLength);
    WriteU32(bytes + 8, crc);
    WriteU32(bytes + 12, reserved);
    WriteU64(bytes + 16, sequence);
}

void VideoFrameInfo::Read(const uint8_t *bytes)
{
    width = ReadU32(bytes);
    height = ReadU32(bytes + 4);
    firstBlock = ReadU32(bytes + 8);
    blockCount = ReadU32(bytes + 12);
    differenceFlag = ReadU32(bytes + 16);
    // Bytes 21 to 23 pad the record to 24 bytes and are ignored on reading.
    quantShift = bytes[20];
}

void VideoFrameInfo::Write(uint8_t *bytes) const
{
    WriteU32(bytes, width);
    WriteU32(bytes + 4, height);
    WriteU32(bytes + 8, firstBlock);
    WriteU32(bytes + 12, blockCount);
    WriteU32(bytes + 16, differenceFlag);
    bytes[20] = quantShift;
    // The padding is cleared explicitly because callers pass an uninitialised stack buffer, whose
    // old contents would otherwise be sent.
    bytes[21] = bytes[22] = bytes[23] = 0;
}

void CursorInfo::Read(const uint8_t *bytes)
{
    // Signed fields travel as their 32-bit two's complement pattern, so a position of -1 is sent
    // as FF FF FF FF and comes back as -1.
    x = (int32_t)ReadU32(bytes);
    y = (int32_t)ReadU32(bytes + 4);
    flags = ReadU32(bytes + 8);
    cursorHandle = ReadU32(bytes + 12);
    width = (int32_t)ReadU32(bytes + 16);
    height = (int32_t)ReadU32(bytes + 20);
    hotSpotX = (int32_t)ReadU32(bytes + 24);
    hotSpotY = (int32_t)ReadU32(bytes + 28);
}

void CursorInfo::Write(uint8_t *bytes) const
{
    WriteU32(bytes, (uint32_t)x);
    WriteU32(bytes + 4, (uint32_t)y);
    WriteU32(bytes + 8, flags);
    WriteU32(bytes + 12, cursorHandle);
    WriteU32(bytes + 16, (uint32_t)width);
    WriteU32(bytes + 20, (uint32_t)height);
    WriteU32(bytes + 24, (uint32_t)hotSpotX);
    WriteU32(bytes + 28, (uint32_t)hotSpotY);
}

// Server datagrams ------------------------------------------------------------

KGLStreamBytes KGLMediaStreamProtocol::BuildServerDatagram(uint32_t type, uint64_t sequence, const void *payload,
                                                           uint32_t length)
{
    StreamPacketHeader header;
    header.type = type;
    header.payloadLength = length;
    // A login datagram carries 0 in place of a checksum whatever its payload holds. The reserved
    // field keeps its default of 0.
    header.crc = type == streamPacketLogin ? 0 : Crc(payload, length);
    header.sequence = sequence;
    uint8_t head[StreamPacketHeader::kSize];
    header.Write(head);
    return Join(head, sizeof head, payload, length);
}

// Accepts by length alone; the crc field is handed on in the header as it was read and is not
// compared here. On false the view is left untouched.
bool KGLMediaStreamProtocol::ParseServerDatagram(const void *bytes, size_t length, StreamDatagramView &view)
{
    if (bytes == nullptr || length < StreamPacketHeader::kSize)
        return false;
    StreamPacketHeader header;
    header.Read(static_cast<const uint8_t *>(bytes));
    // The declared length must match exactly, so both a cut-off datagram and one with trailing
    // bytes are refused. The sum is taken in 64 bits so that a large length field cannot wrap.
    if ((uint64_t)header.payloadLength + StreamPacketHeader::kSize != length)
        return false;
    view.header = header;
    view.payload = static_cast<const uint8_t *>(bytes) + StreamPacketHeader::kSize;
    view.payloadLength = header.payloadLength;
    return true;
}

// Puts both records into one stack buffer, packet header first and sound information right behind
// it; ParseSoundPayload relies on the same order.
KGLStreamBytes KGLMediaStreamProtocol::BuildSoundPayload(const QMASoundInfo &info, uint32_t sampleCount,
                                                         const void *coded, uint32_t codedLength)
{
    QMAPacketHeader header;
    header.version = 1;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = sampleCount;
    uint8_t head[QMAPacketHeader::kSize + QMASoundInfo::kSize];
    header.Write(head);
    info.Write(head + QMAPacketHeader::kSize);
    return Join(head, sizeof head, coded, codedLength);
}

bool KGLMediaStreamProtocol::ParseSoundPayload(const void *payload, size_t length, StreamSoundPacketView &view)
{
    const size_t kHead = QMAPacketHeader::kSize + QMASoundInfo::kSize;
    if (payload == nullptr || length < kHead)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    QMAPacketHeader header;
    header.Read(p);
    // The sample count is bounded before anything is stored, so a caller may size its buffers from
    // an accepted header.
    if (header.sampleCount > StreamSoundPacketView::kMaxSamples)
        return false;
    view.header = header;
    view.info.Read(p + QMAPacketHeader::kSize);
    view.coded = p + kHead;
    // The coded part has no length field of its own: it is whatever follows the two records, and
    // may be empty.
    view.codedLength = (uint32_t)(length - kHead);
    return true;
}

KGLStreamBytes KGLMediaStreamProtocol::BuildVideoPayload(const VideoFrameInfo &info, const void *bits, uint32_t length)
{
    uint8_t head[VideoFrameInfo::kSize];
    info.Write(head);
    return Join(head, sizeof head, bits, length);
}

bool KGLMediaStreamProtocol::ParseVideoPayload(const void *payload, size_t length, StreamVideoPacketView &view)
{
    if (payload == nullptr || length < VideoFrameInfo::kSize)
        return false;
    VideoFrameInfo info;
    info.Read(static_cast<const uint8_t *>(payload));
    // The zero and side checks come first, and the area is multiplied in 64 bits. With sides up to
    // 16384 the area limit still matters: 16384 x 4096 is exactly 2^26 and passes, 16384 x 4097
    // does not.
    if (info.width < 1 || info.width > VideoFrameInfo::kMaxSide || info.height < 1 ||
        info.height > VideoFrameInfo::kMaxSide || (uint64_t)info.width * info.height > VideoFrameInfo::kMaxPixels ||
        info.quantShift > VideoFrameInfo::kMaxQuantShift)
        return false;
    // The range in 64 bits, so that a first block near the top of its field
    // cannot wrap past the picture's count.
    const uint64_t total = info.GetBlockCount();
    const uint64_t first = info.firstBlock;
    const uint64_t end = first + info.blockCount;
    // A range outside the picture is clipped, not refused. For 640 x 480 the picture has 40 x 30 =
    // 1200 blocks: first 1190 with count 20 ends at 1210 and is cut to 10, while first 1200 leaves
    // a count of 0. firstBlock itself is not changed, so test the count before using it.
    if (first >= total)
        info.blockCount = 0;
    else if (end > total)
        info.blockCount = (uint32_t)(total - first);
    view.info = info;
    view.bits = static_cast<const uint8_t *>(payload) + VideoFrameInfo::kSize;
    view.bitsLength = (uint32_t)(length - VideoFrameInfo::kSize);
    return true;
}

KGLStreamBytes KGLMediaStreamProtocol::BuildCursorPayload(const CursorInfo &info, const void *shape)
{
    uint8_t head[CursorInfo::kSize];
    info.Write(head);
    uint32_t shapeLength = 0;
    // Both sides are bounded before they are multiplied, which keeps the int product at or below
    // 256 x 256 x 4 = 262144. When a condition fails, only the 32-byte record is sent.
    if (info.HasShape() && shape != nullptr && info.width > 0 && info.height > 0 &&
        info.width <= CursorInfo::kMaxSide && info.height <= CursorInfo::kMaxSide)
        shapeLength = (uint32_t)(info.width * info.height * 4);
    return Join(head, sizeof head, shape, shapeLength);
}

bool KGLMediaStreamProtocol::ParseCursorPayload(const void *payload, size_t length, StreamCursorPacketView &view)
{
    if (payload == nullptr || length < CursorInfo::kSize)
        return false;
    CursorInfo info;
    info.Read(static_cast<const uint8_t *>(payload));
    // The sides are checked even when no shape follows. Refusing negative values here is what
    // makes the casts to size_t below valid.
    if (info.width < 0 || info.width > CursorInfo::kMaxSide || info.height < 0 || info.height > CursorInfo::kMaxSide)
        return false;
    const size_t shapeLength = (size_t)info.width * (size_t)info.height * 4;
    // The subtraction cannot wrap because the length was found to be at least kSize above. Bytes
    // beyond the shape are tolerated.
    if (info.HasShape() && length - CursorInfo::kSize < shapeLength)
        return false;
    view.info = info;
    // A shape of zero width or height still gives a non-null pointer, with no bytes to read behind
    // it.
    view.shape = info.HasShape() ? static_cast<const uint8_t *>(payload) + CursorInfo::kSize : nullptr;
    return true;
}

// Client datagrams ------------------------------------------------------------

KGLStreamBytes KGLMediaStreamProtocol::BuildCommandDatagram(const void *body, uint32_t length)
{
    uint8_t head[8];
    WriteU32(head, length);
    WriteU32(head + 4, Crc(body, length));
    return Join(head, sizeof head, body, length);
}

bool KGLMediaStreamProtocol::ParseCommandDatagram(const void *bytes, size_t length, const uint8_t *&body,
                                                  uint32_t &bodyLength)
{
    if (bytes == nullptr || length < 8)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    const uint32_t declared = ReadU32(p);
    // The order of the two tests matters: the checksum runs over the declared number of bytes, so
    // that number must first be shown to equal what was received.
    if ((uint64_t)declared + 8 != length || ReadU32(p + 4) != Crc(p + 8, declared))
        return false;
    body = p + 8;
    bodyLength = declared;
    return true;
}

KGLStreamBytes KGLMediaStreamProtocol::BuildLoginDocument(const wchar_t *pwszToken)
{
    return BuildDocument(L"login", L"token", pwszToken != nullptr ? pwszToken : L"");
}

// The number goes out in the hexadecimal form of FormatSoundId, which ParseSoundId turns back; it
// is not decimal.
KGLStreamBytes KGLMediaStreamProtocol::BuildSentSoundDocument(uint64_t id)
{
    return BuildDocument(L"sent_sound", L"id", FormatSoundId(id).c_str());
}

bool KGLMediaStreamProtocol::ParseCommandsDocument(const void *body, uint32_t length,
                                                   std::vector<std::pair<std::wstring, std::wstring>> &requests)
{
    // Cleared before any check, so a false result leaves an empty list and not the requests of an
    // earlier call.
    requests.clear();
    if (body == nullptr)
        return false;
    KSystem::KXMLDocument document;
    KGLStreamByteInput input(static_cast<const uint8_t *>(body), length);
    SilentErrors errors;
    // The result of the read is not consulted; what counts is whether a "commands" element can be
    // found in the document afterwards.
    document.ReadDocument(input, &errors);
    KSystem::KXMLDocument *pCommands = nullptr;
    // The parsed object may itself be the "commands" element or may hold it as a child, so both
    // places are tried.
    if (document.GetNodeType() == KSystem::KXMLDocument::nodeElement && document.GetTag() == L"commands")
        pCommands = &document;
    else
        pCommands = document.GetChild(L"commands");
    if (pCommands == nullptr)
        return false;
    for (uint32_t i = 0; i < pCommands->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pCommands->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        const wchar_t *pwszAttribute = nullptr;
        // Elements with other tags are skipped without failing the document, and the remaining
        // children are still read.
        if (pChild->GetTag() == L"login")
            pwszAttribute = L"token";
        else if (pChild->GetTag() == L"sent_sound")
            pwszAttribute = L"id";
        else
            continue;
        KSystem::KString *pValue = pChild->GetAttribute(pwszAttribute);
        KSystem::KString tag = pChild->GetTag();
        const wchar_t *pwszTag = tag.GetTerminatedText();
        const wchar_t *pwszValue = pValue != nullptr ? pValue->GetTerminatedText() : nullptr;
        // A missing attribute is passed on as empty text, so the request stays in the list and the
        // caller must check the value. Document order and duplicates are kept.
        requests.emplace_back(pwszTag != nullptr ? pwszTag : L"", pwszValue != nullptr ? pwszValue : L"");
    }
    return true;
}

std::wstring KGLMediaStreamProtocol::FormatSoundId(uint64_t id)
{
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    // The loop runs at least once so that 0 gives "0". Digits come out lowest first and are
    // inserted at the front: 0x1F yields F, then 1, hence "1F".
    do
    {
        text.insert(text.begin(), kDigits[id & 15]);
        id >>= 4;
    } while (id != 0);
    return text;
}

bool KGLMediaStreamProtocol::ParseSoundId(const std::wstring &text, uint64_t &id)
{
    // Sixteen digits of four bits fill 64 bits exactly, so this limit keeps the shift below from
    // losing high digits. Leading zeros count towards it.
    if (text.empty() || text.size() > 16)
        return false;
    uint64_t value = 0;
    for (wchar_t c : text)
    {
        int digit;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else
            return false;
        value = (value << 4) | (uint64_t)digit;
    }
    id = value;
    return true;
}

// Login -------------------------------------------------------------------------

std::wstring KGLMediaStreamProtocol::BuildGreeting(const uint8_t *challenge, uint32_t length)
{
    KSystem::KString token;
    KSystem::EncodeBase64(token, challenge, length);
    const wchar_t *pwszToken = token.GetTerminatedText();
    return L"100 hello " + std::wstring(pwszToken != nullptr ? pwszToken : L"") + L"\n";
}

std::wstring KGLMediaStreamProtocol::ComputeLoginResponse(const wchar_t *pwszPassword, const uint8_t *challenge,
                                                          uint32_t length)
{
    KSystem::KArray<uint8_t> password;
    // A null or empty password adds no bytes, which leaves the digest of the challenge alone.
    const uint32_t nPassword = pwszPassword != nullptr && pwszPassword[0] != 0
                                   ? KSystem::EncodeText(password, KSystem::charsetUTF8, pwszPassword)
                                   : 0;
    KovaraCL::MD5Context md5;
    // The password must go in before the challenge, as the digest depends on the order of the
    // bytes, and Finish must run before the digest is read.
    md5.Update(password.GetBuffer(), nPassword);
    md5.Update(challenge, length);
    md5.Finish();
    KSystem::KString digest;
    const wchar_t *pwszDigest = md5.GetDigestString(digest);
    return pwszDigest != nullptr ? std::wstring(pwszDigest) : std::wstring();
}

bool KGLMediaStreamProtocol::ParseGreetingText(const std::wstring &text, std::wstring &token,
                                               std::vector<uint8_t> &challenge)
{
    const std::wstring line = TrimLineEnd(text);
    // A line shorter than five characters also compares unequal, so the index 5 below is within or
    // just at the end of the line.
    if (line.compare(0, 5, L"hello") != 0)
        return false;
    size_t i = 5;
    // Requires a blank after the word, so "hellos" is not taken for "hello".
    if (i < line.size() && !IsBlank(line[i]))
        return false;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    size_t end = i;
    while (end < line.size() && !IsBlank(line[end]))
        ++end;
    if (end == i)
        return false;
    std::wstring word = line.substr(i, end - i);
    KSystem::KArray<uint8_t> bytes;
    if (KSystem::DecodeBase64(bytes, word.c_str(), (int)word.size()) != 0)
        return false;
    // The outputs are set only after the token has decoded. The token is returned as it was
    // received, next to its bytes; anything after it on the line is ignored.
    token = word;
    challenge.assign(bytes.GetBuffer(), bytes.GetBuffer() + bytes.GetLength());
    return true;
}

// Lines -------------------------------------------------------------------------

bool KGLMediaStreamProtocol::ParseReply(const std::wstring &line, int &status, std::wstring &text)
{
    const std::wstring body = TrimLineEnd(line);
    size_t i = 0;
    while (i < body.size() && IsBlank(body[i]))
        ++i;
    size_t end = i;
    if (end < body.size() && (body[end] == L'-' || body[end] == L'+'))
        ++end;
    while (end < body.size() && body[end] >= L'0' && body[end] <= L'9')
        ++end;
    int64_t value = 0;
    if (!ParseDecimal(body.substr(i, end - i), value) || value < INT32_MIN || value > INT32_MAX)
        return false;
    while (end < body.size() && IsBlank(body[end]))
        ++end;
    status = (int)value;
    text = body.substr(end);
    return true;
}

KGLStreamBytes KGLMediaStreamProtocol::EncodeLine(const std::wstring &line)
{
    std::wstring full = line;
    // An empty line becomes a single line feed; a line that already ends in one is not given a
    // second.
    if (full.empty() || full.back() != L'\n')
        full += L'\n';
    KSystem::KArray<uint8_t> bytes;
    const uint32_t n = KSystem::EncodeText(bytes, KSystem::charsetUTF8, full.c_str(), (int)full.size());
    return KGLStreamBytes(bytes.GetBuffer(), bytes.GetBuffer() + n);
}

std::wstring KGLMediaStreamProtocol::DecodeLine(const void *bytes, size_t length)
{
    // The decoder takes the length as an int, so larger lengths are turned away before the cast.
    // An empty result therefore stands for refused input as well as for an empty line.
    if (bytes == nullptr || length == 0 || length > 0x7FFFFFFF)
        return std::wstring();
    KSystem::KString text;
    const int n = KSystem::DecodeText(text, KSystem::charsetUTF8, bytes, (int)length);
    const wchar_t *pwsz = text.GetTerminatedText();
    return pwsz != nullptr ? std::wstring(pwsz, (size_t)n) : std::wstring();
}

// Command lines -----------------------------------------------------------------

void KGLStreamCommand::Parse(const std::wstring &text)
{
    m_word.clear();
    m_pairs.clear();
    const std::wstring line = TrimLineEnd(text);
    size_t i = 0;
    while (i < line.size() && line[i] != L' ')
        ++i;
    m_word = line.substr(0, i);
    while (i < line.size())
    {
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        size_t nameEnd = i;
        while (nameEnd < line.size() && !IsBlank(line[nameEnd]) && line[nameEnd] != L'=')
            ++nameEnd;
        std::wstring name = line.substr(i, nameEnd - i);
        size_t j = nameEnd;
        while (j < line.size() && IsBlank(line[j]))
            ++j;
        if (j >= line.size() || line[j] != L'=')
        {
            // A name without "=" is ignored; the next pair starts after it.
            i = nameEnd > i ? nameEnd : i + 1;
            continue;
        }
        ++j;
        while (j < line.size() && IsBlank(line[j]))
            ++j;
        size_t valueEnd = j;
        while (valueEnd < line.size() && !IsBlank(line[valueEnd]))
            ++valueEnd;
        // Moves past the value before the empty-name test, so a stray "=5" is consumed and the
        // loop still advances.
        i = valueEnd;
        if (name.empty())
            continue;
        std::wstring value = line.substr(j, valueEnd - j);
        auto it = m_pairs.begin();
        // Finds the first name not less than the new one; inserting there keeps the list sorted,
        // and an equal name has its value replaced.
        while (it != m_pairs.end() && it->first < name)
            ++it;
        if (it != m_pairs.end() && it->first == name)
            it->second = value;
        else
            m_pairs.insert(it, std::make_pair(name, value));
    }
}

// The pointer leads into the command's own pairs and is good only until the next Parse or the
// command's end.
const std::wstring *KGLStreamCommand::Find(const wchar_t *pwszName) const
{
    for (const auto &pair : m_pairs)
        if (pair.first == pwszName)
            return &pair.second;
    return nullptr;
}

bool KGLStreamCommand::GetInteger(const wchar_t *pwszName, int64_t minimum, int64_t maximum, int64_t &value) const
{
    const std::wstring *pText = Find(pwszName);
    int64_t parsed = 0;
    if (pText == nullptr || !ParseDecimal(*pText, parsed) || parsed < minimum || parsed > maximum)
        return false;
    value = parsed;
    return true;
}

bool KGLStreamCommand::GetInt32(const wchar_t *pwszName, int32_t &value) const
{
    int64_t parsed = 0;
    if (!GetInteger(pwszName, INT32_MIN, INT32_MAX, parsed))
        return false;
    value = (int32_t)parsed;
    return true;
}

// The results are ignored on purpose of the defaults: a field whose value is absent or refused
// keeps what it held, so start from a fresh object to get the defaults. Only the block size is
// corrected afterwards; frequency, channels and rate are passed on as given.
void StreamSoundRequest::Read(const KGLStreamCommand &command)
{
    command.GetInt32(L"freq", frequency);
    command.GetInt32(L"ch", channels);
    command.GetInt32(L"rate", rate);
    command.GetInt32(L"buf", blockRequest);
    if (blockRequest < 1)
        blockRequest = 1024;
}

bool KGLStreamCommands::ReadVideoScale(const KGLStreamCommand &command, int32_t &scale)
{
    int32_t value = 0;
    if (!command.GetInt32(L"scale", value))
        return false;
    scale = value > 1 ? 1 : value < 0 ? 0 : value;
    return true;
}

uint32_t KGLStreamCommands::ReadQuantTableLine(const std::wstring &text, int32_t table[64])
{
    const std::wstring line = TrimLineEnd(text);
    uint32_t count = 0;
    size_t i = 0;
    while (count < 64)
    {
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        size_t end = i;
        while (end < line.size() && !IsBlank(line[end]))
            ++end;
        int64_t value = 0;
        // Stops at the first piece that is not a 32-bit number or at the end of the line. Entries
        // before it are already stored, so the caller has to look at the count to tell a full
        // table from a partial one.
        if (end == i || !ParseDecimal(line.substr(i, end - i), value) || value < INT32_MIN || value > INT32_MAX)
            break;
        table[count++] = (int32_t)value;
        i = end;
    }
    return count;
}

bool KGLStreamCommands::IsBlockRequested(const uint8_t *bitmap, uint32_t length, uint32_t block)
{
    if (bitmap == nullptr || block / 8 >= length)
        return false;
    // Block 10 lies in byte 1 under the mask 0x80 >> 2 = 0x20. Blocks beyond the bitmap were
    // answered with false above, so a short bitmap requests nothing for them.
    return (bitmap[block / 8] & (0x80 >> (block % 8))) != 0;
}

std::wstring KGLStreamCommands::BeginSoundLine(int32_t frequency, int32_t channels, int32_t rate, int32_t block)
{
    return L"begin_sound freq=" + Decimal(frequency) + L" ch=" + Decimal(channels) + L" rate=" + Decimal(rate) +
           L" buf=" + Decimal(block) + L"\n";
}

// Produces two lines, the command with the table's index and then the 64 numbers. The blank after
// the last number does no harm, as ReadQuantTableLine skips blanks and stops at 64.
std::wstring KGLStreamCommands::QuantTableLines(int32_t index, const int32_t table[64])
{
    std::wstring text = L"update_video_dct index=" + Decimal(index) + L"\n";
    for (int i = 0; i < 64; ++i)
        text += Decimal(table[i]) + L" ";
    return text + L"\n";
}

std::wstring KGLStreamCommands::VideoParamLine(int32_t refresh, int32_t frame, int32_t limDiff, int32_t limI,
                                               int32_t thresholdI)
{
    std::wstring text = L"update_video_param refresh_interval=" + Decimal(refresh);
    const std::pair<const wchar_t *, int32_t> kRest[] = {{L" frame_interval=", frame},
                                                         {L" lim_diff_block=", limDiff},
                                                         {L" lim_i_block=", limI},
                                                         {L" threshold_i_block=", thresholdI}};
    // The refresh interval is written whatever its value; the other four are left out when zero or
    // negative, so such a value cannot be sent through this line.
    for (const auto &pair : kRest)
        if (pair.second > 0)
            text += pair.first + Decimal(pair.second);
    return text + L"\n";
}

std::wstring KGLStreamCommands::FrameRateLine(uint32_t bytes, uint32_t duration, uint32_t requestBytes)
{
    // The unsigned counts widen to int64_t in Decimal, so values of 2^31 and more print as
    // positive numbers.
    return L"frame_rate bytes=" + Decimal(bytes) + L" duration=" + Decimal(duration) + L" req_iblock=" +
           Decimal(requestBytes) + L"\n";
}

} // namespace KovaraGL
