// The previous generation's all-in-one decoder.
//
// One object holds the bit reader, the state of every code (run-length
// gamma, adaptive Huffman, Qorda arithmetic, Qorda-N and the block-shuffle
// cipher) and a selector: a Prepare operation chooses the code that
// DecodeBytes runs.  The codes are the shared cores of codec/qorda_*_code.h,
// so streams of either generation decode here; this generation differs only
// at the end of the data (ReadBits gives 0 and leaves the reader, a gamma
// code gives all bits set, the arithmetic code supplies no tail bits) and in
// its input plumbing: a file, another decode context (one decoder feeding
// another) or a subclass's ReadNextData.
//
// A context belongs to one thread.  With read-ahead started, a worker
// thread decodes requested bytes ahead of the owner; the owner always waits
// for the worker's last request before it touches the decoding state.
#pragma once

#include "base/system/nsl_sync_object.h"
#include "base/system/nsl_thread.h"
#include "base/nsl_result.h"
#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qdi_bshf_buffer.h"
#include "codec/qorda_code_routine.h"

class NSLFileObject;

class NSL_EXPORT QordaDecodeContext : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(QordaDecodeContext)

public:
    enum : uint32_t
    {
        BUFFER_SIZE = 0x10000
    };

    QordaDecodeContext();
    // Stops the read-ahead worker (waiting for it) and frees everything.
    virtual ~QordaDecodeContext();
    QordaDecodeContext(const QordaDecodeContext &) = delete;
    QordaDecodeContext &operator=(const QordaDecodeContext &) = delete;

    // Supplies the coder's input: the input file's Read, or the input
    // context's DecodeBytes; 0 with neither.
    virtual uint32_t ReadNextData(void *pBuffer, uint32_t nSize);

    // Choose the source (not owned); the other one is cleared.
    void AttachInputFile(NSLFileObject *pFile);
    void AttachInputContext(QordaDecodeContext *pContext);
    // Drops buffered input.
    void FlushBuffer();

    void PrepareGammaCode();
    // Reads the first bit of a gamma block (the kind of its first run).
    void StartRunLength();
    // Resets (allocating on first use) the trees.  0, or 1 without memory.
    NSLResult PrepareHuffmanTrees(int32_t nMode);
    // Resets the tables and reads the first 32 code bits.  0, or 1 without
    // memory.
    NSLResult PrepareArithmeticDecoder();
    // Re-reads the first 32 code bits; resets the augend, the owed zeros and
    // the tail-bit count only.
    void ResetArithmeticCode();
    // Resets the Qorda-N model and the arithmetic code.  0, or 1 without
    // memory.
    NSLResult PrepareQordaNDecoder();
    // Sets up the block-shuffle key (null or empty: the default key).  0, or
    // 1 without memory.
    NSLResult PrepareBshfCode(const char *pszPassword);
    // The code DecodeBytes runs.
    QordaCodeRoutine GetRoutine() const { return m_routine; }

    // Runs the selected code for up to nBytes bytes (through the read-ahead
    // buffer when read-ahead is active).  Returns the bytes produced; fewer
    // at the end of the data; 0 before a Prepare.
    uint32_t DecodeBytes(void *pBuffer, uint32_t nBytes);

    // Code-level operations.
    // 0 for a 0 bit, -1 for a 1 bit, 1 at the end of the data.
    int32_t ReadBit();
    // n bits (1 to 32); 0 at the end of the data, the reader left as it was.
    uint32_t ReadBits(int n);
    // One gamma code; 0xFFFFFFFF at the end of the data.
    uint32_t GetGammaCode();
    uint32_t DecodeGammaCodeBytes(void *pBuffer, uint32_t nCount);
    uint32_t GetHuffmanCode(QordaHuffmanTree *pTree);
    uint32_t GetLengthHuffman();
    uint32_t DecodeHuffmanCodeBytes(void *pBuffer, uint32_t nBytes);
    int32_t DecodeSymbol(Qorda::KGLQordaSymbolStatistics *pTable);
    int32_t DecodeIndex(Qorda::KGLQordaSymbolStatistics *pTable);
    uint32_t DecodeQordaCodeBytes(void *pBuffer, uint32_t nBytes);
    uint32_t DecodeQordaCodeWords(int16_t *pValues, uint32_t nCount);
    uint32_t DecodeQordaNCodeBytes(void *pBuffer, uint32_t nBytes);
    uint32_t DecodeBshfCodeBytes(void *pBuffer, uint32_t nBytes);

    QordaHuffmanTree *GetTree(uint32_t nIndex) const { return m_huffman.GetTree(nIndex); }
    Qorda::KGLQordaSymbolStatistics *GetTable(uint32_t nIndex) const { return m_tables.GetTable(nIndex); }

    // Read-ahead.  StartReadAhead (once) begins the worker: 0, or 1 when it
    // cannot start (decoding then stays direct).  RequestReadAhead waits
    // for the previous request and asks the worker for n more bytes.
    NSLResult StartReadAhead();
    void RequestReadAhead(uint32_t nBytes);
    bool IsReadAheadActive() const { return m_bReadAhead; }

    // The bit source of the coder cores: makes sure the register holds
    // bits; 0, or 1 at the end of the data.  A last piece of input that is
    // not a whole word is completed with zero bytes.
    int FetchCodeWord();

    int32_t m_nBitCount;
    uint32_t m_dwBitRegister;

protected:
    // The selected code, run directly.
    uint32_t RunRoutine(void *pBuffer, uint32_t nBytes);
    // Makes input bytes available: false at the end of the data.
    bool FillInput();
    // The read-ahead worker's body and thread function.
    void ServeReadAhead();
    static uint32_t ReadAheadThread(NSLThread *pThread, uintptr_t nArgument);
    // The owner's wait until no request is outstanding.
    void WaitForReadAhead();
    // The worker's poll for a request handed over without a message: true
    // with its byte count, false when the worker is to wait for a message.
    bool TakeHandedRequest(uint32_t &nBytes);
    // The worker's end of a request: ready for the next one, the owner woken
    // when it blocks.
    void FinishRequest();

    uint32_t m_dwBufferSize;
    uint32_t m_dwBytesLeft;
    uint8_t *m_pBuffer;
    const uint8_t *m_pReadPointer;
    NSLFileObject *m_pInputFile;
    QordaDecodeContext *m_pInputContext;
    QordaCodeRoutine m_routine;

    Qorda::Core::GammaRunState m_run;
    Qorda::KGLHuffmanTreeSet m_huffman;
    uint32_t m_dwOwedZeros;
    Qorda::Core::ArithmeticDecoder m_coder;
    Qorda::KGLQordaTableSet m_tables;
    Qorda::KGLQordaNModel m_qordaN;
    Qorda::Core::QordaNDecodeState m_match;

    QDIBshfBuffer *m_pBshf;
    uint32_t m_nBshfPosition;

    NSLThread *m_pThread;
    NSLEventObject m_event;
    bool m_bReadAhead;
    uint8_t *m_pAhead;
    uint32_t m_nAheadLength;
    uint32_t m_nAheadPosition;
    uint32_t m_nAheadCapacity;
    // The hand-over between owner and worker, kept off the kernel while both
    // answer within a short spin.  m_nAheadBusy is 1 from a request until the
    // worker has served it; the owner blocks on m_event only with
    // m_nOwnerWaiting set, so the worker sets the event only then.
    // m_nWorkerState: 0 the worker serves or waits for a thread message, 1 it
    // polls for a request, 2 a request of m_nHandedBytes was handed over.
    int32_t m_nAheadBusy;
    int32_t m_nOwnerWaiting;
    int32_t m_nWorkerState;
    uint32_t m_nHandedBytes;
};
