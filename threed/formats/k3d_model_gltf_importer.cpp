// K3DModelGLTFImporter: the object, its entry points and file callbacks,
// the order of the build, the node tree and the bones made from it, the
// accessor readers, names and messages.
#include "threed/formats/k3d_model_gltf_importer.h"

#include "base/nsl_charcode.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_status.h"
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_gltf_internal.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <vector>

// Turns a glTF document, binary or text, into bones, meshes, materials and animations of a model
// buffer. Parse fills m_document and sets m_loaded, and BuildModel refuses to run until that has
// succeeded. LoadModel does both steps, while LoadTextFile and LoadBinaryFile stop after parsing.
// The node walk keeps a NodeRecord for a visited node; IndexRecords makes the records searchable
// by bone and mesh name, and FinishBone uses them to set handles and import skins. The accessor
// readers check bounds and type first and then copy without further tests.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelGLTFImporter, KovaraGL::K3DModelLoaderInterface)

namespace KovaraGL {

struct K3DModelGLTFImporter::FileScope
{
    // The folder external names resolve in, UTF-8 with '/' separators; no
    // name is opened while it is empty.
    std::string folder;
};

// Text helpers ---------------------------------------------------------------------------

std::wstring k3dGltfWide(const KSystem::KString &text)
{
    // The stated length is used rather than a search for the terminator, so a null character
    // inside the text is kept. A null buffer counts as an empty text.
    const wchar_t *p = text.GetBuffer();
    return p != nullptr ? std::wstring(p, text.GetLength()) : std::wstring();
}

KSystem::KString k3dGltfJoin(const KSystem::KString &base, const wchar_t *pwszText)
{
    std::wstring w = k3dGltfWide(base);
    w += pwszText;
    return KSystem::KString(w.c_str(), static_cast<int>(w.size()));
}

KSystem::KString k3dGltfNumbered(const KSystem::KString &base, int k)
{
    return k3dGltfJoin(base, std::to_wstring(k).c_str());
}

// Converts in two passes: the first nslDecodeUtf8 call has no output and only measures, the second
// fills a string of that size. A leading byte order mark is skipped, so it neither shows in a name
// nor makes two equal names differ. Empty, undecodable or over-long input (the decoder takes an
// int length) gives an empty name, which callers treat as "no name".
KSystem::KString k3dGltfName(const std::string &utf8)
{
    const char *p = utf8.data();
    size_t n = utf8.size();
    if (n >= 3 && (uint8_t)p[0] == 0xEF && (uint8_t)p[1] == 0xBB && (uint8_t)p[2] == 0xBF)
        p += 3, n -= 3;
    if (n == 0 || n > 0x7FFFFFFF)
        return KSystem::KString();
    const int nUnits = nslDecodeUtf8(nullptr, 0, p, static_cast<int>(n));
    if (nUnits <= 0)
        return KSystem::KString();
    std::wstring units(static_cast<size_t>(nUnits), L'\0');
    nslDecodeUtf8(&units[0], nUnits, p, static_cast<int>(n));
    return KSystem::KString(units.c_str(), nUnits);
}

namespace {

// The reverse of k3dGltfName with the same measure-then-fill scheme; a null or empty text and a
// failed measurement all give an empty string.
std::string Utf8Of(const wchar_t *pwsz, int nLength)
{
    if (pwsz == nullptr || nLength <= 0)
        return std::string();
    const int nBytes = nslEncodeUtf8(pwsz, nLength, nullptr, 0);
    if (nBytes <= 0)
        return std::string();
    std::string out(static_cast<size_t>(nBytes), '\0');
    nslEncodeUtf8(pwsz, nLength, &out[0], nBytes);
    return out;
}

// An external name is opened only when it stays inside the folder: not
// empty, no root or drive, no "..", no ':' (streams, drives) and no '%'.
bool IsSafeRelativeName(const std::string &name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return false;
    if (name.find(':') != std::string::npos || name.find('%') != std::string::npos)
        return false;
    // Each part between separators is tested by itself: "a/../b" is refused at its second part,
    // while "a..b" passes because no whole part equals "..". After the last part start becomes
    // size + 1, which ends the loop even when the name ends in a separator.
    size_t start = 0;
    while (start <= name.size())
    {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

// The library joins the folder and the name as folder + '/' + name (it
// also tries "./" + name, which is refused here): the wide path to open,
// or false when the joined text is not folder + a safe name.
bool ScopedPath(const K3DModelGLTFImporter::FileScope *pScope, const std::string &joined, std::wstring &path)
{
    if (pScope == nullptr || pScope->folder.empty())
        return false;
    std::string prefix = pScope->folder;
    // The separator belongs to the prefix, so that folder "/data/m" does not match
    // "/data/m2/a.bin". A folder that already ends in '/', such as the root, gets no second one.
    if (prefix.back() != '/')
        prefix += '/';
    if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0)
        return false;
    // Only the part after the folder is tested, because the folder itself may hold a drive colon.
    // With folder "C:/m", the joined "C:/m/tex/a.png" leaves "tex/a.png", which passes.
    if (!IsSafeRelativeName(joined.substr(prefix.size())))
        return false;
    path = k3dGltfWide(k3dGltfName(joined));
    return !path.empty();
}

const int kOpenForReading = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;

// A file exists for the library when it can be opened for reading here; the handle closes again on
// return. Names that ScopedPath refuses look the same as absent files.
bool ScopedFileExists(const std::string &joined, void *pUser)
{
    std::wstring path;
    if (!ScopedPath(static_cast<const K3DModelGLTFImporter::FileScope *>(pUser), joined, path))
        return false;
    std::unique_ptr<KSystem::KFile> file(KSystem::KFile::NewOpen(path.c_str(), kOpenForReading));
    return file != nullptr;
}

// Nothing is expanded: no home folder, no environment variables.
std::string KeepPath(const std::string &path, void *)
{
    return path;
}

bool ReadWholeFile(KSystem::KFileInterface &file, KSystem::KByteBuffer &bytes)
{
    // The length is kept within an int, and a read that delivers fewer bytes than stated counts as
    // a failure. A stated length of 0 accepts whatever arrives, which LoadModel uses for files
    // that do not know their length.
    const uint64_t nLength = file.GetLength();
    if (nLength > 0x7FFFFFFF)
        return false;
    return bytes.ReadFromFile(file, -1) >= nLength;
}

// The n bytes a read at the file's position would deliver, where the file
// holds them in memory itself: the engine's byte buffer and memory window,
// of exactly those classes (a derived class may read differently).  The
// position then moves past them as the read would.  Null for any other
// file, or when fewer than n bytes lie from the position on (the read then
// falls short as well).
const uint8_t *BytesInPlace(KSystem::KFileInterface &file, uint32_t n)
{
    const uint8_t *pMemory = nullptr;
    if (typeid(file) == typeid(KSystem::KByteBuffer))
        pMemory = static_cast<KSystem::KByteBuffer &>(file).GetBuffer();
    else if (typeid(file) == typeid(KSystem::KMemoryReferenceFile))
        pMemory = static_cast<KSystem::KMemoryReferenceFile &>(file).GetMemory();
    if (pMemory == nullptr)
        return nullptr;
    const uint64_t nPosition = file.GetPosition();
    const uint64_t nLength = file.GetLength();
    // The position is compared first, since the unsigned subtraction would wrap for a position
    // past the end.
    if (nPosition > nLength || nLength - nPosition < n)
        return nullptr;
    file.Seek(static_cast<int64_t>(nPosition + n), KSystem::KFileInterface::seekBegin);
    return pMemory + nPosition;
}

// The read callback behind external buffers and images. A refused name adds a text to the
// library's error, while a file that cannot be opened or read in full just returns false; pOut is
// written only on success.
bool ScopedReadFile(std::vector<unsigned char> *pOut, std::string *pErr, const std::string &joined, void *pUser)
{
    std::wstring path;
    if (!ScopedPath(static_cast<const K3DModelGLTFImporter::FileScope *>(pUser), joined, path))
    {
        if (pErr != nullptr)
            *pErr += "refused";
        return false;
    }
    std::unique_ptr<KSystem::KFile> file(KSystem::KFile::NewOpen(path.c_str(), kOpenForReading));
    KSystem::KByteBuffer bytes;
    if (file == nullptr || !ReadWholeFile(*file, bytes))
        return false;
    pOut->assign(bytes.GetBuffer(), bytes.GetBuffer() + bytes.GetLength());
    return true;
}

bool RefuseWrite(std::string *, const std::string &, const std::vector<unsigned char> &, void *)
{
    return false;
}

bool EqualsNoCase(const wchar_t *pwszText, const wchar_t *pwszName)
{
    return pwszText != nullptr && KSystem::KString::CompareNoCaseText(pwszText, pwszName) == 0;
}

// Row-major product r = a x b. The result is written while both inputs are still being read, so r
// must not be the same array as a or b.
void Multiply4(double r[16], const double a[16], const double b[16])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i * 4 + j] =
                a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j] + a[i * 4 + 3] * b[12 + j];
}

const double kIdentity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

} // namespace

// Matrices here are row-major with the translation in the last column, at 3, 7 and 11. Dividing by
// the corner element undoes a common factor: with m[3] = 6 and m[15] = 2 the x offset is 3. The
// corner must not be zero.
K3DVector k3dGltfTranslationOf(const double m[16])
{
    const double w = m[15];
    return K3DVector(m[3] / w, m[7] / w, m[11] / w);
}

// The upper left 3x3 under the same division by the corner element, so that it and
// k3dGltfTranslationOf describe one and the same transform.
K3DMatrix k3dGltfLinearOf(const double m[16])
{
    const double w = m[15];
    return K3DMatrix(m[0] / w, m[1] / w, m[2] / w, m[4] / w, m[5] / w, m[6] / w, m[8] / w, m[9] / w, m[10] / w);
}

// The object ------------------------------------------------------------------------------

K3DModelGLTFImporter::K3DModelGLTFImporter()
    : m_loaded(false), m_document(new tinygltf::Model), m_buffer(nullptr), m_axis(1, -1, -1), m_axis4(1, -1, -1, 1),
      m_frameRate(60.0), m_pIndex(new BuildIndex)
{
    // m_axis4Inverse is derived from m_axis4 and has to be computed anew if the axis change is
    // ever altered.
    m_axis4Inverse.InverseOf(m_axis4);
    m_document->asset.version = "2.0";
    // A default scene of -1 means "none stated"; BuildModel takes it as scene 0.
    m_document->defaultScene = -1;
}

K3DModelGLTFImporter::~K3DModelGLTFImporter()
{
    delete m_pIndex;
    delete m_document;
}

// These two extensions have to stay in step with the glb and vrm row of k3dModelFormatTable, from
// which a loader is chosen.
bool K3DModelGLTFImporter::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return EqualsNoCase(pwszExtension, L"glb") || EqualsNoCase(pwszExtension, L"vrm");
}

// The spelling has to match the table's row letter for letter apart from case, so a change must be
// made in both places.
bool K3DModelGLTFImporter::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return EqualsNoCase(pwszMIMEType, L"modle/gltf+binary");
}

void K3DModelGLTFImporter::ReservedHook(void *, void *, void *) {}

void K3DModelGLTFImporter::ReportError(const wchar_t *) {}

void K3DModelGLTFImporter::ReportWarning(const wchar_t *) {}

// Joins the name of the item and the text into one message. A message without a buffer is passed
// on as an empty text, so the report methods do not receive null from here.
void K3DModelGLTFImporter::Report(bool bError, const KSystem::KString &name, const wchar_t *pwszText)
{
    const KSystem::KString message = k3dGltfJoin(name, pwszText);
    const wchar_t *pwsz = message.GetBuffer() != nullptr ? message.GetBuffer() : L"";
    if (bError)
        ReportError(pwsz);
    else
        ReportWarning(pwsz);
}

void K3DModelGLTFImporter::ReportName(bool bError, const std::string &utf8Name, const wchar_t *pwszText)
{
    Report(bError, k3dGltfName(utf8Name), pwszText);
}

// Gets the bytes in one of three ways, parses them, and builds the model only when parsing gave 0.
// The document must be self-contained, because LoadFromMemory gives no folder for external names
// to resolve in.
int K3DModelGLTFImporter::LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    int nResult;
    const uint64_t nLength = pFile->GetLength();
    // Lengths above 0x7FFFFFFF are refused before the casts to 32 bits below, which would
    // otherwise cut them.
    if (nLength > 0x7FFFFFFF)
        return KSystem::statusFailed;
    if (nLength == 0)
    {
        // A file that states no length is gathered from its stream.
        KSystem::KByteBuffer bytes;
        if (!ReadWholeFile(*pFile, bytes))
            return KSystem::statusFailed;
        nResult = LoadFromMemory(bytes.GetBuffer(), bytes.GetLength());
    }
    else if (const uint8_t *pInPlace = BytesInPlace(*pFile, static_cast<uint32_t>(nLength)))
    {
        // A file that lies in memory is parsed where it lies (the document
        // keeps its own copies of what it needs).
        nResult = LoadFromMemory(pInPlace, static_cast<uint32_t>(nLength));
    }
    else
    {
        // The bytes are read into a block that is not cleared first (a
        // short read would parse a cut document as if it were whole); once
        // parsed, the build reuses the block for its short-lived arrays.
        const uint32_t n = static_cast<uint32_t>(nLength);
        uint8_t *pBytes = m_pIndex->Scratch(n);
        if (pBytes == nullptr || pFile->GetInputStream()->Read(pBytes, n) < n)
        {
            m_pIndex->ReleaseScratch();
            return KSystem::statusFailed;
        }
        nResult = LoadFromMemory(pBytes, n);
    }
    if (nResult == 0)
        nResult = BuildModel(model);
    // BuildModel has released the block already when it ran to its end; this call covers a failed
    // parse. ReleaseScratch therefore has to stand being called twice in a row.
    m_pIndex->ReleaseScratch();
    return nResult;
}

// The one place where the library runs. It rewrites m_loaded on each call, so a failed load after
// a good one leaves the object unable to build. Whatever the library says is passed to ReportError
// and ReportWarning, whether or not the load succeeded.
int K3DModelGLTFImporter::Parse(const uint8_t *pBytes, uint32_t nBytes, const char *pszBaseDir, bool bBinary,
                                bool bAllowFiles)
{
    // Without permission or a base folder the scope stays empty, and ScopedPath then refuses every
    // name. The callbacks hold a pointer to this object, so it has to outlive the loader declared
    // below.
    FileScope scope;
    if (bAllowFiles && pszBaseDir != nullptr)
        scope.folder = pszBaseDir;
    std::string err, warn;
    try
    {
        tinygltf::TinyGLTF loader;
        loader.SetImageLoader(&k3dGltfLoadImage, m_document);
        tinygltf::FsCallbacks callbacks = {&ScopedFileExists, &KeepPath, &ScopedReadFile, &RefuseWrite, &scope};
        loader.SetFsCallbacks(callbacks);
        static const unsigned char kEmpty[1] = {0};
        // The library is given a valid pointer even when there are no bytes; nBytes is then 0, and
        // the parse fails as an ordinary error.
        const unsigned char *p = pBytes != nullptr ? pBytes : kEmpty;
        const std::string base = scope.folder;
        m_loaded = bBinary ? loader.LoadBinaryFromMemory(m_document, &err, &warn, p, nBytes, base)
                           : loader.LoadASCIIFromString(m_document, &err, &warn, reinterpret_cast<const char *>(p),
                                                        nBytes, base);
    }
    catch (const std::exception &e)
    {
        // An exception can leave the document half filled, so the load counts as failed and the
        // exception's text takes the place of the error text.
        m_loaded = false;
        err = e.what();
    }
    if (!err.empty())
    {
        KSystem::KString text(err.c_str());
        ReportError(text.GetBuffer() != nullptr ? text.GetBuffer() : L"");
    }
    if (!warn.empty())
    {
        KSystem::KString text(warn.c_str());
        ReportWarning(text.GetBuffer() != nullptr ? text.GetBuffer() : L"");
    }
    return m_loaded ? 0 : KSystem::statusFailed;
}

int K3DModelGLTFImporter::LoadFromMemory(const uint8_t *pBytes, uint32_t nBytes)
{
    return Parse(pBytes, nBytes, nullptr, true, false);
}

namespace {

// The bytes of the file and its folder (UTF-8, '/' separators).
bool ReadPathFile(const wchar_t *pwszPath, KSystem::KByteBuffer &bytes, std::string &folder)
{
    if (pwszPath == nullptr)
        return false;
    std::unique_ptr<KSystem::KFile> file(KSystem::KFile::NewOpen(pwszPath, kOpenForReading));
    if (file == nullptr || !ReadWholeFile(*file, bytes))
        return false;
    std::wstring path(pwszPath);
    // Separators are unified before the folder is cut off, because ScopedPath compares it as text
    // with '/' only.
    for (wchar_t &c : path)
        if (c == L'\\')
            c = L'/';
    const size_t slash = path.find_last_of(L'/');
    // "C:\a\m.gltf" gives "C:/a". A bare "m.gltf" gives ".", the current folder. "/m.gltf" would
    // leave an empty folder, in which nothing may be opened, so it becomes "/".
    folder = slash == std::wstring::npos ? std::string(".") : Utf8Of(path.c_str(), static_cast<int>(slash));
    if (folder.empty())
        folder = "/";
    return true;
}

} // namespace

// An unreadable file still goes through Parse, with no bytes, so that m_loaded is cleared and the
// failure is reported the same way as a broken document. The file's own folder becomes the scope
// for external buffers and images.
int K3DModelGLTFImporter::LoadTextFile(const wchar_t *pwszPath)
{
    KSystem::KByteBuffer bytes;
    std::string folder;
    if (!ReadPathFile(pwszPath, bytes, folder))
        return Parse(nullptr, 0, nullptr, false, false);
    return Parse(bytes.GetBuffer(), bytes.GetLength(), folder.c_str(), false, true);
}

// Same course as LoadTextFile, but for the binary container; external names are allowed here too,
// unlike in LoadFromMemory.
int K3DModelGLTFImporter::LoadBinaryFile(const wchar_t *pwszPath)
{
    KSystem::KByteBuffer bytes;
    std::string folder;
    if (!ReadPathFile(pwszPath, bytes, folder))
        return Parse(nullptr, 0, nullptr, true, false);
    return Parse(bytes.GetBuffer(), bytes.GetLength(), folder.c_str(), true, true);
}

// The pointer leads into the document's own node array, so it is good only until the document is
// loaded again or destroyed.
const tinygltf::Node *K3DModelGLTFImporter::GetDocumentNode(uint32_t n) const
{
    return n < m_document->nodes.size() ? &m_document->nodes[n] : nullptr;
}

bool K3DModelGLTFImporter::GetDocumentImage(uint32_t i, int32_t &nWidth, int32_t &nHeight, int32_t &nComponents) const
{
    if (i >= m_document->images.size())
        return false;
    // An image without decoded pixels reports 0 for all three values, even if the document states
    // a size; the index itself is still valid, so the answer is true.
    const tinygltf::Image &image = m_document->images[i];
    nWidth = image.image.empty() ? 0 : image.width;
    nHeight = image.image.empty() ? 0 : image.height;
    nComponents = image.image.empty() ? 0 : image.component;
    return true;
}

uint64_t K3DModelGLTFImporter::GetDocumentBufferSize(uint32_t i) const
{
    return i < m_document->buffers.size() ? m_document->buffers[i].data.size() : 0;
}

// Names ------------------------------------------------------------------------------------

template <class Taken>
KSystem::KString K3DModelGLTFImporter::UniqueName(int table, const KSystem::KString &base, Taken taken)
{
    if (!taken(base))
        return base;
    int &last = m_pIndex->counters[table][k3dGltfWide(base)];
    KSystem::KString name;
    for (int k = last + 1; k <= 9999; ++k)
    {
        name = k3dGltfNumbered(base, k);
        if (!taken(name))
        {
            last = k;
            return name;
        }
    }
    // The search ends at 9999. From then on the loop is skipped and the text with 9999 comes back
    // without being tested.
    last = 9999;
    return k3dGltfNumbered(base, 9999);
}

// A name counts as taken once the model buffer knows it, so a bone must be registered before the
// next name is asked for. VisitNode keeps to this by calling SetBone right after.
KSystem::KString K3DModelGLTFImporter::UniqueBoneName(const KSystem::KString &base)
{
    return UniqueName(k3dGltfBoneNames, base,
                      [this](const KSystem::KString &name) { return m_buffer->FindBone(name.GetBuffer()) != nullptr; });
}

KSystem::KString K3DModelGLTFImporter::UniqueMeshName(const KSystem::KString &base)
{
    return UniqueName(k3dGltfMeshNames, base, [this](const KSystem::KString &name) {
        return m_buffer->FindMeshGroup(name.GetBuffer()) != nullptr;
    });
}

KSystem::KString K3DModelGLTFImporter::UniqueMorphName(const KSystem::KString &base)
{
    return UniqueName(k3dGltfMorphNames, base, [this](const KSystem::KString &name) {
        return m_buffer->GetSourceModel().FindMorphMesh(name.GetBuffer()) != nullptr;
    });
}

// The table only selects the counters. All pose tables are tested against the same pose library,
// so a name used by one kind of pose is also taken for the others.
KSystem::KString K3DModelGLTFImporter::UniquePoseName(int table, const KSystem::KString &base)
{
    return UniqueName(table, base, [this](const KSystem::KString &name) {
        return m_buffer->GetSourceModel().GetPoseLibrary().GetPose(name.GetBuffer()) != nullptr;
    });
}

// Gives an empty name for a null bone, for a bone the buffer does not list and for one without a
// name; callers need no separate null test.
KSystem::KString K3DModelGLTFImporter::BoneNameOf(const K3DModelBoneSpace *pBone)
{
    const int index = pBone != nullptr ? m_buffer->FindBoneEntry(pBone) : -1;
    const wchar_t *pwsz = index >= 0 ? m_buffer->GetBoneName(static_cast<uint32_t>(index)) : nullptr;
    return pwsz != nullptr ? KSystem::KString(pwsz) : KSystem::KString();
}

K3DModelGLTFImporter::NodeRecord *K3DModelGLTFImporter::RecordOfBone(const K3DModelBoneSpace *pBone)
{
    if (pBone == nullptr)
        return nullptr;
    // During the node walk the records are still changing, so they are searched one by one; after
    // IndexRecords the map answers instead. Both give null for a bone without a record.
    if (m_pIndex->bReady)
    {
        auto it = m_pIndex->boneRecords.find(pBone);
        return it != m_pIndex->boneRecords.end() ? it->second : nullptr;
    }
    for (uint32_t n = 0; n < m_nodes.GetLength(); ++n)
        if (NodeRecord *pRecord = m_nodes.GetAt(n); pRecord != nullptr && pRecord->bone == pBone)
            return pRecord;
    return nullptr;
}

// Finds the node that a mesh name came from, by the map or by a search in node order, as
// RecordOfBone does. pIndex may be null and is written only when the name is found.
K3DModelGLTFImporter::NodeRecord *K3DModelGLTFImporter::FindNodeOfMesh(const wchar_t *pwszName, int32_t *pIndex)
{
    if (pwszName == nullptr)
        return nullptr;
    if (m_pIndex->bReady)
    {
        auto it = m_pIndex->meshRecords.find(std::wstring(pwszName));
        if (it == m_pIndex->meshRecords.end())
            return nullptr;
        if (pIndex != nullptr)
            *pIndex = it->second.second;
        return it->second.first;
    }
    for (uint32_t n = 0; n < m_nodes.GetLength(); ++n)
    {
        NodeRecord *pRecord = m_nodes.GetAt(n);
        if (pRecord == nullptr)
            continue;
        // The comparison is exact, case included, as it is for the keys of meshRecords, so both
        // ways find the same record.
        for (uint32_t k = 0; k < pRecord->meshNames.GetLength(); ++k)
            if (k3dGltfWide(*pRecord->meshNames.GetAt(k)) == pwszName)
            {
                if (pIndex != nullptr)
                    *pIndex = static_cast<int32_t>(n);
                return pRecord;
            }
    }
    return nullptr;
}

// Must run after the last node has been visited: once bReady is set the lookups trust the maps
// alone, and a bone or mesh name added later would not be found.
void K3DModelGLTFImporter::IndexRecords()
{
    m_pIndex->boneRecords.clear();
    m_pIndex->meshRecords.clear();
    for (uint32_t n = 0; n < m_nodes.GetLength(); ++n)
    {
        NodeRecord *pRecord = m_nodes.GetAt(n);
        if (pRecord == nullptr)
            continue;
        // emplace keeps the entry that is already there, so for a repeated key the lowest node
        // index wins, just as in the search without the maps.
        if (pRecord->bone != nullptr)
            m_pIndex->boneRecords.emplace(pRecord->bone, pRecord);
        for (uint32_t k = 0; k < pRecord->meshNames.GetLength(); ++k)
            m_pIndex->meshRecords.emplace(k3dGltfWide(*pRecord->meshNames.GetAt(k)),
                                          std::make_pair(pRecord, static_cast<int32_t>(n)));
    }
    m_pIndex->bReady = true;
}

// The build ---------------------------------------------------------------------------------

int K3DModelGLTFImporter::BuildModel(K3DModelBuffer &model)
{
    if (!m_loaded)
        return KSystem::statusFailed;
    m_buffer = &model;
    // Records may be left from an earlier build, so the maps are switched off until IndexRecords
    // has filled them again.
    m_pIndex->bReady = false;
    const tinygltf::Model &doc = *m_document;
    // A glTF texture refers to an image and a material to textures, and the meshes made during the
    // node walk refer to materials; hence this order.
    for (size_t i = 0; i < doc.images.size(); ++i)
        ImportImage(static_cast<int32_t>(i));
    for (size_t i = 0; i < doc.textures.size(); ++i)
        ImportTexture(static_cast<int32_t>(i));
    for (size_t i = 0; i < doc.materials.size(); ++i)
        ImportMaterial(static_cast<int32_t>(i));

    // A document that names no default scene is shown with its first one. An index out of range,
    // or a document with no scenes, gives a warning and a model without bones from nodes.
    const int32_t s = doc.defaultScene < 0 ? 0 : doc.defaultScene;
    if (!k3dGltfIndexIn(s, doc.scenes.size()))
        ReportWarning(L"：シーンが見つかりません");
    else
        for (int n : doc.scenes[static_cast<size_t>(s)].nodes)
            ImportNode(n, kIdentity4, &model.GetBoneRoot());
    IndexRecords();

    // Handles and skins wait until the whole tree stands, because a handle is taken from a bone's
    // children and a skin may name joints that come later in the walk.
    K3DModelBoneSpace &root = model.GetBoneRoot();
    for (uint32_t i = 0; i < root.GetSpaceCount(); ++i)
        if (K3DModelBoneSpace *pBone = KSystem::TypedCast<K3DModelBoneSpace>(root.GetSpaceAt(i)))
            FinishBone(pBone);
    // RebuildSkinning ends by updating the bone matrices.
    model.RebuildSkinning();

    // The extension's key is accepted in either spelling, the upper case one first. Its blend
    // shapes and secondary animation come after the bones and skinning they build on.
    auto vrm = doc.extensions.find("VRM");
    if (vrm == doc.extensions.end())
        vrm = doc.extensions.find("vrm");
    if (vrm != doc.extensions.end() && vrm->second.IsObject())
    {
        ImportBlendShapes(vrm->second);
        ImportSecondaryAnimation(vrm->second);
    }
    for (size_t i = 0; i < doc.animations.size(); ++i)
        ImportAnimation(static_cast<int32_t>(i));
    model.Flush();
    m_pIndex->ReleaseScratch();
    return 0;
}

// Gives the record of node n, made on first use. A node reached a second time therefore gets its
// old record back, along with the bone stored in it. Null is returned only when the array could
// not grow, and the new record is then deleted.
K3DModelGLTFImporter::NodeRecord *K3DModelGLTFImporter::RecordAt(int32_t n)
{
    if (NodeRecord *pRecord = m_nodes.GetAt(static_cast<uint32_t>(n)))
        return pRecord;
    NodeRecord *pRecord = new NodeRecord;
    // The array grows just when n lies past its end: for node 7 in an array of 5 the size becomes
    // 8, and the skipped entries have no record. This is why the loops over m_nodes test for null.
    if (m_nodes.GetLength() <= static_cast<uint32_t>(n) && m_nodes.SetSize(static_cast<uint32_t>(n) + 1) != 0)
    {
        delete pRecord;
        return nullptr;
    }
    m_nodes.SetAt(static_cast<uint32_t>(n), pRecord);
    return pRecord;
}

// Writes the node's local transform row-major. A full matrix in the node takes precedence;
// otherwise translation, rotation and scale are combined, and a part without the right number of
// values keeps its neutral default.
void K3DModelGLTFImporter::GetNodeMatrix(double matrix[16], const tinygltf::Node &node)
{
    if (node.matrix.size() == 16)
    {
        // glTF stores matrices by columns, so this transposes: the x translation moves from
        // element 12 in the file to element 3 here, where k3dGltfTranslationOf reads it.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                matrix[i * 4 + j] = node.matrix[static_cast<size_t>(j * 4 + i)];
        return;
    }
    double t[3] = {0, 0, 0}, s[3] = {1, 1, 1};
    double x = 0, y = 0, z = 0, w = 1;
    if (node.translation.size() == 3)
        t[0] = node.translation[0], t[1] = node.translation[1], t[2] = node.translation[2];
    if (node.rotation.size() == 4)
        x = node.rotation[0], y = node.rotation[1], z = node.rotation[2], w = node.rotation[3];
    if (node.scale.size() == 3)
        s[0] = node.scale[0], s[1] = node.scale[1], s[2] = node.scale[2];
    // The quaternion is expected to have unit length, since its squared length goes into the
    // result as a factor. Example: z = w = 0.7071 gives r[0][1] = -1 and r[1][0] = 1, a quarter
    // turn about z.
    const double r[3][3] = {{w * w + x * x - y * y - z * z, 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), w * w - x * x + y * y - z * z, 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), w * w - x * x - y * y + z * z}};
    for (int i = 0; i < 3; ++i)
    {
        // Column j is multiplied by scale j, so the scale acts along the node's own axes before
        // the rotation.
        for (int j = 0; j < 3; ++j)
            matrix[i * 4 + j] = r[i][j] * s[j];
        matrix[i * 4 + 3] = t[i];
    }
    matrix[12] = matrix[13] = matrix[14] = 0;
    matrix[15] = 1;
}

// Handles one visit of node n: fills its record, makes its bone on the first visit, and imports
// its mesh. The caller has checked n. A node with two parents comes here twice; the record's
// transforms are then those of the later visit, while the bone stays the one made first.
int K3DModelGLTFImporter::VisitNode(int32_t n, const double parent[16], K3DModelBoneSpace *pParentBone)
{
    const tinygltf::Model &doc = *m_document;
    const tinygltf::Node &node = doc.nodes[static_cast<size_t>(n)];
    NodeRecord *pRecord = RecordAt(n);
    if (pRecord == nullptr)
        return KSystem::statusFailed;
    GetNodeMatrix(pRecord->localMatrix, node);
    // Parent on the left and local on the right, as the translation sits in the last column; the
    // other order would apply the parent's turn before the node's own.
    Multiply4(pRecord->globalMatrix, parent, pRecord->localMatrix);
    pRecord->node = &node;

    // Rest state: translation, and the 3x3 split into a rotation and the
    // lengths of its columns.
    pRecord->translation = k3dGltfTranslationOf(pRecord->localMatrix);
    K3DMatrix l = k3dGltfLinearOf(pRecord->localMatrix);
    // Here columns[j] is column j of the matrix, so a scale of 2 along x shows as the column (2,
    // 0, 0) with length 2. It is stored as scale x = 2, and the column becomes (1, 0, 0).
    double columns[3][3] = {{l.m00, l.m10, l.m20}, {l.m01, l.m11, l.m21}, {l.m02, l.m12, l.m22}};
    double scales[3];
    for (int j = 0; j < 3; ++j)
    {
        double len =
            std::sqrt(columns[j][0] * columns[j][0] + columns[j][1] * columns[j][1] + columns[j][2] * columns[j][2]);
        scales[j] = len;
        // A column of almost no length is left undivided, which avoids a division by zero; the
        // stored scale keeps the true small length.
        if (len < 1e-8)
            len = 1;
        for (int i = 0; i < 3; ++i)
            columns[j][i] /= len;
    }
    pRecord->scale = K3DVector(scales[0], scales[1], scales[2]);
    pRecord->rotation =
        K3DQuaternion(K3DMatrix(columns[0][0], columns[1][0], columns[2][0], columns[0][1], columns[1][1],
                                columns[2][1], columns[0][2], columns[1][2], columns[2][2]));

    if (pRecord->bone == nullptr)
    {
        KSystem::KString name;
        // The skin's name goes before the node's, and L"bone" stands in when both are empty.
        // UniqueBoneName then numbers repeats, so that SetBone gets a name not yet in the buffer.
        if (k3dGltfIndexIn(node.skin, doc.skins.size()))
            name = k3dGltfName(doc.skins[static_cast<size_t>(node.skin)].name);
        if (name.GetLength() == 0)
            name = k3dGltfName(node.name);
        if (name.GetLength() == 0)
            name = KSystem::KString(L"bone");
        name = UniqueBoneName(name);
        K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
        // When the buffer does not take the bone it is deleted here and pRecord->bone stays null.
        // The mesh of this node is then skipped, and its children are made without a parent bone.
        if (pBone == nullptr || m_buffer->SetBone(name.GetBuffer(), pBone) < 0)
        {
            delete pBone;
            return KSystem::statusFailed;
        }
        pBone->SetModelBuffer(m_buffer);
        pBone->SetFlags(pBone->GetFlags() | K3DModelBoneSpace::flagOriginalMatrix);
        // The global matrix is kept as the document gives it, row-major and before the axis
        // change, which is applied only to the bone's position.
        float original[16];
        for (int i = 0; i < 16; ++i)
            original[i] = static_cast<float>(pRecord->globalMatrix[i]);
        pBone->SetOriginalMatrix(original);
        if (pParentBone != nullptr)
            pParentBone->AddSpace(pBone);
        // The position is the difference of the two global translations, not the node's local
        // translation, so the parent's turn and scale are already worked in. A parent at (0, 1, 0)
        // and a node at (0, 1.5, 0.2) give (0, 0.5, 0.2) before the axis change.
        K3DVector d = k3dGltfTranslationOf(pRecord->globalMatrix);
        d -= k3dGltfTranslationOf(parent);
        m_axis.TransformVector(d);
        pBone->SetLocalPosition(d);
        pRecord->bone = pBone;
    }

    int nResult = 0;
    if (k3dGltfIndexIn(node.mesh, doc.meshes.size()))
    {
        // The meshes a node yields lie in one run of the buffer, found by counting before and
        // after: 5 meshes before and 7 after give firstMesh 5 and meshCount 2.
        pRecord->firstMesh = static_cast<int32_t>(m_buffer->GetMeshCount());
        pRecord->meshCount = 0;
        nResult = ImportMesh(n, node, pRecord->globalMatrix);
        pRecord->meshCount = static_cast<int32_t>(m_buffer->GetMeshCount()) - pRecord->firstMesh;
        // When several nodes share a document mesh, the entry holds the node visited last.
        if (m_meshNodes.EnsureLength(static_cast<uint32_t>(node.mesh) + 1) != nullptr)
            m_meshNodes[static_cast<uint32_t>(node.mesh)] = pRecord;
    }
    return nResult;
}

// Walks the tree under node n depth first with its own stack, so a deep document cannot exhaust
// the call stack. A parent is visited before its children, which need its global matrix and its
// bone. The walk goes on after a failed node, and the first failure is the result.
int K3DModelGLTFImporter::ImportNode(int32_t n, const double parent[16], K3DModelBoneSpace *pParentBone)
{
    const tinygltf::Model &doc = *m_document;
    if (!k3dGltfIndexIn(n, doc.nodes.size()))
        return 0;
    // The walk keeps the nodes of the current path: the library accepts a
    // node that is its own descendant, which would make the walk endless.
    struct Frame
    {
        int32_t n;
        size_t next;
    };
    std::vector<Frame> stack;
    std::vector<uint8_t> onPath(doc.nodes.size(), 0);
    int nResult = VisitNode(n, parent, pParentBone);
    stack.push_back(Frame{n, 0});
    onPath[static_cast<size_t>(n)] = 1;
    while (!stack.empty())
    {
        Frame &frame = stack.back();
        const std::vector<int> &children = doc.nodes[static_cast<size_t>(frame.n)].children;
        // All children are done, so the node leaves the path. It may be reached again through
        // another parent; only nodes between the root and the current one are barred.
        if (frame.next >= children.size())
        {
            onPath[static_cast<size_t>(frame.n)] = 0;
            stack.pop_back();
            continue;
        }
        const int32_t c = children[frame.next++];
        if (!k3dGltfIndexIn(c, doc.nodes.size()))
            continue;
        // Refusing a node that is on the path also means that no record of a stacked node is
        // overwritten while its children are still to come. The depth test limits the stack to
        // k3dMaxBoneDepth nodes; a refused child is left out with everything below it, as far as
        // this path goes.
        if (onPath[static_cast<size_t>(c)] != 0 || stack.size() >= k3dMaxBoneDepth)
        {
            ReportName(false, doc.nodes[static_cast<size_t>(c)].name, L"：ノード階層が不正です");
            continue;
        }
        // This visit's transform and bone, not the record's later ones.
        NodeRecord *pParent = m_nodes.GetAt(static_cast<uint32_t>(frame.n));
        double global[16];
        std::memcpy(global, pParent != nullptr ? pParent->globalMatrix : kIdentity4, sizeof(global));
        K3DModelBoneSpace *pBone = pParent != nullptr ? pParent->bone : nullptr;
        const int nChild = VisitNode(c, global, pBone);
        if (nResult == 0)
            nResult = nChild;
        // push_back may move the stack's storage, so the reference frame must not be used from
        // here on.
        stack.push_back(Frame{c, 0});
        onPath[static_cast<size_t>(c)] = 1;
    }
    return nResult;
}

// Sets the handle of each bone below pTop and imports the skins of their nodes. A parent is
// finished before its children, because a childless bone reads its owner's handle. A bone without
// a record makes the result a failure, and its subtree is not entered.
int K3DModelGLTFImporter::FinishBone(K3DModelBoneSpace *pTop)
{
    int nResult = 0;
    std::vector<K3DModelBoneSpace *> stack;
    if (pTop != nullptr)
        stack.push_back(pTop);
    while (!stack.empty())
    {
        K3DModelBoneSpace *pBone = stack.back();
        stack.pop_back();
        NodeRecord *pRecord = RecordOfBone(pBone);
        if (pRecord == nullptr)
        {
            nResult = KSystem::statusFailed;
            continue;
        }
        uint32_t nChildren = 0;
        K3DVector sum;
        for (uint32_t i = 0; i < pBone->GetSpaceCount(); ++i)
            if (K3DModelBoneSpace *pChild = KSystem::TypedCast<K3DModelBoneSpace>(pBone->GetSpaceAt(i)))
            {
                sum += pChild->GetLocalPosition();
                ++nChildren;
            }
        // The handle is the mean of the child bones' positions; a bone without children takes half
        // of its owner's handle. Children at (0, 2, 0) and (0, 4, 0) give the parent (0, 3, 0),
        // and each childless one among them gets (0, 1.5, 0).
        if (nChildren != 0)
        {
            sum *= 1.0 / nChildren;
            pBone->SetHandle(sum);
        }
        else if (K3DModelBoneSpace *pOwner = KSystem::TypedCast<K3DModelBoneSpace>(pBone->GetOwnerSpace()))
        {
            K3DVector half = pOwner->GetHandle();
            half *= 0.5;
            pBone->SetHandle(half);
        }
        if (pRecord->node != nullptr && k3dGltfIndexIn(pRecord->node->skin, m_document->skins.size()))
        {
            // The node's index comes from its place in the document's array, which holds only as
            // long as that array has not been changed since the walk stored the pointer.
            const int32_t n = static_cast<int32_t>(pRecord->node - m_document->nodes.data());
            ImportSkin(*pRecord, n);
        }
        // Pushed in reverse, so that the first child is taken from the stack first and bones are
        // finished in their order in the tree.
        for (uint32_t i = pBone->GetSpaceCount(); i-- > 0;)
            if (K3DModelBoneSpace *pChild = KSystem::TypedCast<K3DModelBoneSpace>(pBone->GetSpaceAt(i)))
                stack.push_back(pChild);
    }
    return nResult;
}

// Accessor readers ----------------------------------------------------------------------------

namespace {

// The bytes are put together by hand in the file's little-endian order, so neither the alignment
// of p nor the machine's byte order matters. memcpy moves the bits into a float without breaking
// the aliasing rules.
float FloatAt(const uint8_t *p)
{
    const uint32_t bits = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

double DoubleAt(const uint8_t *p)
{
    uint64_t bits = 0;
    // Starts at the highest byte and shifts it up, so that p[0] ends as the lowest one.
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | p[i];
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

// A component of an integer kind read as its unsigned counterpart; false
// for a kind that is none of the six.
bool ComponentSize(int componentType, uint32_t &nSize)
{
    switch (componentType)
    {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        nSize = 1;
        return true;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
        nSize = 2;
        return true;
    case TINYGLTF_COMPONENT_TYPE_INT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        nSize = 4;
        return true;
    // Floating-point kinds end here, so joints or indices given as floats are refused rather than
    // read as raw bits.
    default:
        return false;
    }
}

uint32_t UnsignedAt(const uint8_t *p, uint32_t nSize)
{
    if (nSize == 1)
        return p[0];
    if (nSize == 2)
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The four components of every element as unsigned numbers of N bytes:
// one loop per size keeps the size test out of the element loop.
template <uint32_t N> void CopyUnsigned4(const K3DGltfElements &e, uint32_t *pOut)
{
    for (uint32_t i = 0; i < e.nCount; ++i)
        k3dGltfJointsAt<N>(e, i, pOut + static_cast<size_t>(i) * 4);
}

} // namespace

// Checks an accessor against its buffer view and describes its elements. Once it has returned
// true, each element from 0 to nCount - 1 lies fully inside the view, and the copying functions
// rely on this instead of testing again. The description points into the document's bytes and
// copies nothing.
bool k3dGltfAccessorElements(const tinygltf::Model &doc, int32_t accessor, K3DGltfElements &out)
{
    if (!k3dGltfIndexIn(accessor, doc.accessors.size()))
        return false;
    const tinygltf::Accessor &a = doc.accessors[static_cast<size_t>(accessor)];
    uint64_t nViewLength = 0;
    const uint8_t *pView = k3dGltfViewBytes(doc, a.bufferView, nViewLength);
    if (pView == nullptr)
        return false;
    const tinygltf::BufferView &view = doc.bufferViews[static_cast<size_t>(a.bufferView)];
    const int nStride = a.ByteStride(view);
    const int nComponentSize = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(a.componentType));
    const int nComponents = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
    if (nStride < 0 || nComponentSize <= 0 || nComponents <= 0)
        return false;
    const uint64_t nCount = a.count;
    const uint64_t nElement = static_cast<uint64_t>(nComponentSize) * static_cast<uint64_t>(nComponents);
    // The cap lets nCount x 16, the largest number of values per element used here, still fit in
    // 32 bits: 0x0FFFFFFF x 16 = 0xFFFFFFF0. The products with the stride below are done in 64
    // bits and cannot wrap.
    if (nCount > 0x0FFFFFFFull)
        return false;
    if (nCount != 0)
    {
        const uint64_t nOffset = a.byteOffset;
        // The last element needs only its own size, not a full stride. Three elements of 12 bytes
        // with stride 16 at offset 4 fill a view of 48 exactly: 44 bytes remain, 2 x 16 = 32
        // leaves 12, and 12 are needed. Each subtraction is covered by the test before it.
        if (nOffset > nViewLength || (nCount - 1) * static_cast<uint64_t>(nStride) > nViewLength - nOffset ||
            nElement > nViewLength - nOffset - (nCount - 1) * static_cast<uint64_t>(nStride))
            return false;
    }
    // The offset of an empty accessor has not been checked, so it is not added to the pointer.
    out.pFirst = pView + (nCount != 0 ? a.byteOffset : 0);
    out.nCount = static_cast<uint32_t>(nCount);
    out.nStride = static_cast<uint32_t>(nStride);
    out.nComponents = static_cast<uint32_t>(nComponents);
    out.componentType = a.componentType;
    out.type = a.type;
    return true;
}

bool k3dGltfPairElements(const tinygltf::Model &doc, int32_t accessor, K3DGltfElements &e)
{
    return k3dGltfAccessorElements(doc, accessor, e) && e.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT &&
           e.type == TINYGLTF_TYPE_VEC2;
}

// Expects elements accepted by k3dGltfPairElements, as it reads 8 bytes from each, and room for
// e.nCount pairs in pOut.
void k3dGltfCopyPairs(const K3DGltfElements &e, K2DFloatVector *pOut)
{
    for (uint32_t i = 0; i < e.nCount; ++i)
    {
        const uint8_t *p = e.pFirst + static_cast<size_t>(i) * e.nStride;
        pOut[i].x = FloatAt(p);
        pOut[i].y = FloatAt(p + 4);
    }
}

// As k3dGltfCopyPairs, under the same conditions, with the factors applied on the way: the pair
// (0.5, 0.25) with factors 2 and -1 becomes (1, -0.25).
void k3dGltfCopyScaledPairs(const K3DGltfElements &e, K2DFloatVector *pOut, float fpScaleX, float fpScaleY)
{
    for (uint32_t i = 0; i < e.nCount; ++i)
    {
        const uint8_t *p = e.pFirst + static_cast<size_t>(i) * e.nStride;
        pOut[i].x = FloatAt(p) * fpScaleX;
        pOut[i].y = FloatAt(p + 4) * fpScaleY;
    }
}

// A wrong kind of accessor leaves out as it was, since the check comes before the Resize. The
// other readers that fill an array keep to the same order.
bool K3DModelGLTFImporter::ReadVec2(int32_t accessor, KSystem::KArray<K2DFloatVector> &out)
{
    K3DGltfElements e;
    if (!k3dGltfPairElements(*m_document, accessor, e) || out.Resize(e.nCount) != 0)
        return false;
    k3dGltfCopyPairs(e, out.GetBuffer());
    return true;
}

bool k3dGltfVectorElements(const tinygltf::Model &doc, int32_t accessor, K3DGltfElements &e)
{
    return k3dGltfAccessorElements(doc, accessor, e) && e.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT &&
           (e.type == TINYGLTF_TYPE_VEC3 || e.type == TINYGLTF_TYPE_VEC4);
}

void k3dGltfCopyVectors(const K3DGltfElements &e, K3DFloatVector4 *pOut)
{
    for (uint32_t i = 0; i < e.nCount; ++i)
    {
        const uint8_t *p = e.pFirst + static_cast<size_t>(i) * e.nStride;
        float x = FloatAt(p), y = FloatAt(p + 4), z = FloatAt(p + 8);
        // The fourth value is read only for four-component elements, as a three-component one ends
        // after 12 bytes. It acts as a divisor: (2, 4, 6, 2) becomes (1, 2, 3), and a w of 0
        // leaves the others as they are.
        if (e.type == TINYGLTF_TYPE_VEC4)
        {
            const float w = FloatAt(p + 12);
            if (w != 0)
                x /= w, y /= w, z /= w;
        }
        pOut[i].x = x;
        pOut[i].y = y;
        pOut[i].z = z;
        // The fourth component is only padding in the result, so the w of the file does not
        // survive.
        pOut[i].w = 0;
    }
}

bool K3DModelGLTFImporter::ReadVec3(int32_t accessor, KSystem::KArray<K3DFloatVector4> &out)
{
    K3DGltfElements e;
    if (!k3dGltfVectorElements(*m_document, accessor, e) || out.Resize(e.nCount) != 0)
        return false;
    k3dGltfCopyVectors(e, out.GetBuffer());
    return true;
}

bool k3dGltfWeightElements(const tinygltf::Model &doc, int32_t accessor, K3DGltfElements &e)
{
    return k3dGltfAccessorElements(doc, accessor, e) && e.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT &&
           e.type == TINYGLTF_TYPE_VEC4;
}

bool k3dGltfJointElements(const tinygltf::Model &doc, int32_t accessor, K3DGltfElements &e, uint32_t &nSize)
{
    return k3dGltfAccessorElements(doc, accessor, e) && ComponentSize(e.componentType, nSize) &&
           e.type == TINYGLTF_TYPE_VEC4;
}

bool K3DModelGLTFImporter::ReadVec4(int32_t accessor, KSystem::KArray<float> &out)
{
    K3DGltfElements e;
    // nCount x 4 cannot wrap, because k3dGltfAccessorElements caps the count at 0x0FFFFFFF. The
    // same holds for the joints below.
    if (!k3dGltfWeightElements(*m_document, accessor, e) || out.Resize(e.nCount * 4) != 0)
        return false;
    for (uint32_t i = 0; i < e.nCount; ++i)
        k3dGltfWeightsAt(e, i, out.GetBuffer() + static_cast<size_t>(i) * 4);
    return true;
}

// Reads four joint numbers per element, widened to 32 bits. They are not compared with any skin
// here, so a caller has to check them before using them as indices.
bool K3DModelGLTFImporter::ReadJoints(int32_t accessor, KSystem::KArray<uint32_t> &out)
{
    K3DGltfElements e;
    uint32_t nSize = 0;
    if (!k3dGltfJointElements(*m_document, accessor, e, nSize) || out.Resize(e.nCount * 4) != 0)
        return false;
    uint32_t *pOut = out.GetBuffer();
    if (nSize == 1)
        CopyUnsigned4<1>(e, pOut);
    else if (nSize == 2)
        CopyUnsigned4<2>(e, pOut);
    else
        CopyUnsigned4<4>(e, pOut);
    return true;
}

// The element type is not tested; of an element with several components CopyUnsigned1 takes the
// first.
bool k3dGltfIndexElements(const tinygltf::Model &doc, int32_t accessor, K3DGltfElements &e, uint32_t &nSize)
{
    return k3dGltfAccessorElements(doc, accessor, e) && ComponentSize(e.componentType, nSize);
}

namespace {

// The first component of every element as an unsigned number of N bytes,
// and the largest of them.
template <uint32_t N> uint32_t CopyUnsigned1(const K3DGltfElements &e, uint32_t *pOut)
{
    uint32_t nLargest = 0;
    // Copying the block as it stands needs a little-endian machine and elements without gaps. Any
    // other stride goes through the loop below, which gives the same numbers one by one.
    if (N == 4 && e.nStride == 4)
    {
        // Packed 32-bit indices are the file's bytes as they stand.
        std::memcpy(pOut, e.pFirst, static_cast<size_t>(e.nCount) * 4);
        for (uint32_t i = 0; i < e.nCount; ++i)
            nLargest = pOut[i] > nLargest ? pOut[i] : nLargest;
        return nLargest;
    }
    for (uint32_t i = 0; i < e.nCount; ++i)
    {
        const uint32_t v = UnsignedAt(e.pFirst + static_cast<size_t>(i) * e.nStride, N);
        pOut[i] = v;
        nLargest = v > nLargest ? v : nLargest;
    }
    return nLargest;
}

} // namespace

// nSize has to be the one k3dGltfIndexElements gave for the same elements. The largest index is
// returned, so a whole list can be tested against a vertex count with one comparison; an empty
// list gives 0.
uint32_t k3dGltfCopyIndices(const K3DGltfElements &e, uint32_t nSize, uint32_t *pOut)
{
    if (nSize == 1)
        return CopyUnsigned1<1>(e, pOut);
    if (nSize == 2)
        return CopyUnsigned1<2>(e, pOut);
    return CopyUnsigned1<4>(e, pOut);
}

bool K3DModelGLTFImporter::ReadIndices(int32_t accessor, KSystem::KArray<uint32_t> &out)
{
    K3DGltfElements e;
    uint32_t nSize = 0;
    if (!k3dGltfIndexElements(*m_document, accessor, e, nSize) || out.Resize(e.nCount) != 0)
        return false;
    // The largest index is not passed on, so whoever uses the list has to do the range test.
    k3dGltfCopyIndices(e, nSize, out.GetBuffer());
    return true;
}

bool K3DModelGLTFImporter::ReadMatrices(int32_t accessor, KSystem::KArray<float> &out)
{
    K3DGltfElements e;
    if (!k3dGltfAccessorElements(*m_document, accessor, e) || e.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT ||
        e.type != TINYGLTF_TYPE_MAT4 || e.nCount > 0xFFFFFFFFu / 16 || out.Resize(e.nCount * 16) != 0)
        return false;
    // Each matrix is turned from the file's columns into rows, as GetNodeMatrix does for nodes:
    // for r = 0 and c = 3 the file's value 12 lands at place 3 of the result.
    for (uint32_t i = 0; i < e.nCount; ++i)
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 4; ++c)
                out[i * 16 + r * 4 + c] = FloatAt(e.pFirst + static_cast<size_t>(i) * e.nStride + (c * 4 + r) * 4);
    return true;
}

// Flattens elements into a plain list of doubles, with value c of element i at i x nValues + c.
// Unlike in ReadMatrices, matrices keep the file's column order.
bool K3DModelGLTFImporter::ReadReals(int32_t accessor, KSystem::KArray<double> &out)
{
    K3DGltfElements e;
    if (!k3dGltfAccessorElements(*m_document, accessor, e))
        return false;
    uint32_t nValues;
    switch (e.type)
    {
    case TINYGLTF_TYPE_SCALAR:
        nValues = 1;
        break;
    case TINYGLTF_TYPE_VEC2:
        nValues = 2;
        break;
    case TINYGLTF_TYPE_VEC3:
        nValues = 3;
        break;
    case TINYGLTF_TYPE_VEC4:
    case TINYGLTF_TYPE_MAT2:
        nValues = 4;
        break;
    case TINYGLTF_TYPE_MAT3:
        nValues = 9;
        break;
    case TINYGLTF_TYPE_MAT4:
        nValues = 16;
        break;
    default:
        return false;
    }
    // The count is tested by division, so the product is known to fit before it is formed. The
    // array is emptied first, so that the second Resize has no old values to carry over.
    if (e.nCount > 0xFFFFFFFFu / nValues || out.Resize(0) != 0 || out.Resize(e.nCount * nValues) != 0)
        return false;
    if (e.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT)
    {
        for (uint32_t i = 0; i < e.nCount; ++i)
            for (uint32_t c = 0; c < nValues; ++c)
                out[i * nValues + c] = FloatAt(e.pFirst + static_cast<size_t>(i) * e.nStride + c * 4);
    }
    else if (e.componentType == TINYGLTF_COMPONENT_TYPE_DOUBLE)
    {
        for (uint32_t i = 0; i < e.nCount; ++i)
            for (uint32_t c = 0; c < nValues; ++c)
                out[i * nValues + c] = DoubleAt(e.pFirst + static_cast<size_t>(i) * e.nStride + c * 8);
    }
    return true;
}

} // namespace KovaraGL
