// The pose library: its table, its parent and linked libraries, and its
// file and XML forms.
#include "threed/anim/k3d_model_pose_library.h"

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_pose_chunk_io.h"
#include "threed/formats/k3d_string_list_chunk.h"
#include "win32/kovara/ksys_critical_section.h"

#include <utility>
#include <vector>

// Keeps named poses in a table and finds them by name or by pointer, first in the library itself,
// then through its parent, then through its linked libraries. Those links form a graph, so
// searches carry a list of visits and a depth limit, and new links that would close a circle are
// refused. Poses entering the table are marked as held by it, and the mark is cleared before they
// are taken out singly. The library is stored either as a chunk file, with a string list that
// names the pose chunks by position, or as XML with the name as an attribute.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelPoseLibrary, KSystem::KObject)

namespace KovaraGL {

namespace {

constexpr uint32_t kLibraryFileVersion = 0x03001400;
constexpr const char *kLibraryFileDescription = "Nolvix4 pose library file";

typedef KSystem::KObjectArray<KSystem::KString> StringList;

// An empty key may have no buffer. Giving an empty text instead means that a null result from
// GetPoseNameAt can only stand for an index out of range.
const wchar_t *KeyText(const KSystem::KString &key)
{
    return key.GetBuffer() != nullptr ? key.GetBuffer() : L"";
}

} // namespace

K3DModelPoseLibrary::K3DModelPoseLibrary() {}

// The linked libraries are taken over, but neither the name nor the parent is. If copying the
// poses fails, the table is emptied so that no partial copy remains. The held mark is set again on
// each pose because these are now entries of this table.
K3DModelPoseLibrary::K3DModelPoseLibrary(const K3DModelPoseLibrary &library)
    : KSystem::KObject(), m_linkedLibraries(library.m_linkedLibraries)
{
    if (m_poses.CopyFrom(library.m_poses) != 0)
        m_poses.RemoveAll();
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
        if (m_poses[i]->m_value != nullptr)
            m_poses[i]->m_value->SetHeldByTable(true);
}

// Unlike the copy constructor, this also takes over the parent, but the name stays as it was. A
// parent or link from which this library can be reached is left out, since it would close a
// circle; in that case the previous parent is kept, while the previous links are gone.
K3DModelPoseLibrary &K3DModelPoseLibrary::operator=(const K3DModelPoseLibrary &library)
{
    if (&library == this)
        return *this;
    if (m_poses.CopyFrom(library.m_poses) != 0)
        m_poses.RemoveAll();
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
        if (m_poses[i]->m_value != nullptr)
            m_poses[i]->m_value->SetHeldByTable(true);
    K3DModelPoseLibrary *pParent = library.GetParent();
    if (pParent == nullptr || !IsReachableFrom(pParent))
        m_parent = pParent;
    m_linkedLibraries.RemoveAll();
    for (uint32_t i = 0; i < library.m_linkedLibraries.GetLength(); ++i)
    {
        KSystem::KObject *pTarget = library.m_linkedLibraries.GetReferenceAt(i)->GetReference();
        if (pTarget != nullptr && !IsReachableFrom(pTarget))
            m_linkedLibraries.AppendLibrary(pTarget);
    }
    return *this;
}

K3DModelPoseLibrary::~K3DModelPoseLibrary()
{
    m_name.FreeString();
    m_linkedLibraries.RemoveAll();
    m_parent.SetReference(static_cast<KSystem::KObject *>(nullptr));
    m_poses.RemoveAll();
}

// Poses ----------------------------------------------------------------------

K3DModelPose *K3DModelPoseLibrary::GetPose(const wchar_t *pwszName, bool bLocalOnly)
{
    Visited visited;
    return FindPoseAt(pwszName, bLocalOnly, 0, visited);
}

// A visit is the library together with the name, because a linked search may pass on a shortened
// name and the same library may then rightly be asked again. Searches without a name pass null,
// which makes it one visit per library.
bool K3DModelPoseLibrary::FirstVisit(Visited &visited, const wchar_t *pwszName) const
{
    for (const auto &visit : visited)
        if (visit.first == this && visit.second == pwszName)
            return false;
    visited.emplace_back(this, pwszName);
    return true;
}

K3DModelPose *K3DModelPoseLibrary::FindPoseAt(const wchar_t *pwszName, bool bLocalOnly, uint32_t nDepth,
                                              Visited &visited)
{
    if (!FirstVisit(visited, pwszName))
        return nullptr;
    // The library's own table is asked before the limits are tested, so bLocalOnly and the last
    // permitted depth still give a local result.
    if (K3DModelPose *pPose = m_poses.GetAs(pwszName))
        return pPose;
    if (bLocalOnly || nDepth + 1 >= k3dMaxLibraryDepth)
        return nullptr;
    // The parent gets the name unshortened, including a prefix, and so applies the prefix to its
    // own linked libraries.
    if (K3DModelPoseLibrary *pParent = GetParent())
        if (K3DModelPose *pPose = pParent->FindPoseAt(pwszName, false, nDepth + 1, visited))
            return pPose;
    // A null name may be looked up in the tables above, but the scan below would dereference it.
    if (pwszName == nullptr)
        return nullptr;
    // Splits at the first '#'. For "walk#left" the prefix is "walk" and the linked libraries of
    // that name are asked for "left"; "a#b#c" passes on "b#c", which is split again one level
    // down. Without a '#', or with one at the start, the prefix is empty and the linked libraries
    // are asked whatever their names are.
    const wchar_t *pwszRest = pwszName;
    while (*pwszRest != 0 && *pwszRest != L'#')
        ++pwszRest;
    KSystem::KString prefix;
    if (*pwszRest == L'#')
    {
        prefix.SetString(pwszName, static_cast<int>(pwszRest - pwszName));
        ++pwszRest;
    }
    else
        pwszRest = pwszName;
    for (uint32_t i = 0; i < m_linkedLibraries.GetLength(); ++i)
    {
        K3DModelPoseLibrary *pLinked = m_linkedLibraries.GetLibraryAt((int)i);
        if (pLinked == nullptr || (prefix.GetLength() != 0 && prefix.Compare(pLinked->m_name) != 0))
            continue;
        if (K3DModelPose *pPose = pLinked->FindPoseAt(pwszRest, false, nDepth + 1, visited))
            return pPose;
    }
    return nullptr;
}

const wchar_t *K3DModelPoseLibrary::GetPoseName(const K3DModelPose *pPose, bool bLocalOnly)
{
    Visited visited;
    return FindPoseNameAt(pPose, bLocalOnly, 0, visited);
}

// Follows the same order as FindPoseAt. A name found in a linked library comes back as it stands
// in that table, without a prefix. The text belongs to the table's key, so it must not be kept
// beyond the entry.
const wchar_t *K3DModelPoseLibrary::FindPoseNameAt(const K3DModelPose *pPose, bool bLocalOnly, uint32_t nDepth,
                                                   Visited &visited)
{
    if (!FirstVisit(visited, nullptr))
        return nullptr;
    const int index = FindPose(pPose);
    if (index >= 0)
        return GetPoseNameAt(index);
    if (bLocalOnly || nDepth + 1 >= k3dMaxLibraryDepth)
        return nullptr;
    if (K3DModelPoseLibrary *pParent = GetParent())
        if (const wchar_t *pwszName = pParent->FindPoseNameAt(pPose, false, nDepth + 1, visited))
            return pwszName;
    for (uint32_t i = 0; i < m_linkedLibraries.GetLength(); ++i)
        if (K3DModelPoseLibrary *pLinked = m_linkedLibraries.GetLibraryAt((int)i))
            if (const wchar_t *pwszName = pLinked->FindPoseNameAt(pPose, false, nDepth + 1, visited))
                return pwszName;
    return nullptr;
}

K3DModelPose *K3DModelPoseLibrary::GetPoseAt(int index) const
{
    return index >= 0 && (uint32_t)index < m_poses.GetLength() ? m_poses[index]->m_value : nullptr;
}

const wchar_t *K3DModelPoseLibrary::GetPoseNameAt(int index) const
{
    return index >= 0 && (uint32_t)index < m_poses.GetLength() ? KeyText(m_poses[index]->m_key) : nullptr;
}

// Null is refused up front, because entries without a pose would otherwise match it. An index from
// here therefore always leads to a pose, which RenamePose relies on.
int K3DModelPoseLibrary::FindPose(const K3DModelPose *pPose) const
{
    if (pPose == nullptr)
        return -1;
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
        if (m_poses[i]->m_value == pPose)
            return (int)i;
    return -1;
}

// Takes over the pose in either case: on failure it is deleted here, so the caller must not touch
// it after a result of -1. A null pose is allowed and makes an entry without a value.
int K3DModelPoseLibrary::SetPose(const wchar_t *pwszName, K3DModelPose *pPose)
{
    const int index = m_poses.Insert(pwszName, pPose);
    if (index < 0)
    {
        delete pPose;
        return -1;
    }
    if (pPose != nullptr)
        pPose->SetHeldByTable(true);
    return index;
}

// Takes the pose out of the table without deleting it and inserts it again under the new name, so
// its index may change. SetPose owns it from then on, and a failed insert deletes it.
int K3DModelPoseLibrary::RenamePose(K3DModelPose *pPose, const wchar_t *pwszNewName)
{
    const int index = FindPose(pPose);
    if (index < 0)
        return KSystem::statusFailed;
    m_poses.DetachAt((uint32_t)index)->SetHeldByTable(false);
    return SetPose(pwszNewName, pPose) >= 0 ? 0 : 1;
}

void K3DModelPoseLibrary::RemovePose(const wchar_t *pwszName)
{
    // A name that is not found gives a negative index, which RemovePoseAt ignores.
    RemovePoseAt(m_poses.FindIndex(pwszName));
}

void K3DModelPoseLibrary::RemovePoseAt(int index)
{
    if (index < 0 || (uint32_t)index >= m_poses.GetLength())
        return;
    // The mark must be cleared while the entry still exists; after RemoveAt the pointer may no
    // longer be valid.
    if (K3DModelPose *pPose = m_poses[index]->m_value)
        pPose->SetHeldByTable(false);
    m_poses.RemoveAt((uint32_t)index, 1);
}

void K3DModelPoseLibrary::RemoveAllPoses()
{
    while (m_poses.GetLength() != 0)
        RemovePoseAt((int)m_poses.GetLength() - 1);
}

// After a removal the next entry moves into the same index, so i advances only when an entry
// stays: removing 1 of 0 to 3 brings the old 2 to 1. Entries without a pose are kept.
void K3DModelPoseLibrary::RemovePosesNotInUse()
{
    uint32_t i = 0;
    while (i < m_poses.GetLength())
    {
        const K3DModelPose *pPose = m_poses[i]->m_value;
        if (pPose != nullptr && pPose->GetUseCount() == 0)
            RemovePoseAt((int)i);
        else
            ++i;
    }
}

void K3DModelPoseLibrary::Clear()
{
    RemoveAllPoses();
    {
        // The global lock covers just the resetting of the parent; the poses and the links are
        // removed outside it.
        KSystem::KCriticalSectionLock hold(KSystem::g_csmutexGlobal);
        m_parent.SetReference(static_cast<KSystem::KObject *>(nullptr));
    }
    m_linkedLibraries.RemoveAll();
}

// Parent and linked libraries ------------------------------------------------

bool K3DModelPoseLibrary::IsReachableFrom(KSystem::KObject *pObject) const
{
    // A walk with a visited list, so shared libraries are looked at once.
    std::vector<const K3DModelPoseLibrary *> pending, visited;
    // An object that is not a library has nothing to walk, so the answer is false. The start
    // itself is compared as well, which is how a library is kept from becoming its own parent or
    // link.
    if (const K3DModelPoseLibrary *pStart = KSystem::TypedCast<K3DModelPoseLibrary>(pObject))
        pending.push_back(pStart);
    while (!pending.empty())
    {
        const K3DModelPoseLibrary *pLibrary = pending.back();
        pending.pop_back();
        if (pLibrary == this)
            return true;
        bool bSeen = false;
        for (const K3DModelPoseLibrary *p : visited)
            bSeen = bSeen || p == pLibrary;
        // Without this test a library shared by several others would be expanded once per path,
        // and a circle would never end.
        if (bSeen)
            continue;
        visited.push_back(pLibrary);
        if (const K3DModelPoseLibrary *pParent = pLibrary->GetParent())
            pending.push_back(pParent);
        for (uint32_t i = 0; i < pLibrary->m_linkedLibraries.GetLength(); ++i)
            if (const K3DModelPoseLibrary *pLinked = pLibrary->m_linkedLibraries.GetLibraryAt((int)i))
                pending.push_back(pLinked);
    }
    return false;
}

// A parent that would close a circle is ignored without a result, so a caller that must know has
// to compare GetParent afterwards. Null passes the check and clears the parent.
void K3DModelPoseLibrary::SetParent(KSystem::KObject *pObject)
{
    if (pObject != nullptr && IsReachableFrom(pObject))
        return;
    m_parent.SetReference(pObject);
}

// Gives -1 when the link would close a circle, leaving the links unchanged.
int K3DModelPoseLibrary::AddLinkedLibrary(KSystem::KObject *pObject)
{
    if (pObject != nullptr && IsReachableFrom(pObject))
        return -1;
    return m_linkedLibraries.LinkLibrary(pObject);
}

K3DModelPoseLibrary *K3DModelPoseLibrary::DetachLibraryObject(KSystem::KObject *pObject)
{
    const int index = m_linkedLibraries.FindLibrary(KSystem::TypedCast<K3DModelPoseLibrary>(pObject));
    return index >= 0 ? DetachLibrary(index) : nullptr;
}

// Operations over all poses --------------------------------------------------

void K3DModelPoseLibrary::ReleaseBindings(bool bRecursive)
{
    Visited visited;
    ReleaseBindingsAt(bRecursive, 0, visited);
}

// A library reached over several paths releases its poses once, as the visit is recorded before
// the work. Without bRecursive it stops after its own poses.
void K3DModelPoseLibrary::ReleaseBindingsAt(bool bRecursive, uint32_t nDepth, Visited &visited)
{
    if (!FirstVisit(visited, nullptr))
        return;
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
        if (K3DModelPose *pPose = m_poses[i]->m_value)
            pPose->UnbindModel();
    if (!bRecursive || nDepth + 1 >= k3dMaxLibraryDepth)
        return;
    if (K3DModelPoseLibrary *pParent = GetParent())
        pParent->ReleaseBindingsAt(true, nDepth + 1, visited);
    for (uint32_t i = 0; i < m_linkedLibraries.GetLength(); ++i)
        if (K3DModelPoseLibrary *pLinked = m_linkedLibraries.GetLibraryAt((int)i))
            pLinked->ReleaseBindingsAt(true, nDepth + 1, visited);
}

// Touches just the poses of this table; the parent and the linked libraries are not followed. The
// same holds for MergeMeshes.
void K3DModelPoseLibrary::RenameMesh(const wchar_t *pwszOldName, const wchar_t *pwszNewName)
{
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
        if (K3DModelPose *pPose = m_poses[i]->m_value)
            pPose->RenameMesh(pwszOldName, pwszNewName);
}

void K3DModelPoseLibrary::MergeMeshes(const wchar_t *pwszName, const wchar_t *const *ppwszNames, uint32_t nCount)
{
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
        if (K3DModelPose *pPose = m_poses[i]->m_value)
            pPose->MergeMeshes(pwszName, ppwszNames, nCount);
}

// Files ------------------------------------------------------------------------

int K3DModelPoseLibrary::LoadFile(const wchar_t *pwszPath)
{
    return k3dLoadChunkObject(*this, pwszPath);
}

int K3DModelPoseLibrary::ReadBinary(KSystem::KFileInterface *pFile)
{
    return k3dReadChunkObject(*this, pFile, kLibraryFileVersion);
}

int K3DModelPoseLibrary::ReadChunks(KSystem::KChunkFile *pChunks)
{
    // The names must come before the first pose chunk, since a pose is stored under its name as
    // soon as it has been read.
    if (pChunks->Descend("strings ") != 0)
        return KSystem::statusFailed;
    StringList names;
    const int nRead = k3dReadStringList(names, pChunks);
    pChunks->Ascend();
    if (nRead != 0)
        return KSystem::statusFailed;
    // Done only after the names were read, so a file without a usable list leaves the existing
    // poses in place.
    RemoveAllPoses();
    uint32_t k = 0;
    while (pChunks->Descend(nullptr) == 0)
    {
        if (pChunks->IsCurrentChunk("pose    "))
        {
            if (k < names.GetLength())
            {
                K3DModelPose *pPose = new K3DModelPose;
                if (pPose != nullptr && pPose->ReadChunks(pChunks) == 0)
                {
                    // The table puts a repeated name ahead of the entry its
                    // search meets; the pose goes after the earlier ones of
                    // its name, so the file's order (and a rewrite's) stays.
                    const int index = SetPose(names[k] != nullptr ? KeyText(*names[k]) : L"", pPose);
                    // A failed SetPose gives -1, and the condition tests that before the table is
                    // touched. Only neighbours with equal keys are swapped, so the order of the
                    // keys does not change: a third "run" inserted ahead of two others moves two
                    // places down.
                    for (uint32_t i = (uint32_t)index;
                         index >= 0 && i + 1 < m_poses.GetLength() && m_poses[i + 1]->m_key == m_poses[i]->m_key; ++i)
                        std::swap(m_poses[i], m_poses[i + 1]);
                }
                else
                    delete pPose;
            }
            // Counts pose chunks, not loaded poses. If the second of three cannot be read it is
            // left out, and the third still gets the third name. Chunks beyond the last name are
            // passed over.
            ++k;
        }
        pChunks->Ascend();
    }
    return 0;
}

int K3DModelPoseLibrary::SaveFile(const wchar_t *pwszPath)
{
    return k3dSaveChunkObject(*this, pwszPath);
}

int K3DModelPoseLibrary::WriteBinary(KSystem::KFileInterface *pFile)
{
    return k3dWriteChunkObject(*this, pFile, kLibraryFileVersion, kLibraryFileDescription);
}

int K3DModelPoseLibrary::WriteChunks(KSystem::KChunkFile *pChunks)
{
    // String k names the k-th pose chunk, so only entries holding a pose
    // are listed.
    StringList names;
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
    {
        if (m_poses[i]->m_value == nullptr)
            continue;
        KSystem::KString *pName = new KSystem::KString(m_poses[i]->m_key);
        if (pName == nullptr || names.Add(pName) < 0)
        {
            delete pName;
            return KSystem::statusFailed;
        }
    }
    if (pChunks->Descend("strings ") != 0)
        return KSystem::statusFailed;
    const int nWritten = k3dWriteStringList(pChunks, names);
    // Ascend stands first in the condition so that the chunk is closed even when writing the list
    // failed. The pose chunks below do the same.
    if (pChunks->Ascend() != 0 || nWritten != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
    {
        K3DModelPose *pPose = m_poses[i]->m_value;
        // This must skip exactly the entries that the first pass skipped, or the names would be
        // shifted against the chunks.
        if (pPose == nullptr)
            continue;
        if (pChunks->Descend("pose    ") != 0)
            return KSystem::statusFailed;
        const int nResult = pPose->WriteChunks(pChunks);
        if (pChunks->Ascend() != 0 || nResult != 0)
            return KSystem::statusFailed;
    }
    return 0;
}

// The poses are kept when the document cannot be loaded or has no library element, as ReadXML is
// what clears them.
int K3DModelPoseLibrary::LoadXML(const wchar_t *pwszPath)
{
    KSystem::KXMLDocument document;
    if (document.LoadFile(pwszPath, nullptr) != 0)
        return KSystem::statusFailed;
    KSystem::KXMLDocument *pLibrary = document.GetChild(L"library");
    return pLibrary != nullptr ? ReadXML(pLibrary) : 1;
}

int K3DModelPoseLibrary::ReadXML(KSystem::KXMLDocument *pElement)
{
    RemoveAllPoses();
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        const KSystem::KString *pId = pChild->GetAttribute(L"id");
        // Other nodes and poses without an id are passed over without failing the load. An empty
        // id still counts.
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement || pChild->GetTag() != L"pose" ||
            pId == nullptr)
            continue;
        K3DModelPose *pPose = new K3DModelPose;
        // A pose that cannot be read is deleted here and the loop goes on. Once handed to SetPose
        // it belongs there, also on failure.
        if (pPose != nullptr && pPose->ReadXML(pChild) == 0)
            SetPose(KeyText(*pId), pPose);
        else
            delete pPose;
    }
    return 0;
}

int K3DModelPoseLibrary::SaveXML(const wchar_t *pwszPath)
{
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *pLibrary = document.GetOrAddElement(L"library");
    if (pLibrary == nullptr)
        return KSystem::statusFailed;
    WriteXML(pLibrary);
    return document.SaveFile(pwszPath) != 0 ? 1 : 0;
}

int K3DModelPoseLibrary::WriteXML(KSystem::KXMLDocument *pElement)
{
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i)
    {
        K3DModelPose *pPose = m_poses[i]->m_value;
        if (pPose == nullptr)
            continue;
        // A pose whose node cannot be made or added is left out and the rest are still written, so
        // the result is 0 either way.
        KSystem::KXMLDocument *pChild = pElement->CreateNode();
        if (pChild == nullptr)
            continue;
        pChild->SetTag(L"pose");
        if (pElement->AddChildNode(pChild) < 0)
            continue;
        pChild->SetAttribute(L"id", KeyText(m_poses[i]->m_key));
        pPose->WriteXML(pChild);
    }
    return 0;
}

} // namespace KovaraGL
