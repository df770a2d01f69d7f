/*
 * Writes PCM sound and video frames into one AVI file through the platform's AVIFile library. Open
 * creates the file, PrepareAudio and PrepareVideo add their streams to it, WriteAudio and
 * WriteFrame append to those streams, and Close releases everything. The file and stream pointers
 * double as state: a null one makes the calls that depend on it fail. A compressor choice lives
 * apart from the file and takes effect when PrepareVideo reads it, so ChooseCompressor has to come
 * before PrepareVideo.
 */
#include "win32/kovaragl/kgl_windows_avi_writer.h"

#include "common/kovaragl/kgl_abstract_window.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <vfw.h>

#include <cstring>
#include <string>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowsAVIWriter, KovaraGL::KGLAudioOutputStream,
                            KovaraGL::KGLVideoOutputStream)

namespace KovaraGL {

namespace {

// Create, write, and let others read while the file is written.
const UINT kOpenMode = OF_CREATE | OF_WRITE | OF_SHARE_DENY_NONE;
// The dialog's title.
const wchar_t kChooseTitle[] = L"圧縮選択";
// The video stream's rate is frames per second in 16.16 fixed point.
const int64_t kRateScale = 0x10000;

// Whether the text passes through the ANSI code page unchanged.
bool FitsAnsiCodePage(const wchar_t *pwszText)
{
    // Without WC_NO_BEST_FIT_CHARS a character outside the code page could turn into a similar one
    // without setting bDefaulted, and the changed name would pass as unchanged.
    BOOL bDefaulted = FALSE;
    const int nBytes =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, pwszText, -1, nullptr, 0, nullptr, &bDefaulted);
    return nBytes > 0 && !bDefaulted;
}

// A name of the path that the library can open.  AVIFile (Wine's at least)
// opens its files through 8-bit names, in which characters outside the
// ANSI code page are lost: such a path is created here first and handed on
// by its short name, which is plain ASCII.  Empty when there is none.
std::wstring OpenablePath(const wchar_t *pwszPath)
{
    if (FitsAnsiCodePage(pwszPath))
        return pwszPath;
    // A short name exists only for a file that is on disk, so the file has to be created before
    // its short name can be asked for.
    HANDLE hFile = ::CreateFileW(pwszPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return std::wstring();
    ::CloseHandle(hFile);
    const DWORD nLength = ::GetShortPathNameW(pwszPath, nullptr, 0);
    std::wstring shortPath(nLength, L'\0');
    // The sizing call counts the terminator and the filling call does not, hence nLength - 1: for
    // a short path of 10 characters they return 11 and 10. A volume may hold no short name and
    // give back the long one, which the code page test catches; the file made above is then
    // removed.
    if (nLength == 0 || ::GetShortPathNameW(pwszPath, &shortPath[0], nLength) != nLength - 1 ||
        !FitsAnsiCodePage(shortPath.c_str()))
    {
        ::DeleteFileW(pwszPath);
        return std::wstring();
    }
    shortPath.resize(nLength - 1);
    return shortPath;
}

} // namespace

struct KGLWindowsAVIWriter::CompressorChoice
{
    COMPVARS vars;
};

// The dialog run on a window's UI thread, with the library initialised on
// that thread for as long as it is up.
class KGLWindowsAVIWriter::ChooseProcedure : public KSystem::KSyncProcedure
{
public:
    // The pointers are borrowed. The format and the compressor record must outlive Execute, which
    // ChooseCompressor ensures by waiting before it returns.
    ChooseProcedure(HWND hOwner, BITMAPINFOHEADER *pFormat, COMPVARS *pVars)
        : KSystem::KSyncProcedure(nullptr, false), m_hOwner(hOwner), m_pFormat(pFormat), m_pVars(pVars),
          m_bConfirmed(FALSE)
    {}

    int Execute() override
    {
        ::AVIFileInit();
        const KSystem::KAnsiText title(kChooseTitle);
        m_bConfirmed = ::ICCompressorChoose(m_hOwner, ICMF_CHOOSE_DATARATE | ICMF_CHOOSE_KEYFRAME, m_pFormat, nullptr,
                                            m_pVars, const_cast<char *>(title.Get()));
        ::AVIFileExit();
        // The user's answer is not in this return value; the caller reads it from Confirmed once
        // Wait has returned.
        return 0;
    }

    BOOL Confirmed() const { return m_bConfirmed; }

private:
    HWND m_hOwner;
    BITMAPINFOHEADER *m_pFormat;
    COMPVARS *m_pVars;
    BOOL m_bConfirmed;
};

// This initialisation is paired with the AVIFileExit in the destructor. ChooseProcedure makes a
// pair of its own on the UI thread.
KGLWindowsAVIWriter::KGLWindowsAVIWriter()
    : m_pFile(nullptr), m_pVideo(nullptr), m_pSourceVideo(nullptr), m_pSound(nullptr), m_pChoice(nullptr),
      m_bCompressorChosen(0), m_videoFormat{}, m_soundFormat{}, m_nFramesWritten(0), m_nSamplesWritten(0)
{
    ::AVIFileInit();
}

KGLWindowsAVIWriter::~KGLWindowsAVIWriter()
{
    // Streams and file must be released while the library is still initialised, so this comes
    // before AVIFileExit.
    Close();
    if (m_pChoice != nullptr)
    {
        // Only a record that counts as chosen can hold state the library allocated for it; one
        // fresh from ResetCompressorChoice holds plain values.
        if (m_bCompressorChosen != 0)
            ::ICCompressorFree(&m_pChoice->vars);
        delete m_pChoice;
    }
    ::AVIFileExit();
}

// Takes the pointer by reference and clears it, so that a second release does nothing and the null
// tests elsewhere see the stream as gone.
void KGLWindowsAVIWriter::ReleaseStream(IAVIStream *&pStream)
{
    if (pStream != nullptr)
        ::AVIStreamRelease(pStream);
    pStream = nullptr;
}

int KGLWindowsAVIWriter::Open(const wchar_t *pwszPath)
{
    // The old file is closed before the path is looked at, so a failed Open leaves the writer
    // closed, not on its former file.
    Close();
    if (pwszPath == nullptr)
        return 1;
    const std::wstring path = OpenablePath(pwszPath);
    PAVIFILE pFile = nullptr;
    if (path.empty() || ::AVIFileOpenW(&pFile, path.c_str(), kOpenMode, nullptr) != AVIERR_OK || pFile == nullptr)
        return 1;
    m_pFile = pFile;
    return 0;
}

int KGLWindowsAVIWriter::Close()
{
    // The compressed stream feeds the source stream, and both belong to the file, so they are
    // released in that order. The frame and sample counts and the formats keep their last values
    // until the next successful prepare call.
    ReleaseStream(m_pVideo);
    ReleaseStream(m_pSourceVideo);
    ReleaseStream(m_pSound);
    if (m_pFile != nullptr)
        ::AVIFileRelease(m_pFile);
    m_pFile = nullptr;
    return 0;
}

uint32_t KGLWindowsAVIWriter::GetVideoHandler() const
{
    return m_bCompressorChosen != 0 && m_pChoice != nullptr ? m_pChoice->vars.fccHandler : kHandlerDIB;
}

bool KGLWindowsAVIWriter::BuildBitmapHeader(const KGLImageInfo &info, BITMAPINFOHEADER &header)
{
    if (info.width <= 0 || info.height <= 0 || static_cast<uint32_t>(info.width) > kglMaxImageSide ||
        static_cast<uint32_t>(info.height) > kglMaxImageSide || info.depth == 0 || info.depth > 32)
        return false;
    // Lines are rounded up to whole 32-bit words: 101 pixels of 24 bits are 2424 bits, giving 2455
    // / 32 = 76 words, or 304 bytes.
    const uint64_t nLineBytes = (static_cast<uint64_t>(info.width) * info.depth + 31) / 32 * 4;
    const uint64_t nImageBytes = nLineBytes * static_cast<uint64_t>(info.height);
    if (nImageBytes > kglMaxImageBytes)
        return false;
    // The header is touched only after every check has passed; on false the caller's structure is
    // unchanged.
    std::memset(&header, 0, sizeof(header));
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = info.width;
    // A positive height marks a DIB stored bottom line first, which is the order WriteFrame
    // produces.
    header.biHeight = info.height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<WORD>(info.depth);
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(nImageBytes);
    return true;
}

void KGLWindowsAVIWriter::ResetCompressorChoice()
{
    if (m_pChoice == nullptr)
        m_pChoice = new CompressorChoice();
    COMPVARS &vars = m_pChoice->vars;
    // This wipes the record without freeing what it may point to, so it must not run on a choice
    // already made. ChooseCompressor calls it only while m_bCompressorChosen is 0.
    std::memset(&vars, 0, sizeof(vars));
    vars.cbSize = sizeof(COMPVARS);
    vars.dwFlags = ICMF_COMPVARS_VALID;
    vars.fccHandler = kHandlerDIB;
    vars.lQ = ICQUALITY_DEFAULT;
}

int KGLWindowsAVIWriter::ChooseCompressor(KGLAbstractWindow *pWindow, const KGLImageInfo *pInfo)
{
    BITMAPINFOHEADER format;
    if (pInfo == nullptr || !BuildBitmapHeader(*pInfo, format))
        return 1;
    // An earlier choice is kept and handed to the dialog as its starting record.
    if (m_bCompressorChosen == 0)
        ResetCompressorChoice();
    COMPVARS &vars = m_pChoice->vars;
    if (pWindow != nullptr)
    {
        // The procedure, the format and the reference to the record are used from the UI thread
        // while this frame is alive; the endless wait below keeps them valid. When the window
        // refuses the work, nothing is waited for.
        ChooseProcedure procedure(pWindow->GetWindowHandle(), &format, &vars);
        if (pWindow->PostUIThread(&procedure) != 0)
            return 1;
        procedure.Wait(-1);
        // The dialog ran: the record now holds a choice, the default one
        // when the user cancelled.
        m_bCompressorChosen = 1;
        return procedure.Confirmed() ? 0 : 1;
    }
    const KSystem::KAnsiText title(kChooseTitle);
    if (!::ICCompressorChoose(nullptr, ICMF_CHOOSE_DATARATE | ICMF_CHOOSE_KEYFRAME, &format, nullptr, &vars,
                              const_cast<char *>(title.Get())))
        return 1;
    // Reached only on confirmation. After a cancelled first dialog the flag stays 0, so the next
    // call starts from a reset record.
    m_bCompressorChosen = 1;
    return 0;
}

int KGLWindowsAVIWriter::PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples, const KGLMediaOptionalInfo *)
{
    if (m_pFile == nullptr || m_pSound != nullptr || pFormat == nullptr || pFormat->frequency == 0)
        return 1;
    // Computed in 64 bits so that the range checks see the true values before they are narrowed to
    // the 16-bit and 32-bit fields. Two channels of 16 bits give a block of 4 bytes and, at 44100,
    // an average of 176400.
    const uint64_t nBlock = static_cast<uint64_t>(pFormat->channels) * pFormat->bitsPerSample / 8;
    const uint64_t nAverage = nBlock * pFormat->frequency;
    if (nBlock == 0 || nBlock > 0xFFFF || pFormat->channels > 0xFFFF || pFormat->bitsPerSample > 0xFFFF ||
        nAverage > 0xFFFFFFFFu)
        return 1;
    KGLWaveFormat sound;
    sound.formatTag = KGLWaveFormat::tagPCM;
    sound.channels = static_cast<uint16_t>(pFormat->channels);
    sound.samplesPerSec = pFormat->frequency;
    sound.blockAlign = static_cast<uint16_t>(nBlock);
    sound.avgBytesPerSec = static_cast<uint32_t>(nAverage);
    sound.bitsPerSample = static_cast<uint16_t>(pFormat->bitsPerSample);
    sound.extraSize = 0;

    AVISTREAMINFOA info;
    std::memset(&info, 0, sizeof(info));
    info.fccType = streamtypeAUDIO;
    info.fccHandler = 1;
    // AVI takes rate over scale as samples per second: 176400 / 4 = 44100.
    info.dwScale = sound.blockAlign;
    info.dwRate = sound.avgBytesPerSec;
    info.dwLength = nSamples < 0 ? 0 : nSamples > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<DWORD>(nSamples);
    info.dwQuality = static_cast<DWORD>(-1);
    info.dwSampleSize = sound.blockAlign;
    std::strcpy(info.szName, "Audio stream");

    WAVEFORMATEX wave;
    wave.wFormatTag = sound.formatTag;
    wave.nChannels = sound.channels;
    wave.nSamplesPerSec = sound.samplesPerSec;
    wave.nAvgBytesPerSec = sound.avgBytesPerSec;
    wave.nBlockAlign = sound.blockAlign;
    wave.wBitsPerSample = sound.bitsPerSample;
    wave.cbSize = 0;

    PAVISTREAM pStream = nullptr;
    if (::AVIFileCreateStreamA(m_pFile, &pStream, &info) != AVIERR_OK || pStream == nullptr)
        return 1;
    if (::AVIStreamSetFormat(pStream, 0, &wave, KGLWaveFormat::kSize) != AVIERR_OK)
    {
        // The member was not set yet, so after this release the writer is as before the call and
        // PrepareAudio may be tried again.
        ReleaseStream(pStream);
        return 1;
    }
    m_pSound = pStream;
    m_soundFormat = sound;
    m_nSamplesWritten = 0;
    return 0;
}

uint32_t KGLWindowsAVIWriter::WriteAudio(const void *pBuffer, uint32_t nSamples)
{
    if (m_pSound == nullptr || pBuffer == nullptr || nSamples == 0 || m_soundFormat.blockAlign == 0)
        return 0;
    // One write of at most what a LONG counts in bytes.
    const uint32_t nMost = 0x7FFFFFFF / m_soundFormat.blockAlign;
    // A longer buffer is cut, not refused, so the caller must go by the returned count. With a
    // block of 4 bytes the limit is 536870911 samples, or 2147483644 bytes, and the byte count
    // below still fits a LONG.
    if (nSamples > nMost)
        nSamples = nMost;
    LONG nWritten = 0;
    // Appended at the library's end of the stream, which is the samples
    // written where the library counts the stream in samples (AVIFile under
    // Wine counts one unit a write and refuses any other position).
    const LONG nAt = ::AVIStreamStart(m_pSound) + ::AVIStreamLength(m_pSound);
    if (::AVIStreamWrite(m_pSound, nAt, static_cast<LONG>(nSamples), const_cast<void *>(pBuffer),
                         static_cast<LONG>(nSamples * m_soundFormat.blockAlign), AVIIF_KEYFRAME, &nWritten,
                         nullptr) != AVIERR_OK ||
        nWritten < 0)
        return 0;
    // The library's own count is added, not the number asked for.
    m_nSamplesWritten += static_cast<uint32_t>(nWritten);
    return static_cast<uint32_t>(nWritten);
}

int KGLWindowsAVIWriter::PrepareVideo(const KGLImageInfo *pInfo, int64_t nFrames, int64_t nDuration,
                                      const KGLMediaOptionalInfo *)
{
    // A duration of 0 would divide by zero; the rate is a 32-bit word.
    if (m_pFile == nullptr || m_pVideo != nullptr || pInfo == nullptr || nFrames <= 0 || nDuration <= 0 ||
        nFrames > INT64_MAX / (1000 * kRateScale))
        return 1;
    // The duration counts milliseconds: 300 frames over 10000 give 1966080, which over the scale
    // of 65536 is 30 frames per second. The check above bounds nFrames so that the product cannot
    // overflow. A very long duration can round the rate to 0, which is refused next.
    const int64_t nRate = nFrames * 1000 * kRateScale / nDuration;
    BITMAPINFOHEADER format;
    if (nRate <= 0 || nRate > 0xFFFFFFFF || !BuildBitmapHeader(*pInfo, format))
        return 1;
    // Read once here: a compressor chosen later affects only the next video stream.
    const uint32_t nHandler = GetVideoHandler();

    AVISTREAMINFOA info;
    std::memset(&info, 0, sizeof(info));
    info.fccType = streamtypeVIDEO;
    info.fccHandler = nHandler;
    info.dwScale = static_cast<DWORD>(kRateScale);
    info.dwRate = static_cast<DWORD>(nRate);
    info.rcFrame.right = pInfo->width;
    info.rcFrame.bottom = pInfo->height;
    info.dwQuality = static_cast<DWORD>(-1);
    std::strcpy(info.szName, "Video stream");

    PAVISTREAM pSource = nullptr;
    if (::AVIFileCreateStreamA(m_pFile, &pSource, &info) != AVIERR_OK || pSource == nullptr)
        return 1;
    PAVISTREAM pVideo = pSource;
    // "DIB " is no compression: the file's own stream takes the frames.
    if (nHandler != kHandlerDIB)
    {
        // The record exists here, because GetVideoHandler returns another handler than kHandlerDIB
        // only from a chosen record.
        const COMPVARS &vars = m_pChoice->vars;
        AVICOMPRESSOPTIONS options;
        std::memset(&options, 0, sizeof(options));
        options.fccType = streamtypeVIDEO;
        options.fccHandler = vars.fccHandler;
        options.dwKeyFrameEvery = static_cast<DWORD>(vars.lKey);
        options.dwQuality = static_cast<DWORD>(vars.lQ);
        options.dwBytesPerSecond = static_cast<DWORD>(vars.lDataRate);
        // A limit is switched on only when its value is above 0; otherwise the compressor is left
        // free in that respect.
        options.dwFlags =
            (vars.lDataRate > 0 ? AVICOMPRESSF_DATARATE : 0) | (vars.lKey > 0 ? AVICOMPRESSF_KEYFRAMES : 0);
        options.lpParms = vars.lpState;
        options.cbParms = static_cast<DWORD>(vars.cbState);
        pVideo = nullptr;
        // Frames written to the new stream are compressed and passed on to pSource, so both have
        // to stay open while writing.
        if (::AVIMakeCompressedStream(&pVideo, pSource, &options, nullptr) != AVIERR_OK || pVideo == nullptr)
        {
            ReleaseStream(pSource);
            return 1;
        }
    }
    // The format is always the uncompressed one, set on the stream that receives the frames; with
    // a compressor it describes the input.
    if (::AVIStreamSetFormat(pVideo, 0, &format, sizeof(format)) != AVIERR_OK)
    {
        // Without compression both names stand for one reference, which must be released once.
        if (pVideo != pSource)
            ReleaseStream(pVideo);
        ReleaseStream(pSource);
        return 1;
    }
    m_pVideo = pVideo;
    // Null when there is no separate source, so that Close does not release the same stream twice.
    m_pSourceVideo = pVideo != pSource ? pSource : nullptr;
    m_videoFormat = format;
    m_nFramesWritten = 0;
    return 0;
}

int KGLWindowsAVIWriter::WriteFrame(const KGLImageInfo *pInfo, const void *pPixels)
{
    BITMAPINFOHEADER format;
    if (m_pVideo == nullptr || pInfo == nullptr || pPixels == nullptr || !BuildBitmapHeader(*pInfo, format))
        return 1;
    uint8_t *pFrame = m_arrayFrame.EnsureLength(format.biSizeImage);
    if (pFrame == nullptr)
        return 1;
    const uint32_t nHeight = static_cast<uint32_t>(pInfo->height);
    // The bytes that carry pixels, against nDIBLine with its padding: 303 and 304 for 101 pixels
    // of 24 bits.
    const uint32_t nLineBytes = (static_cast<uint32_t>(pInfo->width) * pInfo->depth + 7) / 8;
    const uint32_t nDIBLine = format.biSizeImage / nHeight;
    const uint8_t *pSource = static_cast<const uint8_t *>(pPixels);
    for (uint32_t y = 0; y < nHeight; ++y)
    {
        uint8_t *pLine = pFrame + static_cast<size_t>(nHeight - 1 - y) * nDIBLine;
        std::memcpy(pLine, pSource + static_cast<intptr_t>(y) * pInfo->pitchLine, nLineBytes);
        // The buffer is kept between frames; clearing the padding keeps old bytes out of the file.
        std::memset(pLine + nLineBytes, 0, nDIBLine - nLineBytes);
    }
    if (::AVIStreamWrite(m_pVideo, static_cast<LONG>(m_nFramesWritten), 1, pFrame,
                         static_cast<LONG>(format.biSizeImage), AVIIF_KEYFRAME, nullptr, nullptr) != AVIERR_OK)
        return 1;
    // Counted only after a successful write, so the next frame takes the position of one that
    // failed.
    ++m_nFramesWritten;
    return 0;
}

} // namespace KovaraGL
