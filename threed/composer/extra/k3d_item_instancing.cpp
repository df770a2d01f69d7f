// The instance list: the block codec, the collection from controllers and
// pushing items, culling and depth sorting, drawing, and the edits that
// keep draw indices and references pointing at the same instances.
#include "threed/composer/extra/k3d_item_instancing.h"

#include "base/nsl_little_endian.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_limits.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/composer/kernels/k3d_instance_depth_words.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "threed/scene/k3d_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <vector>

namespace KovaraGL {

namespace {

// Turns a saved instance list, together with instances from controllers and other items, into the
// arrays a frame draws. The stored list lives in three parallel arrays and can be read from and
// written to text or bytes. CollectInstances gathers added and edited instances in the working
// list; PrepareRenderInstances then culls and sorts both lists into the render list, which
// DrawInstances can be given. Positions count the stored instances first and the working ones
// after them; once the stored ones are copied into the working list they count as none. Insertions
// and removals keep draw indices and references in step.
float ReadFloat(const uint8_t *p)
{
    const uint32_t n = nsl::GetU32(p);
    float f;
    std::memcpy(&f, &n, 4);
    return f;
}

void WriteFloat(uint8_t *p, float f)
{
    uint32_t n;
    std::memcpy(&n, &f, 4);
    nsl::PutU32(p, n);
}

// A null or unknown name gives back the current method, so a setter fed with foreign text changes
// nothing.
int32_t MethodOf(const wchar_t *const *ppNames, const wchar_t *pwszName, int32_t nCurrent)
{
    if (pwszName == nullptr)
        return nCurrent;
    for (int32_t i = 0; i < K3DItemInstancingSerializer::methodCount; ++i)
        if (std::wcscmp(ppNames[i], pwszName) == 0)
            return i;
    return nCurrent;
}

// The 3x3 part of m replaced by a x b (b applied first).
void SetProduct3(K4DFloatMatrix &m, const double a[3][3], const K3DFloatMatrix &b)
{
    // Both factors are copies by the time m is written: b is copied here, and a was taken out by
    // the caller. That lets a caller multiply a matrix in place. The position column and the
    // bottom row of m are not touched.
    const double bb[3][3] = {{b.m00, b.m01, b.m02}, {b.m10, b.m11, b.m12}, {b.m20, b.m21, b.m22}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m.m[i][j] = (float)(a[i][0] * bb[0][j] + a[i][1] * bb[1][j] + a[i][2] * bb[2][j]);
}

void Part3Of(double out[3][3], const K4DFloatMatrix &m)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = m.m[i][j];
}

void Part3Of(double out[3][3], const K3DFloatMatrix &m)
{
    const float *rows[3] = {&m.m00, &m.m10, &m.m20};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = rows[i][j];
}

K3DFloatMatrix FloatMatrixOf(const K4DFloatMatrix &m)
{
    K3DFloatMatrix r;
    float *rows[3] = {&r.m00, &r.m10, &r.m20};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            rows[i][j] = m.m[i][j];
    return r;
}

int Base64Value(wchar_t c)
{
    if (c >= L'A' && c <= L'Z')
        return c - L'A';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 26;
    if (c >= L'0' && c <= L'9')
        return c - L'0' + 52;
    if (c == L'+')
        return 62;
    if (c == L'/')
        return 63;
    // Padding gets a value of its own, above the 64 digits, so that the decoder can tell it from a
    // foreign character, which gives -1.
    if (c == L'=')
        return 64;
    return -1;
}

// The radix sort's digits: three of 11 bits.
const uint32_t radixDigits = 1u << 11;

// The digit counts of the radix sort for the digits set in the mask (1, 2,
// 4: the low, middle and high digit); the others are left alone.
template <int digits> void CountDigits(const uint64_t *pWords, int32_t n, uint32_t *c0, uint32_t *c1, uint32_t *c2)
{
    for (int32_t k = 0; k < n; ++k)
    {
        const uint32_t bits = (uint32_t)pWords[k];
        if (digits & 1)
            ++c0[bits & (radixDigits - 1)];
        if (digits & 2)
            ++c1[(bits >> 11) & (radixDigits - 1)];
        // The high digit is what remains of 32 bits after two times 11, so it has 10 bits and uses
        // the lower half of its counts.
        if (digits & 4)
            ++c2[bits >> 22];
    }
}

// Below this many keys the depth sort scans like the selection sort.
const int32_t smallSortLimit = 32;

// One stable pass of the depth sort's radix sort over the digit at shift in
// the low word; the counts become the digits' first places.  False, nothing
// moved, when every word has the same digit there.
template <uint32_t shift> bool RadixPass(const uint64_t *pFrom, uint64_t *pTo, int32_t n, uint32_t *counts)
{
    // The count of the first word's digit equals n only when all n words share that digit. The
    // pass would then copy the list unchanged.
    if (counts[((uint32_t)pFrom[0] >> shift) & (radixDigits - 1)] == (uint32_t)n)
        return false;
    // Turns counts into first places: counts 2, 0, 3 become 0, 2, 2. Words are then placed in
    // reading order, which keeps words with equal digits in their earlier order; the later digits
    // depend on that.
    uint32_t sum = 0;
    for (uint32_t d = 0; d < radixDigits; ++d)
    {
        const uint32_t x = counts[d];
        counts[d] = sum;
        sum += x;
    }
    for (int32_t k = 0; k < n; ++k)
        pTo[counts[((uint32_t)pFrom[k] >> shift) & (radixDigits - 1)]++] = pFrom[k];
    return true;
}

bool IsOpaque(const Color3D &c)
{
    return (c.rgbMul >> 24) >= 254;
}

} // namespace

// These destructors have nothing to do, but derived destructors call them, so they need a
// definition.
K3DInstancingEntryInterface::~K3DInstancingEntryInterface() = default;
K3DInstancingItemInterface::~K3DInstancingItemInterface() = default;
K3DPotentialInstancingInterface::~K3DPotentialInstancingInterface() = default;
K3DItemInstancingSerializer::MultiRenderer::~MultiRenderer() = default;
K3DParticleRenderTarget::~K3DParticleRenderTarget() = default;

// The position in the list is the number kept in m_nSorting, so the order must agree with the
// sorting constants. SetSortingMethod compares the words exactly; text with another spelling would
// leave the method as it was.
const wchar_t *const K3DItemInstancingSerializer::s_sortingNames[methodCount] = {L"no_sorting", L"only_transparenct",
                                                                                 L"all_items"};
const wchar_t *const K3DItemInstancingSerializer::s_cullingNames[methodCount] = {L"no_culling", L"by_z", L"by_frustum"};

K3DItemInstancingSerializer::K3DItemInstancingSerializer()
    : m_bTextValid(true), m_bCameraLinked(false), m_bWorkingCopy(false), m_nSorting(0), m_nCulling(0), m_fpNearZ(0.0f),
      m_fpFarZ(10000.0f), m_nOpaque(0), m_nRebuilds(0), m_view()
{}

K3DItemInstancingSerializer::~K3DItemInstancingSerializer()
{
    // Deleting a RefIndex clears the references that hold it.
    for (uint32_t i = 0; i < m_references.GetLength(); ++i)
        delete m_references[i];
    m_references.RemoveAll();
}

// Stored list ------------------------------------------------------------------------

void K3DItemInstancingSerializer::ClearStored()
{
    // The three arrays describe the same instances by position and are emptied together.
    m_baseOrientations.RemoveAll();
    m_storedMatrices.RemoveAll();
    m_storedColors.RemoveAll();
}

// Gives the three arrays one common length or empties them all. A failure therefore loses the old
// list, but cannot leave a matrix without its colour or base orientation.
bool K3DItemInstancingSerializer::ResizeStored(uint32_t n)
{
    if (n > kMaxInstancesPerList || m_baseOrientations.Resize(n) != 0 || m_storedMatrices.Resize(n) != 0 ||
        m_storedColors.Resize(n) != 0)
    {
        ClearStored();
        return false;
    }
    return true;
}

bool K3DItemInstancingSerializer::SetStoredInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                     uint32_t nCount)
{
    // The text no longer describes the list from here on, also when the call fails and leaves the
    // list empty.
    m_bTextValid = false;
    if ((nCount != 0 && (pMatrices == nullptr || pColors == nullptr)) || !ResizeStored(nCount))
    {
        ClearStored();
        return false;
    }
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // The 3x3 part as given becomes the base orientation; the current rotation and zoom are
        // multiplied in by the rebuild below. The inputs are read after the resize without a copy,
        // so they must not point into the stored arrays.
        m_baseOrientations[i] = FloatMatrixOf(pMatrices[i]);
        m_storedMatrices[i] = pMatrices[i];
        m_storedColors[i] = pColors[i];
    }
    RebuildInstanceMatrices();
    return true;
}

K3DFloatMatrix K3DItemInstancingSerializer::RotationZoomOf(const K3DQuaternion &q, const K3DVector &zoom)
{
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    // The usual matrix of a quaternion, without normalising: a quaternion of length 2 would
    // enlarge the result by 4. A quarter turn about z has w and z of about 0.707, so the first
    // column becomes (0, 1, 0).
    const double r[3][3] = {{w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z}};
    const double s[3] = {zoom.x, zoom.y, zoom.z};
    K3DFloatMatrix m;
    float *rows[3] = {&m.m00, &m.m10, &m.m20};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            rows[i][j] = (float)(r[i][j] * s[j]);
    return m;
}

void K3DItemInstancingSerializer::RebuildInstanceMatrices()
{
    // The matrices are made anew from the base orientations, so repeated changes of rotation do
    // not pile up rounding errors. Positions stay, because only the 3x3 part is replaced. The
    // working list is not touched: its added entries take in m_rotationZoom in AddEntries, so a
    // change reaches them with the next collection.
    ++m_nRebuilds;
    m_rotationZoom = RotationZoomOf(m_rotation, m_vZoom);
    const uint32_t n =
        m_baseOrientations.GetLength() < GetStoredCount() ? m_baseOrientations.GetLength() : GetStoredCount();
    for (uint32_t i = 0; i < n; ++i)
    {
        double b[3][3];
        Part3Of(b, m_baseOrientations[i]);
        SetProduct3(m_storedMatrices[i], b, m_rotationZoom);
    }
}

void K3DItemInstancingSerializer::SetInstanceRotation(const K3DQuaternion &q)
{
    // The comparison is exact and spares the rebuild when a controller writes the same rotation in
    // successive frames.
    if (q.w == m_rotation.w && q.x == m_rotation.x && q.y == m_rotation.y && q.z == m_rotation.z)
        return;
    m_rotation = q;
    RebuildInstanceMatrices();
}

void K3DItemInstancingSerializer::SetInstanceZoom(const K3DVector &v)
{
    if (v.x == m_vZoom.x && v.y == m_vZoom.y && v.z == m_vZoom.z)
        return;
    m_vZoom = v;
    RebuildInstanceMatrices();
}

const wchar_t *K3DItemInstancingSerializer::GetSortingName() const
{
    return m_nSorting >= 0 && m_nSorting < methodCount ? s_sortingNames[m_nSorting] : nullptr;
}

const wchar_t *K3DItemInstancingSerializer::GetCullingName() const
{
    return m_nCulling >= 0 && m_nCulling < methodCount ? s_cullingNames[m_nCulling] : nullptr;
}

void K3DItemInstancingSerializer::SetSortingMethod(const wchar_t *pwszName)
{
    m_nSorting = MethodOf(s_sortingNames, pwszName, m_nSorting);
}

void K3DItemInstancingSerializer::SetCullingMethod(const wchar_t *pwszName)
{
    m_nCulling = MethodOf(s_cullingNames, pwszName, m_nCulling);
}

// Block codec ------------------------------------------------------------------------

bool K3DItemInstancingSerializer::IsAcceptableBlock(const uint8_t *pBlock, uint32_t nSize)
{
    // The shortest block accepted here has 92 bytes: 16 of header, 4 for the count and one entry
    // of 72. A block with an empty list is refused, which does no harm to DecodeInstanceList,
    // since it has cleared the list already.
    if (pBlock == nullptr || nSize <= 91 || nsl::GetU32(pBlock) != tagInstanceList)
        return false;
    // Divided, not multiplied: a count near 2^32 / 72 would wrap a 32-bit
    // product to a few bytes and pass.
    const uint32_t nCount = nsl::GetU32(pBlock + 16);
    // Bytes beyond the counted entries are tolerated; the count decides how much is read.
    return nCount <= (nSize - blockHeaderSize) / entrySize && nCount <= kMaxInstancesPerList;
}

void K3DItemInstancingSerializer::DecodeBlockText(KSystem::KArray<uint8_t> &bytes, const wchar_t *pwszText)
{
    // Works in groups of four characters. White space is skipped between groups, but inside a
    // group it ends the text like a foreign character does. Bytes decoded up to that point are
    // kept, so the caller has to check the result as a block.
    bytes.Resize(0);
    if (pwszText == nullptr)
        return;
    const wchar_t *p = pwszText;
    for (;;)
    {
        while (*p != 0 && (uint32_t)*p <= 32)
            ++p;
        int values[4];
        int n = 0;
        while (n < 4)
        {
            const int v = *p != 0 ? Base64Value(*p) : -1;
            if (v < 0)
                break;
            values[n++] = v;
            ++p;
        }
        // A group cut short by a foreign character or the end keeps its
        // whole bytes; padding ends the text.
        int nData = 0;
        // Counts the digits before the first padding character. "TWFu" has four and gives the
        // bytes 4D 61 6E; "TWE=" has three and gives 4D 61; a single digit holds no whole byte and
        // gives nothing.
        while (nData < n && values[nData] != 64)
            ++nData;
        const uint32_t bits = (uint32_t)(nData > 0 ? values[0] : 0) << 18 |
                              (uint32_t)(nData > 1 ? values[1] : 0) << 12 | (uint32_t)(nData > 2 ? values[2] : 0) << 6 |
                              (uint32_t)(nData > 3 ? values[3] : 0);
        const int nBytes = nData >= 2 ? nData - 1 : 0;
        for (int i = 0; i < nBytes; ++i)
            if (bytes.Add((uint8_t)(bits >> (16 - 8 * i))) < 0)
                return;
        // A short or padded group is the last one, so anything after it is ignored.
        if (n < 4 || nData < 4)
            return;
    }
}

void K3DItemInstancingSerializer::DecodeInstanceList(const wchar_t *pwszText)
{
    // The text is kept as given even when it cannot be decoded; the list is then empty. The string
    // is replaced before pwszText is read for decoding, so the caller must not pass the buffer of
    // m_strText itself.
    m_strText.SetString(pwszText != nullptr ? pwszText : L"");
    m_bTextValid = true;
    ClearStored();
    KSystem::KArray<uint8_t> bytes;
    DecodeBlockText(bytes, pwszText);
    if (IsAcceptableBlock(bytes.GetBuffer(), bytes.GetLength()))
        ImportInstanceList(bytes.GetBuffer() + 16, bytes.GetLength() - 16);
}

void K3DItemInstancingSerializer::ReloadInstanceList()
{
    // The copy is needed because DecodeInstanceList overwrites m_strText while it still reads its
    // argument.
    KSystem::KString text(m_strText);
    DecodeInstanceList(text.GetTerminatedText());
}

// Reads the count and then entries of 72 bytes: sixteen floats row by row, the multiplied colour
// and the added colour. A count that does not fit the size leaves the old list standing, while a
// failed resize empties it. The state of the text is left to the callers.
bool K3DItemInstancingSerializer::ImportInstanceList(const uint8_t *pPayload, uint32_t nSize)
{
    if (pPayload == nullptr || nSize < 4)
        return false;
    const uint32_t n = nsl::GetU32(pPayload);
    if (n > (nSize - 4) / entrySize || !ResizeStored(n))
        return false;
    for (uint32_t e = 0; e < n; ++e)
    {
        const uint8_t *p = pPayload + 4 + entrySize * e;
        K4DFloatMatrix &m = m_storedMatrices[e];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m.m[i][j] = ReadFloat(p + 16 * i + 4 * j);
        m_baseOrientations[e] = FloatMatrixOf(m);
        m_storedColors[e] = Color3D(nsl::GetU32(p + 64), nsl::GetU32(p + 68));
        // The entry in the data is the base orientation. It is taken out of m first, because the
        // product with the current rotation and zoom is written back into the same matrix.
        double b[3][3];
        Part3Of(b, m);
        SetProduct3(m, b, m_rotationZoom);
    }
    return true;
}

// Writes the base orientations and not the turned matrices, with the position taken from the
// matrix. Importing the result under the same rotation and zoom gives the same instances; writing
// the turned ones would apply the rotation twice. The buffer must hold 4 + 72 bytes per instance,
// so 148 for two.
uint32_t K3DItemInstancingSerializer::ExportInstanceList(uint8_t *pOut) const
{
    const uint32_t n = GetStoredCount();
    nsl::PutU32(pOut, n);
    for (uint32_t e = 0; e < n; ++e)
    {
        uint8_t *p = pOut + 4 + entrySize * e;
        K4DFloatMatrix m = m_storedMatrices[e];
        if (e < m_baseOrientations.GetLength())
        {
            const K3DFloatMatrix &b = m_baseOrientations[e];
            const float *rows[3] = {&b.m00, &b.m10, &b.m20};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    m.m[i][j] = rows[i][j];
        }
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                WriteFloat(p + 16 * i + 4 * j, m.m[i][j]);
        nsl::PutU32(p + 64, m_storedColors[e].rgbMul);
        nsl::PutU32(p + 68, m_storedColors[e].rgbAdd);
    }
    return 4 + entrySize * n;
}

void K3DItemInstancingSerializer::EncodeInstanceList(const uint8_t *pPayload, uint32_t nSize)
{
    // The size word in the header is computed from the count in the payload and not from nSize.
    const uint32_t n = nSize >= 4 ? nsl::GetU32(pPayload) : 0;
    KSystem::KArray<uint8_t> block;
    // When memory runs out the old text and its state stay as they were.
    if (block.Resize(16 + nSize) != 0)
        return;
    nsl::PutU32(block.GetBuffer(), tagInstanceList);
    nsl::PutU32(block.GetBuffer() + 4, 0);
    nsl::PutU32(block.GetBuffer() + 8, 4 + entrySize * n);
    nsl::PutU32(block.GetBuffer() + 12, 0);
    if (nSize != 0)
        std::memcpy(block.GetBuffer() + 16, pPayload, nSize);
    KSystem::KString::EncodeBase64(block.GetBuffer(), m_strText, block.GetLength());
    m_bTextValid = true;
}

// Checks the payload before changing anything, so a refused one leaves both list and text alone.
bool K3DItemInstancingSerializer::LoadInstanceBlock(const uint8_t *pPayload, uint32_t nSize)
{
    if (pPayload == nullptr || nSize < 4)
        return false;
    const uint32_t n = nsl::GetU32(pPayload);
    if (n > (nSize - 4) / entrySize || n > kMaxInstancesPerList)
        return false;
    // Only the counted entries are passed on, which drops trailing bytes from the text as well.
    // The text is made from the payload directly, so it holds the loaded values without a detour
    // through the matrices.
    EncodeInstanceList(pPayload, 4 + entrySize * n);
    return ImportInstanceList(pPayload, 4 + entrySize * n);
}

void K3DItemInstancingSerializer::StoreInstanceList()
{
    KSystem::KArray<uint8_t> payload;
    if (payload.Resize(GetInstanceBlockPayloadSize()) != 0)
        return;
    ExportInstanceList(payload.GetBuffer());
    EncodeInstanceList(payload.GetBuffer(), payload.GetLength());
}

// Makes the orientations as drawn now the new base orientations and writes them to the text. The
// rotation and zoom are not reset: the next rebuild multiplies them onto the baked orientations,
// so a caller who wants the same picture has to neutralise them.
void K3DItemInstancingSerializer::BakeAndStoreInstanceList()
{
    const uint32_t n =
        m_baseOrientations.GetLength() < GetStoredCount() ? m_baseOrientations.GetLength() : GetStoredCount();
    for (uint32_t i = 0; i < n; ++i)
        m_baseOrientations[i] = FloatMatrixOf(m_storedMatrices[i]);
    StoreInstanceList();
}

uint32_t K3DItemInstancingSerializer::GetBlockData(void *pBuffer, uint32_t nSize) const
{
    const uint32_t nTotal = GetBlockSize();
    // A null buffer asks for the size needed. With a buffer the size must be exactly 16, for the
    // header alone, or the total; other sizes write nothing and return 0.
    if (pBuffer == nullptr)
        return nTotal;
    uint8_t *p = (uint8_t *)pBuffer;
    if (nSize == 16)
    {
        nsl::PutU32(p, tagInstanceList);
        nsl::PutU32(p + 4, 0);
        nsl::PutU32(p + 8, GetInstanceBlockPayloadSize());
        nsl::PutU32(p + 12, 0);
        return 16;
    }
    if (nSize != nTotal)
        return 0;
    ExportBlock(p);
    return nTotal;
}

uint32_t K3DItemInstancingSerializer::SetBlockData(const void *pData, uint32_t nSize)
{
    const uint8_t *p = (const uint8_t *)pData;
    // Unlike IsAcceptableBlock this takes a block with no entries, which empties the list.
    if (p == nullptr || nSize < blockHeaderSize || nsl::GetU32(p) != tagInstanceList)
        return 0;
    // Divided, not multiplied, as for blocks read from text.
    const uint32_t nCount = nsl::GetU32(p + 16);
    if (nCount > (nSize - blockHeaderSize) / entrySize || nCount > kMaxInstancesPerList)
        return 0;
    const uint32_t nPayload = 4 + entrySize * nCount;
    // Returns the bytes used, so that a reader can go on behind the block: two entries give 16 + 4
    // + 144 = 164. The size word of the header is not consulted.
    return LoadInstanceBlock(p + 16, nPayload) ? nPayload + 16 : 0;
}

void K3DItemInstancingSerializer::ExportBlock(uint8_t *pOut) const
{
    nsl::PutU32(pOut, tagInstanceList);
    nsl::PutU32(pOut + 4, 0);
    nsl::PutU32(pOut + 8, GetInstanceBlockPayloadSize());
    nsl::PutU32(pOut + 12, 0);
    ExportInstanceList(pOut + 16);
}

bool K3DItemInstancingSerializer::ImportBlock(const uint8_t *pBlock, uint32_t nSize)
{
    // The list is cleared before the check, so a refused block leaves an empty list and not the
    // old one. With the text marked stale, the next GetText follows the list.
    ClearStored();
    m_bTextValid = false;
    if (!IsAcceptableBlock(pBlock, nSize))
        return false;
    return ImportInstanceList(pBlock + 16, nSize - 16);
}

const wchar_t *K3DItemInstancingSerializer::GetText()
{
    if (!m_bTextValid)
    {
        // The text is made on demand: edits just mark it stale, and a run of them costs one
        // encoding. An empty list gives an empty text and not a block with count 0. The pointer
        // returned belongs to m_strText and is good until the text changes.
        m_strText.SetString(L"");
        if (GetStoredCount() != 0)
            StoreInstanceList();
        m_bTextValid = true;
    }
    return m_strText.GetTerminatedText();
}

void K3DItemInstancingSerializer::SetText(const wchar_t *pwszText)
{
    DecodeInstanceList(pwszText);
    // The next reading gives the list as loaded.
    m_bTextValid = false;
}

// Working list -----------------------------------------------------------------------

bool K3DItemInstancingSerializer::ResizeWorking(uint32_t n)
{
    // Four arrays run in parallel: matrix, colour, owner and entry index. The limit keeps the
    // matrices' byte count within 31 bits. When one of them cannot grow, all are put back to the
    // old length, so the list stays usable as it was.
    const uint32_t nOld = GetWorkingCount();
    if (n > 0x7FFFFFFFu / sizeof(K4DFloatMatrix) || m_workingMatrices.Resize(n) != 0 ||
        m_workingColors.Resize(n) != 0 || m_workingOwners.Resize(n) != 0 || m_workingEntries.Resize(n) != 0)
    {
        m_workingMatrices.Resize(nOld);
        m_workingColors.Resize(nOld);
        m_workingOwners.Resize(nOld);
        m_workingEntries.Resize(nOld);
        return false;
    }
    return true;
}

void K3DItemInstancingSerializer::ClearWorkingList()
{
    // CollectInstances appends to what it finds and does not clear, so that instances pushed in
    // earlier are kept. The list therefore has to be emptied before a new round of pushing and
    // collecting, or old entries would be drawn again.
    m_workingMatrices.Resize(0);
    m_workingColors.Resize(0);
    m_workingOwners.Resize(0);
    m_workingEntries.Resize(0);
}

bool K3DItemInstancingSerializer::AddEntries(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                                             K3DSceneComposer::ItemSerializer *pOwner)
{
    // An empty addition is accepted even with null pointers; a negative count is refused.
    if (nCount < 0 || (nCount > 0 && pMatrices == nullptr))
        return false;
    const uint32_t nOld = GetWorkingCount();
    // The sum is formed in 64 bits, so it cannot wrap before it is compared with the limit.
    if ((uint64_t)nOld + (uint32_t)nCount > 0x7FFFFFFFu || !ResizeWorking(nOld + (uint32_t)nCount))
        return false;
    for (int32_t i = 0; i < nCount; ++i)
    {
        K4DFloatMatrix &m = m_workingMatrices[nOld + i];
        m = pMatrices[i];
        // The entry's own orientation stays on the left and the rotation and zoom act first, about
        // the instance's centre, as for the stored instances.
        double a[3][3];
        Part3Of(a, pMatrices[i]);
        SetProduct3(m, a, m_rotationZoom);
        m_workingColors[nOld + i] = pColors != nullptr ? pColors[i] : Color3D(0xFFFFFFFFu, 0);
        // Owner and entry index remember where the instance came from. GetInstanceSource and
        // MakeReferenceAt use them to lead a drawn instance back to its item.
        m_workingOwners[nOld + i] = pOwner;
        m_workingEntries[nOld + i] = i;
    }
    return true;
}

void K3DItemInstancingSerializer::SetWorkingList(const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                 int32_t nCount)
{
    if (nCount < 0 || (nCount > 0 && (pMatrices == nullptr || pColors == nullptr)))
        return;
    // The replacement may be a view of the working arrays themselves.
    std::vector<K4DFloatMatrix> matrices(pMatrices, pMatrices + nCount);
    std::vector<Color3D> colors(pColors, pColors + nCount);
    if ((uint32_t)nCount != GetWorkingCount() && !ResizeWorking((uint32_t)nCount))
        return;
    // Owners and entry indices are not rewritten. They keep matching as long as an edit leaves the
    // number and order of the instances alone.
    for (int32_t i = 0; i < nCount; ++i)
    {
        m_workingMatrices[i] = matrices[i];
        m_workingColors[i] = colors[i];
    }
}

// Puts the stored instances in front of what is already in the working list, so that positions
// stay the same as with two separate lists. The matrices are copied unchanged, since the rotation
// and zoom are already in them.
void K3DItemInstancingSerializer::CopyInstancesToWorkingList(K3DSceneComposer::ItemSerializer *pOwner)
{
    const uint32_t n = GetStoredCount(), nOld = GetWorkingCount();
    if (!ResizeWorking(nOld + n))
        return;
    if (n != 0)
    {
        // The two ranges overlap when more instances are present than are inserted: with 3 stored
        // and 5 working ones, places 0 to 4 move to 3 to 7. That calls for memmove.
        std::memmove(m_workingMatrices.GetBuffer() + n, m_workingMatrices.GetBuffer(), nOld * sizeof(K4DFloatMatrix));
        std::memmove(m_workingColors.GetBuffer() + n, m_workingColors.GetBuffer(), nOld * sizeof(Color3D));
        std::memmove(m_workingOwners.GetBuffer() + n, m_workingOwners.GetBuffer(), nOld * sizeof(void *));
        std::memmove(m_workingEntries.GetBuffer() + n, m_workingEntries.GetBuffer(), nOld * sizeof(int32_t));
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        m_workingMatrices[i] = m_storedMatrices[i];
        m_workingColors[i] = m_storedColors[i];
        m_workingOwners[i] = pOwner;
        m_workingEntries[i] = (int32_t)i;
    }
    // From here on the stored list counts as empty for drawing and mapping; otherwise its
    // instances would appear twice. When the resize fails the flag stays false and the stored list
    // goes on being drawn directly.
    m_bWorkingCopy = true;
}

// Walks the controllers in order, since an edit applies to the instances gathered before it. The
// result of an edit is held as a pending view and passed straight to the next edit; it is written
// into the working list when an entry controller has to append, or at the end. A controller
// offering both interfaces is treated as an entry controller.
int32_t K3DItemInstancingSerializer::CollectInstances(K3DSceneComposer::ItemSerializer *pItem)
{
    m_bWorkingCopy = false;
    if (pItem == nullptr)
        return (int32_t)GetWorkingCount();
    bool bPending = false;
    const K4DFloatMatrix *pPendingMatrices = nullptr;
    const Color3D *pPendingColors = nullptr;
    int32_t nPending = 0;
    const int nControllers = pItem->GetControllerCount();
    for (int c = 0; c < nControllers; ++c)
    {
        K3DSceneComposer::Controller *pController = pItem->GetControllerAt(c);
        if (pController == nullptr || (pController->GetFlags() & K3DSceneComposer::Controller::flagDisabled) != 0)
            continue;
        if (K3DInstancingEntryInterface *pEntry = dynamic_cast<K3DInstancingEntryInterface *>(pController))
        {
            // The pending edit must be written first, because AddEntries appends to the working
            // list itself. Written later, it would overwrite the new entries or cut them off.
            if (bPending)
                SetWorkingList(pPendingMatrices, pPendingColors, nPending);
            bPending = false;
            const K4DFloatMatrix *pMatrices = nullptr;
            const Color3D *pColors = nullptr;
            const int32_t n = pEntry->GetInstanceEntries(pMatrices, pColors);
            AddEntries(pMatrices, pColors, n, pItem);
        }
        else if (K3DPotentialInstancingInterface *pEdit = dynamic_cast<K3DPotentialInstancingInterface *>(pController))
        {
            // The first edit pulls the stored instances into the working list, so that edits see
            // stored and added ones together and the stored list remains unchanged.
            if (!m_bWorkingCopy)
                CopyInstancesToWorkingList(pItem);
            const K4DFloatMatrix *pMatrices = bPending ? pPendingMatrices : m_workingMatrices.GetBuffer();
            const Color3D *pColors = bPending ? pPendingColors : m_workingColors.GetBuffer();
            const int32_t n = bPending ? nPending : (int32_t)GetWorkingCount();
            // A controller that declines here is not asked for a result, and the view before it
            // stays in force.
            if (pEdit->BeginInstanceEdit(pMatrices, pColors, n))
            {
                nPending = pEdit->EndInstanceEdit(pPendingMatrices, pPendingColors);
                bPending = true;
            }
        }
    }
    if (bPending)
        SetWorkingList(pPendingMatrices, pPendingColors, nPending);
    return (int32_t)GetWorkingCount();
}

void K3DItemInstancingSerializer::ApplyEditControllers(K3DSceneComposer::ItemSerializer *pItem)
{
    // Without a working copy no edit controller had the stored instances to work on.
    // CollectInstances must therefore have run before this call. The controllers change the arrays
    // in place and cannot change the number of instances.
    if (!m_bWorkingCopy || pItem == nullptr)
        return;
    const int nControllers = pItem->GetControllerCount();
    for (int c = 0; c < nControllers; ++c)
        if (K3DPotentialInstancingInterface *pEdit =
                dynamic_cast<K3DPotentialInstancingInterface *>(pItem->GetControllerAt(c)))
            pEdit->ModifyInstances(m_workingMatrices.GetBuffer(), m_workingColors.GetBuffer(),
                                   (int32_t)GetWorkingCount());
}

// Culling and sorting ----------------------------------------------------------------

void K3DItemInstancingSerializer::ResetDrawOrder()
{
    // Only noted: the map is written out when an edit needs it, so a frame
    // that draws without picking or editing never fills it.
    m_nIdentityDraws = (m_bWorkingCopy ? 0 : GetStoredCount()) + GetWorkingCount();
    // While the flag is set m_drawMap is out of date and must not be read; MapDrawIndex and
    // FindDrawIndex answer from the count alone. Since the count depends on m_bWorkingCopy, this
    // belongs after the collection.
    m_bIdentityDraws = true;
}

// Has to run before m_drawMap is changed, which is why OnPositionRemoved, ReleaseDrawIndex and
// ShiftDrawIndices start with it. A second call does nothing, so earlier edits of the map are not
// overwritten.
void K3DItemInstancingSerializer::WriteOutDrawOrder()
{
    if (!m_bIdentityDraws)
        return;
    m_bIdentityDraws = false;
    const uint32_t n = m_nIdentityDraws;
    if (m_drawMap.Resize(n) != 0)
        return;
    for (uint32_t i = 0; i < n; ++i)
        m_drawMap[i] = (int32_t)i;
}

void K3DItemInstancingSerializer::BuildCullingPlanes(double s)
{
    View &v = m_view;
    // The planes pass through the eye and belong to the top, bottom, left and right edge. A
    // positive product with a view position means outside. The term with s moves each edge
    // outwards by that slope.
    const double e = v.screen * v.zoom;
    const double planes[4][3] = {
        {0, -e, (v.top - v.cy) - e * s},
        {0, e, -((v.top + v.height - v.cy) + e * s)},
        {-e, 0, ((v.left - v.cx) - e * s) * v.aspect},
        {e, 0, -((v.left + v.width - v.cx) + e * s) * v.aspect},
    };
    for (int i = 0; i < 4; ++i)
    {
        const double l =
            std::sqrt(planes[i][0] * planes[i][0] + planes[i][1] * planes[i][1] + planes[i][2] * planes[i][2]);
        // With unit normals the product is a distance and can be compared with the culling offset.
        // For height 480, centre 240, e 240 and s 0 the top plane is about (0, -0.707, -0.707);
        // the point (0, -20, 10) then lies about 7.07 outside.
        for (int j = 0; j < 3; ++j)
            v.planes[i][j] = l > 0 ? planes[i][j] / l : planes[i][j];
    }
}

// The culling test with the view's figures in locals, so that the loop over
// the instances reads nothing the stores into its output might change.
struct K3DItemInstancingSerializer::ViewTest
{
    // The depth range is widened by the offset on both sides, so an instance that merely reaches
    // into it is kept. The view is copied as it stands, so SetUpCulling must have run for the
    // current frame before.
    ViewTest(const K3DItemInstancingSerializer &list, double rOffset)
        : nearZ(list.m_fpNearZ - rOffset), farZ(list.m_fpFarZ + rOffset), offset(rOffset),
          bFrustum(list.m_nCulling == cullByFrustum), bParallel(list.m_view.screen == 0), w(list.m_view)
    {}
    bool IsCulled(double x, double y, double z) const
    {
        if (nearZ > z || z > farZ)
            return true;
        if (!bFrustum)
            return false;
        if (bParallel)
        {
            // The screen position does not depend on the depth here, and the offset is converted
            // to pixels along with it. With zoom 2, aspect 1, centre 320 and offset 5, x = -170
            // lies at -20 with a reach of 10, so it is left of an edge at 0 and culled.
            const double sx = x * w.zoom / w.aspect + w.cx, r = offset * w.zoom / w.aspect;
            if (w.left > sx + r || sx - r > w.left + w.width)
                return true;
            const double sy = y * w.zoom + w.cy, r2 = offset * w.zoom;
            return w.top > sy + r2 || sy - r2 > w.top + w.height;
        }
        // All four planes without branches: which side an instance falls
        // on follows no pattern the processor could predict.
        const double(&p)[4][3] = w.planes;
        return (p[0][0] * x + p[0][1] * y + p[0][2] * z > offset) | (p[1][0] * x + p[1][1] * y + p[1][2] * z > offset) |
               (p[2][0] * x + p[2][1] * y + p[2][2] * z > offset) | (p[3][0] * x + p[3][1] * y + p[3][2] * z > offset);
    }
    double nearZ, farZ, offset;
    bool bFrustum, bParallel;
    View w;
};

// Tests against the view of the last SetUpCulling, with the position in view coordinates.
bool K3DItemInstancingSerializer::IsInstanceCulled(const K3DVector &v, double rOffset) const
{
    return ViewTest(*this, rOffset).IsCulled(v.x, v.y, v.z);
}

void K3DItemInstancingSerializer::SortByDepthDescending(SortKey *pKeys, int32_t n)
{
    // The buffers live for this one call. PrepareRenderInstances passes its own scratch instead,
    // so that their memory is used again from frame to frame.
    SortScratch scratch;
    SortByDepthDescending(pKeys, n, scratch);
}

void K3DItemInstancingSerializer::SortByDepthDescending(SortKey *pKeys, int32_t n, SortScratch &s)
{
    if (pKeys == nullptr || n < 2)
        return;
    if (n <= smallSortLimit)
    {
        // Few keys: the selection sort itself.
        for (int32_t i = 0; i + 1 < n; ++i)
        {
            // A larger depth has a smaller word, so the smallest word is the farthest key. The
            // strict comparison takes the leftmost of equals, but the swap can still turn equals
            // round: depths 5a, 5b, 9 become 9, 5b, 5a. The longer method below gives the same
            // order, so the result does not jump when the count passes the limit.
            int32_t b = i;
            uint32_t best = k3dDepthWord(pKeys[i].fpDepth);
            for (int32_t j = i + 1; j < n; ++j)
            {
                const uint32_t w = k3dDepthWord(pKeys[j].fpDepth);
                if (w < best)
                {
                    best = w;
                    b = j;
                }
            }
            std::swap(pKeys[i], pKeys[b]);
        }
        return;
    }
    // The selection sort's result without its quadratic scan.  Its picks
    // go from the largest depth down; among equal depths it takes the key
    // standing leftmost at that moment and swaps it with the key at the
    // front place.  While one depth's keys are picked only keys of smaller
    // depths are moved, so that depth's keys come out in the order of the
    // places they hold when its turn begins.  The keys are therefore
    // grouped by depth with a stable radix sort, and the swaps are replayed
    // group by group on an array of places, each group's current places
    // put in ascending order first.  (A NaN depth counts as the smallest.)
    // One 64-bit word per key: the key's index above its depth word.
    s.words.resize(n);
    // The second buffer of the radix passes, which write from one buffer into the other and trade
    // places.
    s.radix.resize(n);
    s.keyAt.resize(n);
    // A key's entry in placeOf is written when it first leaves its own
    // place, before anything reads it.
    s.placeOf.resize(n);
    // Three 11-bit digits, counted in one reading (the counts kept with the
    // scratch: the sort may run on threads with small stacks); a digit that
    // all words share is neither counted nor sorted on.
    s.radixCounts.assign(3 * radixDigits, 0);
    uint32_t *counts[3] = {s.radixCounts.data(), s.radixCounts.data() + radixDigits,
                           s.radixCounts.data() + 2 * radixDigits};
    // Bits set in nVarying mark where the words differ. A digit without such a bit is the same in
    // all words and needs no pass.
    const uint32_t nVarying = k3dMakeDepthWords(pKeys, n, s.words.data(), s.keyAt.data());
    const int digits = ((nVarying & (radixDigits - 1)) != 0 ? 1 : 0) |
                       ((nVarying >> 11 & (radixDigits - 1)) != 0 ? 2 : 0) | ((nVarying >> 22) != 0 ? 4 : 0);
    {
        const uint64_t *words = s.words.data();
        uint32_t *c0 = counts[0], *c1 = counts[1], *c2 = counts[2];
        // The digits to count are a template argument, so that the loop over the keys has no tests
        // in it; the switch turns the value known at run time into that constant. With no varying
        // digit nothing is counted and the keys form a single group.
        switch (digits)
        {
        case 1:
            CountDigits<1>(words, n, c0, c1, c2);
            break;
        case 2:
            CountDigits<2>(words, n, c0, c1, c2);
            break;
        case 3:
            CountDigits<3>(words, n, c0, c1, c2);
            break;
        case 4:
            CountDigits<4>(words, n, c0, c1, c2);
            break;
        case 5:
            CountDigits<5>(words, n, c0, c1, c2);
            break;
        case 6:
            CountDigits<6>(words, n, c0, c1, c2);
            break;
        case 7:
            CountDigits<7>(words, n, c0, c1, c2);
            break;
        default:
            break;
        }
    }
    // Least significant digit first.  Each pass is stable, so equal depths
    // keep ascending indices.
    uint64_t *pFrom = s.words.data(), *pTo = s.radix.data();
    if ((digits & 1) != 0 && RadixPass<0>(pFrom, pTo, n, counts[0]))
        std::swap(pFrom, pTo);
    // The passes must go from the low digit to the high one, since the last pass decides first.
    // pFrom names the buffer with the latest result, whichever of the two it is.
    if ((digits & 2) != 0 && RadixPass<11>(pFrom, pTo, n, counts[1]))
        std::swap(pFrom, pTo);
    if ((digits & 4) != 0 && RadixPass<22>(pFrom, pTo, n, counts[2]))
        std::swap(pFrom, pTo);
    // Each group's members by their current places: the key at a place is
    // keyAt[place], so the places alone are put in order.  A member once at
    // the front place stays there, so only the key moved out of that place
    // is followed.  A key's place changes only while it is the front key,
    // so when a group's turn begins at front place i, its members below
    // index i have each been moved forward (placeOf tells where), and the
    // others still stand at their own indices, in ascending order: the
    // moved ones are put in order and merged with those.
    int32_t *keyAt = s.keyAt.data(), *placeOf = s.placeOf.data();
    s.moved.resize(n);
    int32_t *moved = s.moved.data();
    int32_t i = 0;
    // One round handles the keys of one depth, from g up to e, and i is the next place to fill.
    // With depths 5, 5, 9 the key 2 goes first and sends key 0 to place 2; the second group then
    // holds place 2 from the moved key and place 1 from key 1, and picks 1 before 2.
    for (int32_t g = 0; g < n;)
    {
        const uint32_t depth = (uint32_t)pFrom[g];
        int32_t e = g, q = 0;
        // Indices ascend within a depth, so the members below i stand together at the start of the
        // group. Their present places are in placeOf, because each has been pushed out of its own
        // place by a swap.
        for (; e < n && (uint32_t)pFrom[e] == depth && (int32_t)(pFrom[e] >> 32) < i; ++e)
            moved[q++] = placeOf[(uint32_t)(pFrom[e] >> 32)];
        const int32_t h = e;
        while (e < n && (uint32_t)pFrom[e] == depth)
            ++e;
        if (q <= 64)
        {
            // Few: by insertion.
            for (int32_t a = 1; a < q; ++a)
            {
                const int32_t v = moved[a];
                int32_t c = a;
                for (; c > 0 && moved[c - 1] > v; --c)
                    moved[c] = moved[c - 1];
                moved[c] = v;
            }
        }
        else
            std::sort(moved, moved + q);
        // The swaps replayed while merging: the next member's place is
        // swapped with the front place.
        auto pick = [&](int32_t b) {
            // A key already at the front stays. Otherwise the key found there goes to place b, and
            // placeOf records it, as it may belong to a group still to come. The picked key needs
            // no record, because its place is final.
            if (b != i)
            {
                const int32_t front = keyAt[i];
                keyAt[i] = keyAt[b];
                keyAt[b] = front;
                placeOf[front] = b;
            }
            ++i;
        };
        int32_t u = 0, w = h;
        while (u < q && w < e)
        {
            // Of the two ascending rows the smaller place is taken, which is the leftmost key of
            // this depth, as the selection sort would choose. The two counters advance without a
            // branch.
            const int32_t vw = (int32_t)(pFrom[w] >> 32), vu = moved[u];
            const bool bTakeW = vw < vu;
            pick(bTakeW ? vw : vu);
            u += !bTakeW;
            w += bTakeW;
        }
        while (u < q)
            pick(moved[u++]);
        while (w < e)
            pick((int32_t)(pFrom[w++] >> 32));
        g = e;
    }
    // The keys are gathered in a buffer of their own: keyAt refers to the original places, which
    // writing into pKeys directly would overwrite too early.
    s.sorted.resize(n);
    for (int32_t k = 0; k < n; ++k)
        s.sorted[k] = pKeys[keyAt[k]];
    std::copy(s.sorted.begin(), s.sorted.end(), pKeys);
}

void K3DItemInstancingSerializer::SetUpCulling(K3DScene *pScene, double rSineGap)
{
    K3DProjectionParam projection;
    if (pScene != nullptr)
        pScene->GetProjection(projection);
    View &view = m_view;
    view.left = 0;
    view.top = 0;
    // The view is taken to reach as far on one side of the centre as on the other: a centre of
    // (320, 240) gives 640 by 480. Without a scene the values of a default projection are used.
    view.width = std::round(2.0 * projection.xCenter);
    view.height = std::round(2.0 * projection.yCenter);
    view.cx = projection.xCenter;
    view.cy = projection.yCenter;
    view.screen = projection.zScreen;
    view.zoom = projection.zScale;
    view.aspect = projection.pixelAspect;
    // The planes are left as they were for the other methods, so they may be read only when
    // culling by frustum.
    if (m_nCulling == cullByFrustum)
        BuildCullingPlanes(rSineGap);
}

void K3DItemInstancingSerializer::PrepareRenderInstances(K3DScene *pScene, const K3DMatrix &matWorld,
                                                         const K3DVector &vWorld, double rOffset, double rAngleGap)
{
    // Expects CollectInstances to have run, as its flag decides whether the stored list takes
    // part. An index i below nStored means a stored instance, otherwise the working instance i -
    // nStored.
    const uint32_t nStored = m_bWorkingCopy ? 0 : GetStoredCount();
    const uint32_t n = nStored + GetWorkingCount();
    // The visible instances are first named by their sort keys and their
    // places in the combined list; the matrices and colours are copied
    // once, in drawing order, at the end.
    // Both lists only grow, so that a frame writes nothing into them but
    // the culling's output; the key count is kept apart.
    if (n != 0 && (m_sortKeys.EnsureLength(n) == nullptr || m_visibleSources.EnsureLength(n) == nullptr))
    {
        ClearRenderList();
        return;
    }
    K3DMatrix V(1, 1, 1);
    K3DVector T(0, 0, 0);
    if (pScene != nullptr)
    {
        V = pScene->GetViewMatrix();
        T = pScene->GetViewVector();
    }
    SetUpCulling(pScene, std::sin(rAngleGap));
    // The item's placement and the view are joined once, so that one multiplication and one
    // addition bring an instance position into view coordinates. The translation is V times the
    // item's position less the view vector.
    const K3DMatrix G = V * matWorld;
    K3DVector t;
    V.TransformVector(t, vWorld);
    t = K3DVector(t.x - T.x, t.y - T.y, t.z - T.z);
    double K[3][3] = {};
    if (m_bCameraLinked)
    {
        double c[3][3];
        Part3Of(c, m_cameraRotation);
        // The instance rotation is taken without the zoom, because the scale is read from each
        // matrix further down; with the zoom included it would count twice.
        const K3DFloatMatrix R = RotationZoomOf(m_rotation, K3DVector(1, 1, 1));
        K4DFloatMatrix k;
        SetProduct3(k, c, R);
        Part3Of(K, k);
    }
    const K4DFloatMatrix *pStored = m_storedMatrices.GetBuffer(), *pWorking = m_workingMatrices.GetBuffer();
    const Color3D *pStoredColors = m_storedColors.GetBuffer(), *pWorkingColors = m_workingColors.GetBuffer();
    SortKey *pKeys = m_sortKeys.GetBuffer();
    uint32_t *pSources = m_visibleSources.GetBuffer();
    const ViewTest test(*this, rOffset);
    uint32_t m = 0;
    if (test.bFrustum && test.bParallel)
    {
        // The view rectangle of a parallel projection, one instance at a
        // time.
        for (uint32_t i = 0; i < n; ++i)
        {
            const K4DFloatMatrix &src = i < nStored ? pStored[i] : pWorking[i - nStored];
            const double x = src.m[0][3], y = src.m[1][3], z = src.m[2][3];
            const double vx = (G.m00 * x + G.m01 * y + G.m02 * z) + t.x;
            const double vy = (G.m10 * x + G.m11 * y + G.m12 * z) + t.y;
            const double vz = (G.m20 * x + G.m21 * y + G.m22 * z) + t.z;
            if (test.IsCulled(vx, vy, vz))
                continue;
            // nPosition is the place in pSources and not in the lists. Sorting moves the keys
            // while pSources stays, so the instance of key k is found as
            // pSources[pKeys[k].nPosition].
            pKeys[m] = SortKey{(float)vz, (int32_t)m};
            pSources[m] = i;
            ++m;
        }
    }
    else
    {
        // The depth range and the planes, two instances a step.
        K3DInstanceCullFrame frame;
        const double g[3][3] = {{G.m00, G.m01, G.m02}, {G.m10, G.m11, G.m12}, {G.m20, G.m21, G.m22}};
        std::memcpy(frame.G, g, sizeof(g));
        frame.t[0] = t.x;
        frame.t[1] = t.y;
        frame.t[2] = t.z;
        frame.nearZ = test.nearZ;
        frame.farZ = test.farZ;
        frame.offset = test.offset;
        std::memcpy(frame.planes, test.w.planes, sizeof(frame.planes));
        // Without frustum culling the planes copied above may be out of date, and this tells the
        // test to leave them alone.
        frame.bPlanes = test.bFrustum;
        m = k3dCullInstances(frame, pStored, nStored, 0, pKeys, pSources, 0);
        // Goes on behind the m instances found so far and names the working instances from nStored
        // on, so both calls fill one list.
        m = k3dCullInstances(frame, pWorking, n - nStored, nStored, pKeys, pSources, m);
    }
    auto colorOf = [&](uint32_t i) -> const Color3D & {
        return i < nStored ? pStoredColors[i] : pWorkingColors[i - nStored];
    };
    m_nSortKeys = m;
    // Without a split by opacity this is the number of instances before culling, which may exceed
    // the number drawn. The split below replaces it with the place of the first translucent
    // instance in the render list.
    m_nOpaque = (int32_t)n;
    if (m >= 2 && m_nSorting == sortAll)
        SortByDepthDescending(pKeys, (int32_t)m, m_sortScratch);
    else if (m >= 2 && m_nSorting == sortOnlyTransparent)
    {
        // Opaque instances go to the front in no particular order, as the depth buffer sorts them
        // out. Only the translucent rest is sorted, farthest first, so that nearer ones blend over
        // it.
        auto opaque = [&](int32_t k) { return IsOpaque(colorOf(pSources[pKeys[k].nPosition])); };
        int32_t f = 0, b = (int32_t)m - 1;
        for (;;)
        {
            while (f < b && opaque(f))
                ++f;
            while (f < b && !opaque(b))
                --b;
            if (f >= b)
                break;
            const SortKey k = pKeys[f];
            pKeys[f] = pKeys[b];
            pKeys[b] = k;
            ++f;
            --b;
        }
        // When the two scans meet on one key it has not been classified by a swap and is tested
        // here. For T O O the swap gives O O T with both at place 1; that key is opaque, so the
        // front part has 2.
        const int32_t nFront = f == b && opaque(f) ? f + 1 : f;
        SortByDepthDescending(pKeys + nFront, (int32_t)m - nFront, m_sortScratch);
        m_nOpaque = nFront;
    }
    if (m_renderMatrices.Resize(m) != 0 || m_renderColors.Resize(m) != 0)
    {
        ClearRenderList();
        return;
    }
    K4DFloatMatrix *pOut = m_renderMatrices.GetBuffer();
    Color3D *pOutColors = m_renderColors.GetBuffer();
    // The sources are read in drawing order, scattered over the lists: the
    // one some places ahead is fetched early.
    const uint32_t prefetchAhead = 8;
    const bool bCameraLinked = m_bCameraLinked;
    if (!bCameraLinked && (nStored == 0 || nStored == n))
    {
        // One list alone (the stored or the working one), copied as it is.
        const K4DFloatMatrix *pFrom = nStored == 0 ? pWorking : pStored;
        const Color3D *pFromColors = nStored == 0 ? pWorkingColors : pStoredColors;
        // Computed by comparison, since m - 8 would wrap for a short list. The last eight copies
        // have nothing left to fetch early.
        const uint32_t nAhead = m > prefetchAhead ? m - prefetchAhead : 0;
        for (uint32_t k = 0; k < m; ++k)
        {
            if (k < nAhead)
            {
                const uint32_t j = pSources[pKeys[k + prefetchAhead].nPosition];
                __builtin_prefetch(&pFrom[j]);
                __builtin_prefetch(&pFromColors[j]);
            }
            const uint32_t i = pSources[pKeys[k].nPosition];
            pOut[k] = pFrom[i];
            pOutColors[k] = pFromColors[i];
        }
        return;
    }
    for (uint32_t k = 0; k < m; ++k)
    {
        // Written as a sum, so a list shorter than the distance needs no special case.
        if (k + prefetchAhead < m)
        {
            const uint32_t j = pSources[pKeys[k + prefetchAhead].nPosition];
            __builtin_prefetch(j < nStored ? &pStored[j] : &pWorking[j - nStored]);
            __builtin_prefetch(&colorOf(j));
        }
        const uint32_t i = pSources[pKeys[k].nPosition];
        const K4DFloatMatrix &src = i < nStored ? pStored[i] : pWorking[i - nStored];
        K4DFloatMatrix &dst = pOut[k];
        dst = src;
        pOutColors[k] = colorOf(i);
        if (bCameraLinked)
        {
            // The lengths of the first two columns are the scales along the instance's own axes,
            // whatever its rotation. The orientation itself is then replaced by the camera's times
            // the instance rotation; the position copied before stays.
            double len[2];
            for (int j = 0; j < 2; ++j)
                len[j] = std::sqrt((double)src.m[0][j] * src.m[0][j] + (double)src.m[1][j] * src.m[1][j] +
                                   (double)src.m[2][j] * src.m[2][j]);
            // The y scale serves the z axis too.
            const double scale[3] = {len[0], len[1], len[1]};
            for (int r = 0; r < 3; ++r)
                for (int j = 0; j < 3; ++j)
                    dst.m[r][j] = (float)(scale[j] * K[r][j]);
        }
    }
}

void K3DItemInstancingSerializer::ClearRenderList()
{
    // Used when memory runs out, so that nothing is drawn instead of a list whose arrays do not
    // match.
    m_renderMatrices.Resize(0);
    m_renderColors.Resize(0);
    m_sortKeys.Resize(0);
    m_nSortKeys = 0;
    m_visibleSources.Resize(0);
    m_nOpaque = 0;
}

const K3DItemInstancingSerializer::SortKey *K3DItemInstancingSerializer::GetRenderSortKeys(int32_t &nKeys,
                                                                                           int32_t &nOpaque) const
{
    // The key buffer only grows and may be longer than the current result, so a reader must go by
    // nKeys and not by the length of the array.
    nKeys = (int32_t)m_nSortKeys;
    nOpaque = m_nOpaque;
    return m_sortKeys.GetBuffer();
}

// Drawing -----------------------------------------------------------------------------

bool K3DItemInstancingSerializer::DrawInstances(uint32_t a, K3DRenderContextInterface *pContext,
                                                K3DSceneComposer::ItemSerializer *pItem,
                                                K3DVertexBufferInterface *pModel, uint32_t b, const uint32_t words[4],
                                                int32_t nCount, const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                uint32_t x0, uint32_t x1)
{
    // The request is filled once and handed to the enabled controllers in turn. Each one sees it
    // as the one before left it: other ranges, other instance arrays or another model. What
    // remains at the end is drawn here.
    DrawRequest request{};
    request.pModel = pModel;
    for (int i = 0; i < 4; ++i)
        request.words[i] = words != nullptr ? words[i] : 0;
    request.nCount = nCount;
    request.pMatrices = pMatrices;
    request.pColors = pColors;
    request.extra[0] = x0;
    request.extra[1] = x1;
    request.nRanges = 1;
    request.nRangeCapacity = 16;
    // Points into the request itself, which therefore has to stay where it is while the
    // controllers work. They may split the single range into up to 16.
    request.pRanges = request.ranges;
    request.ranges[0] = Range{0, nCount};
    const int nControllers = pItem != nullptr ? pItem->GetControllerCount() : 0;
    for (int c = 0; c < nControllers; ++c)
    {
        K3DSceneComposer::Controller *pController = pItem->GetControllerAt(c);
        if (pController == nullptr || (pController->GetFlags() & K3DSceneComposer::Controller::flagDisabled) != 0)
            continue;
        if (MultiRenderer *pRenderer = dynamic_cast<MultiRenderer *>(pController))
            if (pRenderer->RenderInstances(a, pContext, this, b, &request) == 0)
                return false;
    }
    // Checked after the controllers, since they may have exchanged or removed the model.
    if (request.pModel == nullptr || request.pRanges == nullptr)
        return true;
    K3DRenderBufferInterface *pTarget = pContext;
    const bool bEmptyToo = request.pModel->IsMultiInstancingMode();
    for (int32_t r = 0; r < request.nRanges && r < request.nRangeCapacity; ++r)
    {
        const Range &range = request.pRanges[r];
        // An empty range is normally skipped, as when a controller has drawn its instances itself.
        // A model in multi-instancing mode is still called with a count of 0.
        if (range.nFirst < 0 || range.nCount < 0 || (range.nCount == 0 && !bEmptyToo))
            continue;
        request.pModel->RenderBufferTo(pTarget, request.words[0], request.words[1], (int32_t)request.words[2],
                                       (int32_t)request.words[3], (uint32_t)range.nCount,
                                       request.pMatrices != nullptr ? request.pMatrices + range.nFirst : nullptr,
                                       request.pColors != nullptr ? request.pColors + range.nFirst : nullptr);
    }
    return true;
}

// Edits and references ---------------------------------------------------------------

void K3DItemInstancingSerializer::InsertInstance(const K4DFloatMatrix &matrix, const Color3D &color,
                                                 K3DSceneComposer::ItemSerializer *pSource)
{
    // A full list ignores the insertion without telling the controllers.
    if (GetStoredCount() >= kMaxInstancesPerList)
        return;
    // The base orientation travels with its instance: the 3x3 part times
    // the inverse of the rotation-zoom matrix (the part itself when that
    // is singular), so export and rebuilds pair them correctly.
    K3DFloatMatrix base = FloatMatrixOf(matrix);
    // The zoom must have no zero, since the matrix is inverted below. With zoom 2 and no rotation,
    // a matrix scaled by 6 gives a base scaled by 3, and the next rebuild makes 6 of it again.
    if (m_vZoom.x != 0 && m_vZoom.y != 0 && m_vZoom.z != 0)
    {
        double p[3][3], a[3][3];
        Part3Of(p, m_rotationZoom);
        Part3Of(a, matrix);
        K3DMatrix P(p[0][0], p[0][1], p[0][2], p[1][0], p[1][1], p[1][2], p[2][0], p[2][1], p[2][2]);
        K3DMatrix inverse;
        inverse.InverseOf(P);
        const K3DFloatMatrix inv(inverse);
        K4DFloatMatrix product;
        SetProduct3(product, a, inv);
        base = FloatMatrixOf(product);
    }
    if (m_storedMatrices.InsertAt(0, matrix) < 0)
        return;
    // One array is already longer by now, so going on would pair matrices with the wrong colours.
    // The whole list is given up instead.
    if (m_storedColors.InsertAt(0, color) < 0 || m_baseOrientations.InsertAt(0, base) < 0)
    {
        ClearStored();
        return;
    }
    m_bTextValid = false;
    // The new instance takes place 0 and moves the others up by one; draw indices and references
    // have to follow, so that they keep meaning the same instances. The new one gets no draw index
    // until the order is reset.
    ShiftDrawIndices();
    for (uint32_t i = 0; i < m_references.GetLength(); ++i)
        ++m_references[i]->m_nPosition;
    if (pSource != nullptr)
        NotifyInstanceInserted(0, matrix, color, pSource);
}

void K3DItemInstancingSerializer::RemoveInstanceAt(int32_t nPosition, K3DSceneComposer::ItemSerializer *pSource)
{
    // Draw indices and references are adjusted for a position beyond the stored list as well; the
    // arrays change only for a stored one. The controllers are told last, when the list no longer
    // holds the instance.
    OnPositionRemoved(nPosition);
    if (nPosition >= 0 && (uint32_t)nPosition < GetStoredCount())
    {
        m_storedMatrices.RemoveAt((uint32_t)nPosition);
        m_storedColors.RemoveAt((uint32_t)nPosition);
        if ((uint32_t)nPosition < m_baseOrientations.GetLength())
            m_baseOrientations.RemoveAt((uint32_t)nPosition);
        m_bTextValid = false;
    }
    if (pSource != nullptr)
        NotifyInstanceRemoved(nPosition, pSource);
}

void K3DItemInstancingSerializer::NotifyInstanceInserted(int32_t nPosition, const K4DFloatMatrix &matrix,
                                                         const Color3D &color,
                                                         K3DSceneComposer::ItemSerializer *pSource)
{
    // The controllers asked are those of pSource, in their order, and disabled ones are told too.
    // This call changes no list; it passes the news on to those that keep positions.
    const int nControllers = pSource != nullptr ? pSource->GetControllerCount() : 0;
    for (int c = 0; c < nControllers; ++c)
        if (auto *pEdit = dynamic_cast<K3DPotentialInstancingInterface *>(pSource->GetControllerAt(c)))
            pEdit->OnInstanceInserted(this, nPosition, matrix, color);
}

void K3DItemInstancingSerializer::NotifyInstanceRemoved(int32_t nPosition, K3DSceneComposer::ItemSerializer *pSource)
{
    const int nControllers = pSource != nullptr ? pSource->GetControllerCount() : 0;
    for (int c = 0; c < nControllers; ++c)
        if (auto *pEdit = dynamic_cast<K3DPotentialInstancingInterface *>(pSource->GetControllerAt(c)))
            pEdit->OnInstanceRemoved(this, nPosition);
}

// Draw indices that showed the instance become -1 and positions above it drop by one: removing 1
// turns 0, 1, 2 into 0, -1, 1. The map keeps its length, so indices from the frame on screen
// remain usable. Returns whether some draw index showed the instance.
bool K3DItemInstancingSerializer::OnPositionRemoved(int32_t nPosition)
{
    WriteOutDrawOrder();
    bool bMapped = false;
    for (uint32_t d = 0; d < m_drawMap.GetLength(); ++d)
    {
        int32_t &e = m_drawMap[d];
        if (e == nPosition)
        {
            e = -1;
            bMapped = true;
        }
        else if (e > nPosition)
            --e;
    }
    for (uint32_t i = 0; i < m_references.GetLength();)
    {
        RefIndex *pRef = m_references[i];
        if (pRef->m_nPosition == nPosition)
        {
            // The next reference slides into place i, so i is not advanced. The entry leaves the
            // array before the object is deleted.
            m_references.RemoveAt(i);
            delete pRef;
            continue;
        }
        if (pRef->m_nPosition > nPosition)
            --pRef->m_nPosition;
        ++i;
    }
    return bMapped;
}

bool K3DItemInstancingSerializer::ReleaseDrawIndex(int32_t nDrawIndex)
{
    WriteOutDrawOrder();
    if (nDrawIndex < 0 || (uint32_t)nDrawIndex >= m_drawMap.GetLength() || m_drawMap[nDrawIndex] == -1)
        return false;
    const int32_t nOld = m_drawMap[nDrawIndex];
    // Marked first, then the positions above it close up. The instance arrays are not touched
    // here. A second release of the same index returns false, so the positions cannot be shifted
    // twice.
    m_drawMap[nDrawIndex] = -1;
    OnPositionRemoved(nOld);
    return true;
}

void K3DItemInstancingSerializer::ShiftDrawIndices()
{
    WriteOutDrawOrder();
    for (uint32_t d = 0; d < m_drawMap.GetLength(); ++d)
        if (m_drawMap[d] != -1)
            ++m_drawMap[d];
}

int32_t K3DItemInstancingSerializer::MapDrawIndex(int32_t nDrawIndex) const
{
    // The order has not been written out yet, so a valid index is its own position. Being const,
    // this answers without filling the map. -1 stands for an index out of range as well as for a
    // released one.
    if (m_bIdentityDraws)
        return nDrawIndex >= 0 && (uint32_t)nDrawIndex < m_nIdentityDraws ? nDrawIndex : -1;
    if (nDrawIndex < 0 || (uint32_t)nDrawIndex >= m_drawMap.GetLength())
        return -1;
    return m_drawMap[nDrawIndex];
}

int32_t K3DItemInstancingSerializer::FindDrawIndex(int32_t nPosition) const
{
    // Needed because -1 would otherwise match the first released entry of the map.
    if (nPosition < 0)
        return -1;
    if (m_bIdentityDraws)
        return (uint32_t)nPosition < m_nIdentityDraws ? nPosition : -1;
    // A search through the map; the first draw index that shows the position is returned.
    for (uint32_t d = 0; d < m_drawMap.GetLength(); ++d)
        if (m_drawMap[d] == nPosition)
            return (int32_t)d;
    return -1;
}

// Gives one shared object per position, so that holders of the same instance follow it together
// through insertions and removals. The array owns it: it is deleted when its instance is removed
// or the serializer goes, so callers must not delete it.
K3DItemInstancingSerializer::RefIndex *K3DItemInstancingSerializer::GetRefIndex(int32_t nPosition)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_references.GetLength(); ++i)
        if (m_references[i]->m_nPosition == nPosition)
            return m_references[i];
    RefIndex *pRef = new RefIndex(nPosition);
    if (pRef == nullptr)
        return nullptr;
    if (m_references.Add(pRef) < 0)
    {
        // An object missing from the array would not be updated when positions change, so it is
        // not handed out.
        delete pRef;
        return nullptr;
    }
    return pRef;
}

int32_t K3DItemInstancingSerializer::FindRefIndexPosition(RefIndex *pRef)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_references.GetLength(); ++i)
        if (m_references[i] == pRef)
            return pRef->m_nPosition;
    return -1;
}

bool K3DItemInstancingSerializer::GetInstanceAt(int32_t nPosition, K4DFloatMatrix &matrix, Color3D &color) const
{
    if (nPosition < 0)
        return false;
    // With a working copy a position means a place in the working list, where the edits are
    // applied; the stored array would give the values before them.
    if (m_bWorkingCopy && (uint32_t)nPosition < GetWorkingCount())
        return GetWorkingInstance(nPosition, matrix, color);
    if ((uint32_t)nPosition >= GetStoredCount())
        return false;
    matrix = m_storedMatrices[nPosition];
    color = m_storedColors[nPosition];
    return true;
}

bool K3DItemInstancingSerializer::GetWorkingInstance(int32_t nPosition, K4DFloatMatrix &matrix, Color3D &color) const
{
    if (nPosition < 0 || (uint32_t)nPosition >= GetWorkingCount())
        return false;
    matrix = m_workingMatrices[nPosition];
    color = m_workingColors[nPosition];
    return true;
}

K3DSceneComposer::ItemSerializer *K3DItemInstancingSerializer::GetInstanceSource(int32_t nDrawIndex,
                                                                                 int32_t &nEntryIndex) const
{
    nEntryIndex = -1;
    const int32_t nPosition = MapDrawIndex(nDrawIndex);
    const int32_t nStored = m_bWorkingCopy ? 0 : (int32_t)GetStoredCount();
    // A released or invalid draw index arrives as -1 and also ends here, since nStored is at least
    // 0. A null result with entry index -1 thus means a stored instance or none.
    if (nPosition < nStored)
        return nullptr;
    const int32_t w = nPosition - nStored;
    if ((uint32_t)w >= GetWorkingCount())
        return nullptr;
    // The entry index counts within one AddEntries call of the owner, or within the stored list
    // when the instance was copied from there.
    nEntryIndex = m_workingEntries[w];
    return m_workingOwners[w];
}

int32_t K3DItemInstancingSerializer::GetStoredInstances(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) const
{
    pMatrices = m_storedMatrices.GetBuffer();
    pColors = m_storedColors.GetBuffer();
    // Reports 0 once the instances are in the working list, although the pointers are still set. A
    // caller adding up stored and working instances so counts none twice.
    return m_bWorkingCopy ? 0 : (int32_t)GetStoredCount();
}

int32_t K3DItemInstancingSerializer::GetWorkingInstances(const K4DFloatMatrix *&pMatrices,
                                                         const Color3D *&pColors) const
{
    // The pointers lead into the working arrays and may be invalid after the next addition or
    // collection.
    pMatrices = m_workingMatrices.GetBuffer();
    pColors = m_workingColors.GetBuffer();
    return (int32_t)GetWorkingCount();
}

int32_t K3DItemInstancingSerializer::GetRenderInstances(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) const
{
    // Matrices and colours stand in drawing order. They are good until PrepareRenderInstances or
    // ClearRenderList runs again.
    pMatrices = m_renderMatrices.GetBuffer();
    pColors = m_renderColors.GetBuffer();
    return (int32_t)GetRenderCount();
}

void K3DItemInstancingSerializer::MakeReference(K3DInstanceReference &ref, K3DSceneComposer::ItemSerializer *pItem,
                                                int32_t nDrawIndex, NSLObject *pAsker)
{
    MakeReferenceAt(ref, pItem, nDrawIndex, pAsker, 0);
}

void K3DItemInstancingSerializer::MakeReferenceAt(K3DInstanceReference &ref, K3DSceneComposer::ItemSerializer *pItem,
                                                  int32_t nDrawIndex, NSLObject *pAsker, int nDepth)
{
    // The reference is filled from scratch at each level, so in the end it names the item that
    // owns the instance and the draw index within that item, not those first asked for.
    ref = K3DInstanceReference();
    ref.pAsker = pAsker;
    ref.pItem = pItem;
    ref.nDrawIndex = nDrawIndex;
    if (pItem == nullptr)
        return;
    K3DInstancingItemInterface *pFace = dynamic_cast<K3DInstancingItemInterface *>(pItem);
    K3DItemInstancingSerializer *pSet = pFace != nullptr ? pFace->GetInstancingSerializer() : nullptr;
    if (pSet != nullptr)
    {
        K3DSceneComposer::ItemSerializer *pPusher = nullptr;
        int32_t nPushedIndex = -1;
        {
            KSystem::KCriticalSectionLock lock(&pSet->m_lock);
            const int32_t nPosition = pSet->MapDrawIndex(nDrawIndex);
            const int32_t nStored = pSet->m_bWorkingCopy ? 0 : (int32_t)pSet->GetStoredCount();
            ref.pSerializer = pSet;
            if (nPosition >= 0 && nPosition < nStored)
            {
                // The position itself is the entry index here, which is what OnInserted and
                // OnRemoved later adjust.
                ref.nKind = K3DInstanceReference::kindStored;
                ref.nEntryIndex = nPosition;
                pSet->GetInstanceAt(nPosition, ref.matrix, ref.color);
                return;
            }
            const int32_t w = nPosition - nStored;
            if (nPosition >= 0 && (uint32_t)w < pSet->GetWorkingCount())
            {
                K3DSceneComposer::ItemSerializer *pOwner = pSet->m_workingOwners[w];
                const int32_t nEntry = pSet->m_workingEntries[w];
                // Another owner means the instance was pushed in from that item, and its entry
                // index serves as the draw index there. The search goes on in that item after the
                // lock is released.
                if (pOwner != nullptr && pOwner != pItem)
                {
                    pPusher = pOwner;
                    nPushedIndex = nEntry;
                }
                else
                {
                    // Walk the enabled entry controllers to the one holding it.
                    int32_t nLeft = w;
                    const int nControllers = pItem->GetControllerCount();
                    for (int c = 0; c < nControllers; ++c)
                    {
                        K3DSceneComposer::Controller *pController = pItem->GetControllerAt(c);
                        if (pController == nullptr ||
                            (pController->GetFlags() & K3DSceneComposer::Controller::flagDisabled) != 0)
                            continue;
                        auto *pEntry = dynamic_cast<K3DInstancingEntryInterface *>(pController);
                        if (pEntry == nullptr)
                            continue;
                        const K4DFloatMatrix *pMatrices = nullptr;
                        const Color3D *pColors = nullptr;
                        const int32_t n = pEntry->GetInstanceEntries(pMatrices, pColors);
                        // The controllers are passed in the order of collection, and their counts
                        // are taken off until the place falls within one. With counts 1 and 3,
                        // place 2 leaves 1 after the first controller and is entry 1 of the
                        // second. The counts must be the same as when the instances were
                        // collected.
                        if (nLeft < n)
                        {
                            ref.nKind = K3DInstanceReference::kindEntry;
                            ref.pEntry = pEntry;
                            ref.nController = c;
                            ref.nEntryIndex = nLeft;
                            pSet->GetWorkingInstance(w, ref.matrix, ref.color);
                            return;
                        }
                        nLeft -= n;
                    }
                }
            }
        }
        // Resolved again inside the pushing item, with this lock let go;
        // a chain of items pushing into each other ends at the cap.
        if (pPusher != nullptr && nDepth < maxTargetChain)
        {
            MakeReferenceAt(ref, pPusher, nPushedIndex, pAsker, nDepth + 1);
            return;
        }
        // No single instance was found, so the reference falls back to the item as a whole, or to
        // none when the item belongs to no composition.
        ref.pSerializer = nullptr;
    }
    ref.nKind = pItem->GetComposition() != nullptr ? K3DInstanceReference::kindItem : K3DInstanceReference::kindNone;
}

bool K3DInstanceReference::operator==(const K3DInstanceReference &r) const
{
    // Compares what identifies the instance. Draw index, asker, matrix and colour are left out, so
    // references made in different frames can be equal. Two empty references are equal whatever
    // else they hold.
    if (nKind != r.nKind)
        return false;
    if (nKind == kindNone)
        return true;
    if (pItem != r.pItem)
        return false;
    if (nKind == kindEntry)
        return nController == r.nController && nEntryIndex == r.nEntryIndex;
    if (nKind == kindStored)
        return nEntryIndex == r.nEntryIndex;
    return true;
}

void K3DInstanceReference::OnInserted(int32_t nPosition)
{
    // The draw index belonged to the order before the edit and is dropped. An insertion at the
    // very place of the instance pushes it up as well: entry 3 becomes 4 after an insertion at 3.
    nDrawIndex = -1;
    if (nKind == kindStored && nPosition <= nEntryIndex)
        ++nEntryIndex;
}

bool K3DInstanceReference::OnRemoved(int32_t nPosition)
{
    nDrawIndex = -1;
    // Entry and item references do not name a place in the stored list, so a removal there leaves
    // them valid.
    if (nKind != kindStored)
        return true;
    // The instance itself is gone: the reference is emptied and false tells the holder to let go
    // of it. A removal further down the list, say at 1 for entry 3, moves the entry to 2.
    if (nPosition == nEntryIndex)
    {
        *this = K3DInstanceReference();
        return false;
    }
    if (nPosition < nEntryIndex)
        --nEntryIndex;
    return true;
}

} // namespace KovaraGL
