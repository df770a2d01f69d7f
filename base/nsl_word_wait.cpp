#include "base/nsl_word_wait.h"

#include "base/nsl_win32.h"

namespace {

typedef BOOL(WINAPI *WaitOnAddressFunction)(volatile VOID *, PVOID, SIZE_T, DWORD);
typedef VOID(WINAPI *WakeByAddressFunction)(PVOID);

// Looked up once: 0 not yet, 1 missing, 2 present.  Every thread that looks
// them up finds the same functions, so racing look-ups agree.
int32_t s_nLookedUp = 0;
WaitOnAddressFunction s_pfnWait = nullptr;
WakeByAddressFunction s_pfnWakeOne = nullptr;
WakeByAddressFunction s_pfnWakeAll = nullptr;
bool s_bEnabled = true;

bool LookUp()
{
    int32_t nState = __atomic_load_n(&s_nLookedUp, __ATOMIC_ACQUIRE);
    if (nState == 0) {
        // The system library that holds them since they exist; older
        // systems have none of the three.
        HMODULE hModule = ::GetModuleHandleW(L"kernelbase.dll");
        FARPROC pfnWait = hModule != nullptr ? ::GetProcAddress(hModule, "WaitOnAddress") : nullptr;
        FARPROC pfnWakeOne = hModule != nullptr ? ::GetProcAddress(hModule, "WakeByAddressSingle") : nullptr;
        FARPROC pfnWakeAll = hModule != nullptr ? ::GetProcAddress(hModule, "WakeByAddressAll") : nullptr;
        nState = 1;
        if (pfnWait != nullptr && pfnWakeOne != nullptr && pfnWakeAll != nullptr) {
            __atomic_store_n(&s_pfnWait, reinterpret_cast<WaitOnAddressFunction>(reinterpret_cast<void (*)()>(pfnWait)),
                             __ATOMIC_RELAXED);
            __atomic_store_n(&s_pfnWakeOne,
                             reinterpret_cast<WakeByAddressFunction>(reinterpret_cast<void (*)()>(pfnWakeOne)),
                             __ATOMIC_RELAXED);
            __atomic_store_n(&s_pfnWakeAll,
                             reinterpret_cast<WakeByAddressFunction>(reinterpret_cast<void (*)()>(pfnWakeAll)),
                             __ATOMIC_RELAXED);
            nState = 2;
        }
        __atomic_store_n(&s_nLookedUp, nState, __ATOMIC_RELEASE);
    }
    return nState == 2;
}

} // namespace

bool nslCanWaitOnWord()
{
    return __atomic_load_n(&s_bEnabled, __ATOMIC_ACQUIRE) && LookUp();
}

// The wait and wake functions serve every object set up with address waits,
// even after a test has turned them off for later ones.
void nslWaitOnWord(volatile int32_t *pWord, int32_t nUnwanted)
{
    if (LookUp())
        (void)s_pfnWait(pWord, &nUnwanted, sizeof(nUnwanted), INFINITE);
}

void nslWakeWordWaiter(volatile int32_t *pWord)
{
    if (LookUp())
        s_pfnWakeOne(const_cast<int32_t *>(pWord));
}

void nslWakeWordWaiters(volatile int32_t *pWord)
{
    if (LookUp())
        s_pfnWakeAll(const_cast<int32_t *>(pWord));
}

bool nslEnableWordWaits(bool bEnable)
{
    return __atomic_exchange_n(&s_bEnabled, bEnable, __ATOMIC_ACQ_REL);
}
