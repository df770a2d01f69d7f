// Display modes: fitting into the monitor, mode selection against the
// system's enumeration, mode changes and their restoration through a fake
// device (the shared session's screen is never switched), and the DirectDraw
// device look-up.
#include "base/nsl_win32.h"
#include "base/system/ndisplay_devices.h"
#include "base/system/ndisplay_mode.h"
#include "tests/support/base/display_mode_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using display_mode_record::Mode;

// A display whose modes, answers and DirectDraw devices the test sets.
class FakeDisplay : public NDisplayDevices
{
public:
    // One attempted change of the display mode, recorded whether or not the fake then refuses it.
    struct Change
    {
        // False when the mode pointer was null, which asks Windows to go back to the registry's
        // mode. The mode field is then all zero.
        bool bMode;
        DEVMODEA mode;
        uint32_t nFlags;
        std::string strDevice;  // "(none)" for ChangeDisplaySettingsA
    };
    struct Device
    {
        // False for a device that is reported with a null GUID, as DirectDraw does for the primary
        // display.
        bool bHasGuid;
        GUID guid;
        HMONITOR hMonitor;
    };

    int EnumSettings(const char *pszDevice, uint32_t nMode, _devicemodeA *pMode) override
    {
        // Queries for the current mode are recorded too, so the last entry names the display asked
        // most recently.
        m_Devices.push_back(pszDevice != nullptr ? pszDevice : "(default)");
        // This test must come before the index check. ENUM_CURRENT_SETTINGS is the largest 32-bit
        // value, so it would otherwise count as an index past the end and fail.
        if (nMode == ENUM_CURRENT_SETTINGS) {
            *pMode = m_Current;
            return TRUE;
        }
        // FALSE for an index past the end is how Windows ends its enumeration, and callers stop on
        // it.
        if (nMode >= m_Modes.size())
            return FALSE;
        *pMode = m_Modes[nMode];
        return TRUE;
    }
    long ChangeSettings(_devicemodeA *pMode, uint32_t nFlags) override
    {
        // The mode is copied, so the record stays valid after the caller's structure is gone.
        m_Changes.push_back({pMode != nullptr, pMode != nullptr ? *pMode : DEVMODEA{}, nFlags, "(none)"});
        return m_nAnswer;
    }
    // The function pointer is checked but not called, so the real screen stays as it is. The
    // device name goes into a std::string and must not be null.
    long ChangeSettingsEx(ChangeSettingsExFunction pfnChange, const char *pszDevice, _devicemodeA *pMode,
                          HWND__ *hWnd, uint32_t nFlags, void *pParam) override
    {
        EXPECT_NE(nullptr, pfnChange);
        EXPECT_EQ(nullptr, hWnd);
        EXPECT_EQ(nullptr, pParam);
        m_Changes.push_back({pMode != nullptr, pMode != nullptr ? *pMode : DEVMODEA{}, nFlags, pszDevice});
        return m_nAnswer;
    }
    int EnumerateDirectDraw(DeviceCallback pfnCallback, void *pContext, uint32_t nFlags) override
    {
        EXPECT_EQ(1u, nFlags);  // attached secondary devices too
        if (!m_bDirectDraw)
            return 1;
        for (Device &device : m_DirectDraw) {
            // A writable array, because the callback takes its names as plain char pointers.
            char szName[] = "display";
            // A callback that returns 0 ends the enumeration early, as with the real DirectDraw,
            // and the result is still 0.
            if (!pfnCallback(device.bHasGuid ? &device.guid : nullptr, szName, szName, pContext, device.hMonitor))
                break;
        }
        return 0;
    }

    DEVMODEA m_Current = Mode(1280, 1024, 32, 60);
    std::vector<DEVMODEA> m_Modes;
    std::vector<std::string> m_Devices;
    std::vector<Change> m_Changes;
    // The answer to each change until a test sets another; setting an error code plays a display
    // that refuses.
    long m_nAnswer = DISP_CHANGE_SUCCESSFUL;
    bool m_bDirectDraw = true;
    std::vector<Device> m_DirectDraw;
};

class DisplayModeTest : public testing::Test
{
protected:
    // Called by the tests that need the fake, not from SetUp, because the others compare against
    // the real system.
    void Install() { m_pPrevious = NDisplayDevices::SetCurrent(&m_Fake); }
    // Runs before the fixture and its m_Fake are destroyed, so the global pointer does not outlive
    // the fake. In a test that did not call Install, m_pPrevious is still null here.
    void TearDown() override { NDisplayDevices::SetCurrent(m_pPrevious); }

    FakeDisplay m_Fake;
    NDisplayDevices *m_pPrevious = nullptr;
};

// The modes the system itself enumerates for the default display.
std::vector<DEVMODEA> SystemModes()
{
    std::vector<DEVMODEA> modes;
    DEVMODEA mode = {};
    // Windows requires the structure's size to be filled in before the call.
    mode.dmSize = sizeof(mode);
    // The count is bounded so that a driver which never reports the end cannot hang the test.
    for (DWORD n = 0; n < 4096 && ::EnumDisplaySettingsA(nullptr, n, &mode); ++n)
        modes.push_back(mode);
    return modes;
}

} // namespace

TEST_F(DisplayModeTest, FitToMonitorMovesAndClampsIntoTheScreen)
{
    const int nScreenWidth = ::GetSystemMetrics(SM_CXSCREEN);
    const int nScreenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    // The expected positions below are the screen size less 800 and 600, so the screen has to be
    // larger than that window.
    ASSERT_GT(nScreenWidth, 800);
    ASSERT_GT(nScreenHeight, 600);
    NDisplayMode display;

    // On a 1280 by 1024 screen this window sticks out to the right and below. It is moved back
    // until its edges meet: 1280 less 800 is 480, and 1024 less 600 is 424.
    int x = 1700, y = 900, nWidth = 800, nHeight = 600;
    display.FitToMonitor(&x, &y, &nWidth, &nHeight, false);
    EXPECT_EQ(nScreenWidth - 800, x);
    EXPECT_EQ(nScreenHeight - 600, y);
    if (nScreenWidth == 1280 && nScreenHeight == 1024) {
        EXPECT_EQ(480, x);
        EXPECT_EQ(424, y);
    }
    EXPECT_EQ(800, nWidth);

    // With the last argument true the size may shrink: the width of 2000 is cut to the screen's,
    // while the height of 100 fits and is left alone.
    x = 0, y = 0, nWidth = 2000, nHeight = 100;
    display.FitToMonitor(&x, &y, &nWidth, &nHeight, true);
    EXPECT_EQ(0, x);
    EXPECT_EQ(nScreenWidth, nWidth);
    EXPECT_EQ(100, nHeight);

    // Without clamping the wide window keeps its width at the left edge.
    x = 0, y = -50, nWidth = 2000, nHeight = 100;
    display.FitToMonitor(&x, &y, &nWidth, &nHeight, false);
    EXPECT_EQ(0, x);
    EXPECT_EQ(0, y);
    EXPECT_EQ(2000, nWidth);

    // The monitor look-up names the display and its handle.
    NString device;
    HMONITOR hMonitor = nullptr;
    // A small rectangle near the origin, which lies on the primary monitor. The width found
    // through its handle can therefore be compared with the system metrics.
    const RECT rect = {10, 10, 20, 20};
    ASSERT_NE(nullptr, display.GetMonitorDevice(device, &rect, &hMonitor));
    EXPECT_FALSE(device.IsEmpty());
    MONITORINFO info = {};
    info.cbSize = sizeof(info);
    ASSERT_EQ(NSL_RESULT_SUCCESS, display.GetMonitorInfo(hMonitor, &info));
    EXPECT_EQ(nScreenWidth, info.rcMonitor.right - info.rcMonitor.left);
}

TEST_F(DisplayModeTest, SelectModeAgreesWithTheSystemsEnumeration)
{
    DEVMODEA current = {};
    current.dmSize = sizeof(current);
    ASSERT_TRUE(::EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &current));
    EXPECT_EQ(static_cast<int>(current.dmDisplayFrequency), NDisplayMode::GetRefreshRate(nullptr));
    const int nBits = NDisplayMode::GetDesktopBitsPerPixel();
    EXPECT_GT(nBits, 0);
    const std::vector<DEVMODEA> modes = SystemModes();

    struct Size
    {
        DWORD nWidth, nHeight;
    };
    // The current size, a common size that the display may or may not offer, and one that no
    // display has. The last forces the failure path on any machine.
    for (const Size &size : {Size{current.dmPelsWidth, current.dmPelsHeight}, Size{640, 480}, Size{12345, 67}}) {
        SCOPED_TRACE(size.nWidth);
        const DEVMODEA *pExpected = nullptr;
        for (const DEVMODEA &mode : modes) {
            // The expected choice is the first mode that matches in size, depth and rate. A
            // current rate of 0 drops the condition on the rate.
            if (mode.dmPelsWidth == size.nWidth && mode.dmPelsHeight == size.nHeight &&
                mode.dmBitsPerPel == static_cast<DWORD>(nBits) &&
                (current.dmDisplayFrequency == 0 || mode.dmDisplayFrequency == current.dmDisplayFrequency)) {
                pExpected = &mode;
                break;
            }
        }
        NDisplayMode display;
        // The two zeros ask for the desktop's depth and the current rate, the same values that the
        // search above uses.
        const NSLResult result = display.SelectMode(static_cast<int>(size.nWidth), static_cast<int>(size.nHeight), 0, 0,
                                                    nullptr);
        EXPECT_EQ(pExpected != nullptr ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED, result);
        EXPECT_EQ(pExpected != nullptr, display.HasSelectedMode());
        if (pExpected != nullptr) {
            const DEVMODEA &selected = *display.GetSelectedMode();
            EXPECT_EQ(pExpected->dmPelsWidth, selected.dmPelsWidth);
            EXPECT_EQ(pExpected->dmBitsPerPel, selected.dmBitsPerPel);
            EXPECT_EQ(pExpected->dmDisplayFrequency, selected.dmDisplayFrequency);
            EXPECT_EQ(156, selected.dmSize);
            // The flags for depth, width, height, display flags and frequency together: 0x40000,
            // 0x80000, 0x100000, 0x200000 and 0x400000 add up to 0x7C0000. The 156 above is the
            // size of DEVMODEA.
            EXPECT_EQ(0x7C0000u, selected.dmFields);
        }
    }
    // The system's own change test answers without changing anything.
    DEVMODEA test = current;
    test.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
    const LONG nAnswer = NDisplayDevices::Current()->ChangeSettings(&test, CDS_TEST);
    // The answer depends on the driver, so any documented code passes, from the lowest error up to
    // the one that asks for a restart.
    EXPECT_TRUE(nAnswer >= DISP_CHANGE_BADDUALVIEW && nAnswer <= DISP_CHANGE_RESTART) << nAnswer;
    // No change was made, so nothing is restored.
    NDisplayMode display;
    EXPECT_EQ(NSL_RESULT_SUCCESS, display.RestoreMode());
}

TEST_F(DisplayModeTest, FailedSelectionKeepsTheLastChosenMode)
{
    Install();
    // Depth 0 and rate 0 stand for the desktop's depth and the current rate
    // (60 on the fake display).
    const DWORD nBits = static_cast<DWORD>(NDisplayMode::GetDesktopBitsPerPixel());
    // Differs from the desktop's depth whatever that is, so the first mode in the list fails on
    // depth when 0 is asked for.
    const DWORD nOther = nBits == 16 ? 32 : 16;
    m_Fake.m_Modes = {Mode(640, 480, nOther, 60), Mode(640, 480, 32, 75), Mode(640, 480, nBits, 60),
                      Mode(800, 600, 32, 60)};
    NDisplayMode display;
    // Nothing selected yet: no change is tried.
    EXPECT_EQ(NSL_RESULT_FAILED, display.ChangeMode(nullptr));
    EXPECT_TRUE(m_Fake.m_Changes.empty());

    // The first mode has the wrong depth and the second the wrong rate of 75, so the third is
    // taken. The first mode of the right size would not do.
    ASSERT_EQ(NSL_RESULT_SUCCESS, display.SelectMode(640, 480, 0, 0, nullptr));
    EXPECT_EQ(60u, display.GetSelectedMode()->dmDisplayFrequency);
    EXPECT_EQ(nBits, display.GetSelectedMode()->dmBitsPerPel);
    ASSERT_EQ(NSL_RESULT_SUCCESS, display.SelectMode(640, 480, 32, 75, "\\\\.\\DISPLAY1"));
    EXPECT_EQ("\\\\.\\DISPLAY1", m_Fake.m_Devices.back());
    // This size is not in the list at all, and the next call asks for a size that exists at 60 but
    // not at 75.
    EXPECT_EQ(NSL_RESULT_FAILED, display.SelectMode(1024, 768, 32, 60, nullptr));
    EXPECT_EQ(NSL_RESULT_FAILED, display.SelectMode(800, 600, 32, 75, nullptr));
    // Still the mode chosen before the two failures. ChangeMode below hands this same mode to the
    // device.
    EXPECT_EQ(640u, display.GetSelectedMode()->dmPelsWidth);
    EXPECT_EQ(75u, display.GetSelectedMode()->dmDisplayFrequency);

    ASSERT_EQ(NSL_RESULT_SUCCESS, display.ChangeMode(nullptr));
    ASSERT_EQ(1u, m_Fake.m_Changes.size());
    EXPECT_EQ(640u, m_Fake.m_Changes[0].mode.dmPelsWidth);
    EXPECT_EQ(75u, m_Fake.m_Changes[0].mode.dmDisplayFrequency);
    EXPECT_EQ(static_cast<uint32_t>(CDS_FULLSCREEN), m_Fake.m_Changes[0].nFlags);
}

TEST_F(DisplayModeTest, ChangeAndRestoreGoThroughTheDevice)
{
    Install();
    m_Fake.m_Modes = {Mode(800, 600, 32, 60), Mode(800, 600, 16, 60), Mode(800, 600, 8, 60)};
    {
        NDisplayMode display;
        // Picks the second entry, so the depth of 16 seen later in the recorded change proves that
        // the selected mode was passed on.
        ASSERT_EQ(NSL_RESULT_SUCCESS, display.SelectMode(800, 600, 16, 60, nullptr));

        // A refusal leaves the object unchanged.
        m_Fake.m_nAnswer = DISP_CHANGE_BADMODE;
        EXPECT_EQ(NSL_RESULT_FAILED, display.ChangeMode(nullptr));
        EXPECT_FALSE(display.IsChanged());

        // A named device goes through ChangeDisplaySettingsExA.
        m_Fake.m_nAnswer = DISP_CHANGE_SUCCESSFUL;
        EXPECT_EQ(NSL_RESULT_SUCCESS, display.ChangeMode("\\\\.\\DISPLAY1"));
        EXPECT_TRUE(display.IsChanged());
        EXPECT_EQ("\\\\.\\DISPLAY1", m_Fake.m_Changes.back().strDevice);
        EXPECT_EQ(16u, m_Fake.m_Changes.back().mode.dmBitsPerPel);

        // A refused restoration keeps the flag; a later one clears it.
        m_Fake.m_nAnswer = DISP_CHANGE_FAILED;
        EXPECT_EQ(NSL_RESULT_FAILED, display.RestoreMode());
        EXPECT_TRUE(display.IsChanged());
        m_Fake.m_nAnswer = DISP_CHANGE_SUCCESSFUL;
        EXPECT_EQ(NSL_RESULT_SUCCESS, display.RestoreMode());
        EXPECT_FALSE(display.IsChanged());
        // Restoring passes a null mode pointer instead of the earlier mode's values.
        EXPECT_FALSE(m_Fake.m_Changes.back().bMode);
        EXPECT_EQ(static_cast<uint32_t>(CDS_FULLSCREEN), m_Fake.m_Changes.back().nFlags);

        // Changes the mode again so that the object goes out of scope with its flag set.
        EXPECT_EQ(NSL_RESULT_SUCCESS, display.ChangeMode(nullptr));
        EXPECT_EQ("(none)", m_Fake.m_Changes.back().strDevice);
        // Empties the record, so whatever is found after the scope was done by the destructor.
        m_Fake.m_Changes.clear();
    }
    // The destructor restores the registry's mode.
    ASSERT_EQ(1u, m_Fake.m_Changes.size());
    EXPECT_FALSE(m_Fake.m_Changes[0].bMode);
    EXPECT_EQ(static_cast<uint32_t>(CDS_FULLSCREEN), m_Fake.m_Changes[0].nFlags);

    // An object that changed nothing restores nothing.
    m_Fake.m_Changes.clear();
    { NDisplayMode unchanged; }
    EXPECT_TRUE(m_Fake.m_Changes.empty());
}

TEST_F(DisplayModeTest, EnumModesKeepsTheSizeDepthAndRateAsked)
{
    Install();
    m_Fake.m_Modes = {Mode(640, 480, 16, 60), Mode(640, 480, 32, 75), Mode(800, 600, 32, 60), Mode(640, 480, 32, 60)};
    struct Case
    {
        int nBits, nRate;
        // Three of the four modes are 640 by 480, with depth and rate 16/60, 32/75 and 32/60. That
        // gives 3 without a filter, 2 for depth 32, 2 for rate 60, 1 for both and 0 for depth 8.
        size_t nCount;
    };
    // A zero here means that any depth or rate will do, unlike in SelectMode, where it stands for
    // the desktop's value.
    for (const Case &c : {Case{0, 0, 3}, Case{32, 0, 2}, Case{0, 60, 2}, Case{32, 60, 1}, Case{8, 0, 0}}) {
        SCOPED_TRACE(c.nBits * 1000 + c.nRate);
        NObjArray<_devicemodeA> modes;
        modes.Add(new DEVMODEA(Mode(1, 1, 1, 1)));  // replaced
        // Finding nothing is still a success: the case with depth 8 must return an empty array,
        // without even the entry put in beforehand.
        ASSERT_EQ(NSL_RESULT_SUCCESS, NDisplayMode::EnumModes(modes, 640, 480, c.nBits, c.nRate, nullptr));
        ASSERT_EQ(c.nCount, modes.GetSize());
        for (uint32_t i = 0; i < modes.GetSize(); ++i) {
            EXPECT_EQ(640u, modes.GetAt(i)->dmPelsWidth);
            if (c.nBits != 0) {
                EXPECT_EQ(static_cast<DWORD>(c.nBits), modes.GetAt(i)->dmBitsPerPel);
            }
            if (c.nRate != 0) {
                EXPECT_EQ(static_cast<DWORD>(c.nRate), modes.GetAt(i)->dmDisplayFrequency);
            }
        }
    }
}

TEST_F(DisplayModeTest, FindDirectDrawDeviceCountsTheDevicesBeforeIt)
{
    Install();
    // Made-up handles are enough, because the fake passes them on without using them as monitors.
    const HMONITOR hFirst = reinterpret_cast<HMONITOR>(0x1001);
    const HMONITOR hSecond = reinterpret_cast<HMONITOR>(0x1002);
    GUID guidA = {}, guidB = {};
    guidA.Data1 = 0xA;
    guidB.Data1 = 0xB;
    // The first device shares its monitor with the second but has no GUID. The search for that
    // monitor must pass over it and arrive at the second.
    m_Fake.m_DirectDraw = {{false, {}, hFirst}, {true, guidA, hFirst}, {true, guidB, hSecond}};

    struct Case
    {
        HMONITOR hMonitor;
        unsigned long nFound;  // Data1 of the GUID, 0 for none
        // The number of devices with a GUID that come before the match. The third device thus has
        // index 1, and a search without a match gives 0.
        int nIndex;
    };
    for (const Case &c : {Case{hFirst, 0xA, 0}, Case{hSecond, 0xB, 1}, Case{reinterpret_cast<HMONITOR>(0x1003), 0, 0}}) {
        SCOPED_TRACE(c.nFound);
        GUID guid = {};
        // A value that no search yields, so an index left unset is noticed.
        int nIndex = -5;
        _GUID *pFound = NDisplayMode::FindDirectDrawDevice(&guid, c.hMonitor, &nIndex);
        // On success the caller's own pointer comes back with the GUID filled in. On failure the
        // result is null and the zeroed GUID stays as it was.
        EXPECT_EQ(c.nFound != 0, pFound == &guid);
        EXPECT_EQ(c.nFound, guid.Data1);
        EXPECT_EQ(c.nIndex, nIndex);
    }
    // Without DirectDraw nothing is found.
    m_Fake.m_bDirectDraw = false;
    GUID guid = {};
    // Also shows that the index pointer may be null when the caller does not need the index.
    EXPECT_EQ(nullptr, NDisplayMode::FindDirectDrawDevice(&guid, hSecond, nullptr));
}

TEST_F(DisplayModeTest, RealDirectDrawEnumeratorsAnswerIsAccepted)
{
    // The origin of the desktop lies on the primary monitor. The fake is not installed here, so
    // the system's own enumeration runs.
    const POINT origin = {0, 0};
    const HMONITOR hMonitor = ::MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    GUID guid = {};
    int nIndex = -5;
    _GUID *pFound = NDisplayMode::FindDirectDrawDevice(&guid, hMonitor, &nIndex);
    // The primary display usually has no GUID of its own, so either answer
    // is legal; the index is set either way.
    EXPECT_TRUE(pFound == nullptr || pFound == &guid);
    EXPECT_GE(nIndex, 0);
}
