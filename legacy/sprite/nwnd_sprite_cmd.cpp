// The command record and the window sprite interface's command queue:
// notifications of the tree queued in descending priority (first in first
// out among equals) for another thread, which waits on the ready event and
// takes the tree lock only to take an entry.
#include "legacy/sprite/nwnd_sprite_cmd.h"

#include "base/nsl_win32.h"
#include "legacy/sprite/nwindow_sprite_interface.h"

// Notifications from the sprite tree become records in one list, held by the root interface, until
// another thread fetches them. NotifyParent builds the sender's path, PostCommand fills a record
// from it and EnqueueCommand inserts that record, while PeekCommand and GetCommand take from the
// front. Calls on a nested interface end up at Root(), so the whole tree shares one list, one lock
// and one ready event. The event is set and reset under the lock, which keeps it in step with
// whether the list holds entries.
NSL_IMPLEMENT_RUNTIME_CLASS(NWndSpriteCmd, NSLObject)

NWndSpriteCmd::NWndSpriteCmd() : m_nPriority(0), m_nParam1(0), m_nParam2(0) {}

NWndSpriteCmd::NWndSpriteCmd(const NWndSpriteCmd &command)
    : NSLObject(), m_nPriority(command.m_nPriority), m_wstrName(command.m_wstrName), m_wstrPath(command.m_wstrPath),
      m_nParam1(command.m_nParam1), m_nParam2(command.m_nParam2)
{}

NWndSpriteCmd &NWndSpriteCmd::operator=(const NWndSpriteCmd &command)
{
    if (this != &command)
    {
        m_nPriority = command.m_nPriority;
        m_wstrName = command.m_wstrName;
        m_wstrPath = command.m_wstrPath;
        m_nParam1 = command.m_nParam1;
        m_nParam2 = command.m_nParam2;
    }
    return *this;
}

NWndSpriteCmd::~NWndSpriteCmd() {}

void NWindowSpriteInterface::NotifyParent(NSpriteInterface *pSender, uint32_t nParam1, uint32_t nParam2,
                                          int32_t nPriority, bool flagReplace)
{
    // With queueing off, or without a sender to name, the notification takes the direct route
    // through the base class. Otherwise a sender "ok" inside "panel" is queued as "panel\ok";
    // unnamed interfaces on the way add nothing to the path.
    if (Root()->m_bQueueCommands == 0 || pSender == nullptr)
    {
        NSpriteInterface::NotifyParent(pSender, nParam1, nParam2, nPriority, flagReplace);
        return;
    }
    // The sender's name, then every named interface above it up to (not
    // including) this window interface.
    NWideString path(pSender->GetName());
    for (NSpriteInterface *node = AsInterface(pSender->GetParent());
         node != nullptr && node != static_cast<NSpriteInterface *>(this); node = AsInterface(node->GetParent()))
    {
        if (!node->GetName().IsEmpty())
            path = node->GetName() + L"\\" + path;
    }
    PostCommand(path, nParam1, nParam2, nPriority, flagReplace);
}

NSLResult NWindowSpriteInterface::PostCommand(const wchar_t *pszPath, uint32_t nParam1, uint32_t nParam2,
                                              int32_t nPriority, bool flagReplace)
{
    NWndSpriteCmd *command = new NWndSpriteCmd;
    command->m_nPriority = nPriority;
    command->m_wstrPath = pszPath != nullptr ? pszPath : L"";
    const wchar_t *name = command->m_wstrPath;
    if (name == nullptr)
        name = L"";
    // The name is what follows the last separator of either kind: "panel\ok" gives "ok", a path
    // without separators is its own name, and a trailing separator gives an empty name.
    for (const wchar_t *p = name; *p != 0; ++p)
        if (*p == L'\\' || *p == L'/')
            name = p + 1;
    command->m_wstrName = name;
    command->m_nParam1 = static_cast<int32_t>(nParam1);
    command->m_nParam2 = static_cast<int32_t>(nParam2);
    Root()->EnqueueCommand(command, flagReplace);
    return NSL_RESULT_SUCCESS;
}

// Takes ownership of the record: it ends up in the list, or is deleted if the insertion fails, so
// the caller must not use it afterwards.
void NWindowSpriteInterface::EnqueueCommand(NWndSpriteCmd *pCommand, bool flagReplace)
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
    {
        root->EnqueueCommand(pCommand, flagReplace);
        return;
    }
    if (pCommand == nullptr)
        return;
    Lock(INFINITE);
    // Replacement goes by path alone, whatever the parameters or priority, and drops the first
    // match. The new record does not inherit the old place; it is inserted by its own priority
    // below.
    if (flagReplace)
        for (uint32_t i = 0; i < m_commands.GetSize(); ++i)
        {
            NWndSpriteCmd *queued = m_commands.GetAt(i);
            if (queued != nullptr && queued->m_wstrPath.Compare(pCommand->m_wstrPath) == 0)
            {
                m_commands.RemoveAt(i);
                break;
            }
        }
    uint32_t at = 0;
    // Stopping at the first strictly lower priority keeps equals in order of arrival: into 5, 3,
    // 3, 1 a new 3 goes at index 3, before the 1.
    while (at < m_commands.GetSize() &&
           (m_commands.GetAt(at) == nullptr || m_commands.GetAt(at)->m_nPriority >= pCommand->m_nPriority))
        ++at;
    if (m_commands.InsertAt(at, pCommand))
        SetEvent(m_hCommandReady);
    else
        delete pCommand;
    Unlock();
}

// Returns 0 with an entry, 1 if the front held none, and 4 if the wait did not succeed; the
// pointer is null unless the result is 0. With flagRemove the caller owns the record and must
// delete it, otherwise it still belongs to the queue.
NSLResult NWindowSpriteInterface::PeekCommand(NWndSpriteCmd **ppCommand, uint32_t nTimeoutMs, bool flagRemove)
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
        return root->PeekCommand(ppCommand, nTimeoutMs, flagRemove);
    if (ppCommand != nullptr)
        *ppCommand = nullptr;
    if (WaitForSingleObject(m_hCommandReady, nTimeoutMs) != WAIT_OBJECT_0)
        return 4;
    Lock(INFINITE);
    NSLResult result = 0;
    NWndSpriteCmd *command = m_commands.GetAt(0);
    if (command == nullptr)
    {
        // An empty slot is dropped.
        if (m_commands.GetSize() > 0)
            m_commands.NPtrObjArray<NWndSpriteCmd>::RemoveAt(0);
        result = 1;
    }
    else if (flagRemove)
    {
        // The base class RemoveAt is named explicitly because the record must survive its removal:
        // it is handed to the caller.
        m_commands.NPtrObjArray<NWndSpriteCmd>::RemoveAt(0);
    }
    if (m_commands.GetSize() == 0 && (flagRemove || command == nullptr))
        ResetEvent(m_hCommandReady);
    if (ppCommand != nullptr && command != nullptr)
        *ppCommand = command;
    Unlock();
    return result;
}

NSLResult NWindowSpriteInterface::GetCommand(NWndSpriteCmd &command, uint32_t nTimeoutMs, bool flagRemove)
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
        return root->GetCommand(command, nTimeoutMs, flagRemove);
    // The record is copied under the lock: without removal the entry stays
    // in the queue, where the UI thread may replace it at any time.
    if (WaitForSingleObject(m_hCommandReady, nTimeoutMs) != WAIT_OBJECT_0)
        return 4;
    // PeekCommand locks and waits again inside this lock, so the lock must be re-entrant and the
    // event must stay signalled after a successful wait. If another reader emptied the queue in
    // between, the inner call fails at once and command is left unchanged.
    Lock(INFINITE);
    NWndSpriteCmd *first = nullptr;
    NSLResult result = PeekCommand(&first, 0, flagRemove);
    if (result == 0 && first != nullptr)
    {
        command = *first;
        if (flagRemove)
            delete first;
    }
    Unlock();
    return result;
}

// Detaches the record without deleting it, so it passes to the caller. A record that is not queued
// is ignored.
void NWindowSpriteInterface::RemoveCommand(NWndSpriteCmd *pCommand)
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
    {
        root->RemoveCommand(pCommand);
        return;
    }
    Lock(INFINITE);
    int32_t index = m_commands.Find(pCommand);
    if (index >= 0)
        m_commands.NPtrObjArray<NWndSpriteCmd>::RemoveAt(static_cast<uint32_t>(index));
    if (m_commands.GetSize() == 0)
        ResetEvent(m_hCommandReady);
    Unlock();
}

void NWindowSpriteInterface::SetCommandQueueing(bool flag, int32_t nDropUpTo)
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
    {
        root->SetCommandQueueing(flag, nDropUpTo);
        return;
    }
    Lock(INFINITE);
    m_bQueueCommands = flag ? 1 : 0;
    // Walking down from the end keeps the indexes still to be visited valid after a removal. With
    // nDropUpTo 3, priorities 3 and below go and 4 stays.
    for (uint32_t i = m_commands.GetSize(); i-- > 0;)
    {
        NWndSpriteCmd *queued = m_commands.GetAt(i);
        if (queued == nullptr || queued->m_nPriority <= nDropUpTo)
            m_commands.RemoveAt(i);
    }
    if (m_commands.GetSize() == 0)
        ResetEvent(m_hCommandReady);
    Unlock();
}

// Switches queueing without touching the entries already waiting, unlike SetCommandQueueing.
void NWindowSpriteInterface::SetCommandQueueingFlag(bool flag)
{
    Root()->m_bQueueCommands = flag ? 1 : 0;
}

// The answer is a snapshot: another thread may add or take entries as soon as the lock is
// released.
bool NWindowSpriteInterface::IsCommandPending()
{
    NWindowSpriteInterface *root = Root();
    root->Lock(INFINITE);
    bool pending = root->m_commands.GetSize() > 0;
    root->Unlock();
    return pending;
}

uint32_t NWindowSpriteInterface::GetCommandCount()
{
    NWindowSpriteInterface *root = Root();
    root->Lock(INFINITE);
    uint32_t count = root->m_commands.GetSize();
    root->Unlock();
    return count;
}
