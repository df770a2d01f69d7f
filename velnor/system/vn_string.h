// Velnor::VNString: the text value of the language, a mutable run of UTF-16
// code units.  Assignment and the setters change the text in place; every
// operator gives a new String.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNString : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNString)

public:
    // A String of the class holding a copy of the text (null: empty).
    VNString(VNClass *pClass, const wchar_t *pwszText);
    virtual ~VNString();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    bool IsString() override;
    bool IsObject() override;
    bool AsInteger(int64_t &nValue) override;
    bool AsNumber(double &rValue) override;
    bool AsBoolean() override;
    bool ToString(KSystem::KString &strText) override;
    bool Equals(VNObject *pOther) override;
    void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent) override;
    int SetInteger(int64_t nValue) override;
    int SetNumber(double rValue) override;
    int SetString(const wchar_t *pwszText) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *OperatorPlus(VNContext *pContext) override;
    VNObject *OperatorNegate(VNContext *pContext) override;
    VNObject *OperatorMul(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorAdd(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorGreaterEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorGreaterThan(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorLessEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorLessThan(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;
    VNObject *Duplicate(VNContext *pContext) override;
    int CopyFrom(VNContext *pContext, VNObject *pSource) override;
    int WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;
    int ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    const KSystem::KString &GetText() const { return m_strText; }
    // this as a String, or null after raising "String.<member> 関数の this
    // が String ではありません" (a null member: the constructors' message).
    static VNString *CastThis(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember);
    // A new String of the whole text (zero units inside it kept).
    static VNObject *NewOfText(VNContext *pContext, const KSystem::KString &strText);
    // A recycled String gets its new text here (null: empty).
    void AssignText(const wchar_t *pwszText);
    // The whole text, zero units inside it included.
    void AssignText(const KSystem::KString &strText) { m_strText = strText; }

private:
    // -1, 0 or 1 after comparing with the other's text; false when the
    // other has none.
    bool CompareWith(VNObject *pOther, int &nOrder);

    KSystem::KString m_strText;
};

// The class object of "String": makes, accepts and converts texts.
class NSL_EXPORT VNStringClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNStringClass)

public:
    explicit VNStringClass(VNClass *pMetaclass);
    virtual ~VNStringClass();

    // The encoding constants, the constructors, setString and the text
    // members from length to mappingFilter.
    void DefineMembers(VNContext *pContext) override;
    // format, the encoding members, Base64, hexadecimal and the C and CSV
    // escapes (vn_string_format.cpp).
    void DefineFormatMembers(VNContext *pContext, KSystem::KParserErrorInterface *pTracer);
    // The file-path members (vn_string_path.cpp).
    void DefinePathMembers(VNContext *pContext, KSystem::KParserErrorInterface *pTracer);

    // An empty String; with arguments, the constructor overloads are called
    // on it (a mismatch is raised).
    VNObject *Construct(VNContext *pContext, VNObject *pArguments) override;
    // Mode 1 accepts anything; otherwise null and Strings.
    bool AcceptsValue(VNObject *pValue, int nMode) override;
    // A String as it is; mode 1 converts any value through its text ("null"
    // for null).
    VNObject *CastValue(VNContext *pContext, VNObject *pValue, int nMode) override;
};

} // namespace Velnor
