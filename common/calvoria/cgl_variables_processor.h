// CalvoriaGL::CGLVariablesProcessor: a scenario's variables in script
// objects.
//
// The game flags belong to one playthrough and travel with its saved games;
// the shared flags belong to the player across playthroughs and are saved by
// the program (SaveSharedFlags).  Inside the shared flags two "HashMap"
// members hold the read marks (one Base64 bit string per key, the most
// significant bit of each byte first) and the deeds (counters).  The read
// marks are kept decoded in memory and written back into their strings by
// FlushReadMarks.  A read mark holds at most maxReadMarkBits bits, so a
// scenario's index cannot make it allocate without bound.
//
// Tags: "label", "add_deed", "init_sflag", "set_sflag", "add_sflag" (the
// variables list, whose 5 records the registration table pushes).  A failing
// expression leaves the shared flag it would have set as it was.
#pragma once

#include "common/calvoria/cgl_lumic_processor.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Velnor {
class VNContext;
class VNVirtualMachine;
} // namespace Velnor

namespace CalvoriaGL {

class NSL_EXPORT CGLVariablesProcessor : public CGLLumicFuncProcessor
{
    NSL_DECLARE_DYNCREATE_CLASS(CGLVariablesProcessor)

public:
    enum : uint32_t
    {
        tagCount = 5,
        // Bits of one read mark (indexes 0 to maxReadMarkBits - 1).
        maxReadMarkBits = 1u << 20,
        maxReadMarkBytes = maxReadMarkBits / 8,
    };

    struct ReadMark
    {
        std::vector<uint8_t> m_bytes;
        uint32_t m_nBits = 0;
        // The script string (its member box) that stores the bits.
        Velnor::VNObjectHolder m_handleValue;
        bool m_fDirty = false;
    };

    CGLVariablesProcessor();
    virtual ~CGLVariablesProcessor();
    static NSLObject *CreateObject();

    int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int OnRestored(CGLKernel *pKernel) override;
    void Configure(KSystem::KXMLDocument *pConfiguration) override;
    void ResetScenario() override;
    void Detach() override;

    bool SetVirtualMachine(Velnor::VNVirtualMachine *pMachine);
    Velnor::VNContext *GetContext() const { return m_pContext; }
    // Each takes one count of the object (null: none).
    void SetGameFlags(Velnor::VNObject *pObject);
    void SetSharedFlags(Velnor::VNObject *pObject);
    void SetDeeds(Velnor::VNObject *pObject);
    void SetReadMarks(Velnor::VNObject *pObject);
    Velnor::VNObject *GetGameFlags() const { return m_holderGameFlags.m_pValue; }
    Velnor::VNObject *GetSharedFlags() const { return m_holderSharedFlags.m_pValue; }
    Velnor::VNObject *GetReadMarks() const { return m_holderReadMarks.m_pValue; }
    Velnor::VNObject *GetDeeds() const { return m_holderDeeds.m_pValue; }

    void BindReadMarks();
    void BindDeeds();
    void LoadReadMarks();
    void MarkRead(const wchar_t *pwszKey, int64_t nIndex);
    bool IsRead(const wchar_t *pwszKey, int64_t nIndex);
    // The mark of the key, or null.
    const ReadMark *FindReadMark(const wchar_t *pwszKey) const;
    void FlushReadMarks();
    int64_t AddDeed(const wchar_t *pwszName);
    int64_t GetDeed(const wchar_t *pwszName);
    void SaveSharedFlags(KSystem::KXMLDocument *pElement);
    void RestoreSharedFlags(KSystem::KXMLDocument *pElement);

    // A tag handler's access to the shared flags: the object, when there is
    // one and a context to reach it with.
    Velnor::VNObject *SharedFlagsForTags() const;

    // The records in the order they are pushed ("label" first).
    static CGLTagRecord s_aTagRecords[tagCount];
    static CGLTagRecord *s_pTagList;

    Velnor::VNVirtualMachine *m_pVM;
    Velnor::VNContext *m_pContext;
    Velnor::VNObjectHolder m_holderGameFlags;
    Velnor::VNObjectHolder m_holderSharedFlags;
    Velnor::VNObjectHolder m_holderReadMarks;
    Velnor::VNObjectHolder m_holderDeeds;
    KSystem::KString m_strReadMember;
    KSystem::KString m_strDeedMember;
    std::vector<std::pair<KSystem::KString, std::unique_ptr<ReadMark>>> m_tableReadMarks;

protected:
    void Hold(Velnor::VNObjectHolder &holder, Velnor::VNObject *pObject);
    // The map member of the name, made a new "HashMap" when it holds no
    // value; null without a shared-flags object or with an empty name.
    Velnor::VNObject *BindMap(const KSystem::KString &strMember);
    // The member box of the key in the read-marks map, a new empty string
    // stored there when the member holds no value (one count), or null.
    Velnor::VNObject *ValueBoxOf(const wchar_t *pwszKey);
    // The index of the key's entry, or of where it belongs.
    size_t LowerBound(const wchar_t *pwszKey) const;
    void InsertReadMark(const wchar_t *pwszKey, std::unique_ptr<ReadMark> pMark);
    void ClearReadMarks();
    void Report(const wchar_t *pwszMessage);
};

} // namespace CalvoriaGL
