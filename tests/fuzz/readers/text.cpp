// Readers of text: the description reader (install logs among its seeds),
// the patch program's install log, the stream wide string's loaders and
// scans, the character-code converters, encoding detection, Base64 and the
// text encodings.
#include "fuzz_text_support.h"
#include "byte_file.h"

#include "base/ndescription.h"
#include "base/nsl_charcode.h"
#include "base/nsl_text_encoding.h"
#include "base/nstream_buffer.h"
#include "base/nstream_wide_string.h"
#include "base/system/nsl_file_object.h"
#include "common/kovara/ksys_text_encoding.h"
#include "patch/ninstall_log.h"

#include <cstring>
#include <memory>

using Fuzz::FromText;

namespace {

using Fuzz::ByteFile;

// A Japanese and ASCII text, as the seeds of the converters hold it.
const wchar_t kSample[] = L"ゲーム \"data\" <a href='x'>&amp; 12H 0101B ﾊﾝｶｸ 漢字テキスト\r\nline 2 = 3.25;\r\n";

// Asks for the size with a null buffer, then converts into a block of that size. The numbers are
// those of the names in TextSeeds: 0 shift_jis, 1 utf-8, 2 iso-2022-jp, 3 euc-jp, 4 utf-16.
Fuzz::Bytes Encoded(int nEncoding, const wchar_t *pszText)
{
    const uint32_t nUnits = static_cast<uint32_t>(std::wcslen(pszText));
    const int n = nslEncodeTextUnits(pszText, nUnits, nEncoding, nullptr, 0);
    // A count of zero or below gives an empty array, and the second call is skipped.
    Fuzz::Bytes bytes(n > 0 ? n : 0);
    if (n > 0)
        nslEncodeTextUnits(pszText, nUnits, nEncoding, reinterpret_cast<char *>(bytes.data()), n);
    return bytes;
}

void TextSeeds(std::vector<Fuzz::Seed> &seeds)
{
    // The place in this list is the encoding number given to Encoded, so the order must not
    // change.
    const char *const kNames[] = {"shift_jis", "utf-8", "iso-2022-jp", "euc-jp", "utf-16"};
    for (int e = 0; e < 5; ++e)
        seeds.push_back(Fuzz::MakeSeed(kNames[e], Encoded(e, kSample)));
    // EF BB BF is the UTF-8 byte order mark; the text after it is the same as in the plain utf-8
    // seed.
    Fuzz::Bytes marked = {0xEF, 0xBB, 0xBF};
    const Fuzz::Bytes utf8 = Encoded(1, kSample);
    marked.insert(marked.end(), utf8.begin(), utf8.end());
    seeds.push_back(Fuzz::MakeSeed("utf-8 with mark", marked));
    // FF FE is the little-endian UTF-16 byte order mark.
    Fuzz::Bytes wide = {0xFF, 0xFE};
    const Fuzz::Bytes utf16 = Encoded(4, kSample);
    wide.insert(wide.end(), utf16.begin(), utf16.end());
    seeds.push_back(Fuzz::MakeSeed("utf-16 with mark", wide));
}

const char kInstallLog[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<Setup>\r\n"
    "<created path=\"x\"/>\r\n"
    "<Directory path=\"D:\\Other\"/>\r\n"
    "<directory path=\"D:\\Game\">\r\n"
    "<file path=\"game.exe\"/>\r\n"
    "<directory path=\"data\"><directory path=\"bgm\"/></directory>\r\n"
    "</directory>\r\n"
    "<directory path=\"D:\\Game2\\\"/>\r\n"
    "</Setup>\r\n";

// Two readers share these seeds, so each seed must pass both: at least one mode of ReadDescription
// has to read it, and ReadLog has to accept it, even where it is no install log.
void DescriptionSeeds(std::vector<Fuzz::Seed> &seeds)
{
    seeds.push_back(Fuzz::MakeSeed("install log", FromText(kInstallLog)));
    // The escaped bytes are the UTF-8 form of three Japanese characters, and the header names no
    // encoding.
    seeds.push_back(Fuzz::MakeSeed(
        "install log, Japanese",
        FromText("<?xml version=\"1.0\"?><setup><directory path=\"D:\\\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\">"
                 "<file path=\"a.dat\"/></directory></setup>")));
    // Covers named, decimal and hexadecimal references: with them resolved, y is <AB and the text
    // of b is t&". All characters are ASCII, so the shift_jis label does not change the bytes.
    seeds.push_back(Fuzz::MakeSeed(
        "document", FromText("<?xml version=\"1.0\" encoding=\"shift_jis\"?><a x=\"1\" y=\"&lt;&#65;&#x42;\">"
                             "<b>t&amp;&quot;</b><!-- c --><c/></a>")));
    seeds.push_back(Fuzz::MakeSeed("backslash dialect", FromText("<a x=\"q\\\"uote\\\\\"><b.c d-e=\"1:2\">text\\n</b.c></a>")));
}

class DescriptionReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "description"; }
    uint32_t SeedNumber() const override { return 0xDE5C; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { DescriptionSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Set once one of the three modes accepts the input. The modes differ in dialect, so a
        // seed need not pass them all.
        bool bRead = false;
        for (int nMode = 0; nMode < 3; ++nMode) {
            // Each mode gets a new stream and a new root, so nothing read in one mode carries over
            // to the next.
            NStreamBuffer stream(input.data(), static_cast<uint32_t>(input.size()));
            NDescription root;
            const NSLResult result = root.ReadDescription(stream, nMode, nMode == 1 ? 0 : 1);
            // 0 means read and 1 refused; another value is an error even for a mutant.
            check.Expect(result == 0 || result == 1, "result word");
            bRead = bRead || result == 0;
            // The root is written after a refusal too, so whatever a failed read leaves in it must
            // still be writable. The output is not compared.
            NMemoryFile out;
            out.Create(0);
            root.WriteDescription(&out, 0, nMode, 1);
        }
        // Mutants may be refused by all modes; an unchanged seed may not.
        check.Expect(bRead || !check.Intact(), "seed refused in every mode");
    }
};

// The install log as the patch program handles it: read, the game folder
// looked up, a file added, written back and read again.
class InstallLogReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "install_log"; }
    uint32_t SeedNumber() const override { return 0x1057; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { DescriptionSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        ByteFile file(input);
        NInstallLog log;
        const NSLResult result = log.ReadLog(&file);
        check.Expect(result == 0 || result == 1, "result word");
        // A refused log ends the check here. An empty input may be refused even when it is
        // unchanged.
        if (result != 0) {
            check.Expect(!check.Intact() || input.size() == 0, "seed refused");
            return;
        }
        // The deeper folder is tried first, then the game folder. A mutant may hold neither, and
        // then no file is added. The pointer refers into the log, which has to stay alive while it
        // is used.
        NDescription *pGame = log.FindDirectory(L"D:\\Game\\data");
        if (pGame == nullptr)
            pGame = log.FindDirectory(L"D:\\Game");
        if (pGame != nullptr)
            NInstallLog::AddFile(pGame, L"patch.dat");
        NMemoryFile out;
        out.Create(0);
        check.Expect(log.WriteLog(&out) == 0, "log not written");
        // The same memory file is read back, so its position must return from the end of the
        // written data to the start.
        out.Seek(0, NSLFileObject::FromBegin);
        NInstallLog again;
        check.Expect(again.ReadLog(&out) == 0, "written log not read back");
        // D:\Game\data may have been found in a log where D:\Game itself is not. The second
        // condition lets that case pass, so only a folder the first log could find counts as lost.
        if (pGame != nullptr)
            check.Expect(again.FindDirectory(L"D:\\Game") != nullptr || log.FindDirectory(L"D:\\Game") == nullptr,
                         "game folder lost in the written log");
    }
};

// The stream wide string's loaders and its scans over what they load.
class StreamWideStringReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "stream_wide_string"; }
    uint32_t SeedNumber() const override { return 0x5775; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { TextSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // The null entry calls the loader without naming a character set. Under each entry any
        // bytes must load, so undecodable input is no reason to refuse.
        const char *const kCharsets[] = {nullptr, "utf-8", "shift_jis", "euc-jp", "iso-2022-jp", "utf-16"};
        for (const char *pszCharset : kCharsets) {
            // Loading uses up the file, so each load opens the input anew.
            ByteFile file(input);
            NStreamWideString text;
            check.Expect(text.LoadTextFile(&file, pszCharset) == 0, "load refused");
            Scan(text, check);
        }
        {
            ByteFile file(input);
            NStreamWideString text;
            // Only an odd size may be refused: 5 bytes are two UTF-16 units and a half.
            check.Expect(text.ReadUnicodeFile(&file) == 0 || input.size() % 2 != 0, "whole units refused");
            Scan(text, check);
        }
        {
            // This loader is checked for its result only; its text is not scanned.
            ByteFile file(input);
            NStreamWideString text;
            check.Expect(text.ReadTextFile(&file) == 0, "code-page text refused");
        }
    }

private:
    // Walks the loaded text twice from the start, first by lines and then by tokens. Both loops
    // count their steps against the text length, so a scan that stands still is reported as a hang
    // and does not stop the run.
    static void Scan(NStreamWideString &text, Fuzz::Check &check)
    {
        // Lines, then tokens and numbers: every step must move on.
        text.SetIndex(0);
        // A step that moves on uses at least one character, so a text of length 10 cannot need
        // more steps than the limit allows; the report comes when nSteps reaches 11.
        for (uint32_t nSteps = 0; text.SeekToNextLine() == 0; ++nSteps)
            if (nSteps > text.GetLength()) {
                check.Fail(Fuzz::kindHang, "line scan makes no progress");
                return;
            }
        text.SetIndex(0);
        NWideString token;
        int nType = 0;
        for (uint32_t nSteps = 0; !text.IsEndOfString(); ++nSteps) {
            if (nSteps > text.GetLength() + 1) {
                check.Fail(Fuzz::kindHang, "token scan makes no progress");
                return;
            }
            // The position before this pass. The readers below are tried in turn, each only while
            // the index is still here.
            const uint32_t nAt = text.GetIndex();
            // A radix of zero or more means that a number may start here. The integer reader goes
            // first, and the real number reader gets its turn if that one took nothing.
            if (text.GetNumberRadix() >= 0) {
                text.ReadLargeInteger(0);
                if (text.GetIndex() == nAt)
                    text.ReadRealNumber(0);
            }
            if (text.GetIndex() == nAt)
                text.GetToken(token, &nType);
            // Last resort: a character that no reader takes is stepped over. With this the loop
            // limit is reached only if a call moves the index back or this one fails to advance.
            if (text.GetIndex() == nAt && !text.IsEndOfString())
                text.GetCharacter();
        }
    }
};

// Converts with the count-then-convert convention into a block of exactly
// the counted size (a write past it is caught by the allocator), then into a
// block of half that size (the converter must cut, not overrun).
template <class In, class Out, class Convert>
void CountThenConvert(const In *pSource, int nLength, Convert convert, Fuzz::Check &check, const char *pszWhat)
{
    // A null target of size 0 asks for the count alone.
    const int nCount = convert(pSource, nLength, static_cast<Out *>(nullptr), 0);
    // Stops here, since a negative count cannot size the blocks below.
    if (nCount < 0) {
        check.Fail(Fuzz::kindResult, std::string(pszWhat) + ": negative count");
        return;
    }
    std::unique_ptr<Out[]> pOut(new Out[nCount + 1]);
    // The second call has to agree with the first, as callers size their buffers by the count.
    const int nStored = convert(pSource, nLength, pOut.get(), nCount);
    check.Expect(nStored == nCount, pszWhat);
    std::unique_ptr<Out[]> pHalf(new Out[nCount / 2 + 1]);
    // A count of 7 gives room for 3. The result may be below the limit, because a character of
    // several units may not fit in what is left.
    const int nCut = convert(pSource, nLength, pHalf.get(), nCount / 2);
    check.Expect(nCut <= nCount / 2, pszWhat);
}

class CharcodeReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "charcode"; }
    uint32_t SeedNumber() const override { return 0xC0DE; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { TextSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const char *pBytes = reinterpret_cast<const char *>(input.data());
        const int n = static_cast<int>(input.size());
        // A zero-terminated copy, for the length -1 form.
        std::unique_ptr<char[]> pTerminated(new char[n + 1]);
        // Only the copy ends in a zero; the input's own bytes do not, so they are passed with
        // their length.
        std::memcpy(pTerminated.get(), pBytes, n);
        pTerminated[n] = 0;
        // With -1 the converter finds the end itself, so an input with a zero inside is read only
        // up to that zero, while the form with n covers all bytes.
        for (int nLength : {n, -1}) {
            const char *pSource = nLength < 0 ? pTerminated.get() : pBytes;
            CountThenConvert<char, wchar_t>(pSource, nLength, nslShiftJisToUnicode, check, "shift-jis to unicode");
            CountThenConvert<char, wchar_t>(pSource, nLength, nslEucJpToUnicode, check, "euc-jp to unicode");
            // nslDecodeUtf8 takes its target before its source, so the lambda puts the arguments
            // in the order CountThenConvert uses.
            CountThenConvert<char, wchar_t>(
                pSource, nLength,
                [](const char *s, int l, wchar_t *d, int c) { return nslDecodeUtf8(d, c, s, l); }, check,
                "utf-8 to unicode");
        }
        // The bytes as UTF-16 units, back to the byte encodings.
        const int nUnits = n / 2;
        std::unique_ptr<wchar_t[]> pUnits(new wchar_t[nUnits + 1]);
        // Low byte first: 42 30 becomes 0x3042. Mutants can give unpaired surrogates, which the
        // encoders must also count and store alike.
        for (int i = 0; i < nUnits; ++i)
            pUnits[i] = static_cast<wchar_t>(input[2 * i] | input[2 * i + 1] << 8);
        pUnits[nUnits] = 0;
        for (int nLength : {nUnits, -1}) {
            CountThenConvert<wchar_t, char>(pUnits.get(), nLength, nslUnicodeToShiftJis, check, "unicode to shift-jis");
            CountThenConvert<wchar_t, char>(pUnits.get(), nLength, nslUnicodeToEucJp, check, "unicode to euc-jp");
            CountThenConvert<wchar_t, char>(pUnits.get(), nLength, nslEncodeUtf8, check, "unicode to utf-8");
        }
    }
};

class EncodingDetectReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "encoding_detect"; }
    uint32_t SeedNumber() const override { return 0xDE7E; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { TextSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const char *pBytes = reinterpret_cast<const char *>(input.data());
        const uint32_t n = static_cast<uint32_t>(input.size());
        const int nDetected = nslDetectEncoding(pBytes, n);
        // The range stops at 3, one below the limit for DetectCharset, so 4 is a failure here.
        check.Expect(nDetected >= -1 && nDetected <= 3, "detected encoding out of range");
        const uint32_t nCandidates = nslScanEncodingCandidates(pBytes, n);
        // 0x1F covers bits 0 to 4; a result with a higher bit set fails.
        check.Expect((nCandidates & ~0x1Fu) == 0, "candidate bits");
        const int nCharset = KSystem::DetectCharset(input.data(), static_cast<int>(n));
        check.Expect(nCharset >= -1 && nCharset <= 4, "detected character set out of range");
        // Bytes with a zero inside, read up to it.
        std::unique_ptr<char[]> pTerminated(new char[n + 1]);
        // The added zero gives the length -1 form an end when the input has none.
        std::memcpy(pTerminated.get(), pBytes, n);
        pTerminated[n] = 0;
        // Only the range is checked, not equality with the first result: with a zero inside, this
        // call sees fewer bytes and may rightly answer otherwise.
        const int nToZero = KSystem::DetectCharset(pTerminated.get(), -1);
        check.Expect(nToZero >= -1 && nToZero <= 4, "detected character set out of range");
    }
};

class Base64Reader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "base64"; }
    uint32_t SeedNumber() const override { return 0xB64; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Texts with no, one and two padding signs, one that goes on after its padding and a line
        // break, and one with '.' and ',', which the standard alphabet lacks. Each text is also
        // the name of its seed.
        const char *const kTexts[] = {"TWFu", "TWE=", "TQ==", "SGVsbG8sIHdvcmxkIQ==\r\n  QUJD",
                                      "44Ky44O844Og", "Lyoq.y,h", ""};
        for (const char *pszText : kTexts)
            seeds.push_back(Fuzz::MakeSeed(pszText, FromText(pszText)));
        // A longer seed made by the encoder itself. Base64 text is ASCII, so cutting each wide
        // character to a byte loses nothing, and Read widens it again.
        KSystem::KString encoded;
        const Fuzz::Bytes binary = Encoded(1, kSample);
        KSystem::EncodeBase64(encoded, binary.data(), static_cast<uint32_t>(binary.size()));
        Fuzz::Bytes text;
        for (uint32_t i = 0; i < encoded.GetLength(); ++i)
            text.push_back(static_cast<uint8_t>(encoded[i]));
        seeds.push_back(Fuzz::MakeSeed("encoded sample", text));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Each byte a unit, and pairs of bytes as units.
        std::vector<wchar_t> units(input.begin(), input.end());
        // Each seed has to be read by one alphabet at least, not by both.
        check.Expect(Decode(units, check) || !check.Intact(), "seed refused by both alphabets");
        std::vector<wchar_t> pairs;
        // Pairs reach units above 255, which single bytes cannot: "TW" becomes 0x5754. An odd last
        // byte is left out.
        for (size_t i = 0; i + 1 < input.size(); i += 2)
            pairs.push_back(static_cast<wchar_t>(input[i] | input[i + 1] << 8));
        // The result is not used, since a seed joined into pairs is no longer Base64 text.
        Decode(pairs, check);
    }

private:
    // True when either alphabet read the text.
    static bool Decode(std::vector<wchar_t> units, Fuzz::Check &check)
    {
        bool bRead = false;
        // Taken before the zero is added, so the form with a length does not count the terminator.
        // The vector is passed by value, which leaves the caller's units unchanged.
        const int nLength = static_cast<int>(units.size());
        units.push_back(0);
        for (bool bVariant : {false, true}) {
            KSystem::KArray<uint8_t> bytes;
            const int nResult = bVariant ? KSystem::DecodeBase64Variant(bytes, units.data(), nLength)
                                         : KSystem::DecodeBase64(bytes, units.data(), nLength);
            check.Expect(nResult == 0 || nResult == 1, "result word");
            bRead = bRead || nResult == 0;
            // Four characters hold three bytes, so 8 characters allow 6, plus a margin of 3 for an
            // incomplete last group.
            check.Expect(bytes.GetLength() <= static_cast<uint32_t>(nLength) * 3 / 4 + 3, "more bytes than the text holds");
            KSystem::KArray<uint8_t> toZero;
            // The length -1 form reads to the first zero. Its result is dropped, as the text may
            // end earlier than nLength and decode differently.
            bVariant ? KSystem::DecodeBase64Variant(toZero, units.data(), -1) : KSystem::DecodeBase64(toZero, units.data(), -1);
            if (nResult == 0) {
                // What decoded encodes and decodes to itself.
                KSystem::KString again;
                // The bytes are compared after the round, not the text: line breaks in the input
                // need not come back from the encoder.
                bVariant ? KSystem::EncodeBase64Variant(again, bytes.GetBuffer(), bytes.GetLength())
                         : KSystem::EncodeBase64(again, bytes.GetBuffer(), bytes.GetLength());
                KSystem::KArray<uint8_t> round;
                const int nAgain = bVariant ? KSystem::DecodeBase64Variant(round, again.GetBuffer(), again.GetLength())
                                            : KSystem::DecodeBase64(round, again.GetBuffer(), again.GetLength());
                // The lengths are compared before the contents, so memcmp stays within both
                // arrays, and it is skipped when there are no bytes to compare.
                check.Expect(nAgain == 0 && round.GetLength() == bytes.GetLength() &&
                                 (bytes.GetLength() == 0 ||
                                  std::memcmp(round.GetBuffer(), bytes.GetBuffer(), bytes.GetLength()) == 0),
                             "round trip of the decoded bytes");
            }
        }
        return bRead;
    }
};

class TextEncodingReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "text_encoding"; }
    uint32_t SeedNumber() const override { return 0x7E7; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { TextSeeds(seeds); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const char *pBytes = reinterpret_cast<const char *>(input.data());
        const uint32_t n = static_cast<uint32_t>(input.size());
        // The same five encoding numbers as in Encoded; each input is decoded under all of them,
        // whatever it was made from.
        for (int e = 0; e <= 4; ++e) {
            const int nCount = nslDecodeTextBytes(pBytes, n, e, nullptr, 0);
            check.Expect(nCount >= 0, "negative count");
            // A negative count is already reported and cannot size a buffer, so the next encoding
            // is tried.
            if (nCount < 0)
                continue;
            std::unique_ptr<wchar_t[]> pOut(new wchar_t[nCount + 1]);
            check.Expect(nslDecodeTextBytes(pBytes, n, e, pOut.get(), nCount) == nCount, "stored count");
            std::unique_ptr<wchar_t[]> pHalf(new wchar_t[nCount / 2 + 1]);
            // With half the room the decoder must cut: a count of 9 leaves space for 4, and no
            // more than 4 may be reported.
            check.Expect(nslDecodeTextBytes(pBytes, n, e, pHalf.get(), nCount / 2) <= nCount / 2, "cut count");
            NWideString output;
            // The string form must accept any bytes, so a mutant that is invalid in the encoding
            // is still decoded.
            check.Expect(nslDecodeText(output, NString(pBytes, static_cast<int>(n)), e) == 0, "decode refused");
            NString back;
            // The text is encoded again only to run the encoder over it. It is not compared with
            // the input, as invalid bytes need not survive decoding.
            nslEncodeText(back, output, e);
        }
        // The codes span -1 to 4, the same range that EncodingDetectReader allows from
        // DetectCharset, so each answer of the detector is also tried as an argument here.
        for (int nCode = -1; nCode <= 4; ++nCode) {
            KSystem::KString string;
            KSystem::DecodeText(string, nCode, input.data(), static_cast<int>(n));
            KSystem::KArray<uint8_t> bytes;
            KSystem::EncodeText(bytes, nCode, string.GetBuffer(), static_cast<int>(string.GetLength()));
        }
    }
};

// Each reader class of this file has its own registration object; a class added above needs one as
// well.
Fuzz::Registration<DescriptionReader> s_description;
Fuzz::Registration<InstallLogReader> s_installLog;
Fuzz::Registration<StreamWideStringReader> s_stream;
Fuzz::Registration<CharcodeReader> s_charcode;
Fuzz::Registration<EncodingDetectReader> s_detect;
Fuzz::Registration<Base64Reader> s_base64;
Fuzz::Registration<TextEncodingReader> s_textEncoding;

} // namespace
