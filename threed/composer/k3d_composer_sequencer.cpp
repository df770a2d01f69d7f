// The keyframe sequencer base: keyframe records, easing, the keyframe XML,
// and the factory and apply routine over the value type codes.
#include "threed/composer/k3d_composer_sequencer.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_limits.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"

// Keeps the keyframe records of an animated parameter, finds the segment a frame falls in, and
// reads and writes the records as XML. The values are not in the records: they are reached by
// index through ParseParameterValue and FormatParameterValue, so record order and value index must
// stay in step. The searches need the records in ascending frame order, which the insert and set
// methods leave to their caller. CreateSequencer picks the derived class for a type code, and
// ApplyOtherSequencerValue asks that object's typed getter for a frame's value and hands it to the
// target property.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::Sequencer, KovaraGL::K3DSceneComposer::Parameter)

namespace KovaraGL {

namespace {

typedef KSystem::KXMLDocument Element;

// ReadXML and WriteXML share this table, so changing a word changes what saved documents mean. The
// null entry ends the list.
const Element::EnumEntry s_interpolationWords[] = {
    {L"signal", K3DSceneComposer::Sequencer::kindSignal}, {L"selector", K3DSceneComposer::Sequencer::kindSelector},
    {L"linear", K3DSceneComposer::Sequencer::kindLinear}, {L"spline", K3DSceneComposer::Sequencer::kindSpline},
    {L"bezier", K3DSceneComposer::Sequencer::kindBezier}, {nullptr, 0},
};

const Element::EnumEntry s_keyframeFlagWords[] = {
    {L"corner", K3DSceneComposer::KeyframeRecord::flagCorner},
    {nullptr, 0},
};

// The child is created by the parent, tagged and then added; null means that creating or adding
// failed, and callers then skip the element. The returned node already hangs in the tree and must
// not be deleted by the caller.
Element *AppendElement(Element *pParent, const wchar_t *pwszTag)
{
    Element *pChild = pParent->CreateNode();
    if (pChild == nullptr)
        return nullptr;
    pChild->SetTag(pwszTag);
    return pParent->AddChildNode(pChild) >= 0 ? pChild : nullptr;
}

} // namespace

K3DSceneComposer::Sequencer::Sequencer() : m_nInterpolation(kindLinear) {}

// The Parameter base is default-constructed, so none of its state comes from the source; only the
// interpolation and the records are copied here.
K3DSceneComposer::Sequencer::Sequencer(const Sequencer &sequencer)
    : Parameter(), m_nInterpolation(sequencer.m_nInterpolation), m_keyframes(sequencer.m_keyframes)
{}

K3DSceneComposer::Sequencer::~Sequencer() {}

bool K3DSceneComposer::Sequencer::GetKeyframe(int nIndex, KeyframeRecord &record)
{
    // The sign is tested before the cast, since -1 would otherwise become a huge unsigned index.
    const KeyframeRecord *pRecord = nIndex >= 0 ? m_keyframes.GetAt((uint32_t)nIndex) : nullptr;
    if (pRecord == nullptr)
        return false;
    record = *pRecord;
    return true;
}

bool K3DSceneComposer::Sequencer::SetKeyframe(int nIndex, const KeyframeRecord &record)
{
    // The record is replaced where it stands. A new m_nFrame does not move it, so it has to stay
    // between the frames of its neighbours for FindKeyframe to work.
    KeyframeRecord *pRecord = nIndex >= 0 ? m_keyframes.GetAt((uint32_t)nIndex) : nullptr;
    if (pRecord == nullptr)
        return false;
    *pRecord = record;
    return true;
}

int K3DSceneComposer::Sequencer::GetKeyframeCount()
{
    return (int)m_keyframes.GetLength();
}

void K3DSceneComposer::Sequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    const uint32_t n = m_keyframes.GetLength();
    // Clamps the position to 0..n: with three records, -1 inserts at 0 and 7 appends at 3. The
    // record's frame is not looked at, so the caller picks a position that keeps the order, as
    // ReadXML does.
    const uint32_t p = nPosition < 0 ? 0 : (uint32_t)nPosition > n ? n : (uint32_t)nPosition;
    m_keyframes.InsertAt(p, record);
}

void K3DSceneComposer::Sequencer::RemoveKeyframe(int nIndex)
{
    // An index out of range is ignored.
    if (nIndex >= 0 && (uint32_t)nIndex < m_keyframes.GetLength())
        m_keyframes.RemoveAt((uint32_t)nIndex);
}

void K3DSceneComposer::Sequencer::PrepareSequence() {}

// Binary search over the ordered records. Answers the index of a record at the frame, or else the
// position where one would be inserted, which is the length when all are earlier. Among equal
// frames it may answer any of them: for 0, 10, 10, 20 a search for 10 hits index 2 first, and a
// search for 15 answers 3.
int K3DSceneComposer::Sequencer::FindKeyframe(int32_t nFrame) const
{
    uint32_t lo = 0, hi = m_keyframes.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int32_t f = m_keyframes[mid].m_nFrame;
        if (f == nFrame)
            return (int)mid;
        if (f < nFrame)
            lo = mid + 1;
        else
            hi = mid;
    }
    return (int)lo;
}

// A cubic Bezier in one dimension from 0 to 1, with inner control values rOutSpeed / 3 and 1 -
// rInSpeed / 3, so the speeds are the slopes at the two ends. Both speeds 1 give t = x; both 0
// give a smooth start and stop, 0.15625 at x = 0.25. x is not clamped here.
double K3DSceneComposer::Sequencer::Ease(double x, float rOutSpeed, float rInSpeed)
{
    const double u = 1 - x;
    return 3 * x * u * u * (rOutSpeed / 3.0) + 3 * x * x * u * (1 - rInSpeed / 3.0) + x * x * x;
}

// Answers the keyframe that starts the segment and, in t, the eased way to the next one. On a
// keyframe, before the first or after the last, t stays 0 and that keyframe's own value holds.
// Without keyframes it answers 0 as well, which is then no valid index.
int K3DSceneComposer::Sequencer::GetSegmentAt(double &t, int32_t nFrame) const
{
    const int n = (int)m_keyframes.GetLength();
    const int i = FindKeyframe(nFrame);
    t = 0;
    if (i >= n)
        return n > 0 ? n - 1 : 0;
    if (m_keyframes[i].m_nFrame == nFrame || i == 0)
        return i;
    const KeyframeRecord &a = m_keyframes[i - 1];
    const KeyframeRecord &b = m_keyframes[i];
    // Here a's frame < nFrame < b's frame, so the divisor is not zero; converting before
    // subtracting avoids integer overflow. For keyframes 0, 10, 30 and frame 15, i is 2, x is 5 /
    // 20 = 0.25, and segment 1 is answered.
    const double x = ((double)nFrame - a.m_nFrame) / ((double)b.m_nFrame - a.m_nFrame);
    t = Ease(x, a.m_rOutSpeed, b.m_rInSpeed);
    return i - 1;
}

int K3DSceneComposer::Sequencer::ReadXML(Element *pElement, int nType)
{
    if (pElement == nullptr)
        return 0;
    // The present kind is passed as the fallback value.
    m_nInterpolation = (int)pElement->GetAttrEnum(L"interpolation", s_interpolationWords, m_nInterpolation);
    bool fSequence = false;
    for (uint32_t c = 0; c < pElement->GetChildCount(); ++c)
    {
        Element *pChild = pElement->GetChildAt(c);
        if (pChild == nullptr || pChild->GetNodeType() != Element::nodeElement)
            continue;
        const KSystem::KString &strTag = pChild->GetTag();
        if (strTag == L"keyframe")
        {
            // Keyframes beyond the limit are dropped, but the loop goes on so that a later default
            // or sequence is still read.
            if (m_keyframes.GetLength() >= k3dComposerMaxKeyframes)
                continue;
            KeyframeRecord record;
            const int64_t nFrame = pChild->GetAttrInteger(L"frame", 0);
            record.m_nFrame = (int32_t)nFrame;
            record.m_nFlags = (uint32_t)pChild->GetAttrFlags(L"flags", s_keyframeFlagWords, 0);
            record.m_rInSpeed = (float)pChild->GetAttrReal(L"in_speed", 0);
            record.m_rOutSpeed = (float)pChild->GetAttrReal(L"out_speed", 0);
            // After the keyframes of the same frame, so that they keep the
            // document's order and a saved document reads back the same.
            int p = FindKeyframe(record.m_nFrame);
            // FindKeyframe may land on any of several equal frames, so step past the rest of them.
            while (p < (int)m_keyframes.GetLength() && m_keyframes[p].m_nFrame == record.m_nFrame)
                ++p;
            // The record goes in before its value is parsed, because the value is addressed by the
            // record's position. A keyframe without a value attribute keeps its record.
            InsertKeyframe(p, record);
            KSystem::KString *pValue = pChild->GetAttribute(L"value");
            if (pValue == nullptr)
                continue;
            if (HasHandles())
            {
                // With handles, each keyframe's value sits at 3p, its incoming handle at 3p - 1
                // and its outgoing one at 3p + 1: for p = 2 these are 6, 5 and 7. The first
                // keyframe has no incoming handle, as its index would be -1, the default value's.
                ParseParameterValue(nType, 3 * p, ComposerText(*pValue));
                KSystem::KString *pIn = pChild->GetAttribute(L"handle0");
                KSystem::KString *pOut = pChild->GetAttribute(L"handle1");
                if (p > 0 && pIn != nullptr)
                    ParseParameterValue(nType, 3 * p - 1, ComposerText(*pIn));
                if (pOut != nullptr)
                    ParseParameterValue(nType, 3 * p + 1, ComposerText(*pOut));
            }
            else
                ParseParameterValue(nType, p, ComposerText(*pValue));
        }
        else if (strTag == L"sequence")
        {
            ReadSequenceXML(pChild, nType);
            fSequence = true;
        }
        else if (strTag == L"default")
        {
            KSystem::KString *pValue = pChild->GetAttribute(L"value");
            if (pValue != nullptr)
                ParseParameterValue(nType, -1, ComposerText(*pValue));
        }
    }
    // Done after the loop, when the keyframes and the default are in, and only if no sequence
    // element was met.
    if (!fSequence)
        PrepareSequence();
    return 0;
}

int K3DSceneComposer::Sequencer::ReadSequenceXML(Element *, int)
{
    return 1;
}

// Children are appended and none removed, so the element should come in without those of an
// earlier write. An element that cannot be created is left out, and the answer is still 0.
int K3DSceneComposer::Sequencer::WriteXML(Element *pElement, int nType, uint32_t nFlags)
{
    if (pElement == nullptr)
        return 0;
    pElement->SetAttrEnum(L"interpolation", s_interpolationWords, m_nInterpolation);
    KSystem::KString strValue;
    if (Element *pDefault = AppendElement(pElement, L"default"))
    {
        FormatParameterValue(strValue, nType, -1);
        pDefault->SetAttribute(L"value", ComposerText(strValue));
    }
    const bool fHandles = HasHandles();
    for (uint32_t k = 0; k < m_keyframes.GetLength(); ++k)
    {
        Element *pKey = AppendElement(pElement, L"keyframe");
        if (pKey == nullptr)
            continue;
        const KeyframeRecord &record = m_keyframes[k];
        pKey->SetAttrInteger(L"frame", record.m_nFrame);
        if (record.m_nFlags == 0)
            pKey->SetAttribute(L"flags", L"");
        else
            pKey->SetAttrFlags(L"flags", s_keyframeFlagWords, record.m_nFlags);
        pKey->SetAttrReal(L"in_speed", record.m_rInSpeed);
        pKey->SetAttrReal(L"out_speed", record.m_rOutSpeed);
        const int i = (int)k;
        FormatParameterValue(strValue, nType, fHandles ? 3 * i : i);
        pKey->SetAttribute(L"value", ComposerText(strValue));
        if (fHandles)
        {
            if (k > 0)
            {
                FormatParameterValue(strValue, nType, 3 * i - 1);
                pKey->SetAttribute(L"handle0", ComposerText(strValue));
            }
            FormatParameterValue(strValue, nType, 3 * i + 1);
            pKey->SetAttribute(L"handle1", ComposerText(strValue));
        }
    }
    // Bit 0 of the flags asks for the sequence data as well.
    if ((nFlags & 1) != 0)
    {
        Element *pSequence = pElement->CreateNode();
        if (pSequence != nullptr)
        {
            pSequence->SetTag(L"sequence");
            // The element is filled before it joins the tree, so a refusal leaves no empty
            // sequence behind; until then it belongs to this method and is deleted here.
            if (WriteSequenceXML(pSequence, nType) != 0)
                delete pSequence;
            else
                pElement->AddChildNode(pSequence);
        }
    }
    return 0;
}

// The nonzero answer makes WriteXML discard the element; an override answers 0 to have it kept.
int K3DSceneComposer::Sequencer::WriteSequenceXML(Element *, int)
{
    return 1;
}

// This and the following getters answer a fixed value whatever the frame, so asking a sequencer
// for a type it does not override gives a neutral result, not an error.
void K3DSceneComposer::Sequencer::GetMatrixAt(K3DMatrix &m, double)
{
    m = K3DMatrix(1.0, 1.0, 1.0);
}

void K3DSceneComposer::Sequencer::GetVectorAt(K3DVector &v, double)
{
    v = K3DVector();
}

double K3DSceneComposer::Sequencer::GetRealAt(double)
{
    return 0.0;
}

int32_t K3DSceneComposer::Sequencer::GetIntegerAt(double)
{
    return 0;
}

bool K3DSceneComposer::Sequencer::GetBoolAt(double)
{
    return false;
}

const wchar_t *K3DSceneComposer::Sequencer::GetStringAt(double, int)
{
    return nullptr;
}

void K3DSceneComposer::Sequencer::GetPoseAt(PoseValue &value, double)
{
    value = PoseValue{};
}

// Zero bytes written, which ApplyOtherSequencerValue takes as no value to set.
uint32_t K3DSceneComposer::Sequencer::GetDataAt(void *, uint32_t, double)
{
    return 0;
}

// Answers 1, as do the typed setters below, for a sequencer that holds no sequence of that type.
int K3DSceneComposer::Sequencer::AllocateSequence(int32_t, int32_t)
{
    return 1;
}

int K3DSceneComposer::Sequencer::SetSequenceMatrix(int32_t, const K3DMatrix &)
{
    return 1;
}

int K3DSceneComposer::Sequencer::SetSequenceVector(int32_t, const K3DVector &)
{
    return 1;
}

int K3DSceneComposer::Sequencer::SetSequenceReal(int32_t, double)
{
    return 1;
}

int K3DSceneComposer::Sequencer::SetSequenceInteger(int32_t, int32_t)
{
    return 1;
}

int K3DSceneComposer::Sequencer::SetSequenceBool(int32_t, bool)
{
    return 1;
}

int K3DSceneComposer::Sequencer::SetSequenceData(int32_t, const void *, uint32_t)
{
    return 0;
}

void K3DSceneComposer::Sequencer::AttachOwner(ParameterProperty *) {}

uint32_t K3DSceneComposer::Sequencer::AttachComposition(KSystem::KObject *, KSystem::KObject *, uint32_t)
{
    return 0;
}

// Factory and apply -----------------------------------------------------------

K3DSceneComposer::Sequencer *K3DSceneComposer::CreateSequencer(int nType)
{
    Sequencer *pSequencer = nullptr;
    // Linear unless a case says otherwise; it is set once the object exists and replaces the
    // constructor's choice.
    int nKind = Sequencer::kindLinear;
    switch (nType)
    {
    case typeMatrix:
        pSequencer = new MatrixSequencer();
        break;
    case typeVector:
        pSequencer = new VectorSequencer();
        // Same class as for directions, scales and colors, but this type alone starts as a spline.
        nKind = Sequencer::kindSpline;
        break;
    case typeDirection:
    case typeScale:
    case typeColor:
        pSequencer = new VectorSequencer();
        break;
    case typeRotation:
        pSequencer = new RotationSequencer();
        break;
    case typeReal:
        pSequencer = new ScalarSequencer();
        break;
    case typeInteger:
        pSequencer = new IntegerSequencer();
        nKind = Sequencer::kindSelector;
        break;
    case typeBool:
        pSequencer = new BooleanSequencer();
        nKind = Sequencer::kindSelector;
        break;
    case typeString:
        pSequencer = new CommandSequencer();
        nKind = Sequencer::kindSelector;
        break;
    case typeCommand:
        pSequencer = new CommandSequencer();
        // Strings and commands share a class too and differ only in the kind set here.
        nKind = Sequencer::kindSignal;
        break;
    case typePose:
        pSequencer = new PoseSequencer();
        break;
    case typeMatrix4:
        // The component count has to agree with the type's data size, or IsSequencerOfType rejects
        // the new object.
        pSequencer = new VectorXSequencer(16);
        break;
    case typeVector4:
        pSequencer = new VectorXSequencer(4);
        break;
    case typeVector2:
        pSequencer = new VectorXSequencer(2);
        break;
    default:
        return nullptr;
    }
    if (pSequencer != nullptr)
        pSequencer->SetInterpolation(nKind);
    return pSequencer;
}

// Tests the class and not the interpolation kind. Types sharing a class are not told apart: a
// sequencer made for typeVector also passes for typeColor.
bool K3DSceneComposer::IsSequencerOfType(int nType, const Sequencer *pSequencer)
{
    if (pSequencer == nullptr)
        return false;
    switch (nType)
    {
    case typeMatrix:
        return pSequencer->IsKindOf(&MatrixSequencer::m_RuntimeClass);
    case typeVector:
    case typeDirection:
    case typeScale:
    case typeColor:
        return pSequencer->IsKindOf(&VectorSequencer::m_RuntimeClass);
    case typeRotation:
        return pSequencer->IsKindOf(&RotationSequencer::m_RuntimeClass);
    case typeReal:
        return pSequencer->IsKindOf(&ScalarSequencer::m_RuntimeClass);
    case typeInteger:
        return pSequencer->IsKindOf(&IntegerSequencer::m_RuntimeClass);
    case typeBool:
        return pSequencer->IsKindOf(&BooleanSequencer::m_RuntimeClass);
    case typeString:
    case typeCommand:
        return pSequencer->IsKindOf(&CommandSequencer::m_RuntimeClass);
    case typePose:
        return pSequencer->IsKindOf(&PoseSequencer::m_RuntimeClass);
    case typeMatrix4:
    case typeVector4:
    case typeVector2: {
        if (!pSequencer->IsKindOf(&VectorXSequencer::m_RuntimeClass))
            return false;
        // One class serves three types, so the count decides: 4 components fit a type of 32 bytes,
        // not one of 128. The cast relies on the kind test before it.
        const uint32_t n = static_cast<const VectorXSequencer *>(pSequencer)->GetComponentCount();
        return n == Parameter::GetTypeDataSize(nType) / sizeof(double);
    }
    default:
        return false;
    }
}

// Reads the value with the getter matching the type and passes it to the target's setter.
// Rotations travel as matrices, and nMode matters only for strings and commands. typeReal has no
// case and sets nothing.
void K3DSceneComposer::ApplyOtherSequencerValue(ParameterProperty *pTarget, int nType, int nIndex,
                                                Sequencer *pSequencer, int nMode, double frame)
{
    if (pTarget == nullptr || pSequencer == nullptr)
        return;
    switch (nType)
    {
    case typeMatrix:
    case typeRotation: {
        K3DMatrix m;
        pSequencer->GetMatrixAt(m, frame);
        pTarget->SetParameterMatrix(nIndex, m);
        return;
    }
    case typeVector:
    case typeDirection:
    case typeScale:
    case typeColor: {
        K3DVector v;
        pSequencer->GetVectorAt(v, frame);
        pTarget->SetParameterVector(nIndex, v);
        return;
    }
    case typeInteger:
        pTarget->SetParameterInteger(nIndex, pSequencer->GetIntegerAt(frame));
        return;
    case typeBool:
        pTarget->SetParameterBool(nIndex, pSequencer->GetBoolAt(frame));
        return;
    case typeString:
    case typeCommand:
        pTarget->SetParameterString(nIndex, pSequencer->GetStringAt(frame, nMode));
        return;
    case typePose: {
        PoseValue value;
        pSequencer->GetPoseAt(value, frame);
        pTarget->SetParameterPose(nIndex, value);
        return;
    }
    case typeMatrix4:
    case typeVector4:
    case typeVector2: {
        // Room for 16 doubles, the component count of typeMatrix4, the largest of the three.
        double buffer[16] = {};
        const uint32_t nSize = Parameter::GetTypeDataSize(nType);
        // Only a complete value is passed on; a shorter answer leaves the target as it was.
        if (pSequencer->GetDataAt(buffer, nSize, frame) == nSize)
            pTarget->SetParameterData(nIndex, buffer, nSize);
        return;
    }
    default:
        return;
    }
}

} // namespace KovaraGL
