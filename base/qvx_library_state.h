// Read-only views of the start-up state, for the library's own checks and
// its tests; not part of the exported interface.
#pragma once

#include <cstdint>

namespace QVXLibraryState {

// Outstanding qvxInitializeLibrary calls.
int32_t ReferenceCount();
// The thread-local slot index, 0xFFFFFFFF while there is none.
uint32_t TaskSlot();
// Outstanding qvxInitializeTask calls of the calling thread (0 without a
// record).
int32_t TaskRegistrations();
// Whether the calling thread has a record in the slot.
bool HasTaskRecord();
// The image heap as it stands (null before start-up and after shut-down).
void *ImageHeap();

} // namespace QVXLibraryState
