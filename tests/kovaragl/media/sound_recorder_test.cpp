// The forwarding sound recorder over back ends made by the process-wide
// creator, and the device-name helpers of the recorder interface.
#include "common/kovaragl/media/kgl_sound_recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A global, because the creator functions take no argument through which a log could be passed.
// CreatorScope empties it at the start of each test.
std::vector<std::string> g_log;

// Delivers a known PCM ramp and notes every call.
class FakeRecorder : public KGLSoundRecorderInterface
{
public:
    ~FakeRecorder() override { g_log.push_back("deleted"); }
    // nUsed carries the fill level from one AppendDeviceName to the next. The loop ends at the
    // first name that does not fit, so the result counts only names written whole.
    int EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity) override
    {
        uint32_t nUsed = 0;
        int n = 0;
        for (const wchar_t *name : {L"In: default", L"Out: default"})
            if (AppendDeviceName(pwszNames, nCapacity, nUsed, name))
                ++n;
            else
                break;
        return n;
    }
    // Reads the format through the pointer without a check, so callers must pass one.
    int Open(int nDevice, const KGLSoundFormat *pFormat) override
    {
        g_log.push_back("Open " + std::to_string(nDevice) + " " + std::to_string(pFormat->frequency));
        return 0;
    }
    int Close() override { return Note("Close", 5); }
    int PrepareStream(uint32_t n) override { return Note("PrepareStream " + std::to_string(n), 6); }
    // Fills the buffer with 0, 1, 2 and so on, so the test can see that the caller's own buffer
    // was reached: the fifth byte is 4.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        Note("Read", 0);
        for (uint32_t i = 0; i < nBytes; ++i)
            static_cast<uint8_t *>(pBuffer)[i] = static_cast<uint8_t>(i);
        return nBytes;
    }
    // Both arguments go into the log as their sum: 1 and 2 are noted as "Start 3".
    int Start(uint32_t a, uint32_t b) override { return Note("Start " + std::to_string(a + b), 7); }
    int Stop() override { return Note("Stop", 8); }
    int GetVolume(float *, uint32_t) override { return Note("GetVolume", 9); }
    int SetVolume(const float *, uint32_t) override { return Note("SetVolume", 10); }
    bool IsRecording() override { return Note("IsRecording", 1) != 0; }

private:
    // Each method passes its own number here, so the front end's answer shows which one was
    // called.
    int Note(const std::string &text, int result)
    {
        g_log.push_back(text);
        return result;
    }
};

KGLSoundRecorderInterface *CreateFake()
{
    return new FakeRecorder;
}
KGLSoundRecorderInterface *CreateNothing()
{
    return nullptr;
}

// Installs a creator for the life of a test.
class CreatorScope
{
public:
    // SetRecorderCreator returns the creator it replaces, which is kept so that the destructor can
    // put it back. The log is emptied here, so a test sees only its own calls.
    explicit CreatorScope(KGLSoundRecorder::Creator creator) : m_previous(KGLSoundRecorder::SetRecorderCreator(creator))
    {
        g_log.clear();
    }
    ~CreatorScope() { KGLSoundRecorder::SetRecorderCreator(m_previous); }

private:
    KGLSoundRecorder::Creator m_previous;
};

} // namespace

TEST(SoundRecorderFrontEnd, WithoutBackEndEveryOperationReportsFailure)
{
    CreatorScope scope(&CreateNothing);
    KGLSoundRecorder recorder;
    // A format that can be recorded, so the failure of Open comes from the missing back end alone.
    KGLSoundFormat format = {KGLSoundFormat::formatPCM, 22050, 1, 16};
    wchar_t names[8] = {};
    uint8_t bytes[4] = {};
    float volumes[2] = {};
    EXPECT_EQ(recorder.EnumerateDevices(names, 8), 0);
    EXPECT_EQ(recorder.Open(0, &format), 1);
    EXPECT_EQ(recorder.GetRecorder(), nullptr);
    // With no back end, Close still reports success; Read returns a byte count, so its failure is
    // 0 rather than 1.
    EXPECT_EQ(recorder.Close(), 0);
    EXPECT_EQ(recorder.PrepareStream(100), 1);
    EXPECT_EQ(recorder.Read(bytes, 4), 0u);
    EXPECT_EQ(recorder.Start(0, 0), 1);
    EXPECT_EQ(recorder.Stop(), 1);
    EXPECT_EQ(recorder.GetVolume(volumes, 2), 1);
    EXPECT_EQ(recorder.SetVolume(volumes, 2), 1);
    EXPECT_FALSE(recorder.IsRecording());
}

TEST(SoundRecorderFrontEnd, OpenMakesTheBackEndAndEveryCallIsForwarded)
{
    CreatorScope scope(&CreateFake);
    {
        KGLSoundRecorder recorder;
        // Stop does not create a back end either: nothing is logged, and the expected list begins
        // with the call from Open.
        EXPECT_EQ(recorder.Stop(), 1); // no back end before Open
        KGLSoundFormat format = {KGLSoundFormat::formatPCM, 44100, 2, 16};
        EXPECT_EQ(recorder.Open(3, &format), 0);
        ASSERT_NE(recorder.GetRecorder(), nullptr);
        uint8_t bytes[5] = {};
        float volumes[1] = {};
        EXPECT_EQ(recorder.PrepareStream(64), 6);
        EXPECT_EQ(recorder.Start(1, 2), 7);
        EXPECT_EQ(recorder.Read(bytes, 5), 5u);
        EXPECT_EQ(bytes[4], 4);
        EXPECT_TRUE(recorder.IsRecording());
        EXPECT_EQ(recorder.GetVolume(volumes, 1), 9);
        EXPECT_EQ(recorder.SetVolume(volumes, 1), 10);
        EXPECT_EQ(recorder.Stop(), 8);
        EXPECT_EQ(recorder.Close(), 5);
    }
    // The front end is gone by now, so the list can end with the deletion of the back end it made.
    // Comparing the whole log shows that each call arrived once and in order.
    const std::vector<std::string> expected = {"Open 3 44100", "PrepareStream 64", "Start 3", "Read",  "IsRecording",
                                               "GetVolume",    "SetVolume",        "Stop",    "Close", "deleted"};
    EXPECT_EQ(g_log, expected);
}

TEST(SoundRecorderFrontEnd, SetRecorderDeletesOnlyAnOwnedBackEnd)
{
    CreatorScope scope(&CreateFake);
    // Lives on the stack, so a front end that deleted it would be wrong; its own "deleted" is
    // logged only after the last check.
    FakeRecorder kept;
    {
        KGLSoundRecorder recorder;
        recorder.SetRecorder(new FakeRecorder, true);
        recorder.SetRecorder(&kept, false); // the owned one goes
        // Replacing the owned back end deletes it at once, not first at the end of the front end.
        EXPECT_EQ(g_log, std::vector<std::string>{"deleted"});
        EXPECT_EQ(recorder.Start(0, 0), 7);
    }
    // The borrowed one survives the front end.
    EXPECT_EQ(g_log, (std::vector<std::string>{"deleted", "Start 0"}));
}

TEST(SoundRecorderFrontEnd, DeviceNamesAreWrittenWholeAndCounted)
{
    CreatorScope scope(&CreateFake);
    KGLSoundRecorder recorder;
    // "In: default" takes 12 characters with its zero; the second name
    // needs 13 more.
    struct Case
    {
        // 12 and 25 are exact fits. 11 and 24 are one short, and then the name that does not fit
        // is not counted.
        uint32_t capacity;
        int count;
    } cases[] = {{0, 0}, {11, 0}, {12, 1}, {24, 1}, {25, 2}};
    for (const Case &c : cases)
    {
        // One element longer than the stated capacity: the extra one keeps its '#' unless
        // something is written past the end. With capacity 0 it is the only element.
        std::vector<wchar_t> buffer(c.capacity + 1, L'#');
        // Listing the devices works before Open; the front end gets its back end from the creator
        // for this as well.
        EXPECT_EQ(recorder.EnumerateDevices(buffer.data(), c.capacity), c.count) << c.capacity;
        EXPECT_EQ(buffer[c.capacity], L'#') << "written past the capacity " << c.capacity;
        if (c.count >= 1)
        {
            EXPECT_EQ(std::wstring(buffer.data()), L"In: default");
        }
    }
    KSystem::KObjectArray<KSystem::KString> names;
    // This form takes no capacity and returns each name as a string of its own, so both must
    // arrive.
    EXPECT_EQ(recorder.EnumerateDeviceNames(names), 2);
    ASSERT_EQ(names.GetLength(), 2);
    EXPECT_EQ(std::wstring(names.GetAt(0)->GetTerminatedText()), L"In: default");
    EXPECT_EQ(std::wstring(names.GetAt(1)->GetTerminatedText()), L"Out: default");
}

TEST(SoundRecorderFormat, OnlyFormatsWithRateChannelsAnd8Or16BitsAreRecordable)
{
    // Each refused row has one wrong value: no rate, no channels, or a sample size other than 8 or
    // 16 bits. The last two rows mark the channel limit: 65535 is the largest count that fits the
    // 16-bit channel field of a WAVEFORMATEX.
    struct Case
    {
        uint32_t frequency, channels, bits;
        bool recordable;
    } cases[] = {{22050, 1, 16, true},  {48000, 2, 8, true},     {0, 2, 16, false},
                 {44100, 0, 16, false}, {44100, 2, 24, false},   {44100, 2, 32, false},
                 {44100, 2, 0, false},  {44100, 65535, 8, true}, {44100, 65536, 8, false}};
    for (const Case &c : cases)
    {
        KGLSoundFormat format = {KGLSoundFormat::formatPCM, c.frequency, c.channels, c.bits};
        EXPECT_EQ(KGLSoundRecorderInterface::IsRecordableFormat(&format), c.recordable)
            << c.frequency << " " << c.channels << " " << c.bits;
    }
    // A missing format is answered with false instead of being read.
    EXPECT_FALSE(KGLSoundRecorderInterface::IsRecordableFormat(nullptr));
}
