// Compiling the machine's script functions into Kovara2 modules: the walk
// over the namespaces, one function record per compiled prototype, loading
// the module into the execution VM and giving the prototypes their entry
// addresses; the module records that keep alive what the code names, the
// marked and retired prototypes, and the detachment of the modules.
#include "velnor/vn_virtual_machine.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "velnor/compiler/vn_compiler.h"
#include "velnor/vn_compiled_module.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

namespace Velnor {

namespace {

// An immediate holding a host address, as the compiler writes them.
uint64_t HostAddress(const void *p)
{
    // Going through a signed 64-bit value sign-extends a 32-bit pointer: 0x80001000 becomes
    // 0xFFFFFFFF80001000. A 64-bit pointer comes out unchanged.
    return (uint64_t)(int64_t)(intptr_t)p;
}

// The handle word of a code address: table 1, the module's index.
const uint32_t c_nCodeTable = 0x01000000;

// Raised (as an error of the run) when the finished module cannot be
// loaded.
const wchar_t c_wszNotLoaded[] = L"コンパイルしたモジュールを読み込めませんでした";

void AppendDecimal(KSystem::KString &strText, uint32_t n)
{
    // Ten digits hold the largest uint32_t, 4294967295. They are found lowest first and appended
    // backwards; the do loop runs once even for 0, which gives "0".
    wchar_t awcDigits[10];
    int nDigits = 0;
    do
    {
        awcDigits[nDigits++] = (wchar_t)(L'0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (nDigits > 0)
        strText.AppendChar(awcDigits[--nDigits]);
}

// Makes a separate record for the target logger, because the source belongs to a logger that
// CompileFunction drops after each prototype.
KSystem::KParserErrorLogger::ErrorRecord *CopyRecord(const KSystem::KParserErrorLogger::ErrorRecord &record)
{
    KSystem::KParserErrorLogger::ErrorRecord *pCopy = new KSystem::KParserErrorLogger::ErrorRecord;
    if (pCopy == nullptr)
        return nullptr;
    pCopy->strSourceName = record.strSourceName;
    pCopy->nLine = record.nLine;
    pCopy->nColumn = record.nColumn;
    pCopy->strLineText = record.strLineText;
    pCopy->strMessage = record.strMessage;
    pCopy->nUserParam = record.nUserParam;
    return pCopy;
}

void CopyErrorTo(KSystem::KParserErrorLogger *pLogger, const KSystem::KParserErrorLogger::ErrorRecord &record)
{
    KSystem::KParserErrorLogger::ErrorRecord *pCopy = CopyRecord(record);
    if (pCopy != nullptr)
        pLogger->AddError(pCopy);
}

void CopyWarningTo(KSystem::KParserErrorLogger *pLogger, const KSystem::KParserErrorLogger::ErrorRecord &record)
{
    KSystem::KParserErrorLogger::ErrorRecord *pCopy = CopyRecord(record);
    if (pCopy != nullptr)
        pLogger->AddWarning(pCopy);
}

void AddErrorText(KSystem::KParserErrorLogger *pLogger, const wchar_t *pwszMessage)
{
    KSystem::KParserErrorLogger::ErrorRecord *pRecord = new KSystem::KParserErrorLogger::ErrorRecord;
    if (pRecord == nullptr)
        return;
    pRecord->strMessage = pwszMessage;
    pLogger->AddError(pRecord);
}

} // namespace

// The module record ------------------------------------------------------------------

void *VNCompiledModule::operator new(size_t nSize) noexcept
{
    // As the operator is noexcept, a new expression gives null without running the constructor
    // when the heap returns null; the check in CompileClasses relies on this.
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void VNCompiledModule::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

VNCompiledModule::VNCompiledModule(NXSKovara2::ExecutableModuleMaker *pMaker) : m_pMaker(pMaker) {}

VNCompiledModule::~VNCompiledModule()
{
    // The record owns the maker, so a loaded module has to be detached from the execution VM
    // before its record is deleted.
    delete m_pMaker;
    for (uint32_t i = 0; i < m_arrayNames.GetLength(); i++)
        delete m_arrayNames[i];
    // Released by ReleaseReferences; what is left would only be lost.
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); i++)
        VNObject::Release(m_arrayObjects[i]);
}

// Binary search over the objects, which are sorted by address. A miss gives -(insert position) -
// 1, which keeps position 0 apart from index 0: a place before the first object is -1, one at
// position 3 is -4. HoldObject turns it back with -nIndex - 1.
int VNCompiledModule::FindObject(const VNObject *pObject) const
{
    uint32_t nLow = 0, nHigh = m_arrayObjects.GetLength();
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const VNObject *pAt = m_arrayObjects[nMiddle];
        if (pAt == pObject)
            return (int)nMiddle;
        if (pAt < pObject)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return -(int)nLow - 1;
}

// An object is held once however often the code names it, and null counts as held. The reference
// is added only after the insert has worked, so a false result leaves the object's count
// untouched.
bool VNCompiledModule::HoldObject(VNObject *pObject)
{
    if (pObject == nullptr)
        return true;
    const int nIndex = FindObject(pObject);
    if (nIndex >= 0)
        return true;
    if (m_arrayObjects.InsertAt((uint32_t)(-nIndex - 1), pObject) < 0)
        return false;
    pObject->AddRef();
    return true;
}

bool VNCompiledModule::HoldsObject(const VNObject *pObject) const
{
    return FindObject(pObject) >= 0;
}

// Works like FindObject, but the names are sorted by CompareNames; CopyName has to insert in that
// same order.
int VNCompiledModule::FindName(const wchar_t *pwszName) const
{
    uint32_t nLow = 0, nHigh = m_arrayNames.GetLength();
    const int nLength = KSystem::KString::TextLength(pwszName);
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const KSystem::KString *pAt = m_arrayNames[nMiddle];
        const int nOrder = VNMemberTable::CompareNames(pAt->GetBuffer(), (int)pAt->GetLength(), pwszName, nLength);
        if (nOrder == 0)
            return (int)nMiddle;
        if (nOrder < 0)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return -(int)nLow - 1;
}

// Gives the record's own copy of the text, one for equal names. The pointer stays good until the
// record is deleted: later inserts move the KString pointers in the array, not the strings, and
// ReleaseReferences leaves the names alone.
const wchar_t *VNCompiledModule::CopyName(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return nullptr;
    const int nIndex = FindName(pwszName);
    if (nIndex >= 0)
        return m_arrayNames[(uint32_t)nIndex]->GetTerminatedText();
    KSystem::KString *pCopy = new KSystem::KString(pwszName);
    if (pCopy == nullptr)
        return nullptr;
    // A differing length shows a copy that did not get the whole text; it is dropped rather than
    // embedded.
    if ((uint32_t)KSystem::KString::TextLength(pwszName) != pCopy->GetLength() ||
        m_arrayNames.InsertAt((uint32_t)(-nIndex - 1), pCopy) < 0)
    {
        delete pCopy;
        return nullptr;
    }
    return pCopy->GetTerminatedText();
}

void VNCompiledModule::ReleaseReferences(VNContext *pContext)
{
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); i++)
    {
        if (pContext != nullptr)
            pContext->ReleaseObject(m_arrayObjects[i]);
        else
            VNObject::Release(m_arrayObjects[i]);
    }
    // Emptying the list keeps the destructor from releasing the same objects again.
    m_arrayObjects.RemoveAll();
}

// What the compiler embeds -----------------------------------------------------------

uint64_t VNCompiler::EmbedObject(VNObject *pObject)
{
    // The machine outlives its modules; holding it would only make a cycle.
    if (m_pRecord != nullptr && pObject != m_pContext->GetVirtualMachine() && !m_pRecord->HoldObject(pObject))
        Decline();
    // The address is returned even after Decline, so callers get a value to write in either case.
    return HostAddress(pObject);
}

uint64_t VNCompiler::EmbedName(const wchar_t *pwszName)
{
    // Without a record no copy is made and the address of the caller's own text is embedded; that
    // text then has to outlive the code.
    if (m_pRecord == nullptr || pwszName == nullptr)
        return HostAddress(pwszName);
    const wchar_t *pwszCopy = m_pRecord->CopyName(pwszName);
    if (pwszCopy == nullptr)
    {
        Decline();
        return HostAddress(pwszName);
    }
    return HostAddress(pwszCopy);
}

uint64_t VNCompiler::EmbedPrototype(VNFunctionPrototype *pPrototype)
{
    if (pPrototype == nullptr)
        return 0;
    VNVirtualMachine *pMachine = m_pContext->GetVirtualMachine();
    // The mark keeps the embedded address usable when the prototype is replaced: RetirePrototype
    // only flags it, and DetachModules deletes it once the modules are gone.
    if (pMachine != nullptr)
        pMachine->MarkPrototype(pPrototype);
    if (m_pRecord != nullptr)
    {
        // Marking adds no reference, so the function and the class that the prototype points to
        // are held through the module record.
        EmbedObject(pPrototype->m_pFunction);
        EmbedObject(pPrototype->m_pOwnerClass);
    }
    return HostAddress(pPrototype);
}

// Marked and retired prototypes ---------------------------------------------------------

void VNVirtualMachine::MarkPrototype(VNFunctionPrototype *pPrototype)
{
    KSystem::KCriticalSectionLock lock(&m_csMarked);
    if (pPrototype->m_pMarkingMachine == this)
        return;
    // A prototype carries a single mark. One set by another machine stays in place, and this
    // machine does not list the prototype.
    if (pPrototype->m_pMarkingMachine != nullptr)
        return;
    // The mark is set only when the list took the prototype, since DetachModules goes through that
    // list to clear the marks again.
    if (m_arrayMarked.Add(pPrototype) >= 0)
        pPrototype->m_pMarkingMachine = this;
}

// Expects a prototype marked by this machine, since DetachModules deletes retired prototypes from
// the marked list alone. Until then the object stays, with m_pReplacement leading to its
// successor.
void VNVirtualMachine::RetirePrototype(VNFunctionPrototype *pPrototype, VNFunctionPrototype *pReplacement)
{
    // The replacement is marked too, so that a later replacement of it keeps
    // this link valid.
    if (pReplacement != nullptr)
        MarkPrototype(pReplacement);
    KSystem::KCriticalSectionLock lock(&m_csMarked);
    // The replacement may have stayed unmarked or carry another machine's mark. No link is kept
    // then, because this machine would not govern how long the replacement lives.
    if (pReplacement != nullptr && pReplacement->m_pMarkingMachine != this)
        pReplacement = nullptr;
    pPrototype->m_pReplacement = pReplacement;
    // Retiring a prototype again can change its replacement but is not counted twice.
    if (!pPrototype->m_bRetired)
        m_nRetired++;
    pPrototype->m_bRetired = true;
    pPrototype->m_pFunction = nullptr;
}

uint32_t VNVirtualMachine::GetRetiredPrototypeCount()
{
    KSystem::KCriticalSectionLock lock(&m_csMarked);
    return m_nRetired;
}

// The compiled-prototype list ---------------------------------------------------------

void *VNVirtualMachine::CompiledPrototype::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void VNVirtualMachine::CompiledPrototype::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// Searches by prototype address; a miss gives -(insert position) - 1, as in
// VNCompiledModule::FindObject.
int VNVirtualMachine::FindCompiledPrototype(const VNFunctionPrototype *pPrototype) const
{
    uint32_t nLow = 0, nHigh = m_arrayCompiled.GetLength();
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const VNFunctionPrototype *pAt = m_arrayCompiled[nMiddle]->m_pPrototype;
        if (pAt == pPrototype)
            return (int)nMiddle;
        if (pAt < pPrototype)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return -(int)nLow - 1;
}

namespace {

void EmptyCompiledList(KSystem::KArray<VNVirtualMachine::CompiledPrototype *> &array)
{
    for (uint32_t i = 0; i < array.GetLength(); i++)
        delete array[i];
    array.RemoveAll();
}

} // namespace

// Compiling -------------------------------------------------------------------------------

int VNVirtualMachine::CompileClasses(bool bOption, bool bNative, KSystem::KParserErrorLogger *pLogger)
{
    // One run makes one module, loaded whole or not at all: an error in a single accepted function
    // drops the code of the whole run and gives 1. A run that finds nothing to compile drops its
    // empty module too, but returns 0.
    if (m_pExecutionVM == nullptr || m_pPrimaryContext == nullptr)
        return 1;
    KSystem::KParserErrorLogger logger;
    if (pLogger == nullptr)
        pLogger = &logger;
    NXSKovara2::ExecutableModuleMaker *pMaker = new NXSKovara2::ExecutableModuleMaker();
    if (pMaker == nullptr)
        return 1;
    pMaker->InitializeHeader();
    VNCompiledModule *pRecord = new VNCompiledModule(pMaker);
    if (pRecord == nullptr)
    {
        delete pMaker;
        return 1;
    }
    // The list describes a single run. An entry left from an earlier one would be looked up by
    // symbol in the new maker below and could match a different function.
    EmptyCompiledList(m_arrayCompiled);
    m_arrayWalked.RemoveAll();
    VNCompiler *pCompiler = new VNCompiler(m_pPrimaryContext, pMaker);
    if (pCompiler == nullptr)
    {
        // The record owns the maker by now, so deleting the record frees both.
        delete pRecord;
        return 1;
    }
    pCompiler->SetOptions(1 | (bOption ? (uint32_t)VNCompiler::optionUncheckedStructures : 0));
    pCompiler->SetModuleRecord(pRecord);
    int nResult = CompileNamespace(pCompiler, this, pLogger);
    m_arrayWalked.RemoveAll();
    int nIndex = -1;
    if (nResult == 0 && m_arrayCompiled.GetLength() != 0)
    {
        if (pMaker->Finish() == 0)
            nIndex = m_pExecutionVM->AttachModule(pMaker);
        // The VM must not keep a maker that is deleted with its record below, so a module that
        // could not be listed is detached again.
        if (nIndex < 0 || m_arrayModules.Add(pRecord) < 0)
        {
            if (nIndex >= 0)
                m_pExecutionVM->DetachModule(pMaker);
            nIndex = -1;
            AddErrorText(pLogger, c_wszNotLoaded);
            nResult = 1;
        }
    }
    if (nIndex < 0)
    {
        // Nothing of this run is loaded: its prototypes get no entry
        // address (their compile-attempted flags stay set).
        pRecord->ReleaseReferences(m_pPrimaryContext);
        // The references were given back through the context just before; the destructor alone
        // would release them without one.
        delete pRecord;
    }
    else
    {
        if (bNative)
            pMaker->CompileNative(0, 0xFFFFFFFFu, 0xFFFFFFFFu);
        // The address is the symbol's in this module: a symbol of the same
        // name in a module loaded earlier (a function compiled before it was
        // redefined) is not this one.
        for (uint32_t i = 0; i < m_arrayCompiled.GetLength(); i++)
        {
            CompiledPrototype *pEntry = m_arrayCompiled[i];
            const NXSKovara2::FunctionInfo *pInfo = pMaker->GetFunctions().Find(pEntry->m_strSymbol);
            if (pInfo == nullptr)
                continue;
            // The handle takes the upper 32 bits and the function's start the lower ones: module
            // index 2 and start 0x40 give 0x0100000200000040. The cast has to come before the
            // shift, or the 32-bit handle would be lost.
            const uint64_t nAddress = (uint64_t)(c_nCodeTable | (uint32_t)nIndex) << 32 | pInfo->nStart;
            if (pEntry->m_pPrototype->m_nEntryAddress == ~0ull)
                pEntry->m_pPrototype->m_nEntryAddress = nAddress;
        }
    }
    delete pCompiler;
    return nResult;
}

// Compiles the functions among the elements and enters classes recursively; for a class its method
// table follows. An error makes the result 1 but does not stop the walk, so one run also reports
// on the functions that come later. A namespace that cannot be noted in m_arrayWalked is left out,
// because that list is what ends the recursion on cycles.
int VNVirtualMachine::CompileNamespace(VNCompiler *pCompiler, VNNamespace *pNamespace,
                                       KSystem::KParserErrorLogger *pLogger)
{
    // A class reachable from itself (a static member holding it) is walked
    // once.
    if (m_arrayWalked.Find(pNamespace) >= 0 || m_arrayWalked.Add(pNamespace) < 0)
        return 0;
    int nResult = 0;
    const uint32_t nCount = pNamespace->GetElementCount();
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pMember = pNamespace->GetElementAt(m_pPrimaryContext, i);
        if (pMember == nullptr)
            continue;
        // A variable (var f = function ...) holds its value behind a
        // reference.
        VNObject *pValue = pMember->Dereference();
        // pValue is reached through pMember and takes no reference of its own, so pMember is
        // released only after the compile.
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pValue);
        VNClass *pClass = KSystem::TypedCast<VNClass>(pValue);
        if (pFunction != nullptr && CompileFunction(pCompiler, pFunction, pLogger) != 0)
            nResult = 1;
        else if (pClass != nullptr && CompileNamespace(pCompiler, pClass, pLogger) != 0)
            nResult = 1;
        m_pPrimaryContext->ReleaseObject(pMember);
    }
    VNClass *pClass = KSystem::TypedCast<VNClass>(pNamespace);
    // The flag covers the method table alone, which is passed over once it is set, even if a
    // method had errors; the elements above are walked regardless.
    if (pClass != nullptr && pClass->m_bCompiled == 0)
    {
        VNMemberTable &methods = pClass->GetMethodTable();
        for (uint32_t i = 0; i < methods.GetCount(); i++)
        {
            VNMemberEntry *pEntry = methods.GetAt(i);
            VNFunctionObject *pFunction =
                pEntry != nullptr ? KSystem::TypedCast<VNFunctionObject>(pEntry->m_pValue) : nullptr;
            if (pFunction == nullptr)
                continue;
            // Keeps the function alive through the compile, whatever becomes of its table entry
            // meanwhile.
            pFunction->AddRef();
            if (CompileFunction(pCompiler, pFunction, pLogger) != 0)
                nResult = 1;
            m_pPrimaryContext->ReleaseObject(pFunction);
        }
        pClass->m_bCompiled = 1;
    }
    return nResult;
}

// Offers each prototype of the function to the compiler. An accepted one passes its messages on at
// their own level. A declined one has its errors turned into warnings and leaves the result as it
// is, because the function can still run interpreted.
int VNVirtualMachine::CompileFunction(VNCompiler *pCompiler, VNFunctionObject *pFunction,
                                      KSystem::KParserErrorLogger *pLogger)
{
    int nResult = 0;
    NXSKovara2::ExecutableModuleMaker *pMaker = pCompiler->GetMaker();
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); i++)
    {
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(i);
        // Passed over are prototypes already tried, those with code or a native function, and
        // those in this run's list. The last test also ensures that the search further down gives
        // an insert position, not an index.
        if (pPrototype == nullptr || pPrototype->m_bCompileAttempted || pPrototype->m_nEntryAddress != ~0ull ||
            pPrototype->m_pfnNative != nullptr || FindCompiledPrototype(pPrototype) >= 0)
            continue;
        KSystem::KString strBase;
        if (pPrototype->m_pOwnerClass != nullptr)
        {
            strBase = pPrototype->m_pOwnerClass->GetQualifiedName();
            strBase.AppendChar(L'.');
        }
        if (pFunction->GetName().GetLength() != 0)
            strBase.Append(pFunction->GetName());
        else
            strBase.AppendText(L"function");
        KSystem::KString strSymbol = strBase;
        // CompileClasses finds the function again by its symbol, so the symbol has to be unique in
        // the maker. Three prototypes of Foo.bar become "Foo.bar", "Foo.bar0" and "Foo.bar1";
        // starting from strBase each time keeps the numbers from piling up as "Foo.bar01".
        for (uint32_t n = 0; pMaker->GetFunctions().Find(strSymbol) != nullptr; n++)
        {
            strSymbol = strBase;
            AppendDecimal(strSymbol, n);
        }

        // The function opened here has to be closed on each path below, by EndFunction or
        // CancelFunction.
        pMaker->BeginFunction(strSymbol.GetTerminatedText());
        // Messages are gathered apart, because only the outcome of the compile tells whether the
        // caller gets them as errors or as warnings.
        KSystem::KParserErrorLogger logger;
        if (pLogger->IsTraceEnabled())
            logger.EnableTrace();
        const bool bAccepted = pCompiler->CompileFunction(pPrototype->m_pOwnerClass, pPrototype, &logger);
        if (bAccepted)
        {
            for (uint32_t k = 0; k < logger.GetErrorCount(); k++)
                CopyErrorTo(pLogger, *logger.GetErrorAt(k));
            for (uint32_t k = 0; k < logger.GetWarningCount(); k++)
                CopyWarningTo(pLogger, *logger.GetWarningAt(k));
            if (logger.GetErrorCount() != 0)
                nResult = 1;
            CompiledPrototype *pEntry = new CompiledPrototype;
            const int nAt = FindCompiledPrototype(pPrototype);
            if (pEntry != nullptr)
            {
                pEntry->m_pPrototype = pPrototype;
                pEntry->m_strSymbol = strSymbol;
            }
            // The position -nAt - 1 keeps the list sorted by address: nAt = -3 inserts at 2.
            if (pEntry == nullptr || m_arrayCompiled.InsertAt((uint32_t)(-nAt - 1), pEntry) < 0)
            {
                // Without its entry the function stays interpreted.
                delete pEntry;
                pMaker->CancelFunction();
            }
            else
            {
                // Its record names the prototype: the prototype must outlive
                // the module, as a call site's does.
                pCompiler->EmbedPrototype(pPrototype);
                pMaker->EndFunction();
            }
        }
        else
        {
            for (uint32_t k = 0; k < logger.GetErrorCount(); k++)
                CopyWarningTo(pLogger, *logger.GetErrorAt(k));
            for (uint32_t k = 0; k < logger.GetWarningCount(); k++)
                CopyWarningTo(pLogger, *logger.GetWarningAt(k));
            pMaker->CancelFunction();
        }
        // Set after a refusal as well, so that later runs do not try the prototype again.
        pPrototype->m_bCompileAttempted = true;
    }
    return nResult;
}

// Detachment ---------------------------------------------------------------------------

void VNVirtualMachine::DetachModules()
{
    // The order matters: modules leave the VM first, then references, records with their makers,
    // and marks go. Module code must not be running by now, nor be entered later, since the names
    // and retired prototypes it points to are freed here.
    NXSKovara2::StandardVM *pVM = m_pExecutionVM;
    if (pVM != nullptr)
    {
        for (uint32_t i = 0; i < m_arrayModules.GetLength(); i++)
            pVM->DetachModule(m_arrayModules[i]->GetMaker());
    }
    // The references go first: a function object released here may retire
    // its marked prototypes into the list deleted below.
    for (uint32_t i = 0; i < m_arrayModules.GetLength(); i++)
        m_arrayModules[i]->ReleaseReferences(m_pPrimaryContext);
    for (uint32_t i = 0; i < m_arrayModules.GetLength(); i++)
        delete m_arrayModules[i];
    m_arrayModules.RemoveAll();
    EmptyCompiledList(m_arrayCompiled);

    // Retired prototypes are gathered under the lock but deleted after it is given up, so that
    // their destructors do not run while m_csMarked is held.
    KSystem::KArray<VNFunctionPrototype *> arrayRetired;
    {
        KSystem::KCriticalSectionLock lock(&m_csMarked);
        for (uint32_t i = 0; i < m_arrayMarked.GetLength(); i++)
        {
            VNFunctionPrototype *pPrototype = m_arrayMarked[i];
            // RetirePrototype cut a retired prototype off from its function, so it is deleted from
            // here; the others live on and only lose their mark and address.
            if (pPrototype->m_bRetired)
            {
                arrayRetired.Add(pPrototype);
                continue;
            }
            // Its code is gone: it runs in the interpreter from now on.
            pPrototype->m_pMarkingMachine = nullptr;
            pPrototype->m_nEntryAddress = ~0ull;
        }
        m_arrayMarked.RemoveAll();
        m_nRetired = 0;
    }
    for (uint32_t i = 0; i < arrayRetired.GetLength(); i++)
    {
        // Clearing the mark first means the destructor does not meet a prototype that still names
        // this machine.
        arrayRetired[i]->m_pMarkingMachine = nullptr;
        delete arrayRetired[i];
    }
}

} // namespace Velnor
