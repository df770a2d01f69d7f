#include "common/kovara/ksys_interlocked.h"

namespace KSystem {

int32_t InterlockedExchange(volatile int32_t *pnWord, int32_t nValue)
{
    return __atomic_exchange_n(pnWord, nValue, __ATOMIC_SEQ_CST);
}

int32_t InterlockedAdd(volatile int32_t *pnWord, int32_t nValue)
{
    return __atomic_add_fetch(pnWord, nValue, __ATOMIC_SEQ_CST);
}

int32_t InterlockedSubtract(volatile int32_t *pnWord, int32_t nValue)
{
    return __atomic_sub_fetch(pnWord, nValue, __ATOMIC_SEQ_CST);
}

int32_t InterlockedAnd(volatile int32_t *pnWord, int32_t nValue)
{
    return __atomic_and_fetch(pnWord, nValue, __ATOMIC_SEQ_CST);
}

int32_t InterlockedOr(volatile int32_t *pnWord, int32_t nValue)
{
    return __atomic_or_fetch(pnWord, nValue, __ATOMIC_SEQ_CST);
}

int32_t InterlockedXor(volatile int32_t *pnWord, int32_t nValue)
{
    return __atomic_xor_fetch(pnWord, nValue, __ATOMIC_SEQ_CST);
}

} // namespace KSystem
