// Velnor::VNOrvFileArchiverClass, the class object of OrvFileArchiver: a
// native object holding an archive (Qorda::KGLArchiveFile) opened inside a
// RandomAccessFile, walked by directories with one entry open at a time for
// the read and write members inherited from RandomAccessFile, or opened by
// path; and its nested class FileInfo, the plain record that describes an
// entry.
//
// The archive holds the smart holder that owns the RandomAccessFile's file,
// so closing the RandomAccessFile (or dropping it) while the archive is
// open leaves the file alive under the archive; the archive lets go of it
// in close, or, dropped without close, after closing itself (a directory
// being written is written out first).
#pragma once

#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_reference.h"
#include "velnor/vn_class.h"

namespace Velnor {

class VNDate;
class VNNativeObject;

// The archive of an OrvFileArchiver, with the hold on its file's owner.
class NSL_EXPORT VNHeldArchiveFile : public Qorda::KGLArchiveFile
{
    NSL_DECLARE_RUNTIME_CLASS(VNHeldArchiveFile)

public:
    VNHeldArchiveFile();
    // Closes the archive while the file is still held.
    virtual ~VNHeldArchiveFile();

    // Opens the archive on the file (not owned) and, on success, holds the
    // holder (null allowed) and remembers the script object of the file.
    // Whatever was held before is let go first (see Release).  0 or 1.
    int OpenHeld(KSystem::KFileInterface *pFile, KSystem::KObject *pHolder, VNObject *pFileObject, uint32_t nFlags,
                 const Directory *pRoot);
    // Closes the archive, then lets go of the holder; the script object of
    // the file comes back (for its owner to release), or null.
    VNObject *Release();
    // The open entry's record and UTF-8 name; false when none is open.
    bool GetOpenEntry(ENTRY_INFO &info, KSystem::KString &strName) const;

private:
    KSystem::KSyncReference m_refHolder;
    // Counted by the native object's referenced objects, not here.
    VNObject *m_pFileObject;
};

class NSL_EXPORT VNOrvFileArchiverClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNOrvFileArchiverClass)

public:
    // "FileInfo" (reached as "OrvFileArchiver.FileInfo"): nBytes,
    // nAttribute, nEncodeType, dtFileTime (a Date) and strFilename.
    class NSL_EXPORT VNFileInfoClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(VNFileInfoClass)

    public:
        explicit VNFileInfoClass(VNClass *pMetaclass);
        virtual ~VNFileInfoClass();
        void DefineMembers(VNContext *pContext) override;
    };

    explicit VNOrvFileArchiverClass(VNClass *pMetaclass);
    virtual ~VNOrvFileArchiverClass();
    // Based on RandomAccessFile, whose members it inherits.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    // True for an engine object that casts to an archive.
    bool IsNativeOfClass(NSLObject *pObject) override;
    // The archive the value holds, or null without raising.
    static Qorda::KGLArchiveFile *GetArchiveFile(VNObject *pValue);

    // The time stamp of an entry from a Date's fields (milliseconds
    // dropped), and back (0 milliseconds).
    static Qorda::KGLArchiveFile::FILE_TIME ToFileTime(const KSystem::KDateTime &dateTime);
    static KSystem::KDateTime FromFileTime(const Qorda::KGLArchiveFile::FILE_TIME &time);
};

} // namespace Velnor
