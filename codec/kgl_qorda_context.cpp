/*
 * Keeps the coder registers, tables and Qorda-N model of a stream between calls and leaves the
 * coding itself to the Core routines. A Prepare call allocates what is missing, resets the models
 * and starts the registers; before the first one succeeds, null tests or an augend of 0 turn
 * coding calls away. Read and Write pass to the byte methods, which run Core on the bit stream
 * with that kept state, so successive calls continue one code. The Qorda-N classes reuse the
 * registers and auxiliary tables of their bases and add a model and window instead of the
 * order-one tables.
 */
#include "codec/kgl_qorda_context.h"

#include "base/nsl_heap.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLQordaDecodeContext, Qorda::KGLAbstractDecodeContext)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLQordaEncodeContext, Qorda::KGLAbstractEncodeContext)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLQordaNEncodeContext, Qorda::KGLQordaEncodeContext)

// Published under its short name.
const NSLRuntimeClass Qorda::KGLQordaNDecodeContext::m_RuntimeClass = {
    "KGLQordaNDecodeContext", &Qorda::KGLQordaDecodeContext::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(Qorda::KGLQordaNDecodeContext, Qorda::KGLQordaDecodeContext)
NSL_IMPLEMENT_QUERIES_(Qorda::KGLQordaNDecodeContext)

namespace Qorda {

typedef KGLQordaSymbolStatistics Statistics;

// The pointers must start null: Prepare takes null to mean not yet allocated, and the destructor
// frees whatever is not null.
KGLQordaTableSet::KGLQordaTableSet()
{
    m_ppTables = nullptr;
    m_pFirstAux = nullptr;
    m_pSecondAux = nullptr;
    m_pThirdAux = nullptr;
    m_pCurrentTable = nullptr;
}

KGLQordaTableSet::~KGLQordaTableSet()
{
    Statistics *pOwned[3] = {m_pFirstAux, m_pSecondAux, m_pThirdAux};
    for (Statistics *p : pOwned)
        if (p != nullptr)
            nsl_stub_free(p);
    // The order-one tables are released through this one pointer, so it must keep the address that
    // Prepare got from the raw allocator.
    if (m_ppTables != nullptr)
        nsl_stub_free(m_ppTables);
}

int KGLQordaTableSet::Prepare(bool bOrderOne)
{
    Statistics **ppAux[3] = {&m_pFirstAux, &m_pSecondAux, &m_pThirdAux};
    for (Statistics **pp : ppAux) {
        // A table from an earlier Prepare is used again. After a failure the tables already
        // obtained stay here for the next attempt or the destructor. The third table is allocated
        // last, so HasAuxiliary, which tests it alone, answers for all three.
        if (*pp == nullptr)
            *pp = static_cast<Statistics *>(nsl_stub_malloc(sizeof(Statistics)));
        if (*pp == nullptr)
            return 1;
    }
    if (bOrderOne) {
        // Stays null when the order-one tables exist already, so PrepareOrderOne is given a new
        // block only the first time and otherwise works on the old one.
        void *pBlock = nullptr;
        if (m_ppTables == nullptr) {
            pBlock = nsl_stub_malloc(blockSize);
            if (pBlock == nullptr)
                return 1;
        }
        PrepareOrderOne(pBlock);
    }
    PrepareAuxiliary();
    return 0;
}

KGLQordaSymbolStatistics *KGLQordaTableSet::GetTable(uint32_t nIndex) const
{
    // Covers both a set without order-one tables, as in the Qorda-N contexts, and a number past
    // the last table.
    if (m_ppTables == nullptr || nIndex >= tableCount)
        return nullptr;
    return m_ppTables[nIndex];
}

KGLQordaNModel::KGLQordaNModel()
{
    m_dwHistoryPosition = 0;
    m_pModel = nullptr;
    m_pWindow = nullptr;
    m_dwWindowPosition = 0;
}

KGLQordaNModel::~KGLQordaNModel()
{
    if (m_pModel != nullptr)
        nsl_stub_free(m_pModel);
    if (m_pWindow != nullptr)
        nsl_stub_free(m_pWindow);
}

int KGLQordaNModel::Prepare()
{
    // Raw memory without constructors: the contents mean nothing until Reset below, which
    // therefore runs on every Prepare and not just after an allocation.
    if (m_pModel == nullptr)
        m_pModel = static_cast<Core::QordaNModelBlock *>(nsl_stub_malloc(sizeof(Core::QordaNModelBlock)));
    if (m_pWindow == nullptr)
        m_pWindow = static_cast<Core::QordaNWindow *>(nsl_stub_malloc(sizeof(Core::QordaNWindow)));
    if (!IsPrepared())
        return 1;
    Reset();
    return 0;
}

// Decoders.

KGLQordaDecodeContext::KGLQordaDecodeContext(KGLDecodeBitStream *pBitStream)
    : KGLAbstractDecodeContext(pBitStream)
{
    // Unprepared: the augend below 0x8000 makes every decode fail.
    Core::ResetDecoderRegisters(m_coder, 0);
    m_coder.m_dwAugend = 0;
}

KGLQordaDecodeContext::~KGLQordaDecodeContext() {}

int KGLQordaDecodeContext::PrepareCoder(bool bOrderOne)
{
    // The tables come before the code bits, so a failed allocation consumes no input. The augend
    // is cleared because a context prepared earlier could still hold registers that decode.
    if (m_tables.Prepare(bOrderOne) != 0) {
        m_coder.m_dwAugend = 0;
        return 1;
    }
    ResetArithmeticCode();
    return 0;
}

int KGLQordaDecodeContext::PrepareDecoder()
{
    return PrepareCoder(true);
}

void KGLQordaDecodeContext::ResetArithmeticCode()
{
    Core::ResetDecoderRegisters(m_coder, ReadBits(32));
}

int32_t KGLQordaDecodeContext::DecodeIndex(KGLQordaSymbolStatistics *pTable)
{
    if (m_pBitStream == nullptr || pTable == nullptr)
        return -1;
    // The entry is not counted here, so a caller that wants the table to adapt must count it or
    // use DecodeSymbol.
    return Core::DecodeIndex(*m_pBitStream, m_coder, *pTable, Core::newerTailBits);
}

int32_t KGLQordaDecodeContext::DecodeSymbol(KGLQordaSymbolStatistics *pTable)
{
    if (m_pBitStream == nullptr || pTable == nullptr)
        return -1;
    // Needed by the Core call but not passed on; callers of this method see only the returned
    // value.
    bool bFailed;
    return Core::DecodeSymbol(*m_pBitStream, m_coder, *pTable, Core::newerTailBits, bFailed);
}

uint32_t KGLQordaDecodeContext::DecodeQordaCodeBytes(void *pBuffer, uint32_t nBytes)
{
    // The order-one test also makes this return 0 in a Qorda-N context, which prepares its tables
    // without that block.
    if (m_pBitStream == nullptr || !m_tables.HasOrderOne() || pBuffer == nullptr)
        return 0;
    return Core::DecodeQordaValues(*m_pBitStream, m_coder, m_tables, Core::newerTailBits,
                                  static_cast<uint8_t *>(pBuffer), nBytes);
}

uint32_t KGLQordaDecodeContext::DecodeQordaCodeWords(int16_t *pValues, uint32_t nCount)
{
    if (m_pBitStream == nullptr || !m_tables.HasOrderOne() || pValues == nullptr)
        return 0;
    return Core::DecodeQordaValues(*m_pBitStream, m_coder, m_tables, Core::newerTailBits, pValues, nCount);
}

uint32_t KGLQordaDecodeContext::Read(void *pBuffer, uint32_t nBytes)
{
    return DecodeQordaCodeBytes(pBuffer, nBytes);
}

KGLQordaNDecodeContext::KGLQordaNDecodeContext(KGLDecodeBitStream *pBitStream)
    : KGLQordaDecodeContext(pBitStream)
{
    m_match.m_dwCopyLength = 0;
    m_match.m_nCopySource = -1;
    m_match.m_bEnd = 0;
}

KGLQordaNDecodeContext::~KGLQordaNDecodeContext() {}

int KGLQordaNDecodeContext::PrepareDecoder()
{
    m_match.m_dwCopyLength = 0;
    m_match.m_nCopySource = -1;
    m_match.m_bEnd = 0;
    // Without a model the state is marked as ended, so IsEndOfCode is true and a caller looping
    // until the end stops. No code bits have been read at this point.
    if (m_state.Prepare() != 0) {
        m_match.m_bEnd = 1;
        return 1;
    }
    // False leaves out the order-one block: Qorda-N predicts from its own model and needs only the
    // auxiliary tables. This comes last because it reads the first 32 code bits.
    return PrepareCoder(false);
}

uint32_t KGLQordaNDecodeContext::DecodeQordaNCodeBytes(void *pBuffer, uint32_t nBytes)
{
    if (m_pBitStream == nullptr || !m_state.IsPrepared() || !m_tables.HasAuxiliary() ||
        pBuffer == nullptr)
        return 0;
    return Core::DecodeQordaNBytes(*m_pBitStream, m_coder, m_tables, m_state, m_match, Core::newerTailBits,
                                   static_cast<uint8_t *>(pBuffer), nBytes);
}

uint32_t KGLQordaNDecodeContext::Read(void *pBuffer, uint32_t nBytes)
{
    return DecodeQordaNCodeBytes(pBuffer, nBytes);
}

// Encoders.

KGLQordaEncodeContext::KGLQordaEncodeContext(KGLEncodeBitStream *pBitStream)
    : KGLAbstractEncodeContext(pBitStream)
{
    Core::ResetEncoderRegisters(m_coder);
}

KGLQordaEncodeContext::~KGLQordaEncodeContext() {}

int KGLQordaEncodeContext::PrepareCoder(bool bOrderOne)
{
    // The registers are reset even if the tables then fail, so no part of an earlier code is
    // carried into the next.
    Core::ResetEncoderRegisters(m_coder);
    return m_tables.Prepare(bOrderOne);
}

int KGLQordaEncodeContext::PrepareEncoder()
{
    return PrepareCoder(true);
}

void KGLQordaEncodeContext::RestartArithmeticCode()
{
    Core::ResetEncoderRegisters(m_coder);
}

bool KGLQordaEncodeContext::IsUsable() const
{
    // The auxiliary tables stand for a successful table preparation, since every Prepare allocates
    // them, with or without the order-one block. An output error in the bit stream stops all
    // further coding here.
    return m_pBitStream != nullptr && m_tables.HasAuxiliary() && !m_pBitStream->HasFailed();
}

void KGLQordaEncodeContext::EncodeIndex(KGLQordaSymbolStatistics *pTable, int32_t nIndex)
{
    // The table checks nothing itself, so an entry number outside its current count has to be
    // stopped here before it indexes the array.
    if (!IsUsable() || pTable == nullptr || nIndex < 0 || static_cast<uint32_t>(nIndex) >= pTable->m_dwEntryCount)
        return;
    // The lower bound of the entry's interval is the sum of the counts before it. With counts 5, 3
    // and 1, entry 2 starts at 8 and entry 0 at 0.
    uint32_t dwCum = 0;
    for (int32_t i = 0; i < nIndex; ++i)
        dwCum += pTable->m_entries[i].m_wCount;
    Core::EncodeIndex(*m_pBitStream, m_coder, *pTable, nIndex, dwCum & 0xFFFF);
}

void KGLQordaEncodeContext::EncodeSymbol(KGLQordaSymbolStatistics *pTable, int32_t nSymbol)
{
    if (!IsUsable() || pTable == nullptr)
        return;
    Core::EncodeSymbol(*m_pBitStream, m_coder, *pTable, nSymbol);
}

uint32_t KGLQordaEncodeContext::EncodeQordaCodeBytes(const void *pBuffer, uint32_t nBytes)
{
    if (!IsUsable() || !m_tables.HasOrderOne() || pBuffer == nullptr)
        return 0;
    return Core::EncodeQordaValues(*m_pBitStream, m_coder, m_tables, static_cast<const uint8_t *>(pBuffer), nBytes);
}

uint32_t KGLQordaEncodeContext::EncodeQordaCodeWords(const int16_t *pValues, uint32_t nCount)
{
    if (!IsUsable() || !m_tables.HasOrderOne() || pValues == nullptr)
        return 0;
    return Core::EncodeQordaValues(*m_pBitStream, m_coder, m_tables, pValues, nCount);
}

uint32_t KGLQordaEncodeContext::Write(const void *pBuffer, uint32_t nBytes)
{
    return EncodeQordaCodeBytes(pBuffer, nBytes);
}

int KGLQordaEncodeContext::Flush()
{
    if (m_pBitStream == nullptr)
        return 1;
    // The termination writes the last code bits into the bit stream, so it must precede the
    // stream's own flush or those bits would stay behind.
    Core::TerminateCode(*m_pBitStream, m_coder);
    return m_pBitStream->Flush();
}

KGLQordaNEncodeContext::KGLQordaNEncodeContext(KGLEncodeBitStream *pBitStream)
    : KGLQordaEncodeContext(pBitStream), m_dwFlags(Core::qordaNCopies)
{
}

KGLQordaNEncodeContext::~KGLQordaNEncodeContext() {}

int KGLQordaNEncodeContext::PrepareEncoder()
{
    // Every preparation returns to copies only, so flags chosen for an earlier code do not carry
    // over.
    m_dwFlags = Core::qordaNCopies;
    if (m_state.Prepare() != 0)
        return 1;
    return PrepareCoder(false);
}

uint32_t KGLQordaNEncodeContext::EncodeQordaNCodeBytes(const void *pBuffer, uint32_t nBytes)
{
    // Both tests are needed: PrepareEncoder prepares the model first, so the model can be ready
    // while the coder's tables are not.
    if (!IsUsable() || !m_state.IsPrepared() || pBuffer == nullptr)
        return 0;
    return Core::EncodeQordaNBytes(*m_pBitStream, m_coder, m_tables, m_state, m_dwFlags,
                                   static_cast<const uint8_t *>(pBuffer), nBytes);
}

void KGLQordaNEncodeContext::EncodeQordaNEnd()
{
    if (!IsUsable() || !m_state.IsPrepared())
        return;
    Core::EncodeQordaNEnd(*m_pBitStream, m_coder, m_tables, m_state);
}

uint32_t KGLQordaNEncodeContext::Write(const void *pBuffer, uint32_t nBytes)
{
    return EncodeQordaNCodeBytes(pBuffer, nBytes);
}

} // namespace Qorda
