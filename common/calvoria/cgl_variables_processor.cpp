/*
 * Connects a scenario's tags and saved states to script objects that hold its flags, read marks
 * and deed counters. Configure or the setters supply the objects, which are reached through a
 * script context that SetVirtualMachine creates and Detach deletes. Read marks exist twice: as
 * Base64 strings inside the shared flags and as decoded bits in a sorted table. MarkRead changes
 * only the bits, so FlushReadMarks must run before the strings are saved, as SaveSharedFlags does.
 * Every counted value has to be released before the context it belongs to.
 */
#include "common/calvoria/cgl_variables_processor.h"

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_trace.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_reference.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <limits>
#include <string>

namespace CalvoriaGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(CalvoriaGL::CGLVariablesProcessor, CalvoriaGL::CGLLumicFuncProcessor)

CGLTagRecord *CGLVariablesProcessor::s_pTagList = nullptr;

namespace {

// Null means the attribute is absent; an attribute that is present but empty gives an empty text
// instead, and some handlers treat the two differently.
const wchar_t *AttributeOf(CGLCode *pCode, const wchar_t *pwszName)
{
    const KSystem::KString *pValue = pCode->GetAttribute(pwszName);
    return pValue != nullptr ? CGLTextOf(*pValue) : nullptr;
}

bool IsNonEmpty(const wchar_t *pwszText)
{
    return pwszText != nullptr && *pwszText != 0;
}

// UTF-16 units compared as unsigned numbers, a prefix first.
int CompareKeys(const wchar_t *p, const wchar_t *q)
{
    for (;; ++p, ++q)
    {
        // The casts keep the order the same where wchar_t is signed or wider than 16 bits. The
        // table of read marks is sorted by this order, so changing it affects every lookup.
        const uint16_t a = (uint16_t)*p, b = (uint16_t)*q;
        if (a != b)
            return a < b ? -1 : 1;
        if (a == 0)
            return 0;
    }
}

// The last test also admits spaces, line breaks and the terminating zero, so a caller that scans a
// text must check for its end separately.
bool IsBase64Character(wchar_t ch)
{
    return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z') || (ch >= L'0' && ch <= L'9') || ch == L'+' ||
           ch == L'/' || ch == L'=' || ch <= L' ';
}

CGLVariablesProcessor *VariablesOf(CGLLumicProcessor *pProcessor)
{
    return static_cast<CGLVariablesProcessor *>(pProcessor);
}

// Passing a label counts as a deed named after the module title and the id: title "main" with id
// "start" counts "main#start". Only a missing id is skipped; an empty one is counted as "main#".
int TagLabel(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const wchar_t *pwszId = AttributeOf(pCode, L"id");
    if (pThread->GetModule() == nullptr || pwszId == nullptr)
        return tagAdvance;
    KSystem::KString strName(pThread->GetModuleTitle());
    strName += L"#";
    strName += pwszId;
    VariablesOf(pProcessor)->AddDeed(CGLTextOf(strName));
    return tagAdvance;
}

int TagAddDeed(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    const wchar_t *pwszVar = AttributeOf(pCode, L"var");
    if (IsNonEmpty(pwszVar))
        VariablesOf(pProcessor)->AddDeed(pwszVar);
    return tagAdvance;
}

// init_sflag (bReplace false) and set_sflag: the member set to the value of
// "expr".  An expression that fails gives no value and leaves the member as
// it was (the kernel has reported the exception).
int SetSharedFlag(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode, bool bReplace)
{
    CGLVariablesProcessor *pVariables = VariablesOf(pProcessor);
    Velnor::VNObject *pShared = pVariables->SharedFlagsForTags();
    const wchar_t *pwszVar = AttributeOf(pCode, L"var");
    const wchar_t *pwszExpr = AttributeOf(pCode, L"expr");
    if (pShared == nullptr || !IsNonEmpty(pwszVar) || !IsNonEmpty(pwszExpr))
        return tagAdvance;
    Velnor::VNContext *pContext = pVariables->GetContext();
    if (!bReplace)
    {
        // The initialising form sets a member only while it holds no value, so running the tag
        // again keeps what the player has already reached. The expression is not even evaluated in
        // that case.
        Velnor::VNObjectHolder member(pShared->GetMember(pContext, pwszVar), pContext);
        // Looking up a member may leave an exception pending in the context; it is cleared so that
        // the next script call does not start with it.
        pContext->ClearException();
        if (!Velnor::IsNullValue(member.m_pValue))
            return tagAdvance;
    }
    Velnor::VNObjectHolder value = pProcessor->EvaluateValue(pThread, pwszExpr);
    if (value.m_pValue == nullptr)
        return tagAdvance;
    // Detach hands the value's count over to SetMember, and the holder gives back the count of the
    // returned member when it goes out of scope.
    Velnor::VNObjectHolder stored(pShared->SetMember(pContext, pwszVar, value.Detach()), pContext);
    pContext->ClearException();
    return tagAdvance;
}

int TagInitSflag(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    return SetSharedFlag(pProcessor, pThread, pCode, false);
}

int TagSetSflag(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    return SetSharedFlag(pProcessor, pThread, pCode, true);
}

// The value as an integer; 0 for no value and for one that is not a number
// (a text counts when it is a whole decimal number).
int64_t IntegerOrZero(const Velnor::VNObjectHolder &value)
{
    Velnor::VNObject *pValue = value.m_pValue != nullptr ? value.m_pValue->Dereference() : nullptr;
    int64_t nValue = 0;
    if (pValue == nullptr)
        return 0;
    if (pValue->IsInteger() || pValue->IsNumber())
        return pValue->AsInteger(nValue) ? nValue : 0;
    KSystem::KString strText;
    if (!pValue->IsString() || !pValue->ToString(strText))
        return 0;
    const wchar_t *pwszText = CGLTextOf(strText);
    wchar_t *pwszEnd = nullptr;
    // wcstoll sets errno on overflow but does not reset it on success, so an old error has to be
    // cleared first.
    errno = 0;
    nValue = std::wcstoll(pwszText, &pwszEnd, 10);
    // Trailing blanks are skipped, as wcstoll already skips leading ones: " 12 " gives 12, while
    // "12a" stops at the letter and gives 0. A number outside the 64-bit range also gives 0.
    while (pwszEnd != nullptr && *pwszEnd != 0 && *pwszEnd <= L' ')
        ++pwszEnd;
    return errno == 0 && pwszEnd != pwszText && pwszEnd != nullptr && *pwszEnd == 0 ? nValue : 0;
}

int TagAddSflag(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLVariablesProcessor *pVariables = VariablesOf(pProcessor);
    Velnor::VNObject *pShared = pVariables->SharedFlagsForTags();
    const wchar_t *pwszVar = AttributeOf(pCode, L"var");
    const wchar_t *pwszExpr = AttributeOf(pCode, L"expr");
    if (pShared == nullptr || !IsNonEmpty(pwszVar) || !IsNonEmpty(pwszExpr))
        return tagAdvance;
    const int64_t nValue = pShared->GetIntegerMember(pVariables->GetContext(), pwszVar, 0);
    const int64_t nAdd = IntegerOrZero(pProcessor->EvaluateValue(pThread, pwszExpr));
    // Adding as unsigned numbers makes an overflow wrap round instead of being undefined, unlike
    // AddDeed, which stops at the maximum. An expression without a usable number adds 0, but the
    // member is still written.
    pShared->SetIntegerMember(pVariables->GetContext(), pwszVar, (int64_t)((uint64_t)nValue + (uint64_t)nAdd));
    return tagAdvance;
}

// The parameter type makes the compiler check a handler's signature here, before the record stores
// it as an untyped pointer.
const void *Handler(CGLTagHandler pfnHandler)
{
    return reinterpret_cast<const void *>(pfnHandler);
}

} // namespace

// A new tag needs both a record here and a higher tagCount; raising the count alone would leave an
// empty record at the end.
CGLTagRecord CGLVariablesProcessor::s_aTagRecords[tagCount] = {
    {L"label", Handler(&TagLabel), nullptr},          {L"add_deed", Handler(&TagAddDeed), nullptr},
    {L"init_sflag", Handler(&TagInitSflag), nullptr}, {L"set_sflag", Handler(&TagSetSflag), nullptr},
    {L"add_sflag", Handler(&TagAddSflag), nullptr},
};

CGLVariablesProcessor::CGLVariablesProcessor()
    : CGLLumicFuncProcessor(s_pTagList, L"variables"), m_pVM(nullptr), m_pContext(nullptr), m_strReadMember(L".read"),
      m_strDeedMember(L".deed")
{}

CGLVariablesProcessor::~CGLVariablesProcessor()
{
    // Runs before the members are destroyed, so the holders are already empty when their own
    // destructors run and none refers to the deleted context. A Detach made earlier does no harm,
    // since a second one finds only nulls.
    Detach();
}

NSLObject *CGLVariablesProcessor::CreateObject()
{
    return new CGLVariablesProcessor;
}

void CGLVariablesProcessor::Report(const wchar_t *pwszMessage)
{
    if (m_pKernel != nullptr)
        m_pKernel->ErrorOutput(pwszMessage);
    else
        KSystem::Trace("%s", KSystem::KString(pwszMessage).ToMultiByte().GetBuffer());
}

void CGLVariablesProcessor::Hold(Velnor::VNObjectHolder &holder, Velnor::VNObject *pObject)
{
    // The new count is taken before Assign gives up the old one, so holding the object that is
    // already held cannot destroy it in between.
    if (pObject != nullptr)
        pObject->AddRef();
    holder.Assign(pObject);
    // Set after Assign, so that the previous object is given up while the holder still has the
    // context it was held with.
    holder.m_pContext = m_pContext;
}

// Leaves all four objects unset, so the flags must be supplied again afterwards. The context is
// owned here, but the machine is only referred to. Returns false for a null machine, which leaves
// the processor without a context.
bool CGLVariablesProcessor::SetVirtualMachine(Velnor::VNVirtualMachine *pMachine)
{
    // Values held through the old context are given back before it goes.
    ClearReadMarks();
    for (Velnor::VNObjectHolder *pHolder :
         {&m_holderGameFlags, &m_holderSharedFlags, &m_holderReadMarks, &m_holderDeeds})
        Hold(*pHolder, nullptr);
    delete m_pContext;
    m_pVM = pMachine;
    m_pContext = pMachine != nullptr ? new Velnor::VNContext(pMachine, nullptr) : nullptr;
    for (Velnor::VNObjectHolder *pHolder :
         {&m_holderGameFlags, &m_holderSharedFlags, &m_holderReadMarks, &m_holderDeeds})
        pHolder->m_pContext = m_pContext;
    return m_pContext != nullptr;
}

void CGLVariablesProcessor::SetGameFlags(Velnor::VNObject *pObject)
{
    Hold(m_holderGameFlags, pObject);
}

// Changes only this object: the read marks and deeds stay bound to the earlier maps until
// BindReadMarks and BindDeeds are called.
void CGLVariablesProcessor::SetSharedFlags(Velnor::VNObject *pObject)
{
    Hold(m_holderSharedFlags, pObject);
}

void CGLVariablesProcessor::SetDeeds(Velnor::VNObject *pObject)
{
    Hold(m_holderDeeds, pObject);
}

void CGLVariablesProcessor::SetReadMarks(Velnor::VNObject *pObject)
{
    Hold(m_holderReadMarks, pObject);
    // The table mirrors the map, so a new map means decoding again. Marks not yet flushed are
    // dropped.
    LoadReadMarks();
}

Velnor::VNObject *CGLVariablesProcessor::SharedFlagsForTags() const
{
    return m_pContext != nullptr ? m_holderSharedFlags.m_pValue : nullptr;
}

// Having no game flags counts as success, because there is nothing to save. The shared flags are
// left out on purpose of the playthrough's state; SaveSharedFlags writes them.
int CGLVariablesProcessor::SaveState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    Velnor::VNObject *pFlags = m_holderGameFlags.m_pValue;
    if (pElement == nullptr || pFlags == nullptr || m_pContext == nullptr)
        return KSystem::statusSuccess;
    KSystem::KXMLDocument *pChild = pElement->CreateNode();
    if (pChild == nullptr)
        return KSystem::statusFailed;
    pChild->SetTag(L"game_flags");
    pFlags->WriteToXML(m_pContext, pChild);
    m_pContext->ClearException();
    pElement->AddChildNode(pChild);
    return KSystem::statusSuccess;
}

namespace {

// Skips nodes that are not elements, such as text between tags, and accepts a null parent. The tag
// is not compared, so the flags must be the first element under the node given to the restoring
// methods.
KSystem::KXMLDocument *FirstChildElement(KSystem::KXMLDocument *pElement)
{
    for (uint32_t i = 0; pElement != nullptr && i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild != nullptr && pChild->GetNodeType() == KSystem::KXMLDocument::nodeElement)
            return pChild;
    }
    return nullptr;
}

} // namespace

// A state without a child element is accepted too, and the game flags then keep their current
// values.
int CGLVariablesProcessor::RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    Velnor::VNObject *pFlags = m_holderGameFlags.m_pValue;
    KSystem::KXMLDocument *pChild = FirstChildElement(pElement);
    if (pFlags != nullptr && pChild != nullptr && m_pContext != nullptr)
    {
        pFlags->ReadFromXML(m_pContext, pChild);
        m_pContext->ClearException();
    }
    return KSystem::statusSuccess;
}

int CGLVariablesProcessor::OnRestored(CGLKernel *)
{
    return KSystem::statusSuccess;
}

void CGLVariablesProcessor::Configure(KSystem::KXMLDocument *pConfiguration)
{
    KSystem::KXMLDocument *pVariables = pConfiguration != nullptr ? pConfiguration->GetChild(L"variables") : nullptr;
    if (pVariables == nullptr || m_pKernel == nullptr)
        return;
    struct Binding
    {
        const wchar_t *m_pwszAttribute;
        Velnor::VNObjectHolder *m_pHolder;
    };
    for (const Binding &binding :
         {Binding{L"game_flags", &m_holderGameFlags}, Binding{L"shared_flags", &m_holderSharedFlags}})
    {
        const KSystem::KString *pExpression = pVariables->GetAttribute(binding.m_pwszAttribute);
        // A missing attribute keeps the object held so far, whereas an expression that gives no
        // value clears it.
        if (pExpression == nullptr)
            continue;
        Velnor::VNObjectHolder value = m_pKernel->EvaluateText(CGLTextOf(*pExpression), nullptr);
        // The evaluated value is released at the end of this pass, so Hold takes a count of its
        // own on the object behind it.
        Hold(*binding.m_pHolder, value.m_pValue != nullptr ? value.m_pValue->Dereference() : nullptr);
    }
    // Both maps live inside the shared flags, so without them there is nothing to bind. The names
    // are read before the binding below because BindMap looks the maps up by them.
    if (m_holderSharedFlags.m_pValue == nullptr)
        return;
    m_strReadMember = pVariables->GetAttrString(L"shared_read", L".read");
    m_strDeedMember = pVariables->GetAttrString(L"shared_deed", L".deed");
    BindReadMarks();
    BindDeeds();
}

// Empties only the game flags; read marks and deeds belong to the shared flags and outlive a
// restart of the scenario.
void CGLVariablesProcessor::ResetScenario()
{
    Velnor::VNObject *pFlags = m_holderGameFlags.m_pValue;
    if (pFlags == nullptr || m_pContext == nullptr)
        return;
    bool bFound = false;
    Velnor::VNObject *pResult =
        m_pContext->CallMethodByName(pFlags, pFlags->GetClass(), L"clear", nullptr, 0, 0, &bFound);
    // The result is of no interest, but its count still has to be given back.
    m_pContext->ReleaseObject(pResult);
    // A game-flags object without a working "clear" keeps its values.
    m_pContext->ClearException();
}

// Discards marks that have not been flushed, so the shared flags must be saved first. The order is
// fixed: marks and holders give up their values while the context still exists, and only then is
// it deleted.
void CGLVariablesProcessor::Detach()
{
    ClearReadMarks();
    for (Velnor::VNObjectHolder *pHolder :
         {&m_holderGameFlags, &m_holderSharedFlags, &m_holderReadMarks, &m_holderDeeds})
        Hold(*pHolder, nullptr);
    delete m_pContext;
    m_pContext = nullptr;
    m_pVM = nullptr;
    for (Velnor::VNObjectHolder *pHolder :
         {&m_holderGameFlags, &m_holderSharedFlags, &m_holderReadMarks, &m_holderDeeds})
        pHolder->m_pContext = nullptr;
}

// The pointer returned is borrowed, as the member keeps the map alive. Callers pass it straight to
// Hold to get a count of their own.
Velnor::VNObject *CGLVariablesProcessor::BindMap(const KSystem::KString &strMember)
{
    Velnor::VNObject *pShared = m_holderSharedFlags.m_pValue;
    if (pShared == nullptr || m_pContext == nullptr || strMember.GetLength() == 0)
        return nullptr;
    Velnor::VNObjectHolder member(pShared->GetMember(m_pContext, CGLTextOf(strMember)), m_pContext);
    m_pContext->ClearException();
    if (!Velnor::IsNullValue(member.m_pValue))
        return member.m_pValue->Dereference();
    Velnor::VNClass *pMapClass = m_pContext->GetClassAt(Velnor::VNContext::classHashMap);
    Velnor::VNObject *pMap = pMapClass != nullptr ? pMapClass->Construct(m_pContext, nullptr) : nullptr;
    if (pMap == nullptr)
        return nullptr;
    // SetMember takes over one count, and this extra one keeps the map valid until the outcome is
    // known.
    pMap->AddRef();
    Velnor::VNObjectHolder stored(pShared->SetMember(m_pContext, CGLTextOf(strMember), pMap), m_pContext);
    m_pContext->ClearException();
    if (stored.m_pValue == nullptr)
    {
        Velnor::VNObject::Release(pMap);
        return nullptr;
    }
    // The member holds the map now; this count only spans the return.
    Velnor::VNObject::DropReference(pMap);
    return pMap;
}

void CGLVariablesProcessor::BindReadMarks()
{
    Hold(m_holderReadMarks, BindMap(m_strReadMember));
    // Also runs when no map could be bound, which then leaves the table empty rather than showing
    // marks of an earlier map.
    LoadReadMarks();
}

void CGLVariablesProcessor::BindDeeds()
{
    Hold(m_holderDeeds, BindMap(m_strDeedMember));
}

// Returns the box and not the string in it, so that FlushReadMarks can later reach the string the
// map stores. The caller owns the returned count and gives it to a ReadMark.
Velnor::VNObject *CGLVariablesProcessor::ValueBoxOf(const wchar_t *pwszKey)
{
    Velnor::VNObject *pMap = m_holderReadMarks.m_pValue;
    if (pMap == nullptr || m_pContext == nullptr)
        return nullptr;
    Velnor::VNObject *pBox = pMap->GetMember(m_pContext, pwszKey);
    m_pContext->ClearException();
    if (!Velnor::IsNullValue(pBox))
        return pBox;
    // A box without a value still carries a count, which is released before the pointer is
    // overwritten.
    m_pContext->ReleaseObject(pBox);
    pBox = pMap->SetMember(m_pContext, pwszKey, m_pContext->NewString(L""));
    m_pContext->ClearException();
    return pBox;
}

// Binary search that gives the first entry not less than the key. For entries "a", "c", "e" and
// the key "d", mid 1 moves lo to 2, mid 2 moves hi to 2, and the result is 2. It equals the table
// size when all keys are smaller, so callers check the range before reading the entry.
size_t CGLVariablesProcessor::LowerBound(const wchar_t *pwszKey) const
{
    size_t lo = 0, hi = m_tableReadMarks.size();
    while (lo < hi)
    {
        const size_t mid = (lo + hi) / 2;
        if (CompareKeys(CGLTextOf(m_tableReadMarks[mid].first), pwszKey) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Keeps the table sorted and each key unique: an existing entry gets the new mark and its old one
// is destroyed. Entries may move on insertion, but the marks are allocated separately, so pointers
// to them stay valid.
void CGLVariablesProcessor::InsertReadMark(const wchar_t *pwszKey, std::unique_ptr<ReadMark> pMark)
{
    const size_t position = LowerBound(pwszKey);
    if (position < m_tableReadMarks.size() && CompareKeys(CGLTextOf(m_tableReadMarks[position].first), pwszKey) == 0)
        m_tableReadMarks[position].second = std::move(pMark);
    else
        m_tableReadMarks.emplace(m_tableReadMarks.begin() + (ptrdiff_t)position, KSystem::KString(pwszKey),
                                 std::move(pMark));
}

void CGLVariablesProcessor::ClearReadMarks()
{
    m_tableReadMarks.clear();
}

void CGLVariablesProcessor::LoadReadMarks()
{
    ClearReadMarks();
    Velnor::VNObject *pMap = m_holderReadMarks.m_pValue;
    if (pMap == nullptr || m_pContext == nullptr)
        return;
    // The keys are copied before any value is fetched, because ValueBoxOf may store new members in
    // the same map and so disturb a walk by index.
    std::vector<KSystem::KString> arrayKeys;
    for (uint32_t i = 0; i < pMap->GetElementCount(); ++i)
    {
        const wchar_t *pwszName = pMap->GetElementNameAt(i);
        arrayKeys.emplace_back(pwszName != nullptr ? pwszName : L"");
    }
    for (const KSystem::KString &strKey : arrayKeys)
    {
        std::unique_ptr<ReadMark> pMark(new ReadMark);
        pMark->m_handleValue.m_pContext = m_pContext;
        // Assign takes over the count that ValueBoxOf returns, so no further AddRef is needed.
        pMark->m_handleValue.Assign(ValueBoxOf(CGLTextOf(strKey)));
        Velnor::VNObject *pValue =
            pMark->m_handleValue.m_pValue != nullptr ? pMark->m_handleValue.m_pValue->Dereference() : nullptr;
        KSystem::KString strText;
        if (pValue != nullptr)
            pValue->ToString(strText);
        // Decoding stops at the first character outside the alphabet.
        const wchar_t *pwszText = CGLTextOf(strText);
        int nLength = 0;
        while (pwszText[nLength] != 0 && IsBase64Character(pwszText[nLength]))
            ++nLength;
        KSystem::KArray<uint8_t> arrayBytes;
        KSystem::DecodeBase64(arrayBytes, pwszText, nLength);
        uint32_t nBytes = arrayBytes.GetLength();
        // The limit is 1048576 bits, or 131072 bytes. Only the decoded copy is cut here; the
        // script string stays as it is until a new mark makes the entry dirty and it is flushed.
        if (nBytes > maxReadMarkBytes)
        {
            const std::wstring strMessage = std::wstring(L"read marks of ") + CGLTextOf(strKey) + L" cut to " +
                                            std::to_wstring(maxReadMarkBytes) + L" bytes\n";
            Report(strMessage.c_str());
            nBytes = maxReadMarkBytes;
        }
        pMark->m_bytes.assign(arrayBytes.GetBuffer(), arrayBytes.GetBuffer() + nBytes);
        // The string does not store an exact bit count, so it is rounded up to whole bytes: 11
        // bits saved as 2 bytes come back as 16. The 5 extra bits are zero and read as unread.
        pMark->m_nBits = nBytes * 8;
        InsertReadMark(CGLTextOf(strKey), std::move(pMark));
    }
}

const CGLVariablesProcessor::ReadMark *CGLVariablesProcessor::FindReadMark(const wchar_t *pwszKey) const
{
    // A null key stands for the empty key, in MarkRead as well, so both reach the same entry.
    const wchar_t *pwszSafe = pwszKey != nullptr ? pwszKey : L"";
    const size_t position = LowerBound(pwszSafe);
    if (position < m_tableReadMarks.size() && CompareKeys(CGLTextOf(m_tableReadMarks[position].first), pwszSafe) == 0)
        return m_tableReadMarks[position].second.get();
    return nullptr;
}

void CGLVariablesProcessor::MarkRead(const wchar_t *pwszKey, int64_t nIndex)
{
    const wchar_t *pwszSafe = pwszKey != nullptr ? pwszKey : L"";
    // Checked in 64 bits before the index is narrowed, and before the lookup, so a refused index
    // neither wraps to a valid one nor creates an entry.
    if (nIndex < 0 || nIndex >= (int64_t)maxReadMarkBits)
    {
        const std::wstring strMessage = L"read mark " + std::to_wstring(nIndex) + L" of " + pwszSafe +
                                        L" refused (at most " + std::to_wstring(maxReadMarkBits) + L" bits)\n";
        Report(strMessage.c_str());
        return;
    }
    ReadMark *pMark = const_cast<ReadMark *>(FindReadMark(pwszSafe));
    // The first mark of a key also creates its string in the map. Without a map or a context there
    // is nowhere to store it, and the mark is dropped.
    if (pMark == nullptr)
    {
        Velnor::VNObject *pBox = ValueBoxOf(pwszSafe);
        if (pBox == nullptr)
            return;
        std::unique_ptr<ReadMark> pNew(new ReadMark);
        pNew->m_handleValue.m_pContext = m_pContext;
        pNew->m_handleValue.Assign(pBox);
        // The plain pointer is taken before ownership moves into the table and remains valid
        // afterwards.
        pMark = pNew.get();
        InsertReadMark(pwszSafe, std::move(pNew));
    }
    const uint32_t i = (uint32_t)nIndex;
    // Growing never shortens the bytes, since the index is at or past the current end. For index
    // 10 in an empty mark the size becomes 2 bytes and the count 11; the new bytes are zero, so
    // skipped indexes stay unread.
    if (i >= pMark->m_nBits)
    {
        pMark->m_bytes.resize(i / 8 + 1, 0);
        pMark->m_nBits = i + 1;
    }
    // The highest bit of a byte comes first: index 10 is byte 1 with the mask 0x80 >> 2, which is
    // 0x20.
    pMark->m_bytes[i / 8] |= (uint8_t)(0x80u >> (i % 8));
    pMark->m_fDirty = true;
}

// Unlike MarkRead, asking about an unknown key creates nothing. An index past the stored bits is
// simply unread, and that test also keeps the byte access in range.
bool CGLVariablesProcessor::IsRead(const wchar_t *pwszKey, int64_t nIndex)
{
    const ReadMark *pMark = FindReadMark(pwszKey);
    if (pMark == nullptr || nIndex < 0 || nIndex >= (int64_t)pMark->m_nBits)
        return false;
    const uint32_t i = (uint32_t)nIndex;
    return (pMark->m_bytes[i / 8] & (0x80u >> (i % 8))) != 0;
}

void CGLVariablesProcessor::FlushReadMarks()
{
    for (auto &entry : m_tableReadMarks)
    {
        ReadMark &mark = *entry.second;
        Velnor::VNObject *pValue =
            mark.m_handleValue.m_pValue != nullptr ? mark.m_handleValue.m_pValue->Dereference() : nullptr;
        // An entry without a script value stays dirty, so a later flush tries it again.
        if (!mark.m_fDirty || pValue == nullptr)
            continue;
        KSystem::KString strText;
        // The bit count is rounded up to whole bytes: (11 + 7) / 8 gives 2.
        KSystem::EncodeBase64(strText, mark.m_bytes.data(), (mark.m_nBits + 7) / 8);
        // The string is changed in place, so the map and the shared flags show it without another
        // SetMember.
        pValue->SetString(CGLTextOf(strText));
        mark.m_fDirty = false;
    }
}

// A deed not seen before starts from 0 and returns 1. The counter stops at the largest 64-bit
// value instead of wrapping; a result of 0 means that there was no place to count or no name.
int64_t CGLVariablesProcessor::AddDeed(const wchar_t *pwszName)
{
    Velnor::VNObject *pDeeds = m_holderDeeds.m_pValue;
    if (pDeeds == nullptr || m_pContext == nullptr || pwszName == nullptr)
        return 0;
    int64_t nValue = pDeeds->GetIntegerMember(m_pContext, pwszName, 0);
    if (nValue < std::numeric_limits<int64_t>::max())
        ++nValue;
    pDeeds->SetIntegerMember(m_pContext, pwszName, nValue);
    return nValue;
}

int64_t CGLVariablesProcessor::GetDeed(const wchar_t *pwszName)
{
    Velnor::VNObject *pDeeds = m_holderDeeds.m_pValue;
    if (pDeeds == nullptr || m_pContext == nullptr || pwszName == nullptr)
        return 0;
    return pDeeds->GetIntegerMember(m_pContext, pwszName, 0);
}

void CGLVariablesProcessor::SaveSharedFlags(KSystem::KXMLDocument *pElement)
{
    Velnor::VNObject *pShared = m_holderSharedFlags.m_pValue;
    if (pElement == nullptr || pShared == nullptr || m_pContext == nullptr)
        return;
    // Must come before the writing below, which sees only the script strings and not the decoded
    // bits.
    FlushReadMarks();
    KSystem::KXMLDocument *pChild = pElement->CreateNode();
    if (pChild == nullptr)
        return;
    pChild->SetTag(L"shared_flags");
    pShared->WriteToXML(m_pContext, pChild);
    m_pContext->ClearException();
    pElement->AddChildNode(pChild);
}

void CGLVariablesProcessor::RestoreSharedFlags(KSystem::KXMLDocument *pElement)
{
    Velnor::VNObject *pShared = m_holderSharedFlags.m_pValue;
    KSystem::KXMLDocument *pChild = FirstChildElement(pElement);
    if (pShared == nullptr || pChild == nullptr || m_pContext == nullptr)
        return;
    // The marks' strings belong to the members the read replaces.
    ClearReadMarks();
    pShared->ReadFromXML(m_pContext, pChild);
    m_pContext->ClearException();
    // Reading may have put other map objects into the shared flags, so both maps are looked up
    // again and the marks decoded from the restored strings.
    BindReadMarks();
    BindDeeds();
}

} // namespace CalvoriaGL
