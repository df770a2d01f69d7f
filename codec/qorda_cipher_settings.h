// The fixed values of the archive ciphers that every writer and reader of
// their data must share: data enciphered with one set of values deciphers
// only with the same set.  They live here, once, and nowhere else.
//
// The block-shuffle cipher and Crypt32 are obfuscation of archive entries
// and profiles, not protection: nothing here keeps data from a determined
// reader.
#pragma once

#include <cstdint>

// Block-shuffle cipher: the byte appended after a key shorter than one
// block before the key is stretched to 32 bytes.
constexpr uint8_t QDI_BSHF_KEY_SEPARATOR = 0xA7;
// Block-shuffle cipher: the key used when no password (or an empty one) is
// given.  It is the starting value of the library's default-key setting
// (QDIBshfBuffer::SetDefaultKey).
constexpr char QDI_BSHF_DEFAULT_KEY = 'K';

// Crypt32 key schedule: the 8-bit weight that multiplies the complemented
// password bytes folded into the tail of the key block, and the factor and
// addend that step the weight each time the password has been used up.
constexpr uint8_t QORDA_CRYPT32_INITIAL_WEIGHT = 0x9D;
constexpr uint8_t QORDA_CRYPT32_WEIGHT_FACTOR = 0x2B;
constexpr uint8_t QORDA_CRYPT32_WEIGHT_ADDEND = 0x64;
