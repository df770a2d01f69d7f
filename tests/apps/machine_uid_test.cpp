// The machine identity: new identities against digests computed outside the
// engine, the identity file, and the process-wide identity under threads.
#include "app_test_support.h"

#include "apps/kgl_machine_uid.h"
#include "apps/kgl_std_application.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using AppsTest::TempPath;
using KovaraGL::KGLStdApplication;

namespace {

// A KString without a buffer reads as an empty string here, because building a std::wstring from a
// null pointer is undefined. The copy also lets the checks use ==, size() and back().
std::wstring Str(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? s.GetBuffer() : L"";
}

// An application whose identity file is a test file (or none, for an empty
// path).
class UIDApplication : public KGLStdApplication
{
public:
    explicit UIDApplication(const std::wstring &path) : m_path(path) {}
    // Ignores the base directory argument, so whatever application name a test passes, reads and
    // writes go to m_path. Like the method it overrides, it fills the caller's string and returns
    // that same string.
    KSystem::KString &GetMachineUIDFilePath(KSystem::KString &strPath, const wchar_t *) override
    {
        strPath = m_path.c_str();
        return strPath;
    }
    // Left public and changeable because the thread test switches files between two calls of
    // PrepareMachineUID. Only the main thread touches it there.
    std::wstring m_path;
};

// The inputs of "player@HOST" at 2020-01-02 03:04:05.006 with counter
// 0x1234, and no hardware identity.
KovaraGL::KGLMachineInputs FixedInputs()
{
    KovaraGL::KGLMachineInputs inputs;
    // The m_bSet flags mark a group of inputs as supplied. Serial and adapter are marked supplied
    // while m_bHasSerial keeps its default, which is how a machine without a hardware identity is
    // described.
    inputs.m_bSetSerial = true;
    inputs.m_bSetAdapter = true;
    inputs.m_bSetNames = true;
    inputs.m_strUserName = L"player";
    inputs.m_strComputerName = L"HOST";
    inputs.m_bSetClock = true;
    inputs.m_timeLocal.m_nYear = 2020;
    inputs.m_timeLocal.m_nMonth = 1;
    inputs.m_timeLocal.m_nDay = 2;
    inputs.m_timeLocal.m_nHour = 3;
    inputs.m_timeLocal.m_nMinute = 4;
    inputs.m_timeLocal.m_nSecond = 5;
    inputs.m_timeLocal.m_nMillisecond = 6;
    // The counter is added to the clock in milliseconds since 0001-01-01: 63713531045006 for the
    // time above plus 4660 (0x1234) gives 63713531049666, which is 000039F27662B6C2, the stamp in
    // the expected digest below.
    inputs.m_nCounter = 0x1234;
    return inputs;
}

class InputsScope
{
public:
    // Keeps its own copy because SetMachineInputs is handed a pointer, and a caller may pass a
    // temporary such as FixedInputs(), which is gone after the statement.
    explicit InputsScope(const KovaraGL::KGLMachineInputs &inputs) : m_inputs(inputs)
    {
        m_pOld = KovaraGL::SetMachineInputs(&m_inputs);
    }
    // Puts back the pointer that was in force before, so scopes can nest as long as they end in
    // reverse order.
    ~InputsScope() { KovaraGL::SetMachineInputs(m_pOld); }

private:
    KovaraGL::KGLMachineInputs m_inputs;
    const KovaraGL::KGLMachineInputs *m_pOld;
};

// Leaves the process-wide identity empty again for the next case.
struct IdentityReset
{
    ~IdentityReset() { KGLStdApplication::SetLocalMachineUID(L""); }
};

} // namespace

// Digests computed with Python's hashlib.md5 over the UTF-8 bytes of
// "player@HOST" and of "000039F27662B6C2player@HOST" (the time stamp as 16
// hexadecimal digits, then who).
TEST(MachineUID, NewIdentitiesAreDigestsOfWhoAndTheTimeStamp)
{
    InputsScope inputs(FixedInputs());
    UIDApplication bare(L"");
    KSystem::KString strUID;
    // With an empty path there is no file to keep an identity in, so the expected digest is that
    // of the name and host alone, which does not change with the clock.
    EXPECT_EQ(Str(bare.CreateMachineUID(strUID, L"Nolvix4")), L"859CAA7BEE67B9D1A588756BBC0655FF");

    const std::wstring path = TempPath(L"created.uid");
    UIDApplication app(path);
    EXPECT_EQ(Str(app.CreateMachineUID(strUID, L"Nolvix4")), L"80F2D2A946859512AB2B62B73F0300AF");
    // Written to the file, and then read back from it.
    KSystem::KString strRead;
    ASSERT_EQ(app.ReadMachineUIDFile(strRead, L"Nolvix4"), 0);
    EXPECT_EQ(Str(strRead), L"80F2D2A946859512AB2B62B73F0300AF");
    // Without a hardware identity the identity file decides.
    EXPECT_EQ(Str(app.GetMachineUID(strUID)), L"80F2D2A946859512AB2B62B73F0300AF");
    AppsTest::RemoveFile(path);
}

TEST(MachineUID, IdentityFileLiesInTheAppDataFolder)
{
    KGLStdApplication app;
    KSystem::KString strAppData, strPath, strBase;
    ASSERT_EQ(KSystem::KFile::GetDefaultDirectory(strAppData, L"AppData"), 0);
    app.GetMachineUIDBaseDir(strBase);
    app.GetMachineUIDFilePath(strPath, Str(strBase).c_str());
    std::wstring folder = Str(strAppData);
    // The folder may come back with or without a closing backslash. One is dropped so that the
    // expected path has a single separator before Nolvix4.
    if (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();
    EXPECT_EQ(Str(strPath), folder + L"\\Nolvix4\\localmachine.uid");
    KSystem::KString strPassword;
    EXPECT_EQ(Str(app.GetMachineUIDPassword(strPassword)), KGLStdApplication::GetDefaultMachineUIDPassword());
}

TEST(MachineUID, IdentityFileTexts)
{
    const std::wstring path = TempPath(L"texts.uid");
    UIDApplication app(path);
    struct Case
    {
        // Text runs from the first character that is not a space to the next space: "   first
        // second" gives "first". Text with no such term must answer 1, and uid is then not
        // compared.
        const char *name;
        std::wstring text;
        int expected;
        std::wstring uid;
    } cases[] = {
        {"plain", L"ABC123", 0, L"ABC123"},
        {"leading spaces, then the first term", L"   first second", 0, L"first"},
        {"outside ASCII", L"識別子 next", 0, L"識別子"},
        {"blank", L"   ", 1, L""},
        {"empty", L"", 1, L""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(KGLStdApplication::WriteEncryptedText(path.c_str(), c.text.c_str(), L""), 0);
        KSystem::KString strUID;
        EXPECT_EQ(app.ReadMachineUIDFile(strUID, L"Nolvix4"), c.expected);
        if (c.expected == 0)
        {
            EXPECT_EQ(Str(strUID), c.uid);
        }
    }
    // Another password reads something else, never the identity.
    ASSERT_EQ(app.WriteMachineUIDFile(L"SECRET", L"Nolvix4"), 0);
    app.SetMachineUIDPassword(L"other");
    KSystem::KString strUID;
    // Decrypting with the wrong password may fail or may yield some other text, so both outcomes
    // pass. Only getting SECRET back is an error.
    EXPECT_TRUE(app.ReadMachineUIDFile(strUID, L"Nolvix4") != 0 || Str(strUID) != L"SECRET");
    // The default password returns before the size check, so that the refusal below comes from the
    // length and not from the password.
    app.SetMachineUIDPassword(KGLStdApplication::GetDefaultMachineUIDPassword());

    // A file above 64 KiB is not an identity file.
    ASSERT_EQ(KGLStdApplication::WriteEncryptedText(path.c_str(), std::wstring(70 * 1024, L'A').c_str(), L""), 0);
    EXPECT_EQ(app.ReadMachineUIDFile(strUID, L"Nolvix4"), 1);
    AppsTest::RemoveFile(path);
}

TEST(MachineUID, LongIdentitiesAreCutAndTheStandardApplicationWritesNone)
{
    // Declared first and therefore destroyed last, after the application and the inputs scope are
    // gone.
    IdentityReset reset;
    const std::wstring path = TempPath(L"long.uid");
    UIDApplication app(path);
    const std::wstring longUID(300, L'Q');
    ASSERT_EQ(app.WriteMachineUIDFile(longUID.c_str(), L"Nolvix4"), 0);
    app.PrepareMachineUID();
    EXPECT_EQ(Str(KGLStdApplication::GetLocalMachineUID()), std::wstring(256, L'Q'));
    // The setter has to cut to 256 characters by itself too, since callers can reach it without
    // PrepareMachineUID.
    KGLStdApplication::SetLocalMachineUID(longUID.c_str());
    EXPECT_EQ(Str(KGLStdApplication::GetLocalMachineUID()).size(), 256u);
    // The file has to be gone before the second half, where its absence proves that
    // PrepareMachineUID wrote none.
    AppsTest::RemoveFile(path);

    // A hardware identity is used as it is and not written.
    KovaraGL::KGLMachineInputs inputs = FixedInputs();
    inputs.m_bHasSerial = true;
    // The serial appears as its hexadecimal digits, so 0x1234ABCD becomes the identity "1234ABCD".
    inputs.m_nVolumeSerial = 0x1234ABCD;
    InputsScope scope(inputs);
    EXPECT_FALSE(app.ShouldSaveMachineUID());
    app.PrepareMachineUID();
    EXPECT_EQ(Str(KGLStdApplication::GetLocalMachineUID()), L"1234ABCD");
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(MachineUID, ShellHookAnswersTheIdentityWhileTheApplicationLives)
{
    IdentityReset reset;
    // Taken before the application exists, to check that its destructor brings back exactly the
    // hook that was there, null included.
    const KSystem::KApplicationShellHook *pBefore = KSystem::GetApplicationShellHook();
    {
        UIDApplication app(L"");
        KGLStdApplication::SetLocalMachineUID(L"HOOKED");
        KSystem::KString strUID;
        ASSERT_TRUE(KSystem::GetShellMachineUID(strUID));
        EXPECT_EQ(Str(strUID), L"HOOKED");
    }
    EXPECT_EQ(KSystem::GetApplicationShellHook(), pBefore);
}

// Readers on other threads while the main thread replaces the identity see
// the whole of one identity, never parts of two.
TEST(MachineUID, ThreadsSeeOneWholeIdentity)
{
    IdentityReset reset;
    const std::wstring paths[2] = {TempPath(L"threads_a.uid"), TempPath(L"threads_b.uid")};
    // Each identity is one letter repeated 256 times, the longest length that is not cut, so a
    // mixture of the two or a shortened copy equals neither string.
    const std::wstring uids[2] = {std::wstring(256, L'A'), std::wstring(256, L'B')};
    UIDApplication app(paths[0]);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(KGLStdApplication::WriteEncryptedText(paths[i].c_str(), uids[i].c_str(), L""), 0);
    // Set before any reader runs; an empty identity would match neither string and count as bad.
    KGLStdApplication::SetLocalMachineUID(uids[0].c_str());
    std::atomic<bool> go(false), done(false);
    std::atomic<int> nBad(0), nReads(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&]() {
            // Holds all sixteen readers until every thread exists, so that they read during the
            // replacements and not one after another.
            while (!go.load())
                std::this_thread::yield();
            while (!done.load())
            {
                const std::wstring uid = Str(KGLStdApplication::GetLocalMachineUID());
                if (uid != uids[0] && uid != uids[1])
                    ++nBad;
                ++nReads;
            }
        });
    go = true;
    for (int n = 0; n < 200; ++n)
    {
        // Even rounds take the first file and odd rounds the second, so each of the 200 calls
        // switches to the other path.
        app.m_path = paths[n & 1];
        app.PrepareMachineUID();
    }
    done = true;
    for (std::thread &t : threads)
        t.join();
    // Without at least one read, a count of zero bad reads would prove nothing.
    EXPECT_GT(nReads.load(), 0);
    EXPECT_EQ(nBad.load(), 0);
    for (const std::wstring &path : paths)
        AppsTest::RemoveFile(path);
}
