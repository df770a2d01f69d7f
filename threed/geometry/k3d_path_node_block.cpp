#include "threed/geometry/k3d_path_node_block.h"

#include "common/kovara/ksys_text_encoding.h"

#include <cstring>

namespace KovaraGL {

namespace {

using Block = K3DPathNodeBlock;

// A float field from or into its stored bits.  The bits are moved as
// words: passing a float by value may go through the x87 stack, which
// quiets a signalling NaN, and the block must keep every pattern unchanged.
void ReadFloatBits(float &f, const uint8_t *p)
{
    const uint32_t bits = Block::ReadWord(p);
    std::memcpy(&f, &bits, sizeof(f));
}

void WriteFloatBits(uint8_t *p, const float &f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    Block::WriteWord(p, bits);
}

// Copies the nodes into the array; false when memory ran out (the array
// then unchanged).
bool CopyNodes(KSystem::KArray<K3DPathNodeBlock::Node> &arrayNodes, uint32_t nCount,
               const K3DPathNodeBlock::Node *pNodes)
{
    KSystem::KArray<K3DPathNodeBlock::Node> copy;
    if (nCount != 0 && (pNodes == nullptr || copy.Resize(nCount) != 0))
        return false;
    for (uint32_t i = 0; i < nCount; ++i)
        copy[i] = pNodes[i];
    arrayNodes = copy;
    if (nCount != 0 && arrayNodes.GetLength() != nCount)
        return false;
    return true;
}

} // namespace

void k3dCopyFloatVectors(K3DFloatVector *pDst, const K3DFloatVector *pSrc, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        pDst[i] = pSrc[i];
}

void K3DPathNodeBlock::ReadNode(Node &node, const uint8_t *pBytes)
{
    for (int v = 0; v < 3; ++v)
    {
        const uint8_t *p = pBytes + 12 * v;
        ReadFloatBits(node.vectors[v].x, p);
        ReadFloatBits(node.vectors[v].y, p + 4);
        ReadFloatBits(node.vectors[v].z, p + 8);
    }
    for (int w = 0; w < 6; ++w)
        node.words[w] = ReadWord(pBytes + 36 + 4 * w);
}

void K3DPathNodeBlock::WriteNode(uint8_t *pBytes, const Node &node)
{
    for (int v = 0; v < 3; ++v)
    {
        uint8_t *p = pBytes + 12 * v;
        WriteFloatBits(p, node.vectors[v].x);
        WriteFloatBits(p + 4, node.vectors[v].y);
        WriteFloatBits(p + 8, node.vectors[v].z);
    }
    for (int w = 0; w < 6; ++w)
        WriteWord(pBytes + 36 + 4 * w, node.words[w]);
}

const uint8_t *K3DPathNodeBlock::ValidateText(const wchar_t *pwszText, KSystem::KArray<uint8_t> &arrayBuffer)
{
    // A malformed tail leaves the groups decoded before it, which are judged
    // like any other block.
    KSystem::DecodeBase64(arrayBuffer, pwszText != nullptr ? pwszText : L"", -1);
    const uint32_t nSize = arrayBuffer.GetLength();
    if (nSize < minimumBlockBytes || ReadWord(arrayBuffer.GetBuffer()) != blockTag)
        return nullptr;
    // Compared by division: count × 60 would wrap for large counts and let
    // a short block pass.
    const uint8_t *pCount = arrayBuffer.GetBuffer() + 16;
    if (ReadWord(pCount) > (nSize - headerBytes) / nodeBytes)
        return nullptr;
    return pCount;
}

void K3DPathNodeBlock::TakeNodesOf(const wchar_t *pwszText)
{
    m_nodes.RemoveAll();
    m_outdated = 0;
    KSystem::KArray<uint8_t> arrayBuffer;
    const uint8_t *pCount = ValidateText(pwszText, arrayBuffer);
    if (pCount == nullptr)
        return;
    const uint32_t nCount = ReadWord(pCount);
    KSystem::KArray<Node> nodes;
    if (nodes.Resize(nCount) != 0)
        return;
    for (uint32_t i = 0; i < nCount; ++i)
        ReadNode(nodes[i], pCount + 16 + nodeBytes * i);
    m_nodes = nodes;
}

void K3DPathNodeBlock::SetText(const wchar_t *pwszText)
{
    // The text may be this block's own: it is decoded from the stored copy.
    m_text = pwszText != nullptr ? pwszText : L"";
    TakeNodesOf(m_text.GetTerminatedText());
}

void K3DPathNodeBlock::Decode()
{
    TakeNodesOf(m_text.GetTerminatedText());
}

int K3DPathNodeBlock::EncodeText(KSystem::KString &strText, uint32_t nCount, const Node *pNodes)
{
    const uint64_t nBytes = (uint64_t)nCount * nodeBytes + headerBytes;
    KSystem::KArray<uint8_t> block;
    if (nBytes > 0x7FFFFFFFu || (nCount != 0 && pNodes == nullptr) || block.Resize((uint32_t)nBytes) != 0)
        return 1;
    uint8_t *p = block.GetBuffer();
    WriteWord(p, blockTag);
    WriteWord(p + 4, 0);
    WriteWord(p + 8, nCount * nodeBytes + 16);
    WriteWord(p + 12, 0);
    WriteWord(p + 16, nCount);
    WriteWord(p + 20, 0);
    WriteWord(p + 24, 0);
    WriteWord(p + 28, 0);
    for (uint32_t i = 0; i < nCount; ++i)
        WriteNode(p + headerBytes + nodeBytes * i, pNodes[i]);
    KSystem::KString text;
    KSystem::EncodeBase64(text, p, (uint32_t)nBytes);
    if (text.GetLength() == 0)
        return 1;
    strText = text;
    return 0;
}

int K3DPathNodeBlock::SetNodes(uint32_t nCount, const Node *pNodes)
{
    KSystem::KString text;
    KSystem::KArray<Node> nodes;
    if (EncodeText(text, nCount, pNodes) != 0 || !CopyNodes(nodes, nCount, pNodes))
        return 1;
    m_text = text;
    m_nodes = nodes;
    m_outdated = 0;
    return 0;
}

int K3DPathNodeBlock::AssignNodes(uint32_t nCount, const Node *pNodes)
{
    return CopyNodes(m_nodes, nCount, pNodes) ? 0 : 1;
}

void K3DPathNodeBlock::UpdateText()
{
    // On a failure the flag stays, so that the next call tries again.
    if (m_outdated != 0 && EncodeText(m_text, m_nodes.GetLength(), m_nodes.GetBuffer()) == 0)
        m_outdated = 0;
}

void K3DPathNodeBlock::SetNode(uint32_t index, const Node &node)
{
    if (index < m_nodes.GetLength())
        m_nodes[index] = node;
}

void K3DPathNodeBlock::InsertNode(uint32_t index, const Node &node)
{
    if (index <= m_nodes.GetLength())
        m_nodes.InsertAt(index, node);
}

void K3DPathNodeBlock::RemoveNode(uint32_t index)
{
    if (index < m_nodes.GetLength())
        m_nodes.RemoveAt(index);
}

uint32_t K3DPathNodeBlock::WriteData(uint8_t *pOut) const
{
    WriteWord(pOut, m_nodes.GetLength());
    WriteWord(pOut + 4, 0);
    WriteWord(pOut + 8, 0);
    WriteWord(pOut + 12, 0);
    for (uint32_t i = 0; i < m_nodes.GetLength(); ++i)
        WriteNode(pOut + 16 + nodeBytes * i, m_nodes[i]);
    return GetDataSize();
}

} // namespace KovaraGL
