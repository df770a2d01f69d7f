// Velnor::VNFile, the value of the script class File: a path and what the
// file openers knew of it at the last refresh (existence, size, write time,
// mode bits); and Velnor::VNFileClass, its class object.  Every query goes
// through the opener that accepts the path; the changes that create or move
// directories and files follow the environment's write confinement.
#pragma once

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"
#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNFile : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNFile)

public:
    // Stores the path (null: the empty path) and refreshes.
    VNFile(VNClass *pClass, const wchar_t *pwszPath);
    virtual ~VNFile();

    // The path as given.
    bool ToString(KSystem::KString &strText) override;
    // A new File of the same class on the same path (refreshed).
    VNObject *CloneDeep(VNContext *pContext) override;

    void SetPath(const wchar_t *pwszPath);
    // Asks the accepting opener again.
    void Refresh();

    bool Exists() const { return m_bExists != 0; }
    bool CanExecute() const { return HasMode(0x49); }
    bool CanRead() const { return HasMode(0x124); }
    bool CanWrite() const { return HasMode(0x92); }
    bool IsDirectory() const { return HasMode(KSystem::FILE_STATE::attributeDirectory); }
    bool IsFile() const { return IsKnown() && (m_state.nAttributes & KSystem::FILE_STATE::attributeDirectory) == 0; }
    bool IsHidden() const { return HasMode(0x40000000u); }
    int64_t Length() const;
    // Milliseconds since 1970-01-01 00:00 UTC of the write time; 0 unknown.
    int64_t LastModified() const;
    KSystem::KString GetName() const;
    KSystem::KString GetParent() const;
    KSystem::KString GetAbsolutePath() const;
    bool Delete();
    bool MakeDirectory();
    bool MakeDirectories();
    bool RenameTo(const wchar_t *pwszTarget);
    // The bare names the path lists (the accepting opener's, else the
    // operating system's).
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &arrayNames);
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &arrayNames);

    const KSystem::KString &GetPath() const { return m_strPath; }
    const KSystem::KString &GetFullPath() const { return m_strFullPath; }
    const KSystem::FILE_STATE &GetState() const { return m_state; }

private:
    bool IsKnown() const { return (m_state.nFlags & KSystem::FILE_STATE::stateAttributes) != 0; }
    bool HasMode(uint32_t nBits) const { return IsKnown() && (m_state.nAttributes & nBits) != 0; }

    KSystem::KString m_strPath;
    KSystem::KString m_strFullPath;
    uint8_t m_bExists;
    KSystem::FILE_STATE m_state;
};

// "File": the prototype instance is a File of the class on the empty path.
class NSL_EXPORT VNFileClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNFileClass)

public:
    explicit VNFileClass(VNClass *pMetaclass);
    virtual ~VNFileClass();
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
