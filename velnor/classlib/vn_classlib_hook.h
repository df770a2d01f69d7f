// The class library's registration: its table of class makers by script
// name, through which the machine's named library rows make their classes.
// The table is installed at static initialisation (the area is linked
// whole) and by vnInstallClassLibraryHook.
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

// The maker table (ended by the row that consults the table it replaced).
NSL_EXPORT const VNClassLibraryHook *GetClassLibraryRows();

} // namespace Velnor

// Installs the table unless it is installed already.
NSL_EXPORT void vnInstallClassLibraryHook();
