// The virtual input's events, assignment tables, counters and queues, and
// the reading of key-assignment descriptions.
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"

#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_registration.h"
#include "common/kovaragl/window/kgl_vr_view_producer.h"
#include "common/kovaraglx/sprite/kglx_window_sprite_classes.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cstring>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLVirtualInput, KovaraGL::KGLObject)

void RegisterVirtualInputClass()
{
    RegisterClassOf<KGLVirtualInput>();
}

void RegisterVirtualInputPollingTimerClass()
{
    RegisterClassOf<KGLVirtualInput::PollingTimer>();
}

namespace {

// Holds a sharable mutex for a scope (none when it is null).
class MutexHold
{
public:
    explicit MutexHold(KSystem::KSharableMutex *pMutex) : m_pMutex(pMutex)
    {
        if (m_pMutex != nullptr)
            m_pMutex->Wait(-1);
    }
    ~MutexHold()
    {
        if (m_pMutex != nullptr)
            m_pMutex->Release();
    }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    // A copy of the pointer, so the destructor releases the mutex that was waited on even if
    // SetLockObject has put another in place meanwhile.
    KSystem::KSharableMutex *m_pMutex;
};

KSystem::KSharableMutex *DefaultLock()
{
    return KSystem::g_mutexGlobal != nullptr ? KSystem::g_mutexGlobal : KSystem::CreateGlobalMutex();
}

int CompareSigned(int64_t a, int64_t b)
{
    // Compares instead of subtracting, because the difference of two 64-bit values can overflow
    // and need not fit the int result.
    return a < b ? -1 : a > b ? 1 : 0;
}

// The key names of assignments and their virtual-key codes.
struct KeyName
{
    const wchar_t *pwszName;
    int64_t nCode;
};

// Several names may share a code, as LClick and LButton do. Letters, digits, NumPad0 to NumPad9
// and Function1 to Function12 are missing here because FindKeyName works them out itself.
const KeyName kKeyNames[] = {
    {L"LClick", 1},
    {L"LButton", 1},
    {L"RClick", 2},
    {L"RButton", 2},
    {L"MClick", 4},
    {L"MButton", 4},
    {L"BackSpace", 8},
    {L"Tab", 9},
    {L"Return", 13},
    {L"Shift", 16},
    {L"Control", 17},
    {L"Menu", 18},
    {L"Pause", 19},
    {L"Capital", 20},
    {L"Escape", 27},
    {L"Space", 32},
    {L"PageUp", 33},
    {L"PageDown", 34},
    {L"End", 35},
    {L"Home", 36},
    {L"Left", 37},
    {L"Up", 38},
    {L"Right", 39},
    {L"Down", 40},
    {L"Insert", 45},
    {L"Delete", 46},
    {L"Help", 47},
    {L"NumPadMultiply", 106},
    {L"NumPadAdd", 107},
    {L"NumPadSeparator", 108},
    {L"NumPadSubtract", 109},
    {L"NumPadDecimal", 110},
    {L"NumPadDivide", 111},
    {L"NumLock", 144},
    {L"Scroll", 145},
    {L"Play", 250},
};

wchar_t FoldLetter(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool SameName(const wchar_t *pName, uint32_t nLength, const wchar_t *pwszKnown)
{
    uint32_t i = 0;
    for (; i < nLength && pwszKnown[i] != 0; ++i)
        if (FoldLetter(pName[i]) != FoldLetter(pwszKnown[i]))
            return false;
    // Both texts must end together, as pName is counted and pwszKnown is terminated: "Page"
    // matches the first four units of "PageUp" but is refused here.
    return i == nLength && pwszKnown[i] == 0;
}

// The code of a key name, letters a to z compared without case; -1 when
// the name is not in the table.
int64_t FindKeyName(const KSystem::KString &strName)
{
    const uint32_t n = strName.GetLength();
    const wchar_t *p = strName.GetBuffer();
    if (n == 0 || p == nullptr)
        return -1;
    // A single letter or digit is its own code, letters in upper case: "a" gives 65 and "7" gives
    // 55. Other single characters fall through to the table, which has no name that short, and end
    // as -1.
    if (n == 1)
    {
        const wchar_t c = FoldLetter(p[0]);
        if (c >= L'A' && c <= L'Z')
            return c;
        if (c >= L'0' && c <= L'9')
            return c;
    }
    // "NumPad0" to "NumPad9" and "Function1" to "Function12".
    if (n == 7 && SameName(p, 6, L"NumPad") && p[6] >= L'0' && p[6] <= L'9')
        return 96 + (p[6] - L'0');
    if ((n == 9 || n == 10) && SameName(p, 8, L"Function"))
    {
        int nNumber = 0;
        for (uint32_t i = 8; i < n; ++i)
        {
            if (p[i] < L'0' || p[i] > L'9')
                return -1;
            nNumber = nNumber * 10 + (p[i] - L'0');
        }
        // The test of the first digit refuses a leading zero, so "Function01" is no second
        // spelling of "Function1". "Function12" gives 111 + 12 = 123, and "Function13" is out of
        // range.
        if (p[8] != L'0' && nNumber >= 1 && nNumber <= 12)
            return 111 + nNumber;
        return -1;
    }
    for (const KeyName &key : kKeyNames)
        if (SameName(p, n, key.pwszName))
            return key.nCode;
    return -1;
}

} // namespace

// Input events -----------------------------------------------------------------------------

KGLVirtualInput::InputEvent::InputEvent(int32_t type, int64_t number, int64_t code, const wchar_t *pwszCommand)
    : typeDevice(type), numDevice(number), codeKey(code)
{
    if (pwszCommand != nullptr)
        strCommand = pwszCommand;
}

int KGLVirtualInput::InputEvent::Compare(const InputEvent &a, const InputEvent &b)
{
    // Later fields count only when the earlier ones are equal. The assignment tables are sorted
    // and searched by this order, so a change to it must keep it a consistent total order in which
    // 0 means equality.
    int n = CompareSigned(a.typeDevice, b.typeDevice);
    if (n == 0)
        n = CompareSigned(a.numDevice, b.numDevice);
    if (n == 0)
        n = CompareSigned(a.codeKey, b.codeKey);
    if (n == 0)
        n = a.strCommand.Compare(b.strCommand);
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

// Assignment tables ------------------------------------------------------------------------

size_t KGLVirtualInput::AssignmentTable::LowerBound(const InputEvent &input) const
{
    size_t lo = 0, hi = m_entries.size();
    // Entries before lo are below the input and entries from hi on are not, until the two meet.
    // With codes 10, 20, 30 and a search for 20, mid 1 moves hi to 1, then mid 0 moves lo to 1,
    // which is the answer. An input above all entries gives the table's size, so callers check the
    // index before using it.
    while (lo < hi)
    {
        const size_t mid = lo + (hi - lo) / 2;
        if (InputEvent::Compare(m_entries[mid].input, input) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void KGLVirtualInput::AssignmentTable::Set(const InputEvent &input, const InputEvent &output)
{
    // An event mapped to itself would make Lookup follow the same entry up to its step limit, so
    // it is not stored. An entry already present for that input stays as it is.
    if (input == output)
        return;
    const size_t index = LowerBound(input);
    if (index < m_entries.size() && m_entries[index].input == input)
    {
        m_entries[index].output = output;
        return;
    }
    // Inserting at the lower bound keeps the table sorted without a separate sort.
    m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(index), Entry{input, output});
}

bool KGLVirtualInput::AssignmentTable::Remove(const InputEvent &input)
{
    const size_t index = LowerBound(input);
    if (index >= m_entries.size() || m_entries[index].input != input)
        return false;
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

const KGLVirtualInput::InputEvent *KGLVirtualInput::AssignmentTable::Find(const InputEvent &input) const
{
    const size_t index = LowerBound(input);
    if (index >= m_entries.size() || m_entries[index].input != input)
        return nullptr;
    // Points into the vector, so the result holds only until the table is next changed. Callers
    // copy the event while they still hold the lock.
    return &m_entries[index].output;
}

bool KGLVirtualInput::AssignmentTable::Lookup(const InputEvent &event, InputEvent &output) const
{
    const InputEvent *pFound = Find(event);
    // Without an entry for the key with its context bits, the plain key is tried: 0x200041
    // (Control held) becomes 0x41. An exact entry thus takes precedence over the plain one. Only
    // this first search falls back; the chain below needs exact matches.
    if (pFound == nullptr && (event.codeKey & vkeyContextMask) != 0)
    {
        InputEvent bare = event;
        bare.codeKey = event.codeKey & vkeyCodeMask;
        pFound = Find(bare);
    }
    if (pFound == nullptr)
        return false;
    // Follows assignments of assignments: with A to B and B to C, A gives C. The step limit ends
    // cycles: with A to B and B to A, a lookup of A starts at B, changes sides 256 times and ends
    // at B again.
    for (uint32_t nStep = 0; nStep < maxChainSteps; ++nStep)
    {
        const InputEvent *pNext = Find(*pFound);
        if (pNext == nullptr)
            break;
        pFound = pNext;
    }
    // Written only on success, so a caller's output keeps its value when nothing maps.
    output = *pFound;
    return true;
}

// Construction and the lock ---------------------------------------------------------------------

KGLVirtualInput::KGLVirtualInput()
    : m_pFilter(new InputFilter(this)), m_bOpen(false), m_bCapturePending(false), m_connected{},
      m_pJoyStick(new UI::KGLJoyStick), m_nVRJoyStick(0), m_nPolledMask(0), m_nLastPollTime(0),
      m_pPollingTimer(nullptr), m_nInputQueueLimit(16), m_pLock(DefaultLock())
{
    std::memset(m_publicStates, 0, sizeof m_publicStates);
    std::memset(m_previousStates, 0, sizeof m_previousStates);
    MutexHold hold(m_pLock);
    std::memset(m_counters, 0, sizeof m_counters);
}

// The filter and the joystick device are owned and deleted here. The polling timer and the lock
// object are not deleted, as this object only points to them.
KGLVirtualInput::~KGLVirtualInput()
{
    m_commandQueue.clear();
    m_inputQueue.clear();
    delete m_pJoyStick;
    m_pJoyStick = nullptr;
    m_postfilter.RemoveAll();
    delete m_pFilter;
    m_pFilter = nullptr;
    m_refVRProducer.ReleaseReference();
}

NSLObject *KGLVirtualInput::CreateObject()
{
    return new KGLVirtualInput;
}

// The second timeout has no effect. Without a lock object the answer is 1, while Unlock then does
// nothing and answers 0.
int KGLVirtualInput::Lock(int64_t nTimeout, int64_t)
{
    return m_pLock != nullptr ? m_pLock->Wait(nTimeout) : 1;
}

int KGLVirtualInput::LockAt(const char *, int, int64_t nTimeout, int64_t nTimeout2)
{
    return Lock(nTimeout, nTimeout2);
}

int KGLVirtualInput::Unlock()
{
    if (m_pLock != nullptr)
        m_pLock->Release();
    return 0;
}

int KGLVirtualInput::ReleaseAllLocks()
{
    return m_pLock != nullptr ? m_pLock->ReleaseAllIfSole() : 0;
}

// Takes the count that ReleaseAllLocks returned, to restore the same number of holds.
int KGLVirtualInput::Relock(int nCount)
{
    return m_pLock != nullptr ? m_pLock->Relock(nCount) : 1;
}

int KGLVirtualInput::GetLockCount()
{
    return m_pLock != nullptr ? m_pLock->GetLockCount() : 0;
}

// Only the pointer changes: the former mutex is neither released nor deleted, and holds on it are
// not carried over. A Lock and its Unlock must therefore not have this call between them. With
// null the methods run without locking.
void KGLVirtualInput::SetLockObject(KSystem::KSharableMutex *pMutex)
{
    m_pLock = pMutex;
}

void KGLVirtualInput::SetJoyStickDevice(UI::KGLJoyStick *pDevice)
{
    MutexHold hold(m_pLock);
    delete m_pJoyStick;
    // A device is put in place even for null, so m_pJoyStick stays usable after the exchange.
    m_pJoyStick = pDevice != nullptr ? pDevice : new UI::KGLJoyStick;
}

// Assignments -----------------------------------------------------------------------------------

void KGLVirtualInput::AddFilter(const InputEvent &input, const InputEvent &output)
{
    MutexHold hold(m_pLock);
    m_pFilter->GetPrefilter().Set(input, output);
}

void KGLVirtualInput::RemoveFilter(const InputEvent &input)
{
    MutexHold hold(m_pLock);
    m_pFilter->GetPrefilter().Remove(input);
}

void KGLVirtualInput::RemoveAllFilter()
{
    MutexHold hold(m_pLock);
    m_pFilter->GetPrefilter().RemoveAll();
}

bool KGLVirtualInput::GetFilterAs(const InputEvent &input, InputEvent &output)
{
    MutexHold hold(m_pLock);
    // Answers with the end of the assignment chain, which can differ from the output that
    // AddFilter stored for this very input.
    return m_pFilter->GetPrefilter().Lookup(input, output);
}

void KGLVirtualInput::AddInputMap(const InputEvent &input, const InputEvent &output)
{
    MutexHold hold(m_pLock);
    m_postfilter.Set(input, output);
}

void KGLVirtualInput::RemoveInputMap(const InputEvent &input)
{
    MutexHold hold(m_pLock);
    m_postfilter.Remove(input);
}

void KGLVirtualInput::RemoveAllInputMap()
{
    MutexHold hold(m_pLock);
    m_postfilter.RemoveAll();
}

bool KGLVirtualInput::GetInputMapAs(const InputEvent &input, InputEvent &output)
{
    MutexHold hold(m_pLock);
    return m_postfilter.Lookup(input, output);
}

int KGLVirtualInput::LoadPrefilter(const wchar_t *pwszPath)
{
    KSystem::KXMLDocument document;
    // The file is loaded before the lock is taken and before the table is emptied, so a failed
    // load costs nothing and other threads do not wait for the file.
    if (document.LoadFile(pwszPath, nullptr) != 0)
        return 1;
    return ReadPrefilter(document);
}

int KGLVirtualInput::ReadPrefilter(KSystem::KXMLDocument &document)
{
    MutexHold hold(m_pLock);
    // The hold spans emptying and refilling, so no other thread under this lock maps input through
    // a half-read table. A document without a filter element leaves the table empty.
    m_pFilter->GetPrefilter().RemoveAll();
    return ReadFilterXML(m_pFilter->GetPrefilter(), document);
}

int KGLVirtualInput::LoadPostfilter(const wchar_t *pwszPath)
{
    KSystem::KXMLDocument document;
    if (document.LoadFile(pwszPath, nullptr) != 0)
        return 1;
    return ReadPostfilter(document);
}

int KGLVirtualInput::ReadPostfilter(KSystem::KXMLDocument &document)
{
    MutexHold hold(m_pLock);
    m_postfilter.RemoveAll();
    return ReadFilterXML(m_postfilter, document);
}

// Key-assignment descriptions ----------------------------------------------------------------

int KGLVirtualInput::ReadFilterXML(AssignmentTable &table, KSystem::KXMLDocument &node)
{
    KSystem::KXMLDocument *pFilter = &node;
    // An empty tag marks a document, whose filter child is looked up. A node with a tag is taken
    // as the filter element itself, whatever that tag is.
    if (node.GetTag().GetLength() == 0)
    {
        pFilter = node.GetChild(L"filter");
        if (pFilter == nullptr)
            return 1;
    }
    for (uint32_t i = 0; i < pFilter->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pAssign = pFilter->GetChildAt(i);
        if (pAssign == nullptr || pAssign->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pAssign->GetTag() != L"key_assign")
            continue;
        KSystem::KXMLDocument *pInput = pAssign->GetChild(L"input");
        KSystem::KXMLDocument *pOutput = pAssign->GetChild(L"output");
        if (pInput == nullptr || pOutput == nullptr)
            continue;
        InputEvent input, output;
        // An assignment that cannot be read is passed over and the rest still count, so the result
        // stays 0.
        if (ReadInputEventXML(input, *pInput) != 0 || ReadInputEventXML(output, *pOutput) != 0)
            continue;
        // When an input is listed twice the later assignment wins, because Set replaces the
        // output.
        table.Set(input, output);
    }
    return 0;
}

int KGLVirtualInput::ReadInputEventXML(InputEvent &event, KSystem::KXMLDocument &element)
{
    // The order must match the device enumeration, since the index found becomes typeDevice:
    // "joystick" at index 2 is deviceJoyStick.
    static const wchar_t *const kDevices[] = {L"keyboard", L"mouse", L"joystick", L"command", L"signal"};
    const KSystem::KString *pDevice = element.GetAttribute(L"device");
    if (pDevice == nullptr)
        return 1;
    int32_t nType = -1;
    for (int32_t k = 0; k < 5 && nType < 0; ++k)
        if (*pDevice == kDevices[k])
            nType = k;
    if (nType < 0)
        return 1;
    // From here on the event is changed even if a later step returns 1, so its contents count only
    // after a 0.
    event.typeDevice = nType;
    // Decimal; 0 when missing or not a number.
    event.numDevice = 0;
    if (const KSystem::KString *pNumber = element.GetAttribute(L"device_number"))
    {
        KSystem::KStringParser parser;
        parser.AttachString(*pNumber);
        const int nNumberType = parser.IsNextNumber(KSystem::KStringParser::ctrlNoRadixPostfix);
        if (nNumberType != KSystem::KStringParser::numberInvalid)
            event.numDevice = parser.NextInteger(nNumberType);
    }
    event.codeKey = 0;
    event.strCommand.FreeString();
    // Commands and signals are told apart by their text and need no key. A missing command
    // attribute leaves the text empty and still counts as read.
    if (nType == deviceCommand || nType == deviceSignal)
    {
        if (const KSystem::KString *pCommand = element.GetAttribute(L"command"))
            event.strCommand = *pCommand;
        return 0;
    }
    const KSystem::KString *pKey = element.GetAttribute(L"key");
    if (pKey == nullptr)
        return 1;
    KSystem::KStringParser parser;
    parser.AttachString(*pKey);
    KSystem::KString strToken;
    parser.PassSpace();
    if (parser.GetToken(strToken) == KSystem::KStringParser::tokenInvalid)
        return 1;
    // A ':' after the first token selects the forms "ascii:", "button:" and "code:", whose
    // prefixes are compared with their case. Without it the token is a key name for FindKeyName.
    if (parser.HasToComeChar(L":") != 0)
    {
        if (strToken == L"ascii")
        {
            // The unit right after the ':' (0 at the end of the text).
            event.codeKey = static_cast<uint16_t>(parser.CurrentCharacter());
            return 0;
        }
        const bool bButton = strToken == L"button";
        if (!bButton && strToken != L"code")
            return 1;
        parser.PassSpace();
        const int nNumberType = parser.IsNextNumber(0);
        if (nNumberType == KSystem::KStringParser::numberInvalid)
            return 1;
        const int64_t nNumber = parser.NextInteger(nNumberType);
        if (bButton)
        {
            // Buttons count from 0 here, and the limit keeps the code inside the counters:
            // "button:0" gives 4 and "button:31" gives 35, the last code below joyCodeCount.
            if (nNumber < 0 || nNumber > 31)
                return 1;
            event.codeKey = nNumber + joyButton1;
        }
        else
            event.codeKey = nNumber;
        return 0;
    }
    int64_t nCode = FindKeyName(strToken);
    if (nCode < 0)
        return 1;
    if (nType == deviceJoyStick)
    {
        // The arrow keys name the joystick's directions.
        static const int64_t kDirections[] = {joyLeft, joyUp, joyRight, joyDown};
        // Left is 37 and takes index 0, joyLeft; Down is 40 and takes index 3, joyDown. Other key
        // names keep their virtual-key code on a joystick too.
        if (nCode >= 37 && nCode <= 40)
            nCode = kDirections[nCode - 37];
    }
    event.codeKey = nCode;
    return 0;
}

// Events ------------------------------------------------------------------------------------------

void KGLVirtualInput::PressInputEvent(const InputEvent &event)
{
    // AddCommand below takes the lock again inside this hold, so the lock object must let one
    // thread hold it more than once.
    MutexHold hold(m_pLock);
    InputEvent mapped;
    const InputEvent &m = m_postfilter.Lookup(event, mapped) ? mapped : event;
    // The casts turn small negative numbers into large unsigned ones, -1 into 4294967295, so the
    // upper bounds below are enough to refuse them.
    const uint32_t nJoyStick = static_cast<uint32_t>(m.numDevice);
    const uint32_t nCode = static_cast<uint32_t>(m.codeKey);
    if (m.typeDevice == deviceJoyStick && nJoyStick < joyStickCount && nCode < joyCodeCount)
    {
        m_connected[nJoyStick] = 1;
        uint32_t &counter = m_counters[nJoyStick][nCode];
        // The top bit says pressed and the other 31 count presses: 0x00000002 becomes 0x80000003.
        // The mask makes a full count wrap to 0 instead of running into the flag.
        counter = ((counter + 1) & counterCountMask) | counterPressed;
        // The 64-bit one is needed because codes go up to 35, beyond a 32-bit shift.
        m_publicStates[nJoyStick].buttons |= 1ull << nCode;
    }
    else if (m.typeDevice == deviceCommand)
    {
        KSystem::KString strCommand(m.strCommand);
        // Not overwritable, so repeated presses each queue a command of their own.
        AddCommand(strCommand.GetTerminatedText(), 0, 0, 0, false);
    }
    if (m_inputQueue.size() >= m_nInputQueueLimit)
    {
        // Makes room for the new event by dropping the oldest. At the limit of 16 one goes; with
        // 10 queued and the limit lowered to 4, seven go, and the new event makes four again.
        const size_t nDrop = m_inputQueue.size() - m_nInputQueueLimit + 1;
        m_inputQueue.erase(m_inputQueue.begin(), m_inputQueue.begin() + static_cast<std::ptrdiff_t>(nDrop));
    }
    // Queued as it came in, before the input map; the mapped event only drives the counters and
    // commands above.
    m_inputQueue.push_back(event);
}

void KGLVirtualInput::ReleaseInputEvent(const InputEvent &event)
{
    InputEvent mapped;
    // Mapped like the press, so the release reaches the joystick code that the press set.
    // GetInputMapAs takes and drops the lock itself; events for other devices need nothing
    // further.
    const InputEvent &m = GetInputMapAs(event, mapped) ? mapped : event;
    const uint32_t nJoyStick = static_cast<uint32_t>(m.numDevice);
    const uint32_t nCode = static_cast<uint32_t>(m.codeKey);
    if (m.typeDevice == deviceJoyStick && nJoyStick < joyStickCount && nCode < joyCodeCount)
    {
        MutexHold hold(m_pLock);
        // Clears just the pressed flag; the count of presses stays until it is reset.
        m_counters[nJoyStick][nCode] &= ~counterPressed;
        m_publicStates[nJoyStick].buttons &= ~(1ull << nCode);
    }
}

int KGLVirtualInput::GetInputEvent(InputEvent &event)
{
    MutexHold hold(m_pLock);
    if (m_inputQueue.empty())
        return 1;
    event = m_inputQueue.front();
    m_inputQueue.pop_front();
    return 0;
}

void KGLVirtualInput::SetInputQueueLimit(uint32_t nLimit)
{
    MutexHold hold(m_pLock);
    // Zero is ignored, which keeps room for at least one event. A lower limit does not shorten the
    // queue at once; the next press does.
    if (nLimit != 0)
        m_nInputQueueLimit = nLimit;
}

void KGLVirtualInput::FlushInputQueue()
{
    MutexHold hold(m_pLock);
    m_inputQueue.clear();
}

uint32_t KGLVirtualInput::GetInputQueueLength()
{
    MutexHold hold(m_pLock);
    return static_cast<uint32_t>(m_inputQueue.size());
}

// Commands ---------------------------------------------------------------------------------------

void KGLVirtualInput::AddCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                                 bool fOverwritable)
{
    const KSystem::KString strText(pwszCommand != nullptr ? pwszCommand : L"");
    MutexHold hold(m_pLock);
    if (fOverwritable)
    {
        for (Command &queued : m_commandQueue)
        {
            // The queued command is updated where it stands: it keeps its place and its earlier
            // priority, and the new nPriority is not used. Both sides must be overwritable and the
            // full texts equal.
            if (queued.fOverwritable && queued.strFullID == strText)
            {
                queued.nParam = nParam;
                queued.nCode = nCode;
                return;
            }
        }
    }
    Command command;
    command.strFullID = strText;
    // Ends up just after the last separator: for "a/b\c" it moves to 2, then 4, and the ID is "c".
    int nStart = 0;
    for (uint32_t i = 0; i < strText.GetLength(); ++i)
        if (strText.GetBuffer()[i] == L'\\' || strText.GetBuffer()[i] == L'/')
            nStart = static_cast<int>(i) + 1;
    command.strID = nStart == 0 ? strText : strText.Middle(nStart);
    command.nParam = nParam;
    command.nCode = nCode;
    command.nPriority = nPriority;
    command.fOverwritable = fOverwritable;
    auto it = m_commandQueue.begin();
    // Keeps the queue in falling priority, and passing equal ones keeps their order of arrival: a
    // new 3 in 5, 3, 3, 1 goes just before the 1. GetCommand can therefore simply take the front.
    while (it != m_commandQueue.end() && it->nPriority >= nPriority)
        ++it;
    m_commandQueue.insert(it, command);
}

int KGLVirtualInput::GetCommand(Command &command)
{
    MutexHold hold(m_pLock);
    if (m_commandQueue.empty())
        return 1;
    command = m_commandQueue.front();
    m_commandQueue.pop_front();
    return 0;
}

void KGLVirtualInput::FlushCommandQueue()
{
    MutexHold hold(m_pLock);
    m_commandQueue.clear();
}

// Counters ---------------------------------------------------------------------------------------

bool KGLVirtualInput::IsJoyButtonPushing(uint32_t nCode, uint32_t nJoyStick)
{
    if (nJoyStick >= joyStickCount || nCode >= joyCodeCount)
        return false;
    MutexHold hold(m_pLock);
    return (m_counters[nJoyStick][nCode] & counterPressed) != 0;
}

uint32_t KGLVirtualInput::GetJoyButtonPushed(uint32_t nCode, uint32_t nJoyStick)
{
    if (nJoyStick >= joyStickCount || nCode >= joyCodeCount)
        return 0;
    MutexHold hold(m_pLock);
    // The pressed flag is masked off, so 0x80000003 reads as 3 presses whether or not the button
    // is still held.
    return m_counters[nJoyStick][nCode] & counterCountMask;
}

void KGLVirtualInput::ResetJoyButtonPushed(uint32_t nCode, uint32_t nJoyStick)
{
    if (nJoyStick >= joyStickCount || nCode >= joyCodeCount)
        return;
    MutexHold hold(m_pLock);
    // Keeps the pressed flag, so a button held during the reset still reads as pushing.
    m_counters[nJoyStick][nCode] &= counterPressed;
}

void KGLVirtualInput::ResetAllJoyButtonPushed()
{
    MutexHold hold(m_pLock);
    // Clears whole words, pressed flags included, unlike the reset of a single button: a held
    // button reads as not pushing until its next press. The public button states are left alone.
    std::memset(m_counters, 0, sizeof m_counters);
}

} // namespace KovaraGL
