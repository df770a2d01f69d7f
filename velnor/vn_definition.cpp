// Definitions of Velnor::VNContext: the "class", "struct" and "function"
// statements, the modifier keywords, typed definitions (variables, methods,
// constructors, native declarations, structure fields), the type arguments
// of HashMap and Function, and function expressions.  Definitions run when
// the code around them runs: at the top level they make globals, in a class
// body members, in a function body locals.
#include "velnor/vn_context.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_function.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

namespace {

// Keyword numbers as the code nodes report them, so they must agree with the numbering of VNCode.
// The range from keyFirstPrimitive to keyLastPrimitive must also run in the same order as the
// classes from classPrimitiveBoolean on, because the type is found by the offset alone.
enum : int32_t
{
    keyNative = 25,
    keyExtends = 4,
    keyImplements = 5,
    keySynchronized = 22,
    keyStatic = 23,
    keyAbstract = 24,
    keyConst = 26,
    keyPublic = 27,
    keyProtected = 28,
    keyPrivate = 29,
    keyVar = 30,
    keyVoid = 31,
    keyFirstPrimitive = 32,
    keyLastPrimitive = 39,
    keyExtern = 42,
};

// Operator numbers that TakeOperator is asked for; they too must agree with the numbering of
// VNCode.
enum : int32_t
{
    opAssign = 25,
    opScope = 37,
    opDot = 38,
    opColon = 43,
    opComma = 44,
    opArrow = 46,
    opSemicolon = VNCode::operatorSemicolon,
};

// Gives an empty string in place of a null buffer, so callers can pass the result on without a
// test. The text belongs to the symbol node and is not a copy.
const wchar_t *NameOf(VNCodeSymbol *pSymbol)
{
    const wchar_t *pwszName = pSymbol->GetName().GetBuffer();
    return pwszName != nullptr ? pwszName : L"";
}

// Callers use the result as a temporary inside the ThrowException call; it lives until that full
// expression ends, which is long enough for the pointer handed over.
KSystem::KString Joined(const wchar_t *pwszFirst, const wchar_t *pwszSecond)
{
    KSystem::KString strText(pwszFirst != nullptr ? pwszFirst : L"");
    strText.AppendText(pwszSecond);
    return strText;
}

// Looks through a reference to its target first. The result carries no count of its own, and is
// null for a null value or one that is not a class.
VNClass *AsClass(VNObject *pValue)
{
    VNObject *pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    return pTarget != nullptr && pTarget->GetTypeId() == VNObject::typeClass ? static_cast<VNClass *>(pTarget)
                                                                             : nullptr;
}

bool IsStructureClass(VNClass *pClass)
{
    return KSystem::TypedCast<VNStructuredPointerClass>(pClass) != nullptr;
}

// The synchronized and const bits of a modifier word as prototype flags.
uint32_t PrototypeFlagsOf(uint32_t nModifiers)
{
    uint32_t nFlags = 0;
    if ((nModifiers & VNContext::modifierSynchronized) != 0)
        nFlags |= VNFunctionPrototype::flagSynchronized;
    if ((nModifiers & VNContext::modifierConst) != 0)
        nFlags |= VNFunctionPrototype::flagConst;
    return nFlags;
}

// The counterpart of PrototypeFlagsOf: together they split one modifier word. For "static
// synchronized const" the prototype gets the synchronized and const flags, and the static bit is
// what remains for the function object or the choice of its place.
uint32_t WithoutPrototypeFlags(uint32_t nModifiers)
{
    return nModifiers & ~(VNContext::modifierSynchronized | VNContext::modifierConst);
}

uint32_t AnnotationWord(const KSystem::KString *pAnnotation)
{
    return (uint32_t)(uintptr_t)pAnnotation;
}

} // namespace

// Helpers -------------------------------------------------------------------------------

VNFunctionPrototype *VNContext::ParsePrototype(VNParenthesis *pGroup, const wchar_t *pwszFallback)
{
    // The caller owns the prototype returned and has to delete it or hand it on. A null result
    // comes after ThrowException has been called, with the first logged message if it has any text
    // and with pwszFallback otherwise, so callers only have to step over the rest of the
    // definition.
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    KSystem::KParserErrorLogger logger;
    VNCodeStream parameters(pGroup);
    if (pPrototype->ParseArgumentList(this, parameters, &logger) == 0 && !HasException())
        return pPrototype;
    delete pPrototype;
    const KSystem::KParserErrorLogger::ErrorRecord *pRecord = logger.GetErrorAt(0);
    if (pRecord != nullptr && pRecord->strMessage.GetLength() != 0)
    {
        KSystem::KString strMessage(pRecord->strMessage);
        ThrowException(strMessage.GetTerminatedText());
    }
    else
        ThrowException(pwszFallback);
    return nullptr;
}

VNFunctionObject *VNContext::NewScriptFunction(VNFunctionPrototype *pPrototype, VNClass *pClass)
{
    // Takes over pPrototype: it goes to the new function, or is deleted when there is none. A
    // caller that passes null here and adds its prototype later must therefore delete it itself on
    // failure. A null pClass means the general function class.
    VNFunctionObject *pFunction = new VNFunctionObject(pClass != nullptr ? pClass : m_apClasses[classFunction]);
    if (pFunction == nullptr)
    {
        delete pPrototype;
        return nullptr;
    }
    if (pPrototype != nullptr)
        pFunction->AddPrototype(pPrototype, true);
    // "new" on the function builds from a deep copy of this member.
    ReleaseObject(pFunction->DefineMember(this, L"prototype", new VNDynamicObject(nullptr)));
    return pFunction;
}

// Classes ---------------------------------------------------------------------------------

void VNContext::DefineClass(VNCodeStream &stream, int32_t, VNClass *pEnclosing)
{
    const KSystem::KString *pAnnotation = m_pAnnotation;
    bool bNative = false;
    // The native keyword is looked for only when no name comes first, and the flag it sets reaches
    // only a class created by this statement, not one that was declared before.
    VNCodeSymbol *pName = stream.TakeSymbol();
    if (pName == nullptr && stream.TakeKeyword(keyNative) != nullptr)
    {
        bNative = true;
        pName = stream.TakeSymbol();
    }
    if (pName == nullptr)
    {
        ThrowException(L"クラス名が指定されていません");
        stream.SkipStatement();
        return;
    }
    const wchar_t *pwszName = NameOf(pName);
    VNClass *pClass = nullptr;
    bool bQualified = false;
    // A symbol visible from here goes before a class known to FindClass. A symbol that exists but
    // is not a class is an error, so that the definition does not silently take over the name of a
    // variable.
    VNObject *pFound = LookupSymbol(pwszName);
    if (HasException())
    {
        ReleaseObject(pFound);
        stream.SkipStatement();
        return;
    }
    if (pFound != nullptr)
    {
        pClass = AsClass(pFound);
        ReleaseObject(pFound);
        if (pClass == nullptr)
        {
            ThrowException(Joined(pwszName, L" はクラスではありません").GetTerminatedText());
            stream.SkipStatement();
            return;
        }
    }
    else
        pClass = FindClass(pwszName);
    if (pClass == nullptr)
    {
        pClass = new VNClass(m_apClasses[classClass], pwszName);
        // The extra count keeps the class alive through DefineVariable and the calls after it,
        // even if the definition fails. It is given back below, after which the variable holds the
        // class.
        pClass->AddRef();
        DefineVariable(pwszName, pClass);
        if (!HasException())
        {
            pClass->SetOuterClass(pEnclosing);
            pClass->m_bNative = bNative;
        }
        VNObject::Release(pClass);
        if (HasException())
        {
            stream.SkipStatement();
            return;
        }
    }
    else
    {
        const wchar_t *pwszPart = pwszName;
        KSystem::KString strPart;
        // Walks a qualified name through classes that are declared but not yet defined. With A
        // only declared, "class A.B.C;" takes B as a member of A, then C as a member of B,
        // creating each one that is missing with its outer class set. A part that names a member
        // of another kind ends the statement with an error.
        while (!pClass->IsDefined())
        {
            if (stream.TakeOperator(opDot) == nullptr && stream.TakeOperator(opScope) == nullptr)
                break;
            VNCodeSymbol *pPart = stream.TakeSymbol();
            if (pPart == nullptr)
            {
                ThrowException(L"クラス名が指定されていません");
                stream.SkipStatement();
                return;
            }
            strPart = pPart->GetName();
            pwszPart = NameOf(pPart);
            VNObject *pMember = pClass->GetMember(this, pwszPart);
            VNClass *pInner = AsClass(pMember);
            if (pMember == nullptr && !HasException())
            {
                pInner = new VNClass(m_apClasses[classClass], pwszPart);
                pInner->SetOuterClass(pClass);
                ReleaseObject(pClass->DefineMember(this, pwszPart, pInner));
            }
            ReleaseObject(pMember);
            if (pInner == nullptr || HasException())
            {
                if (!HasException())
                    ThrowException(Joined(pwszPart, L" はクラス名ではありません").GetTerminatedText());
                stream.SkipStatement();
                return;
            }
            pClass = pInner;
            bQualified = true;
        }
        if (pClass->IsDefined())
        {
            // Repeating the bare declaration of a class that is already defined is accepted and
            // changes nothing; anything other than a semicolon here counts as a second definition.
            if (stream.TakeOperator(opSemicolon) == nullptr)
            {
                ThrowException(
                    Joined(pClass->GetName().GetBuffer(), L" クラスが二重定義されています").GetTerminatedText());
                stream.SkipStatement();
            }
            return;
        }
        if (bQualified)
        {
            // A qualified name can only declare. The body has to be given where the inner class is
            // named on its own, so only a semicolon may follow.
            if (stream.TakeOperator(opSemicolon) == nullptr)
            {
                ThrowException(L"クラス宣言の文末に ';' がありません");
                stream.SkipStatement();
            }
            return;
        }
    }
    // A declaration fills in the annotation word only while it is still 0. When a definition
    // follows instead of a semicolon, its annotation replaces the word and the text is stored as
    // well.
    if (pAnnotation != nullptr && pClass->m_nAnnotation == 0)
        pClass->m_nAnnotation = AnnotationWord(pAnnotation);
    if (stream.TakeOperator(opSemicolon) != nullptr)
        return;
    if (pAnnotation != nullptr)
    {
        pClass->m_nAnnotation = AnnotationWord(pAnnotation);
        pClass->m_strAnnotation = *pAnnotation;
    }
    // Without an extends clause the class derives from the general object class. A failed
    // ParseTypeSpec sets pBase to null but also raises an exception, so SetBaseClass is not
    // reached with null.
    VNClass *pBase = m_apClasses[classObject];
    if (stream.TakeKeyword(keyExtends) != nullptr)
    {
        pBase = ParseTypeSpec(stream);
        if (pBase == nullptr)
            ThrowException(L"派生元クラスの指定が不正です");
        else if (IsStructureClass(pBase))
            ThrowException(L"クラスが構造体から派生しています");
    }
    // A class named as its own base reaches SetBaseClass too, which refuses
    // the cycle.
    if (!HasException() && pBase != nullptr)
        pClass->SetBaseClass(this, pBase);
    if (!HasException() && stream.TakeKeyword(keyImplements) != nullptr)
    {
        // Takes one interface for each pass and goes on only after a comma. The first error ends
        // the list, and the check below then drops the whole statement before the class is
        // defined.
        do
        {
            VNClass *pInterface = ParseTypeSpec(stream);
            if (pInterface == nullptr)
                ThrowException(L"実装インターフェースの指定が不正です");
            else if (IsStructureClass(pInterface))
                ThrowException(L"クラスが構造体から派生しています");
            else
                pClass->AddInterface(this, pInterface);
        } while (!HasException() && stream.TakeOperator(opComma) != nullptr);
    }
    if (HasException())
    {
        stream.SkipStatement();
        return;
    }
    pClass->Define(this);
    // Non-static variables of the body become members of this instance, so it is put in place
    // before the body runs. One that the class already has is kept.
    if (pClass->GetPrototypeInstance() == nullptr)
        pClass->SetPrototypeInstance(new VNGenericObject(pClass, VNObject::typeGenericObject));
    VNParenthesis *pBody = stream.TakeParenthesis(VNParenthesis::bracketCurly);
    if (pBody == nullptr)
    {
        ThrowException(L"クラス実装がありません");
        stream.SkipStatement();
        return;
    }
    VNCodeStream body(pBody);
    // The body is run as ordinary statements with the class as the scope of a new frame, which is
    // given a count of its own. Passing pClass to ExecuteStatements as the enclosing class is what
    // turns the definitions inside into members.
    PushFrame(nullptr, pClass->AddRef(), 2, false, nullptr);
    ExecuteStatements(body, pClass);
    PopFrame();
    // Called only after the body has run, since until then members are still being added. The
    // semicolon after the closing bracket is optional.
    pClass->FinishLayout(this);
    stream.TakeOperator(opSemicolon);
}

void VNContext::DefineStructure(VNCodeStream &stream, int32_t, VNClass *pEnclosing)
{
    const KSystem::KString *pAnnotation = m_pAnnotation;
    VNCodeSymbol *pName = stream.TakeSymbol();
    if (pName == nullptr)
    {
        ThrowException(L"構造体名が指定されていません");
        stream.SkipStatement();
        return;
    }
    const wchar_t *pwszName = NameOf(pName);
    VNObject *pFound = LookupSymbol(pwszName);
    VNClass *pFoundClass = pFound != nullptr ? AsClass(pFound) : FindClass(pwszName);
    // Tells a free name from one taken by something that is not a structure. In both cases the
    // cast below gives null, but only the first may create a new structure; the second is an
    // error.
    bool bFound = pFound != nullptr || pFoundClass != nullptr;
    ReleaseObject(pFound);
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pFoundClass);
    if (HasException())
    {
        stream.SkipStatement();
        return;
    }
    if (bFound && pStructure == nullptr)
    {
        ThrowException(Joined(pwszName, L" は構造体ではありません").GetTerminatedText());
        stream.SkipStatement();
        return;
    }
    if (pStructure == nullptr)
    {
        pStructure = new VNStructuredPointerClass(m_apClasses[classClass], pwszName);
        // As with classes, the count taken here carries the structure over DefineVariable and is
        // given back once the variable holds it.
        pStructure->AddRef();
        DefineVariable(pwszName, pStructure);
        if (!HasException())
            pStructure->SetOuterClass(pEnclosing);
        VNObject::Release(pStructure);
        if (HasException())
        {
            stream.SkipStatement();
            return;
        }
    }
    else if (pStructure->IsDefined())
    {
        // A bare declaration of a structure already defined passes without effect; a second body
        // is refused.
        if (stream.TakeOperator(opSemicolon) == nullptr)
        {
            ThrowException(Joined(pwszName, L" 構造体が二重定義されています").GetTerminatedText());
            stream.SkipStatement();
        }
        return;
    }
    if (pAnnotation != nullptr && pStructure->m_nAnnotation == 0)
        pStructure->m_nAnnotation = AnnotationWord(pAnnotation);
    if (stream.TakeOperator(opSemicolon) != nullptr)
        return;
    if (pAnnotation != nullptr)
    {
        pStructure->m_nAnnotation = AnnotationWord(pAnnotation);
        pStructure->m_strAnnotation = *pAnnotation;
    }
    if (stream.TakeKeyword(keyExtends) != nullptr)
    {
        // The first name in the list becomes the base structure, and each further one is added
        // beside it. For "extends A, B", A goes to SetBaseStructure and B to AddBaseStructure.
        // Without the clause, the general structure class is the base.
        bool bFirst = true;
        do
        {
            VNClass *pBase = ParseTypeSpec(stream);
            if (!IsStructureClass(pBase))
                ThrowException(L"派生元構造体が不正です");
            else if (bFirst)
                pStructure->SetBaseStructure(this, pBase);
            else
                pStructure->AddBaseStructure(this, pBase);
            bFirst = false;
        } while (!HasException() && stream.TakeOperator(opComma) != nullptr);
    }
    else
        pStructure->SetBaseStructure(this, m_apClasses[classStructure]);
    if (HasException())
    {
        stream.SkipStatement();
        return;
    }
    pStructure->Define(this);
    VNParenthesis *pBody = stream.TakeParenthesis(VNParenthesis::bracketCurly);
    if (pBody == nullptr)
    {
        ThrowException(L"構造体実装がありません");
        stream.SkipStatement();
        return;
    }
    VNCodeStream body(pBody);
    // The fields are collected by running the body with the structure as enclosing class:
    // DefineVariables sees that type and calls AddField instead of creating variables.
    // FinishLayout has to wait until the last field has been added.
    PushFrame(nullptr, pStructure->AddRef(), 2, false, nullptr);
    ExecuteStatements(body, pStructure);
    PopFrame();
    pStructure->FinishLayout(this);
    stream.TakeOperator(opSemicolon);
}

// Functions -------------------------------------------------------------------------------

void VNContext::DefineFunction(VNCodeStream &stream, int32_t, VNClass *pEnclosing)
{
    // Tells three headers apart by looking two nodes ahead. In "function f(a)" the second node is
    // the round group, so there is no return type and "var" is used. In "function void f(a)" the
    // second node is the name, the void keyword is taken and the return class stays null.
    // Otherwise a type is read before the name.
    VNClass *pReturn = nullptr;
    VNCode *pNext = stream.Peek();
    VNCode *pAfter = stream.Peek(1);
    if (pNext != nullptr && pAfter != nullptr && pAfter->GetKind() == VNCode::kindParenthesis &&
        static_cast<VNParenthesis *>(pAfter)->GetBracket() == VNParenthesis::bracketRound)
        pReturn = m_apClasses[classVar];
    else if (stream.TakeKeyword(keyVoid) == nullptr)
    {
        pReturn = ParseTypeSpec(stream);
        if (pReturn == nullptr)
        {
            if (!HasException())
                ThrowException(L"関数の評価型が不正です");
            stream.SkipStatement();
            return;
        }
    }
    VNCodeSymbol *pName = stream.TakeSymbol();
    VNParenthesis *pParameters = pName != nullptr ? stream.TakeParenthesis(VNParenthesis::bracketRound) : nullptr;
    if (pParameters == nullptr)
    {
        ThrowException(L"関数名がありません");
        stream.SkipStatement();
        return;
    }
    // Moves the context's current position to the parameter list before it is parsed, so an
    // exception raised there is met with this place and not with an earlier one.
    m_nCurrentPosition = pParameters->GetPosition();
    VNFunctionPrototype *pPrototype = ParsePrototype(pParameters, L"関数の引数の書式が不正です");
    if (pPrototype == nullptr)
    {
        // The body is taken even though the parameters failed; left in the stream, the curly group
        // would be read as the next statement.
        stream.TakeParenthesis(VNParenthesis::bracketCurly);
        stream.TakeOperator(opSemicolon);
        return;
    }
    pPrototype->m_pReturnClass = pReturn;
    TakePrototypeBody(stream, pPrototype, pEnclosing, m_pAnnotation);
    const wchar_t *pwszName = NameOf(pName);
    if (pEnclosing == nullptr)
    {
        // NewScriptFunction owns the prototype from here on, also when it fails, so nothing is
        // deleted on this path.
        VNFunctionObject *pFunction = NewScriptFunction(pPrototype, nullptr);
        if (pFunction == nullptr)
            return;
        pFunction->SetName(pwszName);
        DefineVariable(pwszName, pFunction);
        return;
    }
    // Inside a class, functions of one name share a function object, each with its own prototype.
    // For two definitions of f, the first creates the object and adds it to the class, and the
    // second finds it and only adds a prototype.
    VNObject *pMethod = pEnclosing->FindMethod(pwszName);
    if (KSystem::TypedCast<VNFunctionObject>(pMethod) == nullptr)
    {
        ReleaseObject(pMethod);
        VNFunctionObject *pFunction = NewScriptFunction(nullptr, nullptr);
        if (pFunction == nullptr)
        {
            delete pPrototype;
            return;
        }
        pFunction->SetName(pwszName);
        // Two counts are needed: one goes with the object to the class, the other is dropped by
        // the ReleaseObject at the end. That call equally gives back the count of a method that
        // FindMethod returned.
        pFunction->AddRef();
        pEnclosing->AddFunction(this, pwszName, pFunction);
        pMethod = pFunction;
    }
    static_cast<VNFunctionObject *>(pMethod)->AddPrototype(pPrototype, true);
    ReleaseObject(pMethod);
}

VNObject *VNContext::EvaluateFunctionExpression(VNCodeStream &stream)
{
    VNParenthesis *pParameters = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pParameters == nullptr)
    {
        ThrowException(L"関数に引数がありません");
        return nullptr;
    }
    VNFunctionPrototype *pPrototype = ParsePrototype(pParameters, L"関数の引数の書式が不正です");
    if (pPrototype == nullptr)
    {
        stream.TakeParenthesis(VNParenthesis::bracketCurly);
        return nullptr;
    }
    // The parts come in a fixed order: parameters, an optional return type after opColon, an
    // optional owner class after opArrow, then the body. The owner is taken from the expression
    // itself, and not from the class around it as in a definition.
    if (stream.TakeOperator(opColon) != nullptr)
        pPrototype->m_pReturnClass = ParseTypeSpec(stream);
    if (stream.TakeOperator(opArrow) != nullptr)
        pPrototype->m_pOwnerClass = ParseTypeSpec(stream);
    pPrototype->m_pBody = stream.TakeParenthesis(VNParenthesis::bracketCurly);
    // A failed type leaves its exception pending, so it is checked together with the body, and the
    // message about a missing body is raised only if nothing was raised before. The prototype has
    // not been handed on yet and is deleted here.
    if (pPrototype->m_pBody == nullptr || HasException())
    {
        if (!HasException())
            ThrowException(L"関数の実装がありません");
        delete pPrototype;
        return nullptr;
    }
    // Captured when the expression is evaluated, so the function keeps the scope it was created
    // in. The machine may supply a class that fits the prototype; without a machine, the null
    // class makes NewScriptFunction use the general one.
    pPrototype->m_pScope = CaptureScope();
    VNClass *pClass = m_pMachine != nullptr ? m_pMachine->GetFunctionClass(pPrototype) : nullptr;
    return NewScriptFunction(pPrototype, pClass);
}

// Modifiers and typed definitions ---------------------------------------------------------

void VNContext::ApplyModifiers(VNCodeStream &stream, int32_t nKeyword, VNClass *pEnclosing)
{
    const KSystem::KString *pAnnotation = m_pAnnotation;
    // Gathers modifier bits until a type or another statement is reached. For "static const int
    // x", the first pass sets the static bit, the second the const bit, and the third finds the
    // primitive keyword and calls DefineTyped with both bits.
    uint32_t nWord = 0;
    for (;;)
    {
        switch (nKeyword)
        {
        case keySynchronized:
            nWord |= modifierSynchronized;
            break;
        case keyStatic:
            nWord |= modifierStatic;
            break;
        case keyAbstract:
            nWord |= modifierAbstract;
            break;
        case keyNative:
            nWord |= modifierNative;
            break;
        case keyConst:
            nWord |= modifierConst;
            break;
        case keyExtern:
            nWord |= modifierExtern;
            break;
        case keyPublic:
            // At most one access bit survives, and the last access word wins: "private protected"
            // ends as protected, and a later "public" clears both, since public is the absence of
            // these bits.
            nWord &= ~modifierAccessMask;
            break;
        case keyProtected:
            nWord = (nWord & ~modifierPrivate) | modifierProtected;
            break;
        case keyPrivate:
            nWord = (nWord & ~modifierProtected) | modifierPrivate;
            break;
        case keyVar:
            DefineTyped(stream, nWord, m_apClasses[classVar], definesVariables | definesFunctions, pEnclosing,
                        pAnnotation);
            return;
        case keyVoid:
            // A null type stands for void. DefineTyped accepts it for a function and refuses it
            // for a variable.
            DefineTyped(stream, nWord, nullptr, definesVariables | definesFunctions, pEnclosing, pAnnotation);
            return;
        default:
            // The type is found by distance: the keyword 34 lies 2 after keyFirstPrimitive and
            // selects the class 2 after classPrimitiveBoolean. ParseArraySuffix may then turn it
            // into an array type.
            if (nKeyword >= keyFirstPrimitive && nKeyword <= keyLastPrimitive)
            {
                VNClass *pType =
                    ParseArraySuffix(stream, m_apClasses[classPrimitiveBoolean + (nKeyword - keyFirstPrimitive)]);
                DefineTyped(stream, nWord, pType, definesVariables | definesFunctions, pEnclosing, pAnnotation);
                return;
            }
            // Any other statement drops the word: "class", "struct" and
            // "function" take no modifiers.
            if (nKeyword >= 0 && nKeyword < VNCode::keywordCount + 1)
                (this->*s_apfnStatementHandlers[nKeyword])(stream, nKeyword, pEnclosing);
            return;
        }
        VNCode *pNext = stream.Peek();
        if (pNext != nullptr && pNext->GetKind() == VNCode::kindControl)
        {
            nKeyword = stream.TakeKeyword(-1)->GetKeyword();
            // A keyword that is the last node of the stream has nothing after it to define, so the
            // gathered modifiers are dropped without an error.
            if (stream.AtEnd())
                return;
            // "synchronized" with a group after it is the statement.
            if (nKeyword == keySynchronized && KSystem::TypedCast<VNParenthesis>(stream.Peek()) != nullptr)
            {
                ExecuteSynchronized(stream, nKeyword, pEnclosing);
                return;
            }
            continue;
        }
        // The next node is not a keyword, so it must begin a type name. An exception that
        // ParseTypeSpec raised itself is kept in place of the general message.
        VNClass *pType = ParseTypeSpec(stream);
        if (pType == nullptr)
        {
            if (!HasException())
                ThrowException(L"アクセス修飾子が無効です");
            stream.SkipStatement();
            return;
        }
        DefineTyped(stream, nWord, pType, definesVariables | definesFunctions, pEnclosing, pAnnotation);
        return;
    }
}

void VNContext::DefineTypedStatement(VNCodeStream &stream, int32_t nKeyword, VNClass *pEnclosing)
{
    // Serves the type keywords that open a statement without modifiers, hence the modifier word 0
    // below. Null is a valid type only for void; for other keywords it means that no class was
    // found for the type.
    VNClass *pType = nullptr;
    if (nKeyword == keyVar)
        pType = m_apClasses[classVar];
    else if (nKeyword >= keyFirstPrimitive && nKeyword <= keyLastPrimitive)
        pType = ParseArraySuffix(stream, m_apClasses[classPrimitiveBoolean + (nKeyword - keyFirstPrimitive)]);
    if (pType == nullptr && nKeyword != keyVoid)
    {
        ThrowException(Joined(VNCode::GetKeywordText(nKeyword), L" は定義されていない基本型です").GetTerminatedText());
        stream.SkipStatement();
        return;
    }
    DefineTyped(stream, 0, pType, definesVariables | definesFunctions, pEnclosing, m_pAnnotation);
}

void VNContext::TakePrototypeBody(VNCodeStream &stream, VNFunctionPrototype *pPrototype, VNClass *pEnclosing,
                                  const KSystem::KString *pAnnotation)
{
    // The scope is captured when the definition runs, which lets the body reach the names around
    // it later. A missing body raises an exception but returns normally, and the prototype remains
    // the caller's.
    pPrototype->m_pScope = CaptureScope();
    pPrototype->m_pOwnerClass = pEnclosing;
    pPrototype->m_nAnnotation = AnnotationWord(pAnnotation);
    pPrototype->m_pBody = stream.TakeParenthesis(VNParenthesis::bracketCurly);
    if (pPrototype->m_pBody == nullptr)
        ThrowException(L"関数の実装がありません");
    stream.TakeOperator(opSemicolon);
}

void VNContext::DefineConstructor(VNCodeStream &stream, VNParenthesis *pGroup, uint32_t nWord, VNClass *pEnclosing,
                                  const KSystem::KString *pAnnotation)
{
    // DefineTyped has only peeked at the parameter group, so it is taken here; otherwise it would
    // still stand before the body.
    stream.Take();
    m_nCurrentPosition = pGroup->GetPosition();
    VNFunctionPrototype *pPrototype = ParsePrototype(pGroup, L"構築関数の引数の書式が不正です");
    if (pPrototype == nullptr)
    {
        stream.TakeParenthesis(VNParenthesis::bracketCurly);
        return;
    }
    pPrototype->m_nFlags |= PrototypeFlagsOf(nWord);
    TakePrototypeBody(stream, pPrototype, pEnclosing, pAnnotation);
    // All constructors of a class are prototypes of one function object named "<init>", created by
    // the first of them. No count is taken here, because the object is not released at the end as
    // methods are.
    VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(pEnclosing->GetConstructor());
    if (pConstructor == nullptr)
    {
        pConstructor = new VNFunctionObject(m_apClasses[classFunction]);
        pConstructor->SetName(L"<init>");
        pEnclosing->AddFunction(this, L"<init>", pConstructor);
    }
    // The attributes belong to the shared object, so each further constructor sets them anew. The
    // synchronized and const bits are left out because they were stored in this constructor's own
    // prototype.
    pConstructor->SetAttributes(WithoutPrototypeFlags(nWord));
    pConstructor->AddPrototype(pPrototype, true);
}

void VNContext::DefineTypedFunction(VNCodeStream &stream, VNCodeSymbol *pName, uint32_t nWord, VNClass *pType,
                                    VNClass *pEnclosing, const KSystem::KString *pAnnotation)
{
    // DefineTyped calls this only after seeing a round group behind the name, which is why the
    // result is used without a test for null.
    VNParenthesis *pGroup = stream.TakeParenthesis(VNParenthesis::bracketRound);
    m_nCurrentPosition = pGroup->GetPosition();
    VNFunctionPrototype *pPrototype = ParsePrototype(pGroup, L"関数の引数の書式が不正です");
    if (pPrototype == nullptr)
    {
        stream.TakeParenthesis(VNParenthesis::bracketCurly);
        stream.TakeOperator(opSemicolon);
        return;
    }
    pPrototype->m_nFlags |= PrototypeFlagsOf(nWord);
    nWord = WithoutPrototypeFlags(nWord);
    pPrototype->m_pReturnClass = pType;
    pPrototype->m_pScope = CaptureScope();
    pPrototype->m_pOwnerClass = pEnclosing;
    pPrototype->m_nAnnotation = AnnotationWord(pAnnotation);
    // Only a function that is neither abstract nor native must bring a body. With abstract the
    // prototype is flagged; with native the code is looked up by name below.
    if ((nWord & (modifierAbstract | modifierNative)) == 0)
    {
        pPrototype->m_pBody = stream.TakeParenthesis(VNParenthesis::bracketCurly);
        if (pPrototype->m_pBody == nullptr)
            ThrowException(L"関数の実装がありません");
    }
    else if ((nWord & modifierAbstract) != 0)
        pPrototype->m_nFlags |= VNFunctionPrototype::flagAbstract;
    stream.TakeOperator(opSemicolon);
    const wchar_t *pwszName = NameOf(pName);
    if ((nWord & modifierNative) != 0 && m_pMachine != nullptr)
    {
        // Bound by the qualified name: "A.B.f" for f of B nested in A.
        KSystem::KString strNative;
        if (pEnclosing != nullptr)
        {
            strNative = pEnclosing->GetQualifiedName();
            strNative.AppendText(L".");
        }
        strNative.AppendText(pwszName);
        VNVirtualMachine::NativeFunction native = {nullptr, 0};
        // A result of 0 means found. For any other result the prototype is still placed, just
        // without a native function, and nothing is raised here.
        if (m_pMachine->FindNativeFunction(native, this, strNative.GetTerminatedText()) == 0)
        {
            pPrototype->m_pfnNative = native.m_pfnFunction;
            pPrototype->m_nNativeData = native.m_nData;
        }
    }
    PlaceFunction(pwszName, pPrototype, nWord, pEnclosing);
}

void VNContext::PlaceFunction(const wchar_t *pwszName, VNFunctionPrototype *pPrototype, uint32_t nWord,
                              VNClass *pEnclosing)
{
    // Takes over pPrototype on each path: it ends in a function object or is deleted. The function
    // goes to one of three places: a variable outside a class, the method table of the class, or,
    // with static, a member of the class itself.
    if (pEnclosing == nullptr)
    {
        VNFunctionObject *pFunction = NewScriptFunction(pPrototype, nullptr);
        if (pFunction == nullptr)
            return;
        pFunction->SetName(pwszName);
        pFunction->AddRef();
        DefineVariable(pwszName, pFunction);
        // The const bit was taken out of the word for the prototype; here it is set again as an
        // attribute of the function object, whether or not the source says const.
        if (!HasException())
            pFunction->SetAttributes(nWord | modifierConst);
        VNObject::Release(pFunction);
        return;
    }
    VNFunctionObject *pFunction = nullptr;
    VNObject *pHeld = nullptr;
    if ((nWord & modifierStatic) == 0)
    {
        // An existing method of this name gains an overload and keeps the attributes it was
        // created with, since nWord is applied only to a new object. The count held in pHeld, from
        // FindMethod or from AddRef, is released at the end.
        pHeld = pEnclosing->FindMethod(pwszName);
        pFunction = KSystem::TypedCast<VNFunctionObject>(pHeld);
        if (pFunction == nullptr)
        {
            ReleaseObject(pHeld);
            pFunction = NewScriptFunction(nullptr, nullptr);
            if (pFunction == nullptr)
            {
                delete pPrototype;
                return;
            }
            pFunction->SetName(pwszName);
            pFunction->SetAttributes(nWord | modifierConst);
            pFunction->AddRef();
            pEnclosing->AddFunction(this, pwszName, pFunction);
            pHeld = pFunction;
        }
    }
    else
    {
        // A static function shares its names with the other members of the class. A function found
        // there gets a further prototype; a member of another kind is an error, and the prototype
        // is deleted before it is raised.
        VNObject *pMember = pEnclosing->GetMember(this, pwszName);
        if (pMember == nullptr)
        {
            pFunction = NewScriptFunction(nullptr, nullptr);
            if (pFunction == nullptr)
            {
                delete pPrototype;
                return;
            }
            pFunction->SetName(pwszName);
            pFunction->SetStaticClass(pEnclosing);
            pFunction->SetAttributes(nWord | modifierConst);
            pFunction->AddRef();
            ReleaseObject(pEnclosing->DefineMember(this, pwszName, pFunction));
            pHeld = pFunction;
        }
        else
        {
            VNObject *pTarget = pMember->Dereference();
            pFunction = pTarget != nullptr && pTarget->GetTypeId() == VNObject::typeFunction
                            ? static_cast<VNFunctionObject *>(pTarget)
                            : nullptr;
            if (pFunction == nullptr)
            {
                ReleaseObject(pMember);
                delete pPrototype;
                ThrowException(L"関数名が重複しています");
                return;
            }
            // The count to give back is that of the member as GetMember returned it, which may be
            // a reference, and not that of the function it leads to.
            pHeld = pMember;
        }
    }
    pFunction->AddPrototype(pPrototype, true);
    ReleaseObject(pHeld);
}

void VNContext::DefineVariables(VNCodeStream &stream, VNCodeSymbol *pName, uint32_t nWord, VNClass *pType,
                                VNClass *pEnclosing, const KSystem::KString *pAnnotation, uint32_t nFrom)
{
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pEnclosing);
    // One pass for each name of a list such as "int a = 1, b". The type and the modifiers hold for
    // all names, while the annotation passed in serves the first only.
    while (pName != nullptr && !HasException())
    {
        const wchar_t *pwszName = NameOf(pName);
        VNObject *pVariable = nullptr;
        if (pStructure != nullptr && (nWord & modifierStatic) == 0)
        {
            // A field of the structure's layout.
            uint32_t nCount = 0;
            VNObject *pInitial = nullptr;
            // For "int a[4]" the count becomes 4; without brackets it stays 0, which sets a single
            // field apart. A field takes either a length or an initial value: after a length, an
            // assignment meets the null pVariable further down and is refused.
            VNParenthesis *pLength = stream.TakeParenthesis(VNParenthesis::bracketSquare);
            if (pLength != nullptr)
            {
                VNCodeStream length(pLength);
                VNObject *pCount = Evaluate(length, 0);
                int64_t n = 0;
                // Accepts 0 to 0x7FFFFFFF. A missing value or one that is no integer is refused by
                // the same test, so the cast to uint32_t below loses nothing.
                if (!HasException() && (pCount == nullptr || !pCount->AsInteger(n) || n < 0 || n > 0x7FFFFFFF))
                    ThrowException(L"構造体メンバの配列長が不正です");
                ReleaseObject(pCount);
                nCount = (uint32_t)n;
                if (!HasException() && stream.TakeParenthesis(VNParenthesis::bracketSquare) != nullptr)
                    ThrowException(L"構造体メンバに多次元配列は使用できません");
            }
            else if (stream.TakeOperator(opAssign) != nullptr)
                pInitial = Evaluate(stream, 1);
            if (HasException())
            {
                ReleaseObject(pInitial);
                break;
            }
            pStructure->AddField(this, pwszName, pType, nWord, nCount, pInitial, AnnotationWord(pAnnotation));
        }
        else
        {
            // Creates a fresh value for each name, so "a, b" do not share one object. Without a
            // value the loop ends, and the rest of the statement is skipped only if an exception
            // is pending.
            pVariable = pType->NewDefaultValue(this);
            if (pVariable == nullptr)
                break;
            pVariable->SetAttributes(nWord);
            pVariable->SetAuxiliary(AnnotationWord(pAnnotation));
            // One count goes to the place that will hold the variable, the other keeps it usable
            // here for the initial value and the annotation, and is released at the end of the
            // pass.
            pVariable->AddRef();
            if (pEnclosing == nullptr)
            {
                if ((nWord & modifierStatic) != 0)
                {
                    // Nothing has taken the variable over yet, so both counts have to be given
                    // back.
                    ReleaseObject(pVariable);
                    ReleaseObject(pVariable);
                    ThrowException(L"static は不正な修飾です");
                    break;
                }
                DefineVariable(pwszName, pVariable);
            }
            else if ((nWord & modifierStatic) != 0)
                ReleaseObject(pEnclosing->DefineMember(this, pwszName, pVariable));
            else
            {
                // A variable that is not static belongs to the objects of the class, so it is
                // defined on the prototype instance and not on the class, which holds the static
                // ones.
                if (pEnclosing->GetPrototypeInstance() == nullptr)
                    pEnclosing->SetPrototypeInstance(new VNGenericObject(pEnclosing, VNObject::typeGenericObject));
                VNObject *pTemplate = pEnclosing->GetPrototypeInstance();
                ReleaseObject(pTemplate->DefineMember(this, pwszName, pVariable));
            }
        }
        // The variable is already in its place when the initial value is evaluated. If the
        // evaluation fails, the variable therefore stays defined with the default value of its
        // type.
        if (stream.TakeOperator(opAssign) != nullptr)
        {
            if (pVariable == nullptr)
                ThrowException(L"構造体メンバの初期値が記述されています");
            else
            {
                VNObject *pInitial = nullptr;
                try
                {
                    pInitial = Evaluate(stream, 1);
                    if (!HasException())
                        ReleaseObject(pVariable->OperatorMove(this, pInitial));
                }
                catch (...)
                {
                    // A C++ exception out of a host function (the initial
                    // value's): the value and the variable's extra count go
                    // as they go below.
                    ReleaseObject(pInitial);
                    ReleaseObject(pVariable);
                    throw;
                }
                ReleaseObject(pInitial);
            }
        }
        // A comment among the nodes of this variable describes it; the next
        // variable starts without one.
        const KSystem::KString *pFound = stream.FindAnnotation(nFrom);
        if (pVariable != nullptr && pFound != nullptr)
            pVariable->SetAuxiliary(AnnotationWord(pFound));
        ReleaseObject(pVariable);
        if (HasException())
            break;
        nFrom = stream.GetCursor();
        pAnnotation = nullptr;
        if (stream.TakeOperator(opComma) != nullptr)
        {
            pName = stream.TakeSymbol();
            if (pName == nullptr)
                ThrowException(L"変数定義で、',' の後に変数名がありません");
            continue;
        }
        // The last variable needs no semicolon when the stream ends right after it; any other node
        // here means that a separator is missing.
        if (stream.TakeOperator(opSemicolon) == nullptr && !stream.AtEnd())
            ThrowException(L"変数の初期値と次の変数が ',' で区切られていません");
        break;
    }
    // Errors inside the loop only break out of it, and the remaining nodes are passed over here,
    // once for all of them.
    if (HasException())
        stream.SkipStatement();
}

void VNContext::DefineTyped(VNCodeStream &stream, uint32_t nWord, VNClass *pType, uint32_t nKinds, VNClass *pEnclosing,
                            const KSystem::KString *pAnnotation)
{
    // Remembered before the name is taken, so that the search for an annotation in DefineVariables
    // also covers the nodes from the name on.
    uint32_t nFrom = stream.GetCursor();
    VNCodeSymbol *pName = stream.TakeSymbol();
    if (pName == nullptr)
    {
        VNCode *pNext = stream.Peek();
        VNParenthesis *pGroup = KSystem::TypedCast<VNParenthesis>(pNext);
        // A type followed directly by a round group is a constructor, provided the type is the
        // enclosing class. In the body of A, "A(int n) { }" has had A read as the type, so no name
        // is left and the group comes next. With any other type the name is simply missing.
        if (pGroup != nullptr && pGroup->GetBracket() == VNParenthesis::bracketRound && pEnclosing != nullptr &&
            pType == pEnclosing && (nKinds & definesFunctions) != 0)
        {
            DefineConstructor(stream, pGroup, nWord, pEnclosing, pAnnotation);
            return;
        }
        ThrowException(L"定義名が記述されていません");
        stream.SkipStatement();
        return;
    }
    VNCode *pAfter = stream.Peek();
    // A name with a round group after it is a function, even when the type is null for void. This
    // test must come before the refusal of void below, which is meant for variables only.
    if (pAfter != nullptr && pAfter->GetKind() == VNCode::kindParenthesis &&
        static_cast<VNParenthesis *>(pAfter)->GetBracket() == VNParenthesis::bracketRound &&
        (nKinds & definesFunctions) != 0)
    {
        DefineTypedFunction(stream, pName, nWord, pType, pEnclosing, pAnnotation);
        return;
    }
    if (pType == nullptr)
    {
        ThrowException(L"void 変数は定義できません");
        stream.SkipStatement();
        return;
    }
    if ((nKinds & definesVariables) == 0)
    {
        ThrowException(L"定義名が記述されていません");
        stream.SkipStatement();
        return;
    }
    DefineVariables(stream, pName, nWord, pType, pEnclosing, pAnnotation, nFrom);
}

} // namespace Velnor
