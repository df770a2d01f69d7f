// The test assembler: turns listing text into machine code through the
// module maker, so tests and the module corpus can be written in the
// machine's own listing language.
//
// One instruction per line, as the decoder lists it: the mnemonic (load and
// store with their type suffix, the extended groups by their sub-operation
// names), then the operands separated by ','.  Registers by listing name
// ("acc", "sp", "#zero", "r17"), memory operands "[base+index*scale+disp]"
// (a base of "bp" is the frame form), numbers in decimal or "0x" hex.
// Mnemonics and sub-operation names are taken from the decoder's tables, so
// what is listed assembles back to the same bytes.  Besides:
//   name:             a label; jump, call and conditional-jump operands may
//                     name one (forward references are patched)
//   .function NAME    ... .end   a function record around the code
//   .native NAME      a native call through the maker (name list + reference)
//   .global / .constant / .shared  hex bytes for the data streams
//   .string TEXT      acc = the address of the text (a relocated constant)
//   .class REG,NAME   REG = the index of the named class (a class reference)
//   ; comment
#pragma once

#include "common/qvxxs/nxs_module_maker.h"

#include <string>
#include <vector>

namespace qvxxs_test {

// Assembles the text into the maker's streams.  true on success; on
// failure the error names the line.
bool Assemble(NXSKovara2::ExecutableModuleMaker &maker, const std::string &text, std::string *pError = nullptr);

// The listing of code, one instruction per line ("mnemonic operands").
std::string ListCode(const uint8_t *pCode, uint32_t nLength);

// Assembles text alone and returns the code bytes (empty on failure).
std::vector<uint8_t> AssembleCode(const std::string &text, std::string *pError = nullptr);

} // namespace qvxxs_test
