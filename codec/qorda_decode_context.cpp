/*
 * Decodes a stream with whichever code was last prepared. FillInput loads a buffer from the
 * attached source, FetchCodeWord hands it to the bit-level codes as 32-bit words, and the block
 * cipher takes its bytes straight from the same buffer. A source and a Prepare call come first;
 * DecodeBytes then goes through RunRoutine. With read-ahead, a worker runs it on the same state
 * and appends to m_pAhead, so m_nAheadBusy decides which thread may touch the decoder. DecodeBytes
 * and RequestReadAhead wait for it to drop; the Prepare and single-code calls do not, so they
 * belong where no request is outstanding.
 */
#include "codec/qorda_decode_context.h"

#include "base/nsl_heap.h"
#include "base/nsl_spin_wait.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(QordaDecodeContext, NSLObject)

namespace Core = Qorda::Core;

// This generation's arithmetic decoder supplies no zero bits past the end of
// the data: the first renormalisation that needs one fails.
static const uint32_t kLegacyTailBits = 0;

// How long owner and worker poll for each other before blocking: about one
// macroblock row's work, well below a kernel wake-up under the platform
// layer.
static const uint32_t kHandOverSpinMicroseconds = 400;

QordaDecodeContext::QordaDecodeContext()
    : m_nBitCount(0), m_dwBitRegister(0), m_dwBufferSize(BUFFER_SIZE), m_dwBytesLeft(0), m_pBuffer(nullptr),
      m_pReadPointer(nullptr), m_pInputFile(nullptr), m_pInputContext(nullptr), m_routine(qordaRoutineNone),
      m_dwOwedZeros(0), m_pBshf(nullptr), m_nBshfPosition(QDIBshfBuffer::BLOCK_SIZE), m_pThread(nullptr),
      m_bReadAhead(false), m_pAhead(nullptr), m_nAheadLength(0), m_nAheadPosition(0), m_nAheadCapacity(0),
      m_nAheadBusy(0), m_nOwnerWaiting(0), m_nWorkerState(0), m_nHandedBytes(0)
{
    // A failed allocation is not reported here: FillInput finds the null buffer and every read
    // then looks like the end of the data.
    m_pBuffer = static_cast<uint8_t *>(nslHeapAllocate(nullptr, m_dwBufferSize, 0));
    m_pReadPointer = m_pBuffer;
    m_run.m_nRunKind = 0;
    m_run.m_dwRemaining = 0;
    // Unprepared: the augend below 0x8000 makes every arithmetic decode fail.
    Core::ResetDecoderRegisters(m_coder, 0);
    m_coder.m_dwAugend = 0;
    m_match.m_dwCopyLength = 0;
    m_match.m_nCopySource = -1;
    m_match.m_bEnd = 0;
}

QordaDecodeContext::~QordaDecodeContext()
{
    if (m_pThread != nullptr) {
        // The quit request queues behind any request still being served.
        m_pThread->PostMessage(WM_QUIT, 0, 0);
        m_pThread->Wait(0xFFFFFFFFu);
        m_event.Close();
        delete m_pThread;
    }
    // Freed only once the worker has ended, because a request still being served uses all three.
    // The attached file or context is not owned and stays.
    nslHeapFree(nullptr, m_pAhead, 0);
    nslHeapFree(nullptr, m_pBuffer, 0);
    delete m_pBshf;
}

// A return of 0 counts as the end of the data, but nothing remembers it: the next refill asks the
// source again. An input context must have been prepared itself, or its DecodeBytes gives 0 and
// this decoder sees an empty stream.
uint32_t QordaDecodeContext::ReadNextData(void *pBuffer, uint32_t nSize)
{
    if (m_pInputFile != nullptr)
        return m_pInputFile->Read(pBuffer, nSize);
    if (m_pInputContext != nullptr)
        return m_pInputContext->DecodeBytes(pBuffer, nSize);
    return 0;
}

// Bytes and bits already buffered from the old source stay and are decoded first unless
// FlushBuffer is called.
void QordaDecodeContext::AttachInputFile(NSLFileObject *pFile)
{
    m_pInputFile = pFile;
    m_pInputContext = nullptr;
}

void QordaDecodeContext::AttachInputContext(QordaDecodeContext *pContext)
{
    m_pInputContext = pContext;
    m_pInputFile = nullptr;
}

// A bit count of 0 makes the next read fetch a new word, so the register itself need not be
// cleared. Deciphered block bytes, read-ahead bytes and the arithmetic registers are kept; the
// source is not rewound.
void QordaDecodeContext::FlushBuffer()
{
    m_nBitCount = 0;
    m_dwBytesLeft = 0;
}

// Overwrites the buffer from its start, so it may be called only when m_dwBytesLeft is 0, as both
// callers check.
bool QordaDecodeContext::FillInput()
{
    if (m_pBuffer == nullptr)
        return false;
    uint32_t n = ReadNextData(m_pBuffer, m_dwBufferSize);
    // A source claiming more than the buffer holds is held to the buffer.
    if (n > m_dwBufferSize)
        n = m_dwBufferSize;
    m_pReadPointer = m_pBuffer;
    m_dwBytesLeft = n;
    return n != 0;
}

int QordaDecodeContext::FetchCodeWord()
{
    if (m_nBitCount != 0)
        return 0;
    if (m_dwBytesLeft == 0 && !FillInput())
        return 1;
    const uint8_t *p = m_pReadPointer;
    uint32_t dwWord;
    if (m_dwBytesLeft >= 4) {
        dwWord = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        m_pReadPointer += 4;
        m_dwBytesLeft -= 4;
    } else {
        dwWord = 0;
        // The first byte is the highest, as in the full-word case: with only AB CD left the word
        // is 0xABCD0000. The zeros go in wherever the buffer runs short, so each refill before the
        // last must bring a multiple of four bytes.
        for (uint32_t i = 0; i < 4; ++i)
            dwWord = (dwWord << 8) | (i < m_dwBytesLeft ? p[i] : 0);
        m_pReadPointer += m_dwBytesLeft;
        m_dwBytesLeft = 0;
    }
    m_dwBitRegister = dwWord;
    m_nBitCount = 32;
    return 0;
}

int32_t QordaDecodeContext::ReadBit()
{
    const int nBit = Core::TakeBit(*this);
    return nBit < 0 ? 1 : -nBit;
}

// A result of 0 may be real zero bits, a bad n or the end of the data. With 5 bits left and 12
// asked for, the 5 go back into the register and a following ReadBits(5) still gets them.
uint32_t QordaDecodeContext::ReadBits(int n)
{
    if (n <= 0 || n > 32)
        return 0;
    // At the end only bits of the register can have gone (the fetch that
    // failed changed nothing), so restoring the register restores the reader.
    const int32_t nCount = m_nBitCount;
    const uint32_t dwRegister = m_dwBitRegister;
    uint32_t dwValue;
    if (!Core::TakeBits(*this, n, dwValue)) {
        m_nBitCount = nCount;
        m_dwBitRegister = dwRegister;
        return 0;
    }
    return dwValue;
}

uint32_t QordaDecodeContext::GetGammaCode()
{
    const uint32_t v = Core::GetGammaCode(*this);
    return v == 0 ? 0xFFFFFFFFu : v;
}

// Takes nothing from the input, unlike the two arithmetic Prepare calls, which read 32 bits at
// once; the kind of the first run is read by StartRunLength.
void QordaDecodeContext::PrepareGammaCode()
{
    m_run.m_nRunKind = 0;
    m_run.m_dwRemaining = 0;
    m_routine = qordaRoutineGamma;
}

void QordaDecodeContext::StartRunLength()
{
    Core::StartRunLength(*this, m_run);
}

uint32_t QordaDecodeContext::DecodeGammaCodeBytes(void *pBuffer, uint32_t nCount)
{
    if (pBuffer == nullptr)
        return 0;
    return Core::DecodeGammaRuns(*this, m_run, static_cast<int8_t *>(pBuffer), nCount);
}

NSLResult QordaDecodeContext::PrepareHuffmanTrees(int32_t nMode)
{
    // The count is carried between DecodeHuffmanCodeBytes calls through a pointer, so one left
    // from an earlier stream must not reach the new one.
    m_dwOwedZeros = 0;
    m_routine = qordaRoutineHuffman;
    return m_huffman.Prepare(nMode);
}

uint32_t QordaDecodeContext::GetHuffmanCode(QordaHuffmanTree *pTree)
{
    if (pTree == nullptr || !m_huffman.IsPrepared())
        return Core::huffmanEndOfData;
    return Core::GetHuffmanCode(*this, m_huffman, *pTree);
}

uint32_t QordaDecodeContext::GetLengthHuffman()
{
    if (!m_huffman.IsPrepared())
        return Core::huffmanEndOfData;
    return Core::GetLengthHuffman(*this, m_huffman);
}

uint32_t QordaDecodeContext::DecodeHuffmanCodeBytes(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || !m_huffman.IsPrepared())
        return 0;
    return Core::DecodeHuffmanBytes(*this, m_huffman, &m_dwOwedZeros, static_cast<uint8_t *>(pBuffer), nBytes);
}

NSLResult QordaDecodeContext::PrepareArithmeticDecoder()
{
    m_routine = qordaRoutineArithmetic;
    if (m_tables.Prepare(true) != 0) {
        m_coder.m_dwAugend = 0;
        return 1;
    }
    ResetArithmeticCode();
    return 0;
}

// The adaptive tables are not touched. ReadBits cannot report a failure here: with no data left
// the code value starts as 0, and a stream of just the bytes 12 34 starts it as 0x12340000.
void QordaDecodeContext::ResetArithmeticCode()
{
    Core::ResetDecoderRegisters(m_coder, ReadBits(32));
}

int32_t QordaDecodeContext::DecodeIndex(Qorda::KGLQordaSymbolStatistics *pTable)
{
    if (pTable == nullptr)
        return -1;
    return Core::DecodeIndex(*this, m_coder, *pTable, kLegacyTailBits);
}

int32_t QordaDecodeContext::DecodeSymbol(Qorda::KGLQordaSymbolStatistics *pTable)
{
    if (pTable == nullptr)
        return -1;
    bool bFailed;
    return Core::DecodeSymbol(*this, m_coder, *pTable, kLegacyTailBits, bFailed);
}

uint32_t QordaDecodeContext::DecodeQordaCodeBytes(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || !m_tables.HasOrderOne())
        return 0;
    return Core::DecodeQordaValues(*this, m_coder, m_tables, kLegacyTailBits, static_cast<uint8_t *>(pBuffer),
                                  nBytes);
}

// Here nCount counts 16-bit values, not bytes. RunRoutine uses the byte form only, so words are
// had by calling this directly; both forms advance the same coder and tables.
uint32_t QordaDecodeContext::DecodeQordaCodeWords(int16_t *pValues, uint32_t nCount)
{
    if (pValues == nullptr || !m_tables.HasOrderOne())
        return 0;
    return Core::DecodeQordaValues(*this, m_coder, m_tables, kLegacyTailBits, pValues, nCount);
}

NSLResult QordaDecodeContext::PrepareQordaNDecoder()
{
    m_routine = qordaRoutineQordaN;
    // m_match lives across decode calls, so a copy left unfinished by an earlier stream is dropped
    // before the new one starts. If memory fails below, the end flag is set and no input is
    // consumed.
    m_match.m_dwCopyLength = 0;
    m_match.m_nCopySource = -1;
    m_match.m_bEnd = 0;
    if (m_qordaN.Prepare() != 0 || m_tables.Prepare(false) != 0) {
        m_match.m_bEnd = 1;
        return 1;
    }
    ResetArithmeticCode();
    return 0;
}

uint32_t QordaDecodeContext::DecodeQordaNCodeBytes(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || !m_qordaN.IsPrepared() || !m_tables.HasAuxiliary())
        return 0;
    return Core::DecodeQordaNBytes(*this, m_coder, m_tables, m_qordaN, m_match, kLegacyTailBits,
                                   static_cast<uint8_t *>(pBuffer), nBytes);
}

NSLResult QordaDecodeContext::PrepareBshfCode(const char *pszPassword)
{
    m_routine = qordaRoutineBshf;
    // A position at the block size means no deciphered bytes are left, so the next decode takes a
    // fresh block instead of the rest of one made with the former key.
    m_nBshfPosition = QDIBshfBuffer::BLOCK_SIZE;
    if (m_pBshf == nullptr)
        m_pBshf = new QDIBshfBuffer;
    return m_pBshf != nullptr && m_pBshf->SetPassword(pszPassword) ? 0 : 1;
}

// Works on whole blocks and keeps what was not asked for: a one-byte request leaves
// m_nBshfPosition at 1 and the next call continues there. Bits already in the bit register are
// passed over, since input comes from the byte buffer.
uint32_t QordaDecodeContext::DecodeBshfCodeBytes(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || m_pBshf == nullptr || !m_pBshf->HasKey())
        return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        if (m_nBshfPosition >= QDIBshfBuffer::BLOCK_SIZE) {
            // A whole enciphered block is taken from the input bytes; an
            // incomplete one at the end is not deciphered.
            uint8_t *pIn = m_pBshf->GetInputBlock();
            // A block may straddle refills, so it is gathered in pieces. If the data ends midway,
            // the pieces are consumed and only the bytes of earlier blocks are counted.
            for (uint32_t nGot = 0; nGot < QDIBshfBuffer::BLOCK_SIZE;) {
                if (m_dwBytesLeft == 0 && !FillInput())
                    return nDone;
                uint32_t n = QDIBshfBuffer::BLOCK_SIZE - nGot;
                if (n > m_dwBytesLeft)
                    n = m_dwBytesLeft;
                std::memcpy(pIn + nGot, m_pReadPointer, n);
                m_pReadPointer += n;
                m_dwBytesLeft -= n;
                nGot += n;
            }
            m_pBshf->DecodeBuffer();
            m_nBshfPosition = 0;
        }
        uint32_t n = QDIBshfBuffer::BLOCK_SIZE - m_nBshfPosition;
        if (n > nBytes - nDone)
            n = nBytes - nDone;
        std::memcpy(pOut + nDone, m_pBshf->GetOutputBlock() + m_nBshfPosition, n);
        m_nBshfPosition += n;
        nDone += n;
    }
    return nDone;
}

// Runs on the owner's thread for direct decoding and on the worker's for read-ahead.
uint32_t QordaDecodeContext::RunRoutine(void *pBuffer, uint32_t nBytes)
{
    switch (m_routine) {
    case qordaRoutineGamma:
        return DecodeGammaCodeBytes(pBuffer, nBytes);
    case qordaRoutineHuffman:
        return DecodeHuffmanCodeBytes(pBuffer, nBytes);
    case qordaRoutineArithmetic:
        return DecodeQordaCodeBytes(pBuffer, nBytes);
    case qordaRoutineQordaN:
        return DecodeQordaNCodeBytes(pBuffer, nBytes);
    case qordaRoutineBshf:
        return DecodeBshfCodeBytes(pBuffer, nBytes);
    default:
        return 0;
    }
}

uint32_t QordaDecodeContext::DecodeBytes(void *pBuffer, uint32_t nBytes)
{
    if (!m_bReadAhead)
        return RunRoutine(pBuffer, nBytes);
    WaitForReadAhead();
    const uint32_t nUnread = m_nAheadLength - m_nAheadPosition;
    // Nothing requested (or nothing produced): decode directly rather than
    // report the end of the data.
    if (nUnread == 0)
        return RunRoutine(pBuffer, nBytes);
    const uint32_t nCopied = nBytes < nUnread ? nBytes : nUnread;
    std::memcpy(pBuffer, m_pAhead + m_nAheadPosition, nCopied);
    m_nAheadPosition += nCopied;
    if (m_nAheadPosition == m_nAheadLength) {
        m_nAheadLength = 0;
        m_nAheadPosition = 0;
    } else if (m_nAheadPosition > m_nAheadLength / 2) {
        // Closes the gap once over half is used, so fewer bytes move than were handed out. With
        // 100 held, reading 30 moves nothing; reading 30 more reaches 60, and the last 40 go to
        // the front.
        const uint32_t nRest = m_nAheadLength - m_nAheadPosition;
        std::memmove(m_pAhead, m_pAhead + m_nAheadPosition, nRest);
        m_nAheadLength = nRest;
        m_nAheadPosition = 0;
    }
    if (nCopied == nBytes)
        return nCopied;
    // The decoder stands just behind the last byte read ahead, so direct decoding continues the
    // output without a gap.
    return nCopied + RunRoutine(static_cast<uint8_t *>(pBuffer) + nCopied, nBytes - nCopied);
}

NSLResult QordaDecodeContext::StartReadAhead()
{
    if (m_pThread != nullptr)
        return m_bReadAhead ? 0 : 1;
    m_event.Close();
    if (m_event.Create(true) != 0)
        return 1;
    m_pThread = new NSLThread;
    if (m_pThread == nullptr)
        return 1;
    if (m_pThread->Begin(0, 0, ReadAheadThread, reinterpret_cast<uintptr_t>(this)) != 0)
        return 1;
    // Set last, so that after any failed step DecodeBytes still decodes directly.
    m_bReadAhead = true;
    return 0;
}

void QordaDecodeContext::WaitForReadAhead()
{
    // The acquiring load pairs with the worker's store of 0, which makes its bytes, length and
    // decoder state visible to the owner.
    const auto idle = [this] { return __atomic_load_n(&m_nAheadBusy, __ATOMIC_ACQUIRE) == 0; };
    if (nslSpinUntil(idle, kHandOverSpinMicroseconds))
        return;
    for (;;) {
        // A wake-up left over from an earlier round is cleared before the
        // flag is raised; the worker sets the event only after seeing it.
        m_event.ResetEvent();
        // The owner raises its flag and then reads busy; the worker clears busy and then reads the
        // flag. With sequentially consistent order at least one sees the other's store, so no
        // wake-up is lost.
        __atomic_store_n(&m_nOwnerWaiting, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&m_nAheadBusy, __ATOMIC_SEQ_CST) == 0)
            break;
        m_event.Wait(0xFFFFFFFFu);
        if (idle())
            break;
    }
    __atomic_store_n(&m_nOwnerWaiting, 0, __ATOMIC_RELEASE);
}

void QordaDecodeContext::RequestReadAhead(uint32_t nBytes)
{
    if (!m_bReadAhead)
        return;
    WaitForReadAhead();
    // Raised before the hand-over: raised later, it could overwrite the worker's 0 and the next
    // wait would not end.
    __atomic_store_n(&m_nAheadBusy, 1, __ATOMIC_SEQ_CST);
    // A worker still polling takes the request directly; otherwise it is
    // posted as the thread message the worker waits for.
    m_nHandedBytes = nBytes;
    int32_t nPolling = 1;
    // Success also publishes m_nHandedBytes to the worker.
    if (__atomic_compare_exchange_n(&m_nWorkerState, &nPolling, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    // A request that cannot be queued must not leave the owner waiting.
    if (m_pThread->PostMessage(WM_USER, nBytes, 0) == 0)
        __atomic_store_n(&m_nAheadBusy, 0, __ATOMIC_SEQ_CST);
}

uint32_t QordaDecodeContext::ReadAheadThread(NSLThread *, uintptr_t nArgument)
{
    QordaDecodeContext *pContext = reinterpret_cast<QordaDecodeContext *>(nArgument);
    try {
        pContext->ServeReadAhead();
    } catch (...) {
        // Nothing may unwind out of a thread routine; the owner is released
        // and its later requests, posted to a thread that is gone, fail and
        // leave it decoding directly.
        __atomic_store_n(&pContext->m_nWorkerState, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&pContext->m_nAheadBusy, 0, __ATOMIC_SEQ_CST);
        pContext->m_event.SetEvent();
        return 1;
    }
    return 0;
}

bool QordaDecodeContext::TakeHandedRequest(uint32_t &nBytes)
{
    const int32_t nState = __atomic_load_n(&m_nWorkerState, __ATOMIC_ACQUIRE);
    if (nState == 0)
        return false;
    const auto handed = [this] { return __atomic_load_n(&m_nWorkerState, __ATOMIC_ACQUIRE) == 2; };
    if (nState != 2 && !nslSpinUntil(handed, kHandOverSpinMicroseconds)) {
        // Only the owner moves 1 to 2: a failed exchange means it just did.
        int32_t nPolling = 1;
        if (__atomic_compare_exchange_n(&m_nWorkerState, &nPolling, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return false;
    }
    // Reached only when the state was seen as 2, so the owner's byte count is already written.
    nBytes = m_nHandedBytes;
    __atomic_store_n(&m_nWorkerState, 0, __ATOMIC_RELEASE);
    return true;
}

void QordaDecodeContext::FinishRequest()
{
    // Polling starts before the owner can see the request served, so its
    // next request finds the worker polling rather than posting a message.
    __atomic_store_n(&m_nWorkerState, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&m_nAheadBusy, 0, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&m_nOwnerWaiting, __ATOMIC_SEQ_CST) != 0)
        m_event.SetEvent();
}

void QordaDecodeContext::ServeReadAhead()
{
    __atomic_store_n(&m_nWorkerState, 1, __ATOMIC_SEQ_CST);
    MSG msg;
    for (;;) {
        uint32_t nWanted;
        if (!TakeHandedRequest(nWanted)) {
            // GetMessageA gives 0 for WM_QUIT and -1 for an error; both end the worker.
            if (::GetMessageA(&msg, nullptr, 0, 0) <= 0)
                return;
            if (msg.message != WM_USER)
                continue;
            nWanted = static_cast<uint32_t>(msg.wParam);
        }
        // Keeps the sum below from wrapping: with 0xFFFFFFF0 bytes held, a request for 0x20 is cut
        // to 0x0F.
        if (nWanted > 0xFFFFFFFFu - m_nAheadLength)
            nWanted = 0xFFFFFFFFu - m_nAheadLength;
        if (m_nAheadLength + nWanted > m_nAheadCapacity) {
            const uint32_t nCapacity = m_nAheadLength + nWanted;
            void *p = nslHeapReallocate(nullptr, m_pAhead, nCapacity, 0);
            if (p != nullptr) {
                m_pAhead = static_cast<uint8_t *>(p);
                m_nAheadCapacity = nCapacity;
            } else {
                // Without memory the request shrinks to the free room: capacity 100 with 40 held
                // leaves 60. DecodeBytes produces the rest directly.
                nWanted = m_nAheadCapacity - m_nAheadLength;
            }
        }
        if (nWanted != 0)
            m_nAheadLength += RunRoutine(m_pAhead + m_nAheadLength, nWanted);
        FinishRequest();
    }
}
