// Integer additions through the value protocol against a plain int64_t loop
// in the same run: 10^7 OperatorAdd calls whose results go back through the
// context (so the caches serve every result after warm-up), and the same
// number of additions kept from folding.  Prints the time ratio and the
// value allocations per operation after warm-up.
#include "bench/bench_timing.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>

namespace {

constexpr int kOperations = 10000000, kRounds = 3;

volatile int64_t g_nSink = 0;

} // namespace

int main()
{
    Velnor::VNVirtualMachine *pMachine = new Velnor::VNVirtualMachine();
    Velnor::VNContext *pContext = new Velnor::VNContext(pMachine);
    Velnor::VNObject *pLeft = pContext->NewInteger(3, Velnor::VNInteger::kindInt64);
    Velnor::VNObject *pRight = pContext->NewInteger(5, Velnor::VNInteger::kindInt64);
    for (int i = 0; i < 1000; i++)
        pContext->ReleaseObject(pLeft->OperatorAdd(pContext, pRight));

    uint32_t nAllocations = Velnor::VNObject::GetAllocationCount();
    double rValues = BestOf(kRounds, [&]() {
        int64_t nSum = 0;
        for (int i = 0; i < kOperations; i++)
        {
            Velnor::VNObject *pResult = pLeft->OperatorAdd(pContext, pRight);
            nSum += static_cast<Velnor::VNInteger *>(pResult)->GetValue();
            pContext->ReleaseObject(pResult);
        }
        g_nSink = nSum;
    });
    double rPerOperation =
        (double)(Velnor::VNObject::GetAllocationCount() - nAllocations) / ((double)kOperations * kRounds);

    double rPlain = BestOf(kRounds, [&]() {
        volatile int64_t nLeft = 3, nRight = 5;
        int64_t nSum = 0;
        for (int i = 0; i < kOperations; i++)
            nSum += nLeft + nRight;
        g_nSink = nSum;
    });
    std::printf("velnor/integer-add: ratio to int64 %.1f, allocations per op %.6f\n", rValues / rPlain, rPerOperation);

    pContext->ReleaseObject(pLeft);
    pContext->ReleaseObject(pRight);
    delete pContext;
    Velnor::VNObject::Release(pMachine);
    return 0;
}
