// A VM holding one object of every kind a saved VM state carries, and the
// helpers that save, restore and describe a VM: for the state tests and the
// mutation harness's state reader (whose seeds these states are).
#pragma once

#include "common/kovara/ksys_environment_interface.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <string>
#include <vector>

namespace qvxxs_test {

typedef std::vector<uint8_t> Bytes;

// The VM without any environment: no default one either, for a
// scope.
class NoEnvironment
{
public:
    NoEnvironment() : m_pDefault(KSystem::KEnvironmentInterface::m_pDefault)
    {
        KSystem::KEnvironmentInterface::m_pDefault = nullptr;
    }
    ~NoEnvironment() { KSystem::KEnvironmentInterface::m_pDefault = m_pDefault; }

private:
    KSystem::KEnvironmentInterface *m_pDefault;
};

// Fills heap 7 of a fresh VM: a buffer with a base, a dual buffer with both
// shadows, references to the buffer and to another reference, heap buffers
// holding live blocks beside freed ones (through AllocateMemory), a large
// block; with bMainThread a main thread as well (so the names are saved),
// holding registers and thread-local values.
void FillSampleVM(NXSKovara2::StandardVM &vm, bool bMainThread);
// Suspend, then SaveState; empty when either fails.
Bytes SaveVMState(NXSKovara2::StandardVM &vm);
// RestoreState, then OnRestored and AttachVM when it succeeded; the
// RestoreState result.
int RestoreVMState(NXSKovara2::StandardVM &vm, const Bytes &bytes);
// Registers the source's class names in the target, in their order: a
// state saved without a main thread carries no names.
void CopyClassNames(NXSKovara2::StandardVM &source, NXSKovara2::StandardVM &target);
// One line per heap-7 slot: its class, block record and bytes, shadows,
// reference target and saved handle; for every thread (those in heap 7 and
// the main thread) its stack, registers, ip, mode, run states and
// thread-local values.  Equal texts mean equal VMs, byte for byte.
std::string DescribeVM(NXSKovara2::StandardVM &vm);

} // namespace qvxxs_test
