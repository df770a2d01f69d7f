// Reader of the composer's path node text (KovaraGL::K3DPathNodeBlock::
// SetText): any text gives no nodes, or the count of a valid block, which
// its bytes after the header hold whole; the nodes read are written again and
// the written text reads back to the same nodes, bit for bit.
#include "fuzz_harness.h"

#include "tests/threed/geometry/path_node_fixtures.h"
#include "threed/geometry/k3d_path_node_block.h"

#include <cstring>
#include <string>

using KovaraGL::K3DPathNodeBlock;

namespace {

Fuzz::Bytes FromText(const std::wstring &text)
{
    return Fuzz::Bytes(text.begin(), text.end());
}

bool SameNodes(const K3DPathNodeBlock &a, const K3DPathNodeBlock &b)
{
    if (a.GetCount() != b.GetCount())
        return false;
    for (uint32_t i = 0; i < a.GetCount(); ++i) {
        uint8_t x[60], y[60];
        K3DPathNodeBlock::WriteNode(x, *a.GetNode(i));
        K3DPathNodeBlock::WriteNode(y, *b.GetNode(i));
        if (std::memcmp(x, y, sizeof(x)) != 0)
            return false;
    }
    return true;
}

class PathNodeBlockReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "path node block"; }
    uint32_t SeedNumber() const override { return 0x3D60; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("three nodes", FromText(path_node_fixtures::kText)));
        K3DPathNodeBlock one;
        K3DPathNodeBlock::Node node = {};
        node.words[5] = 0x12345678;
        one.SetNodes(1, &node);
        seeds.push_back(
            Fuzz::MakeSeed("one node", FromText(std::wstring(one.GetText().GetBuffer(), one.GetText().GetLength()))));
        m_nSeedCounts = {path_node_fixtures::kNodeCount, 1};
        for (const Fuzz::Seed &seed : seeds)
            m_seeds.push_back(seed.bytes);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Each byte is one UTF-16 unit, as a composition document's text.
        std::wstring text(input.begin(), input.end());
        K3DPathNodeBlock block;
        block.SetText(text.c_str());
        KSystem::KArray<uint8_t> buffer;
        const uint8_t *pCount = K3DPathNodeBlock::ValidateText(text.c_str(), buffer);
        if (pCount == nullptr)
            check.Expect(block.GetCount() == 0, "nodes from an invalid block");
        else {
            // A long enough block may say it holds no node.
            const uint32_t nCount = (uint32_t)pCount[0] | ((uint32_t)pCount[1] << 8) | ((uint32_t)pCount[2] << 16) |
                                    ((uint32_t)pCount[3] << 24);
            check.Expect(block.GetCount() == nCount, "not the count the block gives");
            check.Expect(block.GetCount() <= (buffer.GetLength() - 32) / 60, "more nodes than the block holds");
        }
        if (check.Intact())
            for (size_t i = 0; i < m_seeds.size(); ++i)
                if (input == m_seeds[i])
                    check.Expect(block.GetCount() == m_nSeedCounts[i], "a seed read with the wrong count");

        if (block.GetCount() == 0)
            return;
        block.MarkChanged();
        block.UpdateText();
        K3DPathNodeBlock back;
        const std::wstring written(block.GetText().GetBuffer(), block.GetText().GetLength());
        back.SetText(written.c_str());
        check.Expect(SameNodes(block, back), "the written text does not read back to the same nodes");
    }

private:
    std::vector<Fuzz::Bytes> m_seeds;
    std::vector<uint32_t> m_nSeedCounts;
};

Fuzz::Registration<PathNodeBlockReader> s_pathNodeBlock;

} // namespace
