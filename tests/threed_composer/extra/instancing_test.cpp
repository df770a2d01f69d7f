// The instance list: the instance-list block and its Base64 text, the
// collection order, the edits that keep references, culling, depth
// sorting and drawing; the instance entry and instance rotation
// controllers; the multi_instance item's hand-over to its targets.
#include "threed/composer/extra/k3d_instance_entry_controller.h"
#include "threed/composer/extra/k3d_instance_rotation_controller.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/extra/k3d_multi_instance_serializer.h"
#include "threed/composer/k3d_composer_light.h"
#include "threed/composer/k3d_composer_limits.h"

#include "base/nsl_little_endian.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/threed_composer/instancing_doubles.h"
#include "tests/support/threed_composer/recording_particle_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using KovaraGL::K3DInstanceEntryController;
using KovaraGL::K3DInstanceReference;
using KovaraGL::K3DInstanceRotationController;
using KovaraGL::K3DItemInstancingSerializer;
using KovaraGL::K3DMultiInstanceSerializer;
using nolvix_test::RecordingModel;
using nolvix_test::RecordingMultiRenderer;
using nolvix_test::RecordingParticleTarget;
using nolvix_test::RecordingPotentialController;
using nolvix_test::TestInstancingItem;
typedef K3DItemInstancingSerializer IS;
typedef KovaraGL::K3DSceneComposer SC;

namespace {

const double kPi = 3.14159265358979323846;

// Translations sit in column 3 of rows 0 to 2; the constructor's four values are the diagonal.
K4DFloatMatrix Translation(float x, float y, float z)
{
    K4DFloatMatrix m(1, 1, 1, 1);
    m.m[0][3] = x;
    m.m[1][3] = y;
    m.m[2][3] = z;
    return m;
}

// A block of the given count written field by field, nEntries entries of
// instance i translated to (i, 2i, 3i) with colours (i, i + 1).
std::vector<uint8_t> Block(uint32_t nCount, uint32_t nEntries, uint32_t nTag = 256)
{
    // Twenty header bytes, then 72 per entry: 64 for the matrix and 8 for two colour words. The
    // header words at bytes 4 and 12 stay zero.
    std::vector<uint8_t> b(20 + 72 * nEntries, 0);
    nsl::PutU32(&b[0], nTag);
    // The size field covers what follows byte 16, the count word and the entries: one entry gives
    // 76 in a block of 92 bytes.
    nsl::PutU32(&b[8], 4 + 72 * nEntries);
    // The count is written as given, independent of nEntries, so a test can declare more or fewer
    // instances than the block holds.
    nsl::PutU32(&b[16], nCount);
    for (uint32_t e = 0; e < nEntries; ++e)
    {
        const K4DFloatMatrix m = Translation((float)e, 2.0f * e, 3.0f * e);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
            {
                uint32_t w;
                std::memcpy(&w, &m.m[i][j], 4);
                // The float's bits go out as a little-endian word whatever the host's byte order.
                // For instance 1, row 0, column 3 the offset is 20 + 72 + 12 = 104.
                nsl::PutU32(&b[20 + 72 * e + 16 * i + 4 * j], w);
            }
        nsl::PutU32(&b[20 + 72 * e + 64], e);
        nsl::PutU32(&b[20 + 72 * e + 68], e + 1);
    }
    return b;
}

// The returned wstring copies the characters, since the KString that owns them ends with this
// function.
std::wstring Base64Of(const std::vector<uint8_t> &bytes)
{
    KSystem::KString text;
    KSystem::KString::EncodeBase64(bytes.data(), text, (uint32_t)bytes.size());
    return text.GetTerminatedText();
}

// Measures rows 0 to 2 of one column, which for a turned and scaled matrix is the scale along axis
// j.
double ColumnLength(const K4DFloatMatrix &m, int j)
{
    return std::sqrt((double)m.m[0][j] * m.m[0][j] + (double)m.m[1][j] * m.m[1][j] + (double)m.m[2][j] * m.m[2][j]);
}

K3DQuaternion AboutZ(double degrees)
{
    // A quaternion holds half the angle, hence 360 in place of 180: 90 degrees gives h = pi / 4
    // and w = z = 0.7071.
    const double h = degrees * kPi / 360.0;
    return K3DQuaternion(std::cos(h), 0, 0, std::sin(h));
}

} // namespace

// Block acceptance -------------------------------------------------------------------

TEST(InstanceListBlock, AcceptanceTable)
{
    struct Case
    {
        const char *pszName;
        std::vector<uint8_t> block;
        // Zero stands both for a refused block and for an accepted block of count 0, which the
        // data path below tells apart by name.
        uint32_t nExpected;
    };
    // The exact size for a count n is 20 + 72n, so a count of 2 needs 164 bytes and 92 do not
    // satisfy it. A longer block than needed is accepted.
    std::vector<Case> cases = {
        {"count 0 in 20 bytes", Block(0, 0), 0},
        {"91 bytes", Block(1, 1), 0},
        {"count 1 in 92 bytes", Block(1, 1), 1},
        {"count 2 in 92 bytes", Block(2, 1), 0},
        {"tag 255", Block(1, 1, 255), 0},
        // 72 x 0x38E38E39 wraps to 8 in 32 bits.
        {"wrapping count", Block(0x38E38E39u, 1), 0},
        // 72 x 0x038E38E4 wraps to 32, and the base orientations of that
        // count would still fit in 32-bit sizes.
        {"wrapping count, sizable arrays", Block(0x038E38E4u, 1), 0},
        {"count over the cap", Block(KovaraGL::kMaxInstancesPerList + 1, 1), 0},
        {"count 3 in a longer block", Block(3, 4), 3},
    };
    // Takes one byte off the second row, 92 down to 91, so that row must keep index 1 when rows
    // are added.
    cases[1].block.pop_back();
    for (const Case &c : cases)
    {
        const std::wstring text = Base64Of(c.block);
        IS list;
        {
            // A refused block is refused before anything is sized to its
            // count.
            LargestBlockWatch watch;
            list.DecodeInstanceList(text.c_str());
            // The bound is 1 MiB. The sizable wrapping count is 59,652,324; at 64 bytes a matrix
            // that would ask for about 3.8 GB, so sizing any such array before the check is
            // caught.
            EXPECT_LT(watch.Largest(), 1u << 20) << c.pszName;
        }
        EXPECT_EQ(c.nExpected, list.GetStoredCount()) << c.pszName;
        // The text is kept as given, accepted or not.
        EXPECT_EQ(Base64Of(c.block), std::wstring(list.GetStoredListText())) << c.pszName;
        // The same block given as parameter data.
        K3DMultiInstanceSerializer item;
        LargestBlockWatch watch;
        // The return value is the number of bytes taken, not the number offered, and 0 means
        // refused.
        const uint32_t nTaken = item.SetParameterData(K3DMultiInstanceSerializer::paramInstancing, c.block.data(),
                                                      (uint32_t)c.block.size());
        EXPECT_LT(watch.Largest(), 1u << 20) << c.pszName;
        const bool bTakenAsData = c.nExpected != 0 || std::string(c.pszName) == "count 0 in 20 bytes";
        // For count 3 in the longer block this is 20 + 216 = 236 of the 308 bytes given; the
        // fourth entry is not counted.
        EXPECT_EQ(bTakenAsData ? 20 + 72 * c.nExpected : 0u, nTaken) << c.pszName;
        EXPECT_EQ(c.nExpected, item.GetInstancingSerializer()->GetStoredCount()) << c.pszName;
    }
}

TEST(InstanceListBlock, EntriesDecodeToMatricesAndColours)
{
    IS list;
    list.DecodeInstanceList(Base64Of(Block(3, 3)).c_str());
    ASSERT_EQ(3u, list.GetStoredCount());
    for (uint32_t e = 0; e < 3; ++e)
    {
        EXPECT_EQ(Translation((float)e, 2.0f * e, 3.0f * e), list.GetStoredMatrices()[e]);
        // Block writes e and e + 1 as the two words, so swapped colour words would show up for any
        // instance.
        EXPECT_EQ(e, list.GetStoredColors()[e].rgbMul);
        EXPECT_EQ(e + 1, list.GetStoredColors()[e].rgbAdd);
    }
    // The store writes the same bytes back.
    list.StoreInstanceList();
    EXPECT_EQ(Base64Of(Block(3, 3)), std::wstring(list.GetStoredListText()));
}

TEST(InstanceListBlock, TextWithBreaksAndForeignCharacters)
{
    const std::wstring text = Base64Of(Block(2, 2));
    std::wstring broken;
    // Whitespace goes in ahead of each group of four characters, the first one included, and a
    // line break ahead of each fourth group.
    for (size_t i = 0; i < text.size(); i += 4)
        broken += (i % 16 == 0 ? L"\r\n " : L"\t") + text.substr(i, 4);
    IS a;
    a.DecodeInstanceList(broken.c_str());
    EXPECT_EQ(2u, a.GetStoredCount());

    // A foreign character keeps the bytes before it: cut after the first
    // entry the block is too short for its count of 2 ...
    const size_t nCut = (20 + 72) / 3 * 4 + 4;
    // nCut is 92 / 3 * 4 + 4 = 124 characters, whole groups that decode to 93 bytes. That is the
    // first entry and one byte of the second, where a count of 2 needs 164.
    IS b;
    b.DecodeInstanceList((text.substr(0, nCut) + L"*" + text.substr(nCut)).c_str());
    EXPECT_EQ(0u, b.GetStoredCount());
    KSystem::KArray<uint8_t> bytes;
    IS::DecodeBlockText(bytes, (text.substr(0, nCut) + L"*" + text.substr(nCut)).c_str());
    // The decoder returns the 93 bytes in front of the star and nothing from behind it, though
    // valid text follows.
    EXPECT_EQ(nCut / 4 * 3, bytes.GetLength());
    // ... while a block of count 1 with trailing garbage is judged by the
    // bytes it keeps.
    const std::wstring one = Base64Of(Block(1, 2));
    IS c;
    // 128 characters decode to 96 bytes, and a count of 1 needs 92, so the lost second entry does
    // not matter.
    c.DecodeInstanceList((one.substr(0, 128) + L"!" + one.substr(128)).c_str());
    EXPECT_EQ(1u, c.GetStoredCount());
}

TEST(InstanceListBlock, BaseOrientationsSurviveRotationAndZoomUntilBaked)
{
    IS list;
    list.DecodeInstanceList(Base64Of(Block(2, 2)).c_str());
    list.SetInstanceRotation(AboutZ(90));
    list.SetInstanceZoom(K3DVector(2, 3, 4));
    // The stored matrices carry base x P: column 0 is the x axis turned to
    // y and doubled.
    EXPECT_NEAR(2.0, list.GetStoredMatrices()[1].m[1][0], 1e-6);
    EXPECT_NEAR(0.0, list.GetStoredMatrices()[1].m[0][0], 1e-6);
    // The plain store writes the base orientations, leaving rotation and zoom out; otherwise
    // reading the text back and applying them again would turn and scale twice.
    list.StoreInstanceList();
    EXPECT_EQ(Base64Of(Block(2, 2)), std::wstring(list.GetStoredListText()));

    // Baking writes the turned and scaled orientations themselves. A fresh list, with no rotation
    // or zoom set, must therefore read the same matrices from the text.
    list.BakeAndStoreInstanceList();
    IS reread;
    reread.DecodeInstanceList(list.GetStoredListText());
    ASSERT_EQ(2u, reread.GetStoredCount());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(list.GetStoredMatrices()[1].m[i][j], reread.GetStoredMatrices()[1].m[i][j], 1e-6);
}

TEST(InstanceListBlock, ParameterDataSizes)
{
    K3DMultiInstanceSerializer item;
    const std::vector<uint8_t> block = Block(2, 2);
    item.SetParameterData(K3DMultiInstanceSerializer::paramInstancing, block.data(), (uint32_t)block.size());
    const int k = K3DMultiInstanceSerializer::paramInstancing;
    // With no buffer the call answers the full size, 20 + 72 * 2 = 164.
    EXPECT_EQ(20u + 144u, item.GetParameterData(nullptr, 0, k));
    uint8_t header[16] = {};
    // A 16-byte buffer is a request for the header alone, without the count word at byte 16.
    EXPECT_EQ(16u, item.GetParameterData(header, 16, k));
    EXPECT_EQ(256u, nsl::GetU32(header));
    EXPECT_EQ(4u + 144u, nsl::GetU32(header + 8));
    std::vector<uint8_t> whole(164);
    EXPECT_EQ(164u, item.GetParameterData(whole.data(), 164, k));
    EXPECT_EQ(block, whole);
    // 100 bytes hold more than the header but less than the block, and such a request yields
    // nothing rather than a cut block.
    EXPECT_EQ(0u, item.GetParameterData(whole.data(), 100, k));
}

// Collection -------------------------------------------------------------------------

TEST(InstanceListCollection, SameRotationRebuildsOnce)
{
    IS list;
    // Taken after construction, so rebuilds done while the list was set up do not enter the
    // comparison.
    const uint32_t n = list.GetRebuildCount();
    list.SetInstanceRotation(AboutZ(30));
    list.SetInstanceRotation(AboutZ(30));
    list.SetInstanceZoom(K3DVector(1, 1, 1));
    // One rebuild for the first rotation. The repeated rotation and the zoom of 1 on every axis
    // change nothing and must not cost another pass.
    EXPECT_EQ(n + 1, list.GetRebuildCount());
}

// Pins the order inside the working list: entry controllers in the order they were added, then
// what other items push after the collection.
TEST(InstanceListCollection, StoredThenEntryControllersThenPushed)
{
    TestInstancingItem item;
    item.m_list.DecodeInstanceList(Base64Of(Block(1, 1)).c_str());
    auto *pFirst = new K3DInstanceEntryController;
    pFirst->SetPosition(K3DFloatVector(10, 0, 0));
    auto *pOff = new K3DInstanceEntryController;
    // The disabled controller stands between the two active ones, so a gap or a stray entry would
    // shift the second one's place.
    pOff->SetFlags(pOff->GetFlags() | SC::Controller::flagDisabled);
    auto *pSecond = new K3DInstanceEntryController;
    pSecond->SetPosition(K3DFloatVector(20, 0, 0));
    item.AddController(pFirst);
    item.AddController(pOff);
    item.AddController(pSecond);
    item.Collect();
    const K4DFloatMatrix pushed = Translation(30, 0, 0);
    item.AddInstances(&pushed, nullptr, 1, nullptr);
    // The stored instance is not counted here: the three are two entries and one push, and the
    // stored list stays separate.
    ASSERT_EQ(3u, item.m_list.GetWorkingCount());
    EXPECT_EQ(10.0f, item.m_list.GetWorkingMatrices()[0].m[0][3]);
    EXPECT_EQ(20.0f, item.m_list.GetWorkingMatrices()[1].m[0][3]);
    EXPECT_EQ(30.0f, item.m_list.GetWorkingMatrices()[2].m[0][3]);
    // Pushed without colours, an instance gets opaque white as its multiply word.
    EXPECT_EQ(0xFFFFFFFFu, item.m_list.GetWorkingColors()[2].rgbMul);
}

// The edit controller sits between two entry controllers, which shows that it sees what was
// gathered before it and that later entries are added to its result.
TEST(InstanceListCollection, PotentialControllerSeesAndReplaces)
{
    TestInstancingItem item;
    item.m_list.DecodeInstanceList(Base64Of(Block(2, 2)).c_str());
    auto *pEntry = new K3DInstanceEntryController;
    pEntry->SetPosition(K3DFloatVector(9, 0, 0));
    auto *pEdit = new RecordingPotentialController;
    pEdit->m_replacement = {Translation(5, 5, 5)};
    auto *pLater = new K3DInstanceEntryController;
    pLater->SetPosition(K3DFloatVector(6, 0, 0));
    item.AddController(pEntry);
    item.AddController(pEdit);
    item.AddController(pLater);

    // ModifyInstances runs only while the list is a working copy.
    item.m_list.ApplyEditControllers(&item);
    EXPECT_EQ(0, pEdit->m_nModified);
    // The collection turns the stored list into a working copy, which the edit pass above still
    // lacked.
    item.Collect();
    // Offered: the two stored instances, then the first entry.
    ASSERT_EQ(3u, pEdit->m_offered.size());
    EXPECT_EQ(1.0f, pEdit->m_offered[1].m[0][3]);
    EXPECT_EQ(9.0f, pEdit->m_offered[2].m[0][3]);
    // Its replacement is committed before the later entry joins.
    EXPECT_TRUE(item.m_list.IsWorkingCopy());
    // The three instances offered became one replacement, and the later entry makes two.
    ASSERT_EQ(2u, item.m_list.GetWorkingCount());
    EXPECT_EQ(5.0f, item.m_list.GetWorkingMatrices()[0].m[0][3]);
    EXPECT_EQ(0x80FFFFFFu, item.m_list.GetWorkingColors()[0].rgbMul);
    EXPECT_EQ(6.0f, item.m_list.GetWorkingMatrices()[1].m[0][3]);
    item.m_list.ApplyEditControllers(&item);
    EXPECT_EQ(1, pEdit->m_nModified);
    // An entry's own matrix has 1 in this corner, so 7 shows that the edit reached the working
    // matrix in place.
    EXPECT_EQ(7.0f, item.m_list.GetWorkingMatrices()[1].m[3][3]);
}

TEST(InstanceListEdits, DrawOrderResetMapsEachIndexToItself)
{
    // The reset map is answered before it is written out, and written out
    // by the first edit of it.
    IS list;
    const std::vector<K4DFloatMatrix> m(5, Translation(0, 0, 1));
    const std::vector<Color3D> c(5, Color3D(0xFFFFFFFFu, 0));
    list.SetStoredInstances(m.data(), c.data(), 5);
    list.ResetDrawOrder();
    for (int32_t d = 0; d < 5; ++d)
    {
        EXPECT_EQ(d, list.MapDrawIndex(d));
        // MapDrawIndex leads from a draw index to an instance's position, FindDrawIndex back from
        // the position; both answer -1 when there is no match.
        EXPECT_EQ(d, list.FindDrawIndex(d));
    }
    EXPECT_EQ(-1, list.MapDrawIndex(5));
    EXPECT_EQ(-1, list.MapDrawIndex(-1));
    EXPECT_EQ(-1, list.FindDrawIndex(5));
    EXPECT_TRUE(list.ReleaseDrawIndex(1));
    // The argument is a draw index. Index 1 now maps to nothing, so a second release finds nothing
    // to do, although index 2 has moved to position 1.
    EXPECT_FALSE(list.ReleaseDrawIndex(1));
    // Releasing index 1 removes position 1, so the positions behind it drop by one: index 2 leads
    // to 1, 3 to 2 and 4 to 3.
    EXPECT_EQ((std::vector<int32_t>{0, -1, 1, 2, 3}),
              (std::vector<int32_t>{list.MapDrawIndex(0), list.MapDrawIndex(1), list.MapDrawIndex(2),
                                    list.MapDrawIndex(3), list.MapDrawIndex(4)}));
    // Positions now end at 3, so no draw index leads to position 4.
    EXPECT_EQ(-1, list.FindDrawIndex(4));
    // Raises the mapped positions by one, as an insertion at the front of the list requires: index
    // 4 goes from 3 to 4.
    list.ShiftDrawIndices();
    EXPECT_EQ(4, list.MapDrawIndex(4));
    list.ResetDrawOrder();
    // The reset discards the release too, and index 1 leads to position 1 again.
    EXPECT_EQ(1, list.MapDrawIndex(1));
    EXPECT_EQ(4, list.FindDrawIndex(4));
}

// Draw indices and reference objects are held across edits of the list, so an insertion or removal
// must correct them together with the matrices, the colours and the base orientations.
TEST(InstanceListEdits, InsertionsAndRemovalsKeepReferences)
{
    TestInstancingItem item;
    IS &list = item.m_list;
    list.DecodeInstanceList(Base64Of(Block(5, 5)).c_str());
    list.SetInstanceZoom(K3DVector(2, 2, 2));
    list.ResetDrawOrder();
    // The reference object belongs to the instance, not to position 3: it is asked for its new
    // position after the insertion and goes null when that instance is removed.
    KSystem::KSmartReference<IS::RefIndex> holder(list.GetRefIndex(3));
    ASSERT_NE(nullptr, holder.GetReference());

    auto *pEdit = new RecordingPotentialController;
    item.AddController(pEdit);
    K4DFloatMatrix inserted = Translation(-1, -1, -1);
    // The matrix passed in is the final one, with the zoom of 2 already in it, so the list has to
    // derive the base orientation by dividing the zoom out.
    for (int i = 0; i < 3; ++i)
        inserted.m[i][i] = 2.0f;
    list.InsertInstance(inserted, Color3D(0xFFu, 0), &item);
    // New instances go in at the front, so the one at 3 moves to 4, and draw index 3 follows it.
    EXPECT_EQ(4, list.FindRefIndexPosition(static_cast<IS::RefIndex *>(holder.GetReference())));
    EXPECT_EQ(4, list.MapDrawIndex(3));
    EXPECT_EQ(std::vector<std::string>{"+0"}, pEdit->m_events);

    // Export pairs each instance with its own base orientation: the
    // inserted one's is its matrix over the zoom.
    std::vector<uint8_t> expected = Block(5, 5);
    std::vector<uint8_t> entry(72, 0);
    // The 3x3 part returns to identity, 2 / 2 = 1, while the translation of -1 is unaffected by
    // the zoom.
    const K4DFloatMatrix base = Translation(-1, -1, -1);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            uint32_t w;
            std::memcpy(&w, &base.m[i][j], 4);
            nsl::PutU32(&entry[16 * i + 4 * j], w);
        }
    nsl::PutU32(&entry[64], 0xFF);
    // Placed directly behind the 20 header bytes, as entry 0. The size and count fields are then
    // raised to six entries, 4 + 432 = 436 for the size.
    expected.insert(expected.begin() + 20, entry.begin(), entry.end());
    nsl::PutU32(&expected[8], 4 + 72 * 6);
    nsl::PutU32(&expected[16], 6);
    list.StoreInstanceList();
    EXPECT_EQ(Base64Of(expected), std::wstring(list.GetStoredListText()));

    // Position 4 is the instance held by the reference. Draw index 3 led to it and is released,
    // while index 4 led to 5 and drops to 4.
    list.RemoveInstanceAt(4, &item);
    EXPECT_EQ(nullptr, holder.GetReference());
    EXPECT_EQ(-1, list.MapDrawIndex(3));
    EXPECT_EQ(4, list.MapDrawIndex(4));
    EXPECT_EQ(5u, list.GetStoredCount());
    EXPECT_EQ((std::vector<std::string>{"+0", "-4"}), pEdit->m_events);
    // Out of range: ignored.
    list.RemoveInstanceAt(99, nullptr);
    EXPECT_EQ(5u, list.GetStoredCount());
}

TEST(InstanceListEdits, LockReleasedFullyAndRestored)
{
    IS list;
    list.Lock();
    list.Lock();
    list.Lock();
    // The return value is the depth given up, 3 here. The caller has to keep it, since RestoreLock
    // needs the same number to make the nested locks balance again.
    const int n = list.ReleaseLockFully();
    EXPECT_EQ(3, n);
    EXPECT_EQ(0, list.GetLock().GetLockCount());
    list.RestoreLock(n);
    EXPECT_EQ(3, list.GetLock().GetLockCount());
    // Three unlocks match the restored depth, so the list is not destroyed while locked.
    for (int i = 0; i < 3; ++i)
        list.Unlock();
}

// Culling and sorting ----------------------------------------------------------------

namespace {

// A list of the given translations and opacities, no scene (identity view,
// the default projection: centre (320, 240), screen distance 1000).
void Fill(IS &list, const std::vector<K3DVector> &places, const std::vector<uint32_t> &opacities = {})
{
    std::vector<K4DFloatMatrix> m;
    std::vector<Color3D> c;
    for (size_t i = 0; i < places.size(); ++i)
    {
        m.push_back(Translation((float)places[i].x, (float)places[i].y, (float)places[i].z));
        // Instances beyond the end of the opacity list are opaque.
        const uint32_t a = i < opacities.size() ? opacities[i] : 255;
        // The index is stored in rgbAdd, where RenderOrder finds it after culling and sorting.
        c.push_back(Color3D((a << 24) | 0xFFFFFFu, (uint32_t)i));
    }
    list.SetStoredInstances(m.data(), c.data(), (uint32_t)m.size());
}

// Reads the tags that Fill left in rgbAdd, giving the stored indices in drawing order. Instances
// that were culled are simply absent.
std::vector<uint32_t> RenderOrder(const IS &list)
{
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < list.GetRenderCount(); ++i)
        order.push_back(list.GetRenderColors()[i].rgbAdd);
    return order;
}

} // namespace

TEST(InstanceListCulling, FrustumPlanesWithGap)
{
    std::mt19937 random(7);
    // The ranges reach past the side planes and both depth limits, so each kind of rejection
    // occurs. The fixed seed keeps the set the same from run to run.
    std::uniform_real_distribution<double> side(-800, 800), depth(-100, 3000);
    std::vector<K3DVector> places;
    for (int i = 0; i < 400; ++i)
        places.push_back(K3DVector(side(random), side(random), depth(random)));
    IS list;
    Fill(list, places);
    list.SetCullingMethod(L"by_frustum");
    list.SetCullingNearZ(10);
    list.SetCullingFarZ(2500);
    const double gap = 0.1, offset = 5;
    list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), offset, gap);
    // The reference: the four side planes pushed out by e x sin(gap).
    const double e = 1000, s = std::sin(gap) * e;
    // Each row is an outward normal of a plane through the eye. With gap 0.1, s is 99.83, so at
    // depth 1000 the half height grows from 240 to 339.83 and the half width from 320 to 419.83.
    const double planes[4][3] = {{0, -e, -240 - s}, {0, e, -(240 + s)}, {-e, 0, -320 - s}, {e, 0, -(320 + s)}};
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < places.size(); ++i)
    {
        const K3DVector &v = places[i];
        // The offset widens the depth range at both ends, to 5 and 2505.
        bool bIn = v.z >= 10 - offset && v.z <= 2500 + offset;
        for (const auto &p : planes)
        {
            // Dividing by the normal's length turns the product into a distance, which is what the
            // offset of 5 is measured in.
            const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            bIn = bIn && (p[0] * v.x + p[1] * v.y + p[2] * v.z) / l <= offset;
        }
        if (bIn)
            expected.push_back((uint32_t)i);
    }
    // Guards against a comparison of two nearly empty lists, which would pass without testing
    // much.
    EXPECT_LT(20u, expected.size());
    // No sorting method is set, so the survivors are also expected in stored order.
    EXPECT_EQ(expected, RenderOrder(list));
}

TEST(InstanceListCulling, NoCullingStillKeepsTheDepthRange)
{
    IS list;
    // With offset 1 the range is 9 to 1001: depth 5 is too near and 20000 too far. The instance at
    // x = 9999 is far outside the view but stays, as the side planes are not tested.
    Fill(list, {{0, 0, 5}, {0, 0, 50}, {9999, 0, 500}, {0, 0, 20000}});
    list.SetSortingMethod(L"all_items");
    list.SetCullingNearZ(10);
    list.SetCullingFarZ(1000);
    list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 1, 0);
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), RenderOrder(list));
    // The item's transform moves the instances before the test.
    list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, -45), 1, 0);
    // Moved by -45, the instance at 50 comes to depth 5 and drops out, while the one at 500 comes
    // to 455 and remains.
    EXPECT_EQ((std::vector<uint32_t>{2}), RenderOrder(list));
}

TEST(InstanceListSorting, DepthSortEqualsSelectionSort)
{
    std::mt19937 random(11);
    // Whole depths from 0 to 300 over 10000 keys give about 33 keys per depth, so the order among
    // equal depths is tested heavily.
    std::uniform_int_distribution<int> depth(0, 300);
    std::vector<IS::SortKey> keys(10000);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = IS::SortKey{(float)depth(random), (int32_t)i};
    std::vector<IS::SortKey> literal = keys;
    for (size_t i = 0; i + 1 < literal.size(); ++i)
    {
        size_t b = i;
        // The strict comparison picks the first of equal depths, but the swap also moves the
        // displaced key. Depths 1, 1, 2 at positions 0, 1, 2 come out as 2, 1, 0, so an ordinary
        // stable sort would not give this order.
        for (size_t j = i + 1; j < literal.size(); ++j)
            if (literal[j].fpDepth > literal[b].fpDepth)
                b = j;
        std::swap(literal[i], literal[b]);
    }
    IS::SortByDepthDescending(keys.data(), (int32_t)keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
    {
        // The positions are compared as well, because equal depths alone could not reveal a
        // different order among ties.
        ASSERT_EQ(literal[i].nPosition, keys[i].nPosition) << i;
        ASSERT_EQ(literal[i].fpDepth, keys[i].fpDepth) << i;
    }
}

namespace {

// The literal selection sort, a NaN depth taken as the smallest.
void LiteralSelectionSort(std::vector<IS::SortKey> &keys)
{
    // d == d is false for a NaN alone, which then ties with negative infinity and, under the
    // strict comparison, never displaces an earlier key.
    auto depth = [](float d) { return d == d ? d : -INFINITY; };
    for (size_t i = 0; i + 1 < keys.size(); ++i)
    {
        size_t b = i;
        for (size_t j = i + 1; j < keys.size(); ++j)
            if (depth(keys[j].fpDepth) > depth(keys[b].fpDepth))
                b = j;
        std::swap(keys[i], keys[b]);
    }
}

} // namespace

TEST(InstanceListSorting, DepthSortEqualsSelectionSortOnRandomKeys)
{
    // Sizes on both sides of the short scan, few and many distinct depths,
    // signed zeros, infinities and NaNs, and a scratch reused across runs;
    // depths between 260 and 380 share the high digit of the radix sort
    // (and steps of 0.75 the low one too), so its passes are skipped.
    struct Case
    {
        int nKeys;
        int nDistinct; // 0: any float
        bool bSpecial;
        // Rows that leave out the last two fields use the origin -100 and no span. From origin
        // 260, 150 distinct depths end at 260 + 0.75 * 149 = 371.75.
        float fpOrigin = -100.0f; // the depths origin + 0.75 k
        float fpSpan = 0;         // with nDistinct 0: any float from the origin on
    };
    const Case cases[] = {
        {2, 1, false},
        {500, 1, false},
        {31, 3, false},
        {32, 5, true},
        {33, 2, false},
        {100, 0, false},
        {1000, 7, true},
        {5000, 0, true},
        {9000, 389, false},
        {20000, 40, true},
        {3000, 3000, false},
        {3000, 150, false, 260.0f},
        {3000, 0, false, 260.0f, 120.0f},
        {3000, 150, true, 260.0f},
    };
    std::mt19937 random(220);
    // One scratch serves all rounds, so what a long run leaves behind must not reach a shorter
    // one, as when 3000 keys follow 20000.
    IS::SortScratch scratch;
    for (const Case &c : cases)
        for (int round = 0; round < 3; ++round)
        {
            std::vector<IS::SortKey> keys(c.nKeys);
            // The upper bound is held at 0 when nDistinct is 0, since a distribution from 0 to -1
            // is not valid; pick is not drawn from in that case.
            std::uniform_int_distribution<int> pick(0, c.nDistinct > 0 ? c.nDistinct - 1 : 0);
            std::uniform_real_distribution<float> any(c.fpSpan > 0 ? c.fpOrigin : -1e6f,
                                                      c.fpSpan > 0 ? c.fpOrigin + c.fpSpan : 1e6f);
            std::uniform_int_distribution<int> special(0, 9);
            const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN};
            for (int i = 0; i < c.nKeys; ++i)
            {
                float d = c.nDistinct > 0 ? (float)pick(random) * 0.75f + c.fpOrigin : any(random);
                // About one key in ten becomes a special value, which leaves enough ordinary
                // depths around it to check its place.
                if (c.bSpecial && special(random) == 0)
                    d = specials[random() % 5];
                keys[i] = IS::SortKey{d, i};
            }
            std::vector<IS::SortKey> literal = keys;
            LiteralSelectionSort(literal);
            IS::SortByDepthDescending(keys.data(), c.nKeys, scratch);
            // Positions are unique and identify the keys. The depths are not compared because a
            // NaN is unequal to itself and would fail against a correct result.
            for (int i = 0; i < c.nKeys; ++i)
                ASSERT_EQ(literal[i].nPosition, keys[i].nPosition)
                    << c.nKeys << " keys, " << c.nDistinct << " depths, round " << round << ", place " << i;
        }
}

TEST(InstanceListSorting, LongListsDrawInSelectionSortOrder)
{
    // Longer than the short scan, with many equal depths: the keys and the
    // render list in the literal selection sort's order, from the stored
    // list alone, from stored and working lists, and with camera-linked
    // rotation (each copied by its own loop).
    std::mt19937 random(2201);
    // The depths run from 20 to 1820 in 37 steps, inside the range of 10 to 5000 set below, so
    // nothing is culled and the size checks can demand the full list.
    std::uniform_int_distribution<int> depth(0, 36), side(-300, 300);
    std::vector<K3DVector> stored, working;
    for (int i = 0; i < 700; ++i)
        stored.push_back(K3DVector(side(random), side(random), 20 + 50 * depth(random)));
    for (int i = 0; i < 500; ++i)
        working.push_back(K3DVector(side(random), side(random), 20 + 50 * depth(random)));
    // Variant 0 draws stored instances alone, 1 adds a working list, and 2 turns camera-linked
    // rotation on.
    for (int variant = 0; variant < 3; ++variant)
    {
        IS list;
        Fill(list, stored);
        std::vector<K3DVector> all = stored;
        if (variant == 1)
        {
            std::vector<K4DFloatMatrix> m;
            std::vector<Color3D> c;
            for (size_t i = 0; i < working.size(); ++i)
            {
                m.push_back(Translation((float)working[i].x, (float)working[i].y, (float)working[i].z));
                // The tags go on from the stored ones, 700 for the first working instance,
                // matching the positions the list uses when it treats both lists as one sequence.
                c.push_back(Color3D(0xFFFFFFFFu, (uint32_t)(stored.size() + i)));
            }
            list.SetWorkingList(m.data(), c.data(), (int32_t)m.size());
            all.insert(all.end(), working.begin(), working.end());
        }
        list.SetCameraLinkedRotation(variant == 2);
        list.SetSortingMethod(L"all_items");
        list.SetCullingNearZ(10);
        list.SetCullingFarZ(5000);
        list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0, 0);
        std::vector<IS::SortKey> literal;
        // With no scene, an identity matrix and no offset, an instance's view depth is its own z.
        for (size_t i = 0; i < all.size(); ++i)
            literal.push_back(IS::SortKey{(float)all[i].z, (int32_t)i});
        LiteralSelectionSort(literal);
        int32_t nKeys = 0, nOpaque = 0;
        const IS::SortKey *pKeys = list.GetRenderSortKeys(nKeys, nOpaque);
        ASSERT_EQ((int32_t)all.size(), nKeys) << variant;
        const std::vector<uint32_t> order = RenderOrder(list);
        ASSERT_EQ(all.size(), order.size()) << variant;
        for (size_t k = 0; k < all.size(); ++k)
        {
            ASSERT_EQ(literal[k].nPosition, pKeys[k].nPosition) << variant << ", place " << k;
            ASSERT_EQ(literal[k].fpDepth, pKeys[k].fpDepth) << variant << ", place " << k;
            ASSERT_EQ((uint32_t)literal[k].nPosition, order[k]) << variant << ", place " << k;
            // The order above was read from the colours; the x value shows that the matrix was
            // moved along with its colour.
            ASSERT_EQ((float)all[order[k]].x, list.GetRenderMatrices()[k].m[0][3]) << variant << ", place " << k;
        }
    }
}

TEST(InstanceListSorting, AllItemsAndOnlyTransparent)
{
    IS list;
    // Equal depths: the earliest first.
    Fill(list, {{0, 0, 100}, {0, 0, 300}, {0, 0, 200}, {0, 0, 300}});
    list.SetSortingMethod(L"all_items");
    list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0, 0);
    // The sort by hand: 300 at position 1 swaps with position 0, the 300 at 3 then swaps with the
    // displaced 100, and 200 already stands ahead of 100, giving 1, 3, 2, 0.
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 2, 0}), RenderOrder(list));
    // When all items are sorted together there is no separate transparent tail, so the opaque
    // count is the whole count.
    EXPECT_EQ(4, list.GetOpaqueCount());

    // T, O1, O2 becomes O2, O1, T; the transparent tail far to near.
    IS mixed;
    // Opacities 254 and 255 count as opaque, 253 and below as transparent. Opacity 0 is still
    // drawn: instance 3, at depth 400, leads the tail ahead of depths 100 and 50.
    Fill(mixed, {{0, 0, 100}, {0, 0, 200}, {0, 0, 300}, {0, 0, 400}, {0, 0, 50}}, {100, 254, 255, 0, 253});
    mixed.SetSortingMethod(L"only_transparenct");
    mixed.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0, 0);
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 3, 0, 4}), RenderOrder(mixed));
    EXPECT_EQ(2, mixed.GetOpaqueCount());
}

TEST(InstanceListSorting, CameraLinkedRotationTakesTheYScaleForZ)
{
    IS list;
    // The scales are 1, 2 and 5, all different, so the assertions show which one each column
    // received.
    K4DFloatMatrix m(1, 2, 5, 1);
    m.m[2][3] = 100;
    const Color3D white(0xFFFFFFFFu, 0);
    list.SetStoredInstances(&m, &white, 1);
    list.SetCameraLinkedRotation(true);
    list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0, 0);
    ASSERT_EQ(1u, list.GetRenderCount());
    EXPECT_NEAR(1.0, ColumnLength(list.GetRenderMatrices()[0], 0), 1e-6);
    EXPECT_NEAR(2.0, ColumnLength(list.GetRenderMatrices()[0], 1), 1e-6);
    // The stored z scale of 5 is gone and the y scale of 2 stands in its place; x and y keep their
    // own.
    EXPECT_NEAR(2.0, ColumnLength(list.GetRenderMatrices()[0], 2), 1e-6);
}

TEST(InstanceListDrawing, MultiRenderersRangesAndEmptyRanges)
{
    TestInstancingItem item;
    auto *pRenderer = new RecordingMultiRenderer;
    item.AddController(pRenderer);
    std::vector<K4DFloatMatrix> m = {Translation(0, 0, 0), Translation(1, 0, 0), Translation(2, 0, 0)};
    std::vector<Color3D> c(3, Color3D(0xFFFFFFFFu, 0));
    const uint32_t words[4] = {0, 0, 0, 0xFFFFFFFFu};
    RecordingModel model;

    // An answer of 0 means the renderer did not take the draw: the call returns false and nothing
    // reaches the model, which leaves the drawing to the caller.
    pRenderer->m_nAnswer = 0;
    EXPECT_FALSE(item.m_list.DrawInstances(0, nullptr, &item, &model, 0, words, 3, m.data(), c.data(), 0, 0));
    EXPECT_TRUE(model.m_draws.empty());

    pRenderer->m_nAnswer = 1;
    // The pairs are first instance and count: instance 2 alone, an empty range, then instances 0
    // and 1. Ranges may come in any order and may leave instances out.
    pRenderer->m_ranges = {{2, 1}, {0, 0}, {0, 2}};
    EXPECT_TRUE(item.m_list.DrawInstances(0, nullptr, &item, &model, 0, words, 3, m.data(), c.data(), 0, 0));
    ASSERT_EQ(2u, model.m_draws.size());
    EXPECT_EQ(2.0f, model.m_draws[0][0].m[0][3]);
    EXPECT_EQ(2u, model.m_draws[1].size());

    model.m_draws.clear();
    // With this set on the model, the empty range is handed over as a draw of no instances, so the
    // draws stay in step with the three ranges.
    model.m_bInstanceQuery = true;
    item.m_list.DrawInstances(0, nullptr, &item, &model, 0, words, 3, m.data(), c.data(), 0, 0);
    ASSERT_EQ(3u, model.m_draws.size());
    EXPECT_TRUE(model.m_draws[1].empty());
    // One call for each of the three DrawInstances calls, the declined one included.
    EXPECT_EQ(3, pRenderer->m_nCalls);
}

// Instance entry ---------------------------------------------------------------------

TEST(InstanceEntryController, DefaultsTransparencyAndColours)
{
    K3DInstanceEntryController entry;
    const K4DFloatMatrix *pM = nullptr;
    const Color3D *pC = nullptr;
    ASSERT_EQ(1, entry.GetInstanceEntries(pM, pC));
    EXPECT_EQ(K4DFloatMatrix(1, 1, 1, 1), *pM);
    EXPECT_EQ(0xFFFFFFFFu, pC->rgbMul);
    EXPECT_EQ(0u, pC->rgbAdd);

    const int t = K3DInstanceEntryController::paramTransparency;
    // Transparency is clamped to 0..1 and stored as an opacity byte: (1 - 0.25) * 255 = 191.25
    // becomes 191, -1 counts as 0 and 2 as 1.
    const struct
    {
        double r;
        uint32_t nOpacity;
    } cases[] = {{0.25, 191}, {-1, 255}, {2, 0}, {0, 255}};
    for (const auto &c : cases)
    {
        entry.SetParameterReal(t, c.r);
        EXPECT_EQ(c.nOpacity, entry.GetColorPair().rgbMul >> 24) << c.r;
        // The value is read back from the byte, so 0.25 returns as 1 - 191 / 255 = 0.25098 rather
        // than exactly.
        EXPECT_NEAR(1.0 - c.nOpacity / 255.0, entry.GetParameterReal(t), 1e-12);
    }
    entry.SetParameterReal(t, 0.25);
    entry.SetParameterVector(K3DInstanceEntryController::paramColorMul, K3DVector(300, -5, 128));
    // The opacity byte 0xBF survives a change of colour. The components are clamped to a byte: 300
    // becomes FF, -5 becomes 00 and 128 becomes 80.
    EXPECT_EQ(0xBFFF0080u, entry.GetColorPair().rgbMul);
    entry.SetParameterReal(t, 0.0);
    // The reverse also holds: a new transparency replaces the top byte and leaves the colour
    // alone.
    EXPECT_EQ(0xFFFF0080u, entry.GetColorPair().rgbMul);
    entry.SetParameterVector(K3DInstanceEntryController::paramColorAdd, K3DVector(1, 2, 3));
    EXPECT_EQ(0x00010203u, entry.GetColorPair().rgbAdd);
    K3DVector v;
    entry.GetParameterVector(v, K3DInstanceEntryController::paramColorMul);
    // Reading back gives the clamped components, not the 300 and -5 that were set.
    EXPECT_EQ(255.0, v.x);
    EXPECT_EQ(0.0, v.y);
}

TEST(InstanceEntryController, ZoomActsBeforeRotation)
{
    K3DInstanceEntryController entry;
    entry.SetParameterMatrix(K3DInstanceEntryController::paramRotation, K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    entry.SetParameterVector(K3DInstanceEntryController::paramZoom, K3DVector(2, 1, 1));
    entry.SetParameterVector(K3DInstanceEntryController::paramPosition, K3DVector(1, 2, 3));
    K4DFloatMatrix m;
    Color3D c;
    entry.GetInstance(m, c);
    // The doubled x axis lies along the rotated x axis (+y).
    EXPECT_EQ(2.0f, m.m[1][0]);
    EXPECT_EQ(0.0f, m.m[0][0]);
    // -1 shows the order. The zoom doubles the first column of the rotation; applied after the
    // rotation it would double the first row and give -2 here.
    EXPECT_EQ(-1.0f, m.m[0][1]);
    EXPECT_EQ(3.0f, m.m[2][3]);
}

// Instance rotation ------------------------------------------------------------------

TEST(InstanceRotationController, SpeedSwingAndAxes)
{
    TestInstancingItem item;
    K4DFloatMatrix m(1, 1, 1, 1);
    const Color3D white(0xFFFFFFFFu, 0);
    // The stored instance makes the controller's effect visible, since the rotation ends up in the
    // list's matrices.
    item.m_list.SetStoredInstances(&m, &white, 1);
    auto *pRotator = new K3DInstanceRotationController;
    item.AddController(pRotator);
    pRotator->SetParameterString(K3DInstanceRotationController::paramAxisType, L"axis_z");
    pRotator->SetParameterReal(K3DInstanceRotationController::paramSpeed, 90);
    // 90 degrees per second over 1000 ms adds 90 degrees.
    pRotator->Advance(nullptr, &item, 1000);
    EXPECT_NEAR(90.0, pRotator->GetAccumulatedAngle(), 1e-9);
    // x turned onto +y.
    EXPECT_NEAR(1.0, item.m_list.GetStoredMatrices()[0].m[1][0], 1e-6);

    // The reset returns to the rotation angle plus the base rotation.
    pRotator->SetParameterReal(K3DInstanceRotationController::paramAngle, 0);
    // This pass drops the accumulated angle and writes the resulting rotation to the list, whose
    // matrix is back at identity because the set angle is 0.
    pRotator->LateAdvance(&item, 0, 3);
    EXPECT_EQ(0.0, pRotator->GetAccumulatedAngle());
    EXPECT_NEAR(1.0, item.m_list.GetStoredMatrices()[0].m[0][0], 1e-6);

    // The swing uses the sine at the frame's start: nothing in frame 1.
    K3DInstanceRotationController swing;
    swing.SetParameterReal(K3DInstanceRotationController::paramSpeedAmplitude, 45);
    swing.SetParameterReal(K3DInstanceRotationController::paramSpeedCycle, 2);
    swing.SetParameterReal(K3DInstanceRotationController::paramSpeed, 0);
    swing.Advance(nullptr, nullptr, 500);
    EXPECT_EQ(0.0, swing.GetAccumulatedAngle());
    swing.Advance(nullptr, nullptr, 500);
    // The second frame starts at 0.5 s of a 2 s cycle, a quarter of the way, where the sine is 1:
    // 45 * 1 * 0.5 s = 22.5 degrees.
    EXPECT_NEAR(45.0 * std::sin(kPi / 2) * 0.5, swing.GetAccumulatedAngle(), 1e-9);
    // A period of 0 counts as 0.00001 s.
    K3DInstanceRotationController fast;
    fast.SetParameterReal(K3DInstanceRotationController::paramSpeedAmplitude, 10);
    fast.SetParameterReal(K3DInstanceRotationController::paramSpeedCycle, 0);
    // The first frame starts at time 0 and adds nothing; it moves the clock to 0.001 s, from which
    // the second frame takes its phase. The least period keeps the division by the cycle finite.
    fast.Advance(nullptr, nullptr, 1);
    fast.Advance(nullptr, nullptr, 3);
    EXPECT_NEAR(10.0 * std::sin(2 * kPi * 0.001 / 0.00001) * 0.003, fast.GetAccumulatedAngle(), 1e-9);
}

TEST(InstanceRotationController, AxisDirectionsAndVector)
{
    K3DInstanceRotationController r;
    r.SetParameterReal(K3DInstanceRotationController::paramAngle, 30);
    const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
    r.SetParameterString(K3DInstanceRotationController::paramAxisType, L"axis_x");
    // The expected sign is the opposite of a right-handed turn about +x, which has -s in this
    // place. The y and z axes below follow the right-handed form, so a shared formula for the
    // three would break one of them.
    EXPECT_NEAR(s, r.CurrentRotation().m12, 1e-12);
    r.SetParameterString(K3DInstanceRotationController::paramAxisType, L"axis_y");
    EXPECT_NEAR(s, r.CurrentRotation().m02, 1e-12);
    r.SetParameterString(K3DInstanceRotationController::paramAxisType, L"axis_z");
    EXPECT_NEAR(-s, r.CurrentRotation().m01, 1e-12);
    r.SetParameterString(K3DInstanceRotationController::paramAxisType, L"unknown");
    // The unknown name must not be stored as such; the type reads axis_z, and the axis vector is
    // disabled because that type has no use for it.
    EXPECT_STREQ(L"axis_z", r.GetParameterString(K3DInstanceRotationController::paramAxisType));
    EXPECT_FALSE(r.IsParameterEnabled(K3DInstanceRotationController::paramAxisVector));
    // About a vector: the Rodrigues rotation about the normalised axis.
    r.SetParameterString(K3DInstanceRotationController::paramAxisType, L"vector");
    // The axis has length 3 on purpose: without normalising, the entries would not equal the
    // cosine and sine of 30 degrees.
    r.SetParameterVector(K3DInstanceRotationController::paramAxisVector, K3DVector(0, 0, 3));
    const K3DMatrix R = r.CurrentRotation();
    EXPECT_NEAR(c, R.m00, 1e-12);
    EXPECT_NEAR(s, R.m10, 1e-12);
    // An item without a list is left alone.
    KovaraGL::K3DSceneComposer::LightSerializer light;
    r.Advance(nullptr, &light, 16);
}

// Multi-instance ---------------------------------------------------------------------

namespace {

struct MultiFixture
{
    MultiFixture()
    {
        multi.SetTarget(static_cast<SC::ItemSerializer *>(&target), L"t");
        std::vector<uint8_t> block = Block(2, 2);
        multi.SetParameterData(K3DMultiInstanceSerializer::paramInstancing, block.data(), (uint32_t)block.size());
    }
    // The target must collect before the item pushes, as its working list is gathered at that
    // point and the pushed instances join afterwards.
    void Frame()
    {
        target.Collect();
        multi.PrepareFrame(nullptr);
        multi.OnPostUpdate(nullptr, 2);
    }
    // Declared ahead of multi, so it is destroyed after it, and the item does not outlive the
    // target it points to.
    TestInstancingItem target;
    K3DMultiInstanceSerializer multi;
};

} // namespace

TEST(MultiInstanceItem, PushesMovedInstancesWithItsColour)
{
    MultiFixture f;
    // At 30 degrees the instance at (1, 2, 3) comes to x = 5 + 0.866 - 1 = 4.866 and y = 0.5 +
    // 1.732 = 2.232, with z unchanged.
    const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
    f.multi.SetTransformMatrix(K3DMatrix(c, -s, 0, s, c, 0, 0, 0, 1));
    f.multi.SetTransformPosition(K3DVector(5, 0, 0));
    f.multi.SetParameterVector(SC::CommonSerializer::paramColorMul, K3DVector(127, 127, 127));
    f.Frame();
    const IS &list = f.target.m_list;
    ASSERT_EQ(2u, list.GetWorkingCount());
    // Instance 1 at (1, 2, 3) seen through the item's turn and move.
    const K4DFloatMatrix &m = list.GetWorkingMatrices()[1];
    EXPECT_NEAR(5 + c * 1 - s * 2, m.m[0][3], 1e-5);
    EXPECT_NEAR(s * 1 + c * 2, m.m[1][3], 1e-5);
    EXPECT_NEAR(3, m.m[2][3], 1e-5);
    EXPECT_NEAR(c, m.m[0][0], 1e-6);
    // Half grey halves the white of the instances; their own colour words
    // still apply (instance 1's multiply word is 1).
    EXPECT_EQ(0u, list.GetWorkingColors()[1].rgbMul & 0xFF);
    // The push works on copies: the item's stored matrices keep their own coordinates, so a second
    // frame does not move them again.
    EXPECT_EQ(f.multi.GetInstancingSerializer()->GetStoredMatrices()[1], Translation(1, 2, 3));
    // The list records who pushed an instance, which is what lets a reference be traced back to
    // the pushing item.
    EXPECT_EQ(&f.multi, list.GetWorkingOwner(0));
}

TEST(MultiInstanceItem, NothingForItselfALightOrNoInstances)
{
    K3DMultiInstanceSerializer self;
    // An item that is its own target must not push, or its working list would receive its own
    // instances.
    self.SetTarget(static_cast<SC::ItemSerializer *>(&self), L"self");
    std::vector<uint8_t> block = Block(1, 1);
    self.SetParameterData(K3DMultiInstanceSerializer::paramInstancing, block.data(), (uint32_t)block.size());
    self.PrepareFrame(nullptr);
    self.OnPostUpdate(nullptr, 2);
    EXPECT_EQ(0u, self.GetInstancingSerializer()->GetWorkingCount());

    KovaraGL::K3DSceneComposer::LightSerializer light;
    K3DMultiInstanceSerializer toLight;
    toLight.SetTarget(static_cast<SC::ItemSerializer *>(&light), L"light");
    // A light takes no instances; the push must pass over it, and asking for a model through it
    // gives null.
    toLight.OnPostUpdate(nullptr, 2);
    EXPECT_EQ(nullptr, toLight.GetModel());

    RecordingParticleTarget target;
    K3DMultiInstanceSerializer empty;
    empty.SetTarget(static_cast<SC::ItemSerializer *>(&target), L"t");
    empty.PrepareFrame(nullptr);
    empty.OnPostUpdate(nullptr, 2);
    // With no instances the target is not called at all, rather than called with an empty array.
    EXPECT_TRUE(target.m_order.empty());
}

TEST(MultiInstanceItem, RenderTargetsGetRangesOrSprites)
{
    RecordingParticleTarget target;
    K3DMultiInstanceSerializer multi;
    multi.SetTarget(static_cast<SC::ItemSerializer *>(&target), L"t");
    // Instances facing along +z, +x, +y (vertical) and -z, each turned
    // and scaled about its own z axis.
    std::vector<K4DFloatMatrix> m;
    const double rolls[4] = {0.3, -1.0, 2.0, 0.5};
    // The third column of each matrix is the facing direction: (0, 0, 1), (1, 0, 0), (0, 1, 0) and
    // (0, 0, -1).
    const K3DMatrix faces[4] = {K3DMatrix(1, 1, 1), K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0),
                                K3DMatrix(1, 0, 0, 0, 0, 1, 0, -1, 0), K3DMatrix(-1, 0, 0, 0, 1, 0, 0, 0, -1)};
    for (int i = 0; i < 4; ++i)
    {
        const K3DMatrix roll(std::cos(rolls[i]), -std::sin(rolls[i]), 0, std::sin(rolls[i]), std::cos(rolls[i]), 0, 0,
                             0, 1);
        // Read from the right: scale, then roll about the instance's own z axis, then turn to the
        // facing. In another order the roll would no longer be about the facing direction.
        const K3DMatrix r = faces[i] * roll * K3DMatrix(1.5, 1.5, 1.5);
        m.push_back(K4DFloatMatrix(r.m00, r.m01, r.m02, i, r.m10, r.m11, r.m12, 0, r.m20, r.m21, r.m22, 0, 0, 0, 0, 1));
    }
    std::vector<Color3D> c(4, Color3D(0xFFFFFFFFu, 0));
    multi.GetInstancingSerializer()->SetStoredInstances(m.data(), c.data(), 4);
    // The target now accepts instances, and gets one range of a single instance for each, with the
    // serial number equal to the index.
    target.m_bInstances = true;
    multi.PrepareFrame(nullptr);
    multi.OnPostUpdate(nullptr, 2);
    ASSERT_EQ(1u, target.m_calls.size());
    ASSERT_EQ(4u, target.m_calls[0].ranges.size());
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(i, target.m_calls[0].ranges[i].nFirst);
        EXPECT_EQ(1u, target.m_calls[0].ranges[i].nCount);
        EXPECT_EQ(i, target.m_calls[0].ranges[i].nSerial);
    }
    // The same instances go to a target that does not take instances, and arrive as sprites with a
    // size and an orientation.
    target.m_bInstances = false;
    multi.OnPostUpdate(nullptr, 2);
    ASSERT_EQ(2u, target.m_calls.size());
    const auto &sprites = target.m_calls[1];
    ASSERT_EQ(4u, sprites.sizes.size());
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_NEAR(1.5, sprites.sizes[i], 1e-5) << i;
        // The vertical face has no heading: its roll is measured in the
        // unturned sprite plane.
        if (i != 2)
        {
            // The w component carries the roll in radians, as it was put into the matrix,
            // independent of the facing and the scale.
            EXPECT_NEAR(rolls[i], sprites.orientations[i].w, 1e-5) << i;
        }
    }
    // Instance 1 faces +x, and its third column is (1, 0, 0) * 1.5, so the expected x is 1.5: the
    // value keeps the scale and is not a unit direction.
    EXPECT_NEAR(1.5, sprites.orientations[1].x, 1e-5);
}

// Faults -------------------------------------------------------------------------------

TEST(MultiInstanceItem, MutualTargetsDoNotRecurse)
{
    K3DMultiInstanceSerializer a, b;
    a.SetTarget(static_cast<SC::ItemSerializer *>(&b), L"b");
    b.SetTarget(static_cast<SC::ItemSerializer *>(&a), L"a");
    // The questions for a model, a collider and a script object must each end with null when the
    // two targets lead back to each other.
    EXPECT_EQ(nullptr, a.GetModel());
    EXPECT_EQ(nullptr, a.GetCollider());
    EXPECT_EQ(nullptr, b.FindScriptObject(L"Anything"));

    // A reference resolution through items that pushed into each other
    // (neither holding a stored instance) ends at the chain's cap.
    const K4DFloatMatrix pushed = Translation(0, 0, 0);
    a.AddInstances(&pushed, nullptr, 1, &b);
    b.AddInstances(&pushed, nullptr, 1, &a);
    a.GetInstancingSerializer()->ResetDrawOrder();
    b.GetInstancingSerializer()->ResetDrawOrder();
    K3DInstanceReference ref;
    // Draw index 0 of b was pushed by a, whose own index 0 was pushed by b. No stored instance
    // ends the search, so the answer is kindNone instead of an endless walk.
    IS::MakeReference(ref, &b, 0, nullptr);
    EXPECT_EQ(K3DInstanceReference::kindNone, ref.nKind);
    IS::MakeReference(ref, &a, 0, nullptr);
    EXPECT_EQ(K3DInstanceReference::kindNone, ref.nKind);
    std::vector<uint8_t> block = Block(1, 1);
    // With a stored instance in a, the search from the target below has a place to end.
    a.SetParameterData(K3DMultiInstanceSerializer::paramInstancing, block.data(), (uint32_t)block.size());
    a.GetInstancingSerializer()->ResetDrawOrder();
    // A pushed instance resolves to the pusher's stored one.
    TestInstancingItem target;
    target.AddInstances(&pushed, nullptr, 1, &a);
    target.m_list.ResetDrawOrder();
    IS::MakeReference(ref, &target, 0, nullptr);
    EXPECT_EQ(K3DInstanceReference::kindStored, ref.nKind);
    // The reference names the pushing item and the index in its stored list, not the target that
    // displays the instance.
    EXPECT_EQ(&a, ref.pItem);
    EXPECT_EQ(0, ref.nEntryIndex);
}
