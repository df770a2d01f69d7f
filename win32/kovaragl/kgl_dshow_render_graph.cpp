// The render player's graph side: building a DirectShow graph around the
// engine's renderer, from a native path (Open) or from any engine file
// object through the engine's source filter (OpenFile).
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_environment_interface.h"
#include "win32/kovaragl/kgl_avi_reader.h"
#include "win32/kovaragl/kgl_dshow_file_source.h"
#include "win32/kovaragl/kgl_dshow_graph_worker.h"
#include "win32/kovaragl/kgl_dshow_render_media_player.h"
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cstring>

namespace KovaraGL {

namespace {

template <class T> void QueryFace(IGraphBuilder *pGraph, REFIID riid, T *&p)
{
    p = nullptr;
    if (FAILED(pGraph->QueryInterface(riid, reinterpret_cast<void **>(&p))))
        p = nullptr;
}

// True for a file that announces itself as an AVI file ("RIFF", size,
// "AVI ") but whose headers the engine's AVI reader refuses: the system's
// splitter can wait for ever on such a file while the graph is built.  Any
// other file is left to the graph.  The file is read from its start and
// left there.
bool IsRefusedAviFile(KSystem::KFileInterface *pFile)
{
    uint8_t header[12] = {0};
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    const uint32_t nRead = pFile->GetInputStream()->Read(header, sizeof header);
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    if (nRead < 4 || std::memcmp(header, "RIFF", 4) != 0)
        return false;
    // A RIFF file too short to say its form, or an AVI file the reader
    // cannot read.
    if (nRead < sizeof header)
        return true;
    if (std::memcmp(header + 8, "AVI ", 4) != 0)
        return false;
    KGLWindowsAVIReader reader;
    const bool bRefused = reader.Open(pFile, false) != 0;
    reader.Close();
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    return bRefused;
}

} // namespace

int KGLDSRenderMediaPlayer::CreateGraph()
{
    Close();
    IGraphBuilder *pGraph = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                  IID_IGraphBuilder, reinterpret_cast<void **>(&pGraph))) ||
        pGraph == nullptr)
        return 1;
    m_pGraph = pGraph;
    Filter *pRenderer = new Filter(this);
    AttachRenderer(pRenderer);
    if (FAILED(m_pGraph->AddFilter(pRenderer, L"Renderer")))
    {
        Close();
        return 1;
    }
    return 0;
}

int KGLDSRenderMediaPlayer::QueryGraphFaces(bool bShowVideoWindow)
{
    QueryFace(m_pGraph, IID_IMediaControl, m_pMediaControl);
    if (m_pMediaControl == nullptr)
    {
        // No control operation could work on such a graph.
        Close();
        return 1;
    }
    QueryFace(m_pGraph, IID_IVideoWindow, m_pVideoWindow);
    QueryFace(m_pGraph, IID_IBasicAudio, m_pBasicAudio);
    QueryFace(m_pGraph, IID_IBasicVideo, m_pBasicVideo);
    QueryFace(m_pGraph, IID_IMediaPosition, m_pMediaPosition);
    QueryFace(m_pGraph, IID_IMediaEvent, m_pMediaEvent);
    if (m_pVideoWindow != nullptr)
    {
        // A stream the engine's renderer refused went to a system video
        // renderer; its window never shows itself on its own.
        m_pVideoWindow->put_AutoShow(OAFALSE);
        m_pVideoWindow->put_Visible(bShowVideoWindow ? OATRUE : OAFALSE);
    }
    return 0;
}

int KGLDSRenderMediaPlayer::Open(const wchar_t *pwszPath, int64_t, KSystem::KEnvironmentInterface *pEnvironment)
{
    try
    {
        if (pwszPath == nullptr)
        {
            Close();
            return 1;
        }
        if (CreateGraph() != 0)
            return 1;
        if (KSystem::GetNativeFilePath(m_strPath, pwszPath) != 0)
        {
            // Only a plain file on disk can be handed to the graph by path;
            // files inside archives go through OpenFile.
            KSystem::KFileInterface *pFile = pEnvironment != nullptr
                                                 ? pEnvironment->OpenFile(pwszPath, kOpenFileFlags)
                                                 : KSystem::OpenFile(pwszPath, kOpenFileFlags);
            KSystem::KFile *pNative = KSystem::TypedCast<KSystem::KFile>(pFile);
            if (pNative != nullptr)
                m_strPath = pNative->GetFilePath();
            delete pFile;
            if (pNative == nullptr || m_strPath.GetLength() == 0)
            {
                Close();
                return 1;
            }
        }
        KSystem::KFileInterface *pCheck = KSystem::OpenFile(m_strPath.GetBuffer(), kOpenFileFlags);
        const bool bRefused = pCheck == nullptr || IsRefusedAviFile(pCheck);
        delete pCheck;
        long hrRendered = E_FAIL;
        if (bRefused ||
            RenderGraphBounded(m_pGraph, nullptr, m_strPath.GetBuffer(), kGraphBuildBoundMs, &hrRendered) != 0 ||
            FAILED(hrRendered))
        {
            Close();
            return 1;
        }
        return QueryGraphFaces(true);
    }
    catch (...)
    {
        Close();
        return 1;
    }
}

int KGLDSRenderMediaPlayer::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t)
{
    try
    {
        if (pFile == nullptr || CreateGraph() != 0)
            return 1;
        if (IsRefusedAviFile(pFile))
        {
            Close();
            return 1;
        }
        // The caller keeps the file when opening fails, as with the other
        // players; the filter owns it only once the graph stands.
        m_pSource = new KGLDSFileSource(pFile, false);
        if (FAILED(m_pGraph->AddFilter(m_pSource, L"SourceFile")))
        {
            Close();
            return 1;
        }
        long hrRendered = E_FAIL;
        if (RenderGraphBounded(m_pGraph, m_pSource->GetOutputPin(), nullptr, kGraphBuildBoundMs, &hrRendered) != 0)
        {
            // The graph stays with its worker; the file, still the caller's,
            // is taken from it first.
            m_pSource->DetachFile();
            Close();
            return 1;
        }
        if (FAILED(hrRendered) || QueryGraphFaces(false) != 0)
        {
            Close();
            return 1;
        }
        m_pSource->SetOwnsFile(bDeleteFile);
        return 0;
    }
    catch (...)
    {
        Close();
        return 1;
    }
}

} // namespace KovaraGL
