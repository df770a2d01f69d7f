// The script loading of the import statement: the machine's script table
// and loader stand behind this one point.
#include "velnor/vn_context.h"

namespace Velnor {

bool VNContext::ImportScript(const KSystem::KString &)
{
    // No loader is attached to the machine here, so nothing can be read.
    return false;
}

} // namespace Velnor
