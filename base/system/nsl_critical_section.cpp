/*
 * Wraps a Win32 critical section kept inside the object as raw bytes. The constructor initialises
 * it, Lock and Unlock enter and leave it, and the destructor deletes it, when no thread may still
 * hold it.
 */
#include "base/system/nsl_critical_section.h"

#include "base/nsl_win32.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NSLCriticalSection, NSLObject)

static_assert(sizeof(CRITICAL_SECTION) == 24, "the opaque section matches CRITICAL_SECTION");

namespace {

CRITICAL_SECTION *SectionOf(unsigned char *pStorage)
{
    return reinterpret_cast<CRITICAL_SECTION *>(pStorage);
}

} // namespace

NSLCriticalSection::NSLCriticalSection()
{
    ::InitializeCriticalSection(SectionOf(m_Section));
}

NSLCriticalSection::~NSLCriticalSection()
{
    ::DeleteCriticalSection(SectionOf(m_Section));
}

void NSLCriticalSection::Lock()
{
    ::EnterCriticalSection(SectionOf(m_Section));
}

void NSLCriticalSection::Unlock()
{
    ::LeaveCriticalSection(SectionOf(m_Section));
}
