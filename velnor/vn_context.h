// Velnor::VNContext: the state of one script thread over a shared virtual
// machine: the scope frames, "this", the pending exception, the control
// state with the return value, and the per-kind caches from which every
// short-lived value is taken and to which released values go back.
//
// One context serves one thread at a time; its caches take no lock.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string_format.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_object.h"

namespace KSystem {
class KSynchronismInterface;
class KParserErrorInterface;
} // namespace KSystem
namespace NXSKovara2 {
class ThreadObject;
} // namespace NXSKovara2

namespace Velnor {

class VNVirtualMachine;
class VNNamespace;
class VNNumber;
class VNInteger;
class VNBoolean;
class VNReference;
class VNPointer;
class VNException;
class VNFunctionPrototype;
class VNString;
class VNArrayBuffer;
class VNStructuredPointerClass;
class VNCodeStream;
class VNParenthesis;
class VNCodeSymbol;
class VNCodeOperator;

class VNCode;
class VNScript;

class NSL_EXPORT VNContext : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNContext)

public:
    // Entries of the built-in class table, in the machine's order.
    enum ClassIndex : int
    {
        classClass = 0,
        classVar,
        classFunction,
        classBoolean,
        classInteger,
        classNumber,
        classString,
        classArray,
        classArrayBuffer,
        classException,
        classObject,
        classHashMap,
        classStructure,
        classPrimitiveBoolean,
        classByte,
        classShort,
        classChar,
        classInt,
        classLong,
        classFloat,
        classDouble,
        classUint8Pointer,
        classInt8Pointer,
        classUint16Pointer,
        classInt16Pointer,
        classUint32Pointer,
        classInt32Pointer,
        classInt64Pointer,
        classFloat32Pointer,
        classFloat64Pointer,
        classTableSize,
    };

    enum ControlState : int32_t
    {
        controlNormal = 0,
        controlAbort = 1,
        controlReturn = 2,
        controlBreak = 3,
        controlContinue = 4,
    };

    enum : uint32_t
    {
        modeNumbers = 1,
        modeAutoSemicolon = 2,
    };

    enum : int
    {
        cacheSize = 16,
        // Arguments a call in an expression passes without an array.
        fixedCallArguments = 31,
    };
    // Blocks of plain Numbers and of plain Integers each kept for reuse once
    // their live cache is full: the values of a large array (a million
    // numbers parsed into it) then come and go without the heap.
    enum : uint32_t
    {
        storageLimit = 1u << 20,
    };

    // A native's view over its arguments (neither copied nor counted, so the
    // array must outlive the list).  The At getters read by index and leave
    // the cursor; the Next getters read the argument at the cursor, which
    // then moves on by one even when the argument is missing.  A missing
    // (index at or past the count), null or unconvertible argument gives the
    // default; nothing raises.  As the supplier of the engine's formatter
    // each request consumes the argument at the cursor.
    class NSL_EXPORT KArgList : public KSystem::KStringFormatSupplier
    {
    public:
        KArgList(VNObject **ppValues, uint32_t nCount) : m_ppValues(ppValues), m_nCount(nCount), m_nCursor(0) {}
        ~KArgList() {}

        // The supplier: AsInteger (0 when none), AsNumber (0.0), the integer
        // as a unit, ToString ("(null)" when none).  At the end of the list
        // the integer and the real do not advance.
        int64_t GetInteger() override;
        double GetReal() override;
        wchar_t GetChar() override;
        const wchar_t *GetString(KSystem::KString &strScratch) override;

        uint32_t GetCount() const { return m_nCount; }
        uint32_t GetCursor() const { return m_nCursor; }
        void SetCursor(uint32_t nCursor) { m_nCursor = nCursor; }
        // The argument as passed (not dereferenced), or null past the count.
        VNObject *GetAt(uint32_t nIndex) const { return nIndex < m_nCount ? m_ppValues[nIndex] : nullptr; }

        // The low 32 bits of AsInteger.
        int32_t GetIntegerAt(uint32_t nIndex, int32_t nDefault) const;
        int32_t NextInteger(int32_t nDefault) { return GetIntegerAt(m_nCursor++, nDefault); }
        // The whole AsInteger value.
        int64_t GetInt64At(uint32_t nIndex, int64_t nDefault) const;
        int64_t NextInt64(int64_t nDefault) { return GetInt64At(m_nCursor++, nDefault); }
        // AsBoolean of a present argument.
        bool GetBooleanAt(uint32_t nIndex, bool bDefault) const;
        bool NextBoolean(bool bDefault) { return GetBooleanAt(m_nCursor++, bDefault); }
        double GetNumberAt(uint32_t nIndex, double rDefault) const;
        double NextNumber(double rDefault) { return GetNumberAt(m_nCursor++, rDefault); }
        // ToString of an argument that dereferences to a value, else a copy
        // of the default (null: the empty text); the output string.
        KSystem::KString &GetStringAt(KSystem::KString &strOutput, uint32_t nIndex, const wchar_t *pwszDefault) const;
        KSystem::KString &NextString(KSystem::KString &strOutput, const wchar_t *pwszDefault)
        {
            return GetStringAt(strOutput, m_nCursor++, pwszDefault);
        }
        // The dereferenced argument (no count), or null.
        VNObject *GetObjectAt(uint32_t nIndex) const;
        VNObject *NextObject() { return GetObjectAt(m_nCursor++); }
        // The engine object a native object argument holds (the object a
        // smart holder owns), or null.
        KSystem::KObject *GetNativeObjectAt(uint32_t nIndex) const;
        KSystem::KObject *NextNativeObject() { return GetNativeObjectAt(m_nCursor++); }
        // A typed-array or structured pointer argument: its byte length into
        // *pnBytes (when given) and its buffer data plus offset (null without
        // data); for any other argument 0 and null.
        void *GetTypedArrayAt(uint32_t nIndex, uint32_t *pnBytes) const;
        // The same address when the window holds at least the byte count
        // (unsigned comparison), else null.
        void *GetTypedPointerAt(uint32_t nIndex, uint32_t nMinimumBytes) const;
        void *NextTypedPointer(uint32_t nMinimumBytes) { return GetTypedPointerAt(m_nCursor++, nMinimumBytes); }

    private:
        VNObject **m_ppValues;
        uint32_t m_nCount;
        uint32_t m_nCursor;
    };

    // Drops an exception raised while it lives; one pending before it stays.
    // The readers for natives never raise through it.
    class NSL_EXPORT QuietScope
    {
    public:
        explicit QuietScope(VNContext *pContext) : m_pContext(pContext), m_bPending(pContext->HasException()) {}
        ~QuietScope()
        {
            if (!m_bPending && m_pContext->HasException())
                m_pContext->ClearException();
        }
        QuietScope(const QuietScope &) = delete;
        QuietScope &operator=(const QuietScope &) = delete;

    private:
        VNContext *m_pContext;
        bool m_bPending;
    };

    // Counts the machine and the owner (which may be null) and copies the
    // machine's built-in class table.
    VNContext(VNVirtualMachine *pMachine, VNObject *pOwner = nullptr);
    virtual ~VNContext();

    // Value makers (each returns a value with one count, or null) ---------
    virtual VNObject *NewBoolean(bool bValue);
    virtual VNObject *NewInteger(int64_t nValue, int32_t nKind);
    virtual VNObject *NewNumberFromInt32(int32_t nValue);
    virtual VNObject *NewNumber(double rValue);
    // A String holding a copy of the text (null: empty).
    virtual VNObject *NewString(const wchar_t *pwszText);
    // The element's count passes to the reference.
    virtual VNObject *NewReference(VNObject *pElement);
    // The target's count passes to the pointer; the class is its declared
    // class (not counted).
    virtual VNObject *NewPointer(VNObject *pTarget, VNClass *pClass);
    // What a place that keeps a value handed to it holds (counted): a
    // Number, Integer or Boolean that someone besides the caller holds (a
    // typed variable, an element, a member) is copied with its form, kind
    // and class, so that later in-place updates of that holder (=, ++, +=)
    // do not reach the place.  Anything else, and a number the caller holds
    // alone (the result of an operator or call), is kept as it is.
    VNObject *CopyIfShared(VNObject *pValue);
    // The same for an untyped place (a var variable, an untyped parameter,
    // an element store): the value of a variable handed on (a non-const
    // pointer box) is the box's target, so the place does not follow later
    // assignments to that variable.
    VNObject *KeepValue(VNObject *pValue);
    // A window of the element kind (0 to 8, 9 a structure) onto the buffer
    // (its count passes to the pointer), of the kind's pointer class; a
    // length of -1 reaches to the buffer's end.  An offset that is not a
    // multiple of the element width raises "アライメントエラー" (the pointer
    // is still given).  Null for a kind outside 0 to 9.
    virtual VNObject *NewTypedArrayPointer(VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset, int64_t nLength);
    // The same window of structures of the class, checked against the
    // structure's alignment.
    virtual VNObject *NewStructuredPointer(VNStructuredPointerClass *pClass, VNArrayBuffer *pBuffer, uint32_t nOffset,
                                           int64_t nLength);
    // A number of the element kind (0 to 8) at the address; the owner's
    // count passes to it.  Over a buffer it keeps the byte offset into the
    // buffer; over another owner, the address.
    virtual VNObject *NewReferenceNumber(void *pAddress, int32_t nKind, VNObject *pOwner);
    // n new structures of the structure class of the name over a new
    // buffer; raises "<name> クラスは未定義です", "<name> は構造体ではあり
    // ません" or the buffer's allocation failure and gives null.
    VNObject *NewStructure(const wchar_t *pwszClassName, uint64_t nCount);
    // An empty Array of the limit (0x7FFFFFFF: none); with an element
    // class, of the machine's array class of it.
    virtual VNObject *NewArray(uint32_t nLimit, VNClass *pElementClass);
    // The class constructed with an empty argument array.
    virtual VNObject *NewInstance(VNClass *pClass);
    // An instance of the class a type text names ("A.B", "int[]"); raises
    // the text + " クラスは未定義です" when none does.
    VNObject *NewInstanceByName(const wchar_t *pwszType);
    // A Pointer declared of the named class to a new instance of it.
    VNObject *NewTypedValue(const wchar_t *pwszClassName);
    virtual VNObject *NewExceptionOfClass(const wchar_t *pwszMessage, VNClass *pClass);
    // The exception class of the name, made as a subclass of Exception when
    // the machine has none yet; null names the Exception class.
    virtual VNObject *NewException(const wchar_t *pwszMessage, const wchar_t *pwszClassName);
    virtual VNObject *NewDefaultException(const wchar_t *pwszMessage);
    // A scope over the object (a count added) and the parent (its count
    // taken).
    virtual VNNamespace *NewScope(VNObject *pObject, uint32_t nAccess, VNObject *pParent);
    virtual VNNamespace *NewLocalScope();

    // Calls (arguments are the caller's; results carry one count) --------
    // The first overload that accepts the arguments; without one, pbFound
    // (when given) is cleared, else a mismatch is raised.
    virtual VNObject *CallFunction(VNFunctionObject *pFunction, VNObject *pThis, VNObject **ppArguments,
                                   uint32_t nArguments, uint32_t nFlags, bool *pbFound = nullptr);
    virtual VNObject *CallFunctionWithArray(VNFunctionObject *pFunction, VNObject *pThis, VNObject *pArray,
                                            uint32_t nFlags, bool *pbFound = nullptr);
    virtual VNObject *CallPrototype(VNFunctionPrototype *pPrototype, VNObject *pThis, VNObject **ppArguments,
                                    uint32_t nArguments, uint32_t nFlags);
    virtual VNObject *CallMethodChecked(VNObject *pObject, const wchar_t *pwszName, VNObject **ppArguments,
                                        uint32_t nArguments, uint32_t nFlags, bool *pbFound = nullptr);
    virtual VNObject *CallMethodByName(VNObject *pThis, VNClass *pClass, const wchar_t *pwszName,
                                       VNObject **ppArguments, uint32_t nArguments, uint32_t nFlags,
                                       bool *pbFound = nullptr);

    // Evaluation --------------------------------------------------------------

    // The value of a source text (one count), or null, parsed and evaluated
    // without a frame of its own.  Parse errors and a raised exception go to
    // the interface.
    virtual VNObject *EvaluateText(const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors);
    // The same with the text parsed by this context itself, as a parsing
    // context does for the expressions of its directives: names it knows
    // become literals of their values.
    VNObject *EvaluateParsedHere(const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors);

    // One expression from the stream's cursor, continuing only with
    // operators that bind tighter than the level; a new reference or null
    // (with an exception pending on failure).
    VNObject *Evaluate(VNCodeStream &stream, int32_t nLevel);
    // The same for an expression whose value the caller throws away.
    void EvaluateDropped(VNCodeStream &stream)
    {
        m_bDropValue = true;
        ReleaseObject(Evaluate(stream, 0));
    }
    // Evaluate's cases after a value: an operator (postfix, binary, member
    // access, the short-circuit pair, the conditional) and a group (call or
    // element).  Each leaves the value in pValue and answers whether the
    // expression goes on (false: it ends at this level, or an exception
    // is pending).
    bool EvaluateOperator(VNCodeStream &stream, VNCodeOperator *pOperator, int32_t nLevel, VNObject *&pValue);
    void EvaluateShortCircuit(VNCodeStream &stream, bool bOr, int32_t nRight, VNObject *&pValue);
    bool EvaluateConditional(VNCodeStream &stream, VNObject *&pValue);
    bool EvaluateGroupAfter(VNCodeStream &stream, VNParenthesis *pGroup, VNObject *&pValue);
    // Moves over what Evaluate at the level would read, evaluating nothing.
    void SkipExpression(VNCodeStream &stream, int32_t nLevel);
    // The comma-separated values of a group, stored from index 0; the same
    // over a stream, appended.
    void EvaluateArguments(VNObject *pArray, VNParenthesis *pGroup);
    void EvaluateArgumentStream(VNObject *pArray, VNCodeStream &stream);
    VNObject *EvaluateArrayLiteral(VNParenthesis *pGroup);
    VNObject *EvaluateHashLiteral(VNParenthesis *pGroup);
    // After the operator "new".
    VNObject *EvaluateNew(VNCodeStream &stream);
    // The prefix and the plain binary operators through the value protocol;
    // the operands are consumed.
    VNObject *ApplyUnaryOperator(VNObject *pOperand, int32_t nOperator);
    VNObject *ApplyBinaryOperator(VNObject *pLeft, VNObject *pRight, int32_t nOperator);
    // The same with borrowed operands.
    VNObject *EvaluateUnaryConstant(VNObject *pOperand, int32_t nOperator);
    VNObject *EvaluateBinaryConstant(VNObject *pLeft, VNObject *pRight, int32_t nOperator);
    // Under a frame of this and the machine: one expression of the stream,
    // or the text parsed and evaluated.
    VNObject *EvaluateExpression(VNCodeStream &stream, VNObject *pThis);
    VNObject *EvaluateSource(const wchar_t *pwszText, VNObject *pThis, KSystem::KParserErrorInterface *pErrors);
    // Runs the stream's statements under a frame of this and a new scope
    // over the machine.
    virtual void ExecuteScript(VNCodeStream &stream, VNObject *pThis);
    // CallFunction (with flag 1) under a frame of this and the machine; a
    // pending exception is then reported to the interface when one is
    // given.
    virtual VNObject *CallFunctionReporting(VNFunctionObject *pFunction, VNObject *pThis, VNObject **ppArguments,
                                            uint32_t nArguments, KSystem::KParserErrorInterface *pErrors);

    // Statements ------------------------------------------------------------

    // Definition kinds of DefineTyped.
    enum : uint32_t
    {
        definesVariables = 1,
        definesFunctions = 2,
    };
    // Modifier word of definitions: the access level in the low two bits,
    // then the declaration flags (the attribute bits of the values).
    enum : uint32_t
    {
        modifierAccessMask = 0x3,
        modifierProtected = 0x1,
        modifierPrivate = 0x2,
        modifierStatic = 0x100,
        modifierAbstract = 0x200,
        modifierConst = 0x400,
        modifierNative = 0x800,
        modifierSynchronized = 0x1000,
        modifierExtern = 0x2000,
    };

    // Runs statements until the stream ends (true), or the control state
    // is set or an exception is pending (false).  The current node is the
    // stream's owner meanwhile.
    bool ExecuteStatements(VNCodeStream &stream, VNClass *pClass);
    // A brace group's statements when one follows, else one statement;
    // true when it ended in the normal state.
    bool ExecuteBody(VNCodeStream &stream);
    // One statement; the cursor ends behind it, on failure too.
    void ExecuteStatement(VNCodeStream &stream, VNClass *pClass);
    // The typed-definition handler, entered after the type (null: void):
    // variables, functions, constructors and structure fields.
    void DefineTyped(VNCodeStream &stream, uint32_t nModifiers, VNClass *pType, uint32_t nKinds, VNClass *pClass,
                     const KSystem::KString *pAnnotation);
    // Its kinds: a constructor (the class's name, then the parameter group
    // taken from the stream), a function with its prototype, then placed
    // as a global, a method or a static member; the variables or structure
    // fields from the first name on, nFrom where its annotation search
    // starts.
    // A prototype's scope, owner and annotation, then its brace body (an
    // exception when there is none) and the semicolon after it.
    void TakePrototypeBody(VNCodeStream &stream, VNFunctionPrototype *pPrototype, VNClass *pClass,
                           const KSystem::KString *pAnnotation);
    void DefineConstructor(VNCodeStream &stream, VNParenthesis *pGroup, uint32_t nModifiers, VNClass *pClass,
                           const KSystem::KString *pAnnotation);
    void DefineTypedFunction(VNCodeStream &stream, VNCodeSymbol *pName, uint32_t nModifiers, VNClass *pType,
                             VNClass *pClass, const KSystem::KString *pAnnotation);
    void PlaceFunction(const wchar_t *pwszName, VNFunctionPrototype *pPrototype, uint32_t nModifiers, VNClass *pClass);
    void DefineVariables(VNCodeStream &stream, VNCodeSymbol *pName, uint32_t nModifiers, VNClass *pType,
                         VNClass *pClass, const KSystem::KString *pAnnotation, uint32_t nFrom);
    // After the keyword "function" in an expression: a function value over
    // the parameter group and the body that follow.
    VNObject *EvaluateFunctionExpression(VNCodeStream &stream);
    // The annotation of the statement that runs (a comment text of the
    // script), or null.
    const KSystem::KString *GetStatementAnnotation() const { return m_pAnnotation; }
    // Loads the script of an import statement unless the machine has it;
    // false when it cannot be loaded.
    bool ImportScript(const KSystem::KString &strName);

    // Type reading: the value a (qualified) type name denotes, with a count;
    // a class with its array suffixes (no count); the array class of the
    // empty bracket groups that follow.  Nothing read puts the cursor back.
    VNObject *ParseTypeName(VNCodeStream &stream);
    // A class found by name completed by its type arguments: HashMap<T>
    // and Function<R,C,P...> give the machine's classes of them; without a
    // closing ">" the cursor goes back to just after the name and the class
    // itself is the result, as it is for any other class.
    VNClass *ParseTypeArguments(VNCodeStream &stream, VNClass *pClass);
    VNClass *ParseTypeSpec(VNCodeStream &stream);
    VNClass *ParseArraySuffix(VNCodeStream &stream, VNClass *pClass);

    // The class a declaration text names: FindClass, else the text read as
    // a type ("String[]", "Outer.Inner", "int[]") after tokenizing it under
    // the machine's lock.  0 with the class (null when the text names none);
    // 1 when the text does not tokenize or reading it raised, the message
    // then handed to the tracer and nothing left pending.
    int ParseDeclaredType(const wchar_t *pwszText, KSystem::KParserErrorInterface *pTracer, VNClass *&pClass);

    // Forgets a pending exception's and the current code place when they
    // lie in the tree, which is about to be deleted.
    void ForgetPlacesIn(VNParenthesis *pTree);

    // Release and recycling -------------------------------------------------

    // One count less; at zero a value of ids 0 to 10 goes to its cache, any
    // other gets a count back, Finalize and deletion.
    void ReleaseObject(VNObject *pValue)
    {
        // A caller that holds the only count lets it go without the
        // interlocked step: no other thread holds the value, so none can
        // count it meanwhile (every holder that could hand it on counts).
        // Most values released here are temporaries held once.
        if (pValue != nullptr && (pValue->GetReferenceCount() == 1 || VNObject::DropReference(pValue) <= 0))
            DisposeObject(pValue);
    }
    // The end of a value whose count the caller's decrement took to zero.
    void DisposeObject(VNObject *pValue);
    // Parks a value whose count reached zero (or deletes it when full).
    void RecycleObject(VNObject *pValue);
    int GetCachedCount(int nTypeId) const { return m_aCaches[nTypeId].m_nCount; }
    // The blocks kept for the makers of Numbers (typeNumber) or Integers
    // (typeInteger); 0 for any other id.
    uint32_t GetKeptStorageCount(int nTypeId) const
    {
        return nTypeId == VNObject::typeNumber || nTypeId == VNObject::typeInteger ? m_aStorage[nTypeId].m_nCount : 0;
    }

    // Exceptions ------------------------------------------------------------

    // Raises a message (when nothing is pending) with the exception class
    // of the name, or the table's Exception class.
    void ThrowException(const wchar_t *pwszMessage, const wchar_t *pwszClassName = nullptr);
    // The same with the message made of a name and the text behind it.
    void ThrowNamedException(const KSystem::KString &strName, const wchar_t *pwszText);
    // The same with a given class object (null: the Exception class).
    void ThrowExceptionOfClass(const wchar_t *pwszMessage, VNClass *pClass);
    // Replaces the pending exception by the value (consumed), even when
    // another one is pending.
    void SetException(VNObject *pException);
    void ClearException();
    bool HasException() const { return m_pException != nullptr; }
    VNObject *GetException() const { return m_pException; }
    // The pending exception with its count; nothing is pending afterwards.
    VNObject *TakeException();
    // Hands the pending exception to the error interface at its source
    // place (an empty text under the fallback file name when no script
    // holds the place) and clears it.  Nothing happens when none is
    // pending.
    void ReportPendingException(KSystem::KParserErrorInterface *pErrors);
    void ReportPendingException(KSystem::KParserErrorInterface *pErrors, const wchar_t *pwszFallbackFile);

    // Source positions: file name, the line's text without its break, the
    // position and the line number of a code place; 0 found, 1 when no
    // script holds the place (the outputs then stay empty, the position
    // given and line 0).
    int GetSourcePosition(KSystem::KString &strFile, KSystem::KString &strLine, int32_t &nPosition, int32_t &nLine,
                          void *pNode, int32_t nNodePosition);
    int GetExceptionPosition(KSystem::KString &strFile, KSystem::KString &strLine, int32_t &nPosition, int32_t &nLine);
    int GetCurrentPosition(KSystem::KString &strFile, KSystem::KString &strLine, int32_t &nPosition, int32_t &nLine);
    // True while the calling thread has stack room for one more nesting
    // (VNStackGuard), with the stack's bounds kept here.
    bool HasStackRoom() { return VNStackGuard::HasRoom(m_nStackBase, m_nStackTop); }
    void *GetCurrentNode() const { return m_pCurrentNode; }
    int32_t GetCurrentNodePosition() const { return m_nCurrentPosition; }
    void SetCurrentPlace(void *pNode, int32_t nPosition)
    {
        m_pCurrentNode = pNode;
        m_nCurrentPosition = nPosition;
    }
    // The code place the pending exception reports (compiled code sets it
    // after the call that raised).
    void *GetExceptionNode() const { return m_pExceptionNode; }
    int32_t GetExceptionNodePosition() const { return m_nExceptionPosition; }
    void SetExceptionPlace(void *pNode, int32_t nPosition)
    {
        m_pExceptionNode = pNode;
        m_nExceptionPosition = nPosition;
    }

    // The script code object that holds a code place; null when none does.
    // The code tree installs the walk over its parent links.
    struct SourceText
    {
        const wchar_t *m_pwszFile;
        const KSystem::KString *m_pText;
    };
    typedef bool (*SourceOfNode)(void *pNode, SourceText &source);
    static void SetSourceOfNode(SourceOfNode pfnSource);

    // Owner and debug listener -------------------------------------------

    // Receives statement and call notifications (the debugger).
    class NSL_EXPORT DebugListener : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(DebugListener)

    public:
        virtual ~DebugListener();
        virtual void OnStatement(VNContext *pContext, void *pScript, int32_t nPosition) = 0;
        virtual void OnEnterFunction(VNContext *pContext, VNFunctionPrototype *pPrototype) = 0;
        virtual void OnLeaveFunction(VNContext *pContext, void *pScript, int32_t nPosition) = 0;
    };
    // The listener is not counted.
    void SetDebugListener(DebugListener *pListener) { m_pDebugListener = pListener; }
    // Clears the listener only when it is the given one; the listener that
    // was installed.
    DebugListener *RemoveDebugListener(DebugListener *pListener);
    DebugListener *GetDebugListener() const { return m_pDebugListener; }
    // The notification points of the interpreter: a statement marker met by
    // ExecuteStatement (the parenthesis whose statements run and the source
    // position of the node after the marker), an interpreted function whose
    // arguments are bound, and one that returned without a pending
    // exception (the caller's place restored).  They tell the installed
    // listener, if any.
    void NotifyStatement(VNParenthesis *pOwner, int32_t nPosition);
    void NotifyEnterFunction(VNFunctionPrototype *pPrototype);
    void NotifyLeaveFunction();
    // The script that holds the node (its enclosing brackets followed up),
    // or null; the last answer is cached.
    VNScript *FindScriptOfNode(VNCode *pNode);
    // Replaces the owner (a count added to the new one, the old released).
    void SetOwner(VNObject *pOwner);
    // The owner with a new count, or null.
    VNObject *GetOwner();
    // The script thread object of the thread that runs this context (null
    // until one enters).  A counted hold adds a count and releases the
    // object held before; a thread's own context holds it uncounted, so
    // that the thread object's life follows its script references.
    VNObject *GetCurrentThread() const { return m_pCurrentThread; }
    void SetCurrentThread(VNObject *pThread, bool bCounted = true);

    // Control state and return value ---------------------------------------
    int32_t GetControlState() const { return m_nControlState; }
    void SetControlState(int32_t nState) { m_nControlState = nState; }
    bool IsReturning() const { return m_nControlState == controlReturn; }
    // Stops the context: no more statements run until the host resets it.
    void Abort();
    // Keeps the value's dereferenced object; the value is consumed.
    void SetReturnValue(VNObject *pValue);
    VNObject *TakeReturnValue();
    VNObject *GetReturnValue() const { return m_pReturnValue; }

    // Saves a pending return around a call and re-arms it afterwards.
    class NSL_EXPORT ReturnStateGuard
    {
    public:
        explicit ReturnStateGuard(VNContext *pContext);
        ~ReturnStateGuard();
        ReturnStateGuard(const ReturnStateGuard &) = delete;
        ReturnStateGuard &operator=(const ReturnStateGuard &) = delete;

    private:
        VNContext *m_pContext;
        int32_t m_nState;
        VNObject *m_pValue;
    };

    // 0 once the time elapsed, 2 when the context was stopped.
    int SleepFor(int64_t nMilliseconds);
    // The waitable's result, 4 timed out, 2 stopped.  Every negative time is
    // an endless wait, cut into slices so that Abort ends it.
    int WaitFor(KSystem::KSynchronismInterface *pWaitable, int64_t nMilliseconds);

    // Frames and scopes -------------------------------------------------------

    // The record takes over one count of the scope and of this.  When the
    // heap refuses room for the record, both counts go back, nothing else
    // changes, the answer is false, and the refusal is remembered so that
    // the PopFrame (or PopLocalFrame) matching this push takes nothing.
    bool PushFrame(VNObject *pThis, VNObject *pScope, uint32_t nAccess, bool bBoundary, void *pPrototype);
    void PopFrame();
    // PopFrame for a frame whose scope goes with it: functions defined in
    // the scope that nothing but the scope holds capture it, so the scope
    // would keep itself alive through them; when those captures are all
    // that hold it besides the frame, they are released first.
    void PopLocalFrame();
    // Takes one remembered refusal of the top frame (or of the empty frame
    // stack), if there is one.
    bool TakeRefusedFrame();
    // Entering a function without running it (the compiler's name
    // resolution and constant evaluation): a boundary frame over the
    // function's declaration scope, with the class as the current class.
    // PopCallFrame leaves it and restores the class.
    void PushCallFrame(VNClass *pClass, VNFunctionPrototype *pPrototype);
    void PopCallFrame();
    uint32_t GetFrameCount() const { return m_nFrameCount; }
    // The value a name stands for (counted), or null.
    VNObject *LookupSymbol(const wchar_t *pwszName);
    // Defines the name in the top frame's scope (value consumed).
    void DefineVariable(const wchar_t *pwszName, VNObject *pValue);
    // A scope chain that looks names up as LookupSymbol does now.
    VNObject *CaptureScope();
    // Fills the array with the scope of every frame from the topmost
    // boundary frame up that has one other than the machine (no counts
    // taken), and answers that boundary frame's prototype.
    VNFunctionPrototype *CollectScopes(KSystem::KArray<VNObject *> &scopes);
    // True when the member may be reached from here; else raises.
    bool CheckMemberAccess(VNObject *pObject, VNObject *pMember, const wchar_t *pwszName);
    VNObject *GetCurrentThis() const { return m_pCurrentThis; }
    VNObject *GetPendingReceiver() const { return m_pPendingReceiver; }
    // The pending receiver and its count; none afterwards.
    VNObject *TakePendingReceiver()
    {
        VNObject *pReceiver = m_pPendingReceiver;
        m_pPendingReceiver = nullptr;
        return pReceiver;
    }
    // The value handed over for the node (counted), or null.
    VNObject *TakeHandedValue(VNCode *pNode)
    {
        if (m_pHandedNode != pNode || pNode == nullptr)
            return nullptr;
        VNObject *pValue = m_pHandedValue;
        m_pHandedNode = nullptr;
        m_pHandedValue = nullptr;
        return pValue;
    }
    // Drops a value handed over and not taken.
    void DropHandedValue();
    VNClass *GetCurrentClass() const { return m_pCurrentClass; }
    void SetCurrentClass(VNClass *pClass) { m_pCurrentClass = pClass; }

    // Compiled code -----------------------------------------------------------

    // The VM thread compiled functions of this context run on (made by the
    // first compiled call, its user word naming the context), or null.
    NXSKovara2::ThreadObject *GetMachineThread() const { return m_pMachineThread; }
    // The thread, which the context forgets: the machine takes it when its
    // execution VM is detached.
    NXSKovara2::ThreadObject *TakeMachineThread();

    // Classes ---------------------------------------------------------------
    VNClass *GetClassAt(int nIndex) const
    {
        return nIndex >= 0 && nIndex < classTableSize ? m_apClasses[nIndex] : nullptr;
    }
    // A class by name, also a qualified one ("A.B", "A::B"); no count.
    VNClass *FindClass(const wchar_t *pwszName);
    // 1 byte, 2 short, 4 int, 8 long, else null.
    VNClass *GetIntegerClassOfSize(int nBytes) const;
    VNClass *GetFloatClass(int nBytes) const;
    VNVirtualMachine *GetVirtualMachine() const { return m_pMachine; }

    uint32_t GetModeFlags() const { return m_nModeFlags; }
    bool IsAutoSemicolonMode() const { return (m_nModeFlags & modeAutoSemicolon) != 0; }
    uint32_t ChangeModeFlags(uint32_t nSet, uint32_t nClear);

    // Writes the frames, innermost first, as UTF-8 lines.
    void DumpFrames(KSystem::KFileInterface *pOutput);

    // Formatting and value accessors for natives ------------------------------

    // The engine's printf-style formatter over script values: each
    // conversion consumes the next value through a KArgList.
    static void FormatString(KSystem::KString &strOutput, const wchar_t *pwszFormat, VNObject **ppValues,
                             uint32_t nCount);
    // Readers over an element (GetElementAt) or member (GetMember) of the
    // value: converted when it dereferences to a value, failed (when given)
    // for a null value, a missing or null element and a failed conversion.
    // The integer reader gives what AsInteger wrote (0 after a failure), the
    // default only for a null value; the number readers leave the incoming
    // double for a null value or element; the text readers copy the default
    // (null: empty).  GetIntegerMember gives 0 for a null value or missing
    // member.
    int64_t GetIntegerElement(VNObject *pValue, uint32_t nIndex, int64_t nDefault, bool *pbFailed = nullptr);
    void GetNumberElement(VNObject *pValue, uint32_t nIndex, double &rValue, bool *pbFailed = nullptr);
    void GetStringElement(KSystem::KString &strOutput, VNObject *pValue, uint32_t nIndex, const wchar_t *pwszDefault,
                          bool *pbFailed = nullptr);
    int64_t GetIntegerMember(VNObject *pValue, const wchar_t *pwszName);
    void GetNumberMember(VNObject *pValue, const wchar_t *pwszName, double &rValue, bool *pbFailed = nullptr);
    void GetStringMember(KSystem::KString &strOutput, VNObject *pValue, const wchar_t *pwszName);
    // Writers: a new Integer (64-bit kind), Number or String stored with
    // SetElementAt or SetMember; 0, or 1 for a null value or when the store
    // raised (the exception is cleared).
    int SetIntegerElement(VNObject *pValue, uint32_t nIndex, int64_t nNumber);
    int SetNumberElement(VNObject *pValue, uint32_t nIndex, double rNumber);
    int SetStringElement(VNObject *pValue, uint32_t nIndex, const wchar_t *pwszText);
    int SetIntegerMember(VNObject *pValue, const wchar_t *pwszName, int64_t nNumber);
    int SetNumberMember(VNObject *pValue, const wchar_t *pwszName, double rNumber);
    int SetStringMember(VNObject *pValue, const wchar_t *pwszName, const wchar_t *pwszText);

private:
    friend class VNExpressionScript;
    // Runs a parsed script's statements in a frame of its own, which a C++
    // exception out of a host function takes with it.
    friend class VNVirtualMachine;

    typedef void (VNContext::*StatementHandler)(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    static const StatementHandler s_apfnStatementHandlers[44];

    // Statement handlers (stream behind the keyword, keyword, enclosing
    // class).
    void ExecuteImport(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteInvalid(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteFor(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteWhile(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteDo(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteIf(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteSwitch(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteLabel(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteBreak(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteTry(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteThrow(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteReturn(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteWith(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteSynchronized(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteExpressionKeyword(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ExecuteMarker(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void DefineClass(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void DefineStructure(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void DefineFunction(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void ApplyModifiers(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);
    void DefineTypedStatement(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass);

    void ExecuteExpressionStatement(VNCodeStream &stream);
    void ExecuteForIn(VNParenthesis *pHead, const VNCodeStream &body);
    // One run of a loop body in a frame of its own, then the loop
    // epilogue; true when the loop goes on.
    // A scope the body left as it was made (plain, empty, held by nothing
    // else) is kept in *ppScope for the next run instead of being recycled
    // and made again; the loop releases the one kept at its end.
    bool RunLoopBody(const VNCodeStream &body, VNObject **ppScope);
    bool EvaluateCondition(const VNCodeStream &condition);
    // Makes the exception (consumed) pending again at its saved place.
    void RestoreException(VNObject *pException, void *pNode, int32_t nPosition);
    // A new prototype over the parameter group; null after raising the
    // first logged message or the fallback.
    VNFunctionPrototype *ParsePrototype(VNParenthesis *pGroup, const wchar_t *pwszFallback);
    // A new function object with its "prototype" member.
    VNFunctionObject *NewScriptFunction(VNFunctionPrototype *pPrototype, VNClass *pClass);
    // The call of a prototype's compiled code on the machine thread.
    VNObject *CallCompiled(VNFunctionPrototype *pPrototype, VNObject *pThis, VNObject **ppArguments,
                           uint32_t nArguments);
    // The machine thread, made on first use; null when it cannot be had.
    NXSKovara2::ThreadObject *ProvideMachineThread();
    // After a fault of compiled code: the references of the release records
    // the machine thread's yp leads to are let go, and the failure becomes
    // the pending exception at the statement of the faulting instruction.
    void UnwindCompiledFailure(NXSKovara2::ThreadObject *pThread, const wchar_t *pwszText);
    // The removal of the machine thread at the context's end.
    void DropMachineThread();
    // The interpreted call of a prototype's body.
    VNObject *CallInterpreted(VNFunctionPrototype *pPrototype, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments);
    // The pushes (frames made or refused) not yet popped since the frame
    // count was nFrames with nRefused refusals on the top frame.
    uint32_t CountPushesSince(uint32_t nFrames, uint32_t nRefused) const;
    // The refusals counted on the top frame (or below every frame): with the
    // frame count, where CountPushesSince starts.
    uint32_t GetTopRefusals() const
    {
        return m_nFrameCount != 0 ? m_pFrames[m_nFrameCount - 1].m_nRefused : m_nRefusedBase;
    }
    // On the way out of a C++ exception: the pushes since nFrames and
    // nRefused go in the normal path's order, the local frames above first
    // and the first push last as a plain frame (as a local one when
    // bFirstLocal).
    void PopPushesSince(uint32_t nFrames, uint32_t nRefused, bool bFirstLocal = false);
    // Runs evaluate() in a frame of its own for pThis over the machine (both
    // held by the frame), popped as it returns or as a C++ exception out of
    // a host function passes.
    template <class Fn> VNObject *EvaluateInOwnFrame(VNObject *pThis, Fn evaluate);
    // The copied arguments of CallFunctionWithArray and their block when it
    // is not ppFixed.
    void ReleaseArguments(VNObject **ppArguments, uint32_t nCount, VNObject **ppFixed);

    struct Frame
    {
        void *m_pPrototype;
        bool m_bBoundary;
        // The scope is a plain VNNamespace (no class derived from it), whose
        // look-ups LookupSymbol makes itself.
        bool m_bPlainScope;
        VNObject *m_pScope;
        VNObject *m_pThis;
        uint32_t m_nAccess;
        // Pushes refused while this was the top frame whose pops are still
        // to come (they come before this frame's own pop).
        uint32_t m_nRefused;
    };

    struct Cache
    {
        VNObject *m_apValues[cacheSize];
        int m_nCount;
    };

    // Blocks of ended values linked through their first word, newest first.
    struct KeptStorage
    {
        void *m_pHead;
        uint32_t m_nCount;
    };

    // The value parked last in the cache of the id, or null.
    VNObject *TakeCached(int nTypeId);
    // Ends a value its cache has no room for: a plain Number or Integer is
    // destroyed and its block kept (within the limit), any other deleted.
    void DeleteOrKeep(VNObject *pValue);
    // A kept block of the id (typeNumber or typeInteger), or null; the
    // caller builds the value in it.
    void *TakeStorage(int nTypeId);
    static void PlainRelease(VNObject *&pValue);
    // The topmost frame with the boundary flag, else the bottom one.
    uint32_t FindBoundaryFrame() const;
    VNClass *FindMethodClass(VNObject *pObject);
    VNObject *NewNullValue();
    VNObject *AccessMember(VNObject *pValue, const wchar_t *pwszName, bool bStatic);
    VNObject *EvaluatePrimary(VNCodeStream &stream, VNCode *pNode);
    VNObject *EvaluateSuper(VNCodeStream &stream);
    VNObject *CallValue(VNObject *pValue, VNParenthesis *pGroup);
    // CallValue's call of a function whose group holds at most
    // fixedCallArguments arguments: receiver and target consumed.
    VNObject *CallWithArgumentList(VNFunctionObject *pFunction, VNObject *pReceiver, VNObject *pTarget,
                                   VNParenthesis *pGroup);
    VNObject *AccessElement(VNObject *pValue, VNParenthesis *pGroup);
    // The parse-and-evaluate of a text without a frame of its own.
    VNObject *ParseAndEvaluate(const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors, bool bParseHere);

    VNVirtualMachine *m_pMachine;
    VNObject *m_pOwner;
    VNClass *m_apClasses[classTableSize];
    Frame *m_pFrames;
    uint32_t m_nFrameCount;
    uint32_t m_nFrameCapacity;
    // Pushes refused with no frame at all, still to be popped.
    uint32_t m_nRefusedBase;
    void *m_pExceptionNode;
    int32_t m_nExceptionPosition;
    void *m_pCurrentNode;
    int32_t m_nCurrentPosition;
    // The bounds of the stack reservation of the thread that last checked
    // its room through this context.
    uintptr_t m_nStackBase;
    uintptr_t m_nStackTop;
    VNObject *m_pCurrentThis;
    // The current classes that PushCallFrame replaced, innermost last.
    KSystem::KArray<VNClass *> m_arrayCallClasses;
    VNClass *m_pCurrentClass;
    DebugListener *m_pDebugListener;
    // The node last asked for its script and the script found (neither
    // counted), so that the statements of one bracket need one walk.
    VNCode *m_pListenerNode;
    VNScript *m_pListenerScript;
    Cache m_aCaches[VNObject::recyclableTypeCount];
    KeptStorage m_aStorage[VNObject::typeInteger + 1];
    VNObject *m_pPendingReceiver;
    // A statement's first symbol as its type test looked it up (counted),
    // taken by the expression that then starts with the same node, so the
    // name is not looked up twice; null when none is handed over.
    VNCode *m_pHandedNode;
    VNObject *m_pHandedValue;
    // Set by a statement for the type test it starts: the first type name
    // read may hand its symbol's value over.
    bool m_bHandOver;
    // The hand-over holds no count of its own yet: it shares the one the
    // type reading holds (ParseTypeName), which passes to it.
    bool m_bHandedShared;
    // Set for the Evaluate of an expression whose value is thrown away (an
    // expression statement, a loop's update part), which takes it; that
    // Evaluate sets m_bValueDropped for each operator it applies at its own
    // level, which EvaluateOperator takes.  A postfix step that ends such an
    // expression need not keep the value it replaces.
    bool m_bDropValue;
    bool m_bValueDropped;
    VNObject *m_pReturnValue;
    VNObject *m_pException;
    const KSystem::KString *m_pAnnotation;
    uint32_t m_nModeFlags;
    volatile int32_t m_nControlState;
    VNObject *m_pCurrentThread;
    bool m_bThreadCounted;
    NXSKovara2::ThreadObject *m_pMachineThread;
};

} // namespace Velnor
