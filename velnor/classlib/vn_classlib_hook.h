// The class library's registration: its table of class makers by script
// name, through which the machine's named library rows make their classes.
// The table is installed at static initialisation (the area is linked
// whole) and by vnInstallClassLibraryHook.  Every class-library area
// installs through vnMergeClassLibraryRows, so the areas may start in any
// order.
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

// The installed table that holds the class library's rows (the merged one
// once installed, else the area's own rows).
NSL_EXPORT const VNClassLibraryHook *GetClassLibraryRows();

// True when the installed tables hold the first row of pRows (its name with
// its maker).
NSL_EXPORT bool IsClassLibraryInstalled(const VNClassLibraryHook *pRows);

} // namespace Velnor

// Installs the table unless it is installed already.
NSL_EXPORT void vnInstallClassLibraryHook();

// Installs a class-library area's rows (ended by a row without name): a new
// table of those rows followed by every row of the tables installed before
// (those SetClassLibraryHook hands back), so an area finds the rows of the
// areas that started before it, whatever the order of static
// initialisation.  Nothing happens when the rows are installed already.
// The merged table lives for the process; it is returned (null when it
// could not be made or nothing was installed).
NSL_EXPORT const Velnor::VNClassLibraryHook *vnMergeClassLibraryRows(const Velnor::VNClassLibraryHook *pRows);
