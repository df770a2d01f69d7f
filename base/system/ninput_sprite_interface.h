// NInputSpriteInterface: what the input filter needs of the legacy window
// sprite interface it can be bound to.
//
// The legacy layer's window sprite interface implements it; the base library
// knows no more of it than this.  A sprite interface that forwards to an
// outer one hands each call to the outermost.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"

class NInputFilter;
class NWindowInterface;

class NSL_EXPORT NInputSpriteInterface
{
    NSL_DECLARE_INTERFACE_CLASS(NInputSpriteInterface)

public:
    // The filter bound to the interface, or null.  The filter sets and
    // clears it while holding the interface's lock.
    virtual NInputFilter *GetInputFilter() = 0;
    virtual void SetInputFilter(NInputFilter *pFilter) = 0;
    // The interface's window interface, whose GetWindow names the window the
    // sprites draw into; null when there is none.
    virtual NWindowInterface *GetWindowInterface() = 0;
    // The interface's own mutex, recursive on the thread that owns it
    // (0xFFFFFFFF: no limit).  0 when taken, 4 on time-out.
    virtual NSLResult Lock(uint32_t nMilliseconds) = 0;
    // Releases one level; 0, or 1 when the release fails.
    virtual NSLResult Unlock() = 0;
    // Queues a command record (the text and the priority) for the sprites;
    // the two reserved words are 0.  Its answer is not used.
    virtual NSLResult PostCommand(const wchar_t *pszCommand, uint32_t nReserved1, uint32_t nReserved2,
                                  int32_t nPriority, bool bSignal) = 0;

protected:
    ~NInputSpriteInterface() = default;
};
