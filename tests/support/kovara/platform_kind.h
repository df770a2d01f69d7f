// Sets the platform kind of the start-up's platform record for a scope (for
// example the system with 8-bit calls only) and puts the old one back.
#pragma once

#include "win32/kovara/ksys_startup.h"

#include <cstdint>

class PlatformKind
{
public:
    explicit PlatformKind(uint32_t nKind) : m_nSaved(KSystem::g_infoPlatform.m_dwPlatform)
    {
        KSystem::g_infoPlatform.m_dwPlatform = nKind;
    }
    ~PlatformKind() { KSystem::g_infoPlatform.m_dwPlatform = m_nSaved; }
    PlatformKind(const PlatformKind &) = delete;
    PlatformKind &operator=(const PlatformKind &) = delete;

private:
    uint32_t m_nSaved;
};
