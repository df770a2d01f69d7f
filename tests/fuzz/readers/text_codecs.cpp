// Readers of the text decoders of the newer generation's strings and of the
// previous generation's wide string: comma-separated values (read line by
// line through the string parser), hexadecimal digits and C-language
// escapes.  Each input is taken as text twice: every byte one unit, and
// every two bytes one UTF-16 unit.  The seeds are made by the matching
// encoders, whose output must decode to what they were given.
#include "fuzz_harness.h"

#include "base/ngen_string.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"

#include <cstring>
#include <string>

using KSystem::KObjectArray;
using KSystem::KString;
using KSystem::KStringParser;

namespace {

typedef std::wstring Units;

// The input's two readings as text.
std::vector<Units> Readings(const Fuzz::Bytes &input)
{
    Units bytes(input.begin(), input.end());
    Units pairs;
    for (size_t i = 0; i + 1 < input.size(); i += 2)
        pairs.push_back(static_cast<wchar_t>(input[i] | input[i + 1] << 8));
    return {bytes, pairs};
}

// The units of a text as seed bytes: one byte each when all fit, else UTF-16
// little-endian pairs.
Fuzz::Bytes SeedBytes(const Units &text, bool bWide)
{
    Fuzz::Bytes bytes;
    for (wchar_t ch : text) {
        bytes.push_back(static_cast<uint8_t>(ch));
        if (bWide)
            bytes.push_back(static_cast<uint8_t>(ch >> 8));
    }
    return bytes;
}

Units Of(const KString &str) { return str.GetBuffer() != nullptr ? Units(str.GetBuffer(), str.GetLength()) : Units(); }

typedef std::vector<Units> Row;

// A CSV line as the encoder makes it: each field escaped and quoted when it
// needs quotes; a lone empty field is quoted, so that the line is not empty.
Units EncodeLine(const Row &row)
{
    Units line;
    for (size_t i = 0; i < row.size(); ++i) {
        KString encoded;
        bool bQuotes = false;
        KString::EncodeCSVString(row[i].c_str(), encoded, bQuotes);
        if (row.size() == 1 && row[i].empty())
            bQuotes = true;
        if (i != 0)
            line += L',';
        line += bQuotes ? L"\"" + Of(encoded) + L"\"" : Of(encoded);
    }
    return line + L"\r\n";
}

// Every line of the text read through the parser; each read must move on.
// The rows, with the lines' results.
std::vector<Row> ReadLines(const Units &text, std::vector<int> &results, Fuzz::Check &check)
{
    std::vector<Row> rows;
    KStringParser parser;
    const KString string(text.data(), static_cast<int>(text.size()));
    parser.AttachString(string);
    while (parser.GetIndex() < parser.GetLength()) {
        const uint32_t nAt = parser.GetIndex();
        KObjectArray<KString> fields;
        const int nResult = parser.ParseCommaSeparatedValues(fields);
        check.Expect(nResult == 0 || nResult == 1, "result word");
        if (parser.GetIndex() <= nAt) {
            check.Fail(Fuzz::kindHang, "a line read does not move on");
            break;
        }
        check.Expect(fields.GetLength() <= parser.GetIndex() - nAt + 1, "more fields than units");
        Row row;
        for (uint32_t i = 0; i < fields.GetLength(); ++i) {
            const KString *pField = fields.GetAt(i);
            check.Expect(pField != nullptr, "a missing field");
            row.push_back(pField != nullptr ? Of(*pField) : Units());
        }
        rows.push_back(row);
        results.push_back(nResult);
    }
    return rows;
}

class CSVReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "csv"; }
    uint32_t SeedNumber() const override { return 0xC5F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        m_tables = {
            {{L"a", L"b", L"c"}, {L"1", L"", L"3.5"}, {L""}},
            {{L"say \"hi\"", L"x,y", L"line\r\nbreak"}, {L"  lead", L"trail  ", L"\\back\\"}},
            {{L"日本語", L"カタカナ", L"é"}, {L"\"", L"\"\"", L","}, {L"", L""}},
        };
        for (size_t t = 0; t < m_tables.size(); ++t) {
            Units text;
            for (const Row &row : m_tables[t])
                text += EncodeLine(row);
            m_texts.push_back(text);
            seeds.push_back(Fuzz::MakeSeed("table " + std::to_string(t), SeedBytes(text, t == 2)));
        }
        // Hand lines: a bare line feed, a quote left open, text after a
        // closing quote.
        const Units kHand = L"x,\"y\"\ny,\"open\r\n\"q\"tail,z\r,,\r\n";
        seeds.push_back(Fuzz::MakeSeed("malformed lines", SeedBytes(kHand, false)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        for (const Units &text : Readings(input)) {
            std::vector<int> results;
            const std::vector<Row> rows = ReadLines(text, results, check);
            if (check.Intact())
                for (size_t t = 0; t < m_texts.size(); ++t)
                    if (text == m_texts[t])
                        check.Expect(rows == m_tables[t], "seed's table not read back");
            // Every sound line encodes to a line that reads back the same.
            for (size_t i = 0; i < rows.size(); ++i) {
                bool bZero = false;
                for (const Units &field : rows[i])
                    bZero = bZero || field.find(L'\0') != Units::npos;
                if (results[i] != 0 || bZero || rows[i].empty())
                    continue;
                std::vector<int> again;
                const std::vector<Row> back = ReadLines(EncodeLine(rows[i]), again, check);
                check.Expect(back.size() == 1 && back[0] == rows[i] && again[0] == 0,
                             "an encoded line does not read back");
            }
        }
    }

private:
    std::vector<std::vector<Row>> m_tables;
    std::vector<Units> m_texts;
};

class HexReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "hex"; }
    uint32_t SeedNumber() const override { return 0x4E7; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        Fuzz::Bytes all(256);
        for (int i = 0; i < 256; ++i)
            all[i] = static_cast<uint8_t>(i * 7 + 3);
        KString encoded;
        KString::EncodeHex(all.data(), static_cast<uint32_t>(all.size()), encoded);
        seeds.push_back(Fuzz::MakeSeed("every byte", SeedBytes(Of(encoded), false)));
        const uint8_t kShort[] = {0x0A, 0xFF, 0x00, 0x7F};
        KString::EncodeHex(kShort, sizeof kShort, encoded);
        Units lower = Of(encoded);
        for (wchar_t &ch : lower)
            ch = ch >= L'A' && ch <= L'F' ? static_cast<wchar_t>(ch + 32) : ch;
        seeds.push_back(Fuzz::MakeSeed("lower case, odd digit", SeedBytes(lower + L"7", false)));
        seeds.push_back(Fuzz::MakeSeed("wide digits", SeedBytes(Of(encoded) + L" zz", true)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        for (const Units &text : Readings(input)) {
            const Units terminated = text.substr(0, text.find(L'\0'));
            for (int nLength : {static_cast<int>(text.size()), -1}) {
                const Units &read = nLength < 0 ? terminated : text;
                KSystem::KArray<uint8_t> bytes;
                check.Expect(KString::DecodeHex(bytes, text.c_str(), nLength) == 0, "result word");
                check.Expect(bytes.GetLength() == read.size() / 2, "not one byte for every two digits");
                for (uint32_t i = 0; i < bytes.GetLength() && i < read.size() / 2; ++i)
                    check.Expect(bytes[i] == (Nibble(read[2 * i]) << 4 | Nibble(read[2 * i + 1])), "a byte misread");
                // The bytes encode to digits that decode to them.
                KString encoded;
                KString::EncodeHex(bytes.GetBuffer(), bytes.GetLength(), encoded);
                check.Expect(encoded.GetLength() == 2 * bytes.GetLength(), "two digits for every byte");
                KSystem::KArray<uint8_t> back;
                KString::DecodeHex(back, encoded.GetBuffer(), static_cast<int>(encoded.GetLength()));
                check.Expect(back.GetLength() == bytes.GetLength() &&
                                 (bytes.GetLength() == 0 ||
                                  std::memcmp(back.GetBuffer(), bytes.GetBuffer(), bytes.GetLength()) == 0),
                             "encoded bytes do not decode to themselves");
            }
        }
    }

private:
    static uint8_t Nibble(wchar_t ch)
    {
        if (ch >= L'0' && ch <= L'9')
            return static_cast<uint8_t>(ch - L'0');
        if (ch >= L'a' && ch <= L'f')
            return static_cast<uint8_t>(ch - L'a' + 10);
        if (ch >= L'A' && ch <= L'F')
            return static_cast<uint8_t>(ch - L'A' + 10);
        return 0;
    }
};

bool IsHexDigit(wchar_t ch)
{
    return (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F');
}

class CEscapeReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "c_escape"; }
    uint32_t SeedNumber() const override { return 0xCE5; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const Units kTexts[] = {L"tab\there \"quoted\" 'single' back\\slash\r\nbell\a?", L"ゲーム\x01\x1F\x0B\x0C end"};
        int n = 0;
        for (const Units &text : kTexts) {
            KString encoded;
            KString::EncodeCLangString(encoded, text.c_str());
            seeds.push_back(Fuzz::MakeSeed("newer " + std::to_string(n), SeedBytes(Of(encoded), n == 1)));
            NWideString older(text.c_str(), static_cast<int>(text.size()));
            older.EncodeCLangString();
            seeds.push_back(Fuzz::MakeSeed(
                "older " + std::to_string(n),
                SeedBytes(Units(static_cast<const wchar_t *>(older), older.GetLength()), n == 1)));
            ++n;
        }
        seeds.push_back(Fuzz::MakeSeed("numbers and unknown letters",
                                       SeedBytes(L"\\101\\x41\\q\\0\\777777\\xFFFFF\\X1g\\", false)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        for (const Units &text : Readings(input)) {
            const Units terminated = text.substr(0, text.find(L'\0'));
            // The newer generation's decoder reads up to the terminator.
            KString decoded;
            const int nResult = KString::DecodeCLangString(decoded, text.c_str());
            check.Expect(nResult == 0 || nResult == 3, "result word");
            check.Expect(decoded.GetLength() <= terminated.size(), "more units than the text");
            const Units plain = Of(decoded);
            // What decoded encodes to a text that decodes to it, unless a
            // control unit written as two digits is followed by a digit (the
            // decoder takes every digit) or a zero unit ends the encoding.
            bool bAmbiguous = plain.find(L'\0') != Units::npos;
            for (size_t i = 0; i + 1 < plain.size(); ++i)
                bAmbiguous = bAmbiguous || (plain[i] < 0x20 && IsHexDigit(plain[i + 1]));
            if (!bAmbiguous) {
                KString encoded, back;
                KString::EncodeCLangString(encoded, decoded.GetBuffer());
                check.Expect(KString::DecodeCLangString(back, encoded.GetBuffer()) == 0 && Of(back) == plain,
                             "newer: encoded text does not decode to itself");
            }
            // The previous generation's decoder reads every unit.
            NWideString older(text.data(), static_cast<int>(text.size()));
            older.DecodeCLangString();
            const Units olderPlain(static_cast<const wchar_t *>(older) != nullptr ? static_cast<const wchar_t *>(older)
                                                                                  : L"",
                                   older.GetLength());
            check.Expect(olderPlain.size() <= text.size(), "older: more units than the text");
            NWideString again(olderPlain.data(), static_cast<int>(olderPlain.size()));
            again.EncodeCLangString();
            again.DecodeCLangString();
            const Units round(static_cast<const wchar_t *>(again) != nullptr ? static_cast<const wchar_t *>(again) : L"",
                              again.GetLength());
            check.Expect(round == olderPlain, "older: encoded text does not decode to itself");
        }
    }
};

Fuzz::Registration<CSVReader> s_csv;
Fuzz::Registration<HexReader> s_hex;
Fuzz::Registration<CEscapeReader> s_cEscape;

} // namespace
