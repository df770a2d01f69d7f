// The script loading of the import statement: a script the machine has
// already loaded under the name's normal form is not read again.
#include "velnor/vn_context.h"

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

bool VNContext::ImportScript(const KSystem::KString &strName)
{
    if (m_pMachine == nullptr)
        return false;
    KSystem::KString strPath(strName);
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    if (m_pMachine->FindScript(pwszPath) != nullptr)
        return true;
    return m_pMachine->LoadScript(this, pwszPath) != nullptr;
}

} // namespace Velnor
