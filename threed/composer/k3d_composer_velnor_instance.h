// K3DSceneComposer::VelnorInstance, the "velnor_instance" controller: an
// object of a script structure class whose fields are the controller's
// parameters.  Parameter 0, "prototype", names the class; binding it
// rebuilds the declared parameters from the class's fields (their names,
// help, ranges and selectors from the fields' declaration comments, read as
// XML) and makes a new object of the class.  Values are read from and
// written into the object's bytes; each parameter's sequencer default
// follows every write.  Classes that are not structure classes offer no
// fields here.
#pragma once

#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"

#include <string>
#include <utility>
#include <vector>

namespace Velnor {
class VNClass;
class VNContext;
class VNObject;
class VNStructuredPointerClass;
} // namespace Velnor

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::VelnorInstance : public K3DSceneComposer::Controller,
                                                    public K3DSceneComposer::ScriptInstanceFace
{
    NSL_DECLARE_DYNCREATE_CLASS(VelnorInstance)

public:
    enum : int
    {
        paramPrototype = 0,
        fixedParameterCount = 1,
        attachRebind = 0x08,
    };

    VelnorInstance();
    ~VelnorInstance() override;
    static NSLObject *CreateObject();

    // The script face: the class name and the live object (not counted).
    const wchar_t *GetScriptClassName() override;
    Velnor::VNObject *GetScriptObject() override;
    Velnor::VNClass *GetScriptClass() const { return m_pClass; }

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    // "prototype" binds the class of the name (again when none is bound);
    // a selector parameter writes the value of the option of the name.
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    // "prototype": the structure classes of the script machine; a selector
    // parameter: its option names.
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Mask bit 0x08 binds the class of the stored name anew, keeping the
    // values and sequencers of the parameters whose keys survive.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    // The bytes of the script object the serializer's controllers carry for
    // the class name, when it is a structure of at least the size; else
    // null.
    static void *GetScriptObjectData(ItemSerializer *pSerializer, const wchar_t *pwszClassName, uint32_t nSize);

private:
    struct Member
    {
        std::wstring m_strKey;
        std::wstring m_strDisplay;
        std::wstring m_strHelp;
        int m_nType = typeNone;
        uint32_t m_nFlags = 0;
        double m_rMinimum = 0.0;
        double m_rMaximum = 1.0;
        uint32_t m_nOffset = 0;
        uint32_t m_nLength = 0;
        int32_t m_nKind = 0;
        // The selector's options in document order; empty without one.
        std::vector<std::pair<std::wstring, int32_t>> m_options;
    };

    // The script machine's context of the owner's composition, or null.
    Velnor::VNContext *FindContext();
    // False, reported once, when the owner's document is of untrusted
    // origin.
    bool MayBindCode();
    void LookUpClass(Velnor::VNContext *pContext);
    void BindClass(Velnor::VNContext *pContext);
    void ReleaseBinding();
    const Member *MemberAt(int nIndex) const;
    // The member's bytes in the object, or null.
    uint8_t *MemberBytes(const Member &member, uint32_t nBytes) const;
    bool ReadFloats(int nIndex, float *pValues, uint32_t nCount) const;
    bool WriteFloats(int nIndex, const float *pValues, uint32_t nCount);

    Velnor::VNContext *m_pContext;
    Velnor::VNClass *m_pClass;
    Velnor::VNObject *m_pObject;
    KSystem::KString m_strClassName;
    std::vector<Member> m_members;
    bool m_bRefusalReported;
};

} // namespace KovaraGL
