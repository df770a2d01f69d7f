// Library start-up and shut-down, and thread registration.  Each test runs
// with a global heap of its own, so the heap that the rest of the test
// program allocates from survives the shut-downs here.
#include "base/nsl_debug_output.h"
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/qvx_library.h"
#include "base/qvx_library_state.h"
#include "base/nsl_win32.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

class Library : public testing::Test
{
protected:
    void SetUp() override
    {
        m_savedHeap = nslHeapReplaceGlobalHeap(nullptr);
        m_savedFlags = nglGetProcessorType();
        ASSERT_EQ(0, QVXLibraryState::ReferenceCount());
    }

    void TearDown() override
    {
        while (QVXLibraryState::ReferenceCount() > 0)
            qvxCloseLibrary();
        nslFreeGlobalHeap();
        nslHeapReplaceGlobalHeap(m_savedHeap);
        nglSetProcessorType(m_savedFlags);
    }

    NSLHEAP m_savedHeap = nullptr;
    uint32_t m_savedFlags = 0;
};

void Capture(const char *text, void *context)
{
    static_cast<std::string *>(context)->append(text);
}

} // namespace

TEST_F(Library, VersionNumber)
{
    EXPECT_EQ(200864u, qvxGetLibraryVersion());
}

TEST_F(Library, StartUpAndShutDownAreCounted)
{
    qvxInitializeLibrary();
    const uint32_t slot = QVXLibraryState::TaskSlot();
    ASSERT_NE(0xFFFFFFFFu, slot);
    void *imageHeap = QVXLibraryState::ImageHeap();
    ASSERT_NE(nullptr, imageHeap);
    EXPECT_EQ(imageHeap, qvxGetImageGlobalHeap());
    EXPECT_EQ(1, QVXLibraryState::TaskRegistrations()); // start-up registers its thread
    EXPECT_NE(0u, qvxGetEnabledProcessorType());

    qvxInitializeLibrary();
    qvxCloseLibrary();
    EXPECT_EQ(1, QVXLibraryState::ReferenceCount());
    EXPECT_EQ(slot, QVXLibraryState::TaskSlot());
    EXPECT_EQ(imageHeap, QVXLibraryState::ImageHeap());
    NSLHEAP globalHeap = nslHeapReplaceGlobalHeap(nullptr);
    EXPECT_NE(nullptr, globalHeap); // the inner close keeps the global heap
    nslHeapReplaceGlobalHeap(globalHeap);

    qvxCloseLibrary();
    EXPECT_EQ(0, QVXLibraryState::ReferenceCount());
    EXPECT_EQ(0xFFFFFFFFu, QVXLibraryState::TaskSlot());
    EXPECT_EQ(nullptr, QVXLibraryState::ImageHeap());
    EXPECT_EQ(nullptr, nslHeapReplaceGlobalHeap(nullptr)); // the global heap is gone

    // A close without a start-up is ignored, so the next start-up still works.
    qvxCloseLibrary();
    EXPECT_EQ(0, QVXLibraryState::ReferenceCount());
    qvxInitializeLibrary();
    EXPECT_EQ(1, QVXLibraryState::ReferenceCount());
    EXPECT_NE(nullptr, QVXLibraryState::ImageHeap());
}

TEST_F(Library, ThreadRegistrationIsCountedPerThread)
{
    // Before start-up there is no slot, so registration does nothing.
    qvxInitializeTask();
    EXPECT_FALSE(QVXLibraryState::HasTaskRecord());

    qvxInitializeLibrary();
    std::thread worker([] {
        qvxCloseTask(); // never registered: nothing happens
        EXPECT_FALSE(QVXLibraryState::HasTaskRecord());
        qvxInitializeTask();
        qvxInitializeTask();
        EXPECT_EQ(2, QVXLibraryState::TaskRegistrations());
        qvxCloseTask();
        EXPECT_TRUE(QVXLibraryState::HasTaskRecord());
        EXPECT_EQ(1, QVXLibraryState::TaskRegistrations());
        qvxCloseTask();
        EXPECT_FALSE(QVXLibraryState::HasTaskRecord());
    });
    worker.join();
    // The starting thread's own registration is untouched.
    EXPECT_EQ(1, QVXLibraryState::TaskRegistrations());
}

TEST_F(Library, ProcessorTypeCanBeNarrowedAndWidened)
{
    qvxEnableProcessorType(0x02);
    EXPECT_EQ(0x02u, qvxGetEnabledProcessorType());
    qvxEnableProcessorType(0x3A);
    qvxDisableProcessorType(0x08);
    EXPECT_EQ(0x32u, qvxGetEnabledProcessorType());
    qvxEnableProcessorType(0);
    EXPECT_EQ(m_savedFlags, qvxGetEnabledProcessorType());
}

TEST_F(Library, LastCloseReportsBlocksLeftOnTheGlobalHeap)
{
    qvxInitializeLibrary();
    unsigned char *block = static_cast<unsigned char *>(nslHeapAllocate(nullptr, 16, 0));
    ASSERT_NE(nullptr, block);
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<unsigned char>(0x41 + i);

    std::string output;
    nslSetDebugOutputHook(&Capture, &output);
    qvxCloseLibrary();
    nslSetDebugOutputHook(nullptr, nullptr);

    char line[128];
    std::snprintf(line, sizeof line,
                  "block %08XH (16 bytes) : 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(block)));
    EXPECT_EQ(std::string("NSL の解放されていないメモリブロックがあります\n") + line, output);
}

// A fault while the last close gives the heaps back is caught there and
// reported once on the debugger output; the close itself completes.
TEST_F(Library, LastCloseReportsAFaultWhileReleasingTheHeaps)
{
    qvxInitializeLibrary();
    // The image heap's memory made unreadable: reporting it faults.
    void *pImageHeap = QVXLibraryState::ImageHeap();
    ASSERT_NE(nullptr, pImageHeap);
    DWORD dwOld = 0;
    ASSERT_TRUE(::VirtualProtect(pImageHeap, 4096, PAGE_NOACCESS, &dwOld));

    std::string output;
    nslSetDebugOutputHook(&Capture, &output);
    qvxCloseLibrary();
    nslSetDebugOutputHook(nullptr, nullptr);

    ASSERT_TRUE(::VirtualProtect(pImageHeap, 4096, dwOld, &dwOld));
    EXPECT_EQ("qvxCloseLibrary 内で例外エラーが発生しました。\n", output);
    EXPECT_EQ(0, QVXLibraryState::ReferenceCount());
    EXPECT_EQ(nullptr, QVXLibraryState::ImageHeap());
    // The fault skipped the image heap's release: it is given back here.
    nslHeapDestroy(static_cast<NSLHEAP>(pImageHeap));
}
