// Velnor::VNStringParser, the value of the script class StringParser: the
// engine's text parser over either its own copy of a text or a String read
// in place; and Velnor::VNStringParserClass, its class object with the
// token, control and number constants and the reading members.
//
// An attached String can change or be reassigned between two calls, so its
// current buffer and length are taken again before every use (index and
// mark kept, limited to the new length): the parser never reads storage the
// String has released.
#pragma once

#include "common/kovara/ksys_string_parser.h"
#include "velnor/vn_class.h"

namespace Velnor {

class VNString;

class NSL_EXPORT VNStringParser : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNStringParser)

public:
    explicit VNStringParser(VNClass *pClass);
    virtual ~VNStringParser();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    bool IsString() override;
    bool IsObject() override;
    bool AsBoolean() override;
    // The whole text.
    bool ToString(KSystem::KString &strText) override;
    bool Equals(VNObject *pOther) override;
    // The text in double quotes, then ", index=" and the index.
    void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent) override;
    void ResetForReuse(VNContext *pContext) override;
    // The same text at the same index (an attached String attached again),
    // mark 0.
    VNObject *CloneDeep(VNContext *pContext) override;
    // A String is attached; any other value's text becomes the own copy.
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;

    // The parser over the text as it stands now.
    KSystem::KStringParser &Parser();
    // Reads the String in place (one counted reference), index and mark 0.
    void AttachString(VNString *pString);
    // The own copy of the text, index and mark 0; an attached String is
    // released.
    void SetOwnText(const KSystem::KString &strText);
    // No text; an attached String is released.
    void ReleaseText();
    // After the parser read a file into its own copy: an attached String
    // keeps its reference but is no longer read.
    void StopReadingAttached() { m_bReadsAttached = false; }
    // Takes the source's text and index as CloneDeep does.
    void CopyStateOf(VNStringParser *pSource);
    VNString *GetAttached() const { return m_pAttached; }

private:
    // The engine parser with the re-taking of an attached text.
    class Reader : public KSystem::KStringParser
    {
    public:
        // Attaches the units again, index and mark limited to their count.
        void Retake(const KSystem::KString &strText);
        void SetPosition(uint32_t nIndex, uint32_t nMark);
    };

    Reader m_reader;
    VNString *m_pAttached;
    bool m_bReadsAttached;
};

// "StringParser": the prototype instance is an empty parser of the class.
class NSL_EXPORT VNStringParserClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNStringParserClass)

public:
    explicit VNStringParserClass(VNClass *pMetaclass);
    virtual ~VNStringParserClass();
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
