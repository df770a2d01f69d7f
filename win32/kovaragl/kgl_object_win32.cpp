// The platform half of the serialisable objects: the page heap behind the
// raw allocator, and the current saving mapper in the calling thread's
// name-keyed storage.
#include "common/kovaragl/kgl_object.h"

#include "win32/kovara/ksys_heap_memory.h"
#include "win32/kovara/ksys_thread.h"

namespace KovaraGL {

namespace {

const wchar_t kMapperStorageName[] = L"KGLObjectSavingMapper";

} // namespace

void KGLObject::InstallRawAllocator()
{
    // Does nothing once the heap is there.
    KSystem::InstallHeapMemory();
}

KGLObjectSavingMapper *KGLObjectSavingMapper::GetCurrent()
{
    return KSystem::TypedCast<KGLObjectSavingMapper>(KSystem::KThread::GetLocalStorageAs(kMapperStorageName));
}

void KGLObjectSavingMapper::Attach()
{
    KSystem::KThread::SetLocalStorageAs(kMapperStorageName, this);
}

void KGLObjectSavingMapper::Detach()
{
    KSystem::KThread::SetLocalStorageAs(kMapperStorageName, nullptr);
}

} // namespace KovaraGL
