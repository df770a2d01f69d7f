// Seams of the machine identity: process-wide, off by default, set by tests
// while no application runs, so that identities come out exact.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_date_time.h"

#include <cstdint>
#include <string>

namespace KovaraGL {

// What the identity is made from.  A field left unset comes from the
// system; a set "has" flag of false stands for a call that failed.
struct KGLMachineInputs
{
    bool m_bSetSerial = false;
    bool m_bHasSerial = false;
    uint32_t m_nVolumeSerial = 0;
    bool m_bSetAdapter = false;
    bool m_bHasAdapter = false;
    std::basic_string<uint8_t> m_bytAdapterAddress;
    bool m_bSetNames = false;
    std::wstring m_strUserName;
    std::wstring m_strComputerName;
    bool m_bSetClock = false;
    KSystem::KDateTime m_timeLocal{};
    uint64_t m_nCounter = 0;
};

// Installs the inputs (null: the system for everything) and returns the
// record it replaces; the record must stay valid while it is installed.
NSL_EXPORT const KGLMachineInputs *SetMachineInputs(const KGLMachineInputs *pInputs);

} // namespace KovaraGL
