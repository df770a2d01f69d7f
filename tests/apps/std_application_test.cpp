// The standard application without its environment document: the profile
// with its recovery and accessors, the machine identity and the system
// descriptions.
#include "app_test_support.h"
#include "tests/support/test_isolation.h"

#include "apps/kgl_machine_uid.h"
#include "base/nsl_win32.h"

#include <iphlpapi.h>
#include "apps/kgl_std_application.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using AppsTest::Bytes;
using AppsTest::ReadBytes;
using AppsTest::RemoveFile;
using AppsTest::TempPath;
using AppsTest::WriteBytes;
using KovaraGL::KGLStdApplication;

namespace {

// An application whose profile lies at a test path with a fixed key.
class TestApplication : public KGLStdApplication
{
public:
    // An empty path stands for an application without a profile, as a test below uses it.
    explicit TestApplication(const std::wstring &path) : m_path(path) {}
    KSystem::KString &GetProfilePath(KSystem::KString &strPath) override
    {
        strPath = m_path.c_str();
        return strPath;
    }
    // This must be the key that WriteProfile and Marker use, or the application and the test could
    // not read each other's files.
    KSystem::KString &GetProfileKey(KSystem::KString &strKey) override
    {
        strKey = L"key";
        return strKey;
    }
    std::wstring m_path;
};

// A KString may have no buffer, and a std::wstring must not be built from a null pointer, so that
// case becomes the empty string.
std::wstring Str(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? s.GetBuffer() : L"";
}

// A good profile file with one marker value.
void WriteProfile(const std::wstring &path, const wchar_t *pwszMarker)
{
    KovaraGL::KGLAppProfile profile;
    profile.CreateProfile(path.c_str());
    profile.GetNode(L"m")->SetAttribute(L"v", pwszMarker);
    // A failing ASSERT leaves only this helper; the calling test goes on without a usable file.
    ASSERT_EQ(profile.SaveProfile(path.c_str(), L"key"), 0);
}

// Two answers are kept apart: "(unreadable)" for a file that does not load with the key, and
// "(none)" for a good profile that holds no marker, such as a newly made one.
std::wstring Marker(const std::wstring &path)
{
    KovaraGL::KGLAppProfile profile;
    if (profile.LoadProfile(path.c_str(), L"key") != 0)
        return L"(unreadable)";
    return Str(profile.GetNode(L"m")->GetAttrString(L"v", L"(none)"));
}

// Paths "refuse://name" reach the private temporary folder through an
// opener that refuses to move or remove files.
class RefusingOpener : public KSystem::KOffsetFileOpener
{
public:
    RefusingOpener()
        : KSystem::KOffsetFileOpener(nolvix_test::PrivateTempFolder().c_str(), L'\\', new KSystem::KStandardFileOpener,
                                     true)
    {}
    // The nonzero result reports failure and the disk is not touched. A broken profile therefore
    // stays where it is, as it does when another handle locks it.
    int RenameFile(const wchar_t *, const wchar_t *) override { return 1; }
    int RemoveFile(const wchar_t *) override { return 1; }
};

const wchar_t kRefusing[] = L"refuse://";

// The static local registers the scheme once per process, even when tests are repeated, and keeps
// the outcome for later calls. The opener is handed over and not deleted here.
void RegisterRefusingScheme()
{
    static const bool s_bDone = KSystem::g_defURLOpener.AddScheme(kRefusing, new RefusingOpener, 0) == 0;
    ASSERT_TRUE(s_bDone);
}

// Also true for a folder. A path whose attributes cannot be read for any reason counts as absent.
bool Exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Replaces the platform and version in the global record for one scope and puts the whole record
// back at its end. Objects that overlap must end in reverse order, as locals do, or an older value
// would be restored last.
class PlatformRecord
{
public:
    // The copy is taken in the initializer list, before the body changes the global.
    PlatformRecord(uint32_t nPlatform, uint32_t nVersion) : m_saved(KSystem::g_infoPlatform)
    {
        KSystem::g_infoPlatform.m_dwPlatform = nPlatform;
        KSystem::g_infoPlatform.m_dwVersion = nVersion;
    }
    ~PlatformRecord() { KSystem::g_infoPlatform = m_saved; }

private:
    KSystem::PLATFORM_INFORMATION m_saved;
};

// Puts given machine inputs in force for one scope, then restores the earlier ones.
class Inputs
{
public:
    explicit Inputs(const KovaraGL::KGLMachineInputs &inputs) : m_inputs(inputs)
    {
        // The system keeps the address of the member copy, so this object must stay in place while
        // it is in force. Changing the caller's structure afterwards has no effect.
        m_pOld = KovaraGL::SetMachineInputs(&m_inputs);
    }
    ~Inputs() { KovaraGL::SetMachineInputs(m_pOld); }

private:
    KovaraGL::KGLMachineInputs m_inputs;
    const KovaraGL::KGLMachineInputs *m_pOld;
};

} // namespace

// Each row lays out the files, starts and ends an application on them, and then checks what was
// loaded and what lies on the disk.
TEST(StdApplication, ProfileRecoveryTable)
{
    // Too short and shapeless to load as a profile, and easy to recognise afterwards if nobody has
    // written over it.
    const Bytes broken = {1, 2, 3};
    struct Case
    {
        const char *name;
        // The first six flags say which files exist before the start and which of them are broken.
        // bLock keeps the main file open so it cannot be moved, and bRefuse reaches it through the
        // refusing scheme.
        bool bMain, bMainBroken, bMirror, bMirrorBroken, bBak, bBk2, bLock, bRefuse;
        std::wstring loaded;    // marker seen after the start
        std::wstring mainAfter; // marker of the main file after Exit
        std::wstring bakAfter;  // marker of ".bak" after Exit ("" none)
        // Marker of ".bk2" after Exit. A broken main file moves to ".bak". A lone older ".bak"
        // moves on to ".bk2", but when both backups exist ".bk2" keeps its "bk2" and the older
        // ".bak" is the one lost.
        std::wstring bk2After;
    } cases[] = {
        {"good profile", true, false, false, false, false, false, false, false, L"main", L"main", L"", L""},
        {"broken profile, good mirror", true, true, true, false, false, false, false, false, L"mirror", L"mirror", L"",
         L""},
        {"broken profile and mirror, old backups", true, true, true, true, true, true, false, false, L"(none)",
         L"(none)", L"(unreadable)", L"bk2"},
        {"broken profile and mirror, one backup", true, true, true, true, true, false, false, false, L"(none)",
         L"(none)", L"(unreadable)", L"bak"},
        {"no file at the path", false, false, false, false, false, false, false, false, L"(none)", L"(none)", L"", L""},
        {"locked broken profile", true, true, false, false, false, false, true, false, L"(none)", L"(unreadable)", L"",
         L""},
        {"broken profile the opener will not move", true, true, false, false, false, false, false, true, L"(none)",
         L"(unreadable)", L"", L""},
    };
    RegisterRefusingScheme();
    int nCase = 0;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"recovery" + std::to_wstring(nCase++) + L".profile";
        const std::wstring path = TempPath(name);
        const std::wstring appPath = c.bRefuse ? kRefusing + name : path;
        if (c.bMain)
        {
            if (c.bMainBroken)
                WriteBytes(path, broken);
            else
                WriteProfile(path, L"main");
        }
        if (c.bMirror)
        {
            if (c.bMirrorBroken)
                WriteBytes(path + L".mir", broken);
            else
                WriteProfile(path + L".mir", L"mirror");
        }
        if (c.bBak)
            WriteProfile(path + L".bak", L"bak");
        if (c.bBk2)
            WriteProfile(path + L".bk2", L"bk2");
        // CreateFileW reports failure with this value and not with null, so it also stands for a
        // row without a lock.
        HANDLE hLock = INVALID_HANDLE_VALUE;
        // Held without delete sharing: the file cannot be moved, but it can
        // be opened for reading and writing.
        if (c.bLock)
            hLock = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
        {
            TestApplication app(appPath);
            // The start succeeds in each row. Where neither the profile nor its mirror can be
            // used, the application goes on with an empty profile and the marker reads "(none)".
            EXPECT_EQ(app.LoadProfileWithRecovery(), 0);
            EXPECT_EQ(Str(app.GetProfileString(L"m", L"v", L"(none)")), c.loaded);
            // The path stays that of the main file even when the contents came from the mirror, so
            // Exit saves back to the main file.
            EXPECT_EQ(Str(app.GetProfile().GetPath()), appPath);
            app.Exit(0);
        }
        if (hLock != INVALID_HANDLE_VALUE)
            CloseHandle(hLock);
        // A broken file that could not be moved away must keep its three bytes; saving over it
        // would destroy the only copy.
        if (c.bLock || c.bRefuse)
            EXPECT_EQ(ReadBytes(path), broken);
        else
            EXPECT_EQ(Marker(path), c.mainAfter);
        // Exit writes the mirror too, even where the main file is left alone. In the locked row
        // the main file stays unreadable while the mirror holds the new, empty profile and reads
        // "(none)".
        EXPECT_EQ(Marker(path + L".mir"), c.mainAfter == L"(unreadable)" ? L"(none)" : c.mainAfter);
        // An absent backup gives the empty string, so it is not mistaken for an unreadable one.
        EXPECT_EQ(Exists(path + L".bak") ? Marker(path + L".bak") : L"", c.bakAfter);
        EXPECT_EQ(Exists(path + L".bk2") ? Marker(path + L".bk2") : L"", c.bk2After);
        for (const wchar_t *pwszSuffix : {L"", L".mir", L".bak", L".bk2"})
            RemoveFile(path + pwszSuffix);
    }
}

// Without a path there is no profile: setters report success but keep nothing, and getters return
// the caller's default. With a path, a negative exit code leaves both the file and its mirror
// unwritten.
TEST(StdApplication, EmptyPathAndNegativeExitSaveNothing)
{
    {
        TestApplication app(L"");
        EXPECT_EQ(app.LoadProfileWithRecovery(), 0);
        EXPECT_EQ(app.GetProfileNode(L"a"), nullptr);
        EXPECT_EQ(app.SetProfileString(L"a", L"b", L"c"), 0);
        EXPECT_EQ(app.GetProfileInteger(L"a", L"b", 7), 7);
        EXPECT_EQ(app.GetProfileHexInteger(L"a", L"b", 8), 8);
        EXPECT_EQ(app.GetProfileReal(L"a", L"b", 0.5), 0.5);
        // The default "d" comes back and not the "c" set above, which shows that the value was
        // dropped.
        EXPECT_EQ(Str(app.GetProfileString(L"a", L"b", L"d")), L"d");
        app.Exit(0);
    }
    const std::wstring path = TempPath(L"negative.profile");
    {
        TestApplication app(path);
        app.LoadProfileWithRecovery();
        app.SetProfileString(L"a", L"b", L"c");
        app.Exit(-1);
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + L".mir"));
}

TEST(StdApplication, TypedValuesRoundTrip)
{
    const std::wstring path = TempPath(L"typed.profile");
    // The ends of the 64-bit range, where a parser that negates or accumulates carelessly would
    // overflow.
    const int64_t integers[] = {0, -1, INT64_MAX, INT64_MIN};
    // 0.1 has no exact binary form and -1e300 needs an exponent. The comparison below is exact, so
    // the stored text must carry enough digits to give back the same double.
    const double reals[] = {0.1, -1e300};
    {
        TestApplication app(path);
        app.LoadProfileWithRecovery();
        for (size_t i = 0; i < 4; ++i)
        {
            app.SetProfileInteger(L"ints", (L"d" + std::to_wstring(i)).c_str(), integers[i]);
            // The same number is stored twice, as decimal under "d0" to "d3" and as hexadecimal
            // under "h0" to "h3".
            app.SetProfileHexInteger(L"ints", (L"h" + std::to_wstring(i)).c_str(), integers[i]);
        }
        // All 64 bits set is -1 as a signed value; reading it back must not stop at the largest
        // positive number.
        app.SetProfileHexInteger(L"ints", L"all", static_cast<int64_t>(0xFFFFFFFFFFFFFFFFull));
        for (size_t i = 0; i < 2; ++i)
            app.SetProfileReal(L"reals", (L"r" + std::to_wstring(i)).c_str(), reals[i]);
        // Reading a missing path leaves its elements behind.
        EXPECT_EQ(Str(app.GetProfileString(L"new\\deep", L"x", L"def")), L"def");
        app.Exit(0);
    }
    // A second application on the same path reads the values from the disk, not from the memory of
    // the first.
    TestApplication app(path);
    app.LoadProfileWithRecovery();
    for (size_t i = 0; i < 4; ++i)
    {
        // The default 5 is none of the stored values, so a value that fails to read shows up as a
        // mismatch.
        EXPECT_EQ(app.GetProfileInteger(L"ints", (L"d" + std::to_wstring(i)).c_str(), 5), integers[i]);
        EXPECT_EQ(app.GetProfileHexInteger(L"ints", (L"h" + std::to_wstring(i)).c_str(), 5), integers[i]);
    }
    EXPECT_EQ(static_cast<uint64_t>(app.GetProfileHexInteger(L"ints", L"all", 5)), 0xFFFFFFFFFFFFFFFFull);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(app.GetProfileReal(L"reals", (L"r" + std::to_wstring(i)).c_str(), 5), reals[i]);
    // A null path gives the root node. The backslash in "new\\deep" separates levels, so "new" is
    // found directly below the root.
    EXPECT_NE(app.GetProfile().GetNode(nullptr)->GetChild(L"new"), nullptr);
    app.Exit(-1);
}

TEST(StdApplication, OSNamesTable)
{
    struct Row
    {
        // For the Windows rows the upper 16 bits are the major version and the lower 16 the minor:
        // 0x30000A gives 48.10, since 0x30 is 48 and 0x0A is 10. For the Android rows the number
        // is the API level, so 25 gives 7.1.
        uint32_t nPlatform, nVersion;
        const wchar_t *pwszName;
    } rows[] = {
        {0x1000001, 0x40000, L"Windows95"},
        {0x1000001, 0x40001, L"Windows98"},
        {0x1000001, 0x40009, L"WindowsME"},
        {0x1000001, 0x30000A, L"Windows 48.10"},
        {0x1000002, 0x40000, L"WindowsNT4"},
        {0x1000002, 0x50000, L"Windows2000"},
        {0x1000002, 0x50001, L"WindowsXP"},
        {0x1000002, 0x50002, L"Windows Server 2003"},
        {0x1000002, 0x60000, L"Windows Vista"},
        {0x1000002, 0x60001, L"Windows7"},
        {0x1000002, 0x60002, L"Windows8"},
        {0x1000002, 0x60003, L"Windows8.1"},
        {0x1000002, 0xA0000, L"Windows10"},
        {0x1000002, 0x60004, L"WindowNT 6.4"},
        {0x1000003, 0x60000, L"Windows Server 2008"},
        {0x1000003, 0x60001, L"Windows Server 2008 R2"},
        {0x1000003, 0x60002, L"Windows Server 2012"},
        {0x1000003, 0x60003, L"Windows Server 2012 R2"},
        {0x1000003, 0xA0000, L"Windows Server 2016"},
        {0x1000003, 0x60004, L"Window Server 6.4"},
        {0x2000010, 1, L"Android 1.0"},
        {0x2000010, 25, L"Android 7.1"},
        {0x2000010, 26, L"Android API level 26"},
        {0x2000010, 0, L"Android API level 0"},
        {0x3000000, 0x60001, L"unknown"},
    };
    for (const Row &row : rows)
    {
        PlatformRecord record(row.nPlatform, row.nVersion);
        EXPECT_EQ(Str(KGLStdApplication::GetOSName()), row.pwszName);
    }
    KSystem::PLATFORM_INFORMATION real;
    KSystem::GetPlatformInformation(&real);
    // This record stays in force to the end of the test, so the descriptions below carry the same
    // system name.
    PlatformRecord record(real.m_dwPlatform, real.m_dwVersion);
    EXPECT_EQ(Str(KGLStdApplication::GetOSName()), L"Windows7");

    KovaraGL::KGLMachineInputs named;
    named.m_bSetNames = true;
    named.m_strComputerName = L"HOST";
    {
        Inputs inputs(named);
        EXPECT_EQ(Str(KGLStdApplication::GetSystemDescription()), L"HOST (Windows7)");
    }
    // With m_bSetNames still true, the empty name is taken as given and not looked up on the
    // machine, so the brackets disappear. A new Inputs is needed because each one works on its own
    // copy.
    named.m_strComputerName.clear();
    Inputs inputs(named);
    EXPECT_EQ(Str(KGLStdApplication::GetSystemDescription()), L"Windows7");
}

// The identity is first compared with values read from the system here, then with fixed inputs
// that also cover a missing part. The first half needs a volume C: and at least one network
// adapter.
TEST(StdApplication, HardwareIdentityThroughTheSystemAndTheSeam)
{
    const std::wstring uid = Str(KGLStdApplication::ComputeHardwareUID());
    // Eight digits of the volume serial, the "@" and twelve digits of a six-byte adapter address
    // make 21.
    ASSERT_EQ(uid.size(), 21u) << std::string(uid.begin(), uid.end());
    EXPECT_EQ(uid[8], L'@');
    DWORD dwSerial = 0;
    ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, &dwSerial, nullptr, nullptr, nullptr, 0));
    wchar_t serial[9];
    // Padded with zeros to eight digits, so a small serial keeps the "@" at index 8. The ninth
    // element holds the terminator.
    swprintf(serial, 9, L"%08X", static_cast<unsigned>(dwSerial));
    EXPECT_EQ(uid.substr(0, 8), serial);
    ULONG nSize = 0;
    // The call without a buffer is meant to fail: it only reports the size that the second call
    // needs.
    ASSERT_EQ(GetAdaptersInfo(nullptr, &nSize), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    std::vector<uint8_t> buffer(nSize);
    IP_ADAPTER_INFO *pInfo = reinterpret_cast<IP_ADAPTER_INFO *>(buffer.data());
    ASSERT_EQ(GetAdaptersInfo(pInfo, &nSize), static_cast<DWORD>(ERROR_SUCCESS));
    std::wstring address;
    // Only the first adapter of the list is used, two digits for each byte of its address.
    for (UINT i = 0; i < pInfo->AddressLength; ++i)
    {
        wchar_t digits[3];
        swprintf(digits, 3, L"%02X", pInfo->Address[i]);
        address += digits;
    }
    EXPECT_EQ(uid.substr(9), address);

    KovaraGL::KGLMachineInputs seam;
    // The m_bSet flags say that a value is taken from here and not from the machine; the m_bHas
    // flags say whether the machine is to have one at all.
    seam.m_bSetSerial = true;
    seam.m_bHasSerial = true;
    seam.m_nVolumeSerial = 0x00AB12CDu;
    seam.m_bSetAdapter = true;
    seam.m_bHasAdapter = true;
    seam.m_bytAdapterAddress = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
    {
        Inputs inputs(seam);
        EXPECT_EQ(Str(KGLStdApplication::ComputeHardwareUID()), L"00AB12CD@001A2B3C4DFE");
    }
    // With m_bSetAdapter still true this means a machine without an adapter, not a return to the
    // real one. The "@" goes too, since it only stands between two parts.
    seam.m_bHasAdapter = false;
    {
        Inputs inputs(seam);
        EXPECT_EQ(Str(KGLStdApplication::ComputeHardwareUID()), L"00AB12CD");
    }
    seam.m_bHasAdapter = true;
    seam.m_bHasSerial = false;
    {
        Inputs inputs(seam);
        EXPECT_EQ(Str(KGLStdApplication::ComputeHardwareUID()), L"001A2B3C4DFE");
    }
}
