// Fragment files whose fragments are stored in the adaptive Huffman code
// ("qdx"): delivered decoded among plain ones, and garbage in place of a
// code ends the read within the fragment.
#include <gtest/gtest.h>

#include "tests/support/codec/fragment_test_support.h"

#include "common/kovara/ksys_fragment_file.h"

#include <string>
#include <vector>

namespace {

using CodecTest::HuffmanCoded;
using CodecTest::KMapOpener;

typedef std::vector<uint8_t> Bytes;

Bytes Open(KMapOpener &opener, const std::string &index, uint32_t nRead, int &nResult)
{
    KSystem::KFragmentFile file;
    CodecTest::MemoryInput input(Bytes(index.begin(), index.end()));
    nResult = file.OpenFragments(input, &opener);
    Bytes bytes(nRead + 1, 0xEE);
    bytes.resize(file.Read(bytes.data(), nRead + 1));
    return bytes;
}

TEST(FragmentFileQdx, CodedFragmentsAreDeliveredDecoded)
{
    Bytes text;
    for (int i = 0; i < 3000; ++i)
        text.push_back((uint8_t)("fragment text, "[i % 15] + (i / 700)));
    KMapOpener opener;
    opener.m_files[L"plain.dat"] = Bytes{'<', '1', '2', '3', '>'};
    opener.m_files[L"text.qdx"] = HuffmanCoded(text);
    ASSERT_LT(opener.m_files[L"text.qdx"].size(), text.size());
    int nResult = -1;
    const Bytes got = Open(opener,
                           "<fragments><fragment file=\"plain.dat\" size=\"5\"/>"
                           "<fragment file=\"text.qdx\" size=\"3000\" encode=\"qdx\"/>"
                           "<fragment file=\"text.qdx\" size=\"7\" encode=\"QDX\"/></fragments>",
                           3012, nResult);
    EXPECT_EQ(0, nResult);
    Bytes expected = opener.m_files[L"plain.dat"];
    expected.insert(expected.end(), text.begin(), text.end());
    // "QDX" is not the code's name: that fragment is the stored bytes.
    const Bytes &coded = opener.m_files[L"text.qdx"];
    expected.insert(expected.end(), coded.begin(), coded.begin() + 7);
    EXPECT_EQ(expected, got);
}

TEST(FragmentFileQdx, GarbageEndsWithinTheFragment)
{
    KMapOpener opener;
    for (uint32_t seed = 1; seed <= 8; ++seed)
    {
        opener.m_files[L"noise.qdx"] = CodecTest::RandomBytes(64 * seed, seed);
        int nResult = -1;
        const Bytes got =
            Open(opener, "<fragments><fragment file=\"noise.qdx\" size=\"5000\" encode=\"qdx\"/></fragments>", 5000,
                 nResult);
        EXPECT_EQ(0, nResult);
        EXPECT_LE(got.size(), 5000u);
    }
    // An empty code yields nothing, and the read ends.
    opener.m_files[L"noise.qdx"] = Bytes();
    int nResult = -1;
    EXPECT_EQ(Bytes(), Open(opener, "<fragments><fragment file=\"noise.qdx\" size=\"50\" encode=\"qdx\"/></fragments>",
                            50, nResult));
    EXPECT_EQ(0, nResult);
}

} // namespace
