/*
 * Passes input through the coder chosen by the last Prepare call and sends the resulting bits to
 * an attached file, a second context or an override. The coders write into m_bits, whose full
 * buffers return through m_nextData to WriteNextData. Attach a destination and call a Prepare
 * method before EncodeBytes, and call Finish last, because bits or a partial cipher block may
 * still be waiting. The arithmetic and Qorda-N coders share m_coder and m_tables, so preparing one
 * disturbs a code the other has in progress.
 */
#include "codec/qorda_encode_context.h"

#include "base/system/nsl_file_object.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(QordaEncodeContext, NSLObject)

namespace Core = Qorda::Core;

QordaEncodeContext::QordaEncodeContext(uint32_t dwBufferSize)
    : m_nextData(this), m_bits(dwBufferSize), m_pOutputFile(nullptr), m_pOutputContext(nullptr),
      m_routine(qordaRoutineNone), m_dwQordaNFlags(Core::qordaNCopies), m_pBshf(nullptr), m_nBshfGathered(0)
{
    // Routing the writer through m_nextData makes its output a virtual WriteNextData call, so a
    // subclass can take the bytes.
    m_bits.m_pOutputStream = &m_nextData;
    Core::ResetEncoderRegisters(m_coder);
}

QordaEncodeContext::~QordaEncodeContext()
{
    // Only the cipher buffer is owned. An attached file or context is borrowed and must stay valid
    // while output can still reach it.
    delete m_pBshf;
}

uint32_t QordaEncodeContext::NextDataStream::Write(const void *pBuffer, uint32_t nBytes)
{
    return m_pOwner->WriteNextData(pBuffer, nBytes);
}

uint32_t QordaEncodeContext::WriteNextData(const void *pBuffer, uint32_t nSize)
{
    if (m_pOutputFile != nullptr)
        return m_pOutputFile->Write(pBuffer, nSize);
    // Finish does not finish the attached context. Finish this one first, since its last bytes
    // still pass through the other's EncodeBytes, then finish the other.
    if (m_pOutputContext != nullptr)
        return m_pOutputContext->EncodeBytes(pBuffer, nSize);
    return 0;
}

void QordaEncodeContext::AttachOutputFile(NSLFileObject *pFile)
{
    // Each attach call clears the other destination, so at most one is set and the test order in
    // WriteNextData does not matter.
    m_pOutputFile = pFile;
    m_pOutputContext = nullptr;
}

void QordaEncodeContext::AttachOutputContext(QordaEncodeContext *pContext)
{
    m_pOutputContext = pContext;
    m_pOutputFile = nullptr;
}

void QordaEncodeContext::PrepareGammaCode()
{
    m_routine = qordaRoutineGamma;
}

NSLResult QordaEncodeContext::PrepareHuffmanTrees(int32_t nMode)
{
    m_routine = qordaRoutineHuffman;
    return m_huffman.Prepare(nMode);
}

NSLResult QordaEncodeContext::PrepareArithmeticEncoder()
{
    m_routine = qordaRoutineArithmetic;
    Core::ResetEncoderRegisters(m_coder);
    return m_tables.Prepare(true);
}

void QordaEncodeContext::RestartArithmeticCode()
{
    Core::ResetEncoderRegisters(m_coder);
}

NSLResult QordaEncodeContext::PrepareQordaNEncoder()
{
    m_routine = qordaRoutineQordaN;
    m_dwQordaNFlags = Core::qordaNCopies;
    Core::ResetEncoderRegisters(m_coder);
    if (m_qordaN.Prepare() != 0)
        return 1;
    return m_tables.Prepare(false);
}

NSLResult QordaEncodeContext::PrepareBshfCode(const char *pszPassword)
{
    m_routine = qordaRoutineBshf;
    // Drops bytes gathered for an unfinished block, which would otherwise begin the first block
    // under the new password.
    m_nBshfGathered = 0;
    if (m_pBshf == nullptr)
        m_pBshf = new QDIBshfBuffer;
    return m_pBshf != nullptr && m_pBshf->SetPassword(pszPassword) ? 0 : 1;
}

int QordaEncodeContext::PutGammaCode(uint32_t dwValue)
{
    return Core::PutGammaCode(m_bits, dwValue);
}

// Each call with data writes a complete run-length block with its own first bit, so splitting the
// data over two calls gives a different code from one call.
uint32_t QordaEncodeContext::EncodeGammaCodeBytes(const void *pData, uint32_t nCount)
{
    if (pData == nullptr)
        return 0;
    return Core::EncodeGammaRuns(m_bits, static_cast<const int8_t *>(pData), nCount);
}

uint32_t QordaEncodeContext::GetGammaCodeLength(uint32_t n)
{
    return Core::GammaCodeLength(n);
}

// The result counts bits. For the values 0, 0, 5 it is 11: 1 for the first bit, 3 for run length
// 2, 1 for run length 1, 1 for the sign and 5 for the magnitude.
uint32_t QordaEncodeContext::EstimateGammaCodeBytes(const void *pData, uint32_t nCount)
{
    if (pData == nullptr)
        return 0;
    return Core::EstimateGammaRuns(static_cast<const int8_t *>(pData), nCount);
}

int QordaEncodeContext::PutHuffmanCode(QordaHuffmanTree *pTree, uint32_t dwSymbol)
{
    if (pTree == nullptr || !m_huffman.IsPrepared())
        return 1;
    return Core::PutHuffmanCode(m_bits, m_huffman, *pTree, dwSymbol);
}

int QordaEncodeContext::PutLengthHuffman(uint32_t dwLength)
{
    if (!m_huffman.IsPrepared())
        return 1;
    return Core::PutLengthHuffman(m_bits, m_huffman, dwLength);
}

// The current tree carries over to the next call, but a zero run ends with the call, so a run
// split between calls is coded as two runs.
uint32_t QordaEncodeContext::EncodeSymbols(const void *pData, uint32_t nBytes)
{
    if (pData == nullptr || !m_huffman.IsPrepared())
        return 0;
    return Core::EncodeSymbols(m_bits, m_huffman, static_cast<const uint8_t *>(pData), nBytes);
}

void QordaEncodeContext::EncodeSymbol(Qorda::KGLQordaSymbolStatistics *pTable, int32_t nSymbol)
{
    if (pTable != nullptr && !HasFailed())
        Core::EncodeSymbol(m_bits, m_coder, *pTable, nSymbol);
}

void QordaEncodeContext::EncodeIndex(Qorda::KGLQordaSymbolStatistics *pTable, int32_t nIndex)
{
    if (pTable == nullptr || HasFailed() || nIndex < 0 || static_cast<uint32_t>(nIndex) >= pTable->m_dwEntryCount)
        return;
    // The coder needs the total count of the entries before nIndex. With counts 5, 3, 2 and nIndex
    // 2, dwCum is 8.
    uint32_t dwCum = 0;
    for (int32_t i = 0; i < nIndex; ++i)
        dwCum += pTable->m_entries[i].m_wCount;
    Core::EncodeIndex(m_bits, m_coder, *pTable, nIndex, dwCum & 0xFFFF);
}

uint32_t QordaEncodeContext::EncodeQordaCodeBytes(const void *pData, uint32_t nBytes)
{
    if (pData == nullptr || HasFailed() || !m_tables.HasOrderOne())
        return 0;
    return Core::EncodeQordaValues(m_bits, m_coder, m_tables, static_cast<const uint8_t *>(pData), nBytes);
}

uint32_t QordaEncodeContext::EncodeQordaCodeWords(const int16_t *pValues, uint32_t nCount)
{
    if (pValues == nullptr || HasFailed() || !m_tables.HasOrderOne())
        return 0;
    return Core::EncodeQordaValues(m_bits, m_coder, m_tables, pValues, nCount);
}

uint32_t QordaEncodeContext::EncodeQordaNCodeBytes(const void *pData, uint32_t nBytes)
{
    if (pData == nullptr || HasFailed() || !m_qordaN.IsPrepared() || !m_tables.HasAuxiliary())
        return 0;
    return Core::EncodeQordaNBytes(m_bits, m_coder, m_tables, m_qordaN, m_dwQordaNFlags,
                                   static_cast<const uint8_t *>(pData), nBytes);
}

// Finish does not call this, so a caller that wants the end code must put it before Finish.
void QordaEncodeContext::EncodeQordaNEnd()
{
    if (!HasFailed() && m_qordaN.IsPrepared() && m_tables.HasAuxiliary())
        Core::EncodeQordaNEnd(m_bits, m_coder, m_tables, m_qordaN);
}

NSLResult QordaEncodeContext::WriteBshfBlock()
{
    // Cleared before writing, so that gathering restarts at the block's first byte even when the
    // output refuses this block.
    m_nBshfGathered = 0;
    m_pBshf->EncodeBuffer();
    // Whole bytes through the bit writer come out in their order.
    const uint8_t *pOut = m_pBshf->GetOutputBlock();
    for (uint32_t k = 0; k < QDIBshfBuffer::BLOCK_SIZE; ++k) {
        // PutBits takes the top bits of its argument, so the byte 0xAB is passed as 0xAB000000.
        if (m_bits.PutBits(static_cast<uint32_t>(pOut[k]) << 24, 8) != 0)
            return 1;
    }
    return 0;
}

uint32_t QordaEncodeContext::EncodeBshfCodeBytes(const void *pData, uint32_t nBytes)
{
    if (pData == nullptr || HasFailed() || m_pBshf == nullptr || !m_pBshf->HasKey())
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(pData);
    uint8_t *pIn = m_pBshf->GetInputBlock();
    for (uint32_t i = 0; i < nBytes; ++i) {
        pIn[m_nBshfGathered++] = p[i];
        // A block may begin with bytes from an earlier call, which are not counted here. With 5
        // bytes already gathered, a refusal of the first block returns 0, and a refusal of the
        // second returns the block size less 5.
        if (m_nBshfGathered == QDIBshfBuffer::BLOCK_SIZE && WriteBshfBlock() != 0) {
            // The bytes of this call in the refused block did not arrive.
            return i + 1 >= QDIBshfBuffer::BLOCK_SIZE ? i + 1 - QDIBshfBuffer::BLOCK_SIZE : 0;
        }
    }
    // Includes bytes still waiting in an incomplete block, which a later call or Finish will
    // encipher.
    return nBytes;
}

uint32_t QordaEncodeContext::EncodeBytes(const void *pData, uint32_t nBytes)
{
    switch (m_routine) {
    case qordaRoutineGamma:
        return EncodeGammaCodeBytes(pData, nBytes);
    case qordaRoutineHuffman:
        return EncodeSymbols(pData, nBytes);
    case qordaRoutineArithmetic:
        return EncodeQordaCodeBytes(pData, nBytes);
    case qordaRoutineQordaN:
        return EncodeQordaNCodeBytes(pData, nBytes);
    case qordaRoutineBshf:
        return EncodeBshfCodeBytes(pData, nBytes);
    default:
        // An attached context without a selected code accepts nothing, which the feeding context
        // sees as an output error.
        return 0;
    }
}

NSLResult QordaEncodeContext::Finish()
{
    switch (m_routine) {
    case qordaRoutineArithmetic:
    case qordaRoutineQordaN:
        // Must come before FlushOut, because the termination puts its closing bits through the
        // same bit writer.
        Core::TerminateCode(m_bits, m_coder);
        break;
    case qordaRoutineBshf:
        // A partial block is completed with zero bytes; the plain length is
        // recorded by the caller.
        if (m_pBshf != nullptr && m_nBshfGathered != 0) {
            // Clears what an earlier block left behind. With 3 bytes gathered, the zeros start at
            // byte 3 and run to the block's end.
            std::memset(m_pBshf->GetInputBlock() + m_nBshfGathered, 0,
                        QDIBshfBuffer::BLOCK_SIZE - m_nBshfGathered);
            // The result can be dropped because the bit writer keeps an output error and the
            // FlushOut below reports it.
            WriteBshfBlock();
        }
        break;
    default:
        break;
    }
    return FlushOut();
}
