// The message processor's voices: voice players and their handles, marks
// files, the character lookup by voice file, the voice operations, the
// listeners and the four voice tags.
//
// m_csVoices guards both voice arrays.  Listeners are always called with
// the lock released (a listener may call back into the processor from any
// thread); a player is taken out of its array before the lock is released
// for a listener, or looked up again afterwards, so the player deleted is
// always the one the listener was told about.
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lock.h"
#include "common/calvoria/cgl_message_processor.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovaragl/media/kgl_audio_player.h"

#include <algorithm>
#include <string>

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLMessageProcessor::VoicePlayer, KSystem::KObject)
NSL_IMPLEMENT_ROOT_CLASS(CalvoriaGL::CGLMessageProcessor::VoiceListener, NSLObject)

CGLMessageProcessor::VoiceListener::~VoiceListener() {}

namespace {

using KovaraGL::KGLAudioPlayer;
typedef CGLMessageProcessor::VoicePlayer VoicePlayer;
typedef CGLMessageProcessor::Voice Voice;

// UTF-16 units compared as unsigned numbers, a prefix first.
int CompareUnits(const wchar_t *p, const wchar_t *q)
{
    for (;; ++p, ++q)
    {
        // Both units are cut to 16 bits without sign, so the order does not depend on the width or
        // sign of wchar_t. LowerBound relies on this order for its binary search.
        const uint16_t a = (uint16_t)*p, b = (uint16_t)*q;
        if (a != b)
            return a < b ? -1 : 1;
        // Reached only when both units are equal, so a zero here ends both strings at once. For
        // "ab" against "abc" the third pair is 0 and 'c', which already returned -1 above.
        if (a == 0)
            return 0;
    }
}

wchar_t FoldAscii(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? (wchar_t)(c - L'A' + L'a') : c;
}

// The name begins with the lead, ASCII letters folded.
bool BeginsWithFolded(const wchar_t *pwszName, const KSystem::KString &strLead)
{
    const wchar_t *pwszLead = CGLTextOf(strLead);
    // An empty lead matches any name, and a name that ends before the lead does not match. With
    // the lead "AB_", "ab_01" matches and "ab" fails at its terminating zero. Letters outside A to
    // Z must be equal as they stand.
    for (; *pwszLead != 0; ++pwszLead, ++pwszName)
        if (*pwszName == 0 || FoldAscii(*pwszName) != FoldAscii(*pwszLead))
            return false;
    return true;
}

bool AnyMatches(const std::vector<std::unique_ptr<KSystem::KUsageMatcher>> &arrayMatchers, const wchar_t *pwszName)
{
    for (const auto &pMatcher : arrayMatchers)
    {
        // The parser is built anew for each matcher, so that every one starts at the beginning of
        // the name, however far an earlier one has read.
        KSystem::KStringParser parser(pwszName);
        if (pMatcher != nullptr && pMatcher->Match(parser, nullptr) == 0)
            return true;
    }
    return false;
}

// Milliseconds of a fade as the audio player takes them.
uint32_t FadeMilliseconds(int64_t nTime)
{
    // Zero and negative times become 0, which the stop operations take as "no fade, stop now".
    // Times too long for 32 bits are held at the maximum instead of wrapping: 5000000000 gives
    // 4294967295, not 705032704.
    return nTime <= 0 ? 0u : nTime > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)nTime;
}

// Starts a fade of both channels to silence and returns at once. The player keeps running, and
// UpdateFadingVoices removes it later. A player without audio is left alone, and that same pass
// then drops it.
void FadeOut(VoicePlayer *pPlayer, int64_t nTime)
{
    if (pPlayer->GetAudioPlayer() == nullptr)
        return;
    const float silent[2] = {0.0f, 0.0f};
    pPlayer->GetAudioPlayer()->BeginFadeVolume(silent, 2, FadeMilliseconds(nTime));
}

// Takes the player out of the array (null when it is not there).
std::unique_ptr<VoicePlayer> TakeOut(std::vector<std::unique_ptr<VoicePlayer>> &array, VoicePlayer *pPlayer)
{
    for (auto it = array.begin(); it != array.end(); ++it)
        if (it->get() == pPlayer)
        {
            // Ownership moves to the local pointer before the erase, so erasing destroys an empty
            // slot and not the player. The caller decides when the player dies, and dropping the
            // result deletes it.
            std::unique_ptr<VoicePlayer> pTaken = std::move(*it);
            array.erase(it);
            return pTaken;
        }
    return nullptr;
}

bool Contains(const std::vector<std::unique_ptr<VoicePlayer>> &array, const VoicePlayer *pPlayer)
{
    for (const auto &p : array)
        if (p.get() == pPlayer)
            return true;
    return false;
}

// For the tag handlers, which are given the base type. The processor must really be a
// CGLMessageProcessor, as the cast is static.
CGLMessageProcessor *MessageOf(CGLLumicProcessor *pProcessor)
{
    return static_cast<CGLMessageProcessor *>(pProcessor);
}

// Without a processor or a kernel the message is dropped, so callers may pass a null processor.
void Report(CGLLumicProcessor *pProcessor, const std::wstring &strMessage)
{
    CGLKernel *pKernel = pProcessor != nullptr ? pProcessor->GetKernel() : nullptr;
    if (pKernel != nullptr)
        pKernel->ErrorOutput(strMessage.c_str());
}

// Releases a held section for a scope and takes it again at its end.
class LockRelease
{
public:
    // The section must be held when this is built, normally by a CGLLockHold in the enclosing
    // scope. The destructor takes it again even if a listener throws, so that the outer hold still
    // has a lock to release.
    explicit LockRelease(KSystem::KCriticalSection *pSection) : m_pSection(pSection) { LeaveLockSection(m_pSection); }
    ~LockRelease() { EnterLockSection(m_pSection); }
    // A copy would enter the section a second time at its end, with no release to match.
    LockRelease(const LockRelease &) = delete;
    LockRelease &operator=(const LockRelease &) = delete;

private:
    KSystem::KCriticalSection *m_pSection;
};

} // namespace

// Marks -------------------------------------------------------------------------------

size_t CGLMessageProcessor::VoiceMarks::LowerBound(const wchar_t *pwszName) const
{
    // Finds the first entry not below the name. An equal entry moves hi down and not lo up, so the
    // search ends on the first of several equal names. The result is the array size when all names
    // are lower.
    size_t lo = 0, hi = m_arrayEntries.size();
    while (lo < hi)
    {
        const size_t mid = (lo + hi) / 2;
        if (CompareUnits(CGLTextOf(m_arrayEntries[mid]->m_strName), pwszName) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Inserts at the lower bound, which keeps the array sorted for Find. A repeated name goes in front
// of its equals, so the latest one added is found: after "a" at 100 and then "a" at 200, Find
// gives 200. A null name is stored as the empty string.
void CGLMessageProcessor::VoiceMarks::Add(const wchar_t *pwszName, int64_t nPos, int64_t nLength)
{
    const wchar_t *pwszKey = pwszName != nullptr ? pwszName : L"";
    std::unique_ptr<Entry> pEntry(new Entry);
    pEntry->m_strName = pwszKey;
    pEntry->m_nPos = nPos;
    pEntry->m_nLength = nLength;
    m_arrayEntries.insert(m_arrayEntries.begin() + (std::ptrdiff_t)LowerBound(pwszKey), std::move(pEntry));
}

const CGLMessageProcessor::VoiceMarks::Entry *CGLMessageProcessor::VoiceMarks::Find(const wchar_t *pwszName) const
{
    const wchar_t *pwszKey = pwszName != nullptr ? pwszName : L"";
    const size_t n = LowerBound(pwszKey);
    // The lower bound may be the end of the array or a greater name, so the match has to be
    // confirmed. The entry stays owned by the marks.
    if (n < m_arrayEntries.size() && CompareUnits(CGLTextOf(m_arrayEntries[n]->m_strName), pwszKey) == 0)
        return m_arrayEntries[n].get();
    return nullptr;
}

// Adds the "mark" children of the given element and passes over other nodes and marks without a
// name. A null element adds nothing. Missing "pos" or "length" attributes count as 0.
void CGLMessageProcessor::VoiceMarks::Read(KSystem::KXMLDocument *pMarks, CGLLumicProcessor *pReporter)
{
    for (uint32_t i = 0; pMarks != nullptr && i < pMarks->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pMark = pMarks->GetChildAt(i);
        if (pMark == nullptr || pMark->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            CompareUnits(CGLTextOf(pMark->GetTag()), L"mark") != 0)
            continue;
        const KSystem::KString *pName = pMark->GetAttribute(L"name");
        if (pName == nullptr)
            continue;
        // An overlong name costs that one mark, and reading goes on. It does not count towards
        // maxMarks.
        if (pName->GetLength() > maxNameLength)
        {
            Report(pReporter, L"CGLMessageProcessor:error:a voice mark name longer than " +
                                  std::to_wstring(maxNameLength) + L" units is left out\n");
            continue;
        }
        // The test comes before Add, so the array never grows past maxMarks here. Entries already
        // present from an earlier Read count too. Reading ends at this point, so the message
        // appears once and not for each further mark.
        if (m_arrayEntries.size() >= maxMarks)
        {
            Report(pReporter, L"CGLMessageProcessor:error:the voice marks are cut after " + std::to_wstring(maxMarks) +
                                  L" marks\n");
            break;
        }
        Add(CGLTextOf(*pName), pMark->GetAttrInteger(L"pos", 0), pMark->GetAttrInteger(L"length", 0));
    }
}

// Voice players and handles -----------------------------------------------------------

CGLMessageProcessor::VoicePlayer::VoicePlayer()
    : m_bStarted(0), m_pAudioPlayer(nullptr), m_bOwnAudioPlayer(0), m_pCharacter(nullptr), m_pMarks(nullptr),
      m_bOwnMarks(0), m_nFlags(0)
{}

// Setting null deletes whatever the player owns. The constructor clears both ownership flags, so a
// player that was never filled is destroyed without deleting anything.
CGLMessageProcessor::VoicePlayer::~VoicePlayer()
{
    SetMarks(nullptr);
    SetAudioPlayer(nullptr);
}

const CGLMessageProcessor::VoiceMarks::Entry *CGLMessageProcessor::VoicePlayer::FindMark(const wchar_t *pwszName) const
{
    return m_pMarks != nullptr ? m_pMarks->Find(pwszName) : nullptr;
}

// Takes ownership of the given player and deletes the one owned before. Setting the same pointer
// again deletes nothing. Callers must not delete a player they have handed over.
void CGLMessageProcessor::VoicePlayer::SetAudioPlayer(KGLAudioPlayer *pPlayer)
{
    if (m_bOwnAudioPlayer != 0 && m_pAudioPlayer != pPlayer)
        delete m_pAudioPlayer;
    m_pAudioPlayer = pPlayer;
    m_bOwnAudioPlayer = pPlayer != nullptr ? 1 : 0;
}

// Ownership works as in SetAudioPlayer: the old marks are deleted unless they are the same object,
// and the new ones belong to this player. Entries returned by FindMark die with their marks.
void CGLMessageProcessor::VoicePlayer::SetMarks(VoiceMarks *pMarks)
{
    if (m_bOwnMarks != 0 && m_pMarks != pMarks)
        delete m_pMarks;
    m_pMarks = pMarks;
    m_bOwnMarks = pMarks != nullptr ? 1 : 0;
}

// Like the other Voice getters, this resolves the handle on each call and gives a neutral answer
// when there is no player. The getters take no lock themselves, so code that must keep the player
// alive between calls holds m_csVoices.
bool CGLMessageProcessor::Voice::IsPlaying() const
{
    KGLAudioPlayer *pPlayer = GetAudioPlayer();
    return pPlayer != nullptr && pPlayer->IsPlaying();
}

uint32_t CGLMessageProcessor::Voice::GetSampleFrequency() const
{
    KGLAudioPlayer *pPlayer = GetAudioPlayer();
    // The result is at least 1, also without a player or when the player reports 0, so a caller
    // can divide a position by it.
    const uint32_t nFrequency = pPlayer != nullptr ? pPlayer->GetSampleFrequency() : 1;
    return nFrequency != 0 ? nFrequency : 1;
}

int64_t CGLMessageProcessor::Voice::GetPosition() const
{
    KGLAudioPlayer *pPlayer = GetAudioPlayer();
    return pPlayer != nullptr ? pPlayer->GetPosition() : 0;
}

KGLAudioPlayer *CGLMessageProcessor::Voice::GetAudioPlayer() const
{
    VoicePlayer *pPlayer = Get();
    return pPlayer != nullptr ? pPlayer->GetAudioPlayer() : nullptr;
}

CGLMessageProcessor::CharacterDefinition *CGLMessageProcessor::Voice::GetCharacter() const
{
    VoicePlayer *pPlayer = Get();
    return pPlayer != nullptr ? pPlayer->GetCharacter() : nullptr;
}

int32_t CGLMessageProcessor::Voice::GetFlags() const
{
    VoicePlayer *pPlayer = Get();
    return pPlayer != nullptr ? pPlayer->GetFlags() : 0;
}

const CGLMessageProcessor::VoiceMarks::Entry *CGLMessageProcessor::Voice::FindMark(const wchar_t *pwszName) const
{
    VoicePlayer *pPlayer = Get();
    return pPlayer != nullptr ? pPlayer->FindMark(pwszName) : nullptr;
}

// Characters and lines ----------------------------------------------------------------

CGLMessageProcessor::CharacterDefinition *CGLMessageProcessor::FindCharacterByVoiceFile(const wchar_t *pwszName)
{
    const wchar_t *pwszText = pwszName != nullptr ? pwszName : L"";
    for (const auto &pCharacter : m_arrayCharacters)
    {
        // The lead is a plain prefix test that spares the matchers for most other characters'
        // files. An empty lead says nothing about the name, so the matchers decide alone.
        if (pCharacter->m_strVoiceLead.GetLength() != 0 && !BeginsWithFolded(pwszText, pCharacter->m_strVoiceLead))
            continue;
        // Exceptions are asked before filters, so an exception wins when both match. It rules out
        // this character alone, and the later ones are still tried.
        if (AnyMatches(pCharacter->m_arrayVoiceExceptions, pwszText))
            continue;
        if (AnyMatches(pCharacter->m_arrayVoiceFilters, pwszText))
            return pCharacter.get();
    }
    return nullptr;
}

CGLMessageProcessor::CharacterDefinition *CGLMessageProcessor::FindCharacterByBsFile(const wchar_t *pwszName)
{
    const wchar_t *pwszText = pwszName != nullptr ? pwszName : L"";
    // The same search as FindCharacterByVoiceFile with the Bs lead and filters, but without an
    // exception list.
    for (const auto &pCharacter : m_arrayCharacters)
    {
        if (pCharacter->m_strBsLead.GetLength() != 0 && !BeginsWithFolded(pwszText, pCharacter->m_strBsLead))
            continue;
        if (AnyMatches(pCharacter->m_arrayBsFilters, pwszText))
            return pCharacter.get();
    }
    return nullptr;
}

uint32_t CGLMessageProcessor::GetVoiceLine(const CharacterDefinition *pCharacter) const
{
    // The result is used as a shift count in OnVoiceCreated, so it must stay below lineCount. A
    // base line out of range is replaced by lineVoice, and the character's offset is then ignored.
    const bool bBaseValid = m_nBaseVoiceLine >= 0 && m_nBaseVoiceLine < (int32_t)KGLAudioPlayer::lineCount;
    const uint32_t nBase = bBaseValid ? (uint32_t)m_nBaseVoiceLine : (uint32_t)KGLAudioPlayer::lineVoice;
    if (pCharacter == nullptr || !bBaseValid)
        return nBase;
    const int64_t nLine = (int64_t)m_nBaseVoiceLine + pCharacter->m_nVolumeLine;
    return nLine >= 0 && nLine < KGLAudioPlayer::lineCount ? (uint32_t)nLine : nBase;
}

void CGLMessageProcessor::CheckVoiceLines()
{
    // A line past the mask's bits would wrap onto an unrelated line.
    if (m_nBaseVoiceLine < 0 || m_nBaseVoiceLine >= (int32_t)KGLAudioPlayer::lineCount)
    {
        Report(this, L"CGLMessageProcessor:error:voice base line " + std::to_wstring(m_nBaseVoiceLine) +
                         L" is refused (lines are numbered 0 to " + std::to_wstring(KGLAudioPlayer::lineCount - 1) +
                         L"); line 7 is used\n");
        // Repaired before the characters are checked, since their sums below start from the base
        // line.
        m_nBaseVoiceLine = (int32_t)KGLAudioPlayer::lineUserFirst;
    }
    for (const auto &pCharacter : m_arrayCharacters)
    {
        const int64_t nLine = (int64_t)m_nBaseVoiceLine + pCharacter->m_nVolumeLine;
        if (nLine >= 0 && nLine < KGLAudioPlayer::lineCount)
            continue;
        Report(this, L"CGLMessageProcessor:error:volume_line " + std::to_wstring(pCharacter->m_nVolumeLine) +
                         L" of character '" + CGLTextOf(pCharacter->m_strId) + L"' is refused (line " +
                         std::to_wstring(nLine) + L" is beyond line " + std::to_wstring(KGLAudioPlayer::lineCount - 1) +
                         L"); the base line is used\n");
        // Clearing the offset makes the character use the base line from now on, and a second
        // check does not report it again.
        pCharacter->m_nVolumeLine = 0;
    }
}

// Listeners ---------------------------------------------------------------------------

std::vector<CGLMessageProcessor::VoiceListener *> CGLMessageProcessor::VoiceListeners()
{
    std::vector<VoiceListener *> arrayListeners;
    if (m_pKernel == nullptr)
        return arrayListeners;
    // The kernel's search is continued through nPosition, which must keep its value from one call
    // to the next. The listeners are collected first and called by the callers afterwards, so a
    // listener that changes the kernel's processors does not disturb this walk.
    uint32_t nPosition = 0;
    for (;;)
    {
        CGLLumicProcessor *pProcessor = m_pKernel->FindNextProcessor(&VoiceListener::m_RuntimeClass, nPosition);
        if (pProcessor == nullptr)
            break;
        VoiceListener *pListener =
            static_cast<VoiceListener *>(pProcessor->DynamicCast(&VoiceListener::m_RuntimeClass));
        if (pListener == nullptr)
            break;
        arrayListeners.push_back(pListener);
    }
    return arrayListeners;
}

// Puts a voice with a character on that character's volume line, then tells the listeners.
// PlayVoice calls this before Play, so both the line and any change made by a listener are in
// effect when the sound starts. A voice without a character keeps the mask its player already has.
void CGLMessageProcessor::OnVoiceCreated(Voice &voice)
{
    VoicePlayer *pPlayer = voice.Get();
    KGLAudioPlayer *pAudio = pPlayer != nullptr ? pPlayer->GetAudioPlayer() : nullptr;
    if (pAudio != nullptr && pPlayer->GetCharacter() != nullptr)
    {
        pAudio->SetVolumeLineMask(0x43u | (1u << GetVoiceLine(pPlayer->GetCharacter())));
        pAudio->ComputeOutputVolume();
    }
    for (VoiceListener *pListener : VoiceListeners())
        pListener->OnVoiceCreated(voice);
}

// Listeners receive the same two floats one after another and may change them in place. Each sees
// the changes of those before it, and SetVoiceVolume applies what is left at the end.
void CGLMessageProcessor::OnVoiceVolume(Voice &voice, float *pVolumes)
{
    for (VoiceListener *pListener : VoiceListeners())
        pListener->OnVoiceVolume(voice, pVolumes);
}

void CGLMessageProcessor::OnVoiceStarted(Voice &voice)
{
    for (VoiceListener *pListener : VoiceListeners())
        pListener->OnVoiceStarted(voice);
}

void CGLMessageProcessor::OnVoiceStopping(Voice &voice)
{
    for (VoiceListener *pListener : VoiceListeners())
        pListener->OnVoiceStopping(voice);
}

// Voice operations --------------------------------------------------------------------

CGLMessageProcessor::VoicePlayer *
CGLMessageProcessor::CreateVoicePlayer(const wchar_t *pwszPath, CharacterDefinition *pCharacter, int32_t nFlags)
{
    // Builds a player that is in neither array yet, so the caller owns the result. Null means no
    // path was given or the audio did not open, and the marks file is not looked for in that case.
    std::unique_ptr<KGLAudioPlayer> pAudio(new KGLAudioPlayer);
    if (pwszPath == nullptr || pAudio->Open(pwszPath, 1, nullptr) != KSystem::statusSuccess)
        return nullptr;
    const KSystem::KString strPath(pwszPath);
    // The marks file lies beside the sound under the same title, so "ab01.qma" looks for
    // "ab01.wmk".
    KSystem::KString strMarks = strPath.GetFileDirectoryPart();
    strMarks += strPath.GetFileTitlePart();
    strMarks += L".wmk";
    std::unique_ptr<VoiceMarks> pMarks;
    KSystem::KXMLDocument document;
    // A missing or malformed marks file is normal: the voice has no marks.
    if (document.LoadFile(CGLTextOf(strMarks), nullptr) == KSystem::statusSuccess)
    {
        KSystem::KXMLDocument *pElement = document.GetChild(L"marks");
        if (pElement != nullptr)
        {
            pMarks.reset(new VoiceMarks);
            pMarks->Read(pElement, this);
        }
    }
    VoicePlayer *pPlayer = new VoicePlayer;
    pPlayer->SetAudioPlayer(pAudio.release());
    pPlayer->m_strPath = strPath;
    pPlayer->m_pCharacter = pCharacter;
    pPlayer->SetMarks(pMarks.release());
    pPlayer->m_nFlags = nFlags;
    return pPlayer;
}

// Opens a voice, stores it, tells the listeners and starts it unless nFlags has
// voiceDeferredStart. A deferred voice waits for StartVoice.
void CGLMessageProcessor::PlayVoice(Voice &voice, const wchar_t *pwszPath, int32_t nFlags)
{
    // Cleared first, so that the caller holds an empty handle if the file does not open.
    voice = static_cast<VoicePlayer *>(nullptr);
    KSystem::KString strPath(pwszPath != nullptr ? pwszPath : L"");
    const wchar_t *pwszName = strPath.GetFileNamePart();
    const wchar_t *pwszDot = nullptr;
    // Only dots in the file name count, not those in a directory. The last one decides: "a01"
    // becomes "a01.qma", while "a01.ogg" stays as it is.
    for (const wchar_t *p = pwszName; *p != 0; ++p)
        if (*p == L'.')
            pwszDot = p;
    if (pwszDot == nullptr || pwszDot[1] == 0)
        strPath += L".qma";
    // The name is fetched again because the append may have moved the text that pwszName points
    // into. The character is therefore looked up with the extension included.
    CharacterDefinition *pCharacter = FindCharacterByVoiceFile(strPath.GetFileNamePart());
    VoicePlayer *pPlayer = CreateVoicePlayer(CGLTextOf(strPath), pCharacter, nFlags);
    if (pPlayer == nullptr)
        return;
    Voice handle(pPlayer);
    {
        // Owned from the start, so that a failing listener cannot leak it.
        CGLLockHold hold(m_csVoices);
        m_arrayVoices.emplace_back(pPlayer);
    }
    OnVoiceCreated(handle);
    bool bStarted = false;
    {
        CGLLockHold hold(m_csVoices);
        // The lock was free while the listeners ran, and one of them may have stopped the new
        // voice. The player is therefore asked for through the handle again, and pPlayer must not
        // be used after that point.
        VoicePlayer *pLive = handle.Get();
        if ((nFlags & voiceDeferredStart) == 0 && pLive != nullptr && pLive->GetAudioPlayer() != nullptr)
        {
            pLive->GetAudioPlayer()->Play(0);
            pLive->m_bStarted = 1;
            bStarted = true;
        }
    }
    // Play ran under the lock, and bStarted carries its outcome out of that scope so that the
    // listeners are told with the lock released.
    if (bStarted)
        OnVoiceStarted(handle);
    voice = handle;
}

void CGLMessageProcessor::PlayVoices(const KSystem::KString *pPaths, uint32_t nCount, int32_t nFlags)
{
    for (uint32_t i = 0; pPaths != nullptr && i < nCount; ++i)
    {
        Voice voice;
        // The handle is dropped, but the player lives on in m_arrayVoices. A path that does not
        // open is passed over, and the remaining ones still play.
        PlayVoice(voice, CGLTextOf(pPaths[i]), nFlags);
    }
}

// Empties m_arrayVoices from the back. Without a fade the listeners hear of each voice at once.
// With one, the voices move to the fading array and the listeners hear from UpdateFadingVoices.
// Voices already fading are not touched.
void CGLMessageProcessor::StopAllVoices(int64_t nFadeTime)
{
    CGLLockHold hold(m_csVoices);
    // The array is examined afresh on each turn because a listener may change it while the lock is
    // released. A voice that a listener adds meanwhile is stopped as well.
    while (!m_arrayVoices.empty())
    {
        std::unique_ptr<VoicePlayer> pPlayer = std::move(m_arrayVoices.back());
        m_arrayVoices.pop_back();
        if (pPlayer == nullptr)
            continue;
        if (FadeMilliseconds(nFadeTime) != 0)
        {
            FadeOut(pPlayer.get(), nFadeTime);
            m_arrayFadingVoices.push_back(std::move(pPlayer));
            continue;
        }
        Voice handle(pPlayer.get());
        {
            LockRelease release(m_csVoices);
            OnVoiceStopping(handle);
        }
        // Deleted here with the lock held again, after the listeners have returned.
        pPlayer.reset();
    }
}

// Returns 0 when the voice was stopped or began to fade, and 1 when it is not in m_arrayVoices. A
// voice that is already fading gives 1, so its fade cannot be restarted or cut short from here.
int CGLMessageProcessor::StopVoice(Voice &voice, int64_t nFadeTime)
{
    CGLLockHold hold(m_csVoices);
    VoicePlayer *pPlayer = voice.Get();
    if (pPlayer == nullptr || !Contains(m_arrayVoices, pPlayer))
        return 1;
    if (FadeMilliseconds(nFadeTime) != 0)
    {
        FadeOut(pPlayer, nFadeTime);
        // Moved while the lock is held, so no other thread finds the voice in neither array or in
        // both.
        m_arrayFadingVoices.push_back(TakeOut(m_arrayVoices, pPlayer));
        return 0;
    }
    {
        LockRelease release(m_csVoices);
        OnVoiceStopping(voice);
    }
    // Found again by identity: the listener may have changed the array.
    TakeOut(m_arrayVoices, pPlayer);
    return 0;
}

// Must be called regularly, since this is where faded voices are told to the listeners and
// deleted. A voice stays while it both plays and fades. It goes when the fade ends, the sound runs
// out, or it has no audio.
void CGLMessageProcessor::UpdateFadingVoices()
{
    CGLLockHold hold(m_csVoices);
    for (size_t i = 0; i < m_arrayFadingVoices.size();)
    {
        VoicePlayer *pPlayer = m_arrayFadingVoices[i].get();
        KGLAudioPlayer *pAudio = pPlayer != nullptr ? pPlayer->GetAudioPlayer() : nullptr;
        if (pAudio != nullptr && pAudio->IsPlaying() && pAudio->IsVolumeFading())
        {
            ++i;
            continue;
        }
        std::unique_ptr<VoicePlayer> pTaken = std::move(m_arrayFadingVoices[i]);
        m_arrayFadingVoices.erase(m_arrayFadingVoices.begin() + (std::ptrdiff_t)i);
        if (pTaken != nullptr)
        {
            Voice handle(pTaken.get());
            // Built after the handle and therefore destroyed before it, so the lock is held again
            // when the handle and then the player go away.
            LockRelease release(m_csVoices);
            OnVoiceStopping(handle);
        }
        // The walk goes on with the player after the removed one, wherever
        // the listener left it.
        i = std::min(i, m_arrayFadingVoices.size());
    }
}

// A fading voice counts as not playing, because it has left m_arrayVoices even though it can still
// be heard.
bool CGLMessageProcessor::IsVoicePlaying(Voice &voice)
{
    CGLLockHold hold(m_csVoices);
    VoicePlayer *pPlayer = voice.Get();
    return pPlayer != nullptr && Contains(m_arrayVoices, pPlayer) && pPlayer->GetAudioPlayer() != nullptr &&
           pPlayer->GetAudioPlayer()->IsPlaying();
}

bool CGLMessageProcessor::IsAnyVoicePlaying()
{
    CGLLockHold hold(m_csVoices);
    for (const auto &pPlayer : m_arrayVoices)
        if (pPlayer != nullptr && pPlayer->GetAudioPlayer() != nullptr && pPlayer->GetAudioPlayer()->IsPlaying())
            return true;
    return false;
}

// Answers whether a wait for the mark may end: a playing voice has reached it, or no voice plays
// any more. The second case keeps a wait from hanging on a mark that no voice has, as it then ends
// with the last voice. Fading voices are not considered.
bool CGLMessageProcessor::IsVoiceMarkReached(const wchar_t *pwszMark)
{
    CGLLockHold hold(m_csVoices);
    bool bAnyPlaying = false;
    for (const auto &pPlayer : m_arrayVoices)
    {
        KGLAudioPlayer *pAudio = pPlayer != nullptr ? pPlayer->GetAudioPlayer() : nullptr;
        if (pAudio == nullptr || !pAudio->IsPlaying())
            continue;
        bAnyPlaying = true;
        const VoiceMarks::Entry *pEntry = pPlayer->FindMark(pwszMark);
        if (pEntry != nullptr && pAudio->GetPosition() >= pEntry->m_nPos)
            return true;
    }
    return !bAnyPlaying;
}

int CGLMessageProcessor::SetVoiceVolume(Voice &voice, double rVolume0, double rVolume1)
{
    float volumes[2] = {(float)rVolume0, (float)rVolume1};
    {
        CGLLockHold hold(m_csVoices);
        // Checked before the listeners run, so they are not told of a voice without audio. The
        // arrays are not consulted, so a fading voice is accepted too.
        if (voice.GetAudioPlayer() == nullptr)
            return 1;
    }
    // The listener hears it with the lock released, as every other voice
    // event: one that calls back into the processor from another thread
    // must not wait for this one.
    OnVoiceVolume(voice, volumes);
    CGLLockHold hold(m_csVoices);
    // Looked up again because the voice may have been stopped while the lock was released.
    KGLAudioPlayer *pAudio = voice.GetAudioPlayer();
    if (pAudio == nullptr)
        return 1;
    pAudio->SetVolume(volumes[0], volumes[1]);
    return 0;
}

// Starts a voice created with voiceDeferredStart. m_bStarted is not tested, so a second call plays
// again and tells the listeners again. Returns 1 when the handle has no player or no audio.
int CGLMessageProcessor::StartVoice(Voice &voice)
{
    {
        CGLLockHold hold(m_csVoices);
        VoicePlayer *pPlayer = voice.Get();
        if (pPlayer == nullptr || pPlayer->GetAudioPlayer() == nullptr)
            return 1;
        pPlayer->GetAudioPlayer()->Play(0);
        pPlayer->m_bStarted = 1;
    }
    OnVoiceStarted(voice);
    return 0;
}

// Deletes playing and fading voices alike without telling the listeners, unlike StopAllVoices.
void CGLMessageProcessor::DeleteAllVoices()
{
    CGLLockHold hold(m_csVoices);
    m_arrayVoices.clear();
    m_arrayFadingVoices.clear();
}

uint32_t CGLMessageProcessor::GetVoiceCount()
{
    CGLLockHold hold(m_csVoices);
    return (uint32_t)m_arrayVoices.size();
}

uint32_t CGLMessageProcessor::GetFadingVoiceCount()
{
    CGLLockHold hold(m_csVoices);
    return (uint32_t)m_arrayFadingVoices.size();
}

// Tags --------------------------------------------------------------------------------

int CGLMessageProcessor::TagVoice(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    const KSystem::KString *pSource = pCode->GetAttribute(L"src");
    const KSystem::KString strPath = pMessage->ExpandText(pThread, pSource != nullptr ? CGLTextOf(*pSource) : L"");
    Voice voice;
    // The result is not looked at, so the script advances even when the file does not open. The
    // voice keeps playing after the handle goes.
    pMessage->PlayVoice(voice, CGLTextOf(strPath), 0);
    return tagAdvance;
}

int CGLMessageProcessor::TagVoices(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    std::vector<KSystem::KString> arrayPaths;
    for (uint32_t i = 0;; ++i)
    {
        const std::wstring strName = L"src" + std::to_wstring(i);
        const KSystem::KString *pSource = pCode->GetAttribute(strName.c_str());
        // The list ends at the first missing or empty number: with src0, src1 and src3, the last
        // is not played. All texts are expanded before the first voice starts.
        if (pSource == nullptr || pSource->GetLength() == 0)
            break;
        arrayPaths.push_back(pMessage->ExpandText(pThread, CGLTextOf(*pSource)));
    }
    pMessage->PlayVoices(arrayPaths.data(), (uint32_t)arrayPaths.size(), 0);
    return tagAdvance;
}

int CGLMessageProcessor::TagVoiceStop(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    // The time is in milliseconds. Without the attribute the voices fade for 500, and fadeout="0"
    // stops them at once.
    MessageOf(pProcessor)->StopAllVoices(pCode->GetAttrInteger(L"fadeout", 500));
    return tagAdvance;
}

// Waits by returning tagWait, so that the tag is run again until its condition holds. Without "id"
// it waits for all voices in m_arrayVoices to finish, with "id" for that mark.
int CGLMessageProcessor::TagVoiceSync(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    const KSystem::KString *pMark = pCode->GetAttribute(L"id");
    CGLKernel *pKernel = pMessage->GetKernel();
    if (pKernel != nullptr && pThread->IsSkippable(waitEvent) && pKernel->IsSkipRequested(waitEvent))
    {
        // Skipping a wait for the voices ends them without a fade. Skipping a wait for a mark lets
        // them play on and only passes the tag.
        if (pMark == nullptr)
            pMessage->StopAllVoices(0);
        pKernel->OnWaitSkipped(waitEvent);
        return tagAdvance;
    }
    if (pMark == nullptr)
        return pMessage->IsAnyVoicePlaying() ? tagWait : tagAdvance;
    return pMessage->IsVoiceMarkReached(CGLTextOf(*pMark)) ? tagAdvance : tagWait;
}

} // namespace CalvoriaGL
