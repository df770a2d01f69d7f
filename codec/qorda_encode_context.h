// The previous generation's all-in-one encoder, the counterpart of
// QordaDecodeContext: a Prepare operation chooses the code, EncodeBytes runs
// it and Finish ends it (the bit flush for gamma and Huffman, the
// arithmetic termination for Qorda and Qorda-N, the completion of the last
// block for the block-shuffle cipher).  Output goes to a file, to another
// encode context's code (one encoder feeding another, such as Qorda-N into
// the block-shuffle cipher) or to a subclass's WriteNextData.
//
// The bit writer is the newer generation's (Qorda::KGLEncodeBitStream),
// whose full buffers go to WriteNextData.  An output error is kept: once
// the destination has accepted fewer bytes than offered, nothing more is
// stored and every later call reports it.
#pragma once

#include "base/nsl_result.h"
#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qdi_bshf_buffer.h"
#include "codec/qorda_code_routine.h"
#include "common/kovara/ksys_stream.h"

class NSLFileObject;

class NSL_EXPORT QordaEncodeContext : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(QordaEncodeContext)

public:
    // The output buffer holds the size rounded up to a multiple of 4 (at
    // least 4).
    explicit QordaEncodeContext(uint32_t dwBufferSize = 0x10000);
    virtual ~QordaEncodeContext();
    QordaEncodeContext(const QordaEncodeContext &) = delete;
    QordaEncodeContext &operator=(const QordaEncodeContext &) = delete;

    // Takes the coded bytes: the output file's Write, or the output
    // context's EncodeBytes; 0 with neither.
    virtual uint32_t WriteNextData(const void *pBuffer, uint32_t nSize);

    void AttachOutputFile(NSLFileObject *pFile);
    void AttachOutputContext(QordaEncodeContext *pContext);

    void PrepareGammaCode();
    // 0, or 1 without memory.
    NSLResult PrepareHuffmanTrees(int32_t nMode);
    NSLResult PrepareArithmeticEncoder();
    // Restarts the arithmetic registers as PrepareArithmeticEncoder sets
    // them; the tables and the selected code stay.
    void RestartArithmeticCode();
    // The Qorda-N flags become 1 (copies only).
    NSLResult PrepareQordaNEncoder();
    NSLResult PrepareBshfCode(const char *pszPassword);
    QordaCodeRoutine GetRoutine() const { return m_routine; }
    // Bit 0 copies through the last-byte index, bit 1 runs of the last byte.
    void SetQordaNFlags(uint32_t dwFlags) { m_dwQordaNFlags = dwFlags; }

    // Runs the selected code; returns the bytes consumed (the position
    // reached at an output error; 0 before a Prepare).
    uint32_t EncodeBytes(const void *pData, uint32_t nBytes);
    // Runs the finishing routine, which ends with FlushOut.  0, or 1 on an
    // output error (now or earlier).
    NSLResult Finish();

    // The bit writer: the top n bits (0 to 32) of dwValue.  0, or 1 on an
    // output error.
    int PutBits(uint32_t dwValue, int n) { return m_bits.PutBits(dwValue, n); }
    // Completes the last word with zero bits and hands the buffer to
    // WriteNextData.  0, or 1 on an output error.
    int FlushOut() { return m_bits.Flush(); }
    bool HasFailed() const { return m_bits.HasFailed(); }

    // Code-level operations.
    int PutGammaCode(uint32_t dwValue);
    uint32_t EncodeGammaCodeBytes(const void *pData, uint32_t nCount);
    static uint32_t GetGammaCodeLength(uint32_t n);
    static uint32_t EstimateGammaCodeBytes(const void *pData, uint32_t nCount);
    int PutHuffmanCode(QordaHuffmanTree *pTree, uint32_t dwSymbol);
    int PutLengthHuffman(uint32_t dwLength);
    uint32_t EncodeSymbols(const void *pData, uint32_t nBytes);
    void EncodeSymbol(Qorda::KGLQordaSymbolStatistics *pTable, int32_t nSymbol);
    void EncodeIndex(Qorda::KGLQordaSymbolStatistics *pTable, int32_t nIndex);
    uint32_t EncodeQordaCodeBytes(const void *pData, uint32_t nBytes);
    uint32_t EncodeQordaCodeWords(const int16_t *pValues, uint32_t nCount);
    uint32_t EncodeQordaNCodeBytes(const void *pData, uint32_t nBytes);
    void EncodeQordaNEnd();
    uint32_t EncodeBshfCodeBytes(const void *pData, uint32_t nBytes);

    QordaHuffmanTree *GetTree(uint32_t nIndex) const { return m_huffman.GetTree(nIndex); }
    Qorda::KGLQordaSymbolStatistics *GetTable(uint32_t nIndex) const { return m_tables.GetTable(nIndex); }

protected:
    // The bit writer's destination: WriteNextData.
    class NextDataStream : public KSystem::KOutputStream
    {
    public:
        explicit NextDataStream(QordaEncodeContext *pOwner) : m_pOwner(pOwner) {}
        uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    private:
        QordaEncodeContext *m_pOwner;
    };

    // Enciphers the gathered block and writes its bytes.  0, or 1 on an
    // output error.
    NSLResult WriteBshfBlock();

    NextDataStream m_nextData;
    Qorda::KGLEncodeBitStream m_bits;
    NSLFileObject *m_pOutputFile;
    QordaEncodeContext *m_pOutputContext;
    QordaCodeRoutine m_routine;

    Qorda::KGLHuffmanTreeSet m_huffman;
    Qorda::Core::ArithmeticEncoder m_coder;
    Qorda::KGLQordaTableSet m_tables;
    Qorda::KGLQordaNModel m_qordaN;
    uint32_t m_dwQordaNFlags;

    QDIBshfBuffer *m_pBshf;
    uint32_t m_nBshfGathered;
};
