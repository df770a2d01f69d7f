// The forms of the static registration table: the tiny initialisers that run
// before the program's start-up, in the table's order, and fill the
// process-wide registries (the class-name factory map, the scenario tag
// lists, the default materials).
//
// A table is one constant array of initialisers in one translation unit,
// run by one static object of that unit, so its order is the array's.
#pragma once

#include "common/kovaragl/kgl_object.h"

#include <cstdlib>

namespace KovaraGL {

typedef void (*KGLStaticInitialiser)();

// Registers Cls under the name of its run-time class record and stores the
// creation function in the record's third word.  Cls declares its record
// with NSL_DECLARE_DYNCREATE_CLASS (a writable record) and a static
// CreateObject.
template <class Cls> void RegisterClassOf()
{
    Cls::m_RuntimeClass.m_pfnCreateObject =
        KGLObject::AddNewObjectFunc(Cls::m_RuntimeClass.m_pszClassName, &Cls::CreateObject);
}

// One scenario tag: a record at a constant address whose next word is
// filled at start-up.  The handler is the processor's routine for the tag,
// typed by the processor that calls it.
struct KGLTagRecord
{
    const wchar_t *m_pwszTagName;
    const void *m_pHandler;
    KGLTagRecord *m_pNext;
};

// Pushes the record onto the list's head: a list ends up in the reverse of
// its registration order.
inline void PushTagRecord(KGLTagRecord *&pHead, KGLTagRecord &record)
{
    record.m_pNext = pHead;
    pHead = &record;
}

// Runs once when the program ends (the platform's exit-time registration).
inline void RegisterExitRoutine(void (*pfnRoutine)())
{
    std::atexit(pfnRoutine);
}

// Runs the initialisers in order.
inline void RunStaticInitialisers(const KGLStaticInitialiser *pTable, size_t nCount)
{
    for (size_t i = 0; i < nCount; ++i)
        pTable[i]();
}

} // namespace KovaraGL
