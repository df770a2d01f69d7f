/*
 * Plays sounds and play lists on numbered channels, driven by scenario tags. A tag handler finds
 * or creates its channel, which opens a single player or a play list and starts it; OnFrame then
 * moves each list on when its current entry has ended. A player that is to fade out leaves its
 * channel for a separate fading list, so the channel can be reused or deleted at once, and OnFrame
 * deletes it when the fade is over. Channels, fading players and line names share one lock, which
 * nested calls take again. Saving writes one element per channel, and restoring clears everything
 * and reopens the files.
 */
#include "common/calvoria/cgl_sound_processor.h"

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lock.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/media/kgl_audio_player.h"

#include <cwchar>
#include <string>

namespace CalvoriaGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(CalvoriaGL::CGLSoundProcessor, CalvoriaGL::CGLLumicFuncProcessor)

CGLTagRecord *CGLSoundProcessor::s_pTagList = nullptr;

namespace {

using KovaraGL::KGLAudioPlayer;

// The position is the line number, as the constructor copies the names in this order and
// FindVolumeLine returns the index: "music" is 4, which TagSoundPlay turns into the mask 1 << 4 =
// 0x10. Reordering changes what saved "vol_lines" masks mean.
const wchar_t *const kBuiltInLines[] = {L"total", L"total2", L"composition", L"system", L"music", L"sound", L"voice"};

// Used both to write and to read the saved "loop" attribute, so a renamed entry no longer matches
// older saved states. The null name ends the table.
const KSystem::KXMLDocument::EnumEntry kLoopNames[] = {
    {L"no", CGLSoundProcessor::loopNo},
    {L"force", CGLSoundProcessor::loopForce},
    {L"auto", CGLSoundProcessor::loopAuto},
    {nullptr, 0},
};

const void *Handler(CGLTagHandler pfnHandler)
{
    return reinterpret_cast<const void *>(pfnHandler);
}

CGLSoundProcessor *SoundOf(CGLLumicProcessor *pProcessor)
{
    // The cast is unchecked: it holds only because these handlers are registered for this
    // processor's own tags.
    return static_cast<CGLSoundProcessor *>(pProcessor);
}

const wchar_t *AttributeOf(KSystem::KXMLDocument *pElement, const wchar_t *pwszName)
{
    // Null means the attribute is absent, which callers tell apart from one that is present but
    // empty. The text belongs to the element, so it must not outlive it or a change of the
    // attribute.
    const KSystem::KString *pValue = pElement->GetAttribute(pwszName);
    return pValue != nullptr ? CGLTextOf(*pValue) : nullptr;
}

bool IsElement(KSystem::KXMLDocument *pNode, const wchar_t *pwszTag)
{
    return pNode != nullptr && pNode->GetNodeType() == KSystem::KXMLDocument::nodeElement &&
           std::wcscmp(CGLTextOf(pNode->GetTag()), pwszTag) == 0;
}

// ASCII letters folded, every other unit compared as it is.
bool EqualsFolded(const wchar_t *p, const wchar_t *q)
{
    for (;; ++p, ++q)
    {
        wchar_t a = *p, b = *q;
        if (a >= L'A' && a <= L'Z')
            a = (wchar_t)(a - L'A' + L'a');
        if (b >= L'A' && b <= L'Z')
            b = (wchar_t)(b - L'A' + L'a');
        // The difference is tested before the end, so a zero unit matches only another zero: "xm"
        // against "xml" stops here at 0 and 'l'.
        if (a != b)
            return false;
        if (a == 0)
            return true;
    }
}

// The text after the last "." of the last path component (empty without).
std::wstring ExtensionOf(const std::wstring &strName)
{
    // The dot has to lie inside the last component: "v1.2\theme" has its dot at 2 and its name at
    // 5, so it has no extension. "theme." gives an empty text as well, which OpenSound tells apart
    // by the last character.
    const size_t nSeparator = strName.find_last_of(L"\\/");
    const size_t nStart = nSeparator == std::wstring::npos ? 0 : nSeparator + 1;
    const size_t nDot = strName.find_last_of(L'.');
    if (nDot == std::wstring::npos || nDot < nStart)
        return std::wstring();
    return strName.substr(nDot + 1);
}

void ReportTo(CGLSoundProcessor *pReporter, const std::wstring &strMessage)
{
    if (pReporter != nullptr)
        pReporter->Report(strMessage.c_str());
}

} // namespace

CGLTagRecord CGLSoundProcessor::s_aTagRecords[tagCount] = {
    {L"sound_play", Handler(&CGLSoundProcessor::TagSoundPlay), nullptr},
    {L"sound_stop", Handler(&CGLSoundProcessor::TagSoundStop), nullptr},
    {L"sound_volume", Handler(&CGLSoundProcessor::TagSoundVolume), nullptr},
    {L"sound_wait", Handler(&CGLSoundProcessor::TagSoundWait), nullptr},
};

// Play lists ------------------------------------------------------------------------

bool CGLSoundProcessor::PlayList::Load(const wchar_t *pwszPath, CGLSoundProcessor *pReporter)
{
    KSystem::KXMLDocument document;
    if (pwszPath == nullptr || document.LoadFile(pwszPath, nullptr) != KSystem::statusSuccess)
        return false;
    return Read(&document, pReporter);
}

bool CGLSoundProcessor::PlayList::Read(KSystem::KXMLDocument *pDocument, CGLSoundProcessor *pReporter)
{
    // The list is reset before the document is examined, so a failed read leaves it empty and in
    // order instead of holding old entries.
    m_arrayFiles.clear();
    m_nPlayOrder = orderInOrder;
    KSystem::KXMLDocument *pSmil = pDocument != nullptr ? pDocument->GetChild(L"smil") : nullptr;
    KSystem::KXMLDocument *pBody = pSmil != nullptr ? pSmil->GetChild(L"body") : nullptr;
    KSystem::KXMLDocument *pSeq = pBody != nullptr ? pBody->GetChild(L"seq") : nullptr;
    if (pSeq == nullptr)
        return false;
    // An absent or unknown "play_order" leaves the order at orderInOrder, set above.
    const wchar_t *pwszOrder = AttributeOf(pSeq, L"play_order");
    if (pwszOrder != nullptr)
    {
        if (std::wcscmp(pwszOrder, L"in_order") == 0)
            m_nPlayOrder = orderInOrder;
        else if (std::wcscmp(pwszOrder, L"reverse") == 0)
            m_nPlayOrder = orderReverse;
        else if (std::wcscmp(pwszOrder, L"random") == 0)
            m_nPlayOrder = orderRandom;
    }
    for (uint32_t i = 0; i < pSeq->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pMedia = pSeq->GetChildAt(i);
        if (!IsElement(pMedia, L"media"))
            continue;
        const KSystem::KString *pSource = pMedia->GetAttribute(L"src");
        if (pSource == nullptr)
            continue;
        // An entry that is too long is skipped and reading goes on, while a full list ends it. The
        // length is tested first, so skipped entries do not use up places.
        if (pSource->GetLength() > maxNameLength)
        {
            ReportTo(pReporter, L"CGLSoundProcessor:error:a play list entry longer than " +
                                    std::to_wstring(maxNameLength) + L" units is left out\n");
            continue;
        }
        if (m_arrayFiles.size() >= maxPlayListEntries)
        {
            ReportTo(pReporter, L"CGLSoundProcessor:error:the play list is cut after " +
                                    std::to_wstring(maxPlayListEntries) + L" entries\n");
            break;
        }
        m_arrayFiles.emplace_back(new KSystem::KString(*pSource));
    }
    // A "seq" without usable media still counts as read; Play then finds a count of 0 and does
    // nothing.
    return true;
}

// Channels --------------------------------------------------------------------------

CGLSoundProcessor::SoundChannel::SoundChannel()
    : m_pPlayer(nullptr), m_pPlayList(nullptr), m_fPlaying(false), m_iCurrent(0), m_nLoop(loopNo),
      m_nVolumeLines(1u << KGLAudioPlayer::lineMusic), m_rVolumeLeft(1.0), m_rVolumeRight(1.0)
{
    m_random.Randomize();
}

CGLSoundProcessor::SoundChannel::~SoundChannel()
{
    DeletePlayer();
    delete m_pPlayList;
}

void CGLSoundProcessor::SoundChannel::DeletePlayer()
{
    delete m_pPlayer;
    m_pPlayer = nullptr;
}

KGLAudioPlayer *CGLSoundProcessor::SoundChannel::DetachPlayer()
{
    // Ownership passes to the caller, and the channel's destructor no longer reaches the player.
    KGLAudioPlayer *pPlayer = m_pPlayer;
    m_pPlayer = nullptr;
    return pPlayer;
}

void CGLSoundProcessor::SoundChannel::ApplyVolume()
{
    if (m_pPlayer == nullptr)
        return;
    // The default lines are added only on the way to the player. m_nVolumeLines keeps the
    // channel's own mask, and that is what WriteState saves.
    m_pPlayer->SetVolumeLineMask(m_nVolumeLines | KGLAudioPlayer::kDefaultLineMask);
    m_pPlayer->ComputeOutputVolume();
    m_pPlayer->SetVolume((float)m_rVolumeLeft, (float)m_rVolumeRight);
}

bool CGLSoundProcessor::SoundChannel::OpenSound(const wchar_t *pwszFile, CGLSoundProcessor *pReporter)
{
    // Whatever the channel held is deleted at once, without a fade, even when the new sound fails
    // to open. TagSoundPlay therefore detaches a playing player before it calls this.
    DeletePlayer();
    delete m_pPlayList;
    m_pPlayList = nullptr;
    m_fPlaying = false;
    m_iCurrent = 0;
    const std::wstring strName = pwszFile != nullptr ? pwszFile : L"";
    if (strName.size() > maxNameLength)
    {
        m_strFile = KSystem::KString();
        ReportTo(pReporter, L"CGLSoundProcessor:error:a sound name longer than " + std::to_wstring(maxNameLength) +
                                L" units is refused\n");
        return false;
    }
    m_strFile = strName.c_str();
    const std::wstring strExtension = ExtensionOf(strName);
    // A play list is only read here and no player is created; Play or ReadState opens an entry
    // later.
    if (EqualsFolded(strExtension.c_str(), L"xml") || EqualsFolded(strExtension.c_str(), L"wpl"))
    {
        std::unique_ptr<PlayList> pList(new PlayList);
        if (!pList->Load(CGLTextOf(m_strFile), pReporter))
            return false;
        m_pPlayList = pList.release();
        return true;
    }
    // "theme" and "theme." both become "theme.qma", while "theme.ogg" stays. The completed name is
    // kept in m_strFile, so a saved channel reopens exactly this file.
    if (strExtension.empty())
    {
        if (strName.empty() || strName.back() != L'.')
            m_strFile += L".";
        m_strFile += L"qma";
    }
    std::unique_ptr<KGLAudioPlayer> pPlayer(new KGLAudioPlayer);
    if (pPlayer->Open(CGLTextOf(m_strFile), 0, nullptr) != KSystem::statusSuccess)
        return false;
    // The player is adopted only once it is open, so a failure leaves the channel without one.
    // ApplyVolume then hands it the volume and lines set earlier, which the channel keeps across
    // sounds.
    m_pPlayer = pPlayer.release();
    ApplyVolume();
    return true;
}

void CGLSoundProcessor::SoundChannel::Play()
{
    if (m_fPlaying)
        return;
    if (m_pPlayList != nullptr)
    {
        const uint32_t n = m_pPlayList->GetCount();
        if (n == 0)
            return;
        uint32_t nIndex;
        // With 3 entries, in order starts at 0 and reverse at 2; random draws an index for a count
        // of 3.
        switch (m_pPlayList->m_nPlayOrder)
        {
        case PlayList::orderInOrder:
            nIndex = 0;
            break;
        case PlayList::orderReverse:
            nIndex = n - 1;
            break;
        case PlayList::orderRandom:
            m_random.Randomize();
            nIndex = m_random.NextRandom(n);
            break;
        default:
            m_fPlaying = true;
            return;
        }
        // The result is ignored on purpose of the flag below: with m_fPlaying set, PlayNextEntry
        // moves on from an entry that did not open.
        OpenPlayListEntry(nIndex);
        m_fPlaying = true;
        return;
    }
    if (m_pPlayer == nullptr)
    {
        m_fPlaying = false;
        return;
    }
    // loopAuto makes no call, which leaves the player's own loop setting as it is. The values are
    // passed on just before playing, so a mode set earlier through SetLoop takes effect here.
    if (m_nLoop == loopNo || m_nLoop == loopForce)
        m_pPlayer->SetLoop(m_nLoop == loopForce, -1, -1);
    m_fPlaying = m_pPlayer->Play(0) == KSystem::statusSuccess;
}

int CGLSoundProcessor::SoundChannel::OpenPlayListEntry(uint32_t nIndex)
{
    // The index is stored before it is checked, so PlayNextEntry counts on from the entry that was
    // asked for even if it fails to open.
    m_iCurrent = nIndex;
    if (m_pPlayList == nullptr || nIndex >= m_pPlayList->GetCount() || m_pPlayList->m_arrayFiles[nIndex] == nullptr)
        return KSystem::statusFailed;
    DeletePlayer();
    m_pPlayer = new KGLAudioPlayer;
    const int nResult = m_pPlayer->Open(CGLTextOf(*m_pPlayList->m_arrayFiles[nIndex]), 0, nullptr);
    // A failed player stays: the next frame moves on from it.
    if (nResult != KSystem::statusSuccess)
        return nResult;
    ApplyVolume();
    return m_pPlayer->Play(0);
}

bool CGLSoundProcessor::SoundChannel::IsChannelPlaying()
{
    // A list counts as playing through the gaps between its entries, until it ends or is stopped.
    // A single sound also needs its player to be running, so it ends by itself without the flag
    // being cleared.
    if (m_pPlayList != nullptr)
        return m_fPlaying;
    return m_fPlaying && m_pPlayer != nullptr && m_pPlayer->IsPlaying();
}

void CGLSoundProcessor::SoundChannel::StartEntryAfterEnd()
{
    const uint32_t n = m_pPlayList->GetCount();
    // Only loopForce starts a list again; with loopNo and loopAuto it stops after its last entry.
    if (m_nLoop != loopForce || n == 0)
    {
        m_fPlaying = false;
        return;
    }
    uint32_t nIndex = 0;
    if (m_pPlayList->m_nPlayOrder == PlayList::orderReverse)
        nIndex = n - 1;
    else if (m_pPlayList->m_nPlayOrder == PlayList::orderRandom)
    {
        m_random.Randomize();
        nIndex = m_random.NextRandom(n);
    }
    OpenPlayListEntry(nIndex);
}

void CGLSoundProcessor::SoundChannel::PlayNextEntry()
{
    // This runs every frame and does nothing until the current player has stopped. A missing
    // player counts as stopped, too.
    if (m_pPlayList == nullptr || !m_fPlaying || (m_pPlayer != nullptr && m_pPlayer->IsPlaying()))
        return;
    const uint32_t n = m_pPlayList->GetCount();
    bool bEnd = false;
    uint32_t nNext = m_iCurrent;
    // With 3 entries, in order goes from 2 to 3, which is past the end. In reverse the end is at
    // 0, where m_iCurrent - 1 wraps but is not used, because bEnd is set. Random order sets no
    // end, so it goes on until the channel is stopped, whatever the loop mode.
    switch (m_pPlayList->m_nPlayOrder)
    {
    case PlayList::orderInOrder:
        nNext = m_iCurrent + 1;
        bEnd = nNext >= n;
        break;
    case PlayList::orderReverse:
        bEnd = m_iCurrent == 0;
        nNext = m_iCurrent - 1;
        break;
    case PlayList::orderRandom:
        nNext = n != 0 ? m_random.NextRandom(n) : 0;
        break;
    default:
        break;
    }
    if (bEnd)
        StartEntryAfterEnd();
    else
        OpenPlayListEntry(nNext);
}

void CGLSoundProcessor::SoundChannel::SetVolume(double rLeft, double rRight)
{
    m_rVolumeLeft = rLeft;
    m_rVolumeRight = rRight;
    ApplyVolume();
}

void CGLSoundProcessor::SoundChannel::FadeVolume(int64_t nTime, double rLeft, double rRight)
{
    // The target is stored at once, not when the fade is done: a state saved meanwhile, or the
    // next list entry, gets the final volume. Without a player the values simply wait for the next
    // sound.
    m_rVolumeLeft = rLeft;
    m_rVolumeRight = rRight;
    if (m_pPlayer == nullptr)
        return;
    const float volumes[2] = {(float)rLeft, (float)rRight};
    // The time is clamped to 32 bits, as a plain cast would wrap: -5 gives 0, and 5000000000 gives
    // 4294967295 instead of 705032704.
    m_pPlayer->BeginFadeVolume(volumes, 2, nTime <= 0 ? 0u : nTime > UINT32_MAX ? UINT32_MAX : (uint32_t)nTime);
}

void CGLSoundProcessor::SoundChannel::SetVolumeLines(uint32_t nMask)
{
    m_nVolumeLines = nMask;
    ApplyVolume();
}

KGLAudioPlayer *CGLSoundProcessor::SoundChannel::Stop(int64_t nFadeOut)
{
    if (IsChannelPlaying())
    {
        if (m_pPlayer != nullptr)
        {
            if (nFadeOut > 0)
            {
                const float silent[2] = {0.0f, 0.0f};
                m_pPlayer->BeginFadeVolume(silent, 2, nFadeOut > UINT32_MAX ? UINT32_MAX : (uint32_t)nFadeOut);
            }
            else
                m_pPlayer->Stop();
        }
        m_fPlaying = false;
    }
    // With a fade the caller receives the player and owns it, and the channel is left without one.
    // Without a fade the stopped player stays in the channel and null is returned.
    return nFadeOut > 0 ? DetachPlayer() : nullptr;
}

void CGLSoundProcessor::SoundChannel::WriteState(KSystem::KXMLDocument *pElement)
{
    pElement->SetAttribute(L"file", CGLTextOf(m_strFile));
    // Written only for a list, the one case in which ReadState looks for it.
    if (m_pPlayList != nullptr)
        pElement->SetAttrInteger(L"current", m_iCurrent);
    if (m_nLoop >= loopNo && m_nLoop <= loopAuto)
        pElement->SetAttrEnum(L"loop", kLoopNames, m_nLoop);
    pElement->SetAttrHexInteger(L"vol_lines", m_nVolumeLines);
    pElement->SetAttrReal(L"vol_left", m_rVolumeLeft);
    pElement->SetAttrReal(L"vol_right", m_rVolumeRight);
    if (IsChannelPlaying())
    {
        pElement->SetAttrInteger(L"play", 1);
        if (m_pPlayer != nullptr)
            pElement->SetAttrInteger(L"pos", m_pPlayer->GetPosition());
    }
}

void CGLSoundProcessor::SoundChannel::ReadState(KSystem::KXMLDocument *pElement, CGLSoundProcessor *pReporter)
{
    const wchar_t *pwszLoop = AttributeOf(pElement, L"loop");
    if (pwszLoop != nullptr)
        m_nLoop = (int32_t)KSystem::KXMLDocument::FindEnumValue(kLoopNames, pwszLoop, m_nLoop);
    // Mask and volumes are read before OpenSound, because opening applies them to the new player.
    // Attributes that are absent leave the channel's present values.
    m_nVolumeLines = (uint32_t)pElement->GetAttrHexInteger(L"vol_lines", m_nVolumeLines);
    m_rVolumeLeft = pElement->GetAttrReal(L"vol_left", m_rVolumeLeft);
    m_rVolumeRight = pElement->GetAttrReal(L"vol_right", m_rVolumeRight);
    const KSystem::KString strFile = pElement->GetAttrString(L"file", L"");
    OpenSound(CGLTextOf(strFile), pReporter);
    if (m_pPlayList != nullptr)
    {
        const int64_t nCurrent = pElement->GetAttrInteger(L"current", 0);
        // Values that do not fit become UINT32_MAX, an index past the list that OpenPlayListEntry
        // refuses. A plain cast would turn 4294967296 into entry 0.
        OpenPlayListEntry(nCurrent < 0 || nCurrent > UINT32_MAX ? UINT32_MAX : (uint32_t)nCurrent);
    }
    if (pElement->GetAttrInteger(L"play", 0) == 0 || m_pPlayer == nullptr)
        return;
    // The loop goes first: setting it prepares the player's sound anew,
    // which would lose a position sought before.
    if (m_pPlayList == nullptr && (m_nLoop == loopNo || m_nLoop == loopForce))
        m_pPlayer->SetLoop(m_nLoop == loopForce, -1, -1);
    m_pPlayer->SeekPosition(pElement->GetAttrInteger(L"pos", 0));
    m_pPlayer->Play(0);
    m_fPlaying = true;
}

// The processor ---------------------------------------------------------------------

CGLSoundProcessor::CGLSoundProcessor() : CGLLumicFuncProcessor(s_pTagList, L"sound"), m_csChannels(NewLockSection())
{
    for (const wchar_t *pwszId : kBuiltInLines)
        m_arrayLineIDs.emplace_back(pwszId);
}

CGLSoundProcessor::~CGLSoundProcessor()
{
    // Channels and fading players are deleted while the lock section still exists; it goes last.
    m_arrayChannels.clear();
    m_arrayFading.clear();
    DeleteLockSection(m_csChannels);
}

NSLObject *CGLSoundProcessor::CreateObject()
{
    return new CGLSoundProcessor;
}

void CGLSoundProcessor::Report(const wchar_t *pwszMessage)
{
    if (m_pKernel != nullptr)
        m_pKernel->ErrorOutput(pwszMessage);
}

bool CGLSoundProcessor::AcceptsChannel(int64_t nChannel)
{
    // This bound is checked before GetChannel resizes the vector, so a huge number from a script
    // or saved state cannot make it grow without limit.
    if (nChannel >= 0 && nChannel < maxChannels)
        return true;
    Report((L"CGLSoundProcessor:error:channel " + std::to_wstring(nChannel) +
            L" is ignored (channels are numbered 0 to " + std::to_wstring(maxChannels - 1) + L")\n")
               .c_str());
    return false;
}

CGLSoundProcessor::SoundChannel *CGLSoundProcessor::GetChannel(int64_t nChannel)
{
    CGLLockHold hold(m_csChannels);
    if (!AcceptsChannel(nChannel))
        return nullptr;
    // Asking for channel 5 in an empty vector makes six slots, of which 0 to 4 stay null, so loops
    // over the channels must test for null. The slots hold pointers, so growing the vector does
    // not move existing channels.
    if ((uint64_t)nChannel >= m_arrayChannels.size())
        m_arrayChannels.resize((size_t)nChannel + 1);
    std::unique_ptr<SoundChannel> &pChannel = m_arrayChannels[(size_t)nChannel];
    if (pChannel == nullptr)
        pChannel.reset(new SoundChannel);
    return pChannel.get();
}

CGLSoundProcessor::SoundChannel *CGLSoundProcessor::FindChannel(int64_t nChannel)
{
    CGLLockHold hold(m_csChannels);
    // Unlike GetChannel, this creates nothing and reports nothing; null stands for an unused slot
    // as well as for a number out of range.
    if (nChannel < 0 || (uint64_t)nChannel >= m_arrayChannels.size())
        return nullptr;
    return m_arrayChannels[(size_t)nChannel].get();
}

uint32_t CGLSoundProcessor::GetChannelCount()
{
    CGLLockHold hold(m_csChannels);
    // Counts slots up to the highest channel used, including empty ones.
    return (uint32_t)m_arrayChannels.size();
}

bool CGLSoundProcessor::OpenSound(int64_t nChannel, const wchar_t *pwszFile)
{
    CGLLockHold hold(m_csChannels);
    SoundChannel *pChannel = GetChannel(nChannel);
    return pChannel != nullptr && pChannel->OpenSound(pwszFile, this);
}

void CGLSoundProcessor::SetVolume(int64_t nChannel, double rLeft, double rRight)
{
    CGLLockHold hold(m_csChannels);
    SoundChannel *pChannel = GetChannel(nChannel);
    if (pChannel != nullptr)
        pChannel->SetVolume(rLeft, rRight);
}

void CGLSoundProcessor::FadeVolume(int64_t nChannel, int64_t nTime, double rLeft, double rRight)
{
    CGLLockHold hold(m_csChannels);
    SoundChannel *pChannel = GetChannel(nChannel);
    if (pChannel != nullptr)
        pChannel->FadeVolume(nTime, rLeft, rRight);
}

void CGLSoundProcessor::SetLoop(int64_t nChannel, int32_t nMode)
{
    CGLLockHold hold(m_csChannels);
    SoundChannel *pChannel = GetChannel(nChannel);
    // Only stored: a single sound takes it up at its next Play, a play list when it reaches its
    // end.
    if (pChannel != nullptr)
        pChannel->m_nLoop = nMode;
}

void CGLSoundProcessor::SetVolumeLines(int64_t nChannel, uint32_t nMask)
{
    CGLLockHold hold(m_csChannels);
    SoundChannel *pChannel = GetChannel(nChannel);
    if (pChannel != nullptr)
        pChannel->SetVolumeLines(nMask);
}

void CGLSoundProcessor::Play(int64_t nChannel)
{
    CGLLockHold hold(m_csChannels);
    SoundChannel *pChannel = GetChannel(nChannel);
    if (pChannel != nullptr)
        pChannel->Play();
}

void CGLSoundProcessor::Stop(int64_t nChannel, int64_t nFadeOut)
{
    CGLLockHold hold(m_csChannels);
    SoundChannel *pChannel = GetChannel(nChannel);
    // A fading player moves to the fading list under the same lock, so no frame can pass between
    // the two steps. Without a fade Stop returns null, which AddFadingPlayer ignores.
    if (pChannel != nullptr)
        AddFadingPlayer(pChannel->Stop(nFadeOut));
}

void CGLSoundProcessor::StopAll(int64_t nFadeOut)
{
    CGLLockHold hold(m_csChannels);
    for (auto &pChannel : m_arrayChannels)
        if (pChannel != nullptr)
            AddFadingPlayer(pChannel->Stop(nFadeOut));
}

void CGLSoundProcessor::DeleteChannel(int64_t nChannel)
{
    CGLLockHold hold(m_csChannels);
    // The slot is emptied but not erased, which would renumber the channels after it. Players
    // already on the fading list are not affected.
    if (nChannel >= 0 && (uint64_t)nChannel < m_arrayChannels.size())
        m_arrayChannels[(size_t)nChannel].reset();
}

void CGLSoundProcessor::DeleteAllChannels()
{
    CGLLockHold hold(m_csChannels);
    m_arrayChannels.clear();
}

void CGLSoundProcessor::AddFadingPlayer(KGLAudioPlayer *pPlayer)
{
    if (pPlayer == nullptr)
        return;
    CGLLockHold hold(m_csChannels);
    m_arrayFading.emplace_back(pPlayer);
}

uint32_t CGLSoundProcessor::GetFadingCount()
{
    CGLLockHold hold(m_csChannels);
    return (uint32_t)m_arrayFading.size();
}

bool CGLSoundProcessor::DefineVolumeLine(int64_t nLine, const wchar_t *pwszId)
{
    CGLLockHold hold(m_csChannels);
    if (nLine < 0 || nLine >= KGLAudioPlayer::lineCount)
    {
        // A line past the mask's bits would wrap onto an unrelated line.
        Report((L"CGLSoundProcessor:error:volume line " + std::to_wstring(nLine) + L" ('" +
                std::wstring(pwszId != nullptr ? pwszId : L"") + L"') is refused (lines are numbered 0 to " +
                std::to_wstring(KGLAudioPlayer::lineCount - 1) + L")\n")
                   .c_str());
        return false;
    }
    // Lines skipped by the growth get empty names, which FindVolumeLine passes over. An empty or
    // null id therefore removes a line's name.
    if ((uint64_t)nLine >= m_arrayLineIDs.size())
        m_arrayLineIDs.resize((size_t)nLine + 1);
    m_arrayLineIDs[(size_t)nLine] = pwszId != nullptr ? pwszId : L"";
    return true;
}

uint32_t CGLSoundProcessor::FindVolumeLine(const wchar_t *pwszId)
{
    CGLLockHold hold(m_csChannels);
    const wchar_t *pwszWanted = pwszId != nullptr ? pwszId : L"";
    // The lowest line wins when two share a name, and case matters.
    for (uint32_t i = 0; i < m_arrayLineIDs.size(); ++i)
        if (m_arrayLineIDs[i].GetLength() != 0 && std::wcscmp(CGLTextOf(m_arrayLineIDs[i]), pwszWanted) == 0)
            return i;
    if (m_pKernel != nullptr)
    {
        const std::wstring strMessage = L"undefined sound volume line id: '" + std::wstring(pwszWanted) + L"'\n";
        m_pKernel->ErrorOutput(strMessage.c_str());
    }
    return KGLAudioPlayer::lineMusic;
}

// Configuration, frames and scenes -------------------------------------------------

void CGLSoundProcessor::Configure(KSystem::KXMLDocument *pConfiguration)
{
    KSystem::KXMLDocument *pSound = pConfiguration != nullptr ? pConfiguration->GetChild(L"sound") : nullptr;
    KSystem::KXMLDocument *pLines = pSound != nullptr ? pSound->GetChild(L"volume_lines") : nullptr;
    for (uint32_t i = 0; pLines != nullptr && i < pLines->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pLine = pLines->GetChildAt(i);
        if (!IsElement(pLine, L"line"))
            continue;
        const KSystem::KString strId = pLine->GetAttrString(L"id", L"");
        if (strId.GetLength() == 0)
            continue;
        // "num" counts from the first user line: 2 defines lineUserFirst + 2, and a missing
        // attribute defines lineUserFirst itself.
        const int64_t nNumber = pLine->GetAttrInteger(L"num", 0);
        // Far-out numbers are refused as they stand, without overflowing.
        DefineVolumeLine(nNumber > INT32_MAX || nNumber < INT32_MIN ? nNumber : nNumber + KGLAudioPlayer::lineUserFirst,
                         CGLTextOf(strId));
    }
}

void CGLSoundProcessor::OnFrame()
{
    CGLLockHold hold(m_csChannels);
    for (size_t i = 0; i < m_arrayFading.size();)
    {
        KGLAudioPlayer *pPlayer = m_arrayFading[i].get();
        // A player is deleted when its fade is over even if its sound would go on, and also when
        // the sound ends first. After an erase the next player has moved to i, so i is not
        // advanced.
        if (pPlayer == nullptr || !pPlayer->IsPlaying() || !pPlayer->IsVolumeFading())
            m_arrayFading.erase(m_arrayFading.begin() + (std::ptrdiff_t)i);
        else
            ++i;
    }
    for (auto &pChannel : m_arrayChannels)
        if (pChannel != nullptr)
            pChannel->PlayNextEntry();
}

void CGLSoundProcessor::CloseScene(int64_t nTime)
{
    StopAll(nTime);
}

void CGLSoundProcessor::ClearScene()
{
    CGLLockHold hold(m_csChannels);
    m_arrayChannels.clear();
    m_arrayFading.clear();
}

// Saved state -----------------------------------------------------------------------

int CGLSoundProcessor::SaveState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    if (pElement == nullptr)
        return KSystem::statusSuccess;
    CGLLockHold hold(m_csChannels);
    for (uint32_t i = 0; i < m_arrayChannels.size(); ++i)
    {
        SoundChannel *pChannel = m_arrayChannels[i].get();
        if (pChannel == nullptr)
            continue;
        KSystem::KXMLDocument *pChild = pElement->CreateNode();
        if (pChild == nullptr)
            return KSystem::statusFailed;
        pChild->SetTag(L"channel");
        pChannel->WriteState(pChild);
        // Empty slots are not written, so the number has to be stored: channels 0 and 3 give two
        // elements with index 0 and 3. Fading players are not saved.
        pChild->SetAttrInteger(L"index", i);
        pElement->AddChildNode(pChild);
    }
    return KSystem::statusSuccess;
}

int CGLSoundProcessor::RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    CGLLockHold hold(m_csChannels);
    // Existing channels go first, so that those absent from the saved state do not play on. A null
    // element thus restores to silence.
    ClearScene();
    for (uint32_t i = 0; pElement != nullptr && i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (!IsElement(pChild, L"channel"))
            continue;
        SoundChannel *pChannel = GetChannel(pChild->GetAttrInteger(L"index", 0));
        // A sound that does not open leaves its channel silent and does not change the result.
        if (pChannel != nullptr)
            pChannel->ReadState(pChild, this);
    }
    return KSystem::statusSuccess;
}

int CGLSoundProcessor::OnRestored(CGLKernel *)
{
    return KSystem::statusSuccess;
}

// Tags -----------------------------------------------------------------------------

int CGLSoundProcessor::TagSoundPlay(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLSoundProcessor *pSound = SoundOf(pProcessor);
    CGLLockHold hold(pSound->m_csChannels);
    SoundChannel *pChannel = pSound->GetChannel(pCode->GetAttrInteger(L"channel", 0));
    if (pChannel == nullptr)
        return tagAdvance;
    // The old sound fades on in the fading list while the new one starts. This has to come before
    // OpenSound, which deletes the channel's player; if the new source fails to open, the fade
    // still runs to its end.
    if (pChannel->IsChannelPlaying())
    {
        if (pChannel->m_pPlayer != nullptr)
        {
            const float silent[2] = {0.0f, 0.0f};
            pChannel->m_pPlayer->BeginFadeVolume(silent, 2, replaceFadeMilliseconds);
        }
        pChannel->m_fPlaying = false;
        pSound->AddFadingPlayer(pChannel->DetachPlayer());
    }
    const KSystem::KString strSource = pSound->ExpandText(pThread, AttributeOf(pCode, L"src"));
    if (!pChannel->OpenSound(CGLTextOf(strSource), pSound))
        return tagAdvance;
    const double rVolume = pCode->GetAttrReal(L"volume", 1.0);
    // Volume, lines and loop are set between opening and playing: the player must exist to receive
    // the volume, and Play is what passes the loop mode on.
    pChannel->SetVolume(rVolume, rVolume);
    const wchar_t *pwszLine = AttributeOf(pCode, L"line");
    const uint32_t nLine = pwszLine != nullptr ? pSound->FindVolumeLine(pwszLine) : (uint32_t)KGLAudioPlayer::lineMusic;
    pChannel->SetVolumeLines(1u << nLine);
    pChannel->m_nLoop = pCode->GetAttrInteger(L"loop", 0) != 0 ? loopForce : loopNo;
    pChannel->Play();
    return tagAdvance;
}

int CGLSoundProcessor::TagSoundStop(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    CGLSoundProcessor *pSound = SoundOf(pProcessor);
    CGLLockHold hold(pSound->m_csChannels);
    const int64_t nChannel = pCode->GetAttrInteger(L"channel", 0);
    // Stop would create a missing channel, so it is looked up first.
    if (pSound->FindChannel(nChannel) == nullptr)
        return tagAdvance;
    pSound->Stop(nChannel, pCode->GetAttrInteger(L"fadeout", 0));
    // Stop has already moved a fading player out of the channel, so deleting the channel cuts off
    // only a sound without a fade.
    pSound->DeleteChannel(nChannel);
    return tagAdvance;
}

int CGLSoundProcessor::TagSoundVolume(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    CGLSoundProcessor *pSound = SoundOf(pProcessor);
    const double rVolume = pCode->GetAttrReal(L"volume", 1.0);
    // No lock is taken here because FadeVolume takes it. One value serves both sides, and without
    // "fade" the time is 0.
    pSound->FadeVolume(pCode->GetAttrInteger(L"channel", 0), pCode->GetAttrInteger(L"fade", 0), rVolume, rVolume);
    return tagAdvance;
}

int CGLSoundProcessor::TagSoundWait(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLSoundProcessor *pSound = SoundOf(pProcessor);
    CGLLockHold hold(pSound->m_csChannels);
    SoundChannel *pChannel = pSound->FindChannel(pCode->GetAttrInteger(L"channel", 0));
    if (pChannel == nullptr)
        return tagAdvance;
    CGLKernel *pKernel = pSound->GetKernel();
    // The wait is cut short only if the thread allows it and the kernel reports a skip request.
    // The sound is then stopped without a fade, and clearing the flag also ends a play list, which
    // would otherwise move to its next entry.
    if (pKernel != nullptr && pThread->IsSkippable(waitEvent) && pKernel->IsSkipRequested(waitEvent))
    {
        if (pChannel->IsChannelPlaying())
        {
            if (pChannel->m_pPlayer != nullptr)
                pChannel->m_pPlayer->Stop();
            pChannel->m_fPlaying = false;
        }
        pKernel->OnWaitSkipped(waitEvent);
        return tagAdvance;
    }
    // A play list with loopForce or random order does not end by itself, so this keeps answering
    // tagWait until the channel is stopped or the wait is skipped.
    return pChannel->IsChannelPlaying() ? tagWait : tagAdvance;
}

} // namespace CalvoriaGL
