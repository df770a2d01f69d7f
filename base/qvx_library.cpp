#include "base/qvx_library.h"
#include "base/qvx_library_state.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_exception_report.h"
#include "base/nsl_guard.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"

namespace {

constexpr DWORD kNoSlot = TLS_OUT_OF_INDEXES;

// Process-wide start-up state.
DWORD g_taskSlot = kNoSlot;
volatile LONG g_libraryCount = 0;
NSLHEAP g_imageHeap = nullptr;
const QVXCodecHook *volatile g_pCodecHook = nullptr;
const QVXKernelHook *volatile g_pKernelHook = nullptr;

void BuildTransformTables()
{
    const QVXCodecHook *hook = g_pCodecHook;
    if (hook != nullptr && hook->pfnBuildTransformTables != nullptr)
        hook->pfnBuildTransformTables();
}

void SelectVectorMath()
{
    const QVXKernelHook *hook = g_pKernelHook;
    if (hook != nullptr && hook->pfnSelectVectorMath != nullptr)
        hook->pfnSelectVectorMath();
}

void *CreateDrawContext()
{
    const QVXKernelHook *hook = g_pKernelHook;
    return hook != nullptr && hook->pfnCreateDrawContext != nullptr ? hook->pfnCreateDrawContext() : nullptr;
}

// A registered thread's record, kept in the thread-local slot: its
// registration count and its software drawing context (created on demand;
// the context's first word is its release routine).
class QVXTaskRecord
{
public:
    QVXTaskRecord() : m_nCount(0), m_pDrawContext(nullptr) {}
    ~QVXTaskRecord()
    {
        if (m_pDrawContext != nullptr) {
            typedef int(__cdecl * Release)(void *);
            Release release = *static_cast<Release *>(m_pDrawContext);
            if (release != nullptr)
                release(m_pDrawContext);
        }
    }

    static void *operator new(unsigned int nSize) noexcept { return nslHeapAllocate(nullptr, nSize, 0); }
    static void operator delete(void *p) noexcept { nslHeapFree(nullptr, p, 0); }

    volatile LONG m_nCount;
    void *m_pDrawContext;
};

static_assert(sizeof(QVXTaskRecord) == 8, "the thread record is two 32-bit words");

QVXTaskRecord *CurrentRecord()
{
    if (g_taskSlot == kNoSlot)
        return nullptr;
    return static_cast<QVXTaskRecord *>(::TlsGetValue(g_taskSlot));
}

// The calling thread's record, made and stored in the slot when it has none;
// null when the library has no slot or the record cannot be had.
QVXTaskRecord *CurrentOrNewRecord()
{
    if (g_taskSlot == kNoSlot)
        return nullptr;
    QVXTaskRecord *record = CurrentRecord();
    if (record == nullptr) {
        record = new QVXTaskRecord;
        if (record == nullptr)
            return nullptr;
        ::TlsSetValue(g_taskSlot, record);
    }
    return record;
}

LONG AtomicAdd(volatile LONG *value, LONG delta)
{
    return __atomic_add_fetch(value, delta, __ATOMIC_SEQ_CST);
}

// The three releases of the last close run under one guard: the first fault
// skips what is left of them.
void ReleaseHeaps(void *)
{
    nslFreeGlobalHeap();
    nslHeapDump(g_imageHeap, 100);
    nslHeapDestroy(g_imageHeap);
}

} // namespace

NSL_API const QVXCodecHook *qvxSetCodecHook(const QVXCodecHook *pHook)
{
    return __atomic_exchange_n(&g_pCodecHook, pHook, __ATOMIC_SEQ_CST);
}

NSL_API const QVXCodecHook *qvxGetCodecHook()
{
    return g_pCodecHook;
}

NSL_API const QVXKernelHook *qvxSetKernelHook(const QVXKernelHook *pHook)
{
    return __atomic_exchange_n(&g_pKernelHook, pHook, __ATOMIC_SEQ_CST);
}

NSL_API const QVXKernelHook *qvxGetKernelHook()
{
    return g_pKernelHook;
}

NSL_API void *qvxGetTaskDrawContext()
{
    // Only a started thread has a record whose last close releases the
    // context; a record made here would never be freed.
    QVXTaskRecord *record = CurrentRecord();
    if (record == nullptr || record->m_nCount <= 0)
        return nullptr;
    if (record->m_pDrawContext == nullptr)
        record->m_pDrawContext = CreateDrawContext();
    return record->m_pDrawContext;
}

NSL_API uint32_t qvxGetLibraryVersion()
{
    return 200864;
}

NSL_API void qvxInitializeLibrary()
{
    if (g_taskSlot == kNoSlot)
        g_taskSlot = ::TlsAlloc();
    if (AtomicAdd(&g_libraryCount, 1) != 1)
        return;
    nglSetProcessorType(0);
    nglInitializeFpuState();
    BuildTransformTables();
    SelectVectorMath();
    nslGetGlobalHeap(); // creates the global heap unless one exists
    g_imageHeap = nslHeapCreate(0, 0, NSL_HEAP_ZERO_FILL, nullptr);
    qvxInitializeTask();
    ::timeBeginPeriod(1);
}

NSL_API void qvxCloseLibrary()
{
    // A close without a matching start-up is ignored: letting the count go
    // below zero would make the next start-up skip its work.
    LONG count = g_libraryCount;
    do {
        if (count <= 0)
            return;
    } while (!__atomic_compare_exchange_n(&g_libraryCount, &count, count - 1, false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (count - 1 != 0)
        return;
    qvxCloseTask();
    if (g_taskSlot != kNoSlot) {
        ::TlsFree(g_taskSlot);
        g_taskSlot = kNoSlot;
    }
    if (nslGuardedCall(&ReleaseHeaps, nullptr) != 0)
        nslWriteDebugOutput("qvxCloseLibrary 内で例外エラーが発生しました。\n");
    g_imageHeap = nullptr;
}

NSL_API void qvxInitializeTask()
{
    QVXTaskRecord *record = CurrentOrNewRecord();
    if (record == nullptr)
        return;
    if (AtomicAdd(&record->m_nCount, 1) == 1) {
        nglInitializeFpuState();
        ::SetUnhandledExceptionFilter(&nslTopLevelExceptionFilter);
    }
}

NSL_API void qvxCloseTask()
{
    QVXTaskRecord *record = CurrentRecord();
    if (record == nullptr)
        return;
    if (AtomicAdd(&record->m_nCount, -1) == 0) {
        delete record;
        ::TlsSetValue(g_taskSlot, nullptr);
    }
}

NSL_API NSLHEAP qvxGetImageGlobalHeap()
{
    if (g_imageHeap == nullptr)
        g_imageHeap = nslHeapCreate(0, 0, NSL_HEAP_ZERO_FILL, nullptr);
    return g_imageHeap;
}

NSL_API void qvxEnableProcessorType(uint32_t flags)
{
    nglSetProcessorType(flags);
    SelectVectorMath();
}

NSL_API void qvxDisableProcessorType(uint32_t flags)
{
    nglClearProcessorType(flags);
    SelectVectorMath();
}

NSL_API uint32_t qvxGetEnabledProcessorType()
{
    return nglGetProcessorType();
}

NSL_API void nslInitializeCodecCore()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    BuildTransformTables();
}

NSL_API void nslInitializeCodecTask()
{
    nglInitializeFpuState();
}

NSL_API void nslInitializeCodecTables()
{
    BuildTransformTables();
}

NSL_API void nslCloseCodecCore()
{
}

NSL_API void nslCloseCodecTask()
{
}

namespace QVXLibraryState {

int32_t ReferenceCount()
{
    return g_libraryCount;
}

uint32_t TaskSlot()
{
    return g_taskSlot;
}

int32_t TaskRegistrations()
{
    QVXTaskRecord *record = CurrentRecord();
    return record != nullptr ? record->m_nCount : 0;
}

bool HasTaskRecord()
{
    return CurrentRecord() != nullptr;
}

void *ImageHeap()
{
    return g_imageHeap;
}

} // namespace QVXLibraryState
