// A text dump of a pose's meta words and four tables, for comparing poses
// read back with those written, and for the peer script (one JSON object).
#pragma once

#include "threed/anim/k3d_model_pose.h"

#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

namespace pose_test {

using namespace KovaraGL;

// Turns a pose into one JSON string: three meta numbers, then the joint, morph, mesh selector and
// material selector tables. DumpPose makes each table entry a finished string, collects a table's
// strings in one vector and lets Join put them together, either in table order or sorted. The
// small helpers below it each turn one value into JSON text. Fractional numbers pass through Num,
// which takes its precision from the static behind DumpDigits. DumpPose sets that static before
// the first number and puts back 17 at the end, so the helpers print full precision between dumps.
inline std::string Utf8(const wchar_t *pwszText)
{
    std::string out;
    for (const wchar_t *p = pwszText; p != nullptr && *p != 0; ++p)
    {
        const unsigned c = static_cast<uint16_t>(*p);
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7F)
        {
            // An escape is six characters, so eight bytes hold it with its terminator.
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\u%04x", c);
            out += hex;
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

inline std::string Quote(const wchar_t *pwszText)
{
    return "\"" + Utf8(pwszText) + "\"";
}

// Significant digits of the dump's numbers: 17 keeps every bit; fewer
// compare texts that were read back from a decimal form; 0 writes every
// number as "#", so the dump shows the structure alone.
inline int &DumpDigits()
{
    // A static in an inline function is one object for the whole program, so a change made here
    // reaches Num in every source file that includes this header.
    static int s_nDigits = 17;
    return s_nDigits;
}

inline std::string Num(double v)
{
    if (DumpDigits() == 0)
        return "#";
    // At 17 digits the longest number, with sign, point and exponent, is 24 characters, so 40
    // leaves room. For 0.1 the text is 0.10000000000000001 at 17 digits and 0.1 at 6.
    char text[40];
    std::snprintf(text, sizeof(text), "%.*g", DumpDigits(), v);
    return text;
}

// The callable must return std::string, because the comma in front of it is a plain literal that
// needs a string to be added to.
template <class T, class Each> std::string List(const KSystem::KArray<T> &array, Each each)
{
    std::string out = "[";
    for (uint32_t i = 0; i < array.GetLength(); ++i)
        out += (i != 0 ? "," : "") + each(array[i]);
    return out + "]";
}

inline std::string Strings(const KSystem::KObjectArray<KSystem::KString> &list)
{
    // A null entry is written as an empty string, so the dump shows null and empty names alike.
    return List(list, [](const KSystem::KString *p) { return Quote(p != nullptr ? p->GetBuffer() : L""); });
}

inline std::string Vec(const K3DVector &v)
{
    return "[" + Num(v.x) + "," + Num(v.y) + "," + Num(v.z) + "]";
}
inline std::string Quat(const K3DQuaternion &q)
{
    return "[" + Num(q.w) + "," + Num(q.x) + "," + Num(q.y) + "," + Num(q.z) + "]";
}
inline std::string Mat(const K4DFloatMatrix &m)
{
    std::string out = "[";
    // The sixteen values go row by row: i = 6 is m[1][2].
    for (int i = 0; i < 16; ++i)
        out += (i != 0 ? "," : "") + Num(m.m[i / 4][i % 4]);
    return out + "]";
}

// The entries come by value, so sorting works on a copy and the caller's vector keeps its order
// until it is cleared for the next table.
inline std::string Join(std::vector<std::string> entries, bool bSorted)
{
    if (bSorted)
        std::sort(entries.begin(), entries.end());
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i)
        out += (i != 0 ? "," : "") + entries[i];
    return out;
}

// bSorted: the entries of each table in text order, for comparing tables
// whose equal names may stand in another order.
inline std::string DumpPose(K3DModelPose &pose, int nDigits = 17, bool bSorted = false)
{
    // This must come before the first Num call, since the precision is not passed down to the
    // helpers. The three meta numbers use std::to_string and so do not follow it.
    DumpDigits() = nDigits;
    std::vector<std::string> entries;
    std::string out = "{\"reserved\":" + std::to_string(pose.m_reserved) +
                      ",\"duration\":" + std::to_string(pose.m_duration) +
                      ",\"frame_rate\":" + std::to_string(pose.m_frameRate) + ",\"joints\":[";
    for (uint32_t i = 0; i < pose.GetJointCount(); ++i)
    {
        K3DPoseJoint *p = pose.GetJointAt((int)i);
        entries.push_back(
            std::string("{\"name\":") + Quote(pose.GetJointName((int)i)) +
            ",\"disabled\":" + (p->m_disabled ? "1" : "0") + ",\"rotation\":" + Quat(p->m_rotation) +
            ",\"zoom\":" + Vec(p->m_zoom) + ",\"offset\":" + Vec(p->m_offset) + ",\"handle\":" + Vec(p->m_boneHandle) +
            ",\"z_rotation\":" + Num(p->m_zRotation) + ",\"phys_blend\":" + Num(p->m_physBlend) +
            ",\"flags\":" + std::to_string(p->m_flags) + ",\"original\":" + Mat(p->m_originalMatrix) +
            ",\"matrix_track\":" + List(p->m_matrixTrack, Mat) +
            ",\"rotation_track\":" + List(p->m_rotationTrack, Quat) +
            ",\"offset_track\":" + List(p->m_offsetTrack, Vec) + ",\"zoom_track\":" + List(p->m_zoomTrack, Vec) +
            ",\"blend_track\":" + List(p->m_physBlendTrack, [](float f) { return Num(f); }) + "}");
    }
    out += Join(entries, bSorted) + "],\"morphs\":[";
    entries.clear();
    for (uint32_t i = 0; i < pose.GetMorphCount(); ++i)
    {
        K3DPoseMorph *p = pose.GetMorphAt((int)i);
        entries.push_back(std::string("{\"name\":") + Quote(pose.GetMorphName((int)i)) +
                          ",\"disabled\":" + (p->m_disabled ? "1" : "0") +
                          ",\"target\":" + Quote(p->m_target.GetBuffer()) + ",\"targets\":" + Strings(p->m_targets) +
                          ",\"weights\":" + List(p->m_weights, [](float f) { return Num(f); }) + "}");
    }
    out += Join(entries, bSorted) + "],\"mesh_selectors\":[";
    entries.clear();
    for (uint32_t i = 0; i < pose.GetMeshSelectorCount(); ++i)
    {
        K3DPoseMeshSelector *p = pose.GetMeshSelectorAt((int)i);
        // The sequence bytes go through std::to_string, so a 1 appears as the digit 1 and not as a
        // control character.
        entries.push_back(std::string("{\"name\":") + Quote(pose.GetMeshSelectorName((int)i)) + ",\"disabled\":" +
                          (p->m_disabled ? "1" : "0") + ",\"visible\":" + (p->m_visible ? "1" : "0") +
                          ",\"sequence\":" + List(p->m_sequence, [](uint8_t b) { return std::to_string(b); }) + "}");
    }
    out += Join(entries, bSorted) + "],\"material_selectors\":[";
    entries.clear();
    for (uint32_t i = 0; i < pose.GetMaterialSelectorCount(); ++i)
    {
        K3DPoseMaterialSelector *p = pose.GetMaterialSelectorAt((int)i);
        entries.push_back(std::string("{\"name\":") + Quote(pose.GetMaterialSelectorName((int)i)) + ",\"disabled\":" +
                          (p->m_disabled ? "1" : "0") + ",\"materials\":" + Strings(p->m_materialNames) +
                          ",\"sequence\":" + List(p->m_sequence, [](uint32_t v) { return std::to_string(v); }) + "}");
    }
    // Every number is already text by now, as the Join below only handles finished strings.
    // Without this reset, a dump at 0 digits would leave later Num calls writing "#".
    DumpDigits() = 17;
    return out + Join(entries, bSorted) + "]}";
}

} // namespace pose_test
