// Velnor::VNCodeStream: the cursor over one node list of the code tree (the
// children of a bracket or a script, or a range of them) through which
// statements and expressions are read.  Every take skips the statement
// markers in front of what it takes (consuming them); a failed take and a
// look ahead consume nothing, so that the marker of the next statement is
// met by the statement loop.
#pragma once

#include "velnor/vn_code.h"

namespace Velnor {

class NSL_EXPORT VNCodeStream : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNCodeStream)

public:
    VNCodeStream() : m_pOwner(nullptr), m_pList(nullptr), m_nCursor(0), m_nStart(0), m_nEnd(0) {}
    // The children of the bracket (a script's: its top-level nodes).
    explicit VNCodeStream(VNParenthesis *pOwner);
    // [start, end) of the list; a negative end: the list's count.
    VNCodeStream(VNParenthesis *pOwner, KSystem::KArray<VNCode *> *pList, uint32_t nStart, int32_t nEnd);
    VNCodeStream(const VNCodeStream &stream) = default;
    VNCodeStream &operator=(const VNCodeStream &stream) = default;
    virtual ~VNCodeStream();

    // The range [other.start + from, other.start + to) of the other stream
    // (to < 0: to its end; limited to its end), cursor 0.
    void SetRange(const VNCodeStream &other, uint32_t nFrom, int32_t nTo);
    bool AtEnd() const { return NodeAt(0) == nullptr; }
    // The node at the offset from the first node after the markers at the
    // cursor; the markers stay (nothing moves).  Looking ahead leaves the
    // markers where they are: the marker of the next statement must still
    // be there when the statement loop reaches it, also after a statement
    // looked for an optional ";" or "else".
    VNCode *Peek(uint32_t nOffset = 0)
    {
        uint32_t nMarkers;
        VNCode *pFirst = FirstAfterMarkers(nMarkers);
        return nOffset == 0 ? pFirst : NodeAt(nMarkers + nOffset);
    }
    // The node at cursor + offset; the cursor moves past it.
    VNCode *Take(uint32_t nOffset = 0)
    {
        if (nOffset == 0)
        {
            uint32_t nMarkers;
            VNCode *pFirst = FirstAfterMarkers(nMarkers);
            m_nCursor += pFirst != nullptr ? nMarkers + 1 : nMarkers;
            return pFirst;
        }
        VNCode *pNode = NodeAt(nOffset);
        if (pNode != nullptr)
            m_nCursor += nOffset + 1;
        return pNode;
    }
    VNCodeLiteral *TakeLiteral();
    // A bracket of the kind; its list index in pnIndex when given.
    VNParenthesis *TakeParenthesis(int32_t nBracket, uint32_t *pnIndex = nullptr);
    VNCodeOperator *TakeOperator(int32_t nOperator);
    // A keyword (never a marker) of the index, any keyword for -1.
    VNCodeControl *TakeKeyword(int32_t nKeyword);
    // The raw node at the cursor when it is a keyword node, markers
    // included; nothing is skipped.
    VNCodeControl *TakeControl();
    // A symbol, of the name when one is given.
    VNCodeSymbol *TakeSymbol(const wchar_t *pwszName = nullptr);
    // Consumes nodes up to the first bracket of the kind; at a ";" or the
    // end the cursor is put back and null given.
    VNParenthesis *FindParenthesis(int32_t nBracket);
    // The same up to the first ":" (the cursor ends behind it).
    VNCodeOperator *FindColon();
    // Moves behind one statement without running it.
    void SkipStatement();
    // The body of a loop or branch: a brace group's children, else the one
    // statement that follows as a range of this stream; the cursor moves
    // past it.
    void TakeBody(VNCodeStream &body);
    // The source parser cuts "<<", ">>", ">>>", "<<=" and ">>>=" into single
    // "<" and ">" tokens (so that nested type arguments can close with
    // ">>").  After an operand, such operator nodes at the cursor written
    // without a gap are one shift operator: its code, with the number of
    // nodes it spans in nNodes (1 for any other operator).
    int32_t JoinShift(int32_t nOperator, uint32_t &nNodes);
    // The first annotation among the nodes from the cursor value up to the
    // cursor, or null.
    const KSystem::KString *FindAnnotation(uint32_t nFrom) const;

    VNParenthesis *GetOwner() const { return m_pOwner; }
    KSystem::KArray<VNCode *> *GetList() const { return m_pList; }
    uint32_t GetCursor() const { return m_nCursor; }
    void SetCursor(uint32_t nCursor) { m_nCursor = nCursor; }
    uint32_t GetStart() const { return m_nStart; }
    uint32_t GetEnd() const { return m_nEnd; }

private:
    // The raw node at cursor + offset, or null past the range.  The node
    // accessors are inline: every token of every statement passes them.
    VNCode *NodeAt(uint32_t nOffset) const
    {
        if (m_pList == nullptr)
            return nullptr;
        uint32_t nIndex = m_nStart + m_nCursor + nOffset;
        if (nIndex >= m_nEnd || nIndex >= m_pList->GetLength())
            return nullptr;
        return (*m_pList)[nIndex];
    }
    // The first node from the cursor on that is not a statement marker
    // (null at the end), with the number of markers before it, in one pass
    // over the range: every take and look ahead of an expression starts
    // here.
    VNCode *FirstAfterMarkers(uint32_t &nMarkers) const
    {
        nMarkers = 0;
        if (m_pList == nullptr)
            return nullptr;
        const uint32_t nLimit = m_nEnd < m_pList->GetLength() ? m_nEnd : m_pList->GetLength();
        for (uint32_t nIndex = m_nStart + m_nCursor; nIndex < nLimit; nIndex++, nMarkers++)
        {
            VNCode *pNode = (*m_pList)[nIndex];
            if (pNode == nullptr || pNode->GetKind() != VNCode::kindControl ||
                static_cast<VNCodeControl *>(pNode)->GetKeyword() != VNCode::statementMarker)
                return pNode;
        }
        return nullptr;
    }
    bool IsOperator(VNCode *pNode, int32_t nOperator) const;
    bool IsKeyword(VNCode *pNode, int32_t nKeyword) const;

    VNParenthesis *m_pOwner;
    KSystem::KArray<VNCode *> *m_pList;
    uint32_t m_nCursor;
    uint32_t m_nStart;
    uint32_t m_nEnd;
};

// The host stack left to the calling thread.  Every recursive entry of the
// language (an expression, an import, a skipped or run statement, a call)
// checks it, so that deep input raises instead of overflowing the stack.
class NSL_EXPORT VNStackGuard
{
public:
    enum : uint32_t
    {
        minimumRoom = 128 * 1024,
    };
    // True while more than minimumRoom bytes are left below the caller.
    static bool HasRoom();
    // The same for a caller that keeps the bounds of its thread's stack
    // reservation: while the caller's address lies between them they are
    // used as they stand, else they are found again for the calling thread.
    static bool HasRoom(uintptr_t &nBase, uintptr_t &nTop)
    {
        const uintptr_t nHere = (uintptr_t)__builtin_frame_address(0);
        if (nHere > nBase && nHere < nTop)
            return nHere - nBase > minimumRoom;
        return FindRoom(nBase, nTop);
    }

private:
    // Finds the bounds for the calling thread, then answers as HasRoom.
    static bool FindRoom(uintptr_t &nBase, uintptr_t &nTop);
};

} // namespace Velnor
