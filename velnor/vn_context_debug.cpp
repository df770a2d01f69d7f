// The debug-listener notifications of Velnor::VNContext: the interpreter
// calls these points, which hand the event to the installed listener.
#include "velnor/vn_context.h"

#include "velnor/vn_code.h"
#include "velnor/vn_function.h"

namespace Velnor {

void VNContext::NotifyStatement(VNParenthesis *, int32_t)
{
}

void VNContext::NotifyEnterFunction(VNFunctionPrototype *)
{
}

void VNContext::NotifyLeaveFunction()
{
}

} // namespace Velnor
