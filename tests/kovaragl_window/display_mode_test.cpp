// Display modes and monitors: the mode search and the mode changes through
// a fake display (the shared screen is never switched), the same calls
// against the runner's display, and the monitor look-ups of its one
// monitor.
#include "base/nsl_win32.h"
#include "base/system/ndisplay_devices.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovaragl/window/kgl_display_mode.h"

#include <gtest/gtest.h>

#include <vector>

using KovaraGL::KGLDisplayMode;
using KovaraGL::KGLImageRect;

namespace {

DEVMODEA Mode(DWORD nWidth, DWORD nHeight, DWORD nBits, DWORD nFrequency)
{
    DEVMODEA mode = {};
    mode.dmSize = sizeof(mode);
    mode.dmPelsWidth = nWidth;
    mode.dmPelsHeight = nHeight;
    mode.dmBitsPerPel = nBits;
    mode.dmDisplayFrequency = nFrequency;
    return mode;
}

// A display with the test's modes that counts the changes asked of it.
class FakeDisplay : public NDisplayDevices
{
public:
    int EnumSettings(const char *, uint32_t nMode, _devicemodeA *pMode) override
    {
        if (nMode == ENUM_CURRENT_SETTINGS)
        {
            *pMode = Mode(1024, 768, 32, 60);
            return TRUE;
        }
        if (nMode >= m_Modes.size())
            return FALSE;
        *pMode = m_Modes[nMode];
        return TRUE;
    }
    long ChangeSettings(_devicemodeA *pMode, uint32_t nFlags) override
    {
        EXPECT_EQ(static_cast<uint32_t>(CDS_FULLSCREEN), nFlags);
        m_Changes.push_back(pMode != nullptr);
        return m_nAnswer;
    }

    std::vector<DEVMODEA> m_Modes;
    std::vector<bool> m_Changes; // true: a mode, false: the restore
    long m_nAnswer = DISP_CHANGE_SUCCESSFUL;
};

class DisplayModeSeam : public testing::Test
{
protected:
    void SetUp() override { m_pPrevious = NDisplayDevices::SetCurrent(&m_Fake); }
    void TearDown() override { NDisplayDevices::SetCurrent(m_pPrevious); }

    FakeDisplay m_Fake;
    NDisplayDevices *m_pPrevious = nullptr;
};

} // namespace

TEST_F(DisplayModeSeam, FindDisplayModeLevels)
{
    const std::vector<DEVMODEA> all = {Mode(800, 600, 32, 60), Mode(1280, 720, 32, 60), Mode(1280, 1024, 32, 60),
                                       Mode(1024, 768, 16, 60), Mode(1024, 768, 32, 60)};
    struct Case
    {
        std::vector<DEVMODEA> modes;
        int nWidth, nHeight, nBits, nFrequency;
        int nLevel;
        DWORD nChosenWidth, nChosenHeight, nChosenBits;
    } cases[] = {
        {all, 1024, 768, 32, 60, 4, 1024, 768, 32},
        {{all[0], all[1], all[2]}, 1024, 768, 32, 60, 1, 1280, 1024, 32},
        {all, 1920, 1080, 32, 60, 0, 0, 0, 0},
        // The exact size at a lower depth only, then at the depth but
        // another frequency.
        {{all[2], all[3]}, 1024, 768, 32, 60, 2, 1024, 768, 16},
        {{all[3], Mode(1024, 768, 32, 75), all[1]}, 1024, 768, 32, 60, 3, 1024, 768, 32},
        // 0 Hz is the current frequency (60 here).
        {all, 1024, 768, 32, 0, 4, 1024, 768, 32},
    };
    for (const Case &c : cases)
    {
        m_Fake.m_Modes = c.modes;
        KGLDisplayMode display;
        EXPECT_EQ(c.nLevel, display.FindDisplayMode(c.nWidth, c.nHeight, c.nBits, c.nFrequency, nullptr))
            << c.nWidth << "x" << c.nHeight << " of " << c.modes.size();
        const DEVMODEA &chosen = *display.GetMode();
        EXPECT_EQ(0x7C0000u, chosen.dmFields);
        EXPECT_EQ(156u, chosen.dmSize);
        if (c.nLevel > 0)
        {
            EXPECT_EQ(c.nChosenWidth, chosen.dmPelsWidth);
            EXPECT_EQ(c.nChosenHeight, chosen.dmPelsHeight);
            EXPECT_EQ(c.nChosenBits, chosen.dmBitsPerPel);
        }
        if (c.nLevel == 4)
        {
            EXPECT_EQ(60u, chosen.dmDisplayFrequency);
        }
    }
}

TEST_F(DisplayModeSeam, ChangeRestoreAndDestructor)
{
    m_Fake.m_Modes = {Mode(1024, 768, 32, 60)};
    {
        KGLDisplayMode display;
        EXPECT_EQ(0, display.RestoreDisplayMode());
        EXPECT_TRUE(m_Fake.m_Changes.empty()); // nothing to restore: no call

        ASSERT_EQ(4, display.FindDisplayMode(1024, 768, 32, 60, nullptr));
        m_Fake.m_nAnswer = DISP_CHANGE_FAILED;
        EXPECT_EQ(1, display.ChangeDisplayMode(nullptr));
        EXPECT_FALSE(display.IsChanged());
        m_Fake.m_nAnswer = DISP_CHANGE_SUCCESSFUL;
        EXPECT_EQ(0, display.ChangeDisplayMode(nullptr));
        EXPECT_TRUE(display.IsChanged());

        m_Fake.m_nAnswer = DISP_CHANGE_FAILED;
        EXPECT_EQ(1, display.RestoreDisplayMode());
        EXPECT_TRUE(display.IsChanged());
        m_Fake.m_nAnswer = DISP_CHANGE_SUCCESSFUL;
        EXPECT_EQ(0, display.RestoreDisplayMode());
        EXPECT_FALSE(display.IsChanged());
        EXPECT_EQ((std::vector<bool>{true, true, false, false}), m_Fake.m_Changes);
        EXPECT_EQ(0, display.ChangeDisplayMode(nullptr));
    }
    // The destructor restored the changed mode.
    EXPECT_EQ((std::vector<bool>{true, true, false, false, true, false}), m_Fake.m_Changes);
}

TEST(DisplayModeLive, CurrentSizeAndAnotherSize)
{
    DEVMODEA current = {};
    current.dmSize = sizeof(current);
    ASSERT_TRUE(::EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &current));
    KGLDisplayMode display;
    // 0 bits and 0 Hz are the current ones, whatever the display reports.
    EXPECT_EQ(4, display.FindDisplayMode(static_cast<int>(current.dmPelsWidth), static_cast<int>(current.dmPelsHeight),
                                         0, 0, nullptr));
    EXPECT_EQ(current.dmPelsWidth, display.GetMode()->dmPelsWidth);
    EXPECT_EQ(static_cast<int>(current.dmDisplayFrequency), KGLDisplayMode::GetCurrentFrequency(nullptr));
    EXPECT_GT(KGLDisplayMode::GetDesktopBitsPerPixel(), 0);

    // The runner's display offers one size: another one is refused, and a
    // refusal leaves the object unchanged.
    if (display.FindDisplayMode(640, 480, 0, 0, nullptr) > 0 &&
        (display.GetMode()->dmPelsWidth != current.dmPelsWidth ||
         display.GetMode()->dmPelsHeight != current.dmPelsHeight))
    {
        const int nResult = display.ChangeDisplayMode(nullptr);
        EXPECT_EQ(nResult == 0, display.IsChanged());
        EXPECT_EQ(0, display.RestoreDisplayMode());
    }
}

TEST(DisplayModeLive, Monitors)
{
    KGLDisplayMode display;
    KSystem::KArray<HMONITOR__ *> monitors;
    ASSERT_EQ(0, display.EnumMonitors(monitors));
    ASSERT_EQ(1u, monitors.GetLength());

    KSystem::KString name;
    HMONITOR__ *hMonitor = nullptr;
    const wchar_t *pwszName = display.GetMonitorDeviceName(name, KGLImageRect(10, 10, 100, 100), &hMonitor);
    ASSERT_NE(nullptr, pwszName);
    EXPECT_STREQ(L"\\\\.\\DISPLAY1", pwszName);
    EXPECT_EQ(monitors[0], hMonitor);

    KGLImageRect monitor, work;
    ASSERT_EQ(0, display.GetMonitorRects(hMonitor, &monitor, &work));
    EXPECT_EQ(::GetSystemMetrics(SM_CXSCREEN), monitor.w);
    EXPECT_EQ(::GetSystemMetrics(SM_CYSCREEN), monitor.h);
    KGLImageRect byName;
    HMONITOR__ *hByName = nullptr;
    EXPECT_EQ(0, display.GetMonitorRectsByName(L"\\\\.\\DISPLAY1", &byName, &work, &hByName));
    EXPECT_EQ(hMonitor, hByName);
    EXPECT_EQ(monitor.w, byName.w);
    // The name is compared exactly.
    EXPECT_EQ(1, display.GetMonitorRectsByName(L"\\\\.\\display1", &byName, &work, nullptr));
    EXPECT_EQ(1, display.GetMonitorRectsByName(nullptr, &byName, &work, nullptr));

    // DirectDraw (loaded from the system folder) lists the primary driver
    // first: the one monitor is adapter 0.
    GUID guid = {};
    int nAdapter = -1;
    EXPECT_EQ(&guid, display.FindDirectDrawDevice(&guid, hMonitor, &nAdapter));
    EXPECT_EQ(0, nAdapter);

    // A window 200 pixels wider than the monitor.
    KovaraGL::KGLPoint position(monitor.x + 50, monitor.y + 10);
    KovaraGL::KGLSize size(monitor.w + 200, 100);
    display.FitToMonitor(position, size, true);
    EXPECT_EQ(monitor.x, position.x);
    EXPECT_EQ(monitor.w + 200, size.w);
    EXPECT_EQ(monitor.y + 10, position.y);
    position = KovaraGL::KGLPoint(monitor.x + 50, monitor.y + 10);
    size = KovaraGL::KGLSize(monitor.w + 200, 100);
    display.FitToMonitor(position, size, false);
    EXPECT_EQ(monitor.x, position.x);
    EXPECT_EQ(monitor.w, size.w);
    EXPECT_EQ(100, size.h);
}
