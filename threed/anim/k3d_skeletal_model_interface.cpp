/*
 * Gives each constructed model, copies included, a number of its own from one process-wide atomic
 * counter, and answers the name lookups of mesh divisions, where an empty name counts as absent.
 */
#include "threed/anim/k3d_skeletal_model_interface.h"

#include "threed/anim/k3d_pose_records.h"

#include <atomic>

namespace KovaraGL {

namespace {

std::atomic<uint32_t> g_nextModelSerial{1};

uint32_t DrawSerialNumber()
{
    // Relaxed order is enough because only the uniqueness of the number matters; the first model
    // gets 1.
    return g_nextModelSerial.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

const KSystem::KString *K3DMeshDivisionPart::GetNameAt(int index) const
{
    if (index < 0)
        return nullptr;
    const KSystem::KString *pName = m_names.GetAt((uint32_t)index);
    return pName != nullptr && pName->GetLength() != 0 ? pName : nullptr;
}

int K3DMeshDivision::IndexOfName(const KSystem::KString &name) const
{
    return k3dIndexOfName(m_names, name);
}

K3DSkeletalModelInterface::K3DSkeletalModelInterface() : m_nSerialNumber(DrawSerialNumber()) {}

K3DSkeletalModelInterface::K3DSkeletalModelInterface(const K3DSkeletalModelInterface &)
    : m_nSerialNumber(DrawSerialNumber())
{}

K3DSkeletalModelInterface::~K3DSkeletalModelInterface() {}

} // namespace KovaraGL
