// Velnor::VNCompiler: turns the body of one script function into Kovara2
// code through the module maker.
//
// While it emits one function the compiler keeps a model of the machine:
// where every local variable lives in the stack frame, which variable is
// cached in which of the registers r1 to r7, which temporaries (r16 and up)
// hold intermediate values, and which values own a reference that must be
// released on every way out of the function.
//
// Registers: acc (r0) results of natives and scratch; r1 to r7 the cache of
// local variables; sp, bp, tp (8, 9, 10); yp (14) the head of the frame's
// chain of unwind records; zp (15) always zero; r16 to r127 temporaries;
// 240 and up the machine's constants (#zero, #one, #fill, ...).
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "velnor/vn_object.h"

#include <initializer_list>

namespace NXSKovara2 {
class ExecutableModuleMaker;
}
namespace KSystem {
class KParserErrorInterface;
}

namespace Velnor {

class VNParenthesis;
class VNContext;
class VNClass;
class VNCodeStream;
class VNCompiledModule;
class VNFunctionPrototype;
class VNFunctionObject;
class VNParenthesis;

class NSL_EXPORT VNCompiler : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNCompiler)

public:
    // Register numbers of the machine, and the model's limits and flags.
    enum : int
    {
        regAcc = 0,
        regCacheFirst = 1,
        regCacheLast = 7,
        regSp = 8,
        regBp = 9,
        regTp = 10,
        regYp = 14,
        regZp = 15,
        regTemporaryFirst = 16,
        regZero = 240,
        regOne = 241,
        regFill = 242,
        regFF = 245,
        regReal1 = 249,
        regPi = 250,
        // Operator codes of the vocabulary.
        operatorShiftRight = 9,
        operatorShiftLeft = 10,
        operatorShiftRightArithmetic = 11,
        cacheSize = 7,
        temporaryLimit = 112,
        argumentLimit = 128,
        // Options: 2 asks for unchecked structure access.
        optionUncheckedStructures = 2,
        // Declaration flags.
        flagProtected = 1,
        flagPrivate = 2,
        flagStatic = 0x100,
        flagAbstract = 0x200,
        flagConst = 0x400,
    };
    // Value type codes of variables and operands.
    enum TypeCode : int
    {
        typeObject = -1,
        typeInt8 = 0,
        typeUint8 = 1,
        typeInt16 = 2,
        typeUint16 = 3,
        typeInt32 = 4,
        typeUint32 = 5,
        typeInt64 = 6,
        typeFloat = 7,
        typeDouble = 8,
    };

    struct LocalVariable
    {
        KSystem::KString strName;
        // Frame offsets relative to bp (negative).
        int32_t nValueOffset;
        int32_t nOwnedOffset;
        int32_t nSize;
        // Pointer and object variables have an unwind record.
        bool bRecord;
        bool bPointer;
        int nType;
        VNClass *pClass;
        uint32_t nFlags;
        // A pointer parameter the body never assigns: it only steps by ++
        // and --, so its window moves in place from the caller's, never
        // made anew (see BoxOperand).
        bool bStepsOnly;
        // A pointer variable that never steps: every value it holds is a
        // new pointer, as a parameter's binding, an assignment or + makes.
        bool bMadeAnew;
    };

    struct Scope
    {
        // Sorted by name.
        KSystem::KArray<LocalVariable *> variables;
        int32_t nBase;
        int32_t nUsed;
        bool bLoop;
        KSystem::KArray<uint32_t> breakJumps;
        KSystem::KArray<uint32_t> continueJumps;
        // The loop scope of a switch block: the target of break only.
        bool bSwitch = false;
    };

    struct CachedRegister
    {
        LocalVariable *pVariable;
        uint32_t nAge;
        int nLocks;
        bool bDirty;
    };

    // The compile-time description of an expression's value.  Every operand
    // is on the compiler's list of live operands while it exists.
    class NSL_EXPORT Operand
    {
    public:
        explicit Operand(VNCompiler *pCompiler);
        ~Operand();
        Operand(const Operand &) = delete;
        Operand &operator=(const Operand &) = delete;

        int nType = typeObject;
        bool bPointer = false;
        VNClass *pClass = nullptr;
        uint32_t nFlags = 0;
        bool bLvalue = false;
        bool bVariable = false;
        bool bVirtualCall = false;
        bool bInRegister = false;
        bool bCache = false;
        int nRegister = -1;
        // -1 when the operand owns no reference.
        int nOwnedRegister = -1;
        bool bOwnedPointer = false;
        int32_t nDisplacement = 0;
        LocalVariable *pVariable = nullptr;
        VNObject *pConstant = nullptr;
        // A call argument read unmoved from this pointer variable (boxed as
        // the variable is).
        LocalVariable *pReadFrom = nullptr;
        // A pointer made by + (1) or - (-1) from another and not stored
        // since: its box raises the interpreter's error of the operator
        // when the move left the other's window.  2: made by a move of 0,
        // which is never refused (a new pointer at the same place).
        int nMoved = 0;

    private:
        VNCompiler *m_pCompiler;
    };

    VNCompiler(VNContext *pContext, NXSKovara2::ExecutableModuleMaker *pMaker);
    virtual ~VNCompiler();

    // Emits the code of one overload at the maker's position.  true when the
    // whole body compiled without an error or an unsupported construct; the
    // first error of the function is handed to the logger (may be null: it
    // then stays pending in the context).
    bool CompileFunction(VNClass *pClass, VNFunctionPrototype *pFunction, KSystem::KParserErrorInterface *pErrors);
    // One statement at the cursor.
    void CompileStatement(VNCodeStream &stream);

    uint32_t GetOptions() const { return m_nOptions; }
    void SetOptions(uint32_t nOptions) { m_nOptions = nOptions; }
    bool HasFailed() const { return m_bFailed; }
    int32_t GetFrameSize() const { return m_nFrameSize; }

    // Reports a compile error through the context (the first message of a
    // function stays) and sets the failure flag.
    void ReportError(const wchar_t *pwszMessage);
    // An unsupported construct: the failure flag without a message.
    void Decline() { m_bFailed = true; }

    // The type code of a class, and whether it is a typed-pointer class.
    int GetTypeCode(VNClass *pClass, bool *pbPointer) const;
    // The memory code of a type code for loads and stores.
    // The memory code of a type code for elements and fields in memory
    // (a float there is single precision).
    static uint8_t GetMemoryCode(int nType);
    // The memory code of a local variable's frame slot: a float variable
    // keeps a double, as the interpreter does.
    static uint8_t GetVariableMemoryCode(int nType);
    // The memory code of a variable's value slot: pointer and object
    // variables hold 64-bit values whatever their element type.
    static uint8_t GetSlotMemoryCode(const LocalVariable *pVariable)
    {
        return pVariable->bRecord ? 0 : GetVariableMemoryCode(pVariable->nType);
    }

    // Temporaries ---------------------------------------------------------
    // Register 16 to 127, or -1 with "数式が複雑すぎます".
    int NewTemporary();
    void ReleaseTemporary(int r);
    // The first of n registers above the top (not marked in use).
    int ReserveArguments(int n);
    void SaveTemporaries();
    void RestoreTemporaries();
    // Forgets every temporary (between statements).
    void ForgetTemporaries();
    int GetTemporaryCount() const { return m_nTemporaries; }
    // Whether the temporary r is taken now.
    bool IsTemporaryInUse(int r) const;

    // Register cache ------------------------------------------------------
    int CacheRead(LocalVariable *pVariable);
    void LoadVariableInto(LocalVariable *pVariable, int r);
    // The value of register s becomes the variable's; a number value must
    // already be narrowed to the variable's width (NarrowRegister).
    void CacheWrite(LocalVariable *pVariable, int s);
    void WriteBack(bool bKeepDirty);
    void ResetCache();
    void ReloadCache();
    void LockRegister(int r);
    void UnlockRegister(int r);
    const CachedRegister &GetCacheEntry(int r) const { return m_aCache[r - regCacheFirst]; }
    // Narrows the 64-bit integer in r to the width of an integer type code
    // (sign extension for the signed codes, a mask for the unsigned ones);
    // nothing for 64-bit, floating and object codes.
    void NarrowRegister(int r, int nType);

    // Number operations ---------------------------------------------------
    // Loads a number constant into r with the shortest form; false (with
    // "不正な整数即値です" or "不正な数値即値です") when it reads as none.
    bool LoadNumberConstant(Operand &operand, int r);
    // d := d / s or d % s (signed), after a zero test that raises
    // "零除算エラー" and returns through the exception path (left out when
    // the divisor is known not to be zero).
    void EmitIntegerDivision(int d, int s, bool bRemainder, bool bNonZeroDivisor = false);
    // An integer constant that is not 0 and that LoadNumber would load as
    // its own value (not a truth value, not a pointer).
    bool IsNonZeroIntegerConstant(const Operand &operand) const;
    // d := d shifted by the count in s (a private register, changed): the
    // low 8 bits count, and 64 to 255 give 0 or the sign fill.
    bool EmitRegisterShift(int d, int s, int nOperator);
    void EmitImmediateShift(int d, int64_t nCount, int nOperator);
    // The number in r (changed) narrowed to the variable's width and
    // written to it through the cache.
    void WriteNumberToVariable(LocalVariable *pVariable, int r);

    // Variables and scopes ------------------------------------------------
    void PushScope();
    void PopScope();
    Scope *GetInnermostScope() const;
    LocalVariable *DefineVariable(const wchar_t *pwszName, VNClass *pClass);
    // Whether the body names pwszName just before an assignment operator
    // (bAssigned), or next to ++ or -- (bStepped), anywhere: a declaration,
    // a member or another variable of that name counts too, so the answers
    // err towards "moved".  Brackets are walked with a list of their own,
    // not by recursion.
    static void FindMovesOf(VNParenthesis *pBody, const wchar_t *pwszName, bool &bAssigned, bool &bStepped);
    // The innermost variable of the name, or null.
    LocalVariable *FindVariable(const wchar_t *pwszName) const;
    void InitialiseVariable(LocalVariable *pVariable);
    void BindParameter(LocalVariable *pVariable, int r);
    void ReleaseVariable(LocalVariable *pVariable);
    void ReleaseScope(Scope *pScope);
    // Frees the scope stack (no code).
    void ClearScopes();

    // Operands ------------------------------------------------------------
    // Variables and memory into a register (constants are loaded by the
    // expression compiler).
    void LoadOperand(Operand &operand, bool bOwnRegister);
    void ReleaseOperand(Operand &operand);

    // Every way out of the function: releases what the function owns and
    // returns with the result register's value in acc.
    void EmitEpilogue(int nResult);

    // Emits the exception check after a native that can fail: when an
    // exception is pending in the context the function returns null through
    // the epilogue, after recording the current statement as the
    // exception's place unless the native ran a script function (which
    // recorded its own).
    void EmitExceptionCheck(bool bAfterScriptCall = false);
    // After an access through a pointer or a native call (which a C++
    // exception of the native stops just past), emitted from nStart on: the
    // temporaries that own references there are marked for the unwind of
    // its fault, which releases them as the epilogue does.
    void MarkFaultOwners(uint32_t nStart);
    // The same for a native called with one level of temporaries saved and
    // nArgumentBytes pushed since: the owners are the saved registers' stack
    // slots, which hold every temporary of the enclosing expression.
    void MarkSavedOwners(uint32_t nStart, int32_t nArgumentBytes);
    // Emits a native call "__nvn_" + name, followed by adjust-sp of the
    // argument bytes when there are any.
    void EmitNative(const wchar_t *pwszOperation, int32_t nArgumentBytes = 0);
    // EmitNative for a native that can run script or host code (a call, an
    // object operator, a clone or a cast), called just after
    // SaveTemporaries with its nArgumentBytes of arguments pushed: a stop
    // of the run at it gives back what the saved temporaries own.  Not for
    // a native that itself releases one of them.
    void EmitNativeAboveSaved(const wchar_t *pwszOperation, int32_t nArgumentBytes);

    // Natives, boxing and ownership ---------------------------------------
    // Operand conventions: an object operand has type code -1 and no
    // pointer flag; a pointer operand has the pointer flag (its type code is
    // the element's, -1 for structures) and its register holds the machine
    // address, nDisplacement not yet applied; a memory lvalue is bLvalue
    // without bVariable, in a register that holds the pointer, with the
    // element's type code and nDisplacement added at the access.
    //
    // Pushes the registers as native arguments, first argument first (at
    // the stack top): push-n when they are consecutive and ascending, else
    // one push each from the last.
    void PushArguments(std::initializer_list<int> registers);
    // The operand as a script object in a private register that owns its
    // reference: numbers through __nvn_new_integer / __nvn_new_real_number,
    // pointers (displacement applied) through __nvn_new_pointer with their
    // static class and how the pointer was had (a parameter that only
    // steps, a variable that only holds new pointers, the result of + or -);
    // the old register and an owned pointer reference are released.  An
    // object stays as it is (loaded).  false when it failed.
    bool BoxOperand(Operand &operand);
    // An element of typed memory (or a number field of a structure) as the
    // interpreter returns it from an untyped function: the reference number
    // that aliases it (__nvn_new_pointer of the element's kind at its
    // address, or one element before it within its memory, then that
    // pointer's element 0 or 1, so that the access raises the interpreter's
    // text for an element past the end), owned by the operand.
    bool BoxElementReference(Operand &operand);
    // An object operand whose static class is a primitive, Integer, Number
    // or typed-pointer class becomes that number or pointer (realised at
    // run time, with the exception check); any other operand is left.
    bool UnboxOperand(Operand &operand);
    // After a native that made the operand's new value: acc moves into the
    // operand's private register, or into a new temporary when the old
    // register is a cache register or owns a reference (which is then
    // released).  The operand is a plain value owning nothing.
    bool TakeNativeValue(Operand &operand);
    // The operand owns a reference to its value: an object is added a
    // reference in its own (private) register, a pointer gets a pointer
    // reference whose copy sits in a new temporary.  Numbers own nothing.
    bool TakeOwnership(Operand &operand);
    // Releases the operand's owned reference now (the operand keeps its
    // value register).
    void ReleaseOwnedReference(Operand &operand);
    // The current statement as the context's place, before a call of a
    // script function (the cache is written back and reset).
    void EmitCurrentPosition();
    // After making a typed pointer of the element size from another
    // pointer: a misaligned address raises "アライメントエラー" and returns.
    void EmitAlignmentCheck(int nPointer, int32_t nElementSize);

    // Object and pointer variables ----------------------------------------
    // Stores a boxed object (in a private register) into an object
    // variable: the value takes a reference, then the variable's old one is
    // released, the value written through the cache and into the owned
    // slot.
    void StoreObjectVariable(LocalVariable *pVariable, Operand &value);
    // Stores a pointer operand (displacement applied here) into a pointer
    // variable, moving the value's owned pointer reference into the
    // variable or taking one unless the variable already owns the mapper.
    void StorePointerVariable(LocalVariable *pVariable, Operand &value);
    // Whether a value of the class can stand where the target class is
    // asked for without a conversion (same class or derived from it).
    static bool ClassConverts(VNClass *pValueClass, VNClass *pTarget);
    // Statements until the cursor is exhausted or the function failed.
    void CompileBlock(VNCodeStream &stream);
    // A { } group's content as a block, otherwise one statement.
    void CompileBody(VNCodeStream &stream);
    // Emits the release of the innermost scope's variables (unlinking their
    // records) and closes it.
    void CloseScope();
    // A statement introduced by a keyword (the keyword read).
    void CompileKeywordStatement(VNCodeStream &stream, int32_t nKeyword);
    // The class of a declaration keyword with its [ ] suffixes (var: the
    // context's var class; void: null).
    VNClass *KeywordType(VNCodeStream &stream, int32_t nKeyword);
    // A returned value cast to the function's declared class (the
    // implicit cast); a var function converts nothing.
    bool ConvertForReturn(Operand &value);
    // A real returned from a function of an integer class: boxed as it is,
    // with the cast's exception raised.
    bool RaiseReturnCast(Operand &value, VNClass *pReturnClass);
    // An integer returned from a function of an integer class that may lie
    // outside the class's range: checked at run time, an integer the class
    // refuses boxed as it is with the cast's exception raised.
    bool ReturnCheckedInteger(Operand &value, VNClass *pReturnClass);
    // The cast native's call for a boxed value the return class refuses:
    // it raises the cast's exception and the value stays the result.
    void EmitRefusedCast(const Operand &value, VNClass *pReturnClass);
    // The type at a statement start, or null (the cursor left) when the
    // tokens start no type; a name of a local variable starts none.
    VNClass *ParseStatementType(VNCodeStream &stream);

    NXSKovara2::ExecutableModuleMaker *GetMaker() const { return m_pMaker; }

    // Driver: what the code embeds (vn_compile_classes.cpp) -----------------
    // The record of the module being made (not owned; null for a module
    // without one, whose embedded objects must outlive it by other means).
    void SetModuleRecord(VNCompiledModule *pRecord) { m_pRecord = pRecord; }
    VNCompiledModule *GetModuleRecord() const { return m_pRecord; }
    // The immediate to emit for the host address of a class or function
    // object (or any other object the code names): the module's record holds
    // a counted reference to it for as long as the module exists.  Without
    // room for the reference the function is declined (the failure flag)
    // and the address is still given.
    uint64_t EmbedObject(VNObject *pObject);
    // The immediate for a member-name or function-name text: the address of
    // the record's copy of it.
    uint64_t EmbedName(const wchar_t *pwszName);
    // The immediate for a prototype's address: the prototype is marked, so
    // that replacing it retires it instead of deleting it, and its function
    // object and owner class are held.
    uint64_t EmbedPrototype(VNFunctionPrototype *pPrototype);

    // Resets the per-function state (scopes, frame, failure, cache,
    // temporaries).
    void ResetFunctionState();

protected:
    // Saves bp and tp, opens the frame (its size patched at the end), binds
    // this and the parameters, and checks for a failed conversion.
    void EmitPrologue(VNClass *pClass, VNFunctionPrototype *pFunction);
    void CompileReturn(VNCodeStream &stream);
    void CompileDeclaration(VNCodeStream &stream, uint32_t nFlags, VNClass *pClass);
    // Modifier keywords from the one read, then the declaration they apply
    // to.
    void CompileModifiers(VNCodeStream &stream, int32_t nKeyword);
    // The class of a primitive type keyword; null for void.
    VNClass *ClassOfKeyword(int32_t nKeyword) const;

    // Expressions: the longest expression whose operators bind tighter
    // than the precedence (0 a whole expression, 1 up to ',', 15 one unary
    // operand).  false when it failed or was declined.
    bool CompileExpression(Operand &operand, VNCodeStream &stream, int nMinPrecedence);
    bool CompilePrimary(Operand &operand, VNCodeStream &stream);
    bool ApplyNumberUnary(Operand &operand, int32_t nOperator);
    // Numbers only; assignments into local number variables.
    bool ApplyNumberBinary(Operand &left, Operand &right, int32_t nOperator);
    // Integer % real: the floating remainder, computed by the Integer's %
    // native on the boxed operands; the result is a double in a register.
    bool EmitRealRemainder(Operand &left, Operand &right);
    // Both in registers; the result in the left's register.
    // bNonZeroDivisor: the right was a non-zero integer constant; nElements:
    // bit 0 the left, bit 1 the right was an element of typed memory.
    bool EmitNumberOperation(Operand &left, Operand &right, int32_t nOperator, bool bNonZeroDivisor = false,
                             uint32_t nElements = 0);
    // ++ and -- on a local number variable; the result is the new value, or
    // for the postfix forms a copy of the old one.
    bool ApplyIncrement(Operand &operand, int32_t nOperator, bool bPostfix);
    static bool IsNumberOperand(const Operand &operand);
    // A number as a truth value (all bits set or 0) of class boolean.
    bool ToBoolean(Operand &operand);
    // Writes the cache back and empties it (before jumps and at targets).
    void Synchronise();
    // && and || after the left operand: the right is not evaluated when
    // the left decides.
    bool CompileShortCircuit(Operand &left, VNCodeStream &stream, int32_t nOperator);
    // c ? a : b after the ?, with c compiled into the operand.
    bool CompileConditional(Operand &condition, VNCodeStream &stream);
    void SetNumberType(Operand &operand, int nType);
    // A number operand (constant, variable or memory) into a private
    // register.
    bool LoadNumber(Operand &operand);
    void ConvertToReal(Operand &operand);
    // After the conversion of a Float32 element to an integer in r: as the
    // element reads itself, a value outside the 32-bit integers gives the
    // processor's indefinite 32-bit integer, -2^31.
    void EmitSingleElementInteger(int r);
    void ConvertToInteger(Operand &operand);
    // Operators, assignment and conversions --------------------------------
    // Prefix operators of every family (numbers, typed pointers, objects).
    bool ApplyUnary(Operand &operand, int32_t nOperator);
    // x++ and x--: the operand becomes a copy of x's old value (an object
    // copy is a clone that the result owns), then x is changed.
    bool ApplyPostfix(Operand &operand, int32_t nOperator);
    // Binary operators and assignments of every family; the result in left.
    bool ApplyBinary(Operand &left, Operand &right, int32_t nOperator);
    // The initial value of a declaration and = into a pointer variable: the
    // value is converted to the target's class and written to it.
    bool Assign(Operand &target, Operand &value);
    // A conversion to the class, explicit for a cast (T) x, implicit for
    // return values and structure arguments.
    bool Cast(Operand &operand, VNClass *pClass, bool bExplicit);
    // The checked conversion of an object at run time (__nvn_cast_object);
    // no class only boxes.  With bKeepRefused a value the class refuses
    // stays the operand's value, with the cast's exception left pending and
    // no exception check (a returned value).
    bool DynamicCastOperand(Operand &operand, VNClass *pClass, bool bExplicit, bool bKeepRefused = false);
    // The element size of a typed-pointer or structure class (0 for others).
    static uint32_t GetElementSize(VNClass *pClass);
    // Whether an operand is an object whose static class a number or a
    // typed pointer unboxes to.
    bool IsUnboxable(const Operand &operand) const;
    // The result of a native in acc: kept on the stack while the operands
    // are released, then popped into a fresh register of the result (an
    // untyped object owning it when asked).
    bool TakeNativeResult(Operand &result, Operand *pOther, bool bOwned);
    // The operand's value in a register of its own (not the cache, not its
    // owned register).
    bool MakePrivate(Operand &operand);
    // Messages with the operator's text or class names in them.
    void ReportOperatorError(const wchar_t *pwszPrefix, int32_t nOperator, const wchar_t *pwszText);
    void ReportClassError(VNClass *pFrom, const wchar_t *pwszMiddle, VNClass *pTo, const wchar_t *pwszText);
    // The value stored in an object variable: converted at run time to the
    // variable's class unless it is of it already; a value of an unrelated
    // class is left to the interpreter.
    bool StoreInObjectVariable(LocalVariable *pVariable, Operand &value);
    bool ApplyPointerUnary(Operand &operand, int32_t nOperator);
    bool ApplyObjectUnary(Operand &operand, int32_t nOperator);
    // ++ and -- of a local object variable: the variable gets a stepped copy.
    bool StepObjectVariable(Operand &operand, LocalVariable *pVariable, int32_t nOperator);
    bool ApplyPointerBinary(Operand &left, Operand &right, int32_t nOperator);
    bool ApplyObjectBinary(Operand &left, Operand &right, int32_t nOperator);
    bool AssignObjectVariable(Operand &left, Operand &right, int32_t nOperator);
    bool AssignPointer(Operand &target, Operand &value);
    // A structure pointer moved to a base or derived part; null stays null.
    bool MoveStructurePointer(Operand &operand, int32_t nDistance);
    bool ApplyInstanceOf(Operand &left, Operand &right);
    // After an object operator's native: a null result without an
    // exception raises what the interpreter raises in that case (the
    // operator's text and " 演算子は評価されませんでした", or the unary
    // form for prefix and postfix operators).
    void EmitNullResultCheck(int32_t nOperator, bool bUnary);
    // r := r * size (a shift for powers of two, nothing for 1).
    void EmitScale(int r, uint32_t nSize);
    // r := r + value (acc holds a value beyond 32 bits).
    void EmitAddConstant(int r, int64_t nValue);
    // One side of ?: in a private register, owning its reference.
    bool PrepareBranchValue(Operand &operand);
    // The number conversions of a cast (Boolean, Integer kinds, Number).
    bool CastToBoolean(Operand &operand);
    bool CastToInteger(Operand &operand, int32_t nKind);
    // ++ and -- on a memory lvalue of a number type; the result is the new
    // value, or for the postfix forms the old one.
    bool IncrementMemory(Operand &operand, bool bIncrement, bool bPostfix);
    // After every statement: the pending object released, the temporaries
    // forgotten, a compile error handed to the logger.
    void FinishStatement();

    // Names, member access, elements and constants -------------------------
    // The value a name stands for: a local variable, a member of this, a
    // class, a member of the global namespace, null/true/false/undefined.
    // The cursor is read only for the type arguments of a class name.
    bool ResolveName(Operand &operand, VNCodeStream &stream, const wchar_t *pwszName);
    // A bracket after an operand: a call, T[] or an element.
    bool CompileBracketSuffix(Operand &operand, VNCodeStream &stream);
    // The access check of a member reached through the class: false with
    // " は保護されたメンバです" when it is protected or private to another.
    bool CheckAccess(uint32_t nAttributes, VNClass *pThrough, const wchar_t *pwszName);
    // After "." or "::": the member of the operand named by the next node.
    bool CompileMemberAccess(Operand &operand, VNCodeStream &stream, int32_t nOperator);
    // operand[index]: typed memory in registers, anything else through
    // __nvn_get_element_as.  The index is released.  The cursor (may be
    // null) is only looked at: a structure element followed by ".name" of
    // a number field is addressed in place, without a bound pointer.
    bool CompileElementAccess(Operand &operand, Operand &index, VNCodeStream *pFollowing = nullptr);
    // A field of the structure the pointer operand addresses.
    bool CompileStructureField(Operand &operand, const wchar_t *pwszName, VNClass *pStructure);
    // super.name; super( ... ) is not compiled here.
    bool CompileSuper(Operand &operand, VNCodeStream &stream);
    // A constant operand into a register: numbers by their shortest form,
    // classes and functions by address (a function with a reference the
    // operand owns), strings through the constant image and __nvn_new_String.
    bool LoadConstant(Operand &operand);
    // Makes the operand the constant; a counted value is kept alive by the
    // compiler until the next function.
    void SetConstant(Operand &operand, VNObject *pValue, bool bCounted);
    static bool IsConstant(const Operand &operand) { return operand.pConstant != nullptr && !operand.bInRegister; }
    // Constant folding of a prefix or binary operator on constants; false
    // when it was not folded (*pbFailed tells an error raised there).
    bool FoldUnary(Operand &operand, int32_t nOperator, bool *pbFailed);
    bool FoldBinary(Operand &left, Operand &right, int32_t nOperator, bool *pbFailed);
    // The empty description: an object, no register, no constant.
    void ClearOperand(Operand &operand);
    // An lvalue operand on the local variable.
    void SetVariableOperand(Operand &operand, LocalVariable *pVariable);
    // The checked structure pointer at the operand's address + offset for
    // size bytes (__nvn_bound_pointer), owned by the operand.
    bool BindPointer(Operand &operand, int32_t nOffset, int32_t nSize);
    // The operand's address (register + displacement) into a temporary,
    // made null when its low word, the offset, is negative as a 32-bit
    // number: what the bind of an element refuses.
    bool GuardElementOffset(Operand &operand);
    // The temporary t, holding the operand's whole address, becomes its
    // pointer register; the register it had is given up (not an owned one).
    void ReplacePointerRegister(Operand &operand, int t);
    // The pointer in register p was moved from an address whose value less
    // 2^31 the temporary m holds (m is given up): p becomes null unless it
    // stays within 2^31 bytes of the base of the handle the old address
    // was within 2^31 bytes of (a pointer stepped before its memory and
    // back keeps its own handle).  A pointer moved into another handle
    // would reach another pointer's memory, and one further than 2^31 from
    // its handle could be carried there by a displacement added at its
    // access; no memory is that long.
    void GuardPointerMove(int p, int m);
    // The same for an element's address, which is only used for its access,
    // in one instruction less: m holds the old address itself, and the new
    // one keeps its high word and the top bit of its low word, or goes null.
    // Within the old address's window it stays.
    void GuardIndexedPointer(int p, int m);
    // Whether nCount elements of nSize bytes, added to a displacement still
    // pending, move a pointer further than the longest memory reaches (no
    // pointer of a handle stays in it so); the product is formed only for a
    // count in range, where it cannot overflow.
    static bool MovesPastEveryMemory(int64_t nCount, int64_t nSize, int64_t nPending = 0);
    // The displacement of a pointer operand in a register of its own
    // (private) added to the register, guarded as above.
    bool FoldPointerDisplacement(Operand &operand);
    // A compile-time result (counted) becomes the operand's constant; false
    // when there is none or evaluating it raised (*pbFailed).
    bool TakeFolded(Operand &operand, VNObject *pResult, bool *pbFailed);
    // Moves the description (and its register and owned reference) from
    // source to target; the source is left empty.
    void MoveOperand(Operand &target, Operand &source);
    // The operand (moved) becomes the object of the next call.
    void SetPendingObject(Operand &operand);
    void ClearPendingObject();
    // A member (consumed) of a class or of the global namespace, the host:
    // a class or function is a constant, a const number (with bFold; a
    // class's strings too) a copy, anything else read at run time from the
    // host.  *pbConstant tells a constant.
    bool CompileHostMember(Operand &operand, VNObject *pMember, VNObject *pHost, const wchar_t *pwszName, bool bFold,
                           bool *pbConstant);
    // Reads the member at run time with __nvn_get_member_as from the object
    // in register nObject, else from the variable's value, else from the
    // host object.
    bool EmitMemberRead(Operand &result, int nObject, LocalVariable *pVariable, VNObject *pHost,
                        const wchar_t *pwszName, VNClass *pClass, uint32_t nFlags);
    // True (failure flag set) when compile-time evaluation raised.
    bool CheckRaised();
    void ReleaseConstants();
    // A class that gives its members a static type (not var, not none).
    bool IsStaticClass(VNClass *pClass) const;
    // The entry to take for a variable, or -1 when all are locked; a dirty
    // victim is stored back first.
    int ChooseCacheEntry(bool bStoreVictim);
    void ForgetVariable(LocalVariable *pVariable);
    // Links the record of a pointer or object variable into yp's chain: the
    // link and the kind.
    void LinkRecord(LocalVariable *pVariable);

    // Differential mends of the number path --------------------------------
    // A number operator's result on a boolean operand is a number of type
    // code 0, not a truth value.
    void DropTruthClass(Operand &operand);

    // Object creation and Math (vn_compiler_create.cpp, vn_compiler_math.cpp)
    class ArgumentList;
    // After new: the created array, pointer or object in the operand.
    bool CompileNew(Operand &operand, VNCodeStream &stream);
    // A call of one of Math's natives (the overload chosen, the arguments
    // compiled): with constant arguments the native's own result becomes
    // the callee's constant; otherwise the functions the machine computes
    // exactly as the native does run in registers on number arguments.
    // true when the call was replaced (the arguments are then released and
    // the callee holds the result); false leaves everything untouched for
    // the normal call.  this is the Math class and is not touched.
    bool InlineMath(Operand &callee, VNFunctionPrototype *pOverload, Operand *const *ppArguments, uint32_t nArguments);
    // The element limit of new T[n]: constants as the interpreter reads
    // them, numbers clamped at run time to 0 .. 0x7FFFFFFF (anything else
    // the unbounded limit); -1 when declined or failed, else the register.
    int CompileArrayLimit(VNParenthesis *pGroup);
    // new P(...) of a typed-pointer or structure class with at most one
    // argument.
    bool CompileNewPointer(Operand &operand, VNClass *pClass, ArgumentList &arguments);
    // Calls the constructing native (new_Object or new_Pointer) with the
    // class and the arguments (boxed and then released); the native's
    // result, owned, in the operand typed as the class.
    bool EmitConstruction(Operand &result, VNClass *pClass, ArgumentList &arguments, const wchar_t *pwszNative);
    // The integer in the operand as the int a constructor reads (the low
    // 32 bits sign-extended) in a private register; -1 when it failed.
    int LoadConstructorCount(Operand &count);

    // Control flow (vn_compiler_control.cpp) -------------------------------
    // if, while, do, for, switch, break and continue; false (nothing read)
    // for any other keyword.
    bool CompileControl(VNCodeStream &stream, int32_t nKeyword);
    // Opens a scope (a loop scope: the target of break and continue).
    Scope *OpenScope(bool bLoop);
    // The condition of the group as a truth value in a temporary, with the
    // cache synchronised after it; -1 when it failed.
    int CompileCondition(VNCodeStream &condition);
    void CompileIf(VNCodeStream &stream);
    void CompileWhile(VNCodeStream &stream);
    void CompileDo(VNCodeStream &stream);
    void CompileFor(VNCodeStream &stream);
    void CompileSwitch(VNCodeStream &stream);
    void CompileJump(VNCodeStream &stream, bool bContinue);
    // A loop from its parts: the test (none: endless) before the first
    // round when asked, the body in a loop scope, the update and the test
    // after every round.
    void CompileLoop(VNCodeStream *pCondition, VNCodeStream *pUpdate, VNCodeStream &body, bool bTestFirst,
                     int32_t nPosition);
    // Points every jump of the list at the target.
    void PatchJumps(const KSystem::KArray<uint32_t> &jumps, uint32_t nTarget);
    // The current statement's place becomes the source position, with a
    // position-table entry at the current code position (code compiled
    // after a body belongs to the statement around it again).
    void MarkStatement(int32_t nPosition);

    // Calls (vn_compiler_calls.cpp) ----------------------------------------
    // The operands of a call's arguments in source order, owned by the
    // list (each is on the compiler's list of live operands while it is).
    class NSL_EXPORT ArgumentList
    {
    public:
        explicit ArgumentList(VNCompiler *pCompiler) : m_pCompiler(pCompiler) {}
        ~ArgumentList();
        ArgumentList(const ArgumentList &) = delete;
        ArgumentList &operator=(const ArgumentList &) = delete;

        Operand &Add();
        uint32_t GetCount() const { return m_arrayOperands.GetLength(); }
        Operand &operator[](uint32_t nIndex) const { return *m_arrayOperands[nIndex]; }
        Operand *const *GetOperands() const { return m_arrayOperands.GetBuffer(); }
        // Releases every argument's registers and owned references.
        void ReleaseAll();

    private:
        VNCompiler *m_pCompiler;
        KSystem::KArray<Operand *> m_arrayOperands;
    };
    // callee( ... ): the ( ) group after an operand of a function class; the
    // callee operand then holds the result.
    bool CompileCall(Operand &callee, VNParenthesis *pGroup);
    // One operand per argument of the group, each compiled up to its ",".
    bool CompileArguments(ArgumentList &arguments, VNParenthesis *pGroup);
    // The first overload (declaration order) that the arguments' static
    // classes can call, with its index; null when none can.
    VNFunctionPrototype *ChooseOverload(VNFunctionObject *pFunction, const ArgumentList &arguments, uint32_t *pnIndex);
    // A call of a function known at compile time: virtual (by the name in
    // the run-time class of this) or direct to the chosen overload.  self
    // is the call's this (empty: null); the result goes into callee.
    bool CompileFunctionCall(Operand &callee, Operand &self, VNFunctionObject *pFunction, bool bVirtual,
                             ArgumentList &arguments, bool bCheckStructure);
    // A call of the function held in the callee's value.
    bool CompileValueCall(Operand &callee, Operand &self, ArgumentList &arguments);
    // super( ... ) in a constructor: the base class's constructor called
    // directly with this (a structure's this realised again afterwards).
    bool CompileSuperCall(Operand &operand, VNCodeStream &stream, VNClass *pClass, VNClass *pBase);
    // The call's this and arguments as objects, the cache written back,
    // the position recorded, the temporaries saved and the arguments, their
    // count and this pushed (top first: this, count, arguments); the count
    // word carries VNFunctionPrototype::callCheckArguments when asked.
    bool PushCall(Operand &self, ArgumentList &arguments, bool bCheckArguments = false);
    // After the call native: the temporaries back, the arguments, the other
    // operands and this released, the result (owned) in a fresh register of
    // the class.
    bool TakeCallResult(Operand &callee, Operand &self, ArgumentList &arguments, VNClass *pReturnClass);
    // Operands held in cache registers move to temporaries, which keep
    // their values when the cache is reset (before calls, jumps and
    // natives that can run script code).
    bool DetachCachedOperands();
    // Immediates of host objects a call embeds (prototype records and
    // function-name texts).
    void EmitPrototypeAddress(int r, VNFunctionPrototype *pPrototype);
    void EmitNameAddress(int r, const wchar_t *pwszName);

    friend class Operand;

    VNContext *m_pContext;
    NXSKovara2::ExecutableModuleMaker *m_pMaker;
    uint32_t m_nOptions;
    KSystem::KArray<Scope *> m_arrayScopes;
    LocalVariable *m_pThis;
    int32_t m_nFrameSize;
    bool m_bFailed;
    bool m_bReported;
    KSystem::KParserErrorInterface *m_pErrors;
    uint32_t m_nFrameSizePosition;
    KSystem::KArray<Operand *> m_arrayOperands;
    Operand *m_pPendingObject;
    CachedRegister m_aCache[cacheSize];
    uint32_t m_nAge;
    int m_nTemporaries;
    uint32_t m_aTemporaryMap[4];
    // The state saved by SaveTemporaries, innermost last.
    struct SavedTemporaries
    {
        int nCount;
        uint32_t aMap[4];
    };
    KSystem::KArray<SavedTemporaries> m_arraySaved;
    VNFunctionPrototype *m_pFunction;
    // The body node of the function (the position's source) and the source
    // position of the current statement.
    void *m_pSource;
    int32_t m_nSourceLine;
    // Names: compile-time values the constants of the function hold (one
    // count each).
    KSystem::KArray<VNObject *> m_arrayConstants;
    // Driver: the module record (see SetModuleRecord).
    VNCompiledModule *m_pRecord = nullptr;
};

} // namespace Velnor
