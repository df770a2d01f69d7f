// A file interface that forwards its stream operations to an attached file
// and its opener operations to an opener object it references, for files
// whose further paths belong to the opener that produced them.
#pragma once

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_reference.h"

namespace KSystem {

class NSL_EXPORT KSmartFile : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KSmartFile)

public:
    // pOpener is only referenced: the reference becomes null when it dies.
    KSmartFile(KObject *pOpener, KFileInterface *pFile, bool fOwnFile);
    KSmartFile(const KSmartFile &) = delete;
    KSmartFile &operator=(const KSmartFile &) = delete;
    // Detaches the file (deleting it when owned) and releases the reference.
    virtual ~KSmartFile();

    // Opener operations: the referenced opener's when it is alive and is an
    // opener, else the defaults of a file interface (CreateDirectory,
    // RemoveDirectory and GetFullPath then fail).
    KSYS_DECLARE_FILE_OPENER_OVERRIDES()

    // Stream and file operations go to the attached file (0, false or 1
    // without one); Duplicate gives a smart file on the same opener owning
    // the attached file's duplicate, null without an attached file.
    KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    virtual void AttachOpener(KObject *pOpener);
    // Detaches the current file first.
    virtual void AttachFile(KFileInterface *pFile, bool fOwnFile);
    // Deletes the file when owned; afterwards no file is attached.
    virtual void DetachFile();

    KFileInterface *GetFile() const { return m_pFile; }

private:
    // The referenced object as an opener, or null.
    KFileOpener *GetOpener();

    KSyncReference m_refOpener;
    KFileInterface *m_pFile;
    bool m_fOwnFile;
};

} // namespace KSystem
