// KovaraGL::K3DModelPoseLibrary: poses kept by name, with a parent library
// and linked libraries that a name is looked up in after the own table
// ("anim#walk" asks the linked library named anim for walk), and the pose
// library's chunk file and XML form.
//
// The library owns its poses (it marks them held, so a pose shared through
// its use count is deleted only by the library).  Parent and linked
// libraries are referenced; a linked reference may lead to a smart-object
// holder that owns its library.  The relations never form a cycle: a
// parent or link from which this library can be reached is refused, and
// every search through them stops k3dMaxLibraryDepth levels down.  The
// library has no lock: one thread at a time.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/model/k3d_linked_reference_list.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace KSystem {
class KChunkFile;
class KFileInterface;
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class NSL_EXPORT K3DModelPoseLibrary : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelPoseLibrary)

public:
    K3DModelPoseLibrary();
    // Copies of the poses and references to the same linked libraries; no
    // parent, an empty name.  A copy that runs out of memory holds no poses.
    K3DModelPoseLibrary(const K3DModelPoseLibrary &library);
    // Copies of the poses, the other's parent and linked libraries (those
    // that would close a cycle are left out); the name stays.
    K3DModelPoseLibrary &operator=(const K3DModelPoseLibrary &library);
    virtual ~K3DModelPoseLibrary();

    // The pose of the name: the own table, then (unless local only) the
    // parent's search, then the linked libraries', the part after '#' in
    // the libraries whose name is the part before it.  Null when none.
    K3DModelPose *GetPose(const wchar_t *pwszName, bool bLocalOnly = false);
    // The name the pose object is stored under, searched the same way.
    const wchar_t *GetPoseName(const K3DModelPose *pPose, bool bLocalOnly = false);
    uint32_t GetPoseCount() const { return m_poses.GetLength(); }
    K3DModelPose *GetPoseAt(int index) const;
    const wchar_t *GetPoseNameAt(int index) const;
    // The index of the entry holding the pose object, -1 when none.
    int FindPose(const K3DModelPose *pPose) const;
    // Adds an entry (an entry of that name stays, just behind it) holding
    // the pose, which the library owns from then on; its index, or -1 when
    // memory ran out (the pose is then deleted).
    int SetPose(const wchar_t *pwszName, K3DModelPose *pPose);
    // Moves the pose to the new name; 1 (nothing changed) when the pose is
    // not in the table.
    int RenamePose(K3DModelPose *pPose, const wchar_t *pwszNewName);
    void RemovePose(const wchar_t *pwszName);
    void RemovePoseAt(int index);
    void RemoveAllPoses();
    // Deletes the poses whose use count is 0, keeping the table's order.
    void RemovePosesNotInUse();
    // The poses, the parent (released under the global critical section)
    // and the linked libraries.
    void Clear();

    const KSystem::KString &GetName() const { return m_name; }
    void SetName(const wchar_t *pwszName) { m_name = pwszName; }

    // Null detaches.  An object from which this library is reachable is
    // refused (the old parent stays).
    void SetParent(KSystem::KObject *pObject);
    K3DModelPoseLibrary *GetParent() const { return m_parent.Get(); }
    // The index of the object when already linked, else the index of a new
    // reference; -1 for an object from which this library is reachable, or
    // when memory ran out.
    int AddLinkedLibrary(KSystem::KObject *pObject);
    uint32_t GetLinkedLibraryCount() const { return m_linkedLibraries.GetLength(); }
    K3DModelPoseLibrary *GetLinkedLibraryAt(int index) const { return m_linkedLibraries.GetLibraryAt(index); }
    // Removes the link and hands the library over (a holder gives it up
    // first, so it is not deleted).
    K3DModelPoseLibrary *DetachLibrary(int index) { return m_linkedLibraries.DetachLibrary(index); }
    K3DModelPoseLibrary *DetachLibraryAt(int index) { return DetachLibrary(index); }
    K3DModelPoseLibrary *DetachLibraryObject(KSystem::KObject *pObject);
    void ClearLinkedLibraries() { m_linkedLibraries.ClearLinkedLibraries(); }

    // Unbinds every pose; recursive: the parent's and linked libraries' too.
    void ReleaseBindings(bool bRecursive);
    // The pose operations of the same names on every pose.
    void RenameMesh(const wchar_t *pwszOldName, const wchar_t *pwszNewName);
    void MergeMeshes(const wchar_t *pwszName, const wchar_t *const *ppwszNames, uint32_t nCount);

    // The pose library file and the XML form (0 success, 1 failure).
    int LoadFile(const wchar_t *pwszPath);
    int ReadBinary(KSystem::KFileInterface *pFile);
    int ReadChunks(KSystem::KChunkFile *pChunks);
    int SaveFile(const wchar_t *pwszPath);
    int WriteBinary(KSystem::KFileInterface *pFile);
    int WriteChunks(KSystem::KChunkFile *pChunks);
    int LoadXML(const wchar_t *pwszPath);
    int ReadXML(KSystem::KXMLDocument *pElement);
    int SaveXML(const wchar_t *pwszPath);
    int WriteXML(KSystem::KXMLDocument *pElement);

protected:
    // The searches remember the libraries (with the name asked of them)
    // they have been through: a library asked the same again answers the
    // same, so it is passed over, and shared libraries are searched once.
    typedef std::vector<std::pair<const K3DModelPoseLibrary *, const wchar_t *>> Visited;
    K3DModelPose *FindPoseAt(const wchar_t *pwszName, bool bLocalOnly, uint32_t nDepth, Visited &visited);
    const wchar_t *FindPoseNameAt(const K3DModelPose *pPose, bool bLocalOnly, uint32_t nDepth, Visited &visited);
    void ReleaseBindingsAt(bool bRecursive, uint32_t nDepth, Visited &visited);
    // Records the visit; false when it was made before.
    bool FirstVisit(Visited &visited, const wchar_t *pwszName) const;
    // Whether this library is reachable from the object through parents
    // and links (the object itself included).
    bool IsReachableFrom(KSystem::KObject *pObject) const;

    K3DModelPose::Table<K3DModelPose> m_poses;
    KSystem::KSmartReference<K3DModelPoseLibrary> m_parent;
    K3DLinkedReferenceList<K3DModelPoseLibrary> m_linkedLibraries;
    KSystem::KString m_name;
};

} // namespace KovaraGL
