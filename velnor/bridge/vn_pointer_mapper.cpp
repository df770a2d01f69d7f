#include "velnor/bridge/vn_pointer_mapper.h"

#include "common/kovara/ksys_interlocked.h"
#include "velnor/system/vn_typed_memory.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNPointerMapper, NXSKovara2::Object)

namespace Velnor {

VNPointerMapper::VNPointerMapper() : m_pBuffer(nullptr), m_nOffset(0), m_nLength(0), m_nPointerReferences(1) {}

VNPointerMapper::~VNPointerMapper()
{
    VNObject::Release(m_pBuffer);
    m_pBuffer = nullptr;
}

NXSKovara2::BlockRecord *VNPointerMapper::GetBuffer(NXSKovara2::BlockRecord *pRecord)
{
    if (m_pBuffer == nullptr || pRecord == nullptr)
        return nullptr;
    pRecord->nBase = 0;
    pRecord->nLength = m_nLength;
    pRecord->pData = m_pBuffer->GetData() != nullptr ? m_pBuffer->GetData() + m_nOffset : nullptr;
    return pRecord;
}

const wchar_t *VNPointerMapper::GetVMClassName()
{
    return L"PointerMapper";
}

void VNPointerMapper::SetRange(VNArrayBuffer *pBuffer, uint32_t nOffset, uint32_t nLength)
{
    VNObject::Release(m_pBuffer);
    m_pBuffer = pBuffer;
    m_nOffset = nOffset;
    m_nLength = nLength;
}

int32_t VNPointerMapper::AddPointerReference()
{
    return KSystem::InterlockedAdd(&m_nPointerReferences, 1);
}

int32_t VNPointerMapper::ReleasePointerReference()
{
    return KSystem::InterlockedSubtract(&m_nPointerReferences, 1);
}

} // namespace Velnor
