// NWndSpriteCmd: one notification of the sprite tree waiting in a window
// sprite interface's command queue for another thread: its priority, the
// sender's backslash path of names and the last name of it, and the two
// values of the notification.
#pragma once

#include "base/ngen_string.h"
#include "base/nsl_object.h"

#include <cstdint>

class NSL_EXPORT NWndSpriteCmd : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NWndSpriteCmd)

public:
    NWndSpriteCmd();
    NWndSpriteCmd(const NWndSpriteCmd &command);
    NWndSpriteCmd &operator=(const NWndSpriteCmd &command);
    virtual ~NWndSpriteCmd();

    int32_t m_nPriority;
    NWideString m_wstrName;
    NWideString m_wstrPath;
    int32_t m_nParam1;
    int32_t m_nParam2;
};
