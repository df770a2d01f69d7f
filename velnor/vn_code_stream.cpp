/*
 * Steps through lists of code nodes for the readers of statements and expressions, and tells how
 * much stack the calling thread has left. A stream is a window [m_nStart, m_nEnd) on a list it
 * shares with other streams, with m_nCursor counted from m_nStart. Callers try one expected shape
 * after another, because a take that does not match leaves the cursor where it was. SkipStatement
 * is built from these takes and recurses into nested bodies, asking VNStackGuard first; TakeBody
 * uses it to cut out a single statement as a stream.
 */
#include "velnor/vn_code_stream.h"
#include "velnor/vn_keywords.h"

#include "base/nsl_win32.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCodeStream, NSLObject)

namespace Velnor {

using namespace Keywords;

namespace {

// Keyword indexes of the statements whose shape the skipper knows.
const int32_t c_nColon = 43;

// Operator codes of the shifts and of the tokens they are cut into.
enum : int32_t
{
    kShiftRightUnsigned = 9,
    kShiftLeft = 10,
    kShiftRight = 11,
    kLessEqual = 16,
    kLess = 17,
    kGreater = 19,
    kShiftRightUnsignedAssign = 34,
    kShiftLeftAssign = 35,
    kShiftRightAssign = 36,
};

// The lowest address of the calling thread's stack reservation, found once
// per thread.
thread_local uintptr_t t_nStackBase = 0;

} // namespace

// The stack grows downwards, so the address of a local less the lowest address of the reservation
// is what is left. A local at 0x150000 over a base of 0x100000 leaves 0x50000 bytes, more than the
// 0x20000 of minimumRoom, and gives true.
bool VNStackGuard::HasRoom()
{
    volatile char cHere = 0;
    uintptr_t nHere = (uintptr_t)&cHere;
    if (t_nStackBase == 0)
    {
        MEMORY_BASIC_INFORMATION info;
        if (::VirtualQuery((const void *)&cHere, &info, sizeof(info)) == 0)
            return true;
        t_nStackBase = (uintptr_t)info.AllocationBase;
    }
    return nHere > t_nStackBase && nHere - t_nStackBase > minimumRoom;
}

// Fills both bounds for the inline HasRoom, which comes back here only when the caller's address
// lies outside them, as on another thread. After a failed query the bounds stay as they were and
// the answer is true.
bool VNStackGuard::FindRoom(uintptr_t &nBase, uintptr_t &nTop)
{
    volatile char cHere = 0;
    const uintptr_t nHere = (uintptr_t)&cHere;
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery((const void *)&cHere, &info, sizeof(info)) == 0)
        return true;
    // The committed run that holds the caller reaches up to the top of the
    // reservation: every page above a thread's current frame is in use.
    nBase = (uintptr_t)info.AllocationBase;
    nTop = (uintptr_t)info.BaseAddress + info.RegionSize;
    return nHere > nBase && nHere - nBase > minimumRoom;
}

VNCodeStream::VNCodeStream(VNParenthesis *pOwner)
    : m_pOwner(pOwner), m_pList(pOwner != nullptr ? &pOwner->GetChildren() : nullptr), m_nCursor(0), m_nStart(0),
      m_nEnd(pOwner != nullptr ? pOwner->GetChildCount() : 0)
{}

// Without a list the range is empty, whatever nEnd says. An nEnd beyond the list is kept as given,
// because the node accessors check the list's length too.
VNCodeStream::VNCodeStream(VNParenthesis *pOwner, KSystem::KArray<VNCode *> *pList, uint32_t nStart, int32_t nEnd)
    : m_pOwner(pOwner), m_pList(pList), m_nCursor(0), m_nStart(nStart),
      m_nEnd(nEnd < 0 || pList == nullptr ? (pList != nullptr ? pList->GetLength() : 0) : (uint32_t)nEnd)
{}

VNCodeStream::~VNCodeStream() {}

// From a stream on [10, 50), the values 3 and 8 give [13, 18), while 3 and 60 give [13, 50). The
// other stream has to be a different object, since m_nStart is written before other.m_nStart is
// read again.
void VNCodeStream::SetRange(const VNCodeStream &other, uint32_t nFrom, int32_t nTo)
{
    m_pOwner = other.m_pOwner;
    m_pList = other.m_pList;
    m_nStart = other.m_nStart + nFrom;
    m_nEnd = other.m_nEnd;
    if (nTo >= 0 && other.m_nStart + (uint32_t)nTo < other.m_nEnd)
        m_nEnd = other.m_nStart + (uint32_t)nTo;
    m_nCursor = 0;
}

bool VNCodeStream::IsOperator(VNCode *pNode, int32_t nOperator) const
{
    return pNode != nullptr && pNode->GetKind() == VNCode::kindOperator &&
           static_cast<VNCodeOperator *>(pNode)->GetOperator() == nOperator;
}

bool VNCodeStream::IsKeyword(VNCode *pNode, int32_t nKeyword) const
{
    // Statement markers are control nodes too, so they are sorted out below before a negative
    // nKeyword accepts the rest.
    if (pNode == nullptr || pNode->GetKind() != VNCode::kindControl)
        return false;
    int32_t n = static_cast<VNCodeControl *>(pNode)->GetKeyword();
    return n != VNCode::statementMarker && (nKeyword < 0 || n == nKeyword);
}

VNCodeLiteral *VNCodeStream::TakeLiteral()
{
    uint32_t nMarkers;
    VNCode *pNode = FirstAfterMarkers(nMarkers);
    if (pNode == nullptr || pNode->GetKind() != VNCode::kindLiteral)
        return nullptr;
    m_nCursor += nMarkers + 1;
    return static_cast<VNCodeLiteral *>(pNode);
}

VNParenthesis *VNCodeStream::TakeParenthesis(int32_t nBracket, uint32_t *pnIndex)
{
    uint32_t nMarkers;
    VNCode *pNode = FirstAfterMarkers(nMarkers);
    if (pNode == nullptr || pNode->GetKind() != VNCode::kindParenthesis ||
        static_cast<VNParenthesis *>(pNode)->GetBracket() != nBracket)
        return nullptr;
    // This index counts from the list's first node, not from the stream's start, and is worked out
    // while the cursor still stands before the markers.
    if (pnIndex != nullptr)
        *pnIndex = m_nStart + m_nCursor + nMarkers;
    m_nCursor += nMarkers + 1;
    return static_cast<VNParenthesis *>(pNode);
}

VNCodeOperator *VNCodeStream::TakeOperator(int32_t nOperator)
{
    uint32_t nMarkers;
    VNCode *pNode = FirstAfterMarkers(nMarkers);
    if (!IsOperator(pNode, nOperator))
        return nullptr;
    m_nCursor += nMarkers + 1;
    return static_cast<VNCodeOperator *>(pNode);
}

VNCodeControl *VNCodeStream::TakeKeyword(int32_t nKeyword)
{
    uint32_t nMarkers;
    VNCode *pNode = FirstAfterMarkers(nMarkers);
    if (!IsKeyword(pNode, nKeyword))
        return nullptr;
    m_nCursor += nMarkers + 1;
    return static_cast<VNCodeControl *>(pNode);
}

VNCodeControl *VNCodeStream::TakeControl()
{
    VNCode *pNode = NodeAt(0);
    if (pNode == nullptr || pNode->GetKind() != VNCode::kindControl)
        return nullptr;
    m_nCursor++;
    return static_cast<VNCodeControl *>(pNode);
}

VNCodeSymbol *VNCodeStream::TakeSymbol(const wchar_t *pwszName)
{
    uint32_t nMarkers;
    VNCode *pNode = FirstAfterMarkers(nMarkers);
    if (pNode == nullptr || pNode->GetKind() != VNCode::kindSymbol)
        return nullptr;
    VNCodeSymbol *pSymbol = static_cast<VNCodeSymbol *>(pNode);
    if (pwszName != nullptr && pSymbol->GetName().Compare(pwszName) != 0)
        return nullptr;
    m_nCursor += nMarkers + 1;
    return pSymbol;
}

// A bracket is one node with its contents in a list of its own, so a ";" inside a bracket on the
// way does not end the search; only one at this level does.
VNParenthesis *VNCodeStream::FindParenthesis(int32_t nBracket)
{
    uint32_t nSaved = m_nCursor;
    for (VNCode *pNode; (pNode = Take()) != nullptr;)
    {
        if (IsOperator(pNode, VNCode::operatorSemicolon))
            break;
        if (pNode->GetKind() == VNCode::kindParenthesis &&
            static_cast<VNParenthesis *>(pNode)->GetBracket() == nBracket)
            return static_cast<VNParenthesis *>(pNode);
    }
    m_nCursor = nSaved;
    return nullptr;
}

VNCodeOperator *VNCodeStream::FindColon()
{
    uint32_t nSaved = m_nCursor;
    for (VNCode *pNode; (pNode = Take()) != nullptr;)
    {
        if (IsOperator(pNode, VNCode::operatorSemicolon))
            break;
        if (IsOperator(pNode, c_nColon))
            return static_cast<VNCodeOperator *>(pNode);
    }
    m_nCursor = nSaved;
    return nullptr;
}

void VNCodeStream::TakeBody(VNCodeStream &body)
{
    VNParenthesis *pBlock = TakeParenthesis(VNParenthesis::bracketCurly);
    if (pBlock != nullptr)
    {
        body = VNCodeStream(pBlock);
        return;
    }
    // Read before the skip, while the markers of the statement are still ahead, so that the body's
    // range begins with them.
    uint32_t nFrom = GetCursor();
    SkipStatement();
    body.SetRange(*this, nFrom, (int32_t)GetCursor());
}

void VNCodeStream::SkipStatement()
{
    // Statements nest through their bodies: without stack to spare the rest
    // of the stream is passed over in one.
    if (!VNStackGuard::HasRoom())
    {
        m_nCursor = m_nEnd > m_nStart ? m_nEnd - m_nStart : 0;
        return;
    }
    VNCode *pFirst = Take();
    if (pFirst == nullptr)
        return;
    int32_t nKeyword = IsKeyword(pFirst, -1) ? static_cast<VNCodeControl *>(pFirst)->GetKeyword() : -1;
    switch (nKeyword)
    {
    case keyClass:
    case keyStruct:
        if (FindParenthesis(VNParenthesis::bracketCurly) != nullptr)
            TakeOperator(VNCode::operatorSemicolon);
        return;
    case keyFunction:
        if (FindParenthesis(VNParenthesis::bracketRound) != nullptr &&
            TakeParenthesis(VNParenthesis::bracketCurly) != nullptr)
            TakeOperator(VNCode::operatorSemicolon);
        return;
    case keyFor:
    case keyWhile:
    case keySwitch:
    case keyWith:
        if (TakeParenthesis(VNParenthesis::bracketRound) != nullptr)
            SkipStatement();
        return;
    case keyDo:
        SkipStatement();
        if (TakeKeyword(keyWhile) != nullptr)
        {
            TakeParenthesis(VNParenthesis::bracketRound);
            TakeOperator(VNCode::operatorSemicolon);
        }
        return;
    case keyIf:
        if (TakeParenthesis(VNParenthesis::bracketRound) != nullptr)
        {
            SkipStatement();
            // An inner "if" has taken its own "else" by now: in "if (a) if (b) x; else y;" the
            // "else" goes to the second "if" and none is left for the first.
            if (TakeKeyword(keyElse) != nullptr)
                SkipStatement();
        }
        return;
    case keyCase:
        // A label counts as a statement of its own; what follows the ":" is left for the next
        // call.
        FindColon();
        return;
    case keyDefault:
        TakeOperator(c_nColon);
        return;
    case keyTry:
        SkipStatement();
        // The "(e) { ... }" behind a "catch" passes as one statement, through the loop at the end
        // that joins a round bracket with the brace group behind it.
        while (TakeKeyword(keyCatch) != nullptr)
            SkipStatement();
        if (TakeKeyword(keyFinally) != nullptr)
            SkipStatement();
        return;
    default:
        break;
    }
    if (pFirst->GetKind() == VNCode::kindParenthesis &&
        static_cast<VNParenthesis *>(pFirst)->GetBracket() == VNParenthesis::bracketCurly)
        return;
    // Up to a ";", or up to the brace group right behind a paren group.
    for (VNCode *pNode = pFirst; pNode != nullptr; pNode = Take())
    {
        // The loop begins with pFirst itself, so a lone ";" ends the statement without touching
        // the next one.
        if (IsOperator(pNode, VNCode::operatorSemicolon))
            return;
        if (pNode->GetKind() == VNCode::kindParenthesis &&
            static_cast<VNParenthesis *>(pNode)->GetBracket() == VNParenthesis::bracketRound &&
            TakeParenthesis(VNParenthesis::bracketCurly) != nullptr)
        {
            TakeOperator(VNCode::operatorSemicolon);
            return;
        }
    }
}

// nFrom is a cursor value saved earlier, counted from the stream's start; the node at m_nCursor
// itself is not looked at.
const KSystem::KString *VNCodeStream::FindAnnotation(uint32_t nFrom) const
{
    for (uint32_t i = nFrom; m_pList != nullptr && i < m_nCursor; i++)
    {
        uint32_t nIndex = m_nStart + i;
        if (nIndex >= m_nEnd || nIndex >= m_pList->GetLength())
            break;
        const KSystem::KString *pText = (*m_pList)[nIndex]->GetAnnotation();
        if (pText != nullptr)
            return pText;
    }
    return nullptr;
}

// nOperator has to be the code of the next node, because that node's position is the starting
// point. Nothing is consumed: the caller moves on by nNodes.
int32_t VNCodeStream::JoinShift(int32_t nOperator, uint32_t &nNodes)
{
    nNodes = 1;
    if (nOperator != kLess && nOperator != kGreater)
        return nOperator;
    int32_t nEnd = Peek()->GetPosition() + 1;
    // Gives -1 unless the node is an operator that starts exactly at nEnd. With "<" at positions 5
    // and 6 the second matches nEnd = 6 and makes "<<"; at 5 and 7 the gap leaves a plain "<".
    auto Next = [&](uint32_t nOffset) -> int32_t {
        VNCode *pNode = Peek(nOffset);
        if (pNode == nullptr || pNode->GetKind() != VNCode::kindOperator || pNode->GetPosition() != nEnd)
            return -1;
        return static_cast<VNCodeOperator *>(pNode)->GetOperator();
    };
    int32_t nSecond = Next(1);
    if (nOperator == kLess)
    {
        if (nSecond == kLess || nSecond == kLessEqual)
            nNodes = 2;
        return nSecond == kLess ? kShiftLeft : nSecond == kLessEqual ? kShiftLeftAssign : nOperator;
    }
    if (nSecond == kShiftRightAssign)
    {
        nNodes = 2;
        return kShiftRightUnsignedAssign;
    }
    if (nSecond != kGreater)
        return nOperator;
    // The end moves on by the second ">", so a third counts only right behind it: positions 5, 6
    // and 7 give three nodes, 5, 6 and 8 give two.
    nEnd++;
    nNodes = Next(2) == kGreater ? 3 : 2;
    return nNodes == 3 ? kShiftRightUnsigned : kShiftRight;
}

} // namespace Velnor
