// The name tables of the XML model file's enumerations and flag lists,
// shared by its reader and writer.
#pragma once

#include "common/kovara/ksys_xml_document.h"

namespace KovaraGL {

// "primitive_type": kinds 1, 3 and 5 have no name.
inline const KSystem::KXMLDocument::EnumEntry k3dXMLPrimitiveTypes[] = {
    {L"point", 0}, {L"line", 2}, {L"triangle", 4}, {nullptr, 0}};

// A bone's "flags" (0x200 follows "original_matrix" and has no name).
inline const KSystem::KXMLDocument::EnumEntry k3dXMLBoneFlags[] = {
    {L"physics", 0x1}, {L"no_collision", 0x10}, {L"track_pos", 0x100}, {nullptr, 0}};

// The "flags" of an "ik_parameter".
inline const KSystem::KXMLDocument::EnumEntry k3dXMLIKFlags[] = {{L"min_bent", 0x1},        {L"max_bent", 0x2},
                                                                 {L"bend_direction", 0x4},  {L"parent_axis", 0x8},
                                                                 {L"ik_terminate", 0x8000}, {nullptr, 0}};

} // namespace KovaraGL
