#include <gtest/gtest.h>

#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

TEST(VelnorSmoke, ContextMakesNumbers)
{
    Velnor::VNVirtualMachine *pMachine = new Velnor::VNVirtualMachine();
    Velnor::VNContext *pContext = new Velnor::VNContext(pMachine);
    Velnor::VNObject *pValue = pContext->NewInteger(5, 7);
    int64_t v = 0;
    EXPECT_TRUE(pValue->AsInteger(v));
    EXPECT_EQ(5, v);
    pContext->ReleaseObject(pValue);
    delete pContext;
    Velnor::VNObject::Release(pMachine);
}
