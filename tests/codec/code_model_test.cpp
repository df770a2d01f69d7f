// The adaptive models: the Huffman tree's insertion, counting, reordering
// and rescaling down to node positions and codes, and the frequency table's
// counting order, rescaling and costs.
#include "codec/kgl_qorda_symbol_statistics.h"
#include "codec/qorda_huffman_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Qorda::KGLQordaSymbolStatistics;

// LeafCode returns the length n and puts the code in the low n bits. Bit n - 1 is the branch taken
// at the root, so writing from there down spells the path from root to leaf.
std::string Code(const QordaHuffmanTree &tree, int32_t nNode)
{
    uint64_t code;
    const int n = tree.LeafCode(nNode, &code);
    std::string text;
    for (int i = n - 1; i >= 0; --i)
        text += (code >> i) & 1 ? '1' : '0';
    return text;
}

// Every invariant of a tree holding at least one symbol.
void ExpectSound(const QordaHuffmanTree &tree)
{
    // Nodes in use run from m_nTopIndex, the lightest, to the root at 512. Weights may repeat but
    // must not fall on the way up.
    for (int32_t k = tree.m_nTopIndex; k < 512; ++k)
        EXPECT_LE(tree.m_nodes[k].m_wWeight, tree.m_nodes[k + 1].m_wWeight) << "node " << k;
    for (int32_t k = tree.m_nTopIndex; k <= 512; ++k) {
        const QordaHuffmanNode &node = tree.m_nodes[k];
        // A link of zero or more is the index of the first of two adjacent children; a negative
        // link marks a leaf. A fresh tree must not be passed in: its root link 0x8000 would be
        // read as a child index far past node 512.
        if (node.m_nLink >= 0) {
            EXPECT_EQ(tree.m_nodes[node.m_nLink].m_wParent, k);
            EXPECT_EQ(tree.m_nodes[node.m_nLink + 1].m_wParent, k);
            EXPECT_EQ(node.m_wWeight, tree.m_nodes[node.m_nLink].m_wWeight + tree.m_nodes[node.m_nLink + 1].m_wWeight);
        } else {
            EXPECT_GE(node.m_wWeight, 1);
            // The escape's -1 is tested first, because the other leaves carry their symbol in the
            // low 31 bits. Only byte symbols are looked up in m_nSymbolTable.
            if (node.m_nLink == -1) {
                EXPECT_EQ(tree.m_nEscapeIndex, k);
            } else if ((node.m_nLink & 0x7FFFFFFF) < 256) {
                EXPECT_EQ(tree.m_nSymbolTable[node.m_nLink & 0xFF], k);
            }
        }
    }
}

// Weights of the nodes from nFirst up to the root.
void ExpectWeights(const QordaHuffmanTree &tree, int32_t nFirst, std::vector<uint16_t> weights)
{
    for (size_t i = 0; i < weights.size(); ++i)
        EXPECT_EQ(tree.m_nodes[nFirst + i].m_wWeight, weights[i]) << "node " << nFirst + i;
}

// Codes of byte symbols and of the escape.
void ExpectCodes(const QordaHuffmanTree &tree, std::vector<std::pair<int, const char *>> codes, const char *pszEscape)
{
    for (const auto &c : codes)
        EXPECT_EQ(Code(tree, tree.m_nSymbolTable[c.first]), c.second) << "symbol " << c.first;
    EXPECT_EQ(Code(tree, tree.m_nEscapeIndex), pszEscape);
}

TEST(HuffmanTreeTest, FreshTreeAndFirstInsertions)
{
    QordaHuffmanTree tree;
    tree.Initialize();
    // In a fresh tree 0x8000 stands for none: no escape leaf, no parent, and no leaf for a symbol.
    EXPECT_EQ(tree.m_nEscapeIndex, 0x8000);
    EXPECT_EQ(tree.m_nTopIndex, 512);
    EXPECT_EQ(tree.m_nodes[512].m_wWeight, 0);
    EXPECT_EQ(tree.m_nodes[512].m_wParent, 0x8000);
    EXPECT_EQ(tree.m_nodes[512].m_nLink, 0x8000);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(tree.m_nSymbolTable[i], 0x8000);

    tree.InsertSymbol(65);
    EXPECT_EQ(tree.m_nSymbolTable[65], 510);
    EXPECT_EQ(tree.m_nEscapeIndex, 511);
    EXPECT_EQ(tree.m_nTopIndex, 510);
    EXPECT_EQ(tree.m_nodes[512].m_wWeight, 2);
    EXPECT_EQ(tree.m_nodes[512].m_nLink, 510);
    EXPECT_EQ(tree.m_nodes[510].m_wParent, 512);
    EXPECT_EQ(tree.m_nodes[511].m_wParent, 512);
    EXPECT_EQ(Code(tree, 510), "0");
    EXPECT_EQ(Code(tree, 511), "1");

    // Counting 65 makes it trade places with the escape.
    tree.CountLeaf(510);
    // 65 rises to 2 and would outweigh the escape above it at 511, so the two swap and the weights
    // stay in order.
    EXPECT_EQ(tree.m_nEscapeIndex, 510);
    EXPECT_EQ(tree.m_nSymbolTable[65], 511);
    EXPECT_EQ(tree.m_nodes[510].m_wWeight, 1);
    EXPECT_EQ(tree.m_nodes[511].m_wWeight, 2);
    EXPECT_EQ(tree.m_nodes[512].m_wWeight, 3);

    // The escape counted, then 66 split off the lightest leaf.
    tree.CountLeaf(510);
    tree.InsertSymbol(66);
    // Before the insertion the escape at 510 and 65 at 511 both weigh 2. The escape's leaf becomes
    // a pair, 66 at 1 and the escape at 2. Their parent weighs 3, more than 65, so it takes 511
    // and 65 drops to 510.
    ExpectSound(tree);
    EXPECT_EQ(tree.m_nTopIndex, 508);
    EXPECT_EQ(tree.m_nSymbolTable[66], 508);
    EXPECT_EQ(tree.m_nEscapeIndex, 509);
    EXPECT_EQ(tree.m_nSymbolTable[65], 510);
    ExpectWeights(tree, 508, {1, 2, 2, 3, 5});
    EXPECT_EQ(tree.m_nodes[511].m_nLink, 508);
    ExpectCodes(tree, {{65, "0"}, {66, "10"}}, "11");

    // Halving keeps every place and code.
    tree.Rescale();
    ExpectSound(tree);
    // Leaves round up, so 1, 2, 2 become 1, 1, 1. Inner nodes are summed anew: 1 + 1 = 2 and 1 + 2
    // = 3.
    ExpectWeights(tree, 508, {1, 1, 1, 2, 3});
    ExpectCodes(tree, {{65, "0"}, {66, "10"}}, "11");
}

TEST(HuffmanTreeTest, RescaleBuildsInWeightOrder)
{
    // Leaves 1, 2, 3 and the escape whose weights halve to 1, 1, 2, 3.
    QordaHuffmanTree tree;
    tree.Initialize();
    // Each entry is weight, parent and link, for nodes 506 to 512. The symbol table, escape index
    // and top index below have to match them.
    const QordaHuffmanNode nodes[7] = {{2, 508, int32_t(0x80000001u)}, {2, 508, int32_t(0x80000002u)},
                                       {4, 511, 506},                 {4, 511, int32_t(0x80000003u)},
                                       {6, 512, -1},                  {8, 512, 508},
                                       {14, 0x8000, 510}};
    for (int i = 0; i < 7; ++i)
        tree.m_nodes[506 + i] = nodes[i];
    tree.m_nSymbolTable[1] = 506;
    tree.m_nSymbolTable[2] = 507;
    tree.m_nSymbolTable[3] = 509;
    tree.m_nEscapeIndex = 510;
    tree.m_nTopIndex = 506;
    ExpectSound(tree);
    const int32_t links[3] = {int32_t(0x80000001u), int32_t(0x80000002u), int32_t(0x80000003u)};
    tree.Rescale();
    ExpectSound(tree);
    // The pair 1 + 1 = 2 goes ahead of leaf 3, which has the same weight, so it gets 508 and the
    // leaf 509. Then 2 + 2 = 4 lands above the escape's 3, and the root is 7. The other order on
    // this tie would change the codes.
    ExpectWeights(tree, 506, {1, 1, 2, 2, 3, 4, 7});
    EXPECT_EQ(tree.m_nodes[506].m_nLink, links[0]);
    EXPECT_EQ(tree.m_nodes[507].m_nLink, links[1]);
    EXPECT_GE(tree.m_nodes[508].m_nLink, 0);
    EXPECT_EQ(tree.m_nodes[509].m_nLink, links[2]);
    EXPECT_EQ(tree.m_nodes[510].m_nLink, -1);
    ExpectCodes(tree, {{1, "100"}, {2, "101"}, {3, "11"}}, "0");
}

TEST(HuffmanTreeTest, RescaleAtTheWeightLimit)
{
    QordaHuffmanTree tree;
    tree.Initialize();
    tree.InsertSymbol(7);
    // Root weight 2; counting 7 up to a root of 0x3FFF does not rescale.
    while (tree.m_nodes[512].m_wWeight < 0x3FFF)
        tree.CountLeaf(tree.m_nSymbolTable[7]);
    // Only 7 was counted, so it weighs 0x3FFE and the escape 1. Its leaf is looked up for each
    // count because the first one moves it from 510 to 511.
    EXPECT_EQ(tree.m_nodes[512].m_wWeight, 0x3FFF);
    // The count that reaches 0x4000 rescales at once.
    tree.CountLeaf(tree.m_nSymbolTable[7]);
    // 7 at 0x3FFF and the escape at 1 halve to 0x2000 and 1.
    EXPECT_EQ(tree.m_nodes[512].m_wWeight, 0x2001);
    ExpectSound(tree);
}

TEST(HuffmanTreeTest, StaysSoundUnderRandomUse)
{
    QordaHuffmanTree tree;
    tree.Initialize();
    uint32_t s = 99;
    for (int i = 0; i < 60000; ++i) {
        s = s * 1664525u + 1013904223u;
        // When the top byte is a multiple of 40 the symbol can be any byte; otherwise it is 0 to
        // 15. That gives a few heavy leaves and many light ones.
        const uint32_t symbol = (s >> 24) % 40 == 0 ? (s >> 16) & 0xFF : (s >> 28);
        const int32_t nLeaf = tree.FindLeaf(symbol);
        if (nLeaf < 0) {
            // An absent symbol counts the escape before it is inserted. An empty tree has no
            // escape leaf to count, as its index is still 0x8000.
            if (!tree.IsEmpty())
                tree.CountLeaf(tree.m_nEscapeIndex);
            tree.InsertSymbol(symbol);
        } else {
            tree.CountLeaf(nLeaf);
        }
    }
    ExpectSound(tree);
}

TEST(HuffmanTreeTest, FullTreeRecyclesTheTopLeaf)
{
    QordaHuffmanTree tree;
    tree.Initialize();
    for (uint32_t s = 0; s < 256; ++s) {
        if (!tree.IsEmpty())
            tree.CountLeaf(tree.m_nEscapeIndex);
        tree.InsertSymbol(s);
    }
    // Each insertion takes two nodes, so 256 of them bring the top index from 512 to 0 and leave
    // no node free.
    EXPECT_EQ(tree.m_nTopIndex, 0);
    ExpectSound(tree);
    QordaHuffmanTree before = tree;
    tree.InsertSymbol(300);
    // The lightest leaf gives up its symbol, but the escape is passed over: if it sits at node 0,
    // node 1 is taken instead. The new symbol inherits the old weight, so no node moves.
    const int32_t nChanged = before.m_nodes[0].m_nLink == -1 ? 1 : 0;
    EXPECT_EQ(tree.m_nodes[nChanged].m_nLink, int32_t(0x80000000u | 300));
    for (int k = 0; k < 513; ++k) {
        EXPECT_EQ(tree.m_nodes[k].m_wWeight, before.m_nodes[k].m_wWeight);
        if (k != nChanged) {
            EXPECT_EQ(tree.m_nodes[k].m_nLink, before.m_nodes[k].m_nLink);
        }
    }
    EXPECT_EQ(tree.FindLeaf(300), nChanged);
}

TEST(SymbolStatisticsTest, FreshTableCosts)
{
    KGLQordaSymbolStatistics table;
    table.Initialize();
    EXPECT_EQ(table.m_dwTotal, 257u);
    EXPECT_EQ(table.m_dwEntryCount, 257u);
    // Each entry has 1 of 257 counts, and log2(257) is just above 8, so the cost in whole bits is
    // 9.
    for (int s = 0; s < 256; ++s)
        ASSERT_EQ(table.CostInBits(s), 9u);
    EXPECT_EQ(table.CostInBits(-1), 9u);
    EXPECT_EQ(table.IndexOf(0x1FFFF), 256);
    EXPECT_EQ(table.m_subEntries[127].m_nChild, -1);
}

TEST(SymbolStatisticsTest, CountingKeepsOrderBehindEqualCounts)
{
    KGLQordaSymbolStatistics table;
    table.Initialize();
    // CountSymbol takes an entry index, not a symbol, and returns the entry's new index. At count
    // 2, entry 200 passes the 200 entries of count 1 before it, and each of those moves back one
    // place.
    EXPECT_EQ(table.CountSymbol(200), 0);
    EXPECT_EQ(table.m_entries[0].m_nSymbol, 200);
    EXPECT_EQ(table.m_entries[0].m_wCount, 2);
    for (int i = 1; i <= 200; ++i)
        ASSERT_EQ(table.m_entries[i].m_nSymbol, i - 1);
    EXPECT_EQ(table.m_dwTotal, 258u);
    // Symbol 4 (entry 5) stops behind symbol 200 of equal count.
    EXPECT_EQ(table.CountSymbol(5), 1);
    EXPECT_EQ(table.m_entries[1].m_nSymbol, 4);
    // Two of 259 counts: log2(129.5) is just above 7, so the cost is 8 bits.
    EXPECT_EQ(table.CostInBits(200), 8u);
}

TEST(SymbolStatisticsTest, HalvingAtThe8192ndCount)
{
    KGLQordaSymbolStatistics table;
    table.Initialize();
    for (int i = 0; i < 7934; ++i)
        table.CountSymbol(table.IndexOf(0));
    EXPECT_EQ(table.m_dwTotal, 8191u);
    EXPECT_EQ(table.m_entries[0].m_wCount, 7935);
    table.CountSymbol(table.IndexOf(0));
    // 7936 halves to 3968 and each 1 rounds up to 1, so no symbol drops to a count of zero. The
    // total is 3968 + 256 = 4224.
    EXPECT_EQ(table.m_entries[0].m_wCount, 3968);
    EXPECT_EQ(table.m_entries[1].m_wCount, 1);
    EXPECT_EQ(table.m_entries[256].m_wCount, 1);
    EXPECT_EQ(table.m_dwTotal, 4224u);
}

TEST(SymbolStatisticsTest, RescaleRoundsEntriesUpAndHitsDown)
{
    KGLQordaSymbolStatistics table;
    table.Initialize();
    table.m_dwEntryCount = 3;
    const uint16_t counts[3] = {3, 2, 1};
    for (int i = 0; i < 3; ++i) {
        table.m_entries[i].m_wCount = counts[i];
        table.m_subEntries[i].m_wHits = static_cast<uint16_t>(i + 1);
    }
    table.Rescale();
    EXPECT_EQ(table.m_entries[0].m_wCount, 2);
    EXPECT_EQ(table.m_entries[1].m_wCount, 1);
    EXPECT_EQ(table.m_entries[2].m_wCount, 1);
    EXPECT_EQ(table.m_dwTotal, 4u);
    // Hits 1, 2, 3 round down to 0, 1, 1, so a hit count can reach zero where an entry count
    // cannot.
    EXPECT_EQ(table.m_subEntries[0].m_wHits, 0);
    EXPECT_EQ(table.m_subEntries[1].m_wHits, 1);
    EXPECT_EQ(table.m_subEntries[2].m_wHits, 1);
    table.m_entries[0].m_wCount = 0xFFFF;
    table.Rescale();
    // Rounding 0xFFFF up passes through 0x10000; a sum cut to 16 bits would give 0 here.
    EXPECT_EQ(table.m_entries[0].m_wCount, 0x8000);
}

TEST(SymbolStatisticsTest, AppendAndAbsentSymbols)
{
    KGLQordaSymbolStatistics table;
    table.Initialize();
    table.m_dwEntryCount = 200;
    // The total must agree with the shortened table: 200 entries, symbols 0 to 199, of count 1
    // each.
    table.m_dwTotal = 200;
    EXPECT_EQ(table.IndexOf(250), -1);
    table.AppendSymbol(250);
    EXPECT_EQ(table.m_dwEntryCount, 201u);
    EXPECT_EQ(table.m_dwTotal, 201u);
    EXPECT_EQ(table.m_entries[200].m_nSymbol, 250);
    EXPECT_EQ(table.m_entries[200].m_wCount, 1);
    EXPECT_EQ(table.IndexOf(250), 200);
}

} // namespace
