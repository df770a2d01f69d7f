/*
 * Emits SSE2 code for one register operation at a time while keeping a compile-time record of
 * which 64-bit registers of the register file currently sit in XMM registers. A typical form
 * checks Fits and falls back to the inherited form, acquires its sources and then its destination,
 * emits the instructions, marks the result changed with SetResult and unpins everything with
 * EndOperation. Changed values reach the register file on eviction, by Clean or a flush before
 * code that reads memory, or on a taken exit through WriteBackOnPath. The records describe the
 * machine at the point of emission, so paths that join must arrive with the same records.
 */
#include "common/qvxxs/jit/nxs_jit_sse2_assembler.h"

#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <cstring>

namespace NXSKovara2JIT {

using namespace NXSKovara2Processor;
using namespace X86;

namespace {

typedef X86SSE2Assembler A;

// Relies on the order of the forms: the two one-register forms come first, so a single comparison
// tells whether the high half of an XMM register can hold a register too. A new one-register form
// has to go before formIntegerPair.
bool IsPairForm(int nForm)
{
    return nForm >= A::formIntegerPair;
}

// The form for one register taken out of a pair. Four float lanes have no single counterpart and
// become an integer, which moves the same 64 bits.
int SingleForm(int nForm)
{
    return nForm == A::formDouble || nForm == A::formDoublePair ? A::formDouble : A::formInteger;
}

// The form for a pair whose first register was last seen in nForm; double and lane data stay in
// their own domain, the rest becomes an integer pair.
int PairForm(int nForm)
{
    return nForm == A::formDouble || nForm == A::formDoublePair ? A::formDoublePair
           : nForm == A::formLanes                              ? A::formLanes
                                                                : A::formIntegerPair;
}

SseOperation LoadOperation(int nForm)
{
    // Indexed by form, in the order integer, double, integer pair, double pair, lanes; the store
    // and copy tables below share that order and must change with it. The pair entries are the
    // unaligned moves, so they ask no 16-byte alignment of the register file.
    static const SseOperation ops[] = {sseMovqLoad, sseMovsdLoad, sseMovdquLoad, sseMovupdLoad, sseMovupsLoad};
    return ops[nForm];
}

SseOperation StoreOperation(int nForm)
{
    // The single forms write 8 bytes and the pair forms 16, so a pair store also overwrites the
    // register after r.
    static const SseOperation ops[] = {sseMovqStore, sseMovsdStore, sseMovdquStore, sseMovupdStore, sseMovupsStore};
    return ops[nForm];
}

// Register copies in the domain of the form.
SseOperation CopyOperation(int nForm)
{
    // Whole-register copies even for the single forms: the upper 64 bits that come along are
    // ignored, because the record of a single form claims nothing about them.
    static const SseOperation ops[] = {sseMovdqaLoad, sseMovapdLoad, sseMovdqaLoad, sseMovapdLoad, sseMovapsLoad};
    return ops[nForm];
}

// The sign bit of a 32-bit word; placed in the upper word of a lane it is the sign of the 64-bit
// value.
const uint32_t g_nSign = 0x80000000u;
// The bits of 1.0 in single precision, the numerator of the reciprocal forms.
const uint32_t g_nOneFloat = 0x3F800000u;

} // namespace

// Starts with an empty cache: no XMM register names a register, and none is pinned.
X86SSE2Assembler::X86SSE2Assembler()
{
    for (int x = 0; x < XmmCount; ++x)
    {
        m_xmm[x].nXmm = x;
        m_xmm[x].nAge = 0;
        Free(x);
    }
    // A register that was not cached before counts as an integer: form zero is the movq entry of
    // the tables above.
    memset(m_cachedForm, 0, sizeof(m_cachedForm));
}

X86SSE2Assembler::~X86SSE2Assembler() {}

// ---- Emission -----------------------------------------------------------------

void X86SSE2Assembler::Sse(SseOperation op, int nReg, int nRM, int nImmediate)
{
    Emit(X86::Sse(op, nReg, nRM, nImmediate));
}

void X86SSE2Assembler::SseMemory(SseOperation op, int nReg, const Memory &memory, int nImmediate)
{
    Emit(X86::SseMemory(op, nReg, memory, nImmediate));
}

// Returns a memory operand for a 16-byte constant, sharing one copy among equal requests. The
// 16-byte alignment is required, since instructions such as pand and paddq fault on an unaligned
// memory operand. The address is embedded as an absolute 32-bit displacement, so the constant must
// not move once code refers to it.
Memory X86SSE2Assembler::Constant(uint32_t n0, uint32_t n1, uint32_t n2, uint32_t n3)
{
    const uint32_t n[4] = {n0, n1, n2, n3};
    uint8_t *pAddress = nullptr;
    for (const ConstantSlot &slot : m_constants)
    {
        if (memcmp(slot.n, n, sizeof(n)) == 0)
        {
            pAddress = slot.pAddress;
            break;
        }
    }
    if (pAddress == nullptr && m_pHome != nullptr)
    {
        // From the top of the home buffer's block: it lives as long as the
        // code that reads it.
        pAddress = m_pHome->Reserve(16, 16);
        // A failed reservation is not recorded, so a later request for the same constant tries
        // again instead of finding a null address.
        if (pAddress != nullptr)
        {
            memcpy(pAddress, n, sizeof(n));
            ConstantSlot slot;
            memcpy(slot.n, n, sizeof(n));
            slot.pAddress = pAddress;
            m_constants.push_back(slot);
        }
    }
    // A failed buffer is abandoned with its code, so a null address is
    // never read.
    return Memory{NoRegister, NoRegister, 0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(pAddress)), true};
}

// ---- Cache records ------------------------------------------------------------

int X86SSE2Assembler::Find(int r, int *pHalf) const
{
    // Returns the first match, which is enough because a register is held in at most one half of
    // one XMM register; SetResult and AcquirePair drop other copies to keep it so. Temporaries
    // carry register -1 and are not found by a real register number.
    for (int x = 0; x < XmmCount; ++x)
    {
        for (int h = 0; h < 2; ++h)
        {
            const XmmHalf &half = m_xmm[x].half[h];
            if (half.bValid && half.nRegister == r)
            {
                if (pHalf != nullptr)
                    *pHalf = h;
                return x;
            }
        }
    }
    return -1;
}

int X86SSE2Assembler::FindCached(int r) const
{
    return Find(r & 0xFF, nullptr);
}

// Makes x the most recently used register and pins it. The pin counts stay until EndOperation, so
// a later Allocate within the same form cannot hand x out again.
void X86SSE2Assembler::Touch(int x)
{
    for (XmmRecord &record : m_xmm)
        ++record.nAge;
    m_xmm[x].nAge = 0;
    ++m_xmm[x].nUse;
}

// Forgets what x holds without emitting a store. A changed value that is still wanted has to be
// written back before this is called.
void X86SSE2Assembler::Free(int x)
{
    XmmRecord &record = m_xmm[x];
    for (XmmHalf &half : record.half)
    {
        half.bValid = false;
        half.bDirty = false;
        half.nRegister = -1;
    }
    record.nUse = 0;
    record.nForm = formInteger;
}

// Picks an XMM register and empties its record. The result is neither marked valid nor pinned, so
// the caller must fill in the record or pin it before the next Allocate, which could otherwise
// return the same register. Taking an occupied register may emit stores, but these touch no
// general register.
int X86SSE2Assembler::Allocate()
{
    for (int x = 0; x < XmmCount; ++x)
    {
        if (!m_xmm[x].half[0].bValid && !m_xmm[x].half[1].bValid)
        {
            Free(x);
            return x;
        }
    }
    // The least recently used unpinned register, a clean one first.
    int nBest = -1;
    // The first pass takes clean registers alone, since giving one up costs no store. The second
    // pass runs when that found nothing and accepts changed ones. Within a pass the highest age
    // wins, and pinned registers are skipped in both.
    for (int nPass = 0; nPass < 2 && nBest < 0; ++nPass)
    {
        for (int x = 0; x < XmmCount; ++x)
        {
            const XmmRecord &record = m_xmm[x];
            if (record.nUse != 0)
                continue;
            const bool bDirty = record.half[0].bDirty || record.half[1].bDirty;
            if (nPass == 0 && bDirty)
                continue;
            if (nBest < 0 || record.nAge > m_xmm[nBest].nAge)
                nBest = x;
        }
    }
    if (nBest < 0)
        nBest = 0; // every register pinned: no form pins more than six
    // The evicted value may exist nowhere but in this XMM register, so it is stored before the
    // record is cleared.
    WriteBack(nBest, true);
    Free(nBest);
    return nBest;
}

// Emits the store of one half to register r and leaves the record alone; callers clear the changed
// mark themselves where the store runs on the main path.
void X86SSE2Assembler::StoreHalf(int x, int nHalf, int r)
{
    const int nForm = m_xmm[x].nForm;
    if (!IsPairForm(nForm))
    {
        // A single form has its value in the low 64 bits, so nHalf plays no part here.
        SseMemory(StoreOperation(nForm), x, RegisterWord(r, 0));
        return;
    }
    if (nHalf == 0)
        SseMemory(nForm == formDoublePair ? sseMovlpdStore
                  : nForm == formLanes    ? sseMovlpsStore
                                          : sseMovqStore,
                  x, RegisterWord(r, 0));
    else
        SseMemory(nForm == formDoublePair ? sseMovhpdStore : sseMovhpsStore, x, RegisterWord(r, 0));
}

// Stores the changed halves of x to the register file; clean halves and temporaries cost nothing.
// With bClear the halves become clean but remain cached. Without it the marks stay, which suits
// stores emitted on a side path: the main path has not executed them and still owes its own.
void X86SSE2Assembler::WriteBack(int x, bool bClear)
{
    XmmRecord &record = m_xmm[x];
    XmmHalf &low = record.half[0], &high = record.half[1];
    const bool bLow = low.bValid && low.bDirty && low.nRegister >= 0;
    const bool bHigh = high.bValid && high.bDirty && high.nRegister >= 0;
    // Both halves changed: one 16-byte store covers them, because a pair form holds r in the low
    // half and r+1 in the high half, and the two lie side by side in the register file.
    if (IsPairForm(record.nForm) && bLow && bHigh)
        SseMemory(StoreOperation(record.nForm), x, RegisterWord(low.nRegister, 0));
    else
    {
        if (bLow)
            StoreHalf(x, 0, low.nRegister);
        // The high half is stored only under a pair form; under a single form the upper bits
        // belong to no register.
        if (bHigh && IsPairForm(record.nForm))
            StoreHalf(x, 1, high.nRegister);
    }
    if (bClear)
    {
        low.bDirty = false;
        high.bDirty = false;
    }
}

// Emits the load alone. The caller sets the record to match, or, as in RestoreRegisters, already
// has one that does.
void X86SSE2Assembler::LoadForm(int x, int r, int nForm)
{
    SseMemory(LoadOperation(nForm), x, RegisterWord(r, 0));
}

// Discards the cached copy of r without storing it, for callers that have replaced the value in
// the register file or are about to replace it. A value that is still needed must go through Clean
// first.
void X86SSE2Assembler::Drop(int r)
{
    int h = 0;
    const int x = Find(r, &h);
    if (x < 0)
        return;
    XmmRecord &record = m_xmm[x];
    const XmmHalf &other = record.half[1 - h];
    // The other half of a pair is an innocent bystander: it leaves the cache as well, so its
    // changed value is stored before the record goes.
    if (IsPairForm(record.nForm) && other.bValid && other.bDirty && other.nRegister >= 0)
        StoreHalf(x, 1 - h, other.nRegister);
    if (record.nUse != 0)
    {
        // An operand of the form being emitted: its bits stay, as a
        // temporary that names no register.
        for (XmmHalf &half : record.half)
        {
            half.bDirty = false;
            half.nRegister = -1;
        }
        return;
    }
    Free(x);
}

// Brings the register file up to date for r and keeps the copy cached. The whole XMM register is
// written back, so a changed partner in the other half becomes clean too.
void X86SSE2Assembler::Clean(int r)
{
    const int x = Find(r, nullptr);
    if (x >= 0)
        WriteBack(x, true);
}

// A scratch register: valid, so Allocate does not see it as empty, but naming no register, so it
// is not written back. Its contents are undefined until the form writes them, and EndOperation
// frees it.
int X86SSE2Assembler::Temporary()
{
    const int x = Allocate();
    m_xmm[x].half[0].bValid = true;
    m_xmm[x].half[0].nRegister = -1;
    Touch(x);
    return x;
}

// Returns a pinned XMM register whose low 64 bits stand for r. With bLoad they hold r's value;
// without it they are undefined, and the caller must finish with SetResult. With bDest the
// register may be overwritten freely, so nothing else may live in its upper half; a source without
// bDest may come back as the low half of a pair.
int X86SSE2Assembler::AcquireSingle(int r, int nForm, bool bLoad, bool bDest)
{
    int h = 0;
    const int x = Find(r, &h);
    if (x >= 0)
    {
        XmmRecord &record = m_xmm[x];
        if (!IsPairForm(record.nForm))
        {
            // Changing the form emits nothing: the bits are the same, and the tag just selects
            // which moves later load, store or copy them.
            record.nForm = nForm;
            m_cachedForm[r] = static_cast<uint8_t>(nForm);
            Touch(x);
            return x;
        }
        if (h == 0)
        {
            Touch(x);
            if (!bDest)
                return x; // a source reads only the low half
            // The destination holds nothing else: the high half leaves.
            XmmHalf &high = record.half[1];
            // Operations on the destination may destroy the upper 64 bits, so a changed r+1 is
            // stored now and forgotten.
            if (high.bDirty && high.nRegister >= 0)
                StoreHalf(x, 1, high.nRegister);
            high.bValid = false;
            high.bDirty = false;
            high.nRegister = -1;
            record.nForm = nForm;
            m_cachedForm[r] = static_cast<uint8_t>(nForm);
            return x;
        }
        // r lies in the high half: moved down into a register of its own.
        const bool bDirty = record.half[1].bDirty;
        // The low half stays in x under a single form. Had the old high half been left in the
        // record as well, r would be cached twice.
        record.half[1].bValid = false;
        record.half[1].bDirty = false;
        record.half[1].nRegister = -1;
        record.nForm = SingleForm(record.nForm);
        if (bDest && !bLoad)
        {
            // Its value is not needed.
        }
        else
        {
            // Pins x while a register is taken for r; otherwise Allocate could evict x before the
            // shuffle below has read it.
            ++record.nUse;
            const int y = Allocate();
            --record.nUse;
            // Selector 0xEE picks words 2, 3, 2, 3 and so copies the upper 64 bits into the lower
            // ones. The changed mark travels with the value, which the register file may not have
            // yet.
            Sse(ssePshufd, y, x, 0xEE);
            XmmRecord &moved = m_xmm[y];
            moved.half[0] = XmmHalf{true, bDirty, r};
            moved.nForm = nForm;
            m_cachedForm[r] = static_cast<uint8_t>(nForm);
            Touch(y);
            return y;
        }
    }
    // Not cached, or its old value is not needed. Without bLoad the record claims r while the bits
    // are still undefined, which holds only until the caller's SetResult.
    const int y = Allocate();
    if (bLoad)
        LoadForm(y, r, nForm);
    m_xmm[y].half[0] = XmmHalf{true, false, r};
    m_xmm[y].nForm = nForm;
    m_cachedForm[r] = static_cast<uint8_t>(nForm);
    Touch(y);
    return y;
}

// Returns a pinned XMM register with r in the low half and r+1 in the high half. Callers ensure
// through Fits or a check of their own that r is even, so pairs cannot overlap: r12 and r13 may
// share a register, r13 and r14 may not. Without bLoad the contents are undefined until SetResult.
int X86SSE2Assembler::AcquirePair(int r, int nForm, bool bLoad)
{
    int h0 = 0, h1 = 0;
    const int x0 = Find(r, &h0);
    const int x1 = Find(r + 1, &h1);
    // Already together in one register: the form tag changes and no code is emitted.
    if (x0 >= 0 && x0 == x1)
    {
        m_xmm[x0].nForm = nForm;
        m_cachedForm[r] = m_cachedForm[r + 1] = static_cast<uint8_t>(nForm);
        Touch(x0);
        return x0;
    }
    if (!bLoad)
    {
        // Both are overwritten: their copies go, and a register is taken.
        Drop(r);
        Drop(r + 1);
        const int y = Allocate();
        m_xmm[y].half[0] = XmmHalf{true, false, r};
        m_xmm[y].half[1] = XmmHalf{true, false, r + 1};
        m_xmm[y].nForm = nForm;
        m_cachedForm[r] = m_cachedForm[r + 1] = static_cast<uint8_t>(nForm);
        Touch(y);
        return y;
    }
    // Only single forms remain: r and r+1 can lie in no other pair.
    auto release = [this](int x) {
        // A pinned x is an operand of the form being emitted, so it loses its name but keeps its
        // bits. This happens in a pair shift whose count is d+1: the count stays readable in its
        // own register after d+1 has been merged into the pair.
        if (m_xmm[x].nUse != 0)
        {
            m_xmm[x].half[0].nRegister = -1;
            m_xmm[x].half[0].bDirty = false;
        }
        else
            Free(x);
    };
    int y = x0;
    if (y >= 0)
        Touch(y);
    else
    {
        // r+1 is cached but r is not. The copy of r+1 is pinned for the allocation, since it is
        // merged in below and may hold a value the register file lacks.
        if (x1 >= 0)
            ++m_xmm[x1].nUse;
        y = Allocate();
        if (x1 >= 0)
            --m_xmm[x1].nUse;
        Touch(y);
        if (x1 < 0)
        {
            // Neither register is cached, so the register file is current for both and one 16-byte
            // load fetches them.
            SseMemory(LoadOperation(nForm), y, RegisterWord(r, 0));
            m_xmm[y].half[0] = XmmHalf{true, false, r};
            m_xmm[y].half[1] = XmmHalf{true, false, r + 1};
            m_xmm[y].nForm = nForm;
            m_cachedForm[r] = m_cachedForm[r + 1] = static_cast<uint8_t>(nForm);
            return y;
        }
        // A 16-byte load would pick up a possibly outdated r+1 from the register file, so r is
        // loaded alone.
        SseMemory(sseMovqLoad, y, RegisterWord(r, 0));
        m_xmm[y].half[0] = XmmHalf{true, false, r};
    }
    if (x1 >= 0)
    {
        // Puts the low 64 bits of x1 above those of y. The changed mark of r+1 moves with it, so
        // the value is still written back later.
        Sse(ssePunpcklqdq, y, x1);
        m_xmm[y].half[1] = XmmHalf{true, m_xmm[x1].half[0].bDirty, r + 1};
        release(x1);
    }
    else
    {
        // r was cached alone and r+1 is current in the register file: it is loaded straight into
        // the upper half, leaving r's bits and its changed mark as they are.
        SseMemory(nForm == formDoublePair ? sseMovhpdLoad : sseMovhpsLoad, y, RegisterWord(r + 1, 0));
        m_xmm[y].half[1] = XmmHalf{true, false, r + 1};
    }
    m_xmm[y].nForm = nForm;
    m_cachedForm[r] = m_cachedForm[r + 1] = static_cast<uint8_t>(nForm);
    return y;
}

// Declares that x now holds the new value of r, and with bPair of r+1 in its high half. The halves
// become changed, so the register file is out of date for them until a write back. Call it after
// the instructions that compute the value and before EndOperation.
void X86SSE2Assembler::SetResult(int x, int r, int nForm, bool bPair)
{
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
    {
        // A copy of the old value in another XMM register would be found by later lookups. Drop
        // removes it without a store, because that value has just been replaced.
        int h = 0;
        const int y = Find(r + k, &h);
        if (y >= 0 && y != x)
            Drop(r + k);
    }
    XmmRecord &record = m_xmm[x];
    record.half[0] = XmmHalf{true, true, r};
    if (bPair)
        record.half[1] = XmmHalf{true, true, r + 1};
    else
        record.half[1] = XmmHalf{false, false, -1};
    record.nForm = bPair ? PairForm(nForm) : SingleForm(nForm);
    m_cachedForm[r] = static_cast<uint8_t>(record.nForm);
    if (bPair)
        m_cachedForm[r + 1] = static_cast<uint8_t>(record.nForm);
}

// Ends a form: clears the pins and frees the temporaries, which are recognised by a valid low half
// without a register. Without this call the pins would pile up until Allocate had no candidate
// left.
void X86SSE2Assembler::EndOperation()
{
    for (int x = 0; x < XmmCount; ++x)
    {
        XmmRecord &record = m_xmm[x];
        record.nUse = 0;
        if (record.half[0].bValid && record.half[0].nRegister < 0)
            Free(x);
    }
}

// ---- Hooks --------------------------------------------------------------------

void X86SSE2Assembler::FlushRegisters()
{
    // Writes every changed value back on the main path. The copies stay cached as clean, so later
    // reads need no load.
    for (int x = 0; x < XmmCount; ++x)
        WriteBack(x, true);
}

// Emits the same stores as a flush but keeps the changed marks, for code on a side path whose
// stores the main path does not run.
void X86SSE2Assembler::SyncRegisters()
{
    for (int x = 0; x < XmmCount; ++x)
        WriteBack(x, false);
}

void X86SSE2Assembler::SpillRegister(int r)
{
    // The register file is read next: r is written back and its copy,
    // still the same value, stays cached.
    Clean(r & 0xFF);
}

// Reloads the XMM registers after a call that destroyed them. The records do not change, so the
// register file must already hold the cached values, which SyncRegisters before the call takes
// care of.
void X86SSE2Assembler::RestoreRegisters()
{
    for (int x = 0; x < XmmCount; ++x)
    {
        const XmmRecord &record = m_xmm[x];
        // Looking at the low half is enough: under a pair form the load takes 16 bytes from the
        // low register's place and brings the high half back as well.
        if (record.half[0].bValid && record.half[0].nRegister >= 0)
            LoadForm(x, record.half[0].nRegister, record.nForm);
    }
}

// Empties the cache without storing, so values still marked changed are lost unless a flush came
// before.
void X86SSE2Assembler::ResetRegisters()
{
    ForgetRegisters();
    X86GenericAssembler::ResetRegisters();
}

// The register file was given a new value for r by other code. The cached copy is discarded, not
// written back, as a store would undo that write.
void X86SSE2Assembler::InvalidateRegister(int r)
{
    Drop(r & 0xFF);
    RegisterWritten(r);
}

void X86SSE2Assembler::ForgetRegisters()
{
    for (int x = 0; x < XmmCount; ++x)
        Free(x);
}

void X86SSE2Assembler::LoadRegisterWords(int nLow, int nHigh, int r, bool bLowOnly)
{
    // The inherited code reads r's two words from the register file, which may lag behind the
    // cache.
    Clean(r & 0xFF);
    X86GenericAssembler::LoadRegisterWords(nLow, nHigh, r, bLowOnly);
}

void X86SSE2Assembler::StoreRegisterWords(int r, int nLow, int nHigh, bool bLowOnly)
{
    // A low-word store leaves the high word in memory standing, so that word must be current
    // first. A full store replaces both words and needs no write back.
    if (bLowOnly)
        Clean(r & 0xFF);
    X86GenericAssembler::StoreRegisterWords(r, nLow, nHigh, bLowOnly);
    // Dropped after the store: the cached copy holds the value from before it.
    Drop(r & 0xFF);
}

Fixup X86SSE2Assembler::LoadPointer(int nRecord, int r, uint8_t *pColdTarget)
{
    // The inherited code takes the pointer's value from the register file.
    Clean(r & 0xFF);
    return X86GenericAssembler::LoadPointer(nRecord, r, pColdTarget);
}

// ---- Loop heads ---------------------------------------------------------------

void X86SSE2Assembler::LoadCarried(const CarriedRegister *pRegisters, int nCount)
{
    // The registers the loop writes are marked changed: a jump back brings
    // values the register file may not hold, so every way out of the loop
    // writes them back.
    for (int i = 0; i < nCount && i < CarriedCount; ++i)
    {
        // Entry i of the list lives in XMM register i. ArrangeCarried builds the same layout
        // before a jump back, so the two must agree on this numbering and on the limit of
        // CarriedCount.
        const int r = pRegisters[i].nRegister & 0xFF;
        const int nForm = SingleForm(m_cachedForm[r]);
        // Free stores nothing: what this XMM register held must already be in the register file
        // when the loop head is reached.
        Free(i);
        LoadForm(i, r, nForm);
        m_xmm[i].half[0] = XmmHalf{true, pRegisters[i].bWritten, r};
        m_xmm[i].nForm = nForm;
        m_cachedForm[r] = static_cast<uint8_t>(nForm);
    }
    // The jumps back land on a 16-byte boundary; the way in runs the
    // padding once.
    for (uint8_t *p = m_pCurrent->GetCurrentAddress(); p != nullptr && (reinterpret_cast<uintptr_t>(p) & 15) != 0;
         p = m_pCurrent->GetCurrentAddress())
        Emit(Nop(16 - static_cast<int>(reinterpret_cast<uintptr_t>(p) & 15)));
}

// Emitted before a jump back to a loop head: brings carried register i into XMM register i, where
// LoadCarried put it, from wherever the loop body left it. Changed registers the head does not
// carry are stored, the rest is a parallel move, and the records are rebuilt to describe the new
// layout.
void X86SSE2Assembler::ArrangeCarried(const CarriedRegister *pRegisters, int nCount)
{
    if (nCount > CarriedCount)
        nCount = CarriedCount;
    // Maps a register number to its place at the loop head, -1 for those not carried.
    int nHome[256];
    for (int &n : nHome)
        n = -1;
    for (int i = 0; i < nCount; ++i)
        nHome[pRegisters[i].nRegister & 0xFF] = i;
    // What the head does not keep goes to the register file.
    for (int x = 0; x < XmmCount; ++x)
    {
        for (int h = 0; h < 2; ++h)
        {
            XmmHalf &half = m_xmm[x].half[h];
            if (!half.bValid || !half.bDirty || half.nRegister < 0 || nHome[half.nRegister] >= 0)
                continue;
            // Under a single form the upper half names nothing worth storing.
            if (h == 1 && !IsPairForm(m_xmm[x].nForm))
                continue;
            StoreHalf(x, h, half.nRegister);
            half.bDirty = false;
        }
    }
    // Where each carried register lies now (x -1: in the register file).
    struct Source
    {
        int x, h, nForm;
        bool bDirty, bDone;
    } source[CarriedCount];
    for (int i = 0; i < nCount; ++i)
    {
        const int r = pRegisters[i].nRegister & 0xFF;
        int h = 0;
        const int x = Find(r, &h);
        // A register that is not cached counts as done here, since it needs no move, just the load
        // at the end. So does one already in the low half of its place. One lying in the high half
        // of its own place is still pending and gets shuffled down.
        source[i] = Source{x, h, x >= 0 ? SingleForm(m_xmm[x].nForm) : SingleForm(m_cachedForm[r]),
                           x >= 0 && m_xmm[x].half[h].bDirty, x < 0 || (x == i && h == 0)};
    }
    // Register moves into the places, each once no pending move still reads
    // its place; a cycle goes through the register file.
    for (;;)
    {
        bool bPending = false, bMoved = false;
        for (int i = 0; i < nCount; ++i)
        {
            if (source[i].bDone)
                continue;
            bPending = true;
            bool bRead = false;
            // Place i may not be written while another pending move has its source there. A
            // register's own move is exempt, because one instruction can read and write the same
            // XMM register.
            for (int j = 0; j < nCount; ++j)
                bRead = bRead || (j != i && !source[j].bDone && source[j].x == i);
            if (bRead)
                continue;
            if (source[i].h == 0)
                Sse(CopyOperation(source[i].nForm), i, source[i].x);
            else
                Sse(ssePshufd, i, source[i].x, 0xEE);
            source[i].bDone = true;
            bMoved = true;
        }
        if (!bPending)
            break;
        if (!bMoved)
        {
            // Nothing could move, so the pending registers form a cycle. Example: r20 belongs in
            // XMM 0 but lies in 1, and r21 the other way round. r20 is stored if changed and
            // marked for loading; XMM 1 is then free to receive r21 from XMM 0, and the final loop
            // loads r20 into XMM 0.
            for (int i = 0; i < nCount; ++i)
            {
                if (source[i].bDone)
                    continue;
                if (source[i].bDirty)
                    StoreHalf(source[i].x, source[i].h, pRegisters[i].nRegister & 0xFF);
                // Clean from here on: its value is now in the register file, and it is loaded from
                // there.
                source[i] = Source{-1, 0, source[i].nForm, false, true};
                break;
            }
        }
    }
    for (int i = 0; i < nCount; ++i)
    {
        // These loads come after the moves, because their places may have been the source of one.
        if (source[i].x < 0)
            LoadForm(i, pRegisters[i].nRegister & 0xFF, source[i].nForm);
    }
    // Clears leftovers of registers that were stored or moved, then records exactly the carried
    // ones. A changed mark survives unless the value went through the register file.
    ForgetRegisters();
    for (int i = 0; i < nCount; ++i)
    {
        const int r = pRegisters[i].nRegister & 0xFF;
        m_xmm[i].half[0] = XmmHalf{true, source[i].bDirty, r};
        m_xmm[i].nForm = source[i].nForm;
        m_cachedForm[r] = static_cast<uint8_t>(source[i].nForm);
    }
}

// Makes the taken side of a jump write the cache back, at no cost to the side that falls through.
// The jump is led to an out-of-line stub that stores the changed values and jumps on, and the
// returned fixup is that second jump. The caller binds the returned fixup, not the one it passed
// in.
Fixup X86SSE2Assembler::WriteBackOnPath(Fixup jump)
{
    bool bDirty = false;
    for (const XmmRecord &record : m_xmm)
    {
        for (const XmmHalf &half : record.half)
            bDirty = bDirty || (half.bValid && half.bDirty && half.nRegister >= 0);
    }
    // With nothing changed the register file is current already, and the jump can go straight to
    // its target.
    if (jump == nullptr || !bDirty)
        return jump;
    Fixup over = nullptr;
    CodeBuffer *pBack = EnterOutOfLine(over);
    PatchJump(jump, m_pCurrent->GetCurrentAddress());
    // Keeps the changed marks: these stores run on the taken path, and the path that falls through
    // still has its values in XMM registers alone.
    SyncRegisters();
    const Fixup onward = EmitJump(JumpRelative(), nullptr);
    m_pCurrent = pBack;
    if (over != nullptr)
        PatchJump(over, m_pCurrent->GetCurrentAddress());
    return onward;
}

// Tests bit 0 of r and returns the jump that is taken when it matches bWhenSet. Overwrites EAX
// when the value comes from the cache.
Fixup X86SSE2Assembler::BranchOnBit0(int r, bool bWhenSet, uint8_t *pColdTarget)
{
    int h = 0;
    const int x = Find(r & 0xFF, &h);
    // movd reads the low half. A value in the high half, or one not cached, is tested in the
    // register file instead.
    if (x < 0 || h != 0)
    {
        Clean(r & 0xFF);
        return X86GenericAssembler::BranchOnBit0(r, bWhenSet, pColdTarget);
    }
    Sse(sseMovdFromXmm, x, EAX);
    Emit(TestImmediate(EAX, 1));
    return EmitJump(JumpConditional(bWhenSet ? condNotEqual : condEqual), pColdTarget);
}

// The taken edge leaves the block, so changed registers are stored there; on the other edge the
// cache carries on as it is.
Fixup X86SSE2Assembler::CnJump(int r)
{
    return WriteBackOnPath(BranchOnBit0(r, false, nullptr));
}

Fixup X86SSE2Assembler::CJump(int r)
{
    return WriteBackOnPath(BranchOnBit0(r, true, nullptr));
}

// ---- Forms that write the register file ---------------------------------------

Fixup X86SSE2Assembler::LoadVia(int d, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair)
{
    return AccessVia(false, d, nBase, nIndex, nScale, nDisp, nType, bPair);
}

Fixup X86SSE2Assembler::StoreVia(int v, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair)
{
    return AccessVia(true, v, nBase, nIndex, nScale, nDisp, nType, bPair);
}

Fixup X86SSE2Assembler::LoadFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int d, int nIndex, int nScale,
                                  int32_t nDisp, bool bPair)
{
    // The failed check's stub reads the register file.
    FlushRegisters();
    const uint32_t nSize = GetDataTypeSize(nType & 7);
    // Bytes the frame check has to cover. A pair of int64 reads 2 * 8 = 16, while a pair of uint32
    // reads a single 4-byte word, because its second register is just cleared.
    const uint32_t nLength = bPair && (nType & 7) != dataUInt32 ? 2 * nSize : nSize;
    const Fixup fixup = FrameAddress(bIndexed, nIndex, nScale, nDisp, nLength, false);
    // ECX = the slot's end, the register of pointer record 2: the value goes
    // straight into d's XMM register as a pointer load puts it there (two
    // word stores into the register file and a 64-bit load of them at the
    // next form would stall the load until the stores retire).
    LoadFromPointer(d, 2, -static_cast<int32_t>(nLength), nType, bPair);
    PatchJump(fixup, pColdTarget);
    return fixup;
}

Fixup X86SSE2Assembler::AdjustStack(uint32_t, int32_t nImmediate)
{
    // Only sp changes: the rest of the cache stays, written back on the
    // failed check's path.
    Clean(registerSP);
    if (nImmediate != 0)
        Emit(AluMemoryImmediate(opAdd, RegisterWord(registerSP, 0), nImmediate));
    RegisterWritten(registerSP);
    // sp is clean at this point, which matters: the stub stores changed registers, and a changed
    // old sp would overwrite the value just moved in the register file.
    const Fixup fixup = WriteBackOnPath(CheckStackOffset(nullptr));
    // The addition went to the register file, so a cached sp is out of date. Its partner in a pair
    // was written back by Clean above, and dropping emits no store.
    Drop(registerSP);
    return fixup;
}

Fixup X86SSE2Assembler::PushReturn(uint32_t nReturnOffset)
{
    const Fixup fixup = X86GenericAssembler::PushReturn(nReturnOffset);
    // A copy of sp cached before the push no longer matches the register file.
    Drop(registerSP);
    return fixup;
}

Fixup X86SSE2Assembler::Push(int r, int n)
{
    return StackTransfer(true, r, n);
}

Fixup X86SSE2Assembler::Pop(int r, int n)
{
    return StackTransfer(false, r, n);
}

Fixup X86SSE2Assembler::StackTransfer(bool bPush, int r, int n)
{
    // Several registers, sp itself, a number past 255 or a pop into a constant register go through
    // the inherited forms. The code below assumes one ordinary register that is distinct from sp.
    if (n != 1 || r == registerSP || r > 255 || (!bPush && IsConstant(r)))
    {
        const Fixup fixup = bPush ? X86GenericAssembler::Push(r, n) : X86GenericAssembler::Pop(r, n);
        Drop(registerSP);
        return fixup;
    }
    // One register moves between its slot and the cache in one 64-bit
    // access (a 64-bit load of a slot is not held up by two 32-bit halves
    // stored before it); a popped value stays cached, changed, for the forms
    // that read it next.  Only a failed check writes the cache back first.
    Clean(registerSP);
    const Fixup fixup = WriteBackOnPath(StackSlots(bPush ? 8 : 0, bPush ? 0 : 8));
    // Taken after the check has been emitted: for a pop this gives up r's old value, which the
    // failed path must still be able to store. The slot address in EAX survives, since acquiring
    // touches XMM registers and memory only.
    const int x = AcquireSingle(r, formInteger, bPush, !bPush);
    if (bPush)
        SseMemory(sseMovqStore, x, At(EAX, -8));
    else
    {
        // EAX points at the old stack top: a pop reads the 8 bytes there, and a push writes the 8
        // bytes below it.
        SseMemory(sseMovqLoad, x, At(EAX, 0));
        SetResult(x, r, formInteger, false);
    }
    EndOperation();
    // sp moves after the transfer in the register file, by -8 for a push and +8 for a pop; the
    // cached copy is dropped next because it still has the old value.
    MoveStackPointer(bPush ? -8 : 8);
    Drop(registerSP);
    return fixup;
}

// Loads a value through the host register of pointer record nRecord into d's XMM register,
// converted to the 64-bit form: floats widen to double, unsigned types are zero-extended, signed
// ones sign-extended. No check is emitted here, so the caller has to have checked the range.
void X86SSE2Assembler::LoadFromPointer(int d, int nRecord, int32_t nOffset, int nType, bool bPair)
{
    const int T = nType & 7;
    const int P = GetPointerRecord(nRecord).nRegister;
    const Memory at = At(P, nOffset);
    d &= 0xFF;
    if (!Fits(d, d, bPair) || (bPair && T != dataInt64 && T != dataUInt32))
    {
        // The inherited form writes the register file, so cached copies of the destinations would
        // be out of date afterwards. Drop still saves an unrelated changed partner.
        Drop(d);
        if (bPair)
            Drop((d + 1) & 0xFF);
        X86GenericAssembler::LoadFromPointer(d, nRecord, nOffset, nType, bPair);
        return;
    }
    int x;
    switch (T)
    {
    case dataInt64:
        // The pair keeps the domain d was last used in, so a loop over doubles loads with movupd
        // rather than movdqu.
        x = bPair ? AcquirePair(d, PairForm(m_cachedForm[d]), false) : AcquireSingle(d, formInteger, false, true);
        SseMemory(bPair ? LoadOperation(m_xmm[x].nForm) : sseMovqLoad, x, at);
        SetResult(x, d, m_xmm[x].nForm, bPair);
        break;
    case dataUInt32:
        // movd clears everything above the word: the pair's d+1 becomes 0.
        x = bPair ? AcquirePair(d, formIntegerPair, false) : AcquireSingle(d, formInteger, false, true);
        SseMemory(sseMovdToXmm, x, at);
        SetResult(x, d, formInteger, bPair);
        break;
    case dataUInt16:
    case dataUInt8:
        // Small unsigned values are widened in EAX; movd then clears the rest of the XMM register,
        // which completes the extension to 64 bits.
        Emit(MovExtend(EAX, at, false, T == dataUInt16 ? 2 : 1));
        x = AcquireSingle(d, formInteger, false, true);
        Sse(sseMovdToXmm, x, EAX);
        SetResult(x, d, formInteger, false);
        break;
    case dataFloat:
        x = AcquireSingle(d, formDouble, false, true);
        // A 32-bit float is held as a double in the register, so the load widens it. This matches
        // the cvtsd2ss in StoreToPointer.
        SseMemory(sseCvtss2sd, x, at);
        SetResult(x, d, formDouble, false);
        break;
    case dataInt32:
        // cdq fills EDX with the sign of EAX, and WordsToRegister joins the two into one 64-bit
        // value: 0xFFFFFFFE becomes 0xFFFFFFFFFFFFFFFE.
        Emit(MovLoad(EAX, at));
        Emit(Cdq());
        WordsToRegister(d);
        break;
    default:
        Emit(MovExtend(EAX, at, true, T == dataInt16 ? 2 : 1));
        Emit(Cdq());
        WordsToRegister(d);
        break;
    }
    EndOperation();
}

// Stores v through the host register of pointer record nRecord, narrowed to the type's size. The
// register's cached value does not change, and the range must have been checked by the caller.
void X86SSE2Assembler::StoreToPointer(int v, int nRecord, int32_t nOffset, int nType, bool bPair)
{
    const int T = nType & 7;
    const int P = GetPointerRecord(nRecord).nRegister;
    v &= 0xFF;
    if (bPair && (T != dataInt64 || (v & 1) != 0 || v == 255))
    {
        // Pairs other than an even pair of int64 go out as two single stores, the second one
        // element further on: an int32 pair at offset 8 writes at 8 and at 12.
        StoreToPointer(v, nRecord, nOffset, nType, false);
        StoreToPointer((v + 1) & 0xFF, nRecord, nOffset + static_cast<int32_t>(GetDataTypeSize(T)), nType, false);
        return;
    }
    const Memory at = At(P, nOffset);
    int x, t;
    switch (T)
    {
    case dataInt64:
        if (bPair)
        {
            x = AcquirePair(v, PairForm(m_cachedForm[v]), true);
            SseMemory(StoreOperation(m_xmm[x].nForm), x, at);
        }
        else
        {
            x = AcquireSingle(v, formInteger, true, false);
            SseMemory(sseMovqStore, x, at);
        }
        break;
    case dataInt32:
    case dataUInt32:
        x = AcquireSingle(v, formInteger, true, false);
        // Signed and unsigned words store alike: the low 32 bits are written and the rest ignored.
        SseMemory(sseMovdFromXmm, x, at);
        break;
    case dataFloat:
        x = AcquireSingle(v, formDouble, true, false);
        // The narrowing goes to a temporary, because v itself stays cached as a double and later
        // forms read it in full.
        t = Temporary();
        Sse(sseCvtsd2ss, t, x);
        SseMemory(sseMovssStore, t, at);
        break;
    default:
        x = AcquireSingle(v, formInteger, true, false);
        // Word and byte stores go through EAX, whose low parts can be stored directly.
        Sse(sseMovdFromXmm, x, EAX);
        Emit(T == dataInt16 || T == dataUInt16 ? MovStore16(at, EAX) : MovStore8(at, EAX));
        break;
    }
    EndOperation();
}

// ---- Helpers of the forms -----------------------------------------------------

bool X86SSE2Assembler::Fits(int d, int s, bool bPair)
{
    // Constant registers must not be marked changed, or a write back would overwrite them. The
    // inherited forms deal with them.
    if (IsConstant(d & 0xFF))
        return false;
    if (!bPair)
        return true;
    // Both pairs must start at an even register, the rule AcquirePair depends on, and d+1 must be
    // writable too. Example: d = 12 with s = 30 fits, d = 13 does not and takes the general form.
    return (d & 1) == 0 && (s & 1) == 0 && d < 255 && s < 255 && !IsConstant(d + 1);
}

// The common shape of d = d op s when one instruction does the work. The source is acquired first
// and both stay pinned, so taking the destination cannot evict it. With s equal to d both names
// give the same XMM register.
void X86SSE2Assembler::Binary(SseOperation op, int d, int s, bool bPair, int nSingleForm, int nPairForm)
{
    int xs, xd;
    if (!bPair && nSingleForm == formDouble && s != d && Find(s, nullptr) < 0)
    {
        // A scalar double operation reads a source the cache does not hold
        // straight from the register file, and takes no XMM register for it
        // (a loop's registers stay where they are).
        xd = AcquireSingle(d, nSingleForm, true, true);
        // Works for the scalar operations because they read exactly 8 bytes. A packed instruction
        // such as paddq would read 16 bytes and require alignment, which is why integer forms load
        // the source first.
        SseMemory(op, xd, RegisterWord(s, 0));
        SetResult(xd, d, nSingleForm, false);
        EndOperation();
        return;
    }
    if (bPair)
    {
        xs = AcquirePair(s, nPairForm, true);
        xd = AcquirePair(d, nPairForm, true);
    }
    else
    {
        xs = AcquireSingle(s, nSingleForm, true, false);
        xd = AcquireSingle(d, nSingleForm, true, true);
    }
    Sse(op, xd, xs);
    SetResult(xd, d, bPair ? nPairForm : nSingleForm, bPair);
    EndOperation();
}

// Sets r, or r and r+1, to zeros or ones without reading memory: pxor and pcmpeqd of a register
// with itself give the same result whatever it held before.
void X86SSE2Assembler::FillResult(int r, bool bPair, bool bOnes)
{
    const int x = bPair ? AcquirePair(r, formIntegerPair, false) : AcquireSingle(r, formInteger, false, true);
    Sse(bOnes ? ssePcmpeqd : ssePxor, x, x);
    SetResult(x, r, formInteger, bPair);
    EndOperation();
}

// Joins EDX:EAX into the 64-bit register d. Nothing emitted before the two movd instructions
// touches EAX or EDX. It ends the operation as well, so the caller's pins and temporaries are gone
// when it returns.
void X86SSE2Assembler::WordsToRegister(int d)
{
    const int x = AcquireSingle(d, formInteger, false, true);
    const int t = Temporary();
    Sse(sseMovdToXmm, x, EAX);
    Sse(sseMovdToXmm, t, EDX);
    Sse(ssePunpckldq, x, t);
    SetResult(x, d, formInteger, false);
    EndOperation();
}

// Leaves the product in x and keeps y. Works on both lanes, so it serves single and pair forms,
// and x and y may be the same register. Example: x = 0x100000002, y = 3 gives a = 1 * 3, shifted
// to 0x300000000, plus 2 * 3 = 6, so 0x300000006.
void X86SSE2Assembler::Multiply(int x, int y)
{
    // The low 64 bits of x * y per 64-bit lane from 32 x 32-bit products:
    // xl * yl + ((xh * yl + yh * xl) << 32).
    const int a = Temporary();
    const int b = Temporary();
    Sse(sseMovdqaLoad, a, x);
    Emit(SseShift(ssePsrlqImm, a, 32));
    Sse(ssePmuludq, a, y);
    Sse(sseMovdqaLoad, b, y);
    Emit(SseShift(ssePsrlqImm, b, 32));
    Sse(ssePmuludq, b, x);
    Sse(ssePaddq, a, b);
    Emit(SseShift(ssePsllqImm, a, 32));
    // x is overwritten last, because the cross product in b still needed its low word.
    Sse(ssePmuludq, x, y);
    Sse(ssePaddq, x, a);
}

// Shifts x right with sign by the count in XMM register c, or by n when c is negative. SSE2 has no
// such 64-bit instruction. With 8 bits for illustration, 0xF0 by 2: the logical shift gives 0x3C,
// the sign bit becomes 0x20, 0 - 0x20 is 0xE0, and the two combine to 0xFC.
void X86SSE2Assembler::ArithmeticShift(int x, int c, int n)
{
    // t = the sign bit shifted with the value; 0 - t spreads it over the
    // vacated bits.
    const int t = Temporary();
    const int z = Temporary();
    Sse(sseMovdqaLoad, t, x);
    SseMemory(ssePand, t, Constant(0, g_nSign, 0, g_nSign));
    if (c < 0)
    {
        Emit(SseShift(ssePsrlqImm, x, static_cast<uint8_t>(n)));
        Emit(SseShift(ssePsrlqImm, t, static_cast<uint8_t>(n)));
    }
    else
    {
        Sse(ssePsrlq, x, c);
        Sse(ssePsrlq, t, c);
    }
    Sse(ssePxor, z, z);
    // For a non-negative value t is zero, so z stays zero and the logical shift is already the
    // answer.
    Sse(ssePsubq, z, t);
    Sse(ssePor, x, z);
}

// Returns a temporary with ones in each 64-bit lane where a > b unsigned, leaving a and b as they
// were. pcmpgtd compares signed words, and flipping the top bits turns that into an unsigned
// order.
int X86SSE2Assembler::GreaterThanUnsigned(int a, int b)
{
    // With every word biased, one pcmpgtd compares the words unsigned; the
    // low result counts where the high words are equal.
    const Memory bias = Constant(g_nSign, g_nSign, g_nSign, g_nSign);
    const int t1 = Temporary();
    const int t2 = Temporary();
    const int t3 = Temporary();
    Sse(sseMovdqaLoad, t1, a);
    SseMemory(ssePxor, t1, bias);
    Sse(sseMovdqaLoad, t2, b);
    SseMemory(ssePxor, t2, bias);
    Sse(ssePcmpgtd, t1, t2);
    Sse(sseMovdqaLoad, t2, a);
    Sse(ssePcmpeqd, t2, b);
    // Selector 0xA0 copies the low word's result over both words of its lane, so it can be masked
    // with the equality of the high words found in t2.
    Sse(ssePshufd, t3, t1, 0xA0);
    Sse(ssePand, t3, t2);
    Sse(ssePor, t3, t1);
    // The verdict of a lane now stands in its upper word; selector 0xF5 copies it to the lower
    // one. Example: 0x180000000 against 0x100000001 has equal high words and the larger low word,
    // so the lane becomes ones.
    Sse(ssePshufd, t3, t3, 0xF5);
    return t3;
}

// Writes ones to nResult in each lane where a < b signed. Example: for 3 and 5 the signs agree and
// 3 - 5 is negative, so the lane is set; for -1 and 5 the term a & ~b has its sign set at once.
void X86SSE2Assembler::LessThanSigned(int a, int b, int nResult)
{
    // a < b exactly where the sign of (a & ~b) | (~(a ^ b) & (a - b)) is
    // set: a negative against a non-negative, else (equal signs, so the
    // difference cannot overflow) a negative difference.  The sign then
    // fills each 64-bit lane.
    const int t1 = Temporary();
    const int t2 = Temporary();
    Sse(sseMovdqaLoad, t1, a);
    Sse(ssePsubq, t1, b);
    Sse(sseMovdqaLoad, t2, a);
    Sse(ssePxor, t2, b);
    Sse(ssePandn, t2, t1);
    Sse(sseMovdqaLoad, t1, b);
    Sse(ssePandn, t1, a);
    Sse(ssePor, t1, t2);
    Emit(SseShift(ssePsradImm, t1, 31));
    // nResult is written by this last instruction alone, so it may be the same register as a or b.
    Sse(ssePshufd, nResult, t1, 0xF5);
}

// ---- Register forms -----------------------------------------------------------

void X86SSE2Assembler::Move(int d, int s, bool bPair)
{
    d &= 0xFF;
    s &= 0xFF;
    if (d == s)
        return;
    if (!Fits(d, s, bPair))
    {
        X86GenericAssembler::Move(d, s, bPair);
        return;
    }
    // Writing zero takes no read of the source. A pair is left out, because its second source is a
    // different register.
    if (s == registerZero && !bPair)
    {
        FillResult(d, false, false);
        return;
    }
    int xs, xd, nForm;
    if (bPair)
    {
        // The copy keeps the domain the source was last used in, so moving a double does not turn
        // it into an integer.
        nForm = PairForm(m_cachedForm[s]);
        xs = AcquirePair(s, nForm, true);
        xd = AcquirePair(d, nForm, false);
    }
    else
    {
        nForm = SingleForm(m_cachedForm[s]);
        xs = AcquireSingle(s, nForm, true, false);
        xd = AcquireSingle(d, nForm, false, true);
    }
    Sse(CopyOperation(nForm), xd, xs);
    SetResult(xd, d, nForm, bPair);
    EndOperation();
}

// d = (m & s) | (~m & d): bits set in m come from s, the others stay. A pair also needs an even m,
// so that the mask lies in one XMM register.
void X86SSE2Assembler::MaskMove(int d, int s, int m, bool bPair)
{
    d &= 0xFF;
    s &= 0xFF;
    m &= 0xFF;
    if (!Fits(d, s, bPair) || (bPair && ((m & 1) != 0 || m == 255)))
    {
        Kovara2Assembler::MaskMove(d, s, m, bPair);
        return;
    }
    int xs, xm, xd;
    if (bPair)
    {
        xs = AcquirePair(s, formIntegerPair, true);
        xm = AcquirePair(m, formIntegerPair, true);
        xd = AcquirePair(d, formIntegerPair, true);
    }
    else
    {
        xs = AcquireSingle(s, formInteger, true, false);
        xm = AcquireSingle(m, formInteger, true, false);
        xd = AcquireSingle(d, formInteger, true, true);
    }
    // The result is built in temporaries and copied to d at the end, since d may be the same
    // register as s or m.
    const int t = Temporary();
    const int u = Temporary();
    Sse(sseMovdqaLoad, t, xm);
    Sse(ssePand, t, xs);
    Sse(sseMovdqaLoad, u, xm);
    Sse(ssePandn, u, xd);
    Sse(ssePor, t, u);
    Sse(sseMovdqaLoad, xd, t);
    SetResult(xd, d, formInteger, bPair);
    EndOperation();
}

void X86SSE2Assembler::ConvertF2I(int d, int s)
{
    if (IsConstant(d & 0xFF))
    {
        Kovara2Assembler::ConvertF2I(d, s);
        return;
    }
    // The x87 integer store with the current rounding mode, as the
    // interpreter converts.
    Clean(s & 0xFF);
    // Dropped after s has been cleaned: with d equal to s, the other order would discard the
    // changed value before the x87 load reads it from memory.
    Drop(d & 0xFF);
    Emit(FloatLoad(RegisterWord(s, 0), true));
    Emit(FloatStoreInteger64(RegisterWord(d, 0)));
}

void X86SSE2Assembler::ConvertI2F(int d, int s)
{
    if (IsConstant(d & 0xFF))
    {
        Kovara2Assembler::ConvertI2F(d, s);
        return;
    }
    // Goes through the x87 unit and the register file, as 32-bit code has no SSE2 conversion from
    // a 64-bit integer. The write back of s comes before the drop of d, in case they are the same
    // register.
    Clean(s & 0xFF);
    Drop(d & 0xFF);
    Emit(FloatLoadInteger64(RegisterWord(s, 0)));
    Emit(FloatStore(RegisterWord(d, 0), true));
}

// d = s shifted by n, for n from 0 to 63 as the callers check. The value is copied to d first and
// shifted there, so s keeps its own.
void X86SSE2Assembler::ShiftImmediate(SseShiftImmediate op, int d, int s, int n, bool bPair)
{
    int xs, xd;
    if (bPair)
    {
        xs = AcquirePair(s, formIntegerPair, true);
        xd = AcquirePair(d, formIntegerPair, false);
    }
    else
    {
        xs = AcquireSingle(s, formInteger, true, false);
        xd = AcquireSingle(d, formInteger, false, true);
    }
    if (xd != xs)
        Sse(sseMovdqaLoad, xd, xs);
    // psraw is a marker here, not the instruction to emit: it selects the sequence that builds a
    // 64-bit arithmetic shift. The shift by zero of the other two kinds emits nothing.
    if (op == ssePsrawImm)
        ArithmeticShift(xd, -1, n);
    else if (n != 0)
        Emit(SseShift(op, xd, static_cast<uint8_t>(n)));
    SetResult(xd, d, formInteger, bPair);
    EndOperation();
}

// Counts outside 0 to 63 go to the inherited form; psrlq itself would clear the lane for a larger
// count.
void X86SSE2Assembler::ShiftRightLogicalImm(int d, int s, int n, bool bPair)
{
    if (!Fits(d, s, bPair) || n < 0 || n > 63)
    {
        X86GenericAssembler::ShiftRightLogicalImm(d, s, n, bPair);
        return;
    }
    ShiftImmediate(ssePsrlqImm, d & 0xFF, s & 0xFF, n, bPair);
}

void X86SSE2Assembler::ShiftLeftImm(int d, int s, int n, bool bPair)
{
    if (!Fits(d, s, bPair) || n < 0 || n > 63)
    {
        X86GenericAssembler::ShiftLeftImm(d, s, n, bPair);
        return;
    }
    ShiftImmediate(ssePsllqImm, d & 0xFF, s & 0xFF, n, bPair);
}

void X86SSE2Assembler::ShiftRightArithImm(int d, int s, int n, bool bPair)
{
    if (!Fits(d, s, bPair) || n < 0 || n > 63)
    {
        X86GenericAssembler::ShiftRightArithImm(d, s, n, bPair);
        return;
    }
    // psraw stands for the 64-bit arithmetic shift, which SSE2 lacks.
    ShiftImmediate(ssePsrawImm, d & 0xFF, s & 0xFF, n, bPair);
}

void X86SSE2Assembler::AddImm(int d, int s, int32_t nImmediate, bool bPair)
{
    d &= 0xFF;
    s &= 0xFF;
    if (!Fits(d, s, bPair))
    {
        X86GenericAssembler::AddImm(d, s, nImmediate, bPair);
        return;
    }
    // The immediate is sign-extended to 64 bits: -8 becomes 0xFFFFFFFFFFFFFFF8, and adding it
    // modulo 2^64 subtracts 8.
    const uint64_t nValue = static_cast<uint64_t>(static_cast<int64_t>(nImmediate));
    if (s == registerZero && !bPair)
    {
        // A constant load: #zero is not read.
        const int x = AcquireSingle(d, formInteger, false, true);
        SseMemory(sseMovqLoad, x, Constant64(nValue));
        SetResult(x, d, formInteger, false);
        EndOperation();
        return;
    }
    int xs, xd;
    if (bPair)
    {
        xs = AcquirePair(s, formIntegerPair, true);
        xd = AcquirePair(d, formIntegerPair, false);
    }
    else
    {
        xs = AcquireSingle(s, formInteger, true, false);
        xd = AcquireSingle(d, formInteger, false, true);
    }
    if (xd != xs)
        Sse(sseMovdqaLoad, xd, xs);
    // An immediate of zero leaves a plain copy of s.
    if (nImmediate != 0)
        SseMemory(ssePaddq, xd, Constant64(nValue));
    SetResult(xd, d, formInteger, bPair);
    EndOperation();
}

// Multiplies by a sign-extended immediate, keeping the low 64 bits. The factors 0, 1 and -1 avoid
// the multiply sequence.
void X86SSE2Assembler::MulImm(int d, int s, int32_t nImmediate, bool bPair)
{
    d &= 0xFF;
    s &= 0xFF;
    if (!Fits(d, s, bPair))
    {
        Kovara2Assembler::MulImm(d, s, nImmediate, bPair);
        return;
    }
    // The product is zero whatever s holds, so s is not loaded.
    if (nImmediate == 0 || (s == registerZero && !bPair))
    {
        FillResult(d, bPair, false);
        return;
    }
    if (nImmediate == 1)
    {
        Move(d, s, bPair);
        return;
    }
    int xs, xd;
    if (bPair)
        xs = AcquirePair(s, formIntegerPair, true);
    else
        xs = AcquireSingle(s, formInteger, true, false);
    const int t = Temporary();
    if (nImmediate == -1)
    {
        // 0 - s replaces the multiplication by -1.
        Sse(ssePxor, t, t);
        Sse(ssePsubq, t, xs);
    }
    else
    {
        SseMemory(sseMovdquLoad, t, Constant64(static_cast<uint64_t>(static_cast<int64_t>(nImmediate))));
        // The product forms in t, so the cached value of s survives. Signs need no care, as the
        // low 64 bits are the same for signed and unsigned factors.
        Multiply(t, xs);
    }
    // The destination is taken once the product is complete, so d may be the same register as s.
    xd = bPair ? AcquirePair(d, formIntegerPair, false) : AcquireSingle(d, formInteger, false, true);
    Sse(sseMovdqaLoad, xd, t);
    SetResult(xd, d, formInteger, bPair);
    EndOperation();
}

void X86SSE2Assembler::MoveImm64(int d, uint32_t nLow, uint32_t nHigh)
{
    d &= 0xFF;
    if (IsConstant(d))
    {
        X86GenericAssembler::MoveImm64(d, nLow, nHigh);
        return;
    }
    // Follows the last use of d: if it was a double, the constant is loaded in that domain too.
    // The bits are the same either way.
    const bool bDouble = m_cachedForm[d] == formDouble || m_cachedForm[d] == formDoublePair;
    const int nForm = bDouble ? formDouble : formInteger;
    const int x = AcquireSingle(d, nForm, false, true);
    // Zeros and ones are made in the register, which saves the load and a constant slot.
    if (nLow == 0 && nHigh == 0)
        Sse(ssePxor, x, x);
    else if (nLow == 0xFFFFFFFFu && nHigh == 0xFFFFFFFFu)
        Sse(ssePcmpeqd, x, x);
    else
        SseMemory(bDouble ? sseMovsdLoad : sseMovqLoad, x, Constant(nLow, nHigh, nLow, nHigh));
    SetResult(x, d, nForm, false);
    EndOperation();
}

void X86SSE2Assembler::Neg(int r)
{
    r &= 0xFF;
    if (IsConstant(r))
    {
        Kovara2Assembler::Neg(r);
        return;
    }
    // (r xor all ones) - all ones, the ones made in a register.
    const int x = AcquireSingle(r, formInteger, true, true);
    const int t = Temporary();
    Sse(ssePcmpeqd, t, t);
    Sse(ssePxor, x, t);
    Sse(ssePsubq, x, t);
    SetResult(x, r, formInteger, false);
    EndOperation();
}

void X86SSE2Assembler::Not(int r)
{
    r &= 0xFF;
    if (IsConstant(r))
    {
        Kovara2Assembler::Not(r);
        return;
    }
    const int x = AcquireSingle(r, formInteger, true, true);
    const int t = Temporary();
    Sse(ssePcmpeqd, t, t);
    Sse(ssePxor, x, t);
    SetResult(x, r, formInteger, false);
    EndOperation();
}

void X86SSE2Assembler::FNeg(int r)
{
    r &= 0xFF;
    if (IsConstant(r))
    {
        Kovara2Assembler::FNeg(r);
        return;
    }
    const int x = AcquireSingle(r, formDouble, true, true);
    SseMemory(sseXorpd, x, Constant(0, g_nSign, 0, g_nSign));
    SetResult(x, r, formDouble, false);
    EndOperation();
}

// Constant destinations and pairs that do not start at even registers go to the general form; the
// rest is one paddq, which adds modulo 2^64 in each lane. The logical and subtracting forms below
// follow the same pattern.
void X86SSE2Assembler::Add(int d, int s, bool bPair)
{
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::Add(d, s, bPair);
    Binary(ssePaddq, d & 0xFF, s & 0xFF, bPair, formInteger, formIntegerPair);
}

void X86SSE2Assembler::Sub(int d, int s, bool bPair)
{
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::Sub(d, s, bPair);
    Binary(ssePsubq, d & 0xFF, s & 0xFF, bPair, formInteger, formIntegerPair);
}

// There is no 64-bit multiply in SSE2, so this uses the Multiply sequence, which overwrites d's
// register and leaves s intact.
void X86SSE2Assembler::Mul(int d, int s, bool bPair)
{
    d &= 0xFF;
    s &= 0xFF;
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::Mul(d, s, bPair);
    int xs, xd;
    if (bPair)
    {
        xs = AcquirePair(s, formIntegerPair, true);
        xd = AcquirePair(d, formIntegerPair, true);
    }
    else
    {
        xs = AcquireSingle(s, formInteger, true, false);
        xd = AcquireSingle(d, formInteger, true, true);
    }
    Multiply(xd, xs);
    SetResult(xd, d, formInteger, bPair);
    EndOperation();
}

void X86SSE2Assembler::And(int d, int s, bool bPair)
{
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::And(d, s, bPair);
    Binary(ssePand, d & 0xFF, s & 0xFF, bPair, formInteger, formIntegerPair);
}

void X86SSE2Assembler::Or(int d, int s, bool bPair)
{
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::Or(d, s, bPair);
    Binary(ssePor, d & 0xFF, s & 0xFF, bPair, formInteger, formIntegerPair);
}

void X86SSE2Assembler::Xor(int d, int s, bool bPair)
{
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::Xor(d, s, bPair);
    Binary(ssePxor, d & 0xFF, s & 0xFF, bPair, formInteger, formIntegerPair);
}

namespace {

// Chooses the instruction inside the macro below; the values are constants, so each expansion has
// a single branch that can run.
enum : int
{
    shiftKindLeft = 0,
    shiftKindRight = 1,
    shiftKindArith = 2,
};

} // namespace

// Shifts by a count held in a register. The hardware shift reads the whole low 64 bits of the
// count and clears the lane when it exceeds 63, so the count is masked first: 65 shifts by 1. The
// mask is applied to a copy, which keeps s unchanged and lets s be d itself in the single form.
// Both halves of a pair shift by the one count, so s need not be even.
#define NXS_SSE2_SHIFT_BY_REGISTER(name, kind)                                                                         \
    void X86SSE2Assembler::name(int d, int s, bool bPair)                                                              \
    {                                                                                                                  \
        d &= 0xFF;                                                                                                     \
        s &= 0xFF;                                                                                                     \
        /* A pair whose count is its own first register: the second half */                                            \
        /* counts by the value the first half left, so the halves go apart. */                                         \
        if (bPair && s == d)                                                                                           \
        {                                                                                                              \
            name(d, s, false);                                                                                         \
            name(d + 1, s, false);                                                                                     \
            return;                                                                                                    \
        }                                                                                                              \
        if (!Fits(d, d, bPair))                                                                                        \
            return Kovara2Assembler::name(d, s, bPair);                                                                \
        const int xs = AcquireSingle(s, formInteger, true, false);                                                     \
        const int xd = bPair ? AcquirePair(d, formIntegerPair, true) : AcquireSingle(d, formInteger, true, true);      \
        const int c = Temporary();                                                                                     \
        Sse(sseMovqLoad, c, xs);                                                                                       \
        SseMemory(ssePand, c, Constant(63, 0, 63, 0));                                                                 \
        if ((kind) == shiftKindArith)                                                                                  \
            ArithmeticShift(xd, c, 0);                                                                                 \
        else                                                                                                           \
            Sse((kind) == shiftKindLeft ? ssePsllq : ssePsrlq, xd, c);                                                 \
        SetResult(xd, d, formInteger, bPair);                                                                          \
        EndOperation();                                                                                                \
    }

NXS_SSE2_SHIFT_BY_REGISTER(ShiftRightLogical, shiftKindRight)
NXS_SSE2_SHIFT_BY_REGISTER(ShiftRightArith, shiftKindArith)
NXS_SSE2_SHIFT_BY_REGISTER(ShiftLeft, shiftKindLeft)
#undef NXS_SSE2_SHIFT_BY_REGISTER

void X86SSE2Assembler::SignExtend32(int d, int s)
{
    if (IsConstant(d & 0xFF))
        return Kovara2Assembler::SignExtend32(d, s);
    // The low word goes through EAX, and cdq supplies the upper one. WordsToRegister also releases
    // the pin taken here.
    const int xs = AcquireSingle(s & 0xFF, formInteger, true, false);
    Sse(sseMovdFromXmm, xs, EAX);
    Emit(Cdq());
    WordsToRegister(d & 0xFF);
}

void X86SSE2Assembler::SignExtend16(int d, int s)
{
    if (IsConstant(d & 0xFF))
        return Kovara2Assembler::SignExtend16(d, s);
    const int xs = AcquireSingle(s & 0xFF, formInteger, true, false);
    Sse(sseMovdFromXmm, xs, EAX);
    // Spreads bit 15 over EAX first, so that cdq then extends the sign of the 16-bit value: 0x8000
    // becomes 0xFFFF8000 and EDX all ones.
    Emit(MovSignExtendRegister(EAX, EAX, 2));
    Emit(Cdq());
    WordsToRegister(d & 0xFF);
}

void X86SSE2Assembler::SignExtend8(int d, int s)
{
    if (IsConstant(d & 0xFF))
        return Kovara2Assembler::SignExtend8(d, s);
    const int xs = AcquireSingle(s & 0xFF, formInteger, true, false);
    Sse(sseMovdFromXmm, xs, EAX);
    Emit(MovSignExtendRegister(EAX, EAX, 1));
    Emit(Cdq());
    WordsToRegister(d & 0xFF);
}

void X86SSE2Assembler::FAdd(int d, int s, bool bPair)
{
    d &= 0xFF;
    s &= 0xFF;
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::FAdd(d, s, bPair);
    if (s == registerZero && !bPair)
    {
        // d + 0.0 re-tags d as a double and still adds: -0.0 becomes +0.0
        // and a signalling NaN is quieted, as in the interpreter.
        const int xd = AcquireSingle(d, formDouble, true, true);
        SseMemory(sseAddsd, xd, Constant(0, 0, 0, 0));
        SetResult(xd, d, formDouble, false);
        EndOperation();
        return;
    }
    Binary(bPair ? sseAddpd : sseAddsd, d, s, bPair, formDouble, formDoublePair);
}

void X86SSE2Assembler::FSub(int d, int s, bool bPair)
{
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::FSub(d, s, bPair);
    Binary(bPair ? sseSubpd : sseSubsd, d & 0xFF, s & 0xFF, bPair, formDouble, formDoublePair);
}

void X86SSE2Assembler::FMul(int d, int s, bool bPair)
{
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::FMul(d, s, bPair);
    Binary(bPair ? sseMulpd : sseMulsd, d & 0xFF, s & 0xFF, bPair, formDouble, formDoublePair);
}

void X86SSE2Assembler::FDiv(int d, int s, bool bPair)
{
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::FDiv(d, s, bPair);
    Binary(bPair ? sseDivpd : sseDivsd, d & 0xFF, s & 0xFF, bPair, formDouble, formDoublePair);
}

// pmuludq multiplies the low 32 bits of d and s without sign and gives the full 64-bit product;
// the upper words are ignored.
void X86SSE2Assembler::MulDQ(int d, int s)
{
    if (IsConstant(d & 0xFF))
        return Kovara2Assembler::MulDQ(d, s);
    Binary(ssePmuludq, d & 0xFF, s & 0xFF, false, formInteger, formIntegerPair);
}

// The signed 32 x 32 to 64-bit product is computed in general registers, since pmuludq is
// unsigned.
void X86SSE2Assembler::IMulDQ(int d, int s)
{
    d &= 0xFF;
    s &= 0xFF;
    if (IsConstant(d))
        return Kovara2Assembler::IMulDQ(d, s);
    const int xs = AcquireSingle(s, formInteger, true, false);
    // Acquired as a source: WordsToRegister below takes d again as the destination.
    const int xd = AcquireSingle(d, formInteger, true, false);
    Sse(sseMovdFromXmm, xd, EAX);
    Sse(sseMovdFromXmm, xs, EDX);
    // One-operand imul: EDX:EAX = EAX * EDX, with sign.
    Emit(MulDivRegister(5, EDX));
    WordsToRegister(d);
}

// Emits the six divisions. Forms 0 and 1 are the signed 64-bit quotient and remainder; 2 and 4 the
// unsigned quotient and remainder by a 32-bit divisor; 3 and 5 the signed ones. A short hardware
// division is tried inline, and operands that do not suit it take the routine out of line. The
// returned fixup is the exit for a zero divisor.
Fixup X86SSE2Assembler::Division(int nForm, uint8_t *pColdTarget, int d, int s)
{
    d &= 0xFF;
    s &= 0xFF;
    // The routine table keeps the two groups apart: forms 0 and 1 map to entries 15 and 16, forms
    // 2 to 5 to entries 32 to 35.
    const int nRoutine = nForm < 2 ? routineDiv + nForm : routineDivQD + nForm - 2;
    if (IsConstant(d))
        return DivisionForm(nRoutine, nForm >= 2, pColdTarget, d, s);
    // The two operands are read from the register file; everything else
    // the cache holds stays where it is on the path that divides inline.
    Clean(d);
    Clean(s);
    const Memory divisorLow = RegisterWord(s, 0), divisorHigh = RegisterWord(s, 1);
    const Memory dividendLow = RegisterWord(d, 0), dividendHigh = RegisterWord(d, 1);
    const bool bWide = nForm < 2;
    const bool bSigned = nForm != 2 && nForm != 4;
    const bool bQuotient = nForm == 0 || nForm == 2 || nForm == 3;
    // A zero divisor (64 bits for div and mod, the low word otherwise)
    // leaves for the interpreter with the cache written back on the way.
    Emit(MovLoad(EAX, divisorLow));
    // ORing the words tests all 64 bits for zero at once, but spoils EAX as the divisor; the wide
    // path loads it again below.
    if (bWide)
        Emit(AluLoad(opOr, EAX, divisorHigh));
    else
        Emit(TestRegister(EAX, EAX));
    // Emitted before anything changes d, so on this exit the register file gets the state from
    // before the instruction.
    const Fixup zero = WriteBackOnPath(EmitJump(JumpConditional(condEqual), nullptr));
    if (pColdTarget != nullptr)
        PatchJump(zero, pColdTarget);
    Fixup slow[3] = {nullptr, nullptr, nullptr};
    if (!bSigned)
    {
        // One div when the quotient fits in 32 bits (high word below the
        // divisor).
        Emit(MovLoad(EDX, dividendHigh));
        Emit(AluRegister(opCmp, EDX, EAX));
        // A high word not below the divisor would make the quotient overflow, and div would trap.
        // Example: with divisor 7 a high word of 5 divides inline, while 7 goes to the routine.
        slow[0] = EmitJump(JumpConditional(condAboveEqual), nullptr);
        Emit(MovLoad(EAX, dividendLow));
        Emit(MulDivMemory(6, divisorLow));
        // div leaves the remainder in EDX; it must be moved to EAX before EDX is cleared.
        if (!bQuotient)
            Emit(MovRegister(EAX, EDX));
        // The result is unsigned and fits in 32 bits, so the upper word is zero.
        Emit(AluRegister(opXor, EDX, EDX));
    }
    else
    {
        // One idiv when dividend and divisor fit in 32 signed bits and the
        // divisor is not -1: then the quotient fits and idiv cannot trap,
        // and both results are the 64-bit ones sign-extended.
        if (bWide)
            Emit(MovLoad(EAX, divisorLow));
        Emit(AluImmediate(opCmp, EAX, -1));
        // The smallest 32-bit number divided by -1 overflows and would trap. For a 64-bit divisor
        // this also sends away values whose low word merely looks like -1, which the routine
        // handles as well.
        slow[0] = EmitJump(JumpConditional(condEqual), nullptr);
        if (bWide)
        {
            Emit(Cdq());
            // The divisor fits in 32 signed bits exactly when its high word repeats the sign of
            // its low word, which cdq has just put in EDX.
            Emit(AluLoad(opCmp, EDX, divisorHigh));
            slow[1] = EmitJump(JumpConditional(condNotEqual), nullptr);
        }
        Emit(MovLoad(EAX, dividendLow));
        Emit(Cdq());
        // The same test for the dividend. When it passes, EDX:EAX already holds the sign-extended
        // dividend that idiv expects.
        Emit(AluLoad(opCmp, EDX, dividendHigh));
        slow[2] = EmitJump(JumpConditional(condNotEqual), nullptr);
        Emit(MulDivMemory(7, divisorLow));
        if (!bQuotient)
            Emit(MovRegister(EAX, EDX));
        // Widens the 32-bit quotient or remainder in EAX with its sign.
        Emit(Cdq());
    }
    // The routine's path, out of line: it reads both operands from the
    // register file and writes d there; the XMM registers and ECX (pointer
    // record 2) do not survive the call, so the cache is written back
    // before it and loaded again after it, and ECX is kept on the stack.
    // The result comes back in EDX:EAX as on the inline path.
    Fixup over = nullptr;
    CodeBuffer *pBack = EnterOutOfLine(over);
    uint8_t *pSlow = m_pCurrent->GetCurrentAddress();
    for (Fixup fixup : slow)
        PatchJump(fixup, pSlow);
    // Stores without clearing the marks. The inline path does not run these stores, and both paths
    // must meet with identical records.
    SyncRegisters();
    const bool bSaveECX = GetPointerRecord(2).bValid;
    if (bSaveECX)
        Emit(X86::Push(ECX));
    EmitRegisterCall(ArithmeticRoutine(nRoutine), d, s);
    if (bSaveECX)
        Emit(X86::Pop(ECX));
    RestoreRegisters();
    // The routine left its result in d's place in the register file. It is read after the restore
    // into EDX:EAX, where the inline path has its result.
    Emit(MovLoad(EAX, dividendLow));
    Emit(MovLoad(EDX, dividendHigh));
    const Fixup back = EmitJump(JumpRelative(), nullptr);
    m_pCurrent = pBack;
    uint8_t *pJoin = m_pCurrent->GetCurrentAddress();
    PatchJump(back, pJoin);
    PatchJump(over, pJoin);
    // Shared by both paths, and the first change to the records since they parted.
    WordsToRegister(d);
    return zero;
}

// These six wrappers just pick the form number; the numbering is explained by the flags in
// Division.
Fixup X86SSE2Assembler::Div(uint8_t *pColdTarget, int d, int s)
{
    return Division(0, pColdTarget, d, s);
}

Fixup X86SSE2Assembler::Mod(uint8_t *pColdTarget, int d, int s)
{
    return Division(1, pColdTarget, d, s);
}

Fixup X86SSE2Assembler::DivQD(uint8_t *pColdTarget, int d, int s)
{
    return Division(2, pColdTarget, d, s);
}

Fixup X86SSE2Assembler::IDivQD(uint8_t *pColdTarget, int d, int s)
{
    return Division(3, pColdTarget, d, s);
}

Fixup X86SSE2Assembler::ModQD(uint8_t *pColdTarget, int d, int s)
{
    return Division(4, pColdTarget, d, s);
}

Fixup X86SSE2Assembler::IModQD(uint8_t *pColdTarget, int d, int s)
{
    return Division(5, pColdTarget, d, s);
}

// Sets d to ones where the comparison of d with s holds and to zeros elsewhere. Numbers 0 to 7
// compare integers, the last two of them without sign, and 8 to 13 compare doubles.
void X86SSE2Assembler::Compare(int nCompare, int d, int s, bool bPair)
{
    d &= 0xFF;
    s &= 0xFF;
    nCompare %= 14;
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::Compare(nCompare, d, s, bPair);
    enum : int
    {
        cmpNE,
        cmpEQ,
        cmpLT,
        cmpLE,
        cmpGT,
        cmpGE,
        cmpC,
        cmpCZ,
    };
    // A register compared with itself gives ones for the relations that include equality and zeros
    // for the others. Doubles are excluded, because a NaN is not equal to itself.
    if (nCompare < 8 && d == s)
    {
        // Known without a load.
        FillResult(d, bPair, nCompare == cmpEQ || nCompare == cmpLE || nCompare == cmpGE || nCompare == cmpCZ);
        return;
    }
    const int nSourceForm =
        nCompare >= 8 ? (bPair ? formDoublePair : formDouble) : (bPair ? formIntegerPair : formInteger);
    const int xs = bPair ? AcquirePair(s, nSourceForm, true) : AcquireSingle(s, nSourceForm, true, false);
    const int xd = bPair ? AcquirePair(d, nSourceForm, true) : AcquireSingle(d, nSourceForm, true, true);
    if (nCompare >= 8)
    {
        // ne, eq, lt, le as predicates 4, 0, 1, 2; gt and ge as lt and le
        // with the operands swapped, so that unordered gives 0.
        static const int predicate[6] = {4, 0, 1, 2, 1, 2};
        const int k = nCompare - 8;
        const SseOperation op = bPair ? sseCmppd : sseCmpsd;
        if (k < 4)
            Sse(op, xd, xs, predicate[k]);
        else
        {
            const int t = Temporary();
            // gt and ge compute s < d and s <= d. The comparison overwrites its first operand, so
            // it runs on a copy of s.
            Sse(sseMovapdLoad, t, xs);
            Sse(op, t, xd, predicate[k]);
            Sse(sseMovapdLoad, xd, t);
        }
        // The outcome is a mask of bits and not a number, hence the integer form.
        SetResult(xd, d, formInteger, bPair);
        EndOperation();
        return;
    }
    if (nCompare == cmpNE || nCompare == cmpEQ)
    {
        const int t = Temporary();
        // SSE2 compares words, not 64-bit lanes. Selector 0xB1 swaps the two words of each lane,
        // and the AND leaves ones only where both matched. Example: 0x100000005 and 0x200000005
        // agree in the low word but not in the high one, so the lane becomes zero.
        Sse(ssePcmpeqd, xd, xs);
        Sse(ssePshufd, t, xd, 0xB1);
        Sse(ssePand, xd, t);
        if (nCompare == cmpNE)
        {
            // A register compared with itself gives all ones, and XOR with them inverts the mask.
            Sse(ssePcmpeqd, t, t);
            Sse(ssePxor, xd, t);
        }
        SetResult(xd, d, formInteger, bPair);
        EndOperation();
        return;
    }
    // lt = gt(s, d), le = not gt(d, s), gt = gt(d, s), ge = not gt(s, d);
    // c and cz the same unsigned.
    const bool bSigned = nCompare != cmpC && nCompare != cmpCZ;
    const bool bSwap = nCompare == cmpLT || nCompare == cmpGE || nCompare == cmpC;
    const bool bInvert = nCompare == cmpLE || nCompare == cmpGE || nCompare == cmpCZ;
    // The signed helper writes its mask to xd directly; the unsigned one returns a temporary,
    // which is copied to xd at the end.
    int g = xd;
    if (!bSigned)
        g = bSwap ? GreaterThanUnsigned(xs, xd) : GreaterThanUnsigned(xd, xs);
    else if (bSwap)
        LessThanSigned(xd, xs, xd);
    else
        LessThanSigned(xs, xd, xd);
    if (bInvert)
    {
        const int t = Temporary();
        Sse(ssePcmpeqd, t, t);
        Sse(ssePxor, g, t);
    }
    if (g != xd)
        Sse(sseMovdqaLoad, xd, g);
    SetResult(xd, d, formInteger, bPair);
    EndOperation();
}

Fixup X86SSE2Assembler::DoubleFunction(int f, int d, int s)
{
    f &= 0xFF;
    d &= 0xFF;
    s &= 0xFF;
    // Inline are 0 (absolute value), 3 (square root) and 10 (rounding to an integer). The other
    // functions, and a constant destination, take the general form.
    if (IsConstant(d) || (f != 0 && f != 3 && f != 10))
        return Kovara2Assembler::DoubleFunction(f, d, s);
    if (f == 10)
    {
        // fround: the x87 integer store, as the interpreter rounds.
        Clean(s);
        Drop(d);
        Emit(FloatLoad(RegisterWord(s, 0), true));
        Emit(FloatStoreInteger64(RegisterWord(d, 0)));
        return nullptr;
    }
    const int xs = AcquireSingle(s, formDouble, true, false);
    const int xd = AcquireSingle(d, formDouble, false, true);
    if (f == 0)
    {
        if (xd != xs)
            Sse(sseMovapdLoad, xd, xs);
        // Clears the sign bit of both lanes and keeps the rest, so it works for NaN and infinities
        // without a comparison.
        SseMemory(sseAndpd, xd, Constant(0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu));
    }
    else
        Sse(sseSqrtsd, xd, xs);
    SetResult(xd, d, formDouble, false);
    EndOperation();
    // A null fixup: these inline sequences have no exit that the caller would have to bind.
    return nullptr;
}

namespace {

// The packed sub-operations with one SSE2 instruction of their own
// (0: none).
SseOperation PackedInstruction(int f)
{
    // Seven operations in a row from 0 for the additions and from 16 for the subtractions, in
    // matching order, so f = 18 takes the entry of f = 2, psubb for paddb. Numbers in the gaps
    // fall through to the switch and yield 0.
    static const SseOperation add[7] = {ssePaddusb, ssePaddsb, ssePaddb, ssePaddusw, ssePaddsw, ssePaddw, ssePaddd};
    static const SseOperation sub[7] = {ssePsubusb, ssePsubsb, ssePsubb, ssePsubusw, ssePsubsw, ssePsubw, ssePsubd};
    if (f < 7)
        return add[f];
    if (f >= 16 && f < 23)
        return sub[f - 16];
    switch (f)
    {
    case 128:
        return ssePmullw;
    case 129:
        return ssePmulhw;
    case 130:
        return ssePmulhuw;
    case 131:
        return ssePmaddwd;
    default:
        return static_cast<SseOperation>(0);
    }
}

} // namespace

// Packed integer operations on bytes, words and 32-bit lanes. Shifts, comparisons, unpacks and
// packs have their own sequences, the rest is a single instruction. A sub-operation without a
// routine in the table, or one with no inline code, goes to the general form.
Fixup X86SSE2Assembler::PackedOp(int f, int d, int s, bool bPair)
{
    f &= 0xFF;
    d &= 0xFF;
    s &= 0xFF;
    const bool bDefined = m_pPackedRoutines[f] != nullptr;
    // Logical right, arithmetic right and left shifts start at 32, 40 and 48; the lowest bit
    // selects 32-bit lanes over words.
    const bool bShift = f == 32 || f == 33 || f == 40 || f == 41 || f == 48 || f == 49;
    // Six relations of three widths: the relation is (f - 64) / 8 and the width f & 7. Example: f
    // = 82 is relation 2, less than, on width 2, 32-bit lanes.
    const bool bCompare = f >= 64 && f < 112 && (f & 7) < 3;
    const bool bMixing = f >= 144 && f <= 162; // unpacks and packs
    // The count of a shift is one register of its own and may be odd, so for shifts only d has to
    // fit.
    if (!bDefined || !Fits(d, bShift ? d : s, bPair) || (!bShift && !bCompare && !bMixing && PackedInstruction(f) == 0))
        return Kovara2Assembler::PackedOp(f, d, s, bPair);
    if (bPair && (bMixing || (bShift && s == d)))
    {
        // The 128-bit forms mix the halves (or the second half counts by
        // the first half's result): the halves go one after the other.
        PackedOp(f, d, s, false);
        // Unpacks and packs take the second source register for the second half; a shift uses the
        // same count for both.
        PackedOp(f, d + 1, bShift ? s : s + 1, false);
        return nullptr;
    }
    if (bShift)
    {
        static const SseOperation shifts[3][2] = {{ssePsrlw, ssePsrld}, {ssePsraw, ssePsrad}, {ssePsllw, ssePslld}};
        const int xs = AcquireSingle(s, formInteger, true, false);
        const int xd = bPair ? AcquirePair(d, formIntegerPair, true) : AcquireSingle(d, formInteger, true, true);
        const int c = Temporary();
        const bool bWord = (f & 1) == 0;
        // The count is masked in a copy, so s stays as it is and may be the same register as d.
        // The shift reads the low 64 bits of the count for all lanes: a word shift by 17 shifts by
        // 1.
        Sse(sseMovqLoad, c, xs);
        SseMemory(ssePand, c, bWord ? Constant(15, 0, 0, 0) : Constant(31, 0, 0, 0));
        Sse(shifts[(f - 32) / 8][bWord ? 0 : 1], xd, c);
        SetResult(xd, d, formInteger, bPair);
        EndOperation();
        return nullptr;
    }
    const int xs = bPair ? AcquirePair(s, formIntegerPair, true) : AcquireSingle(s, formInteger, true, false);
    const int xd = bPair ? AcquirePair(d, formIntegerPair, true) : AcquireSingle(d, formInteger, true, true);
    if (bCompare)
    {
        static const SseOperation eq[3] = {ssePcmpeqb, ssePcmpeqw, ssePcmpeqd};
        static const SseOperation gt[3] = {ssePcmpgtb, ssePcmpgtw, ssePcmpgtd};
        const int k = f & 7;
        const int nKind = (f - 64) / 8; // ne, eq, lt, le, gt, ge
        const int t = Temporary();
        switch (nKind)
        {
        // ne and eq share the equality test; ne is inverted further down.
        case 0:
        case 1:
            Sse(eq[k], xd, xs);
            break;
        case 3:
        case 4:
            Sse(gt[k], xd, xs);
            break;
        default:
            // lt and ge need s > d. pcmpgt overwrites its first operand, so the comparison runs on
            // a copy of s and the mask is copied to d.
            Sse(sseMovdqaLoad, t, xs);
            Sse(gt[k], t, xd);
            Sse(sseMovdqaLoad, xd, t);
            break;
        }
        if (nKind == 0 || nKind == 3 || nKind == 5)
        {
            // ne, le = not gt(d, s), ge = not gt(s, d).
            Sse(ssePcmpeqd, t, t);
            Sse(ssePxor, xd, t);
        }
    }
    else if (bMixing)
    {
        // The low unpack interleaves the low bytes, words or 32-bit lanes of d and s. Just the low
        // 64 bits are kept, as pairs were split into halves above.
        if (f <= 146)
            Sse(f == 144 ? ssePunpcklbw : f == 145 ? ssePunpcklwd : ssePunpckldq, xd, xs);
        else
        {
            // d's lanes, then s's, packed from one register.
            Sse(ssePunpcklqdq, xd, xs);
            const SseOperation pack = f == 160 ? ssePacksswb : f == 161 ? ssePackuswb : ssePackssdw;
            // Packing the register with itself puts the wanted eight bytes in the low half; the
            // upper half repeats them and is ignored.
            Sse(pack, xd, xd);
        }
    }
    else
        Sse(PackedInstruction(f), xd, xs);
    SetResult(xd, d, formInteger, bPair);
    EndOperation();
    return nullptr;
}

// Packed shifts by an immediate and, as f = 32, a shuffle of four words. The operation and the
// mask for its count are chosen first, so an unknown f falls back before the cache is touched.
Fixup X86SSE2Assembler::PackedImmOp(int f, int d, int s, int nImmediate, bool bPair)
{
    f &= 0xFF;
    d &= 0xFF;
    s &= 0xFF;
    SseShiftImmediate op;
    int nMask = 15;
    switch (f)
    {
    case 0:
        op = ssePsrlwImm;
        break;
    case 1:
        op = ssePsrldImm, nMask = 31;
        break;
    case 8:
        op = ssePsrawImm;
        break;
    case 9:
        op = ssePsradImm, nMask = 31;
        break;
    case 16:
        op = ssePsllwImm;
        break;
    case 17:
        op = ssePslldImm, nMask = 31;
        break;
    case 32:
        // A placeholder: the shuffle is emitted on its own branch below and does not read op.
        op = static_cast<SseShiftImmediate>(0);
        break;
    default:
        return Kovara2Assembler::PackedImmOp(f, d, s, nImmediate, bPair);
    }
    if (!Fits(d, s, bPair))
        return Kovara2Assembler::PackedImmOp(f, d, s, nImmediate, bPair);
    const int xs = bPair ? AcquirePair(s, formIntegerPair, true) : AcquireSingle(s, formInteger, true, false);
    const int xd = bPair ? AcquirePair(d, formIntegerPair, false) : AcquireSingle(d, formInteger, false, true);
    const uint8_t n = static_cast<uint8_t>(nImmediate & 0xFF);
    if (f == 32)
    {
        // pshuflw rearranges the low four words and copies the upper half of the source unchanged.
        // pshufhw then applies the same selector to that upper half, which is the second register
        // of the pair.
        Sse(ssePshuflw, xd, xs, n);
        if (bPair)
            Sse(ssePshufhw, xd, xd, n);
    }
    else
    {
        if (xd != xs)
            Sse(sseMovdqaLoad, xd, xs);
        // The count wraps at the lane width, 16 or 32, and a count that wraps to zero leaves just
        // the copy. Here psraw is emitted as the real word shift, unlike in ShiftImmediate.
        if ((n & nMask) != 0)
            Emit(SseShift(op, xd, static_cast<uint8_t>(n & nMask)));
    }
    SetResult(xd, d, formInteger, bPair);
    EndOperation();
    return nullptr;
}

// Single-precision operations by number: below 16 one lane, from 16 four lanes, from 32
// comparisons, from 40 moves and logic, from 48 conversions. The pair table says whether d and s
// each stand for one register or two.
Fixup X86SSE2Assembler::Float32Op(int f, int d, int s)
{
    f &= 0xFF;
    d &= 0xFF;
    s &= 0xFF;
    const bool bDefined = m_pVectorRoutines[f] != nullptr;
    const uint8_t nPairs = tableVectorPairs.pfn[f];
    const bool bPairD = (nPairs & pairD) != 0, bPairS = (nPairs & pairS) != 0;
    // Pairs inline only where they lie in one XMM register each.
    if (!bDefined || IsConstant(d) || (bPairD && ((d & 1) != 0 || d == 255 || IsConstant(d + 1))) ||
        (bPairS && ((s & 1) != 0 || s == 255)))
        return Kovara2Assembler::Float32Op(f, d, s);
    const Memory ones = Constant(g_nOneFloat, g_nOneFloat, g_nOneFloat, g_nOneFloat);
    const Memory absolute = Constant(0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu);
    if (f < 16)
    {
        // Scalar: lane 0 of d changes, the rest of d stays.
        static const SseOperation scalar[10] = {sseAddss,     sseSubss,     sseMulss,     sseDivss, sseSqrtss,
                                                sseMovssLoad, sseMovssLoad, sseMovssLoad, sseMaxss, sseMinss};
        const int xs = AcquireSingle(s, formInteger, true, false);
        // Loaded although it is the destination: the scalar instructions change lane 0 and leave
        // lane 1, which is part of d's result.
        const int xd = AcquireSingle(d, formInteger, true, true);
        // The three move entries in the table are fillers for 5 to 7, which take the other branch.
        if (f <= 4 || f >= 8)
            Sse(scalar[f], xd, xs);
        else
        {
            const int t = Temporary();
            if (f == 7)
            {
                Sse(sseMovapsLoad, t, xs);
                SseMemory(sseAndps, t, absolute);
            }
            else
            {
                // 1 / s and 1 / sqrt(s) exactly, as the interpreter computes
                // them (rcpss and rsqrtss only approximate).
                int v = xs;
                if (f == 6)
                {
                    v = Temporary();
                    Sse(sseSqrtss, v, xs);
                }
                // The load puts 1.0 in lane 0 of t, which is then divided by s or by its root.
                // Working in a temporary keeps s intact.
                SseMemory(sseMovssLoad, t, ones);
                Sse(sseDivss, t, v);
            }
            // Between registers movss copies lane 0 alone, so the second float of d survives.
            Sse(sseMovssLoad, xd, t);
        }
        SetResult(xd, d, formInteger, false);
        EndOperation();
        return nullptr;
    }
    if (f >= 48)
    {
        // Conversions.
        int xs;
        if (bPairS)
            xs = AcquirePair(s, f == 50 ? formDoublePair : formLanes, true);
        else
            xs = AcquireSingle(s, formInteger, true, false);
        const int t = Temporary();
        switch (f)
        {
        case 48: // dcvt.f2i: two lanes, the upper ones cleared
        case 49:
            // movq keeps two lanes and clears the upper two. Zero converts to zero in both
            // directions, so the second register of the result is 0.
            Sse(sseMovqLoad, t, xs);
            Sse(f == 48 ? sseCvtps2dq : sseCvtdq2ps, t, t);
            break;
        case 50:
            // Two doubles become two floats in the low half; the instruction clears the upper half
            // itself.
            Sse(sseCvtpd2ps, t, xs);
            break;
        case 51:
            Sse(sseCvtps2pd, t, xs);
            break;
        case 52: // vcvt.f2w: four words, packed against themselves, upper cleared
            Sse(sseCvtps2dq, t, xs);
            Sse(ssePackssdw, t, t);
            Sse(sseMovqLoad, t, t);
            break;
        case 53: // vcvt.w2f: words spread to 32 bits with their sign
            Sse(sseMovdqaLoad, t, xs);
            // Each word is doubled into a 32-bit lane, and the shift by 16 brings it down with its
            // sign: 0xFFFE becomes 0xFFFEFFFE and then 0xFFFFFFFE, which is -2.
            Sse(ssePunpcklwd, t, t);
            Emit(SseShift(ssePsradImm, t, 16));
            Sse(sseCvtdq2ps, t, t);
            break;
        case 54:
            Sse(sseCvtps2dq, t, xs);
            break;
        default:
            Sse(sseCvtdq2ps, t, xs);
            break;
        }
        // Tags the result by what it now contains, so that later moves of it use the matching
        // domain.
        const int nForm = f == 51 ? formDoublePair : (f == 48 || f == 52 || f == 54) ? formIntegerPair : formLanes;
        // Taken without a load once the result is complete in t. s may lie within the pair d, and
        // its old copy is no longer needed then.
        const int xd = AcquirePair(d, nForm, false);
        Sse(sseMovdqaLoad, xd, t);
        SetResult(xd, d, nForm, true);
        EndOperation();
        return nullptr;
    }
    // Four lanes.
    const int xs = AcquirePair(s, formLanes, true);
    const int xd = AcquirePair(d, formLanes, true);
    if (f >= 32 && f < 38)
    {
        // The predicates for ne, eq, lt, le, gt and ge. The last two reuse lt and le with the
        // operands exchanged, so a lane with a NaN gives zeros for them.
        static const int predicate[6] = {4, 0, 1, 2, 1, 2};
        if (f < 36)
            Sse(sseCmpps, xd, xs, predicate[f - 32]);
        else
        {
            const int t = Temporary();
            // The comparison overwrites its first operand, so s is copied to keep its cached
            // value.
            Sse(sseMovapsLoad, t, xs);
            Sse(sseCmpps, t, xd, predicate[f - 32]);
            Sse(sseMovapsLoad, xd, t);
        }
    }
    else if (f >= 40)
    {
        // Numbers 40 to 43: move, and, or, xor over all four lanes. d was loaded above, which the
        // move alone would not need.
        static const SseOperation logic[4] = {sseMovapsLoad, sseAndps, sseOrps, sseXorps};
        Sse(logic[f - 40], xd, xs);
    }
    else
    {
        // The four-lane versions of the scalar table, in the same order. The entries for 5 to 7
        // are again fillers.
        static const SseOperation vector[10] = {sseAddps,      sseSubps,      sseMulps,      sseDivps, sseSqrtps,
                                                sseMovapsLoad, sseMovapsLoad, sseMovapsLoad, sseMaxps, sseMinps};
        const int k = f - 16;
        if (k <= 4 || k >= 8)
            Sse(vector[k], xd, xs);
        else if (k == 7)
        {
            // Absolute value: the mask clears the sign bit of each lane.
            Sse(sseMovapsLoad, xd, xs);
            SseMemory(sseAndps, xd, absolute);
        }
        else
        {
            const int t = Temporary();
            int v = xs;
            if (k == 6)
            {
                v = Temporary();
                Sse(sseSqrtps, v, xs);
            }
            // All four lanes of 1.0 are loaded, divided by s for k = 5 and by its square root for
            // k = 6.
            SseMemory(sseMovupsLoad, t, ones);
            Sse(sseDivps, t, v);
            Sse(sseMovapsLoad, xd, t);
        }
    }
    SetResult(xd, d, formLanes, true);
    EndOperation();
    return nullptr;
}

// f = 0 selects bits between the pairs s and d by a mask pair; f = 1 rearranges the four 32-bit
// words of s into d, with b as the selector. Both write the whole pair d.
Fixup X86SSE2Assembler::VectorSelect(int f, int d, int s, int b)
{
    f &= 0xFF;
    d &= 0xFF;
    s &= 0xFF;
    b &= 0xFF;
    // The mask is a pair, so its number is rounded down to an even register. For the shuffle b is
    // an immediate, and m is not used.
    const int m = b & 0xFE;
    // Odd pairs, constant destinations, other sub-operations and a mask pair that is also d or s
    // go to the general form before any register is taken.
    if ((f != 0 && f != 1) || (d & 1) != 0 || (s & 1) != 0 || IsConstant(d) || IsConstant(d + 1) ||
        (f == 0 && (m == d || m == s)))
        return Kovara2Assembler::VectorSelect(f, d, s, b);
    const int xs = AcquirePair(s, formIntegerPair, true);
    if (f == 1)
    {
        const int xd = AcquirePair(d, formIntegerPair, false);
        // Each two-bit field of b picks the source word for one result word: 0xE4 keeps the order,
        // and 0x1B reverses it.
        Sse(ssePshufd, xd, xs, b);
        SetResult(xd, d, formIntegerPair, true);
        EndOperation();
        return nullptr;
    }
    const int xm = AcquirePair(m, formIntegerPair, true);
    const int xd = AcquirePair(d, formIntegerPair, true);
    const int t = Temporary();
    const int u = Temporary();
    // d = (m & s) | (~m & d), built in temporaries so that the cached mask and s stay unchanged.
    Sse(sseMovdqaLoad, t, xm);
    Sse(ssePand, t, xs);
    Sse(sseMovdqaLoad, u, xm);
    Sse(ssePandn, u, xd);
    Sse(ssePor, t, u);
    Sse(sseMovdqaLoad, xd, t);
    SetResult(xd, d, formIntegerPair, true);
    EndOperation();
    return nullptr;
}

} // namespace NXSKovara2JIT
