// Bridges between the file generations: 64-bit seeks and lengths pass
// through whole (the 32-bit legacy calls take the low words), duplicates and
// preload interfaces own what they wrap, a non-owning bridge leaves its file
// alone, and both bridges answer kind tests and casts for their faces.
#include "common/kovara/ksys_nsl_file_bridge.h"

#include <cstring>
#include <gtest/gtest.h>

using KSystem::KFileInterface;

namespace {

// In hex this is 0x140000000, so its low 32 bits are 0x40000000. A small number added to it
// survives in both the full value and the truncated one, which lets each expectation show which
// width was carried.
const uint64_t kFiveGigabytes = 5ull << 30;

// A file interface that records the seeks it is asked for.
class RecordingFile : public KFileInterface
{
public:
    // The counter is optional and is handed on to duplicates, so one int counts the destruction of
    // the source and of its copies alike.
    explicit RecordingFile(int *pnDestroyed = nullptr) : m_pnDestroyed(pnDestroyed) {}
    ~RecordingFile() override
    {
        if (m_pnDestroyed != nullptr)
            ++*m_pnDestroyed;
    }

    KFileInterface *Duplicate() override
    {
        ++m_nDuplicates;
        return new RecordingFile(m_pnDestroyed);
    }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return kFiveGigabytes + 3; }
    // The answer is the same whatever was asked, so the returned position and the recorded
    // arguments are checked independently of each other.
    uint64_t Seek(int64_t nOffset, int nOrigin) override
    {
        m_nLastOffset = nOffset;
        m_nLastOrigin = nOrigin;
        m_nPosition = kFiveGigabytes + 7;
        return m_nPosition;
    }
    uint64_t GetPosition() override { return m_nPosition; }
    int SetEndOfFile() override { return m_nEndResult; }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        std::memset(pBuffer, 'r', nBytes);
        return nBytes;
    }
    // Half the request is reported, so a bridge that echoed the requested count would be noticed:
    // 6 bytes asked for must come back as 3.
    uint32_t Write(const void *, uint32_t nBytes) override { return nBytes / 2; }

    int *m_pnDestroyed;
    int m_nDuplicates = 0;
    int64_t m_nLastOffset = 0;
    // Starts outside the origins 0 to 2, so a seek that was not forwarded cannot pass for one from
    // the beginning.
    int m_nLastOrigin = -1;
    uint64_t m_nPosition = 0;
    int m_nEndResult = 0;
};

// A legacy file that records its 64-bit calls and can hand out a preload
// buffer.
class RecordingLegacyFile : public NSLFileObject
{
public:
    explicit RecordingLegacyFile(int *pnDestroyed = nullptr) : m_pnDestroyed(pnDestroyed) {}
    ~RecordingLegacyFile() override
    {
        if (m_pnDestroyed != nullptr)
            ++*m_pnDestroyed;
    }

    NSLFileObject *Duplicate() override { return m_bDuplicable ? new RecordingLegacyFile(m_pnDestroyed) : nullptr; }
    uint32_t Read(void *, uint32_t nBytes) override { return nBytes; }
    uint32_t Write(const void *, uint32_t) override { return 0; }
    // The 32-bit calls answer 1, 2 and 3, values far from those of the 64-bit calls below. A
    // bridge that went through the narrow calls would return one of these and fail the test.
    uint32_t GetLength() override { return 1; }
    uint32_t Seek(int32_t, int32_t) override { return 2; }
    uint32_t GetPosition() override { return 3; }
    uint64_t GetLargeLength() override
    {
        ++m_nLengthCalls;
        return kFiveGigabytes + 1;
    }
    // Adding 100 sets the result apart from the argument. The sum is unsigned, so a distance of -5
    // wraps round to 95.
    uint64_t SeekLarge(int64_t nDistance, int32_t nOrigin) override
    {
        m_nLastDistance = nDistance;
        m_nLastOrigin = nOrigin;
        return static_cast<uint64_t>(nDistance) + 100;
    }
    uint64_t GetLargePosition() override { return kFiveGigabytes + 2; }
    // The flags are recorded before the name is looked at, so a call with a null name overwrites
    // them too.
    NSLFileObject *OpenRelativeFile(const wchar_t *pwszName, uint32_t nFlags) override
    {
        m_nLastPreloadFlags = nFlags;
        return pwszName != nullptr ? new RecordingLegacyFile(m_pnDestroyed) : nullptr;
    }

    int *m_pnDestroyed;
    bool m_bDuplicable = true;
    int m_nLengthCalls = 0;
    int64_t m_nLastDistance = 0;
    int32_t m_nLastOrigin = -1;
    uint32_t m_nLastPreloadFlags = 0;
};

} // namespace

TEST(NSLFileBridge, LegacyFaceCarriesSixtyFourBits)
{
    RecordingFile *pFile = new RecordingFile();
    // The bridge takes ownership of the file here. pFile stays usable for the checks below only
    // while the bridge lives, and must not be deleted by the test.
    NSLSFileInterface bridge(pFile);
    EXPECT_TRUE(bridge.IsOwned());
    EXPECT_EQ(0u, bridge.GetOpenFlags());

    // -1 from the end reaches the file as a 64-bit -1.
    EXPECT_EQ(0x40000007u, bridge.Seek(-1, NSLFileObject::FromEnd));
    EXPECT_EQ(-1, pFile->m_nLastOffset);
    EXPECT_EQ(2, pFile->m_nLastOrigin);
    bridge.Seek(0x7FFFFFFF, NSLFileObject::FromBegin);
    EXPECT_EQ(0x7FFFFFFFll, pFile->m_nLastOffset);
    EXPECT_EQ(0, pFile->m_nLastOrigin);

    // The 32-bit length of a 5 GB file is its low word.
    EXPECT_EQ(0x40000003u, bridge.GetLength());
    EXPECT_EQ(kFiveGigabytes + 3, bridge.GetLargeLength());
    // A distance of minus 2^40 has no 32-bit form, so it reaches the file intact only if the whole
    // path is 64 bits wide.
    EXPECT_EQ(kFiveGigabytes + 7, bridge.SeekLarge(-(1ll << 40), 1));
    EXPECT_EQ(-(1ll << 40), pFile->m_nLastOffset);
    EXPECT_EQ(1, pFile->m_nLastOrigin);
    EXPECT_EQ(0x40000007u, bridge.GetPosition());
    EXPECT_EQ(kFiveGigabytes + 7, bridge.GetLargePosition());

    char buffer[4] = {};
    EXPECT_EQ(4u, bridge.Read(buffer, 4));
    EXPECT_EQ('r', buffer[3]);
    EXPECT_EQ(3u, bridge.Write(buffer, 6));
    EXPECT_EQ(NSL_RESULT_SUCCESS, bridge.SetEndOfFile());
    pFile->m_nEndResult = 1;
    EXPECT_EQ(NSL_RESULT_FAILED, bridge.SetEndOfFile());
    // The bridge has no preload buffer.
    EXPECT_EQ(nullptr, bridge.OpenRelativeFile(L"x", 0));
}

TEST(NSLFileBridge, NewFaceCarriesSixtyFourBits)
{
    RecordingLegacyFile legacy;
    // The bridge does not own the legacy file, which is declared first and therefore outlives it.
    KNSLFileInterface bridge(&legacy, false);
    EXPECT_FALSE(bridge.IsOwned());

    EXPECT_EQ(kFiveGigabytes + 1, bridge.GetLength());
    EXPECT_EQ(0x123456789ull + 100, bridge.Seek(0x123456789ll, KFileInterface::seekEnd));
    EXPECT_EQ(0x123456789ll, legacy.m_nLastDistance);
    EXPECT_EQ(2, legacy.m_nLastOrigin);
    bridge.Seek(-5, 7);  // an unknown origin counts from the start
    EXPECT_EQ(-5, legacy.m_nLastDistance);
    EXPECT_EQ(0, legacy.m_nLastOrigin);
    EXPECT_EQ(kFiveGigabytes + 2, bridge.GetPosition());

    // GetLength above has already raised the counter, so the test compares against a snapshot.
    // IsSeekable is expected to find its answer by asking the legacy file for its 64-bit length
    // exactly once.
    const int nCalls = legacy.m_nLengthCalls;
    EXPECT_TRUE(bridge.IsSeekable());
    EXPECT_EQ(nCalls + 1, legacy.m_nLengthCalls);
    // The legacy base cannot cut a file.
    EXPECT_EQ(1, bridge.SetEndOfFile());
    char buffer[8];
    // Both streams lead to the same legacy file: its Read reports the full 8 bytes and its Write
    // reports 0, so the counts tell the two directions apart.
    EXPECT_EQ(8u, bridge.GetInputStream()->Read(buffer, 8));
    EXPECT_EQ(0u, bridge.GetOutputStream()->Write(buffer, 8));

    for (const wchar_t *pwszPath : {L"", L"a.txt", L"C:\\Windows", L"file:///x"})
        EXPECT_FALSE(bridge.IsExistingFile(pwszPath));
}

TEST(NSLFileBridge, OwnershipOfWrappedFiles)
{
    int nDestroyed = 0;
    {
        // A bridge made with owned 0 leaves the legacy file usable.
        NMemoryFile memory;
        ASSERT_EQ(NSL_RESULT_SUCCESS, memory.Create(0));
        KNSLFileInterface *pBridge = new KNSLFileInterface(&memory, false);
        EXPECT_EQ(5u, pBridge->Write("hello", 5));
        delete pBridge;
        EXPECT_EQ(5u, memory.GetLength());
        // Writing left the position at 5, so the file has to be rewound before the text can be
        // read back.
        EXPECT_EQ(0u, memory.Seek(0, NSLFileObject::FromBegin));
        char text[6] = {};
        EXPECT_EQ(5u, memory.Read(text, 5));
        EXPECT_STREQ("hello", text);

        // Duplicates own their copies and leave the source alone.
        RecordingLegacyFile legacy(&nDestroyed);
        KNSLFileInterface bridge(&legacy, false);
        KFileInterface *pCopy = bridge.Duplicate();
        ASSERT_NE(nullptr, pCopy);
        // Duplicate returns the general interface, and the cast is needed to reach IsOwned and
        // GetWrappedFile on the copy.
        KNSLFileInterface *pCopyBridge = KSystem::TypedCast<KNSLFileInterface>(pCopy);
        ASSERT_NE(nullptr, pCopyBridge);
        EXPECT_TRUE(pCopyBridge->IsOwned());
        EXPECT_NE(&legacy, pCopyBridge->GetWrappedFile());
        delete pCopy;
        // Only the copy's own legacy file has gone. The source is a local object, so a bridge that
        // deleted it would corrupt the test as well as the count.
        EXPECT_EQ(1, nDestroyed);
        // With nothing to wrap, Duplicate must answer null and not a bridge around a null file.
        legacy.m_bDuplicable = false;
        EXPECT_EQ(nullptr, bridge.Duplicate());

        // The preload interface owns the preload buffer it wraps.
        KNSLFileInterface *pPreload = bridge.GetPreloadInterface(L"part", 0x22);
        ASSERT_NE(nullptr, pPreload);
        EXPECT_TRUE(pPreload->IsOwned());
        EXPECT_EQ(0x22u, legacy.m_nLastPreloadFlags);
        delete pPreload;
        EXPECT_EQ(2, nDestroyed);
        EXPECT_EQ(nullptr, bridge.GetPreloadInterface(nullptr, 0));

        // An owning bridge deletes its file.
        delete new KNSLFileInterface(new RecordingLegacyFile(&nDestroyed), true);
        EXPECT_EQ(3, nDestroyed);
    }
    EXPECT_EQ(4, nDestroyed);  // the local legacy file itself

    // Counting starts afresh for the opposite bridge, where the file and its duplicate are both
    // owned and add one each, ending at 2.
    nDestroyed = 0;
    RecordingFile *pFile = new RecordingFile(&nDestroyed);
    NSLSFileInterface *pBridge = new NSLSFileInterface(pFile);
    NSLFileObject *pCopy = pBridge->Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(1, pFile->m_nDuplicates);
    // This is an ASSERT because the static_cast on the next line is valid only if the copy really
    // is of this class.
    ASSERT_TRUE(pCopy->IsKindOf(&NSLSFileInterface::m_RuntimeClass));
    EXPECT_NE(pFile, static_cast<NSLSFileInterface *>(pCopy)->GetWrappedFile());
    delete pCopy;
    EXPECT_EQ(1, nDestroyed);
    delete pBridge;
    EXPECT_EQ(2, nDestroyed);
}

TEST(NSLFileBridge, KindTestsAndCasts)
{
    RecordingLegacyFile legacy;
    KNSLFileInterface bridge(&legacy, false);
    EXPECT_STREQ("KNSLFileInterface", bridge.GetClassName());
    for (const NSLRuntimeClass *pClass :
         {&KNSLFileInterface::m_RuntimeClass, &KFileInterface::m_RuntimeClass,
          &KSystem::KFileOpener::m_RuntimeClass, &KSystem::KObject::m_RuntimeClass,
          &NSLObject::m_RuntimeClass, &KSystem::KInputStream::m_RuntimeClass,
          &KSystem::KOutputStream::m_RuntimeClass})
        EXPECT_TRUE(bridge.IsKindOf(pClass)) << pClass->m_pszClassName;
    EXPECT_FALSE(bridge.IsKindOf(&NSLFileObject::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(&bridge), bridge.DynamicCast(&KNSLFileInterface::m_RuntimeClass));
    // The stream bases may lie at other addresses inside the object than the bridge itself.
    // Comparing as void pointers checks that DynamicCast returns the adjusted address of the base
    // and not merely the start of the object.
    EXPECT_EQ(static_cast<void *>(static_cast<KSystem::KInputStream *>(&bridge)),
              bridge.DynamicCast(&KSystem::KInputStream::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(static_cast<KSystem::KOutputStream *>(&bridge)),
              bridge.DynamicCast(&KSystem::KOutputStream::m_RuntimeClass));
    EXPECT_EQ(nullptr, bridge.DynamicCast(&NSLSFileInterface::m_RuntimeClass));

    NSLSFileInterface legacyFace(new RecordingFile());
    EXPECT_STREQ("NSLSFileInterface", legacyFace.GetClassName());
    EXPECT_TRUE(legacyFace.IsKindOf(&NSLSFileInterface::m_RuntimeClass));
    EXPECT_TRUE(legacyFace.IsKindOf(&NSLFileObject::m_RuntimeClass));
    EXPECT_TRUE(legacyFace.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(legacyFace.IsKindOf(&KFileInterface::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(&legacyFace), legacyFace.DynamicCast(&NSLFileObject::m_RuntimeClass));
}

// The two bridges stacked carry data both ways through a legacy memory
// file.
TEST(NSLFileBridge, StackedBridgesCarryData)
{
    NMemoryFile memory;
    ASSERT_EQ(NSL_RESULT_SUCCESS, memory.Create(0));
    // The outer bridge owns the inner one, and the inner one does not own the memory file.
    // Destroying outer therefore frees the heap object and leaves the local file to its own scope.
    NSLSFileInterface outer(new KNSLFileInterface(&memory, false));
    EXPECT_EQ(6u, outer.Write("abcdef", 6));
    EXPECT_EQ(6u, outer.GetLength());
    // Four back from a length of 6 is position 2, where "cdef" begins.
    EXPECT_EQ(2u, outer.Seek(-4, NSLFileObject::FromEnd));
    char text[5] = {};
    EXPECT_EQ(4u, outer.Read(text, 4));
    EXPECT_STREQ("cdef", text);
    EXPECT_EQ(2u, outer.Seek(2, NSLFileObject::FromBegin));
    // The cut happens at the current position, so the seek to 2 just before decides the new length
    // of 2.
    EXPECT_EQ(NSL_RESULT_SUCCESS, outer.SetEndOfFile());
    EXPECT_EQ(2u, memory.GetLength());
}
