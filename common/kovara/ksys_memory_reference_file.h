// A block of memory that belongs to someone else, presented as a file: a
// fixed-size window that can be read, overwritten in place, sought and cut
// shorter, but never grown.  The memory is never freed by the file and must
// stay valid while the file and its duplicates use it.
#pragma once

#include "common/kovara/ksys_file_interface.h"

#include <cstdint>

namespace KSystem {

class NSL_EXPORT KMemoryReferenceFile : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KMemoryReferenceFile)

public:
    // No memory, length 0, position 0.
    KMemoryReferenceFile();
    // The same memory, length and position.
    KMemoryReferenceFile(const KMemoryReferenceFile &file);
    KMemoryReferenceFile &operator=(const KMemoryReferenceFile &) = delete;
    virtual ~KMemoryReferenceFile();

    // Reads and writes stay inside the window; Duplicate gives a new file on
    // the same memory and length at this file's position; Seek keeps the
    // position between 0 and the length; SetEndOfFile shrinks the window to
    // the position, and fails (1) when the position is beyond the length
    // (after a shorter AttachMemory).
    KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    // Sets the window; the position is left as it was.
    virtual void AttachMemory(void *pMemory, uint32_t nLength);

    uint8_t *GetMemory() const { return m_pMemory; }

protected:
    uint8_t *m_pMemory;
    uint32_t m_nLength;
    uint32_t m_nPosition;
};

} // namespace KSystem
