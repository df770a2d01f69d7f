// The basic-form parser's image sets.
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"

#include "base/nsl_heap.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicFormParser, KovaraGL::KGLResourceProducer)

KGLBasicFormParser::KGLBasicFormParser() {}

KGLBasicFormParser::~KGLBasicFormParser() {}

KSystem::KObject *KGLBasicFormParser::GetResource(const wchar_t *)
{
    return nullptr;
}

// Image sets -----------------------------------------------------------------------

void *KGLBasicFormParser::ImageSet::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KGLBasicFormParser::ImageSet::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

void *KGLBasicFormParser::ImageSet::FrameName::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KGLBasicFormParser::ImageSet::FrameName::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

KGLBasicFormParser::ImageSet::ImageSet() : m_nDuration(0) {}

KGLBasicFormParser::ImageSet::~ImageSet() {}

int KGLBasicFormParser::ImageSet::AddFrame(const wchar_t *pwszResourceId, KGLImageObject *pImage,
                                           const wchar_t *pwszFrameName)
{
    // The three arrays run in step: a frame is appended to all or to none.
    const uint32_t nIndex = m_arrayNames.GetLength();
    KSystem::KString *pId = nullptr;
    if (pwszResourceId != nullptr)
    {
        pId = new KSystem::KString(pwszResourceId);
        if (pId == nullptr || (pwszResourceId[0] != 0 && pId->GetBuffer() == nullptr))
        {
            delete pId;
            return -1;
        }
    }
    FrameName *pName = new FrameName;
    if (pName == nullptr)
    {
        delete pId;
        return -1;
    }
    pName->m_nIndex = nIndex;
    if (pwszFrameName != nullptr && pwszFrameName[0] != 0)
    {
        pName->m_strName = pwszFrameName;
        if (pName->m_strName.GetBuffer() == nullptr)
        {
            delete pName;
            delete pId;
            return -1;
        }
    }
    if (m_arrayIds.Add(pId) < 0)
    {
        delete pName;
        delete pId;
        return -1;
    }
    if (m_arrayImages.Add(pImage) < 0)
    {
        m_arrayIds.RemoveBetween(nIndex, 1);
        delete pName;
        delete pId;
        return -1;
    }
    if (m_arrayNames.Add(pName) < 0)
    {
        m_arrayImages.RemoveBetween(nIndex, 1);
        m_arrayIds.RemoveBetween(nIndex, 1);
        delete pName;
        delete pId;
        return -1;
    }
    return (int)nIndex;
}

const wchar_t *KGLBasicFormParser::ImageSet::GetResourceId(uint32_t index) const
{
    const KSystem::KString *pId = m_arrayIds.GetAt(index);
    return pId != nullptr ? pId->GetBuffer() : nullptr;
}

const wchar_t *KGLBasicFormParser::ImageSet::GetFrameName(uint32_t index) const
{
    const FrameName *pName = m_arrayNames.GetAt(index);
    return pName != nullptr ? pName->m_strName.GetBuffer() : nullptr;
}

int KGLBasicFormParser::ImageSet::FindFrame(const wchar_t *pwszName)
{
    const FrameName *pName = m_arrayNames.Find(pwszName);
    return pName != nullptr ? (int)pName->m_nIndex : -1;
}

} // namespace KovaraGL
