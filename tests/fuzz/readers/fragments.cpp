// Readers of the fragment files and the buffered file: the fragment index
// document, a fragment in the adaptive Huffman code ("qdx"), and the lines
// and reads of a buffered file over any bytes.
#include "fuzz_text_support.h"

#include "tests/support/codec/fragment_test_support.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_fragment_file.h"
#include "common/kovara/ksys_string.h"

#include <algorithm>
#include <string>

using Fuzz::FromText;

namespace {

using CodecTest::HuffmanCoded;
using CodecTest::KMapOpener;
using CodecTest::NewMemoryFile;

// Reads the file to its end (at most nCap bytes) in pieces, checking each
// read against its request; the bytes read.
Fuzz::Bytes ReadThrough(KSystem::KFileInterface &file, size_t nCap, Fuzz::Check &check)
{
    // The cap is tested before each read, not after, so the last piece can carry the total past
    // it: with nCap 64, two full reads return 74 bytes.
    Fuzz::Bytes all;
    uint8_t piece[41];
    while (all.size() < nCap) {
        // The marker sits just behind the 37 requested bytes but still inside the array, so an
        // overrun of one byte shows up in the check below. It is set again for every read.
        piece[37] = 0xA5;
        const uint32_t n = file.Read(piece, 37);
        check.Expect(n <= 37, "more bytes than asked for");
        check.Expect(piece[37] == 0xA5, "a byte written past the read");
        // A count above 37 has already failed the check; stopping here keeps the insert below from
        // copying bytes beyond the array.
        if (n == 0 || n > 37)
            break;
        all.insert(all.end(), piece, piece + n);
    }
    check.Expect(file.GetPosition() <= file.GetLength() || file.GetLength() == 0, "position beyond the length");
    return all;
}

Fuzz::Bytes Pattern(size_t n, uint8_t first)
{
    Fuzz::Bytes bytes(n);
    // The cast wraps modulo 256: with first 1, index 36 gives 253 and index 37 gives 260, stored
    // as 4. As 7 is odd, no value repeats within 256 bytes, so a misplaced byte differs from the
    // right one.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i * 7);
    return bytes;
}

// The index document over a few fixed fragment files, opened, read through,
// sought and duplicated.
class FragmentIndexReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "fragment_index"; }
    uint32_t SeedNumber() const override { return 0xF1A6; }
    void SetUp() override
    {
        // These names and lengths are the ones the seeds' index documents refer to, so they must
        // change together.
        m_opener.m_files[L"a.dat"] = Pattern(100, 1);
        m_opener.m_files[L"dir/b.dat"] = Pattern(50, 3);
        Fuzz::Bytes text;
        for (int i = 0; i < 300; ++i)
            text.push_back(static_cast<uint8_t>("index fragment "[i % 15]));
        // The text is 20 repeats of a 15-character phrase, 300 bytes before coding, which is the
        // size the seed declares for c.qdx.
        m_opener.m_files[L"c.qdx"] = HuffmanCoded(text);
    }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The same file appears twice with its size written differently; 32h taken as hexadecimal
        // is 50, the length of dir/b.dat.
        seeds.push_back(Fuzz::MakeSeed(
            "three fragments",
            FromText("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<fragments>\r\n"
                     "  <fragment file=\"a.dat\" size=\"100\"/>\r\n"
                     "  <fragment file=\"dir/b.dat\" size=\"0\"/>\r\n"
                     "  <fragment file=\"c.qdx\" size=\"300\" encode=\"qdx\"/>\r\n"
                     "  <fragment file=\"dir/b.dat\" size=\"32h\"/>\r\n"
                     "</fragments>\r\n")));
        // This seed puts size before file, adds an unrelated element and declares 40 bytes of a
        // file that holds 100.
        seeds.push_back(Fuzz::MakeSeed(
            "one fragment, other elements",
            FromText("<fragments><note/><fragment size=\"40\" file=\"a.dat\" encode=\"none\"/></fragments>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KFragmentFile file;
        KSystem::KFileInterface *pIndex = NewMemoryFile(input);
        const int nResult = file.OpenFragments(*pIndex->GetInputStream(), &m_opener);
        // The index file goes away before the first read, so everything below works only with what
        // OpenFragments kept.
        delete pIndex;
        check.Expect(nResult == 0 || nResult == 1, "result word");
        if (nResult != 0) {
            check.Expect(!check.Intact(), "seed refused");
            return;
        }
        const Fuzz::Bytes all = ReadThrough(file, 64u << 10, check);
        // Only an unaltered seed is held to this equality; an altered index may declare sizes its
        // files cannot fill, and the 64 KB cap bounds the reading.
        if (check.Intact())
            check.Expect(all.size() == file.GetLength(), "seed not read whole");
        file.Seek(-1, KSystem::KFileInterface::seekEnd);
        ReadThrough(file, 64, check);
        file.Seek(static_cast<int64_t>(file.GetLength() / 2), KSystem::KFileInterface::seekBegin);
        KSystem::KFileInterface *pCopy = file.Duplicate();
        check.Expect(pCopy != nullptr, "no duplicate");
        if (pCopy != nullptr) {
            // Positions are compared before the copy is read, since reading would move it.
            check.Expect(pCopy->GetPosition() == file.GetPosition(), "duplicate moved");
            ReadThrough(*pCopy, 256, check);
            delete pCopy;
        }
        // Adding INT64_MIN to a position that is zero or more cannot overflow, yet lands far below
        // zero; the file must then stand at 0.
        file.Seek(INT64_MIN, KSystem::KFileInterface::seekCurrent);
        check.Expect(file.GetPosition() == 0, "seek before the start");
    }

private:
    KMapOpener m_opener;
};

// A "qdx" fragment's code, read through a fragment file that declares more
// decoded bytes than the seed holds.
class FragmentQdxReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "fragment_qdx"; }
    uint32_t SeedNumber() const override { return 0xF1A7; }
    // Each input prepares a full tree set and a 64 KB bit buffer.
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The corpora are kept for Read to compare with. Each is shorter than the 4096 bytes the
        // index there declares.
        m_corpora = {CodecTest::TextBytes(3000), CodecTest::RandomBytes(700, 9), Fuzz::Bytes(2000, 0)};
        int n = 0;
        for (const Fuzz::Bytes &data : m_corpora)
            seeds.push_back(Fuzz::MakeSeed("corpus " + std::to_string(n++), HuffmanCoded(data)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Declared before the fragment file, the opener is destroyed after it.
        KMapOpener opener;
        opener.m_files[L"x.qdx"] = input;
        opener.m_files[L"tail.dat"] = Fuzz::Bytes{'e', 'n', 'd'};
        static const char kIndex[] = "<fragments><fragment file=\"x.qdx\" size=\"4096\" encode=\"qdx\"/>"
                                     "<fragment file=\"tail.dat\" size=\"3\"/></fragments>";
        KSystem::KFragmentFile file;
        const Fuzz::Bytes index = FromText(kIndex);
        KSystem::KFileInterface *pIndex = NewMemoryFile(index);
        const int nResult = file.OpenFragments(*pIndex->GetInputStream(), &opener);
        delete pIndex;
        // The index is constant and only the coded bytes vary, so even a damaged code must not
        // make opening fail.
        check.Expect(nResult == 0, "index refused");
        if (nResult != 0)
            return;
        const Fuzz::Bytes all = ReadThrough(file, 8192, check);
        // 4096 declared bytes plus the 3 of tail.dat make 4099.
        check.Expect(all.size() <= 4099, "more than the fragments hold");
        if (check.Intact()) {
            bool bKnown = false;
            // Read is not told which seed it got, so a match with any corpus will do. Only the
            // beginning is compared, because the output may run on past the corpus; the size test
            // keeps std::equal inside it.
            for (const Fuzz::Bytes &data : m_corpora)
                bKnown = bKnown || (all.size() >= data.size() && std::equal(data.begin(), data.end(), all.begin()));
            check.Expect(bKnown, "seed did not decode to its corpus");
        }
        // However little the damaged code yields, the next fragment must start at its declared
        // offset, 4096.
        file.Seek(4096, KSystem::KFileInterface::seekBegin);
        check.Expect(ReadThrough(file, 16, check) == (Fuzz::Bytes{'e', 'n', 'd'}), "fragment after the code");
    }

private:
    std::vector<Fuzz::Bytes> m_corpora;
};

// A buffered file over the input: its lines in every character set, and its
// reads, must take every byte exactly once.
class BufferedLinesReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "buffered_lines"; }
    uint32_t SeedNumber() const override { return 0xB0FF; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("lines", FromText("first\r\nsecond\n\nthird \x1A fourth\r\nlast")));
        const wchar_t kWide[] = L"\uFEFFaĊb\r\nc\n一二\r\n";
        Fuzz::Bytes wide;
        for (const wchar_t *p = kWide; *p != 0; ++p) {
            // The low byte goes first, so U+FEFF becomes FF FE. U+010A becomes 0A 01, whose first
            // byte looks like a line feed to a search that goes byte by byte.
            wide.push_back(static_cast<uint8_t>(*p));
            wide.push_back(static_cast<uint8_t>(*p >> 8));
        }
        seeds.push_back(Fuzz::MakeSeed("utf-16 lines", wide));
        seeds.push_back(Fuzz::MakeSeed("long line", Fuzz::Bytes(700, 'x')));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        for (int nEncoding = 0; nEncoding <= 4; ++nEncoding) {
            KSystem::KFileInterface *pFile = NewMemoryFile(input);
            KSystem::KBufferedFile buffered(nullptr, pFile, true);
            // The encoding is set before the first line is read, and each value gets a fresh file
            // because reading uses it up.
            buffered.m_nEncoding = nEncoding;
            size_t nTotal = 0;
            KSystem::KString line;
            for (uint32_t n; (n = buffered.ReadLine(line)) != 0;) {
                nTotal += n;
                // This ends the loop even if ReadLine never returns 0; the excess then fails the
                // check below. The counts must include line ends: "first" with its CR LF counts 7.
                if (nTotal > input.size())
                    break;
            }
            check.Expect(nTotal == input.size(), "lines did not take every byte once");
        }
        KSystem::KFileInterface *pFile = NewMemoryFile(input);
        KSystem::KBufferedFile buffered(nullptr, pFile, true);
        uint8_t piece[101];
        size_t nTotal = 0;
        for (uint32_t n; nTotal <= input.size() && (n = buffered.Read(piece, 100)) != 0;) {
            check.Expect(n <= 100, "more bytes than asked for");
            nTotal += n;
            // The position must follow the bytes handed out, not those buffered ahead.
            check.Expect(buffered.GetPosition() == nTotal, "position after a read");
        }
        check.Expect(nTotal == input.size(), "reads did not take every byte once");
    }
};

// Nothing else here creates the readers; these objects are constructed during static
// initialisation.
Fuzz::Registration<FragmentIndexReader> s_fragmentIndex;
Fuzz::Registration<FragmentQdxReader> s_fragmentQdx;
Fuzz::Registration<BufferedLinesReader> s_bufferedLines;

} // namespace
