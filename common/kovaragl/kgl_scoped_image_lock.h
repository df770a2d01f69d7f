// A lock of a whole image held for one operation: the locked pixels as a
// buffer record.  Unlocked with the same flags when it goes.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"

namespace KovaraGL {

class ScopedImageLock
{
public:
    ScopedImageLock(KGLImageObject *pImage, int flags) : m_pImage(pImage), m_flags(flags)
    {
        if (pImage == nullptr)
            return;
        KGLImageInfo info;
        uint8_t *pPixels = pImage->LockBuffer(&info, flags, nullptr);
        if (pPixels == nullptr)
        {
            m_pImage = nullptr;
            return;
        }
        kglInitImageBuffer(&m_buffer, &info);
        m_buffer.ptrBuffer = pPixels;
    }
    ~ScopedImageLock()
    {
        if (m_pImage != nullptr)
            m_pImage->UnlockBuffer(m_flags);
    }
    ScopedImageLock(const ScopedImageLock &) = delete;
    ScopedImageLock &operator=(const ScopedImageLock &) = delete;

    bool IsLocked() const { return m_pImage != nullptr; }
    KGLImageBuffer *Buffer() { return &m_buffer; }
    uint8_t *Pixels() { return m_buffer.ptrBuffer; }
    const KGLImageInfo &Info() const { return m_buffer; }

private:
    KGLImageObject *m_pImage;
    int m_flags;
    KGLImageBuffer m_buffer;
};

} // namespace KovaraGL
