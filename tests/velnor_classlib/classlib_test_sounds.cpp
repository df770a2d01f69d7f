// Test natives of the audio, sound and media programs: a recording back end
// for the audio players' decoding player, a recording device player for the
// sound players (driven from a second thread as a streaming device would
// be), engine streams wrapped as script stream objects, test streams that
// fail or record, and the byte hashes the programs compare.
#include "classlib_test_natives.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "common/kovaragl/media/kgl_qvd_media_output_stream.h"
#include "common/kovaragl/media/kgl_sound_player.h"
#include "script_fixture.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_number.h"
#include "win32/kovaragl/kgl_avi_reader.h"
#include "win32/kovaragl/kgl_wave_file.h"
#include "win32/kovaragl/kgl_windows_avi_writer.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ClassLibTest {

using namespace Velnor;
using KovaraGL::KGLAudioPlayer;
using KovaraGL::KGLAudioPlayerInterface;
using KovaraGL::KGLSoundFormat;
using KovaraGL::KGLSoundPlayerInterface;

namespace {

// Every recorder below logs through here, as one bracketed line in the shared PrintLog instance.
// The order of the lines is therefore the order of the calls, even across different devices and
// streams.
void Note(const std::wstring &strText)
{
    VelnorTest::PrintLog::Instance().Append(L"[" + strText + L"]\n");
}

// FNV-1a over the bytes, printed with the count.
std::wstring HashText(const uint8_t *pData, size_t nBytes)
{
    // The exclusive-or comes before the multiplication, which is what makes this FNV-1a, and the
    // unsigned product wraps at 32 bits by design. With no bytes the loop is skipped and the start
    // value is printed, so empty input gives "0:811c9dc5", and a null pointer is fine as long as
    // the count is 0.
    uint32_t nHash = 2166136261u;
    for (size_t i = 0; i < nBytes; i++)
        nHash = (nHash ^ pData[i]) * 16777619u;
    wchar_t wszText[48];
    std::swprintf(wszText, 48, L"%u:%08x", (unsigned)nBytes, nHash);
    return wszText;
}

// Returns a string of its own, so the text outlives the local KString. A missing argument gives an
// empty path.
std::wstring PathArgument(const VNContext::KArgList &args, uint32_t nIndex)
{
    KSystem::KString strPath;
    args.GetStringAt(strPath, nIndex, L"");
    // The terminated text can be null, and a std::wstring must not be built from a null pointer.
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    return pwszPath != nullptr ? pwszPath : L"";
}

// Reads the whole file into memory. A file that cannot be opened gives the same empty vector as an
// empty file, so callers see size 0 in both cases.
std::vector<uint8_t> ReadFileBytes(const std::wstring &strPath)
{
    std::vector<uint8_t> bytes;
    FILE *pFile = _wfopen(strPath.c_str(), L"rb");
    if (pFile == nullptr)
        return bytes;
    uint8_t aChunk[4096];
    size_t n = 0;
    // fread may return less than a full chunk, so only the n bytes it delivered are appended. A
    // file of 5,000 bytes arrives as 4,096, then 904, then 0, which ends the loop.
    while ((n = std::fread(aChunk, 1, sizeof(aChunk), pFile)) > 0)
        bytes.insert(bytes.end(), aChunk, aChunk + n);
    std::fclose(pFile);
    return bytes;
}

// Wraps a count as a script integer of the 64-bit kind, also for the natives whose table row
// declares int.
VNObject *NewLong(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// The audio players' back end ----------------------------------------------------------

// Opens any path; keeps the volumes last handed to it.
class RecordingBackEnd : public KGLAudioPlayerInterface
{
public:
    explicit RecordingBackEnd(const std::wstring &strPath = L"") : m_strPath(strPath) {}

    // Succeeds without touching the file system, so a path that does not exist opens too. The path
    // is kept only for Describe.
    int Open(const wchar_t *pwszPath, int64_t, KSystem::KEnvironmentInterface *) override
    {
        m_strPath = pwszPath != nullptr ? pwszPath : L"";
        return 0;
    }
    // A file object has no path to show, so Describe prints the fixed text "(file)" instead. Only
    // a null file is refused.
    int OpenFile(KSystem::KFileInterface *pFile, bool, int64_t) override
    {
        m_strPath = L"(file)";
        return pFile != nullptr ? 0 : 1;
    }
    // The clone takes the path with a suffix but not the volumes, so its list stays empty until
    // SetVolume is called on it. A clone of a clone of "a" describes itself as "a (clone)
    // (clone)".
    KGLAudioPlayerInterface *ClonePlayer() override { return new RecordingBackEnd(m_strPath + L" (clone)"); }
    int Close() override { return 0; }
    int Play(int64_t) override
    {
        m_bPlaying = true;
        return 0;
    }
    int Stop() override
    {
        m_bPlaying = false;
        return 0;
    }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 0; }
    int SetVolume(const float *pVolumes, uint32_t nChannels) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Assigning replaces the whole list, so only the latest call shows, with as many values as
        // it had channels. Two channels followed by one leave a single value.
        m_last.assign(pVolumes, pVolumes + nChannels);
        return 0;
    }
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    // Follows Play and Stop alone. Time does not pass in this back end: the position stays 0, so
    // playing never ends by itself.
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 22050; }
    int64_t GetTotalLength() override { return 1000; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KovaraGL::KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}

    // With the path "a.wav" and the volumes 1 and 0.5 this gives "a.wav: 1.000 0.500". Before any
    // SetVolume nothing follows the colon.
    std::wstring Describe()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::wstring str = m_strPath + L":";
        for (float v : m_last)
        {
            wchar_t wszValue[24];
            std::swprintf(wszValue, 24, L" %.3f", (double)v);
            str += wszValue;
        }
        return str;
    }

private:
    std::wstring m_strPath;
    bool m_bPlaying = false;
    // Guards m_last, so that Describe never reads the list while another thread is in SetVolume.
    std::mutex m_mutex;
    std::vector<float> m_last;
};

// A plain function, since its address is what UseRecordingAudio hands to the player class as the
// factory. Each call makes a separate back end.
KGLAudioPlayerInterface *MakeRecordingBackEnd()
{
    return new RecordingBackEnd();
}

// useRecordingAudio(on): the decoding player of every audio player opened
// from now on is a recording back end (off: the engine's own again).
VNObject *UseRecordingAudio(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    const bool bOn = VNContext::KArgList(ppArguments, nArguments).GetBooleanAt(0, true);
    // The factory belongs to the player class and not to this script, so it stays in force after
    // the program ends until it is set again. Players that are already open keep the back end they
    // have.
    KGLAudioPlayer::SetDecodingPlayerFactory(bOn ? &MakeRecordingBackEnd : nullptr);
    return nullptr;
}

// "PATH: v0 v1 ..." of the back end under the player, the volumes last sent
// to it; "none" without one.
VNObject *BackEnd(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLAudioPlayer *pPlayer = KSystem::TypedCast<KGLAudioPlayer>(args.GetNativeObjectAt(0));
    // The cast tells a recording back end from the engine's own decoder, so "none" is the answer
    // for a player opened while recording was off as well as for a player that has no back end.
    RecordingBackEnd *pBackEnd = pPlayer != nullptr ? dynamic_cast<RecordingBackEnd *>(pPlayer->GetPlayer()) : nullptr;
    return pContext->NewString(pBackEnd != nullptr ? pBackEnd->Describe().c_str() : L"none");
}

// The sound players' device ------------------------------------------------------------

class RecordingDevice;

// Guards the pointer below, which the constructor and destructor of RecordingDevice change and the
// natives read.
std::mutex s_deviceMutex;
// The device constructed last, not owned here. Null before the first one and after the last one is
// destroyed.
RecordingDevice *s_pDevice = nullptr;

// Tells the log what it is asked; the bytes written to its stream are kept.
class RecordingDevice : public KGLSoundPlayerInterface
{
public:
    RecordingDevice()
    {
        std::lock_guard<std::mutex> hold(s_deviceMutex);
        s_pDevice = this;
    }
    ~RecordingDevice() override
    {
        std::lock_guard<std::mutex> hold(s_deviceMutex);
        // Only the device still registered clears the pointer. If A is made, then B, destroying A
        // must leave B in place. Destroying B sets null and does not bring A back.
        if (s_pDevice == this)
            s_pDevice = nullptr;
    }

    // The line lists format, frequency, channels and bits per sample in that order, for example
    // "[device open 1 44100 2 16]" for a format value of 1 with 16-bit stereo at 44,100.
    int Open(const KGLSoundFormat &format) override
    {
        Note(L"device open " + std::to_wstring(format.format) + L" " + std::to_wstring(format.frequency) + L" " +
             std::to_wstring(format.channels) + L" " + std::to_wstring(format.bitsPerSample));
        return 0;
    }
    int Close() override { return 0; }
    int WriteStatic(const void *pSamples, uint32_t nBytes) override
    {
        // The text has the same form as the answers of hashBytes and fileHash, so a program can
        // compare the samples that reached the device with those of its source.
        Note(L"device writeStatic " + HashText(static_cast<const uint8_t *>(pSamples), nBytes));
        return 0;
    }
    int PrepareStream(uint32_t nBytes) override
    {
        Note(L"device prepareStream " + std::to_wstring(nBytes));
        return 0;
    }
    // Takes at most 4,096 bytes a call, as a stream buffer with that much
    // free room would.
    uint32_t Write(const void *pSamples, uint32_t nBytes) override
    {
        // Of 10,000 bytes offered, 4,096 are kept and 4,096 is returned. The caller learns from
        // the result that 5,904 were not taken.
        const uint32_t nTaken = nBytes < 4096 ? nBytes : 4096;
        std::lock_guard<std::mutex> hold(m_mutex);
        m_streamed.insert(m_streamed.end(), static_cast<const uint8_t *>(pSamples),
                          static_cast<const uint8_t *>(pSamples) + nTaken);
        return nTaken;
    }
    int Play(int64_t flags) override
    {
        Note(L"device play " + std::to_wstring(flags));
        return 0;
    }
    int Stop() override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *pVolumes, uint32_t channels) override
    {
        // Gives each channel a different value, 0.25 for the first and 0.5 for the second, so that
        // swapped or missing channels show in the program's output.
        for (uint32_t i = 0; i < channels; i++)
            pVolumes[i] = 0.25f * (float)(i + 1);
        Note(L"device getVolume " + std::to_wstring(channels));
        return 0;
    }
    int SetVolume(const float *pVolumes, uint32_t channels) override
    {
        std::wstring str = L"device setVolume " + std::to_wstring(channels);
        for (uint32_t i = 0; i < channels; i++)
        {
            wchar_t wszValue[24];
            std::swprintf(wszValue, 24, L" %.3f", (double)pVolumes[i]);
            str += wszValue;
        }
        Note(str);
        return 0;
    }
    // Stays false even after Play, and the position stays 0, because nothing is really played.
    // Data is requested only when DriveStream makes the calls.
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    int64_t GetPlayingPosition() override { return 0; }
    int SeekPosition(int64_t) override { return 0; }
    KovaraGL::KGLSoundPlayerListener *SetListener(KovaraGL::KGLSoundPlayerListener *pListener) override
    {
        Note(pListener != nullptr ? L"device listener set" : L"device listener none");
        // Passing the call on to the base class is needed, because GetListener reads the inherited
        // m_pListener and DriveStream makes its calls through that.
        return KGLSoundPlayerInterface::SetListener(pListener);
    }

    KovaraGL::KGLSoundPlayerListener *GetListener() const { return m_pListener; }
    // Hashes everything Write has taken since the device was made, as one run of bytes. How the
    // data was split into calls does not change the result, only the bytes and their order do.
    std::wstring StreamedText()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return HashText(m_streamed.data(), m_streamed.size());
    }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_streamed;
};

// The factory's argument is not used. The new device registers itself as the last one in its
// constructor, which is how DriveStream and StreamedBytes find it.
KGLSoundPlayerInterface *MakeRecordingDevice(void *)
{
    return new RecordingDevice();
}

// recordingSoundDevice(on): sound players opened from now on play into a
// recording device (off: the engine's default device again).
VNObject *RecordingSoundDevice(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    const bool bOn = VNContext::KArgList(ppArguments, nArguments).GetBooleanAt(0, true);
    KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(bOn ? &MakeRecordingDevice : nullptr, nullptr);
    return nullptr;
}

// driveStream(n): the last recording device asks its listener for data n
// times from a thread of its own, as its streaming thread would; the
// number of calls made.
VNObject *DriveStream(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    const int32_t nCalls = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
    RecordingDevice *pDevice = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_deviceMutex);
        pDevice = s_pDevice;
    }
    // Counts the calls that returned. It stays 0 without a device, without a listener, or when n
    // is zero or negative.
    int nMade = 0;
    if (pDevice != nullptr && pDevice->GetListener() != nullptr)
    {
        std::thread streaming([&]() {
            for (; nMade < nCalls; nMade++)
                pDevice->GetListener()->OnStream(pDevice);
        });
        // The thread works on this function's locals by reference, so it has to finish before the
        // function returns. Joining also makes its last change to nMade visible here.
        streaming.join();
    }
    return NewLong(pContext, nMade);
}

// "count:hash" of the bytes the last recording device took into its stream.
VNObject *StreamedBytes(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // Held while the text is made, not just while the pointer is read. The device's destructor
    // needs this mutex too, so the device cannot go away halfway through. StreamedText then takes
    // the device's own mutex, always in this order.
    std::lock_guard<std::mutex> hold(s_deviceMutex);
    return pContext->NewString(s_pDevice != nullptr ? s_pDevice->StreamedText().c_str() : L"none");
}

// referencedObjects(obj): the script objects the native object keeps.
VNObject *ReferencedObjects(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // Takes the script object itself and not the engine object inside it, since the references are
    // counted on the script side. An object that is not native gives -1.
    VNNativeObject *pNative =
        KSystem::TypedCast<VNNativeObject>(VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0));
    return NewLong(pContext, pNative != nullptr ? (int64_t)pNative->GetReferencedCount() : -1);
}

// Trace capture ------------------------------------------------------------------------

std::mutex s_traceMutex;
std::string s_strTrace;

// The hook for the debug output. The lock lets traces from several threads be appended one after
// the other, and null text adds nothing.
void ReceiveTrace(const char *pszText, void *)
{
    std::lock_guard<std::mutex> hold(s_traceMutex);
    s_strTrace += pszText != nullptr ? pszText : "";
}

// captureTrace(on): the debug output is kept (off: let go).
VNObject *CaptureTrace(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    const bool bOn = VNContext::KArgList(ppArguments, nArguments).GetBooleanAt(0, true);
    {
        // Clears the text when switching off as well as on, so a program has to call takeTrace
        // before captureTrace(false) or the text is lost. The block ends the lock before the hook
        // is changed, so the mutex is not held during that call.
        std::lock_guard<std::mutex> hold(s_traceMutex);
        s_strTrace.clear();
    }
    nslSetDebugOutputHook(bOn ? &ReceiveTrace : nullptr, nullptr);
    return nullptr;
}

// The trace kept since the capture began (taken away).
VNObject *TakeTrace(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // Reading and clearing happen under one lock, so a trace that arrives in between is neither
    // lost nor returned twice.
    std::lock_guard<std::mutex> hold(s_traceMutex);
    KSystem::KString strText(s_strTrace.c_str());
    s_strTrace.clear();
    // The terminated text can be null, in which case the script gets an empty string.
    return pContext->NewString(strText.GetTerminatedText() != nullptr ? strText.GetTerminatedText() : L"");
}

// Bytes --------------------------------------------------------------------------------

// hashBytes(p, n): "count:hash" of the first n bytes behind the pointer (at
// most those there are).
VNObject *HashBytes(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    uint32_t nBehind = 0;
    const uint8_t *pData = static_cast<const uint8_t *>(args.GetTypedArrayAt(0, &nBehind));
    const int64_t nBytes = args.GetInt64At(1, nBehind);
    // Clamps the count to the window. With 4 bytes behind the pointer, n = 10 hashes 4 and n = 2
    // hashes 2. A negative n or a null pointer hashes none, which gives "0:811c9dc5".
    const size_t nCount = pData == nullptr || nBytes < 0 ? 0 : (size_t)(nBytes < nBehind ? nBytes : nBehind);
    return pContext->NewString(HashText(pData, nCount).c_str());
}

// fileHash(path, offset, length): "count:hash" of the file's bytes from the
// offset (at most length of them; -1: to the end).
VNObject *FileHash(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const std::vector<uint8_t> bytes = ReadFileBytes(PathArgument(args, 0));
    // A negative offset becomes a huge unsigned value here, so the check below answers "none" for
    // it as for an offset past the end. An offset equal to the size passes and hashes zero bytes.
    const size_t nOffset = (size_t)args.GetIntegerAt(1, 0);
    if (nOffset > bytes.size())
        return pContext->NewString(L"none");
    const int64_t nLength = args.GetInt64At(2, -1);
    const size_t nRest = bytes.size() - nOffset;
    // In a file of 100 bytes, offset 90 leaves 10, so a length of 20 hashes 10 and a length of 5
    // hashes 5. Any negative length takes the rest. The sign is tested first because the
    // comparison after it is unsigned.
    const size_t nCount = nLength >= 0 && (uint64_t)nLength < nRest ? (size_t)nLength : nRest;
    return pContext->NewString(HashText(bytes.data() + nOffset, nCount).c_str());
}

// Counts the bytes by reading the file through ReadFileBytes, so a file that does not exist
// reports 0.
VNObject *FileSize(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return NewLong(pContext,
                   (int64_t)ReadFileBytes(PathArgument(VNContext::KArgList(ppArguments, nArguments), 0)).size());
}

// loadBytes(path, p): the file's bytes into the pointer's window (as many
// as fit); the count copied.
VNObject *LoadBytes(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const std::vector<uint8_t> bytes = ReadFileBytes(PathArgument(args, 0));
    uint32_t nBehind = 0;
    uint8_t *pData = static_cast<uint8_t *>(args.GetTypedArrayAt(1, &nBehind));
    // Copies no more than the window holds. A file of 100 bytes and a window of 64 copy 64, so a
    // result smaller than fileSize tells the program that the file did not fit.
    const size_t nCopy = pData == nullptr ? 0 : (bytes.size() < nBehind ? bytes.size() : nBehind);
    if (nCopy > 0)
        std::memcpy(pData, bytes.data(), nCopy);
    return NewLong(pContext, (int64_t)nCopy);
}

// "count:hash" of an image's pixels, line by line as 32-bit BGRA.
VNObject *ImageHash(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KovaraGL::KGLImageObject *pImage =
        VNImageClass::GetImageObject(VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0));
    std::vector<uint8_t> bytes;
    KovaraGL::KGLImageInfo info;
    const uint8_t *pPixels = pImage != nullptr ? pImage->LockBuffer(&info, KovaraGL::lockRead, nullptr) : nullptr;
    if (pPixels == nullptr)
        return pContext->NewString(L"none");
    for (int32_t y = 0; y < info.height; y++)
    {
        // Lines are pitchLine bytes apart, which can be more than the pixels need, so only width *
        // 4 bytes of each are taken and padding stays out of the hash. An image of 3 x 2 pixels
        // hashes 24 bytes. The image has to be 32-bit, since four bytes are read for each pixel.
        const uint8_t *pLine = pPixels + (int64_t)y * info.pitchLine;
        bytes.insert(bytes.end(), pLine, pLine + (size_t)info.width * 4);
    }
    // Pairs with the successful LockBuffer above. The "none" answer leaves earlier because no
    // buffer was locked then.
    pImage->UnlockBuffer(KovaraGL::lockRead);
    return pContext->NewString(HashText(bytes.data(), bytes.size()).c_str());
}

// Streams ------------------------------------------------------------------------------

// Answers 1 to everything and reads nothing.
class FailingAudioStream : public KovaraGL::KGLAudioInputStream
{
public:
    int GetAudioFormat(KGLSoundFormat *) override { return 1; }
    int GetAudioOptinalInfo(KovaraGL::KGLMediaOptionalInfo *) override { return 1; }
    uint64_t GetAudioLength() override { return 0; }
    uint32_t ReadAudio(void *, uint32_t) override
    {
        // Logged so that a program can tell whether reading was still tried although the format
        // query had failed.
        Note(L"failing stream read");
        return 0;
    }
    int SeekAudio(uint64_t) override { return 1; }
};

// Tells the log what it is prepared with and how much is written.
class RecordingAudioOutput : public KovaraGL::KGLAudioOutputStream
{
public:
    int PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples,
                     const KovaraGL::KGLMediaOptionalInfo *pInfo) override
    {
        std::wstring str = L"output prepare " + std::to_wstring(pFormat->channels) + L" " +
                           std::to_wstring(pFormat->bitsPerSample) + L" samples " + std::to_wstring(nSamples);
        if (pInfo == nullptr)
            str += L" info none";
        else
        {
            // The title's terminated text can be null, so it is checked before it is appended to
            // the line.
            KSystem::KString strTitle(pInfo->m_strTitle);
            const wchar_t *pwszTitle = strTitle.GetTerminatedText();
            str += L" info " + std::to_wstring(pInfo->m_nFlags) + L" " + std::to_wstring(pInfo->m_nLoopStart) + L" " +
                   std::to_wstring(pInfo->m_nLoopEnd) + L" " + (pwszTitle != nullptr ? pwszTitle : L"");
        }
        Note(str);
        return 0;
    }
    uint32_t WriteAudio(const void *pBuffer, uint32_t nSamples) override
    {
        Note(L"output write " + std::to_wstring(nSamples) + L" " + (pBuffer != nullptr ? L"buffer" : L"null"));
        // Reports all samples as written, so the caller sees an output that never runs full. The
        // line tells a null buffer apart from a real one.
        return nSamples;
    }
};

// Records the image information it is prepared with.
class RecordingVideoOutput : public KovaraGL::KGLVideoOutputStream
{
public:
    int PrepareVideo(const KovaraGL::KGLImageInfo *pInfo, int64_t nFrames, int64_t nDuration,
                     const KovaraGL::KGLMediaOptionalInfo *pOptionalInfo) override
    {
        // A 4 x 3 image with 10 frames, a duration of 1000 and no optional information gives
        // "[video prepare 4x3 10 1000 none]". Frames written afterwards are accepted without a
        // line.
        Note(L"video prepare " + std::to_wstring(pInfo->width) + L"x" + std::to_wstring(pInfo->height) + L" " +
             std::to_wstring(nFrames) + L" " + std::to_wstring(nDuration) + L" " +
             (pOptionalInfo != nullptr ? L"info" : L"none"));
        return 0;
    }
    int WriteFrame(const KovaraGL::KGLImageInfo *, const void *) override { return 0; }
};

// A new engine stream of the class opened on the path (argument 0) and
// wrapped, owned, as a script object of the class through its face; null
// when it does not open.
template <class Stream, class Face>
VNObject *OpenedStream(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments, const wchar_t *pwszClass)
{
    Stream *pStream = new Stream();
    // Open reports success as 0. Until the stream is wrapped it belongs to this function, so the
    // failing path has to delete it.
    if (pStream->Open(PathArgument(VNContext::KArgList(ppArguments, nArguments), 0).c_str()) != 0)
    {
        delete pStream;
        return nullptr;
    }
    // The cast chooses which base of the stream the script object is given, and it has to suit the
    // script class named by pwszClass. From here on the script object owns the stream.
    return ClassLib::WrapOwnedObject(pContext, pwszClass, static_cast<Face *>(pStream));
}

// openAudioStream(path): the decoder stream over the file; openVideoStream
// (path): the AVI reader's video face.
VNObject *OpenAudioStream(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return OpenedStream<KovaraGL::KGLAudioDecoderStream, KovaraGL::KGLAudioInputStream>(
        pContext, ppArguments, nArguments, L"AudioInputStream");
}

VNObject *OpenVideoStream(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return OpenedStream<KovaraGL::KGLWindowsAVIReader, KovaraGL::KGLVideoInputStream>(pContext, ppArguments, nArguments,
                                                                                      L"VideoInputStream");
}

// createAudioOutput(path): a WAVE writer; createQmaOutput(path): the
// engine's own sound file, which keeps loop points and texts;
// createVideoOutput(path): an AVI writer's video face (uncompressed frames).
VNObject *CreateAudioOutput(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return OpenedStream<KovaraGL::KGLWindowWaveFileWriter, KovaraGL::KGLAudioOutputStream>(
        pContext, ppArguments, nArguments, L"AudioOutputStream");
}

VNObject *CreateQmaOutput(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return OpenedStream<KovaraGL::KGLQMAAudioOutputStream, KovaraGL::KGLAudioOutputStream>(
        pContext, ppArguments, nArguments, L"AudioOutputStream");
}

VNObject *CreateVideoOutput(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return OpenedStream<KovaraGL::KGLWindowsAVIWriter, KovaraGL::KGLVideoOutputStream>(
        pContext, ppArguments, nArguments, L"VideoOutputStream");
}

// closeStream(stream): finishes a written file (the writers' Close).
VNObject *CloseStream(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KObject *pObject = VNContext::KArgList(ppArguments, nArguments).GetNativeObjectAt(0);
    // Tries the concrete writer classes, since the script object was given only a general output
    // face. True means that the object was one of these three writers. Input streams and the
    // recording outputs give false.
    if (auto *pWave = KSystem::TypedCast<KovaraGL::KGLWindowWaveFileWriter>(pObject))
        pWave->Close();
    else if (auto *pQma = KSystem::TypedCast<KovaraGL::KGLQMAAudioOutputStream>(pObject))
        pQma->Close();
    else if (auto *pAvi = KSystem::TypedCast<KovaraGL::KGLWindowsAVIWriter>(pObject))
        pAvi->Close();
    else
        return pContext->NewBoolean(false);
    return pContext->NewBoolean(true);
}

VNObject *FailingAudioStreamNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return ClassLib::WrapOwnedObject(pContext, L"AudioInputStream", new FailingAudioStream());
}

VNObject *RecordingAudioOutputNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return ClassLib::WrapOwnedObject(pContext, L"AudioOutputStream", new RecordingAudioOutput());
}

VNObject *RecordingVideoOutputNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return ClassLib::WrapOwnedObject(pContext, L"VideoOutputStream", new RecordingVideoOutput());
}

// One row for each function a program can call. A new native needs its function above and a row
// here, and the loop in SetUpSoundNatives then defines it.
const struct
{
    const wchar_t *m_pwszName;
    // Null for the natives that give the script no value.
    const wchar_t *m_pwszReturnType;
    // The order fixes the indexes the native reads its arguments by. For hashBytes, p is argument
    // 0 and n is argument 1, so both places have to change together.
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
} s_aSoundNatives[] = {
    {L"useRecordingAudio", nullptr, L"boolean on", &UseRecordingAudio},
    {L"backEnd", L"String", L"AudioPlayer player", &BackEnd},
    {L"recordingSoundDevice", nullptr, L"boolean on", &RecordingSoundDevice},
    {L"driveStream", L"int", L"int n", &DriveStream},
    {L"streamedBytes", L"String", L"", &StreamedBytes},
    {L"referencedObjects", L"int", L"NativeObject obj", &ReferencedObjects},
    {L"captureTrace", nullptr, L"boolean on", &CaptureTrace},
    {L"takeTrace", L"String", L"", &TakeTrace},
    {L"hashBytes", L"String", L"Uint8Pointer p, long n", &HashBytes},
    {L"fileHash", L"String", L"String path, int offset = 0, int length = -1", &FileHash},
    {L"fileSize", L"long", L"String path", &FileSize},
    {L"loadBytes", L"long", L"String path, Uint8Pointer p", &LoadBytes},
    {L"imageHash", L"String", L"Image img", &ImageHash},
    {L"openAudioStream", L"AudioInputStream", L"String path", &OpenAudioStream},
    {L"openVideoStream", L"VideoInputStream", L"String path", &OpenVideoStream},
    {L"createAudioOutput", L"AudioOutputStream", L"String path", &CreateAudioOutput},
    {L"createQmaOutput", L"AudioOutputStream", L"String path", &CreateQmaOutput},
    {L"createVideoOutput", L"VideoOutputStream", L"String path", &CreateVideoOutput},
    {L"closeStream", L"boolean", L"NativeObject stream", &CloseStream},
    {L"failingAudioStream", L"AudioInputStream", L"", &FailingAudioStreamNative},
    {L"recordingAudioOutput", L"AudioOutputStream", L"", &RecordingAudioOutputNative},
    {L"recordingVideoOutput", L"VideoOutputStream", L"", &RecordingVideoOutputNative},
};

} // namespace

void SetUpSoundNatives(VNVirtualMachine *pMachine)
{
    // The programs open sound files through the decoder registry, which
    // the engine's start-up would otherwise fill.
    KovaraGL::KGLAudioDecoderManager::Initialize();
    // Serves only the definitions below. When a native runs, it gets its caller's context as its
    // first argument.
    VNContext context(pMachine);
    KSystem::KParserErrorTracer tracer;
    for (const auto &native : s_aSoundNatives)
        pMachine->DefineNativeFunction(&context, &tracer, native.m_pwszName, native.m_pwszReturnType,
                                       native.m_pwszParameters, native.m_pfnNative);
}

} // namespace ClassLibTest
