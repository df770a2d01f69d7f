// The slot of a virtual member function in its class's dispatch table, for
// the tests of the interfaces whose operations are reached by position.
#pragma once

#include <cstdint>
#include <cstring>

namespace threed_test {

// A pointer to a virtual member holds one plus the slot's byte offset; -1
// for a member that is not virtual.
template <class M> int Slot(M pMember)
{
    static_assert(sizeof(M) == 2 * sizeof(void *));
    uintptr_t words[2];
    std::memcpy(words, &pMember, sizeof(words));
    if ((words[0] & 1) == 0)
        return -1;
    return static_cast<int>((words[0] - 1) / sizeof(void *));
}

} // namespace threed_test
