// Control flow: if, while, do, for, switch, break and continue, with the
// loop scopes that collect the jumps of break and continue until their
// targets are known.
//
// The register cache is written back and emptied before every jump and at
// every jump target, so that it is empty on every path that joins.  Loops
// test their condition at the bottom (and once before the first round), so
// that a round without continue passes no jump target between its body, its
// update and its test: each variable a round uses is loaded from the frame
// once and each one it writes is stored once.
#include "velnor/compiler/vn_compiler.h"
#include "velnor/vn_keywords.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"

namespace Velnor {

using namespace Keywords;

namespace {

const int32_t kOperatorEqual = 14;
const int32_t kOperatorColon = 43;

bool IsSymbolNamed(VNCode *pNode, const wchar_t *pwszName)
{
    return pNode != nullptr && pNode->GetKind() == VNCode::kindSymbol &&
           static_cast<VNCodeSymbol *>(pNode)->GetName().Compare(pwszName) == 0;
}

// The range of the stream from the cursor up to the next ";" of its own
// level (or its end); the cursor ends behind the ";".
void ReadUpToSemicolon(VNCodeStream &stream, VNCodeStream &part)
{
    uint32_t nFrom = stream.GetCursor();
    uint32_t nTo = nFrom;
    while (!stream.AtEnd())
    {
        if (stream.TakeOperator(VNCode::operatorSemicolon) != nullptr)
        {
            part.SetRange(stream, nFrom, (int32_t)nTo);
            return;
        }
        stream.Take();
        nTo = stream.GetCursor();
    }
    part.SetRange(stream, nFrom, (int32_t)stream.GetCursor());
}

// True when the range holds nothing but statement markers.
bool IsEmpty(VNCodeStream part)
{
    return part.Peek() == nullptr;
}

} // namespace

bool VNCompiler::CompileControl(VNCodeStream &stream, int32_t nKeyword)
{
    switch (nKeyword)
    {
    case keyFor:
    case keyWhile:
    case keyDo:
    case keyIf:
    case keySwitch:
    case keyBreak:
    case keyContinue:
        break;
    default:
        return false;
    }
    // Bodies nest through this function: input nested too deeply for the
    // host stack stays interpreted (the interpreter reports it).
    if (!VNStackGuard::HasRoom())
    {
        Decline();
        return true;
    }
    switch (nKeyword)
    {
    case keyFor:
        CompileFor(stream);
        break;
    case keyWhile:
        CompileWhile(stream);
        break;
    case keyDo:
        CompileDo(stream);
        break;
    case keyIf:
        CompileIf(stream);
        break;
    case keySwitch:
        CompileSwitch(stream);
        break;
    default:
        CompileJump(stream, nKeyword == keyContinue);
        break;
    }
    return true;
}

VNCompiler::Scope *VNCompiler::OpenScope(bool bLoop)
{
    PushScope();
    Scope *pScope = GetInnermostScope();
    pScope->bLoop = bLoop;
    return pScope;
}

void VNCompiler::PatchJumps(const KSystem::KArray<uint32_t> &jumps, uint32_t nTarget)
{
    for (uint32_t i = 0; i < jumps.GetLength(); ++i)
        m_pMaker->PatchForwardJump(jumps[i], nTarget);
}

void VNCompiler::MarkStatement(int32_t nPosition)
{
    m_nSourceLine = nPosition;
    m_pContext->SetCurrentPlace(m_pSource, m_nSourceLine);
    m_pMaker->AddSourceMark(m_pMaker->GetPosition(), m_pSource, (uint32_t)m_nSourceLine);
}

int VNCompiler::CompileCondition(VNCodeStream &condition)
{
    Operand value(this);
    if (!CompileExpression(value, condition, 0) || !ToBoolean(value))
    {
        ReleaseOperand(value);
        return -1;
    }
    // The object of a member access is given back here, on the one path
    // before the jump, not by a statement of a body.
    ClearPendingObject();
    // The truth value moves into a temporary of its own, so that releasing
    // the operand (a reference it owns) leaves it in place.
    int r = value.nRegister;
    if (value.bCache || r == value.nOwnedRegister)
    {
        r = NewTemporary();
        if (r < 0)
        {
            ReleaseOperand(value);
            return -1;
        }
        m_pMaker->EmitMove(r, value.nRegister);
    }
    else
    {
        value.bInRegister = false;
    }
    ReleaseOperand(value);
    Synchronise();
    return m_bFailed ? -1 : r;
}

void VNCompiler::CompileLoop(VNCodeStream *pCondition, VNCodeStream *pUpdate, VNCodeStream &body, bool bTestFirst,
                             int32_t nPosition)
{
    Synchronise();
    KSystem::KArray<uint32_t> breakJumps;
    if (bTestFirst && pCondition != nullptr)
    {
        VNCodeStream test(*pCondition);
        int r = CompileCondition(test);
        if (r < 0)
            return;
        breakJumps.Add(m_pMaker->EmitForwardJumpIfClear(r));
        ReleaseTemporary(r);
    }
    uint32_t nTop = m_pMaker->GetPosition();
    Scope *pScope = OpenScope(true);
    pScope->breakJumps = breakJumps;
    CompileBlock(body);
    breakJumps = pScope->breakJumps;
    KSystem::KArray<uint32_t> continueJumps = pScope->continueJumps;
    CloseScope();
    if (m_bFailed)
        return;
    // Without continue the round runs on into its update and test with the
    // cache as the body left it.
    if (continueJumps.GetLength() > 0)
    {
        Synchronise();
        PatchJumps(continueJumps, m_pMaker->GetPosition());
    }
    MarkStatement(nPosition);
    if (pUpdate != nullptr && !IsEmpty(*pUpdate))
    {
        Operand value(this);
        CompileExpression(value, *pUpdate, 0);
        ReleaseOperand(value);
        ClearPendingObject();
        ForgetTemporaries();
        if (m_bFailed)
            return;
    }
    if (pCondition != nullptr)
    {
        VNCodeStream test(*pCondition);
        int r = CompileCondition(test);
        if (r < 0)
            return;
        m_pMaker->EmitJumpIfSet(r, nTop);
        ReleaseTemporary(r);
    }
    else
    {
        Synchronise();
        m_pMaker->EmitJump(nTop);
    }
    PatchJumps(breakJumps, m_pMaker->GetPosition());
}

// if ( c ) s1 [else s2]
void VNCompiler::CompileIf(VNCodeStream &stream)
{
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ReportError(L"if 文の条件式がありません");
        return;
    }
    VNCodeStream condition(pHead);
    int r = CompileCondition(condition);
    if (r < 0)
        return;
    uint32_t nElse = m_pMaker->EmitForwardJumpIfClear(r);
    ReleaseTemporary(r);

    OpenScope(false);
    CompileBody(stream);
    CloseScope();
    Synchronise();
    if (m_bFailed)
        return;
    if (stream.TakeKeyword(keyElse) == nullptr)
    {
        m_pMaker->PatchForwardJump(nElse, m_pMaker->GetPosition());
        return;
    }
    uint32_t nEnd = m_pMaker->EmitJump(0);
    m_pMaker->PatchForwardJump(nElse, m_pMaker->GetPosition());
    OpenScope(false);
    CompileBody(stream);
    CloseScope();
    Synchronise();
    m_pMaker->PatchForwardJump(nEnd, m_pMaker->GetPosition());
}

// while ( c ) s: the test before the first round and after every round.
void VNCompiler::CompileWhile(VNCodeStream &stream)
{
    int32_t nPosition = m_nSourceLine;
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ReportError(L"while 文の構文エラーです");
        return;
    }
    VNCodeStream body;
    stream.TakeBody(body);
    VNCodeStream condition(pHead);
    CompileLoop(&condition, nullptr, body, true, nPosition);
}

// do s while ( c ) ;
void VNCompiler::CompileDo(VNCodeStream &stream)
{
    VNCodeStream body;
    stream.TakeBody(body);
    VNCodeControl *pWhile = stream.TakeKeyword(keyWhile);
    if (pWhile == nullptr)
    {
        ReportError(L"do ～ while 文の構文エラーです");
        return;
    }
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ReportError(L"do ～ while 文の反復条件がありません");
        return;
    }
    if (stream.TakeOperator(VNCode::operatorSemicolon) == nullptr)
    {
        ReportError(L"do ～ while 文末のセミコロンがありません");
        return;
    }

    // The test belongs to the line of its while.
    VNCodeStream condition(pHead);
    CompileLoop(&condition, nullptr, body, false, pWhile->GetPosition());
}

// for ( i ; c ; u ) s: the initialiser in a scope of its own, the test
// before the first round and after every update.
void VNCompiler::CompileFor(VNCodeStream &stream)
{
    int32_t nPosition = m_nSourceLine;
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ReportError(L"for 文の構文エラーです");
        return;
    }
    if (IsSymbolNamed(pHead->GetChildAt(1), L"in"))
    {
        // for-in walks members at run time: it stays interpreted.
        Decline();
        return;
    }
    VNCodeStream body;
    stream.TakeBody(body);

    VNCodeStream head(pHead);
    VNCodeStream initialiser, condition, update;
    ReadUpToSemicolon(head, initialiser);
    ReadUpToSemicolon(head, condition);
    update.SetRange(head, head.GetCursor(), -1);

    Synchronise();
    OpenScope(false);
    if (!IsEmpty(initialiser))
    {
        // A declaration or an expression; statements of other kinds are no
        // initialiser.
        VNCode *pFirst = initialiser.Peek();
        int32_t nKeyword =
            pFirst->GetKind() == VNCode::kindControl ? static_cast<VNCodeControl *>(pFirst)->GetKeyword() : keyVar;
        if (nKeyword < keyVar || nKeyword > keyDouble)
            Decline();
        else
            CompileBlock(initialiser);
        MarkStatement(nPosition);
    }
    if (!m_bFailed)
        CompileLoop(IsEmpty(condition) ? nullptr : &condition, &update, body, true, nPosition);
    CloseScope();
}

// switch ( e ) { ... }: the block's code first, with a label at each case
// and default, then the dispatch, which evaluates e once and compares it
// with each case value in source order until one equals it.
void VNCompiler::CompileSwitch(VNCodeStream &stream)
{
    int32_t nPosition = m_nSourceLine;
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ReportError(L"switch 文評価式がありません");
        return;
    }
    VNParenthesis *pBlock = stream.TakeParenthesis(VNParenthesis::bracketCurly);
    if (pBlock == nullptr)
    {
        ReportError(L"switch 文ブロックがありません");
        return;
    }

    Synchronise();
    uint32_t nToDispatch = m_pMaker->EmitJump(0);
    Scope *pScope = OpenScope(true);
    pScope->bSwitch = true;
    struct Label
    {
        VNCodeStream value;
        uint32_t nPosition;
        int32_t nSource;
    };
    KSystem::KArray<Label *> labels;
    bool bDefault = false;
    uint32_t nDefault = 0;
    VNCodeStream block(pBlock);
    while (!m_bFailed && !block.AtEnd())
    {
        uint32_t nBefore = block.GetCursor();
        VNCodeControl *pLabel = block.TakeKeyword(keyCase);
        if (pLabel == nullptr)
            pLabel = block.TakeKeyword(keyDefault);
        if (pLabel == nullptr)
        {
            CompileStatement(block);
            if (block.GetCursor() == nBefore && !m_bFailed)
                Decline();
            continue;
        }
        bool bCase = pLabel->GetKeyword() == keyCase;
        MarkStatement(pLabel->GetPosition());
        // A label jumped to from the dispatch passes the declarations
        // before it.
        if (pScope->variables.GetLength() > 0)
        {
            ReportError(bCase ? L"case 文で初期化されない変数があります" : L"default 文で初期化されない変数があります");
            break;
        }
        Synchronise();
        if (!bCase)
        {
            block.TakeOperator(kOperatorColon);
            bDefault = true;
            nDefault = m_pMaker->GetPosition();
            continue;
        }
        uint32_t nFrom = block.GetCursor();
        if (block.FindColon() == nullptr)
        {
            // A case without its colon: the interpreter reports it when
            // it reaches the label.
            Decline();
            break;
        }
        Label *pEntry = new Label();
        pEntry->value.SetRange(block, nFrom, (int32_t)block.GetCursor() - 1);
        pEntry->nPosition = m_pMaker->GetPosition();
        pEntry->nSource = pLabel->GetPosition();
        labels.Add(pEntry);
    }
    KSystem::KArray<uint32_t> breakJumps = pScope->breakJumps;
    CloseScope();
    Synchronise();
    uint32_t nToEnd = m_pMaker->EmitJump(0);

    // The dispatch: e once into a register of its own that every
    // comparison reads; an object value owns a reference to itself, given
    // back on the way to the matching label and after the last comparison.
    m_pMaker->PatchForwardJump(nToDispatch, m_pMaker->GetPosition());
    MarkStatement(nPosition);
    Operand value(this);
    VNCodeStream expression(pHead);
    if (!m_bFailed && CompileExpression(value, expression, 0))
    {
        if (IsNumberOperand(value))
            LoadNumber(value);
        else if (BoxOperand(value))
            TakeOwnership(value);
        ClearPendingObject();
        if (!value.bInRegister && !m_bFailed)
            Decline();
    }
    for (uint32_t i = 0; i < labels.GetLength() && !m_bFailed; ++i)
    {
        Operand copy(this);
        copy.nType = value.nType;
        copy.pClass = value.pClass;
        copy.nRegister = NewTemporary();
        if (copy.nRegister < 0)
            break;
        copy.bInRegister = true;
        m_pMaker->EmitMove(copy.nRegister, value.nRegister);
        Operand match(this);
        MarkStatement(labels[i]->nSource);
        if (CompileExpression(match, labels[i]->value, 0) && ApplyBinary(copy, match, kOperatorEqual) &&
            ToBoolean(copy))
        {
            ClearPendingObject();
            WriteBack(false);
            if (value.nOwnedRegister < 0)
            {
                m_pMaker->EmitJumpIfSet(copy.nRegister, labels[i]->nPosition);
            }
            else
            {
                uint32_t nNext = m_pMaker->EmitForwardJumpIfClear(copy.nRegister);
                // The label's code expects nothing of the registers.
                m_pMaker->EmitPush(value.nOwnedRegister);
                EmitNative(L"release_ref", 8);
                m_pMaker->EmitJump(labels[i]->nPosition);
                m_pMaker->PatchForwardJump(nNext, m_pMaker->GetPosition());
            }
        }
        ReleaseOperand(match);
        ReleaseOperand(copy);
    }
    ReleaseOperand(value);
    Synchronise();
    if (bDefault)
        m_pMaker->EmitJump(nDefault);
    m_pMaker->PatchForwardJump(nToEnd, m_pMaker->GetPosition());
    PatchJumps(breakJumps, m_pMaker->GetPosition());
    for (uint32_t i = 0; i < labels.GetLength(); ++i)
        delete labels[i];
}

// break and continue: the scopes up to the innermost loop scope are left in
// code (their variables released, their records unlinked) and the jump
// waits in the loop scope's list for its target.  The scopes stay open for
// the code that follows.
void VNCompiler::CompileJump(VNCodeStream &stream, bool bContinue)
{
    uint32_t nLoop = m_arrayScopes.GetLength();
    while (nLoop > 0 && !m_arrayScopes[nLoop - 1]->bLoop)
        --nLoop;
    if (nLoop == 0)
    {
        ReportError(bContinue ? L"continue 文に対応する反復文がありません" : L"break 文に対応する反復文がありません");
        return;
    }
    Scope *pLoop = m_arrayScopes[nLoop - 1];
    if (bContinue && pLoop->bSwitch)
    {
        ReportError(L"switch 文ブロックで continue 文は無効です");
        return;
    }
    Synchronise();
    for (uint32_t s = m_arrayScopes.GetLength(); s-- > nLoop - 1;)
        ReleaseScope(m_arrayScopes[s]);
    uint32_t nJump = m_pMaker->EmitJump(0);
    if (bContinue)
        pLoop->continueJumps.Add(nJump);
    else
        pLoop->breakJumps.Add(nJump);
    stream.TakeOperator(VNCode::operatorSemicolon);
}

} // namespace Velnor
