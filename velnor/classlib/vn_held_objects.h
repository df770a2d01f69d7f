// The script objects of one kind that are alive (the Image and CustomShader
// script objects), so that a word a script writes into a record the engine
// dereferences (an image or shader address) is passed on only when it is
// the engine object one of them holds right now.
#pragma once

#include "velnor/vn_native_object.h"

#include <cstdint>

namespace Velnor {
namespace ClassLib {

enum HeldKind : int
{
    heldImages,
    heldShaders,
};

// Adds and removes a script object (its constructors and destructor).
void AddHeldObject(HeldKind kind, VNNativeObject *pNative);
void RemoveHeldObject(HeldKind kind, VNNativeObject *pNative);
// True when the word is not 0 and is the engine object (an owning holder
// unwrapped) of a live script object of the kind.
bool IsHeldObjectWord(HeldKind kind, uint64_t nWord);

} // namespace ClassLib
} // namespace Velnor
