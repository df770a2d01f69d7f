// The path node list of the composer's path controllers (cyclic instances,
// cyclic matrices, mesh Bezier paths, thunder meshes): the nodes in memory,
// the binary block they are stored in and its Base64 text, which is how the
// parameter travels through composition documents.
//
// Binary block (little-endian):
//   0   u32 tag 0x300
//   4   u32 0
//   8   u32 payload size, count × 60 + 16
//   12  u32 0
//   16  u32 count of nodes
//   20  3 × u32 0
//   32  count × 60 bytes of nodes
// A node is three vectors of three floats and six 32-bit words, written
// field by field.  The owning controller gives them their meaning; the block
// keeps them unchanged.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

// Copies n 12-byte vectors in order (the path code copies node parts so).
NSL_EXPORT void k3dCopyFloatVectors(K3DFloatVector *pDst, const K3DFloatVector *pSrc, uint32_t n);

class NSL_EXPORT K3DPathNodeBlock
{
public:
    struct Node
    {
        K3DFloatVector vectors[3];
        uint32_t words[6];
    };

    enum : uint32_t
    {
        blockTag = 0x300,
        nodeBytes = 60,
        headerBytes = 32,
        // The smallest valid block holds one node.
        minimumBlockBytes = headerBytes + nodeBytes,
    };

    K3DPathNodeBlock() : m_outdated(0) {}

    // Stores the text, empties the nodes, clears the outdated flag, and takes
    // the nodes of the decoded block when it is valid.
    void SetText(const wchar_t *pwszText);
    // The same from the stored text, which stays as it is.
    void Decode();
    // Decodes the text into the buffer; the address of the block's count
    // field (offset 16) when the block is valid, else null.  A valid block is
    // longer than 91 bytes, starts with the tag and holds at least as many
    // whole nodes after its header as its count says; Base64 text after the
    // decodable part is ignored.
    static const uint8_t *ValidateText(const wchar_t *pwszText, KSystem::KArray<uint8_t> &arrayBuffer);

    // Makes the text from the nodes, copies them in and clears the flag.
    // 0, or 1 when memory ran out (the block then unchanged).
    int SetNodes(uint32_t nCount, const Node *pNodes);
    // Copies the nodes in; text and flag stay.  0, or 1 (unchanged).
    int AssignNodes(uint32_t nCount, const Node *pNodes);
    // Remakes the text when the nodes changed after it was made.
    void UpdateText();
    void MarkChanged() { m_outdated = 1; }
    bool IsOutdated() const { return m_outdated != 0; }

    uint32_t GetCount() const { return m_nodes.GetLength(); }
    // Null when the index is not below the count.
    Node *GetNode(uint32_t index) { return m_nodes.GetAt(index); }
    const Node *GetNode(uint32_t index) const { return m_nodes.GetAt(index); }
    // Only below the count.
    void SetNode(uint32_t index, const Node &node);
    // Only up to the count: the node goes at the index, the later ones move up.
    void InsertNode(uint32_t index, const Node &node);
    // Only below the count.
    void RemoveNode(uint32_t index);

    // count × 60 + 16: the block less its first 16 bytes.
    uint32_t GetDataSize() const { return m_nodes.GetLength() * nodeBytes + 16; }
    // Writes {count, 0, 0, 0} and the nodes; answers GetDataSize ().
    uint32_t WriteData(uint8_t *pOut) const;
    // Builds the block of the nodes and stores its Base64 text.  0, or 1 when
    // memory ran out (the text then unchanged).
    static int EncodeText(KSystem::KString &strText, uint32_t nCount, const Node *pNodes);

    const KSystem::KString &GetText() const { return m_text; }

    // One node from or into its 60 stored bytes.
    static void ReadNode(Node &node, const uint8_t *pBytes);
    static void WriteNode(uint8_t *pBytes, const Node &node);
    // One little-endian 32-bit word of a block.
    static uint32_t ReadWord(const uint8_t *p)
    {
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    }
    static void WriteWord(uint8_t *p, uint32_t n)
    {
        p[0] = (uint8_t)n;
        p[1] = (uint8_t)(n >> 8);
        p[2] = (uint8_t)(n >> 16);
        p[3] = (uint8_t)(n >> 24);
    }

private:
    void TakeNodesOf(const wchar_t *pwszText);

    KSystem::KString m_text;
    KSystem::KArray<Node> m_nodes;
    uint32_t m_outdated;
};

static_assert(sizeof(K3DPathNodeBlock::Node) == 60, "a node is stored as 60 bytes");

} // namespace KovaraGL
