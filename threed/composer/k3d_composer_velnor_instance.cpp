// The script-instance controller: the fields of a script structure class as
// parameters, read from and written into the bytes of an object of it.
#include "threed/composer/k3d_composer_velnor_instance.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/math/k3d_quaternion.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_virtual_machine.h"

#include <cstring>

// Binds a script class by name and presents its fields as controller parameters. Setting the name,
// or attaching with the rebind bit, runs one chain: MayBindCode and FindContext yield a context or
// null, LookUpClass finds the class, and BindClass builds the member list, the parameters and a
// new object. The getters and setters then map a parameter index to a member and reach its bytes
// through MemberBytes. Setters call the base Controller first, and value getters fall back to it
// when the index has no suitable member or there is no object. Parameter n belongs to member n -
// 1, so both lists must be built and cleared together.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSceneComposer::VelnorInstance, KovaraGL::K3DSceneComposer::Controller,
                              KovaraGL::K3DSceneComposer::ScriptInstanceFace)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

// Added first by the constructor, so it takes index 0 (paramPrototype). It stays in place when the
// field parameters are cleared.
const Desc kPrototype = {L"prototype", SC::typeString, 0x15, L"クラス", L"インスタンスのクラスを指定します", 0, 0.0,
                         1.0};
const uint32_t memberFlags = 0x1000;
// Contains the memberFlags bit plus two more, so it can replace memberFlags outright for a
// selector parameter.
const uint32_t selectorFlags = 0x100C;
const wchar_t *const s_memberGroup = L"メンバ変数";
const wchar_t *const s_untrustedCode = L" : 信頼されていない文書のコードは読み込みません";

// The structure classes that map onto parameter types, with the single-
// precision floats they hold (a colour holds one packed word).
struct StructureType
{
    const wchar_t *m_pwszName;
    int m_nType;
    // Also sets the least field length accepted in BindClass, at four bytes a float: 9 for
    // Matrix3D means at least 36 bytes.
    uint32_t m_nFloats;
};
const StructureType kStructureTypes[] = {
    {L"Matrix3D", SC::typeMatrix, 9},    {L"Quaternion", SC::typeRotation, 4}, {L"Vector3D4", SC::typeVector, 3},
    {L"Vector3D", SC::typeDirection, 3}, {L"RGBColor", SC::typeColor, 1},      {L"Vector2D", SC::typeVector2, 2},
    {L"Matrix4D", SC::typeMatrix4, 16},
};

// Kinds from 0 up to, but not including, this one are handled as integers. The comparisons against
// it in BindClass and in the integer accessors depend on that numbering.
const uint32_t kindFloat32 = 7;
const uint32_t kindFloat64 = 8;

// Widens a stored integer to 64 bits, with the kind deciding width and sign. The byte 0xFF gives
// 255 for kind 0 and -1 for kind 1. Kinds outside 0 to 5 read eight bytes, so the caller must have
// checked the field's length.
int64_t ReadInteger(const uint8_t *p, int32_t nKind)
{
    switch (nKind)
    {
    case 0:
        return *p;
    case 1:
        return (int8_t)*p;
    case 2:
        return (uint16_t)(p[0] | (p[1] << 8));
    case 3:
        return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
    case 4:
    case 5: {
        // Copied rather than read through a cast pointer, because a field's offset need not be
        // aligned for a 32-bit load.
        uint32_t n;
        std::memcpy(&n, p, 4);
        return nKind == 4 ? (int64_t)n : (int64_t)(int32_t)n;
    }
    default: {
        int64_t n;
        std::memcpy(&n, p, 8);
        return n;
    }
    }
}

// Stores the low bytes of the value in the width of the kind, without clamping: 300 (0x12C)
// written to a one-byte field leaves 0x2C, which is 44. Negative values keep their two's
// complement form, so -2 in two bytes becomes FE FF.
void WriteInteger(uint8_t *p, int32_t nKind, int64_t n)
{
    const uint32_t nWidth = Velnor::VNTypedArrayPointer::GetKindWidth(nKind);
    // Little-endian: the low bytes of the value.
    const uint64_t u = (uint64_t)n;
    for (uint32_t i = 0; i < nWidth && i < 8; ++i)
        p[i] = (uint8_t)(u >> (8 * i));
}

// Gives null both for a missing owner and for an owner that is not an item serializer. Callers
// therefore need only one test.
SC::ItemSerializer *SerializerOf(SC::ParameterProperty *pOwner)
{
    return pOwner != nullptr ? KSystem::TypedCast<SC::ItemSerializer>(pOwner) : nullptr;
}

// The declaration comment of a field, read as XML.
void ReadDeclaration(const KSystem::KString *pText, std::wstring &strDisplay, std::wstring &strHelp, uint32_t &nFlags,
                     double &rMinimum, double &rMaximum, std::vector<std::pair<std::wstring, int32_t>> *pOptions)
{
    // Without a declaration the outputs keep what the caller put in them: the field name as
    // display name, no help, and the range 0 to 1.
    if (pText == nullptr || pText->GetLength() == 0)
        return;
    KSystem::KXMLDocument document;
    KSystem::KString strText(*pText);
    document.ParseText(strText.GetTerminatedText(), &document);
    if (KSystem::KXMLDocument *pName = document.GetChild(L"name"))
        strDisplay = pName->GetInnerText().GetTerminatedText();
    if (KSystem::KXMLDocument *pDesc = document.GetChild(L"desc"))
        strHelp = pDesc->GetInnerText().GetTerminatedText();
    if (KSystem::KXMLDocument *pRange = document.GetChild(L"range"))
    {
        // A range element replaces both limits. A limit whose attribute is missing becomes 0, not
        // the earlier default.
        rMinimum = pRange->GetAttrReal(L"min", 0.0);
        rMaximum = pRange->GetAttrReal(L"max", 0.0);
        nFlags |= Desc::flagRange;
    }
    // Options are collected only when the caller passes a list, which BindClass does for integer
    // fields alone. A selector on a field of another type has no effect.
    KSystem::KXMLDocument *pSelector = pOptions != nullptr ? document.GetChild(L"selector") : nullptr;
    for (uint32_t i = 0; pSelector != nullptr && i < pSelector->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pEnum = pSelector->GetChildAt(i);
        if (pEnum->GetNodeType() != KSystem::KXMLDocument::nodeElement || !(pEnum->GetTag() == L"enum"))
            continue;
        // An enum without a name is skipped, since options are chosen by name. One without a
        // number stands for 0.
        const KSystem::KString strName = pEnum->GetAttrString(L"name", L"");
        if (strName.GetLength() != 0)
            pOptions->emplace_back(strName.GetBuffer(), (int32_t)pEnum->GetAttrInteger(L"num", 0));
    }
}

} // namespace

K3DSceneComposer::VelnorInstance::VelnorInstance()
    : Controller(L"velnor_instance"), m_pContext(nullptr), m_pClass(nullptr), m_pObject(nullptr),
      m_bRefusalReported(false)
{
    AddParameter(kPrototype);
}

K3DSceneComposer::VelnorInstance::~VelnorInstance()
{
    // The object and the field parameters go before the class they were made from.
    ReleaseBinding();
    Velnor::VNObject::Release(m_pClass);
}

NSLObject *K3DSceneComposer::VelnorInstance::CreateObject()
{
    // The class has two bases. The cast picks Controller as the path to the returned NSLObject
    // pointer.
    return static_cast<Controller *>(new VelnorInstance);
}

const wchar_t *K3DSceneComposer::VelnorInstance::GetScriptClassName()
{
    return m_strClassName.GetLength() != 0 ? m_strClassName.GetTerminatedText() : nullptr;
}

Velnor::VNObject *K3DSceneComposer::VelnorInstance::GetScriptObject()
{
    return m_pObject;
}

// Binding -------------------------------------------------------------------------------

Velnor::VNContext *K3DSceneComposer::VelnorInstance::FindContext()
{
    // Each link may be absent: no serializer, no script host, or a host whose script is not ready.
    // All give null, which the binding code takes as "bind nothing".
    ItemSerializer *pSerializer = SerializerOf(GetOwner());
    K3DCompositionManager *pHost = pSerializer != nullptr ? pSerializer->GetScriptHost() : nullptr;
    return pHost != nullptr && pHost->IsScriptReady() ? pHost->GetScriptContext() : nullptr;
}

bool K3DSceneComposer::VelnorInstance::MayBindCode()
{
    ItemSerializer *pSerializer = SerializerOf(GetOwner());
    K3DSceneComposer *pComposer = pSerializer != nullptr ? pSerializer->GetComposer() : nullptr;
    // With no serializer this answers true as well, but FindContext then returns null, so nothing
    // is bound in that case either.
    if (pComposer == nullptr || pComposer->IsTrusted())
        return true;
    // The flag is never reset, so one controller reports a refusal once, however often its name is
    // set or it is attached again.
    if (!m_bRefusalReported)
    {
        m_bRefusalReported = true;
        const std::wstring strText = std::wstring(ComposerText(m_strClassName)) + s_untrustedCode;
        pComposer->ReportError(strText.c_str(), nullptr, 0, nullptr);
    }
    return false;
}

// Replaces m_pClass with the class the script machine's member table holds under m_strClassName.
// The old class is released first, so m_pClass is null after a null context, an empty name, an
// unknown name, or a value that is not a class.
void K3DSceneComposer::VelnorInstance::LookUpClass(Velnor::VNContext *pContext)
{
    Velnor::VNObject::Release(m_pClass);
    m_pClass = nullptr;
    if (pContext == nullptr || m_strClassName.GetLength() == 0)
        return;
    Velnor::VNVirtualMachine *pMachine = pContext->GetVirtualMachine();
    if (pMachine == nullptr)
        return;
    Velnor::VNMemberTable &members = pMachine->GetMemberTable();
    const int nIndex = members.Find(m_strClassName.GetTerminatedText());
    Velnor::VNMemberEntry *pEntry = nIndex >= 0 ? members.GetAt((uint32_t)nIndex) : nullptr;
    // The table entry may hold a reference to the value, so it is resolved before its type is
    // tested.
    Velnor::VNObject *pValue =
        pEntry != nullptr && pEntry->m_pValue != nullptr ? pEntry->m_pValue->Dereference() : nullptr;
    if (auto *pClass = pValue != nullptr ? KSystem::TypedCast<Velnor::VNClass>(pValue) : nullptr)
    {
        // This count belongs to m_pClass. It is given back by the next look-up or by the
        // destructor.
        pClass->AddRef();
        m_pClass = pClass;
    }
}

void K3DSceneComposer::VelnorInstance::ReleaseBinding()
{
    // Works down from the last sequencer and stops before index 0, which belongs to "prototype".
    // With four sequencers it clears indices 3, 2 and 1.
    for (uint32_t i = m_sequencers.GetLength(); i > fixedParameterCount; --i)
        m_sequencers.SetAt(i - 1, nullptr);
    if (m_sequencers.GetLength() > fixedParameterCount)
        m_sequencers.SetSize(fixedParameterCount);
    if (m_descriptors.GetLength() > fixedParameterCount)
        m_descriptors.Resize(fixedParameterCount);
    // Must come after the descriptors are cut back, because they hold pointers into the strings of
    // these members.
    m_members.clear();
    Velnor::VNObject::Release(m_pObject);
    // The pointer is cleared as well as released, so a second call, from a rebind or the
    // destructor, does not release the same object twice.
    m_pObject = nullptr;
}

// Rebuilds the field parameters and the object from m_pClass, so LookUpClass has to run first. The
// old binding is dropped even when nothing can be bound. A class that is not a structure class
// stays in m_pClass but yields no field parameters and no object.
void K3DSceneComposer::VelnorInstance::BindClass(Velnor::VNContext *pContext)
{
    ReleaseBinding();
    m_pContext = pContext;
    auto *pStructure = m_pClass != nullptr ? KSystem::TypedCast<Velnor::VNStructuredPointerClass>(m_pClass) : nullptr;
    if (pContext == nullptr || pStructure == nullptr)
        return;
    // The class's own field order decides the order of the parameters.
    for (uint32_t nField : pStructure->GetFieldOrder())
    {
        const Velnor::VNStructuredPointerClass::FieldInfo *pInfo = pStructure->GetFieldAt(nField);
        const wchar_t *pwszName = pStructure->GetFieldName(nField);
        if (pInfo == nullptr || pwszName == nullptr)
            continue;
        Member member;
        member.m_strKey = pwszName;
        member.m_strDisplay = pwszName;
        member.m_nOffset = pInfo->m_nOffset;
        member.m_nLength = pInfo->m_nLength;
        member.m_nKind = pInfo->m_nKind;
        member.m_nFlags = memberFlags;
        if (pInfo->m_nKind == Velnor::VNTypedArrayPointer::kindStructure)
        {
            const auto *pFieldClass = pInfo->m_pClass != nullptr
                                          ? KSystem::TypedCast<Velnor::VNStructuredPointerClass>(pInfo->m_pClass)
                                          : nullptr;
            // The field's class must match a table entry by name and the field must be long enough
            // for its floats. A Vector3D field of 12 bytes becomes a direction. A structure
            // without a match keeps typeNone and is left out below.
            for (const StructureType &type : kStructureTypes)
                if (pFieldClass != nullptr && pFieldClass->GetName() == type.m_pwszName &&
                    pInfo->m_nLength >= type.m_nFloats * 4)
                    member.m_nType = type.m_nType;
        }
        else if (pInfo->m_nKind >= 0 && pInfo->m_nKind < (int32_t)kindFloat32 &&
                 pInfo->m_nLength == Velnor::VNTypedArrayPointer::GetKindWidth(pInfo->m_nKind))
            member.m_nType = typeInteger;
        else if ((pInfo->m_nKind == (int32_t)kindFloat32 || pInfo->m_nKind == (int32_t)kindFloat64) &&
                 pInfo->m_nLength == Velnor::VNTypedArrayPointer::GetKindWidth(pInfo->m_nKind))
            member.m_nType = typeReal;
        // Skipped before anything is added, so a field without a usable type takes no parameter
        // index. Scalars need a length equal to the width of their kind, which leaves out fields
        // holding several values.
        if (member.m_nType == typeNone)
            continue;
        // The field's auxiliary number is used here as the address of its declaration text. Zero
        // becomes a null pointer, which ReadDeclaration accepts.
        const auto *pText = reinterpret_cast<const KSystem::KString *>((uintptr_t)pInfo->m_nAuxiliary);
        ReadDeclaration(pText, member.m_strDisplay, member.m_strHelp, member.m_nFlags, member.m_rMinimum,
                        member.m_rMaximum, member.m_nType == typeInteger ? &member.m_options : nullptr);
        if (!member.m_options.empty())
        {
            // The parameter now shows as a string, but m_nKind still gives the integer storage.
            // That is how the string accessors find the width to read and write, and why the
            // integer accessors still work on a selector.
            member.m_nType = typeString;
            member.m_nFlags = selectorFlags;
        }
        m_members.push_back(std::move(member));
    }
    // The descriptors point into the members, which no longer move.
    for (const Member &member : m_members)
        AddParameter(Desc{member.m_strKey.c_str(), member.m_nType, member.m_nFlags, member.m_strDisplay.c_str(),
                          member.m_strHelp.empty() ? nullptr : member.m_strHelp.c_str(), 0, member.m_rMinimum,
                          member.m_rMaximum});
    // Construct may leave no object or raise a script exception. The exception is cleared so that
    // it does not stay pending in the context. Without an object MemberBytes returns null and the
    // getters use the base values.
    m_pObject = m_pClass->Construct(pContext, nullptr);
    if (pContext->HasException())
        pContext->ClearException();
}

// After the base class has attached, a mask with the rebind bit looks the stored class name up
// again and rebuilds the binding. Values and sequencers are carried over by key, because the
// fields may have changed their order or number.
uint32_t K3DSceneComposer::VelnorInstance::AttachComposition(KSystem::KObject *pComposition,
                                                             KSystem::KObject *pSerializer, uint32_t nMask)
{
    const uint32_t nResult = Controller::AttachComposition(pComposition, pSerializer, nMask);
    if ((nMask & attachRebind) == 0)
        return nResult;
    struct Saved
    {
        std::wstring m_strKey;
        int m_nType;
        KSystem::KString m_strValue;
        Sequencer *m_pSequencer;
    };
    std::vector<Saved> saved;
    for (int i = fixedParameterCount; i < GetParameterCount(); ++i)
    {
        Saved entry{GetParameterName(i), GetParameterType(i), KSystem::KString(), nullptr};
        // Values are saved as text and sequencers as duplicates before the rebind, since BindClass
        // destroys the object and clears the originals.
        FormatParameterValue(entry.m_strValue, entry.m_nType, i);
        if (Sequencer *pSequencer = GetSequencer(i))
            entry.m_pSequencer = pSequencer->Duplicate();
        saved.push_back(std::move(entry));
    }
    Velnor::VNContext *pContext = MayBindCode() ? FindContext() : nullptr;
    LookUpClass(pContext);
    BindClass(pContext);
    for (Saved &entry : saved)
    {
        const int nIndex = FindParameter(entry.m_strKey.c_str());
        // Both key and type must match. An integer field that has since gained a selector is now a
        // string parameter, so its old value is dropped and the new object's own value stays.
        if (nIndex >= fixedParameterCount && GetParameterType(nIndex) == entry.m_nType)
        {
            ParseParameterValue(entry.m_nType, nIndex, entry.m_strValue.GetTerminatedText());
            if (entry.m_pSequencer != nullptr)
                SetSequencer(nIndex, entry.m_pSequencer);
        }
        else
            delete entry.m_pSequencer;
    }
    return nResult;
}

// Values --------------------------------------------------------------------------------

const K3DSceneComposer::VelnorInstance::Member *K3DSceneComposer::VelnorInstance::MemberAt(int nIndex) const
{
    // Turns a parameter index into its member: index 1 gives member 0. "prototype", negative
    // indices and indices past the last member give null, which sends the caller to the base
    // class.
    if (nIndex < fixedParameterCount || (size_t)(nIndex - fixedParameterCount) >= m_members.size())
        return nullptr;
    return &m_members[(size_t)(nIndex - fixedParameterCount)];
}

// The single way to a field's bytes. It refuses a request longer than the field and asks the
// object for an address valid up to the end of the request. For 12 bytes at offset 8 it asks for
// 20 bytes and returns the base plus 8.
uint8_t *K3DSceneComposer::VelnorInstance::MemberBytes(const Member &member, uint32_t nBytes) const
{
    auto *pStructure = m_pObject != nullptr ? KSystem::TypedCast<Velnor::VNStructuredPointer>(m_pObject) : nullptr;
    if (pStructure == nullptr || m_pContext == nullptr || nBytes > member.m_nLength)
        return nullptr;
    uint8_t *pBase = pStructure->GetBoundedAddress(member.m_nOffset + nBytes);
    return pBase != nullptr ? pBase + member.m_nOffset : nullptr;
}

bool K3DSceneComposer::VelnorInstance::ReadFloats(int nIndex, float *pValues, uint32_t nCount) const
{
    const Member *pMember = MemberAt(nIndex);
    const uint8_t *p = pMember != nullptr ? MemberBytes(*pMember, nCount * 4) : nullptr;
    if (p == nullptr)
        return false;
    // Copies bits without conversion, so the colour accessors can pass a packed 32-bit word
    // through a float pointer unchanged.
    std::memcpy(pValues, p, nCount * 4);
    return true;
}

bool K3DSceneComposer::VelnorInstance::WriteFloats(int nIndex, const float *pValues, uint32_t nCount)
{
    const Member *pMember = MemberAt(nIndex);
    uint8_t *p = pMember != nullptr ? MemberBytes(*pMember, nCount * 4) : nullptr;
    if (p == nullptr)
        return false;
    std::memcpy(p, pValues, nCount * 4);
    return true;
}

// Answers for two kinds of member: nine floats stored row by row, or a quaternion's four floats
// converted to a matrix.
void K3DSceneComposer::VelnorInstance::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    const Member *pMember = MemberAt(nIndex);
    float f[9];
    if (pMember != nullptr && pMember->m_nType == typeMatrix && ReadFloats(nIndex, f, 9))
    {
        m.m00 = f[0], m.m01 = f[1], m.m02 = f[2];
        m.m10 = f[3], m.m11 = f[4], m.m12 = f[5];
        m.m20 = f[6], m.m21 = f[7], m.m22 = f[8];
        return;
    }
    if (pMember != nullptr && pMember->m_nType == typeRotation && ReadFloats(nIndex, f, 4))
    {
        K3DQuaternion(f[0], f[1], f[2], f[3]).ToMatrix(m);
        return;
    }
    Controller::GetParameterMatrix(m, nIndex);
}

void K3DSceneComposer::VelnorInstance::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    // The base is called first, so it gets the value even when there is no object to write to.
    Controller::SetParameterMatrix(nIndex, m);
    const Member *pMember = MemberAt(nIndex);
    if (pMember == nullptr)
        return;
    if (pMember->m_nType == typeMatrix)
    {
        const float f[9] = {(float)m.m00, (float)m.m01, (float)m.m02, (float)m.m10, (float)m.m11,
                            (float)m.m12, (float)m.m20, (float)m.m21, (float)m.m22};
        WriteFloats(nIndex, f, 9);
    }
    else if (pMember->m_nType == typeRotation)
    {
        const K3DQuaternion q(m);
        // Stored as w, x, y, z. GetParameterMatrix passes the four floats on in this same order,
        // so the two must change together.
        const float f[4] = {(float)q.w, (float)q.x, (float)q.y, (float)q.z};
        WriteFloats(nIndex, f, 4);
    }
}

void K3DSceneComposer::VelnorInstance::GetParameterVector(K3DVector &v, int nIndex)
{
    const Member *pMember = MemberAt(nIndex);
    float f[3] = {0, 0, 0};
    if (pMember != nullptr && pMember->m_nType == typeColor)
    {
        // A colour is one packed word, not three floats. It is read whole and then unpacked into a
        // vector.
        uint32_t rgb = 0;
        if (ReadFloats(nIndex, reinterpret_cast<float *>(&rgb), 1))
        {
            v = k3dRGBToVector(rgb);
            return;
        }
    }
    else if (pMember != nullptr && (pMember->m_nType == typeVector || pMember->m_nType == typeDirection) &&
             ReadFloats(nIndex, f, 3))
    {
        v = K3DVector(f[0], f[1], f[2]);
        return;
    }
    Controller::GetParameterVector(v, nIndex);
}

void K3DSceneComposer::VelnorInstance::SetParameterVector(int nIndex, const K3DVector &v)
{
    Controller::SetParameterVector(nIndex, v);
    const Member *pMember = MemberAt(nIndex);
    if (pMember == nullptr)
        return;
    if (pMember->m_nType == typeColor)
    {
        const uint32_t rgb = k3dVectorToRGB(v);
        WriteFloats(nIndex, reinterpret_cast<const float *>(&rgb), 1);
    }
    else if (pMember->m_nType == typeVector || pMember->m_nType == typeDirection)
    {
        const float f[3] = {(float)v.x, (float)v.y, (float)v.z};
        WriteFloats(nIndex, f, 3);
    }
}

double K3DSceneComposer::VelnorInstance::GetParameterReal(int nIndex)
{
    const Member *pMember = MemberAt(nIndex);
    if (pMember != nullptr && pMember->m_nType == typeReal)
        if (const uint8_t *p = MemberBytes(*pMember, pMember->m_nLength))
        {
            // A typeReal member is either a 4-byte or an 8-byte float. BindClass has already
            // checked that its length fits its kind.
            if (pMember->m_nKind == (int32_t)kindFloat32)
            {
                float f;
                std::memcpy(&f, p, 4);
                return f;
            }
            double d;
            std::memcpy(&d, p, 8);
            return d;
        }
    return Controller::GetParameterReal(nIndex);
}

void K3DSceneComposer::VelnorInstance::SetParameterReal(int nIndex, double r)
{
    Controller::SetParameterReal(nIndex, r);
    const Member *pMember = MemberAt(nIndex);
    uint8_t *p =
        pMember != nullptr && pMember->m_nType == typeReal ? MemberBytes(*pMember, pMember->m_nLength) : nullptr;
    if (p == nullptr)
        return;
    if (pMember->m_nKind == (int32_t)kindFloat32)
    {
        // A 4-byte field keeps only single precision, so 0.1 reads back as about 0.100000001.
        const float f = (float)r;
        std::memcpy(p, &f, 4);
    }
    else
        std::memcpy(p, &r, 8);
}

int32_t K3DSceneComposer::VelnorInstance::GetParameterInteger(int nIndex)
{
    const Member *pMember = MemberAt(nIndex);
    // Tests the storage kind rather than the parameter type, so a selector parameter gives the
    // number behind its option.
    if (pMember != nullptr && pMember->m_nKind < (int32_t)kindFloat32 && pMember->m_nType != typeNone &&
        pMember->m_nKind != Velnor::VNTypedArrayPointer::kindStructure)
        if (const uint8_t *p = MemberBytes(*pMember, pMember->m_nLength))
            return (int32_t)ReadInteger(p, pMember->m_nKind);
    return Controller::GetParameterInteger(nIndex);
}

void K3DSceneComposer::VelnorInstance::SetParameterInteger(int nIndex, int32_t n)
{
    Controller::SetParameterInteger(nIndex, n);
    const Member *pMember = MemberAt(nIndex);
    if (pMember == nullptr || pMember->m_nKind >= (int32_t)kindFloat32)
        return;
    if (uint8_t *p = MemberBytes(*pMember, pMember->m_nLength))
        WriteInteger(p, pMember->m_nKind, n);
}

bool K3DSceneComposer::VelnorInstance::GetParameterBool(int nIndex)
{
    const Member *pMember = MemberAt(nIndex);
    if (pMember != nullptr && pMember->m_nType == typeBool)
        return GetParameterInteger(nIndex) != 0;
    return Controller::GetParameterBool(nIndex);
}

void K3DSceneComposer::VelnorInstance::SetParameterBool(int nIndex, bool f)
{
    Controller::SetParameterBool(nIndex, f);
    const Member *pMember = MemberAt(nIndex);
    if (pMember != nullptr && pMember->m_nType == typeBool)
        if (uint8_t *p = MemberBytes(*pMember, pMember->m_nLength))
            WriteInteger(p, pMember->m_nKind, f ? 1 : 0);
}

const wchar_t *K3DSceneComposer::VelnorInstance::GetParameterString(int nIndex)
{
    if (nIndex == paramPrototype)
        return ComposerText(m_strClassName);
    const Member *pMember = MemberAt(nIndex);
    if (pMember != nullptr && !pMember->m_options.empty())
    {
        // Without an object there is no number to look up, so the base class's string is returned
        // instead.
        const uint8_t *p = MemberBytes(*pMember, pMember->m_nLength);
        if (p == nullptr)
            return Controller::GetParameterString(nIndex);
        const int64_t nValue = ReadInteger(p, pMember->m_nKind);
        for (const auto &option : pMember->m_options)
            if (option.second == nValue)
                return option.first.c_str();
        // The stored number matches no option, so there is no name to give. Callers must expect
        // null here.
        return nullptr;
    }
    return Controller::GetParameterString(nIndex);
}

void K3DSceneComposer::VelnorInstance::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    Controller::SetParameterString(nIndex, pwszText);
    const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
    if (nIndex == paramPrototype)
    {
        // Setting the same name again keeps the bound object and its field values. If no class is
        // bound, the same name is tried again.
        if (m_strClassName == pwszName && m_pClass != nullptr)
            return;
        // Stored before the checks, because MayBindCode names the class in its report and
        // LookUpClass searches for it. The name also stays when binding fails, so a later attach
        // with the rebind bit can try it again.
        m_strClassName.SetString(pwszName);
        Velnor::VNContext *pContext = MayBindCode() ? FindContext() : nullptr;
        LookUpClass(pContext);
        BindClass(pContext);
        return;
    }
    const Member *pMember = MemberAt(nIndex);
    if (pMember == nullptr || pMember->m_options.empty())
        return;
    // The first option with this name supplies the number to write. An unknown name leaves the
    // object's bytes as they were.
    for (const auto &option : pMember->m_options)
        if (option.first == pwszName)
        {
            if (uint8_t *p = MemberBytes(*pMember, pMember->m_nLength))
                WriteInteger(p, pMember->m_nKind, option.second);
            return;
        }
}

uint32_t K3DSceneComposer::VelnorInstance::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    const Member *pMember = MemberAt(nIndex);
    float f[16];
    if (pMember != nullptr && pBuffer != nullptr)
    {
        // The caller's buffer holds doubles while the object holds floats: a Vector2D needs 16
        // bytes, a Matrix4D 128. Other types, or a buffer that is too small, go to the base class.
        const uint32_t nCount = pMember->m_nType == typeVector2 ? 2 : pMember->m_nType == typeMatrix4 ? 16 : 0;
        if (nCount != 0 && nSize >= nCount * 8 && ReadFloats(nIndex, f, nCount))
        {
            double *pOut = static_cast<double *>(pBuffer);
            for (uint32_t i = 0; i < nCount; ++i)
                pOut[i] = f[i];
            return nCount * 8;
        }
    }
    return Controller::GetParameterData(pBuffer, nSize, nIndex);
}

uint32_t K3DSceneComposer::VelnorInstance::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    const uint32_t nResult = Controller::SetParameterData(nIndex, pData, nSize);
    const Member *pMember = MemberAt(nIndex);
    if (pMember == nullptr || pData == nullptr)
        return nResult;
    const uint32_t nCount = pMember->m_nType == typeVector2 ? 2 : pMember->m_nType == typeMatrix4 ? 16 : 0;
    // The size must match exactly here, while GetParameterData accepts a larger buffer.
    if (nCount == 0 || nSize != nCount * 8)
        return nResult;
    const double *pIn = static_cast<const double *>(pData);
    float f[16];
    for (uint32_t i = 0; i < nCount; ++i)
        f[i] = (float)pIn[i];
    return WriteFloats(nIndex, f, nCount) ? nSize : nResult;
}

bool K3DSceneComposer::VelnorInstance::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramPrototype)
    {
        Velnor::VNContext *pContext = FindContext();
        Velnor::VNVirtualMachine *pMachine = pContext != nullptr ? pContext->GetVirtualMachine() : nullptr;
        // True with an empty list: "prototype" has options in principle even when no script
        // machine is available to name them.
        if (pMachine == nullptr)
            return true;
        Velnor::VNMemberTable &members = pMachine->GetMemberTable();
        for (uint32_t i = 0; i < members.GetCount(); ++i)
        {
            Velnor::VNMemberEntry *pEntry = members.GetAt(i);
            Velnor::VNObject *pValue =
                pEntry != nullptr && pEntry->m_pValue != nullptr ? pEntry->m_pValue->Dereference() : nullptr;
            // Lists only structure classes, the ones BindClass can turn into parameters. Other
            // values in the table are passed over.
            if (pValue != nullptr && KSystem::TypedCast<Velnor::VNStructuredPointerClass>(pValue) != nullptr)
                options.Add(new KSystem::KString(pEntry->m_strName));
        }
        return true;
    }
    const Member *pMember = MemberAt(nIndex);
    if (pMember == nullptr || pMember->m_options.empty())
        return false;
    for (const auto &option : pMember->m_options)
        options.Add(new KSystem::KString(option.first.c_str()));
    return true;
}

const wchar_t *K3DSceneComposer::VelnorInstance::GetParameterGroupName(int nGroup)
{
    return nGroup == 1 ? s_memberGroup : nullptr;
}

void *K3DSceneComposer::VelnorInstance::GetScriptObjectData(ItemSerializer *pSerializer, const wchar_t *pwszClassName,
                                                            uint32_t nSize)
{
    // The returned object comes with a count of its own, which has to be released on every path
    // that goes on from here, including when it is not a structure.
    Velnor::VNObject *pObject = pSerializer != nullptr ? pSerializer->FindScriptObject(pwszClassName) : nullptr;
    if (pObject == nullptr)
        return nullptr;
    auto *pStructure = KSystem::TypedCast<Velnor::VNStructuredPointer>(pObject);
    void *pData = pStructure != nullptr ? pStructure->GetBoundedAddress(nSize) : nullptr;
    // The controller keeps the object alive; the look-up's count goes.
    Velnor::VNObject::Release(pObject);
    return pData;
}

} // namespace KovaraGL
