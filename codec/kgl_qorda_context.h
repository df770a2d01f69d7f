// Qorda arithmetic and Qorda-N stream coders of the newer generation.
//
// Qorda codes bytes with one adaptive table per preceding byte and zero runs
// with a table of their own (and signed 16-bit values through an escape);
// Qorda-N, the general-purpose compressor, codes bytes with a context model
// of up to four preceding bytes and copies of earlier data.  Prepare must
// come before the first Read or Write (a decoder's after its bit stream has
// its input); an encoder ends with Flush, which terminates the code.
#pragma once

#include "codec/kgl_code_context.h"
#include "codec/qorda_n_code.h"

namespace Qorda {

// The tables of a newer Qorda context, allocated through the raw allocator
// on the first Prepare and released with the context.
struct NSL_EXPORT KGLQordaTableSet : public Core::ArithmeticTables
{
    KGLQordaTableSet();
    ~KGLQordaTableSet();
    KGLQordaTableSet(const KGLQordaTableSet &) = delete;
    KGLQordaTableSet &operator=(const KGLQordaTableSet &) = delete;

    // Allocates what is missing (the order-1 block only when asked) and
    // resets the tables.  0, or 1 without memory.
    int Prepare(bool bOrderOne);
    bool HasOrderOne() const { return m_ppTables != nullptr; }
    bool HasAuxiliary() const { return m_pThirdAux != nullptr; }
    // Order-1 table 0 to 256, or null.
    KGLQordaSymbolStatistics *GetTable(uint32_t nIndex) const;
};

// The Qorda-N model block, window and index of a newer context.
struct NSL_EXPORT KGLQordaNModel : public Core::QordaNState
{
    KGLQordaNModel();
    ~KGLQordaNModel();
    KGLQordaNModel(const KGLQordaNModel &) = delete;
    KGLQordaNModel &operator=(const KGLQordaNModel &) = delete;

    // Allocates on first use and resets.  0, or 1 without memory.
    int Prepare();
    bool IsPrepared() const { return m_pModel != nullptr && m_pWindow != nullptr; }
    uint32_t GetNodeCount() const { return m_pModel == nullptr ? 0 : m_pModel->m_dwNodeCount; }
};

class NSL_EXPORT KGLQordaDecodeContext : public KGLAbstractDecodeContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQordaDecodeContext)

public:
    explicit KGLQordaDecodeContext(KGLDecodeBitStream *pBitStream);
    virtual ~KGLQordaDecodeContext();

    // Resets (allocating on first use) every table and reads the first 32
    // code bits.  0, or 1 without memory.
    int PrepareDecoder();
    // Re-reads the first 32 code bits and resets the registers, the owed
    // zeros and the tail bits; the tables stay.
    void ResetArithmeticCode();
    KGLQordaSymbolStatistics *GetTable(uint32_t nIndex) const { return m_tables.GetTable(nIndex); }
    // One interval of a table: the entry number (not counted), or -1 when
    // the data ran out beyond 255 tail bits or is corrupt.
    int32_t DecodeIndex(KGLQordaSymbolStatistics *pTable);
    // DecodeIndex, then the entry's symbol, counted; -1 stays -1.
    int32_t DecodeSymbol(KGLQordaSymbolStatistics *pTable);
    // Decoded bytes or signed 16-bit values; fewer when the code fails.
    uint32_t DecodeQordaCodeBytes(void *pBuffer, uint32_t nBytes);
    uint32_t DecodeQordaCodeWords(int16_t *pValues, uint32_t nCount);

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

    const KGLQordaTableSet &GetTables() const { return m_tables; }
    uint32_t GetTailBitCount() const { return m_coder.m_dwTailBits; }

protected:
    // Prepares the tables (the order-1 block only when asked) and reads the
    // first code bits.  0, or 1 without memory.
    int PrepareCoder(bool bOrderOne);

    Core::ArithmeticDecoder m_coder;
    KGLQordaTableSet m_tables;
};

class NSL_EXPORT KGLQordaNDecodeContext : public KGLQordaDecodeContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQordaNDecodeContext)

public:
    explicit KGLQordaNDecodeContext(KGLDecodeBitStream *pBitStream);
    virtual ~KGLQordaNDecodeContext();

    // Resets (allocating on first use) the model, the window and the index,
    // and prepares the arithmetic code.  0, or 1 without memory.
    int PrepareDecoder();
    // Decoded bytes; 0 once the end mark has been read.
    uint32_t DecodeQordaNCodeBytes(void *pBuffer, uint32_t nBytes);
    // True once the end mark (or an undecodable copy index) was met.
    bool IsEndOfCode() const { return m_match.m_bEnd != 0; }

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

    uint32_t GetNodeCount() const { return m_state.GetNodeCount(); }

protected:
    KGLQordaNModel m_state;
    Core::QordaNDecodeState m_match;
};

class NSL_EXPORT KGLQordaEncodeContext : public KGLAbstractEncodeContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQordaEncodeContext)

public:
    explicit KGLQordaEncodeContext(KGLEncodeBitStream *pBitStream);
    virtual ~KGLQordaEncodeContext();

    // Resets (allocating on first use) every table and the registers.
    // 0, or 1 without memory.
    int PrepareEncoder();
    // Restarts the registers as PrepareEncoder sets them (low bound and
    // carry cleared, range 0xFFFF, no pending bits) and keeps the tables, so
    // that what follows is a code of its own over the carried models.
    void RestartArithmeticCode();
    KGLQordaSymbolStatistics *GetTable(uint32_t nIndex) const { return m_tables.GetTable(nIndex); }
    // Codes entry i of a table, then counts it.
    void EncodeIndex(KGLQordaSymbolStatistics *pTable, int32_t nIndex);
    // Codes a symbol the table holds through its first entry.
    void EncodeSymbol(KGLQordaSymbolStatistics *pTable, int32_t nSymbol);
    // Codes bytes or signed 16-bit values; returns the count consumed (the
    // position reached at an output error).
    uint32_t EncodeQordaCodeBytes(const void *pBuffer, uint32_t nBytes);
    uint32_t EncodeQordaCodeWords(const int16_t *pValues, uint32_t nCount);

    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // Terminates the arithmetic code, then flushes the bit stream.
    int Flush() override;

    const KGLQordaTableSet &GetTables() const { return m_tables; }

protected:
    int PrepareCoder(bool bOrderOne);
    // False (and nothing is coded) before Prepare or after an output error.
    bool IsUsable() const;

    Core::ArithmeticEncoder m_coder;
    KGLQordaTableSet m_tables;
};

class NSL_EXPORT KGLQordaNEncodeContext : public KGLQordaEncodeContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQordaNEncodeContext)

public:
    explicit KGLQordaNEncodeContext(KGLEncodeBitStream *pBitStream);
    virtual ~KGLQordaNEncodeContext();

    // Resets (allocating on first use) the model, the window and the index
    // and prepares the arithmetic code; the flags become 1 (copies only).
    // 0, or 1 without memory.
    int PrepareEncoder();
    // Bit 0 copies through the last-byte index, bit 1 runs of the last
    // byte; set after PrepareEncoder.
    void SetFlags(uint32_t dwFlags) { m_dwFlags = dwFlags; }
    uint32_t GetFlags() const { return m_dwFlags; }
    // Codes bytes; returns the count consumed (the position reached at an
    // output error).
    uint32_t EncodeQordaNCodeBytes(const void *pBuffer, uint32_t nBytes);
    // Codes the end mark (a decoder reading it stops).
    void EncodeQordaNEnd();

    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    uint32_t GetNodeCount() const { return m_state.GetNodeCount(); }

protected:
    KGLQordaNModel m_state;
    uint32_t m_dwFlags;
};

} // namespace Qorda
