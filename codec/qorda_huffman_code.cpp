/*
 * Arranges the tree pointers and trees inside one block and resets them for the chosen mode.
 */
#include "codec/qorda_huffman_code.h"

namespace Qorda {
namespace Core {

void HuffmanModel::Prepare(void *pBlock, int32_t nMode)
{
    if (pBlock != nullptr)
        m_ppTrees = static_cast<QordaHuffmanTree **>(pBlock);
    QordaHuffmanTree *pTrees = reinterpret_cast<QordaHuffmanTree *>(m_ppTrees + treeCount);
    m_nMode = nMode;
    for (uint32_t k = 0; k < treeCount; ++k) {
        // In mode 0, slots 1 to 255 point at tree 0, which is reset once, while slot 256 keeps its
        // own tree.
        const bool bShared = nMode == 0 && k != 0 && k != lengthTree;
        m_ppTrees[k] = bShared ? &pTrees[0] : &pTrees[k];
        if (!bShared)
            pTrees[k].Initialize();
    }
    m_pCurrentTree = m_ppTrees[0];
}

} // namespace Core
} // namespace Qorda
